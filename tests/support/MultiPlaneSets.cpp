/*
 * Builds two plane sets with a known wavefront for tests. Both builders describe the planes first,
 * plan the propagation from their geometries, size the pupil model from that plan and only then
 * let SimulatePlaneImages fill the zero images. The small set goes on to prepare the planes and
 * build a propagator over them; the core-fit set instead shifts the stated positions and clears
 * the gains, leaving the images as simulated.
 */
#include "MultiPlaneSets.h"

#include <gtest/gtest.h>

#include <string>

#include "MultiPlaneSimulator.h"

// The three arrays run in parallel: index 3 stands for 15 nm of Z(3,-1).
const TIntArray SmallSetModeN = {2, 2, 2, 3, 3, 4};
const TIntArray SmallSetModeM = {-2, 0, 2, -1, 1, 0};
const TDoubleVector SmallSetCoefficients = {30, -20, 25, 15, -10, 20};

std::unique_ptr<TSmallPlaneSet> MakeSmallPlaneSet(const TObjectiveSettings& settings, bool noise) {
  auto set = std::make_unique<TSmallPlaneSet>();
  for (double z : {-0.3, 0.3}) {
    TMeasurementPlane plane = DefaultMeasurementPlane(z < 0 ? "intra" : "extra");
    // The zero image already fixes the plane's size, which belongs to the geometry taken below,
    // before any pixel has its value.
    plane.Image.Resize(32, 32, 0.0);
    plane.PitchXUm = plane.PitchYUm = TSmallPlaneSet::PitchUm;
    plane.AxisX = 15.3;
    plane.AxisY = 16.1;
    // Gain and read noise repeat the values given to the simulation below, so that with noise on
    // the plane states what its image contains; change them together.
    plane.Gain = 1.5;
    plane.ReadNoise = 3.0;
    plane.Weight = z < 0 ? 1.0 : 0.7;
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    set->Planes.push_back(plane);
    set->Geometries.push_back(PlaneGeometryOf(plane));
  }
  TPlaneImageSimulation simulation;
  simulation.Settings.MinPad = 2;
  simulation.ModeN = SmallSetModeN;
  simulation.ModeM = SmallSetModeM;
  simulation.CoefficientsNm = SmallSetCoefficients;
  simulation.Flux = 2e4;
  simulation.Background = 20.0;
  simulation.Noise = noise;
  simulation.Gain = 1.5;
  simulation.ReadNoise = 3.0;
  std::string message;
  EXPECT_TRUE(PlanPropagation(set->Geometries, simulation.Settings, set->Plan, message, TSmallPlaneSet::ApertureMm,
                              TSmallPlaneSet::FocalLengthMm, TSmallPlaneSet::WavelengthNm))
      << message;
  set->Pupil = CreatePupilModel(TSmallPlaneSet::ApertureMm, 0.3, TSmallPlaneSet::FocalLengthMm,
                                TSmallPlaneSet::WavelengthNm, set->Plan.PupilSamples, 4);
  SimulatePlaneImages(set->Planes, set->Pupil, simulation);
  for (std::size_t p = 0; p < set->Planes.size(); ++p) {
    TPreparedPlane prepared;
    // The radius follows from each plane's own ZMm. Preparation has to wait for the simulation,
    // since until then the images are all zero.
    const double radius =
        BackgroundExclusionRadiusPx(TSmallPlaneSet::ApertureMm, TSmallPlaneSet::FocalLengthMm,
                                    TSmallPlaneSet::WavelengthNm, set->Geometries[p].ZMm, TSmallPlaneSet::PitchUm);
    PreparePlane(prepared, set->Planes[p], set->Geometries[p], settings, {}, radius);
    prepared.PlaneIndex = static_cast<int>(p);
    set->Prepared.push_back(prepared);
  }
  set->Propagator = std::make_unique<TMultiPlanePropagator>(set->Pupil, set->Geometries, set->Plan);
  return set;
}

const TIntArray CoreFitModeN = {4, 2};
const TIntArray CoreFitModeM = {0, 2};
const TDoubleVector CoreFitCoefficients = {80.0, 40.0};

TCoreFitSet MakeCoreFitSet(int crop, double zMm, bool noise, double gain, double readNoise, double positionErrorMm) {
  constexpr double aperture = 50.0, focal = 250.0, lambda = 550.0, pitch = 3.8;
  TCoreFitSet set;
  TPlaneGeometryArray geometries;
  for (double z : {-zMm, 0.0, zMm}) {
    TMeasurementPlane plane = DefaultMeasurementPlane(z < 0 ? "intra" : z > 0 ? "extra" : "focus");
    plane.Image.Resize(crop, crop, 0.0);
    plane.PitchXUm = plane.PitchYUm = pitch;
    // The axis sits off the middle of the crop: 32 px gives (15.7, 15.2) instead of (15.5, 15.5).
    plane.AxisX = (crop - 1) / 2.0 + 0.2;
    plane.AxisY = (crop - 1) / 2.0 - 0.3;
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    set.Planes.push_back(plane);
    geometries.push_back(PlaneGeometryOf(plane));
  }
  TPlaneImageSimulation simulation;
  simulation.Settings.MinPad = 2;
  simulation.Settings.PixelSubsamples = 4;
  simulation.ModeN = CoreFitModeN;
  simulation.ModeM = CoreFitModeM;
  simulation.CoefficientsNm = CoreFitCoefficients;
  simulation.Flux = 2e6;
  simulation.Background = 100.0;
  simulation.Noise = noise;
  simulation.Gain = gain;
  simulation.ReadNoise = readNoise;
  simulation.Seed = 17;
  std::string message;
  EXPECT_TRUE(PlanPropagation(geometries, simulation.Settings, set.Plan, message, aperture, focal, lambda)) << message;
  set.Pupil = CreatePupilModel(aperture, 0.0, focal, lambda, set.Plan.PupilSamples, 8);
  SimulatePlaneImages(set.Planes, set.Pupil, simulation);
  // Runs after the simulation, so the images keep the true defocus while the planes state a
  // shifted one: zMm 0.3 with an error of 0.05 gives -0.25, 0.05 and 0.35. The plan also stays
  // that of the true positions.
  for (TMeasurementPlane& plane : set.Planes) {
    SetPlanePosition(plane, plane.PositionMm + positionErrorMm, ppsExplicit, 0.0);
    plane.Gain = 0.0;
  }
  return set;
}

// MinPad equals the one MakeCoreFitSet simulates with; keep the two in step.
TDiffractionOptions CoreFitOptions(int order) {
  TDiffractionOptions options = DefaultDiffractionOptions();
  options.Order = order;
  options.MinPad = 2;
  return options;
}
