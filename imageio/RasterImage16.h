#pragma once
// PNG and TIFF input as luminance, keeping 16-bit channels.
#include <cstdint>
#include <string>
#include <vector>

#include "ImageTypes.h"

// Decoded samples, 16 bits each (an 8-bit value v arrives as v * 257), one
// (grey) or three (RGB) per pixel, row after row.
struct TRaster16 {
  int Width = 0;
  int Height = 0;
  int Channels = 0;
  std::vector<std::uint16_t> Samples;
};

// How a decode ended. rdNotThisFormat: another extension (the file is not
// opened), a file that cannot be opened, or one without the PNG or TIFF
// signature; rdUnsupported: a PNG or TIFF variant these decoders do not
// read; rdDamaged: a file of the format that is damaged, ends early, claims
// more pixels than its data can hold or more than 500 megapixels.
enum TRasterDecode { rdDecoded, rdNotThisFormat, rdUnsupported, rdDamaged };

// Decodes a ".png", ".tif" or ".tiff" file (any letter case) through libpng
// or libtiff, alpha dropped, palettes expanded; no minimum size. Anything
// but rdDecoded leaves Raster empty and says why in Reason (a sentence in
// lower case, naming no file).
TRasterDecode DecodeRaster16(const std::string& path, TRaster16& raster, std::string& reason);
// True when DecodeRaster16 decoded the file.
bool DecodeRaster16(const std::string& path, TRaster16& raster);

// Luminance 0.2126 R + 0.7152 G + 0.0722 B of the channels divided by 257
// (0..255 whatever the bit depth). False, with Image and Info empty, for
// another extension than ".png", ".tif" or ".tiff" (the file is not opened),
// a file that is no PNG or TIFF, and a variant the decoders do not read: the
// callers then try the GUI toolkit's picture loader. A PNG or TIFF that is
// damaged, ends early or claims more than its data or 500 megapixels raises
// EOrvoError "<file name>: <reason>", so that no other loader gives it a
// misleading name. Raises "The image is too small." below 3 pixels a side.
bool TryLoadRasterImage16(const std::string& path, TDoubleImage& image, std::string& info);
