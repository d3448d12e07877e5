/*
 * Checks the grey preview of an image from the bottom up. SelectNth finds the sample of a given
 * rank, PreviewStretchRange uses such ranks to choose the black and white levels, and
 * ComposeGreyPreview maps the samples between them to 0 to 255. The tests compare selection with a
 * full sort, then feed images whose levels can be worked out by hand, and finally the awkward
 * inputs: constant, NaN, infinite and empty.
 */
#include "MainPreview.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reads one pixel, three bytes wide, and also checks that its channels are equal, so every caller
// tests that the picture is grey.
std::uint8_t Grey(const TRGB24Image& picture, int x, int y) {
  const std::uint8_t* p = RGB24Line(picture, y) + 3 * x;
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  return p[0];
}

TEST(MainPreview, SelectNthAgreesWithASortOnRandomDataWithRepeats) {
  std::mt19937 random(7);
  for (int n : {1, 2, 3, 10, 101, 1000}) {
    std::vector<double> values(n);
    // Only 17 different values: at n = 1000 each occurs about 59 times, which tests the handling
    // of samples equal to the pivot.
    for (double& v : values) v = static_cast<double>(random() % 17);  // many repeats
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (int k : {0, n / 3, n / 2, n - 1}) {
      // A fresh copy for each rank, since the selection works in the caller's array and may
      // reorder it.
      std::vector<double> work = values;
      EXPECT_EQ(SelectNth(work.data(), n, k), sorted[k]) << "n " << n << " k " << k;
    }
  }
}

// Every comparison with NaN is false, so a search that relies on comparisons to stop could run out
// of the array. The inputs have NaN alone, mixed in and at the start, and every rank is tried.
TEST(MainPreview, SelectNthEndsWithinBoundsOnNaN) {
  for (const std::vector<double>& values : {std::vector<double>{kNaN}, std::vector<double>{kNaN, kNaN, kNaN},
                                            std::vector<double>{3, kNaN, 1, kNaN, 2, 5, kNaN, 4},
                                            std::vector<double>{kNaN, 1, 2, 3, 4, 5, 6, 7, 8}}) {
    const auto n = static_cast<std::int64_t>(values.size());
    for (std::int64_t k = 0; k < n; ++k) {
      std::vector<double> work = values;
      const double v = SelectNth(work.data(), n, k);
      // Some sample of the input, NaN or not.
      EXPECT_TRUE(std::isnan(v) || std::find(values.begin(), values.end(), v) != values.end());
    }
  }
}

TEST(MainPreview, SinglePixelAndConstantImagesAreBlack) {
  for (const TDoubleImage& image : {CreateImage(1, 1, 42.0), CreateImage(7, 5, -3.5), CreateImage(64, 64, 0.0)}) {
    double low = 0, high = 0;
    ASSERT_TRUE(PreviewStretchRange(image, low, high));
    EXPECT_EQ(low, image[0][0]);
    // A constant image has no range. White is set one above black, which avoids a division by zero
    // and puts every sample at 0.
    EXPECT_EQ(high, low + 1);
    const TRGB24Image picture = ComposeGreyPreview(image);
    ASSERT_EQ(picture.Width, image.Width());
    ASSERT_EQ(picture.Height, image.Height());
    for (int y = 0; y < image.Height(); ++y)
      for (int x = 0; x < image.Width(); ++x) ASSERT_EQ(Grey(picture, x, y), 0);
  }
}

TEST(MainPreview, LevelsAreTheSamplesOfTheClippingRanks) {
  // 1000 distinct samples 0..999 shuffled: ranks round(999 x 0.0025) = 2 and
  // round(999 x 0.9975) = 997.
  std::vector<double> values(1000);
  // Each value equals its rank, so the levels found can be read directly as ranks.
  std::iota(values.begin(), values.end(), 0.0);
  std::shuffle(values.begin(), values.end(), std::mt19937(3));
  TDoubleImage image = CreateImage(40, 25, 0.0);
  std::copy(values.begin(), values.end(), image.begin());
  double low = 0, high = 0;
  ASSERT_TRUE(PreviewStretchRange(image, low, high));
  EXPECT_EQ(low, 2.0);
  EXPECT_EQ(high, 997.0);
  const TRGB24Image picture = ComposeGreyPreview(image);
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 40; ++x) {
      const double v = image[y][x];
      // 995 is 997 - 2. A sample of 500 gives 498 / 995 = 0.5005, times 255 is 127.6, drawn as
      // 128; samples up to 2 are black and those from 997 white.
      const double t = std::clamp((v - 2.0) / 995.0, 0.0, 1.0);
      ASSERT_EQ(Grey(picture, x, y), static_cast<int>(std::nearbyint(255 * t))) << v;
    }
  // Outliers in place of the extremes do not move the levels.
  *std::min_element(image.begin(), image.end()) = -1e9;
  *std::max_element(image.begin(), image.end()) = 1e9;
  // The changed samples hold ranks 0 and 999, outside the clipping ranks 2 and 997.
  ASSERT_TRUE(PreviewStretchRange(image, low, high));
  EXPECT_EQ(low, 2.0);
  EXPECT_EQ(high, 997.0);
}

// With 400 samples the ranks are round(399 x 0.0025) = 1 and round(399 x 0.9975) = 398. The 0 sits
// at rank 0 and the 10 at rank 399, so the clipped levels would coincide and the single outliers
// would be lost.
TEST(MainPreview, ClippedRanksEqualFallBackToMinimumAndMaximum) {
  // 2 x 200 samples: all 5 except one 0 and one 10; both ranks hold 5.
  TDoubleImage image = CreateImage(200, 2, 5.0);
  image[0][17] = 0.0;
  image[1][3] = 10.0;
  double low = 0, high = 0;
  ASSERT_TRUE(PreviewStretchRange(image, low, high));
  EXPECT_EQ(low, 0.0);
  EXPECT_EQ(high, 10.0);
  const TRGB24Image picture = ComposeGreyPreview(image);
  EXPECT_EQ(Grey(picture, 17, 0), 0);
  EXPECT_EQ(Grey(picture, 3, 1), 255);
  EXPECT_EQ(Grey(picture, 0, 0), 128);  // 127.5 rounds to even
}

TEST(MainPreview, NaNSamplesAreDrawnWithoutAnUndefinedConversion) {
  TDoubleImage image = CreateImage(20, 20, 0.0);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) image[y][x] = x + 20 * y;
  // One NaN in the middle of ordinary samples must come out black.
  image[5][5] = kNaN;
  image[0][0] = kNaN;  // the first sample starts minimum and maximum
  const TRGB24Image picture = ComposeGreyPreview(image);
  EXPECT_EQ(Grey(picture, 5, 5), 0);
  EXPECT_EQ(Grey(picture, 0, 0), 0);
  // All NaN, and infinities: some picture, no crash.
  const TRGB24Image nan = ComposeGreyPreview(CreateImage(3, 3, kNaN));
  EXPECT_EQ(Grey(nan, 1, 1), 0);
  TDoubleImage inf = CreateImage(4, 4, 1.0);
  // In 16 samples the clipping ranks are 0 and 15, so nothing is clipped and the infinities can
  // reach the levels. Only the picture's size is checked, not its greys.
  inf[0][0] = std::numeric_limits<double>::infinity();
  inf[1][1] = -std::numeric_limits<double>::infinity();
  const TRGB24Image infinite = ComposeGreyPreview(inf);
  EXPECT_EQ(infinite.Width, 4);
}

TEST(MainPreview, EmptyImageHasNoRange) {
  // Both start at 5 to show that a failed call still writes the usable default range of 0 to 1.
  double low = 5, high = 5;
  EXPECT_FALSE(PreviewStretchRange(TDoubleImage(), low, high));
  EXPECT_EQ(low, 0.0);
  EXPECT_EQ(high, 1.0);
}

}  // namespace
