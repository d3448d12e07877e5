/*
 * Turns one wavefront result into the pictures and plots of a report. The Build functions return
 * pixel images, the Compute functions fill vectors, and the Draw functions append PDF operators to
 * the caller's content text, in points with y growing upwards. A map and its colour bar agree only
 * when both use the range that ReportMapRange gives for the same filtered flag. The Draw functions
 * share the graphics state of the page, so each sets its colours, line widths and dashes and
 * resets colours and dashes before it returns.
 */
#include "ReportFigures.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "OpticalAnalysisUnit.h"
#include "OrvoError.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "ReportPdfWriter.h"
#include "ResultsUnit.h"
#include "WavefrontProfileUnit.h"

namespace {

// A mask smaller than the map counts as outside the pupil where it ends.
bool InPupil(const TByteMask& mask, int row, int col) {
  return row < mask.Height() && col < mask.Width() && mask[row][col] != 0;
}

TReportImage BlackImage(int w, int h) {
  TReportImage img;
  img.Width = w;
  img.Height = h;
  // Zero bytes are black, so the builders only have to write the samples they show. The cast comes
  // first so that the product is not computed in int.
  img.Rgb.assign(static_cast<std::size_t>(w) * h * 3, '\0');
  return img;
}

std::string Label(double value) { return FormatFloat("0.0", value); }

std::string Point(double x, double y) { return PdfNumber(x) + " " + PdfNumber(y); }

// White plot area, light grid of 10 x 10 cells, black frame.
void DrawPlotFrame(std::string& content, double x, double y, double w, double h) {
  ResetPdfGraphics(content);
  AppendPdfLine(content, "1 1 1 rg " + PdfNumber(x) + " " + PdfNumber(y) + " " + PdfNumber(w) + " " + PdfNumber(h) +
                             " re f");
  // The grid is drawn after the white area, which would cover it, and before the frame, which
  // covers its outermost lines at i = 0 and i = 10.
  AppendPdfLine(content, "0.88 G 0.4 w");
  for (int i = 0; i <= 10; ++i) {
    AppendPdfLine(content, Point(x + i * w / 10, y) + " m " + Point(x + i * w / 10, y + h) + " l S");
    AppendPdfLine(content, Point(x, y + i * h / 10) + " m " + Point(x + w, y + i * h / 10) + " l S");
  }
  // Without this reset the frame would be stroked in the grey of the grid.
  ResetPdfGraphics(content);
  AppendPdfLine(content, "1 w " + Point(x, y) + " m " + Point(x + w, y) + " l " + Point(x + w, y + h) + " l " +
                             Point(x, y + h) + " l h S");
  ResetPdfGraphics(content);
}

void AppendCurve(std::string& content, const TDoubleVector& frequency, const TDoubleVector& curve, double x,
                 double y, double w, double h) {
  // Surplus values of the longer vector are ignored. Both axes run from 0 to 1 over the box:
  // frequency 0.5 and value 0.25 land in the middle and a quarter of the way up. Values are not
  // clipped, so larger ones would leave the box.
  const std::size_t n = std::min(frequency.size(), curve.size());
  for (std::size_t k = 0; k < n; ++k)
    AppendPdfLine(content, Point(x + w * frequency[k], y + h * curve[k]) + (k == 0 ? " m" : " l"));
  AppendPdfLine(content, "S");
}

}  // namespace

const TDoubleImage& ReportMap(const TWavefrontResult& result, bool filtered) {
  return DisplayedWavefrontMap(result, filtered);
}

void ReportMapRange(const TWavefrontResult& result, bool filtered, double& lo, double& hi) {
  // The screen map's range: an empty map, no pupil sample or an infinite
  // pupil value leaves no range.
  if (!WavefrontMapRange(result, filtered, lo, hi)) throw EOrvoError("The pupil mask is empty.");
}

TReportImage BuildMapImage(const TWavefrontResult& result, bool filtered) {
  const TDoubleImage& map = ReportMap(result, filtered);
  const int w = map.Width(), h = map.Height();
  if (w <= 0 || h <= 0) throw EOrvoError("The wavefront map is unavailable.");
  double lo = 0, hi = 0;
  ReportMapRange(result, filtered, lo, hi);
  TReportImage img = BlackImage(w, h);
  // k is the byte position of the output pixel. It advances in the loop header, so a skipped
  // sample still takes its three bytes and stays black.
  std::size_t k = 0;
  // Image rows run from top to bottom, so starting with the last map row puts map row 0 at the
  // bottom of the picture.
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x, k += 3) {
      // A NaN sample is black, as on the screen map.
      if (!InPupil(result.Mask, y, x) || std::isnan(map[y][x])) continue;
      // The value is scaled to 0..1 over the range. A flat map has the range v - 0.5 to v + 0.5,
      // so the divisor is 1 and the map gets the middle colour.
      const TColor c = WavefrontMapColor((map[y][x] - lo) / (hi - lo));
      img.Rgb[k] = static_cast<char>(ColorRed(c));
      img.Rgb[k + 1] = static_cast<char>(ColorGreen(c));
      img.Rgb[k + 2] = static_cast<char>(ColorBlue(c));
    }
  return img;
}

TReportImage BuildInterferogramImage(const TWavefrontResult& result, bool filtered, double wavelengthNm) {
  const TDoubleImage& map = ReportMap(result, filtered);
  const int w = map.Width(), h = map.Height();
  if (w < 1 || h < 1) throw EOrvoError("The wavefront for the interferogram is unavailable.");
  // A wavelength of zero or less is replaced by 555 nm, which also keeps the division below from
  // failing.
  const double lambda = wavelengthNm <= 0 ? 555.0 : wavelengthNm;
  const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
  // The radius is the distance from the map centre to the farthest pupil sample, and it scales the
  // tilt. It stays 0 when the mask is empty or holds just the exact centre, and both cases are
  // refused.
  double radius = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (InPupil(result.Mask, y, x)) radius = std::max(radius, std::hypot(x - cx, y - cy));
  if (radius <= 0) throw EOrvoError("The pupil mask is empty.");

  TReportImage img = BlackImage(w, h);
  std::size_t k = 0;
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x, k += 3) {
      if (!InPupil(result.Mask, y, x)) continue;
      // One wavelength of wavefront shifts the phase by a full turn. The second term adds the
      // tilt: from x - cx = -radius to +radius it grows by 10 pi, which is five fringes.
      const double phi = 2 * M_PI * map[y][x] / lambda + 10 * M_PI * (x - cx) / (2 * radius);
      // The contrast of 0.95 keeps the brightness between 0.025 and 0.975, so the grey values run
      // from 6 to 249 and the darkest fringe still differs from the black surroundings.
      const double i = std::clamp((1 + 0.95 * std::cos(phi)) / 2, 0.0, 1.0);
      // A non-finite sample stays black rather than reaching an undefined conversion.
      const char g = std::isfinite(i) ? static_cast<char>(RoundHalfEvenInt(255 * i)) : '\0';
      img.Rgb[k] = img.Rgb[k + 1] = img.Rgb[k + 2] = g;
    }
  return img;
}

void DrawColorScaleBar(std::string& content, double lo, double hi, double x, double y, double w, double h) {
  for (int i = 0; i <= 95; ++i) {
    const double t = i / 95.0;
    const TColor c = WavefrontMapColor(t);
    // Slices start h / 95 apart but are based on a height of h / 96, so 0.25 pt is added to close
    // the gaps. For h = 190 the step is 2.0 and the slice 2.23.
    AppendPdfLine(content, PdfNumber(ColorRed(c) / 255.0) + " " + PdfNumber(ColorGreen(c) / 255.0) + " " +
                               PdfNumber(ColorBlue(c) / 255.0) + " rg " + PdfNumber(x) + " " + PdfNumber(y + h * t) +
                               " " + PdfNumber(w) + " " + PdfNumber(h / 96 + 0.25) + " re f");
  }
  // The fill colour of the last slice would otherwise carry over into the tick labels.
  ResetPdfGraphics(content);
  AppendPdfLine(content, "0.7 w " + PdfNumber(x) + " " + PdfNumber(y) + " " + PdfNumber(w) + " " + PdfNumber(h) +
                             " re S");
  const TAxisTicks ticks = NiceAxisTicks(lo, hi, 6);
  for (std::size_t i = 0; i < ticks.Values.size(); ++i) {
    // Without a positive range the ticks sit at the bottom of the bar instead of dividing by zero.
    // For lo = -100, hi = 300 and h = 200, the tick for 0 lies 50 pt above the bottom.
    const double yi = hi > lo ? y + h * (ticks.Values[i] - lo) / (hi - lo) : y;
    AppendPdfLine(content, "0.7 w " + Point(x + w, yi) + " m " + Point(x + w + 4, yi) + " l S");
    // Lowering the baseline by 3 pt centres the 7 pt digits on their tick.
    AddPdfText(content, ticks.Labels[i], false, x + w + 7, yi - 3, 7);
  }
  ResetPdfGraphics(content);
  AddPdfText(content, "nm", false, x - 1, y + h + 8, 7);
}

void ComputeReportMtf(const TWavefrontResult& result, bool filtered, double wavelengthNm, TDoubleVector& frequency,
                      TDoubleVector& theoretical, TDoubleVector& measured) {
  ComputeMtfCurves(result, filtered, wavelengthNm, frequency, theoretical, measured);
}

void DrawMtfPlot(std::string& content, const TDoubleVector& frequency, const TDoubleVector& theoretical,
                 const TDoubleVector& measured, double x, double y, double w, double h, const std::string& axisTitle) {
  DrawPlotFrame(content, x, y, w, h);
  for (int i = 0; i <= 10; ++i) {
    // The same number labels both axes, since both run from 0.0 to 1.0; dividing by 10.0 avoids an
    // integer division.
    AddPdfText(content, Label(i / 10.0), false, x + i * w / 10 - 7, y - 16, 7);
    AddPdfText(content, Label(i / 10.0), false, x - 25, y + i * h / 10 - 3, 7);
  }
  const std::string title = axisTitle.empty() ? std::string("Normalized spatial frequency") : axisTitle;
  // The title is centred under the box but starts no farther left than x - 30, and w + 60 lets it
  // overhang by 30 pt on both sides. With w = 300, a title 400 pt wide starts at x - 30 and is
  // shrunk from 8 to 7.2 pt to fit into 360.
  AddPdfTextFitted(content, title, false, std::max(x - 30, x + (w - PdfTextWidth(title, false, 8)) / 2), y - 33, 8,
                   w + 60);
  AddPdfText(content, "MTF", false, x - 24, y + h + 4, 8);
  AppendPdfLine(content, "0 0.25 0.90 RG 1.5 w [5 3] 0 d");
  AppendCurve(content, frequency, theoretical, x, y, w, h);
  // The empty dash pattern is needed here, or the measured curve would inherit the dashes of the
  // theoretical one. Being drawn second, it lies on top where the two meet.
  AppendPdfLine(content, "0.90 0 0 RG 1.7 w [] 0 d");
  AppendCurve(content, frequency, measured, x, y, w, h);

  // The legend sample sets colour, width and dashes again because the state is now that of the
  // measured curve. These values must stay equal to those used for the curves above.
  AppendPdfLine(content, "0 0.25 0.90 RG 1.5 w [5 3] 0 d " + Point(x + 12, y + h + 24) + " m " +
                             Point(x + 43, y + h + 24) + " l S");
  ResetPdfGraphics(content);
  AddPdfText(content, "theoretical", false, x + 48, y + h + 20, 8);
  AppendPdfLine(content, "0.90 0 0 RG 1.7 w [] 0 d " + Point(x + w - 112, y + h + 24) + " m " +
                             Point(x + w - 81, y + h + 24) + " l S");
  ResetPdfGraphics(content);
  AddPdfText(content, "measured", false, x + w - 76, y + h + 20, 8);
}

void ComputeHorizontalProfile(const TWavefrontResult& result, bool filtered, TDoubleVector& positions,
                              TDoubleVector& values, double& plo, double& phi, int* row) {
  // Old contents are dropped first, so the caller's vectors are empty if an exception follows.
  positions.clear();
  values.clear();
  const TDoubleImage& map = ReportMap(result, filtered);
  if (map.Width() < 1 || map.Height() < 1) throw EOrvoError("The wavefront for the profile is unavailable.");
  // One computation for the result page, its picture and the report.
  TWavefrontProfile profile;
  BuildHorizontalWavefrontProfile(map, result.Mask, profile, -1);
  // These start values make the copying loop below run zero times when no sample is valid, as
  // first then equals the size.
  std::size_t first = profile.Valid.size(), last = 0;
  for (std::size_t j = 0; j < profile.Valid.size(); ++j)
    if (profile.Valid[j]) {
      first = std::min(first, j);
      last = j;
    }
  // Invalid samples at both ends are dropped and those between become NaN, which DrawProfilePlot
  // takes as a break in the line. For the valid flags 0 1 1 0 1 0, first is 1 and last is 4, so
  // four entries are stored and the third is NaN.
  for (std::size_t j = first; j <= last && j < profile.Valid.size(); ++j) {
    positions.push_back(profile.Positions[j]);
    values.push_back(profile.Valid[j] ? profile.Values[j] : std::numeric_limits<double>::quiet_NaN());
  }
  plo = profile.MinValue;
  phi = profile.MaxValue;
  if (row) *row = profile.Row;
}

void DrawProfilePlot(std::string& content, const TDoubleVector& positions, const TDoubleVector& values, double plo,
                     double phi, double x, double y, double w, double h) {
  DrawPlotFrame(content, x, y, w, h);
  // The labels run from -1.0 to 1.0 in steps of 0.2; i = 3 gives -0.4. Position -1 is the left
  // edge of the box, the same scale as px below.
  for (int i = 0; i <= 10; ++i) AddPdfText(content, Label(2 * i / 10.0 - 1), false, x + i * w / 10 - 8, y - 16, 7);
  // OPD labels on round values, right-aligned at the axis.
  const TAxisTicks ticks = NiceAxisTicks(plo, phi, 11);
  for (std::size_t i = 0; i < ticks.Values.size(); ++i) {
    const double yi = phi > plo ? y + (ticks.Values[i] - plo) * h / (phi - plo) : y;
    AppendPdfLine(content, "0.7 w " + Point(x - 3, yi) + " m " + Point(x, yi) + " l S");
    // The width is measured at the 7 pt used for drawing, so labels of different lengths all end 6
    // pt left of the axis.
    AddPdfText(content, ticks.Labels[i], false, x - 6 - PdfTextWidth(ticks.Labels[i], false, 7), yi - 3, 7);
  }
  AddPdfText(content, "Normalized pupil position", false, x + w / 2 - 69, y - 33, 8);
  AddPdfText(content, "OPD [nm]", false, x - 28, y + h + 4, 8);
  if (plo <= 0 && 0 <= phi) {
    // For plo = -50, phi = 150 and h = 200 the zero line lies 50 pt above the bottom of the box.
    const double y0 = y + (0 - plo) * h / (phi - plo);
    AppendPdfLine(content, "0.45 G 0.7 w [3 3] 0 d " + Point(x, y0) + " m " + Point(x + w, y0) + " l S [] 0 d");
  }
  AppendPdfLine(content, "0.05 0.45 0.10 RG 1.7 w [] 0 d");
  const std::size_t n = std::min(positions.size(), values.size());
  // Tells whether a path is open: the first sample of a run moves to its point, the following ones
  // draw a line to theirs.
  bool penDown = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isnan(values[k])) {
      penDown = false;
      continue;
    }
    const double px = x + (positions[k] + 1) * w / 2;
    const double py = y + (values[k] - plo) * h / (phi - plo);
    AppendPdfLine(content, Point(px, py) + (penDown ? " l" : " m"));
    penDown = true;
    // A run ends at the last sample or before a NaN. It is stroked there, so no line bridges a gap
    // in the pupil.
    if (k + 1 == n || std::isnan(values[k + 1])) {
      AppendPdfLine(content, "S");
      penDown = false;
    }
  }
  ResetPdfGraphics(content);
  // ResetPdfGraphics leaves the line width alone, so the 1.7 of the curve has to be set back
  // separately.
  AppendPdfLine(content, "1 w");
}
