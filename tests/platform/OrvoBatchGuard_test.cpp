/*
 * Follows a caught exception up to the files a failed batch job leaves behind. The first tests
 * check the parts inside the test process: the stack carried by EOrvoError, the naming helpers and
 * the conditions for installing a guard. The death tests run the handler in a child process,
 * because handling ends the process, and the parent then reads the child's files from the
 * temporary folder. The guard is one instance for the whole process, so the test that installs it
 * here also removes it, while the death tests install it only in the child.
 */
#include "OrvoBatchGuard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

// Outside any namespace and never inlined, so that the back trace can name it.
[[gnu::noinline]] void ThrowFromJobStep(int depth) {
  // Depth 2 calls depth 1, which calls depth 0, so three frames of this function are live at the
  // throw. The deeper calls do not return, so only depth 0 reaches the throw below.
  if (depth > 0) ThrowFromJobStep(depth - 1);
  throw EOrvoError("the pupil mask is empty");
}

namespace {

// Sits in the unnamed namespace on purpose: the name reported for it must be that of the derived
// class, with the namespace spelled out.
class EDerivedError : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

TEST(OrvoBatchGuardTest, ExceptionsKeepTheThrowersStack) {
  try {
    ThrowFromJobStep(2);
  } catch (const EOrvoError& e) {
    // Three frames of ThrowFromJobStep and the test body make four. This is an ASSERT because
    // frame 0 is read next.
    ASSERT_GE(e.BackTrace().size(), 4u);
    // Frame 0 must be the throwing function itself, so no frame of the exception's constructor or
    // of the trace capture may come before it.
    EXPECT_NE(OrvoBackTraceLine(e.BackTrace()[0], false).find("ThrowFromJobStep(int)"), std::string::npos)
        << OrvoBackTraceLine(e.BackTrace()[0], false);
    int named = 0;
    for (void* a : e.BackTrace())
      if (OrvoBackTraceLine(a).find("ThrowFromJobStep(int)") != std::string::npos) ++named;
    EXPECT_EQ(named, 3);  // the thrower and its two callers
  }
  EXPECT_EQ(OrvoExceptionClassName(EDerivedError("x")), "(anonymous namespace)::EDerivedError");
  EXPECT_EQ(OrvoExceptionClassName(std::out_of_range("x")), "std::out_of_range");
  // In the mangled name, 16 is the length of "ThrowFromJobStep" and the final "i" stands for the
  // int parameter. A name that is not mangled, such as "main", comes back unchanged.
  EXPECT_EQ(OrvoDemangle("_Z16ThrowFromJobStepi"), "ThrowFromJobStep(int)");
  EXPECT_EQ(OrvoDemangle("main"), "main");
  // No symbol belongs to this address, so the line is only the indent, "$" and sixteen hexadecimal
  // digits.
  const std::string line = OrvoBackTraceLine(reinterpret_cast<void*>(0x1234), false);
  EXPECT_EQ(line, "  $0000000000001234");
}

TEST(OrvoBatchGuardTest, InstalledOnlyForABatchJobWithAnOutputFolder) {
  OrvoRemoveBatchGuard();
  OrvoInstallBatchGuard(OrvoParseContractArgs({"--job=/j.roddierset", "--out=/o"}), "OrvoRoddier");
  EXPECT_EQ(OrvoBatchGuardInstance(), nullptr);
  OrvoInstallBatchGuard(OrvoParseContractArgs({"--job=/j.roddierset", "--batch"}), "OrvoRoddier");
  EXPECT_EQ(OrvoBatchGuardInstance(), nullptr);
  // With no guard installed the handler returns false instead of ending the process, which is why
  // it can be called here outside a death test.
  EXPECT_FALSE(OrvoBatchGuardHandle(std::runtime_error("not handled")));
  OrvoInstallBatchGuard(OrvoParseContractArgs({"--job=/j.roddierset", "--batch", "--out=/o"}), "OrvoRoddier");
  ASSERT_NE(OrvoBatchGuardInstance(), nullptr);
  EXPECT_EQ(OrvoBatchGuardInstance()->GuardOutDir, "/o/");
  EXPECT_EQ(OrvoBatchGuardInstance()->GuardJobPath, "/j.roddierset");
  EXPECT_EQ(OrvoBatchGuardInstance()->GuardModule, "OrvoRoddier");
  EXPECT_FALSE(OrvoBatchGuardInstance()->Handled);
  OrvoRemoveBatchGuard();
}

using OrvoBatchGuardDeathTest = ::testing::Test;

TEST_F(OrvoBatchGuardDeathTest, UncaughtExceptionLeavesTheReportAndFailedFilesAndExitsOne) {
  TTempDir dir;
  const std::string out = dir.File("out/");
  const TOrvoContract job =
      OrvoParseContractArgs({"--job=" + dir.File("job.roddierset"), "--out=" + out, "--batch"});
  // The exit code proves that the handler ended the process: had it returned, the child would exit
  // with 0. The empty pattern accepts whatever the child prints.
  EXPECT_EXIT(
      {
        OrvoInstallBatchGuard(job, "OrvoRoddier");
        try {
          ThrowFromJobStep(1);
        } catch (const std::exception& e) {
          OrvoBatchGuardHandle(e);
        }
        std::exit(0);  // not reached
      },
      ::testing::ExitedWithCode(1), "");

  std::vector<std::string> report;
  ASSERT_TRUE(OrvoReadSharedFile(out + "exception.txt", report));
  ASSERT_GE(report.size(), 4u);
  EXPECT_EQ(report[0], "unexpected error: EOrvoError: the pupil mask is empty");
  // The child's load address equals the parent's only because the child is forked from this
  // process and keeps its memory layout.
  EXPECT_EQ(report[1], Format("load address $%.16X", static_cast<unsigned long long>(OrvoImageLoadAddress())));
  EXPECT_EQ(report[2].rfind("  $", 0), 0u);
  EXPECT_NE(report[2].find("ThrowFromJobStep(int)"), std::string::npos) << report[2];
  EXPECT_NE(report[3].find("ThrowFromJobStep(int)"), std::string::npos) << report[3];

  const std::string result = ReadWholeFile(out + "result.ini");
  EXPECT_NE(result.find("Status=failed\n"), std::string::npos) << result;
  EXPECT_NE(result.find("Warnings=unexpected error: EOrvoError: the pupil mask is empty\n"), std::string::npos);
  EXPECT_NE(result.find("Module=OrvoRoddier\n"), std::string::npos);
  EXPECT_NE(result.find("Version=" + OrvoApplicationVersion() + "\n"), std::string::npos);
  EXPECT_NE(result.find("Set=" + dir.File("job.roddierset") + "\n"), std::string::npos);
  const std::string status = ReadWholeFile(out + "status.ini");
  EXPECT_EQ(status.rfind("[Status]\nPhase=failed\nPercent=100\nError=unexpected error: EOrvoError", 0), 0u) << status;
  EXPECT_FALSE(fs::exists(out + "result.ini.tmp"));
}

TEST_F(OrvoBatchGuardDeathTest, ASecondExceptionEndsAtOnce) {
  TTempDir dir;
  const TOrvoContract job = OrvoParseContractArgs({"--out=" + dir.Path(), "--batch"});
  // Setting Handled by hand imitates an exception thrown while the report is being written. The
  // handler must then exit with 1 and write nothing, or a failure inside it could repeat itself.
  EXPECT_EXIT(
      {
        OrvoInstallBatchGuard(job, "OrvoRoddier");
        OrvoBatchGuardInstance()->Handled = true;  // as while the first one is handled
        OrvoBatchGuardHandle(std::logic_error("second"));
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_FALSE(fs::exists(dir.File("exception.txt")));
  EXPECT_FALSE(fs::exists(dir.File("result.ini")));
}

TEST_F(OrvoBatchGuardDeathTest, ForeignExceptionsAreReportedToo) {
  TTempDir dir;
  const TOrvoContract job = OrvoParseContractArgs({"--out=" + dir.Path(), "--batch"});
  EXPECT_EXIT(
      {
        OrvoInstallBatchGuard(job, "OrvoRoddier");
        try {
          throw 42;
        } catch (...) {
          OrvoBatchGuardHandleUnknown();
        }
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> report;
  ASSERT_TRUE(OrvoReadSharedFile(dir.File("exception.txt"), report));
  // An int has neither a class name nor a message, so fixed words replace the name and nothing
  // follows the last colon.
  EXPECT_EQ(report[0], "unexpected error: unknown exception: ");
  EXPECT_GT(report.size(), 2u);  // the handler's own stack stands in
}

}  // namespace
