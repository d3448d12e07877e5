/*
 * Failures end up in thread-local slots and, when a context is given, in that context too, so the
 * caller can read them from either. The guarded templates call fail_current or mp_fail_current
 * inside their catch block; these rethrow the exception in flight, choose code and text by its
 * type, and pass them to fail or mp_fail for storing.
 */
#include "interface_errors.h"

#include <cstdio>
#include <cstring>

#include "contexts.h"

namespace rv {
namespace {

// Plain data only: the library may be unloaded while threads live on.
thread_local ErrorSlot g_error;
thread_local char g_mp_error[kErrorTextSize];

// Cuts at 511 characters plus the terminator, so target must hold kErrorTextSize bytes.
void store(char* target, const char* text) { std::snprintf(target, kErrorTextSize, "%s", text ? text : ""); }

const char* message_or_default(const char* text, const char* fallback) {
  return text && *text ? text : fallback;
}

}  // namespace

ErrorSlot& thread_error() { return g_error; }
char* thread_mp_error() { return g_mp_error; }

void fail(RoddierVkContext* ctx, std::int32_t code, const char* text) {
  if (code == 0) code = -1;
  g_error.code = code;
  store(g_error.text, text);
  if (ctx) {
    ctx->error.code = code;
    store(ctx->error.text, text);
  }
}

void clear_thread_error() {
  g_error.code = 0;
  g_error.text[0] = '\0';
}

void clear_errors(RoddierVkContext* ctx) {
  clear_thread_error();
  if (ctx) {
    ctx->error.code = 0;
    ctx->error.text[0] = '\0';
  }
}

void mp_fail(MpContext* ctx, const char* text) {
  text = text ? text : "multi-plane Vulkan error";
  store(g_mp_error, text);
  if (ctx) store(ctx->error, text);
}

void copy_text(char* buffer, std::int32_t size, const char* text) {
  if (!buffer || size <= 0) return;
  std::strncpy(buffer, text ? text : "", static_cast<std::size_t>(size) - 1);
  buffer[size - 1] = '\0';
}

void fail_current(RoddierVkContext* ctx) {
  constexpr const char* kUnknown = "Unknown Vulkan error";
  try {
    // Needs an active exception: outside a handler a bare throw ends the process. std::bad_alloc
    // is caught before its base std::exception, or it would get -130.
    throw;
  } catch (const Error& e) {
    fail(ctx, e.code(), message_or_default(e.what(), kUnknown));
  } catch (const std::bad_alloc&) {
    fail(ctx, -131, "Host allocation failed");
  } catch (const std::exception& e) {
    fail(ctx, -130, message_or_default(e.what(), kUnknown));
  } catch (...) {
    fail(ctx, -131, "Host allocation failed");
  }
}

void mp_fail_current(MpContext* ctx) {
  try {
    throw;
  } catch (const std::exception& e) {
    mp_fail(ctx, message_or_default(e.what(), "multi-plane Vulkan error"));
  } catch (...) {
    mp_fail(ctx, "host allocation failed");
  }
}

}  // namespace rv
