// Plane preparation and the photometric fits of the objective.
#include <algorithm>
#include <cmath>
#include <limits>

#include "DiffractionObjective.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kMinValidPixels = 64;
// Two thresholds work in turn: the region beyond the exclusion radius must give 64 samples,
// otherwise the image border is used, where 8 are enough. SkyVariance asks for 64 differences in
// either case.
constexpr std::int32_t kMinBackgroundSamples = 64;
constexpr std::int32_t kMinFrameSamples = 8;
constexpr std::int32_t kFrameWidth = 3;
// sqrt(1/12) with 1/12 in single precision: the noise of rounding to whole ADU.
const double kQuantisationSigma = std::sqrt(static_cast<double>(1.0f / 12.0f));

std::string Number3(double value) { return FormatFloat("0.###", value); }

// True for the outer three pixels on each side. A 100 x 100 image gives 100^2 - 94^2 = 1164 frame
// pixels; an image at most 6 pixels wide or high is all frame.
bool InFrame(std::int32_t col, std::int32_t row, std::int32_t width, std::int32_t height) {
  return col < kFrameWidth || row < kFrameWidth || col >= width - kFrameWidth || row >= height - kFrameWidth;
}

double AxisDistance(std::int32_t col, std::int32_t row, const TPlaneGeometry& geometry) {
  return std::hypot(col - geometry.AxisX, row - geometry.AxisY);
}

// Noise of the sky from the pixel-to-neighbour differences of the
// background region, in ADU^2; 0 when the read noise explains it.
double SkyVariance(const TPreparedPlane& prepared, const TPlaneGeometry& geometry, double exclusionRadiusPx,
                   bool framePass, double readVarianceAdu) {
  const std::int32_t width = prepared.Data.Width();
  const std::int32_t height = prepared.Data.Height();
  TDoubleVector samples;
  for (std::int32_t r = 0; r < height; ++r) {
    // The frame pass reads only the top and bottom three rows, along which whole horizontal
    // triples lie inside the frame. The side columns are left out.
    if (framePass && r >= kFrameWidth && r < height - kFrameWidth) continue;
    const double* row = prepared.Data[r];
    const std::uint8_t* valid = prepared.Valid[r];
    for (std::int32_t c = 1; c <= width - 2; ++c) {
      if (!valid[c] || !valid[c - 1] || !valid[c + 1]) continue;
      // The extra pixel keeps the left and right neighbours outside the exclusion radius too,
      // since each is at most one pixel nearer to the axis.
      if (!framePass && AxisDistance(c, r, geometry) <= exclusionRadiusPx + 1.0) continue;
      samples.push_back(std::fabs(row[c] - (row[c - 1] + row[c + 1]) / 2.0));
    }
  }
  // With too few differences the result is 0, so the caller works with the read noise alone.
  if (static_cast<std::int32_t>(samples.size()) < kMinBackgroundSamples) return 0.0;
  // v - (l + r) / 2 of white noise has 1.5 x the pixel variance.
  const double robust = 1.4826 * SampleMedian(samples);
  // The spread of the whole background caps the estimate, so the sky noise cannot exceed what the
  // background region shows.
  const double estimate = std::min(robust * robust / 1.5, prepared.BackgroundSigma * prepared.BackgroundSigma);
  // Sky noise counts only when the estimate exceeds the read variance by more than 25 percent.
  // With a read variance of 4 ADU^2 an estimate of 4.8 gives 0, while 9 gives 9 - 4 = 5.
  return estimate > 1.25 * readVarianceAdu ? estimate - readVarianceAdu : 0.0;
}

// Sums of the weighted least squares photometry.
struct TLinearSums {
  double Sw = 0.0, Sm = 0.0, Smm = 0.0, Sd = 0.0, Smd = 0.0;
};

}  // namespace

TObjectiveSettings DefaultObjectiveSettings() { return TObjectiveSettings{}; }

std::string CriterionText(TDiffractionCriterion criterion) {
  return criterion == dcPoissonGauss ? "Poisson-Gauss likelihood (deviance, gain + read noise)"
                                     : "weighted least squares";
}

std::string VarianceModelText(TDiffractionVarianceModel model) {
  switch (model) {
    case dvmUniform: return "uniform (unweighted)";
    case dvmBackground: return "background sigma (read-noise dominated)";
    case dvmGainReadNoise: return "photon + read noise (gain)";
    case dvmBalanced: return "balanced planes (uniform per plane, ~ (disc radius x level)^2)";
    default: return "given variance image";
  }
}

double BackgroundExclusionRadiusPx(double apertureMm, double focalLengthMm, double wavelengthNm, double zMm,
                                   double pitchUm) {
  // Wavelength goes from nm to um, so lambda f / D is in um before the pitch turns it into pixels.
  // For D = 100 mm, f = 1000 mm, 550 nm and 5 um pitch, it is 5.5 um and the margin 165 / 5 = 33
  // px. At z = 2 mm the disc radius adds 100 um, or 20 px, for 53 px in total.
  const double margin = std::max(8.0, 30.0 * (wavelengthNm * 0.001 * focalLengthMm / apertureMm) / pitchUm);
  return margin + std::fabs(zMm) * apertureMm / (2.0 * focalLengthMm) * 1000.0 / pitchUm;
}

void PreparePlane(TPreparedPlane& prepared, const TMeasurementPlane& plane, const TPlaneGeometry& geometry,
                  const TObjectiveSettings& settings, const TDoubleImage& variance, double exclusionRadiusPx) {
  prepared = TPreparedPlane{};
  const TDoubleImage& image = plane.Image;
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  if (geometry.Width != width || geometry.Height != height)
    throw EOrvoError("PreparePlane: image and geometry differ in size");

  prepared.Data = image;
  // Pixels start as invalid and must pass the mask, finite and saturation tests below to be used.
  prepared.Valid.Resize(width, height, 0);
  prepared.Reserved1 = kNaN;
  prepared.Reserved2 = kNaN;
  const bool hasMask = !plane.Mask.Empty();
  for (std::int32_t r = 0; r < height; ++r)
    for (std::int32_t c = 0; c < width; ++c) {
      const double v = image[r][c];
      if ((hasMask && plane.Mask[r][c] == 0) || !std::isfinite(v)) continue;
      // A saturation level of 0 or less switches this test off. Masked and non-finite pixels have
      // been skipped already, so SaturatedCount holds only pixels lost to saturation alone.
      if (plane.Saturation > 0.0 && v >= plane.Saturation) {
        ++prepared.SaturatedCount;
        continue;
      }
      prepared.Valid[r][c] = 1;
      ++prepared.ValidCount;
    }
  if (prepared.ValidCount < kMinValidPixels)
    throw EOrvoError(Format("PreparePlane: only %d valid pixels", prepared.ValidCount));

  // Background: outside the star's disc, else the outer frame.
  TDoubleVector samples;
  bool framePass = false;
  for (std::int32_t r = 0; r < height; ++r)
    for (std::int32_t c = 0; c < width; ++c)
      if (prepared.Valid[r][c] && AxisDistance(c, r, geometry) > exclusionRadiusPx) samples.push_back(image[r][c]);
  if (static_cast<std::int32_t>(samples.size()) < kMinBackgroundSamples) {
    framePass = true;
    samples.clear();
    for (std::int32_t r = 0; r < height; ++r)
      for (std::int32_t c = 0; c < width; ++c)
        if (prepared.Valid[r][c] && InFrame(c, r, width, height)) samples.push_back(image[r][c]);
  }
  if (static_cast<std::int32_t>(samples.size()) < kMinFrameSamples)
    throw EOrvoError("PreparePlane: no background pixels (image too small around the star)");
  const std::int32_t backgroundCount = static_cast<std::int32_t>(samples.size());

  TDoubleVector deviations(samples);
  prepared.Background = SampleMedian(samples);
  for (double& d : deviations) d = std::fabs(d - prepared.Background);
  double sumSquares = 0.0;
  for (double d : deviations) sumSquares += d * d;
  prepared.BackgroundSigma = 1.4826 * SampleMedian(deviations);
  // The median deviation is zero when more than half of the samples share one value, as in a
  // background clipped at 0. The RMS still sees the remaining samples; if those are equal too, the
  // rounding noise stands in. Sigma is therefore positive from here on, which the variances built
  // from it rely on.
  if (!(prepared.BackgroundSigma > 0.0)) {
    const double rms = std::sqrt(sumSquares / backgroundCount);
    if (rms > 0.0) {
      prepared.BackgroundSigma = rms;
      prepared.BackgroundNote =
          Format("background median deviation zero (clipped or padded background?) - RMS deviation %s ADU used",
                 Number3(rms));
    } else {
      prepared.BackgroundSigma = kQuantisationSigma;
      prepared.BackgroundNote = "background constant (clipped or padded) - quantisation noise 0.29 ADU used";
    }
  }

  // A fit must not take the background below its measured level by more than
  // its noise: there it would trade the background for a model disc that
  // does not match the data (the model's light beyond a sharper edge, an edge
  // of another profile), which noise-free or low-background planes do not
  // hold back. The samples beyond the exclusion radius hold no light of the
  // star; the frame of a small image may hold some, so there the level only
  // keeps the background from falling below zero (or the measured level,
  // when that is negative) by more than its noise.
  prepared.LowestBackground =
      (framePass ? std::min(prepared.Background, 0.0) : prepared.Background) - prepared.BackgroundSigma;

  const double gain = plane.Gain;
  const double readNoise = plane.ReadNoise;
  double skyVariance = 0.0;  // ADU^2
  // Read noise is given in electrons, so dividing by the gain brings it to ADU. Without a read
  // noise there is nothing to separate the sky from, and BackgroundSigma stands for both further
  // down.
  if (gain > 0.0 && readNoise > 0.0) {
    const double readVarianceAdu = (readNoise / gain) * (readNoise / gain);
    skyVariance = SkyVariance(prepared, geometry, exclusionRadiusPx, framePass, readVarianceAdu);
  }

  prepared.Variance.Resize(width, height, 1.0);
  const double sigma2 = prepared.BackgroundSigma * prepared.BackgroundSigma;
  switch (settings.VarianceModel) {
    case dvmUniform:
      prepared.NoiseText = "uniform (sigma = 1)";
      break;
    case dvmBackground:
    // Both models get the same constant variance here, the squared background sigma.
    case dvmBalanced:
      if (!(prepared.BackgroundSigma > 0.0))
        throw EOrvoError("PreparePlane: background sigma is zero; use the uniform variance model");
      prepared.Variance.Fill(sigma2);
      prepared.NoiseText = Format("background sigma %s ADU from %d pixels", Number3(prepared.BackgroundSigma),
                                  backgroundCount);
      break;
    case dvmGainReadNoise: {
      if (!(gain > 0.0))
        throw EOrvoError("PreparePlane: gain unknown; enter the gain or use the background variance model");
      double base;
      if (readNoise > 0.0) {
        // The variance of a pixel without signal, in ADU^2. It is the floor under the photon noise
        // added below.
        base = (readNoise / gain) * (readNoise / gain) + skyVariance;
        prepared.NoiseText = Format("photon noise (gain %s e/ADU) + read noise %s e", Number3(gain), Number3(readNoise));
        if (skyVariance > 0.0)
          prepared.NoiseText +=
              Format(" + sky noise %s e (measured in the background)", Number3(std::sqrt(skyVariance) * gain));
      } else {
        base = sigma2;
        prepared.NoiseText = Format("photon noise (gain %s e/ADU) + background sigma %s ADU", Number3(gain),
                                    Number3(prepared.BackgroundSigma));
      }
      if (!(base > 0.0)) throw EOrvoError("PreparePlane: read noise and background sigma are zero");
      // Photon variance in ADU^2 is the signal divided by the gain. With gain 2 and read noise 4 e
      // the base is 4, so a pixel 900 ADU above the background gets 900 / 2 + 4 = 454. The max
      // stops pixels below the background from falling under the base, and a NaN pixel also ends
      // up with the base.
      for (std::int32_t r = 0; r < height; ++r)
        for (std::int32_t c = 0; c < width; ++c)
          prepared.Variance[r][c] = std::max(0.0, image[r][c] - prepared.Background) / gain + base;
      break;
    }
    default: {
      if (!variance.SameSize(width, height))
        throw EOrvoError("PreparePlane: variance image missing or of another size");
      prepared.Variance = variance;
      for (std::int32_t r = 0; r < height; ++r)
        for (std::int32_t c = 0; c < width; ++c) {
          // Only valid pixels are checked, because FitPhotometry skips the others before it
          // divides by the variance.
          const double v = variance[r][c];
          if (prepared.Valid[r][c] && !(std::isfinite(v) && v > 0.0))
            throw EOrvoError("PreparePlane: variance must be positive at valid pixels");
        }
      prepared.NoiseText = "given variance image";
      break;
    }
  }

  prepared.Gain = gain;
  // In electrons squared, unlike Variance, because the deviance works on electron counts. Gain 2,
  // sky variance 5 ADU^2 and read noise 4 e give 4 x 5 + 16 = 36. Without a read noise the
  // background sigma, converted to electrons, takes the place of both parts.
  prepared.ReadVariance = readNoise > 0.0 ? gain * gain * skyVariance + readNoise * readNoise
                                          : (prepared.BackgroundSigma * gain) * (prepared.BackgroundSigma * gain);
  if (settings.Criterion == dcPoissonGauss) {
    if (!(gain > 0.0)) throw EOrvoError("PreparePlane: the Poisson-Gauss criterion needs the gain of the camera");
    if (!(prepared.ReadVariance > 0.0))
      throw EOrvoError("PreparePlane: read noise and background sigma are zero (Poisson-Gauss criterion)");
  }
  prepared.Weight = settings.UserWeights ? plane.Weight : 1.0;
}

// One pass gathers five weighted sums, from which the 2 x 2 normal equations are solved in closed
// form. Model 0, 1, 2 against data 10, 12, 14 with unit weights gives Sw = 3, Sm = 3, Smm = 5, Sd
// = 36, Smd = 40, so det = 6, scale = (120 - 108) / 6 = 2 and background = (180 - 120) / 6 = 10.
void FitPhotometry(const TDoubleImage& model, const TDoubleImage& data, const TDoubleImage& variance,
                   const TByteMask& valid, bool fitBackground, double givenBackground, double& scale,
                   double& background, bool& clamped, double lowestBackground) {
  TLinearSums s;
  for (std::int32_t r = 0; r < data.Height(); ++r)
    for (std::int32_t c = 0; c < data.Width(); ++c) {
      if (!valid[r][c]) continue;
      const double w = 1.0 / variance[r][c];
      const double m = model[r][c];
      const double d = data[r][c];
      s.Sw += w;
      s.Sm += w * m;
      s.Smm += w * m * m;
      s.Sd += w * d;
      s.Smd += w * m * d;
    }
  clamped = false;
  if (fitBackground) {
    // For a nearly flat model the two products almost cancel, so they are formed in long double to
    // keep digits where that type is wider. A constant model, or no valid pixel, leaves det at
    // zero or close to it: scale and background cannot be told apart.
    const long double det =
        static_cast<long double>(s.Smm) * s.Sw - static_cast<long double>(s.Sm) * s.Sm;
    if (det <= 1e-300L) {
      scale = -1.0;  // degenerate: clamped below
      background = 0.0;
    } else {
      scale = static_cast<double>((static_cast<long double>(s.Smd) * s.Sw - static_cast<long double>(s.Sm) * s.Sd) / det);
      background =
          static_cast<double>((static_cast<long double>(s.Smm) * s.Sd - static_cast<long double>(s.Sm) * s.Smd) / det);
      // The sum of squares is convex, so when the free solution lies below the limit the best
      // allowed one lies on it. The scale must be solved again for that fixed background; the old
      // value belonged to the lower one.
      if (background < lowestBackground) {
        background = lowestBackground;
        scale = s.Smm > 0.0 ? (s.Smd - background * s.Sm) / s.Smm : -1.0;
      }
    }
    if (scale < 0.0) {
      scale = 0.0;
      // With no model light left, the best background is the weighted mean of the data, still held
      // at the limit. The given background is used only when there are no weights at all.
      background = std::max(s.Sw > 0.0 ? s.Sd / s.Sw : givenBackground, lowestBackground);
      clamped = true;
    }
  } else {
    background = givenBackground;
    // A model that is zero at the valid pixels gives scale 0 here without setting clamped, unlike
    // the fitted-background branch above, which reports it as clamped.
    scale = s.Smm > 0.0 ? (s.Smd - background * s.Sm) / s.Smm : 0.0;
    if (scale < 0.0) {
      scale = 0.0;
      clamped = true;
    }
  }
}

TDevianceTerms PoissonDevianceTerms(double y, double mu, double switchLevel) {
  // Both branches take a logarithm of a ratio with mu and the derivatives divide by it, so it must
  // stay positive.
  if (static_cast<long double>(mu) < 1e-6L) mu = 1e-6;
  TDevianceTerms t;
  const double e = switchLevel;
  // The branches join smoothly: at y = e both give D = 2 (e ln(e / mu) - e + mu), DY = 2 ln(e /
  // mu) and DYY = 2 / e. The switch level must be positive, as the lower branch divides by it.
  if (y >= e) {
    t.D = 2.0 * (y * std::log(y / mu) - y + mu);
    t.DY = 2.0 * std::log(y / mu);
    t.DYY = 2.0 / y;
  } else {
    // Quadratic continuation: finite for small and negative counts.
    const double l = std::log(e / mu);
    t.D = (y - e) * (y - e) / e + 2.0 * l * (y - e) + 2.0 * (e * l + mu - e);
    t.DY = 2.0 * (y - e) / e + 2.0 * l;
    t.DYY = 2.0 / e;
  }
  // The derivatives involving mu are the same in both branches, because the continuation is
  // quadratic in y only. DMuMu turns negative with y, so the curvature in mu is not positive for
  // negative counts.
  t.DMu = 2.0 * (1.0 - y / mu);
  t.DMuY = -2.0 / mu;
  t.DMuMu = 2.0 * y / (mu * mu);
  return t;
}

double PoissonDeviance(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                       double readVariance, double scale, double background) {
  // A read variance of 16 switches at 1 and one of 1 switches at 0.5. FitPhotometryPoisson
  // computes the same level; the two must agree, or its derivatives would not belong to the
  // deviance it compares.
  const double e = std::min(readVariance / 2.0, 1.0);
  double sum = 0.0;
  for (std::int32_t r = 0; r < data.Height(); ++r)
    for (std::int32_t c = 0; c < data.Width(); ++c) {
      if (!valid[r][c]) continue;
      const double mu = gain * scale * model[r][c] + readVariance;
      const double y = gain * (data[r][c] - background) + readVariance;
      sum += PoissonDevianceTerms(y, mu, e).D;
    }
  return sum;
}

void FitPhotometryPoisson(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                          double readVariance, bool fitBackground, double givenBackground, double& scale,
                          double& background, bool& clamped, double lowestBackground) {
  // The start values are made usable first: a negative or non-finite scale becomes 0. A background
  // that is not fitted stays as given, even below the lower limit.
  if (!fitBackground) background = givenBackground;
  if (!std::isfinite(scale) || scale < 0.0) scale = 0.0;
  if (!std::isfinite(background)) background = givenBackground;
  if (fitBackground) background = std::max(background, lowestBackground);
  const double g = gain;
  const double e = std::min(readVariance / 2.0, 1.0);
  double d0 = PoissonDeviance(model, data, valid, gain, readVariance, scale, background);
  bool pinned = false;  // the scale sits at 0 and the deviance wants it lower

  for (std::int32_t iteration = 0; iteration < 50; ++iteration) {
    double gA = 0.0, gB = 0.0, hAA = 0.0, hAB = 0.0, hBB = 0.0, fAA = 0.0, fAB = 0.0, fBB = 0.0;
    for (std::int32_t r = 0; r < data.Height(); ++r)
      for (std::int32_t c = 0; c < data.Width(); ++c) {
        if (!valid[r][c]) continue;
        const double rr = g * model[r][c];
        double mu = g * scale * model[r][c] + readVariance;
        // Same floor as in PoissonDevianceTerms, repeated because the sums fAA, fAB and fBB below
        // divide by mu directly.
        if (static_cast<long double>(mu) < 1e-6L) mu = 1e-6;
        const double y = g * (data[r][c] - background) + readVariance;
        const TDevianceTerms t = PoissonDevianceTerms(y, mu, e);
        // Chain rule: mu changes by rr = g m per unit of scale, and y by -g per unit of
        // background, hence the minus signs in gB and hAB.
        gA += t.DMu * rr;
        gB -= g * t.DY;
        hAA += t.DMuMu * rr * rr;
        hAB -= g * rr * t.DMuY;
        hBB += g * g * t.DYY;
        // These sums are the Hessian with y replaced by its expectation mu, where DMuMu and DYY
        // both become 2 / mu. They cannot be indefinite.
        fAA += 2.0 * rr * rr / mu;
        fAB += 2.0 * g * rr / mu;
        fBB += 2.0 * g * g / mu;
      }
    // The true Hessian is used only when it is clearly positive definite; the relative threshold
    // also rejects nearly singular ones. Otherwise the Newton step could point uphill.
    const bool hessianUsable = hAA > 0.0 && hBB > 0.0 &&
                               static_cast<long double>(hAA) * hBB - static_cast<long double>(hAB) * hAB >
                                   1e-12L * hAA * hBB;
    if (!hessianUsable) {
      hAA = fAA;
      hAB = fAB;
      hBB = fBB;
    }
    // A negative gA means the deviance falls as the scale grows, so the scale is released from 0.
    if (pinned && gA < 0.0) pinned = false;

    double dA = 0.0, dB = 0.0;
    if (fitBackground && !pinned) {
      const double det = hAA * hBB - hAB * hAB;
      // A zero determinant means that the two parameters cannot be separated. The loop ends with
      // the last accepted values, as at the other breaks.
      if (!(det > 0.0)) break;
      dA = -(hBB * gA - hAB * gB) / det;
      dB = -(hAA * gB - hAB * gA) / det;
      if (background <= lowestBackground && dB < 0.0) {
        // The background sits at its lower limit: the scale alone moves.
        if (!(hAA > 0.0)) break;
        dA = -gA / hAA;
        dB = 0.0;
      }
    } else if (fitBackground) {
      if (!(hBB > 0.0)) break;
      // While the scale is pinned at 0 only the background moves, with its own one-dimensional
      // Newton step.
      dB = -gB / hBB;
    } else {
      if (!(hAA > 0.0)) break;
      dA = -gA / hAA;
    }

    double t = 1.0;
    bool accepted = false;
    double nextA = scale, nextB = background, nextD = d0;
    // Step halving, down to 2^-40 of the Newton step. Each trial is brought inside the bounds
    // before its deviance is taken, so the accepted point is the one that was measured. Equal
    // deviance is accepted, which lets a zero step reach the convergence test; a NaN deviance
    // fails the comparison.
    for (std::int32_t trial = 0; trial < 41; ++trial, t /= 2.0) {
      const double a = std::max(0.0, scale + t * dA);
      const double b = fitBackground ? std::max(lowestBackground, background + t * dB) : background + t * dB;
      const double d = PoissonDeviance(model, data, valid, gain, readVariance, a, b);
      if (d <= d0) {
        nextA = a;
        nextB = b;
        nextD = d;
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    // The gradient is the one from before the step: a positive gA with the scale landing on 0
    // means the deviance wants it lower still.
    pinned = nextA == 0.0 && gA > 0.0;
    // The scale is compared relatively, with a tiny floor so that 0 after 0 passes. For the
    // background the tolerance is relative above 1 ADU and 1e-12 ADU below.
    const bool converged = std::fabs(nextA - scale) <= 1e-12 * std::max(std::fabs(nextA), 1e-300) &&
                           std::fabs(nextB - background) <= 1e-12 * std::max(std::fabs(nextB), 1.0);
    scale = nextA;
    background = nextB;
    d0 = nextD;
    if (converged) break;
  }
  // Taken from the final value, so a scale that started at 0 and was not moved also counts as
  // clamped.
  clamped = scale == 0.0;
}
