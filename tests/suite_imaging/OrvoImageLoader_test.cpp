/*
 * Checks loading from file to colour planes, to a raw mosaic and to a single chosen channel, for
 * FITS, XISF, camera RAW and raster files. The tests write a known ramp or use a fake LibRaw, load
 * the file and compare pixels, saturation, info text and error messages. Bayer handling depends on
 * OrvoLoadOptions, which is shared by the whole process, so the fixture resets it before and after
 * each test. The last test changes those options from one thread while two others load.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "FakeLibraries.h"
#include "FitsFixtures.h"
#include "LoadedLibrary.h"
#include "OrvoImageLoad.h"
#include "OrvoRaw.h"
#include "OrvoText.h"
#include "OrvoXisf.h"
#include "RasterFixtures.h"
#include "TestSupport.h"

namespace {

// Sample (x, y) is scale * (100 + 7x + 13y + (x * y) % 5), so a swapped axis or a shifted row
// changes the value. The last term keeps the plane from being linear, and scale tells planes of
// one file apart.
TDoubleImage Ramp(int w, int h, double scale = 1.0) {
  TDoubleImage p(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y][x] = scale * (100 + 7 * x + 13 * y + (x * y) % 5);
  return p;
}

// A FITS file of BITPIX 16 or -32, big-endian samples, row 0 first.
void WriteFitsBits(const std::string& path, int bitpix, const TDoubleImage& plane, const std::vector<std::string>& cards) {
  std::vector<std::string> all = {FitsCard("SIMPLE", "T"), FitsCard("BITPIX", IntToStr(bitpix)), FitsCard("NAXIS", "2"),
                                  FitsCard("NAXIS1", IntToStr(plane.Width())),
                                  FitsCard("NAXIS2", IntToStr(plane.Height()))};
  all.insert(all.end(), cards.begin(), cards.end());
  all.push_back("END");
  std::string data;
  for (int y = 0; y < plane.Height(); ++y)
    for (int x = 0; x < plane.Width(); ++x) {
      std::uint32_t bits = 0;
      int bytes = 2;
      if (bitpix == 16) {
        // The step through int16 keeps the bit pattern of negative samples: -100 is stored as FF
        // 9C. Converting a negative double straight to an unsigned type would be undefined.
        bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(plane[y][x]));
      } else {
        const float f = static_cast<float>(plane[y][x]);
        std::memcpy(&bits, &f, 4);
        bytes = 4;
      }
      for (int b = bytes - 1; b >= 0; --b) data += static_cast<char>(bits >> (8 * b));
    }
  // FITS data fills whole 2880-byte blocks: the 800 bytes of a 20 x 20 image at 16 bits grow to
  // 2880.
  data.resize((data.size() + 2879) / 2880 * 2880, '\0');
  WriteWholeFile(path, FitsCards(all) + data);
}

class OrvoImageLoader : public ::testing::Test {
 protected:
  // Options and the LibRaw choice outlive a test, so both ends of the fixture put the defaults
  // back; otherwise the outcome would depend on the order of the tests.
  void SetUp() override { OrvoLoadOptions.store(TOrvoLoadOptions{}); }
  void TearDown() override {
    OrvoLoadOptions.store(TOrvoLoadOptions{});
    OrvoRawResetForTesting({});
  }
  // Stores mode and method as one value, so a loader never sees the new mode with the old method.
  void Options(TOrvoBayerMode mode, TOrvoDebayerMethod method) { OrvoLoadOptions.store(TOrvoLoadOptions{mode, method}); }

  TTempDir dir_;
  TOrvoRawImage image_;
  std::string message_;
};

TEST_F(OrvoImageLoader, FitsFiles) {
  // The message must repeat the path just as it was passed in, with "sub/.." left unresolved.
  const std::string missing = dir_.Path() + "sub/../missing.fits";
  EXPECT_FALSE(LoadOrvoRaw(missing, image_, message_));
  EXPECT_EQ(message_, "File not found: " + missing);

  const std::string bayer = dir_.File("bayer.fits");
  // The pattern is accepted in lower case.
  ASSERT_TRUE(WriteFitsImage(bayer, Ramp(32, 24), {FitsCard("BAYERPAT", "'rggb'")}));
  ASSERT_TRUE(LoadOrvoRaw(bayer, image_, message_)) << message_;
  EXPECT_TRUE(image_.IsColour);
  EXPECT_EQ(image_.Info, "FITS FITS: 32 x 24 px, BITPIX=-64");
  EXPECT_EQ(image_.Saturation, 0);

  // Mono mode overrides the BAYERPAT card: the samples land unchanged in R, and G and B stay
  // empty.
  Options(obmMono, odmBilinear);
  ASSERT_TRUE(LoadOrvoRaw(bayer, image_, message_)) << message_;
  EXPECT_FALSE(image_.IsColour);
  EXPECT_EQ(image_.R[3][5], Ramp(32, 24)[3][5]);
  EXPECT_TRUE(image_.G.Empty());

  Options(obmAuto, odmVNG);
  ASSERT_TRUE(LoadOrvoRaw(bayer, image_, message_)) << message_;
  EXPECT_TRUE(image_.IsColour);
  EXPECT_TRUE(EndsText(", debayer VNG", image_.Info)) << image_.Info;
  TDoubleImage r, g, b;
  // The expected plane comes from calling the debayer function directly, so this checks that the
  // loader passes on the pattern, the offsets and the method, not the interpolation itself.
  ASSERT_TRUE(OrvoDebayerImage(Ramp(32, 24), "RGGB", 0, 0, odmVNG, r, g, b));
  EXPECT_EQ(image_.B[10][11], b[10][11]);
  Options(obmAuto, odmBilinear);

  const std::string two = dir_.File("two.fits");
  // Two planes are neither a mosaic nor a colour image. The first plane is taken as mono and the
  // BAYERPAT card has no effect.
  ASSERT_TRUE(WriteFitsCube(two, {Ramp(20, 20), Ramp(20, 20, 2.0)}, {FitsCard("BAYERPAT", "'RGGB'")}));
  ASSERT_TRUE(LoadOrvoRaw(two, image_, message_)) << message_;
  EXPECT_FALSE(image_.IsColour);
  EXPECT_EQ(image_.R[1][1], Ramp(20, 20)[1][1]);

  const std::string u16 = dir_.File("u16.fits");
  // The first stored sample is -100, and BZERO lifts it to 32768 - 100 = 32668. Integer samples of
  // 16 bits give a saturation of 65535, while the floating point files give 0, meaning none is
  // known.
  WriteFitsBits(u16, 16, Ramp(20, 20, -1.0), {FitsCard("BZERO", "32768"), FitsCard("BSCALE", "1")});
  ASSERT_TRUE(LoadOrvoRaw(u16, image_, message_)) << message_;
  EXPECT_EQ(image_.Saturation, 65535);
  EXPECT_EQ(image_.R[0][0], 32768 - 100);
  const std::string f32 = dir_.File("f32.fits");
  WriteFitsBits(f32, -32, Ramp(20, 20), {});
  ASSERT_TRUE(LoadOrvoRaw(f32, image_, message_)) << message_;
  EXPECT_EQ(image_.Saturation, 0);

  const std::string narrow = dir_.File("narrow.fits");
  // A side of 15 is refused, while 16 x 16 loads in the thread test below. The refusal comes after
  // reading, so image_ still holds the planes; a file that cannot be read leaves them empty.
  ASSERT_TRUE(WriteFitsImage(narrow, Ramp(15, 20)));
  EXPECT_FALSE(LoadOrvoRaw(narrow, image_, message_));
  EXPECT_EQ(message_, "The image is too small.");
  EXPECT_EQ(image_.R.Width(), 15);

  WriteWholeFile(dir_.File("broken.fits"), "SIMPLE  = T");
  EXPECT_FALSE(LoadOrvoRaw(dir_.File("broken.fits"), image_, message_));
  EXPECT_TRUE(StartsText("broken.fits: ", message_)) << message_;
  EXPECT_TRUE(image_.R.Empty());
}

TEST_F(OrvoImageLoader, BottomUpBayerOffsets) {
  const std::string path = dir_.File("bottomup.fits");
  const std::vector<std::string> cards = {FitsCard("BAYERPAT", "'RGGB'"), FitsCard("ROWORDER", "'BOTTOM-UP'"),
                                          FitsCard("YBAYROFF", "0")};
  // With 16 rows stored bottom-up, the first row of the pattern falls on the other parity, so
  // RG/GB becomes GB/RG. With 17 rows both ends have the same parity and the pattern stays.
  ASSERT_TRUE(WriteFitsImage(path, Ramp(20, 16), cards));
  TDoubleImage mosaic;
  std::string pattern;
  // Starts at a value no load returns, so the 0 below must have been written by the call.
  double saturation = -1;
  ASSERT_TRUE(LoadOrvoMosaic(path, mosaic, pattern, saturation, message_)) << message_;
  EXPECT_EQ(pattern, "GBRG");
  EXPECT_EQ(saturation, 0);
  ASSERT_TRUE(WriteFitsImage(path, Ramp(20, 17), cards));  // odd height: unchanged
  ASSERT_TRUE(LoadOrvoMosaic(path, mosaic, pattern, saturation, message_)) << message_;
  EXPECT_EQ(pattern, "RGGB");
  // An X offset of 1 swaps the columns, RG/GB to GR/BG. The Y offset of 1e300 does not fit an int
  // and must leave the rows as they are.
  ASSERT_TRUE(WriteFitsImage(path, Ramp(20, 17), {FitsCard("BAYERPAT", "'RGGB'"), FitsCard("XBAYROFF", "1.0"),
                                                  FitsCard("YBAYROFF", "1e300")}));
  ASSERT_TRUE(LoadOrvoMosaic(path, mosaic, pattern, saturation, message_)) << message_;
  EXPECT_EQ(pattern, "GRBG");
  Options(obmBGGR, odmBilinear);  // a named mode ignores the offsets
  ASSERT_TRUE(LoadOrvoMosaic(path, mosaic, pattern, saturation, message_)) << message_;
  EXPECT_EQ(pattern, "BGGR");
  Options(obmMono, odmBilinear);
  ASSERT_TRUE(LoadOrvoMosaic(path, mosaic, pattern, saturation, message_)) << message_;
  EXPECT_EQ(pattern, "");
}

TEST_F(OrvoImageLoader, XisfFiles) {
  const std::string path = dir_.File("image.xisf");
  TXisfWriteOptions options = DefaultXisfWriteOptions();
  options.SampleFormat = xsUInt16;
  options.Codec = xcLz4;
  options.BayerPattern = "RGGB";
  // The ramp holds whole numbers well below 65535, so storing it as 16-bit samples loses nothing
  // and the debayered planes can be compared exactly.
  WriteXisf(path, {Ramp(20, 16)}, options, {});
  ASSERT_TRUE(LoadOrvoRaw(path, image_, message_)) << message_;
  EXPECT_TRUE(image_.IsColour);
  EXPECT_EQ(image_.Info, "XISF 20 x 16, 1 channel(s), lz4, CFA RGGB");
  EXPECT_EQ(image_.Saturation, 65535);
  TDoubleImage r, g, b;
  ASSERT_TRUE(OrvoDebayerImage(Ramp(20, 16), "RGGB", 0, 0, odmBilinear, r, g, b));
  EXPECT_EQ(image_.G[5][6], g[5][6]);

  options = DefaultXisfWriteOptions();
  WriteXisf(path, {Ramp(20, 16), Ramp(20, 16, 2), Ramp(20, 16, 3)}, options, {});
  ASSERT_TRUE(LoadOrvoRaw(path, image_, message_)) << message_;
  EXPECT_TRUE(image_.IsColour);
  EXPECT_EQ(image_.Info, "XISF 20 x 16, 3 channel(s)");
  EXPECT_EQ(image_.B[2][3], Ramp(20, 16, 3)[2][3]);
  // The saturation follows from the sample format, not from the pixels: it is 1 although the ramp
  // starts at 100.
  EXPECT_EQ(image_.Saturation, 1);

  WriteXisf(path, {Ramp(15, 16)}, options, {});
  EXPECT_FALSE(LoadOrvoRaw(path, image_, message_));
  EXPECT_EQ(message_, "The image is too small.");
  EXPECT_EQ(image_.R.Width(), 15);
}

TEST_F(OrvoImageLoader, CameraRawFiles) {
  OrvoRawResetForTesting({FAKE_LIBRAW_OK});
  std::string text;
  // Asking for availability loads the fake library, which has to happen before the next line
  // configures it.
  ASSERT_TRUE(OrvoRawAvailable(text)) << text;
  // Each byte 0x94 holds the colour indexes 0, 1, 1, 2 from the low bits up, which "RGBG" turns
  // into RGGB. Both greens share index 1 here.
  CallLoaded<void>(FAKE_LIBRAW_OK, "fake_libraw_configure", 0x94949494u, 3, "RGBG", 3, 16, 0u, 1.0f / 200.0f);
  const std::string path = dir_.File("IMG_0001.CR2");
  WriteWholeFile(path, "FAKERAW");
  ASSERT_TRUE(LoadOrvoRaw(path, image_, message_)) << message_;
  EXPECT_TRUE(image_.IsColour);
  // The long number is 1/200 in single precision, widened to double before it is printed.
  EXPECT_EQ(image_.Info, "RAW Canon EOS 6D 16 x 16 RGGB, 0.00499999988824129 s, ISO 800");
  EXPECT_EQ(image_.Saturation, 4000);
  EXPECT_EQ(image_.R[0][0], 0);     // the red pixel keeps its own value
  EXPECT_EQ(image_.B[1][1], 2011);  // and the blue one

  // A filter word of 0 means no mosaic, so LibRaw develops the image and the info text has no
  // pattern. The shutter time of 0 also drops the exposure from the text.
  CallLoaded<void>(FAKE_LIBRAW_OK, "fake_libraw_configure", 0u, 3, "RGBG", 3, 16, 0u, 0.0f);
  ASSERT_TRUE(LoadOrvoRaw(path, image_, message_)) << message_;
  EXPECT_TRUE(image_.IsColour);
  EXPECT_EQ(image_.Info, "RAW Canon EOS 6D 16 x 16, ISO 800");
  // The fake's developed green is 100 + 10 * y + x, here 100 + 20 + 3.
  EXPECT_EQ(image_.G[2][3], 123);
  EXPECT_EQ(image_.Saturation, 65535);
  TDoubleImage mosaic;
  std::string pattern;
  double saturation = 0;
  EXPECT_FALSE(LoadOrvoMosaic(path, mosaic, pattern, saturation, message_));
  EXPECT_EQ(message_, "IMG_0001.CR2: not a Bayer sensor");
}

TEST_F(OrvoImageLoader, RasterFiles) {
  const std::string gif = dir_.File("a.gif");
  WriteWholeFile(gif, "GIF89a");
  EXPECT_FALSE(LoadOrvoRaw(gif, image_, message_));
  TOrvoRawImage direct;
  std::string expected;
  // The raster reader is asked directly for its message, which the loader must hand on unchanged.
  EXPECT_FALSE(ReadRasterImage(gif, ".gif", direct, expected));
  EXPECT_EQ(message_, expected);
  EXPECT_FALSE(message_.empty());
}

TEST_F(OrvoImageLoader, MosaicOfEveryKind) {
  TRasterFixture mono;
  mono.Width = mono.Height = 20;
  mono.Samples.assign(400, 50);
  ASSERT_TRUE(WritePngFixture(dir_.File("mono.png"), mono));
  TRasterFixture colour = mono;
  colour.Channels = 3;
  colour.Samples.clear();
  // Colour samples are interleaved, three for each pixel.
  for (int i = 0; i < 400; ++i) colour.Samples.insert(colour.Samples.end(), {10u, 200u, 90u});
  ASSERT_TRUE(WritePngFixture(dir_.File("colour.png"), colour));
  WriteXisf(dir_.File("rgb.xisf"), {Ramp(20, 16), Ramp(20, 16), Ramp(20, 16)}, DefaultXisfWriteOptions(), {});
  ASSERT_TRUE(WriteFitsCube(dir_.File("rgb.fits"), {Ramp(20, 16), Ramp(20, 16), Ramp(20, 16)}));

  TDoubleImage mosaic;
  // Starts non-empty, so the check below proves that a mono file clears the pattern.
  std::string pattern = "x";
  double saturation = 0;
  ASSERT_TRUE(LoadOrvoMosaic(dir_.File("mono.png"), mosaic, pattern, saturation, message_)) << message_;
  EXPECT_EQ(pattern, "");
  EXPECT_EQ(mosaic.Width(), 20);
  EXPECT_GT(saturation, 0);
  const struct {
    const char* file;
    const char* message;
  } refusals[] = {
      {"colour.png", "colour.png: colour image"},
      {"rgb.xisf", "rgb.xisf: colour image (3 channels)"},
      {"rgb.fits", "rgb.fits: colour planes"},
  };
  // A mosaic needs a single plane. Each kind of file has its own wording, but all of them start
  // with the bare file name.
  for (const auto& r : refusals) {
    EXPECT_FALSE(LoadOrvoMosaic(dir_.File(r.file), mosaic, pattern, saturation, message_));
    EXPECT_EQ(message_, r.message);
  }
  TXisfWriteOptions options = DefaultXisfWriteOptions();
  options.BayerPattern = "gbrg";
  WriteXisf(dir_.File("bayer.xisf"), {Ramp(20, 16)}, options, {});
  ASSERT_TRUE(LoadOrvoMosaic(dir_.File("bayer.xisf"), mosaic, pattern, saturation, message_)) << message_;
  EXPECT_EQ(pattern, "GBRG");
  EXPECT_EQ(mosaic[4][4], Ramp(20, 16)[4][4]);
}

TEST(OrvoSelectChannel, Channels) {
  TOrvoRawImage image;
  TDoubleImage plane;
  // Starts as ocRed to show that a failed selection sets it back to ocAuto.
  TOrvoChannel used = ocRed;
  EXPECT_FALSE(SelectOrvoChannel(image, ocAuto, plane, used));
  EXPECT_EQ(used, ocAuto);

  image.R = TDoubleImage(20, 20, 3.0);
  // A mono image has only R, so whatever channel is asked for, that plane is returned and reported
  // as luminance.
  for (const TOrvoChannel c : {ocAuto, ocLuminance, ocRed, ocGreen, ocBlue}) {
    ASSERT_TRUE(SelectOrvoChannel(image, c, plane, used));
    EXPECT_EQ(used, ocLuminance);
    EXPECT_EQ(plane[5][5], 3.0);
  }

  std::mt19937 random(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  image.IsColour = true;
  image.G = TDoubleImage(20, 20);
  image.B = TDoubleImage(20, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      // Brightness falls from red to blue while the spread rises from 10 to 80. Automatic choice
      // goes by the spread, so it must take blue, the darkest plane.
      image.R[y][x] = 1000 + 10 * unit(random);
      image.G[y][x] = 500 + 50 * unit(random);
      image.B[y][x] = 100 + 80 * unit(random);
    }
  ASSERT_TRUE(SelectOrvoChannel(image, ocAuto, plane, used));
  EXPECT_EQ(used, ocBlue);
  EXPECT_EQ(plane[7][8], image.B[7][8]);
  ASSERT_TRUE(SelectOrvoChannel(image, ocLuminance, plane, used));
  EXPECT_EQ(used, ocLuminance);
  EXPECT_DOUBLE_EQ(plane[3][4], 0.299 * image.R[3][4] + 0.587 * image.G[3][4] + 0.114 * image.B[3][4]);
  const struct {
    TOrvoChannel channel;
    const TDoubleImage* plane;
  } picks[] = {{ocRed, &image.R}, {ocGreen, &image.G}, {ocBlue, &image.B}};
  for (const auto& p : picks) {
    ASSERT_TRUE(SelectOrvoChannel(image, p.channel, plane, used));
    EXPECT_EQ(used, p.channel);
    EXPECT_EQ(plane[2][9], (*p.plane)[2][9]);
  }
  // Equal spreads: the first one wins (red).
  image.G = image.R;
  image.B = image.R;
  ASSERT_TRUE(SelectOrvoChannel(image, ocAuto, plane, used));
  EXPECT_EQ(used, ocRed);
  image.B = TDoubleImage(19, 20);  // planes of different sizes cannot be combined
  EXPECT_FALSE(SelectOrvoChannel(image, ocLuminance, plane, used));
}

TEST(OrvoSelectChannel, NamesAndFilter) {
  EXPECT_EQ(OrvoChannelName(ocAuto), "auto");
  EXPECT_EQ(OrvoChannelName(ocLuminance), "luminance");
  EXPECT_EQ(OrvoChannelName(ocRed), "red");
  EXPECT_EQ(OrvoChannelName(ocGreen), "green");
  EXPECT_EQ(OrvoChannelName(ocBlue), "blue");
  // Values outside the enumeration get a placeholder instead of indexing past the names.
  EXPECT_EQ(OrvoChannelName(static_cast<TOrvoChannel>(5)), "?");
  EXPECT_EQ(OrvoChannelName(static_cast<TOrvoChannel>(-1)), "?");
  // Descriptions and patterns alternate between '|' signs. The Images group lists fewer RAW types
  // than the RAW group, which also has crw and nrw.
  EXPECT_EQ(OrvoImageFileFilter(),
            "Images|*.fits;*.fit;*.fts;*.xisf;*.png;*.tif;*.tiff;*.jpg;*.jpeg;*.bmp;*.cr2;*.cr3;*.nef;*.arw;*.dng;"
            "*.orf;*.rw2;*.raf;*.pef;*.srw|FITS|*.fits;*.fit;*.fts|XISF|*.xisf|RAW|*.cr2;*.cr3;*.crw;*.nef;*.nrw;"
            "*.arw;*.dng;*.orf;*.rw2;*.raf;*.pef;*.srw|All files|*");
}

TEST_F(OrvoImageLoader, LoadsWhileAnotherThreadChangesTheOptions) {
  TXisfWriteOptions options = DefaultXisfWriteOptions();
  options.BayerPattern = "RGGB";
  const std::string xisf = dir_.File("bayer.xisf");
  WriteXisf(xisf, {Ramp(16, 16)}, options, {});
  const std::string fits = dir_.File("bayer.fits");
  ASSERT_TRUE(WriteFitsImage(fits, Ramp(16, 16), {FitsCard("BAYERPAT", "'RGGB'")}));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // Image and message are local to each pass, so the two loading threads share only the options
  // and the atomic failure counter.
  auto load = [&](const std::string& path) {
    for (int i = 0; i < 40; ++i) {
      TOrvoRawImage image;
      std::string message;
      if (!LoadOrvoRaw(path, image, message)) ++failures;
    }
  };
  std::thread changer([&] {
    // The mode changes with a period of 3 and the method with a period of 2, so all four pairs
    // come up within six rounds.
    for (int i = 0; !stop; ++i)
      OrvoLoadOptions.store(TOrvoLoadOptions{i % 3 == 0 ? obmMono : obmAuto, i % 2 ? odmVNG : odmBilinear});
  });
  std::thread a(load, xisf), b(load, fits);
  // Both loaders are joined before stop is set, which keeps the options changing through all 80
  // loads. Joining changer before setting stop would wait forever.
  a.join();
  b.join();
  stop = true;
  changer.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
