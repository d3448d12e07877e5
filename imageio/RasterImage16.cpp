/*
 * Decodes PNG and TIFF files into interleaved 16-bit samples with one or three channels, and can
 * reduce them to a grey image in the range 0..255. The file extension picks the decoder, which
 * checks the signature, reads the layout and compares the claimed size with a fixed cap and with
 * what the file can hold before it allocates the pixels. TIFF data is read sample by sample where
 * the layout allows it, otherwise through libtiff's RGBA conversion. Decoders report an outcome
 * code with a reason; the public functions clear partial results and turn damage into an exception
 * where the caller expects one.
 */
#include "RasterImage16.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

#include "DecodeBudget.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierCore.h"

namespace {

// A crafted header must not make us allocate without bound; larger images
// count as damaged. The cap counts every sample of the file.
constexpr std::uint64_t kMaxRasterSamples = 500000000;

// Limiting each side to 31 bits keeps width * height within 64 bits and lets the sizes be cast to
// int later. Dividing the cap by the sample count avoids a third multiplication: with 3 samples,
// up to 166,666,666 pixels pass.
bool WithinCap(std::uint64_t width, std::uint64_t height, std::uint64_t samples) {
  return width > 0 && height > 0 && samples > 0 && width <= 0x7fffffff && height <= 0x7fffffff &&
         width * height <= kMaxRasterSamples / samples;
}

// A size that cannot be read counts as 0, for which TiffNeededBytes finds no data held and refuses
// the file.
std::uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The outcome of one decoder, with its reason.
struct TOutcome {
  // Success is the default, so the decoders return an empty outcome when they are done.
  TRasterDecode Code = rdDecoded;
  std::string Reason;
};

TOutcome Refused(TRasterDecode code, std::string reason) { return TOutcome{code, std::move(reason)}; }

std::string TooLarge(std::uint64_t width, std::uint64_t height) {
  return Format("the image claims %d x %d pixels, more than 500 megapixels", static_cast<long long>(width),
                static_cast<long long>(height));
}

std::string BeyondData(const char* what, std::uint64_t bytes, std::uint64_t width, std::uint64_t height) {
  return Format("the %s data (%d bytes) cannot hold %d x %d pixels", what, static_cast<long long>(bytes),
                static_cast<long long>(width), static_cast<long long>(height));
}

// A message of libpng or libtiff, kept until the decoder returns.
struct TLibraryMessage {
  char Text[512] = {};
  void Keep(const char* text) {
    // Only the first message is kept, as later ones find the text filled. The fixed array
    // truncates long messages and needs no allocation, nor a destructor that a longjmp could skip.
    if (Text[0] == 0 && text) std::snprintf(Text, sizeof Text, "%s", text);
  }
  std::string In(const char* sentence) const {
    return Text[0] ? std::string(sentence) + " (" + Text + ")" : std::string(sentence);
  }
};

// --- PNG -----------------------------------------------------------------
// libpng reports errors by longjmp. The two functions that call setjmp hold
// no object with a destructor, so leaving them that way is well defined.

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  // The error pointer is the TLibraryMessage that DecodePng gave to libpng. An error handler must
  // not return to libpng, so it jumps to the setjmp of the function that made the call.
  static_cast<TLibraryMessage*>(png_get_error_ptr(png))->Keep(message);
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Channels describes the rows after conversion, while FileChannels and FileBits describe the data
// as stored; the first sizes the buffers, the others the check against the file size.
struct TPngLayout {
  png_uint_32 Width;
  png_uint_32 Height;
  int Channels;
  int FileChannels;
  int FileBits;
  bool Interlaced;
};

// Reads the header, requests the conversions and then asks for the resulting layout. The
// conversions take effect in the reported values only after png_read_update_info, so the file's
// own values must be queried before it and the output size after it.
bool PngReadLayout(png_structp png, png_infop info, FILE* file, TPngLayout* layout) {
  // The jump target is valid only while this function is running, which is why each function that
  // calls into libpng to read sets its own.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // DecodePng has already read the 8 signature bytes from the stream; without this libpng would
  // look for them again.
  png_set_sig_bytes(png, 8);
  // Lifts libpng's own limits on width and height; WithinCap decides on the size afterwards.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int colorType = png_get_color_type(png, info);
  layout->FileChannels = png_get_channels(png, info);
  layout->FileBits = png_get_bit_depth(png, info);
  layout->Interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // Every variant to 16 bits per channel (v * 257 for 8 bits; palette to RGB;
  // grey of 1, 2 or 4 bits to full range); alpha and transparency dropped.
  png_set_expand_16(png);
  if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
  // Expansion turns a transparency chunk into an alpha channel, which has to be stripped even
  // though the colour type names none.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_strip_alpha(png);
  // PNG stores 16-bit samples with the high byte first; they are swapped where the machine expects
  // the low byte first.
  if (std::endian::native == std::endian::little) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout->Width = png_get_image_width(png, info);
  layout->Height = png_get_image_height(png, info);
  layout->Channels = png_get_channels(png, info);
  // The callers read the rows as 16-bit integers, so any other depth must end here.
  return png_get_bit_depth(png, info) == 16;
}

// Reads all rows at once, including the passes of an interlaced image. The row pointers must stay
// valid throughout and are owned by the caller, so nothing is left to free after a jump.
bool PngReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

bool PngReadRow(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

struct TPngHandles {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  // Frees the structures on every way out of DecodePng, also when creating the info structure
  // failed.
  ~TPngHandles() { png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr); }
};

struct TFileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Recognises the file by its signature, then checks layout, cap and data size in this order before
// allocating pixels. Failures after the signature are damage or an unsupported variant; without it
// the file is not this format.
TOutcome DecodePng(const std::string& path, TRaster16& raster) {
  std::unique_ptr<FILE, TFileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Refused(rdNotThisFormat, "the file cannot be opened");
  png_byte signature[8];
  if (std::fread(signature, 1, 8, file.get()) != 8 || png_sig_cmp(signature, 0, 8) != 0)
    return Refused(rdNotThisFormat, "the file is not a PNG image");
  // Declared before the handles, so it is destroyed after them; libpng keeps its address until the
  // read structure is freed.
  TLibraryMessage message;
  TPngHandles h;
  h.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, PngError, PngWarning);
  if (!h.Png) return Refused(rdDamaged, "out of memory");
  h.Info = png_create_info_struct(h.Png);
  if (!h.Info) return Refused(rdDamaged, "out of memory");
  const char* const damaged = "the PNG data is damaged or ends early";
  TPngLayout layout{};
  if (!PngReadLayout(h.Png, h.Info, file.get(), &layout)) return Refused(rdDamaged, message.In(damaged));
  if (!WithinCap(layout.Width, layout.Height, layout.FileChannels))
    return Refused(rdDamaged, TooLarge(layout.Width, layout.Height));
  // After the conversions only grey and RGB are expected; the loaders rely on one or three
  // channels.
  if (layout.Channels != 1 && layout.Channels != 3) return Refused(rdUnsupported, "this PNG variant is not supported");
  // Filtered rows (one filter byte each) that the compressed stream must hold.
  const std::uint64_t fileRowBytes = (std::uint64_t{layout.Width} * layout.FileChannels * layout.FileBits + 7) / 8;
  const std::uint64_t fileSize = FileSize(path);
  if (!WithinDecodeBudget((fileRowBytes + 1) * layout.Height, fileSize, kDeflateMaxRatio))
    return Refused(rdDamaged, BeyondData("PNG", fileSize, layout.Width, layout.Height));
  raster.Width = static_cast<int>(layout.Width);
  raster.Height = static_cast<int>(layout.Height);
  raster.Channels = layout.Channels;
  const std::size_t rowSamples = std::size_t{layout.Width} * layout.Channels;
  if (layout.Interlaced) {
    // The passes revisit every row: the whole image is needed at once.
    raster.Samples.resize(rowSamples * layout.Height);
    std::vector<png_bytep> rows(layout.Height);
    for (png_uint_32 y = 0; y < layout.Height; ++y)
      rows[y] = reinterpret_cast<png_bytep>(raster.Samples.data() + std::size_t{y} * rowSamples);
    if (!PngReadRows(h.Png, rows.data())) return Refused(rdDamaged, message.In(damaged));
    return {};
  }
  // Row by row: a file that ends early has cost only the rows it held.
  std::vector<std::uint16_t> row(rowSamples);
  // The sample vector grows with the rows that were really decoded instead of being sized from the
  // header.
  for (png_uint_32 y = 0; y < layout.Height; ++y) {
    if (!PngReadRow(h.Png, reinterpret_cast<png_bytep>(row.data()))) return Refused(rdDamaged, message.In(damaged));
    raster.Samples.insert(raster.Samples.end(), row.begin(), row.end());
  }
  return {};
}

// --- TIFF ----------------------------------------------------------------

int TiffSilent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

int TiffKeepError(TIFF*, void* user, const char*, const char* format, va_list arguments) {
  char text[512];
  // The arguments are valid only during this call, so the text is formatted at once. Returning 1
  // tells libtiff the message has been handled and keeps it from its global handler.
  std::vsnprintf(text, sizeof text, format, arguments);
  static_cast<TLibraryMessage*>(user)->Keep(text);
  return 1;
}

// The four signatures of classic and big TIFF files.
bool HasTiffSignature(const std::string& path) {
  std::unique_ptr<FILE, TFileCloser> file(std::fopen(path.c_str(), "rb"));
  unsigned char head[4] = {};
  if (!file || std::fread(head, 1, 4, file.get()) != 4) return false;
  // The first two bytes give the byte order, in which the version 42 (classic) or 43 (big) follows
  // as a 16-bit number.
  const bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

struct TTiffCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};

struct TTiffLayout {
  std::uint32_t Width = 0, Height = 0;
  std::uint16_t SamplesPerPixel = 1, Bits = 1, Format = SAMPLEFORMAT_UINT, Photometric = 0, Planar = 1;
  bool Palette = false;
  bool MinIsWhite = false;
  // Points into memory owned by the open TIFF; it must not be freed here or used after the file is
  // closed.
  const std::uint16_t* Map[3] = {nullptr, nullptr, nullptr};
  bool Map8 = false;  // a colour map written with 8-bit entries
};

// Sample k of a byte-aligned row as an unsigned integer of Bits bits.
std::uint32_t TiffRawSample(const std::uint8_t* row, std::uint64_t k, int bits) {
  switch (bits) {
    case 8: return row[k];
    // libtiff has already put samples of 16 and 32 bits into the machine's byte order; memcpy
    // avoids demanding an aligned address.
    case 16: {
      std::uint16_t v;
      std::memcpy(&v, row + 2 * k, 2);
      return v;
    }
    case 32: {
      std::uint32_t v;
      std::memcpy(&v, row + 4 * k, 4);
      return v;
    }
  }
  // Other depths are packed with the highest bit first and may cross byte borders. Sample 3 at 4
  // bits starts at bit 12 and is the lower half of byte 1.
  std::uint64_t bit = k * bits;
  std::uint32_t v = 0;
  for (int i = 0; i < bits; ++i, ++bit) v = (v << 1) | ((row[bit >> 3] >> (7 - (bit & 7))) & 1u);
  return v;
}

// Brings every direct sample type to 0..65535. Floating-point data is taken as 0..1: values
// outside are clamped and NaN becomes 0. Integers are scaled by their full range.
std::uint16_t TiffSample16(const TTiffLayout& t, const std::uint8_t* row, std::uint64_t k) {
  std::uint16_t v;
  if (t.Format == SAMPLEFORMAT_IEEEFP) {
    double f;
    if (t.Bits == 32) {
      float g;
      std::memcpy(&g, row + 4 * k, 4);
      f = g;
    } else {
      std::memcpy(&f, row + 8 * k, 8);
    }
    f = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
    v = static_cast<std::uint16_t>(std::lround(f * 65535.0));
  } else if (t.Bits == 16) {
    v = static_cast<std::uint16_t>(TiffRawSample(row, k, 16));
  } else if (t.Bits == 32) {
    v = static_cast<std::uint16_t>(std::lround(TiffRawSample(row, k, 32) * (65535.0 / 4294967295.0)));
  } else {
    const std::uint32_t max = (1u << t.Bits) - 1;
    // Adding half the maximum rounds to nearest: the 4-bit value 7 gives (7 * 65535 + 7) / 15 =
    // 30583. At most 15 bits get here, so the product fits into 32 bits.
    v = static_cast<std::uint16_t>((TiffRawSample(row, k, t.Bits) * 65535u + max / 2) / max);
  }
  // Inverted after scaling, so that a stored 0, which means white here, becomes 65535.
  return t.MinIsWhite ? static_cast<std::uint16_t>(65535 - v) : v;
}

// Only the image size is indispensable; the other tags fall back to the defaults of the format,
// and a missing photometric tag is read as grey with black at 0.
bool TiffReadLayout(TIFF* tif, TTiffLayout& t) {
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.Width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.Height))
    return false;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.SamplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.Bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &t.Format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &t.Planar);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.Photometric)) t.Photometric = PHOTOMETRIC_MINISBLACK;
  return true;
}

// Photometric interpretations read sample by sample; the others go through
// libtiff's RGBA route, which only serves 8-bit data.
bool TiffDirectLayout(TIFF* tif, TTiffLayout& t, int& channels) {
  // Samples of undefined format are treated as unsigned integers.
  if (t.Format == SAMPLEFORMAT_VOID) t.Format = SAMPLEFORMAT_UINT;
  const bool uintOk = t.Format == SAMPLEFORMAT_UINT && ((t.Bits >= 1 && t.Bits <= 16) || t.Bits == 32);
  const bool floatOk = t.Format == SAMPLEFORMAT_IEEEFP && (t.Bits == 32 || t.Bits == 64);
  switch (t.Photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      // Recorded for TiffSample16, which does the inversion.
      t.MinIsWhite = t.Photometric == PHOTOMETRIC_MINISWHITE;
      channels = 1;
      // Extra samples such as alpha are allowed: TiffStoreBlock reads the leading channels and
      // steps over the rest.
      return (uintOk || floatOk) && t.SamplesPerPixel >= 1;
    case PHOTOMETRIC_RGB:
      channels = 3;
      return (uintOk || floatOk) && t.SamplesPerPixel >= 3;
    case PHOTOMETRIC_PALETTE: {
      channels = 3;
      // With unsigned indices of at most 16 bits, an index cannot exceed the 2^Bits entries of the
      // colour map.
      if (t.Format != SAMPLEFORMAT_UINT || t.Bits < 1 || t.Bits > 16 || t.SamplesPerPixel < 1) return false;
      std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
      if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return false;
      t.Palette = true;
      t.Map[0] = r;
      t.Map[1] = g;
      t.Map[2] = b;
      // As libtiff's own RGBA route: a map with no entry above 255 was
      // written with 8-bit values.
      const std::uint32_t n = 1u << t.Bits;
      // Assumed until one entry reaches 256; such an entry proves 16-bit values, and the scan
      // stops there.
      t.Map8 = true;
      for (std::uint32_t i = 0; i < n && t.Map8; ++i)
        if (r[i] >= 256 || g[i] >= 256 || b[i] >= 256) t.Map8 = false;
      return true;
    }
  }
  return false;
}

// Copies one decoded strip or tile (BlockWidth columns, Rows rows, starting
// at image column X0 and row Y0) of plane Plane into the raster.
void TiffStoreBlock(const TTiffLayout& t, const std::uint8_t* block, std::uint32_t blockWidth, std::uint32_t rows,
                    std::uint32_t x0, std::uint32_t y0, int plane, TRaster16& raster) {
  const bool separate = t.Planar == PLANARCONFIG_SEPARATE;
  // With separate planes each block holds one sample per pixel; otherwise the step between pixels
  // includes samples that are not stored.
  const std::uint32_t spp = separate ? 1 : t.SamplesPerPixel;
  const std::uint64_t rowBytes = (std::uint64_t{blockWidth} * spp * t.Bits + 7) / 8;
  // Tiles at the right edge are padded to full width. For an image 1000 px wide, a tile of 256 at
  // x0 = 768 contributes only 232 columns; the row loop cuts off padding at the bottom likewise.
  const std::uint32_t cols = std::min(blockWidth, t.Width - x0);
  const int ch = raster.Channels;
  for (std::uint32_t r = 0; r < rows && y0 + r < t.Height; ++r) {
    const std::uint8_t* row = block + r * rowBytes;
    std::uint16_t* out = raster.Samples.data() + (std::uint64_t{y0 + r} * t.Width + x0) * ch;
    for (std::uint32_t c = 0; c < cols; ++c, out += ch) {
      if (t.Palette) {
        const std::uint32_t index = TiffRawSample(row, std::uint64_t{c} * spp, t.Bits);
        for (int k = 0; k < 3; ++k) {
          const std::uint16_t m = t.Map[k][index];
          // Multiplying by 257 spreads an 8-bit entry over the full range, 255 becoming 65535.
          out[k] = t.Map8 ? static_cast<std::uint16_t>(m * 257) : m;
        }
      } else if (separate) {
        // Each pass fills one channel of the interleaved pixel, so all planes must be stored
        // before the pixel is complete.
        out[plane] = TiffSample16(t, row, c);
      } else {
        for (int k = 0; k < ch; ++k) out[k] = TiffSample16(t, row, std::uint64_t{c} * spp + k);
      }
    }
  }
}

// Most bytes one byte of the file can decode to under the compression.
std::uint64_t TiffMaxRatio(TIFF* tif) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return kPackBitsMaxRatio;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return kDeflateMaxRatio;
    case COMPRESSION_LZW: return kLzwMaxRatio;
    // A compression not listed above is allowed up to 65536 decoded bytes per stored byte.
    default: return 65536;
  }
}

// The decoded bytes of every strip or tile (0 when the layout is broken),
// and whether the file's strips or tiles can hold that much: a header that
// claims more than the file holds is refused before anything is allocated.
std::uint64_t TiffNeededBytes(TIFF* tif, const TTiffLayout& t, std::uint64_t fileSize) {
  const std::uint32_t blocks = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t needed = 0;
  if (TIFFIsTiled(tif)) {
    // Counts whole tiles with their edge padding, since that is what the decoder produces.
    needed = TIFFTileSize64(tif) * blocks;
  } else {
    const std::uint64_t planes = t.Planar == PLANARCONFIG_SEPARATE ? t.SamplesPerPixel : 1;
    // With separate planes a scanline covers a single sample per pixel, so the planes are
    // multiplied in.
    needed = TIFFScanlineSize64(tif) * t.Height * planes;
  }
  if (needed == 0 || blocks == 0) return 0;
  const std::uint64_t ratio = TiffMaxRatio(tif);
  std::uint64_t held = 0;
  // Each stored byte count is capped at the file size, so a false count cannot claim more than the
  // file has. An uncompressed 1000 x 1000 px grey image of 8 bits needs 1,000,000 bytes; strips
  // holding 600,000 in total are refused.
  for (std::uint32_t i = 0; i < blocks && held < needed; ++i)
    held += std::min<std::uint64_t>(TIFFGetStrileByteCount(tif, i), fileSize) * ratio;
  return held >= needed ? needed : 0;
}

// Decodes tile by tile or strip by strip into one reusable buffer and hands each block to
// TiffStoreBlock. The raster must already have its final size and channel count.
bool TiffReadDirect(TIFF* tif, const TTiffLayout& t, std::uint64_t needed, TRaster16& raster) {
  const bool separate = t.Planar == PLANARCONFIG_SEPARATE;
  // Separate planes beyond the raster's channels, such as alpha, are not read at all. A palette
  // image has only its index plane to read.
  const int planes = separate && !t.Palette ? raster.Channels : 1;
  // One strip or tile never needs more than the whole image.
  const std::uint64_t maxBlock = needed;
  if (TIFFIsTiled(tif)) {
    std::uint32_t tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) || !tw || !th)
      return false;
    const std::uint64_t size = TIFFTileSize64(tif);
    // Bounds the buffer by the amount that TiffNeededBytes found plausible for this file.
    if (size == 0 || size > maxBlock) return false;
    std::vector<std::uint8_t> block(size);
    for (int p = 0; p < planes; ++p)
      for (std::uint32_t y = 0; y < t.Height; y += th)
        for (std::uint32_t x = 0; x < t.Width; x += tw) {
          if (TIFFReadTile(tif, block.data(), x, y, 0, static_cast<std::uint16_t>(p)) < 0) return false;
          TiffStoreBlock(t, block.data(), tw, th, x, y, p, raster);
        }
    return true;
  }
  std::uint32_t rowsPerStrip = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  // The default of this tag is a huge number meaning one strip for the whole image, so it is cut
  // to the height. The lower limit of 1 keeps the row loop advancing.
  rowsPerStrip = std::clamp<std::uint32_t>(rowsPerStrip, 1, t.Height);
  const std::uint64_t size = TIFFStripSize64(tif);
  if (size == 0 || size > maxBlock) return false;
  std::vector<std::uint8_t> block(size);
  const std::uint64_t rowBytes = (std::uint64_t{t.Width} * (separate ? 1 : t.SamplesPerPixel) * t.Bits + 7) / 8;
  for (int p = 0; p < planes; ++p)
    for (std::uint32_t y = 0; y < t.Height; y += rowsPerStrip) {
      // The last strip may be shorter: 100 rows in strips of 32 end with a strip of 4.
      const std::uint32_t rows = std::min(rowsPerStrip, t.Height - y);
      const tmsize_t got = TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, y, static_cast<std::uint16_t>(p)),
                                                block.data(), static_cast<tmsize_t>(size));
      // A strip that decodes to fewer bytes than its rows need counts as damage; otherwise the
      // buffer's old content would be stored as image rows.
      if (got < 0 || static_cast<std::uint64_t>(got) < rows * rowBytes) return false;
      TiffStoreBlock(t, block.data(), t.Width, rows, 0, y, p, raster);
    }
  return true;
}

// rdUnsupported for a variant libtiff's RGBA route does not serve, with its
// reason.
TRasterDecode TiffReadRgba(TIFF* tif, const TTiffLayout& t, TRaster16& raster, std::string& reason) {
  char message[1024] = {};
  // Deeper samples would lose precision on this route and are refused; libtiff's own check fills
  // the message for variants it cannot convert, and without a message the bit depth is the reason.
  if (t.Bits > 8 || !TIFFRGBAImageOK(tif, message)) {
    reason = message[0] ? std::string(message) : Format("%d bits per sample", static_cast<int>(t.Bits));
    return rdUnsupported;
  }
  std::uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  std::vector<std::uint32_t> rgba(std::uint64_t{t.Width} * t.Height);
  // The file's own orientation: rows stay in stored order, as on the direct
  // route. Stop at the first error: else missing strips come back black.
  if (!TIFFReadRGBAImageOriented(tif, t.Width, t.Height, rgba.data(), orientation, 1)) return rdDamaged;
  // Each packed pixel yields three samples and its alpha is dropped. DecodeTiff has set the raster
  // to three channels for this route.
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    raster.Samples[3 * i] = static_cast<std::uint16_t>(TIFFGetR(rgba[i]) * 257);
    raster.Samples[3 * i + 1] = static_cast<std::uint16_t>(TIFFGetG(rgba[i]) * 257);
    raster.Samples[3 * i + 2] = static_cast<std::uint16_t>(TIFFGetB(rgba[i]) * 257);
  }
  return rdDecoded;
}

// Opens the file with its own error handlers, checks the claimed size and then reads directly or
// through the RGBA conversion. Nothing is allocated for pixels until TiffNeededBytes has accepted
// the layout.
TOutcome DecodeTiff(const std::string& path, TRaster16& raster) {
  if (!HasTiffSignature(path)) return Refused(rdNotThisFormat, "the file is not a TIFF image");
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (!options) return Refused(rdDamaged, "out of memory");
  // Declared before the TIFF handle, so it outlives it; the error handler writes here as long as
  // the file is open.
  TLibraryMessage message;
  TIFFOpenOptionsSetErrorHandlerExtR(options, TiffKeepError, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, TiffSilent, nullptr);
  // Limits a single allocation inside libtiff to 4 GiB.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t{1} << 32);
  std::unique_ptr<TIFF, TTiffCloser> tif(TIFFOpenExt(path.c_str(), "r", options));
  // libtiff copies the options on opening, so they can be freed at once, whether or not the file
  // opened.
  TIFFOpenOptionsFree(options);
  const char* const damaged = "the TIFF data is damaged or ends early";
  if (!tif) return Refused(rdDamaged, message.In(damaged));
  TTiffLayout t;
  if (!TiffReadLayout(tif.get(), t)) return Refused(rdDamaged, message.In("the TIFF file gives no image size"));
  // Grey, grey + alpha, RGB, RGB + alpha or CMYK: at most four samples.
  if (t.SamplesPerPixel < 1 || t.SamplesPerPixel > 4)
    return Refused(rdUnsupported, Format("TIFF images of %d samples per pixel are not supported",
                                         static_cast<int>(t.SamplesPerPixel)));
  if (!WithinCap(t.Width, t.Height, t.SamplesPerPixel)) return Refused(rdDamaged, TooLarge(t.Width, t.Height));
  const std::uint64_t fileSize = FileSize(path);
  const std::uint64_t needed = TiffNeededBytes(tif.get(), t, fileSize);
  if (needed == 0) return Refused(rdDamaged, BeyondData("TIFF", fileSize, t.Width, t.Height));
  int channels = 3;
  // Also completes the layout with palette, inversion and sample format, which the direct reading
  // relies on.
  const bool direct = TiffDirectLayout(tif.get(), t, channels);
  raster.Width = static_cast<int>(t.Width);
  raster.Height = static_cast<int>(t.Height);
  raster.Channels = direct ? channels : 3;
  raster.Samples.assign(std::uint64_t{t.Width} * t.Height * raster.Channels, 0);
  if (direct) {
    if (!TiffReadDirect(tif.get(), t, needed, raster)) return Refused(rdDamaged, message.In(damaged));
    return {};
  }
  std::string why;
  switch (TiffReadRgba(tif.get(), t, raster, why)) {
    case rdDecoded: return {};
    case rdUnsupported: return Refused(rdUnsupported, "this TIFF variant is not supported (" + why + ")");
    default: return Refused(rdDamaged, message.In(damaged));
  }
}

}  // namespace

TRasterDecode DecodeRaster16(const std::string& path, TRaster16& raster, std::string& reason) {
  raster = TRaster16{};
  reason.clear();
  const std::string ext = LowerCase(ExtractFileExt(path));
  const bool png = ext == ".png";
  if (!png && ext != ".tif" && ext != ".tiff") {
    reason = "not a PNG or TIFF file name";
    return rdNotThisFormat;
  }
  TOutcome outcome;
  try {
    outcome = png ? DecodePng(path, raster) : DecodeTiff(path, raster);
  } catch (const std::bad_alloc&) {
    outcome = Refused(rdDamaged, "out of memory");
  } catch (const std::exception& e) {
    outcome = Refused(rdDamaged, e.what());
  }
  if (outcome.Code == rdDecoded) return rdDecoded;
  // Drops rows already decoded when a later one failed.
  raster = TRaster16{};
  reason = outcome.Reason;
  return outcome.Code;
}

bool DecodeRaster16(const std::string& path, TRaster16& raster) {
  std::string reason;
  return DecodeRaster16(path, raster, reason) == rdDecoded;
}

// Returns false for another format or an unsupported variant, so the caller can choose its own
// message, and throws for damaged files and images under 3 px on a side. The image is cleared
// first and filled only on success.
bool TryLoadRasterImage16(const std::string& path, TDoubleImage& image, std::string& info) {
  image.Clear();
  info.clear();
  const std::string ext = LowerCase(ExtractFileExt(path));
  TRaster16 raster;
  std::string reason;
  switch (DecodeRaster16(path, raster, reason)) {
    case rdDecoded: break;
    case rdDamaged: throw EOrvoError(ExtractFileName(path) + ": " + reason + ".");
    default: return false;
  }
  const int w = raster.Width, h = raster.Height;
  if (w < 3 || h < 3) throw EOrvoError("The image is too small.");

  TDoubleImage result = CreateImage(w, h, 0.0);
  bool deep = false;
  const std::uint16_t* s = raster.Samples.data();
  const int ch = raster.Channels;
  for (int y = 0; y < h; ++y) {
    double* row = result[y];
    for (int x = 0; x < w; ++x, s += ch) {
      const std::uint16_t r = s[0];
      const std::uint16_t g = ch == 3 ? s[1] : r;
      const std::uint16_t b = ch == 3 ? s[2] : r;
      // An 8-bit value v arrives as v * 257, for example 200 as 51400; a remainder therefore shows
      // that the file held finer steps.
      if (r % 257 != 0 || g % 257 != 0 || b % 257 != 0) deep = true;
      // Quotients in single precision, the weighted sum in extended precision.
      const float qr = static_cast<float>(r) / 257.0f;
      const float qg = static_cast<float>(g) / 257.0f;
      const float qb = static_cast<float>(b) / 257.0f;
      // The weights add up to 1, so a grey pixel keeps its value and white gives 255.
      row[x] = static_cast<double>(0.2126L * qr + 0.7152L * qg + 0.0722L * qb);
    }
  }
  image = std::move(result);
  info = deep ? Format("%s, %d x %d px, more than 8 bits per channel (16-bit precision kept)", ext, w, h)
              : Format("%s, %d x %d px, 8 bits per channel", ext, w, h);
  return true;
}
