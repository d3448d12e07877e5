// Each diffraction road on images of a model it does not contain: the
// multi-plane joint fit on pairs of the core's DM pair model
// (tests/support/PairSimulator) and on planes of the geometric bench
// (tests/support/GeometricPair), the DM road on pairs of the multi-plane
// propagator (tests/support/MultiPlaneSimulator). The two diffraction models
// are separate implementations of the same scalar physics (the defocused
// pupil, one FFT): the DM pair model samples a wavefront map on its own
// pupil grid and reads the INTRA plane point-reflected, the propagator
// builds its pupil from Zernike terms with a subsampled edge, on its own
// plan of grid, padding and detector integration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "DiffractionPlan.h"
#include "DiffractionSolver.h"
#include "GeometricPair.h"
#include "MultiPlaneSimulator.h"
#include "PairKernel.h"
#include "PairSimulator.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierCore.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "SyntheticDiscs.h"
#include "SyntheticResults.h"
#include "TestSupport.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The example telescope (200 mm f/5, 3.76 um, 550 nm) at 0.94 mm of
// defocus: discs of 25 px radius at 8.5 waves of W020 in 80 x 80 px.
const std::vector<TPairZernikeTerm>& Terms() {
  static const std::vector<TPairZernikeTerm> terms = {{4, 0, 60.0}, {2, 2, 30.0}, {3, -1, 20.0}};
  return terms;
}

TPairSimulation Simulation() {
  TPairSimulation sim;
  sim.Instrument.DefocusMm = 0.94;
  sim.Width = sim.Height = 80;
  sim.Terms = Terms();
  sim.Background = 10.0;
  sim.NoiseSigma = 2.0;
  return sim;
}

// The DM pair model's pair, with its mask, calibration and DM options.
const TSimulatedPair& ModelPair() {
  static const TSimulatedPair pair = [] {
    TSimulatedPair p = SimulatePair(Simulation());
    p.Options.GridProfile = agpFast;
    p.Options.DMPasses = 2;
    p.Options.ZernikeOrder = 4;
    return p;
  }();
  return pair;
}

double Truth(int n, int m) {
  for (const TPairZernikeTerm& t : Terms())
    if (t.N == n && t.M == m) return t.Nm;
  return 0.0;
}

// Every mode of order 2 or more but defocus against the terms: the largest
// error in nm, and whether each term is within TermNm and every other mode
// within OtherNm.
void ExpectCoefficients(const char* what, const TWavefrontResult& r, double termNm, double otherNm) {
  double worst = 0.0;
  std::string worstMode;
  for (const TZernikeCoefficient& z : r.Zernikes) {
    if (z.N < 2 || (z.N == 2 && z.M == 0)) continue;
    const double error = z.Coefficient - Truth(z.N, z.M);
    EXPECT_NEAR(error, 0.0, Truth(z.N, z.M) != 0.0 ? termNm : otherNm) << what << ": Z(" << z.N << "," << z.M << ")";
    if (!(std::fabs(error) <= std::fabs(worst))) {
      worst = error;
      worstMode = z.Name;
    }
  }
  std::printf("%s: Z(4,0) %+.2f, Z(2,2) %+.2f, Z(3,-1) %+.2f nm; largest error %+.2f nm (%s)\n", what,
              ResultCoefficient(r, 4, 0) - 60.0, ResultCoefficient(r, 2, 2) - 30.0, ResultCoefficient(r, 3, -1) - 20.0, worst,
              worstMode.c_str());
}

class CrossModelFits : public ::testing::Test {
 protected:
  void SetUp() override {
    UseCpuDiffractionModel(dir_.Path());  // no GPU library there
    setenv("RODDIER_MP_GPU", "0", 1);
  }
  void TearDown() override {
    unsetenv("RODDIER_MP_GPU");
    RestoreDiffractionModelSettings();
  }
  TTempDir dir_;
};

// The joint fit on the DM pair model's pair (prepared pair, known defocus).
// Measured: Z(4,0) +0.74, Z(2,2) -0.30, Z(3,-1) +0.12 nm, every other mode
// within 0.12 nm; the gap is the two models' different pupil sampling and
// detector integration (the DM pair model integrates 4 subsamples per axis
// on its own Fresnel grid).
TEST_F(CrossModelFits, TheJointFitOfTheDMPairModelsPair) {
  const TSimulatedPair& p = ModelPair();
  TAdvancedOptions options = p.Options;
  options.PairKernel = apkMultiPlane;
  TWavefrontResult result;
  TAdvancedDiagnostics report;
  ReconstructPairDiffraction(result, p.Intra, p.Extra, p.Mask, Simulation().Instrument, p.Calibration, options,
                             report);
  EXPECT_TRUE(report.GeometryProblem.empty()) << report.GeometryProblem;
  EXPECT_GT(report.Evaluations, 0);
  ExpectCoefficients("joint fit of the DM pair model's pair", result, 1.5, 0.5);
}

// The DM road on the propagator's pair, seen as the registered pair (the
// plane beyond focus turned back by 180 degrees, as the pair kernel turns it
// the other way), against the same road on its own model's pair. Measured:
// Z(4,0) -1.87, Z(2,2) +0.26, Z(4,4) +0.60 nm on the propagator's pair,
// -1.80, +0.22 and +0.40 nm on its own: the two models agree within 0.2 nm,
// and what is left against the truth is the road's own (its fast grid, 2
// detector subsamples and 2 passes at order 4).
TEST_F(CrossModelFits, TheDMRoadOnThePropagatorsPair) {
  const TSimulatedPair& p = ModelPair();
  const TPairSimulation sim = Simulation();
  TMeasurementPlaneArray planes;
  TPlaneGeometryArray geometries;
  for (double z : {-sim.Instrument.DefocusMm, sim.Instrument.DefocusMm}) {
    TMeasurementPlane plane = DefaultMeasurementPlane(z < 0 ? "INTRA" : "EXTRA");
    plane.Image.Resize(sim.Width, sim.Height, 0.0);
    plane.PitchXUm = plane.PitchYUm = sim.Instrument.PixelSizeUm;
    plane.AxisX = (sim.Width - 1) / 2.0;
    plane.AxisY = (sim.Height - 1) / 2.0;
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    planes.push_back(plane);
    geometries.push_back(PlaneGeometryOf(plane));
  }
  TPlaneImageSimulation simulation;
  simulation.Settings.MinPad = 2;
  simulation.Settings.PixelSubsamples = 4;
  for (const TPairZernikeTerm& t : Terms()) {
    simulation.ModeN.push_back(t.N);
    simulation.ModeM.push_back(t.M);
    simulation.CoefficientsNm.push_back(t.Nm);
  }
  const double radius = SimulatedDiscRadiusPx(sim.Instrument);
  simulation.Flux = sim.DiscLevel * M_PI * radius * radius;  // the pair model's level inside the disc
  simulation.Background = sim.Background;
  TPropagationPlan plan;
  std::string message;
  ASSERT_TRUE(PlanPropagation(geometries, simulation.Settings, plan, message, sim.Instrument.ApertureMm,
                              sim.Instrument.FocalLengthMm, sim.Instrument.WavelengthNm))
      << message;
  const TPupilModel pupil = CreatePupilModel(sim.Instrument.ApertureMm, 0.0, sim.Instrument.FocalLengthMm,
                                             sim.Instrument.WavelengthNm, plan.PupilSamples, 8);
  SimulatePlaneImages(planes, pupil, simulation);
  TDoubleImage intra = planes[0].Image, extra = RotateImage180(planes[1].Image);
  AddGaussianNoise(intra, sim.NoiseSigma, 1);
  AddGaussianNoise(extra, sim.NoiseSigma, 2);
  TWavefrontResult result;
  TAdvancedDiagnostics report;
  ReconstructRoddier_Advanced(result, intra, extra, p.Mask, sim.Instrument, p.Calibration, p.Options, report);
  EXPECT_TRUE(report.GeometryProblem.empty()) << report.GeometryProblem;
  EXPECT_TRUE(report.Improved);
  ExpectCoefficients("DM road on the propagator's pair", result, 2.5, 1.0);
  TWavefrontResult own;
  TAdvancedDiagnostics ownReport;
  ReconstructRoddier_Advanced(own, p.Intra, p.Extra, p.Mask, sim.Instrument, p.Calibration, p.Options, ownReport);
  ExpectCoefficients("DM road on its own model's pair", own, 2.5, 1.0);
  ASSERT_EQ(result.Zernikes.size(), own.Zernikes.size());
  for (std::size_t k = 0; k < own.Zernikes.size(); ++k)
    if (own.Zernikes[k].N >= 2 && !(own.Zernikes[k].N == 2 && own.Zernikes[k].M == 0)) {  // focus: each model's own
      EXPECT_NEAR(result.Zernikes[k].Coefficient, own.Zernikes[k].Coefficient, 0.5) << own.Zernikes[k].Name;
    }
}

// The joint fit fed the geometric bench's planes directly (the pair kernel
// refuses them, tests/analyses/GeometricBenchRoads_test.cpp), positions
// given. The bench's sharp edges are no model of the fit's: its position
// check warns, and the fit turns the edges into aberrations. Measured:
// Z(4,0) +23.7, Z(3,-1) +14.1, Z(2,2) -4.4 nm (with the positions scaled to
// the discs instead: +28.7, +16.2, -1.0 nm). That is why the kernel keeps
// the SOR result there.
TEST_F(CrossModelFits, TheJointFitOfGeometricBenchPlanesIsFarOff) {
  const TSimulatedPair& p = ModelPair();
  const TPairSimulation sim = Simulation();
  TGeometricPairSetup g;
  g.Instrument = sim.Instrument;
  g.Size = sim.Width;
  g.Terms = Terms();
  g.Background = sim.Background;
  g.EdgeSubsamples = 8;
  TDoubleImage intra = GeometricPairPlane(g, -1), extra = GeometricPairPlane(g, +1);
  AddGaussianNoise(intra, sim.NoiseSigma, 1);
  AddGaussianNoise(extra, sim.NoiseSigma, 2);
  const TMeasurementPlaneArray planes =
      PairKernelPlanes(intra, extra, p.Mask, sim.Instrument, p.Calibration, p.Options, NoPairRawImages());
  const TPupilModel pupil = CreatePupilModel(sim.Instrument.ApertureMm, 0.0, sim.Instrument.FocalLengthMm,
                                             sim.Instrument.WavelengthNm, 16, 1);
  TDiffractionDiagnostics d;
  ReconstructDiffraction(planes, pupil, PairKernelDiffractionOptions(p.Options, true), d);
  EXPECT_NE(d.Warnings.find("the discs differ from the model of the given positions by up to"), std::string::npos)
      << d.Warnings;
  double spherical = kNaN, coma = kNaN;
  for (std::size_t k = 0; k < d.Coefficients.size(); ++k) {
    if (d.ModeN[k] == 4 && d.ModeM[k] == 0) spherical = d.Coefficients[k];
    if (d.ModeN[k] == 3 && d.ModeM[k] == -1) coma = d.Coefficients[k];
  }
  std::printf("joint fit of the geometric bench's planes: Z(4,0) %+.2f, Z(3,-1) %+.2f nm\n", spherical - 60.0,
              coma - 20.0);
  EXPECT_GT(spherical - 60.0, 10.0);
}

}  // namespace
