/*
 * Converts between defocus, W020 in waves and disc radius in pixels, corrects half-level edges for
 * diffraction, and settles which radius a pair is measured with. Bad input gives NaN instead of an
 * exception; the NaN runs on through the arithmetic until a caller tests for it. ResolvePupilScale
 * sits on top: it takes the radius from a known defocus when it can, otherwise from the entered
 * disc, and then derives the defocus and W020 that belong to that radius. The two warning
 * functions stand apart and answer with an empty string when there is nothing to report.
 */
#include "RoddierPupilScale.h"

#include <cmath>
#include <limits>

#include "OrvoText.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN fails the comparison and infinity fails isfinite, so one call rejects every unusable input.
bool Positive(double v) { return v > 0.0 && std::isfinite(v); }

double PitchUm(const TRoddierInstrument& instrument, double samplingScale) {
  // A NaN scale also fails the comparison and counts as 1. Example: 2.5 um pixels, binning 2 and
  // scale 1 give a pitch of 5 um.
  return instrument.PixelSizeUm * instrument.Binning * (samplingScale > 0.0 ? samplingScale : 1.0);
}

}  // namespace

// W020 = dz / (8 N^2): Born & Wolf (1999) 8.8, u = (2 pi / lambda) (a / f)^2 dz.
double PlaneW020Waves(double apertureMm, double focalLengthMm, double defocusMm, double wavelengthNm) {
  if (!Positive(apertureMm) || !Positive(focalLengthMm) || !Positive(defocusMm) || !Positive(wavelengthNm))
    return kNaN;
  const double n = focalLengthMm / apertureMm;
  // The factor 1e6 turns mm into nm, so dividing by the wavelength leaves waves. Example: D 200
  // mm, f 1000 mm (N = 5), 2 mm of defocus and 500 nm give 2e6 / 200 / 500 = 20 waves.
  return defocusMm * 1e6 / (8.0 * n * n) / wavelengthNm;
}

double PlaneW020Waves(const TRoddierInstrument& instrument, double defocusMm) {
  return PlaneW020Waves(instrument.ApertureMm, instrument.FocalLengthMm, defocusMm, instrument.WavelengthNm);
}

double GeometricDiscRadiusPx(double apertureMm, double focalLengthMm, double defocusMm, double pitchUm) {
  if (!Positive(apertureMm) || !Positive(focalLengthMm) || !Positive(defocusMm) || !Positive(pitchUm)) return kNaN;
  // The pitch goes from um to mm to match the disc. With the same D, f and defocus the radius is
  // 0.2 mm, or 40 px at a pitch of 5 um.
  return apertureMm * defocusMm / (2.0 * focalLengthMm) / (pitchUm / 1000.0);
}

double GeometricDiscRadiusPx(const TRoddierInstrument& instrument, double defocusMm, double samplingScale) {
  return GeometricDiscRadiusPx(instrument.ApertureMm, instrument.FocalLengthMm, defocusMm,
                               PitchUm(instrument, samplingScale));
}

double DefocusForDiscRadiusMm(const TRoddierInstrument& instrument, double radiusPx, double samplingScale) {
  const double pitch = PitchUm(instrument, samplingScale);
  if (!Positive(radiusPx) || !Positive(instrument.ApertureMm) || !Positive(instrument.FocalLengthMm) ||
      !Positive(pitch))
    return kNaN;
  // Going back from 40 px at 5 um: 2 x 40 x 0.005 x 1000 / 200 = 2 mm. The factors must stay the
  // exact inverse of GeometricDiscRadiusPx, because the fixed-point solution below relies on the
  // pair agreeing.
  return 2.0 * radiusPx * pitch / 1000.0 * instrument.FocalLengthMm / instrument.ApertureMm;
}

// The straight edge's half level (Born & Wolf (1999) 8.7.3) in units of the
// pupil radius; the header derives it.
double FresnelEdgeOffset(double w020Waves) {
  if (!Positive(w020Waves)) return kNaN;
  // At 25 waves this is 0.3536 / 10, about 3.5 % of the pupil radius. The offset reaches 1 near
  // 0.031 waves, where the edge model has no pupil left to describe.
  return kFresnelHalfLevelW / (2.0 * std::sqrt(w020Waves));
}

double HalfLevelOuterRadiusPx(double geometricOuterPx, double w020Waves) {
  return geometricOuterPx * (1.0 - FresnelEdgeOffset(w020Waves));
}

double HalfLevelInnerRadiusPx(double geometricInnerPx, double geometricOuterPx, double w020Waves) {
  return geometricInnerPx + FresnelEdgeOffset(w020Waves) * geometricOuterPx;
}

double GeometricOuterRadiusPx(double halfLevelOuterPx, double w020Waves) {
  return halfLevelOuterPx / (1.0 - FresnelEdgeOffset(w020Waves));
}

double GeometricInnerRadiusPx(double halfLevelInnerPx, double geometricOuterPx, double w020Waves) {
  // The offset is scaled by the geometric outer radius, so the outer edge has to be corrected
  // before the inner one.
  return halfLevelInnerPx - FresnelEdgeOffset(w020Waves) * geometricOuterPx;
}

double GeometricOuterRadiusUnknownDefocusPx(double halfLevelOuterPx, const TRoddierInstrument& instrument,
                                            double samplingScale) {
  if (!Positive(halfLevelOuterPx) || !Positive(instrument.WavelengthNm)) return kNaN;
  // W020 grows with the radius and the offset falls with W020: a
  // contraction, settled to 1e-12 px within a few steps.
  double radius = halfLevelOuterPx;
  // Each pass goes radius, defocus, W020, corrected radius, starting from the uncorrected edge.
  // Example with D 200 mm, f 1000 mm, 5 um and 500 nm: 38.42 px gives 19.2 waves and 40.03 px, and
  // the next pass gives 40.00 px. The error shrinks by about offset / 2 per pass, roughly fifty
  // times here.
  for (int i = 0; i < 50; ++i) {
    const double w020 = PlaneW020Waves(instrument, DefocusForDiscRadiusMm(instrument, radius, samplingScale));
    const double next = GeometricOuterRadiusPx(halfLevelOuterPx, w020);
    // An incomplete instrument arrives here as NaN, and a W020 so small that the offset reaches 1
    // arrives as an infinite or negative radius.
    if (!std::isfinite(next) || next <= 0.0) return kNaN;
    const bool settled = std::fabs(next - radius) < 1e-12 * halfLevelOuterPx;
    radius = next;
    if (settled) break;
  }
  return radius;
}

std::string ParaxialDomainWarning(const TRoddierInstrument& instrument) {
  if (!Positive(instrument.ApertureMm) || !Positive(instrument.FocalLengthMm)) return std::string();
  const double n = instrument.FocalLengthMm / instrument.ApertureMm;
  if (n >= kParaxialFRatioLimit) return std::string();
  return Format("f/%.2f is faster than f/%.1f: the paraxial pupil mapping of the Roddier method (disc, defocus "
                "and wavefront scale) does not hold - measure in a slower beam (with a Barlow lens)",
                n, kParaxialFRatioLimit);
}

double SphericalEdgeShift(double z40Nm, double w020Waves, double wavelengthNm, double obstruction) {
  if (!Positive(w020Waves) || !Positive(wavelengthNm) || !(obstruction >= 0.0 && obstruction < 1.0)) return kNaN;
  // The annular Z(4,0) varies as sqrt(5) (6 rho^4 - 6 (1 + eps^2) rho^2) / (1 - eps^2)^2; its
  // derivative at rho = 1 reduces to this slope.
  const double slope = 12.0 * std::sqrt(5.0) / (1.0 - obstruction * obstruction);
  // Example: 20 nm at 20 waves of 500 nm without obstruction give 26.83 x 20 / 20000 = 0.027,
  // which is above the warning threshold.
  return slope * std::fabs(z40Nm) / (2.0 * w020Waves * wavelengthNm);
}

std::string StrongSphericalWarning(double z40Nm, double w020Waves, double wavelengthNm, double obstruction,
                                   const std::string& remedy) {
  const double shift = SphericalEdgeShift(z40Nm, w020Waves, wavelengthNm, obstruction);
  // The negated comparison also catches a NaN shift, so unusable input gives no warning.
  if (!(shift >= kStrongSphericalEdgeShift)) return std::string();
  return Format("strong spherical: the SOR road reads the spherical aberration low, by up to about 14 %% (it moves "
                "the rays at the pupil edge by %.1f %% of the disc radius), and %s",
                100.0 * shift, remedy);
}

TPupilScale ResolvePupilScale(const TRoddierInstrument& instrument, bool defocusKnown, double enteredRadiusPx,
                              bool enteredIsHalfLevel, double measuredHalfLevelRadiusPx, double samplingScale) {
  TPupilScale s;
  s.EnteredRadiusPx = enteredRadiusPx;
  s.GeometricRadiusPx = kNaN;
  s.MeasuredRadiusPx = Positive(measuredHalfLevelRadiusPx) ? measuredHalfLevelRadiusPx : kNaN;
  s.CorrectedRadiusPx = kNaN;
  // The flag alone is not enough: a defocus of 0 or below is treated as unknown.
  const bool known = defocusKnown && Positive(instrument.DefocusMm);
  if (known) {
    s.GeometricRadiusPx = GeometricDiscRadiusPx(instrument, instrument.DefocusMm, samplingScale);
    s.W020Waves = PlaneW020Waves(instrument, instrument.DefocusMm);
    // With a known defocus W020 is fixed and one division corrects the edge; without it the radius
    // and W020 must be solved together.
    if (!std::isnan(s.MeasuredRadiusPx)) s.CorrectedRadiusPx = GeometricOuterRadiusPx(s.MeasuredRadiusPx, s.W020Waves);
  } else if (!std::isnan(s.MeasuredRadiusPx)) {
    s.CorrectedRadiusPx = GeometricOuterRadiusUnknownDefocusPx(s.MeasuredRadiusPx, instrument, samplingScale);
  }

  // A known defocus still falls through to the entered radius when the aperture, focal length or
  // pitch is unusable; W020 is then replaced below.
  if (known && Positive(s.GeometricRadiusPx)) {
    s.RadiusPx = s.GeometricRadiusPx;
    s.Source = pssDefocus;
    s.DefocusMm = instrument.DefocusMm;
  } else {
    const double corrected =
        enteredIsHalfLevel ? GeometricOuterRadiusUnknownDefocusPx(enteredRadiusPx, instrument, samplingScale) : kNaN;
    // A half-level entry that cannot be corrected is used as entered, so the source tells what was
    // really done, not what was asked for.
    s.Source = Positive(corrected) ? pssCorrectedEdge : pssEntered;
    s.RadiusPx = s.Source == pssCorrectedEdge ? corrected : enteredRadiusPx;
    // The defocus must follow the choice of radius, and W020 must follow the defocus, so that all
    // three describe the same disc.
    s.DefocusMm = DefocusForDiscRadiusMm(instrument, s.RadiusPx, samplingScale);
    s.W020Waves = PlaneW020Waves(instrument, s.DefocusMm);
  }

  const std::string measured =
      std::isnan(s.CorrectedRadiusPx)
          ? std::string("no disc measurement")
          : Format("measured half-level disc %.2f px, %.2f px with the Fresnel edge offset (%.2f %% of the radius "
                   "at W020 %.1f waves)",
                   2 * s.MeasuredRadiusPx, 2 * s.CorrectedRadiusPx,
                   100 * (1 - s.MeasuredRadiusPx / s.CorrectedRadiusPx), s.W020Waves);
  switch (s.Source) {
    case pssDefocus:
      s.Text = Format("Pupil scale: disc %.2f px from the defocus %.4f mm (D dz / f / p); %s", 2 * s.RadiusPx,
                      s.DefocusMm, measured);
      break;
    case pssCorrectedEdge:
      s.Text = Format("Pupil scale: disc %.2f px from the measured half-level disc %.2f px with the Fresnel edge "
                      "offset (W020 %.1f waves); defocus derived from it %.4f mm",
                      2 * s.RadiusPx, 2 * enteredRadiusPx, s.W020Waves, s.DefocusMm);
      break;
    case pssEntered:
      s.Text = Format("Pupil scale: disc %.2f px as entered; %s", 2 * s.RadiusPx, measured);
      break;
  }

  // This is a cross-check only: RadiusPx stays at the geometric value. Example: 41 px corrected
  // against 40 px geometric is +2.5 % and warns, while 40.3 px is +0.75 % and stays silent.
  if (known && !std::isnan(s.CorrectedRadiusPx) && Positive(s.GeometricRadiusPx)) {
    const double difference = s.CorrectedRadiusPx / s.GeometricRadiusPx - 1.0;
    if (std::fabs(difference) > kPupilScaleTolerance)
      s.Warning = Format(
          "the measured disc (%.2f px; half-level edge %.2f px with the Fresnel edge offset) differs from the disc "
          "of the given defocus (%.2f px) by %+.1f %%: check the defocus, the focal length and the pixel size",
          2 * s.CorrectedRadiusPx, 2 * s.MeasuredRadiusPx, 2 * s.GeometricRadiusPx, 100 * difference);
  }
  return s;
}
