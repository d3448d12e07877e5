/*
 * Builds intensity pairs from known wavefronts, runs them through the reconstruction and compares
 * the returned coefficients, maps and statistics with the input. In most fixture tests FitModes
 * makes a wavefront from the fit's own modes, PairFor turns it into an intra/extra pair, and Solve
 * or ReconstructRoddier goes back from pair to coefficients. The settings, last-run texts,
 * profiler counts and basis cache are shared globals, so they must be reset before a test reads or
 * counts them. A separate optics test checks the scale in nanometres with ray-traced pairs, and
 * the last test pins the advice text and its thresholds.
 */
#include "RoddierReconstruction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "GeometricPair.h"
#include "OrvoError.h"
#include "PairSimulator.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "RoddierCurvature.h"
#include "RoddierProfiler.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticWavefront.h"

namespace {

constexpr int kSize = 105;
// With 105 pixels the indices run 0..104, so 52 is the exact middle and radius 50 leaves a
// two-pixel dark border.
constexpr double kCentre = 52, kRadius = 50, kScale = 60;
constexpr int kOrder = 6;

class Reconstruction : public ::testing::Test {
 protected:
  // The overrides come after ResetRoddierSettings, which would otherwise undo them. Clearing the
  // cache and the profile makes the exact counts in the tests independent of whichever test ran
  // before.
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    SOREdgeFold = false;
    ClearZernikeBasisCache();
    ProfileReset();
  }
  void TearDown() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    ClearZernikeBasisCache();
  }

  // The inner radius is 0.3 x 50 = 15 pixels, so the central pixels are outside the mask.
  // GoogleTest constructs a new fixture for each test, so a change to the mask cannot leak into
  // another one.
  TByteMask mask_ = MakeAnnularMask(kSize, kSize, kCentre, kCentre, kRadius, 0.3 * kRadius);

  // Sum of amplitude x the fit's own orthonormal mode (n, m) of this mask.
  TDoubleImage FitModes(std::initializer_list<std::tuple<int, int, double>> modes) {
    TIntArray n, m;
    int count = 0, failing = 0;
    BuildZernikeModeList(kOrder, n, m, count);
    TZernikeBasisRef basis;
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can only be used in a
    // function that returns void.
    EXPECT_EQ(AcquireZernikeBasis(kSize, kSize, mask_, n, m, basis, failing), zbsOk);
    TDoubleImage w(kSize, kSize, 0.0);
    for (auto [mn, mm, amplitude] : modes) {
      // The modes passed in must belong to the list for kOrder; the search has no other stop
      // condition.
      int k = 0;
      while (n[k] != mn || m[k] != mm) ++k;
      for (int s = 0; s < basis->SampleCount; ++s) w[basis->YIndex[s]][basis->XIndex[s]] += amplitude * basis->Basis[k][s];
    }
    return w;
  }

  // A pair whose legacy signal is the Neumann Laplacian of W over the scale.
  void PairFor(const TDoubleImage& w, TDoubleImage& intra, TDoubleImage& extra) {
    // Returns the pair through references so that the function stays void, as ASSERT_LT needs. The
    // division by kScale is the inverse of the scale that Solve passes in, so coefficients come
    // back in the units of W.
    TDoubleImage signal = NeumannLaplacian(w, mask_);
    for (double& v : signal) v /= kScale;
    ASSERT_LT(MaskMaxAbs(signal, mask_), 1.0);
    PairFromCurvatureSignal(signal, mask_, 200.0, intra, extra);
  }

  TWavefrontResult Solve(const TDoubleImage& intra, const TDoubleImage& extra, bool autocollimation = false) {
    // The five flags choose which aberrations are left out of the filtered map. The rebuild test
    // shows the first acting on both tilts and the second on defocus; with none set, only piston
    // goes.
    return ReconstructRoddier(intra, extra, mask_, kScale, 1500, 1.65, kOrder, {false, false, false, false, false},
                              autocollimation);
  }
};

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const auto& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  // NaN fails both EXPECT_NEAR and EXPECT_LT, so a mode missing from the result cannot pass as a
  // zero coefficient.
  return NAN;
}

TEST_F(Reconstruction, EndToEndRecoversTheModes) {
  const TDoubleImage w = FitModes({{4, 0, 40.0}, {2, 2, 20.0}});
  TDoubleImage intra, extra;
  PairFor(w, intra, extra);
  const TWavefrontResult r = Solve(intra, extra);

  // Order 6 gives 7 x 8 / 2 = 28 modes.
  ASSERT_EQ(r.Zernikes.size(), static_cast<size_t>(ZernikeModeCount(kOrder)));
  EXPECT_NEAR(Coefficient(r, 4, 0), 40.0, 0.8);
  EXPECT_NEAR(Coefficient(r, 2, 2), 20.0, 0.4);
  for (const auto& z : r.Zernikes)
    if (!(z.N == 4 && z.M == 0) && !(z.N == 2 && z.M == 2)) {
      EXPECT_LT(std::fabs(z.Coefficient), 0.5) << z.Name;
    }
  // The modes are orthonormal over the mask, so the RMS is the root of the summed squares:
  // sqrt(1600 + 400) = 44.7.
  EXPECT_NEAR(r.RMS, std::hypot(40.0, 20.0), 0.5);
  EXPECT_NEAR(r.RMSIncluded, r.RMS, 1e-12);  // nothing removed but piston
  double lo = 1e300, hi = -1e300;
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x)
      if (mask_[y][x]) lo = std::min(lo, w[y][x]), hi = std::max(hi, w[y][x]);
  EXPECT_NEAR(r.PV, hi - lo, 0.01 * (hi - lo));
  EXPECT_NEAR(r.PVIncluded, r.PV, 1e-12);

  // The record: the mask, the signal, the SOR map (W up to its mean, 0 outside).
  EXPECT_EQ(r.Mask, mask_);
  EXPECT_EQ(r.CurvatureSignal, LegacyCurvatureSignal(intra, extra, mask_));
  // A Laplacian with Neumann edges does not see a constant, so W can only be recovered up to its
  // mean.
  EXPECT_LT(MaskMaxAbsDiff(r.SORMap, MaskRemoveMean(w, mask_), mask_), 1e-3);
  EXPECT_EQ(r.SORMap[0][0], 0.0);
  // Pixel (52, 52) lies in the central hole, which counts as outside the mask just like the
  // corner.
  EXPECT_EQ(r.ModalMap[52][52], 0.0);
  EXPECT_EQ(LastSOREdgeText.load(), "");
  EXPECT_EQ(LastSORBackend.load(), "CPU lexicographic SOR");
  for (TProfilePhase p : {ppCurvature, ppSOR, ppZernikeBasis, ppZernikeFit}) EXPECT_EQ(ProfileCount(p), 1) << p;
}

TEST_F(Reconstruction, AutocollimationHalvesEverythingButTheSignal) {
  const TDoubleImage w = FitModes({{4, 0, 40.0}, {2, 2, 20.0}, {3, -1, 10.0}});
  TDoubleImage intra, extra;
  PairFor(w, intra, extra);
  const TWavefrontResult single = Solve(intra, extra);
  const TWavefrontResult twice = Solve(intra, extra, true);
  // The signal is the measured input and stays as it was; the correction applies to the results
  // derived from it.
  EXPECT_EQ(twice.CurvatureSignal, single.CurvatureSignal);
  for (size_t k = 0; k < single.Zernikes.size(); ++k)
    EXPECT_DOUBLE_EQ(twice.Zernikes[k].Coefficient, 0.5 * single.Zernikes[k].Coefficient);
  EXPECT_DOUBLE_EQ(twice.RMS, 0.5 * single.RMS);
  EXPECT_DOUBLE_EQ(twice.PV, 0.5 * single.PV);
  EXPECT_DOUBLE_EQ(twice.RMSIncluded, 0.5 * single.RMSIncluded);
  EXPECT_DOUBLE_EQ(twice.PVIncluded, 0.5 * single.PVIncluded);
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) {
      ASSERT_DOUBLE_EQ(twice.SORMap[y][x], 0.5 * single.SORMap[y][x]);
      ASSERT_DOUBLE_EQ(twice.ModalMap[y][x], 0.5 * single.ModalMap[y][x]);
    }
}

TEST_F(Reconstruction, AutocollimationLeavesValuesOutsideTheMask) {
  TWavefrontResult r;
  r.Mask = TByteMask(2, 1, 0);
  r.Mask[0][0] = 1;
  r.SORMap = TDoubleImage(2, 1, 8.0);  // a GPU map has values outside the mask
  r.ModalMap = TDoubleImage(2, 1, 4.0);
  ApplyAutocollimationCorrection(r);
  EXPECT_EQ(r.SORMap[0][0], 4.0);
  EXPECT_EQ(r.SORMap[0][1], 8.0);
  EXPECT_EQ(r.ModalMap[0][0], 2.0);
  EXPECT_EQ(r.ModalMap[0][1], 4.0);
}

TEST_F(Reconstruction, RebuildWithoutRefit) {
  const TDoubleImage w = FitModes({{4, 0, 40.0}, {2, 2, 20.0}, {1, 1, 15.0}, {2, 0, 10.0}});
  TDoubleImage intra, extra;
  PairFor(w, intra, extra);
  TWavefrontResult r = Solve(intra, extra, true);  // a halved result stays halved
  // The inputs 15 and 10 are halved to 7.5 and 5; the tolerances are 2 % of those values.
  const double tilt = Coefficient(r, 1, 1), defocus = Coefficient(r, 2, 0);
  EXPECT_NEAR(tilt, 7.5, 0.15);
  EXPECT_NEAR(defocus, 5.0, 0.1);
  const TZernikeCoefficientArray before = r.Zernikes;

  RebuildFilteredWavefrontFromModes(r, {true, true, false, false, false});
  // Removing orthonormal modes subtracts their squares from the squared RMS. Here that is about
  // 581.25 - 56.25 - 25 = 500, so RMSIncluded is near 22.4.
  EXPECT_NEAR(r.RMSIncluded * r.RMSIncluded,
              r.RMS * r.RMS - tilt * tilt - Coefficient(r, 1, -1) * Coefficient(r, 1, -1) - defocus * defocus, 1e-9);
  for (size_t k = 0; k < before.size(); ++k) EXPECT_EQ(r.Zernikes[k].Coefficient, before[k].Coefficient);
  for (const auto& z : r.Zernikes) EXPECT_EQ(z.Included, z.N > 1 && !(z.N == 2 && z.M == 0)) << z.Name;
  // FitModes, the fit and the rebuild ask for the same mask and mode list, so a single
  // construction serves them. A different order or mask in one of them would raise this count.
  EXPECT_EQ(ProfileZernikeCacheRebuilds(), 1);  // the fit's basis serves the rebuild

  // Clearing the flags restores the full statistics, so a rebuild does not build on the previously
  // filtered map and can be repeated with other flags.
  RebuildFilteredWavefrontFromModes(r, {false, false, false, false, false});
  EXPECT_NEAR(r.RMSIncluded, r.RMS, 1e-9);
  EXPECT_NEAR(r.PVIncluded, r.PV, 1e-9);

  // No coefficients: nothing happens.
  TWavefrontResult empty;
  empty.RMSIncluded = 3;
  RebuildFilteredWavefrontFromModes(empty, {true, true, true, true, true});
  EXPECT_EQ(empty.RMSIncluded, 3.0);
  EXPECT_TRUE(empty.ModalMap.Empty());

  // A mask too small for the modes: only the flags change.
  TWavefrontResult small = r;
  // Two lit pixels cannot carry 28 modes. The tilt flag still changes Included on entry 2, while
  // the map and the RMS keep their earlier values.
  small.Mask = TByteMask(kSize, kSize, 0);
  small.Mask[10][10] = small.Mask[10][11] = 1;
  RebuildFilteredWavefrontFromModes(small, {true, false, false, false, false});
  EXPECT_EQ(small.ModalMap, r.ModalMap);
  EXPECT_EQ(small.RMSIncluded, r.RMSIncluded);
  EXPECT_FALSE(small.Zernikes[2].Included);
}

TEST_F(Reconstruction, RebuildOfASingularModeRaises) {
  TWavefrontResult r;
  r.Mask = TByteMask(21, 5, 0);
  // The 21 samples are enough for three modes, so the rebuild gets past the sample count and
  // reaches the mode with zero norm.
  for (int x = 0; x < 21; ++x) r.Mask[2][x] = 1;  // tilt Y vanishes on the centre row
  r.SORMap = TDoubleImage(21, 5, 0.0);
  r.Zernikes.resize(3);
  r.Zernikes[1].N = 1, r.Zernikes[1].M = -1;
  r.Zernikes[2].N = 1, r.Zernikes[2].M = 1;
  try {
    RebuildFilteredWavefrontFromModes(r, {false, false, false, false, false});
    ADD_FAILURE();
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "Singular Zernike mode during filtered-map rebuild: Z(1,-1).");
  }
}

TEST_F(Reconstruction, FailuresEndTheSolveAndCloseThePhases) {
  TDoubleImage intra, extra;
  PairFor(FitModes({{2, 2, 20.0}}), intra, extra);
  try {
    // The extra image is one row taller, so the call raises during the curvature phase, before SOR
    // starts.
    ReconstructRoddier(intra, TDoubleImage(kSize, kSize + 1, 1.0), mask_, kScale, 100, 1.65, kOrder,
                       {false, false, false, false, false}, false);
    ADD_FAILURE();
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "The intra and extra images must have identical dimensions.");
  }
  EXPECT_EQ(ProfileSORRuns(), 0);  // nothing was solved
  // A count of 1 after the exception shows that the phase is closed on the error path too.
  EXPECT_EQ(ProfileCount(ppCurvature), 1);

  // Too high an order for a tiny pupil: the fit raises after the solve.
  TByteMask tiny(kSize, kSize, 0);
  for (int x = 80; x < 84; ++x) tiny[52][x] = tiny[53][x] = 1;  // 8 lit pixels, 15 modes
  try {
    ReconstructRoddier(intra, extra, tiny, kScale, 10, 1.65, 4, {false, false, false, false, false}, false);
    ADD_FAILURE();
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "The pupil mask does not contain enough samples for the Zernike fit.");
  }
  // Still 1, because the first call never reached SOR. The basis phase below is counted although
  // the fit raised inside it.
  EXPECT_EQ(ProfileCount(ppSOR), 1);
  EXPECT_EQ(ProfileCount(ppZernikeBasis), 1);
}

TEST_F(Reconstruction, EdgeVariantFollowsTheSetting) {
  TDoubleImage intra, extra;
  PairFor(FitModes({{2, 2, 20.0}}), intra, extra);
  SOREdgeFold = true;
  // Fifty iterations are enough here, since only the choice of signal and the edge text are
  // checked, not the coefficients.
  const TWavefrontResult folded =
      ReconstructRoddier(intra, extra, mask_, kScale, 50, 1.65, 4, {false, false, false, false, false}, false);
  EXPECT_EQ(folded.CurvatureSignal, FoldedCurvatureSignal(intra, extra, mask_));
  EXPECT_NE(LastSOREdgeText.load(), "");
  SOREdgeFold = false;
  // The second solve must also clear the text that the folded one left behind.
  ReconstructRoddier(intra, extra, mask_, kScale, 50, 1.65, 4, {false, false, false, false, false}, false);
  EXPECT_EQ(LastSOREdgeText.load(), "");
}

// The physical scale of the whole chain (calibration, folded signal, SOR,
// fit) against ray optics: a pair made by geometric intensity transport,
// solved with the calibration of its own instrument and the default edge
// settings, gives back its ANSI/OSA coefficients in nm; the other sign
// convention gives them negated. Small aberrations against a 20-wave
// defocus, so the method's linearisation costs well under 1 %.
TEST(ReconstructionOptics, AGeometricPairGivesItsCoefficientsInNanometres) {
  // This test does not use the fixture, so it sets up and restores the globals itself. SOREdgeFold
  // is left at its default on purpose of the edge settings being under test.
  ResetRoddierSettings();
  ResetLastSORResults();
  SORUseGPU = false;
  ClearZernikeBasisCache();
  TGeometricPairSetup setup;
  // This comes to 2.256 mm. The radius assertion below stops the test if the instrument's other
  // values no longer turn that into a 120-pixel disc.
  setup.Instrument.DefocusMm = 120 * 3.76 * 5 / 1000.0;  // discs of 120 px
  setup.Size = 160;
  setup.Terms = {{4, 0, 20.0}, {2, 2, 10.0}, {3, -1, 10.0}};
  setup.Background = 10.0;
  setup.InteriorSubsamples = 2;
  setup.EdgeSubsamples = 8;
  const TDoubleImage intra = GeometricPairPlane(setup, -1), extra = GeometricPairPlane(setup, +1);
  const double radius = SimulatedDiscRadiusPx(setup.Instrument);
  ASSERT_NEAR(radius, 60.0, 1e-9);
  // With an even size the centre falls between pixels: (160 - 1) / 2 = 79.5.
  const TByteMask mask = MakeAnnularMask(160, 160, 79.5, 79.5, radius, 0.0);

  for (int sign : {1, -1}) {
    TRoddierCalibration cal;
    std::string message;
    ASSERT_TRUE(CalculateRoddierCalibration(setup.Instrument, sign, radius, MaskPixelArea(mask), 0.0, cal, message));
    const TWavefrontResult r =
        ReconstructRoddier(intra, extra, mask, cal.ScaleNm, 2500, 1.65, 4, {false, false, false, false, false}, false);
    for (const TPairZernikeTerm& t : setup.Terms)
      EXPECT_NEAR(Coefficient(r, t.N, t.M), sign * t.Nm, 0.015 * t.Nm) << t.N << "," << t.M << " sign " << sign;
    // Piston, tilt and defocus are not checked; the other modes that were not put in must stay
    // below 0.3 nm.
    for (const TZernikeCoefficient& z : r.Zernikes)
      if (z.N >= 2 && !(z.N == 2 && z.M == 0) && !(z.N == 4 && z.M == 0) && !(z.N == 2 && z.M == 2) &&
          !(z.N == 3 && z.M == -1)) {
        EXPECT_LT(std::fabs(z.Coefficient), 0.3) << z.Name;
      }
  }
  ResetRoddierSettings();
  ClearZernikeBasisCache();
}

TEST(MeasurementAdvice, Lines) {
  // A NaN ellipticity suppresses the astigmatism line, and a 200-pixel disc needs no advice, so
  // only the pair count speaks: 3 pairs give 3 - 1 = 2 degrees of freedom.
  EXPECT_EQ(MeasurementAdviceText(NAN, 200, 3, "    "),
            "    3 pairs: the uncertainty (Student t, 2 degrees of freedom) is wide; >= 5 pairs recommended.\n");
  // A disc size of 0 yields no disc line, although it is below 150.
  EXPECT_EQ(MeasurementAdviceText(0.5, 0, 6, "    "), "");
  EXPECT_EQ(MeasurementAdviceText(0.123, 120.4, 1, "- "),
            "- Single pair: no uncertainty and no noise correction - random errors (seeing, noise) raise the RMS "
            "quadratically; measure several pairs (>= 5) and combine them in MultiFrame.\n"
            "- Astigmatism = edge ellipticity 0.12 px, at the measurability limit (edge systematics ~0.1 px): "
            "confirm it with a series with the camera rotated by 90 deg (astigmatism of the optics does not "
            "rotate), a longer focal length (Barlow) or a smaller pixel (edge shift ~ F / pixel), or an artificial "
            "star without turbulence.\n"
            "- Disc 120 px: a larger defocus (disc >= 150 px) samples the pupil with more pixels (the edge shift by "
            "astigmatism does not grow with the defocus).\n");
  // The limits themselves count as good enough: 0.3 px, 150 px and 5 pairs give no advice.
  EXPECT_EQ(MeasurementAdviceText(0.3, 150, 5, ""), "");
  // Zero pairs are treated like a single one. Only the start of the text is compared, because the
  // 100-pixel disc adds its own line after it.
  EXPECT_EQ(MeasurementAdviceText(NAN, 100, 0, "").rfind("Single pair", 0), 0u);
}

}  // namespace
