// The chromatic analysis driver and its figures: closed forms, the input it
// refuses before any disc is measured, the focus statistics and the focus
// search on hand-filled results, and colour pairs made by the project's
// pair model with a known longitudinal colour, solved on both roads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ChromaticCore.h"
#include "OrvoError.h"
#include "OrvoGpu.h"
#include "PairSimulator.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- closed forms ------------------------------------------------------

TEST(ChromaticFigures, DefocusRMSAndTheCommonGrid) {
  EXPECT_NEAR(DefocusRMSnm(-10, 5, 0), 10000.0 / (16 * std::sqrt(3.0) * 25), 1e-12);
  EXPECT_NEAR(DefocusRMSnm(-10, 5, 0), 14.43, 0.005);
  EXPECT_NEAR(DefocusRMSnm(10, 5, 0.3), 13.13, 0.005);
  EXPECT_EQ(DefocusRMSnm(0, 5, 0), 0.0);
  const struct {
    double Dz, N, E;
  } bad[] = {{1, 5, 1}, {1, 5, -0.01}, {1, 0, 0}, {1, -5, 0}, {kNaN, 5, 0}, {kInf, 5, 0}, {1, kInf, 0}, {1, 5, kNaN}};
  for (const auto& c : bad)
    ExpectOrvoError([&] { DefocusRMSnm(c.Dz, c.N, c.E); }, "Invalid defocus RMS geometry.");

  EXPECT_EQ(ChromaticCommonGridSize(40), 125);  // 3.1 x 40 = 124, made odd
  EXPECT_EQ(ChromaticCommonGridSize(10), 65);
  EXPECT_EQ(ChromaticCommonGridSize(29), 91);  // 89.9 up to 90, made odd
  EXPECT_EQ(ChromaticCommonGridSize(30), 93);  // odd already
}

TEST(ChromaticFigures, SphericalCoefficientIsTheFirstZ40Term) {
  TWavefrontResult w;
  EXPECT_EQ(SphericalCoefficientNm(w), 0.0);
  w.Zernikes = {{2, 0, "defocus", 5.0, true}, {4, 2, "", 7.0, true}};
  EXPECT_EQ(SphericalCoefficientNm(w), 0.0);
  w.Zernikes.push_back({4, 0, "spherical", -12.5, false});
  w.Zernikes.push_back({4, 0, "again", 3.0, true});
  EXPECT_EQ(SphericalCoefficientNm(w), -12.5);
}

// --- focus statistics and the focus search on hand-filled results ------

// Solved channels at f/5 with the default wavelengths, foci relative to
// green, RMS and weights given; T = 27.305 um.
TChromaticResult HandResult(double blue, double red, double rms = 20.0,
                            std::array<double, 3> weights = {0.25, 0.5, 0.25}) {
  TChromaticResult r;
  r.FRatio = 5;
  r.EffectivePixelUm = 3.76;
  r.ReferenceToleranceUm = 2 * 0.5461 * 25;
  const double wavelengths[3] = {486.1, 546.1, 656.3};
  const double foci[3] = {blue, 0, red};
  for (int c = 0; c < 3; ++c) {
    TChromaticChannelResult& ch = r.Channels[c];
    ch.WavelengthNm = wavelengths[c];
    ch.Weight = weights[c];
    ch.FocusRelGreenUm = foci[c];
    ch.RMSNm = rms;
    ch.Solved = true;
  }
  return r;
}

void SetSigmas(TChromaticResult& r, double sB, double sG, double sR) {
  r.Channels[ccBlue].FocusSigmaUm = sB;
  r.Channels[ccGreen].FocusSigmaUm = sG;
  r.Channels[ccRed].FocusSigmaUm = sR;
}

TEST(ChromaticFigures, FocusStatistics) {
  const double t = 27.305;
  {  // Opposite signs cancel green's error in RC (k = 0).
    TChromaticResult r = HandResult(10, -10);
    SetSigmas(r, 0.5, 0.3, 0.4);
    ChannelFocusStatistics(r);
    EXPECT_NEAR(r.ReferenceToleranceUm, t, 1e-12);
    EXPECT_NEAR(r.RC, 20 / (2 * t), 1e-12);
    EXPECT_NEAR(r.RCSigma, std::sqrt(0.25 + 0.16) / (2 * t), 1e-12);
    EXPECT_NEAR(r.RCMaxGreen, 10 / t, 1e-12);
    EXPECT_EQ(r.DominantOuter, ccBlue);  // a tie is blue
    EXPECT_TRUE(r.BRNotResolved);
    EXPECT_NEAR(r.RCMaxGreenSigma, std::hypot(0.5, 0.3) / t, 1e-12);
    EXPECT_FALSE(r.ThresholdSensitivitiesAvailable);
    EXPECT_EQ(r.RCThresholdSensitivity, 0.0);
  }
  {  // Same signs: green counts twice (k = 2); red dominates and is resolved.
    TChromaticResult r = HandResult(4, 12);
    SetSigmas(r, 0.5, 0.3, 0.4);
    ChannelFocusStatistics(r);
    EXPECT_NEAR(r.RC, 16 / (2 * t), 1e-12);
    EXPECT_NEAR(r.RCSigma, std::sqrt(0.36 + 0.25 + 0.16) / (2 * t), 1e-12);
    EXPECT_EQ(r.DominantOuter, ccRed);
    EXPECT_FALSE(r.BRNotResolved);
    EXPECT_NEAR(r.RCMaxGreen, 12 / t, 1e-12);
    EXPECT_NEAR(r.RCMaxGreenSigma, std::hypot(0.4, 0.3) / t, 1e-12);
  }
  {  // Blue within its error of green: green's full weight (k = 2).
    TChromaticResult r = HandResult(0.2, -12);
    SetSigmas(r, 0.5, 0.3, 0.4);
    ChannelFocusStatistics(r);
    EXPECT_NEAR(r.RCSigma, std::sqrt(0.36 + 0.25 + 0.16) / (2 * t), 1e-12);
    EXPECT_EQ(r.DominantOuter, ccRed);
  }
  {  // No reference tolerance: nothing written.
    TChromaticResult r = HandResult(10, -10);
    r.ReferenceToleranceUm = 0;
    r.RC = 7;
    ChannelFocusStatistics(r);
    EXPECT_EQ(r.RC, 7.0);
    EXPECT_EQ(r.RCMaxGreen, 0.0);
  }
}

TEST(ChromaticFigures, ThresholdSensitivities) {
  TChromaticResult r = HandResult(10, -10);
  // Low and high threshold diameters (INTRA, EXTRA) per channel: the
  // relative foci at the two thresholds are B +4 / +2 px and R -2 / -4 px of
  // 0.5 N p = 9.4 um per px.
  const double low[3][2] = {{104, 60}, {100, 60}, {98, 60}};
  const double high[3][2] = {{101, 59}, {99, 61}, {96, 62}};
  for (int c = 0; c < 3; ++c) {
    TChromaticChannelResult& ch = r.Channels[c];
    for (TDiscStats* d : {&ch.Intra, &ch.Extra}) d->ThresholdDiametersValid = true;
    ch.Intra.LowThresholdDiameter = low[c][0];
    ch.Extra.LowThresholdDiameter = low[c][1];
    ch.Intra.HighThresholdDiameter = high[c][0];
    ch.Extra.HighThresholdDiameter = high[c][1];
  }
  ChannelFocusStatistics(r);
  const double px = 0.5 * 5 * 3.76, t = 27.305;
  ASSERT_TRUE(r.ThresholdSensitivitiesAvailable);
  // Relative foci (px): low B +4, R -2; high B +4, R -4.
  EXPECT_NEAR(r.Channels[ccBlue].ThresholdSensitivityUm, 0.0, 1e-9);
  EXPECT_NEAR(r.Channels[ccRed].ThresholdSensitivityUm, 0.5 * 2 * px, 1e-9);
  EXPECT_EQ(r.Channels[ccGreen].ThresholdSensitivityUm, 0.0);
  EXPECT_NEAR(r.RCThresholdSensitivity, 0.5 * std::fabs(8 * px - 6 * px) / (2 * t), 1e-9);
  EXPECT_NEAR(r.RCMaxGreenThresholdSensitivity, 0.0, 1e-9);  // blue's 4 px at both
  // One disc without both threshold diameters: none of them.
  r.Channels[ccRed].Extra.ThresholdDiametersValid = false;
  r.Channels[ccRed].ThresholdSensitivityUm = 0;
  ChannelFocusStatistics(r);
  EXPECT_FALSE(r.ThresholdSensitivitiesAvailable);
  EXPECT_EQ(r.Channels[ccRed].ThresholdSensitivityUm, 0.0);
}

TEST(ChromaticFigures, PolychromaticStrehlWeighsTheSolvedChannels) {
  const double n = 5, e = 0.2;
  TChromaticResult r = HandResult(15, -8);
  double rms = 0;
  const double s = PolychromaticStrehlAt(r, 3.0, n, e, rms);
  double expected = 0, squares = 0;
  for (const TChromaticChannelResult& ch : r.Channels) {
    expected += ch.Weight * ChannelStrehlAt(ch, 3.0, n, e);
    const double total = std::hypot(ch.RMSNm, DefocusRMSnm(3.0 - ch.FocusRelGreenUm, n, e));
    squares += ch.Weight * total * total;
    EXPECT_NEAR(ChannelStrehlAt(ch, 3.0, n, e), StrehlFromRMS(total, ch.WavelengthNm), 1e-15);
  }
  EXPECT_NEAR(s, expected, 1e-15);
  EXPECT_NEAR(rms, std::sqrt(squares), 1e-12);

  // Weights 0, 1, 0: green alone, though blue and red are solved.
  TChromaticResult g = HandResult(15, -8, 20.0, {0, 1, 0});
  EXPECT_NEAR(PolychromaticStrehlAt(g, 3.0, n, e, rms), ChannelStrehlAt(g.Channels[ccGreen], 3.0, n, e), 1e-15);
  EXPECT_NEAR(rms, std::hypot(20.0, DefocusRMSnm(3.0, n, e)), 1e-12);
  FindBestCommonFocus(g, n, e);
  EXPECT_EQ(g.BestCommonFocusUm, 0.0);
  EXPECT_TRUE(g.BestFocusIsGreen);
  EXPECT_NEAR(g.BestPolyStrehl, StrehlFromRMS(20.0, 546.1), 1e-15);
  EXPECT_EQ(g.StrehlGain, 0.0);
  EXPECT_NEAR(g.WeightedRMSBestFocusNm, 20.0, 1e-12);

  // An unsolved channel does not count; none that weighs: 0 and RMS 0.
  TChromaticResult u = HandResult(15, -8, 20.0, {0.5, 0, 0.5});
  u.Channels[ccRed].Solved = false;
  EXPECT_NEAR(PolychromaticStrehlAt(u, 3.0, n, e, rms), ChannelStrehlAt(u.Channels[ccBlue], 3.0, n, e), 1e-15);
  u.Channels[ccBlue].Solved = false;
  rms = 5;
  EXPECT_EQ(PolychromaticStrehlAt(u, 3.0, n, e, rms), 0.0);
  EXPECT_EQ(rms, 0.0);
}

TEST(ChromaticFigures, GoldenSectionFindsAKnownMaximum) {
  // Blue alone, its focus at 3.21 um from green.
  TChromaticResult r = HandResult(3.21, -8, 15.0, {1, 0, 0});
  double z = 0, rms = 0;
  const double s = RefineFocusGoldenSection(r, 10.0, -2.0, 5, 0, z, rms);  // ends swapped
  EXPECT_NEAR(z, 3.21, 1e-4);
  EXPECT_NEAR(s, StrehlFromRMS(15.0, 486.1), 1e-9);
  EXPECT_NEAR(rms, std::hypot(15.0, DefocusRMSnm(z - 3.21, 5, 0)), 1e-12);
}

TEST(ChromaticFigures, FocusSearch) {
  const double n = 5, e = 0.0, t = 27.305;
  {  // Three coincident foci: the green plane is best.
    TChromaticResult r = HandResult(0, 0);
    FindBestCommonFocus(r, n, e);
    EXPECT_NEAR(r.FocusSearchLowUm, -t, 1e-12);
    EXPECT_NEAR(r.FocusSearchHighUm, t, 1e-12);
    EXPECT_EQ(r.BestCommonFocusUm, 0.0);
    EXPECT_TRUE(r.BestFocusIsGreen);
    EXPECT_EQ(r.StrehlGain, 0.0);
    EXPECT_GE(r.RefinedMaxima, 1);
    EXPECT_NEAR(r.PolyStrehlGreenFocus, r.BestPolyStrehl, 0.0);
    EXPECT_NEAR(r.WeightedRMSGreenFocusNm, 20.0, 1e-12);
  }
  {  // Blue and red far apart, green weighing nothing: two maxima, the
     // heavier red one kept.
    TChromaticResult r = HandResult(-100, 100, 20.0, {0.4, 0, 0.6});
    FindBestCommonFocus(r, n, e);
    EXPECT_EQ(r.RefinedMaxima, 2);
    EXPECT_NEAR(r.BestCommonFocusUm, 100, 1e-3);
    EXPECT_FALSE(r.BestFocusIsGreen);
    double rms = 0;
    EXPECT_NEAR(r.PolyStrehlGreenFocus, PolychromaticStrehlAt(r, 0, n, e, rms), 1e-15);
    EXPECT_NEAR(r.WeightedRMSGreenFocusNm, rms, 1e-12);
    EXPECT_NEAR(r.BestPolyStrehl, PolychromaticStrehlAt(r, r.BestCommonFocusUm, n, e, rms), 1e-15);
    EXPECT_NEAR(r.WeightedRMSBestFocusNm, rms, 1e-12);
    EXPECT_NEAR(r.StrehlGain, r.BestPolyStrehl - r.PolyStrehlGreenFocus, 1e-15);
    EXPECT_GT(r.StrehlGain, 0.3);
    EXPECT_NEAR(r.FocusSearchLowUm, -100 - t, 1e-9);
    EXPECT_NEAR(r.FocusSearchHighUm, 100 + t, 1e-9);
  }
  {  // No reference tolerance: the 0.001 um margin and 64 samples.
    TChromaticResult r = HandResult(2, -1);
    r.ReferenceToleranceUm = 0;
    FindBestCommonFocus(r, n, e);
    EXPECT_NEAR(r.FocusSearchLowUm, -1.001, 1e-12);
    EXPECT_NEAR(r.FocusSearchHighUm, 2.001, 1e-12);
    EXPECT_GT(r.BestPolyStrehl, 0.0);
  }
}

// --- colour pairs ------------------------------------------------------

double Coefficient(const TWavefrontResult& w, int n, int m) {
  for (const TZernikeCoefficient& z : w.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return kNaN;
}

// One channel simulated with its own INTRA and EXTRA disc diameters (px) in
// the example telescope (200 mm f/5, 3.76 um pixels) and a Z(4,0) term.
struct TChannelSpec {
  double IntraPx, ExtraPx, WavelengthNm, AstigmatismNm;
};

constexpr double kFRatio = 5.0, kPixelUm = 3.76;
constexpr int kSize = 150;

TSimulatedPair SimulateChannel(const TChannelSpec& c, std::uint64_t seed) {
  TPairSimulation sim;
  const double mmPerPx = kFRatio * kPixelUm / 1000.0;
  sim.Instrument.WavelengthNm = c.WavelengthNm;
  // The wavefront map's disc is the mean of the two.
  sim.Instrument.DefocusMm = 0.5 * (c.IntraPx + c.ExtraPx) * mmPerPx;
  sim.IntraDefocusMm = c.IntraPx * mmPerPx;
  sim.ExtraDefocusMm = c.ExtraPx * mmPerPx;
  sim.Width = sim.Height = kSize;
  sim.Terms = {{4, 0, 15.0}, {3, 1, 10.0}, {2, 2, c.AstigmatismNm}};
  sim.GridProfile = agpFast;
  sim.Background = 20.0;
  sim.NoiseSigma = 1.0;
  sim.Seed = seed;
  return SimulatePair(sim);
}

struct TColourPair {
  TFitsRGBImage Intra, Extra;
};

TColourPair ColourPair(const TChannelSpec (&specs)[3]) {
  TColourPair p;
  TDoubleImage* intra[3] = {&p.Intra.B, &p.Intra.G, &p.Intra.R};
  TDoubleImage* extra[3] = {&p.Extra.B, &p.Extra.G, &p.Extra.R};
  for (int c = 0; c < 3; ++c) {
    const TSimulatedPair s = SimulateChannel(specs[c], 100 + 2 * c);
    *intra[c] = s.Intra;
    *extra[c] = s.Extra;
  }
  return p;
}

// B 102/58, G 100/60, R 98/62 px: blue +2 N p um and red -2 N p um from
// green; astigmatism 20, 12 and 5 nm beside 15 nm of spherical aberration
// and 10 nm of coma in every channel.
const TColourPair& LongitudinalColourPair() {
  static const TColourPair pair =
      ColourPair({{102, 58, 486.1, 20.0}, {100, 60, 546.1, 12.0}, {98, 62, 656.3, 5.0}});
  return pair;
}

TChromaticInput PairInput() {
  TChromaticInput in = DefaultChromaticInput();
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = kPixelUm;
  in.Binning = 1;
  in.Solver.RemoveSpherical = false;
  return in;
}

class ChromaticAnalysis : public ::testing::Test {
 protected:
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
  void Run(const TColourPair& pair, const TChromaticInput& in) {
    progress_.clear();
    AnalyzeChromatic(pair.Intra, pair.Extra, in, result_,
                     [this](const std::string& text) { progress_.push_back(text); });
  }
  std::string RunError(const TColourPair& pair, const TChromaticInput& in) {
    return OrvoErrorMessage([&] { Run(pair, in); });
  }
  TChromaticResult result_;
  std::vector<std::string> progress_;
};

const std::vector<std::string> kProgress = {"Measuring colour-channel discs...",
                                            "Validating INTRA/EXTRA focus geometry...",
                                            "Reconstructing wavefront separately in B, G and R..."};

// Refused before a disc is measured: no progress text, and the flat planes
// that would fail the disc measurement are never reached.
TEST_F(ChromaticAnalysis, InputChecksComeBeforeAnyDisc) {
  TColourPair flat;
  for (TDoubleImage* p : {&flat.Intra.R, &flat.Intra.G, &flat.Intra.B, &flat.Extra.R, &flat.Extra.G, &flat.Extra.B})
    *p = TDoubleImage(32, 32, 10.0);
  TColourPair wider = flat;
  wider.Extra.R = TDoubleImage(33, 32, 10.0);
  TColourPair taller = flat;
  taller.Intra.R = TDoubleImage(32, 31, 10.0);

  const std::string noDisc = "Blue channel: the defocused disc could not be measured.";
  const std::string weights = "Spectral weights must not be negative.";
  const std::string wavelengths = "All wavelengths must be positive.";
  const std::string instrument = "Aperture, focal length, pixel size and binning must be positive.";
  const std::string obstruction = "Central obstruction must be from 0 to less than 95%.";
  const std::string sizes = "INTRA and EXTRA images must have identical dimensions.";
  const struct {
    const char* What;
    std::function<void(TChromaticInput&)> Change;
    const TColourPair* Pair;
    std::string Message;
  } cases[] = {
      {"valid input reaches the discs", [](TChromaticInput&) {}, &flat, noDisc},
      {"SOR iterations", [](TChromaticInput& in) { in.Solver.SORIterations = 99; }, &flat,
       "SOR iterations must be 100 through 50000."},
      {"aperture 0", [](TChromaticInput& in) { in.ApertureMm = 0; }, &flat, instrument},
      {"focal length NaN", [](TChromaticInput& in) { in.FocalLengthMm = kNaN; }, &flat, instrument},
      {"pixel infinite", [](TChromaticInput& in) { in.PixelSizeUm = kInf; }, &flat, instrument},
      {"binning negative", [](TChromaticInput& in) { in.Binning = -1; }, &flat, instrument},
      {"obstruction 0.95", [](TChromaticInput& in) { in.Obstruction = 0.95; }, &flat, obstruction},
      {"obstruction negative", [](TChromaticInput& in) { in.Obstruction = -0.01; }, &flat, obstruction},
      {"obstruction NaN", [](TChromaticInput& in) { in.Obstruction = kNaN; }, &flat, obstruction},
      {"obstruction 0.949", [](TChromaticInput& in) { in.Obstruction = 0.949; }, &flat, noDisc},
      {"wider EXTRA red plane", [](TChromaticInput&) {}, &wider, sizes},
      {"shorter INTRA red plane", [](TChromaticInput&) {}, &taller, sizes},
      {"weight -0.1", [](TChromaticInput& in) { in.SpectralWeight[ccRed] = -0.1; }, &flat, weights},
      {"weight NaN", [](TChromaticInput& in) { in.SpectralWeight[ccGreen] = kNaN; }, &flat, weights},
      {"weight infinite", [](TChromaticInput& in) { in.SpectralWeight[ccBlue] = kInf; }, &flat, weights},
      {"wavelength 0", [](TChromaticInput& in) { in.WavelengthNm[ccGreen] = 0; }, &flat, wavelengths},
      {"wavelength infinite", [](TChromaticInput& in) { in.WavelengthNm[ccRed] = kInf; }, &flat, wavelengths},
      {"weights 0, 0, 0", [](TChromaticInput& in) { in.SpectralWeight = {0, 0, 0}; }, &flat,
       "At least one spectral weight must be positive."},
  };
  for (const auto& c : cases) {
    TChromaticInput in = PairInput();
    c.Change(in);
    EXPECT_EQ(RunError(*c.Pair, in), c.Message) << c.What;
    if (c.Message == noDisc)
      EXPECT_EQ(progress_, std::vector<std::string>{kProgress[0]}) << c.What;
    else
      EXPECT_TRUE(progress_.empty()) << c.What;
    EXPECT_FALSE(result_.Valid) << c.What;
  }

  // A failed run leaves what it had filled: the normalised weights here.
  TChromaticInput in = PairInput();
  in.SpectralWeight = {1, 2, 1};
  EXPECT_EQ(RunError(flat, in), noDisc);
  EXPECT_DOUBLE_EQ(result_.Channels[ccBlue].Weight, 0.25);
  EXPECT_DOUBLE_EQ(result_.Channels[ccGreen].Weight, 0.5);
  EXPECT_DOUBLE_EQ(result_.Channels[ccRed].Weight, 0.25);
  EXPECT_DOUBLE_EQ(result_.FRatio, 5.0);
  EXPECT_FALSE(result_.Valid);
  // No progress method at all is fine.
  EXPECT_EQ(OrvoErrorMessage([&] { AnalyzeChromatic(flat.Intra, flat.Extra, in, result_, nullptr); }), noDisc);
}

TDoubleImage ShiftRight(const TDoubleImage& image, int dx) {
  TDoubleImage out = image;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) out[y][x] = image[y][std::max(0, x - dx)];
  return out;
}

TEST_F(ChromaticAnalysis, ThreeIdenticalChannelsHaveNoColour) {
  const TSimulatedPair s = SimulateChannel({100, 60, 546.1, 0.0}, 7);
  TColourPair pair;
  pair.Intra.R = pair.Intra.G = pair.Intra.B = s.Intra;
  pair.Extra.R = pair.Extra.G = pair.Extra.B = s.Extra;
  Run(pair, PairInput());
  ASSERT_TRUE(result_.Valid);
  for (const TChromaticChannelResult& ch : result_.Channels) {
    EXPECT_EQ(ch.FocusRelGreenUm, 0.0);
    EXPECT_TRUE(ch.Solved);
  }
  EXPECT_EQ(result_.RC, 0.0);
  EXPECT_EQ(result_.RCMaxGreen, 0.0);
  EXPECT_EQ(result_.DominantOuter, ccBlue);
  EXPECT_TRUE(result_.BRNotResolved);
  EXPECT_EQ(result_.BestCommonFocusUm, 0.0);
  EXPECT_TRUE(result_.BestFocusIsGreen);
  EXPECT_EQ(result_.StrehlGain, 0.0);
  EXPECT_EQ(result_.TotalFocalSpanUm, 0.0);
  EXPECT_EQ(result_.LateralColourPx, 0.0);

  // Red recorded 3 px to the right in both frames: lateral colour, but the
  // same foci and the same INTRA-to-EXTRA shift.
  pair.Intra.R = ShiftRight(s.Intra, 3);
  pair.Extra.R = ShiftRight(s.Extra, 3);
  Run(pair, PairInput());
  ASSERT_TRUE(result_.Valid);
  EXPECT_NEAR(result_.LateralColourPx, 3.0, 0.05);
  EXPECT_NEAR(result_.Channels[ccRed].FocusRelGreenUm, 0.0, 0.05);
  EXPECT_TRUE(result_.CenterShiftConsistent);

  // The channels take the disc edge the main window set, and say which.
  EXPECT_EQ(result_.SOREdgeText, SOREdgeSettingText());
  const double robust = result_.Channels[ccGreen].RMSNm;
  SOREdgeFold = false;
  Run(pair, PairInput());
  EXPECT_EQ(result_.SOREdgeText, "legacy (former edge)");
  EXPECT_NE(result_.Channels[ccGreen].RMSNm, robust);
  SOREdgeFold = true;
}

// The known longitudinal colour on the SOR road.
TEST_F(ChromaticAnalysis, KnownLongitudinalColourOnTheSORRoad) {
  TChromaticInput in = PairInput();
  Run(LongitudinalColourPair(), in);
  EXPECT_EQ(progress_, kProgress);
  ASSERT_TRUE(result_.Valid);
  const TChromaticResult& r = result_;
  const double np = kFRatio * kPixelUm;
  EXPECT_DOUBLE_EQ(r.FRatio, 5.0);
  EXPECT_DOUBLE_EQ(r.EffectivePixelUm, kPixelUm);
  EXPECT_NEAR(r.ReferenceToleranceUm, 27.305, 1e-12);
  EXPECT_NEAR(r.Channels[ccBlue].FocusRelGreenUm, 2 * np, 0.25 * np);
  EXPECT_NEAR(r.Channels[ccRed].FocusRelGreenUm, -2 * np, 0.25 * np);
  EXPECT_EQ(r.Channels[ccGreen].FocusRelGreenUm, 0.0);
  EXPECT_NEAR(r.BRFocusDifferenceUm, 4 * np, 0.5 * np);
  EXPECT_NEAR(r.TotalFocalSpanUm, 4 * np, 0.5 * np);
  EXPECT_NEAR(r.RelativeSecondarySpectrum, 2 * np / 1e6, 0.25 * np / 1e6);
  EXPECT_NEAR(r.RC, 4 * np / (2 * 27.305), 0.5 * np / (2 * 27.305));
  // Each channel's own defocus distances, from its discs; the diffracted
  // edge puts the measured INTRA disc some 2 px inside the geometric one.
  const double discs[3][2] = {{102, 58}, {100, 60}, {98, 62}};
  const double astigmatism[3] = {20, 12, 5};
  for (int c = 0; c < 3; ++c) {
    const TChromaticChannelResult& ch = r.Channels[c];
    SCOPED_TRACE(ChromaticChannelName(static_cast<TChromaticChannel>(c)));
    EXPECT_TRUE(ch.Solved);
    EXPECT_NEAR(ch.IntraDefocusMm, discs[c][0] * np / 1000, 3 * np / 1000);
    EXPECT_NEAR(ch.ExtraDefocusMm, discs[c][1] * np / 1000, 3 * np / 1000);
    EXPECT_DOUBLE_EQ(ch.HalfSeparationMm, 0.5 * (ch.IntraDefocusMm + ch.ExtraDefocusMm));
    EXPECT_DOUBLE_EQ(ch.CommonRadiusPx, r.CommonRadiusPx);
    EXPECT_DOUBLE_EQ(ch.IntraSamplingScale, ch.Intra.Diameter / (2 * r.CommonRadiusPx));
    EXPECT_NEAR(Coefficient(ch.Wavefront, 2, 2), astigmatism[c], 0.2 * astigmatism[c] + 2.0);
    EXPECT_NEAR(ch.Z40Nm, 15, 4);
    EXPECT_NEAR(Coefficient(ch.Wavefront, 3, 1), 10, 3);
    EXPECT_DOUBLE_EQ(ch.RMSNm, ch.Wavefront.RMSIncluded);
    EXPECT_DOUBLE_EQ(ch.StrehlOwnFocus, StrehlFromRMS(ch.RMSNm, ch.WavelengthNm));
    EXPECT_EQ(ch.Calibration.DiscRadiusPx, r.CommonRadiusPx);
  }
  // The grid of the smallest disc (blue's 58 px EXTRA): about 29 px.
  EXPECT_NEAR(r.CommonRadiusPx, 29, 2);
  EXPECT_EQ(r.CommonGridSize, ChromaticCommonGridSize(r.CommonRadiusPx));
  EXPECT_EQ(r.Channels[ccGreen].Wavefront.Mask.Width(), r.CommonGridSize);
  EXPECT_LT(r.SpherochromatismNm, 4);
  EXPECT_LT(r.LateralColourPx, 0.5);
  EXPECT_TRUE(r.HalfSeparationConsistent);
  EXPECT_TRUE(r.CenterShiftConsistent);
}

// An EXTRA frame as the camera records it, turned back by the option: the
// discs are measured where they are recorded, the grids solved turned.
TEST_F(ChromaticAnalysis, TheRotatedExtraFrameIsTurnedBackOnTheGrid) {
  Run(LongitudinalColourPair(), PairInput());
  ASSERT_TRUE(result_.Valid);
  const TChromaticResult plain = result_;
  TColourPair turned = LongitudinalColourPair();
  for (TDoubleImage* p : {&turned.Extra.R, &turned.Extra.G, &turned.Extra.B}) *p = RotateImage180(*p);
  TChromaticInput in = PairInput();
  in.Solver.RotateExtra180 = true;
  Run(turned, in);
  ASSERT_TRUE(result_.Valid);
  for (int c = 0; c < 3; ++c) {
    const TChromaticChannelResult &a = plain.Channels[c], &b = result_.Channels[c];
    EXPECT_NEAR(b.FocusRelGreenUm, a.FocusRelGreenUm, 1e-6) << c;
    EXPECT_NEAR(b.Extra.CenterX, kSize - 1 - a.Extra.CenterX, 1e-6) << c;
    EXPECT_NEAR(Coefficient(b.Wavefront, 2, 2), Coefficient(a.Wavefront, 2, 2), 0.05) << c;
    EXPECT_NEAR(Coefficient(b.Wavefront, 3, 1), Coefficient(a.Wavefront, 3, 1), 0.05) << c;
  }
  // Without the option the turned frame reads as another wavefront.
  Run(turned, PairInput());
  ASSERT_TRUE(result_.Valid);
  EXPECT_GT(std::fabs(Coefficient(result_.Channels[ccBlue].Wavefront, 3, 1) -
                      Coefficient(plain.Channels[ccBlue].Wavefront, 3, 1)),
            3.0);
}

// The multi-plane kernel's extra passes.
const char* const kKernelPasses[] = {"RODDIER_MP_KERNEL_DISCSCALE", "RODDIER_MP_KERNEL_OBSTR",
                                     "RODDIER_MP_KERNEL_SHAPE",     "RODDIER_MP_KERNEL_OFFSET",
                                     "RODDIER_MP_KERNEL_AMP",       "RODDIER_MP_KERNEL_DEFECTS",
                                     "RODDIER_MP_KERNEL_CHECK"};

// The same pair on the DM road, on the CPU.
class ChromaticDMRoad : public ChromaticAnalysis {
 protected:
  void SetUp() override {
    ChromaticAnalysis::SetUp();
    for (const char* v : {"RODDIER_CUDA_LIBRARY", "RODDIER_FORCE_CPU", "RODDIER_CUDA_NO_CONTEXT_REUSE"}) unsetenv(v);
    ReleaseAdvancedCudaContextCache();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting(dir_.Path());  // no library there
    setenv("RODDIER_FORCE_CPU", "1", 1);
  }
  void TearDown() override {
    ReleaseAdvancedCudaContextCache();
    RoddierCudaUnload();
    RoddierGpuSetExecutableDirForTesting("");
    unsetenv("RODDIER_FORCE_CPU");
    unsetenv("RODDIER_MP_GPU");
    for (const char* v : kKernelPasses) unsetenv(v);
    ChromaticAnalysis::TearDown();
  }
  TTempDir dir_;
};

TEST_F(ChromaticDMRoad, SolvesAllThreeChannelsOnTheCpu) {
  TChromaticInput in = PairInput();
  in.Solver.Advanced = true;
  in.Solver.ZernikeOrder = 4;
  in.Solver.GridProfile = agpFast;
  Run(LongitudinalColourPair(), in);
  EXPECT_EQ(progress_, kProgress);
  ASSERT_TRUE(result_.Valid);
  const double np = kFRatio * kPixelUm;
  EXPECT_NEAR(result_.Channels[ccBlue].FocusRelGreenUm, 2 * np, 0.25 * np);
  EXPECT_NEAR(result_.Channels[ccRed].FocusRelGreenUm, -2 * np, 0.25 * np);
  const double astigmatism[3] = {20, 12, 5};
  for (int c = 0; c < 3; ++c) {
    const TChromaticChannelResult& ch = result_.Channels[c];
    EXPECT_TRUE(ch.Solved);
    EXPECT_NEAR(Coefficient(ch.Wavefront, 2, 2), astigmatism[c], 0.2 * astigmatism[c] + 2.0) << c;
  }
  EXPECT_TRUE(result_.DMFastFallbackChannels.empty());
}

// The multi-plane kernel fits each channel's recorded planes and leaves its
// summary as a note per channel, after the focus-geometry notes.
TEST_F(ChromaticDMRoad, TheMultiPlaneKernelLeavesANotePerChannel) {
  for (const char* v : kKernelPasses) setenv(v, "0", 1);  // the first fit alone
  setenv("RODDIER_MP_GPU", "0", 1);
  TChromaticInput in = PairInput();
  in.Solver.Advanced = true;
  in.Solver.ZernikeOrder = 2;
  in.Solver.PairKernel = apkMultiPlane;
  // Small discs in small frames keep the three fits short.
  TPairSimulation sim;
  const double mmPerPx = kFRatio * kPixelUm / 1000.0;
  sim.Instrument.DefocusMm = 36 * mmPerPx;
  sim.IntraDefocusMm = 44 * mmPerPx;
  sim.ExtraDefocusMm = 28 * mmPerPx;
  sim.Width = sim.Height = 72;
  sim.Terms = {{2, 2, 15.0}};
  sim.GridProfile = agpFast;
  sim.Background = 20.0;
  sim.NoiseSigma = 3.0;
  const TSimulatedPair s = SimulatePair(sim);
  TColourPair pair;
  pair.Intra.R = pair.Intra.G = pair.Intra.B = s.Intra;
  pair.Extra.R = pair.Extra.G = pair.Extra.B = s.Extra;
  const std::string error = OrvoErrorMessage([&] { Run(pair, in); });
  ASSERT_EQ(error, "(no exception)");
  ASSERT_TRUE(result_.Valid);
  std::vector<std::string> kernelNotes;
  std::size_t firstKernelNote = result_.Notes.size();
  for (std::size_t k = 0; k < result_.Notes.size(); ++k)
    if (result_.Notes[k].find(" multi-plane kernel: ") != std::string::npos) {
      kernelNotes.push_back(result_.Notes[k]);
      firstKernelNote = std::min(firstKernelNote, k);
    }
  ASSERT_EQ(kernelNotes.size(), 3u);
  EXPECT_EQ(firstKernelNote, result_.Notes.size() - 3);
  const char* const names[3] = {"Blue", "Green", "Red"};
  for (int c = 0; c < 3; ++c) {
    EXPECT_THAT(kernelNotes[c], ::testing::StartsWith(std::string(names[c]) +
                                                      " multi-plane kernel: multi-plane kernel (recorded images): "));
    EXPECT_TRUE(result_.Channels[c].Solved);
  }
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(Coefficient(result_.Channels[c].Wavefront, 2, 2), 15.0, 5.0) << c;
}

}  // namespace
