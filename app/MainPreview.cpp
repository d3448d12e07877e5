/*
 * Turns a floating-point image into a grey picture for display. ComposeGreyPreview asks
 * PreviewStretchRange for the black and white levels, then maps each sample linearly between them.
 * The levels come from two rank selections by SelectNth on a private copy of the samples, so the
 * image itself keeps its order.
 */
#include "MainPreview.h"

#include <cmath>
#include <utility>
#include <vector>

double SelectNth(double* a, std::int64_t n, std::int64_t k) {
  if (n <= 0) return 0.0;
  if (k < 0) k = 0;
  if (k >= n) k = n - 1;
  std::int64_t left = 0, right = n - 1;
  while (left < right) {
    const double pivot = a[left + (right - left) / 2];
    std::int64_t i = left, j = right;
    // Each scan stops at the pivot or at an element swapped past it, and a
    // NaN stops both scans (every comparison with it is false): no run-away.
    do {
      while (a[i] < pivot) ++i;
      while (pivot < a[j]) --j;
      // Elements equal to the pivot are swapped too, even with themselves, so both indices move on
      // and the loop ends.
      if (i <= j) {
        std::swap(a[i], a[j]);
        ++i;
        --j;
      }
    } while (i <= j);
    // Keeps the side that holds rank k. With j < k < i both lines apply, left passes right, and
    // a[k] is already final.
    if (j < k) left = i;
    if (k < i) right = j;
  }
  return a[k];
}

bool PreviewStretchRange(const TDoubleImage& image, double& low, double& high) {
  low = 0.0;
  high = 1.0;
  if (image.Width() <= 0 || image.Height() <= 0) return false;
  const std::int64_t n = static_cast<std::int64_t>(image.Width()) * image.Height();
  std::vector<double> copy(image.begin(), image.end());
  double minimum = copy[0], maximum = copy[0];
  for (const double v : copy) {
    if (v < minimum) minimum = v;
    if (v > maximum) maximum = v;
  }
  auto rankIndex = [n](long double fraction) {
    long long index = std::llrint(static_cast<long double>(n - 1) * fraction);
    if (index < 0) index = 0;
    if (index > n - 1) index = n - 1;
    return static_cast<std::int64_t>(index);
  };
  // For 1,000,000 samples the ranks are 2500 and 997499.
  const std::int64_t lowIndex = rankIndex(0.0025L), highIndex = rankIndex(0.9975L);
  low = SelectNth(copy.data(), n, lowIndex);
  high = SelectNth(copy.data(), n, highIndex);
  // An image of zeros with one sample of 5 has both ranks at 0; the levels then become 0 and 5.
  if (std::fabs(high - low) < 1e-30) {
    low = minimum;
    high = maximum;
    if (std::fabs(high - low) < 1e-30) high = low + 1.0;
  }
  return true;
}

TRGB24Image ComposeGreyPreview(const TDoubleImage& image) {
  double low = 0, high = 1;
  if (!PreviewStretchRange(image, low, high)) return CreateRGB24Image(1, 1);
  TRGB24Image picture = CreateRGB24Image(image.Width(), image.Height());
  const double range = high - low;
  for (int y = 0; y < image.Height(); ++y) {
    std::uint8_t* line = RGB24Line(picture, y);
    const double* row = image[y];
    for (int x = 0; x < image.Width(); ++x) {
      double t = (row[x] - low) / range;
      if (t > 1) t = 1;
      if (t < 0) t = 0;
      PutGray24(line, x, GrayByte(255.0 * t));  // NaN: black
    }
  }
  return picture;
}
