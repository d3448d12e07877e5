// The quit test hook of the main window and its trace.
#include <QTimer>

#include <cstdio>
#include <string>

#include "MainUnit.h"
#include "OrvoText.h"
#include "RoddierCudaBackend.h"
#include "uAbout.h"

void TestQuitTrace(const QString& message) {
  if (qEnvironmentVariable("RODDIER_TEST_AUTOQUIT").isEmpty()) return;
  const std::string line = FormatNowLocal("hh:nn:ss.zzz") + " quit test: " + message.toStdString() + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void TMainForm::TestQuitTimerTimer() {
  tmTestQuit->stop();
  if (qEnvironmentVariable("RODDIER_TEST_AUTOQUIT_GPU") == QStringLiteral("1"))
    TestQuitTrace(QStringLiteral("backend ") + QString::fromStdString(RoddierGpuStatusText()));
  TestQuitTrace(QStringLiteral("actExit"));
  actExit->trigger();
  TestQuitTrace(QStringLiteral("actExit done"));
}

void TMainForm::mnAboutClick() {
  if (About) {
    About->exec();
    return;
  }
  TAbout box(this);
  box.exec();
}
