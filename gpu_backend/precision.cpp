/*
 * Picks FP64 or FP32 from the first source that is not negative, so 0 counts as a request and -1
 * falls through.
 */
#include "precision.h"

#include "environment.h"

namespace rv {

std::atomic<std::int32_t> g_requested_precision{-1};

std::int32_t effective_precision(const Device& device) {
  const std::int32_t fromEnvironment = read_environment().precision;
  if (fromEnvironment >= 0) return fromEnvironment;
  const std::int32_t requested = g_requested_precision.load();
  if (requested >= 0) return requested;
  return device.fp64 ? kFP64 : kFP32;
}

}  // namespace rv
