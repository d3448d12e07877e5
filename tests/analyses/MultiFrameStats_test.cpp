// Statistical routines of the multi-frame analysis and its three tests:
// defocus groups, robust outliers per group and the drift between groups.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MultiFrameUnit.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MultiFrameStatistics, QuantileTables) {
  EXPECT_EQ(StudentT975(1), 12.706);
  EXPECT_EQ(StudentT975(2), 4.303);
  EXPECT_EQ(StudentT975(30), 2.042);
  EXPECT_NEAR(StudentT975(31), 2.0395, 2e-4);
  EXPECT_NEAR(StudentT975(1000), 1.962, 1e-3);
  EXPECT_TRUE(std::isnan(StudentT975(0)));
  EXPECT_TRUE(std::isnan(StudentT975(-3)));
  EXPECT_EQ(ChiSquare95(1), 3.841);
  EXPECT_EQ(ChiSquare95(10), 18.307);
  EXPECT_NEAR(ChiSquare95(11), 19.66, 0.005);
  EXPECT_TRUE(std::isnan(ChiSquare95(0)));
}

TEST(MultiFrameStatistics, SortMedianAndDescription) {
  TIndexedValues v = {{2.0, 0}, {1.0, 1}, {2.0, 2}, {1.0, 3}, {-5.0, 4}};
  SortIndexedValues(v);
  const std::int32_t order[] = {4, 1, 3, 0, 2};  // equal values keep their order
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i].Index, order[i]);

  EXPECT_EQ(MedianOfDoubles({}), 0.0);
  EXPECT_EQ(MedianOfDoubles({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(MedianOfDoubles({4.0, 1.0, 3.0, 2.0}), 2.5);

  double mean = 9, sd = 9, se = 9, median = 9, lo = 9, hi = 9;
  DescribeValues({}, mean, sd, se, median, lo, hi);
  for (double x : {mean, sd, se, median, lo, hi}) EXPECT_EQ(x, 0.0);
  DescribeValues({5.0}, mean, sd, se, median, lo, hi);
  EXPECT_EQ(mean, 5.0);
  EXPECT_EQ(sd, 0.0);
  EXPECT_EQ(se, 0.0);
  EXPECT_EQ(median, 5.0);
  DescribeValues({4.0, 1.0, 3.0, 2.0}, mean, sd, se, median, lo, hi);
  EXPECT_DOUBLE_EQ(mean, 2.5);
  EXPECT_NEAR(sd, std::sqrt(5.0 / 3.0), 1e-12);
  EXPECT_NEAR(se, std::sqrt(5.0 / 3.0) / 2.0, 1e-12);
  EXPECT_EQ(median, 2.5);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 4.0);
}

TEST(MultiFrameStatistics, WeightedMeanOrMedian) {
  struct Case {
    TDoubleValues values, weights;
    std::int32_t count;
    bool median;
    double expected;
  } cases[] = {
      {{1, 2, 3}, {1, 1, 2}, 3, true, 2.5},  // exactly half the weight reached at the second value
      {{1, 2, 3}, {1, 1, 1}, 3, true, 2.0},
      {{4, 1, 3, 2}, {2, 2, 2, 2}, 4, true, 2.5},  // equal weights: the plain median
      {{3, 1, 2}, {1, 3, 1}, 3, true, 1.0},        // the heavy value holds more than half
      {{1, 2, 3}, {1, 1, 2}, 3, false, 2.25},
      {{1, 2, 100}, {1, 1, 1}, 2, true, 1.5},  // only the first Count values
      {{1, 2, 100}, {1, 1, 5}, 2, false, 1.5},
      {{1, 2}, {0, 0}, 2, false, kNaN},
      {{1, 2}, {1, 1}, 0, true, kNaN},
      {{1, 2}, {1, 1}, -1, false, kNaN},
  };
  for (const Case& c : cases) {
    const double r = WeightedMeanOrMedian(c.values, c.weights, c.count, c.median);
    if (std::isnan(c.expected))
      EXPECT_TRUE(std::isnan(r));
    else
      EXPECT_DOUBLE_EQ(r, c.expected);
  }
}

TRoddierPairResult PairAt(double effectiveDefocusMm, double rmsNm = 30.0) {
  TRoddierPairResult p;
  p.EffectiveDefocusMm = effectiveDefocusMm;
  p.RMSNm = rmsNm;
  p.Accepted = true;
  return p;
}

TEST(MultiFrameGroups, ChainsOfDefocusWithinTheTolerance) {
  TRoddierPairResultArray pairs = {PairAt(1.50), PairAt(1.04), PairAt(0.0), PairAt(1.00), PairAt(1.08)};
  pairs[2].DefocusGroup = 9;
  std::int32_t count = -1;
  AssignDefocusGroups(pairs, count, 0.05);
  EXPECT_EQ(count, 2);
  const std::int32_t groups[] = {2, 1, 0, 1, 1};
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].DefocusGroup, groups[i]) << i;

  // A tolerance of 0 still joins values within 1e-6 mm.
  pairs = {PairAt(1.0), PairAt(1.0000005), PairAt(1.000002)};
  AssignDefocusGroups(pairs, count, 0.0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(pairs[0].DefocusGroup, 1);
  EXPECT_EQ(pairs[1].DefocusGroup, 1);
  EXPECT_EQ(pairs[2].DefocusGroup, 2);

  pairs = {PairAt(0.0), PairAt(NAN)};
  AssignDefocusGroups(pairs, count, 0.05);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(pairs[1].DefocusGroup, 0);
}

TRoddierPairResultArray Group(std::int32_t group, std::initializer_list<double> rms) {
  TRoddierPairResultArray pairs;
  for (double r : rms) {
    pairs.push_back(PairAt(1.0, r));
    pairs.back().DefocusGroup = group;
  }
  return pairs;
}

TEST(MultiFrameOutliers, RobustRejectionPerGroup) {
  const TMultiFrameOptions o = DefaultMultiFrameOptions();
  std::string warnings;

  TRoddierPairResultArray pairs = Group(1, {30.0, 31.0, 60.0});
  RejectGroupOutliers(pairs, o, warnings);
  EXPECT_TRUE(pairs[0].Accepted);
  EXPECT_TRUE(pairs[1].Accepted);
  EXPECT_FALSE(pairs[2].Accepted);
  EXPECT_FALSE(pairs[2].Error);
  EXPECT_EQ(pairs[2].RejectionReason,
            "RMS 60.000 nm outside 3.5 sigma (MAD) and 25 % of the median of defocus group 1 (median 31.000 nm, 3 "
            "pairs).");

  // MAD 0: the spread is the floor, 2 % of the median (0.6 nm); 45 lies 50 %
  // off and goes. Within the floor's 3.5 sigma (2.1 nm) nobody does.
  pairs = Group(1, {30.0, 30.0, 45.0});
  RejectGroupOutliers(pairs, o, warnings);
  EXPECT_TRUE(pairs[0].Accepted);
  EXPECT_TRUE(pairs[1].Accepted);
  EXPECT_FALSE(pairs[2].Accepted);
  pairs = Group(1, {30.0, 30.0, 32.0, 30.0, 30.0});
  RejectGroupOutliers(pairs, o, warnings);
  for (const auto& p : pairs) EXPECT_TRUE(p.Accepted);

  // Four pairs: 11.0 lies 5.7 sigma out but only 8 % off the median.
  pairs = Group(3, {10.0, 10.1, 10.2, 11.0});
  RejectGroupOutliers(pairs, o, warnings);
  for (const auto& p : pairs) EXPECT_TRUE(p.Accepted);

  // Five pairs: sigma alone decides; a rejected pair is no member.
  pairs = Group(1, {30.0, 31.0, 32.0, 31.0, 60.0, 500.0});
  pairs[5].Accepted = false;
  RejectGroupOutliers(pairs, o, warnings);
  EXPECT_FALSE(pairs[4].Accepted);
  EXPECT_EQ(pairs[4].RejectionReason,
            "RMS 60.000 nm outside 3.5 sigma (MAD) of defocus group 1 (median 31.000 nm, 5 pairs).");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pairs[i].Accepted);
  EXPECT_EQ(warnings, "");

  // Two pairs are only reported; group 0 (failed pairs) and singles say nothing.
  pairs = Group(2, {30.0, 90.0});
  TRoddierPairResultArray more = Group(4, {12.0});
  pairs.insert(pairs.end(), more.begin(), more.end());
  more = Group(0, {1.0, 2.0, 3.0});
  for (auto& p : more) p.Accepted = false;
  pairs.insert(pairs.end(), more.begin(), more.end());
  RejectGroupOutliers(pairs, o, warnings);
  EXPECT_EQ(warnings, "defocus group 2: 2 pairs, no outlier test");
  EXPECT_TRUE(pairs[1].Accepted);

  // A limit of 0 switches the whole test off.
  TMultiFrameOptions off = o;
  off.RobustSigmaLimit = 0.0;
  warnings.clear();
  pairs = Group(2, {30.0, 90.0});
  more = Group(1, {30.0, 31.0, 60.0});
  pairs.insert(pairs.end(), more.begin(), more.end());
  RejectGroupOutliers(pairs, off, warnings);
  EXPECT_EQ(warnings, "");
  for (const auto& p : pairs) EXPECT_TRUE(p.Accepted);
}

// A pair of RMS Rms made of astigmatism Astig and the rest spherical (the
// included modes), with tilt and defocus beside them, which are not.
TRoddierPairResult NoisyPair(double rms, double astig, double astig45, double tilt) {
  TRoddierPairResult p = PairAt(3.0, rms);
  p.DefocusGroup = 1;
  const double spherical = std::sqrt(rms * rms - astig * astig - astig45 * astig45);
  const struct {
    std::int32_t n, m;
    double value;
    bool included;
  } modes[] = {{1, 1, tilt, false}, {2, -2, astig45, true}, {2, 0, 3 * tilt, false},
               {2, 2, astig, true}, {4, 0, spherical, true}};
  for (const auto& mode : modes) {
    TZernikeCoefficient z;
    z.N = mode.n;
    z.M = mode.m;
    z.Coefficient = mode.value;
    z.Included = mode.included;
    p.Wavefront.Zernikes.push_back(z);
  }
  return p;
}

// Five pairs of one star that differ only by photon noise agree to 0.15 nm
// in four of their RMS values; the fifth, 2.7 % off, is no outlier. A sixth
// pair 20 % off is one.
TEST(MultiFrameOutliers, PairsThatDifferOnlyByNoiseStayAndAPairFarOffGoes) {
  const TMultiFrameOptions o = DefaultMultiFrameOptions();
  std::string warnings;
  TRoddierPairResultArray pairs = {NoisyPair(54.745, 25.2, -0.45, -26.0), NoisyPair(55.057, 24.9, 0.3, -25.1),
                                   NoisyPair(56.286, 25.6, -1.2, -28.2), NoisyPair(54.730, 25.1, 0.8, -26.6),
                                   NoisyPair(54.830, 24.7, 0.1, -27.0)};
  RejectGroupOutliers(pairs, o, warnings);
  for (const auto& p : pairs) EXPECT_TRUE(p.Accepted) << p.RMSNm << ": " << p.RejectionReason;

  TRoddierPairResult far = pairs[0];
  for (TZernikeCoefficient& z : far.Wavefront.Zernikes) z.Coefficient *= 1.2;
  far.RMSNm *= 1.2;
  pairs.push_back(far);
  RejectGroupOutliers(pairs, o, warnings);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(pairs[i].Accepted) << i;
  EXPECT_FALSE(pairs[5].Accepted);
  EXPECT_EQ(pairs[5].RejectionReason,
            "RMS 65.694 nm outside 3.5 sigma (MAD) of defocus group 1 (median 54.944 nm, 6 pairs).");
  EXPECT_EQ(warnings, "");

  // A small RMS: its pairs scatter by about 1 nm in every mode, far more
  // than 2 % of 10 nm; that noise, not the chance agreement of four RMS
  // values, is the spread, and 11.2 nm stays.
  pairs = {NoisyPair(10.00, 6.0, 0, 0), NoisyPair(10.02, 7.0, 0, 0), NoisyPair(10.04, 5.0, 0, 0),
           NoisyPair(10.06, 6.5, 0, 0), NoisyPair(11.20, 5.5, 0, 0)};
  RejectGroupOutliers(pairs, o, warnings);
  for (const auto& p : pairs) EXPECT_TRUE(p.Accepted) << p.RMSNm;
  // The same values without the modes' scatter: 11.2 is an outlier.
  for (auto& p : pairs) p.Wavefront.Zernikes.clear();
  RejectGroupOutliers(pairs, o, warnings);
  EXPECT_FALSE(pairs[4].Accepted);
}

TEST(MultiFrameOutliers, TheLimitAsEntered) {
  EXPECT_EQ(RobustSigmaLimitSetting(3.5), 3.5);
  EXPECT_EQ(RobustSigmaLimitSetting(0.05), 0.1);
  EXPECT_EQ(RobustSigmaLimitSetting(0.0), 0.0);  // no outlier test
  EXPECT_EQ(RobustSigmaLimitSetting(-1.0), 0.0);
  EXPECT_EQ(RobustSigmaLimitSetting(NAN), 0.1);
}

// A pair of one defocus group with piston, tilt, defocus, astigmatism and
// coma in nm.
TRoddierPairResult DriftPair(std::int32_t group, double defocusMm, double astigmatism, double defocusTerm,
                             double coma = 5.0) {
  TRoddierPairResult p = PairAt(defocusMm, 25.0 + astigmatism / 10.0);
  p.DefocusGroup = group;
  const struct {
    int n, m;
    const char* name;
    double value;
  } modes[] = {{0, 0, "Piston", 100.0 * group},
               {1, 1, "Tilt X", -40.0 * group},
               {2, 0, "Defocus", defocusTerm},
               {2, 2, "Astigmatism 0", astigmatism},
               {3, 1, "Coma X", coma}};
  for (const auto& m : modes) p.Wavefront.Zernikes.push_back({m.n, m.m, m.name, m.value, true});
  return p;
}

// Group 1: three pairs at 1.00 mm, astigmatism about 20 nm; group 2: two
// pairs at 1.50 mm, about 32 nm: a drift of 12.25 nm.
TRoddierPairResultArray DriftingPairs() {
  TRoddierPairResultArray pairs = {DriftPair(1, 1.00, 20.0, 10.0), DriftPair(2, 1.50, 32.0, 80.0),
                                   DriftPair(1, 1.00, 20.5, 11.0), DriftPair(2, 1.50, 32.5, 81.0),
                                   DriftPair(1, 1.00, 19.5, 12.0), DriftPair(1, 1.00, 99.0, 12.0)};
  pairs[5].Accepted = false;  // counted in its group, used nowhere
  return pairs;
}

TEST(MultiFrameDrift, TheLargerGroupIsKeptWhenTheCoefficientsDrift) {
  TRoddierPairResultArray pairs = DriftingPairs();
  TMultiFrameStatistics s;
  s.Warnings = "earlier";
  TestGroupDrift(pairs, DefaultMultiFrameOptions(), s, 550.0);

  EXPECT_DOUBLE_EQ(s.DriftToleranceNm, 5.5);
  EXPECT_EQ(s.DefocusGroupCount, 2);
  ASSERT_EQ(s.DefocusGroups.size(), 2u);
  const TDefocusGroupStatistics& g1 = s.DefocusGroups[0];
  EXPECT_EQ(g1.Group, 1);
  EXPECT_EQ(g1.PairCount, 4);
  EXPECT_EQ(g1.AcceptedCount, 3);
  EXPECT_DOUBLE_EQ(g1.MeanDefocusMm, 1.0);
  EXPECT_DOUBLE_EQ(g1.MeanRMSNm, 27.0);
  EXPECT_DOUBLE_EQ(g1.MedianRMSNm, 27.0);
  EXPECT_NEAR(g1.StdDevRMSNm, 0.05, 1e-12);
  ASSERT_EQ(g1.MeanCoefficients.size(), 5u);
  EXPECT_DOUBLE_EQ(g1.MeanCoefficients[3], 20.0);
  EXPECT_DOUBLE_EQ(g1.MeanCoefficients[2], 11.0);
  EXPECT_TRUE(g1.Combined);
  const TDefocusGroupStatistics& g2 = s.DefocusGroups[1];
  EXPECT_EQ(g2.Group, 2);
  EXPECT_EQ(g2.AcceptedCount, 2);
  EXPECT_DOUBLE_EQ(g2.MeanCoefficients[3], 32.25);
  EXPECT_FALSE(g2.Combined);

  ASSERT_EQ(s.Coefficients.size(), 5u);
  for (int k : {0, 1, 2}) {  // piston, tilt and defocus are never tested
    EXPECT_FALSE(s.Coefficients[k].DriftTested) << k;
    EXPECT_FALSE(s.Coefficients[k].DriftFound) << k;
  }
  const TCoefficientStatistics& astig = s.Coefficients[3];
  EXPECT_EQ(astig.N, 2);
  EXPECT_EQ(astig.M, 2);
  EXPECT_EQ(astig.Name, "Astigmatism 0");
  EXPECT_TRUE(astig.DriftTested);
  EXPECT_TRUE(astig.DriftFound);
  EXPECT_DOUBLE_EQ(astig.GroupSpread, 12.25);
  EXPECT_EQ(astig.DriftChiSquareLimit, 3.841);
  // Pooled variance (0.5 + 0.125) / 3; chi2 = sum of n (mean - weighted mean)^2 / v.
  const double v = 0.625 / 3.0, grand = (3 * 20.0 + 2 * 32.25) / 5.0;
  EXPECT_NEAR(astig.DriftChiSquare,
              (3 * (20.0 - grand) * (20.0 - grand) + 2 * (32.25 - grand) * (32.25 - grand)) / v, 1e-9);
  const TCoefficientStatistics& coma = s.Coefficients[4];
  EXPECT_TRUE(coma.DriftTested);
  EXPECT_FALSE(coma.DriftFound);
  EXPECT_TRUE(std::isnan(coma.DriftChiSquare));  // identical values: no scatter
  EXPECT_EQ(coma.GroupSpread, 0.0);

  EXPECT_TRUE(s.DriftFound);
  EXPECT_EQ(s.KeptGroup, 1);
  const std::string text = "coefficients depend on defocus: Z(2,2) spread 12.25 nm - model error warning "
                           "(diffraction, geometry or defocus calibration)";
  EXPECT_EQ(s.DriftText, text);
  EXPECT_EQ(s.Warnings, "earlier; " + text + "; only defocus group 1 (1.0000 mm) combined");
  for (std::size_t i : {0u, 2u, 4u}) EXPECT_TRUE(pairs[i].Accepted) << i;
  for (std::size_t i : {1u, 3u}) {
    EXPECT_FALSE(pairs[i].Accepted);
    EXPECT_EQ(pairs[i].RejectionReason,
              "Defocus group 2 excluded: coefficients drift between defocus groups; only group 1 (1.0000 mm) "
              "combined.");
  }
}

TEST(MultiFrameDrift, AllGroupsOptionAndTolerance) {
  TMultiFrameOptions o = DefaultMultiFrameOptions();
  o.GroupCombination = gcAllGroups;
  TRoddierPairResultArray pairs = DriftingPairs();
  TMultiFrameStatistics s;
  TestGroupDrift(pairs, o, s, 550.0);
  EXPECT_TRUE(s.DriftFound);
  EXPECT_EQ(s.KeptGroup, 0);
  EXPECT_TRUE(s.DefocusGroups[1].Combined);
  EXPECT_NE(s.Warnings.find("; all defocus groups combined despite the drift (option)"), std::string::npos);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(pairs[i].Accepted);

  o = DefaultMultiFrameOptions();
  o.GroupDriftToleranceNm = 20.0;
  pairs = DriftingPairs();
  s = TMultiFrameStatistics{};
  TestGroupDrift(pairs, o, s, 550.0);
  EXPECT_FALSE(s.DriftFound);
  EXPECT_FALSE(s.Coefficients[3].DriftFound);
  EXPECT_EQ(s.DriftText, "no systematic dependence on defocus (2 groups, tolerance 20.00 nm)");
  EXPECT_EQ(s.Warnings, "");
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(pairs[i].Accepted);
}

TEST(MultiFrameDrift, WithoutScatterTheSpreadDecidesAndTiesKeepTheLargerDefocus) {
  // One pair per group: no within-group scatter, chi-square stays NaN.
  TRoddierPairResultArray pairs = {DriftPair(1, 1.0, 20.0, 0.0), DriftPair(2, 1.5, 30.0, 0.0)};
  TMultiFrameStatistics s;
  TestGroupDrift(pairs, DefaultMultiFrameOptions(), s, 550.0);
  EXPECT_TRUE(s.DriftFound);
  EXPECT_TRUE(std::isnan(s.Coefficients[3].DriftChiSquare));
  EXPECT_TRUE(std::isnan(s.Coefficients[3].DriftChiSquareLimit));
  EXPECT_EQ(s.KeptGroup, 2);  // one pair each: the larger defocus
  EXPECT_FALSE(pairs[0].Accepted);
  EXPECT_EQ(pairs[0].RejectionReason,
            "Defocus group 1 excluded: coefficients drift between defocus groups; only group 2 (1.5000 mm) "
            "combined.");
  EXPECT_TRUE(pairs[1].Accepted);
}

TEST(MultiFrameDrift, OneGroupOrNoAcceptedPairWritesNoDriftFields) {
  TRoddierPairResultArray pairs = {DriftPair(1, 1.0, 20.0, 0.0), DriftPair(1, 1.0, 60.0, 0.0),
                                   DriftPair(2, 1.5, 90.0, 0.0)};
  pairs[2].Accepted = false;
  TMultiFrameStatistics s;
  s.DriftFound = true;
  s.DriftText = "old";
  s.KeptGroup = 3;
  s.DefocusGroups.resize(4);
  TestGroupDrift(pairs, DefaultMultiFrameOptions(), s, 550.0);
  EXPECT_EQ(s.DefocusGroupCount, 1);
  ASSERT_EQ(s.DefocusGroups.size(), 1u);
  EXPECT_EQ(s.DefocusGroups[0].PairCount, 2);
  EXPECT_TRUE(s.Coefficients.empty());
  EXPECT_FALSE(s.DriftFound);
  EXPECT_EQ(s.DriftText, "");
  EXPECT_EQ(s.KeptGroup, 0);
  EXPECT_TRUE(pairs[1].Accepted);

  for (auto& p : pairs) p.Accepted = false;
  s = TMultiFrameStatistics{};
  TestGroupDrift(pairs, DefaultMultiFrameOptions(), s, 600.0);
  EXPECT_DOUBLE_EQ(s.DriftToleranceNm, 6.0);
  EXPECT_TRUE(s.DefocusGroups.empty());
  EXPECT_EQ(s.DefocusGroupCount, 0);
}

TEST(MultiFrameDrift, AModeMissingInAGroupIsLeftOutOfThatGroup) {
  TRoddierPairResultArray pairs = {DriftPair(1, 1.0, 20.0, 0.0), DriftPair(2, 1.5, 21.0, 0.0)};
  pairs[1].Wavefront.Zernikes.pop_back();  // no coma in group 2
  TMultiFrameStatistics s;
  TestGroupDrift(pairs, DefaultMultiFrameOptions(), s, 550.0);
  EXPECT_TRUE(std::isnan(s.DefocusGroups[1].MeanCoefficients[4]));
  EXPECT_FALSE(s.Coefficients[4].DriftFound);
  EXPECT_EQ(s.Coefficients[4].GroupSpread, 0.0);
  EXPECT_FALSE(s.DriftFound);
}

}  // namespace
