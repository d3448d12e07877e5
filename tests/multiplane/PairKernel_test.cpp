/*
 * Tests how an INTRA/EXTRA image pair is turned into a wavefront by either of two kernels, the DM
 * refinement or the multi-plane joint fit. Small hand-computed geometries check the steps before a
 * fit: the record of raw images, the crops and detector axes, the plane positions and the fit
 * options. Complete reconstructions then run on simulated pairs, whose true Zernike coefficients
 * are known. Environment switches, the model settings and the stop request belong to the whole
 * process, so the fixture and the tests set them before a call and undo them afterwards.
 */
#include "PairKernel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "DiffractionSolver.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedModel.h"
#include "RoddierCudaBackend.h"
#include "RoddierPupilGeometry.h"
#include "RoddierReconstruction.h"
#include "RoddierSettings.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// In a raw-image record NaN means that a centre is not given. It compares unequal even to itself,
// so the checks go through isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fixture clears every name in this list before and after a test. A new kernel switch belongs
// here too, or a value from the calling shell would change the expected options.
const char* const kKernelVariables[] = {"RODDIER_MP_KERNEL_DISCSCALE", "RODDIER_MP_KERNEL_OBSTR",
                                        "RODDIER_MP_KERNEL_SHAPE",     "RODDIER_MP_KERNEL_OFFSET",
                                        "RODDIER_MP_KERNEL_BLUR",      "RODDIER_MP_KERNEL_AMP",
                                        "RODDIER_MP_KERNEL_DEFECTS",   "RODDIER_MP_KERNEL_CHECK"};

// The example telescope at 0.94 mm of defocus: discs of 25 px radius.
TPairSimulation SmallPairSimulation() {
  TPairSimulation sim;
  sim.Instrument.DefocusMm = 0.94;
  sim.Width = sim.Height = 80;
  // One term only, n = 4 and m = 0 at 100 nm: the value the fits have to return, while the other
  // aberrations should stay near zero.
  sim.Terms = {{4, 0, 100.0}};
  sim.Background = 10.0;
  return sim;
}

// The pair is simulated on first use and then shared by the tests of the process. It is handed out
// const, so a test that needs other options copies them first.
const TSimulatedPair& SmallPair() {
  static const TSimulatedPair pair = [] {
    TSimulatedPair p = SimulatePair(SmallPairSimulation());
    p.Options.GridProfile = agpFast;
    p.Options.DMPasses = 2;
    return p;
  }();
  return pair;
}

// A missing term gives NaN and not 0. NaN fails the near and less-than checks, so an absent
// coefficient cannot pass for a small one.
double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return kNaN;
}

class PairKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kKernelVariables) unsetenv(v);
    UseCpuDiffractionModel(dir_.Path());  // no GPU library there
  }
  // The variables are cleared again here because a failed ASSERT leaves the test body before its
  // own unsetenv.
  void TearDown() override {
    for (const char* v : kKernelVariables) unsetenv(v);
    RestoreDiffractionModelSettings();
  }
  TTempDir dir_;
};

TEST(PairKernelTexts, KernelNamesAndRawRecords) {
  EXPECT_EQ(PairKernelText(apkMultiPlane), "multi-plane joint fit");
  EXPECT_EQ(PairKernelText(apkDM), "DM (pair)");
  // A value outside the enumeration gets the text of the DM kernel.
  EXPECT_EQ(PairKernelText(static_cast<TAdvancedPairKernel>(7)), "DM (pair)");

  const TPairRawImages none = NoPairRawImages();
  EXPECT_FALSE(none.Valid);
  EXPECT_TRUE(none.IntraRaw.Empty() && none.ExtraRaw.Empty());
  EXPECT_TRUE(std::isnan(none.IntraCentreX) && std::isnan(none.IntraCentreY));
  EXPECT_TRUE(std::isnan(none.ExtraCentreX) && std::isnan(none.ExtraCentreY));
  EXPECT_EQ(none.RawPixelUm, 0.0);

  const TDoubleImage a(4, 3, 1.0), b(5, 2, 2.0), empty;
  // The two images differ in size and the centres in value, so exchanged arguments would show. One
  // missing centre coordinate does not make the record invalid.
  const TPairRawImages raw = PairRawImages(a, b, 1.5, kNaN, 2.0, 0.5, 3.76);
  EXPECT_TRUE(raw.Valid);
  EXPECT_EQ(raw.IntraRaw.Width(), 4);
  EXPECT_EQ(raw.ExtraRaw.Width(), 5);
  EXPECT_EQ(raw.IntraCentreX, 1.5);
  EXPECT_TRUE(std::isnan(raw.IntraCentreY));
  EXPECT_EQ(raw.ExtraCentreX, 2.0);
  EXPECT_EQ(raw.ExtraCentreY, 0.5);
  EXPECT_EQ(raw.RawPixelUm, 3.76);
  // A valid record needs two non-empty images and a positive pixel pitch; zero and NaN are both
  // refused.
  EXPECT_FALSE(PairRawImages(a, empty, 0, 0, 0, 0, 3.76).Valid);
  EXPECT_FALSE(PairRawImages(empty, b, 0, 0, 0, 0, 3.76).Valid);
  EXPECT_FALSE(PairRawImages(a, b, 0, 0, 0, 0, 0.0).Valid);
  EXPECT_FALSE(PairRawImages(a, b, 0, 0, 0, 0, kNaN).Valid);
}

// The DM kernel is the core's DM refinement of the registered pair: raw
// images the pair was not registered from change nothing, and it leaves no
// warnings.
TEST_F(PairKernel, TheDMKernelNeverReadsTheRawImages) {
  const TSimulatedPair& p = SmallPair();
  const TRoddierInstrument instrument = SmallPairSimulation().Instrument;
  TWavefrontResult plain, withRaw;
  TAdvancedDiagnostics plainReport, rawReport;
  ReconstructPairDiffraction(plain, p.Intra, p.Extra, p.Mask, instrument, p.Calibration, p.Options, plainReport);
  // The raw images match neither each other nor the 80 x 80 pair in size, and their centres are
  // arbitrary, so any use of them would alter the numbers compared below.
  const TDoubleImage noise(33, 21, 500.0);
  ReconstructPairDiffraction(withRaw, p.Intra, p.Extra, p.Mask, instrument, p.Calibration, p.Options,
                             PairRawImages(noise, TDoubleImage(17, 40, 3.0), 2.0, 3.0, 4.0, 5.0, 1.0), rawReport);
  EXPECT_TRUE(plainReport.Warnings.empty());
  EXPECT_TRUE(rawReport.Warnings.empty());
  EXPECT_EQ(rawReport.BackendText, plainReport.BackendText);
  EXPECT_EQ(rawReport.Evaluations, plainReport.Evaluations);
  ASSERT_EQ(withRaw.Zernikes.size(), plain.Zernikes.size());
  ASSERT_FALSE(plain.Zernikes.empty());
  for (std::size_t i = 0; i < plain.Zernikes.size(); ++i)
    EXPECT_EQ(withRaw.Zernikes[i].Coefficient, plain.Zernikes[i].Coefficient) << i;
  // Exact equality is intended, since both runs have to do the same arithmetic. The check against
  // 100 nm that follows keeps two equally wrong results from passing.
  EXPECT_EQ(withRaw.RMS, plain.RMS);
  EXPECT_NEAR(Coefficient(plain, 4, 0), 100.0, 15.0);
}


// Coma on a 90 px disc (the example telescope at 1.69 mm, 15 waves) whose
// centroids a tilt moves off the pixel grid, registered on the disc
// centroids as the window does. The registered pair was shifted by a
// sub-pixel interpolation, which moves the diffracted edge by another amount
// than the disc body, in the pattern of coma; the DM kernel fits the
// recorded pair moved by whole pixels instead.
struct TComaRun {
  TWavefrontResult Result;
  TWavefrontResult Start;  // the SOR road's on the registered pair
  TAdvancedDiagnostics Report;
  double FractionX = 0, FractionY = 0;  // the INTRA image's sub-pixel shift
};

// Simulates the pair, registers it on a common pupil and solves it twice: with the pair
// reconstruction and with the SOR reconstruction alone, which serves as the reference for tilt.
// The argument only sets the mark in the raw record that the registration was made about the given
// centres.
TComaRun SolveOffGridComa(bool registeredAboutCentres) {
  TPairSimulation sim;
  sim.Instrument = TRoddierInstrument{200.0, 1000.0, 6.11, 1.0, 550.0, 2.75};
  sim.Width = sim.Height = 150;
  sim.Terms = {{3, 1, 50.0}, {4, 0, 30.0}, {1, -1, 75.0}};
  sim.Background = 10.0;
  sim.ExtraRotated180 = true;
  const TSimulatedPair p = SimulatePair(sim);
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  TPupilMappingResult mapping;
  // EXTRA was simulated as turned by 180 degrees, so it is turned back for the registration. The
  // raw record further down gets it as recorded.
  MapPairToCommonPupil(mapping, p.Intra, RotateImage180(p.Extra), o);
  const TDoubleImage& intra = mapping.IntraImage;
  const int n = intra.Width();
  // Pixel centres lie at whole numbers, so the middle of n pixels is (n - 1) / 2; 150 pixels would
  // give 74.5.
  const double radius = SimulatedDiscRadiusPx(sim.Instrument), c = (n - 1) / 2.0;
  const TByteMask mask = MakeAnnularMask(n, n, c, c, radius, 0.0);
  TRoddierCalibration calibration;
  std::string message;
  EXPECT_TRUE(CalculateRoddierCalibration(sim.Instrument, 1, radius, MaskPixelArea(mask), 0.0, calibration, message));
  TAdvancedOptions options = p.Options;
  options.OptimizeDefocus = true;
  options.ZernikeOrder = 6;
  // The mapping measured the EXTRA centre in the turned image, while the record wants it in the
  // unturned one. A half turn takes x to width - 1 - x, so 74.3 in 150 columns becomes 74.7.
  TPairRawImages raw = PairRawImages(p.Intra, p.Extra, mapping.IntraCenterX, mapping.IntraCenterY,
                                     sim.Width - 1 - mapping.ExtraCenterX, sim.Height - 1 - mapping.ExtraCenterY,
                                     calibration.EffectivePixelUm);
  raw.RegisteredAboutCentres = registeredAboutCentres;
  raw.ExtraTurned = true;
  TComaRun run;
  // What remains after a shift by whole pixels, between -0.5 and 0.5: an offset of 3.7 px is a
  // shift of 4 and a rest of -0.3.
  run.FractionX = mapping.IntraCenterX - c - std::nearbyint(mapping.IntraCenterX - c);
  run.FractionY = mapping.IntraCenterY - c - std::nearbyint(mapping.IntraCenterY - c);
  ReconstructPairDiffraction(run.Result, intra, mapping.ExtraImage, mask, sim.Instrument, calibration, options, raw,
                             run.Report);
  // The reference uses the same registered images, scale, order and mode removals as the solve
  // above, so a difference in tilt comes from the refinement.
  run.Start = ReconstructRoddier(intra, mapping.ExtraImage, mask, calibration.ScaleNm, options.SORIterations,
                                 options.SOROmega, options.ZernikeOrder, ModeRemovals(options), false);
  return run;
}

TEST_F(PairKernel, TheDMKernelFitsOffGridComaAtWholePixels) {
  const TComaRun run = SolveOffGridComa(true);
  // Fit on the interpolated pair: Z(3,1) +3.5 nm, Z(3,-1) +3.8 nm.
  EXPECT_GT(std::fabs(run.FractionX), 0.15);
  // Both fractions must be clearly off zero. Were the centroids on the pixel grid, interpolated
  // and whole-pixel pairs would nearly agree and the coma limits below would prove little.
  EXPECT_GT(std::fabs(run.FractionY), 0.15);
  EXPECT_TRUE(run.Report.WholePixelPair);
  EXPECT_TRUE(run.Report.Improved);
  EXPECT_NEAR(Coefficient(run.Result, 3, 1), 50.0, 1.5);
  EXPECT_NEAR(Coefficient(run.Result, 3, -1), 0.0, 1.0);
  // The tilt the search moved is left out: the result keeps the start's.
  EXPECT_NEAR(Coefficient(run.Result, 1, 1), Coefficient(run.Start, 1, 1), 0.5);
  EXPECT_NEAR(Coefficient(run.Result, 1, -1), Coefficient(run.Start, 1, -1), 0.5);
  // The sub-pixel rest is not interpolated away; it has to reappear as the position of the
  // detector axis.
  EXPECT_NEAR(run.Report.IntraAxisXPx, run.FractionX, 1e-9);
  EXPECT_NEAR(run.Report.IntraAxisYPx, run.FractionY, 1e-9);
  const std::string report = AdvancedScaleReportText(run.Report, "");
  EXPECT_THAT(report, HasSubstr("(n = 1..6, no piston, searched tilt left out of the result, defocus included)"));
  EXPECT_THAT(report, HasSubstr(Format("DM images: the loaded pair moved by whole pixels (no interpolation); detector "
                                       "axis from the map centre INTRA %+.3f / %+.3f px, EXTRA ",
                                       run.FractionX, run.FractionY)));
}

// Where the whole-pixel pair applies: the registered pair's own centres, at
// the map's pitch and scale, with crops inside the images.
TEST_F(PairKernel, TheWholePixelPairAndWhereItDoesNotApply) {
  // A disc of radius 10 about (20.3, 17.6) in 44 x 40; registered 30 x 30.
  TDoubleImage intra(44, 40, 0.0), extra(44, 40, 0.0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 44; ++x) {
      // The slight ramps, along x in INTRA and along y in EXTRA, make neighbouring pixels inside
      // the discs differ, so a crop that is off by one along the ramp is noticed there and not
      // only at the disc edge.
      intra[y][x] = std::hypot(x - 20.3, y - 17.6) < 10 ? 100.0 + 0.01 * x : 0.0;
      extra[y][x] = std::hypot(x - 23.1, y - 20.2) < 10 ? 50.0 + 0.01 * y : 0.0;
    }
  TDoubleImage registeredIntra(30, 30, 0.0), registeredExtra(30, 30, 0.0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 30; ++x) {
      // The registered discs sit at 14.5, the middle of 30 pixels. They hold only ones, so the
      // ramp values found in the fitted pair can only come from the raw images.
      registeredIntra[y][x] = std::hypot(x - 14.5, y - 14.5) < 10 ? 1.0 : 0.0;
      registeredExtra[y][x] = registeredIntra[y][x];
    }
  TRoddierCalibration calibration;
  calibration.EffectivePixelUm = 3.76;
  const TAdvancedOptions options = DefaultAdvancedOptions();
  // Builds a record that is accepted as it stands. In the turned case the EXTRA centre (23.1,
  // 20.2) of the 44 x 40 image moves to (43 - 23.1, 39 - 20.2) = (19.9, 18.8), and the fitted pair
  // must come out the same as in the unturned case.
  const auto raw = [&](bool turned) {
    // The EXTRA centre as recorded (unturned).
    TPairRawImages r = PairRawImages(intra, turned ? RotateImage180(extra) : extra, 20.3, 17.6,
                                     turned ? 43 - 23.1 : 23.1, turned ? 39 - 20.2 : 20.2, 3.76);
    r.RegisteredAboutCentres = true;
    r.ExtraTurned = turned;
    return r;
  };
  for (const bool turned : {false, true}) {
    TAdvancedFitPair fit;
    ASSERT_TRUE(WholePixelFitPair(registeredIntra, registeredExtra, calibration, options, raw(turned), fit));
    // 20.3 - 14.5 = 5.8: crop from column 6, axis -0.2; 17.6 - 14.5 = 3.1:
    // row 3, axis +0.1.
    EXPECT_NEAR(fit.Axes.X[0], -0.2, 1e-12);
    EXPECT_NEAR(fit.Axes.Y[0], 0.1, 1e-12);
    EXPECT_NEAR(fit.Axes.X[1], -0.4, 1e-12);  // 23.1 - 14.5 = 8.6: column 9
    EXPECT_NEAR(fit.Axes.Y[1], -0.3, 1e-12);  // 20.2 - 14.5 = 5.7: row 6
    ASSERT_TRUE(fit.Intra.SameSize(30, 30));
    ASSERT_TRUE(fit.Extra.SameSize(30, 30));
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 30; ++x) {
        // Pixels have to be copied and not resampled, hence the exact comparison. The crops fit:
        // INTRA reaches column 6 + 29 = 35 of 43 and row 3 + 29 = 32 of 39.
        EXPECT_EQ(fit.Intra[y][x], intra[y + 3][x + 6]);
        EXPECT_EQ(fit.Extra[y][x], extra[y + 6][x + 9]);
      }
  }
  // Each case spoils a single condition of the record, options or calibration accepted above, so
  // the refusal can be put down to that change.
  const struct {
    const char* Case;
    std::function<void(TPairRawImages&, TAdvancedOptions&, TRoddierCalibration&)> Change;
  } refused[] = {
      {"not registered about the centres", [](TPairRawImages& r, TAdvancedOptions&, TRoddierCalibration&) {
         r.RegisteredAboutCentres = false;
       }},
      {"no raw images", [](TPairRawImages& r, TAdvancedOptions&, TRoddierCalibration&) { r = NoPairRawImages(); }},
      {"no centre", [](TPairRawImages& r, TAdvancedOptions&, TRoddierCalibration&) { r.ExtraCentreY = kNaN; }},
      {"another scale", [](TPairRawImages&, TAdvancedOptions& o, TRoddierCalibration&) { o.IntraSamplingScale = 1.2; }},
      {"another pitch", [](TPairRawImages&, TAdvancedOptions&, TRoddierCalibration& c) { c.EffectivePixelUm = 7.52; }},
      {"a crop beyond the image", [](TPairRawImages& r, TAdvancedOptions&, TRoddierCalibration&) {
         // 30.0 - 14.5 = 15.5, so the crop would start at column 15 or 16 and need column 44 or
         // 45, while the last one is 43.
         r.IntraCentreX = 30.0;
       }},
      {"centres the pair was not registered about",
       [](TPairRawImages& r, TAdvancedOptions&, TRoddierCalibration&) { r.IntraCentreY = 18.6; }},
  };
  for (const auto& c : refused) {
    // Fresh copies for each case keep the changes from adding up.
    TPairRawImages r = raw(false);
    TAdvancedOptions o = options;
    TRoddierCalibration cal = calibration;
    c.Change(r, o, cal);
    TAdvancedFitPair fit;
    EXPECT_FALSE(WholePixelFitPair(registeredIntra, registeredExtra, cal, o, r, fit)) << c.Case;
  }
}


// 200 mm f/5 and a plane 1 mm from focus: a geometric disc of 100 um.
TRoddierInstrument BenchInstrument() { return TRoddierInstrument{200.0, 1000.0, 10.0, 1.0, 550.0, 1.0}; }

// The disc radius follows the pitch: 100 um are 10 px at 10 um and 20 px at 5 um. The crop sizes
// expected further down rest on these two numbers.
TRoddierCalibration BenchCalibration(double pixelUm) {
  TRoddierCalibration c;
  c.FRatio = 5.0;
  c.EffectivePixelUm = pixelUm;
  c.DiscRadiusPx = 100.0 / pixelUm;
  c.DefocusMm = 1.0;
  return c;
}

// A plane defocus of 0 means not given, so the planes take theirs from the calibration; the sign 1
// puts INTRA at the negative position.
TAdvancedOptions BenchOptions() {
  TAdvancedOptions o = DefaultAdvancedOptions();
  o.IntraDefocusMm = o.ExtraDefocusMm = 0.0;
  o.DefocusSign = 1;
  return o;
}

// A gradient that tells every pixel apart.
TDoubleImage Gradient(int width, int height, double offset) {
  // A column adds 1 and a row 100, so row 3, column 5 holds offset + 305. Values stay distinct
  // while the width is at most 100, and a turned or shifted image cannot equal the original.
  TDoubleImage image(width, height);
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) image[i][j] = offset + j + 100.0 * i;
  return image;
}

// Returns an empty text when nothing is thrown, so a match with an expected message also shows
// that the call failed.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST_F(PairKernel, RefusedPairs) {
  const TDoubleImage intra = Gradient(20, 16, 0), extra = Gradient(20, 16, 7);
  const TByteMask mask(20, 16, 1);
  const TRoddierInstrument instrument = BenchInstrument();
  TAdvancedOptions options = BenchOptions();
  options.PairKernel = apkMultiPlane;
  // Sends each input through the complete pair reconstruction, to show that the refusal reaches
  // its caller as an exception.
  auto run = [&](const TDoubleImage& i, const TDoubleImage& e, const TByteMask& m, const TRoddierCalibration& c,
                 const TAdvancedOptions& o) {
    return ErrorOf([&] {
      TWavefrontResult result;
      TAdvancedDiagnostics report;
      ReconstructPairDiffraction(result, i, e, m, instrument, c, o, NoPairRawImages(), report);
    });
  };
  const TRoddierCalibration calibration = BenchCalibration(10.0);
  const std::string sizes = "Multi-plane kernel: INTRA, EXTRA and mask differ in size";
  // One dimension of one input is wrong at a time, so each comparison of sizes is tried separately
  // for EXTRA and for the mask.
  EXPECT_EQ(run(intra, Gradient(20, 15, 0), mask, calibration, options), sizes);
  EXPECT_EQ(run(intra, Gradient(21, 16, 0), mask, calibration, options), sizes);
  EXPECT_EQ(run(intra, extra, TByteMask(20, 15, 1), calibration, options), sizes);
  EXPECT_EQ(run(intra, extra, TByteMask(19, 16, 1), calibration, options), sizes);

  TRoddierCalibration small = calibration;
  small.DiscRadiusPx = 2.0;
  EXPECT_EQ(run(intra, extra, mask, small, options), "Multi-plane kernel: disc radius must be > 2 px");
  // The limit is exclusive: 2.0 is refused and 2.01 passes, as does an unknown radius (NaN). Only
  // the planes are built here, because the complete call would go on to a fit.
  small.DiscRadiusPx = 2.01;
  EXPECT_NO_THROW(PairKernelPlanes(intra, extra, mask, instrument, small, options, NoPairRawImages()));
  small.DiscRadiusPx = kNaN;
  EXPECT_NO_THROW(PairKernelPlanes(intra, extra, mask, instrument, small, options, NoPairRawImages()));

  const std::string unknown = "Multi-plane kernel: the defocus of the pair is unknown";
  TRoddierCalibration noDefocus = calibration;
  noDefocus.DefocusMm = 0.0;
  EXPECT_EQ(run(intra, extra, mask, noDefocus, options), unknown);
  TAdvancedOptions intraOnly = options;
  // A defocus for one plane is not enough, because the other would still have to come from the
  // calibration.
  intraOnly.IntraDefocusMm = 1.2;
  EXPECT_EQ(run(intra, extra, mask, noDefocus, intraOnly), unknown);
  intraOnly.ExtraDefocusMm = 0.8;  // both given: the calibration is not needed
  const TMeasurementPlaneArray given =
      PairKernelPlanes(intra, extra, mask, instrument, noDefocus, intraOnly, NoPairRawImages());
  EXPECT_EQ(given[0].PositionMm, -1.2);
  EXPECT_EQ(given[1].PositionMm, 0.8);
  // NaN in the calibration counts as unknown, just as 0 does.
  noDefocus.DefocusMm = kNaN;
  EXPECT_EQ(run(intra, extra, mask, noDefocus, options), unknown);
}

// Without raw images the plane beyond focus is turned back; a crop larger
// than the image is the whole image.
TEST_F(PairKernel, PlanesOfThePreparedPairFollowTheDefocusSign) {
  const TDoubleImage intra = Gradient(20, 16, 0), extra = Gradient(20, 16, 7);
  const TByteMask mask(20, 16, 1);
  // With sign 1 EXTRA lies beyond focus at +1 mm and is the image turned; with -1 the positions
  // change places and INTRA is turned.
  for (int sign : {1, -1}) {
    TAdvancedOptions options = BenchOptions();
    options.DefocusSign = sign;
    // A sampling scale multiplies the pitch of its own plane: 10 um times 2 is 20 um for INTRA,
    // while EXTRA stays at 10 um.
    options.IntraSamplingScale = 2.0;
    options.ExtraSamplingScale = 0.0;  // counts as 1
    const TMeasurementPlaneArray planes =
        PairKernelPlanes(intra, extra, mask, BenchInstrument(), BenchCalibration(10.0), options, NoPairRawImages());
    ASSERT_EQ(planes.size(), 2u);
    EXPECT_EQ(planes[0].Name, "INTRA");
    EXPECT_EQ(planes[1].Name, "EXTRA");
    EXPECT_EQ(planes[0].PositionMm, -sign * 1.0);
    EXPECT_EQ(planes[1].PositionMm, sign * 1.0);
    for (const TMeasurementPlane& plane : planes) {
      EXPECT_EQ(plane.PositionSource, ppsLegacy);
      EXPECT_EQ(plane.PositionSigmaMm, 0.0);
      // The axis is the middle of the uncropped 20 x 16 image: 19 / 2 = 9.5 and 15 / 2 = 7.5.
      EXPECT_EQ(plane.AxisX, 9.5);
      EXPECT_EQ(plane.AxisY, 7.5);
    }
    EXPECT_EQ(planes[0].PitchXUm, 20.0);
    EXPECT_EQ(planes[0].PitchYUm, 20.0);
    EXPECT_EQ(planes[1].PitchXUm, 10.0);
    EXPECT_TRUE(planes[0].Image == (sign > 0 ? intra : RotateImage180(intra))) << sign;
    EXPECT_TRUE(planes[1].Image == (sign > 0 ? RotateImage180(extra) : extra)) << sign;
  }
}

// Raw images: the crop of 2 (ceil(1.25 r) + 12) + 1 px about the rounded
// centre (halves to even), r the expected disc radius or a larger measured
// one below twice the expected.
TEST_F(PairKernel, RawPlanesAreCroppedAboutTheirDiscs) {
  const TDoubleImage flat(200, 180, 5.0);
  const TByteMask mask(20, 16, 1);
  const TDoubleImage intra = Gradient(20, 16, 0);
  // r = 10 px: half 25, crop 51.
  const struct {
    double X, Y, AxisX, AxisY;
  } centres[] = {{49.5, 50.5, 24.5, 25.5}, {50.5, 49.5, 25.5, 24.5}, {3.0, 170.0, 3.0, 41.0}, {198.0, 2.2, 49.0, 2.2}};
  // Traced with half 25: 49.5 and 50.5 both round to 50, so the crop starts at 25 and the axes are
  // 24.5 and 25.5. Near a border the crop is moved inside and keeps its size: centre 170 of 180
  // rows starts at 180 - 51 = 129, axis 41; centre 198 of 200 columns starts at 149, axis 49;
  // centre 3 starts at 0.
  for (const auto& c : centres) {
    const TMeasurementPlaneArray planes =
        PairKernelPlanes(intra, intra, mask, BenchInstrument(), BenchCalibration(10.0), BenchOptions(),
                         PairRawImages(flat, flat, c.X, c.Y, c.X, c.Y, 10.0));
    for (const TMeasurementPlane& plane : planes) {
      EXPECT_EQ(plane.Image.Width(), 51) << c.X;
      EXPECT_EQ(plane.Image.Height(), 51) << c.X;
      EXPECT_DOUBLE_EQ(plane.AxisX, c.AxisX) << c.X;
      EXPECT_DOUBLE_EQ(plane.AxisY, c.AxisY) << c.Y;
      EXPECT_EQ(plane.PitchXUm, 10.0);
    }
  }

  // A disc of 30 px radius: taken with r = 20 px expected (half 50), ignored
  // with r = 10 px (2 r = 20); a missing centre is the disc's centroid.
  TSyntheticDisc shape;
  shape.Width = 200;
  shape.Height = 180;
  shape.CenterX = 90.0;
  shape.CenterY = 80.0;
  shape.Radius = 30.0;
  shape.Background = 10.0;
  const TDoubleImage disc = MakeSyntheticDisc(shape);
  // INTRA lacks its x centre and EXTRA its y centre, so one missing coordinate is filled in while
  // the other is given.
  const TMeasurementPlaneArray taken = PairKernelPlanes(intra, intra, mask, BenchInstrument(), BenchCalibration(5.0),
                                                        BenchOptions(), PairRawImages(disc, disc, kNaN, 80.0, 90.0,
                                                                                      kNaN, 5.0));
  for (const TMeasurementPlane& plane : taken) {
    // The radius is measured, not given. If it is slightly off 30 px, ceil(1.25 r) can change by
    // one, which changes the width by 2.
    EXPECT_NEAR(plane.Image.Width(), 101, 2);
    // Rounding the centre moves the axis by up to half a pixel from the middle of the crop; the
    // rest of the 0.6 allows for the measured centroid.
    EXPECT_NEAR(plane.AxisX, (plane.Image.Width() - 1) / 2.0, 0.6);
    EXPECT_NEAR(plane.AxisY, (plane.Image.Height() - 1) / 2.0, 0.6);
  }
  const TMeasurementPlaneArray ignored = PairKernelPlanes(intra, intra, mask, BenchInstrument(),
                                                          BenchCalibration(10.0), BenchOptions(),
                                                          PairRawImages(disc, disc, 90.0, 80.0, 90.0, 80.0, 10.0));
  EXPECT_EQ(ignored[0].Image.Width(), 51);
  EXPECT_EQ(ignored[1].Image.Height(), 51);
}

TEST(RawDiscCentreOf, FlatImagesGiveTheImageCentre) {
  double x, y;
  // In a flat image no pixel stands out, so the centre falls back to the middle: (9 - 1) / 2 = 4
  // and (6 - 1) / 2 = 2.5.
  RawDiscCentre(TDoubleImage(9, 6, 3.0), x, y);
  EXPECT_EQ(x, 4.0);
  EXPECT_EQ(y, 2.5);
  TDoubleImage spot(9, 6, 1.0);
  // Images are indexed by row and then column, so this pixel is at x = 2, y = 1. The mid level is
  // (1 + 5) / 2, and the 2.9 set next stays just under it.
  spot[1][2] = 5.0;  // mid level 3: only this pixel counts
  spot[4][6] = 2.9;
  RawDiscCentre(spot, x, y);
  EXPECT_EQ(x, 2.0);
  EXPECT_EQ(y, 1.0);
}

TEST_F(PairKernel, OptionsOfTheFitAndTheirSwitches) {
  TAdvancedOptions advanced = BenchOptions();
  advanced.ZernikeOrder = 25;
  // The removal flags are a mixture of true and false, so that one copied into the wrong field has
  // a chance to show.
  advanced.RemoveTilt = false;
  advanced.RemoveDefocus = true;
  advanced.RemoveComa = true;
  advanced.RemoveAstigmatism = false;
  advanced.RemoveSpherical = true;
  advanced.Autocollimation = true;
  const TDiffractionOptions base = PairKernelDiffractionOptions(advanced, false);
  // The order is held between 2 and 20: 25 becomes 20 here, and 1 becomes 2 further down.
  EXPECT_EQ(base.Order, 20);
  EXPECT_EQ(base.VarianceModel, dvmGainReadNoise);
  EXPECT_TRUE(base.EstimateGain);
  EXPECT_EQ(base.DiscScale, dsmScale);
  EXPECT_EQ(base.ObstructionFromDiscs, dsmScale);
  EXPECT_EQ(base.PupilShapeFromDiscs, dsmScale);
  EXPECT_EQ(base.ObstructionOffsetFromDiscs, dsmScale);
  EXPECT_FALSE(base.FitBlur);
  EXPECT_TRUE(base.AmplitudeFromResiduals && base.RemeasureWithFit && base.MaskEdgeDefects && base.WeightCheck);
  EXPECT_EQ(base.MaxIterations, 300);
  EXPECT_FALSE(base.RemoveTilt);
  EXPECT_TRUE(base.RemoveDefocus);
  EXPECT_TRUE(base.RemoveComa);
  EXPECT_FALSE(base.RemoveAstigmatism);
  EXPECT_TRUE(base.RemoveSpherical);
  // Unlike the removal flags, Autocollimation is not passed on: it was set to true above and has
  // to come out false.
  EXPECT_FALSE(base.Autocollimation);
  EXPECT_EQ(base.OutputRadiusPx, -1);
  // A known defocus fixes the positions: only checked against the discs.
  EXPECT_EQ(PairKernelDiffractionOptions(advanced, true).DiscScale, dsmCheck);
  // Known: in the instrument, or given for both planes; a plane whose
  // defocus comes from a derived calibration is not.
  struct TKnown {
    bool Specified;
    double Intra, Extra;
    bool Known;
  };
  // The calibration's mark is enough by itself. Without it both planes need their own value, so
  // 1.2 with 1.3 is known and 1.2 with 0 is not.
  for (const TKnown& k : {TKnown{true, 0, 0, true}, TKnown{false, 0, 0, false}, TKnown{false, 1.2, 1.3, true},
                          TKnown{false, 1.2, 0, false}, TKnown{true, 0, 1.3, true}}) {
    TRoddierCalibration calibration;
    calibration.DefocusSpecified = k.Specified;
    TAdvancedOptions o = advanced;
    o.IntraDefocusMm = k.Intra;
    o.ExtraDefocusMm = k.Extra;
    EXPECT_EQ(PairDefocusKnown(calibration, o), k.Known) << k.Specified << " " << k.Intra << " " << k.Extra;
  }
  advanced.ZernikeOrder = 1;
  EXPECT_EQ(PairKernelDiffractionOptions(advanced, false).Order, 2);
  advanced.ZernikeOrder = 6;

  using TCheck = bool (*)(const TDiffractionOptions&);
  // Each switch has one text that changes the options: 1 for the blur, which is off by default,
  // and 0 for the others, which are on.
  const struct {
    const char* Variable;
    const char* Value;
    TCheck Changed;
  } cases[] = {
      {"RODDIER_MP_KERNEL_DISCSCALE", "0", [](const TDiffractionOptions& o) { return o.DiscScale == dsmCheck; }},
      {"RODDIER_MP_KERNEL_OBSTR", "0",
       [](const TDiffractionOptions& o) { return o.ObstructionFromDiscs == dsmCheck; }},
      {"RODDIER_MP_KERNEL_SHAPE", "0", [](const TDiffractionOptions& o) { return o.PupilShapeFromDiscs == dsmCheck; }},
      {"RODDIER_MP_KERNEL_OFFSET", "0",
       [](const TDiffractionOptions& o) { return o.ObstructionOffsetFromDiscs == dsmCheck; }},
      {"RODDIER_MP_KERNEL_BLUR", "1", [](const TDiffractionOptions& o) { return o.FitBlur; }},
      {"RODDIER_MP_KERNEL_AMP", "0", [](const TDiffractionOptions& o) { return !o.AmplitudeFromResiduals; }},
      {"RODDIER_MP_KERNEL_DEFECTS", "0",
       [](const TDiffractionOptions& o) { return !o.RemeasureWithFit && !o.MaskEdgeDefects; }},
      {"RODDIER_MP_KERNEL_CHECK", "0", [](const TDiffractionOptions& o) { return !o.WeightCheck; }},
  };
  const TDiffractionOptions plain = PairKernelDiffractionOptions(advanced, false);
  // Compares the fields that the switches can alter. It shows that a switch took effect and,
  // below, that an ineffective text changed none of them.
  auto same = [](const TDiffractionOptions& a, const TDiffractionOptions& b) {
    return a.DiscScale == b.DiscScale && a.ObstructionFromDiscs == b.ObstructionFromDiscs &&
           a.PupilShapeFromDiscs == b.PupilShapeFromDiscs &&
           a.ObstructionOffsetFromDiscs == b.ObstructionOffsetFromDiscs && a.FitBlur == b.FitBlur &&
           a.AmplitudeFromResiduals == b.AmplitudeFromResiduals && a.RemeasureWithFit == b.RemeasureWithFit &&
           a.MaskEdgeDefects == b.MaskEdgeDefects && a.WeightCheck == b.WeightCheck;
  };
  for (const auto& c : cases) {
    setenv(c.Variable, c.Value, 1);
    const TDiffractionOptions changed = PairKernelDiffractionOptions(advanced, false);
    EXPECT_TRUE(c.Changed(changed)) << c.Variable;
    EXPECT_FALSE(same(changed, plain)) << c.Variable;
    // Only the exact text counts. For a switch that reacts to 0, the values yes, an empty text, 00
    // and 1 must leave the defaults; for the blur the last one is 0.
    for (const char* other : {"yes", "", "00", c.Value[0] == '0' ? "1" : "0"}) {
      setenv(c.Variable, other, 1);
      EXPECT_TRUE(same(PairKernelDiffractionOptions(advanced, false), plain)) << c.Variable << " = " << other;
    }
    unsetenv(c.Variable);
  }
}

// The pair model's 100 nm of Z(4,0) comes back through the joint fit, from
// the recorded pair (EXTRA as the camera saw it) with the extra passes
// switched off and from the prepared pair with the default passes.
// The recorded pair comes with the pupil mask of its half-level disc, 3 %
// inside the geometric one: the map still lies on the pupil of the fitted
// coefficients, the geometric disc of the given defocus.
// One fit per test, so that the two (slow) fits run side by side.
void CheckMultiPlaneFitOfTheSimulatedPair(bool raw) {
  TPairSimulation sim = SmallPairSimulation();
  sim.NoiseSigma = 2.0;
  const TSimulatedPair p = SimulatePair(sim);
  TRoddierCalibration calibration = p.Calibration;
  TByteMask mask = p.Mask;
  if (raw) {
    // The radius of 25 px becomes 24.25 px. The mask and calibration handed in then describe a
    // smaller disc than the pupil on which the map is expected.
    calibration.DiscRadiusPx *= 0.97;
    mask = MakeAnnularMask(p.Intra.Width(), p.Intra.Height(), (p.Intra.Width() - 1) / 2.0,
                           (p.Intra.Height() - 1) / 2.0, calibration.DiscRadiusPx, 0.0);
  }
  TAdvancedOptions options = p.Options;
  options.PairKernel = apkMultiPlane;
  options.ZernikeOrder = 6;
  // Keeps the joint fit on the processor, which the backend text checked below relies on.
  setenv("RODDIER_MP_GPU", "0", 1);
  // No centres are given, so the kernel has to find the discs itself. The pitch comes from the
  // unchanged calibration, since only the disc radius was shrunk.
  const TPairRawImages recorded =
      PairRawImages(p.Intra, RotateImage180(p.Extra), kNaN, kNaN, kNaN, kNaN, p.Calibration.EffectivePixelUm);
  {
    // The blur switch is left alone because 0 is already its default; the others go from on to
    // off.
    if (raw)
      for (const char* v : kKernelVariables)
        if (std::string(v) != "RODDIER_MP_KERNEL_BLUR") setenv(v, "0", 1);
    TWavefrontResult result;
    TAdvancedDiagnostics report;
    // An old text in the report must be replaced by the call, or the check of how the message
    // starts would fail.
    report.Message = "stale";
    ReconstructPairDiffraction(result, p.Intra, p.Extra, mask, sim.Instrument, calibration, options,
                               raw ? recorded : NoPairRawImages(), report);
    for (const char* v : kKernelVariables) unsetenv(v);
    const double spherical = Coefficient(result, 4, 0);
    std::printf("multi-plane pair fit (%s): Z(4,0) %.2f nm of 100, %d evaluations, %.0f ms\n  %s\n",
                raw ? "recorded" : "prepared", spherical, report.Evaluations, report.TotalMs, report.Message.c_str());
    EXPECT_NEAR(spherical, 100.0, 10.0) << raw;
    // Piston, tilt and defocus are exempt here. The other terms were not simulated and must stay
    // below 10 nm, a tenth of the spherical term.
    for (const TZernikeCoefficient& z : result.Zernikes)
      if (z.N >= 2 && !(z.N == 4 && z.M == 0) && !(z.N == 2 && z.M == 0)) {
        EXPECT_LT(std::fabs(z.Coefficient), 10.0) << z.Name;
      }
    EXPECT_THAT(report.Message, StartsWith(raw ? "multi-plane kernel (recorded images): z -0.940 / +0.940 mm, start "
                                               : "multi-plane kernel (prepared pair images): z -0.940 / +0.940 mm, "
                                                 "start "));
    EXPECT_EQ(report.BackendText, "multi-plane kernel, CPU");
    EXPECT_EQ(report.OptimizerText, "L-BFGS (joint fit of the pair)");
    EXPECT_THAT(report.GridProfileText, StartsWith("multi-plane plan: "));
    EXPECT_FALSE(report.FastFallback);
    // NaN marks the residual as not given, where 0 would read as a perfect agreement.
    EXPECT_TRUE(std::isnan(report.SORResidual));
    EXPECT_EQ(report.IntraPlaneDefocusMm, -0.94);
    EXPECT_EQ(report.ExtraPlaneDefocusMm, 0.94);
    EXPECT_GT(report.Evaluations, 0);
    EXPECT_GT(report.TotalMs, 0.0);
    // Written as not greater, so an unchanged objective still counts as improved.
    EXPECT_EQ(report.Improved, !(report.FinalObjective > report.InitialObjective));
    // Warnings and message have to agree both ways: no warnings heading without a warning, and the
    // full text when there is one.
    if (report.Warnings.empty()) {
      EXPECT_THAT(report.Message, ::testing::Not(HasSubstr("; warnings: ")));
    } else {
      EXPECT_THAT(report.Message, HasSubstr("; warnings: " + report.Warnings));
    }
    // The map lives on the INTRA grid inside the geometric disc, and its
    // fit gives the coefficients the joint fit found.
    EXPECT_TRUE(result.SORMap.SameSize(p.Intra));
    // In the recorded case this is not the mask passed in, which is 3 % smaller, but the one of
    // the geometric disc.
    EXPECT_TRUE(result.Mask == p.Mask);
    // The spread about the mean is taken, so a constant offset between the maps does not count:
    // differences of 2 and 4 nm give 20 / 2 - 3 * 3 = 1, that is 1 nm.
    double n = 0, sum = 0, sumSq = 0;
    for (int y = 0; y < p.Intra.Height(); ++y)
      for (int x = 0; x < p.Intra.Width(); ++x)
        if (p.Mask[y][x] != 0) {
          const double d = result.SORMap[y][x] - p.Wavefront[y][x];
          n += 1;
          sum += d;
          sumSq += d * d;
        }
    // Drawn on the half-level disc, the map would miss by tens of nm RMS.
    EXPECT_LT(std::sqrt(sumSq / n - (sum / n) * (sum / n)), 3.0) << "map against the true wavefront";
    EXPECT_TRUE(result.CurvatureSignal.SameSize(p.Intra));
    // The corner is about 56 px from the centre, far outside the 25 px disc, where the map has to
    // be zero.
    EXPECT_EQ(result.SORMap[0][0], 0.0);
    EXPECT_GT(result.RMS, 0.0);
  }
  unsetenv("RODDIER_MP_GPU");
}

TEST_F(PairKernel, TheMultiPlaneFitRecoversTheRecordedPair) { CheckMultiPlaneFitOfTheSimulatedPair(true); }

TEST_F(PairKernel, TheMultiPlaneFitRecoversThePreparedPair) { CheckMultiPlaneFitOfTheSimulatedPair(false); }

// A defocus 5 % off the pair's: the model discs of the given defocus are 5 %
// too large, the joint fit would turn that into aberrations. As on the DM
// road the model is not fitted: the SOR result stays and the report says why.
TEST_F(PairKernel, AModelOfAnotherScaleIsNotFitted) {
  setenv("RODDIER_MP_GPU", "0", 1);
  const TSimulatedPair& p = SmallPair();
  TAdvancedOptions options = p.Options;
  options.PairKernel = apkMultiPlane;
  TRoddierInstrument instrument = SmallPairSimulation().Instrument;
  // The radius of the model disc grows with the defocus, so 5 % takes it from 25 to 26.25 px while
  // the images stay as they are.
  instrument.DefocusMm *= 1.05;
  TRoddierCalibration calibration = p.Calibration;
  calibration.DefocusMm = instrument.DefocusMm;
  // Marks the defocus as known, so the discs may only be checked against it. Otherwise the fit
  // would be free to scale the positions to the images.
  calibration.DefocusSpecified = true;
  TWavefrontResult result;
  TAdvancedDiagnostics report;
  ReconstructPairDiffraction(result, p.Intra, p.Extra, p.Mask, instrument, calibration, options, report);
  unsetenv("RODDIER_MP_GPU");
  EXPECT_THAT(report.GeometryProblem, StartsWith("the model discs of the given defocus differ from the images by "));
  EXPECT_THAT(report.GeometryProblem, HasSubstr("their edges are not diffracted as the model's"));
  EXPECT_EQ(report.Message, "multi-plane kernel not run: SOR result retained (" + report.GeometryProblem + ")");
  // Zero evaluations show that the model was turned down before the fit began, not after a failed
  // one.
  EXPECT_EQ(report.Evaluations, 0);
  // The reference is computed with the same scale, iterations and mode removals, so the retained
  // result must match it exactly.
  const TWavefrontResult sor = ReconstructRoddier(p.Intra, p.Extra, p.Mask, calibration.ScaleNm, options.SORIterations,
                                                  options.SOROmega, options.ZernikeOrder, ModeRemovals(options), false);
  EXPECT_EQ(result.RMS, sor.RMS);
  EXPECT_TRUE(result.Mask == p.Mask);
  EXPECT_EQ(report.SORForwardOutcome, sfoNotRun);

  // A forward refinement requested for the SOR road is tried on that result.
  SORForwardIterations = 1;
  ReconstructPairDiffraction(result, p.Intra, p.Extra, p.Mask, instrument, calibration, options, report);
  // The test does not fix how the refinement ends; an outcome other than not run shows that it was
  // tried.
  EXPECT_NE(report.SORForwardOutcome, sfoNotRun);
  EXPECT_FALSE(report.SORForwardText.empty());
}

// The kernel neither sets nor clears the stop request: a stop requested
// elsewhere comes out as the solver's cancellation.
TEST_F(PairKernel, AStopRequestPassesThrough) {
  const TSimulatedPair& p = SmallPair();
  TAdvancedOptions options = p.Options;
  options.PairKernel = apkMultiPlane;
  // Set before the call, so the solve must give up by itself. The exception type tells a
  // cancellation from a failure.
  DiffractionCancelRequested = true;
  TWavefrontResult result;
  TAdvancedDiagnostics report;
  EXPECT_THROW(ReconstructPairDiffraction(result, p.Intra, p.Extra, p.Mask, SmallPairSimulation().Instrument,
                                          p.Calibration, options, report),
               EDiffractionCancelled);
  EXPECT_TRUE(DiffractionCancelRequested);
  // The flag holds for the whole process and the kernel leaves it set, so it is cleared here;
  // otherwise the next solve would be cancelled too.
  DiffractionCancelRequested = false;
}

}  // namespace
