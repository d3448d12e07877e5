/*
 * Supplies starting values for the Ronchi records and turns the pass mode into the factor applied
 * to ray slopes.
 */
#include "RonchiTypes.h"

#include <algorithm>

TRonchiOptics DefaultRonchiOptics() {
  TRonchiOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 1000;
  o.Obstruction = 0;
  o.WavelengthNm = 555;
  o.PassMode = rpmSinglePass;
  return o;
}

TRonchiGrating DefaultRonchiGrating() {
  TRonchiGrating g;
  g.LinesPerMm = 10;
  g.RotationDeg = 0;
  g.DistanceMm = -2.5;
  g.OffsetMm = 0;
  g.Profile = rpSquare;
  g.Softness = 0.08;
  return g;
}

TRonchiPupilGeometry DefaultRonchiGeometry(std::int32_t size) {
  size = std::max(size, 3);
  TRonchiPupilGeometry g;
  g.Width = g.Height = size;
  // Pixel centres lie on whole numbers: size 100 centres at 49.5, and the radius of 48 stays 1.5
  // pixels short of the outermost centres.
  g.CenterX = g.CenterY = (size - 1) / 2.0;
  g.RadiusPx = 0.48 * size;
  g.Supersample = 1;
  return g;
}

TRonchiMode RonchiMode(std::int32_t n, std::int32_t m, double coefficient) { return {n, m, coefficient}; }

double RonchiPassFactor(const TRonchiOptics& optics) { return optics.PassMode == rpmDoublePass ? 2.0 : 1.0; }
