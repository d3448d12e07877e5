/*
 * Checks what the application object does with an exception that leaves a slot. In a batch job the
 * process must end with code 1 and leave its failure files; otherwise a message is shown and the
 * event loop goes on. The batch case runs in a child process, and the parent reads the files
 * afterwards.
 */
#include "OrvoApplication.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "GuiTestSupport.h"
#include "OrvoBatchGuard.h"
#include "OrvoContract.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

// Kept out of line and outside the unnamed namespace, so that it has a stack frame of its own
// under a plain name; the report is searched for "EvaluateInSlot()".
[[gnu::noinline]] void EvaluateInSlot() { throw EOrvoError("Evaluation failed inside the slot"); }

namespace {

// Qt keeps a reference to argc and uses argv as long as the application lives, so these must
// outlast it and cannot be locals.
int g_argc = 1;
char g_name[] = "OrvoRoddier";
char* g_argv[] = {g_name, nullptr};

// The death tests run first (gtest orders them so), each in a child made
// before this process has an application object of its own.
using OrvoApplicationDeathTest = ::testing::Test;

TEST_F(OrvoApplicationDeathTest, ExceptionInASlotOfABatchJobEndsTheProcessWithTheFailedFiles) {
  TTempDir dir;
  const std::string out = dir.File("out/");
  const TOrvoContract job = OrvoParseContractArgs({"--job=" + dir.File("job.roddierset"), "--out=" + out, "--batch"});
  // The exit codes tell the outcomes apart: 1 is the guard, 7 means nothing happened within 5
  // seconds, and 0 means the loop ended normally.
  EXPECT_EXIT(
      {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        TOrvoApplication app(g_argc, g_argv);
        OrvoInstallBatchGuard(job, "OrvoRoddier");
        QTimer::singleShot(0, &app, [] { EvaluateInSlot(); });
        QTimer::singleShot(5000, &app, [] { std::_Exit(7); });  // the guard did not act
        app.exec();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> report;
  ASSERT_TRUE(OrvoReadSharedFile(out + "exception.txt", report));
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[0], "unexpected error: EOrvoError: Evaluation failed inside the slot");
  EXPECT_NE(report[2].find("EvaluateInSlot()"), std::string::npos) << report[2];
  const std::string result = ReadWholeFile(out + "result.ini");
  EXPECT_NE(result.find("Status=failed\n"), std::string::npos) << result;
  EXPECT_NE(result.find("Warnings=unexpected error: EOrvoError: Evaluation failed inside the slot\n"),
            std::string::npos);
  EXPECT_NE(ReadWholeFile(out + "status.ini").find("Phase=failed\n"), std::string::npos);
}

TOrvoApplication& App() {
  // Created on the first call and not at program start, so the death test can still build its own
  // application in the child.
  static TOrvoApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return new TOrvoApplication(g_argc, g_argv);
  }();
  return *app;
}

TEST(OrvoApplicationTest, OutsideABatchJobTheMessageIsShownAndTheLoopGoesOn) {
  TOrvoApplication& app = App();
  OrvoRemoveBatchGuard();
  TDialogAnswers answers;
  bool after = false;
  QTimer::singleShot(0, &app, [] { throw std::runtime_error("Register: no disc found"); });
  // Not derived from std::exception, so there is no text to show and the fixed "unknown exception"
  // must appear.
  QTimer::singleShot(0, &app, [] { throw 17; });
  // Comes after both throwing slots, so reaching it proves that the loop survived them.
  QTimer::singleShot(20, &app, [&] {
    after = true;
    QCoreApplication::quit();
  });
  EXPECT_EQ(app.exec(), 0);
  EXPECT_TRUE(after);
  ASSERT_EQ(answers.Messages.size(), 2u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("OrvoRoddier"));
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("Register: no disc found"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(answers.Messages[1].Text, QStringLiteral("unknown exception"));
}

}  // namespace
