// The Results page of the chromatic window offscreen: the summary lines, the
// channel grid and the memo of a fabricated result and of a run on a small
// colour pair, the variants of the memo's lines, the verdict sentence, the
// text report and its lines, and the cleared page.
#include "ChromaticFormUnit.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoPlatform.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"
#include "TestSupport.h"

namespace {

// Stands for a figure that could not be computed; the tests write it into result fields and pass
// it to QualityText.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Handling one posted event can post further ones, such as layout requests after a resize, so a
// single pass could leave widget sizes stale. Four rounds let such chains run out before the test
// reads any geometry.
void Settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// A newline ends a line rather than starting one, so "a\n\nb\n" gives "a", "" and "b", and an
// empty text gives no lines at all. The line counts of the report test rest on this, since the
// report ends in a newline.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // With no newline left, end is npos and the count is a huge number; substr cuts it down to the
    // rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Unlike SplitLines this keeps an empty last cell: "a\t" gives "a" and "", and an empty line gives
// one empty cell. The number of cells is thus the number of tabs plus one, which makes the checks
// for 14 cells strict.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cells;
  std::string::size_type start = 0;
  for (;;) {
    const auto end = line.find('\t', start);
    cells.push_back(line.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return cells;
}

// Compares whole lines, so an extra suffix or a single changed digit makes the search fail.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// The start position 0 lets rfind match only at the beginning of the line, which makes it a prefix
// test.
bool AnyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A result with distinct, hand-picked figures.
TChromaticResult FabricatedResult() {
  // The fields are filled in by hand and no solver runs, so each expected text can be worked out
  // from the numbers below. Fields left alone keep their defaults, which is why the memo later
  // shows disc and centre sigmas of 0.000.
  TChromaticResult r;
  // The order is blue, green, red, the same as the rows of the grid.
  const double lambda[3] = {486.1, 546.1, 656.3};
  // One positive, one zero and one negative offset cover the three ways a focus is printed:
  // "+12.346", "0.000" and "-8.500".
  const double rel[3] = {12.3456, 0.0, -8.5};
  for (int c = 0; c < 3; ++c) {
    TChromaticChannelResult& ch = r.Channels[c];
    ch.WavelengthNm = lambda[c];
    ch.Weight = c == 1 ? 0.5 : 0.25;
    // Adding the channel index keeps the figures of the three channels apart, so a row filled from
    // the wrong channel is noticed.
    ch.Intra.Diameter = 100.0 + c;
    ch.Extra.Diameter = 60.0 + c;
    ch.Intra.SNR = 50.0 + c;
    // Lower than the INTRA value by 10 in each channel, so the "min SNR" column has to take the
    // EXTRA side: 40.0 for blue.
    ch.Extra.SNR = 40.0 + c;
    ch.Intra.CenterX = 10;
    ch.Intra.CenterY = 10;
    // From (10, 10) to (13, 14) is a 3-4-5 triangle, which gives the centre separation of 5.000 px
    // expected in the memo.
    ch.Extra.CenterX = 13;
    ch.Extra.CenterY = 14;
    // The memo prints the two thresholds as percentages, "10.0%..30.0%".
    ch.Intra.LowThreshold = 0.1;
    ch.Intra.HighThreshold = 0.3;
    ch.Intra.ThresholdDiametersValid = ch.Extra.ThresholdDiametersValid = true;
    ch.Intra.ThresholdSpread = 0.25;
    ch.Extra.ThresholdSpread = 0.125;
    ch.FocusRelGreenUm = rel[c];
    ch.FocusRelGreenSigmaUm = 1.5;
    ch.ThresholdSensitivityUm = 2.25;
    ch.RMSNm = 30.0 + c;
    ch.PVNm = 150.0 + c;
    ch.StrehlOwnFocus = 0.9;
    ch.StrehlCommonFocus = 0.85;
    // Both signs occur, so that the grid must show "-5.50" for blue and a written plus, "+4.25",
    // for green.
    ch.Z40Nm = c == 0 ? -5.5 : 4.25;
    ch.HalfSeparationMm = 1.5;
    ch.AsymmetryRatio = 0.25;
    ch.Solved = true;
  }
  r.FRatio = 5;
  r.EffectivePixelUm = 3.76;
  r.CommonRadiusPx = 29.0;
  r.CommonGridSize = 91;
  r.Options = DefaultChromaticSolverOptions();
  r.Options.Advanced = false;
  r.Options.SORIterations = 2000;
  r.Options.ZernikeOrder = 8;
  r.Options.DefocusSign = 1;
  // With this tolerance the worst offset, blue's 12.3456 um, gives 12.3456 / 27.305 = 0.452, the
  // RCMaxGreen entered below. Nothing recomputes it here; a changed offset needs these figures
  // changed by hand.
  r.ReferenceToleranceUm = 27.305;
  r.RC = 0.381;
  r.RCSigma = 0.05;
  r.RCMaxGreen = 0.452;
  r.RCMaxGreenSigma = 0.06;
  r.DominantOuter = ccBlue;
  r.RCThresholdSensitivity = 0.01;
  r.RCMaxGreenThresholdSensitivity = 0.02;
  r.ThresholdSensitivitiesAvailable = true;
  // Blue minus red: 12.3456 - (-8.5) = 20.8456 um. Green lies between them, so the total span and
  // the B-R difference are the same number.
  r.TotalFocalSpanUm = 20.8456;
  r.BRFocusDifferenceUm = 20.8456;
  // For a focal length of 1000 mm this is 20.8456 um / 2000000 um. Its reciprocal, 95969.3, is the
  // "1 / 95969" of the summary line.
  r.RelativeSecondarySpectrum = 0.00001042;
  r.PolyStrehlGreenFocus = 0.8123;
  r.BestPolyStrehl = 0.8234;
  r.BestCommonFocusUm = 1.25;
  // The difference of the two Strehl values above, 0.8234 - 0.8123.
  r.StrehlGain = 0.0111;
  // Selects the memo line about refocusing from green; the variant with true gets a different
  // sentence.
  r.BestFocusIsGreen = false;
  // A single maximum keeps the multimodal note out of the memo, and MemoVariants raises it to 2 to
  // bring the note in.
  r.RefinedMaxima = 1;
  r.FocusSearchLowUm = -10.5;
  r.FocusSearchHighUm = 14.25;
  r.WeightedRMSGreenFocusNm = 35.5;
  r.WeightedRMSBestFocusNm = 34.25;
  r.SpherochromatismNm = 9.75;
  r.LateralColourPx = 0.5;
  r.Notes = {"first note", "second note"};
  r.Valid = true;
  return r;
}

// Gives each test a new form over its own temporary folders. The tests read and call the form's
// members directly, and what SetUp changes globally is put back in TearDown so that it does not
// reach the next test.
class ChromaticResultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt needs the application object before the first widget is built, so this has to precede the
    // form.
    TestApplication();
    // Set before the calls below, so that whatever they or the form read from the config folder
    // comes from the temporary one and not from the user's own.
    OrvoSetConfigDirOverride(config.Path());
    FrameCalibrationInit();
    // Pins the screen density, so that the pixel widths checked by the tests do not depend on the
    // machine.
    SetScreenPixelsPerInch(96);
    ResetRoddierSettings();
    form = std::make_unique<TChromaticForm>();
  }
  void TearDown() override {
    // The form goes first, while the config override it was built under still holds.
    form.reset();
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }
  // Puts a finished result straight into the form and draws the page, bypassing import and solve.
  // The file names are only texts for the report header; the space in the first checks that a name
  // is printed unchanged.
  void Show(const TChromaticResult& r) {
    form->Result = r;
    form->IntraFileName = QStringLiteral("/data/in tra.fit");
    form->ExtraFileName = QStringLiteral("/data/extra.fit");
    form->ShowResults();
  }
  // Saves through the dialog into the temp folder; returns the file's text.
  std::string Save(const std::string& name) {
    TDialogAnswers answers;
    // The answer has to be queued before the handler runs, because the handler asks for the file
    // name during the call.
    answers.AnswerFiles({Q(data.File(name))});
    form->btSaveClick();
    std::string text;
    OrvoReadWholeFile(data.File(name), text);
    return text;
  }
  // A grid position without an item reads as an empty text, so a missing cell fails a comparison
  // instead of dereferencing null.
  std::string Cell(int row, int column) {
    const QTableWidgetItem* item = form->GridChannels->item(row, column);
    return item ? item->text().toStdString() : std::string();
  }

  TTempDir config;
  TTempDir data;
  // Declared after the folders, so it would also be destroyed before them if TearDown had not
  // already released it.
  std::unique_ptr<TChromaticForm> form;
};

// Compares the page word for word with texts derived from the figures of FabricatedResult; a
// change to either the figures or the wording has to be made on both sides.
TEST_F(ChromaticResultsTest, SummaryGridAndMemoOfAFabricatedResult) {
  Show(FabricatedResult());
  EXPECT_EQ(form->Label21->text(), QStringLiteral("RC (sum, (|B-G|+|R-G|)/2T): 0.381 +/- 0.050     RCMaxGreen (worst, "
                                                  "max|C-G|/T): 0.452 +/- 0.060"));
  EXPECT_EQ(form->Label22->text(), QStringLiteral("Polychromatic Strehl, common plane at green focus (0.000 um): 0.8123"));
  EXPECT_EQ(form->Label23->text(),
            QStringLiteral("Polychromatic Strehl at best common focus: 0.8234 at +1.250 um from green focus (gain 0.0111)"));
  EXPECT_EQ(form->Label25->text(), QStringLiteral("Weighted RMS at best common focus: 34.25 nm"));
  EXPECT_EQ(form->Label26->text(), QStringLiteral("Weighted RMS at green focus:       35.50 nm"));
  EXPECT_EQ(form->Label24->text(),
            QStringLiteral("Relative secondary spectrum |B-R|/(2f): 0.00001042 (approximately 1 / 95969)"));

  QTableWidget* g = form->GridChannels;
  ASSERT_EQ(g->columnCount(), 14);
  ASSERT_EQ(g->rowCount(), 3);
  const char* headers[14] = {"Channel",      "lambda nm",      "weight",       "D intra px",     "D extra px",
                             "focus rel. G um", "RMS nm",      "PV nm",        "SR own focus",   "SR best common",
                             "Z4,0 RMS nm",  "min SNR",        "u(f-G) stat um", "thr sens f-G um"};
  for (int c = 0; c < 14; ++c) EXPECT_EQ(g->horizontalHeaderItem(c)->text().toStdString(), headers[c]);
  // Blue's row shows the rounding of each column: 12.3456 becomes "+12.346" with three decimals,
  // the weight 0.25 becomes "0.250", and the minimum of the SNR values 50 and 40 becomes "40.0".
  const std::vector<std::string> blue = {"Blue",  "486.1",  "0.250",  "100.00", "60.00", "+12.346", "30.00",
                                         "150.00", "0.9000", "0.8500", "-5.50",  "40.0",  "1.500",   "2.250"};
  for (int c = 0; c < 14; ++c) EXPECT_EQ(Cell(0, c), blue[c]) << c;
  EXPECT_EQ(Cell(1, 0), "Green");
  // The reference channel's exact zero carries no sign, unlike the other offsets.
  EXPECT_EQ(Cell(1, 5), "0.000");
  EXPECT_EQ(Cell(1, 10), "+4.25");
  EXPECT_EQ(Cell(2, 5), "-8.500");
  EXPECT_EQ(g->verticalHeader()->defaultSectionSize(), ScalePx(38));
  // The last column is left out of the upper limit; for it only the minimum width is checked.
  for (int c = 0; c < 13; ++c) EXPECT_LE(g->columnWidth(c), ScalePx(300)) << c;
  EXPECT_GE(g->columnWidth(9), ScalePx(115));
  EXPECT_GE(g->columnWidth(13), ScalePx(115));
  EXPECT_FALSE(g->toolTip().isEmpty());
  // A long text widens its column to 300 px at most; none is narrowed.
  const int weight = g->columnWidth(2);
  // 120 wide letters need far more than 300 px, so the cap and not the text decides the width.
  g->item(0, 1)->setText(QString(120, QLatin1Char('W')));
  form->GridChannelsResize();
  EXPECT_EQ(g->columnWidth(1), ScalePx(300));
  EXPECT_EQ(g->columnWidth(2), weight);
  EXPECT_GE(g->columnWidth(13), ScalePx(115));

  const std::vector<std::string> memo = SplitLines(form->MemoResults->toPlainText().toStdString());
  // The exact count catches an added or lost line that the searches below would not notice. Being
  // an assertion, it also guards the fixed indices that follow.
  ASSERT_EQ(memo.size(), 57u);
  EXPECT_EQ(memo[0], "Notes");
  EXPECT_EQ(memo[2], "Solver: SOR (TIE); iterations 2000; order 8; mean physical defocus per channel.");
  EXPECT_EQ(memo[3], "Common normalized pupil: radius 29.000 px; grid 91 x 91.");
  EXPECT_EQ(memo[4], "Reported disc diameters and focus geometry are measured in ORIGINAL source pixels.");
  EXPECT_TRUE(Contains(memo, "Original effective pixel 3.760000 um; f-ratio 5.000000; defocus sign 1 "
                             "(INTRA=-sign*dzIn, EXTRA=+sign*dzEx)."));
  EXPECT_TRUE(Contains(memo, "RCMaxGreen (worst channel) = max(|B-G|, |R-G|) / T = 0.452 +/- 0.060 (1 sigma, "
                             "statistical); dominant channel: Blue"));
  EXPECT_TRUE(Contains(memo, "Threshold sensitivity (auxiliary estimator, 10.0%..30.0% threshold; NOT a 1-sigma "
                             "error): RC 0.010, RCMaxGreen 0.020"));
  EXPECT_TRUE(Contains(memo, "Refocusing from green (0.000 um) to the best common focus (+1.250 um) raises the "
                             "polychromatic Strehl by 0.0111 (0.8123 -> 0.8234)."));
  EXPECT_TRUE(Contains(memo, "B-R focus difference = +20.846 um; total focal span = 20.846 um"));
  // The shift in um is the pixel figure times the effective pixel: 0.5 * 3.76 = 1.880.
  EXPECT_TRUE(Contains(memo, "Lateral colour shift (indicator) = largest B or R disc-centre offset from G in the INTRA "
                             "or EXTRA image = 0.500 px (1.880 um, original pixels)"));
  EXPECT_TRUE(Contains(memo, "Blue geometry: centre separation 5.000 px; D intra/extra 100.000 / 60.000 px; D 1-sigma "
                             "0.000 / 0.000 px; centre 1-sigma 0.000 / 0.000 px"));
  // Green is the reference for the shift, so its line reads zero although its two centres are (3,
  // 4) px apart.
  EXPECT_TRUE(Contains(memo, "Green INTRA->EXTRA centre shift (0.000, 0.000) px (reference)"));
  EXPECT_TRUE(Contains(memo, "Red threshold sensitivity: D intra/extra 0.250 / 0.125 px; focus-G 2.250 um"));
  // The notes follow the bracketing line in their order.
  const auto at = std::find(memo.begin(), memo.end(), "Focus geometry (INTRA/EXTRA bracketing): passed for B, G and R.");
  // Stops the test before the neighbours of a line that was not found are dereferenced.
  ASSERT_NE(at, memo.end());
  EXPECT_EQ(*(at + 1), "first note");
  EXPECT_EQ(*(at + 2), "second note");
  // Only the place of the verdict is checked here, two lines above the bracketing line;
  // QualityTextSentences checks its wording.
  EXPECT_EQ(*(at - 2), TChromaticForm::QualityText(0.452, 0.8234));
  EXPECT_EQ(memo.back(), "  RC / RCMaxGreen: longitudinal colour relative to the GREEN focus (not to the best common "
                         "focus), normalized by T.");
  EXPECT_EQ(form->PageControl->currentWidget(), form->TabResults);
  EXPECT_TRUE(form->btSave->isEnabled());
}

// Takes the saved report apart and compares each section with the widgets it was drawn from, then
// saves once more under a locale with a decimal comma and expects the same bytes.
TEST_F(ChromaticResultsTest, ReportRepeatsTheMemoSummaryAndGridAlsoUnderACommaLocale) {
  Show(FabricatedResult());
  const std::string text = Save("report.txt");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(form->StatusText(), QStringLiteral("Results saved to ") + Q(data.File("report.txt")));
  // No file with the .tmp suffix may stay beside the report after a successful save.
  EXPECT_FALSE(OrvoFileExists(data.File("report.txt.tmp")));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = SplitLines(text);
  const std::vector<std::string> memo = SplitLines(form->MemoResults->toPlainText().toStdString());
  // The sum follows the layout: 4 header lines, the memo, a blank, then 8 lines of summary
  // (heading, six labels, blank), the column legend, and 4 grid lines made of the header and three
  // channels.
  ASSERT_EQ(lines.size(), 4 + memo.size() + 1 + 8 + 1 + 4);
  EXPECT_EQ(lines[0], "ORVORODDIER - CHROMATIC ANALYSIS");
  EXPECT_EQ(lines[1], "INTRA: /data/in tra.fit");
  EXPECT_EQ(lines[2], "EXTRA: /data/extra.fit");
  EXPECT_EQ(lines[3], "");
  EXPECT_TRUE(std::equal(memo.begin(), memo.end(), lines.begin() + 4));
  // Walks through the sections after the memo. It stops at the grid header without stepping past
  // it, so the channel rows are at i + 1 to i + 3.
  std::size_t i = 4 + memo.size();
  EXPECT_EQ(lines[i++], "");
  EXPECT_EQ(lines[i++], "Summary metrics");
  // Label24 comes last: the secondary spectrum stands below the two RMS lines, so the label
  // numbers do not give the reading order.
  for (QLabel* l : {form->Label21, form->Label22, form->Label23, form->Label25, form->Label26, form->Label24})
    EXPECT_EQ(lines[i++], l->text().toStdString());
  EXPECT_EQ(lines[i++], "");
  EXPECT_EQ(lines[i++].rfind("Columns: focus rel. G = channel focus minus G focus", 0), 0u);
  const std::vector<std::string> header = SplitTabs(lines[i]);
  ASSERT_EQ(header.size(), 14u);
  EXPECT_EQ(header[0], "Channel");
  EXPECT_EQ(header[13], "thr sens f-G um");
  for (int row = 0; row < 3; ++row) {
    const std::vector<std::string> cells = SplitTabs(lines[i + 1 + row]);
    ASSERT_EQ(cells.size(), 14u);
    for (int c = 0; c < 14; ++c) EXPECT_EQ(cells[c], Cell(row, c));
  }
  EXPECT_EQ(lines[i + 1], "Blue\t486.1\t0.250\t100.00\t60.00\t+12.346\t30.00\t150.00\t0.9000\t0.8500\t-5.50\t40.0\t1.500\t2.250");

  // A comma locale changes no byte.
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The string returned by setlocale may be overwritten by the next call, so the name is copied
  // before the locale is changed.
  const std::string saved = previous ? previous : "C";
  bool comma = false;
  // The spelling and presence of these locales differ between systems. The first one that can be
  // set is used, and where none is installed this part is skipped.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_ALL, name)) {
      comma = true;
      break;
    }
  if (comma) {
    // Shown again, not just saved again, so that the labels, the memo and the grid are also
    // formatted under the comma locale.
    Show(FabricatedResult());
    const std::string again = Save("report-comma.txt");
    // Put back before the comparison, so the rest of the run does not inherit the comma.
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(again, text);
  }
}

// Each case edits one aspect of the fabricated result and names lines that must appear in full and
// prefixes that must not start any line. The second list is what proves that a variant replaces a
// line and does not merely add one.
TEST_F(ChromaticResultsTest, MemoVariants) {
  struct TCase {
    const char* Name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*Edit)(TChromaticResult&);
    std::vector<std::string> Present;
    std::vector<std::string> AbsentPrefixes;
  };
  const std::string search1 =
      "Best-focus search: golden section refined 1 local maximum/maxima within -10.500 .. +14.250 um (resolution 0.0001 um).";
  const std::string multimodal = "Note: the polychromatic Strehl curve is multimodal; the global maximum was selected.";
  // For a zero secondary spectrum the forbidden prefix differs from the expected line only by a
  // final point, which rules out a zero printed with decimals.
  const std::vector<TCase> cases = {
      {"one maximum", [](TChromaticResult&) {}, {search1}, {"Note: the polychromatic", "DM grid:"}},
      {"two maxima", [](TChromaticResult& r) { r.RefinedMaxima = 2; },
       {"Best-focus search: golden section refined 2 local maximum/maxima within -10.500 .. +14.250 um (resolution "
        "0.0001 um).",
        multimodal},
       {}},
      {"best at green",
       [](TChromaticResult& r) {
         r.BestFocusIsGreen = true;
         // The shift is zeroed along with the flag, since the memo prints both the sentence chosen
         // by the flag and the number, here "0.000" without a sign.
         r.BestCommonFocusUm = 0.0;
       },
       {"Best common focus coincides with the green focus (0.000 um); no polychromatic gain from refocusing.",
        "Best polychromatic Strehl = 0.8234 at focus shift 0.000 um from green (weighted RMS 34.25 nm)"},
       {"Refocusing from green"}},
      {"DM fallback", [](TChromaticResult& r) { r.DMFastFallbackChannels = "Blue, Red"; },
       {"DM grid: the precise profile exceeds the 2048 FFT limit for the chromatic crop; the fast profile was used for "
        "Blue, Red."},
       {}},
      {"DM options without the flag",
       [](TChromaticResult& r) {
         // These options are changed while Advanced stays false, so the solver line has to remain
         // the SOR one and show none of them.
         r.Options.DMPasses = 7;
         r.Options.GridProfile = agpFast;
         r.Options.Optimizer = aoAdaptiveParabolic;
       },
       {"Solver: SOR (TIE); iterations 2000; order 8; mean physical defocus per channel."},
       {"Solver: advanced"}},
      {"DM flag",
       [](TChromaticResult& r) {
         r.Options.Advanced = true;
         r.Options.DMPasses = 7;
         r.Options.DMInitialStepNm = 20;
         r.Options.DMMinStepNm = 0.5;
         // Zero is printed as it is, and the line itself explains it with "(0 = auto)".
         r.Options.FFTGrid = 0;
         r.Options.GridProfile = agpFast;
         r.Options.Optimizer = aoAdaptiveParabolic;
       },
       {"Solver: advanced; SOR seed 2000; order 8; passes 7; step 20 / 0.5 nm; FFT grid 0 (0 = auto), profile fast, "
        "optimizer adaptive."},
       {"Solver: SOR"}},
      {"the disc edge the solve took from the main window",
       [](TChromaticResult& r) { r.SOREdgeText = "robust (edge-signal folding, irregular edge sectors replaced)"; },
       {"Solver: SOR (TIE); iterations 2000; order 8; mean physical defocus per channel; SOR disc edge robust "
        "(edge-signal folding, irregular edge sectors replaced)."},
       {"Solver: legacy"}},
      {"no threshold sensitivities", [](TChromaticResult& r) { r.ThresholdSensitivitiesAvailable = false; },
       {"Threshold sensitivity: n/a (auxiliary threshold estimator failed at the low or high threshold)."},
       {"Threshold sensitivity (auxiliary"}},
      {"no secondary spectrum", [](TChromaticResult& r) { r.RelativeSecondarySpectrum = 0; },
       {"Relative secondary spectrum = |B-R| / (2*f) = 0"}, {"Relative secondary spectrum = |B-R| / (2*f) = 0."}},
      {"B and R unresolved", [](TChromaticResult& r) { r.BRNotResolved = true; },
       {"RCMaxGreen (worst channel) = max(|B-G|, |R-G|) / T = 0.452 +/- 0.060 (1 sigma, statistical); dominant "
        "channel: Blue (B and R not resolved; larger sigma used)"},
       {}},
      {"threshold diameters invalid", [](TChromaticResult& r) { r.Channels[ccRed].Extra.ThresholdDiametersValid = false; },
       {"Red threshold sensitivity: n/a"}, {"Red threshold sensitivity: D"}},
  };
  for (const TCase& c : cases) {
    // Built anew for each case, so one edit cannot leak into the next.
    TChromaticResult r = FabricatedResult();
    c.Edit(r);
    // ResultMemoLines works on the result alone, so the variants need no page to be drawn.
    const std::vector<std::string> memo = TChromaticForm::ResultMemoLines(r);
    for (const std::string& line : c.Present) EXPECT_TRUE(Contains(memo, line)) << c.Name << ": " << line;
    for (const std::string& prefix : c.AbsentPrefixes) EXPECT_FALSE(AnyStartsWith(memo, prefix)) << c.Name << ": " << prefix;
  }
  // The page's own texts of the last two variants.
  TChromaticResult r = FabricatedResult();
  r.RelativeSecondarySpectrum = 0;
  r.ThresholdSensitivitiesAvailable = false;
  r.Channels[ccBlue].FocusRelGreenUm = kNaN;
  // Green's EXTRA SNR is 40 + 1, the 41.0 expected below once the INTRA value is NaN.
  r.Channels[ccGreen].Intra.SNR = kNaN;
  Show(r);
  EXPECT_EQ(form->Label24->text(), QStringLiteral("Relative secondary spectrum |B-R|/(2f): 0"));
  EXPECT_EQ(Cell(0, 5), "n/a");
  // Blue's ThresholdSensitivityUm still holds 2.25, so "n/a" must come from the other edits and
  // not from that field.
  EXPECT_EQ(Cell(0, 13), "n/a");
  EXPECT_EQ(Cell(1, 11), "41.0");  // the EXTRA SNR when either is NaN
  const std::vector<std::string> lines = SplitLines(Save("nan.txt"));
  ASSERT_GE(lines.size(), 3u);
  // The report ends with the grid header and three channel rows, so the third line from the end is
  // blue.
  const std::vector<std::string> blue = SplitTabs(lines[lines.size() - 3]);
  ASSERT_EQ(blue.size(), 14u);
  EXPECT_EQ(blue[5], "n/a");
  EXPECT_EQ(blue[13], "n/a");
}

// A figure that is not available reads "n/a" in the summary and the memo,
// never "Nan"; the RC line is red over a result.
TEST_F(ChromaticResultsTest, UnavailableFiguresReadNotAvailable) {
  TChromaticResult r = FabricatedResult();
  r.RCSigma = kNaN;
  r.RCMaxGreenSigma = kNaN;
  r.BestCommonFocusUm = kNaN;
  // Infinity has to read "n/a" just as NaN does.
  r.WeightedRMSGreenFocusNm = std::numeric_limits<double>::infinity();
  r.SpherochromatismNm = kNaN;
  r.BRFocusDifferenceUm = kNaN;
  Show(r);
  EXPECT_EQ(form->Label21->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_NE(form->Label21->text().toStdString().find("+/- n/a"), std::string::npos) << form->Label21->text().toStdString();
  EXPECT_NE(form->Label23->text().toStdString().find("at n/a um from green focus"), std::string::npos);
  EXPECT_EQ(form->Label26->text(), QStringLiteral("Weighted RMS at green focus:       n/a nm"));
  const std::vector<std::string> memo = SplitLines(form->MemoResults->toPlainText().toStdString());
  // Only the B-R difference was made unavailable; the total span is a field of its own and keeps
  // its 20.846.
  EXPECT_TRUE(Contains(memo, "B-R focus difference = n/a um; total focal span = 20.846 um"));
  EXPECT_TRUE(AnyStartsWith(memo, "Spherochromatism (Z4,0 spherical term span) = max - min of the B/G/R annular "
                                  "Z(4,0) coefficients = n/a nm RMS"));
  // Gathers the six summary lines and the memo into one text, so a single search covers all of
  // them and a failure prints the whole page.
  std::string all;
  for (QLabel* label : {form->Label21, form->Label22, form->Label23, form->Label25, form->Label26, form->Label24})
    all += label->text().toStdString() + "\n";
  all += form->MemoResults->toPlainText().toStdString();
  EXPECT_EQ(all.find("Nan"), std::string::npos) << all;
  EXPECT_EQ(all.find("Inf"), std::string::npos) << all;
}

// The verdict joins two independent halves, one chosen by RCMaxGreen and one by the Strehl ratio,
// so the expected texts are put together from parts.
TEST_F(ChromaticResultsTest, QualityTextSentences) {
  const std::string within =
      "Worst outer-channel longitudinal colour (RCMaxGreen) lies within the selected diffraction defocus criterion.";
  const std::string moderate = "Moderate residual longitudinal colour (RCMaxGreen <= 2).";
  const std::string significant = "Significant residual longitudinal colour (RCMaxGreen > 2).";
  const std::string good = " Polychromatic Marechal estimate is diffraction-limited.";
  const std::string below = " Polychromatic Marechal estimate is below 0.80.";
  struct TCase {
    double RC, Strehl;
    std::string Text;
  };
  // The limits belong to the better side: 1.0 is still within, 2.0 still moderate, and a Strehl of
  // 0.8 still diffraction-limited. NaN satisfies no comparison and must end in the worst text of
  // its half.
  const TCase cases[] = {{1.0, 0.8, within + good},       {2.0, 0.8, moderate + good},
                         {2.1, 0.8, significant + good},  {kNaN, 0.8, significant + good},
                         {1.0, 0.79, within + below},     {2.0, kNaN, moderate + below},
                         {kNaN, kNaN, significant + below}};
  for (const TCase& c : cases) EXPECT_EQ(TChromaticForm::QualityText(c.RC, c.Strehl), c.Text) << c.RC << " " << c.Strehl;
}

TEST_F(ChromaticResultsTest, AfterClearResultSaveDoesNothing) {
  Show(FabricatedResult());
  form->ClearResult();
  EXPECT_FALSE(form->Result.Valid);
  EXPECT_FALSE(form->btSave->isEnabled());
  EXPECT_TRUE(form->MemoResults->toPlainText().isEmpty());
  EXPECT_EQ(form->Label21->text(), QStringLiteral("RC (sum) / RCMaxGreen (worst channel):"));
  // Neutral until a result exists: no figure, the RC line not in red.
  EXPECT_EQ(form->Label22->text(), QStringLiteral("Polychromatic Strehl, common plane at green focus:"));
  // Compared with a neighbouring label instead of a fixed colour, so the check holds under any
  // palette.
  EXPECT_EQ(form->Label21->palette().color(QPalette::WindowText), form->Label23->palette().color(QPalette::WindowText));
  EXPECT_NE(form->Label21->palette().color(QPalette::WindowText), QColor(Qt::red));
  EXPECT_EQ(form->Label23->text(), QStringLiteral("Polychromatic Strehl at best common focus:"));
  EXPECT_EQ(form->Label25->text(), QStringLiteral("Weighted RMS at best common focus:"));
  EXPECT_EQ(form->Label26->text(), QStringLiteral("Weighted RMS at green focus:"));
  EXPECT_EQ(form->Label24->text(), QStringLiteral("Relative secondary spectrum |B-R|/(2f):"));
  EXPECT_EQ(form->GridChannels->columnCount(), 14);
  // The cleared grid keeps its 14 columns but has no item in its first cell, hence the null test
  // in Cell.
  EXPECT_EQ(form->GridChannels->item(0, 0), nullptr);
  const QString status = form->StatusText();
  TDialogAnswers answers;
  answers.AnswerFiles({Q(data.File("none.txt"))});
  // Calling the handler directly gets past the disabled button, so the handler itself must decline
  // to save.
  form->btSaveClick();
  // An empty record shows that the handler returned before opening a dialog; the queued answer was
  // never used.
  EXPECT_TRUE(answers.FileDialogs.empty());
  EXPECT_FALSE(OrvoFileExists(data.File("none.txt")));
  EXPECT_EQ(form->StatusText(), status);
}

// Neither a cancelled dialog nor a failed write may change the status text, which would otherwise
// announce a saved report.
TEST_F(ChromaticResultsTest, SaveDialogCancelAndWriteFailure) {
  Show(FabricatedResult());
  const QString status = form->StatusText();
  {
    // Lives in its own block so that these answers are gone before the second set is created.
    TDialogAnswers answers;
    answers.CancelFileDialog();
    form->btSaveClick();
    ASSERT_EQ(answers.FileDialogs.size(), 1u);
    EXPECT_EQ(answers.FileDialogs[0].FileName, QStringLiteral("chromatic-analysis.txt"));
    EXPECT_EQ(answers.FileDialogs[0].DefaultExt, QStringLiteral(".txt"));
    EXPECT_EQ(answers.FileDialogs[0].Filter, QStringLiteral("Text files (*.txt)|*.txt|All files (*.*)|*.*"));
  }
  EXPECT_EQ(form->StatusText(), status);
  // A folder that does not exist: the exception passes on, the status stays.
  TDialogAnswers answers;
  answers.AnswerFiles({Q(data.File("missing/report.txt"))});
  // The direct call lets the exception reach the test without passing through Qt's event handling.
  EXPECT_ANY_THROW(form->btSaveClick());
  EXPECT_EQ(form->StatusText(), status);
}

// One channel of the example telescope (200 mm f/5, 3.76 um pixels).
TSimulatedPair SimulateChannel(double intraPx, double extraPx, double wavelengthNm, std::uint64_t seed) {
  TPairSimulation sim;
  // Defocus that widens the disc by one pixel: f-ratio times pixel size, 5 * 3.76 um = 0.0188 mm.
  // A disc of 100 px thus stands for 1.88 mm.
  const double mmPerPx = 5.0 * 3.76 / 1000.0;
  sim.Instrument.WavelengthNm = wavelengthNm;
  // The mean of the two sides; for 100 and 60 px it is 80 * 0.0188 = 1.504 mm.
  sim.Instrument.DefocusMm = 0.5 * (intraPx + extraPx) * mmPerPx;
  sim.IntraDefocusMm = intraPx * mmPerPx;
  sim.ExtraDefocusMm = extraPx * mmPerPx;
  sim.Width = sim.Height = 150;
  sim.Terms = {{4, 0, 15.0}, {2, 2, 10.0}};
  sim.GridProfile = agpFast;
  sim.Background = 20.0;
  sim.NoiseSigma = 1.0;
  // A fixed seed for each channel makes the noise repeatable from run to run.
  sim.Seed = seed;
  return SimulatePair(sim);
}

TEST_F(ChromaticResultsTest, ARunOnASyntheticPairFillsThePageAndItsReport) {
  // Each pair of diameters adds up to 160 px, so the mean defocus is equal and only the focus
  // moves. Half the difference is 22 px for blue, 20 for green and 18 for red, which puts blue
  // about 2 * 18.8 = 37.6 um to one side of green and red as far to the other.
  const TSimulatedPair b = SimulateChannel(102, 58, 486.1, 100);
  const TSimulatedPair g = SimulateChannel(100, 60, 546.1, 102);
  const TSimulatedPair r = SimulateChannel(98, 62, 656.3, 104);
  // The planes are stored in the order red, green, blue, the reverse of the grid rows.
  ASSERT_TRUE(WriteFitsCube(data.File("intra.fit"), {r.Intra, g.Intra, b.Intra}));
  ASSERT_TRUE(WriteFitsCube(data.File("extra.fit"), {r.Extra, g.Extra, b.Extra}));
  // These entries must agree with SimulateChannel: 1000 / 200 gives f/5, with the same 3.76 um
  // pixel.
  form->edAperture->setText(QStringLiteral("200"));
  form->edFocalLength->setText(QStringLiteral("1000"));
  form->edPixelSize->setText(QStringLiteral("3.76"));
  form->edBinning->setText(QStringLiteral("1"));
  form->ImportSourceFiles(Q(data.File("intra.fit")), Q(data.File("extra.fit")));
  {
    TDialogAnswers answers;
    form->btAnalyzeClick();
    // The streamed message is evaluated only when the check fails, so reading the first entry of
    // the list is valid there.
    ASSERT_TRUE(answers.Messages.empty()) << answers.Messages[0].Text.toStdString();
  }
  ASSERT_TRUE(form->Result.Valid);
  EXPECT_EQ(Cell(0, 0), "Blue");
  EXPECT_EQ(Cell(1, 5), "0.000");
  // An empty cell would yield the terminating zero character here and simply fail the comparison.
  EXPECT_EQ(Cell(0, 5)[0], '+');  // blue focuses towards EXTRA here
  EXPECT_EQ(Cell(2, 5)[0], '-');
  EXPECT_TRUE(form->Label21->text().startsWith(QStringLiteral("RC (sum, (|B-G|+|R-G|)/2T): ")));
  EXPECT_EQ(form->MemoResults->toPlainText().split(QLatin1Char('\n')).first(), QStringLiteral("Notes"));
  // The disc edge is the main window's setting, as the solve took it.
  EXPECT_EQ(form->Result.SOREdgeText, SOREdgeSettingText());
  // The run uses 2500 iterations and order 6 from the form, not the 2000 and 8 of the fabricated
  // result.
  EXPECT_EQ(form->MemoResults->toPlainText().split(QLatin1Char('\n'))[2].toStdString(),
            "Solver: SOR (TIE); iterations 2500; order 6; mean physical defocus per channel; SOR disc edge " +
                SOREdgeSettingText() + ".");

  const std::vector<std::string> lines = SplitLines(Save("run.txt"));
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[1], "INTRA: " + data.File("intra.fit"));
  // The last four lines are the grid header and the three channels; the size check above keeps the
  // subtraction from wrapping.
  for (std::size_t i = lines.size() - 4; i < lines.size(); ++i) EXPECT_EQ(SplitTabs(lines[i]).size(), 14u);

  form->resize(kChromaticFormDesignWidth, kChromaticFormDesignHeight);
  form->show();
  Settle();
  // Laid out again once the form is shown and its events are handled, so that the widths come from
  // the real size; the second Settle applies the outcome.
  form->LayoutSummary();
  form->GridChannelsResize();
  Settle();
  // A label whose text needs more than its width would be cut off on the page.
  for (QLabel* l : {form->Label21, form->Label22, form->Label23, form->Label25, form->Label26, form->Label24})
    EXPECT_LE(l->sizeHint().width(), l->width()) << l->objectName().toStdString();
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("chromatic-results")).isEmpty());
  form->hide();
}

}  // namespace
