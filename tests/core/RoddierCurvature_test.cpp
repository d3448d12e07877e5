#include "RoddierCurvature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "OrvoError.h"
#include "RoddierCore.h"
#include "SyntheticWavefront.h"

namespace {

std::string ValidationMessage(const TDoubleImage& i, const TDoubleImage& e, const TByteMask& m) {
  try {
    ValidateCurvaturePair(i, e, m);
  } catch (const EOrvoError& err) {
    return err.what();
  }
  return "";
}

TEST(CurvatureValidation, MessagesInTheirOrder) {
  const TDoubleImage i5(5, 5, 1.0), i6x5(6, 5, 1.0);
  const TByteMask m5(5, 5, 1), m5x6(5, 6, 1), m6x5(6, 5, 1);
  struct Case {
    TDoubleImage intra, extra;
    TByteMask mask;
    std::string message;
  } cases[] = {
      {TDoubleImage(4, 100), TDoubleImage(7, 7), TByteMask(3, 3), "The image is too small."},
      {TDoubleImage(100, 4), TDoubleImage(100, 4), TByteMask(100, 4), "The image is too small."},
      {i5, i6x5, m5x6, "The intra and extra images must have identical dimensions."},
      {i5, i5, m5x6, "The mask has an invalid height."},
      {i5, i5, TByteMask(), "The mask has an invalid height."},
      {i5, i5, m6x5, "The image or mask is not rectangular."},
      {i5, i5, m5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidationMessage(c.intra, c.extra, c.mask), c.message);
}

TEST(CurvatureBackground, ConstantClippedAndEmpty) {
  TDoubleImage img(10, 10, 7.0);
  TByteMask mask = MakeCircularMask(10, 10, 4.5, 4.5, 3);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      if (mask[y][x]) img[y][x] = 1000;  // excluded
  EXPECT_EQ(BackgroundLevel(img, mask), 7.0);  // standard deviation 0: the value itself

  // One hot pixel among 99 background pixels of 10 lies beyond 3 sigma and
  // is clipped away; the others stay.
  TDoubleImage bg(10, 10, 10.0);
  bg[0][0] = 1010;
  TByteMask none(10, 10, 0);
  EXPECT_DOUBLE_EQ(BackgroundLevel(bg, none), 10.0);
  // Two values far apart are both within 3 sigma: plain mean.
  TDoubleImage two(2, 1, 0.0);
  two[0][1] = 4;
  EXPECT_DOUBLE_EQ(BackgroundLevel(two, TByteMask(2, 1, 0)), 2.0);

  EXPECT_EQ(BackgroundLevel(bg, TByteMask(10, 10, 1)), 0.0);  // nothing outside the mask
  // Flux: only the excess over the background, only inside the region.
  EXPECT_DOUBLE_EQ(PositiveFlux(bg, TByteMask(10, 10, 1), 10.0), 1000.0);
  EXPECT_EQ(PositiveFlux(bg, none, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(PositiveFlux(bg, TByteMask(10, 10, 1), 0.0), 99 * 10 + 1010);
  EXPECT_DOUBLE_EQ(PositiveFlux(bg, TByteMask(10, 10, 1), 20.0), 990.0);
}

TEST(LegacyCurvature, IdenticalPairGivesZero) {
  const TByteMask mask = MakeAnnularMask(41, 41, 20, 20, 15, 5);
  TDoubleImage img(41, 41, 3.0);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x)
      if (mask[y][x]) img[y][x] = 100 + 10 * std::sin(0.3 * x) * std::cos(0.2 * y);
  const TDoubleImage s = LegacyCurvatureSignal(img, img, mask);
  EXPECT_LT(MaskMaxAbs(s, mask), 1e-15);
  EXPECT_EQ(s[0][0], 0.0);
}

TEST(LegacyCurvature, RecoversTheNormalisedDifference) {
  // Different exposures and backgrounds do not change the signal: both are
  // normalised away.
  const int w = 48, h = 44;
  const TByteMask mask = MakeAnnularMask(w, h, 23.5, 21.5, 18, 6);
  TDoubleImage wf = HandZernikeMap(mask, 3, 1, 1.0, 23.5, 21.5, 18);
  const TDoubleImage want = MaskRemoveMean(NeumannLaplacian(wf, mask), mask);
  ASSERT_LT(MaskMaxAbs(want, mask), 2.0);
  TDoubleImage intra, extra;
  PairFromCurvatureSignal(want, mask, 50.0, intra, extra);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      intra[y][x] += 12.0;
      extra[y][x] = 3 * extra[y][x] + 40.0;
    }
  intra[0][0] = 5000;  // a hot pixel outside the pupil, clipped from the background
  const TDoubleImage s = LegacyCurvatureSignal(intra, extra, mask);
  EXPECT_LT(MaskMaxAbsDiff(s, want, mask), 1e-12);
  EXPECT_EQ(s[0][0], 0.0);
  EXPECT_NEAR(MaskMean(s, mask), 0.0, 1e-15);
}

TEST(LegacyCurvature, LimitsAndFloor) {
  // A pixel lit only in INTRA gives -2 before the mean removal; a pixel dark
  // in both stays 0 thanks to the floor instead of dividing 0 by 0.
  TByteMask mask(5, 5, 0);
  mask[2][1] = mask[2][2] = mask[2][3] = 1;
  TDoubleImage intra(5, 5, 0.0), extra(5, 5, 0.0);
  intra[2][1] = 1;
  extra[2][3] = 1;
  const TDoubleImage s = LegacyCurvatureSignal(intra, extra, mask);
  EXPECT_DOUBLE_EQ(s[2][1], -2.0);
  EXPECT_DOUBLE_EQ(s[2][2], 0.0);
  EXPECT_DOUBLE_EQ(s[2][3], 2.0);
}

TEST(LegacyCurvature, ZeroFlux) {
  const TByteMask mask = MakeCircularMask(9, 9, 4, 4, 3);
  TDoubleImage lit(9, 9, 0.0), dark(9, 9, 5.0);  // dark: flat, equal to its background
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x)
      if (mask[y][x]) lit[y][x] = 1;
  for (auto [i, e] : {std::pair{&dark, &lit}, std::pair{&lit, &dark}}) {
    try {
      LegacyCurvatureSignal(*i, *e, mask);
      ADD_FAILURE();
    } catch (const EOrvoError& err) {
      EXPECT_STREQ(err.what(), "Zero flux after background subtraction.");
    }
  }
}

}  // namespace
