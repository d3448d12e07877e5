// cuda_optimize: a coordinate search over the uploaded modes of a ready DM
// pair context, with a fixed halving step or adaptive per-mode steps with
// a parabolic refinement.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "contexts.h"
#include "vantor_kestrel_abi.h"

namespace rv {
namespace {

constexpr std::int32_t kOptionsSize = 80;
constexpr std::int32_t kResultSize = 144;

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }
bool non_negative_finite(double v) { return std::isfinite(v) && v >= 0; }

bool valid_options(const TRoddierCudaOptimizeOptions& o) {
  // The unsigned cast rejects negative modes in the same test: -1 becomes 4294967295, which is
  // above 1.
  if (static_cast<std::uint32_t>(o.Mode) > 1u || o.MaxPasses <= 0) return false;
  if (!positive_finite(o.InitialStep) || !positive_finite(o.MinStep) || o.MinStep > o.InitialStep) return false;
  return non_negative_finite(o.PlaneRiseTolerance) && non_negative_finite(o.ImproveTolerance) &&
         o.StagnationLimit > 0;
}

struct State {
  double f = 0, intra = 0, extra = 0;
};

// The best trial of one mode: starts at the current state, offset 0.
struct Best {
  State state;
  double offset = 0;
  bool accepted = false;
};

void run(RoddierVkContext& ctx, const TRoddierCudaOptimizeOptions& o, TRoddierCudaOptimizeResult& r) {
  // Size is held across the memset, which zeroes the rest of the record, so a run that throws
  // later leaves Completed at 0.
  const std::int32_t size = r.Size;
  std::memset(&r, 0, sizeof r);
  r.Size = size;

  State current;
  evaluate_pair(ctx, -1, 0.0, current.intra, current.extra);
  current.f = current.intra + current.extra;
  r.Evaluations = 1;
  r.InitialObjective = current.f;
  r.InitialSSEIntra = current.intra;
  r.InitialSSEExtra = current.extra;

  const bool adaptive = o.Mode == 1;
  std::vector<double> steps;
  if (adaptive) {
    try {
      steps.assign(static_cast<std::size_t>(ctx.mode_count), o.InitialStep);
    } catch (const std::bad_alloc&) {
      throw Error(-123, "Host optimizer allocation failed");
    }
  }
  double step = o.InitialStep;
  std::int32_t stagnation = 0;
  const double rise = 1.0 + o.PlaneRiseTolerance;

  for (std::int32_t pass = 1; pass <= o.MaxPasses; ++pass) {
    const double start = current.f;
    bool improved = false;
    std::int32_t tried = 0;
    for (std::int32_t m = 0; m < ctx.mode_count; ++m) {
      const double h = adaptive ? steps[static_cast<std::size_t>(m)] : step;
      if (adaptive && h <= 0) continue;
      Best best{current, 0.0, false};
      auto trial = [&](double t) {
        State s;
        evaluate_pair(ctx, m, t, s.intra, s.extra);
        ++r.Evaluations;
        s.f = s.intra + s.extra;
        // A trial must beat the best one so far, but each plane's rise is measured against the
        // current state. With PlaneRiseTolerance 0.01 and intra at 100, intra may reach 101 if the
        // sum still falls. A NaN error fails these comparisons and is never accepted.
        if (s.f < best.state.f && s.intra <= current.intra * rise && s.extra <= current.extra * rise) {
          best = {s, t, true};
        }
        return s.f;
      };
      const double fMinus = trial(-h);
      const double fPlus = trial(h);
      if (adaptive) {
        // Fits a parabola through the errors at -h, 0 and h; c > 0 means it has a minimum. For
        // f(t) = (t - 0.3)^2 and h = 1, the values 1.69, 0.09 and 0.49 give c = 2 and u = 1.2 *
        // 0.5 / 2 = 0.3.
        const double c = fPlus + fMinus - 2.0 * current.f;
        if (c > 0) {
          const double u = std::clamp((fMinus - fPlus) * (h / 2.0) / c, -2.0 * h, 2.0 * h);
          // Spends a third evaluation only when u is neither negligible nor within h/4 of the best
          // offset, which is 0 if neither side was accepted.
          if (std::abs(u) >= o.MinStep * 0.25 && std::abs(u - best.offset) > h * 0.25) trial(u);
        }
      }
      if (best.accepted && best.state.f < current.f) {
        apply_mode(ctx, m, best.offset);
        // Takes over the trial's sums without evaluating again, so the next mode is compared with
        // this lowered state.
        current = best.state;
        improved = true;
        if (adaptive)
          steps[static_cast<std::size_t>(m)] =
              std::min(std::max(std::abs(best.offset), o.MinStep), 2.0 * o.InitialStep);
      } else if (adaptive) {
        // A mode that fails at MinStep gets step 0 and is skipped from then on. From 1.0 with
        // MinStep 0.3 the steps run 1.0, 0.5, 0.3, 0.
        steps[static_cast<std::size_t>(m)] = h > o.MinStep ? std::max(h / 2.0, o.MinStep) : 0.0;
      }
      ++tried;
    }
    r.Passes = pass;
    const double gain = start > 0 ? (start - current.f) / start : 0.0;
    if (gain < -1e-12) throw Error(-124, "Objective increased during optimization");
    if (!adaptive) {
      // The improved flag matters when ImproveTolerance is 0, since a pass without any change has
      // gain 0 and would otherwise pass this test forever. A weak pass halves the step first; only
      // weak passes at MinStep count towards StagnationLimit.
      if (improved && gain >= o.ImproveTolerance) {
        stagnation = 0;
      } else if (step > o.MinStep) {
        step = std::max(step / 2.0, o.MinStep);
        stagnation = 0;
      } else if (++stagnation >= o.StagnationLimit) {
        break;
      }
    } else {
      if (tried == 0) break;
      if (!improved && std::none_of(steps.begin(), steps.end(), [](double s) { return s > 0; })) break;
    }
  }

  // Also reached when MaxPasses runs out, so Completed does not imply convergence.
  r.Completed = 1;
  r.FinalObjective = current.f;
  r.FinalSSEIntra = current.intra;
  r.FinalSSEExtra = current.extra;
  r.Improved = current.f < r.InitialObjective * 0.999999999 ? 1 : 0;
}

}  // namespace
}  // namespace rv

extern "C" int32_t cuda_optimize(RoddierVkContext* ctx, const TRoddierCudaOptimizeOptions* options,
                                 TRoddierCudaOptimizeResult* result) {
  return rv::guarded<int32_t>(ctx, 0, [&] {
    if (!ctx || !options || !result || options->Size < rv::kOptionsSize || result->Size < rv::kResultSize)
      throw rv::Error(-120, "Invalid optimizer structures or ABI mismatch");
    try {
      // Either failure here leaves as -121 with the one message below, whatever code or text was
      // thrown inside.
      rv::require_ready(ctx);
      if (!ctx->active_set || !ctx->modes_set) throw rv::Error(-121, "");
    } catch (const rv::Error&) {
      throw rv::Error(-121, "Context is not ready for optimization");
    }
    // Checked before run touches the result, so rejected options leave the caller's record
    // unchanged.
    if (!rv::valid_options(*options)) throw rv::Error(-122, "Invalid optimizer options");
    rv::run(*ctx, *options, *result);
    rv::clear_errors(ctx);
    return 1;
  });
}
