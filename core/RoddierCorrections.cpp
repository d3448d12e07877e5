/*
 * Measures the defocused disc of an image or a pair, and takes the spherical aberration of a star
 * at finite distance out of a solved wavefront. The measurement falls back from a robust method to
 * an older one and reports 0 when both fail. The correction changes the SOR map in a copy, refits
 * the Zernike modes to it and only then moves everything into the result, so map, coefficients and
 * statistics stay consistent with each other.
 */
#include "RoddierCorrections.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "OrvoError.h"
#include "RoddierPupilGeometry.h"
#include "RoddierRegistration.h"
#include "RoddierZernike.h"

namespace {

// True when the fit holds a mode of radial order n (and, unless anyM,
// azimuthal order +-m) that was left out of the included map.
bool ModeExcluded(const TZernikeCoefficientArray& zernikes, std::int32_t n, std::int32_t m, bool anyM) {
  // A mode that the fit does not hold gives false, the same answer as an included one. Pass m
  // without sign, since it is compared with the absolute order.
  for (const TZernikeCoefficient& z : zernikes)
    if (z.N == n && (anyM || std::abs(z.M) == m) && !z.Included) return true;
  return false;
}

// A disc this small or smaller counts as not measured.
constexpr double kMinDiscDiameterPx = 4.0;

}  // namespace

double MeasureDiscDiameterAuto(const TDoubleImage& image, double obstruction, double& diameterSigma, bool& robust) {
  diameterSigma = 0.0;
  robust = false;
  TDiscMeasurement disc;
  // A robust diameter of 4 px or less is dropped together with its sigma, and the older method
  // decides.
  if (MeasureDiscRobust(image, obstruction, disc) && disc.Diameter > kMinDiscDiameterPx) {
    robust = true;
    diameterSigma = disc.DiameterSigma;
    return disc.Diameter;
  }
  TDefocusedDiskMeasurement old;
  if (MeasureDefocusedDisk(image, old) && old.Diameter > kMinDiscDiameterPx) {
    diameterSigma = old.DiameterSigma;
    return old.Diameter;
  }
  return 0.0;
}

double MeasurePairDiscDiameter(const TDoubleImage& intra, const TDoubleImage& extra, double& intraDiameter,
                               double& extraDiameter, double obstruction) {
  double sigma = 0.0;
  bool robust = false;
  // Sigma and robust are scratch here: the second call overwrites them and neither reaches the
  // caller.
  intraDiameter = MeasureDiscDiameterAuto(intra, obstruction, sigma, robust);
  extraDiameter = MeasureDiscDiameterAuto(extra, obstruction, sigma, robust);
  if (intraDiameter > 0.0 && extraDiameter > 0.0) return (intraDiameter + extraDiameter) / 2.0;
  return std::max(intraDiameter, extraDiameter);
}

double EstimateFiniteDistancePrimarySphericalNm(const TRoddierInstrument& instrument, double distanceM) {
  // Written as "not above" so that NaN entries give no correction either.
  if (!(distanceM > 0.0) || !(instrument.ApertureMm > 0.0) || !(instrument.FocalLengthMm > 0.0)) return 0.0;
  const double d = instrument.ApertureMm;
  const double f = instrument.FocalLengthMm;
  // Metres to mm, the unit of the other two lengths. Example: D = 200, f = 1000 and 20 m give
  // 1.6e9 / 2.56e12 = 0.000625 mm, or 625 nm.
  const double l = distanceM * 1000.0;
  // Primary spherical aberration of a source at distance L instead of at
  // infinity: D^4 / (128 f^2 L), in mm.
  const double w040Mm = (d * d * d * d) / (128.0 * f * f * l);
  const double w040Nm = w040Mm * 1000000.0;
  // Extreme dimensions can overflow to infinity or NaN; no correction is better than a ruined map.
  return std::isfinite(w040Nm) ? w040Nm : 0.0;
}

double ApplyFiniteDistanceCorrection(TWavefrontResult& result, const TRoddierInstrument& instrument, double distanceM,
                                     double pupilRadiusPx) {
  const double w040 = EstimateFiniteDistancePrimarySphericalNm(instrument, distanceM);
  // Exactly 0 is the estimate's answer for unusable input, so the result is left alone.
  if (w040 == 0.0) return 0.0;
  const int w = result.SORMap.Width();
  const int h = result.SORMap.Height();
  if (!(w > 1 && h > 1)) return 0.0;
  if (result.Mask.Height() != h || result.Mask.Width() != w)
    throw EOrvoError("Artificial-star correction: wavefront and mask sizes differ.");
  if (result.Zernikes.empty()) throw EOrvoError("Artificial-star correction: no Zernike fit to update.");

  // The refit has to use the order and removals of the earlier fit, or its coefficients and
  // included map could not be compared with it. Both are recovered from the coefficient list, as
  // the result does not store them.
  std::int32_t order = 0;
  for (const TZernikeCoefficient& z : result.Zernikes) order = std::max(order, z.N);
  TModeRemovals removals;
  removals.Tilt = ModeExcluded(result.Zernikes, 1, 0, true);
  removals.Defocus = ModeExcluded(result.Zernikes, 2, 0, false);
  removals.Coma = ModeExcluded(result.Zernikes, 3, 1, false);
  removals.Astigmatism = ModeExcluded(result.Zernikes, 2, 2, false);
  removals.Spherical = ModeExcluded(result.Zernikes, 4, 0, false);

  const double cx = (w - 1) / 2.0;
  const double cy = (h - 1) / 2.0;
  double r = pupilRadiusPx;
  // The negated test sends a NaN radius to the mask as well. An empty mask leaves r at 0, and the
  // function returns without a change.
  if (!(r > 0.0)) {
    double r2 = 0.0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (result.Mask[y][x] != 0) r2 = std::max(r2, (x - cx) * (x - cx) + (y - cy) * (y - cy));
    r = std::sqrt(r2);
  }
  if (!(r > 0.0)) return 0.0;

  // Corrected and refitted into copies, so that a failing refit leaves the
  // result as it was.
  TDoubleImage corrected = result.SORMap;
  const double r2 = r * r;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (result.Mask[y][x] != 0) {
        // The full W040 comes off at the rim and 1/16 of it at half the radius: 625 nm and about
        // 39 nm in the example above.
        const double rho2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / r2;
        corrected[y][x] -= w040 * rho2 * rho2;
      }

  TZernikeCoefficientArray zernikes;
  TDoubleImage allModes;
  TDoubleImage included;
  double rms = 0.0, pv = 0.0, rmsIncluded = 0.0, pvIncluded = 0.0;
  FitAnnularZernikes(corrected, result.Mask, order, removals, zernikes, allModes, included, rms, pv, rmsIncluded,
                     pvIncluded);

  // Nothing above has touched the result, so an exception from the fit cannot leave it half
  // updated. ModalMap receives the map of the included modes; the map of all modes is dropped.
  result.SORMap = std::move(corrected);
  result.Zernikes = std::move(zernikes);
  result.ModalMap = std::move(included);
  result.RMS = rms;
  result.PV = pv;
  result.RMSIncluded = rmsIncluded;
  result.PVIncluded = pvIncluded;
  return w040;
}
