#pragma once
// A horizontal section through the wavefront map near the pupil's
// centroid: per map column the normalised pupil coordinate, the value where
// the mask is set, and whether it is. results/gui plots it.
#include <cstdint>

#include "ImageTypes.h"

struct TWavefrontProfile {
  TDoubleVector Positions;  // (j - CenterX) / RadiusPx for every column j
  TDoubleVector Values;     // nm where Valid, else 0
  TBoolArray Valid;         // the mask is set at (Row, j)
  std::int32_t Row = 0;
  double CenterX = 0.0;  // mean column of the mask pixels
  double CenterY = 0.0;  // mean row of the mask pixels
  double RadiusPx = 0.0;  // largest distance of a mask pixel from the centre
  double MinValue = 0.0;  // of the valid columns; a flat section is widened by 0.5 each way
  double MaxValue = 0.0;
};

// The section through Row, or through the rounded centroid row when Row is
// negative (clamped into the map). Raises on a map smaller than 2 x 2, a
// mask of another size, NaN or Inf anywhere in the map, an empty or
// single-pixel mask, or fewer than 2 pupil samples on the row.
void BuildHorizontalWavefrontProfile(const TDoubleImage& map, const TByteMask& mask, TWavefrontProfile& profile,
                                     std::int32_t row);
