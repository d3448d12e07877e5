#include "OrvoImageLoad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "OrvoRound.h"
#include "OrvoText.h"

namespace {

// Step of the sampling grid that visits at most about 200,000 pixels.
int SampleStep(int width, int height) {
  const float ratio = static_cast<float>(static_cast<double>(width) * height) / 200000.0f;
  return std::max(1, static_cast<int>(RoundHalfEven(std::sqrt(ratio))));
}

// The larger and the smaller of two values where a NaN counts as missing.
double MaxIgnoringNaN(double a, double b) { return std::isnan(a) || b > a ? b : a; }
double MinIgnoringNaN(double a, double b) { return std::isnan(a) || b < a ? b : a; }

// A comparison of a difference that passes when the difference is NaN.
bool AboveOrNaN(double difference, double limit) { return std::isnan(difference) || difference > limit; }

}  // namespace

double OrvoImagePercentile(const TDoubleImage& image, double percent) {
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return 0.0;
  const int step = SampleStep(w, h);
  TDoubleVector sample;
  sample.reserve(static_cast<std::size_t>((h + step - 1) / step) * ((w + step - 1) / step));
  for (int y = 0; y < h; y += step) {
    const double* row = image[y];
    for (int x = 0; x < w; x += step)
      if (std::isfinite(row[x])) sample.push_back(row[x]);
  }
  if (sample.empty()) return 0.0;
  return QuantileOf(std::move(sample), percent / 100.0);
}

bool SubtractOrvoDark(TDoubleImage& image, const TDoubleImage& dark, double saturation, std::string& message) {
  message.clear();
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || !dark.SameSize(image)) {
    message = Format("the dark frame has a different size (%d x %d, image %d x %d)", dark.Width(), dark.Height(), w, h);
    return false;
  }
  const double level = OrvoImagePercentile(dark, 50.0);
  const double limit = saturation > 0.0 ? 0.995 * saturation : std::numeric_limits<double>::infinity();
  for (int y = 0; y < h; ++y) {
    double* row = image[y];
    const double* darkRow = dark[y];
    for (int x = 0; x < w; ++x) {
      const double v = row[x];
      if (!(v < limit)) continue;
      const double r = v - darkRow[x] + level;
      row[x] = r < 0.0 ? 0.0 : r;
    }
  }
  return true;
}

int OrvoBinFactor(int width, int height, int target) {
  if (target < 16) return 1;
  const long long side = std::max(width, height);
  long long f = 1;
  while ((side + f - 1) / f > target) ++f;
  return static_cast<int>(f);
}

TDoubleImage BinOrvoImage(const TDoubleImage& image, int factor) {
  if (factor <= 1) return image;
  const int w = image.Width() / factor, h = image.Height() / factor;
  TDoubleImage out(w, h, 0.0);
  const float fac = static_cast<float>(factor);
  const double reciprocal = 1.0f / (fac * fac);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      double sum = 0.0;
      for (int y = factor * i; y < factor * (i + 1); ++y) {
        const double* row = image[y];
        for (int x = factor * j; x < factor * (j + 1); ++x) sum += row[x];
      }
      out[i][j] = sum * reciprocal;
    }
  return out;
}

int RemoveOrvoHotPixels(TDoubleImage& image, double k) {
  const int w = image.Width(), h = image.Height();
  if (h <= 2 || w <= 2) return 0;

  // Noise of one pixel from the median absolute difference of neighbours.
  const int step = SampleStep(w, h);
  TDoubleVector diffs;
  for (int y = 0; y < h; y += step) {
    const double* row = image[y];
    for (int x = 0; x <= w - 2; x += step) diffs.push_back(std::fabs(row[x + 1] - row[x]));
  }
  if (diffs.size() <= 15) return 0;
  const auto mid = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2);
  std::nth_element(diffs.begin(), mid, diffs.end(), LessNaNLast);
  double sigma = *mid * 1.4826 / std::sqrt(2.0);
  if (sigma <= 0.0) sigma = 1e-9;
  const double t = k * sigma;

  const TDoubleImage& in = image;
  TDoubleImage copy;  // made at the first hot pixel
  int count = 0;
  std::array<double, 8> neighbours;
  for (int y = 0; y < h; ++y) {
    const double* row = in[y];
    for (int x = 0; x < w; ++x) {
      const double v = row[x];
      // The two cheap tests first: almost every pixel fails one of them.
      if (x > 0 && !AboveOrNaN(v - row[x - 1], t)) continue;
      if (x < w - 1 && !AboveOrNaN(v - row[x + 1], t)) continue;
      // Coordinates are limited to the image, so a border pixel counts
      // itself among its neighbours.
      int n = 0;
      double maxN = std::numeric_limits<double>::quiet_NaN(), minN = maxN;
      for (int dy = -1; dy <= 1; ++dy) {
        const double* nrow = in[std::clamp(y + dy, 0, h - 1)];
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const double value = nrow[std::clamp(x + dx, 0, w - 1)];
          neighbours[n++] = value;
          maxN = MaxIgnoringNaN(maxN, value);
          minN = MinIgnoringNaN(minN, value);
        }
      }
      if (!AboveOrNaN(v - maxN, t)) continue;
      const double aboveMax = v - maxN, aboveMin = 0.8 * (v - minN);
      if (!(std::isnan(aboveMax) || std::isnan(aboveMin) || aboveMax > aboveMin)) continue;
      std::sort(neighbours.begin(), neighbours.end(), LessNaNLast);
      if (copy.Empty()) copy = in;
      copy[y][x] = 0.5 * (neighbours[3] + neighbours[4]);
      ++count;
    }
  }
  if (count > 0) image = std::move(copy);
  return count;
}

void SortOrvoValues(std::span<double> values, int lo, int hi) { SortDoubles(values, lo, hi); }
