/*
 * Finds angular sectors of a defocused disc whose edge departs from a smooth curve, and repairs
 * the signal there. DetectIrregularSectors measures an edge radius per sector in each image, fits
 * a harmonic series to the radii and flags the outliers with their neighbours. ReplaceEdgeBand
 * then fits the band means of the unflagged sectors and writes the fitted values into the flagged
 * ones. Both rely on the sector numbering of SectorIndex and SectorCentreAngle, so they must be
 * given the same sector count and centre. Nothing is stored between calls.
 */
#include "RoddierEdgeSectors.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "OrvoText.h"

namespace {

// Marks a sector without a measured edge; test it with isnan, since NaN compares unequal to
// itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool MaskAt(const TByteMask& mask, int x, int y) {
  return y >= 0 && x >= 0 && y < mask.Height() && x < mask.Width() && mask[y][x] != 0;
}

// Marks the sectors of one image's edge radii that the order-3 model does
// not explain (two passes; marks are only ever set).
void ClassifyRadii(const TDoubleVector& radii, TBoolArray& raw) {
  const std::size_t n = radii.size();
  TDoubleVector angles(n);
  for (std::size_t k = 0; k < n; ++k) angles[k] = SectorCentreAngle(static_cast<std::int32_t>(k), static_cast<std::int32_t>(n));
  TBoolArray valid(n);
  for (std::size_t k = 0; k < n; ++k) valid[k] = !std::isnan(radii[k]);
  TDoubleVector residual(n, 0.0);
  // In pixels and never below 1 once set, so a very smooth edge does not get tiny deviations
  // flagged: a median residual of 0.1 gives 0.44 and is raised to 1, while 0.5 gives about 2.2.
  double threshold = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // Order 3 has 7 unknowns, and 12 sectors leave some surplus. With fewer, every sector is
    // marked, which TEdgeFold then rejects as more than 30 %.
    const auto used = std::count(valid.begin(), valid.end(), true);
    TDoubleVector coefficients;
    if (used < 12 || !FitHarmonics(angles, radii, valid, 3, coefficients)) {
      std::fill(raw.begin(), raw.end(), true);
      return;
    }
    // Residuals are also computed for sectors left out of the fit, so the second pass can take one
    // back in.
    for (std::size_t k = 0; k < n; ++k)
      residual[k] = std::isnan(radii[k]) ? 0.0 : radii[k] - EvaluateHarmonics(coefficients, angles[k]);
    // 4.4478 x median |residual| is about 3 sigma of a normal spread.
    threshold = std::max(4.4478 * MedianAbsolute(residual, valid), 1.0);
    for (std::size_t k = 0; k < n; ++k) valid[k] = !std::isnan(radii[k]) && std::fabs(residual[k]) <= threshold;
  }
  // A sector without an edge counts as irregular. The others are judged by the second fit and its
  // threshold.
  for (std::size_t k = 0; k < n; ++k)
    if (std::isnan(radii[k]) || std::fabs(residual[k]) > threshold) raw[k] = true;
}

}  // namespace

// Sector 0 begins at angle -pi, and n must be at least 1. With n = 24 a pixel straight to the
// right of the centre gets 12; one straight to the left has angle pi, gives 24 and is limited to
// 23.
std::int32_t SectorIndex(std::int32_t x, std::int32_t y, std::int32_t n, double cx, double cy) {
  const double f = std::floor((std::atan2(y - cy, x - cx) + M_PI) / (2 * M_PI) * n);
  if (!(f >= 0)) return 0;  // NaN too
  if (f > n - 1) return n - 1;
  return static_cast<std::int32_t>(f);
}

// For n = 24, sector 12 spans 0 to 15 degrees and its centre is at 7.5.
double SectorCentreAngle(std::int32_t k, std::int32_t n) { return (k + 0.5) * 2 * M_PI / n - M_PI; }

bool FitHarmonics(const TDoubleVector& angles, const TDoubleVector& values, const TBoolArray& use,
                  std::int32_t order, TDoubleVector& coefficients) {
  // Cleared up front, so the result is empty after a failure.
  coefficients.clear();
  if (order < 0) return false;
  const int s = 2 * order + 1;
  std::vector<double> a(static_cast<std::size_t>(s) * (s + 1), 0.0);  // normal equations, s x (s + 1)
  auto at = [&](int r, int c) -> double& { return a[static_cast<std::size_t>(r) * (s + 1) + c]; };
  std::vector<double> phi(s);
  const std::size_t count = std::min({angles.size(), values.size(), use.size()});
  for (std::size_t i = 0; i < count; ++i) {
    if (!use[i]) continue;
    // The basis order 1, cos t, sin t, cos 2t, sin 2t and so on is also the coefficient order that
    // EvaluateHarmonics expects.
    phi[0] = 1;
    for (int k = 1; k <= order; ++k) {
      phi[2 * k - 1] = std::cos(k * angles[i]);
      phi[2 * k] = std::sin(k * angles[i]);
    }
    for (int r = 0; r < s; ++r) {
      for (int c = 0; c < s; ++c) at(r, c) += phi[r] * phi[c];
      at(r, s) += phi[r] * values[i];
    }
  }
  // Gauss-Jordan with partial pivoting.
  for (int col = 0; col < s; ++col) {
    int pivot = col;
    for (int r = col + 1; r < s; ++r)
      if (std::fabs(at(r, col)) > std::fabs(at(pivot, col))) pivot = r;
    // A vanishing pivot means the used angles cannot determine all the unknowns. The negated
    // comparison rejects NaN as well.
    if (!(std::fabs(at(pivot, col)) >= 1e-12)) return false;
    if (pivot != col)
      for (int c = 0; c <= s; ++c) std::swap(at(pivot, c), at(col, c));
    // Copied first, because the loop overwrites at(col, col) and would divide the remaining
    // columns by 1.
    const double p = at(col, col);
    for (int c = 0; c <= s; ++c) at(col, c) /= p;
    for (int r = 0; r < s; ++r) {
      if (r == col || at(r, col) == 0) continue;
      const double f = at(r, col);
      for (int c = 0; c <= s; ++c) at(r, c) -= f * at(col, c);
    }
  }
  coefficients.resize(s);
  for (int r = 0; r < s; ++r) coefficients[r] = at(r, s);
  return true;
}

double EvaluateHarmonics(const TDoubleVector& coefficients, double angle) {
  if (coefficients.empty()) return 0.0;
  // Recovers the order from the length: 7 coefficients mean order 3.
  const int order = static_cast<int>((coefficients.size() - 1) / 2);
  double f = coefficients[0];
  for (int k = 1; k <= order; ++k)
    f += coefficients[2 * k - 1] * std::cos(k * angle) + coefficients[2 * k] * std::sin(k * angle);
  return f;
}

// Averages the pixels of each sector in rings 1 px wide, then walks outwards from 0.85 r to the
// first ring below half the sector's level. That level is the mean of mask pixels between 0.6 r
// and 0.85 r. A sector stays NaN if its level is missing or not positive, or if no ring falls
// below half.
TDoubleVector SectorEdgeRadii(const TDoubleImage& image, const TByteMask& mask, std::int32_t n, double cx, double cy,
                              double r, double extension, double background, double flux) {
  TDoubleVector radii(std::max(n, 0), kNaN);
  const double reach = r + extension;
  // A reach that is NaN or infinite must not get to the integer conversions below.
  if (n <= 0 || !std::isfinite(reach) || !(reach >= 0)) return radii;
  const int bins = static_cast<int>(std::ceil(reach)) + 2;
  std::vector<double> binSum(static_cast<std::size_t>(n) * bins, 0.0);
  std::vector<std::int32_t> binCount(static_cast<std::size_t>(n) * bins, 0);
  std::vector<double> levelSum(n, 0.0);
  std::vector<std::int32_t> levelCount(n, 0);
  // Only the box around the disc can lie within the reach.
  const int x0 = std::max(0, static_cast<int>(std::floor(cx - reach)));
  const int x1 = std::min(image.Width() - 1, static_cast<int>(std::ceil(cx + reach)));
  const int y0 = std::max(0, static_cast<int>(std::floor(cy - reach)));
  const int y1 = std::min(image.Height() - 1, static_cast<int>(std::ceil(cy + reach)));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      if (!(d <= reach)) continue;
      const int k = SectorIndex(x, y, n, cx, cy);
      const double v = (image[y][x] - background) / flux;
      if (MaskAt(mask, x, y) && d >= 0.6 * r && d <= 0.85 * r) {
        levelSum[k] += v;
        ++levelCount[k];
      }
      // Bin j holds distances from j up to j + 1, so its centre is j + 0.5.
      const int bin = std::min(static_cast<int>(d), bins - 1);
      binSum[static_cast<std::size_t>(k) * bins + bin] += v;
      ++binCount[static_cast<std::size_t>(k) * bins + bin];
    }
  const int first = std::max(0, static_cast<int>(std::floor(0.85 * r)));
  for (int k = 0; k < n; ++k) {
    if (levelCount[k] == 0) continue;
    const double level = levelSum[k] / levelCount[k];
    if (!(level > 0)) continue;
    const double half = level / 2;
    bool havePrevious = false;
    double previous = 0;
    for (int j = first; j < bins; ++j) {
      const std::size_t cell = static_cast<std::size_t>(k) * bins + j;
      // An empty bin says nothing about brightness; treating it as dark would place a false edge
      // there.
      if (binCount[cell] == 0) continue;
      const double v = binSum[cell] / binCount[cell];
      // With half = 0.5, a bright bin of 0.9 followed by 0.3 in bin 100 puts the edge at 100.5 -
      // 0.2 / 0.6, about 100.17. If the first filled bin is already dark, its own centre is taken.
      if (v >= half) {
        previous = v;
        havePrevious = true;
        continue;
      }
      // Linear crossing of the half level between the last bright bin and this one.
      radii[k] = (!havePrevious || !(previous > v)) ? j + 0.5 : j + 0.5 - (half - v) / (previous - v);
      break;
    }
  }
  return radii;
}

double MedianAbsolute(const TDoubleVector& values, const TBoolArray& use) {
  TDoubleVector a;
  const std::size_t count = std::min(values.size(), use.size());
  for (std::size_t i = 0; i < count; ++i)
    if (use[i]) a.push_back(std::fabs(values[i]));
  if (a.empty()) return 0.0;
  std::sort(a.begin(), a.end());
  return a[a.size() / 2];
}

void DetectIrregularSectors(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                            std::int32_t n, double cx, double cy, double r, double margin, double bgI, double bgE,
                            double fluxI, double fluxE, TBoolArray& irregular, std::int32_t& count,
                            std::string& text) {
  n = std::max(n, 0);
  TBoolArray raw(n, false);
  // Both images mark the same array, so a sector irregular in either one is flagged.
  ClassifyRadii(SectorEdgeRadii(intra, mask, n, cx, cy, r, margin, bgI, fluxI), raw);
  ClassifyRadii(SectorEdgeRadii(extra, mask, n, cx, cy, r, margin, bgE, fluxE), raw);
  irregular.assign(n, false);
  count = 0;
  for (int k = 0; k < n; ++k) {
    // Sectors form a circle: for k = 0 and n = 24 the left neighbour is 23, and adding n keeps the
    // index from going negative. A single marked sector therefore counts as three.
    irregular[k] = raw[k] || raw[(k + n - 1) % n] || raw[(k + 1) % n];
    if (irregular[k]) ++count;
  }
  if (count == 0) {
    text = Format("robust edge: no irregular sector (%d sectors)", n);
    return;
  }
  std::string centres;
  // Lists only the sectors marked themselves, so there can be fewer angles than the count
  // suggests.
  for (int k = 0; k < n; ++k)
    if (raw[k]) centres += Format(" %.0f", SectorCentreAngle(k, n) * 180 / M_PI);
  text = Format("robust edge: %d of %d sectors irregular (centres at%s deg, image x axis, y down)", count, n, centres);
}

void ReplaceEdgeBand(TDoubleImage& signal, const TByteMask& mask, std::int32_t n, const TBoolArray& irregular,
                     std::string& text, double cx, double cy, double r, double margin) {
  n = std::max(n, 0);
  const double inner = r - margin;
  std::vector<double> sum(n, 0.0);
  std::vector<std::int32_t> pixels(n, 0);
  const int w = std::min(signal.Width(), mask.Width());
  const int h = std::min(signal.Height(), mask.Height());
  // Has no outer limit, so the band takes in all mask pixels from r - margin outwards.
  auto inBand = [&](int x, int y) { return mask[y][x] != 0 && std::hypot(x - cx, y - cy) >= inner; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (inBand(x, y)) {
        const int k = SectorIndex(x, y, n, cx, cy);
        sum[k] += signal[y][x];
        ++pixels[k];
      }
  TDoubleVector angles(n), means(n, 0.0);
  TBoolArray use(n, false);
  int used = 0;
  for (int k = 0; k < n; ++k) {
    angles[k] = SectorCentreAngle(k, n);
    const bool bad = k < static_cast<int>(irregular.size()) && irregular[k];
    // A sector without band pixels has no mean, and its 0 would distort the fit.
    if (!bad && pixels[k] > 0) {
      use[k] = true;
      means[k] = sum[k] / pixels[k];
      ++used;
    }
  }
  // Keeps the order well below what the sectors could support: 19 regular sectors reach order 6
  // with 13 unknowns, 7 give order 2 with 5 unknowns, and 6 or fewer fail.
  const int order = std::min((used - 1) / 3, 6);  // truncates towards 0
  TDoubleVector coefficients;
  if (order < 2 || !FitHarmonics(angles, means, use, order, coefficients)) {
    text += ", replacement failed (too few regular sectors)";
    return;
  }
  // All means were collected before this loop, so overwriting pixels cannot affect the fit. A
  // flagged sector gets one value over its whole band; regular sectors keep their measured pixels.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (inBand(x, y)) {
        const int k = SectorIndex(x, y, n, cx, cy);
        if (k < static_cast<int>(irregular.size()) && irregular[k])
          signal[y][x] = EvaluateHarmonics(coefficients, angles[k]);
      }
  text += Format(", edge band replaced by harmonics up to order %d", order);
}
