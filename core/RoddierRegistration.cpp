#include "RoddierRegistration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "OrvoError.h"
#include "OrvoRound.h"

namespace {

bool IsFiniteRectImage(const TDoubleImage& img) {
  if (img.Empty()) return false;
  for (double v : img)
    if (!std::isfinite(v)) return false;
  return true;
}

TDoubleImage CropImage(const TDoubleImage& img, int x0, int y0, int w, int h) {
  if (x0 < 0 || y0 < 0 || w <= 0 || h <= 0 || x0 + w > img.Width() || y0 + h > img.Height())
    throw EOrvoError("Invalid image crop.");
  TDoubleImage out(w, h, 0.0);
  for (int y = 0; y < h; ++y) std::copy(img[y0 + y] + x0, img[y0 + y] + x0 + w, out[y]);
  return out;
}

double BilinearOrFill(const TDoubleImage& img, double x, double y, double fill) {
  double value = fill;
  SampleBilinear(img, x, y, value);
  return value;
}

// The correlation region of one margin with the INTRA gradient centred on its
// mean: the per-shift work is then three running sums over the sampled EXTRA
// gradient, sum(a'b), sum(b), sum(b^2).
struct TCorrelationRegion {
  int Lo = 0, Hi = -1;  // rows and columns Lo..Hi
  double Count = 0.0;
  double SumA = 0.0;   // sum of a - mean (0 up to rounding)
  double SumAA = 0.0;  // sum of (a - mean)^2
  TDoubleImage Centred;

  TCorrelationRegion(const TDoubleImage& ga, int margin) {
    const int side = ga.Width();
    const int m = margin < 3 ? 2 : margin;
    Lo = m;
    Hi = side - m - 1;
    if (Hi < Lo) return;
    const int n = Hi - Lo + 1;
    Count = static_cast<double>(n) * n;
    double mean = 0.0;
    for (int y = Lo; y <= Hi; ++y)
      for (int x = Lo; x <= Hi; ++x) mean += ga[y][x];
    mean /= Count;  // InteriorMean
    Centred = TDoubleImage(side, side, 0.0);
    for (int y = Lo; y <= Hi; ++y)
      for (int x = Lo; x <= Hi; ++x) {
        const double d = ga[y][x] - mean;
        Centred[y][x] = d;
        SumA += d;
        SumAA += d * d;
      }
  }
  bool Empty() const { return Hi < Lo; }

  // Pearson correlation from the sums; -1 for an empty region or a flat image.
  double Correlation(double sab, double sb, double sbb) const {
    if (Empty()) return -1.0;
    const double bMean = sb / Count;
    const double cov = sab - bMean * SumA;
    const double varB = sbb - sb * bMean;
    if (SumAA <= 1e-30 || varB <= 1e-30) return -1.0;
    return cov / std::sqrt(SumAA * varB);
  }
};

struct TSums {
  double AB = 0.0, B = 0.0, BB = 0.0;
};

// Two doubles per operation (an SSE2 register, baseline on x86-64); the dot
// product runs four of them side by side so no add waits for the previous one.
typedef double TPair __attribute__((vector_size(16)));

inline TPair LoadPair(const double* p) {
  TPair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline double SumPairs(TPair a, TPair b) { return (a[0] + b[0]) + (a[1] + b[1]); }

// sum(a b) over n contiguous values, four independent chains.
inline double RowDot(const double* a, const double* b, int n) {
  TPair s0 = {0, 0}, s1 = s0, s2 = s0, s3 = s0;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    s0 += LoadPair(a + i) * LoadPair(b + i);
    s1 += LoadPair(a + i + 2) * LoadPair(b + i + 2);
    s2 += LoadPair(a + i + 4) * LoadPair(b + i + 4);
    s3 += LoadPair(a + i + 6) * LoadPair(b + i + 6);
  }
  double t = 0.0;
  for (; i < n; ++i) t += a[i] * b[i];
  return SumPairs(s0 + s2, s1 + s3) + t;
}

struct TShift {
  double Dx = 0.0, Dy = 0.0, Score = -std::numeric_limits<double>::infinity();
};

// Whole-pixel search over |dx|, |dy| <= r, dy outer and dx inner, the first
// strictly greatest correlation winning. Rows are the outer loop inside one
// dy so that both rows stay in cache for all dx; sum(b) and sum(b^2) of a row
// segment come from running sums along the EXTRA rows, so the inner loop is
// a plain dot product.
TShift SearchIntegerShift(const TDoubleImage& ga, const TDoubleImage& gb, int maxShift) {
  const int side = ga.Width();
  const int r = std::min(maxShift, side / 4);
  const TCorrelationRegion region(ga, r + 3);
  TDoubleImage run1(side + 1, side, 0.0), run2(side + 1, side, 0.0);  // run[y][x] = sum of row y before x
  for (int y = 0; y < side; ++y) {
    const double* g = gb[y];
    double* p1 = run1[y];
    double* p2 = run2[y];
    for (int x = 0; x < side; ++x) {
      p1[x + 1] = p1[x] + g[x];
      p2[x + 1] = p2[x] + g[x] * g[x];
    }
  }
  TShift best;  // (0, 0) with -infinity
  const int count = 2 * r + 1;
  std::vector<TSums> sums(static_cast<std::size_t>(count));
  for (int dy = -r; dy <= r; ++dy) {
    std::fill(sums.begin(), sums.end(), TSums{});
    for (int y = region.Lo; y <= region.Hi; ++y) {
      const int yb = y - dy;
      if (yb < 0 || yb > side - 2) continue;  // outside the interpolable rows: fill 0
      const double* a = region.Centred[y];
      const double* b = gb[yb];
      const double* p1 = run1[yb];
      const double* p2 = run2[yb];
      for (int k = 0; k < count; ++k) {
        const int dx = k - r;
        // Source columns x - dx must lie in 0..side-2 (the bilinear rule).
        const int lo = std::max(region.Lo, dx), hi = std::min(region.Hi, side - 2 + dx);
        if (hi < lo) continue;
        TSums& s = sums[k];
        s.AB += RowDot(a + lo, b + lo - dx, hi - lo + 1);
        s.B += p1[hi - dx + 1] - p1[lo - dx];
        s.BB += p2[hi - dx + 1] - p2[lo - dx];
      }
    }
    for (int k = 0; k < count; ++k) {
      const double c = region.Correlation(sums[k].AB, sums[k].B, sums[k].BB);
      if (c > best.Score) best = {static_cast<double>(k - r), static_cast<double>(dy), c};
    }
  }
  return best;
}

// Sub-pixel grid around the whole-pixel winner, dy outer and dx inner, first
// strictly greatest wins. Per dy the EXTRA gradient is interpolated
// vertically once (rows V). A dx with fraction f between the columns
// flx and flx + 1 then samples b = (1 - f) V[x + flx] + f V[x + flx + 1], so
// its three sums follow from sums that depend on flx only:
//   sum(a b)   = (1 - f) sum(a V0) + f sum(a V1)
//   sum(b)     = (1 - f) sum(V0) + f sum(V1)
//   sum(b^2)   = (1 - f)^2 sum(V0^2) + 2 f (1 - f) sum(V0 V1) + f^2 sum(V1^2)
// The grid of 41 x 41 points needs one pair of dot products per row and flx
// (three values of flx for a radius of 1 px) instead of one bilinear pass per
// point; the running sums along the rows of V give the rest.
TShift SearchSubPixelShift(const TDoubleImage& ga, const TDoubleImage& gb, const TShift& start, int subPixelRadius,
                           double step) {
  const int side = ga.Width();
  const double radius = std::max(subPixelRadius, 0);
  if (!(step > 0.0)) step = 0.05;
  const double q = radius / step;
  const long long n = q < 1e9 ? RoundHalfEven(q) : 1000000000LL;
  const int margin = static_cast<int>(
      std::min(std::ceil(radius + std::max(std::fabs(start.Dx), std::fabs(start.Dy)) + 3.0), 1e9));
  const TCorrelationRegion region(ga, margin);
  const std::size_t count = static_cast<std::size_t>(2 * n + 1);

  // Per dx: the value, the column offset flx = floor(-dx) and its fraction.
  std::vector<double> dxs(count), fxs(count);
  std::vector<int> flxs(count);
  int flxMin = 0, flxMax = 0;
  for (long long j = -n; j <= n; ++j) {
    const std::size_t k = static_cast<std::size_t>(j + n);
    dxs[k] = start.Dx + static_cast<double>(j) * step;
    const double f = std::floor(-dxs[k]);
    flxs[k] = static_cast<int>(std::clamp(f, -2.0 * side, 2.0 * side));
    fxs[k] = -dxs[k] - f;
    if (j == -n || flxs[k] < flxMin) flxMin = flxs[k];
    if (j == -n || flxs[k] > flxMax) flxMax = flxs[k];
  }
  const std::size_t offsets = static_cast<std::size_t>(flxMax - flxMin + 1);

  struct TOffsetSums {
    bool Used = false;
    double AV0 = 0, AV1 = 0, V0 = 0, V1 = 0, V00 = 0, V01 = 0, V11 = 0;
  };
  std::vector<TOffsetSums> rowSums(offsets);
  TShift best{start.Dx, start.Dy, -std::numeric_limits<double>::infinity()};
  std::vector<TSums> sums(count);
  const int rows = std::max(side - 1, 1);
  TDoubleImage vert(side, rows, 0.0);
  TDoubleImage run(side + 1, rows, 0.0), run2(side + 1, rows, 0.0), runNext(side + 1, rows, 0.0);
  for (long long i = -n; i <= n; ++i) {
    const double dy = start.Dy + static_cast<double>(i) * step;
    const double fl = std::floor(-dy);
    const int fly = static_cast<int>(std::clamp(fl, -2.0 * side, 2.0 * side));
    const double fy = -dy - fl, gy = 1.0 - fy;
    // Rows iy = 0..side-2 of the vertically interpolated gradient and their
    // running sums of v, v^2 and v[x] v[x + 1].
    for (int iy = 0; iy + 1 < side; ++iy) {
      const double* r0 = gb[iy];
      const double* r1 = gb[iy + 1];
      double* v = vert[iy];
      for (int x = 0; x < side; ++x) v[x] = gy * r0[x] + fy * r1[x];
      double* p1 = run[iy];
      double* p2 = run2[iy];
      double* p3 = runNext[iy];
      for (int x = 0; x < side; ++x) {
        p1[x + 1] = p1[x] + v[x];
        p2[x + 1] = p2[x] + v[x] * v[x];
        p3[x + 1] = p3[x] + (x + 1 < side ? v[x] * v[x + 1] : 0.0);
      }
    }
    std::fill(sums.begin(), sums.end(), TSums{});
    for (int y = region.Lo; y <= region.Hi; ++y) {
      const int iy = y + fly;
      if (iy < 0 || iy > side - 2) continue;  // outside the interpolable rows: fill 0
      const double* a = region.Centred[y];
      const double* v = vert[iy];
      const double* p1 = run[iy];
      const double* p2 = run2[iy];
      const double* p3 = runNext[iy];
      for (std::size_t u = 0; u < offsets; ++u) {
        const int d = flxMin + static_cast<int>(u);
        // Columns whose source cell x + d, x + d + 1 lies inside the row.
        const int lo = std::max(region.Lo, -d), hi = std::min(region.Hi, side - 2 - d);
        TOffsetSums& o = rowSums[u];
        o.Used = hi >= lo;
        if (!o.Used) continue;
        const int len = hi - lo + 1;
        o.AV0 = RowDot(a + lo, v + lo + d, len);
        o.AV1 = RowDot(a + lo, v + lo + d + 1, len);
        o.V0 = p1[hi + d + 1] - p1[lo + d];
        o.V1 = p1[hi + d + 2] - p1[lo + d + 1];
        o.V00 = p2[hi + d + 1] - p2[lo + d];
        o.V11 = p2[hi + d + 2] - p2[lo + d + 1];
        o.V01 = p3[hi + d + 1] - p3[lo + d];
      }
      for (std::size_t k = 0; k < count; ++k) {
        const TOffsetSums& o = rowSums[static_cast<std::size_t>(flxs[k] - flxMin)];
        if (!o.Used) continue;
        const double f = fxs[k], g = 1.0 - f;
        TSums& s = sums[k];
        s.AB += g * o.AV0 + f * o.AV1;
        s.B += g * o.V0 + f * o.V1;
        s.BB += g * g * o.V00 + 2.0 * g * f * o.V01 + f * f * o.V11;
      }
    }
    for (std::size_t k = 0; k < count; ++k) {
      const double c = region.Correlation(sums[k].AB, sums[k].B, sums[k].BB);
      if (c > best.Score) best = {dxs[k], dy, c};
    }
  }
  return best;
}

// The integer part of a real crop size, safe for any value.
int FloorToInt(double v) {
  if (!(v > -1e9)) return -1000000000;
  if (v > 1e9) return 1000000000;
  return static_cast<int>(std::floor(v));
}

}  // namespace

TDoubleImage GradientMagnitudeImage(const TDoubleImage& img) {
  const int w = img.Width(), h = img.Height();
  TDoubleImage g(w, h, 0.0);
  for (int y = 1; y < h - 1; ++y) {
    const double* up = img[y - 1];
    const double* row = img[y];
    const double* down = img[y + 1];
    double* out = g[y];
    for (int x = 1; x < w - 1; ++x) {
      const double gy = (down[x] - up[x]) / 2.0;
      const double gx = (row[x + 1] - row[x - 1]) / 2.0;
      out[x] = std::sqrt(gy * gy + gx * gx);
    }
  }
  return g;
}

bool MeasureDefocusedDisk(const TDoubleImage& image, TDefocusedDiskMeasurement& m) {
  m = TDefocusedDiskMeasurement{};
  if (!IsFiniteRectImage(image)) return false;
  const int w = image.Width(), h = image.Height();
  if (w <= 15 || h <= 15) return false;

  double sum = 0.0, count = 0.0, maxValue = -std::numeric_limits<double>::infinity();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = image[y][x];
      maxValue = std::max(maxValue, v);
      if (x < 5 || y < 5 || x >= w - 5 || y >= h - 5) {
        sum += v;
        count += 1.0;
      }
    }
  const double b = sum / count;
  const double peak = std::max(maxValue - b, 0.0);
  if (peak <= 0.0) return false;

  const double t = b + 0.18 * peak;
  double sw = 0.0, swx = 0.0, swy = 0.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double wgt = std::max(image[y][x] - t, 0.0);
      sw += wgt;
      swx += wgt * x;
      swy += wgt * y;
    }
  if (sw <= 0.0) return false;
  const double cx = swx / sw, cy = swy / sw;

  TDoubleVector xs, ys;
  for (int k = 0; k < 96; ++k) {
    const double theta = 2.0 * M_PI * k / 96.0;
    const double c = std::cos(theta), s = std::sin(theta);
    // Longest ray that stays between rows 1 and H - 2 and columns 1 and W - 2.
    const double len = std::min({(cy - 1.0) / std::max(-s, 1e-12), (h - 2.0 - cy) / std::max(s, 1e-12),
                                 (cx - 1.0) / std::max(-c, 1e-12), (w - 2.0 - cx) / std::max(c, 1e-12)});
    if (!(len >= 10.0)) continue;
    double prev = BilinearOrFill(image, cx, cy, b);
    double edge = 0.0;
    for (int i = 1; 0.5 * i < len; ++i) {
      const double tt = 0.5 * i;
      const double v = BilinearOrFill(image, cx + tt * c, cy + tt * s, b);
      // The outermost crossing wins: a bright hole in a dark ring must not cut the ray short.
      if (prev >= t && v < t) edge = (tt - 0.5) + 0.5 * (prev - t) / std::max(prev - v, 1e-12);
      prev = v;
    }
    if (edge > 5.0) {
      xs.push_back(cx + edge * c);
      ys.push_back(cy + edge * s);
    }
  }
  const int n = static_cast<int>(xs.size());
  if (n < 48) return false;

  double mx = 0.0, my = 0.0, mz = 0.0;
  for (int i = 0; i < n; ++i) {
    mx += xs[i];
    my += ys[i];
    mz += xs[i] * xs[i] + ys[i] * ys[i];
  }
  mx /= n;
  my /= n;
  mz /= n;
  double suu = 0, suv = 0, svv = 0, suw = 0, svw = 0;
  for (int i = 0; i < n; ++i) {
    const double u = xs[i] - mx, v = ys[i] - my, z = xs[i] * xs[i] + ys[i] * ys[i] - mz;
    suu += u * u;
    suv += u * v;
    svv += v * v;
    suw += u * z;
    svw += v * z;
  }
  const double det = suu * svv - suv * suv;
  if (!(det > 1e-9)) return false;
  m.CenterX = (suw * svv - svw * suv) / (2.0 * det);
  m.CenterY = (svw * suu - suw * suv) / (2.0 * det);
  double sumD = 0.0;
  for (int i = 0; i < n; ++i) sumD += std::hypot(xs[i] - m.CenterX, ys[i] - m.CenterY);
  m.Radius = sumD / n;
  m.SampleCount = n;
  double sum2 = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = std::hypot(xs[i] - m.CenterX, ys[i] - m.CenterY) - m.Radius;
    sum2 += d * d;
  }
  m.EdgeScatter = std::sqrt(sum2 / std::max(n - 3, 1));
  if (!(m.Radius > 4.0 && m.CenterX - m.Radius > 2.0 && m.CenterY - m.Radius > 2.0 && m.CenterX + m.Radius < w - 3.0 &&
        m.CenterY + m.Radius < h - 3.0))
    return false;
  m.Diameter = 2.0 * m.Radius;
  m.DiameterSigma = 2.0 * m.EdgeScatter / std::sqrt(static_cast<double>(n));
  return true;
}

TRegistrationResult RegisterAndCrop(const TDoubleImage& intra, const TDoubleImage& extra, std::int32_t maxShiftPx,
                                    std::int32_t subPixelRadius, std::int32_t cropMargin, double subPixelStep) {
  if (!IsFiniteRectImage(intra) || !IsFiniteRectImage(extra))
    throw EOrvoError("Images must be rectangular and must not contain NaN/Inf.");
  if (maxShiftPx < 0) throw EOrvoError("MaxShiftPx must be non-negative.");
  if (!(subPixelStep > 0.0)) throw EOrvoError("SubPixelStep must be positive.");
  const int side = std::min({intra.Width(), intra.Height(), extra.Width(), extra.Height()});  // CommonSquareSide
  if (side < 16) throw EOrvoError("The images are too small for registration.");

  // CropPairToCommonSquare
  const TDoubleImage a = CropImage(intra, (intra.Width() - side) / 2, (intra.Height() - side) / 2, side, side);
  const TDoubleImage b = CropImage(extra, (extra.Width() - side) / 2, (extra.Height() - side) / 2, side, side);
  const TDoubleImage ga = GradientMagnitudeImage(a);
  const TDoubleImage gb = GradientMagnitudeImage(b);

  const TShift whole = SearchIntegerShift(ga, gb, maxShiftPx);
  const TShift fine = SearchSubPixelShift(ga, gb, whole, std::max(subPixelRadius, 0), subPixelStep);

  TRegistrationResult res;
  res.ShiftX = fine.Dx;
  res.ShiftY = fine.Dy;
  res.Score = fine.Score;

  TDefocusedDiskMeasurement da, db;
  if (!MeasureDefocusedDisk(a, da)) throw EOrvoError("Cannot determine the INTRA disk center.");
  if (!MeasureDefocusedDisk(b, db)) throw EOrvoError("Cannot determine the EXTRA disk center.");
  res.IntraCenterX = da.CenterX;
  res.IntraCenterY = da.CenterY;
  res.ExtraCenterX = db.CenterX;
  res.ExtraCenterY = db.CenterY;
  res.IntraRadius = da.Radius;
  res.CenterMismatch = std::hypot(da.CenterX - (db.CenterX + res.ShiftX), da.CenterY - (db.CenterY + res.ShiftY));

  const double m = std::max(cropMargin, 2);
  const double cxA = da.CenterX, cyA = da.CenterY;
  const double cxB = cxA - res.ShiftX, cyB = cyA - res.ShiftY;
  const double hA = std::min({a.Width() - 1 - cxA - m, a.Height() - 1 - cyA - m, cxA - m, cyA - m});
  const double hB = std::min({b.Width() - 1 - cxB - m, b.Height() - 1 - cyB - m, cxB - m, cyB - m});
  const int k = FloorToInt(std::min(hA, hB));
  if (k < 8) throw EOrvoError("No sufficiently large common centered crop remains.");  // side 2k + 1 < 16
  const int n = 2 * k + 1;
  res.IntraImage = TDoubleImage(n, n, 0.0);
  res.ExtraImage = TDoubleImage(n, n, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = j - k + cxA, y = i - k + cyA;
      res.IntraImage[i][j] = BilinearOrFill(a, x, y, 0.0);
      res.ExtraImage[i][j] = BilinearOrFill(b, x - res.ShiftX, y - res.ShiftY, 0.0);
    }
  return res;
}

TDoubleImage CenterCropSquare(const TDoubleImage& image, int margin) {
  if (!IsFiniteRectImage(image)) throw EOrvoError("Invalid image for cropping.");
  const int w = image.Width(), h = image.Height();
  const long long side = static_cast<long long>(std::min(w, h)) - 2LL * std::max(margin, 0);
  if (side < 8) throw EOrvoError("The image is too small after cropping.");
  const int s = static_cast<int>(side);
  return CropImage(image, (w - s) / 2, (h - s) / 2, s, s);
}

TDoubleImage ShiftImageBilinear(const TDoubleImage& image, double dx, double dy, double fill) {
  if (!IsFiniteRectImage(image)) throw EOrvoError("Invalid image for shifting.");
  const int w = image.Width(), h = image.Height();
  TDoubleImage out(w, h, fill);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[y][x] = BilinearOrFill(image, x - dx, y - dy, fill);
  return out;
}

TDoubleImage CropCommonAreaAfterShift(const TDoubleImage& image, int margin, double dx, double dy) {
  const int w = image.Width(), h = image.Height();
  const double mg = margin;
  // Columns and rows whose shifted source position stays interpolable.
  const int x0 = FloorToInt(std::max({std::ceil(dx), 0.0, mg}));
  const int x1 = FloorToInt(std::min({std::floor(w - 2 + dx), w - 1.0, w - 1.0 - mg}));
  const int y0 = FloorToInt(std::max({std::ceil(dy), 0.0, mg}));
  const int y1 = FloorToInt(std::min({std::floor(h - 2 + dy), h - 1.0, h - 1.0 - mg}));
  const int aw = x1 - x0 + 1, ah = y1 - y0 + 1;
  const int side = std::min(aw, ah);
  if (side < 16) throw EOrvoError("No sufficiently large common area remains after registration.");
  return CropImage(image, x0 + (aw - side) / 2, y0 + (ah - side) / 2, side, side);
}
