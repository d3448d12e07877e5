/*
 * Minimises the criterion of a multi-plane wavefront fit with limited-memory BFGS and keeps the
 * solver's state in step with the search. Optimize packs the coefficients and the switched-on
 * joint parameters into one vector, MinimizeLBFGS proposes trial points, and EvalJoint unpacks
 * each into the propagator and objective before asking for value and gradient. Pack, unpack and
 * gradient therefore have to agree on order and scale. A stop request is polled before an
 * evaluation and travels up as an exception, with the last accepted point kept for the caller.
 * Process-wide atomics and callbacks report progress, and a mutex guards the timing trace.
 */
#include "DiffractionSolver.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierZernike.h"

std::atomic<bool> DiffractionCancelRequested{false};
std::atomic<std::int64_t> DiffractionStepCount{0};
TDiffractionProgress DiffractionProgress;
TDiffractionStepProgress DiffractionStepProgress;

// Held through a shared pointer to const, so copying the exception while it propagates copies a
// pointer and not the result maps.
class TDiffractionStoppedFit {
 public:
  TWavefrontResult Result;
  TDiffractionDiagnostics Diagnostics;
};

EDiffractionStopped::EDiffractionStopped(const TWavefrontResult& result, const TDiffractionDiagnostics& diagnostics)
    : fit_(std::make_shared<const TDiffractionStoppedFit>(TDiffractionStoppedFit{result, diagnostics})) {}

const TWavefrontResult& EDiffractionStopped::Result() const { return fit_->Result; }
const TDiffractionDiagnostics& EDiffractionStopped::Diagnostics() const { return fit_->Diagnostics; }

// Splits the warnings at "; ", drops an earlier stop warning and appends a new one, so marking
// twice leaves a single entry. "a; reliability LOW: stopped by the user after 12 evaluations
// (...); b" becomes "a; b; reliability LOW: ..." with the current count. Evaluations must be final
// before the call.
void MarkStoppedFit(TDiffractionDiagnostics& d) {
  d.StopReason = Format("stopped by the user after %d evaluations", d.Evaluations);
  // Must match the start of the warning appended below, or old entries are no longer recognised.
  // That warning must not contain "; " itself, as it would be split into two parts the next time.
  const std::string marker = "reliability LOW: stopped by the user after ";
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (!d.Warnings.empty()) {
    const std::size_t end = d.Warnings.find("; ", start);
    const std::string part = d.Warnings.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.rfind(marker, 0) != 0) kept.push_back(part);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  d.Warnings = JoinStrings(kept, "; ");
  AppendWarning(d.Warnings, "reliability LOW: " + d.StopReason +
                                " (the best wavefront reached so far, not a converged fit)");
}

std::string DiffractionStepText(const TDiffractionStepReport& r) {
  return Format("order %d, round %d/%d: step %d, %d evaluations, J %s, %s s; at most %s s left at this order",
                r.Order, r.Round, r.Rounds, r.Step, r.Evaluations, FormatFloat("0.000000E+00", r.Criterion),
                FormatFloat("0.0", r.ElapsedSeconds), FormatFloat(r.LeftSeconds < 10 ? "0.0" : "0", r.LeftSeconds));
}

namespace {

// The trace: read at the first mark; the worker and the GUI thread's pair
// kernel both mark, so all of it sits behind one mutex.
struct TProfileState {
  std::mutex Lock;
  std::int32_t State = 0;  // 0 not read, 1 off, 2 on
  std::string Target;
  double StartMs = 0.0;
  double LastMs = 0.0;
};

TProfileState& Profile() {
  static TProfileState* state = new TProfileState();  // never destroyed: marks may come late at exit
  return *state;
}

constexpr std::size_t kHistory = 8;

// Sums in long double to limit the rounding of long sums; b must be at least as long as a.
long double Dot(const TDoubleVector& a, const TDoubleVector& b) {
  long double s = 0.0L;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<long double>(a[i]) * b[i];
  return s;
}

double Norm(const TDoubleVector& a) { return static_cast<double>(std::sqrt(Dot(a, a))); }

}  // namespace

void CheckDiffractionCancel() {
  // Relaxed order is enough for a plain counter that publishes no other data. It counts before the
  // test, so the check that raises is included.
  DiffractionStepCount.fetch_add(1, std::memory_order_relaxed);
  if (DiffractionCancelRequested.load()) throw EDiffractionCancelled();
}

void DiffractionProfileMark(const std::string& text) {
  TProfileState& profile = Profile();
  std::lock_guard<std::mutex> hold(profile.Lock);
  // The environment is read once per process; an empty target switches the trace off for good.
  // Start and last time are set together, so the first line shows both times near zero.
  if (profile.State == 0) {
    profile.Target = ReadDiffractionEnvironment().ProfileTarget;
    profile.State = profile.Target.empty() ? 1 : 2;
    profile.StartMs = profile.LastMs = OrvoTimeMs();
  }
  if (profile.State != 2) return;
  const double now = OrvoTimeMs();
  const std::string line =
      Format("%9.3f  +%8.3f  %s", (now - profile.StartMs) / 1000.0, (now - profile.LastMs) / 1000.0, text) + "\n";
  profile.LastMs = now;
  if (profile.Target == "1") {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    return;
  }
  // Opened and closed for each mark, so lines already written survive if the process ends early.
  std::FILE* file = std::fopen(profile.Target.c_str(), "a");
  if (!file)
    throw EDiffractionProfileError("Cannot write the profile file " + profile.Target + ": " + std::strerror(errno));
  const bool written = std::fputs(line.c_str(), file) >= 0;
  // Buffered text may fail only when it is flushed, so the result of closing counts too. The file
  // is closed even after a failed write, which frees the handle.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) throw EDiffractionProfileError("Cannot write the profile file " + profile.Target);
}

// Builds the full list and removes its first three entries. Order 2 leaves 3 modes and order 4
// leaves 3 + 4 + 5 = 12. The radial order ascends, so callers may read the highest one from the
// last entry of n.
std::int32_t DiffractionModeList(std::int32_t order, TIntArray& n, TIntArray& m) {
  std::int32_t count = 0;
  BuildZernikeModeList(order, n, m, count);
  // Piston and tilt are never fitted.
  const std::size_t first = std::min<std::size_t>(3, n.size());
  n.erase(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(first));
  m.erase(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(first));
  return static_cast<std::int32_t>(n.size());
}

// Trial points live in xNext and gNext; x, g and f change only after a step is accepted, which is
// why an exception from eval leaves x usable. eval must fill a gradient as long as x.
double MinimizeLBFGS(const TEvalFunction& eval, TDoubleVector& x, std::int32_t maxIterations, double initialStep,
                     double relTol, double stepTol, std::int32_t& iterations, std::int32_t& evaluations,
                     std::string& reason, const TStepFunction& onStep) {
  reason = "iteration limit";
  iterations = 0;
  evaluations = 1;
  CheckDiffractionCancel();
  TDoubleVector g;
  double f = eval(x, g);
  if (x.empty()) {
    reason = "no variables";
    return f;
  }
  const std::size_t n = x.size();
  std::vector<TDoubleVector> pairS(kHistory), pairY(kHistory);
  double rho[kHistory] = {};
  double alpha[kHistory] = {};
  std::size_t stored = 0, head = 0;  // head: where the next pair goes
  std::int32_t smallDecreases = 0;
  TDoubleVector q(n), d(n), xNext(n), gNext;

  // Steepest descent with a step of length initialStep whatever the size of the gradient: for g =
  // (3, 4) and initialStep 20 the scale is 4 and d = (-12, -16). The floor 1e-300 avoids a
  // division by zero.
  auto steepest = [&] {
    const double scale = static_cast<double>(initialStep / std::max(static_cast<long double>(Norm(g)), 1e-300L));
    for (std::size_t i = 0; i < n; ++i) d[i] = -scale * g[i];
  };

  while (iterations < maxIterations) {
    // Two-loop recursion (Nocedal 1980).
    q = g;
    // Runs from the newest pair to the oldest. Adding kHistory before the subtraction keeps the
    // unsigned index from wrapping: with head 0 the newest pair is 7, then 6.
    for (std::size_t k = 0; k < stored; ++k) {
      const std::size_t i = (head + kHistory - 1 - k) % kHistory;
      alpha[i] = rho[i] * static_cast<double>(Dot(pairS[i], q));
      for (std::size_t j = 0; j < n; ++j) q[j] -= alpha[i] * pairY[i][j];
    }
    double gamma;
    // The newest pair gives the curvature scale s.y / y.y, so that t = 1 is usually a good first
    // trial. Without pairs the first step has length initialStep.
    if (stored > 0) {
      const std::size_t newest = (head + kHistory - 1) % kHistory;
      gamma = static_cast<double>(Dot(pairS[newest], pairY[newest]) / Dot(pairY[newest], pairY[newest]));
    } else {
      gamma = static_cast<double>(initialStep / std::max(static_cast<long double>(Norm(g)), 1e-300L));
    }
    for (double& v : q) v *= gamma;
    // Back from the oldest pair to the newest, the reverse of the first loop; it needs the alpha
    // values stored there under the same index.
    for (std::size_t k = stored; k-- > 0;) {
      const std::size_t i = (head + kHistory - 1 - k) % kHistory;
      const double beta = rho[i] * static_cast<double>(Dot(pairY[i], q));
      for (std::size_t j = 0; j < n; ++j) q[j] += (alpha[i] - beta) * pairS[i][j];
    }
    for (std::size_t j = 0; j < n; ++j) d[j] = -q[j];

    double dg = static_cast<double>(Dot(g, d));
    if (dg >= 0.0) {  // uphill: forget the history (a NaN passes on)
      stored = head = 0;
      steepest();
      dg = static_cast<double>(Dot(g, d));
    }
    // A vanishing gradient also ends here: its direction is zero, so dg is 0 even after the
    // restart.
    if (dg == 0.0) {
      reason = "zero gradient";
      break;
    }

    double t = 1.0, fNext = f;
    bool accepted = false;
    // Backtracking: each retry cuts t to between 0.1 and 0.5 of its value. A NaN slope fails the
    // acceptance test at every trial and so ends as a failed line search.
    for (std::int32_t trial = 0; trial < 31; ++trial) {
      for (std::size_t j = 0; j < n; ++j) xNext[j] = x[j] + t * d[j];
      CheckDiffractionCancel();
      fNext = eval(xNext, gNext);
      ++evaluations;
      // Sufficient decrease: with f = 10, dg = -4 and t = 1 the new value must not exceed 9.9996.
      // A mere decrease could be far too small for the step taken.
      if (!std::isnan(fNext) &&
          static_cast<long double>(fNext) <= static_cast<long double>(f) + 1e-4L * t * static_cast<long double>(dg)) {
        accepted = true;
        break;
      }
      double tNext;
      if (!std::isfinite(fNext)) {
        tNext = 0.1 * t;
      } else {
        // With f = 10, dg = -4, t = 1 and a trial value of 14 this gives 4 / 16 = 0.25. A trial
        // value of 50 gives about 0.045, which the next lines raise to 0.1.
        tNext = -dg * t * t / (2.0 * (fNext - f - dg * t));  // minimiser of the quadratic through f, dg, f'
      }
      // The negated comparison is also true for a NaN, so t stays a number.
      if (!(tNext >= 0.1 * t)) tNext = 0.1 * t;
      if (tNext > 0.5 * t) tNext = 0.5 * t;
      t = tNext;
    }
    if (!accepted) {
      reason = "line search failed (minimum within rounding)";
      break;
    }

    ++iterations;
    TDoubleVector s(n), y(n);
    double stepSize = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      s[j] = t * d[j];
      y[j] = gNext[j] - g[j];
      stepSize = std::max(stepSize, std::fabs(s[j]));
    }
    const long double sy = Dot(s, y);
    // Only a pair with clearly positive curvature is stored: it keeps the inverse Hessian estimate
    // positive definite and 1 / sy bounded. A rejected pair leaves the older history in use.
    if (sy > 1e-12L * std::sqrt(Dot(s, s) * Dot(y, y))) {
      pairS[head] = std::move(s);
      pairY[head] = std::move(y);
      rho[head] = static_cast<double>(1.0L / sy);
      head = (head + 1) % kHistory;
      stored = std::min(stored + 1, kHistory);
    }
    // Three small decreases in a row are needed, and a larger one resets the count, so one short
    // step does not end the search. With relTol 1e-8 and f = 1000, a decrease of up to 1e-5 is
    // small.
    if (f - fNext <= relTol * std::max(std::fabs(f), 1e-300))
      ++smallDecreases;
    else
      smallDecreases = 0;
    x = xNext;
    g = gNext;
    f = fNext;
    // Called before the convergence tests, so the step that ends the search is reported as well.
    if (onStep) onStep(x, iterations, evaluations, f);
    if (smallDecreases >= 3) {
      reason = "converged (relative decrease)";
      break;
    }
    if (stepSize < stepTol) {
      reason = "converged (step)";
      break;
    }
  }
  return f;
}

// --- TSolver --------------------------------------------------------------

TSolver::TSolver() : StartMs(OrvoTimeMs()) {}

TSolver::~TSolver() {
  Objective.reset();  // before the propagator it points to
  Propagator.reset();
}

// Changes the mode list but keeps the wavefront: coefficients are carried over by (n, m), and new
// modes start at zero. From order 2 to 4, three values survive and nine are zero. Propagator,
// Pupil, Prepared and Settings must be set before.
void TSolver::SetOrder(std::int32_t order) {
  TIntArray n, m;
  DiffractionModeList(order, n, m);
  TDoubleVector coefs(n.size(), 0.0);
  for (std::size_t k = 0; k < n.size(); ++k)
    for (std::size_t j = 0; j < ModeN.size() && j < Coefficients.size(); ++j)
      if (ModeN[j] == n[k] && ModeM[j] == m[k]) {
        coefs[k] = Coefficients[j];
        break;
      }
  ModeN = std::move(n);
  ModeM = std::move(m);
  Coefficients = std::move(coefs);
  Objective.reset();
  Objective = std::make_unique<TMultiPlaneObjective>(Propagator.get(), Pupil, Prepared, ModeN, ModeM, Settings);
  // The new objective has not yet received the joint parameters; without this it would be
  // evaluated without them.
  HandOver();
}

// Blur has three entries per plane, so i / 3 is the plane: entry 7 is Syy of plane 2. The fixed
// planes are zeroed in a copy, and the stored Blur stays as it is.
TDoubleVector TSolver::EffectiveBlur() const {
  TDoubleVector blur = Blur;
  for (std::size_t i = 0; i < blur.size(); ++i)
    if (i / 3 < BlurFixed.size() && BlurFixed[i / 3]) blur[i] = 0.0;
  return blur;
}

// Plane axes are absent here because SetAxes writes them into the propagator, which outlives a
// change of objective.
void TSolver::HandOver() {
  if (!Objective) return;
  if (FitPositions) Objective->SetPlaneZ20(PositionZ20);
  if (BlurEnabled) Objective->SetPlaneBlur(EffectiveBlur());
  if (AmplitudeEnabled) Objective->SetPupilAmplitude(AmplitudeN, AmplitudeM, AmplitudeCoefficients);
  if (ComaEnabled) Objective->SetComaSlope(ComaSlope);
}

std::int32_t TSolver::ComaCount() const { return ComaEnabled ? 2 : 0; }
std::int32_t TSolver::AmpCount() const {
  return AmplitudeEnabled ? static_cast<std::int32_t>(AmplitudeCoefficients.size()) : 0;
}
std::int32_t TSolver::BlurCount() const { return BlurEnabled ? static_cast<std::int32_t>(Blur.size()) : 0; }
// Counts planes with a positive sigma, the same test that decides whether a plane gets an entry in
// the packed vector.
std::int32_t TSolver::PositionCount() const {
  if (!FitPositions) return 0;
  return static_cast<std::int32_t>(std::count_if(PositionSigma.begin(), PositionSigma.end(), [](double s) { return s > 0.0; }));
}

// Sum of squared deviations in units of their expected size: a position of 30 nm with sigma 10
// adds 9, an amplitude coefficient of 0.5 adds 1, and a scaled coma slope of 100 nm adds 1. Shifts
// and blur have no prior. EvalJoint holds the derivatives, so change both together.
double TSolver::PriorValue() const {
  double prior = 0.0;
  if (FitPositions)
    for (std::size_t p = 0; p < PositionSigma.size() && p < PositionZ20.size(); ++p)
      if (PositionSigma[p] > 0.0) prior += (PositionZ20[p] / PositionSigma[p]) * (PositionZ20[p] / PositionSigma[p]);
  if (AmplitudeEnabled)
    for (double c : AmplitudeCoefficients) prior += (2.0 * c) * (2.0 * c);
  if (ComaEnabled)
    for (std::size_t k = 0; k < 2 && k < ComaSlope.size(); ++k)
      prior += (ComaSlope[k] * ComaScale / 100.0) * (ComaSlope[k] * ComaScale / 100.0);
  return prior;
}

// Needs no prior: Optimize uses it only when no joint parameter is active, and PriorValue is then
// zero.
double TSolver::EvalCoefs(const TDoubleVector& x, TDoubleVector& g) {
  ++Evaluations;
  TDoubleVector axisGrad;
  TPlaneFitArray fits;
  return Objective->EvaluateGradient(x, g, axisGrad, fits);
}

// Takes x and y interleaved, so plane 1 uses entries 2 and 3. The geometry is read first and
// written back, which preserves its other fields.
void TSolver::SetAxes(const TDoubleVector& axes) {
  for (std::int32_t p = 0; p < Propagator->GetPlaneCount(); ++p) {
    TPlaneGeometry geometry = Propagator->GetGeometry(p);
    geometry.AxisX = axes[2 * p];
    geometry.AxisY = axes[2 * p + 1];
    Propagator->SetGeometry(p, geometry);
  }
}

TDoubleVector TSolver::CurrentAxes() const {
  TDoubleVector axes;
  for (std::int32_t p = 0; p < Propagator->GetPlaneCount(); ++p) {
    axes.push_back(Propagator->GetGeometry(p).AxisX);
    axes.push_back(Propagator->GetGeometry(p).AxisY);
  }
  return axes;
}

// Gradient over the plane axes at fixed coefficients. The propagator stays at the tried axes, so
// after a search the accepted ones have to be set again.
double TSolver::EvalShifts(const TDoubleVector& axes, TDoubleVector& g) {
  SetAxes(axes);
  ++Evaluations;
  TDoubleVector modeGrad;
  TPlaneFitArray fits;
  return Objective->EvaluateGradient(Coefficients, modeGrad, g, fits);
}

double TSolver::Value() {
  ++Evaluations;
  TPlaneFitArray fits;
  return Objective->Evaluate(Coefficients, fits) + PriorValue();
}

// SetOrder comes first because the length of Coefficients marks where the joint part of BestX
// begins. The joint switches and the planes with a positive sigma must be those in force when
// BestX was recorded.
void TSolver::RestoreBest() {
  if (BestX.empty()) return;
  if (ModeN.empty() || ModeN.back() != BestOrder || Coefficients.size() != ModeN.size()) SetOrder(BestOrder);
  Coefficients.assign(BestX.begin(), BestX.begin() + static_cast<std::ptrdiff_t>(Coefficients.size()));
  if (JointActive()) UnpackJoint(BestX);
}

bool TSolver::JointActive() const {
  return FitShifts || PositionCount() > 0 || BlurEnabled || AmplitudeEnabled || ComaEnabled;
}

// Order: coefficients, axes, positions, blur, amplitude, coma. UnpackJoint and the gradient in
// EvalJoint must follow it exactly. The factors matter because one first step length and one step
// tolerance serve the whole vector: a blur of 0.3 becomes 3, an amplitude of 0.05 becomes 5.
TDoubleVector TSolver::PackJoint() const {
  TDoubleVector x = Coefficients;
  if (FitShifts) {
    const TDoubleVector axes = CurrentAxes();
    for (std::size_t p = 0; p < axes.size() / 2; ++p) {
      x.push_back(axes[2 * p] * ShiftScale[p]);
      x.push_back(axes[2 * p + 1] * ShiftScale[p]);
    }
  }
  if (FitPositions)
    for (std::size_t p = 0; p < PositionSigma.size(); ++p)
      if (PositionSigma[p] > 0.0) x.push_back(PositionZ20[p]);
  if (BlurEnabled)
    for (double b : Blur) x.push_back(b * 10.0);
  if (AmplitudeEnabled)
    for (double c : AmplitudeCoefficients) x.push_back(c * 100.0);
  if (ComaEnabled)
    for (std::size_t k = 0; k < 2; ++k) x.push_back(ComaSlope[k] * ComaScale);
  return x;
}

// Starts after the coefficients, so Coefficients must already have the length used for x. A fixed
// position takes no entry, whereas a fixed blur still takes its three. ShiftScale and ComaScale
// must not be zero.
void TSolver::UnpackJoint(const TDoubleVector& x) {
  std::size_t i = Coefficients.size();
  if (FitShifts) {
    TDoubleVector axes(2 * static_cast<std::size_t>(Propagator->GetPlaneCount()));
    for (std::size_t p = 0; p < axes.size() / 2; ++p) {
      axes[2 * p] = x[i++] / ShiftScale[p];
      axes[2 * p + 1] = x[i++] / ShiftScale[p];
    }
    SetAxes(axes);
  }
  if (FitPositions)
    for (std::size_t p = 0; p < PositionSigma.size(); ++p)
      if (PositionSigma[p] > 0.0) PositionZ20[p] = x[i++];
  if (BlurEnabled)
    for (double& b : Blur) b = x[i++] / 10.0;
  if (AmplitudeEnabled)
    for (double& c : AmplitudeCoefficients) c = x[i++] / 100.0;
  if (ComaEnabled)
    for (std::size_t k = 0; k < 2; ++k) ComaSlope[k] = x[i++] / ComaScale;
  HandOver();
}

// The gradient is taken over packed values, so a derivative is divided by the factor that packed
// its parameter: 50 per unit of blur becomes 5.
double TSolver::EvalJoint(const TDoubleVector& x, TDoubleVector& g) {
  ++Evaluations;
  const std::size_t modes = Coefficients.size();
  // Must precede the evaluation, which reads the axes from the propagator and the other joint
  // parameters from the objective. The trial coefficients are passed separately and do not touch
  // Coefficients.
  UnpackJoint(x);
  const TDoubleVector coefs(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(modes));
  TDoubleVector modeGrad, axisGrad;
  TPlaneFitArray fits;
  const double j = Objective->EvaluateGradient(coefs, modeGrad, axisGrad, fits) + PriorValue();

  g = modeGrad;
  if (FitShifts)
    for (std::size_t p = 0; p < axisGrad.size() / 2; ++p) {
      g.push_back(axisGrad[2 * p] / ShiftScale[p]);
      g.push_back(axisGrad[2 * p + 1] / ShiftScale[p]);
    }
  if (FitPositions) {
    const TDoubleVector z20Grad = Objective->LastPlaneZ20Grad();
    // Adds the slope of the prior, 2 z / sigma^2: for z = 30 and sigma = 10 it is 0.6.
    for (std::size_t p = 0; p < PositionSigma.size(); ++p)
      if (PositionSigma[p] > 0.0)
        g.push_back(2.0 * PositionZ20[p] / (PositionSigma[p] * PositionSigma[p]) + z20Grad[p]);
  }
  if (BlurEnabled) {
    const TDoubleVector blurGrad = Objective->LastBlurGrad();
    for (std::size_t k = 0; k < Blur.size(); ++k) {
      const bool fixed = k / 3 < BlurFixed.size() && BlurFixed[k / 3];
      // A fixed plane keeps its entries so that the gradient is as long as x; a zero derivative
      // leaves those variables where they are.
      g.push_back(fixed || k >= blurGrad.size() ? 0.0 : blurGrad[k] / 10.0);
    }
  }
  if (AmplitudeEnabled) {
    const TDoubleVector ampGrad = Objective->LastAmpGrad();
    // The prior 4 c^2 has slope 8 c, divided by the packing factor 100 like the data term: c =
    // 0.05 gives 0.004.
    for (std::size_t k = 0; k < AmplitudeCoefficients.size(); ++k)
      g.push_back((8.0 * AmplitudeCoefficients[k] + (k < ampGrad.size() ? ampGrad[k] : 0.0)) / 100.0);
  }
  if (ComaEnabled) {
    const TDoubleVector comaGrad = Objective->LastComaGrad();
    // With the packed value v = slope x ComaScale the prior is (v / 100)^2 and its slope 2 v /
    // 1e4: v = 100 gives 0.02.
    for (std::size_t k = 0; k < 2; ++k)
      g.push_back(2.0 * ComaSlope[k] * ComaScale / 1e4 + comaGrad[k] / ComaScale);
  }
  return j;
}

// Each round starts from the point of the one before with an empty L-BFGS history. The returned
// value and reason are those of the last round.
double TSolver::Optimize(std::int32_t order, std::int32_t maxIterations, std::int32_t rounds, std::string& reason) {
  if (!Objective || Coefficients.size() != ModeN.size() || ModeN.empty() || ModeN.back() != order) SetOrder(order);
  rounds = std::max(rounds, 1);
  double j = 0.0;
  // The pace of this order so far, for the time left at its iteration limit.
  const double orderStartMs = OrvoTimeMs();
  std::int32_t orderSteps = 0;
  for (std::int32_t round = 1; round <= rounds; ++round) {
    std::int32_t iterations = 0, evaluations = 0;
    const auto onStep = [&](const TDoubleVector& at, std::int32_t step, std::int32_t, double value) {
      ++orderSteps;
      // The best step is kept across rounds and orders, so its order is stored with it.
      if (BestX.empty() || value < BestValue) {
        BestValue = value;
        BestOrder = order;
        BestX = at;
      }
      const TDiffractionStepProgress report = DiffractionStepProgress;
      if (!report) return;
      TDiffractionStepReport r;
      r.Order = order;
      r.Round = round;
      r.Rounds = rounds;
      r.Step = step;
      r.Evaluations = Evaluations;
      r.Criterion = value;
      const double nowMs = OrvoTimeMs();
      r.ElapsedSeconds = (nowMs - StartMs) / 1000.0;
      // Steps left if each remaining round ran to its limit: in round 2 of 3 with limit 100, after
      // 30 steps, 2 x 100 - 30 = 170. At 0.5 s per step that is 85 s.
      const std::int32_t left = std::max((rounds - round + 1) * maxIterations - step, 0);
      r.LeftSeconds = (nowMs - orderStartMs) / 1000.0 / orderSteps * left;
      report(r);
    };
    const bool joint = JointActive();
    TDoubleVector x = joint ? PackJoint() : Coefficients;
    // The point of a stopped search is its last accepted step.
    const auto keep = [&] {
      if (!joint) {
        Coefficients = x;
        return;
      }
      // The last evaluation may have been a rejected trial, which leaves its joint parameters in
      // the solver and the propagator. Unpacking x brings them back to the accepted point.
      Coefficients.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(Coefficients.size()));
      UnpackJoint(x);
    };
    try {
      // Both searches use a first step of length 20, a relative decrease of 1e-8 and a largest
      // change per variable of 1e-4, in packed units.
      if (!joint)
        j = MinimizeLBFGS([this](const TDoubleVector& v, TDoubleVector& g) { return EvalCoefs(v, g); }, x,
                          maxIterations, 20.0, 1e-8, 1e-4, iterations, evaluations, reason, onStep);
      else
        j = MinimizeLBFGS([this](const TDoubleVector& v, TDoubleVector& g) { return EvalJoint(v, g); }, x,
                          maxIterations, 20.0, 1e-8, 1e-4, iterations, evaluations, reason, onStep);
    } catch (const EDiffractionCancelled&) {
      keep();
      throw;
    }
    keep();
    DiffractionProfileMark(Format(joint ? "  L-BFGS joint order %d round %d: %d iterations, %d evaluations, %s"
                                        : "  L-BFGS order %d round %d: %d iterations, %d evaluations, %s",
                                  order, round, iterations, evaluations, reason));
  }
  return j;
}
