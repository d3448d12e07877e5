/*
 * Tests the step that turns an intra/extra image pair and a pupil mask into a curvature signal.
 * Validation, background level and flux come first, since both signal variants subtract a
 * background and divide by the flux before forming the difference over the mean. The legacy
 * variant uses the pixels inside the mask; the folded one also moves light from just outside the
 * edge onto edge pixels and can replace irregular sectors. CurvatureSignal chooses between them by
 * global settings, and the folded path reports its work in LastSOREdgeText, which many tests
 * compare word for word.
 */
#include "RoddierCurvature.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "OrvoError.h"
#include "RoddierCore.h"
#include "OrvoText.h"
#include "RoddierEdgeSectors.h"
#include "RoddierSettings.h"
#include "SyntheticDiscs.h"
#include "SyntheticWavefront.h"

namespace {

// Turns the outcome into a string so that a table can hold it; an empty string means that the pair
// was accepted.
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
  // Rows with several faults fix the order of the checks: 4 x 100 against 7 x 7 with a 3 x 3 mask
  // reports the size first, and differing images are reported before a wrong mask height. A mask
  // of the right height but wrong width gives the last message.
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
  // The mean is 20 and the standard deviation about 99.5, so the limit is near 298 while the hot
  // pixel lies 990 away. After clipping, the mean is exactly 10.
  bg[0][0] = 1010;
  TByteMask none(10, 10, 0);
  EXPECT_DOUBLE_EQ(BackgroundLevel(bg, none), 10.0);
  // Two values far apart are both within 3 sigma: plain mean.
  TDoubleImage two(2, 1, 0.0);
  // The mean is 2 and each value lies 2 away from it, well inside three standard deviations, so
  // nothing is clipped.
  two[0][1] = 4;
  EXPECT_DOUBLE_EQ(BackgroundLevel(two, TByteMask(2, 1, 0)), 2.0);

  EXPECT_EQ(BackgroundLevel(bg, TByteMask(10, 10, 1)), 0.0);  // nothing outside the mask
  // Flux: only the excess over the background, only inside the region.
  EXPECT_DOUBLE_EQ(PositiveFlux(bg, TByteMask(10, 10, 1), 10.0), 1000.0);
  EXPECT_EQ(PositiveFlux(bg, none, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(PositiveFlux(bg, TByteMask(10, 10, 1), 0.0), 99 * 10 + 1010);
  // At level 20 only the hot pixel counts, 1010 - 20 = 990. The 99 pixels of value 10 add 0 rather
  // than -10 each.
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
  // The difference divided by the mean of two non-negative values cannot exceed 2 in size, so a
  // wanted signal beyond that could not be built from a real image pair.
  ASSERT_LT(MaskMaxAbs(want, mask), 2.0);
  TDoubleImage intra, extra;
  PairFromCurvatureSignal(want, mask, 50.0, intra, extra);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The two offsets become different backgrounds and the factor 3 a different exposure, all of
      // which must cancel in the signal.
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
  // Each image has a total flux of 1. At the first pixel this gives (0 - 1) / 0.5 = -2, at the
  // last +2; with the dark pixel's 0 the mean is already 0, so removing it changes nothing.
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
  // Both orders are tried because either image alone without flux must stop the calculation.
  for (auto [i, e] : {std::pair{&dark, &lit}, std::pair{&lit, &dark}}) {
    try {
      LegacyCurvatureSignal(*i, *e, mask);
      ADD_FAILURE();
    } catch (const EOrvoError& err) {
      EXPECT_STREQ(err.what(), "Zero flux after background subtraction.");
    }
  }
}

// The settings and the last-result texts are globals that these tests assign, so they are reset on
// both sides of each test to keep one test's choices out of the next.
class Folded : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
  }
  void TearDown() override {
    ResetRoddierSettings();
    ResetLastSORResults();
  }
};

// The mask's own shape lit evenly, dark elsewhere.
TDoubleImage LitMask(const TByteMask& mask, double level) {
  TDoubleImage img(mask.Width(), mask.Height(), 0.0);
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) img[y][x] = level;
  return img;
}

TEST_F(Folded, RoundDiscHasNoIrregularSectorAndIdenticalPairGivesZero) {
  const TByteMask mask = MakeCircularMask(141, 141, 70, 70, 55);
  const TDoubleImage img = MakeSyntheticDisc({.Width = 141, .Height = 141, .CenterX = 70, .CenterY = 70, .Radius = 55.5, .Background = 5, .Plateau = 105});
  const TDoubleImage s = CurvatureSignal(img, img, mask);  // folded by default
  EXPECT_LT(MaskMaxAbs(s, mask), 1e-15);
  EXPECT_EQ(LastSOREdgeText.load(),
            "SOR edge fold: outer radius 55.50 px, margin 10.00 px, folded |signal| 0 (edge band inside the mask 0); "
            "robust edge: no irregular sector (58 sectors)");
}

TEST_F(Folded, NotchedSectorsAreLeftOutAndReplaced) {
  const int n = 141;
  const TByteMask mask = MakeCircularMask(n, n, 70, 70, 55);
  TSyntheticDisc disc{.Width = n, .Height = n, .CenterX = 70, .CenterY = 70, .Radius = 55.5, .Background = 5,
                      .Plateau = 105};
  const TDoubleImage intra = MakeSyntheticDisc(disc);
  // Sector 10 of 58 has its centre at -180 + 10.5 x 360 / 58, about -115 degrees.
  const double angle = SectorCentreAngle(10, 58);
  disc.NotchAngle = angle;
  // A full sector has a half width of pi / 58, so the notch covers 70 % of sector 10 and stays
  // clear of its borders. Sectors 9 and 11 are flagged as neighbours, which makes the 3 in the
  // text.
  disc.NotchHalfWidth = 0.7 * M_PI / 58;
  disc.NotchDepth = 8.5;
  const TDoubleImage extra = MakeSyntheticDisc(disc);
  const TDoubleImage s = FoldedCurvatureSignal(intra, extra, mask);
  const std::string text = LastSOREdgeText;
  EXPECT_NE(text.find(Format("; robust edge: 3 of 58 sectors irregular (centres at %.0f deg, image x axis, y down), "
                             "edge band replaced by harmonics up to order 6",
                             angle * 180 / M_PI)),
            std::string::npos)
      << text;
  // The notch leaves no hole in the replaced band: its pixels take the
  // regular sectors' level.
  double bandRegular = 0, bandNotch = 0, nr = 0, nn = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // The edge band starts at 55.5 - 10 = 45.5 px from the centre; pixels further in are not
      // replaced.
      if (!mask[y][x] || std::hypot(x - 70, y - 70) < 45.5) continue;
      const int k = SectorIndex(x, y, 58, 70, 70);
      // Sectors 9 to 11 are the replaced ones. Sectors 7, 8, 12 and 13 enter neither mean, so the
      // comparison level comes from sectors well away from the notch.
      if (k >= 9 && k <= 11) bandNotch += s[y][x], nn += 1;
      else if (k < 7 || k > 13) bandRegular += s[y][x], nr += 1;
    }
  EXPECT_NEAR(bandNotch / nn, bandRegular / nr, 0.02 * std::fabs(bandRegular / nr) + 1e-3);
  // Without the robust sectors the notch's deficit stays.
  SOREdgeRobust = false;
  const TDoubleImage plain = FoldedCurvatureSignal(intra, extra, mask);
  EXPECT_EQ(LastSOREdgeText.load().find("robust"), std::string::npos);
  double plainNotch = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (mask[y][x] && std::hypot(x - 70, y - 70) >= 48 && SectorIndex(x, y, 58, 70, 70) == 10)
        plainNotch = std::min(plainNotch, plain[y][x]);
  EXPECT_LT(plainNotch, -1.0);
}

TEST_F(Folded, LightOutsideTheExtraEdgeLandsOnTheEdgePixel) {
  SOREdgeRobust = false;
  const int n = 141, c = 70;
  const TByteMask mask = MakeCircularMask(n, n, c, c, 55);
  const double level = 100, q = 40;
  const TDoubleImage intra = LitMask(mask, level);
  TDoubleImage extra = intra;
  extra[c][c + 58] = q;  // outer fold zone: 55.5 - 1 < 58 <= 55.5 + 10
  const TDoubleImage s = FoldedCurvatureSignal(intra, extra, mask);
  const double area = MaskPixelArea(mask);
  // These are the normalised levels inside the mask. The stray light counts towards the extra
  // flux, so e is slightly below 1 / area although the pixels themselves are equal.
  const double i = 1 / area, e = level / (area * level + q);
  // The stray pixel's share of the flux, divided by the mean level like any other signal. With a
  // large area this is close to q / level = 40 / 100 = 0.4.
  const double v = (q / (area * level + q)) / ((i + e) / 2);
  // Differences between pixels are compared because the mean removal shifts the whole signal by
  // the same amount, which then cancels.
  EXPECT_NEAR(s[c][c + 55] - s[c][c + 54], v, 1e-12 * v);  // the edge pixel on the same row
  EXPECT_NEAR(s[c][c + 54] - s[c][c - 30], 0.0, 1e-12 * v);
  EXPECT_NEAR(MaskMean(s, mask), 0.0, 1e-15);
  // Before mean removal all band pixels carry the same signal, so the total of its absolute values
  // is the number of pixels from 45.5 px outwards times that one value.
  EXPECT_EQ(LastSOREdgeText.load(), Format("SOR edge fold: outer radius 55.50 px, margin 10.00 px, folded |signal| "
                                           "%.3g (edge band inside the mask %.3g)",
                                           v, MaskPixelArea(MakeAnnularMask(n, n, c, c, 55, 45.5)) *
                                                  std::fabs((e - i) / ((i + e) / 2))));
  // The legacy signal has no fold: the edge pixel is like any other.
  const TDoubleImage legacy = LegacyCurvatureSignal(intra, extra, mask);
  EXPECT_NEAR(legacy[c][c + 55] - legacy[c][c + 54], 0.0, 1e-12);
}

TEST_F(Folded, HoleLightFoldsOutwardsOntoTheInnerEdge) {
  SOREdgeRobust = false;
  const int n = 141, c = 70;
  const TByteMask mask = MakeAnnularMask(n, n, c, c, 55, 20);  // RInner 19.5, inner margin min(10, 11.7)
  const TDoubleImage intra = LitMask(mask, 100);
  TDoubleImage extra = intra;
  // At 15 px from the centre this pixel lies in the hole, 4.5 px inside the inner radius of 19.5
  // and thus within the 10 px inner margin.
  extra[c][c - 15] = 30;
  const TDoubleImage s = FoldedCurvatureSignal(intra, extra, mask);
  const std::string text = LastSOREdgeText;
  const double area = MaskPixelArea(mask);
  const double i = 1 / area, e = 100 / (area * 100 + 30);
  const double v = (30 / (area * 100 + 30)) / ((i + e) / 2);
  EXPECT_TRUE(EndsText(Format("; inner edge: radius 19.50 px, margin 10.00 px, folded |signal| %.3g", v), text))
      << text;
  // The folded light is worth about 30 / 100 = 0.3 here, well over the limit of 0.1. The next
  // pixel outwards must not receive any, as the following check shows.
  EXPECT_GT(s[c][c - 20] - s[c][c - 21], 0.1);  // the inner edge pixel on that row
  EXPECT_NEAR(s[c][c - 21] - s[c][c + 30], 0.0, 1e-12);

  // With the inner edge switched off, the fold must run without adding the inner-edge part to the
  // text.
  SOREdgeInner = false;
  FoldedCurvatureSignal(intra, extra, mask);
  EXPECT_EQ(LastSOREdgeText.load().find("inner edge"), std::string::npos);
  EXPECT_EQ(SOREdgeSettingText(), "advanced (edge-signal folding), inner edge off");
}

TEST_F(Folded, MarginAndSectorCountRules) {
  // A one-row line mask of L pixels has its centre in the middle and
  // ROuter = L / 2; its sectors find no edge, so all are irregular and the
  // robust step is reported as not applied.
  struct Case {
    int length;
    double marginSetting;
    const char* head;
    const char* robust;
  } cases[] = {
      {40, 0, "outer radius 20.00 px, margin 10.00 px", "24 of 24 sectors irregular (> 30 %), not applied"},
      {80, 0, "outer radius 40.00 px, margin 10.00 px", "42 of 42 sectors irregular (> 30 %), not applied"},
      {200, 0, "outer radius 100.00 px, margin 15.00 px", "90 of 90 sectors irregular (> 30 %), not applied"},
      {300, 0, "outer radius 150.00 px, margin 22.50 px", "90 of 90 sectors irregular (> 30 %), not applied"},
      {80, 7.5, "outer radius 40.00 px, margin 7.50 px", "42 of 42 sectors irregular (> 30 %), not applied"},
      {1, 0, "outer radius 0.50 px, margin 10.00 px", "24 of 24 sectors irregular (> 30 %), not applied"},
  };
  // A margin setting of 0 means automatic: the rows fit 15 % of the outer radius but at least 10
  // px, so radius 40 gives 10 and radius 150 gives 22.5. The sector counts fit one sector per 6 px
  // of circumference, kept within 24 to 90: 2 pi x 40 / 6 is about 41.9, hence 42.
  for (const Case& cs : cases) {
    SOREdgeMarginPx = cs.marginSetting;
    // Thirty dark pixels on either side leave room for the widest margin in the table, 22.5 px.
    const int w = cs.length + 60;
    TByteMask mask(w, 7, 0);
    for (int x = 30; x < 30 + cs.length; ++x) mask[3][x] = 1;
    const TDoubleImage intra = LitMask(mask, 10);
    TDoubleImage extra = intra;
    extra[3][29] = 5;  // just beyond the left end: folded although every sector is irregular
    FoldedCurvatureSignal(intra, extra, mask);
    const std::string text = LastSOREdgeText;
    EXPECT_EQ(text.rfind(std::string("SOR edge fold: ") + cs.head, 0), 0u) << text;
    EXPECT_NE(text.find(std::string("; robust edge: ") + cs.robust), std::string::npos) << text;
    // The blank after the 0 matters: it rejects an exact zero but still accepts a small value such
    // as 0.05.
    EXPECT_EQ(text.find("folded |signal| 0 "), std::string::npos) << text;
    EXPECT_EQ(text.find("inner edge"), std::string::npos) << text;  // RInner 0 or below 1.5
  }
}

TEST_F(Folded, WholeImageMaskHasEmptyFoldZones) {
  const TByteMask mask(21, 21, 1);
  // With no pixel outside the mask the background is 0, so these flat images still have flux. The
  // single brighter pixel makes the pair differ, so a zero folded signal is due to the empty zones
  // and not to identical images.
  TDoubleImage intra(21, 21, 10.0), extra(21, 21, 10.0);
  intra[3][4] = 20;
  FoldedCurvatureSignal(intra, extra, mask);
  EXPECT_EQ(LastSOREdgeText.load().find("folded |signal| 0 (edge band"), LastSOREdgeText.load().find("folded"));
}

TEST_F(Folded, FailuresKeepTheEarlierText) {
  // Each of the three calls below throws for a different reason, and none may touch this text: it
  // is to change only when a signal has been completed.
  LastSOREdgeText = "earlier";
  const TDoubleImage img(9, 9, 1.0);
  try {
    FoldedCurvatureSignal(img, img, TByteMask(9, 9, 0));
    ADD_FAILURE();
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "Empty mask.");
  }
  try {
    const TDoubleImage dark(9, 9, 0.0);
    FoldedCurvatureSignal(dark, dark, MakeCircularMask(9, 9, 4, 4, 2));
    ADD_FAILURE();
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "Zero flux after background subtraction.");
  }
  try {
    // This one goes through CurvatureSignal, where the size check rejects the 4 px wide image
    // before the differing dimensions matter.
    CurvatureSignal(TDoubleImage(4, 9), img, TByteMask(9, 9, 1));
    ADD_FAILURE();
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "The image is too small.");
  }
  EXPECT_EQ(LastSOREdgeText.load(), "earlier");
}

TEST_F(Folded, CurvatureSignalFollowsTheSetting) {
  const TByteMask mask = MakeCircularMask(41, 41, 20, 20, 15);
  const TDoubleImage intra = MakeSyntheticDisc({.Width = 41, .Height = 41, .CenterX = 20, .CenterY = 20, .Radius = 15.5,
                                                .Background = 1, .Plateau = 11});
  // The extra disc is 1 px larger than the intra disc and the mask, so there is light beyond the
  // edge to fold and the two methods have different work to do.
  const TDoubleImage extra = MakeSyntheticDisc({.Width = 41, .Height = 41, .CenterX = 20, .CenterY = 20, .Radius = 16.5,
                                                .Background = 1, .Plateau = 10});
  const TDoubleImage folded = CurvatureSignal(intra, extra, mask);
  EXPECT_EQ(folded, FoldedCurvatureSignal(intra, extra, mask));
  EXPECT_FALSE(LastSOREdgeText.load().empty());
  SOREdgeFold = false;
  const TDoubleImage legacy = CurvatureSignal(intra, extra, mask);
  EXPECT_EQ(legacy, LegacyCurvatureSignal(intra, extra, mask));
  // The folded call above left a text behind; after the legacy route it must be empty so that it
  // cannot be taken for a description of this signal.
  EXPECT_EQ(LastSOREdgeText.load(), "");
}

TEST(EdgeSettingText, Variants) {
  struct Case {
    bool fold, robust, inner;
    const char* text;
  } cases[] = {
      {false, true, false, "legacy (former edge)"},
      {true, true, true, "robust (edge-signal folding, irregular edge sectors replaced)"},
      {true, false, true, "advanced (edge-signal folding)"},
      {true, true, false, "robust (edge-signal folding, irregular edge sectors replaced), inner edge off"},
  };
  // With folding off, the inner-edge setting has no effect on the text, as the first row shows.
  // This test has no fixture, so it restores the defaults itself after the loop; the last check
  // shows that they mean folding, robust sectors and inner edge all on.
  for (const Case& c : cases) {
    SOREdgeFold = c.fold;
    SOREdgeRobust = c.robust;
    SOREdgeInner = c.inner;
    EXPECT_EQ(SOREdgeSettingText(), c.text);
  }
  ResetRoddierSettings();
  EXPECT_EQ(SOREdgeSettingText(), "robust (edge-signal folding, irregular edge sectors replaced)");
}

}  // namespace
