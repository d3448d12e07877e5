/*
 * These tests run the whole diffraction fit on synthetic planes with a known wavefront and check
 * the recovered coefficients, the diagnostic texts and the progress steps. MakeCoreFitSet supplies
 * planes and pupil, CoreFitOptions the base options, and RunCoreFit or FitNoiseModel fills the
 * fixture's result and diagnostics. The fixture hooks the global progress callback, so a test can
 * see which stages ran and can cancel at a chosen one. Result, diagnostics and step list live as
 * long as one test, so a test that fits several times clears the steps before it checks a later
 * run's stages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Gives NaN for a mode that was not fitted. NaN fails both EXPECT_NEAR and EXPECT_EQ, so a missing
// mode cannot pass as a zero coefficient.
double CoefficientOf(const TDiffractionDiagnostics& d, int n, int m) {
  for (std::size_t k = 0; k < d.ModeN.size(); ++k)
    if (d.ModeN[k] == n && d.ModeM[k] == m) return d.Coefficients[k];
  return std::nan("");
}

// Modes absent from the reference list count as 0 nm, so every fitted mode can be compared,
// including those the fit must leave near zero.
double TrueCoefficient(int n, int m) {
  for (std::size_t k = 0; k < CoreFitModeN.size(); ++k)
    if (CoreFitModeN[k] == n && CoreFitModeM[k] == m) return CoreFitCoefficients[k];
  return 0.0;
}

// Records the progress steps of a fit.
class DiffractionCoreFit : public testing::Test {
 protected:
  void SetUp() override {
    // Must be set before the first fit of a test, because the CPU backend and its FP64 arithmetic
    // are asserted below.
    setenv("RODDIER_MP_GPU", "0", 1);  // read when a propagator is created
    DiffractionCancelRequested = false;
    // The callback captures this fixture and sits in a global, so it is valid only until TearDown.
    // Cancelling from inside it ties the stop to a named stage and not to timing.
    DiffractionProgress = [this](const std::string& text) {
      steps_.push_back(text);
      // The emptiness check is needed because every text starts with an empty prefix; without it
      // the first progress step would cancel each fit.
      if (!stopAt_.empty() && text.rfind(stopAt_, 0) == 0) DiffractionCancelRequested = true;
    };
  }
  // Drops the callback before the fixture is destroyed and clears the global flag, so no state
  // reaches the next test.
  void TearDown() override {
    unsetenv("RODDIER_MP_GPU");
    DiffractionProgress = nullptr;
    DiffractionCancelRequested = false;
  }
  // rfind with start position 0 can match only at the beginning, which makes it a prefix test. The
  // order of the steps is kept, so ElementsAre also checks the sequence.
  std::vector<std::string> StepsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& s : steps_)
      if (s.rfind(prefix, 0) == 0) out.push_back(s);
    return out;
  }

  // Grows over all fits of one test until the test clears it.
  std::vector<std::string> steps_;
  // Prefix of the progress step at which to request cancellation; empty means never.
  std::string stopAt_;
  TWavefrontResult result_;
  TDiffractionDiagnostics d_;
};

// Leaves the initialization as CoreFitOptions sets it. The SOR start is tried once and does not
// end the run; nine low-order starts follow, and the best one is refined.
TEST_F(DiffractionCoreFit, MultiStartFindsTheWavefront) {
  const TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  TDiffractionOptions options = CoreFitOptions(4);
  // With -1 no output map is produced, which the SORMap width of 0 confirms further down.
  options.OutputRadiusPx = -1;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  EXPECT_EQ(d_.GridText, set.Plan.Description);
  EXPECT_EQ(set.Plan.GridSize, 256);
  EXPECT_THAT(StepsStarting("SOR start"), testing::ElementsAre("SOR start from an INTRA/EXTRA pair ..."));
  EXPECT_THAT(d_.StartText, StartsWith("low-order multi-start (9 starts, order 4, amplitude 69 nm), best: "));
  EXPECT_EQ(StepsStarting("multi-start ").size(), 9u);
  // Order 4 has 15 modes including piston; without piston and the two tilts 12 remain.
  ASSERT_EQ(d_.ModeCount, 12);
  for (std::size_t k = 0; k < d_.ModeN.size(); ++k)
    EXPECT_NEAR(d_.Coefficients[k], TrueCoefficient(d_.ModeN[k], d_.ModeM[k]), 2.0)
        << "Z(" << d_.ModeN[k] << "," << d_.ModeM[k] << ")";
  EXPECT_EQ(d_.PlaneCount, 3);
  EXPECT_EQ(d_.DistinctPositions, 3);
  // Fatal on failure, because the following lines index into the planes.
  ASSERT_EQ(d_.Planes.size(), 3u);
  EXPECT_EQ(d_.Planes[1].Name, "focus");
  EXPECT_EQ(d_.Planes[0].GridSize, 256);
  // NaN marks a blur that was not fitted; with FitBlur on, the joint test expects a finite value
  // for this plane.
  EXPECT_TRUE(std::isnan(d_.Planes[0].BlurSigma1Px));
  EXPECT_EQ(d_.ComputeBackend, "CPU");
  EXPECT_EQ(d_.ComputeDetail, "FP64");
  EXPECT_EQ(d_.PositionsText, "calibrated positions");
  EXPECT_THAT(d_.FixedText, StartsWith("piston and tilt fixed at 0; calibrated positions; common wavelength 550 nm; "
                                       "pupil D 50 mm, obstruction 0; propagation focal scale (L = f, as DM); "));
  EXPECT_THAT(d_.FixedText, testing::EndsWith("; shifts fitted per plane"));
  EXPECT_EQ(d_.GainFit.Source, "fit residuals");
  // More evaluations than the nine starts shows that optimisation went on after the start was
  // chosen.
  EXPECT_GT(d_.Evaluations, 9);
  EXPECT_LT(d_.FinalCriterion, d_.StartCriterion);
  // NaN here means that no common offset was fitted, as opposed to a fitted offset of zero.
  EXPECT_TRUE(std::isnan(d_.FocusOffsetMm));
  // Discs of 5.5 waves with 80 nm of spherical ring too much for half-level
  // moments.
  EXPECT_EQ(d_.DiscShapeText, "no defocused disc with a radius >= 10 px");
  EXPECT_TRUE(std::isnan(d_.EdgeAstigmatismNm));
  EXPECT_THAT(d_.ResidualSymmetryText, StartsWith("even (common to both sides: "));
  EXPECT_LT(d_.EvenResidualPercent, 0.5);
  EXPECT_EQ(result_.SORMap.Width(), 0);
  EXPECT_NEAR(AstigmatismRms(d_), 40.0, 2.0);
  // Printed for inspection only; the 2 nm limit is asserted above.
  for (std::size_t k = 0; k < d_.ModeN.size(); ++k)
    std::printf("Z(%d,%d) error %.3f nm\n", d_.ModeN[k], d_.ModeM[k],
                d_.Coefficients[k] - TrueCoefficient(d_.ModeN[k], d_.ModeM[k]));
}

// Here the noise is unknown to the fit: a first fit from the given wavefront yields residuals, the
// gain is estimated from them, and the fit is repeated with that noise.
TEST_F(DiffractionCoreFit, GainEstimatedFromTheResiduals) {
  const TCoreFitSet set = MakeCoreFitSet(48, 0.6, true, 2.0, 5.0);
  TDiffractionOptions options = CoreFitOptions(4);
  options.VarianceModel = dvmGainReadNoise;
  options.Initialization = dinGiven;
  // Twelve values for the twelve modes of order 4. The nonzero ones, 30 and 60, lie off the true
  // 40 and 80 nm, so the fit has to move to pass.
  options.StartCoefficients = {0.0, 0.0, 30.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 60.0, 0.0, 0.0};
  options.OutputRadiusPx = -1;
  FitNoiseModel(result_, set.Planes, set.Pupil, options, d_);
  // The tolerances are 10 % of the true values, wider than the 2 nm of the first test.
  EXPECT_NEAR(CoefficientOf(d_, 4, 0), 80.0, 8.0);
  EXPECT_NEAR(CoefficientOf(d_, 2, 2), 40.0, 4.0);
  EXPECT_TRUE(d_.GainEstimated);
  EXPECT_NEAR(d_.EstimatedGain, 2.0, 0.2);
  EXPECT_THAT(d_.NoiseText,
              StartsWith("gain estimated from the fit residuals for 3 plane(s) without an entered gain: "));
  EXPECT_THAT(d_.StartText, StartsWith("2 fits with the estimated noise, the first from given wavefront"));
  std::printf("gain %.4f, read noise %.3f e, %s\n", d_.EstimatedGain, d_.EstimatedReadNoise, d_.StartText.c_str());
}

TEST_F(DiffractionCoreFit, UnknownFocusOffset) {
  // Every position is given 0.05 mm too large: true = given + offset.
  const TCoreFitSet set = MakeCoreFitSet(40, 0.6, false, 2.0, 5.0, 0.05);
  TDiffractionOptions options = CoreFitOptions(4);
  options.PositionMode = dpoUnknownFocusOffset;
  options.Initialization = dinGiven;
  options.StartCoefficients = {0.0, 0.0, 35.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 70.0, 0.0, 0.0};
  options.OutputRadiusPx = -1;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  // The positions are given 0.05 mm too large, so the offset that corrects them is negative.
  EXPECT_NEAR(d_.FocusOffsetMm, -0.05, 0.002);
  // Compared exactly: defocus is held at 0 in this mode, since a common shift of all positions
  // already describes it and both together could not be separated.
  EXPECT_EQ(CoefficientOf(d_, 2, 0), 0.0);
  EXPECT_NEAR(CoefficientOf(d_, 4, 0), 80.0, 2.0);
  EXPECT_THAT(d_.PositionsText, StartsWith("unknown focus offset: common offset of all positions fitted"));
  EXPECT_THAT(d_.FixedText, HasSubstr("; calibrated positions; "));
  std::printf("focus offset %.5f mm\n", d_.FocusOffsetMm);
}

TEST_F(DiffractionCoreFit, OrderSchedule) {
  const TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  // Order 1 is raised to 2, the lowest order with a mode left after piston and tilt; three modes
  // remain.
  TDiffractionOptions options = CoreFitOptions(1);
  options.MaxIterations = 2;
  options.Initialization = dinMultiStart;
  options.OutputRadiusPx = -1;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  EXPECT_EQ(d_.ModeCount, 3);
  // One zero start plus both signs of each of the three modes gives 1 + 2 x 3 = 7.
  EXPECT_THAT(StepsStarting("multi-start "),
              testing::ElementsAre("multi-start 1 / 7: zero", "multi-start 2 / 7: +69 nm Z(2,0)",
                                   "multi-start 3 / 7: -69 nm Z(2,0)", "multi-start 4 / 7: +69 nm Z(2,2)",
                                   "multi-start 5 / 7: -69 nm Z(2,2)", "multi-start 6 / 7: +69 nm Z(2,-2)",
                                   "multi-start 7 / 7: -69 nm Z(2,-2)"));
  EXPECT_THAT(StepsStarting("optimisation"), testing::ElementsAre("optimisation, radial order 2 of 2 ..."));
  EXPECT_THAT(StepsStarting("SOR"), testing::IsEmpty());
  EXPECT_EQ(testing::Matches(HasSubstr("; "))(d_.MultiStartText), true);
  EXPECT_EQ(SplitString(d_.MultiStartText, ';').size(), 7u);
  EXPECT_THAT(d_.MultiStartText, StartsWith("zero: J "));

  // "auto" with start coefficients: the given wavefront at the target order.
  steps_.clear();
  // Order 8 has 45 modes; without piston and tilt 42 remain.
  options.Order = 8;
  options.Initialization = dinAuto;
  options.MaxIterations = 1;
  // Two values for 42 modes are accepted. Their presence makes "auto" take the given wavefront and
  // go straight to order 8.
  options.StartCoefficients = {1.0, 2.0};
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  EXPECT_EQ(d_.StartText, "given wavefront");
  EXPECT_THAT(StepsStarting("optimisation"), testing::ElementsAre("optimisation, radial order 8 of 8 ..."));
  EXPECT_EQ(d_.ModeCount, 42);

  steps_.clear();
  options.Order = 8;
  // The start coefficients are still set, yet multi-start is used. From such a low-order start the
  // order is raised in steps, 4, 6, 8.
  options.Initialization = dinMultiStart;
  options.MaxIterations = 1;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  EXPECT_THAT(StepsStarting("optimisation"),
              testing::ElementsAre("optimisation, radial order 4 of 8 ...", "optimisation, radial order 6 of 8 ...",
                                   "optimisation, radial order 8 of 8 ..."));
}

TEST_F(DiffractionCoreFit, OrderAboveTwentyFitsTwenty) {
  const TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  TDiffractionOptions options = CoreFitOptions(25);
  options.Initialization = dinGiven;
  options.MaxIterations = 1;
  options.OutputRadiusPx = -1;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  // Order 20 has 21 x 22 / 2 = 231 modes, less piston and two tilts = 228.
  EXPECT_EQ(d_.ModeCount, 228);
  EXPECT_EQ(d_.ModeN.back(), 20);
  EXPECT_THAT(StepsStarting("optimisation"), testing::ElementsAre("optimisation, radial order 20 of 20 ..."));
}

TEST_F(DiffractionCoreFit, LeaveOneOutAndOutputMap) {
  TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  TDiffractionOptions options = CoreFitOptions(4);
  options.MaxIterations = 2;
  options.Initialization = dinGiven;
  options.LeaveOneOut = true;
  // 0 asks for an output map whose size the fit chooses, 205 px here.
  options.OutputRadiusPx = 0;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  EXPECT_THAT(StepsStarting("leave-one-out"),
              testing::ElementsAre("leave-one-out 1 / 3 ...", "leave-one-out 2 / 3 ...", "leave-one-out 3 / 3 ..."));
  EXPECT_EQ(SplitString(d_.LeaveOneOutText, ';').size(), 3u);
  EXPECT_THAT(d_.LeaveOneOutText, StartsWith("without intra: its chi^2/nu "));
  EXPECT_EQ(result_.SORMap.Width(), 205);
  EXPECT_EQ(result_.Mask.Width(), 205);
  EXPECT_FALSE(result_.Zernikes.empty());

  steps_.clear();
  // With two planes left, leaving one out would leave a single position, so the stage is skipped
  // without an error.
  set.Planes[1].Enabled = false;
  options.OutputRadiusPx = -1;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  EXPECT_THAT(StepsStarting("leave-one-out"), testing::IsEmpty());
  EXPECT_EQ(d_.LeaveOneOutText, "");
  EXPECT_EQ(d_.PlaneCount, 2);
  EXPECT_EQ(d_.Planes.size(), 2u);
  // result_ still held the 205 px map of the first run, so the width of 0 also shows that a fit
  // clears old output.
  EXPECT_EQ(result_.SORMap.Width(), 0);
  EXPECT_FALSE(d_.FixedText.empty());
}

// Turns on all joint parameters together with a single iteration: the test is about which
// parameters are reported and how, not about accuracy.
TEST_F(DiffractionCoreFit, JointParametersAndTheirTexts) {
  TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  for (TMeasurementPlane& p : set.Planes) p.PositionSigmaMm = 0.01;
  set.Planes[0].WavelengthNm = 650.0;
  TDiffractionOptions options = CoreFitOptions(4);
  options.MaxIterations = 1;
  options.Initialization = dinGiven;
  options.Propagation = dpmFresnel;
  options.FitPlanePositions = true;
  options.FitBlur = true;
  options.FitComaSlope = true;
  options.FitPupilAmplitude = true;
  // Amplitude order 1 gives two modes, (1,-1) and (1,1), as the coefficient text shows.
  options.AmplitudeOrder = 1;
  options.LeaveOneOut = true;
  options.OutputRadiusPx = -1;
  RunCoreFit(result_, set.Planes, set.Pupil, options, d_);
  EXPECT_EQ(d_.PositionsText,
            "calibrated positions; per-plane position corrections with prior sigma (3 of 3 planes, 0 fixed) (Fresnel "
            "model: position corrections to first order)");
  EXPECT_THAT(d_.Warnings, HasSubstr("all plane positions are corrected: their mean shift is not separable"));
  // Differing wavelengths are stated among the fixed quantities and not raised as a warning.
  EXPECT_THAT(d_.Warnings, testing::Not(HasSubstr("planes at different wavelengths")));
  EXPECT_THAT(d_.FixedText, HasSubstr("; reference wavelength 550 nm, plane wavelengths 650 / 550 / 550 nm (OPD in nm "
                                      "common to all planes, no chromatic aberration model); "));
  EXPECT_THAT(d_.FixedText, HasSubstr("propagation Fresnel (L = f + z)"));
  // MatchesRegex must match the entire text, hence the trailing wildcard for the fitted numbers.
  EXPECT_THAT(d_.ComaSlopeText, testing::MatchesRegex("coma of a plane = common \\+ z x slope: Z\\(3,-1\\) .* nm/mm "
                                                      "\\(difference INTRA - EXTRA at the mean \\|z\\| 0.400 mm: .*"));
  EXPECT_THAT(d_.FittedAmplitudeText,
              testing::MatchesRegex("log-amplitude RMS [0-9.]+ \\(intensity RMS ~[0-9.]+ %\\), coefficients: "
                                    "\\(1,-1\\)=-?[0-9.]+ \\(1,1\\)=-?[0-9.]+"));
  ASSERT_EQ(d_.Planes.size(), 3u);
  EXPECT_TRUE(std::isnan(d_.Planes[1].BlurSigma1Px));  // the focus disc is too small for a blur
  EXPECT_TRUE(std::isfinite(d_.Planes[0].BlurSigma1Px));
  EXPECT_EQ(d_.Planes[0].WavelengthNm, 650.0);
  EXPECT_EQ(d_.Planes[0].PositionSigmaMm, 0.01);
  EXPECT_TRUE(std::isfinite(d_.Planes[2].PositionCorrectionMm));
  EXPECT_EQ(SplitString(d_.LeaveOneOutText, ';').size(), 3u);
}

TEST_F(DiffractionCoreFit, Failures) {
  TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  TDiffractionOptions options = CoreFitOptions(4);
  // Asked for explicitly, a failing SOR start is an error; in the multi-start test the same
  // attempt gives way to the other starts.
  options.Initialization = dinSORPair;
  EXPECT_EQ(OrvoErrorMessage([&] { RunCoreFit(result_, set.Planes, set.Pupil, options, d_); }),
            "Multi-plane reconstruction: SOR start failed: multi-frame analysis not available");

  options.Initialization = dinMultiStart;
  // The callback sets the flag during the second start, and the fit must leave by its own
  // exception type, distinct from the error messages.
  stopAt_ = "multi-start 2 / 9";
  EXPECT_THROW(RunCoreFit(result_, set.Planes, set.Pupil, options, d_), EDiffractionCancelled);
  // Flag and trigger are both cleared so that the cases below fail for their own reason and not by
  // cancellation.
  DiffractionCancelRequested = false;
  stopAt_.clear();

  options.GridSize = 100;  // not a product of 2, 3 and 5 of the needed size
  const std::string plan = OrvoErrorMessage([&] { RunCoreFit(result_, set.Planes, set.Pupil, options, d_); });
  EXPECT_THAT(plan, StartsWith("Multi-plane reconstruction: "));

  TMeasurementPlaneArray one = {set.Planes[0]};
  EXPECT_THAT(OrvoErrorMessage([&] { RunCoreFit(result_, one, set.Pupil, options, d_); }),
              StartsWith("Multi-plane reconstruction: "));
}

}  // namespace
