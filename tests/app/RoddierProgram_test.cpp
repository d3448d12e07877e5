/*
 * Checks start-up and shut-down at two levels. Inside the test process it picks the set path from
 * arguments, runs the module init and done pair against environment variables, and sets the exit
 * code; these touch process-wide state, so each test puts back what it changed. RunProgram then
 * starts the built program as a child with its own environment, and the last tests judge it by its
 * exit code and the quit trace it writes to standard error.
 */
#include "RoddierProgram.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeLibraries.h"
#include "FrameCalibration.h"
#include "OrvoPlatform.h"
#include "RoddierAdvancedModel.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "GuiTestSupport.h"
#include "TestSupport.h"

namespace {

using ::testing::ElementsAre;

TEST(StartupSetPath, LastQualifyingArgumentWins) {
  struct TCase {
    std::vector<std::string> Args;
    std::string Path;
  };
  // The ending counts in either letter case and needs its dot, arguments starting with "-" are
  // passed over, and the path comes back unchanged. Thus "--job=/x/b.roddierset" does not displace
  // the earlier "/sets/a.roddierset".
  const TCase cases[] = {
      {{}, ""},
      {{"a.roddierset", "b.roddierset"}, "b.roddierset"},
      {{"/sets/a.roddierset", "--job=/x/b.roddierset"}, "/sets/a.roddierset"},
      {{"-x.roddierset"}, ""},
      {{"NIGHT.RODDIERSET"}, "NIGHT.RODDIERSET"},
      {{"Night.RoddierSet"}, "Night.RoddierSet"},
      {{"a.roddierset.bak"}, ""},
      {{"sets.roddierset/readme"}, ""},
      {{"", "rel/dir/../m.roddierset", "image.fits"}, "rel/dir/../m.roddierset"},
      {{"roddierset"}, ""},
      {{".roddierset"}, ".roddierset"},
      {{"--batch", "x.roddierset", "--out=/tmp/o"}, "x.roddierset"},
  };
  for (const TCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.Args) joined += "[" + a + "]";
    EXPECT_EQ(FindStartupSetPath(c.Args), c.Path) << joined;
  }
}

TEST(ProgramModules, StartUpReadsTheSettingsAndShutDownReleasesThem) {
  setenv("RODDIER_DM_PIXEL_SUBSAMPLES", "4", 1);
  setenv("RODDIER_SOR_EDGE", "legacy", 1);
  // Set to the opposite of what "legacy" gives, so the false below proves that the init read the
  // variable. The calibration is likewise filled first to show that it is emptied.
  SOREdgeFold = true;
  SetFrameCalibrationOfSet({true, {{{"dark.fits"}, {}, {}, {}}}}, true);
  ProgramModulesInit();
  EXPECT_EQ(DMPixelSubsamples.load(), 4);
  EXPECT_FALSE(SOREdgeFold.load());
  EXPECT_FALSE(FrameCalibrationAvailable());  // a fresh start
  EXPECT_LT(OrvoTimeMs(), 1000.0);
  ProgramModulesDone();
  EXPECT_FALSE(RoddierCudaLoaded());
  unsetenv("RODDIER_DM_PIXEL_SUBSAMPLES");
  unsetenv("RODDIER_SOR_EDGE");
  // A second init in the same process must return to the defaults once the variables are gone, not
  // keep 4 and legacy.
  ProgramModulesInit();
  EXPECT_EQ(DMPixelSubsamples.load(), kDefaultDMPixelSubsamples);
  EXPECT_TRUE(SOREdgeFold.load());
  ProgramModulesDone();
}

TEST(ExitCode, IsZeroUntilAJobSetsIt) {
  EXPECT_EQ(ProgramExitCode(), 0);
  SetProgramExitCode(4);
  EXPECT_EQ(ProgramExitCode(), 4);
  SetProgramExitCode(0);
}

// The built program, run as the test scripts of an installation run it.
struct TRun {
  // Stays -1 when the program does not start, times out or crashes.
  int ExitCode = -1;
  bool Finished = false;
  QStringList Trace;  // the messages of the quit trace, in order
  QString Errors;
};

TRun RunProgram(const QStringList& args, const QStringList& env) {
  TestApplication();
  // Keeps the child away from the user's own settings; the folder must outlive the process.
  TTempDir config;
  QProcess process;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  e.insert("QT_QPA_PLATFORM", "offscreen");
  e.insert("ORVO_CONFIG_DIR", QString::fromStdString(config.Path()));
  // Inherited values would change the run. They are removed before the caller's entries go in, so
  // a test can still set them.
  for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION",
                        "RODDIER_TEST_AUTOQUIT_GPU"})
    e.remove(v);
  for (const QString& item : env) e.insert(item.section('=', 0, 0), item.section('=', 1));
  process.setProcessEnvironment(e);
  process.start(QStringLiteral(ORVO_PROGRAM_FILE), args);
  TRun run;
  if (!process.waitForStarted(10000)) return run;
  run.Finished = process.waitForFinished(60000);
  if (!run.Finished) {
    // The child must have ended before QProcess is destroyed.
    process.kill();
    process.waitForFinished(5000);
    return run;
  }
  run.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.Errors = QString::fromUtf8(process.readAllStandardError());
  for (const QString& line : run.Errors.split('\n')) {
    // The time stamp takes 12 characters and so does the marker, so the message starts at 24.
    // Testing at == 12 first also guarantees that line[2] and line[8] exist.
    const int at = line.indexOf(QStringLiteral(" quit test: "));
    // "hh:nn:ss.zzz quit test: message"
    if (at == 12 && line[2] == ':' && line[8] == '.') run.Trace << line.mid(at + 12);
  }
  return run;
}

TEST(Program, QuitTestEndsTheProgramWithItsTrace) {
  const TRun run = RunProgram({}, {"RODDIER_TEST_AUTOQUIT=1"});
  ASSERT_TRUE(run.Finished) << run.Errors.toStdString();
  EXPECT_EQ(run.ExitCode, 0) << run.Errors.toStdString();
  EXPECT_THAT(run.Trace, ElementsAre("actExit", "actExit done", "Application.Run returned", "FormDestroy",
                                     "FormDestroy done"))
      << run.Errors.toStdString();
}

TEST(Program, QuitTestTracesTheGpuBackendFirstWhenAsked) {
  const TRun run = RunProgram({"--batch"}, {"RODDIER_TEST_AUTOQUIT=1", "RODDIER_TEST_AUTOQUIT_GPU=1",
                                            QStringLiteral("RODDIER_CUDA_LIBRARY=") + FAKE_KESTREL_OK});
  ASSERT_TRUE(run.Finished) << run.Errors.toStdString();
  EXPECT_EQ(run.ExitCode, 0);  // "--batch" alone is no job
  ASSERT_FALSE(run.Trace.isEmpty()) << run.Errors.toStdString();
  EXPECT_EQ(run.Trace.front(), "backend GPU (Vulkan), FP32");
  EXPECT_EQ(run.Trace.back(), "FormDestroy done");
  // The backend line plus the five lines of the plain quit test.
  EXPECT_EQ(run.Trace.size(), 6);
}

}  // namespace
