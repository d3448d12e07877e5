/*
 * Turns text into finite numbers, solves and inverts small dense matrices, draws repeatable
 * pseudo-random numbers, evaluates the error function, and sorts doubles or takes their median.
 * Both matrix routines work on an augmented copy of their input and share one pivot search, whose
 * threshold scales with the input's largest entry. Random draws read and rewrite a state held by
 * the caller, which RandomInit must seed before the first draw. The median sorts a copy, so its
 * input keeps its order.
 */
#include "OrvoTypes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "OrvoText.h"

std::string FloatStr(double x, int decimals) { return FormatFixed(x, decimals); }

bool TryParseFloat(const std::string& text, double& value) {
  double v = 0.0;
  // The text layer reads overflow as an infinity ("1e999"); that is no number here.
  if (!TryStrToFloat(text, v, true) || !std::isfinite(v)) return false;
  value = v;
  return true;
}

double ParseFloatDef(const std::string& text, double fallback) {
  double v = 0.0;
  return TryParseFloat(text, v) ? v : fallback;
}

// The grid constructor takes the width first, so cols precedes rows here. Negative sizes count as
// 0.
TDoubleMatrix CreateMatrix(int rows, int cols) { return TDoubleMatrix(std::max(0, cols), std::max(0, rows), 0.0); }

namespace {

double LargestMagnitude(const TDoubleMatrix& a, int n) {
  double scale = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) scale = std::max(scale, std::fabs(a[i][j]));
  return scale;
}

// Brings the row p >= k with the largest |M[p][k]| (the first on ties) to
// row k; false when that pivot is at most 1e-14 of the matrix's scale.
bool PlacePivot(TDoubleMatrix& m, int k, int n, double scale) {
  int p = k;
  for (int i = k + 1; i < n; ++i)
    if (std::fabs(m[i][k]) > std::fabs(m[p][k])) p = i;
  // Written as a negated greater-than so that a NaN pivot is refused too. With a scale of 1000 the
  // limit is 1e-11.
  if (!(std::fabs(m[p][k]) > 1e-14 * scale)) return false;
  // Swaps the whole row, including the right-hand side or identity columns beyond n, so both sides
  // stay in step.
  if (p != k) std::swap_ranges(m[p], m[p] + m.Width(), m[k]);
  return true;
}

}  // namespace

bool SolveLinear(const TDoubleMatrix& a, const TDoubleVector& b, TDoubleVector& x) {
  // Clearing comes first, so x must not be the same object as b.
  x.clear();
  const int n = static_cast<int>(b.size());
  // A grid cannot be ragged: too few columns would be read past its rows.
  if (n == 0 || a.Height() != n || a.Width() < n) return false;
  TDoubleMatrix m(n + 1, n, 0.0);
  for (int i = 0; i < n; ++i) {
    std::copy(a[i], a[i] + n, m[i]);
    m[i][n] = b[i];
  }
  const double scale = LargestMagnitude(a, n);
  if (!(scale > 0.0)) return false;
  for (int k = 0; k < n; ++k) {
    if (!PlacePivot(m, k, n, scale)) return false;
    for (int i = k + 1; i < n; ++i) {
      const double f = m[i][k] / m[k][k];
      if (f == 0.0) continue;
      for (int j = k; j <= n; ++j) m[i][j] -= f * m[k][j];
    }
  }
  TDoubleVector result(n);
  for (int i = n - 1; i >= 0; --i) {
    // Back substitution from the last row up: result[j] for j > i is already known, and the pivot
    // test has kept m[i][i] off zero.
    double s = m[i][n];
    for (int j = i + 1; j < n; ++j) s -= m[i][j] * result[j];
    result[i] = s / m[i][i];
  }
  x = std::move(result);
  return true;
}

bool InvertMatrix(const TDoubleMatrix& a, TDoubleMatrix& inverse) {
  inverse.Clear();
  const int n = a.Height();
  if (n == 0 || a.Width() < n) return false;
  const int w = 2 * n;
  TDoubleMatrix m(w, n, 0.0);
  for (int i = 0; i < n; ++i) {
    std::copy(a[i], a[i] + n, m[i]);
    m[i][n + i] = 1.0;
  }
  const double scale = LargestMagnitude(a, n);
  if (!(scale > 0.0)) return false;
  for (int k = 0; k < n; ++k) {
    if (!PlacePivot(m, k, n, scale)) return false;
    // Kept aside because the next loop overwrites m[k][k] with 1 while it is still dividing the
    // row.
    const double pivot = m[k][k];
    for (int j = 0; j < w; ++j) m[k][j] /= pivot;
    for (int i = 0; i < n; ++i) {
      if (i == k) continue;
      const double f = m[i][k];
      if (f == 0.0) continue;
      for (int j = 0; j < w; ++j) m[i][j] -= f * m[k][j];
    }
  }
  TDoubleMatrix result(n, n, 0.0);
  for (int i = 0; i < n; ++i) std::copy(m[i] + n, m[i] + w, result[i]);
  inverse = std::move(result);
  return true;
}

void RandomInit(TOrvoRandom& state, std::uint64_t seed) {
  state.State = seed ^ 0x9E3779B97F4A7C15ull;
  // Xorshift maps 0 to 0, so a zero state would yield 0 for ever and RandomGauss would not leave
  // its loop. A seed equal to the constant above ends up here.
  if (state.State == 0) state.State = 88172645463325252ull;
}

double RandomUniform(TOrvoRandom& state) {
  std::uint64_t x = state.State;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state.State = x;
  // Keeps the top 53 bits and scales them by 2^-53, so the largest result is 1 - 2^-53.
  return static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
}

double RandomGauss(TOrvoRandom& state) {
  double u1;
  // Draws again on 0, whose logarithm would be infinite.
  do u1 = RandomUniform(state);
  while (!(u1 > 1e-300));
  const double u2 = RandomUniform(state);
  return std::cos(2.0 * std::numbers::pi * u2) * std::sqrt(-2.0 * std::log(u1));
}

double ErrorFunction(double x) {
  if (std::fabs(x) < 2.0) {
    double sum = x, term = x;
    const double x2 = x * x;
    for (int n = 1; n <= 81; ++n) {
      // term holds (-1)^n x^(2n+1) / n!, so for x = 1 the sum runs 1 - 1/3 + 1/10 - 1/42.
      term = -term * x2 / n;
      sum += term / (2 * n + 1);
      if (std::fabs(term) < 1e-17) break;
    }
    return sum * 2.0 / std::sqrt(std::numbers::pi);
  }
  // Abramowitz and Stegun (1964) 7.1.26.
  const double t = 1.0 / (1.0 + 0.3275911 * std::fabs(x));
  const double poly =
      t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429))));
  const double y = 1.0 - poly * std::exp(-x * x);
  return x < 0.0 ? -y : y;
}

void SortDoubles(std::span<double> values, int lo, int hi) {
  lo = std::max(lo, 0);
  hi = static_cast<int>(std::min<long long>(hi, static_cast<long long>(values.size()) - 1));
  // Hoare's partition: every scan stops at an element that is not strictly
  // on its side, NaN included, so no scan can leave lo..hi.
  while (lo < hi) {
    const double pivot = values[lo + (hi - lo) / 2];
    int i = lo, j = hi;
    do {
      while (values[i] < pivot) ++i;
      while (values[j] > pivot) --j;
      if (i <= j) {
        std::swap(values[i], values[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    if (j - lo < hi - i) {
      SortDoubles(values, lo, j);
      lo = i;
    } else {
      SortDoubles(values, i, hi);
      hi = j;
    }
  }
}

double MedianOf(const TDoubleVector& values) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  TDoubleVector sorted = values;
  SortDoubles(sorted, 0, static_cast<int>(sorted.size()) - 1);
  const std::size_t n = sorted.size();
  // {4, 1, 3, 2} sorts to 1, 2, 3, 4, so n = 4 gives 0.5 * (2 + 3) = 2.5.
  return n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
}
