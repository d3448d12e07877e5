#pragma once
// PNG and TIFF input as luminance, keeping 16-bit channels.
#include <string>

#include "ImageTypes.h"

// Luminance 0.2126 R + 0.7152 G + 0.0722 B of the channels divided by 257
// (0..255 whatever the bit depth). False, with Image and Info empty, for
// another extension than ".png", ".tif" or ".tiff" (the file is not opened),
// for a file the decoders cannot read and for an image above 500 megapixels.
// Raises EOrvoError "The image is too small." below 3 pixels a side.
bool TryLoadRasterImage16(const std::string& path, TDoubleImage& image, std::string& info);
