// The reconstruction driver of the multi-plane solver.
#include "DiffractionSolver.h"

TWavefrontResult ReconstructDiffraction(const TMeasurementPlaneArray&, const TPupilModel&, const TDiffractionOptions&,
                                        TDiffractionDiagnostics&) {
  throw EOrvoError("Multi-plane reconstruction: driver not available yet");
}
