#pragma once
// Colour filter arrays of one-shot colour cameras: the four 2 x 2 Bayer
// patterns, mode and method names, pixel colours, mosaics and demosaicing
// (bilinear, or gradient-directed VNG). No state; any thread.
#include <string>

#include "OrvoTypes.h"

enum TOrvoBayerMode { obmAuto, obmMono, obmRGGB, obmBGGR, obmGRBG, obmGBRG };
enum TOrvoDebayerMethod { odmBilinear, odmVNG };

// "RGGB", "BGGR", "GRBG" or "GBRG" in any letter case.
bool OrvoValidBayer(const std::string& text);
std::string OrvoBayerModeName(TOrvoBayerMode mode);
// obmAuto when the text names no mode.
TOrvoBayerMode OrvoBayerModeFromName(const std::string& name);
std::string OrvoDebayerMethodName(TOrvoDebayerMethod method);
// odmVNG for "VNG" in any case, else odmBilinear.
TOrvoDebayerMethod OrvoDebayerMethodFromName(const std::string& name);

// 0 red, 1 green, 2 blue: the pattern's letter at cell ((x + XOffset) and 1,
// (y + YOffset) and 1). A letter missing from a pattern shorter than four
// counts as green.
int OrvoBayerColor(const std::string& pattern, int xOffset, int yOffset, int x, int y);

// A mosaic of the red plane's size taking each pixel from the plane of its
// colour. Raises EOrvoError when the green or blue plane is smaller.
TDoubleImage OrvoMosaicOf(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue,
                          const std::string& pattern, int xOffset, int yOffset);

// Red, green and blue planes of a mosaic; every pixel keeps its own value in
// the plane of its colour. VNG (Chang, Cheung and Pang 1999) leaves a 3-pixel
// bilinear frame. False, with three empty planes, for an invalid pattern or
// a mosaic narrower or lower than 2 pixels.
bool OrvoDebayerImage(const TDoubleImage& mosaic, const std::string& pattern, int xOffset, int yOffset,
                      TOrvoDebayerMethod method, TDoubleImage& red, TDoubleImage& green, TDoubleImage& blue);
