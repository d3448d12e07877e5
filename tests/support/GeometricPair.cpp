#include "GeometricPair.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "SyntheticWavefront.h"

namespace {

double WaveAt(const std::vector<TPairZernikeTerm>& terms, double x, double y) {
  double w = 0;
  for (const TPairZernikeTerm& t : terms) w += t.Nm * HandZernike(t.N, t.M, x, y, 0.0, 0.0, 1.0);
  return w;
}

struct TDerivatives {
  double Gx, Gy, Hxx, Hyy, Hxy;  // nm per unit of rho (squared)
};

// Central differences of the polynomial wavefront; the step keeps the
// rounding error of the second differences below 1e-6 nm.
TDerivatives DerivativesAt(const std::vector<TPairZernikeTerm>& terms, double x, double y) {
  const double h = 1e-4;
  const double c = WaveAt(terms, x, y);
  const double xp = WaveAt(terms, x + h, y), xm = WaveAt(terms, x - h, y);
  const double yp = WaveAt(terms, x, y + h), ym = WaveAt(terms, x, y - h);
  TDerivatives d;
  d.Gx = (xp - xm) / (2 * h);
  d.Gy = (yp - ym) / (2 * h);
  d.Hxx = (xp - 2 * c + xm) / (h * h);
  d.Hyy = (yp - 2 * c + ym) / (h * h);
  d.Hxy = (WaveAt(terms, x + h, y + h) - WaveAt(terms, x + h, y - h) - WaveAt(terms, x - h, y + h) +
           WaveAt(terms, x - h, y - h)) /
          (4 * h * h);
  return d;
}

// The pupil point rho with rho + s k grad W(rho) = q (q and rho in disc
// radii) and the Jacobian determinant of the map there; false where the map
// folds.
// Damped Newton with the Jacobian of every step, from (x, y).
bool PreimageDamped(const std::vector<TPairZernikeTerm>& terms, double k, double s, double qx, double qy, double& x,
                    double& y, double& det) {
  auto residual = [&](double px, double py, double& fx, double& fy) {
    const TDerivatives d = DerivativesAt(terms, px, py);
    fx = px + s * k * d.Gx - qx;
    fy = py + s * k * d.Gy - qy;
    return d;
  };
  for (int it = 0; it < 200; ++it) {
    double fx, fy;
    const TDerivatives d = residual(x, y, fx, fy);
    const double a = 1 + s * k * d.Hxx, e = 1 + s * k * d.Hyy, b = s * k * d.Hxy;
    det = a * e - b * b;
    if (!(det > 0)) return false;
    const double dx = (e * fx - b * fy) / det, dy = (a * fy - b * fx) / det;
    const double norm = std::hypot(fx, fy);
    double t = 1;
    for (;;) {
      double gx, gy;
      residual(x - t * dx, y - t * dy, gx, gy);
      if (std::hypot(gx, gy) < norm || t < 1e-6) break;
      t *= 0.5;
    }
    x -= t * dx;
    y -= t * dy;
    if (t * (std::fabs(dx) + std::fabs(dy)) < 1e-13) break;
  }
  const TDerivatives d = DerivativesAt(terms, x, y);
  det = (1 + s * k * d.Hxx) * (1 + s * k * d.Hyy) - (s * k * d.Hxy) * (s * k * d.Hxy);
  return det > 0;
}

bool Preimage(const std::vector<TPairZernikeTerm>& terms, double k, double s, double qx, double qy, double& x,
              double& y, double& det) {
  // Start from the inverse to first order; Newton steps with the Jacobian
  // of the start (it changes little over the remaining step). Where that
  // does not settle, or the map folds on the way (the polynomial continued
  // beyond the rim can fold), damped Newton from the start clipped to the
  // pupil.
  const TDerivatives d0 = DerivativesAt(terms, qx, qy);
  const double x0 = qx - s * k * d0.Gx, y0 = qy - s * k * d0.Gy;
  x = x0;
  y = y0;
  const TDerivatives d = DerivativesAt(terms, x, y);
  const double a = 1 + s * k * d.Hxx, e = 1 + s * k * d.Hyy, b = s * k * d.Hxy;
  det = a * e - b * b;
  bool settled = false;
  const double h = 1e-4;
  for (int it = 0; det > 0 && it < 30 && !settled; ++it) {
    const double gx = (WaveAt(terms, x + h, y) - WaveAt(terms, x - h, y)) / (2 * h);
    const double gy = (WaveAt(terms, x, y + h) - WaveAt(terms, x, y - h)) / (2 * h);
    const double fx = x + s * k * gx - qx, fy = y + s * k * gy - qy;
    const double dx = (e * fx - b * fy) / det, dy = (a * fy - b * fx) / det;
    x -= dx;
    y -= dy;
    settled = std::fabs(dx) + std::fabs(dy) < 1e-13;
  }
  if (settled) {
    const TDerivatives f = DerivativesAt(terms, x, y);
    det = (1 + s * k * f.Hxx) * (1 + s * k * f.Hyy) - (s * k * f.Hxy) * (s * k * f.Hxy);
    if (det > 0) return true;
  }
  const double r0 = std::hypot(x0, y0);
  x = r0 > 1 ? x0 / r0 : x0;
  y = r0 > 1 ? y0 / r0 : y0;
  return PreimageDamped(terms, k, s, qx, qy, x, y, det);
}

// Intensity per unit of DiscLevel at the detector point q: 1 / det J at its
// pupil point, 0 when that lies outside the pupil or in its obstruction.
double IntensityAt(const std::vector<TPairZernikeTerm>& terms, double k, double s, double qx, double qy,
                   double obstruction) {
  double x, y, det;
  const bool ok = Preimage(terms, k, s, qx, qy, x, y, det);
  if (x * x + y * y > 1.0) return 0.0;  // also a fold beyond the rim: no light comes from there
  if (ok && x * x + y * y < obstruction * obstruction) return 0.0;
  if (!ok) throw std::runtime_error("GeometricPairPlane: the ray map folds (caustic)");
  return 1.0 / det;
}

// The exact aplanatic trace: the detector point, in units of the paraxial
// disc radius and shown the same way round in both planes, of the ray from
// the pupil point (x, y). NA = D / (2 f); the paraxial limit is (x, y) +
// s grad W / (2 W020) with W020 = dz NA^2 / 2, as in the paraxial bench.
void ExactRayPoint(const std::vector<TPairZernikeTerm>& terms, double na, double dzNm, double fNm, double s, double x,
                   double y, double& qx, double& qy) {
  const double rho = std::hypot(x, y);
  const double sinT = rho * na, cosT = std::sqrt(std::max(0.0, 1.0 - sinT * sinT));
  const double cx = rho > 0 ? x / rho : 1.0, cy = rho > 0 ? y / rho : 0.0;
  // The sphere point about the focus and the unaberrated direction to it.
  const double px = fNm * sinT * cx, py = fNm * sinT * cy, pz = -fNm * cosT;
  double ux = -sinT * cx, uy = -sinT * cy, uz = cosT;
  // The slope of W along the sphere: d(rho)/d(theta) = cos(theta) / NA
  // radially, rho NA f per radian of azimuth; the ray tilts towards -grad W
  // (the sign convention of the paraxial bench).
  const TDerivatives d = DerivativesAt(terms, x, y);
  const double dRho = d.Gx * cx + d.Gy * cy;           // dW / d|rho|
  const double dPhi = rho * (-d.Gx * cy + d.Gy * cx);  // dW / d(phi)
  const double radial = dRho * cosT / (na * fNm);
  const double azimuthal = rho > 0 ? dPhi / (rho * na * fNm) : 0.0;
  // Unit vectors along increasing theta (outwards and towards +z) and phi.
  const double ex = cosT * cx, ey = cosT * cy, ez = sinT;
  ux -= radial * ex - azimuthal * cy;
  uy -= radial * ey + azimuthal * cx;
  uz -= radial * ez;
  const double norm = std::sqrt(ux * ux + uy * uy + uz * uz);
  ux /= norm;
  uy /= norm;
  uz /= norm;
  const double plane = s * dzNm;  // INTRA before the focus
  const double t = (plane - pz) / uz;
  const double lx = px + t * ux, ly = py + t * uy;
  // Behind the focus the image is point-reflected; both shown as INTRA,
  // the way round the pupil is.
  const double scale = -s / (dzNm * na);
  qx = lx * scale;
  qy = ly * scale;
}

// The pupil point of the detector point q under the exact map, by Newton's
// method with a numerical Jacobian from the paraxial start; false when it
// does not settle or the map folds.
bool ExactPreimage(const std::vector<TPairZernikeTerm>& terms, double na, double dzNm, double fNm, double s,
                   double qx, double qy, double& x, double& y, double& det) {
  // The unaberrated exact map is q = rho / cos(theta): start from its inverse.
  const double q = std::hypot(qx, qy);
  const double r = q / std::sqrt(1.0 + q * q * na * na);
  x = q > 0 ? qx / q * r : 0.0;
  y = q > 0 ? qy / q * r : 0.0;
  const double h = 1e-6;
  for (int it = 0; it < 60; ++it) {
    double fx, fy, ax, ay, bx, by;
    ExactRayPoint(terms, na, dzNm, fNm, s, x, y, fx, fy);
    ExactRayPoint(terms, na, dzNm, fNm, s, x + h, y, ax, ay);
    ExactRayPoint(terms, na, dzNm, fNm, s, x, y + h, bx, by);
    const double j11 = (ax - fx) / h, j21 = (ay - fy) / h, j12 = (bx - fx) / h, j22 = (by - fy) / h;
    det = j11 * j22 - j12 * j21;
    if (!(det > 0)) return false;
    const double rx = fx - qx, ry = fy - qy;
    const double dx = (j22 * rx - j12 * ry) / det, dy = (j11 * ry - j21 * rx) / det;
    x -= dx;
    y -= dy;
    if (std::fabs(dx) + std::fabs(dy) < 1e-12) {
      double gx, gy, cx2, cy2, ex2, ey2;
      ExactRayPoint(terms, na, dzNm, fNm, s, x - h, y, gx, gy);
      ExactRayPoint(terms, na, dzNm, fNm, s, x + h, y, cx2, cy2);
      ExactRayPoint(terms, na, dzNm, fNm, s, x, y - h, ex2, ey2);
      double ux2, uy2;
      ExactRayPoint(terms, na, dzNm, fNm, s, x, y + h, ux2, uy2);
      det = ((cx2 - gx) * (uy2 - ey2) - (ux2 - ex2) * (cy2 - gy)) / (4 * h * h);
      return det > 0;
    }
  }
  return false;
}

}  // namespace

namespace {

double ExactIntensityAt(const TGeometricPairSetup& setup, int s, double qx, double qy) {
  const TRoddierInstrument& ins = setup.Instrument;
  const double na = ins.ApertureMm / (2 * ins.FocalLengthMm);
  double x, y, det;
  const bool ok = ExactPreimage(setup.Terms, na, ins.DefocusMm * 1e6, ins.FocalLengthMm * 1e6, s, qx, qy, x, y, det);
  const double r2 = x * x + y * y;
  if (r2 > 1.0 || (ok && r2 < setup.Obstruction * setup.Obstruction)) return 0.0;
  if (!ok) throw std::runtime_error("GeometricPairPlane: the exact ray map folds (caustic)");
  return 1.0 / det;
}

}  // namespace

TDoubleImage GeometricPairPlane(const TGeometricPairSetup& setup, int s) {
  const TRoddierInstrument& ins = setup.Instrument;
  const double radius = SimulatedDiscRadiusPx(ins);
  const double fRatio = ins.FocalLengthMm / ins.ApertureMm;
  const double w020 = ins.DefocusMm * 1e6 / (8 * fRatio * fRatio);
  if (!(radius > 0) || !(w020 > 0) || setup.Size < 8) throw std::invalid_argument("GeometricPairPlane: geometry");
  const double k = 1.0 / (2.0 * w020);
  const double c = (setup.Size - 1) / 2.0;

  // Light lands no farther out than the largest ray shift on the rim.
  double shift = 0;
  for (int i = 0; i < 90; ++i) {
    const double t = 2 * M_PI * i / 90;
    const TDerivatives d = DerivativesAt(setup.Terms, std::cos(t), std::sin(t));
    shift = std::max(shift, k * std::hypot(d.Gx, d.Gy) * radius);
  }
  // The exact disc is wider by 1 / cos of the rim angle.
  const double na = ins.ApertureMm / (2 * ins.FocalLengthMm);
  const double widen = setup.ExactRays ? 1.0 / std::sqrt(std::max(1e-6, 1.0 - na * na)) : 1.0;
  const double reachPx = widen * (radius + shift) + 3;
  // A pixel whose centre comes from within 1.5 px (on the detector) of the
  // rim gets the fine subsamples; the rest is smooth, or dark beyond the
  // rim (a pixel reaches 0.71 px from its centre).
  const double near = 1.5 / radius;
  TDoubleImage image(setup.Size, setup.Size, setup.Background);
  for (int y = 0; y < setup.Size; ++y)
    for (int x = 0; x < setup.Size; ++x) {
      if (std::hypot(x - c, y - c) > reachPx) continue;
      double px, py, det;
      const bool ok =
          setup.ExactRays
              ? ExactPreimage(setup.Terms, na, ins.DefocusMm * 1e6, ins.FocalLengthMm * 1e6, s, (x - c) / radius,
                              (y - c) / radius, px, py, det)
              : Preimage(setup.Terms, k, s, (x - c) / radius, (y - c) / radius, px, py, det);
      const double rho = std::hypot(px, py);
      const double reach = ok ? near / std::sqrt(det) : near;  // one detector px spans 1 / sqrt(det) px of pupil
      if (ok && rho > 1.0 + reach) continue;
      const bool edge =
          !ok || std::fabs(rho - 1.0) <= reach || (setup.Obstruction > 0 && std::fabs(rho - setup.Obstruction) <= reach);
      const int sub = std::max(1, edge ? setup.EdgeSubsamples : setup.InteriorSubsamples);
      double sum = 0;
      for (int j = 0; j < sub; ++j)
        for (int i = 0; i < sub; ++i) {
          const double u = x - 0.5 + (i + 0.5) / sub, v = y - 0.5 + (j + 0.5) / sub;
          sum += setup.ExactRays ? ExactIntensityAt(setup, s, (u - c) / radius, (v - c) / radius)
                                 : IntensityAt(setup.Terms, k, s, (u - c) / radius, (v - c) / radius, setup.Obstruction);
        }
      image[y][x] = setup.Background + setup.DiscLevel * sum / (sub * sub);
    }
  return image;
}
