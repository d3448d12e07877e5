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
// with a frame, six ticks with labels and the unit "nm" above.
void DrawColorScaleBar(std::string& content, double lo, double hi, double x, double y, double w, double h);

// The MTF curves of the report map (101 frequencies): the same curves as the
// result page's MTF, with its checks and messages.
void ComputeReportMtf(const TWavefrontResult& result, bool filtered, double wavelengthNm, TDoubleVector& frequency,
                      TDoubleVector& theoretical, TDoubleVector& measured);

// The MTF plot into the box (X, Y, W, H) in points: grid, frame, axis
// labels, theoretical curve blue dashed, measured red solid, legend above.
void DrawMtfPlot(std::string& content, const TDoubleVector& frequency, const TDoubleVector& theoretical,
                 const TDoubleVector& measured, double x, double y, double w, double h);

// The report's horizontal profile: across the widest mask row among the seven
// rows around the middle row, over that row's pupil chord only, positions
// normalised to -1..1 by the chord's half-length, NaN in the gaps.
void ComputeHorizontalProfile(const TWavefrontResult& result, bool filtered, TDoubleVector& positions,
                              TDoubleVector& values, double& plo, double& phi);

// The profile plot into (X, Y, W, H): each run of valid samples one stroked
// path, a dashed zero line when 0 lies in [plo, phi].
void DrawProfilePlot(std::string& content, const TDoubleVector& positions, const TDoubleVector& values, double plo,
                     double phi, double x, double y, double w, double h);
