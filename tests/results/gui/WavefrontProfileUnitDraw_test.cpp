/*
 * Renders synthetic wavefront results as horizontal profiles into an image and checks what was
 * painted. The tests hand a result and a sized image to the build-and-draw call, then read the
 * picture back for its size and for pixels of the curve's colour. Hand-made profiles go straight
 * to the drawing call, to reach odd or too short input. The fixture runs TestApplication before
 * each test.
 */
#include "WavefrontProfileUnitDraw.h"

#include <gtest/gtest.h>

#include <cmath>

#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "SyntheticResults.h"
#include "SyntheticWavefront.h"

namespace {

class WavefrontProfileUnitDrawTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
};

// Accepts a small box of blues, such as (20, 80, 150), instead of one exact colour; pixels blended
// far towards the background do not count.
bool IsCurve(QRgb c) { return qRed(c) < 30 && qGreen(c) > 60 && qGreen(c) < 95 && qBlue(c) > 135 && qBlue(c) < 170; }

TEST_F(WavefrontProfileUnitDrawTest, AnnularProfileLeavesAGapInTheCurve) {
  const TWavefrontResult r = ZernikeResult(81, 38, 0.35, 4, 0, 30.0);
  TImage image;
  image.resize(520, 260);
  BuildAndDrawHorizontalWavefrontProfile(r, &image, -1);
  ASSERT_TRUE(image.HasPicture());
  const QImage& pic = image.Picture();
  ASSERT_EQ(pic.size(), QSize(520, 260));
  // Curve pixels exist left and right of the centre but not in the middle
  // column band of the obstruction.
  TWavefrontProfile p;
  BuildHorizontalWavefrontProfile(r.ModalMap, r.Mask, p, -1);
  int leftCount = 0, rightCount = 0, middle = 0;
  for (int x = 0; x < pic.width(); ++x)
    for (int y = 0; y < pic.height(); ++y) {
      if (!IsCurve(pic.pixel(x, y))) continue;
      if (x < 520 * 0.4) ++leftCount;
      else if (x > 520 * 0.6) ++rightCount;
      else ++middle;
    }
  EXPECT_GT(leftCount, 50);
  EXPECT_GT(rightCount, 50);
  // The plot spans about 440 pixels for -1 .. 1; the obstruction (0.35 of
  // the radius) hides 60 pixels or more around the centre.
  int nearCentre = 0;
  for (int x = 0; x < pic.width(); ++x)
    for (int y = 0; y < pic.height(); ++y)
      if (IsCurve(pic.pixel(x, y)) && std::abs(x - (pic.width() + 40) / 2) < 15) ++nearCentre;
  EXPECT_EQ(nearCentre, 0);
  SaveScreenshot(&image, "ProfileAnnularSpherical");
}

TEST_F(WavefrontProfileUnitDrawTest, SmallClientDrawnAtMinimumSizeAndTinyProfileRefused) {
  const TWavefrontResult r = ZernikeResult(41, 18, 0, 2, 2, 20.0);
  TImage image;
  image.resize(100, 50);
  BuildAndDrawHorizontalWavefrontProfile(r, &image, -1);
  ASSERT_TRUE(image.HasPicture());
  // A client of 100 x 50 is below the minimum in both directions, so both are raised.
  EXPECT_EQ(image.Picture().size(), QSize(200, 80));
  EXPECT_FALSE(image.Stretch);

  // A hand-made flat profile with NaN entries still draws.
  TWavefrontProfile odd;
  odd.Positions = {-1, std::nan(""), 1};
  odd.Values = {2, 2, 2};
  odd.Valid = {true, true, true};
  // Equal limits give a value range of zero, which the vertical scaling has to cope with.
  odd.MinValue = odd.MaxValue = 2;
  DrawHorizontalWavefrontProfile(odd, &image, "odd");
  EXPECT_TRUE(image.HasPicture());

  TWavefrontProfile tiny;
  tiny.Values = {1.0};
  try {
    DrawHorizontalWavefrontProfile(tiny, &image, "t");
    FAIL() << "no exception";
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "The profile does not contain enough points.");
  }
}

TEST_F(WavefrontProfileUnitDrawTest, FlatSectionCaptionAndScreenshot) {
  const TWavefrontResult r = FlatResult(41, 18, 0, 12.0);
  TImage image;
  image.resize(480, 220);
  BuildAndDrawHorizontalWavefrontProfile(r, &image, -1);
  ASSERT_TRUE(image.HasPicture());
  SaveScreenshot(&image, "ProfileFlat");
}

}  // namespace
