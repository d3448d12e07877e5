/*
 * Collects process-wide times per phase and counters for FFTs, the Zernike cache and SOR runs, and
 * prints them as a table. ProfileBegin pushes an interval on the calling thread's own stack;
 * ProfileEnd pops it, adds its time to the atomic totals and charges it to the enclosing interval.
 * Begin and End of an interval must therefore run on the same thread. Each total is atomic by
 * itself only, so a report made during work can mix older and newer values.
 */
#include "RoddierProfiler.h"

#include <atomic>
#include <cmath>
#include <sys/time.h>

#include "OrvoText.h"
#include "RoddierSettings.h"

namespace {

struct TPhaseTotals {
  std::atomic<double> inclusiveMs{0.0};
  std::atomic<double> selfMs{0.0};
  std::atomic<std::int64_t> count{0};
};

struct TOpenInterval {
  TProfilePhase phase;
  double startMs;
  // Full durations of the direct children; deeper ones are already contained in these.
  double nestedMs;
};

struct TIntervalStack {
  TOpenInterval items[kProfileMaxDepth];
  int depth = 0;
};

TPhaseTotals g_phases[kProfilePhaseCount];
std::atomic<std::int64_t> g_fftCount{0};
std::atomic<std::int32_t> g_maxFFTGrid{0};
std::atomic<std::int64_t> g_zernikeHits{0};
std::atomic<std::int64_t> g_zernikeRebuilds{0};
std::atomic<std::int64_t> g_sorRuns{0};
std::atomic<std::int64_t> g_sorPerformed{0};
std::atomic<std::int64_t> g_sorRequested{0};
std::atomic<double (*)()> g_clock{nullptr};

// Work on another thread is not nested under the phases open on this one.
thread_local TIntervalStack t_stack;

// Indexed by phase number, so the order must follow TProfilePhase.
const char* const kPhaseNames[kProfilePhaseCount] = {
    "Preparation (pair, mask, calibration)",
    "Curvature difference",
    "SOR iterations",
    "Zernike basis + Gram-Schmidt",
    "Zernike fit + map synthesis",
    "DM setup (normalization, grid)",
    "DM optimization modes",
    "DM search (trial maps)",
    "DM objective (INTRA+EXTRA model)",
    "2D FFT",
    "PSF",
    "MTF",
    "Draw wavefront map",
    "Draw grid and result labels",
    "Draw PSF/Ronchigram/MTF",
    "Draw interferogram/profile/inputs",
};

bool ValidPhase(int p) { return p >= 0 && p < kProfilePhaseCount; }

double Share(double part, double total) {
  if (std::isnan(total) || total <= 0.0) return 0.0;
  return 100.0 * part / total;
}

}  // namespace

double ProfileClockMs() {
  if (auto clock = g_clock.load()) return clock();
  // This is wall-clock time and can jump back when the system time is set, which is why ProfileEnd
  // limits negative durations to 0.
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

void ProfileSetClockForTesting(double (*clock)()) { g_clock.store(clock); }

void ProfileReset() {
  for (auto& p : g_phases) {
    p.inclusiveMs = 0.0;
    p.selfMs = 0.0;
    p.count = 0;
  }
  // Clears the calling thread's stack only; intervals open on other threads still add their time
  // when they end.
  t_stack.depth = 0;
  g_fftCount = 0;
  g_maxFFTGrid = 0;
  g_zernikeHits = 0;
  g_zernikeRebuilds = 0;
  g_sorRuns = 0;
  g_sorPerformed = 0;
  g_sorRequested = 0;
}

void ProfileBegin(TProfilePhase phase) {
  TIntervalStack& s = t_stack;
  // An interval beyond the maximum depth is not recorded, and its time stays in the self time of
  // the enclosing one.
  if (s.depth >= kProfileMaxDepth) return;
  s.items[s.depth++] = TOpenInterval{phase, ProfileClockMs(), 0.0};
}

void ProfileEnd(TProfilePhase phase) {
  const double now = ProfileClockMs();
  TIntervalStack& s = t_stack;
  int found = -1;
  // Searches from the top, so a phase nested in itself closes its innermost interval first.
  for (int i = s.depth - 1; i >= 0; --i)
    if (s.items[i].phase == phase) {
      found = i;
      break;
    }
  if (found < 0) return;
  // Intervals still open above the found one are closed with the same end time. If A runs from 0
  // to 100 ms and B inside it from 10 to 30, B gets 20 and A gets 100 inclusive and 80 self.
  while (s.depth > found) {
    const TOpenInterval& top = s.items[--s.depth];
    double d = now - top.startMs;
    if (!(d > 0.0)) d = 0.0;
    double self = d - top.nestedMs;
    if (!(self > 0.0)) self = 0.0;
    if (ValidPhase(top.phase)) {
      TPhaseTotals& t = g_phases[top.phase];
      t.inclusiveMs.fetch_add(d);
      t.selfMs.fetch_add(self);
      t.count.fetch_add(1);
    }
    if (s.depth > 0) s.items[s.depth - 1].nestedMs += d;
  }
}

void ProfileNoteFFT(std::int32_t gridSize) {
  g_fftCount.fetch_add(1);
  std::int32_t cur = g_maxFFTGrid.load();
  // A failed exchange reloads cur, so the loop ends as soon as this thread stores its size or
  // another has stored one at least as large.
  while (gridSize > cur && !g_maxFFTGrid.compare_exchange_weak(cur, gridSize)) {
  }
}

void ProfileNoteZernikeCache(bool hit) { (hit ? g_zernikeHits : g_zernikeRebuilds).fetch_add(1); }

void ProfileNoteSOR(std::int64_t performed, std::int64_t requested) {
  g_sorRuns.fetch_add(1);
  g_sorPerformed.fetch_add(performed);
  g_sorRequested.fetch_add(requested);
}

bool ProfileHasData() {
  if (g_fftCount > 0 || g_sorRuns > 0 || g_zernikeHits + g_zernikeRebuilds > 0) return true;
  for (const auto& p : g_phases)
    if (p.count > 0) return true;
  return false;
}

std::string ProfilePhaseName(TProfilePhase phase) {
  return kPhaseNames[ValidPhase(phase) ? phase : ppPreparation];
}

std::int64_t ProfileCount(TProfilePhase phase) { return ValidPhase(phase) ? g_phases[phase].count.load() : 0; }
double ProfileInclusiveMs(TProfilePhase phase) { return ValidPhase(phase) ? g_phases[phase].inclusiveMs.load() : 0.0; }
double ProfileExclusiveMs(TProfilePhase phase) { return ValidPhase(phase) ? g_phases[phase].selfMs.load() : 0.0; }
std::int64_t ProfileFFTCount() { return g_fftCount; }
std::int32_t ProfileMaxFFTGrid() { return g_maxFFTGrid; }
std::int64_t ProfileZernikeCacheHits() { return g_zernikeHits; }
std::int64_t ProfileZernikeCacheRebuilds() { return g_zernikeRebuilds; }
std::int64_t ProfileSORRuns() { return g_sorRuns; }

std::string ProfileReportText(const std::string& title, double totalMs) {
  std::string out;
  out += Format("=== %s  (%s) ===", title, FormatNowLocal("yyyy-mm-dd hh:nn:ss")) + "\n";
  out += Format("%-38s %8s %12s %12s %7s", "Phase", "Count", "Incl. [ms]", "Self [ms]", "Self %") + "\n";
  double sumSelf = 0.0;
  for (int i = 0; i < kProfilePhaseCount; ++i) {
    const TPhaseTotals& p = g_phases[i];
    const std::int64_t count = p.count;
    // Phases without a finished interval get no row.
    if (count <= 0) continue;
    const double self = p.selfMs;
    out += Format("%-38s %8d %12.2f %12.2f %6.1f%%", kPhaseNames[i], count, p.inclusiveMs.load(), self,
                  Share(self, totalMs)) +
           "\n";
    sumSelf += self;
  }
  // Self times leave out nested phases, so on one thread they add up without double counting. With
  // several threads the sum can exceed the total, and the unattributed time turns negative.
  out += Format("Sum of self times: %.2f ms = %.1f %% of total %.2f ms; unattributed %.2f ms", sumSelf,
                Share(sumSelf, totalMs), totalMs, totalMs - sumSelf) +
         "\n";
  const std::int32_t grid = g_maxFFTGrid;
  out += Format("2D FFT count: %d; maximum FFT grid: %d x %d", g_fftCount.load(), grid, grid) + "\n";
  const std::int64_t hits = g_zernikeHits, rebuilds = g_zernikeRebuilds;
  if (hits + rebuilds > 0) out += Format("Zernike basis cache: %d hit(s), %d rebuild(s)", hits, rebuilds) + "\n";
  const std::int64_t runs = g_sorRuns;
  if (runs > 0)
    out += Format("SOR: %d run(s), %d of %d requested iterations performed (stop tolerance %g)", runs,
                  g_sorPerformed.load(), g_sorRequested.load(), SORStopTolerance.load()) +
           "\n";
  return out;
}
