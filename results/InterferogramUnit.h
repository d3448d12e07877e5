#pragma once
// A simulated two-beam interferogram of a wavefront map with an added tilt,
// as an interferometer would show it; composed as a grey 24-bit picture.
#include <cstdint>

#include "ImageTypes.h"
#include "ResultsUnit.h"

struct TInterferogramOptions {
  double WavelengthNm = 0.0;  // test wavelength
  double TiltFringes = 0.0;   // across the pupil diameter
  double TiltAngleDeg = 0.0;  // 0: along x (vertical fringes); 90: along y, which grows downwards
  double PhaseDeg = 0.0;
  double Contrast = 0.0;    // used clamped to [0, 1]
  double MeanLevel = 0.0;   // used clamped to [0, 255]
  double NoiseLevel = 0.0;  // uniform noise amplitude as a fraction of 255 (absolute value)
  bool BlackOutside = false;
  bool DoublePass = false;
};

TInterferogramOptions DefaultInterferogramOptions();

// Raises when the map is smaller than 2 x 2, the mask has another size, or
// the map holds NaN or Inf anywhere.
void CheckInterferogramInput(const TDoubleImage& map, const TByteMask& mask);

// Mean column and row of the mask pixels and their largest distance from
// that centre; raises "The pupil mask is empty." or "The pupil-mask radius
// cannot be determined.".
void MaskCentroidRadius(const TByteMask& mask, double& cx, double& cy, double& radius);

// The fringe intensity (grey levels, not yet clamped) of the map's size.
void GenerateInterferogram(const TDoubleImage& map, const TByteMask& mask, const TInterferogramOptions& options,
                           TDoubleImage& intensity);

// The intensity in the centred square of a CW x CH picture (a size of 0 or
// below takes the intensity's own), black around it and, with
// BlackOutside, outside the pupil. Runs the input checks first.
TRGB24Image ComposeInterferogramImage(const TDoubleImage& intensity, const TByteMask& mask, std::int32_t clientWidth,
                                      std::int32_t clientHeight, bool blackOutside);
