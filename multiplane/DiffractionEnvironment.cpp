/*
 * Takes a snapshot of the solver's environment variables, with nothing cached, so a changed
 * variable shows at the next read.
 */
#include "DiffractionEnvironment.h"

#include "OrvoPlatform.h"

namespace {

std::string Text(const char* name) { return OrvoEnvironmentText(name); }

}  // namespace

TDiffractionEnvironment ReadDiffractionEnvironment() {
  TDiffractionEnvironment e;
  // Switches compare the exact text: "0" turns the GPU off, while "off", "00" or an unset variable
  // leave it on. The switches that turn something on need "1" in the same way.
  e.GpuOff = Text("RODDIER_MP_GPU") == "0";
  e.WarmStart = Text("RODDIER_MP_WARM") == "1";
  e.ProfileTarget = Text("RODDIER_MP_PROFILE");
  e.DumpStartFolder = Text("RODDIER_MP_DUMP_START");
  e.DumpFolder = Text("RODDIER_MP_DUMP");
  e.KernelDiscScaleOff = Text("RODDIER_MP_KERNEL_DISCSCALE") == "0";
  e.KernelObstructionOff = Text("RODDIER_MP_KERNEL_OBSTR") == "0";
  e.KernelShapeOff = Text("RODDIER_MP_KERNEL_SHAPE") == "0";
  e.KernelOffsetOff = Text("RODDIER_MP_KERNEL_OFFSET") == "0";
  e.KernelBlurOn = Text("RODDIER_MP_KERNEL_BLUR") == "1";
  e.KernelAmplitudeOff = Text("RODDIER_MP_KERNEL_AMP") == "0";
  e.KernelDefectsOff = Text("RODDIER_MP_KERNEL_DEFECTS") == "0";
  e.KernelCheckOff = Text("RODDIER_MP_KERNEL_CHECK") == "0";
  return e;
}
