#pragma once
// Process-wide settings of the SOR road and the curvature edge. The main
// window writes some of them between calculations while worker threads may
// read them, hence atomics.
#include <atomic>

extern std::atomic<bool> SORUseGPU;
extern std::atomic<double> SORStopTolerance;
extern std::atomic<bool> SOREdgeFold;
extern std::atomic<bool> SOREdgeRobust;
extern std::atomic<bool> SOREdgeInner;
extern std::atomic<double> SOREdgeMarginPx;
extern std::atomic<bool> SOROmegaAuto;
extern std::atomic<double> SOROmegaAutoMax;
extern std::atomic<double> SOROmegaOverride;

// Puts every setting back to its default.
void ResetRoddierSettings();
