/*
 * Simulates the two defocused images that a wavefront map produces and measures their squared
 * difference from the observed pair, with its gradient over the map on request. BuildSimContext
 * fixes the geometry once: the pupil samples on the FFT grid, their bilinear cells in the map and,
 * through BuildSimPlane, each plane's defocus path and detector sampling. SimulatePlane turns a
 * map into a pupil phase, transforms it and leaves the unscaled image in context.Scratch. The
 * gradient runs that chain backwards from the buffers the simulation has just left, so one context
 * serves one evaluation at a time. The remaining functions build an orthonormal mode basis over
 * pixel lists and do arithmetic on maps.
 */
#include "RoddierAdvancedModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ComplexMathUnit.h"
#include "OrvoError.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "ParallelWork.h"
#include "RoddierProfiler.h"
#include "RoddierZernike.h"

// BuildSimContext copies this value into the context, so a change affects only contexts built
// afterwards.
std::atomic<std::int32_t> DMPixelSubsamples{kDefaultDMPixelSubsamples};

namespace {

void CheckLists(const TIntArray& x, const TIntArray& y) {
  if (x.size() != y.size()) throw EOrvoError("Pixel lists of different lengths.");
}

// Guards the float-to-integer conversions of the geometry: the inputs are
// checked before a solve, so this only catches a caller that skipped that.
[[noreturn]] void InvalidGeometry() { throw EOrvoError("Invalid diffraction model geometry."); }

// Coordinates beyond the mask count as outside, so a caller may ask for x0 + 1 or y0 + 1 without
// its own bounds test.
bool InMask(const TByteMask& mask, int x, int y) {
  return x >= 0 && y >= 0 && x < mask.Width() && y < mask.Height() && mask[y][x] != 0;
}

bool PositiveFinite(double v) { return std::isfinite(v) && v > 0.0; }

// The C++ remainder takes the sign of the dividend, so negative positions need n added: with n =
// 512, -1 becomes 511. The FFT keeps its zero frequency at index 0 and its negative ones at the
// top end.
std::int32_t Wrap(std::int64_t a, std::int32_t n) {
  const std::int64_t r = a % n;
  return static_cast<std::int32_t>(r < 0 ? r + n : r);
}

}  // namespace

void DMPixelSubsamplesInit() { DMPixelSubsamplesInit(ReadRoddierEnvironment()); }

void DMPixelSubsamplesInit(const TRoddierEnvironment& environment) {
  long long v = kDefaultDMPixelSubsamples;
  if (!TryStrToInt64(environment.DMPixelSubsamples, v)) v = kDefaultDMPixelSubsamples;
  // Clamped while still 64-bit, so a huge number ends at 8 instead of wrapping in the conversion;
  // 0 becomes 1.
  DMPixelSubsamples = static_cast<std::int32_t>(std::clamp<long long>(v, 1, 8));
}

double DMFactorial(std::int32_t k) { return k <= 1 ? 1.0 : Factorial(k); }

double DMZernikeValue(std::int32_t n, std::int32_t m, double x, double y) {
  return CircleZernike(n, m, std::hypot(x, y), std::atan2(y, x));
}

// Over the listed pixels the modes end with zero mean, unit RMS and no mutual overlap, so adding c
// times one mode adds a map of RMS c. The mask supplies only the map size; the lists choose the
// pixels. Modes are ordered by n, then m, and piston is left out, as a constant phase does not
// change an intensity.
void BuildDMBasis(TModes& modes, const TByteMask& mask, std::int32_t order, bool includeDefocus, const TIntArray& x,
                  const TIntArray& y, bool includeTilt) {
  CheckLists(x, y);
  modes.clear();
  const int w = mask.Width(), h = mask.Height();
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  double radius = 0.0;
  // The unit radius is the distance of the farthest listed pixel from the map centre, so no pixel
  // is evaluated beyond 1. On a map 101 wide the centre is 50, and an outermost pixel at x = 90 on
  // the centre row gives a radius of 40.
  for (std::size_t i = 0; i < x.size(); ++i) radius = std::max(radius, std::hypot(x[i] - cx, y[i] - cy));
  if (x.empty() || !(radius > 0.0)) throw EOrvoError("Empty pupil.");
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] < 0 || x[i] >= w || y[i] < 0 || y[i] >= h) throw EOrvoError("Pixel list outside the map.");

  const std::size_t count = x.size();
  const double inv = 1.0 / static_cast<double>(count);
  for (std::int32_t n = includeTilt ? 1 : 2; n <= order; ++n)
    for (std::int32_t m = -n; m <= n; ++m) {
      // Zernike terms exist only where n and |m| have the same parity: n = 3 gives m = -3, -1, 1
      // and 3.
      if ((n - std::abs(m)) % 2 != 0) continue;
      if (n == 2 && m == 0 && !includeDefocus) continue;
      TMode mode;
      mode.N = n;
      mode.M = m;
      mode.Values = CreateImage(w, h, 0.0);
      TDoubleImage& v = mode.Values;
      for (std::size_t i = 0; i < count; ++i)
        v[y[i]][x[i]] = DMZernikeValue(n, m, (x[i] - cx) / radius, (y[i] - cy) / radius);
      // Done before the projections: the earlier modes have zero mean too, so subtracting
      // multiples of them keeps it at zero.
      RemoveMaskedMean(v, x, y);
      // Modified Gram-Schmidt: each projection uses the already reduced mode.
      for (const TMode& earlier : modes) {
        const TDoubleImage& e = earlier.Values;
        double dot = 0.0;
        for (std::size_t i = 0; i < count; ++i) dot += v[y[i]][x[i]] * e[y[i]][x[i]];
        // An accepted mode has a mean square of 1, so its dot product with itself is count, and
        // dot / count is the projection coefficient.
        AddScaledMode(v, e, x, y, -dot * inv);
      }
      double sq = 0.0;
      for (std::size_t i = 0; i < count; ++i) sq += v[y[i]][x[i]] * v[y[i]][x[i]];
      const double r = std::sqrt(sq * inv);
      // When the pixels cannot tell the new mode from the earlier ones, only rounding noise is
      // left, and dividing by r would blow it up into a false mode. Four pixels, for example, hold
      // at most three independent zero-mean modes. The negated test also stops a NaN.
      if (!(r >= 1e-8)) throw EOrvoError("Singular advanced basis.");
      for (std::size_t i = 0; i < count; ++i) v[y[i]][x[i]] /= r;
      modes.push_back(std::move(mode));
    }
}

void BuildSimContext(TSimContext& context, std::int32_t width, std::int32_t height, const TByteMask& mask,
                     const TRoddierCalibration& calibration, const TRoddierInstrument& instrument,
                     double pupilStepMm, std::int32_t grid, std::int32_t signConvention,
                     const TAdvancedOptions& options, bool ignoreMask, const TDetectorAxes& axes) {
  // Replacing the whole context also drops the CPU pupil block and both footprints, which
  // PreparePupilBlock and PrepareFootprint would otherwise keep using for the old geometry.
  context = TSimContext{};
  const double a = instrument.ApertureMm;
  const double dx = pupilStepMm;
  const double r = calibration.DiscRadiusPx;
  const double eps = calibration.Obstruction;
  // Linear FFT indices are 32-bit.
  if (grid < 2 || grid > 32768 || width < 1 || height < 1 || !PositiveFinite(a) || !PositiveFinite(dx) || !PositiveFinite(r) ||
      !std::isfinite(eps))
    InvalidGeometry();
  context.Grid = grid;
  context.Width = width;
  context.Height = height;
  context.WavelengthNm = instrument.WavelengthNm;

  const std::int32_t c = grid / 2;
  // The aperture radius in grid steps plus one spare, to avoid scanning the whole grid. For a 200
  // mm aperture, 1 mm steps and a grid of 512, rs is 101 and the scan runs from 155 to 357.
  const std::int32_t rs = AdvancedCeil(a / (2.0 * dx)) + 1;
  const std::int32_t lo = std::max(0, c - rs);
  const std::int32_t hi = std::min(grid - 1, c + rs);
  const double halfA = a / 2.0;
  const double mapCx = (width - 1) / 2.0, mapCy = (height - 1) / 2.0;
  TDoubleVector pupilX, pupilY;
  for (std::int32_t j = lo; j <= hi; ++j)
    for (std::int32_t k = lo; k <= hi; ++k) {
      const double x = (k - c) * dx / halfA;
      const double y = (j - c) * dx / halfA;
      const double r2 = x * x + y * y;
      // x and y are in aperture radii, so the pupil is the ring between eps and 1; an obstruction
      // of 0.3 drops samples with r2 below 0.09.
      if (r2 > 1.0 || r2 < eps * eps) continue;
      const double px = x * r + mapCx;
      const double py = y * r + mapCy;
      // The nearest map pixel decides whether a sample belongs to the pupil. A rejected sample
      // gets no entry in the lists and so carries no light.
      const long long ix = RoundHalfEven(px);
      const long long iy = RoundHalfEven(py);
      if (ix < 0 || iy < 0 || ix >= width || iy >= height) continue;
      if (!ignoreMask) {
        if (iy >= mask.Height() || ix >= mask.Width() || mask[static_cast<int>(iy)][ix] == 0) continue;
      }
      context.GridIndex.push_back(j * grid + k);
      pupilX.push_back(x);
      pupilY.push_back(y);
      // Pixels outside the mask never take part in the search: they keep
      // the start values (0 off the SOR map's mask). A rim sample whose
      // bilinear cell reaches such a pixel would bend the wavefront at the
      // edge, where the defocused images are most sensitive to it (a pair
      // of 30 nm astigmatism came back as 26 nm), so it takes the value of
      // its own pixel, which is in the mask.
      const double fx = std::floor(px), fy = std::floor(py);
      // A bilinear cell needs a pixel to the right and one below, so a position on the last column
      // or row has none.
      bool inside = !(px < 0.0 || py < 0.0 || px >= width - 1 || py >= height - 1);
      bool nearest = false;
      if (inside && !ignoreMask) {
        const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
        nearest = !InMask(mask, x0, y0) || !InMask(mask, x0 + 1, y0) || !InMask(mask, x0, y0 + 1) ||
                  !InMask(mask, x0 + 1, y0 + 1);
        // A nearest pixel on the last column or row has no cell of its own.
        if (nearest && (ix >= width - 1 || iy >= height - 1)) inside = false;
      }
      if (!inside) {
        // -1 marks a sample without a cell. It still carries light, but SimulatePlane reads its
        // wavefront as 0 and the gradient skips it.
        context.MapX0.push_back(-1);
        context.MapY0.push_back(-1);
        context.MapFracX.push_back(0.0);
        context.MapFracY.push_back(0.0);
      } else if (nearest) {
        // Zero fractions put the full weight on pixel (ix, iy). At px = 10.6 with pixel 10 outside
        // the mask, the sample reads pixel 11. The zero-weight neighbours are still addressed,
        // which is why a nearest pixel on the last column or row was turned away above.
        context.MapX0.push_back(static_cast<std::int32_t>(ix));
        context.MapY0.push_back(static_cast<std::int32_t>(iy));
        context.MapFracX.push_back(0.0);
        context.MapFracY.push_back(0.0);
      } else {
        context.MapX0.push_back(static_cast<std::int32_t>(fx));
        context.MapY0.push_back(static_cast<std::int32_t>(fy));
        context.MapFracX.push_back(px - fx);
        context.MapFracY.push_back(py - fy);
      }
    }
  context.SampleCount = static_cast<std::int32_t>(context.GridIndex.size());
  // Has to be set before the planes are built, because BuildSimPlane sizes its sampling tables
  // from context.Subsamples. One read gives both planes the same count.
  const std::int32_t m = DMPixelSubsamples.load();
  context.Subsamples = m > 0 ? m : 1;
  const std::int32_t s = signConvention < 0 ? -1 : 1;
  // The planes get opposite signs: with a positive convention plane 0 has a negative defocus and
  // an inverted image, and a negative convention swaps the two roles.
  BuildSimPlane(context, 0, pupilX, pupilY, calibration, instrument, dx, options.IntraDefocusMm,
                options.IntraSamplingScale, -s, axes.X[0], axes.Y[0]);
  BuildSimPlane(context, 1, pupilX, pupilY, calibration, instrument, dx, options.ExtraDefocusMm,
                options.ExtraSamplingScale, s, axes.X[1], axes.Y[1]);
  context.Scratch.assign(static_cast<std::size_t>(width) * height, 0.0);
}

// Needs the context's grid, map size and subsample count in place. It replaces one plane and its
// cached footprint; the pupil block stays, since it depends only on GridIndex.
void BuildSimPlane(TSimContext& context, std::int32_t plane, const TDoubleVector& pupilX, const TDoubleVector& pupilY,
                   const TRoddierCalibration& calibration, const TRoddierInstrument& instrument, double pupilStepMm,
                   double requestedDefocusMm, double samplingScale, std::int32_t planeSign, double axisX,
                   double axisY) {
  if (plane < 0 || plane > 1 || pupilX.size() != pupilY.size() || !std::isfinite(axisX) || !std::isfinite(axisY))
    InvalidGeometry();
  const double d = ResolvePlaneDefocus(requestedDefocusMm, calibration.DefocusMm);
  // A sampling scale of 0 means not set and counts as 1.
  const double t = samplingScale == 0.0 ? 1.0 : samplingScale;
  const double a = instrument.ApertureMm;
  const double f = instrument.FocalLengthMm;
  const double lambda = instrument.WavelengthNm;
  const double p = calibration.EffectivePixelUm;
  const std::int32_t n = context.Grid;
  const int w = context.Width, h = context.Height;
  if (n < 2 || !PositiveFinite(a) || !PositiveFinite(f) || !PositiveFinite(lambda) || !PositiveFinite(p) ||
      !PositiveFinite(pupilStepMm) || !std::isfinite(t))
    InvalidGeometry();
  TSimPlane& sp = context.Planes[plane];
  sp = TSimPlane{};
  context.Cpu.ClearPlane(plane);

  // Paraxial defocus D r^2 / (8 (f / A)^2) for a plane D nm from focus
  // (Born & Wolf (1999) 8.8: the phase u r^2 / 2, u = (2 pi / lambda) (a / f)^2 D).
  const double signedDefocusNm = (planeSign < 0 ? -1.0 : 1.0) * d * 1e6;
  // The path in nm at the pupil rim. With a 200 mm aperture, 2000 mm focal length and 1 mm defocus
  // it is 100 * 100 * 1e6 / (2 * 2000 * 2000) = 1250 nm; each sample takes it times its squared
  // radius.
  const double opdScale = (a / 2.0) * (a / 2.0) * signedDefocusNm / (2.0 * f * f);
  sp.DefocusOpdNm.resize(pupilX.size());
  for (std::size_t i = 0; i < pupilX.size(); ++i)
    sp.DefocusOpdNm[i] = opdScale * (pupilX[i] * pupilX[i] + pupilY[i] * pupilY[i]);

  // One FFT sample in the detector plane, um: the focal-plane field is the
  // Fourier transform of the pupil field at frequency x / (lambda f)
  // (Goodman (2005) Introduction to Fourier Optics, 3rd ed., 5.2), so N pupil
  // steps dx give lambda f / (N dx).
  const double delta = lambda * 1e-6 * f / (n * pupilStepMm) * 1000.0;
  if (!PositiveFinite(delta)) InvalidGeometry();
  const std::int32_t m = context.Subsamples > 0 ? context.Subsamples : 1;
  // The tables hold m * m consecutive entries per map pixel, pixels in row order. SimulatePlane
  // and AddPlaneGradient find a pixel's entries from that order alone.
  const std::size_t total = static_cast<std::size_t>(w) * h * m * m;
  sp.Corner00.resize(total);
  sp.Corner10.resize(total);
  sp.Corner01.resize(total);
  sp.Corner11.resize(total);
  sp.FracX.resize(total);
  sp.FracY.resize(total);
  // FFT samples per map pixel. At 550 nm, with a 2000 mm focal length and 512 steps of 1 mm, delta
  // is about 2.148 um, so a 4.3 um pixel spans about 2 samples.
  const double scale = p * t / delta;
  const double cx = (w - 1) / 2.0 + axisX, cy = (h - 1) / 2.0 + axisY;
  const double mirror = planeSign < 0 ? -1.0 : 1.0;  // the image inside focus is inverted
  std::size_t e = 0;
  for (int j = 0; j < h; ++j)
    for (int k = 0; k < w; ++k)
      for (std::int32_t l = 0; l < m; ++l)
        for (std::int32_t q = 0; q < m; ++q, ++e) {
          // Subsamples sit at the centres of equal parts of the pixel: for m = 2, pixel 10 is read
          // at 9.75 and 10.25. With m = 1 this is the pixel centre itself.
          const double u = m == 1 ? k : k - 0.5 + (q + 0.5) / m;
          const double v = m == 1 ? j : j - 0.5 + (l + 0.5) / m;
          const double fx = mirror * (u - cx) * scale;
          const double fy = mirror * (v - cy) * scale;
          // The bound keeps the conversion to 64-bit integers defined, and the negated form
          // rejects a NaN as well.
          if (!(std::fabs(fx) < 1e15 && std::fabs(fy) < 1e15)) InvalidGeometry();
          const double ix = std::floor(fx), iy = std::floor(fy);
          sp.FracX[e] = fx - ix;
          sp.FracY[e] = fy - iy;
          const std::int64_t i0 = static_cast<std::int64_t>(ix), r0 = static_cast<std::int64_t>(iy);
          // For fx = -3.25 and n = 512, floor gives -4 and the fraction 0.75, so the columns are
          // 508 and 509. Wrapping each neighbour by itself lets a cell span the seam between n - 1
          // and 0.
          const std::int32_t c0 = Wrap(i0, n), c1 = Wrap(i0 + 1, n);
          const std::int32_t row0 = n * Wrap(r0, n), row1 = n * Wrap(r0 + 1, n);
          sp.Corner00[e] = row0 + c0;
          sp.Corner10[e] = row0 + c1;
          sp.Corner01[e] = row1 + c0;
          sp.Corner11[e] = row1 + c1;
        }
}

void TSimCpuState::Clear() {
  BlockReady = false;
  FirstRow = FirstColumn = 0;
  BlockIndex.clear();
  Block.Clear();
  Fft.reset();
  ClearPlane(0);
  ClearPlane(1);
}

void TSimCpuState::ClearPlane(std::int32_t plane) {
  if (plane < 0 || plane > 1) return;
  Planes[plane] = TPlane{};
}

namespace {

// Blocks of pupil samples and bands of map rows per index of a parallel loop.
constexpr std::size_t kSampleBlock = 4096;
constexpr std::int32_t kRowBand = 8;

// Rounds up, so a partial last block is still visited: 4097 samples in blocks of 4096 give 2, and
// none give 0.
std::int32_t Blocks(std::size_t count, std::size_t size) { return static_cast<std::int32_t>((count + size - 1) / size); }

// The block of grid rows and columns that holds the pupil samples.
void PreparePupilBlock(TSimContext& context) {
  TSimCpuState& cpu = context.Cpu;
  // Built once and used for both planes, since it depends only on the pupil samples. Code that
  // changes GridIndex afterwards has to clear this state.
  if (cpu.BlockReady) return;
  const std::int32_t n = context.Grid;
  std::int32_t r0 = n, r1 = -1, c0 = n, c1 = -1;
  for (const std::int32_t index : context.GridIndex) {
    if (index < 0 || index >= n * n) throw EOrvoError("Model plane is not initialised.");
    r0 = std::min(r0, index / n);
    r1 = std::max(r1, index / n);
    c0 = std::min(c0, index % n);
    c1 = std::max(c1, index % n);
  }
  if (r1 < r0) r0 = r1 = c0 = c1 = 0;  // no sample: one zero sample
  cpu.FirstRow = r0;
  cpu.FirstColumn = c0;
  const std::int32_t width = c1 - c0 + 1;
  cpu.Block.Resize(width, r1 - r0 + 1);
  cpu.BlockIndex.resize(context.GridIndex.size());
  // Rebases the grid index onto the block. With a block starting at row and column 155 and 203
  // wide, the sample at row 160, column 170 gets 5 * 203 + 15 = 1030.
  for (std::size_t s = 0; s < context.GridIndex.size(); ++s)
    cpu.BlockIndex[s] = (context.GridIndex[s] / n - r0) * width + (context.GridIndex[s] % n - c0);
  if (!cpu.Fft || cpu.Fft->Size() != n) cpu.Fft = std::make_unique<TPrunedFFT2D>(n);
  cpu.BlockReady = true;
}

// The FFT rows and columns a plane's corners read, and the corners as
// indices into that footprint.
void PrepareFootprint(const TSimContext& context, const TSimPlane& sp, TSimCpuState::TPlane& cpu) {
  if (cpu.Ready) return;
  const std::int32_t n = context.Grid;
  const long long cells = static_cast<long long>(n) * n;
  // -1 means unused. The first pass marks used rows and columns with 0, and the second replaces
  // each mark by its compact number. As the second visits each index once, the compact number 0 is
  // not mistaken for a mark.
  std::vector<std::int32_t> rowAt(static_cast<std::size_t>(n), -1), columnAt(static_cast<std::size_t>(n), -1);
  for (const TIntArray* corners : {&sp.Corner00, &sp.Corner10, &sp.Corner01, &sp.Corner11})
    for (const std::int32_t index : *corners) {
      if (index < 0 || index >= cells) throw EOrvoError("Model plane is not initialised.");
      rowAt[static_cast<std::size_t>(index / n)] = 0;
      columnAt[static_cast<std::size_t>(index % n)] = 0;
    }
  cpu.Rows.clear();
  cpu.Columns.clear();
  // The compact numbers follow ascending grid order: used rows 508, 509, 0 and 1 become 2, 3, 0
  // and 1.
  for (std::int32_t i = 0; i < n; ++i) {
    if (rowAt[static_cast<std::size_t>(i)] == 0) {
      rowAt[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(cpu.Rows.size());
      cpu.Rows.push_back(i);
    }
    if (columnAt[static_cast<std::size_t>(i)] == 0) {
      columnAt[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(cpu.Columns.size());
      cpu.Columns.push_back(i);
    }
  }
  const std::int32_t columns = static_cast<std::int32_t>(cpu.Columns.size());
  const auto compact = [&](const TIntArray& corners, TIntArray& out) {
    out.resize(corners.size());
    // The row stride is the number of used columns, which is also the width SimulatePlane gives
    // the intensity image, so these indices address its data directly.
    for (std::size_t e = 0; e < corners.size(); ++e)
      out[e] = rowAt[static_cast<std::size_t>(corners[e] / n)] * columns + columnAt[static_cast<std::size_t>(corners[e] % n)];
  };
  compact(sp.Corner00, cpu.Corner00);
  compact(sp.Corner10, cpu.Corner10);
  compact(sp.Corner01, cpu.Corner01);
  compact(sp.Corner11, cpu.Corner11);
  cpu.Ready = true;
}

}  // namespace

// Returns the total flux and leaves the image in context.Scratch, not normalised. The pupil field
// in the block and the footprint intensity stay behind for AddPlaneGradient until the next
// simulation overwrites them.
double SimulatePlane(TSimContext& context, std::int32_t plane, const TDoubleImage& wavefront) {
  if (plane < 0 || plane > 1) throw EOrvoError("Invalid model plane.");
  if (!wavefront.SameSize(context.Width, context.Height))
    throw EOrvoError("Wavefront does not match the model map.");
  const TSimPlane& sp = context.Planes[plane];
  const std::int32_t n = context.Grid;
  const std::size_t samples = static_cast<std::size_t>(context.SampleCount);
  const std::int32_t m = context.Subsamples > 0 ? context.Subsamples : 1;
  const std::size_t pixels = static_cast<std::size_t>(context.Width) * context.Height;
  if (sp.DefocusOpdNm.size() != samples || sp.Corner00.size() != pixels * m * m)
    throw EOrvoError("Model plane is not initialised.");
  if (n < 2) throw EOrvoError("FFT2D buffer requires N >= 2.");
  context.Scratch.resize(pixels);
  TSimCpuState& cpu = context.Cpu;
  PreparePupilBlock(context);
  TSimCpuState::TPlane& footprint = cpu.Planes[plane];
  PrepareFootprint(context, sp, footprint);

  // Unit amplitude over the pupil samples; the block is 0 elsewhere.
  const double k = 2.0 * M_PI / context.WavelengthNm;
  TComplexSample* block = cpu.Block.Data();
  // Pupil samples have distinct grid indices, so the parallel blocks write to different cells.
  ParallelFor(Blocks(samples, kSampleBlock), [&](std::int32_t b) {
    const std::size_t end = std::min(samples, (static_cast<std::size_t>(b) + 1) * kSampleBlock);
    for (std::size_t s = static_cast<std::size_t>(b) * kSampleBlock; s < end; ++s) {
      double v = 0.0;
      const std::int32_t x0 = context.MapX0[s];
      if (x0 >= 0) {
        const std::int32_t y0 = context.MapY0[s];
        const double a = context.MapFracX[s], c = context.MapFracY[s];
        const double* r0 = wavefront[y0];
        const double* r1 = wavefront[y0 + 1];
        // The bilinear weights sum to 1, so a constant map is read back unchanged.
        v = (1.0 - c) * ((1.0 - a) * r0[x0] + a * r0[x0 + 1]) + c * ((1.0 - a) * r1[x0] + a * r1[x0 + 1]);
      }
      // The path in nm becomes a phase through 2 pi / wavelength: at 550 nm, a path of 275 nm
      // turns the phase by pi.
      block[cpu.BlockIndex[s]] = ComplexFromPolar(1.0, k * (v + sp.DefocusOpdNm[s]));
    }
  });
  // Only the intensity of the transform is read.
  TDoubleImage& intensity = footprint.Intensity;
  const int footprintColumns = static_cast<int>(footprint.Columns.size());
  if (!intensity.SameSize(footprintColumns, static_cast<int>(footprint.Rows.size())))
    intensity.Resize(footprintColumns, static_cast<int>(footprint.Rows.size()));
  {
    TProfileScope phase(ppFFT);
    cpu.Fft->Forward(cpu.Block, cpu.FirstRow, cpu.FirstColumn, footprint.Columns, footprint.Rows,
                     [&](std::int32_t first, std::int32_t count, const TComplexSample* batch) {
                       // A batch holds kLanes values per grid row for count neighbouring footprint
                       // columns starting at first. Only the rows the detector reads are squared
                       // and stored, under their compact row numbers.
                       for (std::size_t row = 0; row < footprint.Rows.size(); ++row) {
                         const TComplexSample* values =
                             batch + static_cast<std::size_t>(footprint.Rows[row]) * TPrunedFFT2D::kLanes;
                         double* out = intensity[static_cast<int>(row)] + first;
                         for (std::int32_t j = 0; j < count; ++j)
                           out[j] = values[j].Re * values[j].Re + values[j].Im * values[j].Im;
                       }
                     });
    ProfileNoteFFT(n);
  }

  // Detector sampling, band by band of map rows; the sum in pixel order.
  const double* in = intensity.Data();
  const double inv = 1.0 / (static_cast<double>(m) * m);
  const std::size_t per = static_cast<std::size_t>(m) * m;
  const std::int32_t width = context.Width, height = context.Height;
  // A band covers whole map rows, so threads write separate parts of Scratch.
  ParallelFor((height + kRowBand - 1) / kRowBand, [&](std::int32_t band) {
    const std::size_t first = static_cast<std::size_t>(band) * kRowBand * width;
    const std::size_t last = std::min(pixels, first + static_cast<std::size_t>(kRowBand) * width);
    for (std::size_t px = first; px < last; ++px) {
      double sum = 0.0;
      for (std::size_t e = px * per; e < (px + 1) * per; ++e) {
        const double fx = sp.FracX[e], fy = sp.FracY[e];
        sum += (1.0 - fy) * ((1.0 - fx) * in[footprint.Corner00[e]] + fx * in[footprint.Corner10[e]]) +
               fy * ((1.0 - fx) * in[footprint.Corner01[e]] + fx * in[footprint.Corner11[e]]);
      }
      // A pixel is the mean of its m * m subsamples, which keeps its level independent of m.
      context.Scratch[px] = per == 1 ? sum : sum * inv;
    }
  });
  double total = 0.0;
  for (std::size_t px = 0; px < pixels; ++px) total += context.Scratch[px];
  return total;
}

namespace {

// Simulates the plane; its error and flux.
double SimulatedPlaneError(TSimContext& context, std::int32_t plane, const TDoubleImage& wavefront,
                           const TDoubleImage& normalizedObserved, double& flux) {
  if (!normalizedObserved.SameSize(context.Width, context.Height))
    throw EOrvoError("Observed image does not match the model map.");
  flux = SimulatePlane(context, plane, wavefront);
  if (flux <= 0.0) throw EOrvoError("Zero simulated flux.");
  const double inv = 1.0 / flux;
  const double* obs = normalizedObserved.Data();
  double error = 0.0;
  for (std::size_t i = 0; i < context.Scratch.size(); ++i) {
    // Only the simulation is divided by its flux here, so the observed image must already have
    // unit sum; the error then compares shapes and not brightness.
    const double d = context.Scratch[i] * inv - obs[i];
    error += d * d;
  }
  return error;
}

// Adds dE/dv of the plane just simulated to SampleGradient (per pupil
// sample, per nm of wavefront), E = sum (S / F - O)^2 with F = sum S.
void AddPlaneGradient(TSimContext& context, std::int32_t plane, const TDoubleImage& normalizedObserved, double flux,
                      TDoubleVector& sampleGradient) {
  // Must directly follow SimulatedPlaneError for the same plane and map: it reads Scratch, the
  // pupil block and the footprint which that call filled, and flux has to be the value it
  // returned.
  const TSimPlane& sp = context.Planes[plane];
  TSimCpuState& cpu = context.Cpu;
  const TSimCpuState::TPlane& footprint = cpu.Planes[plane];
  const std::size_t pixels = context.Scratch.size();
  const std::int32_t m = context.Subsamples > 0 ? context.Subsamples : 1;
  const std::size_t per = static_cast<std::size_t>(m) * m;
  const double inv = 1.0 / flux;
  const double* obs = normalizedObserved.Data();
  // dE/dS_q = 2 / F (r_q - sum_p r_p S_p / F), r = S / F - O.
  double spread = 0.0;
  // The share that comes through F: brightening one pixel lowers the normalised value of the
  // others. With it, scaling the whole image by a factor gives no gradient, as sum S dE/dS
  // cancels.
  for (std::size_t i = 0; i < pixels; ++i) spread += (context.Scratch[i] * inv - obs[i]) * context.Scratch[i];
  spread *= inv;
  // The transpose of the detector sampling, in pixel order (one sum per
  // footprint cell whatever the thread count).
  TDoubleImage& weights = cpu.Weights;
  if (weights.SameSize(footprint.Intensity))
    weights.Fill(0.0);
  else
    weights.Resize(footprint.Intensity.Width(), footprint.Intensity.Height(), 0.0);
  double* w = weights.Data();
  const double scale = 2.0 * inv / static_cast<double>(per);
  for (std::size_t px = 0; px < pixels; ++px) {
    const double d = scale * ((context.Scratch[px] * inv - obs[px]) - spread);
    for (std::size_t e = px * per; e < (px + 1) * per; ++e) {
      const double fx = sp.FracX[e], fy = sp.FracY[e];
      // The same four weights with which SimulatePlane read the cell now hand the derivative back
      // to it. Neighbouring pixels can share a cell, hence the plain loop.
      w[footprint.Corner00[e]] += (1.0 - fy) * (1.0 - fx) * d;
      w[footprint.Corner10[e]] += (1.0 - fy) * fx * d;
      w[footprint.Corner01[e]] += fy * (1.0 - fx) * d;
      w[footprint.Corner11[e]] += fy * fx * d;
    }
  }
  if (!cpu.Adjoint.SameSize(cpu.Block)) cpu.Adjoint.Resize(cpu.Block.Width(), cpu.Block.Height());
  {
    TProfileScope phase(ppFFT);
    // The call is given weights but no field, so the transform it weights is the one its object
    // kept from the last Forward. Another transform on cpu.Fft in between would mix two planes.
    cpu.Fft->BackwardOfWeightedForward(
        [&](std::int32_t first, std::int32_t count, double* out) {
          for (int k = 0; k < weights.Height(); ++k)
            std::copy(weights[k] + first, weights[k] + first + count,
                      out + static_cast<std::size_t>(k) * TPrunedFFT2D::kLanes);
        },
        cpu.FirstRow, cpu.FirstColumn, cpu.Adjoint);
    ProfileNoteFFT(context.Grid);
  }
  // dI/dphase = 2 Re(conj(X) i P e^-i...): summed over the footprint,
  // 2 Im(conj(P) B); the phase is k (v + defocus).
  const double k2 = 2.0 * (2.0 * M_PI / context.WavelengthNm);
  const TComplexSample* field = cpu.Block.Data();
  const TComplexSample* back = cpu.Adjoint.Data();
  const std::size_t samples = static_cast<std::size_t>(context.SampleCount);
  ParallelFor(Blocks(samples, kSampleBlock), [&](std::int32_t b) {
    const std::size_t end = std::min(samples, (static_cast<std::size_t>(b) + 1) * kSampleBlock);
    for (std::size_t s = static_cast<std::size_t>(b) * kSampleBlock; s < end; ++s) {
      const TComplexSample p = field[cpu.BlockIndex[s]], q = back[cpu.BlockIndex[s]];
      // Added, not assigned, because both planes contribute to the same pupil samples; the caller
      // starts the vector at zero.
      sampleGradient[s] += k2 * (p.Re * q.Im - p.Im * q.Re);
    }
  });
}

}  // namespace

double PlaneError(TSimContext& context, std::int32_t plane, const TDoubleImage& wavefront,
                  const TDoubleImage& normalizedObserved) {
  double flux = 0.0;
  return SimulatedPlaneError(context, plane, wavefront, normalizedObserved, flux);
}

// Both planes weigh the same in the sum. Scratch ends with the image of plane 1.
double DMObjective(TSimContext& context, const TDoubleImage& wavefront, const TDoubleImage& normalizedIntra,
                   const TDoubleImage& normalizedExtra, double& errorIntra, double& errorExtra) {
  TProfileScope phase(ppDMObjective);
  errorIntra = PlaneError(context, 0, wavefront, normalizedIntra);
  errorExtra = PlaneError(context, 1, wavefront, normalizedExtra);
  return errorIntra + errorExtra;
}

double DMObjectiveGradient(TSimContext& context, const TDoubleImage& wavefront, const TDoubleImage& normalizedIntra,
                           const TDoubleImage& normalizedExtra, double& errorIntra, double& errorExtra,
                           TDoubleImage& gradient) {
  TProfileScope phase(ppDMObjective);
  const std::size_t samples = static_cast<std::size_t>(context.SampleCount);
  if (context.MapX0.size() != samples || context.MapY0.size() != samples || context.MapFracX.size() != samples ||
      context.MapFracY.size() != samples)
    throw EOrvoError("Model plane is not initialised.");
  TDoubleVector sampleGradient(samples, 0.0);
  double flux = 0.0;
  errorIntra = SimulatedPlaneError(context, 0, wavefront, normalizedIntra, flux);
  // Has to run before plane 1 is simulated, which overwrites Scratch and the pupil field this step
  // reads.
  AddPlaneGradient(context, 0, normalizedIntra, flux, sampleGradient);
  errorExtra = SimulatedPlaneError(context, 1, wavefront, normalizedExtra, flux);
  AddPlaneGradient(context, 1, normalizedExtra, flux, sampleGradient);
  // The transpose of the bilinear map sampling, in sample order.
  if (gradient.SameSize(context.Width, context.Height))
    gradient.Fill(0.0);
  else
    gradient.Resize(context.Width, context.Height, 0.0);
  // Spreads each sample's derivative over the four pixels it was read from. With a = 0.25 and c =
  // 0, pixel x0 gets 0.75 g and its right neighbour 0.25 g. Samples marked -1 do not depend on the
  // map and add nothing.
  for (std::size_t s = 0; s < samples; ++s) {
    const std::int32_t x0 = context.MapX0[s];
    if (x0 < 0) continue;
    const std::int32_t y0 = context.MapY0[s];
    const double a = context.MapFracX[s], c = context.MapFracY[s], g = sampleGradient[s];
    double* r0 = gradient[y0];
    double* r1 = gradient[y0 + 1];
    r0[x0] += (1.0 - c) * (1.0 - a) * g;
    r0[x0 + 1] += (1.0 - c) * a * g;
    r1[x0] += c * (1.0 - a) * g;
    r1[x0 + 1] += c * a * g;
  }
  return errorIntra + errorExtra;
}

// Starts from a copy of the template, so fields not set here carry over from it. The result is
// assigned last: an exception in the fit leaves it as it was, and it may be the same object as the
// template.
void BuildDMResult(const TDoubleImage& dmMap, const TByteMask& mask, const TAdvancedOptions& options,
                   const TWavefrontResult& templateResult, TWavefrontResult& result) {
  TWavefrontResult r = templateResult;
  r.Mask = mask;
  r.SORMap = dmMap;
  r.Zernikes.clear();
  r.ModalMap.Clear();
  TDoubleImage allModes;
  FitAnnularZernikes(dmMap, mask, options.ZernikeOrder, ModeRemovals(options), r.Zernikes, allModes, r.ModalMap, r.RMS,
                     r.PV, r.RMSIncluded, r.PVIncluded);
  result = std::move(r);
}

// Changes the listed pixels only; an empty list returns early, which avoids dividing by zero.
void RemoveMaskedMean(TDoubleImage& image, const TIntArray& x, const TIntArray& y) {
  CheckLists(x, y);
  if (x.empty()) return;
  double sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += image[y[i]][x[i]];
  const double mean = sum / static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) image[y[i]][x[i]] -= mean;
}

void AddScaledMode(TDoubleImage& target, const TDoubleImage& source, const TIntArray& x, const TIntArray& y,
                   double factor) {
  CheckLists(x, y);
  for (std::size_t i = 0; i < x.size(); ++i) target[y[i]][x[i]] += factor * source[y[i]][x[i]];
}

// Each trial is computed from the base, so successive steps along a mode do not add up. Pixels off
// the list are not written, so the trial has to hold the base's values there beforehand.
void SetTrialWavefront(TDoubleImage& trial, const TDoubleImage& base, const TDoubleImage& mode, const TIntArray& x,
                       const TIntArray& y, double step) {
  CheckLists(x, y);
  for (std::size_t i = 0; i < x.size(); ++i) trial[y[i]][x[i]] = base[y[i]][x[i]] + step * mode[y[i]][x[i]];
}

void CopyImage(TDoubleImage& copy, const TDoubleImage& image) { copy = image; }

void ImageToVector(const TDoubleImage& image, TDoubleVector& vector) {
  vector.assign(image.begin(), image.end());
}

// The size check comes first, because the copy would otherwise run past the image or leave part of
// it old.
void VectorToImage(const TDoubleVector& vector, TDoubleImage& image) {
  if (vector.size() != image.Size()) throw EOrvoError("Vector does not match the image size.");
  std::copy(vector.begin(), vector.end(), image.begin());
}

// Stores mode after mode, each in list order, so mode k at pixel i lies at k * x.size() + i: with
// 1000 pixels, mode 2 at pixel 5 is element 2005.
void FlattenModes(const TModes& modes, const TIntArray& x, const TIntArray& y, TDoubleVector& vector) {
  CheckLists(x, y);
  vector.clear();
  vector.reserve(modes.size() * x.size());
  for (const TMode& mode : modes)
    for (std::size_t i = 0; i < x.size(); ++i) vector.push_back(mode.Values[y[i]][x[i]]);
}
