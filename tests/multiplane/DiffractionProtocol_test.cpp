/*
 * Checks the text report of a multi-plane reconstruction, built from a task, its diagnostics and a
 * wavefront result. Hand-made inputs with fixed values go through the formatter, and the text is
 * compared with a stored file, with a literal for empty diagnostics, or line by line. The creation
 * time is masked before whole texts are compared, as it differs on each run. The stored file
 * depends on the values in the hand-made builders, so a change there means writing it anew.
 */
#include "DiffractionProtocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Marks a value as not available, such as a blur that was not fitted or an unknown focus offset.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Three planes for three kinds of input row: a given position with its sigma, a disabled plane
// without a position but with its own wavelength, and a name too long for its column.
TDiffractionTaskData HandMadeTask() {
  TDiffractionTaskData task = DefaultDiffractionTask();
  task.ApertureMm = 254;
  task.FocalLengthMm = 1200;
  task.Obstruction = 0.33;
  task.Binning = 2;
  task.WavelengthNm = 532.1;
  task.GainElectronsPerADU = 1.25;
  task.ReadNoiseElectrons = 3.5;
  task.SaturationADU = 65000;
  task.Options.Order = 4;
  AddTaskPlane(task, "/data/night/intra.fits");
  task.Planes[0].HasPosition = true;
  task.Planes[0].PositionMm = -1.5;
  task.Planes[0].PositionSource = ppsExplicit;
  task.Planes[0].PositionSigmaMm = 0.05;
  AddTaskPlane(task, "/data/night/focus.fits");
  task.Planes[1].Use = false;
  task.Planes[1].PositionSource = ppsFocuser;  // no position: the source is not shown
  task.Planes[1].Weight = 0.5;
  task.Planes[1].WavelengthNm = 656.3;
  AddTaskPlane(task, "/data/night/a plane name longer than the column.fits");
  task.Planes[2].HasPosition = true;
  task.Planes[2].PositionMm = 1.5;
  task.Planes[2].PositionSource = ppsDiscEstimate;
  task.Planes[2].Weight = 2;
  return task;
}

// Has two rows for the three task planes, because the disabled one takes no part in the fit. The
// texts therefore speak of plane 1 and plane 3, which are task numbers and not row numbers.
TDiffractionDiagnostics HandMadeDiagnostics() {
  TDiffractionDiagnostics d;
  TPlaneDiagnostics row;
  row.Name = "intra.fits";
  row.PositionMm = -1.5;
  row.Kind = plkIntra;
  row.ValidPixels = 1234;
  row.ChiSquarePerDof = 1.0234;
  row.Alpha = 12345.678;
  row.Background = 101.25;
  row.ShiftX = 0.125;
  row.ShiftY = -0.5;
  row.PositionCorrectionMm = 0.00123;
  row.PositionSigmaMm = 0.05;
  row.BlurSigma1Px = row.BlurSigma2Px = row.BlurAngleDeg = kNaN;
  d.Planes.push_back(row);
  // Clears the fields of the first row. Without it the second would inherit the position
  // correction, and its line could not read "fixed".
  row = TPlaneDiagnostics();
  row.Name = "a plane name longer than the column.fits";
  row.PositionMm = 1.5;
  row.Kind = plkExtra;
  row.ValidPixels = 2345;
  row.ChiSquarePerDof = 0.987;
  row.Alpha = 2.5e-3;
  row.Background = -3.456;
  row.ShiftX = 1.5;
  row.ShiftY = 2.25;
  row.Note = "3 saturated px";
  row.BlurSigma1Px = 1.234;
  row.BlurSigma2Px = 0.5;
  row.BlurAngleDeg = 30.4;
  d.Planes.push_back(row);
  d.PlaneCount = 2;
  d.DistinctPositions = 2;
  d.StartText = "SOR pair (plane 1, plane 3)";
  d.ModeCount = 12;
  d.FixedText = "piston and tilt; pupil from the task";
  d.StopReason = "converged (relative decrease)";
  d.ComputeBackend = "CPU";
  d.ComputeDetail = "6 threads";
  d.Warnings = "1 disabled plane(s) ignored; low signal in plane 3";
  d.StartCriterion = 12345.6789;
  d.FinalCriterion = 0.00123456;
  d.ElapsedMs = 12345;
  // Five entries share one n while m runs from -2 to 2. The last, k = 12, gives n = 2 + 12 / 5 =
  // 4, m = 12 % 5 - 2 = 0 and 10.125 * 6 = 60.75, the line expected as "Z(4,0) 60.75".
  for (int k = 0; k < 13; ++k) {
    d.ModeN.push_back(2 + k / 5);
    d.ModeM.push_back(k % 5 - 2);
    d.Coefficients.push_back(10.125 * (k - 6));
  }
  d.GridText = "propagation focal scale\n  plane 1: z -1.5000 mm\n  plane 3: z +1.5000 mm";
  d.Evaluations = 77;
  d.FocusOffsetMm = 0.0123;
  d.PositionsText = "calibrated, 2 sides of the focus";
  d.NoiseText = "gain 1.25 e/ADU (given); read noise 3.5 e";
  d.ReliabilityText = "stable against reweighting";
  d.ResidualSymmetryText = "even 12 %, odd 3 %";
  d.PositionCheckText = "plane 1 agrees; plane 3 agrees";
  d.ObstructionText = "0.33 (task)";
  return d;
}

// Several values have a third decimal that rounds up, so the two decimals of the report show
// rounding and not truncation: 45.678 becomes 45.68.
TWavefrontResult HandMadeResult() {
  TWavefrontResult r;
  r.RMS = 45.678;
  r.PV = 234.5;
  r.RMSIncluded = 30.126;
  r.PVIncluded = 150.257;
  return r;
}

// The "Created" line stands for the current time.
std::string Masked(std::string text) {
  const std::size_t start = text.find("\nCreated ");
  if (start == std::string::npos) return text;
  // The search starts one past the match, because the match itself begins with a line break and
  // would otherwise be found again.
  const std::size_t end = text.find('\n', start + 1);
  return text.substr(0, start) + "\nCreated (time)" + text.substr(end);
}

// Falls back to the working directory when the variable is unset, so the tests can be started from
// the top of the source tree.
std::string GoldenPath() {
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  return std::string(source ? source : ".") + "/tests/multiplane/golden/protocol.txt";
}

// The second pass switches to a locale with a decimal comma and must give the same text, so number
// formatting may not follow the locale.
TEST(DiffractionProtocol, GoldenProtocolAlsoUnderACommaLocale) {
  for (bool comma : {false, true}) {
    if (comma) UseCommaLocale();
    const std::string text =
        DiffractionProtocolText(HandMadeTask(), HandMadeDiagnostics(), HandMadeResult(), "1.2.3.4");
    // Compares the year alone, since the clock moves on between the two calls; the form of the
    // full time is checked by the pattern below.
    EXPECT_THAT(text, HasSubstr("\nCreated " + FormatNowLocal("yyyy-mm-dd").substr(0, 4)));
    EXPECT_THAT(SplitLines(text)[1], MatchesRegex("Created [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    // Rewrites the stored file on request, in the classic pass alone, so that a locale fault
    // cannot get into it. The comparison after it then reads what was just written.
    if (std::getenv("ORVO_WRITE_GOLDEN") && !comma) {
      ASSERT_TRUE(OrvoWriteWholeFile(GoldenPath(), Masked(text)));
    }
    EXPECT_EQ(Masked(text), ReadWholeFile(GoldenPath())) << (comma ? "comma locale" : "classic locale");
  }
  // The locale outlives this test, so it is set back for those that follow.
  UseClassicLocale();
}

// The literal shows which lines appear without any data: headings remain, empty texts leave their
// label, and there are no warnings or coefficient lines.
TEST(DiffractionProtocol, EmptyDiagnosticsStillGiveTheFixedLines) {
  TDiffractionDiagnostics d;
  // The expected text has no focus offset line, so NaN suppresses it instead of being printed.
  d.FocusOffsetMm = kNaN;
  TDiffractionTaskData task = DefaultDiffractionTask();
  AddTaskPlane(task, "");
  const std::string text = Masked(DiffractionProtocolText(task, d, TWavefrontResult(), ""));
  EXPECT_EQ(text,
            "Joint multi-plane diffraction reconstruction - \n"
            "Created (time)\n"
            "\n"
            "Instrument: aperture 200 mm, focal length 1000 mm, central obstruction 0, pixel 3.76 um x binning 1, "
            "wavelength 550 nm\n"
            "Measurement: gain 0 e/ADU, read noise 0 e, saturation 0 ADU (0 = unknown)\n"
            "\n"
            "Input planes (z < 0 intra, z = 0 reference focus, z > 0 extra):\n"
            "  1. [used]     , z unknown, weight 1\n"
            "\n"
            "Planes in the fit: 0, distinct positions: 0\n"
            "Positions: \n"
            "Grid:\n"
            "  \n"
            "Start: \n"
            "Optimised modes: 0 (Zernike n = 2..8, piston and tilt fixed); radial order 8\n"
            "Criterion J: start 0.0000E+00, final 0.0000E+00; 0 evaluations; stop: \n"
            "Compute: , , 0.0 s\n"
            "\n"
            "Per plane:\n"
            "  plane                     z [mm]  kind   valid px  chi^2/nu   alpha        b [ADU]   shift x/y [px]   "
            "dz [mm] (sigma)\n"
            "  chi^2/nu ~ 1 when the variance model describes the noise; >> 1 = model or data problem\n"
            "\n"
            "Wavefront (OPD, RMS-normalised circle Zernike terms of the fit, nm, before autocollimation):\n"
            "Map: RMS 0.00 nm, PV 0.00 nm (all fitted modes); quality map (removed modes per settings) RMS 0.00 nm, "
            "PV 0.00 nm\n"
            "One joint fit: the Student intervals and pair statistics of the MultiFrame pair analysis do not apply.\n");
}

// Starts from the common inputs and changes two things: autocollimation is on, and the first plane
// has a name shorter than its column.
TEST(DiffractionProtocol, RowsListsAndCoefficientLines) {
  TDiffractionTaskData task = HandMadeTask();
  task.Options.Autocollimation = true;
  TDiffractionDiagnostics d = HandMadeDiagnostics();
  d.Planes[0].Name = "short";
  const std::vector<std::string> lines = SplitLines(DiffractionProtocolText(task, d, HandMadeResult(), "v"));
  // Finds the first line that begins with the given text, as rfind from position 0 can match
  // nowhere else. A miss is recorded by ADD_FAILURE, because a lambda that returns a value cannot
  // use a fatal assertion.
  const auto at = [&](const std::string& start) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(start, 0) == 0) return i;
    ADD_FAILURE() << "no line " << start;
    return lines.size();
  };
  EXPECT_EQ(lines[at("  2. ")], "  2. [disabled] focus.fits, z unknown, weight 0.5, wavelength 656.3 nm");
  // Two blanks of indent and a name column of 25 make 27 characters. A short name is padded to
  // that width, and the long one further down is cut at it.
  EXPECT_EQ(lines[at("  short")].substr(0, 27), "  short                    ");
  EXPECT_THAT(lines[at("  short")], ::testing::EndsWith("   +0.00123 (0.050)"));
  EXPECT_EQ(lines[at("  a plane")].substr(0, 27), "  a plane name longer than ");
  // The second row has no position correction and so reads "fixed"; its note follows in brackets.
  EXPECT_THAT(lines[at("  a plane")], ::testing::EndsWith("   fixed  (3 saturated px)"));
  const std::size_t warnings = at("Warnings:");
  // The warnings arrive as one string and are split at the semicolon, one line each without the
  // separator.
  EXPECT_EQ(lines[warnings + 1], "  1 disabled plane(s) ignored");
  EXPECT_EQ(lines[warnings + 2], "  low signal in plane 3");
  EXPECT_EQ(lines[warnings + 3], "");
  const std::size_t wavefront = at("Wavefront (OPD");
  // Thirteen coefficients at six per line make lines of 6, 6 and 1; counting the letter Z counts
  // the terms.
  EXPECT_EQ(std::count(lines[wavefront + 1].begin(), lines[wavefront + 1].end(), 'Z'), 6);
  EXPECT_EQ(std::count(lines[wavefront + 2].begin(), lines[wavefront + 2].end(), 'Z'), 6);
  EXPECT_EQ(lines[wavefront + 3], "  Z(4,0) 60.75");
  EXPECT_EQ(lines[wavefront + 4],
            "Map: RMS 45.68 nm, PV 234.50 nm (all fitted modes); quality map (removed modes per settings, "
            "autocollimation 0.5) RMS 30.13 nm, PV 150.26 nm");
}

TEST(DiffractionProtocol, ListsOfUnequalLengthAreRefused) {
  TDiffractionDiagnostics d = HandMadeDiagnostics();
  // Leaves 13 n, 12 m and 13 coefficients, the three numbers the message must name.
  d.ModeM.pop_back();
  const std::string message =
      OrvoErrorMessage([&] { DiffractionProtocolText(HandMadeTask(), d, HandMadeResult(), "v"); });
  EXPECT_EQ(message, "The mode list does not match the coefficients (13 n, 12 m, 13 coefficients).");
  d = HandMadeDiagnostics();
  // The opposite case, with 20 coefficients for 13 modes. Here it is enough that something is
  // raised, whatever its wording.
  d.Coefficients.resize(20, 1.0);
  EXPECT_NE(OrvoErrorMessage([&] { DiffractionProtocolText(HandMadeTask(), d, HandMadeResult(), "v"); }),
            "(no exception)");
}

}  // namespace
