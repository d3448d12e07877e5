/*
 * Image tools for the evaluation of one pair: pupil masks, a half-turn rotation, quantiles, the
 * Strehl estimate and a contrast measure for the light inside a defocused disc. The functions
 * share no state and work on their arguments alone. The contrast measure takes background, median
 * and peak from QuantileOf, whose order puts NaN last so that stray NaN pixels cannot upset the
 * selection. Input that cannot be judged gives NaN there, while bad mask radii raise.
 */
#include "RoddierCore.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "OrvoRound.h"
#include "OrvoText.h"

int ImageHeight(const TDoubleImage& image) { return image.Height(); }

int ImageWidth(const TDoubleImage& image) { return image.Width(); }

TDoubleImage CreateImage(int width, int height, double fill) { return TDoubleImage(width, height, fill); }

TByteMask MakeAnnularMask(int width, int height, double cx, double cy, double outerRadius, double innerRadius) {
  // The negated comparisons also catch a NaN in either radius, which a plain "outer <= inner"
  // would let through.
  if (!(outerRadius > 0.0) || innerRadius < 0.0 || !(outerRadius > innerRadius))
    throw EOrvoError("Invalid pupil-mask radii.");
  TByteMask mask(width, height, 0);
  const double in2 = innerRadius * innerRadius;
  const double out2 = outerRadius * outerRadius;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = mask[y];
    const double dy = y - cy;
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx;
      const double d2 = dx * dx + dy * dy;
      // Both rims count as inside: radius 2 around x = 5 sets pixels 3 to 7 of the centre row.
      // With inner radius 0 the centre pixel passes as well.
      row[x] = (d2 >= in2 && d2 <= out2) ? 1 : 0;
    }
  }
  return mask;
}

TByteMask MakeCircularMask(int width, int height, double cx, double cy, double radius) {
  return MakeAnnularMask(width, height, cx, cy, radius, 0.0);
}

double MaskPixelArea(const TByteMask& mask) {
  double n = 0.0;
  for (std::uint8_t b : mask)
    if (b != 0) n += 1.0;
  return n;
}

std::string SafeFormatFloat(const std::string& picture, double value) {
  if (!std::isfinite(value)) return "n/a";
  return FormatFloat(picture, value);
}

double StrehlFromRMS(double rmsNm, double wavelengthNm) {
  if (std::isnan(rmsNm) || std::isnan(wavelengthNm)) return std::numeric_limits<double>::quiet_NaN();
  if (wavelengthNm <= 0.0) return 0.0;
  // An RMS of 1/14 wave gives a phase of 0.449 rad and a Strehl ratio of about 0.82.
  const double phase = 2.0 * M_PI * rmsNm / wavelengthNm;
  return std::clamp(std::exp(-phase * phase), 0.0, 1.0);
}

TDoubleImage RotateImage180(const TDoubleImage& image) {
  const int w = image.Width(), h = image.Height();
  TDoubleImage out(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[h - 1 - y][w - 1 - x] = image[y][x];
  return out;
}

bool LessNaNLast(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Takes the values by copy because the selection reorders them. Four values with q = 0.5 give
// position 1.5, which rounds to 2, the third smallest; two values give 0.5, which rounds to 0, the
// smaller one.
double QuantileOf(TDoubleVector values, double q) {
  const long long n = static_cast<long long>(values.size());
  if (n == 0) return 0.0;
  const long long k = std::clamp<long long>(RoundHalfEven(static_cast<double>(n - 1) * q), 0, n - 1);
  std::nth_element(values.begin(), values.begin() + k, values.end(), LessNaNLast);
  return values[static_cast<std::size_t>(k)];
}

double DiscCausticContrast(const TDoubleImage& image, double cx, double cy, double radius, double obstruction) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int w = image.Width(), h = image.Height();
  if (w <= 7 || h <= 7 || !(radius >= 15.0)) return nan;

  // The ring runs from obstruction + 0.15 to 0.85 of the radius, clear of both blurred rims: 0.45
  // to 0.85 for an obstruction of 0.3. At the limit of 0.7 it closes, and the sample count below
  // then returns NaN.
  const double f = std::clamp(obstruction, 0.0, 0.7);
  const double rInner = (f + 0.15) * radius;
  const double rOuter = 0.85 * radius;

  std::vector<double> outside;
  const double rBack = 1.15 * radius;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) > rBack) outside.push_back(image[y][x]);
  double background = 0.0;
  // The median of fewer than 50 outside pixels is too uncertain, so the background then stays 0.
  if (outside.size() >= 50) background = QuantileOf(std::move(outside), 0.5);

  // The box reaches 4 px beyond the ring, the half width of the kernel, so smoothing a ring pixel
  // reads true neighbours unless the image itself ends there.
  const int x0 = std::max(0, static_cast<int>(std::floor(cx - rOuter)) - 4);
  const int x1 = std::min(w - 1, static_cast<int>(std::ceil(cx + rOuter)) + 4);
  const int y0 = std::max(0, static_cast<int>(std::floor(cy - rOuter)) - 4);
  const int y1 = std::min(h - 1, static_cast<int>(std::ceil(cy + rOuter)) + 4);
  const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
  if (bw <= 7 || bh <= 7) return nan;

  double kernel[9];
  double sum = 0.0;
  for (int k = -4; k <= 4; ++k) {
    const double t = k / 1.5;
    kernel[k + 4] = std::exp(-t * t / 2.0);
    sum += kernel[k + 4];
  }
  // Unit sum, so that smoothing leaves an even area at its level.
  for (double& k : kernel) k /= sum;

  TDoubleImage rowPass(bw, bh, 0.0), smooth(bw, bh, 0.0);
  for (int r = 0; r < bh; ++r)
    for (int c = 0; c < bw; ++c) {
      double acc = 0.0;
      for (int k = -4; k <= 4; ++k) {
        // Past the box edge the edge pixel is repeated, which keeps the weights at unit sum.
        const int cc = std::clamp(c + k, 0, bw - 1);
        acc += kernel[k + 4] * (image[y0 + r][x0 + cc] - background);
      }
      rowPass[r][c] = acc;
    }
  for (int r = 0; r < bh; ++r)
    for (int c = 0; c < bw; ++c) {
      double acc = 0.0;
      for (int k = -4; k <= 4; ++k) {
        const int rr = std::clamp(r + k, 0, bh - 1);
        acc += kernel[k + 4] * rowPass[rr][c];
      }
      smooth[r][c] = acc;
    }

  std::vector<double> samples;
  for (int r = 0; r < bh; ++r)
    for (int c = 0; c < bw; ++c) {
      const double d = std::sqrt((x0 + c - cx) * (x0 + c - cx) + (y0 + r - cy) * (y0 + r - cy));
      if (d > rInner && d < rOuter) samples.push_back(smooth[r][c]);
    }
  if (samples.size() < 200) return nan;
  // Passes a copy, since the samples are needed again for the peak.
  const double median = QuantileOf(samples, 0.5);
  if (!(median > 0.0)) return nan;
  // The 0.995 quantile stands in for the maximum so that single bright pixels count little: of 200
  // samples it takes index 198 and passes over the highest.
  return QuantileOf(std::move(samples), 0.995) / median;
}
