#pragma once
// Two services around a pair solve: the automatic disc diameter and the
// finite-distance (artificial star) correction.
#include "RoddierCalibration.h"
#include "RoddierCore.h"

// Primary spherical aberration W040 in nm that a star at DistanceM metres
// (instead of at infinity) adds: D^4 / (128 f^2 L). 0 without a positive
// distance, aperture or focal length.
double EstimateFiniteDistancePrimarySphericalNm(const TRoddierInstrument& instrument, double distanceM);

// Removes W040 rho^4 from the SOR map over the mask (rho = 1 at PupilRadiusPx
// from the image centre; <= 0 takes the farthest mask pixel) and refits the
// Zernike modes to the same order with the same removals. Returns the W040
// removed, or 0 when nothing changed. Raises when the mask does not match the
// map or there is no fit to update; the result is then unchanged, as it is
// when the refit raises.
double ApplyFiniteDistanceCorrection(TWavefrontResult& result, const TRoddierInstrument& instrument, double distanceM,
                                     double pupilRadiusPx);
