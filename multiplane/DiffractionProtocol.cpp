/*
 * Builds the report as one growing string, so the order of the calls in the main function is the
 * order of the text. A small writer class ends each line and drops optional entries whose value is
 * empty, which lets the main function pass most diagnostics texts on without testing them. Values
 * of the task go through one number formatter, while measured values get fixed patterns. The plane
 * table and the coefficient list are assembled row by row, with a helper that pads plane names by
 * characters instead of bytes. The mode lists are checked before any text is made, because the
 * coefficient loop at the end indexes them in parallel.
 */
#include "DiffractionProtocol.h"

#include <cmath>
#include <vector>

#include "OrvoError.h"
#include "OrvoText.h"

namespace {

class TProtocol {
 public:
  // Adds exactly one LF after the text; a text that already holds line breaks keeps them, so the
  // caller must indent its inner lines.
  void Line(const std::string& text) { text_ += text + "\n"; }
  // The line only when Value is not empty.
  void LineIf(const char* format, const std::string& value) {
    // The label disappears together with the empty value. Format needs exactly one %s, which
    // receives the value as an argument.
    if (!value.empty()) Line(Format(format, value));
  }
  // The heading and one item per "; "-separated part, after two blanks.
  void List(const std::string& heading, const std::string& value) {
    // Returning before the heading is written keeps a heading without items out of the report.
    if (value.empty()) return;
    Line(heading);
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = value.find("; ", start);
      // The last part has no separator behind it, so it takes the rest of the string: "a; b" gives
      // the two items "a" and "b". A semicolon without a following blank does not split.
      Line("  " + value.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// Number of UTF-8 code points (continuation bytes not counted).
std::size_t CodePoints(const std::string& text) {
  std::size_t count = 0;
  // A continuation byte has the top bits 10. The two-byte character C3 A9 counts once: C3 & C0 is
  // C0, A9 & C0 is 80.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// The first Width characters of Text, padded with blanks to Width; counted
// in characters so that a multi-byte name is never cut inside a character.
std::string FixedWidth(const std::string& text, std::size_t width) {
  std::size_t count = 0, end = 0;
  while (end < text.size()) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      // The loop stops at the first byte of character number Width + 1, not right after counting
      // character Width, so the continuation bytes of the last kept character are still taken in.
      if (count == width) break;
      ++count;
    }
    ++end;
  }
  std::string cut = text.substr(0, end);
  // The padding counts characters too: a name of 5 characters in 6 bytes gets 19 blanks for a
  // width of 24. The minimum keeps the unsigned difference from wrapping round.
  return cut + std::string(width - std::min(width, CodePoints(cut)), ' ');
}

// Copies the position fields of a task plane into a default measurement plane, so that
// PlanePositionText words the position here as well. Without a given position the default
// PositionMm stays in place and HasPosition is false.
std::string TaskPlanePositionText(const TDiffractionTaskPlane& source) {
  TMeasurementPlane plane = DefaultMeasurementPlane("");
  plane.HasPosition = source.HasPosition;
  if (source.HasPosition) plane.PositionMm = source.PositionMm;
  plane.PositionSource = source.PositionSource;
  plane.PositionSigmaMm = source.PositionSigmaMm;
  return PlanePositionText(plane);
}

}  // namespace

std::string DiffractionProtocolText(const TDiffractionTaskData& task, const TDiffractionDiagnostics& diagnostics,
                                    const TWavefrontResult& result, const std::string& version) {
  const TDiffractionDiagnostics& d = diagnostics;
  // The coefficient loop below reads ModeN[k] and ModeM[k] for each coefficient without a bounds
  // check, so unequal lengths must end the call here.
  if (d.ModeN.size() != d.Coefficients.size() || d.ModeM.size() != d.Coefficients.size())
    throw EOrvoError(Format("The mode list does not match the coefficients (%d n, %d m, %d coefficients).",
                            static_cast<int>(d.ModeN.size()), static_cast<int>(d.ModeM.size()),
                            static_cast<int>(d.Coefficients.size())));
  const auto tf = [](double value) { return FormatTaskFloat(value); };
  TProtocol p;
  p.Line("Joint multi-plane diffraction reconstruction - " + version);
  // The local time is read at the call, so two reports of the same result can differ in this line.
  p.Line("Created " + FormatNowLocal("yyyy-mm-dd hh:nn:ss"));
  p.Line("");
  p.Line(Format("Instrument: aperture %s mm, focal length %s mm, central obstruction %s, pixel %s um x binning %s, "
                "wavelength %s nm",
                tf(task.ApertureMm), tf(task.FocalLengthMm), tf(task.Obstruction), tf(task.PixelSizeUm),
                tf(task.Binning), tf(task.WavelengthNm)));
  p.Line(Format("Measurement: gain %s e/ADU, read noise %s e, saturation %s ADU (0 = unknown)",
                tf(task.GainElectronsPerADU), tf(task.ReadNoiseElectrons), tf(task.SaturationADU)));
  p.Line("");
  p.Line("Input planes (z < 0 intra, z = 0 reference focus, z > 0 extra):");
  for (std::size_t i = 0; i < task.Planes.size(); ++i) {
    const TDiffractionTaskPlane& plane = task.Planes[i];
    // Disabled planes are listed too and keep their number, which is the position in the task
    // starting at 1. The blanks after "[used]" bring it to the width of "[disabled]". A wavelength
    // appears only where the plane has one of its own (> 0).
    p.Line(Format("  %d. %s %s, %s, weight %s%s", static_cast<int>(i) + 1, plane.Use ? "[used]    " : "[disabled]",
                  ExtractFileName(plane.File), TaskPlanePositionText(plane), tf(plane.Weight),
                  plane.WavelengthNm > 0 ? ", wavelength " + tf(plane.WavelengthNm) + " nm" : std::string()));
  }
  p.Line("");
  p.Line(Format("Planes in the fit: %d, distinct positions: %d", d.PlaneCount, d.DistinctPositions));
  p.Line("Positions: " + d.PositionsText);
  p.List("Noise (E9g):", d.NoiseText);
  // NaN stands for "no focus offset fitted" and drops the line; a fitted offset of exactly 0 is
  // still reported.
  if (!std::isnan(d.FocusOffsetMm))
    p.Line(Format("Fitted focus offset: %s mm (true positions = given + offset; the defocus of the wavefront is not "
                  "measured and reported as 0)",
                  FormatFloat("+0.00000;-0.00000;0.00000", d.FocusOffsetMm)));
  p.List("Fixed parameters and conventions:", d.FixedText);
  p.List("Disc shapes (E9h check: common elongation, astigmatism from the disc edges):", d.DiscShapeText);
  p.LineIf("Residual symmetry (E10): %s", d.ResidualSymmetryText);
  p.List("Positions vs the discs (E10):", d.PositionCheckText);
  p.LineIf("Obstruction from the discs (E10): %s", d.ObstructionText);
  p.LineIf("Pupil edge from the discs (E10, E9i): %s", d.PupilEdgeText);
  p.LineIf("Offset of the obstruction (E10, E9j): %s", d.ObstructionOffsetText);
  p.LineIf("Pupil edge defects (E10, E9m): %s", d.EdgeDefectText);
  p.LineIf("Reliability - plane weights (E10): %s", d.ReliabilityText);
  p.LineIf("Pupil amplitude from the even residual (E10, E9j): %s", d.AmplitudeText);
  std::vector<std::string> blur;
  // Only the first sigma decides whether a plane has a fitted blur; the second sigma and the angle
  // are printed without a test of their own.
  for (const TPlaneDiagnostics& row : d.Planes)
    if (!std::isnan(row.BlurSigma1Px))
      blur.push_back(Format("%s: sigma %s / %s px at %s deg", row.Name, FormatFloat("0.00", row.BlurSigma1Px),
                            FormatFloat("0.00", row.BlurSigma2Px), FormatFloat("0", row.BlurAngleDeg)));
  p.LineIf("Blur of the model (E10, fitted per plane): %s", JoinStrings(blur, "; "));
  p.LineIf("Pupil amplitude (E10, fitted): %s", d.FittedAmplitudeText);
  p.LineIf("Coma vs plane position (E10, fitted): %s", d.ComaSlopeText);
  p.Line("Grid:");
  // The grid text may span several lines. Line indents nothing, so two blanks are put after each
  // inner break to keep the block under its heading.
  p.Line("  " + StringReplaceAll(d.GridText, "\n", "\n  "));
  p.Line("Start: " + d.StartText);
  p.List("Minima of the multi-start (J, wavefront difference to the best):", d.MultiStartText);
  p.Line(Format("Optimised modes: %d (Zernike n = 2..%d, piston and tilt fixed); radial order %d", d.ModeCount,
                task.Options.Order, task.Options.Order));
  p.Line(Format("Criterion J: start %s, final %s; %d evaluations; stop: %s", FormatFloat("0.0000E+00", d.StartCriterion),
                FormatFloat("0.0000E+00", d.FinalCriterion), d.Evaluations, d.StopReason));
  p.Line(Format("Compute: %s, %s, %s s", d.ComputeBackend, d.ComputeDetail, FormatFloat("0.0", d.ElapsedMs / 1000.0)));
  p.Line("");
  p.Line("Per plane:");
  // The column titles are one fixed string; a changed field width in the row format below has to
  // be carried over here by hand.
  p.Line("  plane                     z [mm]  kind   valid px  chi^2/nu   alpha        b [ADU]   shift x/y [px]   "
         "dz [mm] (sigma)");
  for (const TPlaneDiagnostics& row : d.Planes) {
    // A positive sigma marks a plane whose position was fitted: a correction of 0.0125 mm with
    // sigma 0.003 reads "+0.01250 (0.003)". A sigma of 0 or NaN fails the comparison and gives
    // "fixed".
    const std::string correction =
        row.PositionSigmaMm > 0 ? FormatFloat("+0.00000;-0.00000;0.00000", row.PositionCorrectionMm) + " (" +
                                      FormatFloat("0.000", row.PositionSigmaMm) + ")"
                                : std::string("fixed");
    p.Line(Format("  %s %8s  %-6s %8d  %8s  %11s  %9s   %s / %s   %s%s", FixedWidth(row.Name, 24),
                  FormatFloat("+0.0000;-0.0000;0.0000", row.PositionMm), PlaneKindText(row.Kind), row.ValidPixels,
                  FormatFloat("0.000", row.ChiSquarePerDof), FormatFloat("0.0000E+00", row.Alpha),
                  FormatFloat("0.00", row.Background), FormatFloat("0.000", row.ShiftX),
                  FormatFloat("0.000", row.ShiftY), correction,
                  row.Note.empty() ? std::string() : "  (" + row.Note + ")"));
  }
  p.Line("  chi^2/nu ~ 1 when the variance model describes the noise; >> 1 = model or data problem");
  p.List("Leave-one-out (prediction of the omitted plane; consistency check, not a confidence interval):",
         d.LeaveOneOutText);
  p.List("Warnings:", d.Warnings);
  p.Line("");
  p.Line("Wavefront (OPD, RMS-normalised circle Zernike terms of the fit, nm, before autocollimation):");
  std::string items;
  for (std::size_t k = 0; k < d.Coefficients.size(); ++k) {
    items += Format("  Z(%d,%d) %s", d.ModeN[k], d.ModeM[k], FormatFloat("0.00", d.Coefficients[k]));
    // Six terms share a line, and the second condition writes out an incomplete last line: 8
    // coefficients give a line of six and a line of two. With no coefficients nothing is printed.
    if ((k + 1) % 6 == 0 || k + 1 == d.Coefficients.size()) {
      p.Line(items);
      items.clear();
    }
  }
  // The autocollimation setting only adds words here; the RMS and PV values are printed as the
  // result holds them.
  p.Line(Format("Map: RMS %s nm, PV %s nm (all fitted modes); quality map (removed modes per settings%s) RMS %s nm, "
                "PV %s nm",
                FormatFloat("0.00", result.RMS), FormatFloat("0.00", result.PV),
                task.Options.Autocollimation ? ", autocollimation 0.5" : "", FormatFloat("0.00", result.RMSIncluded),
                FormatFloat("0.00", result.PVIncluded)));
  p.Line("One joint fit: the Student intervals and pair statistics of the MultiFrame pair analysis do not apply.");
  return p.Text();
}
