#include "SmoothWavefrontDisplayUnit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "SyntheticResults.h"
#include "TestSupport.h"

namespace {

TEST(SmoothWavefrontDisplayUnitTest, GridSizeFollowsTheTarget) {
  EXPECT_EQ(SmoothGridSize(100, 80), 512);
  EXPECT_EQ(SmoothGridSize(300, 200), 800);
  EXPECT_EQ(SmoothGridSize(127, 500), 512);
  EXPECT_EQ(SmoothGridSize(129, 500), 516);
  EXPECT_EQ(SmoothGridSize(0, -3), 512);
}

int CountMask(const TByteMask& m) {
  int n = 0;
  for (std::uint8_t b : m) n += b != 0;
  return n;
}

TEST(SmoothWavefrontDisplayUnitTest, DiscWithObstructionHole) {
  const TWavefrontResult r = FlatResult(41, 18, 0, 5.0);
  const int n = 101;
  const double c = 50, rd = 0.42 * 100;
  for (double o : {0.0, 0.3}) {
    const TWavefrontResult d = ResampleResultToDisc(r, n, PupilRadiusFromCentre(r), o);
    ASSERT_EQ(d.Mask.Width(), n);
    ASSERT_EQ(d.SORMap.Width(), n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double u = (j - c) / rd, v = (i - c) / rd, r2 = u * u + v * v;
        EXPECT_EQ(d.Mask[i][j] != 0, r2 <= 1 && r2 >= o * o) << i << "," << j;
        // Every disc pixel carries the flat value: the edge shows no dark rim.
        if (d.Mask[i][j]) {
          EXPECT_DOUBLE_EQ(d.SORMap[i][j], 5.0) << i << "," << j;
        }
      }
    EXPECT_TRUE(d.CurvatureSignal.Empty());
  }
  // A ratio of 1.5 counts as 1: only grid points exactly on the edge remain.
  const TWavefrontResult none = ResampleResultToDisc(r, n, PupilRadiusFromCentre(r), 1.5);
  EXPECT_EQ(CountMask(none.Mask), 4);  // (50, 8), (50, 92), (8, 50), (92, 50)
  EXPECT_NE(none.Mask[50][8], 0);
  EXPECT_NE(none.Mask[92][50], 0);
  const TWavefrontResult nanRatio = ResampleResultToDisc(r, n, PupilRadiusFromCentre(r), std::nan(""));
  EXPECT_EQ(CountMask(nanRatio.Mask), CountMask(ResampleResultToDisc(r, n, PupilRadiusFromCentre(r), 0).Mask));
}

TEST(SmoothWavefrontDisplayUnitTest, EdgePointTakesTheNearestPupilPixel) {
  // Pupil pixels only at columns 3 and 4 of row 2; the point (6.2, 2.1) has
  // no pupil neighbour, the ring of radius 2 around (6, 2) holds column 4.
  TDoubleImage img = CreateImage(10, 5, 0.0);
  TByteMask mask(10, 5, 0);
  img[2][3] = 30;
  img[2][4] = 40;
  mask[2][3] = mask[2][4] = 1;
  EXPECT_EQ(MaskedSample(img, mask, 6.2, 2.1), 40);
  // Bilinear among pupil neighbours only.
  EXPECT_DOUBLE_EQ(MaskedSample(img, mask, 3.25, 2.0), 32.5);
  EXPECT_DOUBLE_EQ(MaskedSample(img, mask, 3.25, 1.5), 32.5);
  EXPECT_EQ(MaskedSample(img, TByteMask(10, 5, 0), 3, 2), 0);
  EXPECT_EQ(MaskedSample(TDoubleImage{}, mask, 3, 2), 0);
}

TEST(SmoothWavefrontDisplayUnitTest, TinyPupilUsesTheFallbackRadius) {
  // A plus of five pixels round the middle: radius 1 from the centre, so
  // Rp = 0.28 x 51 = 14.28 and the disc spreads the ring search's values.
  TWavefrontResult r;
  r.SORMap = CreateImage(51, 51, 0.0);
  for (int y = 0; y < 51; ++y)
    for (int x = 0; x < 51; ++x) r.SORMap[y][x] = x;
  r.Mask = TByteMask(51, 51, 0);
  r.Mask[25][25] = r.Mask[24][25] = r.Mask[26][25] = r.Mask[25][24] = r.Mask[25][26] = 1;
  EXPECT_DOUBLE_EQ(PupilRadiusFromCentre(r), 1.0);
  const int n = 101;
  const TWavefrontResult d = ResampleResultToDisc(r, n, PupilRadiusFromCentre(r), 0);
  // u = 0.5 on the middle row: x = 25 + 7.14 -> the pupil pixel of column 26.
  EXPECT_EQ(d.SORMap[50][50 + 21], 26);
  EXPECT_EQ(d.SORMap[50][50 - 21], 24);
}

TEST(SmoothWavefrontDisplayUnitTest, SelectedMapOnlyWhenItFitsTheSORMap) {
  TWavefrontResult r = FlatResult(21, 9, 0, 1.0);
  r.ModalMap = CreateImage(21, 21, 2.0);
  TWavefrontResult d = ResampleResultToDisc(r, 64, PupilRadiusFromCentre(r), 0);
  ASSERT_EQ(d.ModalMap.Width(), 64);
  EXPECT_EQ(d.ModalMap[32][32], 2.0);
  // Empty or of another size: stays empty, so the views show the SOR map.
  for (TDoubleImage other : {TDoubleImage{}, CreateImage(20, 21, 2.0)}) {
    r.ModalMap = other;
    d = ResampleResultToDisc(r, 64, PupilRadiusFromCentre(r), 0);
    EXPECT_TRUE(d.ModalMap.Empty());
    d = ResampleResultPlain(r, 64);
    EXPECT_TRUE(d.ModalMap.Empty());
  }
}

TEST(SmoothWavefrontDisplayUnitTest, PlainResamplingHelpers) {
  TDoubleImage img = CreateImage(2, 2, 0.0);
  img[0][1] = 1;
  img[1][0] = 2;
  img[1][1] = 3;
  EXPECT_DOUBLE_EQ(InterpolateBilinear(img, 0.5, 0.5, -1), 1.5);
  EXPECT_DOUBLE_EQ(InterpolateBilinear(img, 9, -9, -1), 1);  // clamped to (1, 0)
  EXPECT_EQ(InterpolateBilinear(TDoubleImage{}, 0, 0, -1), -1);
  const TDoubleImage up = ResampleImageBilinear(img, 3, 0);
  EXPECT_DOUBLE_EQ(up[1][1], 1.5);
  EXPECT_DOUBLE_EQ(up[2][2], 3);
  EXPECT_EQ(ResampleImageBilinear(TDoubleImage{}, 1, 7.0), CreateImage(2, 2, 7.0));
  TByteMask m(3, 1, 0);
  m[0][2] = 1;
  const TByteMask mm = ResampleMaskNearest(m, 5, 0);
  EXPECT_EQ(mm.Width(), 5);
  EXPECT_EQ(mm[4][4], 1);
  EXPECT_EQ(mm[0][2], 0);  // round(2 x 2 / 4) = 1
  EXPECT_EQ(mm[0][3], 1);  // round(1.5) = 2
  EXPECT_EQ(FilledImage(3, 2, 1.5).Width(), 2);
  EXPECT_EQ(FilledImage(3, 2, 1.5).Height(), 3);
  EXPECT_TRUE(FilledImage(-1, 2, 0).Empty());
  // A one-row map falls back to plain resampling.
  TWavefrontResult row;
  row.SORMap = CreateImage(8, 1, 4.0);
  row.Mask = TByteMask(8, 1, 1);
  const TWavefrontResult p = ResampleResultToDisc(row, 16, 0, 0);
  EXPECT_EQ(p.SORMap.Width(), 16);
  EXPECT_EQ(p.Mask.Height(), 16);
  EXPECT_EQ(ResampleResultPlain(row, 0).SORMap.Width(), 8);
}

TEST(SmoothWavefrontDisplayUnitTest, DownsamplingAveragesBlocks) {
  TRGB24Image src = CreateRGB24Image(8, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) PutRGB24(RGB24Line(src, y), x, 200, 17, x < 4 ? 0 : 255);
  PutRGB24(RGB24Line(src, 0), 4, 200, 17, 254);  // one byte lower in the second block
  const TRGB24Image out = DownsampleRGB24(src, 2, 1);
  ASSERT_EQ(out.Width, 2);
  EXPECT_EQ(RGB24Line(out, 0)[0], 0);
  EXPECT_EQ(RGB24Line(out, 0)[1], 17);
  EXPECT_EQ(RGB24Line(out, 0)[2], 200);
  // 4079 / 16 = 254.94, in 16 bits 65519, whose upper byte is 255.
  EXPECT_EQ(RGB24Line(out, 0)[3], 255);
  EXPECT_EQ(OrvoErrorMessage([&] { DownsampleRGB24(CreateRGB24Image(1203, 800), 300, 200); }),
            "Star display: non-integral supersampling ratio.");
}

}  // namespace

namespace {

// The nearest-pixel fallback as a scan of the whole square of every ring
// (rows top to bottom, columns left to right, the first smallest distance
// wins): the walk along the ring's edge must pick the same pixel.
double SquareScanFallback(const TDoubleImage& image, const TByteMask& mask, double x, double y) {
  const int w = image.Width(), h = image.Height();
  const int cx = static_cast<int>(std::nearbyint(x)), cy = static_cast<int>(std::nearbyint(y));
  for (int ring = 1; ring <= std::max(w, h); ++ring) {
    double best = INFINITY, value = 0;
    bool found = false;
    for (int row = std::max(cy - ring, 0); row <= std::min(cy + ring, h - 1); ++row)
      for (int col = std::max(cx - ring, 0); col <= std::min(cx + ring, w - 1); ++col) {
        if (std::abs(col - cx) != ring && std::abs(row - cy) != ring) continue;
        if (row >= mask.Height() || col >= mask.Width() || mask[row][col] == 0) continue;
        const double d = (col - x) * (col - x) + (row - y) * (row - y);
        if (d < best) {
          best = d;
          value = image[row][col];
          found = true;
        }
      }
    if (found) return value;
  }
  return 0;
}

}  // namespace

// Sparse masks, points on and off the map, on half-pixel positions (ties
// between ring pixels) and far from every pupil pixel: the ring walk gives
// the value of the square scan, bit for bit.
TEST(SmoothWavefrontDisplayUnitTest, RingWalkPicksThePixelOfTheSquareScan) {
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  int fallbacks = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const int w = 5 + static_cast<int>(next() * 30), h = 5 + static_cast<int>(next() * 30);
    TDoubleImage image = CreateImage(w, h, 0.0);
    TByteMask mask(w, h, 0);
    const double density = trial % 4 == 0 ? 0.002 : 0.05;
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        image[r][c] = next() * 100 - 50;
        mask[r][c] = next() < density ? 1 : 0;
      }
    for (int k = 0; k < 60; ++k) {
      double x = next() * (w + 8) - 4, y = next() * (h + 8) - 4;
      // Ties between ring pixels: whole or half coordinates.
      if (k % 3 == 0) x = std::floor(x) + (k % 2 ? 0.5 : 0.0);
      if (k % 5 < 2) y = std::floor(y) + (k % 2 ? 0.0 : 0.5);
      const double got = MaskedSample(image, mask, x, y);
      const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      bool neighbour = false;
      for (int dy = 0; dy <= 1; ++dy)
        for (int dx = 0; dx <= 1; ++dx) {
          const int c = x0 + dx, r = y0 + dy;
          neighbour = neighbour || (r >= 0 && r < h && c >= 0 && c < w && mask[r][c] != 0);
        }
      if (neighbour) continue;  // the bilinear step, not the fallback
      ++fallbacks;
      const double want = SquareScanFallback(image, mask, x, y);
      EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << trial << ": (" << x << ", " << y << ") " << got
                                                          << " vs " << want;
    }
  }
  EXPECT_GT(fallbacks, 1000);
}

// A second draw of the same result at the same size takes the resampling of
// the first; another size, obstruction or map value resamples anew, and the
// cached grid is the plain resampling's to the bit.
TEST(SmoothWavefrontDisplayUnitTest, CachedResamplingIsReusedForTheSameDraw) {
  ClearSmoothDisplayCache();
  TWavefrontResult r = ZernikeResult(41, 18, 0.2, 4, 0, 30.0);
  r.ModalMap = r.SORMap;
  for (double& v : r.ModalMap) v *= 0.5;
  const double rp = PupilRadiusFromCentre(r);
  const auto first = ResampleResultToDiscCached(r, 128, rp, 0.2);
  const TWavefrontResult plain = ResampleResultToDisc(r, 128, rp, 0.2);
  EXPECT_EQ(first->SORMap, plain.SORMap);
  EXPECT_EQ(first->ModalMap, plain.ModalMap);
  EXPECT_EQ(first->Mask, plain.Mask);
  EXPECT_EQ(ResampleResultToDiscCached(r, 128, rp, 0.2), first);
  const auto other = ResampleResultToDiscCached(r, 96, rp, 0.2);  // a second view's size
  EXPECT_NE(other, first);
  EXPECT_EQ(ResampleResultToDiscCached(r, 128, rp, 0.2), first);  // both kept
  EXPECT_NE(ResampleResultToDiscCached(r, 128, rp, 0.3), first);
  TWavefrontResult changed = r;
  changed.ModalMap[20][20] += 1;
  const auto fresh = ResampleResultToDiscCached(changed, 128, rp, 0.2);
  EXPECT_EQ(fresh->ModalMap, ResampleResultToDisc(changed, 128, rp, 0.2).ModalMap);
  changed = r;
  changed.RMSIncluded = 1;
  EXPECT_EQ(ResampleResultToDiscCached(changed, 128, rp, 0.2)->RMSIncluded, 1);
  ClearSmoothDisplayCache();
}

// The interferogram of the same resampled grid and options is made once and
// equals a fresh one to the bit; other options, the other map or noise make
// a new one.
TEST(SmoothWavefrontDisplayUnitTest, InterferogramIntensityIsReusedForTheSameGrid) {
  ClearSmoothDisplayCache();
  TWavefrontResult r = ZernikeResult(41, 18, 0.2, 4, 0, 30.0);
  r.ModalMap = r.SORMap;
  for (double& v : r.ModalMap) v *= 0.5;
  const auto grid = ResampleResultToDiscCached(r, 128, PupilRadiusFromCentre(r), 0.2);
  TInterferogramOptions options = DefaultInterferogramOptions();
  options.NoiseLevel = 0;
  const auto first = SmoothInterferogramIntensityCached(grid, true, options);
  TDoubleImage fresh;
  GenerateInterferogram(grid->ModalMap, grid->Mask, options, fresh);
  EXPECT_EQ(*first, fresh);
  EXPECT_EQ(SmoothInterferogramIntensityCached(grid, true, options), first);
  const auto sor = SmoothInterferogramIntensityCached(grid, false, options);
  EXPECT_NE(sor, first);
  GenerateInterferogram(grid->SORMap, grid->Mask, options, fresh);
  EXPECT_EQ(*sor, fresh);
  options.TiltFringes += 1;
  EXPECT_NE(SmoothInterferogramIntensityCached(grid, false, options), sor);
  options.NoiseLevel = 0.1;
  const auto noisy = SmoothInterferogramIntensityCached(grid, false, options);
  EXPECT_NE(SmoothInterferogramIntensityCached(grid, false, options), noisy);
  ClearSmoothDisplayCache();
}
