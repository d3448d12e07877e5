#pragma once
// The suite's shared array types and small numerical routines. The image
// types, CreateImage, ImageWidth, ImageHeight and StrehlFromRMS are the
// core's own (re-exported here, not copied).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "RoddierCore.h"

using TStringArray = std::vector<std::string>;

// xorshift64* generator state; owned by the caller, changed by every draw.
struct TOrvoRandom {
  std::uint64_t State = 0;
};

// Fixed-point text with exactly Decimals digits after a ".".
std::string FloatStr(double x, int decimals);

// Trimmed text with "," read as "."; fails on an empty text, a text with
// both "," and ".", and anything that is not a finite number.
bool TryParseFloat(const std::string& text, double& value);
double ParseFloatDef(const std::string& text, double fallback);

// Rows x Cols of zeros (empty when either is 0).
TDoubleMatrix CreateMatrix(int rows, int cols);

// Gaussian elimination with partial pivoting. N is the length of B; A must
// have N rows and at least N columns (only the first N are read). Fails on a
// pivot at or below 1e-14 times A's largest magnitude; X is empty on failure.
bool SolveLinear(const TDoubleMatrix& a, const TDoubleVector& b, TDoubleVector& x);
// Gauss-Jordan inverse of the first N columns of A's N rows; Inverse is
// empty on failure (same pivot test as SolveLinear).
bool InvertMatrix(const TDoubleMatrix& a, TDoubleMatrix& inverse);

// Vigna's xorshift64*; the state is never 0.
void RandomInit(TOrvoRandom& state, std::uint64_t seed);
// Uniform in [0, 1) with 53 significant bits.
double RandomUniform(TOrvoRandom& state);
// Standard normal deviate by Box-Muller (one deviate per call).
double RandomGauss(TOrvoRandom& state);

// erf: Maclaurin series below |x| = 2, Abramowitz-Stegun 7.1.26 above.
double ErrorFunction(double x);

// Quicksort of Values[Lo..Hi] in place (indices limited to the span); the
// smaller part is sorted by recursion, so the depth stays logarithmic.
void SortDoubles(std::span<double> values, int lo, int hi);
// NaN for no values; the mean of the two middle values for an even count.
double MedianOf(const TDoubleVector& values);
