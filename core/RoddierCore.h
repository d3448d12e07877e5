#pragma once
// Shared records of one solved wavefront and the small image tools of the
// single-pair evaluation.
#include <cstdint>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "OrvoError.h"
#include "RoddierProfiler.h"

struct TZernikeCoefficient {
  std::int32_t N = 0;  // radial order
  std::int32_t M = 0;  // azimuthal order; > 0 cosine, < 0 sine
  std::string Name;
  double Coefficient = 0.0;  // nm RMS over the mask (orthonormal basis)
  bool Included = false;
};

using TZernikeCoefficientArray = std::vector<TZernikeCoefficient>;

// One solved wavefront; an empty record (no arrays, numbers 0) means "no result".
struct TWavefrontResult {
  TDoubleImage CurvatureSignal;
  TDoubleImage SORMap;
  TDoubleImage ModalMap;
  TByteMask Mask;
  TZernikeCoefficientArray Zernikes;
  double RMS = 0.0;
  double PV = 0.0;
  double RMSIncluded = 0.0;
  double PVIncluded = 0.0;
};

int ImageHeight(const TDoubleImage& image);
int ImageWidth(const TDoubleImage& image);
TDoubleImage CreateImage(int width, int height, double fill);

// Pixels with InnerRadius^2 <= d^2 <= OuterRadius^2 are 1; raises
// "Invalid pupil-mask radii." for OuterRadius <= 0, InnerRadius < 0 or
// OuterRadius <= InnerRadius.
TByteMask MakeAnnularMask(int width, int height, double cx, double cy, double outerRadius, double innerRadius);
TByteMask MakeCircularMask(int width, int height, double cx, double cy, double radius);
double MaskPixelArea(const TByteMask& mask);

// "n/a" for NaN and infinities, else FormatFloat(picture, value).
std::string SafeFormatFloat(const std::string& picture, double value);

// Marechal approximation exp(-(2 pi rms / lambda)^2), clamped to 0..1.
double StrehlFromRMS(double rmsNm, double wavelengthNm);

TDoubleImage RotateImage180(const TDoubleImage& image);

// Strict weak order with NaN after every number, so a stray NaN pixel cannot
// break a sort or a selection.
bool LessNaNLast(double a, double b);
// Element round((n - 1) q) (halves to even, limited to the range) of the
// values in ascending order, NaN last; 0 for no values.
double QuantileOf(TDoubleVector values, double q);

// Ratio of the 0.995 quantile to the median of the smoothed intensity in a
// ring inside the disc; about 1 for an evenly lit disc, NaN when it cannot
// be judged.
double DiscCausticContrast(const TDoubleImage& image, double cx, double cy, double radius, double obstruction);
