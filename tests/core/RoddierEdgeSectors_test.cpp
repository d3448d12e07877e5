/*
 * Tests how the pupil's edge is divided into angular sectors and how sectors with a damaged edge
 * are found and repaired. SectorIndex and SectorCentreAngle define the division that the other
 * steps share. DetectIrregularSectors compares edge radii of both images and flags outliers
 * together with their neighbours. ReplaceEdgeBand then fits harmonics to the regular sectors and
 * writes the fitted curve into the flagged part of the edge band. Discs with a known radius and
 * notch give the expected answers.
 */
#include "RoddierEdgeSectors.h"

#include <gtest/gtest.h>

#include <cmath>

#include "OrvoText.h"
#include "RoddierCore.h"
#include "SyntheticDiscs.h"

namespace {

// A disc of radius 45.5 px at (60, 60), level 80 over a background of 3,
// optionally notched 7.5 px deep over 70 % of one of 48 sectors.
TDoubleImage SectorTestDisc(int notchSector = -1) {
  TSyntheticDisc d{.Width = 121, .Height = 121, .CenterX = 60, .CenterY = 60, .Radius = 45.5, .Background = 3,
                   .Plateau = 83};
  // Sector 0 is a valid choice, so only a negative number means a disc without a notch.
  if (notchSector >= 0) {
    d.NotchAngle = SectorCentreAngle(notchSector, 48);
    d.NotchHalfWidth = 0.7 * M_PI / 48;
    d.NotchDepth = 7.5;
  }
  return MakeSyntheticDisc(d);
}

TEST(EdgeSectors, IndexAndCentreAngle) {
  const int n = 24;
  // Sectors count up from -pi, at the left, through the top and the right. An angle of exactly pi
  // would give index n, one past the end, and is held at n - 1.
  EXPECT_EQ(SectorIndex(0, 5, n, 5, 5), n - 1);   // exactly left: angle pi
  EXPECT_EQ(SectorIndex(10, 5, n, 5, 5), n / 2);  // exactly right: angle 0
  EXPECT_LT(SectorIndex(5, 0, n, 5, 5), n / 2);   // above (y smaller): first half
  EXPECT_GE(SectorIndex(5, 10, n, 5, 5), n / 2);
  EXPECT_EQ(SectorIndex(5, 5, n, 5, 5), n / 2);   // the centre itself: atan2(0, 0) = 0
  EXPECT_EQ(SectorIndex(0, 0, n, NAN, 5), 0);     // no undefined conversion
  EXPECT_DOUBLE_EQ(SectorCentreAngle(0, 4), -0.75 * M_PI);
  EXPECT_DOUBLE_EQ(SectorCentreAngle(3, 4), 0.75 * M_PI);
  for (int k = 0; k < n; ++k) {  // each centre lies in its own sector
    const double a = SectorCentreAngle(k, n);
    // Rounding to whole pixels at radius 1000 shifts the angle by less than 0.001, far below the
    // half sector of pi / 24, about 0.13, so it cannot move a point into a neighbouring sector.
    EXPECT_EQ(SectorIndex(static_cast<int>(std::lround(1000 * std::cos(a))),
                          static_cast<int>(std::lround(1000 * std::sin(a))), n, 0, 0),
              k);
  }
}

TEST(EdgeSectors, HarmonicFit) {
  const TDoubleVector want = {2.0, 0.5, -0.25, 0.1, 0.3};  // c0, a1, b1, a2, b2
  TDoubleVector angles, values;
  TBoolArray use;
  for (int k = 0; k < 20; ++k) {
    angles.push_back(-M_PI + (k + 0.5) * 2 * M_PI / 20);
    values.push_back(EvaluateHarmonics(want, angles.back()));
    use.push_back(k != 3);
  }
  // A value this large would ruin the fit if the use flag were ignored.
  values[3] = 1e6;  // not used
  TDoubleVector got;
  ASSERT_TRUE(FitHarmonics(angles, values, use, 2, got));
  ASSERT_EQ(got.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(got[i], want[i], 1e-12);
  EXPECT_NEAR(EvaluateHarmonics(got, 0.7), 2.0 + 0.5 * std::cos(0.7) - 0.25 * std::sin(0.7) +
                                               0.1 * std::cos(1.4) + 0.3 * std::sin(1.4),
              1e-12);
  // Fewer used points than unknowns: singular normal equations.
  TBoolArray few(20, false);
  few[0] = few[5] = few[9] = true;
  EXPECT_FALSE(FitHarmonics(angles, values, few, 2, got));
  // The order follows from the number of coefficients; a single one is a constant, whatever the
  // angle.
  EXPECT_EQ(EvaluateHarmonics({4.0}, 1.0), 4.0);
}

TEST(EdgeSectors, MedianAbsolute) {
  EXPECT_EQ(MedianAbsolute({-3, 1, 2}, {true, true, true}), 2.0);
  // The absolute values sort to 1, 2, 3, 4, and an even count takes the upper of the two middle
  // ones instead of their mean. With nothing in use the result is 0, as the last line checks.
  EXPECT_EQ(MedianAbsolute({-3, 1, 2, -4}, {true, true, true, true}), 3.0);  // upper middle
  EXPECT_EQ(MedianAbsolute({-3, 1, 2, -4}, {false, true, false, true}), 4.0);
  EXPECT_EQ(MedianAbsolute({5}, {false}), 0.0);
}

TEST(EdgeSectors, RoundDiscEdgeRadius) {
  const TDoubleImage img = SectorTestDisc();
  const TByteMask mask = MakeCircularMask(121, 121, 60, 60, 45);
  // The final 80 is the disc's level above its background, 83 - 3, and not the plateau itself.
  const TDoubleVector r = SectorEdgeRadii(img, mask, 48, 60, 60, 45.5, 10, 3, 80);
  ASSERT_EQ(r.size(), 48u);
  for (double v : r) EXPECT_NEAR(v, 45.5, 0.6);
  TBoolArray irregular;
  int count = -1;
  std::string text;
  DetectIrregularSectors(img, img, mask, 48, 60, 60, 45.5, 10, 3, 3, 80, 80, irregular, count, text);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(text, "robust edge: no irregular sector (48 sectors)");
}

TEST(EdgeSectors, NotchFlagsItsSectorAndNeighbours) {
  const int n = 48;
  const TDoubleImage intra = SectorTestDisc();
  TDoubleImage extra = SectorTestDisc(40);
  const TByteMask mask = MakeCircularMask(121, 121, 60, 60, 45);
  const double angle = SectorCentreAngle(40, n);
  TBoolArray irregular;
  int count = 0;
  std::string text;
  DetectIrregularSectors(intra, extra, mask, n, 60, 60, 45.5, 10, 3, 3, 80, 80, irregular, count, text);
  EXPECT_EQ(count, 3);
  // Sector 40 holds the notch; 39 and 41 are flagged merely as its neighbours. The text counts all
  // three but names only the centre of sector 40, -180 + 40.5 x 7.5 = 123.75, printed as 124.
  for (int k = 0; k < n; ++k) EXPECT_EQ(irregular[k], k >= 39 && k <= 41) << k;
  EXPECT_EQ(text, Format("robust edge: 3 of 48 sectors irregular (centres at %.0f deg, image x axis, y down)",
                         angle * 180 / M_PI));
  EXPECT_EQ(text, "robust edge: 3 of 48 sectors irregular (centres at 124 deg, image x axis, y down)");
  // The first sector wraps to the last one.
  extra = SectorTestDisc(0);
  DetectIrregularSectors(intra, extra, mask, n, 60, 60, 45.5, 10, 3, 3, 80, 80, irregular, count, text);
  EXPECT_EQ(count, 3);
  EXPECT_TRUE(irregular[n - 1] && irregular[0] && irregular[1]);
}

TEST(EdgeSectors, DiscRunningOutOfTheImageIsIrregularEverywhere) {
  // Only the sectors towards the image's inside find an edge: fewer than 12.
  const TDoubleImage img = MakeSyntheticDisc({.Width = 60, .Height = 121, .CenterX = -33, .CenterY = 60, .Radius = 45.5, .Background = 0, .Plateau = 80});
  // The centre lies 33 px left of the image, so the circle is visible only within acos(33 / 45.5),
  // about 43.5 degrees, either side of the x axis. That is 87 degrees, or 11.6 sectors of 7.5
  // degrees.
  const TByteMask mask = MakeCircularMask(60, 121, -33, 60, 45);
  TBoolArray irregular;
  int count = 0;
  std::string text;
  DetectIrregularSectors(img, img, mask, 48, -33, 60, 45.5, 10, 0, 0, 80, 80, irregular, count, text);
  EXPECT_EQ(count, 48);
  EXPECT_EQ(text.rfind("robust edge: 48 of 48 sectors irregular (centres at -176 -169", 0), 0u) << text;
}

TEST(EdgeSectors, BandReplacementOrder) {
  const int n = 24;
  const double c = 40, r = 35.5, margin = 8;
  const TByteMask mask = MakeCircularMask(81, 81, c, c, 35);
  const TDoubleVector harmonic = {0.2, 0.05, -0.03, 0.02, 0.01};  // order 2
  struct Case {
    int regular;
    const char* tail;
  } cases[] = {
      {9, ", edge band replaced by harmonics up to order 2"},
      {8, ", edge band replaced by harmonics up to order 2"},
      {12, ", edge band replaced by harmonics up to order 3"},
      {19, ", edge band replaced by harmonics up to order 6"},
      {24, ", edge band replaced by harmonics up to order 6"},  // nothing irregular to replace
      {6, ", replacement failed (too few regular sectors)"},
      {0, ", replacement failed (too few regular sectors)"},
  };
  // The successful rows fit an order of (regular - 1) / 3 rounded down and capped at 6: 9 gives 2,
  // 12 gives 3, 19 gives 6. With 6 or 0 regular sectors the replacement is refused.
  for (const Case& cs : cases) {
    TBoolArray irregular(n, false);
    for (int k = cs.regular; k < n; ++k) irregular[k] = true;
    TDoubleImage signal(81, 81, 0.0);
    for (int y = 0; y < 81; ++y)
      for (int x = 0; x < 81; ++x) {
        if (!mask[y][x]) continue;
        const int k = SectorIndex(x, y, n, c, c);
        const bool band = std::hypot(x - c, y - c) >= r - margin;
        // Regular band pixels follow a curve of order 2, which a fit of order 2 or higher
        // reproduces exactly. The 99 marks pixels that must be replaced, the -1 those inside the
        // band's inner radius that must stay.
        signal[y][x] = band ? (irregular[k] ? 99.0 : EvaluateHarmonics(harmonic, SectorCentreAngle(k, n))) : -1.0;
      }
    const TDoubleImage before = signal;
    std::string text = "x";
    ReplaceEdgeBand(signal, mask, n, irregular, text, c, c, r, margin);
    EXPECT_EQ(text, std::string("x") + cs.tail) << cs.regular;
    // The third character tells the two outcomes apart: "edge band replaced" starts with e,
    // "replacement failed" with r.
    const bool replaced = cs.tail[2] == 'e';
    for (int y = 0; y < 81; ++y)
      for (int x = 0; x < 81; ++x) {
        const int k = SectorIndex(x, y, n, c, c);
        // A changed pixel must belong to an irregular sector inside the mask and hold the curve's
        // value at its sector's centre. The next branch catches the opposite error, a band pixel
        // left at 99.
        if (replaced && signal[y][x] != before[y][x]) {
          ASSERT_TRUE(irregular[k] && mask[y][x]);
          ASSERT_NEAR(signal[y][x], EvaluateHarmonics(harmonic, SectorCentreAngle(k, n)), 1e-12);
        } else if (replaced && mask[y][x] && irregular[k] && std::hypot(x - c, y - c) >= r - margin) {
          ADD_FAILURE() << "band pixel of an irregular sector kept at " << x << "," << y;
        } else if (!replaced) {
          // A refused replacement must leave the whole signal as it was, not half rewritten.
          ASSERT_EQ(signal[y][x], before[y][x]);
        }
      }
  }
}

}  // namespace
