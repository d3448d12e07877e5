// After the program's start-up the multi-plane core fit starts from the
// classic SOR analysis of an INTRA/EXTRA pair of its planes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "RoddierProgram.h"
#include "RoddierSettings.h"

namespace {

using ::testing::StartsWith;

double Of(const TIntArray& n, const TIntArray& m, const TDoubleVector& c, int wantN, int wantM) {
  for (std::size_t k = 0; k < n.size() && k < c.size(); ++k)
    if (n[k] == wantN && m[k] == wantM) return c[k];
  return NAN;
}

double TrueCoefficient(int n, int m) {
  const double value = Of(CoreFitModeN, CoreFitModeM, CoreFitCoefficients, n, m);
  return std::isnan(value) ? 0.0 : value;
}

class ProgramSorStart : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RODDIER_MP_GPU", "0", 1);
    ProgramModulesInit();
    SORUseGPU = false;
    // The installed start, watched: its coefficients as it hands them over.
    installed_ = StartFromSorPair;
    StartFromSorPair = [this](const TMeasurementPlaneArray& planes, const TIntArray& fit, const TPupilModel& pupil,
                              std::int32_t order, const TIntArray& n, const TIntArray& m, TDoubleVector& coefs,
                              std::string& text) {
      const bool ok = installed_(planes, fit, pupil, order, n, m, coefs, text);
      startN_ = n;
      startM_ = m;
      startCoefs_ = coefs;
      return ok;
    };
  }
  void TearDown() override {
    StartFromSorPair = installed_;
    ProgramModulesDone();
    unsetenv("RODDIER_MP_GPU");
  }
  TSorStartFunction installed_;
  TIntArray startN_, startM_;
  TDoubleVector startCoefs_;
};

// Planes of 72 px at -1, 0 and +1 mm (discs of 53 px) with 80 nm of Z(4,0)
// and 40 nm of Z(2,2): the "sor" start from the outer pair has the right
// signs and the fit goes on from it to the wavefront.
TEST_F(ProgramSorStart, CoreFitStartsFromThePair) {
  const TCoreFitSet set = MakeCoreFitSet(72, 1.0, false);
  TDiffractionOptions options = CoreFitOptions(4);
  options.Initialization = dinSORPair;
  options.OutputRadiusPx = -1;
  TWavefrontResult result;
  TDiffractionDiagnostics d;
  RunCoreFit(result, set.Planes, set.Pupil, options, d);
  EXPECT_EQ(d.StartText, "SOR start from the pair intra / extra (z -1.000 / +1.000 mm, asymmetry 0.00, order 4)");
  ASSERT_FALSE(startCoefs_.empty());
  for (std::size_t k = 0; k < startN_.size(); ++k)
    std::printf("start Z(%d,%d) %.2f nm (%.0f)\n", startN_[k], startM_[k], startCoefs_[k],
                TrueCoefficient(startN_[k], startM_[k]));
  EXPECT_NEAR(Of(startN_, startM_, startCoefs_, 4, 0), 80.0, 30.0);
  EXPECT_NEAR(Of(startN_, startM_, startCoefs_, 2, 2), 40.0, 15.0);
  EXPECT_NEAR(d.StartAstigmatismNm, 40.0, 15.0);
  EXPECT_TRUE(d.MultiStartText.empty());
  ASSERT_EQ(d.ModeCount, 12);
  for (std::size_t k = 0; k < d.ModeN.size(); ++k)
    EXPECT_NEAR(d.Coefficients[k], TrueCoefficient(d.ModeN[k], d.ModeM[k]), 2.0)
        << "Z(" << d.ModeN[k] << "," << d.ModeM[k] << ")";
}

// The "auto" start now comes from the pair, and the fit ends where the
// low-order multi-start takes it.
TEST_F(ProgramSorStart, AutoStartAgreesWithTheMultiStart) {
  const TCoreFitSet set = MakeCoreFitSet(72, 1.0, false);
  TDiffractionOptions options = CoreFitOptions(4);
  options.OutputRadiusPx = -1;
  TWavefrontResult result;
  TDiffractionDiagnostics fromPair, fromTrials;
  RunCoreFit(result, set.Planes, set.Pupil, options, fromPair);
  EXPECT_THAT(fromPair.StartText, StartsWith("SOR start from the pair intra / extra "));
  EXPECT_FALSE(std::isnan(fromPair.StartAstigmatismNm));
  options.Initialization = dinMultiStart;
  RunCoreFit(result, set.Planes, set.Pupil, options, fromTrials);
  EXPECT_THAT(fromTrials.StartText, StartsWith("low-order multi-start "));
  ASSERT_EQ(fromPair.Coefficients.size(), fromTrials.Coefficients.size());
  for (std::size_t k = 0; k < fromPair.Coefficients.size(); ++k)
    EXPECT_NEAR(fromPair.Coefficients[k], fromTrials.Coefficients[k], 1.0)
        << "Z(" << fromPair.ModeN[k] << "," << fromPair.ModeM[k] << ")";
}

}  // namespace
