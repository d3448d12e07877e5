#pragma once
// Geometry of a defocused pair: the robust measurement of one star disc.
#include <cstdint>
#include <string>

#include "ImageTypes.h"

struct TDiscMeasurement {
  bool Valid = false;
  double CenterX = 0.0;  // fitted circle centre, px
  double CenterY = 0.0;
  double CentroidX = 0.0;  // flux-weighted centroid, px
  double CentroidY = 0.0;
  double Radius = 0.0;
  double Diameter = 0.0;
  double AreaDiameter = 0.0;  // annulus with the area of the pixels at or above HalfLevel
  double DiameterSigma = 0.0;
  double CenterSigma = 0.0;
  double CentroidSigma = 0.0;
  double EdgeScatter = 0.0;  // rms radial residual of the last fit, px
  std::int32_t EdgePoints = 0;
  std::int32_t RejectedPoints = 0;
  double Background = 0.0;       // median of the border band
  double BackgroundSigma = 0.0;  // 1.4826 x MAD of the band
  double Plateau = 0.0;
  double HalfLevel = 0.0;
  std::string Reason;  // empty on success
};

// Measures a bright disc (optionally with a dark central obstruction, as a
// fraction of the diameter, clamped to 0..0.9) on a darker background: half-
// level edge points on 180 rays, an algebraic circle fit with outlier clipping,
// the centroid and an area-based diameter. Never raises; on failure Reason
// holds why and the result is false.
bool MeasureDiscRobust(const TDoubleImage& image, double obstruction, TDiscMeasurement& measurement);

// Least-squares circle x^2 + y^2 + D x + E y + F = 0 through the points whose
// Use flag is set (Kasa fit). False for fewer than 6 points, a singular
// system (collinear points) or a non-finite or imaginary radius.
bool FitCircleAlgebraic(const TDoubleVector& xs, const TDoubleVector& ys, const TBoolArray& use, double& cx,
                        double& cy, double& r);
