/*
 * Measures simulated defocused star discs whose true positions and pupil are known, and checks
 * what the measuring functions recover, report and refuse. TDiscBench describes the truth,
 * MakePlanes turns it into images, and the functions under test receive those images with a
 * plainer or wrong entered pupil or with altered positions. PairModelPlanes supplies images from a
 * second simulator, so that an aberrated wavefront can be tried as well. Scale mode should hand
 * back the measured value, while check mode should hand back the entered one and put the
 * measurement into the text and the warning. One test sets the global cancel flag and has to clear
 * it again.
 */
#include "DiffractionDiscs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "DiffractionSolver.h"
#include "MultiPlaneSimulator.h"
#include "PairSimulator.h"
#include "RoddierCore.h"
#include "OrvoText.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::StartsWith;

// 50 mm f/5 at 550 nm on 3.8 um pixels: 26.3 px of disc radius per mm.
constexpr double kD = 50.0, kF = 250.0, kLambda = 550.0, kPitch = 3.8;

struct TDiscBench {
  double Obstruction = 0.3;
  TDoubleVector Harmonics;
  double OffsetX = 0.0, OffsetY = 0.0;
  TDoubleVector Positions = {-0.9, 0.9, 1.2};
  std::int32_t Size = 80;
  double Rotation = 0.0;
  bool Mirror = false;
  std::int32_t TruthSamples = 128;
};

// Sampling of the measuring side, coarser than that of the images: one pixel subsample against two
// in MakePlanes. The tolerances in the tests have to cover this difference as well as the error of
// the measurement.
TDiffractionOptions BenchOptions() {
  TDiffractionOptions options = DefaultDiffractionOptions();
  options.PixelSubsamples = 1;
  options.PupilEdgeSubsamples = 2;
  options.MinPad = 2;
  return options;
}

// The pupil as the user states it: no edge harmonics and no obstruction offset, on 64 samples
// instead of the 128 of the truth. Whatever else the bench contains has to be found in the images.
TPupilModel EnteredPupil(double obstruction) { return CreatePupilModel(kD, obstruction, kF, kLambda, 64, 2); }

// Planes whose images the forward model makes from the bench's pupil.
TMeasurementPlaneArray MakePlanes(const TDiscBench& bench) {
  // The planes get their position, size, pitch and orientation first, because the simulation at
  // the end fills the images in place from exactly these fields.
  TMeasurementPlaneArray planes;
  for (double z : bench.Positions) {
    TMeasurementPlane plane = DefaultMeasurementPlane(Format("z%s", FormatFloat("0.0", z)));
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    plane.Image = TDoubleImage(bench.Size, bench.Size);
    plane.PitchXUm = plane.PitchYUm = kPitch;
    plane.Rotation = bench.Rotation;
    plane.MirrorX = bench.Mirror;
    planes.push_back(plane);
  }
  // Harmonics, obstruction and offset enter here and nowhere else. The planes that are returned
  // carry no record of them, so a measurement can find them only in the pixels.
  const TPupilModel truth = CreateShapedPupilModel(bench.TruthSamples, 4, bench.Harmonics, kD, bench.Obstruction, kF, kLambda,
                                                   bench.OffsetX, bench.OffsetY);
  TPlaneImageSimulation simulation;
  simulation.Settings.PixelSubsamples = 2;
  simulation.Settings.PupilSamples = bench.TruthSamples;
  simulation.Flux = 1e6;
  simulation.Background = 10.0;
  SimulatePlaneImages(planes, truth, simulation);
  return planes;
}

// All positions are entered 10 % too small, for example 0.81 mm for a disc made at 0.9 mm. Scale
// mode has to find the factor 1 / 0.9 = 1.111 for each usable plane and leave the two unusable
// ones alone.
TEST(DiffractionDiscs, ScaledPositionsAreCorrectedByTheTwoIterations) {
  TDiscBench bench;
  TMeasurementPlaneArray planes = MakePlanes(bench);
  TMeasurementPlane blind = planes[0];  // no position: never used
  ClearPlanePosition(blind);
  blind.Name = "unknown";
  planes.push_back(blind);
  // Both extra planes keep the image of the first plane, a well measurable disc of 23.7 px. What
  // excludes them is therefore the missing or zero position and not the picture.
  TMeasurementPlane focus = planes[0];  // at the focus: never used
  focus.PositionMm = 0.0;
  focus.Name = "zero";
  planes.push_back(focus);
  TMeasurementPlaneArray entered = planes;
  for (auto& plane : entered)
    if (plane.HasPosition) plane.PositionMm *= 0.9;
  TDiffractionOptions options = BenchOptions();
  options.DiscScale = dsmScale;

  TMeasurementPlaneArray working;
  TDoubleVector data, model, factors;
  std::string text, warning;
  ASSERT_TRUE(CheckPositionsAgainstDiscs(entered, EnteredPupil(0.3), options, working, data, model, factors, text,
                                         warning));
  EXPECT_THAT(text, StartsWith("positions scaled to the measured discs (defocus of the wavefront not measured): "));
  EXPECT_EQ(warning, "");
  ASSERT_EQ(working.size(), planes.size());
  for (std::size_t i = 0; i < 3; ++i) {
    // The corrected position is compared with the true one and the factor with 1.111, so an error
    // in applying the factor shows even when the factor itself is right.
    EXPECT_NEAR(working[i].PositionMm / planes[i].PositionMm, 1.0, 0.01) << i;
    EXPECT_NEAR(factors[i], 1.0 / 0.9, 0.012) << i;
    // The model radius belongs to the entered position: a disc of 23.7 px with the factor 1.111
    // gives 21.3 px, which is 0.81 mm times 26.3 px per mm.
    EXPECT_NEAR(model[i], data[i] / factors[i], 1e-9);
  }
  for (std::size_t i = 3; i < 5; ++i) {
    // An unused plane gets the neutral factor 1 and a NaN radius, so multiplying by the factors is
    // harmless for every plane while the radius still shows that nothing was measured.
    EXPECT_EQ(factors[i], 1.0);
    EXPECT_TRUE(std::isnan(data[i]));
    EXPECT_THAT(text, testing::Not(HasSubstr(planes[i].Name + ":")));
  }
  EXPECT_TRUE(std::isnan(working[3].PositionMm));
  EXPECT_EQ(working[4].PositionMm, 0.0);

  // The same wrong positions in check mode: the deviation of about 11 % appears in the warning,
  // but the positions come back as entered and the factors as 1, since nothing was applied.
  options.DiscScale = dsmCheck;
  ASSERT_TRUE(CheckPositionsAgainstDiscs(entered, EnteredPupil(0.3), options, working, data, model, factors, text,
                                         warning));
  EXPECT_THAT(text, StartsWith("positions checked against the measured discs: z-0.9: disc radius "));
  EXPECT_THAT(warning, StartsWith("the discs differ from the model of the given positions by up to 1"));
  EXPECT_EQ(working[0].PositionMm, entered[0].PositionMm);
  EXPECT_EQ(factors[0], 1.0);

  // A plan that cannot be made: not checked, the positions stay.
  options.DiscScale = dsmScale;
  options.GridSize = 100;
  // Even with a false return the outputs are filled: the working planes hold the entered positions
  // and the factors are 1, so a caller can go on with them.
  EXPECT_FALSE(CheckPositionsAgainstDiscs(entered, EnteredPupil(0.3), options, working, data, model, factors, text,
                                          warning));
  EXPECT_THAT(text, StartsWith("not checked ("));
  EXPECT_EQ(working[1].PositionMm, entered[1].PositionMm);
  EXPECT_EQ(factors[1], 1.0);
}

// Planes at -dz, -dz/2 and +dz from the core's pair model (200 mm f/5,
// 3.76 um pixels, discs of 50 and 25 px radius at 17 and 8.5 waves) with
// 100 nm of Z(4,0), which widens the discs on one side of the focus and
// narrows them on the other; the -dz/2 plane's position is entered
// HalfError too far.
TMeasurementPlaneArray PairModelPlanes(double halfError) {
  constexpr double aperture = 200.0, focal = 1000.0, pitch = 3.76, dz = 1.88;
  const int size = 178;
  // Simulates one pair whose intra-focal distance varies while the extra-focal plane stays at dz.
  // Two runs are needed for three planes, and the extra-focal image of the second run is not used.
  auto pair = [&](double intraMm) {
    TPairSimulation sim;
    sim.Instrument = TRoddierInstrument{aperture, focal, pitch, 1.0, 550.0, dz};
    sim.IntraDefocusMm = intraMm;
    sim.ExtraDefocusMm = dz;
    sim.Width = sim.Height = size;
    sim.Terms = {{4, 0, 100.0}};
    sim.GridProfile = agpFast;
    sim.Background = 20.0;
    return SimulatePair(sim);
  };
  const TSimulatedPair whole = pair(dz), half = pair(dz / 2);
  TMeasurementPlaneArray planes;
  auto add = [&](const std::string& name, const TDoubleImage& image, double z) {
    TMeasurementPlane plane = DefaultMeasurementPlane(name);
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    plane.Image = image;
    plane.PitchXUm = plane.PitchYUm = pitch;
    planes.push_back(plane);
  };
  add("-dz", whole.Intra, -dz);
  // Only the entered position moves, not the image. With halfError = 0.05 the plane claims -0.987
  // mm while its disc was made at -0.94 mm.
  add("-dz/2", half.Intra, -dz / 2 * (1.0 + halfError));
  add("+dz", RotateImage180(whole.Extra), dz);  // as the detector sees it
  return planes;
}

// Aperture, focal length and wavelength repeat the constants in PairModelPlanes and have to change
// together with them, otherwise the model discs would have another size than the simulated ones.
TPupilModel PairModelPupil() { return CreatePupilModel(200.0, 0.0, 1000.0, 550.0, 16, 1); }

// The check compares the discs with model discs of the fitted wavefront
// (here the true one): exact positions pass, a plane 5 % off is reported.
TEST(DiffractionDiscs, CheckedPositionsOfAnAberratedWavefront) {
  TDiffractionOptions options = DefaultDiffractionOptions();
  options.Order = 4;
  TIntArray n, m;
  // The coefficients are matched to the mode list by index, so the vector takes its length from
  // the list and the (4,0) entry is searched for instead of assuming its place.
  DiffractionModeList(4, n, m);
  options.RemeasureCoefficients.assign(n.size(), 0.0);
  for (std::size_t k = 0; k < n.size(); ++k)
    if (n[k] == 4 && m[k] == 0) options.RemeasureCoefficients[k] = 100.0;
  for (const double error : {0.0, 0.05}) {
    TMeasurementPlaneArray working;
    TDoubleVector data, model, factors;
    std::string text, warning;
    ASSERT_TRUE(CheckPositionsAgainstDiscs(PairModelPlanes(error), PairModelPupil(), options, working, data, model,
                                           factors, text, warning));
    SCOPED_TRACE(text);
    EXPECT_THAT(text, StartsWith("positions checked against the measured discs: -dz: disc radius "));
    EXPECT_THAT(factors, testing::Each(1.0));  // nothing applied
    ASSERT_EQ(model.size(), 3u);
    // The model radius shown is the data radius over the factor found.
    const double deviations[3] = {data[0] / model[0] - 1.0, data[1] / model[1] - 1.0, data[2] / model[2] - 1.0};
    // With exact positions the three discs agree with the model to 0.5 %, although the spherical
    // aberration makes them unequal. That works because the model discs carry the same 100 nm of
    // Z(4,0).
    if (error == 0.0) {
      for (const double d : deviations) EXPECT_LT(std::fabs(d), 0.005);
      EXPECT_EQ(warning, "");
    } else {
      // Part of the error goes into the common shift and scale; the plane
      // that is off stands out.
      EXPECT_LT(deviations[1], -0.03);
      EXPECT_LT(std::fabs(deviations[0]), 0.01);
      EXPECT_LT(std::fabs(deviations[2]), 0.01);
      // A position 5 % too far would by itself show as 1 / 1.05 - 1 = -4.8 %. The common shift and
      // scale take up part of it, which is why the warning is expected to say 3 point something.
      EXPECT_THAT(warning, StartsWith("the discs differ from the model of the given positions by up to 3."));
    }
  }
}

// Scaled to flat model discs, the pair's discs ask for a common shift of
// both planes (the widened and the narrowed disc of the spherical
// aberration): the shift is left to the wavefront, both planes keep their
// scale within the edge's detail.
TEST(DiffractionDiscs, ScalingLeavesTheCommonShiftToTheWavefront) {
  TMeasurementPlaneArray planes = PairModelPlanes(0.0);
  // Drops the -dz/2 plane and leaves the symmetric pair at -1.88 and +1.88 mm, for which flat
  // model discs have the same geometric radius.
  planes.erase(planes.begin() + 1);
  TDiffractionOptions options = DefaultDiffractionOptions();
  options.DiscScale = dsmScale;
  TMeasurementPlaneArray working;
  TDoubleVector data, model, factors;
  std::string text, warning;
  ASSERT_TRUE(
      CheckPositionsAgainstDiscs(planes, PairModelPupil(), options, working, data, model, factors, text, warning));
  SCOPED_TRACE(text);
  EXPECT_THAT(text, HasSubstr("; a common shift of +0.3"));
  EXPECT_THAT(text, EndsWith(" mm is left to the focus term of the wavefront"));
  // Matched one by one, the two discs would ask for factors more than 8 % apart. The equal factors
  // checked next show that this difference went into the common shift and not into the scale.
  EXPECT_GT(data[1] / data[0], 1.08);  // the discs differ by more than 8 %
  EXPECT_NEAR(factors[0], factors[1], 1e-9);  // a pair: one scale for both
  EXPECT_NEAR(factors[0], 1.0, 0.005);
  // The position is the entered one times the factor, with no shift added; the shift is named in
  // the text only. The 1.88 is dz of PairModelPlanes.
  EXPECT_NEAR(working[0].PositionMm, -1.88 * factors[0], 1e-12);
  EXPECT_EQ(warning, "");
}

TEST(DiffractionDiscs, SmallDiscsAreNotMeasurable) {
  TDiscBench bench;
  bench.Positions = {-0.57, 0.57};  // 15 px
  // A half width of 24 px still holds the whole 15 px disc with its edge, so the plane is refused
  // for its radius below 20 px and not for a cut disc.
  bench.Size = 48;
  const TMeasurementPlaneArray planes = MakePlanes(bench);
  TMeasurementPlaneArray working;
  TDoubleVector data, model, factors;
  std::string text, warning;
  EXPECT_FALSE(CheckPositionsAgainstDiscs(planes, EnteredPupil(0.3), BenchOptions(), working, data, model, factors,
                                          text, warning));
  EXPECT_EQ(text, "no defocused disc measurable (radius >= 20 px, edge on >= 2/3 of the rays)");
}

// The images are made with an obstruction of 0.33 while 0.30 is entered. The test goes through
// scale mode, check mode, the combined pupil step, an implausible measurement and an entered value
// of zero.
TEST(DiffractionDiscs, ObstructionFromTheShadows) {
  TDiscBench bench;
  bench.Obstruction = 0.33;
  const TMeasurementPlaneArray planes = MakePlanes(bench);
  TDiffractionOptions options = BenchOptions();
  options.ObstructionFromDiscs = dsmScale;
  double obstruction = 0, ratio = 0;
  std::string text, warning;
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.30), options, obstruction, ratio, text, warning));
  EXPECT_NEAR(obstruction, 0.33, 0.01);
  EXPECT_THAT(text, StartsWith("central obstruction from the shadows in the discs 0.3"));
  EXPECT_EQ(warning, "");

  // Check mode returns the entered 0.30 in the obstruction argument; the measured value of about
  // 0.33 is found only in the text and the warning.
  options.ObstructionFromDiscs = dsmCheck;
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.30), options, obstruction, ratio, text, warning));
  EXPECT_THAT(text, StartsWith("central obstruction entered 0.300, from the shadows in the discs 0.3"));
  EXPECT_THAT(text, EndsWith(" (not used)"));
  EXPECT_THAT(warning, StartsWith("the shadows in the discs indicate the obstruction 0.3"));
  EXPECT_EQ(obstruction, 0.30);
  // Scale mode is run once more because the check overwrote obstruction and text, and the
  // comparison with the pupil step below needs the scaled results.
  options.ObstructionFromDiscs = dsmScale;
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.30), options, obstruction, ratio, text, warning));

  // The driver's step: the working pupil takes the measured obstruction.
  TPupilMeasurementState state;
  // The state holds a pointer to the planes, not a copy, so the array has to outlive the call.
  state.Planes = &planes;
  state.Options = options;
  state.Options.ObstructionOffsetFromDiscs = dsmScale;
  const TPupilModel entered = EnteredPupil(0.30);
  MeasurePupilFromDiscs(entered, state);
  EXPECT_EQ(state.ObstructionText, text);
  // The pupil step must give the same obstruction as the direct call and keep the sample count of
  // the entered pupil, since it replaces that pupil in the following fit.
  EXPECT_NEAR(state.Pupil.Obstruction, obstruction, 1e-12);
  EXPECT_EQ(state.Pupil.Samples, entered.Samples);
  EXPECT_THAT(state.EdgeText, StartsWith("common deformation of the disc edges (3 discs"));
  // The bench has a centred obstruction, so the offset found is only measuring error. It stays
  // below the 2 % threshold and is dropped although scale mode was asked for.
  EXPECT_THAT(state.OffsetText, EndsWith(", below 2 % - centred obstruction used"));

  bench.Obstruction = 0.5;
  const TMeasurementPlaneArray wide = MakePlanes(bench);
  // A measurement near 0.5 is too far from the entered 0.30 to be believed. The function returns
  // false, gives back the entered value and explains itself in the warning.
  EXPECT_FALSE(MeasureObstructionFromDiscs(wide, EnteredPupil(0.30), options, obstruction, ratio, text, warning));
  EXPECT_THAT(warning, StartsWith("obstruction from the discs "));
  EXPECT_THAT(warning, EndsWith(" implausible (entered 0.300) - entered value used"));
  EXPECT_THAT(text, EndsWith(", not used"));
  EXPECT_EQ(obstruction, 0.30);

  // Nothing entered: the shadow is only reported.
  ASSERT_TRUE(MeasureObstructionFromDiscs(planes, EnteredPupil(0.0), options, obstruction, ratio, text, warning));
  EXPECT_EQ(text, "obstruction 0 entered; shadow in the discs " + FormatFloat("0.000", ratio));
  // The images still have the 0.33 obstruction, so a clear shadow is measured. An entered 0 is
  // nevertheless kept, even in scale mode, and the user is only told about the shadow.
  EXPECT_GT(ratio, 0.25);
  EXPECT_THAT(warning, StartsWith("the discs show a central shadow (ratio "));
  EXPECT_EQ(obstruction, 0.0);
}

TEST(DiffractionDiscs, ObstructionOffset) {
  TDiscBench bench;
  bench.OffsetX = 0.05;
  const TMeasurementPlaneArray planes = MakePlanes(bench);
  TDiffractionOptions options = BenchOptions();
  options.ObstructionOffsetFromDiscs = dsmScale;
  const TPupilModel entered = EnteredPupil(0.3);
  TPupilModel used;
  std::string text, warning;
  // This function returns no success flag. The pupil in used is filled in each case, either with
  // the measured offset or with a centred obstruction, and the ending of the text says which.
  MeasureObstructionOffset(planes, entered, options, used, text, warning);
  EXPECT_THAT(text, EndsWith(", used"));
  EXPECT_NEAR(used.ObstructionOffsetX, 0.05, 0.01);
  EXPECT_NEAR(used.ObstructionOffsetY, 0.0, 0.01);
  EXPECT_EQ(used.Samples, entered.Samples);

  options.ObstructionOffsetFromDiscs = dsmCheck;
  MeasureObstructionOffset(planes, entered, options, used, text, warning);
  EXPECT_THAT(text, EndsWith(" (not used)"));
  // The suffix \" (not used)\" is 11 characters long. The warning is the text without it, followed
  // by the advice, so rewording the suffix means changing this number too.
  EXPECT_EQ(warning, text.substr(0, text.size() - 11) +
                         ": the joint fit turns it into coma; use ObstructionOffsetFromDiscs=scale");
  EXPECT_EQ(used.ObstructionOffsetX, 0.0);

  // A rotated, mirrored detector: the offset is still found in the pupil.
  bench.OffsetX = 0.03;
  // Both components are non-zero, so a wrong sign in undoing the rotation or the mirroring would
  // miss by at least 0.06, far outside the tolerance of 0.01.
  bench.OffsetY = 0.04;
  bench.Rotation = 0.7;
  bench.Mirror = true;
  bench.TruthSamples = 192;  // the rotated crops span more of the field
  options.ObstructionOffsetFromDiscs = dsmScale;
  MeasureObstructionOffset(MakePlanes(bench), entered, options, used, text, warning);
  EXPECT_NEAR(used.ObstructionOffsetX, 0.03, 0.01) << text;
  EXPECT_NEAR(used.ObstructionOffsetY, 0.04, 0.01) << text;

  // Starts again from the defaults, because rotation, mirroring, the X offset and the finer truth
  // sampling of the previous case would otherwise remain. An offset of 0.01 is 1 % and lies below
  // the 2 % threshold.
  bench = TDiscBench();
  bench.OffsetY = 0.01;
  options.ObstructionOffsetFromDiscs = dsmScale;
  MeasureObstructionOffset(MakePlanes(bench), entered, options, used, text, warning);
  EXPECT_THAT(text, EndsWith(", below 2 % - centred obstruction used"));
  EXPECT_EQ(used.ObstructionOffsetY, 0.0);
  EXPECT_EQ(used.Mask.Width(), entered.Mask.Width());
}

TEST(DiffractionDiscs, PupilEdgeShape) {
  TDiscBench bench;
  // The harmonics come in cosine and sine pairs starting at m = 2, so this is a 2 % elliptical
  // deformation along 0 degrees.
  bench.Harmonics = {0.02, 0.0};
  bench.Positions = {-0.9, 0.0, 0.9, 1.2};  // the focus plane is never used
  const TMeasurementPlaneArray planes = MakePlanes(bench);
  TDiffractionOptions options = BenchOptions();
  options.PupilShapeFromDiscs = dsmCheck;
  const TPupilModel entered = EnteredPupil(0.3);
  TDoubleVector harmonics;
  std::string text, warning;
  ASSERT_TRUE(MeasurePupilEdgeFromDiscs(planes, entered, options, harmonics, text, warning));
  // A check succeeds and still returns no harmonics, so a caller cannot apply them by mistake; the
  // deformation is available as text only.
  EXPECT_TRUE(harmonics.empty());
  EXPECT_THAT(text, StartsWith("common deformation of the disc edges (3 discs, vs a circular pupil): m = 2 "));
  EXPECT_THAT(warning, StartsWith("the disc edges share a deformation up to "));
  double percent = 0;
  const std::string prefix = "the disc edges share a deformation up to ";
  // Cuts the number out between the fixed prefix and the first \" %\". Without a percent sign the
  // rest of the warning is taken, the conversion fails and the whole warning is printed.
  ASSERT_TRUE(TryStrToFloat(warning.substr(prefix.size(), warning.find(" %") - prefix.size()), percent)) << warning;
  // The half-level edge of 20-30 px discs overstates the deformation a
  // little; the model comparison of the scale mode removes that.
  EXPECT_NEAR(percent, 2.0, 0.3);

  options.PupilShapeFromDiscs = dsmScale;
  ASSERT_TRUE(MeasurePupilEdgeFromDiscs(planes, entered, options, harmonics, text, warning));
  EXPECT_THAT(text, StartsWith("pupil edge from the 3 defocused discs (common edge harmonics, model bias removed): "));
  // Six values are the pairs for m = 2, 3 and 4, even though the truth was given with one pair.
  // Tolerances of 0.003 are 0.3 % of deformation.
  ASSERT_EQ(harmonics.size(), 6u);
  EXPECT_NEAR(harmonics[0], 0.02, 0.003);
  EXPECT_NEAR(harmonics[1], 0.0, 0.003);
}

TEST(DiffractionDiscs, OneSideOfTheFocusOnly) {
  TDiscBench bench;
  bench.Positions = {0.9, 1.2};
  const TMeasurementPlaneArray planes = MakePlanes(bench);
  const TPupilModel entered = EnteredPupil(0.3);
  TDiffractionOptions options = BenchOptions();
  // All three pupil measurements are asked to apply their result, so keeping the entered pupil
  // below is due to the missing side of the focus and not to the mode.
  options.ObstructionFromDiscs = options.ObstructionOffsetFromDiscs = options.PupilShapeFromDiscs = dsmScale;
  TPupilMeasurementState state;
  state.Planes = &planes;
  state.Options = options;
  MeasurePupilFromDiscs(entered, state);
  EXPECT_EQ(state.ObstructionText,
            "not measured (needs defocused discs >= 20 px with a measurable shadow on both sides of the focus)");
  EXPECT_EQ(state.EdgeText, "not measured (needs defocused discs >= 20 px on both sides of the focus)");
  EXPECT_EQ(state.OffsetText, "not measured (needs defocused discs >= 20 px with a shadow on both sides of the focus)");
  EXPECT_EQ(state.Pupil.Obstruction, 0.3);

  TMeasurementPlaneArray working;
  TDoubleVector data, model, factors;
  std::string text, warning;
  // The position check, unlike the pupil measurements, works with discs on one side of the focus
  // and still returns true.
  EXPECT_TRUE(CheckPositionsAgainstDiscs(planes, entered, options, working, data, model, factors, text, warning));
  EXPECT_THAT(text, StartsWith("positions checked against the measured discs: z0.9: "));
}

TEST(DiffractionDiscs, PupilStepTurnsModelErrorsIntoTextsAndLetsTheStopPass) {
  TDiscBench bench;
  bench.Positions = {-0.9, 0.9};
  const TMeasurementPlaneArray planes = MakePlanes(bench);
  TPupilMeasurementState state;
  state.Planes = &planes;
  state.Options = BenchOptions();
  state.Options.ObstructionFromDiscs = dsmScale;
  state.Options.Order = 4;
  state.Options.RemeasureCoefficients = {1.0};  // not the mode list of order 4: zeros
  TPupilModel bad = EnteredPupil(0.3);
  // A deformation of 30 % exceeds the 20 % limit named in the message. The error raised for it
  // must end up in the text, in brackets, instead of leaving the function.
  bad.EdgeHarmonics = {0.3, 0.0};  // the model pupil refuses it
  MeasurePupilFromDiscs(bad, state);
  EXPECT_EQ(state.ObstructionText, "not measured (Pupil boundary deformation above 20 %.)");
  EXPECT_EQ(state.ObstructionWarning, "");

  DiffractionCancelRequested = true;
  // A valid pupil is used here, so the stop is what ends the call. It has to pass through the
  // handling that turns other errors into texts, or the user could not interrupt a run.
  EXPECT_THROW(MeasurePupilFromDiscs(EnteredPupil(0.3), state), EDiffractionCancelled);
  // The flag is global and would cancel the next test in the same process.
  DiffractionCancelRequested = false;
}

TEST(DiffractionDiscs, ModelOpdAndHarmonicsText) {
  const TPupilModel pupil = EnteredPupil(0.3);
  TDiffractionOptions options = BenchOptions();
  options.Order = 2;
  EXPECT_EQ(ModelOpd(pupil, options).Width(), pupil.Samples);
  options.RemeasureCoefficients = {0.0, 100.0, 0.0};  // Z(2,0) only
  const TDoubleImage opd = ModelOpd(pupil, options);
  // With 64 samples this reads element [32][48], half way from the centre to the border of the
  // grid and outside the 0.3 obstruction, where pure Z(2,0) is not zero.
  const int c = pupil.Samples / 2;
  EXPECT_NE(opd[c][c + pupil.Samples / 4], 0.0);
  // Each pair gives a length and a direction divided by m. For m = 3 the pair (0, -0.01) has the
  // length 1 % and the angle -90 degrees, which becomes -90 / 3 = -30.
  EXPECT_EQ(HarmonicsText({0.02, 0.0, 0.0, -0.01, 0.0, 0.0}),
            "m = 2 2.00 % at 0 deg, m = 3 1.00 % at -30 deg, m = 4 0.00 % at 0 deg");
}

}  // namespace
