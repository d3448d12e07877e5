// One INTRA/EXTRA pair of a multi-frame analysis: images, discs, defocus,
// symmetry, the two consistency checks, the road, the pupil mapping, the
// calibration, the solve and the correlation test. Whatever goes wrong
// rejects this pair only.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "PairKernel.h"
#include "ParallelWork.h"
#include "RoddierCudaBackend.h"
#include "RoddierCorrections.h"
#include "RoddierPupilGeometry.h"
#include "RoddierReconstruction.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"

namespace {

bool SameSign(double a, double b) { return (a > 0 && b > 0) || (a < 0 && b < 0); }

// The solver's input of the pair on the DM road: the options of the pair's
// planes, its order and its removals in place of the stored DM settings.
TAdvancedOptions PairDMOptions(const TMultiFrameOptions& o, std::int32_t defocusSign, double dzI, double dzE,
                               double intraScale, double extraScale) {
  TAdvancedOptions a = o.DM;
  a.SORIterations = o.Iterations;
  a.SOROmega = o.SORRelaxation;
  a.ZernikeOrder = std::min(20, std::max(2, o.ZernikeOrder));
  a.Autocollimation = o.AutoCollimation;
  a.RemoveTilt = o.RemoveTilt;
  a.RemoveDefocus = o.RemoveDefocus;
  a.RemoveComa = o.RemoveComa;
  a.RemoveAstigmatism = o.RemoveAstigmatism;
  a.RemoveSpherical = o.RemoveSpherical;
  a.DefocusSign = defocusSign;
  a.IntraDefocusMm = dzI;
  a.ExtraDefocusMm = dzE;
  a.IntraSamplingScale = 1.0 / intraScale;
  a.ExtraSamplingScale = 1.0 / extraScale;
  return a;
}

// What a pair adds to the analysis warnings: its low-defocus and caustic
// notes (the analysis keeps only the first pair's) and its multi-plane
// kernel note.
struct TPairNotes {
  std::string LowDefocus;
  std::string Caustic;
  std::string Kernel;
};

void SolvePairSteps(TRoddierPairResult& p, const TRoddierFrameArray& frames, std::int32_t pairIndex,
                    const TRoddierInstrument& instrument, std::int32_t defocusSign, const TMultiFrameOptions& o,
                    double obstruction, const std::string& signCheckText, TPairNotes& notes) {
  const TRoddierFrame& fi = frames.at(p.IntraIndex);
  const TRoddierFrame& fe = frames.at(p.ExtraIndex);

  // 1. Images.
  const TDoubleImage& intraImage = fi.Image;
  const TDoubleImage extraImage = o.RotateExtra180 ? RotateImage180(fe.Image) : fe.Image;

  // 2. Same-sign warning, only when the sign check found something.
  if (!signCheckText.empty() && fi.SignedDefocusMm != 0 && fe.SignedDefocusMm != 0 &&
      SameSign(fi.SignedDefocusMm, fe.SignedDefocusMm))
    AddWarningText(p.Warnings, "INTRA and EXTRA have the same defocus sign");

  // 3. Discs before mapping.
  TDiameterSource srcDI = dmsUnknown, srcDE = dmsUnknown;
  double uncertainty = 0.0;
  const double DI = FrameDiscDiameterPx(fi, intraImage, srcDI, uncertainty, obstruction, 1.0);
  const double DE = FrameDiscDiameterPx(fe, extraImage, srcDE, uncertainty, obstruction, 1.0);

  // 4. Defocus of each plane.
  TDefocusSource srcI = dsUnknown, srcE = dsUnknown;
  double dzI = ResolveFrameDefocus(fi, instrument, srcI, DI);
  double dzE = ResolveFrameDefocus(fe, instrument, srcE, DE);
  p.IntraDefocusSource = srcI;
  p.ExtraDefocusSource = srcE;
  if (!(dzI > 0) || !(dzE > 0))
    throw EOrvoError(
        "Pair defocus could not be determined. Enter a positive defocus, or provide valid aperture, focal length, "
        "pixel size and binning so it can be derived from the disc diameter.");

  // 5. A defocus read off the discs cannot tell the planes apart.
  auto mechanical = [](TDefocusSource s) { return s == dsFrame || s == dsInstrument; };
  p.MechanicalDefocus = mechanical(srcI) && mechanical(srcE);
  if (!p.MechanicalDefocus) {
    AddWarningText(p.Warnings, "defocus derived from disc diameter (pair assumed symmetric)");
    dzI = dzE = (dzI + dzE) / 2;
  }

  // 6. Defocus figures.
  p.IntraDefocusMm = dzI;
  p.ExtraDefocusMm = dzE;
  const double mean = (dzI + dzE) / 2;
  p.MeanDefocusMm = mean;
  p.EffectiveDefocusMm = EffectivePairDefocusMm(dzI, dzE);
  p.Asymmetry = std::fabs(dzE - dzI) / mean;

  // 7. Kind.
  if (p.PairKind != pkManual)
    p.PairKind = std::fabs(dzE - dzI) > o.PairingToleranceMm + 1e-12 ? pkAsymmetric : pkSymmetric;

  // 8. Common pupil.
  if (!o.ScaleToCommonPupil || p.Asymmetry <= 1e-9) {
    p.ScaleSource = "none (symmetric)";
    if (p.Asymmetry > 1e-9) {
      p.ScaleSource = "none (disabled)";
      AddWarningText(p.Warnings,
                     Format("asymmetric pair (%.1f %%) not resampled to a common pupil", 100 * p.Asymmetry));
    }
  } else {
    p.IntraScale = mean / dzI;
    p.ExtraScale = mean / dzE;
    p.ScaleSource = "mechanical defocus";
  }

  // 9. Diameters against defocus, when both discs were measured.
  if (p.MechanicalDefocus && srcDI != dmsFrame && srcDE != dmsFrame && DE > 0) {
    const double ratio = (DI / DE) / (dzI / dzE);
    p.DiameterRatioDeviation = ratio - 1;
    if (std::fabs(ratio - 1) > o.DiameterRatioTolerance) {
      p.Consistent = false;
      AddWarningText(p.Warnings, Format("D_I/D_E = %.4f does not match l_I/l_E = %.4f (%.1f %%; wrong defocus "
                                        "entry, swapped planes or strong spherical aberration)",
                                        DI / DE, dzI / dzE, 100 * (ratio - 1)));
    }
    const double k = DiscDerivedDefocusMm(instrument, 1.0);
    if (k > 0) {
      const double expected = mean / k;
      const double deviation = ((DI + DE) / 2) / expected - 1;
      p.GeometryDeviation = deviation;
      if (std::fabs(deviation) > o.GeometryTolerance) {
        p.Consistent = false;
        AddWarningText(p.Warnings, Format("mean disc %.2f px differs by %.1f %% from l/(F*pixel) = %.2f px (check "
                                          "defocus, F, pixel, binning)",
                                          (DI + DE) / 2, 100 * deviation, expected));
      }
    }
    if (!p.Consistent && o.RejectInconsistentPairs)
      throw EOrvoError("Pair rejected by the diameter/defocus consistency check: " + p.Warnings);
  }

  // 10. Road.
  TMultiFrameModel model = o.Model;
  if (o.AutoModelByAsymmetry) {
    if (p.Asymmetry > o.AsymmetryThreshold) {
      model = mfmDiffraction;
      p.ModelChoice = Format("auto: asymmetry %.1f %% > %.1f %% -> DM with separate planes and scales",
                             100 * p.Asymmetry, 100 * o.AsymmetryThreshold);
    } else {
      model = mfmSOR;
      p.ModelChoice = Format("auto: asymmetry %.1f %% <= %.1f %% -> SOR with effective defocus", 100 * p.Asymmetry,
                             100 * o.AsymmetryThreshold);
    }
  } else {
    p.ModelChoice = "selected: " + MultiFrameModelText(model);
  }

  // 11. Pupil mapping.
  TPupilMappingOptions mo = DefaultPupilMappingOptions();
  mo.Method = o.RegistrationMethod;
  mo.UseRegistration = o.UseRegistration;
  mo.IntraScale = p.IntraScale;
  mo.ExtraScale = p.ExtraScale;
  mo.MaxShiftPx = o.MaxShiftPx;
  mo.SubPixelRadius = std::max<std::int32_t>(0, o.SubPixelRadius);
  mo.SubPixelStep = o.SubPixelStep;
  mo.Obstruction = obstruction;
  MapPairToCommonPupil(p.PupilMapping, intraImage, extraImage, mo);
  const TDoubleImage& intra = p.PupilMapping.IntraImage;
  const TDoubleImage& extra = p.PupilMapping.ExtraImage;
  p.Registered = p.PupilMapping.Registered;
  AddWarningText(p.Warnings, p.PupilMapping.Notes);
  p.Registration = p.PupilMapping.Registration;
  p.Registration.IntraImage = intra;
  p.Registration.ExtraImage = extra;
  p.Registration.ShiftX = p.PupilMapping.ShiftX;
  p.Registration.ShiftY = p.PupilMapping.ShiftY;
  p.Registration.Score = p.PupilMapping.Score;
  p.Registration.CenterMismatch = p.PupilMapping.CenterMismatch;

  // 12. Discs after mapping.
  TDiameterSource mapI = dmsUnknown, mapE = dmsUnknown;
  double uncI = 0.0, uncE = 0.0;
  const double dI = FrameDiscDiameterPx(fi, intra, mapI, uncI, obstruction, p.IntraScale);
  const double dE = FrameDiscDiameterPx(fe, extra, mapE, uncE, obstruction, p.ExtraScale);
  p.IntraDiameterSource = mapI;
  p.ExtraDiameterSource = mapE;
  p.IntraDiameterSigmaPx = uncI;
  p.ExtraDiameterSigmaPx = uncE;
  p.MeanDiscPx = (dI + dE) / 2;
  p.IntraDiscPx = DI;
  p.ExtraDiscPx = DE;
  p.DiscMeasured = !(mapI == dmsFrame && mapE == dmsFrame);
  auto fallback = [](TDiameterSource s) { return s == dmsThresholdEstimate || s == dmsLegacyDiscFit; };
  if (fallback(mapI) || fallback(mapE)) AddWarningText(p.Warnings, "robust disc fit failed, fallback diameter used");

  // 13. Mask.
  TByteMask mask;
  double radius = 0.0, area = 0.0;
  BuildPairMask(mask, intra, radius, area, p.MeanDiscPx, obstruction);

  // 14. Calibration on the pair's effective defocus.
  TRoddierInstrument pairInstrument = instrument;
  pairInstrument.DefocusMm = p.EffectiveDefocusMm;
  std::string message;
  if (!CalculateRoddierCalibration(pairInstrument, defocusSign, radius, area, obstruction, p.Calibration, message))
    throw EOrvoError(message);
  p.Calibration.DefocusSpecified = p.MechanicalDefocus;
  p.ModelUsed = model;

  // 15. Low defocus; the multi-plane kernel models its planes and is not
  // limited by it.
  const bool multiPlane = model == mfmDiffraction && o.DM.PairKernel == apkMultiPlane;
  if (!multiPlane) {
    const std::string low = LowDefocusWarningText(p.Calibration);
    if (!low.empty()) {
      AddWarningText(p.Warnings, low);
      notes.LowDefocus = Format("pair %d: %s", pairIndex + 1, low);
    }
  }

  // 16. Caustics.
  const double extraContrast = DiscCausticContrast(extra, (ImageWidth(extra) - 1) / 2.0,
                                                   (ImageHeight(extra) - 1) / 2.0, radius, obstruction);
  const double intraContrast = DiscCausticContrast(intra, (ImageWidth(intra) - 1) / 2.0,
                                                   (ImageHeight(intra) - 1) / 2.0, radius, obstruction);
  const std::string caustic = CausticWarningText(intraContrast, extraContrast);
  if (!caustic.empty()) {
    AddWarningText(p.Warnings, caustic);
    notes.Caustic = Format("pair %d: %s", pairIndex + 1, caustic);
  }

  // 17. Solve.
  switch (model) {
    case mfmSOR:
      p.Wavefront = ReconstructRoddier(intra, extra, mask, p.Calibration.ScaleNm, o.Iterations, o.SORRelaxation,
                                       o.ZernikeOrder, ModeRemovalsOf(o), o.AutoCollimation);
      p.Backend = LastSORBackend.LoadOwn();
      p.SORIterations = LastSORIterations.LoadOwn();
      p.SORResidual = LastSORResidual.LoadOwn();
      p.FallbackReason = LastSORFallbackReason.LoadOwn();
      break;
    case mfmDiffraction: {
      const TAdvancedOptions dm = PairDMOptions(o, defocusSign, dzI, dzE, p.IntraScale, p.ExtraScale);
      // The raw pair as recorded: the EXTRA centre goes back to the
      // unrotated frame.
      double extraX = p.PupilMapping.ExtraCenterX, extraY = p.PupilMapping.ExtraCenterY;
      if (o.RotateExtra180) {
        extraX = ImageWidth(fe.Image) - 1 - extraX;
        extraY = ImageHeight(fe.Image) - 1 - extraY;
      }
      const TPairRawImages raw = PairRawImages(fi.Image, fe.Image, p.PupilMapping.IntraCenterX, p.PupilMapping.IntraCenterY,
                                               extraX, extraY, p.Calibration.EffectivePixelUm);
      p.DMDiagnostics = TAdvancedDiagnostics();
      ReconstructPairDiffraction(p.Wavefront, intra, extra, mask, pairInstrument, p.Calibration, dm, raw,
                                 p.DMDiagnostics);
      const TAdvancedDiagnostics& d = p.DMDiagnostics;
      p.Backend = d.BackendText;
      p.SORIterations = d.SORIterations;
      p.SORResidual = d.SORResidual;
      p.FallbackReason = LastSORFallbackReason.LoadOwn();
      // The multi-plane kernel leaves its summary in the report's message.
      const std::string note = dm.PairKernel == apkMultiPlane ? d.Message : std::string();
      if (!note.empty()) {
        AddWarningText(p.Warnings, "multi-plane kernel: " + note);
        notes.Kernel = Format("pair %d, multi-plane kernel: %s", pairIndex + 1, note);
      }
      if (d.FastFallback) AddWarningText(p.Warnings, "DM grid " + d.GridProfileText);
      break;
    }
    default:
      throw EOrvoError("Unknown MultiFrame reconstruction model.");
  }

  // 18, 19. How the SOR part went.
  if (!p.FallbackReason.empty()) AddWarningText(p.Warnings, "SOR on CPU: " + p.FallbackReason);
  if (!std::isnan(p.SORResidual) && p.SORResidual > 0.001)
    AddWarningText(p.Warnings, "SOR " + SORConvergenceText(p.SORResidual));

  // 20. Artificial star; a double pass sees the source at its own focus.
  if (o.ArtificialStarDistanceM > 0 && !o.AutoCollimation)
    p.FiniteDistanceCorrection = ApplyFiniteDistanceCorrection(p.Wavefront, instrument, o.ArtificialStarDistanceM,
                                                               p.Calibration.DiscRadiusPx);

  // 21. Figures of the displayed map.
  p.RMSNm = p.Wavefront.RMSIncluded;
  p.PVNm = p.Wavefront.PVIncluded;
  p.Strehl = StrehlFromRMS(p.RMSNm, instrument.WavelengthNm);

  // 22. Correlation test (a NaN correlation fails it).
  if (p.Registered) {
    p.Correlation = p.PupilMapping.Score;
    p.Accepted = o.MinCorrelation <= p.Correlation;
    if (!p.Accepted) p.RejectionReason = "Correlation below threshold.";
  } else {
    p.Correlation = 0.0;
    p.Accepted = true;
  }
}



// Solves one pair; never raises. The notes hold what it found before an
// error too.
TRoddierPairResult SolvePair(const TRoddierFrameArray& frames, const TFramePairIndex& pair, std::int32_t pairIndex,
                             const TRoddierInstrument& instrument, std::int32_t defocusSign,
                             const TMultiFrameOptions& options, double obstruction, const std::string& signCheckText,
                             TPairNotes& notes) {
  TRoddierPairResult p;
  p.IntraIndex = pair.IntraIndex;
  p.ExtraIndex = pair.ExtraIndex;
  p.PairKind = pair.Kind;
  p.DiameterRatioDeviation = NAN;
  p.GeometryDeviation = NAN;
  p.Consistent = true;
  p.IntraScale = 1.0;
  p.ExtraScale = 1.0;
  p.RegistrationMethod = options.RegistrationMethod;
  try {
    SolvePairSteps(p, frames, pairIndex, instrument, defocusSign, options, obstruction, signCheckText, notes);
  } catch (const std::exception& e) {
    p.Accepted = false;
    p.RejectionReason = e.what();
    p.Error = true;
  } catch (...) {
    p.Accepted = false;
    p.RejectionReason = "Unknown error.";
    p.Error = true;
  }
  return p;
}

// The pair's notes into the analysis warnings, as if the pairs before it
// had been solved just before.
void AddPairNotes(const TPairNotes& notes, TPairSolveState& state, std::string& analysisWarnings) {
  if (!notes.LowDefocus.empty() && !state.LowDefocusCopied) {
    state.LowDefocusCopied = true;
    AddWarningText(analysisWarnings, notes.LowDefocus);
  }
  if (!notes.Caustic.empty() && !state.CausticCopied) {
    state.CausticCopied = true;
    AddWarningText(analysisWarnings, notes.Caustic);
  }
  if (!notes.Kernel.empty()) AddWarningText(analysisWarnings, notes.Kernel);
}

}  // namespace

TRoddierPairResult SolveFramePair(const TRoddierFrameArray& frames, const TFramePairIndex& pair,
                                  std::int32_t pairIndex, const TRoddierInstrument& instrument,
                                  std::int32_t defocusSign, const TMultiFrameOptions& options, double obstruction,
                                  const std::string& signCheckText, TPairSolveState& state,
                                  std::string& analysisWarnings) {
  TPairNotes notes;
  TRoddierPairResult p =
      SolvePair(frames, pair, pairIndex, instrument, defocusSign, options, obstruction, signCheckText, notes);
  AddPairNotes(notes, state, analysisWarnings);
  return p;
}

TRoddierPairResultArray SolveFramePairs(const TRoddierFrameArray& frames, const TFramePairIndexArray& pairs,
                                        const TRoddierInstrument& instrument, std::int32_t defocusSign,
                                        const TMultiFrameOptions& options, double obstruction,
                                        const std::string& signCheckText, std::string& analysisWarnings) {
  TRoddierPairResultArray results(pairs.size());
  std::vector<TPairNotes> notes(pairs.size());
  // A device solves one pair at a time of its own accord, and its context
  // cache serves one pair after another: the pool only for CPU solves.
  const bool concurrent = RoddierGpuKind() == rgkNone;
  auto solve = [&](std::int32_t k) {
    const std::size_t i = static_cast<std::size_t>(k);
    results[i] = SolvePair(frames, pairs[i], k, instrument, defocusSign, options, obstruction, signCheckText, notes[i]);
  };
  if (concurrent)
    ParallelFor(static_cast<std::int32_t>(pairs.size()), solve);
  else
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(pairs.size()); ++k) solve(k);
  TPairSolveState state;
  for (const TPairNotes& n : notes) AddPairNotes(n, state, analysisWarnings);
  return results;
}
