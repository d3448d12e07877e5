// Noise law of the camera from the data: how the pixel variance grows with
// the signal, measured in neighbour differences of the images or of the fit
// residuals (the photon transfer curve: the variance in ADU^2 grows with the
// signal in ADU at the rate 1 / gain above the read noise; Janesick (2007)
// Photon Transfer, SPIE Press).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "DiffractionObjective.h"
#include "OrvoText.h"

namespace {

// Marks a noise value that could not be measured. A NaN fails every ordered comparison, so the
// negated tests below, such as !(b > 0.0), sort it with the failures.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Inverts the P x P matrix A in place by Gauss-Jordan elimination with
// partial pivoting; false for a pivot below 1e-300.
bool InvertSmall(double a[3][3], std::int32_t p) {
  double inv[3][3] = {};
  for (std::int32_t i = 0; i < p; ++i) inv[i][i] = 1.0;
  for (std::int32_t col = 0; col < p; ++col) {
    std::int32_t pivot = col;
    for (std::int32_t r = col + 1; r < p; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // The negated test also refuses a NaN pivot, which a plain "below 1e-300" would let through.
    // On false the matrix may be left half reduced, so the caller has to drop it, as FitLaw does.
    if (!(std::fabs(a[pivot][col]) >= 1e-300)) return false;
    for (std::int32_t c = 0; c < p; ++c) {
      std::swap(a[pivot][c], a[col][c]);
      std::swap(inv[pivot][c], inv[col][c]);
    }
    // Copied before the loop because a[col][col] itself turns into 1 at c == col; the later
    // columns still need the old pivot. The factor f below is copied for the same reason.
    const double d = a[col][col];
    for (std::int32_t c = 0; c < p; ++c) {
      a[col][c] /= d;
      inv[col][c] /= d;
    }
    for (std::int32_t r = 0; r < p; ++r) {
      if (r == col) continue;
      const double f = a[r][col];
      if (f == 0.0) continue;
      for (std::int32_t c = 0; c < p; ++c) {
        a[r][c] -= f * a[col][c];
        inv[r][c] -= f * inv[col][c];
      }
    }
  }
  for (std::int32_t r = 0; r < p; ++r)
    for (std::int32_t c = 0; c < p; ++c) a[r][c] = inv[r][c];
  return true;
}

// Variance law C L^2 + B L + A over the signal level L. C starts at 0 so that a linear fit uses
// the same At; A, B and ErrorB stay NaN until FitLaw has succeeded.
struct TLaw {
  double A = kNaN, B = kNaN, C = 0.0, ErrorB = kNaN;
  double At(double level) const { return C * level * level + B * level + A; }
};

// Weighted least squares of v = a + b L (+ c L^2) by the normal equations.
bool FitLaw(const TDoubleVector& level, const TDoubleVector& variance, const TDoubleVector& weight, bool quadratic,
            TLaw& law) {
  const std::int32_t p = quadratic ? 3 : 2;
  // Asks for at least one point more than there are coefficients, since a curve through exactly p
  // points says nothing about its own error.
  if (static_cast<std::int32_t>(level.size()) <= p) return false;
  double m[3][3] = {}, rhs[3] = {};
  for (std::size_t j = 0; j < level.size(); ++j) {
    const double basis[3] = {1.0, level[j], level[j] * level[j]};
    for (std::int32_t r = 0; r < p; ++r) {
      rhs[r] += weight[j] * basis[r] * variance[j];
      for (std::int32_t c = 0; c < p; ++c) m[r][c] += weight[j] * basis[r] * basis[c];
    }
  }
  if (!InvertSmall(m, p)) return false;
  double x[3] = {};
  for (std::int32_t r = 0; r < p; ++r)
    for (std::int32_t c = 0; c < p; ++c) x[r] += m[r][c] * rhs[c];
  law.A = x[0];
  law.B = x[1];
  law.C = quadratic ? x[2] : 0.0;
  // After InvertSmall, m holds the inverse of the normal matrix, whose diagonal gives the squared
  // errors of the coefficients up to the scale of the weights. The clamp keeps a rounding result
  // just below zero out of the root.
  law.ErrorB = std::sqrt(std::max(0.0, m[1][1]));
  return true;
}

}  // namespace

// Sorts the samples by level, cuts them into bins of nearly equal count, takes a robust variance
// per bin and fits the law through the bins. Factor is the variance of one difference divided by
// that of one pixel, so dividing by it returns to pixel variance.
void FitNoiseLevels(TNoiseFit& fit, const TDoubleVector& levels, const TDoubleVector& differences,
                    std::int32_t sampleCount, bool quadratic, double factor) {
  fit = TNoiseFit{};
  fit.ReadVariance = fit.AduPerElectron = fit.AduPerElectronError = kNaN;
  const std::size_t count =
      std::min({levels.size(), differences.size(), static_cast<std::size_t>(std::max(sampleCount, 0))});
  // Pairs with a NaN are dropped before the sort as well as for the medians: a NaN key would break
  // the strict ordering std::sort requires.
  std::vector<std::pair<double, double>> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isnan(levels[i]) && !std::isnan(differences[i])) samples.emplace_back(levels[i], differences[i]);
  const std::int32_t n = static_cast<std::int32_t>(samples.size());
  fit.SampleCount = n;
  // At least 200 samples go into each bin and there are at most 30 bins: 799 samples give 3 bins
  // and are refused, 800 give 4, and 6000 or more give 30. Four bins are also the fewest that
  // FitLaw accepts for the quadratic law.
  const std::int32_t bins = std::min(n / 200, 30);
  if (bins < 4) {
    fit.FailReason = Format("too few samples (%d)", n);
    return;
  }
  std::sort(samples.begin(), samples.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

  TDoubleVector binLevel(bins), binVariance(bins), binSize(bins);
  for (std::int32_t j = 0; j < bins; ++j) {
    // The 64-bit product keeps j * n from overflowing for large images. The bounds leave no gap
    // and no overlap: 850 samples in 4 bins are cut at 0, 212, 425, 637 and 850.
    const std::int32_t from = static_cast<std::int32_t>(static_cast<std::int64_t>(j) * n / bins);
    const std::int32_t to = static_cast<std::int32_t>(static_cast<std::int64_t>(j + 1) * n / bins);
    TDoubleVector l, d;
    for (std::int32_t i = from; i < to; ++i) {
      l.push_back(samples[i].first);
      d.push_back(samples[i].second);
    }
    binSize[j] = to - from;
    binLevel[j] = SampleMedian(l);
    const double centre = SampleMedian(d);
    // Deviations are taken from the median of the bin, so a constant offset of the differences
    // does not count as noise, and a few outliers hardly move the result. A median deviation of 2
    // gives sigma 2.965 and, with factor 1.25, a variance of 7.03.
    for (double& v : d) v = std::fabs(v - centre);
    const double sigma = 1.4826 * SampleMedian(d);  // MAD of a Gaussian
    binVariance[j] = sigma * sigma / factor;
  }
  fit.BinCount = bins;
  fit.MaxLevel = binLevel[bins - 1];

  // Variance used for the weights: the measured one in the first pass, then that of the fitted
  // law. Where the law is not positive the measured value steps in, held at 1e-12 or more so that
  // the weight stays finite.
  auto modelVariance = [&](const TLaw* law, std::int32_t j) {
    double v = law ? law->At(binLevel[j]) : binVariance[j];
    if (std::isnan(v) || !(v > 0.0)) v = std::max(binVariance[j], 1e-12);
    return v;
  };
  TLaw law;
  bool haveLaw = false;
  bool withSquare = quadratic;
  TDoubleVector weight(bins);
  for (std::int32_t pass = 0; pass < 3; ++pass) {
    for (std::int32_t j = 0; j < bins; ++j) {
      const double v = modelVariance(haveLaw ? &law : nullptr, j);
      // The scatter of a variance estimated from n samples goes as v / sqrt(n), hence the weight n
      // / v^2.
      weight[j] = binSize[j] / (v * v);
    }
    TLaw next;
    if (!FitLaw(binLevel, binVariance, weight, withSquare, next)) {
      fit.FailReason = "singular noise fit";
      return;
    }
    // The refit uses the weights of this same pass, and withSquare stays false, so the following
    // passes are linear from the start.
    if (withSquare && next.C < 0.0) {  // no negative excess: the linear law for the rest
      withSquare = false;
      if (!FitLaw(binLevel, binVariance, weight, false, next)) {
        fit.FailReason = "singular noise fit";
        return;
      }
    }
    law = next;
    haveLaw = true;
  }

  double chi2 = 0.0;
  std::int32_t used = 0;
  for (std::int32_t j = 0; j < bins; ++j) {
    const double model = law.At(binLevel[j]);
    if (!(model > 0.0)) continue;
    const double r = binVariance[j] - model;
    chi2 += r * r * binSize[j] / (model * model);
    ++used;
  }
  // Bins that scatter more than their weights predict widen the error of B; a good match never
  // narrows it. With chi2 = 54 over 30 bins the ratio is 54 / 27 = 2 and the error grows by 1.41.
  if (used > 3) law.ErrorB *= std::sqrt(std::max(chi2 / (used - 3), 1.0));

  fit.ReadVariance = law.A;
  fit.AduPerElectron = law.B;
  fit.ExcessNoise = law.C;
  fit.AduPerElectronError = law.ErrorB;
  // The numbers are stored before this verdict, so a rejected fit still carries them. Valid
  // promises B > 0 and A > 0, which the callers need before they divide by B or take the root of
  // A.
  const double b = law.B, error = law.ErrorB;
  if (!(b > 0.0))
    fit.FailReason = "no increase of the noise with the signal";
  else if (b < 3.0 * error)
    fit.FailReason = Format("photon noise not significant (B %s +- %s)", FormatFloat("0.###E+00", b),
                            FormatFloat("0.###E+00", error));
  else if (!(law.A > 0.0))
    fit.FailReason = "non-positive background variance";
  else if (law.C * 0.5 * fit.MaxLevel > b)
    fit.FailReason = Format("excess noise dominates the photon noise (C L / B = %s at half the signal range)",
                            FormatFloat("0.00", law.C * 0.5 * fit.MaxLevel / b));
  else
    fit.Valid = true;
}

void EstimateNoiseFromImages(TNoiseFit& fit, const TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometry,
                             const TDoubleVector& discRadiusPx, double obstruction) {
  TDoubleVector levels, differences;
  const std::size_t planes = std::min({prepared.size(), geometry.size(), discRadiusPx.size()});
  for (std::size_t p = 0; p < planes; ++p) {
    const double radius = discRadiusPx[p];
    if (!(radius >= 10.0)) continue;  // too few pixels inside a small disc
    // Pixels near the outer or inner edge of the disc are left out, as the steep edge would pass
    // for noise. A radius of 50 px gives a band of 6 px on either side, a radius of 20 px the
    // minimum of 4.
    const double band = std::max(0.12 * radius, 4.0);
    const double inner = radius * obstruction;
    const TPreparedPlane& plane = prepared[p];
    const TDoubleImage& v = plane.Data;
    const TByteMask& valid = plane.Valid;
    for (std::int32_t r = 1; r + 1 < v.Height(); ++r)
      for (std::int32_t c = 1; c + 1 < v.Width(); ++c) {
        if (!valid[r][c] || !valid[r][c - 1] || !valid[r][c + 1] || !valid[r - 1][c] || !valid[r + 1][c]) continue;
        const double dist = std::hypot(c - geometry[p].AxisX, r - geometry[p].AxisY);
        if (std::fabs(dist - radius) < band) continue;
        if (inner > 0.0 && std::fabs(dist - inner) < band) continue;
        const double around = v[r][c - 1] + v[r][c + 1] + v[r - 1][c] + v[r + 1][c];
        differences.push_back(v[r][c] - around / 4.0);
        // With the background taken off, level 0 is the background itself, so the constant term of
        // the law is the variance there, including what the background light adds.
        levels.push_back((v[r][c] + around) / 5.0 - plane.Background);
      }
  }
  // For independent pixels of equal variance, a pixel minus the mean of four neighbours has 1 + 4
  // / 16 = 1.25 times the variance of one pixel.
  FitNoiseLevels(fit, levels, differences, static_cast<std::int32_t>(levels.size()), false, 1.25);
  // Set after the call, because FitNoiseLevels replaces the whole structure.
  fit.Source = "image differences";
}

// Neighbour differences of the fit residuals, with the scaled model as the level. The model
// carries no pixel noise of its own, so level and difference are not tied together. A difference
// of two independent pixels has twice the variance of one.
void TMultiPlaneObjective::NoiseResidualSamples(const TDoubleVector& coefs, TDoubleVector& levels,
                                                TDoubleVector& differences) {
  levels.clear();
  differences.clear();
  for (std::int32_t k = 0; k < PlaneCount(); ++k) {
    TDoubleImage model;
    double alpha = 0.0, background = 0.0;
    PlaneModel(k, coefs, model, alpha, background);
    const TPreparedPlane& p = prepared_[k];
    const std::int32_t width = model.Width(), height = model.Height();
    TDoubleImage residual(width, height, 0.0);
    for (std::int32_t r = 0; r < height; ++r)
      for (std::int32_t c = 0; c < width; ++c) {
        model[r][c] *= alpha;
        residual[r][c] = p.Data[r][c] - model[r][c] - background;
      }
    // A second sweep, since each pixel needs the residuals to its right and below to be filled in.
    // Looking in these two directions alone takes each pair once.
    for (std::int32_t r = 0; r < height; ++r)
      for (std::int32_t c = 0; c < width; ++c) {
        if (!p.Valid[r][c]) continue;
        if (c + 1 < width && p.Valid[r][c + 1]) {
          levels.push_back(0.5 * (model[r][c] + model[r][c + 1]));
          differences.push_back(residual[r][c] - residual[r][c + 1]);
        }
        if (r + 1 < height && p.Valid[r + 1][c]) {
          levels.push_back(0.5 * (model[r][c] + model[r + 1][c]));
          differences.push_back(residual[r][c] - residual[r + 1][c]);
        }
      }
  }
}
