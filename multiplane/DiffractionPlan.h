#pragma once
// Sampling plan of the multi-plane forward model: how finely the pupil is
// sampled and how large the square FFT grid is, so that for every plane the
// FFT field covers the detector region and the defocused disc, the pixels
// are sampled finely enough and the defocus phase does not alias at the
// pupil edge. Pupil lengths in mm, detector lengths in um, wavelengths in nm.
// Pure code without state; the defocus planner uses it too.
#include <cstdint>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "ImageTypes.h"

struct TPropagationSettings {
  TDiffractionPropagation Propagation = dpmFocalScale;
  std::int32_t PupilSamples = 0;  // <= 0 = automatic
  std::int32_t MinPad = 4;        // < 2 counts as 2
  std::int32_t GridSize = 0;      // <= 0 = automatic
  std::int32_t GridLimit = 4096;  // < 1 counts as 4096
  std::int32_t PixelSubsamples = 2;  // < 1 counts as 1
  double Margin = 1.1;               // < 1 counts as 1.1
  double SamplesPerPixel = 2.0;      // <= 0 counts as 2
  bool ExactDefocus = false;
  double BandNm = 0.0;  // <= 0 = monochromatic
  std::int32_t BandSamples = 0;  // < 2 = monochromatic
};

struct TPlaneGeometry {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  double PitchXUm = 0.0;
  double PitchYUm = 0.0;
  double AxisX = 0.0;  // pixels, pixel centres at integers
  double AxisY = 0.0;
  double Rotation = 0.0;  // radians
  bool MirrorX = false;
  bool MirrorY = false;
  double ZMm = 0.0;
  double WavelengthNm = 0.0;  // <= 0 = the reference wavelength
};

using TPlaneGeometryArray = std::vector<TPlaneGeometry>;

// Per-plane vectors have one entry per planned plane; for a band plan entry
// b x PlaneCount + p is band sample b of plane p.
struct TPropagationPlan {
  std::int32_t PupilSamples = 0;
  std::int32_t GridSize = 0;
  std::int32_t PixelSubsamples = 0;
  double PupilStepMm = 0.0;
  TDiffractionPropagation Propagation = dpmFocalScale;
  bool ExactDefocus = false;
  double BandNm = 0.0;
  std::int32_t BandSamples = 0;
  TDoubleVector FFTStepUm;
  TDoubleVector FieldUm;
  TDoubleVector SpanUm;
  TDoubleVector DiscUm;
  TDoubleVector SamplesPerPixel;
  TDoubleVector EdgePhaseStep;  // waves per pupil sample at the edge
  std::string Description;
};

TPropagationSettings DefaultPropagationSettings();
TPlaneGeometry PlaneGeometryOf(const TMeasurementPlane& plane);
// The defaults with the model options of a reconstruction (propagation,
// exact defocus, band, pupil samples, grid, pixel sub-samples at least 1,
// MinPad when positive).
TPropagationSettings PropagationSettingsOf(const TDiffractionOptions& options);

// True with the plan and an empty message, or False with the message; never
// raises on bad input. ApertureMm is the diameter the pupil grid spans.
bool PlanPropagation(const TPlaneGeometryArray& planes, const TPropagationSettings& settings, TPropagationPlan& plan,
                     std::string& message, double apertureMm, double focalLengthMm, double wavelengthNm);

// The planes of a band, sample by sample: sample 0 keeps each plane's
// wavelength, sample b >= 1 is offset by ((b + 1) div 2) x band / samples,
// upwards for odd b and downwards for even b.
TPlaneGeometryArray BandPlanes(const TPlaneGeometryArray& planes, double bandNm, std::int32_t bandSamples,
                               double wavelengthNm);

bool IsFiniteNumber(double x);
double PropagationDistance(TDiffractionPropagation model, double focalLengthMm, double zMm);
// Detector offsets to the focal plane: mirroring first, then the rotation.
void DetectorToFocal(const TPlaneGeometry& geometry, double x, double y, double& fx, double& fy);
bool IsEven235(std::int64_t n);
