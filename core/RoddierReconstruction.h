#pragma once
// The SOR road of one registered INTRA/EXTRA pair: curvature signal, Poisson
// solve by SOR, annular Zernike fit and, for a double-pass test, halving.
#include <cstdint>
#include <string>

#include "RoddierCore.h"
#include "RoddierZernike.h"

// A filled result; the exceptions of the curvature signal, the solver and
// the fit pass through. LastSOREdgeText and the LastSOR* results describe
// this solve afterwards.
TWavefrontResult ReconstructRoddier(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                                    double scale, std::int32_t maxIterations, double omega, std::int32_t zernikeOrder,
                                    const TModeRemovals& removals, bool autocollimation);

// Double pass: the light crosses the optics twice, so every map value inside
// the mask, every coefficient and the four figures are halved. The curvature
// signal stays as measured.
void ApplyAutocollimationCorrection(TWavefrontResult& result);

// Re-marks the included modes and rebuilds ModalMap, RMSIncluded and
// PVIncluded from the stored coefficients, without a new fit. Raises
// "Singular Zernike mode during filtered-map rebuild: Z(n,m).".
void RebuildFilteredWavefrontFromModes(TWavefrontResult& result, const TModeRemovals& removals);

// Advice lines, each Prefix + text + line feed.
std::string MeasurementAdviceText(double ellipticityPx, double discDiameterPx, std::int32_t pairCount,
                                  const std::string& prefix);
