#pragma once
#include <cmath>
#include <cstdint>

// Default rounding of a real coordinate or count: nearest, halves to even.
inline long long RoundHalfEven(double value) { return std::llrint(value); }
inline int RoundHalfEvenInt(double value) { return static_cast<int>(std::lrint(value)); }
// Where a caller needs halves away from zero.
inline long long RoundHalfAway(double value) { return std::llround(value); }
inline int RoundHalfAwayInt(double value) { return static_cast<int>(std::lround(value)); }
