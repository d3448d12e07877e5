// The multi-frame analysis from frames to the combined wavefront: sets of
// frames with a known wavefront made by the project's geometric bench and
// pair model, the input it refuses, pairs that fail alone, and the warnings
// and figures of the whole run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "FakeLibraries.h"
#include "GeometricPair.h"
#include "MultiFrameTexts.h"
#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "ParallelWork.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return NAN;
}

TRoddierFrame Frame(TRoddierFrameKind kind, double defocusMm, const TDoubleImage& image, const std::string& name) {
  TRoddierFrame f;
  f.Kind = kind;
  f.FileName = "/data/" + name;
  f.DefocusMm = std::fabs(defocusMm);
  f.SignedDefocusMm = defocusMm;
  f.Image = image;
  return f;
}

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MultiFrameAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRoddierSettings();
    ResetLastSORResults();
    SORUseGPU = false;
    ClearZernikeBasisCache();
    options_ = DefaultMultiFrameOptions();
    options_.RotateExtra180 = false;  // the benches draw both pupils the same way round
  }
  void TearDown() override {
    ResetRoddierSettings();
    ClearZernikeBasisCache();
  }
  void Run(const TRoddierFrameArray& frames, const TRoddierInstrument& instrument, double obstruction = 0.0,
           double defaultDisc = 0.0) {
    AnalyzeMultipleFrames(frames, instrument, 1, options_, pairs_, combined_, defaultDisc, obstruction,
                          statistics_);
  }

  // Two INTRA and two EXTRA frames of the geometric bench: 120 px discs in
  // 160 x 160 frames, 20 nm of Z(4,0), 10 nm of Z(2,2) and of Z(3,-1); the
  // second frame of each kind shifted by a few pixels.
  static const TRoddierFrameArray& GeometricFrames() {
    static const TRoddierFrameArray frames = [] {
      const TGeometricPairSetup setup = GeometricSetup();
      const TDoubleImage intra = GeometricPairPlane(setup, -1), extra = GeometricPairPlane(setup, +1);
      const double dz = setup.Instrument.DefocusMm;
      return TRoddierFrameArray{Frame(rfkIntra, -dz, intra, "i1.fits"), Frame(rfkExtra, dz, extra, "e1.fits"),
                                Frame(rfkIntra, -dz, ShiftImageWhole(intra, 3, -2, 10.0), "i2.fits"),
                                Frame(rfkExtra, dz, ShiftImageWhole(extra, -2, 4, 10.0), "e2.fits")};
    }();
    return frames;
  }
  static TGeometricPairSetup GeometricSetup() {
    TGeometricPairSetup setup;
    setup.Instrument.DefocusMm = 120 * 3.76 * 5 / 1000.0;
    setup.Size = 160;
    setup.Terms = {{4, 0, 20.0}, {2, 2, 10.0}, {3, -1, 10.0}};
    setup.Background = 10.0;
    setup.InteriorSubsamples = 2;
    setup.EdgeSubsamples = 8;
    return setup;
  }

  TMultiFrameOptions options_;
  TRoddierPairResultArray pairs_;
  TWavefrontResult combined_;
  TMultiFrameStatistics statistics_;
};

// The geometric bench is the intensity transport the SOR road inverts: the
// combination gives back the coefficients within 3 %.
TEST_F(MultiFrameAnalysis, GeometricFramesGiveTheirCoefficients) {
  const TGeometricPairSetup setup = GeometricSetup();
  TRoddierInstrument instrument = setup.Instrument;
  instrument.DefocusMm = 0;  // the frames carry it
  StoreMultiFrameProgramVersion("9.8.7");
  Run(GeometricFrames(), instrument);
  StoreMultiFrameProgramVersion("");
  ASSERT_EQ(pairs_.size(), 2u);
  for (const TRoddierPairResult& p : pairs_) {
    EXPECT_TRUE(p.Accepted) << p.RejectionReason;
    EXPECT_TRUE(p.Registered);
    EXPECT_EQ(p.DefocusGroup, 1);
    EXPECT_NEAR(p.MeanDiscPx, 120.0, 2.0);
  }
  EXPECT_EQ(pairs_[0].IntraIndex, 0);
  EXPECT_EQ(pairs_[0].ExtraIndex, 1);
  EXPECT_EQ(pairs_[1].IntraIndex, 2);
  EXPECT_EQ(pairs_[1].ExtraIndex, 3);
  for (const TPairZernikeTerm& t : setup.Terms) {
    EXPECT_NEAR(Coefficient(combined_, t.N, t.M), t.Nm, 0.03 * t.Nm) << t.N << "," << t.M;
    std::printf("geometric frames: Z(%d,%d) %.3f nm (%.1f)\n", t.N, t.M, Coefficient(combined_, t.N, t.M), t.Nm);
  }
  for (const TZernikeCoefficient& z : combined_.Zernikes)
    if (z.N >= 2 && !(z.N == 2 && z.M == 0) && !(z.N == 4 && z.M == 0) && !(z.N == 2 && z.M == 2) &&
        !(z.N == 3 && z.M == -1)) {
      EXPECT_LT(std::fabs(z.Coefficient), 0.5) << z.Name;
    }

  const TMultiFrameStatistics& s = statistics_;
  EXPECT_EQ(s.PairsFormed, 2);
  EXPECT_EQ(s.PairsAccepted, 2);
  EXPECT_EQ(s.PairsRejected, 0);
  EXPECT_EQ(s.SORPairs, 2);
  EXPECT_EQ(s.DMPairs, 0);
  EXPECT_EQ(s.Model, mfmSOR);
  EXPECT_EQ(s.DefocusGroupCount, 1);
  EXPECT_EQ(s.ProgramVersion, "9.8.7");
  EXPECT_EQ(s.AnalysisTime.size(), 19u);
  EXPECT_EQ(s.FrameSummaries.size(), 4u);
  EXPECT_EQ(s.FrameSummaries[3].FileName, "/data/e2.fits");
  ASSERT_EQ(s.PairSummaries.size(), 2u);
  EXPECT_EQ(s.PairSummaries[1].Label, "#3 INTRA i2.fits + #4 EXTRA e2.fits");
  EXPECT_EQ(s.PairSummaries[1].ScaleReport, "");  // no DM report
  EXPECT_NEAR(s.StudentT, 12.706, 1e-9);
  EXPECT_NEAR(s.EffectivePairs, 2.0, 1e-12);
  // The same wavefront twice: the pairs agree to a small fraction of a nm.
  EXPECT_LT(s.RepeatabilityNm, 0.5);
  EXPECT_LT(pairs_[0].LeaveOneOutDeviationNm, 0.7);
  EXPECT_NEAR(s.AstigmatismNm, 10.0, 0.3);
  EXPECT_FALSE(std::isnan(s.AstigmatismUncertaintyNm));
  EXPECT_FALSE(std::isnan(s.EdgeEllipticityPx));
  EXPECT_THAT(s.MeasurementAdvice, StartsWith("    2 pairs: the uncertainty"));
  EXPECT_NEAR(s.MeanDiscPx, 120.0, 2.0);
  EXPECT_NEAR(s.MeanDefocusMm, setup.Instrument.DefocusMm, 1e-12);
  EXPECT_EQ(s.NonMechanicalPairs, 0);
  EXPECT_EQ(s.GpuContextsCreated, 0);
  EXPECT_EQ(s.GpuContextsReused, 0);
  // The pair maps repeat: the dense map refits to the modal combination.
  EXPECT_LT(s.BasisConsistencyNm, 1.0);
  EXPECT_GT(s.MeanResidualCorrelation, 0.5);
  // 20 nm of Z(4,0) at this defocus moves the edge rays by 2.4 % of the
  // radius: the SOR road may read it low and no refinement runs here, so the
  // pair and the analysis say so (once).
  EXPECT_THAT(pairs_[0].Warnings, HasSubstr("strong spherical: the SOR road reads the spherical aberration low"));
  EXPECT_THAT(pairs_[1].Warnings, HasSubstr("by 2.4 % of the disc radius"));
  EXPECT_EQ(s.Warnings,
            "pair 1: strong spherical: the SOR road reads the spherical aberration low, by up to about 14 % (it "
            "moves the rays at the pupil edge by 2.4 % of the disc radius), and no forward refinement corrects it "
            "here - the diffraction model measures it; defocus group 1: 2 pairs, no outlier test");
}

// The pair model's diffracted discs of about 200 px, 100 nm of Z(4,0) and
// 40 nm of Z(2,2): both pairs accepted, the signs right within 15 %.
TEST_F(MultiFrameAnalysis, SimulatedFramesGiveTheirAberrationsWithTheSORRoadsBias) {
  TPairSimulation sim;
  sim.Instrument.DefocusMm = 3.6;  // R = 95.7 px
  sim.Width = sim.Height = 240;
  sim.Terms = {{4, 0, 100.0}, {2, 2, 40.0}};
  sim.GridProfile = agpFast;
  sim.Subsamples = 2;
  sim.Background = 10.0;
  sim.NoiseSigma = 2.0;
  TRoddierFrameArray frames;
  for (std::uint64_t seed : {1u, 7u}) {
    sim.Seed = seed;
    const TSimulatedPair p = SimulatePair(sim);
    frames.push_back(Frame(rfkIntra, -3.6, p.Intra, Format("i%d.fits", static_cast<int>(seed))));
    frames.push_back(Frame(rfkExtra, 3.6, p.Extra, Format("e%d.fits", static_cast<int>(seed))));
  }
  TRoddierInstrument instrument = sim.Instrument;
  instrument.DefocusMm = 0;
  Run(frames, instrument);
  ASSERT_EQ(statistics_.PairsAccepted, 2) << statistics_.Warnings;
  const double spherical = Coefficient(combined_, 4, 0), astigmatism = Coefficient(combined_, 2, 2);
  std::printf("simulated frames, SOR road: Z(4,0) %.2f nm (100), Z(2,2) %.2f nm (40); repeatability %.3f nm\n",
              spherical, astigmatism, statistics_.RepeatabilityNm);
  EXPECT_NEAR(spherical, 100.0, 15.0);
  EXPECT_NEAR(astigmatism, 40.0, 6.0);
  EXPECT_NEAR(statistics_.CombinedRMSNm, std::hypot(spherical, astigmatism), 5.0);
}

TEST_F(MultiFrameAnalysis, RefusedInput) {
  const TRoddierFrameArray& frames = GeometricFrames();
  const TRoddierInstrument instrument = GeometricSetup().Instrument;
  struct Case {
    double relaxation;
    double tolerance;
    double defaultDisc;
    const char* message;
  };
  const Case cases[] = {
      {2.0, 0.05, 0.0, "SOR relaxation must be in the open interval (0, 2)."},
      {0.0, 0.05, 0.0, "SOR relaxation must be in the open interval (0, 2)."},
      {NAN, 0.05, 0.0, "SOR relaxation must be in the open interval (0, 2)."},
      {1.65, -0.01, 0.0, "Pairing tolerance must not be negative."},
      {1.65, 0.05, -1.0, "The default disc diameter must not be negative."},
      {2.0, -0.01, -1.0, "The default disc diameter must not be negative."},  // checked first
  };
  for (const Case& c : cases) {
    options_.SORRelaxation = c.relaxation;
    options_.PairingToleranceMm = c.tolerance;
    ExpectOrvoError([&] { Run(frames, instrument, 0.0, c.defaultDisc); }, c.message);
    EXPECT_TRUE(pairs_.empty());  // refused before any pairing
    EXPECT_EQ(statistics_.FrameSummaries.size(), 4u);
    EXPECT_EQ(statistics_.DefaultDiscPx, c.defaultDisc);
  }

  // Every frame disabled: nothing to pair, and nothing to name.
  TRoddierFrameArray disabled = frames;
  for (TRoddierFrame& f : disabled) f.Enabled = false;
  options_ = DefaultMultiFrameOptions();
  ExpectOrvoError([&] { Run(disabled, instrument); }, "No INTRA/EXTRA pair could be formed. ");
}

TEST_F(MultiFrameAnalysis, APairThatFailsIsRejectedAlone) {
  // The second INTRA frame is blank; its pair fails, the other one combines.
  TRoddierFrameArray frames = GeometricFrames();
  frames[2].Image = CreateImage(160, 160, 10.0);
  options_.SORRelaxation = 1.999;  // accepted
  options_.Iterations = 500;
  Run(frames, GeometricSetup().Instrument);
  ASSERT_EQ(pairs_.size(), 2u);
  EXPECT_TRUE(pairs_[0].Accepted);
  EXPECT_FALSE(pairs_[1].Accepted);
  EXPECT_TRUE(pairs_[1].Error);
  EXPECT_THAT(pairs_[1].RejectionReason, StartsWith("Automatic disc-diameter detection failed"));
  EXPECT_EQ(pairs_[1].DefocusGroup, 0);  // it failed before its defocus was known
  EXPECT_EQ(statistics_.PairsAccepted, 1);
  EXPECT_EQ(statistics_.PairsRejected, 1);
  // One accepted pair: no t, no half-widths, its own coefficients.
  EXPECT_TRUE(std::isnan(statistics_.StudentT));
  EXPECT_TRUE(std::isnan(statistics_.HalfWidth95RMSNm));
  EXPECT_TRUE(std::isnan(statistics_.AstigmatismUncertaintyNm));
  for (const TCoefficientStatistics& row : statistics_.Coefficients) EXPECT_TRUE(std::isnan(row.HalfWidth95));
  EXPECT_EQ(pairs_[0].Weight, 1.0);
  EXPECT_EQ(pairs_[1].Weight, 0.0);
  EXPECT_EQ(Coefficient(combined_, 2, 2), Coefficient(pairs_[0].Wavefront, 2, 2));
  EXPECT_THAT(statistics_.MeasurementAdvice, StartsWith("    Single pair: no uncertainty"));

  // The frames learn it from the caller.
  ApplyAnalysisStatus(frames, pairs_, statistics_);
  EXPECT_EQ(frames[0].Status, rfsSolved);
  EXPECT_EQ(frames[2].Status, rfsError);
  EXPECT_EQ(frames[3].Status, rfsError);

  // Nothing left to combine: the pairs keep their reasons.
  frames[0].Image = frames[2].Image;
  ExpectOrvoError([&] { Run(frames, GeometricSetup().Instrument); },
                  "No valid image pair remains after quality control.");
  ASSERT_EQ(pairs_.size(), 2u);
  EXPECT_THAT(pairs_[0].RejectionReason, StartsWith("Automatic disc-diameter detection failed"));
}

TEST_F(MultiFrameAnalysis, WarningsReachTheAnalysisOnce) {
  // Three pairs of flat discs at 1.0 mm, f/5 (9 waves of W020: low), the
  // last two with a bright spot in the INTRA disc (a caustic).
  TSyntheticDisc d;
  d.Width = d.Height = 120;
  d.CenterX = d.CenterY = 59.5;
  d.Radius = 1.0 / (2 * 5 * 3.76e-3);  // the disc of 1.0 mm
  d.Background = 10.0;
  d.Plateau = 1000.0;
  d.EdgeBlurSigma = 0.8;
  const TDoubleImage flat = MakeSyntheticDisc(d);
  TDoubleImage spot = flat;
  for (int y = 52; y < 55; ++y)
    for (int x = 66; x < 69; ++x) spot[y][x] = 12000.0;
  TRoddierFrameArray frames;
  for (int k = 0; k < 3; ++k) {
    frames.push_back(Frame(rfkIntra, -1.0, k == 0 ? flat : spot, Format("i%d.fits", k)));
    frames.push_back(Frame(rfkExtra, 1.0, flat, Format("e%d.fits", k)));
  }
  options_.Iterations = 300;
  options_.ZernikeOrder = 4;
  TRoddierInstrument instrument{200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
  Run(frames, instrument);
  ASSERT_EQ(pairs_.size(), 3u);
  for (const TRoddierPairResult& p : pairs_) EXPECT_THAT(p.Warnings, HasSubstr("small defocus W020 = ")) << p.RejectionReason;
  EXPECT_THAT(pairs_[0].Warnings, Not(HasSubstr("caustics")));
  EXPECT_THAT(pairs_[2].Warnings, HasSubstr("caustics in the disc"));
  const std::string& w = statistics_.Warnings;
  EXPECT_EQ(Count(w, "small defocus W020"), 1) << w;
  EXPECT_EQ(Count(w, "caustics in the disc"), 1) << w;
  EXPECT_THAT(w, StartsWith("pair 1: small defocus W020 = "));
  EXPECT_THAT(w, HasSubstr("; pair 2: caustics in the disc"));

  // Every pair stayed off the GPU for one reason, the machine's (here the
  // setting): the provenance says it once, no pair's notes repeat it.
  EXPECT_EQ(statistics_.GpuFallbackReason, "SORUseGPU=False");
  for (const TRoddierPairResult& p : pairs_) {
    EXPECT_EQ(p.FallbackReason, "SORUseGPU=False");
    EXPECT_THAT(p.Warnings, Not(HasSubstr("SOR on CPU")));
    EXPECT_THAT(p.Warnings, HasSubstr("small defocus W020 = "));
  }
  EXPECT_THAT(w, Not(HasSubstr("SOR on CPU")));
  const std::string protocol = MultiFrameProtocolText(statistics_);
  EXPECT_EQ(Count(protocol, "SORUseGPU=False"), 1) << protocol;
  EXPECT_THAT(protocol, HasSubstr("\nGPU not used (every pair): SORUseGPU=False\n"));
}

TEST(MultiFrameWarnings, AnEntryTakenOutOfAWarningText) {
  struct Case {
    const char* text;
    const char* message;
    bool removed;
    const char* left;
  } cases[] = {
      {"a; b; c", "b", true, "a; c"},
      {"a; b; c", "a", true, "b; c"},
      {"a; b; c", "c", true, "a; b"},
      {"b", "b", true, ""},
      {"x; SOR on CPU: (CUDA: none); Vulkan: none; y", "SOR on CPU: (CUDA: none); Vulkan: none", true, "x; y"},
      {"ab; b", "b", true, "ab"},   // only a whole entry
      {"a; bc", "b", false, "a; bc"},
      {"a; b; b", "b", true, "a; b"},  // the first one
      {"", "b", false, ""},
      {"a", "", false, "a"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(RemoveWarningText(text, c.message), c.removed) << c.text << " - " << c.message;
    EXPECT_EQ(text, c.left) << c.text << " - " << c.message;
  }
}

// ---- The DM road -----------------------------------------------------------

// The example telescope's small pair (39.9 px discs on 128 x 128, 40 nm of
// Z(4,0)) as Count INTRA and Count EXTRA frames.
TRoddierFrameArray SmallDMFrames(int count) {
  static const TSimulatedPair pair = [] {
    TPairSimulation sim;
    sim.Terms = {{4, 0, 40.0}};
    sim.Background = 10.0;
    sim.GridProfile = agpFast;
    return SimulatePair(sim);
  }();
  TRoddierFrameArray frames;
  for (int k = 0; k < count; ++k) {
    frames.push_back(Frame(rfkIntra, -1.5, pair.Intra, Format("i%d.fits", k)));
    frames.push_back(Frame(rfkExtra, 1.5, pair.Extra, Format("e%d.fits", k)));
  }
  return frames;
}

class MultiFrameDMRoad : public MultiFrameAnalysis {
 protected:
  void SetUp() override {
    MultiFrameAnalysis::SetUp();
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_CUDA_NO_CONTEXT_REUSE"}) unsetenv(v);
    ReleaseAdvancedCudaContextCache();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting(dir_.Path());  // no library there
    options_.Model = mfmDiffraction;
    options_.ZernikeOrder = 4;
    options_.DM.GridProfile = agpFast;
  }
  void TearDown() override {
    ReleaseAdvancedCudaContextCache();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_CUDA_NO_CONTEXT_REUSE"}) unsetenv(v);
    MultiFrameAnalysis::TearDown();
  }
  TTempDir dir_;
};

TEST_F(MultiFrameDMRoad, OnTheCpuTheSphericalAberrationKeepsItsSign) {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  Run(SmallDMFrames(1), TPairSimulation().Instrument);
  ASSERT_EQ(pairs_.size(), 1u);
  const TRoddierPairResult& p = pairs_[0];
  ASSERT_TRUE(p.Accepted) << p.RejectionReason;
  EXPECT_EQ(p.ModelUsed, mfmDiffraction);
  EXPECT_EQ(p.ModelChoice, "selected: DM (diffraction model)");
  EXPECT_THAT(p.Backend, HasSubstr("CPU"));
  EXPECT_EQ(p.Backend, p.DMDiagnostics.BackendText);
  EXPECT_GT(p.SORIterations, 0);
  EXPECT_EQ(p.SORIterations, p.DMDiagnostics.SORIterations);
  EXPECT_EQ(p.SORResidual, p.DMDiagnostics.SORResidual);
  EXPECT_FALSE(std::isnan(p.SORResidual));
  // The planes go to the kernel with the pair's own defocus.
  EXPECT_NEAR(p.DMDiagnostics.IntraDefocusMm, 1.5, 1e-9);
  EXPECT_NEAR(p.DMDiagnostics.ExtraDefocusMm, 1.5, 1e-9);
  EXPECT_EQ(p.DMDiagnostics.ZernikeOrder, 4);
  const double spherical = Coefficient(combined_, 4, 0);
  std::printf("small pair on the DM road (CPU): Z(4,0) %.2f nm (40)\n", spherical);
  EXPECT_GT(spherical, 20.0);
  EXPECT_LT(spherical, 60.0);
  EXPECT_EQ(statistics_.Model, mfmDiffraction);
  EXPECT_EQ(statistics_.DMPairs, 1);
  ASSERT_EQ(statistics_.PairSummaries.size(), 1u);
  EXPECT_FALSE(statistics_.PairSummaries[0].ScaleReport.empty());
  EXPECT_THAT(statistics_.PairSummaries[0].ScaleReport, StartsWith("    "));
  EXPECT_EQ(statistics_.GpuContextsCreated, 0);
}

TEST_F(MultiFrameDMRoad, TheRunCountsItsOwnGpuContexts) {
  setenv("RODDIER_CUDA_LIBRARY", FAKE_KESTREL_OK, 1);
  std::string message;
  ASSERT_TRUE(RoddierCudaLoad(message)) << message;
  // Contexts of an earlier solve count for that one only.
  Run(SmallDMFrames(1), TPairSimulation().Instrument);
  const TRoddierFrameArray frames = SmallDMFrames(2);
  Run(frames, TPairSimulation().Instrument);
  ASSERT_EQ(pairs_.size(), 2u);
  for (const TRoddierPairResult& p : pairs_) EXPECT_THAT(p.Backend, StartsWith("Vulkan: Fake GPU")) << p.RejectionReason;
  EXPECT_EQ(statistics_.GpuContextsCreated, 0);
  EXPECT_EQ(statistics_.GpuContextsReused, 2);
  EXPECT_TRUE(statistics_.PairSummaries[1].ContextReused);

  ReleaseAdvancedCudaContextCache();
  setenv("RODDIER_CUDA_NO_CONTEXT_REUSE", "1", 1);
  Run(frames, TPairSimulation().Instrument);
  EXPECT_EQ(statistics_.GpuContextsCreated, 2);
  EXPECT_EQ(statistics_.GpuContextsReused, 0);
  EXPECT_FALSE(statistics_.PairSummaries[1].ContextReused);
}

// The pairs are solved at once on the pool: one thread and several give the
// same pairs, the same combined wavefront and the same warnings, on the SOR
// road and on the DM road.
TEST_F(MultiFrameDMRoad, SameResultOnAnyThreadCount) {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  const TRoddierFrameArray frames = SmallDMFrames(3);
  const std::int32_t before = ParallelThreadCount();
  for (const TMultiFrameModel model : {mfmSOR, mfmDiffraction}) {
    SCOPED_TRACE(model);
    options_.Model = model;
    SetParallelThreadCount(1);
    Run(frames, TPairSimulation().Instrument);
    const TRoddierPairResultArray onePairs = pairs_;
    const TWavefrontResult one = combined_;
    const std::string oneWarnings = statistics_.Warnings;
    SetParallelThreadCount(4);
    Run(frames, TPairSimulation().Instrument);
    ASSERT_EQ(pairs_.size(), 3u);
    ASSERT_EQ(onePairs.size(), 3u);
    for (std::size_t k = 0; k < pairs_.size(); ++k) {
      EXPECT_TRUE(pairs_[k].Accepted) << pairs_[k].RejectionReason;
      EXPECT_EQ(pairs_[k].Warnings, onePairs[k].Warnings) << k;
      EXPECT_EQ(pairs_[k].RMSNm, onePairs[k].RMSNm) << k;
      EXPECT_EQ(pairs_[k].SORIterations, onePairs[k].SORIterations) << k;
      EXPECT_EQ(pairs_[k].Backend, onePairs[k].Backend) << k;
    }
    ASSERT_EQ(combined_.Zernikes.size(), one.Zernikes.size());
    for (std::size_t k = 0; k < one.Zernikes.size(); ++k)
      EXPECT_EQ(combined_.Zernikes[k].Coefficient, one.Zernikes[k].Coefficient) << k;
    EXPECT_EQ(combined_.RMS, one.RMS);
    EXPECT_EQ(statistics_.Warnings, oneWarnings);
  }
  SetParallelThreadCount(before);
}

TEST_F(MultiFrameDMRoad, TheRoadFollowsTheAsymmetryOfEachPair) {
  setenv("RODDIER_CUDA_LIBRARY", FAKE_KESTREL_OK, 1);
  TPairSimulation sim;
  sim.Terms = {{4, 0, 40.0}};
  sim.Background = 10.0;
  sim.GridProfile = agpFast;
  sim.IntraDefocusMm = 1.2;
  sim.ExtraDefocusMm = 1.8;
  const TSimulatedPair asymmetric = SimulatePair(sim);
  TRoddierFrameArray frames = SmallDMFrames(1);
  frames.push_back(Frame(rfkIntra, -1.2, asymmetric.Intra, "ia.fits"));
  frames.push_back(Frame(rfkExtra, 1.8, asymmetric.Extra, "ea.fits"));
  options_.Model = mfmSOR;
  options_.AutoModelByAsymmetry = true;
  options_.PairingMode = pmAllowAsymmetric;
  options_.GroupCombination = gcAllGroups;  // the two roads need not agree here
  Run(frames, TPairSimulation().Instrument);
  ASSERT_EQ(pairs_.size(), 2u);
  EXPECT_EQ(pairs_[0].ModelUsed, mfmSOR);
  EXPECT_EQ(pairs_[0].ModelChoice, "auto: asymmetry 0.0 % <= 30.0 % -> SOR with effective defocus");
  EXPECT_EQ(pairs_[1].ModelUsed, mfmDiffraction);
  EXPECT_EQ(pairs_[1].ModelChoice, "auto: asymmetry 40.0 % > 30.0 % -> DM with separate planes and scales");
  EXPECT_EQ(pairs_[1].PairKind, pkAsymmetric);
  EXPECT_NEAR(pairs_[1].DMDiagnostics.IntraDefocusMm, 1.2, 1e-9);
  EXPECT_NEAR(pairs_[1].DMDiagnostics.ExtraDefocusMm, 1.8, 1e-9);
  EXPECT_NEAR(pairs_[1].DMDiagnostics.IntraSamplingScale, 0.8, 1e-9);
  EXPECT_NEAR(pairs_[1].DMDiagnostics.ExtraSamplingScale, 1.2, 1e-9);
  ASSERT_EQ(statistics_.PairsAccepted, 2) << pairs_[0].RejectionReason << pairs_[1].RejectionReason;
  EXPECT_EQ(statistics_.AsymmetricPairs, 1);
  EXPECT_THAT(statistics_.Warnings, HasSubstr("models mixed: 1 SOR and 1 DM pair(s)"));
  EXPECT_EQ(statistics_.Model, mfmSOR);
  EXPECT_THAT(statistics_.Backends, HasSubstr("; "));
}

// The multi-plane kernel's summary reaches the pair and the analysis for
// every pair; the low-defocus warning is not its concern.
TEST_F(MultiFrameDMRoad, TheMultiPlaneKernelLeavesItsSummary) {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  // Only the summary's way into the warnings counts here: the kernel's
  // extra passes (defect masking, amplitude, weight refits) stay off.
  const char* const passes[] = {"RODDIER_MP_KERNEL_DEFECTS", "RODDIER_MP_KERNEL_AMP", "RODDIER_MP_KERNEL_CHECK"};
  for (const char* v : passes) setenv(v, "0", 1);
  options_.DM.PairKernel = apkMultiPlane;
  try {
    Run(SmallDMFrames(1), TPairSimulation().Instrument);
  } catch (const std::exception&) {
  }
  for (const char* v : passes) unsetenv(v);
  ASSERT_EQ(pairs_.size(), 1u);
  const TRoddierPairResult& p = pairs_[0];
  if (p.RejectionReason.find("driver is not available") != std::string::npos) GTEST_SKIP() << p.RejectionReason;
  ASSERT_TRUE(p.Accepted) << p.RejectionReason;
  ASSERT_FALSE(p.DMDiagnostics.Message.empty());
  EXPECT_THAT(p.Warnings, HasSubstr("multi-plane kernel: " + p.DMDiagnostics.Message));
  EXPECT_THAT(statistics_.Warnings, HasSubstr("pair 1, multi-plane kernel: " + p.DMDiagnostics.Message));
  EXPECT_THAT(p.Warnings, Not(HasSubstr("small defocus")));
  std::printf("small pair, multi-plane kernel: Z(4,0) %.2f nm (40)\n", Coefficient(combined_, 4, 0));
}

}  // namespace
