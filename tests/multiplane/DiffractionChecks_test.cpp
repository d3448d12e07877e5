/*
 * Runs the checks that follow a joint wavefront fit over several defocused planes and compares the
 * numbers, texts and warnings they leave in a TDiffractionDiagnostics. The early tests feed them
 * crafted diagnostics, a scripted refit or drawn ellipses, so the expected values can be worked
 * out by hand. The later ones simulate planes with SimulateSet, build a solver on the clean pupil
 * and look at what a changed pupil leaves in the residuals. Defect lists found by
 * CheckResidualSymmetry then go on to MaskPupilEdgeDefects. The DiffractionProgress callback and
 * the RODDIER_MP_GPU environment variable are shared by the whole process, so the tests that set
 * them clear them again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "MultiPlaneSimulator.h"
#include "OrvoText.h"
#include "RoddierReliability.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

// NaN stands for "not known" or "not measured" both in inputs (position, start astigmatism,
// elongation) and in results. It compares unequal to itself, so results have to be tested with
// std::isnan and not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- Plane-weight verdict -----------------------------------------------------

// Diagnostics after a fit pass: two defocused rows with chi^2/nu, the fitted
// astigmatism and the start, as the verdict reads them.
TDiffractionDiagnostics FittedDiagnostics(double chi1, double chi2, double astigmatismNm, double startNm,
                                          double commonElongation) {
  TDiffractionDiagnostics d;
  ResetDiffractionDiagnostics(d);
  // ModeN, ModeM and Coefficients run in parallel: index 1 is Z(2,0) with 30 nm and index 2 is
  // Z(2,2), the place the astigmatism argument goes to. The weight tests below rely on these
  // indices.
  d.ModeN = {2, 2, 2, 3, 3};
  d.ModeM = {-2, 0, 2, -1, 1};
  d.Coefficients = {0.0, 30.0, astigmatismNm, 4.0, -3.0};
  d.StartAstigmatismNm = startNm;
  d.CommonElongation = commonElongation;
  TPlaneDiagnostics row;
  row.PositionMm = -1.0;
  row.ChiSquarePerDof = chi1;
  d.Planes.push_back(row);
  row.PositionMm = 1.0;
  row.ChiSquarePerDof = chi2;
  d.Planes.push_back(row);
  return d;
}

// The rating follows the larger of the two changes, and its limits are inclusive on the better
// side: 5.0 is still reliable, 6.5 and 10.0 are caution, 12.0 is unreliable. A dominating plane or
// elongated discs lower the rating even when the change is small, as the rows with 1.0 / 2.0 nm
// show.
TEST(PlaneWeightVerdict, ThresholdsTextsAndWarnings) {
  const std::string prefix = "weights x 3 of z > 0 / z < 0 change the wavefront by ";
  struct TCase {
    double D1, D2;
    double Chi1, Chi2;
    TDiffractionVarianceModel Model;
    double Astigmatism, Start, Elongation;
    double Change;
    std::string Text;     // ReliabilityText
    std::string Warning;  // the whole warning list
  };
  const std::string caution = prefix + "4.0 / 6.5 nm RMS (without Z(2,0)): caution";
  const std::string unreliable = prefix + "12.0 / 3.0 nm RMS (without Z(2,0)): UNRELIABLE, use DM / SOR";
  const std::string dominated = prefix + "1.0 / 2.0 nm RMS (without Z(2,0)): NOT CONCLUSIVE, one plane dominates "
                                         "the criterion";
  const std::string elongated = prefix + "1.0 / 2.0 nm RMS (without Z(2,0)): caution, discs elongated by 1.5 % with "
                                         "fitted astigmatism 20.0 nm (SOR start 0.0 nm): rough surface / caustics or "
                                         "blur may be fitted as astigmatism - compare with DM / SOR";
  const std::string reliable = prefix + "1.0 / 2.0 nm RMS (without Z(2,0)): reliable";
  const std::vector<TCase> cases = {
      {4.0, 6.5, 1, 1, dvmBackground, 0, kNaN, kNaN, 6.5, caution, "reliability: " + caution},
      {12.0, 3.0, 1, 1, dvmBackground, 0, kNaN, kNaN, 12.0, unreliable, "RESULT UNRELIABLE, use DM / SOR: " + unreliable},
      {5.0, 5.0, 1, 1, dvmBackground, 0, kNaN, kNaN, 5.0, prefix + "5.0 / 5.0 nm RMS (without Z(2,0)): reliable", ""},
      {10.0, 2.0, 1, 1, dvmBackground, 0, kNaN, kNaN, 10.0,
       prefix + "10.0 / 2.0 nm RMS (without Z(2,0)): caution",
       "reliability: " + prefix + "10.0 / 2.0 nm RMS (without Z(2,0)): caution"},
      // One plane at 150 against 12: dominates, unless the planes were balanced.
      {1.0, 2.0, 150, 12, dvmBackground, 0, kNaN, kNaN, 2.0, dominated, "reliability: " + dominated},
      {1.0, 2.0, 150, 12, dvmBalanced, 0, kNaN, kNaN, 2.0, reliable, ""},
      // Elongated discs with astigmatism the start did not have.
      {1.0, 2.0, 1, 1, dvmBackground, 20.0, kNaN, 0.015, 2.0, elongated, "reliability: " + elongated},
      // The same astigmatism already in the start, or too little elongation: no flag.
      {1.0, 2.0, 1, 1, dvmBackground, 20.0, 18.0, 0.015, 2.0, reliable, ""},
      {1.0, 2.0, 1, 1, dvmBackground, 20.0, kNaN, 0.009, 2.0, reliable, ""},
      {1.0, 2.0, 1, 1, dvmBackground, 20.0, kNaN, kNaN, 2.0, reliable, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    TDiffractionDiagnostics d = FittedDiagnostics(c.Chi1, c.Chi2, c.Astigmatism, c.Start, c.Elongation);
    // The changes D1 and D2 are handed in directly, so no refit runs and just the verdict is
    // tested. D is built afresh for each row because the call writes its warning into the same
    // object it reads.
    RatePlaneWeightCheck(c.D1, c.D2, c.Model, d);
    EXPECT_DOUBLE_EQ(d.WeightCheckChangeNm, c.Change);
    EXPECT_EQ(d.ReliabilityText, c.Text);
    // The whole string is compared, so a rating of reliable has to leave the warnings empty and a
    // worse one may add exactly one entry.
    EXPECT_EQ(d.Warnings, c.Warning);
  }
}

// A refit that gives no number must not pass as a small change. NaN makes every ordered comparison
// false, so a plain maximum of NaN and 2.0 could come out as 2.0 and be rated reliable. The NaN
// has to reach WeightCheckChangeNm and give the worst rating.
TEST(PlaneWeightVerdict, UnmeasuredChangeCountsAsUnreliable) {
  TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 0, kNaN, kNaN);
  // An earlier warning has to survive: the new one is appended after "; " and does not replace it.
  d.Warnings = "earlier";
  RatePlaneWeightCheck(kNaN, 2.0, dvmBackground, d);
  EXPECT_TRUE(std::isnan(d.WeightCheckChangeNm));
  EXPECT_THAT(d.ReliabilityText, HasSubstr("UNRELIABLE, use DM / SOR"));
  EXPECT_THAT(d.Warnings, StartsWith("earlier; RESULT UNRELIABLE, use DM / SOR: "));
}

// Ties the wording of the warnings to the overall rating, which gets nothing but the text in
// AnalysisWarnings. A caution of 6.5 nm gives rrLimited, 12.0 nm gives rrLow and 2.0 nm, with no
// warning, gives rrHigh. Changing the warning texts on one side alone would break this link.
TEST(PlaneWeightVerdict, OwnWarningsRateTheMultiPlaneResult) {
  const struct {
    double D1, D2;
    TRoddierReliability Level;
  } cases[] = {{4.0, 6.5, rrLimited}, {12.0, 1.0, rrLow}, {1.0, 2.0, rrHigh}};
  for (const auto& c : cases) {
    TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 0, kNaN, kNaN);
    RatePlaneWeightCheck(c.D1, c.D2, dvmBackground, d);
    TRoddierReliabilityInput in = DefaultReliabilityInput(rkMultiPlane);
    // Accepted and total positions are equal, so that the level differs between the cases through
    // the warnings alone.
    in.AcceptedCount = 3;
    in.PositionCount = 3;
    in.AnalysisWarnings = d.Warnings;
    EXPECT_EQ(RoddierEvaluateReliability(in), c.Level) << d.Warnings;
  }
}

// --- CheckPlaneWeights with a stand-in refit ---------------------------------------

TMeasurementPlane PlaneAt(const std::string& name, double zMm) {
  // A NaN position skips SetPlanePosition, so the plane keeps the default state with no known
  // position. The tests use this to make a plane that cannot be put on either side of the focus.
  TMeasurementPlane p = DefaultMeasurementPlane(name);
  if (!std::isnan(zMm)) SetPlanePosition(p, zMm, ppsExplicit, 0.0);
  return p;
}

// What one refit was given, copied during the callback so that it can be checked after
// CheckPlaneWeightsWith has returned.
struct TRefitCall {
  TDoubleVector Weights;
  TDiffractionOptions Options;
};

// Each case removes one precondition of the check: planes on both sides, enabled, with known
// positions, user weights in use, and a position mode without an unknown offset. The refit must
// then not run at all, and the reason goes into the text without raising a warning.
TEST(CheckPlaneWeights, NotAvailableWithoutBothSidesOrUserWeights) {
  const std::string text = "not available (needs known positions on both sides of the focus and user weights)";
  TDiffractionOptions options = DefaultDiffractionOptions();
  TDiffractionOptions noWeights = options;
  noWeights.UserWeights = false;
  TDiffractionOptions unknownOffset = options;
  unknownOffset.PositionMode = dpoUnknownFocusOffset;
  // The plane at 0.0 is the focus and counts for neither side, so three planes are still not
  // enough here.
  TMeasurementPlaneArray oneSide = {PlaneAt("a", -1.0), PlaneAt("b", -0.5), PlaneAt("f", 0.0)};
  TMeasurementPlaneArray disabledExtra = {PlaneAt("a", -1.0), PlaneAt("b", 1.0)};
  disabledExtra[1].Enabled = false;
  TMeasurementPlaneArray noPosition = {PlaneAt("a", -1.0), PlaneAt("b", kNaN)};
  const TMeasurementPlaneArray both = {PlaneAt("a", -1.0), PlaneAt("b", 1.0)};
  const struct {
    const TMeasurementPlaneArray* Planes;
    const TDiffractionOptions* Options;
  } cases[] = {{&oneSide, &options}, {&disabledExtra, &options}, {&noPosition, &options},
               {&both, &noWeights},  {&both, &unknownOffset}};
  for (const auto& c : cases) {
    int calls = 0;
    TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 0, kNaN, kNaN);
    CheckPlaneWeightsWith([&](TWavefrontResult&, const TMeasurementPlaneArray&, const TPupilModel&,
                              const TDiffractionOptions&, TDiffractionDiagnostics&) { ++calls; },
                          *c.Planes, TPupilModel{}, *c.Options, d);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(d.ReliabilityText, text);
    EXPECT_EQ(d.Warnings, "");
    // Both NaN and 0.0 are accepted as "no change measured"; the test does not fix which of the
    // two is left behind.
    EXPECT_TRUE(std::isnan(d.WeightCheckChangeNm) || d.WeightCheckChangeNm == 0.0);
  }
}

// A scripted refit records its input and returns chosen coefficients, so the order of the two
// refits, the scaling of the weights and the size of the change can be followed exactly. No real
// fit runs.
TEST(CheckPlaneWeights, TriplesOneSideAtATimeAndMeasuresTheChangeWithoutDefocus) {
  TMeasurementPlaneArray planes = {PlaneAt("i", -1.0), PlaneAt("f", 0.0), PlaneAt("e", 1.0), PlaneAt("e2", 2.0)};
  // A weight other than 1 shows that the factor 3 multiplies the user's weight and does not
  // overwrite it: 0.5 becomes 1.5.
  planes[3].Weight = 0.5;
  TDiffractionOptions options = DefaultDiffractionOptions();
  // Leave-one-out and multi-start are switched on so that the test can see them switched off for
  // the refits, which have to start from the fitted coefficients and not repeat these extra runs.
  options.LeaveOneOut = true;
  options.Initialization = dinMultiStart;
  TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 10.0, 7.5, kNaN);
  std::vector<TRefitCall> calls;
  std::vector<std::string> steps;
  // The callback is global and captures the local vector steps, so it has to be removed before
  // this test ends.
  DiffractionProgress = [&](const std::string& s) { steps.push_back(s); };
  CheckPlaneWeightsWith(
      [&](TWavefrontResult&, const TMeasurementPlaneArray& p, const TPupilModel&, const TDiffractionOptions& o,
          TDiffractionDiagnostics& cd) {
        TRefitCall call;
        for (const TMeasurementPlane& plane : p) call.Weights.push_back(plane.Weight);
        call.Options = o;
        calls.push_back(call);
        cd.ModeN = {2, 2, 2, 3, 3};
        cd.ModeM = {-2, 0, 2, -1, 1};
        // The fit has {0, 30, 10, 4, -3}. The first refit returns {4, 80, 10, 7, -3}: without
        // Z(2,0) the differences are 4 and 3, and sqrt(16 + 9) = 5 nm. The second returns {0, 80,
        // 10, 4, 5}, a single difference of 8 nm. If the 50 nm of Z(2,0) counted, both changes
        // would exceed 50 nm.
        cd.Coefficients = {0.0, 30.0 + 50.0, 10.0, 4.0, -3.0};  // Z(2,0) moved: not counted
        // The call was already pushed to calls, so size() is 1 during the first refit and 2 during
        // the second.
        cd.Coefficients[calls.size() == 1 ? 3 : 4] += calls.size() == 1 ? 3.0 : 8.0;
        if (calls.size() == 1) cd.Coefficients[0] = 4.0;  // 3, 4: 5 nm
      },
      planes, TPupilModel{}, options, d);
  // Reset before the first ASSERT, because a failing ASSERT returns from the test at once and
  // would leave the global callback with a reference to a destroyed vector.
  DiffractionProgress = nullptr;
  ASSERT_EQ(calls.size(), 2u);
  // First the planes with z > 0 are tripled, then those with z < 0, each time starting from the
  // user's weights. The focus plane keeps its weight in both runs.
  EXPECT_EQ(calls[0].Weights, (TDoubleVector{1.0, 1.0, 3.0, 1.5}));
  EXPECT_EQ(calls[1].Weights, (TDoubleVector{3.0, 1.0, 1.0, 0.5}));
  for (const TRefitCall& c : calls) {
    EXPECT_FALSE(c.Options.LeaveOneOut);
    EXPECT_EQ(c.Options.Initialization, dinGiven);
    EXPECT_EQ(c.Options.StartCoefficients, d.Coefficients);
    // The SOR start of the first fit is passed on, because the refits start from given
    // coefficients and have no SOR start of their own to compare with.
    EXPECT_DOUBLE_EQ(c.Options.SorStartAstigmatismNm, 7.5);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"reliability check: plane weights 1 of 2 ...",
                                             "reliability check: plane weights 2 of 2 ..."}));
  // The larger of 5.0 and 8.0 nm is kept. It lies above 5 and not above 10, hence the caution in
  // the text.
  EXPECT_DOUBLE_EQ(d.WeightCheckChangeNm, 8.0);
  EXPECT_EQ(d.ReliabilityText,
            "weights x 3 of z > 0 / z < 0 change the wavefront by 5.0 / 8.0 nm RMS (without Z(2,0)): caution");
  EXPECT_THAT(d.Warnings, StartsWith("reliability: weights x 3"));
  EXPECT_DOUBLE_EQ(d.Coefficients[1], 30.0);  // the real fit stays
}

// The refits take the gain the fit estimated; an entered gain stays, and
// without an estimate the planes go as they are.
TEST(CheckPlaneWeights, RefitsTakeTheEstimatedGain) {
  TMeasurementPlaneArray planes = {PlaneAt("i", -1.0), PlaneAt("e", 1.0)};
  // Only the second plane gets a gain and read noise of its own. These must stay at 0.8 and 3.0 in
  // both runs, while the first plane takes 2.5 and 4.0 when the fit has estimated them.
  planes[1].Gain = 0.8;
  planes[1].ReadNoise = 3.0;
  for (const bool estimated : {true, false}) {
    TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 0, kNaN, kNaN);
    d.GainEstimated = estimated;
    d.EstimatedGain = 2.5;
    d.EstimatedReadNoise = 4.0;
    std::vector<std::pair<double, double>> seen;
    CheckPlaneWeightsWith(
        [&](TWavefrontResult&, const TMeasurementPlaneArray& p, const TPupilModel&, const TDiffractionOptions&,
            TDiffractionDiagnostics& cd) {
          for (const TMeasurementPlane& plane : p) seen.emplace_back(plane.Gain, plane.ReadNoise);
          // The refit returns the fit's own modes and coefficients, so the change is zero and just
          // the planes passed in matter.
          cd.ModeN = d.ModeN;
          cd.ModeM = d.ModeM;
          cd.Coefficients = d.Coefficients;
        },
        planes, TPupilModel{}, DefaultDiffractionOptions(), d);
    // Two refits with two planes each are recorded in order, so even entries belong to the first
    // plane and odd ones to the second.
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t k = 0; k < seen.size(); k += 2) {
      EXPECT_EQ(seen[k], estimated ? std::make_pair(2.5, 4.0) : std::make_pair(planes[0].Gain, planes[0].ReadNoise))
          << estimated;
      EXPECT_EQ(seen[k + 1], std::make_pair(0.8, 3.0)) << estimated;
    }
  }
}

// --- Disc shapes on crafted ellipses ------------------------------------------------

constexpr double kPi = 3.14159265358979323846;

// A prepared plane holding a uniform ellipse of elongation (E1, E2) and
// equivalent radius R0 at (Cx, Cy); the two checkerboard halves get
// (E1 +- Split, E2), which gives an elongation noise of Split / sqrt 2.
TPreparedPlane EllipsePlane(int size, double cx, double cy, double r0, double e1, double e2, double split = 0.0) {
  TPreparedPlane p;
  p.Data = TDoubleImage(size, size, 10.0);
  p.Valid = TByteMask(size, size, 1);
  p.ValidCount = size * size;
  p.Background = 10.0;
  for (int r = 0; r < size; ++r)
    for (int c = 0; c < size; ++c) {
      // The sign alternates like a chessboard, so pixels with even and odd c + r see ellipses of
      // slightly different elongation. A measurement that compares the two halves takes the
      // difference as noise, while their mean stays at (E1, E2).
      const double f1 = e1 + (((c + r) & 1) ? -split : split);
      // (E1, E2) is a vector at twice the angle of the long axis, hence the factor 0.5. For (0.03,
      // -0.02) the length e is 0.036 and the axis lies at -16.8 deg.
      const double e = std::hypot(f1, e2), psi = 0.5 * std::atan2(e2, f1);
      // The squared half axes are R0^2 (1 + e) and R0^2 (1 - e), so e = (a2 - b2) / (a2 + b2).
      // With R0 = 48 and e = 0.036 the half axes are 48.86 and 47.13 px. The ellipse is real only
      // for e < 1.
      const double a2 = r0 * r0 * (1.0 + e), b2 = r0 * r0 * (1.0 - e);
      const double u = (c - cx) * std::cos(psi) + (r - cy) * std::sin(psi);
      const double v = -(c - cx) * std::sin(psi) + (r - cy) * std::cos(psi);
      // 100 above the background of 10. Pixels are either inside or outside, with no partial
      // coverage at the edge, which limits how exactly the moments can return the crafted values.
      if (u * u / a2 + v * v / b2 <= 1.0) p.Data[r][c] = 110.0;
    }
  return p;
}

// Goes through the accepted and the refused discs. A refusal has two kinds, told apart by the flag
// cut: a disc too near the border sets it, a disc that is too small or has too few valid pixels
// does not. CheckDiscShapes depends on this difference for its text.
TEST(DiscMoments, ElongationRadiusNoiseAndFailures) {
  double e1, e2, radius, noise;
  bool cut;
  // The pixel grid alone gives an elongation of a few 0.001 at this size.
  ASSERT_TRUE(DiscMoments(EllipsePlane(112, 55.3, 56.6, 48.0, 0.03, -0.02), e1, e2, radius, noise, cut));
  EXPECT_NEAR(e1, 0.03, 0.0015);
  EXPECT_NEAR(e2, -0.02, 0.0015);
  EXPECT_NEAR(radius, 48.0, 0.3);
  EXPECT_LT(noise, 0.002);
  EXPECT_FALSE(cut);
  ASSERT_TRUE(DiscMoments(EllipsePlane(112, 55.3, 56.6, 48.0, 0.0, 0.0, 0.02), e1, e2, radius, noise, cut));
  EXPECT_NEAR(noise, 0.02 / std::sqrt(2.0), 0.002);
  // A disc reaching column 1: cut.
  EXPECT_FALSE(DiscMoments(EllipsePlane(64, 20.0, 32.0, 19.5, 0.0, 0.0), e1, e2, radius, noise, cut));
  EXPECT_TRUE(cut);
  // A refused disc must not leave the values of the previous call behind, since the same variables
  // are used again and again here.
  EXPECT_TRUE(std::isnan(e1) && std::isnan(radius));
  // Reaching row 61 of 64 is not yet cut; 62 is.
  EXPECT_TRUE(DiscMoments(EllipsePlane(64, 32.0, 41.0, 20.0, 0.0, 0.0), e1, e2, radius, noise, cut));
  EXPECT_FALSE(DiscMoments(EllipsePlane(64, 32.0, 42.0, 20.0, 0.0, 0.0), e1, e2, radius, noise, cut));
  EXPECT_TRUE(cut);
  // Below 10 px radius, or fewer than 100 valid pixels: not measured, not cut.
  EXPECT_FALSE(DiscMoments(EllipsePlane(64, 32.0, 32.0, 9.0, 0.0, 0.0), e1, e2, radius, noise, cut));
  EXPECT_FALSE(cut);
  TPreparedPlane few = EllipsePlane(64, 32.0, 32.0, 20.0, 0.0, 0.0);
  few.Valid.Fill(0);
  // Marks 64 pixels in row 20 and 35 in row 21, together 99, one below the limit. ValidCount still
  // says 4096, so the refusal has to come from the mask itself.
  for (int k = 0; k < 99; ++k) few.Valid[20 + k / 64][k % 64] = 1;
  EXPECT_FALSE(DiscMoments(few, e1, e2, radius, noise, cut));
  EXPECT_FALSE(cut);
}

// Four planes at -1, -0.5, 0.5 and 1 mm of a 50 mm f/5 pupil, with the
// elongation of A nm of Z(2,2) plus a common (B1, B2) in pupil coordinates.
struct TDiscSet {
  TMeasurementPlaneArray Planes;
  TIntArray FitPlanes;
  TPreparedPlaneArray Prepared;
  TPlaneGeometryArray Geometry;
  TPupilModel Pupil;
  TPlaneFitArray Fits;
  TDiffractionDiagnostics D;
};

// Elongation that 1 nm of Z(2,2) gives at a defocus of z mm. It falls with 1 / |z| and changes
// sign at the focus: 10 nm give -0.0098 at -1 mm and +0.0196 at 0.5 mm. An elongation of the pupil
// or a drift keeps its sign, and this is how the check separates the two. z must not be 0 when the
// elongation is needed.
double ElongationPerNm(double zMm) { return 39.191835884530846 * 25.0 / (std::fabs(zMm) * 1e6) * (zMm > 0 ? 1 : -1); }

TDiscSet MakeDiscSet(const std::vector<double>& z, double astigmatismNm, double b1, double b2, double split = 0.0) {
  TDiscSet s;
  s.Pupil.DiameterMm = 50.0;
  s.Pupil.FocalLengthMm = 250.0;
  ResetDiffractionDiagnostics(s.D);
  for (std::size_t i = 0; i < z.size(); ++i) {
    s.Planes.push_back(PlaneAt("P" + std::to_string(i + 1), z[i]));
    s.FitPlanes.push_back(static_cast<int>(i));
    TPlaneGeometry g;
    g.Width = g.Height = 112;
    g.PitchXUm = g.PitchYUm = 3.8;
    g.ZMm = z[i];
    s.Geometry.push_back(g);
    s.Prepared.push_back(
        EllipsePlane(112, 55.4, 56.2, 48.0, ElongationPerNm(z[i]) * astigmatismNm + b1, b2, split));
    TPlaneFit f;
    // Rising values 1, 2, 3, 4 make the largest one recognisable: with four planes the warning has
    // to say "chi^2/nu up to 4.0".
    f.ReducedChi2 = 1.0 + i;
    s.Fits.push_back(f);
    TPlaneDiagnostics row;
    row.PlaneIndex = static_cast<int>(i);
    row.Elongation1 = row.Elongation2 = 5.0;  // to see them reset
    s.D.Planes.push_back(row);
  }
  return s;
}

// Runs the check with the modes Z(2,-2), Z(2,0) and Z(2,2). Only the last coefficient varies; the
// 100 nm of defocus must not count as astigmatism. A start of NaN means that there is no SOR start
// to compare with.
void RunDiscShapes(TDiscSet& s, double fittedNm, double startNm = kNaN) {
  CheckDiscShapes(s.Planes, s.FitPlanes, s.Prepared, s.Geometry, startNm, s.Pupil, DefaultDiffractionOptions(),
                  {2, 2, 2}, {-2, 0, 2}, {0.0, 100.0, fittedNm}, s.Fits, s.D);
}

// A cut disc is named in the text and its two elongations are cleared, but the other three planes
// still have to give the 10 nm. The fitted value agrees with them, so no warning may appear.
TEST(CheckDiscShapes, CutDiscIsReportedAndLeftOut) {
  TDiscSet s = MakeDiscSet({-1.0, -0.5, 0.5, 1.0}, 10.0, 0.0, 0.0);
  s.Prepared[1] = EllipsePlane(112, 55.4, 91.0, 20.0, 0.0, 0.0);  // reaches row 111
  RunDiscShapes(s, 10.0);
  EXPECT_THAT(s.D.DiscShapeText, StartsWith("P1: elongation "));
  EXPECT_THAT(s.D.DiscShapeText, HasSubstr("; P2: disc cut by the image border, not used; P3: elongation "));
  EXPECT_TRUE(std::isnan(s.D.Planes[1].Elongation1) && std::isnan(s.D.Planes[1].Elongation2));
  EXPECT_NEAR(s.D.Planes[0].Elongation1, -0.0098, 0.0015);
  EXPECT_NEAR(s.D.EdgeAstigmatismNm, 10.0, 1.5);
  EXPECT_EQ(s.D.Warnings, "");
}

// With planes on a single side the check does not split the elongation into astigmatism and a
// common part. The fitted 40 nm would disagree with the crafted 10 nm, so an estimate made in
// spite of this would show up as a warning.
TEST(CheckDiscShapes, OneSideOfTheFocusGivesNoEdgeAstigmatism) {
  TDiscSet s = MakeDiscSet({-1.0, -0.5}, 10.0, 0.02, 0.0);
  RunDiscShapes(s, 40.0);
  EXPECT_THAT(s.D.DiscShapeText,
              testing::EndsWith("; astigmatism from the disc edges needs planes on both sides of the focus"));
  EXPECT_TRUE(std::isnan(s.D.EdgeAstigmatismNm));
  EXPECT_TRUE(std::isnan(s.D.CommonElongation));
  EXPECT_EQ(s.D.Warnings, "");
  // Only the focus and small discs: nothing measured.
  TDiscSet none = MakeDiscSet({0.0, -0.5}, 0.0, 0.0, 0.0);
  none.Prepared[1] = EllipsePlane(112, 56.0, 56.0, 8.0, 0.0, 0.0);
  RunDiscShapes(none, 0.0);
  EXPECT_EQ(none.D.DiscShapeText, "no defocused disc with a radius >= 10 px");
}

TEST(CheckDiscShapes, CommonElongationAndAstigmatismDisagreement) {
  const std::string common = "all discs are elongated in the same direction by ";
  const std::string disagree = "fitted astigmatism ";
  struct TCase {
    double Astigmatism, B1, B2, Split, Fitted, Start;
    bool CommonWarning, DisagreeWarning;
  };
  const TCase cases[] = {
      // 1 % common elongation with 0.1 % noise.
      {0.0, 0.02, 0.0, 0.002 * std::sqrt(2.0), 0.0, kNaN, true, false},
      // The same along 45 deg.
      {0.0, 0.0, 0.02, 0.002 * std::sqrt(2.0), 0.0, kNaN, true, false},
      // 0.6 %: below the 0.75 % floor.
      {0.0, 0.012, 0.0, 0.0, 0.0, kNaN, false, false},
      // 1 % but a noise of 1 %: not significant.
      {0.0, 0.02, 0.0, 0.02 * std::sqrt(2.0), 0.0, kNaN, false, false},
      // 40 nm fitted against 10 nm from the edges.
      {10.0, 0.0, 0.0, 0.0, 40.0, kNaN, false, true},
      {10.0, 0.0, 0.0, 0.0, 40.0, 12.0, false, true},
      // 22 nm against 10: within 15 nm.
      {10.0, 0.0, 0.0, 0.0, 22.0, kNaN, false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.B1 << " " << c.B2 << " " << c.Split << " " << c.Fitted);
    TDiscSet s = MakeDiscSet({-1.0, -0.5, 0.5, 1.0}, c.Astigmatism, c.B1, c.B2, c.Split);
    RunDiscShapes(s, c.Fitted, c.Start);
    // The tolerances cover the error of the pixel grid, not noise: the ellipses are drawn exactly
    // and the split leaves their mean unchanged.
    EXPECT_NEAR(s.D.CommonElongation, 0.5 * std::hypot(c.B1, c.B2), 0.0015);
    EXPECT_NEAR(s.D.EdgeAstigmatismNm, c.Astigmatism, 1.5);
    EXPECT_EQ(s.D.Warnings.find(common) != std::string::npos, c.CommonWarning) << s.D.Warnings;
    EXPECT_EQ(s.D.Warnings.find(disagree) != std::string::npos, c.DisagreeWarning) << s.D.Warnings;
    for (const TPlaneDiagnostics& row : s.D.Planes) EXPECT_FALSE(std::isnan(row.Elongation1));
    EXPECT_THAT(s.D.DiscShapeText, HasSubstr("; common elongation of all discs "));
    if (c.CommonWarning) {
      EXPECT_THAT(s.D.Warnings, StartsWith(common));
      EXPECT_THAT(s.D.Warnings, HasSubstr(" deg (drift / wind / atmospheric dispersion during the exposure, not "
                                          "astigmatism): the joint fit has no blur model"));
    }
    if (c.DisagreeWarning) {
      EXPECT_THAT(s.D.Warnings, StartsWith(disagree + "40.0 nm disagrees with the disc edges ("));
      // Without a start the warning names only the disc edges. With one, the start is quoted as a
      // second witness against the fitted value.
      EXPECT_THAT(s.D.Warnings, HasSubstr(std::isnan(c.Start) ? " nm), chi^2/nu up to 4.0: the joint fit"
                                                              : " nm) and the SOR start (12.0 nm), chi^2/nu up to 4.0"));
      EXPECT_THAT(s.D.DiscShapeText,
                  HasSubstr(std::isnan(c.Start) ? "fitted 40.0 nm" : "fitted 40.0 nm, SOR start 12.0 nm"));
    }
  }
}

// Elongation is a vector at the double angle, so a plane turned by 30 deg turns it by 60 deg:
// (0.04, 0) becomes (0.02, 0.035). One mirror flips the sign of the second component, and two
// mirrors cancel. The second case fixes the order, mirror first and then the turn: (0, 0.04)
// becomes (0, -0.04) and then (0.035, -0.02).
TEST(CheckDiscShapes, ElongationTurnsIntoPupilCoordinates) {
  const double deg = kPi / 180.0;
  struct TCase {
    double E1, E2, Rotation;
    bool MirrorX, MirrorY;
    double P1, P2;
  } cases[] = {
      {0.04, 0.0, 30 * deg, false, false, 0.04 * std::cos(60 * deg), 0.04 * std::sin(60 * deg)},
      {0.0, 0.04, 30 * deg, true, false, 0.04 * std::sin(60 * deg), -0.04 * std::cos(60 * deg)},
      {0.0, 0.04, 0.0, true, true, 0.0, 0.04},
  };
  for (const auto& c : cases) {
    TDiscSet s = MakeDiscSet({-1.0, 1.0}, 0.0, 0.0, 0.0);
    s.Geometry[0].Rotation = c.Rotation;
    s.Geometry[0].MirrorX = c.MirrorX;
    s.Geometry[0].MirrorY = c.MirrorY;
    s.Prepared[0] = EllipsePlane(112, 55.4, 56.2, 48.0, c.E1, c.E2);
    RunDiscShapes(s, 0.0);
    EXPECT_NEAR(s.D.Planes[0].Elongation1, c.P1, 0.0015);
    EXPECT_NEAR(s.D.Planes[0].Elongation2, c.P2, 0.0015);
  }
}

// --- Planes simulated by the propagator ------------------------------------------------

// Planes of Size px at the positions Z (mm) of a 50 mm f/5 pupil at 550 nm,
// simulated with the pupil that Shape makes of the clean one (its grid kept)
// and prepared; the plan and the clean pupil are those of a fit.
struct TSimulatedSet {
  TMeasurementPlaneArray Planes;
  TPlaneGeometryArray Geometries;
  TPropagationPlan Plan;
  TPupilModel Clean;
  // The pupil the images were made with. It differs from Clean only when a shape is given; the fit
  // is handed Clean, so the difference ends up in the residuals.
  TPupilModel Used;
  TPreparedPlaneArray Prepared;
};

constexpr double kAperture = 50.0, kFocal = 250.0, kLambda = 550.0;

// Builds the set in an order that matters: geometries first, then a plan that fits them, then the
// pupils on the plan's grid, and only then the images and their preparation. The images are made
// with Used, whereas everything passed on to a fit uses Clean.
TSimulatedSet SimulateSet(const std::vector<double>& z, int size, double pitchUm, const TIntArray& modeN,
                          const TIntArray& modeM, const TDoubleVector& coefs,
                          const std::function<TPupilModel(const TPupilModel&)>& shape = nullptr) {
  TSimulatedSet set;
  for (double position : z) {
    TMeasurementPlane plane = PlaneAt(position < 0 ? "intra" : position > 0 ? "extra" : "focus", position);
    plane.Name += FormatFloat("0.0", position);
    plane.Image.Resize(size, size, 0.0);
    plane.PitchXUm = plane.PitchYUm = pitchUm;
    // The axis lies a fraction of a pixel off the image centre, at 55.8 and 55.3 for 112 px, so
    // that an error in the handling of the axis is not hidden by symmetry.
    plane.AxisX = (size - 1) / 2.0 + 0.3;
    plane.AxisY = (size - 1) / 2.0 - 0.2;
    set.Planes.push_back(plane);
    set.Geometries.push_back(PlaneGeometryOf(plane));
  }
  TPlaneImageSimulation simulation;
  simulation.Settings.MinPad = 2;
  simulation.ModeN = modeN;
  simulation.ModeM = modeM;
  simulation.CoefficientsNm = coefs;
  simulation.Flux = 1e6;
  simulation.Background = 50.0;
  std::string message;
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A failed plan is
  // recorded as a failure and the code below still runs.
  EXPECT_TRUE(PlanPropagation(set.Geometries, simulation.Settings, set.Plan, message, kAperture, kFocal, kLambda))
      << message;
  set.Clean = CreatePupilModel(kAperture, 0.0, kFocal, kLambda, set.Plan.PupilSamples, 8);
  set.Used = shape ? shape(set.Clean) : set.Clean;
  // A shaped edge widens the pupil grid, and with it the plan.
  for (int pass = 0; pass < 3 && shape; ++pass) {
    const std::int32_t samples = set.Plan.PupilSamples;
    EXPECT_TRUE(PlanPropagation(set.Geometries, simulation.Settings, set.Plan, message, PupilGridDiameterMm(set.Used),
                                kFocal, kLambda));
    // The same number of samples means that both pupils already sit on the grid of the new plan.
    // Otherwise both are made again, since propagator and pupil must agree in their grid size.
    if (set.Plan.PupilSamples == samples) break;
    set.Clean = CreatePupilModel(kAperture, 0.0, kFocal, kLambda, set.Plan.PupilSamples, 8);
    set.Used = shape(set.Clean);
  }
  SimulatePlaneImages(set.Planes, set.Used, simulation);
  const TObjectiveSettings settings = DefaultObjectiveSettings();
  for (std::size_t p = 0; p < set.Planes.size(); ++p) {
    TPreparedPlane prepared;
    const double radius = BackgroundExclusionRadiusPx(kAperture, kFocal, kLambda, z[p], pitchUm);
    PreparePlane(prepared, set.Planes[p], set.Geometries[p], settings, {}, radius);
    // Set by hand so that a prepared plane can be traced back to its entry in Planes.
    prepared.PlaneIndex = static_cast<int>(p);
    set.Prepared.push_back(prepared);
  }
  return set;
}

// Runs the check on simulated planes as after a fit with Z(2,2) as its only mode and no SOR start.
// The clean pupil goes in, because a fit would not know how the real one was shaped.
void DiscShapesOf(const TSimulatedSet& set, double fittedAstigmatismNm, TDiffractionDiagnostics& d) {
  ResetDiffractionDiagnostics(d);
  TIntArray fitPlanes;
  TPlaneFitArray fits(set.Planes.size());
  for (std::size_t p = 0; p < set.Planes.size(); ++p) {
    fitPlanes.push_back(static_cast<int>(p));
    TPlaneDiagnostics row;
    row.PlaneIndex = static_cast<int>(p);
    d.Planes.push_back(row);
  }
  CheckDiscShapes(set.Planes, fitPlanes, set.Prepared, set.Geometries, kNaN, set.Clean, DefaultDiffractionOptions(),
                  {2}, {2}, {fittedAstigmatismNm}, fits, d);
}

// W020 of 20 and 25 waves at 2.2 and 2.75 mm; discs of 40 and 50 px.
const std::vector<double> kFarPlanes = {-2.75, -2.2, 2.2, 2.75};

// Here the discs come from the propagator and not from an ellipse formula, which tests the factor
// between edge elongation and nanometres independently. Z(4,0) is round and may not appear as
// elongation.
TEST(CheckDiscShapes, SimulatedAstigmatismShowsAtTheDiscEdges) {
  TSimulatedSet set = SimulateSet(kFarPlanes, 112, 5.5, {2, 4}, {2, 0}, {40.0, 30.0});
  TDiffractionDiagnostics d;
  DiscShapesOf(set, 40.0, d);
  EXPECT_NEAR(d.EdgeAstigmatismNm, 40.0, 8.0) << d.DiscShapeText;
  EXPECT_LT(d.CommonElongation, 0.005) << d.DiscShapeText;
  EXPECT_EQ(d.Warnings.find("all discs are elongated"), std::string::npos) << d.Warnings;
  EXPECT_EQ(d.Warnings.find("fitted astigmatism"), std::string::npos) << d.Warnings;
}

// The counterpart: the pupil edge itself is elongated and no astigmatism is present. The
// elongation then has the same sign on both sides of the focus and has to land in
// CommonElongation, not in the astigmatism.
TEST(CheckDiscShapes, ElongatedPupilEdgeIsCommonToBothSides) {
  TSimulatedSet set = SimulateSet(kFarPlanes, 112, 5.5, {4}, {0}, {30.0}, [](const TPupilModel& clean) {
    return CreateShapedPupilModel(clean.Samples, 8, {0.02, 0.0}, kAperture, 0.0, kFocal, kLambda, 0.0, 0.0);
  });
  TDiffractionDiagnostics d;
  DiscShapesOf(set, 0.0, d);
  EXPECT_NEAR(d.CommonElongation, 0.02, 0.004) << d.DiscShapeText;
  EXPECT_THAT(d.Warnings, StartsWith("all discs are elongated in the same direction by "));
}

// --- Pupil mapping and map sampling --------------------------------------------------

TEST(PupilToDetector, InvertsScalesRotatesAndMirrors) {
  TPupilModel pupil;
  pupil.DiameterMm = 50.0;
  pupil.FocalLengthMm = 250.0;
  const double deg = kPi / 180.0;
  struct TCase {
    double Z, Rotation;
    bool MirrorX, MirrorY;
    double X, Y, Column, Row;
  } cases[] = {
      // 1 mm behind the focus the pupil radius is 100 um = 20 px, inverted.
      {1.0, 0.0, false, false, 1.0, 0.0, 20.0, 30.0},
      {1.0, 0.0, false, false, 0.0, 0.5, 40.0, 20.0},
      {-1.0, 0.0, false, false, 1.0, 0.0, 60.0, 30.0},
      {1.0, 90 * deg, false, false, 1.0, 0.0, 40.0, 50.0},
      {1.0, 0.0, true, false, 1.0, 0.5, 60.0, 20.0},
      {1.0, 0.0, false, true, 1.0, 0.5, 20.0, 40.0},
  };
  for (const TCase& c : cases) {
    TPlaneGeometry g;
    g.PitchXUm = 5.0;
    g.PitchYUm = 5.0;
    g.AxisX = 40.0;
    g.AxisY = 30.0;
    g.ZMm = c.Z;
    g.Rotation = c.Rotation;
    g.MirrorX = c.MirrorX;
    g.MirrorY = c.MirrorY;
    double column, row;
    PupilToDetector(g, pupil, c.X, c.Y, column, row);
    EXPECT_NEAR(column, c.Column, 1e-9) << c.Z << " " << c.Rotation << " " << c.X << " " << c.Y;
    EXPECT_NEAR(row, c.Row, 1e-9) << c.Z << " " << c.Rotation << " " << c.X << " " << c.Y;
  }
  // Unequal pitches: each axis by its own.
  TPlaneGeometry g;
  g.PitchXUm = 4.0;
  g.PitchYUm = 10.0;
  g.ZMm = -1.0;
  double column, row;
  PupilToDetector(g, pupil, 1.0, 1.0, column, row);
  // The axis keeps its default of 0, so the numbers are plain offsets: 100 um are 25 columns of 4
  // um and 10 rows of 10 um, with no inversion at z = -1.
  EXPECT_NEAR(column, 25.0, 1e-9);
  EXPECT_NEAR(row, 10.0, 1e-9);
}

TEST(SampleMap, BilinearInsideFailsOutsideAndNextToNaN) {
  TDoubleImage map(4, 3, 0.0);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) map[r][c] = 10.0 * r + c;
  map[0][3] = kNaN;
  double v;
  ASSERT_TRUE(SampleMap(map, 1.25, 0.5, v));
  EXPECT_DOUBLE_EQ(v, 6.25);
  ASSERT_TRUE(SampleMap(map, 3.0, 2.0, v));  // the last pixel itself
  EXPECT_DOUBLE_EQ(v, 23.0);
  ASSERT_TRUE(SampleMap(map, 0.0, 0.0, v));
  EXPECT_DOUBLE_EQ(v, 0.0);
  for (const auto& p : std::vector<std::pair<double, double>>{{-0.01, 1.0}, {3.01, 1.0}, {1.0, 2.01}, {1.0, -1.0},
                                                              {2.5, 0.5}, {kNaN, 1.0}}) {
    EXPECT_FALSE(SampleMap(map, p.first, p.second, v)) << p.first << " " << p.second;
    EXPECT_TRUE(std::isnan(v));
  }
  // A map one pixel wide has no second column to interpolate with, so it fails even at a point on
  // its own pixels.
  EXPECT_FALSE(SampleMap(TDoubleImage(1, 5, 1.0), 0.0, 1.0, v));
}

// --- Residual symmetry -------------------------------------------------------------------

// The fit's solver over the clean pupil with the true coefficients: what
// remains in the residuals is what the pupil used for the data adds.
struct TResidualFit {
  TSolver Solver;
  TDoubleVector Coefficients;
};

// These three lists belong together by index: no defocus error, 10 nm of Z(2,2) and 15 nm of
// Z(4,0). Simulation and fit use the same ones, so the wavefront itself leaves no residual.
const TIntArray kResidualModeN = {2, 2, 4};
const TIntArray kResidualModeM = {0, 2, 0};
const TDoubleVector kResidualCoefficients = {0.0, 10.0, 15.0};

void BuildResidualFit(const TSimulatedSet& set, TResidualFit& fit) {
  fit.Solver.Pupil = set.Clean;
  fit.Solver.Prepared = set.Prepared;
  // The propagator has to exist before the objective, which is given its raw pointer. The solver
  // owns both, so fit has to outlive their use.
  fit.Solver.Propagator = std::make_unique<TMultiPlanePropagator>(set.Clean, set.Geometries, set.Plan);
  fit.Solver.Objective = std::make_unique<TMultiPlaneObjective>(fit.Solver.Propagator.get(), set.Clean, set.Prepared,
                                                                kResidualModeN, kResidualModeM,
                                                                DefaultObjectiveSettings());
  fit.Coefficients = kResidualCoefficients;
}

TSimulatedSet ResidualSet(const std::vector<double>& z, const std::function<TPupilModel(const TPupilModel&)>& shape) {
  // 0.8 mm: discs of 21 px.
  return SimulateSet(z, 56, 3.8, kResidualModeN, kResidualModeM, kResidualCoefficients, shape);
}

// The pupil with zero amplitude where Inside(x, y) holds.
std::function<TPupilModel(const TPupilModel&)> Opaque(const std::function<bool(double, double)>& inside) {
  // The predicate is captured by value, because the returned function is called long after the
  // argument of Opaque is gone.
  return [inside](const TPupilModel& clean) {
    TPupilModel p = clean;
    const int n = p.Samples;
    // Turns sample indices into pupil radii, with the origin midway between the two central
    // samples of an even grid. GridScale is the half width of the grid in pupil radii, so x comes
    // from the column j and y from the row i.
    const double c = (n - 1) / 2.0, s = p.GridScale / (n / 2.0);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (inside((j - c) * s, (i - c) * s)) p.Amplitude[i][j] = 0.0;
    return p;
  };
}

TDiffractionDiagnostics ResidualDiagnostics(TResidualFit& fit, std::int32_t amplitudeOrder = 4) {
  TDiffractionDiagnostics d;
  ResetDiffractionDiagnostics(d);
  CheckResidualSymmetry(fit.Solver, fit.Coefficients, fit.Solver.Pupil, amplitudeOrder, d);
  // The rows are added after the check, for MaskPupilEdgeDefects, which finds the image of a
  // defect row through PlaneIndex. Row k is plane k here because these fits use the planes without
  // leaving one out.
  for (std::int32_t k = 0; k < fit.Solver.Propagator->GetPlaneCount(); ++k) {
    TPlaneDiagnostics row;
    row.PlaneIndex = k;
    d.Planes.push_back(row);
  }
  return d;
}

// Sets the variable before the test body builds its propagator and clears it afterwards, so that
// the setting does not reach tests that follow in the same process.
class ResidualSymmetry : public testing::Test {
 protected:
  void SetUp() override { setenv("RODDIER_MP_GPU", "0", 1); }
  void TearDown() override { unsetenv("RODDIER_MP_GPU"); }
};

TEST_F(ResidualSymmetry, NotAvailableTexts) {
  {
    TResidualFit fit;
    // Two defocused planes are present, but both lie before the focus, and the focus plane cannot
    // replace the other side.
    BuildResidualFit(ResidualSet({-0.8, 0.0, -0.5}, nullptr), fit);
    const TDiffractionDiagnostics d = ResidualDiagnostics(fit);
    EXPECT_EQ(d.ResidualSymmetryText,
              "not available (needs defocused discs >= 10 px on both sides of the focus)");
    EXPECT_TRUE(std::isnan(d.EvenEnergyFraction) && std::isnan(d.OddResidualPercent));
  }
  {
    // Valid pixels only in a 6 x 6 patch at the centre of each disc.
    TResidualFit fit;
    BuildResidualFit(ResidualSet({-0.8, 0.8}, nullptr), fit);
    for (TPreparedPlane& p : fit.Solver.Prepared) {
      p.Valid.Fill(0);
      // Leaves 36 pixels around the axis, out to about 0.15 of the disc radius of 21 px. This is
      // too little of the pupil to compare the two sides, although both planes have discs that are
      // large enough.
      for (int r = 25; r < 31; ++r)
        for (int c = 25; c < 31; ++c) p.Valid[r][c] = 1;
    }
    const TDiffractionDiagnostics d = ResidualDiagnostics(fit);
    EXPECT_EQ(d.ResidualSymmetryText, "not available (too few common valid pupil points)");
    EXPECT_TRUE(d.DefectRadiusPx.empty());
  }
}

// With data and fit on the same pupil, the even part has to stay small and no edge defect may be
// reported. The masking radii are filled in all the same.
TEST_F(ResidualSymmetry, CleanPupilShowsNoDefect) {
  TResidualFit fit;
  BuildResidualFit(ResidualSet({-0.8, 0.0, 0.8}, nullptr), fit);
  const TDiffractionDiagnostics d = ResidualDiagnostics(fit);
  EXPECT_THAT(d.ResidualSymmetryText, StartsWith("even (common to both sides: pupil, scale, blur, spectrum, "
                                                 "detector) "));
  EXPECT_THAT(d.ResidualSymmetryText, HasSubstr("; white noise 0.5)"));
  EXPECT_EQ(d.EdgeDefectText, "");
  EXPECT_TRUE(d.DefectX.empty());
  ASSERT_EQ(d.DefectRadiusPx.size(), 3u);
  // 15 % of the geometric disc radius: 0.8 mm at f/5 gives 80 um or 21.05 px, and so 3.16 px. The
  // focus plane has no disc and gets 0, which means no masking.
  EXPECT_NEAR(d.DefectRadiusPx[0], 0.15 * 0.8 * 100.0 / 3.8, 1e-9);
  EXPECT_EQ(d.DefectRadiusPx[1], 0.0);  // the focus
  EXPECT_LT(d.EvenResidualPercent, 3.0);
  // Orders 1 to 4 have 2 + 3 + 4 + 5 = 14 modes; the constant term is left out.
  EXPECT_EQ(d.EvenAmplitudeN.size(), 14u);  // (1, -1) .. (4, 4)
  EXPECT_EQ(d.EvenAmplitudeN.front(), 1);
}

// Follows one defect through the whole chain: an opaque spot in the pupil, its detection in the
// residuals, its positions in each plane and the circles cut into the masks.
TEST_F(ResidualSymmetry, OpaqueChipAtTheEdgeIsFoundAndMasked) {
  // The chip is centred at 0.95 pupil radii and has a radius of 0.15, so it spans 0.80 to 1.10,
  // the width of the edge band named in the text.
  const double chipX = 0.95 * std::cos(0.7), chipY = 0.95 * std::sin(0.7);
  const auto chip = Opaque([&](double x, double y) { return std::hypot(x - chipX, y - chipY) < 0.15; });
  const std::vector<double> z = {-0.8, 0.8};
  const TSimulatedSet set = ResidualSet(z, chip);
  const TSimulatedSet clean = ResidualSet(z, nullptr);
  TResidualFit fit;
  BuildResidualFit(set, fit);
  const TDiffractionDiagnostics d = ResidualDiagnostics(fit);
  ASSERT_THAT(d.EdgeDefectText, testing::MatchesRegex("[0-9]+\\.[0-9] % of the edge band \\(0\\.8 \\.\\. 1\\.1\\) "
                                                      "differs on both sides of the focus \\(limit [0-9]+ % of the "
                                                      "level\\)"))
      << d.ResidualSymmetryText;
  const std::size_t points = d.DefectX.size(), rows = z.size();
  ASSERT_GT(points, 0u);
  // For each defect point there is one column and row pair per plane, the planes running fastest.
  ASSERT_EQ(d.DefectPositions.size(), 2 * points * rows);
  for (std::size_t p = 0; p < points; ++p) EXPECT_LT(std::hypot(d.DefectX[p] - chipX, d.DefectY[p] - chipY), 0.3);  // chip and smoothing

  // The chip's image in each plane: the centroid of the light it takes away.
  for (std::size_t k = 0; k < rows; ++k) {
    const TDoubleImage& a = clean.Planes[k].Image;
    const TDoubleImage& b = set.Planes[k].Image;
    double peak = 0.0;
    for (int r = 0; r < a.Height(); ++r)
      for (int c = 0; c < a.Width(); ++c) peak = std::max(peak, a[r][c] - b[r][c]);
    double sw = 0, sx = 0, sy = 0;
    for (int r = 0; r < a.Height(); ++r)
      for (int c = 0; c < a.Width(); ++c) {
        const double w = a[r][c] - b[r][c];
        // Drops the weak differences that diffraction spreads over the disc, which would pull the
        // centroid away from the chip.
        if (w < 0.3 * peak) continue;
        sw += w;
        sx += w * c;
        sy += w * r;
      }
    double mx = 0, my = 0;
    for (std::size_t p = 0; p < points; ++p) {
      mx += d.DefectPositions[2 * (p * rows + k)] / points;
      my += d.DefectPositions[2 * (p * rows + k) + 1] / points;
    }
    // The chip centre (0.727, 0.612) lies 15.3 columns and 12.9 rows from the axis (27.8, 27.3).
    // The disc is inverted behind the focus, so it falls near (43.1, 40.2) at -0.8 mm and near
    // (12.5, 14.4) at 0.8 mm. A mistaken sign would miss by far more than 2 px.
    EXPECT_NEAR(mx, sx / sw, 2.0) << "plane " << k;
    EXPECT_NEAR(my, sy / sw, 2.0) << "plane " << k;
  }

  // Masking: circles of 15 % of each disc radius in copies of the masks.
  TMeasurementPlaneArray masked;
  ASSERT_TRUE(MaskPupilEdgeDefects(set.Planes, d, masked));
  for (std::size_t k = 0; k < rows; ++k) {
    EXPECT_TRUE(set.Planes[k].Mask.Empty());
    const double radius = 0.15 * 0.8 * 100.0 / 3.8;
    EXPECT_DOUBLE_EQ(d.DefectRadiusPx[k], radius);
    const TByteMask& m = masked[k].Mask;
    ASSERT_TRUE(m.SameSize(56, 56));
    for (int r = 0; r < 56; ++r)
      for (int c = 0; c < 56; ++c) {
        bool inside = false;
        for (std::size_t p = 0; p < points; ++p)
          inside = inside || std::hypot(c - d.DefectPositions[2 * (p * rows + k)],
                                        r - d.DefectPositions[2 * (p * rows + k) + 1]) <= radius;
        // Checks both directions: a pixel is masked exactly when it lies within the radius of at
        // least one defect point, with the limit itself included. Overlapping circles simply
        // merge.
        EXPECT_EQ(m[r][c] == 0, inside) << k << ": " << c << "," << r;
      }
  }
}

TEST_F(ResidualSymmetry, BroadEdgeDefectIsNotLocal) {
  // The outer tenth of the aperture missing over 40 % of its circumference.
  const auto broad = Opaque([](double x, double y) { return std::hypot(x, y) > 0.88 && std::fabs(std::atan2(y, x)) < 1.26; });
  const TSimulatedSet set = ResidualSet({-0.8, 0.8}, broad);
  TResidualFit fit;
  BuildResidualFit(set, fit);
  const TDiffractionDiagnostics d = ResidualDiagnostics(fit);
  EXPECT_THAT(d.EdgeDefectText, testing::MatchesRegex("[0-9]+ % of the edge band differs on both sides - not local "
                                                      "defects"))
      << d.ResidualSymmetryText;
  // The point lists are emptied while the radii stay. MaskPupilEdgeDefects therefore has to go by
  // the points, and returns false without touching its output.
  EXPECT_TRUE(d.DefectX.empty() && d.DefectY.empty() && d.DefectPositions.empty());
  EXPECT_EQ(d.DefectRadiusPx.size(), 2u);
  TMeasurementPlaneArray masked;
  EXPECT_FALSE(MaskPupilEdgeDefects(set.Planes, d, masked));
  EXPECT_TRUE(masked.empty());
}

// A smooth fall of the amplitude towards the edge acts alike on both sides of the focus, so it has
// to come out of the even residuals as a Z(2,0) term of the amplitude.
TEST_F(ResidualSymmetry, TaperedPupilGivesAnEvenLogAmplitude) {
  const auto taper = [](const TPupilModel& clean) {
    TPupilModel p = clean;
    p.AmplitudeModeN = {2};
    p.AmplitudeModeM = {0};
    p.AmplitudeCoefficients = {-0.1};
    return RebuildPupilModel(p, clean.Samples, 8);
  };
  TResidualFit fit;
  BuildResidualFit(ResidualSet({-0.8, 0.8}, taper), fit);
  const TDiffractionDiagnostics d = ResidualDiagnostics(fit, 2);
  ASSERT_EQ(d.EvenAmplitudeN, (TIntArray{1, 1, 2, 2, 2}));
  ASSERT_EQ(d.EvenAmplitudeM, (TIntArray{-1, 1, -2, 0, 2}));
  // Index 3 is (2, 0) in the mode list checked just above. The estimate needs the right sign and
  // may be off by a factor of 2 from the -0.1 put in; the other modes have to stay below 30 % of
  // it.
  const double estimate = d.EvenAmplitudeCoefficients[3];
  EXPECT_LT(estimate, -0.05) << d.ResidualSymmetryText;
  EXPECT_GT(estimate, -0.2);
  for (std::size_t k = 0; k < 5; ++k)
    if (k != 3) {
      EXPECT_LT(std::fabs(d.EvenAmplitudeCoefficients[k]), 0.3 * std::fabs(estimate)) << k;
    }
  EXPECT_GT(d.EvenEnergyFraction, 0.5) << d.ResidualSymmetryText;
}

// The refits run on the CPU like the residual fits.
class PlaneWeightRefits : public ResidualSymmetry {};

// Runs the real refits and not a scripted one: on a set that fits well, tripling one side may move
// the wavefront by less than 1 nm.
TEST_F(PlaneWeightRefits, CleanSetRatesReliable) {
  const TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  TDiffractionOptions options = CoreFitOptions(4);
  options.OutputRadiusPx = -1;
  options.Initialization = dinGiven;
  TIntArray n, m;
  DiffractionModeList(4, n, m);
  // The start is filled by matching (n, m), since the two mode lists need not have the same order.
  // Modes that the core set lacks start at 0.
  options.StartCoefficients.assign(n.size(), 0.0);
  for (std::size_t k = 0; k < n.size(); ++k)
    for (std::size_t t = 0; t < CoreFitModeN.size(); ++t)
      if (n[k] == CoreFitModeN[t] && m[k] == CoreFitModeM[t]) options.StartCoefficients[k] = CoreFitCoefficients[t];
  TWavefrontResult result;
  TDiffractionDiagnostics d;
  FitNoiseModel(result, set.Planes, set.Pupil, options, d);
  // Kept to show that the refits work on copies: neither the coefficients of the real fit nor its
  // warnings may change when the rating is reliable.
  const TDoubleVector fitted = d.Coefficients;
  const std::string warnings = d.Warnings;
  CheckPlaneWeights(set.Planes, set.Pupil, options, d);
  EXPECT_LT(d.WeightCheckChangeNm, 1.0);
  EXPECT_THAT(d.ReliabilityText, StartsWith("weights x 3 of z > 0 / z < 0 change the wavefront by "));
  EXPECT_THAT(d.ReliabilityText, testing::EndsWith(" nm RMS (without Z(2,0)): reliable"));
  EXPECT_EQ(d.Warnings, warnings);
  EXPECT_EQ(d.Coefficients, fitted);
}

// --- Edge-defect masking ----------------------------------------------------------

TEST(MaskPupilEdgeDefects, ZeroesCirclesInCopiesOfTheFitRowsMasks) {
  TMeasurementPlaneArray planes = {PlaneAt("off", -2.0), PlaneAt("i", -1.0), PlaneAt("e", 1.0)};
  for (TMeasurementPlane& p : planes) p.Image = TDoubleImage(20, 16, 1.0);
  planes[2].Mask = TByteMask(20, 16, 1);
  // A pixel that is masked beforehand shows that an existing mask is extended and not replaced by
  // a new one.
  planes[2].Mask[0][0] = 0;
  TDiffractionDiagnostics d;
  ResetDiffractionDiagnostics(d);
  TPlaneDiagnostics row;
  row.PlaneIndex = 1;
  d.Planes.push_back(row);
  row.PlaneIndex = 2;
  d.Planes.push_back(row);
  d.DefectX = {0.9, -0.9};
  d.DefectY = {0.0, 0.1};
  d.DefectRadiusPx = {2.0, 1.5};
  // Point p, row i at 2 (p x rows + i); the second point of row 1 lies
  // outside its image and is clipped.
  d.DefectPositions = {5.0, 5.0, 10.0, 8.0, 18.5, 14.2, 30.0, 30.0};
  // Compared after the call to show that the input stays as it was when the output is another
  // array.
  const TMeasurementPlaneArray given = planes;
  TMeasurementPlaneArray masked;
  ASSERT_TRUE(MaskPupilEdgeDefects(planes, d, masked));
  EXPECT_EQ(planes[1].Mask, given[1].Mask);  // the given planes keep theirs
  EXPECT_TRUE(planes[1].Mask.Empty());
  ASSERT_EQ(masked.size(), 3u);
  EXPECT_TRUE(masked[0].Mask.Empty());
  // Counts the masked pixels and, if asked, lists them as (column, row) in row order.
  auto zeros = [](const TByteMask& m, std::vector<std::pair<int, int>>* where) {
    int count = 0;
    for (int r = 0; r < m.Height(); ++r)
      for (int c = 0; c < m.Width(); ++c)
        if (!m[r][c]) {
          ++count;
          if (where) where->push_back({c, r});
        }
    return count;
  };
  // Row 0: radius 2 at (5, 5): 13 pixels; at (18.5, 14.2) clipped at the corner.
  const TByteMask& m1 = masked[1].Mask;
  ASSERT_TRUE(m1.SameSize(20, 16));
  int expected = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 20; ++c) {
      const bool in = (c - 5.0) * (c - 5.0) + (r - 5.0) * (r - 5.0) <= 4.0 ||
                      (c - 18.5) * (c - 18.5) + (r - 14.2) * (r - 14.2) <= 4.0;
      EXPECT_EQ(m1[r][c] == 0, in) << c << "," << r;
      expected += in;
    }
  EXPECT_EQ(zeros(m1, nullptr), expected);
  // Row 1: its own mask kept, radius 1.5 at (10, 8): 9 pixels; (30, 30) is outside.
  std::vector<std::pair<int, int>> where;
  // One pixel was masked before. The circle adds 3 x 3 pixels, since the diagonal neighbours at
  // 1.41 still lie within 1.5. The point at (30, 30) adds none.
  EXPECT_EQ(zeros(masked[2].Mask, &where), 1 + 9);
  EXPECT_EQ(where.front(), std::make_pair(0, 0));
}

// A result of false means that the output was left alone, which the plane named "untouched" makes
// visible. A result of true means that the output holds the planes, even if no mask had to be
// made.
TEST(MaskPupilEdgeDefects, ActsOnlyOnConsistentDefectLists) {
  TMeasurementPlaneArray planes = {PlaneAt("i", -1.0), PlaneAt("e", 1.0)};
  for (TMeasurementPlane& p : planes) p.Image = TDoubleImage(8, 8, 1.0);
  TDiffractionDiagnostics d;
  ResetDiffractionDiagnostics(d);
  TPlaneDiagnostics row;
  d.Planes = {row, row};
  // Only the second row gets an index. The first relies on the default being 0, which the in-place
  // part below confirms by finding its circle in planes[0].
  d.Planes[1].PlaneIndex = 1;
  d.DefectRadiusPx = {1.0, 1.0};
  const TMeasurementPlaneArray sentinel = {PlaneAt("untouched", 3.0)};
  TMeasurementPlaneArray out = sentinel;
  // No defect points (the broad-defect case): nothing masked.
  d.DefectPositions = {1, 1, 2, 2};
  EXPECT_FALSE(MaskPupilEdgeDefects(planes, d, out));
  EXPECT_EQ(out[0].Name, "untouched");
  // Positions that do not match points x rows.
  d.DefectX = {1.0};
  d.DefectY = {0.0};
  // One point and two rows need four numbers. With just two, reading on would run past the end of
  // the list, so the call has to refuse.
  d.DefectPositions = {1, 1};
  EXPECT_FALSE(MaskPupilEdgeDefects(planes, d, out));
  EXPECT_EQ(out[0].Name, "untouched");
  // Consistent lists with no radius: true, masks unchanged (none made).
  d.DefectPositions = {1, 1, 2, 2};
  // A radius of 0 has to be skipped explicitly. With a plain test of distance <= radius, the point
  // at (1, 1) would still mask its own pixel, and focus planes carry this radius.
  d.DefectRadiusPx = {0.0, 0.0};
  ASSERT_TRUE(MaskPupilEdgeDefects(planes, d, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].Mask.Empty());
  // In place: the same array as input and output.
  d.DefectRadiusPx = {1.0, 0.0};
  // Input and output are one object here, so the output must not be cleared before the input has
  // been read. Around (1, 1) a radius of 1 reaches the direct neighbours, such as row 1, column 2,
  // but not (3, 3).
  ASSERT_TRUE(MaskPupilEdgeDefects(planes, d, planes));
  EXPECT_EQ(planes[0].Mask[1][1], 0);
  EXPECT_EQ(planes[0].Mask[1][2], 0);
  EXPECT_EQ(planes[0].Mask[3][3], 1);
  EXPECT_TRUE(planes[1].Mask.Empty());
}

}  // namespace
