#pragma once
// The PSF and MTF views on picture controls. GUI thread only.
#include <cstdint>

#include "OpticalAnalysisUnit.h"

class TImage;

// The centred crop of the PSF (PsfCropWindow) in logarithmic grey,
// stretched to the control; clears the picture for an empty or non-square
// PSF.
void DrawPSF(const TDoubleImage& psf, TImage* image, std::int32_t zoom);
void DrawGrayImageWindow(const TDoubleImage& data, std::int32_t x0, std::int32_t y0, std::int32_t w,
                         std::int32_t h, TImage* image, bool logScale);
// Theoretical (blue, dashed) and measured (red) MTF over the normalised
// frequency with grid, ticks, titles and legend; clears the picture when the
// data is not valid.
void DrawMTFGraph(const TOpticalAnalysisData& data, TImage* image);

// The Ronchigram of the result for the grating density and the distance
// from focus (ComposeRonchigramImage); clears the picture when there is
// nothing to show.
void DrawRonchigram(const TWavefrontResult& result, bool useSelectedMap, double apertureMm, double focalLengthMm,
                    double defocusMm, std::int32_t linesPerMm, TImage* image);
