// Accuracy study of the SOR road: a table program, not a timing (CI builds
// it but never runs it).
//
// Pairs with known aberrations are made two ways:
//  - geometric: exact geometric optics (tests/support/GeometricPair.h), the
//    intensity transport that the Roddier method inverts, without
//    diffraction and without its linearisation;
//  - diffraction: the project's pair model (tests/support/PairSimulator.h).
// Each pair is solved by the core road (curvature signal, SOR, annular
// Zernike fit, order 8) with the true disc radius and defocus ("exact") and
// with the automatic disc diameter and the defocus derived from it, as the
// main window does when both fields are 0 ("auto"). The tables give
// measured / true for the aberration's own coefficient and the largest
// coefficient of another mode of order 2 or more, defocus aside (xtalk, nm).
//
//   build/benchmarks/bench_RoddierAccuracy                    every section
//   build/benchmarks/bench_RoddierAccuracy --benchmark_filter=Geometric
// Environment knobs for single experiments: ACC_MODES (n*10+|m|: 40,22,31),
// ACC_DISCS (px), ACC_AMPS (nm), ACC_LAMBDA (nm), ACC_GRID (0 fast, 1
// precise, else a manual FFT grid), ACC_SUB (detector subsamples of the
// model), ACC_MAP (map side / disc diameter), ACC_EDGE (0 legacy, 1 fold,
// 2 robust), ACC_EDGETEXT (print the edge report of every solve).
#include <QCheckBox>
#include <QLineEdit>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChromaticCore.h"
#include "FitsFixtures.h"
#include "GeometricPair.h"
#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "OrvoText.h"
#include "PairEvaluation.h"
#include "PairSimulator.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierAdvancedSearch.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "RoddierCorrections.h"
#include "RoddierCurvature.h"
#include "RoddierProfiler.h"
#include "RoddierPupilGeometry.h"
#include "RoddierPupilScale.h"
#include "RoddierReconstruction.h"
#include "RoddierRoad.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "SyntheticWavefront.h"
#include "TestSupport.h"

namespace {

// 200 mm f/5, 3.76 um pixels, 550 nm: the example telescope of the bench.
constexpr double kAperture = 200.0, kFocal = 1000.0, kPixelUm = 3.76, kLambda = 550.0;

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// A list from the environment ("200,400"), else the default.
std::vector<double> ListFromEnv(const char* name, std::vector<double> fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  std::vector<double> values;
  for (const std::string& part : SplitString(text, ',')) {
    double v = 0;
    if (TryStrToFloat(part, v, false)) values.push_back(v);
  }
  return values.empty() ? fallback : values;
}

std::vector<TPairZernikeTerm> Modes(std::vector<double> fallback = {40, 22, 31}) {
  std::vector<TPairZernikeTerm> modes;
  for (double v : ListFromEnv("ACC_MODES", fallback)) {
    const int code = static_cast<int>(v);
    modes.push_back({code / 10, code % 10, 1.0});
  }
  return modes;
}
std::vector<double> Discs(std::vector<double> fallback = {80, 120, 200, 300, 400}) {
  return ListFromEnv("ACC_DISCS", fallback);
}
std::vector<double> Amplitudes(std::vector<double> fallback) { return ListFromEnv("ACC_AMPS", fallback); }

void Init() {
  setenv("RODDIER_FORCE_CPU", "1", 1);
  RoddierSettingsInit();
  SORUseGPU = false;
  const double edge = ListFromEnv("ACC_EDGE", {2})[0];
  SOREdgeFold = edge >= 1;
  SOREdgeRobust = edge >= 2;
}

TRoddierInstrument InstrumentForDisc(double discPx, double lambda = 0) {
  // The defocus at which the geometric disc has this diameter.
  if (lambda <= 0) lambda = ListFromEnv("ACC_LAMBDA", {kLambda})[0];
  const double defocusMm = discPx * kPixelUm * (kFocal / kAperture) / 1000.0;
  return TRoddierInstrument{kAperture, kFocal, kPixelUm, 1.0, lambda, defocusMm};
}

double W020Nm(const TRoddierInstrument& ins) {
  const double n = ins.FocalLengthMm / ins.ApertureMm;
  return ins.DefocusMm * 1e6 / (8 * n * n);
}
double W020Waves(const TRoddierInstrument& ins) { return W020Nm(ins) / ins.WavelengthNm; }

int MapSizeForDisc(double discPx) {
  return 2 * static_cast<int>(std::ceil(0.5 * ListFromEnv("ACC_MAP", {1.3})[0] * discPx + 24));
}

// ---------------------------------------------------------------------------
// Pairs and the road.

struct TPairCase {
  bool Geometric = false;
  std::vector<TPairZernikeTerm> Terms;
  double DiscPx = 200;
  int Size = 0;  // 0: MapSizeForDisc
  double Lambda = 0;  // 0: ACC_LAMBDA or 550 nm
  double DefocusMm = 0;  // 0: the defocus of a DiscPx disc
  double Background = 50;
  double Noise = 0;
  std::uint64_t Seed = 1;
  bool ExtraRotated180 = false;
};

struct TPair {
  TDoubleImage Intra, Extra;
  TRoddierInstrument Instrument;  // with the true defocus
  double RadiusPx = 0;            // the true geometric radius
};

TPair MakePair(const TPairCase& pairCase) {
  TPair p;
  p.Instrument = InstrumentForDisc(pairCase.DiscPx, pairCase.Lambda);
  if (pairCase.DefocusMm > 0) p.Instrument.DefocusMm = pairCase.DefocusMm;
  p.RadiusPx = SimulatedDiscRadiusPx(p.Instrument);
  const int size = pairCase.Size > 0 ? pairCase.Size : MapSizeForDisc(pairCase.DiscPx);
  if (pairCase.Geometric) {
    TGeometricPairSetup g;
    g.Instrument = p.Instrument;
    g.Size = size;
    g.Terms = pairCase.Terms;
    g.Background = pairCase.Background;
    p.Intra = GeometricPairPlane(g, -1);
    p.Extra = GeometricPairPlane(g, +1);
    if (pairCase.Noise > 0) {
      AddGaussianNoise(p.Intra, pairCase.Noise, pairCase.Seed);
      AddGaussianNoise(p.Extra, pairCase.Noise, pairCase.Seed + 1);
    }
    if (pairCase.ExtraRotated180) p.Extra = RotateImage180(p.Extra);
  } else {
    TPairSimulation sim;
    sim.Instrument = p.Instrument;
    sim.Width = sim.Height = size;
    sim.Terms = pairCase.Terms;
    sim.Background = pairCase.Background;
    sim.NoiseSigma = pairCase.Noise;
    sim.Seed = pairCase.Seed;
    const double grid = ListFromEnv("ACC_GRID", {0})[0];
    sim.GridProfile = grid == 1 ? agpPrecise : agpFast;  // fast: the same answer in a third of the time
    sim.Grid = grid > 1 ? static_cast<int>(grid) : 0;
    sim.Subsamples = static_cast<int>(ListFromEnv("ACC_SUB", {4})[0]);
    sim.ExtraRotated180 = pairCase.ExtraRotated180;
    const TSimulatedPair s = SimulatePair(sim);
    p.Intra = s.Intra;
    p.Extra = s.Extra;
  }
  return p;
}

struct TSolve {
  TWavefrontResult Result;
  double DiscPx = 0;
  double Residual = 0;
  int Iterations = 0;
};

// The core road as the main window runs it on a mapped pair: mask of the
// disc radius about the map centre, calibration, ReconstructRoddier with
// the roads' SOR relaxation and order 8. Iterations 0: converged (a tight stop tolerance).
TSolve Solve(const TDoubleImage& intra, const TDoubleImage& extra, const TRoddierInstrument& instrument,
             double discPx, int iterations = 0) {
  TSolve s;
  s.DiscPx = discPx;
  const int w = intra.Width(), h = intra.Height();
  const TByteMask mask = MakeAnnularMask(w, h, (w - 1) * 0.5, (h - 1) * 0.5, discPx / 2, 0.0);
  TRoddierCalibration cal;
  std::string message;
  if (!CalculateRoddierCalibration(instrument, 1, discPx / 2, MaskPixelArea(mask), 0.0, cal, message))
    throw std::runtime_error(message);
  SORStopTolerance = iterations > 0 ? 0.0 : 1e-9;
  s.Result = ReconstructRoddier(intra, extra, mask, cal.ScaleNm, iterations > 0 ? iterations : 100000,
                                kSORRelaxation, 8, {true, true, false, false, false}, false);
  SORStopTolerance = 0.0;
  s.Residual = LastSORResidual;
  s.Iterations = LastSORIterations;
  if (std::getenv("ACC_EDGETEXT") != nullptr) Print("   " + LastSOREdgeText.load());
  return s;
}

// The automatic disc diameter of a pair, and the instrument with the
// defocus derived from it (DefocusMm 0).
double AutoDiameter(const TDoubleImage& intra, const TDoubleImage& extra) {
  double di = 0, de = 0;
  return MeasurePairDiscDiameter(intra, extra, di, de, 0.0);
}
TRoddierInstrument Derived(TRoddierInstrument instrument) {
  instrument.DefocusMm = 0;
  return instrument;
}

double Coefficient(const TWavefrontResult& r, int n, int m) {
  for (const TZernikeCoefficient& z : r.Zernikes)
    if (z.N == n && z.M == m) return z.Coefficient;
  return NAN;
}

// The largest |coefficient| of a mode of order >= 2 that is not in terms
// (defocus left out: it is the focus setting).
double Crosstalk(const TWavefrontResult& r, const std::vector<TPairZernikeTerm>& terms) {
  double worst = 0;
  for (const TZernikeCoefficient& z : r.Zernikes) {
    if (z.N < 2 || (z.N == 2 && z.M == 0)) continue;
    bool own = false;
    for (const TPairZernikeTerm& t : terms) own = own || (t.N == z.N && t.M == z.M);
    if (!own) worst = std::max(worst, std::fabs(z.Coefficient));
  }
  return worst;
}

// Fresnel straight-edge diffraction: the geometric edge sits at a quarter
// of the plateau intensity, the half level at w = 0.3525 inside it, where w
// = (distance inside the edge) x sqrt(2 / (lambda z)); for a defocused
// pupil that is 0.3525 / (2 sqrt(W020 / lambda)) of the pupil radius.
double HalfLevelDiameter(double geometricPx, double w020Waves) {
  return geometricPx * (1.0 - 0.3525 / (2.0 * std::sqrt(w020Waves)));
}

// ---------------------------------------------------------------------------
// Sections.

// 1. The fit's basis against the bench's ANSI/OSA terms: the true map on the
//    mask, fitted. An obstructed pupil reports the annular (Gram-Schmidt)
//    coefficient, which differs from the circle coefficient on purpose.
void BM_FitNormalisation(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    Print("== 1. annular Zernike fit of the bench's ANSI/OSA map on the mask (measured / true) ==");
    Print("disc_px  obstr   Z(4,0)   Z(2,2)   Z(3,1)");
    for (double obstruction : {0.0, 0.3})
      for (double disc : Discs()) {
        const int size = MapSizeForDisc(disc);
        const double c = (size - 1) / 2.0, r = disc / 2;
        const TByteMask mask = MakeAnnularMask(size, size, c, c, r, obstruction * r);
        std::string line = Format("%7.0f  %5.2f", disc, obstruction);
        for (const TPairZernikeTerm& mode : Modes()) {
          const TDoubleImage map = ZernikeTermsMap({{mode.N, mode.M, 10.0}}, size, size, r);
          TZernikeCoefficientArray z;
          TDoubleImage all, included;
          double rms, pv, rmsI, pvI;
          FitAnnularZernikes(map, mask, 8, {false, false, false, false, false}, z, all, included, rms, pv, rmsI, pvI);
          for (const TZernikeCoefficient& k : z)
            if (k.N == mode.N && k.M == mode.M) line += Format("  %.5f", k.Coefficient / 10.0);
        }
        Print(line);
      }
  }
}
BENCHMARK(BM_FitNormalisation)->Iterations(1)->Unit(benchmark::kSecond);

void ModeTable(const char* title, bool geometric, const std::vector<double>& amplitudes) {
  Init();
  Print(title);
  Print("mode    disc_px W020/wave amp_nm | exact: ratio xtalk_nm residual | auto: D_px   ratio  xtalk_nm");
  for (const TPairZernikeTerm& mode : Modes())
    for (double disc : Discs())
      for (double amp : Amplitudes(amplitudes)) {
        TPairCase pairCase;
        pairCase.Geometric = geometric;
        pairCase.Terms = {{mode.N, mode.M, amp}};
        pairCase.DiscPx = disc;
        const TPair p = MakePair(pairCase);
        const TSolve exact = Solve(p.Intra, p.Extra, p.Instrument, 2 * p.RadiusPx);
        const double d = AutoDiameter(p.Intra, p.Extra);
        const TSolve automatic = Solve(p.Intra, p.Extra, Derived(p.Instrument), d);
        Print(Format("Z(%d,%d) %7.0f %8.1f %6.1f |  %.4f %8.3f %.1e  | %8.2f %.4f %8.3f", mode.N, mode.M, disc,
                     W020Waves(p.Instrument), amp, Coefficient(exact.Result, mode.N, mode.M) / amp,
                     Crosstalk(exact.Result, pairCase.Terms), exact.Residual, d,
                     Coefficient(automatic.Result, mode.N, mode.M) / amp, Crosstalk(automatic.Result, pairCase.Terms)));
      }
}

// 2. Geometric pairs: the chain calibration - signal - SOR - fit against
//    the transport it inverts, and its non-linearity at large amplitude.
void BM_Geometric(benchmark::State& state) {
  for (auto _ : state) ModeTable("== 2. geometric pairs (no diffraction), converged SOR ==", true, {10, 50, 100});
}
BENCHMARK(BM_Geometric)->Iterations(1)->Unit(benchmark::kSecond);

// 3. Diffraction pairs of the bench.
void BM_Diffraction(benchmark::State& state) {
  for (auto _ : state) ModeTable("== 3. diffraction pairs, converged SOR ==", false, {10, 50, 100});
}
BENCHMARK(BM_Diffraction)->Iterations(1)->Unit(benchmark::kSecond);

// 4. The same disc at shorter wavelengths (W020 in waves grows, the
//    diffraction blur shrinks): the diffraction pairs must tend to the
//    geometric ones if the bench is sound. Manual FFT grid 4096.
void BM_Wavelength(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    Print("== 4. diffraction pairs at shorter wavelengths (exact geometry, converged SOR; geo = geometric pair) ==");
    Print("mode    disc_px amp_nm  lambda W020/wave | ratio  | auto: D_px  Fresnel_D  ratio");
    setenv("ACC_GRID", "4096", 0);
    struct TRow {
      int N, M;
      double Disc, Amp;
    };
    for (const TRow& row : {TRow{4, 0, 200, 10}, TRow{2, 2, 200, 10}, TRow{4, 0, 200, 100}, TRow{4, 0, 120, 50}}) {
      TPairCase pairCase;
      pairCase.Terms = {{row.N, row.M, row.Amp}};
      pairCase.DiscPx = row.Disc;
      for (double lambda : {550.0, 275.0, 137.5}) {
        pairCase.Lambda = lambda;
        const TPair p = MakePair(pairCase);
        const TSolve exact = Solve(p.Intra, p.Extra, p.Instrument, 2 * p.RadiusPx);
        const double d = AutoDiameter(p.Intra, p.Extra);
        const TSolve automatic = Solve(p.Intra, p.Extra, Derived(p.Instrument), d);
        Print(Format("Z(%d,%d) %7.0f %6.1f %7.2f %8.1f | %.4f | %8.2f %8.2f  %.4f", row.N, row.M, row.Disc, row.Amp,
                     lambda, W020Waves(p.Instrument), Coefficient(exact.Result, row.N, row.M) / row.Amp, d,
                     HalfLevelDiameter(2 * p.RadiusPx, W020Waves(p.Instrument)),
                     Coefficient(automatic.Result, row.N, row.M) / row.Amp));
      }
      pairCase.Geometric = true;
      pairCase.Lambda = 0;
      const TPair p = MakePair(pairCase);
      const TSolve exact = Solve(p.Intra, p.Extra, p.Instrument, 2 * p.RadiusPx);
      Print(Format("Z(%d,%d) %7.0f %6.1f     geo          | %.4f", row.N, row.M, row.Disc, row.Amp,
                   Coefficient(exact.Result, row.N, row.M) / row.Amp));
    }
    unsetenv("ACC_GRID");
  }
}
BENCHMARK(BM_Wavelength)->Iterations(1)->Unit(benchmark::kSecond);

// 5. The automatic disc diameter (robust measurement, half level between
//    background and plateau) against the geometric diameter and against the
//    half-level point of Fresnel edge diffraction.
void BM_DiscDiameter(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    Print("== 5. automatic disc diameter on aberration-free discs ==");
    Print("disc_px lambda W020/wave | geometric: D_px | diffraction: D_px  D/true  Fresnel_D");
    for (double lambda : {550.0, 275.0})
      for (double disc : Discs()) {
        TPairCase pairCase;
        pairCase.DiscPx = disc;
        pairCase.Lambda = lambda;
        pairCase.Terms = {{4, 0, 0.0}};
        if (lambda < kLambda) setenv("ACC_GRID", "4096", 1);
        pairCase.Geometric = true;
        const TPair g = MakePair(pairCase);
        pairCase.Geometric = false;
        const TPair d = MakePair(pairCase);
        const double dd = AutoDiameter(d.Intra, d.Extra);
        Print(Format("%7.0f %6.1f %8.1f  | %14.2f  | %17.2f  %.4f %9.2f", disc, lambda, W020Waves(d.Instrument),
                     AutoDiameter(g.Intra, g.Extra), dd, dd / disc, HalfLevelDiameter(disc, W020Waves(d.Instrument))));
        unsetenv("ACC_GRID");
      }
  }
}
BENCHMARK(BM_DiscDiameter)->Iterations(1)->Unit(benchmark::kSecond);

// 6. The main window's 2500 SOR iterations against a converged solve.
void BM_Iterations(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    Print("== 6. SOR iterations: 2500 (the window's default) against converged, diffraction pairs, exact geometry ==");
    Print("mode    disc_px | 2500: ratio residual | converged: ratio residual sweeps");
    for (const TPairZernikeTerm& mode : Modes({40, 22}))
      for (double disc : Discs({200, 300, 400})) {
        TPairCase pairCase;
        pairCase.Terms = {{mode.N, mode.M, 50.0}};
        pairCase.DiscPx = disc;
        const TPair p = MakePair(pairCase);
        const TSolve fixed = Solve(p.Intra, p.Extra, p.Instrument, 2 * p.RadiusPx, 2500);
        const TSolve converged = Solve(p.Intra, p.Extra, p.Instrument, 2 * p.RadiusPx);
        Print(Format("Z(%d,%d) %7.0f | %.4f %.1e      | %.4f %.1e %6d", mode.N, mode.M, disc,
                     Coefficient(fixed.Result, mode.N, mode.M) / 50.0, fixed.Residual,
                     Coefficient(converged.Result, mode.N, mode.M) / 50.0, converged.Residual,
                     converged.Iterations));
      }
  }
}
BENCHMARK(BM_Iterations)->Iterations(1)->Unit(benchmark::kSecond);

// 7. Noise: mean and spread of the ratio over 6 noise seeds (disc level
//    1000 counts above a background of 50).
void BM_Noise(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    Print("== 7. noise (200 px discs, 50 nm, exact geometry, 2500 iterations; 6 seeds) ==");
    Print("mode   sigma | geometric: mean    sd | diffraction: mean    sd | auto D_px mean");
    for (const TPairZernikeTerm& mode : Modes({40, 22}))
      for (double sigma : {0.0, 2.0, 10.0, 30.0}) {
        std::string line = Format("Z(%d,%d) %5.0f", mode.N, mode.M, sigma);
        double dSum = 0;
        for (bool geometric : {true, false}) {
          double sum = 0, sumSq = 0;
          const int seeds = sigma > 0 ? 6 : 1;
          for (int k = 0; k < seeds; ++k) {
            TPairCase pairCase;
            pairCase.Geometric = geometric;
            pairCase.Terms = {{mode.N, mode.M, 50.0}};
            pairCase.Noise = sigma;
            pairCase.Seed = 100 + 2 * k;
            const TPair p = MakePair(pairCase);
            const double v =
                Coefficient(Solve(p.Intra, p.Extra, p.Instrument, 2 * p.RadiusPx, 2500).Result, mode.N, mode.M) / 50;
            sum += v;
            sumSq += v * v;
            if (!geometric) dSum += AutoDiameter(p.Intra, p.Extra) / seeds;
          }
          const double mean = sum / seeds;
          line += Format(" |         %.4f %.4f", mean, std::sqrt(std::max(0.0, sumSq / seeds - mean * mean)));
        }
        Print(line + Format(" | %8.2f", dSum));
      }
  }
}
BENCHMARK(BM_Noise)->Iterations(1)->Unit(benchmark::kSecond);

// 8. The two observed cases, on the window's road emulated in the core (the
//    EXTRA turned back, disc-centroid mapping, automatic diameter of the
//    mapped pair, 2500 iterations) and through the main window itself.
struct TCase {
  const char* Name;
  TPairCase Case;
  double TypedDefocusMm;  // 0: derived from the disc, as in the window
  double MaxShift, SubPixel;
};

std::vector<TCase> ObservedCases() {
  TCase test{"200 px pair of the evaluation test", {}, 0.0, 10, 0.5};
  test.Case.Terms = {{4, 0, 100.0}, {2, 2, 40.0}};
  test.Case.DiscPx = 200;
  test.Case.Size = 256;
  test.Case.Background = 20;
  test.Case.ExtraRotated180 = true;
  TCase sample{"shipped sample (defocus 2.25 mm typed)", {}, 2.25, 10, 0.1};
  sample.Case.Terms = {{4, 0, 50.0}, {2, 2, 20.0}};
  sample.Case.DefocusMm = 2.25;
  sample.Case.DiscPx = 2.25 * 1000 / (3.76 * 5);
  sample.Case.Size = 160;
  sample.Case.Background = 50;
  sample.Case.Noise = 2;
  sample.Case.Seed = 20240601;
  sample.Case.ExtraRotated180 = true;
  return {test, sample};
}

void MappedPair(const TPair& p, const TCase& c, TDoubleImage& intra, TDoubleImage& extra) {
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  o.Method = rmDiscCentroid;
  o.UseRegistration = true;
  o.MaxShiftPx = static_cast<std::int32_t>(c.MaxShift);
  o.SubPixelRadius = 1;
  o.SubPixelStep = c.SubPixel;
  TPupilMappingResult m;
  MapPairToCommonPupil(m, p.Intra, RotateImage180(p.Extra), o);
  intra = m.IntraImage;
  extra = m.ExtraImage;
}

std::string CaseLine(const char* road, const TWavefrontResult& r, const TPairCase& pairCase, double disc,
                     double defocus) {
  std::string line = Format("  %-34s D %7.2f px, defocus %.4f mm:", road, disc, defocus);
  for (const TPairZernikeTerm& t : pairCase.Terms)
    line += Format("  Z(%d,%d) %6.2f nm (%+.1f %%)", t.N, t.M, Coefficient(r, t.N, t.M),
                   100 * (Coefficient(r, t.N, t.M) / t.Nm - 1));
  return line + Format("  RMS incl. %.2f nm", r.RMSIncluded);
}

void BM_ObservedCases(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    Print("== 8. the observed cases ==");
    for (const TCase& c : ObservedCases())
      for (bool geometric : {false, true}) {
        TPairCase pairCase = c.Case;
        pairCase.Geometric = geometric;
        const TPair p = MakePair(pairCase);
        Print(Format("%s, %s pair (true disc %.2f px, W020 %.1f waves):", c.Name,
                     geometric ? "geometric" : "diffraction", 2 * p.RadiusPx, W020Waves(p.Instrument)));
        TDoubleImage intra, extra;
        MappedPair(p, c, intra, extra);
        const double trueDisc = 2 * p.RadiusPx, trueDefocus = p.Instrument.DefocusMm;
        const double d = AutoDiameter(intra, extra);
        TRoddierInstrument typed = p.Instrument;
        typed.DefocusMm = c.TypedDefocusMm;
        const double derived = d * kPixelUm * 5 / 1000;
        Print(CaseLine("true disc, true defocus", Solve(intra, extra, p.Instrument, trueDisc, 2500).Result, pairCase,
                       trueDisc, trueDefocus));
        Print(CaseLine("auto disc, true defocus", Solve(intra, extra, p.Instrument, d, 2500).Result, pairCase, d,
                       trueDefocus));
        Print(CaseLine("auto disc, derived defocus", Solve(intra, extra, Derived(p.Instrument), d, 2500).Result, pairCase,
                       d, derived));
        Print(CaseLine("auto disc, as the set has it", Solve(intra, extra, typed, d, 2500).Result, pairCase, d,
                       c.TypedDefocusMm > 0 ? c.TypedDefocusMm : derived));
        Print(CaseLine("true disc, converged SOR", Solve(intra, extra, p.Instrument, trueDisc).Result, pairCase, trueDisc,
                       trueDefocus));
      }
  }
}
BENCHMARK(BM_ObservedCases)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ObservedCasesWindow(benchmark::State& state) {
  for (auto _ : state) {
    TestApplication();
    TTempDir dir;
    setenv("ORVO_CONFIG_DIR", dir.Path().c_str(), 1);
    Init();
    Print("== 8b. the observed cases through the main window (diffraction pairs) ==");
    for (const TCase& c : ObservedCases()) {
      const TPair p = MakePair(c.Case);
      const std::string intra = dir.File("intra.fits"), extra = dir.File("extra.fits");
      if (!WriteFitsImage(intra, p.Intra) || !WriteFitsImage(extra, p.Extra)) throw std::runtime_error("FITS");
      for (bool typed : {false, true}) {
        auto form = std::make_unique<TMainForm>();
        form->edApertureMm->setText("200");
        form->edFocalLengthMm->setText("1000");
        form->edPixelSizeUm->setText("3.76");
        form->edBinning->setText("1");
        form->edWavelengthNm->setText("550");
        form->edCentralObstructionPct->setText("0");
        form->edIterations->setText("2500");
        form->edMaxShift->setText(QString::fromStdString(Format("%.0f", c.MaxShift)));
        form->edSubPixel->setText(QString::fromStdString(Format("%.2f", c.SubPixel)));
        form->cbRotateExtra180->setChecked(true);
        form->edDiskDiameterPx->setText(typed ? QString::fromStdString(Format("%.4f", 2 * p.RadiusPx)) : "0");
        const double defocus = typed ? p.Instrument.DefocusMm : c.TypedDefocusMm;
        form->edDefocusMm->setText(QString::fromStdString(Format("%.6f", defocus)));
        form->LoadIntraFile(QString::fromStdString(intra));
        form->LoadExtraFile(QString::fromStdString(extra));
        form->actRegisterExecute();
        form->actSolveResultExecute();
        if (!form->HasResult) throw std::runtime_error(form->StatusText().toStdString());
        Print(c.Name + std::string(":") +
              CaseLine(typed ? "window, true disc and defocus typed" : "window, as the case has it",
                       form->StoredResult, c.Case, form->edDiskDiameterPx->text().toDouble(),
                       form->edDefocusMm->text().toDouble()));
      }
    }
  }
}
BENCHMARK(BM_ObservedCasesWindow)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// 9. The SOR road against its forward refinement and the DM road, on the
//    same pairs (true disc and defocus, mapped pairs as the mapping leaves
//    them). DM runs with the default options at radial order 4 (the
//    aberration's own modes), on the CPU.
//    ACC_FORWARD: forward iterations (default 3); ACC_DMGRID: 0 fast, 1 precise;
//    ACC_DMPASSES (default 3), ACC_DMSTEPS (initial,min; default 10,1 nm) and
//    ACC_DMOPT (0 fixed step, 1 adaptive parabolic).
struct TRoadResult {
  TWavefrontResult Result;
  double Ms = 0;
  std::string Text;
};

struct TRoads {
  TRoddierCalibration Calibration;
  TByteMask Mask;
  TAdvancedOptions Options;
};

TRoads RoadsFor(const TPair& p) {
  TRoads r;
  const int w = p.Intra.Width(), h = p.Intra.Height();
  r.Mask = MakeAnnularMask(w, h, (w - 1) * 0.5, (h - 1) * 0.5, p.RadiusPx, 0.0);
  std::string message;
  if (!CalculateRoddierCalibration(p.Instrument, 1, p.RadiusPx, MaskPixelArea(r.Mask), 0.0, r.Calibration, message))
    throw std::runtime_error(message);
  r.Options = DefaultAdvancedOptions();
  r.Options.ZernikeOrder = 4;
  r.Options.GridProfile = ListFromEnv("ACC_DMGRID", {0})[0] == 1 ? agpPrecise : agpFast;
  r.Options.DMPasses = static_cast<std::int32_t>(ListFromEnv("ACC_DMPASSES", {3})[0]);
  const std::vector<double> steps = ListFromEnv("ACC_DMSTEPS", {10, 1});
  r.Options.InitialStepNm = steps[0];
  r.Options.MinStepNm = steps.size() > 1 ? steps[1] : steps[0];
  r.Options.Optimizer = ListFromEnv("ACC_DMOPT", {0})[0] == 1 ? aoAdaptiveParabolic : aoFixedStep;
  return r;
}

TRoadResult SorRoad(const TPair& p, const TRoads& r, int forward) {
  TRoadResult out;
  const double t = ProfileClockMs();
  out.Result = ReconstructRoddier(p.Intra, p.Extra, r.Mask, r.Calibration.ScaleNm, r.Options.SORIterations,
                                  r.Options.SOROmega, r.Options.ZernikeOrder, {true, true, false, false, false}, false);
  if (forward > 0) {
    TAdvancedOptions o = r.Options;
    o.GridProfile = agpPrecise;  // the correction needs the precise grid
    TSORForwardDiagnostics d;
    RefineSORForward(p.Intra, p.Extra, r.Mask, p.Instrument, r.Calibration, o, forward, out.Result, d);
    out.Text = d.Summary.substr(0, 60);
    out.Ms = d.TimeMs;
  } else {
    out.Ms = ProfileClockMs() - t;
  }
  return out;
}

TRoadResult DmRoad(const TPair& p, const TRoads& r, int forward) {
  TRoadResult out;
  SORForwardIterations = forward;
  TAdvancedDiagnostics d;
  ReconstructRoddier_Advanced(out.Result, p.Intra, p.Extra, r.Mask, p.Instrument, r.Calibration, r.Options, d);
  SORForwardIterations = 0;
  out.Ms = d.TotalMs;
  out.Text = Format("%s, %d evals, grid %d", std::string(d.Improved ? "improved" : "not improved"), d.Evaluations,
                    d.FFTGrid);
  return out;
}

std::string RoadColumns(const TWavefrontResult& r, const std::vector<TPairZernikeTerm>& terms, double trueRms) {
  std::string s;
  for (const TPairZernikeTerm& t : terms) s += Format(" %+6.1f%%", 100 * (Coefficient(r, t.N, t.M) / t.Nm - 1));
  return s + Format(" rms %+6.1f%%", 100 * (r.RMSIncluded / trueRms - 1));
}

void BM_Roads(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    const int forward = static_cast<int>(ListFromEnv("ACC_FORWARD", {3})[0]);
    Print("== 9. SOR, SOR + forward refinement and DM (order 4, CPU), true disc and defocus ==");
    Print(Format("case                              W020/wave | errors of the terms and of RMS (incl.):  SOR | SOR + "
                 "forward (%d) | DM | DM after forward | times s",
                 forward));
    struct TRoadCase {
      const char* Name;
      TPairCase Case;
    };
    std::vector<TRoadCase> cases;
    for (bool geometric : {false, true})
      for (double disc : Discs({120, 200})) {
        TRoadCase c{geometric ? "geometric" : "diffraction", {}};
        c.Case.Geometric = geometric;
        c.Case.DiscPx = disc;
        c.Case.Terms = {{4, 0, 80.0}};
        cases.push_back(c);
        c.Case.Terms = {{4, 0, 80.0}, {2, 2, 40.0}};
        cases.push_back(c);
      }
    for (const TRoadCase& c : cases) {
      const TPair p = MakePair(c.Case);
      const TRoads r = RoadsFor(p);
      double trueRms = 0;
      for (const TPairZernikeTerm& t : c.Case.Terms) trueRms += t.Nm * t.Nm;
      trueRms = std::sqrt(trueRms);
      const TRoadResult sor = SorRoad(p, r, 0);
      const TRoadResult refined = forward > 0 ? SorRoad(p, r, forward) : sor;
      const TRoadResult dm = DmRoad(p, r, 0);
      const TRoadResult dmForward = forward > 0 ? DmRoad(p, r, forward) : dm;
      std::string terms;
      for (const TPairZernikeTerm& t : c.Case.Terms) terms += Format(" Z(%d,%d) %.0f", t.N, t.M, t.Nm);
      Print(Format("%-11s %4.0f px%-18s %5.1f |", c.Name, c.Case.DiscPx, terms, W020Waves(p.Instrument)) +
            RoadColumns(sor.Result, c.Case.Terms, trueRms) + " |" + RoadColumns(refined.Result, c.Case.Terms, trueRms) +
            " |" + RoadColumns(dm.Result, c.Case.Terms, trueRms) + " |" +
            RoadColumns(dmForward.Result, c.Case.Terms, trueRms) +
            Format(" | %.1f %.1f %.1f %.1f", sor.Ms / 1000, refined.Ms / 1000, dm.Ms / 1000, dmForward.Ms / 1000));
      Print("     forward: " + refined.Text + " | DM: " + dm.Text + " | DM after forward: " + dmForward.Text);
    }
  }
}
BENCHMARK(BM_Roads)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// 10. Why the DM road reads astigmatism high on the combined pairs of
//     section 9. The 120 px pair with 80 nm Z(4,0) + 40 nm Z(2,2) (ACC_DISCS
//     for another disc), the DM pair model with 2 and 4 detector
//     subsamples:
//     - the minimum of the DM objective along single modes through the
//       truth (parabola through the lowest of steps of 0.5 nm): where the
//       model's optimum sits against the simulator's truth;
//     - the fixed-step search (10 / 1 nm, 10 passes) from a start with the
//       SOR road's Z(4,0) and Z(2,2), with and without the -0.8 nm of Z(4,2)
//       that the SOR road adds: Z(4,2) and Z(2,2) are strongly coupled in
//       the objective, and a 1 nm step in Z(4,2) jumps across the valley.
void BM_DMAstigmatism(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    Print("== 10. DM objective about the truth and the search from a start with Z(4,2), diffraction pair ==");
    const double disc = Discs({120})[0];
    TPairSimulation sim;
    sim.Instrument = InstrumentForDisc(disc);
    sim.Width = sim.Height = MapSizeForDisc(disc);
    sim.Terms = {{4, 0, 80.0}, {2, 2, 40.0}};
    sim.Background = 50;
    sim.GridProfile = agpFast;
    const TSimulatedPair s = SimulatePair(sim);
    const int w = sim.Width, h = sim.Height;
    const double radius = SimulatedDiscRadiusPx(sim.Instrument);
    TDoubleImage intra, extra;
    NormalizeObservedImage(intra, s.Intra, s.Mask);
    NormalizeObservedImage(extra, s.Extra, s.Mask);
    // The wavefront as the DM holds it: defined on the mask, 0 outside.
    auto masked = [&](std::vector<TPairZernikeTerm> terms) {
      TDoubleImage map = ZernikeTermsMap(terms, w, h, radius);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (s.Mask[y][x] == 0) map[y][x] = 0.0;
      return map;
    };
    const std::int32_t keep = DMPixelSubsamples;
    for (std::int32_t sub : {2, 4}) {
      DMPixelSubsamples = sub;
      TSimContext ctx;
      BuildSimContext(ctx, w, h, s.Mask, s.Calibration, sim.Instrument, s.PupilStepMm, s.Grid, 1, s.Options, false);
      auto objective = [&](const TDoubleImage& map, double& ei, double& ee) {
        return DMObjective(ctx, map, intra, extra, ei, ee);
      };
      std::string line = Format("model subsamples %d: minimum along", sub);
      struct TScan {
        int N, M;
        double Truth;
      };
      for (const TScan& scan : {TScan{2, 2, 40}, TScan{4, 2, 0}, TScan{4, 0, 80}, TScan{2, 0, 0}}) {
        std::vector<double> f;
        const double step = 0.5;
        for (int i = -6; i <= 6; ++i) {
          std::vector<TPairZernikeTerm> terms = sim.Terms;
          terms.push_back({scan.N, scan.M, i * step});
          double ei, ee;
          f.push_back(objective(masked(terms), ei, ee));
        }
        const std::size_t k = std::min_element(f.begin(), f.end()) - f.begin();
        double at = scan.Truth + (static_cast<double>(k) - 6) * step;
        if (k > 0 && k + 1 < f.size()) at += 0.5 * step * (f[k - 1] - f[k + 1]) / (f[k - 1] + f[k + 1] - 2 * f[k]);
        line += Format(" Z(%d,%d) %.2f", scan.N, scan.M, at);
      }
      Print(line + " nm");
      for (double z42 : {0.0, -0.8}) {
        TModeSearchState st;
        GetMaskPixelList(s.Mask, st.X, st.Y);
        BuildDMBasis(st.Modes, s.Mask, 4, false, st.X, st.Y);
        st.Current = masked({{4, 0, 69.4}, {2, 2, 34.1}, {4, 2, z42}});
        st.Evaluate = objective;
        BeginModeSearch(st);
        TAdvancedOptions o = s.Options;
        o.DMPasses = 10;
        TAdvancedDiagnostics d;
        RunFixedStepSearch(st, o, d);
        TWavefrontResult r;
        BuildDMResult(st.Current, s.Mask, o, TWavefrontResult(), r);
        Print(Format("   search from Z(4,0) 69.4, Z(2,2) 34.1, Z(4,2) %4.1f: Z(4,0) %.2f, Z(2,2) %.2f, Z(4,2) %.2f; "
                     "objective %.5e, %d evaluations",
                     z42, Coefficient(r, 4, 0), Coefficient(r, 2, 2), Coefficient(r, 4, 2), st.Objective,
                     st.Evaluations));
      }
    }
    DMPixelSubsamples = keep;
  }
}
BENCHMARK(BM_DMAstigmatism)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// 11. The accuracy table: simulated pairs of known wavefront through the
//     program's pair evaluation (analyses/PairEvaluation) as a batch job
//     runs it: the EXTRA frame as the camera records it (turned back by the
//     settings), disc-centroid registration, the disc diameter measured
//     automatically on the registered pair, the defocus given, the window's
//     default settings (order 8, tilt and defocus removed, 2500 SOR
//     iterations, DM 3 passes with steps 1 / 0.5 nm). Pairs of the
//     wave-optics model (PairSimulator, precise grid) and of the independent
//     geometric bench (GeometricPair, no diffraction).
//
//     Columns per road: RmsNm error against the truth (the true map fitted
//     on the geometric pupil with the same order and removals), the largest
//     coefficient error (n >= 2, defocus aside) and its mode, and the map
//     error (RMS over the road's mask of the road's map minus the true map,
//     piston, tilt and defocus of the difference removed).
//
//     ACC_TABLE_CONFIGS: configuration numbers (1-based, default all);
//     ACC_TABLE_ROADS: 1 SOR default, 2 SOR + forward refinement, 3 DM
//     (pair), 4 multi-plane joint fit (default all); ACC_TABLE_BENCH: 0
//     wave optics, 1 geometric (default both); ACC_FORWARD: forward
//     iterations (default 5, as the SOR road runs it by itself).
//       ACC_TABLE_CONFIGS=5 ACC_TABLE_ROADS=4 ACC_TABLE_BENCH=0
//         build/benchmarks/bench_RoddierAccuracy --benchmark_filter=AccuracyTable
struct TTableConfig {
  const char* Name;
  double ApertureMm, FRatio, DiscPx, W020Waves, Obstruction;
  int MapPx;  // 0: 1.3 discs + 48
  std::vector<TPairZernikeTerm> Terms;
};

std::vector<TTableConfig> TableConfigs() {
  return {
      {"80 f/10 refractor", 80, 10, 68, 15, 0.0, 0, {{4, 0, 15}, {2, 2, 25}}},
      {"100 f/8 astigmatism", 100, 8, 120, 20, 0.0, 0, {{2, 2, 60}}},
      {"130 f/6 coma", 130, 6, 150, 25, 0.25, 0, {{3, 1, 40}, {4, 0, 20}}},
      {"150 f/5 spherical", 150, 5, 100, 25, 0.30, 0, {{4, 0, 60}}},
      {"200 f/5 sph + astig", 200, 5, 200, 35, 0.25, 0, {{4, 0, 80}, {2, 2, 40}}},
      {"200 f/4 mixed", 200, 4, 180, 30, 0.35, 0, {{4, 0, 40}, {3, 1, 30}, {2, 2, 20}}},
      {"200 f/8 unobstructed", 200, 8, 200, 20, 0.0, 0, {{4, 0, 50}, {2, 2, 20}}},
      {"250 f/4.5 trefoil", 250, 4.5, 250, 35, 0.30, 0, {{2, 2, 40}, {3, 3, 25}}},
      {"300 f/4 in 512 px", 300, 4, 300, 25, 0.30, 512, {{4, 0, 30}, {2, 2, 30}}},
      {"300 f/6 strong sph", 300, 6, 220, 30, 0.20, 0, {{4, 0, 100}}},
      {"120 f/7.5 coma + sph", 120, 7.5, 90, 25, 0.0, 0, {{3, 1, 50}, {4, 0, 30}}},
      {"180 f/10 Maksutov", 180, 10, 160, 30, 0.35, 0, {{4, 0, 30}, {2, 2, 30}}},
      {"100 f/4 small fast", 100, 4, 100, 20, 0.10, 0, {{2, 2, 30}, {4, 0, 20}}},
      {"200 f/6 sph + coma", 200, 6, 200, 15, 0.20, 0, {{4, 0, 20}, {3, 1, 20}}},
  };
}

// How far the spherical aberration moves the rays at the pupil edge, as a
// fraction of the disc radius: |dW/drho| / (2 W020) at rho = 1 (12 sqrt(5)
// per nm of Z(4,0)). From 3 % on the SOR road's linearised transport and
// the diffracted edge show.
double SphericalEdgeShift(const TTableConfig& c) {
  for (const TPairZernikeTerm& t : c.Terms)
    if (t.N == 4 && t.M == 0) return ::SphericalEdgeShift(t.Nm, c.W020Waves, 550.0);
  return 0;
}

bool StrongSpherical(const TTableConfig& c) { return SphericalEdgeShift(c) >= 0.03; }

// 550 nm; the pixel that gives the disc at that W020.
TRoddierInstrument TableInstrument(const TTableConfig& c) {
  const double dz = 8 * c.FRatio * c.FRatio * 550e-6 * c.W020Waves;
  return TRoddierInstrument{c.ApertureMm, c.ApertureMm * c.FRatio, dz / (c.FRatio * c.DiscPx) * 1000, 1.0, 550.0, dz};
}

struct TTablePair {
  TDoubleImage Intra, Extra;  // as recorded: EXTRA turned by 180 degrees
  TRoddierInstrument Instrument;
  double RadiusPx = 0;
  int Size = 0;
  std::string Grid;
};

TTablePair MakeTablePair(const TTableConfig& c, bool geometric) {
  TTablePair p;
  p.Instrument = TableInstrument(c);
  p.RadiusPx = SimulatedDiscRadiusPx(p.Instrument);
  p.Size = c.MapPx > 0 ? c.MapPx : 2 * static_cast<int>(std::ceil(0.5 * (1.3 * c.DiscPx + 48)));
  if (geometric) {
    TGeometricPairSetup g;
    g.Instrument = p.Instrument;
    g.Size = p.Size;
    g.Terms = c.Terms;
    g.Obstruction = c.Obstruction;
    g.Background = 20;
    p.Intra = GeometricPairPlane(g, -1);
    p.Extra = RotateImage180(GeometricPairPlane(g, +1));
    p.Grid = "geometric";
    return p;
  }
  TPairSimulation sim;
  sim.Instrument = p.Instrument;
  sim.Width = sim.Height = p.Size;
  sim.Obstruction = c.Obstruction;
  sim.Terms = c.Terms;
  sim.Background = 20;
  sim.GridProfile = agpPrecise;
  sim.ExtraRotated180 = true;
  TSimulatedPair s;
  try {
    s = SimulatePair(sim);
  } catch (const std::exception&) {
    sim.Grid = 4096;  // the precise grid beyond the manual limit
    s = SimulatePair(sim);
  }
  p.Intra = s.Intra;
  p.Extra = s.Extra;
  p.Grid = Format("model grid %d", s.Grid);
  return p;
}

enum TTableRoad { trSOR = 1, trForward = 2, trDM = 3, trJointFit = 4 };

// Truth on a grid whose pupil centre is (cx, cy): the bench's terms over the
// geometric disc.
TDoubleImage TruthMap(const TTableConfig& c, int w, int h, double cx, double cy, double radius) {
  TDoubleImage map(w, h, 0.0);
  for (const TPairZernikeTerm& t : c.Terms)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) map[y][x] += t.Nm * HandZernike(t.N, t.M, x, y, cx, cy, radius);
  return map;
}

struct TTableScore {
  double RmsError = NAN;       // relative
  double WorstCoefficient = 0;  // nm
  std::string WorstMode;
  bool CoefficientsPass = true;  // every coefficient within 2 nm or 3 %
  double MapError = NAN;        // nm, of the raw map (SORMap)
  double ModalMapError = NAN;   // nm, of the Zernike map of the included modes (the default view and .wft)
  double InnerMapError = NAN;   // nm, of the raw map inside the measured (half-level) disc
  std::string Note;
  double Seconds = 0;
};

// RMS over the mask of the map after a least-squares fit of piston, tilt
// and defocus is taken out.
double RmsWithoutLowOrders(const TDoubleImage& map, const TByteMask& mask) {
  TZernikeCoefficientArray z;
  TDoubleImage all, included;
  double rms, pv, rmsI, pvI;
  FitAnnularZernikes(map, mask, 2, {true, true, false, false, false}, z, all, included, rms, pv, rmsI, pvI);
  // all - included: the tilt and defocus of the fit; the mean goes after.
  double sum = 0, sumSq = 0, n = 0;
  for (int y = 0; y < map.Height(); ++y)
    for (int x = 0; x < map.Width(); ++x)
      if (mask[y][x] != 0) {
        const double v = map[y][x] - (all[y][x] - included[y][x]);
        n += 1;
        sum += v;
        sumSq += v * v;
      }
  return n > 0 ? std::sqrt(std::max(0.0, sumSq / n - (sum / n) * (sum / n))) : NAN;
}

TTableScore ScoreRoad(const TTableConfig& c, const TTablePair& p, const TPupilMappingResult& mapping,
                      const TWavefrontResult& r, double innerRadiusPx = 0) {
  TTableScore s;
  const int w = r.SORMap.Width(), h = r.SORMap.Height();
  // The pupil centre on the registered grid: each image was resampled about
  // its own disc centre; the pair's pupil sits at the mean offset.
  const double c0 = (p.Size - 1) / 2.0, cr = (w - 1) / 2.0;
  const double cx = cr + c0 - (mapping.IntraCenterX + mapping.ExtraCenterX) / 2;
  const double cy = cr + c0 - (mapping.IntraCenterY + mapping.ExtraCenterY) / 2;
  const TDoubleImage truth = TruthMap(c, w, h, cx, cy, p.RadiusPx);
  const TByteMask pupil = MakeAnnularMask(w, h, cr, cr, p.RadiusPx, c.Obstruction * p.RadiusPx);
  TZernikeCoefficientArray z;
  TDoubleImage all, included;
  double rms, pv, rmsI, pvI;
  FitAnnularZernikes(truth, pupil, 8, {true, true, false, false, false}, z, all, included, rms, pv, rmsI, pvI);
  s.RmsError = r.RMSIncluded / rmsI - 1;
  for (const TZernikeCoefficient& t : z) {
    if (t.N < 2 || (t.N == 2 && t.M == 0)) continue;
    const double d = Coefficient(r, t.N, t.M) - t.Coefficient;
    if (!(std::fabs(d) <= std::max(2.0, 0.03 * std::fabs(t.Coefficient)))) s.CoefficientsPass = false;
    if (std::fabs(d) > std::fabs(s.WorstCoefficient) || std::isnan(d)) {
      s.WorstCoefficient = d;
      s.WorstMode = Format("Z(%d,%d)", t.N, t.M);
    }
  }
  TDoubleImage difference(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (r.Mask[y][x] != 0) difference[y][x] = r.SORMap[y][x] - truth[y][x];
  s.MapError = RmsWithoutLowOrders(difference, r.Mask);
  if (innerRadiusPx > 0) {
    TByteMask inner = r.Mask;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (std::hypot(x - cr, y - cr) > innerRadiusPx) inner[y][x] = 0;
    s.InnerMapError = RmsWithoutLowOrders(difference, inner);
  }
  double sum = 0, sumSq = 0, n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (r.Mask[y][x] != 0 && pupil[y][x] != 0) {
        const double v = r.ModalMap[y][x] - included[y][x];
        sum += v;
        sumSq += v * v;
        n += 1;
      }
  if (n > 0) s.ModalMapError = std::sqrt(std::max(0.0, sumSq / n - (sum / n) * (sum / n)));
  return s;
}

// The registration of a bench pair as the window does it (disc centroids,
// the EXTRA turned back) and the disc diameter it measures automatically.
TPupilMappingResult MapTablePair(const TTablePair& p, double obstruction, double& discPx) {
  TPupilMappingOptions o = DefaultPupilMappingOptions();
  o.MaxShiftPx = 10;
  o.SubPixelStep = 0.5;
  o.Obstruction = obstruction;
  TPupilMappingResult mapping;
  MapPairToCommonPupil(mapping, p.Intra, RotateImage180(p.Extra), o);
  double di = 0, de = 0;
  discPx = MeasurePairDiscDiameter(mapping.IntraImage, mapping.ExtraImage, di, de, obstruction);
  return mapping;
}

// The pair evaluation's input as a job fills it from the window's defaults:
// the given defocus, the measured disc, the SOR road.
TPairEvaluationInput TableEvaluationInput(const TTablePair& p, const TPupilMappingResult& mapping, double discPx,
                                          double obstruction) {
  TPairEvaluationInput in;
  in.IntraImage = &p.Intra;
  in.ExtraImage = &p.Extra;
  in.Registered = true;
  in.RegisteredIntra = &mapping.IntraImage;
  in.RegisteredExtra = &mapping.ExtraImage;
  in.IntraCenterX = mapping.IntraCenterX;
  in.IntraCenterY = mapping.IntraCenterY;
  in.ExtraCenterX = p.Size - 1 - mapping.ExtraCenterX;  // in the EXTRA frame as recorded
  in.ExtraCenterY = p.Size - 1 - mapping.ExtraCenterY;
  in.Instrument = p.Instrument;
  in.DefocusSign = 1;
  in.DiscDiameterPx = discPx;
  in.DiscDiameterMeasured = true;
  in.Obstruction = obstruction;
  in.Settings = DefaultChromaticSolverOptions();
  in.Settings.RotateExtra180 = true;
  return in;
}

TTableScore RunTableRoad(const TTableConfig& c, const TTablePair& p, const TPupilMappingResult& mapping,
                         double discPx, TTableRoad road) {
  TPairEvaluationInput in = TableEvaluationInput(p, mapping, discPx, c.Obstruction);
  in.Road = road >= trDM ? prDiffraction : prSOR;
  in.Settings.Advanced = road >= trDM;
  in.Settings.DMInitialStepNm = 1.0;
  in.Settings.DMMinStepNm = 0.5;
  in.Settings.PairKernel = road == trJointFit ? apkMultiPlane : apkDM;
  SORForwardIterations = road == trForward ? static_cast<std::int32_t>(ListFromEnv("ACC_FORWARD", {5})[0]) : 0;
  const double t = ProfileClockMs();
  const TPairEvaluationResult e = EvaluatePair(in);
  SORForwardIterations = 0;
  TTableScore s;
  if (!e.Completed) {
    s.Note = e.ProblemTitle + ": " + e.Problem;
    return s;
  }
  s = ScoreRoad(c, p, mapping, e.Result, discPx / 2);
  s.Seconds = (ProfileClockMs() - t) / 1000;
  if (road == trForward) {
    const std::size_t at = e.Notes.find("SOR forward correction");
    s.Note = at == std::string::npos ? "no forward line" : e.Notes.substr(at, 60);
  } else if (road == trDM) {
    s.Note = Format("grid %d (%s), %d passes, %d evaluations, objective %.4e -> %.4e; stop: %s", e.DMReport.FFTGrid,
                    e.DMReport.GridProfileText, e.DMReport.Passes, e.DMReport.Evaluations,
                    e.DMReport.InitialObjective, e.DMReport.FinalObjective, e.DMReport.SearchStopText);
  } else if (road == trJointFit) {
    s.Note = e.DMReport.Warnings.empty() ? std::string("no warnings") : e.DMReport.Warnings.substr(0, 80);
  }
  return s;
}

std::string ScoreColumns(const TTableScore& s) {
  if (std::isnan(s.RmsError)) return Format(" %-37s", ("(" + s.Note + ")").substr(0, 37));
  return Format(" %+6.1f%% %+6.2f %-7s%s %5.2f/%4.2f/%4.2f", 100 * s.RmsError, s.WorstCoefficient, s.WorstMode,
                std::string(s.CoefficientsPass ? " " : "*"), s.MapError, s.InnerMapError, s.ModalMapError);
}

void BM_AccuracyTable(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    SOREdgeFold = true;  // the program's default edge handling
    SOREdgeRobust = true;
    const std::vector<double> wanted = ListFromEnv("ACC_TABLE_CONFIGS", {});
    const std::vector<double> roads = ListFromEnv("ACC_TABLE_ROADS", {1, 2, 3, 4});
    const std::vector<double> benches = ListFromEnv("ACC_TABLE_BENCH", {0, 1});
    const char* names[] = {"", "SOR default", "SOR + forward", "DM (pair)", "multi-plane joint fit"};
    Print("== 11. accuracy table: per road RmsNm error, largest coefficient error nm (mode; * = a coefficient "
          "beyond 2 nm and 3 %), map error nm of the raw map / of the raw map inside the measured half-level disc / of the "
          "Zernike map ==");
    std::string header = "#  configuration          bench W020 obstr disc_px auto_px |";
    for (double road : roads) header += Format(" %-37s|", names[static_cast<int>(road)]);
    Print(header);
    const std::vector<TTableConfig> configs = TableConfigs();
    for (std::size_t i = 0; i < configs.size(); ++i) {
      if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), static_cast<double>(i + 1)) == wanted.end())
        continue;
      const TTableConfig& c = configs[i];
      for (double bench : benches) {
        const bool geometric = bench == 1;
        TTablePair p;
        try {
          p = MakeTablePair(c, geometric);
        } catch (const std::exception& ex) {
          Print(Format("%2d %-22s %s: %s", static_cast<int>(i + 1), c.Name, geometric ? "geo" : "wave", ex.what()));
          continue;
        }
        double disc = 0;
        const TPupilMappingResult mapping = MapTablePair(p, c.Obstruction, disc);
        std::string line = Format("%2d %-22s %-5s %4.0f %5.2f %7.1f %7.2f |", static_cast<int>(i + 1), c.Name,
                                  geometric ? "geo" : "wave", c.W020Waves, c.Obstruction, 2 * p.RadiusPx, disc);
        std::string notes;
        for (double road : roads) {
          const TTableScore s = RunTableRoad(c, p, mapping, disc, static_cast<TTableRoad>(static_cast<int>(road)));
          line += ScoreColumns(s) + " |";
          notes += Format("  [%s %.0f s%s%s]", names[static_cast<int>(road)], s.Seconds,
                          s.Note.empty() ? "" : ": ", s.Note);
        }
        const double shift = SphericalEdgeShift(c);
        Print(line + (StrongSpherical(c) ? Format("  strong spherical (edge shift %.1f %%)", 100 * shift) : ""));
        Print("     " + p.Grid + notes);
      }
    }
  }
}
BENCHMARK(BM_AccuracyTable)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// 12. The paraxial domain of the Roddier road: pairs of the geometric bench
//     traced exactly through an aplanatic system (TGeometricPairSetup::
//     ExactRays) against the paraxial bench at the same focal ratio, both
//     through the pair evaluation as a job runs it (disc measured, defocus
//     given). 200 mm aperture, 120 px discs at 25 waves, 30 nm Z(4,0), 20 nm
//     Z(2,2), 20 nm Z(3,1). The difference of the two rows is what the
//     paraxial mapping costs at that focal ratio.
//     ACC_FRATIOS: focal ratios (default 1.2, 2, 2.5, 3, 4, 6, 10).
void BM_ParaxialDomain(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    SOREdgeFold = true;
    SOREdgeRobust = true;
    Print("== 12. paraxial domain: exact aplanatic rays against the paraxial bench (SOR road, job settings) ==");
    Print("f-ratio bench     disc_px auto_px exact/par | RmsNm err  Z(4,0) Z(2,2) Z(3,1) err nm | findings");
    for (double fRatio : ListFromEnv("ACC_FRATIOS", {1.2, 2, 2.5, 3, 4, 6, 10})) {
      const TTableConfig c{"domain", 200, fRatio, 120, 25, 0.0, 0, {{4, 0, 30}, {2, 2, 20}, {3, 1, 20}}};
      for (bool exact : {false, true}) {
        TTablePair p;
        p.Instrument = TableInstrument(c);
        p.RadiusPx = SimulatedDiscRadiusPx(p.Instrument);
        p.Size = 2 * static_cast<int>(std::ceil(0.5 * (1.4 * c.DiscPx + 48)));
        TGeometricPairSetup g;
        g.Instrument = p.Instrument;
        g.Size = p.Size;
        g.Terms = c.Terms;
        g.Background = 20;
        g.ExactRays = exact;
        g.EdgeSubsamples = 8;
        p.Intra = GeometricPairPlane(g, -1);
        p.Extra = RotateImage180(GeometricPairPlane(g, +1));
        double disc = 0;
        const TPupilMappingResult mapping = MapTablePair(p, 0.0, disc);
        const TPairEvaluationResult e = EvaluatePair(TableEvaluationInput(p, mapping, disc, 0.0));
        if (!e.Completed) {
          Print(Format("f/%-5.1f %-9s %s: %s", fRatio, exact ? "exact" : "paraxial", e.ProblemTitle, e.Problem));
          continue;
        }
        const TTableScore s = ScoreRoad(c, p, mapping, e.Result);
        std::string findings;
        for (const TReliabilityFinding& f : e.Findings) findings += " [" + f.Reason.substr(0, 70) + "]";
        Print(Format("f/%-5.1f %-9s %7.1f %7.2f %9.4f | %+6.1f%%   %+6.2f %+6.2f %+6.2f        |%s", fRatio,
                     exact ? "exact" : "paraxial", 2 * p.RadiusPx, disc, disc / (2 * p.RadiusPx), 100 * s.RmsError,
                     Coefficient(e.Result, 4, 0) - 30, Coefficient(e.Result, 2, 2) - 20,
                     Coefficient(e.Result, 3, 1) - 20, findings));
      }
    }
  }
}
BENCHMARK(BM_ParaxialDomain)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

namespace {

// 13. Convergence of the SOR forward refinement on one configuration of the
//     accuracy table (section 11), as the pair evaluation calls it (the
//     solver pair, the pupil mask, the calibration, the window's defaults):
//     the plain SOR road, then the refinement after 1 ... k iterations.
//     Beside it, the objective of the refinement's own model (precise grid,
//     the fitted blur) at the true wavefront and at the SOR start, and the
//     first Poisson step at the truth: a model that matches the pair puts
//     the objective at the truth far below the refined one and the step
//     there near zero, so a refined figure off the truth is the iteration's,
//     not the model's. ACC_MODAL_START=order also runs the refinement from
//     the Zernike fit (all modes) of the SOR map of that order.
//     ACC_TABLE_CONFIGS (default 4), ACC_TABLE_BENCH (default 0), ACC_FORWARD
//     (iteration counts, default 1, 2, 3, 5, 10), ACC_OBS / ACC_DISC (the
//     configuration's obstruction / disc diameter replaced).
void BM_ForwardConvergence(benchmark::State& state) {
  for (auto _ : state) {
    Init();
    SOREdgeFold = true;
    SOREdgeRobust = true;
    Print("== 13. SOR forward refinement: convergence on one configuration ==");
    const std::vector<TTableConfig> configs = TableConfigs();
    for (double number : ListFromEnv("ACC_TABLE_CONFIGS", {4})) {
      if (number < 1 || number > configs.size()) continue;
      TTableConfig c = configs[static_cast<std::size_t>(number) - 1];
      if (std::getenv("ACC_OBS")) c.Obstruction = ListFromEnv("ACC_OBS", {0})[0];
      if (std::getenv("ACC_DISC")) c.DiscPx = ListFromEnv("ACC_DISC", {0})[0];
      for (double bench : ListFromEnv("ACC_TABLE_BENCH", {0})) {
        const TTablePair p = MakeTablePair(c, bench == 1);
        double disc = 0;
        const TPupilMappingResult mapping = MapTablePair(p, c.Obstruction, disc);
        const TPairEvaluationInput in = TableEvaluationInput(p, mapping, disc, c.Obstruction);
        SORForwardIterations = 0;
        const TPairEvaluationResult e = EvaluatePair(in);
        if (!e.Completed) {
          Print(Format("%2.0f %s: %s: %s", number, c.Name, e.ProblemTitle, e.Problem));
          continue;
        }
        const int w = e.SolverIntra.Width(), h = e.SolverIntra.Height();
        const double r = e.PupilScale.RadiusPx;
        const TByteMask mask = MakeAnnularMask(w, h, static_cast<float>(w - 1) * 0.5f,
                                               static_cast<float>(h - 1) * 0.5f, r, r * c.Obstruction);
        const TAdvancedOptions options = ChromaticAdvancedOptions(in.Settings);
        const TWavefrontResult plain =
            ReconstructRoddier(e.SolverIntra, e.SolverExtra, mask, e.Calibration.ScaleNm, in.Settings.SORIterations,
                               kSORRelaxation, in.Settings.ZernikeOrder, ModeRemovals(in.Settings), false);
        auto show = [&](const std::string& label, const TWavefrontResult& result) {
          const TTableScore s = ScoreRoad(c, p, mapping, result, disc / 2);
          std::string line = Format("   %-14s RmsNm %7.3f (%+5.2f %%), map error %5.2f/%5.2f/%5.2f nm:", label,
                                    result.RMSIncluded, 100 * s.RmsError, s.MapError, s.InnerMapError,
                                    s.ModalMapError);
          for (const TZernikeCoefficient& z : result.Zernikes)
            if (z.N >= 2 && !(z.N == 2 && z.M == 0) && std::fabs(z.Coefficient) > 0.3)
              line += Format(" Z(%d,%d) %.2f", z.N, z.M, z.Coefficient);
          Print(line);
        };
        Print(Format("%2.0f %s, %s, obstruction %.2f, disc %.0f px (measured %.2f), %s", number, c.Name,
                     bench == 1 ? "geo" : "wave", c.Obstruction, c.DiscPx, disc, p.Grid));
        TWavefrontResult truth;
        BuildDMResult(TruthMap(c, w, h, (w - 1) / 2.0, (h - 1) / 2.0, p.RadiusPx), mask, options, plain, truth);
        show("truth", truth);
        show("plain SOR", plain);

        // The refinement's model of the pair.
        TAdvancedOptions gridOptions = options;
        if (gridOptions.GridSize == 0) gridOptions.GridProfile = agpPrecise;
        std::string problem, profileText;
        std::int32_t grid = 0, preciseGrid = 0;
        double pupilStepMm = 0;
        bool fastFallback = false;
        ResolveAdvancedGrid(problem, w, h, in.Instrument, e.Calibration, gridOptions, grid, preciseGrid, pupilStepMm,
                            profileText, fastFallback);
        if (problem.empty()) {
          TSimContext context;
          BuildSimContext(context, w, h, mask, e.Calibration, in.Instrument, pupilStepMm, grid, 1, options, true);
          TDoubleImage oi, oe;
          NormalizeObservedImage(oi, e.SolverIntra, mask);
          NormalizeObservedImage(oe, e.SolverExtra, mask);
          const TDoubleImage c0 = CurvatureSignal(e.SolverIntra, e.SolverExtra, mask);
          const double maxSigma = std::max(3.0, 0.15 * r);
          auto model = [&](const std::string& label, const TDoubleImage& map) {
            const TDoubleImage extended = ExtendOutsideMask(map, mask, 2);
            double si = 0, se = 0;
            const TDoubleImage mi = FitModelBlur(SimulatePlaneImage(context, 0, extended), oi, maxSigma, -1, si);
            const TDoubleImage me = FitModelBlur(SimulatePlaneImage(context, 1, extended), oe, maxSigma, -1, se);
            const TDoubleImage cm = CurvatureSignal(mi, me, mask);
            TDoubleImage difference(w, h, 0.0);
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x)
                if (mask[y][x] != 0) difference[y][x] = c0[y][x] - cm[y][x];
            TWavefrontResult step;
            BuildDMResult(SolvePoissonNeumannSOR(difference, mask, e.Calibration.ScaleNm, options.SORIterations,
                                                 options.SOROmega),
                          mask, options, plain, step);
            std::string line = Format("   model at %-9s objective %.4e (blur %.2f / %.2f px), first step:", label,
                                      SumSquaredDifference(mi, oi) + SumSquaredDifference(me, oe), si, se);
            for (const TZernikeCoefficient& z : step.Zernikes)
              if (z.N >= 2 && !(z.N == 2 && z.M == 0) && std::fabs(z.Coefficient) > 0.2)
                line += Format(" Z(%d,%d) %+.2f", z.N, z.M, z.Coefficient);
            Print(line + " nm");
          };
          model("the truth", truth.SORMap);
          model("SOR", plain.SORMap);
        }

        std::vector<std::pair<std::string, TWavefrontResult>> starts = {{"", plain}};
        if (std::getenv("ACC_MODAL_START")) {
          TWavefrontResult modal = plain;
          TZernikeCoefficientArray z;
          TDoubleImage included;
          double rms, pv, rmsI, pvI;
          FitAnnularZernikes(plain.SORMap, mask, static_cast<std::int32_t>(ListFromEnv("ACC_MODAL_START", {8})[0]),
                             TModeRemovals{}, z, modal.SORMap, included, rms, pv, rmsI, pvI);
          starts.push_back({"modal ", modal});
        }
        for (const auto& [name, start] : starts)
          for (double count : ListFromEnv("ACC_FORWARD", {1, 2, 3, 5, 10})) {
            TWavefrontResult refined = start;
            TSORForwardDiagnostics d;
            RefineSORForward(e.SolverIntra, e.SolverExtra, mask, in.Instrument, e.Calibration, options,
                             static_cast<std::int32_t>(count), refined, d);
            show(Format("%sfwd %.0f", name, count), refined);
            Print(Format("      %d accepted, objective %s -> %s; %s", d.IterationsAccepted,
                         FormatObjective(d.InitialObjective), FormatObjective(d.FinalObjective),
                         d.Outcome == sfoRan ? d.Log : d.Summary));
          }
      }
    }
  }
}
BENCHMARK(BM_ForwardConvergence)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
