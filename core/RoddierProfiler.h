#pragma once
// Built-in phase profiler: per phase the completed intervals, inclusive and
// self time, plus FFT, Zernike-cache and SOR counters.
//
// The totals are process-wide atomics; the stack of open intervals is per
// thread, so the multi-plane worker timing DM phases cannot tangle the main
// thread's nesting (and neither can race).
#include <cstdint>
#include <string>

// A fixed underlying type: a value beyond the names is still a value.
enum TProfilePhase : int {
  ppPreparation,
  ppCurvature,
  ppSOR,
  ppZernikeBasis,
  ppZernikeFit,
  ppDMSetup,
  ppDMBasis,
  ppDMSearch,
  ppDMObjective,
  ppFFT,
  ppPSF,
  ppMTF,
  ppDrawWavefront,
  ppDrawResults,
  ppDrawOptical,
  ppDrawOther
};
constexpr int kProfilePhaseCount = 16;
constexpr int kProfileMaxDepth = 64;

double ProfileClockMs();
void ProfileReset();
void ProfileBegin(TProfilePhase phase);
void ProfileEnd(TProfilePhase phase);
void ProfileNoteFFT(std::int32_t gridSize);
void ProfileNoteZernikeCache(bool hit);
void ProfileNoteSOR(std::int64_t performed, std::int64_t requested);
bool ProfileHasData();
std::string ProfilePhaseName(TProfilePhase phase);
std::int64_t ProfileCount(TProfilePhase phase);
double ProfileInclusiveMs(TProfilePhase phase);
double ProfileExclusiveMs(TProfilePhase phase);
std::int64_t ProfileFFTCount();
std::int32_t ProfileMaxFFTGrid();
std::int64_t ProfileZernikeCacheHits();
std::int64_t ProfileZernikeCacheRebuilds();
std::int64_t ProfileSORRuns();
std::string ProfileReportText(const std::string& title, double totalMs);

// Brackets a scope with ProfileBegin/ProfileEnd.
class TProfileScope {
 public:
  explicit TProfileScope(TProfilePhase phase) : phase_(phase) { ProfileBegin(phase); }
  ~TProfileScope() { ProfileEnd(phase_); }
  TProfileScope(const TProfileScope&) = delete;
  TProfileScope& operator=(const TProfileScope&) = delete;

 private:
  TProfilePhase phase_;
};

// Tests replace the clock; nullptr restores the time of day.
void ProfileSetClockForTesting(double (*clock)());
