#pragma once
// A small intra/extra plane set for the objective and solver tests: 50 mm
// f/5 at 550 nm, 32 x 32 px of 3.8 um at -0.3 and +0.3 mm (discs of 8 px
// radius), simulated with six Zernike terms, prepared with Settings, and the
// propagator over them.
#include <memory>

#include "DiffractionObjective.h"
#include "DiffractionPropagator.h"

struct TSmallPlaneSet {
  static constexpr double ApertureMm = 50.0, FocalLengthMm = 250.0, WavelengthNm = 550.0, PitchUm = 3.8;
  TMeasurementPlaneArray Planes;
  TPlaneGeometryArray Geometries;
  TPropagationPlan Plan;
  TPupilModel Pupil;
  TPreparedPlaneArray Prepared;
  std::unique_ptr<TMultiPlanePropagator> Propagator;
};

// The simulated wavefront's orders and coefficients (nm).
extern const TIntArray SmallSetModeN;
extern const TIntArray SmallSetModeM;
extern const TDoubleVector SmallSetCoefficients;

// Noise: Poisson photon noise (gain 1.5 e/ADU) and 3 e read noise, seeded.
std::unique_ptr<TSmallPlaneSet> MakeSmallPlaneSet(const TObjectiveSettings& settings, bool noise);

// Three planes of Crop x Crop px at -Z, 0 and +Z mm for the core fit (50 mm
// f/5 at 550 nm, 3.8 um, no obstruction), simulated from 80 nm Z(4,0) and
// 40 nm Z(2,2) with MinPad 2 and 4 pixel sub-samples (the core fit's
// default), axes given. Each plane's given position is its true one plus
// PositionErrorMm. With Noise: photon noise at Gain e/ADU and ReadNoise e,
// seeded; the planes carry no gain.
struct TCoreFitSet {
  TMeasurementPlaneArray Planes;
  TPupilModel Pupil;
  TPropagationPlan Plan;
};
extern const TIntArray CoreFitModeN;
extern const TIntArray CoreFitModeM;
extern const TDoubleVector CoreFitCoefficients;
TCoreFitSet MakeCoreFitSet(int crop, double zMm, bool noise, double gain = 2.0, double readNoise = 5.0,
                           double positionErrorMm = 0.0);
// Options for it: MinPad 2, the given order; the rest default.
TDiffractionOptions CoreFitOptions(int order);
