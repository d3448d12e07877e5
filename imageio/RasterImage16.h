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

// Decodes a ".png", ".tif" or ".tiff" file (any letter case) through libpng
// or libtiff, alpha dropped, palettes expanded. False, with Raster empty, for
// another extension (the file is not opened), a file the decoders cannot
// read and an image above 500 megapixels. No minimum size.
bool DecodeRaster16(const std::string& path, TRaster16& raster);

// Luminance 0.2126 R + 0.7152 G + 0.0722 B of the channels divided by 257
// (0..255 whatever the bit depth). False, with Image and Info empty, for
// another extension than ".png", ".tif" or ".tiff" (the file is not opened),
// for a file the decoders cannot read and for an image above 500 megapixels.
// Raises EOrvoError "The image is too small." below 3 pixels a side.
bool TryLoadRasterImage16(const std::string& path, TDoubleImage& image, std::string& info);
