/*
 * Checks the conversions between the RGB24 buffer and Qt's images, the coloured wavefront map with
 * its scale bar, and the table of Zernike terms. The map tests take their coordinates from
 * WavefrontMapLayout or work them out by hand, then compare pixels with WavefrontMapColor and the
 * button face. Empty results must clear the image. FillZernikeGrid is run repeatedly on one table,
 * because it has to keep the user's column widths and leave unchanged cells alone.
 */
#include "ResultsUnitDraw.h"

#include <QHeaderView>
#include <QSignalSpy>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "OrvoImage.h"
#include "OrvoRound.h"
#include "SyntheticResults.h"

namespace {

class ResultsUnitDrawTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
};

QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b); }

TEST_F(ResultsUnitDrawTest, BufferRoundTripsThroughQImage) {
  TRGB24Image img = CreateRGB24Image(3, 2);
  PutRGB24(RGB24Line(img, 0), 0, 255, 0, 0);
  PutRGB24(RGB24Line(img, 1), 2, 1, 2, 3);
  const QImage q = RGB24ToQImage(img);
  ASSERT_EQ(q.size(), QSize(3, 2));
  EXPECT_EQ(q.pixel(0, 0), Rgb(255, 0, 0));
  EXPECT_EQ(q.pixel(2, 1), Rgb(1, 2, 3));
  EXPECT_EQ(q.pixel(1, 1), Rgb(0, 0, 0));
  const TRGB24Image back = IntfImageToRGB24(q);
  // The whole buffer is compared, so sizes, byte order and the untouched black pixels must all
  // survive the round trip.
  EXPECT_EQ(back.Bytes, img.Bytes);

  QPixmap pm(4, 4);
  pm.fill(QColor(10, 20, 30));
  const TRGB24Image fromPixmap = GraphicToRGB24Image(pm);
  EXPECT_EQ(fromPixmap.Width, 4);
  // Pixel 3 starts at byte 3 * 3 = 9. Byte 9 holds the blue value 30 and byte 11 the red value 10,
  // so the order in memory is blue, green, red.
  EXPECT_EQ(RGB24Line(fromPixmap, 3)[9], 30);
  EXPECT_EQ(RGB24Line(fromPixmap, 3)[11], 10);

  EXPECT_EQ(ColorToRGB(RGBToColor(1, 2, 3)), RGBToColor(1, 2, 3));
  // A system colour has no fixed value and is looked up in the active palette, so the expected
  // colour is read from there as well.
  const QColor face = QApplication::palette().color(QPalette::Active, QPalette::Button);
  EXPECT_EQ(ColorToRGB(clBtnFace), RGBToColor(face.red(), face.green(), face.blue()));
}

TEST_F(ResultsUnitDrawTest, FlatMapIsGreenWithScaleBar) {
  TImage image;
  image.resize(320, 240);
  DrawWavefrontMap(FlatResult(64, 30, 0, 7.0), &image, false, 1);
  ASSERT_TRUE(image.HasPicture());
  const QImage& pic = image.Picture();
  EXPECT_EQ(pic.size(), QSize(320, 240));
  const TWavefrontMapLayout l = WavefrontMapLayout(320, 240, 1, 62);
  ASSERT_TRUE(l.HasBar);
  // The centre of the pupil is green, the square's corner black (outside
  // the pupil), the client's corner the button face.
  EXPECT_EQ(pic.pixel(l.MapX + l.MapSide / 2, l.MapY + l.MapSide / 2), Rgb(0, 255, 0));
  EXPECT_EQ(pic.pixel(l.MapX + 1, l.MapY + 1), Rgb(0, 0, 0));
  EXPECT_EQ(pic.pixel(0, 0), ToQColor(clBtnFace).rgb());
  // Black frame round the bar, the gradient inside it.
  EXPECT_EQ(pic.pixel(l.BarLeft, l.BarTop + 20), Rgb(0, 0, 0));
  EXPECT_EQ(pic.pixel(l.BarLeft + l.BarWidth - 1, l.BarTop + 20), Rgb(0, 0, 0));
  const int h = l.BarHeight;
  // Rows 0 and h - 1 belong to the frame, so the samples run from 1 to h - 2. The top of the bar
  // is the highest value: the fraction falls from 1.0 at p = 0 to 0.0 at p = h - 1.
  for (int p : {1, h / 2, h - 2})
    EXPECT_EQ(pic.pixel(l.BarLeft + 5, l.BarTop + p), ToQColor(WavefrontMapColor(1.0 - p / (h - 1.0))).rgb()) << p;
  // Ticks on round values: 7.0 nm halfway down the bar of 6.5 .. 7.5 nm.
  EXPECT_EQ(pic.pixel(l.BarLeft + l.BarWidth + 2, l.BarTop + RoundHalfEvenInt((h - 1) * 0.5)), Rgb(0, 0, 0));
  SaveScreenshot(&image, "WavefrontMapFlat");
}

TEST_F(ResultsUnitDrawTest, NarrowClientDrawsCentredSquareWithoutBar) {
  TImage image;
  image.resize(140, 60);
  DrawWavefrontMap(FlatResult(32, 15, 0, 1.0), &image, false, 1);
  const QImage& pic = image.Picture();
  ASSERT_EQ(pic.size(), QSize(140, 60));
  const QRgb face = ToQColor(clBtnFace).rgb();
  // The square 60 x 60 at x = 40; nothing but the button face beside it.
  EXPECT_EQ(pic.pixel(70, 30), Rgb(0, 255, 0));
  // The square begins at (140 - 60) / 2 = 40 and ends at 99, so columns 39 and 100 are the first
  // ones beside it.
  for (int x : {0, 39, 100, 139})
    for (int y : {0, 30, 59}) EXPECT_EQ(pic.pixel(x, y), face) << x << "," << y;
  // The square's own corner is inside the map but outside the round pupil, hence black and not the
  // button face.
  EXPECT_EQ(pic.pixel(40, 0), Rgb(0, 0, 0));
}

TEST_F(ResultsUnitDrawTest, NothingToDrawClearsAndZeroClientDrawsOnePixel) {
  TImage image;
  image.resize(100, 100);
  DrawWavefrontMap(FlatResult(16, 6, 0, 1.0), &image, false, 1);
  ASSERT_TRUE(image.HasPicture());
  TWavefrontResult empty;
  DrawWavefrontMap(empty, &image, true, 1);
  EXPECT_FALSE(image.HasPicture());

  TImage zero;
  zero.resize(0, 0);
  // Both the client and the scale are 0; the size is raised to one pixel, since a QImage without
  // width or height would be null.
  DrawWavefrontMap(FlatResult(16, 6, 0, 1.0), &zero, false, 0);
  ASSERT_TRUE(zero.HasPicture());
  EXPECT_EQ(zero.Picture().size(), QSize(1, 1));
}

TEST_F(ResultsUnitDrawTest, ColourMapOfASyntheticResult) {
  // Astigmatism and coma on an obstructed pupil, at 2x scale: looked at by hand.
  TImage image;
  image.resize(900, 640);
  DrawWavefrontMap(ZernikeResult(120, 56, 0.3, 2, 2, 40.0), &image, false, 2);
  ASSERT_TRUE(image.HasPicture());
  const QString path = SaveScreenshot(&image, "WavefrontMapAstigmatism");
  EXPECT_FALSE(path.isEmpty());
  TImage small;
  small.resize(420, 300);
  // A second mode at normal scale is drawn for viewing; no pixel of it is checked.
  DrawWavefrontMap(ZernikeResult(120, 56, 0.3, 3, 1, 25.0), &small, false, 1);
  SaveScreenshot(&small, "WavefrontMapComa");
}

TEST_F(ResultsUnitDrawTest, ZernikeGridWritesOnlyChangedCells) {
  TWavefrontResult r;
  // The first term is not included and has a positive coefficient, the second is included and
  // negative, so both the flag text and the sign are covered.
  r.Zernikes = {{1, -1, "Tilt Y", 1.5, false}, {2, 0, "Defocus", -2.25, true}};
  QTableWidget grid;
  FillZernikeGrid(r, &grid);
  ASSERT_EQ(grid.columnCount(), 5);
  ASSERT_EQ(grid.rowCount(), 2);
  EXPECT_EQ(grid.horizontalHeaderItem(3)->text(), "Aberration / annular Zernike mode");
  EXPECT_EQ(grid.item(0, 0)->text(), "NO");
  EXPECT_EQ(grid.item(1, 4)->text(), "-2.250");
  // The first fill sets the column widths; the next fill must leave them alone.
  EXPECT_EQ(grid.columnWidth(3), 210);

  // The user widens a column; a second fill with the same result changes no cell.
  grid.setColumnWidth(3, 333);
  // The spy is connected after the first fill, so the items created there are not counted.
  QSignalSpy changed(&grid, &QTableWidget::itemChanged);
  FillZernikeGrid(r, &grid);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(grid.columnWidth(3), 333);
  // One new coefficient changes one cell.
  r.Zernikes[1].Coefficient = 4;
  FillZernikeGrid(r, &grid);
  // The spy's count adds up over both fills, so 1 means none from the repeated fill and one from
  // the new coefficient.
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(grid.item(1, 4)->text(), "4.000");
  // Fewer terms shrink the table.
  r.Zernikes.pop_back();
  FillZernikeGrid(r, &grid);
  EXPECT_EQ(grid.rowCount(), 1);
}

}  // namespace
