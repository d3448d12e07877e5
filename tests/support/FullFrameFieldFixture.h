/*
 * Gives each test a new TFullFrameForm on top of reset global state. SetUp redirects the
 * configuration folder and clears settings, results and the Zernike cache before it creates the
 * form; TearDown destroys the form before it resets the globals. Tests then either place stars
 * directly with StarsAt or load a pair of FITS files with LoadField, and read the selection
 * through Chosen.
 */
#pragma once
// A small star field for the full-frame window's tests, and a fixture with
// the window configured for it (small SOR and Zernike settings).
#include <gtest/gtest.h>

#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "FullFrameFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "PairSimulator.h"
#include "ResultsUnit.h"
#include "RoddierCore.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

class FullFrameFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    // Comes first so that the initialisation below already runs with the temporary folder.
    OrvoSetConfigDirOverride(config.Path());
    FrameCalibrationInit();
    SetScreenPixelsPerInch(96);
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    ClearZernikeBasisCache();
    TMultiFrameOptions options = DefaultMultiFrameOptions();
    options.Iterations = 400;
    options.ZernikeOrder = 4;
    TRoddierInstrument instrument = TPairSimulation().Instrument;
    instrument.DefocusMm = 0;  // from each disc
    form = TFullFrameForm::CreateConfigured(nullptr, instrument, 1, options, 0.0);
  }
  void TearDown() override {
    form.reset();
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
    ResetRoddierSettings();
    ClearZernikeBasisCache();
  }

  // Stars at normalised field positions of a 201 x 101 INTRA image.
  void StarsAt(const std::vector<std::pair<double, double>>& xy) {
    form->IntraImage = CreateImage(201, 101, 0.0);
    form->Stars.clear();
    for (const auto& [x, y] : xy) {
      TFullFrameStar s;
      // The image centre is (100, 50), so -1 to 1 spans the image exactly: (0.5, -1) lands on
      // pixel (150, 0).
      s.IntraX = 100 + 100 * x;
      s.IntraY = 50 + 50 * y;
      s.IntraRadius = 5;
      form->Stars.push_back(s);
    }
  }
  std::vector<int> Chosen() const {
    std::vector<int> chosen;
    for (std::size_t i = 0; i < form->Stars.size(); ++i) {
      const TFullFrameStar& s = form->Stars[i];
      // The flag and the status must agree for every star, chosen or not.
      EXPECT_EQ(s.Selected, s.Status == ffsSelected);
      if (s.Selected) chosen.push_back(static_cast<int>(i));
    }
    return chosen;
  }
  // With extraEmpty set, dx and dy are ignored. A failed ASSERT leaves only this method, and the
  // calling test continues.
  void LoadField(int dx, int dy, bool extraEmpty = false) {
    ASSERT_TRUE(WriteFitsImage(data.File("i.fit"), FullFrameField(0, 0, 1)));
    ASSERT_TRUE(WriteFitsImage(data.File("e.fit"),
                               extraEmpty ? FullFrameField(-1000, 0, 2) : FullFrameField(dx, dy, 2)));
    form->LoadFiles(QString::fromStdString(data.File("i.fit")), QString::fromStdString(data.File("e.fit")));
  }

  TTempDir config;
  TTempDir data;
  std::unique_ptr<TFullFrameForm> form;
};
