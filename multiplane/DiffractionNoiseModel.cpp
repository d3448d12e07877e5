// The gain chain of the multi-plane fit: when the photon-noise model needs a
// camera gain that some plane lacks, a first fit with the background model
// measures the noise law in its residuals, and the next fits use the gain
// found there.
#include <cmath>
#include <exception>
#include <limits>

#include "DiffractionSolver.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// W020 = z / (8 N^2) per mm of focus shift (Born & Wolf (1999) 8.8) as the
// RMS-normalised Z(2,0) coefficient, W020 / (2 sqrt(3)) (Noll (1976) J. Opt.
// Soc. Am. 66, 207): D^2 / (16 sqrt(3) f^2), 16 sqrt(3) = 27.7128...
double Z20PerMmOf(const TPupilModel& pupil) {
  // The 1e6 turns mm of wavefront into nm. For D = 200 mm and f = 2000 mm the result is 0.01 /
  // 27.7128 * 1e6 = 360.8 nm per mm of focus shift.
  return pupil.DiameterMm * pupil.DiameterMm / (pupil.FocalLengthMm * pupil.FocalLengthMm * 27.712812921102036697) *
         1e6;
}

// Prepares each enabled plane with the background variance, which needs no gain, and measures the
// noise law in the images alone, before any wavefront fit.
TNoiseFit EstimateNoiseFromPlanes(const TMeasurementPlaneArray& planes, const TPupilModel& pupil) {
  TNoiseFit fit;
  // Filled in ahead of the loop because an exception returns this fit as it stands; the caller
  // then sees NaN values, the source and the reason.
  fit.ReadVariance = fit.AduPerElectron = fit.AduPerElectronError = kNaN;
  fit.Source = "image differences";
  TObjectiveSettings settings = DefaultObjectiveSettings();
  settings.VarianceModel = dvmBackground;
  TPreparedPlaneArray prepared;
  TPlaneGeometryArray geometries;
  TDoubleVector radii;
  try {
    for (std::size_t i = 0; i < planes.size(); ++i) {
      const TMeasurementPlane& plane = planes[i];
      if (!plane.Enabled) continue;
      TPlaneGeometry geometry = PlaneGeometryOf(plane);
      // A plane without an entered axis takes the centroid of its light. If that fails too, the
      // axis from PlaneGeometryOf stays.
      if (!std::isfinite(plane.AxisX) || !std::isfinite(plane.AxisY)) {
        double x = 0.0, y = 0.0;
        if (CentroidAboveBackground(plane.Image, x, y)) {
          geometry.AxisX = x;
          geometry.AxisY = y;
        }
      }
      const double pitch = std::min(geometry.PitchXUm, geometry.PitchYUm);
      const double exclusion = BackgroundExclusionRadiusPx(pupil.DiameterMm, pupil.FocalLengthMm,
                                                           PlaneWavelength(plane, pupil), geometry.ZMm, pitch);
      TPreparedPlane p;
      PreparePlane(p, plane, geometry, settings, {}, exclusion);
      // Disabled planes are skipped, so the position in prepared can differ from that in planes;
      // the index keeps the link to the caller's array.
      p.PlaneIndex = static_cast<std::int32_t>(i);
      prepared.push_back(std::move(p));
      geometries.push_back(geometry);
      // Radius of the geometric defocus disc in pixels: |z| D / (2 f) in mm, times 1000 for um,
      // over the pitch. With z = 10 mm, D / f = 0.1 and a 5 um pitch this is 100 px. Discs below
      // 10 px are passed over by EstimateNoiseFromImages.
      radii.push_back(std::fabs(geometry.ZMm) * pupil.DiameterMm / (2.0 * pupil.FocalLengthMm) * 1000.0 / pitch);
    }
  } catch (const std::exception& error) {
    // One plane that cannot be prepared ends the whole estimate; the planes prepared before it are
    // not used.
    fit.FailReason = error.what();
    return fit;
  }
  EstimateNoiseFromImages(fit, prepared, geometries, radii, pupil.Obstruction);
  return fit;
}

std::string NoiseFitText(const TNoiseFit& fit) {
  if (!fit.Valid) return Format("%s: not usable (%s)", fit.Source, fit.FailReason);
  // B is in ADU per electron, so the gain is 1 / B, its error is that of B over B^2, and the
  // background noise in electrons is sqrt(A) / B. With B = 0.5 +- 0.01 and A = 4 the text gives
  // gain 2.000 +- 0.040 and noise 4.00 e (2.00 ADU).
  const double b = fit.AduPerElectron;
  std::string text = Format("%s: gain %s +- %s e/ADU, background noise %s e (%s ADU), %d samples in %d bins up to %s ADU",
                            fit.Source, FormatFloat("0.000", 1.0 / b),
                            FormatFloat("0.000", fit.AduPerElectronError / (b * b)),
                            FormatFloat("0.00", std::sqrt(fit.ReadVariance) / b),
                            FormatFloat("0.00", std::sqrt(fit.ReadVariance)), fit.SampleCount, fit.BinCount,
                            FormatFloat("0", fit.MaxLevel));
  // The term C L^2 is the variance of a noise proportional to the signal, so sqrt(C) is its
  // fraction: C = 0.0004 reads as 2 %.
  if (fit.ExcessNoise > 0.0)
    text += Format(", excess noise %s %% of the signal (C %s)", FormatFloat("0.0#", std::sqrt(fit.ExcessNoise) * 100.0),
                   FormatFloat("0.##E+00", fit.ExcessNoise));
  return text;
}

bool UsesGainNoiseModel(const TDiffractionOptions& options) {
  return options.VarianceModel == dvmGainReadNoise || options.Criterion == dcPoissonGauss;
}

std::int32_t PlanesWithoutGain(const TMeasurementPlaneArray& planes) {
  std::int32_t count = 0;
  // A gain of zero, below zero or NaN counts as not entered. PlanesWithEstimatedGain uses the same
  // test, so the count and the planes filled in agree.
  for (const TMeasurementPlane& plane : planes)
    if (plane.Enabled && !(plane.Gain > 0.0)) ++count;
  return count;
}

// Works on a copy and leaves entered gains alone. The fit must be a valid one, as the code divides
// by B and takes the root of A. ReadNoise is replaced along with the gain, since both come from
// the same law.
TMeasurementPlaneArray PlanesWithEstimatedGain(const TMeasurementPlaneArray& planes, const TNoiseFit& fit) {
  TMeasurementPlaneArray copy = planes;
  for (TMeasurementPlane& plane : copy)
    if (plane.Enabled && !(plane.Gain > 0.0)) {
      plane.Gain = 1.0 / fit.AduPerElectron;
      plane.ReadNoise = std::sqrt(fit.ReadVariance) / fit.AduPerElectron;
    }
  return copy;
}

// Tolerances are relative, 5 % for B and 15 % for A. B going from 0.50 to 0.52 is 4 % and counts
// as equal; A going from 4 to 4.8 is 20 % and counts as changed. A NaN also counts as changed,
// because its comparison fails.
bool NoiseFitChanged(const TNoiseFit& previous, const TNoiseFit& next) {
  const bool sameB = std::fabs(next.AduPerElectron / previous.AduPerElectron - 1.0) <= 0.05;
  const bool sameA = std::fabs(next.ReadVariance / previous.ReadVariance - 1.0) <= 0.15;
  return !(sameB && sameA);
}

TDiffractionOptions WarmStartOptions(const TDiffractionOptions& options, const TDiffractionDiagnostics& diagnostics,
                                     const TPupilModel& pupil) {
  TDiffractionOptions warm = options;
  warm.Initialization = dinGiven;
  warm.StartCoefficients = diagnostics.Coefficients;
  // In this mode the focus found is held as an offset in mm, so the (2,0) start coefficient is set
  // to the same defocus in nm. At 360.8 nm per mm an offset of 0.5 mm becomes 180.4 nm.
  if (options.PositionMode == dpoUnknownFocusOffset && std::isfinite(diagnostics.FocusOffsetMm))
    for (std::size_t k = 0; k < warm.StartCoefficients.size() && k < diagnostics.ModeN.size() &&
                            k < diagnostics.ModeM.size();
         ++k)
      if (diagnostics.ModeN[k] == 2 && diagnostics.ModeM[k] == 0)
        warm.StartCoefficients[k] = diagnostics.FocusOffsetMm * Z20PerMmOf(pupil);
  return warm;
}

void FitNoiseModel(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                   const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  FitNoiseChain(RunCoreFit, result, planes, pupil, options, diagnostics);
}

// Runs the core fit once when no gain has to be found. Otherwise a background-noise fit measures
// the gain in its residuals, and one or two further fits use it, each started from the one before.
// Result is handed to each fit in turn, while the diagnostics are put together at the end.
void FitNoiseChain(const TCoreFitFunction& coreFit, TWavefrontResult& result, const TMeasurementPlaneArray& planes,
                   const TPupilModel& pupil, const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  const std::int32_t withoutGain = PlanesWithoutGain(planes);
  if (!(options.EstimateGain && UsesGainNoiseModel(options) && withoutGain > 0)) {
    coreFit(result, planes, pupil, options, diagnostics);
    return;
  }
  const double startMs = OrvoTimeMs();
  // Reported beside the result for comparison; it does not steer the chain.
  const TNoiseFit imageFit = EstimateNoiseFromPlanes(planes, pupil);
  TDiffractionOptions first = options;
  // Background variance with least squares is the pairing that works without a gain. Leave-one-out
  // is put off to a later fit, as this one serves mainly as a start.
  first.VarianceModel = dvmBackground;
  first.Criterion = dcLeastSquares;
  first.LeaveOneOut = false;
  TDiffractionDiagnostics firstDiagnostics;
  coreFit(result, planes, pupil, first, firstDiagnostics);
  std::string running = "fit 1 (background noise): " + NoiseFitText(firstDiagnostics.GainFit);
  std::int32_t evaluations = firstDiagnostics.Evaluations;
  // Saved now because firstDiagnostics is moved from, or replaced, further down.
  const std::string firstStart = firstDiagnostics.StartText;
  const double firstAstigmatism = firstDiagnostics.StartAstigmatismNm;

  if (!firstDiagnostics.GainFit.Valid) {
    const std::string reason = firstDiagnostics.GainFit.FailReason;
    // The first fit ran without leave-one-out, so a caller who asked for it gets a repeat, started
    // from the solution already found.
    if (options.LeaveOneOut) {
      TDiffractionOptions again = WarmStartOptions(first, firstDiagnostics, pupil);
      again.LeaveOneOut = true;
      TDiffractionDiagnostics repeated;
      coreFit(result, planes, pupil, again, repeated);
      evaluations += repeated.Evaluations;
      firstDiagnostics = std::move(repeated);
    }
    diagnostics = std::move(firstDiagnostics);
    diagnostics.Evaluations = evaluations;
    diagnostics.NoiseFit = imageFit;
    diagnostics.EstimatedGain = diagnostics.EstimatedReadNoise = kNaN;
    diagnostics.NoiseText =
        "gain not entered and not estimable - " + running + "; " + NoiseFitText(imageFit) + "; background noise model used";
    AppendWarning(diagnostics.Warnings,
                  "gain could not be estimated (" + reason + "): background noise only - enter the gain of the camera");
    diagnostics.ElapsedMs = OrvoTimeMs() - startMs;
    return;
  }

  // inHand is the law the next fit will be given, used the one the latest fit was given. They
  // differ when the third fit still finds a changed law, and the reported gain must be the one
  // behind the reported result.
  TNoiseFit inHand = firstDiagnostics.GainFit;
  TNoiseFit used = inHand;
  TDiffractionDiagnostics last = std::move(firstDiagnostics);
  std::int32_t fits = 1;
  for (std::int32_t k = 2; k <= 3; ++k) {
    // Built from the caller's options and not from first, which brings back the requested noise
    // model, criterion and leave-one-out.
    TDiffractionOptions next = WarmStartOptions(options, last, pupil);
    if (std::isfinite(firstAstigmatism)) next.SorStartAstigmatismNm = firstAstigmatism;
    TDiffractionDiagnostics nextDiagnostics;
    // The gains are filled into the caller's planes afresh each time. Filling an already filled
    // copy would do nothing, since its gains would pass as entered ones.
    coreFit(result, PlanesWithEstimatedGain(planes, inHand), pupil, next, nextDiagnostics);
    evaluations += nextDiagnostics.Evaluations;
    fits = k;
    used = inHand;
    running += Format("; fit %d (gain %s e/ADU): %s", k, FormatFloat("0.000", 1.0 / inHand.AduPerElectron),
                      NoiseFitText(nextDiagnostics.GainFit));
    last = std::move(nextDiagnostics);
    // Ends early once the residuals give no usable law, or one close enough to the law just used
    // that another fit would gain little.
    if (!last.GainFit.Valid || !NoiseFitChanged(inHand, last.GainFit)) break;
    inHand = last.GainFit;
  }

  diagnostics = std::move(last);
  diagnostics.Evaluations = evaluations;
  diagnostics.StartText = Format("%d fits with the estimated noise, the first from %s", fits, firstStart);
  diagnostics.StartAstigmatismNm = firstAstigmatism;
  diagnostics.NoiseFit = imageFit;
  diagnostics.GainEstimated = true;
  const double b = used.AduPerElectron;
  diagnostics.EstimatedGain = 1.0 / b;
  diagnostics.EstimatedReadNoise = std::sqrt(used.ReadVariance) / b;
  diagnostics.NoiseText =
      Format("gain estimated from the fit residuals for %d plane(s) without an entered gain: %s +- %s e/ADU, "
             "background noise %s e; %s; %s",
             withoutGain, FormatFloat("0.000", diagnostics.EstimatedGain),
             FormatFloat("0.000", used.AduPerElectronError / (b * b)),
             FormatFloat("0.00", diagnostics.EstimatedReadNoise), running, NoiseFitText(imageFit) + " (diagnostic only)");
  const TNoiseFit& residual = diagnostics.GainFit;
  // The limit of 0.02 corresponds to C = 0.0004. This looks at the residuals of the last fit, not
  // at the law that supplied the gain.
  if (residual.Valid && std::sqrt(residual.ExcessNoise) > 0.02)
    AppendWarning(diagnostics.Warnings,
                  Format("residual noise grows faster than photon noise (excess %s %% of the signal: seeing / "
                         "scintillation, flat field or model error)",
                         FormatFloat("0.0", std::sqrt(residual.ExcessNoise) * 100.0)));
  diagnostics.ElapsedMs = OrvoTimeMs() - startMs;
}
