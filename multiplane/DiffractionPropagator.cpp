#include "DiffractionPropagator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "DiffractionThreads.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

// The propagator may use the GPU library (RODDIER_MP_GPU = "0" forbids it).
constexpr bool DiffractionUseGpu = true;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Remainder modulo N in 0 .. N - 1: the FFT field wraps around.
std::int32_t WrapIndex(long long i, std::int32_t n) {
  long long r = i % n;
  if (r < 0) r += n;
  return static_cast<std::int32_t>(r);
}

bool OnGrid(const TDoubleImage& image, std::int32_t n) { return image.SameSize(n, n); }

}  // namespace

double PupilZernike(std::int32_t n, std::int32_t m, double rho, double theta) {
  return PupilZernikeMode(n, m, rho, theta);
}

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

TMultiPlanePropagator::TMultiPlanePropagator(const TPupilModel& pupil, const TPlaneGeometryArray& planes,
                                             const TPropagationPlan& plan) {
  std::string message;
  if (!ValidatePupil(pupil, message)) throw EOrvoError("Propagator: " + message);
  if (pupil.Samples != plan.PupilSamples)
    throw EOrvoError(Format("Propagator: pupil grid %d differs from the plan (%d)", pupil.Samples, plan.PupilSamples));
  bandSamples_ = std::max(plan.BandSamples, 1);
  planes_ = planes;
  const TPlaneGeometryArray bandPlanes = BandPlanes(planes, plan.BandNm, bandSamples_, pupil.WavelengthNm);
  if (bandPlanes.size() != plan.FFTStepUm.size() || plan.GridSize < 1)
    throw EOrvoError("Propagator: plane count differs from the plan");
  plan_ = plan;
  referenceWavelengthNm_ = pupil.WavelengthNm;
  focalLengthMm_ = pupil.FocalLengthMm;
  keptPlane_ = -1;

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
      pointIndex_.push_back(k * n + i);
      amplitude_.push_back(a);
      const double dx = (i - centre) * pitch, dy = (k - centre) * pitch;
      radiusSquared_.push_back(dx * dx + dy * dy);
      pupilPower_ += a * a;
    }
  }
  baseAmplitude_ = amplitude_;

  samplings_.resize(bandPlanes.size());
  for (std::size_t b = 0; b < bandPlanes.size(); ++b) samplings_[b].Geometry = bandPlanes[b];
  samplingBuilt_.assign(bandPlanes.size(), false);
  backendName_ = "CPU";

  const char* gpu = std::getenv("RODDIER_MP_GPU");
  if (DiffractionUseGpu && !(gpu && std::strcmp(gpu, "0") == 0)) TryOpenGpu();
  // With a GPU context the CPU tables are built when the CPU first needs them.
  if (!gpu_)
    for (std::int32_t b = 0; b < BandPlaneCount(); ++b) EnsureSampling(b);
}

TMultiPlanePropagator::~TMultiPlanePropagator() = default;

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

void TMultiPlanePropagator::DropGpu(std::string reason) {
  gpu_.reset();  // mp_destroy
  gpuForwardPlane_ = -1;
  cachedOpd_.reset();
  modesOwner_ = nullptr;
  coefsValid_ = false;
  backendName_ = "CPU fallback: " + reason;
}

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

double TMultiPlanePropagator::GpuScale(std::int32_t bandPlane) const {
  return referenceWavelengthNm_ / PlaneWavelengthNm(bandPlane);
}

bool TMultiPlanePropagator::GpuModesAvailable() const {
  if (!gpu_ || !gpu_->HasModes() || bandSamples_ != 1) return false;
  for (std::int32_t b = 0; b < BandPlaneCount(); ++b)
    if (GpuScale(b) != 1.0) return false;
  return true;
}

void TMultiPlanePropagator::GpuReleaseModes(const void* owner) {
  if (owner != modesOwner_) return;
  modesOwner_ = nullptr;
  coefsValid_ = false;
}

bool TMultiPlanePropagator::GpuSetModes(const void* owner, const std::vector<TDoubleVector>& modes,
                                        const TIntArray& xList, const TIntArray& yList, std::int32_t gridSize) {
  if (!GpuModesAvailable() || modes.empty() || gridSize != plan_.PupilSamples) return false;
  const std::size_t grid = static_cast<std::size_t>(gridSize);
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

const TPlaneSampling& TMultiPlanePropagator::Sampling(std::int32_t bandPlane) {
  if (bandPlane < 0 || bandPlane >= BandPlaneCount())
    throw EOrvoError(Format("Propagator: band plane %d does not exist", bandPlane));
  EnsureSampling(bandPlane);
  return samplings_[static_cast<std::size_t>(bandPlane)];
}

double TMultiPlanePropagator::PlaneWavelengthNm(std::int32_t bandPlane) const {
  const double w = samplings_[static_cast<std::size_t>(bandPlane)].Geometry.WavelengthNm;
  if (std::isnan(w)) return w;
  return w > 0.0 ? w : referenceWavelengthNm_;
}

double TMultiPlanePropagator::PlaneDefocusNm(double zMm, double r2, double distanceMm) const {
  const double f = focalLengthMm_;
  if (!plan_.ExactDefocus) return zMm * r2 / (2.0 * f * distanceMm) * 1e6;
  // z f / L (1 - sqrt(1 - r2 / f^2)), written without the cancellation.
  const double q = r2 / (f * f);
  const double e = std::max(0.0, 1.0 - q);
  return zMm * f / distanceMm * q / (std::sqrt(e) + 1.0) * 1e6;
}

void TMultiPlanePropagator::EnsureSampling(std::int32_t bandPlane) {
  if (!samplingBuilt_[static_cast<std::size_t>(bandPlane)]) BuildSampling(bandPlane);
}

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

  const std::size_t entries =
      static_cast<std::size_t>(std::max(g.Width, 0)) * static_cast<std::size_t>(std::max(g.Height, 0)) * sub * sub;
  for (TIntArray* a : {&s.Index00, &s.Index01, &s.Index10, &s.Index11}) a->resize(entries);
  s.FracX.resize(entries);
  s.FracY.resize(entries);
  std::size_t t = 0;
  for (std::int32_t r = 0; r < g.Height; ++r) {
    for (std::int32_t c = 0; c < g.Width; ++c) {
      for (std::int32_t m = 0; m < sub; ++m) {
        const double y = ((m + 0.5) / sub + r - 0.5 - g.AxisY) * g.PitchYUm;
        for (std::int32_t k = 0; k < sub; ++k, ++t) {
          const double x = ((k + 0.5) / sub + c - 0.5 - g.AxisX) * g.PitchXUm;
          double fx = 0.0, fy = 0.0;
          DetectorToFocal(g, x, y, fx, fy);
          // The image is inverted with respect to the pupil.
          const double u = -fx / step, v = -fy / step;
          const double iu = std::floor(u), iv = std::floor(v);
          s.FracX[t] = u - iu;
          s.FracY[t] = v - iv;
          const long long lu = static_cast<long long>(iu), lv = static_cast<long long>(iv);
          const std::int32_t u0 = WrapIndex(lu, n), u1 = WrapIndex(lu + 1, n);
          const std::int32_t v0 = WrapIndex(lv, n), v1 = WrapIndex(lv + 1, n);
          s.Index00[t] = v0 * n + u0;
          s.Index01[t] = v0 * n + u1;
          s.Index10[t] = v1 * n + u0;
          s.Index11[t] = v1 * n + u1;
        }
      }
    }
  }
  s.Scale = g.PitchXUm * g.PitchYUm / (step * step) / (static_cast<double>(n) * n * pupilPower_);
  samplingBuilt_[static_cast<std::size_t>(bandPlane)] = true;
}

void TMultiPlanePropagator::SimulateCpu(std::int32_t bandPlane, TDoubleImage& image, const TDoubleImage& opd,
                                        bool keep) {
  EnsureSampling(bandPlane);
  const TPlaneSampling& s = samplings_[static_cast<std::size_t>(bandPlane)];
  const double lambda = PlaneWavelengthNm(bandPlane);
  const std::int32_t n = plan_.GridSize;
  const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
  const std::size_t points = pointIndex_.size();
  image.Resize(s.Geometry.Width, s.Geometry.Height, 0.0);
  if (keep) keptPupilField_.resize(points);

  TFFT2DSharedBuffer buffer(n);  // the FFTW lock until the gather has read the buffer
  TComplexSample* data = buffer.Data();
  std::fill(data, data + static_cast<std::size_t>(n) * n, TComplexSample{});
  const double k = kTwoPi / lambda;
  for (std::size_t p = 0; p < points; ++p) {
    const TComplexSample z = ComplexFromPolar(amplitude_[p], (opd[pointY_[p]][pointX_[p]] + s.Defocus[p]) * k);
    data[pointIndex_[p]] = z;
    if (keep) keptPupilField_[p] = z;
  }
  // The pupil fills only the first Np rows of the grid.
  buffer.ExecuteForwardRowBand(0, std::min(plan_.PupilSamples, n));
  if (keep) {
    keptFocalField_.assign(data, data + static_cast<std::size_t>(n) * n);
    keptPlane_ = bandPlane;
  } else {
    keptPlane_ = -1;
  }

  const auto intensity = [data](std::int32_t i) { return data[i].Re * data[i].Re + data[i].Im * data[i].Im; };
  const std::size_t per = static_cast<std::size_t>(sub) * sub;
  const double scale = s.Scale / static_cast<double>(per);
  double* out = image.Data();
  std::size_t t = 0;
  for (std::size_t px = 0; px < image.Size(); ++px) {
    double sum = 0.0;
    for (std::size_t e = 0; e < per; ++e, ++t) {
      const double fx = s.FracX[t], fy = s.FracY[t];
      sum += (1.0 - fy) * ((1.0 - fx) * intensity(s.Index00[t]) + fx * intensity(s.Index01[t])) +
             fy * ((1.0 - fx) * intensity(s.Index10[t]) + fx * intensity(s.Index11[t]));
    }
    out[px] = sum * scale;
  }
}

void TMultiPlanePropagator::AdjointCpu(std::int32_t bandPlane, const TDoubleImage& weights, TDoubleImage& opdGrad,
                                       double& gradX, double& gradY) {
  gradX = gradY = 0.0;
  if (keptPlane_ != bandPlane || keptFocalField_.empty())
    throw EOrvoError("Propagator.Adjoint: the plane was not simulated with Keep = True");
  const TPlaneSampling& s = samplings_[static_cast<std::size_t>(bandPlane)];
  const TPlaneGeometry& g = s.Geometry;
  if (!weights.SameSize(g.Width, g.Height)) throw EOrvoError("Propagator: weights do not match the plane");
  const std::int32_t n = plan_.GridSize;
  const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
  const std::size_t per = static_cast<std::size_t>(sub) * sub;
  const double step = plan_.FFTStepUm[static_cast<std::size_t>(bandPlane)];

  // Derivatives of the FFT coordinates u, v with respect to AxisX, AxisY.
  const double sx = g.MirrorX ? -1.0 : 1.0, sy = g.MirrorY ? -1.0 : 1.0;
  const double cr = std::cos(g.Rotation), sr = std::sin(g.Rotation);
  const double a11 = sx * g.PitchXUm * cr / step, a21 = sx * g.PitchXUm * sr / step;
  const double a12 = -sy * g.PitchYUm * sr / step, a22 = sy * g.PitchYUm * cr / step;

  const TComplexSample* field = keptFocalField_.data();
  const auto intensity = [field](std::int32_t i) { return field[i].Re * field[i].Re + field[i].Im * field[i].Im; };
  adjointScratch_.assign(static_cast<std::size_t>(n) * n, 0.0);
  double* grid = adjointScratch_.data();
  const double* w = weights.Data();
  const double factor = s.Scale / static_cast<double>(per);
  double gx = 0.0, gy = 0.0;
  for (std::size_t px = 0; px < weights.Size(); ++px) {
    const double wt = w[px] * factor;
    if (wt == 0.0) continue;  // a NaN weight is not 0
    for (std::size_t e = px * per; e < (px + 1) * per; ++e) {
      const double fx = s.FracX[e], fy = s.FracY[e];
      const std::int32_t i00 = s.Index00[e], i01 = s.Index01[e], i10 = s.Index10[e], i11 = s.Index11[e];
      grid[i00] += (1.0 - fx) * (1.0 - fy) * wt;
      grid[i01] += fx * (1.0 - fy) * wt;
      grid[i10] += (1.0 - fx) * fy * wt;
      grid[i11] += fx * fy * wt;
      const double I00 = intensity(i00), I01 = intensity(i01), I10 = intensity(i10), I11 = intensity(i11);
      const double du = (I01 - I00) * (1.0 - fy) + (I11 - I10) * fy;
      const double dv = (I10 - I00) * (1.0 - fx) + (I11 - I01) * fx;
      gx += (du * a11 + dv * a21) * wt;
      gy += (du * a12 + dv * a22) * wt;
    }
  }
  gradX = gx;
  gradY = gy;

  const double lambda = PlaneWavelengthNm(bandPlane);
  const double n2 = 2.0 * static_cast<double>(n) * n;
  TDoubleImage* logGrad =
      logAmplitudeGradient_ && !logAmplitudeGradient_->Empty() ? logAmplitudeGradient_.get() : nullptr;
  {
    TFFT2DSharedBuffer buffer(n);
    TComplexSample* data = buffer.Data();
    const std::size_t total = static_cast<std::size_t>(n) * n;
    for (std::size_t i = 0; i < total; ++i) data[i] = {grid[i] * field[i].Re, grid[i] * field[i].Im};
    buffer.Execute(true);
    for (std::size_t p = 0; p < pointIndex_.size(); ++p) {
      const TComplexSample b = data[pointIndex_[p]];
      const TComplexSample q = keptPupilField_[p];
      opdGrad[pointY_[p]][pointX_[p]] -= (q.Im * b.Re - q.Re * b.Im) * n2 * kTwoPi / lambda;
      if (logGrad) (*logGrad)[pointY_[p]][pointX_[p]] += (q.Re * b.Re + q.Im * b.Im) * n2;
    }
  }
  keptPlane_ = -1;  // the kept fields serve one adjoint
}

void TMultiPlanePropagator::SimulateOne(std::int32_t bandPlane, TDoubleImage& image, const TOpdImageRef& opd,
                                        bool keep) {
  if (!opd || !OnGrid(*opd, plan_.PupilSamples)) throw EOrvoError("Propagator: wavefront is not on the pupil grid");
  lastOpd_ = opd;
  if (gpu_) {
    const double g = GpuScale(bandPlane);
    const TPlaneGeometry& geometry = samplings_[static_cast<std::size_t>(bandPlane)].Geometry;
    TDoubleVector values(static_cast<std::size_t>(geometry.Width) * static_cast<std::size_t>(geometry.Height));
    if (!(cachedOpd_ == opd && cachedOpdScale_ == g)) {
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
      gpuForwardPlane_ = bandPlane;
      keptPlane_ = -1;
      return;
    }
    DropGpu(gpu_->LastError);
  }
  SimulateCpu(bandPlane, image, *opd, keep);
}

void TMultiPlanePropagator::AdjointOne(std::int32_t bandPlane, const TDoubleImage& weights, TDoubleImage& opdGrad,
                                       double& gradX, double& gradY) {
  gradX = gradY = 0.0;
  if (gpu_ && gpuForwardPlane_ == bandPlane) {
    const TPlaneGeometry& geometry = samplings_[static_cast<std::size_t>(bandPlane)].Geometry;
    if (!weights.SameSize(geometry.Width, geometry.Height))
      throw EOrvoError("Propagator: weights do not match the plane");
    const TDoubleVector flat(weights.Data(), weights.Data() + weights.Size());
    std::fill(gradPoints_.begin(), gradPoints_.end(), 0.0);
    if (gpu_->Adjoint(bandPlane, flat, gradPoints_, gradX, gradY)) {
      const double g = GpuScale(bandPlane);
      for (std::size_t k = 0; k < gradPoints_.size(); ++k) opdGrad[pointY_[k]][pointX_[k]] += gradPoints_[k] * g;
      return;
    }
    DropGpu(gpu_->LastError);
    TDoubleImage scratch;
    SimulateCpu(bandPlane, scratch, *lastOpd_, true);
  }
  AdjointCpu(bandPlane, weights, opdGrad, gradX, gradY);
}

void TMultiPlanePropagator::Simulate(std::int32_t plane, TDoubleImage& image, const TOpdImageRef& opd, bool keep) {
  CheckPlane(plane);
  if (bandSamples_ == 1) {
    SimulateOne(plane, image, opd, keep);
    return;
  }
  bandOpd_ = opd;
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
  if (!bandOpd_) throw EOrvoError("Propagator.Adjoint: the plane was not simulated with Keep = True");
  TDoubleImage divided = weights;
  for (double& v : divided) v /= bandSamples_;
  const std::int32_t count = GetPlaneCount();
  TDoubleImage scratch;
  for (std::int32_t b = 0; b < bandSamples_; ++b) {
    const std::int32_t bandPlane = b * count + plane;
    SimulateOne(bandPlane, scratch, bandOpd_, true);
    double gx = 0.0, gy = 0.0;
    AdjointOne(bandPlane, divided, opdGrad, gx, gy);
    gradX += gx;
    gradY += gy;
  }
}

void TMultiPlanePropagator::SetGeometry(std::int32_t plane, const TPlaneGeometry& geometry) {
  CheckPlane(plane);
  const TPlaneGeometry& old = planes_[static_cast<std::size_t>(plane)];
  if (!(geometry.WavelengthNm == old.WavelengthNm))
    throw EOrvoError("Propagator: only the axis, rotation and mirroring of a plane may change");
  const std::int32_t count = GetPlaneCount();
  for (std::int32_t b = 0; b < bandSamples_; ++b) {
    const std::int32_t bandPlane = b * count + plane;
    TPlaneGeometry one = geometry;
    one.WavelengthNm = samplings_[static_cast<std::size_t>(bandPlane)].Geometry.WavelengthNm;
    SetGeometryOne(bandPlane, one);
  }
  planes_[static_cast<std::size_t>(plane)] = geometry;
}

void TMultiPlanePropagator::SetGeometryOne(std::int32_t bandPlane, const TPlaneGeometry& geometry) {
  TPlaneSampling& s = samplings_[static_cast<std::size_t>(bandPlane)];
  const TPlaneGeometry& old = s.Geometry;
  if (geometry.Width != old.Width || geometry.Height != old.Height || !(geometry.ZMm == old.ZMm) ||
      !(geometry.PitchXUm == old.PitchXUm) || !(geometry.PitchYUm == old.PitchYUm) ||
      !(geometry.WavelengthNm == old.WavelengthNm))
    throw EOrvoError("Propagator: only the axis, rotation and mirroring of a plane may change");
  s.Geometry = geometry;
  samplingBuilt_[static_cast<std::size_t>(bandPlane)] = false;
  if (keptPlane_ == bandPlane) keptPlane_ = -1;
  if (gpu_) {
    if (gpuForwardPlane_ == bandPlane) gpuForwardPlane_ = -1;
    const std::int32_t sub = std::max(plan_.PixelSubsamples, 1);
    if (gpu_->SetPlane(bandPlane, geometry.Width, geometry.Height, sub, GpuGeometry(bandPlane), {})) return;
    DropGpu(gpu_->LastError);
  }
  BuildSampling(bandPlane);
}

void TMultiPlanePropagator::SetLogAmplitude(const TDoubleImage& logAmp) {
  if (!OnGrid(logAmp, plan_.PupilSamples)) throw EOrvoError("Propagator: log-amplitude is not on the pupil grid");
  if (gpu_) DropGpu("pupil amplitude fitted (the GPU library has a fixed amplitude)");
  for (std::size_t p = 0; p < amplitude_.size(); ++p)
    amplitude_[p] = std::exp(logAmp[pointY_[p]][pointX_[p]]) * baseAmplitude_[p];
  keptPlane_ = -1;
}

void TMultiPlanePropagator::SetLogAmplitudeGradient(std::shared_ptr<TDoubleImage> gradient) {
  if (gradient && !gradient->Empty() && !OnGrid(*gradient, plan_.PupilSamples))
    throw EOrvoError("Propagator: log-amplitude is not on the pupil grid");
  logAmplitudeGradient_ = std::move(gradient);
}

void TMultiPlanePropagator::SimulateCoefs(std::int32_t plane, const TDoubleVector& coefs, TDoubleImage& image) {
  image.Clear();  // empty tells the caller to take the per-plane road
  if (!gpu_ || !modesOwner_) return;
  CheckPlane(plane);
  const double g = GpuScale(plane);
  if (!(coefsValid_ && coefs == cachedCoefs_ && cachedCoefScale_ == g)) {
    coefsValid_ = false;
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
  gpuForwardPlane_ = plane;
  keptPlane_ = -1;
}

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

bool TMultiPlanePropagator::ProjectModes(TDoubleVector& values) {
  values.clear();
  if (!gpu_ || !modesOwner_) return false;
  values.assign(cachedCoefs_.size(), 0.0);
  if (gpu_->ProjectModes(values)) return true;
  values.clear();
  DropGpu(gpu_->LastError);
  return false;
}
