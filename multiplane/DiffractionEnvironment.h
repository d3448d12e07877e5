#pragma once
// The multi-plane solver's settings reader: the one place of the solver that
// reads environment variables. Each is read at the moment the user guide
// names (the propagator's creation, every pair fit, the first timing mark,
// the dumps of a fit) and handed to the solver as a setting or an option.
// Unset and empty read alike.
#include <string>

struct TDiffractionEnvironment {
  bool GpuOff = false;          // RODDIER_MP_GPU is "0"
  bool WarmStart = false;       // RODDIER_MP_WARM is "1"
  std::string ProfileTarget;    // RODDIER_MP_PROFILE
  std::string DumpStartFolder;  // RODDIER_MP_DUMP_START
  std::string DumpFolder;       // RODDIER_MP_DUMP
  // The pair kernel's switches (RODDIER_MP_KERNEL_...).
  bool KernelDiscScaleOff = false;  // DISCSCALE is "0"
  bool KernelObstructionOff = false;  // OBSTR is "0"
  bool KernelShapeOff = false;    // SHAPE is "0"
  bool KernelOffsetOff = false;   // OFFSET is "0"
  bool KernelBlurOn = false;      // BLUR is "1"
  bool KernelAmplitudeOff = false;  // AMP is "0"
  bool KernelDefectsOff = false;  // DEFECTS is "0"
  bool KernelCheckOff = false;    // CHECK is "0"
};

// The environment as it is now.
TDiffractionEnvironment ReadDiffractionEnvironment();
