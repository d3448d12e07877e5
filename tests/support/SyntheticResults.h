#pragma once
// Small wavefront results for the view tests: a square map with an annular
// pupil, the map written by the caller or from hand-written Zernike modes.
#include <functional>

#include "RoddierCore.h"

// Size x Size with the annulus centred on the middle pixel ((Size - 1) / 2),
// outer radius Radius, inner radius Obstruction x Radius (0: none). The SOR
// map holds F(x, y) in the pupil and 0 outside; ModalMap is a copy.
TWavefrontResult SyntheticResult(int size, double radius, double obstruction,
                                 const std::function<double(double x, double y)>& f);
// Flat map of Value.
TWavefrontResult FlatResult(int size, double radius, double obstruction, double value);
// Amplitude (nm RMS) x the circle Zernike (n, m) over the pupil.
TWavefrontResult ZernikeResult(int size, double radius, double obstruction, int n, int m, double amplitude);

// The fitted coefficient of mode (n, m) in Result, nm; NaN when the fit holds
// no such mode.
double ResultCoefficient(const TWavefrontResult& result, int n, int m);
