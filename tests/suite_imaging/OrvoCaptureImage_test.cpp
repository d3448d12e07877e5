/*
 * Tests the capture image's channel and palette storage, and the raster reader on PNG, TIFF, JPEG
 * and BMP input. Fixture writers produce the first three formats, while TBmp assembles bitmaps
 * byte by byte so that header fields and run codes can be chosen freely. Read expects success and
 * returns the image; ReadFails expects a refusal and returns its message. BmpCases pairs a file
 * builder with a function giving the expected colours, and the table serves twice: compared pixel
 * by pixel, then as the source of randomly damaged files, where the reader is called directly
 * because either outcome is allowed.
 */
#include "OrvoCaptureImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "OrvoImageLoad.h"
#include "OrvoText.h"
#include "RasterFixtures.h"
#include "TestSupport.h"

namespace {

// Slightly below 255/65535, so 65535 * kFactor lands just under 255 instead of on it. The expected
// values are computed with this same constant because they are compared exactly.
constexpr double kFactor = 0.0038910505827516317;

// --- fixtures ----------------------------------------------------------------

void WriteJpeg(const std::string& path, int w, int h, int channels, const std::vector<std::uint8_t>& samples) {
  WriteJpegFixture(path, w, h, channels, samples);
}

// A BMP assembled byte by byte.
class TBmp {
 public:
  // Keeps the low 8 bits, so callers may pass wider or negative values and split them by shifting.
  void U8(int v) { bytes_.push_back(static_cast<char>(v & 0xFF)); }
  void U16(int v) {
    U8(v);
    U8(v >> 8);
  }
  // Little-endian, low half first. The 64-bit parameter holds masks such as 0xFF000000 without a
  // sign change, and a negative height comes out in two's complement: -16 becomes F0 FF FF FF.
  void U32(std::int64_t v) {
    U16(static_cast<int>(v & 0xFFFF));
    U16(static_cast<int>((v >> 16) & 0xFFFF));
  }
  // File header and a 40-byte info header; the pixel offset is patched by Finish.
  void InfoHeader(int w, int h, int bits, int compression, int colours) {
    // The file header takes 14 bytes, so the info header starts at 14: width is at byte 18, height
    // at 22, bits per pixel at 28 and compression at 30. The tests that alter finished files rely
    // on these positions.
    U8('B');
    U8('M');
    U32(0);
    U32(0);
    U32(0);  // pixel offset, patched
    U32(40);
    U32(w);
    U32(h);
    U16(1);
    U16(bits);
    U32(compression);
    U32(0);
    U32(2835);
    U32(2835);
    U32(colours);
    U32(0);
  }
  // Takes red, green, blue but stores blue first, then a fourth reserved byte. The core-header
  // case cannot use this, as its entries are 3 bytes long.
  void PaletteEntry(int r, int g, int b) {
    U8(b);
    U8(g);
    U8(r);
    U8(0);
  }
  // Writes the current length into bytes 10 to 13 as the pixel offset. It must run after the
  // headers, masks and palette and before the first pixel byte; a plain info header with 3 palette
  // entries gives 54 + 12 = 66.
  void StartPixels() {
    const std::size_t off = bytes_.size();
    for (int i = 0; i < 4; ++i) bytes_[10 + i] = static_cast<char>((off >> (8 * i)) & 0xFF);
  }
  // Fills up to a multiple of 4 counted from the pixel offset, not from the start of the file.
  // With an offset of 54 the two differ, so StartPixels has to come first.
  void Pad() {
    while ((bytes_.size() - PixelOffset()) % 4) U8(0);
  }
  std::size_t PixelOffset() const {
    std::size_t off = 0;
    // The step through unsigned char keeps bytes of 0x80 and above from being sign-extended into
    // the upper bits of the offset.
    for (int i = 0; i < 4; ++i) off |= static_cast<std::size_t>(static_cast<unsigned char>(bytes_[10 + i])) << (8 * i);
    return off;
  }
  void Save(const std::string& path) const { WriteWholeFile(path, bytes_); }
  std::string& Bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning void.
// After a failed read the caller therefore still goes on with whatever image came back.
TOrvoRawImage Read(const std::string& path, const std::string& ext) {
  TOrvoRawImage image;
  std::string message;
  EXPECT_TRUE(ReadRasterImage(path, ext, image, message)) << message;
  EXPECT_EQ(message, "");
  return image;
}

std::string ReadFails(const std::string& path, const std::string& ext) {
  TOrvoRawImage image;
  // Filled beforehand so that the check for an empty Info proves the reader cleared it, and not
  // merely that nothing was written.
  image.Info = "old";
  std::string message;
  EXPECT_FALSE(ReadRasterImage(path, ext, image, message));
  EXPECT_TRUE(image.R.Empty());
  EXPECT_EQ(image.Info, "");
  return message;
}

// --- the capture image ---------------------------------------------------------

TEST(OrvoCaptureImage, StorageAndPalette) {
  TOrvoCaptureImage img(3, 2);
  EXPECT_EQ(img.GetInternalPixel(2, 1), 0);  // no index array yet
  // The alpha of 7 is not kept: the colour reads back with 0xFFFF.
  img.SetInternalColor(2, 1, TOrvoColor{1, 2, 3, 7});
  const TOrvoColor c = img.GetInternalColor(2, 1);
  EXPECT_EQ(c.Red, 1);
  EXPECT_EQ(c.Green, 2);
  EXPECT_EQ(c.Blue, 3);
  EXPECT_EQ(c.Alpha, 0xFFFF);
  // The channel vector is row-major, x + y * width, so (2, 1) in a 3-wide image is element 5.
  EXPECT_EQ(img.RedChannel()[2 + 1 * 3], 1);

  img.ResolvePalette();  // no palette, no indices: nothing happens
  EXPECT_EQ(img.GetInternalColor(2, 1).Blue, 3);
  // The first index written creates the index array, with the untouched pixels at 0. From then on
  // (2, 1), which already has a colour, also carries index 0.
  img.SetInternalPixel(1, 0, 1);
  img.SetInternalPixel(2, 0, 5);   // outside the palette
  img.SetInternalPixel(0, 1, -1);  // outside the palette
  EXPECT_EQ(img.GetInternalPixel(1, 0), 1);
  EXPECT_EQ(img.GetInternalPixel(0, 0), 0);
  img.ResolvePalette();  // indices but no palette: nothing happens
  EXPECT_EQ(img.GetInternalPixel(1, 0), 1);
  // Four pixels now hold index 0 or 1, and two hold indices that no entry matches. Resolving gives
  // those two black, which neither entry contains, so a wrongly clamped index would show.
  img.Palette() = {TOrvoColor{100, 200, 300, 0xFFFF}, TOrvoColor{9, 8, 7, 0xFFFF}};
  img.ResolvePalette();
  EXPECT_EQ(img.GetInternalPixel(1, 0), 0);  // indices gone
  EXPECT_EQ(img.GetInternalColor(0, 0).Blue, 300);
  EXPECT_EQ(img.GetInternalColor(1, 0).Red, 9);
  EXPECT_EQ(img.GetInternalColor(2, 0).Green, 0);
  EXPECT_EQ(img.GetInternalColor(0, 1).Red, 0);
  // The colour set directly at the start is replaced, because resolving covers the whole index
  // array and not just the pixels given an index.
  EXPECT_EQ(img.GetInternalColor(2, 1).Red, 100);  // index 0 of the fresh array

  img.SetInternalPixel(0, 0, 1);
  // Resizing discards both the indices and the channel values; nothing is carried over to the new
  // 4 x 4 area.
  img.SetSize(4, 4);
  EXPECT_EQ(img.Width(), 4);
  EXPECT_EQ(img.RedChannel().size(), 16u);
  EXPECT_EQ(img.GetInternalPixel(0, 0), 0);
  EXPECT_EQ(img.GetInternalColor(2, 1).Red, 0);
}

// --- PNG and TIFF -------------------------------------------------------------

TEST(OrvoRasterRead, PngAndTiff) {
  TTempDir dir;
  TRasterFixture small;
  small.Width = 15;
  small.Height = 100;
  // 15 * 100 samples. One side below 16 is enough for a refusal however long the other is, while
  // the 16 x 16 images further down are accepted.
  small.Samples.assign(1500, 7);
  ASSERT_TRUE(WritePngFixture(dir.File("small.png"), small));
  EXPECT_EQ(ReadFails(dir.File("small.png"), ".png"), "The image is too small.");

  TRasterFixture grey;
  grey.Width = 20;
  grey.Height = 17;
  // The value equals the position modulo 256, so a pixel names its own place: row 1, column 3 is
  // sample 23. Sample 5 is then raised to full scale to test the upper end.
  for (int i = 0; i < 340; ++i) grey.Samples.push_back(static_cast<std::uint32_t>(i % 256));
  grey.Samples[5] = 255;
  ASSERT_TRUE(WritePngFixture(dir.File("grey.png"), grey));
  TOrvoRawImage img = Read(dir.File("grey.png"), ".png");
  EXPECT_FALSE(img.IsColour);
  EXPECT_TRUE(img.G.Empty() && img.B.Empty());
  EXPECT_EQ(img.Saturation, 255.0);
  EXPECT_EQ(img.Info, "PNG 20x17, mono, 8 bit");
  EXPECT_EQ(img.R[0][5], 65535.0 * kFactor);
  // Pins the scaling: an 8-bit sample is widened by 257 and multiplied by kFactor, so full scale
  // stays just below the saturation of 255.
  EXPECT_LT(img.R[0][5], 255.0);
  EXPECT_GT(img.R[0][5], 254.99);
  EXPECT_EQ(img.R[1][3], 23.0 * 257.0 * kFactor);

  TRasterFixture deep;
  deep.Width = 16;
  deep.Height = 18;
  deep.Bits = 16;
  for (int i = 0; i < 16 * 18; ++i) deep.Samples.push_back(static_cast<std::uint32_t>(257 * (i % 200)));
  // Samples widened from 8 bits are multiples of 257, so this one value marks the data as truly 16
  // bits deep. The image must then keep its raw scale: 1000 stays 1000 and sample 3 stays 3 * 257
  // = 771.
  deep.Samples[100] = 1000;  // not a multiple of 257
  ASSERT_TRUE(WriteTiffFixture(dir.File("deep.tif"), deep));
  img = Read(dir.File("deep.tif"), ".tif");
  EXPECT_FALSE(img.IsColour);
  EXPECT_EQ(img.Saturation, 65535.0);
  EXPECT_EQ(img.Info, "TIF 16x18, mono, 16 bit");
  EXPECT_EQ(img.R[100 / 16][100 % 16], 1000.0);
  EXPECT_EQ(img.R[0][3], 771.0);

  TRasterFixture rgb;
  rgb.Width = 16;
  rgb.Height = 16;
  rgb.Channels = 3;
  rgb.Samples.assign(16 * 16 * 3, 40);
  // Pixel 17 of a 16-wide image is (1, 1). A single differing sample has to be enough for the
  // image to count as colour and to keep three planes.
  rgb.Samples[3 * 17 + 2] = 41;  // one pixel's blue differs
  ASSERT_TRUE(WriteTiffFixture(dir.File("rgb.tiff"), rgb));
  img = Read(dir.File("rgb.tiff"), ".tiff");
  EXPECT_TRUE(img.IsColour);
  EXPECT_EQ(img.Info, "TIFF 16x16, colour, 8 bit");
  EXPECT_EQ(img.B[1][1], 41.0 * 257.0 * kFactor);
  EXPECT_EQ(img.G[1][1], 40.0 * 257.0 * kFactor);

  // The 8-byte PNG signature is intact, so the refusal comes from the data after it and not from
  // an unrecognised file.
  WriteWholeFile(dir.File("bad.png"), std::string("\x89PNG\r\n\x1a\n garbage", 17));
  EXPECT_EQ(ReadFails(dir.File("bad.png"), ".png"),
            "Cannot read bad.png: the PNG data is damaged or ends early (Read Error).");
  // The explicit length is needed because of the embedded zero byte; without it the string would
  // end after three characters and lose part of the TIFF signature. Only the start of the message
  // is compared, leaving the text in brackets open.
  WriteWholeFile(dir.File("bad.tif"), std::string("II*\0garbage", 11));
  EXPECT_EQ(ReadFails(dir.File("bad.tif"), ".tif").rfind("Cannot read bad.tif: the TIFF data is damaged or ends early (", 0),
            0u);
  WriteWholeFile(dir.File("text.tif"), "no tiff");
  EXPECT_EQ(ReadFails(dir.File("text.tif"), ".tif"), "Cannot read text.tif: the file is not a TIFF image.");
  EXPECT_EQ(ReadFails(dir.File("missing.png"), ".png"), "Cannot read missing.png: the file cannot be opened.");
}

TEST(OrvoRasterRead, UnsupportedExtensions) {
  // The paths do not exist, yet the message names the format: the extension is judged before a
  // missing file is reported. An empty extension leaves nothing between "format" and the full
  // stop.
  for (const char* ext : {".gif", ".webp", "", ".fits"})
    EXPECT_EQ(ReadFails("/nowhere/a" + std::string(ext), ext), "Unsupported image format " + std::string(ext) + ".");
}

// --- JPEG ---------------------------------------------------------------------

TEST(OrvoRasterRead, Jpeg) {
  TTempDir dir;
  const int w = 32, h = 24;
  std::vector<std::uint8_t> rgb;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Red rises with x up to 248 and green with y up to 230, both within 8 bits. Swapped
      // channels or axes would therefore miss the sampled values below.
      rgb.push_back(static_cast<std::uint8_t>(8 * x));
      rgb.push_back(static_cast<std::uint8_t>(10 * y));
      rgb.push_back(255);
    }
  WriteJpeg(dir.File("c.jpg"), w, h, 3, rgb);
  TOrvoRawImage img = Read(dir.File("c.jpg"), ".jpg");
  EXPECT_TRUE(img.IsColour);
  EXPECT_EQ(img.Saturation, 255.0);
  EXPECT_EQ(img.Info, "JPG 32x24, colour, 8 bit");
  double lo = 1e9, hi = -1e9;
  for (const TDoubleImage* p : {&img.R, &img.G, &img.B}) {
    ASSERT_EQ(p->Width(), w);
    ASSERT_EQ(p->Height(), h);
    for (double v : *p) {
      // JPEG samples must arrive as whole numbers, without the kFactor scaling that PNG and TIFF
      // samples go through.
      EXPECT_EQ(v, std::floor(v));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  EXPECT_GE(lo, 0.0);
  EXPECT_LE(hi, 255.0);
  EXPECT_NEAR(img.R[5][20], 160.0, 4.0);  // lossy, but close
  EXPECT_NEAR(img.G[20][5], 200.0, 4.0);
  EXPECT_NEAR(img.B[10][10], 255.0, 2.0);

  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h, 77);
  WriteJpeg(dir.File("g.jpeg"), w, h, 1, grey);
  img = Read(dir.File("g.jpeg"), ".jpeg");
  EXPECT_FALSE(img.IsColour);
  EXPECT_EQ(img.Info, "JPEG 32x24, mono, 8 bit");
  // A flat grey image loses nothing in compression here, so the value is compared exactly, unlike
  // the gradients above.
  EXPECT_EQ(img.R[3][3], 77.0);

  std::string damaged = ReadWholeFile(dir.File("c.jpg"));
  // Keeps only the first 20 bytes, which leaves no picture data. The reason text is not fixed; it
  // just has to follow the prefix and not be empty.
  WriteWholeFile(dir.File("cut.jpg"), damaged.substr(0, 20));
  const std::string message = ReadFails(dir.File("cut.jpg"), ".jpg");
  EXPECT_EQ(message.rfind("Cannot read cut.jpg: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("Cannot read cut.jpg: ").size());
  WriteWholeFile(dir.File("not.jpg"), "no jpeg at all");
  EXPECT_EQ(ReadFails(dir.File("not.jpg"), ".jpg").rfind("Cannot read not.jpg: ", 0), 0u);
  EXPECT_EQ(ReadFails(dir.File("none.jpg"), ".jpg"), "Cannot read none.jpg: the file cannot be opened.");
}

// --- BMP ---------------------------------------------------------------------

struct TRgb {
  int R, G, B;
  bool operator==(const TRgb&) const = default;
};

// Build writes a complete file, StartPixels included. Expected takes image coordinates with y = 0
// at the top, whatever the stored row order, and Height is positive even where the header holds a
// negative one.
struct TBmpCase {
  const char* Name;
  int Width, Height;
  std::function<void(TBmp&)> Build;
  std::function<TRgb(int, int)> Expected;
};

// Valid for i from 0 to 15, where the three components stay in 0..255 and no two entries are
// equal. Entry 3 is (48, 207, 3).
TRgb Entry4(int i) { return {i * 16, 255 - i * 16, i}; }
// Widens 5 bits to 8 by repeating the top bits at the bottom, so that 31 becomes 248 | 7 = 255
// rather than 248, and 8 becomes 64 | 2 = 66.
int From5(int c) { return c << 3 | c >> 2; }
// The same for 6 bits: 63 becomes 252 | 3 = 255, and 45 becomes 180 | 2 = 182.
int From6(int c) { return c << 2 | c >> 4; }

// Stored rows of a bottom-up image, each padded to 4 bytes.
void Rows(TBmp& b, int w, int h, bool topDown, const std::function<void(TBmp&, int, int)>& pixel) {
  b.StartPixels();
  for (int row = 0; row < h; ++row) {
    // In a bottom-up image the first stored row is the lowest one, y = h - 1. The callback gets
    // image coordinates in both orders.
    const int y = topDown ? row : h - 1 - row;
    for (int x = 0; x < w; ++x) pixel(b, x, y);
    b.Pad();
  }
}

// Packs sub-byte indices of one row, most significant bits first.
void PackedRows(TBmp& b, int w, int h, bool topDown, int bits, const std::function<int(int, int)>& index) {
  b.StartPixels();
  for (int row = 0; row < h; ++row) {
    const int y = topDown ? row : h - 1 - row;
    int acc = 0, used = 0;
    for (int x = 0; x < w; ++x) {
      acc = acc << bits | index(x, y);
      used += bits;
      // A byte is written when exactly 8 bits have gathered, so bits must divide 8, and index must
      // return a value that fits in that many bits.
      if (used == 8) {
        b.U8(acc);
        acc = used = 0;
      }
    }
    // The last partial byte is shifted up so its pixels sit in the high bits. A 17-pixel row at 4
    // bits ends with one index in the upper half of byte 9, then 3 bytes of padding.
    if (used > 0) b.U8(acc << (8 - used));
    b.Pad();
  }
}

std::vector<TBmpCase> BmpCases() {
  std::vector<TBmpCase> cases;
  cases.push_back({"8-bit palette, index outside", 16, 16,
                   [](TBmp& b) {
                     // Declares 3 colours, so index 9, placed at (4, 15) in the first stored row,
                     // has no entry and must read as black.
                     b.InfoHeader(16, 16, 8, 0, 3);
                     b.PaletteEntry(10, 20, 30);
                     b.PaletteEntry(200, 100, 50);
                     b.PaletteEntry(0, 255, 0);
                     Rows(b, 16, 16, false, [](TBmp& t, int x, int y) { t.U8(x == 4 && y == 15 ? 9 : (x + y) % 3); });
                   },
                   [](int x, int y) {
                     const TRgb e[3] = {{10, 20, 30}, {200, 100, 50}, {0, 255, 0}};
                     return x == 4 && y == 15 ? TRgb{0, 0, 0} : e[(x + y) % 3];
                   }});
  cases.push_back({"4-bit palette, top-down, odd width", 17, 16,
                   [](TBmp& b) {
                     // The negative height marks the rows as stored top-down. A colour count of 0
                     // stands for the full palette, here 16 entries.
                     b.InfoHeader(17, -16, 4, 0, 0);
                     for (int i = 0; i < 16; ++i) b.PaletteEntry(Entry4(i).R, Entry4(i).G, Entry4(i).B);
                     PackedRows(b, 17, 16, true, 4, [](int x, int y) { return (3 * x + y) % 16; });
                   },
                   [](int x, int y) { return Entry4((3 * x + y) % 16); }});
  cases.push_back({"1-bit palette", 20, 16,
                   [](TBmp& b) {
                     b.InfoHeader(20, 16, 1, 0, 2);
                     b.PaletteEntry(0, 0, 0);
                     b.PaletteEntry(255, 250, 245);
                     // A checkerboard, so neighbouring pixels differ and a reversed bit order
                     // within a byte would swap the two colours.
                     PackedRows(b, 20, 16, false, 1, [](int x, int y) { return (x ^ y) & 1; });
                   },
                   [](int x, int y) { return (x ^ y) & 1 ? TRgb{255, 250, 245} : TRgb{0, 0, 0}; }});
  cases.push_back({"RLE8 with absolute run, delta and end of bitmap", 16, 16,
                   [](TBmp& b) {
                     b.InfoHeader(16, 16, 8, 1, 3);
                     b.PaletteEntry(1, 2, 3);
                     b.PaletteEntry(40, 50, 60);
                     b.PaletteEntry(70, 80, 90);
                     b.StartPixels();
                     // Stored row 3 is skipped by a delta to x 10 of stored row 4,
                     // which a run of 6 ends; stored row r is image row 15 - r.
                     for (int r = 0; r < 15; ++r) {
                       if (r == 3) {
                         // Escape 0, 2 moves 10 right and 1 row on, then six pixels of index 1
                         // fill x 10 to 15, and 0, 0 ends the row. This pass uses up two stored
                         // rows, which is why 15 passes cover 16 rows.
                         for (int v : {0, 2, 10, 1, 6, 1, 0, 0}) b.U8(v);
                         continue;
                       }
                       // Five pixels of index 1, then an absolute run of three (2, 0, 1) with a
                       // zero byte to keep it at an even length, then eight of index 2 and the end
                       // of the row: 5 + 3 + 8 = 16 pixels.
                       for (int v : {5, 1, 0, 3, 2, 0, 1, 0, 8, 2, 0, 0}) b.U8(v);
                     }
                     for (int v : {0, 1}) b.U8(v);
                   },
                   [](int x, int y) {
                     const TRgb e[3] = {{1, 2, 3}, {40, 50, 60}, {70, 80, 90}};
                     const int stored = 15 - y;
                     // Pixels passed over by the delta take palette entry 0, which is deliberately
                     // not black here, so they cannot be confused with pixels that have no entry.
                     if (stored == 3) return e[0];
                     if (stored == 4) return x >= 10 ? e[1] : e[0];
                     const int row[16] = {1, 1, 1, 1, 1, 2, 0, 1, 2, 2, 2, 2, 2, 2, 2, 2};
                     return e[row[x]];
                   }});
  cases.push_back({"RLE4", 16, 16,
                   [](TBmp& b) {
                     b.InfoHeader(16, 16, 4, 2, 0);
                     for (int i = 0; i < 16; ++i) b.PaletteEntry(Entry4(i).R, Entry4(i).G, Entry4(i).B);
                     b.StartPixels();
                     for (int y = 0; y < 16; ++y) {
                       // The run byte 0x3A alternates indices 3 and 10. The absolute part holds
                       // indices 1 to 4 in two bytes, already an even length, so no filler
                       // follows.
                       for (int v : {12, 0x3A, 0, 4, 0x12, 0x34}) b.U8(v);  // 12 run pixels, 4 absolute
                       for (int v : {0, 0}) b.U8(v);
                     }
                     for (int v : {0, 1}) b.U8(v);
                   },
                   [](int x, int) { return x < 12 ? Entry4(x % 2 == 0 ? 3 : 10) : Entry4(x - 11); }});
  cases.push_back({"24-bit, padded rows", 17, 16,
                   [](TBmp& b) {
                     b.InfoHeader(17, 16, 24, 0, 0);
                     // Samples are stored blue, green, red. A row takes 17 * 3 = 51 bytes, so one
                     // padding byte is needed to reach 52.
                     Rows(b, 17, 16, false, [](TBmp& t, int x, int y) {
                       t.U8(128);
                       t.U8(10 * y);
                       t.U8(10 * x);
                     });
                   },
                   [](int x, int y) { return TRgb{10 * x, 10 * y, 128}; }});
  cases.push_back({"32-bit", 16, 16,
                   [](TBmp& b) {
                     b.InfoHeader(16, 16, 32, 0, 0);
                     Rows(b, 16, 16, false, [](TBmp& t, int x, int y) {
                       t.U8(99);
                       t.U8(y);
                       t.U8(x);
                       // The fourth byte is not zero, to show that it has no effect on the colour.
                       t.U8(0xAB);
                     });
                   },
                   [](int x, int y) { return TRgb{x, y, 99}; }});
  cases.push_back({"16-bit 5-5-5", 16, 16,
                   [](TBmp& b) {
                     b.InfoHeader(16, 16, 16, 0, 0);
                     // Without masks a 16-bit pixel has red in bits 10 to 14, green in 5 to 9 and
                     // blue in 0 to 4. Blue is full here and has to widen to 255.
                     Rows(b, 16, 16, false, [](TBmp& t, int x, int y) { t.U16(x << 10 | y << 5 | 31); });
                   },
                   [](int x, int y) { return TRgb{From5(x), From5(y), 255}; }});
  cases.push_back({"16-bit 5-6-5 bit fields", 16, 16,
                   [](TBmp& b) {
                     b.InfoHeader(16, 16, 16, 3, 0);
                     // The three masks follow the 40-byte header and push the pixels to offset 66.
                     // The fields stay in range: x + 8 reaches 23 of 31 and 3 * y reaches 45 of
                     // 63.
                     b.U32(0xF800);
                     b.U32(0x07E0);
                     b.U32(0x001F);
                     Rows(b, 16, 16, false, [](TBmp& t, int x, int y) { t.U16((x + 8) << 11 | (3 * y) << 5 | x); });
                   },
                   [](int x, int y) { return TRgb{From5(x + 8), From6(3 * y), From5(x)}; }});
  cases.push_back({"core header, 3-byte palette", 16, 16,
                   [](TBmp& b) {
                     for (int v : {'B', 'M'}) b.U8(v);
                     b.U32(0);
                     b.U32(0);
                     b.U32(0);
                     // A header size of 12 selects the old layout, with 16-bit width and height
                     // and no colour count, so 256 palette entries of 3 bytes (blue, green, red)
                     // follow.
                     b.U32(12);
                     b.U16(16);
                     b.U16(16);
                     b.U16(1);
                     b.U16(8);
                     for (int i = 0; i < 256; ++i) {
                       b.U8(i);
                       b.U8(255 - i);
                       b.U8(7);
                     }
                     Rows(b, 16, 16, false, [](TBmp& t, int x, int y) { t.U8(x * 16 + y); });
                   },
                   [](int x, int y) { return TRgb{7, 255 - (x * 16 + y), x * 16 + y}; }});
  cases.push_back({"version 5 header, 32-bit bit fields", 16, 16,
                   [](TBmp& b) {
                     for (int v : {'B', 'M'}) b.U8(v);
                     b.U32(0);
                     b.U32(0);
                     b.U32(0);
                     b.U32(124);
                     b.U32(16);
                     b.U32(16);
                     b.U16(1);
                     b.U16(32);
                     b.U32(3);
                     // Fills header bytes 20 to 39, so the masks begin at 40 inside the header.
                     // They end at 56, and the loop after them pads the header to its declared 124
                     // bytes.
                     for (int i = 0; i < 5; ++i) b.U32(0);
                     b.U32(0x000000FF);  // red in the low byte
                     b.U32(0x0000FF00);
                     b.U32(0x00FF0000);
                     b.U32(0xFF000000);
                     for (int i = 56; i < 124; ++i) b.U8(0);
                     Rows(b, 16, 16, false, [](TBmp& t, int x, int y) {
                       t.U8(x);
                       t.U8(y);
                       t.U8(200);
                       t.U8(255);
                     });
                   },
                   [](int x, int y) { return TRgb{x, y, 200}; }});
  return cases;
}

TEST(OrvoRasterRead, BmpVariants) {
  TTempDir dir;
  for (const TBmpCase& c : BmpCases()) {
    SCOPED_TRACE(c.Name);
    TBmp bmp;
    c.Build(bmp);
    bmp.Save(dir.File("v.bmp"));
    const TOrvoRawImage img = Read(dir.File("v.bmp"), ".bmp");
    ASSERT_TRUE(img.IsColour);
    ASSERT_EQ(img.R.Width(), c.Width);
    ASSERT_EQ(img.R.Height(), c.Height);
    EXPECT_EQ(img.Saturation, 255.0);
    EXPECT_EQ(img.Info, Format("BMP %dx%d, colour, 8 bit", c.Width, c.Height));
    int wrong = 0;
    for (int y = 0; y < c.Height; ++y)
      for (int x = 0; x < c.Width; ++x) {
        // The cast truncates, so a value a hair under a whole number would come out one too low.
        // BMP samples must thus be exact, not scaled by kFactor.
        const TRgb got{static_cast<int>(img.R[y][x]), static_cast<int>(img.G[y][x]), static_cast<int>(img.B[y][x])};
        const TRgb want = c.Expected(x, y);
        // Reports at most three wrong pixels per case, so that a broken variant does not flood the
        // log.
        if (!(got == want) && wrong++ < 3)
          ADD_FAILURE() << "(" << x << ", " << y << "): " << got.R << " " << got.G << " " << got.B << " instead of "
                        << want.R << " " << want.G << " " << want.B;
      }
  }
}

TEST(OrvoRasterRead, BmpRefusals) {
  TTempDir dir;
  TBmp good;
  good.InfoHeader(16, 16, 24, 0, 0);
  Rows(good, 16, 16, false, [](TBmp& t, int, int) {
    for (int i = 0; i < 3; ++i) t.U8(5);
  });
  // 54 header bytes and 16 rows of 48 bytes, with no padding. Removing the last byte therefore
  // removes real pixel data.
  const std::string bytes = good.Bytes();
  struct Case {
    const char* what;
    std::string data;
    std::string reason;
  };
  std::string twoBit = bytes;
  twoBit[28] = 2;
  std::string jpegInside = bytes;
  jpegInside[30] = 4;  // BI_JPEG
  std::string tooLarge = bytes;
  // Sets the second byte of width and height to 0x80, giving 32768 each and about 1074 megapixels.
  // The file is also far too short for that size, so the expected message shows the cap is checked
  // before the pixel data length.
  for (int i = 0; i < 4; ++i) tooLarge[18 + i] = tooLarge[22 + i] = i == 1 ? 0x80 : 0;  // 32768 x 32768
  const Case cases[] = {
      {"truncated pixels", bytes.substr(0, bytes.size() - 1), "the BMP file is truncated."},
      {"no signature", "XX" + bytes.substr(2), "the file is not a BMP image."},
      {"2 bits per pixel", twoBit, "BMP images of 2 bits per pixel are not supported."},
      {"embedded JPEG", jpegInside, "this BMP compression is not supported."},
      {"above the cap", tooLarge, "the image is larger than 500 megapixels."},
      {"header only", bytes.substr(0, 20), "the BMP file is truncated."},
  };
  for (const Case& c : cases) {
    WriteWholeFile(dir.File("r.bmp"), c.data);
    EXPECT_EQ(ReadFails(dir.File("r.bmp"), ".bmp"), "Cannot read r.bmp: " + c.reason) << c.what;
  }
  // A grey 8-bit palette image reads as mono.
  TBmp grey;
  grey.InfoHeader(16, 16, 8, 0, 256);
  // Mono or colour is decided by the colours, not by the palette format: with red, green and blue
  // equal throughout, the image has to read as mono.
  for (int i = 0; i < 256; ++i) grey.PaletteEntry(i, i, i);
  Rows(grey, 16, 16, false, [](TBmp& t, int x, int y) { t.U8(x + 16 * y); });
  grey.Save(dir.File("grey.bmp"));
  const TOrvoRawImage img = Read(dir.File("grey.bmp"), ".bmp");
  EXPECT_FALSE(img.IsColour);
  EXPECT_EQ(img.Info, "BMP 16x16, mono, 8 bit");
  EXPECT_EQ(img.R[2][3], 35.0);
}

}  // namespace

namespace {

// Damaged bitmaps of every variant: read or refused, never outside a buffer.
TEST(OrvoRasterRead, DamagedBmpsAreReadOrRefused) {
  TTempDir dir;
  TOrvoRandom r;
  // A fixed seed repeats the same damage in each run, so a failure can be reproduced.
  RandomInit(r, 77);
  for (const TBmpCase& c : BmpCases()) {
    TBmp bmp;
    c.Build(bmp);
    const std::string good = bmp.Bytes();
    for (int trial = 0; trial < 40; ++trial) {
      std::string bad = good;
      // One to four changes per trial. This and the positions below need RandomUniform to stay
      // under 1; at 1 the index could equal the file size.
      const int flips = 1 + static_cast<int>(RandomUniform(r) * 4);
      for (int f = 0; f < flips; ++f) {
        // Mostly the headers and the palette, where lengths and offsets live.
        const double where = RandomUniform(r) < 0.7 ? RandomUniform(r) * std::min<double>(80, bad.size())
                                                    : RandomUniform(r) * bad.size();
        const std::size_t at = static_cast<std::size_t>(where);
        // Width and height stay: a damaged size only makes a large image
        // (up to the cap, tested on its own) and a slow test.
        if (at >= 18 && at < 26) continue;
        // A skipped position still uses up one of the changes, and the new byte may equal the old
        // one, so a trial can leave the file as it was.
        bad[at] = static_cast<char>(static_cast<unsigned char>(RandomUniform(r) * 256));
      }
      // About one file in five is also cut to a random length, which may be zero.
      if (RandomUniform(r) < 0.2) bad.resize(static_cast<std::size_t>(RandomUniform(r) * bad.size()));
      WriteWholeFile(dir.File("d.bmp"), bad);
      TOrvoRawImage image;
      std::string message;
      const bool read = ReadRasterImage(dir.File("d.bmp"), ".bmp", image, message);
      // The pixels are not checked, just the contract that success leaves the message empty and a
      // refusal explains itself.
      EXPECT_EQ(read, message.empty()) << message;
    }
  }
}

}  // namespace
