#include "RoddierCalibration.h"

#include <cmath>
#include <limits>

#include "OrvoText.h"

bool ValidateInstrument(const TRoddierInstrument& ins, std::string& message) {
  message.clear();
  // A value at or below the low end keeps the record's own message; one
  // beyond the plausible range (NaN and infinities too) is told the range.
  struct TField {
    double Value;
    double Low, High;
    bool LowIncluded;
    const char* AtOrBelowLow;
    const char* OutOfRange;
  };
  const TField fields[] = {
      {ins.ApertureMm, 0.0, kMaxApertureMm, false, "Aperture must be > 0.",
       "Aperture must be > 0 and at most 100000 mm."},
      {ins.FocalLengthMm, 0.0, kMaxFocalLengthMm, false, "Focal length must be > 0.",
       "Focal length must be > 0 and at most 100000 mm."},
      {ins.PixelSizeUm, 0.0, kMaxPixelSizeUm, false, "Pixel size must be > 0.",
       "Pixel size must be > 0 and at most 1000 um."},
      {ins.Binning, 0.0, kMaxBinning, false, "Binning must be > 0.", "Binning must be > 0 and at most 1000."},
      {ins.WavelengthNm, kMinWavelengthNm, kMaxWavelengthNm, true, "Wavelength must be > 0.",
       "Wavelength must be from 200 to 20000 nm."},
      {ins.DefocusMm, 0.0, kMaxDefocusMm, true, "Defocus must not be negative.",
       "Defocus must be from 0 to 100000 mm."},
  };
  for (const TField& f : fields) {
    // Written as "within" so that a NaN field fails too.
    if ((f.LowIncluded ? f.Value >= f.Low : f.Value > f.Low) && f.Value <= f.High) continue;
    const bool atOrBelowZero = f.LowIncluded && f.Low == 0.0 ? f.Value < 0.0 : f.Value <= 0.0;
    message = atOrBelowZero ? f.AtOrBelowLow : f.OutOfRange;
    return false;
  }
  return true;
}

bool CalculateRoddierCalibration(const TRoddierInstrument& ins, std::int32_t defocusSign, double discRadiusPx,
                                 double maskPx, double obstruction, TRoddierCalibration& cal, std::string& message) {
  cal = TRoddierCalibration{};
  message.clear();
  if (!ValidateInstrument(ins, message)) return false;
  if (!(discRadiusPx > 2.0)) {
    message = "Disc radius must be > 2 px.";
    return false;
  }
  if (!(maskPx > 10.0)) {
    message = "The pupil mask is too small.";
    return false;
  }
  if (!(obstruction >= 0.0 && obstruction < 0.95)) {
    message = "Obstruction must be from 0 to less than 0.95.";
    return false;
  }
  const double s = defocusSign < 0 ? -1.0 : 1.0;
  cal.FRatio = ins.FocalLengthMm / ins.ApertureMm;
  cal.EffectivePixelUm = ins.PixelSizeUm * ins.Binning;
  cal.DiscRadiusPx = discRadiusPx;
  cal.DiscDiameterPx = 2.0 * discRadiusPx;
  cal.MaskPx = maskPx;
  cal.Obstruction = obstruction;
  cal.DefocusSpecified = ins.DefocusMm > 0.0;
  // Unspecified defocus: the distance from focus at which the geometric blur
  // disc has the measured diameter (similar triangles: diameter = l / N).
  cal.DefocusMm = cal.DefocusSpecified ? ins.DefocusMm
                                       : cal.DiscDiameterPx * cal.EffectivePixelUm * cal.FRatio / 1000.0;
  SetCalibrationDefocusUnits(cal, ins.WavelengthNm);
  if (!(cal.DefocusNm > 0.0)) {
    message = "Defocus must be > 0.";
    return false;
  }
  // The curvature sensing relation of Roddier (1988) Appl. Opt. 27, 1223:
  // (I1 - I2) / (I1 + I2) = f (f - l) / l [dW/dn delta_c - Laplacian W] in
  // pupil coordinates, the intensity transport of Teague (1983) J. Opt. Soc.
  // Am. 73, 1434 at first order in l. On the detector disc (pupil scaled by
  // l / f) and for l << f the signal the curvature code forms,
  // C = 2 (E - I) / (E + I), is -2 l Laplacian W in the program's sign
  // convention (DefocusSign +1): the discrete Poisson solve in pixel units with
  // the source ScaleNm C, ScaleNm = -p^2 / (2 l), gives W in nm.
  const double pixelNm = cal.EffectivePixelUm * 1000.0;
  cal.ScaleNm = -(pixelNm * pixelNm) / (2.0 * cal.DefocusNm) * s;
  message.clear();
  return true;
}

std::string CalibrationInfoText(const TRoddierCalibration& cal) {
  return Format(
      "f/%.3f; pixel %.3f um; disc %.2f px; obstruction %.1f%%; mask %.0f px; defocus +/-%.5f mm (%s, %.2f lambda); "
      "scale %.8g nm",
      cal.FRatio, cal.EffectivePixelUm, cal.DiscDiameterPx, 100.0 * cal.Obstruction, cal.MaskPx, cal.DefocusMm,
      cal.DefocusSpecified ? "specified" : "derived from disc", cal.DefocusWaves, cal.ScaleNm);
}

void SetCalibrationDefocusUnits(TRoddierCalibration& cal, double wavelengthNm) {
  cal.DefocusNm = cal.DefocusMm * 1000000.0;
  cal.DefocusWaves = wavelengthNm > 0.0 ? cal.DefocusNm / wavelengthNm : 0.0;
}

// W020 = l / (8 N^2) for a plane l from focus: the defocus phase u rho^2 / 2
// of Born & Wolf (1999) 8.8 with u = (2 pi / lambda) (a / f)^2 l.
double DefocusW020Waves(const TRoddierCalibration& cal) {
  if (cal.FRatio > 0.0) return cal.DefocusWaves / (8.0 * cal.FRatio * cal.FRatio);
  return std::numeric_limits<double>::quiet_NaN();
}

std::string LowDefocusWarningText(const TRoddierCalibration& cal) {
  const double w = DefocusW020Waves(cal);
  if (std::isnan(w) || w <= 0.0 || w >= 15.0) return "";
  const double b = std::sqrt(2.0 * w);
  return Format(
      "small defocus W020 = %.1f waves (< %.0f): diffraction blurs the disc by about %.0f %% of the pupil radius "
      "(%.1f px) - SOR and DM started from SOR attenuate the aberrations (zones, turned edge and, with a central "
      "obstruction, spherical aberration); use a larger defocus or the multi-plane kernel",
      w, 15.0, 100.0 / b, cal.DiscRadiusPx / b);
}

std::string CausticWarningText(double intraContrast, double extraContrast) {
  double m = std::numeric_limits<double>::quiet_NaN();
  for (double c : {intraContrast, extraContrast})
    if (!std::isnan(c) && (std::isnan(m) || c > m)) m = c;
  if (std::isnan(m) || !(m >= 2.2)) return "";
  return Format(
      "caustics in the disc (peak / median of the intensity INTRA %s / EXTRA %s, >= %.1f): local curvature of the "
      "wavefront (narrow zones, corrector ripples, rough surface) exceeds the defocus and focuses the light - SOR and "
      "DM attenuate or distort the result (spherical aberration, astigmatism, trefoil), the multi-plane kernel may "
      "attribute the structure to low-order modes; use a larger defocus",
      FormatFloat("0.00", intraContrast), FormatFloat("0.00", extraContrast), 2.2);
}
