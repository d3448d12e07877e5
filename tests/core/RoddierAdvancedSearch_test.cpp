#include "RoddierAdvancedSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "FitsFixtures.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "ParallelWork.h"
#include "RoddierZernike.h"

namespace {

// A stand-in for the pair model: mode k is 1 at pixel k of a 4 x 1 map, so
// the wavefront holds the mode coefficients directly. Every trial's
// coefficients are logged.
struct TMock {
  std::vector<std::vector<double>> trials;
  TModeSearchState state;

  explicit TMock(int modes) {
    for (int k = 0; k < modes; ++k) {
      TMode m;
      m.N = 2;
      m.M = k;
      m.Values = CreateImage(4, 1, 0.0);
      m.Values[0][k] = 1.0;
      state.Modes.push_back(m);
      state.X.push_back(k);
      state.Y.push_back(0);
    }
    state.Current = CreateImage(4, 1, 0.0);
  }
  // Objective of the coefficients: f, and e_I (e_E = f - e_I).
  template <class F>
  void Use(F objective) {
    state.Evaluate = [this, objective](const TDoubleImage& w, double& eI, double& eE) {
      std::vector<double> a(state.Modes.size());
      for (std::size_t k = 0; k < a.size(); ++k) a[k] = w[0][k];
      trials.push_back(a);
      double intra = 0.0;
      const double f = objective(a, intra);
      eI = intra;
      eE = f - intra;
      return f;
    };
    BeginModeSearch(state);
  }
  double Coefficient(int k) const { return state.Current[0][k]; }
};

// Flat: nothing is ever accepted, so each trial holds its step at its mode.
double Flat(const std::vector<double>&, double& eI) {
  eI = 0.5;
  return 1.0;
}

// Quadratic with its minimum at Target; both planes share the error.
struct TQuadratic {
  std::vector<double> target;
  double operator()(const std::vector<double>& a, double& eI) const {
    double f = 1e-3;
    for (std::size_t k = 0; k < a.size(); ++k) f += (a[k] - target[k]) * (a[k] - target[k]);
    eI = 0.5 * f;
    return f;
  }
};

TAdvancedOptions Options(double initial, double minimum, int passes, TAdvancedOptimizer optimizer) {
  TAdvancedOptions o = DefaultAdvancedOptions();
  o.InitialStepNm = initial;
  o.MinStepNm = minimum;
  o.DMPasses = passes;
  o.Optimizer = optimizer;
  return o;
}

// The trial steps of a flat search, two (-h, +h) per mode and pass, as
// the magnitudes h pass after pass.
std::vector<double> PassSteps(const TMock& mock, int modes) {
  std::vector<double> h;
  for (std::size_t t = 1; t < mock.trials.size(); t += 2 * modes) {
    EXPECT_EQ(mock.trials[t][0], -mock.trials[t + 1][0]);
    h.push_back(mock.trials[t + 1][0]);
  }
  return h;
}

TEST(RoddierAdvancedSearch, FixedStepHalvesDownToTheMinimum) {
  TMock mock(2);
  mock.Use(Flat);
  EXPECT_EQ(mock.state.Evaluations, 1);
  TAdvancedDiagnostics d;
  RunFixedStepSearch(mock.state, Options(8, 1, 10, aoFixedStep), d);
  EXPECT_EQ(d.OptimizerText, "fixed step");
  EXPECT_EQ(d.Passes, 5);  // 8, 4, 2, 1 and the second pass at 1 ends it
  EXPECT_EQ(PassSteps(mock, 2), (std::vector<double>{8, 4, 2, 1, 1}));
  EXPECT_EQ(mock.state.Evaluations, 1 + 5 * 2 * 2);
  EXPECT_EQ(mock.Coefficient(0), 0.0);

  // No halving with equal steps: two passes without gain end the search.
  TMock equal(2);
  equal.Use(Flat);
  RunFixedStepSearch(equal.state, Options(2, 2, 10, aoFixedStep), d);
  EXPECT_EQ(d.Passes, 2);
  EXPECT_EQ(PassSteps(equal, 2), (std::vector<double>{2, 2}));

  // Or the pass limit.
  for (int passes : {1, 3}) {
    TMock limited(2);
    limited.Use(Flat);
    RunFixedStepSearch(limited.state, Options(8, 1, passes, aoFixedStep), d);
    EXPECT_EQ(d.Passes, passes);
    EXPECT_EQ(limited.state.Evaluations, 1 + passes * 4);
  }
}

TEST(RoddierAdvancedSearch, FixedStepWalksToTheMinimum) {
  TMock mock(3);
  mock.Use(TQuadratic{{23.0, -7.5, 0.4}});
  const double start = mock.state.Objective;
  TAdvancedDiagnostics d;
  RunFixedStepSearch(mock.state, Options(10, 1, 50, aoFixedStep), d);
  EXPECT_LT(mock.state.Objective, start);
  EXPECT_NEAR(mock.Coefficient(0), 23.0, 0.5);
  EXPECT_NEAR(mock.Coefficient(1), -7.5, 0.5);
  EXPECT_NEAR(mock.Coefficient(2), 0.4, 0.5);
  EXPECT_LT(d.Passes, 50);
  // The state agrees with the objective of its current wavefront.
  double eI = 0, eE = 0;
  EXPECT_EQ(mock.state.Evaluate(mock.state.Current, eI, eE), mock.state.Objective);
  EXPECT_EQ(eI, mock.state.ErrorIntra);
  EXPECT_EQ(eE, mock.state.ErrorExtra);
  // One pass only: the first steps of 10 are taken and the search stops.
  TMock once(3);
  once.Use(TQuadratic{{23.0, -7.5, 0.4}});
  RunFixedStepSearch(once.state, Options(10, 1, 1, aoFixedStep), d);
  EXPECT_EQ(d.Passes, 1);
  EXPECT_EQ(once.Coefficient(0), 10.0);
  EXPECT_EQ(once.Coefficient(1), -10.0);
  EXPECT_EQ(once.Coefficient(2), 0.0);
}

TEST(RoddierAdvancedSearch, NoPlaneIsTradedForTheOther) {
  // +8 lowers the sum but raises the INTRA error by 0.08 %: rejected.
  auto rising = [](const std::vector<double>& a, double& eI) {
    eI = 10.0 * (1.0 + 1e-4 * a[0]);
    return 100.0 + (a[0] - 5.0) * (a[0] - 5.0);
  };
  TMock mock(1);
  mock.Use(rising);
  TAdvancedDiagnostics d;
  RunFixedStepSearch(mock.state, Options(8, 8, 3, aoFixedStep), d);
  EXPECT_EQ(mock.Coefficient(0), 0.0);
  // A rise within 0.05 % is accepted.
  auto slight = [](const std::vector<double>& a, double& eI) {
    eI = 10.0 * (1.0 + 5e-5 * a[0]);
    return 100.0 + (a[0] - 5.0) * (a[0] - 5.0);
  };
  TMock ok(1);
  ok.Use(slight);
  RunFixedStepSearch(ok.state, Options(8, 8, 1, aoFixedStep), d);
  EXPECT_EQ(ok.Coefficient(0), 8.0);
  // And the EXTRA error likewise.
  auto extra = [](const std::vector<double>& a, double& eI) {
    const double f = 100.0 + (a[0] - 5.0) * (a[0] - 5.0);
    eI = f - 10.0 * (1.0 + 1.2e-4 * a[0]);  // the parabola's 5 rises 0.06 % too
    return f;
  };
  TMock e(1);
  e.Use(extra);
  RunAdaptiveParabolicSearch(e.state, Options(8, 8, 3, aoAdaptiveParabolic), d);
  EXPECT_EQ(e.Coefficient(0), 0.0);
}

TEST(RoddierAdvancedSearch, ObjectiveOfZeroNeverRaises) {
  for (TAdvancedOptimizer opt : {aoFixedStep, aoAdaptiveParabolic}) {
    TMock mock(2);
    mock.Use([](const std::vector<double>&, double& eI) {
      eI = 0.0;
      return 0.0;
    });
    TAdvancedDiagnostics d;
    EXPECT_EQ(OrvoErrorMessage([&] { RunModeSearch(mock.state, Options(4, 1, 20, opt), d); }), "(no exception)");
    EXPECT_GT(d.Passes, 1);
    EXPECT_LT(d.Passes, 20);
  }
}

TEST(RoddierAdvancedSearch, AdaptiveStepsHalveThenFreeze) {
  TMock mock(2);
  mock.Use(Flat);
  TAdvancedDiagnostics d;
  RunAdaptiveParabolicSearch(mock.state, Options(8, 1, 10, aoAdaptiveParabolic), d);
  EXPECT_EQ(d.OptimizerText, "adaptive parabolic");
  EXPECT_EQ(d.Passes, 4);  // 8, 4, 2, 1, then every mode is frozen
  EXPECT_EQ(PassSteps(mock, 2), (std::vector<double>{8, 4, 2, 1}));

  // A mode that improves keeps going with the step it took; the other one
  // freezes on its own schedule.
  TMock mixed(2);
  mixed.Use(TQuadratic{{40.0, 0.0}});
  RunAdaptiveParabolicSearch(mixed.state, Options(8, 1, 10, aoAdaptiveParabolic), d);
  EXPECT_NEAR(mixed.Coefficient(0), 40.0, 1e-9);
  EXPECT_EQ(mixed.Coefficient(1), 0.0);
}

TEST(RoddierAdvancedSearch, AdaptiveParabolicStep) {
  // Through f(-10), f(0), f(+10) the parabola of a quadratic has its vertex
  // at the minimum: one extra trial lands on it.
  TMock mock(1);
  mock.Use(TQuadratic{{5.0}});
  TAdvancedDiagnostics d;
  RunAdaptiveParabolicSearch(mock.state, Options(10, 1, 1, aoAdaptiveParabolic), d);
  EXPECT_EQ(mock.state.Evaluations, 4);
  EXPECT_NEAR(mock.Coefficient(0), 5.0, 1e-12);
  EXPECT_NEAR(mock.state.Objective, 1e-3, 1e-12);

  // Clamped to 2h.
  TMock far(1);
  far.Use(TQuadratic{{60.0}});
  RunAdaptiveParabolicSearch(far.state, Options(10, 1, 1, aoAdaptiveParabolic), d);
  EXPECT_NEAR(far.Coefficient(0), 20.0, 1e-12);

  // Not tried when it repeats the accepted step within h / 4 (vertex 9.5,
  // accepted +10) ...
  TMock repeat(1);
  repeat.Use(TQuadratic{{9.5}});
  RunAdaptiveParabolicSearch(repeat.state, Options(10, 1, 1, aoAdaptiveParabolic), d);
  EXPECT_EQ(repeat.state.Evaluations, 3);
  EXPECT_EQ(repeat.Coefficient(0), 10.0);
  // ... nor when it is below a quarter of the smallest step: +1 is taken,
  // the vertex 0.6 is more than h / 4 away from it but below 3 / 4.
  TMock tiny(1);
  tiny.Use(TQuadratic{{0.6}});
  RunAdaptiveParabolicSearch(tiny.state, Options(1, 3, 1, aoAdaptiveParabolic), d);
  EXPECT_EQ(tiny.state.Evaluations, 3);
  EXPECT_EQ(tiny.Coefficient(0), 1.0);
  TMock small(1);
  small.Use(TQuadratic{{0.6}});
  RunAdaptiveParabolicSearch(small.state, Options(1, 2, 1, aoAdaptiveParabolic), d);
  EXPECT_EQ(small.state.Evaluations, 4);
  EXPECT_NEAR(small.Coefficient(0), 0.6, 1e-12);
}

TEST(RoddierAdvancedSearch, TrialsAndSwaps) {
  TDoubleImage a = CreateImage(2, 2, 1.0), b = CreateImage(3, 1, 2.0);
  const double* pa = a.Data();
  const double* pb = b.Data();
  SwapImages(a, b);
  EXPECT_EQ(a.Data(), pb);
  EXPECT_EQ(b.Data(), pa);
  EXPECT_EQ(a.Width(), 3);

  TMock mock(2);
  mock.Use(TQuadratic{{3.0, 0.0}});
  mock.state.ModeBestObjective = mock.state.Objective;
  mock.state.ModeBestErrorIntra = mock.state.ErrorIntra;
  mock.state.ModeBestErrorExtra = mock.state.ErrorExtra;
  mock.state.ModeFound = false;
  TryModeStep(mock.state, 0, 2.0);
  EXPECT_TRUE(mock.state.ModeFound);
  EXPECT_EQ(mock.state.ModeBestStep, 2.0);
  EXPECT_EQ(mock.state.BestTrial[0][0], 2.0);
  EXPECT_EQ(mock.Coefficient(0), 0.0);  // the current wavefront is left alone
  TryModeStep(mock.state, 0, 9.0);      // worse than the best trial
  EXPECT_EQ(mock.state.LastTrialObjective, 36.0 + 1e-3);
  EXPECT_EQ(mock.state.ModeBestStep, 2.0);
  EXPECT_EQ(mock.state.BestTrial[0][0], 2.0);
  EXPECT_EQ(mock.state.Evaluations, 3);
}

// The CPU model of a simulated pair (two detector subsamples) and a search
// state on it, from zero.
struct TPairSearch {
  TSimContext ctx;
  TDoubleImage nIntra, nExtra;
  TModeSearchState s;

  TPairSearch(const TSimulatedPair& pair, const TRoddierInstrument& instrument, const TAdvancedOptions& o,
              double pupilStepMm, std::int32_t grid) {
    const int w = pair.Intra.Width(), h = pair.Intra.Height();
    DMPixelSubsamples = 2;
    BuildSimContext(ctx, w, h, pair.Mask, pair.Calibration, instrument, pupilStepMm, grid, o.DefocusSign, o, false);
    NormalizeObservedImage(nIntra, pair.Intra, pair.Mask);
    NormalizeObservedImage(nExtra, pair.Extra, pair.Mask);
    GetMaskPixelList(pair.Mask, s.X, s.Y);
    BuildDMBasis(s.Modes, pair.Mask, o.ZernikeOrder, o.OptimizeDefocus, s.X, s.Y);
    s.Current = CreateImage(w, h, 0.0);
    s.Evaluate = [this](const TDoubleImage& wf, double& eI, double& eE) {
      return DMObjective(ctx, wf, nIntra, nExtra, eI, eE);
    };
  }
  TPairSearch(const TPairSearch&) = delete;
  TPairSearch& operator=(const TPairSearch&) = delete;
  void UseGradient(TModeSearchState& state) {
    state.Gradient = [this](const TDoubleImage& wf, double& eI, double& eE, TDoubleImage& gradient) {
      return DMObjectiveGradient(ctx, wf, nIntra, nExtra, eI, eE, gradient);
    };
  }
};

// The known-answer test of the CPU pair model and the search together: a
// pair simulated from 30 nm of astigmatism (with background and noise, and
// the simulator's finer pixel integration and grid), searched from zero.
class DMSearchOnASimulatedPair : public ::testing::TestWithParam<TAdvancedOptimizer> {};

TEST_P(DMSearchOnASimulatedPair, RecoversAstigmatism) {
  TPairSimulation sim;  // 200 mm f/5, R = 39.9 px on 128 x 128
  sim.Terms = {{2, 2, 30.0}};
  sim.Background = 20.0;
  sim.NoiseSigma = 3.0;
  const TSimulatedPair pair = SimulatePair(sim);
  const int w = sim.Width, h = sim.Height;

  TAdvancedOptions o = pair.Options;
  o.GridProfile = agpFast;
  o.Optimizer = GetParam();
  o.DMPasses = 20;
  std::string problem, profile;
  std::int32_t grid = 0, precise = 0;
  double step = 0;
  bool fallback = false;
  ResolveAdvancedGrid(problem, w, h, sim.Instrument, pair.Calibration, o, grid, precise, step, profile, fallback);
  ASSERT_EQ(problem, "");
  ASSERT_LT(grid, pair.Grid);
  TPairSearch search(pair, sim.Instrument, o, step, grid);
  TModeSearchState& s = search.s;
  ASSERT_EQ(s.Modes.size(), 11u);
  BeginModeSearch(s);
  const double start = s.Objective;
  TAdvancedDiagnostics d;
  RunModeSearch(s, o, d);
  RemoveMaskedMean(s.Current, s.X, s.Y);
  EXPECT_LT(s.Objective, 0.6 * start);
  EXPECT_GT(d.Passes, 1);
  EXPECT_LE(d.Passes, 20);

  // The truth as the annular fit of the simulated wavefront reports it.
  TWavefrontResult none, truth, result;
  BuildDMResult(pair.Wavefront, pair.Mask, o, none, truth);
  BuildDMResult(s.Current, pair.Mask, o, none, result);
  ASSERT_EQ(result.Zernikes.size(), truth.Zernikes.size());
  for (std::size_t k = 0; k < result.Zernikes.size(); ++k) {
    const TZernikeCoefficient& z = result.Zernikes[k];
    if (z.N < 2) continue;  // piston and tilt are not searched
    if (z.N == 2 && z.M == 2) {
      EXPECT_NEAR(truth.Zernikes[k].Coefficient, 30.0, 0.3);
    }
    EXPECT_NEAR(z.Coefficient, truth.Zernikes[k].Coefficient, 1.0) << z.N << "," << z.M;
  }
}

// The continuation after the configured passes (the window's 3 passes with
// steps 1 / 0.5 nm move a mode by 3 nm at most) follows a valley of two
// coupled modes to its minimum, 20 nm away, and says why it stopped.
TEST(RoddierAdvancedSearch, ConvergenceReachesTheMinimumOfACoupledValley) {
  TMock mock(4);
  const std::vector<double> target{20.0, -15.0, 8.0, 3.0};
  mock.Use([&](const std::vector<double>& a, double& eI) {
    const double u = (a[0] - target[0]) + 0.95 * (a[1] - target[1]), v = 0.2 * (a[1] - target[1]);
    const double f = 1e-3 + u * u + v * v + (a[2] - target[2]) * (a[2] - target[2]) +
                     4 * (a[3] - target[3]) * (a[3] - target[3]);
    eI = 0.5 * f;
    return f;
  });
  const TAdvancedOptions o = Options(1.0, 0.5, 3, aoFixedStep);
  TAdvancedDiagnostics d;
  RunModeSearch(mock.state, o, d);
  EXPECT_GT(std::fabs(mock.Coefficient(0) - target[0]), 10.0);  // the configured passes fall short
  TModeSearchAccess access = CpuModeSearchAccess(mock.state);
  EXPECT_EQ(access.PixelCount, 8);
  access.PixelCount = 200000;  // the noise of a pair's objective, not of this 4-pixel map
  RunConvergenceSearch(access, o, mock.state.Objective, mock.state.ErrorIntra, mock.state.ErrorExtra,
                       mock.state.Evaluations, d);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(mock.Coefficient(k), target[k], 0.01) << k;
  EXPECT_NEAR(mock.state.Objective, 1e-3, 1e-6);
  EXPECT_EQ(mock.state.Evaluations, static_cast<std::int32_t>(mock.trials.size()));
  EXPECT_LT(mock.state.Evaluations, 300);
  EXPECT_GT(d.Passes, 3);
  EXPECT_EQ(d.SearchStopText.rfind(Format("converged: pass %d ", d.Passes), 0), 0u) << d.SearchStopText;
}

// An objective that keeps falling by more than its noise ends at the bound
// of the evaluations.
TEST(RoddierAdvancedSearch, ConvergenceStopsAtTheEvaluationLimit) {
  TMock mock(2);
  mock.Use([](const std::vector<double>& a, double& eI) {
    const double f = std::exp(-a[0]) + a[1] * a[1];
    eI = 0.5 * f;
    return f;
  });
  const TAdvancedOptions o = Options(1.0, 0.5, 1, aoFixedStep);
  TAdvancedDiagnostics d;
  RunModeSearch(mock.state, o, d);
  RunConvergenceSearch(CpuModeSearchAccess(mock.state), o, mock.state.Objective, mock.state.ErrorIntra,
                       mock.state.ErrorExtra, mock.state.Evaluations, d);
  EXPECT_LE(mock.state.Evaluations, kDMSearchEvaluationLimit);
  EXPECT_GT(mock.state.Evaluations, kDMSearchEvaluationLimit - 10);
  EXPECT_EQ(d.SearchStopText.rfind(Format("evaluation limit %d reached (", kDMSearchEvaluationLimit), 0), 0u)
      << d.SearchStopText;
}

// A stop request ends the continuation within a line search; what it
// reached so far stays.
TEST(RoddierAdvancedSearch, ConvergenceEndsOnAStopRequest) {
  TMock mock(2);
  int stopAfter = 0;
  mock.Use([&](const std::vector<double>& a, double& eI) {
    if (stopAfter > 0) --stopAfter;
    const double f = std::exp(-a[0]) + a[1] * a[1];
    eI = 0.5 * f;
    return f;
  });
  const TAdvancedOptions o = Options(1.0, 0.5, 1, aoFixedStep);
  TAdvancedDiagnostics d;
  RunModeSearch(mock.state, o, d);
  const double before = mock.state.Objective;
  const std::int32_t evaluations = mock.state.Evaluations;
  stopAfter = 25;
  DMSearchStopQuery = [&] { return stopAfter == 0; };
  RunConvergenceSearch(CpuModeSearchAccess(mock.state), o, mock.state.Objective, mock.state.ErrorIntra,
                       mock.state.ErrorExtra, mock.state.Evaluations, d);
  DMSearchStopQuery = nullptr;
  // The stop is seen before the next gradient step or pass: at most the two
  // evaluations of a line search later.
  EXPECT_GE(mock.state.Evaluations, evaluations + 25);
  EXPECT_LE(mock.state.Evaluations, evaluations + 27);
  EXPECT_LT(mock.state.Objective, before);
  EXPECT_EQ(d.SearchStopText.rfind("stopped on request after ", 0), 0u) << d.SearchStopText;
}

// The continuation with the model's adjoint gradient ends where the one with
// central differences does, on a small simulated pair (30 nm astigmatism and
// 20 nm spherical aberration, order 4), at a fraction of the evaluations;
// the same numbers on one thread and on four.
TEST(RoddierAdvancedSearch, ConvergenceWithTheAdjointGradientEndsWhereDifferencesDo) {
  TPairSimulation sim;
  sim.Width = sim.Height = 64;
  sim.Instrument.DefocusMm = 0.6;  // R = 16 px
  sim.Terms = {{2, 2, 30.0}, {4, 0, 20.0}};
  sim.Background = 20.0;
  sim.NoiseSigma = 2.0;
  const TSimulatedPair pair = SimulatePair(sim);
  TAdvancedOptions o = pair.Options;
  o.ZernikeOrder = 4;
  o.DMPasses = 3;
  TPairSearch search(pair, sim.Instrument, o, pair.PupilStepMm, pair.Grid);
  TModeSearchState& s = search.s;
  BeginModeSearch(s);
  TAdvancedDiagnostics d;
  RunModeSearch(s, o, d);
  // Mode coefficients of a wavefront (the modes are orthonormal).
  auto coefficients = [&](const TModeSearchState& state) {
    std::vector<double> a;
    for (const TMode& m : state.Modes) {
      double sum = 0.0;
      for (std::size_t p = 0; p < state.X.size(); ++p)
        sum += state.Current[state.Y[p]][state.X[p]] * m.Values[state.Y[p]][state.X[p]];
      a.push_back(sum / static_cast<double>(state.X.size()));
    }
    return a;
  };
  auto continueFrom = [&](bool adjoint, std::int32_t threads, TAdvancedDiagnostics& diagnostics) {
    TModeSearchState state = s;
    if (adjoint) search.UseGradient(state);
    const std::int32_t before = ParallelThreadCount();
    SetParallelThreadCount(threads);
    diagnostics = d;
    RunConvergenceSearch(CpuModeSearchAccess(state), o, state.Objective, state.ErrorIntra, state.ErrorExtra,
                         state.Evaluations, diagnostics);
    SetParallelThreadCount(before);
    return state;
  };
  TAdvancedDiagnostics dd, da, da4;
  const TModeSearchState differences = continueFrom(false, 1, dd);
  const TModeSearchState adjoint = continueFrom(true, 1, da);
  const TModeSearchState adjoint4 = continueFrom(true, 4, da4);
  EXPECT_EQ(da.SearchStopText.rfind("converged: ", 0), 0u) << da.SearchStopText;
  EXPECT_EQ(dd.SearchStopText.rfind("converged: ", 0), 0u) << dd.SearchStopText;
  const std::vector<double> a = coefficients(adjoint), b = coefficients(differences);
  for (std::size_t i = 0; i < a.size(); ++i)
    EXPECT_NEAR(a[i], b[i], 0.05) << s.Modes[i].N << "," << s.Modes[i].M;
  EXPECT_NEAR(adjoint.Objective, differences.Objective, 1e-3 * differences.Objective);
  EXPECT_LT(adjoint.Objective, s.Objective);
  EXPECT_LT(adjoint.Evaluations - s.Evaluations, (differences.Evaluations - s.Evaluations) / 2);
  EXPECT_EQ(adjoint4.Objective, adjoint.Objective);
  EXPECT_EQ(adjoint4.Evaluations, adjoint.Evaluations);
  EXPECT_EQ(coefficients(adjoint4), a);
  // The astigmatism and the spherical aberration found.
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double want = s.Modes[i].N == 2 && s.Modes[i].M == 2 ? 30.0 : s.Modes[i].N == 4 && s.Modes[i].M == 0 ? 20.0 : 0.0;
    EXPECT_NEAR(a[i], want, 2.0) << s.Modes[i].N << "," << s.Modes[i].M;
  }
}

INSTANTIATE_TEST_SUITE_P(BothSchedules, DMSearchOnASimulatedPair,
                         ::testing::Values(aoFixedStep, aoAdaptiveParabolic));

}  // namespace
