/*
 * Checks the PSF and MTF computed from a wavefront and its pupil mask against theory. Flat,
 * defocused and Zernike wavefronts go through the combined calculation, and the results are
 * compared with the Airy pattern, closed-form MTF curves or a reference run. Further tests pin the
 * grid size rule, the fallback wavelength, the cut-off frequency, and the cropping and grey
 * scaling used to show a PSF. Profiler counters are global state, so tests that read them reset
 * them first.
 */
#include "OpticalAnalysisUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "OrvoError.h"
#include "RoddierProfiler.h"
#include "SyntheticResults.h"
#include "TestSupport.h"
#include "SyntheticWavefront.h"

namespace {

// Diffraction MTF of a clear circular pupil at nu = f / cut-off.
double AnalyticMtf(double nu) {
  // At the cut-off and beyond the shifted pupils no longer overlap. Returning early also keeps
  // acos and the square root within their domains.
  if (nu >= 1) return 0;
  return 2 / M_PI * (std::acos(nu) - nu * std::sqrt(1 - nu * nu));
}

TEST(OpticalAnalysisUnitTest, FlatPupilPsfAndMtf) {
  // Clears the counts of earlier tests, so the profiler checks at the end see this one
  // calculation.
  ProfileReset();
  const TWavefrontResult r = FlatResult(64, 30, 0, 17.0);  // a constant phase changes nothing
  const TOpticalAnalysisData d = CalculatePSFAndMTF(r, true, 550, 200, 1000);
  ASSERT_TRUE(d.Valid);
  EXPECT_EQ(d.GridSize, 512);
  EXPECT_EQ(d.PupilWidth, 64);
  EXPECT_EQ(d.PupilHeight, 64);
  ASSERT_EQ(d.PSF.Width(), 512);
  // The zero frequency is moved to the middle of the grid, 512 / 2 = 256, and the peak is scaled
  // to 1.
  EXPECT_DOUBLE_EQ(d.PSF[256][256], 1.0);
  for (double v : d.PSF) EXPECT_LE(v, 1.0);

  // First Airy zero at 1.22 N / D, D the diameter of a disc of the pupil's area.
  const double diameter = 2 * std::sqrt(MaskPixelArea(r.Mask) / M_PI);
  const double theory = 1.22 * 512 / diameter;
  // Stays 0 if no minimum is found, which the comparison with theory then reports.
  int zero = 0;
  for (int x = 257; x < 300; ++x)
    if (d.PSF[256][x] < d.PSF[256][x - 1] && d.PSF[256][x] <= d.PSF[256][x + 1]) {
      zero = x - 256;
      break;
    }
  EXPECT_NEAR(zero, theory, 1.0);
  EXPECT_LT(d.PSF[256][256 + zero], 5e-3);

  ASSERT_EQ(d.Frequencies.size(), 101u);
  ASSERT_EQ(d.TheoreticalMTF.size(), 101u);
  // Frequencies pass through single precision: 0.07f widened to double differs from 0.07, while
  // 0.5 is exact in both.
  EXPECT_EQ(d.Frequencies[7], static_cast<double>(0.07f));
  EXPECT_EQ(d.Frequencies[50], 0.5);
  EXPECT_EQ(d.TheoreticalMTF[0], 1.0);
  EXPECT_EQ(d.MeasuredMTF[0], 1.0);
  for (int k = 0; k <= 100; ++k) {
    // Without aberration the two curves must agree to rounding. The looser 0.02 below allows for
    // the jagged edge of the pixelated disc.
    EXPECT_NEAR(d.MeasuredMTF[k], d.TheoreticalMTF[k], 1e-12) << k;
    EXPECT_NEAR(d.TheoreticalMTF[k], AnalyticMtf(d.Frequencies[k]), 0.02) << k;
  }
  // The profiler saw one transform of the grid and both phases.
  EXPECT_EQ(ProfileFFTCount(), 1);
  EXPECT_EQ(ProfileMaxFFTGrid(), 512);
  EXPECT_EQ(ProfileCount(ppPSF), 1);
  EXPECT_EQ(ProfileCount(ppMTF), 1);
  EXPECT_EQ(ProfileCount(ppFFT), 1);
}

TEST(OpticalAnalysisUnitTest, QuarterWaveOfDefocusLowersTheMtf) {
  const double lambda = 600;
  // W020 = lambda / 4 peak to valley: rho^2 term across the pupil.
  const TWavefrontResult r = SyntheticResult(48, 22, 0, [&](double x, double y) {
    const double u = (x - 23.5) / 22, v = (y - 23.5) / 22;
    return lambda / 4 * (u * u + v * v);
  });
  const TOpticalAnalysisData d = CalculatePSFAndMTF(r, false, lambda, 0, 0);
  const TOpticalAnalysisData flat = CalculatePSFAndMTF(FlatResult(48, 22, 0, 0), false, lambda, 0, 0);
  // Checks the middle frequencies, because the two curves meet at zero frequency and again at the
  // cut-off.
  for (int k = 10; k <= 70; k += 10) EXPECT_LT(d.MeasuredMTF[k], d.TheoreticalMTF[k] - 0.01) << k;
  // The theoretical curve depends on the mask and not on the wavefront, so equal masks must give
  // identical values.
  EXPECT_EQ(d.TheoreticalMTF, flat.TheoreticalMTF);
  // Defocus spreads the light: the peak of the unnormalised PSF drops, so
  // the normalised PSF is wider.
  EXPECT_GT(d.PSF[d.GridSize / 2][d.GridSize / 2 + 8], flat.PSF[flat.GridSize / 2][flat.GridSize / 2 + 8]);
}

TEST(OpticalAnalysisUnitTest, GridSizeRule) {
  // The cases fit eight times the longer side, raised to a power of two and held between 512 and
  // 2048. 65 needs 520 and gets 1024; 300 would need 2400 and is held at 2048.
  struct {
    int m, n;
  } cases[] = {{2, 512}, {64, 512}, {65, 1024}, {128, 1024}, {129, 2048}, {300, 2048}, {2048, 2048}};
  for (const auto& c : cases) EXPECT_EQ(PsfGridSize(c.m), c.n) << c.m;
  // A 65 x 40 map runs on the 1024 grid, centred.
  const TWavefrontResult r = SyntheticResult(65, 19, 0, [](double, double) { return 0.0; });
  TWavefrontResult wide = r;
  wide.SORMap = CreateImage(65, 40, 0.0);
  wide.Mask = TByteMask(65, 40, 0);
  // The open area covers columns 10 to 49, so its middle is 29.5 and not the map's 32. Shifting a
  // pupil changes only the phase of its transform, so the peak must stay at the grid centre.
  for (int y = 5; y < 35; ++y)
    for (int x = 10; x < 50; ++x) wide.Mask[y][x] = 1;
  const TOpticalAnalysisData d = CalculatePSFAndMTF(wide, false, 500, 0, 0);
  EXPECT_EQ(d.GridSize, 1024);
  EXPECT_EQ(d.PupilWidth, 65);
  EXPECT_EQ(d.PupilHeight, 40);
  EXPECT_DOUBLE_EQ(d.PSF[512][512], 1.0);
}

TEST(OpticalAnalysisUnitTest, BadInputIsRefused) {
  TWavefrontResult tiny;
  tiny.SORMap = CreateImage(1, 1, 0.0);
  tiny.Mask = TByteMask(1, 1, 1);
  EXPECT_EQ(OrvoErrorMessage([&] { CalculatePSFAndMTF(tiny, false, 500, 0, 0); }), "The wavefront for PSF is unavailable.");
  EXPECT_EQ(OrvoErrorMessage([&] { CalculatePSFAndMTF(TWavefrontResult{}, true, 500, 0, 0); }),
            "The wavefront for PSF is unavailable.");

  TWavefrontResult none = FlatResult(8, 3, 0, 0);
  none.Mask.Fill(0);
  EXPECT_EQ(OrvoErrorMessage([&] { CalculatePSFAndMTF(none, false, 500, 0, 0); }), "The pupil mask is empty.");
  // One open pixel is enough for the PSF but not for the MTF, so the error now comes from the
  // later phase.
  none.Mask[4][4] = 1;
  EXPECT_EQ(OrvoErrorMessage([&] { CalculatePSFAndMTF(none, false, 500, 0, 0); }),
            "The pupil mask is too small for MTF calculation.");
  TDoubleVector f, t, m;
  EXPECT_EQ(OrvoErrorMessage([&] { ComputeMtfCurves(TWavefrontResult{}, false, 500, f, t, m); }),
            "The wavefront for MTF is unavailable.");

  // Wider than the grid: refused before any grid is made.
  TWavefrontResult huge;
  huge.SORMap = CreateImage(2049, 2, 0.0);
  huge.Mask = TByteMask(2049, 2, 1);
  EXPECT_EQ(OrvoErrorMessage([&] { CalculatePSFAndMTF(huge, false, 500, 0, 0); }),
            "The wavefront for PSF is larger than 2048 × 2048 samples.");
  // The profiler phases were closed on the way out.
  ProfileReset();
  // The mask still has its single pixel, so the MTF phase is entered and left by an exception. A
  // count of 1 for it shows that the phase is recorded all the same.
  EXPECT_EQ(OrvoErrorMessage([&] { CalculatePSFAndMTF(none, false, 500, 0, 0); }),
            "The pupil mask is too small for MTF calculation.");
  EXPECT_EQ(ProfileCount(ppPSF), 1);
  EXPECT_EQ(ProfileCount(ppMTF), 1);
}

TEST(OpticalAnalysisUnitTest, WavelengthOfZeroOrBelowIs555) {
  // An aberrated wavefront is needed, since a flat one gives the same curves at each wavelength.
  const TWavefrontResult r = ZernikeResult(40, 18, 0.2, 2, 2, 60);
  const TOpticalAnalysisData ref = CalculatePSFAndMTF(r, false, 555, 0, 0);
  for (double lambda : {0.0, -3.0}) {
    const TOpticalAnalysisData d = CalculatePSFAndMTF(r, false, lambda, 0, 0);
    EXPECT_EQ(d.MeasuredMTF, ref.MeasuredMTF);
    EXPECT_EQ(d.PSF, ref.PSF);
  }
  TDoubleVector f, t, m;
  ComputeMtfCurves(r, false, -1, f, t, m);
  EXPECT_EQ(m, ref.MeasuredMTF);
  // Guards the equalities above: they would also hold if the wavelength were ignored.
  const TOpticalAnalysisData other = CalculatePSFAndMTF(r, false, 400, 0, 0);
  EXPECT_NE(other.MeasuredMTF, ref.MeasuredMTF);
}

TEST(OpticalAnalysisUnitTest, AnnularPupilMtfIsTheOverlapOfTwoAnnuli) {
  // The overlap of a finely sampled annulus with itself shifted, against the
  // closed form.
  const int n = 801;
  const double c = (n - 1) / 2.0, radius = c;
  for (double eps : {0.0, 0.3, 0.6}) {
    std::vector<std::uint8_t> in(static_cast<std::size_t>(n) * n);
    double area = 0;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double r = std::hypot(x - c, y - c) / radius;
        // Each cell is 1 inside the annulus and 0 elsewhere, so the sum gives its area in pixels.
        in[static_cast<std::size_t>(y) * n + x] = r <= 1 && r >= eps;
        area += in[static_cast<std::size_t>(y) * n + x];
      }
    for (double nu : {0.1, 0.25, 0.4, 0.55, 0.7, 0.85, 0.95}) {
      // The cut-off corresponds to a shift of one full diameter, 800 pixels. The chosen
      // frequencies give whole shifts, such as 0.25 x 800 = 200, so no rounding error enters.
      const int s = static_cast<int>(std::lround(nu * 2 * radius));
      double overlap = 0;
      // Columns whose shifted partner would fall off the grid are skipped; they contribute no
      // overlap.
      for (int y = 0; y < n; ++y)
        for (int x = 0; x + s < n; ++x)
          overlap += in[static_cast<std::size_t>(y) * n + x] && in[static_cast<std::size_t>(y) * n + x + s];
      EXPECT_NEAR(AnnularPupilMtf(nu, eps), overlap / area, 4e-3) << eps << " " << nu;
    }
    EXPECT_EQ(AnnularPupilMtf(0, eps), 1.0);
    EXPECT_EQ(AnnularPupilMtf(1, eps), 0.0);
    EXPECT_EQ(AnnularPupilMtf(1.5, eps), 0.0);
  }
}

TEST(OpticalAnalysisUnitTest, CurvesAreSmoothOnASmallPupil) {
  // A pupil of 41 pixels: whole-pixel shifts alone gave flat steps (several
  // frequencies on one shift) and kinks; the curves now fall smoothly.
  const TWavefrontResult r = ZernikeResult(48, 20, 0.3, 4, 0, 25.0);
  TDoubleVector f, t, m;
  ComputeMtfCurves(r, false, 550, f, t, m);
  for (int k = 1; k <= 100; ++k) {
    // The strict fall is required up to just before the cut-off, where the curves flatten out
    // towards zero.
    if (f[k] < 0.99) {
      EXPECT_LT(t[k], t[k - 1]) << k;
      EXPECT_LT(m[k], m[k - 1]) << k;
    }
    EXPECT_NEAR(t[k], AnnularPupilMtf(f[k], 0.3), 0.03) << k;  // the obstruction read from the mask
    // An aberration can lower the MTF but not raise it above the aberration-free curve of the same
    // pupil; the margin covers rounding.
    EXPECT_LE(m[k], t[k] + 1e-12) << k;
  }
  // The second difference is zero on a straight line and jumps at a step or kink. The loop stops
  // at 99 because it reads the next sample.
  for (int k = 2; k <= 99; ++k) {
    EXPECT_LT(std::fabs(t[k + 1] - 2 * t[k] + t[k - 1]), 0.004) << k;
    EXPECT_LT(std::fabs(m[k + 1] - 2 * m[k] + m[k - 1]), 0.006) << k;
  }
  EXPECT_EQ(t[100], 0.0);
}

TEST(OpticalAnalysisUnitTest, CutOffFrequencyAndAxisTitle) {
  const TWavefrontResult r = FlatResult(40, 18, 0, 0);
  const TOpticalAnalysisData d = CalculatePSFAndMTF(r, false, 555, 200, 1000);
  // The wavelength is converted from nanometres to millimetres: 200 / (555e-6 x 1000) = 360.36,
  // shown as 360 in the title.
  EXPECT_NEAR(d.CutOffCyclesPerMm, 200 / (555e-6 * 1000), 1e-9);
  EXPECT_EQ(MtfFrequencyAxisTitle(d.CutOffCyclesPerMm),
            "Spatial frequency, normalized to the cut-off frequency D/(lambda f) = 360 cycles/mm");
  // Without aperture and focal length the cut-off is NaN, and the title leaves out the number.
  const TOpticalAnalysisData unknown = CalculatePSFAndMTF(r, false, 555, 0, 0);
  EXPECT_TRUE(std::isnan(unknown.CutOffCyclesPerMm));
  EXPECT_EQ(MtfFrequencyAxisTitle(unknown.CutOffCyclesPerMm),
            "Spatial frequency, normalized to the cut-off frequency D/(lambda f)");
}

TEST(OpticalAnalysisUnitTest, CropWindowSidesAndGreyWindow) {
  const TDoubleImage psf = CreateImage(512, 512, 0.0);
  // Zoom 1 shows three quarters of the grid, 512 x 0.75 = 384, and higher zooms divide that,
  // dropping the fraction: 384 / 5 = 76.8 gives 76. Zoom 0 acts like 1, and the side stops
  // shrinking at 48.
  const int sides[] = {384, 384, 192, 128, 96, 76, 64, 54, 48, 48, 48};
  for (int zoom = 0; zoom <= 10; ++zoom) {
    int x0, y0, side;
    ASSERT_TRUE(PsfCropWindow(psf, zoom, x0, y0, side));
    EXPECT_EQ(side, sides[zoom]) << zoom;
    EXPECT_EQ(x0, (512 - side) / 2);
  }
  int x0, y0, side;
  ASSERT_TRUE(PsfCropWindow(psf, 1, x0, y0, side));
  EXPECT_EQ(x0, 64);
  EXPECT_EQ(y0, 64);
  // The minimum of 48 does not fit here, so the side falls to 40; an image 40 wide is refused
  // altogether.
  ASSERT_TRUE(PsfCropWindow(CreateImage(41, 41, 0.0), 1, x0, y0, side));
  EXPECT_EQ(side, 40);
  EXPECT_FALSE(PsfCropWindow(CreateImage(40, 41, 0.0), 1, x0, y0, side));
  EXPECT_FALSE(PsfCropWindow(TDoubleImage{}, 1, x0, y0, side));

  // An all-zero window is black; a ramp runs from black to white.
  TRGB24Image img;
  // Lowest and highest value are equal here, so there is no range to stretch, and the window must
  // come out black.
  ASSERT_TRUE(ComposeGrayImageWindow(psf, 64, 64, 384, 384, 10, 10, true, img));
  for (std::uint8_t b : img.Bytes) EXPECT_EQ(b, 0);
  TDoubleImage ramp = CreateImage(3, 1, 0.0);
  ramp[0][1] = 1;
  ramp[0][2] = 2;
  // The single source row is stretched over two picture rows, which is why row 1 can be read
  // below.
  ASSERT_TRUE(ComposeGrayImageWindow(ramp, 0, 0, 3, 1, 3, 2, false, img));
  EXPECT_EQ(RGB24Line(img, 1)[0], 0);
  EXPECT_EQ(RGB24Line(img, 1)[3], 128);  // 127.5 to even
  EXPECT_EQ(RGB24Line(img, 1)[6], 255);
  // The NaN is drawn black and kept out of the range, so the 2 beside it still maps to 255.
  ramp[0][1] = std::nan("");
  ASSERT_TRUE(ComposeGrayImageWindow(ramp, 0, 0, 3, 1, 3, 1, false, img));
  EXPECT_EQ(RGB24Line(img, 0)[3], 0);
  EXPECT_EQ(RGB24Line(img, 0)[6], 255);
  EXPECT_FALSE(ComposeGrayImageWindow(ramp, 0, 0, 0, 1, 3, 1, false, img));
}

TEST(OpticalAnalysisUnitTest, ClearEmptiesTheRecord) {
  // Starts from a filled record, so each empty or zero field below is the work of the clearing
  // call.
  TOpticalAnalysisData d = CalculatePSFAndMTF(FlatResult(16, 7, 0, 0), false, 500, 0, 0);
  ClearOpticalAnalysis(d);
  EXPECT_TRUE(d.PSF.Empty());
  EXPECT_TRUE(d.Frequencies.empty());
  EXPECT_TRUE(d.MeasuredMTF.empty());
  EXPECT_TRUE(d.TheoreticalMTF.empty());
  EXPECT_EQ(d.GridSize, 0);
  EXPECT_EQ(d.PupilWidth, 0);
  EXPECT_FALSE(d.Valid);
}

}  // namespace
