/*
 * Checks the PNG and TIFF reader against files that the tests write themselves or convert with
 * tiffcp. Most cases build a fixture of raw samples, write it, read it back through
 * TryLoadRasterImage16 and compare the luminance with a separate calculation; others use
 * DecodeRaster16, which keeps the channels. A replaced operator new records the largest block
 * requested, which shows that a header alone cannot cause a huge allocation. The rest covers
 * refusals: a plain false for files that are declined, and an EOrvoError with a reason for damaged
 * ones. The tests need tiffcp on the path and ORVO_SOURCE_DIR in the environment.
 */
#include "RasterImage16.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "FrameCalibration.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RasterFixtures.h"
#include "TestSupport.h"

// The largest single allocation through operator new since the last reset:
// a header must not make the reader allocate what the file cannot hold.
std::atomic<std::size_t> gLargestNew{0};

// GCC sees the inlined malloc / free pair of the replacement as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  // Raises the recorded maximum without a lock. When another thread changes it first, the failed
  // exchange loads the new value into seen, and the loop ends once that value is at least as large
  // as size.
  std::size_t seen = gLargestNew.load();
  while (size > seen && !gLargestNew.compare_exchange_weak(seen, size)) {
  }
  // operator new must return a real pointer even for size 0, while malloc(0) may return null, so
  // at least one byte is requested.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replacement comes from malloc and therefore has to go back through free, in the
// sized form below as well.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The luminance of one pixel from its 16-bit channels: each divided by 257
// in single precision, then weighted.
double Luminance(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  // 65535 / 257 is 255, so this maps 16-bit samples to the scale of 0 to 255, and an 8-bit value v
  // stored as v * 257 comes back as v. Single precision is kept on purpose to match the reader,
  // since the comparisons allow only 1e-6.
  const float qr = static_cast<float>(r) / 257.0f;
  const float qg = static_cast<float>(g) / 257.0f;
  const float qb = static_cast<float>(b) / 257.0f;
  // The weights add up to 1, so a grey pixel keeps its value and white gives 255.
  return 0.2126 * qr + 0.7152 * qg + 0.0722 * qb;
}

// An n-bit sample scaled to 16 bits, rounded (exact for 1, 2, 4, 8, 16 bits).
std::uint32_t To16(std::uint32_t v, int bits) {
  const std::uint32_t max = (1u << bits) - 1u;
  // Adding half the divisor rounds to the nearest value. For 4 bits the factor is 4369 exactly,
  // while for 12 bits the sample 1 gives 67582 / 4095, which is 16. With 16 bits the largest sum
  // is 4294868992 and still fits into 32 bits, so this holds for depths up to 16.
  return (v * 65535u + max / 2) / max;
}

// Samples of a pseudo-random pattern that reaches 0 and the maximum.
TRasterFixture Pattern(int w, int h, int channels, int bits) {
  TRasterFixture f;
  f.Width = w;
  f.Height = h;
  f.Channels = channels;
  f.Bits = bits;
  // Shifting a 32-bit one by 32 places is undefined, so full depth has its own case.
  const std::uint32_t max = bits == 32 ? 0xffffffffu : (1u << bits) - 1u;
  for (int i = 0; i < w * h * channels; ++i) {
    // The product wraps modulo 2^32, which is well defined for unsigned numbers and makes the
    // pattern the same on each run.
    std::uint32_t v = static_cast<std::uint32_t>(i) * 2654435761u;
    v ^= v >> 13;
    // The first two samples are fixed at 0 and the maximum, so both ends of the range are present.
    // The ull matters at 32 bits, where max + 1 would otherwise wrap to 0 and become a division by
    // zero.
    f.Samples.push_back(i == 0 ? 0 : (i == 1 ? max : v % (max + 1ull)));
  }
  return f;
}

TRasterFixture Palette(int w, int h, int bits, bool transparency) {
  // The samples of a one-channel pattern serve as palette indices. They stay below 2^bits, the
  // number of entries made here, so no index points past the palette.
  TRasterFixture f = Pattern(w, h, 1, bits);
  f.PaletteImage = true;
  const int n = 1 << bits;
  for (int i = 0; i < n; ++i) {
    f.Palette.push_back(static_cast<std::uint8_t>(i * 37));
    // Goes below zero from entry 24 on and wraps into a byte: 255 - 264 = -9 becomes 247.
    f.Palette.push_back(static_cast<std::uint8_t>(255 - i * 11));
    f.Palette.push_back(static_cast<std::uint8_t>(i * 101));
    // Expected() takes no notice of these values, so a palette with transparency must load with
    // the same colours as one without.
    if (transparency) f.Transparency.push_back(static_cast<std::uint8_t>(i * 50));
  }
  return f;
}

// What the reader must deliver for a fixture; Deep: a value not a multiple of 257.
TDoubleImage Expected(const TRasterFixture& f, bool& deep) {
  TDoubleImage e(f.Width, f.Height, 0.0);
  deep = false;
  // One or two channels count as grey and three or four as colour. In both cases a last alpha
  // channel is left out.
  const int colours = f.Channels >= 3 ? 3 : 1;
  for (int y = 0; y < f.Height; ++y)
    for (int x = 0; x < f.Width; ++x) {
      const size_t i = static_cast<size_t>(y) * f.Width + x;
      std::uint32_t c[3];
      if (f.PaletteImage) {
        const std::uint32_t k = f.Samples[i];
        // Palette entries have 8 bits, and times 257 they fill the 16-bit range. Such a value is a
        // multiple of 257, so a palette image is never deep.
        for (int j = 0; j < 3; ++j) c[j] = f.Palette[3 * k + j] * 257u;
      } else {
        // Grey copies its one sample into all three colours, and the weights then give the sample
        // itself. The step of f.Channels skips the alpha value.
        for (int j = 0; j < 3; ++j) c[j] = To16(f.Samples[i * f.Channels + (colours == 3 ? j : 0)], f.Bits);
      }
      // One sample anywhere is enough to make the image deep. For example, 1000 leaves 229 when
      // divided by 257 and so cannot come from 8-bit data.
      for (std::uint32_t v : c) deep = deep || v % 257 != 0;
      e[y][x] = Luminance(c[0], c[1], c[2]);
    }
  return e;
}

void ExpectNear(const TDoubleImage& got, const TDoubleImage& want, double tolerance, const std::string& what) {
  // The sizes are checked first because the loops below index got with the bounds of want.
  ASSERT_EQ(got.Width(), want.Width()) << what;
  ASSERT_EQ(got.Height(), want.Height()) << what;
  // Counts all wrong pixels, but the first five alone are reported one by one, so a completely
  // wrong image does not flood the log. The negated comparison also counts a NaN as wrong.
  int wrong = 0;
  for (int y = 0; y < want.Height(); ++y)
    for (int x = 0; x < want.Width(); ++x)
      if (!(std::abs(got[y][x] - want[y][x]) <= tolerance) && ++wrong <= 5)
        ADD_FAILURE() << what << " at " << x << "," << y << ": " << got[y][x] << " instead of " << want[y][x];
  EXPECT_EQ(wrong, 0) << what;
}

// The text the reader must return beside the image. The extension comes first, in lower case and
// with its dot.
std::string InfoFor(const std::string& ext, int w, int h, bool deep) {
  return ext + ", " + std::to_string(w) + " x " + std::to_string(h) + " px, " +
         (deep ? "more than 8 bits per channel (16-bit precision kept)" : "8 bits per channel");
}

// The command runs through the shell, which is why the callers put paths in quotes. A failing
// assertion leaves just this helper, and the calling test goes on.
void RunTool(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(RasterImage16, EveryPngVariant) {
  struct Case {
    const char* name;
    TRasterFixture fixture;
  };
  // Widths of 7 and 9 make rows of packed samples end inside a byte: nine 1-bit pixels take two
  // bytes, and the last seven bits must not be read as pixels.
  std::vector<Case> cases = {
      {"grey8", Pattern(7, 5, 1, 8)},        {"grey16", Pattern(7, 5, 1, 16)},  {"grey1", Pattern(9, 4, 1, 1)},
      {"grey2", Pattern(9, 4, 1, 2)},        {"grey4", Pattern(9, 4, 1, 4)},    {"greyalpha8", Pattern(5, 4, 2, 8)},
      {"greyalpha16", Pattern(5, 4, 2, 16)}, {"rgb8", Pattern(6, 5, 3, 8)},     {"rgb16", Pattern(6, 5, 3, 16)},
      {"rgba8", Pattern(6, 5, 4, 8)},        {"rgba16", Pattern(6, 5, 4, 16)},  {"pal1", Palette(9, 3, 1, false)},
      {"pal2", Palette(9, 3, 2, true)},      {"pal4", Palette(9, 3, 4, false)}, {"pal8", Palette(17, 16, 8, true)},
  };
  // Neither 13 nor 11 is a multiple of 8, so the Adam7 passes end in incomplete blocks at the
  // right and bottom edges.
  Case interlaced16{"adam7rgb16", Pattern(13, 11, 3, 16)};
  interlaced16.fixture.Interlaced = true;
  Case interlaced4{"adam7grey4", Pattern(13, 11, 1, 4)};
  interlaced4.fixture.Interlaced = true;
  cases.push_back(interlaced16);
  cases.push_back(interlaced4);
  TTempDir tmp;
  for (const Case& c : cases) {
    const std::string path = tmp.File(std::string(c.name) + ".png");
    ASSERT_TRUE(WritePngFixture(path, c.fixture)) << c.name;
    bool deep = false;
    const TDoubleImage want = Expected(c.fixture, deep);
    TDoubleImage image;
    std::string info;
    ASSERT_TRUE(TryLoadRasterImage16(path, image, info)) << c.name;
    ExpectNear(image, want, 1e-6, c.name);
    EXPECT_EQ(info, InfoFor(".png", c.fixture.Width, c.fixture.Height, deep)) << c.name;
    // Checks the fixtures and not the reader: without a 16-bit sample that is no multiple of 257,
    // the deep wording would go untested.
    EXPECT_EQ(deep, c.fixture.Bits == 16) << c.name;  // the patterns reach non-multiples of 257
  }
}

// Compares with numbers worked out by hand, so a mistake shared by Expected() and the reader would
// still show here.
TEST(RasterImage16, KnownPixelValues) {
  TTempDir tmp;
  TDoubleImage image;
  std::string info;
  // 8-bit grey 200 gives 200 within single-precision rounding.
  TRasterFixture grey = Pattern(4, 3, 1, 8);
  grey.Samples.assign(12, 200);
  // The upper-case extension must be accepted, and it is reported in lower case.
  ASSERT_TRUE(WritePngFixture(tmp.File("grey200.PNG"), grey));
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("grey200.PNG"), image, info));
  EXPECT_EQ(info, ".png, 4 x 3 px, 8 bits per channel");
  for (double v : image) EXPECT_NEAR(v, 200.0, 1e-5);
  // 16-bit 1000 is not a multiple of 257: its share is 1000 / 257.
  TRasterFixture deep = Pattern(3, 3, 3, 16);
  deep.Samples.assign(27, 0);
  // Pixel 4 is the centre of a 3 x 3 image, and channel 1 of its three is green. Its luminance is
  // 0.7152 * 3.891, about 2.78.
  deep.Samples[3 * 4 + 1] = 1000;  // green of the centre pixel
  ASSERT_TRUE(WritePngFixture(tmp.File("deep.png"), deep));
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("deep.png"), image, info));
  EXPECT_EQ(info, ".png, 3 x 3 px, more than 8 bits per channel (16-bit precision kept)");
  EXPECT_NEAR(image[1][1], 0.7152 * 1000.0 / 257.0, 1e-6);
  EXPECT_EQ(image[0][0], 0.0);
  // Pure red.
  TRasterFixture red = Pattern(3, 3, 3, 8);
  for (size_t i = 0; i < red.Samples.size(); ++i) red.Samples[i] = i % 3 == 0 ? 255 : 0;
  ASSERT_TRUE(WritePngFixture(tmp.File("red.png"), red));
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("red.png"), image, info));
  for (double v : image) EXPECT_NEAR(v, 0.2126 * 255, 1e-6);
}

TEST(RasterImage16, TiffVariantsFromLibtiffAndTiffcp) {
  TTempDir tmp;
  struct Base {
    const char* name;
    TRasterFixture fixture;
  };
  TRasterFixture white = Pattern(8, 6, 1, 8);
  // In this mode 0 stands for white, so the reader has to invert the samples.
  white.TiffPhotometric = PHOTOMETRIC_MINISWHITE;
  TRasterFixture pal16 = Pattern(9, 5, 1, 8);
  pal16.PaletteImage = true;
  TRasterFixture pal8 = Pattern(9, 5, 1, 4);
  pal8.PaletteImage = true;
  // A TIFF colour map holds all reds, then all greens, then all blues, so the channels are
  // appended in blocks. Full-range entries go into pal16, while those of pal8 stay at or below
  // 255.
  for (int i = 0; i < 256; ++i) {
    pal16.TiffColorMap.push_back(static_cast<std::uint16_t>(i * 251));
    pal8.TiffColorMap.push_back(static_cast<std::uint16_t>(i < 16 ? i * 13 : 0));
  }
  for (int i = 0; i < 256; ++i) pal16.TiffColorMap.push_back(static_cast<std::uint16_t>(65535 - i * 7));
  for (int i = 0; i < 256; ++i) pal16.TiffColorMap.push_back(static_cast<std::uint16_t>(i * 3 + 1000));
  // The shared loop above appended 256 values, but a 4-bit image has just 16 entries per colour.
  // The surplus must go before the greens follow, or they would start at the wrong place.
  pal8.TiffColorMap.resize(16);
  for (int i = 0; i < 16; ++i) pal8.TiffColorMap.push_back(static_cast<std::uint16_t>(255 - i));
  for (int i = 0; i < 16; ++i) pal8.TiffColorMap.push_back(static_cast<std::uint16_t>(i * 16));

  const Base bases[] = {
      {"grey8", Pattern(37, 21, 1, 8)},    {"grey16", Pattern(37, 21, 1, 16)}, {"grey12", Pattern(11, 5, 1, 12)},
      {"grey1", Pattern(11, 5, 1, 1)},     {"rgb8", Pattern(37, 21, 3, 8)},    {"rgb16", Pattern(37, 21, 3, 16)},
      {"rgba16", Pattern(19, 7, 4, 16)},   {"greya16", Pattern(19, 7, 2, 16)}, {"white8", white},
      {"pal16", pal16},                    {"pal8", pal8},
  };
  for (const Base& b : bases) {
    const std::string path = tmp.File(std::string(b.name) + ".tif");
    ASSERT_TRUE(WriteTiffFixture(path, b.fixture)) << b.name;
    TDoubleImage want(b.fixture.Width, b.fixture.Height, 0.0);
    bool deep = false;
    if (b.fixture.PaletteImage) {
      const size_t n = size_t{1} << b.fixture.Bits;
      const bool map8 = std::string(b.name) == "pal8";
      for (int i = 0; i < b.fixture.Width * b.fixture.Height; ++i) {
        const std::uint32_t k = b.fixture.Samples[i];
        std::uint32_t c[3];
        // Entry k of colour j lies at j * n + k. A map whose values all fit into a byte is taken
        // as an 8-bit map and scaled by 257; without that, pal8 would come out almost black.
        for (int j = 0; j < 3; ++j) c[j] = b.fixture.TiffColorMap[j * n + k] * (map8 ? 257u : 1u);
        for (std::uint32_t v : c) deep = deep || v % 257 != 0;
        want.Data()[i] = Luminance(c[0], c[1], c[2]);
      }
    } else {
      want = Expected(b.fixture, deep);
      if (b.fixture.TiffPhotometric == PHOTOMETRIC_MINISWHITE)
        for (int i = 0; i < b.fixture.Width * b.fixture.Height; ++i) {
          // A sample of 0 becomes 65535 and thus 255. As 65535 is itself a multiple of 257, the
          // difference is one as well, and the deep flag from Expected() stays valid.
          const std::uint32_t v = 65535 - To16(b.fixture.Samples[i], 8);
          want.Data()[i] = Luminance(v, v, v);
        }
    }
    TDoubleImage image;
    std::string info;
    ASSERT_TRUE(TryLoadRasterImage16(path, image, info)) << b.name;
    ExpectNear(image, want, 1e-6, b.name);
    EXPECT_EQ(info, InfoFor(".tif", b.fixture.Width, b.fixture.Height, deep)) << b.name;
  }

  // The same pixels in tiles, separate planes and lossless codecs, written by
  // libtiff itself ...
  struct Layout {
    bool separate;
    int tile;
    int compression;
    int rowsPerStrip;
  };
  // A tile of 0 means strips. With 16 x 16 tiles an image of 37 x 21 needs 3 x 2 of them, so the
  // reader must drop the padding at the right and bottom.
  const Layout layouts[] = {{false, 16, COMPRESSION_NONE, 0},        {true, 0, COMPRESSION_NONE, 2},
                            {true, 16, COMPRESSION_LZW, 0},          {false, 0, COMPRESSION_ADOBE_DEFLATE, 3},
                            {false, 0, COMPRESSION_PACKBITS, 1},     {true, 0, COMPRESSION_ADOBE_DEFLATE, 5},
                            {false, 32, COMPRESSION_ADOBE_DEFLATE, 0}};
  for (const Base& b : bases) {
    TDoubleImage reference;
    std::string referenceInfo;
    // This file has already been compared with calculated pixels above, so it can serve as the
    // reference for the other layouts.
    ASSERT_TRUE(TryLoadRasterImage16(tmp.File(std::string(b.name) + ".tif"), reference, referenceInfo));
    int n = 0;
    for (const Layout& l : layouts) {
      TRasterFixture f = b.fixture;
      f.TiffSeparate = l.separate;
      f.TiffTile = l.tile;
      f.TiffCompression = l.compression;
      f.TiffRowsPerStrip = l.rowsPerStrip;
      // n goes up here, so the messages below count from 1: the file ending in _l0 is reported as
      // layout 1.
      const std::string out = tmp.File(std::string(b.name) + "_l" + std::to_string(n++) + ".tif");
      ASSERT_TRUE(WriteTiffFixture(out, f)) << b.name << " layout " << n;
      TDoubleImage image;
      std::string info;
      ASSERT_TRUE(TryLoadRasterImage16(out, image, info)) << b.name << " layout " << n;
      // The comparison is exact because lossless storage returns the same samples, which then pass
      // through the same arithmetic.
      EXPECT_TRUE(image == reference) << b.name << " layout " << n;
      EXPECT_EQ(info, referenceInfo) << b.name << " layout " << n;
    }
  }
  // ... and rewritten by tiffcp (which splits planes of 8-bit data only).
  const char* variants[] = {"-t -w 16 -l 16", "-c lzw:2", "-c zip:2", "-c packbits", "-r 1 -c lzw",
                            "-p separate", "-p separate -t -w 16 -l 16 -c zip"};
  for (const char* base : {"grey16", "rgb16", "rgb8", "rgba16", "greya16", "pal16", "white8"}) {
    TDoubleImage reference;
    std::string referenceInfo;
    ASSERT_TRUE(TryLoadRasterImage16(tmp.File(std::string(base) + ".tif"), reference, referenceInfo));
    int n = 0;
    for (const char* v : variants) {
      // The test goes by the name, so pal16 is skipped too although its indices have 8 bits. The
      // separate variants thus run for rgb8 and white8.
      if (std::string(v).find("separate") != std::string::npos && std::string(base).find("16") != std::string::npos)
        continue;
      const std::string out = tmp.File(std::string(base) + "_" + std::to_string(n++) + ".tiff");
      RunTool(std::string("tiffcp ") + v + " '" + tmp.File(std::string(base) + ".tif") + "' '" + out + "'");
      TDoubleImage image;
      std::string info;
      ASSERT_TRUE(TryLoadRasterImage16(out, image, info)) << base << " " << v;
      EXPECT_TRUE(image == reference) << base << " " << v;
      // The first four characters are ".tif". They are exchanged because the converted files end
      // in .tiff, and the rest of the text must agree.
      EXPECT_EQ(info, ".tiff" + referenceInfo.substr(4)) << base << " " << v;
    }
  }

  // JPEG in YCbCr goes through libtiff's 8-bit RGBA route: lossy, but close.
  RunTool("tiffcp -r 16 -c jpeg:90 '" + tmp.File("rgb8.tif") + "' '" + tmp.File("jpeg.tif") + "'");
  TDoubleImage smooth, image;
  std::string info;
  // One colour for the whole image gives JPEG almost nothing to lose, which allows the tight limit
  // of 2. The expected luminance is 38.3 + 64.4 + 2.2, about 104.8.
  TRasterFixture flat = Pattern(32, 16, 3, 8);
  for (int i = 0; i < 32 * 16; ++i) {
    flat.Samples[3 * i] = 180;
    flat.Samples[3 * i + 1] = 90;
    flat.Samples[3 * i + 2] = 30;
  }
  ASSERT_TRUE(WriteTiffFixture(tmp.File("flat.tif"), flat));
  RunTool("tiffcp -r 16 -c jpeg:90 '" + tmp.File("flat.tif") + "' '" + tmp.File("flatjpeg.tif") + "'");
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("flatjpeg.tif"), image, info));
  EXPECT_EQ(info, ".tif, 32 x 16 px, 8 bits per channel");
  for (double v : image) EXPECT_NEAR(v, Luminance(180 * 257, 90 * 257, 30 * 257), 2.0);
  // The random pattern suffers too much from JPEG for a comparison of pixels, so here it is enough
  // that the file loads.
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("jpeg.tif"), image, info));

  // Several pages: the first one.
  RunTool("tiffcp '" + tmp.File("grey8.tif") + "' '" + tmp.File("rgb16.tif") + "' '" + tmp.File("pages.tif") + "'");
  TDoubleImage first, reference;
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("pages.tif"), first, info));
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("grey8.tif"), reference, info));
  EXPECT_TRUE(first == reference);
}

TEST(RasterImage16, FloatTiffIsReadAsFractionOfFullScale) {
  TRasterFixture f = Pattern(4, 3, 1, 32);
  f.TiffFloat = true;
  const float values[12] = {0.0f, 1.0f, 0.5f, 0.25f, 2.0f, -1.0f, 1e-6f, 0.999f, 0.1f, 0.2f, 0.3f, 0.75f};
  // The fixture stores 32-bit integers, so the bits of each float are copied unchanged. An
  // assignment would convert 0.5 to 0.
  for (int i = 0; i < 12; ++i) std::memcpy(&f.Samples[i], &values[i], 4);
  TTempDir tmp;
  ASSERT_TRUE(WriteTiffFixture(tmp.File("float.tif"), f));
  TDoubleImage image;
  std::string info;
  ASSERT_TRUE(TryLoadRasterImage16(tmp.File("float.tif"), image, info));
  for (int i = 0; i < 12; ++i) {
    // Values outside 0 to 1 are clamped, so 2.0 reads as white and -1.0 as black. The rest is
    // rounded to 16 bits: 0.5 is 32767.5 and becomes 32768, while 1e-6 becomes 0.
    const double clamped = std::min(1.0, std::max(0.0, static_cast<double>(values[i])));
    const std::uint32_t v = static_cast<std::uint32_t>(std::lround(clamped * 65535.0));
    EXPECT_NEAR(image.Data()[i], Luminance(v, v, v), 1e-6) << values[i];
  }
}

TEST(RasterImage16, DeclinedFilesAndFailures) {
  TTempDir tmp;
  TRasterFixture f = Pattern(5, 4, 3, 8);
  ASSERT_TRUE(WritePngFixture(tmp.File("ok.png"), f));
  TDoubleImage image;
  std::string info;
  // Other extensions are refused by name, whatever the file holds.
  for (const char* name : {"ok.bmp", "ok.jpg", "ok", "ok.png.gz"}) {
    std::filesystem::copy_file(tmp.File("ok.png"), tmp.File(name));
    // Filled beforehand, so the checks below show that a refusal clears both results and does not
    // just leave them alone.
    image = TDoubleImage(2, 2, 1.0);
    info = "x";
    EXPECT_FALSE(TryLoadRasterImage16(tmp.File(name), image, info)) << name;
    EXPECT_TRUE(image.Empty());
    EXPECT_TRUE(info.empty());
  }
  EXPECT_FALSE(TryLoadRasterImage16(tmp.File("missing.bmp"), image, info));
  EXPECT_FALSE(TryLoadRasterImage16(tmp.File("missing.png"), image, info));
  // A PNG under a TIFF name and garbage under a PNG name.
  std::filesystem::copy_file(tmp.File("ok.png"), tmp.File("png.tif"));
  // The extension chooses the decoder and the content must then fit. A mismatch is declined with
  // false and not reported as damage, unlike the cases below.
  EXPECT_FALSE(TryLoadRasterImage16(tmp.File("png.tif"), image, info));
  WriteWholeFile(tmp.File("garbage.png"), std::string(100, 'x'));
  EXPECT_FALSE(TryLoadRasterImage16(tmp.File("garbage.png"), image, info));
  // Damaged, cut short or claiming more than its data holds: the reason
  // with the file's name, so that no other loader gives it another name.
  auto refusal = [&](const std::string& name) {
    // Returns the text of the expected EOrvoError. If the call returns at all, even with false,
    // the test fails and the result is an empty string.
    try {
      TryLoadRasterImage16(tmp.File(name), image, info);
      ADD_FAILURE() << name << " loaded";
    } catch (const EOrvoError& e) {
      EXPECT_TRUE(image.Empty()) << name;
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string bytes = ReadWholeFile(tmp.File("ok.png"));
  WriteWholeFile(tmp.File("cut.png"), bytes.substr(0, bytes.size() / 2));
  EXPECT_EQ(refusal("cut.png"), "cut.png: the PNG data is damaged or ends early (Read Error).");
  ASSERT_TRUE(WriteTiffFixture(tmp.File("ok.tif"), f));
  const std::string tiff = ReadWholeFile(tmp.File("ok.tif"));
  // Forty bytes keep the TIFF header and part of the 60 bytes of pixels, but not the directory,
  // which lies behind them.
  WriteWholeFile(tmp.File("cut.tif"), tiff.substr(0, 40));
  // Just the start is compared, because the words in brackets come from libtiff.
  EXPECT_EQ(refusal("cut.tif").rfind("cut.tif: the TIFF data is damaged or ends early (", 0), 0u);

  // Too small raises too, without the file's name.
  for (const char* name : {"small.png", "small.tiff"}) {
    // Two pixels of width are too few, while the 3 x 3 images in KnownPixelValues load.
    TRasterFixture s = Pattern(2, 5, 1, 8);
    ASSERT_TRUE(std::string(name).ends_with(".png") ? WritePngFixture(tmp.File(name), s)
                                                    : WriteTiffFixture(tmp.File(name), s));
    EXPECT_EQ(refusal(name), "The image is too small.") << name;
  }

  // More than 500 megapixels declared: refused before any allocation.
  ASSERT_TRUE(WritePngHeaderOnly(tmp.File("huge.png"), 30000, 20000));
  // (libpng reads on to the image data before it tells the size; the file ends there)
  EXPECT_EQ(refusal("huge.png"), "huge.png: the PNG data is damaged or ends early (Read Error).");
  ASSERT_TRUE(WriteTiffHeaderOnly(tmp.File("huge.tif"), 30000, 20000));
  EXPECT_EQ(refusal("huge.tif"), "huge.tif: the image claims 30000 x 20000 pixels, more than 500 megapixels.");
  // Declared but absent data.
  ASSERT_TRUE(WritePngHeaderOnly(tmp.File("nodata.png"), 4, 4));
  EXPECT_EQ(refusal("nodata.png").rfind("nodata.png: the PNG data is damaged or ends early", 0), 0u);
}

// Headers of a few hundred bytes that claim images of gigabytes: refused
// before pixels are allocated.
TEST(RasterImage16, HeadersClaimingMoreThanTheFileHoldsAreRefused) {
  TTempDir tmp;
  struct TCase {
    const char* Name;
    std::uint32_t Width, Height;
    int Samples, Bits, Compression;
  };
  // The sizes aim at different limits. 65536 x 65536 is 2^32, which becomes 0 in 32-bit
  // arithmetic. 20000 x 20000 is 400 million pixels and passes the pixel limit, yet needs 800 MB
  // at 16 bits. 20000 x 10000 has 200 million pixels but, with four samples each, 800 million
  // samples.
  const TCase cases[] = {
      {"4G-samples.tif", 65536, 65536, 1, 8, COMPRESSION_NONE},       // above the cap
      {"ten-samples.tif", 20000, 20000, 10, 8, COMPRESSION_NONE},     // more samples than read
      {"five-samples.tif", 100, 100, 5, 8, COMPRESSION_NONE},
      {"zero-samples.tif", 100, 100, 0, 8, COMPRESSION_NONE},
      {"800MB.tif", 20000, 20000, 1, 16, COMPRESSION_NONE},           // within the cap, one byte of data
      {"800MB-deflate.tif", 20000, 20000, 1, 16, COMPRESSION_ADOBE_DEFLATE},
      {"4-samples-cap.tif", 20000, 10000, 4, 8, COMPRESSION_NONE},  // 800 M samples
  };
  for (const TCase& c : cases) {
    const std::string path = tmp.File(c.Name);
    ASSERT_TRUE(WriteTiffHeaderOnly(path, c.Width, c.Height, c.Samples, c.Bits, c.Compression)) << c.Name;
    EXPECT_LT(std::filesystem::file_size(path), 400u) << c.Name;
    TRaster16 raster;
    // Reset right before the call so that blocks requested by the test itself do not count. The
    // value is the largest single block and not a sum, and it covers operator new but not direct
    // malloc calls inside the libraries.
    gLargestNew = 0;
    EXPECT_FALSE(DecodeRaster16(path, raster)) << c.Name;
    // The shift makes this 50 MiB, far below the 800 MB that several of these headers ask for.
    EXPECT_LT(gLargestNew.load(), 50u << 20) << c.Name;
  }
  // The fuzzer's regression seeds, among them a 238-byte TIFF claiming 8.6 GB
  // of samples and a 69-byte PNG claiming 20000 x 20000 RGB16.
  const std::string seeds = std::string(std::getenv("ORVO_SOURCE_DIR")) + "/tests/fuzz/corpus/RasterImage16/";
  int claims = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    // The folder may hold other seeds, for which no refusal is demanded.
    if (!entry.path().filename().string().starts_with("claims-")) continue;
    ++claims;
    TRaster16 raster;
    gLargestNew = 0;
    EXPECT_FALSE(DecodeRaster16(entry.path().string(), raster)) << entry.path();
    EXPECT_LT(gLargestNew.load(), 50u << 20) << entry.path();
  }
  // Without this check an empty folder, or renamed seeds, would let the loop pass with nothing
  // tested.
  EXPECT_GE(claims, 2);
  // The colour header claims 20000 x 20000 x 6 bytes, or 2.4 GB. The grey one claims 144 MB, which
  // is modest but still above the 50 MiB limit.
  for (const bool rgb16 : {true, false}) {
    const std::string path = tmp.File(rgb16 ? "20000-rgb16.png" : "12000-grey8.png");
    ASSERT_TRUE(WritePngHeaderOnly(path, rgb16 ? 20000 : 12000, rgb16 ? 20000 : 12000, rgb16));
    EXPECT_LT(std::filesystem::file_size(path), 100u);
    TRaster16 raster;
    gLargestNew = 0;
    EXPECT_FALSE(DecodeRaster16(path, raster)) << path;
    EXPECT_LT(gLargestNew.load(), 50u << 20) << path;
  }
}

// A TIFF whose data are cut short or damaged is refused, on the sample route
// as on libtiff's RGBA route (CMYK here), never read as black rows.
TEST(RasterImage16, TruncatedAndDamagedTiffsAreRefused) {
  TTempDir tmp;
  // Four strips of two rows, deflated; when Damaged, the last strip holds
  // two bytes that are no deflate stream.
  auto write = [](const std::string& path, bool cmyk, bool damaged) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) return false;
    const int spp = cmyk ? 4 : 1;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    std::vector<std::uint8_t> rows(2 * 8 * spp, 100);
    bool ok = true;
    for (int strip = 0; strip < 4; ++strip) {
      if (damaged && strip == 3) {
        std::uint8_t junk[2] = {0xff, 0xff};
        // A raw strip bypasses the compressor, so these bytes reach the file as they are. The
        // encoded call in the other branch would turn them into a valid stream.
        ok = ok && TIFFWriteRawStrip(t, strip, junk, 2) == 2;
      } else {
        ok = ok && TIFFWriteEncodedStrip(t, strip, rows.data(), static_cast<tmsize_t>(rows.size())) > 0;
      }
    }
    // Written explicitly so that a failure shows in ok.
    ok = ok && TIFFWriteDirectory(t) == 1;
    TIFFClose(t);
    return ok;
  };
  for (const bool cmyk : {false, true}) {
    const std::string good = tmp.File(cmyk ? "cmyk.tif" : "grey.tif");
    ASSERT_TRUE(write(good, cmyk, false));
    TRaster16 raster;
    // The undamaged twin must load first. Otherwise the refusal below could be due to the format
    // and not to the damage.
    EXPECT_TRUE(DecodeRaster16(good, raster)) << good;
    const std::string path = tmp.File(cmyk ? "damaged-cmyk.tif" : "damaged-grey.tif");
    ASSERT_TRUE(write(path, cmyk, true));
    std::string reason;
    EXPECT_EQ(DecodeRaster16(path, raster, reason), rdDamaged) << path;
    // Strip 3 starts at row 3 * 2 = 6, which is the scanline named in the text. Both routes must
    // report the same reason.
    EXPECT_EQ(reason, "the TIFF data is damaged or ends early (Decoding error at scanline 6)");
    try {
      LoadColorRasterFrame(path);
      ADD_FAILURE() << path << " loaded";
    } catch (const EOrvoError& e) {
      // The frame loader turns the same reason into an exception, with the file's name in front
      // and a full stop behind.
      EXPECT_EQ(std::string(e.what()), ExtractFileName(path) + ": " + reason + ".");
    }
  }
}

TEST(RasterImage16, DecodeKeepsChannelsAndHasNoMinimumSize) {
  TTempDir tmp;
  TRasterFixture rgb;
  rgb.Width = 2;
  rgb.Height = 1;
  rgb.Channels = 4;  // alpha dropped
  rgb.Bits = 16;
  // Two pixels of four samples each; 7 and 9 are the alpha values and must be missing from the
  // result, while the others come back unscaled and in the same order.
  rgb.Samples = {65535, 1000, 3, 7, 257, 40000, 12345, 9};
  ASSERT_TRUE(WritePngFixture(tmp.File("two.PNG"), rgb));
  TRaster16 raster;
  ASSERT_TRUE(DecodeRaster16(tmp.File("two.PNG"), raster));
  EXPECT_EQ(raster.Width, 2);
  EXPECT_EQ(raster.Height, 1);
  ASSERT_EQ(raster.Channels, 3);
  EXPECT_EQ(raster.Samples, (std::vector<std::uint16_t>{65535, 1000, 3, 257, 40000, 12345}));

  TRasterFixture grey = Pattern(1, 2, 1, 8);
  ASSERT_TRUE(WriteTiffFixture(tmp.File("grey.tiff"), grey));
  ASSERT_TRUE(DecodeRaster16(tmp.File("grey.tiff"), raster));
  ASSERT_EQ(raster.Channels, 1);
  // Sample 1 of the pattern is the maximum 255, so this expects 65535.
  EXPECT_EQ(raster.Samples[1], grey.Samples[1] * 257);

  std::filesystem::copy_file(tmp.File("two.PNG"), tmp.File("two.bmp"));
  EXPECT_FALSE(DecodeRaster16(tmp.File("two.bmp"), raster));
  WriteWholeFile(tmp.File("bad.png"), std::string(60, 'x'));
  EXPECT_FALSE(DecodeRaster16(tmp.File("bad.png"), raster));
  // The raster held the grey picture before these two refusals, so a size of 0 and no samples show
  // that old data do not survive a failed decode.
  EXPECT_EQ(raster.Width, 0);
  EXPECT_TRUE(raster.Samples.empty());
}

}  // namespace
