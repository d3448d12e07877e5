// The multi-plane solver's small shared routines.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "DiffractionSolver.h"
#include "OrvoText.h"

// Cancellation is checked first, so a cancel that raises leaves the step neither marked in the
// profile nor reported. The progress callback is optional.
void ReportDiffractionStep(const std::string& text) {
  CheckDiffractionCancel();
  DiffractionProfileMark(text);
  if (DiffractionProgress) DiffractionProgress(text);
}

// Joins with "; ", the separator at which the protocol splits its lists, so a warning that
// contains "; " itself is printed as two items.
void AppendWarning(std::string& text, const std::string& add) {
  if (add.empty()) return;
  if (!text.empty()) text += "; ";
  text += add;
}

bool IsFiniteValue(double value) { return std::isfinite(value); }

// Takes the background from a border band three pixels wide, then the intensity-weighted centre of
// the pixels clearly above it. X is the column and Y the row, both counted from 0.
bool CentroidAboveBackground(const TDoubleImage& image, double& x, double& y) {
  // Set first, so each return of false leaves both coordinates NaN.
  x = y = std::numeric_limits<double>::quiet_NaN();
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  TDoubleVector band;
  for (std::int32_t r = 0; r < height; ++r)
    for (std::int32_t c = 0; c < width; ++c)
      if ((c < 3 || c >= width - 3 || r < 3 || r >= height - 3) && std::isfinite(image[r][c]))
        band.push_back(image[r][c]);
  if (band.size() < 8) return false;
  const double median = SampleMedian(band);
  for (double& v : band) v = std::fabs(v - median);
  // 1.4826 turns the median absolute deviation into the sigma of a normal distribution. With
  // median 100 and deviation 2, sigma is 2.965 and the threshold 114.83.
  const double sigma = 1.4826 * SampleMedian(band);
  const double threshold = median + 5.0 * sigma;
  double s = 0.0, sx = 0.0, sy = 0.0;
  for (std::int32_t r = 0; r < height; ++r)
    for (std::int32_t c = 0; c < width; ++c) {
      const double v = image[r][c];
      if (!std::isfinite(v) || !(v > threshold)) continue;
      // The weight is measured from the median, not from the threshold: in that example a pixel of
      // 115 weighs 15.
      const double w = v - median;
      s += w;
      sx += c * w;
      sy += r * w;
    }
  if (!(s > 0.0)) return false;
  x = sx / s;
  y = sy / s;
  return true;
}

// Euclidean distance over the common length; surplus entries of the longer vector are ignored.
double CoefficientDistance(const TDoubleVector& a, const TDoubleVector& b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

double PlaneWavelength(const TMeasurementPlane& plane, const TPupilModel& pupil) {
  return plane.WavelengthNm > 0.0 ? plane.WavelengthNm : pupil.WavelengthNm;
}

// Sorts only the first Count values in ascending order and leaves the tail alone. A negative Count
// acts as 0, one beyond the size as the whole vector.
void SortValues(TDoubleVector& values, std::int32_t count) {
  const std::size_t n = std::min(values.size(), static_cast<std::size_t>(std::max(count, 0)));
  if (n > 1) std::sort(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
}

// Gauss-Jordan elimination with row pivoting. The solution replaces B and A is destroyed; after
// false both may be partly changed. Each row needs at least as many columns as B has entries. For
// rows (2, 1), (1, 3) and B = (3, 5) the result is (0.8, 1.4).
bool SolveLinearSystem(std::vector<TDoubleVector>& a, TDoubleVector& b) {
  const std::size_t n = b.size();
  if (a.size() < n) return false;
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    // The limit is absolute, so it depends on how the system is scaled. The negated comparison
    // also rejects a NaN pivot.
    if (!(std::fabs(a[pivot][col]) >= 1e-9)) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      const double factor = a[r][col] / a[col][col];
      if (factor == 0.0) continue;
      for (std::size_t c = col; c < n; ++c) a[r][c] -= factor * a[col][c];
      b[r] -= factor * b[col];
    }
  }
  for (std::size_t i = 0; i < n; ++i) b[i] /= a[i][i];
  return true;
}

// The text argument is built by the caller even when the condition is false.
std::string IfText(bool condition, const std::string& text) { return condition ? text : std::string(); }

// Compares the defocused planes only: chi values of 5 and 150 give true, 20 and 150 false, because
// 150 is not above 10 x 20. A single usable plane never dominates, being its own smallest.
bool PlaneDominates(const TDiffractionDiagnostics& diagnostics) {
  double smallest = std::numeric_limits<double>::infinity();
  double largest = 0.0;
  for (const TPlaneDiagnostics& row : diagnostics.Planes) {
    const double chi = row.ChiSquarePerDof;
    if (row.PositionMm == 0.0 || std::isnan(chi) || !(chi > 0.0)) continue;
    smallest = std::min(smallest, chi);
    largest = std::max(largest, chi);
  }
  return largest > 100.0 && largest > 10.0 * smallest;
}

// Gives each clearly defocused plane one uniform variance, proportional to the square of disc
// radius x mean disc level. Planes that do not qualify keep their variance and noise text.
void BalancedPlaneWeights(TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometry,
                          const TPupilModel& pupil, std::string& text) {
  text.clear();
  const std::size_t count = std::min(prepared.size(), geometry.size());
  TDoubleVector sigma(prepared.size(), std::numeric_limits<double>::quiet_NaN());
  TDoubleVector radius(prepared.size(), 0.0);
  double sumB = 0.0, sumS = 0.0;
  std::int32_t planes = 0;
  const double e = pupil.Obstruction;
  for (std::size_t i = 0; i < count; ++i) {
    const TPlaneGeometry& g = geometry[i];
    const double pitch = std::min(g.PitchXUm, g.PitchYUm);
    // Geometric disc radius in pixels: z = 2 mm, diameter 200 mm, focal length 2000 mm and pitch 5
    // um give 0.1 mm, or 20 px.
    const double r = std::fabs(g.ZMm) * pupil.DiameterMm / (2.0 * pupil.FocalLengthMm) * 1000.0 / pitch;
    if (!(r >= 10.0)) continue;
    const TPreparedPlane& p = prepared[i];
    double flux = 0.0;
    for (std::int32_t row = 0; row < p.Data.Height(); ++row)
      for (std::int32_t c = 0; c < p.Data.Width(); ++c)
        if (p.Valid[row][c]) flux += p.Data[row][c] - p.Background;
    const double level = flux / (std::numbers::pi * r * r * (1.0 - e * e));
    if (!(level > 0.0)) continue;
    sigma[i] = r * level;
    radius[i] = r;
    sumB += p.BackgroundSigma * p.BackgroundSigma;
    sumS += sigma[i] * sigma[i];
    ++planes;
  }
  if (planes == 0 || !(sumS > 0.0) || !(sumB > 0.0)) {
    text = "balanced weights not applicable (no defocused disc >= 10 px): background variance used";
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (std::isnan(sigma[i])) continue;
    // The common factor keeps the sum of the variances equal to that of the background variances:
    // raw sigmas 30 and 40 with background sigmas 5 and 5 give 50 / 2500 = 0.02, hence variances
    // 18 and 32.
    const double v = sigma[i] * sigma[i] * sumB / sumS;
    prepared[i].Variance.Fill(v);
    prepared[i].NoiseText = Format("balanced: sigma %s ADU (disc radius %s px x level %s ADU)",
                                   FormatFloat("0.###", std::sqrt(v)), FormatFloat("0.0", radius[i]),
                                   FormatFloat("0.#", sigma[i] / radius[i]));
  }
  text = Format("balanced plane weights for %d defocused plane(s)", planes);
}
