// Plane positions and the pupil from the defocused discs.
#include "DiffractionDiscs.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>

#include "DiffractionPropagator.h"
#include "DiffractionSolver.h"
#include "OrvoText.h"
#include "RoddierCore.h"
#include "RoddierRegistration.h"

namespace {

// Stands for "not measured" in radii and ratios. The tests below are often written as a negated
// comparison, such as !(x >= limit), so that a NaN fails them too and the plane is skipped.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Lower limit in pixels, applied both to the radius predicted from the plane position and, in the
// 1/z fits, to the radius measured in the image. Smaller discs give too few pixels to place the
// edges by fractions of one.
constexpr double kMinDiscPx = 20.0;
constexpr std::int32_t kMinEdgePoints = 120;  // two thirds of the 180 rays

// The disc a measurement can use: measured, valid, enough edge points.
bool MeasureUsableDisc(const TDoubleImage& image, double obstruction, TDiscMeasurement& disc) {
  return MeasureDiscRobust(image, obstruction, disc) && disc.Valid && disc.EdgePoints >= kMinEdgePoints;
}

// Similar triangles: the light cone has the half-width |z| D / (2 f) at the distance |z| from the
// focus, in mm, then um, then pixels of the mean pitch. With z = -2 mm, D = 200 mm, f = 2000 mm
// and a pitch of 5 um this is 0.1 mm, or 20 px, which just reaches kMinDiscPx.
double GeometricDiscRadiusPx(const TMeasurementPlane& plane, const TPupilModel& pupil) {
  const double pitch = 0.5 * (plane.PitchXUm + plane.PitchYUm);
  return std::fabs(plane.PositionMm) * pupil.DiameterMm / (2.0 * pupil.FocalLengthMm) * 1000.0 / pitch;
}

// The model planes: the enabled planes with a known, finite position (the
// plan refuses a plane without one), in their order, with the geometries.
struct TModelPlanes {
  TIntArray Index;  // in the plane array
  TPlaneGeometryArray Geometry;
};

// Index and Geometry are filled in step, so entry k describes planes[Index[k]], and k is also the
// plane number that the propagator takes. Planes at the focus stay in the list; the measuring
// loops skip them later.
TModelPlanes ModelPlanesOf(const TMeasurementPlaneArray& planes) {
  TModelPlanes model;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TMeasurementPlane& plane = planes[i];
    if (!plane.Enabled || !plane.HasPosition || !IsFiniteValue(plane.PositionMm)) continue;
    TPlaneGeometry geometry = PlaneGeometryOf(plane);
    double x = 0.0, y = 0.0;
    // One missing axis coordinate is enough to replace both by the centroid, since a pair mixed
    // from two sources would describe no real point. If the centroid cannot be found, the axis
    // from PlaneGeometryOf stays.
    if ((!IsFiniteValue(plane.AxisX) || !IsFiniteValue(plane.AxisY)) && CentroidAboveBackground(plane.Image, x, y)) {
      geometry.AxisX = x;
      geometry.AxisY = y;
    }
    model.Index.push_back(static_cast<std::int32_t>(i));
    model.Geometry.push_back(geometry);
  }
  return model;
}

std::int32_t EdgeSubsamples(const TDiffractionOptions& options) { return std::max(1, options.PupilEdgeSubsamples); }

// One model of the discs: plan over the aperture of ApertureFrom, the pupil
// that Build makes on the plan's samples, its OPD and the propagator.
struct TDiscModel {
  TPupilModel Pupil;
  TOpdImageRef Opd;
  std::unique_ptr<TMultiPlanePropagator> Propagator;

  TDoubleImage Image(std::int32_t modelPlane) {
    TDoubleImage image;
    Propagator->Simulate(modelPlane, image, Opd, false);
    return image;
  }
};

using TPupilBuilder = std::function<TPupilModel(std::int32_t samples, std::int32_t edgeSubsamples)>;

// The plan comes first because it decides the number of pupil samples, which the caller's builder
// then receives. The OPD follows the pupil because it is sampled on the same grid. On a refused
// plan the function returns false with the reason in message, and model is left as it was.
bool BuildDiscModel(const TModelPlanes& planes, const TDiffractionOptions& options, const TPupilModel& apertureFrom,
                    const TPupilBuilder& build, TDiscModel& model, std::string& message) {
  TPropagationPlan plan;
  if (!PlanPropagation(planes.Geometry, PropagationSettingsOf(options), plan, message,
                       PupilGridDiameterMm(apertureFrom), apertureFrom.FocalLengthMm, apertureFrom.WavelengthNm))
    return false;
  model.Pupil = build(plan.PupilSamples, EdgeSubsamples(options));
  model.Opd = std::make_shared<const TDoubleImage>(ModelOpd(model.Pupil, options));
  model.Propagator = std::make_unique<TMultiPlanePropagator>(model.Pupil, planes.Geometry, plan);
  return true;
}

// Images of the model planes: the planes' own (Data) or the model's; empty
// at z = 0.
std::vector<TDoubleImage> DataImages(const TMeasurementPlaneArray& planes, const TModelPlanes& model) {
  std::vector<TDoubleImage> images(model.Index.size());
  for (std::size_t k = 0; k < images.size(); ++k)
    if (model.Geometry[k].ZMm != 0.0) images[k] = planes[static_cast<std::size_t>(model.Index[k])].Image;
  return images;
}

std::vector<TDoubleImage> ModelImages(TDiscModel& discModel, const TModelPlanes& model) {
  std::vector<TDoubleImage> images(model.Index.size());
  for (std::size_t k = 0; k < images.size(); ++k)
    if (model.Geometry[k].ZMm != 0.0) images[k] = discModel.Image(static_cast<std::int32_t>(k));
  return images;
}

// Detector direction (dx, dy) to pupil coordinates: mirroring, rotation,
// and the inversion of the extra-focal image.
void DetectorToPupil(const TPlaneGeometry& g, double dx, double dy, double& u, double& v) {
  if (g.MirrorX) dx = -dx;
  if (g.MirrorY) dy = -dy;
  const double c = std::cos(g.Rotation), s = std::sin(g.Rotation);
  u = dx * c - dy * s;
  v = dx * s + dy * c;
}

// Intercept at s = 0 of the straight line through (s, h); false for a
// degenerate spread of s.
struct TLineSums {
  double N = 0, S = 0, S2 = 0;
  bool Intercept(double sumH, double sumSH, double& a) const {
    const double det = N * S2 - S * S;
    if (!(std::fabs(det) >= 1e-30)) return false;
    a = (S2 * sumH - S * sumSH) / det;
    return true;
  }
};

// The common shift of the planes (mm) in the position changes that the
// discs ask for: with Dz = (data / model radius - 1) |z| per plane, the
// least-squares fit Dz = sign(z) shift + scale |z|. A common shift of every
// plane is the focus term of the wavefront, and the disc edges of an
// aberrated wavefront (spherical aberration above all) move as if the planes
// had shifted: the fit's wavefront, not the positions, takes it. 0 when the
// planes cannot tell a shift from a scale (one plane, or one |z| on one side).
double CommonShiftMm(const TMeasurementPlaneArray& planes, const std::vector<bool>& counted,
                     const TDoubleVector& dataRadii, const TDoubleVector& modelRadii) {
  double n = 0, s = 0, zz = 0, d = 0, zd = 0;
  for (std::size_t j = 0; j < planes.size(); ++j) {
    if (!counted[j]) continue;
    const double z = planes[j].PositionMm, a = std::fabs(z), sign = z < 0.0 ? -1.0 : 1.0;
    const double change = (dataRadii[j] / modelRadii[j] - 1.0) * a;
    n += 1;
    s += sign * a;
    zz += a * a;
    d += sign * change;
    zd += a * change;
  }
  const double det = n * zz - s * s;
  // The determinant is compared with n zz, so the test does not depend on the size of the
  // positions. It vanishes when the counted planes lie on one side at the same |z|, where shift
  // and scale have the same effect.
  if (!(n >= 2) || !(det > 1e-6 * n * zz)) return 0.0;
  return (zz * d - s * zd) / det;
}

}  // namespace

// Uses the coefficients of an earlier fit when their count matches the mode list of the current
// order. Otherwise the model discs are those of a flat wavefront; a mismatch raises no message,
// because coefficients of another order cannot be assigned to these modes.
TDoubleImage ModelOpd(const TPupilModel& pupil, const TDiffractionOptions& options) {
  if (!options.RemeasureCoefficients.empty()) {
    TIntArray n, m;
    const std::int32_t count = DiffractionModeList(options.Order, n, m);
    if (static_cast<std::size_t>(count) == options.RemeasureCoefficients.size())
      return PupilOpdFromZernike(pupil, n, m, options.RemeasureCoefficients);
  }
  return CreateImage(pupil.Samples, pupil.Samples, 0.0);
}

// Takes the median of three bilinear samples at r - 0.5, r and r + 0.5 px, so that a single hot or
// dead spot does not make a false edge. For 10, 90 and 12 the inner terms are 10 and min(90, 12) =
// 12, and the result is 12. If one of the three cannot be sampled, value is left unchanged.
bool RaySample(const TDoubleImage& image, const TDiscMeasurement& disc, double t, double r, double& value) {
  const double c = std::cos(t), s = std::sin(t);
  double v[3];
  for (int k = 0; k < 3; ++k) {
    const double rr = r + 0.5 * (k - 1);
    if (!SampleBilinear(image, disc.CenterX + rr * c, disc.CenterY + rr * s, v[k])) return false;
  }
  value = std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2]));
  return true;
}

// Walks outward on 180 rays in steps of 0.25 px and records where the brightness rises through
// half the height between background and plateau. A ray without such a crossing adds nothing, so
// radii and angles are parallel but may hold fewer than 180 entries. The walk ends at 95 % of the
// disc radius to keep clear of the outer edge.
void ShadowEdgeRadii(const TDoubleImage& image, const TDiscMeasurement& disc, TDoubleVector& radii,
                     TDoubleVector& angles) {
  radii.clear();
  angles.clear();
  if (!disc.Valid || disc.Radius <= 0.0 || !(disc.Plateau > disc.Background)) return;
  const double h = disc.Background + 0.5 * (disc.Plateau - disc.Background);
  const double r0 = 0.03 * disc.Radius, r1 = 0.95 * disc.Radius;
  for (int k = 0; k < 180; ++k) {
    const double t = 2.0 * std::numbers::pi * k / 180.0;
    bool inside = false;
    double rPrev = 0.0, vPrev = 0.0;
    for (int i = 0;; ++i) {
      const double r = r0 + 0.25 * i;
      if (!(r <= r1)) break;
      double v = 0.0;
      if (!RaySample(image, disc, t, r, v)) break;
      // The ray must first have been dark, otherwise a bright centre without a shadow would count
      // as an edge at the first step.
      if (v < h) {
        inside = true;
      } else if (inside) {
        // Linear interpolation between the last dark and the first bright sample. With h = 50, 40
        // at r = 10.00 and 60 at r = 10.25, the edge lies at 10 + 0.25 * 10 / 20 = 10.125 px.
        radii.push_back(v > vPrev ? rPrev + (r - rPrev) * (h - vPrev) / (v - vPrev) : r);
        angles.push_back(t);
        break;
      }
      rPrev = r;
      vPrev = v;
    }
  }
}

// Needs an edge on at least a third of the rays and otherwise returns NaN, which the caller must
// test. The median keeps a few rays that meet a spider vane or a defect from moving the result.
double ShadowRadius(const TDoubleImage& image, const TDiscMeasurement& disc) {
  TDoubleVector radii, angles;
  ShadowEdgeRadii(image, disc, radii, angles);
  if (radii.size() < 60) return kNaN;
  return SampleMedian(radii);
}

// Seen from a point slightly off its centre, a circle has the edge radius b0 + b1 cos t + b2 sin
// t, where (b1, b2) is the displacement. This holds to first order, so the centre is moved and the
// edges are measured again, four times. The offset is returned in disc radii; dx and dy are
// written on success alone.
bool ShadowCentre(const TDoubleImage& image, const TDiscMeasurement& disc, double& dx, double& dy) {
  if (!disc.Valid || disc.Radius <= 0.0) return false;
  TDiscMeasurement copy = disc;
  for (int iteration = 0; iteration < 4; ++iteration) {
    TDoubleVector radii, angles;
    ShadowEdgeRadii(image, copy, radii, angles);
    if (radii.size() < 120) return false;
    // Sorts a copy, because radii must stay paired with angles for the fit below. Rays more than
    // 30 % away from the middle value are left out, and at least 90 must remain.
    TDoubleVector sorted = radii;
    SortValues(sorted, static_cast<std::int32_t>(sorted.size()));
    const double m = sorted[sorted.size() / 2];
    std::vector<TDoubleVector> a(3, TDoubleVector(3, 0.0));
    TDoubleVector b(3, 0.0);
    int used = 0;
    for (std::size_t i = 0; i < radii.size(); ++i) {
      if (!(std::fabs(radii[i] - m) <= 0.3 * m)) continue;
      const double f[3] = {1.0, std::cos(angles[i]), std::sin(angles[i])};
      for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q) a[p][q] += f[p] * f[q];
        b[p] += f[p] * radii[i];
      }
      ++used;
    }
    if (used < 90 || !SolveLinearSystem(a, b)) return false;
    copy.CenterX += b[1];
    copy.CenterY += b[2];
    // A centre that has wandered more than 0.3 disc radii has followed some other structure, so
    // the measurement is given up before the next pass builds on it.
    if (std::hypot(copy.CenterX - disc.CenterX, copy.CenterY - disc.CenterY) > 0.3 * disc.Radius) return false;
  }
  dx = (copy.CenterX - disc.CenterX) / disc.Radius;
  dy = (copy.CenterY - disc.CenterY) / disc.Radius;
  return true;
}

// An aberration moves the shadow by a distance that hardly depends on z, while the disc grows with
// |z|, so its share of the relative offset varies as 1/z. A real offset of the obstruction is a
// constant share. The intercept at 1/z = 0 therefore separates the two. count receives the discs
// used, even when the result is false.
bool ObstructionOffsetFromImages(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                                 double obstruction, double& ox, double& oy, std::int32_t& count) {
  count = 0;
  TLineSums line;
  double su = 0, sv = 0, ssu = 0, ssv = 0;
  bool intra = false, extra = false;
  for (std::size_t k = 0; k < geometries.size() && k < images.size(); ++k) {
    const TPlaneGeometry& g = geometries[k];
    if (g.ZMm == 0.0 || images[k].Width() == 0) continue;
    TDiscMeasurement disc;
    double dx = 0, dy = 0;
    if (!MeasureUsableDisc(images[k], obstruction, disc) || !(disc.Radius >= kMinDiscPx) ||
        !ShadowCentre(images[k], disc, dx, dy))
      continue;
    double u = 0, v = 0;
    DetectorToPupil(g, dx, dy, u, v);
    // Beyond the focus the rays have crossed and the image is turned by 180 degrees, so the sign
    // is reversed to bring both sides into the same pupil coordinates.
    if (g.ZMm > 0.0) {
      u = -u;
      v = -v;
    }
    const double s = 1.0 / g.ZMm;
    line.N += 1;
    line.S += s;
    line.S2 += s * s;
    su += u;
    sv += v;
    ssu += s * u;
    ssv += s * v;
    (g.ZMm < 0.0 ? intra : extra) = true;
    ++count;
  }
  // With planes on both sides, 1/z has both signs and the intercept lies between the measured
  // points. From one side alone it would be an extrapolation.
  if (!intra || !extra) return false;
  return line.Intercept(su, ssu, ox) && line.Intercept(sv, ssv, oy);
}

// Finds the outer edge on 360 rays, converts the angles to the pupil and fits a radius with
// harmonics m = 0 to 4. The result holds six values, the (c, s) pairs for m = 2, 3 and 4 relative
// to the mean radius, in the layout of TPupilModel::EdgeHarmonics.
bool EdgeHarmonicsOfDisc(const TDoubleImage& image, const TDiscMeasurement& disc, const TPlaneGeometry& geometry,
                         const TDoubleVector& excludedAngles, TDoubleVector& harmonics) {
  if (!disc.Valid || disc.Radius <= 0.0 || !(disc.Plateau > disc.Background)) return false;
  const double h = disc.Background + 0.5 * (disc.Plateau - disc.Background);
  TDoubleVector edgeR, edgeA;
  for (int k = 0; k < 360; ++k) {
    const double t = 2.0 * std::numbers::pi * k / 360.0;
    bool found = false, havePrev = false;
    double rPrev = 0, vPrev = 0, edge = 0;
    for (int i = 0;; ++i) {
      // The search runs inward from outside the disc, so the first rise through h is the outer
      // edge and the structure within the disc is not reached. Samples off the image are passed
      // over rather than ending the ray, since a disc near the border may have its outer samples
      // missing and its edge still visible.
      const double r = 1.4 * disc.Radius - 0.25 * i;
      if (!(r >= 0.6 * disc.Radius)) break;
      double v = 0;
      if (!RaySample(image, disc, t, r, v)) continue;
      if (havePrev && vPrev < h && v >= h) {
        edge = v > vPrev ? rPrev - (rPrev - r) * (h - vPrev) / (v - vPrev) : r;
        found = true;
        break;
      }
      havePrev = true;
      rPrev = r;
      vPrev = v;
    }
    if (!found) continue;
    double u = 0, v = 0;
    DetectorToPupil(geometry, std::cos(t), std::sin(t), u, v);
    double a = std::atan2(v, u);
    if (geometry.ZMm > 0.0) a += std::numbers::pi;
    // cos 0.15 rad: within 0.15 rad of a masked defect.
    const bool excluded = std::any_of(excludedAngles.begin(), excludedAngles.end(),
                                      [a](double e) { return std::cos(a - e) > 0.98877107793604228673; });
    // The angles are compared through the cosine of their difference, which makes values on either
    // side of a full turn count as neighbours: 0.05 and 6.25 rad are about 0.08 rad apart. Here a
    // is already a pupil angle, so the excluded angles must be pupil angles as well.
    if (excluded) continue;
    edgeR.push_back(edge);
    edgeA.push_back(a);
  }
  const std::size_t n = edgeR.size();
  // At least half of the 360 rays must give an edge. Gaps in the angles would let the nine terms
  // of the fit stand in for each other.
  if (n < 180) return false;
  std::vector<bool> active(n, true);
  TDoubleVector c;
  auto terms = [](double a, double f[9]) {
    f[0] = 1.0;
    for (int m = 1; m <= 4; ++m) {
      f[2 * m - 1] = std::cos(m * a);
      f[2 * m] = std::sin(m * a);
    }
  };
  // Three solutions with a rejection of outliers after the first two. The rejection tests the
  // whole set of points against the new curve, so a point dropped earlier can return. The third
  // pass stops after solving, so that c belongs to the points it was fitted to.
  for (int iteration = 0; iteration < 3; ++iteration) {
    std::vector<TDoubleVector> matrix(9, TDoubleVector(9, 0.0));
    c.assign(9, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      if (!active[i]) continue;
      double f[9];
      terms(edgeA[i], f);
      for (int p = 0; p < 9; ++p) {
        for (int q = 0; q < 9; ++q) matrix[p][q] += f[p] * f[q];
        c[p] += f[p] * edgeR[i];
      }
    }
    // c enters as the right-hand side and is read below as the solution, so it has to be refilled
    // in each pass.
    if (!SolveLinearSystem(matrix, c)) return false;
    if (iteration == 2) break;
    TDoubleVector residual(n);
    double sum2 = 0;
    int activeCount = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double f[9];
      terms(edgeA[i], f);
      double model = 0;
      for (int p = 0; p < 9; ++p) model += c[p] * f[p];
      residual[i] = edgeR[i] - model;
      if (active[i]) {
        sum2 += residual[i] * residual[i];
        ++activeCount;
      }
    }
    const double rms = std::sqrt(sum2 / std::max(1, activeCount - 9));
    // The small constant keeps points active when the fit is exact and rms is practically zero;
    // rounding alone would otherwise reject them.
    for (std::size_t i = 0; i < n; ++i) active[i] = std::fabs(residual[i]) <= 3.0 * rms + 1e-9;
  }
  if (!(c[0] > 0.0)) return false;
  // Skips the mean radius and the m = 1 pair, which describes an error of the disc centre and not
  // a shape. Dividing by the mean radius gives relative values: a term of 1 px on a radius of 50
  // px becomes 0.02.
  harmonics.assign(c.begin() + 3, c.end());
  for (double& value : harmonics) value /= c[0];
  return true;
}

// Applies the 1/z fit of ObstructionOffsetFromImages to each of the six harmonics. Astigmatism
// stretches the discs in crossed directions on the two sides of the focus and goes into the slope,
// while a deformation of the pupil itself is common to both sides and stays in the intercept.
bool CommonEdgeHarmonics(const TPlaneGeometryArray& geometries, const std::vector<TDoubleImage>& images,
                         double obstruction, const TDoubleVector& excludedAngles, TDoubleVector& harmonics,
                         std::int32_t& count) {
  count = 0;
  TLineSums line;
  TDoubleVector sh(6, 0.0), ssh(6, 0.0);
  bool intra = false, extra = false;
  for (std::size_t k = 0; k < geometries.size() && k < images.size(); ++k) {
    const TPlaneGeometry& g = geometries[k];
    if (g.ZMm == 0.0 || images[k].Width() == 0) continue;
    TDiscMeasurement disc;
    TDoubleVector h;
    if (!MeasureUsableDisc(images[k], obstruction, disc) || !(disc.Radius >= kMinDiscPx) ||
        !EdgeHarmonicsOfDisc(images[k], disc, g, excludedAngles, h))
      continue;
    const double s = 1.0 / g.ZMm;
    line.N += 1;
    line.S += s;
    line.S2 += s * s;
    for (int i = 0; i < 6; ++i) {
      sh[i] += h[i];
      ssh[i] += s * h[i];
    }
    (g.ZMm < 0.0 ? intra : extra) = true;
    ++count;
  }
  if (!intra || !extra) return false;
  harmonics.assign(6, 0.0);
  for (int i = 0; i < 6; ++i)
    if (!line.Intercept(sh[i], ssh[i], harmonics[i])) return false;
  return true;
}

// The amplitude is the length of the (c, s) pair, and the phase divided by m is the direction of
// one of the m maxima. For m = 2 with c = 0 and s = 0.02 this prints 2.00 % at 45 deg.
std::string HarmonicsText(const TDoubleVector& h) {
  std::vector<std::string> parts;
  for (std::size_t k = 0; k < 3 && 2 * k + 1 < h.size(); ++k) {
    const int m = static_cast<int>(k) + 2;
    parts.push_back(Format("m = %d %s %% at %s deg", m, FormatFloat("0.00", 100.0 * std::hypot(h[2 * k], h[2 * k + 1])),
                           FormatFloat("0", std::atan2(h[2 * k + 1], h[2 * k]) * 180.0 / std::numbers::pi / m)));
  }
  return JoinStrings(parts, ", ");
}

// Compares the disc radius in each usable image with that of a simulated disc at the same
// position. In scale mode the ratios correct workingPlanes and are collected in factors; in check
// mode both keep the given state and the ratios appear in the text and the warning alone. False
// means that no comparison was made, with the reason in text unless the check is off.
bool CheckPositionsAgainstDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                const TDiffractionOptions& options, TMeasurementPlaneArray& workingPlanes,
                                TDoubleVector& dataRadii, TDoubleVector& modelRadii, TDoubleVector& factors,
                                std::string& text, std::string& warning) {
  workingPlanes = planes;
  dataRadii.assign(planes.size(), kNaN);
  modelRadii.assign(planes.size(), kNaN);
  factors.assign(planes.size(), 1.0);
  text.clear();
  warning.clear();
  if (options.DiscScale == dsmOff) return false;
  const bool scale = options.DiscScale == dsmScale;

  std::vector<bool> counted(planes.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const TMeasurementPlane& plane = planes[i];
    if (!plane.Enabled || !plane.HasPosition || plane.PositionMm == 0.0 || !IsFiniteValue(plane.PositionMm) ||
        !(GeometricDiscRadiusPx(plane, pupil) >= kMinDiscPx))
      continue;
    TDiscMeasurement disc;
    if (!MeasureUsableDisc(plane.Image, pupil.Obstruction, disc) || !(disc.Radius > 0.0)) continue;
    dataRadii[i] = disc.Radius;
    counted[i] = any = true;
  }
  if (!any) {
    text = "no defocused disc measurable (radius >= 20 px, edge on >= 2/3 of the rays)";
    return false;
  }

  // The data radii do not depend on the positions and are measured once. The simulated radius is
  // not strictly proportional to |z|, because of diffraction and aberrations, so a second pass
  // repeats the comparison at the corrected positions.
  const int iterations = scale ? 2 : 1;
  double commonShift = 0.0;  // mm, left to the wavefront
  TDoubleVector suggested(planes.size(), 1.0);  // the factors a check finds
  for (int iteration = 0; iteration < iterations; ++iteration) {
    const TModelPlanes model = ModelPlanesOf(workingPlanes);
    TDiscModel discModel;
    std::string message;
    const auto rebuild = [&pupil](std::int32_t s, std::int32_t e) { return RebuildPupilModel(pupil, s, e); };
    if (!BuildDiscModel(model, options, pupil, rebuild, discModel, message)) {
      // The check was not made: the planes keep their given positions.
      workingPlanes = planes;
      modelRadii.assign(planes.size(), kNaN);
      factors.assign(planes.size(), 1.0);
      text = "not checked (" + message + ")";
      return false;
    }
    for (std::size_t k = 0; k < model.Index.size(); ++k) {
      const std::size_t j = static_cast<std::size_t>(model.Index[k]);
      if (!counted[j]) continue;
      const TDoubleImage image = discModel.Image(static_cast<std::int32_t>(k));
      TDiscMeasurement disc;
      if (MeasureDiscRobust(image, pupil.Obstruction, disc) && disc.Valid && disc.Radius > 0.0) {
        modelRadii[j] = disc.Radius;
      } else {
        counted[j] = false;
        modelRadii[j] = kNaN;
      }
    }
    // The shift needs the radii of the whole plane set, so the simulation loop must be complete
    // before any position is changed.
    const double shift = CommonShiftMm(workingPlanes, counted, dataRadii, modelRadii);
    commonShift += shift;
    for (std::size_t j = 0; j < planes.size(); ++j) {
      if (!counted[j]) continue;
      const double z = workingPlanes[j].PositionMm;
      // Removes the part of the ratio that the common shift explains. In the example of 0.95 at -2
      // mm and 1.05 at +2 mm with a shift of 0.1 mm, both factors become 1.00 and the positions
      // stay. Without this step the planes would move and the focus term of the wavefront would be
      // lost.
      const double q = dataRadii[j] / modelRadii[j] - shift / z;  // sign(z) shift / |z|
      if (scale) {
        workingPlanes[j].PositionMm *= q;
        factors[j] *= q;
      } else {
        suggested[j] = q;
      }
    }
  }

  std::vector<std::string> lines;
  double largest = 0.0;
  for (std::size_t j = 0; j < planes.size(); ++j) {
    if (!counted[j] || !IsFiniteValue(modelRadii[j])) continue;
    const double f = scale ? factors[j] : suggested[j];
    largest = std::max(largest, std::fabs(f - 1.0));
    const double z = std::fabs(planes[j].PositionMm);
    lines.push_back(Format("%s: disc radius %s px (data) / %s px (model), %s %%, |z| %s -> %s mm", planes[j].Name,
                           FormatFloat("0.00", dataRadii[j]), FormatFloat("0.00", dataRadii[j] / f),
                           FormatFloat("+0.00;-0.00;0.00", 100.0 * (f - 1.0)), FormatFloat("0.0000", z),
                           FormatFloat("0.0000", z * f)));
    // Replaces the simulated radius of the last pass by the one that matches the reported factor,
    // so that data / model equals f for the caller as well. With 105 px and f = 1.05 this is 100
    // px.
    modelRadii[j] = dataRadii[j] / f;
  }
  // Named when it shows in four decimals.
  const std::string shiftText =
      std::fabs(commonShift) >= 0.00005
          ? Format("; a common shift of %s mm is left to the focus term of the wavefront",
                   FormatFloat("+0.0000;-0.0000;0.0000", commonShift))
          : std::string();
  if (scale) {
    text = "positions scaled to the measured discs (defocus of the wavefront not measured): " +
           JoinStrings(lines, "; ") + shiftText;
  } else {
    text = "positions checked against the measured discs: " + JoinStrings(lines, "; ") + shiftText;
    if (largest > 0.02)
      warning = Format(
          "the discs differ from the model of the given positions by up to %s %% (wrong focuser reading, pixel pitch "
          "or focal length): the wavefront cannot represent it and the joint fit is biased - check the positions or "
          "use DiscScale=scale",
          FormatFloat("0.0", 100.0 * largest));
  }
  // A plane can drop out in the second pass after the first has already scaled it. It gets its
  // given position and the factor 1 back, so that no correction remains without a complete
  // comparison.
  for (std::size_t j = 0; j < planes.size(); ++j)
    if (!counted[j]) {
      factors[j] = 1.0;
      workingPlanes[j].PositionMm = planes[j].PositionMm;
    }
  return true;
}

// The shadow edge in a disc is blurred by diffraction, so its ratio to the disc radius is not the
// obstruction itself. The same measurement on simulated discs gives that bias, and the estimate is
// e * data ratio / model ratio. obstruction keeps the entered value unless scale mode finishes
// both passes.
bool MeasureObstructionFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                 const TDiffractionOptions& options, double& obstruction, double& dataRatio,
                                 std::string& text, std::string& warning) {
  obstruction = pupil.Obstruction;
  dataRatio = kNaN;
  text.clear();
  warning.clear();
  const TDiscScaleMode mode = options.ObstructionFromDiscs;
  if (mode == dsmOff) return false;
  const double entered = pupil.Obstruction;
  double e = entered;
  double modelRatio = kNaN;
  const int iterations = mode == dsmScale && e > 0.0 ? 2 : 1;
  const TModelPlanes model = ModelPlanesOf(planes);
  for (int iteration = 0; iteration < iterations; ++iteration) {
    double sd = 0, rd = 0, sm = 0, rm = 0;
    bool intra = false, extra = false;
    TDiscModel discModel;
    // Without an entered obstruction there is no shadow to simulate, so the propagator stays null
    // and the data alone are examined.
    if (e > 0.0) {
      std::string message;
      const auto shaped = [&pupil, e](std::int32_t s, std::int32_t sub) {
        return CreateShapedPupilModel(s, sub, pupil.EdgeHarmonics, pupil.DiameterMm, e, pupil.FocalLengthMm,
                                      pupil.WavelengthNm, 0.0, 0.0);
      };
      if (!BuildDiscModel(model, options, pupil, shaped, discModel, message)) {
        text = "not measured (" + message + ")";
        return false;
      }
    }
    for (std::size_t k = 0; k < model.Index.size(); ++k) {
      const TMeasurementPlane& plane = planes[static_cast<std::size_t>(model.Index[k])];
      if (plane.PositionMm == 0.0 || !(GeometricDiscRadiusPx(plane, pupil) >= kMinDiscPx)) continue;
      TDiscMeasurement disc;
      if (!MeasureUsableDisc(plane.Image, e, disc)) continue;
      double shadow = ShadowRadius(plane.Image, disc);
      // For an entered obstruction a missing shadow makes the plane unusable. For an obstruction
      // of 0 it is the expected finding and counts as radius 0.
      if (std::isnan(shadow)) {
        if (e > 0.0) continue;
        shadow = 0.0;
      }
      // The simulated disc is checked before the data sums grow, so both ratios rest on the same
      // planes. Dividing sums rather than averaging ratios gives large discs, whose edges are
      // relatively sharper, more weight.
      if (discModel.Propagator) {
        const TDoubleImage image = discModel.Image(static_cast<std::int32_t>(k));
        TDiscMeasurement modelDisc;
        if (!MeasureDiscRobust(image, e, modelDisc) || !modelDisc.Valid) continue;
        const double modelShadow = ShadowRadius(image, modelDisc);
        if (std::isnan(modelShadow)) continue;
        sm += modelShadow;
        rm += modelDisc.Radius;
      }
      sd += shadow;
      rd += disc.Radius;
      (plane.PositionMm < 0.0 ? intra : extra) = true;
    }
    if (!intra || !extra || !(rd > 0.0)) {
      text = "not measured (needs defocused discs >= 20 px with a measurable shadow on both sides of the focus)";
      return false;
    }
    dataRatio = sd / rd;
    if (!(e > 0.0)) {
      text = Format("obstruction 0 entered; shadow in the discs %s", FormatFloat("0.000", dataRatio));
      if (dataRatio > 0.1)
        warning = Format("the discs show a central shadow (ratio %s) but no obstruction is entered",
                         FormatFloat("0.00", dataRatio));
      return true;
    }
    if (!(rm > 0.0)) {
      text = "not measured (no shadow in the model)";
      return false;
    }
    modelRatio = sm / rm;
    if (mode == dsmScale) {
      // With e = 0.30, a data ratio of 0.33 and a model ratio of 0.31 the new value is 0.319, and
      // the second pass simulates discs with it. The limits below refuse values outside 0.02 to
      // 0.8 or more than 0.15 from the entered one.
      e = e * dataRatio / modelRatio;
      if (!(e >= 0.02) || !(e <= 0.8) || !(std::fabs(e - entered) <= 0.15)) {
        warning = Format("obstruction from the discs %s implausible (entered %s) - entered value used",
                         FormatFloat("0.000", e), FormatFloat("0.000", entered));
        text = "measured " + FormatFloat("0.000", e) + ", not used";
        return false;
      }
    }
  }
  if (mode == dsmScale) {
    obstruction = e;
    text = Format("central obstruction from the shadows in the discs %s (entered %s; data %s, model %s of the shadow / "
                  "disc radius)",
                  FormatFloat("0.000", e), FormatFloat("0.000", entered), FormatFloat("0.000", dataRatio),
                  FormatFloat("0.000", modelRatio));
  } else {
    // In check mode the single pass ran with the entered value, so this is the same correction,
    // reported but not applied. The figures 0.30, 0.33 and 0.31 give a difference of 0.019, just
    // below the warning limit.
    const double estimate = entered * dataRatio / modelRatio;
    text = Format("central obstruction entered %s, from the shadows in the discs %s (not used)",
                  FormatFloat("0.000", entered), FormatFloat("0.000", estimate));
    if (std::fabs(estimate - entered) > 0.02)
      warning = Format(
          "the shadows in the discs indicate the obstruction %s, entered %s (the joint fit is sensitive to it) - "
          "check the obstruction or use ObstructionFromDiscs=scale",
          FormatFloat("0.000", estimate), FormatFloat("0.000", entered));
  }
  return true;
}

void MeasureObstructionOffset(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                              const TDiffractionOptions& options, TPupilModel& pupilToUse, std::string& text,
                              std::string& warning) {
  // Set before the first return, so pupilToUse is a complete pupil on every path and the caller
  // can take it over without a status.
  pupilToUse = pupil;
  text.clear();
  warning.clear();
  const TDiscScaleMode mode = options.ObstructionOffsetFromDiscs;
  if (mode == dsmOff || !(pupil.Obstruction > 0.0)) return;
  const TModelPlanes model = ModelPlanesOf(planes);
  double oxData = 0, oyData = 0;
  std::int32_t count = 0;
  if (!ObstructionOffsetFromImages(model.Geometry, DataImages(planes, model), pupil.Obstruction, oxData, oyData,
                                   count)) {
    text = "not measured (needs defocused discs >= 20 px with a shadow on both sides of the focus)";
    return;
  }
  TPupilModel modelPupil = pupil;
  const int iterations = mode == dsmScale ? 2 : 1;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    TDiscModel discModel;
    std::string message;
    const auto rebuild = [&modelPupil](std::int32_t s, std::int32_t e) { return RebuildPupilModel(modelPupil, s, e); };
    // Planning needs the dimensions of the aperture, not a fine mask, so a pupil with 16 samples,
    // the smallest grid accepted, is enough. The builder then makes the real one with the planned
    // sample count.
    if (!BuildDiscModel(model, options, RebuildPupilModel(modelPupil, 16, 1), rebuild, discModel, message)) {
      text = "not measured (" + message + ")";
      return;
    }
    double oxModel = 0, oyModel = 0;
    std::int32_t modelCount = 0;
    if (!ObstructionOffsetFromImages(model.Geometry, ModelImages(discModel, model), pupil.Obstruction, oxModel,
                                     oyModel, modelCount)) {
      text = "not measured (model discs)";
      return;
    }
    // Adds what the simulated discs still lack. If the data show 0.050 and a centred model already
    // shows 0.004 through bias, the offset becomes 0.046; the second pass, run with that offset,
    // corrects the remainder.
    modelPupil.ObstructionOffsetX += oxData - oxModel;
    modelPupil.ObstructionOffsetY += oyData - oyModel;
    if (std::hypot(modelPupil.ObstructionOffsetX, modelPupil.ObstructionOffsetY) > 0.2) {
      text = "implausible, not used";
      warning = "offset of the obstruction from the discs above 20 % of the pupil radius - centred obstruction used";
      return;
    }
  }
  const double d = std::hypot(modelPupil.ObstructionOffsetX, modelPupil.ObstructionOffsetY);
  const std::string base =
      Format("offset of the obstruction %s %% of the pupil radius at %s deg (%d discs)", FormatFloat("0.00", 100.0 * d),
             FormatFloat("0", std::atan2(modelPupil.ObstructionOffsetY, modelPupil.ObstructionOffsetX) * 180.0 /
                                  std::numbers::pi),
             count);
  if (mode == dsmScale) {
    if (d < 0.02) {
      text = base + ", below 2 % - centred obstruction used";
    } else {
      // The working pupil returns to the caller's sample count, since the grid planned for the
      // discs serves this measurement alone.
      pupilToUse = RebuildPupilModel(modelPupil, pupil.Samples, 1);
      text = base + ", used";
    }
  } else {
    text = base + " (not used)";
    if (d > 0.02) warning = base + ": the joint fit turns it into coma; use ObstructionOffsetFromDiscs=scale";
  }
}

// Starts from a circular pupil and corrects the harmonics by data minus model, which removes what
// diffraction and the assumed wavefront add to the disc edges. harmonics is filled in scale mode
// alone: a check returns true with it empty, so the caller must test for that.
bool MeasurePupilEdgeFromDiscs(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                               const TDiffractionOptions& options, TDoubleVector& harmonics, std::string& text,
                               std::string& warning) {
  harmonics.clear();
  text.clear();
  warning.clear();
  const TDiscScaleMode mode = options.PupilShapeFromDiscs;
  if (mode == dsmOff) return false;
  const TModelPlanes model = ModelPlanesOf(planes);
  TDoubleVector data;
  std::int32_t count = 0;
  if (!CommonEdgeHarmonics(model.Geometry, DataImages(planes, model), pupil.Obstruction, options.MaskedDefectAngles,
                           data, count)) {
    text = "not measured (needs defocused discs >= 20 px on both sides of the focus)";
    return false;
  }
  TDoubleVector c(6, 0.0);
  const int iterations = mode == dsmScale ? 2 : 1;
  for (int iteration = 0; iteration < iterations; ++iteration) {
    // c is captured by reference, so the second pass builds the pupil with the harmonics corrected
    // by the first.
    const auto shaped = [&pupil, &c](std::int32_t s, std::int32_t sub) {
      return CreateShapedPupilModel(s, sub, c, pupil.DiameterMm, pupil.Obstruction, pupil.FocalLengthMm,
                                    pupil.WavelengthNm, 0.0, 0.0);
    };
    TDiscModel discModel;
    std::string message;
    if (!BuildDiscModel(model, options, shaped(16, 1), shaped, discModel, message)) {
      text = "not measured (" + message + ")";
      return false;
    }
    TDoubleVector modelHarmonics;
    std::int32_t modelCount = 0;
    // The masked angles are left out of the simulated discs too, so that gaps in the ray coverage
    // affect both fits alike and cancel in the difference.
    if (!CommonEdgeHarmonics(model.Geometry, ModelImages(discModel, model), pupil.Obstruction,
                             options.MaskedDefectAngles, modelHarmonics, modelCount)) {
      text = "not measured (model discs)";
      return false;
    }
    for (int i = 0; i < 6; ++i) c[i] = (mode == dsmScale ? c[i] : 0.0) + data[i] - modelHarmonics[i];
  }
  double largest = 0.0;
  for (int k = 0; k < 3; ++k) largest = std::max(largest, std::hypot(c[2 * k], c[2 * k + 1]));
  if (mode == dsmScale) {
    // The limit applies to the amplitude of the strongest harmonic. A deformation above 10 % of
    // the radius is refused and the harmonics stay empty.
    if (largest <= 0.1) {
      harmonics = c;
      text = Format("pupil edge from the %d defocused discs (common edge harmonics, model bias removed): %s", count,
                    HarmonicsText(c));
      return true;
    }
    warning = "pupil edge shape from the discs implausible (" + HarmonicsText(c) + ") - circular pupil used";
    text = "measured " + HarmonicsText(c) + ", not used";
    return false;
  }
  text = Format("common deformation of the disc edges (%d discs, vs a circular pupil): %s (not used)", count,
                HarmonicsText(c));
  if (largest > 0.01)
    warning = Format(
        "the disc edges share a deformation up to %s %% (shape of the projected pupil: vignetting, stop, tilted "
        "detector or processing) that a circular pupil cannot represent - the joint fit turns it into harmonic modes "
        "(astigmatism, trefoil); use PupilShapeFromDiscs=scale",
        FormatFloat("0.0", 100.0 * largest));
  return true;
}

namespace {

// Runs one measurement of the pupil step: a model error becomes the text
// "not measured (" + message + ")"; the stop request passes.
void Guarded(std::string& text, std::string& warning, const std::function<void()>& measure) {
  try {
    // measure writes to the same text and warning that the handlers change. A warning set before
    // the failure is cleared, because it would belong to an unfinished measurement. The stop
    // request has its own handler first, so that the general one does not turn it into text.
    measure();
  } catch (const EDiffractionCancelled&) {
    throw;
  } catch (const std::exception& error) {
    text = std::string("not measured (") + error.what() + ")";
    warning.clear();
  }
}

}  // namespace

// Runs the three measurements in a fixed order, each on the pupil left by the one before. The
// obstruction comes first because the later disc measurements use it, and the offset last because
// the first two steps rebuild the pupil with a centred obstruction and would discard it. A failed
// step leaves the pupil of the previous step in place.
void MeasurePupilFromDiscs(const TPupilModel& givenPupil, TPupilMeasurementState& state) {
  static const TMeasurementPlaneArray noPlanes;
  const TMeasurementPlaneArray& planes = state.Planes ? *state.Planes : noPlanes;
  const TDiffractionOptions& options = state.Options;
  state.Pupil = givenPupil;
  state.ObstructionText.clear();
  state.ObstructionWarning.clear();
  if (options.ObstructionFromDiscs != dsmOff)
    Guarded(state.ObstructionText, state.ObstructionWarning, [&] {
      ReportDiffractionStep("measuring the central obstruction in the discs ...");
      double obstruction = givenPupil.Obstruction, ratio = kNaN;
      MeasureObstructionFromDiscs(planes, givenPupil, options, obstruction, ratio, state.ObstructionText,
                                  state.ObstructionWarning);
      // The exact comparison works because a refused or failed measurement hands back the entered
      // value itself, so the pupil is rebuilt only for a real change.
      if (options.ObstructionFromDiscs == dsmScale && obstruction != givenPupil.Obstruction)
        state.Pupil = CreateShapedPupilModel(givenPupil.Samples, 1, givenPupil.EdgeHarmonics, givenPupil.DiameterMm,
                                             obstruction, givenPupil.FocalLengthMm, givenPupil.WavelengthNm, 0.0, 0.0);
    });

  state.EdgeText.clear();
  state.EdgeWarning.clear();
  if (options.PupilShapeFromDiscs != dsmOff)
    Guarded(state.EdgeText, state.EdgeWarning, [&] {
      ReportDiffractionStep("measuring the shape of the pupil edge in the discs ...");
      TDoubleVector harmonics;
      const bool ok =
          MeasurePupilEdgeFromDiscs(planes, state.Pupil, options, harmonics, state.EdgeText, state.EdgeWarning);
      if (ok && options.PupilShapeFromDiscs == dsmScale && !harmonics.empty()) {
        // p refers to the pupil that is being replaced. Its values are read while the new model is
        // built, before the assignment overwrites them.
        const TPupilModel& p = state.Pupil;
        state.Pupil = CreateShapedPupilModel(p.Samples, 1, harmonics, p.DiameterMm, p.Obstruction, p.FocalLengthMm,
                                             p.WavelengthNm, 0.0, 0.0);
      }
    });

  state.OffsetText.clear();
  state.OffsetWarning.clear();
  // Tests the pupil as it stands now, with an obstruction the first step may have changed; without
  // a shadow there is nothing to locate.
  if (options.ObstructionOffsetFromDiscs != dsmOff && state.Pupil.Obstruction > 0.0)
    Guarded(state.OffsetText, state.OffsetWarning, [&] {
      ReportDiffractionStep("measuring the offset of the obstruction in the discs ...");
      TPupilModel pupilToUse;
      MeasureObstructionOffset(planes, state.Pupil, options, pupilToUse, state.OffsetText, state.OffsetWarning);
      state.Pupil = std::move(pupilToUse);
    });
}
