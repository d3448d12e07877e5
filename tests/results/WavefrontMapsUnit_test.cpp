/*
 * Checks four kinds of map made from one fitted wavefront: raw, corrected, modal and residual,
 * plus their metrics and the summary text. A synthetic SORMap goes through FitAnnularZernikes,
 * which fills Zernikes, ModalMap and the RMS and PV values. BuildWavefrontMap then derives each
 * kind from that result, and WavefrontMapMetrics measures a map over the same mask. The relation
 * behind the tests is that modal plus residual gives corrected at each masked sample. The failure
 * tests expect a false return with a problem text, cleared maps and zeroed metrics.
 */
#include "WavefrontMapsUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "OrvoText.h"
#include "RoddierZernike.h"
#include "SyntheticResults.h"
#include "SyntheticWavefront.h"

namespace {

// A comparison with NaN is false, so a sample holding it has to be checked with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Known modes (astigmatism, coma, spherical and a tilt) plus a narrow bump
// that no mode of order 4 explains, fitted by the core; tilt and defocus
// are removed from the selection.
TWavefrontResult ModesPlusBump(double bump) {
  // The centre 20 is the middle of columns 0 to 38 plus the rim, so a radius of 18 leaves two
  // pixels outside the pupil on each side.
  const int size = 41;
  const double c = 20, radius = 18;
  // The bump sits at (27, 14), about 9.2 pixels from the centre, so it lies between the
  // obstruction edge at 0.25 * 18 = 4.5 and the rim at 18. It falls to 1/e two pixels from its
  // peak, which is too narrow for modes up to order 4 to follow.
  TWavefrontResult r = SyntheticResult(size, radius, 0.25, [&](double x, double y) {
    return 30 * HandZernike(2, 2, x, y, c, c, radius) + 12 * HandZernike(3, 1, x, y, c, c, radius) -
           8 * HandZernike(4, 0, x, y, c, c, radius) + 20 * HandZernike(1, 1, x, y, c, c, radius) +
           bump * std::exp(-((x - 27) * (x - 27) + (y - 14) * (y - 14)) / 4.0);
  });
  TDoubleImage all;
  // The two true flags take out tilt and defocus. Piston is left out of the selection as well,
  // although no flag is set for it here. The image in all is an output that the tests don't use.
  FitAnnularZernikes(r.SORMap, r.Mask, 4, {true, true, false, false, false}, r.Zernikes, all, r.ModalMap, r.RMS, r.PV,
                     r.RMSIncluded, r.PVIncluded);
  return r;
}

TEST(WavefrontMapsUnitTest, KindNamesOrderAndRemovedModes) {
  EXPECT_EQ(WavefrontMapKindName(wmkRaw), "raw dense reconstruction (as solved, incl. tilt/defocus)");
  EXPECT_EQ(WavefrontMapKindName(wmkCorrected), "raw dense minus removed modes (full-resolution quality map)");
  EXPECT_EQ(WavefrontMapKindName(wmkModal), "modal map (fitted Zernike modes, removed modes excluded)");
  EXPECT_EQ(WavefrontMapKindName(wmkResidual), "residual (raw dense minus all fitted modes)");
  // A value outside the named kinds must still give a text, because callers may cast an integer to
  // the kind.
  EXPECT_EQ(WavefrontMapKindName(static_cast<TWavefrontMapKind>(7)), "?");

  const TWavefrontResult r = ModesPlusBump(0);
  // Order 4 means (4 + 1) * (4 + 2) / 2 = 15 terms, the count that the summary header repeats.
  EXPECT_EQ(WavefrontFitOrder(r), 4);
  // Piston, both tilts and defocus are not included.
  EXPECT_EQ(RemovedModesText(r), r.Zernikes[0].Name + ", " + r.Zernikes[1].Name + ", " + r.Zernikes[2].Name + ", " +
                                     r.Zernikes[4].Name);
}

TEST(WavefrontMapsUnitTest, WithoutTermsOnlyTheRawMapBuilds) {
  // The centre of a 16 pixel map is at 7.5, so samples 7 and 8 both lie within the radius of 6.
  TWavefrontResult r = FlatResult(16, 6, 0, 3.0);
  r.SORMap[0][0] = 99;  // outside the pupil: the raw map has 0 there
  r.SORMap[8][8] = kNaN;
  TDoubleImage map;
  // A text left from before must be emptied by a successful build, otherwise a caller would show
  // an old problem.
  std::string problem = "x";
  ASSERT_TRUE(BuildWavefrontMap(r, wmkRaw, map, problem));
  EXPECT_TRUE(problem.empty());
  EXPECT_EQ(map[0][0], 0);
  EXPECT_EQ(map[7][7], 3.0);
  EXPECT_TRUE(std::isnan(map[8][8]));
  // The three other kinds depend on the fitted terms. On the first pass map still holds the raw
  // map, so the check for an empty map proves that a failed build clears its output.
  for (TWavefrontMapKind k : {wmkCorrected, wmkModal, wmkResidual}) {
    EXPECT_FALSE(BuildWavefrontMap(r, k, map, problem));
    EXPECT_EQ(problem, "No Zernike coefficients.");
    EXPECT_TRUE(map.Empty());
  }
  // Order 0 is a valid fit with piston alone, so an absent fit is reported as -1.
  EXPECT_EQ(WavefrontFitOrder(r), -1);
  EXPECT_EQ(RemovedModesText(r), "none");
}

TEST(WavefrontMapsUnitTest, MaskOfAnotherSizeGivesNoMap) {
  TWavefrontResult r = ModesPlusBump(5);
  // The arguments are width and height, so this mask is one row short of the 41 by 41 map. Even
  // the raw kind needs the mask, since it decides where the map is 0.
  r.Mask = TByteMask(41, 40, 1);
  for (int k = wmkRaw; k <= wmkResidual; ++k) {
    TDoubleImage map;
    std::string problem;
    EXPECT_FALSE(BuildWavefrontMap(r, static_cast<TWavefrontMapKind>(k), map, problem));
    EXPECT_EQ(problem, "No wavefront map.");
  }
  // The summary accepts a result without maps: it puts the problem in place of the numbers and
  // leaves out the split, which needs the metrics.
  const std::string text = WavefrontMapSummaryText(r, wmkModal, "Shown", "");
  EXPECT_NE(text.find("not available (No wavefront map.)"), std::string::npos);
  EXPECT_EQ(text.find("Orthogonal split"), std::string::npos);
}

TEST(WavefrontMapsUnitTest, ModalPlusResidualIsCorrectedOnTheSamples) {
  // A bump of 15 nm gives the residual something to hold; without it the sum below would be tested
  // with a residual of nearly zero.
  const TWavefrontResult r = ModesPlusBump(15);
  TDoubleImage raw, corrected, modal, residual;
  std::string problem;
  ASSERT_TRUE(BuildWavefrontMap(r, wmkRaw, raw, problem));
  ASSERT_TRUE(BuildWavefrontMap(r, wmkCorrected, corrected, problem)) << problem;
  ASSERT_TRUE(BuildWavefrontMap(r, wmkModal, modal, problem));
  ASSERT_TRUE(BuildWavefrontMap(r, wmkResidual, residual, problem));
  double worst = 0, removedPart = 0;
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x) {
      if (!r.Mask[y][x]) {
        EXPECT_EQ(corrected[y][x], 0);
        EXPECT_EQ(modal[y][x], 0);
        EXPECT_EQ(residual[y][x], 0);
        continue;
      }
      // Corrected is raw minus the removed modes and residual is raw minus all modes, so their
      // difference is the sum of the included modes, which is the modal map. The tolerance covers
      // rounding alone.
      worst = std::max(worst, std::fabs(modal[y][x] + residual[y][x] - corrected[y][x]));
      removedPart = std::max(removedPart, std::fabs(raw[y][x] - corrected[y][x]));
      // The modal kind is the fit's map of the included modes.
      EXPECT_NEAR(modal[y][x], r.ModalMap[y][x], 1e-9);
    }
  EXPECT_LT(worst, 1e-9);
  EXPECT_GT(removedPart, 10);  // the tilt of 20 nm RMS went out of the corrected map
  double rmsRes, pvRes;
  ASSERT_TRUE(WavefrontMapMetrics(residual, r.Mask, rmsRes, pvRes));
  EXPECT_GT(rmsRes, 0.1);  // the bump stays in the residual

  // The prefix must stand before every line, and the text must end with a line break so that more
  // text can follow it.
  const std::string text = WavefrontMapSummaryText(r, wmkCorrected, "Displayed map uses", "> ");
  const auto lines = SplitLines(text);
  // The checks below pick lines by index: 0 is the header, 3 the modal row, 5 the split, 6 the
  // fit's own RMS and PV, 7 the displayed kind and 8 the caution. For the other three only the
  // prefix is checked.
  ASSERT_EQ(lines.size(), 9u);
  for (const auto& l : lines) EXPECT_EQ(l.substr(0, 2), "> ");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(lines[0], "> Maps and metrics (HiResolution stage 4); Zernike fit order 4, 15 modes; removed modes: " +
                          RemovedModesText(r));
  double rmsMod, pvMod, rmsCor, pvCor;
  ASSERT_TRUE(WavefrontMapMetrics(modal, r.Mask, rmsMod, pvMod));
  ASSERT_TRUE(WavefrontMapMetrics(corrected, r.Mask, rmsCor, pvCor));
  EXPECT_EQ(lines[3], Format(">   %-62s RMS %9.3f nm  PV %9.3f nm", WavefrontMapKindName(wmkModal), rmsMod, pvMod));
  // The share compares variances, not RMS values: a residual of 3 nm in a corrected map of 10 nm
  // is 100 * 9 / 100 = 9.0 %. The root of the summed squares matches the corrected RMS only as far
  // as modal and residual are uncorrelated over the mask.
  EXPECT_EQ(lines[5], Format(">   Orthogonal split: sqrt(modal^2 + residual^2) = %.3f nm vs corrected %.3f nm; "
                             "residual = %.1f %% of the corrected variance",
                             std::hypot(rmsMod, rmsRes), rmsCor, 100 * rmsRes * rmsRes / (rmsCor * rmsCor)));
  EXPECT_EQ(lines[6], Format(">   Formerly reported \"raw RMS/PV\" %.3f / %.3f nm = modal map of ALL fitted modes "
                             "except piston (not the dense map)",
                             r.RMS, r.PV));
  EXPECT_EQ(lines[7], ">   Displayed map uses: " + WavefrontMapKindName(wmkCorrected));
  EXPECT_EQ(lines[8], ">   The residual is not by itself an optical defect; accept detail only if it repeats "
                      "between measurements.");
}

TEST(WavefrontMapsUnitTest, PurelyModalMapHasZeroResidual) {
  TWavefrontResult r = ModesPlusBump(0);
  // Replace the SOR map by the sum of all fitted modes, as a combined
  // multi-frame map is.
  TDoubleImage map;
  std::string problem;
  // The flags are changed in a copy, so r keeps its removed modes. The residual must still come
  // out as zero, because it subtracts all fitted modes whether included or not.
  TWavefrontResult all = r;
  for (auto& z : all.Zernikes) z.Included = true;
  ASSERT_TRUE(BuildWavefrontMap(all, wmkModal, map, problem));
  r.SORMap = map;
  TDoubleImage residual;
  ASSERT_TRUE(BuildWavefrontMap(r, wmkResidual, residual, problem));
  double rms, pv;
  ASSERT_TRUE(WavefrontMapMetrics(residual, r.Mask, rms, pv));
  EXPECT_LT(rms, 1e-6);
  const std::string text = WavefrontMapSummaryText(r, wmkModal, "c", "");
  EXPECT_NE(text.find("\n  Residual is zero: the raw map is itself modal (e.g. a combined MultiFrame map) - no "
                      "detail beyond the fitted order.\n"),
            std::string::npos);
}

TEST(WavefrontMapsUnitTest, ZeroCorrectedRmsGivesZeroShare) {
  // A flat map: every kind has RMS 0 (the piston term is removed).
  TWavefrontResult r = FlatResult(21, 9, 0, 0.0);
  TDoubleImage all;
  FitAnnularZernikes(r.SORMap, r.Mask, 2, {false, false, false, false, false}, r.Zernikes, all, r.ModalMap, r.RMS, r.PV,
                     r.RMSIncluded, r.PVIncluded);
  const std::string text = WavefrontMapSummaryText(r, wmkRaw, "c", "");
  EXPECT_NE(text.find("residual = 0.0 % of the corrected variance"), std::string::npos) << text;
}

TEST(WavefrontMapsUnitTest, MetricsSkipNonFiniteAndNeedMatchingRows) {
  TDoubleImage map = CreateImage(2, 2, kNaN);
  TByteMask mask(2, 2, 1);
  // Starting from 5 shows that a failed call sets both outputs to 0 instead of leaving them alone.
  double rms = 5, pv = 5;
  EXPECT_FALSE(WavefrontMapMetrics(map, mask, rms, pv));
  EXPECT_EQ(rms, 0);
  EXPECT_EQ(pv, 0);
  map[0][0] = 1;
  map[1][1] = 4;
  ASSERT_TRUE(WavefrontMapMetrics(map, mask, rms, pv));
  // The finite samples are 1 and 4 with mean 2.5, so each deviates by 1.5. The RMS is taken about
  // the mean; without that it would be sqrt(17 / 2), about 2.92.
  EXPECT_DOUBLE_EQ(rms, 1.5);
  EXPECT_DOUBLE_EQ(pv, 3);
  EXPECT_FALSE(WavefrontMapMetrics(map, TByteMask(2, 3, 1), rms, pv));
  EXPECT_FALSE(WavefrontMapMetrics(TDoubleImage{}, TByteMask{}, rms, pv));
}

}  // namespace
