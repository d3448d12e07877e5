/*
 * Turns telescope, camera and defocus entries into a defocus plan with graded advice, and prints
 * that plan as text. PlanDefocus validates first, then derives the geometry in dependency order,
 * since the focal ratio and effective pixel feed the offset, the disc and the crop. It then adds
 * notes by threshold and lets the chosen method estimate its FFT grid from the values already in
 * the plan. Notes pass through AddNote, which also keeps the worst severity, and the closing
 * "Recommended" line depends on that severity. DefocusPlanText formats a finished plan and
 * computes no optics itself.
 */
#include "DefocusPlanning.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "DiffractionPlan.h"
#include "OrvoText.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"

// Indexed by the numeric value of TDefocusMethod, so the order here must follow the enum.
const std::array<const char*, 3> DefocusMethodNames = {"SOR (TIE, solution A)", "DM (diffraction model of a pair)",
                                                       "Multi-plane diffraction"};

namespace {

// Thresholds of the physical model of the SOR / DM roads.
constexpr double kMinOuterWaves = 15.0;
// Limits on F_n = n^2 / (32 W020): up to 0.2 an order counts as fully kept, above 0.55 the note
// becomes a warning. For order 12 these correspond to W020 of 22.5 and about 8.2 waves.
constexpr double kOrderFactorLimit = 0.2;
constexpr double kStrongOrderFactor = 0.55;
constexpr double kDiscFewPx = 100.0;
constexpr double kDiscMinPx = 150.0;
constexpr double kDiscGoodLowPx = 200.0;
constexpr double kDiscGoodHighPx = 300.0;
constexpr double kDiscLargePx = 400.0;

// A length that must be a positive finite number (NaN and infinities fail
// too: they would fill the plan with NaN).
bool Positive(double value) { return value > 0.0 && std::isfinite(value); }

// Defocus term W020 = dz / (8 N^2 lambda): the focus offset in mm of w waves.
double DefocusOffsetMm(double fRatio, double wavelengthNm, double waves) {
  // The factor 1e-6 converts nm to mm. Example: f/10, 550 nm and 20 waves give 8 * 100 * 0.00055 *
  // 20 = 8.8 mm.
  return 8.0 * fRatio * fRatio * wavelengthNm * 1e-6 * waves;
}

// Appends one advice line and raises the plan's level, never lowers it. A dflOK line gets no
// prefix and leaves an earlier note or warning in force.
void AddNote(TDefocusPlan& plan, TDefocusLevel level, const std::string& text) {
  if (level == dflNote)
    plan.Notes.push_back("Note: " + text);
  else if (level == dflWarning)
    plan.Notes.push_back("Warning: " + text);
  else
    plan.Notes.push_back(text);
  plan.Level = std::max(plan.Level, level);
}

// Returns the message of the first failing check, or an empty string when the input is usable. The
// later divisions by aperture, pixel, wavelength and waves rely on these checks.
std::string ValidationMessage(const TDefocusInput& in) {
  if (!Positive(in.ApertureMm)) return "Aperture must be greater than zero.";
  if (!Positive(in.FocalLengthMm)) return "Focal length must be greater than zero.";
  if (!Positive(in.PixelSizeUm)) return "Pixel size must be greater than zero.";
  if (!Positive(in.Binning)) return "Binning must be greater than zero.";
  if (!Positive(in.WavelengthNm)) return "Wavelength must be greater than zero.";
  if (!Positive(in.DefocusWaves)) return "The number of defocus waves must be greater than zero.";
  if (in.ZernikeOrder < 2 || in.ZernikeOrder > 20) return "The Zernike order must be from 2 to 20.";
  // Written as a negated range so that a NaN near-focus value is rejected too. Near equal to outer
  // is refused, because the planes would coincide; 0 means no near planes. The other methods
  // ignore this field.
  if (in.Method == dfmMultiPlane &&
      !(in.NearFocusWaves >= 0.0 && in.NearFocusWaves < in.DefocusWaves))
    return "The near-focus defocus must be from 0 to less than the outer defocus.";
  if (in.ImageSizePx < 0) return "The image size must not be negative.";
  return {};
}

// Needs DefocusMm, the disc, the focal ratio, the effective pixel and CropPx already set in the
// plan. It copies them into the structures of the grid resolver, so the estimate rests on the same
// geometry the user is shown.
void EstimateDMGrid(const TDefocusInput& in, TDefocusPlan& plan) {
  TRoddierInstrument instrument;
  instrument.ApertureMm = in.ApertureMm;
  instrument.FocalLengthMm = in.FocalLengthMm;
  instrument.PixelSizeUm = in.PixelSizeUm;
  instrument.Binning = in.Binning;
  instrument.WavelengthNm = in.WavelengthNm;
  instrument.DefocusMm = plan.DefocusMm;
  TRoddierCalibration calibration;
  calibration.FRatio = plan.FRatio;
  calibration.EffectivePixelUm = plan.EffectivePixelUm;
  calibration.DiscRadiusPx = plan.DiscDiameterPx * 0.5;
  calibration.DiscDiameterPx = plan.DiscDiameterPx;
  calibration.DefocusMm = plan.DefocusMm;
  TAdvancedOptions options = DefaultAdvancedOptions();
  // Asks for the precise profile; the resolver may still fall back to the fast one, which is
  // reported below as a note.
  options.GridProfile = agpPrecise;

  std::string problem, profileText;
  std::int32_t grid = 0, preciseGrid = 0;
  double pupilStepMm = 0.0;
  bool fastFallback = false;
  ResolveAdvancedGrid(problem, plan.CropPx, plan.CropPx, instrument, calibration, options, grid, preciseGrid,
                      pupilStepMm, profileText, fastFallback);
  // A non-empty problem text is the failure signal. The grid outputs are then not used: FFTGrid
  // stays 0 and the reason goes into the notes as a warning, while PlanDefocus itself still
  // succeeds.
  if (!problem.empty()) {
    plan.FFTGrid = 0;
    plan.FFTGridText = "DM FFT grid: does not fit (see the recommendation)";
    AddNote(plan, dflWarning, "the DM grid does not fit: " + problem);
    return;
  }
  plan.FFTGrid = grid;
  plan.FFTGridText = Format("DM FFT grid %d (%s), pupil step %s mm, image %d x %d px", grid, profileText,
                            FormatFloat("0.0000", pupilStepMm), plan.CropPx, plan.CropPx);
  if (fastFallback)
    AddNote(plan, dflNote,
            Format("the precise DM grid %d exceeds %d - the fast profile is used; a smaller image crop keeps the "
                   "precise grid",
                   preciseGrid, kAdvancedAutoGridLimit));
}

// Lays out the planes symmetrically about focus, in ascending z, and asks the propagation planner
// for one grid that serves them all.
void EstimateMultiPlaneGrid(const TDefocusInput& in, TDefocusPlan& plan) {
  std::vector<double> positions;
  // NearDefocusMm is 0 when no near planes were entered, which gives three planes instead of five
  // and avoids repeating the focus plane.
  if (plan.NearDefocusMm > 0.0)
    positions = {-plan.DefocusMm, -plan.NearDefocusMm, 0.0, plan.NearDefocusMm, plan.DefocusMm};
  else
    positions = {-plan.DefocusMm, 0.0, plan.DefocusMm};

  TPlaneGeometryArray planes;
  for (const double z : positions) {
    TPlaneGeometry g;
    // An entered image size applies to every plane; otherwise each plane gets a crop for its own
    // disc, |z| / (N * pixel in mm). With f/10 and 5 um, z = 8.8 mm gives 176 px and a side of
    // 245. At focus the disc is 0 and the crop would be 25, so the minimum of 33 takes over.
    const std::int32_t side =
        in.ImageSizePx > 0
            ? in.ImageSizePx
            : std::max<std::int32_t>(33, DefaultCropPx(std::abs(z) / (plan.FRatio * plan.EffectivePixelUm * 0.001)));
    g.Width = side;
    g.Height = side;
    g.PitchXUm = plan.EffectivePixelUm;
    g.PitchYUm = plan.EffectivePixelUm;
    // Centre in zero-based pixel coordinates: side 245 puts the axis on pixel 122, while an even
    // side puts it between two pixels.
    g.AxisX = (static_cast<double>(side) - 1.0) * 0.5;
    g.AxisY = g.AxisX;
    g.ZMm = z;
    planes.push_back(g);
  }

  TPropagationPlan propagation;
  std::string message;
  if (PlanPropagation(planes, DefaultPropagationSettings(), propagation, message, in.ApertureMm, in.FocalLengthMm,
                      in.WavelengthNm)) {
    plan.FFTGrid = propagation.GridSize;
    plan.FFTGridText = Format("Multi-plane FFT grid %d, pupil %d samples, %d planes", propagation.GridSize,
                              propagation.PupilSamples, static_cast<int>(planes.size()));
  } else {
    plan.FFTGrid = 0;
    plan.FFTGridText = "Multi-plane FFT grid: does not fit (see the recommendation)";
    AddNote(plan, dflWarning, "the Multi-plane grid does not fit: " + message);
  }
}

}  // namespace

std::int32_t SaturatedInt32(double value) {
  // NaN must be caught first: clamp would pass it through, and converting it to an integer is
  // undefined behaviour. Both 32-bit limits are exact in a double, so the clamped value always
  // fits.
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(value, lo, hi));
}

std::int32_t DefaultCropPx(double discDiameterPx) {
  const double d = discDiameterPx > 0.0 ? discDiameterPx : 0.0;  // NaN counts as 0 too
  // Rounding up half of the enlarged disc and doubling it keeps the side odd, so the crop has a
  // central pixel. Example: 176 px gives 2 * 110 + 25 = 245; an empty disc gives 25.
  return SaturatedInt32(2.0 * std::ceil(d * 1.25 * 0.5) + 25.0);
}

bool PlanDefocus(const TDefocusInput& input, TDefocusPlan& plan, std::string& message) {
  // Clears results and notes of an earlier run, so a rejected input cannot leave stale values
  // behind.
  plan = TDefocusPlan{};
  message = ValidationMessage(input);
  if (!message.empty()) return false;

  const double w = input.DefocusWaves;
  const int n = input.ZernikeOrder;
  const double lambda = input.WavelengthNm;
  plan.FRatio = input.FocalLengthMm / input.ApertureMm;
  const double fRatio = plan.FRatio;
  plan.EffectivePixelUm = input.PixelSizeUm * input.Binning;
  const double p = plan.EffectivePixelUm;
  plan.LambdaNUm = lambda * 0.001 * fRatio;
  plan.PixelPerLambdaN = p / plan.LambdaNUm;
  plan.DefocusMm = DefocusOffsetMm(fRatio, lambda, w);
  plan.TravelMm = 2.0 * plan.DefocusMm;
  // The blurred disc is the offset divided by the focal ratio, taken from mm to um and then to
  // pixels: 8.8 mm at f/10 with 5 um pixels gives 176 px.
  plan.DiscDiameterPx = plan.DefocusMm / fRatio * 1000.0 / p;
  const double disc = plan.DiscDiameterPx;
  // Fresnel blur of the shadow edge, about R / sqrt(2 W020).
  plan.EdgeBlurFraction = 1.0 / std::sqrt(2.0 * w);
  plan.EdgeBlurPx = plan.EdgeBlurFraction * disc * 0.5;
  plan.HighOrderFactor = static_cast<double>(n) * n / (32.0 * w);
  const double fn = plan.HighOrderFactor;
  // A step, then a straight line: 1 up to F_n = 0.2, just under 0.69 right above it, and 0 from
  // about 1.06. Order 12 at 20 waves has F_n = 0.225 and keeps about 0.67.
  plan.HighOrderRetention = fn <= kOrderFactorLimit ? 1.0 : std::max(0.0, 0.85 - 0.8 * fn);
  // The divisor 6.4 is 32 * 0.2, so this is the W020 at which F_n reaches kOrderFactorLimit;
  // change both together. The floor of 15 waves governs up to order 9, and order 10 already needs
  // 15.6.
  plan.OrderW020 = std::max(static_cast<double>(n) * n / 6.4, kMinOuterWaves);
  // The disc formula solved for W020 at a 200 px disc. At f/10, 550 nm and 5 um it gives 1000 / 44
  // = 22.7 waves, slightly above the 22.5 that order 12 asks for, so the disc decides there.
  const double w200 = kDiscGoodLowPx * p / (8.0 * fRatio * lambda * 0.001);
  plan.RecommendedW020 = std::max(plan.OrderW020, w200);
  if (input.Method == dfmMultiPlane) {
    plan.NearDefocusMm = DefocusOffsetMm(fRatio, lambda, input.NearFocusWaves);
    plan.NearDiscPx = plan.NearDefocusMm / fRatio * 1000.0 / p;
  }
  plan.CropPx = input.ImageSizePx < 1 ? DefaultCropPx(disc) : input.ImageSizePx;

  const bool multiPlane = input.Method == dfmMultiPlane;
  if (w < kMinOuterWaves) {
    if (multiPlane)
      AddNote(plan, dflWarning,
              Format("W020 %.1f < %.0f waves: no plane defines the pupil edge well and the SOR start is attenuated; "
                     "use at least %.0f waves for the outer planes",
                     w, kMinOuterWaves, kMinOuterWaves));
    else
      AddNote(plan, dflWarning,
              Format("W020 %.1f < %.0f waves: the Fresnel blur of the disc edge (%.0f %% of the radius) attenuates "
                     "zones, a turned edge and spherical aberration; use a larger defocus or the Multi-plane method",
                     w, kMinOuterWaves, 100.0 * plan.EdgeBlurFraction));
  }
  // The attenuation and disc size rules apply to the SOR and DM pair only; the multi-plane method
  // has its own checks in the switch.
  if (!multiPlane) {
    if (fn > kStrongOrderFactor)
      AddNote(plan, dflWarning,
              Format("F_%d = %.2f: order %d is strongly attenuated; W020 >= %.1f waves needed for F_%d <= %.1f", n, fn,
                     n, plan.OrderW020, n, kOrderFactorLimit));
    else if (fn > kOrderFactorLimit)
      AddNote(plan, dflNote,
              Format("F_%d = %.2f: order %d is attenuated to about %.0f %%; W020 >= %.1f waves gives F_%d <= %.1f", n,
                     fn, n, 100.0 * plan.HighOrderRetention, plan.OrderW020, n, kOrderFactorLimit));

    // Discs from 150 to 400 px pass without a note. From 100 to below 150, and above 400, they get
    // a note; only below 100 is it a warning.
    if (disc < kDiscFewPx)
      AddNote(plan, dflWarning,
              Format("disc %.0f px: few pixels across the pupil, high orders are lost; the model recommends >= %.0f "
                     "px, better %.0f - %.0f px (more defocus, a smaller pixel or no binning)",
                     disc, kDiscMinPx, kDiscGoodLowPx, kDiscGoodHighPx));
    else if (disc < kDiscMinPx)
      AddNote(plan, dflNote,
              Format("disc %.0f px: the model recommends >= %.0f px, better %.0f - %.0f px", disc, kDiscMinPx,
                     kDiscGoodLowPx, kDiscGoodHighPx));
    else if (disc > kDiscLargePx)
      AddNote(plan, dflNote,
              Format("disc %.0f px: the signal per nanometre falls as 1/dz and the light spreads over a larger area - "
                     "more noise for the same exposure; %.0f - %.0f px is enough (binning or less defocus)",
                     disc, kDiscGoodLowPx, kDiscGoodHighPx));
  }

  switch (input.Method) {
    case dfmSOR:
      plan.FFTGridText = "SOR: no FFT grid (Poisson equation on the disc pixels)";
      break;
    case dfmDM:
      EstimateDMGrid(input, plan);
      // This note raises the level, so a DM plan below order 12 never receives the closing
      // "Recommended" line.
      if (n < 12)
        AddNote(plan, dflNote,
                "for high orders evaluate DM with the Zernike order >= 12 (the resolution is given by the pixels "
                "across the disc, not by the FFT grid)");
      break;
    case dfmMultiPlane: {
      const double near = input.NearFocusWaves;
      // Zero is excluded here because it has its own note next; both keep the plan from being
      // rated as recommended.
      if (near > 0.0 && (near < 1.0 || near > 3.0))
        AddNote(plan, dflNote,
                Format("near-focus planes %.1f waves: the strongest phase diversity is at W020 1 - 3 waves", near));
      if (near == 0.0)
        AddNote(plan, dflNote,
                "without near-focus planes the method uses the pair and the focus only; planes with W020 1 - 3 waves "
                "carry the strongest phase diversity");
      // The limit is two lambda N, four times the Nyquist pixel of lambda N / 2. A 12 um pixel
      // with lambda N = 5.5 um has ratio 2.18 and is printed as 4.4 x Nyquist.
      if (plan.PixelPerLambdaN > 2.0)
        AddNote(plan, dflNote,
                Format("pixel %.2f um = %.1f x lambda N/2 (Nyquist %.2f um): the planes near focus are undersampled "
                       "and carry less information; a slower beam, a smaller pixel or no binning helps",
                       p, 2.0 * plan.PixelPerLambdaN, plan.LambdaNUm / 2.0));
      EstimateMultiPlaneGrid(input, plan);
      AddNote(plan, dflOK,
              "judge the result by the reliability (sensitivity to the plane weights) and compare it with SOR / DM on "
              "the outer pair");
      break;
    }
  }

  // Must stay after the switch, since the grid estimates can still raise the level.
  if (plan.Level == dflOK) {
    if (multiPlane)
      AddNote(plan, dflOK, "Recommended: the planes are within the range of the physical model.");
    else
      AddNote(plan, dflOK,
              // The range the rules above accept, with the best part of it.
              Format("Recommended: W020 %.0f waves and the disc %.0f px are within the range of the physical model "
                     "(disc %.0f - %.0f px, best %.0f - %.0f px, F_%d <= %.1f).",
                     w, disc, kDiscMinPx, kDiscLargePx, kDiscGoodLowPx, kDiscGoodHighPx, n, kOrderFactorLimit));
  }
  return true;
}

// Expects the same input the plan was made from: method, W020 and order are printed from the
// input, the rest from the plan.
std::string DefocusPlanText(const TDefocusInput& input, const TDefocusPlan& plan) {
  // Keeps the index inside the three names even if the enum holds a value outside its list.
  const int method = std::clamp(static_cast<int>(input.Method), 0, 2);
  std::vector<std::string> lines;
  lines.push_back(Format("Method: %s\nFocal ratio f/%.3f, effective pixel %.3f um, lambda N %.2f um (pixel = %.2f "
                         "lambda N)\nOne-sided defocus +- %.5f mm (W020 %.1f waves), total travel %.5f mm\nDisc "
                         "diameter %.1f px, edge blur %.0f %% of the radius (%.1f px), F_%d = %.3f",
                         DefocusMethodNames[method], plan.FRatio, plan.EffectivePixelUm, plan.LambdaNUm,
                         plan.PixelPerLambdaN, plan.DefocusMm, input.DefocusWaves, plan.TravelMm, plan.DiscDiameterPx,
                         100.0 * plan.EdgeBlurFraction, plan.EdgeBlurPx, input.ZernikeOrder, plan.HighOrderFactor));
  if (input.Method == dfmMultiPlane) {
    if (plan.NearDefocusMm > 0.0)
      lines.push_back(Format("Planes: -%.4f, -%.4f, 0, +%.4f, +%.4f mm (near-focus disc %.1f px)", plan.DefocusMm,
                             plan.NearDefocusMm, plan.NearDefocusMm, plan.DefocusMm, plan.NearDiscPx));
    else
      lines.push_back(Format("Planes: -%.4f, 0, +%.4f mm", plan.DefocusMm, plan.DefocusMm));
  }
  lines.push_back(plan.FFTGridText);
  // The 200 px in this text is a literal and has to follow kDiscGoodLowPx, which RecommendedW020
  // is computed from.
  lines.push_back(
      Format("Suggested W020 %.1f waves (order %d and disc 200 px)", plan.RecommendedW020, input.ZernikeOrder));
  for (const std::string& line : plan.Notes) lines.push_back(line);
  return JoinStrings(lines, "\n");
}
