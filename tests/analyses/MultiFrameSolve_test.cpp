// One pair of a multi-frame analysis on flat synthetic discs: defocus,
// symmetry and common pupil, the diameter/defocus checks, the road choice,
// the correlation test, and the errors that reject only their pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "MultiFrameUnit.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// 200 mm f/5 with 3.3333 um pixels: a disc of 75 px means 1.25 mm of defocus.
const TRoddierInstrument kInstrument{200.0, 1000.0, 10.0 / 3.0, 1.0, 550.0, 0.0};

TDoubleImage Disc(double diameter, int size = 140) {
  TSyntheticDisc d;
  d.Width = d.Height = size;
  d.CenterX = d.CenterY = (size - 1) / 2.0 + 1.5;  // off centre: the mapping has work to do
  d.Radius = diameter / 2;
  d.Background = 10.0;
  d.Plateau = 1000.0;
  d.EdgeBlurSigma = 0.8;
  return MakeSyntheticDisc(d);
}

TRoddierFrame Frame(TRoddierFrameKind kind, double defocusMm, const TDoubleImage& image) {
  TRoddierFrame f;
  f.Kind = kind;
  f.FileName = kind == rfkIntra ? "/data/i.fits" : "/data/e.fits";
  f.DefocusMm = std::fabs(defocusMm);
  f.SignedDefocusMm = defocusMm;
  f.Image = image;
  return f;
}

class MultiFrameSolve : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    ClearZernikeBasisCache();
    options_ = DefaultMultiFrameOptions();
    options_.RotateExtra180 = false;
    options_.PairingMode = pmAllowAsymmetric;
    options_.Iterations = 400;
    options_.ZernikeOrder = 4;
  }
  void TearDown() override {
    ResetRoddierSettings();
    ClearZernikeBasisCache();
  }

  // INTRA at 1.0 mm with a 60 px disc, EXTRA at 1.5 mm with a 90 px disc:
  // the discs agree with the defocus.
  TRoddierFrameArray AsymmetricFrames(double intraDisc = 60, double extraDisc = 90) {
    return {Frame(rfkIntra, -1.0, Disc(intraDisc)), Frame(rfkExtra, 1.5, Disc(extraDisc))};
  }

  TRoddierPairResult Solve(const TRoddierFrameArray& frames, TPairKind kind = pkSymmetric,
                           const std::string& signCheck = "", const TRoddierInstrument& instrument = kInstrument) {
    TFramePairIndex pair;
    pair.IntraIndex = 0;
    pair.ExtraIndex = 1;
    pair.Kind = kind;
    return SolveFramePair(frames, pair, 0, instrument, 1, options_, 0.0, signCheck, state_, warnings_);
  }

  TMultiFrameOptions options_;
  TPairSolveState state_;
  std::string warnings_;
};

TEST_F(MultiFrameSolve, AnAsymmetricPairIsResampledToTheMeanDefocus) {
  const TRoddierPairResult p = Solve(AsymmetricFrames());
  ASSERT_TRUE(p.Accepted) << p.RejectionReason;
  EXPECT_FALSE(p.Error);
  EXPECT_EQ(p.PairKind, pkAsymmetric);  // set from the defocus, not taken from the pairing
  EXPECT_TRUE(p.MechanicalDefocus);
  EXPECT_EQ(p.IntraDefocusSource, dsFrame);
  EXPECT_DOUBLE_EQ(p.IntraDefocusMm, 1.0);
  EXPECT_DOUBLE_EQ(p.ExtraDefocusMm, 1.5);
  EXPECT_DOUBLE_EQ(p.MeanDefocusMm, 1.25);
  EXPECT_NEAR(p.EffectiveDefocusMm, 1.2, 1e-12);
  EXPECT_NEAR(p.Asymmetry, 0.4, 1e-12);
  EXPECT_NEAR(p.IntraScale, 1.25, 1e-12);
  EXPECT_NEAR(p.ExtraScale, 0.8333333333, 1e-9);
  EXPECT_EQ(p.ScaleSource, "mechanical defocus");
  EXPECT_EQ(p.ModelChoice, "selected: SOR Neumann");
  EXPECT_EQ(p.ModelUsed, mfmSOR);
  // Measured discs of the right sizes pass both checks.
  EXPECT_TRUE(p.Consistent) << p.Warnings;
  EXPECT_NEAR(p.DiameterRatioDeviation, 0.0, 0.02);
  EXPECT_NEAR(p.GeometryDeviation, 0.0, 0.03);
  EXPECT_NEAR(p.IntraDiscPx, 60, 1.5);
  EXPECT_NEAR(p.ExtraDiscPx, 90, 1.5);
  // After the mapping both discs are 75 px wide.
  EXPECT_NEAR(p.MeanDiscPx, 75, 1.5);
  EXPECT_EQ(p.IntraDiameterSource, dmsDiscFit);
  EXPECT_TRUE(p.DiscMeasured);
  EXPECT_NEAR(p.Calibration.DefocusMm, 1.2, 1e-12);
  EXPECT_TRUE(p.Calibration.DefocusSpecified);
  EXPECT_TRUE(p.Registered);
  EXPECT_EQ(p.Correlation, p.PupilMapping.Score);
  EXPECT_EQ(p.Registration.Score, p.PupilMapping.Score);
  EXPECT_EQ(p.Registration.IntraImage, p.PupilMapping.IntraImage);
  EXPECT_EQ(p.Backend, "CPU lexicographic SOR");
  EXPECT_GT(p.SORIterations, 0);
  // A flat pair is a flat wavefront.
  EXPECT_LT(p.RMSNm, 5.0);
  EXPECT_NEAR(p.Strehl, StrehlFromRMS(p.RMSNm, 550.0), 1e-12);
  EXPECT_THAT(p.Warnings, Not(HasSubstr("not resampled")));

  options_.ScaleToCommonPupil = false;
  const TRoddierPairResult off = Solve(AsymmetricFrames());
  EXPECT_EQ(off.IntraScale, 1.0);
  EXPECT_EQ(off.ExtraScale, 1.0);
  EXPECT_EQ(off.ScaleSource, "none (disabled)");
  EXPECT_THAT(off.Warnings, HasSubstr("asymmetric pair (40.0 %) not resampled to a common pupil"));
}

TEST_F(MultiFrameSolve, DiscDerivedDefocusMakesASymmetricPairWithoutChecks) {
  // No defocus anywhere: both planes take the mean of their disc-derived values.
  const TRoddierPairResult p = Solve({Frame(rfkIntra, 0, Disc(72)), Frame(rfkExtra, 0, Disc(78))});
  ASSERT_TRUE(p.Accepted) << p.RejectionReason;
  EXPECT_FALSE(p.MechanicalDefocus);
  EXPECT_EQ(p.IntraDefocusSource, dsDiscDerived);
  EXPECT_EQ(p.ExtraDefocusSource, dsDiscDerived);
  EXPECT_EQ(p.IntraDefocusMm, p.ExtraDefocusMm);
  EXPECT_NEAR(p.IntraDefocusMm, 1.25, 0.03);
  EXPECT_EQ(p.Asymmetry, 0.0);
  EXPECT_EQ(p.PairKind, pkSymmetric);
  EXPECT_EQ(p.IntraScale, 1.0);
  EXPECT_EQ(p.ScaleSource, "none (symmetric)");
  EXPECT_TRUE(std::isnan(p.DiameterRatioDeviation));
  EXPECT_TRUE(std::isnan(p.GeometryDeviation));
  EXPECT_FALSE(p.Calibration.DefocusSpecified);
  EXPECT_THAT(p.Warnings, StartsWith("defocus derived from disc diameter (pair assumed symmetric)"));

  // Without the instrument's pixel nothing gives a defocus.
  TRoddierInstrument blind = kInstrument;
  blind.PixelSizeUm = 0;
  const TRoddierPairResult none = Solve({Frame(rfkIntra, 0, Disc(72)), Frame(rfkExtra, 0, Disc(78))},
                                        pkSymmetric, "", blind);
  EXPECT_FALSE(none.Accepted);
  EXPECT_TRUE(none.Error);
  EXPECT_THAT(none.RejectionReason, StartsWith("Pair defocus could not be determined. Enter a positive defocus"));
}

TEST_F(MultiFrameSolve, DiscsThatDisagreeWithTheDefocusAreFlaggedOrRejected) {
  // Equal 60 px discs for 1.0 and 1.5 mm: the ratio is 50 % off, the mean
  // disc 52 % below the 62.5 px the mean defocus gives.
  TRoddierPairResult p = Solve(AsymmetricFrames(60, 60));
  ASSERT_TRUE(p.Accepted) << p.RejectionReason;
  EXPECT_FALSE(p.Consistent);
  EXPECT_NEAR(p.DiameterRatioDeviation, 0.5, 0.03);
  EXPECT_NEAR(p.GeometryDeviation, 60 / 75.0 - 1, 0.03);
  EXPECT_THAT(p.Warnings, HasSubstr("does not match l_I/l_E = 0.6667 ("));
  EXPECT_THAT(p.Warnings, HasSubstr("from l/(F*pixel) = 75.00 px (check defocus, F, pixel, binning)"));

  options_.RejectInconsistentPairs = true;
  p = Solve(AsymmetricFrames(60, 60));
  EXPECT_FALSE(p.Accepted);
  EXPECT_TRUE(p.Error);
  EXPECT_THAT(p.RejectionReason, StartsWith("Pair rejected by the diameter/defocus consistency check: D_I/D_E = "));
  EXPECT_TRUE(p.Wavefront.Zernikes.empty());  // never solved

  // An entered diameter on either frame: neither check runs.
  TRoddierFrameArray entered = AsymmetricFrames(60, 60);
  entered[1].DiscDiameterPx = 60.0;
  p = Solve(entered);
  EXPECT_TRUE(p.Consistent);
  EXPECT_TRUE(std::isnan(p.DiameterRatioDeviation));
  EXPECT_TRUE(std::isnan(p.GeometryDeviation));
  EXPECT_EQ(p.ExtraDiameterSource, dmsFrame);
  EXPECT_TRUE(p.DiscMeasured);  // the INTRA disc still was
}

TEST_F(MultiFrameSolve, RoadChoiceAndCorrelationTest) {
  struct Case {
    bool autoModel;
    double threshold;
    bool registration;
    double minCorrelation;
    const char* choice;
    bool accepted;
  };
  const Case cases[] = {
      {true, 0.5, true, -1.0, "auto: asymmetry 40.0 % <= 50.0 % -> SOR with effective defocus", true},
      {false, 0.3, true, 2.0, "selected: SOR Neumann", false},  // no correlation reaches 2
      {false, 0.3, false, 2.0, "selected: SOR Neumann", true},  // unregistered: correlation 0, accepted
  };
  for (const Case& c : cases) {
    options_.AutoModelByAsymmetry = c.autoModel;
    options_.AsymmetryThreshold = c.threshold;
    options_.UseRegistration = c.registration;
    options_.MinCorrelation = c.minCorrelation;
    const TRoddierPairResult p = Solve(AsymmetricFrames());
    EXPECT_EQ(p.ModelChoice, c.choice);
    EXPECT_EQ(p.Accepted, c.accepted) << c.choice << " " << p.RejectionReason;
    EXPECT_FALSE(p.Error);
    EXPECT_EQ(p.Registered, c.registration);
    if (!c.registration) {
      EXPECT_EQ(p.Correlation, 0.0);
    }
    if (!c.accepted) {
      EXPECT_EQ(p.RejectionReason, "Correlation below threshold.");
    }
  }
}

TEST_F(MultiFrameSolve, ErrorsRejectThePairWithTheirMessage) {
  // A blank INTRA frame: no disc to measure.
  TRoddierFrameArray frames = AsymmetricFrames();
  frames[0].Image = CreateImage(140, 140, 10.0);
  TRoddierPairResult p = Solve(frames);
  EXPECT_FALSE(p.Accepted);
  EXPECT_TRUE(p.Error);
  EXPECT_EQ(p.RejectionReason,
            "Automatic disc-diameter detection failed (disc fit and threshold estimate). Enter a diameter greater "
            "than 4 px.");

  options_.Model = static_cast<TMultiFrameModel>(7);
  p = Solve(AsymmetricFrames());
  EXPECT_TRUE(p.Error);
  EXPECT_EQ(p.RejectionReason, "Unknown MultiFrame reconstruction model.");
  EXPECT_EQ(p.ModelChoice, "selected: Unknown");
  EXPECT_NEAR(p.EffectiveDefocusMm, 1.2, 1e-12);  // what was filled stays

  // A disc too large for its frame fails at the mask.
  options_.Model = mfmSOR;
  TRoddierFrameArray wide = AsymmetricFrames();
  wide[0].DiscDiameterPx = 138.0;
  p = Solve(wide);
  EXPECT_TRUE(p.Error);
  EXPECT_FALSE(p.RejectionReason.empty());
}

TEST_F(MultiFrameSolve, WarningsOfThePairAndOfTheAnalysis) {
  // Signs entered the same way for both planes, and the sign check spoke.
  TRoddierFrameArray frames = AsymmetricFrames();
  frames[0].SignedDefocusMm = 1.0;
  TRoddierPairResult p = Solve(frames, pkSymmetric, "something about signs");
  EXPECT_THAT(p.Warnings, HasSubstr("INTRA and EXTRA have the same defocus sign"));
  p = Solve(frames, pkSymmetric, "");
  EXPECT_THAT(p.Warnings, Not(HasSubstr("same defocus sign")));

  // 1.0 / 1.5 mm at f/5 is below 15 waves of W020: every pair keeps the
  // warning, the analysis gets it once with the first pair's number.
  warnings_.clear();
  state_ = TPairSolveState();
  const std::string low = LowDefocusWarningText(p.Calibration);
  ASSERT_FALSE(low.empty());
  EXPECT_THAT(p.Warnings, HasSubstr(low));
  for (int k = 0; k < 3; ++k) {
    TFramePairIndex pair{0, 1, pkSymmetric};
    const TRoddierPairResult q =
        SolveFramePair(frames, pair, k + 1, kInstrument, 1, options_, 0.0, "", state_, warnings_);
    EXPECT_THAT(q.Warnings, HasSubstr(low));
  }
  EXPECT_EQ(warnings_, "pair 2: " + low);
  EXPECT_TRUE(state_.LowDefocusCopied);
  EXPECT_FALSE(state_.CausticCopied);
}

}  // namespace
