#pragma once
// Which road solves a pair. The SOR road integrates the curvature signal by a
// Poisson solve (Roddier 1988); the diffraction road fits a diffraction model
// to the pair, with the DM pair model or the multi-plane joint fit as its
// kernel. Every analysis tells the road by RoadOf.
#include "RoddierAdvancedOptions.h"

enum TRoddierRoad : int { rdSOR, rdDMPair, rdMultiPlane };

// The SOR relaxation the roads hand the Poisson solve: the omega itself
// with RODDIER_SOR_OMEGA "legacy", the lower bound of the automatic one.
inline constexpr double kSORRelaxation = 1.65;

// The user's choice: the diffraction road or not, and the kernel it would
// use (kept when the SOR road is chosen, so that it survives a switch back).
struct TRoadChoice {
  bool Diffraction = false;
  TAdvancedPairKernel Kernel = apkDM;
};

// The SOR road unless the diffraction road is chosen; there the multi-plane
// fit when it is the kernel, else the DM pair model (a kernel value beyond
// the named ones too).
TRoddierRoad RoadOf(const TRoadChoice& choice);
