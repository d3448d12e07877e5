// The combination of accepted pairs, on pair results made by hand: weights,
// per-mode statistics, the dense map on the reference grid, the noise and
// repeatability figures, and the errors that end an analysis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "PairSimulator.h"
#include "RoddierZernike.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using TTerms = std::map<std::pair<int, int>, double>;

// An accepted pair with the given coefficients (every mode up to order 4,
// the rest 0) and their map on a Size x Size frame with a pupil of Radius px.
TRoddierPairResult PairWith(const TTerms& terms, int size = 64, double radius = 25.0) {
  TRoddierPairResult p;
  TIntArray n, m;
  std::int32_t count = 0;
  BuildZernikeModeList(4, n, m, count);
  std::vector<TPairZernikeTerm> mapTerms;
  for (int k = 0; k < count; ++k) {
    TZernikeCoefficient z;
    z.N = n[k];
    z.M = m[k];
    z.Name = ZernikeName(n[k], m[k]);
    const auto it = terms.find({n[k], m[k]});
    z.Coefficient = it == terms.end() ? 0.0 : it->second;
    z.Included = true;
    p.Wavefront.Zernikes.push_back(z);
    if (z.Coefficient != 0) mapTerms.push_back({n[k], m[k], z.Coefficient});
  }
  p.Wavefront.SORMap = ZernikeTermsMap(mapTerms, size, size, radius);
  p.Wavefront.CurvatureSignal = CreateImage(size, size, 1.0);
  p.Wavefront.Mask = MakeAnnularMask(size, size, (size - 1) / 2.0, (size - 1) / 2.0, radius, 0.0);
  p.Calibration.DiscRadiusPx = radius;
  p.Accepted = true;
  p.Registered = true;
  p.Correlation = 0.9;
  p.MechanicalDefocus = true;
  p.EffectiveDefocusMm = 1.5;
  p.MeanDiscPx = 2 * radius;
  p.Backend = "CPU lexicographic SOR";
  p.RMSNm = 10.0;
  return p;
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  const std::int32_t k = FindZernikeMode(r.Zernikes, n, m);
  return k < 0 ? NAN : r.Zernikes[k].Coefficient;
}

const TCoefficientStatistics& Row(const TMultiFrameStatistics& s, int n, int m) {
  for (const TCoefficientStatistics& row : s.Coefficients)
    if (row.N == n && row.M == m) return row;
  static const TCoefficientStatistics none;
  ADD_FAILURE() << "no row " << n << "," << m;
  return none;
}

class MultiFrameCombine : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearZernikeBasisCache();
    options_ = DefaultMultiFrameOptions();
  }
  void Combine() { CombinePairs(pairs_, options_, combined_, statistics_, 0.0, 550.0); }

  TMultiFrameOptions options_;
  TRoddierPairResultArray pairs_;
  TWavefrontResult combined_;
  TMultiFrameStatistics statistics_;
};

TEST_F(MultiFrameCombine, OneAcceptedPairIsItsOwnCombination) {
  TRoddierPairResult rejected = PairWith({{{2, 2}, 99.0}});
  rejected.Accepted = false;
  rejected.Weight = 0.7;
  pairs_ = {rejected, PairWith({{{2, 2}, 20.0}, {{4, 0}, 30.0}, {{1, 1}, 5.0}})};
  Combine();
  EXPECT_EQ(pairs_[0].Weight, 0.0);
  EXPECT_TRUE(std::isnan(pairs_[0].DeviationFromCombinedNm));
  EXPECT_TRUE(std::isnan(pairs_[0].LeaveOneOutDeviationNm));
  EXPECT_EQ(pairs_[1].Weight, 1.0);
  EXPECT_EQ(statistics_.EffectivePairs, 1.0);
  EXPECT_TRUE(std::isnan(statistics_.StudentT));
  EXPECT_EQ(statistics_.CombinationMethod, "weighted median; equal weights (residual weights need >= 3 pairs)");
  for (const TCoefficientStatistics& row : statistics_.Coefficients) {
    EXPECT_EQ(row.StdDev, 0.0) << row.Name;
    EXPECT_TRUE(std::isnan(row.HalfWidth95)) << row.Name;
    EXPECT_EQ(row.Count, 1);
    EXPECT_EQ(row.Combined, Coefficient(pairs_[1].Wavefront, row.N, row.M)) << row.Name;
  }
  EXPECT_EQ(Coefficient(combined_, 2, 2), 20.0);
  EXPECT_EQ(Coefficient(combined_, 4, 0), 30.0);
  for (double v : {statistics_.NoiseBiasNm2, statistics_.NoiseCorrectedRMSNm, statistics_.RMSUncertaintyNm,
                   statistics_.RMSHalfWidth95Nm, statistics_.PairNoiseBiasNm2, statistics_.PairNoiseCorrectedRMSNm,
                   statistics_.RepeatabilityNm, statistics_.CombinedMapUncertaintyNm, statistics_.HalfWidth95RMSNm})
    EXPECT_TRUE(std::isnan(v));
  EXPECT_NEAR(pairs_[1].DeviationFromCombinedNm, 0.0, 1e-9);

  // The reference grid is the pair's own: its map comes back pixel for pixel.
  EXPECT_EQ(statistics_.ReferenceWidth, 64);
  EXPECT_EQ(statistics_.ReferenceRadiusPx, 25.0);
  EXPECT_EQ(statistics_.UncoveredFraction, 0.0);
  ASSERT_TRUE(combined_.Mask.SameSize(pairs_[1].Wavefront.Mask));
  EXPECT_EQ(combined_.Mask, pairs_[1].Wavefront.Mask);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (combined_.Mask[y][x]) {
        ASSERT_NEAR(combined_.SORMap[y][x], pairs_[1].Wavefront.SORMap[y][x], 1e-9);
      }
  EXPECT_EQ(combined_.CurvatureSignal[32][32], 1.0);

  // The map shown is modal: tilt, defocus and coma removed by default;
  // with only piston, tilt and defocus removed the spherical term remains.
  EXPECT_EQ(statistics_.RemovedModes, "piston, tilt, defocus, coma");
  EXPECT_NEAR(statistics_.CombinedRMSNm, std::hypot(20.0, 30.0), 0.01);
  EXPECT_NEAR(statistics_.FullFitRMSNm, std::sqrt(20.0 * 20 + 30 * 30 + 5 * 5), 0.01);
  EXPECT_EQ(combined_.RMS, statistics_.FullFitRMSNm);
  EXPECT_EQ(combined_.RMSIncluded, statistics_.CombinedRMSNm);
  EXPECT_NEAR(statistics_.LowOrderRemovedRMSNm, std::hypot(20.0, 30.0), 0.01);
  EXPECT_EQ(statistics_.CombinedStrehl, StrehlFromRMS(statistics_.CombinedRMSNm, 550.0));
  EXPECT_FALSE(Row(statistics_, 1, 1).Included);
  EXPECT_TRUE(Row(statistics_, 2, 2).Included);
  EXPECT_EQ(statistics_.AutocollimationNote, "single-pass wavefront (direct, no autocollimation correction)");
  EXPECT_EQ(statistics_.RegisteredPairs, 1);
  EXPECT_EQ(statistics_.MeanCorrelation, 0.9);
  EXPECT_EQ(statistics_.Backends, "CPU lexicographic SOR");
  // One pair has nothing to correlate with; its own map was fitted exactly.
  EXPECT_TRUE(std::isnan(statistics_.MeanResidualCorrelation));
  EXPECT_LT(statistics_.BasisConsistencyNm, 1.0);
}

TEST_F(MultiFrameCombine, ResidualWeightsFavourTheAgreeingPairs) {
  // Median leave-one-out deviations in astigmatism: 0.7, 0.5, 0.2, 0.7 and
  // 9.7 nm; the floor is half the median (0.35 nm), which the third pair's
  // 0.2 nm is raised to.
  for (double a : {20.0, 20.2, 20.4, 21.0, 30.0}) pairs_.push_back(PairWith({{{2, 2}, a}}));
  Combine();
  const double r[] = {0.7, 0.5, 0.2, 0.7, 9.7};
  for (int j = 0; j < 5; ++j) EXPECT_NEAR(pairs_[j].ResidualWeightDeviation, r[j], 1e-6) << j;
  double sum = 0;
  for (const TRoddierPairResult& p : pairs_) sum += p.Weight;
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_LT(pairs_[4].Weight, 0.01 * pairs_[0].Weight);
  EXPECT_NEAR(pairs_[2].Weight / pairs_[1].Weight, 0.25 / (0.35 * 0.35), 1e-6);
  EXPECT_NEAR(pairs_[0].Weight, pairs_[3].Weight, 1e-12);
  EXPECT_THAT(statistics_.CombinationMethod, StartsWith("weighted median; weights 1/r^2, r = leave-one-out"));
  EXPECT_LT(statistics_.EffectivePairs, 4.0);
  EXPECT_NEAR(statistics_.StudentT, 2.776, 1e-9);
  const TCoefficientStatistics& astigmatism = Row(statistics_, 2, 2);
  EXPECT_EQ(astigmatism.Median, 20.4);  // unweighted
  EXPECT_EQ(astigmatism.Min, 20.0);
  EXPECT_EQ(astigmatism.Max, 30.0);
  EXPECT_LT(astigmatism.Mean, 20.6);  // weighted
  EXPECT_NEAR(astigmatism.HalfWidth95, 2.776 * astigmatism.StdError, 1e-12);
  for (const TRoddierPairResult& p : pairs_) EXPECT_FALSE(std::isnan(p.LeaveOneOutDeviationNm));
  EXPECT_GT(pairs_[4].DeviationFromCombinedNm, 9.0);

  // Three pairs with a deviant one, weighted means this time.
  pairs_.clear();
  options_.UseMedian = false;
  for (double a : {20.0, 20.5, 35.0}) pairs_.push_back(PairWith({{{2, 2}, a}}));
  Combine();
  EXPECT_LT(pairs_[2].Weight, pairs_[0].Weight);
  EXPECT_LT(pairs_[2].Weight, pairs_[1].Weight);
  EXPECT_THAT(statistics_.CombinationMethod, StartsWith("weighted mean; weights 1/r^2"));
}

TEST_F(MultiFrameCombine, EqualWeightsGiveTheSampleStatistics) {
  options_.CombineWeighting = cwEqual;
  options_.UseMedian = false;
  for (double a : {10.0, 12.0, 17.0}) pairs_.push_back(PairWith({{{2, 2}, a}, {{4, 0}, 8.0}}));
  Combine();
  EXPECT_EQ(statistics_.CombinationMethod, "weighted mean; equal weights");
  EXPECT_NEAR(statistics_.EffectivePairs, 3.0, 1e-12);
  const TCoefficientStatistics& astigmatism = Row(statistics_, 2, 2);
  EXPECT_NEAR(astigmatism.Combined, 13.0, 1e-12);
  EXPECT_NEAR(astigmatism.StdDev, std::sqrt(13.0), 1e-12);
  EXPECT_NEAR(astigmatism.HalfWidth95, 4.303 * std::sqrt(13.0 / 3), 1e-9);
  // Leave-one-out repeatability equals the sample deviation of the maps.
  EXPECT_NEAR(statistics_.RepeatabilityNm, std::sqrt(13.0), 1e-6);
  EXPECT_NEAR(statistics_.CombinedMapUncertaintyNm, std::sqrt(13.0 / 3), 1e-6);
  EXPECT_NEAR(pairs_[2].LeaveOneOutDeviationNm, 6.0, 1e-6);
  EXPECT_NEAR(pairs_[2].DeviationFromCombinedNm, 4.0, 1e-6);
  // Noise of the combined RMS: only astigmatism scatters.
  const double rms = std::hypot(13.0, 8.0);
  EXPECT_NEAR(statistics_.CombinedRMSNm, rms, 1e-3);
  EXPECT_NEAR(statistics_.NoiseBiasNm2, 13.0 / 3, 1e-9);
  EXPECT_NEAR(statistics_.PairNoiseBiasNm2, 13.0, 1e-9);
  EXPECT_NEAR(statistics_.NoiseCorrectedRMSNm, std::sqrt(rms * rms - 13.0 / 3), 1e-3);
  EXPECT_NEAR(statistics_.RMSUncertaintyNm, 13.0 * std::sqrt(13.0 / 3) / statistics_.CombinedRMSNm, 1e-9);
  EXPECT_NEAR(statistics_.RMSHalfWidth95Nm, 4.303 * statistics_.RMSUncertaintyNm, 1e-12);
  EXPECT_NEAR(statistics_.PairNoiseCorrectedRMSNm, std::sqrt(100.0 - 13.0), 1e-9);  // pair RMS 10 each
  // Identical maps apart from the modes: no residual to speak of.
  EXPECT_EQ(statistics_.RegisteredPairs, 3);
  EXPECT_NEAR(statistics_.MeanRMSNm, 10.0, 1e-12);
  EXPECT_EQ(statistics_.StdDevRMSNm, 0.0);

  // With the median, an even count takes the mean of the middle two.
  pairs_.clear();
  options_.UseMedian = true;
  for (double a : {1.0, 2.0, 3.0, 10.0}) pairs_.push_back(PairWith({{{2, 2}, a}}));
  Combine();
  EXPECT_NEAR(Row(statistics_, 2, 2).Combined, 2.5, 1e-12);
  EXPECT_NEAR(Row(statistics_, 2, 2).Mean, 4.0, 1e-12);
  EXPECT_NEAR(statistics_.NoiseBiasNm2, Row(statistics_, 2, 2).StdError * Row(statistics_, 2, 2).StdError *
                                            3.14159265358979 / 2,
              1e-9);
}

TEST_F(MultiFrameCombine, PairsOfDifferentSizesShareOneReferenceGrid) {
  // A larger frame and a pupil covering only the left half of another.
  pairs_ = {PairWith({{{2, 2}, 10.0}}, 64, 25.0), PairWith({{{2, 2}, 10.0}}, 80, 25.0),
            PairWith({{{2, 2}, 10.0}}, 64, 25.0)};
  for (int y = 0; y < 64; ++y)
    for (int x = 32; x < 64; ++x) pairs_[2].Wavefront.Mask[y][x] = 0;
  Combine();
  EXPECT_EQ(statistics_.ReferenceWidth, 80);
  EXPECT_EQ(statistics_.ReferenceHeight, 80);
  EXPECT_GT(statistics_.UncoveredFraction, 0.4);
  EXPECT_LT(statistics_.UncoveredFraction, 0.6);
  // Every covered pixel is the same map of 10 nm of astigmatism.
  const TDoubleImage truth = ZernikeTermsMap({{2, 2, 10.0}}, 80, 80, 25.0);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 80; ++x)
      if (combined_.Mask[y][x]) {
        ASSERT_NEAR(combined_.SORMap[y][x], truth[y][x], 1e-6) << x << "," << y;
      }
}

TEST_F(MultiFrameCombine, ErrorsThatEndTheAnalysis) {
  ExpectOrvoError([&] { Combine(); }, "No valid image pair remains after quality control.");
  TRoddierPairResult rejected = PairWith({});
  rejected.Accepted = false;
  pairs_ = {rejected};
  ExpectOrvoError([&] { Combine(); }, "No valid image pair remains after quality control.");

  // A mode missing in a later pair, numbered by its place in the pair list.
  TRoddierPairResult partial = PairWith({});
  TZernikeCoefficientArray& modes = partial.Wavefront.Zernikes;
  modes.erase(modes.begin() + FindZernikeMode(modes, 4, 0));
  pairs_ = {rejected, PairWith({}), partial};
  ExpectOrvoError([&] { Combine(); }, "Pair 3 has no Zernike mode (4,0).");

  // A pupil of 40 px radius does not fit a 64 px grid.
  pairs_ = {PairWith({}, 64, 40.0)};
  ExpectOrvoError([&] { Combine(); }, "The pupil mask does not fit inside the image.");
}

TEST_F(MultiFrameCombine, SamplingAndTexts) {
  const TRoddierPairResult p = PairWith({{{2, 2}, 10.0}}, 64, 25.0);
  double v = 0;
  // A grid twice the size with twice the radius reads the same pupil point.
  EXPECT_TRUE(SamplePairMapOnGrid(p, p.Wavefront.SORMap, 63, 63, 128, 128, 50.0, v));
  EXPECT_NEAR(v, (p.Wavefront.SORMap[31][31] + p.Wavefront.SORMap[31][32] + p.Wavefront.SORMap[32][31] +
                  p.Wavefront.SORMap[32][32]) / 4,
              1e-12);
  EXPECT_FALSE(SamplePairMapOnGrid(p, p.Wavefront.SORMap, 0, 0, 128, 128, 50.0, v));   // outside the pupil
  EXPECT_FALSE(SamplePairMapOnGrid(p, p.Wavefront.SORMap, 63, 63, 128, 128, 0.0, v));  // no radius
  EXPECT_FALSE(SamplePairMapOnGrid(p, CreateImage(1, 1, 0.0), 0, 0, 1, 1, 50.0, v));
  EXPECT_EQ(FindZernikeMode(p.Wavefront.Zernikes, 9, 9), -1);

  TMultiFrameOptions o = DefaultMultiFrameOptions();
  o.RemoveTilt = o.RemoveDefocus = o.RemoveComa = false;
  EXPECT_EQ(RemovedModesText(o), "piston");
  o.RemoveAstigmatism = o.RemoveSpherical = true;
  EXPECT_EQ(RemovedModesText(o), "piston, astigmatism, spherical");

  options_.AutoCollimation = true;
  pairs_ = {PairWith({})};
  Combine();
  EXPECT_EQ(statistics_.AutocollimationNote,
            "single-pass wavefront (autocollimation: measured double-pass map multiplied by 0.5 once per pair)");
}

}  // namespace
