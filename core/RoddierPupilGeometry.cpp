#include "RoddierPupilGeometry.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "RoddierCore.h"

namespace {

constexpr int kRayCount = 180;
constexpr double kRayStep = 0.25;

// Median of a copy (selection instead of a full sort gives the same value);
// the caller's order is kept.
double MedianOf(TDoubleVector values) {
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  const std::size_t mid = n / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end(), LessNaNLast);
  const double upper = values[mid];
  if (n % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), LessNaNLast);
  return 0.5 * (lower + upper);
}

double MedianOfThree(double a, double b, double c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

struct TRay {
  const TDoubleImage& Img;
  double Cx, Cy, Cos, Sin;

  // Median of the samples at r - 0.5, r and r + 0.5: a small median filter
  // along the ray that keeps a single hot pixel from passing for the disc.
  bool SampleAlongRay(double r, double& value) const {
    double a, b, c;
    if (!SampleBilinear(Img, Cx + (r - 0.5) * Cos, Cy + (r - 0.5) * Sin, a)) return false;
    if (!SampleBilinear(Img, Cx + r * Cos, Cy + r * Sin, b)) return false;
    if (!SampleBilinear(Img, Cx + (r + 0.5) * Cos, Cy + (r + 0.5) * Sin, c)) return false;
    value = MedianOfThree(a, b, c);
    return true;
  }
};

// First row/column index of a search box, clipped to 0..last. The d^2 test of
// the caller decides membership, so clipping an empty box is harmless.
int ClampIndex(double v, int last) {
  if (!(v >= 0.0)) return 0;
  if (v >= static_cast<double>(last)) return last;
  return static_cast<int>(v);
}

// Outermost confirmed half-level crossing of one ray; false when the ray gives
// no edge point.
bool FindRayEdge(const TRay& ray, double radius, double obstruction, double halfLevel, double farthest, double& ex,
                 double& ey) {
  double r = 1.4 * radius;
  const double rMin = std::max((obstruction + 0.1) * radius, 0.5 * radius);
  double v = 0.0;
  // Positions beyond the farthest image corner are never sampled: skip them
  // in whole steps (exact, the step is a power of two).
  const double stop = std::max(farthest, rMin);
  if (r > stop + kRayStep) r -= std::floor((r - stop) / kRayStep) * kRayStep;
  bool defined = ray.SampleAlongRay(r, v);
  while (r > rMin && !defined) {
    r -= kRayStep;
    defined = ray.SampleAlongRay(r, v);
  }
  if (!defined) return false;
  double vOut = v;
  while (vOut >= halfLevel) {
    r += kRayStep;
    if (r > 3.0 * radius) return false;
    if (!ray.SampleAlongRay(r, v)) return false;
    vOut = v;
  }
  // vOut lies below the half level at r; walk inward to the first sample at
  // or above it that two samples further in confirm.
  r -= kRayStep;
  while (r > rMin) {
    double vIn;
    if (!ray.SampleAlongRay(r, vIn)) return false;
    double a, b;
    if (vIn >= halfLevel && ray.SampleAlongRay(r - 0.5, a) && ray.SampleAlongRay(r - 1.0, b) && a >= halfLevel &&
        b >= halfLevel) {
      const double re = (vIn == vOut) ? r : r + kRayStep * (vIn - halfLevel) / (vIn - vOut);
      ex = ray.Cx + re * ray.Cos;
      ey = ray.Cy + re * ray.Sin;
      return true;
    }
    vOut = vIn;
    r -= kRayStep;
  }
  return false;
}

struct TPassCircle {
  double Cx, Cy, R;
};

// One pass of plateau, half level, edge points and clipped fit from the
// current circle; false with the reason set on failure.
bool MeasurePass(const TDoubleImage& img, double o, TPassCircle& circle, TDiscMeasurement& m) {
  const int w = img.Width(), h = img.Height();
  const double cx = circle.Cx, cy = circle.Cy, R = circle.R;

  // Plateau annulus.
  const double rIn = R * (o + 0.15 * (1.0 - o));
  const double rOut = 0.75 * R;
  const double rIn2 = rIn * rIn, rOut2 = rOut * rOut;
  TDoubleVector plateau;
  const int y0 = ClampIndex(std::floor(cy - rOut), h - 1), y1 = ClampIndex(std::ceil(cy + rOut), h - 1);
  const int x0 = ClampIndex(std::floor(cx - rOut), w - 1), x1 = ClampIndex(std::ceil(cx + rOut), w - 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 >= rIn2 && d2 <= rOut2) plateau.push_back(img[y][x]);
    }
  if (plateau.size() < 20) {
    m.Reason = "plateau region too small";
    return false;
  }
  m.Plateau = MedianOf(plateau);
  const double t = std::max(3.0 * m.BackgroundSigma, 1e-12);
  if (!(t < m.Plateau - m.Background)) {
    m.Reason = "plateau not above background";
    return false;
  }
  m.HalfLevel = m.Background + 0.5 * (m.Plateau - m.Background);

  // Edge points.
  double farthest = 0.0;
  for (double px : {0.0, w - 1.0})
    for (double py : {0.0, h - 1.0}) farthest = std::max(farthest, std::hypot(px - cx, py - cy));
  farthest += 1.0;
  TDoubleVector xs, ys;
  xs.reserve(kRayCount);
  ys.reserve(kRayCount);
  m.RejectedPoints = 0;
  for (int k = 0; k < kRayCount; ++k) {
    const double theta = 2.0 * M_PI * k / kRayCount;
    const TRay ray{img, cx, cy, std::cos(theta), std::sin(theta)};
    double ex, ey;
    if (FindRayEdge(ray, R, o, m.HalfLevel, farthest, ex, ey)) {
      xs.push_back(ex);
      ys.push_back(ey);
    } else {
      ++m.RejectedPoints;
    }
  }
  const int n = static_cast<int>(xs.size());
  if (n < 30) {
    m.Reason = "too few edge points";
    return false;
  }

  // Fit with iterative clipping at max(3 rms, 0.15 px).
  TBoolArray use(static_cast<std::size_t>(n), true);
  double fcx = 0.0, fcy = 0.0, fr = 0.0, rms = 0.0;
  for (int fit = 1; fit <= 5; ++fit) {
    if (!FitCircleAlgebraic(xs, ys, use, fcx, fcy, fr)) {
      m.Reason = "circle fit failed";
      return false;
    }
    TDoubleVector residual(static_cast<std::size_t>(n));
    double sum2 = 0.0;
    int used = 0;
    for (int i = 0; i < n; ++i) {
      residual[i] = std::hypot(xs[i] - fcx, ys[i] - fcy) - fr;
      if (use[i]) {
        sum2 += residual[i] * residual[i];
        ++used;
      }
    }
    rms = std::sqrt(sum2 / std::max(used - 3, 1));
    const double limit = std::max(3.0 * rms, 0.15);
    int changed = 0;
    for (int i = 0; i < n; ++i) {
      const bool keep = std::fabs(residual[i]) <= limit;
      if (keep != use[i]) ++changed;
      use[i] = keep;
    }
    if (changed == 0) break;
  }
  int kept = 0;
  for (bool b : use)
    if (b) ++kept;
  if (kept < 30) {
    m.Reason = "too few edge points after clipping";
    return false;
  }
  m.EdgePoints = kept;
  m.RejectedPoints += n - kept;
  m.EdgeScatter = rms;
  circle = {fcx, fcy, fr};
  return true;
}

}  // namespace

bool FitCircleAlgebraic(const TDoubleVector& xs, const TDoubleVector& ys, const TBoolArray& use, double& cx,
                        double& cy, double& r) {
  const std::size_t n = std::min({xs.size(), ys.size(), use.size()});
  double a[3][4] = {};
  int count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!use[i]) continue;
    const double row[3] = {xs[i], ys[i], 1.0};
    const double rhs = -(xs[i] * xs[i] + ys[i] * ys[i]);
    for (int p = 0; p < 3; ++p) {
      for (int q = 0; q < 3; ++q) a[p][q] += row[p] * row[q];
      a[p][3] += row[p] * rhs;
    }
    ++count;
  }
  if (count < 6) return false;
  // Gauss-Jordan with partial pivoting.
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row)
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    if (!(std::fabs(a[pivot][col]) >= 1e-12)) return false;
    if (pivot != col)
      for (int q = 0; q < 4; ++q) std::swap(a[pivot][q], a[col][q]);
    const double inv = 1.0 / a[col][col];
    for (int q = 0; q < 4; ++q) a[col][q] *= inv;
    for (int row = 0; row < 3; ++row) {
      if (row == col) continue;
      const double f = a[row][col];
      for (int q = 0; q < 4; ++q) a[row][q] -= f * a[col][q];
    }
  }
  const double D = a[0][3], E = a[1][3], F = a[2][3];
  const double fcx = -D / 2.0, fcy = -E / 2.0;
  const double r2 = fcx * fcx + fcy * fcy - F;
  if (!(r2 > 0.0) || !std::isfinite(r2) || !std::isfinite(fcx) || !std::isfinite(fcy)) return false;
  cx = fcx;
  cy = fcy;
  r = std::sqrt(r2);
  return true;
}

bool MeasureDiscRobust(const TDoubleImage& image, double obstruction, TDiscMeasurement& m) {
  m = TDiscMeasurement{};
  const int w = image.Width(), h = image.Height();
  if (w < 16 || h < 16) {
    m.Reason = "image too small";
    return false;
  }
  // NaN counts as 0 obstruction.
  const double o = std::isnan(obstruction) ? 0.0 : std::clamp(obstruction, 0.0, 0.9);

  // Background from the border band.
  const int b = std::max(2, std::min(w, h) / 16);
  TDoubleVector band;
  band.reserve(static_cast<std::size_t>(2 * b * (w + h)));
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    if (y < b || y >= h - b) {
      band.insert(band.end(), row, row + w);
    } else {
      band.insert(band.end(), row, row + b);
      band.insert(band.end(), row + w - b, row + w);
    }
  }
  m.Background = MedianOf(band);
  for (double& v : band) v = std::fabs(v - m.Background);
  m.BackgroundSigma = 1.4826 * MedianOf(band);

  const double peak = QuantileOf(TDoubleVector(image.begin(), image.end()), 0.998);
  if (!(std::max(5.0 * m.BackgroundSigma, 1e-12) < peak - m.Background)) {
    m.Reason = "no disc above background";
    return false;
  }

  // First estimate from the pixels at the 30 % level.
  const double level = m.Background + 0.3 * (peak - m.Background);
  double n = 0.0, sx = 0.0, sy = 0.0;
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x)
      if (row[x] >= level) {
        n += 1.0;
        sx += x;
        sy += y;
      }
  }
  if (n < 30.0) {
    m.Reason = "disc too small";
    return false;
  }
  TPassCircle circle{sx / n, sy / n, std::sqrt(n / (M_PI * (1.0 - o * o)))};

  for (int pass = 0; pass < 2; ++pass)
    if (!MeasurePass(image, o, circle, m)) return false;

  const double cx = circle.Cx, cy = circle.Cy, r = circle.R;
  m.CenterX = cx;
  m.CenterY = cy;
  m.Radius = r;
  m.Diameter = 2.0 * r;
  m.DiameterSigma = 2.0 * m.EdgeScatter / std::sqrt(static_cast<double>(m.EdgePoints));
  m.CenterSigma = m.EdgeScatter * std::sqrt(2.0 / m.EdgePoints);

  // Centroid inside 1.15 r, bright caustics capped at four plateau steps.
  const double cap = m.Background + 4.0 * (m.Plateau - m.Background);
  const double rc = 1.15 * r, rc2 = rc * rc;
  const int y0 = ClampIndex(std::floor(cy - rc), h - 1), y1 = ClampIndex(std::ceil(cy + rc), h - 1);
  const int x0 = ClampIndex(std::floor(cx - rc), w - 1), x1 = ClampIndex(std::ceil(cx + rc), w - 1);
  double sw = 0.0, swx = 0.0, swy = 0.0, area = 0.0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 > rc2) continue;
      const double v = image[y][x];
      const double wgt = std::min(v, cap) - m.Background;
      sw += wgt;
      swx += wgt * x;
      swy += wgt * y;
      if (v >= m.HalfLevel) area += 1.0;
    }
  // "Not positive" includes NaN, from a NaN pixel inside the disc.
  if (!(sw > 0.0)) {
    m.Reason = "no flux in disc";
    return false;
  }
  m.CentroidX = swx / sw;
  m.CentroidY = swy / sw;
  double spread = 0.0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (d2 > rc2) continue;
      spread += (x - m.CentroidX) * (x - m.CentroidX) + (y - m.CentroidY) * (y - m.CentroidY);
    }
  m.CentroidSigma = std::sqrt(0.5 * spread) * m.BackgroundSigma / sw;
  m.AreaDiameter = 2.0 * std::sqrt(area / (M_PI * (1.0 - o * o)));

  m.Valid = true;
  m.Reason.clear();
  return true;
}
