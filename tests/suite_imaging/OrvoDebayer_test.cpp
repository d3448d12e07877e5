/*
 * Checks Bayer pattern names, pixel colours and the bilinear and VNG demosaicing against slow
 * reference versions built straight from the formulas. Planes or mosaics go through
 * OrvoDebayerImage, and the result is compared with known values, the source planes or a
 * reference. ReferenceVng first runs ReferenceBilinear and then overwrites the inner pixels, so
 * the frame follows the bilinear rule in both. The references take their colours from
 * OrvoBayerColor, so the table of expected colours in PixelColours carries the other tests.
 */
#include "OrvoDebayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "TestSupport.h"

namespace {

// Whole-number samples from a seeded generator. Different seeds give different planes, so a value
// taken from the wrong plane is noticed.
TDoubleImage RandomPlane(int w, int h, std::uint64_t seed) {
  TOrvoRandom r;
  RandomInit(r, seed);
  TDoubleImage p(w, h, 0.0);
  for (double& v : p) v = std::floor(RandomUniform(r) * 1000.0);
  return p;
}

TEST(OrvoDebayer, PatternsAndNames) {
  EXPECT_TRUE(OrvoValidBayer("rggb"));
  for (const char* p : {"RGGB", "BGGR", "GRBG", "gbrg"}) EXPECT_TRUE(OrvoValidBayer(p)) << p;
  // Having four letters from the right set is not enough: RGBG and RRGB are refused because they
  // are none of the four accepted orders.
  for (const char* p : {"RGBG", "", "RGG", "RGGBX", "RRGB"}) EXPECT_FALSE(OrvoValidBayer(p)) << p;

  EXPECT_EQ(OrvoBayerModeFromName("gbrg"), obmGBRG);
  EXPECT_EQ(OrvoBayerModeFromName("MONO"), obmMono);
  EXPECT_EQ(OrvoBayerModeFromName("xtrans"), obmAuto);
  EXPECT_EQ(OrvoBayerModeFromName(""), obmAuto);
  // The round trip needs the enumerators to be consecutive, from obmAuto to obmGBRG; a mode added
  // outside that range would not be covered.
  for (int m = obmAuto; m <= obmGBRG; ++m)
    EXPECT_EQ(OrvoBayerModeFromName(OrvoBayerModeName(static_cast<TOrvoBayerMode>(m))), m);
  EXPECT_EQ(OrvoBayerModeName(obmRGGB), "RGGB");
  EXPECT_EQ(OrvoBayerModeName(obmAuto), "auto");

  EXPECT_EQ(OrvoDebayerMethodFromName("vng"), odmVNG);
  EXPECT_EQ(OrvoDebayerMethodFromName("VNG"), odmVNG);
  EXPECT_EQ(OrvoDebayerMethodFromName("ahd"), odmBilinear);
  EXPECT_EQ(OrvoDebayerMethodFromName(""), odmBilinear);
  EXPECT_EQ(OrvoDebayerMethodName(odmVNG), "VNG");
  EXPECT_EQ(OrvoDebayerMethodName(odmBilinear), "bilinear");
}

TEST(OrvoDebayer, PixelColours) {
  // Colours are 0 red, 1 green, 2 blue. The letter is picked by the parities of x plus x offset
  // and y plus y offset, so offset (1, 0) at pixel (0, 0) selects the second letter, green.
  EXPECT_EQ(OrvoBayerColor("RGGB", 0, 0, 0, 0), 0);
  EXPECT_EQ(OrvoBayerColor("RGGB", 0, 0, 1, 0), 1);
  EXPECT_EQ(OrvoBayerColor("RGGB", 0, 0, 0, 1), 1);
  EXPECT_EQ(OrvoBayerColor("RGGB", 0, 0, 1, 1), 2);
  EXPECT_EQ(OrvoBayerColor("rggb", 0, 0, 2, 2), 0);
  EXPECT_EQ(OrvoBayerColor("RGGB", 1, 0, 0, 0), 1);
  EXPECT_EQ(OrvoBayerColor("RGGB", 1, 1, 0, 0), 2);
  EXPECT_EQ(OrvoBayerColor("BGGR", 0, 0, 0, 0), 2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // An offset of -1 must act like 1, since only the parity counts; a plain % 2 would give -1
      // here.
      EXPECT_EQ(OrvoBayerColor("GRBG", -1, -1, x, y), OrvoBayerColor("GRBG", 1, 1, x, y));
      EXPECT_EQ(OrvoBayerColor("GRBG", -1, 0, x, y), OrvoBayerColor("GRBG", 1, 0, x, y));
    }
  EXPECT_EQ(OrvoBayerColor("RGGB", INT32_MAX, 0, 1, 0), 0);  // the sum wraps, its parity holds
  // Short patterns: a missing letter is green, nothing past the text is read.
  EXPECT_EQ(OrvoBayerColor("B", 0, 0, 0, 0), 2);
  EXPECT_EQ(OrvoBayerColor("B", 0, 0, 1, 1), 1);
  EXPECT_EQ(OrvoBayerColor("", 0, 0, 0, 0), 1);
}

TEST(OrvoDebayer, MosaicValuesStayInTheirPlanes) {
  const TDoubleImage r = RandomPlane(13, 11, 1), g = RandomPlane(13, 11, 2), b = RandomPlane(13, 11, 3);
  for (const char* pattern : {"RGGB", "BGGR", "GRBG", "GBRG"})
    for (TOrvoDebayerMethod method : {odmBilinear, odmVNG}) {
      SCOPED_TRACE(std::string(pattern) + " " + OrvoDebayerMethodName(method));
      // The offset (1, 0) is uneven on purpose: if the two offsets were swapped, pixel (1, 0) of
      // RGGB would be blue instead of red.
      const TDoubleImage mosaic = OrvoMosaicOf(r, g, b, pattern, 1, 0);
      TDoubleImage out[3];
      ASSERT_TRUE(OrvoDebayerImage(mosaic, pattern, 1, 0, method, out[0], out[1], out[2]));
      for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 13; ++x) {
          const int c = OrvoBayerColor(pattern, 1, 0, x, y);
          EXPECT_EQ(mosaic[y][x], (c == 0 ? r : c == 1 ? g : b)[y][x]);
          // The measured sample must pass through unchanged in its own colour plane; only the
          // other two colours are interpolated.
          EXPECT_EQ(out[c][y][x], mosaic[y][x]) << x << "," << y;
        }
    }
}

TEST(OrvoDebayer, ConstantMosaicGivesConstantPlanes) {
  const TDoubleImage mosaic(12, 9, 321.5);
  for (TOrvoDebayerMethod method : {odmBilinear, odmVNG}) {
    TDoubleImage r, g, b;
    ASSERT_TRUE(OrvoDebayerImage(mosaic, "GBRG", 0, 0, method, r, g, b));
    // Exact equality is fair, because sums and means of 321.5 have no rounding. For VNG the
    // gradients and the threshold are all 0, so directions equal to the threshold have to be
    // accepted.
    for (const TDoubleImage* p : {&r, &g, &b}) EXPECT_EQ(*p, mosaic);
  }
}

TEST(OrvoDebayer, SmallAndRefusedMosaics) {
  TDoubleImage tiny(2, 2, 0.0);
  tiny[0][0] = 10;  // R
  tiny[0][1] = 20;  // G
  tiny[1][0] = 30;  // G
  tiny[1][1] = 40;  // B
  TDoubleImage r, g, b;
  // A 2 x 2 image lies wholly in the VNG frame, so both methods must give the same planes.
  ASSERT_TRUE(OrvoDebayerImage(tiny, "RGGB", 0, 0, odmVNG, r, g, b));
  TDoubleImage r2, g2, b2;
  ASSERT_TRUE(OrvoDebayerImage(tiny, "RGGB", 0, 0, odmBilinear, r2, g2, b2));
  EXPECT_EQ(r, r2);
  EXPECT_EQ(g, g2);
  EXPECT_EQ(b, b2);
  // Corner (0, 0): blue is the one blue pixel, green the mean of the two.
  EXPECT_EQ(r[0][0], 10.0);
  EXPECT_EQ(g[0][0], 25.0);
  EXPECT_EQ(b[0][0], 40.0);

  for (const TDoubleImage& bad : {TDoubleImage(1, 8, 1.0), TDoubleImage(8, 1, 1.0), TDoubleImage()}) {
    // The outputs are filled first, so finding them empty shows that the refused call cleared
    // them.
    r = g = b = tiny;
    EXPECT_FALSE(OrvoDebayerImage(bad, "RGGB", 0, 0, odmBilinear, r, g, b));
    EXPECT_TRUE(r.Empty() && g.Empty() && b.Empty());
  }
  r = tiny;
  EXPECT_FALSE(OrvoDebayerImage(TDoubleImage(8, 8, 1.0), "RGBG", 0, 0, odmVNG, r, g, b));
  EXPECT_TRUE(r.Empty());

  ExpectOrvoError([] { OrvoMosaicOf(TDoubleImage(4, 4, 1.0), TDoubleImage(4, 3, 1.0), TDoubleImage(4, 4, 1.0), "RGGB", 0, 0); },
                  "The green and blue planes must be at least as large as the red plane.");
}

// One VNG pixel worked out from the formulas. RGGB mosaic
// M(x, y) = 10 x + y^2 + (0 red, 5 green, 11 blue); the blue pixel p = (3, 3)
// holds 50. Gradients N..NW: 40, 80, 56, 80, 40, 136, 24, 120; threshold
// 1.5 * 24 + 0.5 * (136 - 24) = 92, so SE and NW drop out. Block means
// (red, green, blue; the centre entered twice for blue):
//   N (34, 39.8, 47 1/3), E (50, 54.8, 56 2/3), S (46, 51.8, 55 1/3),
//   W (30, 34.8, 43 1/3), NE (44, 49.5, 54.8), SW (36, 41.5, 48.4).
// Sums: red 240, green 272.2, blue 4588/15; over 6 directions
// red = 50 + (240 - 4588/15) / 6 = 1756/45, green = 50 + (272.2 - 4588/15) / 6 = 799/18.
TEST(OrvoDebayer, VngPixelByHand) {
  TDoubleImage mosaic(7, 7, 0.0);
  const double offset[3] = {0.0, 5.0, 11.0};
  // Red, green and blue get different offsets, so the three colours cannot be mixed up without
  // changing the result.
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) mosaic[y][x] = 10.0 * x + y * y + offset[OrvoBayerColor("RGGB", 0, 0, x, y)];
  TDoubleImage r, g, b;
  ASSERT_TRUE(OrvoDebayerImage(mosaic, "RGGB", 0, 0, odmVNG, r, g, b));
  EXPECT_EQ(b[3][3], 50.0);
  EXPECT_NEAR(r[3][3], 1756.0 / 45.0, 1e-12);
  EXPECT_NEAR(g[3][3], 799.0 / 18.0, 1e-12);
  // Pixel (2, 3) lies in the 3-pixel frame and is demosaiced bilinearly.
  TDoubleImage r2, g2, b2;
  ASSERT_TRUE(OrvoDebayerImage(mosaic, "RGGB", 0, 0, odmBilinear, r2, g2, b2));
  // A 7 x 7 mosaic has exactly one pixel outside the frame, (3, 3). There the bilinear red is (24
  // + 44 + 36 + 56) / 4 = 40, against about 39.02 from VNG, so the last check shows VNG really
  // ran.
  EXPECT_EQ(r[3][2], r2[3][2]);
  EXPECT_NE(r[3][3], r2[3][3]);
}

}  // namespace

namespace {

// The bilinear step exactly as described, over the clipped 3 x 3
// neighbourhood of every pixel.
void ReferenceBilinear(const TDoubleImage& m, const std::string& pattern, int xo, int yo, TDoubleImage out[3]) {
  const int w = m.Width(), h = m.Height();
  for (int k = 0; k < 3; ++k) out[k] = TDoubleImage(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double sum[3] = {0, 0, 0};
      int count[3] = {0, 0, 0};
      // Limiting the window shrinks it at the borders, so a corner averages over 4 pixels instead
      // of 9, with no mirrored or repeated samples.
      for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
        for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
          const int k = OrvoBayerColor(pattern, xo, yo, xx, yy);
          sum[k] += m[yy][xx];
          ++count[k];
        }
      const int c = OrvoBayerColor(pattern, xo, yo, x, y);
      // A pixel's own colour keeps the measured value, although it was also summed. The zero count
      // matters just for images one pixel wide or high; from 2 x 2 up, each window holds the three
      // colours.
      for (int k = 0; k < 3; ++k) out[k][y][x] = (k == c || count[k] == 0) ? m[y][x] : sum[k] / count[k];
    }
}

TEST(OrvoDebayer, BilinearMatchesTheStepEverywhere) {
  TOrvoRandom r;
  RandomInit(r, 4);
  TDoubleImage m(11, 8, 0.0);
  for (double& v : m) v = RandomGauss(r) * 1000.0;
  for (const char* pattern : {"RGGB", "bggr", "GRBG", "GBRG"})
    for (int xo : {0, 1, -1})
      for (int yo : {0, 1}) {
        TDoubleImage want[3], got[3];
        ReferenceBilinear(m, pattern, xo, yo, want);
        ASSERT_TRUE(OrvoDebayerImage(m, pattern, xo, yo, odmBilinear, got[0], got[1], got[2]));
        // There is no tolerance, so even a different order of summation could fail here through
        // rounding.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << pattern << " " << xo << " " << yo << " plane " << k;
      }
}

}  // namespace

namespace {

// VNG exactly as described, with every colour looked up by OrvoBayerColor;
// the frame is left to the bilinear reference.
void ReferenceVng(const TDoubleImage& m, const std::string& pattern, int xo, int yo, TDoubleImage out[3]) {
  ReferenceBilinear(m, pattern, xo, yo, out);
  const int w = m.Width(), h = m.Height();
  const int dir[8][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}};
  // The 3-pixel margin is needed by the diagonals: for direction (1, -1) the sample at (2 * ux +
  // nx, 2 * uy + ny) is (3, -1), three columns away.
  for (int y = 3; y < h - 3; ++y)
    for (int x = 3; x < w - 3; ++x) {
      auto M = [&](int dx, int dy) { return m[y + dy][x + dx]; };
      const double v = M(0, 0);
      const int c = OrvoBayerColor(pattern, xo, yo, x, y);
      double g[8], lo = 1e300, hi = -1e300;
      for (int d = 0; d < 8; ++d) {
        // (nx, ny) is the direction turned by a quarter, used to reach the parallel lines on both
        // sides.
        const int ux = dir[d][0], uy = dir[d][1], nx = -uy, ny = ux;
        // The two samples in each difference lie 2 * (ux, uy) apart and so have the same filter
        // colour. The gradient then measures brightness change and not the step between colours.
        g[d] = std::fabs(M(ux, uy) - M(-ux, -uy)) + std::fabs(M(2 * ux, 2 * uy) - v) +
               0.5 * (std::fabs(M(ux + nx, uy + ny) - M(-ux + nx, -uy + ny)) +
                      std::fabs(M(ux - nx, uy - ny) - M(-ux - nx, -uy - ny))) +
               0.5 * (std::fabs(M(2 * ux + nx, 2 * uy + ny) - M(nx, ny)) +
                      std::fabs(M(2 * ux - nx, 2 * uy - ny) - M(-nx, -ny)));
        lo = std::min(lo, g[d]);
        hi = std::max(hi, g[d]);
      }
      // Equals lo + hi / 2, which is never below lo, so the smoothest direction passes and n is at
      // least 1 in the division below. With 24 and 136 it gives 36 + 56 = 92.
      const double t = 1.5 * lo + 0.5 * (hi - lo);
      double sum[3] = {0, 0, 0};
      int n = 0;
      for (int d = 0; d < 8; ++d) {
        if (!(g[d] <= t)) continue;
        ++n;
        double bs[3] = {0, 0, 0};
        int bc[3] = {0, 0, 0};
        // The 3 x 3 block around the neighbour also contains the centre pixel, so starting with v
        // counts it twice. For N in the hand-worked example, blue is (50 + 42 + 50) / 3 = 47 1/3.
        bs[c] = v;
        bc[c] = 1;
        for (int yy = y + dir[d][1] - 1; yy <= y + dir[d][1] + 1; ++yy)
          for (int xx = x + dir[d][0] - 1; xx <= x + dir[d][0] + 1; ++xx) {
            const int k = OrvoBayerColor(pattern, xo, yo, xx, yy);
            bs[k] += m[yy][xx];
            ++bc[k];
          }
        for (int k = 0; k < 3; ++k)
          if (bc[k] > 0) sum[k] += bs[k] / bc[k];
      }
      // Adds the mean colour difference over the accepted directions to the measured value, rather
      // than using the other colour's mean directly.
      for (int k = 0; k < 3; ++k) out[k][y][x] = k == c ? v : v + (sum[k] - sum[c]) / n;
    }
}

TEST(OrvoDebayer, VngMatchesTheStepEverywhere) {
  TOrvoRandom r;
  RandomInit(r, 8);
  TDoubleImage m(14, 11, 0.0);
  // Jumps of 100 to 300 between neighbours spread the gradients widely, so the threshold has
  // directions to reject; flat data would accept them all.
  for (double& v : m) v = std::floor(RandomUniform(r) * 4.0) * 100.0 + RandomGauss(r);  // edges and noise
  for (const char* pattern : {"RGGB", "BGGR", "grbg", "GBRG"})
    for (int xo : {0, 1, -1})
      for (int yo : {0, 1}) {
        TDoubleImage want[3], got[3];
        ReferenceVng(m, pattern, xo, yo, want);
        ASSERT_TRUE(OrvoDebayerImage(m, pattern, xo, yo, odmVNG, got[0], got[1], got[2]));
        // Exact again, so the order in which directions and samples are added is part of what this
        // test holds fixed. On 14 x 11 pixels, 8 x 5 are true VNG results and the rest are the
        // bilinear frame.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(got[k], want[k]) << pattern << " " << xo << " " << yo << " plane " << k;
      }
}

}  // namespace
