#pragma once
// The four map kinds of one result, separating what the Zernike fit explains
// from what it does not: the raw SOR map, the SOR map minus the removed
// modes, the map of the included modes, and the SOR map minus all fitted
// modes; their RMS / PV and a text block that sets them side by side.
#include <cstdint>
#include <string>

#include "RoddierCore.h"

// A fixed underlying type: a value beyond the names is still a value.
enum TWavefrontMapKind : int { wmkRaw, wmkCorrected, wmkModal, wmkResidual };

std::string WavefrontMapKindName(TWavefrontMapKind kind);
// Largest radial order of the terms; -1 without terms.
std::int32_t WavefrontFitOrder(const TWavefrontResult& result);
// Names of the terms left out, joined with ", "; "none" when none is.
std::string RemovedModesText(const TWavefrontResult& result);
// On failure the map is empty and Problem says why ("No wavefront map.",
// "No Zernike coefficients.", "Zernike basis not available for this mask.").
bool BuildWavefrontMap(const TWavefrontResult& result, TWavefrontMapKind kind, TDoubleImage& map,
                       std::string& problem);
// RMS (mean removed, population) and PV of the finite pupil values.
bool WavefrontMapMetrics(const TDoubleImage& map, const TByteMask& mask, double& rms, double& pv);
// Lines each beginning with LinePrefix and ending with a line break.
std::string WavefrontMapSummaryText(const TWavefrontResult& result, TWavefrontMapKind displayedKind,
                                    const std::string& caption, const std::string& linePrefix);
