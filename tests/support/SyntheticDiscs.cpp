/*
 * Renders ideal star discs with exactly known geometry and degrades them in a controlled way.
 * SyntheticDiscCoverage turns the inside test of InsideDisc into a fraction per pixel, which
 * MakeSyntheticDisc scales into a new image and AddSyntheticDisc adds to an existing one. Blur
 * comes before noise, so that the noise stays independent from pixel to pixel. The noise depends
 * on the seed and the pixel order alone.
 */
#include "SyntheticDiscs.h"

#include "RoddierCore.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

double WrapAngle(double a) {
  // fmod leaves a value between -2 pi and 2 pi, so one correction is enough: 1.5 pi becomes -0.5
  // pi.
  a = std::fmod(a, 2.0 * M_PI);
  if (a > M_PI) a -= 2.0 * M_PI;
  if (a < -M_PI) a += 2.0 * M_PI;
  return a;
}

bool InsideDisc(const TSyntheticDisc& d, double x, double y) {
  const double dx = x - d.CenterX, dy = y - d.CenterY;
  const double r = std::sqrt(dx * dx + dy * dy);
  if (r < d.Obstruction * d.Radius) return false;
  double outer = d.Radius;
  // The difference is wrapped so that a notch can straddle the jump of atan2 at pi: angles -3.1
  // and 3.1 differ by about 0.08, not 6.2.
  if (d.NotchHalfWidth > 0.0 && std::fabs(WrapAngle(std::atan2(dy, dx) - d.NotchAngle)) <= d.NotchHalfWidth)
    outer -= d.NotchDepth;
  return r <= outer;
}

}  // namespace

double SyntheticDiscCoverage(const TSyntheticDisc& d, int x, int y) {
  const double dx = x - d.CenterX, dy = y - d.CenterY;
  const double r = std::sqrt(dx * dx + dy * dy);
  // No point of a pixel is farther than this from its centre, so a pixel farther from the edges is
  // wholly inside or outside and one test settles it.
  const double half = 0.7072;  // half the pixel diagonal, rounded up
  const double inner = d.Obstruction * d.Radius;
  bool nearEdge = std::fabs(r - d.Radius) < half || (inner > 0.0 && std::fabs(r - inner) < half);
  // The band between the notch floor and the outer edge is supersampled at every angle, which
  // costs time but does not change whole pixels.
  if (d.NotchHalfWidth > 0.0 && r > d.Radius - d.NotchDepth - half && r < d.Radius + half) nearEdge = true;
  if (!nearEdge) return InsideDisc(d, x, y) ? 1.0 : 0.0;
  const int n = std::max(1, d.Supersample);
  int hits = 0;
  // Samples sit at the centres of an n x n grid: for n = 2 the offsets from the pixel centre are
  // -0.25 and 0.25.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (InsideDisc(d, x - 0.5 + (j + 0.5) / n, y - 0.5 + (i + 0.5) / n)) ++hits;
  return static_cast<double>(hits) / (static_cast<double>(n) * n);
}

TDoubleImage MakeSyntheticDisc(const TSyntheticDisc& d) {
  TDoubleImage img(d.Width, d.Height, d.Background);
  for (int y = 0; y < d.Height; ++y)
    for (int x = 0; x < d.Width; ++x)
      img[y][x] = d.Background + (d.Plateau - d.Background) * SyntheticDiscCoverage(d, x, y);
  if (d.EdgeBlurSigma > 0.0) img = GaussianBlurClamped(img, d.EdgeBlurSigma);
  if (d.NoiseSigma > 0.0) AddGaussianNoise(img, d.NoiseSigma, d.Seed);
  return img;
}

void AddSyntheticDisc(TDoubleImage& image, const TSyntheticDisc& d) {
  // The margin of one pixel takes in partly covered edge pixels. Clamping lets a disc overhang the
  // image, and one wholly outside leaves an empty range.
  const int x0 = std::max(0, static_cast<int>(std::floor(d.CenterX - d.Radius - 1.0)));
  const int y0 = std::max(0, static_cast<int>(std::floor(d.CenterY - d.Radius - 1.0)));
  const int x1 = std::min(image.Width() - 1, static_cast<int>(std::ceil(d.CenterX + d.Radius + 1.0)));
  const int y1 = std::min(image.Height() - 1, static_cast<int>(std::ceil(d.CenterY + d.Radius + 1.0)));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) image[y][x] += (d.Plateau - d.Background) * SyntheticDiscCoverage(d, x, y);
}

TDoubleImage GaussianBlurClamped(const TDoubleImage& image, double sigma) {
  const int w = image.Width(), h = image.Height();
  // The kernel reaches 4 sigma to each side: sigma 1.5 gives r = 6 and 13 weights. Sigma must be
  // above 0, as the weight at i = 0 would otherwise divide 0 by 0.
  const int r = std::max(1, static_cast<int>(std::ceil(4.0 * sigma)));
  std::vector<double> k(static_cast<std::size_t>(2 * r + 1));
  double sum = 0.0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5 * (i / sigma) * (i / sigma));
  // Weights that sum to 1 keep a flat area at its level.
  for (double& v : k) v /= sum;
  TDoubleImage tmp(w, h, 0.0), out(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0.0;
      for (int i = -r; i <= r; ++i) acc += k[i + r] * image[y][std::clamp(x + i, 0, w - 1)];
      tmp[y][x] = acc;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double acc = 0.0;
      for (int i = -r; i <= r; ++i) acc += k[i + r] * tmp[std::clamp(y + i, 0, h - 1)][x];
      out[y][x] = acc;
    }
  return out;
}

void AddGaussianNoise(TDoubleImage& image, double sigma, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  auto uniform = [&gen]() {  // (0, 1]
    // The top 53 bits fill a double exactly (the divisor is 2^53). Adding 1 excludes zero, whose
    // logarithm would be infinite.
    return (static_cast<double>(gen() >> 11) + 1.0) * (1.0 / 9007199254740992.0);
  };
  bool haveSpare = false;
  double spare = 0.0;
  for (double& v : image) {
    double g;
    if (haveSpare) {
      g = spare;
      haveSpare = false;
    } else {
      // Each pair of uniforms yields two normal values, the second kept for the next pixel.
      // Swapping the draws would change the images for a given seed.
      const double u1 = uniform(), u2 = uniform();
      const double m = std::sqrt(-2.0 * std::log(u1));
      g = m * std::cos(2.0 * M_PI * u2);
      spare = m * std::sin(2.0 * M_PI * u2);
      haveSpare = true;
    }
    v += sigma * g;
  }
}

TDoubleImage ShiftImageWhole(const TDoubleImage& image, int dx, int dy, double fill) {
  const int w = image.Width(), h = image.Height();
  TDoubleImage out(w, h, fill);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each output pixel looks up its source: with dx = 3, column 5 reads column 2, and columns 0
      // to 2 keep the fill.
      const int sx = x - dx, sy = y - dy;
      if (sx >= 0 && sy >= 0 && sx < w && sy < h) out[y][x] = image[sy][sx];
    }
  return out;
}

TDoubleImage FullFrameField(int dx, int dy, std::uint64_t seed) {
  TDoubleImage field = CreateImage(360, 220, 10.0);
  for (int i = 0; i < 3; ++i) {
    TSyntheticDisc d;
    d.CenterX = 60 + 90.0 * i + dx;
    d.CenterY = 100 + dy;
    d.Radius = 20;
    d.Background = 10.0;
    d.Plateau = 1000.0;
    AddSyntheticDisc(field, d);
  }
  // Noise is added once after the last disc, so its sigma is 1 over the whole field.
  AddGaussianNoise(field, 1.0, seed);
  return field;
}
