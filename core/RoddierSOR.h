#pragma once
// Poisson solve with Neumann boundary on the pupil mask by successive
// over-relaxation: the Laplacian of the wavefront, over the mask pixels and
// their in-mask neighbours only, equals Scale x Signal.
#include <cstdint>
#include <string>

#include "ImageTypes.h"

// The wavefront in Scale units (nm with the calibration's scale), 0 outside
// the mask when the CPU solve made it. Chooses omega from the settings,
// solves, and measures the residual; updates the LastSOR* results and the
// profiler's SOR counters.
TDoubleImage SolvePoissonNeumannSOR(const TDoubleImage& signal, const TByteMask& mask, double scale,
                                    std::int32_t maxIterations, double omega);

// Lexicographic (row-major) SOR on the CPU; writes LastSORIterations and
// LastSORRelativeChange and notes the run in the profiler.
TDoubleImage SolveSORLexicographic(const TDoubleImage& signal, const TByteMask& mask, std::int32_t maxIterations,
                                   double scale, double omega);

// Omega of the Jacobi spectral radius of a disc of N pixels (Young (1954));
// 1 below 16 pixels, towards 2 for large N.
double SOROptimalOmega(std::int64_t n);

// Relative residual sqrt(var(b - L phi) / var(b)) with b = Scale x Signal and
// L the in-mask Laplacian, and the source mean mean(b) / rms(b). Both NaN
// when they cannot be measured.
void PoissonNeumannResidual(const TDoubleImage& signal, const TByteMask& mask, const TDoubleImage& solution,
                            double scale, double& residual, double& sourceMean);

// "(converged)", "(residual not available)" or the advice to raise the
// iteration count.
std::string SORConvergenceText(double residual);
