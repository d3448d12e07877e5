// The test hooks of the main window: the quit test and its trace, the
// multi-frame script, the GUI snapshots and the multi-plane task.
#include <QLineEdit>
#include <QStringList>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <string>

#include "GuiLayout.h"
#include "GuiSnapshotDriver.h"
#include "MainUnit.h"
#include "ManualDiskMeasureUnit.h"
#include "OrvoText.h"
#include "RoddierCudaBackend.h"
#include "uAbout.h"

// Anything but an empty RODDIER_TEST_AUTOQUIT turns the trace on, so "0" gives the lines without
// the quit timer, which StartTestTimers arms for a positive number. The flush after the write lets
// the last line survive if the shut-down hangs or crashes.
void TestQuitTrace(const QString& message) {
  if (qEnvironmentVariable("RODDIER_TEST_AUTOQUIT").isEmpty()) return;
  const std::string line = FormatNowLocal("hh:nn:ss.zzz") + " quit test: " + message.toStdString() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void TMainForm::TestQuitTimerTimer() {
  // Stopped before any work, so that a repeating timer cannot fire again into an event loop that
  // the triggered command may run. The other timer hooks here do the same.
  tmTestQuit->stop();
  if (qEnvironmentVariable("RODDIER_TEST_AUTOQUIT_GPU") == QStringLiteral("1"))
    TestQuitTrace(QStringLiteral("backend ") + QString::fromStdString(RoddierGpuStatusText()));
  TestQuitTrace(QStringLiteral("actExit"));
  actExit->trigger();
  TestQuitTrace(QStringLiteral("actExit done"));
}

void TMainForm::TestMultiFrameTimerTimer() {
  tmTestMultiFrame->stop();
  const QStringList values = qEnvironmentVariable("RODDIER_TEST_INSTRUMENT").split(QLatin1Char(';'));
  // The list needs at least seven parts, in the order of the array below; a shorter one leaves the
  // fields untouched and further parts are ignored. "200;1000;3.76;550;200;0;3" sets aperture 200,
  // focal length 1000 and, last, defocus 3.
  if (values.size() > 6) {
    QLineEdit* const edits[] = {edApertureMm,     edFocalLengthMm,         edPixelSizeUm, edWavelengthNm,
                                edDiskDiameterPx, edCentralObstructionPct, edDefocusMm};
    for (int i = 0; i < 7; ++i) edits[i]->setText(values[i]);
  }
  MultiFrameClick();
  close();
}

void TMainForm::TestGuiTimerTimer() {
  tmTestGui->stop();
  if (!CurrentSetFile.isEmpty() && HasIntra() && HasExtra()) {
    // Started with a set (the user guide's pictures): its own instrument,
    // and its pair evaluated, so that the result pages show a result.
    actSolveResultExecute();
  } else {
    edApertureMm->setText(QStringLiteral("200"));
    edFocalLengthMm->setText(QStringLiteral("1000"));
    edPixelSizeUm->setText(QStringLiteral("3.76"));
    edWavelengthNm->setText(QStringLiteral("550"));
    edDiskDiameterPx->setText(QStringLiteral("200"));
    edCentralObstructionPct->setText(QStringLiteral("0"));
    edDefocusMm->setText(QStringLiteral("3"));
  }

  SnapshotDriver = std::make_unique<TGuiSnapshotDriver>(qEnvironmentVariable("DOVUVIR_EROV_IDA"));
  // The driver goes with the run, also when a step fails; the failure is
  // passed on.
  struct TDriverRelease {
    // A reference to the window's own pointer, so the destructor empties SnapshotDriver itself.
    // After the normal reset at the end it finds null and does nothing.
    std::unique_ptr<TGuiSnapshotDriver>& Driver;
    ~TDriverRelease() { Driver.reset(); }
  } release{SnapshotDriver};

  TGuiSnapshotDriver& driver = *SnapshotDriver;
  // btSettingsClick toggles the settings pages, so it is called just when they are hidden; an
  // unconditional call could close them before the picture.
  if (!ControlVisible(pgSettings)) btSettingsClick();
  driver.SnapshotForm(this, QStringLiteral("Main"));
  driver.SnapshotHint(edDefocusMm, QStringLiteral("HintMain_edDefocusMm"));
  // The null entry stands for GuiStepManualDisc, whose QObject* parameter does not fit this member
  // pointer type; the loop calls it directly.
  const struct {
    void (TMainForm::*Command)();
    const char* Name;
  } steps[] = {{&TMainForm::MultiFrameClick, "MultiFrame"},
               {&TMainForm::FullFrameClick, "FullFrame"},
               {&TMainForm::mmChromaticClick, "Chromatic"},
               {&TMainForm::mnMultiPlaneClick, "MultiPlane"},
               {&TMainForm::mnCalcDefocusClick, "DefocusCalculator"},
               {nullptr, "ManualDisc"},
               {&TMainForm::mnAboutClick, "About"},
               {&TMainForm::FrameCalibrationClick, "FrameCalibration"}};
  for (const auto& step : steps) {
    const auto command = step.Command;
    driver.RunModal(
        [this, command] {
          if (command)
            (this->*command)();
          else
            GuiStepManualDisc(nullptr);
        },
        QString::fromLatin1(step.Name));
  }
  driver.Finish();
  SnapshotDriver.reset();
  close();
}

void TMainForm::GuiStepManualDisc(QObject* /*sender*/) {
  // A bright disc of radius 100 px on a dark background.
  TDoubleImage image(300, 300);
  // The comparison is strict: (249,150) gives 99 * 99 = 9801 and is bright, while (250,150) gives
  // exactly 10000 and stays dark.
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 300; ++x) image[y][x] = (x - 150) * (x - 150) + (y - 150) * (y - 150) < 10000 ? 1000.0 : 10.0;
  double diameter = 0, centerX = 0, centerY = 0;
  // The measured values are dropped, as this step is there for the dialog's picture.
  ManualDiskMeasureUnit::MeasureDefocusedDisk(this, image, diameter, centerX, centerY, 200);
}

void TMainForm::TestMultiPlaneTimerTimer() {
  tmTestMultiPlane->stop();
  RunMultiPlane(qEnvironmentVariable("RODDIER_TEST_MULTIPLANE"));
  int keep = 0;
  // The value is a page number counted from 1: 3 selects index 2 and keeps the window open.
  // Unreadable text counts as 0, and 0, a negative number or one beyond the last page closes the
  // window.
  if (!TryStrToInt(qEnvironmentVariable("RODDIER_TEST_MULTIPLANE_KEEP").toStdString(), keep)) keep = 0;
  if (keep < 1 || PageControl1->count() < keep)
    close();
  else
    PageControl1->setCurrentIndex(keep - 1);
}

void TMainForm::mnAboutClick() {
  // An existing About object is reused; otherwise a box on the stack serves this one call and is
  // destroyed on return.
  if (About) {
    About->exec();
    return;
  }
  TAbout box(this);
  box.exec();
}
