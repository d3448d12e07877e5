#pragma once
// A main window of its own per test, offscreen, on the CPU, with a config
// folder of its own, and helpers that write the images the tests load.
#include <QCoreApplication>
#include <QImage>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "FitsFixtures.h"
#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "RoddierSettings.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

class MainFormFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override {
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_GPU_PRECISION", "RODDIER_TEST_AUTOQUIT"}) unsetenv(v);
    setenv("RODDIER_FORCE_CPU", "1", 1);
    RoddierSettingsInit();
    setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
    form_ = std::make_unique<TMainForm>();
  }
  void TearDown() override {
    form_.reset();
    unsetenv("RODDIER_FORCE_CPU");
  }

  static void Settle() {
    for (int i = 0; i < 4; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }

  // A FITS file in the test's folder; returns its path.
  QString Fits(const std::string& name, const TDoubleImage& image) {
    const std::string path = files_.File(name);
    EXPECT_TRUE(WriteFitsImage(path, image)) << path;
    return QString::fromStdString(path);
  }

  // A 200 x 200 frame with a flat disc of the given diameter.
  static TDoubleImage Disc(double diameter, double cx = 99.5, double cy = 99.5, int size = 200) {
    TSyntheticDisc disc;
    disc.Width = disc.Height = size;
    disc.CenterX = cx;
    disc.CenterY = cy;
    disc.Radius = diameter / 2;
    return MakeSyntheticDisc(disc);
  }

  TTempDir config_, files_;
  std::unique_ptr<TMainForm> form_;
};
