/*
 * These tests pin down the data layer of the diffraction fit: measurement planes, pupil models and
 * the reset of the diagnostics. The plane tests start from a valid plane, spoil chosen fields and
 * compare the complete message text, so wording, order and separators are part of the contract.
 * The pupil tests recompute grids, areas and mode values independently and compare them with the
 * builders' output. Rejected input shows up in two ways: the check and validate functions return
 * text, while the setters and builders throw EDiffractionDataError, which RaisedMessage turns into
 * a string.
 */
#include "DiffractionData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <set>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A plane that passes every check: 32 x 32 px, 3.8 um pixels, at z.
TMeasurementPlane ValidPlane(const std::string& name, double zMm) {
  TMeasurementPlane plane = DefaultMeasurementPlane(name);
  // 32 x 32 gives 1024 pixels, well above the limits of 16 x 16 and 64 valid pixels, so a test
  // that spoils one field sees only that field's message.
  plane.Image.Resize(32, 32, 100.0);
  plane.PitchXUm = plane.PitchYUm = 3.8;
  SetPlanePosition(plane, zMm, ppsExplicit, 0.0);
  return plane;
}

// Grids and coefficient lists must be identical, while the scalars may differ by a few units in
// the last place. The checks are non-fatal, so one call reports all differing fields.
void ExpectSamePupil(const TPupilModel& a, const TPupilModel& b) {
  EXPECT_EQ(a.Samples, b.Samples);
  EXPECT_TRUE(a.Mask == b.Mask);
  EXPECT_TRUE(a.Amplitude == b.Amplitude);
  EXPECT_DOUBLE_EQ(a.SampleSpacingMm, b.SampleSpacingMm);
  EXPECT_DOUBLE_EQ(a.DiameterMm, b.DiameterMm);
  EXPECT_DOUBLE_EQ(a.Obstruction, b.Obstruction);
  EXPECT_DOUBLE_EQ(a.FocalLengthMm, b.FocalLengthMm);
  EXPECT_DOUBLE_EQ(a.WavelengthNm, b.WavelengthNm);
  EXPECT_DOUBLE_EQ(a.GridScale, b.GridScale);
  EXPECT_EQ(a.EdgeHarmonics, b.EdgeHarmonics);
  EXPECT_EQ(a.ObstructionOffsetX, b.ObstructionOffsetX);
  EXPECT_EQ(a.ObstructionOffsetY, b.ObstructionOffsetY);
  EXPECT_EQ(a.AmplitudeModeN, b.AmplitudeModeN);
  EXPECT_EQ(a.AmplitudeModeM, b.AmplitudeModeM);
  EXPECT_EQ(a.AmplitudeCoefficients, b.AmplitudeCoefficients);
}

// Only the data error is caught; another exception type escapes and fails the test. The fixed text
// for "no error" lets accepted and rejected input share one table.
std::string RaisedMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const EDiffractionDataError& e) {
    return e.what();
  }
  return "(nothing raised)";
}

TEST(DiffractionData, PositionsAndKinds) {
  TMeasurementPlane plane = DefaultMeasurementPlane("p");
  EXPECT_EQ(PlaneKindOf(plane), plkUnknown);
  EXPECT_EQ(PlanePositionText(plane), "z unknown");
  // Negative zero must be stored as plain zero. Since -0.0 == 0.0 holds, only signbit can tell
  // them apart.
  SetPlanePosition(plane, -0.0, ppsFocuser, 0.0);
  EXPECT_FALSE(std::signbit(plane.PositionMm));
  EXPECT_EQ(PlaneKindOf(plane), plkFocus);
  // The tolerance is 1e-6 mm and includes its limit: 0.000001 is the same position, 0.0000011 is
  // not.
  EXPECT_TRUE(SamePosition(0.0, 0.000001));
  EXPECT_FALSE(SamePosition(0.0, 0.0000011));

  // Negative z is intra and positive z is extra. The uncertainty appears in the text only when it
  // is not zero, as the next case shows.
  SetPlanePosition(plane, -1.25, ppsExplicit, 0.05);
  EXPECT_EQ(PlanePositionText(plane), "z = -1.2500 mm (intra, explicit, sigma 0.0500 mm)");
  SetPlanePosition(plane, 2.0, ppsLegacy, 0.0);
  EXPECT_EQ(PlanePositionText(plane), "z = +2.0000 mm (extra, migrated INTRA/EXTRA)");

  // A rejected call must leave the plane as it was, so the source has to be checked before the
  // position is written.
  const TMeasurementPlane before = plane;
  EXPECT_EQ(RaisedMessage([&] { SetPlanePosition(plane, 3.0, ppsUnknown, 0.0); }),
            "A known plane position needs a position source.");
  EXPECT_EQ(plane.PositionMm, before.PositionMm);
  EXPECT_EQ(plane.PositionSource, before.PositionSource);

  ClearPlanePosition(plane);
  EXPECT_FALSE(plane.HasPosition);
  EXPECT_TRUE(std::isnan(plane.PositionMm));
  EXPECT_EQ(plane.PositionSource, ppsUnknown);

  // The setter accepts NaN; the plane then counts as unknown in kind although a position was set.
  SetPlanePosition(plane, kNaN, ppsExplicit, 0.0);
  EXPECT_EQ(PlaneKindOf(plane), plkUnknown);
}

TEST(DiffractionData, PlaneLabels) {
  // The label uses the name, else the file name without its directory, else the number alone.
  // Indices start at 0, the numbers shown at 1.
  TMeasurementPlaneArray planes(3);
  planes[0].Name = "Intra 1";
  planes[1].FileName = "/data/night/star_extra.fits";
  EXPECT_EQ(PlaneLabel(planes, 0), "plane 1 \"Intra 1\"");
  EXPECT_EQ(PlaneLabel(planes, 1), "plane 2 \"star_extra.fits\"");
  EXPECT_EQ(PlaneLabel(planes, 2), "plane 3");
}

TEST(DiffractionData, CheckMeasurementPlaneMessages) {
  // A 15 x 200 image reports its size only, not the valid-pixel count.
  TMeasurementPlane small = ValidPlane("s", 1.0);
  small.Image.Resize(15, 200, 1.0);
  EXPECT_EQ(CheckMeasurementPlane(small), "image 15 x 200 px is smaller than 16 x 16");
  // A cleared image is reported through the same size message, so empty input needs no check of
  // its own.
  small.Image.Clear();
  EXPECT_EQ(CheckMeasurementPlane(small), "image 0 x 0 px is smaller than 16 x 16");

  EXPECT_EQ(CheckMeasurementPlane(ValidPlane("v", 1.0)), "");

  TMeasurementPlane few = ValidPlane("f", 1.0);
  few.Image.Resize(16, 16, 1.0);
  few.Mask.Resize(16, 16, 0);
  // Pixels 0 to 62 are set, one short of the minimum of 64.
  for (int k = 0; k < 63; ++k) few.Mask.Data()[k] = 1;
  EXPECT_EQ(PlaneValidPixelCount(few), 63);
  EXPECT_EQ(CheckMeasurementPlane(few), "only 63 valid pixels (at least 64 needed)");
  // Any nonzero mask value counts as valid, not only 1; this is the 64th pixel.
  few.Mask.Data()[100] = 7;
  EXPECT_EQ(CheckMeasurementPlane(few), "");

  // An empty mask counts every pixel.
  TMeasurementPlane open = ValidPlane("o", 1.0);
  open.Image.Resize(20, 30, 1.0);
  EXPECT_EQ(PlaneValidPixelCount(open), 600);

  // Everything wrong at once, in order.
  TMeasurementPlane bad = ValidPlane("b", 1.0);
  // One bad value is enough for each group: only the Y pitch is zero, and only the read noise is
  // negative in the exposure, gain and read noise check.
  bad.Mask.Resize(32, 31, 1);
  bad.HasPosition = true;
  bad.PositionMm = kNaN;
  bad.PositionSource = ppsUnknown;
  bad.PositionSigmaMm = -0.1;
  bad.PitchYUm = 0.0;
  bad.Rotation = kNaN;
  bad.ReadNoise = -1.0;
  bad.Saturation = std::numeric_limits<double>::infinity();
  bad.Weight = 0.0;
  bad.WavelengthNm = -550.0;
  EXPECT_EQ(CheckMeasurementPlane(bad),
            "valid-pixel mask does not match the image size; "
            "axial position is not a finite number; "
            "position uncertainty must be finite and >= 0; "
            "known position without a source; "
            "pixel pitch must be positive; "
            "detector rotation is not finite; "
            "exposure, gain and read noise must be finite and >= 0 (0 = unknown); "
            "saturation level must be finite and >= 0 (0 = unknown); "
            "user weight must be positive (disable the plane instead); "
            "wavelength must be finite and >= 0 (0 = instrument wavelength)");

  TMeasurementPlane unknown = ValidPlane("u", 1.0);
  // Clearing leaves NaN as position and no source, yet neither is reported: a plane without a
  // position gets the single "unknown" message in place of the checks on its value. Checks on
  // unrelated fields still run.
  ClearPlanePosition(unknown);
  unknown.Exposure = kNaN;
  EXPECT_EQ(CheckMeasurementPlane(unknown),
            "axial position unknown (enter the signed position z; 0 = focus); "
            "exposure, gain and read noise must be finite and >= 0 (0 = unknown)");
}

// Checks errors and warnings separately, because warnings do not make a set invalid. Plane errors
// carry the plane label, set errors do not.
TEST(DiffractionData, ValidatePlanes) {
  struct Case {
    const char* what;
    TMeasurementPlaneArray planes;
    bool ok;
    std::string errors;
    std::string warnings;
  };
  TMeasurementPlane unnamedUnknown = ValidPlane("B", 0.0);
  ClearPlanePosition(unnamedUnknown);
  // Lies on the extra side at +3 mm, so it would change the side and position results if disabled
  // planes were counted.
  TMeasurementPlane disabled = ValidPlane("off", 3.0);
  disabled.Enabled = false;
  // Shares z = 2 with a valid plane in the last but one case, where it is both reported as faulty
  // and counted as a repeat.
  TMeasurementPlane broken = ValidPlane("broken", 2.0);
  broken.Weight = -1.0;
  // The repeat count is planes minus distinct positions. For -1, +1 and -1.0000005 mm the last is
  // within 1e-6 mm of the first, so 3 - 2 = 1. That set is still valid, because two distinct
  // positions are enough; two planes at -1 mm give the same warning but fail.
  const std::vector<Case> cases = {
      {"one position",
       {ValidPlane("a", -1.0), ValidPlane("b", -1.0)},
       false,
       "at least two different axial positions are required (2 planes, 1 position); repeated images of one "
       "position add no axial diversity",
       "1 plane(s) repeat an already used position (no new axial diversity)"},
      {"two positions of three",
       {ValidPlane("a", -1.0), ValidPlane("b", 1.0), ValidPlane("c", -1.0000005)},
       true,
       "",
       "1 plane(s) repeat an already used position (no new axial diversity)"},
      {"second without position",
       {ValidPlane("A", -1.0), unnamedUnknown},
       false,
       "plane 2 \"B\": axial position unknown (enter the signed position z; 0 = focus)",
       ""},
      {"disabled and too few",
       {ValidPlane("a", -1.0), disabled},
       false,
       "at least two enabled planes are required (1 enabled)",
       "1 disabled plane(s) ignored"},
      {"one side",
       {ValidPlane("a", -1.0), ValidPlane("b", -2.0), disabled},
       true,
       "",
       "1 disabled plane(s) ignored; all planes on one side of the focus (allowed; check the sign of the positions)"},
      {"focus counts as both sides", {ValidPlane("a", 0.0), ValidPlane("b", 2.0)}, true, "", ""},
      {"an invalid plane still repeats",
       {ValidPlane("a", -1.0), ValidPlane("b", 2.0), broken},
       false,
       "plane 3 \"broken\": user weight must be positive (disable the plane instead)",
       "1 plane(s) repeat an already used position (no new axial diversity)"},
      {"none", {}, false, "at least two enabled planes are required (0 enabled)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Prefilled so that a call which leaves an output untouched is noticed, above all where the
    // expected text is empty.
    std::string errors = "stale", warnings = "stale";
    EXPECT_EQ(ValidatePlanes(c.planes, errors, warnings), c.ok);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(warnings, c.warnings);
  }
  // Only enabled planes count: -1, +1 and -1 give two positions, and the disabled plane at 3 mm
  // adds none.
  EXPECT_EQ(DistinctPositionCount({ValidPlane("a", -1.0), ValidPlane("b", 1.0), ValidPlane("c", -1.0), disabled}), 2);
  EXPECT_EQ(EnabledPlaneCount({ValidPlane("a", -1.0), disabled}), 1);
}

TEST(DiffractionData, SummaryText) {
  TMeasurementPlaneArray planes = {ValidPlane("intra", -1.25), ValidPlane("extra", 1.5)};
  planes[1].Enabled = false;
  planes[1].Weight = 0.5;
  // Shown as 4.626: the pitch is rounded to four significant digits, and trailing zeros are
  // dropped, as in 3.8.
  planes[1].PitchXUm = planes[1].PitchYUm = 4.6256;
  // The indent precedes every line, and a newline stands only between lines. Hence an empty set
  // gives an empty text without an indent.
  EXPECT_EQ(PlaneSetSummaryText(planes, "  "),
            "  plane 1 \"intra\"      used     z = -1.2500 mm (intra, explicit), 32 x 32 px, pixel 3.8 x 3.8 um, "
            "weight 1\n"
            "  plane 2 \"extra\"      disabled z = +1.5000 mm (extra, explicit), 32 x 32 px, pixel 4.626 x 4.626 um, "
            "weight 0.5");
  EXPECT_EQ(PlaneSetSummaryText({}, "x"), "");
}

TEST(DiffractionData, CreatePupilModelChecks) {
  // An obstruction of 0.95 is already rejected while 0.9 passes. With both a zero diameter and 15
  // samples the grid message wins, so the sample count is checked first. NaN rows matter because
  // NaN fails every ordered comparison and slips past a plain "too large" test.
  const struct {
    double diameter, obstruction;
    int samples;
    std::string message;
  } cases[] = {
      {200, 0.96, 64, "Invalid pupil diameter or obstruction."},
      {200, 0.95, 64, "Invalid pupil diameter or obstruction."},
      {200, -0.01, 64, "Invalid pupil diameter or obstruction."},
      {200, kNaN, 64, "Invalid pupil diameter or obstruction."},
      {0, 0.3, 64, "Invalid pupil diameter or obstruction."},
      {kNaN, 0.3, 64, "Invalid pupil diameter or obstruction."},
      {200, 0.3, 15, "Pupil grid needs at least 16 samples across."},
      {0, 0.3, 15, "Pupil grid needs at least 16 samples across."},
      {200, 0.9, 64, "(nothing raised)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(RaisedMessage([&] { CreatePupilModel(c.diameter, c.obstruction, 1000, 550, c.samples, 4); }), c.message);
    // The shaped builder must reject the same input with the same text. Its arguments come in
    // another order, with the samples first, and the 5 % deformation is within its limit.
    EXPECT_EQ(RaisedMessage([&] {
                CreateShapedPupilModel(c.samples, 4, {0.05, 0.0}, c.diameter, c.obstruction, 1000, 550, 0, 0);
              }),
              c.message);
  }
}

TEST(DiffractionData, CircularPupilGrid) {
  // One sub-sample per axis means that each sample is judged by its centre alone, so amplitudes
  // are exactly 0 or 1. The spacing is 200 mm / 16 = 12.5 mm.
  const TPupilModel centre = CreatePupilModel(200, 0.3, 1000, 550, 16, 1);
  EXPECT_EQ(centre.Samples, 16);
  EXPECT_DOUBLE_EQ(centre.SampleSpacingMm, 12.5);
  EXPECT_EQ(centre.GridScale, 1.0);
  for (int i = 0; i < 16; ++i) {
    for (int j = 0; j < 16; ++j) {
      // The optical axis lies between samples 7 and 8, and the radius spans 8 samples. Sample
      // (7,7) has x = y = -0.0625, so r2 = 0.0078, below 0.3 squared = 0.09, and falls in the
      // central hole.
      const double x = (j - 7.5) / 8, y = (i - 7.5) / 8;
      const double r2 = x * x + y * y;
      const bool in = r2 <= 1.0 && r2 >= 0.09;
      EXPECT_EQ(centre.Mask[i][j], in ? 1 : 0) << i << "," << j;
      EXPECT_EQ(centre.Amplitude[i][j], in ? 1.0 : 0.0);
    }
  }

  // With edge sub-samples the edge amplitudes are fractions and the total
  // approaches the annulus area in samples.
  const TPupilModel fine = CreatePupilModel(200, 0.3, 1000, 550, 64, 8);
  double sum = 0.0;
  bool fraction = false;
  for (double a : fine.Amplitude) {
    sum += a;
    fraction = fraction || (a > 0.0 && a < 1.0);
  }
  EXPECT_TRUE(fraction);
  // pi x 32 x 32 x 0.91 is about 2927.5 samples; the tolerance of 2 covers what the 8 x 8
  // sub-samples leave at the edges.
  EXPECT_NEAR(sum, std::numbers::pi * 32 * 32 * (1 - 0.09), 2.0);
  EXPECT_EQ(PupilSampleCount(fine),
            static_cast<int>(std::count_if(fine.Mask.begin(), fine.Mask.end(), [](auto v) { return v != 0; })));
  EXPECT_DOUBLE_EQ(PupilGridDiameterMm(fine), 200.0);
}

TEST(DiffractionData, ShapedPupil) {
  // The coefficients work in pairs, and the amplitudes of the pairs add up: 0.1 + 0.11 = 0.21
  // exceeds the limit of 0.20. NaN must be refused as well.
  EXPECT_EQ(RaisedMessage([] { CreateShapedPupilModel(64, 4, {0.1, 0.0, 0.0, 0.11}, 200, 0.3, 1000, 550, 0, 0); }),
            "Pupil boundary deformation above 20 %.");
  EXPECT_EQ(RaisedMessage([] { CreateShapedPupilModel(64, 4, {kNaN, 0.0}, 200, 0.3, 1000, 550, 0, 0); }),
            "Pupil boundary deformation above 20 %.");
  // The pair amplitudes are hypot(0.06, 0.08) = 0.10 and 0.09, in total 0.19, which is just
  // allowed. Summing the absolute values would give 0.23 and be rejected.
  const TPupilModel shaped = CreateShapedPupilModel(64, 4, {0.06, 0.08, 0.09, 0.0}, 200, 0.3, 1000, 550, 0.02, -0.01);
  // 1 + 0.19 deformation + 0.01 margin = 1.2. The grid grows so that the deformed edge fits, which
  // makes it 240 mm wide for a 200 mm pupil.
  EXPECT_NEAR(shaped.GridScale, 1.2, 1e-12);
  EXPECT_NEAR(shaped.SampleSpacingMm, 200 * 1.2 / 64, 1e-12);
  EXPECT_NEAR(PupilGridDiameterMm(shaped), 240.0, 1e-9);
  EXPECT_EQ(shaped.EdgeHarmonics, (TDoubleVector{0.06, 0.08, 0.09, 0.0}));
  EXPECT_EQ(shaped.ObstructionOffsetX, 0.02);
  EXPECT_EQ(shaped.ObstructionOffsetY, -0.01);
  std::string message;
  EXPECT_TRUE(ValidatePupil(shaped, message)) << message;

  // Along +x the edge lies at 1 + 0.06 + 0.09 = 1.15 radii: the samples of
  // the centre row reach beyond the nominal radius there.
  const double s = shaped.GridScale / 32;
  const int row = 32;
  // If no sample were inside, -1 would give a negative edge and fail the lower bound.
  int lastInside = -1;
  for (int j = 0; j < 64; ++j)
    if (shaped.Mask[row][j]) lastInside = j;
  const double edgeX = (lastInside - 31.5) * s;
  EXPECT_GT(edgeX, 1.05);
  EXPECT_LT(edgeX, 1.2);

  // Without harmonics and offset the shaped builder must give exactly the circular model,
  // including a grid scale of 1 without the margin.
  ExpectSamePupil(CreateShapedPupilModel(48, 4, {}, 200, 0.3, 1000, 550, 0, 0),
                  CreatePupilModel(200, 0.3, 1000, 550, 48, 4));
  // An offset alone gives a shaped grid (scale 1.01) with a decentred hole.
  const TPupilModel offset = CreateShapedPupilModel(64, 1, {}, 200, 0.3, 1000, 550, 0.1, 0.0);
  // No deformation leaves only the 0.01 margin; the offset of the hole does not widen the grid.
  EXPECT_NEAR(offset.GridScale, 1.01, 1e-12);
}

TEST(DiffractionData, RebuildPupilModel) {
  const TPupilModel circular = CreatePupilModel(150, 0.25, 1200, 600, 32, 4);
  // Rebuilding must equal a fresh build from the stored parameters at the new sampling; resampling
  // the old 32-sample grid could not give identical masks.
  ExpectSamePupil(RebuildPupilModel(circular, 48, 6), CreatePupilModel(150, 0.25, 1200, 600, 48, 6));

  TPupilModel withModes = CreateShapedPupilModel(32, 4, {0.05, 0.0}, 150, 0.25, 1200, 600, 0, 0);
  // Only the mode lists are set, and the amplitude grid of this model stays unmodulated. The
  // modulation expected in the rebuilt grid can therefore come from the coefficients alone.
  withModes.AmplitudeModeN = {2, 4};
  withModes.AmplitudeModeM = {0, 2};
  withModes.AmplitudeCoefficients = {0.1, -0.05};
  const TPupilModel rebuilt = RebuildPupilModel(withModes, 40, 4);
  const TPupilModel plain = CreateShapedPupilModel(40, 4, {0.05, 0.0}, 150, 0.25, 1200, 600, 0, 0);
  EXPECT_EQ(rebuilt.AmplitudeCoefficients, withModes.AmplitudeCoefficients);
  EXPECT_EQ(rebuilt.AmplitudeModeN, withModes.AmplitudeModeN);
  EXPECT_TRUE(rebuilt.Mask == plain.Mask);
  // Sample spacing in nominal pupil radii: half of the 40 samples span the grid scale, so the
  // coordinates match the range the modes are defined on.
  const double s = plain.GridScale / 20;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 40; ++j) {
      const double x = (j - 19.5) * s, y = (i - 19.5) * s;
      const double r = std::hypot(x, y), t = std::atan2(y, x);
      // The coefficients describe the logarithm of the amplitude, so the modes are summed in the
      // exponent and multiply the plain edge amplitudes. Samples outside the mask keep their
      // value, hence the factor 1.
      const double factor = plain.Mask[i][j] ? std::exp(0.1 * PupilZernikeMode(2, 0, r, t) -
                                                        0.05 * PupilZernikeMode(4, 2, r, t))
                                             : 1.0;
      EXPECT_NEAR(rebuilt.Amplitude[i][j], plain.Amplitude[i][j] * factor, 1e-12);
    }
  }
}

TEST(DiffractionData, PupilZernikeModesHaveUnitRms) {
  // Midpoint rule in rho, uniform in the angle: exact enough for the
  // polynomials up to n = 8.
  const int radial = 2000, angular = 64;
  for (int n = 0; n <= 8; ++n) {
    // m runs in steps of 2 because a Zernike mode exists only where n and m have the same parity.
    for (int m = -n; m <= n; m += 2) {
      double sum = 0.0;
      for (int a = 0; a < radial; ++a) {
        const double rho = (a + 0.5) / radial;
        for (int b = 0; b < angular; ++b) {
          const double t = 2 * std::numbers::pi * b / angular;
          const double z = PupilZernikeMode(n, m, rho, t);
          // The weight rho is the area element of polar coordinates; without it the centre would
          // count too much.
          sum += z * z * rho;
        }
      }
      // Mean of z squared over the unit disc, whose area is pi. For n = 0 with z = 1 the sum is
      // 1000 x 64, and 64000 / 2000 x 2 / 64 = 1.
      const double meanSquare = sum * (1.0 / radial) * (2 * std::numbers::pi / angular) / std::numbers::pi;
      EXPECT_NEAR(std::sqrt(meanSquare), 1.0, 1e-5) << "n " << n << " m " << m;
    }
  }
  // Fixes what the RMS cannot show: the sign and the angular part. Positive m is the cosine with
  // its peak at 0, negative m the sine, which for m = -2 peaks at 45 degrees.
  EXPECT_NEAR(PupilZernikeMode(2, 2, 1.0, 0.0), std::sqrt(6.0), 1e-12);
  EXPECT_NEAR(PupilZernikeMode(2, -2, 1.0, std::numbers::pi / 4), std::sqrt(6.0), 1e-12);
}

TEST(DiffractionData, ValidatePupilMessages) {
  const TPupilModel good = CreatePupilModel(200, 0.3, 1000, 550, 32, 4);
  // Prefilled to show that a successful check empties the message.
  std::string message = "stale";
  EXPECT_TRUE(ValidatePupil(good, message));
  EXPECT_EQ(message, "");

  struct Case {
    const char* what;
    std::function<void(TPupilModel&)> change;
    std::string message;
  };
  // Faults of the grid itself are reported alone: with 15 samples the arrays no longer fit either,
  // yet only the sample count is named. The two mask sizes give different texts, since one
  // dimension is compared with the grid and the other checked for squareness. The last case shows
  // that samples inside the aperture are counted only when nothing else is wrong.
  const std::vector<Case> cases = {
      {"small grid", [](TPupilModel& m) { m.Samples = 15; }, "pupil grid needs at least 16 samples across"},
      {"amplitude size", [](TPupilModel& m) { m.Amplitude.Resize(32, 31); },
       "pupil mask / amplitude do not match the pupil grid"},
      {"mask rows", [](TPupilModel& m) { m.Mask.Resize(32, 30); }, "pupil mask / amplitude do not match the pupil grid"},
      {"mask columns", [](TPupilModel& m) { m.Mask.Resize(31, 32, 1); }, "pupil mask is not square"},
      {"numbers",
       [](TPupilModel& m) {
         // Zero, NaN, a negative value and infinity each break one of the four numbers, so the
         // test also covers the order in which their messages are joined.
         m.DiameterMm = 0;
         m.SampleSpacingMm = kNaN;
         m.FocalLengthMm = -1;
         m.WavelengthNm = std::numeric_limits<double>::infinity();
       },
       "pupil diameter must be positive; pupil sample pitch must be positive; reference focal length must be "
       "positive; wavelength must be positive"},
      {"few inside", [](TPupilModel& m) { m.Mask.Fill(0); m.Mask[3][3] = 1; },
       "pupil has too few samples inside the aperture"},
      {"few inside but already faulty",
       [](TPupilModel& m) {
         m.Mask.Fill(0);
         m.WavelengthNm = 0;
       },
       "wavelength must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes its own copy, so faults do not add up from case to case.
    TPupilModel model = good;
    c.change(model);
    EXPECT_FALSE(ValidatePupil(model, message));
    EXPECT_EQ(message, c.message);
  }
}

// Walks the fields through member pointers, so one table serves both for filling them and for
// checking them. NaN after the reset means "not determined", while the remaining six fields start
// at 0.
TEST(DiffractionData, DiagnosticsResetLeavesTenFieldsNaN) {
  using D = TDiffractionDiagnostics;
  const std::vector<std::pair<const char*, double D::*>> doubles = {
      {"StartCriterion", &D::StartCriterion},
      {"FinalCriterion", &D::FinalCriterion},
      {"ElapsedMs", &D::ElapsedMs},
      {"FocusOffsetMm", &D::FocusOffsetMm},
      {"EstimatedGain", &D::EstimatedGain},
      {"EstimatedReadNoise", &D::EstimatedReadNoise},
      {"EdgeAstigmatismNm", &D::EdgeAstigmatismNm},
      {"CommonElongation", &D::CommonElongation},
      {"StartAstigmatismNm", &D::StartAstigmatismNm},
      {"EvenEnergyFraction", &D::EvenEnergyFraction},
      {"EvenInteriorFraction", &D::EvenInteriorFraction},
      {"EvenEdgeFraction", &D::EvenEdgeFraction},
      {"EvenResidualPercent", &D::EvenResidualPercent},
      {"OddResidualPercent", &D::OddResidualPercent},
      {"WeightCheckChangeNm", &D::WeightCheckChangeNm},
      {"ObstructionUsed", &D::ObstructionUsed},
  };
  const std::set<std::string> nanFields = {"EstimatedGain",        "EstimatedReadNoise", "EdgeAstigmatismNm",
                                           "CommonElongation",     "StartAstigmatismNm", "EvenEnergyFraction",
                                           "EvenInteriorFraction", "EvenEdgeFraction",   "EvenResidualPercent",
                                           "OddResidualPercent"};
  D diagnostics;
  // 7 is neither 0 nor NaN, so a field that the reset forgets fails in either branch below.
  for (const auto& [name, field] : doubles) diagnostics.*field = 7.0;
  diagnostics.Planes.resize(3);
  diagnostics.Warnings = "old";
  // The nested noise fit and the lists are filled too, since a reset must also clear what an
  // earlier fit left there.
  diagnostics.NoiseFit.Valid = true;
  diagnostics.NoiseFit.Source = "fit residuals";
  diagnostics.GainEstimated = true;
  diagnostics.Evaluations = 12;
  diagnostics.Coefficients = {1.0};

  ResetDiffractionDiagnostics(diagnostics);
  int nanCount = 0;
  for (const auto& [name, field] : doubles) {
    SCOPED_TRACE(name);
    if (nanFields.count(name)) {
      EXPECT_TRUE(std::isnan(diagnostics.*field));
      ++nanCount;
    } else {
      EXPECT_EQ(diagnostics.*field, 0.0);
    }
  }
  // A name in nanFields without an entry in the table would otherwise go unchecked; the count
  // reveals it.
  EXPECT_EQ(nanCount, 10);
  EXPECT_TRUE(diagnostics.Planes.empty());
  EXPECT_EQ(diagnostics.Warnings, "");
  EXPECT_FALSE(diagnostics.NoiseFit.Valid);
  EXPECT_EQ(diagnostics.NoiseFit.Source, "");
  EXPECT_EQ(diagnostics.NoiseFit.AduPerElectron, 0.0);
  EXPECT_FALSE(diagnostics.GainEstimated);
  EXPECT_EQ(diagnostics.Evaluations, 0);
  EXPECT_TRUE(diagnostics.Coefficients.empty());
}

}  // namespace
