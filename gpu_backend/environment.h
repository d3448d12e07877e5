#pragma once
// The library's settings reader: the one place of the library that reads
// environment variables. Each is read at the moment the user guide names
// (a device's creation, a context's creation, an upload, an FFT plan) and
// handed on as a setting. Unset and empty read alike.
#include <cstdint>
#include <string>

namespace rv {

struct EnvironmentSettings {
  // RODDIER_GPU_PRECISION: kFP64 for "fp64", kFP32 for "fp32", "fp32acc" or
  // "fp32naive" (all lower or all upper case); -1 for anything else.
  std::int32_t precision = -1;
  bool no_phase_reduce = false;  // RODDIER_GPU_FP32_NO_PHASE_REDUCE is "1"
  bool global_fft = false;       // RODDIER_VULKAN_FFT is "global"
  bool validation = false;       // RODDIER_VULKAN_VALIDATION is "1"
  bool no_fp64 = false;          // RODDIER_VULKAN_NO_FP64 is "1"
  bool probe_child = false;      // RODDIER_VULKAN_PROBE_CHILD is "1"
  std::string device;            // RODDIER_VULKAN_DEVICE
};

// The environment as it is now.
EnvironmentSettings read_environment();

}  // namespace rv
