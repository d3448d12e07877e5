// Reliability checks of the multi-plane fit. A joint fit always returns a
// wavefront, also when the images hold what the model cannot represent
// (blur or drift, seeing, a damaged pupil edge, one dominating plane); these
// checks look at the data from independent angles and say how far to trust
// the result. None raises for bad data: a missing precondition gives a
// "not available (" text or leaves a figure NaN.
#include <algorithm>
#include <cmath>
#include <limits>

#include "DiffractionSolver.h"
#include "OrvoText.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

}  // namespace

// --- Disc moments, pupil mapping, map sampling ---------------------------------

bool DiscMoments(const TPreparedPlane& plane, double& e1, double& e2, double& radius, double& noise, bool& cut) {
  e1 = e2 = radius = noise = kNaN;
  cut = false;
  const TDoubleImage& data = plane.Data;
  const std::int32_t w = data.Width(), h = data.Height();
  if (!plane.Valid.SameSize(data)) return false;
  TDoubleVector values;
  values.reserve(static_cast<std::size_t>(std::max(plane.ValidCount, 0)));
  for (std::int32_t r = 0; r < h; ++r)
    for (std::int32_t c = 0; c < w; ++c)
      if (plane.Valid[r][c] && std::isfinite(data[r][c])) values.push_back(data[r][c]);
  const std::int32_t n = static_cast<std::int32_t>(values.size());
  if (n < 100) return false;
  SortValues(values, n);
  const std::int32_t index = std::min(n - 1, static_cast<std::int32_t>(std::nearbyint(0.97 * (n - 1))));
  const double threshold = plane.Background + 0.5 * (values[index] - plane.Background);

  // Checkerboard halves: two independent estimates of the same shape, whose
  // difference measures the elongation noise.
  double count[3] = {0, 0, 0}, sx[3] = {0, 0, 0}, sy[3] = {0, 0, 0};
  for (std::int32_t r = 0; r < h; ++r)
    for (std::int32_t c = 0; c < w; ++c) {
      if (!plane.Valid[r][c] || !(data[r][c] > threshold)) continue;
      if (c < 2 || r < 2 || c >= w - 2 || r >= h - 2) {
        cut = true;
        return false;
      }
      const int k = 1 + ((c + r) & 1);
      count[0] += 1;
      sx[0] += c;
      sy[0] += r;
      count[k] += 1;
      sx[k] += c;
      sy[k] += r;
    }
  if (count[0] < 100.0 * kPi || count[1] <= 0 || count[2] <= 0) return false;
  double mx[3], my[3], sxx[3] = {0, 0, 0}, syy[3] = {0, 0, 0}, sxy[3] = {0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    mx[k] = sx[k] / count[k];
    my[k] = sy[k] / count[k];
  }
  for (std::int32_t r = 0; r < h; ++r)
    for (std::int32_t c = 0; c < w; ++c) {
      if (!plane.Valid[r][c] || !(data[r][c] > threshold)) continue;
      const int cls = 1 + ((c + r) & 1);
      for (int k : {0, cls}) {
        const double dx = c - mx[k], dy = r - my[k];
        sxx[k] += dx * dx;
        syy[k] += dy * dy;
        sxy[k] += dx * dy;
      }
    }
  double f1[3], f2[3];
  for (int k = 0; k < 3; ++k) {
    const double t = sxx[k] + syy[k];
    if (!(t > 0.0)) return false;
    f1[k] = (sxx[k] - syy[k]) / t;
    f2[k] = 2.0 * sxy[k] / t;
  }
  e1 = f1[0];
  e2 = f2[0];
  noise = std::hypot(f1[1] - f1[2], f2[1] - f2[2]) / (2.0 * std::sqrt(2.0));
  radius = std::sqrt(count[0] / kPi);
  return true;
}

void PupilToDetector(const TPlaneGeometry& g, const TPupilModel& pupil, double x, double y, double& column,
                     double& row) {
  // Micrometres on the detector; the minus sign inverts the pupil image.
  const double scale = -g.ZMm * pupil.DiameterMm / (2.0 * pupil.FocalLengthMm) * 1000.0;
  const double bx = scale * x, by = scale * y;
  const double cp = std::cos(g.Rotation), sp = std::sin(g.Rotation);
  double u = bx * cp + by * sp;
  double v = by * cp - bx * sp;
  if (g.MirrorX) u = -u;
  if (g.MirrorY) v = -v;
  column = u / g.PitchXUm + g.AxisX;
  row = v / g.PitchYUm + g.AxisY;
}

bool SampleMap(const TDoubleImage& map, double column, double row, double& value) {
  value = kNaN;
  if (!std::isfinite(column) || !std::isfinite(row)) return false;
  const std::int32_t w = map.Width(), h = map.Height();
  if (w < 2 || h < 2 || column < 0.0 || row < 0.0 || column > w - 1 || row > h - 1) return false;
  const std::int32_t c0 = std::min(static_cast<std::int32_t>(column), w - 2);
  const std::int32_t r0 = std::min(static_cast<std::int32_t>(row), h - 2);
  const double fx = column - c0, fy = row - r0;
  const double v00 = map[r0][c0], v01 = map[r0][c0 + 1], v10 = map[r0 + 1][c0], v11 = map[r0 + 1][c0 + 1];
  if (std::isnan(v00) || std::isnan(v01) || std::isnan(v10) || std::isnan(v11)) return false;
  value = (1.0 - fy) * ((1.0 - fx) * v00 + fx * v01) + fy * ((1.0 - fx) * v10 + fx * v11);
  return true;
}

// --- Driver steps ---------------------------------------------------------------

bool MaskPupilEdgeDefects(const TMeasurementPlaneArray& planes, const TDiffractionDiagnostics& d,
                          TMeasurementPlaneArray& masked) {
  const std::size_t points = d.DefectX.size();
  const std::size_t rows = d.Planes.size();
  if (points == 0 || d.DefectPositions.size() != 2 * rows * points) return false;
  // A copy: the caller's planes keep their masks.
  TMeasurementPlaneArray out = planes;
  for (std::size_t i = 0; i < rows && i < d.DefectRadiusPx.size(); ++i) {
    const double radius = d.DefectRadiusPx[i];
    if (!(radius > 0.0) || !std::isfinite(radius)) continue;
    const std::int32_t index = d.Planes[i].PlaneIndex;
    if (index < 0 || index >= static_cast<std::int32_t>(out.size())) continue;
    TMeasurementPlane& plane = out[index];
    const std::int32_t w = plane.Image.Width(), h = plane.Image.Height();
    if (w == 0) continue;
    TByteMask mask(w, h, 1);
    if (!plane.Mask.Empty())
      for (std::int32_t r = 0; r < std::min(h, plane.Mask.Height()); ++r)
        for (std::int32_t c = 0; c < std::min(w, plane.Mask.Width()); ++c) mask[r][c] = plane.Mask[r][c];
    for (std::size_t p = 0; p < points; ++p) {
      const double cx = d.DefectPositions[2 * (p * rows + i)];
      const double cy = d.DefectPositions[2 * (p * rows + i) + 1];
      if (!std::isfinite(cx) || !std::isfinite(cy)) continue;
      const double r0 = std::max(0.0, std::floor(cy - radius)), r1 = std::min(std::ceil(cy + radius), h - 1.0);
      const double c0 = std::max(0.0, std::floor(cx - radius)), c1 = std::min(std::ceil(cx + radius), w - 1.0);
      for (double r = r0; r <= r1; r += 1.0)
        for (double c = c0; c <= c1; c += 1.0)
          if ((c - cx) * (c - cx) + (r - cy) * (r - cy) <= radius * radius)
            mask[static_cast<std::int32_t>(r)][static_cast<std::int32_t>(c)] = 0;
    }
    plane.Mask = mask;
  }
  masked = std::move(out);
  return true;
}

void RatePlaneWeightCheck(double change1, double change2, TDiffractionVarianceModel varianceModel,
                          TDiffractionDiagnostics& d) {
  // A change that could not be measured is no evidence of a stable result.
  const bool unknown = std::isnan(change1) || std::isnan(change2);
  d.WeightCheckChangeNm = unknown ? kNaN : std::max(change1, change2);
  const bool above10 = unknown || d.WeightCheckChangeNm > 10.0;
  const bool above5 = above10 || d.WeightCheckChangeNm > 5.0;
  std::string verdict;
  if (PlaneDominates(d) && varianceModel != dvmBalanced)
    verdict = "NOT CONCLUSIVE, one plane dominates the criterion";
  else if (!above5)
    verdict = "reliable";
  else if (!above10)
    verdict = "caution";
  else
    verdict = "UNRELIABLE, use DM / SOR";

  // Drift or blur elongates the discs; a fit without a blur model may take
  // that as astigmatism that the start did not have.
  const double fitted = AstigmatismRms(d);
  const double start = std::isnan(d.StartAstigmatismNm) ? 0.0 : d.StartAstigmatismNm;
  const bool elongated = !std::isnan(d.CommonElongation) && d.CommonElongation > 0.01 && fitted - start > 5.0;
  if (elongated && verdict == "reliable")
    verdict = Format("caution, discs elongated by %s %% with fitted astigmatism %s nm (SOR start %s nm): rough surface "
                     "/ caustics or blur may be fitted as astigmatism - compare with DM / SOR",
                     FormatFloat("0.0", 100.0 * d.CommonElongation), FormatFloat("0.0", fitted),
                     FormatFloat("0.0", start));
  d.ReliabilityText = Format("weights x 3 of z > 0 / z < 0 change the wavefront by %s / %s nm RMS (without Z(2,0)): %s",
                             FormatFloat("0.0", change1), FormatFloat("0.0", change2), verdict);
  if (above10)
    AppendWarning(d.Warnings, "RESULT UNRELIABLE, use DM / SOR: " + d.ReliabilityText);
  else if (above5 || verdict.find("NOT CONCL") != std::string::npos || elongated)
    AppendWarning(d.Warnings, "reliability: " + d.ReliabilityText);
}

void CheckPlaneWeightsWith(const TCoreFitFunction& refit, const TMeasurementPlaneArray& planes,
                           const TPupilModel& pupil, const TDiffractionOptions& options, TDiffractionDiagnostics& d) {
  std::int32_t intra = 0, extra = 0;
  for (const TMeasurementPlane& plane : planes) {
    if (!plane.Enabled || !plane.HasPosition) continue;
    if (plane.PositionMm < 0.0) ++intra;
    if (plane.PositionMm > 0.0) ++extra;
  }
  if (intra == 0 || extra == 0 || !options.UserWeights || options.PositionMode == dpoUnknownFocusOffset) {
    d.ReliabilityText = "not available (needs known positions on both sides of the focus and user weights)";
    return;
  }
  TDiffractionOptions check = options;
  check.LeaveOneOut = false;
  check.Initialization = dinGiven;
  check.StartCoefficients = d.Coefficients;
  if (!std::isnan(d.StartAstigmatismNm)) check.SorStartAstigmatismNm = d.StartAstigmatismNm;

  double change[2] = {kNaN, kNaN};
  for (int k = 1; k <= 2; ++k) {
    ReportDiffractionStep(Format("reliability check: plane weights %d of 2 ...", k));
    TMeasurementPlaneArray weighted = planes;
    for (TMeasurementPlane& plane : weighted) {
      if (!plane.HasPosition || plane.PositionMm == 0.0) continue;
      if ((k == 1 && plane.PositionMm > 0.0) || (k == 2 && plane.PositionMm < 0.0)) plane.Weight *= 3.0;
    }
    TWavefrontResult result;
    TDiffractionDiagnostics checkDiagnostics;
    refit(result, weighted, pupil, check, checkDiagnostics);
    // Z(2,0) follows the plane positions, not the figure: left out.
    double sum = 0.0;
    const std::size_t common = std::min(checkDiagnostics.Coefficients.size(), d.Coefficients.size());
    for (std::size_t i = 0; i < common; ++i) {
      if (i < d.ModeN.size() && i < d.ModeM.size() && d.ModeN[i] == 2 && d.ModeM[i] == 0) continue;
      const double diff = checkDiagnostics.Coefficients[i] - d.Coefficients[i];
      sum += diff * diff;
    }
    change[k - 1] = std::sqrt(sum);
  }
  RatePlaneWeightCheck(change[0], change[1], options.VarianceModel, d);
}

void CheckPlaneWeights(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                       const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics) {
  CheckPlaneWeightsWith(FitNoiseModel, planes, pupil, options, diagnostics);
}
