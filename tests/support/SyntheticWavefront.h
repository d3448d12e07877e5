#pragma once
// Known-answer fixtures for the solver tests: wavefronts written out by hand
// (independent of the core's Zernike code), the discrete Neumann Laplacian of
// a map, and pairs whose curvature signal is a given map.
#include "ImageTypes.h"

// Circle Zernike Z(n, m) (ANSI/OSA normalisation, n <= 6) at pixel (x, y)
// for a pupil of the given centre and radius, from closed-form polynomials.
double HandZernike(int n, int m, double x, double y, double cx, double cy, double radius);

// Amplitude x HandZernike at every mask pixel, 0 elsewhere.
TDoubleImage HandZernikeMap(const TByteMask& mask, int n, int m, double amplitude, double cx, double cy,
                            double radius);

// sum over in-mask 4-neighbours of (W[q] - W[p]) at every mask pixel, 0
// elsewhere: the operator the SOR solve inverts.
TDoubleImage NeumannLaplacian(const TDoubleImage& map, const TByteMask& mask);

// Mean of the map over the mask pixels.
double MaskMean(const TDoubleImage& map, const TByteMask& mask);
// Largest |a - b| over the mask pixels.
double MaskMaxAbsDiff(const TDoubleImage& a, const TDoubleImage& b, const TByteMask& mask);
// Largest |a| over the mask pixels.
double MaskMaxAbs(const TDoubleImage& a, const TByteMask& mask);
// Map minus its mean over the mask, 0 outside.
TDoubleImage MaskRemoveMean(const TDoubleImage& map, const TByteMask& mask);

// An INTRA/EXTRA pair, dark outside the mask, whose normalised difference
// 2 (e - i) / (e + i) inside the mask is Signal (which must have zero mean
// over the mask and stay within -2..2): intra = Level (1 - s/2), extra =
// Level (1 + s/2).
void PairFromCurvatureSignal(const TDoubleImage& signal, const TByteMask& mask, double level, TDoubleImage& intra,
                             TDoubleImage& extra);
