#include "RoddierPupilGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SyntheticDiscs.h"

namespace {

// The reference case: radius 50.3 px, obstruction 0.3, noise 1 % of the
// plateau, centre off the pixel grid.
TSyntheticDisc ReferenceDisc() {
  TSyntheticDisc d;
  d.Width = 140;
  d.Height = 132;
  d.CenterX = 70.37;
  d.CenterY = 64.81;
  d.Radius = 50.3;
  d.Obstruction = 0.3;
  d.Background = 0.0;
  d.Plateau = 1000.0;
  d.NoiseSigma = 10.0;
  d.Seed = 7;
  return d;
}

void ExpectMeasures(const TSyntheticDisc& d, const TDiscMeasurement& m, double centreTol, double diameterTol) {
  ASSERT_TRUE(m.Valid) << m.Reason;
  EXPECT_TRUE(m.Reason.empty());
  EXPECT_NEAR(m.CenterX, d.CenterX, centreTol);
  EXPECT_NEAR(m.CenterY, d.CenterY, centreTol);
  EXPECT_NEAR(m.Diameter, 2.0 * d.Radius, diameterTol);
  EXPECT_DOUBLE_EQ(m.Diameter, 2.0 * m.Radius);
}

TEST(MeasureDiscRobust, ReferenceDiscCentreAndDiameter) {
  const TSyntheticDisc d = ReferenceDisc();
  TDiscMeasurement m;
  ASSERT_TRUE(MeasureDiscRobust(MakeSyntheticDisc(d), 0.3, m)) << m.Reason;
  ExpectMeasures(d, m, 0.05, 0.1);
  // Noise-level statistics and the derived figures.
  EXPECT_NEAR(m.Background, 0.0, 1.5);
  EXPECT_NEAR(m.BackgroundSigma, 10.0, 1.5);
  EXPECT_NEAR(m.Plateau, 1000.0, 3.0);
  EXPECT_DOUBLE_EQ(m.HalfLevel, m.Background + 0.5 * (m.Plateau - m.Background));
  EXPECT_NEAR(m.CentroidX, d.CenterX, 0.05);
  EXPECT_NEAR(m.CentroidY, d.CenterY, 0.05);
  EXPECT_NEAR(m.AreaDiameter, 2.0 * d.Radius, 0.2);
  EXPECT_EQ(m.EdgePoints + m.RejectedPoints, 180);
  EXPECT_GE(m.EdgePoints, 170);
  EXPECT_GT(m.EdgeScatter, 0.0);
  EXPECT_LT(m.EdgeScatter, 0.1);
  EXPECT_DOUBLE_EQ(m.DiameterSigma, 2.0 * m.EdgeScatter / std::sqrt(m.EdgePoints));
  EXPECT_DOUBLE_EQ(m.CenterSigma, m.EdgeScatter * std::sqrt(2.0 / m.EdgePoints));
  EXPECT_GT(m.CentroidSigma, 0.0);
  EXPECT_LT(m.CentroidSigma, 0.05);
}

TEST(MeasureDiscRobust, PixelLevelsInAnyLinearUnit) {
  // Offset and gain must not move the geometry.
  TSyntheticDisc d = ReferenceDisc();
  TDiscMeasurement a, b;
  ASSERT_TRUE(MeasureDiscRobust(MakeSyntheticDisc(d), 0.3, a));
  d.Background = 5000.0;
  d.Plateau = 5000.0 + 3.0;
  d.NoiseSigma = 0.03;
  ASSERT_TRUE(MeasureDiscRobust(MakeSyntheticDisc(d), 0.3, b));
  EXPECT_NEAR(a.CenterX, b.CenterX, 1e-6);
  EXPECT_NEAR(a.CenterY, b.CenterY, 1e-6);
  EXPECT_NEAR(a.Radius, b.Radius, 1e-6);
  EXPECT_EQ(a.EdgePoints, b.EdgePoints);
}

TEST(MeasureDiscRobust, HotPixelIsIgnored) {
  TSyntheticDisc d = ReferenceDisc();
  d.NoiseSigma = 0.0;
  TDiscMeasurement clean;
  ASSERT_TRUE(MeasureDiscRobust(MakeSyntheticDisc(d), 0.3, clean));
  EXPECT_EQ(clean.RejectedPoints, 0);

  // A hot pixel 3 px outside the edge on the ray at 0 degrees. Up to the
  // plateau step it cannot even pass the median and the two confirming
  // samples: no edge point, nothing to clip.
  const int hx = static_cast<int>(std::lround(d.CenterX + d.Radius + 3.0));
  const int hy = static_cast<int>(std::lround(d.CenterY));
  TDoubleImage img = MakeSyntheticDisc(d);
  img[hy][hx] = d.Background + 0.8 * (d.Plateau - d.Background);
  TDiscMeasurement m;
  ASSERT_TRUE(MeasureDiscRobust(img, 0.3, m)) << m.Reason;
  EXPECT_EQ(m.RejectedPoints, 0);
  EXPECT_EQ(m.EdgePoints, 180);
  EXPECT_NEAR(m.CenterX, clean.CenterX, 0.002);
  EXPECT_NEAR(m.Radius, clean.Radius, 0.002);

  // A saturated hot pixel on the noisy disc: whatever point it makes is
  // clipped, the geometry keeps its accuracy.
  d = ReferenceDisc();
  img = MakeSyntheticDisc(d);
  img[hy][hx] = 20.0 * d.Plateau;
  ASSERT_TRUE(MeasureDiscRobust(img, 0.3, m)) << m.Reason;
  ExpectMeasures(d, m, 0.05, 0.1);
}

TEST(MeasureDiscRobust, NotchIsClippedAndCounted) {
  TSyntheticDisc d = ReferenceDisc();
  d.NotchAngle = 0.7;
  d.NotchHalfWidth = 10.0 * M_PI / 180.0;  // about 11 of the 180 rays
  d.NotchDepth = 4.0;
  TDiscMeasurement m;
  ASSERT_TRUE(MeasureDiscRobust(MakeSyntheticDisc(d), 0.3, m)) << m.Reason;
  ExpectMeasures(d, m, 0.05, 0.1);
  EXPECT_GE(m.RejectedPoints, 10);
  EXPECT_EQ(m.EdgePoints + m.RejectedPoints, 180);
  EXPECT_LT(m.EdgeScatter, 0.1);
}

TEST(MeasureDiscRobust, DiscPartlyOutsideLosesRaysButMeasures) {
  TSyntheticDisc d = ReferenceDisc();
  d.Width = 110;  // the disc leaves the image on the right
  d.Obstruction = 0.0;
  d.CenterY = 66.2;
  TDiscMeasurement m;
  ASSERT_TRUE(MeasureDiscRobust(MakeSyntheticDisc(d), 0.0, m)) << m.Reason;
  ExpectMeasures(d, m, 0.1, 0.2);
  EXPECT_GT(m.RejectedPoints, 20);
}

TEST(MeasureDiscRobust, ObstructionIsClamped) {
  const TDoubleImage img = MakeSyntheticDisc(ReferenceDisc());
  TDiscMeasurement a, b;
  MeasureDiscRobust(img, 0.9, a);
  MeasureDiscRobust(img, 1.5, b);
  EXPECT_EQ(a.Reason, b.Reason);
  EXPECT_EQ(a.Plateau, b.Plateau);
  ASSERT_TRUE(MeasureDiscRobust(img, 0.0, a));
  ASSERT_TRUE(MeasureDiscRobust(img, -0.2, b));
  EXPECT_EQ(a.CenterX, b.CenterX);
  EXPECT_EQ(a.AreaDiameter, b.AreaDiameter);
  EXPECT_EQ(a.Radius, b.Radius);
}

// Crafted images, one per failure reason.
TDoubleImage Filled(int w, int h, double v) { return TDoubleImage(w, h, v); }

TDoubleImage SmallDiscImage() {  // 13 pixels in a 64 x 64 frame
  TDoubleImage img = Filled(64, 64, 0.0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if ((x - 32) * (x - 32) + (y - 32) * (y - 32) <= 4) img[y][x] = 1000.0;
  return img;
}

TDoubleImage RingImage() {  // a thin bright ring: the plateau annulus sees only the dark inside
  TDoubleImage img = Filled(100, 100, 0.0);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      const double r = std::hypot(x - 50.0, y - 50.0);
      if (r >= 30.0 && r <= 33.0) img[y][x] = 1000.0;
    }
  return img;
}

// A disc of radius 60 in a strip only H px high: the rays towards top and
// bottom leave the image inside the disc, only those near 0 and 180 degrees
// find the edge (30 rays at H = 32, fewer than 30 at H = 28). Notches on the
// rays at 0 and 180 degrees make two outliers.
TDoubleImage StripImage(int height, bool notches) {
  TSyntheticDisc d;
  d.Width = 300;
  d.Height = height;
  d.CenterX = 149.5;
  d.CenterY = (height - 1) / 2.0;
  d.Radius = 60.0;
  d.Background = 0.0;
  d.Plateau = 1000.0;
  TDoubleImage img = MakeSyntheticDisc(d);
  if (!notches) return img;
  d.NotchHalfWidth = 1.5 * M_PI / 180.0;
  d.NotchDepth = 6.0;
  const TDoubleImage right = MakeSyntheticDisc(d);
  d.NotchAngle = M_PI;
  const TDoubleImage left = MakeSyntheticDisc(d);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < d.Width; ++x) img[y][x] = x < 150 ? left[y][x] : right[y][x];
  return img;
}

TDoubleImage MoatImage() {  // a deep negative ring around the disc cancels its flux
  TSyntheticDisc d;
  d.Width = d.Height = 128;
  d.Background = 0.0;
  d.Plateau = 1000.0;
  TDoubleImage img = MakeSyntheticDisc(d);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) {
      const double r = std::hypot(x - d.CenterX, y - d.CenterY);
      if (r >= d.Radius + 1.5 && r <= 1.13 * d.Radius) img[y][x] = -1e6;
    }
  return img;
}

TEST(MeasureDiscRobust, FailureReasons) {
  struct Case {
    const char* reason;
    TDoubleImage image;
    double obstruction;
  };
  const Case cases[] = {
      {"image too small", Filled(15, 100, 1.0), 0.0},
      {"image too small", Filled(100, 15, 1.0), 0.0},
      {"no disc above background", Filled(64, 64, 123.0), 0.0},
      {"disc too small", SmallDiscImage(), 0.0},
      // With a large obstruction the plateau annulus lies beyond 0.75 R.
      {"plateau region too small", MakeSyntheticDisc(ReferenceDisc()), 0.9},
      {"plateau not above background", RingImage(), 0.0},
      {"too few edge points", StripImage(28, false), 0.0},
      {"too few edge points after clipping", StripImage(32, true), 0.0},
      {"no flux in disc", MoatImage(), 0.0},
  };
  for (const Case& c : cases) {
    TDiscMeasurement m;
    m.Valid = true;
    EXPECT_FALSE(MeasureDiscRobust(c.image, c.obstruction, m)) << c.reason;
    EXPECT_FALSE(m.Valid);
    EXPECT_EQ(m.Reason, c.reason);
  }
}

TEST(MeasureDiscRobust, ThirtyEdgePointsAreEnough) {
  TDiscMeasurement m;
  ASSERT_TRUE(MeasureDiscRobust(StripImage(32, false), 0.0, m)) << m.Reason;
  EXPECT_EQ(m.EdgePoints, 30);
  EXPECT_EQ(m.RejectedPoints, 150);
  EXPECT_NEAR(m.Radius, 60.0, 0.05);
  EXPECT_NEAR(m.CenterX, 149.5, 0.01);
}

TEST(MeasureDiscRobust, SixteenSquareImagePassesTheSizeCheck) {
  TDoubleImage img = Filled(16, 16, 5.0);
  TDiscMeasurement m;
  EXPECT_FALSE(MeasureDiscRobust(img, 0.0, m));
  EXPECT_EQ(m.Reason, "no disc above background");
}

TEST(MeasureDiscRobust, FieldsFilledBeforeAFailureAreKept) {
  TDiscMeasurement m;
  EXPECT_FALSE(MeasureDiscRobust(RingImage(), 0.0, m));
  EXPECT_EQ(m.Background, 0.0);
  EXPECT_EQ(m.BackgroundSigma, 0.0);
  EXPECT_EQ(m.Plateau, 0.0);
  TSyntheticDisc d = ReferenceDisc();
  d.Background = 40.0;
  EXPECT_FALSE(MeasureDiscRobust(MakeSyntheticDisc(d), 0.9, m));
  EXPECT_NEAR(m.Background, 40.0, 1.5);
  EXPECT_NEAR(m.BackgroundSigma, 10.0, 1.5);
}

TEST(MeasureDiscRobust, NaNPixelsNeitherCrashNorPassAsValid) {
  TDoubleImage img = MakeSyntheticDisc(ReferenceDisc());
  img[64][70] = std::numeric_limits<double>::quiet_NaN();  // inside the obstruction
  img[3][3] = std::numeric_limits<double>::quiet_NaN();    // in the border band
  TDiscMeasurement m;
  const bool ok = MeasureDiscRobust(img, 0.3, m);
  if (ok) {
    EXPECT_TRUE(std::isfinite(m.CenterX) && std::isfinite(m.Radius) && std::isfinite(m.CentroidX));
  } else {
    EXPECT_FALSE(m.Reason.empty());
  }
}

TEST(FitCircleAlgebraic, ExactCircleCollinearAndTooFewPoints) {
  TDoubleVector xs, ys;
  for (int k = 0; k < 12; ++k) {
    xs.push_back(3.5 + 7.25 * std::cos(0.5 * k));
    ys.push_back(-2.0 + 7.25 * std::sin(0.5 * k));
  }
  TBoolArray use(xs.size(), true);
  double cx = 0, cy = 0, r = 0;
  ASSERT_TRUE(FitCircleAlgebraic(xs, ys, use, cx, cy, r));
  EXPECT_NEAR(cx, 3.5, 1e-9);
  EXPECT_NEAR(cy, -2.0, 1e-9);
  EXPECT_NEAR(r, 7.25, 1e-9);

  // Only flagged points count: six of them still fit, five do not.
  std::fill(use.begin(), use.end(), false);
  for (int k = 0; k < 6; ++k) use[2 * k] = true;
  EXPECT_TRUE(FitCircleAlgebraic(xs, ys, use, cx, cy, r));
  use[0] = false;
  cx = cy = r = -1;
  EXPECT_FALSE(FitCircleAlgebraic(xs, ys, use, cx, cy, r));
  EXPECT_EQ(r, -1);

  // Collinear points: the normal matrix is singular.
  TDoubleVector lx, ly;
  for (int k = 0; k < 40; ++k) {
    lx.push_back(2.0 + k);
    ly.push_back(5.0 + 0.5 * k);
  }
  EXPECT_FALSE(FitCircleAlgebraic(lx, ly, TBoolArray(lx.size(), true), cx, cy, r));
}

}  // namespace
