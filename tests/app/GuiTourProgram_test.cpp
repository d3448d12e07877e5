// The built program touring its own main window offscreen, as a layout
// check run without a user: it walks every page and ends by itself.
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "TestSupport.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

// The settings reach the program only through its environment, and both result files lie in a
// temporary directory, so they can be read once the process has ended.
TEST(GuiTourProgram, ToursTheMainWindowPagesAndExits) {
  TestApplication();
  TTempDir config, out;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("ORVO_CONFIG_DIR", Q(config.Path()));
  env.insert("RODDIER_FORCE_CPU", "1");
  // The environment starts as a copy of the caller's, so a value set in the shell for one of these
  // would otherwise reach the program and change the run.
  for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_GPU_PRECISION", "RODDIER_TEST_AUTOQUIT", "ORVO_FONT_FIT"})
    env.remove(v);
  env.insert("ORVO_GUI_TOUR", Q(out.File("tour.log")));
  env.insert("ORVO_GUI_TOUR_MS", "50");
  env.insert("ORVO_LAYOUT_AUDIT", Q(out.File("audit.txt")));
  QProcess program;
  program.setProcessEnvironment(env);
  program.start(QStringLiteral(ORVO_PROGRAM_FILE), {});
  ASSERT_TRUE(program.waitForStarted(10000));
  // After two minutes the program is killed and waited for once more, so that no process outlives
  // the test; FAIL then leaves the test before the log is read.
  if (!program.waitForFinished(120000)) {
    program.kill();
    program.waitForFinished(5000);
    FAIL() << "the tour did not end";
  }
  // A crash shows here; the exit code below means something only after a normal exit.
  EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.exitCode(), 0);

  const QStringList log = Q(ReadWholeFile(out.File("tour.log"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  // An ASSERT, because first() and last() below need a list that is not empty.
  ASSERT_GE(log.size(), 3);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^0 \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d OrvoRoddier .* \\(start, \\d+x\\d+\\)$"))
                  .match(log.first())
                  .hasMatch())
      << log.first().toStdString();
  const QString all = log.join(QLatin1Char('\n'));
  for (const char* page : {"/PageControl1:1. Instrument and calibration/pgSettings:Common",
                           "/PageControl1:2. Images and registration", "/PageControl1:4. Results: PSF, Ronchigram and MTF"})
    EXPECT_TRUE(all.contains(QString::fromLatin1(page))) << page;
  EXPECT_TRUE(log.last().endsWith(QStringLiteral(" end"))) << log.last().toStdString();
  // Lines are numbered from 0: in a log of 12 lines the last one starts with "11 ".
  EXPECT_TRUE(log.last().startsWith(QString::number(log.size() - 1) + QLatin1Char(' ')));

  // The main window's pages lay out cleanly.
  EXPECT_EQ(ReadWholeFile(out.File("audit.txt")), "0 finding(s)\n");
}

}  // namespace
