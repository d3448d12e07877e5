/*
 * Tests the contract between a program and the process that starts it: switches come in on the
 * command line, and result.ini, status.ini and a stop file pass through the output folder. The
 * parser tests compare whole TOrvoContract values, and the file tests write through the contract
 * functions, then check both the raw text and what is read back. Each file test works in its own
 * TTempDir. The golden result test also switches the locale, and must restore it because number
 * formatting elsewhere could depend on it.
 */
#include "OrvoContract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <regex>

#include "OrvoPlatform.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The Time value is the clock's; everything else must match to the byte.
std::string WithoutTime(const std::string& text) {
  // Checks that a well-formed time is there before replacing it with a fixed word, so a missing or
  // misshapen time fails here and not only in the later comparison.
  static const std::regex time("Time=\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n");
  EXPECT_TRUE(std::regex_search(text, time)) << text;
  return std::regex_replace(text, time, "Time=TIME\n");
}

TEST(OrvoContractTest, SwitchTable) {
  // Relative paths on the command line are expected to come back absolute, based on the working
  // folder.
  const std::string cwd = fs::current_path().string() + "/";
  struct Case {
    std::vector<std::string> args;
    TOrvoContract expected;
  };
  // Either a job or an output folder makes the contract active; "--batch" alone sets only Batch.
  // For a repeated switch the last usable value counts: "--out=/first", "--out=/second/", "--out="
  // gives "/second/", since the empty one does not clear it. A process number with trailing
  // characters, such as "12x", leaves 0. The last row shows that near misses in case, dashes or
  // "=" are ignored.
  const Case cases[] = {
      {{}, {}},
      {{"--batch"}, {false, "", "", true, false, 0}},  // no job at all
      {{"--job=/j/a.roddierset", "--out=/o", "--batch", "--parent-pid=4711"},
       {true, "/j/a.roddierset", "/o/", true, false, 4711}},
      {{"--job=rel/a.roddierset", "--out=out/"}, {true, cwd + "rel/a.roddierset", cwd + "out/", false, false, 0}},
      {{"--job=/a", "--setup", "--batch"}, {true, "/a", "", true, false, 0}},  // setup is never batch
      {{"--job=/a", "--setup"}, {true, "/a", "", false, true, 0}},
      {{"--job=/a", "--out="}, {true, "/a", "", false, false, 0}},  // empty --out: no output folder
      {{"--out=/first", "--out=/second/", "--out="}, {true, "", "/second/", false, false, 0}},
      {{"--parent-pid=12x", "--out=/o"}, {true, "", "/o/", false, false, 0}},
      {{"--parent-pid=7", "--parent-pid=8", "--out=/o"}, {true, "", "/o/", false, false, 8}},
      {{"--Batch", "--batch=1", "--jobs=/x", "--job", "-job=/x", "--out /o", "x.roddierset"}, {}},
  };
  for (const Case& c : cases) {
    const TOrvoContract got = OrvoParseContractArgs(c.args);
    // Labels a failure with the first argument only. Three rows start with "--job=/a", so the
    // label does not always single out one row.
    const std::string where = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(got.Active, c.expected.Active) << where;
    EXPECT_EQ(got.JobPath, c.expected.JobPath) << where;
    EXPECT_EQ(got.OutDir, c.expected.OutDir) << where;
    EXPECT_EQ(got.Batch, c.expected.Batch) << where;
    EXPECT_EQ(got.Setup, c.expected.Setup) << where;
    EXPECT_EQ(got.ParentPid, c.expected.ParentPid) << where;
  }
  // The program's own arguments are those gtest saw, without the program path.
  std::vector<std::string> argv = ::testing::internal::GetArgvs();
  argv.erase(argv.begin());
  EXPECT_EQ(OrvoProgramArguments(), argv);
  // This overload takes the arguments of the test program itself, which hold no contract switch in
  // a normal test run.
  EXPECT_FALSE(OrvoParseContract().Active);
}

// Numbers carry ten significant digits without trailing zeros: 123456789012 rounds to
// 1.234567890E11 and is written as 1.23456789E11. NaN and the infinities become empty text, and
// empty or unreadable text reads as NaN, so a missing value survives the round trip.
TEST(OrvoContractTest, NumberText) {
  struct Case { double value; const char* text; };
  for (const Case& c : {Case{kNaN, ""}, Case{kInf, ""}, Case{-kInf, ""}, Case{0.0, "0"}, Case{-2.5, "-2.5"},
                        Case{1.0 / 3.0, "0.3333333333"}, Case{12.345678912345, "12.34567891"},
                        Case{123456789012.0, "1.23456789E11"}, Case{0.00001234, "1.234E-5"}, Case{555, "555"}})
    EXPECT_EQ(ContractFloat(c.value), c.text) << c.value;
  EXPECT_DOUBLE_EQ(ContractReadFloat(" 2.5 "), 2.5);
  EXPECT_TRUE(std::isnan(ContractReadFloat("2,5")));
  EXPECT_TRUE(std::isnan(ContractReadFloat("")));
  // CR LF counts as one line break and gives one separator; a lone CR or LF gives one as well.
  EXPECT_EQ(ContractJoinLines("a\nb\r\nc\rd"), "a | b | c | d");
}

// Chosen to reach the difficult cases: Warnings mixes LF and CR LF, PvNm is NaN and must become
// empty, and RmsNm has more digits than the file keeps. A change here needs the same change in the
// golden file.
TOrvoContractResult GoldenResult() {
  TOrvoContractResult r = DefaultContractResult("OrvoRoddier", "1.0.0.0");
  r.Status = "done";
  r.Reliability = "good";
  r.Warnings = "first\nsecond line\r\nthird\nfourth";
  r.WavelengthNm = 632.8;
  r.DiameterMm = 203.2;
  r.Surface = true;
  r.RmsNm = 12.345678912345;
  r.PvNm = kNaN;
  r.Strehl = 0.98765432109;
  r.RmsUncNm = 1.5e-7;
  r.SetPath = "/jobs/mirror 1.roddierset";
  r.WftFile = "/out/wavefront.wft";
  r.ProtocolFile = "/out/protocol.txt";
  return r;
}

TEST(OrvoContractTest, ResultFileMatchesTheGoldenFileInAnyLocale) {
  // The golden file is found through this environment variable, so the test fails at once when it
  // is not set.
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string golden = ReadWholeFile(std::string(source) + "/tests/platform/golden/result.ini");
  ASSERT_FALSE(golden.empty());
  // The second pass runs with a decimal comma in the locale and must give the same bytes as the
  // first, as another program reads the file with a point.
  for (bool comma : {false, true}) {
    if (comma) UseCommaLocale();
    TTempDir dir;
    const std::string out = dir.File("job/out");  // created on the way
    // A successful write must clear the text left by an earlier error.
    std::string error = "stale";
    ASSERT_TRUE(OrvoWriteContractResult(out, GoldenResult(), error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(WithoutTime(ReadWholeFile(out + "/result.ini")), golden) << (comma ? "comma locale" : "C locale");
    EXPECT_FALSE(fs::exists(out + "/result.ini.tmp"));

    TOrvoContractResult back;
    ASSERT_TRUE(OrvoReadContractResult(out, back));
    EXPECT_EQ(back.Module, "OrvoRoddier");
    EXPECT_EQ(back.Warnings, "first | second line | third | fourth");
    // The file holds ten significant digits, so 12.345678912345 comes back as 12.34567891 and not
    // as the value written.
    EXPECT_DOUBLE_EQ(back.RmsNm, 12.34567891);
    EXPECT_TRUE(std::isnan(back.PvNm));
    EXPECT_TRUE(back.Surface);
    EXPECT_EQ(back.SetPath, "/jobs/mirror 1.roddierset");
    EXPECT_EQ(back.ProtocolFile, "/out/protocol.txt");
    UseClassicLocale();
  }
}

TEST(OrvoContractTest, ResultFileFailuresAndReading) {
  TTempDir dir;
  // A stale temporary file from an earlier crash is replaced.
  WriteWholeFile(dir.File("result.ini.tmp"), "junk");
  std::string error;
  // An untouched default result says "failed" and leaves the measured values empty, so a job that
  // ends before filling it in cannot look successful.
  ASSERT_TRUE(OrvoWriteContractResult(dir.Path(), DefaultContractResult("M", "V"), error));
  const std::string text = ReadWholeFile(dir.File("result.ini"));
  EXPECT_NE(text.find("Status=failed\n"), std::string::npos);
  EXPECT_NE(text.find("WavelengthNm=\n"), std::string::npos);
  EXPECT_NE(text.find("Surface=0\n"), std::string::npos);

  // "result.ini" is a folder: cannot be replaced; the old content stays.
  TTempDir other;
  // A file cannot be renamed over a folder, which makes the final step fail after the temporary
  // file has been written. That temporary file must then be removed.
  fs::create_directory(other.File("result.ini"));
  WriteWholeFile(other.File("result.ini/keep"), "x");
  EXPECT_FALSE(OrvoWriteContractResult(other.Path(), DefaultContractResult("M", "V"), error));
  EXPECT_EQ(error, "cannot replace " + other.File("result.ini"));
  EXPECT_FALSE(fs::exists(other.File("result.ini.tmp")));
  // The output folder cannot be made: the write error comes back.
  WriteWholeFile(other.File("file"), "");
  // A regular file stands where a parent folder is needed, so the folder cannot be made and the
  // system's reason is added to the message.
  EXPECT_FALSE(OrvoWriteContractResult(other.File("file/sub"), DefaultContractResult("M", "V"), error));
  EXPECT_EQ(error, "cannot write " + other.File("file/sub/result.ini.tmp") + ": Not a directory");

  TOrvoContractResult r;
  EXPECT_FALSE(OrvoReadContractResult(dir.File("none"), r));
  // Contract=0 makes the read return false, yet the fields are still filled in. "1,5" becomes NaN
  // because only the point is accepted, and Surface=2 counts as true.
  WriteWholeFile(dir.File("result.ini"), "[Result]\nContract=0\nStatus=done\nRmsNm=1,5\nSurface=2\n");
  EXPECT_FALSE(OrvoReadContractResult(dir.Path(), r));
  EXPECT_EQ(r.Status, "done");
  EXPECT_TRUE(std::isnan(r.RmsNm));
  EXPECT_TRUE(r.Surface);
  WriteWholeFile(dir.File("result.ini"), "[Result]\nContract=2\n");
  EXPECT_TRUE(OrvoReadContractResult(dir.Path(), r));
  // The same variable still held "done" from the read before, so "failed" shows that a missing
  // Status is reset and not left over.
  EXPECT_EQ(r.Status, "failed");
}

TEST(OrvoContractTest, StatusFileAndStopRequest) {
  TTempDir dir;
  const std::string out = dir.File("new/out/");
  // The line break in the error becomes " | ", because a raw one would end the Error line early
  // and start a stray line.
  OrvoWriteContractStatus(out, "failed", 100, "Open set: file\nnot found");
  EXPECT_EQ(WithoutTime(ReadWholeFile(out + "status.ini")),
            "[Status]\nPhase=failed\nPercent=100\nError=Open set: file | not found\nTime=TIME\n");
  OrvoWriteContractStatus(out, "loading", 0, "");  // replaced by a rename, no temporary left
  EXPECT_EQ(WithoutTime(ReadWholeFile(out + "status.ini")), "[Status]\nPhase=loading\nPercent=0\nError=\nTime=TIME\n");
  EXPECT_FALSE(fs::exists(out + "status.ini.tmp"));
  OrvoWriteContractStatus("", "done", 100, "");  // no folder: nothing, no file in the working folder
  EXPECT_FALSE(fs::exists("status.ini"));
  OrvoWriteContractStatus(dir.File("blocked/x"), "done", 100, "");  // failure is silent
  WriteWholeFile(dir.File("blocked"), "");

  EXPECT_FALSE(OrvoContractStopRequested(""));
  EXPECT_FALSE(OrvoContractStopRequested(out));
  // The presence of the file is the request; its content does not matter, so an empty one is
  // enough.
  WriteWholeFile(out + "stop", "");
  EXPECT_TRUE(OrvoContractStopRequested(out));
  EXPECT_TRUE(OrvoContractStopRequested(dir.File("new/out")));  // without the trailing "/"
}

// A job's start leaves none of an earlier job's files, however it ended,
// and nothing that is not the job's own is touched.
TEST(OrvoContractTest, AJobStartsWithAFolderOfNoEarlierJob) {
  TTempDir dir;
  const std::string out = dir.File("out/");
  fs::create_directories(out);
  // Each job file gets a finished copy and a ".tmp" copy, as an earlier job that crashed between
  // writing and renaming would leave them.
  for (const std::string& name : OrvoContractJobFiles()) {
    WriteWholeFile(out + name, "earlier");
    WriteWholeFile(out + name + ".tmp", "crashed");
  }
  for (const char* name : {"stop", "notes.txt", "protocol_OTHER.png"}) WriteWholeFile(out + name, "foreign");
  std::string error = "x";
  EXPECT_TRUE(OrvoBeginContractOutputs(out, error));
  EXPECT_EQ(error, "");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before the
  // comparison.
  std::sort(left.begin(), left.end());
  // status.ini is on this list because the start writes a new one after the cleanup; its content
  // is checked next. A stop request made before the start stays in force.
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "protocol_OTHER.png", "status.ini", "stop"}));
  EXPECT_EQ(WithoutTime(ReadWholeFile(out + "status.ini")), "[Status]\nPhase=loading\nPercent=0\nError=\nTime=TIME\n");
  // The result's files alone: the job's own stay.
  for (const std::string& name : OrvoContractResultFiles()) WriteWholeFile(out + name, "this job");
  EXPECT_TRUE(OrvoRemoveContractFiles(out, OrvoContractResultFiles(), error));
  for (const std::string& name : OrvoContractResultFiles()) EXPECT_FALSE(fs::exists(out + name)) << name;
  EXPECT_TRUE(fs::exists(out + "status.ini"));

  // A file that cannot go (a folder under its name): false with the reason.
  fs::create_directories(out + "wavefront.wft/inside");
  EXPECT_FALSE(OrvoBeginContractOutputs(out, error));
  EXPECT_THAT(error, ::testing::StartsWith("cannot remove " + out + "wavefront.wft: "));
  EXPECT_TRUE(OrvoBeginContractOutputs("", error));  // no folder, nothing to do
}

TEST(OrvoContractTest, OutputFolderWritableCheck) {
  TTempDir dir;
  std::string error = "x";
  // The check creates missing folders on the way and leaves them in place; only its probe file is
  // removed again.
  EXPECT_TRUE(OrvoContractOutputWritable(dir.File("made/here/"), error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(fs::is_empty(dir.File("made/here/")));  // the probe is gone
  EXPECT_TRUE(OrvoContractOutputWritable("", error));
  // Below a regular file (refused also for root, who may write anywhere else).
  WriteWholeFile(dir.File("file"), "");
  EXPECT_FALSE(OrvoContractOutputWritable(dir.File("file/out/"), error));
  // Only the start is compared, since the system's own reason follows the colon.
  EXPECT_THAT(error, ::testing::StartsWith("cannot create the output folder " + dir.File("file/out/") + ": "));
}

}  // namespace
