#pragma once
// The grey previews of the loaded images: a rank stretch that clips the
// darkest and brightest 0.25 % of the samples, so a few hot pixels or a dark
// frame edge do not flatten the disc into one grey. No widget set here.
#include <cstdint>

#include "ImageTypes.h"
#include "ResultsUnit.h"

// The K-th smallest (0-based) of the N values at A, by Hoare selection with
// the middle element as pivot; A is reordered. NaN values make the order
// meaningless but never the search: it ends, within bounds, for any input.
double SelectNth(double* a, std::int64_t n, std::int64_t k);

// Black and white levels of the preview: the samples of rank
// round((n - 1) x 0.0025) and round((n - 1) x 0.9975), halves to even; when
// they coincide (within 1e-30) the minimum and maximum, and when those do
// too, High = Low + 1. False (levels 0, 1) for an empty image.
bool PreviewStretchRange(const TDoubleImage& image, double& low, double& high);

// The preview picture of the image's size: grey = round(255 t), halves to
// even, t = (v - Low) / (High - Low) clamped to [0, 1]; a NaN sample is
// black. An empty image gives a 1 x 1 black picture.
TRGB24Image ComposeGreyPreview(const TDoubleImage& image);
