/*
 * Tests the Roddier report, from its helpers to the finished PDF. SyntheticResult, Instrument and
 * Calibration supply fixed input, Generate passes it to GenerateRoddierPdf, and the tests then
 * read the file back. Layout is checked on the raw content streams through CheckPdfStructure and
 * PdfStreamData, while wording is checked on the text that PdfPageTexts extracts. The object
 * arithmetic recurs throughout: six shared objects, two for each page, then the document
 * information. Expected coordinates are literal, so a change to the page layout has to be carried
 * into them.
 */
#include "ReportUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>

#include "OrvoError.h"
#include "OrvoText.h"
#include "PdfTestSupport.h"
#include "ReportFigures.h"
#include "ReportPdfWriter.h"
#include "RoddierCalibration.h"
#include "TestSupport.h"

namespace {

TEST(ReportUnit, ProvenanceWrapping) {
  // The inputs sit on both sides of the limit: 125 characters stay whole, 126 are split. A break
  // at a blank keeps that blank at the end of the upper line, and the rest gets an indent of four.
  const std::string l125(125, 'a');
  std::string l126 = std::string(99, 'b') + " " + std::string(26, 'c');  // blank at column 100
  // 300 characters split into 125, then 121 and 54, because the indent uses up four places of each
  // continuation line.
  std::string hard(300, 'h');                                              // no blank: cut at 125
  std::string lateBlank = std::string(40, 'd') + " " + std::string(100, 'e');  // blank at 41: too early
  std::vector<std::string> lines = {l125, l126, "", "a\tb", hard, lateBlank, std::string(124, 'f') + "   \x01x"};
  // The vector is rewritten in place; seven lines become twelve, with the empty one kept and the
  // tab turned into two blanks.
  WrapProvenanceLines(lines, 125);
  const std::vector<std::string> expected = {
      l125,
      std::string(99, 'b') + " ",
      "    " + std::string(26, 'c'),
      "",
      "a  b",
      std::string(125, 'h'),
      "    " + std::string(121, 'h'),  // the indent counts towards the limit
      "    " + std::string(54, 'h'),
      lateBlank.substr(0, 125),
      "    " + std::string(16, 'e'),
      std::string(124, 'f') + " ",  // blank at 125 stays; leading blanks and controls of the rest go
      "    x",
  };
  EXPECT_EQ(lines, expected);
  // A tiny limit still ends.
  std::vector<std::string> tiny = {"        x y z"};
  // The continuation indent of four is already wider than this limit, so wrapping that allowed
  // only limit minus indent characters would make no progress and never end.
  WrapProvenanceLines(tiny, 2);
  EXPECT_FALSE(tiny.empty());
}

TEST(ReportUnit, ModeSelection) {
  TWavefrontResult r;
  auto add = [&](int n, int m, bool inc) {
    TZernikeCoefficient z;
    z.N = n;
    z.M = m;
    z.Included = inc;
    r.Zernikes.push_back(z);
  };
  // Three of these five are included: (1, -1), (2, 2) and (2, -2). Mode (4, 0) is left out on
  // purpose, since a mode without a coefficient must count as not included.
  add(1, 1, false);
  add(1, -1, true);
  add(2, 0, false);
  add(2, 2, true);
  add(2, -2, true);
  EXPECT_TRUE(IsModeIncluded(r, 1, 1));  // one of the two tilts is enough
  EXPECT_FALSE(IsModeIncluded(r, 2, 0));
  EXPECT_TRUE(IsModeIncluded(r, 2, 2));
  EXPECT_FALSE(IsModeIncluded(r, 4, 0));
  EXPECT_EQ(IncludedModeCount(r), 3);
  EXPECT_EQ(IncludedModeCount(TWavefrontResult()), 0);
}


// A 64 x 64 annular pupil with astigmatism, coma and a little spherical
// aberration, and Terms Zernike terms (the first few named, all included
// but the tilts and defocus).
TWavefrontResult SyntheticResult(int terms) {
  const int n = 64;
  TWavefrontResult r;
  // 31.5 is the middle of the pixel indices 0 to 63, so the pupil lies symmetrically in the image.
  r.Mask = MakeAnnularMask(n, n, 31.5, 31.5, 30, 9);
  r.SORMap = CreateImage(n, n, 0.0);
  r.ModalMap = CreateImage(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // Dividing by the outer radius 30 makes rho2 equal to 1 at the pupil edge, the range on
      // which the Zernike polynomials below are defined.
      const double u = (x - 31.5) / 30, v = (y - 31.5) / 30, rho2 = u * u + v * v;
      const double modal = 40 * (u * u - v * v) + 25 * (3 * rho2 - 2) * u + 10 * (6 * rho2 * rho2 - 6 * rho2 + 1);
      r.ModalMap[y][x] = modal;
      // The SOR map is the modal map plus defocus and a fine ripple, so the two maps differ and a
      // mix-up would change the picture.
      r.SORMap[y][x] = modal + 60 * (2 * rho2 - 1) + 5 * std::sin(7 * u);
    }
  const char* names[] = {"Tilt X", "Tilt Y", "Defocus", "Astigmatism 0 deg", "Astigmatism 45 deg",
                         "Coma X", "Coma Y", "Spherical aberration"};
  const int nm[][2] = {{1, 1}, {1, -1}, {2, 0}, {2, 2}, {2, -2}, {3, 1}, {3, -1}, {4, 0}};
  for (int i = 0; i < terms; ++i) {
    TZernikeCoefficient z;
    if (i < 8) {
      z.N = nm[i][0];
      z.M = nm[i][1];
      z.Name = names[i];
    } else {
      // Filler rows for the table: i = 8 gives N 5 and M 1, i = 10 gives N 6 and M -2. N is at
      // least 5 here, so no filler can be taken for one of the eight named modes.
      z.N = 4 + i / 5;
      z.M = (i % 5) - 2;
      z.Name = "Higher order term " + std::to_string(i + 1);
    }
    // The sign alternates and the size falls: i = 1 gives -12.345678 / 2 = -6.172839, the "-6.173"
    // that ReportStructure looks for.
    z.Coefficient = 12.345678 / (i + 1) * (i % 2 ? -1 : 1);
    // The first three terms, both tilts and defocus, stay out; with 12 terms that leaves the "9 of
    // 12" on the first page.
    z.Included = i >= 3;
    r.Zernikes.push_back(z);
  }
  // These figures are set by hand and not computed from the maps, so the expected texts stay fixed
  // even if the map formulas above change.
  r.RMS = 61.25;
  r.PV = 250.5;
  r.RMSIncluded = 23.4567;
  r.PVIncluded = 123.4567;
  return r;
}

TRoddierInstrument Instrument(double wavelength) {
  // 1000 mm over 200 mm gives f/5, and 3.76 um with binning 2 gives 7.52 um, the values that
  // Calibration states directly.
  TRoddierInstrument ins;
  ins.ApertureMm = 200;
  ins.FocalLengthMm = 1000;
  ins.PixelSizeUm = 3.76;
  ins.Binning = 2;
  ins.WavelengthNm = wavelength;
  return ins;
}

TRoddierCalibration Calibration() {
  TRoddierCalibration c;
  c.FRatio = 5;
  c.EffectivePixelUm = 7.52;
  c.DiscDiameterPx = 61.25;
  c.DefocusMm = 1.2345678;
  c.DefocusWaves = 27.125;
  return c;
}

std::string ProvenanceOf(int lines) {
  std::string s;
  // Numbering starts at 0 and each line ends with a newline, so text that a test appends starts a
  // line of its own.
  for (int i = 0; i < lines; ++i) s += "Setting " + std::to_string(i) + " = value\n";
  return s;
}

void Generate(const std::string& file, const TWavefrontResult& r, const std::string& provenance = "",
              const std::string& title = "OrvoRoddier Report", const std::string& label = "",
              double wavelength = 550, const std::string& intra = "/data/night one/intra.fits") {
  // The argument order differs from that of Generate: the title comes second here, and the
  // provenance only after the flag that selects the filtered map.
  GenerateRoddierPdf(file, title, intra, "/data/night one/extra.fits", Instrument(wavelength), Calibration(), r,
                     true, provenance, label);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ReportUnit, ReportStructure) {
  TTempDir dir;
  const std::string file = dir.File("report.pdf");
  // A table page holds 32 rows, so 33 terms are the smallest number that needs a second one.
  Generate(file, SyntheticResult(33));
  const std::string pdf = ReadWholeFile(file);
  const TPdfSkeleton sk = CheckPdfStructure(pdf);
  // 33 terms: two table pages, no provenance page; the document information last.
  ASSERT_EQ(sk.Objects.size(), 6u + 2 * 4 + 1);
  // Six shared objects, four pages of two objects each and the information dictionary make 15; the
  // free entry 0 brings /Size to 16.
  EXPECT_EQ(sk.Trailer, "<< /Size 16 /Root 1 0 R /Info 15 0 R >>");
  // Only the start is compared because the creation date changes from run to run. StartsText takes
  // the prefix first and the text second.
  EXPECT_TRUE(StartsText("<< /Title (OrvoRoddier Report) /Producer (OrvoRoddier) /Creator (OrvoRoddier) /CreationDate (D:",
                         sk.Objects[14]));
  EXPECT_EQ(sk.Objects[0], "<< /Type /Catalog /Pages 2 0 R >>");
  EXPECT_EQ(sk.Objects[1], "<< /Type /Pages /Kids [7 0 R 9 0 R 11 0 R 13 0 R ] /Count 4 >>");
  EXPECT_EQ(sk.Objects[2], "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  EXPECT_EQ(sk.Objects[3], "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  // 12288 is 64 * 64 pixels times 3 colour bytes, uncompressed.
  const std::string imageDict = "<< /Length 12288 /Type /XObject /Subtype /Image /Width 64 /Height 64 "
                                "/ColorSpace /DeviceRGB /BitsPerComponent 8 >>\nstream\n";
  EXPECT_EQ(sk.Objects[4].substr(0, imageDict.size()), imageDict);
  EXPECT_EQ(sk.Objects[5].substr(0, imageDict.size()), imageDict);
  EXPECT_EQ(sk.Objects[6],
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.0000 842.0000] /Resources << /Font << /F1 3 0 R /F2 4 "
            "0 R >> /XObject << /Im1 5 0 R /Im2 6 0 R >> >> /Contents 8 0 R >>");
  EXPECT_EQ(sk.Objects[12],
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.0000 842.0000] /Resources << /Font << /F1 3 0 R /F2 4 "
            "0 R >> >> /Contents 14 0 R >>");
  // Without a filter the streams are plain text, which the comparisons of PdfStreamData output
  // below rely on.
  EXPECT_FALSE(Has(pdf, "/Filter"));
  std::string out;
  EXPECT_TRUE(QpdfCheckPasses(file, &out)) << out;
  const TToolResult render = RunTool("pdftoppm -r 30 -png " + ShellQuote(file) + " " + ShellQuote(dir.File("page")));
  EXPECT_EQ(render.ExitCode, 0);
  EXPECT_TRUE(render.Output.empty()) << render.Output;  // no complaints of the renderer

  // Page 1 starts with the reset line and the heading; the images sit in their squares.
  const std::string page1 = PdfStreamData(sk.Objects[7]);
  EXPECT_TRUE(StartsText("0 0 0 rg 0 0 0 RG [] 0 d\nBT /F2 20.0000 Tf 42.0000 805.0000 Td (Measurement report) Tj "
                         "ET\nBT /F2 14.0000 Tf 42.0000 780.0000 Td (OrvoRoddier Report) Tj ET\n",
                         page1));
  EXPECT_TRUE(Has(page1, "\nq 230.0000 0 0 230.0000 42.0000 207 cm /Im1 Do Q\n"));
  // The reset line after the second image brings back black and solid lines for the text that
  // follows.
  EXPECT_TRUE(Has(page1, "\nq 230.0000 0 0 230.0000 342.0000 207 cm /Im2 Do Q\n0 0 0 rg 0 0 0 RG [] 0 d\n"));
  EXPECT_TRUE(Has(page1, "\n0.92 0.95 0.98 rg 42 574 511 62 re f\n0 0 0 rg 0 0 0 RG [] 0 d\n"));
  // The second table page holds one row, drawn without a stripe.
  const std::string page4 = PdfStreamData(sk.Objects[13]);
  EXPECT_TRUE(Has(page4, "BT /F2 8.0000 Tf 40.0000 734.0000 Td (YES) Tj ET\n"));
  EXPECT_TRUE(Has(page4, "0.82 G 34 729.0000 527 18 re S\n"));
  EXPECT_FALSE(Has(page4, "0.96 0.97 0.98 rg"));
  EXPECT_TRUE(Has(page4, "Page 4/4"));
  const std::string page3 = PdfStreamData(sk.Objects[11]);
  // The first row's box starts at 729 and rows are 18 high, so the second row, the first one with
  // a stripe, is at 711.
  EXPECT_TRUE(Has(page3, "0.96 0.97 0.98 rg 34 711.0000 527 18 re f\n0 0 0 rg 0 0 0 RG [] 0 d\n"));
  // Text sits 5 above the bottom of its box: the first row at 734, the last of 32 at 734 - 31 * 18
  // = 176.
  EXPECT_TRUE(Has(page3, "BT /F2 8.0000 Tf 40.0000 176.0000 Td (YES) Tj ET"));  // row 32 at y 174
  EXPECT_TRUE(Has(page3, "BT /F1 8.0000 Tf 40.0000 734.0000 Td (NO) Tj ET"));   // not included: regular
  EXPECT_TRUE(Has(page3, "BT /F1 8.0000 Tf 125.0000 716.0000 Td (-1) Tj ET"));
  EXPECT_TRUE(Has(page3, "Td (-6.173) Tj ET"));  // three decimals of a nanometre
}

TEST(ReportUnit, FirstPageTextsUseAPointInAnyLocale) {
  for (bool comma : {false, true}) {
    TTempDir dir;
    const std::string file = dir.File("r.pdf");
    if (comma) UseCommaLocale();
    // A title of blanks only must fall back to the name of the intra-focal file, and a wavelength
    // of 0 to 555 nm. The letter after \x8C is written as \x61 because a plain 'a' would be read
    // as part of the hex escape.
    Generate(file, SyntheticResult(12), "", "  \t", "", 0, "/x/\xC4\x8C\x61s \xC3\xA9t\xC3\xA9 \xE2\x82\xAC.fits");
    // Only the generation runs under the comma locale. Restoring it before the ASSERT below means
    // that an early return cannot leave it set.
    UseClassicLocale();
    const std::vector<std::string> pages = PdfPageTexts(file);
    ASSERT_EQ(pages.size(), 3u);
    const std::string& p = pages[0];
    // The ratios use the fallback wavelength: 23.4567 / 555 = 0.04226 and 123.4567 / 555 =
    // 0.22244. The defocus of 0.14 waves agrees with 27.125 / (8 * 5 * 5) = 0.1356.
    for (const char* expected :
         {"Measurement report", "Cas ete ?", "Intra-focal file: Cas ete ?.fits", "Extra-focal file: extra.fits",
          "Instrument parameters", "Aperture: 200.000 mm", "Focal length: 1000.000 mm", "Focal ratio: f/5.000",
          "Pixel: 3.760 um; binning: 2.00; effective pixel: 7.520 um", "Wavelength: 555.00 nm", "Disc: 61.25 px",
          "One-sided defocus: 1.234568 mm", "Defocus W020: 0.14 waves (focuser travel 27.125 lambda)", "Zernike results",
          "RMS: 23.457 nm (0.04226 lambda)", "PV: 123.457 nm (0.22244 lambda)", "Current mode settings",
          "Display and optical plots: FILTERED - only modes marked YES", "9 of 12 coefficients used for RMS/PV/SR.",
          "Tilt XY: NO; Defocus: NO; Astigmatism: YES", "Coma XY: YES; Spherical aberration: YES;",
          "Wavefront map - currently selected Zernike modes", "Interferogram from the same wavefront",
          "Map color scale: blue = negative OPD, red = positive OPD, black = outside the pupil.", "Page 1/3"})
      EXPECT_TRUE(Has(p, expected)) << expected << "\n" << p;
    const double sr = StrehlFromRMS(23.4567, 555);
    EXPECT_TRUE(Has(p, "Strehl ratio (SR): " + FormatFixed(sr, 5))) << p;
    // A comma between two digits would be a number formatted with the locale's decimal sign.
    EXPECT_FALSE(std::regex_search(p, std::regex("\\d,\\d"))) << p;
    EXPECT_TRUE(Has(pages[1], "MTF and horizontal wavefront profile"));
    EXPECT_TRUE(Has(pages[1], "Profile range: "));
    EXPECT_FALSE(std::regex_search(pages[1], std::regex("\\d,\\d"))) << pages[1];
    EXPECT_TRUE(std::regex_search(pages[2], std::regex("Zernike coefficient table +Cas ete \\?"))) << pages[2];
  }
}

TEST(ReportUnit, PageCounts) {
  TTempDir dir;
  const struct {
    int terms;
    std::string provenance;
    int pages;
  } cases[] = {
      {33, "", 4},
      {32, "", 3},
      // One table row: the provenance follows under the table, 62 lines there.
      {1, ProvenanceOf(62), 3},
      {1, ProvenanceOf(63), 4},
      {1, ProvenanceOf(61) + std::string(125, 'x') + "\n", 3},                                  // stays one line
      {1, ProvenanceOf(61) + std::string(99, 'y') + " " + std::string(26, 'z') + "\n", 4},       // wraps to two
      {65, ProvenanceOf(1), 5},
      // A full table page leaves no room for the title and four lines.
      {32, ProvenanceOf(30), 4},
  };
  for (const auto& c : cases) {
    const std::string file = dir.File("count.pdf");
    Generate(file, SyntheticResult(c.terms), c.provenance);
    EXPECT_EQ(PdfPageCount(file), c.pages) << c.terms << " terms, " << c.provenance.size();
    EXPECT_EQ(CheckPdfStructure(ReadWholeFile(file)).Objects.size(), 6u + 2 * c.pages + 1);
  }
  // Three table rows, the note under them at 679, the provenance title 34
  // lower and its lines from 607 in steps of 9.5 down to 55.5; the rest on
  // a page of its own from 768.
  const std::string file = dir.File("prov.pdf");
  // 78 lines in all: Setting 0 to 58 fit under the table, the last at 607 - 58 * 9.5 = 56. The
  // other 19 start at 768 on the next page and end at 768 - 18 * 9.5 = 597 with the appended line,
  // whose tab becomes two blanks.
  Generate(file, SyntheticResult(3), ProvenanceOf(77) + "\tf/5 (test)");
  const TPdfSkeleton sk = CheckPdfStructure(ReadWholeFile(file));
  ASSERT_EQ(sk.Objects.size(), 6u + 2 * 4 + 1);
  // Page p, counted from 0, has its content at index 6 + 2 * p + 1, just behind its page object.
  const std::string p3 = PdfStreamData(sk.Objects[6 + 2 * 2 + 1]);
  EXPECT_TRUE(Has(p3, "BT /F1 8.0000 Tf 36.0000 679.0000 Td (YES = the mode is included"));
  EXPECT_TRUE(
      Has(p3, "BT /F2 14.0000 Tf 36.0000 645.0000 Td (Provenance \\(reproducibility\\)  OrvoRoddier Report) Tj ET"));
  EXPECT_TRUE(Has(p3, "BT /F1 7.5000 Tf 36.0000 607.0000 Td (Setting 0 = value) Tj ET"));
  EXPECT_TRUE(Has(p3, "BT /F1 7.5000 Tf 36.0000 56.0000 Td (Setting 58 = value) Tj ET"));
  EXPECT_TRUE(Has(p3, "Page 3/4"));
  const std::string p4 = PdfStreamData(sk.Objects[6 + 2 * 3 + 1]);
  EXPECT_TRUE(
      Has(p4, "BT /F2 14.0000 Tf 36.0000 806.0000 Td (Provenance \\(reproducibility\\)  OrvoRoddier Report) Tj ET"));
  EXPECT_TRUE(Has(p4, "BT /F1 7.5000 Tf 36.0000 768.0000 Td (Setting 59 = value) Tj ET"));
  EXPECT_TRUE(Has(p4, "BT /F1 7.5000 Tf 36.0000 597.0000 Td (  f/5 \\(test\\)) Tj ET"));
  EXPECT_TRUE(Has(p4, "Page 4/4"));
}

// Every text line of a content stream: its font, size, position and text.
struct TShownText {
  // Set for font /F2, which the report defines as Helvetica-Bold; PdfTextWidth needs it to measure
  // with the right widths.
  bool Bold;
  double Size, X, Y;
  std::string Text;
};
std::vector<TShownText> ShownTexts(const std::string& content) {
  std::vector<TShownText> out;
  // The groups are font number, size, x, y and the text still escaped. The greedy last group runs
  // to the final ") Tj ET", so escaped parentheses inside the text do not end it early.
  const std::regex line(R"(BT /F(\d) ([0-9.]+) Tf (-?[0-9.]+) (-?[0-9.]+) Td \((.*)\) Tj ET)");
  for (const std::string& l : SplitLines(content)) {
    std::smatch m;
    // Lines that draw shapes or images do not match and are skipped.
    if (!std::regex_match(l, m, line)) continue;
    std::string text;
    const std::string escaped = m[5];
    // Drops each backslash and keeps the character after it, the reverse of PdfEscapeText for
    // parentheses and backslashes; the width must be measured on the text as shown.
    for (std::size_t i = 0; i < escaped.size(); ++i) text += escaped[i] == '\\' ? escaped[++i] : escaped[i];
    out.push_back({m[1] == "2", std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), text});
  }
  return out;
}

TEST(ReportUnit, NoTextLeavesThePageMarginOrItsBox) {
  TTempDir dir;
  const std::string file = dir.File("long.pdf");
  TWavefrontResult r = SyntheticResult(45);
  r.RMSIncluded = 12345.678;  // a badly wrong measurement still prints inside the band
  r.PVIncluded = 98765.4321;
  const std::string longName = "/data/" + std::string(90, 'n') + "-intra-focal-image.fits";
  // The 124 w's stay under the wrap limit of 125 characters, yet at 7.5 points they would be about
  // 671 wide, more than the page. Counting characters is therefore not enough to keep them inside
  // the margin.
  GenerateRoddierPdf(file, "A report title that is very long indeed, longer than any page is wide, so it must shrink",
                     longName, longName, Instrument(550), Calibration(), r, true, ProvenanceOf(20) + std::string(124, 'w'),
                     "modal map (fitted Zernike modes, removed modes excluded) - RMS 12345.678 nm, PV 98765.432 nm");
  std::string out;
  EXPECT_TRUE(QpdfCheckPasses(file, &out)) << out;
  // Left for a person to look at, as the window tests leave their pictures.
  std::error_code ec;
  // Errors go into ec and are ignored, so a folder that cannot be written does not fail the test.
  std::filesystem::create_directories("test-output", ec);
  std::filesystem::copy_file(file, "test-output/ReportLongTexts.pdf",
                             std::filesystem::copy_options::overwrite_existing, ec);
  const TPdfSkeleton sk = CheckPdfStructure(ReadWholeFile(file));
  const int pages = PdfPageCount(file);
  EXPECT_EQ(pages, 4);  // the provenance under the second table page
  for (int p = 0; p < pages; ++p) {
    for (const TShownText& t : ShownTexts(PdfStreamData(sk.Objects[6 + 2 * p + 1]))) {
      const double right = t.X + PdfTextWidth(t.Text, t.Bold, t.Size);
      // 553 is the page width 595 less a margin of 42, and also the right edge of the band, 42 +
      // 511. The extra 0.01 allows for coordinates rounded to four decimals.
      EXPECT_LE(right, 553.01) << "page " << p + 1 << ": " << t.Text;
      EXPECT_GE(t.X, 30) << t.Text;
      // The figures: RMS ends before PV starts; both stay in the band.
      if (StartsText("RMS: ", t.Text)) {
        EXPECT_LT(right, 300) << t.Text;
      }
      if (StartsText("PV: ", t.Text) || StartsText("Strehl", t.Text)) {
        // The band's lower edge is at 574; three points above it leave room for descenders.
        EXPECT_GE(t.Y, 574 + 3);
        EXPECT_LE(right, 553);
      }
    }
  }
}

TEST(ReportUnit, MapLabelAndFullMap) {
  TTempDir dir;
  const std::string file = dir.File("label.pdf");
  // A label that is not empty replaces the standard wording about filtered or full maps on both
  // the first and the second page.
  Generate(file, SyntheticResult(10), "", "Mirror 200/1000", "Residual map - RMS 12.345 nm, PV 67.890 nm");
  std::vector<std::string> pages = PdfPageTexts(file);
  ASSERT_GE(pages.size(), 2u);
  EXPECT_TRUE(Has(pages[0], "Wavefront map - selected map"));
  EXPECT_TRUE(Has(pages[0], "Display and optical plots: Residual map - RMS 12.345 nm, PV 67.890 nm"));
  EXPECT_TRUE(Has(pages[1], "Both plots use the same currently selected wavefront: Residual map - RMS 12.345 nm, "
                            "PV 67.890 nm."));
  EXPECT_TRUE(Has(pages[1], "Mirror 200/1000"));

  // With an empty label the flag decides, and false selects the full map. The call writes over the
  // first PDF, so pages has to be read again.
  GenerateRoddierPdf(file, "T", "i.fits", "e.fits", Instrument(550), Calibration(), SyntheticResult(10), false, "",
                     "");
  pages = PdfPageTexts(file);
  EXPECT_TRUE(Has(pages[0], "Wavefront map - full Zernike map"));
  EXPECT_TRUE(Has(pages[0], "Display and optical plots: FULL - all Zernike modes except piston"));
  EXPECT_TRUE(Has(pages[0], "Wavelength: 550.00 nm"));
}

TEST(ReportUnit, FailuresWriteNoFile) {
  TTempDir dir;
  const std::string file = dir.File("none.pdf");
  // Returns the message of the error that Generate raises, so each case below can compare the
  // exact wording.
  auto error = [&](const TWavefrontResult& r, const std::string& target) {
    return OrvoErrorMessage([&] { Generate(target, r); });
  };
  EXPECT_EQ(error(TWavefrontResult(), file), "Calculate the wavefront first.");
  TWavefrontResult noPupil = SyntheticResult(5);
  noPupil.Mask.Fill(0);
  EXPECT_EQ(error(noPupil, file), "The pupil mask is empty.");
  TWavefrontResult onePixel = SyntheticResult(5);
  onePixel.Mask.Fill(0);
  // A single pixel gets past the check for an empty mask and so reaches the later one in the MTF
  // calculation.
  onePixel.Mask[31][31] = 1;
  EXPECT_EQ(error(onePixel, file), "The pupil mask is too small for MTF calculation.");
  // The three failed calls share one path, so this single check covers them all.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(Has(error(SyntheticResult(5), dir.File("no/such/folder.pdf")), "Unable to create file"));
}

TEST(ReportUnit, FlatMapFigures) {
  TWavefrontResult r;
  // All values are equal, so the range of the map is zero and scaling by it would divide by zero;
  // the pixels must come out in the middle colour, green.
  r.SORMap = CreateImage(4, 3, 2.5);
  r.Mask = TByteMask(4, 3, 1);
  r.Mask[0][0] = 0;
  const TReportImage img = BuildMapImage(r, false);
  ASSERT_EQ(img.Rgb.size(), 36u);
  for (int k = 0; k < 12; ++k) {
    // PDF images run from the top down while map row 0 belongs at the bottom. The masked pixel
    // [0][0] therefore lands in image row 2, as pixel 8 of 12, and is black.
    const bool outside = k == 2 * 4 + 0;  // map row 0 comes last
    EXPECT_EQ(img.Rgb.substr(3 * k, 3), outside ? std::string(3, '\0') : std::string("\x00\xFF\x00", 3)) << k;
  }
  std::string bar;
  // The bar is made of 96 strips running from blue to red. From 207 to 437 there are 95 steps,
  // about 2.42 each if equal, while a strip is 230 / 96 + 0.25 = 2.6458 high, so neighbours
  // overlap and leave no gaps.
  DrawColorScaleBar(bar, 2.0, 3.0, 278, 207, 14, 230);
  const std::vector<std::string> lines = SplitLines(bar);
  ASSERT_GE(lines.size(), 96u);
  EXPECT_EQ(lines[0], "0.0000 0.0000 1.0000 rg 278.0000 207.0000 14.0000 2.6458 re f");
  EXPECT_EQ(lines[95], "1.0000 0.0000 0.0000 rg 278.0000 437.0000 14.0000 2.6458 re f");
  EXPECT_TRUE(Has(bar, "0 0 0 rg 0 0 0 RG [] 0 d\n0.7 w 278.0000 207.0000 14.0000 230.0000 re S\n"));
  // Each label's baseline lies 3 below its tick, 204 for 207 and 434 for 437, which centres the 7
  // point digits roughly on the tick.
  EXPECT_TRUE(Has(bar, "0.7 w 292.0000 207.0000 m 296.0000 207.0000 l S\n"
                       "BT /F1 7.0000 Tf 299.0000 204.0000 Td (2.0) Tj ET"));
  EXPECT_TRUE(Has(bar, "BT /F1 7.0000 Tf 299.0000 434.0000 Td (3.0) Tj ET"));
  EXPECT_TRUE(EndsText("0 0 0 rg 0 0 0 RG [] 0 d\nBT /F1 7.0000 Tf 277.0000 445.0000 Td (nm) Tj ET\n", bar));
  try {
    BuildMapImage(TWavefrontResult(), false);
    ADD_FAILURE();
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "The wavefront map is unavailable.");
  }
}

}  // namespace
