#pragma once
// The precision a new context runs in: RODDIER_GPU_PRECISION, else the
// caller's request (cuda_set_precision), else what the device offers.
#include <atomic>
#include <cstdint>

#include "vk_runtime.h"

namespace rv {

constexpr std::int32_t kFP64 = 0;
constexpr std::int32_t kFP32 = 1;

// -1: no request yet. Only contexts created later are affected.
extern std::atomic<std::int32_t> g_requested_precision;

std::int32_t effective_precision(const Device& device);

}  // namespace rv
