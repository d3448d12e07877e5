/*
 * Checks the arithmetic of frame calibration on small arrays with known answers: medians, the gain
 * derived from a flat, the factor that fits a dark to another exposure, and the correction of one
 * image plane. The functions are called directly and keep no state between tests. MedianOfValues
 * reorders the array it is given, so the tests work on copies or compare against an earlier copy.
 * Expected values are worked out by hand or by a plain sort, including those for empty, NaN and
 * mismatched input.
 */
#include "OrvoCalibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "OrvoError.h"
#include "RoddierCore.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// An even count gives the mean of the two middle values, and a count of zero or less gives 0
// without looking at the values. For 9, 1, 8, 100 with count 3 the answer is 8; taking in the 100
// would give 8.5.
TEST(MedianOfValues, SmallSetsAndEmpty) {
  struct TCase {
    std::vector<float> values;
    int count;
    double median;
  } cases[] = {
      {{3, 1, 2}, 3, 2.0},
      {{4, 1, 3, 2}, 4, 2.5},
      {{}, 0, 0.0},
      {{5, 6}, 0, 0.0},
      {{5, 6}, -3, 0.0},
      {{7}, 1, 7.0},
      {{9, 1, 8, 100}, 3, 8.0},   // only the first Count values count
      {{2, 2, 2, 2, 2}, 5, 2.0},  // all equal
      {{1.5f, 2.25f}, 2, 1.875},  // mean taken in double precision
      {{5, 1, 4, 2, 3, 0}, 6, 2.5},
  };
  for (auto& c : cases) {
    std::vector<float> v = c.values;
    EXPECT_DOUBLE_EQ(MedianOfValues(v, c.count), c.median) << "count " << c.count;
  }
}

TEST(MedianOfValues, MatchesSortedMedianOnRandomData) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(0, 9);  // many ties
  std::normal_distribution<float> wide(0.0f, 100.0f);
  for (int trial = 0; trial < 400; ++trial) {
    // Sizes run from 1 to 37. As 37 is odd and the kind of data alternates, each size meets both
    // many ties and widely spread values within 74 trials.
    const int n = 1 + trial % 37;
    std::vector<float> v(n);
    for (auto& x : v) x = (trial % 2) ? static_cast<float>(small(rng)) : wide(rng);
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    // For four values this is the mean of sorted[1] and sorted[2]. The sum is formed in double
    // like the expected result, so the comparison can be exact.
    const double expected = n % 2 ? sorted[n / 2] : (double(sorted[n / 2 - 1]) + double(sorted[n / 2])) * 0.5;
    EXPECT_EQ(MedianOfValues(v, n), expected) << "trial " << trial;
    // Selection property: what precedes k is not larger, what follows not smaller.
    const int k = n / 2;
    for (int i = 0; i < k; ++i) EXPECT_LE(v[i], v[k]);
    for (int i = k + 1; i < n; ++i) EXPECT_GE(v[i], v[k]);
  }
}

TEST(MedianOfValues, NaNSamplesNeitherHangNorLoseSamples) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + trial % 23;
    std::vector<float> v(n);
    // About a third of the samples are NaN. Comparisons with NaN are false, which can keep a
    // selection loop from stopping or make it run past its range.
    for (auto& x : v) x = (rng() % 3 == 0) ? kNaN : static_cast<float>(rng() % 50);
    const std::vector<float> before = v;
    const double m = MedianOfValues(v, n);
    // The result is NaN or lies within the finite samples.
    if (!std::isnan(m)) {
      // If all samples are NaN these start values remain, and any result other than NaN then fails
      // one of the two checks.
      float lo = 1e30f, hi = -1e30f;
      for (float x : v)
        if (!std::isnan(x)) lo = std::min(lo, x), hi = std::max(hi, x);
      EXPECT_GE(m, lo);
      EXPECT_LE(m, hi);
    }
    // The samples are only permuted.
    auto finite = [](std::vector<float> x) {
      // NaN has to be removed before the sort, because std::sort needs a consistent order and NaN
      // does not give one.
      x.erase(std::remove_if(x.begin(), x.end(), [](float f) { return std::isnan(f); }), x.end());
      std::sort(x.begin(), x.end());
      return x;
    };
    EXPECT_EQ(finite(before), finite(v));
    EXPECT_EQ(std::count_if(v.begin(), v.end(), [](float f) { return std::isnan(f); }),
              std::count_if(before.begin(), before.end(), [](float f) { return std::isnan(f); }));
  }
  std::vector<float> allNaN(8, kNaN);
  // Samples that are all NaN give NaN, while a count of zero gives 0.
  EXPECT_TRUE(std::isnan(MedianOfValues(allNaN, 8)));
}

TEST(MedianOfSample, SamplingStepAndNonFinitePixels) {
  // 1000 x 1000: every pixel. Values 0..999999 in raster order: the median of
  // all of them is 499999.5, which no coarser sample gives.
  TDoubleImage a = CreateImage(1000, 1000, 0.0);
  for (int y = 0; y < 1000; ++y)
    for (int x = 0; x < 1000; ++x) a[y][x] = y * 1000.0 + x;
  // The two middle values are 499999 and 500000.
  EXPECT_DOUBLE_EQ(MedianOfSample(a), 499999.5);

  // 4000 x 3000: every third pixel of every third row. Pixels on that grid are
  // 10, all others 1e6, so the median is 10 only with step 3.
  TDoubleImage b = CreateImage(4000, 3000, 1e6);
  // The grid holds 1334 x 1000 pixels, one in nine of the image. With a step of 1 or 2 also one
  // sample in nine would be 10, and the median would be 1e6.
  for (int y = 0; y < 3000; y += 3)
    for (int x = 0; x < 4000; x += 3) b[y][x] = 10.0;
  EXPECT_DOUBLE_EQ(MedianOfSample(b), 10.0);

  // NaN and infinities never count.
  TDoubleImage c = CreateImage(5, 1, 0.0);
  c[0][0] = std::nan("");
  c[0][1] = kInf;
  c[0][2] = -kInf;
  c[0][3] = 4.0;
  c[0][4] = 2.0;
  // Only 4 and 2 remain, and their mean is 3.
  EXPECT_DOUBLE_EQ(MedianOfSample(c), 3.0);

  TDoubleImage d = CreateImage(3, 3, std::nan(""));
  // Without a finite pixel the result is 0, not NaN.
  EXPECT_EQ(MedianOfSample(d), 0.0);
  EXPECT_EQ(MedianOfSample(TDoubleImage()), 0.0);
}

// The gain is the pixel divided by the median level, here 2000, so 3000 gives 1.5. A pixel below 5
// % of the level, or NaN, gets gain 1 and is counted in low, since dividing by a tiny or undefined
// gain would ruin the corrected pixel.
TEST(FlatGainFromFlat, LowResponseLeftUncorrected) {
  TDoubleImage flat = CreateImage(5, 5, 2000.0);
  flat[1][1] = 50.0;   // 2.5 %: left at 1
  flat[2][2] = 100.0;  // exactly 5 %: kept
  flat[3][3] = std::nan("");
  flat[4][4] = 3000.0;
  double level = 0;
  // Starts at an impossible value, so the check below shows that the function sets it.
  int low = -1;
  TDoubleImage gain = FlatGainFromFlat(flat, level, low);
  EXPECT_DOUBLE_EQ(level, 2000.0);
  EXPECT_EQ(low, 2);  // the 50 and the NaN
  EXPECT_EQ(gain[1][1], 1.0);
  EXPECT_DOUBLE_EQ(gain[2][2], 0.05);
  EXPECT_EQ(gain[3][3], 1.0);
  EXPECT_DOUBLE_EQ(gain[4][4], 1.5);
  EXPECT_DOUBLE_EQ(gain[0][0], 1.0);

  flat[1][1] = 2000.0;
  flat[3][3] = 2000.0;
  gain = FlatGainFromFlat(flat, level, low);
  // The same variable held 2 before this call, so the count starts afresh and does not add up.
  EXPECT_EQ(low, 0);
}

// A level of zero or less cannot serve as a divisor, so the function raises and names the median.
// A flat made of NaN alone is refused in the same way.
TEST(FlatGainFromFlat, NonPositiveLevelRaises) {
  TDoubleImage flat = CreateImage(3, 3, -12.5);
  double level = 0;
  int low = 0;
  try {
    FlatGainFromFlat(flat, level, low);
    FAIL() << "no exception";
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(),
                 "The flat level (median -12.5) is not positive - flat dark brighter than the flat, or an empty "
                 "flat?");
  }
  TDoubleImage empty = CreateImage(2, 2, std::nan(""));
  EXPECT_THROW(FlatGainFromFlat(empty, level, low), EOrvoError);
}

// The factor is (image - bias) / (dark - bias), so 300, 10 and 60 give 50 / 290. Unusable
// exposures such as 0, -1 or NaN give 1, which leaves the dark as it is, and so does a dark no
// longer than the bias, where the divisor would be zero. An image shorter than the bias gives 0
// and not the negative -40 / 200.
TEST(DarkScaleFactor, Cases) {
  struct TCase {
    double dark, bias, image, factor;
  } cases[] = {
      {300, 0, 60, 0.2},
      {300, 0, 297, 1.0},            // within 2 %
      {300, 0, 294, 294.0 / 300.0},  // 2.04 %: scaled
      {300, -1, 60, 1.0},
      {0, 0, 60, 1.0},
      {300, 0, 0, 1.0},
      {300, 300, 60, 1.0},  // dark not longer than the bias
      {300, 10, 60, 50.0 / 290.0},
      {300, 100, 60, 0.0},  // image shorter than the bias: no thermal part
      {std::nan(""), 0, 60, 1.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(DarkScaleFactor(c.dark, c.bias, c.image), c.factor) << c.dark << " " << c.bias << " " << c.image;
}

TEST(ApplyCalibrationPlaneScaled, OrderAndEmptyMasters) {
  TDoubleImage plane = CreateImage(2, 1, 0.0);
  plane[0][0] = 110.0;
  plane[0][1] = 60.0;
  TDoubleImage offset = CreateImage(2, 1, 10.0);
  TDoubleImage dark = CreateImage(2, 1, 20.0);
  TDoubleImage gain = CreateImage(2, 1, 0.5);

  TDoubleImage p = plane;
  ApplyCalibrationPlaneScaled(p, offset, dark, gain, 0.5);
  // The scale applies to the dark alone: 110 - 10 - 0.5 * 20 = 90, and 90 / 0.5 = 180. Scaling the
  // offset too would give 190, and dividing by the gain first would give 200.
  EXPECT_DOUBLE_EQ(p[0][0], (110.0 - 10.0 - 10.0) / 0.5);
  EXPECT_DOUBLE_EQ(p[0][1], (60.0 - 10.0 - 10.0) / 0.5);

  p = plane;
  ApplyCalibrationPlaneScaled(p, offset, dark, TDoubleImage(), 1.0);
  // An empty gain skips the division: 110 - 10 - 20 = 80.
  EXPECT_DOUBLE_EQ(p[0][0], 80.0);

  p = plane;
  // With all masters empty the plane stays as it is, and the scale of 3 has nothing to act on.
  ApplyCalibrationPlaneScaled(p, TDoubleImage(), TDoubleImage(), TDoubleImage(), 3.0);
  EXPECT_EQ(p, plane);

  TDoubleImage wrong = CreateImage(3, 1, 1.0);
  EXPECT_THROW(ApplyCalibrationPlaneScaled(p, TDoubleImage(), TDoubleImage(), wrong, 1.0), EOrvoError);
  // A master of the wrong size must be noticed before any pixel is changed, so a caller that
  // catches the error still has the original plane.
  EXPECT_EQ(p, plane);
}

}  // namespace
