/*
 * Turns a solved wavefront into what a result view shows: the coloured map with its scale bar,
 * axis ticks, table texts and the RMS and PV figures. No state is kept between calls. For the
 * picture, WavefrontMapRange supplies the value range and WavefrontMapLayout the geometry, and
 * ComposeWavefrontMapImage takes both as given. Range, picture and metrics choose their map
 * through DisplayedWavefrontMap, so the same useSelected flag must go to each of them for the
 * figures to match the image.
 */
#include "ResultsUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "OrvoRound.h"
#include "OrvoText.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A mask smaller than the map counts as outside the pupil where it ends.
bool InPupil(const TByteMask& mask, int row, int col) {
  // Only the upper bounds are tested; row and col must not be negative.
  return row < mask.Height() && col < mask.Width() && mask[row][col] != 0;
}

// Clamping comes before rounding so that the result fits a byte. NaN passes through std::clamp, so
// callers must deal with it first.
std::uint8_t ColorByte(double v) { return static_cast<std::uint8_t>(RoundHalfEvenInt(std::clamp(v, 0.0, 255.0))); }

}  // namespace

// Sizes below 1 become 1, so an image has at least one pixel. The bytes start at zero, which is
// black.
TRGB24Image CreateRGB24Image(std::int32_t width, std::int32_t height) {
  TRGB24Image image;
  image.Width = std::max(width, 1);
  image.Height = std::max(height, 1);
  // Rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and a stride of 16.
  image.Stride = (image.Width * 3 + 3) / 4 * 4;
  image.Bytes.assign(static_cast<std::size_t>(image.Stride) * static_cast<std::size_t>(image.Height), 0);
  return image;
}

// The row is not checked, and the pointer holds only until Bytes is resized.
std::uint8_t* RGB24Line(TRGB24Image& image, std::int32_t row) {
  return image.Bytes.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(image.Stride);
}

const std::uint8_t* RGB24Line(const TRGB24Image& image, std::int32_t row) {
  return image.Bytes.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(image.Stride);
}

void FillRGB24Image(TRGB24Image& image, TColor color) {
  if (image.Height <= 0 || image.Width <= 0) return;
  std::uint8_t* first = RGB24Line(image, 0);
  for (int x = 0; x < image.Width; ++x) PutRGB24Color(first, x, color);
  // The first row is copied with its padding, which is why the full stride is used.
  for (int y = 1; y < image.Height; ++y) std::memcpy(RGB24Line(image, y), first, static_cast<std::size_t>(image.Stride));
}

std::uint8_t GrayByte(double level) {
  if (std::isnan(level)) return 0;
  return ColorByte(level);
}

// Four linear ramps run from blue over cyan, green and yellow to red. For example t = 0.125 gives
// a = 0.5 and the colour (0, 128, 255), and t = 0.5 gives pure green.
TColor WavefrontMapColor(double t) {
  if (!(t >= 0)) t = 0;  // also NaN
  if (t > 1) t = 1;
  const double a = 4 * t;
  if (a < 1) return RGBToColor(0, ColorByte(255 * a), 255);
  if (a < 2) return RGBToColor(0, 255, ColorByte(255 * (2 - a)));
  if (a < 3) return RGBToColor(ColorByte(255 * (a - 2)), 255, 0);
  return RGBToColor(255, ColorByte(255 * (4 - a)), 0);
}

// Falls back to SORMap when the modal map is empty or differs in size. The reference points into
// result and lives no longer than it.
const TDoubleImage& DisplayedWavefrontMap(const TWavefrontResult& result, bool useSelected) {
  if (useSelected && result.ModalMap.Width() > 0 && result.ModalMap.SameSize(result.SORMap)) return result.ModalMap;
  return result.SORMap;
}

// NaN pixels fail both comparisons and are skipped. On false the outputs may still be infinite and
// must not be used.
bool WavefrontMapRange(const TWavefrontResult& result, bool useSelected, double& minimum, double& maximum) {
  const TDoubleImage& map = DisplayedWavefrontMap(result, useSelected);
  minimum = kInf;
  maximum = -kInf;
  if (map.Width() == 0 || map.Height() == 0) return false;
  for (int y = 0; y < map.Height(); ++y)
    for (int x = 0; x < map.Width(); ++x)
      if (InPupil(result.Mask, y, x)) {
        const double v = map[y][x];
        if (v < minimum) minimum = v;
        if (v > maximum) maximum = v;
      }
  if (std::isinf(minimum) || std::isinf(maximum)) return false;
  // A flat map is widened, 3.0 becoming 2.5 to 3.5, because the colour mapping divides by the
  // span.
  if (std::fabs(maximum - minimum) <= 1e-30) {
    minimum -= 0.5;
    maximum += 0.5;
  }
  return true;
}

// Index 0 is the maximum and 5 the minimum: for -50 to 50, index 1 gives "30.0 nm".
std::string WavefrontMapLabel(double minimum, double maximum, int index) {
  return FormatFloat("0.0", maximum - index * (maximum - minimum) / 5) + " nm";
}

// Tries steps of 1, 2, 2.5 and 5 times a power of ten, smallest first, until at most maxCount
// multiples fall in the range. For 0 to 100 and maxCount 6, step 10 gives 11 ticks and step 20
// gives 6, so 20 is taken. A non-finite limit gives no ticks.
TAxisTicks NiceAxisTicks(double lo, double hi, int maxCount) {
  TAxisTicks ticks;
  if (!std::isfinite(lo) || !std::isfinite(hi)) return ticks;
  if (hi < lo) std::swap(lo, hi);
  maxCount = std::max(maxCount, 2);
  const double span = hi - lo;
  if (span <= 0) {
    ticks.Step = 1;
    ticks.Values.push_back(lo);
  } else {
    static constexpr double kMantissas[] = {1, 2, 2.5, 5};
    // Starts one decade below the estimate so that no finer step that fits is missed.
    int exponent = static_cast<int>(std::floor(std::log10(span / maxCount))) - 1;
    double step = 0, first = 0;
    int count = 0;
    for (bool found = false; !found; ++exponent)
      for (double m : kMantissas) {
        step = m * std::pow(10.0, exponent);
        // first is a multiple of the step, not a value. The tolerance keeps a tick that lies on
        // the end of the range despite rounding.
        first = std::ceil(lo / step - 1e-9);
        count = static_cast<int>(std::floor(hi / step + 1e-9) - first) + 1;
        if (count <= maxCount) {
          found = true;
          break;
        }
      }
    ticks.Step = step;
    for (int i = 0; i < count; ++i) {
      double v = (first + i) * step;
      // Clears rounding residue so that the zero tick is not labelled as a negative zero.
      if (std::fabs(v) < step * 1e-9) v = 0;
      ticks.Values.push_back(v);
    }
  }
  // Decimals: none for steps of 1 and above, else as many as the step shows.
  int decimals = 0;
  // A step of 0.25 becomes 2.5 and then 25, so its labels get two decimals.
  for (double s = ticks.Step; decimals < 12 && std::fabs(s - std::round(s)) > 1e-9 * std::max(1.0, s); s *= 10)
    ++decimals;
  for (double v : ticks.Values) ticks.Labels.push_back(FormatFixed(v, decimals));
  return ticks;
}

// The map is the largest square that fits, centred in its area. A 400 x 300 client at scale 1 with
// labelColumn 0 leaves 281 x 284, so the side is 281, the map starts at (8, 9) and the bar at x =
// 298.
TWavefrontMapLayout WavefrontMapLayout(std::int32_t clientWidth, std::int32_t clientHeight, std::int32_t scale,
                                       std::int32_t labelColumn) {
  TWavefrontMapLayout l;
  l.Scale = std::max(scale, 1);
  const int s = l.Scale;
  l.ClientWidth = std::max(clientWidth, 1);
  l.ClientHeight = std::max(clientHeight, 1);
  const int barWidth = 24 * s, gap = 9 * s, margin = 8 * s;
  const int labels = std::max(labelColumn, 62 * s);
  int x = margin, y = margin;
  int w = l.ClientWidth - 3 * margin - barWidth - gap - labels;
  int h = l.ClientHeight - 2 * margin;
  l.HasBar = w >= 32 * s;
  // Too narrow for map and bar together: the bar and the margins are given up and the map gets the
  // whole area.
  if (!l.HasBar) {
    x = y = 0;
    w = l.ClientWidth;
    h = l.ClientHeight;
  }
  // A client area lower than the margins leaves no room at all.
  w = std::max(w, 0);
  h = std::max(h, 0);
  if (w > h) {
    x += (w - h) / 2;
    w = h;
  } else if (h > w) {
    y += (h - w) / 2;
    h = w;
  }
  l.MapX = x;
  l.MapY = y;
  l.MapSide = w;
  if (l.HasBar) {
    l.BarLeft = x + w + gap;
    l.BarTop = y;
    l.BarWidth = barWidth;
    l.BarHeight = h;
  }
  return l;
}

// Samples the nearest map pixel for each image pixel. The minimum must lie below the maximum, as
// WavefrontMapRange ensures when it returns true.
TRGB24Image ComposeWavefrontMapImage(const TWavefrontResult& result, bool useSelected, double minimum,
                                     double maximum, const TWavefrontMapLayout& layout, TColor background) {
  const TDoubleImage& map = DisplayedWavefrontMap(result, useSelected);
  TRGB24Image image = CreateRGB24Image(layout.ClientWidth, layout.ClientHeight);
  FillRGB24Image(image, background);
  const int side = layout.MapSide;
  const int w = map.Width(), h = map.Height();
  if (side > 0 && w > 0 && h > 0) {
    const double span = maximum - minimum;
    const double step = 1.0 / std::max(side - 1, 1);
    std::vector<int> columns(static_cast<std::size_t>(side));
    // Maps the first and last image columns onto the first and last map columns: with w = 101 and
    // side = 201, c = 100 reads column 50.
    for (int c = 0; c < side; ++c) columns[c] = RoundHalfEvenInt((w - 1) * c * step);
    for (int r = 0; r < side; ++r) {
      const int py = layout.MapY + r;
      if (py < 0 || py >= image.Height) continue;
      const int my = RoundHalfEvenInt((h - 1) * r * step);
      std::uint8_t* line = RGB24Line(image, py);
      for (int c = 0; c < side; ++c) {
        const int px = layout.MapX + c;
        if (px < 0 || px >= image.Width) continue;
        const int mx = columns[c];
        const double v = map[my][mx];
        if (!InPupil(result.Mask, my, mx) || std::isnan(v))
          PutRGB24Color(line, px, clBlack);
        else
          PutRGB24Color(line, px, WavefrontMapColor((v - minimum) / span));
      }
    }
  }
  if (layout.HasBar) {
    const int bh = layout.BarHeight;
    for (int p = 0; p < bh; ++p) {
      const int py = layout.BarTop + p;
      if (py < 0 || py >= image.Height) continue;
      // The top row of the bar is 1.0 (red) and the bottom row 0.0 (blue), through the same colour
      // function as the map.
      const TColor color = WavefrontMapColor(1.0 - static_cast<double>(p) / std::max(bh - 1, 1));
      std::uint8_t* line = RGB24Line(image, py);
      for (int x = layout.BarLeft; x < layout.BarLeft + layout.BarWidth; ++x)
        if (x >= 0 && x < image.Width) PutRGB24Color(line, x, color);
    }
  }
  return image;
}

std::vector<std::vector<std::string>> ZernikeGridTexts(const TWavefrontResult& result) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(result.Zernikes.size() + 1);
  // Header first, so the term Zernikes[i] is in row i + 1.
  rows.push_back({"Use", "n", "m", "Aberration / annular Zernike mode", "Coefficient [nm]"});
  for (const TZernikeCoefficient& z : result.Zernikes)
    rows.push_back({z.Included ? "YES" : "NO", IntToStr(z.N), IntToStr(z.M), z.Name, FormatFloat("0.000", z.Coefficient)});
  return rows;
}

// The first pass finds mean and extremes, the second the squared deviations. RMS is taken about
// the mean, so a constant offset does not count: 1, 2, 3 give an RMS of 0.816 and a PV of 2.
bool TryCalculateDisplayedWavefrontMetrics(const TWavefrontResult& result, bool useSelected, double& rms, double& pv,
                                           std::int64_t& nonFiniteCount, std::int64_t& validCount) {
  rms = pv = 0;
  nonFiniteCount = validCount = 0;
  const TDoubleImage& map = DisplayedWavefrontMap(result, useSelected);
  // The loops index the mask rows directly, so here its size must equal that of the map.
  if (map.Width() == 0 || map.Height() == 0 || result.Mask.Height() != map.Height()) return false;
  if (result.Mask.Width() != map.Width()) return false;
  double sum = 0, lo = kInf, hi = -kInf;
  std::int64_t valid = 0;
  for (int y = 0; y < map.Height(); ++y) {
    const double* row = map[y];
    const std::uint8_t* m = result.Mask[y];
    for (int x = 0; x < map.Width(); ++x) {
      if (m[x] == 0) continue;
      const double v = row[x];
      if (!std::isfinite(v)) {
        ++nonFiniteCount;
        continue;
      }
      sum += v;
      ++valid;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  validCount = valid;
  // Here the counts are already set, so a caller can tell a map of only non-finite pixels from an
  // empty mask.
  if (valid == 0) return false;
  const double mean = sum / static_cast<double>(valid);
  double sq = 0;
  for (int y = 0; y < map.Height(); ++y) {
    const double* row = map[y];
    const std::uint8_t* m = result.Mask[y];
    for (int x = 0; x < map.Width(); ++x)
      if (m[x] != 0 && std::isfinite(row[x])) sq += (row[x] - mean) * (row[x] - mean);
  }
  rms = std::sqrt(sq / static_cast<double>(valid));
  pv = hi - lo;
  return true;
}

bool TryCalculateDisplayedWavefrontMetrics(const TWavefrontResult& result, bool useSelected, double& rms,
                                           double& pv) {
  std::int64_t nonFinite = 0, valid = 0;
  return TryCalculateDisplayedWavefrontMetrics(result, useSelected, rms, pv, nonFinite, valid);
}

// Failure is not reported; rms and pv are then both 0.
void CalculateDisplayedWavefrontMetrics(const TWavefrontResult& result, bool useSelected, double& rms, double& pv) {
  TryCalculateDisplayedWavefrontMetrics(result, useSelected, rms, pv);
}
