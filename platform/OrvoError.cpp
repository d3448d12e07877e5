#include "OrvoError.h"

#include <execinfo.h>

namespace {
constexpr int kMaxFrames = 64;
}

EOrvoError::EOrvoError(const std::string& message)
    : std::runtime_error(message), backTrace_(OrvoCaptureBackTrace(1)) {}

[[gnu::noinline]] std::vector<void*> OrvoCaptureBackTrace(int skip) {
  void* frames[kMaxFrames + 1];
  const int n = ::backtrace(frames, kMaxFrames + 1);
  const int first = 1 + (skip > 0 ? skip : 0);
  if (n <= first) return {};
  return std::vector<void*>(frames + first, frames + n);
}

