/*
 * Checks LoadFitsColorImage from two sides. The fixture tests load prepared files and compare the
 * three planes either with stored expectations or with constant colours, which show whether a
 * Bayer mosaic was read in the right phase. The other tests build headers card by card, write them
 * to a temporary directory and compare the exact error text or the loaded values. Image, header
 * and info record are filled by one call, so several tests reuse them for a second load to see
 * that nothing stays behind from the first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "FitsFixtures.h"
#include "FitsSimple.h"
#include "OrvoError.h"
#include "TestSupport.h"

namespace {

// Shared helpers for the fixture-based tests; they are static and keep no state, so each call
// loads its file afresh.
class FitsColorAstropy : public FitsAstropyTest {
 protected:
  // A failed load is reported through EXPECT, so the caller still gets an image back and its own
  // checks go on running. Header and info are dropped here; tests that need them call the loader
  // directly.
  static TFitsRGBImage Load(const std::string& name, TFitsColorOptions options = DefaultFitsColorOptions()) {
    TFitsRGBImage image;
    TFitsHeader h;
    TFitsColorInfo info;
    EXPECT_TRUE(LoadFitsColorImage(Fits(name), image, h, info, options)) << name;
    return image;
  }
  static void ExpectPlanes(const TFitsRGBImage& image, const std::string& name) {
    const TFitsExpect e = Expect(name);
    ExpectSamePlane(image.R, e, 0, name + " R");
    ExpectSamePlane(image.G, e, 1, name + " G");
    ExpectSamePlane(image.B, e, 2, name + " B");
  }
  // An empty plane counts as not constant, so an image that was never filled cannot pass. A NaN
  // pixel fails too, since it compares unequal to v.
  static bool Constant(const TDoubleImage& p, double v) {
    for (double x : p)
      if (x != v) return false;
    return !p.Empty();
  }
  // Tells a correct Bayer phase from a wrong one: when each colour has a single level in the
  // mosaic, averaging neighbours of one colour gives that level back, while a wrong pattern or
  // offset mixes 1000, 2000 and 3000.
  static bool ConstantRGB(const TFitsRGBImage& image) {
    return Constant(image.R, 1000) && Constant(image.G, 2000) && Constant(image.B, 3000);
  }
  // Returns the error text of a load that is expected to fail, and also checks that the failure
  // left no partly filled plane in the image.
  static std::string Failure(const std::string& name, const TFitsColorOptions& options) {
    TFitsRGBImage image;
    TFitsHeader h;
    TFitsColorInfo info;
    std::string m = OrvoErrorMessage([&] { LoadFitsColorImage(Fits(name), image, h, info, options); });
    EXPECT_TRUE(image.R.Empty() && image.G.Empty() && image.B.Empty()) << name;
    return m;
  }
  // Sets the layout alone; pattern and offsets keep their defaults and so override nothing in the
  // header.
  static TFitsColorOptions Layout(TFitsColorLayout layout) {
    TFitsColorOptions o;
    o.Layout = layout;
    return o;
  }
};

TEST_F(FitsColorAstropy, AutomaticLayouts) {
  struct Case {
    const char* name;
    TFitsColorLayout layout;
  };
  // Without a requested layout, three or more planes load as colour planes, so the fourth plane of
  // planar4 does not prevent that. Two planes fall back to mono, and so does the one-plane cube,
  // although its data demosaic correctly once Bayer is asked for in a later test.
  const Case cases[] = {{"planar16", TFitsColorLayout::fclRGBPlanes},
                        {"planar4", TFitsColorLayout::fclRGBPlanes},
                        {"cube2", TFitsColorLayout::fclMono},
                        {"mono2d", TFitsColorLayout::fclMono},
                        {"bayer_rggb", TFitsColorLayout::fclBayer},
                        {"bayer_flip", TFitsColorLayout::fclBayer},
                        {"bayer2x2", TFitsColorLayout::fclBayer},
                        {"bayer_cube1", TFitsColorLayout::fclMono},
                        {"nopattern", TFitsColorLayout::fclMono}};
  for (const Case& c : cases) {
    TFitsRGBImage image;
    TFitsHeader h;
    TFitsColorInfo info;
    ASSERT_TRUE(LoadFitsColorImage(Fits(c.name), image, h, info)) << c.name;
    EXPECT_EQ(info.Layout, c.layout) << c.name;
    // bayer2x2 is exempt from the constant-colour check and is compared with its stored planes
    // below instead.
    if (c.layout == TFitsColorLayout::fclBayer) {
      EXPECT_TRUE(ConstantRGB(image) || std::string(c.name) == "bayer2x2") << c.name;
    }
    // Two of the skipped fixtures were already checked by their constant colours above; for
    // bayer_cube1 this test looks at the layout alone.
    if (std::string(c.name) != "bayer_flip" && std::string(c.name) != "bayer_rggb" &&
        std::string(c.name) != "bayer_cube1")
      ExpectPlanes(image, c.name);
  }
}

TEST_F(FitsColorAstropy, PlanesBlanksAndHeaderFields) {
  TFitsRGBImage image;
  TFitsHeader h;
  TFitsColorInfo info;
  // Three 16-bit planes with BLANK -32768: 0 at the blank pixel of each plane.
  ASSERT_TRUE(LoadFitsColorImage(Fits("planar16"), image, h, info));
  // The blank sits at a different pixel in each plane, from the first pixel to the last one of the
  // 6 x 5 image, so blanking applied to one plane or one position would be noticed.
  EXPECT_EQ(image.R[0][0], 0.0);
  EXPECT_EQ(image.G[2][3], 0.0);
  EXPECT_EQ(image.B[4][5], 0.0);
  EXPECT_TRUE(h.HasBlank);
  EXPECT_EQ(h.Naxis, 3);
  EXPECT_EQ(h.Naxis1, 6);
  EXPECT_EQ(h.Naxis2, 5);
  EXPECT_EQ(h.Naxis3, 0);  // colour values live in the info record
  EXPECT_EQ(info.Naxis3, 3);

  // Loads into the same three objects on purpose: the plane count of 3 from planar16 must be back
  // at 0 at the end of this test.
  ASSERT_TRUE(LoadFitsColorImage(Fits("mono2d"), image, h, info));
  EXPECT_EQ(h.ObjectName, "M 57");
  EXPECT_EQ(h.Exposure, 2.5);
  EXPECT_EQ(h.RowOrder, "BOTTOM-UP");
  EXPECT_EQ(info.RowOrder, "BOTTOM-UP");
  EXPECT_EQ(image.R[0][0], 8.0);  // rows flipped
  // A mono image is delivered as three equal planes, so callers can treat it like a colour one.
  EXPECT_TRUE(image.R == image.G && image.G == image.B);
  EXPECT_EQ(info.Naxis3, 0);
}

TEST_F(FitsColorAstropy, InterleavedCube) {
  TFitsRGBImage image;
  TFitsHeader h;
  TFitsColorInfo info;
  ASSERT_TRUE(LoadFitsColorImage(Fits("interleaved"), image, h, info, Layout(TFitsColorLayout::fclRGBInterleaved)));
  EXPECT_EQ(info.Layout, TFitsColorLayout::fclRGBInterleaved);
  // The info record keeps the axes as the file has them, 3 x 640 x 480 with colour first, while
  // the header and the planes carry the picture size, 640 x 480.
  EXPECT_EQ(info.Naxis1, 3);
  EXPECT_EQ(info.Naxis2, 640);
  EXPECT_EQ(info.Naxis3, 480);
  EXPECT_EQ(h.Naxis1, 640);
  EXPECT_EQ(h.Naxis2, 480);
  EXPECT_EQ(image.R.Width(), 640);
  EXPECT_EQ(image.R.Height(), 480);
  ExpectPlanes(image, "interleaved");
  ExpectPlanes(Load("interleaved16", Layout(TFitsColorLayout::fclRGBInterleaved)), "interleaved16");
  // Automatic layout never picks interleaved: NAXIS3 480 reads as planes.
  ASSERT_TRUE(LoadFitsColorImage(Fits("interleaved"), image, h, info));
  EXPECT_EQ(info.Layout, TFitsColorLayout::fclRGBPlanes);
  // Read as planes, the first axis is the width, so the three colour samples become an image 3
  // pixels wide.
  EXPECT_EQ(image.R.Width(), 3);
  EXPECT_EQ(Failure("interleaved4", Layout(TFitsColorLayout::fclRGBInterleaved)),
            "Interleaved RGB requires NAXIS1=3.");
}

TEST_F(FitsColorAstropy, BayerPatternAndParityOverrides) {
  TFitsColorOptions o;
  EXPECT_FALSE(ConstantRGB(Load("bayer_gbrg")));  // header says RGGB, the data are GBRG
  // The override wins over the header pattern, and it is accepted in lower case with blanks around
  // it.
  o.BayerPattern = " gbrg ";
  EXPECT_TRUE(ConstantRGB(Load("bayer_gbrg", o)));

  // Header XBAYROFF 1 / YBAYROFF 1; the data are laid out with parities (0, 1).
  TFitsRGBImage image;
  TFitsHeader h;
  TFitsColorInfo info;
  ASSERT_TRUE(LoadFitsColorImage(Fits("bayer_offsets"), image, h, info));
  EXPECT_EQ(info.XBayerOffset, 1);
  EXPECT_EQ(info.YBayerOffset, 1);
  // With default options the header offsets (1, 1) apply unchanged, which is the wrong phase for
  // these data.
  EXPECT_FALSE(ConstantRGB(image));
  // Starting from fresh options drops the GBRG override, so the pattern comes from the header
  // again. The offsets given next are combined with those of the header by parity and do not
  // replace them.
  o = TFitsColorOptions{};
  o.XBayerOffset = 1;  // 1 xor 1: parity 0
  o.YBayerOffset = 2;  // 1 xor 0: parity 1
  ASSERT_TRUE(LoadFitsColorImage(Fits("bayer_offsets"), image, h, info, o));
  EXPECT_EQ(info.XBayerOffset, 0);
  EXPECT_EQ(info.YBayerOffset, 1);
  EXPECT_EQ(info.BayerPattern, "GRBG");
  EXPECT_TRUE(ConstantRGB(image));

  // Lower-case header pattern, and demosaic in stored order before the flip.
  ASSERT_TRUE(LoadFitsColorImage(Fits("bayer_rggb"), image, h, info));
  EXPECT_EQ(info.BayerPattern, "RGGB");
  EXPECT_TRUE(ConstantRGB(image));
  EXPECT_TRUE(ConstantRGB(Load("bayer_flip")));
  // A one-plane cube needs the layout asked for.
  EXPECT_TRUE(ConstantRGB(Load("bayer_cube1", Layout(TFitsColorLayout::fclBayer))));
}

TEST_F(FitsColorAstropy, BilinearDemosaicOfALinearRampIsExactInside) {
  TFitsRGBImage image = Load("bayer_ramp");
  ASSERT_EQ(image.R.Width(), 9);
  ASSERT_EQ(image.R.Height(), 7);
  // Neighbours lie evenly around an inner pixel, so their mean on a linear ramp is the pixel's own
  // value: at (1, 1) the left and right ones are 16 and 22, the mean is 19 and 3 + 5 + 11 is 19.
  // Border pixels lack a neighbour on one side, so the loops leave out the outermost rows and
  // columns of the 9 x 7 image.
  for (const TDoubleImage* p : {&image.R, &image.G, &image.B})
    for (int y = 1; y < 6; ++y)
      for (int x = 1; x < 8; ++x) EXPECT_EQ((*p)[y][x], 3.0 * x + 5.0 * y + 11.0) << x << "," << y;
}

TEST_F(FitsColorAstropy, BottomUpFlipsTheDemosaicedPlanes) {
  const TFitsRGBImage stored = Load("bayer_mix");
  const TFitsRGBImage flipped = Load("bayer_mix_flip");
  const int h = stored.R.Height(), w = stored.R.Width();
  // The even height matters: flipping moves row 0 to row 5, which has the other parity, so
  // demosaicing after the flip would use the wrong Bayer rows and the comparison below would fail.
  ASSERT_EQ(h, 6);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(flipped.R[y][x], stored.R[h - 1 - y][x]);
      EXPECT_EQ(flipped.G[y][x], stored.G[h - 1 - y][x]);
      EXPECT_EQ(flipped.B[y][x], stored.B[h - 1 - y][x]);
    }
}

TEST_F(FitsColorAstropy, LayoutFailures) {
  EXPECT_EQ(Failure("bayer_narrow", DefaultFitsColorOptions()), "Bayer image must be at least 2x2 pixels.");
  EXPECT_EQ(Failure("nopattern", Layout(TFitsColorLayout::fclBayer)), "Missing or unsupported Bayer pattern.");
  // An unusable pattern is an error even with automatic layout, whereas a header with no pattern
  // loads as mono and fails only when Bayer is requested, as in the line above.
  EXPECT_EQ(Failure("badpattern", DefaultFitsColorOptions()), "Missing or unsupported Bayer pattern.");
  EXPECT_EQ(Failure("mono2d", Layout(TFitsColorLayout::fclRGBPlanes)), "Planar RGB requires NAXIS3 >= 3.");
  EXPECT_EQ(Failure("cube2", Layout(TFitsColorLayout::fclRGBPlanes)), "Planar RGB requires NAXIS3 >= 3.");
  EXPECT_EQ(Failure("planar16", Layout(TFitsColorLayout::fclBayer)), "Bayer requires a single image plane.");
  EXPECT_EQ(Failure("mono2d", Layout(TFitsColorLayout::fclRGBInterleaved)), "Interleaved RGB requires NAXIS1=3.");
  EXPECT_EQ(Failure("mono2d", Layout(static_cast<TFitsColorLayout>(99))), "Invalid FITS color layout.");
}

// --- hand-made headers ------------------------------------------------------

std::string Simple() { return "SIMPLE  =                    T / standard"; }

// Appends END and lets FitsCards pad the header to a full 2880-byte block, so pixel bytes can be
// added directly behind the result.
std::string Header(std::vector<std::string> cards) {
  cards.push_back("END");
  return FitsCards(cards);
}

// The mandatory cards of an 8-bit image. The sizes are strings so that a case can pass unusual
// values; the default 2 x 2 needs four data bytes.
std::vector<std::string> Image2D(const std::string& n1 = "2", const std::string& n2 = "2") {
  return {Simple(), FitsCard("BITPIX", "8"), FitsCard("NAXIS", "2"), FitsCard("NAXIS1", n1), FitsCard("NAXIS2", n2)};
}

// Appended cards may repeat a keyword that is already in the list, and the later one then counts:
// NAXIS 3 added after NAXIS 2 makes the loader ask for NAXIS3.
std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FitsSimpleColor, StrictHeaderFailures) {
  // Exactly the four bytes of a 2 x 2 image, so the header cases cannot fail for want of data.
  const std::string data(4, '\x05');
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Some cases rest on sizes. "planes short" supplies 8 of the 12 bytes three planes need. "too
  // large" has 169 million pixels per plane but 507 million values over three planes, and "mono
  // limit" has 500,050,000 pixels. Neither of these two has data behind its header, so the size
  // must be refused before pixels are read. In the TELESCOP case the doubled quote stands for one
  // quote character, so the string is never closed, and that counts even for a keyword the test
  // names as unused.
  const Case cases[] = {
      {"extension first", Header({"XTENSION= 'IMAGE   '", FitsCard("BITPIX", "8")}) + data,
       "Only an uncompressed primary FITS image is supported."},
      {"SIMPLE false", Header({"SIMPLE  =                    F", FitsCard("BITPIX", "8")}) + data,
       "Only an uncompressed primary FITS image is supported."},
      {"SIMPLE second", Header({FitsCard("BITPIX", "8"), Simple()}) + data,
       "Only an uncompressed primary FITS image is supported."},
      {"quoted NAXIS1", Header({Simple(), FitsCard("BITPIX", "8"), FitsCard("NAXIS", "2"), "NAXIS1  = '2'",
                                FitsCard("NAXIS2", "2")}) +
                            data,
       "Invalid FITS integer: NAXIS1"},
      {"bad BSCALE", Header(Plus(Image2D(), {FitsCard("BSCALE", "one")})) + data, "Invalid FITS number: BSCALE"},
      {"quoted BZERO", Header(Plus(Image2D(), {"BZERO   = '0'"})) + data, "Invalid FITS number: BZERO"},
      {"bad XBAYROFF", Header(Plus(Image2D(), {FitsCard("XBAYROFF", "0.5")})) + data,
       "Invalid FITS integer: XBAYROFF"},
      {"unterminated OBJECT", Header(Plus(Image2D(), {"OBJECT  = 'M 57"})) + data, "Unterminated FITS string."},
      {"unterminated unused key", Header(Plus(Image2D(), {"TELESCOP= 'it''"})) + data, "Unterminated FITS string."},
      {"no BITPIX", Header({Simple(), FitsCard("NAXIS", "2"), FitsCard("NAXIS1", "2"), FitsCard("NAXIS2", "2")}) +
                        data,
       "Missing mandatory FITS image keywords."},
      {"NAXIS 1", Header({Simple(), FitsCard("BITPIX", "8"), FitsCard("NAXIS", "1"), FitsCard("NAXIS1", "2"),
                          FitsCard("NAXIS2", "2")}) +
                      data,
       "Color API supports only NAXIS=2 or NAXIS=3."},
      {"NAXIS 3 without NAXIS3", Header(Plus(Image2D(), {FitsCard("NAXIS", "3")})) + data, "Invalid NAXIS3."},
      {"NAXIS3 0", Header(Plus(Image2D(), {FitsCard("NAXIS", "3"), FitsCard("NAXIS3", "0")})) + data,
       "Invalid NAXIS3."},
      {"NAXIS2 0", Header(Image2D("2", "0")) + data, "Invalid FITS dimensions."},
      {"BITPIX 12", Header(Plus(Image2D(), {FitsCard("BITPIX", "12")})) + data, "Unsupported FITS BITPIX."},
      {"short header", FitsCards(Image2D(), false), "Unexpected end of FITS header."},
      {"padding cut", FitsCards(Plus(Image2D(), {"END"}), false), "Truncated FITS header padding."},
      {"data short", Header(Image2D()) + data.substr(1), "Unexpected end of FITS data."},
      {"planes short", Header(Plus(Image2D(), {FitsCard("NAXIS", "3"), FitsCard("NAXIS3", "3")})) + data + data,
       "Unexpected end of FITS data."},
      {"too large", Header(Plus(Image2D("13000", "13000"), {FitsCard("NAXIS", "3"), FitsCard("NAXIS3", "3")})),
       "The FITS color image is too large for this application."},
      {"mono limit", Header(Image2D("50000", "10001")), "The FITS color image is too large for this application."},
  };
  TTempDir tmp;
  for (const Case& c : cases) {
    WriteWholeFile(tmp.File("case.fits"), c.bytes);
    TFitsRGBImage image;
    TFitsHeader h;
    TFitsColorInfo info;
    EXPECT_EQ(OrvoErrorMessage([&] { LoadFitsColorImage(tmp.File("case.fits"), image, h, info); }), c.message)
        << c.what;
    EXPECT_TRUE(image.R.Empty()) << c.what;
  }
}

TEST(FitsSimpleColor, StrictValuesThatLoad) {
  TTempDir tmp;
  // BSCALE with a D exponent; a string ending in blanks keeps its leading blank.
  WriteWholeFile(tmp.File("ok.fits"),
                 Header(Plus(Image2D(), {FitsCard("BSCALE", "1.0D0"), FitsCard("BZERO", "2.5D0"),
                                         "OBJECT  = ' it''s  ' / name", "CTYPE3  = ' rgb '"})) +
                     std::string("\x01\x02\x03\x04", 4));
  TFitsRGBImage image;
  TFitsHeader h;
  TFitsColorInfo info;
  ASSERT_TRUE(LoadFitsColorImage(tmp.File("ok.fits"), image, h, info));
  EXPECT_EQ(h.BScale, 1.0);
  EXPECT_EQ(h.BZero, 2.5);
  // Trailing blanks inside the quotes are dropped, the leading one stays, and the doubled quote
  // becomes a single one.
  EXPECT_EQ(h.ObjectName, " it's");
  EXPECT_EQ(info.CType3, "RGB");
  // Row 1, column 0 is the third data byte: 3 x 1.0 + 2.5 = 5.5.
  EXPECT_EQ(image.G[1][0], 5.5);
  EXPECT_EQ(StrictFitsCardValue("KEY     = 'a''''b'"), "a''b");
  EXPECT_EQ(StrictFitsCardValue("KEY     = 17 / c"), "17");
  EXPECT_EQ(StrictFitsCardValue("KEY      = 'x"), "");  // no value indicator: nothing raised
  // The strict reader raises on a lone opening quote, where FitsCardValue returns the quote
  // itself.
  EXPECT_EQ(OrvoErrorMessage([] { StrictFitsCardValue("KEY     = '"); }), "Unterminated FITS string.");
}

TEST(FitsSimpleColor, InterleavedRowLongerThan256MiB) {
  TTempDir tmp;
  const std::string path = tmp.File("wide.fits");
  // 3 x 89478486 one-byte values per row = 268435458 bytes (sparse file).
  WriteWholeFile(path, Header({Simple(), FitsCard("BITPIX", "8"), FitsCard("NAXIS", "3"), FitsCard("NAXIS1", "3"),
                               FitsCard("NAXIS2", "89478486"), FitsCard("NAXIS3", "1")}));
  // One 2880-byte header block plus the full row, which is 2 bytes over 256 MiB. With the data
  // really there, the row limit is what stops the load and not the end of the file.
  std::filesystem::resize_file(path, 2880 + 268435458ull);
  TFitsColorOptions o;
  o.Layout = TFitsColorLayout::fclRGBInterleaved;
  TFitsRGBImage image;
  TFitsHeader h;
  TFitsColorInfo info;
  EXPECT_EQ(OrvoErrorMessage([&] { LoadFitsColorImage(path, image, h, info, o); }),
            "The FITS image row is too long for this application.");
}

TEST(FitsSimpleColor, CellColours) {
  TFitsColorInfo info;
  info.BayerPattern = "RGGB";
  // The arguments are x, then y. Both parities select a cell of the 2 x 2 pattern, so (3, 5), odd
  // in both directions, is the lower right cell of RGGB.
  EXPECT_EQ(BayerCellColor(info, 0, 0), 'R');
  EXPECT_EQ(BayerCellColor(info, 1, 0), 'G');
  EXPECT_EQ(BayerCellColor(info, 0, 1), 'G');
  EXPECT_EQ(BayerCellColor(info, 3, 5), 'B');
  info.XBayerOffset = 1;
  // An offset is added to the coordinate before the parity is taken: with an x offset of 1, cell
  // (0, 1) is looked up as (1, 1) and gives B.
  EXPECT_EQ(BayerCellColor(info, 0, 0), 'G');
  EXPECT_EQ(BayerCellColor(info, 1, 1), 'G');
  EXPECT_EQ(BayerCellColor(info, 0, 1), 'B');
  info.YBayerOffset = 1;
  EXPECT_EQ(BayerCellColor(info, 1, 1), 'R');
  EXPECT_EQ(BayerCellColor(info, 0, 0), 'B');
  // The defaults must leave the header in charge: automatic layout, no pattern override and
  // offsets that change no parity.
  const TFitsColorOptions d = DefaultFitsColorOptions();
  EXPECT_EQ(d.Layout, TFitsColorLayout::fclAuto);
  EXPECT_TRUE(d.BayerPattern.empty());
  EXPECT_EQ(d.XBayerOffset, 0);
  EXPECT_EQ(d.YBayerOffset, 0);
}

}  // namespace
