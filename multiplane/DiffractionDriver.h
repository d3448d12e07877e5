#pragma once
// The steps the reconstruction driver orders around the joint fit, as
// replaceable functions: ReconstructDiffraction runs the real ones, tests
// put doubles in their place to steer the passes.
#include <functional>
#include <string>

#include "DiffractionData.h"
#include "DiffractionDiscs.h"
#include "DiffractionSolver.h"

struct TDiffractionDriverSteps {
  std::function<bool(const TMeasurementPlaneArray& planes, const TPupilModel& pupil, const TDiffractionOptions& options,
                     TMeasurementPlaneArray& workingPlanes, TDoubleVector& dataRadii, TDoubleVector& modelRadii,
                     TDoubleVector& factors, std::string& text, std::string& warning)>
      CheckPositions;
  std::function<void(const TPupilModel& givenPupil, TPupilMeasurementState& state)> MeasurePupil;
  // One fit pass with the noise model.
  TCoreFitFunction FitPass;
  std::function<bool(const TMeasurementPlaneArray& planes, const TDiffractionDiagnostics& diagnostics,
                     TMeasurementPlaneArray& masked)>
      MaskDefects;
  std::function<void(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                     const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics)>
      CheckWeights;
};

// CheckPositionsAgainstDiscs, MeasurePupilFromDiscs, FitNoiseModel,
// MaskPupilEdgeDefects and CheckPlaneWeights.
TDiffractionDriverSteps DefaultDiffractionDriverSteps();

// ReconstructDiffraction over the given steps.
TWavefrontResult ReconstructDiffractionWith(const TDiffractionDriverSteps& steps, const TMeasurementPlaneArray& planes,
                                            const TPupilModel& pupil, const TDiffractionOptions& options,
                                            TDiffractionDiagnostics& diagnostics);
