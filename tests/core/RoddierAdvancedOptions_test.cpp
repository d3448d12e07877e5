/*
 * Checks the preparation that comes before a diffraction fit: which road the options select,
 * whether the inputs are accepted, how an observed image is normalised, and how the pupil step and
 * FFT grid follow from the geometry. The tests start from small builders for a 200 mm f/5
 * instrument and a matching calibration, then change the fields they are about. Grid tests go
 * through a helper that calls the resolver and compares its problem text with that of the separate
 * query for the same inputs. Many messages are compared word for word, so rewording one breaks a
 * test here.
 */
#include "RoddierAdvancedOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "FitsFixtures.h"
#include "RoddierCore.h"
#include "RoddierRoad.h"

namespace {

// NaN makes ordered comparisons false, so a check written as "reject if below zero" would let it
// through. The cases using it pin that such input is refused.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The initialiser is positional and all its values are numbers, so reordering the fields of the
// struct would still compile and silently change the instrument behind the expected numbers below.
TRoddierInstrument Newtonian() {  // 200 mm f/5, 3.76 um pixels, green light
  return TRoddierInstrument{200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
}

// Focal ratio and effective pixel repeat the values of Newtonian(), and the diameter is kept at
// twice the radius. A test that changes the instrument's pixel or focal ratio has to change the
// calibration too.
TRoddierCalibration Calibration(double radiusPx, double defocusMm = 1.5) {
  TRoddierCalibration cal;
  cal.FRatio = 5.0;
  cal.EffectivePixelUm = 3.76;
  cal.DiscRadiusPx = radiusPx;
  cal.DiscDiameterPx = 2.0 * radiusPx;
  cal.DefocusMm = defocusMm;
  return cal;
}

// Every analysis tells the road by this one rule; a kernel value beyond the
// named ones is solved, and gated, as the DM pair model.
TEST(RoddierRoad, ChosenRoadAndKernel) {
  const struct {
    bool Diffraction;
    TAdvancedPairKernel Kernel;
    TRoddierRoad Road;
  } cases[] = {{false, apkDM, rdSOR},
               {false, apkMultiPlane, rdSOR},
               {true, apkDM, rdDMPair},
               {true, apkMultiPlane, rdMultiPlane},
               {true, static_cast<TAdvancedPairKernel>(7), rdDMPair}};
  for (const auto& c : cases) EXPECT_EQ(RoadOf({c.Diffraction, c.Kernel}), c.Road) << c.Diffraction << c.Kernel;
}

// The doubles are compared exactly because they are plain literals that pass through no
// arithmetic. The last three lines pin enumerator numbers, so putting a new enumerator in front of
// one of these fails here.
TEST(RoddierAdvancedOptions, Defaults) {
  const TAdvancedOptions o = DefaultAdvancedOptions();
  EXPECT_EQ(o.SORIterations, 2500);
  EXPECT_EQ(o.SOROmega, 1.65);
  EXPECT_EQ(o.ZernikeOrder, 4);
  EXPECT_EQ(o.DMPasses, 3);
  EXPECT_EQ(o.InitialStepNm, 10.0);
  EXPECT_EQ(o.MinStepNm, 1.0);
  // Zero stands for an automatic grid: the scale record below then reads "auto precise" or "auto
  // fast", while any other number is treated as a manual request.
  EXPECT_EQ(o.GridSize, 0);
  EXPECT_FALSE(o.OptimizeDefocus);
  EXPECT_FALSE(o.Autocollimation);
  EXPECT_TRUE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveDefocus);
  EXPECT_TRUE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveAstigmatism);
  EXPECT_FALSE(o.RemoveSpherical);
  EXPECT_EQ(o.DefocusSign, 1);
  // Zero is not a real defocus but a request for the calibration's value, as the PlaneDefocus test
  // shows.
  EXPECT_EQ(o.IntraDefocusMm, 0.0);
  EXPECT_EQ(o.ExtraDefocusMm, 0.0);
  EXPECT_EQ(o.IntraSamplingScale, 1.0);
  EXPECT_EQ(o.ExtraSamplingScale, 1.0);
  EXPECT_EQ(o.GridProfile, agpPrecise);
  EXPECT_EQ(o.Optimizer, aoFixedStep);
  EXPECT_EQ(o.PairKernel, apkDM);
  EXPECT_EQ(static_cast<int>(agpFast), 1);
  EXPECT_EQ(static_cast<int>(aoAdaptiveParabolic), 1);
  EXPECT_EQ(static_cast<int>(apkMultiPlane), 1);
}

TEST(RoddierAdvancedOptions, PlaneDefocus) {
  // A positive value of the plane's own wins over the fallback; zero selects the fallback. The two
  // messages below keep the cases apart: the first blames the plane's own value, the second the
  // fallback, which counts once the own value is zero.
  EXPECT_EQ(ResolvePlaneDefocus(0.7, 1.5), 0.7);
  EXPECT_EQ(ResolvePlaneDefocus(0.0, 1.5), 1.5);
  const std::string magnitude =
      "Plane defocus must be a finite non-negative magnitude; use zero for calibration fallback.";
  const std::string resolved = "Resolved plane defocus must be finite and greater than zero.";
  for (double v : {-0.1, kNaN, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(OrvoErrorMessage([&] { ResolvePlaneDefocus(v, 1.5); }), magnitude) << v;
  for (double f : {0.0, -1.0, kNaN})
    EXPECT_EQ(OrvoErrorMessage([&] { ResolvePlaneDefocus(0.0, f); }), resolved) << f;
}

// A valid 32 x 32 pair with a centred mask of radius 10.
struct TInput {
  // Flat images pass these checks although NormalizeObservedImage would find no flux in them:
  // validation looks at sizes and parameters, not at image content.
  TDoubleImage intra = CreateImage(32, 32, 1.0);
  TDoubleImage extra = CreateImage(32, 32, 1.0);
  // 15.5 is the midpoint of the pixel indices 0 to 31, so the mask is symmetric on the even-sized
  // map.
  TByteMask mask = MakeCircularMask(32, 32, 15.5, 15.5, 10.0);
  TRoddierInstrument instrument = Newtonian();
  TRoddierCalibration calibration = Calibration(10.0);
  TAdvancedOptions options = DefaultAdvancedOptions();
  // Turns the outcome into one string, the exception's message or "(no exception)", so that
  // accepted and refused inputs fit in the same table.
  std::string Check() const {
    return OrvoErrorMessage([&] { ValidateAdvancedInput(intra, extra, mask, instrument, calibration, options); });
  }
};

TEST(RoddierAdvancedOptions, InputChecksInOrder) {
  const std::string dims = "Invalid advanced input dimensions.";
  const std::string resolved = "Resolved nonzero defocus and pupil mask required.";
  const std::string steps = "Invalid advanced optimization options.";
  TByteMask mask19(32, 32, 0), mask20(32, 32, 0);
  // The indices 0, 7, ... 126 are distinct, which gives 19 set pixels. Index 200 is not among
  // them, so the second mask has exactly 20; the assertion confirms this before the table relies
  // on it.
  for (int i = 0; i < 19; ++i) mask19.Data()[i * 7] = 1;
  mask20 = mask19;
  mask20.Data()[200] = 1;
  ASSERT_EQ(MaskPixelArea(mask20), 20.0);

  struct TCase {
    const char* what;
    // A std::function rather than a plain function pointer, because the two mask cases capture the
    // local masks by reference.
    std::function<void(TInput&)> change;
    std::string message;
  };
  // Each entry changes a valid input and names the expected message. The "instrument first" entry
  // breaks two things at once, aperture and image size, and expects the aperture message, which
  // fixes the order of the checks. Limits are tried from both sides where they matter: a mask of
  // 19 pixels is refused and one of 20 accepted, order 20 passes and 21 does not, and equal
  // initial and minimum steps are allowed while a smaller initial step is not.
  const TCase cases[] = {
      {"valid", [](TInput&) {}, "(no exception)"},
      {"instrument first", [](TInput& in) { in.instrument.ApertureMm = 0; in.intra = CreateImage(15, 20, 1); },
       "Aperture must be > 0."},
      {"15 x 20", [](TInput& in) { in.intra = in.extra = CreateImage(15, 20, 1); }, dims},
      {"20 x 15", [](TInput& in) { in.intra = in.extra = CreateImage(20, 15, 1); }, dims},
      {"empty", [](TInput& in) { in.intra = in.extra = TDoubleImage(); }, dims},
      {"extra of another size", [](TInput& in) { in.extra = CreateImage(32, 31, 1); }, dims},
      {"mask one row short", [](TInput& in) { in.mask = TByteMask(32, 31, 1); }, dims},
      {"mask rows of another length", [](TInput& in) { in.mask = TByteMask(31, 32, 1); },
       "Nonrectangular image or mask."},
      {"negative INTRA defocus", [](TInput& in) { in.options.IntraDefocusMm = -0.1; },
       "Plane defocus must be a finite non-negative magnitude; use zero for calibration fallback."},
      {"no defocus to fall back to", [](TInput& in) { in.calibration.DefocusMm = 0; },
       "Resolved plane defocus must be finite and greater than zero."},
      {"EXTRA defocus checked too", [](TInput& in) { in.options.ExtraDefocusMm = kNaN; },
       "Plane defocus must be a finite non-negative magnitude; use zero for calibration fallback."},
      {"disc radius 2", [](TInput& in) { in.calibration.DiscRadiusPx = 2.0; }, resolved},
      {"disc radius NaN", [](TInput& in) { in.calibration.DiscRadiusPx = kNaN; }, resolved},
      {"mask of 19 pixels", [&](TInput& in) { in.mask = mask19; }, resolved},
      {"mask of 20 pixels", [&](TInput& in) { in.mask = mask20; }, "(no exception)"},
      {"sampling scale NaN", [](TInput& in) { in.options.IntraSamplingScale = kNaN; },
       "Invalid normalized image sampling scale."},
      {"sampling scale negative", [](TInput& in) { in.options.ExtraSamplingScale = -1; },
       "Invalid normalized image sampling scale."},
      {"sampling scale infinite", [](TInput& in) { in.options.ExtraSamplingScale = 1.0 / 0.0; },
       "Invalid normalized image sampling scale."},
      {"sampling scale 0 counts as 1", [](TInput& in) { in.options.IntraSamplingScale = 0; }, "(no exception)"},
      {"order 21", [](TInput& in) { in.options.ZernikeOrder = 21; }, "Zernike order must be 2 through 20."},
      {"order 1", [](TInput& in) { in.options.ZernikeOrder = 1; }, "Zernike order must be 2 through 20."},
      {"order 20", [](TInput& in) { in.options.ZernikeOrder = 20; }, "(no exception)"},
      {"no passes", [](TInput& in) { in.options.DMPasses = 0; }, steps},
      {"initial below minimum", [](TInput& in) { in.options.InitialStepNm = 1; in.options.MinStepNm = 2; }, steps},
      {"minimum 0", [](TInput& in) { in.options.MinStepNm = 0; }, steps},
      {"initial NaN", [](TInput& in) { in.options.InitialStepNm = kNaN; }, steps},
      {"initial infinite", [](TInput& in) { in.options.InitialStepNm = 1.0 / 0.0; }, steps},
      {"equal steps", [](TInput& in) { in.options.InitialStepNm = in.options.MinStepNm = 2; }, "(no exception)"},
  };
  for (const TCase& c : cases) {
    // A fresh input for each case keeps one change from leaking into the next.
    TInput in;
    c.change(in);
    EXPECT_EQ(in.Check(), c.message) << c.what;
  }
}

TEST(RoddierAdvancedOptions, BasisTooLargeForTheMap) {
  // 231 modes of order 20 on 800 x 800 pixels need more than 1 GiB.
  TInput in;
  // Order n has (n + 1)(n + 2) / 2 modes, so order 20 gives 21 * 22 / 2 = 231. At 8 bytes a value,
  // 231 * 640000 is 1,182,720,000 bytes, above the 1,073,741,824 of 1 GiB. Order 4 has 15 modes
  // and needs about 77 million bytes, which passes on the same map.
  in.intra = in.extra = CreateImage(800, 800, 1.0);
  in.mask = MakeCircularMask(800, 800, 399.5, 399.5, 100.0);
  in.options.ZernikeOrder = 20;
  const std::string message = in.Check();
  // rfind with start position 0 can match at the very beginning or not at all, so this is a prefix
  // test; the rest of the message is left open.
  EXPECT_EQ(message.rfind("DM optimization modes: 231 Zernike modes on 640000 samples", 0), 0u) << message;
  in.options.ZernikeOrder = 4;
  EXPECT_EQ(in.Check(), "(no exception)");
}

TEST(RoddierAdvancedOptions, ObservedImageNormalisation) {
  // The four central pixels are the disc and the other 12 are background.
  TByteMask mask(4, 4, 0);
  mask[1][1] = mask[1][2] = mask[2][1] = mask[2][2] = 1;
  TDoubleImage image = CreateImage(4, 4, 10.0);
  image[0][0] = 12.0;  // background mean of the 12 outside pixels: 10 + 2 / 12
  image[1][1] = 30.0;
  image[1][2] = 20.0;
  image[2][1] = 5.0;  // below the background: 0
  image[2][2] = 10.0;
  // Eleven background pixels of 10 and one of 12 sum to 122, and 122 / 12 is about 10.167.
  const double b = 10.0 + 2.0 / 12.0;
  EXPECT_DOUBLE_EQ(BackgroundOutsideMask(image, mask), b);
  TDoubleImage n;
  NormalizeObservedImage(n, image, mask);
  // Three pixels lie above the background: 1.833 + 19.833 + 9.833 = 31.5. The others are clamped
  // to zero before the sum; left negative, they would shrink the total.
  const double total = (12.0 - b) + (30.0 - b) + (20.0 - b);
  // A bright pixel outside the mask keeps its share, here 1.833 / 31.5 or about 0.058. The mask
  // selects the background pixels and does not crop the image.
  EXPECT_DOUBLE_EQ(n[0][0], (12.0 - b) / total);
  EXPECT_DOUBLE_EQ(n[1][1], (30.0 - b) / total);
  EXPECT_EQ(n[2][1], 0.0);
  EXPECT_EQ(n[2][2], 0.0);
  EXPECT_EQ(n[3][3], 0.0);
  double sum = 0;
  for (double v : n) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-15);

  // A mask that covers the whole image leaves no pixel to average, so there is no background to
  // subtract.
  EXPECT_EQ(OrvoErrorMessage([&] { NormalizeObservedImage(n, image, TByteMask(4, 4, 1)); }),
            "Background pixels required outside mask.");
  // A flat image equals its own background, so the total is zero and there is nothing to divide
  // by.
  EXPECT_EQ(OrvoErrorMessage([&] { NormalizeObservedImage(n, CreateImage(4, 4, 7.0), mask); }),
            "No flux after background subtraction.");
  EXPECT_TRUE(n.SameSize(4, 4));  // left allocated
}

TEST(RoddierAdvancedOptions, CeilingOfNearlyWholeNumbers) {
  EXPECT_EQ(AdvancedCeil(683.0), 683);
  // The tolerance lies between 1e-10, which is taken as rounding noise on either side of 683, and
  // 0.001, which still counts as a fraction and rounds up.
  EXPECT_EQ(AdvancedCeil(683.0 + 1e-10), 683);  // noise of a division, not a fraction
  EXPECT_EQ(AdvancedCeil(683.0 - 1e-10), 683);
  EXPECT_EQ(AdvancedCeil(683.001), 684);
  EXPECT_EQ(AdvancedCeil(0.2), 1);
  // Negative input gives 0. Huge values and NaN give the cap 1 << 30, since converting them to a
  // 32-bit integer directly would be undefined behaviour.
  EXPECT_EQ(AdvancedCeil(-5.0), 0);
  EXPECT_EQ(AdvancedCeil(1e20), 1 << 30);
  EXPECT_EQ(AdvancedCeil(kNaN), 1 << 30);
  // 200 mm over a step of 200 / 683 mm: 683 samples, not 684.
  EXPECT_EQ(AdvancedCeil(200.0 / (200.0 / 683.0)), 683);
}

// The starting values are ones the tests below do not expect for a valid setup, so an output the
// resolver left unwritten would show up.
struct TGridChoice {
  std::string problem, profile;
  std::int32_t grid = -1, precise = -1;
  double step = -1;
  bool fallback = true;
};

TGridChoice Resolve(int w, int h, const TRoddierCalibration& cal, const TAdvancedOptions& o,
              const TRoddierInstrument& ins = Newtonian()) {
  TGridChoice g;
  // A leftover text goes in on purpose: a successful call has to clear it, not just leave the
  // string alone.
  g.problem = "stale";
  ResolveAdvancedGrid(g.problem, w, h, ins, cal, o, g.grid, g.precise, g.step, g.profile, g.fallback);
  // Runs on each call of the helper, so the query without outputs is held to the same text as the
  // resolver for all geometries tried here.
  EXPECT_EQ(AdvancedGridProblem(w, h, ins, cal, o), g.problem);
  return g;
}

TEST(RoddierAdvancedOptions, GridOfTheWorkedExample) {
  // R = 100 px, 400 x 400 map: the precise grid is 4096, whose buffer (256
  // MiB) the memory budget holds: no fast fallback.
  TAdvancedOptions o = DefaultAdvancedOptions();
  TGridChoice g = Resolve(400, 400, Calibration(100.0), o);
  EXPECT_EQ(g.problem, "");
  EXPECT_EQ(g.grid, 4096);
  EXPECT_EQ(g.precise, 4096);
  // The period is 2.5 half fields, 2.5 * 400 * 3.76 * 0.5 = 1880 um. The step is wavelength times
  // focal length over that: 0.55 um * 1000 mm / 1880 um = 0.2926 mm, or about 684 samples across
  // the aperture.
  EXPECT_NEAR(g.step, 550.0 / 1880.0, 1e-12);
  EXPECT_EQ(g.profile, "precise");
  EXPECT_FALSE(g.fallback);

  o.GridProfile = agpFast;
  g = Resolve(400, 400, Calibration(100.0), o);
  EXPECT_EQ(g.problem, "");
  EXPECT_EQ(g.grid, 2048);
  EXPECT_EQ(g.profile, "fast");
  EXPECT_FALSE(g.fallback);

  // Manual grids: G + 8 = 700, so 1024 .. 4096.
  o.GridSize = 3000;
  g = Resolve(400, 400, Calibration(100.0), o);
  EXPECT_EQ(g.problem,
            "FFT grid 3000: must be a power of two from 1024 to 4096; crop images, reduce binning or adjust "
            "geometry.");
  // A refused manual grid is still reported as requested instead of being replaced by an automatic
  // one.
  EXPECT_EQ(g.grid, 3000);
  EXPECT_EQ(g.profile, "manual");
  for (int n : {1024, 4096}) {
    o.GridSize = n;
    g = Resolve(400, 400, Calibration(100.0), o);
    EXPECT_EQ(g.problem, "") << n;
    EXPECT_EQ(g.grid, n);
    EXPECT_EQ(g.precise, 4096);
    EXPECT_NEAR(g.step, 550.0 / 1880.0, 1e-12);  // the step does not depend on the grid
  }
  // 512 is below the 700 samples needed, 8192 is above the limit of 4096, and a negative number is
  // refused instead of being read as automatic.
  for (int n : {512, 8192, -1024}) {
    o.GridSize = n;
    EXPECT_NE(Resolve(400, 400, Calibration(100.0), o).problem, "") << n;
  }
}

TEST(RoddierAdvancedOptions, PupilSamplingAndPeriod) {
  const TAdvancedOptions o = DefaultAdvancedOptions();
  // On a 64 x 64 map the period (352 um at 128 samples) is wide enough:
  // the step is the aperture over max(128, 2R) samples.
  EXPECT_DOUBLE_EQ(Resolve(64, 64, Calibration(40.0), o).step, 200.0 / 128.0);
  EXPECT_DOUBLE_EQ(Resolve(64, 64, Calibration(100.0), o).step, 1.0);
  // 2R = 200.6 is rounded up to 201 whole samples.
  EXPECT_DOUBLE_EQ(Resolve(64, 64, Calibration(100.3), o).step, 200.0 / 201.0);
  // On 256 x 256 the period is widened to 2.5 half fields.
  TGridChoice g = Resolve(256, 256, Calibration(40.0), o);
  // Now 1203.2 um are needed against 352 um, so the field sets the step: 550 / 1203.2 is about
  // 0.457 mm instead of 1.5625 mm.
  EXPECT_DOUBLE_EQ(g.step, 550.0 / (2.5 * 256 * 3.76 * 0.5));
  EXPECT_EQ(g.problem, "");
  // Coarser map pixels (a sampling scale) widen the field as well.
  TAdvancedOptions scaled = o;
  scaled.ExtraSamplingScale = 2.0;
  // The other plane stays at scale 1, so here the larger of the two scales sets the step, which
  // halves to about 0.229 mm.
  EXPECT_DOUBLE_EQ(Resolve(256, 256, Calibration(40.0), scaled).step, 550.0 / (2.5 * 256 * 3.76 * 2.0 * 0.5));
}

TEST(RoddierAdvancedOptions, GridsBeyondTheMemoryBudget) {
  // 800 x 800 map: G + 8 = 1384, precise 8192 (1 GiB, beyond the budget),
  // fast 4096: the fast grid with the fallback flag.
  TAdvancedOptions o = DefaultAdvancedOptions();
  TGridChoice g = Resolve(800, 800, Calibration(100.0), o);
  EXPECT_EQ(g.problem, "");
  EXPECT_EQ(g.grid, 4096);
  // The precise size is reported even when the fast grid is used, which lets the profile text name
  // the grid that was given up.
  EXPECT_EQ(g.precise, 8192);
  EXPECT_TRUE(g.fallback);
  EXPECT_EQ(g.profile, "fast (precise grid 8192 > 4096)");
  o.GridProfile = agpFast;
  // Same grid as before, but this time by request, so the profile name carries no fallback note.
  g = Resolve(800, 800, Calibration(100.0), o);
  EXPECT_EQ(g.grid, 4096);
  EXPECT_EQ(g.profile, "fast");
  EXPECT_EQ(g.problem, "");
  // 1200 x 1200: the fast grid too is beyond the budget.
  o = DefaultAdvancedOptions();
  g = Resolve(1200, 1200, Calibration(100.0), o);
  // When the fast grid does not fit either, the precise size stays in the result and the fallback
  // flag stays false, because no fallback took place.
  EXPECT_EQ(g.grid, 16384);
  EXPECT_FALSE(g.fallback);
  EXPECT_EQ(g.problem,
            "FFT grid 16384 too small or >4096 (also with the fast profile); crop images, reduce binning, adjust "
            "geometry.");
  // Far beyond even the manual limit: no manual grid to suggest.
  o.GridProfile = agpFast;
  g = Resolve(3000, 3000, Calibration(100.0), o);
  EXPECT_EQ(g.problem, "FFT grid 16384 too small or >4096; crop images, reduce binning, adjust geometry.");
  // Invalid numbers never raise; they give no usable grid.
  TRoddierCalibration bad = Calibration(kNaN);
  bad.EffectivePixelUm = kNaN;
  EXPECT_NE(Resolve(400, 400, bad, DefaultAdvancedOptions()).problem, "");
}

// A 300 px disc at f/4 in a 512 px image plans itself: with 3.76 um pixels
// (64 waves) the precise grid 8192 is beyond the memory budget and the fast
// 4096 runs; with 1.47 um pixels (25 waves) the precise 4096 does.
TEST(RoddierAdvancedOptions, A300PxDiscAtF4In512Px) {
  // The period is 2.5 * 512 * 3.76 * 0.5 = 2406.4 um and the step 0.55 * 1200 / 2406.4 = 0.274 mm.
  // That makes about 1094 samples across 300 mm, already more than 1024.
  const TRoddierInstrument ins{300.0, 1200.0, 3.76, 1.0, 550.0, 0.0};
  TRoddierCalibration cal = Calibration(150.0);
  cal.FRatio = 4.0;
  TGridChoice g = Resolve(512, 512, cal, DefaultAdvancedOptions(), ins);
  EXPECT_EQ(g.problem, "");
  EXPECT_EQ(g.precise, 8192);
  EXPECT_EQ(g.grid, 4096);
  EXPECT_TRUE(g.fallback);
  TRoddierInstrument fine = ins;
  // Instrument and calibration get the same pixel size. The period shrinks to about 939 um and the
  // step grows to 0.703 mm, so about 427 samples span the aperture.
  fine.PixelSizeUm = cal.EffectivePixelUm = 1.4667;
  g = Resolve(512, 512, cal, DefaultAdvancedOptions(), fine);
  EXPECT_EQ(g.problem, "");
  EXPECT_EQ(g.grid, 4096);
  EXPECT_EQ(g.profile, "precise");
  EXPECT_FALSE(g.fallback);
}

TEST(RoddierAdvancedOptions, ScaleRecord) {
  TAdvancedOptions o = DefaultAdvancedOptions();
  // Zero counts as 1 and is recorded as 1.0 below, so the report shows the scale in effect.
  o.IntraSamplingScale = 0.0;
  o.ExtraSamplingScale = 1.25;
  o.OptimizeDefocus = true;
  o.ZernikeOrder = 6;
  TRoddierInstrument ins = Newtonian();
  // 1.88 um binned by 2 gives the calibration's 3.76 um. Raw and effective pixel differ here, so
  // mixing them up would be noticed.
  ins.PixelSizeUm = 1.88;
  ins.Binning = 2.0;
  const double step = 550.0 / 1880.0;
  TAdvancedDiagnostics d;
  RecordAdvancedScale(d, 400, 300, 31000, 367000, 2048, step, ins, Calibration(100.0), o);
  EXPECT_TRUE(d.ScaleValid);
  EXPECT_EQ(d.MapWidth, 400);
  EXPECT_EQ(d.MapHeight, 300);
  EXPECT_EQ(d.PixelSizeUm, 1.88);
  EXPECT_EQ(d.Binning, 2.0);
  EXPECT_EQ(d.EffectivePixelUm, 3.76);
  EXPECT_EQ(d.IntraSamplingScale, 1.0);
  EXPECT_EQ(d.ExtraSamplingScale, 1.25);
  EXPECT_EQ(d.DiscRadiusPx, 100.0);
  EXPECT_EQ(d.MaskPixels, 31000);
  EXPECT_EQ(d.ApertureMm, 200.0);
  EXPECT_EQ(d.PupilStepMm, step);
  EXPECT_EQ(d.PupilSamples, 367000);
  EXPECT_NEAR(d.PupilSamplesAcross, 683.636, 1e-3);
  // The disc is 200 px wide for a 200 mm aperture, so one map pixel is 1 mm of pupil and the ratio
  // has the same number as the step.
  EXPECT_NEAR(d.MapPxPerPupilSample, step, 1e-15);
  // The period divided by the grid: 1880 / 2048 is about 0.918 um. A 3.76 um pixel then holds
  // 4.096 FFT samples, and 5.12 on the plane scaled by 1.25.
  EXPECT_NEAR(d.DetectorStepUm, 1880.0 / 2048.0, 1e-12);
  EXPECT_NEAR(d.IntraFFTSamplesPerPx, 3.76 * 2048.0 / 1880.0, 1e-12);
  EXPECT_NEAR(d.ExtraFFTSamplesPerPx, 1.25 * 3.76 * 2048.0 / 1880.0, 1e-12);
  EXPECT_EQ(d.GridRequestText, "auto precise");
  EXPECT_EQ(d.ZernikeOrder, 6);
  EXPECT_TRUE(d.DefocusModeIncluded);
  EXPECT_EQ(d.Passes, 0);  // nothing outside the scale part

  o.GridProfile = agpFast;
  RecordAdvancedScale(d, 400, 300, 31000, 367000, 2048, step, ins, Calibration(100.0), o);
  EXPECT_EQ(d.GridRequestText, "auto fast");
  o.GridSize = 1024;
  // With a step of zero the quantities that would divide by it are recorded as 0 instead of
  // infinity. The request text follows the manual size although the fast profile is still set.
  RecordAdvancedScale(d, 400, 300, 31000, 367000, 1024, 0.0, ins, Calibration(100.0), o);
  EXPECT_EQ(d.GridRequestText, "manual 1024");
  EXPECT_EQ(d.PupilSamplesAcross, 0.0);
  EXPECT_EQ(d.MapPxPerPupilSample, 0.0);
  EXPECT_EQ(d.DetectorStepUm, 0.0);
}

}  // namespace
