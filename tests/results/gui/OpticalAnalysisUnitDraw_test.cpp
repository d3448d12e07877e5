/*
 * Checks the drawing of the PSF, the MTF graph and the Ronchigram into images that need not be
 * shown on screen. Synthetic wavefronts go through the calculation where one is needed, then a
 * draw function sets the image's picture, and the tests read single pixels or count colours. Input
 * that cannot be drawn must remove the old picture. The screenshots are for viewing and are not
 * compared.
 */
#include "OpticalAnalysisUnitDraw.h"

#include <QFontMetrics>

#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "OrvoImage.h"
#include "SyntheticResults.h"

namespace {

// Widgets and font metrics need the application object, so it is made before each test body.
class OpticalAnalysisUnitDrawTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
};

// The limits accept nearly pure red and leave out paler pixels where a line blends with the
// background, so counts made with it are lower bounds.
bool IsRed(QRgb c) { return qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60; }
bool IsBlue(QRgb c) { return qBlue(c) > 200 && qRed(c) < 60 && qGreen(c) < 60; }

int CountPixels(const QImage& img, bool (*pred)(QRgb)) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += pred(img.pixel(x, y));
  return n;
}

TEST_F(OpticalAnalysisUnitDrawTest, PsfAndMtfDrawOffscreen) {
  const TWavefrontResult r = ZernikeResult(48, 22, 0.25, 3, 1, 70);
  const TOpticalAnalysisData d = CalculatePSFAndMTF(r, false, 550, 0, 0);

  TImage psf;
  psf.resize(256, 256);
  DrawPSF(d.PSF, &psf, 1);
  ASSERT_TRUE(psf.HasPicture());
  EXPECT_EQ(psf.Picture().size(), QSize(256, 256));
  // The crop of 384 starts at 64: the peak region near the centre is bright.
  int brightest = 0;
  // Coma moves the peak away from the exact centre, so a window of 20 by 20 pixels round (128,
  // 128) is searched. The brightest pixel must reach full white.
  for (int y = 118; y < 138; ++y)
    for (int x = 118; x < 138; ++x) brightest = std::max(brightest, qGray(psf.Picture().pixel(x, y)));
  EXPECT_EQ(brightest, 255);
  SaveScreenshot(&psf, "PsfComa");

  TImage mtf;
  mtf.resize(420, 300);
  DrawMTFGraph(d, &mtf);
  ASSERT_TRUE(mtf.HasPicture());
  const QImage& pic = mtf.Picture();
  EXPECT_EQ(pic.pixel(0, 0), qRgb(255, 255, 255));
  // Column 48 is the left edge of the plot area, and row 150 is well away from its corners.
  EXPECT_EQ(pic.pixel(48, 150), qRgb(0, 0, 0));  // the frame
  EXPECT_GT(CountPixels(pic, IsRed), 300);
  EXPECT_GT(CountPixels(pic, IsBlue), 150);
  // The curves start at (0, 1): the top left corner of the plot.
  SaveScreenshot(&mtf, "MtfComa");
}

TEST_F(OpticalAnalysisUnitDrawTest, NothingToDrawClears) {
  TImage image;
  image.resize(100, 100);
  // An old picture is put in first, so that the check shows clearing and not just an image that
  // was empty from the start.
  image.SetPicture(QImage(10, 10, QImage::Format_RGB32));
  DrawPSF(CreateImage(10, 12, 1.0), &image, 1);
  EXPECT_FALSE(image.HasPicture());
  image.SetPicture(QImage(10, 10, QImage::Format_RGB32));
  TOpticalAnalysisData d;
  DrawMTFGraph(d, &image);
  EXPECT_FALSE(image.HasPicture());
  // An all-zero PSF is drawn black.
  DrawPSF(CreateImage(64, 64, 0.0), &image, 1);
  // A zero PSF has no peak to scale by, yet it counts as valid data: a black picture, not a
  // cleared one.
  ASSERT_TRUE(image.HasPicture());
  EXPECT_EQ(image.Picture().pixel(50, 50), qRgb(0, 0, 0));
}

TEST_F(OpticalAnalysisUnitDrawTest, NarrowPlotPutsTheLegendOnTwoRows) {
  const TOpticalAnalysisData d = CalculatePSFAndMTF(FlatResult(32, 14, 0, 0), false, 550, 0, 0);
  TImage mtf;
  mtf.resize(170, 200);
  DrawMTFGraph(d, &mtf);
  ASSERT_TRUE(mtf.HasPicture());
  // Text sizes differ between machines, so the expected legend position is worked out from the
  // same 8 point font instead of fixed pixels.
  QFont font = mtf.font();
  font.setPointSize(8);
  const QFontMetrics fm(font);
  const int lh = fm.height();
  const int pw = 170 - 64, left = 48, top = 24;
  const int tw = std::max(fm.horizontalAdvance("theoretical"), fm.horizontalAdvance("measured"));
  // Precondition of this test: a legend on one row would start at 146 - 90 = 56 less both text
  // widths, which is left of the limit 54, so the two-row form has to be used.
  ASSERT_LT(left + pw - 8 - (fm.horizontalAdvance("theoretical") + fm.horizontalAdvance("measured") + 90), left + 6);
  // The block is aligned to the right edge with 20 pixels beside the wider text, but starts no
  // further left than 4 pixels inside the plot.
  const int lx = std::max(left + 4, left + pw - 6 - (tw + 20));
  // These are the middles of the two rows; the second starts one text height plus 2 pixels lower.
  const int y1 = top + 4 + lh / 2, y2 = top + 4 + lh + 2 + lh / 2;
  EXPECT_TRUE(IsBlue(mtf.Picture().pixel(lx + 1, y1)));
  EXPECT_TRUE(IsRed(mtf.Picture().pixel(lx + 8, y2)));
  SaveScreenshot(&mtf, "MtfNarrow");
}

TEST_F(OpticalAnalysisUnitDrawTest, RonchigramDrawsAndClears) {
  // Spherical aberration bends the bands.
  const TWavefrontResult r = ZernikeResult(121, 58, 0, 4, 0, 250.0);
  TImage image;
  image.resize(240, 240);
  DrawRonchigram(r, true, 200, 1000, -3.0, 8, &image);
  ASSERT_TRUE(image.HasPicture());
  // The corner lies outside the round pupil, where no light is drawn.
  EXPECT_EQ(image.Picture().pixel(0, 0), qRgb(0, 0, 0));
  SaveScreenshot(&image, "RonchigramSpherical");
  DrawRonchigram(TWavefrontResult{}, true, 200, 1000, -3.0, 8, &image);
  EXPECT_FALSE(image.HasPicture());
}

}  // namespace
