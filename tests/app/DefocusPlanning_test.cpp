/*
 * Checks the planner that turns telescope, camera and defocus values into a TDefocusPlan, without
 * any dialog. The tests alter a few fields of Defaults and pass the input through Plan, which
 * expects success; inputs that must be refused go to PlanDefocus directly. Physical values are
 * compared with fixed numbers, while the DM and multi-plane grids are compared with what
 * ResolveAdvancedGrid and PlanPropagation return for the same geometry. Advice is largely compared
 * as whole lists of lines, so a reworded or reordered line fails here.
 */
#include "DefocusPlanning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "DiffractionPlan.h"
#include "OrvoText.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"

namespace {

// The base input is an f/5 system with a 229.655 px disc, chosen values that raise no advice for
// SOR. An image size of 0 means that the crop is derived from the disc. Several tests repeat 200,
// 1000, 2.9 and 555 as literals, so changing them here means changing those too.
TDefocusInput Defaults() {
  TDefocusInput in;
  in.Method = dfmSOR;
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 2.9;
  in.Binning = 1;
  in.WavelengthNm = 555;
  in.DefocusWaves = 30;
  in.ZernikeOrder = 8;
  in.NearFocusWaves = 0;
  in.ImageSizePx = 0;
  return in;
}

// For valid input only. The checks do not stop the test, so after a refusal the caller still gets
// a plan and its own expectations fail as well.
TDefocusPlan Plan(const TDefocusInput& in) {
  TDefocusPlan plan;
  std::string message;
  EXPECT_TRUE(PlanDefocus(in, plan, message)) << message;
  EXPECT_EQ(message, "");
  return plan;
}

bool HasLineStarting(const TDefocusPlan& plan, const std::string& start) {
  for (const std::string& line : plan.Notes)
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

TEST(DefocusPlanning, DefaultsGiveTheRecommendationAlone) {
  const TDefocusPlan plan = Plan(Defaults());
  EXPECT_DOUBLE_EQ(plan.FRatio, 5.0);
  EXPECT_DOUBLE_EQ(plan.EffectivePixelUm, 2.9);
  EXPECT_NEAR(plan.LambdaNUm, 2.775, 1e-12);
  // Lambda N is 0.555 um * 5 = 2.775 um, so one pixel covers about 1.05 of it.
  EXPECT_NEAR(plan.PixelPerLambdaN, 2.9 / 2.775, 1e-12);
  EXPECT_NEAR(plan.DefocusMm, 3.33, 1e-12);
  EXPECT_NEAR(plan.TravelMm, 6.66, 1e-12);
  EXPECT_NEAR(plan.DiscDiameterPx, 229.655, 1e-3);
  // The blur as a part of the radius is 1 / sqrt(2 * W020). It shrinks with more defocus: 13 % at
  // 30 waves, 22 % at 10 waves.
  EXPECT_NEAR(plan.EdgeBlurFraction, 1.0 / std::sqrt(60.0), 1e-12);
  EXPECT_NEAR(plan.EdgeBlurPx, 14.82, 0.01);
  // The factor is order squared over 32 * W020, here 64 / 960 = 0.067, well below the limit of
  // 0.2.
  EXPECT_NEAR(plan.HighOrderFactor, 64.0 / 960.0, 1e-12);
  EXPECT_EQ(plan.HighOrderRetention, 1.0);
  // Order 8 would reach F = 0.2 at 64 / 6.4 = 10 waves, but the result does not go below 15 waves.
  EXPECT_EQ(plan.OrderW020, 15.0);
  // The defocus that makes the disc 200 px, 30 * 200 / 229.655. It exceeds the 15 waves needed for
  // the order, so the disc decides.
  EXPECT_NEAR(plan.RecommendedW020, 26.126, 1e-3);
  EXPECT_EQ(plan.NearDefocusMm, 0.0);
  EXPECT_EQ(plan.NearDiscPx, 0.0);
  EXPECT_EQ(plan.CropPx, 313);
  EXPECT_EQ(plan.FFTGrid, 0);
  EXPECT_EQ(plan.FFTGridText, "SOR: no FFT grid (Poisson equation on the disc pixels)");
  EXPECT_EQ(plan.Level, dflOK);
  EXPECT_EQ(plan.Notes, std::vector<std::string>{
                            "Recommended: W020 30 waves and the disc 230 px are within the range of the physical model "
                            "(disc 150 - 400 px, best 200 - 300 px, F_8 <= 0.2)."});
}

TEST(DefocusPlanning, AdviceLinesFollowTheModelLimits) {
  struct Case {
    const char* name;
    double waves;
    int order;
    TDefocusLevel level;
    std::vector<std::string> notes;
  };
  // Each case sits on the far side of one or two limits. 20 waves gives F_12 = 144 / 640 = 0.225,
  // a note, and F_20 = 400 / 640 = 0.625, a warning. The required waves are order squared / 6.4,
  // so 22.5 and 62.5. At 20 waves the disc is 153 px, just large enough to add no disc line.
  const std::vector<Case> cases = {
      {"small defocus", 10, 8, dflWarning,
       {"Warning: W020 10.0 < 15 waves: the Fresnel blur of the disc edge (22 % of the radius) attenuates zones, a "
        "turned edge and spherical aberration; use a larger defocus or the Multi-plane method",
        "Warning: disc 77 px: few pixels across the pupil, high orders are lost; the model recommends >= 150 px, "
        "better 200 - 300 px (more defocus, a smaller pixel or no binning)"}},
      {"order 12 attenuated", 20, 12, dflNote,
       {"Note: F_12 = 0.23: order 12 is attenuated to about 67 %; W020 >= 22.5 waves gives F_12 <= 0.2"}},
      {"order 20 strongly attenuated", 20, 20, dflWarning,
       {"Warning: F_20 = 0.62: order 20 is strongly attenuated; W020 >= 62.5 waves needed for F_20 <= 0.2"}},
      {"disc below 150 px", 18, 8, dflNote, {"Note: disc 138 px: the model recommends >= 150 px, better 200 - 300 px"}},
      {"large disc", 60, 8, dflNote,
       {"Note: disc 459 px: the signal per nanometre falls as 1/dz and the light spreads over a larger area - more "
        "noise for the same exposure; 200 - 300 px is enough (binning or less defocus)"}},
  };
  for (const Case& c : cases) {
    TDefocusInput in = Defaults();
    in.DefocusWaves = c.waves;
    in.ZernikeOrder = c.order;
    const TDefocusPlan plan = Plan(in);
    EXPECT_EQ(plan.Level, c.level) << c.name;
    EXPECT_EQ(plan.Notes, c.notes) << c.name;
  }
  TDefocusInput in = Defaults();
  in.DefocusWaves = 20;
  in.ZernikeOrder = 12;
  const TDefocusPlan plan = Plan(in);
  EXPECT_NEAR(plan.HighOrderRetention, 0.67, 1e-12);
  EXPECT_EQ(plan.OrderW020, 22.5);
}

// The first failing check supplies the message. Many cases therefore also spoil a field that is
// checked later, so swapping two checks shows up as a different message.
TEST(DefocusPlanning, ValidationMessagesInOrder) {
  struct Case {
    void (*spoil)(TDefocusInput&);
    const char* message;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases hold plain function pointers, to which only lambdas without captures convert. A
  // static variable can be used in such a lambda without being captured.
  static double s_nan;
  s_nan = nan;
  const std::vector<Case> cases = {
      {[](TDefocusInput& in) { in.ApertureMm = 0; in.FocalLengthMm = 0; }, "Aperture must be greater than zero."},
      {[](TDefocusInput& in) { in.ApertureMm = s_nan; }, "Aperture must be greater than zero."},
      {[](TDefocusInput& in) { in.FocalLengthMm = -1; in.PixelSizeUm = 0; }, "Focal length must be greater than zero."},
      {[](TDefocusInput& in) { in.PixelSizeUm = 0; in.Binning = 0; }, "Pixel size must be greater than zero."},
      {[](TDefocusInput& in) { in.Binning = 0; in.WavelengthNm = 0; }, "Binning must be greater than zero."},
      {[](TDefocusInput& in) { in.WavelengthNm = -555; in.DefocusWaves = 0; }, "Wavelength must be greater than zero."},
      {[](TDefocusInput& in) { in.DefocusWaves = 0; in.ZernikeOrder = 1; },
       "The number of defocus waves must be greater than zero."},
      {[](TDefocusInput& in) { in.ZernikeOrder = 1; in.ImageSizePx = -1; }, "The Zernike order must be from 2 to 20."},
      {[](TDefocusInput& in) { in.ZernikeOrder = 21; }, "The Zernike order must be from 2 to 20."},
      {[](TDefocusInput& in) { in.Method = dfmMultiPlane; in.NearFocusWaves = 30; in.ImageSizePx = -1; },
       "The near-focus defocus must be from 0 to less than the outer defocus."},
      {[](TDefocusInput& in) { in.Method = dfmMultiPlane; in.NearFocusWaves = -0.5; },
       "The near-focus defocus must be from 0 to less than the outer defocus."},
      {[](TDefocusInput& in) { in.ImageSizePx = -1; }, "The image size must not be negative."},
  };
  for (const Case& c : cases) {
    TDefocusInput in = Defaults();
    c.spoil(in);
    TDefocusPlan plan;
    // Stale values are put in first to show that a refused input also resets the plan, leaving
    // nothing from an earlier run for the caller to display.
    plan.FRatio = 7;
    plan.Notes = {"old"};
    plan.Level = dflWarning;
    std::string message;
    EXPECT_FALSE(PlanDefocus(in, plan, message)) << c.message;
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(plan.FRatio, 0.0);
    EXPECT_TRUE(plan.Notes.empty());
    EXPECT_EQ(plan.Level, dflOK);
  }
  // The near-focus rule holds for the multi-plane method alone.
  TDefocusInput in = Defaults();
  in.NearFocusWaves = 30;
  // Plan does the checking here: 30 near-focus waves equal the outer defocus, yet SOR accepts
  // them.
  Plan(in);
}

TEST(DefocusPlanning, DefaultCropAndTheSaturatedConversion) {
  EXPECT_EQ(DefaultCropPx(0), 25);
  EXPECT_EQ(DefaultCropPx(-5), 25);
  // A finished crop is odd here, 151 for a disc of 100 px and 313 for 229.655 px. Zero, negative
  // and NaN diameters all end at the minimum of 25.
  EXPECT_EQ(DefaultCropPx(100), 151);
  EXPECT_EQ(DefaultCropPx(std::numeric_limits<double>::quiet_NaN()), 25);
  EXPECT_EQ(DefaultCropPx(1e12), std::numeric_limits<std::int32_t>::max());
  // Converting a double outside the range of the integer type is undefined in C++, so such values
  // are clamped to the nearest limit. Values in range lose their fraction: 12.9 becomes 12.
  EXPECT_EQ(SaturatedInt32(-1e300), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(SaturatedInt32(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(SaturatedInt32(12.9), 12);

  // A tiny pixel gives a disc beyond the 32-bit range: the crop saturates
  // and the grids report that they do not fit.
  for (TDefocusMethod method : {dfmDM, dfmMultiPlane}) {
    TDefocusInput in = Defaults();
    in.Method = method;
    // The disc becomes 666 um / 1e-9 um = 6.66e11 px, far above the 32-bit maximum of about 2.1e9.
    // This is still valid input: the plan succeeds and reports the grid through a warning.
    in.PixelSizeUm = 1e-9;
    const TDefocusPlan plan = Plan(in);
    EXPECT_EQ(plan.CropPx, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(plan.FFTGrid, 0);
    EXPECT_EQ(plan.Level, dflWarning);
  }
}

TEST(DefocusPlanning, DMGridComesFromTheModelsGridRule) {
  // The three sizes cover the crop derived from the disc, a given image size, and an image too
  // large for a grid.
  for (int size : {0, 400, 20000}) {
    TDefocusInput in = Defaults();
    in.Method = dfmDM;
    in.ImageSizePx = size;
    const TDefocusPlan plan = Plan(in);
    const int crop = size == 0 ? 313 : size;
    EXPECT_EQ(plan.CropPx, crop);

    // The same optics as Defaults, with the defocus and disc taken from the plan, so both sides
    // ask the grid rule about the same setup.
    TRoddierInstrument instrument{200, 1000, 2.9, 1, 555, plan.DefocusMm};
    TRoddierCalibration calibration;
    calibration.FRatio = 5;
    calibration.EffectivePixelUm = 2.9;
    calibration.DiscRadiusPx = plan.DiscDiameterPx / 2;
    calibration.DiscDiameterPx = plan.DiscDiameterPx;
    calibration.DefocusMm = plan.DefocusMm;
    std::string problem, profile;
    std::int32_t grid = 0, precise = 0;
    double step = 0;
    bool fallback = false;
    // The outcome is returned through the reference arguments; an empty problem text means that a
    // grid was found.
    ResolveAdvancedGrid(problem, crop, crop, instrument, calibration, DefaultAdvancedOptions(), grid, precise, step,
                        profile, fallback);
    const std::string orderNote =
        "Note: for high orders evaluate DM with the Zernike order >= 12 (the resolution is given by the pixels across "
        "the disc, not by the FFT grid)";
    if (size == 20000) {
      ASSERT_FALSE(problem.empty());
      EXPECT_EQ(plan.FFTGrid, 0);
      EXPECT_EQ(plan.FFTGridText, "DM FFT grid: does not fit (see the recommendation)");
      EXPECT_EQ(plan.Notes, (std::vector<std::string>{"Warning: the DM grid does not fit: " + problem, orderNote}));
      EXPECT_EQ(plan.Level, dflWarning);
      // The note on the order follows the warning even without a grid, because it depends on the
      // order 8 alone. The warning outranks it in the level.
      continue;
    }
    ASSERT_EQ(problem, "") << size;
    EXPECT_EQ(plan.FFTGrid, grid);
    EXPECT_EQ(plan.FFTGridText, Format("DM FFT grid %d (%s), pupil step %s mm, image %d x %d px", grid, profile,
                                       FormatFloat("0.0000", step), crop, crop));
    std::vector<std::string> notes;
    // Whether the precise grid is given up is left to the grid rule, so the expected note depends
    // on its answer and not on a fixed size.
    if (fallback)
      notes.push_back(Format("Note: the precise DM grid %d exceeds 2048 - the fast profile is used; a smaller image "
                             "crop keeps the precise grid",
                             precise));
    notes.push_back(orderNote);
    EXPECT_EQ(plan.Notes, notes) << size;
    EXPECT_EQ(plan.Level, dflNote);
  }
  // Order 12 and more drops the order note; nothing else is left to say.
  TDefocusInput in = Defaults();
  in.Method = dfmDM;
  in.ZernikeOrder = 12;
  in.DefocusWaves = 30;
  // At 30 waves F_12 is 144 / 960 = 0.15, within the limit of 0.2, so raising the order brings no
  // attenuation note in exchange.
  const TDefocusPlan plan = Plan(in);
  EXPECT_EQ(plan.Level, dflOK);
  ASSERT_EQ(plan.Notes.size(), 1u);
  EXPECT_EQ(plan.Notes[0].rfind("Recommended: W020 30 waves and the disc 230 px", 0), 0u);
}

// The planes the multi-plane estimate asks the propagation planner about.
TPropagationPlan ExpectedPropagation(const TDefocusPlan& plan, int imageSize, bool& ok, std::string& message,
                                     int& planeCount) {
  // The planes run from one outer side to the other with the focus in the middle. Without
  // near-focus defocus the inner pair is left out, since it would only repeat the focus plane.
  std::vector<double> zs = plan.NearDefocusMm > 0
                               ? std::vector<double>{-plan.DefocusMm, -plan.NearDefocusMm, 0, plan.NearDefocusMm,
                                                     plan.DefocusMm}
                               : std::vector<double>{-plan.DefocusMm, 0, plan.DefocusMm};
  TPlaneGeometryArray planes;
  for (double z : zs) {
    TPlaneGeometry g;
    // A given image size holds for all planes; otherwise each plane gets a crop for its own disc.
    // The divisor is the focal ratio times the pixel in mm, so 3.33 / 0.0145 = 229.655 px. The
    // focus plane has no disc and would get 25, which the lower bound raises to 33.
    const int s = imageSize > 0 ? imageSize : std::max(33, DefaultCropPx(std::abs(z) / (5 * 2.9 * 0.001)));
    g.Width = g.Height = s;
    g.PitchXUm = g.PitchYUm = 2.9;
    // The optical axis lies in the middle of the pixel indices: 16 for 33 pixels, 199.5 for 400.
    g.AxisX = g.AxisY = (s - 1) * 0.5;
    g.ZMm = z;
    planes.push_back(g);
  }
  planeCount = static_cast<int>(planes.size());
  TPropagationPlan propagation;
  ok = PlanPropagation(planes, DefaultPropagationSettings(), propagation, message, 200, 1000, 555);
  return propagation;
}

TEST(DefocusPlanning, MultiPlanePlanesAndGrid) {
  struct Case {
    double nearWaves;
    int imageSize;
  };
  // The pairs cover near-focus waves inside, at zero and below the advised range of 1 to 3, then a
  // given image size and one that does not fit.
  for (const Case& c : std::vector<Case>{{2, 0}, {0, 0}, {0.5, 0}, {2, 400}, {2, 20000}}) {
    TDefocusInput in = Defaults();
    in.Method = dfmMultiPlane;
    in.NearFocusWaves = c.nearWaves;
    in.ImageSizePx = c.imageSize;
    const TDefocusPlan plan = Plan(in);
    EXPECT_NEAR(plan.NearDefocusMm, 3.33 * c.nearWaves / 30, 1e-12);
    // The near disc follows the same geometry as the outer one: 0.222 mm / 5 = 44.4 um, which is
    // 15.3 px of 2.9 um.
    EXPECT_NEAR(plan.NearDiscPx, plan.NearDefocusMm / 5 * 1000 / 2.9, 1e-9);
    bool ok = false;
    std::string message;
    int planes = 0;
    const TPropagationPlan expected = ExpectedPropagation(plan, c.imageSize, ok, message, planes);
    EXPECT_EQ(planes, c.nearWaves > 0 ? 5 : 3);

    std::vector<std::string> notes;
    if (c.nearWaves == 0.5)
      notes.push_back("Note: near-focus planes 0.5 waves: the strongest phase diversity is at W020 1 - 3 waves");
    if (c.nearWaves == 0)
      notes.push_back(
          "Note: without near-focus planes the method uses the pair and the focus only; planes with W020 1 - 3 waves "
          "carry the strongest phase diversity");
    if (c.imageSize == 20000) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(plan.FFTGrid, 0);
      EXPECT_EQ(plan.FFTGridText, "Multi-plane FFT grid: does not fit (see the recommendation)");
      notes.push_back("Warning: the Multi-plane grid does not fit: " + message);
    } else {
      ASSERT_TRUE(ok) << message;
      EXPECT_EQ(plan.FFTGrid, expected.GridSize);
      EXPECT_EQ(plan.FFTGridText, Format("Multi-plane FFT grid %d, pupil %d samples, %d planes", expected.GridSize,
                                         expected.PupilSamples, planes));
    }
    // This line stands in every multi-plane plan tested here. It carries no "Note:" prefix and
    // does not raise the level, so a plan with it can still be dflOK.
    notes.push_back(
        "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on the "
        "outer pair");
    // The most serious finding sets the level, so a grid that does not fit gives a warning
    // whatever the near-focus waves are.
    const TDefocusLevel level =
        c.imageSize == 20000 ? dflWarning : (c.nearWaves >= 1 && c.nearWaves <= 3 ? dflOK : dflNote);
    if (level == dflOK) notes.push_back("Recommended: the planes are within the range of the physical model.");
    EXPECT_EQ(plan.Notes, notes) << c.nearWaves << " " << c.imageSize;
    EXPECT_EQ(plan.Level, level);
  }

  // A coarse pixel undersamples the planes near focus.
  TDefocusInput in = Defaults();
  in.Method = dfmMultiPlane;
  in.NearFocusWaves = 2;
  // The limit compared here is lambda N / 2 = 1.3875 um, and 6.0 / 1.3875 gives the 4.3 in the
  // note. At 2.9 um the ratio is about 2.1 and no such note appears.
  in.PixelSizeUm = 6.0;
  const TDefocusPlan coarse = Plan(in);
  EXPECT_EQ(coarse.Level, dflNote);
  EXPECT_TRUE(HasLineStarting(coarse, "Note: pixel 6.00 um = 4.3 x lambda N/2 (Nyquist 1.39 um): the planes near "
                                      "focus are undersampled"));
  // The finer pixel is restored so that the next check differs from the base case by the smaller
  // defocus alone.
  in.PixelSizeUm = 2.9;

  // Below 15 waves the multi-plane method gets its own warning and no disc advice.
  in.DefocusWaves = 10;
  const TDefocusPlan small = Plan(in);
  EXPECT_EQ(small.Notes.front(),
            "Warning: W020 10.0 < 15 waves: no plane defines the pupil edge well and the SOR start is attenuated; use "
            "at least 15 waves for the outer planes");
  // The disc is about 77 px, which for SOR adds a disc warning of its own.
  EXPECT_FALSE(HasLineStarting(small, "Warning: disc"));
}

TEST(DefocusPlanning, PlanTextListsThePlan) {
  TDefocusInput in = Defaults();
  in.Method = dfmMultiPlane;
  in.NearFocusWaves = 2;
  const TDefocusPlan plan = Plan(in);
  const std::vector<std::string> lines = SplitLines(DefocusPlanText(in, plan));
  // Seven fixed lines come first for the multi-plane method, then one line for each note in the
  // order of the plan.
  ASSERT_EQ(lines.size(), 7 + plan.Notes.size());
  EXPECT_EQ(lines[0], "Method: Multi-plane diffraction");
  EXPECT_EQ(lines[1], "Focal ratio f/5.000, effective pixel 2.900 um, lambda N 2.78 um (pixel = 1.05 lambda N)");
  EXPECT_EQ(lines[2], "One-sided defocus +- 3.33000 mm (W020 30.0 waves), total travel 6.66000 mm");
  EXPECT_EQ(lines[3], "Disc diameter 229.7 px, edge blur 13 % of the radius (14.8 px), F_8 = 0.067");
  EXPECT_EQ(lines[4], "Planes: -3.3300, -0.2220, 0, +0.2220, +3.3300 mm (near-focus disc 15.3 px)");
  EXPECT_EQ(lines[5], plan.FFTGridText);
  EXPECT_EQ(lines[6], "Suggested W020 26.1 waves (order 8 and disc 200 px)");
  EXPECT_EQ(lines.back(), plan.Notes.back());

  in.NearFocusWaves = 0;
  // Without near-focus planes the bracket with the near-focus disc goes as well.
  EXPECT_EQ(SplitLines(DefocusPlanText(in, Plan(in)))[4], "Planes: -3.3300, 0, +3.3300 mm");
  in.Method = dfmSOR;
  // SOR has no line of planes, so the grid text moves up to index 4.
  EXPECT_EQ(SplitLines(DefocusPlanText(in, Plan(in)))[4], "SOR: no FFT grid (Poisson equation on the disc pixels)");
}

}  // namespace
