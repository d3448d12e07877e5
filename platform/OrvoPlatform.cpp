#include "OrvoPlatform.h"

#include <atomic>
#include <chrono>

namespace {
// Microseconds of the monotonic clock at init; a wall clock could jump.
std::atomic<long long> g_startMicros{0};

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

void OrvoPlatformInit() { g_startMicros.store(NowMicros()); }

double OrvoTimeMs() {
  return static_cast<double>(NowMicros() - g_startMicros.load()) * 1000.0 / 1000000.0;
}
