// Solver settings of the chromatic analysis, which are also the main
// window's: defaults, range checks and the conversion into DM options.
#include "ChromaticCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "TestSupport.h"

namespace {

// The range-check table compares these texts in full, so any rewording in the validator has to be
// repeated here.
const char* const kSorMessage = "SOR iterations must be 100 through 50000.";
const char* const kOrderMessage = "Zernike order must be 2 through 20.";
const char* const kSignMessage = "Defocus sign must be +1 or -1.";
const char* const kStepsMessage = "Advanced passes must be positive; steps must satisfy 0 < min <= initial.";
const char* const kGridMessage = "FFT grid must be 0 (automatic) or a power of two from 16 through 4096.";

// Pins each default, so a changed one has to be changed here too. GridProfile and Optimizer are
// compared with the DM defaults instead of fixed values: they may move, but only together with
// those.
TEST(ChromaticSolverOptions, DefaultsAreTheTableAndPassWithAndWithoutTheDMFlag) {
  const TChromaticSolverOptions o = DefaultChromaticSolverOptions();
  const TAdvancedOptions dm = DefaultAdvancedOptions();
  EXPECT_FALSE(o.Advanced);
  EXPECT_EQ(o.SORIterations, 2500);
  EXPECT_EQ(o.ZernikeOrder, 8);
  EXPECT_EQ(o.DMPasses, 3);
  EXPECT_EQ(o.DMInitialStepNm, 0.5);
  EXPECT_EQ(o.DMMinStepNm, 0.1);
  EXPECT_EQ(o.FFTGrid, 0);
  EXPECT_EQ(o.GridProfile, dm.GridProfile);
  EXPECT_EQ(o.Optimizer, dm.Optimizer);
  EXPECT_EQ(o.PairKernel, apkDM);
  EXPECT_EQ(o.DefocusSign, 1);
  EXPECT_FALSE(o.RotateExtra180);
  EXPECT_FALSE(o.Autocollimation);
  EXPECT_TRUE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveDefocus);
  EXPECT_FALSE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveAstigmatism);
  EXPECT_FALSE(o.RemoveSpherical);
  EXPECT_EQ(OrvoErrorMessage([&] { ValidateChromaticSolverOptions(o); }), "(no exception)");
  // The defaults have Advanced off, and the DM fields are then not checked, so the first
  // validation says nothing about them. Switching the flag on shows that 3 passes, steps 0 < 0.1
  // <= 0.5 and grid 0 pass as well.
  TChromaticSolverOptions withDM = o;
  withDM.Advanced = true;
  EXPECT_EQ(OrvoErrorMessage([&] { ValidateChromaticSolverOptions(withDM); }), "(no exception)");
}

// Each limit is tried on both sides, for example 100 and 99 iterations. Cases with several bad
// fields fix which message wins: iterations before order, order before sign, and steps before
// grid.
TEST(ChromaticSolverOptions, RangeChecksInTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct TCase {
    const char* What;
    // Edits a record that starts from the defaults, so a case names only the fields that matter to
    // it. "DM: min above initial" sets just 0.6, which exceeds the default initial step of 0.5.
    std::function<void(TChromaticSolverOptions&)> Change;
    const char* Message;  // nullptr: passes
  };
  // The odd values guard against checks that look sufficient. A NaN step makes every ordering
  // comparison false, so a test written as "reject if min > initial" would let it through. An
  // infinite initial step does satisfy 0 < min <= initial and has to be refused separately. Grid
  // 48 lies within 16 through 4096 but is 32 + 16, not a power of two.
  const TCase cases[] = {
      {"100 iterations", [](auto& o) { o.SORIterations = 100; }, nullptr},
      {"50000 iterations", [](auto& o) { o.SORIterations = 50000; }, nullptr},
      {"99 iterations", [](auto& o) { o.SORIterations = 99; }, kSorMessage},
      {"50001 iterations", [](auto& o) { o.SORIterations = 50001; }, kSorMessage},
      {"order 2", [](auto& o) { o.ZernikeOrder = 2; }, nullptr},
      {"order 20", [](auto& o) { o.ZernikeOrder = 20; }, nullptr},
      {"order 1", [](auto& o) { o.ZernikeOrder = 1; }, kOrderMessage},
      {"order 21", [](auto& o) { o.ZernikeOrder = 21; }, kOrderMessage},
      {"sign -1", [](auto& o) { o.DefocusSign = -1; }, nullptr},
      {"sign 0", [](auto& o) { o.DefocusSign = 0; }, kSignMessage},
      {"sign 2", [](auto& o) { o.DefocusSign = 2; }, kSignMessage},
      {"iterations before order", [](auto& o) { o.SORIterations = 0; o.ZernikeOrder = 0; o.DefocusSign = 0; },
       kSorMessage},
      {"order before sign", [](auto& o) { o.ZernikeOrder = 0; o.DefocusSign = 0; }, kOrderMessage},
      // Without the DM flag the DM fields are not looked at.
      {"no DM: passes 0", [](auto& o) { o.DMPasses = 0; }, nullptr},
      {"no DM: negative step", [](auto& o) { o.DMInitialStepNm = -1; }, nullptr},
      {"no DM: grid 100", [](auto& o) { o.FFTGrid = 100; }, nullptr},
      {"DM: min = initial", [](auto& o) { o.Advanced = true; o.DMMinStepNm = o.DMInitialStepNm; }, nullptr},
      {"DM: min above initial", [](auto& o) { o.Advanced = true; o.DMMinStepNm = 0.6; }, kStepsMessage},
      {"DM: NaN step", [=](auto& o) { o.Advanced = true; o.DMInitialStepNm = nan; }, kStepsMessage},
      {"DM: NaN min step", [=](auto& o) { o.Advanced = true; o.DMMinStepNm = nan; }, kStepsMessage},
      {"DM: infinite step", [=](auto& o) { o.Advanced = true; o.DMInitialStepNm = inf; }, kStepsMessage},
      {"DM: zero min step", [](auto& o) { o.Advanced = true; o.DMMinStepNm = 0; }, kStepsMessage},
      {"DM: passes 0", [](auto& o) { o.Advanced = true; o.DMPasses = 0; }, kStepsMessage},
      {"DM: grid 16", [](auto& o) { o.Advanced = true; o.FFTGrid = 16; }, nullptr},
      {"DM: grid 4096", [](auto& o) { o.Advanced = true; o.FFTGrid = 4096; }, nullptr},
      {"DM: grid 0", [](auto& o) { o.Advanced = true; o.FFTGrid = 0; }, nullptr},
      {"DM: grid 8", [](auto& o) { o.Advanced = true; o.FFTGrid = 8; }, kGridMessage},
      {"DM: grid 8192", [](auto& o) { o.Advanced = true; o.FFTGrid = 8192; }, kGridMessage},
      {"DM: grid 48", [](auto& o) { o.Advanced = true; o.FFTGrid = 48; }, kGridMessage},
      {"DM: grid -16", [](auto& o) { o.Advanced = true; o.FFTGrid = -16; }, kGridMessage},
      {"DM: steps before grid", [](auto& o) { o.Advanced = true; o.DMPasses = 0; o.FFTGrid = 48; }, kStepsMessage},
  };
  for (const TCase& c : cases) {
    // A fresh record for each case keeps the changes of one from leaking into the next.
    TChromaticSolverOptions o = DefaultChromaticSolverOptions();
    c.Change(o);
    const TChromaticSolverOptions before = o;
    const std::string message = OrvoErrorMessage([&] { ValidateChromaticSolverOptions(o); });
    EXPECT_EQ(message, c.Message ? c.Message : "(no exception)") << c.What;
    EXPECT_EQ(o.SORIterations, before.SORIterations) << c.What;  // the record is not changed
    // The conversion checks the same way.
    EXPECT_EQ(OrvoErrorMessage([&] { ChromaticAdvancedOptions(o); }), message) << c.What;
  }
}

// The numeric settings all differ from their defaults, so a field the conversion forgets shows up
// as a default value, for example 2500 iterations instead of 1234.
TEST(ChromaticSolverOptions, ConversionIntoDMOptions) {
  TChromaticSolverOptions o = DefaultChromaticSolverOptions();
  // With the flag on, the conversion also checks the DM fields, so the values below have to be
  // valid together: 5 passes, 0 < 0.25 <= 2.5, and 512 = 2^9.
  o.Advanced = true;
  o.SORIterations = 1234;
  o.ZernikeOrder = 11;
  o.DMPasses = 5;
  o.DMInitialStepNm = 2.5;
  o.DMMinStepNm = 0.25;
  o.FFTGrid = 512;
  o.GridProfile = agpFast;
  o.Optimizer = aoAdaptiveParabolic;
  o.PairKernel = apkMultiPlane;
  o.DefocusSign = -1;
  o.RotateExtra180 = true;
  o.Autocollimation = true;
  // The five Remove flags alternate irregularly instead of being all true or all false, so mixing
  // up tilt with defocus, or coma with astigmatism, fails the test.
  o.RemoveTilt = false;
  o.RemoveDefocus = true;
  o.RemoveComa = true;
  o.RemoveAstigmatism = false;
  o.RemoveSpherical = true;
  const TAdvancedOptions a = ChromaticAdvancedOptions(o);
  const TAdvancedOptions d = DefaultAdvancedOptions();
  EXPECT_EQ(a.SORIterations, 1234);
  // The relaxation factor is not among the settings filled in above; the conversion is expected to
  // deliver 1.65 by itself. The same goes for OptimizeDefocus, which has to come out false.
  EXPECT_EQ(a.SOROmega, 1.65);
  EXPECT_EQ(a.ZernikeOrder, 11);
  EXPECT_EQ(a.DMPasses, 5);
  EXPECT_EQ(a.InitialStepNm, 2.5);
  EXPECT_EQ(a.MinStepNm, 0.25);
  EXPECT_EQ(a.GridSize, 512);
  EXPECT_FALSE(a.OptimizeDefocus);
  EXPECT_TRUE(a.Autocollimation);
  EXPECT_FALSE(a.RemoveTilt);
  EXPECT_TRUE(a.RemoveDefocus);
  EXPECT_TRUE(a.RemoveComa);
  EXPECT_FALSE(a.RemoveAstigmatism);
  EXPECT_TRUE(a.RemoveSpherical);
  EXPECT_EQ(a.DefocusSign, -1);
  EXPECT_EQ(a.GridProfile, agpFast);
  EXPECT_EQ(a.Optimizer, aoAdaptiveParabolic);
  EXPECT_EQ(a.PairKernel, apkMultiPlane);
  // Everything else keeps its default: distances from the calibration, scale 1.
  EXPECT_EQ(a.IntraDefocusMm, d.IntraDefocusMm);
  // Compared with the DM defaults rather than with numbers, so these four may change there without
  // touching this test.
  EXPECT_EQ(a.ExtraDefocusMm, d.ExtraDefocusMm);
  EXPECT_EQ(a.IntraSamplingScale, d.IntraSamplingScale);
  EXPECT_EQ(a.ExtraSamplingScale, d.ExtraSamplingScale);
}

}  // namespace
