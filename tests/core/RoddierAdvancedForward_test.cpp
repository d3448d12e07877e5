#include "RoddierAdvancedForward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierReconstruction.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "TestSupport.h"

namespace {

void SetEnv(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// Puts the module's settings back after a test that changes them.
class Forward : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("RODDIER_SOR_FORWARD_PROFILE");
    SetEnv("RODDIER_FORCE_CPU", "1");
    SORUseGPU = false;
    SORForwardForce = false;
    SORForwardBlurSigma = -1.0;
  }
  void TearDown() override {
    unsetenv("RODDIER_SOR_FORWARD_PROFILE");
    for (const char* name : {"RODDIER_SOR_FORWARD", "RODDIER_SOR_FORWARD_FORCE", "RODDIER_SOR_FORWARD_BLUR"})
      unsetenv(name);
    SORForwardSettingsInit();
  }
};

TEST_F(Forward, SettingsFromTheEnvironment) {
  struct TCase {
    const char* count;
    const char* force;
    const char* blur;
    std::int32_t wantCount;
    bool wantForce;
    double wantBlur;
  };
  const TCase cases[] = {
      {nullptr, nullptr, nullptr, 0, false, -1.0}, {"3", "1", "0", 3, true, 0.0},
      {"50", "true", "0,8", 20, false, 0.8},       {"-3", "01", "0.8", 0, false, 0.8},
      {"two", " 1", "-0.5", 0, false, -1.0},       {"2.5", "", "wide", 0, false, -1.0},
      {" 7 ", "1", "1.25", 7, true, 1.25},
  };
  for (const TCase& c : cases) {
    SetEnv("RODDIER_SOR_FORWARD", c.count);
    SetEnv("RODDIER_SOR_FORWARD_FORCE", c.force);
    SetEnv("RODDIER_SOR_FORWARD_BLUR", c.blur);
    SORForwardIterations = 99;
    SORForwardSettingsInit();
    const std::string label = std::string(c.count ? c.count : "-") + " " + (c.blur ? c.blur : "-");
    EXPECT_EQ(SORForwardIterations.load(), c.wantCount) << label;
    EXPECT_EQ(SORForwardForce.load(), c.wantForce) << label;
    EXPECT_DOUBLE_EQ(SORForwardBlurSigma.load(), c.wantBlur) << label;
  }
}

TEST_F(Forward, Formats) {
  EXPECT_EQ(FormatObjective(1.23456e-4), "1.235E-04");
  EXPECT_EQ(FormatObjective(0.5), "5.000E-01");
  EXPECT_EQ(FormatObjective(2.5e123), "2.500E+123");
}

// A flat disc of radius 20 on a background of 10, level 110.
TDoubleImage FlatDisc(double radius = 20.0) {
  TDoubleImage image = CreateImage(64, 64, 10.0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x)
      if (std::hypot(x - 31.5, y - 31.5) <= radius) image[y][x] = 110.0;
  return image;
}

TEST_F(Forward, DiscMeasuresOfAFlatDisc) {
  const TDoubleImage disc = FlatDisc();
  double x = 0, y = 0, r = 0;
  DiscMoments(disc, 31.5, 31.5, 28.0, x, y, r);
  EXPECT_NEAR(x, 31.5, 1e-9);
  EXPECT_NEAR(y, 31.5, 1e-9);
  EXPECT_NEAR(r, 20.0, 0.15);
  EXPECT_NEAR(DiscEdgeRadius(disc, 31.5, 31.5, 20.0, 28.0), 20.0, 0.3);
  // A disc one pixel to the right moves the centroid by one pixel.
  TDoubleImage shifted = CreateImage(64, 64, 10.0);
  for (int yy = 0; yy < 64; ++yy)
    for (int xx = 1; xx < 64; ++xx) shifted[yy][xx] = disc[yy][xx - 1];
  DiscMoments(shifted, 31.5, 31.5, 28.0, x, y, r);
  EXPECT_NEAR(x, 32.5, 1e-9);

  const TDoubleImage empty = CreateImage(64, 64, 10.0);
  EXPECT_EQ(OrvoErrorMessage([&] { DiscMoments(empty, 31.5, 31.5, 28.0, x, y, r); }),
            "No disc flux for the geometry check.");
  EXPECT_EQ(OrvoErrorMessage([&] { DiscEdgeRadius(empty, 31.5, 31.5, 20.0, 28.0); }),
            "No disc plateau for the geometry check.");
  // A window that ends inside the disc has no edge.
  EXPECT_EQ(OrvoErrorMessage([&] { DiscEdgeRadius(FlatDisc(30.0), 31.5, 31.5, 20.0, 24.0); }),
            "Disc edge not found inside the geometry window.");
  EXPECT_TRUE(std::isnan(SafeDiscEdgeRadius(empty, 31.5, 31.5, 20.0, 28.0)));
}

TEST_F(Forward, ExtendOutsideMaskRingByRing) {
  // One known pixel at (2, 2) of value 8 in a 7 x 7 map of -1.
  TDoubleImage map = CreateImage(7, 7, -1.0);
  map[2][2] = 8.0;
  TByteMask mask(7, 7, 0);
  mask[2][2] = 1;
  const TDoubleImage one = ExtendOutsideMask(map, mask, 1);
  EXPECT_EQ(one[1][1], 8.0);
  EXPECT_EQ(one[3][3], 8.0);
  EXPECT_EQ(one[0][0], -1.0);  // two rings away
  const TDoubleImage two = ExtendOutsideMask(map, mask, 2);
  EXPECT_EQ(two[0][0], 8.0);
  EXPECT_EQ(two[4][4], 8.0);
  EXPECT_EQ(two[5][5], -1.0);
  // Values of a ring are not used within the same ring: (4, 2) sees only
  // ring-one pixels, so it stays -1 after one ring.
  EXPECT_EQ(one[2][4], -1.0);
}

TEST_F(Forward, BlurKeepsFluxAndIsRecovered) {
  TDoubleImage model = FlatDisc();
  for (double& v : model) v -= 10.0;
  const TDoubleImage observed = GaussianBlurImage(model, 1.5);
  double inTotal = 0, outTotal = 0;
  for (double v : model) inTotal += v;
  for (double v : observed) outTotal += v;
  EXPECT_NEAR(outTotal, inTotal, 1e-9 * inTotal);
  EXPECT_EQ(GaussianBlurImage(model, 0.04), model);

  double sigma = 0;
  const TDoubleImage fitted = FitModelBlur(model, observed, 3.0, -1.0, sigma);
  EXPECT_NEAR(sigma, 1.5, 0.1);
  EXPECT_LT(SumSquaredDifference(fitted, observed), 1e-3 * SumSquaredDifference(model, observed));
  // A fixed sigma is used as given; a sharp match gives 0.
  FitModelBlur(model, observed, 3.0, 0.7, sigma);
  EXPECT_EQ(sigma, 0.7);
  FitModelBlur(model, model, 3.0, -1.0, sigma);
  EXPECT_EQ(sigma, 0.0);
}

TEST_F(Forward, ProfileCsv) {
  TTempDir dir;
  const std::string path = dir.File("profile.csv");
  WriteWholeFile(path, "old content\n");
  TDoubleImage a = CreateImage(5, 5, 0.0), b = CreateImage(5, 5, 0.0);
  a[2][2] = 4.0;  // all of a's flux at r = 0
  for (int y = 1; y <= 3; ++y)
    for (int x = 1; x <= 3; ++x)
      if (x != 2 || y != 2) b[y][x] = 1.0;  // b's flux on the eight neighbours
  WriteForwardProfileCSV(path, a, b, b, a, 10.0);
  // rmax = 2; r = 1 holds all eight neighbours (1.41 rounds to 1), r = 2
  // the dark pixels at 2 and 2.24 (the corners at 2.83 are left out).
  const std::vector<std::string> lines = SplitLines(ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "r_px,obs_intra,model_intra,obs_extra,model_extra");
  EXPECT_EQ(lines[1], "0,1.00000E+000,0.00000E+000,0.00000E+000,1.00000E+000");
  EXPECT_EQ(lines[2], "1,0.00000E+000,1.25000E-001,1.25000E-001,0.00000E+000");
  EXPECT_EQ(lines[3], "2,0.00000E+000,0.00000E+000,0.00000E+000,0.00000E+000");
  EXPECT_FALSE(OrvoFileExists(path + ".tmp"));
}

// The example pair: 200 mm f/5, 39.9 px discs on 128 x 128 at 13.6 waves of
// defocus, with 80 nm of spherical aberration, solved by the SOR road.
struct TForwardFixture {
  TPairSimulation Sim;
  TSimulatedPair Pair;
  TWavefrontResult Sor;
};

const TForwardFixture& SphericalPair() {
  static const TForwardFixture fixture = [] {
    RoddierSettingsInit();
    SORUseGPU = false;
    TForwardFixture f;
    f.Sim.Terms = {{4, 0, 80.0}};
    f.Sim.Background = 10.0;
    f.Pair = SimulatePair(f.Sim);
    f.Pair.Options.ZernikeOrder = 6;
    const TAdvancedOptions& o = f.Pair.Options;
    f.Sor = ReconstructRoddier(f.Pair.Intra, f.Pair.Extra, f.Pair.Mask, f.Pair.Calibration.ScaleNm, o.SORIterations,
                               o.SOROmega, o.ZernikeOrder, ModeRemovals(o), false);
    return f;
  }();
  return fixture;
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return NAN;
}

TSORForwardDiagnostics Refine(TWavefrontResult& result, std::int32_t count, TAdvancedOptions options) {
  const TForwardFixture& f = SphericalPair();
  TSORForwardDiagnostics d;
  RefineSORForward(f.Pair.Intra, f.Pair.Extra, f.Pair.Mask, f.Sim.Instrument, f.Pair.Calibration, options, count,
                   result, d);
  return d;
}

TEST_F(Forward, CountZeroDoesNothing) {
  const TForwardFixture& f = SphericalPair();
  TWavefrontResult result = f.Sor;
  for (std::int32_t count : {0, -2}) {
    const TSORForwardDiagnostics d = Refine(result, count, f.Pair.Options);
    EXPECT_EQ(d.IterationsRequested, count);
    EXPECT_TRUE(std::isnan(d.InitialObjective));
    EXPECT_TRUE(std::isnan(d.FinalObjective));
    EXPECT_EQ(d.Summary, "");
    EXPECT_EQ(d.TimeMs, 0.0);
    EXPECT_FALSE(d.Applied);
  }
  EXPECT_EQ(result.SORMap, f.Sor.SORMap);
}

TEST_F(Forward, SkipsAndFailures) {
  const TForwardFixture& f = SphericalPair();
  // The fast profile of the DM road does not stop it (the automatic grid is
  // the precise one); a manual grid below the precise grid does.
  TAdvancedOptions fast = f.Pair.Options;
  fast.GridProfile = agpFast;
  TWavefrontResult result = f.Sor;
  TSORForwardDiagnostics d = Refine(result, 1, fast);
  EXPECT_EQ(d.Outcome, sfoRan) << d.Summary;
  EXPECT_EQ(d.FFTGrid, 1024);
  TTempDir dir;
  const std::string profile = dir.File("forward.csv");
  setenv("RODDIER_SOR_FORWARD_PROFILE", profile.c_str(), 1);
  result = f.Sor;
  TAdvancedOptions coarse = f.Pair.Options;
  coarse.GridSize = 512;
  d = Refine(result, 2, coarse);
  EXPECT_EQ(d.Summary,
            "SOR forward correction skipped: FFT grid 512 below the precise grid 1024 (aliasing would be fitted into "
            "the map)");
  EXPECT_EQ(d.Outcome, sfoSkipped);
  EXPECT_FALSE(d.Applied);
  EXPECT_GT(d.TimeMs, 0.0);
  EXPECT_FALSE(OrvoFileExists(profile));

  // A defocus that predicts a 10 % larger EXTRA disc: the model's edges
  // differ from the images' by more than the tolerance on average; skipped,
  // profiles written.
  TAdvancedOptions wrong = f.Pair.Options;
  wrong.ExtraDefocusMm = f.Sim.Instrument.DefocusMm * 1.1;
  d = Refine(result, 2, wrong);
  EXPECT_TRUE(StartsText("SOR forward correction skipped: the disc edges of the model differ from the images by -",
                         d.Summary))
      << d.Summary;
  EXPECT_NE(d.Summary.find(" px on average (model disc from defocus INTRA 39.89 / EXTRA 43.88 px, mask 39.89 px;"),
            std::string::npos)
      << d.Summary;
  EXPECT_EQ(d.Outcome, sfoSkipped);
  EXPECT_NEAR(d.ModelRadiusExtraPx, 1.1 * f.Pair.Calibration.DiscRadiusPx, 1e-9);
  EXPECT_TRUE(OrvoFileExists(profile));
  EXPECT_TRUE(OrvoFileExists(profile + ".zero.csv"));
  EXPECT_TRUE(StartsText("W = 0 model radius INTRA ", d.Log)) << d.Log;
  EXPECT_EQ(result.SORMap, f.Sor.SORMap);

  // A failure inside is reported, not raised.
  TWavefrontResult small = f.Sor;
  small.SORMap = CreateImage(8, 8, 0.0);
  d = Refine(small, 2, f.Pair.Options);
  EXPECT_EQ(d.Summary, "SOR forward correction failed: SOR map size does not match the images.");
  EXPECT_EQ(d.Outcome, sfoFailed);
  EXPECT_FALSE(d.Applied);
}

TEST_F(Forward, LowersTheObjectiveAndKeepsTheLastSolveResults) {
  const TForwardFixture& f = SphericalPair();
  LastSORIterations = 1234;
  LastSORRelativeChange = 0.25;
  LastSORResidual = 0.5;
  LastSORSourceMean = 0.75;
  LastSORBackend = "backend";
  LastSORFallbackReason = "reason";
  LastSOREdgeText = "edge";

  TWavefrontResult result = f.Sor;
  const TSORForwardDiagnostics d = Refine(result, 3, f.Pair.Options);
  EXPECT_TRUE(d.Applied) << d.Summary << " | " << d.Log;
  EXPECT_EQ(d.Outcome, sfoRan);
  EXPECT_GE(d.IterationsAccepted, 1);
  EXPECT_LT(d.FinalObjective, d.InitialObjective);
  EXPECT_TRUE(StartsText(Format("SOR forward correction: %d of 3 iterations accepted, objective ", d.IterationsAccepted),
                         d.Summary))
      << d.Summary;
  EXPECT_GT(d.InitialBlurIntraPx, 0.0);  // the model has no pixel integration beyond 2 x 2
  EXPECT_TRUE(std::isfinite(d.EdgeIntraPx));
  EXPECT_NEAR(d.EdgeIntraPx, d.EdgeIntraModelPx, 1.0);

  EXPECT_EQ(LastSORIterations.load(), 1234);
  EXPECT_EQ(LastSORRelativeChange.load(), 0.25);
  EXPECT_EQ(LastSORResidual.load(), 0.5);
  EXPECT_EQ(LastSORSourceMean.load(), 0.75);
  EXPECT_EQ(LastSORBackend.load(), "backend");
  EXPECT_EQ(LastSORFallbackReason.load(), "reason");
  EXPECT_EQ(LastSOREdgeText.load(), "edge");

  // The correction moves spherical aberration towards the truth (the fit of
  // the simulated wavefront on the same mask).
  TWavefrontResult none, truth;
  BuildDMResult(f.Pair.Wavefront, f.Pair.Mask, f.Pair.Options, none, truth);
  const double want = Coefficient(truth, 4, 0);
  EXPECT_LT(std::fabs(Coefficient(result, 4, 0) - want), std::fabs(Coefficient(f.Sor, 4, 0) - want))
      << "SOR " << Coefficient(f.Sor, 4, 0) << " corrected " << Coefficient(result, 4, 0) << " truth " << want;
}

TEST_F(Forward, ForceAndFixedBlur) {
  const TForwardFixture& f = SphericalPair();
  SORForwardForce = true;
  SORForwardBlurSigma = 0.0;
  TWavefrontResult result = f.Sor;
  const TSORForwardDiagnostics d = Refine(result, 2, f.Pair.Options);
  EXPECT_EQ(d.IterationsAccepted, 2) << d.Summary;
  EXPECT_TRUE(d.Applied);
  EXPECT_EQ(d.BlurIntraPx, 0.0);
  EXPECT_EQ(d.InitialBlurExtraPx, 0.0);
  EXPECT_EQ(d.InitialObjective, d.SharpObjective);
  EXPECT_NE(d.Summary.find("blur sigma INTRA 0.00 -> 0.00, EXTRA 0.00 -> 0.00 px"), std::string::npos) << d.Summary;
}

}  // namespace
