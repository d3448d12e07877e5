#include "OrvoError.h"

#include <execinfo.h>

#include <algorithm>

namespace {
constexpr int kMaxFrames = 64;
}

EOrvoError::EOrvoError(const std::string& message)
    : std::runtime_error(message), backTrace_(OrvoCaptureBackTrace(1)) {}

[[gnu::noinline]] std::vector<void*> OrvoCaptureBackTrace(int skip) {
  constexpr int kOwnFrames = 8;
  void* frames[kMaxFrames + kOwnFrames];
  const int n = ::backtrace(frames, kMaxFrames + kOwnFrames);
  // The caller's frame is found by its return address, not counted: a
  // sanitizer's interceptor of backtrace adds frames of its own.
  void* const caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n && i < kOwnFrames; ++i)
    if (frames[i] == caller) {
      first = i;
      break;
    }
  first += skip > 0 ? skip : 0;
  if (n <= first) return {};
  return std::vector<void*>(frames + first, frames + std::min(n, first + kMaxFrames));
}

