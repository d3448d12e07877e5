#pragma once
// The smooth wavefront map and interferogram pictures of the result page:
// the result resampled onto an ideal disc, drawn at four times the target's
// size and averaged down. GUI thread only.
#include <QImage>

#include "InterferogramUnit.h"
#include "RoddierCore.h"
#include "SmoothWavefrontDisplayUnit.h"

class TImage;

void DrawSmoothWavefront(const TWavefrontResult& result, TImage* image, bool useSelected, double obstruction);
void DrawSmoothInterferogram(const TWavefrontResult& result, TImage* image, const TInterferogramOptions& options,
                             bool useSelected, double obstruction);
// gridSize and pupilRadius <= 0: chosen from the picture's size and the map.
void DrawSmoothView(const TWavefrontResult& result, TImage* image, bool useSelected, bool interferogram,
                    const TInterferogramOptions& options, double obstruction, int gridSize = 0,
                    double pupilRadius = 0.0);
// Averages the source down to the target's client size (see DownsampleRGB24).
void DownsampleSupersampled(const QImage& source, TImage* target);
