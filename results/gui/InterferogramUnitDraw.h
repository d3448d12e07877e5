#pragma once
// The simulated interferogram on a picture control. GUI thread only.
#include "InterferogramUnit.h"
#include "RoddierCore.h"

class TImage;

// Grey intensity in the centred square of the control (black around it).
// Raises the input checks' messages; the picture is then left as it was.
void DrawInterferogram(const TDoubleImage& intensity, const TByteMask& mask, TImage* image, bool blackOutside);
// The result's selected map (ModalMap) when UseSelected is set and it is
// not empty, else the SOR map, simulated with the result's mask and drawn.
void GenerateAndDrawInterferogram(const TWavefrontResult& result, TImage* image,
                                  const TInterferogramOptions& options, bool useSelected);
