#pragma once
// The wavefront and its interferogram on an ideal circular pupil with smooth
// edges: the result is resampled onto a fine square grid holding a perfect
// disc (the central obstruction cut out); the views draw that grid four
// times larger than the target and average every 4 x 4 block down
// (results/gui). This part holds the resampling and the averaging.
#include <cstdint>
#include <memory>

#include "InterferogramUnit.h"
#include "ResultsUnit.h"
#include "RoddierCore.h"

// Grid side for a target of CW x CH client pixels (each at least 1):
// 4 min(CW, CH), at least 512.
std::int32_t SmoothGridSize(std::int32_t clientWidth, std::int32_t clientHeight);
// The supersampled picture is 4 CW x 4 CH (each at least 1).
constexpr std::int32_t kSmoothSupersampling = 4;

// Largest distance of a mask pixel from the middle of the SOR map; 0 when
// none is set.
double PupilRadiusFromCentre(const TWavefrontResult& result);

// A copy of the result on an N x N grid whose disc of radius 0.42 (N - 1)
// shows the measured pupil (radius Rp about the map's middle) with the
// obstruction ratio (clamped to 0..1) cut out. The selected map is
// resampled only when it has the SOR map's size; otherwise it stays empty,
// so the views show the SOR map as they do unresampled. The curvature
// signal is left empty (no view reads it).
TWavefrontResult ResampleResultToDisc(const TWavefrontResult& result, std::int32_t n, double pupilRadius,
                                      double obstruction);
// ResampleResultToDisc through a cache of the last two resamplings (keyed
// by the maps, mask, terms and figures of the result and the grid), shared
// by every draw of the same size: the views draw the same result at a few
// sizes again and again (layout passes, exports).
std::shared_ptr<const TWavefrontResult> ResampleResultToDiscCached(const TWavefrontResult& result, std::int32_t n,
                                                                   double pupilRadius, double obstruction);
// The interferogram intensity of a resampled result (the selected map when
// UseSelected and it exists, else the SOR map) with the options, through a
// one-slot cache keyed by the resampled result itself and the options: the
// same grid is drawn again at a size of the same grid (the view's height
// follows its layout). Noise is drawn anew every time, never cached.
std::shared_ptr<const TDoubleImage> SmoothInterferogramIntensityCached(
    const std::shared_ptr<const TWavefrontResult>& resampled, bool useSelected, const TInterferogramOptions& options);
// Empties both caches.
void ClearSmoothDisplayCache();
// Fallback for a map without a pupil to map: plain bilinear resampling.
TWavefrontResult ResampleResultPlain(const TWavefrontResult& result, std::int32_t n);

// Mask-aware bilinear value at (X, Y); where no neighbour is in the pupil,
// the value of the nearest pupil pixel on the smallest ring that holds one.
double MaskedSample(const TDoubleImage& image, const TByteMask& mask, double x, double y);
TDoubleImage ResampleImageBilinear(const TDoubleImage& image, std::int32_t n, double fill);
double InterpolateBilinear(const TDoubleImage& image, double x, double y, double fallback);
TByteMask ResampleMaskNearest(const TByteMask& mask, std::int32_t n, std::uint8_t fill);
TDoubleImage FilledImage(std::int32_t rows, std::int32_t columns, double value);

// Every CW x CH target pixel the rounded average of its block of the
// source; raises "Star display: non-integral supersampling ratio." when the
// source is not a whole multiple of the target in both directions.
TRGB24Image DownsampleRGB24(const TRGB24Image& source, std::int32_t clientWidth, std::int32_t clientHeight);
