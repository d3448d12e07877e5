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
