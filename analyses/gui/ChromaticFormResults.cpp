// The Results page of the chromatic window: six summary lines, the channel
// grid, the results memo and the text report that repeats all three.
#include <QApplication>
#include <QColor>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBlock>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "ChromaticFormUnit.h"
#include "GuiLayout.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierCore.h"

namespace {

// Strings inside this page are UTF-8 std::string; these two convert at the border to the widgets
// and back.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U8(const QString& text) { return text.toStdString(); }

// The sections stand for positive, negative and zero values: 1.5 reads +1.500, while an exact 0
// carries no sign.
constexpr const char* kSigned3 = "+0.000;-0.000;0.000";

// Format, but a value that is not available (not finite) reads "n/a" in
// place of the "Nan" or "Inf" of its number. The formats of this page hold
// neither word of their own.
template <class... A>
std::string FormatNA(std::string_view format, const A&... args) {
  // The replacement runs over the finished text, not over the single values. String arguments are
  // searched as well, so they must not contain "Nan" or "Inf" with this capitalisation.
  std::string text = Format(format, args...);
  // The signed forms come first so that the sign goes with the word; with "Inf" first, "+Inf"
  // would end as "+n/a". The search resumes 3 characters on, the length of the inserted "n/a".
  for (const char* word : {"+Inf", "-Inf", "Nan", "Inf"})
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 3))
      text.replace(at, std::string(word).size(), "n/a");
  return text;
}

std::string Signed3(double value) { return SafeFormatFloat(kSigned3, value); }

// The RC line stands out over a result only.
void SetRCEmphasis(QLabel* label, bool emphasis) {
  // The normal colour is taken from the application's palette, not from the label, whose own
  // colour may still be the red of an earlier result.
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText,
                   emphasis ? QColor(Qt::red) : QApplication::palette(label).color(QPalette::WindowText));
  label->setPalette(palette);
}

// One grid column: its header text and its starting width before ScalePx adapts it to the display.
struct TGridColumn {
  const char* Header;
  int Width;
};
// The order here must match the cells of RowCells, since both are joined by index only. A new
// column also needs the count 14 changed in InitializeGrid, GridChannelsResize and ShowResults.
constexpr TGridColumn kColumns[14] = {
    {"Channel", 75},         {"lambda nm", 85},       {"weight", 65},       {"D intra px", 92},
    {"D extra px", 92},      {"focus rel. G um", 110}, {"RMS nm", 85},      {"PV nm", 85},
    {"SR own focus", 95},    {"SR best common", 115}, {"Z4,0 RMS nm", 95},  {"min SNR", 80},
    {"u(f-G) stat um", 110}, {"thr sens f-G um", 115}};

// Sets the row order of the grid and the order of the per-channel memo lines: blue is row 0, green
// row 1, red row 2.
const TChromaticChannel kOrder[3] = {ccBlue, ccGreen, ccRed};

std::string Name(TChromaticChannel c) { return ChromaticChannelName(c); }

// The cells of one data row of the grid.
std::vector<std::string> RowCells(const TChromaticResult& r, TChromaticChannel c) {
  // Builds text only and touches no widget; ShowResults puts the cells into the table.
  const TChromaticChannelResult& ch = r.Channels[c];
  const double in = ch.Intra.SNR, ex = ch.Extra.SNR;
  const double minSnr = (std::isnan(in) || std::isnan(ex)) ? ex : std::min(in, ex);
  // One cell per entry of kColumns, in the same order. The last cell depends on a flag of the
  // whole result, so the threshold sensitivity reads "n/a" in all three rows or in none.
  return {Name(c),
          SafeFormatFloat("0.0", ch.WavelengthNm),
          SafeFormatFloat("0.000", ch.Weight),
          SafeFormatFloat("0.00", ch.Intra.Diameter),
          SafeFormatFloat("0.00", ch.Extra.Diameter),
          SafeFormatFloat(kSigned3, ch.FocusRelGreenUm),
          SafeFormatFloat("0.00", ch.RMSNm),
          SafeFormatFloat("0.00", ch.PVNm),
          SafeFormatFloat("0.0000", ch.StrehlOwnFocus),
          SafeFormatFloat("0.0000", ch.StrehlCommonFocus),
          SafeFormatFloat("+0.00;-0.00;0.00", ch.Z40Nm),
          SafeFormatFloat("0.0", minSnr),
          SafeFormatFloat("0.000", ch.FocusRelGreenSigmaUm),
          r.ThresholdSensitivitiesAvailable ? SafeFormatFloat("0.000", ch.ThresholdSensitivityUm) : "n/a"};
}

// Shown through fromLatin1, so the text must stay within Latin-1; a UTF-8 character outside ASCII
// would come out garbled.
const char* kGridHint =
    "focus rel. G: longitudinal focus of the channel minus the green focus; positive = towards the EXTRA plane.\n"
    "RMS/PV: channel wavefront after the imported mode removal (defocus removed = measured at its own focus).\n"
    "SR own focus: Marechal Strehl of the channel at its OWN best focus (no chromatic defocus).\n"
    "SR best common: Strehl of the channel in the single common plane of best polychromatic Strehl.\n"
    "Z4,0 RMS nm: annular Z(4,0) spherical coefficient (RMS-normalized on the actual pupil mask).\n"
    "u(f-G) stat: statistical 1-sigma of focus rel. G; thr sens: threshold sensitivity (systematic, not 1-sigma).";

}  // namespace

// Rebuilds the grid from nothing and can be called again at will: ClearResult uses it to empty the
// cells and ShowResults to prepare them. Without a grid it does nothing.
void TChromaticForm::InitializeGrid() {
  if (!GridChannels) return;
  // Removes the header items along with the cells, which is why the headers are set again on each
  // call.
  GridChannels->clear();
  GridChannels->setColumnCount(14);
  GridChannels->setRowCount(3);  // plus the header row: four rows
  GridChannels->verticalHeader()->hide();
  GridChannels->verticalHeader()->setDefaultSectionSize(ScalePx(38));
  GridChannels->horizontalHeader()->setMinimumHeight(0);
  GridChannels->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  for (int c = 0; c < 14; ++c) {
    // The table takes ownership of the item and deletes it on the next clear.
    GridChannels->setHorizontalHeaderItem(c, new QTableWidgetItem(QString::fromLatin1(kColumns[c].Header)));
    GridChannels->setColumnWidth(c, ScalePx(kColumns[c].Width));
  }
  GridChannelsResize();
  SetControlHint(GridChannels, QString::fromLatin1(kGridHint));
}


void TChromaticForm::GridChannelsResize() {
  // Fewer than 14 columns means that InitializeGrid has not set up the grid yet, so there is
  // nothing to fit.
  if (!GridChannels || GridChannels->columnCount() < 14) return;
  const int maxWidth = ScalePx(300);
  WidenGridColumnsToText(GridChannels, maxWidth);
  const int last = GridChannels->columnCount() - 1;
  // The last column follows its text between 115 and 300 units before scaling: a text of 90 gives
  // 115, one of 140 gives 140 and one of 400 gives 300.
  FitGridColumn(GridChannels, last, std::max(std::min(GridTextWidth(GridChannels, last), maxWidth), ScalePx(115)));
}

// Puts the page back to its state before an analysis. Each control is tested before use, so this
// may run while some of them do not exist; ShowResults makes no such test and needs them all.
void TChromaticForm::ClearResult() {
  Result = TChromaticResult{};
  // No figure before a result, not even the 0.000 um of the green focus.
  const char* texts[6] = {"RC (sum) / RCMaxGreen (worst channel):",
                          "Polychromatic Strehl, common plane at green focus:",
                          "Polychromatic Strehl at best common focus:",
                          "Weighted RMS at best common focus:",
                          "Weighted RMS at green focus:",
                          "Relative secondary spectrum |B-R|/(2f):"};
  // Paired with the texts by index. Label24 comes last although its number is lower, the same
  // order in which ReportLines writes the summary.
  QLabel* labels[6] = {Label21, Label22, Label23, Label25, Label26, Label24};
  for (int i = 0; i < 6; ++i)
    if (labels[i]) labels[i]->setText(QString::fromLatin1(texts[i]));
  if (Label21) SetRCEmphasis(Label21, false);
  if (MemoResults) MemoResults->clear();
  InitializeGrid();
  if (btSave) btSave->setEnabled(false);
}

// Reads the stored Result, so that must be in place before the call. The wording before the
// figures is close to that of ClearResult but kept separately; a changed caption has to be changed
// in both.
void TChromaticForm::UpdateSummaryLabels() {
  const TChromaticResult& r = Result;
  SetRCEmphasis(Label21, true);
  Label21->setText(Q(FormatNA("RC (sum, (|B-G|+|R-G|)/2T): %.3f +/- %.3f     RCMaxGreen (worst, max|C-G|/T): %.3f +/- %.3f",
                            r.RC, r.RCSigma, r.RCMaxGreen, r.RCMaxGreenSigma)));
  Label22->setText(Q(FormatNA("Polychromatic Strehl, common plane at green focus (0.000 um): %.4f", r.PolyStrehlGreenFocus)));
  // The focus shift is formatted beforehand and passed as text, which gives it the plus sign and
  // the unsigned zero of kSigned3.
  Label23->setText(Q(FormatNA("Polychromatic Strehl at best common focus: %.4f at %s um from green focus (gain %.4f)",
                            r.BestPolyStrehl, Signed3(r.BestCommonFocusUm), r.StrehlGain)));
  Label25->setText(Q(FormatNA("Weighted RMS at best common focus: %.2f nm", r.WeightedRMSBestFocusNm)));
  Label26->setText(Q(FormatNA("Weighted RMS at green focus:       %.2f nm", r.WeightedRMSGreenFocusNm)));
  // Only a positive value has a usable reciprocal: 0.0005 reads "0.00050000 (approximately 1 /
  // 2000)", while 0 would divide by zero and gets the fixed text instead.
  if (r.RelativeSecondarySpectrum > 0)
    Label24->setText(Q(FormatNA("Relative secondary spectrum |B-R|/(2f): %.8f (approximately 1 / %.0f)",
                              r.RelativeSecondarySpectrum, 1.0 / r.RelativeSecondarySpectrum)));
  else
    Label24->setText(QStringLiteral("Relative secondary spectrum |B-R|/(2f): 0"));
}

// Joins two independent verdicts, one on the focus spread and one on the Strehl ratio, so a good
// first sentence can be followed by a poor second one.
std::string TChromaticForm::QualityText(double rcMaxGreen, double bestStrehl) {
  std::string text;
  // The limits belong to the better class: 1.0 still lies within the criterion and 2.0 is still
  // moderate. A NaN fails both comparisons and ends in the "significant" class.
  if (rcMaxGreen <= 1)
    text = "Worst outer-channel longitudinal colour (RCMaxGreen) lies within the selected diffraction defocus criterion.";
  else if (rcMaxGreen <= 2)
    text = "Moderate residual longitudinal colour (RCMaxGreen <= 2).";
  else
    text = "Significant residual longitudinal colour (RCMaxGreen > 2).";
  // NaN is tested by name because NaN < 0.8 is false, and an unknown Strehl would otherwise be
  // called diffraction-limited. Exactly 0.80 counts as diffraction-limited.
  if (std::isnan(bestStrehl) || bestStrehl < 0.8)
    text += " Polychromatic Marechal estimate is below 0.80.";
  else
    text += " Polychromatic Marechal estimate is diffraction-limited.";
  return text;
}

namespace {

// The solver, the common pupil, the pixels and the sampling of each channel.
void AddSolveLines(std::vector<std::string>& m, const TChromaticResult& r) {
  // The options are those stored with the result, so the lines describe the solve that produced
  // the figures even if the entries of the window have changed since.
  const TChromaticSolverOptions& o = r.Options;
  m.push_back("Notes");
  m.push_back("- - - - - - - - - - - - - - - - - - - -");
  // The disc edge is the main window's, as the solve took it.
  const std::string edge = r.SOREdgeText.empty() ? std::string() : "; SOR disc edge " + r.SOREdgeText;
  // The two roads use different settings, so each names only its own. The edge text brings its own
  // "; " and can therefore be empty without leaving a stray separator before the full stop.
  if (o.Advanced)
    m.push_back(FormatNA("Solver: advanced; SOR seed %d; order %d; passes %d; step %.6g / %.6g nm; FFT grid %d (0 = auto), "
                         "profile %s, optimizer %s%s.",
                         o.SORIterations, o.ZernikeOrder, o.DMPasses, o.DMInitialStepNm, o.DMMinStepNm, o.FFTGrid,
                         std::string(o.GridProfile == agpFast ? "fast" : "precise"),
                         std::string(o.Optimizer == aoAdaptiveParabolic ? "adaptive" : "fixed"), edge));
  else
    m.push_back(FormatNA("Solver: SOR (TIE); iterations %d; order %d; mean physical defocus per channel%s.",
                         o.SORIterations, o.ZernikeOrder, edge));
  m.push_back(FormatNA("Common normalized pupil: radius %.3f px; grid %d x %d.", r.CommonRadiusPx, r.CommonGridSize,
                     r.CommonGridSize));
  // The list names the channels that fell back to the fast profile; when it is empty the line is
  // left out.
  if (!r.DMFastFallbackChannels.empty())
    m.push_back(FormatNA("DM grid: the precise profile exceeds the %d FFT limit for the chromatic crop; the fast profile "
                       "was used for %s.",
                       2048, r.DMFastFallbackChannels));
  m.push_back("Reported disc diameters and focus geometry are measured in ORIGINAL source pixels.");
  // By the printed formula a disc of 100 px with 5 um pixels at f/10 gives 100 * 5 * 10 / 1000 = 5
  // mm.
  m.push_back(
      "Physical defocus: dz_mm = measured diameter_px * original effective pixel_um * f-ratio / 1000; distances are "
      "positive magnitudes.");
  m.push_back(FormatNA("Original effective pixel %.6f um; f-ratio %.6f; defocus sign %d (INTRA=-sign*dzIn, EXTRA=+sign*dzEx).",
                     r.EffectivePixelUm, r.FRatio, o.DefocusSign));
  m.push_back(
      "Defocus RMS uses the piston-removed uniformly illuminated annular-pupil factor (1-epsilon^2), where epsilon is "
      "the linear obstruction ratio.");
  // INTRA and EXTRA have a scale each because their discs can differ in size.
  for (TChromaticChannel c : kOrder) {
    const TChromaticChannelResult& ch = r.Channels[c];
    m.push_back(FormatNA("%s normalized sampling: source/output scale intra %.6f, extra %.6f; reference pixel %.6f um; "
                       "physical defocus %.6f / %.6f mm.",
                       Name(c), ch.IntraSamplingScale, ch.ExtraSamplingScale, ch.ReferencePixelUm, ch.IntraDefocusMm,
                       ch.ExtraDefocusMm));
  }
}

// RC and RCMaxGreen with their uncertainties and the reference tolerance.
void AddLongitudinalColourLines(std::vector<std::string>& m, const TChromaticResult& r) {
  // With |B-G| = 30 um, |R-G| = 10 um and T = 20 um, RC is 40 / 40 = 1.0 while RCMaxGreen is 30 /
  // 20 = 1.5. An average that just meets the tolerance can thus hide one channel that does not, so
  // both are reported.
  m.push_back(FormatNA("RC (sum-based) = (|B-G| + |R-G|) / (2*T) = %.3f +/- %.3f (1 sigma, statistical)", r.RC, r.RCSigma));
  m.push_back(FormatNA("RCMaxGreen (worst channel) = max(|B-G|, |R-G|) / T = %.3f +/- %.3f (1 sigma, statistical); "
                     "dominant channel: %s%s",
                     r.RCMaxGreen, r.RCMaxGreenSigma, Name(r.DominantOuter),
                     std::string(r.BRNotResolved ? " (B and R not resolved; larger sigma used)" : "")));
  m.push_back(
      "  RC: SUM of both outer-channel focus deviations from the green focus compared with 2T (their mean compared "
      "with T).");
  m.push_back(
      "  RCMaxGreen: only the WORST outer channel compared with T; RCMaxGreen >= RC. Values <= 1 mean every channel "
      "focus is within T of green.");
  m.push_back("  Uncertainties propagate the common green focus error once (correlated), with sign-dependent weight.");
  if (r.ThresholdSensitivitiesAvailable) {
    // The thresholds are read from the green INTRA disc and stand for all channels in this line.
    // They are stored as fractions, so 0.4 prints as 40.0%.
    const TDiscStats& g = r.Channels[ccGreen].Intra;
    m.push_back(FormatNA("Threshold sensitivity (auxiliary estimator, %.1f%%..%.1f%% threshold; NOT a 1-sigma error): RC "
                       "%.3f, RCMaxGreen %.3f",
                       100.0 * g.LowThreshold, 100.0 * g.HighThreshold, r.RCThresholdSensitivity,
                       r.RCMaxGreenThresholdSensitivity));
  } else {
    m.push_back("Threshold sensitivity: n/a (auxiliary threshold estimator failed at the low or high threshold).");
  }
  // In the printed formula the wavelength must be in um to give T in um: 0.55 um at N = 10 gives 2
  // * 0.55 * 100 = 110 um.
  m.push_back(FormatNA("Reference one-sided tolerance T = 2*lambdaG*N^2 = %.3f um", r.ReferenceToleranceUm));
}

// The polychromatic Strehl ratio at the green and at the best common focus.
void AddStrehlLines(std::vector<std::string>& m, const TChromaticResult& r) {
  m.push_back(FormatNA("Polychromatic Strehl at green focus = %.4f (weighted RMS %.2f nm)", r.PolyStrehlGreenFocus,
                     r.WeightedRMSGreenFocusNm));
  m.push_back(FormatNA("Best polychromatic Strehl = %.4f at focus shift %s um from green (weighted RMS %.2f nm)",
                     r.BestPolyStrehl, Signed3(r.BestCommonFocusUm), r.WeightedRMSBestFocusNm));
  // When green is already the best focus, a sentence about a gain would only report a change of
  // nothing, so a different one is used.
  if (r.BestFocusIsGreen)
    m.push_back("Best common focus coincides with the green focus (0.000 um); no polychromatic gain from refocusing.");
  else
    m.push_back(FormatNA("Refocusing from green (0.000 um) to the best common focus (%s um) raises the polychromatic "
                       "Strehl by %.4f (%.4f -> %.4f).",
                       Signed3(r.BestCommonFocusUm), r.StrehlGain, r.PolyStrehlGreenFocus,
                       r.BestPolyStrehl));
  m.push_back(FormatNA("Best-focus search: golden section refined %d local maximum/maxima within %s .. %s um (resolution "
                     "0.0001 um).",
                     r.RefinedMaxima, Signed3(r.FocusSearchLowUm), Signed3(r.FocusSearchHighUm)));
  // With several local maxima another focus may be nearly as good, which the reader cannot tell
  // from the single best value.
  if (r.RefinedMaxima > 1)
    m.push_back("Note: the polychromatic Strehl curve is multimodal; the global maximum was selected.");
}

// Secondary spectrum, spherochromatism and lateral colour.
void AddSpectrumLines(std::vector<std::string>& m, const TChromaticResult& r) {
  m.push_back(FormatNA("B-R focus difference = %s um; total focal span = %.3f um", Signed3(r.BRFocusDifferenceUm),
                     r.TotalFocalSpanUm));
  // Same test as in UpdateSummaryLabels, so that the memo and the summary line switch to the zero
  // text together.
  if (r.RelativeSecondarySpectrum > 0)
    m.push_back(FormatNA("Relative secondary spectrum = |B-R| / (2*f) = %.8f (approximately 1 / %.0f); half of the B-R "
                       "focus difference divided by the focal length",
                       r.RelativeSecondarySpectrum, 1.0 / r.RelativeSecondarySpectrum));
  else
    m.push_back("Relative secondary spectrum = |B-R| / (2*f) = 0");
  m.push_back(FormatNA("Spherochromatism (Z4,0 spherical term span) = max - min of the B/G/R annular Z(4,0) coefficients = "
                     "%.3f nm RMS",
                     r.SpherochromatismNm));
  // The shift is held in original pixels and converted here: 0.5 px with 4 um pixels is 2 um.
  m.push_back(FormatNA("Lateral colour shift (indicator) = largest B or R disc-centre offset from G in the INTRA or EXTRA "
                     "image = %.3f px (%.3f um, original pixels)",
                     r.LateralColourPx, r.LateralColourPx * r.EffectivePixelUm));
  m.push_back(
      "  Measured in the defocused planes on axis; it also contains atmospheric dispersion, tilt and centring errors, "
      "so it is not a calibrated lateral-colour value.");
}

// The bracketing check of each channel and the result's notes.
void AddFocusGeometryLines(std::vector<std::string>& m, const TChromaticResult& r) {
  // Fixed text, not a test made here: these lines may only be built for a result whose three
  // channels passed the bracketing check.
  m.push_back("Focus geometry (INTRA/EXTRA bracketing): passed for B, G and R.");
  for (const std::string& note : r.Notes) m.push_back(note);
  for (TChromaticChannel c : kOrder) {
    const TChromaticChannelResult& ch = r.Channels[c];
    // For diameters of 120 and 80 px the ratio is 40 / 200 = 0.2. The limit is a literal used for
    // display only, so changing it here changes no check.
    m.push_back(FormatNA("%s focus geometry: half separation %.4f +/- %.4f mm (deviation %.4f mm); |Din-Dex|/(Din+Dex) %.3f "
                       "(limit %.2f)",
                       Name(c), ch.HalfSeparationMm, ch.HalfSumSigmaMm, ch.HalfSumExcessMm, ch.AsymmetryRatio, 0.9));
  }
  m.push_back("");
  m.push_back(
      "Statistical 1-sigma = conditional circle-edge fit error (edge samples may be correlated); threshold sensitivity "
      "= half the change of the auxiliary threshold estimator between low and high threshold (systematic, not "
      "1-sigma).");
}

// The discs and centre shifts of each channel.
void AddChannelGeometryLines(std::vector<std::string>& m, const TChromaticResult& r) {
  for (TChromaticChannel c : kOrder) {
    const TChromaticChannelResult& ch = r.Channels[c];
    // Straight distance between the two disc centres: offsets of 3 and 4 px give 5 px. The signed
    // components follow in the next line of the memo.
    const double separation = std::hypot(ch.Extra.CenterX - ch.Intra.CenterX, ch.Extra.CenterY - ch.Intra.CenterY);
    m.push_back(FormatNA("%s geometry: centre separation %.3f px; D intra/extra %.3f / %.3f px; D 1-sigma %.3f / %.3f px; "
                       "centre 1-sigma %.3f / %.3f px",
                       Name(c), separation, ch.Intra.Diameter, ch.Extra.Diameter, ch.Intra.DiameterSigma,
                       ch.Extra.DiameterSigma, ch.Intra.CenterSigma, ch.Extra.CenterSigma));
    // Green is what the other shifts are compared with, so it has no deviation or tolerance to
    // print.
    if (c == ccGreen)
      m.push_back(FormatNA("%s INTRA->EXTRA centre shift (%.3f, %.3f) px (reference)", Name(c), ch.CenterShiftX,
                         ch.CenterShiftY));
    else
      m.push_back(FormatNA("%s INTRA->EXTRA centre shift (%.3f, %.3f) px; deviation from green %.3f px (tolerance %.3f px)",
                         Name(c), ch.CenterShiftX, ch.CenterShiftY, ch.CenterShiftDeviation, ch.CenterShiftTolerance));
    // Both planes must have valid threshold diameters, since the line prints a spread for each.
    // This is decided channel by channel, unlike the single flag used for the RC sensitivity.
    if (ch.Intra.ThresholdDiametersValid && ch.Extra.ThresholdDiametersValid)
      m.push_back(FormatNA("%s threshold sensitivity: D intra/extra %.3f / %.3f px; focus-G %.3f um", Name(c),
                         ch.Intra.ThresholdSpread, ch.Extra.ThresholdSpread, ch.ThresholdSensitivityUm));
    else
      m.push_back(FormatNA("%s threshold sensitivity: n/a", Name(c)));
  }
}

// What the figures rest on.
void AddMethodNotes(std::vector<std::string>& m) {
  // These notes do not depend on the result; they must be reworded by hand if the method changes.
  m.push_back("Notes: focus shifts come from the measured INTRA/EXTRA disc-diameter asymmetry.");
  m.push_back(
      "The polychromatic Strehl is a weighted Marechal estimate at one common image plane, not a direct PSF peak "
      "integration.");
  m.push_back("Wavefront mode removal follows the settings imported from Main.");
}

// The words of the page.
void AddTerminologyLines(std::vector<std::string>& m) {
  // The terms explained here are those used by the grid headers, the summary lines and the memo,
  // so a renamed term has to be followed up in all of them.
  m.push_back("");
  m.push_back("Terminology");
  m.push_back(
      "  focus relative to green (focus rel. G): longitudinal focus of a channel minus the G focus, from the "
      "INTRA/EXTRA disc asymmetry; positive = towards the EXTRA plane; G = 0 by definition.");
  m.push_back(
      "  green focus: ONE image plane common to all channels, placed at the G focus (0.000 um); B and R are evaluated "
      "there with their chromatic defocus.");
  m.push_back(
      "  best common focus (common focus): ONE image plane common to all channels, shifted from the G focus so that "
      "the weighted polychromatic Strehl is maximal.");
  m.push_back(
      "  own focus: each channel evaluated at its OWN best focus (its chromatic defocus excluded; valid when defocus "
      "removal is enabled in Main, the default).");
  m.push_back(
      "  RC / RCMaxGreen: longitudinal colour relative to the GREEN focus (not to the best common focus), normalized "
      "by T.");
}

}  // namespace

// Fixes the order of the memo sections; the helpers only append. It works from its argument alone,
// not from the stored Result, and the empty strings become the blank lines between sections.
std::vector<std::string> TChromaticForm::ResultMemoLines(const TChromaticResult& r) {
  std::vector<std::string> m;
  AddSolveLines(m, r);
  AddLongitudinalColourLines(m, r);
  AddStrehlLines(m, r);
  AddSpectrumLines(m, r);
  m.push_back("");
  m.push_back(QualityText(r.RCMaxGreen, r.BestPolyStrehl));
  m.push_back("");
  AddFocusGeometryLines(m, r);
  AddChannelGeometryLines(m, r);
  AddMethodNotes(m);
  AddTerminologyLines(m);
  return m;
}

// Expects the new result to be stored in Result already. Grid, summary and memo are all filled
// before the page is brought up and Save is enabled, because the report is later read back from
// these controls.
void TChromaticForm::ShowResults() {
  // Must come first: it removes the cells of the previous result and creates the rows and columns
  // that the loop below fills.
  InitializeGrid();
  UpdateSummaryLabels();
  for (int row = 0; row < 3; ++row) {
    const std::vector<std::string> cells = RowCells(Result, kOrder[row]);
    // Indexes the cells up to 13 without a check, so RowCells has to deliver all 14. The table
    // owns the new items.
    for (int c = 0; c < 14; ++c) GridChannels->setItem(row, c, new QTableWidgetItem(Q(cells[c])));
  }
  QStringList lines;
  for (const std::string& line : ResultMemoLines(Result)) lines << Q(line);
  MemoResults->clear();
  MemoResults->setPlainText(lines.join(QLatin1Char('\n')));
  // Brings the first line into view, as a long memo may have been scrolled.
  MemoResults->verticalScrollBar()->setValue(0);
  PageControl->setCurrentWidget(TabResults);
  btSave->setEnabled(true);
  // Repeated although InitializeGrid has already done it: at that time only the headers held text,
  // and now the cells can need more width.
  GridChannelsResize();
}

// Collects the report from the controls, not from Result, so the saved file repeats the displayed
// wording and rounding. It therefore needs a page that ShowResults has filled.
std::vector<std::string> TChromaticForm::ReportLines() const {
  std::vector<std::string> lines;
  lines.push_back("ORVORODDIER - CHROMATIC ANALYSIS");
  lines.push_back("INTRA: " + U8(IntraFileName));
  lines.push_back("EXTRA: " + U8(ExtraFileName));
  lines.push_back("");
  // Each memo line is one text block. A cleared document still holds a single empty block, which
  // would otherwise add a blank line to the report.
  for (QTextBlock b = MemoResults->document()->begin(); b.isValid(); b = b.next()) {
    if (b == MemoResults->document()->begin() && !b.next().isValid() && b.text().isEmpty()) break;  // empty memo
    lines.push_back(U8(b.text()));
  }
  lines.push_back("");
  lines.push_back("Summary metrics");
  // Label24 last, as on the page.
  for (QLabel* label : {Label21, Label22, Label23, Label25, Label26, Label24}) lines.push_back(U8(label->text()));
  lines.push_back("");
  lines.push_back(
      "Columns: focus rel. G = channel focus minus G focus (+ = towards EXTRA); SR own focus = channel at its own best "
      "focus; SR best common = channel in the common plane of best polychromatic Strehl; Z4,0 RMS nm = annular Z(4,0) "
      "coefficient.");
  const int columns = GridChannels->columnCount();
  // Row -1 stands for the header, so column titles and data go through the same loop and get the
  // same separators.
  for (int row = -1; row < GridChannels->rowCount(); ++row) {
    std::string line;
    for (int c = 0; c < columns; ++c) {
      const QTableWidgetItem* item = row < 0 ? GridChannels->horizontalHeaderItem(c) : GridChannels->item(row, c);
      // The tab is written before the cell is looked at, so a missing cell leaves an empty field
      // and the later columns stay in place.
      if (c > 0) line += '\t';
      if (item) line += U8(item->text());
    }
    lines.push_back(line);
  }
  return lines;
}

// Saves in two steps, a temporary file beside the target and then the commit. Write errors leave
// as EOrvoError for the caller to show; a cancelled dialog ends without any message.
void TChromaticForm::btSaveClick() {
  if (!Result.Valid) return;
  SaveDialog->FileName = QStringLiteral("chromatic-analysis.txt");
  if (!SaveDialog->Execute(this)) return;
  const QString fileName = SaveDialog->FileName;
  std::string text;
  // Each line ends with a line feed, the last one included.
  for (const std::string& line : ReportLines()) text += line + "\n";
  // The full text goes to the temporary name first, so a failed write, on a full disk for example,
  // leaves an existing report under the chosen name as it was.
  const std::string target = U8(fileName), temp = target + ".tmp";
  if (!OrvoWriteWholeFile(temp, text)) {
    // Removes what a failed write may have left behind; its own result is ignored because the
    // write error is the one to report.
    std::remove(temp.c_str());
    throw EOrvoError("cannot write " + temp);
  }
  std::string error;
  if (!OrvoCommitFile(temp, target, error)) throw EOrvoError(error);
  // Reached only after the commit succeeded, so the status line does not announce a file that was
  // not saved.
  SetStatus(QStringLiteral("Results saved to ") + fileName);
}
