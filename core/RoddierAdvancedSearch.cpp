/*
 * Minimises an objective over the amplitudes of a set of modes added to a wavefront. One search
 * walks mode by mode on a TModeSearchState, with BeginModeSearch first, then StartMode, some
 * TryModeStep calls and FinishMode for each mode. The other, RunConvergenceSearch, moves all modes
 * together along quasi-Newton directions and reaches the wavefront through the callbacks of a
 * TModeSearchAccess, which CpuModeSearchAccess can bind to the same state. Objective, plane errors
 * and current wavefront must always describe the same point, because each new step is judged
 * against them.
 */
#include "RoddierAdvancedSearch.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "OrvoError.h"
#include "OrvoText.h"
#include "ParallelWork.h"

namespace {

constexpr double kPlaneRiseTolerance = 1.0005;  // a plane error may rise by 0.05 %
constexpr double kPassGain = 0.0005;            // a pass must gain this much (relative)
constexpr std::int32_t kStallPasses = 2;        // passes without gain at the smallest step

// The best trial starts out as the current wavefront, so a step has to beat it to count. BestTrial
// still holds an older image here and has no meaning until ModeFound is set.
void StartMode(TModeSearchState& s) {
  s.ModeBestObjective = s.Objective;
  s.ModeBestErrorIntra = s.ErrorIntra;
  s.ModeBestErrorExtra = s.ErrorExtra;
  s.ModeBestStep = 0.0;
  s.ModeFound = false;
}

// Takes the mode's best trial as the current wavefront when it is better.
bool FinishMode(TModeSearchState& s) {
  if (!s.ModeFound || !(s.ModeBestObjective < s.Objective)) return false;
  SwapImages(s.Current, s.BestTrial);
  s.Objective = s.ModeBestObjective;
  s.ErrorIntra = s.ModeBestErrorIntra;
  s.ErrorExtra = s.ModeBestErrorExtra;
  return true;
}

// Relative gain of a pass; raises when the objective rose (a NaN gain does not).
double PassGain(double start, double end) {
  // A fall from 200 to 199 gives 0.005. A start of zero or less counts as no gain, and the
  // tolerance below lets rounding pass.
  const double g = start > 0.0 ? (start - end) / start : 0.0;
  if (g < -1e-12) throw EOrvoError("Advanced objective increased during optimization.");
  return g;
}

}  // namespace

void SwapImages(TDoubleImage& a, TDoubleImage& b) { std::swap(a, b); }

void BeginModeSearch(TModeSearchState& state) {
  // Both spare images start as copies of Current, because later steps swap the three instead of
  // copying.
  CopyImage(state.Trial, state.Current);
  CopyImage(state.BestTrial, state.Current);
  state.Objective = state.Evaluate(state.Current, state.ErrorIntra, state.ErrorExtra);
  state.Evaluations = 1;
}

// Tries Current plus step times the mode. Current stays untouched, so several calls for one mode
// are independent alternatives and do not add up.
void TryModeStep(TModeSearchState& s, std::int32_t modeIndex, double step) {
  SetTrialWavefront(s.Trial, s.Current, s.Modes[modeIndex].Values, s.X, s.Y, step);
  double eIntra = 0.0, eExtra = 0.0;
  const double f = s.Evaluate(s.Trial, eIntra, eExtra);
  ++s.Evaluations;
  // Kept for rejected trials too, since the parabola fit needs both side values.
  s.LastTrialObjective = f;
  // Against the plane errors of the current wavefront, not of the best trial.
  if (f < s.ModeBestObjective && eIntra <= kPlaneRiseTolerance * s.ErrorIntra &&
      eExtra <= kPlaneRiseTolerance * s.ErrorExtra) {
    s.ModeBestObjective = f;
    s.ModeBestErrorIntra = eIntra;
    s.ModeBestErrorExtra = eExtra;
    s.ModeBestStep = step;
    // The accepted image is kept without a copy, and the displaced one becomes scratch for the
    // next trial.
    SwapImages(s.Trial, s.BestTrial);
    s.ModeFound = true;
  }
}

// Coordinate descent with one step size for all modes; each mode starts from the wavefront the
// previous one left. With an initial step of 20 and a minimum of 5, weak passes lower the step to
// 10 and then 5, and two more weak passes in a row at 5 end the search.
void RunFixedStepSearch(TModeSearchState& s, const TAdvancedOptions& options, TAdvancedDiagnostics& diagnostics) {
  diagnostics.OptimizerText = "fixed step";
  const std::int32_t modes = static_cast<std::int32_t>(s.Modes.size());
  double h = options.InitialStepNm;
  std::int32_t stall = 0;
  for (std::int32_t pass = 1; pass <= options.DMPasses; ++pass) {
    bool improved = false;
    const double start = s.Objective;
    for (std::int32_t i = 0; i < modes; ++i) {
      StartMode(s);
      TryModeStep(s, i, -h);
      TryModeStep(s, i, +h);
      if (FinishMode(s)) improved = true;
    }
    diagnostics.Passes = pass;
    const double g = PassGain(start, s.Objective);
    // A pass that improves some mode but gains too little overall is still treated as weak.
    if (improved && g >= kPassGain) {
      stall = 0;
    } else if (options.MinStepNm >= h) {
      if (++stall >= kStallPasses) break;
    } else {
      h = std::max(h / 2.0, options.MinStepNm);
      stall = 0;
    }
  }
}

// Coordinate descent in which each mode has its own step, adapted to its last success. A step of 0
// freezes the mode for the rest of this call.
void RunAdaptiveParabolicSearch(TModeSearchState& s, const TAdvancedOptions& options,
                                TAdvancedDiagnostics& diagnostics) {
  diagnostics.OptimizerText = "adaptive parabolic";
  const std::int32_t modes = static_cast<std::int32_t>(s.Modes.size());
  const double minStep = options.MinStepNm;
  std::vector<double> steps(static_cast<std::size_t>(modes), options.InitialStepNm);
  for (std::int32_t pass = 1; pass <= options.DMPasses; ++pass) {
    bool improved = false;
    const double start = s.Objective;
    std::int32_t active = 0;
    for (std::int32_t i = 0; i < modes; ++i) {
      double& step = steps[static_cast<std::size_t>(i)];
      if (!(step > 0.0)) continue;  // frozen
      ++active;
      const double h = step;
      StartMode(s);
      TryModeStep(s, i, -h);
      const double fMinus = s.LastTrialObjective;
      TryModeStep(s, i, +h);
      const double fPlus = s.LastTrialObjective;
      // Vertex of the parabola through (-h, f-), (0, f_c), (+h, f+).
      const double curvature = fPlus + fMinus - 2.0 * s.Objective;
      if (curvature > 0.0) {
        const double d = std::clamp(0.5 * h * (fMinus - fPlus) / curvature, -2.0 * h, 2.0 * h);
        // Saves an evaluation when the vertex is negligible or within h / 4 of the best step so
        // far. In the example 15 is 5 away from the accepted +10, more than 2.5, so it is tried.
        if (std::fabs(d) >= 0.25 * minStep && std::fabs(d - s.ModeBestStep) > 0.25 * h) TryModeStep(s, i, d);
      }
      if (FinishMode(s)) {
        improved = true;
        // The next step follows the size of the accepted move, so a mode near its optimum narrows
        // quickly while a distant one may grow to twice the initial step.
        step = std::min(std::max(std::fabs(s.ModeBestStep), minStep), 2.0 * options.InitialStepNm);
      } else {
        // A failure halves the step down to the minimum; a failure at the minimum freezes the
        // mode.
        step = minStep >= h ? 0.0 : std::max(h / 2.0, minStep);
      }
    }
    diagnostics.Passes = pass;
    // Called only for its check that the objective did not rise.
    PassGain(start, s.Objective);
    if (active == 0) break;
    if (!improved && std::none_of(steps.begin(), steps.end(), [](double v) { return v > 0.0; })) break;
  }
}

void RunModeSearch(TModeSearchState& state, const TAdvancedOptions& options, TAdvancedDiagnostics& diagnostics) {
  if (options.Optimizer == aoAdaptiveParabolic)
    RunAdaptiveParabolicSearch(state, options, diagnostics);
  else
    RunFixedStepSearch(state, options, diagnostics);
}

// The callbacks hold the state by reference, so it must outlive the returned access. Apply changes
// Current without updating the stored objective or errors; the caller has to keep those in step.
TModeSearchAccess CpuModeSearchAccess(TModeSearchState& s) {
  TModeSearchAccess a;
  a.ModeCount = static_cast<std::int32_t>(s.Modes.size());
  // Both planes count: a 100 x 80 map gives 16000. Widening before the product avoids 32-bit
  // overflow.
  a.PixelCount = 2 * static_cast<std::int64_t>(s.Current.Width()) * s.Current.Height();
  a.Trial = [&s](std::int32_t mode, double offset, double& errorIntra, double& errorExtra) {
    SetTrialWavefront(s.Trial, s.Current, s.Modes[mode].Values, s.X, s.Y, offset);
    return s.Evaluate(s.Trial, errorIntra, errorExtra);
  };
  a.Apply = [&s](std::int32_t mode, double offset) { AddScaledMode(s.Current, s.Modes[mode].Values, s.X, s.Y, offset); };
  a.Evaluate = [&s](double& errorIntra, double& errorExtra) { return s.Evaluate(s.Current, errorIntra, errorExtra); };
  // Without a gradient function the callback stays empty, which makes RunConvergenceSearch use
  // central differences.
  if (s.Gradient)
    a.Gradient = [&s](TDoubleVector& gradient, double& errorIntra, double& errorExtra) {
      // By the chain rule, the derivative for a mode's amplitude is the sum over pixels of map
      // gradient times mode value.
      const double f = s.Gradient(s.Current, errorIntra, errorExtra, s.MapGradient);
      // The modes are 0 off the listed pixels; each sum in list order.
      gradient.assign(s.Modes.size(), 0.0);
      ParallelFor(static_cast<std::int32_t>(s.Modes.size()), [&](std::int32_t i) {
        const TDoubleImage& mode = s.Modes[static_cast<std::size_t>(i)].Values;
        double sum = 0.0;
        for (std::size_t p = 0; p < s.X.size(); ++p) sum += s.MapGradient[s.Y[p]][s.X[p]] * mode[s.Y[p]][s.X[p]];
        gradient[static_cast<std::size_t>(i)] = sum;
      });
      return f;
    };
  return a;
}

// Optional; when empty, nothing stops the search. Only the convergence search asks it, between
// evaluations.
std::function<bool()> DMSearchStopQuery;

namespace {

// The direction -H g of the inverse Hessian H; returns its slope p . g.
double QuasiNewtonDirection(const std::vector<TDoubleVector>& inverse, const TDoubleVector& g, TDoubleVector& p) {
  const std::size_t n = g.size();
  p.assign(n, 0.0);
  double slope = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) p[i] -= inverse[i][j] * g[j];
    slope += p[i] * g[i];
  }
  return slope;
}

// BFGS update of the inverse Hessian after the step S, from the gradients
// before and after it (Nocedal & Wright (2006) 6.17); skipped without
// positive curvature along S.
void UpdateInverseHessian(std::vector<TDoubleVector>& inverse, const TDoubleVector& s, const TDoubleVector& g,
                          const TDoubleVector& previous) {
  const std::size_t n = g.size();
  TDoubleVector y(n), hy(n, 0.0);
  double sy = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = g[i] - previous[i];
    sy += s[i] * y[i];
  }
  // An update with zero or negative curvature would cost the matrix its positive definiteness and
  // with it the descent directions.
  if (!(sy > 0.0)) return;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) hy[i] += inverse[i][j] * y[j];
  double yhy = 0.0;
  for (std::size_t i = 0; i < n; ++i) yhy += y[i] * hy[i];
  const double rho = 1.0 / sy;
  // The product form written out, so the cost grows with n squared. For one mode with H = 1, s =
  // 2, y = 4 the change is (3 * 4 - 8 - 8) / 8 = -0.5, giving H = 0.5 = s / y.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      inverse[i][j] += rho * ((1.0 + rho * yhy) * s[i] * s[j] - hy[i] * s[j] - s[i] * hy[j]);
}

// The diagonal of the Hessian beside a given gradient: one evaluation per
// mode, Step downhill, f(t) = f + t g + t^2 c / 2. False when a stop came
// first.
bool DiagonalDownhill(const TModeSearchAccess& access, const std::function<bool()>& stopped, double objective,
                      const TDoubleVector& g, double step, TDoubleVector& c, std::int32_t& evaluations) {
  for (std::size_t i = 0; i < g.size(); ++i) {
    if (stopped()) return false;
    double eI = 0.0, eE = 0.0;
    const double t = g[i] > 0.0 ? -step : step;
    const double f = access.Trial(static_cast<std::int32_t>(i), t, eI, eE);
    ++evaluations;
    // With f(0) = 100, g = -4 and step 1, the trial goes to t = +1; a value of 97 gives c = 2 *
    // (97 - 100 + 4) = 2.
    c[i] = 2.0 * (f - objective - t * g[i]) / (step * step);
  }
  return true;
}

}  // namespace

// On entry objective and both errors must belong to the current wavefront; they are updated with
// each accepted step. The evaluation limit applies to the running total, including what the caller
// passes in.
void RunConvergenceSearch(const TModeSearchAccess& access, const TAdvancedOptions& options, double& objective,
                          double& errorIntra, double& errorExtra, std::int32_t& evaluations,
                          TAdvancedDiagnostics& diagnostics) {
  const std::size_t n = static_cast<std::size_t>(access.ModeCount);
  const double h = options.MinStepNm;
  const double pixels = static_cast<double>(std::max<std::int64_t>(access.PixelCount, 1));
  // An objective of 1e5 over 20000 compared pixels gives a noise of 5; the relative term is a
  // floor for very many pixels.
  auto noiseOf = [&](double f) { return std::max(f / pixels, 1e-12 * std::fabs(f)); };
  auto left = [&](std::int32_t needed) { return evaluations + needed <= kDMSearchEvaluationLimit; };
  const bool analytic = static_cast<bool>(access.Gradient);
  const std::int32_t gradientCost = analytic ? kDMGradientEvaluations : 2 * access.ModeCount;

  // The gradient; by central differences also the diagonal of the Hessian.
  TDoubleVector g(n), c(n);
  auto stopped = [&] { return DMSearchStopQuery && DMSearchStopQuery(); };
  auto stopText = [&](std::int32_t passes) {
    diagnostics.SearchStopText = Format("stopped on request after %d further passes", passes);
  };
  // False when a stop came first: g is then incomplete and must not be used.
  auto gradient = [&] {
    if (analytic) {
      if (stopped()) return false;
      double eI = 0.0, eE = 0.0;
      access.Gradient(g, eI, eE);
      evaluations += kDMGradientEvaluations;
      if (g.size() != n) throw EOrvoError("Gradient does not match the modes.");
      return true;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (stopped()) return false;
      double eI = 0.0, eE = 0.0;
      const double fPlus = access.Trial(static_cast<std::int32_t>(i), h, eI, eE);
      const double fMinus = access.Trial(static_cast<std::int32_t>(i), -h, eI, eE);
      evaluations += 2;
      // With h = 2, f(0) = 100, f+ = 108 and f- = 96, the slope is 12 / 4 = 3 and the curvature is
      // 4 / 4 = 1.
      g[i] = (fPlus - fMinus) / (2.0 * h);
      c[i] = (fPlus + fMinus - 2.0 * objective) / (h * h);
    }
    return true;
  };
  auto move = [&](const TDoubleVector& step, double factor) {
    for (std::size_t i = 0; i < n; ++i)
      if (step[i] != 0.0) access.Apply(static_cast<std::int32_t>(i), factor * step[i]);
  };
  // The objective at the current wavefront + t x step (the current one stays).
  auto along = [&](const TDoubleVector& step, double t, double& eI, double& eE) {
    // The step is applied in place and taken back after the evaluation, so an accepted step has to
    // be applied again.
    move(step, t);
    const double f = access.Evaluate(eI, eE);
    ++evaluations;
    move(step, -t);
    return f;
  };

  std::int32_t passes = 0;
  if (n == 0 || !left(gradientCost + (analytic ? access.ModeCount : 0))) {
    diagnostics.SearchStopText = Format("evaluation limit %d reached", kDMSearchEvaluationLimit);
    return;
  }
  if (!gradient()) {
    stopText(0);
    return;
  }
  // The inverse Hessian starts as the inverse of a diagonal estimate: by
  // central differences their own.
  if (analytic && !DiagonalDownhill(access, stopped, objective, g, h, c, evaluations)) {
    stopText(0);
    return;
  }
  auto startInverse = [&](std::vector<TDoubleVector>& inverse) {
    for (std::size_t i = 0; i < n; ++i) {
      std::fill(inverse[i].begin(), inverse[i].end(), 0.0);
      // Without positive curvature a small positive value scaled by h and the objective stands in,
      // which keeps the start matrix positive definite. The floor avoids division by zero.
      inverse[i][i] = c[i] > 0.0 ? 1.0 / c[i] : h * h / std::max(objective, 1e-300);
    }
  };
  std::vector<TDoubleVector> inverse(n, TDoubleVector(n, 0.0));
  startInverse(inverse);
  for (;;) {
    if (stopped()) {
      stopText(passes);
      break;
    }
    // Reserves a gradient and the line search's evaluations, at most two, so a pass cannot overrun
    // the limit.
    if (!left(gradientCost + 3)) {
      diagnostics.SearchStopText =
          Format("evaluation limit %d reached (%d further passes)", kDMSearchEvaluationLimit, passes);
      break;
    }
    const double start = objective;
    TDoubleVector p;
    double slope = QuasiNewtonDirection(inverse, g, p);
    if (!(slope < 0.0)) {  // not a descent direction: start again
      startInverse(inverse);
      slope = QuasiNewtonDirection(inverse, g, p);
    }
    // Line search: the full step, then the vertex of the parabola through
    // f(0), its slope and f(1), the better of the two.
    double eI1 = 0.0, eE1 = 0.0, eIt = 0.0, eEt = 0.0;
    const double f1 = along(p, 1.0, eI1, eE1);
    double bestT = f1 < objective ? 1.0 : 0.0, bestF = std::min(f1, objective);
    double bestI = f1 < objective ? eI1 : errorIntra, bestE = f1 < objective ? eE1 : errorExtra;
    const double curvature = f1 - objective - slope;
    if (curvature > 0.0) {
      // With f(0) = 100, slope -8 and f(1) = 104 the curvature term is 12 and t = 8 / 24 = 0.33,
      // which is tried because it is far enough from 1.
      const double t = std::clamp(-slope / (2.0 * curvature), 0.05, 4.0);
      if (std::fabs(t - 1.0) > 0.05) {
        const double ft = along(p, t, eIt, eEt);
        if (ft < bestF) {
          bestT = t;
          bestF = ft;
          bestI = eIt;
          bestE = eEt;
        }
      }
    }
    ++passes;
    // Exactly 0 only when neither trial was lower; the wavefront is then already back at its
    // start.
    if (bestT == 0.0) {
      diagnostics.SearchStopText =
          Format("converged: pass %d found no lower objective along the quasi-Newton direction",
                 diagnostics.Passes + passes);
      break;
    }
    TDoubleVector s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = bestT * p[i];
    move(s, 1.0);
    objective = bestF;
    errorIntra = bestI;
    errorExtra = bestE;
    PassGain(start, objective);
    const double gain = start - objective, noise = noiseOf(start);
    // The small step stays applied; only further passes are given up.
    if (!(gain > noise)) {
      diagnostics.SearchStopText = Format(
          "converged: pass %d lowered the objective by %s, not more than its noise %s (objective per compared "
          "pixel)",
          diagnostics.Passes + passes, FloatToStrF(gain, TFloatFormat::ffExponent, 3, 2),
          FloatToStrF(noise, TFloatFormat::ffExponent, 3, 2));
      break;
    }
    if (!left(gradientCost)) continue;  // the limit's text at the top
    // Copied first because gradient() overwrites g, and the update needs the change between the
    // two.
    const TDoubleVector previous = g;
    if (!gradient()) {
      stopText(passes);
      break;
    }
    UpdateInverseHessian(inverse, s, g, previous);
  }
  // Added to the passes already recorded, so the report covers both searches.
  diagnostics.Passes += passes;
}
