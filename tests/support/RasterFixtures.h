#pragma once
// PNG, TIFF and JPEG fixtures written by libpng, libtiff and libjpeg themselves.
#include <cstdint>
#include <string>
#include <vector>

// Samples row after row, Channels per pixel, each in 0 .. 2^Bits - 1 (palette
// images: indices into Palette, entries as R, G, B triples of 8-bit values).
struct TRasterFixture {
  int Width = 0;
  int Height = 0;
  int Channels = 1;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA (PNG); TIFF: samples per pixel
  int Bits = 8;
  std::vector<std::uint32_t> Samples;
  bool PaletteImage = false;
  std::vector<std::uint8_t> Palette;       // PNG palette, 8-bit entries
  std::vector<std::uint16_t> TiffColorMap;  // TIFF palette: 3 x 2^Bits 16-bit entries (R, then G, then B)
  std::vector<std::uint8_t> Transparency;  // PNG tRNS bytes for palette images
  bool Interlaced = false;                 // PNG Adam7
  int TiffPhotometric = -1;                // -1: grey / RGB / palette by Channels
  bool TiffFloat = false;                  // 32-bit IEEE samples (Samples then hold float bits)
  bool TiffSeparate = false;               // one plane per sample
  int TiffTile = 0;                        // tile edge (multiple of 16); 0 = strips
  int TiffRowsPerStrip = 2;
  int TiffCompression = 1;  // COMPRESSION_NONE
};

// False when the library refused the fixture.
bool WritePngFixture(const std::string& path, const TRasterFixture& f);
bool WriteTiffFixture(const std::string& path, const TRasterFixture& f);
// A PNG that declares Width x Height pixels (8-bit grey, or 16-bit RGB) and
// holds no image data.
bool WritePngHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height, bool rgb16 = false);
// A TIFF declaring Width x Height grey pixels of Samples samples of Bits bits
// each in one strip that holds one byte (of the given compression).
bool WriteTiffHeaderOnly(const std::string& path, std::uint32_t width, std::uint32_t height, int samples = 1,
                         int bits = 8, int compression = 1);
// A JPEG by libjpeg's own encoder: RGB (Channels 3) or grey samples of
// 8 bits, row after row, at the given quality.
void WriteJpegFixture(const std::string& path, int width, int height, int channels,
                      const std::vector<std::uint8_t>& samples, int quality = 100);
