/*
 * Exercises the platform functions on Linux: the clock, configuration folders, taking over and
 * committing files, version records, help and temporary folders. Most of the file tests work in a
 * TTempDir and compare complete path strings, so a trailing slash is part of the result. Several
 * tests change state of the whole process, such as environment variables, the working folder or
 * the file size limit, and have to put it back, or later tests would run under altered conditions.
 */
#include "OrvoPlatform.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Sets (or with nullptr removes) an environment variable for one scope.
class TScopedEnv {
 public:
  // The old value is copied before the change, because setenv may invalidate the pointer that
  // getenv returned. The optional keeps a variable that was not set apart from one set to an empty
  // text.
  TScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Scopes for the same name may be nested: they end in reverse order, so each one restores what
  // the next outer one had set.
  ~TScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working folder for one scope. Declare it after the TTempDir it enters, so that the
// process has left that folder before the TTempDir is destroyed.
class TScopedCwd {
 public:
  // old_ is initialised before the body runs and therefore holds the folder from before the
  // change.
  explicit TScopedCwd(const std::string& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~TScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(OrvoPlatformTest, ClockCountsMillisecondsFromInit) {
  EXPECT_EQ(OrvoPerfFrequency(), 1000000);
  OrvoPlatformInit();
  const double t0 = OrvoTimeMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double t1 = OrvoTimeMs();
  // The clock restarts at OrvoPlatformInit, so a reading taken directly afterwards lies close to
  // zero.
  EXPECT_GE(t0, 0.0);
  EXPECT_LT(t0, 5.0);
  // There is no upper bound, because a busy machine may sleep far longer than the 20 ms asked for.
  EXPECT_GE(t1 - t0, 19.0);
  EXPECT_GE(OrvoPerfCounter(), OrvoPerfCounter() - 1);
}

TEST(OrvoPlatformTest, ConfigFolderPrecedence) {
  TTempDir dir;
  TScopedCwd cwd(dir.Path());
  {
    TScopedEnv env("ORVO_CONFIG_DIR", "rel/cfg");
    EXPECT_EQ(OrvoConfigDir(), dir.Path() + "rel/cfg/");  // relative: against the working folder
    // The override wins over the environment variable that is still set, and "over/.." cancels
    // out, which leaves ride/.
    OrvoSetConfigDirOverride("over/../ride");
    EXPECT_EQ(OrvoConfigDir(), dir.Path() + "ride/");
    // The override outlives this block, so it is taken back here; the expectations below depend on
    // the environment alone.
    OrvoSetConfigDirOverride("");
  }
  TScopedEnv noOrvo("ORVO_CONFIG_DIR", nullptr);
  TScopedEnv home("HOME", (dir.Path() + "home").c_str());
  {
    // XDG_CONFIG_HOME goes before HOME, although both are set here.
    TScopedEnv xdg("XDG_CONFIG_HOME", (dir.Path() + "xdg").c_str());
    EXPECT_EQ(OrvoConfigDir(), dir.Path() + "xdg/OrvoAnalyser/");
    EXPECT_EQ(OrvoAppConfigDir(), dir.Path() + "xdg/" + OrvoProgramName() + "/");
  }
  {
    TScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    const std::string config = dir.Path() + "home/.config/OrvoAnalyser/";
    EXPECT_EQ(OrvoConfigDir(), config);
    EXPECT_EQ(OrvoAppConfigDir(), dir.Path() + "home/.config/" + OrvoProgramName() + "/");
    EXPECT_FALSE(fs::exists(config));  // not created by asking
    // Asking for a program's data folder does create it, together with config as its parent. The
    // check that config is absent therefore has to come first.
    EXPECT_EQ(OrvoProgramDataDir("OrvoRoddier"), config + "OrvoRoddier/");
    EXPECT_TRUE(fs::is_directory(config + "OrvoRoddier"));
    EXPECT_EQ(OrvoProgramDataDir(), config + OrvoProgramName() + "/");
    EXPECT_EQ(OrvoLegacyConfigDir("Vendral"), dir.Path() + "home/.config/Vendral/");
    EXPECT_EQ(OrvoDocumentsDir(), dir.Path() + "home/Documents/");
    EXPECT_EQ(OrvoDefaultDataDir(), dir.Path() + "home/Documents/OrvoAnalyser/");
    EXPECT_EQ(OrvoSettingsFileName(), config + "OrvoAnalyser.cfg");
    EXPECT_EQ(OrvoProgramConfigFile("OrvoRoddier"), config + "OrvoRoddier.cfg");
  }
  {
    TScopedEnv env("ORVO_CONFIG_DIR", "/a/b/OrvoAnalyser");
    // The legacy folder is a sibling of the suite's folder: the last part, OrvoAnalyser, is
    // exchanged for Vendral.
    EXPECT_EQ(OrvoLegacyConfigDir("Vendral"), "/a/b/Vendral/");
    EXPECT_EQ(OrvoAppConfigDir(), dir.Path() + "home/.config/" + OrvoProgramName() + "/");  // not moved by the suite's folder
  }
}

TEST(OrvoPlatformTest, TakeOverCopiesTheFirstExistingCandidateOnce) {
  TTempDir dir;
  // Neither new/ nor deeper/ exists, so taking over has to create the parent folders too.
  const std::string target = dir.File("new/deeper/FrameCalibration.ini");
  WriteWholeFile(dir.File("old1.ini"), "first");
  WriteWholeFile(dir.File("old2.ini"), "second");
  fs::create_directory(dir.File("folder.ini"));
  // The entries before old1.ini are all passed over: an empty name, a missing file, a folder and
  // the target itself.
  const std::vector<std::string> candidates = {"", dir.File("missing.ini"), dir.File("folder.ini"), target,
                                               dir.File("old1.ini"), dir.File("old2.ini")};
  // The result names the candidate that was copied. An empty result means that nothing was copied,
  // whether the target was already there or no candidate fitted.
  EXPECT_EQ(OrvoTakeOverFile(target, candidates), dir.File("old1.ini"));
  EXPECT_EQ(ReadWholeFile(target), "first");
  // The target exists now: nothing is copied again.
  WriteWholeFile(target, "mine");
  EXPECT_EQ(OrvoTakeOverFile(target, {dir.File("old2.ini")}), "");
  EXPECT_EQ(ReadWholeFile(target), "mine");
  EXPECT_EQ(OrvoTakeOverFile("", {dir.File("old2.ini")}), "");
  EXPECT_EQ(OrvoTakeOverFile(dir.File("x.ini"), {}), "");
  // The same file under another spelling is not a candidate.
  EXPECT_EQ(OrvoTakeOverFile(dir.File("self.ini"), {dir.File("sub/../self.ini")}), "");
}

TEST(OrvoPlatformTest, TakeOverStopsAtAnUnreadableCandidate) {
  TTempDir dir;
  const std::string target = dir.File("target.ini");
  // A pipe exists but gives no file to copy (and must not block the program);
  // unlike a mode-000 file it is unreadable for root too.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  WriteWholeFile(dir.File("good.ini"), "good");
  // A candidate that exists but cannot be read ends the search. Falling through to good.ini would
  // hide the problem behind other content.
  EXPECT_EQ(OrvoTakeOverFile(target, {dir.File("pipe"), dir.File("good.ini")}), "");
  EXPECT_FALSE(fs::exists(target));
  if (::geteuid() != 0) {
    WriteWholeFile(dir.File("locked.ini"), "x");
    ::chmod(dir.File("locked.ini").c_str(), 0);
    EXPECT_EQ(OrvoTakeOverFile(target, {dir.File("locked.ini"), dir.File("good.ini")}), "");
    EXPECT_FALSE(fs::exists(target));
  }
  // A dangling link at the target is not replaced either.
  fs::create_symlink(dir.File("nowhere"), dir.File("link.ini"));
  // fs::exists follows links and reports a dangling one as missing, so the link itself has to be
  // looked at. Copying through it would create the file "nowhere".
  EXPECT_EQ(OrvoTakeOverFile(dir.File("link.ini"), {dir.File("good.ini")}), "");
  EXPECT_FALSE(fs::exists(dir.File("nowhere")));
}

TEST(OrvoPlatformTest, CommitRenamesOverTheTarget) {
  TTempDir dir;
  const std::string target = dir.File("result.ini");
  WriteWholeFile(target, "old");
  WriteWholeFile(target + ".tmp", "new");
  // Starts with old text to show that a successful commit clears it.
  std::string error = "stale";
  EXPECT_TRUE(OrvoCommitFile(target + ".tmp", target, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadWholeFile(target), "new");
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // The first commit has used up the temporary file, so a second one fails, names the missing file
  // and leaves the target as it was.
  EXPECT_FALSE(OrvoCommitFile(target + ".tmp", target, error));
  EXPECT_EQ(error, "cannot write " + target + ".tmp");
  EXPECT_EQ(ReadWholeFile(target), "new");

  // Without the flush: the same rename and the same failures.
  WriteWholeFile(target + ".tmp", "newer");
  EXPECT_TRUE(OrvoCommitFile(target + ".tmp", target, error, false));
  EXPECT_EQ(error, "");
  EXPECT_EQ(ReadWholeFile(target), "newer");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_FALSE(OrvoCommitFile(target + ".tmp", target, error, false));
  EXPECT_EQ(error, "cannot write " + target + ".tmp");
}

TEST(OrvoPlatformTest, FailedCommitLeavesTheTargetAndRemovesTheTemporaryFile) {
  TTempDir dir;
  // A folder that is not empty cannot be replaced by a file.
  const std::string folder = dir.File("busy");
  fs::create_directory(folder);
  WriteWholeFile(folder + "/inside", "keep");
  WriteWholeFile(dir.File("busy.tmp"), "new");
  std::string error;
  // The temporary file is deleted after a failed rename as well, so a caller who wants to try
  // again has to write it anew.
  EXPECT_FALSE(OrvoCommitFile(dir.File("busy.tmp"), folder, error));
  EXPECT_EQ(error, "cannot replace " + folder);
  EXPECT_FALSE(fs::exists(dir.File("busy.tmp")));
  EXPECT_EQ(ReadWholeFile(folder + "/inside"), "keep");

  // A file target on another file system (rename cannot cross it).
  struct stat a {}, b {};
  // The device numbers tell whether the two folders lie on different file systems. Where they do
  // not, or /dev/shm is missing, this part is skipped without a message.
  if (::stat(dir.Path().c_str(), &a) == 0 && ::stat("/dev/shm", &b) == 0 && a.st_dev != b.st_dev) {
    const std::string target = dir.File("set.roddierset");
    const std::string original = "[Stamp]\nMethod=pair\n";
    WriteWholeFile(target, original);
    // The process id keeps test programs that run at the same time from sharing this name.
    const std::string temp = "/dev/shm/orvo-commit-" + std::to_string(::getpid()) + ".tmp";
    WriteWholeFile(temp, "partial");
    EXPECT_FALSE(OrvoCommitFile(temp, target, error));
    EXPECT_EQ(error, "cannot replace " + target);
    // The commit must not fall back to copying into the target, since an interrupted copy would
    // leave it half written.
    EXPECT_EQ(ReadWholeFile(target), original);
    EXPECT_FALSE(fs::exists(temp));
  }
}

TEST(OrvoPlatformTest, ACommittedFileReplacesItsTargetInOneStep) {
  TTempDir dir;
  const std::string target = dir.File("protocol.txt");
  std::string error = "stale";
  // A temporary file of an earlier crash goes; no other file appears.
  WriteWholeFile(target + ".tmp", "crashed");
  // The texts differ in length, and the last is shorter than the one before it, so appended or
  // left-over bytes would show.
  for (const char* text : {"first\n", "second, longer\n", ""}) {
    EXPECT_TRUE(OrvoWriteCommittedFile(target, text, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(ReadWholeFile(target), text);
    // One entry in the folder means that the target is there and the temporary file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 1);
  }
  EXPECT_TRUE(OrvoWriteCommittedFile(target, "unflushed", error, false));
  EXPECT_EQ(ReadWholeFile(target), "unflushed");

  // A folder under the name cannot be replaced; a missing folder cannot be
  // written into, and the reason says why.
  fs::create_directory(dir.File("busy"));
  WriteWholeFile(dir.File("busy/inside"), "keep");
  EXPECT_FALSE(OrvoWriteCommittedFile(dir.File("busy"), "x", error));
  EXPECT_EQ(error, "cannot replace " + dir.File("busy"));
  EXPECT_EQ(ReadWholeFile(dir.File("busy/inside")), "keep");
  EXPECT_FALSE(OrvoWriteCommittedFile(dir.File("none/x.txt"), "x", error));
  // The message names the .tmp file, as that is the one being created when the folder turns out to
  // be missing.
  EXPECT_EQ(error, "cannot write " + dir.File("none/x.txt.tmp") + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.File("busy.tmp")));
}

// A write that fails part-way (here beyond the file size limit, as on a full
// disk) leaves the old file and nothing else, with the system's reason.
TEST(OrvoPlatformTest, ACommittedFileThatCannotBeWrittenLeavesTheOldOne) {
  TTempDir dir;
  const std::string target = dir.File("wavefront.wft");
  WriteWholeFile(target, "old");
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error instead, so this has to come before the limit is
  // lowered.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered; a process may raise it again up to the unchanged hard limit
  // without special rights. The 5000 bytes written below cannot fit into 1000.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  // The result is kept and checked only after the limit is restored, because test output that goes
  // to a file would be subject to the same limit.
  const bool written = OrvoWriteCommittedFile(target, std::string(5000, 'x'), error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, "cannot write " + target + ".tmp: File too large");
  EXPECT_EQ(ReadWholeFile(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), {}), 1);
}

TEST(OrvoPlatformTest, FilterGetsUpperCaseVariants) {
  struct Case { const char* filter; const char* expected; };
  // Between the bars, descriptions and pattern lists take turns. In a list each pattern is
  // followed by its upper-case form, unless that is the same text, as for "*" and "*.FITS".
  for (const Case& c : {
           Case{"Images|*.png", "Images|*.png;*.PNG"},
           Case{"FITS|*.fits;*.fit|All|*", "FITS|*.fits;*.FITS;*.fit;*.FIT|All|*"},
           Case{"fits files|*.FITS", "fits files|*.FITS"},  // descriptions untouched, no doubles
           Case{"A b|*.x ;*.y", "A b|*.x ;*.X ;*.y;*.Y"},  // only "|" and ";" split
           Case{"", ""},
           Case{"Desc", "Desc"},
       })
    EXPECT_EQ(OrvoCaseInsensitiveFilter(c.filter), c.expected) << c.filter;
}

TEST(OrvoPlatformTest, ProgramNameFollowsTheSuiteTable) {
  struct Case { const char* path; const char* expected; };
  // Folder and extension are removed first. A suite name in any letter case then comes back in its
  // fixed spelling, another name stays as it is, and an empty path gives OrvoAnalyser.
  for (const Case& c : {Case{"/opt/x/orvoroddier", "OrvoRoddier"}, Case{"ORVOANALYSER.exe", "OrvoAnalyser"},
                        Case{"/usr/bin/MyTool", "MyTool"}, Case{"/usr/bin/tool.sh", "tool"},
                        Case{"", "OrvoAnalyser"}})
    EXPECT_EQ(OrvoProgramNameOf(c.path), c.expected) << c.path;
  // Holds as long as the test program's file name is not a suite name in different letter case.
  EXPECT_EQ(OrvoProgramName(), fs::path(OrvoExeFile()).stem().string());
  EXPECT_EQ(OrvoExeDir(), fs::path(OrvoExeFile()).parent_path().string() + "/");
}

TEST(OrvoPlatformTest, VersionRecordIsFoundInThePrograms) {
  EXPECT_EQ(OrvoApplicationVersion(), ORVO_TEST_FILE_VERSION);
  TTempDir dir;
  EXPECT_EQ(OrvoFileVersion(dir.File("missing")), "");
  // A folder gives an empty version just like a missing file, not an error.
  EXPECT_EQ(OrvoFileVersion(dir.Path()), "");
  // Built at run time: a literal record here would be found in this program.
  const std::string tag = std::string("Orvo") + "Version" + "Record";
  // A record is byte 1, the tag, byte 2, "Key=value" and byte 3. The framing bytes are separate
  // literals because a hex escape takes in any hex digits that follow it.
  auto record = [&](const std::string& body) { return '\x01' + tag + '\x02' + body + '\x03'; };
  WriteWholeFile(dir.File("plain"), tag + " FileVersion=9.9 but no framing");
  EXPECT_EQ(OrvoFileVersion(dir.File("plain")), "");
  // An unterminated or binary record is passed over; a record across the
  // reader's chunk boundary is found.
  std::string big = '\x01' + tag + '\x02' + "FileVersion=" + std::string(3, '\0') + "junk";
  // Fills up to 1048566 bytes, 10 short of 1 MiB. Byte 1 and the first nine letters of the tag
  // then lie before that mark and the rest of the record behind it.
  big += std::string((1 << 20) - 10 - big.size(), 'x');
  big += record("FileVersion= 2.3.4.5 ");
  WriteWholeFile(dir.File("big"), big);
  // The blanks around the value in the record are trimmed.
  EXPECT_EQ(OrvoFileVersion(dir.File("big")), "2.3.4.5");
  // Each key has records of its own; a file may hold one key and not another.
  WriteWholeFile(dir.File("product"), "head" + record("ProductVersion=1.2 beta") + "tail");
  EXPECT_EQ(OrvoFileVersion(dir.File("product")), "");
  EXPECT_EQ(OrvoVersionValue(dir.File("product"), "ProductVersion"), "1.2 beta");
  WriteWholeFile(dir.File("both"), record("ProductVersion=7") + record("FileVersion=8.0.0.1"));
  // The FileVersion record comes second here, so the search has to go on past a complete record
  // with another key.
  EXPECT_EQ(OrvoVersionValue(dir.File("both"), "FileVersion"), "8.0.0.1");
  EXPECT_EQ(OrvoVersionValue(dir.File("both"), "ProductVersion"), "7");
  EXPECT_EQ(OrvoVersionValue(dir.File("both"), ""), "");
  EXPECT_EQ(OrvoVersionValue(OrvoExeFile(), "FileVersion"), ORVO_TEST_FILE_VERSION);
}

TEST(OrvoPlatformTest, HelpFolderAndUserGuide) {
  const std::string exeDir = OrvoExeDir();
  // Which folder applies depends on where the test program lies, so the expectation is worked out
  // from the disk. The expanded path ends without a slash, which is why one is added.
  const std::string expected = fs::is_directory(exeDir + "Help")
                                   ? exeDir + "Help/"
                                   : OrvoExpandFileName(exeDir + "../Resources/Help") + "/";
  EXPECT_EQ(OrvoHelpDir(), expected);
  EXPECT_EQ(OrvoUserGuideFile("OrvoRoddier"), expected + "OrvoRoddier-UserGuide.pdf");
}

// The build tree's Resources/Help/ beside bin/, an installed tree's
// share/OrvoRoddier/Help/, and a Help/ folder beside the program before both.
TEST(OrvoPlatformTest, HelpFolderOfTheBuildAndOfAnInstalledTree) {
  TTempDir dir;
  const std::string bin = dir.File("bin/");
  fs::create_directories(bin);
  EXPECT_EQ(OrvoHelpDirOf(bin), dir.File("Resources/Help/"));  // also when it is missing
  // The program folder may be given with or without its trailing slash.
  EXPECT_EQ(OrvoHelpDirOf(dir.File("bin")), dir.File("Resources/Help/"));
  // From here on folders are added in rising order of precedence while the earlier ones stay, so
  // these steps cannot be reordered.
  fs::create_directories(dir.File("share/OrvoRoddier/Help"));
  EXPECT_EQ(OrvoHelpDirOf(bin), dir.File("share/OrvoRoddier/Help/"));
  fs::create_directories(dir.File("bin/Help"));
  EXPECT_EQ(OrvoHelpDirOf(bin), dir.File("bin/Help/"));

  // These two only join text: the ".." stays in the result and the folders need not exist.
  EXPECT_EQ(OrvoInstalledLibDir("/opt/orvo/bin/"), "/opt/orvo/bin/../lib/");
  EXPECT_EQ(OrvoInstalledDataDir("/opt/orvo/bin"), "/opt/orvo/bin/../share/OrvoRoddier/");
}

TEST(OrvoPlatformTest, LibRawCandidatesStartBesideTheProgramAndOneLoadsHere) {
  const std::vector<std::string> list = OrvoLibRawCandidates();
  ASSERT_FALSE(list.empty());
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(list.front().rfind(OrvoExeDir(), 0), 0u);
  EXPECT_EQ(list.back(), "libraw.so");
  bool loaded = false;
  for (const std::string& path : list) {
    // A bare name has no slash and goes straight to dlopen, which searches the system's library
    // folders. Full paths that do not exist are skipped.
    if (path.find('/') != std::string::npos && !fs::exists(path)) continue;
    // Kept mapped, so that a leak checker can still name the library.
    if (void* h = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE)) {
      // The loop ends at the first library that loads, so a library without this symbol fails the
      // test even if a later one has it.
      loaded = ::dlsym(h, "libraw_version") != nullptr;
      ::dlclose(h);
      break;
    }
  }
  EXPECT_TRUE(loaded) << "no LibRaw of the list loads (package libraw-dev)";
}

TEST(OrvoPlatformTest, LoadAddressIsTheMainProgramsHeader) {
  Dl_info info{};
  // dladdr reports the module that contains the function. That is the main program only while the
  // function is linked into it and not into a shared library.
  ASSERT_NE(::dladdr(reinterpret_cast<void*>(&OrvoImageLoadAddress), &info), 0);
  EXPECT_EQ(OrvoImageLoadAddress(), reinterpret_cast<uint64_t>(info.dli_fbase));
}

TEST(OrvoPlatformTest, FileFacts) {
  TTempDir dir;
  const std::string file = dir.File("a.txt");
  // Holds a CRLF, plain LFs, a lone CR, an empty line and a last line without an ending: 5 + 4 + 6
  // + 5 + 1 + 3 = 24 bytes.
  WriteWholeFile(file, "one\r\ntwo\nthree\rfour\n\nsix");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The stamp is seconds, a dot, nanoseconds without leading zeros, a colon and the size.
  EXPECT_EQ(OrvoFileChangeStamp(file), std::to_string(st.st_mtim.tv_sec) + "." +
                                           std::to_string(st.st_mtim.tv_nsec) + ":24");
  const double seconds = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
  // The time is counted in days: 43200 seconds, half a day, give 25569.5.
  EXPECT_NEAR(OrvoFileTimeUTC(file), seconds / 86400.0 + 25569.0, 1e-9);
  EXPECT_EQ(OrvoFileChangeStamp(dir.Path()), "");
  EXPECT_TRUE(OrvoFileExists(file));
  EXPECT_FALSE(OrvoFileExists(dir.Path()));
  EXPECT_FALSE(OrvoFileExists(dir.File("none")));
  EXPECT_FALSE(OrvoFileExists(""));
  EXPECT_EQ(OrvoFileTimeUTC(dir.File("none")), 0.0);
  std::vector<std::string> lines;
  ASSERT_TRUE(OrvoReadSharedFile(file, lines));
  // CRLF counts as one line break, so no empty line appears after "one", while the real empty line
  // is kept.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", "", "six"}));
  EXPECT_FALSE(OrvoReadSharedFile(dir.File("none"), lines));

  EXPECT_TRUE(OrvoIsAbsolutePath("/x"));
  EXPECT_FALSE(OrvoIsAbsolutePath("x/y"));
  EXPECT_FALSE(OrvoOnWindows() || OrvoOnMacOS() || OrvoInStorePackage());
  EXPECT_EQ(OrvoPlatformName(), "Linux " + OrvoBuildCpu());
  EXPECT_EQ(OrvoExeExt(), "");
  // The path is worked out as text, so it need not exist. A trailing slash is kept if there was
  // one; "/a/b/.." has none and gives "/a".
  EXPECT_EQ(OrvoExpandFileName("/a/./b/../c/"), "/a/c/");
  EXPECT_EQ(OrvoExpandFileName("/a/b/.."), "/a");
  EXPECT_EQ(OrvoExpandFileName(""), "");
}

TEST(OrvoPlatformTest, TempFolderIsPrivateAndNotTakenFromOthers) {
  TTempDir dir;
  TScopedEnv tmp("TMPDIR", dir.Path().c_str());
  const std::string mine = OrvoTempDir();
  // The effective user id in the name gives each user a separate folder within a shared TMPDIR.
  EXPECT_EQ(mine, dir.Path() + "OrvoRoddier-" + std::to_string(::geteuid()) + "/");
  struct stat st {};
  // lstat describes a link itself rather than what it points to, so a link in this place could not
  // pass for a folder.
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder of our own with the right mode is used again.
  EXPECT_EQ(OrvoTempDir(), mine);

  // Someone put a link under our name: it is not followed.
  TTempDir other;
  TScopedEnv tmp2("TMPDIR", other.Path().c_str());
  const std::string squatted = other.Path() + "OrvoRoddier-" + std::to_string(::geteuid());
  fs::create_directory(other.Path() + "victim");
  fs::create_directory_symlink(other.Path() + "victim", squatted);
  const std::string fresh = OrvoTempDir();
  EXPECT_NE(fresh, squatted + "/");
  // The replacement keeps the common prefix, so it can still be recognised, but has a different
  // ending.
  EXPECT_EQ(fresh.rfind(other.Path() + "OrvoRoddier-", 0), 0u);
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(OrvoTempDir(), fresh);  // the same fresh folder for the whole process
}

}  // namespace
