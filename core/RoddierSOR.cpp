#include "RoddierSOR.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "OrvoText.h"
#include "RoddierCore.h"
#include "RoddierCudaSOR.h"
#include "RoddierProfiler.h"
#include "RoddierSettings.h"

namespace {

constexpr int kCheckInterval = 25;
constexpr double kMinOmega = 1.0;
constexpr double kMaxOmega = 1.995;

// The mask pixels of a solve as compact arrays, built once: every sweep then
// streams through them without touching image rows. The neighbours of a
// pixel come first in the order left, right, up, down; missing ones point at
// a slot that always holds 0, so each update sums four values.
struct TSorGrid {
  std::int32_t count = 0;              // P, the number of mask pixels
  std::vector<std::int32_t> column;    // [P]
  std::vector<std::int32_t> row;       // [P]
  std::vector<std::int32_t> neighbour; // [4P]: left, right, up, down; P when missing
  std::vector<std::uint8_t> degree;    // [P]: in-mask neighbours, 0..4
};

TSorGrid BuildSorGrid(const TDoubleImage& signal, const TByteMask& mask) {
  TSorGrid g;
  const int w = std::min(signal.Width(), mask.Width());
  const int h = std::min(signal.Height(), mask.Height());
  // Pixel number of every image position (-1 outside the mask).
  std::vector<std::int32_t> index(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), -1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask[y][x] != 0) {
        index[static_cast<std::size_t>(y) * w + x] = g.count++;
        g.column.push_back(x);
        g.row.push_back(y);
      }
  const std::int32_t p = g.count;
  g.neighbour.assign(static_cast<std::size_t>(p) * 4, p);
  g.degree.assign(p, 0);
  auto at = [&](int x, int y) { return index[static_cast<std::size_t>(y) * w + x]; };
  for (std::int32_t k = 0; k < p; ++k) {
    const int x = g.column[k];
    const int y = g.row[k];
    std::int32_t nb[4];
    int n = 0;
    if (x > 0 && at(x - 1, y) >= 0) nb[n++] = at(x - 1, y);
    if (x < w - 1 && at(x + 1, y) >= 0) nb[n++] = at(x + 1, y);
    if (y > 0 && at(x, y - 1) >= 0) nb[n++] = at(x, y - 1);
    if (y < h - 1 && at(x, y + 1) >= 0) nb[n++] = at(x, y + 1);
    for (int j = 0; j < n; ++j) g.neighbour[static_cast<std::size_t>(k) * 4 + j] = nb[j];
    g.degree[k] = static_cast<std::uint8_t>(n);
  }
  return g;
}

double ClampOmega(double omega) {
  if (!(omega >= kMinOmega)) return kMinOmega;  // NaN too
  return std::min(omega, kMaxOmega);
}

// The red-black SOR of the GPU backend library; an empty image when it did
// not solve, with the reason in LastSORFallbackReason. Never raises.
TDoubleImage TryGpuSolve(const TDoubleImage& signal, const TByteMask& mask, double scale, std::int32_t maxIterations,
                         double omega) {
  try {
    const int w = signal.Width();
    const int h = signal.Height();
    // Images are stored flat and row-major already; only a mask of another
    // size needs a copy of the signal's shape.
    const std::uint8_t* flatMask = mask.Data();
    std::vector<std::uint8_t> maskCopy;
    if (!mask.SameSize(w, h)) {
      maskCopy.assign(static_cast<std::size_t>(w) * h, 0);
      for (int y = 0; y < std::min(h, mask.Height()); ++y)
        for (int x = 0; x < std::min(w, mask.Width()); ++x) maskCopy[static_cast<std::size_t>(y) * w + x] = mask[y][x];
      flatMask = maskCopy.data();
    }
    LastSORFallbackReason = "";
    TDoubleImage output(w, h, 0.0);
    std::int32_t iterations = 0;
    double change = 0.0;
    std::string message;
    const bool ok = TryCudaSOR(w, h, signal.Data(), flatMask, maxIterations, kCheckInterval, scale, omega,
                               SORStopTolerance.load(), output.Data(), iterations, change, message);
    LastSORFallbackReason = message;
    if (!ok) return TDoubleImage();
    LastSORIterations = iterations;
    LastSORRelativeChange = change;
    LastSORBackend = GpuSORBackendName() + " Red-Black SOR " + GpuSORPrecisionName();
    LastSORFallbackReason = "";
    ProfileNoteSOR(iterations, maxIterations > 0 ? maxIterations : 1);
    return output;
  } catch (const std::exception& e) {
    LastSORFallbackReason = e.what();
  } catch (...) {
    LastSORFallbackReason = "Unknown GPU SOR exception";
  }
  return TDoubleImage();
}

}  // namespace

// The optimal relaxation factor 2 / (1 + sqrt(1 - rho^2)) of Young (1954)
// Trans. Amer. Math. Soc. 76, 92 (Press et al. (1992) Numerical Recipes,
// 2nd ed., 19.5), rho the spectral radius of the Jacobi sweep, 1 - b^2 / 4
// for the five-point Laplacian's lowest mode of wavenumber b.
double SOROptimalOmega(std::int64_t n) {
  if (n < 16) return 1.0;
  const double r = std::sqrt(static_cast<double>(n) / M_PI);  // radius of a disc of N pixels
  const double b = 1.8412 / r;  // first zero of J1': lowest Neumann mode of the disc
  const double rho = 1 - b * b / 4;
  const double c = std::max(0.0, 1 - rho * rho);
  return 2 / (1 + std::sqrt(c));
}

// Poisson's equation on the mask, five-point Laplacian, by successive
// over-relaxation (Press et al. (1992) Numerical Recipes, 2nd ed., 19.5). A
// pixel averages its in-mask neighbours only: the Neumann boundary, with the
// normal derivative carried by the signal's edge term (the dW/dn delta_c
// term of Roddier (1988) Appl. Opt. 27, 1223; Roddier & Roddier (1993)
// J. Opt. Soc. Am. A 10, 2277). The solution is held at zero mean.
TDoubleImage SolveSORLexicographic(const TDoubleImage& signal, const TByteMask& mask, std::int32_t maxIterations,
                                   double scale, double omega) {
  TDoubleImage result = CreateImage(signal.Width(), signal.Height(), 0.0);
  omega = ClampOmega(omega);
  if (maxIterations <= 0) maxIterations = 1;

  const TSorGrid g = BuildSorGrid(signal, mask);
  const std::int32_t p = g.count;
  std::vector<double> source(p);
  for (std::int32_t k = 0; k < p; ++k) source[k] = scale * signal[g.row[k]][g.column[k]];
  std::vector<double> phi(static_cast<std::size_t>(p) + 1, 0.0);  // phi[P] is the zero slot

  // phi + omega ((sum - b) / n - phi), written as (1 - omega) phi + (omega / n)(sum - b)
  // so that only one add, one multiply and one add wait for the left
  // neighbour, which is the pixel just updated and is kept in a register
  // (a sweep is bound by that chain, not by memory).
  const double keep = 1 - omega;
  const double gain[5] = {0, omega / 1, omega / 2, omega / 3, omega / 4};

  LastSORIterations = maxIterations;
  LastSORRelativeChange = 0.0;
  int below = 0;
  const std::int32_t* nb = g.neighbour.data();
  const std::uint8_t* deg = g.degree.data();
  const double* b = source.data();
  double* v = phi.data();

  for (std::int32_t m = 1; m <= maxIterations; ++m) {
    const bool check = (m % kCheckInterval == 0) || m == maxIterations;
    if (!check) {
      double prev = 0;  // v[k - 1], kept in a register
      for (std::int32_t k = 0; k < p; ++k) {
        const int n = deg[k];
        if (n == 0) {
          prev = v[k];
          continue;
        }
        const std::int32_t* q = nb + static_cast<std::size_t>(k) * 4;
        const double rest = v[q[1]] + v[q[2]] + v[q[3]] - b[k];
        const double left = q[0] == k - 1 ? prev : v[q[0]];
        prev = keep * v[k] + gain[n] * (left + rest);
        v[k] = prev;
      }
      continue;
    }
    double sumSqUpdate = 0, sum = 0, sumSq = 0, prev = 0;
    for (std::int32_t k = 0; k < p; ++k) {
      const int n = deg[k];
      if (n != 0) {
        const std::int32_t* q = nb + static_cast<std::size_t>(k) * 4;
        const double rest = v[q[1]] + v[q[2]] + v[q[3]] - b[k];
        const double left = q[0] == k - 1 ? prev : v[q[0]];
        const double old = v[k];
        v[k] = keep * old + gain[n] * (left + rest);
        const double d = v[k] - old;
        sumSqUpdate += d * d;
      }
      prev = v[k];
      sum += v[k];
      sumSq += v[k] * v[k];
    }
    if (p > 0) {
      const double mean = sum / p;
      for (std::int32_t k = 0; k < p; ++k) v[k] -= mean;  // hold the solution at zero mean
      const double variance = sumSq / p - mean * mean;
      LastSORRelativeChange = variance > 0 ? std::sqrt((sumSqUpdate / p) / variance) : 0.0;
    }
    const double tolerance = SORStopTolerance.load();
    if (tolerance > 0 && m < maxIterations) {
      if (LastSORRelativeChange.load() < tolerance)
        ++below;
      else
        below = 0;
      if (below >= 2) {  // two checks in a row below the tolerance
        LastSORIterations = m;
        break;
      }
    }
  }

  for (std::int32_t k = 0; k < p; ++k) result[g.row[k]][g.column[k]] = v[k];
  ProfileNoteSOR(LastSORIterations.load(), maxIterations);
  return result;
}

void PoissonNeumannResidual(const TDoubleImage& signal, const TByteMask& mask, const TDoubleImage& solution,
                            double scale, double& residual, double& sourceMean) {
  residual = std::numeric_limits<double>::quiet_NaN();
  sourceMean = std::numeric_limits<double>::quiet_NaN();
  const int h = signal.Height();
  const int w = signal.Width();
  if (h == 0 || mask.Height() != h || solution.Height() != h) return;
  // Mismatched widths cannot be paired pixel by pixel either.
  if (mask.Width() != w || solution.Width() != w) return;
  double count = 0, sumR = 0, sumR2 = 0, sumB = 0, sumB2 = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (mask[y][x] == 0) continue;
      double nbSum = 0;
      int n = 0;
      if (x > 0 && mask[y][x - 1] != 0) nbSum += solution[y][x - 1], ++n;
      if (x < w - 1 && mask[y][x + 1] != 0) nbSum += solution[y][x + 1], ++n;
      if (y > 0 && mask[y - 1][x] != 0) nbSum += solution[y - 1][x], ++n;
      if (y < h - 1 && mask[y + 1][x] != 0) nbSum += solution[y + 1][x], ++n;
      if (n == 0) continue;
      const double b = scale * signal[y][x];
      const double r = b - (nbSum - n * solution[y][x]);
      count += 1;
      sumR += r;
      sumR2 += r * r;
      sumB += b;
      sumB2 += b * b;
    }
  if (count == 0) return;
  const double meanR = sumR / count;
  const double meanB = sumB / count;
  const double varR = std::max(0.0, sumR2 / count - meanR * meanR);
  const double varB = std::max(0.0, sumB2 / count - meanB * meanB);
  if (!(varB > 0)) return;
  residual = std::sqrt(varR / varB);  // a constant offset of r does not count
  sourceMean = meanB / std::sqrt(sumB2 / count);
}

std::string SORConvergenceText(double residual) {
  if (std::isnan(residual)) return "(residual not available)";
  if (residual <= 0.001) return "(converged)";
  return Format("(NOT converged: residual > %s - increase the SOR iterations)",
                FloatToStrF(0.001, TFloatFormat::ffExponent, 2, 2));
}

TDoubleImage SolvePoissonNeumannSOR(const TDoubleImage& signal, const TByteMask& mask, double scale,
                                    std::int32_t maxIterations, double omega) {
  LastSORBackend = "CPU lexicographic SOR";
  LastSORFallbackReason = "";

  double useOmega = omega;
  if (SOROmegaOverride.load() > 0) {
    useOmega = SOROmegaOverride.load();
  } else if (SOROmegaAuto) {
    const auto n = static_cast<std::int64_t>(MaskPixelArea(mask));
    const double automatic = std::min(SOROptimalOmega(n), SOROmegaAutoMax.load());
    useOmega = std::max(omega, automatic);
  }
  useOmega = ClampOmega(useOmega);
  LastSOROmega = useOmega;

  TDoubleImage solution;
  if (!SORUseGPU) {
    LastSORFallbackReason = "SORUseGPU=False";
  } else {
    const long long w = signal.Width();
    const long long h = signal.Height();
    if (w <= 0 || h <= 0 || w * h > 2147483390LL)
      LastSORFallbackReason = "Invalid GPU dimensions";
    else
      solution = TryGpuSolve(signal, mask, scale, maxIterations, useOmega);
  }
  if (solution.Empty()) solution = SolveSORLexicographic(signal, mask, maxIterations, scale, useOmega);

  double residual = 0, sourceMean = 0;
  PoissonNeumannResidual(signal, mask, solution, scale, residual, sourceMean);
  LastSORResidual = residual;
  LastSORSourceMean = sourceMean;
  return solution;
}
