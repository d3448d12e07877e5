/*
 * Reads seven environment variables afresh on each call and turns them into one settings record;
 * values are compared by exact spelling, so a switch set to "true" instead of "1" stays off.
 */
#include "environment.h"

#include <cstdlib>

#include "precision.h"

namespace rv {

namespace {

std::string text(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset name, and a std::string must not be built from null.
  return value ? std::string(value) : std::string();
}

std::int32_t precision_of(const std::string& v) {
  for (const char* name : {"fp64", "FP64"})
    if (v == name) return kFP64;
  for (const char* name : {"fp32", "FP32", "fp32acc", "FP32ACC", "fp32naive", "FP32NAIVE"})
    if (v == name) return kFP32;
  return -1;
}

}  // namespace

EnvironmentSettings read_environment() {
  EnvironmentSettings e;
  e.precision = precision_of(text("RODDIER_GPU_PRECISION"));
  e.no_phase_reduce = text("RODDIER_GPU_FP32_NO_PHASE_REDUCE") == "1";
  e.global_fft = text("RODDIER_VULKAN_FFT") == "global";
  e.validation = text("RODDIER_VULKAN_VALIDATION") == "1";
  e.no_fp64 = text("RODDIER_VULKAN_NO_FP64") == "1";
  e.probe_child = text("RODDIER_VULKAN_PROBE_CHILD") == "1";
  e.device = text("RODDIER_VULKAN_DEVICE");
  return e;
}

}  // namespace rv
