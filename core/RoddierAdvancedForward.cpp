/*
 * Refines a wavefront map from the SOR solver by simulating both defocused images from it and
 * reducing their squared difference from the observed ones. RefineSORForward drives one
 * TForwardRun in a fixed order: resolve the grid, set up, simulate the start state, write optional
 * profiles, check the geometry, iterate, then replace the result. Each iteration turns the
 * curvature difference between images and model into a map step through the same SOR solver, and
 * keeps it only if the objective falls or acceptance is forced. The free functions supply blur
 * fitting, disc measurements and map extension. A skip or a caught failure is reported in the
 * diagnostics and leaves the caller's result as it was.
 */
#include "RoddierAdvancedForward.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "RoddierCurvature.h"
#include "RoddierProfiler.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"

// Settings filled by SORForwardSettingsInit and read atomically. A negative blur sigma means that
// the blur is fitted for each plane; zero or more fixes it, so 0 is a real value (no blur) and
// cannot serve as the "unset" mark.
std::atomic<std::int32_t> SORForwardIterations{0};
std::atomic<bool> SORForwardForce{false};
std::atomic<double> SORForwardBlurSigma{-1.0};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kMaxForwardIterations = 20;
// With a start factor of 1 the trials of one iteration use 1, 0.5, 0.25 and 0.125.
constexpr int kTrialsPerIteration = 4;

long double Distance(int x, int y, double x0, double y0) {
  const long double dx = static_cast<long double>(x) - x0, dy = static_cast<long double>(y) - y0;
  return std::sqrt(dx * dx + dy * dy);
}

// Mean of the pixels farther than Radius from (X0, Y0); 0 when there are none.
double OuterBackground(const TDoubleImage& image, double x0, double y0, double radius) {
  double sum = 0.0;
  std::int64_t count = 0;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (Distance(x, y, x0, y0) > radius) {
        sum += image[y][x];
        ++count;
      }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The seven results of the last SOR solve, put back when the refinement
// ends however it ends: its own solves are no solve the user asked for.
class TLastSORKeeper {
 public:
  // Takes the values before the refinement's first solve, so an instance must exist before
  // TForwardRun::Step can call the solver.
  TLastSORKeeper()
      : iterations_(LastSORIterations.load()),
        relativeChange_(LastSORRelativeChange.load()),
        residual_(LastSORResidual.load()),
        sourceMean_(LastSORSourceMean.load()),
        backend_(LastSORBackend.load()),
        fallbackReason_(LastSORFallbackReason.load()),
        edgeText_(LastSOREdgeText.load()) {}
  ~TLastSORKeeper() {
    LastSORIterations = iterations_;
    LastSORRelativeChange = relativeChange_;
    LastSORResidual = residual_;
    LastSORSourceMean = sourceMean_;
    LastSORBackend = backend_;
    LastSORFallbackReason = fallbackReason_;
    LastSOREdgeText = edgeText_;
  }
  // A copy would write the saved values back a second time, at the end of its own life.
  TLastSORKeeper(const TLastSORKeeper&) = delete;
  TLastSORKeeper& operator=(const TLastSORKeeper&) = delete;

 private:
  std::int32_t iterations_;
  double relativeChange_, residual_, sourceMean_;
  std::string backend_, fallbackReason_, edgeText_;
};

void AppendForwardLog(TSORForwardDiagnostics& d, const std::string& text) {
  if (!d.Log.empty()) d.Log += "; ";
  d.Log += text;
}

// Result of simulating one map. Objective is the sum over both planes, taken after the blur, so it
// is comparable between maps only against the same observed images.
struct TPlaneFit {
  TDoubleImage Intra, Extra;  // blurred simulations
  double SigmaIntra = 0.0, SigmaExtra = 0.0;
  double Objective = 0.0;
};

// Both planes simulated from the map (extended beyond the mask for the
// model's bilinear rim samples) and blurred to fit the observed images.
TPlaneFit SimulateAndFit(TSimContext& context, const TDoubleImage& map, const TByteMask& mask,
                         const TDoubleImage& observedIntra, const TDoubleImage& observedExtra, double maxSigma,
                         double fixedSigma, TDoubleImage* sharpIntra = nullptr, TDoubleImage* sharpExtra = nullptr) {
  // Two rings give every pixel just outside the mask a value near its masked neighbours. Without
  // them, interpolation at the rim would mix in whatever the map holds outside the mask.
  const TDoubleImage extended = ExtendOutsideMask(map, mask, 2);
  TDoubleImage si = SimulatePlaneImage(context, 0, extended);
  TDoubleImage se = SimulatePlaneImage(context, 1, extended);
  TPlaneFit fit;
  fit.Intra = FitModelBlur(si, observedIntra, maxSigma, fixedSigma, fit.SigmaIntra);
  fit.Extra = FitModelBlur(se, observedExtra, maxSigma, fixedSigma, fit.SigmaExtra);
  fit.Objective = SumSquaredDifference(fit.Intra, observedIntra) + SumSquaredDifference(fit.Extra, observedExtra);
  // The sharp images are handed out last, because the blur fits above still read them.
  if (sharpIntra) *sharpIntra = std::move(si);
  if (sharpExtra) *sharpExtra = std::move(se);
  return fit;
}

}  // namespace

void SORForwardSettingsInit() { SORForwardSettingsInit(ReadRoddierEnvironment()); }

// Text that does not parse counts as 0 iterations, and numbers are clamped to 0..20: "25" gives
// 20, "-3" gives 0. The blur accepts a decimal comma, so "0,8" becomes 0.8; a negative, NaN or
// unreadable sigma becomes -1, which selects fitting.
void SORForwardSettingsInit(const TRoddierEnvironment& environment) {
  long long count = 0;
  if (!TryStrToInt64(environment.SORForward, count)) count = 0;
  SORForwardIterations = static_cast<std::int32_t>(std::clamp<long long>(count, 0, kMaxForwardIterations));
  SORForwardForce = environment.SORForwardForce;
  double sigma = -1.0;
  if (!TryStrToFloat(StringReplaceAll(environment.SORForwardBlur, ",", "."), sigma)) sigma = -1.0;
  SORForwardBlurSigma = sigma >= 0.0 ? sigma : -1.0;
}

// SimulatePlane leaves its samples in context.Scratch, which the next simulation reuses, so the
// scaled samples are copied into an image of their own. Scratch must not hold more than Width x
// Height samples, since the copy does not check the destination's end.
TDoubleImage SimulatePlaneImage(TSimContext& context, std::int32_t plane, const TDoubleImage& map) {
  const double flux = SimulatePlane(context, plane, map);
  // Written as a negated comparison so that a NaN flux is refused along with zero and negative
  // ones.
  if (!(flux > 0.0)) throw EOrvoError("Zero simulated flux.");
  TDoubleImage image = CreateImage(context.Width, context.Height, 0.0);
  const double inv = 1.0 / flux;
  std::transform(context.Scratch.begin(), context.Scratch.end(), image.begin(), [inv](double v) { return v * inv; });
  return image;
}

// The sum is not divided by the pixel count, so values compare only between images of one size. A
// NaN pixel makes the whole sum NaN, which the callers' "less than" tests then reject.
double SumSquaredDifference(const TDoubleImage& a, const TDoubleImage& b) {
  if (!b.SameSize(a)) throw EOrvoError("Images of different sizes.");
  double sum = 0.0;
  for (std::size_t i = 0; i < a.Size(); ++i) {
    const double d = a.Data()[i] - b.Data()[i];
    sum += d * d;
  }
  return sum;
}

// Grows the known area by one pixel per ring, giving each new pixel the mean of its known
// neighbours among the eight around it. A single masked pixel of value 5 becomes a 3 x 3 block of
// fives after one ring and 5 x 5 after two. Masked values are never changed, and map pixels beyond
// a smaller mask count as unmasked.
TDoubleImage ExtendOutsideMask(const TDoubleImage& map, const TByteMask& mask, std::int32_t rings) {
  TDoubleImage out = map;
  const int w = map.Width(), h = map.Height();
  TByteMask known(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) known[y][x] = (y < mask.Height() && x < mask.Width() && mask[y][x] != 0) ? 1 : 0;
  for (std::int32_t ring = 0; ring < rings; ++ring) {
    // New pixels are marked in a separate mask, so they do not feed their neighbours within the
    // same ring; otherwise the result would depend on the scan direction.
    TByteMask next = known;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (known[y][x]) continue;
        double sum = 0.0;
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int u = x + dx, v = y + dy;
            if ((dx == 0 && dy == 0) || u < 0 || v < 0 || u >= w || v >= h || !known[v][u]) continue;
            sum += out[v][u];
            ++count;
          }
        if (count > 0) {
          out[y][x] = sum / count;
          next[y][x] = 1;
        }
      }
    known = std::move(next);
  }
  return out;
}

// Measures the background-corrected centroid and an equivalent radius inside the window. A uniform
// disc of radius R has a mean squared distance of R * R / 2 from its centre, hence the factor 2
// under the root: for R = 40 the mean is 800 and the root of 1600 gives 40 back.
void DiscMoments(const TDoubleImage& image, double x0, double y0, double windowRadius, double& centroidX,
                 double& centroidY, double& momentRadius) {
  const double background = OuterBackground(image, x0, y0, windowRadius);
  long double s = 0, sx = 0, sy = 0;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (Distance(x, y, x0, y0) <= windowRadius) {
        const long double w = image[y][x] - background;
        s += w;
        sx += x * w;
        sy += y * w;
      }
  if (!(s > 0)) throw EOrvoError("No disc flux for the geometry check.");
  const long double xc = sx / s, yc = sy / s;
  long double m2 = 0;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (Distance(x, y, x0, y0) <= windowRadius) {
        const long double dx = x - xc, dy = y - yc;
        m2 += (dx * dx + dy * dy) * (image[y][x] - background);
      }
  centroidX = static_cast<double>(xc);
  centroidY = static_cast<double>(yc);
  // Pixels below the background carry negative weight and can pull the second moment under zero;
  // the clamp keeps the root from returning NaN.
  momentRadius = static_cast<double>(std::sqrt(std::max<long double>(0, 2 * m2 / s)));
}

// Finds where the radial profile falls to half of the disc's plateau. Pixels are averaged in
// quarter-pixel rings, the plateau is the mean of the rings between 0.6 and 0.9 of the nominal
// radius, and the search walks outward from 0.9. Starting there keeps a dark centre or an inner
// ring from being taken for the edge.
double DiscEdgeRadius(const TDoubleImage& image, double x0, double y0, double nominalRadius, double windowRadius) {
  const double background = OuterBackground(image, x0, y0, windowRadius);
  const std::int64_t n = static_cast<std::int64_t>(std::ceil(4.0 * windowRadius)) + 1;
  // Bounds the ring table before it is allocated; a window of 50 px needs n = 201.
  if (!(n > 0) || n > (1 << 24)) throw EOrvoError("Disc edge not found inside the geometry window.");
  std::vector<double> sum(static_cast<std::size_t>(n) + 1, 0.0);
  std::vector<std::int64_t> count(sum.size(), 0);
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) {
      const std::int64_t k = static_cast<std::int64_t>(std::floor(4 * Distance(x, y, x0, y0)));
      if (k > n) continue;
      sum[k] += image[y][x] - background;
      ++count[k];
    }
  // Rings that no pixel falls into, common near the centre, stay NaN and are skipped later. As
  // zeros they would lower the plateau or look like the edge.
  std::vector<double> p(sum.size(), kNaN);
  for (std::size_t k = 0; k < p.size(); ++k)
    if (count[k] > 0) p[k] = sum[k] / static_cast<double>(count[k]);

  double plateau = 0.0;
  int bins = 0;
  for (std::size_t k = 0; k < p.size(); ++k) {
    const double centre = (k + 0.5) * 0.25;
    if (std::isnan(p[k]) || centre < 0.6 * nominalRadius || centre > 0.9 * nominalRadius) continue;
    plateau += p[k];
    ++bins;
  }
  if (bins > 0) plateau /= bins;
  if (bins == 0 || !(plateau > 0.0)) throw EOrvoError("No disc plateau for the geometry check.");
  const double half = plateau * 0.5;

  std::int64_t last = -1;
  for (std::int64_t k = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(0.9 * nominalRadius * 4)));;
       ++k) {
    // Tested before p[k] is read, so this is also what ends a search that never meets a ring below
    // half.
    if (k >= n) throw EOrvoError("Disc edge not found inside the geometry window.");
    if (std::isnan(p[k])) continue;
    if (p[k] >= half) {
      last = k;
      continue;
    }
    const double centre = (k + 0.5) * 0.25;
    // The first usable ring was already below half, so there is no brighter ring to interpolate
    // from and its own centre is the answer.
    if (last < 0) return centre;
    // Linear interpolation back towards the last ring at or above half. With half = 50, p[last] =
    // 60, p[k] = 20 and centre = 40.125, the correction is 30 * 0.25 / 40 = 0.1875 and the edge
    // lies at 39.9375.
    return centre - (half - p[k]) * 0.25 / (p[last] - p[k]);
  }
}

// Turns a failed edge search into NaN, so that one unmeasurable image does not end the whole
// refinement; CheckModelEdges carries the NaN on.
double SafeDiscEdgeRadius(const TDoubleImage& image, double x0, double y0, double nominalRadius,
                          double windowRadius) {
  try {
    return DiscEdgeRadius(image, x0, y0, nominalRadius, windowRadius);
  } catch (...) {
    return kNaN;
  }
}

// Blurs rows and then columns with a kernel cut off at four sigma: sigma 1.5 gives r = 6 and 13
// weights. Below 0.05 px the neighbour weights are negligible, so the image is returned unchanged,
// as it is for a NaN sigma.
TDoubleImage GaussianBlurImage(const TDoubleImage& image, double sigma) {
  if (!(sigma >= 0.05)) return image;
  const int r = static_cast<int>(std::ceil(4.0 * sigma));
  std::vector<double> kernel(2 * static_cast<std::size_t>(r) + 1);
  double weightSum = 0.0;
  for (int i = -r; i <= r; ++i) weightSum += kernel[i + r] = std::exp(-0.5 * (i / sigma) * (i / sigma));
  for (double& k : kernel) k /= weightSum;

  const int w = image.Width(), h = image.Height();
  TDoubleImage horizontal = CreateImage(w, h, 0.0), out = CreateImage(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      // The limits keep x + i inside the row. Weight that falls outside the image is dropped here
      // and made good only as a whole by the scaling at the end.
      for (int i = std::max(-r, -x); i <= std::min(r, w - 1 - x); ++i) s += kernel[i + r] * image[y][x + i];
      horizontal[y][x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int i = std::max(-r, -y); i <= std::min(r, h - 1 - y); ++i) s += kernel[i + r] * horizontal[y + i][x];
      out[y][x] = s;
    }
  double inputTotal = 0.0, blurredTotal = 0.0;
  for (double v : image) inputTotal += v;
  for (double v : out) blurredTotal += v;
  // Restores the input's total, so that light lost at the borders does not change the flux that
  // the objective compares. A total of zero or less gives no usable factor and the image stays
  // unscaled.
  if (blurredTotal > 0.0) {
    const double f = inputTotal / blurredTotal;
    for (double& v : out) v *= f;
  }
  return out;
}

double BlurMismatch(const TDoubleImage& model, const TDoubleImage& observed, double sigma) {
  return SumSquaredDifference(GaussianBlurImage(model, sigma), observed);
}

// Returns the blurred model and, in sigma, the width used. A fixed sigma is taken as given, even
// above maxSigma. Otherwise 13 evenly spaced widths are tried, then a golden-section search
// narrows the interval around the best. A fit takes 32 mismatch evaluations, each blurring the
// full image, so this weighs heavily in the cost of a trial.
TDoubleImage FitModelBlur(const TDoubleImage& model, const TDoubleImage& observed, double maxSigma,
                          double fixedSigma, double& sigma) {
  if (fixedSigma >= 0.0) {
    sigma = fixedSigma;
  } else {
    auto mismatch = [&](double s) { return BlurMismatch(model, observed, s); };
    const double step = maxSigma / 12.0;
    int best = 0;
    double bestValue = mismatch(0.0);
    for (int i = 1; i <= 12; ++i) {
      const double v = mismatch(i * step);
      // A NaN start value would lose no comparison, so the first real number replaces it
      // explicitly.
      if (v < bestValue || (std::isnan(bestValue) && !std::isnan(v))) {
        best = i;
        bestValue = v;
      }
    }
    // The bracket spans one coarse step on either side, cut to the allowed range. For maxSigma = 3
    // the step is 0.25, so best = 4 gives 0.75 to 1.25; sixteen reductions by 0.618 leave about
    // 0.0002 px.
    double lo = std::max(0.0, (best - 1) * step), hi = std::min(maxSigma, (best + 1) * step);
    // With the golden ratio one of the two inner points can be reused after each cut, so every
    // pass needs only one new blur.
    constexpr double g = 0.6180339887498949;
    double x1 = hi - (hi - lo) * g, x2 = lo + (hi - lo) * g;
    double f1 = mismatch(x1), f2 = mismatch(x2);
    for (int i = 0; i < 16; ++i) {
      if (f1 >= f2 || std::isnan(f1) || std::isnan(f2)) {
        lo = x1;
        x1 = x2;
        f1 = f2;
        x2 = lo + (hi - lo) * g;
        f2 = mismatch(x2);
      } else {
        hi = x2;
        x2 = x1;
        f2 = f1;
        x1 = hi - (hi - lo) * g;
        f1 = mismatch(x1);
      }
    }
    sigma = (lo + hi) / 2.0;
    // The mismatch may have more than one minimum in the bracket; if the search ended in a worse
    // one, the coarse winner is used.
    if (mismatch(sigma) > bestValue) sigma = best * step;
    // Widths this small are not applied by GaussianBlurImage, so 0 is reported to match what was
    // done.
    if (sigma < 0.05) sigma = 0.0;
  }
  return GaussianBlurImage(model, sigma);
}

// Writes mean radial profiles of the four images around the image centre. Each has its background
// removed and is divided by its own flux inside the window, which puts observed and simulated
// intensities on one scale. The order of the image array must match the column names in the
// header.
void WriteForwardProfileCSV(const std::string& path, const TDoubleImage& observedIntra,
                            const TDoubleImage& observedExtra, const TDoubleImage& modelIntra,
                            const TDoubleImage& modelExtra, double windowRadius) {
  const TDoubleImage* images[4] = {&observedIntra, &modelIntra, &observedExtra, &modelExtra};
  const int w = observedIntra.Width(), h = observedIntra.Height();
  for (const TDoubleImage* image : images)
    if (!image->SameSize(w, h)) throw EOrvoError("Images of different sizes.");
  const double cx = static_cast<float>(w - 1) * 0.5f, cy = static_cast<float>(h - 1) * 0.5f;
  const int rmax = static_cast<int>(std::ceil(std::min(cx, cy)));
  double background[4], flux[4];
  for (int i = 0; i < 4; ++i) {
    background[i] = OuterBackground(*images[i], cx, cy, windowRadius);
    flux[i] = 0.0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (Distance(x, y, cx, cy) <= windowRadius) flux[i] += (*images[i])[y][x] - background[i];
  }
  std::vector<std::int64_t> count(static_cast<std::size_t>(std::max(rmax, 0)) + 1, 0);
  std::vector<double> sums[4];
  for (auto& s : sums) s.assign(count.size(), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const long long r = RoundHalfEven(static_cast<double>(Distance(x, y, cx, cy)));
      if (r > rmax) continue;
      ++count[r];
      for (int i = 0; i < 4; ++i) sums[i][r] += ((*images[i])[y][x] - background[i]) / flux[i];
    }
  std::string text = "r_px,obs_intra,model_intra,obs_extra,model_extra\n";
  for (std::size_t r = 0; r < count.size(); ++r) {
    // Rings without pixels get no row. In a 100 x 100 image the centre is at 49.5, the nearest
    // pixels lie 0.71 away and round to ring 1, so the table starts at r = 1.
    if (count[r] == 0) continue;
    text += IntToStr(static_cast<long long>(r));
    for (int i = 0; i < 4; ++i)
      text += "," + FloatToStrF(sums[i][r] / static_cast<double>(count[r]), TFloatFormat::ffExponent, 6, 3);
    text += "\n";
  }
  // The text goes to a temporary name first, so a failed write does not touch a file already at
  // the final path.
  const std::string temp = path + ".tmp";
  if (!OrvoWriteWholeFile(temp, text)) {
    std::remove(temp.c_str());
    throw EOrvoError("cannot write " + temp);
  }
  std::string error;
  if (!OrvoCommitFile(temp, path, error)) throw EOrvoError(error);
}

std::string FormatObjective(double value) { return FloatToStrF(value, TFloatFormat::ffExponent, 4, 2); }

// Measures the half-plateau edge the same way on images and model and averages the two
// differences. For a radius of 40 px the window is 50 px and the tolerance 0.8 px.
TModelEdgeCheck CheckModelEdges(const TDoubleImage& observedIntra, const TDoubleImage& observedExtra,
                                const TDoubleImage& modelIntra, const TDoubleImage& modelExtra, double radiusPx) {
  TModelEdgeCheck c;
  const int w = observedIntra.Width(), h = observedIntra.Height();
  const double cx = static_cast<float>(w - 1) * 0.5f, cy = static_cast<float>(h - 1) * 0.5f;
  const double window = radiusPx + std::max(10.0, 0.15 * radiusPx);
  c.TolerancePx = std::max(0.75, 0.02 * radiusPx);
  c.IntraPx = SafeDiscEdgeRadius(observedIntra, cx, cy, radiusPx, window);
  c.IntraModelPx = SafeDiscEdgeRadius(modelIntra, cx, cy, radiusPx, window);
  c.ExtraPx = SafeDiscEdgeRadius(observedExtra, cx, cy, radiusPx, window);
  c.ExtraModelPx = SafeDiscEdgeRadius(modelExtra, cx, cy, radiusPx, window);
  // Differences of opposite sign cancel: +1.0 px inside and -0.8 px outside focus give an offset
  // of 0.1 px. Only a size error common to both planes counts.
  c.OffsetPx = ((c.IntraPx - c.IntraModelPx) + (c.ExtraPx - c.ExtraModelPx)) / 2;
  // An edge that could not be measured makes the offset NaN, the comparison false and the check
  // passed; the centre test in CheckGeometry still applies.
  c.Passed = !(std::fabs(c.OffsetPx) > c.TolerancePx);
  return c;
}

namespace {

// One refinement: the model of both planes, the observed images it is fitted
// to and the map as the kept steps change it.
class TForwardRun {
 public:
  TForwardRun(const TAdvancedInputs& in, std::int32_t iterations, TSORForwardDiagnostics& d)
      : in_(in), iterations_(iterations), d_(d), w_(in.Intra.Width()), h_(in.Intra.Height()) {}

  // False (with the reason in the summary) when the grid is too coarse.
  bool ResolveGrid();
  void SetUp(const TDoubleImage& sorMap);
  void StartState();
  // Profiles of the start state for a file named in the environment.
  void WriteProfiles();
  // False (with the reason in the summary) when the model's discs do not
  // match the images'.
  bool CheckGeometry();
  void Iterate();
  void Finish(TWavefrontResult& result);

 private:
  // One outer step with up to kTrialsPerIteration relaxation factors; false
  // when none of them lowered the objective.
  bool Step(std::int32_t it);

  // Held by value because RefineSORForward passes a temporary that is gone once the constructor
  // returns.
  const TAdvancedInputs in_;
  const std::int32_t iterations_;
  // The caller's own record, so whatever was filled in before an exception stays readable
  // afterwards.
  TSORForwardDiagnostics& d_;
  const int w_, h_;

  std::int32_t grid_ = 0;
  double pupilStepMm_ = 0.0;
  double R_ = 0, cx_ = 0, cy_ = 0, maxSigma_ = 0, window_ = 0, tolerance_ = 0, fixedSigma_ = 0;

  TSimContext context_;
  // Normalized observed images, used for the objective. The geometry check and the profiles read
  // the images in in_ instead.
  TDoubleImage oi_, oe_;
  TIntArray px_, py_;
  TDoubleImage c0_, map_;
  // current_, map_ and best_ describe the same state and must be replaced together; Step derives
  // its next correction from current_ and applies it to map_.
  TPlaneFit current_;
  double best_ = 0;
  // The relaxation factor carries over from one iteration to the next.
  double omega_ = 1.0;
  bool force_ = false;
};

bool TForwardRun::ResolveGrid() {
  // The refinement needs the precise grid whatever profile the DM road
  // uses; only a manual grid below it stops it.
  TAdvancedOptions gridOptions = in_.Options;
  if (gridOptions.GridSize == 0) gridOptions.GridProfile = agpPrecise;
  std::string problem, profileText;
  std::int32_t preciseGrid = 0;
  bool fastFallback = false;
  ResolveAdvancedGrid(problem, w_, h_, in_.Instrument, in_.Calibration, gridOptions, grid_, preciseGrid, pupilStepMm_,
                      profileText, fastFallback);
  if (!problem.empty()) throw EOrvoError(problem);
  // Stored before the check, so a skipped run also reports its grid.
  d_.FFTGrid = grid_;
  if (fastFallback || grid_ < preciseGrid) {
    d_.Outcome = sfoSkipped;
    d_.Summary = Format(
        "SOR forward correction skipped: FFT grid %d below the precise grid %d (aliasing would be fitted into "
        "the map)",
        grid_, preciseGrid);
    return false;
  }
  return true;
}

// Needs grid_ and pupilStepMm_ from ResolveGrid. The window and tolerance use the same formulas as
// CheckModelEdges and must stay in step with them, since the centre test and the printed tolerance
// rely on these copies.
void TForwardRun::SetUp(const TDoubleImage& sorMap) {
  R_ = in_.Calibration.DiscRadiusPx;
  cx_ = static_cast<float>(w_ - 1) * 0.5f;
  cy_ = static_cast<float>(h_ - 1) * 0.5f;
  maxSigma_ = std::max(3.0, 0.15 * R_);
  window_ = R_ + std::max(10.0, 0.15 * R_);
  tolerance_ = std::max(0.75, 0.02 * R_);
  fixedSigma_ = SORForwardBlurSigma.load();

  const std::int32_t sign = in_.Options.DefocusSign < 0 ? -1 : 1;
  BuildSimContext(context_, w_, h_, in_.Mask, in_.Calibration, in_.Instrument, pupilStepMm_, grid_, sign, in_.Options,
                  true);
  NormalizeObservedImage(oi_, in_.Intra, in_.Mask);
  NormalizeObservedImage(oe_, in_.Extra, in_.Mask);
  GetMaskPixelList(in_.Mask, px_, py_);
  c0_ = CurvatureSignal(in_.Intra, in_.Extra, in_.Mask);
  map_ = sorMap;
  // A Neumann problem fixes its solution only up to a constant, so the mean is removed here and
  // again after each step to keep the offset from drifting.
  RemoveMaskedMean(map_, px_, py_);
}

// The first simulation sets the objective that later steps must beat. The sharp objective is kept
// beside it to show how much of the mismatch the blur alone accounts for. Initial and final values
// start equal, so a run stopped by the geometry check reports no change.
void TForwardRun::StartState() {
  TDoubleImage si, se;
  current_ = SimulateAndFit(context_, map_, in_.Mask, oi_, oe_, maxSigma_, fixedSigma_, &si, &se);
  d_.SharpObjective = SumSquaredDifference(si, oi_) + SumSquaredDifference(se, oe_);
  d_.BlurIntraPx = d_.InitialBlurIntraPx = current_.SigmaIntra;
  d_.BlurExtraPx = d_.InitialBlurExtraPx = current_.SigmaExtra;
  best_ = current_.Objective;
  d_.InitialObjective = d_.FinalObjective = best_;
}

// Runs before the geometry check, so the profiles also exist for a run that is then skipped. A
// failed write throws and ends the refinement as failed.
void TForwardRun::WriteProfiles() {
  const std::string profilePath = ReadRoddierEnvironment().SORForwardProfile;
  if (profilePath.empty()) return;
  WriteForwardProfileCSV(profilePath, in_.Intra, in_.Extra, current_.Intra, current_.Extra, window_);
  // A second pair of profiles comes from a flat map and shows the model without any wavefront
  // error. These simulations do not disturb current_, whose images have their own storage.
  const TDoubleImage flat = CreateImage(w_, h_, 0.0);
  const TDoubleImage zi = SimulatePlaneImage(context_, 0, flat);
  const TDoubleImage ze = SimulatePlaneImage(context_, 1, flat);
  double ax = 0, ay = 0, ri = 0, re = 0;
  DiscMoments(zi, cx_, cy_, window_, ax, ay, ri);
  DiscMoments(ze, cx_, cy_, window_, ax, ay, re);
  AppendForwardLog(d_, Format("W = 0 model radius INTRA %.2f, EXTRA %.2f px; disc radius %.2f px, grid %d, "
                              "pupil step %.5f mm, %d pupil points",
                              ri, re, R_, grid_, pupilStepMm_, context_.SampleCount));
  WriteForwardProfileCSV(profilePath + ".zero.csv", in_.Intra, in_.Extra, zi, ze, window_);
}

// Compares disc edges and centres of the start model with the images before any fitting, because a
// size or position error would otherwise be fitted into the map as wavefront. The radii from the
// defocus are only reported, not tested.
bool TForwardRun::CheckGeometry() {
  TSORForwardDiagnostics& d = d_;
  const double fRatio = in_.Instrument.FocalLengthMm / in_.Instrument.ApertureMm;
  const double scaleIntra = in_.Options.IntraSamplingScale > 0 ? in_.Options.IntraSamplingScale : 1.0;
  const double scaleExtra = in_.Options.ExtraSamplingScale > 0 ? in_.Options.ExtraSamplingScale : 1.0;
  // Geometric radius of a defocused disc: defocus over twice the focal ratio, converted to pixels.
  // A defocus of 4 mm at f/8 gives 0.25 mm, or 50 px with 5 um pixels and a scale of 1.
  d.ModelRadiusIntraPx = ResolvePlaneDefocus(in_.Options.IntraDefocusMm, in_.Calibration.DefocusMm) / (2 * fRatio) /
                         (in_.Calibration.EffectivePixelUm * scaleIntra / 1000.0);
  d.ModelRadiusExtraPx = ResolvePlaneDefocus(in_.Options.ExtraDefocusMm, in_.Calibration.DefocusMm) / (2 * fRatio) /
                         (in_.Calibration.EffectivePixelUm * scaleExtra / 1000.0);
  double oix = 0, oiy = 0, mix = 0, miy = 0, oex = 0, oey = 0, mex = 0, mey = 0, radius = 0;
  DiscMoments(in_.Intra, cx_, cy_, window_, oix, oiy, radius);
  DiscMoments(current_.Intra, cx_, cy_, window_, mix, miy, radius);
  DiscMoments(in_.Extra, cx_, cy_, window_, oex, oey, radius);
  DiscMoments(current_.Extra, cx_, cy_, window_, mex, mey, radius);
  const long double dix = static_cast<long double>(oix) - mix, diy = static_cast<long double>(oiy) - miy;
  const long double dex = static_cast<long double>(oex) - mex, dey = static_cast<long double>(oey) - mey;
  d.CentreOffsetIntraPx = static_cast<double>(std::sqrt(dix * dix + diy * diy));
  d.CentreOffsetExtraPx = static_cast<double>(std::sqrt(dex * dex + dey * dey));
  // The offsets are averaged as vectors, so equal and opposite shifts in the two planes cancel;
  // the separate values appear only in the text.
  const long double mx = (dix + dex) / 2, my = (diy + dey) / 2;
  d.CentreOffsetPx = static_cast<double>(std::sqrt(mx * mx + my * my));
  const TModelEdgeCheck edges = CheckModelEdges(in_.Intra, in_.Extra, current_.Intra, current_.Extra, R_);
  d.EdgeIntraPx = edges.IntraPx;
  d.EdgeIntraModelPx = edges.IntraModelPx;
  d.EdgeExtraPx = edges.ExtraPx;
  d.EdgeExtraModelPx = edges.ExtraModelPx;
  d.GeometryText = Format(
      "model disc from defocus INTRA %.2f / EXTRA %.2f px, mask %.2f px; half-plateau edge INTRA %.2f / model "
      "%.2f px, EXTRA %.2f / %.2f px; mean centre offset %.2f px (INTRA %.2f, EXTRA %.2f); tolerance %.2f px",
      d.ModelRadiusIntraPx, d.ModelRadiusExtraPx, R_, d.EdgeIntraPx, d.EdgeIntraModelPx, d.EdgeExtraPx,
      d.EdgeExtraModelPx, d.CentreOffsetPx, d.CentreOffsetIntraPx, d.CentreOffsetExtraPx, tolerance_);
  // The gate compares like with like (CheckModelEdges): the disc of the
  // defocus against the mask would compare a geometric edge with a
  // half-level one.
  std::string reason;
  if (!edges.Passed)
    reason = Format("the disc edges of the model differ from the images by %.2f px on average", edges.OffsetPx);
  else if (d.CentreOffsetPx > tolerance_)
    reason = "disc centre of the model differs from the images";
  if (reason.empty()) return true;
  d.Outcome = sfoSkipped;
  d.Summary = Format("SOR forward correction skipped: %s (%s)", reason, d.GeometryText);
  return false;
}

// Solves once for the correction and then tries it at decreasing strength. Each trial simulates
// and fits both planes anew, while the solve is not repeated.
bool TForwardRun::Step(std::int32_t it) {
  const TDoubleImage cm = CurvatureSignal(current_.Intra, current_.Extra, in_.Mask);
  TDoubleImage difference = CreateImage(w_, h_, 0.0);
  for (std::size_t i = 0; i < px_.size(); ++i) difference[py_[i]][px_[i]] = c0_[py_[i]][px_[i]] - cm[py_[i]][px_[i]];
  const TDoubleImage step = SolvePoissonNeumannSOR(difference, in_.Mask, in_.Calibration.ScaleNm,
                                                   in_.Options.SORIterations, in_.Options.SOROmega);
  for (int trial = 0; trial < kTrialsPerIteration; ++trial) {
    // Every trial starts from the kept map, so rejected trials leave nothing behind.
    TDoubleImage candidate = map_;
    AddScaledMode(candidate, step, px_, py_, omega_);
    RemoveMaskedMean(candidate, px_, py_);
    TPlaneFit fit = SimulateAndFit(context_, candidate, in_.Mask, oi_, oe_, maxSigma_, fixedSigma_);
    // Forced mode accepts the first trial even if the objective rises, and best_ then rises with
    // it. Without force a NaN objective is rejected.
    if (fit.Objective < best_ || force_) {
      // Logged before best_ is overwritten, as the line shows both the old and the new objective.
      AppendForwardLog(d_, Format("it %d omega %.3g: %s -> %s, blur %.2f / %.2f px", it, omega_, FormatObjective(best_),
                                  FormatObjective(fit.Objective), fit.SigmaIntra, fit.SigmaExtra));
      map_ = std::move(candidate);
      best_ = fit.Objective;
      d_.BlurIntraPx = fit.SigmaIntra;
      d_.BlurExtraPx = fit.SigmaExtra;
      current_ = std::move(fit);
      ++d_.IterationsAccepted;
      return true;
    }
    // The factor is only ever reduced: if iteration 1 succeeds at 0.5, iteration 2 begins at 0.5
    // and can go down to 0.0625.
    omega_ /= 2;
  }
  return false;
}

void TForwardRun::Iterate() {
  d_.Outcome = sfoRan;
  force_ = SORForwardForce.load();
  for (std::int32_t it = 1; it <= iterations_; ++it)
    if (!Step(it)) {
      // Step halves the factor once more after its last failed trial, so twice omega_ is the
      // smallest one actually tried: 0.125 when the iteration began at 1.
      AppendForwardLog(d_, Format("it %d: no decrease down to omega %.3g, stopped", it, 2 * omega_));
      break;
    }
  d_.FinalObjective = best_;
}

void TForwardRun::Finish(TWavefrontResult& result) {
  TSORForwardDiagnostics& d = d_;
  d.Summary = Format(
      "SOR forward correction: %d of %d iterations accepted, objective %s -> %s (sharp model at start %s), "
      "blur sigma INTRA %.2f -> %.2f, EXTRA %.2f -> %.2f px, grid %d; %s",
      d.IterationsAccepted, iterations_, FormatObjective(d.InitialObjective), FormatObjective(d.FinalObjective),
      FormatObjective(d.SharpObjective), d.InitialBlurIntraPx, d.BlurIntraPx, d.InitialBlurExtraPx, d.BlurExtraPx,
      d.FFTGrid, d.GeometryText);
  // The replacement comes last, so that a failure leaves the result as it was.
  if (d.IterationsAccepted >= 1) {
    // Built in a separate object because BuildDMResult also reads the old result.
    TWavefrontResult corrected;
    BuildDMResult(map_, in_.Mask, in_.Options, result, corrected);
    result = std::move(corrected);
    d.Applied = true;
  }
}

}  // namespace

// Starts from result.SORMap and replaces result only if at least one step was accepted. Standard
// exceptions are not passed on but end up in the diagnostics as sfoFailed. A count of 0 or less
// returns with freshly reset diagnostics and NaN objectives, meaning that nothing was measured.
void RefineSORForward(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                      const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                      const TAdvancedOptions& options, std::int32_t iterations, TWavefrontResult& result,
                      TSORForwardDiagnostics& diagnostics) {
  TSORForwardDiagnostics& d = diagnostics;
  d = TSORForwardDiagnostics{};
  d.IterationsRequested = iterations;
  d.InitialObjective = d.FinalObjective = kNaN;
  const double start = ProfileClockMs();
  if (iterations <= 0) return;

  // Created before the try block so that the last-solve values come back on every way out,
  // including a caught failure.
  const TLastSORKeeper keeper;
  try {
    ValidateAdvancedInput(intra, extra, mask, instrument, calibration, options);
    // The run indexes the map with pixel positions taken from the mask, so a map of another size
    // must be stopped here.
    if (!result.SORMap.SameSize(intra.Width(), intra.Height()))
      throw EOrvoError("SOR map size does not match the images.");
    TForwardRun run({intra, extra, mask, instrument, calibration, options}, iterations, d);
    if (run.ResolveGrid()) {
      run.SetUp(result.SORMap);
      run.StartState();
      run.WriteProfiles();
      if (run.CheckGeometry()) {
        run.Iterate();
        run.Finish(result);
      }
    }
  } catch (const std::exception& e) {
    d.Applied = false;
    d.Outcome = sfoFailed;
    d.Summary = std::string("SOR forward correction failed: ") + e.what();
  }
  // Reached after success, skip and caught failure alike, so the time is recorded for each.
  d.TimeMs = ProfileClockMs() - start;
}
