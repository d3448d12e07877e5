// Records of the full-frame analysis: defaults, the grid's cell key and
// queries, the heap-sort medians and the background sampling step.
#include "FullFrameUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

// The matching tests start from these defaults and lean on them: a pair at exactly 35 px must
// match and one at 35.001 px must not. Changing a value here therefore means revisiting those
// cases too.
TEST(FullFrameOptions, DetectionDefaultsAreTheTable) {
  const TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
  EXPECT_EQ(o.ThresholdSigma, 5.0);
  EXPECT_EQ(o.MinArea, 30);
  EXPECT_EQ(o.MaxArea, 200000);
  EXPECT_EQ(o.MinRadius, 4.0);
  EXPECT_EQ(o.MaxRadius, 250.0);
  EXPECT_EQ(o.EdgeMargin, 4);
  EXPECT_EQ(o.SeparationFactor, 1.35);
  EXPECT_EQ(o.MaxStars, 30);
  EXPECT_EQ(o.MatchTolerancePx, 35.0);
  EXPECT_EQ(o.MaxRadiusRatio, 1.8);
}

TEST(FullFrameOptions, AnalysisDefaultsAreTheTable) {
  const TFullFrameAnalysisOptions o = DefaultFullFrameAnalysisOptions();
  const TAdvancedOptions dm = DefaultAdvancedOptions();
  EXPECT_EQ(o.Model, mfmSOR);
  // The DM members are compared with DefaultAdvancedOptions() and not with literals, so a new
  // default there passes as long as this record follows it. Iterations and ZernikeOrder below lie
  // outside DM and are pinned on their own.
  EXPECT_EQ(o.DM.SORIterations, dm.SORIterations);
  EXPECT_EQ(o.DM.ZernikeOrder, dm.ZernikeOrder);
  EXPECT_EQ(o.DM.DMPasses, dm.DMPasses);
  EXPECT_EQ(o.DM.GridProfile, dm.GridProfile);
  EXPECT_EQ(o.DM.PairKernel, dm.PairKernel);
  EXPECT_EQ(o.Iterations, 2500);
  EXPECT_EQ(o.ZernikeOrder, 8);
  EXPECT_EQ(o.MaxShiftPx, 12);
  EXPECT_EQ(o.SubPixelStep, 0.1);
  EXPECT_EQ(o.CropScale, 1.55);
  const bool flags[] = {o.RotateExtra180, o.AutoCollimation,   o.RemoveTilt,     o.RemoveDefocus,
                        o.RemoveComa,     o.RemoveAstigmatism, o.RemoveSpherical};
  // Matched to flags by position, so both lists must keep the same order; a failure reports only
  // the index.
  const bool expected[] = {true, false, true, true, true, false, false};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(flags[i], expected[i]) << "flag " << i;
}

TEST(DetectionGrid, CellKeyWrapsAroundIn32Bits) {
  EXPECT_EQ(DetectionGridKey(0, 0), 0);
  // -1 * 73856093 wraps modulo 2^32. Its low 16 bits are 65536 - 62557 = 2979, so negative cells
  // also get a key from 0 to 65535.
  EXPECT_EQ(DetectionGridKey(-1, 0), 2979);
  EXPECT_EQ(DetectionGridKey(0, 1), 19349663 & 0xFFFF);
  // Products far beyond 2^31 wrap instead of overflowing.
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  // Computed in unsigned arithmetic, where wrapping is defined; the same products in signed 32-bit
  // integers would be undefined behaviour.
  const std::uint32_t expected = ((static_cast<std::uint32_t>(big) * 73856093u) ^
                                  (static_cast<std::uint32_t>(-big) * 19349663u)) & 0xFFFFu;
  EXPECT_EQ(DetectionGridKey(big, -big), static_cast<std::int32_t>(expected));
  // The quotient -0.05 is floored. Truncation would give 0 and merge the cells on both sides of
  // the origin into one of double width.
  EXPECT_EQ(DetectionGridCell(-0.5, 10.0), -1);
  // NaN and out-of-range values need their own handling, because converting them straight to an
  // integer is undefined in C++.
  EXPECT_EQ(DetectionGridCell(std::nan(""), 10.0), 0);
  EXPECT_EQ(DetectionGridCell(1e300, 1.0), std::numeric_limits<std::int32_t>::max());
}

TFullFrameDetection Det(double x, double y, bool valid = true) {
  TFullFrameDetection d;
  d.X = x;
  d.Y = y;
  d.Radius = 5;
  d.Valid = valid;
  return d;
}

// The guarantee is one-sided: valid detections up to 35 px away must be listed, but farther ones
// may be listed as well, so a caller still has to test the distance.
TEST(DetectionGrid, QueryFindsEveryValidDetectionWithinTheCellSize) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> pos(-300.0, 300.0);
  TFullFrameDetectionArray dets;
  for (int i = 0; i < 400; ++i) dets.push_back(Det(pos(gen), pos(gen), i % 5 != 0));
  TDetectionGrid grid;
  BuildDetectionGrid(grid, dets, 35.0);
  ASSERT_EQ(grid.Heads.size(), 65536u);
  TIntVector found;
  for (int q = 0; q < 200; ++q) {
    const double x = pos(gen), y = pos(gen);
    // The list still holds the previous query's result here, so the query must replace it, not
    // append to it.
    QueryDetectionGrid(grid, x, y, found);
    for (std::size_t i = 0; i < dets.size(); ++i) {
      const bool listed = std::count(found.begin(), found.end(), static_cast<std::int32_t>(i)) > 0;
      const double d = std::hypot(dets[i].X - x, dets[i].Y - y);
      if (!dets[i].Valid) {
        EXPECT_FALSE(listed);
      } else if (d <= 35.0) {
        EXPECT_TRUE(listed) << i;
      }
    }
    // Each entry at most once.
    std::sort(found.begin(), found.end());
    EXPECT_TRUE(std::adjacent_find(found.begin(), found.end()) == found.end());
  }
}

TEST(DetectionGrid, ACellSharingTheBucketIsNotReturned) {
  // Find a far cell whose bucket is that of cell (0, 0).
  std::int32_t far = 0;
  // Starts at 2 because cell 1 borders cell 0 and may rightly be returned. The x multiplier is
  // odd, so with y = 0 the key first returns to 0 at c = 65536.
  for (std::int32_t c = 2; c < 1000000 && far == 0; ++c)
    if (DetectionGridKey(c, 0) == 0) far = c;
  ASSERT_NE(far, 0);
  TFullFrameDetectionArray dets = {Det(5, 5), Det(far * 10.0 + 5.0, 5)};
  TDetectionGrid grid;
  BuildDetectionGrid(grid, dets, 10.0);
  TIntVector found;
  QueryDetectionGrid(grid, 5, 5, found);
  // Both detections hang in the same bucket, so the query has to compare cell coordinates, not
  // just keys.
  EXPECT_EQ(found, TIntVector{0});
  // A cell size below 1 counts as 1.
  BuildDetectionGrid(grid, dets, 0.25);
  EXPECT_EQ(grid.CellSize, 1.0);
}

TEST(FullFrameMedian, OddEvenAndEmpty) {
  EXPECT_EQ(FullFrameMedian({3, 1, 2}), 2.0);
  EXPECT_EQ(FullFrameMedian({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(FullFrameMedian({}), 0.0);
  const TDoubleValues input = {5, -1, 9, 9, 0, 3};
  TDoubleValues copy = input;
  // Sorted, the values are -1, 0, 3, 5, 9, 9, and the middle two average to 4.
  EXPECT_EQ(FullFrameMedian(copy), 4.0);
  EXPECT_EQ(copy, input);  // the copying form leaves its input alone
  EXPECT_EQ(FullFrameMedianInPlace(copy), 4.0);
  EXPECT_TRUE(std::is_sorted(copy.begin(), copy.end()));
}

TEST(FullFrameMedian, HeapSortSortsAndSurvivesNaN) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  for (int n : {1, 2, 3, 17, 256, 1001}) {
    TDoubleValues v(n);
    for (double& x : v) x = u(gen);
    TDoubleValues expected = v;
    std::sort(expected.begin(), expected.end());
    HeapSortValues(v);
    EXPECT_EQ(v, expected) << n;
  }
  // With NaN among the values the sort still ends and keeps every value.
  TDoubleValues v = {4, std::nan(""), 1, 3, std::nan(""), 2, 0};
  // Comparisons with NaN are false, so no sorted position is defined for it. The checks cover the
  // NaN count and the set of finite values, not their order.
  HeapSortValues(v);
  EXPECT_EQ(std::count_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), 2);
  TDoubleValues finite;
  for (double x : v)
    if (!std::isnan(x)) finite.push_back(x);
  std::sort(finite.begin(), finite.end());
  EXPECT_EQ(finite, (TDoubleValues{0, 1, 2, 3, 4}));
}

// The expected steps follow sqrt(w * h / 200000), rounded, with a minimum of 1: 16 x 16 gives
// about 0.04 and is raised to 1, 632 x 632 gives 1.41 and rounds to 1.
TEST(FullFrameBackground, SamplingStepRoundsHalvesToEven) {
  struct Case {
    std::int32_t w, h, step;
  } cases[] = {
      {16, 16, 1},      {632, 632, 1},    {6000, 4000, 11},  // sqrt(120) = 10.95
      {1250, 1000, 2},                                      // sqrt(6.25) = 2.5 -> 2
      {1750, 1400, 4},                                      // sqrt(12.25) = 3.5 -> 4
      {46341, 46340, 104},                                  // pixel count above 2^31
  };
  for (const Case& c : cases) EXPECT_EQ(BackgroundSamplingStep(c.w, c.h), c.step) << c.w << " x " << c.h;
}

}  // namespace
