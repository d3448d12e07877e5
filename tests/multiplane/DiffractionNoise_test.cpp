/*
 * Checks that the noise law of a camera, variance a + b L + c L^2, is recovered from pixel
 * differences, and that the recovered gain steers repeated wavefront fits. The first tests give
 * the estimators seeded data of a known law, so gain and read variance have known answers. The
 * chain tests replace the core fit by a function that records its input and returns prepared noise
 * fits in order; the decisions of FitNoiseChain are then read from the recorded planes and
 * options. Throughout, the gain in e/ADU is the inverse of b, so b = 0.5 means 2 e/ADU.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "DiffractionObjective.h"
#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// Samples of pixel-pair differences whose pixel variance is
// a + b L + c L^2, levels uniform in 0 .. MaxLevel.
void LawSamples(std::int32_t count, double a, double b, double c, double maxLevel, TDoubleVector& levels,
                TDoubleVector& differences, std::uint32_t seed = 7) {
  // A fixed seed repeats the same samples on every run, which the narrow tolerances in the tests
  // rely on.
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> level(0.0, maxLevel);
  std::normal_distribution<double> gauss(0.0, 1.0);
  levels.clear();
  differences.clear();
  for (std::int32_t i = 0; i < count; ++i) {
    const double l = level(random);
    levels.push_back(l);
    // The difference of two independent pixels has twice the variance of one, hence the factor 2.
    // With a = 25, b = 0.5 and L = 1000 the pixel variance is 525 and the difference has a
    // standard deviation of about 32.4. The law must not go negative within 0 .. maxLevel, or the
    // root gives NaN.
    differences.push_back(gauss(random) * std::sqrt(2.0 * (a + b * l + c * l * l)));
  }
}

TEST(DiffractionNoise, LevelFitBinsAndKnownLaw) {
  TDoubleVector levels, differences;
  TNoiseFit fit;
  // One sample below the limit of 800; the failed fit must leave its gain as NaN, not as an old or
  // zero value.
  LawSamples(799, 25.0, 0.5, 0.0, 3000.0, levels, differences);
  FitNoiseLevels(fit, levels, differences, 799, false, 2.0);
  EXPECT_FALSE(fit.Valid);
  EXPECT_EQ(fit.FailReason, "too few samples (799)");
  EXPECT_TRUE(std::isnan(fit.AduPerElectron));

  LawSamples(800, 25.0, 0.5, 0.0, 3000.0, levels, differences);
  levels[3] = std::numeric_limits<double>::quiet_NaN();  // a NaN sample does not count
  FitNoiseLevels(fit, levels, differences, 800, false, 2.0);
  EXPECT_EQ(fit.FailReason, "too few samples (799)");
  // Makes 801 entries with 800 usable ones, just enough to be binned. Four bins of 200 may still
  // give no significant gain, so only the "too few" reason is ruled out.
  levels.push_back(100.0);
  differences.push_back(3.0);
  FitNoiseLevels(fit, levels, differences, 801, false, 2.0);
  EXPECT_EQ(fit.SampleCount, 800);
  EXPECT_EQ(fit.BinCount, 4);
  EXPECT_THAT(fit.FailReason, testing::Not(HasSubstr("too few")));

  // Read variance 25 ADU^2, gain 2 e/ADU: 30 bins of 2,000 samples.
  LawSamples(60000, 25.0, 0.5, 0.0, 3000.0, levels, differences);
  FitNoiseLevels(fit, levels, differences, 60000, true, 2.0);
  EXPECT_TRUE(fit.Valid) << fit.FailReason;
  EXPECT_EQ(fit.BinCount, 30);
  EXPECT_NEAR(1.0 / fit.AduPerElectron, 2.0, 0.1);
  EXPECT_GT(fit.AduPerElectronError, 0.0);
  // Thirty equally filled bins over 0 .. 3000 are about 100 ADU wide, so the top bin spans roughly
  // 2900 .. 3000 with its mean near 2950.
  EXPECT_NEAR(fit.MaxLevel, 2950.0, 60.0);
}

TEST(DiffractionNoise, LevelFitFailuresAndNegativeExcess) {
  TDoubleVector levels, differences;
  TNoiseFit fit;
  // With b = 0 the noise does not depend on the level. Chance decides whether the fitted slope
  // comes out negative or slightly positive, so either of two reasons is accepted.
  LawSamples(20000, 25.0, 0.0, 0.0, 3000.0, levels, differences, 11);
  FitNoiseLevels(fit, levels, differences, 20000, false, 2.0);
  EXPECT_FALSE(fit.Valid);
  EXPECT_THAT(fit.FailReason, testing::AnyOf("no increase of the noise with the signal",
                                             testing::MatchesRegex("photon noise not significant \\(B .* \\+- .*\\)")));

  // A variance that bends down: the quadratic term is dropped.
  LawSamples(20000, 25.0, 0.5, -6e-5, 3000.0, levels, differences, 5);
  // At level 3000 this law gives 25 + 1500 - 540 = 985, still positive but bent below the straight
  // line. A negative c has no meaning as excess noise, so the fit has to stay valid with exactly 0
  // and the text has to leave the term out.
  FitNoiseLevels(fit, levels, differences, 20000, true, 2.0);
  EXPECT_TRUE(fit.Valid) << fit.FailReason;
  EXPECT_EQ(fit.ExcessNoise, 0.0);
  EXPECT_THAT(NoiseFitText(fit), testing::Not(HasSubstr("excess")));

}

TEST(DiffractionNoise, FitTexts) {
  TNoiseFit fit;
  // The expected text follows from these values: gain 1 / 0.5 = 2, its error 0.01 / 0.5^2 = 0.04,
  // background noise sqrt(25) = 5 ADU or 10 e, and excess noise sqrt(1e-4) = 1 % of the signal.
  fit.Valid = true;
  fit.ReadVariance = 25.0;
  fit.AduPerElectron = 0.5;
  fit.AduPerElectronError = 0.01;
  fit.ExcessNoise = 1e-4;
  fit.SampleCount = 6000;
  fit.BinCount = 30;
  fit.MaxLevel = 3000.4;
  fit.Source = "fit residuals";
  EXPECT_EQ(NoiseFitText(fit),
            "fit residuals: gain 2.000 +- 0.040 e/ADU, background noise 10.00 e (5.00 ADU), 6000 samples in 30 bins "
            "up to 3000 ADU, excess noise 1.0 % of the signal (C 1E-04)");
  fit.ExcessNoise = 0.0;
  EXPECT_EQ(NoiseFitText(fit),
            "fit residuals: gain 2.000 +- 0.040 e/ADU, background noise 10.00 e (5.00 ADU), 6000 samples in 30 bins "
            "up to 3000 ADU");
  // Valid keeps its default here, and the text then shows only the source and the reason, without
  // any numbers.
  TNoiseFit bad;
  bad.Source = "image differences";
  bad.FailReason = "too few samples (0)";
  EXPECT_EQ(NoiseFitText(bad), "image differences: not usable (too few samples (0))");
}

// A 120 x 120 plane with a disc of radius 40 px at (60, 60): a linear ramp
// of the signal inside, whose neighbour differences are pure noise.
TPreparedPlane RampPlane(std::mt19937_64& random) {
  std::normal_distribution<double> gauss(0.0, 1.0);
  TPreparedPlane p;
  p.Data.Resize(120, 120, 0.0);
  p.Valid.Resize(120, 120, 1);
  p.Background = 100.0;
  for (int r = 0; r < 120; ++r)
    for (int c = 0; c < 120; ++c) {
      // The signal depends on the column alone, from 420 to 1980 ADU inside the disc, so vertical
      // neighbours share one level. That spread of levels is what lets the slope of the variance
      // be fitted.
      const double signal = std::hypot(c - 60.0, r - 60.0) < 40.0 ? 20.0 * c : 0.0;
      // The variance follows the signal without the background offset of 100: read variance 25
      // plus 0.5 per ADU, which is a gain of 2 e/ADU.
      p.Data[r][c] = 100.0 + signal + gauss(random) * std::sqrt(25.0 + 0.5 * signal);
    }
  return p;
}

TEST(DiffractionNoise, ImageEstimateSkipsSmallDiscs) {
  std::mt19937_64 random(3);
  TPreparedPlaneArray prepared = {RampPlane(random), RampPlane(random)};
  TPlaneGeometry g;
  // Both planes share one centre, so only the disc radii passed below decide which of them is
  // used.
  g.AxisX = g.AxisY = 60.0;
  TNoiseFit fit;
  // Radii of 5.0 and 9.9 px are both too small to supply samples, so the count is 0 although the
  // images hold plenty of pixels.
  EstimateNoiseFromImages(fit, prepared, {g, g}, {5.0, 9.9}, 0.0);
  EXPECT_EQ(fit.FailReason, "too few samples (0)");
  EXPECT_EQ(fit.Source, "image differences");

  // Now the first plane is large enough and the second is still skipped, so the estimate has to
  // succeed on a single plane.
  EstimateNoiseFromImages(fit, prepared, {g, g}, {40.0, 9.9}, 0.3);
  EXPECT_TRUE(fit.Valid) << fit.FailReason;
  EXPECT_NEAR(1.0 / fit.AduPerElectron, 2.0, 0.2);
  EXPECT_NEAR(fit.ReadVariance, 25.0, 5.0);
}

TEST(DiffractionNoise, ResidualSamplesAtTheTrueWavefront) {
  TObjectiveSettings settings = DefaultObjectiveSettings();
  auto set = MakeSmallPlaneSet(settings, false);
  TMultiPlaneObjective objective(set->Propagator.get(), set->Pupil, set->Prepared, SmallSetModeN, SmallSetModeM,
                                 settings);
  TDoubleVector levels, differences;
  objective.NoiseResidualSamples(SmallSetCoefficients, levels, differences);
  // Counts the pairs independently of the objective. Each valid pixel looks only right and down,
  // so a pair is counted once; a fully valid 3 x 3 block has 6 + 6 = 12 pairs.
  std::size_t pairs = 0;
  for (const TPreparedPlane& p : set->Prepared)
    for (int r = 0; r < p.Valid.Height(); ++r)
      for (int c = 0; c < p.Valid.Width(); ++c) {
        if (!p.Valid[r][c]) continue;
        pairs += (c + 1 < p.Valid.Width() && p.Valid[r][c + 1]) + (r + 1 < p.Valid.Height() && p.Valid[r + 1][c]);
      }
  // The sizes are asserted, not just expected, because the loop below indexes both vectors up to
  // this count.
  ASSERT_EQ(levels.size(), pairs);
  ASSERT_EQ(differences.size(), pairs);
  double peak = 0.0, worst = 0.0;
  for (std::size_t i = 0; i < pairs; ++i) {
    peak = std::max(peak, levels[i]);
    worst = std::max(worst, std::fabs(differences[i]));
  }
  // Makes sure there is real signal, since the next bound is relative to the peak.
  EXPECT_GT(peak, 10.0);
  EXPECT_LT(worst, 1e-6 * peak);  // noise-free data at the simulated wavefront
}

// --- The chain, with a core fit that reports prepared noise fits -------------

TNoiseFit Law(double a, double b, double c = 0.0) {
  // Shortcut for a usable fit with variance a + b L + c L^2. Only these three numbers differ
  // between the prepared fits; the rest is filler that shows up in the texts.
  TNoiseFit fit;
  fit.Valid = true;
  fit.ReadVariance = a;
  fit.AduPerElectron = b;
  fit.ExcessNoise = c;
  fit.AduPerElectronError = 0.01;
  fit.SampleCount = 5000;
  fit.BinCount = 25;
  fit.MaxLevel = 2000;
  fit.Source = "fit residuals";
  return fit;
}

// Holds the planes and options by value, so the record of one call stays as it was when the chain
// changes them for the next.
struct TFakeCall {
  TMeasurementPlaneArray Planes;
  TDiffractionOptions Options;
};

class DiffractionNoiseChain : public testing::Test {
 protected:
  void SetUp() override {
    for (int k = 0; k < 3; ++k) {
      TMeasurementPlane plane = DefaultMeasurementPlane("p" + std::to_string(k + 1));
      plane.Image.Resize(24, 24, 10.0);
      plane.PitchXUm = plane.PitchYUm = 3.8;
      SetPlanePosition(plane, -0.3 + 0.3 * k, ppsExplicit, 0.0);
      planes_.push_back(plane);
    }
    pupil_ = CreatePupilModel(50.0, 0.0, 250.0, 550.0, 32, 2);
    options_ = DefaultDiffractionOptions();
    options_.VarianceModel = dvmGainReadNoise;
    // The number of recorded calls selects the prepared fit, and calls beyond the list get a
    // default, unusable one. Clearing calls_ therefore restarts the sequence. Evaluations of 10,
    // 20, 30 make a sum recognisable, and the start astigmatism is finite only in the first call,
    // so a finite final value must have been carried over from there. Diagnostics are reset each
    // time, as a chain must expect of its core fit.
    coreFit_ = [this](TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel&,
                                const TDiffractionOptions& options, TDiffractionDiagnostics& d) {
      result = TWavefrontResult{};
      ResetDiffractionDiagnostics(d);
      const std::size_t k = calls_.size();
      calls_.push_back({planes, options});
      d.GainFit = k < fits_.size() ? fits_[k] : TNoiseFit{};
      d.Evaluations = 10 * static_cast<int>(k + 1);
      d.StartText = "start " + std::to_string(k + 1);
      d.StartAstigmatismNm = k == 0 ? 12.5 : std::numeric_limits<double>::quiet_NaN();
      d.ModeN = {2, 2, 2};
      d.ModeM = {-2, 0, 2};
      d.Coefficients = {1.0 + k, 2.0, 3.0};
      d.LeaveOneOutText = options.LeaveOneOut ? "left out" : "";
    };
  }
  void Run() { FitNoiseChain(coreFit_, result_, planes_, pupil_, options_, diagnostics_); }

  TCoreFitFunction coreFit_;

  TMeasurementPlaneArray planes_;
  TPupilModel pupil_;
  TDiffractionOptions options_;
  std::vector<TNoiseFit> fits_;
  std::vector<TFakeCall> calls_;
  TWavefrontResult result_;
  TDiffractionDiagnostics diagnostics_;
};

TEST_F(DiffractionNoiseChain, OneCoreFitWhenNoGainIsNeeded) {
  // With a gain entered for every plane there is nothing to estimate, and the requested variance
  // model goes straight to the single fit.
  for (TMeasurementPlane& p : planes_) p.Gain = 1.5;
  Run();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].Options.VarianceModel, dvmGainReadNoise);

  // A gain of 0 counts as not entered. Least squares with background noise does not use a gain, so
  // one fit is still enough.
  for (TMeasurementPlane& p : planes_) p.Gain = 0.0;
  options_.VarianceModel = dvmBackground;
  options_.Criterion = dcLeastSquares;
  calls_.clear();
  Run();
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(diagnostics_.StartText, "start 1");
  EXPECT_FALSE(diagnostics_.GainEstimated);

}

TEST_F(DiffractionNoiseChain, SecondFitAgreesAndTheChainStops) {
  // The slopes 0.5 and 0.51 give gains of 2.000 and 1.961, close enough to stop after two fits.
  // The excess of 0.0009 in the second is sqrt(0.0009) = 3 % of the signal and triggers the
  // warning.
  fits_ = {Law(25.0, 0.5), Law(27.0, 0.51, 0.0009)};
  planes_[1].Gain = 3.0;
  options_.LeaveOneOut = true;
  Run();
  ASSERT_EQ(calls_.size(), 2u);
  // No gain is known yet, so the first fit runs on background noise with least squares, and the
  // leave-one-out work is saved for the later fit.
  EXPECT_EQ(calls_[0].Options.VarianceModel, dvmBackground);
  EXPECT_EQ(calls_[0].Options.Criterion, dcLeastSquares);
  EXPECT_FALSE(calls_[0].Options.LeaveOneOut);
  const TDiffractionOptions& second = calls_[1].Options;
  EXPECT_EQ(second.VarianceModel, dvmGainReadNoise);
  EXPECT_TRUE(second.LeaveOneOut);
  // The second fit continues from the coefficients of the first instead of searching for a start
  // again.
  EXPECT_EQ(second.Initialization, dinGiven);
  EXPECT_EQ(second.StartCoefficients, (TDoubleVector{1.0, 2.0, 3.0}));
  EXPECT_EQ(second.SorStartAstigmatismNm, 12.5);
  EXPECT_DOUBLE_EQ(calls_[1].Planes[0].Gain, 2.0);
  // The read noise is converted to electrons: sqrt(25) / 0.5 = 10.
  EXPECT_DOUBLE_EQ(calls_[1].Planes[0].ReadNoise, 10.0);
  EXPECT_EQ(calls_[1].Planes[1].Gain, 3.0);  // an entered gain stays

  EXPECT_EQ(diagnostics_.StartText, "2 fits with the estimated noise, the first from start 1");
  // The sum over both fits, 10 + 20.
  EXPECT_EQ(diagnostics_.Evaluations, 30);
  EXPECT_EQ(diagnostics_.StartAstigmatismNm, 12.5);
  EXPECT_TRUE(diagnostics_.GainEstimated);
  // Reports the gain that the last fit used, not the 1.961 found from its residuals.
  EXPECT_DOUBLE_EQ(diagnostics_.EstimatedGain, 2.0);
  EXPECT_DOUBLE_EQ(diagnostics_.EstimatedReadNoise, 10.0);
  EXPECT_EQ(diagnostics_.LeaveOneOutText, "left out");
  EXPECT_EQ(diagnostics_.NoiseFit.Source, "image differences");
  EXPECT_THAT(diagnostics_.NoiseText,
              StartsWith("gain estimated from the fit residuals for 2 plane(s) without an entered gain: 2.000 +- 0.040 "
                         "e/ADU, background noise 10.00 e; fit 1 (background noise): fit residuals: gain 2.000 +- "));
  EXPECT_THAT(diagnostics_.NoiseText, HasSubstr("; fit 2 (gain 2.000 e/ADU): fit residuals: gain 1.961 +- "));
  EXPECT_THAT(diagnostics_.NoiseText, testing::EndsWith(" (diagnostic only)"));
  EXPECT_THAT(diagnostics_.Warnings,
              HasSubstr("residual noise grows faster than photon noise (excess 3.0 % of the signal: seeing / "
                        "scintillation, flat field or model error)"));
}

TEST_F(DiffractionNoiseChain, AtMostThreeFits) {
  // Gains of 2, 1.667 and 1.429 keep moving too far to agree, so only the limit of three ends the
  // chain. The third fit uses 1 / 0.6 from the second, and the 0.7 found afterwards is not
  // applied.
  fits_ = {Law(25.0, 0.5), Law(25.0, 0.6), Law(25.0, 0.7)};
  options_.PositionMode = dpoUnknownFocusOffset;
  Run();
  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_DOUBLE_EQ(calls_[2].Planes[0].Gain, 1.0 / 0.6);
  EXPECT_EQ(diagnostics_.StartText, "3 fits with the estimated noise, the first from start 1");
  EXPECT_EQ(diagnostics_.Evaluations, 60);
  EXPECT_DOUBLE_EQ(diagnostics_.EstimatedGain, 1.0 / 0.6);
  EXPECT_THAT(diagnostics_.Warnings, testing::Not(HasSubstr("grows faster")));
}

TEST_F(DiffractionNoiseChain, FirstNoiseFitUnusable) {
  TNoiseFit bad;
  bad.Source = "fit residuals";
  bad.FailReason = "too few samples (12)";
  // Without a usable noise fit there is no gain to try, so the chain ends after one call and
  // reports NaN, with a warning that carries the reason.
  fits_ = {bad};
  Run();
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_TRUE(std::isnan(diagnostics_.EstimatedGain));
  EXPECT_TRUE(std::isnan(diagnostics_.EstimatedReadNoise));
  EXPECT_EQ(diagnostics_.Warnings,
            "gain could not be estimated (too few samples (12)): background noise only - enter the gain of the camera");
  EXPECT_THAT(diagnostics_.NoiseText,
              StartsWith("gain not entered and not estimable - fit 1 (background noise): fit residuals: not usable "
                         "(too few samples (12)); image differences: "));
  EXPECT_THAT(diagnostics_.NoiseText, testing::EndsWith("; background noise model used"));

  // Restarts the fake at its first, unusable noise fit.
  calls_.clear();
  options_.LeaveOneOut = true;
  Run();
  // The first fit leaves out the leave-one-out work, so a second one is needed just for that. It
  // keeps the background model and starts from the first result.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_TRUE(calls_[1].Options.LeaveOneOut);
  EXPECT_EQ(calls_[1].Options.VarianceModel, dvmBackground);
  EXPECT_EQ(calls_[1].Options.Initialization, dinGiven);
  EXPECT_EQ(diagnostics_.Evaluations, 30);
  EXPECT_EQ(diagnostics_.LeaveOneOutText, "left out");
}

}  // namespace
