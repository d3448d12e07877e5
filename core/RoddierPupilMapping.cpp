// Pupil mapping of an INTRA/EXTRA pair (module RoddierPupilGeometry).
#include <algorithm>
#include <cmath>

#include "OrvoError.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "RoddierPupilGeometry.h"

namespace {

// A Gaussian pre-blur before demagnification; off, kept for experiments.
constexpr bool ResampleAntialias = false;

void AppendNote(std::string& notes, const std::string& text) {
  if (text.empty()) return;
  if (!notes.empty()) notes += "; ";
  notes += text;
}

// Half the side, in output pixels, of the largest square about the centre that still samples
// inside the image. The distance to the nearest border loses a margin of 2 px, then grows with the
// magnification. A 200 x 200 image centred on (99.5, 99.5) at scale 1 gives 97.5, which
// EvenSizeBelow turns into a side of 194. A centre less than 2 px from a border gives a negative
// value.
double CenteredHalfSize(const TDoubleImage& img, double cx, double cy, double scale) {
  return (std::min({cx, cy, img.Width() - 1.0 - cx, img.Height() - 1.0 - cy}) - 2.0) * scale;
}

// 2 floor(h) limited to Limit, safe for any h.
int EvenSizeBelow(double h, int limit) {
  // NaN has to be caught before the integer conversion. The -2 lies below the minimum of 16 both
  // callers demand, so they raise.
  if (std::isnan(h) || h <= -1.0) return -2;
  if (h >= limit) return limit;
  // An odd limit can come back unchanged: h = 120 with limit 201 gives min(240, 201) = 201.
  return std::min(2 * static_cast<int>(std::floor(h)), limit);
}

// Nearest index (halves to even) clamped to 0..last, safe for any value.
int RoundToIndex(double v, int last) {
  // Written as "not above 0" so that NaN also ends at index 0 instead of reaching the conversion.
  if (!(v > 0.0)) return 0;
  if (v >= last) return last;
  return static_cast<int>(RoundHalfEven(v));
}

// Keys (1981) cubic convolution kernel, a = -0.5.
double CubicKernel(double t) {
  t = std::fabs(t);
  // The kernel is 1 at t = 0 and 0 at t = 1 and t = 2, so a sample exactly on a pixel returns that
  // pixel. Midway between pixels the four weights are -0.0625, 0.5625, 0.5625 and -0.0625; they
  // sum to 1, but the negative ones let the result overshoot at sharp edges.
  if (t <= 1.0) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
  if (t < 2.0) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
  return 0.0;
}

// Weighted sum over 4 x 4 taps, rows first and then the column of row sums. Taps outside the image
// repeat the border pixel. The coordinates must not be NaN, which the clamp below would let
// through; ResampleAboutCenter rejects such centres and scales beforehand.
double SampleBicubic(const TDoubleImage& img, double x, double y) {
  const int w = img.Width(), h = img.Height();
  // Beyond three pixels outside every tap clamps to the border anyway; this
  // keeps the integer conversion in range.
  x = std::clamp(x, -3.0, w + 2.0);
  y = std::clamp(y, -3.0, h + 2.0);
  // floor rather than truncation: x may be as low as -3, and truncating -0.5 to 0 would pick the
  // wrong four taps.
  const double fx = std::floor(x), fy = std::floor(y);
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  double wx[4], wy[4];
  for (int k = 0; k < 4; ++k) {
    wx[k] = CubicKernel(x - (ix - 1 + k));
    wy[k] = CubicKernel(y - (iy - 1 + k));
  }
  double value = 0.0;
  for (int k = 0; k < 4; ++k) {
    const double* row = img[std::clamp(iy - 1 + k, 0, h - 1)];
    double acc = 0.0;
    for (int l = 0; l < 4; ++l) acc += wx[l] * row[std::clamp(ix - 1 + l, 0, w - 1)];
    value += wy[k] * acc;
  }
  return value;
}

// Separable blur, horizontal into tmp and then vertical into out, with border pixels repeated.
// Sigma must be above 0 because it divides the kernel argument. The kernel is cut at 3 sigma:
// sigma 0.866 gives r = 3, seven taps.
TDoubleImage GaussianBlur(const TDoubleImage& img, double sigma) {
  const int w = img.Width(), h = img.Height();
  const int r = std::max(1, static_cast<int>(std::ceil(3.0 * sigma)));
  std::vector<double> kernel(static_cast<std::size_t>(2 * r + 1));
  double sum = 0.0;
  for (int i = -r; i <= r; ++i) sum += kernel[i + r] = std::exp(-0.5 * (i / sigma) * (i / sigma));
  // Normalising after the cut keeps the level of a flat area unchanged.
  for (double& k : kernel) k /= sum;
  TDoubleImage tmp(w, h, 0.0), out(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0.0;
      for (int i = -r; i <= r; ++i) acc += kernel[i + r] * img[y][std::clamp(x + i, 0, w - 1)];
      tmp[y][x] = acc;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0.0;
      for (int i = -r; i <= r; ++i) acc += kernel[i + r] * tmp[std::clamp(y + i, 0, h - 1)][x];
      out[y][x] = acc;
    }
  return out;
}

// Mean over the clipped window x - 2 .. x + 2, horizontally then vertically.
TDoubleImage BoxBlur(const TDoubleImage& img) {
  const int w = img.Width(), h = img.Height(), r = 2;
  TDoubleImage tmp(w, h, 0.0), out(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The window shrinks at the border, so the divisor is the number of pixels really summed: 3
      // at x = 0, 5 in the interior.
      const int lo = std::max(0, x - r), hi = std::min(w - 1, x + r);
      double acc = 0.0;
      for (int i = lo; i <= hi; ++i) acc += img[y][i];
      tmp[y][x] = acc / (hi - lo + 1);
    }
  for (int y = 0; y < h; ++y) {
    const int lo = std::max(0, y - r), hi = std::min(h - 1, y + r);
    for (int x = 0; x < w; ++x) {
      double acc = 0.0;
      for (int i = lo; i <= hi; ++i) acc += tmp[i][x];
      out[y][x] = acc / (hi - lo + 1);
    }
  }
  return out;
}

// Smoothing comes before the gradient because differentiation amplifies pixel noise. Two box
// passes weight the neighbours by a triangle reaching 4 px to each side.
TDoubleImage SmoothedGradientMagnitude(const TDoubleImage& img) {
  return GradientMagnitudeImage(BoxBlur(BoxBlur(img)));
}

}  // namespace

TPupilMappingOptions DefaultPupilMappingOptions() { return TPupilMappingOptions{}; }

std::string RegistrationMethodText(TRegistrationMethod method) {
  switch (method) {
    case rmDiscCentroid:
      return "disc centroid";
    case rmDiscEdge:
      return "disc edge fit";
    case rmGradientCorrelation:
      return "gradient correlation (legacy)";
  }
  return "unknown";
}

TDoubleImage ResampleAboutCenter(const TDoubleImage& image, std::int32_t n, bool preserveFlux, double cx, double cy,
                                 double scale) {
  // Beyond the stated checks: an empty image or a non-finite centre or scale
  // has nothing to sample.
  if (!(scale > 0.0) || n < 8 || image.Empty() || !std::isfinite(scale) || !std::isfinite(cx) || !std::isfinite(cy))
    throw EOrvoError("Invalid resampling parameters.");
  const TDoubleImage blurred =
      (ResampleAntialias && scale < 0.999999) ? GaussianBlur(image, 0.5 * std::sqrt(1.0 / (scale * scale) - 1.0))
                                              : TDoubleImage();
  // An empty blurred image means no blur was made, and src then refers to the caller's image
  // without a copy.
  const TDoubleImage& src = blurred.Empty() ? image : blurred;
  const int w = src.Width(), h = src.Height();
  const double c = (n - 1) / 2.0;
  // Magnifying by s spreads each source pixel over s^2 output pixels, so the division keeps the
  // summed flux: scale 2 gives f = 0.25.
  const double f = preserveFlux ? 1.0 / (scale * scale) : 1.0;
  TDoubleImage out(n, n, 0.0);

  // Source position of output pixel (0, 0) at scale 1. With n = 194, c is 96.5: cx = 99.5 gives ox
  // = 3 and allows a plain copy, while cx = 100 gives 3.5 and needs interpolation.
  const double ox = cx - c, oy = cy - c;
  const bool whole = std::fabs(scale - 1.0) < 1e-12 && std::fabs(ox - std::trunc(ox)) < 1e-9 &&
                     std::fabs(oy - std::trunc(oy)) < 1e-9;
  if (whole) {
    // Nothing to interpolate: copy pixels, clamped at the border.
    for (int i = 0; i < n; ++i) {
      const double* row = src[RoundToIndex(cy + i - c, h - 1)];
      for (int j = 0; j < n; ++j) out[i][j] = row[RoundToIndex(cx + j - c, w - 1)] * f;
    }
    return out;
  }
  // Works backwards from each output pixel to its source point, so no output pixel is left
  // unfilled. At scale 2, a pixel 10 to the right of c reads the source 5 to the right of cx.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) out[i][j] = SampleBicubic(src, (j - c) / scale + cx, (i - c) / scale + cy) * f;
  return out;
}

double GradientCorrelationAtZero(const TDoubleImage& a, const TDoubleImage& b) {
  // A width of 2 or less has no interior column; a height of 2 or less is caught by the n == 0
  // test below.
  if (!a.SameSize(b) || a.Width() <= 2) return 0.0;
  const TDoubleImage ga = SmoothedGradientMagnitude(a);
  const TDoubleImage gb = SmoothedGradientMagnitude(b);
  const int w = a.Width(), h = a.Height();
  double n = 0.0, ma = 0.0, mb = 0.0;
  // The one-pixel rim stays out here and in the second loop. Both must cover the same pixels, or
  // the means would not belong to the sums.
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      ma += ga[y][x];
      mb += gb[y][x];
      n += 1.0;
    }
  if (n == 0.0) return 0.0;
  ma /= n;
  mb /= n;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (int y = 1; y < h - 1; ++y)
    for (int x = 1; x < w - 1; ++x) {
      const double da = ga[y][x] - ma, db = gb[y][x] - mb;
      sab += da * db;
      saa += da * da;
      sbb += db * db;
    }
  // A constant gradient image has no variance, and the division below would be by zero.
  if (saa <= 0.0 || sbb <= 0.0) return 0.0;
  return sab / std::sqrt(saa * sbb);
}

void MapPairToCommonPupil(TPupilMappingResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                          const TPupilMappingOptions& options) {
  // Clears everything from an earlier call, so intra and extra must not be images held inside
  // result.
  result = TPupilMappingResult{};
  // "Not above 0" also takes a NaN scale for 1.
  result.IntraScale = options.IntraScale > 0.0 ? options.IntraScale : 1.0;
  result.ExtraScale = options.ExtraScale > 0.0 ? options.ExtraScale : 1.0;
  result.Method = options.Method;
  // The return values are not needed: the outcome stays in Valid and Reason, which the disc
  // methods test further down.
  MeasureDiscRobust(intra, options.Obstruction, result.IntraDisc);
  MeasureDiscRobust(extra, options.Obstruction, result.ExtraDisc);

  if (options.UseRegistration && options.Method == rmGradientCorrelation) {
    // Disc measurement failures do not stop this method.
    const TRegistrationResult reg = RegisterAndCrop(intra, extra, options.MaxShiftPx,
                                                    std::max(options.SubPixelRadius, 0), -1, options.SubPixelStep);
    result.Registration = reg;
    result.Registered = true;
    result.ShiftX = reg.ShiftX;
    result.ShiftY = reg.ShiftY;
    result.Score = reg.Score;
    result.CenterMismatch = reg.CenterMismatch;
    result.IntraCenterX = reg.IntraCenterX;
    result.IntraCenterY = reg.IntraCenterY;
    result.ExtraCenterX = reg.ExtraCenterX;
    result.ExtraCenterY = reg.ExtraCenterY;
    // With both scales at 1 the registered crops are taken as they are, which spares them another
    // interpolation.
    if (std::fabs(result.IntraScale - 1.0) < 1e-12 && std::fabs(result.ExtraScale - 1.0) < 1e-12) {
      result.IntraImage = reg.IntraImage;
      result.ExtraImage = reg.ExtraImage;
    } else {
      const int m = reg.IntraImage.Width();
      const double c = (m - 1) / 2.0;
      // The smaller of the two half sizes decides, so both images fit one grid. The single c takes
      // the crops as square and equal in size. For m = 194 and scales 1 and 0.9 the halves are
      // 94.5 and 85.05, giving n = 170.
      const double h = std::min(CenteredHalfSize(reg.ExtraImage, c, c, result.ExtraScale),
                                CenteredHalfSize(reg.IntraImage, c, c, result.IntraScale));
      const int n = EvenSizeBelow(h, m);
      if (n < 16) throw EOrvoError("Pupil scaling leaves too small an image.");
      result.IntraImage = ResampleAboutCenter(reg.IntraImage, n, true, (reg.IntraImage.Width() - 1) / 2.0,
                                              (reg.IntraImage.Height() - 1) / 2.0, result.IntraScale);
      result.ExtraImage = ResampleAboutCenter(reg.ExtraImage, n, true, (reg.ExtraImage.Width() - 1) / 2.0,
                                              (reg.ExtraImage.Height() - 1) / 2.0, result.ExtraScale);
      AppendNote(result.Notes, "correlation registration: pupil scaling applied as a second resampling");
    }
    AppendNote(result.Notes, "gradient-correlation registration is biased on aberrated discs");
    // Leaves before the validity checks, so a result of this method may carry discs with Valid
    // false.
    return;
  }

  const TDiscMeasurement& di = result.IntraDisc;
  const TDiscMeasurement& de = result.ExtraDisc;
  if (!di.Valid) throw EOrvoError("INTRA disc measurement failed: " + di.Reason);
  if (!de.Valid) throw EOrvoError("EXTRA disc measurement failed: " + de.Reason);
  // How far the two ways of centring disagree on the pair's offset.
  result.CenterMismatch = std::sqrt(std::pow((di.CentroidY - de.CentroidY) - (di.CenterY - de.CenterY), 2) +
                                    std::pow((di.CentroidX - de.CentroidX) - (di.CenterX - de.CenterX), 2));
  if (options.UseRegistration) {
    result.Registered = true;
    // Any method other than the edge fit uses the centroids here.
    const bool edge = options.Method == rmDiscEdge;
    result.IntraCenterX = edge ? di.CenterX : di.CentroidX;
    result.IntraCenterY = edge ? di.CenterY : di.CentroidY;
    result.ExtraCenterX = edge ? de.CenterX : de.CentroidX;
    result.ExtraCenterY = edge ? de.CenterY : de.CentroidY;
  } else {
    // One shared centre has a meaning only if both images use the same pixel coordinates.
    if (!intra.SameSize(extra)) throw EOrvoError("Without registration, paired images must have identical dimensions.");
    // Centring both on the mean keeps their relative offset: centroids at x = 100 and 104 are both
    // mapped about 102, and at scale 1 the discs land 2 px either side of the grid centre. ShiftX
    // and ShiftY then come out as 0.
    const double mx = (di.CentroidX + de.CentroidX) / 2.0, my = (di.CentroidY + de.CentroidY) / 2.0;
    result.IntraCenterX = result.ExtraCenterX = mx;
    result.IntraCenterY = result.ExtraCenterY = my;
  }
  result.ShiftX = result.IntraCenterX - result.ExtraCenterX;
  result.ShiftY = result.IntraCenterY - result.ExtraCenterY;
  // For the disc methods the maximum shift only adds a note and does not limit the shift; 0 or
  // less turns the check off.
  if (options.UseRegistration && options.MaxShiftPx > 0) {
    const double len = std::hypot(result.ShiftX, result.ShiftY);
    if (len > options.MaxShiftPx)
      AppendNote(result.Notes, Format("disc offset %.1f px exceeds max shift %d px", len, options.MaxShiftPx));
  }

  const double h = std::min(CenteredHalfSize(extra, result.ExtraCenterX, result.ExtraCenterY, result.ExtraScale),
                            CenteredHalfSize(intra, result.IntraCenterX, result.IntraCenterY, result.IntraScale));
  // The limit is the shorter INTRA side, so magnification cannot make the grid larger than that. A
  // centre too near a border gives a small or negative n, which raises below.
  const int n = EvenSizeBelow(h, std::min(intra.Width(), intra.Height()));
  if (n < 16) throw EOrvoError("The disc is too close to the image border for centring.");
  result.IntraImage = ResampleAboutCenter(intra, n, true, result.IntraCenterX, result.IntraCenterY, result.IntraScale);
  result.ExtraImage = ResampleAboutCenter(extra, n, true, result.ExtraCenterX, result.ExtraCenterY, result.ExtraScale);
  // Computed on the mapped pair, after centring and scaling, so it rates the final alignment and
  // plays no part in choosing it.
  result.Score = GradientCorrelationAtZero(result.IntraImage, result.ExtraImage);
}
