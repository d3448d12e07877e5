#pragma once
// The opaque contexts of the C interface. Each keeps its own copy of the
// last error; the DM and multi-plane modules add their state.
#include "interface_errors.h"

struct RoddierVkContext {
  rv::ErrorSlot error;
};

struct MpContext {
  char error[rv::kErrorTextSize] = {};
};
