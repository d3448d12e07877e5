// The multi-plane window's calculation: a small simulated three-plane task
// written as FITS files, run on the worker thread interactively and
// unattended, stopped, failing, and its protocol saved.
#include <QApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DiffractionProtocol.h"
#include "DiffractionSolver.h"
#include "FitsFixtures.h"
#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "MultiPlaneFormUnit.h"
#include "MultiPlaneSets.h"
#include "MultiPlaneWorker.h"
#include "OrvoDialogs.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "PdfTestSupport.h"
#include "TestSupport.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// A protocol without its "Created" line: the clock can tick between two texts.
std::string WithoutCreatedLine(std::string text) {
  const size_t from = text.find("\nCreated ");
  if (from != std::string::npos) text.erase(from, text.find('\n', from + 1) - from);
  return text;
}

bool FitsLoader(const std::string& file, TDoubleImage& image, std::string& info) {
  image = TDoubleImage();
  TFitsHeader header;
  if (!IsFitsFile(file) || !LoadFitsImage(file, image, header)) image = TDoubleImage();
  info = "FITS";
  return !image.Empty();
}

// Processes events until Done holds; gives up after two minutes so that a
// fault fails the test instead of hanging it.
bool WaitFor(const std::function<bool()>& done) {
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::minutes(2)) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// Records what a batch job would have made its problems.
std::vector<TMessageRequest> gBatchMessages;

class MultiPlaneRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("RODDIER_MP_GPU", "0", 1);
    // Crop 24 px at +-0.3 mm, few iterations: the smallest plan (512 x 128).
    set_ = new TCoreFitSet(MakeCoreFitSet(24, 0.3, false));
  }
  static void TearDownTestSuite() {
    delete set_;
    set_ = nullptr;
    unsetenv("RODDIER_MP_GPU");
  }

  void SetUp() override {
    TestApplication();
    ASSERT_FALSE(CalibrationTestEnvironment());
    OrvoSetConfigDirOverride(config.Path());
    FrameCalibrationInit();
    SetScreenPixelsPerInch(96);
    unsetenv("RODDIER_TEST_MULTIPLANE_STOP");
    DiffractionCancelRequested = false;
    taskFile = WriteTask("task.mpd");
    NewForm();
  }
  // A window as the main window hands it over.
  void NewForm() {
    form = std::make_unique<TMultiPlaneForm>();
    TMultiPlaneConfiguration c;
    c.Instrument = {200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
    c.Loader = FitsLoader;
    c.VersionText = "OrvoRoddier 9.9 (test)";
    form->Configure(c);
  }
  void TearDown() override {
    form.reset();
    unsetenv("RODDIER_TEST_MULTIPLANE_STOP");
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  // The three simulated planes as FITS files beside a task that lists them;
  // MissingPlane names a file that is not written.
  std::string WriteTask(const std::string& name, int maxIterations = 12, bool missingPlane = false) {
    TDiffractionTaskData task = DefaultDiffractionTask();
    task.ApertureMm = set_->Pupil.DiameterMm;
    task.FocalLengthMm = set_->Pupil.FocalLengthMm;
    task.WavelengthNm = set_->Pupil.WavelengthNm;
    task.PixelSizeUm = set_->Planes[0].PitchXUm;
    task.Options = CoreFitOptions(4);
    task.Options.MaxIterations = maxIterations;
    task.Options.OutputRadiusPx = 20;
    for (std::size_t i = 0; i < set_->Planes.size(); ++i) {
      const std::string file = data.File(Format("plane%d.fits", static_cast<int>(i) + 1));
      if (!(missingPlane && i == 1)) {
        EXPECT_TRUE(WriteFitsImage(file, set_->Planes[i].Image));
      }
      AddTaskPlane(task, missingPlane && i == 1 ? data.File("missing.fits") : file);
      task.Planes.back().HasPosition = true;
      task.Planes.back().PositionMm = set_->Planes[i].PositionMm;
      task.Planes.back().PositionSource = ppsExplicit;
    }
    const std::string path = data.File(name);
    SaveDiffractionTask(task, path);
    return path;
  }

  bool WaitIdle() {
    return WaitFor([this] { return !form->Busy; });
  }
  // The form's unattended run of Task, shown modally; the modal result.
  int RunUnattended(const std::string& task) {
    form->StartTest(task);
    return form->exec();
  }
  static std::string ProtocolFile(const std::string& task) {
    return task.substr(0, task.size() - 4) + ".protocol.txt";
  }
  // On the first progress text: Act, then the worker is held (it waits for
  // the window) until a stop was requested, so the run cannot end first.
  void HoldFirstProgressUntilStop(std::function<void()> act) {
    QObject::connect(form.get(), &TMultiPlaneForm::ProgressShown, form.get(), [this, act, first = true](const QString&) mutable {
      if (!first) return;
      first = false;
      if (act) act();
      EXPECT_TRUE(WaitFor([] { return DiffractionCancelRequested.load(); }));
      EXPECT_TRUE(form->StatusText().startsWith(QStringLiteral("Stopping (")));
    });
  }

  static TCoreFitSet* set_;
  TDialogAnswers boxes;  // no test ever waits on a real box
  TTempDir config;
  TTempDir data;
  std::string taskFile;
  std::unique_ptr<TMultiPlaneForm> form;
};
TCoreFitSet* MultiPlaneRunTest::set_ = nullptr;

TEST_F(MultiPlaneRunTest, CalculateRunsOnTheWorkerAndShowsTheResult) {
  form->LoadTaskFile(taskFile);
  ASSERT_EQ(form->GridPlanes->rowCount(), 3);
  form->show();
  QStringList progress;
  QObject::connect(form.get(), &TMultiPlaneForm::ProgressShown, form.get(),
                   [&](const QString& text) { progress << text; });

  form->btnCalculate->click();
  ASSERT_TRUE(form->Busy);
  EXPECT_EQ(form->StatusText(), QStringLiteral("Calculating (0 s): preparing ..."));
  EXPECT_TRUE(form->btnStop->isEnabled());
  for (QWidget* w : {static_cast<QWidget*>(form->btnCalculate), static_cast<QWidget*>(form->btnClose),
                     static_cast<QWidget*>(form->btnAddImages), static_cast<QWidget*>(form->GridPlanes),
                     form->pnlOptions})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
  // Closing while busy is refused, by the title bar and by Escape alike.
  EXPECT_FALSE(form->close());
  EXPECT_EQ(form->StatusText(), QStringLiteral("The calculation is running - press Stop first."));
  form->reject();
  EXPECT_TRUE(form->isVisible());
  form->btnCalculate->click();  // ignored while busy: still one worker
  EXPECT_TRUE(form->Busy);

  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(progress.isEmpty());  // the solver's steps reached the window
  EXPECT_FALSE(DiffractionProgress);
  EXPECT_FALSE(DiffractionCancelRequested);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  ASSERT_TRUE(form->HasResult) << form->StatusText().toStdString()
                               << (boxes.Messages.empty() ? "" : boxes.Messages[0].Text.toStdString());
  EXPECT_EQ(form->Diagnostics.PlaneCount, 3);

  const QString status = form->StatusText();
  const QRegularExpression done(QStringLiteral(
      R"(^Done: quality map RMS \d+\.\d\d nm, 3 images, \d+\.\d s(; gain estimated \d+\.\d\d\d e/ADU)?(; warnings in the protocol)?$)"));
  EXPECT_TRUE(done.match(status).hasMatch()) << status.toStdString();
  EXPECT_EQ(status.contains(QStringLiteral("; warnings in the protocol")), !form->Diagnostics.Warnings.empty());
  // It leads with the quality map's RMS, not with that of every fitted mode.
  EXPECT_TRUE(status.startsWith(Q("Done: quality map RMS " + FormatFloat("0.00", form->Result.RMSIncluded) + " nm,")));

  // The result columns of every plane; dz stays empty for fixed positions.
  const QRegularExpression chi(QStringLiteral(R"(^\d+\.\d\d\d$)"));
  const QRegularExpression alpha(QStringLiteral(R"(^\d\.\d\d\dE[+-]\d\d$)"));
  const QRegularExpression background(QStringLiteral(R"(^-?\d+\.\d$)"));
  const QRegularExpression shift(QStringLiteral(R"(^-?\d+\.\d\d / -?\d+\.\d\d$)"));
  for (int row = 0; row < 3; ++row) {
    EXPECT_TRUE(chi.match(form->GridPlanes->item(row, pgcChiSquare)->text()).hasMatch());
    EXPECT_TRUE(alpha.match(form->GridPlanes->item(row, pgcAlpha)->text()).hasMatch())
        << form->GridPlanes->item(row, pgcAlpha)->text().toStdString();
    EXPECT_TRUE(background.match(form->GridPlanes->item(row, pgcBackground)->text()).hasMatch());
    EXPECT_TRUE(shift.match(form->GridPlanes->item(row, pgcShift)->text()).hasMatch());
    EXPECT_EQ(form->GridPlanes->item(row, pgcPositionCorrection)->text(), QString());
  }
  EXPECT_EQ(WithoutCreatedLine(form->ProtocolText),
            WithoutCreatedLine(DiffractionProtocolText(form->Task, form->Diagnostics, form->Result,
                                                       "OrvoRoddier 9.9 (test)")));
  EXPECT_EQ(form->mmProtocol->toPlainText(), Q(form->ProtocolText));
  EXPECT_TRUE(form->btnSaveProtocol->isEnabled());
  EXPECT_TRUE(form->btnShowResult->isEnabled());
  EXPECT_TRUE(form->btnCalculate->isEnabled());
  EXPECT_FALSE(form->btnStop->isEnabled());
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("MultiPlaneFormResult")).isEmpty());
  form->GridPlanes->scrollToItem(form->GridPlanes->item(0, pgcPositionCorrection));
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("MultiPlaneFormResultColumns")).isEmpty());

  // Save protocol: the text as shown and a PDF of the same name.
  {
    TDialogAnswers answers;
    answers.AnswerFiles({Q(data.File("protocol.txt"))});
    form->btnSaveProtocol->click();
    ASSERT_EQ(answers.FileDialogs.size(), 1u);
    EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Save protocol"));
  }
  EXPECT_EQ(form->StatusText(), Q("Protocol saved: " + data.File("protocol.pdf")));
  EXPECT_EQ(ReadWholeFile(data.File("protocol.txt")), form->ProtocolText);
  std::string qpdf;
  EXPECT_TRUE(QpdfCheckPasses(data.File("protocol.pdf"), &qpdf)) << qpdf;
  {
    // An unwritable place is reported, not passed over.
    TDialogAnswers answers;
    answers.AnswerFiles({Q(data.File("no-such-folder/protocol.txt"))});
    form->btnSaveProtocol->click();
  }
  EXPECT_TRUE(form->StatusText().startsWith(QStringLiteral("Protocol not saved: "))) << form->StatusText().toStdString();

  // An edit of the grid clears the result columns again.
  form->GridPlanes->item(0, pgcWeight)->setText(QStringLiteral("2"));
  EXPECT_FALSE(form->HasResult);
  EXPECT_EQ(form->GridPlanes->item(0, pgcChiSquare)->text(), QString());
  EXPECT_FALSE(form->btnSaveProtocol->isEnabled());
}

TEST_F(MultiPlaneRunTest, StopEndsTheRunAndTheWindowCanClose) {
  form->LoadTaskFile(WriteTask("long.mpd", 200));
  form->open();
  TDialogAnswers answers;
  QObject::connect(form.get(), &TMultiPlaneForm::ProgressShown, form.get(), [this, first = true](const QString&) mutable {
    if (!first) return;
    first = false;
    form->btnStop->click();
    EXPECT_FALSE(form->btnStop->isEnabled());
    EXPECT_TRUE(form->StatusText().startsWith(QStringLiteral("Stopping (")));
  });
  form->btnCalculate->click();
  ASSERT_TRUE(WaitIdle());
  EXPECT_TRUE(form->StatusText().startsWith(QStringLiteral("Calculation stopped after "))) << form->StatusText().toStdString();
  EXPECT_TRUE(form->StatusText().endsWith(QStringLiteral(" s.")));
  EXPECT_FALSE(DiffractionCancelRequested);
  EXPECT_FALSE(form->HasResult);
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_FALSE(form->btnShowResult->isEnabled());
  form->btnStop->click();  // idle: nothing
  EXPECT_FALSE(DiffractionCancelRequested);
  form->btnClose->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->result(), QDialog::Rejected);
}

// While the fit runs every accepted step of the optimiser goes to the log;
// a stop after a few evaluations keeps the best wavefront reached: the
// stopped result with its protocol, rated LOW, whose criterion is the lowest
// of the steps the log showed.
TEST_F(MultiPlaneRunTest, StopDuringTheFitKeepsTheBestResultSoFar) {
  form->LoadTaskFile(WriteTask("long.mpd", 200));
  form->show();
  std::mutex lock;
  std::vector<TDiffractionStepReport> steps;
  form->btnCalculate->click();
  ASSERT_TRUE(form->Busy);
  ASSERT_TRUE(DiffractionStepProgress);
  const TDiffractionStepProgress shown = DiffractionStepProgress;
  DiffractionStepProgress = [&, shown](const TDiffractionStepReport& step) {
    {
      std::lock_guard<std::mutex> hold(lock);
      steps.push_back(step);
    }
    shown(step);
  };
  // The log fills as the fit goes on.
  ASSERT_TRUE(WaitFor([&] { return form->mmProtocol->toPlainText().count(QStringLiteral("\norder ")) >= 2; }));
  const QString log = form->mmProtocol->toPlainText();
  EXPECT_TRUE(QRegularExpression(QStringLiteral(
                  R"(order \d+, round \d/\d: step \d+, \d+ evaluations, J \d\.\d{6}E[+-]\d\d, \d+\.\d s; at most \d+(\.\d)? s left at this order)"))
                  .match(log)
                  .hasMatch())
      << log.toStdString();
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("MultiPlaneFormRunLog")).isEmpty());
  form->btnStop->click();
  ASSERT_TRUE(WaitIdle());

  EXPECT_FALSE(DiffractionStepProgress);
  ASSERT_TRUE(form->HasResult) << form->StatusText().toStdString();
  TDiffractionStepReport last, best;
  {
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_FALSE(steps.empty());
    last = best = steps.back();
    for (const TDiffractionStepReport& step : steps)
      if (step.Criterion < best.Criterion) best = step;
  }
  const TDiffractionDiagnostics& d = form->Diagnostics;
  const std::string stopped = Format("stopped by the user after %d evaluations", d.Evaluations);
  EXPECT_EQ(form->StatusText(),
            Q(Format("Calculation stopped after %s s: the best wavefront after %d evaluations is shown (reliability LOW).",
                     form->StatusText().section(QLatin1Char(' '), 3, 3).toStdString(), d.Evaluations)));
  EXPECT_GE(d.Evaluations, last.Evaluations);
  EXPECT_EQ(d.StopReason, stopped);
  EXPECT_NE(d.Warnings.find("reliability LOW: " + stopped), std::string::npos) << d.Warnings;
  // The best coefficients: the model of the best step the log showed.
  EXPECT_NEAR(d.FinalCriterion, best.Criterion, 1e-9 * std::fabs(best.Criterion));
  EXPECT_LT(d.FinalCriterion, d.StartCriterion);
  ASSERT_EQ(d.Coefficients.size(), d.ModeN.size());
  EXPECT_FALSE(form->Result.Zernikes.empty());
  EXPECT_TRUE(std::isfinite(form->Result.RMS));
  // The protocol of the stopped result, and the result can go to the main window.
  EXPECT_EQ(WithoutCreatedLine(form->ProtocolText),
            WithoutCreatedLine(DiffractionProtocolText(form->Task, d, form->Result, "OrvoRoddier 9.9 (test)")));
  EXPECT_NE(form->ProtocolText.find("; stop: " + stopped), std::string::npos);
  EXPECT_EQ(form->mmProtocol->toPlainText(), Q(form->ProtocolText));
  EXPECT_TRUE(form->btnShowResult->isEnabled());
  EXPECT_TRUE(form->btnSaveProtocol->isEnabled());
  EXPECT_FALSE(SaveScreenshot(form.get(), QStringLiteral("MultiPlaneFormStopped")).isEmpty());
}

// The owner destroys the window during a run: the worker is told to stop,
// frees itself, and the solver's shared state is clear again.
TEST_F(MultiPlaneRunTest, AWindowDestroyedDuringARunLeavesNoWorkerBehind) {
  form->LoadTaskFile(taskFile);
  form->btnCalculate->click();
  ASSERT_TRUE(form->Busy);
  form.reset();
  EXPECT_TRUE(WaitFor([] { return !DiffractionCancelRequested && !DiffractionProgress; }));
}

TEST_F(MultiPlaneRunTest, AFailingTaskShowsItsError) {
  form->LoadTaskFile(WriteTask("broken.mpd", 4, true));
  EXPECT_TRUE(form->GridPlanes->item(1, pgcImage)->text().startsWith(QStringLiteral("error: ")));
  TDialogAnswers answers;
  form->btnCalculate->click();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(form->StatusText(), QStringLiteral("Calculation failed."));
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Multi-plane diffraction"));
  // The loader's reason with the file, not the worker's missing loader.
  const std::string missing = data.File("missing.fits");
  EXPECT_EQ(answers.Messages[0].Text,
            Q("Cannot load " + missing + ": Cannot open file \"" + missing + "\": No such file or directory"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_FALSE(form->HasResult);
  EXPECT_FALSE(DiffractionProgress);
}

// A good task, an unreadable one and a failing one: the protocol file and
// the modal result. As in a batch job the dialogs are in batch mode: a box
// would become the job's problem, and none may be raised.
TEST_F(MultiPlaneRunTest, UnattendedRunsWriteTheirProtocol) {
  gBatchMessages.clear();
  SetDialogsBatchMode(true);
  SetBatchMessageSink([](const TMessageRequest& request) { gBatchMessages.push_back(request); });
  struct TBatchEnd {
    ~TBatchEnd() {
      SetBatchMessageSink(nullptr);
      SetDialogsBatchMode(false);
    }
  } batchEnd;

  EXPECT_EQ(RunUnattended(taskFile), QDialog::Accepted);
  EXPECT_TRUE(form->HasResult);
  EXPECT_EQ(ReadWholeFile(ProtocolFile(taskFile)), form->ProtocolText);
  EXPECT_EQ(WithoutCreatedLine(form->ProtocolText),
            WithoutCreatedLine(DiffractionProtocolText(form->Task, form->Diagnostics, form->Result,
                                                       "OrvoRoddier 9.9 (test)")));

  struct TCase {
    const char* Name;
    std::string Content;  // of the task file; empty: a task of a missing plane
    std::string Protocol;
  };
  const std::string badFormat = data.File("format.mpd");
  const std::string missing = data.File("missing-plane.mpd");
  const TCase cases[] = {
      {"unknown format", "[Task]\nFormat=2\n", "ERROR: Unknown multi-plane task format 2 in " + badFormat},
      {"failing task", "",
       "ERROR: Cannot load " + data.File("missing.fits") + ": Cannot open file \"" + data.File("missing.fits") +
           "\": No such file or directory"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = c.Content.empty() ? missing : badFormat;
    if (c.Content.empty())
      WriteTask("missing-plane.mpd", 4, true);
    else
      WriteWholeFile(file, c.Content);
    NewForm();
    EXPECT_EQ(RunUnattended(file), QDialog::Rejected);
    EXPECT_EQ(ReadWholeFile(ProtocolFile(file)), c.Protocol);
  }
  // A task file that does not exist at all.
  NewForm();
  const std::string absent = data.File("absent.mpd");
  EXPECT_EQ(RunUnattended(absent), QDialog::Rejected);
  EXPECT_EQ(ReadWholeFile(ProtocolFile(absent)), "ERROR: Task file not found: " + absent);
  EXPECT_TRUE(gBatchMessages.empty());
  EXPECT_TRUE(boxes.Messages.empty());
}

// A fit whose result cannot be shown: an unattended run ends with the error
// and without a result, never with OK beside an error protocol.
TEST_F(MultiPlaneRunTest, AnUnattendedRunWhoseResultCannotBeShownEndsWithoutAResult) {
  form->TestTaskFile = taskFile;
  auto* worker = new TMultiPlaneWorker(form.get(), form->Task, {});
  worker->Succeeded = true;
  worker->Diagnostics.ModeN = {2, 2};  // a mode list the protocol cannot pair with the coefficients
  worker->Diagnostics.ModeM = {0, 2};
  worker->Diagnostics.Coefficients = {1.0};
  form->WorkerDone(worker);  // takes the worker
  EXPECT_FALSE(form->HasResult);
  EXPECT_EQ(form->result(), QDialog::Rejected);
  EXPECT_EQ(form->ProtocolText.rfind("ERROR: The mode list does not match the coefficients", 0), 0u) << form->ProtocolText;
  EXPECT_EQ(ReadWholeFile(ProtocolFile(taskFile)), form->ProtocolText);
}

TEST_F(MultiPlaneRunTest, UnattendedStopsByTheTestTimerAndTheJobStopFile) {
  const std::string stopped = "ERROR: Calculation stopped by the user.";
  // RODDIER_TEST_MULTIPLANE_STOP: Stop after that many seconds.
  setenv("RODDIER_TEST_MULTIPLANE_STOP", "1", 1);
  HoldFirstProgressUntilStop(nullptr);
  EXPECT_EQ(RunUnattended(taskFile), QDialog::Rejected);
  EXPECT_EQ(ReadWholeFile(ProtocolFile(taskFile)), stopped);
  EXPECT_FALSE(form->HasResult);
  EXPECT_FALSE(DiffractionCancelRequested);
  unsetenv("RODDIER_TEST_MULTIPLANE_STOP");

  // The job's stop file, polled every second once the calculation runs.
  const std::string stopFile = data.File("stop.request");
  NewForm();
  form->JobStopFile = stopFile;
  HoldFirstProgressUntilStop([&] { WriteWholeFile(stopFile, ""); });
  EXPECT_EQ(RunUnattended(taskFile), QDialog::Rejected);
  EXPECT_EQ(ReadWholeFile(ProtocolFile(taskFile)), stopped);
  EXPECT_FALSE(DiffractionCancelRequested);
}

}  // namespace
