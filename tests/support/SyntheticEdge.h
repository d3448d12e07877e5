#pragma once
// Defocused-disc fixtures for the edge tests: evenly lit discs with an
// anti-aliased edge, notches cut into the edge, light placed beyond it.
#include "ImageTypes.h"

// Background everywhere plus Level times the fraction of each pixel (4 x 4
// sub-samples) that lies inside the ring InnerRadius <= r <= Radius.
TDoubleImage EdgeDiscImage(int width, int height, double cx, double cy, double radius, double innerRadius,
                           double level, double background);

// Sets to Value every pixel with r >= FromRadius whose angle
// atan2(y - CY, x - CX) lies within HalfWidth of Angle (radians).
void EdgeNotch(TDoubleImage& image, double cx, double cy, double angle, double halfWidth, double fromRadius,
               double value);
