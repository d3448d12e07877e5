#pragma once
// Anisotropic Gaussian blur of a plane's model image (seeing, guiding,
// focus drift during the exposure) with its adjoint and the gradient in the
// covariance (square pixels). The convolution runs by FFT on a grid padded
// by at least 32 px per axis, on a plan and buffer of its own: the FFTW lock
// is taken only when they are made and freed.
#include <cstdint>
#include <vector>

#include "ComplexMathUnit.h"
#include "ImageTypes.h"

// Least m >= max(n, 2) with no prime factor other than 2, 3 and 5.
std::int32_t NextSmoothSize(std::int32_t n);
// Sets negative eigenvalues of the covariance to 0.
void ProjectCovariance(double& sxx, double& syy, double& sxy);
// Sigmas of the principal axes (px) and the major axis angle (degrees) of
// the projected covariance.
void BlurEllipse(double sxx, double syy, double sxy, double& majorSigma, double& minorSigma, double& angleDeg);

class TPlaneBlur {
 public:
  TPlaneBlur(std::int32_t width, std::int32_t height);
  ~TPlaneBlur();
  TPlaneBlur(const TPlaneBlur&) = delete;
  TPlaneBlur& operator=(const TPlaneBlur&) = delete;

  void SetCovariance(double sxx, double syy, double sxy);
  // Raises "PlaneBlur: model size differs".
  TDoubleImage Apply(const TDoubleImage& model, double sxx, double syy, double sxy);
  // Weights = dJ/d(blurred pixel) of the last Apply; gives dJ/d(model pixel)
  // and dJ/d of the projected covariance. Raises "PlaneBlur: Adjoint without
  // Apply".
  void Adjoint(const TDoubleImage& weights, TDoubleImage& modelGrad, double& dSxx, double& dSyy, double& dSxy);

  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  std::int32_t GridWidth() const { return gridWidth_; }
  std::int32_t GridHeight() const { return gridHeight_; }

 private:
  void LoadTopLeft(const TDoubleImage& image);
  TDoubleImage ReadTopLeft() const;

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t gridWidth_ = 0;
  std::int32_t gridHeight_ = 0;
  TFFTRectPlan plan_{};
  std::vector<TComplexSample> spectrum_;
  TDoubleVector transfer_;
  TDoubleVector freqXX_;
  TDoubleVector freqYY_;
  TDoubleVector freqXY_;
  double covXX_ = 0.0;
  double covYY_ = 0.0;
  double covXY_ = 0.0;
  bool spectrumKept_ = false;
  bool covarianceSet_ = false;
};
