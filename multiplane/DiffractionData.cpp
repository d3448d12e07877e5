/*
 * Supplies the groundwork of a multi-plane fit: it describes and checks measurement planes, and
 * samples the telescope pupil on a square grid. Planes get a signed position, negative for intra
 * and positive for extra, from which kind, text and count of distinct positions are derived.
 * ValidatePlanes runs the check of single planes first and then judges the set, collecting
 * messages instead of stopping at the first one. The pupil builders share one argument check and
 * an empty model, then fill mask and amplitude; rebuilding reuses them at another sampling. Plane
 * checks return text, while invalid arguments of the builders and setters throw.
 */
#include "DiffractionData.h"

#include <algorithm>

#include "OrvoText.h"
#include "RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMinPlaneSize = 16;
constexpr int kMinValidPixels = 64;
constexpr int kMinPupilSamples = 16;
constexpr int kMinPupilInside = 64;

// Adds Message to the "; "-joined Text.
void AddMessage(std::string& text, const std::string& message) {
  if (message.empty()) return;
  if (!text.empty()) text += "; ";
  text += message;
}

bool Finite(double v) { return std::isfinite(v); }
bool FinitePositive(double v) { return std::isfinite(v) && v > 0.0; }
bool FiniteNonNegative(double v) { return std::isfinite(v) && v >= 0.0; }

void CheckPupilArguments(std::int32_t samples, double diameterMm, double obstruction) {
  if (samples < kMinPupilSamples)
    throw EDiffractionDataError(Format("Pupil grid needs at least %d samples across.", kMinPupilSamples));
  // The limits accept an obstruction from 0 up to, but not including, 0.95 of the diameter.
  // Checking here comes before EmptyPupil, which divides by the sample count.
  if (!FinitePositive(diameterMm) || !Finite(obstruction) || obstruction < 0.0 || !(obstruction < 0.95))
    throw EDiffractionDataError("Invalid pupil diameter or obstruction.");
}

// Starts with each sample outside the aperture, so the builders write just the samples that pass
// light. Grid scale and spacing are those of a circular pupil; the shaped builder overwrites both.
TPupilModel EmptyPupil(std::int32_t samples, double diameterMm, double obstruction, double focalLengthMm,
                       double wavelengthNm) {
  TPupilModel model;
  model.Samples = samples;
  model.DiameterMm = diameterMm;
  model.Obstruction = obstruction;
  model.FocalLengthMm = focalLengthMm;
  model.WavelengthNm = wavelengthNm;
  model.SampleSpacingMm = diameterMm / samples;
  model.GridScale = 1.0;
  model.Mask.Resize(samples, samples, 0);
  model.Amplitude.Resize(samples, samples, 0.0);
  return model;
}

// Edge radius at polar angle t for the (c, s) harmonic pairs, m = k + 2.
double EdgeRadius(const TDoubleVector& harmonics, double t) {
  double r = 1.0;
  const std::size_t pairs = harmonics.size() / 2;
  for (std::size_t k = 0; k < pairs; ++k) {
    const double m = static_cast<double>(k + 2);
    r += harmonics[2 * k] * std::cos(m * t) + harmonics[2 * k + 1] * std::sin(m * t);
  }
  return r;
}

}  // namespace

// Quantities that may stay unmeasured become NaN, because 0 would pass for a measured value. The
// core fit relies on this when it asks whether a pair start supplied an astigmatism.
void ResetDiffractionDiagnostics(TDiffractionDiagnostics& diagnostics) {
  diagnostics = TDiffractionDiagnostics{};
  diagnostics.EstimatedGain = kNaN;
  diagnostics.EstimatedReadNoise = kNaN;
  diagnostics.EdgeAstigmatismNm = kNaN;
  diagnostics.CommonElongation = kNaN;
  diagnostics.StartAstigmatismNm = kNaN;
  diagnostics.EvenEnergyFraction = kNaN;
  diagnostics.EvenInteriorFraction = kNaN;
  diagnostics.EvenEdgeFraction = kNaN;
  diagnostics.EvenResidualPercent = kNaN;
  diagnostics.OddResidualPercent = kNaN;
}

TMeasurementPlane DefaultMeasurementPlane(const std::string& name) {
  TMeasurementPlane plane;
  plane.Name = name;
  return plane;
}

void SetPlanePosition(TMeasurementPlane& plane, double zMm, TPlanePositionSource source, double sigmaMm) {
  // Thrown before any field changes, so a refused call leaves the plane as it was. Position and
  // sigma are not checked here; CheckMeasurementPlane does that later.
  if (source == ppsUnknown) throw EDiffractionDataError("A known plane position needs a position source.");
  plane.HasPosition = true;
  plane.PositionMm = zMm == 0.0 ? 0.0 : zMm;  // -0 is stored as +0
  plane.PositionSource = source;
  plane.PositionSigmaMm = sigmaMm;
}

void ClearPlanePosition(TMeasurementPlane& plane) {
  plane.HasPosition = false;
  // NaN besides the cleared flag, so that code which reads the position without testing
  // HasPosition does not take it for focus.
  plane.PositionMm = kNaN;
  plane.PositionSource = ppsUnknown;
  plane.PositionSigmaMm = 0.0;
}

// The sign decides without a tolerance: a plane at 0.0000005 mm is extra, although SamePosition
// treats it as equal to one at 0. A flag without a finite position still counts as unknown.
TPlaneKind PlaneKindOf(const TMeasurementPlane& plane) {
  if (!plane.HasPosition || !Finite(plane.PositionMm)) return plkUnknown;
  if (plane.PositionMm < 0.0) return plkIntra;
  if (plane.PositionMm > 0.0) return plkExtra;
  return plkFocus;
}

std::string PlaneKindText(TPlaneKind kind) {
  switch (kind) {
    case plkIntra: return "intra";
    case plkFocus: return "focus";
    case plkExtra: return "extra";
    default: return "unknown";
  }
}

std::string PlanePositionSourceText(TPlanePositionSource source) {
  switch (source) {
    case ppsExplicit: return "explicit";
    case ppsFocuser: return "focuser";
    case ppsLegacy: return "migrated INTRA/EXTRA";
    case ppsDiscEstimate: return "disc estimate";
    default: return "unknown";
  }
}

std::string PlanePositionText(const TMeasurementPlane& plane) {
  const TPlaneKind kind = PlaneKindOf(plane);
  if (kind == plkUnknown) return "z unknown";
  // A plane at -1.5 mm from the focuser with sigma 0.01 reads "z = -1.5000 mm (intra, focuser,
  // sigma 0.0100 mm)". The bracket stays open here because the sigma part is optional.
  std::string text = "z = " + FormatFloat("+0.0000;-0.0000;0.0000", plane.PositionMm) + " mm (" +
                     PlaneKindText(kind) + ", " + PlanePositionSourceText(plane.PositionSource);
  if (plane.PositionSigmaMm > 0.0) text += ", sigma " + FormatFloat("0.0000", plane.PositionSigmaMm) + " mm";
  return text + ")";
}

// Positions within 1e-6 mm, which is one nanometre, count as equal. A NaN on either side gives
// false. The relation does not chain: two positions may each match a third without matching each
// other.
bool SamePosition(double z1Mm, double z2Mm) { return std::fabs(z1Mm - z2Mm) <= 1e-6; }

namespace {

// Positions of the enabled planes of known kind, in order.
std::vector<double> KnownPositions(const TMeasurementPlaneArray& planes) {
  std::vector<double> positions;
  for (const TMeasurementPlane& plane : planes)
    if (plane.Enabled && PlaneKindOf(plane) != plkUnknown) positions.push_back(plane.PositionMm);
  return positions;
}

}  // namespace

// A position counts when no earlier one matches it, so -1, 1, 1 gives 2. Earlier repeats are
// compared too: 0, 0.0000008 and 0.0000016 mm give 1, as each matches its predecessor. Disabled
// planes and unknown positions do not take part.
std::int32_t DistinctPositionCount(const TMeasurementPlaneArray& planes) {
  const std::vector<double> positions = KnownPositions(planes);
  std::int32_t count = 0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    bool repeated = false;
    for (std::size_t k = 0; k < i && !repeated; ++k) repeated = SamePosition(positions[k], positions[i]);
    if (!repeated) ++count;
  }
  return count;
}

std::int32_t EnabledPlaneCount(const TMeasurementPlaneArray& planes) {
  return static_cast<std::int32_t>(
      std::count_if(planes.begin(), planes.end(), [](const TMeasurementPlane& p) { return p.Enabled; }));
}

std::int32_t PlaneValidPixelCount(const TMeasurementPlane& plane) {
  // An empty mask means that all pixels are valid, not that none are.
  if (plane.Mask.Empty()) return plane.Image.Width() * plane.Image.Height();
  return static_cast<std::int32_t>(
      std::count_if(plane.Mask.begin(), plane.Mask.end(), [](std::uint8_t v) { return v != 0; }));
}

// Returns all problems of one plane in a single text, and an empty text when there are none. Most
// tests are independent, so the user sees several faults of the input at once.
std::string CheckMeasurementPlane(const TMeasurementPlane& plane) {
  std::string text;
  const int width = plane.Image.Width();
  const int height = plane.Image.Height();
  if (width < kMinPlaneSize || height < kMinPlaneSize) {
    AddMessage(text, Format("image %d x %d px is smaller than %d x %d", width, height, kMinPlaneSize, kMinPlaneSize));
  } else {
    // Rows of a grid all have its width, so only the mask's shape can differ.
    if (!plane.Mask.Empty() && !plane.Mask.SameSize(plane.Image))
      AddMessage(text, "valid-pixel mask does not match the image size");
    // The pixels are counted only if the mask fits the image; the count of a mask of another size
    // would say nothing about this image.
    if (text.empty()) {
      const std::int32_t valid = PlaneValidPixelCount(plane);
      if (valid < kMinValidPixels)
        AddMessage(text, Format("only %d valid pixels (at least %d needed)", valid, kMinValidPixels));
    }
  }
  if (!plane.HasPosition)
    AddMessage(text, "axial position unknown (enter the signed position z; 0 = focus)");
  else if (!Finite(plane.PositionMm))
    AddMessage(text, "axial position is not a finite number");
  if (!FiniteNonNegative(plane.PositionSigmaMm)) AddMessage(text, "position uncertainty must be finite and >= 0");
  if (plane.HasPosition && plane.PositionSource == ppsUnknown) AddMessage(text, "known position without a source");
  if (!FinitePositive(plane.PitchXUm) || !FinitePositive(plane.PitchYUm))
    AddMessage(text, "pixel pitch must be positive");
  if (!Finite(plane.Rotation)) AddMessage(text, "detector rotation is not finite");
  if (!FiniteNonNegative(plane.Exposure) || !FiniteNonNegative(plane.Gain) || !FiniteNonNegative(plane.ReadNoise))
    AddMessage(text, "exposure, gain and read noise must be finite and >= 0 (0 = unknown)");
  if (!FiniteNonNegative(plane.Saturation)) AddMessage(text, "saturation level must be finite and >= 0 (0 = unknown)");
  // Zero is refused here, unlike for gain or exposure, where it means unknown. A plane is left out
  // through Enabled and not through its weight.
  if (!FinitePositive(plane.Weight)) AddMessage(text, "user weight must be positive (disable the plane instead)");
  if (!FiniteNonNegative(plane.WavelengthNm))
    AddMessage(text, "wavelength must be finite and >= 0 (0 = instrument wavelength)");
  return text;
}

// Indices start at 0 but labels at 1, so index 0 reads "plane 1". The name comes first, then the
// file name; an index out of range gives the bare number.
std::string PlaneLabel(const TMeasurementPlaneArray& planes, std::int32_t index) {
  std::string label = Format("plane %d", index + 1);
  if (index < 0 || static_cast<std::size_t>(index) >= planes.size()) return label;
  const TMeasurementPlane& plane = planes[static_cast<std::size_t>(index)];
  if (!plane.Name.empty()) return label + " \"" + plane.Name + "\"";
  const std::string file = ExtractFileName(plane.FileName);
  if (!file.empty()) return label + " \"" + file + "\"";
  return label;
}

// Returns true when there are no errors; warnings alone do not block a fit. Both texts are cleared
// first, so nothing from an earlier call survives.
bool ValidatePlanes(const TMeasurementPlaneArray& planes, std::string& errors, std::string& warnings) {
  errors.clear();
  warnings.clear();
  int enabled = 0, disabled = 0, intra = 0, focus = 0, extra = 0;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TMeasurementPlane& plane = planes[i];
    if (!plane.Enabled) {
      ++disabled;
      continue;
    }
    ++enabled;
    const std::string message = CheckMeasurementPlane(plane);
    if (!message.empty()) {
      AddMessage(errors, PlaneLabel(planes, static_cast<std::int32_t>(i)) + ": " + message);
      // A faulty plane is not counted on either side of the focus. The one-sided warning below is
      // therefore given only when there are no errors.
      continue;
    }
    switch (PlaneKindOf(plane)) {
      case plkIntra: ++intra; break;
      case plkFocus: ++focus; break;
      case plkExtra: ++extra; break;
      default: break;
    }
  }
  if (disabled > 0) AddMessage(warnings, Format("%d disabled plane(s) ignored", disabled));
  if (enabled < 2) {
    AddMessage(errors, Format("at least two enabled planes are required (%d enabled)", enabled));
  } else {
    const std::int32_t distinct = DistinctPositionCount(planes);
    // Asked only without earlier errors, because a plane with an unknown position lowers the
    // distinct count and has already been reported for it.
    if (distinct < 2 && errors.empty())
      AddMessage(errors, Format("at least two different axial positions are required (%d planes, %d position); "
                                "repeated images of one position add no axial diversity",
                                enabled, distinct));
  }
  // A known plane either adds a distinct position or repeats an earlier one.
  const int repeats = static_cast<int>(KnownPositions(planes).size()) - DistinctPositionCount(planes);
  if (repeats > 0)
    AddMessage(warnings, Format("%d plane(s) repeat an already used position (no new axial diversity)", repeats));
  if (errors.empty() && focus == 0 && (intra == 0 || extra == 0))
    AddMessage(warnings, "all planes on one side of the focus (allowed; check the sign of the positions)");
  return errors.empty();
}

std::string PlaneSetSummaryText(const TMeasurementPlaneArray& planes, const std::string& prefix) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TMeasurementPlane& plane = planes[i];
    lines.push_back(Format("%s%-20s %-8s %s, %d x %d px, pixel %s x %s um, weight %s", prefix,
                           PlaneLabel(planes, static_cast<std::int32_t>(i)), plane.Enabled ? "used" : "disabled",
                           PlanePositionText(plane), plane.Image.Width(), plane.Image.Height(),
                           FormatFloat("0.###", plane.PitchXUm), FormatFloat("0.###", plane.PitchYUm),
                           FormatFloat("0.###", plane.Weight)));
  }
  return JoinStrings(lines, "\n");
}

TPupilModel CreatePupilModel(double diameterMm, double obstruction, double focalLengthMm, double wavelengthNm,
                             std::int32_t samples, std::int32_t edgeSubsamples) {
  CheckPupilArguments(samples, diameterMm, obstruction);
  TPupilModel model = EmptyPupil(samples, diameterMm, obstruction, focalLengthMm, wavelengthNm);
  const int n = samples;
  const int sub = edgeSubsamples;
  // The sample centres lie symmetrically about the axis and the cells together span exactly -1 to
  // 1. With 16 samples c is 7.5 and half is 8, so the outermost centre is at 0.9375.
  const double c = (n - 1) / 2.0;
  const double half = n / 2.0;
  // A sample is 2 / n wide, so half its diagonal is about 1.414 / n. The band of 1.5 / n is
  // slightly wider, so each sample that a circular edge cuts gets subsampled.
  const double band = 1.5 / n;
  const double e = obstruction;
  const double e2 = e * e;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double x = (j - c) / half;
      const double y = (i - c) / half;
      const double r2 = x * x + y * y;
      const double r = std::sqrt(r2);
      const bool nearEdge = std::fabs(r - 1.0) <= band || (e > 0.0 && std::fabs(r - e) <= band);
      if (sub > 1 && nearEdge) {
        int count = 0;
        for (int ky = 0; ky < sub; ++ky) {
          const double yy = (i + (ky + 0.5) / sub - 0.5 - c) / half;
          for (int kx = 0; kx < sub; ++kx) {
            // The subsamples sit at the centres of equal sub-cells: with sub = 4 the offsets are
            // -0.375, -0.125, 0.125 and 0.375 of a sample.
            const double xx = (j + (kx + 0.5) / sub - 0.5 - c) / half;
            const double rr = xx * xx + yy * yy;
            if (rr <= 1.0 && rr >= e2) ++count;
          }
        }
        // Amplitude is the covered share of the sample, such as 6 of 16 points = 0.375. One hit is
        // enough to set the mask, so mask and non-zero amplitude mark the same samples.
        if (count > 0) {
          model.Mask[i][j] = 1;
          model.Amplitude[i][j] = static_cast<double>(count) / (static_cast<double>(sub) * sub);
        }
      } else if (r2 <= 1.0 && r2 >= e2) {
        model.Mask[i][j] = 1;
        model.Amplitude[i][j] = 1.0;
      }
    }
  }
  return model;
}

TPupilModel CreateShapedPupilModel(std::int32_t samples, std::int32_t edgeSubsamples, const TDoubleVector& edgeHarmonics,
                                   double diameterMm, double obstruction, double focalLengthMm, double wavelengthNm,
                                   double obstructionOffsetX, double obstructionOffsetY) {
  // A plain pupil takes the circular builder, which keeps the grid scale at exactly 1.
  if (edgeHarmonics.empty() && obstructionOffsetX == 0.0 && obstructionOffsetY == 0.0)
    return CreatePupilModel(diameterMm, obstruction, focalLengthMm, wavelengthNm, samples, edgeSubsamples);
  CheckPupilArguments(samples, diameterMm, obstruction);
  // The sum of the pair amplitudes bounds how far the edge can depart from radius 1 at any angle,
  // because each harmonic swings by at most its own amplitude.
  double deformation = 0.0;
  for (std::size_t k = 0; k + 1 < edgeHarmonics.size(); k += 2)
    deformation += std::hypot(edgeHarmonics[k], edgeHarmonics[k + 1]);
  // A non-finite harmonic would leave an edge of NaN: refused like a large one.
  if (!(deformation <= 0.2)) throw EDiffractionDataError("Pupil boundary deformation above 20 %.");

  TPupilModel model = EmptyPupil(samples, diameterMm, obstruction, focalLengthMm, wavelengthNm);
  // The grid grows with the deformation plus a margin of 1 %. The pair (0.03, 0.04) has amplitude
  // 0.05, so the scale is 1.06 and an edge at up to 1.05 stays on the grid.
  model.GridScale = 1.0 + deformation + 0.01;
  model.SampleSpacingMm = diameterMm * model.GridScale / samples;
  model.EdgeHarmonics = edgeHarmonics;
  model.ObstructionOffsetX = obstructionOffsetX;
  model.ObstructionOffsetY = obstructionOffsetY;

  const int n = samples;
  const int sub = std::max(edgeSubsamples, 1);
  const double c = (n - 1) / 2.0;
  const double s = model.GridScale / (n / 2.0);
  const double band = 1.5 * s;
  const double e = obstruction;
  // The outer edge is measured from the centre of the grid, the obstruction from its own offset
  // centre. Both limits are inclusive.
  const auto inside = [&](double x, double y) {
    return std::hypot(x, y) <= EdgeRadius(edgeHarmonics, std::atan2(y, x)) &&
           std::hypot(x - obstructionOffsetX, y - obstructionOffsetY) >= e;
  };
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const double x = (j - c) * s;
      const double y = (i - c) * s;
      const double r = std::hypot(x, y);
      const double edge = EdgeRadius(edgeHarmonics, std::atan2(y, x));
      // Here the band is 1.5 samples wide, twice that of the circular builder in units of a
      // sample. Samples outside it are decided by their centre, which spares the subsampling of
      // most of a large grid.
      const bool awayFromEdges =
          std::fabs(r - edge) > band &&
          (e <= 0.0 || std::fabs(std::hypot(x - obstructionOffsetX, y - obstructionOffsetY) - e) > band);
      if (sub < 2 || awayFromEdges) {
        if (inside(x, y)) {
          model.Mask[i][j] = 1;
          model.Amplitude[i][j] = 1.0;
        }
        continue;
      }
      int count = 0;
      for (int ky = 0; ky < sub; ++ky) {
        const double yy = (i + (ky + 0.5) / sub - 0.5 - c) * s;
        for (int kx = 0; kx < sub; ++kx) {
          const double xx = (j + (kx + 0.5) / sub - 0.5 - c) * s;
          if (inside(xx, yy)) ++count;
        }
      }
      if (count > 0) {
        model.Mask[i][j] = 1;
        model.Amplitude[i][j] = static_cast<double>(count) / (static_cast<double>(sub) * sub);
      }
    }
  }
  return model;
}

// Samples the same pupil on another grid. Edge shape and obstruction offset pass through the
// shaped builder; the amplitude modes are copied and applied afterwards, since the builder sets
// just the coverage.
TPupilModel RebuildPupilModel(const TPupilModel& model, std::int32_t samples, std::int32_t edgeSubsamples) {
  TPupilModel rebuilt =
      CreateShapedPupilModel(samples, edgeSubsamples, model.EdgeHarmonics, model.DiameterMm, model.Obstruction,
                             model.FocalLengthMm, model.WavelengthNm, model.ObstructionOffsetX, model.ObstructionOffsetY);
  if (model.AmplitudeCoefficients.empty()) return rebuilt;
  rebuilt.AmplitudeModeN = model.AmplitudeModeN;
  rebuilt.AmplitudeModeM = model.AmplitudeModeM;
  rebuilt.AmplitudeCoefficients = model.AmplitudeCoefficients;
  // The three lists should run parallel; the shortest one limits the sum, so unequal lengths do
  // not read past an end.
  const std::size_t modes =
      std::min({model.AmplitudeCoefficients.size(), model.AmplitudeModeN.size(), model.AmplitudeModeM.size()});
  const int n = rebuilt.Samples;
  const double c = (n - 1) / 2.0;
  const double s = rebuilt.GridScale / (n / 2.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      if (rebuilt.Mask[i][j] == 0) continue;
      const double x = (j - c) * s;
      const double y = (i - c) * s;
      const double r = std::hypot(x, y);
      const double t = std::atan2(y, x);
      double sum = 0.0;
      for (std::size_t k = 0; k < modes; ++k)
        sum += model.AmplitudeCoefficients[k] * PupilZernikeMode(model.AmplitudeModeN[k], model.AmplitudeModeM[k], r, t);
      // The modes describe the logarithm of the amplitude, so the factor stays positive: a sum of
      // 0.1 gives 1.105. Multiplying keeps the partial coverage of the edge samples.
      rebuilt.Amplitude[i][j] *= std::exp(sum);
    }
  }
  return rebuilt;
}

// Noll (1976) J. Opt. Soc. Am. 66, 207 normalisation, as CircleZernike.
double PupilZernikeMode(std::int32_t n, std::int32_t m, double rho, double t) {
  const std::int32_t am = m < 0 ? -m : m;
  const double radial = RadialZernikeJacobi(n, am, rho);
  if (m == 0) return std::sqrt(n + 1.0) * radial;
  // Positive m takes the cosine and negative m the sine. For n = 1 the norm is 2, so tilt is 2 rho
  // cos(t); for Z(2,2) it is the root of 6, about 2.449 at the edge on the axis t = 0.
  const double norm = std::sqrt(2.0 * (n + 1.0));
  return m > 0 ? norm * radial * std::cos(m * t) : norm * radial * std::sin(am * t);
}

std::int32_t PupilSampleCount(const TPupilModel& model) {
  return static_cast<std::int32_t>(
      std::count_if(model.Mask.begin(), model.Mask.end(), [](std::uint8_t v) { return v != 0; }));
}

double PupilGridDiameterMm(const TPupilModel& model) {
  // A scale that is not positive counts as not set, and the plain diameter is used.
  return model.GridScale > 0.0 ? model.DiameterMm * model.GridScale : model.DiameterMm;
}

bool ValidatePupil(const TPupilModel& model, std::string& message) {
  message.clear();
  const int n = model.Samples;
  // One size problem is reported at a time, as the later branches make sense only when the earlier
  // ones hold.
  if (n < kMinPupilSamples) {
    AddMessage(message, Format("pupil grid needs at least %d samples across", kMinPupilSamples));
  } else if (model.Mask.Height() != n || model.Amplitude.Height() != n || model.Amplitude.Width() != n) {
    AddMessage(message, "pupil mask / amplitude do not match the pupil grid");
  } else if (model.Mask.Width() != n) {
    AddMessage(message, "pupil mask is not square");
  }
  if (!FinitePositive(model.DiameterMm)) AddMessage(message, "pupil diameter must be positive");
  if (!FinitePositive(model.SampleSpacingMm)) AddMessage(message, "pupil sample pitch must be positive");
  if (!FinitePositive(model.FocalLengthMm)) AddMessage(message, "reference focal length must be positive");
  if (!FinitePositive(model.WavelengthNm)) AddMessage(message, "wavelength must be positive");
  // Counted last and only without other messages, since the number of inside samples means little
  // for a mask that does not match its grid.
  if (message.empty() && PupilSampleCount(model) < kMinPupilInside)
    AddMessage(message, "pupil has too few samples inside the aperture");
  return message.empty();
}

TDiffractionOptions DefaultDiffractionOptions() { return TDiffractionOptions{}; }

// Reorders the caller's values, so pass a copy if their order matters. The values must not include
// NaN, which would break the ordering that the selection needs.
double SampleMedian(TDoubleVector& values) {
  const std::size_t n = values.size();
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(values.begin(), middle, values.end());
  const double upper = *middle;
  if (n % 2 == 1) return upper;
  // The selection leaves the smaller half in front of middle, so its maximum is the other central
  // value. For 4, 1, 3, 2 the upper one is 3 and the lower one 2, which gives 2.5 without a full
  // sort.
  const double lower = *std::max_element(values.begin(), middle);
  return (lower + upper) / 2.0;
}
