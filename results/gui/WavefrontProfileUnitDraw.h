#pragma once
// The plot of a horizontal wavefront section on a picture control.
// GUI thread only.
#include <string>

#include "RoddierCore.h"
#include "WavefrontProfileUnit.h"

class TImage;

// OPD in nm over the normalised pupil coordinate with grid, zero line,
// title and caption, at the control's size (at least 200 x 80). Raises
// "The profile does not contain enough points." for fewer than 2 columns;
// clears the picture when the plot box would be too small.
void DrawHorizontalWavefrontProfile(const TWavefrontProfile& profile, TImage* image, const std::string& title);
// The section of the result's selected map (ModalMap) with its mask.
void BuildAndDrawHorizontalWavefrontProfile(const TWavefrontResult& result, TImage* image, std::int32_t row);
