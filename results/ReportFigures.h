#pragma once
// The figures of the measurement report, drawn by the report itself: the
// wavefront map and a simulated interferogram as RGB images, the colour bar,
// and the MTF and horizontal-profile plots as PDF vector graphics appended
// to a page's content text. All work on the report map of one result.
#include <string>

#include "RoddierCore.h"

// The report map: with Filtered, the selected map (ModalMap) when it has the
// SOR map's size and a width above 0; otherwise the SOR map.
const TDoubleImage& ReportMap(const TWavefrontResult& result, bool filtered);

// An image stream of the report: width x height x 3 bytes (red, green, blue),
// rows from the last map row to the first, so map row 0 shows at the bottom.
struct TReportImage {
  std::string Rgb;
  int Width = 0;
  int Height = 0;
};

// Smallest and largest report-map value inside the pupil; a flat map gives
// [v - 0.5, v + 0.5]. Raises "The pupil mask is empty." without a pupil sample.
void ReportMapRange(const TWavefrontResult& result, bool filtered, double& lo, double& hi);

// The map in the colours of the wavefront scale over its range; black
// outside the pupil.
TReportImage BuildMapImage(const TWavefrontResult& result, bool filtered);

// Grey fringes of the wavefront with five tilt fringes across the pupil
// along x, contrast 0.95, single pass; black outside the pupil.
TReportImage BuildInterferogramImage(const TWavefrontResult& result, bool filtered, double wavelengthNm);

// A vertical colour bar of 96 slices from blue (lo, bottom) to red (hi, top)
// with a frame, ticks with labels on round values (at most six) and the unit
// "nm" above.
void DrawColorScaleBar(std::string& content, double lo, double hi, double x, double y, double w, double h);

// The MTF curves of the report map (101 frequencies): the same curves as the
// result page's MTF, with its checks and messages.
void ComputeReportMtf(const TWavefrontResult& result, bool filtered, double wavelengthNm, TDoubleVector& frequency,
                      TDoubleVector& theoretical, TDoubleVector& measured);

// The MTF plot into the box (X, Y, W, H) in points: grid, frame, axis
// labels, theoretical curve blue dashed, measured red solid, legend above;
// AxisTitle under the frequency axis (empty: "Normalized spatial frequency").
void DrawMtfPlot(std::string& content, const TDoubleVector& frequency, const TDoubleVector& theoretical,
                 const TDoubleVector& measured, double x, double y, double w, double h,
                 const std::string& axisTitle = {});

// The report's horizontal profile: the section of the result page's profile
// (the same row, positions and range, so both show the same numbers) from
// its first to its last pupil column, NaN in the gaps. Row, when given,
// receives the map row of the section. Raises "The wavefront for the profile
// is unavailable." for an empty map and the profile builder's messages.
void ComputeHorizontalProfile(const TWavefrontResult& result, bool filtered, TDoubleVector& positions,
                              TDoubleVector& values, double& plo, double& phi, int* row = nullptr);

// The profile plot into (X, Y, W, H): each run of valid samples one stroked
// path, a dashed zero line when 0 lies in [plo, phi].
void DrawProfilePlot(std::string& content, const TDoubleVector& positions, const TDoubleVector& values, double plo,
                     double phi, double x, double y, double w, double h);
