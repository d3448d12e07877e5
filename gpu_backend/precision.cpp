#include "precision.h"

#include <cstdlib>
#include <cstring>

namespace rv {

std::atomic<std::int32_t> g_requested_precision{-1};

std::int32_t precision_from_environment() {
  const char* v = std::getenv("RODDIER_GPU_PRECISION");
  if (!v || !*v) return -1;
  for (const char* name : {"fp64", "FP64"})
    if (std::strcmp(v, name) == 0) return kFP64;
  for (const char* name : {"fp32", "FP32", "fp32acc", "FP32ACC", "fp32naive", "FP32NAIVE"})
    if (std::strcmp(v, name) == 0) return kFP32;
  return -1;
}

std::int32_t effective_precision(const Device& device) {
  const std::int32_t fromEnvironment = precision_from_environment();
  if (fromEnvironment >= 0) return fromEnvironment;
  const std::int32_t requested = g_requested_precision.load();
  if (requested >= 0) return requested;
  return device.fp64 ? kFP64 : kFP32;
}

}  // namespace rv
