/*
 * Tests the PDF writer from the bottom up: number and text formatting first, then content lines
 * and stream objects, and last whole files. SmallDocument builds by hand the object list that the
 * file tests share; WritePdfFile and PdfFileBytes turn it into bytes, and CheckPdfStructure takes
 * those bytes apart again for comparison. qpdf and pdfinfo read the same files, so a mistake
 * common to the writer and the test parser can still show up. Object numbers follow the order of
 * the AddPdfObject calls, and the literal references such as "2 0 R" depend on that order.
 */
#include "ReportPdfWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "OrvoError.h"
#include "PdfTestSupport.h"
#include "TestSupport.h"

namespace {

TEST(ReportPdfWriter, NumbersHaveFourDecimalsAndAPointInAnyLocale) {
  // 230.0 / 96 + 0.25 is 2.645833, hence "2.6458". A negative value that rounds to zero must lose
  // its sign, so -0.00001 gives "0.0000" and not "-0.0000".
  const struct {
    double value;
    const char* text;
  } cases[] = {{595, "595.0000"}, {7.5, "7.5000"}, {230.0 / 96 + 0.25, "2.6458"}, {-3, "-3.0000"},
               {0.25, "0.2500"},  {805, "805.0000"}, {1234567.12345, "1234567.1235"}, {-0.00001, "0.0000"}};
  for (bool comma : {false, true}) {
    if (comma) UseCommaLocale();
    for (const auto& c : cases) EXPECT_EQ(PdfNumber(c.value), c.text) << c.value;
  }
  // The locale outlives the loop and would leak into the checks below and into later tests. A
  // failing EXPECT does not return, so this line is still reached after a mismatch.
  UseClassicLocale();
  EXPECT_EQ(PdfNumber(std::nan("")), "0.0000");
  EXPECT_EQ(PdfNumber(-HUGE_VAL), "0.0000");
}

TEST(ReportPdfWriter, TextIsFoldedToEscapedAscii) {
  // A character outside the table becomes one '?' however many bytes it has, while each stray
  // continuation byte gets a '?' of its own. The literal for "a?b" is split in two because a hex
  // escape swallows all hex digits that follow it, and 'b' is one.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xC3\x81\xC5\xA0\xC5\xBD (2)", "ASZ \\(2\\)"},  // ÁŠŽ (2)
      {"3.76 \xC2\xB5m", "3.76 ?m"},                     // µ is not in the table
      {"\\", "\\\\"},
      {"f/5 (test)", "f/5 \\(test\\)"},
      {"Gau\xC3\x9F", "Gau?"},
      {"\xC3\xA1\xC4\x8D\xC4\x8F\xC3\xA9\xC4\x9B\xC3\xAD\xC5\x88\xC3\xB3\xC5\x99\xC5\xA1\xC5\xA5\xC3\xBA\xC5\xAF"
       "\xC3\xBD\xC5\xBE",
       "acdeeinorstuuyz"},
      {"\xC3\x81\xC4\x8C\xC4\x8E\xC3\x89\xC4\x9A\xC3\x8D\xC5\x87\xC3\x93\xC5\x98\xC5\xA0\xC5\xA4\xC3\x9A\xC5\xAE"
       "\xC3\x9D\xC5\xBD",
       "ACDEEINORSTUUYZ"},
      {"a\xE2\x82\xAC" "b", "a?b"},            // 3-byte sequence
      {"x\xF0\x9F\x98\x80y", "x?y"},           // 4-byte sequence
      {"\x80\x80z", "??z"},                    // stray continuation bytes
      {"end\xE2\x82", "end?"},                 // cut short by the end
      {"tab\there\n", "tab\there\n"},          // control characters pass unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PdfEscapeText(c.in), c.out) << c.in;
}

TEST(ReportPdfWriter, ContentPrimitives) {
  std::string content;
  ResetPdfGraphics(content);
  AddPdfText(content, "Measurement report", true, 42, 805, 20);
  AddPdfText(content, "", false, 1.5, 2, 7.5);
  AppendPdfLine(content, "0.7 w");
  EXPECT_EQ(content,
            "0 0 0 rg 0 0 0 RG [] 0 d\n"
            "BT /F2 20.0000 Tf 42.0000 805.0000 Td (Measurement report) Tj ET\n"
            "BT /F1 7.5000 Tf 1.5000 2.0000 Td () Tj ET\n"
            "0.7 w\n");
}

TEST(ReportPdfWriter, StreamObjects) {
  EXPECT_EQ(MakePdfStreamObject("hello", ""), "<< /Length 5 >>\nstream\nhello\nendstream");
  // Explicit lengths keep the NUL bytes, at which a plain C string would end. The 51 bytes are 31
  // for the dictionary line, 7 for "stream\n", 3 of data and 10 for "\nendstream". The extra
  // dictionary text brings its own leading blank.
  EXPECT_EQ(MakePdfStreamObject(std::string("\0\n\0", 3), " /Type /XObject"),
            std::string("<< /Length 3 /Type /XObject >>\nstream\n\0\n\0\nendstream", 51));
  TStreamArray objects;
  // The returned object number counts from 1, so object 2 is found at objects[1].
  EXPECT_EQ(AddPdfObject(objects, PdfTextStream("<< >>")), 1);
  EXPECT_EQ(AddPdfObject(objects, PdfTextStream("[ ]")), 2);
  EXPECT_EQ(objects[1], "[ ]");
}

// A two-page document in the report's object layout with one 2 x 2 image.
TStreamArray SmallDocument() {
  // The order fixes the numbers: 1 catalog, 2 page tree, 3 and 4 fonts, 5 image, then a page and
  // its content stream in turn. Inserting an object means renumbering the references in these
  // strings.
  TStreamArray o;
  AddPdfObject(o, PdfTextStream("<< /Type /Catalog /Pages 2 0 R >>"));
  AddPdfObject(o, PdfTextStream("<< /Type /Pages /Kids [6 0 R 8 0 R ] /Count 2 >>"));
  AddPdfObject(o, PdfTextStream("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  AddPdfObject(o, PdfTextStream("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>"));
  // 2 x 2 pixels of 3 bytes each make 12; the length is given because the data contains NUL bytes.
  const std::string pixels("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  AddPdfObject(o, MakePdfStreamObject(pixels, " /Type /XObject /Subtype /Image /Width 2 /Height 2 /ColorSpace "
                                              "/DeviceRGB /BitsPerComponent 8"));
  // Page p becomes object 6 + 2 * p and its content 7 + 2 * p: 6 and 7, then 8 and 9, as /Kids
  // lists them.
  for (int p = 0; p < 2; ++p) {
    AddPdfObject(o, PdfTextStream("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + PdfNumber(595) + " " +
                                  PdfNumber(842) + "] /Resources << /Font << /F1 3 0 R /F2 4 0 R >>" +
                                  (p == 0 ? " /XObject << /Im1 5 0 R >>" : "") + " >> /Contents " +
                                  std::to_string(7 + 2 * p) + " 0 R >>"));
    std::string content;
    ResetPdfGraphics(content);
    AddPdfText(content, p == 0 ? "First page f/5 (test) \\ done" : "Second p\xC3\xA1ge", p == 0, 42, 805, 12);
    // The matrix scales the unit square of the image to 100 x 100 points at (42, 207); q and Q
    // keep that scaling from affecting what follows.
    if (p == 0) AppendPdfLine(content, "q 100.0000 0 0 100.0000 42.0000 207.0000 cm /Im1 Do Q");
    AddPdfObject(o, MakePdfStreamObject(content, ""));
  }
  return o;
}

TEST(ReportPdfWriter, FileLayoutIsExactAndPassesQpdf) {
  TTempDir dir;
  const std::string file = dir.File("small.pdf");
  const TStreamArray objects = SmallDocument();
  WritePdfFile(file, objects, 1);
  const std::string pdf = ReadWholeFile(file);
  EXPECT_EQ(pdf, PdfFileBytes(objects, 1));

  TPdfSkeleton sk = CheckPdfStructure(pdf);
  ASSERT_EQ(sk.Objects.size(), objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(sk.Objects[i], objects[i]);
  // Nine objects plus the free entry 0 of the cross-reference table give /Size 10.
  EXPECT_EQ(sk.Trailer, "<< /Size 10 /Root 1 0 R >>");
  // 10 entries of 20 bytes between the "xref\n0 10\n" line and the trailer.
  EXPECT_EQ(pdf.find("trailer\n") - sk.XrefOffset, std::string("xref\n0 10\n").size() + 10 * 20);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  std::string out;
  EXPECT_TRUE(QpdfCheckPasses(file, &out)) << out;
  std::vector<std::string> pages = PdfPageTexts(file);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].find("First page f/5 (test) \\ done"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("Second page"), std::string::npos) << pages[1];
}

TEST(ReportPdfWriter, TrailerExtraAndReplacingAFile) {
  TTempDir dir;
  const std::string file = dir.File("r.pdf");
  // The old file is much longer than the new PDF, so writing over it without truncation would
  // leave a tail of x behind.
  WriteWholeFile(file, std::string(100000, 'x'));
  TStreamArray objects = SmallDocument();
  AddPdfObject(objects, PdfTextStream("<< /Producer (OrvoAnalyser) >>"));
  // SmallDocument ends at object 9, so the dictionary just added is object 10, the number that
  // /Info names.
  WritePdfBytesToFile(file, PdfFileBytes(objects, 1, " /Info 10 0 R"));
  const std::string pdf = ReadWholeFile(file);
  TPdfSkeleton sk = CheckPdfStructure(pdf);
  EXPECT_EQ(sk.Trailer, "<< /Size 11 /Root 1 0 R /Info 10 0 R >>");
  EXPECT_TRUE(QpdfCheckPasses(file));
  EXPECT_NE(RunTool("pdfinfo " + ShellQuote(file)).Output.find("OrvoAnalyser"), std::string::npos);
}

TEST(ReportPdfWriter, UnwritableTargetRaisesAndKeepsTheOldFile) {
  TTempDir dir;
  try {
    WritePdfFile(dir.File("missing/r.pdf"), SmallDocument(), 1);
    ADD_FAILURE() << "no exception";
  } catch (const EOrvoError& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to create file"), std::string::npos) << e.what();
  }
  // A failure after the bytes were written (here: the target is a folder)
  // raises and leaves neither the temporary file nor a partial PDF.
  const std::string folder = dir.File("taken.pdf");
  std::filesystem::create_directory(folder);
  EXPECT_THROW(WritePdfFile(folder, SmallDocument(), 1), EOrvoError);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_FALSE(std::filesystem::exists(folder + ".tmp"));
}

}  // namespace
