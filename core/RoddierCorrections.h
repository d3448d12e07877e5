#pragma once
// Two services around a pair solve: the automatic disc diameter and the
// finite-distance (artificial star) correction.
#include "ImageTypes.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

// Disc diameter in px of one image: the robust measurement (Obstruction = the
// central obstruction ratio) when it gives more than 4 px, else the older
// fixed-threshold one, else 0. Robust tells which one measured it. Never
// raises.
double MeasureDiscDiameterAuto(const TDoubleImage& image, double obstruction, double& diameterSigma, bool& robust);

// Mean of the two diameters when both were measured, else the one that was
// (0 for neither). Never raises.
double MeasurePairDiscDiameter(const TDoubleImage& intra, const TDoubleImage& extra, double& intraDiameter,
                               double& extraDiameter, double obstruction);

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
