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
//
// ExactRays replaces the paraxial map by an exact trace through an
// aplanatic system (the sine condition: the pupil point rho leaves the
// reference sphere of radius f about the focus at sin(theta) = |rho| D /
// (2 f)), the ray the normal of the aberrated wavefront (W along the
// sphere's normal, its slope along the sphere tilting the ray), carried to
// the plane DefocusMm before or behind the focus. Positions stay in units
// of the paraxial disc radius, so the exact disc is larger by 1 / cos of
// the rim angle (2.1 % at f/2.5) and its intensity falls towards the rim.
// The intensity is the uniform irradiance of the entrance pupil (uniform in
// rho) over the Jacobian of the exact map. The bench of the paraxial
// domain of the Roddier road.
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
  bool ExactRays = false;      // exact aplanatic ray trace instead of the paraxial map
  int InteriorSubsamples = 4;  // per axis
  int EdgeSubsamples = 16;     // per axis, for pixels that the edge can reach
};

// One plane: s = -1 INTRA, +1 EXTRA.
TDoubleImage GeometricPairPlane(const TGeometricPairSetup& setup, int s);
