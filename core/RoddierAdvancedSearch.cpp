#include "RoddierAdvancedSearch.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "OrvoError.h"

namespace {

constexpr double kPlaneRiseTolerance = 1.0005;  // a plane error may rise by 0.05 %
constexpr double kPassGain = 0.0005;            // a pass must gain this much (relative)
constexpr std::int32_t kStallPasses = 2;        // passes without gain at the smallest step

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
  const double g = start > 0.0 ? (start - end) / start : 0.0;
  if (g < -1e-12) throw EOrvoError("Advanced objective increased during optimization.");
  return g;
}

}  // namespace

void SwapImages(TDoubleImage& a, TDoubleImage& b) { std::swap(a, b); }

void BeginModeSearch(TModeSearchState& state) {
  CopyImage(state.Trial, state.Current);
  CopyImage(state.BestTrial, state.Current);
  state.Objective = state.Evaluate(state.Current, state.ErrorIntra, state.ErrorExtra);
  state.Evaluations = 1;
}

void TryModeStep(TModeSearchState& s, std::int32_t modeIndex, double step) {
  SetTrialWavefront(s.Trial, s.Current, s.Modes[modeIndex].Values, s.X, s.Y, step);
  double eIntra = 0.0, eExtra = 0.0;
  const double f = s.Evaluate(s.Trial, eIntra, eExtra);
  ++s.Evaluations;
  s.LastTrialObjective = f;
  // Against the plane errors of the current wavefront, not of the best trial.
  if (f < s.ModeBestObjective && eIntra <= kPlaneRiseTolerance * s.ErrorIntra &&
      eExtra <= kPlaneRiseTolerance * s.ErrorExtra) {
    s.ModeBestObjective = f;
    s.ModeBestErrorIntra = eIntra;
    s.ModeBestErrorExtra = eExtra;
    s.ModeBestStep = step;
    SwapImages(s.Trial, s.BestTrial);
    s.ModeFound = true;
  }
}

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
        if (std::fabs(d) >= 0.25 * minStep && std::fabs(d - s.ModeBestStep) > 0.25 * h) TryModeStep(s, i, d);
      }
      if (FinishMode(s)) {
        improved = true;
        step = std::min(std::max(std::fabs(s.ModeBestStep), minStep), 2.0 * options.InitialStepNm);
      } else {
        step = minStep >= h ? 0.0 : std::max(h / 2.0, minStep);
      }
    }
    diagnostics.Passes = pass;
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
