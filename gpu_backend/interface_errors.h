#pragma once
// The last-error storage of the C interface and the catch frame around
// every export: no exception crosses into the caller.
#include <cstdint>
#include <exception>
#include <new>

#include "vk_runtime.h"

struct RoddierVkContext;
struct MpContext;

namespace rv {

constexpr std::size_t kErrorTextSize = 512;

struct ErrorSlot {
  std::int32_t code = 0;
  char text[kErrorTextSize] = {};
};

// The calling thread's cuda_ error (g_error_code / g_error_text).
ErrorSlot& thread_error();
// The calling thread's mp_ text (g_mp_error).
char* thread_mp_error();

// Stores code (0 becomes -1) and text in the thread's slot and, when ctx
// is not null, in the context's.
void fail(RoddierVkContext* ctx, std::int32_t code, const char* text);
// Success on a context: both slots cleared.
void clear_errors(RoddierVkContext* ctx);
void clear_thread_error();

// The mp_ family keeps a text only; null becomes "multi-plane Vulkan error".
void mp_fail(MpContext* ctx, const char* text);

// Copies text into a caller's buffer, cut to size - 1 and terminated;
// nothing for a null buffer or size <= 0.
void copy_text(char* buffer, std::int32_t size, const char* text);

// The translation of the exception in flight into code and text.
void fail_current(RoddierVkContext* ctx);
void mp_fail_current(MpContext* ctx);

// Runs body (returning the export's result) and turns any exception into
// the last error and failure (0 or null).
template <class R, class F>
R guarded(RoddierVkContext* ctx, R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    fail_current(ctx);
  }
  return failure;
}

template <class R, class F>
R mp_guarded(MpContext* ctx, R failure, F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    mp_fail_current(ctx);
  }
  return failure;
}

}  // namespace rv
