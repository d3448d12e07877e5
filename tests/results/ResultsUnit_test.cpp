/*
 * Checks the numbers, layouts and pixels behind the results view: the pixel buffer, the colour
 * scale, the choice of wavefront map, its value range and labels, the picture layout, the composed
 * picture, the Zernike table and the RMS and peak-to-valley metrics. The drawing tests follow the
 * order a caller needs: first the range of the displayed map, then a layout for the client size,
 * then the composition from both. Each test builds its own small result by hand or with
 * FlatResult, so no state passes between tests.
 */
#include "ResultsUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "SyntheticResults.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct TRGB {
  int R, G, B;
  // Memberwise equality lets EXPECT_EQ compare all three channels at once.
  bool operator==(const TRGB&) const = default;
};

// Turns the stored blue, green, red order back into R, G, B. Nothing checks x or y here, so
// callers must stay inside the image.
TRGB PixelAt(const TRGB24Image& image, int x, int y) {
  const std::uint8_t* p = RGB24Line(image, y) + 3 * x;
  return {p[2], p[1], p[0]};
}

TEST(ResultsUnitTest, BufferLayoutIsBlueGreenRedOnFourByteLines) {
  TRGB24Image img = CreateRGB24Image(5, 2);
  EXPECT_EQ(img.Stride, 16);  // 15 bytes rounded up
  EXPECT_EQ(img.Bytes.size(), 32u);
  PutRGB24(RGB24Line(img, 1), 4, 10, 20, 30);
  EXPECT_EQ(img.Bytes[16 + 12], 30);
  EXPECT_EQ(img.Bytes[16 + 13], 20);
  EXPECT_EQ(img.Bytes[16 + 14], 10);
  PutRGB24Color(RGB24Line(img, 0), 1, RGBToColor(1, 2, 3));
  EXPECT_EQ(PixelAt(img, 1, 0), (TRGB{1, 2, 3}));
  PutGray24(RGB24Line(img, 0), 2, 77);
  EXPECT_EQ(PixelAt(img, 2, 0), (TRGB{77, 77, 77}));
  FillRGB24Image(img, RGBToColor(9, 8, 7));
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(PixelAt(img, x, y), (TRGB{9, 8, 7}));

  // Sizes below 1 are raised to 1, and the single pixel's 3 bytes round up to a line of 4.
  const TRGB24Image tiny = CreateRGB24Image(0, -5);
  EXPECT_EQ(tiny.Width, 1);
  EXPECT_EQ(tiny.Height, 1);
  EXPECT_EQ(tiny.Stride, 4);
}

TEST(ResultsUnitTest, ColourScaleSegments) {
  struct {
    double t;
    TRGB want;
  } cases[] = {
      {-1, {0, 0, 255}},    {0, {0, 0, 255}},      {0.125, {0, 128, 255}},  // 127.5 rounds to even
      {0.25, {0, 255, 255}}, {0.5, {0, 255, 0}},   {0.75, {255, 255, 0}},
      {1, {255, 0, 0}},      {2, {255, 0, 0}},     {kNaN, {0, 0, 255}},
      {0.375, {0, 255, 128}}, {0.625, {128, 255, 0}}, {0.875, {255, 128, 0}},
  };
  // Values outside 0..1 take the end colours and NaN takes the blue end. 0.375 lies halfway
  // between cyan at 0.25 and green at 0.5, so blue has dropped to 127.5, stored as 128.
  for (const auto& c : cases) {
    const TColor col = WavefrontMapColor(c.t);
    EXPECT_EQ((TRGB{ColorRed(col), ColorGreen(col), ColorBlue(col)}), c.want) << c.t;
  }
}

TEST(ResultsUnitTest, DisplayedMapFallsBackToTheSORMap) {
  TWavefrontResult r = FlatResult(16, 6, 0, 1.0);
  r.ModalMap = CreateImage(16, 16, 2.0);
  // Addresses are compared because the function returns a reference into the result, which must
  // therefore outlive its use.
  EXPECT_EQ(&DisplayedWavefrontMap(r, true), &r.ModalMap);
  EXPECT_EQ(&DisplayedWavefrontMap(r, false), &r.SORMap);
  r.ModalMap = CreateImage(15, 16, 2.0);
  EXPECT_EQ(&DisplayedWavefrontMap(r, true), &r.SORMap);
  r.ModalMap.Clear();
  EXPECT_EQ(&DisplayedWavefrontMap(r, true), &r.SORMap);

  // The metrics follow the same rule: a mismatched selected map measures the SOR map.
  r = FlatResult(16, 6, 0, 1.0);
  // One raised sample gives the SOR map a peak-to-valley of 3 - 1 = 2, while the constant map of
  // 100 could only give 0.
  r.SORMap[8][8] = 3.0;
  r.ModalMap = CreateImage(8, 8, 100.0);
  double rms = -1, pv = -1;
  ASSERT_TRUE(TryCalculateDisplayedWavefrontMetrics(r, true, rms, pv));
  EXPECT_DOUBLE_EQ(pv, 2.0);
}

TEST(ResultsUnitTest, FlatMapRangeAndLabels) {
  const TWavefrontResult r = FlatResult(20, 8, 0, 12.0);
  double lo = 0, hi = 0;
  // A flat map has no span of its own, so the range is widened by 0.5 on both sides. Label i then
  // counts down from the top in fifths: 12.5 - 0.2 * i.
  ASSERT_TRUE(WavefrontMapRange(r, false, lo, hi));
  EXPECT_DOUBLE_EQ(lo, 11.5);
  EXPECT_DOUBLE_EQ(hi, 12.5);
  const char* want[] = {"12.5 nm", "12.3 nm", "12.1 nm", "11.9 nm", "11.7 nm", "11.5 nm"};
  for (int i = 0; i <= 5; ++i) EXPECT_EQ(WavefrontMapLabel(lo, hi, i), want[i]);
}

TEST(ResultsUnitTest, NothingToDrawWithoutFinitePupil) {
  TWavefrontResult r = FlatResult(10, 4, 0, 1.0);
  double lo, hi;
  // One infinite pupil sample refuses the whole range, although the other samples are finite.
  r.SORMap[5][5] = kInf;
  EXPECT_FALSE(WavefrontMapRange(r, false, lo, hi));
  r.Mask.Fill(0);
  // Restoring a finite value leaves the empty mask as the sole reason for the next refusal.
  r.SORMap[5][5] = 1;
  EXPECT_FALSE(WavefrontMapRange(r, false, lo, hi));
  EXPECT_FALSE(WavefrontMapRange(TWavefrontResult{}, false, lo, hi));
  // NaN pupil samples take no part in the range.
  r = FlatResult(10, 4, 0, 1.0);
  r.SORMap[5][5] = kNaN;
  r.SORMap[4][5] = 2.0;
  ASSERT_TRUE(WavefrontMapRange(r, false, lo, hi));
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 2.0);
}

TEST(ResultsUnitTest, LayoutWithBarAndNarrowAreaWithout) {
  // 300 x 200 at scale 1: map area 300 - 24 - 24 - 9 - 62 = 181 wide, 184 high.
  TWavefrontMapLayout l = WavefrontMapLayout(300, 200, 1, 62);
  ASSERT_TRUE(l.HasBar);
  EXPECT_EQ(l.MapSide, 181);
  EXPECT_EQ(l.MapX, 8);
  // The integer division drops the half pixel: 3 / 2 = 1, so the map starts at 9.
  EXPECT_EQ(l.MapY, 8 + (184 - 181) / 2);
  EXPECT_EQ(l.BarLeft, 8 + 181 + 9);
  EXPECT_EQ(l.BarTop, l.MapY);
  EXPECT_EQ(l.BarHeight, 181);
  EXPECT_EQ(l.BarWidth, 24);
  // Wider labels push the map narrower.
  EXPECT_EQ(WavefrontMapLayout(300, 200, 1, 80).MapSide, 163);
  // Scale 2 doubles every length: 600 - 48 - 48 - 18 - 124 = 362.
  EXPECT_EQ(WavefrontMapLayout(600, 400, 2, 0).MapSide, 362);

  // 150 wide leaves 31 < 32: the map alone in a centred square.
  l = WavefrontMapLayout(150, 90, 1, 62);
  EXPECT_FALSE(l.HasBar);
  // Without the bar the margins go too, so the side is the smaller client dimension and the rest
  // is split evenly: (150 - 90) / 2 = 30.
  EXPECT_EQ(l.MapSide, 90);
  EXPECT_EQ(l.MapX, 30);
  EXPECT_EQ(l.MapY, 0);
  l = WavefrontMapLayout(40, 100, 1, 62);
  EXPECT_FALSE(l.HasBar);
  EXPECT_EQ(l.MapSide, 40);
  EXPECT_EQ(l.MapY, 30);
  // A client area of 0 x 0 is drawn at 1 x 1.
  l = WavefrontMapLayout(0, 0, 0, 0);
  EXPECT_EQ(l.ClientWidth, 1);
  EXPECT_EQ(l.ClientHeight, 1);
  EXPECT_EQ(l.Scale, 1);
  EXPECT_EQ(l.MapSide, 1);
  // Lower than the margins: no room for the map, but no negative side.
  l = WavefrontMapLayout(400, 10, 1, 62);
  // The bar depends on the width alone: 400 - 119 = 281 is ample, while the height of 10 - 16 is
  // negative and gives a side of 0.
  EXPECT_TRUE(l.HasBar);
  EXPECT_EQ(l.MapSide, 0);
}

TEST(ResultsUnitTest, FlatMapIsGreenInsideBlackOutside) {
  const TWavefrontResult r = FlatResult(33, 16, 0.3, 5.0);
  double lo, hi;
  ASSERT_TRUE(WavefrontMapRange(r, false, lo, hi));
  // The client size is the map side plus everything the layout subtracts, so width and height both
  // leave exactly 33.
  const TWavefrontMapLayout l = WavefrontMapLayout(33 + 3 * 8 + 24 + 9 + 62, 33 + 2 * 8, 1, 62);
  ASSERT_TRUE(l.HasBar);
  ASSERT_EQ(l.MapSide, 33);  // one picture pixel per map sample
  const TColor face = RGBToColor(200, 201, 202);
  const TRGB24Image img = ComposeWavefrontMapImage(r, false, lo, hi, l, face);
  int green = 0;
  for (int y = 0; y < 33; ++y)
    for (int x = 0; x < 33; ++x) {
      const TRGB p = PixelAt(img, l.MapX + x, l.MapY + y);
      if (r.Mask[y][x]) {
        // The value 5 sits in the middle of the widened range 4.5..5.5, which is position 0.5 on
        // the colour scale.
        EXPECT_EQ(p, (TRGB{0, 255, 0}));
        ++green;
      } else {
        EXPECT_EQ(p, (TRGB{0, 0, 0}));
      }
    }
  EXPECT_EQ(green, static_cast<int>(MaskPixelArea(r.Mask)));
  EXPECT_EQ(PixelAt(img, 0, 0), (TRGB{200, 201, 202}));
  // The bar runs from red at the top to blue at the bottom.
  EXPECT_EQ(PixelAt(img, l.BarLeft, l.BarTop), (TRGB{255, 0, 0}));
  // The bar covers columns BarLeft to BarLeft + 23, and the next column already shows the face
  // colour.
  EXPECT_EQ(PixelAt(img, l.BarLeft + 23, l.BarTop + l.BarHeight - 1), (TRGB{0, 0, 255}));
  EXPECT_EQ(PixelAt(img, l.BarLeft + 24, l.BarTop), (TRGB{200, 201, 202}));
}

TEST(ResultsUnitTest, NonSquareMapIsStretchedIntoTheSquare) {
  // A 4 x 2 ramp: columns carry their index; stretched into 8 x 8 the
  // nearest-sample columns are round(3 c / 7).
  TWavefrontResult r;
  r.SORMap = CreateImage(4, 2, 0.0);
  r.Mask = TByteMask(4, 2, 1);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) r.SORMap[y][x] = x;
  // This hole makes the change from map row 0 to row 1 visible in picture column 0.
  r.Mask[1][0] = 0;
  // Too small for a bar, so the map fills the picture from (0, 0) and picture coordinates need no
  // offset.
  const TWavefrontMapLayout l = WavefrontMapLayout(8, 8, 1, 62);
  ASSERT_FALSE(l.HasBar);
  const TRGB24Image img = ComposeWavefrontMapImage(r, false, 0, 3, l, clWhite);
  for (int c = 0; c < 8; ++c) {
    // The picture columns take map columns 0, 0, 1, 1, 2, 2, 3, 3. No quotient falls on a half, so
    // the rounding mode for ties does not matter.
    const int col = static_cast<int>(std::nearbyint(3.0 * c / 7));
    const TColor want = WavefrontMapColor(col / 3.0);
    EXPECT_EQ(PixelAt(img, c, 0), (TRGB{ColorRed(want), ColorGreen(want), ColorBlue(want)})) << c;
  }
  // Rows 0..3 sample map row 0, rows 4..7 map row 1.
  EXPECT_EQ(PixelAt(img, 0, 3), PixelAt(img, 0, 0));
  EXPECT_EQ(PixelAt(img, 0, 4), (TRGB{0, 0, 0}));
  // A NaN sample inside the pupil is drawn black, not through an undefined conversion.
  r.SORMap[0][3] = kNaN;
  const TRGB24Image withNaN = ComposeWavefrontMapImage(r, false, 0, 3, l, clWhite);
  EXPECT_EQ(PixelAt(withNaN, 7, 0), (TRGB{0, 0, 0}));
}

TEST(ResultsUnitTest, ZernikeGridTexts) {
  TWavefrontResult r;
  r.Zernikes = {{2, 0, "Defocus", 12.3456789, false}, {3, -1, "Coma Y", -0.5, true}};
  const auto t = ZernikeGridTexts(r);
  // The header takes row 0, so mode i appears in row i + 1.
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0], (std::vector<std::string>{"Use", "n", "m", "Aberration / annular Zernike mode", "Coefficient [nm]"}));
  EXPECT_EQ(t[1], (std::vector<std::string>{"NO", "2", "0", "Defocus", "12.346"}));
  EXPECT_EQ(t[2], (std::vector<std::string>{"YES", "3", "-1", "Coma Y", "-0.500"}));
}

TEST(ResultsUnitTest, MetricsCountNonFiniteAndMeasureTheRest) {
  TWavefrontResult r;
  r.SORMap = CreateImage(3, 2, 0.0);
  r.Mask = TByteMask(3, 2, 1);
  r.SORMap[0][0] = 1;
  r.SORMap[0][1] = 3;
  r.SORMap[0][2] = kNaN;
  r.SORMap[1][0] = kInf;
  r.SORMap[1][1] = -kInf;
  r.SORMap[1][2] = 1000;
  r.Mask[1][2] = 0;  // outside: ignored
  double rms, pv;
  std::int64_t bad, valid;
  // The valid samples 1 and 3 have mean 2 and deviate by 1 each, so the RMS is 1. It is taken
  // about the mean; without subtracting it the result would be the root of 5.
  ASSERT_TRUE(TryCalculateDisplayedWavefrontMetrics(r, false, rms, pv, bad, valid));
  EXPECT_EQ(bad, 3);
  EXPECT_EQ(valid, 2);
  EXPECT_DOUBLE_EQ(rms, 1.0);
  EXPECT_DOUBLE_EQ(pv, 2.0);

  // Only non-finite pupil values: false, 0 and 0.
  r.SORMap[0][0] = kNaN;
  r.SORMap[0][1] = kInf;
  EXPECT_FALSE(TryCalculateDisplayedWavefrontMetrics(r, false, rms, pv, bad, valid));
  EXPECT_EQ(rms, 0);
  EXPECT_EQ(pv, 0);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(bad, 5);
  // The preset 7 shows that the form without a return value also overwrites both outputs with 0
  // when nothing can be measured.
  rms = pv = 7;
  CalculateDisplayedWavefrontMetrics(r, false, rms, pv);
  EXPECT_EQ(rms, 0);
  EXPECT_EQ(pv, 0);

  // A mask of another size or no map at all: false.
  r = FlatResult(8, 3, 0, 1);
  // The width still matches the map, so the one missing row alone must cause the refusal.
  r.Mask = TByteMask(8, 7, 1);
  EXPECT_FALSE(TryCalculateDisplayedWavefrontMetrics(r, false, rms, pv));
  EXPECT_FALSE(TryCalculateDisplayedWavefrontMetrics(TWavefrontResult{}, true, rms, pv));
}

}  // namespace
