// The multi-plane fit's start from one INTRA/EXTRA pair: the choice of the
// pair, the refusals before any solve, and real starts from a simulated pair
// run through the multi-frame engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "DiffractionPlan.h"
#include "DiffractionSolver.h"
#include "MultiPlaneSimulator.h"
#include "MultiPlaneSorStart.h"
#include "PairSimulator.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"

namespace {

// Stands for an unknown position or pitch in the plane tables, and is what Of returns for a mode
// that is not in the list.
constexpr double kNaN = NAN;

// The defaults let a case name only what matters: {-1.0} is a plane at -1 mm with 3.8 um pitch and
// the pupil's wavelength. Negative positions are INTRA, positive ones EXTRA, and 0 is focus.
struct TPlaneSpec {
  double ZMm;
  double PitchUm = 3.8;
  double WavelengthNm = 0.0;  // 0 = the pupil's
};

// The planes get geometry but no pixels, which is enough for the choice of the pair and for
// refusals made before a solve.
TMeasurementPlaneArray PlanesOf(const std::vector<TPlaneSpec>& specs) {
  TMeasurementPlaneArray planes;
  for (std::size_t k = 0; k < specs.size(); ++k) {
    TMeasurementPlane plane = DefaultMeasurementPlane("p" + std::to_string(k + 1));
    plane.PositionMm = specs[k].ZMm;
    plane.PitchXUm = plane.PitchYUm = specs[k].PitchUm;
    plane.WavelengthNm = specs[k].WavelengthNm;
    planes.push_back(plane);
  }
  return planes;
}

TIntArray AllOf(const TMeasurementPlaneArray& planes) {
  TIntArray all;
  for (std::size_t k = 0; k < planes.size(); ++k) all.push_back(static_cast<std::int32_t>(k));
  return all;
}

// Its 550 nm is the wavelength that a plane with WavelengthNm 0 takes over, which is what lets
// such a plane pair with one that states 550 nm itself.
TPupilModel Pupil550() {
  TPupilModel pupil;
  pupil.DiameterMm = 200.0;
  pupil.FocalLengthMm = 1000.0;
  pupil.WavelengthNm = 550.0;
  return pupil;
}

// Intra -1 also means that the call must return false; Asymmetry is then not checked.
struct TChoiceCase {
  const char* Name;
  std::vector<TPlaneSpec> Planes;
  TIntArray FitPlanes;  // empty: every plane
  std::int32_t Intra;   // -1: no pair
  std::int32_t Extra;
  double Asymmetry;
};

// The asymmetry is the difference of the two distances from focus divided by their mean: -1.0 and
// +1.2 give 0.2 / 1.1 = 0.18, -1.0 and +1.5 give 0.5 / 1.25 = 0.4. The smallest value wins, and
// among equals the pair found first.
TEST(SorStartPair, IsTheMostSymmetricUsablePair) {
  const std::vector<TChoiceCase> cases = {
      {"symmetric pair over 0.18", {{-1.0}, {1.2}, {1.0}}, {}, 0, 2, 0.0},
      {"asymmetry of -1.0 / +1.2", {{-1.0}, {1.2}}, {}, 0, 1, 0.2 / 1.1},
      {"first of equal pairs", {{-1.0}, {1.0}, {-1.0}, {1.0}}, {}, 0, 1, 0.0},
      {"INTRA after EXTRA in the list", {{1.0}, {0.0}, {-1.0}}, {}, 2, 0, 0.0},
      {"only the fit planes", {{-1.0}, {1.0}, {1.1}}, {0, 2}, 0, 2, 0.1 / 1.05},
      {"different pitch", {{-1.0, 3.8}, {1.0, 4.0}}, {}, -1, -1, 0.0},
      {"pitch within 1e-9", {{-1.0, 3.8}, {1.0, 3.8 + 5e-10}}, {}, 0, 1, 0.0},
      {"pitch of the other pair", {{-1.0, 3.8}, {1.0, 4.0}, {1.5, 3.8}}, {}, 0, 2, 0.4},
      {"wavelengths 550 and 650", {{-1.0, 3.8, 550.0}, {1.0, 3.8, 650.0}}, {}, -1, -1, 0.0},
      {"own 550 nm against the pupil's", {{-1.0, 3.8, 550.0}, {1.0, 3.8, 0.0}}, {}, 0, 1, 0.0},
      {"focus with EXTRA", {{0.0}, {1.0}}, {}, -1, -1, 0.0},
      {"INTRA with focus", {{-1.0}, {0.0}}, {}, -1, -1, 0.0},
      {"one side only", {{-1.0}, {-0.5}}, {}, -1, -1, 0.0},
      {"unknown position never wins", {{kNaN}, {1.0}}, {}, -1, -1, 0.0},
      {"unknown pitch passes", {{-1.0, kNaN}, {1.0, 3.8}}, {}, 0, 1, 0.0},
  };
  for (const TChoiceCase& c : cases) {
    const TMeasurementPlaneArray planes = PlanesOf(c.Planes);
    // The indices expected in the table count in the whole plane list, not in the fit list: with
    // fit planes 0 and 2 the EXTRA plane is reported as 2.
    const TIntArray fit = c.FitPlanes.empty() ? AllOf(planes) : c.FitPlanes;
    // Start values that no case expects, so a call that finds nothing must itself write -1 into
    // both indices.
    std::int32_t intra = 99, extra = 99;
    double asymmetry = -1.0;
    const bool found = ChooseSorStartPair(planes, fit, Pupil550(), intra, extra, asymmetry);
    EXPECT_EQ(found, c.Intra >= 0) << c.Name;
    EXPECT_EQ(intra, c.Intra) << c.Name;
    EXPECT_EQ(extra, c.Extra) << c.Name;
    if (found) {
      EXPECT_NEAR(asymmetry, c.Asymmetry, 1e-12) << c.Name;
    }
  }
}

// These planes have no images, so each refusal has to come from the geometry alone.
TEST(SorStart, RefusesBeforeAnySolve) {
  TIntArray n, m;
  DiffractionModeList(4, n, m);
  struct TCase {
    std::vector<TPlaneSpec> Planes;
    const char* Text;
  };
  // Planes at -1 and +3 mm are 2 mm apart in distance with a mean of 2 mm, an asymmetry of 1.00
  // against the limit of 0.50. That text differs from the one for having no pair at all.
  const std::vector<TCase> cases = {
      {{{-1.0}, {3.0}}, "SOR start: best INTRA/EXTRA pair too asymmetric (1.00 > 0.50)"},
      {{{-1.0}, {0.0}}, "no INTRA/EXTRA pair for the SOR start"},
      {{{-1.0, 3.8, 550.0}, {1.0, 3.8, 650.0}}, "no INTRA/EXTRA pair for the SOR start"},
      {{}, "no INTRA/EXTRA pair for the SOR start"},
  };
  for (const TCase& c : cases) {
    const TMeasurementPlaneArray planes = PlanesOf(c.Planes);
    TDoubleVector coefs(3, 7.0);  // a wrong length and values: both replaced
    std::string text = "old";
    EXPECT_FALSE(MultiFrameSorStart(planes, AllOf(planes), Pupil550(), 4, n, m, coefs, text));
    EXPECT_EQ(text, c.Text);
    EXPECT_EQ(coefs, TDoubleVector(n.size(), 0.0)) << c.Text;
  }
}

// A simulated pair of the example telescope (200 mm f/5, 3.76 um, 550 nm):
// discs of 80 px at 1.5 mm, EXTRA as the camera records it, between a plane
// at focus and a less symmetric EXTRA plane that must not be chosen.
class SorStartRun : public ::testing::Test {
 protected:
  static constexpr double kDefocusMm = 1.5;
  // Each term is degree, angular order and nanometres. The three cover a rotationally symmetric,
  // an even and an odd mode.
  static const std::vector<TPairZernikeTerm>& Terms() {
    static const std::vector<TPairZernikeTerm> terms = {{4, 0, 60.0}, {2, 2, 30.0}, {3, -1, 20.0}};
    return terms;
  }
  // Simulated on first use and then shared by the tests of this fixture, so it must stay
  // unchanged; Planes hands out copies of its images.
  static const TSimulatedPair& Pair() {
    static const TSimulatedPair pair = [] {
      TPairSimulation sim;
      sim.Instrument.DefocusMm = kDefocusMm;
      sim.Terms = Terms();
      sim.GridProfile = agpFast;
      sim.Subsamples = 2;
      sim.Background = 10.0;
      sim.ExtraRotated180 = true;
      return SimulatePair(sim);
    }();
    return pair;
  }
  // Builds a new array on each call, so a test may alter its planes. The order is focus 0, "extra
  // far" 1, "intra" 2, "extra" 3, and EngineErrorsBecomeTheText relies on index 3.
  static TMeasurementPlaneArray Planes() {
    // Only the instrument is read from this default simulation. Pair changes nothing but the
    // defocus in it, so the pixel size here matches the simulated images.
    const TPairSimulation sim;
    TMeasurementPlaneArray planes;
    const auto add = [&](const std::string& name, double z, const TDoubleImage& image) {
      TMeasurementPlane plane = DefaultMeasurementPlane(name);
      SetPlanePosition(plane, z, ppsExplicit, 0.0);
      plane.PitchXUm = plane.PitchYUm = sim.Instrument.PixelSizeUm;
      plane.Image = image;
      planes.push_back(plane);
    };
    TDoubleImage focus;
    focus.Resize(Pair().Intra.Width(), Pair().Intra.Height(), 10.0);
    add("focus", 0.0, focus);
    // It carries the same pixels as "extra", so only its position can rule it out, and a wrong
    // choice shows in the plane names of the result text.
    add("extra far", 1.9, Pair().Extra);  // asymmetry 0.24
    add("intra", -kDefocusMm, Pair().Intra);
    add("extra", kDefocusMm, Pair().Extra);
    return planes;
  }
  static TPupilModel Pupil() {
    const TPairSimulation sim;
    TPupilModel pupil;
    pupil.DiameterMm = sim.Instrument.ApertureMm;
    pupil.FocalLengthMm = sim.Instrument.FocalLengthMm;
    pupil.WavelengthNm = sim.Instrument.WavelengthNm;
    return pupil;
  }
  // A missing mode gives NaN, and EXPECT_NEAR fails on NaN, so a lookup that finds nothing cannot
  // pass unnoticed.
  static double Of(const TIntArray& n, const TIntArray& m, const TDoubleVector& c, int wantN, int wantM) {
    for (std::size_t k = 0; k < n.size(); ++k)
      if (n[k] == wantN && m[k] == wantM) return c[k];
    return kNaN;
  }
  // The solver settings, last results and basis cache are global, so each test starts them afresh.
  // SORUseGPU is set after the reset so that the reset cannot undo it.
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    ClearZernikeBasisCache();
  }
  void TearDown() override {
    ResetRoddierSettings();
    ClearZernikeBasisCache();
  }
  // Zeroes coefs to the length of the mode list first, so nothing from an earlier run in the same
  // test carries over.
  bool Run(std::int32_t order, const TIntArray& n, const TIntArray& m, TDoubleVector& coefs, std::string& text,
           const TMeasurementPlaneArray& planes = Planes()) {
    coefs.assign(n.size(), 0.0);
    return MultiFrameSorStart(planes, AllOf(planes), Pupil(), order, n, m, coefs, text);
  }
};

TEST_F(SorStartRun, GivesTheKnownWavefront) {
  TIntArray n, m;
  DiffractionModeList(4, n, m);
  TDoubleVector coefs;
  std::string text;
  ASSERT_TRUE(Run(4, n, m, coefs, text)) << text;
  EXPECT_EQ(text, "SOR start from the pair intra / extra (z -1.500 / +1.500 mm, asymmetry 0.00, order 4)");
  for (std::size_t k = 0; k < n.size(); ++k) {
    // Modes that were not simulated keep a truth of 0 and are checked as well, so crosstalk
    // between modes also fails the test.
    double truth = 0.0;
    for (const TPairZernikeTerm& t : Terms())
      if (t.N == n[k] && t.M == m[k]) truth = t.Nm;
    std::printf("SOR start Z(%d,%d) %.2f nm (%.0f)\n", n[k], m[k], coefs[k], truth);
    // The SOR road's defocus term follows its disc scale rather than the
    // given defocus (here about -13 nm, 0.2 % of the defocus); the rest
    // within its known low bias.
    const double tolerance = n[k] == 2 && m[k] == 0 ? 20.0 : 3.0 + 0.15 * truth;
    // The tolerance is 12 nm for the 60 nm term, 7.5 for 30, 6 for 20 and 3 for modes that should
    // be zero; defocus alone gets 20.
    EXPECT_NEAR(coefs[k], truth, tolerance) << "Z(" << n[k] << "," << m[k] << ")";
  }
}

// The requested order is clamped, and the text reports the order used: 12 becomes 8 and 1 becomes
// 2. The coefficients keep the length of the whole mode list, with zeros above the order solved.
TEST_F(SorStartRun, OrderIsLimitedToTwoThroughEight) {
  TIntArray n, m;
  DiffractionModeList(12, n, m);
  TDoubleVector coefs;
  std::string text;
  ASSERT_TRUE(Run(12, n, m, coefs, text)) << text;
  EXPECT_THAT(text, ::testing::EndsWith(", order 8)"));
  // Zeros above degree 8 would also appear with a lower limit; a non-zero coefficient of degree 8
  // shows that the fit really reaches it.
  bool someEighth = false;
  for (std::size_t k = 0; k < n.size(); ++k) {
    if (n[k] > 8) {
      EXPECT_EQ(coefs[k], 0.0) << "Z(" << n[k] << "," << m[k] << ")";
    }
    if (n[k] == 8 && coefs[k] != 0.0) someEighth = true;
  }
  EXPECT_TRUE(someEighth);
  EXPECT_NEAR(Of(n, m, coefs, 4, 0), 60.0, 12.0);

  // The mode list still goes up to degree 12, so the low limit is tested with many modes that must
  // stay zero.
  ASSERT_TRUE(Run(1, n, m, coefs, text)) << text;
  EXPECT_THAT(text, ::testing::EndsWith(", order 2)"));
  for (std::size_t k = 0; k < n.size(); ++k)
    if (n[k] > 2) {
      EXPECT_EQ(coefs[k], 0.0) << "Z(" << n[k] << "," << m[k] << ")";
    }
  EXPECT_NEAR(Of(n, m, coefs, 2, 2), 30.0, 6.0);
}

TEST_F(SorStartRun, EngineErrorsBecomeTheText) {
  TIntArray n, m;
  DiffractionModeList(4, n, m);
  TDoubleVector coefs;
  std::string text;
  TMeasurementPlaneArray planes = Planes();
  // The pair is chosen by position, pitch and wavelength, so this plane is still picked and the
  // failure comes from the engine.
  planes[3].Image = TDoubleImage();  // the chosen EXTRA plane without pixels
  EXPECT_FALSE(Run(4, n, m, coefs, text, planes));
  // The pair fails alone, and with nothing left to combine the engine raises;
  // the text says why the pair was refused.
  EXPECT_THAT(text, ::testing::StartsWith("SOR start failed: No valid image pair remains after quality control. (pair "));
  EXPECT_THAT(text, ::testing::HasSubstr(": Automatic disc-diameter detection failed"));
  EXPECT_THAT(text, ::testing::EndsWith(")"));
  // An engine failure leaves the same zero coefficients as a refusal before the solve.
  EXPECT_EQ(coefs, TDoubleVector(n.size(), 0.0));
}

// Planes made by the multi-plane model itself (50 mm f/5, 3.8 um, 72 px at
// -1 and +1 mm, EXTRA as recorded): the start reads its odd and sine terms
// with the signs of the fit's modes.
TEST_F(SorStartRun, ReadsTheMultiPlaneModelsTerms) {
  // The three lists are parallel: entry k is one mode, for example Z(3,-1) with -20 nm.
  const TIntArray trueN = {2, 3, 3, 4}, trueM = {-2, -1, 1, 0};
  const TDoubleVector trueC = {25.0, -20.0, 30.0, 40.0};
  TMeasurementPlaneArray planes;
  TPlaneGeometryArray geometries;
  for (double z : {-1.0, 1.0}) {
    TMeasurementPlane plane = DefaultMeasurementPlane(z < 0 ? "intra" : "extra");
    plane.Image.Resize(72, 72, 0.0);
    plane.PitchXUm = plane.PitchYUm = 3.8;
    SetPlanePosition(plane, z, ppsExplicit, 0.0);
    planes.push_back(plane);
    // The geometry is taken last, after size, pitch and position are set, because the propagation
    // plan below is made from it.
    geometries.push_back(PlaneGeometryOf(plane));
  }
  TPlaneImageSimulation simulation;
  simulation.Settings.MinPad = 2;
  simulation.ModeN = trueN;
  simulation.ModeM = trueM;
  simulation.CoefficientsNm = trueC;
  simulation.Flux = 2e6;
  simulation.Background = 100.0;
  TPropagationPlan plan;
  std::string message;
  // The plan comes before the pupil, whose sampling is plan.PupilSamples; both get the same 50 mm,
  // 250 mm and 550 nm. Without a valid plan the rest has no meaning, hence the ASSERT.
  ASSERT_TRUE(PlanPropagation(geometries, simulation.Settings, plan, message, 50.0, 250.0, 550.0)) << message;
  const TPupilModel pupil = CreatePupilModel(50.0, 0.0, 250.0, 550.0, plan.PupilSamples, 8);
  SimulatePlaneImages(planes, pupil, simulation);

  TIntArray n, m;
  DiffractionModeList(4, n, m);
  TDoubleVector coefs(n.size(), 0.0);
  std::string text;
  ASSERT_TRUE(MultiFrameSorStart(planes, AllOf(planes), pupil, 4, n, m, coefs, text)) << text;
  for (std::size_t k = 0; k < n.size(); ++k) {
    // NaN marks a mode that was not simulated; it is printed with a truth of 0 but not checked.
    const double truth = Of(trueN, trueM, trueC, n[k], m[k]);
    std::printf("multi-plane planes: Z(%d,%d) %.2f nm (%.0f)\n", n[k], m[k], coefs[k], std::isnan(truth) ? 0 : truth);
    if (!std::isnan(truth)) {
      // The tolerance is 30 % of the magnitude, so -20 nm may come back as -14 to -26. A
      // coefficient with the wrong sign always fails, which is the point of this test.
      EXPECT_NEAR(coefs[k], truth, 0.3 * std::fabs(truth)) << "Z(" << n[k] << "," << m[k] << ")";
    }
  }
}

// The start runs on the multi-plane worker while the main thread may show
// the last SOR solve's values: both sides are race-free (checked under
// ThreadSanitizer).
TEST_F(SorStartRun, RunsBesideReadersOfTheLastSolve) {
  TIntArray n, m;
  DiffractionModeList(4, n, m);
  const TMeasurementPlaneArray planes = Planes();
  // Only this flag is shared while the worker runs, so it is atomic; ok, text and coefs are plain
  // and may be read only after the join.
  std::atomic<bool> done{false};
  bool ok = false;
  std::string text;
  TDoubleVector coefs(n.size(), 0.0);
  std::thread worker([&] {
    ok = MultiFrameSorStart(planes, AllOf(planes), Pupil(), 4, n, m, coefs, text);
    done = true;
  });
  std::int64_t reads = 0;
  // If the worker finishes first the loop may not run at all and reads stays 0, which the last
  // check allows.
  while (!done) {
    // The text is copied out once and only the copy is measured, so a solve that replaces it
    // meanwhile does not matter.
    const std::string backend = LastSORBackend;
    reads += LastSORIterations.load() + static_cast<std::int64_t>(backend.size());
    const std::string edge = LastSOREdgeText;
    reads += static_cast<std::int64_t>(edge.size() + (LastSORResidual.load() > 0.0));
    std::this_thread::yield();
  }
  worker.join();
  EXPECT_TRUE(ok) << text;
  // SetUp has cleared the last results, so a positive count comes from this run.
  EXPECT_GT(LastSORIterations.load(), 0);
  EXPECT_GE(reads, 0);
}

}  // namespace
