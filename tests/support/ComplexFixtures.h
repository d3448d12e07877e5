#pragma once
// Complex test images for the FFT tests and benchmarks.
#include "ComplexMathUnit.h"

// Width x Height samples with real and imaginary parts uniform in [-1, 1),
// the same for the same seed.
TComplexImage RandomComplexImage(int width, int height, unsigned seed);
