#pragma once
// The optics of one measurement and the scale they give it: focal ratio,
// disc size, defocus and the factor that turns the SOR solution into nm.
#include <cstdint>
#include <string>

struct TRoddierInstrument {
  double ApertureMm = 0.0;
  double FocalLengthMm = 0.0;
  double PixelSizeUm = 0.0;
  double Binning = 0.0;  // 1 = none
  double WavelengthNm = 0.0;
  double DefocusMm = 0.0;  // distance of each plane from focus; 0 = derive from the disc
};

struct TRoddierCalibration {
  double FRatio = 0.0;
  double EffectivePixelUm = 0.0;
  double DiscRadiusPx = 0.0;
  double DiscDiameterPx = 0.0;
  double MaskPx = 0.0;
  double Obstruction = 0.0;
  double DefocusMm = 0.0;
  double DefocusNm = 0.0;
  double DefocusWaves = 0.0;  // defocus distance in wavelengths, not W020
  double ScaleNm = 0.0;
  bool DefocusSpecified = false;
};

// Plausible instruments: a field at or below 0 (a negative defocus) fails
// with its "must be > 0." message; one beyond these bounds, NaN or infinite
// with a message that gives the field's range.
constexpr double kMaxApertureMm = 100000.0;     // 100 m
constexpr double kMaxFocalLengthMm = 100000.0;  // 100 m
constexpr double kMaxPixelSizeUm = 1000.0;      // 1 mm
constexpr double kMaxBinning = 1000.0;
constexpr double kMinWavelengthNm = 200.0;
constexpr double kMaxWavelengthNm = 20000.0;
constexpr double kMaxDefocusMm = 100000.0;

// First failing field in record order; true with an empty message when all pass.
bool ValidateInstrument(const TRoddierInstrument& instrument, std::string& message);

// Fills the calibration from the instrument and the measured disc. DefocusSign
// < 0 inverts the sign of the reconstructed wavefront.
bool CalculateRoddierCalibration(const TRoddierInstrument& instrument, std::int32_t defocusSign, double discRadiusPx,
                                 double maskPx, double obstruction, TRoddierCalibration& calibration,
                                 std::string& message);

std::string CalibrationInfoText(const TRoddierCalibration& calibration);

// Defocus term W020 in waves; NaN without a focal ratio.
double DefocusW020Waves(const TRoddierCalibration& calibration);
// DefocusNm and DefocusWaves from DefocusMm, for a calibration put together
// from a combined result rather than from one measured pair.
void SetCalibrationDefocusUnits(TRoddierCalibration& calibration, double wavelengthNm);

// Warning for a defocus below 15 waves W020, else empty.
std::string LowDefocusWarningText(const TRoddierCalibration& calibration);

// Warning when the larger peak-to-median contrast of the two discs reaches
// 2.2 (NaN contrasts are ignored), else empty.
std::string CausticWarningText(double intraContrast, double extraContrast);
