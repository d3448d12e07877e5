#include "PairEvaluation.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "OrvoError.h"
#include "OrvoText.h"
#include "PairKernel.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierCorrections.h"
#include "RoddierProfiler.h"
#include "RoddierPupilGeometry.h"
#include "RoddierReconstruction.h"
#include "RoddierRoad.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"

namespace {

TPairEvaluationResult& Stop(TPairEvaluationResult& e, const std::string& title, const std::string& text) {
  e.Completed = false;
  e.ProblemTitle = title;
  e.Problem = text;
  return e;
}

// What the roads need of the prepared input beside the result record.
struct TSolverInput {
  TByteMask Mask;
  double RadiusPx = 0.0;
  double MaskArea = 0.0;
  // The instrument the roads see: a defocus that was derived from the disc
  // is derived again from the pupil radius (DefocusMm 0).
  TRoddierInstrument Instrument;
};

void AddFinding(TPairEvaluationResult& e, TRoddierReliability level, const std::string& reason) {
  if (!reason.empty()) e.Findings.push_back({level, reason});
}

// The solver pair, the pupil mask, the caustic test and the calibration;
// false (with the problem in E) when the disc or the calibration does not fit.
bool PrepareSolverInput(const TPairEvaluationInput& in, TPairEvaluationResult& e, TSolverInput& s) {
  if (in.Registered) {
    e.SolverIntra = *in.RegisteredIntra;
    e.SolverExtra = *in.RegisteredExtra;
  } else {
    CentrePairWithoutRegistration(*in.IntraImage, *in.ExtraImage, in.Settings.RotateExtra180, in.Obstruction,
                                  e.SolverIntra, e.SolverExtra);
  }
  // The pupil radius every road uses, with the program's own half-level
  // measurement of the solver pair for the comparison.
  double intraDiameter = 0, extraDiameter = 0;
  const double measured =
      MeasurePairDiscDiameter(e.SolverIntra, e.SolverExtra, intraDiameter, extraDiameter, in.Obstruction);
  e.PupilScale = PairPupilScale(in, measured);
  AddFinding(e, rrLimited, e.PupilScale.Warning);
  s.Instrument = in.Instrument;
  if (in.DefocusDerived) s.Instrument.DefocusMm = 0;
  s.RadiusPx = e.PupilScale.RadiusPx;
  const double r = s.RadiusPx;
  const int w = ImageWidth(e.SolverIntra), h = ImageHeight(e.SolverIntra);
  // Single precision, as the limit has always been computed.
  const float limit = static_cast<float>(std::min(w, h)) * 0.5f - 1.0f;
  if (static_cast<float>(r) > limit) {
    Stop(e, "Mask",
         "The specified disc does not fit inside the analyzed image. Please check disc size in (Tools/Disc "
         "measurement).");
    return false;
  }
  const float cx = static_cast<float>(w - 1) * 0.5f, cy = static_cast<float>(h - 1) * 0.5f;
  s.Mask = MakeAnnularMask(w, h, cx, cy, r, r * in.Obstruction);
  const double extraContrast = DiscCausticContrast(e.SolverExtra, (ImageWidth(e.SolverExtra) - 1) * 0.5,
                                                   (ImageHeight(e.SolverExtra) - 1) * 0.5, r, in.Obstruction);
  const double intraContrast = DiscCausticContrast(e.SolverIntra, (w - 1) * 0.5, (h - 1) * 0.5, r, in.Obstruction);
  e.CausticWarning = CausticWarningText(intraContrast, extraContrast);
  s.MaskArea = MaskPixelArea(s.Mask);
  std::string message;
  if (!CalculateRoddierCalibration(s.Instrument, in.DefocusSign, r, s.MaskArea, in.Obstruction, e.Calibration,
                                   message)) {
    Stop(e, "Calibration", message);
    return false;
  }
  if (in.DefocusDerived) e.Calibration.DefocusSpecified = false;
  return true;
}

// Spherical aberration strong enough for the SOR road to read it low: the
// warning, empty when there is none. Measured on the wavefront the
// transport saw (the double pass of an autocollimation test).
std::string StrongSphericalText(const TWavefrontResult& measured, double w020Waves, double wavelengthNm,
                                double obstruction) {
  return StrongSphericalWarning(SphericalCoefficientNm(measured), w020Waves, wavelengthNm, obstruction);
}

// The forward refinement's iterations when the plain road met strong
// spherical aberration and none were asked for. Its first step overshoots
// the spherical aberration and the next ones bring it back slowly: a 100 px
// pair with 60 nm of Z(4,0) behind a 0.30 obstruction reads +3.5 % after 3,
// +2.6 % after 5.
constexpr std::int32_t kStrongSphericalForwardIterations = 5;

// A requested forward refinement that did not run is a warning: the result
// is the plain SOR road's.
void AddForwardFinding(TPairEvaluationResult& e, TSORForwardOutcome outcome, const std::string& summary) {
  if (outcome == sfoSkipped || outcome == sfoFailed)
    AddFinding(e, rrNormal, "requested " + summary + "; the result is the SOR road's without it");
}

// The SOR road: curvature signal, Poisson solve, annular Zernike fit, then
// the forward refinement when it is on or the plain road met strong
// spherical aberration, and the double-pass halving last.
void SolveSORRoad(const TPairEvaluationInput& in, const TSolverInput& s, TPairEvaluationResult& e) {
  const TChromaticSolverOptions& settings = in.Settings;
  std::int32_t forwardIterations = SORForwardIterations.load();
  e.Result = ReconstructRoddier(e.SolverIntra, e.SolverExtra, s.Mask, e.Calibration.ScaleNm, settings.SORIterations,
                                kSORRelaxation, settings.ZernikeOrder, ModeRemovals(settings), false);
  // The plain road reads strong spherical aberration 4 - 14 % low; the
  // forward refinement does not.
  std::string spherical =
      StrongSphericalText(e.Result, e.PupilScale.W020Waves, in.Instrument.WavelengthNm, in.Obstruction);
  const bool automatic = !(forwardIterations > 0) && !spherical.empty();
  if (automatic) forwardIterations = kStrongSphericalForwardIterations;
  std::string forwardLine;
  if (forwardIterations > 0) {
    const TAdvancedOptions options = ChromaticAdvancedOptions(settings);
    TSORForwardDiagnostics report;
    RefineSORForward(e.SolverIntra, e.SolverExtra, s.Mask, s.Instrument, e.Calibration, options, forwardIterations,
                     e.Result, report);
    forwardLine = Format("  %s%s (%.1f s)", report.Summary,
                         automatic ? " - run for the strong spherical aberration" : "", report.TimeMs / 1000) +
                  "\n";
    if (!automatic) AddForwardFinding(e, report.Outcome, report.Summary);
    if (report.Outcome == sfoRan) spherical.clear();
  }
  if (settings.Autocollimation) ApplyAutocollimationCorrection(e.Result);
  AddFinding(e, rrLimited, spherical);
  e.Source = "single pair, SOR (TIE)";
  e.Backend = LastSORBackend.load();
  const TRoddierInstrument& instrument = s.Instrument;
  e.Notes = Format(
      "  SOR (TIE): map %d x %d px = %.4f um per map px (camera pixel %.4f um x binning %.3f, no software "
      "scale)\n"
      "  Pupil on the map: diameter %.2f map px, %.0f active map px; one reconstruction sample = 1 map px = "
      "%.3f sensor px (x binning)\n"
      "  Zernike fit: radial order %d, %d coefficients reported; no FFT model\n"
      "  SOR: %d iterations (%s), omega %s (%s), relative residual of the Neumann-Poisson system %s %s, "
      "incompatible source mean %s, last relative sweep change %s\n",
      ImageWidth(e.SolverIntra), ImageHeight(e.SolverIntra), e.Calibration.EffectivePixelUm, instrument.PixelSizeUm,
      instrument.Binning, 2 * s.RadiusPx, s.MaskArea, instrument.Binning, settings.ZernikeOrder,
      static_cast<int>(e.Result.Zernikes.size()), LastSORIterations.load(), LastSORBackend.load(),
      FloatToStrF(LastSOROmega.load(), TFloatFormat::ffFixed, 6, 4), SOROmegaSettingText(),
      FloatToStrF(LastSORResidual.load(), TFloatFormat::ffExponent, 3, 2), SORConvergenceText(LastSORResidual.load()),
      FloatToStrF(LastSORSourceMean.load(), TFloatFormat::ffExponent, 3, 2),
      FloatToStrF(LastSORRelativeChange.load(), TFloatFormat::ffExponent, 3, 2));
  e.Notes += "  SOR disc edge: " + SOREdgeSettingText() + "\n" + forwardLine;
}

// The DM road: the pair kernel on the solver pair, with the loaded pair
// beside it for a kernel that fits the recorded discs.
void SolveDiffractionRoad(const TPairEvaluationInput& in, const TSolverInput& s, TPairEvaluationResult& e) {
  TAdvancedOptions options = ChromaticAdvancedOptions(in.Settings);
  if (RoadOf({true, options.PairKernel}) == rdDMPair) {
    // The SOR start's focus term is off by a fraction of a per cent of the
    // defocus (23 nm at 25 waves behind a 30 % obstruction), and a model held
    // at that focus makes up for it with spherical aberration: the search
    // fits the focus term too (the figures leave it out unless it is kept).
    options.OptimizeDefocus = true;
    // A case the DM pair model cannot plan gets the SOR road's answer,
    // rated with the reason, instead of no answer.
    const std::string problem = AdvancedGridProblem(ImageWidth(e.SolverIntra), ImageHeight(e.SolverIntra),
                                                    s.Instrument, e.Calibration, options);
    if (!problem.empty()) {
      SolveSORRoad(in, s, e);
      AddFinding(e, rrLimited, "DM (pair) not run, the SOR road's result is shown: " + problem);
      return;
    }
  }
  TPairRawImages raw = PairRawImages(*in.IntraImage, *in.ExtraImage, in.IntraCenterX, in.IntraCenterY,
                                     in.ExtraCenterX, in.ExtraCenterY, e.Calibration.EffectivePixelUm);
  raw.RegisteredAboutCentres = in.Registered;
  raw.ExtraTurned = in.Settings.RotateExtra180;
  TAdvancedDiagnostics report;
  ReconstructPairDiffraction(e.Result, e.SolverIntra, e.SolverExtra, s.Mask, s.Instrument, e.Calibration, options,
                             raw, report);
  AddForwardFinding(e, report.SORForwardOutcome, report.SORForwardText);
  if (!report.GeometryProblem.empty())
    AddFinding(e, rrLimited,
               PairKernelText(options.PairKernel) + " not fitted, the SOR road's result is shown: " +
                   report.GeometryProblem);
  e.HasDMReport = true;
  e.DMReport = report;
  e.Backend = report.BackendText;
  if (report.ContextReused) e.Backend += ", CUDA context reused";
  if (report.FastFallback) e.Backend += ", DM grid " + report.GridProfileText;
  e.Source = "single pair, DM (diffraction model)";
  e.Notes = AdvancedScaleReportText(report, "  ") + "  SOR disc edge (DM start): " + SOREdgeSettingText() + "\n";
}

// Astigmatism seen as a differential edge ellipticity, the caustic warning
// and the measurement advice.
void AddAstigmatismAndAdvice(const TPairEvaluationInput& in, const TSolverInput& s, TPairEvaluationResult& e) {
  const bool doublePass = in.Settings.Autocollimation;
  double astigmatism = AstigmatismAmplitudeNm(e.Result.Zernikes);
  if (doublePass) astigmatism *= 2;
  const double ellipticity = AstigmatismEdgeEllipticityPx(
      astigmatism, in.Instrument.FocalLengthMm / in.Instrument.ApertureMm, e.Calibration.EffectivePixelUm);
  if (!std::isnan(ellipticity))
    e.Notes += Format(
                   "  Astigmatism %.2f nm%s = differential edge ellipticity %.3f px between INTRA and EXTRA "
                   "(edge systematics ~%.1f px)",
                   astigmatism, std::string(doublePass ? " (measured, double pass)" : ""), ellipticity, 0.1) +
               "\n";
  if (!e.CausticWarning.empty()) e.Notes += "  WARNING: " + e.CausticWarning + "\n";
  for (const TReliabilityFinding& finding : e.Findings) e.Notes += "  WARNING: " + finding.Reason + "\n";
  const std::string advice = MeasurementAdviceText(ellipticity, 2 * s.RadiusPx, 1, "    ");
  if (!advice.empty()) e.Notes += "  Measurement advice:\n" + advice;
}

void CompensateArtificialStar(const TPairEvaluationInput& in, TPairEvaluationResult& e) {
  if (!in.CompensateStar) return;
  e.HasFiniteDistanceText = true;
  if (in.Settings.Autocollimation)
    e.FiniteDistanceText = "Artificial-star correction: not applied in autocollimation mode.";
  else if (in.StarDistanceM > 0)
    e.HasFiniteDistanceText = FiniteDistanceCompensation(e.Result, in.Instrument, in.StarDistanceM,
                                                         e.Calibration.DiscDiameterPx, e.FiniteDistanceText);
  else  // also NaN
    e.FiniteDistanceText = "Artificial-star correction: enabled, but no valid distance entered - not applied.";
}

}  // namespace

void CentrePairWithoutRegistration(const TDoubleImage& intra, const TDoubleImage& extra, bool rotateExtra180,
                                   double obstruction, TDoubleImage& solverIntra, TDoubleImage& solverExtra) {
  const TDoubleImage turned = rotateExtra180 ? RotateImage180(extra) : TDoubleImage();
  TPupilMappingOptions options = DefaultPupilMappingOptions();
  options.UseRegistration = false;
  options.Obstruction = obstruction;
  TPupilMappingResult mapping;
  MapPairToCommonPupil(mapping, intra, rotateExtra180 ? turned : extra, options);
  solverIntra = std::move(mapping.IntraImage);
  solverExtra = std::move(mapping.ExtraImage);
}

bool FiniteDistanceCompensation(TWavefrontResult& result, const TRoddierInstrument& instrument, double distanceM,
                                double discDiameterPx, std::string& text) {
  const double w040 = ApplyFiniteDistanceCorrection(result, instrument, distanceM, 0.5 * discDiameterPx);
  if (w040 == 0) return false;
  text = Format(
      "Artificial-star correction: W040 = %.1f nm (rho^4 term at pupil edge) for %.2f m removed; Zernike fit "
      "recomputed.",
      w040, distanceM);
  return true;
}

TPupilScale PairPupilScale(const TPairEvaluationInput& in, double measuredDiameterPx) {
  const bool defocusKnown = !in.DefocusDerived && in.Instrument.DefocusMm > 0;
  return ResolvePupilScale(in.Instrument, defocusKnown, in.DiscDiameterPx / 2, in.DiscDiameterMeasured,
                           measuredDiameterPx > 0 ? measuredDiameterPx / 2 : std::nan(""));
}

TPairEvaluationResult EvaluatePair(const TPairEvaluationInput& in) {
  TPairEvaluationResult e;
  // The disc and the obstruction (NaN passes both tests).
  if (in.DiscDiameterPx <= 4)
    return Stop(e, "Disc diameter", "Enter the actual outer diameter of the defocused disc in pixels.");
  if (in.Obstruction < 0 || in.Obstruction >= 0.95)
    return Stop(e, "Obstruction", "Obstruction must be from 0 to less than 95%.");

  TSolverInput s;
  AddFinding(e, rrLimited, ParaxialDomainWarning(in.Instrument));
  {
    const TProfileScope preparation(ppPreparation);
    if (!PrepareSolverInput(in, e, s)) return e;
  }

  try {
    ValidateChromaticSolverOptions(in.Settings);
    // The road choice: every road fills Result, Source, Backend and Notes.
    switch (in.Road) {
      case prSOR:
        SolveSORRoad(in, s, e);
        break;
      case prDiffraction:
        SolveDiffractionRoad(in, s, e);
        break;
      default:
        throw EOrvoError("Unknown wavefront reconstruction mode.");
    }
    e.Notes += "  " + e.PupilScale.Text + "\n";
    AddAstigmatismAndAdvice(in, s, e);
    CompensateArtificialStar(in, e);
  } catch (const std::exception& ex) {
    return Stop(e, "Reconstruction error", ex.what());
  }
  e.Completed = true;
  return e;
}
