/*
 * Checks the about box at three levels: reading a version out of a file's bytes, the backend line
 * as the compute settings change, and the modal run from the main form's menu. The backend choice
 * depends on environment variables, a loaded library and a precision setting, all process-wide, so
 * the fixture resets them before and after each test. Within a test, the settings are changed
 * while the box is hidden and the label is read after the next show.
 */
#include "uAbout.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeLibraries.h"
#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "OrvoPlatform.h"
#include "RoddierCudaBackend.h"
#include "TestSupport.h"

namespace {

class AboutBox : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_GPU_PRECISION"}) unsetenv(v);
    RoddierCudaUnload();
    RoddierGpuSetPrecision(rgpFP32);
  }
  void TearDown() override {
    RoddierCudaUnload();
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU"}) unsetenv(v);
    RoddierGpuSetPrecision(rgpFP32);
  }
};

TEST_F(AboutBox, VersionComesFromTheVersionRecord) {
  TTempDir dir;
  const std::string tag = std::string("Orvo") + "Version" + "Record";
  auto record = [&](const std::string& body) { return '\x01' + tag + '\x02' + body + '\x03'; };
  WriteWholeFile(dir.File("none"), "an executable without version information");
  EXPECT_EQ(TAbout::VersionOfFile(dir.File("none")), "not specified");
  EXPECT_EQ(TAbout::VersionOfFile(dir.File("missing")), "not specified");
  // A FileVersion of blanks counts as absent, so the ProductVersion is used, with its outer blanks
  // trimmed.
  WriteWholeFile(dir.File("product"), record("FileVersion=   ") + record("ProductVersion= 2.1 beta "));
  EXPECT_EQ(TAbout::VersionOfFile(dir.File("product")), "2.1 beta");
  // FileVersion wins although it stands second in the file, so the choice does not follow the
  // order of the records.
  WriteWholeFile(dir.File("both"), record("ProductVersion=2.1") + record("FileVersion=2.1.0.7"));
  EXPECT_EQ(TAbout::VersionOfFile(dir.File("both")), "2.1.0.7");
  // This program carries the record compiled into every program.
  const QString own = QString::fromStdString(OrvoFileVersion(OrvoExeFile()));
  ASSERT_FALSE(own.isEmpty());
  EXPECT_EQ(TAbout::GetApplicationVersion(), own);
  TAbout about;
  EXPECT_EQ(about.LabelVersion->text(), "Program version: " + own);
  EXPECT_EQ(about.windowTitle(), "About");
  EXPECT_EQ(about.Label1->text(), "OrvoRoddier");
  EXPECT_TRUE(about.Label1->font().bold());
  EXPECT_EQ(about.BitBtn1->text(), "Close");
  EXPECT_EQ(about.LabelBackend->text(), "Compute backend:");  // set when shown
}

TEST_F(AboutBox, BackendLineIsTakenEachTimeTheBoxIsShown) {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  TAbout about;
  about.show();
  EXPECT_EQ(about.LabelBackend->text(), "Compute backend: CPU (libfftw3), FP64");
  about.hide();
  unsetenv("RODDIER_FORCE_CPU");
  // Unloading drops the earlier backend state, so the next show works from the library named
  // below.
  RoddierCudaUnload();
  setenv("RODDIER_CUDA_LIBRARY", FAKE_KESTREL_NO_FP64, 1);
  RoddierGpuSetPrecision(rgpFP64);
  about.show();
  EXPECT_TRUE(RoddierGpuFP64Missing());
  EXPECT_EQ(about.LabelBackend->text().toStdString(),
            "Compute backend: " + RoddierGpuStatusText() + "  - FP64 not available on the GPU");
  SaveScreenshot(&about, QStringLiteral("About"));
  about.hide();
  RoddierGpuSetPrecision(rgpFP32);
  about.show();
  EXPECT_EQ(about.LabelBackend->text(), "Compute backend: GPU (Vulkan), FP32");
  SaveScreenshot(&about, QStringLiteral("About_fp32"));
}

TEST_F(AboutBox, HelpMenuShowsTheBoxModally) {
  TTempDir config;
  setenv("ORVO_CONFIG_DIR", config.Path().c_str(), 1);
  setenv("RODDIER_FORCE_CPU", "1", 1);
  TMainForm form;
  // Declared after its parent form, the box is destroyed first and leaves the parent's child list;
  // the other way round the form would delete a stack object.
  TAbout about(&form);
  About = &about;
  bool wasShown = false;
  // Queued before the trigger, which blocks while the modal box is open; the click inside the
  // callback ends that wait.
  QTimer::singleShot(50, &about, [&] {
    wasShown = about.isVisible() && about.isModal();
    about.BitBtn1->click();
  });
  form.mnAbout->trigger();
  // The global pointer is cleared before the local box goes out of scope.
  About = nullptr;
  EXPECT_TRUE(wasShown);
  EXPECT_EQ(about.result(), QDialog::Accepted);
  EXPECT_EQ(about.LabelBackend->text(), "Compute backend: CPU (libfftw3), FP64");
}

}  // namespace
