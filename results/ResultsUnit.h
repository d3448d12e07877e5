#pragma once
// What the result views share without a widget set: the 24-bit picture
// buffer every view composes pixel by pixel, the wavefront colour scale, the
// pixels of the colour wavefront map, the texts of the Zernike table and the
// RMS / PV of the map that is on screen. The Qt side (results/gui) turns the
// buffer into a picture and draws the texts.
#include <cstdint>
#include <string>
#include <vector>

#include "RoddierCore.h"

// A colour as the widget set keeps it: $00BBGGRR (red in the low byte).
// Values with the top bit set name system colours, which the GUI layer
// translates (ColorToRGB) before they reach a picture.
using TColor = std::uint32_t;

constexpr TColor RGBToColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return static_cast<TColor>(red) | (static_cast<TColor>(green) << 8) | (static_cast<TColor>(blue) << 16);
}
constexpr std::uint8_t ColorRed(TColor c) { return static_cast<std::uint8_t>(c & 0xFF); }
constexpr std::uint8_t ColorGreen(TColor c) { return static_cast<std::uint8_t>((c >> 8) & 0xFF); }
constexpr std::uint8_t ColorBlue(TColor c) { return static_cast<std::uint8_t>((c >> 16) & 0xFF); }

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clSystemColorBase = 0x80000000;
constexpr TColor clBtnFace = clSystemColorBase | 15;
constexpr TColor clGrayText = clSystemColorBase | 17;

// A 24-bit picture in memory: three bytes per pixel in the order blue,
// green, red; lines top to bottom, each starting on a 4-byte boundary.
struct TRGB24Image {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Stride = 0;  // bytes per line
  std::vector<std::uint8_t> Bytes;
};

// Width or height of 0 or below counts as 1; every byte 0 (black).
TRGB24Image CreateRGB24Image(std::int32_t width, std::int32_t height);
std::uint8_t* RGB24Line(TRGB24Image& image, std::int32_t row);
const std::uint8_t* RGB24Line(const TRGB24Image& image, std::int32_t row);

inline void PutRGB24(std::uint8_t* line, std::int32_t x, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  std::uint8_t* p = line + 3 * static_cast<std::ptrdiff_t>(x);
  p[0] = blue;
  p[1] = green;
  p[2] = red;
}
// The colour's bytes as the value stands (no system-colour translation).
inline void PutRGB24Color(std::uint8_t* line, std::int32_t x, TColor color) {
  PutRGB24(line, x, ColorRed(color), ColorGreen(color), ColorBlue(color));
}
inline void PutGray24(std::uint8_t* line, std::int32_t x, std::uint8_t value) { PutRGB24(line, x, value, value, value); }

// Every pixel of every row; Color must already be plain RGB (the GUI's
// ColorToRGB translates system colours).
void FillRGB24Image(TRGB24Image& image, TColor color);

// A grey level from a real value: clamped to [0, 255] and rounded half to
// even; NaN gives 0.
std::uint8_t GrayByte(double level);

// The wavefront colour scale: blue, cyan, green, yellow, red in four linear
// segments over t = 0 .. 1 (t clamped; NaN counts as 0).
TColor WavefrontMapColor(double t);

// The map on screen: the selected map (ModalMap) when UseSelected is set and
// it has exactly the SOR map's size and a width above 0, else the SOR map.
const TDoubleImage& DisplayedWavefrontMap(const TWavefrontResult& result, bool useSelected);

// Range of the displayed map over the pupil; false when there is nothing to
// draw (empty map, no pupil value, an infinite pupil value). NaN samples take
// no part. A flat map gives [v - 0.5, v + 0.5].
bool WavefrontMapRange(const TWavefrontResult& result, bool useSelected, double& minimum, double& maximum);

// Label I (0 .. 5) of the scale bar: max - I (max - min) / 5 as "0.0 nm".
std::string WavefrontMapLabel(double minimum, double maximum, int index);

// Axis ticks on round values: the multiples of the step (1, 2, 2.5 or 5 x
// 10^k) that lie in [Lo, Hi], with the smallest such step that gives at most
// MaxCount ticks. Labels carry the decimals the step needs and no "-0".
struct TAxisTicks {
  double Step = 0;
  std::vector<double> Values;
  std::vector<std::string> Labels;
};
TAxisTicks NiceAxisTicks(double lo, double hi, int maxCount);

// Where the colour map goes in a client area of CW x CH (each raised to 1):
// the square map area, and the scale bar beside it when the area leaves the
// map at least 32 S pixels (S = Scale, at least 1). LabelColumn is the width
// the labels need (62 S at least).
struct TWavefrontMapLayout {
  std::int32_t Scale = 1;
  std::int32_t ClientWidth = 1;
  std::int32_t ClientHeight = 1;
  std::int32_t MapX = 0;
  std::int32_t MapY = 0;
  std::int32_t MapSide = 0;
  bool HasBar = false;
  std::int32_t BarLeft = 0;
  std::int32_t BarTop = 0;
  std::int32_t BarWidth = 0;
  std::int32_t BarHeight = 0;
};
TWavefrontMapLayout WavefrontMapLayout(std::int32_t clientWidth, std::int32_t clientHeight, std::int32_t scale,
                                       std::int32_t labelColumn);

// The pixels of the colour map: Background everywhere, the map stretched
// into the square by nearest sample (black outside the pupil and for a NaN
// sample), and the bar's colour gradient (red at the top, blue at the
// bottom) when the layout has one.
TRGB24Image ComposeWavefrontMapImage(const TWavefrontResult& result, bool useSelected, double minimum,
                                     double maximum, const TWavefrontMapLayout& layout, TColor background);

// The cells of the Zernike table: row 0 the titles, row I + 1 term I.
std::vector<std::vector<std::string>> ZernikeGridTexts(const TWavefrontResult& result);

// RMS (mean removed, population) and PV of the displayed map's finite pupil
// values; NaN and infinite pupil values are counted, not used. False with
// RMS = PV = 0 when nothing is valid.
bool TryCalculateDisplayedWavefrontMetrics(const TWavefrontResult& result, bool useSelected, double& rms, double& pv,
                                           std::int64_t& nonFiniteCount, std::int64_t& validCount);
bool TryCalculateDisplayedWavefrontMetrics(const TWavefrontResult& result, bool useSelected, double& rms,
                                           double& pv);
void CalculateDisplayedWavefrontMetrics(const TWavefrontResult& result, bool useSelected, double& rms, double& pv);
