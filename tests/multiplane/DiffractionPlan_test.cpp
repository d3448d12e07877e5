/*
 * Checks how the sampling of a pupil-to-detector FFT propagation is chosen: pupil samples, grid
 * size, step and field for each plane, and the text describing them. Detector builds a square
 * plane, Plan runs PlanPropagation with a standard telescope, and the tests compare the result or
 * the refusal message. Expected numbers follow from the optics, with an FFT step of wavelength x
 * distance / (grid size x pupil step). Later tests cover requested sizes, spectral bands and needs
 * too large for the grid or for 32-bit integers.
 */
#include "DiffractionPlan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

// 200 mm f/5 at 550 nm; 64 x 64 px of 3.8 um.
constexpr double kAperture = 200.0, kFocal = 1000.0, kLambda = 550.0;

// Square detector with its axis at the grid centre, 31.5 for 64 pixels. Rotation, mirroring and
// wavelength are not set here; tests that need them change the returned value.
TPlaneGeometry Detector(double zMm, int size = 64, double pitchUm = 3.8) {
  TPlaneGeometry g;
  g.Width = g.Height = size;
  g.PitchXUm = g.PitchYUm = pitchUm;
  g.AxisX = g.AxisY = (size - 1) / 2.0;
  g.ZMm = zMm;
  return g;
}

struct TPlanResult {
  bool Ok = false;
  TPropagationPlan Plan;
  std::string Message;
};

// The message is filled beforehand so that an empty one after success proves that PlanPropagation
// clears it. Failures come back as Ok = false with a message, which lets a whole table of results
// be built before anything is checked.
TPlanResult Plan(const TPlaneGeometryArray& planes, const TPropagationSettings& settings = DefaultPropagationSettings(),
                 double aperture = kAperture, double focal = kFocal, double lambda = kLambda) {
  TPlanResult r;
  r.Message = "stale";
  r.Ok = PlanPropagation(planes, settings, r.Plan, r.Message, aperture, focal, lambda);
  return r;
}

TEST(DiffractionPlan, UnitFunctions) {
  // The values cover each way to fail: odd products such as 3, foreign factors as in 14 = 2 x 7
  // and 2998 = 2 x 1499, and numbers that are not positive. Zero matters because it is divisible
  // by every factor, so a loop that divides them out would never end. The last value needs more
  // than 32 bits.
  for (const auto& [n, even235] : std::vector<std::pair<long long, bool>>{
           {0, false}, {1, false}, {2, true}, {3, false}, {6, true}, {30, true}, {3000, true}, {2998, false},
           {4096, true}, {14, false}, {-2, false}, {1LL << 40, true}}) {
    EXPECT_EQ(IsEven235(n), even235) << n;
  }
  // The focal-scale mode ignores the position of the plane, whereas Fresnel adds it: 1000 - 3 =
  // 997 mm.
  EXPECT_EQ(PropagationDistance(dpmFocalScale, 1000, -3), 1000);
  EXPECT_EQ(PropagationDistance(dpmFresnel, 1000, -3), 997);
  EXPECT_FALSE(IsFiniteNumber(std::nan("")));
  EXPECT_FALSE(IsFiniteNumber(-INFINITY));

  TPlaneGeometry g;
  g.MirrorX = true;
  g.Rotation = std::numbers::pi / 2;
  double fx = 0, fy = 0;
  DetectorToFocal(g, 1.0, 2.0, fx, fy);  // mirrored to (-1, 2), then turned to (-2, -1)
  EXPECT_NEAR(fx, -2.0, 1e-12);
  EXPECT_NEAR(fy, -1.0, 1e-12);

  TMeasurementPlane plane = DefaultMeasurementPlane("p");
  // AxisX is not set here and comes out as the image centre, (40 - 1) / 2 = 19.5, while the AxisY
  // given explicitly is kept as 12.5.
  plane.Image.Resize(40, 30);
  plane.PitchXUm = 3.8;
  plane.PitchYUm = 4.0;
  plane.AxisY = 12.5;
  plane.MirrorY = true;
  plane.WavelengthNm = 600;
  SetPlanePosition(plane, -1.5, ppsExplicit, 0);
  const TPlaneGeometry geometry = PlaneGeometryOf(plane);
  EXPECT_EQ(geometry.Width, 40);
  EXPECT_EQ(geometry.Height, 30);
  EXPECT_EQ(geometry.AxisX, 19.5);
  EXPECT_EQ(geometry.AxisY, 12.5);
  EXPECT_EQ(geometry.PitchYUm, 4.0);
  EXPECT_TRUE(geometry.MirrorY);
  EXPECT_EQ(geometry.ZMm, -1.5);
  EXPECT_EQ(geometry.WavelengthNm, 600);
}

// Pins the complete plan and its text. The pupil step is 200 / 128 = 1.5625 mm and the grid 4 x
// 128 = 512, so plane 1 has a step of 0.55 um x 1000 / (512 x 1.5625) = 0.6875 um and a field of
// 352 um. Its span is the detector, 64 x 3.8 = 243.2 um; in plane 2 the disc of 300 um is larger
// and takes over.
TEST(DiffractionPlan, GoldenTwoPlanePlan) {
  TPlaneGeometryArray planes = {Detector(-1.0), Detector(1.5)};
  planes[1].WavelengthNm = 600;
  const TPlanResult r = Plan(planes);
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Message, "");
  EXPECT_EQ(r.Plan.PupilSamples, 128);
  EXPECT_EQ(r.Plan.GridSize, 512);
  EXPECT_EQ(r.Plan.PixelSubsamples, 2);
  EXPECT_DOUBLE_EQ(r.Plan.PupilStepMm, 1.5625);
  EXPECT_EQ(r.Plan.Description,
            "propagation focal scale (L = f, as DM); pupil 128 samples (1.5625 mm), FFT 512 (padding 4), pixel "
            "integration 2 x 2\n"
            "  plane 1: z -1.0000 mm, FFT step 0.6875 um (5.53 per pixel), field 352.0 um for span 243.2 um (disc "
            "200.0 um), edge phase step 0.284 waves\n"
            "  plane 2: z +1.5000 mm, FFT step 0.7500 um (5.07 per pixel), field 384.0 um for span 300.0 um (disc "
            "300.0 um), edge phase step 0.391 waves, wavelength 600 nm");
}

TEST(DiffractionPlan, FocusPlaneAndPositions) {
  const TPlanResult focus = Plan({Detector(0.0, 48), Detector(2.0)});
  ASSERT_TRUE(focus.Ok) << focus.Message;
  // At focus the geometric disc and the phase step at the pupil edge vanish, leaving the detector
  // width of 182.4 um as the span. At 2 mm the disc is 2 x 200 / 1000 = 0.4 mm.
  EXPECT_EQ(focus.Plan.DiscUm[0], 0.0);
  EXPECT_DOUBLE_EQ(focus.Plan.SpanUm[0], 48 * 3.8);
  EXPECT_EQ(focus.Plan.EdgePhaseStep[0], 0.0);
  EXPECT_DOUBLE_EQ(focus.Plan.DiscUm[1], 400.0);

  // A rotated detector spans its rotated box.
  TPlaneGeometry turned = Detector(0.0, 48);
  // At 45 degrees the box around a square grows by sqrt(2), from 182.4 to about 258 um.
  turned.Rotation = std::numbers::pi / 4;
  EXPECT_NEAR(Plan({turned}).Plan.SpanUm[0], 48 * 3.8 * std::sqrt(2.0), 1e-9);

  TPropagationSettings fresnel = DefaultPropagationSettings();
  // Fresnel distances are f + z, so -1000 mm gives exactly zero and is refused as well as anything
  // beyond it. Planes are numbered from 1 in the messages.
  fresnel.Propagation = dpmFresnel;
  EXPECT_EQ(Plan({Detector(1.0), Detector(-1000.0)}, fresnel).Message,
            "plane 2: position -1000 mm is behind the exit pupil");
  EXPECT_EQ(Plan({Detector(-1500.25)}, fresnel).Message, "plane 1: position -1500.25 mm is behind the exit pupil");
  const TPlanResult fresnelNear = Plan({Detector(-1.0), Detector(1.0)}, fresnel);
  ASSERT_TRUE(fresnelNear.Ok) << fresnelNear.Message;
  // The distances 999 and 1001 mm give different FFT steps at the same wavelength.
  EXPECT_NE(fresnelNear.Plan.FFTStepUm[0], fresnelNear.Plan.FFTStepUm[1]);
  EXPECT_NE(fresnelNear.Plan.Description.find("Fresnel (L = f + z)"), std::string::npos);
  // With the focal scale the distance is f for any position, so these planes are not behind the
  // pupil. They may still be refused for another reason, which is why just the absence of that
  // word is checked.
  for (const double z : {-1000.0, -2500.0}) {
    const TPlanResult scale = Plan({Detector(z)});
    EXPECT_EQ(scale.Message.find("behind"), std::string::npos) << scale.Message;
  }
}

TEST(DiffractionPlan, Messages) {
  const TPlaneGeometryArray two = {Detector(-1.0), Detector(1.0)};
  TPlaneGeometry empty = Detector(1.0);
  empty.Width = 0;
  TPlaneGeometry noAxis = Detector(1.0);
  noAxis.AxisX = std::nan("");
  TPlaneGeometry badLambda = Detector(1.0);
  badLambda.WavelengthNm = -1;
  TPlaneGeometry badZ = Detector(INFINITY);
  // Applies one change to otherwise default settings, so each case departs from an accepted plan
  // in the named setting alone.
  const auto with = [](auto change) {
    TPropagationSettings s = DefaultPropagationSettings();
    change(s);
    return s;
  };
  // All plans are computed while the table is built. The grid cases separate the rules: 375 = 3 x
  // 5 x 5 x 5 has permitted factors but is odd, 500 is a permitted product below the 512 needed,
  // and 8192 is permitted but above the limit. For the band, an even sample count is refused, and
  // so is a width equal to the wavelength.
  const struct {
    const char* what;
    TPlanResult result;
    std::string message;
  } cases[] = {
      {"no planes", Plan({}), "no planes"},
      {"aperture", Plan(two, DefaultPropagationSettings(), 0.0), "aperture, focal length and wavelength must be positive"},
      {"focal", Plan(two, DefaultPropagationSettings(), kAperture, std::nan("")),
       "aperture, focal length and wavelength must be positive"},
      {"wavelength", Plan(two, DefaultPropagationSettings(), kAperture, kFocal, -550),
       "aperture, focal length and wavelength must be positive"},
      {"width", Plan({Detector(0), empty}), "plane 2: invalid detector geometry or position"},
      {"axis", Plan({noAxis}), "plane 1: invalid detector geometry or position"},
      {"position", Plan({badZ}), "plane 1: invalid detector geometry or position"},
      {"plane wavelength", Plan({Detector(0), badLambda}), "plane 2: invalid wavelength"},
      {"coarse pupil", Plan(two, with([](auto& s) { s.PupilSamples = 100; })),
       "pupil grid 100 samples too coarse: the FFT field must cover the ROI and the defocused disc of every plane, "
       "at least 128 samples needed (or crop the images / use planes closer to focus)"},
      {"grid not 235", Plan(two, with([](auto& s) { s.GridSize = 2998; })),
       "FFT grid 2998 is not an even product of the factors 2, 3 and 5"},
      {"grid odd", Plan(two, with([](auto& s) { s.GridSize = 375; })),
       "FFT grid 375 is not an even product of the factors 2, 3 and 5"},
      {"grid small", Plan(two, with([](auto& s) { s.GridSize = 500; })),
       "FFT grid 500 too small: at least 512 needed (padding 4 x pupil 128, 2 FFT samples per pixel)"},
      {"grid limit", Plan(two, with([](auto& s) { s.GridSize = 8192; })),
       "FFT grid 8192 exceeds the limit 4096 (pupil 128 samples x padding 4); crop the images to the star, use "
       "binning or planes closer to focus"},
      {"own limit", Plan(two, with([](auto& s) { s.GridLimit = 256; })),
       "FFT grid 512 exceeds the limit 256 (pupil 128 samples x padding 4); crop the images to the star, use binning "
       "or planes closer to focus"},
      {"even band", Plan(two, with([](auto& s) { s.BandSamples = 4; s.BandNm = 20; })),
       "spectral band: odd number of samples and a width below the wavelength needed"},
      {"wide band", Plan(two, with([](auto& s) { s.BandSamples = 3; s.BandNm = 550; })),
       "spectral band: odd number of samples and a width below the wavelength needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.result.Ok);
    EXPECT_EQ(c.result.Message, c.message);
  }
}

TEST(DiffractionPlan, RequestedSizes) {
  const TPlaneGeometryArray two = {Detector(-1.0), Detector(1.0)};
  TPropagationSettings s = DefaultPropagationSettings();
  // A requested grid is taken as it stands when it is a permitted product, large enough and within
  // the limit: 3000 = 8 x 3 x 125 is not rounded to another size.
  s.GridSize = 3000;
  TPlanResult r = Plan(two, s);
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Plan.GridSize, 3000);

  s = DefaultPropagationSettings();
  // An odd pupil count is accepted on request. Padding 4 needs 804 samples, and the automatic grid
  // becomes 1024 even though 810 = 2 x 81 x 5 would also be a permitted size.
  s.PupilSamples = 201;
  r = Plan(two, s);
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Plan.PupilSamples, 201);
  EXPECT_EQ(r.Plan.GridSize, 1024);

  // Out-of-range settings count as their defaults.
  s = DefaultPropagationSettings();
  // A MinPad of 1 ends up as a padding of 2, half of what the default settings give for the same
  // planes, so the grid is 256 and not 512. A GridLimit of 0 does not refuse it, and zero
  // subsamples become 1.
  s.Margin = 0.5;
  s.SamplesPerPixel = -1;
  s.MinPad = 1;
  s.GridLimit = 0;
  s.PixelSubsamples = 0;
  r = Plan(two, s);
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Plan.GridSize, 256);  // padding 2 x 128
  EXPECT_EQ(r.Plan.PixelSubsamples, 1);
}

TEST(DiffractionPlan, AutomaticPupilSamples) {
  // Sizes 8 and 64 need fewer samples than the minimum of 128. From 130 on the need is above it,
  // and 132 is the size at which an odd count has to be rounded up.
  for (const int size : {8, 64, 130, 131, 132, 200}) {
    const TPlanResult r = Plan({Detector(0.0, size), Detector(0.5, size)});
    ASSERT_TRUE(r.Ok) << r.Message;
    EXPECT_GE(r.Plan.PupilSamples, 128);
    EXPECT_EQ(r.Plan.PupilSamples % 2, 0) << size;
  }
  // ceil(1.1 x 132 x 3.8 um x 200 mm / (550 nm x 1000 mm)) = 201, made even.
  EXPECT_EQ(Plan({Detector(0.0, 132)}).Plan.PupilSamples, 202);
}

TEST(DiffractionPlan, Band) {
  const TPlaneGeometryArray two = {Detector(-1.0), Detector(1.0)};
  // Planes are repeated once per wavelength, the central one first, then pairs above and below it.
  // Three samples of a 20 nm band are 20 / 3 = 6.667 nm apart, the midpoints of equal slices. The
  // entry for plane p at sample s is s x 2 + p here, and the central copies keep their wavelength
  // of 0.
  const TPlaneGeometryArray band = BandPlanes(two, 20, 3, 550);
  ASSERT_EQ(band.size(), 6u);
  EXPECT_EQ(band[0].WavelengthNm, 0.0);
  EXPECT_EQ(band[1].WavelengthNm, 0.0);
  EXPECT_NEAR(band[2].WavelengthNm, 556.6667, 1e-4);
  EXPECT_NEAR(band[3].WavelengthNm, 556.6667, 1e-4);
  EXPECT_NEAR(band[4].WavelengthNm, 543.3333, 1e-4);
  EXPECT_EQ(band[5].ZMm, 1.0);
  const TPlaneGeometryArray five = BandPlanes({Detector(0)}, 10, 5, 500);
  ASSERT_EQ(five.size(), 5u);
  // The spacing is 10 / 5 = 2 nm, so the outer pair lies 4 nm from 500.
  EXPECT_DOUBLE_EQ(five[3].WavelengthNm, 504.0);
  EXPECT_DOUBLE_EQ(five[4].WavelengthNm, 496.0);

  TPropagationSettings s = DefaultPropagationSettings();
  s.BandSamples = 3;
  s.BandNm = 20;
  const TPlanResult r = Plan(two, s);
  ASSERT_TRUE(r.Ok) << r.Message;
  EXPECT_EQ(r.Plan.BandSamples, 3);
  EXPECT_EQ(r.Plan.BandNm, 20);
  // The per-plane arrays cover every pair of plane and wavelength, 2 x 3 = 6, in the order of
  // BandPlanes.
  EXPECT_EQ(r.Plan.FFTStepUm.size(), 6u);
  EXPECT_EQ(r.Plan.EdgePhaseStep.size(), 6u);
  EXPECT_EQ(r.Plan.DiscUm.size(), 6u);
  EXPECT_NEAR(r.Plan.FFTStepUm[2] / r.Plan.FFTStepUm[0], 556.6667 / 550, 1e-6);
  const std::string& text = r.Plan.Description;
  EXPECT_NE(text.find("  plane 1: z -1.0000 mm"), std::string::npos);
  EXPECT_EQ(text.find("plane 1: z -1.0000 mm, FFT step 0.6875 um (5.53 per pixel), field 352.0 um for span 243.2 um "
                      "(disc 200.0 um), edge phase step 0.284 waves\n"),
            text.find("  plane 1:") + 2);  // no wavelength ending at the pupil wavelength
  // The same path error is fewer waves at a longer wavelength: 0.284 x 550 / 556.7 = 0.281.
  EXPECT_NE(text.find("edge phase step 0.281 waves, wavelength 556.7 nm"), std::string::npos) << text;
  EXPECT_NE(text.find(", wavelength 543.3 nm\n  spectral band 20 nm, 3 wavelengths per plane"), std::string::npos);
  // The band line closes the description without a line break; its length with the leading break
  // is 47 characters.
  EXPECT_EQ(text.substr(text.size() - 47), "\n  spectral band 20 nm, 3 wavelengths per plane");
}

TEST(DiffractionPlan, HugeNeedsGiveMessagesNotOverflow) {
  // 1e-9 um pixels want about 7e11 FFT samples.
  const TPlanResult tiny = Plan({Detector(-1.0, 64, 1e-9), Detector(1.0, 64, 1e-9)});
  EXPECT_FALSE(tiny.Ok);
  // Two FFT samples per pixel need 2 x 0.55 um x 1000 / (1e-9 um x 1.5625) = 7.04e11, far beyond a
  // 32-bit integer. An overflow would show as a small or negative number in the message. Just the
  // leading digits are compared, as the last ones depend on rounding.
  EXPECT_EQ(tiny.Message.rfind("FFT grid 7040000000", 0), 0u) << tiny.Message;
  EXPECT_NE(tiny.Message.find(" exceeds the limit 4096 (pupil 128 samples x padding 4); crop the images"),
            std::string::npos)
      << tiny.Message;

  // A plane far from focus needs a pupil grid beyond 32 bits.
  const TPlanResult far = Plan({Detector(-1e9)});
  EXPECT_FALSE(far.Ok);
  EXPECT_EQ(far.Message.rfind("FFT grid ", 0), 0u);
  // The disc of 2e8 mm with the margin of 1.1 asks for about 8e10 pupil samples, and the message
  // has to show that count intact.
  EXPECT_NE(far.Message.find("(pupil 8000000000"), std::string::npos) << far.Message;

  TPropagationSettings s = DefaultPropagationSettings();
  s.GridSize = 3000;
  const TPlanResult requested = Plan({Detector(-1.0, 64, 1e-9)}, s);
  // A requested grid goes through a different message, which must report the same huge need in
  // full.
  EXPECT_EQ(requested.Message.rfind("FFT grid 3000 too small: at least 7040000000", 0), 0u) << requested.Message;
}

}  // namespace
