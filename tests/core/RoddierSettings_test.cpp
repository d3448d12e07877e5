/*
 * Checks how environment variables become the global SOR settings: a test sets variables, calls
 * RoddierSettingsInit and reads the globals. Environment, locale and globals are shared by the
 * whole process, so the fixture clears its variables around each test and initialises again
 * afterwards. The last test instead passes a record read earlier, to separate reading the
 * environment from applying it.
 */
#include "RoddierSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedModel.h"
#include "RoddierEnvironment.h"
#include "TestSupport.h"

namespace {

class SettingsEnv : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override {
    // The variables must go before RoddierSettingsInit, which reads them; in the other order the
    // next test would inherit this one's settings. The locale is reset here because the omega test
    // leaves the comma locale on.
    Clear();
    UseClassicLocale();
    RoddierSettingsInit();
  }
  static void Clear() {
    unsetenv("RODDIER_SOR_EDGE");
    unsetenv("RODDIER_SOR_OMEGA");
    unsetenv("RODDIER_SOR_EDGE_INNER");
  }
};

TEST_F(SettingsEnv, DefaultsWithoutEnvironment) {
  // Values unlike the defaults, so the checks prove that the call rewrites settings and clears the
  // results of the last solve.
  SOREdgeFold = false;
  SORStopTolerance = 0.05;
  LastSORBackend = "x";
  LastSORIterations = 7;
  RoddierSettingsInit();
  EXPECT_TRUE(SORUseGPU);
  EXPECT_EQ(SORStopTolerance, 0.0);
  EXPECT_TRUE(SOREdgeFold);
  EXPECT_TRUE(SOREdgeRobust);
  EXPECT_TRUE(SOREdgeInner);
  EXPECT_EQ(SOREdgeMarginPx, 0.0);
  EXPECT_TRUE(SOROmegaAuto);
  EXPECT_EQ(SOROmegaAutoMax, 1.95);
  EXPECT_EQ(SOROmegaOverride, 0.0);
  EXPECT_EQ(LastSORBackend.load(), "");
  EXPECT_EQ(LastSORIterations, 0);
}

// The value is a mode with an optional margin after a colon. "fold:3,5" gives fold without robust
// and a margin of 3.5. An unknown or empty mode acts as robust, and a margin that is no number or
// overflows a double, like 1e999, becomes 0.
TEST_F(SettingsEnv, EdgeVariable) {
  struct Case {
    const char* value;
    bool fold, robust;
    double margin;
  } cases[] = {
      {"legacy", false, true, 0},    {"fold", true, false, 0},      {"robust", true, true, 0},
      {"Robust:7.5", true, true, 7.5}, {"legacy:5", false, true, 5}, {":8", true, true, 8},
      {"FOLDING:12", true, false, 12}, {"other", true, true, 0},    {"robust:abc", true, true, 0},
      {"fold:3,5", true, false, 3.5}, {"robust:1e999", true, true, 0},
  };
  for (const Case& c : cases) {
    setenv("RODDIER_SOR_EDGE", c.value, 1);
    RoddierSettingsInit();
    EXPECT_EQ(SOREdgeFold, c.fold) << c.value;
    EXPECT_EQ(SOREdgeRobust, c.robust) << c.value;
    EXPECT_EQ(SOREdgeMarginPx, c.margin) << c.value;
  }
}

TEST_F(SettingsEnv, OmegaVariableAcceptsBothSeparators) {
  UseCommaLocale();  // the reading must not depend on the process locale
  for (const char* v : {"1,8", "1.8"}) {
    setenv("RODDIER_SOR_OMEGA", v, 1);
    RoddierSettingsInit();
    EXPECT_DOUBLE_EQ(SOROmegaOverride, 1.8) << v;
    EXPECT_TRUE(SOROmegaAuto);
    EXPECT_EQ(SOROmegaSettingText(), "fixed 1.8000");
  }
  // Turns the automatic choice off without setting an override, so the text names no number.
  setenv("RODDIER_SOR_OMEGA", "LEGACY", 1);
  RoddierSettingsInit();
  EXPECT_FALSE(SOROmegaAuto);
  EXPECT_EQ(SOROmegaOverride, 0.0);
  EXPECT_EQ(SOROmegaSettingText(), "fixed (legacy)");
  setenv("RODDIER_SOR_OMEGA", "auto", 1);
  RoddierSettingsInit();
  EXPECT_TRUE(SOROmegaAuto);
  EXPECT_EQ(SOROmegaSettingText(), "auto (optimal for the mask, max 1.95)");
  for (const char* v : {"fast", "-1"}) {  // not a number, or not above 0: no override
    setenv("RODDIER_SOR_OMEGA", v, 1);
    RoddierSettingsInit();
    // Not an equality check, because a negative value may be stored as it is; only one above 0
    // acts as an override.
    EXPECT_LE(SOROmegaOverride, 0.0) << v;
    EXPECT_EQ(SOROmegaSettingText(), "auto (optimal for the mask, max 1.95)") << v;
  }
}

TEST_F(SettingsEnv, InnerEdgeOnlyByExactZero) {
  setenv("RODDIER_SOR_EDGE_INNER", "0", 1);
  RoddierSettingsInit();
  EXPECT_FALSE(SOREdgeInner);
  // "00" and " 0" would be zero if read as numbers, so the text itself has to be compared.
  for (const char* v : {"00", " 0", "1", "false"}) {
    setenv("RODDIER_SOR_EDGE_INNER", v, 1);
    RoddierSettingsInit();
    EXPECT_TRUE(SOREdgeInner) << v;
  }
}

// The module starts take the record the program read at its start: a
// variable changed after that read reaches them only through a new read.
TEST_F(SettingsEnv, ModuleStartsTakeTheEnvironmentRecord) {
  setenv("RODDIER_SOR_EDGE", "legacy", 1);
  setenv("RODDIER_DM_PIXEL_SUBSAMPLES", "5", 1);
  setenv("RODDIER_SOR_FORWARD", "3", 1);
  setenv("RODDIER_SOR_FORWARD_BLUR", "0,5", 1);
  const TRoddierEnvironment environment = ReadRoddierEnvironment();
  // Emptied before the starts below, so a start that looked at the environment again would yield
  // defaults and fail the checks. Clear covers just the three SOR variables; the others are unset
  // by hand.
  Clear();
  unsetenv("RODDIER_DM_PIXEL_SUBSAMPLES");
  unsetenv("RODDIER_SOR_FORWARD");
  unsetenv("RODDIER_SOR_FORWARD_BLUR");
  RoddierSettingsInit(environment);
  DMPixelSubsamplesInit(environment);
  SORForwardSettingsInit(environment);
  EXPECT_FALSE(SOREdgeFold);
  EXPECT_EQ(DMPixelSubsamples, 5);
  EXPECT_EQ(SORForwardIterations, 3);
  EXPECT_EQ(SORForwardBlurSigma, 0.5);
  RoddierSettingsInit();  // the environment as it is now
  // TearDown does not run these two starts, so they also put both modules back to their defaults
  // for later tests.
  DMPixelSubsamplesInit();
  SORForwardSettingsInit();
  EXPECT_TRUE(SOREdgeFold);
  EXPECT_EQ(DMPixelSubsamples, kDefaultDMPixelSubsamples);
  EXPECT_EQ(SORForwardIterations, 0);
  EXPECT_EQ(SORForwardBlurSigma, -1.0);
}

}  // namespace
