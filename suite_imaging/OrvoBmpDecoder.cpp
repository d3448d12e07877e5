// Windows and OS/2 bitmaps: core and info headers (versions 1 to 5), 1-, 4-
// and 8-bit palette images with RLE for 4 and 8 bits, 16-, 24- and 32-bit
// images with bit fields.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "DecodeBudget.h"
#include "OrvoCaptureImage.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

// Turns a Windows or OS/2 bitmap file into a capture image. DecodeBmpCapture loads the whole file
// into memory, checks the headers against the file's real size and refuses what it cannot decode
// before it sizes the image. It then fills the palette for indexed images and either paints the
// rows itself or hands run-length data to DecodeRle. Failures found here leave through Fail as an
// EOrvoError; one raised inside DecodeRle comes after sizing, so the image may then be partly
// painted.
enum : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

// Little-endian reads at absolute file positions. It keeps only a reference, so the string must
// outlive it, and the number readers check no range: call Has for the bytes first.
class TBmpBytes {
 public:
  explicit TBmpBytes(const std::string& data) : data_(data) {}
  std::size_t Size() const { return data_.size(); }
  // Comparing n with the bytes left, rather than testing pos + n, keeps a huge offset or length
  // from wrapping round and passing.
  bool Has(std::size_t pos, std::size_t n) const { return pos <= data_.size() && n <= data_.size() - pos; }
  std::uint8_t U8(std::size_t pos) const { return static_cast<std::uint8_t>(data_[pos]); }
  std::uint16_t U16(std::size_t pos) const { return static_cast<std::uint16_t>(U8(pos) | U8(pos + 1) << 8); }
  std::uint32_t U32(std::size_t pos) const { return U16(pos) | static_cast<std::uint32_t>(U16(pos + 2)) << 16; }
  std::int32_t I32(std::size_t pos) const { return static_cast<std::int32_t>(U32(pos)); }

 private:
  const std::string& data_;
};

// One channel of a bit-field pixel widened to 16 bits (an 8-bit field v
// gives v * 257).
struct TField {
  std::uint32_t Mask = 0;
  int Shift = 0;
  double Scale = 0.0;
  // Mask 0x7C00 gives Shift 10 and top 31, so Scale is 65535 / 31 and a full field of 31 becomes
  // 65535. The early return matters: a zero mask has no lowest set bit, and the division would be
  // by zero.
  explicit TField(std::uint32_t mask = 0) : Mask(mask) {
    if (mask == 0) return;
    Shift = std::countr_zero(mask);
    const std::uint32_t top = mask >> Shift;
    Scale = 65535.0 / static_cast<double>(top);
  }
  std::uint16_t Of(std::uint32_t pixel) const {
    if (Mask == 0) return 0;
    return static_cast<std::uint16_t>(std::nearbyint(static_cast<double>((pixel & Mask) >> Shift) * Scale));
  }
};

[[noreturn]] void Fail(const std::string& reason) { throw EOrvoError(reason); }

// Run-length data of 8- or 4-bit indices, always stored bottom-up. Pixels
// the data skips keep index 0; runs past a row's end are cut. Data that
// stops before the last row without its end-of-bitmap code has ended early.
void DecodeRle(const TBmpBytes& b, std::size_t pos, int width, int height, bool four, TOrvoCaptureImage& image) {
  int x = 0, y = 0;
  bool ended = false;
  auto put = [&](int index) {
    // Row y of the data counts from the bottom, hence the flip. Pixels outside the image are
    // dropped here, while x still advances so that the end of the row can be recognised later.
    if (x < width && y < height) image.SetInternalPixel(x, height - 1 - y, index);
    ++x;
  };
  // Each step needs a two-byte pair. Running out of pairs only ends the loop; the test after it
  // decides whether that is an error.
  while (y < height && b.Has(pos, 2)) {
    const int count = b.U8(pos), value = b.U8(pos + 1);
    pos += 2;
    if (count > 0) {
      // A 4-bit run alternates the two halves of the value byte, high half first: count 3 with
      // value 0x5A paints 5, 10, 5.
      for (int i = 0; i < count; ++i) put(four ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      ended = true;
      break;
    } else if (value == 2) {  // delta
      // A delta moves the position right and up without painting, so the pixels it passes keep
      // index 0.
      if (!b.Has(pos, 2)) break;
      x += b.U8(pos);
      y += b.U8(pos + 1);
      pos += 2;
    } else {  // absolute run, padded to a 16-bit boundary
      // In 4-bit data two indices share a byte, so 5 indices take 3 bytes and, with the padding
      // added below, pos moves on by 4.
      const std::size_t bytes = four ? (static_cast<std::size_t>(value) + 1) / 2 : static_cast<std::size_t>(value);
      if (!b.Has(pos, bytes)) Fail("the BMP file is truncated.");
      for (int i = 0; i < value; ++i) {
        const int byte = b.U8(pos + static_cast<std::size_t>(four ? i / 2 : i));
        put(four ? (i % 2 == 0 ? byte >> 4 : byte & 15) : byte);
      }
      pos += bytes + (bytes & 1);
    }
  }
  // The end-of-bitmap code may be missing if the last row was painted to its full width, even
  // without an end-of-line code.
  const bool lastRowDone = y >= height || (y == height - 1 && x >= width);
  if (!ended && !lastRowDone) Fail("the BMP run-length data ends early.");
}

}  // namespace

void DecodeBmpCapture(const std::string& path, TOrvoCaptureImage& image) {
  std::string data;
  if (OrvoReadWholeFile(path, data) != 0) Fail("the file cannot be opened.");
  const TBmpBytes b(data);
  // 18 bytes cover the 14-byte file header and the header size field, which are all that is read
  // before the next range check.
  if (!b.Has(0, 18) || b.U8(0) != 'B' || b.U8(1) != 'M') Fail("the file is not a BMP image.");
  const std::uint32_t pixelOffset = b.U32(10);
  const std::uint32_t headerSize = b.U32(14);
  const std::size_t h0 = 14;
  if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
      headerSize != 124)
    Fail("this BMP header version is not supported.");
  if (!b.Has(h0, headerSize)) Fail("the BMP file is truncated.");

  const bool core = headerSize == 12;
  // 64 bits let the most negative 32-bit height be negated and keep the width times height product
  // from overflowing.
  std::int64_t width, height;
  int bits;
  std::uint32_t compression = kRgb, colours = 0;
  if (core) {
    width = b.U16(h0 + 4);
    height = b.U16(h0 + 6);
    bits = b.U16(h0 + 10);
  } else {
    width = b.I32(h0 + 4);
    height = b.I32(h0 + 8);
    bits = b.U16(h0 + 14);
    compression = b.U32(h0 + 16);
    colours = b.U32(h0 + 32);
  }
  // A negative height marks rows stored from the top down. The core header's unsigned 16-bit
  // height cannot express that.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (width <= 0 || height <= 0) Fail("the BMP image has no pixels.");
  if (width * height > kOrvoMaxCapturePixels) Fail("the image is larger than 500 megapixels.");

  // Bit fields: inside the header from version 2 on, else right after it.
  std::size_t tablePos = h0 + headerSize;
  TField red, green, blue;
  const bool fields = compression == kBitFields || compression == kAlphaBitFields;
  if (fields) {
    if (bits != 16 && bits != 32) Fail("BMP bit fields need 16 or 32 bits per pixel.");
    // One position serves both layouts: the masks sit 40 bytes into a longer header, which is also
    // just where a 40-byte header ends.
    std::size_t maskPos = h0 + 40;
    if (headerSize == 40) {
      if (!b.Has(tablePos, compression == kAlphaBitFields ? 16 : 12)) Fail("the BMP file is truncated.");
      tablePos += compression == kAlphaBitFields ? 16 : 12;
    }
    red = TField(b.U32(maskPos));
    green = TField(b.U32(maskPos + 4));
    blue = TField(b.U32(maskPos + 8));
  } else if (bits == 16) {
    // Without explicit masks, 16-bit pixels hold five bits per channel and the top bit is ignored.
    red = TField(0x7C00);
    green = TField(0x03E0);
    blue = TField(0x001F);
  } else if (bits == 32) {
    red = TField(0x00FF0000);
    green = TField(0x0000FF00);
    blue = TField(0x000000FF);
  }
  const bool indexed = bits == 1 || bits == 4 || bits == 8;
  const bool rle = compression == kRle8 || compression == kRle4;
  if (!indexed && bits != 16 && bits != 24 && bits != 32) Fail("BMP images of " + std::to_string(bits) + " bits per pixel are not supported.");
  if (rle && !(compression == kRle8 ? bits == 8 : bits == 4)) Fail("the BMP compression does not match its bit depth.");
  if (rle && topDown) Fail("top-down BMP images cannot be run-length encoded.");
  if (compression != kRgb && !rle && !fields) Fail("this BMP compression is not supported.");

  const int w = static_cast<int>(width), h = static_cast<int>(height);
  // Uncompressed pixels must all be in the file, and run-length data able to
  // paint them, before anything is allocated.
  const std::size_t stride = (static_cast<std::size_t>(bits) * static_cast<std::size_t>(w) + 31) / 32 * 4;
  if (!rle && !b.Has(pixelOffset, stride * static_cast<std::size_t>(h))) Fail("the BMP file is truncated.");
  const std::size_t rleBytes = pixelOffset < b.Size() ? b.Size() - pixelOffset : 0;
  if (rle && !WithinDecodeBudget(static_cast<std::uint64_t>(width * height), rleBytes, kBmpRlePixelsPerByte))
    Fail(Format("the BMP run-length data (%d bytes) cannot hold %d x %d pixels.", static_cast<long long>(rleBytes), w,
                h));
  image.SetSize(w, h);
  if (indexed) {
    // The palette lies between the header (or the bit fields) and the pixels.
    const std::size_t entry = core ? 3 : 4;
    std::size_t count = colours != 0 ? colours : std::size_t{1} << bits;
    if (count > 256) count = 256;
    // The gap before the pixels also limits the palette, so pixel bytes are not taken for colours:
    // a table at 54 with pixels at 118 leaves room for 16 four-byte entries.
    if (pixelOffset > tablePos) count = std::min<std::size_t>(count, (pixelOffset - tablePos) / entry);
    std::vector<TOrvoColor>& palette = image.Palette();
    palette.clear();
    for (std::size_t i = 0; i < count && b.Has(tablePos + i * entry, entry); ++i) {
      const std::size_t p = tablePos + i * entry;
      // Entries are stored blue, green, red. The factor 257 maps 255 to exactly 65535.
      palette.push_back(TOrvoColor{static_cast<std::uint16_t>(b.U8(p + 2) * 257),
                                   static_cast<std::uint16_t>(b.U8(p + 1) * 257),
                                   static_cast<std::uint16_t>(b.U8(p) * 257), 0xFFFF});
    }
    image.SetInternalPixel(0, 0, 0);  // pixels that RLE data skips keep index 0
  }
  if (rle) {
    DecodeRle(b, pixelOffset, w, h, compression == kRle4, image);
    return;
  }

  for (int row = 0; row < h; ++row) {
    const int y = topDown ? row : h - 1 - row;
    const std::size_t p = pixelOffset + stride * static_cast<std::size_t>(row);
    for (int x = 0; x < w; ++x) {
      if (indexed) {
        const std::size_t bit = static_cast<std::size_t>(x) * bits;
        const int byte = b.U8(p + bit / 8);
        // The leftmost pixel is in the highest bits. For 1-bit data, x = 10 is bit 2 of byte 1, so
        // the byte is shifted right by 5 and masked with 1.
        const int index = (byte >> (8 - bits - static_cast<int>(bit % 8))) & ((1 << bits) - 1);
        image.SetInternalPixel(x, y, index);
      } else if (bits == 24) {
        const std::size_t q = p + 3 * static_cast<std::size_t>(x);
        image.SetInternalColor(x, y, TOrvoColor{static_cast<std::uint16_t>(b.U8(q + 2) * 257),
                                                static_cast<std::uint16_t>(b.U8(q + 1) * 257),
                                                static_cast<std::uint16_t>(b.U8(q) * 257), 0xFFFF});
      } else {
        const std::uint32_t pixel = bits == 16 ? b.U16(p + 2 * static_cast<std::size_t>(x)) : b.U32(p + 4 * static_cast<std::size_t>(x));
        image.SetInternalColor(x, y, TOrvoColor{red.Of(pixel), green.Of(pixel), blue.Of(pixel), 0xFFFF});
      }
    }
  }
}
