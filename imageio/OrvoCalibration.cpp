/*
 * Provides the arithmetic that turns raw frames into a corrected image. Medians come in two forms:
 * a quick-select on float samples for combining files, and a sorted, thinned-out sample for the
 * level of a whole image. That level normalises a flat into a gain, with which the last function
 * divides after taking off the offset and the scaled dark. Nothing is kept between calls; images
 * and buffers belong to the caller.
 */
#include "OrvoCalibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierCore.h"

void SelectKth(float* values, int count, int k) {
  // An index outside the samples, or fewer than two samples, leaves the array as it is.
  if (!values || count <= 1 || k < 0 || k >= count) return;
  // Wirth's form of Hoare's selection. Both scans stop at an element for
  // which their own comparison fails, and after every exchange such an
  // element sits ahead of each scan, so they stay inside [l, r] whatever the
  // samples compare like (NaN included). Every pass exchanges at least once,
  // so the range shrinks and the loop ends.
  int l = 0;
  int r = count - 1;
  while (l < r) {
    const float pivot = values[k];
    int i = l;
    int j = r;
    do {
      while (values[i] < pivot) ++i;
      while (pivot < values[j]) --j;
      // Equal indices must pass too, so that both move on; otherwise the scans could stand still
      // on the pivot. For {5, 1, 4} and k = 1 the first pass gives {1, 5, 4}, the second {1, 4,
      // 5}, and 4 is in place.
      if (i <= j) {
        std::swap(values[i], values[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    // Only the part that still contains k is searched further; if k lies between j and i, both
    // bounds pass each other and the loop ends.
    if (j < k) l = i;
    if (k < i) r = j;
  }
}

void SortSample(std::vector<double>& sample) { std::sort(sample.begin(), sample.end()); }

double MedianOfValues(std::vector<float>& values, int count) {
  if (count > static_cast<int>(values.size())) count = static_cast<int>(values.size());
  if (count <= 0) return 0.0;
  const int k = count / 2;
  SelectKth(values.data(), count, k);
  if (count % 2 == 1) return values[k];
  // For an even count, k is the upper middle and the lower one is the largest value before it: {4,
  // 1, 3, 2} has 3 at k = 2 and 2 as the largest before, giving 2.5.
  float below = values[0];
  for (int i = 1; i < k; ++i)
    if (values[i] > below) below = values[i];
  return (static_cast<double>(below) + static_cast<double>(values[k])) * 0.5;
}

double MedianOfSample(const TDoubleImage& image) {
  const int w = image.Width();
  const int h = image.Height();
  if (w <= 0 || h <= 0) return 0.0;
  const float pixels = static_cast<float>(static_cast<std::int64_t>(w) * h);
  const float root = std::sqrt(pixels / 1000000.0f);
  // An image of 6000 x 4000 px has a root of about 4.9 and thus step 4, which leaves 1500 x 1000
  // samples to sort.
  int step = root >= 1.0f ? static_cast<int>(root) : 1;  // root is finite and below 2^31 here
  if (step < 1) step = 1;
  std::vector<double> sample;
  sample.reserve(static_cast<std::size_t>((w + step - 1) / step) * ((h + step - 1) / step));
  for (int y = 0; y < h; y += step) {
    const double* row = image[y];
    for (int x = 0; x < w; x += step)
      if (std::isfinite(row[x])) sample.push_back(row[x]);
  }
  if (sample.empty()) return 0.0;
  SortSample(sample);
  const std::size_t n = sample.size();
  if (n % 2 == 1) return sample[n / 2];
  return (sample[n / 2 - 1] + sample[n / 2]) * 0.5;
}

TDoubleImage FlatGainFromFlat(const TDoubleImage& flat, double& level, int& lowCount) {
  level = MedianOfSample(flat);
  if (!(level > 0.0))
    throw EOrvoError(Format(
        "The flat level (median %.4g) is not positive - flat dark brighter than the flat, or an empty flat?", level));
  lowCount = 0;
  TDoubleImage gain = CreateImage(flat.Width(), flat.Height(), 0.0);
  const double* src = flat.Data();
  double* dst = gain.Data();
  const std::size_t n = flat.Size();
  for (std::size_t i = 0; i < n; ++i) {
    double g = src[i] / level;
    // NaN fails every comparison and needs its own test. The gain 1 leaves such a pixel undivided
    // instead of blowing it up by a tiny divisor.
    if (std::isnan(g) || g < 0.05) {
      g = 1.0;
      ++lowCount;
    }
    dst[i] = g;
  }
  return gain;
}

// A dark of 300 s with a bias of 0 s gives 60 / 300 = 0.2 for an image of 60 s. A dark of 101 s
// for an image of 100 s is within 2 % and stays at 1.
double DarkScaleFactor(double darkExposure, double biasExposure, double imageExposure) {
  if (darkExposure <= 0.0 || imageExposure <= 0.0 || biasExposure < 0.0 || darkExposure <= biasExposure) return 1.0;
  if (std::fabs(darkExposure - imageExposure) > 0.02 * imageExposure)
    return std::max(0.0, imageExposure - biasExposure) / (darkExposure - biasExposure);
  return 1.0;
}

namespace {
void CheckPlaneSize(const TDoubleImage& plane, const TDoubleImage& other, const char* what) {
  if (!other.Empty() && !other.SameSize(plane))
    throw EOrvoError(Format("The %s (%d x %d px) does not fit the image plane (%d x %d px).", what, other.Width(),
                            other.Height(), plane.Width(), plane.Height()));
}
}  // namespace

void ApplyCalibrationPlaneScaled(TDoubleImage& plane, const TDoubleImage& offset, const TDoubleImage& dark,
                                 const TDoubleImage& gain, double scale) {
  // The callers match the sizes; the check only keeps a slip from reading
  // past a master frame.
  CheckPlaneSize(plane, offset, "offset");
  CheckPlaneSize(plane, dark, "dark");
  CheckPlaneSize(plane, gain, "gain");
  double* p = plane.Data();
  const std::size_t n = plane.Size();
  const double* o = offset.Empty() ? nullptr : offset.Data();
  const double* d = dark.Empty() ? nullptr : dark.Data();
  const double* g = gain.Empty() ? nullptr : gain.Data();
  // Offset and dark are additive and must go before the division: 1200 with offset 200, dark 100,
  // scale 0.5 and gain 0.95 gives 950 / 0.95 = 1000.
  for (std::size_t i = 0; i < n; ++i) {
    double v = p[i];
    if (o) v -= o[i];
    if (d) v -= scale * d[i];
    if (g) v /= g[i];
    p[i] = v;
  }
}
