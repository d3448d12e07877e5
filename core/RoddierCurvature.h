#pragma once
// Curvature signal of a registered INTRA/EXTRA pair: the normalised intensity
// difference 2 (e - i) / (e + i), proportional to the Laplacian of the
// wavefront inside the pupil (Roddier (1988) curvature sensing).
#include "ImageTypes.h"

// Raises, in this order: "The image is too small.", "The intra and extra
// images must have identical dimensions.", "The mask has an invalid height.",
// "The image or mask is not rectangular.".
void ValidateCurvaturePair(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask);

// Mean of the pixels where Exclude is 0 after one pass of 3-sigma clipping;
// 0 when there are none. Pixels beyond Exclude's extent count as not excluded.
double BackgroundLevel(const TDoubleImage& image, const TByteMask& exclude);

// Sum of max(0, value - Background) over the pixels where Region is set.
double PositiveFlux(const TDoubleImage& image, const TByteMask& region, double background);

// The former signal: normalised difference inside the mask (limited to
// -2..2), background taken outside the mask, mean removed. Raises
// "Zero flux after background subtraction." when either image has no light.
TDoubleImage LegacyCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask);

// The folded signal: the light measured in a zone just outside the outer
// edge (and inside the central hole) is added back onto the nearest pupil
// pixel along the radius, the edge band is normalised by the ring's level,
// and with SOREdgeRobust irregular edge sectors are left out and their band
// replaced. Writes LastSOREdgeText. Raises the validation messages, "Empty
// mask." and "Zero flux after background subtraction.".
TDoubleImage FoldedCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask);

// Validates, then the folded signal when SOREdgeFold is on, else the legacy
// signal (which empties LastSOREdgeText).
TDoubleImage CurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask);
