/*
 * Lays out the measurement report as PDF content streams held in strings, one per page, and hands
 * the finished object list to the PDF writer. GenerateRoddierPdf drives the work: it fills one
 * TReportTexts for the page builders, wraps the provenance, builds the two fixed pages and the
 * table pages, and lets the provenance run on under the table and onto further pages. The page
 * total is known only then, so a mark in the page number is replaced before the streams are
 * packed. Objects are numbered in the order they are appended, and the references between them
 * rely on that order.
 */
#include "ReportUnit.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "OrvoError.h"
#include "OrvoText.h"
#include "ReportFigures.h"
#include "OpticalAnalysisUnit.h"
#include "ReportPdfWriter.h"
#include "RoddierCalibration.h"

void WrapProvenanceLines(std::vector<std::string>& lines, int limit) {
  // Each break consumes more than limit / 2 characters and adds four, so a
  // limit of 8 or more always ends.
  const std::size_t lim = static_cast<std::size_t>(std::max(limit, 8));
  // The input is moved out first because the same vector is refilled with the result.
  const std::vector<std::string> source = std::move(lines);
  lines.clear();
  for (const std::string& original : source) {
    std::string line = StringReplaceAll(original, "\t", "  ");
    while (line.size() > lim) {
      // c is the number of characters kept. With a limit of 125 the scan runs from 125 down to 63.
      // It stays above half the limit, so the four-blank indent of a continued line is never taken
      // as the break.
      std::size_t c = lim;
      while (c > lim / 2 && line[c - 1] != ' ') --c;
      // No blank in the second half: cut hard. 130 characters without a blank give a line of 125
      // and one of 4 + 5.
      if (c <= lim / 2) c = lim;
      lines.push_back(line.substr(0, c));
      // Blanks after the break are skipped so that the continuation is indented by exactly four.
      std::size_t rest = c;
      while (rest < line.size() && static_cast<unsigned char>(line[rest]) <= ' ') ++rest;
      line = "    " + line.substr(rest);
    }
    lines.push_back(line);
  }
}

// Both signs of M match, so one included term of a pair is enough: "Tilt XY" shows YES when only M
// = 1 or only M = -1 is included. A negative m matches nothing.
bool IsModeIncluded(const TWavefrontResult& result, int n, int m) {
  return std::any_of(result.Zernikes.begin(), result.Zernikes.end(), [&](const TZernikeCoefficient& z) {
    return z.N == n && std::abs(z.M) == m && z.Included;
  });
}

std::int32_t IncludedModeCount(const TWavefrontResult& result) {
  return static_cast<std::int32_t>(std::count_if(result.Zernikes.begin(), result.Zernikes.end(),
                                                 [](const TZernikeCoefficient& z) { return z.Included; }));
}

namespace {

// Rows are 18 points apart from y = 732, so the 32nd row sits at 174 and its note at 157, still
// above the page number at 25.
constexpr int kTermsPerPage = 32;
// Counted in characters, not points; AddPdfTextFitted still handles a wrapped line that is too
// wide.
constexpr int kProvenanceWrap = 125;

// Only "/" separates. A path without one comes back whole, and a path ending in one gives an empty
// name.
std::string FileNameOnly(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Only the last extension goes: "a.tar.gz" becomes "a.tar". A name whose only dot comes first
// stays whole.
std::string WithoutExtension(const std::string& name) {
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

const char* YesNo(bool v) { return v ? "YES" : "NO"; }

// The page count is known only when every page is laid out: the number
// goes in as a mark that is replaced at the end.
constexpr char kTotalMark[] = "@@PAGES@@";

// The mark holds no parenthesis, backslash or non-ASCII character, so text escaping leaves it
// intact for the later replacement.
void PageNumber(std::string& content, int page) {
  AddPdfText(content, "Page " + IntToStr(page) + "/" + kTotalMark, false, 510, 25, 8);
}

// The right margin of every page: no text runs beyond it.
constexpr double kRightMargin = 553;

// Values worked out once in GenerateRoddierPdf, so that the pages agree on wavelength, title and
// mode.
struct TReportTexts {
  // Nanometres, and positive once GenerateRoddierPdf has set it; the RMS and PV figures are
  // divided by it.
  double Lambda = 555;
  double Strehl = 0;
  std::string Title;
  std::string ModeText;
  std::string MapTitle;
  double CutOff = 0;  // cycles/mm, NaN when unknown
};

// Positions are PDF points with the origin at the bottom left, so y falls as the page fills. The
// stream draws /Im1 and /Im2, names which only the first page's resources define.
void BuildFirstPage(std::string& c, const TReportTexts& t, const std::string& intraFile,
                    const std::string& extraFile, const TRoddierInstrument& ins, const TRoddierCalibration& cal,
                    const TWavefrontResult& result, double lo, double hi) {
  ResetPdfGraphics(c);
  AddPdfText(c, "Measurement report", true, 42, 805, 20);
  AddPdfTextFitted(c, t.Title, true, 42, 780, 14, kRightMargin - 42);
  AddPdfTextFitted(c, "Intra-focal file: " + FileNameOnly(intraFile), false, 42, 761, 8, kRightMargin - 42);
  AddPdfTextFitted(c, "Extra-focal file: " + FileNameOnly(extraFile), false, 42, 748, 8, kRightMargin - 42);
  AddPdfText(c, "Instrument parameters", true, 42, 721, 12);
  // Two columns: the left one ends before the right one starts.
  const double leftWidth = 300 - 50, rightWidth = kRightMargin - 310;
  AddPdfTextFitted(c, Format("Aperture: %.3f mm", ins.ApertureMm), false, 50, 702, 9, leftWidth);
  AddPdfTextFitted(c, Format("Focal length: %.3f mm", ins.FocalLengthMm), false, 50, 687, 9, leftWidth);
  AddPdfTextFitted(c, Format("Focal ratio: f/%.3f", cal.FRatio), false, 50, 672, 9, leftWidth);
  AddPdfTextFitted(c,
                   Format("Pixel: %.3f um; binning: %.2f; effective pixel: %.3f um", ins.PixelSizeUm, ins.Binning,
                          cal.EffectivePixelUm),
                   false, 50, 657, 9, leftWidth);
  AddPdfTextFitted(c, Format("Wavelength: %.2f nm", t.Lambda), false, 310, 702, 9, rightWidth);
  AddPdfTextFitted(c, Format("Disc: %.2f px", cal.DiscDiameterPx), false, 310, 687, 9, rightWidth);
  AddPdfTextFitted(c, Format("One-sided defocus: %.6f mm", cal.DefocusMm), false, 310, 672, 9, rightWidth);
  // The defocus a user compares is the wavefront's W020; the focuser travel
  // in waves is a hundred times larger and named so.
  AddPdfTextFitted(c,
                   Format("Defocus W020: %.2f waves (focuser travel %.3f lambda)", DefocusW020Waves(cal),
                          cal.DefocusWaves),
                   false, 310, 657, 9, rightWidth);
  // The figures in their band: the Strehl ratio on one line, RMS and PV
  // side by side on the next, each inside its half of the band.
  AppendPdfLine(c, "0.92 0.95 0.98 rg 42 574 511 62 re f");
  // The band has set a pale fill colour. Without this reset the figures would be written in that
  // colour and vanish in the band.
  ResetPdfGraphics(c);
  AddPdfText(c, "Zernike results", true, 52, 617, 12);
  AddPdfTextFitted(c, Format("Strehl ratio (SR): %.5f", t.Strehl), true, 52, 598, 11, kRightMargin - 10 - 52);
  // Both values are in nanometres, so the quotient is in waves: 55.5 nm at 555 nm prints as
  // 0.10000 lambda.
  AddPdfTextFitted(c, Format("RMS: %.3f nm (%.5f lambda)", result.RMSIncluded, result.RMSIncluded / t.Lambda), true,
                   52, 581, 11, 300 - 52 - 8);
  AddPdfTextFitted(c, Format("PV: %.3f nm (%.5f lambda)", result.PVIncluded, result.PVIncluded / t.Lambda), true,
                   300, 581, 11, kRightMargin - 10 - 300);
  AddPdfText(c, "Current mode settings", true, 42, 552, 11);
  AddPdfTextFitted(c, "Display and optical plots: " + t.ModeText, false, 50, 535, 8, kRightMargin - 50);
  AddPdfText(c,
             Format("%d of %d coefficients used for RMS/PV/SR.", IncludedModeCount(result),
                    static_cast<int>(result.Zernikes.size())),
             false, 50, 521, 8);
  AddPdfText(c,
             std::string("Tilt XY: ") + YesNo(IsModeIncluded(result, 1, 1)) + "; Defocus: " +
                 YesNo(IsModeIncluded(result, 2, 0)) + "; Astigmatism: " + YesNo(IsModeIncluded(result, 2, 2)),
             false, 50, 507, 8);
  AddPdfText(c,
             std::string("Coma XY: ") + YesNo(IsModeIncluded(result, 3, 1)) + "; Spherical aberration: " +
                 YesNo(IsModeIncluded(result, 4, 0)) + "; see the Use column in the table for details.",
             false, 50, 493, 8);
  AddPdfTextFitted(c, t.MapTitle, true, 42, 465, 11, 332 - 42);
  AddPdfTextFitted(c, "Interferogram from the same wavefront", true, 342, 465, 11, kRightMargin - 342);
  // A PDF image fills the unit square, and the matrix scales it to 230 points with its lower left
  // corner at (42, 207). The q and Q pair keeps that matrix from affecting what is drawn next.
  AppendPdfLine(c, "q " + PdfNumber(230) + " 0 0 " + PdfNumber(230) + " " + PdfNumber(42) + " 207 cm /Im1 Do Q");
  // The bar gets the same 207 and 230 as the map, so the two line up; the map ends at x = 272.
  DrawColorScaleBar(c, lo, hi, 278, 207, 14, 230);
  ResetPdfGraphics(c);
  AppendPdfLine(c, "q " + PdfNumber(230) + " 0 0 " + PdfNumber(230) + " " + PdfNumber(342) + " 207 cm /Im2 Do Q");
  ResetPdfGraphics(c);
  AddPdfText(c, "Map color scale: blue = negative OPD, red = positive OPD, black = outside the pupil.", false, 42,
             187, 8);
  PageNumber(c, 1);
}

void BuildSecondPage(std::string& c, const TReportTexts& t, const TDoubleVector& freq, const TDoubleVector& theo,
                     const TDoubleVector& meas, const TDoubleVector& pos, const TDoubleVector& val, double plo,
                     double phi, int row) {
  ResetPdfGraphics(c);
  AddPdfText(c, "MTF and horizontal wavefront profile", true, 42, 805, 17);
  AddPdfTextFitted(c, t.Title, false, 42, 784, 9, kRightMargin - 42);
  AddPdfTextFitted(c, "Both plots use the same currently selected wavefront: " + t.ModeText + ".", false, 42, 768, 8,
                   kRightMargin - 42);
  AddPdfText(c, "MTF modulation transfer function", true, 42, 738, 11);
  DrawMtfPlot(c, freq, theo, meas, 74, 465, 465, 225, MtfFrequencyAxisTitle(t.CutOff));
  ResetPdfGraphics(c);
  // An unknown cut-off is NaN, and the sentence then leaves the number out instead of printing it.
  AddPdfTextFitted(c,
                   std::isfinite(t.CutOff)
                       ? Format("X: spatial frequency normalized to the cut-off D/(lambda f) = %.0f cycles/mm; Y: MTF "
                                "modulation transfer.",
                                t.CutOff)
                       : std::string("X: spatial frequency normalized to the cut-off D/(lambda f); Y: MTF modulation "
                                     "transfer."),
                   false, 42, 413, 8, kRightMargin - 42);
  AddPdfText(c, "Blue dashed = theoretical aberration-free MTF; solid red = measured MTF.", false, 42, 400, 8);
  AddPdfText(c, "Horizontal wavefront profile", true, 42, 367, 11);
  DrawProfilePlot(c, pos, val, plo, phi, 74, 105, 465, 220);
  // Back to black and solid lines, whatever state the plot left behind.
  ResetPdfGraphics(c);
  AddPdfText(c, "X: normalized position across the pupil diameter; Y: optical path difference OPD [nm].", false, 42,
             62, 8);
  AddPdfTextFitted(c,
                   Format("Profile range: %.3f to %.3f nm (section at y = %d px, as on the result page); gaps are the "
                          "central obstruction or areas outside the mask.",
                          plo, phi, row),
                   false, 42, 49, 8, kRightMargin - 42);
  PageNumber(c, 2);
}

// The rows of one table page; returns the height of the page's last row.
double BuildTablePage(std::string& c, const TReportTexts& t, const TWavefrontResult& result, int z) {
  ResetPdfGraphics(c);
  AddPdfTextFitted(c, "Zernike coefficient table  " + t.Title, true, 36, 806, 16, kRightMargin - 36);
  AddPdfText(c, "The Use column shows the current mode settings for RMS, PV, SR and the filtered map.", false, 36,
             787, 8);
  AppendPdfLine(c, "0.88 0.91 0.95 rg 34 750 527 24 re f");
  ResetPdfGraphics(c);
  AddPdfText(c, "Use", true, 40, 758, 8);
  AddPdfText(c, "n", true, 95, 758, 8);
  AddPdfText(c, "m", true, 125, 758, 8);
  AddPdfText(c, "Aberration / Zernike mode", true, 160, 758, 8);
  AddPdfText(c, "Coefficient [nm]", true, 445, 758, 8);
  AppendPdfLine(c, "0.65 G 34 750 527 24 re S");
  const int total = static_cast<int>(result.Zernikes.size());
  // z counts table pages from 0. With 40 terms, z = 1 covers terms 32 to min(63, 39) = 39.
  const int first = kTermsPerPage * z, last = std::min(first + kTermsPerPage - 1, total - 1);
  double y = 750;
  for (int i = first; i <= last; ++i) {
    const int row = i - first;
    // The pitch equals the 18-point height of the row box, so neighbouring boxes touch.
    y = 732 - 18.0 * row;
    const TZernikeCoefficient& term = result.Zernikes[i];
    if (row % 2 == 1) {
      // The shading of every second row is painted before its texts, because later PDF drawing
      // covers earlier drawing.
      AppendPdfLine(c, "0.96 0.97 0.98 rg 34 " + PdfNumber(y - 3) + " 527 18 re f");
      ResetPdfGraphics(c);
    }
    AddPdfText(c, YesNo(term.Included), term.Included, 40, y + 2, 8);
    AddPdfText(c, IntToStr(term.N), false, 95, y + 2, 8);
    AddPdfText(c, IntToStr(term.M), false, 125, y + 2, 8);
    // The name gets 280 points and so ends before the coefficient column at 445.
    AddPdfTextFitted(c, term.Name, false, 160, y + 2, 8, 440 - 160);
    // Thousandths of a nanometre are already below what a measurement resolves.
    AddPdfText(c, Format("%.3f", term.Coefficient), false, 445, y + 2, 8);
    // G changes only the stroke colour; the fill stays black for the text of the next row.
    AppendPdfLine(c, "0.82 G 34 " + PdfNumber(y - 3) + " 527 18 re S");
  }
  ResetPdfGraphics(c);
  // The note goes right under the table, so that what follows can use the
  // rest of the page.
  const double note = y - 3 - 14;
  AddPdfText(c, "YES = the mode is included in RMS, PV, SR and filtered-wavefront calculations.", false, 36, note, 8);
  // Two pages come before the tables and page numbers start at 1, so z = 0 is page 3.
  PageNumber(c, z + 3);
  // This is the baseline of the note; GenerateRoddierPdf measures the free space under the table
  // from it.
  return note;
}

// Baseline distance of the 7.5-point lines.
constexpr double kProvenancePitch = 9.5;
// Lowest baseline allowed. From a top of 806 the first line is at 768, and (768 - 55.5) / 9.5 = 75
// steps make 76 lines on a full page.
constexpr double kProvenanceLowest = 55.5;

// The provenance block from Top down: title, subtitle and as many lines as
// reach down to the page's last line height; returns the index of the first
// line not written.
std::size_t BuildProvenanceBlock(std::string& c, const TReportTexts& t, const std::vector<std::string>& lines,
                                 std::size_t first, double top) {
  AddPdfTextFitted(c, "Provenance (reproducibility)  " + t.Title, true, 36, top, 14, kRightMargin - 36);
  AddPdfText(c, "Program version, compute backend and settings used for this result.", false, 36, top - 17, 8);
  double y = top - 38;
  std::size_t i = first;
  // The small tolerance keeps a line that lands on the limit itself. The index goes back to the
  // caller, which continues there on the next page.
  for (; i < lines.size() && y >= kProvenanceLowest - 1e-9; ++i, y -= kProvenancePitch)
    AddPdfTextFitted(c, lines[i], false, 36, y, 7.5, kRightMargin - 36);
  return i;
}

// No /Filter is given, so the image data must be raw samples, three bytes per pixel.
std::string ImageExtra(const TReportImage& img) {
  return " /Type /XObject /Subtype /Image /Width " + IntToStr(img.Width) + " /Height " + IntToStr(img.Height) +
         " /ColorSpace /DeviceRGB /BitsPerComponent 8";
}

}  // namespace

// Builds all pages and images before the single write at the end, so an error raised on the way
// leaves an existing report untouched.
void GenerateRoddierPdf(const std::string& fileName, const std::string& title, const std::string& intraFile,
                        const std::string& extraFile, const TRoddierInstrument& instrument,
                        const TRoddierCalibration& calibration, const TWavefrontResult& result, bool filtered,
                        const std::string& provenance, const std::string& mapLabel) {
  // Past this check there is at least one term and therefore at least one table page.
  if (result.Zernikes.empty()) throw EOrvoError("Calculate the wavefront first.");

  TReportTexts t;
  // Zero, negative and NaN wavelengths all fail the comparison and fall back to 555 nm.
  t.Lambda = instrument.WavelengthNm > 0 ? instrument.WavelengthNm : 555.0;
  t.Strehl = StrehlFromRMS(result.RMSIncluded, t.Lambda);
  t.Title = Trim(title);
  // An intra-focal file "/data/in.fits" gives the title "in".
  if (t.Title.empty()) t.Title = WithoutExtension(FileNameOnly(intraFile));
  if (filtered) {
    t.ModeText = "FILTERED - only modes marked YES";
    t.MapTitle = "Wavefront map - currently selected Zernike modes";
  } else {
    t.ModeText = "FULL - all Zernike modes except piston";
    t.MapTitle = "Wavefront map - full Zernike map";
  }
  // The label replaces only the wording; the filtered flag still selects the data that is drawn.
  if (!mapLabel.empty()) {
    t.ModeText = mapLabel;
    t.MapTitle = "Wavefront map - selected map";
  }

  std::vector<std::string> lines = SplitLines(provenance);
  // Wrapping comes before the layout, so that one entry is one printed row and the page breaks can
  // simply count entries.
  WrapProvenanceLines(lines, kProvenanceWrap);
  // A provenance that is only blank lines takes no page.
  if (std::all_of(lines.begin(), lines.end(), [](const std::string& l) { return Trim(l).empty(); })) lines.clear();
  const int total = static_cast<int>(result.Zernikes.size());
  // Rounds up: 32 terms need one page, 33 need two.
  const int tablePages = (total + kTermsPerPage - 1) / kTermsPerPage;
  t.CutOff = MtfCutOffCyclesPerMm(instrument.ApertureMm, instrument.FocalLengthMm, t.Lambda);
  std::vector<std::string> pages(2 + tablePages);

  double lo = 0, hi = 0;
  ReportMapRange(result, filtered, lo, hi);
  BuildFirstPage(pages[0], t, intraFile, extraFile, instrument, calibration, result, lo, hi);

  TDoubleVector freq, theo, meas, pos, val;
  ComputeReportMtf(result, filtered, t.Lambda, freq, theo, meas);
  double plo = 0, phi = 0;
  int row = 0;
  ComputeHorizontalProfile(result, filtered, pos, val, plo, phi, &row);
  BuildSecondPage(pages[1], t, freq, theo, meas, pos, val, plo, phi, row);
  double lastNote = 0;
  for (int z = 0; z < tablePages; ++z) lastNote = BuildTablePage(pages[2 + z], t, result, z);
  // The provenance starts under the table when its title and a few lines fit
  // there, and goes on on pages of its own.
  std::size_t next = 0;
  // Title 34 points below the note. The test asks for room for five lines, which a last table page
  // of up to 31 rows leaves: its note is at 175, the title at 141 and the fifth line at 65. With
  // 32 rows the fifth line would be at 47, so the block moves to a new page.
  const double underTable = lastNote - 34;
  if (!lines.empty() && tablePages > 0 && underTable - 38 - 4 * kProvenancePitch >= kProvenanceLowest)
    next = BuildProvenanceBlock(pages.back(), t, lines, 0, underTable);
  // A block starting at 806 has room for at least one line, so next grows on each pass and the
  // loop ends.
  while (next < lines.size()) {
    pages.emplace_back();
    // pages.back() is looked up again each time because emplace_back may move the strings.
    ResetPdfGraphics(pages.back());
    next = BuildProvenanceBlock(pages.back(), t, lines, next, 806);
    PageNumber(pages.back(), static_cast<int>(pages.size()));
  }
  const int pageCount = static_cast<int>(pages.size());
  // Must follow the last page added, or the total would be short, and precede MakePdfStreamObject,
  // which records the stream length.
  for (std::string& page : pages) page = StringReplaceAll(page, kTotalMark, IntToStr(pageCount));

  const TReportImage map = BuildMapImage(result, filtered);
  const TReportImage fringes = BuildInterferogramImage(result, filtered, t.Lambda);

  TStreamArray objects;
  // The append order fixes the numbers used as references below: 1 catalog, 2 page tree, 3 and 4
  // fonts, 5 and 6 images. An object inserted here would shift them all.
  AddPdfObject(objects, PdfTextStream("<< /Type /Catalog /Pages 2 0 R >>"));
  std::string kids;
  // Page p is object 7 + 2p and its content 8 + 2p, so the first page is 7 with content 8 and the
  // fourth 13 with content 14. The loop below must append them in just these pairs.
  for (int p = 0; p < pageCount; ++p) kids += IntToStr(7 + 2 * p) + " 0 R ";
  AddPdfObject(objects, PdfTextStream("<< /Type /Pages /Kids [" + kids + "] /Count " + IntToStr(pageCount) + " >>"));
  AddPdfObject(objects, PdfTextStream("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  AddPdfObject(objects, PdfTextStream("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"));
  AddPdfObject(objects, MakePdfStreamObject(map.Rgb, ImageExtra(map)));
  AddPdfObject(objects, MakePdfStreamObject(fringes.Rgb, ImageExtra(fringes)));
  for (int p = 0; p < pageCount; ++p) {
    AddPdfObject(objects, PdfTextStream("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + PdfNumber(595) + " " +
                                        PdfNumber(842) + "] /Resources << /Font << /F1 3 0 R /F2 4 0 R >>" +
                                        (p == 0 ? " /XObject << /Im1 5 0 R /Im2 6 0 R >>" : "") + " >> /Contents " +
                                        IntToStr(8 + 2 * p) + " 0 R >>"));
    AddPdfObject(objects, MakePdfStreamObject(pages[p], ""));
    // Swapping with an empty string releases the page's memory at once, where clear() may keep it.
    std::string().swap(pages[p]);
  }
  // The document information names the report and the program that wrote it.
  const int info = AddPdfObject(
      objects, PdfTextStream("<< /Title (" + PdfEscapeText(t.Title) + ") /Producer (OrvoRoddier) /Creator (OrvoRoddier)"
                             " /CreationDate (D:" + FormatNowLocal("yyyymmddhhnnss") + ") >>"));
  // Object 1 is the catalog. The information object follows the pages, so its number depends on
  // their count: 15 for four pages.
  WritePdfFile(fileName, objects, 1, " /Info " + IntToStr(info) + " 0 R");
}
