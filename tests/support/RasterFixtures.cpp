/*
 * Turns sample values held in memory into PNG, TIFF and JPEG files. For PNG and TIFF, RowSamples
 * picks the values of one row, PackSamples lays them out as bytes, and the library encodes them.
 * The PNG path splits its work so that the objects with destructors live in the caller, while the
 * libpng calls that may longjmp sit in PngWriteAll and PngWriteHeader. The two header-only writers
 * declare dimensions without supplying the matching pixels.
 */
#include "RasterFixtures.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

namespace {

// Packs samples as PNG and TIFF store them: sub-byte samples MSB first,
// 16-bit samples big-endian (PNG) or native (TIFF, which swaps itself).
std::vector<std::uint8_t> PackSamples(const std::vector<std::uint32_t>& values, int bits, bool bigEndian16) {
  const size_t n = values.size();
  // The bit total is rounded up to whole bytes: three 4-bit samples need (12 + 7) / 8 = 2 bytes,
  // and the four unused bits stay 0.
  std::vector<std::uint8_t> out((n * bits + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) {
    const std::uint32_t v = values[i];
    if (bits == 8) {
      out[i] = static_cast<std::uint8_t>(v);
    } else if (bits == 16) {
      const std::uint16_t w = static_cast<std::uint16_t>(v);
      if (bigEndian16) {
        out[2 * i] = static_cast<std::uint8_t>(w >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(w & 0xff);
      } else {
        std::memcpy(&out[2 * i], &w, 2);
      }
    } else if (bits == 32) {
      // The bits are copied unchanged, which is what lets float samples pass through an integer
      // vector.
      std::memcpy(&out[4 * i], &v, 4);
    } else {
      for (int b = 0; b < bits; ++b) {
        // Example with 2-bit samples: sample 1 of value 2 (binary 10) sets bit 2 of the row, mask
        // 0x20, and leaves bit 3 clear.
        const size_t bit = i * bits + b;
        if ((v >> (bits - 1 - b)) & 1u) out[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
      }
    }
  }
  return out;
}

// Samples of pixels X0 .. X0+Count-1 of row Y (0 outside the image): all
// samples of each pixel, or only sample Plane when Plane >= 0.
std::vector<std::uint32_t> RowSamples(const TRasterFixture& f, int spp, int y, int x0, int count, int plane) {
  std::vector<std::uint32_t> v;
  for (int x = x0; x < x0 + count; ++x)
    for (int s = 0; s < spp; ++s) {
      if (plane >= 0 && s != plane) continue;
      const bool inside = x < f.Width && y < f.Height;
      // Samples are interleaved by pixel: with Width 4 and spp 3, sample 1 of pixel x = 1, y = 2
      // is at (2 * 4 + 1) * 3 + 1 = 28.
      v.push_back(inside ? f.Samples[(static_cast<size_t>(y) * f.Width + x) * spp + s] : 0);
    }
  return v;
}

// Owns the file and the libpng structs for one write. Open stops at the first failure and leaves
// the later pointers null, and the destructor copes with such a half-opened state. It also cleans
// up after a write that failed by longjmp, because it lives in the caller's frame.
struct TPngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FILE* file = nullptr;
  bool Open(const std::string& path) {
    file = std::fopen(path.c_str(), "wb");
    if (file) png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png) info = png_create_info_struct(png);
    return info != nullptr;
  }
  ~TPngWrite() {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    if (file) std::fclose(file);
  }
};

// Holds no object with a destructor: libpng leaves it by longjmp.
bool PngWriteAll(png_structp png, png_infop info, FILE* file, const TRasterFixture* f, png_bytepp rows) {
  // A libpng error in the calls below jumps back to this point and becomes a false return. The
  // jump target must be set in a function that is still running, so it cannot move into a helper.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // PaletteImage takes precedence over Channels, and channel counts other than 2, 3 and 4 are
  // written as grey.
  int type = PNG_COLOR_TYPE_GRAY;
  if (f->PaletteImage) type = PNG_COLOR_TYPE_PALETTE;
  else if (f->Channels == 2) type = PNG_COLOR_TYPE_GRAY_ALPHA;
  else if (f->Channels == 3) type = PNG_COLOR_TYPE_RGB;
  else if (f->Channels == 4) type = PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, f->Width, f->Height, f->Bits, type,
               f->Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (f->PaletteImage) {
    // Palette must stay within 256 triples, the size of this array.
    png_color entries[256];
    const int n = static_cast<int>(f->Palette.size() / 3);
    for (int i = 0; i < n; ++i) entries[i] = {f->Palette[3 * i], f->Palette[3 * i + 1], f->Palette[3 * i + 2]};
    png_set_PLTE(png, info, entries, n);
    if (!f->Transparency.empty())
      png_set_tRNS(png, info, f->Transparency.data(), static_cast<int>(f->Transparency.size()), nullptr);
  }
  // Writes the chunks that come before the pixels, so the palette and its transparency have to be
  // set by now.
  png_write_info(png, info);
  // Takes the whole image at once because Adam7 goes over the rows in several passes.
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

bool PngWriteHeader(png_structp png, png_infop info, FILE* file, std::uint32_t w, std::uint32_t h, int colorType,
                    int bits) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  // By default libpng refuses more than 1,000,000 pixels per side. The limits must be raised
  // before the IHDR values are set, as they are checked there.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_IHDR(png, info, w, h, bits, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The file ends after the header chunks. png_write_end is left out because libpng raises an
  // error there when no image data were written.
  png_write_flush(png);
  return true;
}

// A nonzero return tells libtiff that the message is handled, so its global handler does not print
// it.
int SilentTiff(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The handlers are attached to this one file, which leaves the process-wide libtiff handlers
// alone. Null means the file could not be opened.
TIFF* OpenTiffForWriting(const std::string& path) {
  TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(o, SilentTiff, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(o, SilentTiff, nullptr);
  TIFF* t = TIFFOpenExt(path.c_str(), "w", o);
  TIFFOpenOptionsFree(o);
  return t;
}

}  // namespace

bool WritePngFixture(const std::string& path, const TRasterFixture& f) {
  TPngWrite w;
  if (!w.Open(path)) return false;
  // A palette image stores one index per pixel, whatever Channels says.
  const int spp = f.PaletteImage ? 1 : f.Channels;
  std::vector<std::vector<std::uint8_t>> packed;
  std::vector<png_bytep> rows;
  for (int y = 0; y < f.Height; ++y) packed.push_back(PackSamples(RowSamples(f, spp, y, 0, f.Width, -1), f.Bits, true));
  // The row pointers refer to the buffers in packed, which must outlive the PngWriteAll call.
  for (auto& r : packed) rows.push_back(r.data());
  return PngWriteAll(w.png, w.info, w.file, &f, rows.data());
}

bool WritePngHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height, bool rgb16) {
  TPngWrite w;
  if (!w.Open(path)) return false;
  return PngWriteHeader(w.png, w.info, w.file, width, height, rgb16 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                        rgb16 ? 16 : 8);
}

bool WriteTiffFixture(const std::string& path, const TRasterFixture& f) {
  TIFF* t = OpenTiffForWriting(path);
  if (!t) return false;
  int photometric = f.TiffPhotometric;
  if (photometric < 0)
    photometric = f.PaletteImage ? PHOTOMETRIC_PALETTE : (f.Channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, f.Width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, f.Height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, f.Channels);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, f.Bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, f.TiffFloat ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, f.TiffSeparate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, f.TiffCompression);
  // This choice must agree with the write loop below: TIFFWriteTile needs a tiled file and
  // TIFFWriteScanline one made of strips.
  if (f.TiffTile > 0) {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, f.TiffTile);
    TIFFSetField(t, TIFFTAG_TILELENGTH, f.TiffTile);
  } else {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, f.TiffRowsPerStrip);
  }
  // Samples beyond those of the colour model must be declared: grey uses 1 of 2, RGB 3 of 4. The
  // remaining one is marked as alpha that is not premultiplied.
  if ((f.Channels == 2 && photometric != PHOTOMETRIC_RGB) || f.Channels == 4) {
    const std::uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (photometric == PHOTOMETRIC_PALETTE) {
    // libtiff reads n entries from each of the three pointers, so a short map is padded with
    // zeros. With 4 bits n is 16, and red starts at 0, green at 16 and blue at 32.
    const size_t n = size_t{1} << f.Bits;
    std::vector<std::uint16_t> map = f.TiffColorMap;
    map.resize(3 * n, 0);
    TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
  }
  bool ok = true;
  // With separate planes the image is gone through once per channel, picking one sample per pixel;
  // otherwise a single pass with plane -1 takes them together.
  const int planes = f.TiffSeparate ? f.Channels : 1;
  for (int p = 0; p < planes && ok; ++p) {
    const int plane = f.TiffSeparate ? p : -1;
    if (f.TiffTile > 0) {
      // Tiles are written whole even where they overhang the image: a width of 20 with 16-pixel
      // tiles gives tiles at 0 and 16, the second with 12 columns of zeros.
      for (int y0 = 0; y0 < f.Height && ok; y0 += f.TiffTile)
        for (int x0 = 0; x0 < f.Width && ok; x0 += f.TiffTile) {
          std::vector<std::uint8_t> tile;
          for (int r = 0; r < f.TiffTile; ++r) {
            std::vector<std::uint8_t> row =
                PackSamples(RowSamples(f, f.Channels, y0 + r, x0, f.TiffTile, plane), f.Bits, false);
            tile.insert(tile.end(), row.begin(), row.end());
          }
          ok = TIFFWriteTile(t, tile.data(), x0, y0, 0, static_cast<std::uint16_t>(p)) >= 0;
        }
    } else {
      for (int y = 0; y < f.Height && ok; ++y) {
        std::vector<std::uint8_t> row = PackSamples(RowSamples(f, f.Channels, y, 0, f.Width, plane), f.Bits, false);
        // Rows go in ascending order within a plane, since libtiff cannot write compressed
        // scanlines at random.
        ok = TIFFWriteScanline(t, row.data(), y, static_cast<std::uint16_t>(p)) == 1;
      }
    }
  }
  TIFFClose(t);
  return ok;
}

bool WriteTiffHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height, int samples, int bits,
                         int compression) {
  TIFF* t = OpenTiffForWriting(path);
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  // As many rows per strip as the image has makes strip 0 the whole image.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
  // One byte of the single strip: the directory is complete, the data are not.
  std::uint8_t byte = 0;
  // The raw call bypasses the codec, so the byte is stored as it is under any compression tag.
  const bool ok = TIFFWriteRawStrip(t, 0, &byte, 1) == 1 && TIFFWriteDirectory(t) == 1;
  TIFFClose(t);
  return ok;
}

void WriteJpegFixture(const std::string& path, int width, int height, int channels,
                      const std::vector<std::uint8_t>& samples, int quality) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal gtest assertion returns from the function without a value, so the return type has to
  // be void.
  ASSERT_NE(f, nullptr);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // The error manager goes in before jpeg_create_compress, which may already report errors through
  // it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = channels;
  c.in_color_space = channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // The defaults depend on in_color_space, so that is set first; the quality follows because the
  // defaults would overwrite it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < height; ++y) {
    // libjpeg's row type is not const, though the encoder only reads. With width 10 and 3
    // channels, row 2 starts at byte 60.
    JSAMPROW row = const_cast<JSAMPLE*>(samples.data() + static_cast<std::size_t>(y) * width * channels);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::fclose(f);
}
