#pragma once
// Irregular sectors of the defocused disc's edge: the edge radius of each
// angular sector is compared with a smooth low-order harmonic model of the
// edge; afterwards the edge band of the irregular sectors is replaced by a
// harmonic fit of the regular ones.
#include <cstdint>
#include <string>

#include "ImageTypes.h"

// floor((atan2(y - CY, x - CX) + pi) / (2 pi) x n), limited to 0..n-1.
std::int32_t SectorIndex(std::int32_t x, std::int32_t y, std::int32_t n, double cx, double cy);
// (k + 0.5) x 2 pi / n - pi.
double SectorCentreAngle(std::int32_t k, std::int32_t n);

// Least squares of c0 + sum (ak cos k t + bk sin k t), k = 1..Order, over the
// used entries; false when the normal equations are singular.
bool FitHarmonics(const TDoubleVector& angles, const TDoubleVector& values, const TBoolArray& use,
                  std::int32_t order, TDoubleVector& coefficients);
double EvaluateHarmonics(const TDoubleVector& coefficients, double angle);

// Edge radius per sector where the normalised intensity falls below half
// its level inside the disc; NaN where no edge is found.
TDoubleVector SectorEdgeRadii(const TDoubleImage& image, const TByteMask& mask, std::int32_t n, double cx, double cy,
                              double r, double extension, double background, double flux);

// Median of |value| over the used entries (the upper middle one for an even
// count); 0 when none is used.
double MedianAbsolute(const TDoubleVector& values, const TBoolArray& use);

// Flags the sectors whose edge departs from the harmonic model in either
// image, each with its two neighbours; Text describes the outcome.
void DetectIrregularSectors(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                            std::int32_t n, double cx, double cy, double r, double margin, double bgI, double bgE,
                            double fluxI, double fluxE, TBoolArray& irregular, std::int32_t& count,
                            std::string& text);

// Replaces the signal of the band r >= R - Margin in the irregular sectors by
// a harmonic fit of the regular sectors' band means; appends the outcome to
// Text.
void ReplaceEdgeBand(TDoubleImage& signal, const TByteMask& mask, std::int32_t n, const TBoolArray& irregular,
                     std::string& text, double cx, double cy, double r, double margin);
