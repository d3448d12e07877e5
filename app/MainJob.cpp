// The job of the control application as the main window runs it: the set
// opened, the analysis run unattended (batch) or left to the user
// (interactive, setup), the outputs written for every result, the parent
// process watched, the stop file obeyed and a batch job's end state made the
// exit code. Also the window's problem report, which a batch job turns into
// its error text instead of a box.
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "DftFringeExport.h"
#include "DiffractionSolver.h"
#include "MainUnit.h"
#include "OrvoContract.h"
#include "OrvoIniFile.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoProcess.h"
#include "OrvoText.h"
#include "ResultsUnit.h"
#include "RoddierAdvancedSearch.h"
#include "RoddierCalibration.h"
#include "RoddierProgram.h"
#include "RoddierSOR.h"
#include "RoddierSetFile.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

// Every line break ("\r\n", "\n" or "\r") becomes one blank.
QString LineBreaksToBlanks(const QString& text) {
  QString result = text;
  result.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
  result.replace(QLatin1Char('\n'), QLatin1Char(' '));
  result.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Problems

TModalResult TMainForm::ShowProblem(const QString& title, const QString& message, TMsgDlgType type,
                                    TMsgDlgButtons buttons, int /*helpContext: no help system here*/) {
  if (BatchJobRunning) {
    if (JobErrorText.isEmpty()) JobErrorText = LineBreaksToBlanks(title + QStringLiteral(": ") + message);
    return mrOK;
  }
  // While the box waits for the user nothing is being computed: the caption
  // loses its request to wait until the box is closed.
  const QString caption = windowTitle();
  const int wait = caption.indexOf(QStringLiteral("   *** Please wait"));
  if (wait >= 0) setWindowTitle(caption.left(wait));
  const TModalResult answer = OrvoMessageDlg(title, message, type, buttons, this);
  if (wait >= 0) setWindowTitle(caption);
  return answer;
}

// ---------------------------------------------------------------------------
// Start and timer

void TMainForm::StartContract(const TOrvoContract& contract, const std::string& outputsError) {
  Contract = contract;
  JobOutputsError = Q(outputsError);
  if (Contract.Batch) {
    OrvoInstallStopSignals();  // the program installs them at its start; a test may not have
    JobStopWatch = new QTimer(this);
    JobStopWatch->setObjectName(QStringLiteral("JobStopWatch"));
    // Ten times a second: a stop reaches a running fit at once.
    JobStopWatch->setInterval(100);
    connect(JobStopWatch, &QTimer::timeout, this, [this] { JobStopWatchTick(); });
    // No box may wait for a user in an unattended job: what one would show
    // is recorded like a problem of the analysis.
    SetDialogsBatchMode(true);
    SetBatchMessageSink([this](const TMessageRequest& request) {
      if (BatchJobRunning && JobErrorText.isEmpty())
        JobErrorText = LineBreaksToBlanks(request.Title + QStringLiteral(": ") + request.Text);
    });
  }
  if (Contract.Setup) OnCloseQuery = [this](bool& canClose) { ContractCloseQuery(this, canClose); };
  show();
  JobTimer = tmContract;
  JobTimer->setInterval(300);
  JobTimer->start();
}

void TMainForm::ContractTimerTimer() {
  if (JobStarted) {
    ContractWatchTick();
    return;
  }
  JobStarted = true;
  JobTimer->stop();
  if (Contract.ParentPid > 0) OrvoParentAlive(Contract.ParentPid);
  if (!Contract.OutDir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(Contract.OutDir, ignored);
    std::remove((Contract.OutDir + "result.ini").c_str());
    OrvoWriteContractStatus(Contract.OutDir, "loading", 0, "");
  }
  if (Contract.Batch) {
    RunBatchJob();
    return;
  }
  if (!Contract.JobPath.empty()) {
    QString error;
    JobSetOpened = OpenSetFile(Q(Contract.JobPath), error);
    if (!JobSetOpened) OrvoMessageDlg(QStringLiteral("Open set"), error, TMsgDlgType::mtError, mbOK, this);
  }
  if (Contract.Setup) {
    PageControl1->setCurrentWidget(TabInstrument);
    SetStatus(QStringLiteral(
        "OrvoAnalyser: complete the parameters of the test and evaluate - the set is saved into the job when this "
        "window is closed."));
  }
  if (!Contract.OutDir.empty()) OrvoWriteContractStatus(Contract.OutDir, "open", 0, "");
  JobTimer->setInterval(2000);
  if (Contract.ParentPid > 0) JobTimer->start();
}

void TMainForm::ContractWatchTick() {
  if (Contract.ParentPid <= 0) return;
  if (!JobParentGone && !OrvoParentAlive(Contract.ParentPid)) {
    JobParentGone = true;
    DiffractionCancelRequested = true;  // a running multi-plane fit stops at its next evaluation
    if (!Contract.Batch) close();
  } else if (JobParentGone && !Contract.Batch) {
    close();
  }
}

bool TMainForm::JobStopRequested() const {
  // SIGTERM and SIGINT stop the job as the stop file does.
  return OrvoContractStopRequested(Contract.OutDir) || OrvoStopSignalReceived() != 0;
}

namespace {

// The status percent while a batch analysis runs: from 30 towards 90 with
// the solver's steps (half of the way after 200), never reaching the 90 of
// the writing phase.
int AnalysingPercent(std::int64_t steps) {
  if (steps <= 0) return 30;
  const double share = static_cast<double>(steps) / (static_cast<double>(steps) + 200.0);
  return 30 + std::min(59, static_cast<int>(59.0 * share));
}

}  // namespace

void TMainForm::JobStopWatchTick() {
  // Set again at every tick: a fit that starts later clears the flag first.
  if (JobStopRequested()) DiffractionCancelRequested = true;
  const int percent = AnalysingPercent(DiffractionStepCount.load() - JobStepsAtStart);
  if (percent <= JobPercent) return;
  JobPercent = percent;
  OrvoWriteContractStatus(Contract.OutDir, "analysing", percent, "");
}

// ---------------------------------------------------------------------------
// Batch run

void TMainForm::RunBatchJob() {
  const std::string& out = Contract.OutDir;
  int state = 0;
  QString openError;
  BatchJobRunning = true;
  JobErrorText.clear();
  if (out.empty()) {
    std::fprintf(stderr, "OrvoRoddier: no output folder was given (--out=<folder>); the job writes no results\n");
    std::fflush(stderr);
  }

  std::string reason;
  if (!JobOutputsError.isEmpty() || !OrvoContractOutputWritable(out, reason)) {
    // Nothing is analysed for outputs that could not be written, nor beside
    // files of an earlier job that would pass for this one's.
    state = 3;
    JobErrorText = JobOutputsError.isEmpty() ? Q(reason) : JobOutputsError;
    std::fprintf(stderr, "OrvoRoddier: %s\n", U(JobErrorText).c_str());
    std::fflush(stderr);
  } else if (JobStopRequested()) {
    state = 4;
  } else if (Contract.JobPath.empty() || !OpenSetFile(Q(Contract.JobPath), openError)) {
    state = 2;
  } else if (!RoddierSetCheckInstrument(TOrvoIniFile(Contract.JobPath), reason)) {
    // A set value the window's field would not show as it is (unreadable,
    // infinite, beyond a plausible bound) must not be analysed as another.
    state = 1;
    JobErrorText = QStringLiteral("Instrument parameters: ") + Q(reason);
  } else if (TSetKeyReport keys; !RoddierSetCheckAnalysisKeys(TOrvoIniFile(Contract.JobPath), keys)) {
    // Likewise a key of the larger analysis: refused by name, never replaced.
    state = 1;
    JobErrorText = Q(keys.ErrorText());
  } else {
    JobSetKeyWarnings = Q(keys.WarningText());
    OrvoWriteContractStatus(out, "analysing", 30, "");
    if (Contract.ParentPid > 0) {
      JobTimer->setInterval(2000);
      JobTimer->start();
    }
    QCoreApplication::processEvents();
    if (JobStopRequested()) state = 4;
  }

  if (state == 0) {
    JobAnalysisRunning = true;
    JobStepsAtStart = DiffractionStepCount.load();
    JobPercent = 30;
    if (JobStopWatch) JobStopWatch->start();
    DMSearchStopQuery = [this] { return JobStopRequested(); };
    try {
      RunJobAnalysis();
    } catch (const std::exception& e) {
      if (JobErrorText.isEmpty()) JobErrorText = LineBreaksToBlanks(Q(e.what()));
    }
    DMSearchStopQuery = nullptr;
    if (JobStopWatch) JobStopWatch->stop();
    JobAnalysisRunning = false;

    QString outputError;
    if (JobStopRequested() || JobParentGone) {
      state = 4;
    } else if (!JobErrorText.isEmpty() || !HasResult) {
      state = 1;
    } else if (!std::isfinite(StoredResult.RMSIncluded)) {
      state = 1;
      JobErrorText = QStringLiteral("the wavefront RMS is not a finite number");
    } else if (!out.empty() && !WriteContractOutputs(outputError)) {
      if (JobMetricsNotFinite) {
        state = 1;
        JobErrorText = outputError;
      } else {
        state = 3;
        JobErrorText = outputError;
        std::fprintf(stderr, "OrvoRoddier: outputs not written: %s\n", U(outputError).c_str());
        std::fflush(stderr);
      }
    }
  }

  if (state != 0 && !out.empty()) {
    TOrvoContractResult result = DefaultContractResult("OrvoRoddier", U(ProgramVersion));
    switch (state) {
      case 1: result.Warnings = JobErrorText.isEmpty() ? "no wavefront result" : U(JobErrorText); break;
      case 2:
        result.Warnings = "set not opened: " + Contract.JobPath;
        if (!openError.isEmpty()) result.Warnings += " (" + U(openError) + ")";
        break;
      case 3: result.Warnings = U(JobErrorText); break;
      default: result.Status = "stopped"; break;
    }
    result.SetPath = Contract.JobPath;
    std::string ignored;
    // A stop is prompt: its few lines are not worth waiting for the disk.
    OrvoWriteContractResult(out, result, ignored, state != 4);
    if (state == 4)
      OrvoWriteContractStatus(out, "stopped", 100, "");
    else
      OrvoWriteContractStatus(out, "failed", 100, result.Warnings);
  }
  BatchJobRunning = false;
  JobTimer->stop();
  SetProgramExitCode(state);
  close();
}

void TMainForm::RunJobAnalysis() {
  if (SetMethod == smPair) {
    if (cbZarovnat->isChecked()) actRegisterExecute();
    if (JobErrorText.isEmpty()) actSolveResultExecute();
    return;
  }
  switch (SetMethod) {
    case smMultiFrame: MultiFrameClick(); break;
    case smFullFrame: FullFrameClick(); break;
    default: RunMultiPlane(SetTaskFile); break;
  }
}

// ---------------------------------------------------------------------------
// Outputs

bool TMainForm::WriteContractOutputs(QString& error) {
  error.clear();
  const std::string& out = Contract.OutDir;
  bool ok = false;
  std::string removeError;
  try {
    if (!HasResult) throw EOrvoError("no wavefront result");
    TRoddierInstrument instrument;
    std::int32_t defocusSign = 1;
    QString message;
    if (!BuildInstrument(instrument, defocusSign, message))
      throw EOrvoError("instrument parameters: " + U(message));

    JobMetricsNotFinite = false;
    const TDftFringeExportOptions wft = DefaultDftFringeOptions(StoredResult, instrument, ResultCalibration);
    bool useModal = false;
    const TWavefrontResult displayed = DisplayResult(useModal);

    double rms = 0, pv = 0;
    std::int64_t nonFinite = 0, finite = 0;
    if (!TryCalculateDisplayedWavefrontMetrics(displayed, useModal, rms, pv, nonFinite, finite)) {
      rms = StoredResult.RMSIncluded;
      pv = StoredResult.PVIncluded;
      nonFinite = 0;
    }
    if (!std::isfinite(rms) || !std::isfinite(pv)) {
      JobMetricsNotFinite = true;
      throw EOrvoError("the wavefront RMS / PV is not a finite number");
    }

    OrvoWriteContractStatus(out, "writing", 90, "");
    // The outputs of an earlier result go first: the folder never pairs
    // this result's files with another's.
    if (!OrvoRemoveContractFiles(out, OrvoContractResultFiles(), removeError)) throw EOrvoError(removeError);
    WriteResultsFiles(Q(out + "protocol.txt"), Q(out + "protocol"));
    ExportWavefrontToDftFringeWft(out + "wavefront.wft", displayed, wft);

    TOrvoContractResult result = DefaultContractResult("OrvoRoddier", U(ProgramVersion));
    result.Status = "ok";
    result.Reliability = RoddierReliabilityName(ResultReliabilityLevel);
    result.Warnings = U(ContractWarnings());
    if (nonFinite > 0) {
      const double total = static_cast<double>(std::max<std::int64_t>(nonFinite + finite, 1));
      if (!result.Warnings.empty()) result.Warnings += " | ";
      result.Warnings += Format("%d pixels of the pupil (%.1f %%) are not finite and were left out of RMS / PV",
                                nonFinite, 100.0 * static_cast<double>(nonFinite) / total);
      if (static_cast<double>(nonFinite) > 0.05 * static_cast<double>(nonFinite + finite) &&
          ResultReliabilityLevel > rrLimited)
        result.Reliability = RoddierReliabilityName(rrLimited);
    }
    if (ResultKind == rkMultiFrame && MultiFrameStats.PairsAccepted >= 2 && MultiFrameStats.StdErrRMSNm > 0)
      result.RmsUncNm = MultiFrameStats.StdErrRMSNm;
    result.WavelengthNm = instrument.WavelengthNm;
    result.DiameterMm = instrument.ApertureMm;
    result.RmsNm = rms;
    result.PvNm = pv;
    result.Strehl = StrehlFromRMS(rms, instrument.WavelengthNm);
    result.Surface = false;
    result.SetPath = Contract.JobPath;
    result.WftFile = "wavefront.wft";
    result.ProtocolFile = "protocol.txt";
    std::string writeError;
    ok = OrvoWriteContractResult(out, result, writeError);
    if (ok)
      OrvoWriteContractStatus(out, "done", 100, "");
    else
      error = Q(writeError);
  } catch (const std::exception& e) {
    error = Q(e.what());
    ok = false;
  }
  if (!ok) {
    // Half a result is none: what was written of it goes (which also frees
    // the room a full disk needs for the failure's own files).
    OrvoRemoveContractFiles(out, OrvoContractResultFiles(), removeError);
    OrvoWriteContractStatus(out, "failed", 100, U(error));
  }
  return ok;
}

QString TMainForm::ContractWarnings() {
  QStringList pieces;
  pieces << JobSetKeyWarnings;
  switch (HasResult ? ResultKind : rkNone) {
    case rkPair:
      pieces << InputWarningsText() << Q(LowDefocusWarningText(ResultCalibration)) << CausticWarning;
      for (const TReliabilityFinding& finding : ResultFindings) pieces << Q(finding.Reason);
      if (ResultModeIndex == 0 && ResultSORResidual > 0.001)
        pieces << QStringLiteral("SOR ") + Q(SORConvergenceText(ResultSORResidual));
      break;
    case rkMultiFrame: pieces << MultiFrameWarnings << LeftOutInputText() << Q(MultiFrameStats.Warnings); break;
    case rkMultiPlane: pieces << Q(MultiPlaneDiagnostics.Warnings); break;
    case rkFullFrame: pieces << LeftOutInputText(); break;
    case rkNone: break;
  }
  QString text;
  for (const QString& piece : pieces) {
    if (piece.isEmpty()) continue;
    if (!text.isEmpty()) text += QStringLiteral(" | ");
    QString flat = piece;
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text += flat;
  }
  return text;
}

// ---------------------------------------------------------------------------
// New results and closing

void TMainForm::DisplayedResultChanged() {
  ++ResultCounter;
  ContractResultChanged();
}

void TMainForm::ContractResultChanged() {
  if (!Contract.Active || Contract.Batch || Contract.OutDir.empty() || !HasResult) return;
  const QString stamp = QString::number(ResultCounter);
  if (stamp == JobOutputsStamp) return;
  JobOutputsStamp = stamp;
  QString error;
  if (!WriteContractOutputs(error)) SetStatus(QStringLiteral("Outputs for OrvoAnalyser not written: ") + error);
}

void TMainForm::ContractCloseQuery(QObject* /*sender*/, bool& canClose) {
  canClose = true;
  if (Contract.JobPath.empty() || !JobSetOpened) return;
  QString error;
  if (SaveSetFile(Q(Contract.JobPath), error)) return;
  if (!JobParentGone) {
    canClose = OrvoMessageDlg(QStringLiteral("Save set"),
                              QStringLiteral("The set was not saved into the OrvoAnalyser job: ") + error +
                                  QStringLiteral("\nClose anyway?"),
                              TMsgDlgType::mtWarning, mbYes | mbNo, this) == mrYes;
    return;
  }
  // Nobody is left to ask: the user's work goes beside the job's set.
  const QString recovered = Q(Contract.JobPath) + QStringLiteral(".recovered");
  QString recoverError;
  if (SaveSetFile(recovered, recoverError))
    std::fprintf(stderr, "OrvoRoddier: the set was not saved into the job (%s); it was written to %s\n",
                 U(error).c_str(), U(recovered).c_str());
  else
    std::fprintf(stderr, "OrvoRoddier: the set was not saved into the job (%s), nor to %s (%s)\n", U(error).c_str(),
                 U(recovered).c_str(), U(recoverError).c_str());
  std::fflush(stderr);
}

void TMainForm::closeEvent(QCloseEvent* event) {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(canClose);
  if (!canClose) {
    event->ignore();
    return;
  }
  QMainWindow::closeEvent(event);
}
