/*
 * Computes wavefront maps and image pairs from closed formulas, and measures maps over a mask.
 * HandZernike gives one value per point and HandZernikeMap samples it over the mask.
 * NeumannLaplacian turns such a map into neighbour differences, and PairFromCurvatureSignal turns
 * a signal into two intensities. The mask sets the loop bounds in the statistics and the pair
 * builder, so the maps passed with it must cover its size.
 */
#include "SyntheticWavefront.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

double HandZernike(int n, int m, double x, double y, double cx, double cy, double radius) {
  const double u = (x - cx) / radius;
  const double v = (y - cy) / radius;
  const double r2 = u * u + v * v;
  const double r = std::sqrt(r2);
  const double t = std::atan2(v, u);
  const double s2 = std::sqrt(2.0);
  // The sign of m picks the angular factor: m = 2 gives cos(2t), m = -2 gives sin(2t). The
  // negation keeps the frequency positive.
  auto ang = [&](int mm) { return mm > 0 ? std::cos(mm * t) : std::sin(-mm * t); };
  const int am = std::abs(m);
  double radial = 0;
  // The key joins n and |m| as decimal digits, so (4, -2) and (4, 2) both reach case 42 and share
  // one radial polynomial.
  switch (n * 10 + am) {
    case 0: radial = 1; break;
    case 11: radial = r; break;
    case 20: radial = 2 * r2 - 1; break;
    case 22: radial = r2; break;
    case 31: radial = (3 * r2 - 2) * r; break;
    case 33: radial = r2 * r; break;
    case 40: radial = 6 * r2 * r2 - 6 * r2 + 1; break;
    case 42: radial = (4 * r2 - 3) * r2; break;
    case 44: radial = r2 * r2; break;
    case 51: radial = (10 * r2 * r2 - 12 * r2 + 3) * r; break;
    case 53: radial = (5 * r2 - 4) * r2 * r; break;
    case 55: radial = r2 * r2 * r; break;
    case 60: radial = 20 * r2 * r2 * r2 - 30 * r2 * r2 + 12 * r2 - 1; break;
    case 62: radial = (15 * r2 * r2 - 20 * r2 + 6) * r2; break;
    case 64: radial = (6 * r2 - 5) * r2 * r2; break;
    case 66: radial = r2 * r2 * r2; break;
    default: throw std::invalid_argument("HandZernike: unsupported mode");
  }
  // The square-root factors give each mode unit RMS over the full disc, not over an annulus. Z(2,
  // 0) is therefore sqrt(3), about 1.73, at the rim.
  if (m == 0) return std::sqrt(n + 1.0) * radial;
  return s2 * std::sqrt(n + 1.0) * radial * ang(m);
}

TDoubleImage HandZernikeMap(const TByteMask& mask, int n, int m, double amplitude, double cx, double cy,
                            double radius) {
  TDoubleImage map(mask.Width(), mask.Height(), 0.0);
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) map[y][x] = amplitude * HandZernike(n, m, x, y, cx, cy, radius);
  return map;
}

TDoubleImage NeumannLaplacian(const TDoubleImage& map, const TByteMask& mask) {
  const int w = map.Width(), h = map.Height();
  TDoubleImage out(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!mask[y][x]) continue;
      double s = 0;
      const int dx[4] = {-1, 1, 0, 0}, dy[4] = {0, 0, -1, 1};
      for (int k = 0; k < 4; ++k) {
        const int xx = x + dx[k], yy = y + dy[k];
        // A missing neighbour adds nothing, which amounts to zero slope across the mask edge. Each
        // in-mask pair enters twice with opposite signs, so the output sums to zero over the mask.
        // A pixel of value 1 with just two in-mask neighbours, 3 and 4, gets 2 + 3 = 5.
        if (xx < 0 || yy < 0 || xx >= w || yy >= h || !mask[yy][xx]) continue;
        s += map[yy][xx] - map[y][x];
      }
      out[y][x] = s;
    }
  return out;
}

double MaskMean(const TDoubleImage& map, const TByteMask& mask) {
  double s = 0, n = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) s += map[y][x], n += 1;
  // An empty mask yields 0 instead of dividing 0 by 0.
  return n > 0 ? s / n : 0.0;
}

double MaskMaxAbsDiff(const TDoubleImage& a, const TDoubleImage& b, const TByteMask& mask) {
  double d = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) d = std::max(d, std::fabs(a[y][x] - b[y][x]));
  return d;
}

double MaskMaxAbs(const TDoubleImage& a, const TByteMask& mask) {
  double d = 0;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) d = std::max(d, std::fabs(a[y][x]));
  return d;
}

TDoubleImage MaskRemoveMean(const TDoubleImage& map, const TByteMask& mask) {
  const double mean = MaskMean(map, mask);
  TDoubleImage out(map.Width(), map.Height(), 0.0);
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) out[y][x] = map[y][x] - mean;
  return out;
}

void PairFromCurvatureSignal(const TDoubleImage& signal, const TByteMask& mask, double level, TDoubleImage& intra,
                             TDoubleImage& extra) {
  // Both outputs are replaced before signal is read, so signal must be a separate image from
  // either.
  intra = TDoubleImage(signal.Width(), signal.Height(), 0.0);
  extra = TDoubleImage(signal.Width(), signal.Height(), 0.0);
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) {
        // The two values always add up to 2 x level, which makes the normalised difference exact:
        // level 1000 and signal 0.2 give 900 and 1100, and 2 x 200 / 2000 = 0.2.
        intra[y][x] = level * (1 - signal[y][x] / 2);
        extra[y][x] = level * (1 + signal[y][x] / 2);
      }
}
