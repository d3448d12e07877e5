/*
 * Checks the simulated interferogram in two stages: generating an intensity map from a wavefront
 * and its mask, and composing that map into a grey picture. Most wavefronts are flat or purely
 * defocused, so fringe counts and levels can be worked out by hand from contrast, mean level, tilt
 * and phase. Input checks are pinned by their messages, and the noise test relies on a bound
 * instead of exact values. The picture test uses a tiny map whose pixels can be followed to their
 * place in the output.
 */
#include "InterferogramUnit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "SyntheticResults.h"
#include "TestSupport.h"

namespace {

// Count of local maxima along a row's pupil samples.
int CountMaxima(const TDoubleImage& img, const TByteMask& mask, int row) {
  int n = 0;
  // The range leaves out both end columns so the neighbours exist, and all three samples must lie
  // in the pupil, so the mask edge never makes a false peak. The comparison is strict on the left
  // only, which counts a flat top of two samples once.
  for (int x = 1; x + 1 < img.Width(); ++x)
    if (mask[row][x] && mask[row][x - 1] && mask[row][x + 1] && img[row][x] > img[row][x - 1] &&
        img[row][x] >= img[row][x + 1])
      ++n;
  return n;
}

TEST(InterferogramUnitTest, DefaultsGiveFiveVerticalFringes) {
  const TInterferogramOptions o = DefaultInterferogramOptions();
  EXPECT_EQ(o.WavelengthNm, 632.8);
  EXPECT_EQ(o.TiltFringes, 5);
  EXPECT_EQ(o.Contrast, 0.95);
  EXPECT_EQ(o.MeanLevel, 127.5);
  EXPECT_TRUE(o.BlackOutside);
  EXPECT_FALSE(o.DoublePass);
  const TWavefrontResult r = FlatResult(201, 100, 0, 0.0);
  TDoubleImage in;
  GenerateInterferogram(r.SORMap, r.Mask, o, in);
  // Both start beyond any level expected here, so the first pupil sample replaces them.
  double hi = -1, lo = 1e9;
  for (int y = 0; y < 201; ++y)
    for (int x = 0; x < 201; ++x) {
      if (!r.Mask[y][x]) {
        EXPECT_EQ(in[y][x], 0);
        continue;
      }
      hi = std::max(hi, in[y][x]);
      lo = std::min(lo, in[y][x]);
      // Row 100 passes through the centre, where the disc is widest, so each column that meets the
      // pupil has a valid sample there to compare with.
      EXPECT_DOUBLE_EQ(in[y][x], in[100][x]);  // straight vertical fringes
    }
  // The extremes are mean x (1 ± contrast): 127.5 x 1.95 = 248.625 and 127.5 x 0.05 = 6.375.
  EXPECT_NEAR(hi, 127.5 * 1.95, 1e-9);
  EXPECT_NEAR(lo, 127.5 * 0.05, 1e-9);
  EXPECT_EQ(CountMaxima(in, r.Mask, 100), 5);
}

TEST(InterferogramUnitTest, NoTiltGivesUniformDiscAndDoublePassDoublesDefocus) {
  const TWavefrontResult flat = FlatResult(64, 30, 0, 0.0);
  TInterferogramOptions o = DefaultInterferogramOptions();
  o.TiltFringes = 0;
  o.PhaseDeg = 60;
  TDoubleImage in;
  GenerateInterferogram(flat.SORMap, flat.Mask, o, in);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (flat.Mask[y][x]) {
        // With no tilt each sample has the same phase, and cos 60° = 0.5 gives 1.475 x 127.5 =
        // 188.0625.
        EXPECT_NEAR(in[y][x], (1 + 0.95 * 0.5) * 127.5, 1e-9);
      }

  // One wave of defocus (rho^2 from 0 to 1 wave): dark rings along a radius.
  const double lambda = 632.8;
  const TWavefrontResult defocus = SyntheticResult(201, 100, 0, [&](double x, double y) {
    const double u = (x - 100) / 100, v = (y - 100) / 100;
    return lambda * (u * u + v * v);
  });
  // Puts the centre back on a bright maximum. Dark rings then fall where the path is an odd number
  // of half waves: at rho^2 = 0.5 in single pass, and at 0.25 and 0.75 in double pass, where the
  // path is doubled.
  o.PhaseDeg = 0;
  // Holds the options by reference, so the pass setting stays changed after each call.
  auto rings = [&](bool doublePass) {
    o.DoublePass = doublePass;
    GenerateInterferogram(defocus.SORMap, defocus.Mask, o, in);
    int minima = 0;
    for (int x = 101; x < 200; ++x)
      if (in[100][x] < in[100][x - 1] && in[100][x] <= in[100][x + 1]) ++minima;
    return minima;
  };
  EXPECT_EQ(rings(false), 1);
  EXPECT_EQ(rings(true), 2);
}

TEST(InterferogramUnitTest, InputChecks) {
  const TInterferogramOptions o = DefaultInterferogramOptions();
  TDoubleImage in;
  TWavefrontResult r = FlatResult(16, 6, 0, 0.0);
  r.SORMap[0][0] = std::nan("");  // outside the pupil, refused all the same
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateInterferogram(r.SORMap, r.Mask, o, in); }),
            "The wavefront contains an invalid NaN or Inf value.");
  // A refused input leaves the output image as it was, here still empty.
  EXPECT_TRUE(in.Empty());
  // Removes the NaN so that the cases below meet only their own fault.
  r.SORMap[0][0] = 0;
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateInterferogram(CreateImage(1, 5, 0.0), TByteMask(1, 5, 1), o, in); }),
            "The wavefront must be at least 2 × 2 pixels.");
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateInterferogram(r.SORMap, TByteMask(16, 15, 1), o, in); }),
            "The mask height does not match the wavefront.");
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateInterferogram(r.SORMap, TByteMask(15, 16, 1), o, in); }),
            "The mask width does not match the wavefront.");
  TInterferogramOptions bad = o;
  bad.WavelengthNm = 0;
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateInterferogram(r.SORMap, r.Mask, bad, in); }),
            "The wavelength for interferogram simulation must be greater than zero.");
  TByteMask one(16, 16, 0);
  // One pixel makes the mask non-empty yet gives no usable radius, a separate error from the empty
  // mask below.
  one[5][5] = 1;
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateInterferogram(r.SORMap, one, o, in); }),
            "The pupil-mask radius cannot be determined.");
  EXPECT_EQ(OrvoErrorMessage([&] { GenerateInterferogram(r.SORMap, TByteMask(16, 16, 0), o, in); }),
            "The pupil mask is empty.");
  EXPECT_EQ(OrvoErrorMessage([&] { ComposeInterferogramImage(r.SORMap, TByteMask(16, 15, 1), 10, 10, true); }),
            "The mask height does not match the wavefront.");
}

TEST(InterferogramUnitTest, NoiseAmplitudeUsesTheAbsoluteLevel) {
  const TWavefrontResult r = FlatResult(40, 18, 0, 0.0);
  TInterferogramOptions o = DefaultInterferogramOptions();
  o.TiltFringes = 0;
  // A negative level must act like +0.1. The noise then stays within 0.1 x 255 = 25.5 of the
  // noiseless level.
  o.NoiseLevel = -0.1;
  TDoubleImage in;
  GenerateInterferogram(r.SORMap, r.Mask, o, in);
  const double base = 1.95 * 127.5;
  double largest = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x)
      if (r.Mask[y][x]) largest = std::max(largest, std::fabs(in[y][x] - base));
  EXPECT_LE(largest, 25.5);
  EXPECT_GT(largest, 20);  // over a thousand draws some come close to the bound
}

TEST(InterferogramUnitTest, PictureSquareOutsideAndOwnSize) {
  // Intensity 4 x 4 with the mask set in the middle 2 x 2 only.
  TDoubleImage in = CreateImage(4, 4, 100.0);
  in[1][1] = 300;   // clamped to 255
  in[1][2] = 10.5;  // rounds to even: 10
  TByteMask mask(4, 4, 0);
  mask[1][1] = mask[1][2] = mask[2][1] = mask[2][2] = 1;
  // 12 x 8 picture: square of 8 at x = 2; each source pixel 2 x 2.
  TRGB24Image img = ComposeInterferogramImage(in, mask, 12, 8, false);
  // Reads the first of the three bytes of a pixel. It refers to the variable img, so it follows
  // later assignments.
  auto gray = [&](int x, int y) { return RGB24Line(img, y)[3 * x]; };
  EXPECT_EQ(gray(0, 0), 0);     // outside the square: black
  EXPECT_EQ(gray(11, 7), 0);
  EXPECT_EQ(gray(2, 0), 100);   // corner of the square, outside the pupil: the level shown
  EXPECT_EQ(gray(4, 2), 255);
  EXPECT_EQ(gray(6, 2), 10);
  img = ComposeInterferogramImage(in, mask, 12, 8, true);
  EXPECT_EQ(RGB24Line(img, 0)[3 * 2], 0);  // black outside the pupil
  // No client area: the intensity's own size.
  img = ComposeInterferogramImage(in, mask, 0, -1, true);
  EXPECT_EQ(img.Width, 4);
  EXPECT_EQ(img.Height, 4);
  // Byte 3 starts pixel 1 of the row, which at the map's own size is the sample of 300, clamped.
  EXPECT_EQ(RGB24Line(img, 1)[3], 255);
}

}  // namespace
