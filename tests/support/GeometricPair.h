#pragma once
// Test bench: a defocused INTRA/EXTRA pair by geometric optics, the
// intensity transport that the Roddier method inverts, without diffraction
// and without its linearisation.
//
// A ray from the pupil point rho (unit disc) lands at u = c + R (rho + s
// grad W(rho) / (2 W020)) of the map (c the map centre, R the geometric
// disc radius of PairSimulator's SimulatedDiscRadiusPx, s = -1 INTRA and +1
// EXTRA, W020 = DefocusMm / (8 (f / D)^2) in nm). Every detector point is
// traced back to its pupil point by Newton's method; the intensity there is
// DiscLevel over the Jacobian of the map, 0 when the point comes from
// outside the pupil or from its central obstruction; each pixel is the mean over its subsamples (finer ones
// near the edge of the disc). Both images show the pupil the same way round,
// as the pair model's do. The wavefront is the sum of the terms (ANSI/OSA
// circle Zernikes over the disc, nm) with the model's sign convention for
// DefocusSign +1. A caustic (a map that folds) raises std::runtime_error.
#include <vector>

#include "ImageTypes.h"
#include "PairSimulator.h"
#include "RoddierCalibration.h"

struct TGeometricPairSetup {
  TRoddierInstrument Instrument{200.0, 1000.0, 3.76, 1.0, 550.0, 1.5};
  int Size = 128;  // square map, W = H
  std::vector<TPairZernikeTerm> Terms;
  double Obstruction = 0.0;  // inner / outer radius of the pupil
  double DiscLevel = 1000.0;
  double Background = 0.0;
  int InteriorSubsamples = 4;  // per axis
  int EdgeSubsamples = 16;     // per axis, for pixels that the edge can reach
};

// One plane: s = -1 INTRA, +1 EXTRA.
TDoubleImage GeometricPairPlane(const TGeometricPairSetup& setup, int s);
