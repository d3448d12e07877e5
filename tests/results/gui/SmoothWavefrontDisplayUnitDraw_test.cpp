/*
 * Checks the smoothed wavefront map and interferogram, the reduction of oversized pictures and the
 * choice between two source maps. The boolean argument selects ModalMap when true and SORMap when
 * false; for the smooth map an empty ModalMap falls back to SORMap. Each draw function sets the
 * picture of the TImage it is given, at that widget's size. Results with nothing finite to show
 * must clear it, and inconsistent sizes raise an error.
 */
#include "SmoothWavefrontDisplayUnitDraw.h"

#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "InterferogramUnitDraw.h"
#include "OrvoImage.h"
#include "ResultsUnitDraw.h"
#include "SyntheticResults.h"
#include "TestSupport.h"

namespace {

class SmoothWavefrontDisplayUnitDrawTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
};

TEST_F(SmoothWavefrontDisplayUnitDrawTest, SmoothMapAndInterferogram) {
  const TWavefrontResult r = ZernikeResult(60, 27, 0.3, 3, 1, 40.0);
  TImage map, fringes;
  map.resize(300, 200);
  fringes.resize(100, 80);
  DrawSmoothWavefront(r, &map, true, 0.3);
  ASSERT_TRUE(map.HasPicture());
  EXPECT_EQ(map.Picture().size(), QSize(300, 200));
  TInterferogramOptions o = DefaultInterferogramOptions();
  DrawSmoothInterferogram(r, &fringes, o, true, 0.3);
  ASSERT_TRUE(fringes.HasPicture());
  EXPECT_EQ(fringes.Picture().size(), QSize(100, 80));
  // The obstruction leaves a black hole in the middle of the fringes.
  EXPECT_EQ(fringes.Picture().pixel(50, 40), qRgb(0, 0, 0));
  SaveScreenshot(&map, "SmoothWavefrontComa");
  SaveScreenshot(&fringes, "SmoothInterferogramComa");
  TImage big;
  big.resize(360, 360);
  DrawSmoothInterferogram(r, &big, o, true, 0.3);
  SaveScreenshot(&big, "SmoothInterferogramComaLarge");
}

TEST_F(SmoothWavefrontDisplayUnitDrawTest, EmptySelectedMapStillShowsTheSORMap) {
  TWavefrontResult r = ZernikeResult(40, 18, 0, 2, 2, 30.0);
  TImage a, b;
  a.resize(160, 120);
  b.resize(160, 120);
  DrawSmoothWavefront(r, &a, false, 0);
  // Emptying ModalMap while still asking for it forces the fallback, so the second picture must
  // equal the first, which was drawn from SORMap directly.
  r.ModalMap.Clear();
  DrawSmoothWavefront(r, &b, true, 0);
  ASSERT_TRUE(b.HasPicture());
  EXPECT_EQ(a.Picture(), b.Picture());
}

TEST_F(SmoothWavefrontDisplayUnitDrawTest, NothingToShowClearsAndRatioIsChecked) {
  TImage image;
  image.resize(100, 100);
  image.SetPicture(QImage(5, 5, QImage::Format_RGB32));
  DrawSmoothWavefront(TWavefrontResult{}, &image, true, 0);
  EXPECT_FALSE(image.HasPicture());
  // All pupil values infinite: nothing to draw, no stale picture.
  TWavefrontResult r = FlatResult(20, 8, 0, INFINITY);
  // The picture is set again because the previous call cleared it; without this the check below
  // would pass even if nothing were done.
  image.SetPicture(QImage(5, 5, QImage::Format_RGB32));
  DrawSmoothWavefront(r, &image, false, 0);
  EXPECT_FALSE(image.HasPicture());

  // 1203 / 300 is 4.01, so a target pixel would not cover a whole number of source pixels. The
  // other image has a ratio of exactly 4 in both directions.
  QImage odd(1203, 800, QImage::Format_RGB32);
  odd.fill(Qt::red);
  TImage target;
  target.resize(300, 200);
  EXPECT_EQ(OrvoErrorMessage([&] { DownsampleSupersampled(odd, &target); }),
            "Star display: non-integral supersampling ratio.");
  QImage even(1200, 800, QImage::Format_RGB32);
  even.fill(QColor(12, 34, 56));
  DownsampleSupersampled(even, &target);
  // Averaging blocks of one colour must give that colour back, up to the last pixel, so no block
  // reads beyond the source.
  EXPECT_EQ(target.Picture().pixel(299, 199), qRgb(12, 34, 56));
}

TEST_F(SmoothWavefrontDisplayUnitDrawTest, InterferogramOfTheSelectedOrSORMap) {
  TWavefrontResult r = FlatResult(32, 14, 0, 0.0);
  r.ModalMap = CreateImage(5, 5, 0.0);  // not the mask's size: refused
  TImage image;
  image.resize(64, 64);
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateAndDrawInterferogram(r, &image, DefaultInterferogramOptions(), true); }),
            "The mask height does not match the wavefront.");
  EXPECT_FALSE(image.HasPicture());
  // The same result now succeeds, because with SORMap selected the ModalMap of the wrong size is
  // not used.
  GenerateAndDrawInterferogram(r, &image, DefaultInterferogramOptions(), false);
  EXPECT_TRUE(image.HasPicture());
}

}  // namespace
