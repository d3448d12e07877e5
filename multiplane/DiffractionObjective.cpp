/*
 * Computes the misfit between measured defocused images and a pupil wavefront given by Zernike
 * coefficients, with its gradient. An evaluation turns the coefficients into an OPD image, adds
 * the focus and coma terms of each plane, lets the propagator simulate the image, blurs it if
 * asked and compares it with the data in PlaneTerm. The gradient takes the same path backwards:
 * blur adjoint, propagator adjoint, then projection on the basis. Basis vectors hold values at the
 * lit pupil samples, in the order of the sample lists built by the constructor. The setters change
 * state read by the next evaluation, so they must not run during one. A GPU path is tried first
 * where the model allows it, and the CPU path takes over when it fails.
 */
#include "DiffractionObjective.h"

#include <algorithm>
#include <cmath>

#include "DiffractionThreads.h"
#include "OrvoError.h"

namespace {

// Also the size of the stack buffer in Synthesise, so a chunk there must never hold more samples
// than this.
constexpr std::int32_t kChunk = 2048;
constexpr std::int32_t kParallelSamples = 20000;

std::int32_t Count(const auto& v) { return static_cast<std::int32_t>(v.size()); }

// Calls may run at once and in any order, so proc must write only to places that belong to its own
// index.
void ParallelOrSerial(bool parallel, std::int32_t count, const TDiffractionIndexProc& proc) {
  if (parallel) {
    DiffractionParallelFor(count, proc);
  } else {
    for (std::int32_t i = 0; i < count; ++i) proc(i);
  }
}

}  // namespace

TMultiPlaneObjective::TMultiPlaneObjective(TMultiPlanePropagator* propagator, const TPupilModel& pupil,
                                           const TPreparedPlaneArray& prepared, const TIntArray& modeN,
                                           const TIntArray& modeM, const TObjectiveSettings& settings)
    : prepared_(prepared), settings_(settings), modeN_(modeN), modeM_(modeM) {
  if (!propagator || Count(prepared) != propagator->GetPlaneCount())
    throw EOrvoError("Objective: plane count differs from the propagator");
  if (modeN.size() != modeM.size()) throw EOrvoError("Objective: mode lists differ in length");
  propagator_ = propagator;
  pupilSamples_ = pupil.Samples;
  gridScale_ = pupil.GridScale > 0.0 ? pupil.GridScale : 1.0;
  // Fixes the sample order, row by row, that the basis vectors share. Entry i of a basis vector
  // belongs to sampleRow_[i] and sampleCol_[i], so the two lists must not change once a basis has
  // been built.
  for (std::int32_t r = 0; r < pupil.Mask.Height(); ++r)
    for (std::int32_t c = 0; c < pupil.Mask.Width(); ++c)
      if (pupil.Mask[r][c]) {
        sampleCol_.push_back(c);
        sampleRow_.push_back(r);
      }
  basis_.resize(modeN_.size());
  DiffractionParallelFor(ModeCount(), [&](std::int32_t k) { basis_[k] = BasisOf(modeN_[k], modeM_[k], true); });

  if (settings_.LegacyCriterion) {
    // The legacy criterion compares shapes alone: background taken off, negative values cut to 0,
    // then scaled to a sum of 1 over the valid pixels. The others stay 0. A plane without any flux
    // cannot be scaled and throws.
    legacyData_.resize(prepared_.size());
    for (std::size_t p = 0; p < prepared_.size(); ++p) {
      const TPreparedPlane& plane = prepared_[p];
      TDoubleImage& shape = legacyData_[p];
      shape.Resize(plane.Data.Width(), plane.Data.Height(), 0.0);
      double sum = 0.0;
      for (std::int32_t r = 0; r < shape.Height(); ++r)
        for (std::int32_t c = 0; c < shape.Width(); ++c)
          if (plane.Valid[r][c]) {
            shape[r][c] = std::max(0.0, plane.Data[r][c] - plane.Background);
            sum += shape[r][c];
          }
      if (!(sum > 0.0)) throw EOrvoError("Objective: no flux after background subtraction (legacy criterion)");
      for (double& v : shape) v /= sum;
    }
  }
}

// The propagator is not owned but is called here, so it must outlive the objective. It knows its
// mode owner by address, and releasing it keeps a later objective at the same address from passing
// for the owner.
TMultiPlaneObjective::~TMultiPlaneObjective() {
  if (propagator_) propagator_->GpuReleaseModes(this);
}

// Sample (column, row) at x = (column - c) / R x GridScale with
// c = (N - 1) / 2 and R = N / 2; WithAngle false takes theta = 0.
TDoubleVector TMultiPlaneObjective::BasisOf(std::int32_t n, std::int32_t m, bool withAngle) const {
  // For N = 256 the centre is 127.5 and the radius 128, so column 0 lies at -0.996 and column 255
  // at +0.996 before the grid scale. The centre falls between the two middle samples.
  const float c = (static_cast<float>(pupilSamples_) - 1.0f) / 2.0f;
  const float radius = static_cast<float>(pupilSamples_) / 2.0f;
  TDoubleVector values(sampleCol_.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const double x = (sampleCol_[k] - static_cast<double>(c)) / radius * gridScale_;
    const double y = (sampleRow_[k] - static_cast<double>(c)) / radius * gridScale_;
    values[k] = PupilZernike(n, m, std::hypot(x, y), withAngle ? std::atan2(y, x) : 0.0);
  }
  return values;
}

// Sum of coefficient times basis vector, scattered back into a pupil image; pixels outside the
// mask stay 0. Surplus entries in the longer of the two lists are ignored.
TDoubleImage TMultiPlaneObjective::Synthesise(const std::vector<TDoubleVector>& basis,
                                              const TDoubleVector& coefs) const {
  TDoubleImage image(pupilSamples_, pupilSamples_, 0.0);
  std::vector<std::int32_t> terms;
  const std::size_t termCount = std::min(basis.size(), coefs.size());
  for (std::size_t k = 0; k < termCount; ++k)
    if (coefs[k] != 0.0) terms.push_back(static_cast<std::int32_t>(k));
  const std::int32_t samples = Count(sampleCol_);
  if (terms.empty() || samples == 0) return image;
  // Rounds up so that the last, partly filled chunk is counted: 5000 samples make 3 chunks. Each
  // chunk writes its own pixels, so threads do not meet, and the terms add in the same order
  // however the chunks are scheduled.
  const std::int32_t chunks = (samples + kChunk - 1) / kChunk;
  ParallelOrSerial(samples >= kParallelSamples, chunks, [&](std::int32_t chunk) {
    const std::int32_t first = chunk * kChunk;
    const std::int32_t last = std::min(samples, first + kChunk);
    double local[kChunk] = {};
    for (std::int32_t k : terms) {
      const double a = coefs[k];
      const double* b = basis[k].data();
      for (std::int32_t i = first; i < last; ++i) local[i - first] += a * b[i];
    }
    for (std::int32_t i = first; i < last; ++i) image[sampleRow_[i]][sampleCol_[i]] = local[i - first];
  });
  return image;
}

double TMultiPlaneObjective::SampleDot(const TDoubleImage& image, const TDoubleVector& basis) const {
  double s = 0.0;
  for (std::size_t i = 0; i < sampleCol_.size(); ++i) s += image[sampleRow_[i]][sampleCol_[i]] * basis[i];
  return s;
}

// The transpose of Synthesise: from the derivative of the criterion at each pupil sample it gives
// the derivative for each coefficient. The samples are gathered once into a dense vector that the
// modes then share read-only.
TDoubleVector TMultiPlaneObjective::Project(const std::vector<TDoubleVector>& basis, const TDoubleImage& image) const {
  TDoubleVector result(basis.size(), 0.0);
  const std::int32_t samples = Count(sampleCol_);
  if (samples == 0) return result;
  TDoubleVector values(samples);
  for (std::int32_t i = 0; i < samples; ++i) values[i] = image[sampleRow_[i]][sampleCol_[i]];
  ParallelOrSerial(samples >= kParallelSamples, Count(basis), [&](std::int32_t k) {
    double s = 0.0;
    const double* b = basis[k].data();
    for (std::int32_t i = 0; i < samples; ++i) s += values[i] * b[i];
    result[k] = s;
  });
  return result;
}

void TMultiPlaneObjective::CheckCoefficients(const TDoubleVector& coefs) const {
  if (Count(coefs) != ModeCount()) throw EOrvoError("Objective: coefficient count differs from the mode count");
}

TOpdImageRef TMultiPlaneObjective::OpdFromCoefficients(const TDoubleVector& coefs) const {
  CheckCoefficients(coefs);
  return std::make_shared<const TDoubleImage>(Synthesise(basis_, coefs));
}

// Adds what is particular to this plane: its own focus term, and coma growing linearly with the
// defocus distance. A slope of 2 at z = -5 mm adds a coefficient of -10. With nothing to add, the
// shared image itself is returned without a copy.
TOpdImageRef TMultiPlaneObjective::PlaneOpd(std::int32_t plane, const TOpdImageRef& opd) const {
  const double z20 = plane < Count(planeZ20_) && !z20Basis_.empty() ? planeZ20_[plane] : 0.0;
  double b = 0.0, c = 0.0;
  if (comaEnabled_) {
    const double z = propagator_->GetGeometry(plane).ZMm;
    b = comaSlope_[0] * z;
    c = comaSlope_[1] * z;
  }
  if (z20 == 0.0 && b == 0.0 && c == 0.0) return opd;
  // A new image, because the planes may run at once and read the same opd.
  auto out = std::make_shared<TDoubleImage>(pupilSamples_, pupilSamples_, 0.0);
  for (std::size_t i = 0; i < sampleCol_.size(); ++i) {
    double v = (*opd)[sampleRow_[i]][sampleCol_[i]];
    if (z20 != 0.0) v += z20 * z20Basis_[i];
    if (b != 0.0) v += b * comaBasis_[0][i];
    if (c != 0.0) v += c * comaBasis_[1][i];
    (*out)[sampleRow_[i]][sampleCol_[i]] = v;
  }
  return out;
}

void TMultiPlaneObjective::ApplyAmplitude() {
  if (!amplitudeEnabled_) return;
  propagator_->SetLogAmplitude(Synthesise(amplitudeBasis_, amplitudeCoefficients_));
}

TDoubleImage TMultiPlaneObjective::BlurModel(std::int32_t plane, const TDoubleImage& image) {
  if (!blurEnabled_) return image;
  // The blur object is made on first use with the size of that image and then kept. Each plane has
  // its own slot, so planes running at once do not share one. SetPlaneBlur must have sized the
  // list before.
  std::unique_ptr<TPlaneBlur>& blur = blurs_[plane];
  if (!blur) blur = std::make_unique<TPlaneBlur>(image.Width(), image.Height());
  return blur->Apply(image, blur_[3 * plane], blur_[3 * plane + 1], blur_[3 * plane + 2]);
}

// Turns the derivative for the blurred image into that for the sharp one and stores the
// derivatives of the three blur parameters. BlurModel must have run for this plane first, as it
// creates the object used here, and blurGrad_ must already be sized.
void TMultiPlaneObjective::BlurAdjoint(std::int32_t plane, TDoubleImage& dJdImage) {
  if (!blurEnabled_) return;
  TDoubleImage unblurred;
  blurs_[plane]->Adjoint(dJdImage, unblurred, blurGrad_[3 * plane], blurGrad_[3 * plane + 1],
                         blurGrad_[3 * plane + 2]);
  dJdImage = std::move(unblurred);
}

// Model image of one plane with its photometry. The image is returned unscaled: the caller applies
// scale and background, as NoiseResidualSamples does.
void TMultiPlaneObjective::PlaneModel(std::int32_t plane, const TDoubleVector& coefs, TDoubleImage& model,
                                      double& scale, double& background) {
  const TOpdImageRef opd = OpdFromCoefficients(coefs);
  ApplyAmplitude();
  propagator_->Simulate(plane, model, PlaneOpd(plane, opd), false);
  model = BlurModel(plane, model);
  const TPreparedPlane& p = prepared_[plane];
  bool clamped = false;
  FitPhotometry(model, p.Data, p.Variance, p.Valid, settings_.FitBackground, p.Background, scale, background,
                clamped, p.LowestBackground);
}

// Misfit of one plane times its weight. Scale and, if enabled, background are fitted anew for each
// model, so they are no unknowns of the outer fit. With wantGradient, dJdImage receives the
// derivative for each pixel of the model; invalid pixels stay 0.
double TMultiPlaneObjective::PlaneTerm(std::int32_t plane, const TDoubleImage& model, TPlaneFit& fit,
                                       bool wantGradient, TDoubleImage& dJdImage) {
  fit = TPlaneFit{};
  const TPreparedPlane& p = prepared_[plane];
  if (!model.SameSize(p.Data)) throw EOrvoError("Objective: model and plane differ in size");
  if (wantGradient) dJdImage.Resize(model.Width(), model.Height(), 0.0);
  fit.ValidCount = p.ValidCount;
  const double weight = p.Weight;
  const std::int32_t width = model.Width();
  const std::int32_t height = model.Height();

  if (settings_.LegacyCriterion) {
    const TDoubleImage& shape = legacyData_[plane];
    double s = 0.0;
    for (std::int32_t r = 0; r < height; ++r)
      for (std::int32_t c = 0; c < width; ++c)
        if (p.Valid[r][c]) s += model[r][c];
    if (!(s > 0.0)) throw EOrvoError("Objective: zero simulated flux");
    fit.Alpha = 1.0 / s;
    double rm = 0.0;  // sum of r x model
    for (std::int32_t r = 0; r < height; ++r)
      for (std::int32_t c = 0; c < width; ++c)
        if (p.Valid[r][c]) {
          const double res = model[r][c] / s - shape[r][c];
          fit.Chi2 += res * res;
          rm += res * model[r][c];
        }
    if (wantGradient)
      for (std::int32_t r = 0; r < height; ++r)
        for (std::int32_t c = 0; c < width; ++c)
          if (p.Valid[r][c]) {
            const double res = model[r][c] / s - shape[r][c];
            // The second part is there because each pixel also changes the sum s that scales the
            // others. For a model {1, 3} against the shape {0.5, 0.5}, s = 4 and rm = 0.5, giving
            // {-0.1875, 0.0625} at weight 1. Multiplied by the model these add to 0, as a mere
            // change of brightness must not matter.
            dJdImage[r][c] = (2.0 * res / s - 2.0 * rm / (s * s)) * weight;
          }
    fit.ReducedChi2 = fit.Chi2 / (fit.ValidCount > 0 ? fit.ValidCount : 1);
  } else {
    if (settings_.Criterion == dcPoissonGauss) {
      const std::int32_t planes = PlaneCount();
      // Needed for EvaluateGpu, which calls this method without ForEachPlane. Under ForEachPlane
      // the sizes already match, so no vector is reallocated while other planes use it.
      if (Count(warmAlpha_) != planes) warmAlpha_.resize(planes, 0.0);
      if (Count(warmBackground_) != planes) warmBackground_.resize(planes, 0.0);
      if (Count(warmValid_) != planes) warmValid_.resize(planes, 0);
      double alpha, background;
      // The Poisson fit starts from the photometry of the previous evaluation of this plane, or
      // from the least-squares one when there is none. A scale that is not positive clears the
      // flag below, so the next call starts afresh.
      if (warmValid_[plane]) {
        alpha = warmAlpha_[plane];
        background = warmBackground_[plane];
      } else {
        bool clamped = false;
        FitPhotometry(model, p.Data, p.Variance, p.Valid, settings_.FitBackground, p.Background, alpha, background,
                      clamped, p.LowestBackground);
      }
      FitPhotometryPoisson(model, p.Data, p.Valid, p.Gain, p.ReadVariance, settings_.FitBackground, p.Background,
                           alpha, background, fit.Clamped, p.LowestBackground);
      warmAlpha_[plane] = alpha;
      warmBackground_[plane] = background;
      warmValid_[plane] = alpha > 0.0;
      fit.Alpha = alpha;
      fit.Background = background;
      const double g = p.Gain;
      const double s2 = p.ReadVariance;
      const double e = std::min(s2 / 2.0, 1.0);
      for (std::int32_t r = 0; r < height; ++r)
        for (std::int32_t c = 0; c < width; ++c)
          if (p.Valid[r][c]) {
            // The read variance is added to both model and data, which lets a Poisson law stand in
            // for photon plus read noise. With gain 2, scaled model 50, data 62, background 10 and
            // s2 = 9, mu is 109 and y is 113. The floor keeps mu positive.
            const double mu = std::max(g * alpha * model[r][c] + s2, 1e-6);
            const double y = g * (p.Data[r][c] - background) + s2;
            const TDevianceTerms t = PoissonDevianceTerms(y, mu, e);
            fit.Chi2 += t.D;
            if (wantGradient) dJdImage[r][c] = weight * g * alpha * t.DMu;
          }
    } else {
      FitPhotometry(model, p.Data, p.Variance, p.Valid, settings_.FitBackground, p.Background, fit.Alpha,
                    fit.Background, fit.Clamped, p.LowestBackground);
      for (std::int32_t r = 0; r < height; ++r)
        for (std::int32_t c = 0; c < width; ++c)
          if (p.Valid[r][c]) {
            const double w = 1.0 / p.Variance[r][c];
            const double res = p.Data[r][c] - fit.Alpha * model[r][c] - fit.Background;
            fit.Chi2 += w * res * res;
            // No term for the change of scale and background with the model is needed: both sit at
            // the minimum of this same sum, where its first derivative in them vanishes. A
            // photometry fitted to another measure would make this gradient wrong.
            if (wantGradient) dJdImage[r][c] = -2.0 * weight * fit.Alpha * w * res;
          }
    }
    const std::int32_t fitted = settings_.FitBackground ? 2 : 1;
    // Degrees of freedom are the valid pixels less the fitted photometry values, 998 for 1000
    // pixels with a background. The divisor falls back to 1 when too few pixels are left.
    fit.ReducedChi2 = fit.Chi2 / (fit.ValidCount > fitted ? fit.ValidCount - fitted : 1);
  }
  fit.Term = weight * fit.Chi2;
  return fit.Term;
}

void TMultiPlaneObjective::ForEachPlane(const TDiffractionIndexProc& proc) {
  // The Poisson-Gauss photometry keeps warm values per plane: sized before
  // the planes run.
  const std::int32_t planes = PlaneCount();
  if (Count(warmAlpha_) != planes) warmAlpha_.resize(planes, 0.0);
  if (Count(warmBackground_) != planes) warmBackground_.resize(planes, 0.0);
  if (Count(warmValid_) != planes) warmValid_.resize(planes, 0);
  ParallelOrSerial(propagator_->PlanesRunConcurrently(), planes, proc);
}

double TMultiPlaneObjective::Evaluate(const TDoubleVector& coefs, TPlaneFitArray& fits) {
  CheckCoefficients(coefs);
  // When the GPU path fails part way, its partial sums are dropped and the CPU code below starts
  // again, resetting fits.
  if (UseGpuModes()) {
    TDoubleVector grad, axisGrad;
    double j = 0.0;
    if (EvaluateGpu(coefs, false, grad, axisGrad, fits, j)) return j;
  }
  const TOpdImageRef opd = OpdFromCoefficients(coefs);
  ApplyAmplitude();
  fits.assign(prepared_.size(), TPlaneFit{});
  TDoubleVector terms(prepared_.size(), 0.0);
  ForEachPlane([&](std::int32_t p) {
    TDoubleImage model, unused;
    propagator_->Simulate(p, model, PlaneOpd(p, opd), false);
    terms[p] = PlaneTerm(p, BlurModel(p, model), fits[p], false, unused);
  });
  double j = 0.0;
  for (const double term : terms) j += term;  // in plane order
  return j;
}

// The criterion of planes of known defocus diversity (Gonsalves (1982) Opt.
// Eng. 21, 829; Paxman, Schulz & Fienup (1992) J. Opt. Soc. Am. A 9, 1072)
// and its gradient in the coefficients through the propagator's adjoint
// (Fienup (1993) Appl. Opt. 32, 1737).
double TMultiPlaneObjective::EvaluateGradient(const TDoubleVector& coefs, TDoubleVector& grad,
                                              TDoubleVector& axisGrad, TPlaneFitArray& fits) {
  CheckCoefficients(coefs);
  if (UseGpuModes()) {
    double j = 0.0;
    if (EvaluateGpu(coefs, true, grad, axisGrad, fits, j)) return j;
  }
  const std::int32_t planes = PlaneCount();
  const TOpdImageRef opd = OpdFromCoefficients(coefs);
  ApplyAmplitude();
  std::shared_ptr<TDoubleImage> logAmplitudeGrad;
  // The propagator adds the log-amplitude derivative into this buffer during the adjoint calls. It
  // has to be taken back on every way out, which is why the planes run inside a try block that
  // rethrows.
  if (amplitudeEnabled_) {
    logAmplitudeGrad = std::make_shared<TDoubleImage>(pupilSamples_, pupilSamples_, 0.0);
    propagator_->SetLogAmplitudeGradient(logAmplitudeGrad);
  }
  fits.assign(planes, TPlaneFit{});
  axisGrad.assign(2 * static_cast<std::size_t>(planes), 0.0);
  planeZ20Grad_.assign(planes, 0.0);
  // Sized before the planes start, because each of them writes its own three entries through
  // BlurAdjoint, possibly at the same time.
  blurGrad_.assign(3 * static_cast<std::size_t>(planes), 0.0);
  comaGrad_[0] = comaGrad_[1] = 0.0;

  // Every plane adds into an OPD gradient of its own; the sums run in plane
  // order, so the planes may run at once with the same result.
  TDoubleVector terms(planes, 0.0), comaX(planes, 0.0), comaY(planes, 0.0);
  std::vector<TDoubleImage> planeGrad(static_cast<std::size_t>(planes));
  try {
    const bool ownGradient = !z20Basis_.empty() || comaEnabled_;
    ForEachPlane([&](std::int32_t p) {
      TDoubleImage model, dJdImage;
      TDoubleImage& g = planeGrad[static_cast<std::size_t>(p)];
      g.Resize(pupilSamples_, pupilSamples_, 0.0);
      // The last argument is true here because Adjoint follows for this plane; Evaluate and
      // PlaneModel pass false. Simulate, PlaneTerm, BlurAdjoint and Adjoint must keep this order,
      // as each step back uses what the forward steps left.
      propagator_->Simulate(p, model, PlaneOpd(p, opd), true);
      terms[p] = PlaneTerm(p, BlurModel(p, model), fits[p], true, dJdImage);
      BlurAdjoint(p, dJdImage);
      propagator_->Adjoint(p, dJdImage, g, axisGrad[2 * p], axisGrad[2 * p + 1]);
      if (!ownGradient) return;
      // The focus term enters the OPD as coefficient times basis, so its derivative is the dot
      // product of this plane's OPD gradient with that basis. For coma the factor z follows from
      // coefficient = slope * z.
      if (!z20Basis_.empty()) planeZ20Grad_[p] = SampleDot(g, z20Basis_);
      if (comaEnabled_) {
        const double z = propagator_->GetGeometry(p).ZMm;
        comaX[p] = SampleDot(g, comaBasis_[0]) * z;
        comaY[p] = SampleDot(g, comaBasis_[1]) * z;
      }
    });
  } catch (...) {
    if (amplitudeEnabled_) propagator_->SetLogAmplitudeGradient(nullptr);
    throw;
  }
  double j = 0.0;
  for (std::int32_t p = 0; p < planes; ++p) {
    j += terms[p];
    comaGrad_[0] += comaX[p];
    comaGrad_[1] += comaY[p];
  }
  TDoubleImage opdGrad(pupilSamples_, pupilSamples_, 0.0);
  const std::int32_t samples = Count(sampleCol_);
  const std::int32_t chunks = (samples + kChunk - 1) / kChunk;
  ParallelOrSerial(samples >= kParallelSamples, chunks, [&](std::int32_t chunk) {
    const std::int32_t last = std::min(samples, (chunk + 1) * kChunk);
    for (std::int32_t i = chunk * kChunk; i < last; ++i) {
      double v = 0.0;
      // Adding in plane order at each sample makes the rounding, and so the gradient, independent
      // of which plane finished first.
      for (const TDoubleImage& g : planeGrad) v += g[sampleRow_[i]][sampleCol_[i]];
      opdGrad[sampleRow_[i]][sampleCol_[i]] = v;
    }
  });
  grad = Project(basis_, opdGrad);
  if (amplitudeEnabled_) {
    propagator_->SetLogAmplitudeGradient(nullptr);
    amplitudeGrad_ = Project(amplitudeBasis_, *logAmplitudeGrad);
  }
  return j;
}

bool TMultiPlaneObjective::UseGpuModes() {
  // State 2 means the GPU path has failed once for this objective, and it is then left alone.
  // Amplitude, coma and plane focus terms are excluded because this path sends only the mode
  // coefficients. Blur is allowed, since it acts on the finished image.
  if (gpuModesState_ == 2 || amplitudeEnabled_ || comaEnabled_ || !z20Basis_.empty() ||
      !propagator_->GpuModesAvailable())
    return false;
  // The propagator holds the modes of one owner at a time, so they are sent again if another
  // objective has taken the place.
  if (propagator_->ModesOwner() != this &&
      !propagator_->GpuSetModes(this, basis_, sampleCol_, sampleRow_, pupilSamples_)) {
    gpuModesState_ = 2;
    return false;
  }
  gpuModesState_ = 1;
  return true;
}

// Runs the planes one after another, because the adjoints add into one OPD gradient kept by the
// propagator, which ProjectModes turns into coefficients at the end. On false the outputs are
// incomplete and the caller must compute them anew.
bool TMultiPlaneObjective::EvaluateGpu(const TDoubleVector& coefs, bool wantGradient, TDoubleVector& grad,
                                       TDoubleVector& axisGrad, TPlaneFitArray& fits, double& j) {
  const std::int32_t planes = PlaneCount();
  fits.assign(planes, TPlaneFit{});
  axisGrad.assign(2 * static_cast<std::size_t>(planes), 0.0);
  if (wantGradient) {
    planeZ20Grad_.assign(planes, 0.0);
    blurGrad_.assign(3 * static_cast<std::size_t>(planes), 0.0);
    comaGrad_[0] = comaGrad_[1] = 0.0;
  }
  j = 0.0;
  TDoubleImage model, dJdImage;
  for (std::int32_t p = 0; p < planes; ++p) {
    propagator_->SimulateCoefs(p, coefs, model);
    // An empty image is how a failed simulation shows itself here. It has to be caught before
    // PlaneTerm, which would throw on the size difference instead of leaving the work to the CPU.
    if (model.Empty()) {
      gpuModesState_ = 2;
      return false;
    }
    j += PlaneTerm(p, BlurModel(p, model), fits[p], wantGradient, dJdImage);
    if (!wantGradient) continue;
    BlurAdjoint(p, dJdImage);
    if (!propagator_->AdjointAccumulate(p, dJdImage, axisGrad[2 * p], axisGrad[2 * p + 1])) {
      gpuModesState_ = 2;
      return false;
    }
    planeZ20Grad_[p] = 0.0;
  }
  if (wantGradient) {
    grad.assign(modeN_.size(), 0.0);
    if (!propagator_->ProjectModes(grad)) {
      gpuModesState_ = 2;
      return false;
    }
  }
  return true;
}

void TMultiPlaneObjective::SetPlaneZ20(const TDoubleVector& values) {
  // A list that is too short is filled up with zeros, meaning no extra focus. The basis is built
  // on the first call and stays, so this objective then keeps to the CPU path even if the values
  // return to zero.
  planeZ20_ = values;
  if (Count(planeZ20_) < PlaneCount()) planeZ20_.resize(PlaneCount(), 0.0);
  if (z20Basis_.empty()) z20Basis_ = BasisOf(2, 0, false);
}

void TMultiPlaneObjective::SetPlaneBlur(const TDoubleVector& values) {
  // Three parameters per plane are needed; a shorter list, such as an empty one, turns the blur
  // off. Existing blur objects are kept while the plane count matches.
  blurEnabled_ = Count(values) >= 3 * PlaneCount();
  blur_ = values;
  if (Count(blurs_) != PlaneCount()) {
    blurs_.clear();
    blurs_.resize(PlaneCount());
  }
}

void TMultiPlaneObjective::SetPupilAmplitude(const TIntArray& n, const TIntArray& m, const TDoubleVector& coefs) {
  // Empty coefficients switch the amplitude terms off. The basis is built when the number of terms
  // changes; otherwise only the coefficients are replaced, which keeps repeated calls cheap.
  amplitudeEnabled_ = !coefs.empty();
  if (n.size() != amplitudeN_.size()) {
    const std::size_t terms = std::min(n.size(), m.size());
    amplitudeN_.assign(n.begin(), n.begin() + static_cast<std::ptrdiff_t>(terms));
    amplitudeM_.assign(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(terms));
    amplitudeBasis_.resize(terms);
    for (std::size_t k = 0; k < terms; ++k) amplitudeBasis_[k] = BasisOf(amplitudeN_[k], amplitudeM_[k], true);
  }
  amplitudeCoefficients_ = coefs;
}

void TMultiPlaneObjective::SetComaSlope(const TDoubleVector& values) {
  // Fewer than two values switch the coma terms off and leave the stored slopes unused. PlaneOpd
  // multiplies the slopes by the defocus distance in mm, so they are coefficients per mm.
  comaEnabled_ = values.size() >= 2;
  if (!comaEnabled_) return;
  comaSlope_[0] = values[0];
  comaSlope_[1] = values[1];
  if (comaBasis_.empty()) comaBasis_ = {BasisOf(3, -1, true), BasisOf(3, 1, true)};
}
