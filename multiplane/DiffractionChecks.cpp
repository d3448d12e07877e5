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

// --- Checks inside the core fit -------------------------------------------------

namespace {

double GeometricDiscRadiusPx(const TPlaneGeometry& g, const TPupilModel& pupil) {
  return std::fabs(g.ZMm) * pupil.DiameterMm / (2.0 * pupil.FocalLengthMm) * 1000.0 /
         std::min(g.PitchXUm, g.PitchYUm);
}

constexpr int kRings = 16;  // of width 0.02 in the edge band 0.8 .. 1.1

double Degrees(double radians) { return radians * 180.0 / kPi; }

// Sums of the straight-line fits of e1 and e2 over x.
struct TLineSums {
  double N = 0, Sx = 0, Sxx = 0, Sy1 = 0, Sxy1 = 0, Sy2 = 0, Sxy2 = 0;
};

}  // namespace

void CheckDiscShapes(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes,
                     const TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometry,
                     double startAstigmatismNm, const TPupilModel& pupil, const TDiffractionOptions&,
                     const TIntArray& modeN, const TIntArray& modeM, const TDoubleVector& coefs,
                     const TPlaneFitArray& fits, TDiffractionDiagnostics& d) {
  d.DiscShapeText.clear();
  d.EdgeAstigmatismNm = kNaN;
  d.CommonElongation = kNaN;
  std::vector<std::string> lines;
  TLineSums sums;
  double noise2 = 0.0;
  bool intra = false, extra = false;
  const std::size_t rows = std::min({fitPlanes.size(), prepared.size(), geometry.size()});
  for (std::size_t i = 0; i < rows; ++i) {
    if (i < d.Planes.size()) d.Planes[i].Elongation1 = d.Planes[i].Elongation2 = kNaN;
    const TPlaneGeometry& g = geometry[i];
    if (g.ZMm == 0.0) continue;
    const std::int32_t index = fitPlanes[i];
    const std::string name =
        index >= 0 && index < static_cast<std::int32_t>(planes.size()) ? planes[index].Name : std::string();
    double e1, e2, radius, noise;
    bool cut;
    if (!DiscMoments(prepared[i], e1, e2, radius, noise, cut)) {
      if (cut) lines.push_back(name + ": disc cut by the image border, not used");
      continue;
    }
    if (radius < 10.0) continue;
    // Into pupil coordinates: a mirror turns the direction round, the
    // rotation turns the (spin-2) elongation by twice its angle.
    if (g.MirrorX != g.MirrorY) e2 = -e2;
    const double c2 = std::cos(2.0 * g.Rotation), s2 = std::sin(2.0 * g.Rotation);
    const double p1 = e1 * c2 - e2 * s2, p2 = e1 * s2 + e2 * c2;
    if (i < d.Planes.size()) {
      d.Planes[i].Elongation1 = p1;
      d.Planes[i].Elongation2 = p2;
    }
    // Elongation per nm of RMS astigmatism: 16 sqrt 6 f^2 / (D^2 z) (z in nm).
    const double w = 39.191835884530846 * pupil.FocalLengthMm * pupil.FocalLengthMm /
                     (pupil.DiameterMm * pupil.DiameterMm * std::fabs(g.ZMm) * 1e6);
    const double x = g.ZMm > 0.0 ? w : -w;
    sums.N += 1;
    sums.Sx += x;
    sums.Sxx += x * x;
    sums.Sy1 += p1;
    sums.Sxy1 += x * p1;
    sums.Sy2 += p2;
    sums.Sxy2 += x * p2;
    noise2 += noise * noise;
    (g.ZMm < 0.0 ? intra : extra) = true;
    lines.push_back(Format("%s: elongation %s +- %s %% at %s deg (disc %s px)", name,
                           FormatFloat("0.0", 50.0 * std::hypot(p1, p2)), FormatFloat("0.0", 50.0 * noise),
                           FormatFloat("0", Degrees(0.5 * std::atan2(p2, p1))), FormatFloat("0", 2.0 * radius)));
  }
  if (sums.N == 0) {
    d.DiscShapeText = "no defocused disc with a radius >= 10 px";
    return;
  }
  double fitted2 = 0.0;
  for (std::size_t k = 0; k < modeN.size() && k < modeM.size() && k < coefs.size(); ++k)
    if (modeN[k] == 2 && std::abs(modeM[k]) == 2) fitted2 += coefs[k] * coefs[k];
  const double fitted = std::sqrt(fitted2);

  const double det = sums.N * sums.Sxx - sums.Sx * sums.Sx;
  if (!intra || !extra) {
    lines.push_back("astigmatism from the disc edges needs planes on both sides of the focus");
  } else if (det > 0.0) {
    // Astigmatism changes sign across the focus and grows with 1/|z|; what
    // stays at 1/z = 0 is common to all discs.
    const double a1 = (sums.N * sums.Sxy1 - sums.Sx * sums.Sy1) / det;
    const double b1 = (sums.Sxx * sums.Sy1 - sums.Sx * sums.Sxy1) / det;
    const double a2 = (sums.N * sums.Sxy2 - sums.Sx * sums.Sy2) / det;
    const double b2 = (sums.Sxx * sums.Sy2 - sums.Sx * sums.Sxy2) / det;
    const double edge = std::hypot(a1, a2);
    const double common = 0.5 * std::hypot(b1, b2);
    const double direction = Degrees(0.5 * std::atan2(b2, b1));
    const double s2 = noise2 / sums.N;
    const double sigmaC = 0.5 * std::sqrt(sums.Sxx / det * s2);
    const double sigmaA = std::sqrt(sums.N / det * s2);
    d.EdgeAstigmatismNm = edge;
    d.CommonElongation = common;
    const bool hasStart = !std::isnan(startAstigmatismNm);
    lines.push_back(Format("common elongation of all discs %s +- %s %% at %s deg; astigmatism from the disc edges %s "
                           "+- %s nm, fitted %s nm%s",
                           FormatFloat("0.0", 100.0 * common), FormatFloat("0.0", 100.0 * sigmaC),
                           FormatFloat("0", direction), FormatFloat("0.0", edge), FormatFloat("0.0", sigmaA),
                           FormatFloat("0.0", fitted),
                           hasStart ? ", SOR start " + FormatFloat("0.0", startAstigmatismNm) + " nm" : std::string()));
    if (common > std::max(0.0075, 3.0 * sigmaC))
      AppendWarning(d.Warnings,
                    Format("all discs are elongated in the same direction by %s %% at %s deg (drift / wind / "
                           "atmospheric dispersion during the exposure, not astigmatism): the joint fit has no blur "
                           "model and may turn it into astigmatism - compare with DM / SOR",
                           FormatFloat("0.0", 100.0 * common), FormatFloat("0", direction)));
    if (std::fabs(fitted - edge) > std::max({15.0, 3.0 * sigmaA, 0.5 * std::max(edge, fitted)})) {
      double worst = 0.0;
      for (const TPlaneFit& f : fits)
        if (f.ReducedChi2 > worst) worst = f.ReducedChi2;
      AppendWarning(d.Warnings,
                    Format("fitted astigmatism %s nm disagrees with the disc edges (%s nm)%s, chi^2/nu up to %s: the "
                           "joint fit attributes structure of the images (seeing, scintillation, blur, vignetting) to "
                           "the wavefront - check with DM / SOR",
                           FormatFloat("0.0", fitted), FormatFloat("0.0", edge),
                           hasStart ? " and the SOR start (" + FormatFloat("0.0", startAstigmatismNm) + " nm)"
                                    : std::string(),
                           FormatFloat("0.0", worst)));
    }
  }
  d.DiscShapeText = JoinStrings(lines, "; ");
}

namespace {

// A defocused plane of the residual symmetry check: its residual in units of
// the disc level, smoothed over 5 x 5 px.
struct TUsedPlane {
  std::int32_t Plane = 0;
  TPlaneGeometry Geometry;
  bool Extra = false;
  TDoubleImage Map;
};

// A pupil point of the edge band: its even residual and the smaller of the
// two sides' residuals where both have the same sign (else 0).
struct TEdgePoint {
  double X, Y, Rho, Even, TwoSided;
};

// The normal equations of the log-amplitude fit over the interior; mode
// (0, 0) absorbs the mean level.
struct TAmplitudeSystem {
  TIntArray ModeN = {0}, ModeM = {0};
  std::vector<TDoubleVector> Normal;
  TDoubleVector Rhs;
  TDoubleVector Z;  // the modes at the current point
};

// Sums of the squared even and odd residuals over the pupil points:
// interior (0) and edge band (1).
struct TZoneSums {
  double Even[2] = {0, 0}, Odd[2] = {0, 0};
  std::int32_t Count[2] = {0, 0};
  std::int32_t Points() const { return Count[0] + Count[1]; }
};

// Mean of the non-NaN values of the 5 x 5 px around each pixel, where more
// than 12 of them are.
TDoubleImage SmoothedMap(const TDoubleImage& residual) {
  const std::int32_t w = residual.Width(), h = residual.Height();
  TDoubleImage map(w, h, kNaN);
  for (std::int32_t r = 0; r < h; ++r)
    for (std::int32_t c = 0; c < w; ++c) {
      double sum = 0.0;
      std::int32_t n = 0;
      for (std::int32_t rr = std::max(0, r - 2); rr <= std::min(h - 1, r + 2); ++rr)
        for (std::int32_t cc = std::max(0, c - 2); cc <= std::min(w - 1, c + 2); ++cc)
          if (!std::isnan(residual[rr][cc])) {
            sum += residual[rr][cc];
            ++n;
          }
      if (n > 12) map[r][c] = sum / n;
    }
  return map;
}

// The smoothed residual map of fit row K in units of its disc level; false
// for a plane at the focus, a disc below 10 px radius or no usable model.
bool ResidualMapOf(TSolver& solver, std::int32_t k, const TDoubleVector& coefs, const TPupilModel& pupil,
                   TUsedPlane& u, double& radius) {
  const TPlaneGeometry& g = solver.Propagator->GetGeometry(k);
  if (g.ZMm == 0.0) return false;
  radius = GeometricDiscRadiusPx(g, pupil);
  if (!(radius >= 10.0)) return false;
  TDoubleImage model;
  double alpha = 0.0, background = 0.0;
  solver.Objective->PlaneModel(k, coefs, model, alpha, background);
  if (!(alpha > 0.0)) return false;
  const TPreparedPlane& p = solver.Prepared[k];
  if (!model.SameSize(p.Data) || !p.Valid.SameSize(p.Data)) return false;
  double flux = 0.0;
  for (double v : model) flux += v;
  const double level = alpha * flux / (kPi * radius * radius * (1.0 - pupil.Obstruction * pupil.Obstruction));
  if (!(level > 0.0)) return false;
  const std::int32_t w = p.Data.Width(), h = p.Data.Height();
  TDoubleImage residual(w, h, kNaN);
  for (std::int32_t r = 0; r < h; ++r)
    for (std::int32_t c = 0; c < w; ++c)
      if (p.Valid[r][c]) residual[r][c] = (p.Data[r][c] - (alpha * model[r][c] + background)) / level;
  u.Plane = k;
  u.Geometry = g;
  u.Extra = g.ZMm > 0.0;
  u.Map = SmoothedMap(residual);
  return true;
}

// The defocused planes whose residual maps the check uses, with the
// smallest disc radius among them.
std::vector<TUsedPlane> ResidualMaps(TSolver& solver, const TDoubleVector& coefs, const TPupilModel& pupil,
                                     double& smallestRadius) {
  std::vector<TUsedPlane> used;
  smallestRadius = std::numeric_limits<double>::infinity();
  const std::int32_t planeCount = solver.Propagator->GetPlaneCount();
  for (std::int32_t k = 0; k < planeCount && k < static_cast<std::int32_t>(solver.Prepared.size()); ++k) {
    TUsedPlane u;
    double radius = 0.0;
    if (!ResidualMapOf(solver, k, coefs, pupil, u, radius)) continue;
    smallestRadius = std::min(smallestRadius, radius);
    used.push_back(std::move(u));
  }
  return used;
}

TAmplitudeSystem AmplitudeSystem(std::int32_t amplitudeOrder) {
  TAmplitudeSystem a;
  const std::int32_t order = std::clamp(amplitudeOrder, 1, 8);
  for (std::int32_t n = 1; n <= order; ++n)
    for (std::int32_t m = -n; m <= n; m += 2) {
      a.ModeN.push_back(n);
      a.ModeM.push_back(m);
    }
  const std::size_t modes = a.ModeN.size();
  a.Normal.assign(modes, TDoubleVector(modes, 0.0));
  a.Rhs.assign(modes, 0.0);
  a.Z.assign(modes, 0.0);
  return a;
}

// The mean residual of the extra-focal (E) and the intra-focal (In) maps at
// the pupil point (x, y); false when a map has no value there.
bool SidesAt(const std::vector<TUsedPlane>& used, const TPupilModel& pupil, double x, double y, double& e,
             double& in) {
  double sumE = 0.0, sumI = 0.0;
  std::int32_t nE = 0, nI = 0;
  for (const TUsedPlane& u : used) {
    double column, row, value;
    PupilToDetector(u.Geometry, pupil, x, y, column, row);
    if (!SampleMap(u.Map, column, row, value)) return false;
    if (u.Extra) {
      sumE += value;
      ++nE;
    } else {
      sumI += value;
      ++nI;
    }
  }
  e = sumE / nE;
  in = sumI / nI;
  return true;
}

// The pupil at about one sample per pixel of the smallest disc. Even =
// (extra + intra) / 2 holds what both sides share (pupil transmission,
// scale, blur, detector); odd = (extra - intra) / 2 what changes sign with
// the focus, as a wavefront error does.
void ScanPupil(const std::vector<TUsedPlane>& used, const TPupilModel& pupil, double smallestRadius,
               TAmplitudeSystem& amplitude, std::vector<TEdgePoint>& edge, TZoneSums& sums) {
  const std::size_t modes = amplitude.ModeN.size();
  const double step = 1.0 / smallestRadius;
  const std::int32_t reach = static_cast<std::int32_t>(std::ceil(1.1 / step));
  for (std::int32_t j = -reach; j <= reach; ++j)
    for (std::int32_t i = -reach; i <= reach; ++i) {
      const double x = i * step, y = j * step, rho = std::hypot(x, y);
      if (rho > 1.1) continue;
      double e, in;
      if (!SidesAt(used, pupil, x, y, e, in)) continue;
      const double even = 0.5 * (e + in), odd = 0.5 * (e - in);
      const bool inShadow =
          pupil.Obstruction > 0.0 &&
          std::hypot(x - pupil.ObstructionOffsetX, y - pupil.ObstructionOffsetY) <= pupil.Obstruction + 0.1;
      if (rho <= 0.88 && !inShadow) {
        const double theta = std::atan2(y, x);
        TDoubleVector& z = amplitude.Z;
        for (std::size_t a = 0; a < modes; ++a) z[a] = PupilZernike(amplitude.ModeN[a], amplitude.ModeM[a], rho, theta);
        // Intensity ~ exp(2 a): half the relative residual is the log-amplitude.
        for (std::size_t a = 0; a < modes; ++a) {
          for (std::size_t b = 0; b < modes; ++b) amplitude.Normal[a][b] += z[a] * z[b];
          amplitude.Rhs[a] += z[a] * 0.5 * even;
        }
      }
      if (rho >= 0.8)
        edge.push_back({x, y, rho, even, e * in > 0.0 ? std::min(std::fabs(e), std::fabs(in)) : 0.0});
      const int zone = rho < 0.8 ? 0 : 1;
      sums.Even[zone] += even * even;
      sums.Odd[zone] += odd * odd;
      ++sums.Count[zone];
    }
}

// Local defects of the pupil edge: even outliers of the edge band that show
// on both sides of the focus, with their places in every plane.
void FindEdgeDefects(const std::vector<TEdgePoint>& edge, const std::vector<TUsedPlane>& used, TSolver& solver,
                     const TPupilModel& pupil, std::int32_t planeCount, TDiffractionDiagnostics& d) {
  d.DefectX.clear();
  d.DefectY.clear();
  d.DefectPositions.clear();
  d.DefectRadiusPx.assign(static_cast<std::size_t>(planeCount), 0.0);
  d.EdgeDefectText.clear();
  const std::int32_t edgeCount = static_cast<std::int32_t>(edge.size());
  if (edgeCount <= 100) return;
  std::vector<TDoubleVector> rings(kRings);
  auto ringOf = [](double rho) { return std::clamp(static_cast<int>(std::floor((rho - 0.8) / 0.02)), 0, kRings - 1); };
  for (const TEdgePoint& p : edge) rings[ringOf(p.Rho)].push_back(p.Even);
  double ringMedian[kRings] = {};
  for (int r = 0; r < kRings; ++r)
    if (!rings[r].empty()) {
      SortValues(rings[r], static_cast<std::int32_t>(rings[r].size()));
      ringMedian[r] = rings[r][rings[r].size() / 2];
    }
  TDoubleVector corrected(edge.size());
  TDoubleVector absolute(edge.size());
  for (std::size_t k = 0; k < edge.size(); ++k) {
    corrected[k] = edge[k].Even - ringMedian[ringOf(edge[k].Rho)];
    absolute[k] = std::fabs(corrected[k]);
  }
  SortValues(absolute, edgeCount);
  const double limit = std::max(0.18, 7.413 * absolute[absolute.size() / 2]);  // 5 robust sigmas
  for (const TUsedPlane& u : used) d.DefectRadiusPx[u.Plane] = 0.15 * GeometricDiscRadiusPx(u.Geometry, pupil);
  for (std::size_t k = 0; k < edge.size(); ++k)
    if (std::fabs(corrected[k]) > limit && edge[k].TwoSided > limit / 2.0) {
      d.DefectX.push_back(edge[k].X);
      d.DefectY.push_back(edge[k].Y);
    }
  const std::int32_t defects = static_cast<std::int32_t>(d.DefectX.size());
  if (defects > 0.15 * edgeCount) {
    d.EdgeDefectText = Format("%s %% of the edge band differs on both sides - not local defects",
                              FormatFloat("0", 100.0 * defects / edgeCount));
    d.DefectX.clear();
    d.DefectY.clear();
  } else if (defects > 0) {
    d.DefectPositions.assign(2 * static_cast<std::size_t>(defects) * planeCount, 0.0);
    for (std::int32_t p = 0; p < defects; ++p)
      for (std::int32_t k = 0; k < planeCount; ++k) {
        double column, row;
        PupilToDetector(solver.Propagator->GetGeometry(k), pupil, d.DefectX[p], d.DefectY[p], column, row);
        d.DefectPositions[2 * (static_cast<std::size_t>(p) * planeCount + k)] = column;
        d.DefectPositions[2 * (static_cast<std::size_t>(p) * planeCount + k) + 1] = row;
      }
    d.EdgeDefectText =
        Format("%s %% of the edge band (0.8 .. 1.1) differs on both sides of the focus (limit %s %% of the level)",
               FormatFloat("0.0", 100.0 * defects / edgeCount), FormatFloat("0", 100.0 * limit));
  }
}

// Log-amplitude of the pupil from the even part of the interior, when there
// are at least 20 interior points per mode.
void FitEvenAmplitude(TAmplitudeSystem& amplitude, const TZoneSums& sums, TDiffractionDiagnostics& d) {
  d.EvenAmplitudeN.clear();
  d.EvenAmplitudeM.clear();
  d.EvenAmplitudeCoefficients.clear();
  const std::size_t modes = amplitude.ModeN.size();
  if (20.0 * static_cast<double>(modes) < sums.Count[0] && SolveLinearSystem(amplitude.Normal, amplitude.Rhs)) {
    d.EvenAmplitudeN.assign(amplitude.ModeN.begin() + 1, amplitude.ModeN.end());
    d.EvenAmplitudeM.assign(amplitude.ModeM.begin() + 1, amplitude.ModeM.end());
    d.EvenAmplitudeCoefficients.assign(amplitude.Rhs.begin() + 1, amplitude.Rhs.end());
  }
}

void DescribeSymmetry(const TZoneSums& sums, const TPupilModel& pupil, TDiffractionDiagnostics& d) {
  const std::int32_t points = sums.Points();
  if (sums.Even[0] + sums.Odd[0] > 0.0) d.EvenInteriorFraction = sums.Even[0] / (sums.Even[0] + sums.Odd[0]);
  if (sums.Even[1] + sums.Odd[1] > 0.0) d.EvenEdgeFraction = sums.Even[1] / (sums.Even[1] + sums.Odd[1]);
  const double total = sums.Even[0] + sums.Even[1] + sums.Odd[0] + sums.Odd[1];
  if (total > 0.0) d.EvenEnergyFraction = (sums.Even[0] + sums.Even[1]) / total;
  d.EvenResidualPercent = 100.0 * std::sqrt((sums.Even[0] + sums.Even[1]) / points);
  d.OddResidualPercent = 100.0 * std::sqrt((sums.Odd[0] + sums.Odd[1]) / points);
  d.ResidualSymmetryText = Format(
      "even (common to both sides: pupil, scale, blur, spectrum, detector) %s %% / odd (wavefront-like) %s %% of the "
      "disc level RMS (5 x 5 px smoothed, %d pupil points); even energy fraction %s (interior rho < 0.8: %s, edge "
      "band 0.8..1.1: %s; white noise 0.5)",
      FormatFloat("0.00", d.EvenResidualPercent), FormatFloat("0.00", d.OddResidualPercent), points,
      FormatFloat("0.00", d.EvenEnergyFraction), FormatFloat("0.00", d.EvenInteriorFraction),
      FormatFloat("0.00", d.EvenEdgeFraction));
  if (pupil.Obstruction > 0.0)
    d.ResidualSymmetryText += Format("; the shadow of the obstruction (rho < %s) is in the interior zone",
                                     FormatFloat("0.00", pupil.Obstruction));
}

}  // namespace

void CheckResidualSymmetry(TSolver& solver, const TDoubleVector& coefs, const TPupilModel& pupil,
                           std::int32_t amplitudeOrder, TDiffractionDiagnostics& d) {
  d.EvenEnergyFraction = d.EvenInteriorFraction = d.EvenEdgeFraction = kNaN;
  d.EvenResidualPercent = d.OddResidualPercent = kNaN;
  d.ResidualSymmetryText.clear();
  if (!solver.Propagator || !solver.Objective) return;

  // 1. Smoothed residual maps in units of the disc level.
  double smallestRadius = 0.0;
  const std::vector<TUsedPlane> used = ResidualMaps(solver, coefs, pupil, smallestRadius);
  const bool anyExtra = std::any_of(used.begin(), used.end(), [](const TUsedPlane& u) { return u.Extra; });
  const bool anyIntra = std::any_of(used.begin(), used.end(), [](const TUsedPlane& u) { return !u.Extra; });
  if (!anyExtra || !anyIntra) {
    d.ResidualSymmetryText = "not available (needs defocused discs >= 10 px on both sides of the focus)";
    return;
  }

  // 2. Even and odd parts over the pupil, the log-amplitude sums of the
  // interior and the points of the edge band.
  TAmplitudeSystem amplitude = AmplitudeSystem(amplitudeOrder);
  std::vector<TEdgePoint> edge;
  TZoneSums sums;
  ScanPupil(used, pupil, smallestRadius, amplitude, edge, sums);
  if (sums.Points() < 50) {
    d.ResidualSymmetryText = "not available (too few common valid pupil points)";
    return;
  }

  // 3. Edge defects, the even log-amplitude and the figures.
  FindEdgeDefects(edge, used, solver, pupil, solver.Propagator->GetPlaneCount(), d);
  FitEvenAmplitude(amplitude, sums, d);
  DescribeSymmetry(sums, pupil, d);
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
      // The camera's noise does not follow the weights: the refits take the
      // gain the fit estimated, which spares each its own estimation fit.
      if (d.GainEstimated && plane.Enabled && !(plane.Gain > 0.0) && d.EstimatedGain > 0.0 &&
          std::isfinite(d.EstimatedReadNoise)) {
        plane.Gain = d.EstimatedGain;
        plane.ReadNoise = d.EstimatedReadNoise;
      }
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
