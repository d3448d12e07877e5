#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "OrvoText.h"
#include "RoddierReliability.h"

namespace {

using testing::HasSubstr;
using testing::StartsWith;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// --- Plane-weight verdict -----------------------------------------------------

// Diagnostics after a fit pass: two defocused rows with chi^2/nu, the fitted
// astigmatism and the start, as the verdict reads them.
TDiffractionDiagnostics FittedDiagnostics(double chi1, double chi2, double astigmatismNm, double startNm,
                                          double commonElongation) {
  TDiffractionDiagnostics d;
  ResetDiffractionDiagnostics(d);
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
    RatePlaneWeightCheck(c.D1, c.D2, c.Model, d);
    EXPECT_DOUBLE_EQ(d.WeightCheckChangeNm, c.Change);
    EXPECT_EQ(d.ReliabilityText, c.Text);
    EXPECT_EQ(d.Warnings, c.Warning);
  }
}

TEST(PlaneWeightVerdict, UnmeasuredChangeCountsAsUnreliable) {
  TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 0, kNaN, kNaN);
  d.Warnings = "earlier";
  RatePlaneWeightCheck(kNaN, 2.0, dvmBackground, d);
  EXPECT_TRUE(std::isnan(d.WeightCheckChangeNm));
  EXPECT_THAT(d.ReliabilityText, HasSubstr("UNRELIABLE, use DM / SOR"));
  EXPECT_THAT(d.Warnings, StartsWith("earlier; RESULT UNRELIABLE, use DM / SOR: "));
}

TEST(PlaneWeightVerdict, OwnWarningsRateTheMultiPlaneResult) {
  const struct {
    double D1, D2;
    TRoddierReliability Level;
  } cases[] = {{4.0, 6.5, rrLimited}, {12.0, 1.0, rrLow}, {1.0, 2.0, rrHigh}};
  for (const auto& c : cases) {
    TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 0, kNaN, kNaN);
    RatePlaneWeightCheck(c.D1, c.D2, dvmBackground, d);
    TRoddierReliabilityInput in = DefaultReliabilityInput(rkMultiPlane);
    in.AcceptedCount = 3;
    in.PositionCount = 3;
    in.AnalysisWarnings = d.Warnings;
    EXPECT_EQ(RoddierEvaluateReliability(in), c.Level) << d.Warnings;
  }
}

// --- CheckPlaneWeights with a stand-in refit ---------------------------------------

TMeasurementPlane PlaneAt(const std::string& name, double zMm) {
  TMeasurementPlane p = DefaultMeasurementPlane(name);
  if (!std::isnan(zMm)) SetPlanePosition(p, zMm, ppsExplicit, 0.0);
  return p;
}

struct TRefitCall {
  TDoubleVector Weights;
  TDiffractionOptions Options;
};

TEST(CheckPlaneWeights, NotAvailableWithoutBothSidesOrUserWeights) {
  const std::string text = "not available (needs known positions on both sides of the focus and user weights)";
  TDiffractionOptions options = DefaultDiffractionOptions();
  TDiffractionOptions noWeights = options;
  noWeights.UserWeights = false;
  TDiffractionOptions unknownOffset = options;
  unknownOffset.PositionMode = dpoUnknownFocusOffset;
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
    EXPECT_TRUE(std::isnan(d.WeightCheckChangeNm) || d.WeightCheckChangeNm == 0.0);
  }
}

TEST(CheckPlaneWeights, TriplesOneSideAtATimeAndMeasuresTheChangeWithoutDefocus) {
  TMeasurementPlaneArray planes = {PlaneAt("i", -1.0), PlaneAt("f", 0.0), PlaneAt("e", 1.0), PlaneAt("e2", 2.0)};
  planes[3].Weight = 0.5;
  TDiffractionOptions options = DefaultDiffractionOptions();
  options.LeaveOneOut = true;
  options.Initialization = dinMultiStart;
  TDiffractionDiagnostics d = FittedDiagnostics(1, 1, 10.0, 7.5, kNaN);
  std::vector<TRefitCall> calls;
  std::vector<std::string> steps;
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
        cd.Coefficients = {0.0, 30.0 + 50.0, 10.0, 4.0, -3.0};  // Z(2,0) moved: not counted
        cd.Coefficients[calls.size() == 1 ? 3 : 4] += calls.size() == 1 ? 3.0 : 8.0;
        if (calls.size() == 1) cd.Coefficients[0] = 4.0;  // 3, 4: 5 nm
      },
      planes, TPupilModel{}, options, d);
  DiffractionProgress = nullptr;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Weights, (TDoubleVector{1.0, 1.0, 3.0, 1.5}));
  EXPECT_EQ(calls[1].Weights, (TDoubleVector{3.0, 1.0, 1.0, 0.5}));
  for (const TRefitCall& c : calls) {
    EXPECT_FALSE(c.Options.LeaveOneOut);
    EXPECT_EQ(c.Options.Initialization, dinGiven);
    EXPECT_EQ(c.Options.StartCoefficients, d.Coefficients);
    EXPECT_DOUBLE_EQ(c.Options.SorStartAstigmatismNm, 7.5);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"reliability check: plane weights 1 of 2 ...",
                                             "reliability check: plane weights 2 of 2 ..."}));
  EXPECT_DOUBLE_EQ(d.WeightCheckChangeNm, 8.0);
  EXPECT_EQ(d.ReliabilityText,
            "weights x 3 of z > 0 / z < 0 change the wavefront by 5.0 / 8.0 nm RMS (without Z(2,0)): caution");
  EXPECT_THAT(d.Warnings, StartsWith("reliability: weights x 3"));
  EXPECT_DOUBLE_EQ(d.Coefficients[1], 30.0);  // the real fit stays
}

// --- Edge-defect masking ----------------------------------------------------------

TEST(MaskPupilEdgeDefects, ZeroesCirclesInCopiesOfTheFitRowsMasks) {
  TMeasurementPlaneArray planes = {PlaneAt("off", -2.0), PlaneAt("i", -1.0), PlaneAt("e", 1.0)};
  for (TMeasurementPlane& p : planes) p.Image = TDoubleImage(20, 16, 1.0);
  planes[2].Mask = TByteMask(20, 16, 1);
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
  const TMeasurementPlaneArray given = planes;
  TMeasurementPlaneArray masked;
  ASSERT_TRUE(MaskPupilEdgeDefects(planes, d, masked));
  EXPECT_EQ(planes[1].Mask, given[1].Mask);  // the given planes keep theirs
  EXPECT_TRUE(planes[1].Mask.Empty());
  ASSERT_EQ(masked.size(), 3u);
  EXPECT_TRUE(masked[0].Mask.Empty());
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
  EXPECT_EQ(zeros(masked[2].Mask, &where), 1 + 9);
  EXPECT_EQ(where.front(), std::make_pair(0, 0));
}

TEST(MaskPupilEdgeDefects, ActsOnlyOnConsistentDefectLists) {
  TMeasurementPlaneArray planes = {PlaneAt("i", -1.0), PlaneAt("e", 1.0)};
  for (TMeasurementPlane& p : planes) p.Image = TDoubleImage(8, 8, 1.0);
  TDiffractionDiagnostics d;
  ResetDiffractionDiagnostics(d);
  TPlaneDiagnostics row;
  d.Planes = {row, row};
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
  d.DefectPositions = {1, 1};
  EXPECT_FALSE(MaskPupilEdgeDefects(planes, d, out));
  EXPECT_EQ(out[0].Name, "untouched");
  // Consistent lists with no radius: true, masks unchanged (none made).
  d.DefectPositions = {1, 1, 2, 2};
  d.DefectRadiusPx = {0.0, 0.0};
  ASSERT_TRUE(MaskPupilEdgeDefects(planes, d, out));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].Mask.Empty());
  // In place: the same array as input and output.
  d.DefectRadiusPx = {1.0, 0.0};
  ASSERT_TRUE(MaskPupilEdgeDefects(planes, d, planes));
  EXPECT_EQ(planes[0].Mask[1][1], 0);
  EXPECT_EQ(planes[0].Mask[1][2], 0);
  EXPECT_EQ(planes[0].Mask[3][3], 1);
  EXPECT_TRUE(planes[1].Mask.Empty());
}

}  // namespace
