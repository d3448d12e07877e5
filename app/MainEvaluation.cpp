// Evaluation of the loaded pair in the main window: the window reads its
// entries into the input of the pair evaluation (analyses/PairEvaluation),
// shows its problems, and stores and shows what it made; it also re-filters
// a stored result without images and owns the readers of the solver and
// performance settings.
//
// The evaluation hands back everything it made at once: a check or a solve
// that fails part-way leaves the stored result, its kind, calibration,
// caustic warning, notes and DM report as they were.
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
#include "PairEvaluation.h"
#include "RoddierCorrections.h"
#include "RoddierReconstruction.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"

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

}  // namespace

QString TMainForm::ModeName() const { return rbMode->Item(rbMode->ItemIndex()); }

TModeRemovals TMainForm::ChosenModeRemovals() const {
  return {!cbRemoveTilt->isChecked(), !cbRemoveDefocus->isChecked(), !cbRemoveComa->isChecked(),
          !cbRemoveAstigmatism->isChecked(), !cbRemoveSpherical->isChecked()};
}

TChromaticSolverOptions TMainForm::BuildSolverSettings() {
  const TChromaticSolverOptions o = ReadSolverSettings();
  ValidateChromaticSolverOptions(o);
  return o;
}

TRoadChoice TMainForm::ChosenRoad() const {
  TRoadChoice choice;
  choice.Diffraction = rbMode->ItemIndex() == 1;
  choice.Kernel = cbDMKernel->currentIndex() == 1 ? apkMultiPlane : apkDM;
  return choice;
}

TChromaticSolverOptions TMainForm::ReadSolverSettings() const {
  TChromaticSolverOptions o = DefaultChromaticSolverOptions();
  const TRoadChoice road = ChosenRoad();
  o.Advanced = road.Diffraction;
  o.SORIterations = TryReadInteger(edIterations->text(), -1);
  o.ZernikeOrder = TryReadInteger(edZernikeOrder->text(), -1);
  o.DMPasses = TryReadInteger(edIterations_Adv->text(), -1);
  o.DMInitialStepNm = TryReadFloat(edIniStep->text(), -1);
  o.DMMinStepNm = TryReadFloat(edMinStep->text(), -1);
  o.FFTGrid = TryReadInteger(edGridSize->text(), -1);
  o.GridProfile = cbGridProfile->currentIndex() == 1 ? agpFast : agpPrecise;
  o.Optimizer = cbOptimizer->currentIndex() == 1 ? aoAdaptiveParabolic : aoFixedStep;
  o.PairKernel = road.Kernel;
  o.DefocusSign = cbDefocusSign->currentIndex() == 1 ? -1 : 1;
  o.RotateExtra180 = cbRotateExtra180->isChecked();
  o.Autocollimation = cbAutocolimation->isChecked();
  const TModeRemovals removals = ChosenModeRemovals();
  o.RemoveTilt = removals.Tilt;
  o.RemoveDefocus = removals.Defocus;
  o.RemoveComa = removals.Coma;
  o.RemoveAstigmatism = removals.Astigmatism;
  o.RemoveSpherical = removals.Spherical;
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
  options.PairKernel = ChosenRoad().Kernel;
}

double TMainForm::EstimateFiniteDistancePrimarySphericalNm(const TRoddierInstrument& instrument, double distanceM) {
  return ::EstimateFiniteDistancePrimarySphericalNm(instrument, distanceM);
}

void TMainForm::ApplyFiniteDistanceCompensation(TWavefrontResult& result, const TRoddierInstrument& instrument,
                                                double distanceM) {
  std::string text;
  if (FiniteDistanceCompensation(result, instrument, distanceM, ResultCalibration.DiscDiameterPx, text))
    LabelFiniteDistanceInfo->setText(Q(text));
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

bool TMainForm::RegisterBeforeEvaluation() {
  // With registration on, a loaded pair that has not been registered yet
  // (a set just opened, an image just loaded) is registered first, as the
  // batch job does, instead of being refused.
  if (!RegistrationEnabled() || !HasIntra() || !HasExtra() || HasRegisteredPair()) return true;
  actRegisterExecute();
  return HasRegisteredPair();
}

void TMainForm::actSolveResultExecute() {
  if (!RegisterBeforeEvaluation()) return;  // the registration said why
  const QString mode = ModeName();
  const TProfileSession session(this, QStringLiteral("Solve wavefront - ") + mode);
  const TWaitCaption wait(
      this, QStringLiteral("   *** Please wait while the wavefront is being solved. Mode: ") + mode + QStringLiteral(" ***"));
  const QString problem = AnalysisPairProblem();
  if (problem.isEmpty() || CanRefilterExistingResult()) {
    // The automatic values belong to the result they were measured for: an
    // evaluation that makes no result leaves the entries as they were.
    const QString disc = edDiskDiameterPx->text(), defocus = edDefocusMm->text();
    const QString autoDisc = AutoDiscDiameterText, autoDefocus = AutoDefocusText;
    const std::int32_t results = ResultCounter;
    {
      const TProfileScope preparation(ppPreparation);
      EnsureAutomaticMeasurementParameters();
    }
    actCalculateWavefrontExecute(actSolveResult);
    if (ResultCounter == results && (edDiskDiameterPx->text() != disc || edDefocusMm->text() != defocus)) {
      edDiskDiameterPx->setText(disc);
      edDefocusMm->setText(defocus);
      AutoDiscDiameterText = autoDisc;
      AutoDefocusText = autoDefocus;
      UpdateInstrumentInfo();
    }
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

void TMainForm::actCalculateWavefrontExecute() {
  if (!RegisterBeforeEvaluation()) return;
  actCalculateWavefrontExecute(actCalculateWavefront);
}

void TMainForm::actCalculateWavefrontExecute(QObject* sender) {
  {
    const TProfileSession session(this, QStringLiteral("Wavefront calculation - ") + ModeName());
    CalculateWavefrontCore(sender);
  }
  if (sender != actSolveResult) ContractResultChanged();
}

void TMainForm::CalculateWavefrontCore(QObject*) {
  // 1. The pair; without images a stored result is only re-filtered.
  const QString problem = AnalysisPairProblem();
  if (!problem.isEmpty()) {
    if (CanRefilterExistingResult()) {
      RebuildFilteredWavefrontFromModes(StoredResult, ChosenModeRemovals());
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

  // 2. The instrument, then the other entries of the evaluation.
  TPairEvaluationInput in;
  QString message;
  if (!BuildInstrument(in.Instrument, in.DefocusSign, message) || !CheckMeasurementEntries(message)) {
    ShowProblem(QStringLiteral("Instrument parameters"), message, TMsgDlgType::mtError, mbOK);
    FocusEntryProblem();
    return;
  }
  ReadPairEvaluationInput(in);

  // 3. to 10.
  TPairEvaluationResult e = EvaluatePair(in);
  if (!e.Completed) {
    ShowProblem(Q(e.ProblemTitle), Q(e.Problem), TMsgDlgType::mtError, mbOK);
    return;
  }

  // 11. The completed evaluation becomes the stored result.
  try {
    NoteResult(Q(e.Source), Q(e.Backend));
    StoredResult = std::move(e.Result);
    ResultCalibration = e.Calibration;
    CausticWarning = Q(e.CausticWarning);
    ResultFindings = e.Findings;
    ResultNotes = InputScaleText(e.SolverIntra, e.SolverExtra) + Q(e.Notes);
    NotesPending = true;
    if (e.HasDMReport) {
      DMDiagnostics = e.DMReport;
      HasDMDiagnostics = true;
    }
    if (e.HasFiniteDistanceText) LabelFiniteDistanceInfo->setText(Q(e.FiniteDistanceText));
    MultiFrameStats = TMultiFrameStatistics();
    ShowStarMeans = false;
    HasResult = true;
    ResultKind = rkPair;
    ShowWavefrontResult();
    PageControl1->setCurrentWidget(TabResults);
    ToolButtonReport->setEnabled(true);
    std::string status =
        Format(in.Registered
                   ? "Calculation completed from registered images. Filtered RMS %.3f nm; modal RMS of all fitted "
                     "modes %.3f nm."
                   : "Calculation completed without registration. Filtered RMS %.3f nm; modal RMS of all fitted modes "
                     "%.3f nm.",
               StoredResult.RMSIncluded, StoredResult.RMS);
    const double residual = LastSORResidual.load();
    if (residual > 0.001) status += " WARNING: SOR " + SORConvergenceText(residual);
    const std::string lowDefocus = LowDefocusWarningText(ResultCalibration);
    if (!lowDefocus.empty()) status += " WARNING: " + lowDefocus;
    if (!e.CausticWarning.empty()) status += " WARNING: " + e.CausticWarning;
    // The headline of each finding: the whole text is in the results' warnings.
    for (const TReliabilityFinding& finding : e.Findings)
      status += " WARNING: " + finding.Reason.substr(0, finding.Reason.find(':'));
    SetStatus(Q(status));
  } catch (const std::exception& ex) {
    // 12.
    ShowProblem(QStringLiteral("Reconstruction error"), Q(ex.what()), TMsgDlgType::mtError, mbOK);
  }
}

void TMainForm::ReadPairEvaluationInput(TPairEvaluationInput& in) {
  in.IntraImage = &IntraImage;
  in.ExtraImage = &ExtraImage;
  in.Registered = RegistrationEnabled();
  in.RegisteredIntra = &RegisteredIntra;
  in.RegisteredExtra = &RegisteredExtra;
  DMDiscCentres(in.IntraCenterX, in.IntraCenterY, in.ExtraCenterX, in.ExtraCenterY);
  // A defocus the program derived from the disc is no defocus the user gave.
  in.DefocusDerived = !AutoDefocusText.isEmpty() && AutoDefocusText.trimmed() == edDefocusMm->text().trimmed();
  in.DiscDiameterPx = TryReadFloat(edDiskDiameterPx->text(), 0);
  // So is a disc diameter the program measured (at the half level of the edge).
  in.DiscDiameterMeasured =
      !AutoDiscDiameterText.isEmpty() && AutoDiscDiameterText.trimmed() == edDiskDiameterPx->text().trimmed();
  in.Obstruction = TryReadFloat(edCentralObstructionPct->text(), 0) / 100.0;
  // The index as it is: with no road selected the evaluation says so.
  in.Road = static_cast<TPairRoad>(rbMode->ItemIndex());
  in.Settings = ReadSolverSettings();
  in.CompensateStar = cbCompensateStar->isChecked();
  in.StarDistanceM = TryReadFloat(edArtificialStarDistanceM->text(), 0);
}
