/*
 * Measures the defocused disc of each colour plane, judges whether the discs make sense together,
 * and supplies the settings the chromatic analysis runs on. ValidateColorInput turns away images
 * whose planes are copies of each other, with BorderNoiseSigma as its yardstick.
 * AnalyzeChromaticDisc measures one plane, and its centre and diameter later let
 * CommonPupilGeometry bring discs of different size onto one pupil. Between the two,
 * CheckFocusBracket and CheckDiscCentreShift compare the discs held in a TChromaticResult, in that
 * order, because the first clears the notes the second adds to. Unusable input throws EOrvoError,
 * while doubtful geometry leaves a warning.
 */
#include "ChromaticCore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "OrvoError.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "RoddierRegistration.h"
#include "RoddierRoad.h"

TChromaticSolverOptions DefaultChromaticSolverOptions() {
  const TAdvancedOptions dm = DefaultAdvancedOptions();
  TChromaticSolverOptions o;
  o.Advanced = false;
  o.SORIterations = 2500;
  o.ZernikeOrder = 8;
  o.DMPasses = 3;
  o.DMInitialStepNm = 0.5;
  o.DMMinStepNm = 0.1;
  o.FFTGrid = 0;
  // Taken from the general advanced defaults, so a change there carries over to the chromatic
  // analysis.
  o.GridProfile = dm.GridProfile;
  o.Optimizer = dm.Optimizer;
  o.PairKernel = apkDM;
  o.DefocusSign = 1;
  o.RotateExtra180 = false;
  o.Autocollimation = false;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
  o.RemoveComa = false;
  o.RemoveAstigmatism = false;
  o.RemoveSpherical = false;
  return o;
}

void ValidateChromaticSolverOptions(const TChromaticSolverOptions& o) {
  // The message spells out the limits as text, so it has to be changed together with the
  // constants.
  if (o.SORIterations < kChromaticMinSORIterations || o.SORIterations > kChromaticMaxSORIterations)
    throw EOrvoError("SOR iterations must be 100 through 50000.");
  if (o.ZernikeOrder < 2 || o.ZernikeOrder > kChromaticMaxZernikeOrder)
    throw EOrvoError(Format("Zernike order must be 2 through %d.", kChromaticMaxZernikeOrder));
  if (o.DefocusSign != 1 && o.DefocusSign != -1) throw EOrvoError("Defocus sign must be +1 or -1.");
  // The checks below concern the advanced road, so unusable values there are accepted while it is
  // switched off.
  if (!o.Advanced) return;
  // Written so that NaN steps fail.
  const bool stepsOk = std::isfinite(o.DMInitialStepNm) && std::isfinite(o.DMMinStepNm) && o.DMInitialStepNm > 0 &&
                       o.DMMinStepNm > 0 && o.DMMinStepNm <= o.DMInitialStepNm;
  if (o.DMPasses <= 0 || !stepsOk)
    throw EOrvoError("Advanced passes must be positive; steps must satisfy 0 < min <= initial.");
  // A power of two shares no bit with its predecessor: 64 & 63 is 0, while 96 & 95 is 64. The
  // lower limit also excludes zero and negative numbers, for which the bit test alone would not
  // do.
  const bool powerOfTwo = o.FFTGrid >= 16 && o.FFTGrid <= kChromaticMaxFFTGrid && (o.FFTGrid & (o.FFTGrid - 1)) == 0;
  if (o.FFTGrid != 0 && !powerOfTwo)
    throw EOrvoError(
        Format("FFT grid must be 0 (automatic) or a power of two from 16 through %d.", kChromaticMaxFFTGrid));
}

TModeRemovals ModeRemovals(const TChromaticSolverOptions& o) {
  return ModeRemovalsOf(o);
}

// Starts from the general defaults, so a field not assigned here keeps its default. The defocus
// distances and sampling scales differ by channel and are filled in by SolveChannel.
TAdvancedOptions ChromaticAdvancedOptions(const TChromaticSolverOptions& o) {
  ValidateChromaticSolverOptions(o);
  TAdvancedOptions a = DefaultAdvancedOptions();
  a.SORIterations = o.SORIterations;
  a.SOROmega = kSORRelaxation;
  a.ZernikeOrder = o.ZernikeOrder;
  a.DMPasses = o.DMPasses;
  a.InitialStepNm = o.DMInitialStepNm;
  a.MinStepNm = o.DMMinStepNm;
  a.GridSize = o.FFTGrid;
  // Each channel's distances come from its measured discs, so they are not left open to the
  // optimiser.
  a.OptimizeDefocus = false;
  a.Autocollimation = o.Autocollimation;
  a.RemoveTilt = o.RemoveTilt;
  a.RemoveDefocus = o.RemoveDefocus;
  a.RemoveComa = o.RemoveComa;
  a.RemoveAstigmatism = o.RemoveAstigmatism;
  a.RemoveSpherical = o.RemoveSpherical;
  a.DefocusSign = o.DefocusSign;
  a.GridProfile = o.GridProfile;
  a.Optimizer = o.Optimizer;
  a.PairKernel = o.PairKernel;
  return a;
}

TChromaticInput DefaultChromaticInput() {
  TChromaticInput in;
  // The zero aperture, focal length and pixel size are placeholders: CheckChromaticInput refuses
  // them until the caller sets real values.
  in.ApertureMm = 0.0;
  in.FocalLengthMm = 0.0;
  in.PixelSizeUm = 0.0;
  in.Binning = 1.0;
  in.Obstruction = 0.0;
  in.DiscThreshold = 0.15;
  // Wavelengths and weights are indexed by channel, in the order blue, green, red.
  in.WavelengthNm = {486.1, 546.1, 656.3};
  in.SpectralWeight = {0.25, 0.5, 0.25};
  in.Solver = DefaultChromaticSolverOptions();
  return in;
}

std::string ChromaticChannelName(TChromaticChannel channel) {
  switch (channel) {
    case ccBlue: return "Blue";
    case ccGreen: return "Green";
    default: return "Red";
  }
}

// Returns a reference into the image, so the image must outlive its use.
const TDoubleImage& ChromaticChannelImage(const TFitsRGBImage& image, TChromaticChannel channel) {
  switch (channel) {
    case ccBlue: return image.B;
    case ccGreen: return image.G;
    default: return image.R;
  }
}

// --- colour input and channel discs ------------------------------------

namespace {

// An eighth of the shorter side, held between 2 and 16 pixels: 100 x 80 gives 10 and 2048 x 2048
// gives 16.
int BorderBandWidth(int width, int height) { return std::clamp(std::min(width, height) / 8, 2, 16); }

}  // namespace

// Fits each pair of planes to one another by a straight line and looks at what is left. Real
// colour data leave at least the pixel noise of both planes; a monochrome image stored as RGB
// leaves less, even if the copies were scaled or offset.
void ValidateColorInput(const TFitsRGBImage& image, const std::string& fileName, const TFitsColorInfo& info) {
  const int w = image.R.Width(), h = image.R.Height();
  // BorderNoiseSigma and ThresholdDiscStats give up below the same size.
  if (w < 16 || h < 16) throw EOrvoError("The colour image is too small.");
  if (image.G.Height() != h || image.B.Height() != h) throw EOrvoError("RGB planes must have identical dimensions.");
  const std::string name = ExtractFileName(fileName);
  if (info.Layout == TFitsColorLayout::fclMono)
    throw EOrvoError(Format("%s is monochromatic; chromatic analysis requires independent RGB data.", name));
  // Planes are rectangular by construction, so a row of another length
  // means another plane width.
  if (image.G.Width() != w || image.B.Width() != w)
    throw EOrvoError("RGB planes must be rectangular with identical dimensions.");
  const TDoubleImage* planes[3] = {&image.R, &image.G, &image.B};
  for (const TDoubleImage* p : planes)
    for (const double v : *p)
      if (!std::isfinite(v)) throw EOrvoError("RGB data contain NaN or infinity.");

  // A lattice of about 128 samples along the shorter side keeps the cost
  // independent of the image size.
  const int step = std::max(1, std::min(w, h) / 128);
  double sum[3] = {0, 0, 0}, sumSq[3] = {0, 0, 0};
  double cross[3][3] = {};
  double n = 0;
  for (int y = 0; y < h; y += step)
    for (int x = 0; x < w; x += step) {
      double v[3];
      for (int c = 0; c < 3; ++c) {
        v[c] = (*planes[c])[y][x];
        sum[c] += v[c];
        sumSq[c] += v[c] * v[c];
      }
      for (int a = 0; a < 3; ++a)
        for (int b = a + 1; b < 3; ++b) cross[a][b] += v[a] * v[b];
      n += 1;
    }
  double sigma[3];
  for (int c = 0; c < 3; ++c) sigma[c] = BorderNoiseSigma(*planes[c]);
  const char* const letters[3] = {"R", "G", "B"};
  const auto spread = [&](int c) {
    // The sum of squares about the mean, not yet divided by n. Rounding can push it slightly below
    // zero for a flat plane, hence the lower limit.
    const double var = std::max(0.0, sumSq[c] - sum[c] * sum[c] / n);
    // A flat plane would make the gain a division by zero further down.
    if (var <= 1e-20) throw EOrvoError("A colour channel has no measurable spatial variation.");
    return var;
  };
  for (int a = 0; a < 3; ++a) {
    const double varA = spread(a);
    for (int b = a + 1; b < 3; ++b) {
      const double varB = spread(b);
      const double cov = cross[a][b] - sum[a] * sum[b] / n;
      if (cov <= 0) continue;  // independent (or inverted) planes
      // What remains of b after the best straight-line fit on a.
      const double gain = cov / varA;
      // With varA = 100, varB = 400 and cov = 200 the gain is 2 and the remainder 400 - 200 * 2 =
      // 0: b is a scaled copy of a. Dividing by n makes it comparable with a squared noise sigma.
      const double residual = std::max(0.0, varB - cov * gain) / n;
      // Relative to the variance of b, so that exact copies are caught in spite of rounding,
      // whatever the scale of the data.
      if (residual <= varB * 1e-12 / n)
        throw EOrvoError(Format("%s contains duplicate RGB planes (%s and %s are identical up to gain and offset); "
                                "chromatic analysis requires independent colour data.",
                                name, letters[a], letters[b]));
      // The variance b - gain * a would have if the noise of the planes were independent. Gain 2
      // with sigmas 3 and 8 gives 36 + 64 = 100, or 10 RMS; a remainder below 10, about 3.2 RMS,
      // is then refused.
      const double expected = gain * sigma[a] * gain * sigma[a] + sigma[b] * sigma[b];
      // A border without measurable noise offers no yardstick, so the pair is passed over.
      if (expected <= 0) continue;
      if (residual < 0.1 * expected)
        throw EOrvoError(Format("%s contains nearly duplicate RGB planes: the %s-%s difference after gain/offset "
                                "correction is %.3g RMS, below %.0f%% of the independent pixel noise (%.3g RMS). "
                                "The data look like a monochrome image stored as RGB; chromatic analysis requires "
                                "independent colour data.",
                                name, letters[a], letters[b], std::sqrt(residual), 100.0 * std::sqrt(0.1),
                                std::sqrt(expected)));
    }
  }
}

// Estimates pixel noise from differences of horizontal neighbours, in which a smooth background
// gradient nearly cancels. Only the border band is used, which a disc well inside the frame does
// not reach, and the median limits the effect of stars there. Images too small for this give 0.
double BorderNoiseSigma(const TDoubleImage& plane) {
  const int w = plane.Width(), h = plane.Height();
  if (w < 16 || h < 16) return 0.0;
  const int band = BorderBandWidth(w, h);
  std::vector<double> diffs;
  const auto add = [&](const double* row, int x0, int x1) {  // pairs (x, x + 1), x0 <= x <= x1
    for (int x = x0; x <= x1; ++x) diffs.push_back(std::fabs(row[x + 1] - row[x]));
  };
  for (int y = 0; y < h; ++y) {
    const double* row = plane[y];
    if (y < band || y >= h - band) {
      add(row, 0, w - 2);
    } else {
      // Ends at band - 2 because each pair also reads x + 1: with a band of 16 the last pair is 14
      // and 15, still inside the band.
      add(row, 0, band - 2);
      add(row, w - band, w - 2);
    }
  }
  if (diffs.size() < 32) return 0.0;
  const std::size_t mid = diffs.size() / 2;
  // Only the middle element is needed, so a partial ordering replaces a full sort. For an even
  // count this is the upper of the two middle values.
  std::nth_element(diffs.begin(), diffs.begin() + static_cast<std::ptrdiff_t>(mid), diffs.end());
  // Median absolute difference of two pixels: 1.4826 MAD, over sqrt(2) for
  // the difference of two independent samples.
  return diffs[mid] * 1.4826 / std::sqrt(2.0);
}

// Measures a disc as the pixels above a fraction of its peak. A first pass finds background, noise
// and peak, a second the centre and flux. On an early return Valid is not set, but the fields
// computed up to then stay filled.
TDiscStats ThresholdDiscStats(const TDoubleImage& image, double threshold) {
  TDiscStats s;
  const int w = image.Width(), h = image.Height();
  if (w < 16 || h < 16) return s;
  const int band = BorderBandWidth(w, h);
  double bandSum = 0, bandSq = 0, bandCount = 0;
  double peak = -std::numeric_limits<double>::infinity();
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    const bool bandRow = y < band || y >= h - band;
    for (int x = 0; x < w; ++x) {
      peak = std::max(peak, row[x]);
      if (bandRow || x < band || x >= w - band) {
        bandSum += row[x];
        bandSq += row[x] * row[x];
        bandCount += 1;
      }
    }
  }
  const double mean = bandSum / bandCount;
  s.Background = mean;
  // Rounding can make the variance of a flat border slightly negative, which the square root would
  // turn into NaN.
  s.Noise = std::sqrt(std::max(0.0, bandSq / bandCount - mean * mean));
  s.Peak = peak;
  const double amp = peak - s.Background;
  // A flat image has no amplitude, so there is nothing to threshold.
  if (!(amp > 0)) return s;
  // The threshold is a height above background, like d below. Background 100, peak 1100 and
  // threshold 0.15 give 150, so pixels from 250 upwards pass.
  const double thr = std::clamp(threshold, 0.03, 0.8) * amp;
  double weight = 0, wx = 0, wy = 0;
  std::vector<std::pair<int, int>> passing;
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x) {
      const double d = std::max(0.0, row[x] - s.Background);
      // Flux takes every pixel above background, while the centroid uses only those that pass the
      // threshold.
      s.Flux += d;
      if (d >= thr) {
        weight += d;
        wx += d * x;
        wy += d * y;
        passing.emplace_back(x, y);
      }
    }
  }
  // Too few pixels would make the centroid and the percentile below depend on single pixels.
  if (!(weight > 0) || passing.size() < 30) return s;
  s.CenterX = wx / weight;
  s.CenterY = wy / weight;
  std::vector<double> dist;
  dist.reserve(passing.size());
  for (const auto& [x, y] : passing) dist.push_back(std::hypot(x - s.CenterX, y - s.CenterY));
  std::sort(dist.begin(), dist.end());
  // The 99th percentile of the distances: the disc edge, robust to stray pixels.
  const long long last = static_cast<long long>(dist.size()) - 1;
  // For 1001 distances the last index is 1000 and k is 990, so the ten farthest pixels do not
  // affect the diameter.
  const long long k = std::clamp(RoundHalfEven(0.99 * static_cast<double>(last)), 0LL, last);
  s.Diameter = 2.0 * dist[static_cast<std::size_t>(k)];
  // A border without noise gives an infinite ratio instead of a division by zero.
  s.SNR = s.Noise > 0 ? amp / s.Noise : std::numeric_limits<double>::infinity();
  s.Valid = s.Diameter > 4.0;
  return s;
}

// Combines two measurements: the threshold pass supplies background, noise, peak and flux, and the
// edge measurement supplies centre and diameter with their errors. Two further threshold passes
// show how far the diameter depends on the chosen level.
TDiscStats AnalyzeChromaticDisc(const TDoubleImage& image, double threshold) {
  TDiscStats s = ThresholdDiscStats(image, threshold);
  TDefocusedDiskMeasurement m;
  // The edge measurement alone decides validity and overrides the verdict of the threshold pass.
  s.Valid = MeasureDefocusedDisk(image, m);
  if (!s.Valid) return s;
  s.CenterX = m.CenterX;
  s.CenterY = m.CenterY;
  s.Diameter = m.Diameter;
  s.DiameterSigma = m.DiameterSigma;
  s.EdgeScatter = m.EdgeScatter;
  s.EdgeSamples = m.SampleCount;
  // Each centre coordinate of a circle found from n edge points has the error scatter * sqrt(2 /
  // n): 200 samples with a scatter of 0.5 px give 0.05 px.
  s.CenterSigma = m.SampleCount > 0 ? std::sqrt(2.0 / m.SampleCount) * m.EdgeScatter : 0.0;
  // A quarter below and above the chosen level, so 0.15 gives 0.1125 and 0.1875. The bounds 0.03
  // and 0.8 are the clamp limits of ThresholdDiscStats.
  s.LowThreshold = std::max(0.03, 0.75 * threshold);
  s.HighThreshold = std::min(0.8, 1.25 * threshold);
  const TDiscStats low = ThresholdDiscStats(image, s.LowThreshold);
  const TDiscStats high = ThresholdDiscStats(image, s.HighThreshold);
  // Both passes must succeed, since the sensitivity figures are differences between them.
  s.ThresholdDiametersValid = low.Valid && high.Valid;
  if (s.ThresholdDiametersValid) {
    s.LowThresholdDiameter = low.Diameter;
    s.HighThresholdDiameter = high.Diameter;
    s.ThresholdSpread = 0.5 * std::fabs(low.Diameter - high.Diameter);
  }
  return s;
}

// Resamples a disc so that its edge falls on the given radius and its centre on the middle of an n
// x n grid. It works backwards: for each output pixel it looks up where that pixel lies in the
// recorded image, so the output has no gaps.
TDoubleImage CommonPupilGeometry(const TDoubleImage& image, const TDiscStats& disc, std::int32_t n, double radius) {
  // Non-finite geometry is refused too: it would make the sub-sample count
  // unbounded.
  if (!disc.Valid || !(radius > 2.0) || !(disc.Diameter > 4.0) || !std::isfinite(disc.Diameter) ||
      !std::isfinite(disc.CenterX) || !std::isfinite(disc.CenterY))
    throw EOrvoError("Invalid pupil normalization geometry.");
  // An odd side puts the centre on a pixel, and the half side must exceed the radius or the disc
  // would be cut off.
  if (n < 17 || n % 2 == 0 || !((n - 1) / 2 > radius)) throw EOrvoError("Invalid normalized pupil grid.");
  const double scale = disc.Diameter / (2.0 * radius);
  // A shrunk disc is box-averaged over m x m sub-samples.
  const int m = std::max(1, static_cast<int>(std::ceil(scale)));
  const double c = (n - 1) / 2.0;
  TDoubleImage out(n, n, disc.Background);
  const double perSample = 1.0 / (static_cast<double>(m) * m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double total = 0;
      for (int k = 0; k < m; ++k) {
        // The sub-samples lie evenly around the pixel centre: for m = 2 at -0.25 and +0.25, for m
        // = 1 exactly on it. The middle grid pixel maps to the disc centre.
        const double sy = ((k + 0.5) / m + (i - c) - 0.5) * scale + disc.CenterY;
        for (int l = 0; l < m; ++l) {
          const double sx = ((l + 0.5) / m + (j - c) - 0.5) * scale + disc.CenterX;
          // Preset anew for each sample, so a position at which SampleBilinear leaves v untouched
          // counts as background, not as the previous value.
          double v = disc.Background;
          SampleBilinear(image, sx, sy, v);
          total += v;
        }
      }
      out[i][j] = total * perSample;
    }
  return out;
}

// --- focus-geometry checks ---------------------------------------------

void AddChromaticWarning(TChromaticResult& result, const std::string& text) { result.Notes.push_back(text); }

// With planes at -10 and +10 and a focus at 2, the distances are 12 and 8: the half-sum is 10 for
// any focus between the planes and the half-difference is the shift. A focus at 13 gives 23 and 3,
// so the half-sum grows to 13 and the half-difference becomes 10. The tests below look for that
// exchange by comparing the channels.
void CheckFocusBracket(TChromaticResult& result) {
  result.Notes.clear();
  const double f = result.FRatio * result.EffectivePixelUm / 1000.0;  // mm of defocus per px of diameter
  double halfSum[3], halfDiff[3], sigma[3];
  for (int c = 0; c < 3; ++c) {
    TChromaticChannelResult& ch = result.Channels[c];
    halfSum[c] = 0.5 * (ch.Intra.Diameter + ch.Extra.Diameter);
    halfDiff[c] = 0.5 * (ch.Intra.Diameter - ch.Extra.Diameter);
    sigma[c] = 0.5 * std::hypot(ch.Intra.DiameterSigma, ch.Extra.DiameterSigma);
    ch.HalfSumSigmaMm = sigma[c] * f;
    // A vanishing half-sum counts as full asymmetry, which avoids dividing by zero.
    ch.AsymmetryRatio = halfSum[c] > 0 ? std::fabs(halfDiff[c]) / halfSum[c] : 1.0;
    // Discs of 110 and 90 px with sigma 0.25 give 0.75 + 10 against a limit of 90 and pass; 196
    // and 4 px give at least 96 and fail. The margin is on the strict side: a larger error makes
    // refusal more likely.
    if (3.0 * sigma[c] + std::fabs(halfDiff[c]) >= 0.9 * halfSum[c])
      throw EOrvoError(Format(
          "%s channel: the focus is not safely bracketed by the INTRA and EXTRA planes (|Din-Dex|/(Din+Dex) = %.3f; "
          "required below %.2f including a %.0f-sigma margin). One plane is nearly in focus or both planes lie on "
          "the same side of focus. Acquire INTRA and EXTRA clearly on opposite sides of focus with comparable "
          "defocus.",
          ChromaticChannelName(static_cast<TChromaticChannel>(c)), ch.AsymmetryRatio, 0.9, 3.0));
  }
  // The smallest half-sum is the reference; ties keep green, then blue.
  int h = ccGreen;
  // The smallest is the reference because a focus outside the planes enlarges the half-sum, as 13
  // against 10 above.
  if (halfSum[ccBlue] < halfSum[h]) h = ccBlue;
  if (halfSum[ccRed] < halfSum[h]) h = ccRed;
  const std::string refName = ChromaticChannelName(static_cast<TChromaticChannel>(h));
  result.ReferenceHalfSeparationMm = halfSum[h] * f;
  result.HalfSeparationSpreadMm = 0;
  result.HalfSeparationConsistent = true;
  double maxTolerance = 0;
  for (int c = 0; c < 3; ++c) {
    const std::string name = ChromaticChannelName(static_cast<TChromaticChannel>(c));
    const double excess = halfSum[c] - halfSum[h];
    result.Channels[c].HalfSumExcessMm = excess * f;
    result.HalfSeparationSpreadMm = std::max(result.HalfSeparationSpreadMm, excess * f);
    // Three sigma of the difference plus a floor for systematic error. With sigmas of 0.3 and 0.4
    // px and a half-sum of 200 px this is 1.5 + 1.0 = 2.5 px.
    const double tol = 3.0 * std::hypot(sigma[c], sigma[h]) + std::max(0.5, 0.005 * halfSum[h]);
    maxTolerance = std::max(maxTolerance, tol);
    // The tests that follow go from the specific cause to the general one, so that the message
    // names the cause where the numbers allow it.
    if (c == h || excess <= tol) continue;
    if (std::fabs(std::fabs(halfDiff[c]) - halfSum[h]) <= tol)
      throw EOrvoError(Format(
          "%s channel: its focus lies OUTSIDE the INTRA-EXTRA bracket. Its half-sum of diameters exceeds that of "
          "the %s channel by %.3f px (tolerance %.3f px) while |Din-Dex|/2 equals the %s half-separation. Focus "
          "shifts derived from the diameter asymmetry would be wrong; increase the INTRA-EXTRA separation.",
          name, refName, excess, tol, refName));
    // Planes at 30 and 10 on one side of focus give a half-sum of 20 and a half-difference of 10.
    // A channel focused 2 farther away gives 22 and 10: the shift shows in the sum instead of the
    // difference.
    if (std::fabs(halfDiff[c] - halfDiff[h]) <= tol)
      throw EOrvoError(Format(
          "INTRA and EXTRA planes appear to lie on the SAME side of focus: %s and %s have equal (Din-Dex)/2 within "
          "%.3f px but half-sums differing by %.3f px. Check that the INTRA image is inside focus and the EXTRA "
          "image outside focus.",
          name, refName, tol, excess));
    // Between tol and this limit the mismatch leads to a warning, above it to refusal. A half-sum
    // of 200 px adds 4 px, so a tolerance of 2.5 px gives a limit of 6.5 px.
    const double limit = tol + std::max(2.0, 0.02 * halfSum[h]);
    if (excess > limit)
      throw EOrvoError(Format(
          "%s channel: its half-sum of diameters exceeds that of the %s channel by %.3f px (limit %.3f px). For "
          "planes that bracket every channel focus the half-sums must agree, so the %s focus probably lies OUTSIDE "
          "the INTRA-EXTRA bracket or its disc was mis-measured (saturation, vignetting, clipped disc). Increase "
          "the INTRA-EXTRA separation and check the images.",
          name, refName, excess, limit, name));
    result.HalfSeparationConsistent = false;
    AddChromaticWarning(result, Format("WARNING: %s half INTRA-EXTRA separation exceeds %s by %.4f mm (tolerance "
                                       "%.4f mm). Check disc segmentation, saturation, vignetting and that all "
                                       "channels come from the same exposure pair.",
                                       name, refName, excess * f, tol * f));
  }
  // The largest tolerance of the three, including that of the reference channel against itself,
  // which the loop takes in before it moves on.
  result.HalfSeparationToleranceMm = maxTolerance * f;
  if (result.HalfSeparationConsistent)
    AddChromaticWarning(result, Format("Half INTRA-EXTRA separation is consistent in B/G/R: reference %.4f mm, "
                                       "spread %.4f mm, tolerance %.4f mm.",
                                       result.ReferenceHalfSeparationMm, result.HalfSeparationSpreadMm,
                                       result.HalfSeparationToleranceMm));
  AddChromaticWarning(result,
                      "Limitation: diameters alone cannot prove bracketing if the B/G/R focus spread is below this "
                      "tolerance; INTRA must physically be inside focus and EXTRA outside focus.");
}

// Compares how far the disc centre moved from INTRA to EXTRA in blue and red with the movement in
// green. A star that drifted moves all colours alike, so only a difference between them points to
// a faulty disc. It records warnings and does not throw.
void CheckDiscCentreShift(TChromaticResult& result) {
  result.CenterShiftConsistent = true;
  for (TChromaticChannelResult& ch : result.Channels) {
    ch.CenterShiftX = ch.Extra.CenterX - ch.Intra.CenterX;
    ch.CenterShiftY = ch.Extra.CenterY - ch.Intra.CenterY;
  }
  TChromaticChannelResult& green = result.Channels[ccGreen];
  const double gx = green.CenterShiftX, gy = green.CenterShiftY;
  green.CenterShiftDeviation = 0;
  green.CenterShiftTolerance = 0;
  double largest = 0;
  for (const TChromaticChannel c : {ccBlue, ccRed}) {
    TChromaticChannelResult& ch = result.Channels[c];
    // Four measured centres enter the deviation, two of this channel and two of green. With 0.05
    // px each, sigma is 0.1 px and the tolerance 0.3 + 0.5 = 0.8 px.
    const double sigma = std::sqrt(ch.Intra.CenterSigma * ch.Intra.CenterSigma +
                                   ch.Extra.CenterSigma * ch.Extra.CenterSigma +
                                   green.Intra.CenterSigma * green.Intra.CenterSigma +
                                   green.Extra.CenterSigma * green.Extra.CenterSigma);
    ch.CenterShiftDeviation = std::hypot(ch.CenterShiftX - gx, ch.CenterShiftY - gy);
    ch.CenterShiftTolerance = 3.0 * sigma + 0.5;
    largest = std::max(largest, ch.CenterShiftDeviation);
    if (ch.CenterShiftDeviation > ch.CenterShiftTolerance) {
      result.CenterShiftConsistent = false;
      AddChromaticWarning(
          result, Format("WARNING: %s INTRA->EXTRA disc-centre shift (%.2f, %.2f) px differs from green (%.2f, "
                         "%.2f) px by %.3f px (tolerance %.3f px). Check disc segmentation (saturation, vignetting, "
                         "clipped disc) and that all channels come from the same exposure pair.",
                         ChromaticChannelName(c), ch.CenterShiftX, ch.CenterShiftY, gx, gy,
                         ch.CenterShiftDeviation, ch.CenterShiftTolerance));
    }
  }
  if (result.CenterShiftConsistent)
    AddChromaticWarning(result, Format("INTRA->EXTRA disc-centre shift is consistent in B/G/R (largest deviation "
                                       "from green %.3f px).",
                                       largest));
  const double s = std::hypot(gx, gy);
  const double r = (green.Intra.Diameter + green.Extra.Diameter) / 4.0;  // mean green disc radius
  // A mean radius of 100 px draws the note from a movement above 25 px. It leaves
  // CenterShiftConsistent as it is, because a movement common to the colours is no contradiction.
  if (r > 0 && s > 0.25 * r)
    AddChromaticWarning(result, Format("Note: the star moved %.1f px (%.0f%% of the disc radius) between INTRA and "
                                       "EXTRA. This does not affect the analysis (each disc is centred separately), "
                                       "but check for field-dependent aberrations.",
                                       s, 100.0 * s / r));
}
