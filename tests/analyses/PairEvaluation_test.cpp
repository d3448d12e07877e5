// The window-free evaluation of a pair: a pair with a known wavefront from
// the project's pair model solved on the SOR road, the checks that stop an
// evaluation with their titles, the forward refinement, and the DM road
// through the pair kernel.
#include "PairEvaluation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "DiffractionSolver.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "GeometricPair.h"
#include "PairSimulator.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierCorrections.h"
#include "RoddierPupilScale.h"
#include "RoddierReconstruction.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

double Coefficient(const TWavefrontResult& result, int n, int m) {
  for (const TZernikeCoefficient& z : result.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return kNaN;
}

class PairEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    ClearZernikeBasisCache();
  }
  void TearDown() override {
    ResetRoddierSettings();
    ClearZernikeBasisCache();
    SORForwardIterations = 0;
  }

  // The sample measurement (samples/README.md: 50 nm of Z(4,0), 20 nm of
  // Z(2,2), discs of 119.7 px in 160 x 160 frames), the pair as registered,
  // on the model's fast grid.
  static const TSimulatedPair& SamplePair() {
    static const TSimulatedPair pair = [] {
      TPairSimulation s = SampleMeasurementSimulation();
      s.ExtraRotated180 = false;
      s.GridProfile = agpFast;
      return SimulatePair(s);
    }();
    return pair;
  }
  TPairEvaluationInput SampleInput() {
    const TSimulatedPair& pair = SamplePair();
    TPairEvaluationInput in;
    in.IntraImage = &pair.Intra;
    in.ExtraImage = &pair.Extra;
    in.Registered = true;
    in.RegisteredIntra = &pair.Intra;
    in.RegisteredExtra = &pair.Extra;
    in.Instrument = SampleMeasurementSimulation().Instrument;
    in.DiscDiameterPx = 2 * SimulatedDiscRadiusPx(in.Instrument);  // the true diameter
    in.Settings.SORIterations = 2500;
    in.Settings.ZernikeOrder = 8;
    in.Settings.DefocusSign = 1;
    in.Settings.RemoveTilt = in.Settings.RemoveDefocus = true;
    return in;
  }

  // A flat disc pair of Size x Size, for the checks; a notch in the INTRA
  // edge gives its map modes of every kind.
  TDoubleImage flat_, flatExtra_;
  TPairEvaluationInput FlatInput(int size, double diameter, double notchDepth = 0) {
    TSyntheticDisc disc;
    disc.Width = disc.Height = size;
    disc.CenterX = disc.CenterY = (size - 1) / 2.0;
    disc.Radius = diameter / 2;
    flatExtra_ = MakeSyntheticDisc(disc);
    disc.NotchHalfWidth = notchDepth > 0 ? 0.4 : 0;
    disc.NotchDepth = notchDepth;
    flat_ = MakeSyntheticDisc(disc);
    TPairEvaluationInput in;
    in.IntraImage = in.RegisteredIntra = &flat_;
    in.ExtraImage = in.RegisteredExtra = &flatExtra_;
    in.Registered = true;
    in.Instrument = TRoddierInstrument{200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
    in.Instrument.DefocusMm = DefocusForDiscRadiusMm(in.Instrument, diameter / 2);  // the disc's own defocus
    in.DiscDiameterPx = diameter;
    in.Road = static_cast<TPairRoad>(7);  // every check passed ends in "Unknown ..." at once
    return in;
  }
};

// The SOR road on this pair: the plain road linearises the intensity
// transport and sees a diffracted disc edge, which at this small defocus
// (W020 = 20.5 waves) costs the spherical aberration 7 to 8 % (46.2 nm of 50)
// and puts about -4 nm into Z(6,0) and Z(8,0). That much spherical
// aberration (edge rays moved by 5.5 % of the radius) starts the forward
// refinement, which brings Z(4,0) within 2 % and the higher orders within
// 2.5 nm; astigmatism comes back within a few per cent, every other mode
// within 1 nm.
TEST_F(PairEvaluation, ASimulatedPairGivesItsZernikesOnTheSORRoad) {
  const TPairEvaluationInput in = SampleInput();
  const TPairEvaluationResult e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.ProblemTitle << ": " << e.Problem;
  const double spherical = Coefficient(e.Result, 4, 0), astigmatism = Coefficient(e.Result, 2, 2);
  std::printf("Sample pair on the SOR road: Z(4,0) %.2f nm (50), Z(2,2) %.2f nm (20)\n", spherical, astigmatism);
  EXPECT_NEAR(spherical, 50.0, 50.0 * 0.02);
  EXPECT_NEAR(astigmatism, 20.0, 20.0 * 0.05);
  for (const TZernikeCoefficient& z : e.Result.Zernikes) {
    if (z.N < 2 || (z.N == 2 && z.M == 0) || (z.N == 4 && z.M == 0) || (z.N == 2 && z.M == 2)) continue;
    if (z.M == 0)
      EXPECT_NEAR(z.Coefficient, 0.0, 2.5) << z.Name;  // Z(6,0), Z(8,0): what the refinement leaves of the edge
    else
      EXPECT_LT(std::fabs(z.Coefficient), 1.0) << z.Name;
  }

  EXPECT_EQ(e.Source, "single pair, SOR (TIE)");
  EXPECT_EQ(e.Backend, LastSORBackend.load());
  EXPECT_EQ(e.SolverIntra, SamplePair().Intra);
  EXPECT_TRUE(e.Calibration.DefocusSpecified);
  EXPECT_FALSE(e.HasDMReport);
  EXPECT_FALSE(e.HasFiniteDistanceText);
  EXPECT_THAT(e.Notes, StartsWith("  SOR (TIE): map 160 x 160 px = 3.7600 um per map px"));
  EXPECT_THAT(e.Notes, HasSubstr("\n  SOR disc edge: " + SOREdgeSettingText() + "\n  SOR forward correction: 5 of 5 "));
  EXPECT_THAT(e.Notes, HasSubstr(" - run for the strong spherical aberration ("));
  EXPECT_THAT(e.Notes, HasSubstr("\n  Pupil scale: disc 119.68 px from the defocus 2.2500 mm (D dz / f / p); "
                                  "measured half-level disc "));
  EXPECT_THAT(e.Notes, HasSubstr(" waves)\n  Astigmatism "));
  EXPECT_EQ(e.PupilScale.Source, pssDefocus);
  EXPECT_TRUE(e.Findings.empty()) << e.Findings.front().Reason;
  EXPECT_THAT(e.Notes, HasSubstr("\n  Measurement advice:\n    Single pair: "));
}

TEST_F(PairEvaluation, ChecksStopWithTheirTitles) {
  const struct {
    int Size;
    double Diameter;
    double Obstruction;
    double DefocusMm;  // 0: the defocus of the entered disc
    int SORIterations;
    const char* Title;  // "Reconstruction error": every check passed
    const char* Text;
  } cases[] = {
      {96, 4.0, 0.0, 0.0, 2500, "Disc diameter", "Enter the actual outer diameter of the defocused disc in pixels."},
      {96, 4.001, 0.0, 0.0, 2500, "Reconstruction error", "Unknown wavefront reconstruction mode."},
      {96, 60.0, 0.949, 0.0, 2500, "Reconstruction error", "Unknown wavefront reconstruction mode."},
      {96, 60.0, 0.95, 0.0, 2500, "Obstruction", "Obstruction must be from 0 to less than 95%."},
      {96, 60.0, -0.01, 0.0, 2500, "Obstruction", "Obstruction must be from 0 to less than 95%."},
      {200, 198.0, 0.0, 0.0, 2500, "Reconstruction error", "Unknown wavefront reconstruction mode."},
      {200, 198.2, 0.0, 0.0, 2500, "Mask",
       "The specified disc does not fit inside the analyzed image. Please check disc size in (Tools/Disc "
       "measurement)."},
      // The pupil comes from a known defocus, not from the entry: this one
      // does not fit, whatever disc was entered.
      {200, 100.0, 0.0, 3.73, 2500, "Mask",
       "The specified disc does not fit inside the analyzed image. Please check disc size in (Tools/Disc "
       "measurement)."},
      {96, 60.0, 0.0, -1.0, 2500, "Calibration", "Defocus must not be negative."},
      {96, 60.0, 0.0, 0.0, 99, "Reconstruction error", "SOR iterations must be 100 through 50000."},
  };
  for (const auto& c : cases) {
    TPairEvaluationInput in = FlatInput(c.Size, c.Diameter);
    in.Obstruction = c.Obstruction;
    if (c.DefocusMm != 0) in.Instrument.DefocusMm = c.DefocusMm;
    in.Settings.SORIterations = c.SORIterations;
    const TPairEvaluationResult e = EvaluatePair(in);
    EXPECT_FALSE(e.Completed);
    EXPECT_EQ(e.ProblemTitle, c.Title) << c.Size << " " << c.Diameter << " " << c.Obstruction;
    EXPECT_EQ(e.Problem, c.Text) << c.Size << " " << c.Diameter << " " << c.Obstruction;
  }
  // NaN passes the disc check; without a known defocus the mask refuses
  // it, and exceptions while the solver's input is prepared are not turned
  // into problems.
  TPairEvaluationInput in = FlatInput(96, 60);
  in.DiscDiameterPx = kNaN;
  in.DefocusDerived = true;
  EXPECT_THROW(EvaluatePair(in), EOrvoError);
}

TEST_F(PairEvaluation, ADerivedDefocusCountsAsNotSpecified) {
  TPairEvaluationInput in = FlatInput(96, 60);
  in.DefocusDerived = true;
  EXPECT_FALSE(EvaluatePair(in).Calibration.DefocusSpecified);
  in.DefocusDerived = false;
  EXPECT_TRUE(EvaluatePair(in).Calibration.DefocusSpecified);
}

// Autocollimation halves inside the SOR pipeline, or after the forward
// refinement when that runs. A flat-disc pair is no diffraction pair (its
// edges are sharp where the model's are diffracted), so the refinement's
// gate skips it here: the same halved result either way, with the
// refinement's line in the notes.
TEST_F(PairEvaluation, TheForwardRefinementRunsBeforeTheDoublePassHalving) {
  TPairEvaluationInput in = FlatInput(96, 60, 3);
  in.Road = prSOR;
  in.Settings.Autocollimation = true;
  const TPairEvaluationResult inside = EvaluatePair(in);
  ASSERT_TRUE(inside.Completed) << inside.Problem;

  SORForwardIterations = 3;
  const TPairEvaluationResult after = EvaluatePair(in);
  SORForwardIterations = 0;
  ASSERT_TRUE(after.Completed) << after.Problem;
  ASSERT_EQ(after.Result.Zernikes.size(), inside.Result.Zernikes.size());
  for (std::size_t i = 0; i < after.Result.Zernikes.size(); ++i)
    EXPECT_NEAR(after.Result.Zernikes[i].Coefficient, inside.Result.Zernikes[i].Coefficient, 1e-9) << i;
  EXPECT_GT(std::fabs(Coefficient(after.Result, 3, 1)), 0.1);  // the notch
  EXPECT_THAT(after.Notes, HasSubstr("\n  SOR disc edge: " + SOREdgeSettingText() + "\n  SOR forward correction"));
  EXPECT_THAT(after.Notes, HasSubstr(" s)\n  Pupil scale: "));
  EXPECT_THAT(after.Notes, HasSubstr(" nm (measured, double pass) = differential edge"));
  EXPECT_THAT(inside.Notes, ::testing::Not(HasSubstr("SOR forward correction")));
}

// The DM road runs the pair kernel on the solver pair: the core's DM
// refinement with its report, or the multi-plane joint fit.
TEST_F(PairEvaluation, TheDMRoadRunsThePairKernel) {
  TPairEvaluationInput in = FlatInput(96, 60);
  in.Road = prDiffraction;
  in.Settings.SORIterations = 200;
  in.Settings.ZernikeOrder = 4;
  in.Settings.DMPasses = 1;
  in.Settings.GridProfile = agpFast;
  const TPairEvaluationResult e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.ProblemTitle << ": " << e.Problem;
  EXPECT_TRUE(e.HasDMReport);
  EXPECT_TRUE(e.DMReport.ScaleValid);
  EXPECT_TRUE(e.DMReport.Warnings.empty());
  EXPECT_EQ(e.Source, "single pair, DM (diffraction model)");
  EXPECT_THAT(e.Backend, StartsWith(e.DMReport.BackendText));
  EXPECT_FALSE(e.Result.Zernikes.empty());
  EXPECT_THAT(e.Notes, StartsWith(AdvancedScaleReportText(e.DMReport, "  ") + "  SOR disc edge (DM start): " +
                                  SOREdgeSettingText() + "\n"));
  // The flat discs have sharp edges where the model's are diffracted: the
  // model is not fitted to them, which is a finding.
  ASSERT_FALSE(e.Findings.empty());
  EXPECT_EQ(e.Findings.back().Level, rrLimited);
  EXPECT_THAT(e.Findings.back().Reason,
              StartsWith("DM (pair) not fitted, the SOR road's result is shown: the disc edges of the model differ"));

  // The joint fit gates the same way, and its finding names it.
  in.Settings.PairKernel = apkMultiPlane;
  const TPairEvaluationResult multiPlane = EvaluatePair(in);
  ASSERT_TRUE(multiPlane.Completed) << multiPlane.ProblemTitle << ": " << multiPlane.Problem;
  ASSERT_FALSE(multiPlane.Findings.empty());
  EXPECT_EQ(multiPlane.Findings.back().Level, rrLimited);
  EXPECT_THAT(multiPlane.Findings.back().Reason,
              StartsWith("multi-plane joint fit not fitted, the SOR road's result is shown: "));
}

TEST_F(PairEvaluation, ArtificialStarTexts) {
  TPairEvaluationInput sample = FlatInput(96, 60, 3);
  sample.Road = prSOR;
  const TPairEvaluationResult plain = EvaluatePair(sample);
  ASSERT_TRUE(plain.Completed);
  const struct {
    bool Autocollimation;
    double DistanceM;
    const char* Text;  // empty: the correction ran
  } cases[] = {
      {true, 50.0, "Artificial-star correction: not applied in autocollimation mode."},
      {false, 0.0, "Artificial-star correction: enabled, but no valid distance entered - not applied."},
      {false, kNaN, "Artificial-star correction: enabled, but no valid distance entered - not applied."},
      {false, 20.0, ""},
  };
  for (const auto& c : cases) {
    TPairEvaluationInput in = sample;
    in.CompensateStar = true;
    in.StarDistanceM = c.DistanceM;
    in.Settings.Autocollimation = c.Autocollimation;
    const TPairEvaluationResult e = EvaluatePair(in);
    ASSERT_TRUE(e.Completed) << e.Problem;
    EXPECT_TRUE(e.HasFiniteDistanceText) << c.DistanceM;
    if (*c.Text != 0) {
      EXPECT_EQ(e.FiniteDistanceText, c.Text);
    } else {
      EXPECT_THAT(e.FiniteDistanceText, StartsWith("Artificial-star correction: W040 = "));
      EXPECT_THAT(e.FiniteDistanceText, HasSubstr(" for 20.00 m removed; Zernike fit recomputed."));
      EXPECT_NE(Coefficient(e.Result, 4, 0), Coefficient(plain.Result, 4, 0));
    }
  }
}

// The pupil of every road: the geometric disc of a known defocus, else the
// measured half-level disc corrected for the Fresnel edge offset; a measured
// disc that disagrees with the defocus is a warning naming both.
TEST_F(PairEvaluation, PupilScaleFromTheDefocusOrTheCorrectedEdge) {
  const TSimulatedPair& pair = SamplePair();
  double di = 0, de = 0;
  const double measured = MeasurePairDiscDiameter(pair.Intra, pair.Extra, di, de, 0.0);
  const double geometric = 2 * SimulatedDiscRadiusPx(SampleMeasurementSimulation().Instrument);
  ASSERT_LT(measured, 0.97 * geometric);  // the half level lies inside the geometric edge

  TPairEvaluationInput in = SampleInput();
  in.DiscDiameterPx = measured;  // as the registration writes it
  in.DiscDiameterMeasured = true;
  TPairEvaluationResult e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.Problem;
  EXPECT_EQ(e.PupilScale.Source, pssDefocus);
  EXPECT_DOUBLE_EQ(e.Calibration.DiscRadiusPx, geometric / 2);
  EXPECT_NEAR(e.Calibration.MaskPx, M_PI * geometric * geometric / 4, 0.01 * e.Calibration.MaskPx);
  EXPECT_TRUE(e.Findings.empty()) << e.Findings.front().Reason;
  EXPECT_NEAR(Coefficient(e.Result, 4, 0), 50.0, 50.0 * 0.02);  // as with the true disc entered

  // The defocus derived from the disc: the corrected edge, and the defocus
  // derived again from it.
  in.Instrument.DefocusMm = measured / 2 * 2 * 3.76e-3 * 5;
  in.DefocusDerived = true;
  e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.Problem;
  EXPECT_EQ(e.PupilScale.Source, pssCorrectedEdge);
  EXPECT_NEAR(e.Calibration.DiscDiameterPx / geometric, 1.0, 0.005);
  EXPECT_NEAR(e.Calibration.DefocusMm / 2.25, 1.0, 0.005);
  EXPECT_FALSE(e.Calibration.DefocusSpecified);
  EXPECT_TRUE(e.Findings.empty()) << e.Findings.front().Reason;

  // A defocus 5 % off the images.
  in = SampleInput();
  in.Instrument.DefocusMm = 2.25 * 1.05;
  e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.Problem;
  ASSERT_EQ(e.Findings.size(), 2u);  // and the strong spherical aberration's
  EXPECT_EQ(e.Findings[0].Level, rrLimited);
  EXPECT_THAT(e.Findings[0].Reason, StartsWith("the measured disc ("));
  EXPECT_THAT(e.Findings[0].Reason, HasSubstr(Format("differs from the disc of the given defocus (%.2f px) by -4.",
                                                     geometric * 1.05)));
  EXPECT_THAT(e.Notes, HasSubstr("\n  WARNING: the measured disc ("));
}

// The domain of the paraxial mapping: a pair at f/1.2 (geometric bench) is
// solved, with the reason that rates it LIMITED.
TEST_F(PairEvaluation, AFastFocalRatioIsAFinding) {
  TGeometricPairSetup g;
  g.Instrument = TRoddierInstrument{200.0, 240.0, 3.76, 1.0, 550.0, 0.0};
  g.Instrument.DefocusMm = DefocusForDiscRadiusMm(g.Instrument, 40.0);
  g.Size = 112;
  g.Terms = {{4, 0, 20.0}};
  g.EdgeSubsamples = 8;
  const TDoubleImage intra = GeometricPairPlane(g, -1), extra = GeometricPairPlane(g, +1);
  TPairEvaluationInput in = SampleInput();
  in.IntraImage = in.RegisteredIntra = &intra;
  in.ExtraImage = in.RegisteredExtra = &extra;
  in.Instrument = g.Instrument;
  in.DiscDiameterPx = 80;
  const TPairEvaluationResult e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.Problem;
  ASSERT_FALSE(e.Findings.empty());
  EXPECT_EQ(e.Findings[0].Level, rrLimited);
  EXPECT_THAT(e.Findings[0].Reason, StartsWith("f/1.20 is faster than f/2.5: the paraxial pupil mapping"));
  TRoddierReliabilityInput rating = DefaultReliabilityInput(rkPair);
  rating.SolveFindings = e.Findings;
  EXPECT_EQ(RoddierEvaluateReliability(rating), rrLimited);
  EXPECT_THAT(RoddierReliabilityText(rating), HasSubstr("; f/1.20 is faster than f/2.5"));
}

// A requested forward refinement runs on a wave-optics pair at its given
// defocus (its gate compares the observed with the modelled half-plateau
// edges); on the flat pair, whose edges are sharp, it is skipped, which is a
// finding.
TEST_F(PairEvaluation, TheForwardRefinementRunsAndItsSkipIsAFinding) {
  TPairEvaluationInput in = SampleInput();
  SORForwardIterations = 2;
  const TPairEvaluationResult e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.Problem;
  EXPECT_THAT(e.Notes, HasSubstr("\n  SOR forward correction: "));
  EXPECT_TRUE(e.Findings.empty()) << e.Findings.front().Reason;
  // It takes back most of the SOR road's bias (46.1 nm of Z(4,0) without it).
  EXPECT_NEAR(Coefficient(e.Result, 4, 0), 50.0, 50.0 * 0.03);
  EXPECT_NEAR(Coefficient(e.Result, 2, 2), 20.0, 20.0 * 0.03);

  TPairEvaluationInput flat = FlatInput(96, 60, 3);
  flat.Road = prSOR;
  const TPairEvaluationResult skipped = EvaluatePair(flat);
  SORForwardIterations = 0;
  ASSERT_TRUE(skipped.Completed) << skipped.Problem;
  ASSERT_FALSE(skipped.Findings.empty());
  const TReliabilityFinding& last = skipped.Findings.back();
  EXPECT_EQ(last.Level, rrNormal);
  EXPECT_THAT(last.Reason,
              StartsWith("requested SOR forward correction skipped: the disc edges of the model differ from the images "
                                 "by "));
  EXPECT_THAT(last.Reason, ::testing::EndsWith("; the result is the SOR road's without it"));
}

// A DM case that cannot be planned gives the SOR road's answer with the
// reason instead of no answer.
TEST_F(PairEvaluation, AnUnplannableDMCaseGivesTheSORResultWithAFinding) {
  TPairEvaluationInput in = FlatInput(96, 60);
  in.Road = prDiffraction;
  in.Settings.SORIterations = 200;
  in.Settings.FFTGrid = 16;  // far below the pupil
  const TPairEvaluationResult e = EvaluatePair(in);
  ASSERT_TRUE(e.Completed) << e.ProblemTitle << ": " << e.Problem;
  EXPECT_EQ(e.Source, "single pair, SOR (TIE)");
  EXPECT_FALSE(e.HasDMReport);
  ASSERT_FALSE(e.Findings.empty());
  EXPECT_EQ(e.Findings.back().Level, rrLimited);
  EXPECT_THAT(e.Findings.back().Reason,
              StartsWith("DM (pair) not run, the SOR road's result is shown: FFT grid 16: must be a power of two"));
}

}  // namespace
