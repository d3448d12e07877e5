// The calculation side of the multi-plane window: the worker thread, the
// progress display and Stop, the result columns and the protocol, saving the
// protocol, and the unattended runs that load a task file, calculate and
// close the window themselves.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCursor>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <utility>

#include "DiffractionProtocol.h"
#include "DiffractionSolver.h"
#include "MultiPlaneFormUnit.h"
#include "MultiPlaneWorker.h"
#include "OrvoDialogs.h"
#include "OrvoPlatform.h"
#include "OrvoProtocolPdf.h"
#include "OrvoText.h"

namespace {

constexpr int kWorkerStackBytes = 4 * 1024 * 1024;

// The worker whose window set the solver's progress callback and cancel
// flag; only its end clears them (a window destroyed during a run leaves
// its worker to finish on its own while another window may calculate).
TMultiPlaneWorker* gSolverStateOwner = nullptr;

void ReleaseSolverState(TMultiPlaneWorker* worker) {
  if (gSolverStateOwner != worker) return;
  gSolverStateOwner = nullptr;
  DiffractionProgress = nullptr;
  DiffractionStepProgress = nullptr;
  DiffractionCancelRequested = false;
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// A number as the window shows it.
std::string Shown(const char* picture, double value) {
  if (std::isnan(value)) return "n/a";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return FormatFloat(picture, value);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string WithoutExtension(const std::string& path) {
  return path.substr(0, path.size() - ExtractFileExt(path).size());
}

// The window's settings reader, for its one test hook: the seconds after
// which RODDIER_TEST_MULTIPLANE_STOP stops an unattended run (0: no stop).
int TestStopSeconds() {
  int seconds = 0;
  if (const char* value = std::getenv("RODDIER_TEST_MULTIPLANE_STOP"))
    if (!TryStrToInt(Trim(value), seconds)) seconds = 0;
  return seconds;
}

}  // namespace

// ---- Worker ----------------------------------------------------------------------

TMultiPlaneWorker::TMultiPlaneWorker(TMultiPlaneForm* form, const TDiffractionTaskData& task,
                                     std::vector<TDoubleImage> images)
    : Form(form), Task(task), Images(std::move(images)) {
  std::fegetenv(&FpuMask);
  if (Images.size() < Task.Planes.size()) Images.resize(Task.Planes.size());
  setStackSize(kWorkerStackBytes);
}

void TMultiPlaneWorker::Execute() {
  std::fesetenv(&FpuMask);
  Diagnostics = TDiffractionDiagnostics();
  try {
    Result = RunDiffractionTask(Task, Images, nullptr, Diagnostics);
    Succeeded = true;
  } catch (const EDiffractionStopped& e) {
    Cancelled = Stopped = true;
    ErrorText = e.what();
    Result = e.Result();
    Diagnostics = e.Diagnostics();
  } catch (const EDiffractionCancelled& e) {
    Cancelled = true;
    ErrorText = e.what();
  } catch (const std::exception& e) {
    ErrorText = e.what();
  } catch (...) {
    // Nothing may leave the thread.
    ErrorText = "Unknown error.";
  }
}

void TMultiPlaneWorker::SetStatus(const std::string& text) {
  StatusText = text;
  // This object lives on the GUI thread; a call from there would wait for
  // itself.
  if (QThread::currentThread() == thread())
    PostStatus();
  else
    QMetaObject::invokeMethod(this, [this] { PostStatus(); }, Qt::BlockingQueuedConnection);
}

void TMultiPlaneWorker::PostStep(const std::string& text) {
  // Queued to this object: a window gone meanwhile is asked first, and
  // events of a deleted worker are dropped.
  QMetaObject::invokeMethod(
      this,
      [this, text] {
        if (Form) Form->AddStepLine(text);
      },
      Qt::QueuedConnection);
}

void TMultiPlaneWorker::PostStatus() {
  if (Form) Form->SetProgressText(StatusText);
}

// ---- Calculation -------------------------------------------------------------------

TMultiPlaneForm::~TMultiPlaneForm() {
  if (Worker) {
    // Gone while a calculation runs (the window cannot be closed then, but
    // its owner may still destroy it): the worker is told to stop and frees
    // itself; nothing waits for it here, since it may be waiting for this
    // thread.
    TMultiPlaneWorker* worker = Worker;
    Worker = nullptr;
    worker->Form = nullptr;
    if (gSolverStateOwner == worker) DiffractionCancelRequested = true;
    QObject::connect(
        worker, &QThread::finished, worker,
        [worker] {
          ReleaseSolverState(worker);
          worker->wait();
          worker->deleteLater();
        },
        Qt::QueuedConnection);
  }
  if (busyCursor_) QApplication::restoreOverrideCursor();
}

void TMultiPlaneForm::Calculate() {
  if (Busy) return;
  ReadGrid();
  ReadOptions();
  ClearResults();
  for (std::size_t i = 0; i < Task.Planes.size(); ++i)
    if (Task.Planes[i].Use && (i >= Images.size() || Images[i].Empty())) LoadPlaneImage(static_cast<int>(i));
  RefreshGrid();
  // An image the loader refused fails with its reason, not with the
  // worker's missing loader.
  if (const std::string error = ImageLoadError(); !error.empty()) {
    ReportCalculationFailure(error);
    if (!TestTaskFile.empty()) FinishTest();
    return;
  }

  auto* worker = new TMultiPlaneWorker(this, Task, Images);
  connect(worker, &QThread::finished, this, [this, worker] { WorkerDone(worker); }, Qt::QueuedConnection);
  Worker = worker;
  gSolverStateOwner = worker;
  DiffractionCancelRequested = false;
  DiffractionProgress = [worker](const std::string& text) { worker->SetStatus(text); };
  DiffractionStepProgress = [worker](const TDiffractionStepReport& step) {
    worker->PostStep(DiffractionStepText(step));
  };
  mmProtocol->clear();
  StartTime = std::chrono::steady_clock::now();
  ProgressText = "preparing ...";
  SetBusy(true);
  ShowProgress();
  worker->start();
}

void TMultiPlaneForm::SetBusy(bool busy) {
  Busy = busy;
  for (QWidget* control : {static_cast<QWidget*>(btnAddImages), static_cast<QWidget*>(btnRemove),
                           static_cast<QWidget*>(btnLoadTask), static_cast<QWidget*>(btnSaveTask),
                           static_cast<QWidget*>(btnCalculate), static_cast<QWidget*>(btnClose),
                           static_cast<QWidget*>(cbPhotometricCalibration), pnlOptions,
                           static_cast<QWidget*>(GridPlanes)})
    control->setEnabled(!busy);
  btnStop->setEnabled(busy);
  if (busy) {
    btnSaveProtocol->setEnabled(false);
    btnShowResult->setEnabled(false);
  }
  if (busy != busyCursor_) {
    if (busy)
      QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));
    else
      QApplication::restoreOverrideCursor();
    busyCursor_ = busy;
  }
  if (!CalcTimer) {
    CalcTimer = new QTimer(this);
    CalcTimer->setObjectName(QStringLiteral("CalcTimer"));
    CalcTimer->setInterval(500);
    connect(CalcTimer, &QTimer::timeout, this, [this] { CalcTimerTimer(); });
  }
  if (busy)
    CalcTimer->start();
  else
    CalcTimer->stop();
}

void TMultiPlaneForm::ShowProgress() {
  SetStatus(Q(Format("%s (%s s): %s", DiffractionCancelRequested ? "Stopping" : "Calculating",
                     FormatFloat("0", SecondsSince(StartTime)), ProgressText)));
}

void TMultiPlaneForm::SetProgressText(const std::string& text) {
  ProgressText = text;
  ShowProgress();
  emit ProgressShown(Q(text));
}

void TMultiPlaneForm::AddStepLine(const std::string& text) {
  if (Busy) mmProtocol->appendPlainText(Q(text));
}

void TMultiPlaneForm::btnStopClick() {
  if (!Busy) return;
  DiffractionCancelRequested = true;
  btnStop->setEnabled(false);
  ShowProgress();
}

void TMultiPlaneForm::WorkerDone(TMultiPlaneWorker* worker) {
  // The thread has finished: its fields are ours to read, and the wait
  // below returns at once.
  worker->wait();
  Worker = nullptr;
  ReleaseSolverState(worker);
  SetBusy(false);
  const std::string seconds = FormatFloat("0.0", SecondsSince(StartTime));
  const bool unattended = !TestTaskFile.empty();
  if (worker->Succeeded) {
    Result = std::move(worker->Result);
    Diagnostics = std::move(worker->Diagnostics);
    HasResult = true;
    try {
      ShowCalculationResult();
    } catch (const std::exception& e) {
      SetStatus(QStringLiteral("Result display failed: ") + QString::fromUtf8(e.what()));
      if (unattended) {
        // An unattended run hands over no result it could not show: the
        // error is its outcome, not an OK beside an error protocol.
        ProtocolText = std::string("ERROR: ") + e.what();
        HasResult = false;
      }
    }
  } else if (worker->Cancelled && worker->Stopped && !unattended) {
    // A long fit is never lost: its best wavefront so far, rated LOW.
    Result = std::move(worker->Result);
    Diagnostics = std::move(worker->Diagnostics);
    HasResult = true;
    try {
      ShowCalculationResult();
      SetStatus(Q(Format("Calculation stopped after %s s: the best wavefront after %d evaluations is shown "
                         "(reliability LOW).",
                         seconds, Diagnostics.Evaluations)));
    } catch (const std::exception& e) {
      SetStatus(QStringLiteral("Result display failed: ") + QString::fromUtf8(e.what()));
    }
  } else if (worker->Cancelled) {
    SetStatus(Q("Calculation stopped after " + seconds + " s."));
    if (unattended) ProtocolText = "ERROR: " + worker->ErrorText;
  } else {
    ReportCalculationFailure(worker->ErrorText);
  }
  delete worker;
  if (unattended) FinishTest();
}

void TMultiPlaneForm::ReportCalculationFailure(const std::string& error) {
  SetStatus(QStringLiteral("Calculation failed."));
  if (!TestTaskFile.empty())
    ProtocolText = "ERROR: " + error;
  else
    OrvoMessageDlg(QStringLiteral("Multi-plane diffraction"), Q(error), TMsgDlgType::mtError, mbOK, this);
}

void TMultiPlaneForm::ShowCalculationResult() {
  ++refreshing_;
  for (const TPlaneDiagnostics& p : Diagnostics.Planes) {
    const int row = p.PlaneIndex;
    if (row < 0 || row >= GridPlanes->rowCount()) continue;
    SetCell(row, pgcChiSquare, Q(Shown("0.000", p.ChiSquarePerDof)));
    SetCell(row, pgcAlpha, Q(Shown("0.000E+00", p.Alpha)));
    SetCell(row, pgcBackground, Q(Shown("0.0", p.Background)));
    SetCell(row, pgcShift, Q(Shown("0.00", p.ShiftX) + " / " + Shown("0.00", p.ShiftY)));
    SetCell(row, pgcPositionCorrection,
            p.PositionSigmaMm > 0 ? Q(Shown("+0.0;-0.0;0.0", p.PositionCorrectionMm * 1000.0)) : QString());
  }
  --refreshing_;
  GridPlanesResize();

  ProtocolText = DiffractionProtocolText(Task, Diagnostics, Result, VersionText);
  const std::string calibration = CalibrationProtocolText();
  if (!calibration.empty()) ProtocolText += "\n" + calibration;
  mmProtocol->setPlainText(Q(ProtocolText));
  btnSaveProtocol->setEnabled(true);
  btnShowResult->setEnabled(true);

  std::string extra;
  if (!std::isnan(Diagnostics.FocusOffsetMm))
    extra += "; focus offset " + Shown("+0.0000;-0.0000", Diagnostics.FocusOffsetMm) + " mm";
  if (Diagnostics.GainEstimated) extra += "; gain estimated " + Shown("0.000", Diagnostics.EstimatedGain) + " e/ADU";
  // The quality map is the one the results show; the map of every fitted
  // mode, tilt and defocus included, is the protocol's.
  SetStatus(Q(Format("Done: quality map RMS %s nm, %d images, %s s%s%s", Shown("0.00", Result.RMSIncluded),
                     Diagnostics.PlaneCount,
                     Shown("0.0", Diagnostics.ElapsedMs / 1000.0), extra,
                     Diagnostics.Warnings.empty() ? "" : "; warnings in the protocol")));
}

void TMultiPlaneForm::btnSaveProtocolClick() {
  if (!dlgSaveProtocol->Execute(this)) return;
  const std::string file = dlgSaveProtocol->FileName.toStdString();
  std::vector<std::string> lines = SplitLines(mmProtocol->toPlainText().toStdString());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  if (!OrvoWriteWholeFile(file, text)) {
    SetStatus(Q("Protocol not saved: cannot write " + file));
    return;
  }
  const std::string pdf = WithoutExtension(file) + ".pdf";
  std::string error;
  if (OrvoProtocolPdfFromFiles(pdf, "OrvoRoddier multi-plane protocol", &lines, {}, error))
    SetStatus(Q("Protocol saved: " + pdf));
  else
    SetStatus(Q("Protocol not saved: " + error));
}

// ---- Closing -----------------------------------------------------------------------

bool TMultiPlaneForm::FormCloseQuery() {
  if (!Busy) return true;
  SetStatus(QStringLiteral("The calculation is running - press Stop first."));
  return false;
}

void TMultiPlaneForm::done(int result) {
  if (FormCloseQuery()) QDialog::done(result);
}

void TMultiPlaneForm::closeEvent(QCloseEvent* event) {
  if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// ---- Unattended runs ---------------------------------------------------------------

void TMultiPlaneForm::StartTest(const std::string& taskFile) {
  TestTaskFile = taskFile;
  if (!TestTimer) {
    TestTimer = new QTimer(this);
    TestTimer->setObjectName(QStringLiteral("TestTimer"));
  }
  TestTimer->disconnect();
  connect(TestTimer, &QTimer::timeout, this, [this] { TestTimerTimer(); });
  TestTimer->setSingleShot(true);
  TestTimer->start(300);
}

void TMultiPlaneForm::TestTimerTimer() {
  TestTimer->stop();
  try {
    LoadTaskFile(TestTaskFile);
    Calculate();
    const int stopSeconds = TestStopSeconds();
    TestTimer->disconnect();
    if (stopSeconds > 0 && Busy) {
      connect(TestTimer, &QTimer::timeout, this, [this] { TestStopTimer(); });
      TestTimer->setSingleShot(true);
      TestTimer->start(stopSeconds * 1000);
    } else if (Busy && !JobStopFile.empty()) {
      connect(TestTimer, &QTimer::timeout, this, [this] { BatchStopTimer(); });
      TestTimer->setSingleShot(false);
      TestTimer->start(1000);
    }
  } catch (const std::exception& e) {
    ProtocolText = std::string("ERROR: ") + e.what();
    FinishTest();
  }
}

void TMultiPlaneForm::TestStopTimer() {
  TestTimer->stop();
  btnStopClick();
}

void TMultiPlaneForm::BatchStopTimer() {
  if (!Busy) {
    TestTimer->stop();
  } else if (OrvoFileExists(JobStopFile)) {
    TestTimer->stop();
    btnStopClick();
  }
}

void TMultiPlaneForm::FinishTest() {
  // A protocol that cannot be written leaves only the modal result (and no
  // torn file).
  std::string ignored;
  OrvoWriteCommittedFile(WithoutExtension(TestTaskFile) + ".protocol.txt", ProtocolText, ignored, false);
  done(HasResult ? QDialog::Accepted : QDialog::Rejected);
}
