/*
 * Checks the mono loader LoadFitsImage and the helpers beneath it. Fixture files cover pixel
 * types, scaling, blanks, row order and header keywords, compared with stored expectations and a
 * few values written out here. Headers built card by card then cover the failures and limits, each
 * written to a temporary file before loading. The last tests call card parsing, byte swapping,
 * pixel reading and blanking directly, without a file. Unlike the strict card reading of the
 * colour loader, the card rules here skip unusable values and keep what was set before.
 */
#include "FitsSimple.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <sstream>

#include "FitsFixtures.h"
#include "OrvoError.h"
#include "TestSupport.h"

namespace {

using FitsAstropy = FitsAstropyTest;

TEST_F(FitsAstropy, EveryBitpixScalingBlankAndRowOrderLoadsExactly) {
  struct Case {
    const char* name;
    int bitpix;
  };
  const Case cases[] = {{"b8", 8},          {"b16", 16},   {"b32", 32},           {"bm32", -32},
                        {"bm64", -64},      {"u16", 16},   {"u16blank", 16},      {"scaled", 16},
                        {"blank16", 16},    {"flip", 8},   {"blank32scaled", 32}, {"floatblank", -32},
                        {"toporder", 8},    {"cube3", -32}};
  for (const Case& c : cases) {
    TDoubleImage image;
    TFitsHeader header;
    ASSERT_TRUE(LoadFitsImage(Fits(c.name), image, header)) << c.name;
    EXPECT_EQ(header.Bitpix, c.bitpix) << c.name;
    // Plane 0 is compared for cube3 as well, since this loader delivers one plane.
    ExpectSamePlane(image, Expect(c.name), 0, c.name);
  }
}

TEST_F(FitsAstropy, KnownValuesOfTheFixtures) {
  TDoubleImage image;
  TFitsHeader header;
  // BZERO 32768 gives the full unsigned range.
  ASSERT_TRUE(LoadFitsImage(Fits("u16"), image, header));
  // With this offset a stored value s reads as s + 32768: -32768 gives 0, 0 gives 32768 and 32767
  // gives 65535.
  EXPECT_EQ(header.BZero, 32768.0);
  EXPECT_EQ(image[0][0], 0.0);
  EXPECT_EQ(image[1][0], 65535.0);
  EXPECT_EQ(image[0][3], 32768.0);
  // With BLANK 0 too: stored 0 (32768 after scaling) becomes 0, the rest keep their value.
  ASSERT_TRUE(LoadFitsImage(Fits("u16blank"), image, header));
  EXPECT_TRUE(header.HasBlank);
  EXPECT_EQ(header.Blank, 0);
  // The two zeros have different origins: the first is the blanked pixel, the second a real value
  // that scales to 0. The pixel next to them is stored as 5 and reads 32773.
  EXPECT_EQ(image[0][0], 0.0);
  EXPECT_EQ(image[0][1], 0.0);  // stored -32768
  EXPECT_EQ(image[0][2], 32773.0);
  EXPECT_EQ(image[1][0], 32769.0);
  // Float data keep NaN and zeros whatever BLANK says.
  ASSERT_TRUE(LoadFitsImage(Fits("floatblank"), image, header));
  EXPECT_TRUE(std::isnan(image[0][2]));
  EXPECT_EQ(image[1][1], 0.0);
  EXPECT_EQ(image[2][2], 6.0);
  // Lower-case bottom-up: the last stored row becomes row 0.
  ASSERT_TRUE(LoadFitsImage(Fits("flip"), image, header));
  EXPECT_EQ(header.RowOrder, "BOTTOM-UP");
  // The image is 3 wide and 4 high, so row 3, column 2 below is the end of the row stored first.
  EXPECT_EQ(image[0][0], 30.0);
  EXPECT_EQ(image[3][2], 2.0);
  // A cube loads its first plane only.
  ASSERT_TRUE(LoadFitsImage(Fits("cube3"), image, header));
  EXPECT_EQ(header.Naxis, 3);
  // The plane count stays in the header although one plane is loaded; FitsInputWarnings relies on
  // it to report the planes left out.
  EXPECT_EQ(header.Naxis3, 3);
  EXPECT_EQ(image.Width(), 6);
  EXPECT_EQ(image.Height(), 4);
  EXPECT_EQ(image[3][5], 23.0);
}

TEST_F(FitsAstropy, HeaderKeywordsAndSummary) {
  TDoubleImage image;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsImage(Fits("meta"), image, h));
  EXPECT_EQ(h.Bitpix, 8);  // "HISTORY BITPIX = 64" has no value indicator
  EXPECT_EQ(h.Naxis, 2);
  // A slash inside quotes does not start a comment, and blanks before the closing quote are kept.
  // They show up again ahead of the comma in the summary text below.
  EXPECT_EQ(h.ObjectName, "it's a/b  ");
  EXPECT_EQ(h.Filter, "Ha");
  EXPECT_EQ(h.DateObs, "2024-01-02T03:04:05");
  EXPECT_EQ(h.XBinning, 2);
  EXPECT_EQ(h.YBinning, 1);
  EXPECT_EQ(h.XPixelSize, 7.52);
  EXPECT_EQ(h.YPixelSize, 3.76);
  EXPECT_EQ(h.BayerPattern, "RGGB");
  EXPECT_EQ(h.Exposure, 15.0);  // 1.5D1; the card with "=" in column 10 is no value
  EXPECT_FALSE(h.HasBlank);
  EXPECT_EQ(FitsInfoText(h), "FITS: 4 x 3 px, BITPIX=8, OBJECT=it's a/b  , FILTER=Ha, DATE-OBS=2024-01-02T03:04:05");

  ASSERT_TRUE(LoadFitsImage(Fits("flip"), image, h));
  // Width comes first in the summary. The note about flipped rows goes with BOTTOM-UP; TOP-DOWN is
  // named without it.
  EXPECT_EQ(FitsInfoText(h), "FITS: 3 x 4 px, BITPIX=8, ROWORDER=BOTTOM-UP (rows flipped)");
  ASSERT_TRUE(LoadFitsImage(Fits("toporder"), image, h));
  EXPECT_EQ(FitsInfoText(h), "FITS: 3 x 4 px, BITPIX=8, ROWORDER=TOP-DOWN");
  EXPECT_EQ(image[0][0], 0.0);  // file order kept
}

TEST_F(FitsAstropy, ExposureRules) {
  const std::pair<const char*, double> cases[] = {
      {"exp_a", 3.0}, {"exp_b", 3.0}, {"exp_c", 2.0}, {"exp_d", 0.0}, {"exp_e", 4.5}, {"meta", 15.0}, {"b8", 0.0}};
  for (const auto& [name, want] : cases) {
    // FitsExposures takes a file name and the loader fills a header; both must come to the same
    // exposure, including 0 for a file that has none.
    EXPECT_EQ(FitsExposures(Fits(name)), want) << name;
    TDoubleImage image;
    TFitsHeader h;
    ASSERT_TRUE(LoadFitsImage(Fits(name), image, h));
    EXPECT_EQ(h.Exposure, want) << name;
  }
  // Only the name decides: the same bytes under ".png" give 0.
  TTempDir tmp;
  std::filesystem::copy_file(Fits("exp_a"), tmp.File("exp_a.png"));
  EXPECT_EQ(FitsExposures(tmp.File("exp_a.png")), 0.0);
  std::filesystem::copy_file(Fits("exp_a"), tmp.File("EXP_A.FTS"));
  EXPECT_EQ(FitsExposures(tmp.File("EXP_A.FTS")), 3.0);
  // A file that cannot be opened gives 0 and raises nothing, unlike LoadFitsImage, which reports
  // the missing file.
  EXPECT_EQ(FitsExposures(tmp.File("missing.fits")), 0.0);
  WriteWholeFile(tmp.File("b12.fits"), FitsCards({"SIMPLE  =                    T", FitsCard("BITPIX", "12"),
                                                  FitsCard("NAXIS", "2"), FitsCard("NAXIS1", "2"),
                                                  FitsCard("NAXIS2", "2"), FitsCard("EXPTIME", "5"), "END"}));
  // The header does hold EXPTIME 5, but BITPIX 12 is not supported, so the exposure counts as
  // unknown.
  EXPECT_EQ(FitsExposures(tmp.File("b12.fits")), 0.0);
}

TEST_F(FitsAstropy, InputWarnings) {
  TDoubleImage image;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsImage(Fits("cube3"), image, h));
  // Zero for the entered pixel size and binning leaves the plane warning as the sole one.
  EXPECT_EQ(FitsInputWarnings(h, 0, 0),
            "FITS has 3 planes, only the first one is analysed (colour FITS: use the chromatic analysis or a "
            "mono/luminance file)");
  ASSERT_TRUE(LoadFitsImage(Fits("meta"), image, h));
  // The entered values are picked to set off all four remaining warnings at once: a Bayer pattern,
  // binning 2 against 1.5, binning 2x1, and a pixel size of 7.52, which is neither 3.76 nor 3.76 x
  // 1.5 = 5.64. They are joined by semicolons in a fixed order.
  EXPECT_EQ(FitsInputWarnings(h, 3.76, 1.5),
            "raw Bayer mosaic (BAYERPAT=RGGB) analysed as mono: the colour-filter pattern adds pixel-scale "
            "structure to the curvature; debayer or bin 2x2 (and enter binning 2) before the analysis; "
            "header XBINNING=2 differs from the entered binning 1.5; non-square binning 2x1 is not supported; "
            "header XPIXSZ=7.520 um matches neither the entered pixel 3.760 um nor pixel x binning 5.640 um");
  // 7.52 is pixel x binning: neither the binning nor the pixel size is warned about.
  h.BayerPattern.clear();
  h.YBinning = 2;
  EXPECT_EQ(FitsInputWarnings(h, 3.76, 2), "");
  // Zero binning in the header means it is not given, so nothing is compared with the entered
  // binning of 1.
  h.XBinning = h.YBinning = 0;
  // The gap is 0.0099 / 1.0099, about 0.98 %. On the next line it is 0.0102 / 1.0102, about 1.01
  // %, which is just enough for a warning.
  EXPECT_EQ(FitsInputWarnings(h, 7.52 * 1.0099, 1), "");  // within 1 % of the larger value
  EXPECT_NE(FitsInputWarnings(h, 7.52 * 1.0102, 1), "");
  EXPECT_EQ(FitsInputWarnings(TFitsHeader{}, 5, 1), "");
}

TEST_F(FitsAstropy, CommaLocaleReadsTheSameNumbers) {
  TDoubleImage image, again;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsImage(Fits("scaled"), image, h));
  UseCommaLocale();
  ASSERT_TRUE(LoadFitsImage(Fits("scaled"), again, h));
  // A header of its own keeps the numbers parsed under the comma locale until the checks below. A
  // parser that followed the locale would stop at the point in 7.52.
  TFitsHeader meta;
  ASSERT_TRUE(LoadFitsImage(Fits("meta"), again, meta));
  // The locale outlives the calls made under it, so it has to be put back before the test ends or
  // later tests would run with it.
  UseClassicLocale();
  ASSERT_TRUE(LoadFitsImage(Fits("scaled"), again, h));
  EXPECT_EQ(h.BScale, 0.1);
  EXPECT_EQ(h.BZero, -3.7);
  EXPECT_EQ(meta.XPixelSize, 7.52);
  EXPECT_TRUE(image == again);
}

// --- hand-made headers: what no FITS writer produces ------------------------

std::vector<std::string> ImageCards(const std::string& bitpix, const std::string& naxis, const std::string& n1,
                                    const std::string& n2) {
  // An empty argument leaves its card out, which is how the cases with a missing keyword are made.
  // The values are not checked here, so invalid ones pass through.
  std::vector<std::string> c = {"SIMPLE  =                    T"};
  if (!bitpix.empty()) c.push_back(FitsCard("BITPIX", bitpix));
  if (!naxis.empty()) c.push_back(FitsCard("NAXIS", naxis));
  if (!n1.empty()) c.push_back(FitsCard("NAXIS1", n1));
  if (!n2.empty()) c.push_back(FitsCard("NAXIS2", n2));
  return c;
}

// Closes the header with END and pads it to a full block, so that data can follow directly.
std::string WithEnd(std::vector<std::string> cards) {
  cards.push_back("END");
  return FitsCards(cards);
}

TEST(FitsSimple, FailureMessages) {
  const std::string noHeader = "The file does not contain a supported FITS header or image data.";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // The 24 zero bytes of a 3 x 4 image with 16 bits per pixel.
  const std::string data16(2 * 3 * 4, '\0');
  // Most header faults share one message; too few axes, too many pixels and missing data have
  // their own. The pixel limit is pinned from both sides: 50000 x 10000 is exactly 500 million,
  // passes and then fails for lack of data, while one more row is refused for its size. "BITPIX
  // 64" comes with all of its 96 data bytes, so the type itself is what is refused.
  const Case cases[] = {
      {"BITPIX 64", WithEnd(ImageCards("64", "2", "3", "4")) + std::string(8 * 12, '\0'), noHeader},
      {"BITPIX 12", WithEnd(ImageCards("12", "2", "3", "4")) + data16, noHeader},
      {"no NAXIS2", WithEnd(ImageCards("16", "2", "3", "")) + data16, noHeader},
      {"NAXIS1 0", WithEnd(ImageCards("16", "2", "0", "4")) + data16, noHeader},
      {"no END", FitsCards(ImageCards("16", "2", "3", "4")) + data16, noHeader},
      {"short header", std::string("SIMPLE  =                    T"), noHeader},
      {"empty file", std::string(), noHeader},
      {"NAXIS 1", WithEnd(ImageCards("16", "1", "3", "4")) + data16,
       "The FITS file does not contain a 2D image (NAXIS < 2)."},
      {"no NAXIS", WithEnd(ImageCards("16", "", "3", "4")) + data16,
       "The FITS file does not contain a 2D image (NAXIS < 2)."},
      {"too many pixels", WithEnd(ImageCards("8", "2", "50000", "10001")),
       "The FITS image is too large for this application."},
      {"500 million pixels, no data", WithEnd(ImageCards("8", "2", "50000", "10000")), "Unexpected end of FITS data."},
      {"one byte short", WithEnd(ImageCards("16", "2", "3", "4")) + data16.substr(1), "Unexpected end of FITS data."},
      {"padding cut", FitsCards(ImageCards("16", "2", "3", "4"), false) + FitsCards({"END"}, false),
       "Unexpected end of FITS data."},
  };
  TTempDir tmp;
  for (const Case& c : cases) {
    WriteWholeFile(tmp.File("case.fits"), c.bytes);
    TDoubleImage image;
    TFitsHeader h;
    EXPECT_EQ(OrvoErrorMessage([&] { LoadFitsImage(tmp.File("case.fits"), image, h); }), c.message) << c.what;
    EXPECT_TRUE(image.Empty()) << c.what;
  }
  TDoubleImage image;
  TFitsHeader h;
  const std::string open = OrvoErrorMessage([&] { LoadFitsImage(tmp.File("missing.fits"), image, h); });
  // Looks for the file name alone, leaving the rest of the message open.
  EXPECT_NE(open.find("missing.fits"), std::string::npos) << open;
}

TEST(FitsSimple, RowLongerThan256MiBIsRefusedBeforeAllocating) {
  TTempDir tmp;
  // One row of 268435457 bytes; the file really holds that much (sparse).
  const std::string path = tmp.File("wide.fits");
  WriteWholeFile(path, WithEnd(ImageCards("8", "2", "268435457", "1")));
  // The row is one byte over 256 MiB but well below the 500 million pixel limit, and the file is
  // long enough, so neither the size check nor the end of the data can be the reason for the
  // refusal.
  std::filesystem::resize_file(path, 2880 + 268435457ull);
  TDoubleImage image;
  TFitsHeader h;
  EXPECT_EQ(OrvoErrorMessage([&] { LoadFitsImage(path, image, h); }), "The FITS image row is too long for this application.");
  EXPECT_TRUE(image.Empty());
}

TEST(FitsSimple, HeaderOfExactly36CardsNeedsNoPadding) {
  std::vector<std::string> cards = ImageCards("16", "2", "3", "2");
  // The five image cards, this one, filler up to 35 and END make 36 cards of 80 bytes, exactly one
  // 2880-byte block. A loader that skipped another block here would miss the pixels.
  cards.push_back(FitsCard("BZERO", "32768"));
  while (cards.size() < 35) cards.push_back("COMMENT filler");
  cards.push_back("END");
  std::string bytes = FitsCards(cards, false);
  ASSERT_EQ(bytes.size(), 2880u);
  // Big-endian signed values, to which BZERO adds 32768: 0x8000 is -32768 and gives 0, 0x7fff
  // gives 65535, 0xffff is -1 and gives 32767, and 0x8001 gives 1.
  const unsigned char data[] = {0x80, 0x00, 0x7f, 0xff, 0x00, 0x01, 0xff, 0xff, 0x80, 0x01, 0x00, 0x00};
  bytes.append(reinterpret_cast<const char*>(data), sizeof data);
  TTempDir tmp;
  WriteWholeFile(tmp.File("h36.fits"), bytes);
  TDoubleImage image;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsImage(tmp.File("h36.fits"), image, h));
  const double want[2][3] = {{0, 65535, 32769}, {32767, 1, 32768}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(image[y][x], want[y][x]) << x << "," << y;
}

TEST(FitsSimple, CardValues) {
  // A value needs "=" in column 9, whatever the keyword, so even HISTORY can have one. A string
  // without a closing quote is taken to the end of the card and loses the blanks that fill the
  // card up, while a closed string keeps its own.
  const std::pair<std::string, std::string> cases[] = {
      {FitsCard("BITPIX", "16 / bits per pixel"), "16"},
      {"OBJECT  = 'it''s a/b  ' / the target", "it's a/b  "},
      {"OBJECT  = 'runs to the end", "runs to the end"},
      {"OBJECT  = '", "'"},  // one quote is no string
      {"OBJECT  = ''", ""},
      {"EXPTIME  = 5", ""},  // "=" in column 10
      {"COMMENT   a comment", ""},
      {"HISTORY = 7 / seven", "7"},
      {"KEY     =", ""},
      {"KEY     =          ", ""},
  };
  // Each card is read twice, filled up to 80 columns and as written, so the parser may not count
  // on the full length.
  for (const auto& [card, want] : cases) {
    std::string c = card;
    c.resize(80, ' ');
    EXPECT_EQ(FitsCardValue(c), want) << card;
    EXPECT_EQ(FitsCardValue(card), want) << card << " (short card)";
  }
  EXPECT_EQ(FitsCardKeyword("  END   "), "END");
  EXPECT_EQ(FitsCardKeyword("DATE-OBS= 'x'"), "DATE-OBS");
}

TEST(FitsSimple, FloatsAndCardRules) {
  double v = 0;
  EXPECT_TRUE(TryParseFitsFloat(" 1.5D1 ", v));
  EXPECT_EQ(v, 15.0);
  EXPECT_TRUE(TryParseFitsFloat("2.5d-3", v));
  EXPECT_EQ(v, 0.0025);
  EXPECT_TRUE(TryParseFitsFloat("-7", v));
  EXPECT_EQ(v, -7.0);
  // The whole text must be a number: a comma, a second number, an exponent without digits and the
  // word NAN are all refused.
  for (const char* bad : {"1,5", "abc", "", "1.5 2", "NAN", "1.0E"}) EXPECT_FALSE(TryParseFitsFloat(bad, v)) << bad;

  TFitsHeader h;
  // From here on the cards are applied to one header in turn, so each check depends on the cards
  // before it.
  ApplyFitsCard(FitsCard("BLANK", "-32768"), h);
  EXPECT_TRUE(h.HasBlank);
  EXPECT_EQ(h.Blank, -32768);
  ApplyFitsCard(FitsCard("BLANK", "'none'"), h);  // a later unusable BLANK clears the flag
  EXPECT_FALSE(h.HasBlank);
  EXPECT_EQ(h.Blank, -32768);
  // BLANK takes the full 64-bit range, while the NAXIS1 value further down is too large for its
  // field and is ignored, leaving 0.
  ApplyFitsCard(FitsCard("BLANK", "-9223372036854775808"), h);
  EXPECT_TRUE(h.HasBlank);
  EXPECT_EQ(h.Blank, std::numeric_limits<std::int64_t>::min());
  ApplyFitsCard(FitsCard("BITPIX", "16"), h);
  ApplyFitsCard(FitsCard("BITPIX", "16.0"), h);  // not an integer: unchanged
  ApplyFitsCard(FitsCard("NAXIS1", "99999999999"), h);
  EXPECT_EQ(h.Bitpix, 16);
  EXPECT_EQ(h.Naxis1, 0);
  // A quoted text is no number, so the scale keeps its default of 1 and pixels would still load
  // unscaled.
  ApplyFitsCard(FitsCard("BSCALE", "'x'"), h);
  EXPECT_EQ(h.BScale, 1.0);
  ApplyFitsCard(FitsCard("ROWORDER", "' bottom-up '"), h);
  ApplyFitsCard(FitsCard("BAYERPAT", "'gbrg'"), h);
  EXPECT_EQ(h.RowOrder, "BOTTOM-UP");
  EXPECT_EQ(h.BayerPattern, "GBRG");
  // A positive EXPTIME beats EXPOSURE in either order: -3 is ignored and 2 stays, 3 then replaces
  // it, and the later EXPOSURE 4 changes nothing.
  ApplyFitsCard(FitsCard("EXPOSURE", "2"), h);
  ApplyFitsCard(FitsCard("EXPTIME", "-3"), h);
  EXPECT_EQ(h.Exposure, 2.0);
  ApplyFitsCard(FitsCard("EXPTIME", "3"), h);
  ApplyFitsCard(FitsCard("EXPOSURE", "4"), h);
  EXPECT_EQ(h.Exposure, 3.0);
}

TEST(FitsSimple, FileNames) {
  // The last extension of the file name decides, in either case. A directory called d.fits, a bare
  // "fits" or a further .gz does not count.
  for (const char* yes : {"a.fit", "a.FITS", "/x/y.Fts", "b.c.fits"}) EXPECT_TRUE(IsFitsFile(yes)) << yes;
  for (const char* no : {"a.fitz", "a.png", "fits", "/d.fits/file", "a.fits.gz", ""})
    EXPECT_FALSE(IsFitsFile(no)) << no;
}

// Each lower-case pattern is followed by its upper-case form, which matters where file names are
// case-sensitive. Captions and the plain "*" stay as they are.
TEST(FitsSimple, DialogFilterListsUpperCaseExtensions) {
  EXPECT_EQ(CaseInsensitiveFilter("FITS files|*.fits;*.fit|All files|*"),
            "FITS files|*.fits;*.FITS;*.fit;*.FIT|All files|*");
}

TEST(FitsSimple, ByteOrderAndSinglePixels) {
  EXPECT_EQ(SwapBytes16(0x1234), 0x3412);
  EXPECT_EQ(SwapBytes32(0x12345678u), 0x78563412u);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
  std::uint16_t one = 1;
  unsigned char first;
  std::memcpy(&first, &one, 1);
  EXPECT_EQ(HostIsLittleEndian(), first == 1);

  // 15 bytes: the three reads take 2 + 4 + 8 = 14, and the one left over makes the last 16-bit
  // read fail.
  std::istringstream s(std::string("\x12\x34\x12\x34\x56\x78\x01\x02\x03\x04\x05\x06\x07\x08\x09", 15));
  std::uint16_t a = 0;
  std::uint32_t b = 0;
  std::uint64_t c = 0;
  EXPECT_TRUE(ReadBigEndian16(s, a));
  EXPECT_TRUE(ReadBigEndian32(s, b));
  EXPECT_TRUE(ReadBigEndian64(s, c));
  EXPECT_EQ(a, 0x1234);
  EXPECT_EQ(b, 0x12345678u);
  EXPECT_EQ(c, 0x0102030405060708ull);
  EXPECT_FALSE(ReadBigEndian16(s, a));  // one byte left

  // -2 as a 16-bit pixel, always scaled; then a float; then a short read.
  std::istringstream p(std::string("\xff\xfe\x3f\xc0\x00\x00\x01", 7));
  TFitsHeader h;
  h.Bitpix = 16;
  h.BScale = 0.5;
  h.BZero = 10;
  // 0xfffe is -2, and -2 x 0.5 + 10 = 9. The next four bytes, 0x3fc00000, are the float 1.5, which
  // leaves one byte for the short read at the end.
  EXPECT_EQ(ReadFitsPixel(p, h), 9.0);
  h.Bitpix = -32;
  h.BScale = 1;
  h.BZero = 0;
  EXPECT_EQ(ReadFitsPixel(p, h), 1.5);
  h.Bitpix = 16;
  EXPECT_EQ(OrvoErrorMessage([&] { ReadFitsPixel(p, h); }), "Unexpected end of FITS data.");
}

TEST(FitsSimple, BlankLevelMatchesScaledPixelsBitForBit) {
  // Scale factors whose products round: the blank level must round the same.
  const double scales[] = {0.1, 1.0 / 3.0, 2.2e-7, 1e10, 0.7};
  const double zeros[] = {-3.7, 0.3, 32768.0, 1e-300};
  const std::int64_t blanks[] = {-32768, 123, 32767, -1};
  for (double bscale : scales)
    for (double bzero : zeros)
      for (std::int64_t blank : blanks) {
        TFitsHeader h;
        h.Bitpix = 16;
        h.Naxis1 = 2;
        h.Naxis2 = 1;
        h.BScale = bscale;
        h.BZero = bzero;
        h.HasBlank = true;
        h.Blank = blank;
        // Going through the signed 16-bit type gives the two's complement bits, and the high byte
        // is stored first as in a FITS file: -32768 becomes 0x80 0x00.
        const std::uint16_t raw = static_cast<std::uint16_t>(static_cast<std::int16_t>(blank));
        const unsigned char bytes[4] = {static_cast<unsigned char>(raw >> 8), static_cast<unsigned char>(raw & 0xff),
                                        0, 7};
        // Starting at -1 makes a pixel that was never written visible, as a start value of 0 would
        // look like a blanked one.
        TDoubleImage image(2, 1, -1.0);
        ConvertFitsRow(bytes, 16, 2, image[0], bscale, bzero);
        ApplyFitsBlank(h, image);
        EXPECT_EQ(image[0][0], 0.0) << bscale << " " << bzero << " " << blank;
        // The neighbour, stored as 7, is no blank in any combination and must keep its exact
        // scaled value.
        EXPECT_EQ(image[0][1], 7 * bscale + bzero);
      }
}

}  // namespace
