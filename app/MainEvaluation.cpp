// Evaluation of the loaded pair in the main window: the checks of the
// entries, the solver's input (pair, annular mask, caustic test,
// calibration), the SOR road (or the DM road through the pair kernel), the
// notes of the evaluation, the corrections, and the readers of the solver
// and performance settings.
//
// Everything an evaluation produces is computed into locals and stored
// together once it has completed: a check or a solve that fails part-way
// leaves the stored result, its kind, calibration, caustic warning, notes
// and DM report as they were.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ComplexMathUnit.h"
#include "MainUnit.h"
#include "MainWaitCaption.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "RoddierCorrections.h"
#include "RoddierReconstruction.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Profile sessions are pairs, also when the work in between raises.
class TProfileSession {
 public:
  TProfileSession(TMainForm* form, const QString& label) : form_(form) { form_->BeginProfileSession(label); }
  ~TProfileSession() { form_->EndProfileSession(); }
  TProfileSession(const TProfileSession&) = delete;
  TProfileSession& operator=(const TProfileSession&) = delete;

 private:
  TMainForm* form_;
};

// The removal flags of the mode boxes: a ticked box includes its mode.
struct TRemovals {
  bool Tilt, Defocus, Coma, Astigmatism, Spherical;
};

// What an evaluation has made; stored in the window only when it completed.
struct TPairEvaluation {
  TWavefrontResult Result;
  TRoddierCalibration Calibration;
  QString CausticWarning;
  QString Notes;
  QString Source, Backend;
  bool HasDMReport = false;
  TAdvancedDiagnostics DMReport;
  bool HasFiniteDistanceText = false;
  QString FiniteDistanceText;
};

// W040 of the artificial star removed from Result; the label's text when
// something was removed.
bool FiniteDistanceCompensation(TWavefrontResult& result, const TRoddierInstrument& instrument, double distanceM,
                                double discDiameterPx, QString& text) {
  const double w040 = ApplyFiniteDistanceCorrection(result, instrument, distanceM, 0.5 * discDiameterPx);
  if (w040 == 0) return false;
  text = Q(Format(
      "Artificial-star correction: W040 = %.1f nm (rho^4 term at pupil edge) for %.2f m removed; Zernike fit "
      "recomputed.",
      w040, distanceM));
  return true;
}

}  // namespace

QString TMainForm::ModeName() const { return rbMode->Item(rbMode->ItemIndex()); }

TChromaticSolverOptions TMainForm::BuildSolverSettings() {
  TChromaticSolverOptions o = DefaultChromaticSolverOptions();
  o.Advanced = rbMode->ItemIndex() == 1;
  o.SORIterations = TryReadInteger(edIterations->text(), -1);
  o.ZernikeOrder = TryReadInteger(edZernikeOrder->text(), -1);
  o.DMPasses = TryReadInteger(edIterations_Adv->text(), -1);
  o.DMInitialStepNm = TryReadFloat(edIniStep->text(), -1);
  o.DMMinStepNm = TryReadFloat(edMinStep->text(), -1);
  o.FFTGrid = TryReadInteger(edGridSize->text(), -1);
  o.GridProfile = cbGridProfile->currentIndex() == 1 ? agpFast : agpPrecise;
  o.Optimizer = cbOptimizer->currentIndex() == 1 ? aoAdaptiveParabolic : aoFixedStep;
  o.PairKernel = cbDMKernel->currentIndex() == 1 ? apkMultiPlane : apkDM;
  o.DefocusSign = cbDefocusSign->currentIndex() == 1 ? -1 : 1;
  o.RotateExtra180 = cbRotateExtra180->isChecked();
  o.Autocollimation = cbAutocolimation->isChecked();
  o.RemoveTilt = !cbRemoveTilt->isChecked();
  o.RemoveDefocus = !cbRemoveDefocus->isChecked();
  o.RemoveComa = !cbRemoveComa->isChecked();
  o.RemoveAstigmatism = !cbRemoveAstigmatism->isChecked();
  o.RemoveSpherical = !cbRemoveSpherical->isChecked();
  ValidateChromaticSolverOptions(o);
  return o;
}

void TMainForm::ApplyPerformanceSettings() {
  double tolerance = TryReadFloat(edSORTolerance->text(), 0);
  if (!(tolerance >= 0)) tolerance = 0;  // negative or NaN
  if (tolerance > 0.1) tolerance = 0.1;
  SORStopTolerance = tolerance;
  const std::int32_t threads = std::clamp(TryReadInteger(edFFTThreads->text(), 1), 1, 64);
  edFFTThreads->setText(Q(IntToStr(FFTWSetThreadCount(threads))));
}

void TMainForm::ApplyAdvancedPerformanceOptions(TAdvancedOptions& options) {
  options.GridProfile = cbGridProfile->currentIndex() == 1 ? agpFast : agpPrecise;
  options.Optimizer = cbOptimizer->currentIndex() == 1 ? aoAdaptiveParabolic : aoFixedStep;
  options.PairKernel = cbDMKernel->currentIndex() == 1 ? apkMultiPlane : apkDM;
}

double TMainForm::EstimateFiniteDistancePrimarySphericalNm(const TRoddierInstrument& instrument, double distanceM) {
  return ::EstimateFiniteDistancePrimarySphericalNm(instrument, distanceM);
}

void TMainForm::ApplyFiniteDistanceCompensation(TWavefrontResult& result, const TRoddierInstrument& instrument,
                                                double distanceM) {
  QString text;
  if (FiniteDistanceCompensation(result, instrument, distanceM, ResultCalibration.DiscDiameterPx, text))
    LabelFiniteDistanceInfo->setText(text);
}

void TMainForm::DMDiscCentres(double& intraX, double& intraY, double& extraX, double& extraY) const {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  intraX = intraY = extraX = extraY = nan;
  if (!RegistrationEnabled() || PupilMapping.IntraImage.Empty()) return;
  intraX = PupilMapping.IntraCenterX;
  intraY = PupilMapping.IntraCenterY;
  extraX = PupilMapping.ExtraCenterX;
  extraY = PupilMapping.ExtraCenterY;
  if (cbRotateExtra180->isChecked()) {
    // The mapping saw the rotated EXTRA; the raw pair is the unrotated one.
    extraX = ImageWidth(ExtraImage) - 1 - extraX;
    extraY = ImageHeight(ExtraImage) - 1 - extraY;
  }
}

void TMainForm::actSolveResultExecute() {
  const QString mode = ModeName();
  const TProfileSession session(this, QStringLiteral("Solve wavefront - ") + mode);
  const TWaitCaption wait(
      this, QStringLiteral("   *** Please wait while the wavefront is being solved. Mode: ") + mode + QStringLiteral(" ***"));
  const QString problem = AnalysisPairProblem();
  if (problem.isEmpty() || CanRefilterExistingResult()) {
    {
      const TProfileScope preparation(ppPreparation);
      EnsureAutomaticMeasurementParameters();
    }
    actCalculateWavefrontExecute(actSolveResult);
    if (HasResult) {
      RefreshInterferogramBitmap();
      RefreshProfileBitmap();
      PageControl1->setCurrentWidget(TabResults);
      ContractResultChanged();
    }
  } else {
    actCalculateWavefrontExecute(actSolveResult);
  }
}

void TMainForm::actCalculateWavefrontExecute() { actCalculateWavefrontExecute(actCalculateWavefront); }

void TMainForm::actCalculateWavefrontExecute(QObject* sender) {
  {
    const TProfileSession session(this, QStringLiteral("Wavefront calculation - ") + ModeName());
    CalculateWavefrontCore(sender);
  }
  if (sender != actSolveResult) ContractResultChanged();
}

void TMainForm::CalculateWavefrontCore(QObject*) {
  const TRemovals removals{!cbRemoveTilt->isChecked(), !cbRemoveDefocus->isChecked(), !cbRemoveComa->isChecked(),
                           !cbRemoveAstigmatism->isChecked(), !cbRemoveSpherical->isChecked()};

  // 1. The pair.
  const QString problem = AnalysisPairProblem();
  if (!problem.isEmpty()) {
    if (CanRefilterExistingResult()) {
      RebuildFilteredWavefrontFromModes(StoredResult, removals.Tilt, removals.Defocus, removals.Coma,
                                        removals.Astigmatism, removals.Spherical);
      ShowWavefrontResult();
      DisplayedResultChanged();
      SetStatus(QStringLiteral("No INTRA/EXTRA pair is loaded; the existing result was only re-filtered."));
      return;
    }
    ShowProblem(QStringLiteral("Image pair not usable"), problem, TMsgDlgType::mtError, mbOK);
    QString oneLine = problem;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    SetStatus(QStringLiteral("Wavefront not calculated: ") + oneLine);
    return;
  }

  // 2. The instrument.
  TRoddierInstrument instrument;
  std::int32_t defocusSign = 1;
  QString message;
  if (!BuildInstrument(instrument, defocusSign, message)) {
    ShowProblem(QStringLiteral("Instrument parameters"), message, TMsgDlgType::mtError, mbOK);
    return;
  }

  // 3. Disc and obstruction (NaN passes both tests).
  const double diameter = TryReadFloat(edDiskDiameterPx->text(), 0);
  const double obstruction = TryReadFloat(edCentralObstructionPct->text(), 0) / 100.0;
  if (diameter <= 4) {
    ShowProblem(QStringLiteral("Disc diameter"),
                QStringLiteral("Enter the actual outer diameter of the defocused disc in pixels."),
                TMsgDlgType::mtError, mbOK);
    return;
  }
  if (obstruction < 0 || obstruction >= 0.95) {
    ShowProblem(QStringLiteral("Obstruction"), QStringLiteral("Obstruction must be from 0 to less than 95%."),
                TMsgDlgType::mtError, mbOK);
    return;
  }

  // 4. The solver's input; its exceptions are not caught here.
  TPairEvaluation e;
  TDoubleImage solverIntra, solverExtra;
  TByteMask mask;
  const double r = diameter / 2;
  double maskArea = 0;
  {
    const TProfileScope preparation(ppPreparation);
    if (RegistrationEnabled()) {
      solverIntra = RegisteredIntra;
      solverExtra = RegisteredExtra;
    } else {
      PrepareUnregisteredPair(solverIntra, solverExtra);
    }
    const int w = ImageWidth(solverIntra), h = ImageHeight(solverIntra);
    const float limit = static_cast<float>(std::min(w, h)) * 0.5f - 1.0f;
    if (static_cast<float>(r) > limit) {
      ShowProblem(QStringLiteral("Mask"),
                  QStringLiteral("The specified disc does not fit inside the analyzed image. Please check disc size "
                                 "in (Tools/Disc measurement)."),
                  TMsgDlgType::mtError, mbOK);
      return;
    }
    const float cx = static_cast<float>(w - 1) * 0.5f, cy = static_cast<float>(h - 1) * 0.5f;
    mask = MakeAnnularMask(w, h, cx, cy, r, r * obstruction);
    const double extraContrast =
        DiscCausticContrast(solverExtra, (ImageWidth(solverExtra) - 1) * 0.5, (ImageHeight(solverExtra) - 1) * 0.5,
                            r, obstruction);
    const double intraContrast = DiscCausticContrast(solverIntra, (w - 1) * 0.5, (h - 1) * 0.5, r, obstruction);
    e.CausticWarning = Q(CausticWarningText(intraContrast, extraContrast));
    maskArea = MaskPixelArea(mask);
    std::string calibrationMessage;
    if (!CalculateRoddierCalibration(instrument, defocusSign, r, maskArea, obstruction, e.Calibration,
                                     calibrationMessage)) {
      ShowProblem(QStringLiteral("Calibration"), Q(calibrationMessage), TMsgDlgType::mtError, mbOK);
      return;
    }
    // A defocus the program derived from the disc is no defocus the user gave.
    if (!AutoDefocusText.isEmpty() && AutoDefocusText.trimmed() == edDefocusMm->text().trimmed())
      e.Calibration.DefocusSpecified = false;
  }

  try {
    // 5. The road.
    const TChromaticSolverOptions settings = BuildSolverSettings();
    const QString scales = InputScaleText(solverIntra, solverExtra);
    const int modeIndex = rbMode->ItemIndex();
    if (modeIndex == 0) {
      // 6. SOR: curvature signal, Poisson solve, annular Zernike fit.
      const std::int32_t forwardIterations = PendingSORForwardIterations();
      e.Result = ReconstructRoddier(solverIntra, solverExtra, mask, e.Calibration.ScaleNm, settings.SORIterations,
                                    1.65, settings.ZernikeOrder, settings.RemoveTilt, settings.RemoveDefocus,
                                    settings.RemoveComa, settings.RemoveAstigmatism, settings.RemoveSpherical,
                                    settings.Autocollimation && !(forwardIterations > 0));
      QString forwardLine;
      if (forwardIterations > 0) {
        TAdvancedOptions options = ChromaticAdvancedOptions(settings);
        ApplyAdvancedPerformanceOptions(options);
        TPendingSORForwardReport report;
        PendingRefineSORForward(solverIntra, solverExtra, mask, instrument, options, e.Calibration, forwardIterations,
                                e.Result, report);
        if (settings.Autocollimation) ApplyAutocollimationCorrection(e.Result);
        forwardLine = Q(Format("  %s (%.1f s)", report.Summary, report.TimeMs / 1000) + "\n");
      }
      e.Source = QStringLiteral("single pair, SOR (TIE)");
      e.Backend = Q(LastSORBackend.load());
      const std::string sorReport = Format(
          "  SOR (TIE): map %d x %d px = %.4f um per map px (camera pixel %.4f um x binning %.3f, no software "
          "scale)\n"
          "  Pupil on the map: diameter %.2f map px, %.0f active map px; one reconstruction sample = 1 map px = "
          "%.3f sensor px (x binning)\n"
          "  Zernike fit: radial order %d, %d coefficients reported; no FFT model\n"
          "  SOR: %d iterations (%s), omega %s (%s), relative residual of the Neumann-Poisson system %s %s, "
          "incompatible source mean %s, last relative sweep change %s\n",
          ImageWidth(solverIntra), ImageHeight(solverIntra), e.Calibration.EffectivePixelUm, instrument.PixelSizeUm,
          instrument.Binning, 2 * r, maskArea, instrument.Binning, settings.ZernikeOrder,
          static_cast<int>(e.Result.Zernikes.size()), LastSORIterations.load(), LastSORBackend.load(),
          FloatToStrF(LastSOROmega.load(), TFloatFormat::ffFixed, 6, 4), SOROmegaSettingText(),
          FloatToStrF(LastSORResidual.load(), TFloatFormat::ffExponent, 3, 2),
          SORConvergenceText(LastSORResidual.load()),
          FloatToStrF(LastSORSourceMean.load(), TFloatFormat::ffExponent, 3, 2),
          FloatToStrF(LastSORRelativeChange.load(), TFloatFormat::ffExponent, 3, 2));
      e.Notes = scales + Q(sorReport) + QStringLiteral("  SOR disc edge: ") + Q(SOREdgeSettingText()) +
                QStringLiteral("\n") + forwardLine;
    } else if (modeIndex == 1) {
      // 7. DM: the pair kernel, on the raw pair beside the solver's input.
      TAdvancedOptions options = ChromaticAdvancedOptions(settings);
      ApplyAdvancedPerformanceOptions(options);
      double intraX = 0, intraY = 0, extraX = 0, extraY = 0;
      DMDiscCentres(intraX, intraY, extraX, extraY);
      TAdvancedDiagnostics report;
      e.Result = PendingReconstructPairDiffraction(solverIntra, solverExtra, mask, instrument, e.Calibration, options,
                                                   IntraImage, ExtraImage, intraX, intraY, extraX, extraY,
                                                   e.Calibration.EffectivePixelUm, report);
      e.HasDMReport = true;
      e.DMReport = report;
      QString backend = Q(report.BackendText);
      if (report.ContextReused) backend += QStringLiteral(", CUDA context reused");
      if (report.FastFallback) backend += QStringLiteral(", DM grid ") + Q(report.GridProfileText);
      e.Source = QStringLiteral("single pair, DM (diffraction model)");
      e.Backend = backend;
      e.Notes = scales + Q(PendingAdvancedScaleReportText(report, "  ")) +
                QStringLiteral("  SOR disc edge (DM start): ") + Q(SOREdgeSettingText()) + QStringLiteral("\n");
    } else {
      throw EOrvoError("Unknown wavefront reconstruction mode.");
    }

    // 8. Astigmatism seen as a differential edge ellipticity.
    double astigmatism = AstigmatismAmplitudeNm(e.Result.Zernikes);
    if (settings.Autocollimation) astigmatism *= 2;
    const double ellipticity = AstigmatismEdgeEllipticityPx(astigmatism, instrument.FocalLengthMm / instrument.ApertureMm,
                                                            e.Calibration.EffectivePixelUm);
    if (!std::isnan(ellipticity))
      e.Notes += Q(Format("  Astigmatism %.2f nm%s = differential edge ellipticity %.3f px between INTRA and EXTRA "
                          "(edge systematics ~%.1f px)",
                          astigmatism, std::string(settings.Autocollimation ? " (measured, double pass)" : ""),
                          ellipticity, 0.1) +
                   "\n");

    // 9. Caustic warning and advice.
    if (!e.CausticWarning.isEmpty()) e.Notes += QStringLiteral("  WARNING: ") + e.CausticWarning + QStringLiteral("\n");
    const std::string advice = MeasurementAdviceText(ellipticity, 2 * r, 1, "    ");
    if (!advice.empty()) e.Notes += QStringLiteral("  Measurement advice:\n") + Q(advice);

    // 10. Artificial star.
    if (cbCompensateStar->isChecked()) {
      const double distance = TryReadFloat(edArtificialStarDistanceM->text(), 0);
      e.HasFiniteDistanceText = true;
      if (settings.Autocollimation)
        e.FiniteDistanceText = QStringLiteral("Artificial-star correction: not applied in autocollimation mode.");
      else if (distance > 0)
        e.HasFiniteDistanceText = FiniteDistanceCompensation(e.Result, instrument, distance,
                                                             e.Calibration.DiscDiameterPx, e.FiniteDistanceText);
      else
        e.FiniteDistanceText = QStringLiteral(
            "Artificial-star correction: enabled, but no valid distance entered - not applied.");
    }

    // 11. The completed evaluation becomes the stored result.
    NoteResult(e.Source, e.Backend);
    StoredResult = std::move(e.Result);
    ResultCalibration = e.Calibration;
    CausticWarning = e.CausticWarning;
    ResultNotes = e.Notes;
    NotesPending = true;
    if (e.HasDMReport) {
      DMDiagnostics = e.DMReport;
      HasDMDiagnostics = true;
    }
    if (e.HasFiniteDistanceText) LabelFiniteDistanceInfo->setText(e.FiniteDistanceText);
    ShowStarMeans = false;
    HasResult = true;
    ResultKind = rkPair;
    ShowWavefrontResult();
    PageControl1->setCurrentWidget(TabResults);
    ToolButtonReport->setEnabled(true);
    std::string status =
        Format(RegistrationEnabled()
                   ? "Calculation completed from registered images. Filtered RMS %.3f nm; modal RMS of all fitted "
                     "modes %.3f nm."
                   : "Calculation completed without registration. Filtered RMS %.3f nm; modal RMS of all fitted modes "
                     "%.3f nm.",
               StoredResult.RMSIncluded, StoredResult.RMS);
    const double residual = LastSORResidual.load();
    if (residual > 0.001) status += " WARNING: SOR " + SORConvergenceText(residual);
    const std::string lowDefocus = LowDefocusWarningText(ResultCalibration);
    if (!lowDefocus.empty()) status += " WARNING: " + lowDefocus;
    SetStatus(Q(status) + (CausticWarning.isEmpty() ? QString() : QStringLiteral(" WARNING: ") + CausticWarning));
  } catch (const std::exception& ex) {
    // 12.
    ShowProblem(QStringLiteral("Reconstruction error"), Q(ex.what()), TMsgDlgType::mtError, mbOK);
  }
}
