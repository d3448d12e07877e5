/*
 * Computes the image each detector plane records for a pupil wavefront and, in reverse, turns
 * derivatives with respect to the pixels into derivatives with respect to the wavefront and the
 * optical axis. Simulate and Adjoint split a plane into band samples, which SimulateOne and
 * AdjointOne give to the GPU context or the CPU methods. The CPU transforms the pupil field,
 * squares it over a footprint and averages sub-samples per pixel; the adjoint runs back through
 * the buffers kept in TPlaneWork. An adjoint therefore needs a preceding simulation of its plane.
 * When a GPU simulation or adjoint fails, the context is dropped and the CPU serves from then on.
 */
#include "DiffractionPropagator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <utility>

#include "DiffractionEnvironment.h"
#include "DiffractionThreads.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

// The propagator may use the GPU library (RODDIER_MP_GPU = "0" forbids it).
constexpr bool DiffractionUseGpu = true;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Remainder modulo N in 0 .. N - 1: the FFT field wraps around.
std::int32_t WrapIndex(long long i, std::int32_t n) {
  // The C++ remainder takes the sign of the dividend: -3 % 1024 is -3, which the next line lifts
  // to 1021.
  long long r = i % n;
  if (r < 0) r += n;
  return static_cast<std::int32_t>(r);
}

bool OnGrid(const TDoubleImage& image, std::int32_t n) { return image.SameSize(n, n); }

}  // namespace

// Per detector line (column or row), the footprint cells its s sub-samples
// read: the first cell, their count, and per cell the mean bilinear weight
// and the mean derivative of that weight along the line (both / s).
struct TSeparableWeights {
  // Weights of different lines lie end to end in Weight and Slope. Offset has one entry more than
  // there are lines, so line i owns Offset[i] up to but not including Offset[i + 1].
  std::vector<std::int32_t> First, Count, Offset;
  TDoubleVector Weight, Slope;
};

// The buffers of one band plane and what its last simulation keeps for the
// adjoint. The footprint is the block of FFT samples the detector reads for
// the current axis: its coordinates t = u - LowU and s = v - LowV run over
// 0 .. CountU - 1 and 0 .. CountV - 1; the FFT columns and rows of the
// transform are those of the footprint, or every one when the footprint is
// wider than the grid (then Intensity repeats them in footprint order).
struct TMultiPlanePropagator::TPlaneWork {
  // Made by the first CPU simulation and then reused. It also holds the forward transform that the
  // backward pass multiplies with the weights, so a new simulation of the plane replaces what an
  // adjoint would need.
  std::unique_ptr<TPrunedFFT2D> Fft;
  TComplexImage Pupil;  // Np x Np: the field at the points, 0 elsewhere
  double LowU = 0.0, LowV = 0.0;
  std::int32_t CountU = 0, CountV = 0;
  // True when the footprint is wider than the grid in either direction. The separable path is then
  // off, since several footprint lines share one FFT line.
  bool Folded = false;
  std::vector<std::int32_t> Columns, Rows;    // FFT columns and rows transformed
  std::vector<std::int32_t> ColumnOf, RowOf;  // footprint index -> index into Columns / Rows
  // One entry per detector sub-row. Adding the column part of a sub-sample gives its footprint
  // coordinate at once, and these two vectors are where a moved axis enters.
  TDoubleVector RowT, RowS;                   // row part + axis offset - LowU / LowV
  TDoubleImage Intensity;                     // CountU x CountV, |transform|^2 in footprint order
  bool Kept = false;                          // Fft, Intensity and Pupil belong to a Keep simulation
  // Lets AdjointOne repeat the simulation on the CPU when the GPU fails between the forward and
  // the backward step.
  TOpdImageRef LastOpd;
  std::vector<TDoubleImage> Partial;          // the adjoint's scatter per band of detector rows
  std::vector<std::int32_t> PartialFirst;     // footprint row of each partial's row 0
  TComplexImage Back;                         // Np x Np, the adjoint's backward transform
  // A plane whose FFT columns depend on its detector columns alone and its
  // FFT rows on its detector rows alone (no rotation): the sub-samples of a
  // pixel are one weight vector per detector column (over footprint
  // columns) times one per detector row, and the sampling runs as two
  // one-dimensional passes.
  TSeparableWeights Columns1D, Rows1D;
  TDoubleImage Collapsed;   // CountV x Width: Intensity weighted along u for every detector column
  TDoubleImage Slope;       // the same with the derivative weights along u
  TDoubleImage Spread;      // Height x CountU: the adjoint's weights spread along u
  // The second number is a position in Rows1D.Weight, not the weight itself.
  std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> RowsOf;  // footprint row -> (detector row, weight)
};

double PupilZernike(std::int32_t n, std::int32_t m, double rho, double theta) {
  return PupilZernikeMode(n, m, rho, theta);
}

// Sums coefficient times Zernike mode at the samples inside the mask; the others stay 0. Lists of
// unequal length count up to the shortest, and a mask that is not on the pupil grid gives an image
// of zeros.
TDoubleImage PupilOpdFromZernike(const TPupilModel& pupil, const TIntArray& nList, const TIntArray& mList,
                                 const TDoubleVector& coefs) {
  // Copies: the loop bodies read them from several threads.
  const std::size_t count = std::min({coefs.size(), nList.size(), mList.size()});
  const TIntArray n(nList.begin(), nList.begin() + static_cast<std::ptrdiff_t>(count));
  const TIntArray m(mList.begin(), mList.begin() + static_cast<std::ptrdiff_t>(count));
  const TDoubleVector c(coefs.begin(), coefs.begin() + static_cast<std::ptrdiff_t>(count));
  const std::int32_t size = pupil.Samples;
  TDoubleImage opd(size, size, 0.0);
  if (size <= 0 || !pupil.Mask.SameSize(size, size)) return opd;
  const double centre = (size - 1) / 2.0;
  // Maps the half width of the grid to radius 1, or to GridScale where that is larger. Four
  // samples at scale 1 lie at -0.75, -0.25, 0.25 and 0.75, so no sample of an even grid falls on
  // the centre.
  const double scale = std::max(1.0, pupil.GridScale) / (size / 2.0);
  DiffractionParallelFor(size, [&](std::int32_t row) {
    double* out = opd[row];
    const std::uint8_t* mask = pupil.Mask[row];
    const double y = (row - centre) * scale;
    for (std::int32_t col = 0; col < size; ++col) {
      if (mask[col] == 0) continue;
      const double x = (col - centre) * scale;
      const double rho = std::hypot(x, y), theta = std::atan2(y, x);
      double v = 0.0;
      for (std::size_t j = 0; j < count; ++j)
        if (c[j] != 0.0) v += c[j] * PupilZernike(n[j], m[j], rho, theta);
      out[col] = v;
    }
  });
  return opd;
}

// Flattens the lit pupil samples, row by row, into parallel lists. The index of a point in them is
// the same in the defocus tables, the GPU buffers and the mode basis, so their order must not
// change afterwards. Throws on an unusable pupil or on a plan whose sizes do not match.
TMultiPlanePropagator::TMultiPlanePropagator(const TPupilModel& pupil, const TPlaneGeometryArray& planes,
                                             const TPropagationPlan& plan) {
  std::string message;
  if (!ValidatePupil(pupil, message)) throw EOrvoError("Propagator: " + message);
  if (pupil.Samples != plan.PupilSamples)
    throw EOrvoError(Format("Propagator: pupil grid %d differs from the plan (%d)", pupil.Samples, plan.PupilSamples));
  bandSamples_ = std::max(plan.BandSamples, 1);
  planes_ = planes;
  // Expanded by the same function as in the planner, so entry b x plane count + p here belongs to
  // the same entry in the plan's vectors. The test below compares counts only.
  const TPlaneGeometryArray bandPlanes = BandPlanes(planes, plan.BandNm, bandSamples_, pupil.WavelengthNm);
  if (bandPlanes.size() != plan.FFTStepUm.size() || plan.GridSize < 1)
    throw EOrvoError("Propagator: plane count differs from the plan");
  plan_ = plan;
  referenceWavelengthNm_ = pupil.WavelengthNm;
  focalLengthMm_ = pupil.FocalLengthMm;

  const std::int32_t np = pupil.Samples;
  const std::int32_t n = plan.GridSize;
  const double centre = (np - 1) / 2.0;
  const double pitch = pupil.SampleSpacingMm;
  pupilPower_ = 0.0;
  for (std::int32_t k = 0; k < np; ++k) {
    for (std::int32_t i = 0; i < np; ++i) {
      const double a = pupil.Amplitude[k][i];
      if (pupil.Mask[k][i] == 0 || a == 0.0) continue;  // a NaN amplitude is not 0
      pointX_.push_back(i);
      pointY_.push_back(k);
      // Index into the N-wide FFT grid, not the pupil grid: with N = 1024 the point in column 3 of
      // row 2 is 2051.
      pointIndex_.push_back(k * n + i);
      amplitude_.push_back(a);
      const double dx = (i - centre) * pitch, dy = (k - centre) * pitch;
      radiusSquared_.push_back(dx * dx + dy * dy);
      // Total light in the pupil; the pixel scale divides by it, which makes the images
      // independent of the amplitude's unit.
      pupilPower_ += a * a;
    }
  }
  // Untouched copy that SetLogAmplitude starts from each time, so repeated calls replace one
  // another instead of multiplying up.
  baseAmplitude_ = amplitude_;

  samplings_.resize(bandPlanes.size());
  for (std::size_t b = 0; b < bandPlanes.size(); ++b) samplings_[b].Geometry = bandPlanes[b];
  work_.resize(bandPlanes.size());
  for (auto& w : work_) w = std::make_unique<TPlaneWork>();
  // One entry per plane, not per band plane: the samples of a band share one wavefront.
  bandOpd_.resize(planes.size());
  backendName_ = "CPU";

  if (DiffractionUseGpu && !ReadDiffractionEnvironment().GpuOff) TryOpenGpu();
  // With a GPU context the CPU tables are built when the CPU first needs them.
  if (!gpu_)
    for (std::int32_t b = 0; b < BandPlaneCount(); ++b) EnsureSampling(b);
}

// Defined here because destroying a unique_ptr to TPlaneWork needs the complete type, which is
// declared above in this source.
TMultiPlanePropagator::~TMultiPlanePropagator() = default;

// Failure is no error here: the reason goes into backendName_ and the constructor builds the CPU
// tables instead. The context counts as open only after every band plane has been registered.
void TMultiPlanePropagator::TryOpenGpu() {
  std::string reason, device;
  if (!TDiffractionGpuContext::Available(reason, device)) {
    backendName_ = "CPU fallback: " + reason;
    return;
  }
  gpu_ = std::make_unique<TDiffractionGpuContext>();
  if (!gpu_->Open(plan_.GridSize, PointCount(), pointIndex_, amplitude_, referenceWavelengthNm_, BandPlaneCount())) {
    DropGpu(gpu_->LastError);
    return;
  }
  const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
  for (std::int32_t b = 0; b < BandPlaneCount(); ++b) {
    const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(b)].Geometry;
    const double distance = PropagationDistance(plan_.Propagation, focalLengthMm_, g.ZMm);
    const double scale = GpuScale(b);
    // The context is opened with the reference wavelength alone, so path lengths for other
    // wavelengths are rescaled by GpuScale before they are handed over.
    TDoubleVector defocus(radiusSquared_.size());
    for (std::size_t k = 0; k < radiusSquared_.size(); ++k)
      defocus[k] = PlaneDefocusNm(g.ZMm, radiusSquared_[k], distance) * scale;
    if (!gpu_->SetPlane(b, g.Width, g.Height, sub, GpuGeometry(b), defocus)) {
      DropGpu(gpu_->LastError);
      return;
    }
  }
  opdPoints_.assign(pointIndex_.size(), 0.0);
  gradPoints_.assign(pointIndex_.size(), 0.0);
  cachedOpd_.reset();
  modesOwner_ = nullptr;
  coefsValid_ = false;
  backendName_ = gpu_->Name;
}

// The reason is taken by value because callers pass gpu_->LastError, which dies with the context
// in the first statement. The caches describe what the context held, so they go too; otherwise a
// later call could take them for uploaded data.
void TMultiPlanePropagator::DropGpu(std::string reason) {
  gpu_.reset();  // mp_destroy
  gpuForwardPlane_ = -1;
  cachedOpd_.reset();
  modesOwner_ = nullptr;
  coefsValid_ = false;
  backendName_ = "CPU fallback: " + reason;
}

// The values must keep this order, as the result is filled by position. The normalisation repeats
// the Scale of BuildSampling, and the last four are a11, a21, a12 and a22 of AdjointCpu; a change
// in one place has to be made in the other or the two backends drift apart.
TMPGeometry TMultiPlanePropagator::GpuGeometry(std::int32_t bandPlane) const {
  const TPlaneGeometry& g = samplings_[static_cast<std::size_t>(bandPlane)].Geometry;
  const double step = plan_.FFTStepUm[static_cast<std::size_t>(bandPlane)];
  const std::int32_t n = plan_.GridSize;
  const double sx = g.MirrorX ? -1.0 : 1.0, sy = g.MirrorY ? -1.0 : 1.0;
  const double cr = std::cos(g.Rotation), sr = std::sin(g.Rotation);
  return {g.AxisX,
          g.AxisY,
          g.PitchXUm,
          g.PitchYUm,
          cr,
          sr,
          g.MirrorX ? 1.0 : 0.0,
          g.MirrorY ? 1.0 : 0.0,
          step,
          g.PitchXUm * g.PitchYUm / (step * step) / (static_cast<double>(n) * n * pupilPower_),
          g.Rotation != 0.0 ? 1.0 : 0.0,  // NaN is not 0
          sx * g.PitchXUm * cr / step,
          sx * g.PitchXUm * sr / step,
          -sy * g.PitchYUm * sr / step,
          sy * g.PitchYUm * cr / step};
}

// Factor that keeps the phase when a path is expressed at the reference wavelength: 100 nm at 400
// nm with a 500 nm reference becomes 125 nm, a quarter wave in both cases.
double TMultiPlanePropagator::GpuScale(std::int32_t bandPlane) const {
  return referenceWavelengthNm_ / PlaneWavelengthNm(bandPlane);
}

// Modes are shared by the planes of the context, so they are offered only without a spectral band
// and with each plane at the reference wavelength exactly.
bool TMultiPlanePropagator::GpuModesAvailable() const {
  if (!gpu_ || !gpu_->HasModes() || bandSamples_ != 1) return false;
  for (std::int32_t b = 0; b < BandPlaneCount(); ++b)
    if (GpuScale(b) != 1.0) return false;
  return true;
}

// Ignores a release from anyone but the current owner, so an object that is destroyed late cannot
// take away the modes another one has set since.
void TMultiPlanePropagator::GpuReleaseModes(const void* owner) {
  if (owner != modesOwner_) return;
  modesOwner_ = nullptr;
  coefsValid_ = false;
}

// Reorders modes given on the caller's sample list into the propagator's point order. Every pupil
// point must have a sample and every mode a value for it, otherwise the result is false and modes
// set earlier remain in force.
bool TMultiPlanePropagator::GpuSetModes(const void* owner, const std::vector<TDoubleVector>& modes,
                                        const TIntArray& xList, const TIntArray& yList, std::int32_t gridSize) {
  if (!GpuModesAvailable() || modes.empty() || gridSize != plan_.PupilSamples) return false;
  const std::size_t grid = static_cast<std::size_t>(gridSize);
  // Grid position to sample number, -1 where the caller has none. If a position is listed twice
  // the later sample wins, and positions off the grid are left out.
  std::vector<std::int32_t> table(grid * grid, -1);
  const std::size_t samples = std::min(xList.size(), yList.size());
  for (std::size_t j = 0; j < samples; ++j) {
    const std::int32_t x = xList[j], y = yList[j];
    if (x < 0 || y < 0 || x >= gridSize || y >= gridSize) continue;
    table[static_cast<std::size_t>(y) * grid + static_cast<std::size_t>(x)] = static_cast<std::int32_t>(j);
  }
  const std::size_t points = pointIndex_.size();
  std::vector<std::int32_t> sampleOf(points);
  for (std::size_t k = 0; k < points; ++k) {
    const std::int32_t j =
        table[static_cast<std::size_t>(pointY_[k]) * grid + static_cast<std::size_t>(pointX_[k])];
    if (j < 0) return false;
    sampleOf[k] = j;
  }
  TDoubleVector basis(points * modes.size());
  for (std::size_t mode = 0; mode < modes.size(); ++mode) {
    const TDoubleVector& values = modes[mode];
    for (std::size_t k = 0; k < points; ++k) {
      const std::size_t j = static_cast<std::size_t>(sampleOf[k]);
      if (j >= values.size()) return false;
      basis[mode * points + k] = values[j];
    }
  }
  // Cleared before the call, so a refusal leaves no owner and SimulateCoefs then returns an empty
  // image instead of using a basis nobody holds.
  modesOwner_ = nullptr;
  coefsValid_ = false;
  if (!gpu_->SetModes(basis, static_cast<std::int32_t>(modes.size()))) return false;  // keeps the GPU
  modesOwner_ = owner;
  return true;
}

void TMultiPlanePropagator::CheckPlane(std::int32_t plane) const {
  if (plane < 0 || plane >= GetPlaneCount())
    throw EOrvoError(Format("Propagator: plane %d does not exist (%d planes)", plane, GetPlaneCount()));
}

const TPlaneGeometry& TMultiPlanePropagator::GetGeometry(std::int32_t plane) const {
  CheckPlane(plane);
  return planes_[static_cast<std::size_t>(plane)];
}

// Not const, since asking for the tables may build them when the GPU has done the work so far.
const TPlaneSampling& TMultiPlanePropagator::Sampling(std::int32_t bandPlane) {
  if (bandPlane < 0 || bandPlane >= BandPlaneCount())
    throw EOrvoError(Format("Propagator: band plane %d does not exist", bandPlane));
  EnsureSampling(bandPlane);
  return samplings_[static_cast<std::size_t>(bandPlane)];
}

double TMultiPlanePropagator::PlaneWavelengthNm(std::int32_t bandPlane) const {
  const double w = samplings_[static_cast<std::size_t>(bandPlane)].Geometry.WavelengthNm;
  // A NaN would fail the test below and quietly turn into the reference wavelength; this way it
  // stays visible in the results.
  if (std::isnan(w)) return w;
  return w > 0.0 ? w : referenceWavelengthNm_;
}

// The defocus of a plane z from focus: paraxially z r^2 / (2 f L), with L = f
// the phase u rho^2 / 2 of Born & Wolf (1999) 8.8; with ExactDefocus the
// path change of the reference sphere whose centre moves by z, z (1 - cos
// theta) with sin theta = r / f (first order in z, scaled by f / L).
double TMultiPlanePropagator::PlaneDefocusNm(double zMm, double r2, double distanceMm) const {
  // Lengths in mm give mm, and 1e6 turns them into nm. For z = 2 mm, r = 50 mm and f = L = 1000 mm
  // the paraxial form gives 2500 nm.
  const double f = focalLengthMm_;
  if (!plan_.ExactDefocus) return zMm * r2 / (2.0 * f * distanceMm) * 1e6;
  // z f / L (1 - sqrt(1 - r2 / f^2)), written without the cancellation.
  const double q = r2 / (f * f);
  // Holds the root real for a point farther out than the focal length.
  const double e = std::max(0.0, 1.0 - q);
  // 1 - sqrt(1 - q) equals q / (1 + sqrt(1 - q)). For small q the left form subtracts two nearly
  // equal numbers, while this one tends smoothly to q / 2, the paraxial value.
  return zMm * f / distanceMm * q / (std::sqrt(e) + 1.0) * 1e6;
}

void TMultiPlanePropagator::EnsureSampling(std::int32_t bandPlane) {
  if (!samplings_[static_cast<std::size_t>(bandPlane)].Built) BuildSampling(bandPlane);
}

// Fills the tables that depend on pitch, rotation, mirroring and defocus. The axis is left out on
// purpose of PlaceFootprint, which adds it at each simulation, so moving the axis does not call
// for a rebuild.
void TMultiPlanePropagator::BuildSampling(std::int32_t bandPlane) {
  TPlaneSampling& s = samplings_[static_cast<std::size_t>(bandPlane)];
  const TPlaneGeometry& g = s.Geometry;
  const std::int32_t n = plan_.GridSize;
  const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
  const double distance = PropagationDistance(plan_.Propagation, focalLengthMm_, g.ZMm);
  const double step = plan_.FFTStepUm[static_cast<std::size_t>(bandPlane)];

  s.Defocus.resize(radiusSquared_.size());
  for (std::size_t k = 0; k < radiusSquared_.size(); ++k)
    s.Defocus[k] = PlaneDefocusNm(g.ZMm, radiusSquared_[k], distance);

  // DetectorToFocal is linear: a sub-sample at detector (x, y) is the sum of
  // its column's (x, 0) and its row's (0, y). The image is inverted with
  // respect to the pupil.
  const std::int32_t width = std::max(g.Width, 0), height = std::max(g.Height, 0);
  s.ColumnU.resize(static_cast<std::size_t>(width) * sub);
  s.ColumnV.resize(s.ColumnU.size());
  for (std::int32_t c = 0, t = 0; c < width; ++c)
    for (std::int32_t k = 0; k < sub; ++k, ++t) {
      double fx = 0.0, fy = 0.0;
      // Sub-samples sit at the centres of equal parts of the pixel: with 2 per side, column 3 is
      // read at 2.75 and 3.25. The axis is not subtracted here.
      DetectorToFocal(g, ((k + 0.5) / sub + c - 0.5) * g.PitchXUm, 0.0, fx, fy);
      s.ColumnU[static_cast<std::size_t>(t)] = -fx / step;
      s.ColumnV[static_cast<std::size_t>(t)] = -fy / step;
    }
  s.RowU.resize(static_cast<std::size_t>(height) * sub);
  s.RowV.resize(s.RowU.size());
  for (std::int32_t r = 0, t = 0; r < height; ++r)
    for (std::int32_t m = 0; m < sub; ++m, ++t) {
      double fx = 0.0, fy = 0.0;
      DetectorToFocal(g, 0.0, ((m + 0.5) / sub + r - 0.5) * g.PitchYUm, fx, fy);
      s.RowU[static_cast<std::size_t>(t)] = -fx / step;
      s.RowV[static_cast<std::size_t>(t)] = -fy / step;
    }
  // Pixel area in FFT cells over N^2 times the pupil power. By Parseval the squared transform sums
  // to N^2 x power over the grid, so pixel values are fractions of the pupil's light, and a
  // detector that catches nearly everything sums to about 1.
  s.Scale = g.PitchXUm * g.PitchYUm / (step * step) / (static_cast<double>(n) * n * pupilPower_);
  // Exact comparison with 0 is meant: the one-dimensional passes take v from the row and u from
  // the column alone, so even a slight rotation must go through the general path.
  s.Separable = std::all_of(s.RowU.begin(), s.RowU.end(), [](double u) { return u == 0.0; }) &&
                std::all_of(s.ColumnV.begin(), s.ColumnV.end(), [](double v) { return v == 0.0; });
  s.Built = true;
}

namespace {

std::pair<double, double> RangeOf(const TDoubleVector& v) {
  if (v.empty()) return {0.0, 0.0};
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}

// Footprint index -> index of the FFT line, and the FFT lines: the
// footprint's own (Count <= N) or every line of the grid.
void FootprintLines(double low, std::int32_t count, std::int32_t n, std::vector<std::int32_t>& lines,
                    std::vector<std::int32_t>& lineOf) {
  const long long first = static_cast<long long>(low);
  lineOf.resize(static_cast<std::size_t>(count));
  if (count <= n) {
    lines.resize(static_cast<std::size_t>(count));
    for (std::int32_t j = 0; j < count; ++j) {
      lines[static_cast<std::size_t>(j)] = WrapIndex(first + j, n);
      lineOf[static_cast<std::size_t>(j)] = j;
    }
    return;
  }
  // Each grid line is transformed once and the footprint refers to it repeatedly: 10 lines from -1
  // on a grid of 8 map to 7, 0, 1 and so on up to 7, then 0 again.
  lines.resize(static_cast<std::size_t>(n));
  for (std::int32_t j = 0; j < n; ++j) lines[static_cast<std::size_t>(j)] = j;
  for (std::int32_t j = 0; j < count; ++j) lineOf[static_cast<std::size_t>(j)] = WrapIndex(first + j, n);
}

// The points in blocks of this many, and the detector rows in bands: fixed,
// so the sums of the adjoint come out the same whatever the thread count.
constexpr std::int32_t kPointBlock = 4096;
constexpr std::int32_t kDetectorBands = 8;
// Footprint rows per index of a parallel loop.
constexpr std::int32_t kFootprintRows = 16;

// Rounds up so the last, partly filled block counts: 5000 points in blocks of 4096 make 2, no
// points make 0.
std::int32_t Blocks(std::size_t count, std::int32_t size) {
  return static_cast<std::int32_t>((count + static_cast<std::size_t>(size) - 1) / static_cast<std::size_t>(size));
}

// Footprint coordinate t -> its cell (clamped: rounding never leaves the
// footprint's margin) and the fraction inside it.
inline std::int32_t Cell(double t, std::int32_t count, double& fraction) {
  std::int32_t i = static_cast<std::int32_t>(t);
  // The upper bound is count - 2 because readers of cell i also read i + 1. When the clamp acts,
  // the fraction falls slightly outside 0 to 1 and the interpolation simply extends the
  // neighbouring line.
  i = std::clamp(i, 0, count - 2);
  fraction = t - i;
  return i;
}

// The weights of Lines detector lines of Sub sub-samples each, at
// footprint coordinate Coordinate(line, sub-sample).
template <class TCoordinate>
void BuildSeparableWeights(TSeparableWeights& w, std::int32_t lines, std::int32_t sub, std::int32_t count,
                           TCoordinate coordinate) {
  w.First.resize(static_cast<std::size_t>(lines));
  w.Count.resize(static_cast<std::size_t>(lines));
  w.Offset.resize(static_cast<std::size_t>(lines) + 1);
  w.Weight.clear();
  w.Slope.clear();
  const double inv = 1.0 / sub;
  std::vector<std::int32_t> cells(static_cast<std::size_t>(sub));
  TDoubleVector fractions(static_cast<std::size_t>(sub));
  for (std::int32_t line = 0; line < lines; ++line) {
    // Start values that the first sub-sample replaces. Last includes the right-hand neighbour of
    // each cell, so the weights added further down always have a slot.
    std::int32_t first = count, last = 0;
    for (std::int32_t k = 0; k < sub; ++k) {
      double f;
      cells[static_cast<std::size_t>(k)] = Cell(coordinate(line, k), count, f);
      fractions[static_cast<std::size_t>(k)] = f;
      first = std::min(first, cells[static_cast<std::size_t>(k)]);
      last = std::max(last, cells[static_cast<std::size_t>(k)] + 1);
    }
    const std::size_t at = w.Weight.size();
    w.First[static_cast<std::size_t>(line)] = first;
    w.Count[static_cast<std::size_t>(line)] = last - first + 1;
    w.Offset[static_cast<std::size_t>(line)] = static_cast<std::int32_t>(at);
    w.Weight.resize(at + static_cast<std::size_t>(last - first + 1), 0.0);
    w.Slope.resize(w.Weight.size(), 0.0);
    // Sub-samples in the same cell add up. Two of them at 3.25 and 3.75 give cells 3 and 4 a
    // weight of 0.5 each and slopes of -1 and +1; over a line the weights sum to 1 and the slopes
    // to 0, so a flat intensity has no derivative.
    for (std::int32_t k = 0; k < sub; ++k) {
      const std::size_t j = at + static_cast<std::size_t>(cells[static_cast<std::size_t>(k)] - first);
      const double f = fractions[static_cast<std::size_t>(k)];
      w.Weight[j] += (1.0 - f) * inv;
      w.Weight[j + 1] += f * inv;
      w.Slope[j] -= inv;
      w.Slope[j + 1] += inv;
    }
  }
  // The closing entry marks where the last line's weights end.
  w.Offset[static_cast<std::size_t>(lines)] = static_cast<std::int32_t>(w.Weight.size());
}

// Visit(a, b, fx, fy) for the s x s sub-samples of detector pixel (r, c):
// their footprint cells (a, b) and fractions, sub-row by sub-row.
template <class TVisit>
inline void ForEachSubsample(const TPlaneSampling& s, const TDoubleVector& rowT, const TDoubleVector& rowS,
                             std::int32_t sub, std::int32_t cu, std::int32_t cv, std::int32_t r, std::int32_t c,
                             TVisit visit) {
  // With a rotation both coordinates depend on row and column, so each is the sum of a row part,
  // fetched once per sub-row, and a column part. The forward and adjoint passes both come through
  // here and hence visit identical cells with identical fractions.
  for (std::int32_t m = 0; m < sub; ++m) {
    const double t = rowT[static_cast<std::size_t>(r * sub + m)];
    const double v = rowS[static_cast<std::size_t>(r * sub + m)];
    for (std::int32_t q = 0; q < sub; ++q) {
      double fx, fy;
      const std::int32_t a = Cell(s.ColumnU[static_cast<std::size_t>(c * sub + q)] + t, cu, fx);
      const std::int32_t b = Cell(s.ColumnV[static_cast<std::size_t>(c * sub + q)] + v, cv, fy);
      visit(a, b, fx, fy);
    }
  }
}

// Sum over j of Weight[Offset + j] x Values[(First + j) x Stride].
inline double WeightedSum(const TSeparableWeights& w, const TDoubleVector& weights, std::int32_t line,
                          const double* values, std::size_t stride) {
  // A stride of 1 reads along an image row; the image width as stride reads down a column. The
  // range check is the weight table's: First and Count were built for this footprint.
  const std::size_t line_ = static_cast<std::size_t>(line);
  const double* at = values + static_cast<std::size_t>(w.First[line_]) * stride;
  const double* c = weights.data() + w.Offset[line_];
  double sum = 0.0;
  for (std::int32_t j = 0; j < w.Count[line_]; ++j) sum += c[j] * at[static_cast<std::size_t>(j) * stride];
  return sum;
}

}  // namespace

// Works out which block of FFT samples the detector reads at the current axis. It has to follow
// BuildSampling and precede the transform, which is told the lines found here.
void TMultiPlanePropagator::PlaceFootprint(const TPlaneSampling& s, TPlaneWork& w) const {
  const TPlaneGeometry& g = s.Geometry;
  const std::int32_t n = plan_.GridSize;
  // The plane's number is recovered from the address, so s must be an element of samplings_ and
  // not a copy.
  const double step = plan_.FFTStepUm[static_cast<std::size_t>(&s - samplings_.data())];
  double ax = 0.0, ay = 0.0;
  DetectorToFocal(g, -g.AxisX * g.PitchXUm, -g.AxisY * g.PitchYUm, ax, ay);
  const double offU = -ax / step, offV = -ay / step;
  if (!std::isfinite(offU) || !std::isfinite(offV))
    throw EOrvoError("Propagator: the optical axis of a plane is not finite");
  // A coordinate is a column part plus a row part plus the axis offset, so its extremes are the
  // sums of the separate extremes and no pass over the pixels is needed.
  const auto [cu0, cu1] = RangeOf(s.ColumnU);
  const auto [cv0, cv1] = RangeOf(s.ColumnV);
  const auto [ru0, ru1] = RangeOf(s.RowU);
  const auto [rv0, rv1] = RangeOf(s.RowV);
  // One cell of margin on either side: the cells of the corners come from
  // sums rounded in another order.
  const double lowU = std::floor(cu0 + ru0 + offU) - 1.0, lowV = std::floor(cv0 + rv0 + offV) - 1.0;
  // For coordinates from 10.3 to 20.6 the low end is 9 and the count 14, which covers 9 to 22:
  // cell 20 reads 21 as its neighbour, and 22 is the margin.
  const std::int32_t countU = static_cast<std::int32_t>(std::floor(cu1 + ru1 + offU) + 3.0 - lowU);
  const std::int32_t countV = static_cast<std::int32_t>(std::floor(cv1 + rv1 + offV) + 3.0 - lowV);
  // Small axis moves often leave the block where it is, and the line lists are then kept. The test
  // for empty lists covers the first call.
  if (lowU != w.LowU || lowV != w.LowV || countU != w.CountU || countV != w.CountV || w.Columns.empty()) {
    w.LowU = lowU;
    w.LowV = lowV;
    w.CountU = countU;
    w.CountV = countV;
    FootprintLines(lowU, countU, n, w.Columns, w.ColumnOf);
    FootprintLines(lowV, countV, n, w.Rows, w.RowOf);
    w.Folded = countU > n || countV > n;
  }
  w.RowT.resize(s.RowU.size());
  w.RowS.resize(s.RowV.size());
  for (std::size_t t = 0; t < s.RowU.size(); ++t) {
    // Shifted so that the smallest footprint coordinate lies between 1 and 2. The truncation in
    // Cell then acts as a floor, even when the FFT coordinates themselves are negative.
    w.RowT[t] = (s.RowU[t] + offU) - lowU;
    w.RowS[t] = (s.RowV[t] + offV) - lowV;
  }
}

// Fills the same buffers whether or not keep is set; the flag only decides if an adjoint may use
// them. The order is fixed: pupil field, footprint, transform, then pixels, each step reading what
// the one before it wrote.
void TMultiPlanePropagator::SimulateCpu(std::int32_t bandPlane, TDoubleImage& image, const TDoubleImage& opd,
                                        bool keep) {
  EnsureSampling(bandPlane);
  const TPlaneSampling& s = samplings_[static_cast<std::size_t>(bandPlane)];
  TPlaneWork& w = *work_[static_cast<std::size_t>(bandPlane)];
  const double lambda = PlaneWavelengthNm(bandPlane);
  const std::int32_t np = plan_.PupilSamples;
  const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
  const std::size_t points = pointIndex_.size();
  if (!w.Fft) w.Fft = std::make_unique<TPrunedFFT2D>(plan_.GridSize);
  if (!w.Pupil.SameSize(np, np)) w.Pupil.Resize(np, np);  // 0 outside the points for good
  // Withdrawn before anything is overwritten, so an exception half way leaves a plane that
  // AdjointCpu refuses instead of a mixture of two simulations.
  w.Kept = false;

  // The pupil field at the points; the pupil fills the grid's top-left corner.
  const double k = kTwoPi / lambda;
  // Each block writes its own points and no others, so the threads need no lock. Wavefront and
  // defocus are both in nm, as is lambda.
  DiffractionParallelFor(Blocks(points, kPointBlock), [&](std::int32_t block) {
    const std::size_t end = std::min(points, static_cast<std::size_t>(block + 1) * kPointBlock);
    for (std::size_t p = static_cast<std::size_t>(block) * kPointBlock; p < end; ++p)
      w.Pupil[pointY_[p]][pointX_[p]] =
          ComplexFromPolar(amplitude_[p], (opd[pointY_[p]][pointX_[p]] + s.Defocus[p]) * k);
  });
  PlaceFootprint(s, w);
  // |E|^2 over the footprint: with the transform itself, unless the
  // footprint repeats lines of a grid it is wider than.
  const std::int32_t cu = w.CountU, cv = w.CountV;
  // |E|^2 over the footprint (a footprint wider than the grid repeats its
  // lines); the transform itself stays with Fft for the adjoint.
  if (!w.Intensity.SameSize(cu, cv)) w.Intensity.Resize(cu, cv);
  TDoubleImage transformed;
  if (w.Folded) transformed.Resize(static_cast<int>(w.Columns.size()), static_cast<int>(w.Rows.size()));
  // Without folding the squares are written straight into the footprint image; otherwise into a
  // grid-sized one that is spread out afterwards.
  TDoubleImage& power = w.Folded ? transformed : w.Intensity;
  // The transform delivers columns in batches: first and count say which entries of Columns a
  // batch holds, and a row of the batch takes kLanes places whatever count is. Here the intensity
  // is formed batch by batch, without a complex copy of the footprint.
  w.Fft->Forward(w.Pupil, 0, 0, w.Columns, w.Rows, [&](std::int32_t first, std::int32_t count, const TComplexSample* batch) {
    for (std::size_t k = 0; k < w.Rows.size(); ++k) {
      const TComplexSample* values = batch + static_cast<std::size_t>(w.Rows[k]) * TPrunedFFT2D::kLanes;
      double* out = power[static_cast<int>(k)] + first;
      for (std::int32_t j = 0; j < count; ++j) out[j] = values[j].Re * values[j].Re + values[j].Im * values[j].Im;
    }
  });
  if (w.Folded)
    for (std::int32_t b = 0; b < cv; ++b)
      for (std::int32_t a = 0; a < cu; ++a)
        w.Intensity[b][a] =
            transformed[w.RowOf[static_cast<std::size_t>(b)]][w.ColumnOf[static_cast<std::size_t>(a)]];

  // Each pixel: the mean of its s x s bilinear sub-samples.
  image.Resize(s.Geometry.Width, s.Geometry.Height, 0.0);
  // Used by the general path, which adds up sub x sub samples. The separable path multiplies by
  // s.Scale alone, since its weights already contain 1 / sub in each direction.
  const double scale = s.Scale / static_cast<double>(sub * sub);
  const double* intensity = w.Intensity.Data();
  const std::int32_t width = s.Geometry.Width, height = s.Geometry.Height;
  if (s.Separable && !w.Folded && width > 0 && height > 0) {
    // Along u for every footprint row and detector column, then along v.
    BuildSeparableWeights(w.Columns1D, width, sub, cu, [&](std::int32_t c, std::int32_t q) {
      // The row part of u is 0 for a separable plane, so each entry of RowT holds the same axis
      // offset and the first stands for them.
      return s.ColumnU[static_cast<std::size_t>(c * sub + q)] + w.RowT[0];
    });
    BuildSeparableWeights(w.Rows1D, height, sub, cv, [&](std::int32_t r, std::int32_t m) {
      return s.ColumnV[0] + w.RowS[static_cast<std::size_t>(r * sub + m)];
    });
    // Intermediate image with one column per detector column and one row per footprint row. It
    // outlives the simulation because the adjoint needs it for the derivative along v.
    if (!w.Collapsed.SameSize(width, cv)) w.Collapsed.Resize(width, cv);
    DiffractionParallelFor(Blocks(static_cast<std::size_t>(cv), kFootprintRows), [&](std::int32_t block) {
      const std::int32_t end = std::min(cv, (block + 1) * kFootprintRows);
      for (std::int32_t b = block * kFootprintRows; b < end; ++b) {
        const double* row = w.Intensity[b];
        double* out = w.Collapsed[b];
        for (std::int32_t c = 0; c < width; ++c) out[c] = WeightedSum(w.Columns1D, w.Columns1D.Weight, c, row, 1);
      }
    });
    // Second pass, down the columns of the collapsed image. A pixel costs two short sums in this
    // way, where the general path interpolates each of its sub-samples in two dimensions.
    DiffractionParallelFor(height, [&](std::int32_t r) {
      double* out = image[r];
      for (std::int32_t c = 0; c < width; ++c)
        out[c] = WeightedSum(w.Rows1D, w.Rows1D.Weight, r, w.Collapsed.Data() + c, static_cast<std::size_t>(width)) *
                 s.Scale;
    });
    w.Kept = keep;
    return;
  }
  DiffractionParallelFor(height, [&](std::int32_t r) {
    double* out = image[r];
    for (std::int32_t c = 0; c < width; ++c) {
      double sum = 0.0;
      ForEachSubsample(s, w.RowT, w.RowS, sub, cu, cv, r, c, [&](std::int32_t a, std::int32_t b, double fx, double fy) {
        const double* i0 = intensity + static_cast<std::size_t>(b) * cu + a;
        const double* i1 = i0 + cu;
        sum += (1.0 - fy) * ((1.0 - fx) * i0[0] + fx * i0[1]) + fy * ((1.0 - fx) * i1[0] + fx * i1[1]);
      });
      out[c] = sum * scale;
    }
  });
  w.Kept = keep;
}

// The weights are the derivative of the caller's scalar with respect to each pixel. The wavefront
// gradient is added to opdGrad, whereas gradX and gradY are overwritten.
void TMultiPlanePropagator::AdjointCpu(std::int32_t bandPlane, const TDoubleImage& weights, TDoubleImage& opdGrad,
                                       double& gradX, double& gradY) {
  gradX = gradY = 0.0;
  TPlaneWork& w = *work_[static_cast<std::size_t>(bandPlane)];
  if (!w.Kept) throw EOrvoError("Propagator.Adjoint: the plane was not simulated with Keep = True");
  const TPlaneSampling& s = samplings_[static_cast<std::size_t>(bandPlane)];
  const TPlaneGeometry& g = s.Geometry;
  if (!weights.SameSize(g.Width, g.Height)) throw EOrvoError("Propagator: weights do not match the plane");
  const std::int32_t np = plan_.PupilSamples;
  const double step = plan_.FFTStepUm[static_cast<std::size_t>(bandPlane)];

  // Derivatives of the FFT coordinates u, v with respect to AxisX, AxisY.
  const double sx = g.MirrorX ? -1.0 : 1.0, sy = g.MirrorY ? -1.0 : 1.0;
  const double cr = std::cos(g.Rotation), sr = std::sin(g.Rotation);
  // The axis is subtracted from the pixel position and u, v carry a minus sign, so the two cancel
  // and the signs here are positive. With a pitch of 5 um and an FFT step of 2 um, unrotated and
  // unmirrored, one pixel of axis motion moves u by 2.5.
  const double a11 = sx * g.PitchXUm * cr / step, a21 = sx * g.PitchXUm * sr / step;
  const double a12 = -sy * g.PitchYUm * sr / step, a22 = sy * g.PitchYUm * cr / step;

  const std::int32_t cu = w.CountU, cv = w.CountV;
  const std::int32_t height = g.Height, width = g.Width;
  if (!w.Back.SameSize(np, np)) w.Back.Resize(np, np);
  // Must be the same condition as in SimulateCpu: Columns1D, Rows1D and Collapsed are filled there
  // only when it holds, and would otherwise be left from an earlier geometry.
  if (s.Separable && !w.Folded && width > 0 && height > 0) {
    // Along u per detector row, then along v as the backward transform reads
    // the footprint; the axis derivatives from the kept intensity weighted
    // with the derivative weights. Sums in row order.
    const TSeparableWeights& wu = w.Columns1D;
    const TSeparableWeights& wv = w.Rows1D;
    if (!w.Slope.SameSize(width, cv)) w.Slope.Resize(width, cv);
    DiffractionParallelFor(Blocks(static_cast<std::size_t>(cv), kFootprintRows), [&](std::int32_t block) {
      const std::int32_t end = std::min(cv, (block + 1) * kFootprintRows);
      for (std::int32_t b = block * kFootprintRows; b < end; ++b) {
        const double* row = w.Intensity[b];
        double* out = w.Slope[b];
        for (std::int32_t c = 0; c < width; ++c) out[c] = WeightedSum(wu, wu.Slope, c, row, 1);
      }
    });
    // The transpose of the first forward pass: where that gathered footprint columns into a
    // detector column, this hands a pixel's weight back to those columns with the same factors.
    if (!w.Spread.SameSize(cu, height)) w.Spread.Resize(cu, height);
    TDoubleVector rowGu(static_cast<std::size_t>(height), 0.0), rowGv(static_cast<std::size_t>(height), 0.0);
    DiffractionParallelFor(height, [&](std::int32_t r) {
      double* spread = w.Spread[r];
      std::fill(spread, spread + cu, 0.0);
      const double* wr = weights[r];
      double gu = 0.0, gv = 0.0;
      for (std::int32_t c = 0; c < width; ++c) {
        const double wt = wr[c] * s.Scale;
        // Pixels without weight, such as masked ones, are skipped; a NaN goes through and shows up
        // in the gradient.
        if (wt == 0.0) continue;  // a NaN weight is not 0
        const double* cw = wu.Weight.data() + wu.Offset[static_cast<std::size_t>(c)];
        double* at = spread + wu.First[static_cast<std::size_t>(c)];
        for (std::int32_t j = 0; j < wu.Count[static_cast<std::size_t>(c)]; ++j) at[j] += wt * cw[j];
        // Product rule of the two passes: the derivative along u takes the slope in u and the
        // plain weight in v, and the next line the reverse.
        gu += wt * WeightedSum(wv, wv.Weight, r, w.Slope.Data() + c, static_cast<std::size_t>(width));
        gv += wt * WeightedSum(wv, wv.Slope, r, w.Collapsed.Data() + c, static_cast<std::size_t>(width));
      }
      rowGu[static_cast<std::size_t>(r)] = gu;
      rowGv[static_cast<std::size_t>(r)] = gv;
    });
    double gu = 0.0, gv = 0.0;
    // Added up after the parallel loop, so the rounding does not depend on which thread finished
    // first.
    for (std::int32_t r = 0; r < height; ++r) {
      gu += rowGu[static_cast<std::size_t>(r)];
      gv += rowGv[static_cast<std::size_t>(r)];
    }
    // Chain rule from u and v to the axis coordinates in pixels.
    gradX = gu * a11 + gv * a21;
    gradY = gu * a12 + gv * a22;
    // Footprint row -> the detector rows that read it, with their weights.
    w.RowsOf.resize(static_cast<std::size_t>(cv));
    // Clearing the lists one by one keeps their memory for the next adjoint.
    for (auto& list : w.RowsOf) list.clear();
    for (std::int32_t r = 0; r < height; ++r)
      for (std::int32_t j = 0; j < wv.Count[static_cast<std::size_t>(r)]; ++j)
        w.RowsOf[static_cast<std::size_t>(wv.First[static_cast<std::size_t>(r)] + j)].push_back(
            {r, wv.Offset[static_cast<std::size_t>(r)] + j});
    w.Fft->BackwardOfWeightedForward(
        [&](std::int32_t first, std::int32_t count, double* weights) {
          for (std::int32_t b = 0; b < cv; ++b) {
            double* sum = weights + static_cast<std::size_t>(b) * TPrunedFFT2D::kLanes;
            std::fill(sum, sum + count, 0.0);
            // Second half of the transpose, along v. It is done per batch as the transform asks
            // for it, so the full weight image over the footprint is never stored.
            for (const auto& [r, k] : w.RowsOf[static_cast<std::size_t>(b)]) {
              const double weight = wv.Weight[static_cast<std::size_t>(k)];
              const double* in = w.Spread[r] + first;
              for (std::int32_t j = 0; j < count; ++j) sum[j] += weight * in[j];
            }
          }
        },
        0, 0, w.Back);
  } else {
    AdjointScatter(s, w, weights, a11, a12, a21, a22, gradX, gradY);
  }
  // Both branches leave the backward transform in Back, which is all that the last step reads
  // besides the pupil field.
  AdjointPoints(bandPlane, w, opdGrad);
}

// Handles rotated planes and folded footprints. It adds to gradX and gradY, so the caller has to
// set them to 0 first.
void TMultiPlanePropagator::AdjointScatter(const TPlaneSampling& s, TPlaneWork& w, const TDoubleImage& weights,
                                           double a11, double a12, double a21, double a22, double& gradX,
                                           double& gradY) const {
  const TPlaneGeometry& g = s.Geometry;
  const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
  // The weights scattered onto the footprint, band by band of detector rows
  // into grids of their own, then summed in band order.
  const std::int32_t cu = w.CountU, cv = w.CountV;
  const std::int32_t height = g.Height, width = g.Width;
  // Fewer than 8 rows make one band each, and a height of 0 still makes one, which then has
  // nothing to do.
  const std::int32_t bands = std::clamp(height, 1, kDetectorBands);
  w.Partial.resize(static_cast<std::size_t>(bands));
  w.PartialFirst.assign(static_cast<std::size_t>(bands), 0);
  TDoubleVector bandGx(static_cast<std::size_t>(bands), 0.0), bandGy(static_cast<std::size_t>(bands), 0.0);
  const std::pair<double, double> rangeV = RangeOf(s.ColumnV);  // a plain pair: the lambda below reads it
  const double cv0 = rangeV.first, cv1 = rangeV.second;
  const double factor = s.Scale / static_cast<double>(sub * sub);
  const double* intensity = w.Intensity.Data();
  DiffractionParallelFor(bands, [&](std::int32_t band) {
    // The product is formed in 64 bits. Twenty rows in 8 bands give the ranges 0 to 2, 2 to 5, 5
    // to 7 and so on: no gap, no overlap.
    const std::int32_t r0 = static_cast<std::int32_t>(static_cast<std::int64_t>(height) * band / bands);
    const std::int32_t r1 = static_cast<std::int32_t>(static_cast<std::int64_t>(height) * (band + 1) / bands);
    double lo = 0.0, hi = 0.0;
    if (r1 > r0) {
      const auto first = w.RowS.begin() + static_cast<std::ptrdiff_t>(r0) * sub;
      const auto last = w.RowS.begin() + static_cast<std::ptrdiff_t>(r1) * sub;
      lo = *std::min_element(first, last);
      hi = *std::max_element(first, last);
    }
    double f = 0.0;
    // First and last footprint row the band can touch, the last with the lower neighbour of its
    // cell. These are the same sums as in ForEachSubsample, so rounding cannot place a sub-sample
    // outside the band's grid.
    const std::int32_t b0 = Cell(cv0 + lo, cv, f), b1 = Cell(cv1 + hi, cv, f) + 1;
    TDoubleImage& grid = w.Partial[static_cast<std::size_t>(band)];
    if (grid.SameSize(cu, b1 - b0 + 1))
      grid.Fill(0.0);
    else
      grid.Resize(cu, b1 - b0 + 1, 0.0);
    w.PartialFirst[static_cast<std::size_t>(band)] = b0;
    double gx = 0.0, gy = 0.0;
    for (std::int32_t r = r0; r < r1; ++r) {
      const double* wr = weights[r];
      for (std::int32_t c = 0; c < width; ++c) {
        const double wt = wr[c] * factor;
        if (wt == 0.0) continue;  // a NaN weight is not 0
        ForEachSubsample(s, w.RowT, w.RowS, sub, cu, cv, r, c, [&](std::int32_t a, std::int32_t b, double fx, double fy) {
          double* g0 = grid[b - b0] + a;
          double* g1 = g0 + cu;
          // The four factors with which the forward pass read this cell; they have to match it for
          // the gradient to be exact.
          g0[0] += (1.0 - fx) * (1.0 - fy) * wt;
          g0[1] += fx * (1.0 - fy) * wt;
          g1[0] += (1.0 - fx) * fy * wt;
          g1[1] += fx * fy * wt;
          const double* i0 = intensity + static_cast<std::size_t>(b) * cu + a;
          const double* i1 = i0 + cu;
          // Derivatives of the bilinear patch: the step between horizontal neighbours blended by
          // fy, and between vertical neighbours blended by fx.
          const double du = (i0[1] - i0[0]) * (1.0 - fy) + (i1[1] - i1[0]) * fy;
          const double dv = (i1[0] - i0[0]) * (1.0 - fx) + (i1[1] - i0[1]) * fx;
          gx += (du * a11 + dv * a21) * wt;
          gy += (du * a12 + dv * a22) * wt;
        });
      }
    }
    bandGx[static_cast<std::size_t>(band)] = gx;
    bandGy[static_cast<std::size_t>(band)] = gy;
  });
  for (std::int32_t band = 0; band < bands; ++band) {
    gradX += bandGx[static_cast<std::size_t>(band)];
    gradY += bandGy[static_cast<std::size_t>(band)];
  }
  // The summed weights times the kept field, on the transformed FFT lines (a
  // footprint wider than the grid adds its repeats, in footprint order),
  // made as the backward transform reads them.
  if (!w.Folded) {
    w.Fft->BackwardOfWeightedForward(
        [&](std::int32_t first, std::int32_t count, double* weights) {
          for (std::int32_t b = 0; b < cv; ++b) {
            double* sum = weights + static_cast<std::size_t>(b) * TPrunedFFT2D::kLanes;
            std::fill(sum, sum + count, 0.0);
            for (std::int32_t band = 0; band < bands; ++band) {
              const TDoubleImage& grid = w.Partial[static_cast<std::size_t>(band)];
              const std::int32_t row = b - w.PartialFirst[static_cast<std::size_t>(band)];
              // A band's grid covers only the footprint rows it touched, so many bands have
              // nothing to add to a given row.
              if (row < 0 || row >= grid.Height()) continue;
              const double* in = grid[row] + first;
              for (std::int32_t j = 0; j < count; ++j) sum[j] += in[j];
            }
          }
        },
        0, 0, w.Back);
  } else {
    // Footprint lines that repeat an FFT line read the same sample, so their weights add up on it.
    // Copying instead of adding would lose all repeats but one.
    TDoubleImage folded(static_cast<int>(w.Columns.size()), static_cast<int>(w.Rows.size()), 0.0);
    for (std::int32_t band = 0; band < bands; ++band) {
      const TDoubleImage& grid = w.Partial[static_cast<std::size_t>(band)];
      for (std::int32_t row = 0; row < grid.Height(); ++row) {
        const std::int32_t b = row + w.PartialFirst[static_cast<std::size_t>(band)];
        double* out = folded[w.RowOf[static_cast<std::size_t>(b)]];
        for (std::int32_t a = 0; a < cu; ++a) out[w.ColumnOf[static_cast<std::size_t>(a)]] += grid[row][a];
      }
    }
    w.Fft->BackwardOfWeightedForward(
        [&](std::int32_t first, std::int32_t count, double* weights) {
          for (std::int32_t k = 0; k < folded.Height(); ++k)
            std::copy(folded[k] + first, folded[k] + first + count,
                      weights + static_cast<std::size_t>(k) * TPrunedFFT2D::kLanes);
        },
        0, 0, w.Back);
  }
}

// Last step of the CPU adjoint: combines the backward transform with the pupil field at each
// point. Like the GPU path it adds to opdGrad, so several planes can share one gradient image.
void TMultiPlanePropagator::AdjointPoints(std::int32_t bandPlane, TPlaneWork& w, TDoubleImage& opdGrad) {
  // The unscaled backward transform stands for FFTW's inverse times N^2.
  const double lambda = PlaneWavelengthNm(bandPlane);
  // Null when no gradient image is set or it is empty; the amplitude part is then left out.
  TDoubleImage* logGrad =
      logAmplitudeGradient_ && !logAmplitudeGradient_->Empty() ? logAmplitudeGradient_.get() : nullptr;
  const std::size_t points = pointIndex_.size();
  DiffractionParallelFor(Blocks(points, kPointBlock), [&](std::int32_t block) {
    const std::size_t end = std::min(points, static_cast<std::size_t>(block + 1) * kPointBlock);
    for (std::size_t p = static_cast<std::size_t>(block) * kPointBlock; p < end; ++p) {
      const TComplexSample b = w.Back[pointY_[p]][pointX_[p]];
      const TComplexSample q = w.Pupil[pointY_[p]][pointX_[p]];
      // The factor 2 comes from differentiating a squared magnitude and kTwoPi / lambda from
      // turning nm into phase, so the gradient is per nm of wavefront. A change of phase turns the
      // field, which picks the imaginary part of the product; a change of log-amplitude stretches
      // it, which picks the real part below.
      opdGrad[pointY_[p]][pointX_[p]] -= (q.Im * b.Re - q.Re * b.Im) * 2.0 * kTwoPi / lambda;
      if (logGrad) (*logGrad)[pointY_[p]][pointX_[p]] += (q.Re * b.Re + q.Im * b.Im) * 2.0;
    }
  });
  w.Kept = false;  // the kept fields serve one adjoint
}

// Tries the GPU first and falls through to the CPU within the same call, so the caller gets an
// image either way.
void TMultiPlanePropagator::SimulateOne(std::int32_t bandPlane, TDoubleImage& image, const TOpdImageRef& opd,
                                        bool keep) {
  if (!opd || !OnGrid(*opd, plan_.PupilSamples)) throw EOrvoError("Propagator: wavefront is not on the pupil grid");
  TPlaneWork& w = *work_[static_cast<std::size_t>(bandPlane)];
  w.LastOpd = opd;
  if (gpu_) {
    const double g = GpuScale(bandPlane);
    const TPlaneGeometry& geometry = samplings_[static_cast<std::size_t>(bandPlane)].Geometry;
    TDoubleVector values(static_cast<std::size_t>(geometry.Width) * static_cast<std::size_t>(geometry.Height));
    // Planes simulated with one wavefront upload it once. References are compared, not pixels, so
    // a changed wavefront has to arrive as a new image. The scale is part of the key because band
    // samples differ in it.
    if (!(cachedOpd_ == opd && cachedOpdScale_ == g)) {
      // Both caches are dropped before the upload. If it fails, cachedOpd_ stays empty and the
      // test below leads to the CPU.
      cachedOpd_.reset();
      coefsValid_ = false;
      for (std::size_t k = 0; k < opdPoints_.size(); ++k) opdPoints_[k] = (*opd)[pointY_[k]][pointX_[k]] * g;
      if (gpu_->SetOpd(opdPoints_)) {
        cachedOpd_ = opd;
        cachedOpdScale_ = g;
      }
    }
    if (cachedOpd_ && gpu_->ForwardModel(bandPlane, values)) {
      image.Resize(geometry.Width, geometry.Height, 0.0);
      std::copy(values.begin(), values.end(), image.Data());
      // The context serves an adjoint for its latest forward plane only, which this number
      // records. Kept is cleared because the CPU buffers of the plane do not belong to this
      // simulation.
      gpuForwardPlane_ = bandPlane;
      w.Kept = false;
      return;
    }
    DropGpu(gpu_->LastError);
  }
  SimulateCpu(bandPlane, image, *opd, keep);
}

void TMultiPlanePropagator::AdjointOne(std::int32_t bandPlane, const TDoubleImage& weights, TDoubleImage& opdGrad,
                                       double& gradX, double& gradY) {
  gradX = gradY = 0.0;
  // On the GPU the adjoint has to come before any other plane is simulated. If another one came in
  // between, control passes to AdjointCpu, which throws unless the plane has a kept CPU
  // simulation.
  if (gpu_ && gpuForwardPlane_ == bandPlane) {
    const TPlaneGeometry& geometry = samplings_[static_cast<std::size_t>(bandPlane)].Geometry;
    if (!weights.SameSize(geometry.Width, geometry.Height))
      throw EOrvoError("Propagator: weights do not match the plane");
    const TDoubleVector flat(weights.Data(), weights.Data() + weights.Size());
    std::fill(gradPoints_.begin(), gradPoints_.end(), 0.0);
    if (gpu_->Adjoint(bandPlane, flat, gradPoints_, gradX, gradY)) {
      const double g = GpuScale(bandPlane);
      // The context differentiates with respect to the scaled wavefront, so the scale is applied
      // once more to get back to nm of the real one.
      for (std::size_t k = 0; k < gradPoints_.size(); ++k) opdGrad[pointY_[k]][pointX_[k]] += gradPoints_[k] * g;
      return;
    }
    DropGpu(gpu_->LastError);
    TDoubleImage scratch;
    // The CPU has no buffers for this plane yet, so the forward step is repeated with the stored
    // wavefront; the image itself is thrown away.
    SimulateCpu(bandPlane, scratch, *work_[static_cast<std::size_t>(bandPlane)]->LastOpd, true);
  }
  AdjointCpu(bandPlane, weights, opdGrad, gradX, gradY);
}

// For a band the image is the plain mean over the samples. Keep is then not passed on: the
// wavefront is remembered in any case, and Adjoint simulates each sample afresh.
void TMultiPlanePropagator::Simulate(std::int32_t plane, TDoubleImage& image, const TOpdImageRef& opd, bool keep) {
  CheckPlane(plane);
  if (bandSamples_ == 1) {
    SimulateOne(plane, image, opd, keep);
    return;
  }
  bandOpd_[static_cast<std::size_t>(plane)] = opd;
  const std::int32_t count = GetPlaneCount();
  TDoubleImage one;
  for (std::int32_t b = 0; b < bandSamples_; ++b) {
    SimulateOne(b * count + plane, one, opd, false);
    if (b == 0) {
      image = one;
    } else {
      double* out = image.Data();
      const double* in = one.Data();
      for (std::size_t i = 0; i < image.Size(); ++i) out[i] += in[i];
    }
  }
  for (double& v : image) v /= bandSamples_;
}

void TMultiPlanePropagator::Adjoint(std::int32_t plane, const TDoubleImage& weights, TDoubleImage& opdGrad,
                                    double& gradX, double& gradY) {
  CheckPlane(plane);
  gradX = gradY = 0.0;
  // The gradient is written at the pupil points: it must hold the pupil grid.
  if (!OnGrid(opdGrad, plan_.PupilSamples)) throw EOrvoError("Propagator: gradient is not on the pupil grid");
  if (bandSamples_ == 1) {
    AdjointOne(plane, weights, opdGrad, gradX, gradY);
    return;
  }
  const TOpdImageRef bandOpd = bandOpd_[static_cast<std::size_t>(plane)];
  if (!bandOpd) throw EOrvoError("Propagator.Adjoint: the plane was not simulated with Keep = True");
  // The image is a mean, so each sample receives its share of the weight: 0.6 over 3 samples
  // becomes 0.2.
  TDoubleImage divided = weights;
  for (double& v : divided) v /= bandSamples_;
  const std::int32_t count = GetPlaneCount();
  TDoubleImage scratch;
  for (std::int32_t b = 0; b < bandSamples_; ++b) {
    const std::int32_t bandPlane = b * count + plane;
    // Simulated again directly before its adjoint, because the GPU keeps only its latest plane. A
    // band adjoint thus costs a forward and a backward step per sample.
    SimulateOne(bandPlane, scratch, bandOpd, true);
    // Separate variables, since AdjointOne sets its outputs to 0 before it writes them.
    double gx = 0.0, gy = 0.0;
    AdjointOne(bandPlane, divided, opdGrad, gx, gy);
    gradX += gx;
    gradY += gy;
  }
}

void TMultiPlanePropagator::SetGeometry(std::int32_t plane, const TPlaneGeometry& geometry) {
  CheckPlane(plane);
  const TPlaneGeometry& old = planes_[static_cast<std::size_t>(plane)];
  // Written as a negated equality so that a NaN is refused too. The wavelength is tested here
  // because the loop replaces it by each sample's own before SetGeometryOne compares.
  if (!(geometry.WavelengthNm == old.WavelengthNm))
    throw EOrvoError("Propagator: only the axis, rotation and mirroring of a plane may change");
  const std::int32_t count = GetPlaneCount();
  for (std::int32_t b = 0; b < bandSamples_; ++b) {
    const std::int32_t bandPlane = b * count + plane;
    TPlaneGeometry one = geometry;
    one.WavelengthNm = samplings_[static_cast<std::size_t>(bandPlane)].Geometry.WavelengthNm;
    SetGeometryOne(bandPlane, one);
  }
  // Updated last, after every band sample has accepted the change; a refused size, pitch or
  // position throws before this point.
  planes_[static_cast<std::size_t>(plane)] = geometry;
}

void TMultiPlanePropagator::SetGeometryOne(std::int32_t bandPlane, const TPlaneGeometry& geometry) {
  TPlaneSampling& s = samplings_[static_cast<std::size_t>(bandPlane)];
  const TPlaneGeometry& old = s.Geometry;
  if (geometry.Width != old.Width || geometry.Height != old.Height || !(geometry.ZMm == old.ZMm) ||
      !(geometry.PitchXUm == old.PitchXUm) || !(geometry.PitchYUm == old.PitchYUm) ||
      !(geometry.WavelengthNm == old.WavelengthNm))
    throw EOrvoError("Propagator: only the axis, rotation and mirroring of a plane may change");
  // The tables hold the axis as an offset: only a turn or a mirror rebuilds them.
  const bool turned = !(geometry.Rotation == old.Rotation) || geometry.MirrorX != old.MirrorX ||
                      geometry.MirrorY != old.MirrorY;
  s.Geometry = geometry;
  // Only marks the tables. With a GPU the method returns below without building them, and the CPU
  // does so when it first needs them.
  if (turned) s.Built = false;
  // The kept buffers belong to the old axis and orientation, so the plane must be simulated again
  // before its next adjoint.
  work_[static_cast<std::size_t>(bandPlane)]->Kept = false;
  if (gpu_) {
    if (gpuForwardPlane_ == bandPlane) gpuForwardPlane_ = -1;
    const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
    // The defocus list is left empty because position and wavelength cannot change here, so the
    // one given when the context was opened still applies.
    if (gpu_->SetPlane(bandPlane, geometry.Width, geometry.Height, sub, GpuGeometry(bandPlane), {})) return;
    DropGpu(gpu_->LastError);
  }
  EnsureSampling(bandPlane);
}

void TMultiPlanePropagator::SetLogAmplitude(const TDoubleImage& logAmp) {
  if (!OnGrid(logAmp, plan_.PupilSamples)) throw EOrvoError("Propagator: log-amplitude is not on the pupil grid");
  if (gpu_) DropGpu("pupil amplitude fitted (the GPU library has a fixed amplitude)");
  // A log-amplitude of 0 restores the base amplitude, and 0.1 raises it by about 10.5 percent.
  // pupilPower_ keeps its first value, so the images grow brighter or fainter with the fitted
  // amplitude.
  for (std::size_t p = 0; p < amplitude_.size(); ++p)
    amplitude_[p] = std::exp(logAmp[pointY_[p]][pointX_[p]]) * baseAmplitude_[p];
  for (auto& w : work_) w->Kept = false;
}

// A null or empty image switches the amplitude gradient off. AdjointPoints adds to the image and
// nothing here sets it to 0, so the caller does that before each new sum over the planes.
void TMultiPlanePropagator::SetLogAmplitudeGradient(std::shared_ptr<TDoubleImage> gradient) {
  if (gradient && !gradient->Empty() && !OnGrid(*gradient, plan_.PupilSamples))
    throw EOrvoError("Propagator: log-amplitude is not on the pupil grid");
  logAmplitudeGradient_ = std::move(gradient);
}

// Shortcut for wavefronts given as mode coefficients, which spares building and uploading the
// wavefront image. The plane number serves directly as band plane, since modes are accepted only
// without a band.
void TMultiPlanePropagator::SimulateCoefs(std::int32_t plane, const TDoubleVector& coefs, TDoubleImage& image) {
  image.Clear();  // empty tells the caller to take the per-plane road
  if (!gpu_ || !modesOwner_) return;
  CheckPlane(plane);
  const double g = GpuScale(plane);
  // Here the values are compared, so the same coefficients are sent once for the whole set of
  // planes.
  if (!(coefsValid_ && coefs == cachedCoefs_ && cachedCoefScale_ == g)) {
    coefsValid_ = false;
    // The coefficients replace the wavefront in the context, so SimulateOne must not take its last
    // upload as still present.
    cachedOpd_.reset();
    if (!gpu_->SetCoefficients(coefs, g)) {
      DropGpu(gpu_->LastError);
      return;
    }
    cachedCoefs_ = coefs;
    cachedCoefScale_ = g;
    coefsValid_ = true;
  }
  const TPlaneGeometry& geometry = samplings_[static_cast<std::size_t>(plane)].Geometry;
  TDoubleVector values(static_cast<std::size_t>(geometry.Width) * static_cast<std::size_t>(geometry.Height));
  if (!gpu_->ForwardModel(plane, values)) {
    DropGpu(gpu_->LastError);
    return;
  }
  image.Resize(geometry.Width, geometry.Height, 0.0);
  std::copy(values.begin(), values.end(), image.Data());
  // Recorded so that AdjointAccumulate, or AdjointOne, accepts this plane next.
  gpuForwardPlane_ = plane;
  work_[static_cast<std::size_t>(plane)]->Kept = false;
}

// Counterpart of SimulateCoefs: the axis gradient comes back for each plane, the wavefront part
// only through ProjectModes after the last one. False means the caller must take the per-plane
// adjoint instead; weights of the wrong size throw.
bool TMultiPlanePropagator::AdjointAccumulate(std::int32_t plane, const TDoubleImage& weights, double& gradX,
                                              double& gradY) {
  gradX = gradY = 0.0;
  if (!gpu_ || !modesOwner_ || gpuForwardPlane_ != plane) return false;
  const TPlaneGeometry& geometry = samplings_[static_cast<std::size_t>(plane)].Geometry;
  if (!weights.SameSize(geometry.Width, geometry.Height)) throw EOrvoError("Propagator: weights do not match the plane");
  const TDoubleVector flat(weights.Data(), weights.Data() + weights.Size());
  // The plane's weight is already in dJ/dI: the scale is only the wavelength's.
  if (gpu_->AdjointAccumulate(plane, flat, gradX, gradY, GpuScale(plane))) return true;
  DropGpu(gpu_->LastError);
  return false;
}

// Gives one derivative per coefficient of the latest SimulateCoefs. After a failure the list is
// empty and the context is gone together with what was accumulated, so the planes have to be done
// again on the CPU.
bool TMultiPlanePropagator::ProjectModes(TDoubleVector& values) {
  values.clear();
  if (!gpu_ || !modesOwner_) return false;
  values.assign(cachedCoefs_.size(), 0.0);
  if (gpu_->ProjectModes(values)) return true;
  values.clear();
  DropGpu(gpu_->LastError);
  return false;
}
