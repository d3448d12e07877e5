/*
 * Convolves a plane's model image with an elliptical Gaussian of given covariance through an FFT,
 * and carries gradients back through the same blur. Image size fixes a larger zero-padded grid and
 * its frequency tables once; the transfer function is rebuilt when the covariance changes. Apply
 * leaves the model's spectrum and the transfer behind for Adjoint, which therefore has to follow
 * the Apply it differentiates. Both work in the plan's one buffer, so an instance serves one call
 * at a time.
 */
#include "PlaneBlur.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "OrvoError.h"

namespace {

bool IsSmooth235(std::int32_t n) {
  for (std::int32_t p : {2, 3, 5})
    while (n % p == 0) n /= p;
  return n == 1;
}

// Grid frequency of index i in cycles per sample (negative half above n / 2).
double GridFrequency(std::int32_t i, std::int32_t n) {
  // With n = 8, index 3 gives 3/8 and index 4 gives -4/8; with n = 5, index 2 gives 2/5 and index
  // 3 gives -2/5.
  return (i < (n + 1) / 2 ? i : i - n) / static_cast<double>(n);
}

}  // namespace

std::int32_t NextSmoothSize(std::int32_t n) {
  // The floor of 2 also keeps 0 out of IsSmooth235, whose division loop would not end on it. An
  // input of 97 passes over 98 and 99 (factors 7 and 11) and returns 100.
  std::int32_t m = std::max(n, 2);
  while (!IsSmooth235(m)) ++m;
  return m;
}

// Replaces negative eigenvalues by zero and keeps the axes, so the transfer function cannot grow
// with frequency. For (1, 1, 2) the eigenvalues are 3 and -1 at 45 degrees, and the result is
// (1.5, 1.5, 1.5).
void ProjectCovariance(double& sxx, double& syy, double& sxy) {
  const double m = (sxx + syy) / 2.0;
  const double h = std::hypot((sxx - syy) / 2.0, sxy);
  double l1 = m + h;
  double l2 = m - h;
  if (l1 >= 0.0 && l2 >= 0.0) return;
  const double phi = std::atan2(2.0 * sxy, sxx - syy) / 2.0;
  const double s = std::sin(phi);
  const double c = std::cos(phi);
  l1 = std::max(0.0, l1);
  l2 = std::max(0.0, l2);
  sxx = s * s * l2 + c * c * l1;
  syy = c * c * l2 + s * s * l1;
  sxy = (l1 - l2) * s * c;
}

void BlurEllipse(double sxx, double syy, double sxy, double& majorSigma, double& minorSigma, double& angleDeg) {
  ProjectCovariance(sxx, syy, sxy);
  const double m = (sxx + syy) / 2.0;
  const double h = std::hypot((sxx - syy) / 2.0, sxy);
  majorSigma = std::sqrt(std::max(0.0, m + h));
  // Rounding can leave m - h slightly below zero even after the projection, hence the clamp before
  // the root.
  minorSigma = std::sqrt(std::max(0.0, m - h));
  angleDeg = std::atan2(2.0 * sxy, sxx - syy) / 2.0 * 180.0 / std::numbers::pi;
}

TPlaneBlur::TPlaneBlur(std::int32_t width, std::int32_t height)
    : width_(width), height_(height), gridWidth_(NextSmoothSize(width + 32)), gridHeight_(NextSmoothSize(height + 32)) {
  plan_ = FFTRectCreate(gridWidth_, gridHeight_);
  const std::size_t count = static_cast<std::size_t>(gridWidth_) * static_cast<std::size_t>(gridHeight_);
  try {
    spectrum_.assign(count, TComplexSample{});
    transfer_.assign(count, 1.0);
    freqXX_.resize(count);
    freqYY_.resize(count);
    freqXY_.resize(count);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the plan is freed here.
    FFTRectFree(plan_);
    throw;
  }
  const double pi2 = std::numbers::pi * std::numbers::pi;
  for (std::int32_t r = 0; r < gridHeight_; ++r) {
    const double fy = GridFrequency(r, gridHeight_);
    for (std::int32_t c = 0; c < gridWidth_; ++c) {
      const double fx = GridFrequency(c, gridWidth_);
      const std::size_t k = static_cast<std::size_t>(r) * gridWidth_ + c;
      // Each table holds the derivative of the transfer's exponent by one covariance term; Adjoint
      // reuses them for that. The cross term counts twice, hence -4.
      freqXX_[k] = -2.0 * pi2 * fx * fx;
      freqYY_[k] = -2.0 * pi2 * fy * fy;
      freqXY_[k] = -4.0 * pi2 * fx * fy;
    }
  }
}

TPlaneBlur::~TPlaneBlur() { FFTRectFree(plan_); }

void TPlaneBlur::SetCovariance(double sxx, double syy, double sxy) {
  ProjectCovariance(sxx, syy, sxy);
  // Compared after projection, so a repeated covariance skips the exponentials over the whole
  // grid.
  if (covarianceSet_ && sxx == covXX_ && syy == covYY_ && sxy == covXY_) return;
  covXX_ = sxx;
  covYY_ = syy;
  covXY_ = sxy;
  covarianceSet_ = true;
  // Fourier transform of a Gaussian with that covariance.
  for (std::size_t k = 0; k < transfer_.size(); ++k)
    transfer_[k] = std::exp(covXX_ * freqXX_[k] + covYY_ * freqYY_[k] + covXY_ * freqXY_[k]);
}

void TPlaneBlur::LoadTopLeft(const TDoubleImage& image) {
  // Clears the padding and the imaginary parts that the previous transform left in the buffer.
  std::fill(plan_.Buffer, plan_.Buffer + spectrum_.size(), TComplexSample{});
  for (std::int32_t r = 0; r < height_; ++r) {
    const double* src = image[r];
    TComplexSample* dst = plan_.Buffer + static_cast<std::size_t>(r) * gridWidth_;
    for (std::int32_t c = 0; c < width_; ++c) dst[c].Re = src[c];
  }
}

TDoubleImage TPlaneBlur::ReadTopLeft() const {
  TDoubleImage out(width_, height_);
  const double scale = 1.0 / (static_cast<double>(gridWidth_) * gridHeight_);
  for (std::int32_t r = 0; r < height_; ++r) {
    const TComplexSample* src = plan_.Buffer + static_cast<std::size_t>(r) * gridWidth_;
    double* dst = out[r];
    for (std::int32_t c = 0; c < width_; ++c) dst[c] = src[c].Re * scale;
  }
  return out;
}

TDoubleImage TPlaneBlur::Apply(const TDoubleImage& model, double sxx, double syy, double sxy) {
  if (!model.SameSize(width_, height_)) throw EOrvoError("PlaneBlur: model size differs");
  SetCovariance(sxx, syy, sxy);
  LoadTopLeft(model);
  FFTRectExecute(plan_, false);
  for (std::size_t k = 0; k < spectrum_.size(); ++k) {
    // Saved before the multiplication, because Adjoint needs the spectrum of the unblurred model.
    spectrum_[k] = plan_.Buffer[k];
    plan_.Buffer[k].Re *= transfer_[k];
    plan_.Buffer[k].Im *= transfer_[k];
  }
  spectrumKept_ = true;
  FFTRectExecute(plan_, true);
  return ReadTopLeft();
}

// Given the derivative of a cost by each blurred pixel, returns its derivatives by the model
// pixels and by the covariance terms, at the covariance last set.
void TPlaneBlur::Adjoint(const TDoubleImage& weights, TDoubleImage& modelGrad, double& dSxx, double& dSyy,
                         double& dSxy) {
  if (!spectrumKept_) throw EOrvoError("PlaneBlur: Adjoint without Apply");
  if (!weights.SameSize(width_, height_)) throw EOrvoError("PlaneBlur: model size differs");
  LoadTopLeft(weights);
  FFTRectExecute(plan_, false);
  dSxx = dSyy = dSxy = 0.0;
  for (std::size_t k = 0; k < spectrum_.size(); ++k) {
    TComplexSample& w = plan_.Buffer[k];
    const TComplexSample& s = spectrum_[k];
    // By Parseval's theorem the pixel sum of weights times blur derivative equals this frequency
    // sum divided by the grid count.
    const double c = (w.Re * s.Re + w.Im * s.Im) * transfer_[k];
    dSxx += c * freqXX_[k];
    dSyy += c * freqYY_[k];
    dSxy += c * freqXY_[k];
    // The transfer is real, so its adjoint is the same multiplication.
    w.Re *= transfer_[k];
    w.Im *= transfer_[k];
  }
  const double count = static_cast<double>(gridWidth_) * gridHeight_;
  dSxx /= count;
  dSyy /= count;
  dSxy /= count;
  FFTRectExecute(plan_, true);
  modelGrad = ReadTopLeft();
}
