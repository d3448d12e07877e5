#pragma once
// The older disc measurement (fixed threshold, 96 rays) and the registration
// of an INTRA/EXTRA pair by correlating their gradient-magnitude images.
// Positions are in pixels, the centre of pixel (x, y) at the point (x, y).
#include <cmath>
#include <cstdint>

#include "ImageTypes.h"

struct TDefocusedDiskMeasurement {
  double CenterX = 0.0;
  double CenterY = 0.0;
  double Radius = 0.0;  // mean distance of the edge points from the centre
  double Diameter = 0.0;
  double EdgeScatter = 0.0;  // rms about Radius, n - 3 degrees of freedom
  double DiameterSigma = 0.0;
  std::int32_t SampleCount = 0;
};

struct TRegistrationResult {
  TDoubleImage IntraImage;  // (2k + 1)^2, centre pixel on the INTRA disc centre
  TDoubleImage ExtraImage;  // same size, shifted by (ShiftX, ShiftY)
  double ShiftX = 0.0;      // shift of EXTRA that best matches INTRA, px
  double ShiftY = 0.0;
  double Score = 0.0;  // correlation at that shift (-1..1)
  double IntraCenterX = 0.0;  // disc centres in the common-square crops
  double IntraCenterY = 0.0;
  double ExtraCenterX = 0.0;
  double ExtraCenterY = 0.0;
  double IntraRadius = 0.0;
  double CenterMismatch = 0.0;  // INTRA centre vs shifted EXTRA centre, px
};

// Bilinear value of the four pixels around (x, y); false, leaving Value as it
// was, unless floor(x) >= 0, floor(y) >= 0, floor(x) + 1 < width and
// floor(y) + 1 < height.
inline bool SampleBilinear(const TDoubleImage& img, double x, double y, double& value) {
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  // Tested as doubles so that no far-away (or NaN) position reaches an int conversion.
  if (!(fx0 >= 0.0) || !(fy0 >= 0.0) || !(fx0 + 1.0 < img.Width()) || !(fy0 + 1.0 < img.Height())) return false;
  const int ix = static_cast<int>(fx0), iy = static_cast<int>(fy0);
  const double fx = x - fx0, fy = y - fy0;
  const double* r0 = img[iy];
  const double* r1 = img[iy + 1];
  value = (1.0 - fy) * ((1.0 - fx) * r0[ix] + fx * r0[ix + 1]) + fy * ((1.0 - fx) * r1[ix] + fx * r1[ix + 1]);
  return true;
}

// Gradient magnitude by central differences, 0 on the outermost rows and
// columns.
TDoubleImage GradientMagnitudeImage(const TDoubleImage& image);

// Threshold at 18 % of the peak above the border mean, outermost crossing on
// each of 96 rays, algebraic circle fit. Never raises; false when no disc
// well inside the image is found (the record is then not meaningful).
bool MeasureDefocusedDisk(const TDoubleImage& image, TDefocusedDiskMeasurement& measurement);

// Registers EXTRA onto INTRA over whole-pixel shifts up to MaxShiftPx, then on
// a SubPixelStep grid of half-width SubPixelRadius around the winner, and cuts
// an odd square pair centred on the INTRA disc. A crop margin below 2 counts
// as 2. Raises EOrvoError.
TRegistrationResult RegisterAndCrop(const TDoubleImage& intra, const TDoubleImage& extra, std::int32_t maxShiftPx,
                                    std::int32_t subPixelRadius, std::int32_t cropMargin, double subPixelStep);

// Centred square of side min(W, H) - 2 max(margin, 0).
TDoubleImage CenterCropSquare(const TDoubleImage& image, int margin);

// out[y][x] = bilinear value at (x - dx, y - dy), Fill outside.
TDoubleImage ShiftImageBilinear(const TDoubleImage& image, double dx, double dy, double fill);

// Largest centred square of the area that stays valid after a shift by
// (dx, dy), at least Margin px from the border.
TDoubleImage CropCommonAreaAfterShift(const TDoubleImage& image, int margin, double dx, double dy);
