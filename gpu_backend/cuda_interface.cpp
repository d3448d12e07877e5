// The cuda_ family's frame: version, last error, precision, availability
// and memory. The DM context exports live with the context.
#include <cstdio>
#include <cstdint>

#include "contexts.h"
#include "precision.h"
#include "vantor_kestrel_abi.h"
#include "vk_device.h"
#include "vk_fft.h"

using rv::guarded;

extern "C" {

int32_t cuda_get_abi_version(void) { return VANTOR_CUDA_ABI_VERSION; }

int32_t cuda_get_last_error(RoddierVkContext* ctx, char* buffer, int32_t size) {
  // With a null context the code and text come from rv::thread_error(), the one place left to look
  // when no context exists.
  const rv::ErrorSlot& slot = ctx ? ctx->error : rv::thread_error();
  rv::copy_text(buffer, size, slot.text);
  return slot.code;
}

int32_t cuda_get_precision_support(void) {
  return guarded<int32_t>(nullptr, 0, [] {
    return VANTOR_PRECISION_SUPPORT_FP32 | (rv::device().fp64 ? VANTOR_PRECISION_SUPPORT_FP64 : 0);
  });
}

int32_t cuda_set_precision(int32_t precision) {
  // The unsigned cast rejects negatives and values above 1 in one comparison: -1 becomes
  // 4294967295.
  if (static_cast<uint32_t>(precision) > 1u) return 0;
  if (precision == rv::kFP32) {
    // FP32 is stored without asking for the device, so this choice succeeds even where
    // rv::device() would throw.
    rv::g_requested_precision.store(precision);
    return 1;
  }
  // FP64 needs a device that has it; this call leaves the error storage alone.
  try {
    if (!rv::device().fp64) return 0;
  } catch (...) {
    return 0;
  }
  rv::g_requested_precision.store(precision);
  return 1;
}

int32_t cuda_get_precision(void) {
  return guarded<int32_t>(nullptr, 0, [] { return rv::effective_precision(rv::device()); });
}

int32_t cuda_is_available(char* buffer, int32_t size, double* memoryGiB) {
  rv::clear_thread_error();
  return guarded<int32_t>(nullptr, 0, [&] {
    rv::Device& device = rv::device();
    if (buffer && size > 0) std::snprintf(buffer, static_cast<size_t>(size), "%s [Vulkan]", device.name.c_str());
    if (memoryGiB) *memoryGiB = device.memory_gib;
    return 1;
  });
}

int32_t cuda_self_test(char* buffer, int32_t size, double* memoryGiB) {
  // The name and memory are filled in before the test runs, so a device that fails the test has
  // still been reported to the caller.
  if (!cuda_is_available(buffer, size, memoryGiB)) return 0;
  return guarded<int32_t>(nullptr, 0, [] {
    rv::run_self_test(rv::device());
    return 1;
  });
}

// Once both pointers are accepted, the outputs start as -1 free and 0 total, so they are defined
// even when rv::device() throws. Failures of the query are stored here under their own codes, -152
// with the exception's text or -131.
int32_t cuda_get_memory_info(double* freeMiB, double* totalMiB) {
  if (!freeMiB || !totalMiB) {
    rv::fail(nullptr, -150, "Invalid memory info pointers");
    return 0;
  }
  *freeMiB = -1;
  *totalMiB = 0;
  try {
    rv::memory_info(rv::device(), *freeMiB, *totalMiB);
    rv::clear_thread_error();
    return 1;
  } catch (const std::exception& e) {
    rv::fail(nullptr, -152, e.what());
  } catch (...) {
    rv::fail(nullptr, -131, "Host allocation failed");
  }
  return 0;
}

}  // extern "C"
