#include "RoddierAdvancedModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <thread>

#include "ComplexMathUnit.h"
#include "FitsFixtures.h"
#include "ParallelWork.h"
#include "PairSimulator.h"
#include "RoddierProfiler.h"
#include "RoddierZernike.h"
#include "SyntheticWavefront.h"

namespace {

// Restores the subsample setting after a test that changes it.
class Model : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = DMPixelSubsamples.load(); }
  void TearDown() override { DMPixelSubsamples = saved_; }

 private:
  std::int32_t saved_ = 2;
};

TEST_F(Model, PixelSubsampleSetting) {
  struct TCase {
    const char* text;  // nullptr: unset
    std::int32_t want;
  };
  const std::int32_t d = kDefaultDMPixelSubsamples;
  const TCase cases[] = {{nullptr, d}, {"3", 3}, {" 5 ", 5}, {"12", 8}, {"0", 1}, {"-4", 1},
                         {"two", d}, {"2.5", d}, {"99999999999", 8}};
  for (const TCase& c : cases) {
    if (c.text)
      setenv("RODDIER_DM_PIXEL_SUBSAMPLES", c.text, 1);
    else
      unsetenv("RODDIER_DM_PIXEL_SUBSAMPLES");
    DMPixelSubsamples = -7;
    DMPixelSubsamplesInit();
    EXPECT_EQ(DMPixelSubsamples.load(), c.want) << (c.text ? c.text : "(unset)");
  }
  unsetenv("RODDIER_DM_PIXEL_SUBSAMPLES");
}

TEST_F(Model, FactorialAndZernikeValues) {
  EXPECT_EQ(DMFactorial(-1), 1.0);
  EXPECT_EQ(DMFactorial(0), 1.0);
  EXPECT_EQ(DMFactorial(1), 1.0);
  EXPECT_EQ(DMFactorial(5), 120.0);
  EXPECT_EQ(DMFactorial(13), 6227020800.0);
  // Against the closed forms written out by hand (x to the right, y down).
  const int modes[][2] = {{2, -2}, {2, 0}, {2, 2}, {3, -1}, {3, 3}, {4, 0}, {4, -4}, {6, 2}};
  for (auto [n, m] : modes)
    for (double x : {-0.7, 0.0, 0.35})
      for (double y : {-0.2, 0.5})
        EXPECT_NEAR(DMZernikeValue(n, m, x, y), HandZernike(n, m, x, y, 0.0, 0.0, 1.0), 1e-12) << n << "," << m;
  // Above n = 12 the recurrence: Z(14, 0) at the rim is sqrt(15).
  EXPECT_NEAR(DMZernikeValue(14, 0, 0.6, 0.8), std::sqrt(15.0), 1e-9);
}

void MaskList(const TByteMask& mask, TIntArray& x, TIntArray& y) {
  x.clear();
  y.clear();
  for (int r = 0; r < mask.Height(); ++r)
    for (int c = 0; c < mask.Width(); ++c)
      if (mask[r][c]) {
        x.push_back(c);
        y.push_back(r);
      }
}

TEST_F(Model, BasisModesAndOrthonormality) {
  const TByteMask mask = MakeAnnularMask(48, 40, 23.5, 19.5, 17.0, 5.0);
  TIntArray x, y;
  MaskList(mask, x, y);
  TModes modes;
  BuildDMBasis(modes, mask, 2, false, x, y);
  ASSERT_EQ(modes.size(), 2u);
  EXPECT_EQ(modes[0].M, -2);
  EXPECT_EQ(modes[1].M, 2);
  BuildDMBasis(modes, mask, 2, true, x, y);
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_EQ(modes[1].N, 2);
  EXPECT_EQ(modes[1].M, 0);

  BuildDMBasis(modes, mask, 4, false, x, y);
  const int want[][2] = {{2, -2}, {2, 2}, {3, -3}, {3, -1}, {3, 1}, {3, 3}, {4, -4}, {4, -2}, {4, 0}, {4, 2}, {4, 4}};
  ASSERT_EQ(modes.size(), 11u);
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(modes[i].N, want[i][0]);
    EXPECT_EQ(modes[i].M, want[i][1]);
  }
  const double count = static_cast<double>(x.size());
  for (std::size_t a = 0; a < modes.size(); ++a) {
    double mean = 0, outside = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mean += modes[a].Values[y[i]][x[i]];
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 48; ++c)
        if (!mask[r][c]) outside += std::fabs(modes[a].Values[r][c]);
    EXPECT_NEAR(mean / count, 0.0, 1e-12) << a;
    EXPECT_EQ(outside, 0.0);
    for (std::size_t b = a; b < modes.size(); ++b) {
      double dot = 0;
      for (std::size_t i = 0; i < x.size(); ++i) dot += modes[a].Values[y[i]][x[i]] * modes[b].Values[y[i]][x[i]];
      EXPECT_NEAR(dot / count, a == b ? 1.0 : 0.0, 1e-12) << a << "," << b;
    }
  }
  // With the tilt: the two tilt modes first, pure tilt, the others as before
  // (orthogonal to them, so the same span of n = 2 .. 4 over the tilt).
  TModes tilted;
  BuildDMBasis(tilted, mask, 4, false, x, y, true);
  ASSERT_EQ(tilted.size(), 13u);
  EXPECT_EQ(tilted[0].N, 1);
  EXPECT_EQ(tilted[0].M, -1);
  EXPECT_EQ(tilted[1].N, 1);
  EXPECT_EQ(tilted[1].M, 1);
  EXPECT_EQ(tilted[2].N, 2);
  EXPECT_EQ(tilted[2].M, -2);
  double mean = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mean += x[i];
  mean /= count;
  double sq = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sq += (x[i] - mean) * (x[i] - mean);
  for (std::size_t i = 0; i < x.size(); ++i)
    EXPECT_NEAR(tilted[1].Values[y[i]][x[i]], (x[i] - mean) / std::sqrt(sq / count), 1e-9);
  for (std::size_t a = 0; a < tilted.size(); ++a)
    for (std::size_t b : {0u, 1u}) {
      double dot = 0;
      for (std::size_t i = 0; i < x.size(); ++i) dot += tilted[a].Values[y[i]][x[i]] * tilted[b].Values[y[i]][x[i]];
      EXPECT_NEAR(dot / count, a == b ? 1.0 : 0.0, 1e-12) << a << "," << b;
    }
  EXPECT_EQ(OrvoErrorMessage([&] { BuildDMBasis(modes, mask, 4, false, {}, {}); }), "Empty pupil.");
  // Three pixels leave two dimensions after the mean: the third mode is singular.
  EXPECT_EQ(OrvoErrorMessage([&] { BuildDMBasis(modes, mask, 3, false, {10, 20, 30}, {10, 12, 30}); }),
            "Singular advanced basis.");
}

// 50 mm aperture sampled every 12.5 mm (two steps to the rim) on an 8 x 8
// grid; 500 nm and f = 1000 mm give a detector step of 5 um, so 6.5 um
// pixels span 1.3 FFT samples.
struct TTinyGeometry {
  TRoddierInstrument instrument{50.0, 1000.0, 6.5, 1.0, 500.0, 0.2};
  TRoddierCalibration calibration;
  TAdvancedOptions options = DefaultAdvancedOptions();
  TTinyGeometry() {
    calibration.EffectivePixelUm = 6.5;
    calibration.DiscRadiusPx = 2.0;
    calibration.DefocusMm = 0.2;
  }
};

TEST_F(Model, PupilGeometry) {
  TTinyGeometry g;
  DMPixelSubsamples = 1;
  TSimContext ctx;
  BuildSimContext(ctx, 5, 5, TByteMask(5, 5, 1), g.calibration, g.instrument, 12.5, 8, 1, g.options, false);
  EXPECT_EQ(ctx.Grid, 8);
  EXPECT_EQ(ctx.Width, 5);
  EXPECT_EQ(ctx.WavelengthNm, 500.0);
  ASSERT_EQ(ctx.SampleCount, 13);  // offsets (a, b) of the grid point (4, 4) with a^2 + b^2 <= 4
  EXPECT_EQ(ctx.GridIndex.size(), 13u);
  EXPECT_EQ(ctx.Scratch.size(), 25u);
  EXPECT_EQ(ctx.Subsamples, 1);
  bool sawLastColumn = false;
  for (int s = 0; s < ctx.SampleCount; ++s) {
    const int j = ctx.GridIndex[s] / 8, k = ctx.GridIndex[s] % 8;
    const double px = (k - 4) * 0.5 * 2.0 + 2.0, py = (j - 4) * 0.5 * 2.0 + 2.0;  // x R + (W - 1) / 2
    if (px >= 4.0 || py >= 4.0) {
      // On the last column or row: no bilinear cell, wavefront 0.
      EXPECT_EQ(ctx.MapX0[s], -1);
      EXPECT_EQ(ctx.MapY0[s], -1);
      EXPECT_EQ(ctx.MapFracX[s], 0.0);
      EXPECT_EQ(ctx.MapFracY[s], 0.0);
      sawLastColumn = sawLastColumn || (px == 4.0 && py == 2.0);
    } else {
      EXPECT_EQ(ctx.MapX0[s], static_cast<int>(px)) << s;
      EXPECT_EQ(ctx.MapY0[s], static_cast<int>(py)) << s;
    }
  }
  EXPECT_TRUE(sawLastColumn);

  // The obstruction removes the centre; the mask removes what it does not
  // cover unless the mask is ignored.
  g.calibration.Obstruction = 0.3;
  BuildSimContext(ctx, 5, 5, TByteMask(5, 5, 1), g.calibration, g.instrument, 12.5, 8, 1, g.options, false);
  EXPECT_EQ(ctx.SampleCount, 12);
  TByteMask half(5, 5, 1);
  for (int r = 0; r < 5; ++r) half[r][4] = half[r][3] = 0;
  BuildSimContext(ctx, 5, 5, half, g.calibration, g.instrument, 12.5, 8, 1, g.options, false);
  EXPECT_EQ(ctx.SampleCount, 8);  // columns 0 .. 2 of the map
  BuildSimContext(ctx, 5, 5, half, g.calibration, g.instrument, 12.5, 8, 1, g.options, true);
  EXPECT_EQ(ctx.SampleCount, 12);
}

TEST_F(Model, RimSamplesReadNoPixelOutsideTheMask) {
  // R = 2.2: pupil samples at map positions 2 + 1.1 a. The mask (radius 2.2)
  // holds the centre block and the four pixels 2 px out.
  TTinyGeometry g;
  g.calibration.DiscRadiusPx = 2.2;
  const TByteMask mask = MakeCircularMask(5, 5, 2.0, 2.0, 2.2);
  ASSERT_EQ(MaskPixelArea(mask), 13.0);
  auto sample = [](const TSimContext& ctx, int a, int b) {
    for (int s = 0; s < ctx.SampleCount; ++s)
      if (ctx.GridIndex[s] == (4 + b) * 8 + 4 + a) return s;
    return -1;
  };
  TSimContext honoured, ignored;
  BuildSimContext(honoured, 5, 5, mask, g.calibration, g.instrument, 12.5, 8, 1, g.options, false);
  BuildSimContext(ignored, 5, 5, mask, g.calibration, g.instrument, 12.5, 8, 1, g.options, true);
  // The centre's cell (2..3, 2..3) lies in the mask: bilinear as usual.
  int s = sample(honoured, 0, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(honoured.MapX0[s], 2);
  EXPECT_EQ(honoured.MapFracX[s], 0.0);
  // (3.1, 2): the cell reaches (4, 3), outside the mask, so the sample takes
  // the value of its own pixel (3, 2); with the mask ignored it stays
  // bilinear.
  s = sample(honoured, 1, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(honoured.MapX0[s], 3);
  EXPECT_EQ(honoured.MapY0[s], 2);
  EXPECT_EQ(honoured.MapFracX[s], 0.0);
  EXPECT_EQ(honoured.MapFracY[s], 0.0);
  s = sample(ignored, 1, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(ignored.MapX0[s], 3);
  EXPECT_NEAR(ignored.MapFracX[s], 0.1, 1e-12);
  // (0.9, 0.9) rounds to (1, 1) in the mask; its cell holds (0, 0).
  s = sample(honoured, -1, -1);
  ASSERT_GE(s, 0);
  EXPECT_EQ(honoured.MapX0[s], 1);
  EXPECT_EQ(honoured.MapY0[s], 1);
  EXPECT_EQ(honoured.MapFracX[s], 0.0);
  // (4.2, 2) on the last column has no cell: wavefront 0 in both.
  s = sample(honoured, 2, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(honoured.MapX0[s], -1);
  EXPECT_EQ(ignored.MapX0[sample(ignored, 2, 0)], -1);

  // So a value outside the mask never reaches the simulated image.
  DMPixelSubsamples = 1;
  BuildSimContext(honoured, 5, 5, mask, g.calibration, g.instrument, 12.5, 8, 1, g.options, false);
  TDoubleImage wf = CreateImage(5, 5, 0.0);
  SimulatePlane(honoured, 1, wf);
  const TDoubleVector flat = honoured.Scratch;
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      if (!mask[y][x]) wf[y][x] = 123.0;
  SimulatePlane(honoured, 1, wf);
  EXPECT_EQ(honoured.Scratch, flat);
}

TEST_F(Model, DetectorSampling) {
  TTinyGeometry g;
  DMPixelSubsamples = 1;
  TSimContext ctx;
  BuildSimContext(ctx, 5, 5, TByteMask(5, 5, 1), g.calibration, g.instrument, 12.5, 8, 1, g.options, false);
  // EXTRA, m = 1: pixel centres at -2.6, -1.3, 0, 1.3, 2.6 FFT samples; the
  // optical axis is the map centre and negative indices wrap to N - 1 and below.
  const TSimPlane& e = ctx.Planes[1];
  const int col0[] = {5, 6, 0, 1, 2}, col1[] = {6, 7, 1, 2, 3};
  const double frac[] = {0.4, 0.7, 0.0, 0.3, 0.6};
  for (int k = 0; k < 5; ++k) {
    const int i = 2 * 5 + k;  // row 2: Y = 0
    EXPECT_EQ(e.Corner00[i], col0[k]) << k;
    EXPECT_EQ(e.Corner10[i], col1[k]) << k;
    EXPECT_EQ(e.Corner01[i], 8 + col0[k]) << k;
    EXPECT_EQ(e.Corner11[i], 8 + col1[k]) << k;
    EXPECT_NEAR(e.FracX[i], frac[k], 1e-9) << k;
    EXPECT_NEAR(e.FracY[i], 0.0, 1e-12) << k;
  }
  // Row 0 of EXTRA reads FFT rows 5 and 6; INTRA is point-reflected.
  EXPECT_EQ(e.Corner00[0], 8 * 5 + 5);
  const TSimPlane& in = ctx.Planes[0];
  EXPECT_EQ(in.Corner00[0], 8 * 2 + 2);  // pixel (0, 0) reads +2.6, +2.6
  EXPECT_NEAR(in.FracX[0], 0.6, 1e-9);
  EXPECT_EQ(in.Corner00[24], 8 * 5 + 5);  // pixel (4, 4) reads -2.6, -2.6
  // Paraxial defocus: (A / 2)^2 D / (2 f^2) r^2 = 625 x 200000 / 2e6 r^2 nm,
  // of opposite signs in the two planes.
  for (int s = 0; s < ctx.SampleCount; ++s) {
    const int j = ctx.GridIndex[s] / 8, k = ctx.GridIndex[s] % 8;
    const double r2 = ((k - 4) * (k - 4) + (j - 4) * (j - 4)) * 0.25;
    EXPECT_NEAR(e.DefocusOpdNm[s], 62.5 * r2, 1e-9);
    EXPECT_NEAR(in.DefocusOpdNm[s], -62.5 * r2, 1e-9);
  }

  // m = 2: four samples per pixel at +-0.25 px, in row-major order.
  DMPixelSubsamples = 2;
  BuildSimContext(ctx, 5, 5, TByteMask(5, 5, 1), g.calibration, g.instrument, 12.5, 8, 1, g.options, false);
  ASSERT_EQ(ctx.Subsamples, 2);
  const TSimPlane& e2 = ctx.Planes[1];
  ASSERT_EQ(e2.FracX.size(), 100u);
  const int centre = (2 * 5 + 2) * 4;  // pixel (2, 2)
  const double xs[] = {-0.325, 0.325, -0.325, 0.325}, ys[] = {-0.325, -0.325, 0.325, 0.325};
  for (int q = 0; q < 4; ++q) {
    const double fx = xs[q] - std::floor(xs[q]), fy = ys[q] - std::floor(ys[q]);
    EXPECT_NEAR(e2.FracX[centre + q], fx, 1e-9) << q;
    EXPECT_NEAR(e2.FracY[centre + q], fy, 1e-9) << q;
    EXPECT_EQ(e2.Corner00[centre + q], 8 * (ys[q] < 0 ? 7 : 0) + (xs[q] < 0 ? 7 : 0)) << q;
  }
}

// The model against a direct evaluation of its definition: the pupil field
// transformed by a naive DFT, the intensity interpolated at each subsample.
TEST_F(Model, EqualsNaiveDftOnATinyGrid) {
  const int n = 16, w = 12, h = 12, m = 2;
  TRoddierInstrument ins{200.0, 1000.0, 1.2, 1.0, 550.0, 0.1};
  TRoddierCalibration cal;
  cal.EffectivePixelUm = 1.2;
  cal.DiscRadiusPx = 4.0;
  cal.DefocusMm = 0.1;
  cal.Obstruction = 0.2;
  TAdvancedOptions o = DefaultAdvancedOptions();
  o.ExtraDefocusMm = 0.13;
  o.IntraSamplingScale = 1.1;
  const double dx = 20.0;
  DMPixelSubsamples = m;
  TSimContext ctx;
  BuildSimContext(ctx, w, h, TByteMask(w, h, 1), cal, ins, dx, n, 1, o, false);
  ASSERT_GT(ctx.SampleCount, 40);

  TDoubleImage wf(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      wf[y][x] = 90.0 * HandZernike(3, 1, x, y, 5.5, 5.5, 4.0) + 60.0 * HandZernike(2, -2, x, y, 5.5, 5.5, 4.0);

  const double delta = 550e-6 * 1000.0 / (n * dx) * 1000.0;
  for (int plane = 0; plane < 2; ++plane) {
    const double sigma = plane == 0 ? -1.0 : 1.0;
    const double d = plane == 0 ? 0.1 : 0.13;
    const double t = plane == 0 ? 1.1 : 1.0;
    std::vector<std::complex<double>> field(n * n);
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        const double x = (k - n / 2) * dx / 100.0, y = (j - n / 2) * dx / 100.0;
        const double r2 = x * x + y * y;
        if (r2 > 1.0 || r2 < 0.04) continue;
        const double px = x * 4.0 + 5.5, py = y * 4.0 + 5.5;
        double v = 0.0;
        if (px >= 0 && py >= 0 && px < w - 1 && py < h - 1) {
          const int x0 = static_cast<int>(px), y0 = static_cast<int>(py);
          const double a = px - x0, b = py - y0;
          v = (1 - b) * ((1 - a) * wf[y0][x0] + a * wf[y0][x0 + 1]) + b * ((1 - a) * wf[y0 + 1][x0] + a * wf[y0 + 1][x0 + 1]);
        }
        const double opd = sigma * d * 1e6 * 100.0 * 100.0 / (2.0 * 1000.0 * 1000.0) * r2;
        field[j * n + k] = std::polar(1.0, 2.0 * M_PI * (v + opd) / 550.0);
      }
    std::vector<double> intensity(n * n);
    for (int u = 0; u < n; ++u)
      for (int v = 0; v < n; ++v) {
        std::complex<double> sum = 0.0;
        for (int j = 0; j < n; ++j)
          for (int k = 0; k < n; ++k) sum += field[j * n + k] * std::polar(1.0, -2.0 * M_PI * (u * j + v * k) / n);
        intensity[u * n + v] = std::norm(sum);
      }
    auto at = [&](long long r, long long c) { return intensity[((r % n + n) % n) * n + (c % n + n) % n]; };

    const double flux = SimulatePlane(ctx, plane, wf);
    double total = 0.0, worst = 0.0, peak = 0.0;
    for (int j = 0; j < h; ++j)
      for (int k = 0; k < w; ++k) {
        double sum = 0.0;
        for (int l = 0; l < m; ++l)
          for (int q = 0; q < m; ++q) {
            const double u = k - 0.5 + (q + 0.5) / m, v = j - 0.5 + (l + 0.5) / m;
            const double fx = sigma * (u - 5.5) * 1.2 * t / delta, fy = sigma * (v - 5.5) * 1.2 * t / delta;
            const double ix = std::floor(fx), iy = std::floor(fy);
            const double a = fx - ix, b = fy - iy;
            const long long c0 = static_cast<long long>(ix), r0 = static_cast<long long>(iy);
            sum += (1 - b) * ((1 - a) * at(r0, c0) + a * at(r0, c0 + 1)) + b * ((1 - a) * at(r0 + 1, c0) + a * at(r0 + 1, c0 + 1));
          }
        const double want = sum / (m * m);
        total += want;
        peak = std::max(peak, want);
        worst = std::max(worst, std::fabs(ctx.Scratch[j * w + k] - want));
      }
    EXPECT_LT(worst, 1e-9 * peak) << "plane " << plane;
    EXPECT_NEAR(flux, total, 1e-9 * total) << "plane " << plane;
  }
}

struct TDisc {
  double cx = 0, cy = 0, radius = 0;
};

// Centroid, and the radius of the area above a quarter of the level of the
// inner disc (at the geometric edge of a Fresnel edge pattern the intensity
// is a quarter of the lit level).
TDisc MeasureDisc(const TDoubleImage& img, double nominalRadius) {
  double sum = 0, sx = 0, sy = 0;
  std::vector<double> inner;
  const double c = (img.Width() - 1) / 2.0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      sum += img[y][x];
      sx += img[y][x] * x;
      sy += img[y][x] * y;
      if (std::hypot(x - c, y - c) < 0.6 * nominalRadius) inner.push_back(img[y][x]);
    }
  std::nth_element(inner.begin(), inner.begin() + inner.size() / 2, inner.end());
  const double quarter = 0.25 * inner[inner.size() / 2];
  int count = 0;
  for (double v : img)
    if (v > quarter) ++count;
  return {sx / sum, sy / sum, std::sqrt(count / M_PI)};
}

TEST_F(Model, FlatWavefrontImagesToTheGeometricDisc) {
  TPairSimulation sim;  // 200 mm f/5, 1.5 mm defocus: R = 39.9 px on 128 x 128
  const TSimulatedPair pair = SimulatePair(sim);
  const double r = SimulatedDiscRadiusPx(sim.Instrument);
  EXPECT_NEAR(r, 39.894, 1e-3);
  for (const TDoubleImage* img : {&pair.Intra, &pair.Extra}) {
    const TDisc d = MeasureDisc(*img, r);
    EXPECT_NEAR(d.radius, r, 1.0);
    EXPECT_NEAR(d.cx, 63.5, 0.02);
    EXPECT_NEAR(d.cy, 63.5, 0.02);
  }
  // Both planes of a flat wavefront are the same disc.
  double worst = 0, peak = 0;
  for (std::size_t i = 0; i < pair.Intra.Size(); ++i) {
    worst = std::max(worst, std::fabs(pair.Intra.Data()[i] - pair.Extra.Data()[i]));
    peak = std::max(peak, pair.Extra.Data()[i]);
  }
  EXPECT_LT(worst, 1e-6 * peak);
}

TEST_F(Model, TiltMovesTheTwoPlanesApart) {
  // 200 nm of Z(1, 1) tilts the beam by 4 x 200 nm / 200 mm; at f = 1000 mm
  // that moves the light by 4 um = 1.06 px. In the map both discs show the
  // pupil upright, so the INTRA disc moves the other way.
  TPairSimulation sim;
  sim.Terms = {{1, 1, 200.0}};
  const TSimulatedPair pair = SimulatePair(sim);
  const double shift = 4.0 * 200.0 * 5.0 * 1e-3 / 3.76;
  const TDisc e = MeasureDisc(pair.Extra, 39.9), i = MeasureDisc(pair.Intra, 39.9);
  EXPECT_NEAR(e.cx - 63.5, shift, 0.05);
  EXPECT_NEAR(i.cx - 63.5, -shift, 0.05);
  EXPECT_NEAR(e.cy, 63.5, 0.02);
  EXPECT_NEAR(i.cy, 63.5, 0.02);
}

TEST_F(Model, PlaneErrorAndObjective) {
  TPairSimulation sim;
  sim.Width = sim.Height = 64;
  sim.Instrument.DefocusMm = 0.6;  // R = 16 px
  sim.Terms = {{2, 2, 80.0}};
  sim.Background = 50.0;
  const TSimulatedPair pair = SimulatePair(sim);
  TDoubleImage nIntra, nExtra;
  NormalizeObservedImage(nIntra, pair.Intra, pair.Mask);
  NormalizeObservedImage(nExtra, pair.Extra, pair.Mask);
  DMPixelSubsamples = 4;  // the simulator's own model, which samples the whole pupil
  TSimContext ctx;
  BuildSimContext(ctx, 64, 64, pair.Mask, pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid, 1,
                  pair.Options, true);
  ProfileReset();
  double eI = -1, eE = -1;
  const double f = DMObjective(ctx, pair.Wavefront, nIntra, nExtra, eI, eE);
  EXPECT_EQ(f, eI + eE);
  // Only the diffracted light outside the mask, taken for background, is left.
  EXPECT_LT(eI, 2e-6);
  EXPECT_LT(eE, 2e-6);
  EXPECT_EQ(ProfileCount(ppDMObjective), 1);
  EXPECT_EQ(ProfileFFTCount(), 2);
  EXPECT_EQ(ProfileMaxFFTGrid(), pair.Grid);
  double eI0 = 0, eE0 = 0;
  DMObjective(ctx, CreateImage(64, 64, 0.0), nIntra, nExtra, eI0, eE0);
  EXPECT_GT(eI0, 20 * eI);
  EXPECT_GT(eE0, 20 * eE);
  // PlaneError is the squared difference of the unit-flux images.
  const double flux = SimulatePlane(ctx, 1, CreateImage(64, 64, 0.0));
  double want = 0;
  for (std::size_t k = 0; k < nExtra.Size(); ++k) want += std::pow(ctx.Scratch[k] / flux - nExtra.Data()[k], 2);
  EXPECT_NEAR(eE0, want, 1e-15);

  // No pupil sample: no light.
  TSimContext dark;
  BuildSimContext(dark, 64, 64, TByteMask(64, 64, 0), pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid,
                  1, pair.Options, false);
  EXPECT_EQ(dark.SampleCount, 0);
  EXPECT_EQ(OrvoErrorMessage([&] { PlaneError(dark, 0, pair.Wavefront, nIntra); }), "Zero simulated flux.");
}

// A plane's detector axis moved by whole pixels moves its image by as many
// pixels, on the INTRA plane (read point-reflected) as on the EXTRA one; the
// pupil samples stay as they were.
TEST_F(Model, TheDetectorAxisOfAPlaneMovesItsImage) {
  TPairSimulation sim;
  sim.Width = sim.Height = 64;
  sim.Instrument.DefocusMm = 0.6;  // R = 16 px
  sim.Terms = {{3, 1, 60.0}};
  const TSimulatedPair pair = SimulatePair(sim);
  DMPixelSubsamples = 2;
  TSimContext centred, moved;
  BuildSimContext(centred, 64, 64, pair.Mask, pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid, 1,
                  pair.Options, false);
  TDetectorAxes axes;
  axes.X[0] = 3.0;
  axes.Y[0] = -2.0;
  axes.X[1] = -1.0;
  axes.Y[1] = 4.0;
  BuildSimContext(moved, 64, 64, pair.Mask, pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid, 1,
                  pair.Options, false, axes);
  EXPECT_EQ(moved.GridIndex, centred.GridIndex);
  EXPECT_EQ(moved.MapX0, centred.MapX0);
  for (const int plane : {0, 1}) {
    const int dx = static_cast<int>(axes.X[plane]), dy = static_cast<int>(axes.Y[plane]);
    SimulatePlane(centred, plane, pair.Wavefront);
    const TDoubleVector image = centred.Scratch;
    SimulatePlane(moved, plane, pair.Wavefront);  // only the light at the border differs
    double largest = 0, worst = 0;
    for (int y = 8; y < 56; ++y)
      for (int x = 8; x < 56; ++x) {
        const double want = image[static_cast<std::size_t>(y) * 64 + x];
        largest = std::max(largest, want);
        worst = std::max(worst, std::fabs(moved.Scratch[static_cast<std::size_t>(y + dy) * 64 + x + dx] - want));
      }
    EXPECT_LT(worst, 1e-9 * largest) << plane;
  }
  TSimContext bad = centred;
  EXPECT_EQ(OrvoErrorMessage([&] {
              BuildSimPlane(bad, 0, {0.0}, {0.0}, pair.Calibration, sim.Instrument, pair.PupilStepMm, 0.0, 1.0, -1,
                            std::nan(""), 0.0);
            }),
            "Invalid diffraction model geometry.");
}

// The pruned transform and the detector sampling run on the pool: the same
// numbers bit for bit on one thread and on several, and a copy of a context
// (which starts without the CPU's buffers) simulates the same again.
TEST_F(Model, SameSimulationOnAnyThreadCount) {
  TPairSimulation sim;
  sim.Width = sim.Height = 96;
  sim.Instrument.DefocusMm = 1.2;
  sim.Terms = {{2, 2, 60.0}, {4, 0, 40.0}};
  const TSimulatedPair pair = SimulatePair(sim);
  DMPixelSubsamples = 2;
  TSimContext ctx;
  BuildSimContext(ctx, 96, 96, pair.Mask, pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid, 1,
                  pair.Options, false);
  const std::int32_t before = ParallelThreadCount();
  for (const int plane : {0, 1}) {
    SetParallelThreadCount(1);
    const double one = SimulatePlane(ctx, plane, pair.Wavefront);
    const TDoubleVector image = ctx.Scratch;
    SetParallelThreadCount(4);
    EXPECT_EQ(SimulatePlane(ctx, plane, pair.Wavefront), one) << plane;
    EXPECT_EQ(ctx.Scratch, image) << plane;
    TSimContext copy = ctx;
    EXPECT_EQ(SimulatePlane(copy, plane, pair.Wavefront), one) << plane;
    EXPECT_GT(one, 0.0);
  }
  SetParallelThreadCount(before);
}

// The adjoint gradient against central differences of the objective, per
// mode of a small basis (both planes, one and two detector subsamples, the
// rim samples that read their own pixel), away from the optimum; the
// objective it returns is DMObjective's, and it is the same bit for bit on
// any thread count.
TEST_F(Model, GradientMatchesCentralDifferences) {
  TPairSimulation sim;
  sim.Width = sim.Height = 48;
  sim.Instrument.DefocusMm = 0.6;  // R = 16 px
  sim.Terms = {{2, 2, 40.0}, {4, 0, 30.0}, {3, 1, 15.0}};
  const TSimulatedPair pair = SimulatePair(sim);
  TDoubleImage nIntra, nExtra;
  NormalizeObservedImage(nIntra, pair.Intra, pair.Mask);
  NormalizeObservedImage(nExtra, pair.Extra, pair.Mask);
  TIntArray x, y;
  for (int j = 0; j < 48; ++j)
    for (int k = 0; k < 48; ++k)
      if (pair.Mask[j][k]) {
        x.push_back(k);
        y.push_back(j);
      }
  TModes modes;
  BuildDMBasis(modes, pair.Mask, 4, true, x, y);
  ASSERT_EQ(modes.size(), 12u);
  // A start away from the truth: every mode is off.
  TDoubleImage w = CreateImage(48, 48, 0.0);
  for (std::size_t i = 0; i < modes.size(); ++i) AddScaledMode(w, modes[i].Values, x, y, 3.0 - 0.7 * i);
  const std::int32_t threads = ParallelThreadCount();
  for (const int subsamples : {1, 2}) {
    DMPixelSubsamples = subsamples;
    TSimContext ctx;
    BuildSimContext(ctx, 48, 48, pair.Mask, pair.Calibration, sim.Instrument, pair.PupilStepMm, pair.Grid, 1,
                    pair.Options, false);
    SetParallelThreadCount(1);
    double eI = 0, eE = 0, gI = 0, gE = 0;
    TDoubleImage grad;
    const double f = DMObjectiveGradient(ctx, w, nIntra, nExtra, gI, gE, grad);
    EXPECT_EQ(f, DMObjective(ctx, w, nIntra, nExtra, eI, eE));
    EXPECT_EQ(gI, eI);
    EXPECT_EQ(gE, eE);
    SetParallelThreadCount(4);
    TDoubleImage again;
    EXPECT_EQ(DMObjectiveGradient(ctx, w, nIntra, nExtra, gI, gE, again), f);
    EXPECT_TRUE(std::equal(grad.begin(), grad.end(), again.begin())) << subsamples;
    // Differences at h: truncation ~h^2 |f'''| / 6, rounding ~1e-16 f / h.
    const double h = 0.05;
    double largest = 0.0;
    std::vector<double> analytic, numeric;
    for (const TMode& mode : modes) {
      double a = 0.0;
      for (std::size_t p = 0; p < x.size(); ++p) a += grad[y[p]][x[p]] * mode.Values[y[p]][x[p]];
      TDoubleImage t = w;
      AddScaledMode(t, mode.Values, x, y, h);
      const double fPlus = DMObjective(ctx, t, nIntra, nExtra, eI, eE);
      AddScaledMode(t, mode.Values, x, y, -2.0 * h);
      const double fMinus = DMObjective(ctx, t, nIntra, nExtra, eI, eE);
      analytic.push_back(a);
      numeric.push_back((fPlus - fMinus) / (2.0 * h));
      largest = std::max(largest, std::fabs(a));
    }
    ASSERT_GT(largest, 0.0);
    for (std::size_t i = 0; i < modes.size(); ++i)
      EXPECT_NEAR(analytic[i], numeric[i], 2e-6 * largest)
          << "mode " << modes[i].N << "," << modes[i].M << " subsamples " << subsamples;
  }
  SetParallelThreadCount(threads);
}

TEST_F(Model, SimulationReleasesTheFFTWLockWhenTheFFTFails) {
  TSimContext ctx;  // a one-sample grid, which the FFT service refuses
  ctx.Grid = 1;
  ctx.Width = ctx.Height = 1;
  ctx.Subsamples = 1;
  for (TSimPlane& p : ctx.Planes) {
    p.Corner00 = p.Corner10 = p.Corner01 = p.Corner11 = {0};
    p.FracX = p.FracY = {0.0};
  }
  EXPECT_EQ(OrvoErrorMessage([&] { SimulatePlane(ctx, 0, CreateImage(1, 1, 0.0)); }), "FFT2D buffer requires N >= 2.");
  std::atomic<bool> locked{false};
  std::thread([&] {
    FFTWLock();
    FFTWUnlock();
    locked = true;
  }).detach();
  for (int i = 0; i < 500 && !locked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!locked) {
    ADD_FAILURE() << "the FFTW lock is still held";
    std::_Exit(1);  // the waiting thread can never finish
  }
}

TEST_F(Model, ResultFromADMMap) {
  const TByteMask mask = MakeCircularMask(48, 48, 23.5, 23.5, 20.0);
  TWavefrontResult start;
  start.CurvatureSignal = CreateImage(48, 48, 0.25);
  start.SORMap = CreateImage(48, 48, 3.0);
  start.Zernikes.resize(3);
  const TDoubleImage map = HandZernikeMap(mask, 2, 2, 25.0, 23.5, 23.5, 20.0);
  TAdvancedOptions o = DefaultAdvancedOptions();
  o.ZernikeOrder = 3;
  o.RemoveAstigmatism = true;
  TWavefrontResult r;
  BuildDMResult(map, mask, o, start, r);
  EXPECT_TRUE(r.CurvatureSignal == start.CurvatureSignal);
  EXPECT_TRUE(r.SORMap == map);
  EXPECT_TRUE(r.Mask == mask);
  ASSERT_EQ(r.Zernikes.size(), 10u);
  for (const TZernikeCoefficient& z : r.Zernikes) {
    if (z.N == 2 && z.M == 2) {
      EXPECT_NEAR(z.Coefficient, 25.0, 0.5);
      EXPECT_FALSE(z.Included);
    } else {
      EXPECT_NEAR(z.Coefficient, 0.0, 0.5) << z.N << "," << z.M;
    }
  }
  EXPECT_NEAR(r.RMS, 25.0, 0.5);
  EXPECT_LT(r.RMSIncluded, 0.5);  // astigmatism removed from the included map
  EXPECT_TRUE(r.ModalMap.SameSize(48, 48));
}

TEST_F(Model, ImageOperations) {
  TDoubleImage img(3, 2, 0.0);
  for (int i = 0; i < 6; ++i) img.Data()[i] = i;
  const TIntArray x = {0, 2, 1}, y = {0, 0, 1};  // values 0, 2, 4
  TDoubleImage a = img;
  RemoveMaskedMean(a, x, y);
  EXPECT_EQ(a[0][0], -2.0);
  EXPECT_EQ(a[0][2], 0.0);
  EXPECT_EQ(a[1][1], 2.0);
  EXPECT_EQ(a[0][1], 1.0);  // not listed
  TDoubleImage b = img;
  RemoveMaskedMean(b, {}, {});
  EXPECT_TRUE(b == img);

  AddScaledMode(b, img, x, y, 0.5);
  EXPECT_EQ(b[1][1], 6.0);
  EXPECT_EQ(b[1][0], 3.0);

  TDoubleImage trial(3, 2, -1.0);
  SetTrialWavefront(trial, img, CreateImage(3, 2, 1.0), x, y, 10.0);
  EXPECT_EQ(trial[0][2], 12.0);
  EXPECT_EQ(trial[1][1], 14.0);
  EXPECT_EQ(trial[1][2], -1.0);  // left as it was

  TDoubleImage copy;
  CopyImage(copy, img);
  EXPECT_TRUE(copy == img);
  EXPECT_NE(copy.Data(), img.Data());

  TDoubleVector v;
  ImageToVector(img, v);
  EXPECT_EQ(v, (TDoubleVector{0, 1, 2, 3, 4, 5}));
  TDoubleImage back(3, 2, 0.0);
  VectorToImage(TDoubleVector{5, 4, 3, 2, 1, 0}, back);
  EXPECT_EQ(back[1][0], 2.0);
  EXPECT_NE(OrvoErrorMessage([&] { VectorToImage(TDoubleVector{1, 2}, back); }), "(no exception)");

  TModes modes(2);
  modes[0].Values = img;
  modes[1].Values = CreateImage(3, 2, 7.0);
  FlattenModes(modes, x, y, v);
  EXPECT_EQ(v, (TDoubleVector{0, 2, 4, 7, 7, 7}));
}

}  // namespace
