// The installed tree: this build installed with "cmake --install" into a
// fresh prefix holds every piece in its folder, the program started from
// there runs the sample job on the installed backend library, and a program
// of the suite builds against the installed suite image library through
// find_package. One install serves every case (the test runs as one process).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "GpuTestSupport.h"
#include "OrvoPlatform.h"
#include "PdfTestSupport.h"
#include "TestSupport.h"
#include "vk_device.h"

namespace {

namespace fs = std::filesystem;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::string ReadFile(const std::string& path) {
  std::string text;
  OrvoReadWholeFile(path, text);
  return text;
}

class InstallTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = std::make_unique<TTempDir>();
    prefix_ = scratch_->File("prefix/");
    install_ = RunTool(ShellQuote(ORVO_CMAKE_COMMAND) + " --install " + ShellQuote(ORVO_BUILD_DIR) + " --prefix " +
                       ShellQuote(prefix_));
  }
  static void TearDownTestSuite() { scratch_.reset(); }

  void SetUp() override { ASSERT_EQ(install_.ExitCode, 0) << install_.Output; }

  static std::string Installed(const std::string& relative) { return prefix_ + relative; }

  static std::unique_ptr<TTempDir> scratch_;
  static std::string prefix_;  // ends in "/"
  static TToolResult install_;
};

std::unique_ptr<TTempDir> InstallTree::scratch_;
std::string InstallTree::prefix_;
TToolResult InstallTree::install_;

TEST_F(InstallTree, HoldsEveryPieceInItsFolder) {
  const std::string bin = ORVO_INSTALL_BINDIR "/", lib = ORVO_INSTALL_LIBDIR "/";
  EXPECT_TRUE(IsExecutableFile(Installed(bin + "OrvoRoddier")));
  EXPECT_TRUE(OrvoFileExists(Installed(lib + "libvantor_kestrel.so")));
  const std::string probe = Installed(ORVO_INSTALL_PROBEDIR "/roddier_vulkan_probe");
  EXPECT_TRUE(IsExecutableFile(probe));
  // The library starts the probe it finds from its own folder.
  const std::string found = rv::find_probe(Installed(ORVO_INSTALL_LIBDIR));
  std::error_code ec;
  EXPECT_TRUE(!found.empty() && fs::equivalent(found, probe, ec)) << found;

  // The suite image library: the shared library under its link name, every
  // header of the folder and the package files.
  EXPECT_TRUE(OrvoFileExists(Installed(lib + "libOrvoSuiteImaging.so")));
  EXPECT_TRUE(OrvoFileExists(Installed(lib + "libOrvoSuiteImaging.so.1")));
  for (const fs::directory_entry& entry : fs::directory_iterator(ORVO_SOURCE_DIR "/suite_imaging")) {
    if (entry.path().extension() != ".h") continue;
    EXPECT_TRUE(
        OrvoFileExists(Installed(ORVO_INSTALL_INCLUDEDIR "/OrvoSuiteImaging/") + entry.path().filename().string()))
        << entry.path();
  }
  // It exports what its headers declare, the core's image routines among
  // them, and keeps the rest of the core it carries to itself.
  const TToolResult symbols = RunTool("nm -DC --defined-only " + ShellQuote(Installed(lib + "libOrvoSuiteImaging.so")));
  ASSERT_EQ(symbols.ExitCode, 0) << symbols.Output;
  for (const char* exported : {" LoadOrvoRaw(", " WriteXisf(", " CreateImage(", " TOrvoIniFile::ReadString"})
    EXPECT_NE(symbols.Output.find(exported), std::string::npos) << exported;
  EXPECT_EQ(symbols.Output.find(" LoadFitsImage("), std::string::npos);
  for (const char* file :
       {"OrvoSuiteImagingConfig.cmake", "OrvoSuiteImagingConfigVersion.cmake", "OrvoSuiteImagingTargets.cmake"})
    EXPECT_TRUE(OrvoFileExists(Installed(ORVO_INSTALL_CMAKEDIR "/") + file)) << file;

  // The desktop entry names the program and its icon, which is there in
  // every size the entry's desktop may ask for.
  const std::string desktop = Installed(ORVO_INSTALL_DATA "/applications/OrvoRoddier.desktop");
  const std::string entry = ReadFile(desktop);
  for (const char* line : {"\nName=OrvoRoddier\n", "\nExec=OrvoRoddier %f\n", "\nIcon=OrvoRoddier\n",
                           "\nCategories=Science;Astronomy;\n", "\nType=Application\n"})
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  const std::string icons = Installed(ORVO_INSTALL_DATA "/icons/hicolor/");
  for (const char* icon :
       {"scalable/apps/OrvoRoddier.svg", "48x48/apps/OrvoRoddier.png", "256x256/apps/OrvoRoddier.png"})
    EXPECT_TRUE(OrvoFileExists(icons + icon)) << icon;
  if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
    const TToolResult validate = RunTool("desktop-file-validate " + ShellQuote(desktop));
    EXPECT_EQ(validate.ExitCode, 0) << validate.Output;
    EXPECT_EQ(validate.Output, "");
  }
}

TEST_F(InstallTree, TheProgramFindsItsGuide) {
  // Help > User guide of the installed program opens this file.
  const std::string helpDir = OrvoHelpDirOf(Installed(ORVO_INSTALL_BINDIR "/"));
  std::error_code ec;
  EXPECT_TRUE(fs::equivalent(helpDir, Installed(ORVO_INSTALL_HELPDIR), ec)) << helpDir;
  const std::string guide = helpDir + "OrvoRoddier-UserGuide.pdf";
  ASSERT_TRUE(OrvoFileExists(guide));
  EXPECT_GT(PdfPageCount(guide), 0);  // a PDF that poppler reads
  EXPECT_EQ(ReadFile(guide), ReadFile(ORVO_BUILD_DIR "/Resources/Help/OrvoRoddier-UserGuide.pdf"));
}

TEST_F(InstallTree, TheProgramRunsTheSampleJobOnTheInstalledBackend) {
  const std::string out = scratch_->File("job/");
  std::string env =
      "env -u RODDIER_CUDA_LIBRARY -u RODDIER_FORCE_CPU -u RODDIER_GPU_PRECISION"
      " QT_QPA_PLATFORM=offscreen ORVO_CONFIG_DIR=" +
      ShellQuote(scratch_->File("config")) + " XDG_RUNTIME_DIR=" + ShellQuote(scratch_->Path());
  const bool lavapipe = !LavapipeDriverFile().empty();
  if (lavapipe) {
    // The library keeps its Vulkan device for the process and the program
    // unloads the library as it ends, so a leak checker finds the device
    // unreachable then (in the sanitizer build).
    env += " VK_DRIVER_FILES=" + ShellQuote(LavapipeDriverFile()) +
           " RODDIER_VULKAN_DEVICE=0 ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\"";
  }
  const TToolResult job = RunTool(env + " timeout 300 " + ShellQuote(Installed(ORVO_INSTALL_BINDIR "/OrvoRoddier")) +
                                  " " + ShellQuote("--job=" ORVO_SOURCE_DIR "/samples/sample.roddierset") + " " +
                                  ShellQuote("--out=" + out) + " --batch");
  ASSERT_EQ(job.ExitCode, 0) << job.Output;
  EXPECT_NE(ReadFile(out + "result.ini").find("\nStatus=ok\n"), std::string::npos) << ReadFile(out + "result.ini");
  // The SOR solve ran in the library of the prefix: the only one the
  // installed program can reach.
  if (lavapipe) {
    EXPECT_NE(ReadFile(out + "protocol.txt").find("used GPU (Vulkan)"), std::string::npos)
        << ReadFile(out + "protocol.txt");
  }
}

TEST_F(InstallTree, AProgramBuildsAgainstTheInstalledSuiteLibrary) {
  const std::string build = scratch_->File("consumer");
  const TToolResult configure =
      RunTool(ShellQuote(ORVO_CMAKE_COMMAND) + " -S " + ShellQuote(ORVO_SOURCE_DIR "/tests/install/consumer") + " -B " +
              ShellQuote(build) + " -G " + ShellQuote(ORVO_CMAKE_GENERATOR) + " -DCMAKE_MAKE_PROGRAM=" +
              ShellQuote(ORVO_MAKE_PROGRAM) + " -DCMAKE_CXX_COMPILER=" + ShellQuote(ORVO_CXX_COMPILER) +
              " -DCMAKE_CXX_FLAGS=" + ShellQuote(ORVO_CONSUMER_FLAGS) + " -DCMAKE_EXE_LINKER_FLAGS=" +
              ShellQuote(ORVO_CONSUMER_FLAGS) + " -DCMAKE_PREFIX_PATH=" + ShellQuote(prefix_));
  ASSERT_EQ(configure.ExitCode, 0) << configure.Output;
  const TToolResult compile = RunTool(ShellQuote(ORVO_CMAKE_COMMAND) + " --build " + ShellQuote(build));
  ASSERT_EQ(compile.ExitCode, 0) << compile.Output;
  fs::create_directories(scratch_->File("consumer-files"));
  const TToolResult run =
      RunTool(ShellQuote(build + "/suite_consumer") + " " + ShellQuote(scratch_->File("consumer-files")));
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  EXPECT_NE(run.Output.find("all checks passed"), std::string::npos) << run.Output;
}

}  // namespace
