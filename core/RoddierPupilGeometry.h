#pragma once
// Geometry of a defocused pair: the robust measurement of one star disc and
// the mapping of an INTRA/EXTRA pair onto a common pupil.
#include <cstdint>
#include <string>

#include "ImageTypes.h"
#include "RoddierRegistration.h"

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

enum TRegistrationMethod : std::int32_t { rmDiscCentroid, rmDiscEdge, rmGradientCorrelation };

struct TPupilMappingOptions {
  TRegistrationMethod Method = rmDiscCentroid;
  bool UseRegistration = true;  // false: both images centred on the mean centroid
  double IntraScale = 1.0;      // magnification about the disc centre; <= 0 counts as 1
  double ExtraScale = 1.0;
  std::int32_t MaxShiftPx = 40;
  std::int32_t SubPixelRadius = 1;  // correlation method only; negative counts as 0
  double SubPixelStep = 0.05;
  double Obstruction = 0.0;  // handed to MeasureDiscRobust
};

struct TPupilMappingResult {
  TDoubleImage IntraImage;
  TDoubleImage ExtraImage;
  TRegistrationMethod Method = rmDiscCentroid;
  bool Registered = false;
  TDiscMeasurement IntraDisc;
  TDiscMeasurement ExtraDisc;
  double IntraCenterX = 0.0;  // centres the images were mapped about
  double IntraCenterY = 0.0;
  double ExtraCenterX = 0.0;
  double ExtraCenterY = 0.0;
  double ShiftX = 0.0;  // disc methods: INTRA centre - EXTRA centre
  double ShiftY = 0.0;
  double Score = 0.0;
  double CenterMismatch = 0.0;
  double IntraScale = 0.0;  // the scales used (after the <= 0 rule)
  double ExtraScale = 0.0;
  TRegistrationResult Registration;  // correlation method only
  std::string Notes;                 // joined by "; "
};

TPupilMappingOptions DefaultPupilMappingOptions();
std::string RegistrationMethodText(TRegistrationMethod method);

// Measures both discs, registers them by the chosen method and resamples
// both images about their disc centres onto one square grid, the discs on
// its centre ((n - 1) / 2, (n - 1) / 2). Raises EOrvoError.
void MapPairToCommonPupil(TPupilMappingResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                          const TPupilMappingOptions& options);

// n x n image whose centre shows the point (cx, cy) of Image magnified by
// Scale (Keys bicubic; whole-pixel copies where no interpolation is needed).
// PreserveFlux divides by Scale^2.
TDoubleImage ResampleAboutCenter(const TDoubleImage& image, std::int32_t n, bool preserveFlux, double cx, double cy,
                                 double scale);

// Pearson correlation of the smoothed gradient magnitudes of two images of
// one size; 0 when it cannot be formed.
double GradientCorrelationAtZero(const TDoubleImage& a, const TDoubleImage& b);
