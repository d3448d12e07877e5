#pragma once
// Geometric (ray) model of the Ronchi test: each pupil point is bright or
// dark by where its ray, deviated by the wavefront slope, crosses a grating
// near the focus. The map form takes slopes by finite differences of a
// wavefront map; the modal form takes analytic slopes of Zernike terms.
// Problems come back as a text with a false result; nothing raises.
#include <cstdint>
#include <string>

#include "ImageTypes.h"
#include "RonchiTypes.h"

// First failing check, else empty: aperture, focal length, obstruction,
// grating density, distance from focus. NaN fails no check.
std::string RonchiInputProblem(const TRonchiOptics& optics, const TRonchiGrating& grating);

// Position across the grating lines (mm) of the ray from pupil point (X, Y)
// in mm with wavefront slope (SX, SY).
double RonchiGratingCoordinate(const TRonchiOptics& optics, const TRonchiGrating& grating, double x, double y,
                               double sx, double sy);
// Transmission at grating phase U (periods): sine, hard bars, or bars
// blurred by a Gaussian of Softness periods (odd-harmonic series).
double RonchiTransmission(double u, TRonchiProfile profile, double softness);

// Slopes in nm per pixel by central differences inside the pupil, one-sided
// at its edge, 0 for a pixel without an inside neighbour on that line.
void RonchiMapGradient(const TDoubleImage& map, const TByteMask& mask, TDoubleImage& gx, TDoubleImage& gy);
// Bounding box of the mask pixels: centre and max(span) / 2 + 0.5.
bool RonchiMaskPupil(const TByteMask& mask, double& centerX, double& centerY, double& radiusPx);

bool SimulateRonchigramFromMap(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                               const TByteMask& mask, double centerX, double centerY, double radiusPx,
                               double background, double contrast, TDoubleImage& intensity, std::string& problem);
// The map form with the pupil of the mask's bounding box, background 0 and
// contrast 1.
bool RonchigramFromWavefrontMap(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                                const TByteMask& mask, TDoubleImage& intensity, std::string& problem);

// The modal form.
double RonchiFactorial(std::int32_t n);
void RonchiRadialPolynomial(std::int32_t n, std::int32_t m, double rho, double& r, double& dr, double& rOverRho);
void RonchiZernikeValueGradient(std::int32_t n, std::int32_t m, double x, double y, double& value, double& dx,
                                double& dy);
void RonchiModalWavefront(const TRonchiModes& modes, double x, double y, double& value, double& dx, double& dy);
TRonchiModes RotateRonchiModes(const TRonchiModes& modes, double angleDeg);
double RonchiIntensityModal(const TRonchiOptics& optics, const TRonchiGrating& grating, const TRonchiModes& modes,
                            double x, double y);
bool RonchiInPupil(double x, double y, double obstruction);
bool SimulateRonchigram(const TRonchiOptics& optics, const TRonchiGrating& grating,
                        const TRonchiPupilGeometry& geometry, const TRonchiModes& modes, double background,
                        double contrast, TDoubleImage& intensity, TByteMask& mask, std::string& problem);
TRonchiValidity RonchiValidity(const TRonchiOptics& optics, const TRonchiGrating& grating);
