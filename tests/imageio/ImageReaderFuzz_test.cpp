// Truncated and corrupted FITS, PNG and TIFF files: every reader answers with
// a result, false or its own error, never with a crash, a hang or a foreign
// exception (an allocation failure would show as one).
#include <gtest/gtest.h>

#include <random>

#include "FitsFixtures.h"
#include "FitsSimple.h"
#include "OrvoError.h"
#include "RasterFixtures.h"
#include "RasterImage16.h"
#include "TestSupport.h"

namespace {

// Returns damaged variants of one file: cuts at chosen lengths, cuts at regular steps, flipped
// bits and replaced bytes. The original and headerBytes must not be empty or zero, because n - 1
// and the header limit minus one would wrap around. The generator is passed by reference and moves
// on, so the variants depend on the order of the calls.
std::vector<std::string> Mutations(const std::string& original, std::mt19937& rng, size_t headerBytes) {
  std::vector<std::string> out;
  const size_t n = original.size();
  // A FITS card has 80 characters, so 79, 80 and 81 cut just before, at and just after the end of
  // the first one; 8 is the length of the PNG signature. Lengths that do not shorten a small file
  // are dropped.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{8}, size_t{79}, size_t{80}, size_t{81}, n / 3, n / 2, n - 1})
    if (cut < n) out.push_back(original.substr(0, cut));
  // The step of 13 shares no factor with 80, so the cuts move through the FITS cards instead of
  // hitting the same column. With headerBytes 64 and a file of at least 128 bytes this gives ten
  // cuts, from 0 to 117.
  for (size_t cut = 0; cut < std::min(n, headerBytes + 64); cut += 13) out.push_back(original.substr(0, cut));
  std::uniform_int_distribution<size_t> anywhere(0, n - 1);
  std::uniform_int_distribution<size_t> inHeader(0, std::min(n, headerBytes) - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  for (int i = 0; i < 250; ++i) {
    std::string s = original;
    // Two flips in three go into the header, where one bit changes sizes and types. The rest may
    // fall anywhere, the data included.
    const size_t at = i % 3 == 0 ? anywhere(rng) : inHeader(rng);
    s[at] = static_cast<char>(s[at] ^ (1 << bit(rng)));
    // Every fifth variant gets a second flip. If it meets the same bit it restores the original,
    // which the callers accept because a successful load is a permitted result.
    if (i % 5 == 0) {
      const size_t again = inHeader(rng);
      s[again] = static_cast<char>(s[again] ^ (1 << bit(rng)));
    }
    out.push_back(s);
  }
  // Header bytes replaced by characters that change numbers and strings.
  const char interesting[] = "0123456789-+ '/=DE.\xff";
  // sizeof counts the closing zero: 20 characters give 21, so the highest index is 19 and the zero
  // is never picked. The \xff has to stay last in the text, since a hex escape would take in any
  // hex digits after it.
  std::uniform_int_distribution<size_t> pick(0, sizeof interesting - 2);
  for (int i = 0; i < 150; ++i) {
    std::string s = original;
    s[inHeader(rng)] = interesting[pick(rng)];
    out.push_back(s);
  }
  return out;
}

// Adds the END card and then dataBytes of a repeating pattern that starts 11, 48, 85. Nothing pads
// the data, so the file ends with its last pixel.
std::string FitsFile(const std::vector<std::string>& cards, size_t dataBytes) {
  std::vector<std::string> c = cards;
  c.push_back("END");
  std::string s = FitsCards(c);
  for (size_t i = 0; i < dataBytes; ++i) s += static_cast<char>(i * 37 + 11);
  return s;
}

TEST(ImageReaderFuzz, FitsReadersFailCleanly) {
  // Each data size is just what its header asks for: 6 x 4 pixels of 2 bytes are 48, 3 x 5 x 3 of
  // 4 bytes are 180, and 2 x 2 of one byte are 4. A mutation that enlarges an axis therefore
  // points past the end of the file.
  const std::vector<std::string> inputs = {
      FitsFile({"SIMPLE  =                    T", FitsCard("BITPIX", "16"), FitsCard("NAXIS", "2"),
                FitsCard("NAXIS1", "6"), FitsCard("NAXIS2", "4"), FitsCard("BZERO", "32768"),
                FitsCard("BSCALE", "1.0D0"), FitsCard("BLANK", "0"), "ROWORDER= 'BOTTOM-UP'", "BAYERPAT= 'RGGB'",
                FitsCard("EXPTIME", "1.5"), "OBJECT  = 'it''s'"},
               2 * 24),
      FitsFile({"SIMPLE  =                    T", FitsCard("BITPIX", "-32"), FitsCard("NAXIS", "3"),
                FitsCard("NAXIS1", "3"), FitsCard("NAXIS2", "5"), FitsCard("NAXIS3", "3"), FitsCard("XBAYROFF", "1")},
               4 * 45),
      FitsFile({"SIMPLE  =                    T", FitsCard("BITPIX", "8"), FitsCard("NAXIS", "2"),
                FitsCard("NAXIS1", "2"), FitsCard("NAXIS2", "2"), "BAYERPAT= 'GBRG'"},
               4),
  };
  const TFitsColorLayout layouts[] = {TFitsColorLayout::fclAuto, TFitsColorLayout::fclMono,
                                      TFitsColorLayout::fclRGBPlanes, TFitsColorLayout::fclRGBInterleaved,
                                      TFitsColorLayout::fclBayer};
  // A fixed seed repeats the same mutations on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(20240611);
  TTempDir tmp;
  const std::string path = tmp.File("fuzz.fits");
  int loaded = 0, refused = 0;
  for (const std::string& input : inputs)
    for (const std::string& bytes : Mutations(input, rng, 2880)) {
      WriteWholeFile(path, bytes);
      // Made anew for each variant, so an image that is not empty after an exception can only hold
      // partial data from this load.
      TDoubleImage image;
      TFitsHeader h;
      try {
        LoadFitsImage(path, image, h);
        ++loaded;
      } catch (const EOrvoError&) {
        EXPECT_TRUE(image.Empty());
        ++refused;
      }
      // Each variant is also read under all five layouts, including those that do not suit it.
      // These loads check the planes but do not enter the two counters.
      for (TFitsColorLayout layout : layouts) {
        TFitsColorOptions o;
        o.Layout = layout;
        TFitsRGBImage rgb;
        TFitsColorInfo info;
        try {
          LoadFitsColorImage(path, rgb, h, info, o);
          EXPECT_TRUE(rgb.R.SameSize(rgb.G) && rgb.G.SameSize(rgb.B));
        } catch (const EOrvoError&) {
          EXPECT_TRUE(rgb.R.Empty());
        }
      }
      // Stands outside any try block because this call must not throw, whatever the file holds.
      // The test below rejects negative numbers and also NaN, for which both comparisons are
      // false.
      const double e = FitsExposures(path);
      EXPECT_TRUE(e == 0.0 || e > 0.0);
    }
  // The mutations reach both outcomes.
  EXPECT_GT(loaded, 50);
  EXPECT_GT(refused, 50);
}

// Runs one image through the reader in all its variants. A variant may load, be declined with
// false, or raise EOrvoError, and any other exception fails the test. The extension must include
// the dot, since it becomes part of the file name by which the reader chooses a format.
void FuzzRaster(const std::string& original, const std::string& ext, size_t headerBytes, std::mt19937& rng) {
  TTempDir tmp;
  const std::string path = tmp.File("fuzz" + ext);
  int loaded = 0, refused = 0;
  for (const std::string& bytes : Mutations(original, rng, headerBytes)) {
    WriteWholeFile(path, bytes);
    TDoubleImage image;
    std::string info;
    try {
      if (TryLoadRasterImage16(path, image, info)) {
        ++loaded;
        EXPECT_FALSE(image.Empty());
        // Pixels lie on a scale of 0 to 255, with a little room for rounding. NaN fails too, as it
        // satisfies neither comparison.
        for (double v : image) ASSERT_TRUE(v >= 0.0 && v <= 255.0 + 1e-9) << v;
      } else {
        ++refused;
        EXPECT_TRUE(image.Empty() && info.empty());
      }
    } catch (const EOrvoError& e) {
      // Too small, or damaged with the file's name and the reason.
      const std::string message = e.what();
      // A mutated size can leave a picture that is intact but too small. That message has no file
      // name and counts neither as loaded nor as refused.
      if (message != "The image is too small.") {
        EXPECT_EQ(message.rfind("fuzz" + ext + ": ", 0), 0u) << message;
        ++refused;
      }
      EXPECT_TRUE(image.Empty());
    }
  }
  EXPECT_GT(loaded, 0) << ext;
  EXPECT_GT(refused, 20) << ext;
}

TEST(ImageReaderFuzz, PngReaderFailsCleanly) {
  std::mt19937 rng(7);
  TTempDir tmp;
  TRasterFixture f;
  f.Width = 16;
  f.Height = 12;
  f.Channels = 3;
  f.Bits = 16;
  f.Interlaced = true;
  // The mask keeps 16 bits, so the ramp wraps: sample 68 is 66436 and becomes 900.
  for (int i = 0; i < 16 * 12 * 3; ++i) f.Samples.push_back(static_cast<std::uint32_t>(i * 977) & 0xffff);
  ASSERT_TRUE(WritePngFixture(tmp.File("a.png"), f));
  // The limit of 64 aims most of the damage at the start of the file, where the signature and the
  // IHDR chunk take 33 bytes.
  FuzzRaster(ReadWholeFile(tmp.File("a.png")), ".png", 64, rng);
  f.Channels = 1;
  f.Bits = 4;
  f.Interlaced = false;
  f.PaletteImage = true;
  // The fixture is reused, so the 576 colour samples must be replaced by 192 palette indices. They
  // run through 0 to 15 and use each of the 16 entries.
  f.Samples.assign(16 * 12, 0);
  for (int i = 0; i < 16 * 12; ++i) f.Samples[i] = i % 16;
  for (int i = 0; i < 16 * 3; ++i) f.Palette.push_back(static_cast<std::uint8_t>(i * 5));
  f.Transparency.assign(16, 128);
  ASSERT_TRUE(WritePngFixture(tmp.File("p.png"), f));
  // Signature 8, IHDR 25, a palette of 12 + 48 and a transparency chunk of 12 + 16 add up to 121
  // bytes. If they follow each other directly, a limit of 120 reaches into all of them.
  FuzzRaster(ReadWholeFile(tmp.File("p.png")), ".png", 120, rng);
}

TEST(ImageReaderFuzz, TiffReaderFailsCleanly) {
  std::mt19937 rng(11);
  TTempDir tmp;
  TRasterFixture f;
  f.Width = 40;
  f.Height = 20;
  f.Channels = 3;
  f.Bits = 16;
  for (int i = 0; i < 40 * 20 * 3; ++i) f.Samples.push_back(static_cast<std::uint32_t>(i * 7919) & 0xffff);
  ASSERT_TRUE(WriteTiffFixture(tmp.File("a.tif"), f));
  // libtiff writes its directory after the pixels: corrupt the whole file.
  const std::string strips = ReadWholeFile(tmp.File("a.tif"));
  // Passing the full size makes the whole file count as header, and the cuts at steps of 13 then
  // run through to its end as well.
  FuzzRaster(strips, ".tif", strips.size(), rng);
  f.TiffSeparate = true;
  // TIFF tiles have sides that are multiples of 16. An image of 40 x 20 needs 3 x 2 tiles for each
  // of its three planes, with padded ones at the right and bottom edges.
  f.TiffTile = 16;
  f.TiffCompression = 5;  // LZW
  ASSERT_TRUE(WriteTiffFixture(tmp.File("t.tif"), f));
  const std::string bytes = ReadWholeFile(tmp.File("t.tif"));
  FuzzRaster(bytes, ".tiff", bytes.size(), rng);
}

}  // namespace
