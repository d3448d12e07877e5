#pragma once
// Numeric steps of photometric calibration: medians, the robust level of a
// frame, the flat gain, the scale of a thermal dark and the application of
// offset, dark and gain to one plane. No state; any thread.
#include <vector>

#include "ImageTypes.h"

// Rearranges Values[0..Count-1] so that position K holds the K-th smallest
// value, the values before it are not larger and those after it not smaller
// (Hoare's quick-select). NaN samples never make it leave the range or loop
// forever; where they occur the order around them is unspecified.
void SelectKth(float* values, int count, int k);

// Ascending in-place sort of finite samples.
void SortSample(std::vector<double>& sample);

// Median of the first Count values (reordered); 0 for Count <= 0. An even
// count gives the mean of the two middle values in double precision.
double MedianOfValues(std::vector<float>& values, int count);

// Median of a regular sample of the finite pixels: every pixel below four
// million pixels, else every Step-th pixel of every Step-th row with
// Step = trunc(sqrt(W * H / 1e6)). 0 when no pixel is finite.
double MedianOfSample(const TDoubleImage& image);

// Gain image of a flat: flat / median level; responses below 5 % of the
// level (and NaN) get the gain 1 and are counted in LowCount. Raises
// EOrvoError when the level is not positive.
TDoubleImage FlatGainFromFlat(const TDoubleImage& flat, double& level, int& lowCount);

// Factor for the thermal part of a dark (exposures in seconds): the ratio of
// the thermal exposures when dark and image differ by more than 2 % of the
// image exposure, else 1; 1 as well when an exposure is unknown.
double DarkScaleFactor(double darkExposure, double biasExposure, double imageExposure);

// Plane = (Plane - Offset - Scale * Dark) / Gain; an empty image is skipped.
// A given image of another size than Plane raises EOrvoError.
void ApplyCalibrationPlaneScaled(TDoubleImage& plane, const TDoubleImage& offset, const TDoubleImage& dark,
                                 const TDoubleImage& gain, double scale);
