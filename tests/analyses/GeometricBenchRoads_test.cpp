// The pair roads on pairs of the geometric bench (tests/support/GeometricPair),
// a model independent of both diffraction models: sharp disc edges, the
// exact intensity transport, no linearisation. The SOR road inverts that
// transport and must find the bench's wavefront; both diffraction kernels see
// discs whose edges are not diffracted as their model's and must keep the
// SOR result with a finding rather than fit the difference as aberrations.
#include "PairEvaluation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "GeometricPair.h"
#include "PairKernel.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticResults.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The example telescope (200 mm f/5, 3.76 um, 550 nm) at 1.5 mm: a disc of
// 39.9 px radius at 13.6 waves of W020, in 112 x 112 px.
TGeometricPairSetup BenchSetup() {
  TGeometricPairSetup g;
  g.Size = 112;
  g.Terms = {{4, 0, 40.0}, {2, 2, 25.0}, {3, -1, 15.0}};
  g.Background = 10.0;
  g.EdgeSubsamples = 8;
  return g;
}

class GeometricBenchRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRoddierSettings();
    SORUseGPU = false;
    ClearZernikeBasisCache();
  }
  void TearDown() override {
    ResetRoddierSettings();
    ClearZernikeBasisCache();
  }
  static const TDoubleImage& Intra() {
    static const TDoubleImage image = GeometricPairPlane(BenchSetup(), -1);
    return image;
  }
  static const TDoubleImage& Extra() {
    static const TDoubleImage image = GeometricPairPlane(BenchSetup(), +1);
    return image;
  }
  // The registered pair with the true disc and the given defocus, as a job
  // runs it: order 8, tilt and defocus removed.
  static TPairEvaluationInput Input(TPairRoad road, TAdvancedPairKernel kernel) {
    TPairEvaluationInput in;
    in.IntraImage = in.RegisteredIntra = &Intra();
    in.ExtraImage = in.RegisteredExtra = &Extra();
    in.Registered = true;
    in.Instrument = BenchSetup().Instrument;
    in.DiscDiameterPx = 2 * SimulatedDiscRadiusPx(in.Instrument);
    in.Road = road;
    in.Settings.SORIterations = 2500;
    in.Settings.ZernikeOrder = 8;
    in.Settings.DefocusSign = 1;
    in.Settings.RemoveTilt = in.Settings.RemoveDefocus = true;
    in.Settings.Advanced = road == prDiffraction;
    in.Settings.PairKernel = kernel;
    in.Settings.GridProfile = agpFast;
    in.Settings.DMPasses = 1;
    return in;
  }
};

// The largest error of a mode of order 2 or more (defocus aside) against
// the bench's terms, nm.
double WorstError(const TWavefrontResult& result, const std::vector<TPairZernikeTerm>& terms, std::string& mode) {
  double worst = 0;
  for (const TZernikeCoefficient& z : result.Zernikes) {
    if (z.N < 2 || (z.N == 2 && z.M == 0)) continue;
    double truth = 0;
    for (const TPairZernikeTerm& t : terms)
      if (t.N == z.N && t.M == z.M) truth = t.Nm;
    if (!(std::fabs(z.Coefficient - truth) <= std::fabs(worst))) {
      worst = z.Coefficient - truth;
      mode = z.Name;
    }
  }
  return worst;
}

// The SOR road inverts the bench's transport: its own terms come back within
// 0.7 nm (measured: Z(4,0) -0.63, Z(2,2) +0.24, Z(3,-1) -0.16 nm); what is
// left goes to the higher spherical orders (Z(8,0) -1.7, Z(6,0) -1.3 nm),
// from the linearised transport where the spherical aberration moves the
// edge rays by 7 % of the radius.
TEST_F(GeometricBenchRoads, TheSORRoadFindsTheBenchWavefront) {
  const TPairEvaluationResult e = EvaluatePair(Input(prSOR, apkDM));
  ASSERT_TRUE(e.Completed) << e.ProblemTitle << ": " << e.Problem;
  // The half-level disc, corrected for a Fresnel offset the sharp edges do
  // not have, is 5 % larger than the given defocus's: the pupil scale's
  // finding; and the strong spherical aberration's.
  ASSERT_EQ(e.Findings.size(), 2u);
  EXPECT_EQ(e.Findings[0].Reason, e.PupilScale.Warning);
  EXPECT_THAT(e.Findings[1].Reason, StartsWith("strong spherical: "));
  EXPECT_THAT(e.PupilScale.Warning, HasSubstr("by +5.1 %"));
  for (const TPairZernikeTerm& t : BenchSetup().Terms) {
    EXPECT_NEAR(ResultCoefficient(e.Result, t.N, t.M), t.Nm, 1.0) << t.N << " " << t.M;
  }
  std::string mode;
  const double worst = WorstError(e.Result, BenchSetup().Terms, mode);
  std::printf("SOR road on the geometric bench: largest coefficient error %.2f nm (%s)\n", worst, mode.c_str());
  EXPECT_LT(std::fabs(worst), 2.0) << mode;
}

// With the given defocus the model's discs are the diffracted ones of that
// defocus; the bench's sharp edges put the observed half-plateau edges
// 1.2 and 2.9 px outside them (5.4 % on the joint fit's measure). Fitted
// anyway, the joint fit reads the spherical aberration 40 % high on such a
// pair (multiplane/CrossModelFits_test.cpp): both kernels keep the SOR road's
// result and say why.
TEST_F(GeometricBenchRoads, TheDiffractionKernelsKeepTheSORResultWithAFinding) {
  const TPairEvaluationResult sor = EvaluatePair(Input(prSOR, apkDM));
  ASSERT_TRUE(sor.Completed) << sor.ProblemTitle << ": " << sor.Problem;
  for (const TAdvancedPairKernel kernel : {apkDM, apkMultiPlane}) {
    const TPairEvaluationResult e = EvaluatePair(Input(prDiffraction, kernel));
    ASSERT_TRUE(e.Completed) << e.ProblemTitle << ": " << e.Problem;
    ASSERT_TRUE(e.HasDMReport);
    EXPECT_FALSE(e.DMReport.GeometryProblem.empty()) << kernel;
    EXPECT_LE(e.DMReport.Evaluations, 1) << kernel;
    ASSERT_EQ(e.Findings.size(), 2u) << kernel;  // the pupil scale's, then the kernel's
    EXPECT_EQ(e.Findings[0].Reason, sor.Findings[0].Reason);
    EXPECT_EQ(e.Findings[1].Level, rrLimited);
    EXPECT_THAT(e.Findings[1].Reason, StartsWith(PairKernelText(kernel) + " not fitted, the SOR road's result is "
                                                 "shown: " + e.DMReport.GeometryProblem));
    ASSERT_EQ(e.Result.Zernikes.size(), sor.Result.Zernikes.size()) << kernel;
    for (std::size_t i = 0; i < sor.Result.Zernikes.size(); ++i)
      EXPECT_NEAR(e.Result.Zernikes[i].Coefficient, sor.Result.Zernikes[i].Coefficient, 1e-9) << kernel << " " << i;
  }
}

}  // namespace
