#include "RoddierSettings.h"

std::atomic<bool> SORUseGPU{true};
std::atomic<double> SORStopTolerance{0.0};
std::atomic<bool> SOREdgeFold{true};
std::atomic<bool> SOREdgeRobust{true};
std::atomic<bool> SOREdgeInner{true};
std::atomic<double> SOREdgeMarginPx{0.0};
std::atomic<bool> SOROmegaAuto{true};
std::atomic<double> SOROmegaAutoMax{1.95};
std::atomic<double> SOROmegaOverride{0.0};

void ResetRoddierSettings() {
  SORUseGPU = true;
  SORStopTolerance = 0.0;
  SOREdgeFold = true;
  SOREdgeRobust = true;
  SOREdgeInner = true;
  SOREdgeMarginPx = 0.0;
  SOROmegaAuto = true;
  SOROmegaAutoMax = 1.95;
  SOROmegaOverride = 0.0;
}
