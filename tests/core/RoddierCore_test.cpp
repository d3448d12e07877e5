/*
 * Checks the image, mask, statistics and disc-contrast helpers against values small enough to work
 * out by hand. Most tests build a tiny image or mask, call one helper and compare exactly;
 * tolerances appear where an exponential or a pixelated disc is involved. Bad input is covered
 * too: invalid radii must throw, while quantile, Strehl and contrast report trouble through 0 or
 * NaN. The tests share no state and may run in any order.
 */
#include "RoddierCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(RoddierCore, EmptyImageHasNoSize) {
  TDoubleImage empty;
  EXPECT_EQ(ImageWidth(empty), 0);
  EXPECT_EQ(ImageHeight(empty), 0);
  TDoubleImage img = CreateImage(3, 2, 1.5);
  EXPECT_EQ(ImageWidth(img), 3);
  EXPECT_EQ(ImageHeight(img), 2);
  // Images are indexed row first, so [1][2] is the last pixel of a 3 wide, 2 high image.
  EXPECT_EQ(img[1][2], 1.5);
}

TEST(RoddierCore, AnnularMaskRadiiErrors) {
  // Pairs are outer, then inner radius: equal, negative inner, zero outer, negative outer, inner
  // larger than outer.
  const double bad[][2] = {{5, 5}, {5, -1}, {0, 0}, {-1, 0}, {3, 4}};
  for (const auto& r : bad) {
    try {
      MakeAnnularMask(9, 9, 4, 4, r[0], r[1]);
      ADD_FAILURE() << r[0] << " " << r[1];
    } catch (const EOrvoError& e) {
      EXPECT_STREQ(e.what(), "Invalid pupil-mask radii.");
    }
  }
}

TEST(RoddierCore, AnnularMaskBoundsAreInclusive) {
  TByteMask m = MakeCircularMask(9, 9, 4, 4, 3);
  EXPECT_EQ(m[4][4], 1);  // centre set with inner radius 0
  EXPECT_EQ(m[4][7], 1);  // exactly on the outer radius
  EXPECT_EQ(m[4][8], 0);
  TByteMask ring = MakeAnnularMask(9, 9, 4, 4, 3, 2);
  EXPECT_EQ(ring[4][4], 0);
  EXPECT_EQ(ring[4][6], 1);  // exactly on the inner radius
  EXPECT_EQ(ring[4][5], 0);
  // The corner lies about 5.7 px from the centre, so it was 0. Setting it to 2 must raise the area
  // by 1: set pixels are counted, not summed.
  m[0][0] = 2;
  EXPECT_EQ(MaskPixelArea(m), MaskPixelArea(MakeCircularMask(9, 9, 4, 4, 3)) + 1);
}

TEST(RoddierCore, SafeFormatFloatAndStrehl) {
  EXPECT_EQ(SafeFormatFloat("0.00", std::numeric_limits<double>::infinity()), "n/a");
  EXPECT_EQ(SafeFormatFloat("0.00", -std::numeric_limits<double>::infinity()), "n/a");
  EXPECT_EQ(SafeFormatFloat("0.00", std::nan("")), "n/a");
  EXPECT_EQ(SafeFormatFloat("0.00", 1.234), "1.23");
  EXPECT_EQ(StrehlFromRMS(0, 550), 1.0);
  EXPECT_EQ(StrehlFromRMS(10, 0), 0.0);
  EXPECT_EQ(StrehlFromRMS(10, -5), 0.0);
  // This RMS is a phase error of exactly 1 radian, so exp(-sigma^2) gives exp(-1).
  EXPECT_NEAR(StrehlFromRMS(550 / (2 * M_PI), 550), std::exp(-1.0), 1e-15);
  EXPECT_TRUE(std::isnan(StrehlFromRMS(std::nan(""), 550)));
}

TEST(RoddierCore, RotateTwiceIsIdentityOnNonSquare) {
  TDoubleImage img = CreateImage(5, 3, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) img[y][x] = 10 * y + x;
  TDoubleImage r = RotateImage180(img);
  EXPECT_EQ(ImageWidth(r), 5);
  EXPECT_EQ(ImageHeight(r), 3);
  // The last pixel, 10 * 2 + 4 = 24, moves to the first place.
  EXPECT_EQ(r[0][0], 24);
  EXPECT_EQ(r[2][4], 0);
  EXPECT_EQ(RotateImage180(r), img);
}

TEST(RoddierCore, QuantileSelectsByRoundedIndexWithNaNLast) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TDoubleVector values = {5, nan, 1, 4, 2, 3};  // ascending: 1 2 3 4 5 NaN
  struct TCase {
    double Q, Expected;
  };
  // index round(5 q), halves to even: 2.5 -> 2, 3.5 -> 4
  for (const TCase& c : {TCase{0.0, 1}, TCase{0.5, 3}, TCase{0.7, 5}, TCase{-1.0, 1}, TCase{0.8, 5}}) {
    SCOPED_TRACE(c.Q);
    EXPECT_EQ(QuantileOf(values, c.Q), c.Expected);
  }
  // Index round(5 * 1.0) = 5 is the NaN sorted to the end.
  EXPECT_TRUE(std::isnan(QuantileOf(values, 1.0)));
  EXPECT_EQ(QuantileOf({}, 0.5), 0.0);
}

// Background 10, plus level inside the radius, plus ringLevel where the distance from half the
// radius is below ringWidth.
TDoubleImage Disc(int size, double radius, double level, double ringWidth = 0, double ringLevel = 0) {
  TDoubleImage img = CreateImage(size, size, 10.0);
  const double c = (size - 1) / 2.0;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const double d = std::hypot(x - c, y - c);
      if (d <= radius) img[y][x] += level;
      if (ringWidth > 0 && std::fabs(d - 0.5 * radius) < ringWidth) img[y][x] += ringLevel;
    }
  return img;
}

TEST(RoddierCore, CausticContrast) {
  const double c = (101 - 1) / 2.0;
  EXPECT_NEAR(DiscCausticContrast(Disc(101, 30, 1000), c, c, 30, 0.0), 1.0, 0.01);
  EXPECT_GT(DiscCausticContrast(Disc(101, 30, 1000, 1.5, 5000), c, c, 30, 0.0), 2.0);
  // Same image as the first check, so the NaN comes from the radius passed alone.
  EXPECT_TRUE(std::isnan(DiscCausticContrast(Disc(101, 30, 1000), c, c, 14.9, 0.0)));
  // an obstruction above 0.7 collapses the ring to nothing
  EXPECT_TRUE(std::isnan(DiscCausticContrast(Disc(101, 30, 1000), c, c, 30, 0.9)));
  EXPECT_TRUE(std::isnan(DiscCausticContrast(CreateImage(7, 7, 1), 3, 3, 20, 0)));
  // a disc filling the frame: too few background pixels, background 0
  TDoubleImage full = Disc(41, 22, 1000);
  // The frame edge is 20 px from the centre and the corners about 28, so only the corners lie
  // outside the disc.
  EXPECT_NEAR(DiscCausticContrast(full, 20, 20, 20, 0.0), 1.0, 0.01);
}

}  // namespace
