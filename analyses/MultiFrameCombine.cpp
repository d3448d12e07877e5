// The combination of the accepted pairs of a multi-frame analysis: weights,
// combined coefficients with their per-mode statistics, a dense mean of the
// pair maps on one reference grid, the noise and repeatability figures and
// the residual-map figures. The combined map is modal: it is rebuilt from the
// combined coefficients on the reference pupil.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierReconstruction.h"
#include "RoddierZernike.h"
#include "WavefrontMapsUnit.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

double Pearson(const TDoubleVector& a, const TDoubleVector& b, bool& defined) {
  const std::size_t n = a.size();
  double ma = 0.0, mb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double saa = 0.0, sbb = 0.0, sab = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
    sab += (a[i] - ma) * (b[i] - mb);
  }
  defined = saa > 0 && sbb > 0;
  return defined ? sab / std::sqrt(saa * sbb) : 0.0;
}

}  // namespace

std::int32_t FindZernikeMode(const TZernikeCoefficientArray& coefficients, std::int32_t n, std::int32_t m) {
  for (std::size_t k = 0; k < coefficients.size(); ++k)
    if (coefficients[k].N == n && coefficients[k].M == m) return static_cast<std::int32_t>(k);
  return -1;
}

bool SamplePairMapOnGrid(const TRoddierPairResult& pair, const TDoubleImage& map, std::int32_t column,
                         std::int32_t row, std::int32_t gridWidth, std::int32_t gridHeight, double referenceRadius,
                         double& value) {
  const int w = map.Width(), h = map.Height();
  const double r = pair.Calibration.DiscRadiusPx;
  if (w < 2 || h < 2 || !(referenceRadius > 0) || !(r > 0)) return false;
  const TByteMask& mask = pair.Wavefront.Mask;
  if (!mask.SameSize(map)) return false;  // no pupil known for this map
  const double sx = (column - (gridWidth - 1) / 2.0) / referenceRadius * r + (w - 1) / 2.0;
  const double sy = (row - (gridHeight - 1) / 2.0) / referenceRadius * r + (h - 1) / 2.0;
  if (!(sx >= 0) || !(sy >= 0) || sx > w - 1 || sy > h - 1) return false;
  const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = sx - x0, fy = sy - y0;
  const int xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
  const double ws[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
  double sumW = 0.0, sumV = 0.0;
  for (int i = 0; i < 4; ++i) {
    if (!(ws[i] > 0) || mask[ys[i]][xs[i]] == 0) continue;
    sumW += ws[i];
    sumV += ws[i] * map[ys[i]][xs[i]];
  }
  // Mostly outside the pair's pupil: no value rather than an edge guess.
  if (sumW < 0.25) return false;
  value = sumV / sumW;
  return true;
}

double RebuildMapRms(const TWavefrontResult& templateResult, const TDoubleVector& values, bool removeTilt,
                     bool removeDefocus, bool removeComa, bool removeAstigmatism, bool removeSpherical, double& pv) {
  TWavefrontResult copy = templateResult;
  for (std::size_t k = 0; k < copy.Zernikes.size() && k < values.size(); ++k) copy.Zernikes[k].Coefficient = values[k];
  TModeRemovals removals;
  removals.Tilt = removeTilt;
  removals.Defocus = removeDefocus;
  removals.Coma = removeComa;
  removals.Astigmatism = removeAstigmatism;
  removals.Spherical = removeSpherical;
  RebuildFilteredWavefrontFromModes(copy, removals);
  pv = copy.PVIncluded;
  return copy.RMSIncluded;
}

double CoefficientDeviationRms(const TWavefrontResult& templateResult, const TMultiFrameOptions& options,
                               const TDoubleVector& a, const TDoubleVector& b) {
  TDoubleVector difference(std::min(a.size(), b.size()));
  for (std::size_t k = 0; k < difference.size(); ++k) difference[k] = a[k] - b[k];
  double pv = 0.0;
  return RebuildMapRms(templateResult, difference, options.RemoveTilt, options.RemoveDefocus, options.RemoveComa,
                       options.RemoveAstigmatism, options.RemoveSpherical, pv);
}

void LeaveOneOutCoefficients(const TCoefficientMatrix& values, std::int32_t excluded, const TDoubleVector& weights,
                             bool useMedian, TDoubleVector& result) {
  const std::size_t modes = values.empty() ? 0 : values[0].size();
  result.assign(modes, kNaN);
  TDoubleValues v, w;
  for (std::size_t k = 0; k < modes; ++k) {
    v.clear();
    w.clear();
    for (std::size_t j = 0; j < values.size(); ++j) {
      if (static_cast<std::int32_t>(j) == excluded) continue;
      v.push_back(values[j][k]);
      w.push_back(weights[j]);
    }
    result[k] = WeightedMeanOrMedian(v, w, static_cast<std::int32_t>(v.size()), useMedian);
  }
}

std::string RemovedModesText(const TMultiFrameOptions& options) {
  std::string text = "piston";
  if (options.RemoveTilt) text += ", tilt";
  if (options.RemoveDefocus) text += ", defocus";
  if (options.RemoveComa) text += ", coma";
  if (options.RemoveAstigmatism) text += ", astigmatism";
  if (options.RemoveSpherical) text += ", spherical";
  return text;
}

void ResidualMapStatistics(const TRoddierPairResultArray& pairs, const TIntArray& accepted,
                           const TDoubleVector& weights, const TWavefrontResult& combined, std::int32_t fitOrder,
                           double referenceRadius, TMultiFrameStatistics& statistics) {
  statistics.ResidualQuadraticMeanNm = kNaN;
  statistics.MeanResidualMapRMSNm = kNaN;
  statistics.UncorrelatedResidualRMSNm = kNaN;
  statistics.MeanResidualCorrelation = kNaN;
  statistics.BasisConsistencyNm = kNaN;
  statistics.BasisConsistencyMode.clear();

  const TByteMask& refMask = combined.Mask;
  const int W = combined.SORMap.Width(), H = combined.SORMap.Height();
  TIntArray xs, ys;
  if (refMask.SameSize(W, H))
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (refMask[y][x] != 0) {
          xs.push_back(x);
          ys.push_back(y);
        }
  const std::size_t P = xs.size(), N = accepted.size();

  // Every pair's residual map (raw minus all fitted modes) on the reference grid.
  std::vector<TDoubleVector> samples(N, TDoubleVector(P, 0.0));
  std::vector<std::vector<char>> has(N, std::vector<char>(P, 0));
  double sumWR2 = 0.0, sumW2 = 0.0;
  for (std::size_t j = 0; j < N; ++j) {
    const TRoddierPairResult& pair = pairs[accepted[j]];
    TDoubleImage residual;
    std::string problem;
    double rms = 0.0, pv = 0.0;
    if (!BuildWavefrontMap(pair.Wavefront, wmkResidual, residual, problem)) return;
    if (!WavefrontMapMetrics(residual, pair.Wavefront.Mask, rms, pv)) return;
    sumWR2 += weights[j] * rms * rms;
    sumW2 += weights[j] * weights[j];
    for (std::size_t i = 0; i < P; ++i)
      has[j][i] = SamplePairMapOnGrid(pair, residual, xs[i], ys[i], W, H, referenceRadius, samples[j][i]) ? 1 : 0;
  }
  statistics.ResidualQuadraticMeanNm = std::sqrt(sumWR2);
  statistics.UncorrelatedResidualRMSNm = std::sqrt(sumW2) * statistics.ResidualQuadraticMeanNm;

  // The weighted mean residual map: what repeats from pair to pair.
  double s1 = 0.0, s2 = 0.0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < P; ++i) {
    double sw = 0.0, sv = 0.0;
    for (std::size_t j = 0; j < N; ++j)
      if (has[j][i]) {
        sw += weights[j];
        sv += weights[j] * samples[j][i];
      }
    if (!(sw > 0)) continue;
    const double v = sv / sw;
    s1 += v;
    s2 += v * v;
    ++count;
  }
  if (count > 0) {
    const double mean = s1 / count;
    statistics.MeanResidualMapRMSNm = std::sqrt(std::max(0.0, s2 / count - mean * mean));
  }

  // Mean pairwise correlation over the pixels that both pairs cover.
  double sumCorrelation = 0.0;
  int correlations = 0;
  TDoubleVector a, b;
  for (std::size_t j = 0; j < N; ++j)
    for (std::size_t l = j + 1; l < N; ++l) {
      a.clear();
      b.clear();
      for (std::size_t i = 0; i < P; ++i)
        if (has[j][i] && has[l][i]) {
          a.push_back(samples[j][i]);
          b.push_back(samples[l][i]);
        }
      if (a.size() <= 15) continue;
      bool defined = false;
      const double r = Pearson(a, b, defined);
      if (!defined) continue;
      sumCorrelation += r;
      ++correlations;
    }
  if (correlations > 0) statistics.MeanResidualCorrelation = sumCorrelation / correlations;

  // Basis consistency: the dense map refitted on the reference pupil against
  // the modal combination.
  try {
    TZernikeCoefficientArray fitted;
    TDoubleImage allModes, includedModes;
    double rms = 0.0, pv = 0.0, rmsIncluded = 0.0, pvIncluded = 0.0;
    FitAnnularZernikes(combined.SORMap, refMask, fitOrder, TModeRemovals(), fitted, allModes, includedModes, rms, pv,
                       rmsIncluded, pvIncluded);
    double largest = 0.0;
    std::string name;
    for (const TZernikeCoefficient& z : combined.Zernikes) {
      if (!z.Included) continue;
      const std::int32_t k = FindZernikeMode(fitted, z.N, z.M);
      if (k < 0) continue;
      const double d = std::fabs(fitted[k].Coefficient - z.Coefficient);
      if (d > largest) {
        largest = d;
        name = z.Name;
      }
    }
    statistics.BasisConsistencyNm = largest;
    statistics.BasisConsistencyMode = name;
  } catch (const std::exception& e) {
    statistics.BasisConsistencyMode = std::string("not evaluated: ") + e.what();
  }
}

void CombinePairs(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, TWavefrontResult& combined,
                  TMultiFrameStatistics& statistics, double obstruction, double wavelengthNm) {
  // 1. Nothing is combined until the weights say so.
  TIntArray accepted;
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    TRoddierPairResult& p = pairs[j];
    p.Weight = 0.0;
    p.ResidualWeightDeviation = kNaN;
    p.LeaveOneOutDeviationNm = kNaN;
    p.DeviationFromCombinedNm = kNaN;
    if (p.Accepted) accepted.push_back(static_cast<std::int32_t>(j));
  }
  if (accepted.empty()) throw EOrvoError("No valid image pair remains after quality control.");
  const std::size_t N = accepted.size();

  // 2. Reference grid: large enough for every pair, the median pupil.
  int W = 0, H = 0;
  TDoubleValues radii;
  for (std::int32_t j : accepted) {
    W = std::max(W, pairs[j].Wavefront.SORMap.Width());
    H = std::max(H, pairs[j].Wavefront.SORMap.Height());
    radii.push_back(pairs[j].Calibration.DiscRadiusPx);
  }
  const double R = MedianOfDoubles(radii);
  combined = TWavefrontResult();
  combined.SORMap = CreateImage(W, H, 0.0);
  combined.CurvatureSignal = CreateImage(W, H, 0.0);
  double maskRadius = 0.0, maskArea = 0.0;
  BuildPairMask(combined.Mask, combined.SORMap, maskRadius, maskArea, 2 * R, obstruction);
  statistics.ReferenceRadiusPx = R;
  statistics.ReferenceWidth = W;
  statistics.ReferenceHeight = H;

  // 3. The modes of the first accepted pair, found by (n, m) in every pair.
  combined.Zernikes = pairs[accepted[0]].Wavefront.Zernikes;
  const std::size_t M = combined.Zernikes.size();
  TCoefficientMatrix values(N, TDoubleVector(M, 0.0));
  for (std::size_t j = 0; j < N; ++j) {
    const TZernikeCoefficientArray& own = pairs[accepted[j]].Wavefront.Zernikes;
    for (std::size_t k = 0; k < M; ++k) {
      const TZernikeCoefficient& z = combined.Zernikes[k];
      const std::int32_t pos = FindZernikeMode(own, z.N, z.M);
      if (pos < 0) throw EOrvoError(Format("Pair %d has no Zernike mode (%d,%d).", accepted[j] + 1, z.N, z.M));
      values[j][k] = own[pos].Coefficient;
    }
  }
  const TWavefrontResult templateResult = combined;

  // 4. Weights.
  TDoubleVector weights(N, 1.0);
  std::string method = "equal weights";
  if (options.CombineWeighting == cwResidual) {
    if (N >= 3) {
      TDoubleVector r(N), others;
      for (std::size_t j = 0; j < N; ++j) {
        LeaveOneOutCoefficients(values, static_cast<std::int32_t>(j), TDoubleVector(N, 1.0), options.UseMedian,
                                others);
        r[j] = CoefficientDeviationRms(templateResult, options, values[j], others);
        pairs[accepted[j]].ResidualWeightDeviation = r[j];
      }
      // The floor keeps one pair that happens to match the others closely
      // from taking all the weight.
      double floor = 0.5 * MedianOfDoubles(TDoubleValues(r.begin(), r.end()));
      if (!(floor > 1e-6)) floor = 1e-6;
      for (std::size_t j = 0; j < N; ++j) {
        const double rj = std::max(r[j], floor);
        weights[j] = 1.0 / (rj * rj);
      }
      method =
          "weights 1/r^2, r = leave-one-out deviation of the pair from the equal-weight combination of the others "
          "(floor 0.5 x median r)";
    } else {
      method = "equal weights (residual weights need >= 3 pairs)";
    }
  }

  // 5. Normalised weights.
  double sum = 0.0;
  for (double w : weights) sum += w;
  double sumW2 = 0.0;
  for (std::size_t j = 0; j < N; ++j) {
    weights[j] /= sum;
    sumW2 += weights[j] * weights[j];
    pairs[accepted[j]].Weight = weights[j];
  }
  statistics.EffectivePairs = 1.0 / sumW2;
  statistics.CombinationMethod = (options.UseMedian ? "weighted median; " : "weighted mean; ") + method;
  bool equalWeights = true;
  for (double w : weights)
    if (std::fabs(w - weights[0]) > 1e-12) equalWeights = false;
  const double t = N >= 2 ? StudentT975(static_cast<std::int32_t>(N) - 1) : kNaN;
  statistics.StudentT = t;

  // 6. Per-mode statistics and the combined coefficients.
  if (statistics.Coefficients.size() != M) statistics.Coefficients.resize(M);
  TDoubleVector combinedValues(M, 0.0);
  TDoubleValues column(N);
  for (std::size_t k = 0; k < M; ++k) {
    for (std::size_t j = 0; j < N; ++j) column[j] = values[j][k];
    double mean = 0.0, sd = 0.0, se = 0.0, median = 0.0, lo = 0.0, hi = 0.0;
    DescribeValues(column, mean, sd, se, median, lo, hi);
    if (!equalWeights) {
      mean = 0.0;
      for (std::size_t j = 0; j < N; ++j) mean += weights[j] * column[j];
      double ss = 0.0;
      for (std::size_t j = 0; j < N; ++j) ss += weights[j] * (column[j] - mean) * (column[j] - mean);
      const double denominator = 1.0 - sumW2;
      sd = denominator > 1e-12 ? std::sqrt(ss / denominator) : 0.0;
      se = std::sqrt(sumW2) * sd;
    }
    const double value = WeightedMeanOrMedian(column, TDoubleValues(weights.begin(), weights.end()),
                                              static_cast<std::int32_t>(N), options.UseMedian);
    combinedValues[k] = value;
    combined.Zernikes[k].Coefficient = value;
    TCoefficientStatistics& row = statistics.Coefficients[k];
    row.N = combined.Zernikes[k].N;
    row.M = combined.Zernikes[k].M;
    row.Name = combined.Zernikes[k].Name;
    row.Mean = mean;
    row.StdDev = sd;
    row.StdError = se;
    row.Median = median;
    row.Min = lo;
    row.Max = hi;
    row.Count = static_cast<std::int32_t>(N);
    row.Combined = value;
    row.HalfWidth95 = std::isnan(t) ? kNaN : t * se;
  }

  // 7. Dense maps: the weighted mean of the pair maps on the reference grid.
  std::int64_t maskPixels = 0, partial = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      if (combined.Mask[y][x] == 0) continue;
      ++maskPixels;
      double sw = 0.0, sv = 0.0, cw = 0.0, cv = 0.0, v = 0.0;
      std::size_t covered = 0;
      for (std::size_t j = 0; j < N; ++j) {
        const TRoddierPairResult& p = pairs[accepted[j]];
        if (SamplePairMapOnGrid(p, p.Wavefront.SORMap, x, y, W, H, R, v)) {
          sw += weights[j];
          sv += weights[j] * v;
          ++covered;
        }
        if (SamplePairMapOnGrid(p, p.Wavefront.CurvatureSignal, x, y, W, H, R, v)) {
          cw += weights[j];
          cv += weights[j] * v;
        }
      }
      if (sw > 0) combined.SORMap[y][x] = sv / sw;
      if (cw > 0) combined.CurvatureSignal[y][x] = cv / cw;
      if (covered < N) ++partial;
    }
  statistics.UncoveredFraction = maskPixels > 0 ? static_cast<double>(partial) / maskPixels : kNaN;

  // 8. Modal maps of the combined coefficients.
  {
    TWavefrontResult full = combined;
    RebuildFilteredWavefrontFromModes(full, TModeRemovals());
    combined.RMS = full.RMSIncluded;
    combined.PV = full.PVIncluded;
  }
  statistics.FullFitRMSNm = combined.RMS;
  statistics.FullFitPVNm = combined.PV;
  RebuildFilteredWavefrontFromModes(combined, ModeRemovalsOf(options));
  statistics.CombinedRMSNm = combined.RMSIncluded;
  statistics.CombinedPVNm = combined.PVIncluded;
  for (std::size_t k = 0; k < M; ++k) statistics.Coefficients[k].Included = combined.Zernikes[k].Included;
  statistics.CombinedStrehl = StrehlFromRMS(statistics.CombinedRMSNm, wavelengthNm);
  double lowOrderPV = 0.0;
  statistics.LowOrderRemovedRMSNm =
      RebuildMapRms(templateResult, combinedValues, true, true, false, false, false, lowOrderPV);
  statistics.LowOrderRemovedStrehl = StrehlFromRMS(statistics.LowOrderRemovedRMSNm, wavelengthNm);

  // 9. Noise of the combined RMS from the spread of the included modes; a
  // median scatters by sqrt(pi / 2) more than a mean.
  statistics.NoiseBiasNm2 = kNaN;
  statistics.NoiseCorrectedRMSNm = kNaN;
  statistics.RMSUncertaintyNm = kNaN;
  statistics.RMSHalfWidth95Nm = kNaN;
  statistics.PairNoiseBiasNm2 = kNaN;
  statistics.PairNoiseCorrectedRMSNm = kNaN;
  if (N >= 2) {
    double S1 = 0.0, S2 = 0.0, S3 = 0.0;
    for (const TCoefficientStatistics& row : statistics.Coefficients) {
      if (!row.Included) continue;
      S1 += row.StdError * row.StdError;
      S2 += row.StdDev * row.StdDev;
      S3 += (row.Combined * row.StdError) * (row.Combined * row.StdError);
    }
    if (options.UseMedian) {
      S1 *= kPi / 2;
      S3 *= kPi / 2;
    }
    const double rms = statistics.CombinedRMSNm;
    statistics.NoiseBiasNm2 = S1;
    statistics.PairNoiseBiasNm2 = S2;
    statistics.NoiseCorrectedRMSNm = std::sqrt(std::max(0.0, rms * rms - S1));
    if (rms > 1e-12) {
      statistics.RMSUncertaintyNm = std::sqrt(S3) / rms;
      if (!std::isnan(t)) statistics.RMSHalfWidth95Nm = t * statistics.RMSUncertaintyNm;
    }
  }

  // 10. Texts.
  statistics.RemovedModes = RemovedModesText(options);
  statistics.AutocollimationNote =
      options.AutoCollimation
          ? "single-pass wavefront (autocollimation: measured double-pass map multiplied by 0.5 once per pair)"
          : "single-pass wavefront (direct, no autocollimation correction)";

  // 11. Repeatability.
  double sumLoo2 = 0.0;
  TDoubleVector others;
  for (std::size_t j = 0; j < N; ++j) {
    TRoddierPairResult& p = pairs[accepted[j]];
    p.DeviationFromCombinedNm = CoefficientDeviationRms(templateResult, options, values[j], combinedValues);
    if (N >= 2) {
      LeaveOneOutCoefficients(values, static_cast<std::int32_t>(j), weights, options.UseMedian, others);
      p.LeaveOneOutDeviationNm = CoefficientDeviationRms(templateResult, options, values[j], others);
      sumLoo2 += p.LeaveOneOutDeviationNm * p.LeaveOneOutDeviationNm;
    }
  }
  if (N < 2) {
    statistics.RepeatabilityNm = kNaN;
    statistics.CombinedMapUncertaintyNm = kNaN;
  } else {
    const double n = static_cast<double>(N);
    statistics.RepeatabilityNm = std::sqrt((n - 1) / (n * n) * sumLoo2);
    statistics.CombinedMapUncertaintyNm = statistics.RepeatabilityNm / std::sqrt(statistics.EffectivePairs);
  }

  // 12. Residual maps.
  ResidualMapStatistics(pairs, accepted, weights, combined, WavefrontFitOrder(combined), R, statistics);

  // 13. Figures of the accepted pairs.
  TDoubleValues rmsValues, pvValues, strehls, correlations, defocus, discs;
  double meanSquare = 0.0;
  statistics.NonMechanicalPairs = 0;
  statistics.RegisteredPairs = 0;
  statistics.Backends.clear();
  for (std::int32_t j : accepted) {
    const TRoddierPairResult& p = pairs[j];
    if (!p.MechanicalDefocus) ++statistics.NonMechanicalPairs;
    if (statistics.Backends.find(p.Backend) == std::string::npos) AddWarningText(statistics.Backends, p.Backend);
    if (p.Registered) {
      ++statistics.RegisteredPairs;
      correlations.push_back(p.Correlation);
    }
    rmsValues.push_back(p.RMSNm);
    pvValues.push_back(p.PVNm);
    strehls.push_back(p.Strehl);
    defocus.push_back(p.EffectiveDefocusMm);
    discs.push_back(p.MeanDiscPx);
    meanSquare += p.RMSNm * p.RMSNm;
  }
  meanSquare /= N;
  double sd = 0.0, se = 0.0, median = 0.0, lo = 0.0, hi = 0.0;
  DescribeValues(rmsValues, statistics.MeanRMSNm, statistics.StdDevRMSNm, statistics.StdErrRMSNm, median, lo, hi);
  statistics.HalfWidth95RMSNm = std::isnan(t) ? kNaN : t * statistics.StdErrRMSNm;
  DescribeValues(pvValues, statistics.MeanPVNm, statistics.StdDevPVNm, statistics.StdErrPVNm, median, lo, hi);
  DescribeValues(strehls, statistics.MeanStrehl, statistics.StdDevStrehl, se, median, lo, hi);
  if (correlations.empty()) {
    statistics.MeanCorrelation = kNaN;
    statistics.MinCorrelation = kNaN;
  } else {
    DescribeValues(correlations, statistics.MeanCorrelation, sd, se, median, statistics.MinCorrelation, hi);
  }
  DescribeValues(defocus, statistics.MeanDefocusMm, statistics.StdDevDefocusMm, se, median, lo, hi);
  DescribeValues(discs, statistics.MeanDiscPx, statistics.StdDevDiscPx, se, median, lo, hi);
  if (!std::isnan(statistics.PairNoiseBiasNm2))
    statistics.PairNoiseCorrectedRMSNm = std::sqrt(std::max(0.0, meanSquare - statistics.PairNoiseBiasNm2));
}
