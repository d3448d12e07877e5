/*
 * Checks the pixel arithmetic used on loaded images: percentiles, dark subtraction, binning, hot
 * pixel removal and partial sorting. The images are small enough to work the results out by hand,
 * or are noise fields from a fixed seed. Most comparisons are exact, so a change in rounding or in
 * the order of the arithmetic can fail a test without being visible in a picture.
 */
#include "OrvoImageLoad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

TDoubleImage NoisyField(int w, int h, std::uint64_t seed) {
  TOrvoRandom r;
  RandomInit(r, seed);
  TDoubleImage img(w, h, 0.0);
  for (double& v : img) v = 100.0 + RandomGauss(r);
  return img;
}

// Leaves out the centre pixel, so the result is the same before and after a spike is put there.
// The pixel must not lie on the border, as the indexes are not checked.
double NeighbourMedian(const TDoubleImage& img, int y, int x) {
  TDoubleVector n;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (dx != 0 || dy != 0) n.push_back(img[y + dy][x + dx]);
  return MedianOf(n);
}

TEST(OrvoImageLoad, Percentile) {
  EXPECT_EQ(OrvoImagePercentile(TDoubleImage(), 50.0), 0.0);
  EXPECT_EQ(OrvoImagePercentile(TDoubleImage(4, 3, std::nan("")), 50.0), 0.0);

  TDoubleImage small(3, 3, 0.0);
  // Fills in 10 down to 2. The centre, 6, then becomes infinite and is ignored, which leaves 2, 3,
  // 4, 5, 7, 8, 9, 10.
  for (int i = 0; i < 9; ++i) small.Data()[i] = 10.0 - i;
  small[1][1] = INFINITY;
  EXPECT_EQ(OrvoImagePercentile(small, 0.0), 2.0);
  EXPECT_EQ(OrvoImagePercentile(small, 100.0), 10.0);
  // Eight finite values: index round(7 * 0.5) = 4 (halves to even).
  EXPECT_EQ(OrvoImagePercentile(small, 50.0), 7.0);

  // 1000 x 1000 has a step of 2: odd rows and columns are never looked at.
  TDoubleImage big(1000, 1000, 0.0);
  for (int y = 0; y < 1000; ++y)
    for (int x = 0; x < 1000; ++x) big[y][x] = (y % 2 || x % 2) ? 1e9 : x + y + 5.0;
  EXPECT_EQ(OrvoImagePercentile(big, 100.0), 998.0 + 998.0 + 5.0);
  EXPECT_EQ(OrvoImagePercentile(big, 0.0), 5.0);
}

TEST(OrvoImageLoad, SubtractDark) {
  // The median of the dark is 100, since only two of its 16 pixels differ. An ordinary pixel thus
  // gives 300 - 100 + 100 = 300.
  TDoubleImage dark(4, 4, 100.0);
  dark[1][1] = 1000.0;
  dark[2][2] = 1000.0;
  TDoubleImage image(4, 4, 300.0);
  image[1][1] = 65300.0;  // above 99.5 % of 65535
  image[2][2] = 500.0;    // 500 - 1000 + 100 < 0
  image[3][3] = std::nan("");
  image[0][1] = 65535.0;
  std::string message = "old";

  // With a saturation of 65535, pixels above about 65207 keep their value. With 0 there is no such
  // limit, and the same pixel becomes 64400.
  TDoubleImage withSat = image;
  ASSERT_TRUE(SubtractOrvoDark(withSat, dark, 65535.0, message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(withSat[1][1], 65300.0);
  EXPECT_EQ(withSat[0][1], 65535.0);
  EXPECT_EQ(withSat[2][2], 0.0);
  EXPECT_EQ(withSat[0][0], 300.0);  // the dark's median is added back
  EXPECT_TRUE(std::isnan(withSat[3][3]));

  TDoubleImage noSat = image;
  ASSERT_TRUE(SubtractOrvoDark(noSat, dark, 0.0, message));
  EXPECT_EQ(noSat[1][1], 65300.0 - 1000.0 + 100.0);
  EXPECT_EQ(noSat[0][1], 65535.0);
  EXPECT_EQ(noSat[2][2], 0.0);

  TDoubleImage unchanged = image;
  EXPECT_FALSE(SubtractOrvoDark(unchanged, TDoubleImage(3, 2, 1.0), 0.0, message));
  EXPECT_EQ(message, "the dark frame has a different size (3 x 2, image 4 x 4)");
  EXPECT_EQ(unchanged[0][0], 300.0);
  TDoubleImage empty;
  // Equal sizes are not enough: two empty images are refused as well.
  EXPECT_FALSE(SubtractOrvoDark(empty, TDoubleImage(), 0.0, message));
  EXPECT_EQ(message, "the dark frame has a different size (0 x 0, image 0 x 0)");
}

TEST(OrvoImageLoad, BinFactor) {
  struct Case {
    int w, h, target, expected;
  };
  // The factor is the longer side divided by the target, rounded up: 4001 / 1000 gives 5 and 100 /
  // 16 gives 7. A target as small as 10 gives 1, not 400.
  for (const Case& c : {Case{4000, 3000, 1000, 4}, Case{4000, 3000, 10, 1}, Case{1000, 1000, 1000, 1},
                        Case{3000, 4001, 1000, 5}, Case{100, 100, 16, 7}, Case{0, 0, 100, 1}})
    EXPECT_EQ(OrvoBinFactor(c.w, c.h, c.target), c.expected) << c.w << "x" << c.h << " to " << c.target;
}

TEST(OrvoImageLoad, Binning) {
  TDoubleImage img(5, 5, 0.0);
  for (int i = 0; i < 25; ++i) img.Data()[i] = i;
  // Only whole cells count, so the fifth row and column are dropped.
  const TDoubleImage two = BinOrvoImage(img, 2);
  ASSERT_EQ(two.Width(), 2);
  ASSERT_EQ(two.Height(), 2);
  EXPECT_EQ(two[0][0], (0 + 1 + 5 + 6) / 4.0);
  EXPECT_EQ(two[1][1], (12 + 13 + 17 + 18) / 4.0);
  // The reciprocal of 9 is formed in single precision.
  const TDoubleImage three = BinOrvoImage(img, 3);
  ASSERT_EQ(three.Width(), 1);
  EXPECT_EQ(three[0][0], (0 + 1 + 2 + 5 + 6 + 7 + 10 + 11 + 12) * static_cast<double>(1.0f / 9.0f));
  EXPECT_TRUE(BinOrvoImage(img, 6).Empty());
  EXPECT_EQ(BinOrvoImage(img, 1), img);
  EXPECT_EQ(BinOrvoImage(img, -2), img);
}

TEST(OrvoImageLoad, HotPixelIsReplacedOnce) {
  TDoubleImage img = NoisyField(40, 30, 11);
  const TDoubleImage before = img;
  img[15][20] += 100.0;
  const double median = NeighbourMedian(img, 15, 20);
  EXPECT_EQ(RemoveOrvoHotPixels(img, 5.0), 1);
  EXPECT_EQ(img[15][20], median);
  // With the one replaced pixel put back, full equality proves that no other pixel was touched.
  img[15][20] = before[15][20];
  EXPECT_EQ(img, before);
}

TEST(OrvoImageLoad, HotPixelCases) {
  struct Case {
    const char* what;
    int x, y;
    bool cluster;
    double spike;
    int expected;
  };
  const double nan = std::nan("");
  // A pixel in the 2 x 2 cluster has three bright neighbours and so is not isolated. Border pixels
  // lack a full ring of eight. A NaN is replaced whatever the noise level.
  const Case cases[] = {
      {"2 x 2 cluster", 10, 10, true, 100.0, 0},
      {"left border", 0, 12, false, 100.0, 0},
      {"bottom border", 17, 29, false, 100.0, 0},
      {"NaN inside", 25, 7, false, nan, 1},
  };
  for (const Case& c : cases) {
    TDoubleImage img = NoisyField(40, 30, 23);
    auto set = [&](int y, int x) { img[y][x] = std::isnan(c.spike) ? nan : img[y][x] + c.spike; };
    set(c.y, c.x);
    if (c.cluster) {
      set(c.y, c.x + 1);
      set(c.y + 1, c.x);
      set(c.y + 1, c.x + 1);
    }
    const TDoubleImage before = img;
    EXPECT_EQ(RemoveOrvoHotPixels(img, 5.0), c.expected) << c.what;
    if (c.expected == 0) {
      EXPECT_EQ(img, before) << c.what;
    } else {
      EXPECT_EQ(img[c.y][c.x], NeighbourMedian(before, c.y, c.x)) << c.what;
    }
  }
}

TEST(OrvoImageLoad, TinyAndCleanImagesAreLeftAlone) {
  TDoubleImage tiny(3, 3, 1.0);
  tiny[1][1] = 1000.0;  // 6 differences are too few to judge the noise
  EXPECT_EQ(RemoveOrvoHotPixels(tiny, 3.0), 0);
  EXPECT_EQ(tiny[1][1], 1000.0);
  TDoubleImage thin(50, 2, 1.0);
  EXPECT_EQ(RemoveOrvoHotPixels(thin, 3.0), 0);

  TDoubleImage clean = NoisyField(64, 48, 5);
  const TDoubleImage before = clean;
  // When nothing is replaced, the image must keep its buffer, not just its values.
  const double* storage = clean.Data();
  EXPECT_EQ(RemoveOrvoHotPixels(clean, 5.0), 0);
  EXPECT_EQ(clean.Data(), storage);
  EXPECT_EQ(clean, before);
}

TEST(OrvoImageLoad, SortOrvoValues) {
  TDoubleVector v{5, 3, 9, 1, 7};
  // Both bounds are inclusive: indexes 1 to 3 are sorted, and the 5 and 7 outside stay in place.
  SortOrvoValues(v, 1, 3);
  EXPECT_EQ(v, (TDoubleVector{5, 1, 3, 9, 7}));
}

}  // namespace
