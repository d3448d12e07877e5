/*
 * Computes Ronchigrams by tracing one ray per pupil point to the grating and reading the
 * transmission where it lands. Two routes meet in RonchiGratingCoordinate and RonchiTransmission:
 * SimulateRonchigramFromMap takes slopes from a sampled map, while SimulateRonchigram sums
 * analytic Zernike slopes. Both convert their slopes to a plain ratio (mm per mm) before the ray
 * step and run RonchiInputProblem first, because later divisions rely on a positive aperture and
 * focal length. Nothing is shared between calls, and a picture is handed out only once it is
 * complete.
 */
#include "RonchiForward.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "OrvoText.h"
#include "RoddierCore.h"

// The checks run in order and the first failure is the one reported. Keeping the distance strictly
// below the focal length keeps f + d positive in RonchiGratingCoordinate, so the lever arm of the
// slope cannot vanish or change sign.
std::string RonchiInputProblem(const TRonchiOptics& optics, const TRonchiGrating& grating) {
  if (optics.ApertureMm <= 0) return "Aperture must be greater than zero.";
  if (optics.FocalLengthMm <= 0) return "Focal length must be greater than zero.";
  if (optics.Obstruction < 0 || optics.Obstruction > 0.95) return "Obstruction must be between 0 and 0.95.";
  if (grating.LinesPerMm <= 0) return "Grating density must be greater than zero.";
  if (std::fabs(grating.DistanceMm) >= optics.FocalLengthMm)
    return "Grating distance from focus must be smaller than the focal length.";
  return "";
}

// With f = 1000, d = -2.5, no slope and no rotation, the pupil edge x = 100 mm lands at 0.25 mm,
// which is 2.5 periods of a 10 lines/mm grating.
double RonchiGratingCoordinate(const TRonchiOptics& optics, const TRonchiGrating& grating, double x, double y,
                               double sx, double sy) {
  const double f = optics.FocalLengthMm, d = grating.DistanceMm, k = RonchiPassFactor(optics);
  const double theta = grating.RotationDeg * M_PI / 180;
  // The geometric image of the pupil at the grating (inverted beyond the
  // focus) plus the transverse ray error over the distance from the pupil.
  const double xg = -(d / f) * x - (f + d) * k * sx;
  const double yg = -(d / f) * y - (f + d) * k * sy;
  // Only the component along the grating's normal matters, since moving along a line changes
  // nothing. The offset is subtracted after the rotation, so it is measured across the lines at
  // any angle.
  return xg * std::cos(theta) + yg * std::sin(theta) - grating.OffsetMm;
}

// Whole values of U are the middle of a bright bar in every profile, so switching profile does not
// shift the pattern. The sine profile ignores the softness.
double RonchiTransmission(double u, TRonchiProfile profile, double softness) {
  if (profile == rpSine) return 0.5 + 0.5 * std::cos(2 * M_PI * u);
  if (softness <= 0.002) {
    // Subtracting the floor gives a fraction in [0, 1) for negative phases too: u = -0.1 becomes
    // 0.9 and is bright.
    const double f = u - std::floor(u);
    return f < 0.25 || f >= 0.75 ? 1.0 : 0.0;
  }
  // Square wave blurred by a Gaussian: its odd harmonics, each damped.
  double sum = 0;
  // The damping grows with the square of k, so few terms are needed for soft edges: at softness
  // 0.08 the loop stops at k = 13 after six terms. Just above the hard-bar limit of 0.002 it runs
  // to the cap of 401.
  for (int k = 1; k <= 401; k += 2) {
    const double a = std::exp(-2 * (M_PI * k * softness) * (M_PI * k * softness));
    if (a < 1e-7) break;
    const double term = (a / k) * std::cos(2 * M_PI * k * u);
    // Signs alternate over the odd harmonics: plus for k = 1, minus for 3, plus for 5.
    sum += ((k - 1) / 2) % 2 == 0 ? term : -term;
  }
  // The cut-off series can overshoot slightly next to an edge, hence the clamp.
  return std::clamp(0.5 + (2 / M_PI) * sum, 0.0, 1.0);
}

// The outputs are replaced before the map is read, so neither may be the map itself.
void RonchiMapGradient(const TDoubleImage& map, const TByteMask& mask, TDoubleImage& gx, TDoubleImage& gy) {
  const int w = map.Width(), h = map.Height();
  gx = CreateImage(w, h, 0.0);
  gy = CreateImage(w, h, 0.0);
  // The mask may be smaller than the map; its bounds are tested before it is indexed, and pixels
  // it does not cover count as outside.
  auto inside = [&](int x, int y) {
    return x >= 0 && x < w && y >= 0 && y < h && y < mask.Height() && x < mask.Width() && mask[y][x] != 0;
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!inside(x, y)) continue;
      const bool l = inside(x - 1, y), r = inside(x + 1, y), u = inside(x, y - 1), d = inside(x, y + 1);
      // A neighbour outside the pupil is never read, so fill values there cannot create a false
      // slope at the rim. Neighbours of 10 and 14 nm give 2 nm per pixel.
      if (l && r)
        gx[y][x] = (map[y][x + 1] - map[y][x - 1]) / 2;
      else if (r)
        gx[y][x] = map[y][x + 1] - map[y][x];
      else if (l)
        gx[y][x] = map[y][x] - map[y][x - 1];
      if (u && d)
        gy[y][x] = (map[y + 1][x] - map[y - 1][x]) / 2;
      else if (d)
        gy[y][x] = map[y + 1][x] - map[y][x];
      else if (u)
        gy[y][x] = map[y][x] - map[y - 1][x];
    }
}

bool RonchiMaskPupil(const TByteMask& mask, double& centerX, double& centerY, double& radiusPx) {
  centerX = centerY = radiusPx = 0;
  int x0 = std::numeric_limits<int>::max(), x1 = -1, y0 = std::numeric_limits<int>::max(), y1 = -1;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x] != 0) {
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y);
      }
  // x1 keeps its start value of -1 only when no mask pixel was found; the outputs are then still
  // 0.
  if (x1 < 0) return false;
  centerX = (x0 + x1) / 2.0;
  centerY = (y0 + y1) / 2.0;
  // The span runs between pixel centres, so half a pixel is added to reach the outer pixel edge:
  // columns 10 to 110 give centre 60 and radius 50.5.
  radiusPx = std::max(x1 - x0, y1 - y0) / 2.0 + 0.5;
  return true;
}

// The mask alone decides which pixels are lit; the obstruction is checked for range but cuts
// nothing out here. Pixels outside the mask keep the background level.
bool SimulateRonchigramFromMap(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                               const TByteMask& mask, double centerX, double centerY, double radiusPx,
                               double background, double contrast, TDoubleImage& intensity, std::string& problem) {
  intensity.Clear();
  problem = RonchiInputProblem(optics, grating);
  if (problem.empty() && (map.Width() == 0 || map.Height() == 0 || mask.Height() != map.Height() || radiusPx <= 0))
    problem = "Invalid wavefront map for the Ronchigram.";
  if (!problem.empty()) return false;
  TDoubleImage gx, gy;
  RonchiMapGradient(map, mask, gx, gy);
  const double q = radiusPx / (optics.ApertureMm / 2);  // pixels per mm
  const int w = map.Width(), h = map.Height();
  TDoubleImage out = CreateImage(w, h, background);
  const int cols = std::min(w, mask.Width());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < cols; ++x) {
      if (mask[y][x] == 0) continue;
      // Slopes in nm per pixel times pixels per mm give nm per mm, and 1e-6 turns that into mm per
      // mm. At 2.4 pixels per mm, 5 nm per pixel becomes 1.2e-5, which moves the ray by about
      // 0.012 mm at a focal length of 1000 mm.
      const double sx = gx[y][x] * q * 1e-6, sy = gy[y][x] * q * 1e-6;
      const double u = RonchiGratingCoordinate(optics, grating, (x - centerX) / q, (y - centerY) / q, sx, sy);
      out[y][x] = RonchiTransmission(u * grating.LinesPerMm, grating.Profile, grating.Softness) * contrast + background;
    }
  intensity = std::move(out);
  return true;
}

bool RonchigramFromWavefrontMap(const TRonchiOptics& optics, const TRonchiGrating& grating, const TDoubleImage& map,
                                const TByteMask& mask, TDoubleImage& intensity, std::string& problem) {
  intensity.Clear();
  problem.clear();
  double cx = 0, cy = 0, r = 0;
  if (mask.Height() == map.Height() && RonchiMaskPupil(mask, cx, cy, r))
    return SimulateRonchigramFromMap(optics, grating, map, mask, cx, cy, r, 0, 1, intensity, problem);
  problem = "The pupil mask is empty.";
  return false;
}

// Below 2 the result is 1. The modal form needs at most 12! = 479001600, which a double holds
// exactly.
double RonchiFactorial(std::int32_t n) {
  double f = 1;
  for (std::int32_t i = 2; i <= n; ++i) f *= i;
  return f;
}

// Sums the explicit series for R and, from the same coefficients, its derivative. For n = 2, m = 0
// the terms are 2 rho^2 and -1, so dr is 4 rho. An impossible pair of indices leaves all three at
// 0.
void RonchiRadialPolynomial(std::int32_t n, std::int32_t m, double rho, double& r, double& dr, double& rOverRho) {
  r = dr = rOverRho = 0;
  m = std::abs(m);
  if (n < m || (n - m) % 2 != 0) return;
  for (int s = 0; s <= (n - m) / 2; ++s) {
    const double c = (s % 2 == 0 ? 1 : -1) * RonchiFactorial(n - s) /
                     (RonchiFactorial(s) * RonchiFactorial((n + m) / 2 - s) * RonchiFactorial((n - m) / 2 - s));
    const int p = n - 2 * s;
    r += c * std::pow(rho, p);
    // The constant term is skipped to avoid a negative power at rho = 0. It occurs only for m = 0,
    // where rOverRho therefore lacks it, but there the angular derivative that multiplies rOverRho
    // is 0.
    if (p > 0) {
      dr += c * p * std::pow(rho, p - 1);
      rOverRho += c * std::pow(rho, p - 1);
    }
  }
}

void RonchiZernikeValueGradient(std::int32_t n, std::int32_t m, double x, double y, double& value, double& dx,
                                double& dy) {
  value = dx = dy = 0;
  const int am = std::abs(m);
  // Invalid indices and orders above 12 contribute zero without any message, so a caller that
  // wants them reported must test first.
  if (n < 0 || n > 12 || am > n || (n - am) % 2 != 0) return;
  const double rho = std::hypot(x, y);
  const double theta = rho > 0 ? std::atan2(y, x) : 0.0;
  double r, dr, rr;
  RonchiRadialPolynomial(n, am, rho, r, dr, rr);
  // This scaling gives each term an RMS of 1 over the full unit disc, so a coefficient is that
  // term's RMS in nm there. The tilt n = 1, m = 1 becomes 2x.
  const double norm = m == 0 ? std::sqrt(n + 1.0) : std::sqrt(2.0 * (n + 1));
  double a = 1, da = 0;  // angular factor and its derivative by theta
  if (m > 0) {
    a = std::cos(m * theta);
    da = -m * std::sin(m * theta);
  } else if (m < 0) {
    a = std::sin(am * theta);
    da = am * std::cos(am * theta);
  }
  const double c = std::cos(theta), s = std::sin(theta);
  value = norm * r * a;
  // d rho / dx = cos, d theta / dx = -sin / rho; R / rho keeps rho = 0 finite.
  dx = norm * (dr * c * a - rr * da * s);
  dy = norm * (dr * s * a + rr * da * c);
}

// The derivatives are in nm per pupil radius, because x and y are in units of that radius.
void RonchiModalWavefront(const TRonchiModes& modes, double x, double y, double& value, double& dx, double& dy) {
  value = dx = dy = 0;
  for (const TRonchiMode& mode : modes) {
    if (mode.Coefficient == 0) continue;
    double v, gx, gy;
    RonchiZernikeValueGradient(mode.N, mode.M, x, y, v, gx, gy);
    value += mode.Coefficient * v;
    dx += mode.Coefficient * gx;
    dy += mode.Coefficient * gy;
  }
}

// Turns the wavefront by the angle towards positive theta by mixing the cosine and sine terms of
// each order pair. A cosine tilt of 100 nm turned by 90 degrees becomes a sine tilt of 100 nm.
// Both partners are written even if the input had one.
TRonchiModes RotateRonchiModes(const TRonchiModes& modes, double angleDeg) {
  TRonchiModes out;
  std::vector<std::pair<int, int>> seen;
  for (const TRonchiMode& first : modes) {
    const std::pair<int, int> key{first.N, std::abs(first.M)};
    // Repeated terms and the opposite-sign partner were already summed when the pair first
    // appeared; handling them again would count them twice.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    double c = 0, s = 0;
    for (const TRonchiMode& m : modes)
      if (m.N == key.first && std::abs(m.M) == key.second) (m.M >= 0 ? c : s) += m.Coefficient;
    if (key.second == 0) {
      out.push_back({key.first, 0, c});
      continue;
    }
    const double alpha = key.second * angleDeg * M_PI / 180;
    out.push_back({key.first, key.second, c * std::cos(alpha) - s * std::sin(alpha)});
    out.push_back({key.first, -key.second, c * std::sin(alpha) + s * std::cos(alpha)});
  }
  return out;
}

double RonchiIntensityModal(const TRonchiOptics& optics, const TRonchiGrating& grating, const TRonchiModes& modes,
                            double x, double y) {
  const double h = optics.ApertureMm / 2;
  double v, gx, gy;
  RonchiModalWavefront(modes, x, y, v, gx, gy);
  // The gradient per pupil radius is divided by the radius in mm: 1000 nm per radius at 100 mm is
  // 1e-5.
  const double u = RonchiGratingCoordinate(optics, grating, x * h, y * h, gx * 1e-6 / h, gy * 1e-6 / h);
  return RonchiTransmission(u * grating.LinesPerMm, grating.Profile, grating.Softness);
}

// Both rims belong to the pupil. The obstruction is a ratio of diameters, so it is squared to
// compare with r2.
bool RonchiInPupil(double x, double y, double obstruction) {
  const double r2 = x * x + y * y;
  return obstruction * obstruction <= r2 && r2 <= 1;
}

bool SimulateRonchigram(const TRonchiOptics& optics, const TRonchiGrating& grating,
                        const TRonchiPupilGeometry& geometry, const TRonchiModes& modes, double background,
                        double contrast, TDoubleImage& intensity, TByteMask& mask, std::string& problem) {
  intensity.Clear();
  mask.Clear();
  problem = RonchiInputProblem(optics, grating);
  if (!problem.empty()) return false;
  // Written as a negated test so that a NaN radius is refused as well.
  if (geometry.Width <= 0 || geometry.Height <= 0 || !(geometry.RadiusPx > 0)) {
    problem = "Invalid Ronchigram image geometry.";
    return false;
  }
  // RonchiZernikeValueGradient would silently drop such a term, so the whole simulation is refused
  // instead, even for a zero coefficient.
  for (const TRonchiMode& m : modes)
    if (m.N > 12) {
      problem = Format("Zernike order %d is above the Ronchi limit %d.", m.N, 12);
      return false;
    }
  const int s = std::max(geometry.Supersample, 1);
  TDoubleImage out = CreateImage(geometry.Width, geometry.Height, background);
  TByteMask in(geometry.Width, geometry.Height, 0);
  for (int row = 0; row < geometry.Height; ++row)
    for (int col = 0; col < geometry.Width; ++col) {
      const double x = (col - geometry.CenterX) / geometry.RadiusPx, y = (row - geometry.CenterY) / geometry.RadiusPx;
      if (!RonchiInPupil(x, y, optics.Obstruction)) continue;
      in[row][col] = 1;
      double t = 0;
      if (s <= 1) {
        t = RonchiIntensityModal(optics, grating, modes, x, y);
      } else {
        double sum = 0;
        int count = 0;
        for (int i = 0; i < s; ++i)
          for (int j = 0; j < s; ++j) {
            // Sub-samples sit at the centres of an s x s division of the pixel: for s = 2 at -0.25
            // and +0.25 pixel.
            const double px = x + ((i + 0.5) / s - 0.5) / geometry.RadiusPx;
            const double py = y + ((j + 0.5) / s - 0.5) / geometry.RadiusPx;
            // Leaving out sub-samples beyond the rim, and dividing by those kept, stops edge
            // pixels from being darkened.
            if (!RonchiInPupil(px, py, optics.Obstruction)) continue;
            sum += RonchiIntensityModal(optics, grating, modes, px, py);
            ++count;
          }
        // A pixel whose centre is just inside may have every sub-sample outside, as an even s does
        // not sample the centre; the centre value then stands in.
        t = count > 0 ? sum / count : RonchiIntensityModal(optics, grating, modes, x, y);
      }
      out[row][col] = background + contrast * t;
    }
  intensity = std::move(out);
  mask = std::move(in);
  return true;
}

TRonchiValidity RonchiValidity(const TRonchiOptics& optics, const TRonchiGrating& grating) {
  TRonchiValidity v;
  v.Message = RonchiInputProblem(optics, grating);
  if (!v.Message.empty()) return v;
  // The defaults give 2.5 x 200 x 10 / 1000 = 5 lines.
  v.LinesAcrossPupil = std::fabs(grating.DistanceMm) * optics.ApertureMm * grating.LinesPerMm / optics.FocalLengthMm;
  // A first order leaves at an angle of wavelength times line density, and the focal length turns
  // that into a shift on the pupil. The defaults give 0.028; 40 lines/mm would give 0.111 and pass
  // the limit. The shear message takes precedence over the one about too few lines.
  v.DiffractionShear = optics.WavelengthNm * 1e-6 * (optics.FocalLengthMm / optics.ApertureMm) * grating.LinesPerMm;
  if (v.DiffractionShear > 0.1)
    v.Message = Format(
        "Diffraction orders of the grating are sheared by %.0f %% of the pupil (limit %.0f %%): the geometric Ronchi "
        "model is inaccurate, use a coarser grating.",
        100 * v.DiffractionShear, 10.0);
  else if (v.LinesAcrossPupil < 2)
    v.Message = Format(
        "Only %.1f grating lines across the pupil (minimum %.0f): low sensitivity, move the grating further from "
        "focus.",
        v.LinesAcrossPupil, 2.0);
  return v;
}
