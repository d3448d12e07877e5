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

// Takes the means in a first pass and the centred sums in a second; b must be at least as long as
// a. A constant or empty input has no spread, so defined turns false and the returned 0 must not
// be counted as a correlation. For {1, 2, 3} and {2, 4, 6} the sums are 2, 8 and 4, giving 4 /
// sqrt(16) = 1.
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

// Gives the position of the first match or -1. Looking modes up by (n, m) lets two lists be
// compared even if their order differs.
std::int32_t FindZernikeMode(const TZernikeCoefficientArray& coefficients, std::int32_t n, std::int32_t m) {
  for (std::size_t k = 0; k < coefficients.size(); ++k)
    if (coefficients[k].N == n && coefficients[k].M == m) return static_cast<std::int32_t>(k);
  return -1;
}

// Carries a grid pixel to the pair's map at the same fraction of the pupil radius and interpolates
// there, so discs of different size line up. On false the value is left untouched, so callers must
// test the result before using it.
bool SamplePairMapOnGrid(const TRoddierPairResult& pair, const TDoubleImage& map, std::int32_t column,
                         std::int32_t row, std::int32_t gridWidth, std::int32_t gridHeight, double referenceRadius,
                         double& value) {
  const int w = map.Width(), h = map.Height();
  const double r = pair.Calibration.DiscRadiusPx;
  // The negated comparisons also refuse a NaN radius.
  if (w < 2 || h < 2 || !(referenceRadius > 0) || !(r > 0)) return false;
  const TByteMask& mask = pair.Wavefront.Mask;
  if (!mask.SameSize(map)) return false;  // no pupil known for this map
  // With a grid 101 wide, a reference radius of 40, a pair radius of 50 and a map 121 wide, column
  // 70 lies 20 px, half a radius, from the centre and lands at 20 / 40 * 50 + 60 = 85.
  const double sx = (column - (gridWidth - 1) / 2.0) / referenceRadius * r + (w - 1) / 2.0;
  const double sy = (row - (gridHeight - 1) / 2.0) / referenceRadius * r + (h - 1) / 2.0;
  if (!(sx >= 0) || !(sy >= 0) || sx > w - 1 || sy > h - 1) return false;
  const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
  // On the last column x0 + 1 would leave the map; the clamp repeats the pixel, whose weight is 0
  // there.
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
  // Dividing by the weight actually used keeps masked neighbours from pulling the value towards 0:
  // two neighbours of weight 0.3 holding 10 give 6 / 0.6 = 10.
  value = sumV / sumW;
  return true;
}

// Puts the values into a copy of the template by position and rebuilds it, so the template stays
// reusable. Values must follow the template's mode order; modes beyond their end keep the
// template's coefficients.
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

// Rebuilds a map from the coefficient differences instead of subtracting two maps, so pairs with
// different grids can be compared. The removals of the options apply, which keeps a removed mode
// from counting as disagreement.
double CoefficientDeviationRms(const TWavefrontResult& templateResult, const TMultiFrameOptions& options,
                               const TDoubleVector& a, const TDoubleVector& b) {
  TDoubleVector difference(std::min(a.size(), b.size()));
  for (std::size_t k = 0; k < difference.size(); ++k) difference[k] = a[k] - b[k];
  double pv = 0.0;
  return RebuildMapRms(templateResult, difference, options.RemoveTilt, options.RemoveDefocus, options.RemoveComa,
                       options.RemoveAstigmatism, options.RemoveSpherical, pv);
}

// Excluded is a row of values, not an index into the pairs. At least one other row must remain,
// which the callers ensure by their pair counts.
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
      // The remaining weights are passed on as they are: leaving out the first of {0.5, 0.3, 0.2}
      // hands over 0.3 and 0.2, which no longer sum to 1.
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

// Expects weights that sum to 1, in the order of accepted. Everything starts as NaN, so a figure
// that cannot be reached reads as undefined and not as a perfect 0.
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
  // If the mask does not fit the map, the pixel list stays empty and the figures that rely on
  // samples remain NaN.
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
  // Marks real samples, since a stored 0 could be either a measured residual or a pixel the pair
  // does not cover.
  std::vector<std::vector<char>> has(N, std::vector<char>(P, 0));
  double sumWR2 = 0.0, sumW2 = 0.0;
  for (std::size_t j = 0; j < N; ++j) {
    const TRoddierPairResult& pair = pairs[accepted[j]];
    TDoubleImage residual;
    std::string problem;
    double rms = 0.0, pv = 0.0;
    // One pair without a residual map ends the whole evaluation, because figures over a subset
    // would no longer match the weights.
    if (!BuildWavefrontMap(pair.Wavefront, wmkResidual, residual, problem)) return;
    if (!WavefrontMapMetrics(residual, pair.Wavefront.Mask, rms, pv)) return;
    sumWR2 += weights[j] * rms * rms;
    sumW2 += weights[j] * weights[j];
    for (std::size_t i = 0; i < P; ++i)
      has[j][i] = SamplePairMapOnGrid(pair, residual, xs[i], ys[i], W, H, referenceRadius, samples[j][i]) ? 1 : 0;
  }
  statistics.ResidualQuadraticMeanNm = std::sqrt(sumWR2);
  // The RMS the mean residual map would have if the residuals were independent. Two pairs of
  // weight 0.5 with RMS 6 and 8 give a quadratic mean of sqrt(50) = 7.07 and 7.07 * sqrt(0.5) = 5
  // here. A mean map well above this points to residuals that repeat.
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
    // A pixel no pair covers is left out of the count instead of entering as 0.
    if (!(sw > 0)) continue;
    const double v = sv / sw;
    s1 += v;
    s2 += v * v;
    ++count;
  }
  if (count > 0) {
    const double mean = s1 / count;
    // Taken about the map's own mean, so a constant offset does not count; the max catches a tiny
    // negative difference from rounding.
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
      // At least 16 shared pixels are needed before a correlation is counted.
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
      // Modes removed from the result are not compared, and neither are modes the refit lacks.
      if (!z.Included) continue;
      const std::int32_t k = FindZernikeMode(fitted, z.N, z.M);
      if (k < 0) continue;
      const double d = std::fabs(fitted[k].Coefficient - z.Coefficient);
      if (d > largest) {
        largest = d;
        name = z.Name;
      }
    }
    // Set only after the loop, so when the fit throws the number stays NaN, the mode text carries
    // the reason and the figures above are kept.
    statistics.BasisConsistencyNm = largest;
    statistics.BasisConsistencyMode = name;
  } catch (const std::exception& e) {
    statistics.BasisConsistencyMode = std::string("not evaluated: ") + e.what();
  }
}

namespace {

// One combination of the accepted pairs, step by step; the steps share the
// accepted pairs, their coefficients and their weights.
class TPairCombination {
 public:
  TPairCombination(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, TWavefrontResult& combined,
                   TMultiFrameStatistics& statistics)
      : pairs_(pairs), options_(options), combined_(combined), s_(statistics) {}

  // Call once per object: the accepted list is appended to and the grid size only grows, so a
  // second run would count the pairs twice.
  void Run(double obstruction, double wavelengthNm);

 private:
  void SelectAcceptedPairs();
  void BuildReferenceGrid(double obstruction);
  void CollectCoefficients();
  void ChooseWeights();
  void NormaliseWeights();
  void CombineCoefficients();
  void AverageDenseMaps();
  void RebuildModalMaps(double wavelengthNm);
  void EstimateNoise();
  void DescribeCombination();
  void MeasureRepeatability();
  void DescribeAcceptedPairs();

  TRoddierPairResultArray& pairs_;
  const TMultiFrameOptions& options_;
  TWavefrontResult& combined_;
  TMultiFrameStatistics& s_;

  // Holds indices into pairs_. The rows of values_ and the entries of weights_ follow this list,
  // so weights_[j] belongs to pairs_[accepted_[j]].
  TIntArray accepted_;
  std::size_t n_ = 0;  // accepted pairs
  std::size_t m_ = 0;  // modes
  int width_ = 0, height_ = 0;
  double radius_ = 0.0;          // of the reference pupil
  TCoefficientMatrix values_;    // per accepted pair, per mode
  TWavefrontResult template_;    // the reference pupil with the first pair's modes
  TDoubleVector weights_;        // normalised to a sum of 1
  std::string method_;
  // Sum of the squared normalised weights; its inverse is the effective number of pairs.
  double sumW2_ = 0.0;
  bool equalWeights_ = true;
  double t_ = kNaN;  // Student t(0.975, N - 1)
  // Same order as combined_.Zernikes, kept apart so that it can be put into the template again.
  TDoubleVector combinedValues_;
};

// The order matters: coefficients and dense maps need normalised weights, the modal rebuild
// supplies the Included flags that the noise estimate reads, and the pair figures come after the
// noise because they use its per-pair bias.
void TPairCombination::Run(double obstruction, double wavelengthNm) {
  SelectAcceptedPairs();  // nothing is combined until the weights say so
  BuildReferenceGrid(obstruction);
  CollectCoefficients();
  ChooseWeights();
  NormaliseWeights();
  CombineCoefficients();
  AverageDenseMaps();
  RebuildModalMaps(wavelengthNm);
  EstimateNoise();
  DescribeCombination();
  MeasureRepeatability();
  ResidualMapStatistics(pairs_, accepted_, weights_, combined_, WavefrontFitOrder(combined_), radius_, s_);
  DescribeAcceptedPairs();
}

void TPairCombination::SelectAcceptedPairs() {
  for (std::size_t j = 0; j < pairs_.size(); ++j) {
    TRoddierPairResult& p = pairs_[j];
    // Reset for rejected pairs too, which therefore end with weight 0 and undefined deviations.
    p.Weight = 0.0;
    p.ResidualWeightDeviation = kNaN;
    p.LeaveOneOutDeviationNm = kNaN;
    p.DeviationFromCombinedNm = kNaN;
    if (p.Accepted) accepted_.push_back(static_cast<std::int32_t>(j));
  }
  if (accepted_.empty()) throw EOrvoError("No valid image pair remains after quality control.");
  n_ = accepted_.size();
}

// Large enough for every pair, the median pupil.
void TPairCombination::BuildReferenceGrid(double obstruction) {
  TDoubleValues radii;
  for (std::int32_t j : accepted_) {
    // Width and height grow separately: maps of 200 x 100 and 150 x 180 give a grid of 200 x 180.
    width_ = std::max(width_, pairs_[j].Wavefront.SORMap.Width());
    height_ = std::max(height_, pairs_[j].Wavefront.SORMap.Height());
    radii.push_back(pairs_[j].Calibration.DiscRadiusPx);
  }
  // The median keeps one unusually large or small disc from setting the pupil that all the others
  // are scaled to.
  radius_ = MedianOfDoubles(radii);
  combined_ = TWavefrontResult();
  combined_.SORMap = CreateImage(width_, height_, 0.0);
  combined_.CurvatureSignal = CreateImage(width_, height_, 0.0);
  double maskRadius = 0.0, maskArea = 0.0;
  BuildPairMask(combined_.Mask, combined_.SORMap, maskRadius, maskArea, 2 * radius_, obstruction);
  s_.ReferenceRadiusPx = radius_;
  s_.ReferenceWidth = width_;
  s_.ReferenceHeight = height_;
}

// The modes of the first accepted pair, found by (n, m) in every pair.
void TPairCombination::CollectCoefficients() {
  combined_.Zernikes = pairs_[accepted_[0]].Wavefront.Zernikes;
  m_ = combined_.Zernikes.size();
  values_.assign(n_, TDoubleVector(m_, 0.0));
  for (std::size_t j = 0; j < n_; ++j) {
    const TZernikeCoefficientArray& own = pairs_[accepted_[j]].Wavefront.Zernikes;
    for (std::size_t k = 0; k < m_; ++k) {
      const TZernikeCoefficient& z = combined_.Zernikes[k];
      const std::int32_t pos = FindZernikeMode(own, z.N, z.M);
      // A missing mode stops the combination, as a 0 in its place would pass for a measurement.
      // Modes that only later pairs have are ignored.
      if (pos < 0) throw EOrvoError(Format("Pair %d has no Zernike mode (%d,%d).", accepted_[j] + 1, z.N, z.M));
      values_[j][k] = own[pos].Coefficient;
    }
  }
  // Copied before any averaging. Its coefficients are placeholders that RebuildMapRms replaces;
  // what counts is the mask and the mode list.
  template_ = combined_;
}

// Leaves raw weights that need not sum to 1; NormaliseWeights must follow. Residual weighting
// favours pairs that agree with the rest.
void TPairCombination::ChooseWeights() {
  weights_.assign(n_, 1.0);
  method_ = "equal weights";
  if (options_.CombineWeighting != cwResidual) return;
  // With two pairs each is measured against the other, so both deviations are the same and the
  // weights would come out equal anyway.
  if (n_ < 3) {
    method_ = "equal weights (residual weights need >= 3 pairs)";
    return;
  }
  TDoubleVector r(n_), others;
  for (std::size_t j = 0; j < n_; ++j) {
    // The others count equally here because the final weights are derived from these very
    // deviations.
    LeaveOneOutCoefficients(values_, static_cast<std::int32_t>(j), TDoubleVector(n_, 1.0), options_.UseMedian,
                            others);
    r[j] = CoefficientDeviationRms(template_, options_, values_[j], others);
    pairs_[accepted_[j]].ResidualWeightDeviation = r[j];
  }
  // The floor keeps one pair that happens to match the others closely from
  // taking all the weight.
  double floor = 0.5 * MedianOfDoubles(TDoubleValues(r.begin(), r.end()));
  // Pairs that agree exactly would give a floor of 0 and a division by zero below.
  if (!(floor > 1e-6)) floor = 1e-6;
  for (std::size_t j = 0; j < n_; ++j) {
    // For r = {1, 4, 6} the floor is 2, the raw weights are 1/4, 1/16 and 1/36, and the first pair
    // gets about 73 % of the total; without the floor it would get about 92 %.
    const double rj = std::max(r[j], floor);
    weights_[j] = 1.0 / (rj * rj);
  }
  method_ =
      "weights 1/r^2, r = leave-one-out deviation of the pair from the equal-weight combination of the others "
      "(floor 0.5 x median r)";
}

void TPairCombination::NormaliseWeights() {
  double sum = 0.0;
  for (double w : weights_) sum += w;
  sumW2_ = 0.0;
  for (std::size_t j = 0; j < n_; ++j) {
    weights_[j] /= sum;
    sumW2_ += weights_[j] * weights_[j];
    pairs_[accepted_[j]].Weight = weights_[j];
  }
  // Weights 0.5, 0.25 and 0.25 have a square sum of 0.375 and count as 2.67 pairs; three equal
  // weights count as 3.
  s_.EffectivePairs = 1.0 / sumW2_;
  s_.CombinationMethod = (options_.UseMedian ? "weighted median; " : "weighted mean; ") + method_;
  equalWeights_ = true;
  for (double w : weights_)
    if (std::fabs(w - weights_[0]) > 1e-12) equalWeights_ = false;
  // A single pair has no spread to judge, and the NaN is passed on to the 95 % half-widths.
  t_ = n_ >= 2 ? StudentT975(static_cast<std::int32_t>(n_) - 1) : kNaN;
  s_.StudentT = t_;
}

// Per-mode statistics and the combined coefficients.
void TPairCombination::CombineCoefficients() {
  // Rows already present in the right number are kept, so fields not written below survive.
  if (s_.Coefficients.size() != m_) s_.Coefficients.resize(m_);
  combinedValues_.assign(m_, 0.0);
  TDoubleValues column(n_);
  for (std::size_t k = 0; k < m_; ++k) {
    for (std::size_t j = 0; j < n_; ++j) column[j] = values_[j][k];
    double mean = 0.0, sd = 0.0, se = 0.0, median = 0.0, lo = 0.0, hi = 0.0;
    DescribeValues(column, mean, sd, se, median, lo, hi);
    // Replaces only mean, deviation and error; median, minimum and maximum stay unweighted.
    if (!equalWeights_) {
      mean = 0.0;
      for (std::size_t j = 0; j < n_; ++j) mean += weights_[j] * column[j];
      double ss = 0.0;
      for (std::size_t j = 0; j < n_; ++j) ss += weights_[j] * (column[j] - mean) * (column[j] - mean);
      // For N equal weights this is 1 - 1/N, which leads back to the usual N - 1 divisor. Weights
      // 0.5, 0.25, 0.25 on 10, 14, 6 give mean 10, ss 8, sd = sqrt(8 / 0.625) = 3.58 and se =
      // sqrt(0.375) * 3.58 = 2.19. When one pair holds all the weight it reaches 0, hence the
      // guard.
      const double denominator = 1.0 - sumW2_;
      sd = denominator > 1e-12 ? std::sqrt(ss / denominator) : 0.0;
      se = std::sqrt(sumW2_) * sd;
    }
    const double value = WeightedMeanOrMedian(column, TDoubleValues(weights_.begin(), weights_.end()),
                                              static_cast<std::int32_t>(n_), options_.UseMedian);
    combinedValues_[k] = value;
    combined_.Zernikes[k].Coefficient = value;
    TCoefficientStatistics& row = s_.Coefficients[k];
    row.N = combined_.Zernikes[k].N;
    row.M = combined_.Zernikes[k].M;
    row.Name = combined_.Zernikes[k].Name;
    row.Mean = mean;
    row.StdDev = sd;
    // The error of a mean even when the median is combined; EstimateNoise adds the median factor,
    // so it must not be applied here as well.
    row.StdError = se;
    row.Median = median;
    row.Min = lo;
    row.Max = hi;
    row.Count = static_cast<std::int32_t>(n_);
    row.Combined = value;
    row.HalfWidth95 = std::isnan(t_) ? kNaN : t_ * se;
  }
}

// The weighted mean of the pair maps on the reference grid.
void TPairCombination::AverageDenseMaps() {
  std::int64_t maskPixels = 0, partial = 0;
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) {
      if (combined_.Mask[y][x] == 0) continue;
      ++maskPixels;
      double sw = 0.0, sv = 0.0, cw = 0.0, cv = 0.0, v = 0.0;
      std::size_t covered = 0;
      for (std::size_t j = 0; j < n_; ++j) {
        const TRoddierPairResult& p = pairs_[accepted_[j]];
        if (SamplePairMapOnGrid(p, p.Wavefront.SORMap, x, y, width_, height_, radius_, v)) {
          sw += weights_[j];
          sv += weights_[j] * v;
          ++covered;
        }
        if (SamplePairMapOnGrid(p, p.Wavefront.CurvatureSignal, x, y, width_, height_, radius_, v)) {
          cw += weights_[j];
          cv += weights_[j] * v;
        }
      }
      // Divides by the weight of the pairs that reach the pixel: if the third of 0.5, 0.3, 0.2 is
      // missing, by 0.8. A pixel without any pair keeps the 0 it was created with.
      if (sw > 0) combined_.SORMap[y][x] = sv / sw;
      if (cw > 0) combined_.CurvatureSignal[y][x] = cv / cw;
      // Counts a pixel as soon as one pair is missing, judged by the wavefront map alone.
      if (covered < n_) ++partial;
    }
  s_.UncoveredFraction = maskPixels > 0 ? static_cast<double>(partial) / maskPixels : kNaN;
}

// The modal maps of the combined coefficients.
void TPairCombination::RebuildModalMaps(double wavelengthNm) {
  {
    // The figures with no mode removed are taken on a copy, so that combined_ is rebuilt just
    // once, with the removals of the options.
    TWavefrontResult full = combined_;
    RebuildFilteredWavefrontFromModes(full, TModeRemovals());
    combined_.RMS = full.RMSIncluded;
    combined_.PV = full.PVIncluded;
  }
  s_.FullFitRMSNm = combined_.RMS;
  s_.FullFitPVNm = combined_.PV;
  RebuildFilteredWavefrontFromModes(combined_, ModeRemovalsOf(options_));
  s_.CombinedRMSNm = combined_.RMSIncluded;
  s_.CombinedPVNm = combined_.PVIncluded;
  for (std::size_t k = 0; k < m_; ++k) s_.Coefficients[k].Included = combined_.Zernikes[k].Included;
  s_.CombinedStrehl = StrehlFromRMS(s_.CombinedRMSNm, wavelengthNm);
  double lowOrderPV = 0.0;
  // Removes tilt and defocus whatever the options say, so this figure can be compared between runs
  // with different removals.
  s_.LowOrderRemovedRMSNm = RebuildMapRms(template_, combinedValues_, true, true, false, false, false, lowOrderPV);
  s_.LowOrderRemovedStrehl = StrehlFromRMS(s_.LowOrderRemovedRMSNm, wavelengthNm);
}

// The noise of the combined RMS from the spread of the included modes; a
// median scatters by sqrt(pi / 2) more than a mean.
void TPairCombination::EstimateNoise() {
  s_.NoiseBiasNm2 = kNaN;
  s_.NoiseCorrectedRMSNm = kNaN;
  s_.RMSUncertaintyNm = kNaN;
  s_.RMSHalfWidth95Nm = kNaN;
  s_.PairNoiseBiasNm2 = kNaN;
  s_.PairNoiseCorrectedRMSNm = kNaN;
  if (n_ < 2) return;
  double S1 = 0.0, S2 = 0.0, S3 = 0.0;
  for (const TCoefficientStatistics& row : s_.Coefficients) {
    if (!row.Included) continue;
    // S1 sums the variance of the combined coefficients, S2 that of a single pair, and S3 carries
    // the coefficient errors over to the RMS.
    S1 += row.StdError * row.StdError;
    S2 += row.StdDev * row.StdDev;
    S3 += (row.Combined * row.StdError) * (row.Combined * row.StdError);
  }
  // S2 is left alone because the scatter of single pairs does not depend on how they are combined.
  if (options_.UseMedian) {
    S1 *= kPi / 2;
    S3 *= kPi / 2;
  }
  const double rms = s_.CombinedRMSNm;
  s_.NoiseBiasNm2 = S1;
  s_.PairNoiseBiasNm2 = S2;
  // Noise adds to the RMS in quadrature: 50 nm with S1 = 13 gives sqrt(2487) = 49.87. Noise larger
  // than the signal gives 0, not NaN.
  s_.NoiseCorrectedRMSNm = std::sqrt(std::max(0.0, rms * rms - S1));
  if (rms > 1e-12) {
    // Coefficients 30 and 40 with errors 2 and 3 have an RMS of 50 and an uncertainty of sqrt(60^2
    // + 120^2) / 50 = 2.68.
    s_.RMSUncertaintyNm = std::sqrt(S3) / rms;
    if (!std::isnan(t_)) s_.RMSHalfWidth95Nm = t_ * s_.RMSUncertaintyNm;
  }
}

void TPairCombination::DescribeCombination() {
  s_.RemovedModes = RemovedModesText(options_);
  s_.AutocollimationNote =
      options_.AutoCollimation
          ? "single-pass wavefront (autocollimation: measured double-pass map multiplied by 0.5 once per pair)"
          : "single-pass wavefront (direct, no autocollimation correction)";
}

void TPairCombination::MeasureRepeatability() {
  double sumLoo2 = 0.0;
  TDoubleVector others;
  for (std::size_t j = 0; j < n_; ++j) {
    TRoddierPairResult& p = pairs_[accepted_[j]];
    // The combination contains the pair itself, which draws this figure towards 0; the
    // leave-one-out deviation below avoids that.
    p.DeviationFromCombinedNm = CoefficientDeviationRms(template_, options_, values_[j], combinedValues_);
    if (n_ >= 2) {
      LeaveOneOutCoefficients(values_, static_cast<std::int32_t>(j), weights_, options_.UseMedian, others);
      p.LeaveOneOutDeviationNm = CoefficientDeviationRms(template_, options_, values_[j], others);
      sumLoo2 += p.LeaveOneOutDeviationNm * p.LeaveOneOutDeviationNm;
    }
  }
  if (n_ < 2) {
    s_.RepeatabilityNm = kNaN;
    s_.CombinedMapUncertaintyNm = kNaN;
  } else {
    const double n = static_cast<double>(n_);
    // In an equal-weight mean a pair lies n / (n - 1) times farther from the mean of the others
    // than from the mean of all, and the factor undoes this to give the usual standard deviation.
    // Values 10 and 14 deviate by 4 each, so sqrt(32 / 4) = 2.83, their sample deviation.
    s_.RepeatabilityNm = std::sqrt((n - 1) / (n * n) * sumLoo2);
    s_.CombinedMapUncertaintyNm = s_.RepeatabilityNm / std::sqrt(s_.EffectivePairs);
  }
}

// The figures of the accepted pairs themselves.
void TPairCombination::DescribeAcceptedPairs() {
  TDoubleValues rmsValues, pvValues, strehls, correlations, defocus, discs;
  double meanSquare = 0.0;
  s_.NonMechanicalPairs = 0;
  s_.RegisteredPairs = 0;
  s_.Backends.clear();
  for (std::int32_t j : accepted_) {
    const TRoddierPairResult& p = pairs_[j];
    if (!p.MechanicalDefocus) ++s_.NonMechanicalPairs;
    if (s_.Backends.find(p.Backend) == std::string::npos) AddWarningText(s_.Backends, p.Backend);
    if (p.Registered) {
      ++s_.RegisteredPairs;
      // Only registered pairs have a say in the correlation figures, which become NaN when there
      // are none.
      correlations.push_back(p.Correlation);
    }
    rmsValues.push_back(p.RMSNm);
    pvValues.push_back(p.PVNm);
    strehls.push_back(p.Strehl);
    defocus.push_back(p.EffectiveDefocusMm);
    discs.push_back(p.MeanDiscPx);
    meanSquare += p.RMSNm * p.RMSNm;
  }
  meanSquare /= n_;
  double sd = 0.0, se = 0.0, median = 0.0, lo = 0.0, hi = 0.0;
  DescribeValues(rmsValues, s_.MeanRMSNm, s_.StdDevRMSNm, s_.StdErrRMSNm, median, lo, hi);
  s_.HalfWidth95RMSNm = std::isnan(t_) ? kNaN : t_ * s_.StdErrRMSNm;
  DescribeValues(pvValues, s_.MeanPVNm, s_.StdDevPVNm, s_.StdErrPVNm, median, lo, hi);
  DescribeValues(strehls, s_.MeanStrehl, s_.StdDevStrehl, se, median, lo, hi);
  if (correlations.empty()) {
    s_.MeanCorrelation = kNaN;
    s_.MinCorrelation = kNaN;
  } else {
    // The minimum goes straight to its field; the other calls throw median, minimum and maximum
    // away.
    DescribeValues(correlations, s_.MeanCorrelation, sd, se, median, s_.MinCorrelation, hi);
  }
  DescribeValues(defocus, s_.MeanDefocusMm, s_.StdDevDefocusMm, se, median, lo, hi);
  DescribeValues(discs, s_.MeanDiscPx, s_.StdDevDiscPx, se, median, lo, hi);
  // The mean square of single pairs holds the full noise of one pair, so S2 is subtracted and not
  // S1: RMS 50 and 54 average to 2708, and with S2 = 8 the result is sqrt(2700) = 51.96.
  if (!std::isnan(s_.PairNoiseBiasNm2))
    s_.PairNoiseCorrectedRMSNm = std::sqrt(std::max(0.0, meanSquare - s_.PairNoiseBiasNm2));
}

}  // namespace

// Writes weights and deviations back into the pairs as well as filling both results. If no pair is
// accepted it throws before combined is touched; a missing mode throws after combined has been
// cleared.
void CombinePairs(TRoddierPairResultArray& pairs, const TMultiFrameOptions& options, TWavefrontResult& combined,
                  TMultiFrameStatistics& statistics, double obstruction, double wavelengthNm) {
  TPairCombination(pairs, options, combined, statistics).Run(obstruction, wavelengthNm);
}
