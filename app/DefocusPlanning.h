#pragma once
// How far from focus the INTRA and EXTRA images (and, for the multi-plane
// method, the near-focus planes) should be taken for a telescope, a camera
// and an evaluation method: the focus offset for a defocus W020, the disc,
// the Fresnel blur of its edge, the attenuation of high Zernike orders, a
// recommended W020 and the FFT grid the DM or multi-plane model would need.
// Pure computation without state; no widget set here.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

enum TDefocusMethod { dfmSOR, dfmDM, dfmMultiPlane };
enum TDefocusLevel { dflOK, dflNote, dflWarning };  // ordered by severity

extern const std::array<const char*, 3> DefocusMethodNames;

struct TDefocusInput {
  TDefocusMethod Method = dfmSOR;
  double ApertureMm = 0.0;
  double FocalLengthMm = 0.0;
  double PixelSizeUm = 0.0;
  double Binning = 0.0;
  double WavelengthNm = 0.0;
  double DefocusWaves = 0.0;  // W020 of the pair (multi-plane: of the outer planes)
  std::int32_t ZernikeOrder = 0;
  double NearFocusWaves = 0.0;  // multi-plane only; 0 = none
  std::int32_t ImageSizePx = 0;  // 0 = automatic crop
};

struct TDefocusPlan {
  double FRatio = 0.0;
  double EffectivePixelUm = 0.0;
  double LambdaNUm = 0.0;
  double PixelPerLambdaN = 0.0;
  double DefocusMm = 0.0;  // one-sided
  double TravelMm = 0.0;
  double DiscDiameterPx = 0.0;
  double EdgeBlurFraction = 0.0;  // of the disc radius
  double EdgeBlurPx = 0.0;
  double HighOrderFactor = 0.0;     // F_n of the highest order
  double HighOrderRetention = 0.0;  // 1 = nothing lost
  double OrderW020 = 0.0;
  double RecommendedW020 = 0.0;
  double NearDefocusMm = 0.0;
  double NearDiscPx = 0.0;
  std::int32_t CropPx = 0;
  std::int32_t FFTGrid = 0;  // 0 for SOR or when it does not fit
  std::string FFTGridText;
  std::vector<std::string> Notes;
  TDefocusLevel Level = dflOK;
};

// True with an empty message and the plan; false with the message of the
// first invalid input and an all-zero plan.
bool PlanDefocus(const TDefocusInput& input, TDefocusPlan& plan, std::string& message);

// Side of the image crop the diffraction kernel takes around a disc: the
// disc plus 25 % plus a margin, saturated to the 32-bit range.
std::int32_t DefaultCropPx(double discDiameterPx);

// The plan as a text block.
std::string DefocusPlanText(const TDefocusInput& input, const TDefocusPlan& plan);

// A real turned into a 32-bit integer without leaving its range (a typed
// size or a tiny pixel can give any value): NaN gives 0.
std::int32_t SaturatedInt32(double value);
