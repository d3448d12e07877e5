#pragma once
// Process-wide settings of the SOR road and the curvature edge, and the
// results of the last SOR solve. The main window writes some settings
// between calculations while worker threads may read them, hence atomics;
// texts sit behind a small lock.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "RoddierEnvironment.h"

// A text shared between threads: every read is a copy taken under the lock.
class TSharedText {
 public:
  TSharedText() = default;
  TSharedText(const TSharedText&) = delete;
  TSharedText& operator=(const TSharedText&) = delete;

  std::string load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void store(std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  TSharedText& operator=(std::string value) {
    store(std::move(value));
    return *this;
  }
  operator std::string() const { return load(); }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

extern std::atomic<bool> SORUseGPU;
extern std::atomic<double> SORStopTolerance;
extern std::atomic<bool> SOREdgeFold;
extern std::atomic<bool> SOREdgeRobust;
extern std::atomic<bool> SOREdgeInner;
extern std::atomic<double> SOREdgeMarginPx;
extern std::atomic<bool> SOROmegaAuto;
extern std::atomic<double> SOROmegaAutoMax;
extern std::atomic<double> SOROmegaOverride;

// A result of the last solve: the value the last writer of any thread left
// (load) and the one the calling thread wrote last (LoadOwn), so that pairs
// solved at once on several threads each read their own.
template <class T>
class TLastSolveValue {
 public:
  TLastSolveValue() : slot_(NextSlot()) {}
  TLastSolveValue(const TLastSolveValue&) = delete;
  TLastSolveValue& operator=(const TLastSolveValue&) = delete;

  T load() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  T LoadOwn() const {
    const std::vector<T>& own = Own();
    return slot_ < own.size() ? own[slot_] : T{};
  }
  void store(T value) {
    std::vector<T>& own = Own();
    if (own.size() <= slot_) own.resize(slot_ + 1);
    own[slot_] = value;
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }
  TLastSolveValue& operator=(T value) {
    store(std::move(value));
    return *this;
  }
  operator T() const { return load(); }

 private:
  static std::vector<T>& Own() {
    thread_local std::vector<T> own;
    return own;
  }
  static std::size_t NextSlot() {
    static std::atomic<std::size_t> next{0};
    return next++;
  }

  mutable std::mutex mutex_;
  T value_{};
  std::size_t slot_;
};

// What the last solve did (start values 0 and empty texts).
extern TLastSolveValue<std::string> LastSORBackend;
extern TLastSolveValue<std::string> LastSORFallbackReason;
extern TLastSolveValue<std::int32_t> LastSORIterations;
extern TLastSolveValue<double> LastSORRelativeChange;
extern TLastSolveValue<double> LastSORResidual;
extern TLastSolveValue<double> LastSORSourceMean;
extern TLastSolveValue<double> LastSOROmega;
extern TLastSolveValue<std::string> LastSOREdgeText;  // written by the curvature signal

// Puts every setting back to its default.
void ResetRoddierSettings();
// Puts the last-solve results back to their start values.
void ResetLastSORResults();

// Module start-up: defaults, then RODDIER_SOR_EDGE, RODDIER_SOR_OMEGA and
// RODDIER_SOR_EDGE_INNER of the environment record. Also resets the
// last-solve results. Called once by the program's start-up; tests call it
// again. Without a record it reads the environment as it is now.
void RoddierSettingsInit(const TRoddierEnvironment& environment);
void RoddierSettingsInit();

// "fixed 1.7000", "auto (optimal for the mask, max 1.95)" or "fixed (legacy)".
std::string SOROmegaSettingText();
// "legacy (former edge)", "robust (edge-signal folding, irregular edge
// sectors replaced)" or "advanced (edge-signal folding)", with ", inner edge
// off" when folding without the inner edge.
std::string SOREdgeSettingText();
