#include "OrvoDebayer.h"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdint>

#include "OrvoError.h"
#include "OrvoText.h"

namespace {

constexpr const char* kModeNames[] = {"auto", "mono", "RGGB", "BGGR", "GRBG", "GBRG"};
constexpr const char* kMethodNames[] = {"bilinear", "VNG"};

// VNG directions (dx, dy), y downwards: N, E, S, W, NE, SE, SW, NW.
constexpr int kDirections[8][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};

// Parity of a two's-complement sum, also for negative sums.
int Parity(int a, int b) { return static_cast<int>((static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b)) & 1u); }

// Where each colour lies in a 3 x 3 block, in row order, as element offsets
// from the block's centre; one layout per parity of the centre.
struct TBlockLayout {
  int Count[3] = {0, 0, 0};
  std::ptrdiff_t Offset[3][9] = {};
};

struct TMosaic {
  const TDoubleImage& m;
  const TByteMask& colour;
  int w, h;
  TBlockLayout layouts[4];  // by (x and 1) + 2 (y and 1) of the centre
};

void BuildLayouts(TMosaic& s, const std::string& pattern, int xOffset, int yOffset) {
  for (int py = 0; py < 2; ++py)
    for (int px = 0; px < 2; ++px) {
      TBlockLayout& l = s.layouts[px + 2 * py];
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int k = OrvoBayerColor(pattern, xOffset, yOffset, px + dx, py + dy);
          l.Offset[k][l.Count[k]++] = static_cast<std::ptrdiff_t>(dy) * s.w + dx;
        }
    }
}

// Mean of each other colour over the clipped 3 x 3 neighbourhood; the
// pixel's own colour, and a colour missing from it, keep the value.
void BilinearStep(const TMosaic& s, int x, int y, double out[3]) {
  if (x >= 1 && y >= 1 && x < s.w - 1 && y < s.h - 1) {
    // Unclipped: the same sums, in the same order, from the block layout.
    const TBlockLayout& layout = s.layouts[(x & 1) + 2 * (y & 1)];
    const double* p = &s.m[y][x];
    const int c = s.colour[y][x];
    for (int k = 0; k < 3; ++k) {
      if (k == c) {
        out[k] = *p;
        continue;
      }
      double sum = 0.0;
      for (int j = 0; j < layout.Count[k]; ++j) sum += p[layout.Offset[k][j]];
      out[k] = sum / layout.Count[k];
    }
    return;
  }
  double sum[3] = {0, 0, 0};
  int count[3] = {0, 0, 0};
  const int y0 = std::max(0, y - 1), y1 = std::min(s.h - 1, y + 1);
  const int x0 = std::max(0, x - 1), x1 = std::min(s.w - 1, x + 1);
  for (int yy = y0; yy <= y1; ++yy) {
    const double* row = s.m[yy];
    const std::uint8_t* crow = s.colour[yy];
    for (int xx = x0; xx <= x1; ++xx) {
      sum[crow[xx]] += row[xx];
      ++count[crow[xx]];
    }
  }
  const int c = s.colour[y][x];
  const double v = s.m[y][x];
  for (int k = 0; k < 3; ++k) out[k] = (k == c || count[k] == 0) ? v : sum[k] / count[k];
}

// Variable number of gradients (Chang, Cheung and Pang 1999): the mean colour
// differences over the directions whose gradient is at most the threshold.
void VngStep(const TMosaic& s, int x, int y, double out[3]) {
  const double* p = &s.m[y][x];
  const std::ptrdiff_t w = s.w;
  auto M = [&](int dx, int dy) { return p[dy * w + dx]; };
  const double v = *p;
  const int c = s.colour[y][x];
  double g[8];
  double gMin = 1e300, gMax = -1e300;
  for (int d = 0; d < 8; ++d) {
    const int ux = kDirections[d][0], uy = kDirections[d][1];
    const int nx = -uy, ny = ux;
    g[d] = std::fabs(M(ux, uy) - M(-ux, -uy)) + std::fabs(M(2 * ux, 2 * uy) - v) +
           0.5 * (std::fabs(M(ux + nx, uy + ny) - M(-ux + nx, -uy + ny)) +
                  std::fabs(M(ux - nx, uy - ny) - M(-ux - nx, -uy - ny))) +
           0.5 * (std::fabs(M(2 * ux + nx, 2 * uy + ny) - M(nx, ny)) +
                  std::fabs(M(2 * ux - nx, 2 * uy - ny) - M(-nx, -ny)));
    gMin = std::min(gMin, g[d]);
    gMax = std::max(gMax, g[d]);
  }
  const double threshold = 1.5 * gMin + 0.5 * (gMax - gMin);
  double sum[3] = {0, 0, 0};
  int directions = 0;
  for (int d = 0; d < 8; ++d) {
    if (!(g[d] <= threshold)) continue;
    ++directions;
    // The 3 x 3 block about the neighbour; the centre pixel is entered once
    // before it, so its colour counts it twice.
    const int bx = x + kDirections[d][0], by = y + kDirections[d][1];
    const TBlockLayout& layout = s.layouts[(bx & 1) + 2 * (by & 1)];
    const double* q = &s.m[by][bx];
    for (int k = 0; k < 3; ++k) {
      double blockSum = k == c ? v : 0.0;
      for (int j = 0; j < layout.Count[k]; ++j) blockSum += q[layout.Offset[k][j]];
      const int blockCount = layout.Count[k] + (k == c ? 1 : 0);
      if (blockCount > 0) sum[k] += blockSum / blockCount;
    }
  }
  // NaN gradients pass no threshold; such a pixel falls back to bilinear.
  if (directions == 0) {
    BilinearStep(s, x, y, out);
    return;
  }
  for (int k = 0; k < 3; ++k) out[k] = k == c ? v : v + (sum[k] - sum[c]) / directions;
}

}  // namespace

bool OrvoValidBayer(const std::string& text) {
  const std::string u = UpperCase(text);
  return u == "RGGB" || u == "BGGR" || u == "GRBG" || u == "GBRG";
}

std::string OrvoBayerModeName(TOrvoBayerMode mode) {
  return mode >= obmAuto && mode <= obmGBRG ? kModeNames[mode] : kModeNames[obmAuto];
}

TOrvoBayerMode OrvoBayerModeFromName(const std::string& name) {
  for (int m = obmAuto; m <= obmGBRG; ++m)
    if (SameText(name, kModeNames[m])) return static_cast<TOrvoBayerMode>(m);
  return obmAuto;
}

std::string OrvoDebayerMethodName(TOrvoDebayerMethod method) { return kMethodNames[method == odmVNG ? 1 : 0]; }

TOrvoDebayerMethod OrvoDebayerMethodFromName(const std::string& name) {
  return SameText(name, "VNG") ? odmVNG : odmBilinear;
}

int OrvoBayerColor(const std::string& pattern, int xOffset, int yOffset, int x, int y) {
  const std::size_t index = static_cast<std::size_t>(2 * Parity(y, yOffset) + Parity(x, xOffset));
  if (index >= pattern.size()) return 1;
  const char ch = pattern[index];
  return ch == 'R' || ch == 'r' ? 0 : ch == 'B' || ch == 'b' ? 2 : 1;
}

TDoubleImage OrvoMosaicOf(const TDoubleImage& red, const TDoubleImage& green, const TDoubleImage& blue,
                          const std::string& pattern, int xOffset, int yOffset) {
  const int w = ImageWidth(red), h = ImageHeight(red);
  // A smaller plane would be read outside its rows.
  for (const TDoubleImage* p : {&green, &blue})
    if (ImageWidth(*p) < w || ImageHeight(*p) < h)
      throw EOrvoError("The green and blue planes must be at least as large as the red plane.");
  TDoubleImage mosaic = CreateImage(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = OrvoBayerColor(pattern, xOffset, yOffset, x, y);
      mosaic[y][x] = c == 0 ? red[y][x] : c == 1 ? green[y][x] : blue[y][x];
    }
  return mosaic;
}

bool OrvoDebayerImage(const TDoubleImage& mosaic, const std::string& pattern, int xOffset, int yOffset,
                      TOrvoDebayerMethod method, TDoubleImage& red, TDoubleImage& green, TDoubleImage& blue) {
  red.Clear();
  green.Clear();
  blue.Clear();
  const int w = ImageWidth(mosaic), h = ImageHeight(mosaic);
  if (!OrvoValidBayer(pattern) || w < 2 || h < 2) return false;

  TByteMask colour(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) colour[y][x] = static_cast<std::uint8_t>(OrvoBayerColor(pattern, xOffset, yOffset, x, y));
  TDoubleImage r = CreateImage(w, h, 0.0), g = CreateImage(w, h, 0.0), b = CreateImage(w, h, 0.0);
  TMosaic s{mosaic, colour, w, h, {}};
  BuildLayouts(s, pattern, xOffset, yOffset);
  const bool vng = method == odmVNG;
  double out[3];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (vng && x >= 3 && y >= 3 && x < w - 3 && y < h - 3)
        VngStep(s, x, y, out);
      else
        BilinearStep(s, x, y, out);
      r[y][x] = out[0];
      g[y][x] = out[1];
      b[y][x] = out[2];
    }
  red = std::move(r);
  green = std::move(g);
  blue = std::move(b);
  return true;
}
