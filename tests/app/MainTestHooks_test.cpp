// The test hooks of the main window run in-process: the multi-frame hook's
// instrument values, the multi-plane hook with a fake window, the GUI
// snapshots and their manual-disc step. Each handler stops its own timer
// before its command runs.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "FakeMultiPlaneWindow.h"
#include "LargerAnalysisWindows.h"
#include "MainFormFixture.h"
#include "ManualDiskMeasureUnit.h"
#include "MultiPlaneWindow.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// The hook tests set the variables a hook reads, start its timer by hand and call its handler
// directly, so no test waits for an interval. The multi-plane window is a fake, since a real one
// would stay open in its modal loop.
class MainTestHooks : public MainFormFixture {
 protected:
  // The factory reads script_ through this at the moment a window is made, so a test may still
  // fill or replace script_ after SetUp. The earlier factory is kept in previous_ for TearDown.
  void SetUp() override {
    MainFormFixture::SetUp();
    previous_ = SetMultiPlaneWindowFactory(
        [this](QWidget*) { return std::make_unique<TFakeMultiPlaneWindow>(script_); });
    form_->show();
    Settle();
  }
  // The variables belong to the whole process and would arm the test timers of windows that later
  // tests create. The factory captures this, so the earlier one must be back before the fixture
  // and its script_ are destroyed.
  void TearDown() override {
    for (const char* v : {"RODDIER_TEST_INSTRUMENT", "RODDIER_TEST_MULTIFRAME", "RODDIER_TEST_MULTIPLANE",
                          "RODDIER_TEST_MULTIPLANE_KEEP", "DOVUVIR_EROV_IDA"})
      unsetenv(v);
    SetMultiPlaneWindowFactory(previous_);
    MainFormFixture::TearDown();
  }

  std::vector<QString> InstrumentTexts() const {
    std::vector<QString> texts;
    for (const QLineEdit* e : {form_->edApertureMm, form_->edFocalLengthMm, form_->edPixelSizeUm,
                               form_->edWavelengthNm, form_->edDiskDiameterPx, form_->edCentralObstructionPct,
                               form_->edDefocusMm})
      texts.push_back(e->text());
    return texts;
  }

  TFakeScript script_;
  TMultiPlaneWindowFactory previous_;
};

// A multi-frame window that only records its test run and whether the hook's
// timer was still running when it was shown.
class TFakeMultiFrameWindow : public TMultiFrameWindow {
 public:
  // The window is handed over as a unique_ptr and may be gone when the test looks, so the findings
  // go into the test's own variables, which must outlive it.
  TFakeMultiFrameWindow(QString& script, bool& timerRunning, const QTimer* timer)
      : script_(script), timerRunning_(timerRunning), timer_(timer) {}
  void ApplySetOptions(const QStringList&) override {}
  void StartTest(const QString& scriptPath) override { script_ = scriptPath; }
  void StartBatch(const QStringList&) override {}
  void AddFrameLines(const QStringList&) override {}
  // Returns at once, so the handler goes straight on to closing the main window. The timer is
  // sampled here because a modal window runs an event loop, in which a timer still active would
  // start the command again.
  void ShowModal() override { timerRunning_ = timer_->isActive(); }
  bool HasResult() const override { return false; }
  QString ErrorText() const override { return QString(); }
  const TRoddierFrameArray& Frames() const override { return frames_; }
  TWavefrontResult CombinedResult() const override { return TWavefrontResult(); }
  TMultiFrameStatistics Statistics() const override { return TMultiFrameStatistics(); }
  QString InputWarnings() const override { return QString(); }
  void GetSetOptions(QStringList&) override {}

 private:
  QString& script_;
  bool& timerRunning_;
  const QTimer* timer_;
  TRoddierFrameArray frames_;
};

TEST_F(MainTestHooks, MultiFrameHookFillsTheInstrumentFromSevenValuesRunsTheCommandAndCloses) {
  const std::vector<QString> designTexts = InstrumentTexts();
  // The values are split at semicolons and copied as they stand: " 2.4 " keeps its blanks and
  // "1,5" its comma. An eighth value is ignored, while six values or an empty text change no entry
  // at all.
  const struct {
    const char* Values;
    std::vector<QString> Expected;  // empty: the entries keep their texts
  } cases[] = {
      {"150;750; 2.4 ;656;0;25;1,5", {"150", "750", " 2.4 ", "656", "0", "25", "1,5"}},
      {"120;900;4.5;600;0;10;2;more", {"120", "900", "4.5", "600", "0", "10", "2"}},
      {"150;750;2.4;656;0;25", {}},
      {"", {}},
  };
  setenv("RODDIER_TEST_MULTIFRAME", "/night/script.txt", 1);
  for (const auto& c : cases) {
    // A new window per case starts with the design texts again; otherwise the six-value case would
    // be compared with what the case before it left.
    form_ = std::make_unique<TMainForm>();
    form_->show();
    Settle();
    setenv("RODDIER_TEST_INSTRUMENT", c.Values, 1);
    QString script;
    bool timerRunning = true;
    const TMultiFrameWindowFactory previous =
        SetMultiFrameWindowFactory([&](QWidget*, const TLargerAnalysisSetup&) {
          return std::make_unique<TFakeMultiFrameWindow>(script, timerRunning, form_->tmTestMultiFrame);
        });
    TDialogAnswers answers;
    // Started by hand, since the checks that the timer is off would prove nothing if it had not
    // been running.
    form_->tmTestMultiFrame->start();
    form_->TestMultiFrameTimerTimer();
    SetMultiFrameWindowFactory(previous);
    EXPECT_FALSE(form_->tmTestMultiFrame->isActive()) << c.Values;
    EXPECT_TRUE(answers.Messages.empty()) << c.Values;
    EXPECT_EQ(script, "/night/script.txt") << c.Values;
    EXPECT_FALSE(timerRunning) << c.Values;
    EXPECT_FALSE(form_->isVisible()) << c.Values;
    EXPECT_THAT(InstrumentTexts(), ElementsAreArray(c.Expected.empty() ? designTexts : c.Expected)) << c.Values;
  }
}

TEST_F(MainTestHooks, MultiPlaneHookRunsTheTaskThenClosesOrStaysOnTheGivenPage) {
  ASSERT_EQ(form_->PageControl1->count(), 4);
  // Keep is a page number counted from 1, so "3" gives index 2. Numbers outside 1 to 4, unreadable
  // text and an unset variable close the window.
  const struct {
    const char* Keep;  // null: unset
    int Page;          // -1: the window closes
  } cases[] = {{"3", 2}, {"4", 3}, {"1", 0}, {"9", -1}, {"5", -1}, {"0", -1}, {"-2", -1}, {"x", -1}, {nullptr, -1}};
  setenv("RODDIER_TEST_MULTIPLANE", "/night/task.mpd", 1);
  for (const auto& c : cases) {
    const std::string label = c.Keep ? c.Keep : "(unset)";
    form_ = std::make_unique<TMainForm>();
    form_->show();
    Settle();
    if (c.Keep)
      setenv("RODDIER_TEST_MULTIPLANE_KEEP", c.Keep, 1);
    else
      unsetenv("RODDIER_TEST_MULTIPLANE_KEEP");
    // Sets the counters and the recorded task back, so Shown is 1 in this round too; OnShow goes
    // with it and is set again below.
    script_ = TFakeScript();
    bool timerRunning = true;
    script_.OnShow = [&] { timerRunning = form_->tmTestMultiPlane->isActive(); };
    // Index 1 is not expected by any case, so a matching page shows that the hook changed it.
    form_->PageControl1->setCurrentIndex(1);
    form_->tmTestMultiPlane->start();
    form_->TestMultiPlaneTimerTimer();
    EXPECT_EQ(script_.TestTask, "/night/task.mpd") << label;
    EXPECT_EQ(script_.Shown, 1) << label;
    EXPECT_FALSE(timerRunning) << label;
    EXPECT_FALSE(form_->tmTestMultiPlane->isActive()) << label;
    EXPECT_EQ(form_->isVisible(), c.Page >= 0) << label;
    if (c.Page >= 0) {
      EXPECT_EQ(form_->PageControl1->currentIndex(), c.Page) << label;
    }
  }
}

TEST_F(MainTestHooks, ManualDiscStepOpensTheDialogOnABrightTestDisc) {
  bool seen = false;
  // GuiStepManualDisc blocks while its modal dialog is open. The zero timer queues the checks,
  // which then run inside the dialog's own event loop.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<TManualDiskMeasureForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    seen = true;
    EXPECT_EQ(dialog->parentWidget(), form_.get());
    const TDoubleImage& image = *dialog->SourceImage;
    ASSERT_EQ(image.Width(), 300);
    ASSERT_EQ(image.Height(), 300);
    // Inside radius 100 about (150, 150): 1000; on the circle and beyond: 10.
    EXPECT_EQ(image[150][150], 1000.0);
    // Index 249 is 99 pixels from the centre and still bright; index 250 is exactly 100 away and
    // dark, so the comparison with the radius is a strict one.
    EXPECT_EQ(image[150][249], 1000.0);
    EXPECT_EQ(image[150][250], 10.0);
    EXPECT_EQ(image[50][150], 10.0);
    EXPECT_EQ(image[51][150], 1000.0);
    EXPECT_EQ(image[0][0], 10.0);
    EXPECT_DOUBLE_EQ(dialog->RadiusPx, 100.0);  // start diameter 200
    // Ends the modal loop; without it the call below would not return.
    dialog->reject();
  });
  form_->GuiStepManualDisc(nullptr);
  EXPECT_TRUE(seen);
}

TEST_F(MainTestHooks, GuiHookCapturesTheWindowAndTheDialogsAndReleasesItsDriver) {
  const QString folder = QString::fromStdString(files_.File("gui"));
  setenv("DOVUVIR_EROV_IDA", folder.toUtf8().constData(), 1);
  bool driverDuringStep = false, timerRunning = true;
  // Runs while the multi-plane step shows its fake window, which is in the middle of the tour and
  // so a moment to see the driver alive.
  script_.OnShow = [&] {
    driverDuringStep = form_->SnapshotDriver != nullptr;
    timerRunning = form_->tmTestGui->isActive();
  };
  TDialogAnswers answers;  // commands that only tell the user something
  form_->tmTestGui->start();
  form_->TestGuiTimerTimer();

  EXPECT_EQ(script_.Shown, 1);
  EXPECT_TRUE(driverDuringStep);
  EXPECT_FALSE(timerRunning);
  EXPECT_EQ(form_->SnapshotDriver, nullptr);
  EXPECT_FALSE(form_->isVisible());
  EXPECT_EQ(form_->edPixelSizeUm->text(), "3.76");
  EXPECT_EQ(form_->edDefocusMm->text(), "3");

  QFile layoutFile(folder + QStringLiteral("/layout.txt"));
  ASSERT_TRUE(layoutFile.open(QIODevice::ReadOnly));
  const QStringList layout = QString::fromUtf8(layoutFile.readAll()).split(QLatin1Char('\n'));
  ASSERT_FALSE(layout.isEmpty());
  EXPECT_THAT(layout[0].toStdString(), StartsWith("Screen "));
  QStringList dialogs;
  for (const QString& line : layout)
    if (line.startsWith(QLatin1String("--- "))) dialogs << line.mid(4);
  EXPECT_EQ(dialogs, (QStringList{"MultiFrame", "FullFrame", "Chromatic", "MultiPlane", "DefocusCalculator",
                                  "ManualDisc", "About", "FrameCalibration"}));
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/hints.txt")));
  // The solver settings were shown for the pictures.
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/Main_design_pgSettings_2.png")));
  EXPECT_TRUE(QFile::exists(folder + QStringLiteral("/ManualDiskMeasureForm_design.png")));
}

}  // namespace
