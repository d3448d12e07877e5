/*
 * Checks the horizontal section that BuildHorizontalWavefrontProfile cuts through a masked map.
 * The mask supplies the centre and radius, which turn columns into positions in units of the
 * radius, while the map supplies the values. Row -1 asks for the row at the mask's centre. Bad
 * input is reported by an exception whose text OrvoErrorMessage returns for comparison.
 */
#include "WavefrontProfileUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "OrvoError.h"
#include "SyntheticResults.h"
#include "TestSupport.h"

namespace {

TEST(WavefrontProfileUnitTest, AnnularSectionHasAGap) {
  const TWavefrontResult r = SyntheticResult(41, 18, 0.4, [](double x, double) { return 3 * (x - 20); });
  TWavefrontProfile p;
  BuildHorizontalWavefrontProfile(r.SORMap, r.Mask, p, -1);
  EXPECT_EQ(p.Row, 20);
  EXPECT_DOUBLE_EQ(p.CenterX, 20);
  EXPECT_DOUBLE_EQ(p.CenterY, 20);
  // The radius is estimated from the mask's pixels, so it is near 18 but not exact; the positions
  // below are therefore compared through RadiusPx.
  EXPECT_NEAR(p.RadiusPx, 18, 0.5);
  ASSERT_EQ(p.Positions.size(), 41u);
  ASSERT_EQ(p.Values.size(), 41u);
  ASSERT_EQ(p.Valid.size(), 41u);
  for (int j = 0; j < 41; ++j) EXPECT_DOUBLE_EQ(p.Positions[j], (j - 20) / p.RadiusPx);
  // The centre column lies in the obstruction: no value there.
  EXPECT_FALSE(p.Valid[20]);
  EXPECT_EQ(p.Values[20], 0);
  EXPECT_FALSE(p.Valid[0]);
  EXPECT_TRUE(p.Valid[5]);
  // The value is 3 * (5 - 20) = -45. The outermost pupil columns 2 and 38 give the limits -54 and
  // 54.
  EXPECT_EQ(p.Values[5], -45);
  EXPECT_EQ(p.MinValue, -54);
  EXPECT_EQ(p.MaxValue, 54);
}

TEST(WavefrontProfileUnitTest, RowArgumentIsClampedAndFlatSectionWidened) {
  TWavefrontResult r;
  r.SORMap = CreateImage(100, 100, 7.0);
  r.Mask = TByteMask(100, 100, 1);
  TWavefrontProfile p;
  BuildHorizontalWavefrontProfile(r.SORMap, r.Mask, p, 10000);
  EXPECT_EQ(p.Row, 99);
  // A constant section has no height to plot, so the range 7 to 7 is widened by 0.5 on both sides.
  EXPECT_EQ(p.MinValue, 6.5);
  EXPECT_EQ(p.MaxValue, 7.5);
  // The centroid row 49.5 rounds to the even 50.
  BuildHorizontalWavefrontProfile(r.SORMap, r.Mask, p, -1);
  EXPECT_EQ(p.Row, 50);
  BuildHorizontalWavefrontProfile(r.SORMap, r.Mask, p, 3);
  EXPECT_EQ(p.Row, 3);
}

TEST(WavefrontProfileUnitTest, BadInputMessages) {
  TWavefrontProfile p;
  const TWavefrontResult good = FlatResult(10, 4, 0, 1);
  // Each case breaks one condition, and the mask arguments are width first, then height.
  struct {
    TDoubleImage map;
    TByteMask mask;
    const char* message;
  } cases[] = {
      {CreateImage(10, 1, 0.0), TByteMask(10, 1, 1), "The wavefront map must be at least 2 × 2 pixels."},
      {good.SORMap, TByteMask(10, 9, 1), "The mask height does not match the wavefront map."},
      {good.SORMap, TByteMask(9, 10, 1), "The mask width does not match the wavefront map."},
      {good.SORMap, TByteMask(10, 10, 0), "The pupil mask is empty."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OrvoErrorMessage([&] { BuildHorizontalWavefrontProfile(c.map, c.mask, p, -1); }), c.message);

  // NaN outside the pupil stops the profile as well.
  TDoubleImage nan = good.SORMap;
  nan[0][0] = std::nan("");
  EXPECT_EQ(OrvoErrorMessage([&] { BuildHorizontalWavefrontProfile(nan, good.Mask, p, -1); }),
            "The wavefront map contains NaN or Inf.");
  // One pixel has no extent from which to derive a radius, although the mask is not empty.
  TByteMask one(10, 10, 0);
  one[3][3] = 1;
  EXPECT_EQ(OrvoErrorMessage([&] { BuildHorizontalWavefrontProfile(good.SORMap, one, p, -1); }),
            "A valid radius cannot be determined from the pupil mask.");
  // Ten pixels in one column pass the radius check, but any row crosses just one of them, too few
  // for a section.
  TByteMask column(10, 10, 0);
  for (int y = 0; y < 10; ++y) column[y][4] = 1;
  EXPECT_EQ(OrvoErrorMessage([&] { BuildHorizontalWavefrontProfile(good.SORMap, column, p, -1); }),
            "The selected horizontal section does not contain enough pupil-mask points.");
}

}  // namespace
