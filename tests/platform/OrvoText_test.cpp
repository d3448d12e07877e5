/*
 * Pins the exact text that the formatting, parsing and string helpers produce. One shared check
 * runs a table of picture strings and a list of formatted strings; two tests call it, one under
 * the classic locale and one under a locale with a decimal comma, and both must give the same
 * text. The chosen locale is state shared between tests, so the comma test puts the classic one
 * back as its last step. The remaining tests cover refused arguments, number parsing and small
 * helpers for paths, lines and lists.
 */
#include "OrvoText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct PictureCase {
  const char* picture;
  double value;
  const char* expected;
};

// A picture can hold sections split by semicolons, for positive, negative and zero values. The
// negative section formats the magnitude and supplies its own sign, so -2.0 under "0.0;(0.0);zero"
// gives "(2.0)" without a minus. Values that are not finite ignore the picture altogether.
const PictureCase kPictureCases[] = {
    {"0.000", 1.23456, "1.235"},
    {"0.000", -0.0004, "0.000"},  // no "-0.000"
    {"0.0", 2.25, "2.2"},         // exact binary value 2.25 is a tie; ties go to even as printf does
    {"0.0", 2.35, "2.4"},         // 2.35 is stored as 2.35000000000000008882
    {"0.00", 0.0, "0.00"},
    {"0", 12345.6, "12346"},
    {"#,##0.0", 1234567.891, "1,234,567.9"},
    {"0.###", 1.5, "1.5"},
    {"0.###", 2.0, "2"},
    {"0.#", 0.04, "0"},
    {"0.0#", 3.1, "3.1"},
    {"0.0#", 3.14159, "3.14"},
    {"#.##", 0.5, ".5"},
    {"00", 7, "07"},
    {"0.000E+00", 0.0001235, "1.235E-04"},
    {"0.###E+00", 0.0001235, "1.235E-04"},
    {"0.0E+00", 0.001, "1.0E-03"},
    {"0.000E+00", 123456.0, "1.235E+05"},
    {"0.0000E+00", 0.0, "0.0000E+00"},
    {"0.##E+00", 25.0, "2.5E+01"},
    {"0.0E-0", 250.0, "2.5E2"},
    {"+0.000;-0.000", 1.5, "+1.500"},
    {"+0.000;-0.000", -1.5, "-1.500"},
    {"0.0;(0.0);zero", -2.0, "(2.0)"},
    {"0.0;(0.0);zero", 0.0, "zero"},
    {"0.0 mm", 3.14159, "3.1 mm"},
    {"0.0\" px\"", 3.14159, "3.1 px"},
    {"0.00", kNaN, "Nan"},
    {"0.00", kInf, "+Inf"},
    {"0.00", -kInf, "-Inf"},
};

struct FormatCase {
  std::string got;
  const char* expected;
};

void CheckAll() {
  for (const auto& c : kPictureCases)
    EXPECT_EQ(FormatFloat(c.picture, c.value), c.expected) << c.picture << " of " << c.value;

  // The array is local and not static, so each call formats the strings again under the locale
  // then in force. A static array would keep the text of the first call, and the second locale
  // would go unchecked.
  const FormatCase formats[] = {
      {Format("%d items", 42), "42 items"},
      {Format("%5d|%-5d|%.3d", 7, 7, 7), "    7|7    |007"},
      {Format("%s and %s", "a", std::string("b")), "a and b"},
      {Format("%-6s|%6s", "ab", "cd"), "ab    |    cd"},
      {Format("%.2f", 3.14159), "3.14"},
      {Format("%.0f", 2.5), "2"},
      {Format("%.1f%%", 99.95), "100.0%"},  // 99.95 is stored above the tie
      {Format("%12.2f|", -1234.5), "    -1234.50|"},
      {Format("dx = %.3f", -0.0004), "dx = 0.000"},  // no "-0.000"
      {Format("%.1f", -0.04), "0.0"},
      {Format("%.3f", -0.0006), "-0.001"},
      {Format("%6.1f%%", 12.34), "  12.3%"},
      {Format("%.2e", 0.000123456), "1.23e-04"},
      {Format("%.6e", 12345.678), "1.234568e+04"},
      {Format("%g", 0.001), "0.001"},
      {Format("%g", 1e-5), "1E-5"},
      {Format("%g", 0.05), "0.05"},
      {Format("%g", 1.0 / 3.0), "0.333333333333333"},
      {Format("%g", 1.5e20), "1.5E20"},
      {Format("%.3g", 3.14159), "3.14"},
      {Format("%n", 1234567.891), "1,234,567.89"},
      {Format("%x", 255), "ff"},
      {Format("%.2f", kNaN), "Nan"},
      {Format("%g", -kInf), "-Inf"},
      {Format("%8s %7s", "Count", "Self %"), "   Count  Self %"},
      {FloatToStr(3.76), "3.76"},
      {FloatToStr(200.0), "200"},
      {FloatToStr(-1.0), "-1"},
      {FloatToStr(0.1 + 0.2), "0.3"},
      {FloatToStr(1e15), "1E15"},
      {FloatToStr(123456789012345.0), "123456789012345"},
      {FloatToStr(kNaN), "Nan"},
      {FloatToStrG(1.0 / 3.0, 10), "0.3333333333"},
      {FloatToStrF(12345.678, TFloatFormat::ffExponent, 5, 2), "1.2346E+04"},
      {FloatToStrF(1234.5, TFloatFormat::ffFixed, 15, 2), "1234.50"},
      {FloatToStrF(-1234.5, TFloatFormat::ffNumber, 15, 1), "-1,234.5"},
  };
  for (const auto& f : formats) EXPECT_EQ(f.got, f.expected);
}

TEST(OrvoText, FormatsWithPointInClassicLocale) {
  UseClassicLocale();
  CheckAll();
}

TEST(OrvoText, FormatsWithPointUnderCommaLocale) {
  UseCommaLocale();
  CheckAll();
  double v = 0;
  EXPECT_TRUE(TryStrToFloat("1.25", v));
  EXPECT_DOUBLE_EQ(v, 1.25);
  // The EXPECT macros record a mismatch and carry on, so a failed check above still reaches this
  // restore.
  UseClassicLocale();
}

// An argument must suit its conversion: a float for %d and an integer for %s are refused, as are a
// missing argument and an unknown conversion letter. Widening an integer to a float is the one
// mismatch accepted here.
TEST(OrvoText, FormatRejectsWrongArguments) {
  EXPECT_THROW(Format("%d", 1.5), EFormatError);
  EXPECT_THROW(Format("%s", 3), EFormatError);
  EXPECT_THROW(Format("%d %d", 3), EFormatError);
  EXPECT_THROW(Format("%q", 3), EFormatError);
  EXPECT_EQ(Format("%.1f", 3), "3.0");  // integers are accepted where floats are expected
}

TEST(OrvoText, ParsesFloats) {
  // The comma flag lets a comma act as the decimal separator, but "1.5,2" is refused even then.
  // Overflow does not count as failure: 1e400 parses and yields HUGE_VAL, while the words nan and
  // inf are rejected.
  struct Case {
    const char* text;
    bool comma;
    bool ok;
    double value;
  } cases[] = {
      {"1.5", false, true, 1.5},       {"  -2.5e3 ", false, true, -2500},
      {"+0.25", false, true, 0.25},    {".5", false, true, 0.5},
      {"1,5", false, false, 0},        {"1,5", true, true, 1.5},
      {"1.5,2", true, false, 0},       {"", false, false, 0},
      {"abc", false, false, 0},        {"nan", false, false, 0},
      {"inf", false, false, 0},        {"1.5x", false, false, 0},
      {"1e400", false, true, HUGE_VAL}, {"-", false, false, 0},
  };
  for (const auto& c : cases) {
    // A value no case expects, so a parser that reports success without storing a result is
    // caught.
    double v = -99;
    EXPECT_EQ(TryStrToFloat(c.text, v, c.comma), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  int i = 0;
  EXPECT_TRUE(TryStrToInt(" 42 ", i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(TryStrToInt("4.2", i));
  // Eleven digits do not fit a 32-bit int, so overflow is reported as failure here, unlike for
  // floats.
  EXPECT_FALSE(TryStrToInt("99999999999", i));
  EXPECT_EQ(StrToIntDef("x", -1), -1);
}

TEST(OrvoText, TextHelpers) {
  EXPECT_TRUE(SameText("Roddier", "RODDIER"));
  EXPECT_TRUE(EndsText(".FITS", "a.fits"));
  EXPECT_EQ(ExtractFileExt("/data/star.Intra.FITS"), ".FITS");
  // A dot in a folder name must not be taken for the start of an extension.
  EXPECT_EQ(ExtractFileExt("/data.d/star"), "");
  EXPECT_EQ(ExtractFileExt("star."), ".");
  EXPECT_EQ(ExtractFileExt(""), "");
  EXPECT_EQ(ExtractFilePath("/data/star.fits"), "/data/");
  EXPECT_EQ(ExtractFilePath("star.fits"), "");
  EXPECT_EQ(ExtractFileName("/data/star.fits"), "star.fits");
  EXPECT_EQ(ExtractFileName("/data/"), "");
  EXPECT_EQ(ExtractFileName("star.fits"), "star.fits");
  EXPECT_EQ(StringReplaceAll("a\nb\nc", "\n", " | "), "a | b | c");
  EXPECT_EQ(JoinStrings(SplitString("a;b;;c", ';'), "|"), "a|b||c");
  EXPECT_EQ(JoinStrings(SplitLines("a\r\nb\rc\n\nd"), "|"), "a|b|c||d");
  // A line break ends a line and does not open a new one: "a\n\n" is the line "a" and one empty
  // line, not three lines.
  EXPECT_EQ(JoinStrings(SplitLines("a\n\n"), "|"), "a|");
  EXPECT_TRUE(SplitLines("").empty());
  EXPECT_EQ(SplitLines("\n").size(), 1u);
  EXPECT_EQ(Trim("  x y \t"), "x y");
  EXPECT_EQ(BoolToStr(true), "True");
  // Compares lengths alone, 23 characters, so the digits of the date and time are not checked.
  EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", 0, 7).size(), std::string("1970-01-01 00:00:00.007").size());
}

}  // namespace
