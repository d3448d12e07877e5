#pragma once
// A test of the main window: a fresh window per test, with a configuration
// folder of its own (the wisdom and settings files of tests running at the
// same time stay apart).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "TestSupport.h"

class TMainFormTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override {
    setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
    form_ = std::make_unique<TMainForm>();
  }
  void TearDown() override { form_.reset(); }

  TTempDir config_;
  std::unique_ptr<TMainForm> form_;
};
