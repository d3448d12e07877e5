#pragma once
// The criterion of the multi-plane fit: plane preparation (valid pixels,
// background, per-pixel variance), the photometric fit of a flux scale and
// a background between a simulated and a measured plane (weighted least
// squares or a Poisson-Gauss deviance), and the objective over all planes.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "DiffractionPlan.h"
#include "DiffractionPropagator.h"
#include "DiffractionThreads.h"
#include "ImageTypes.h"
#include "PlaneBlur.h"

struct TObjectiveSettings {
  TDiffractionVarianceModel VarianceModel = dvmBackground;
  TDiffractionCriterion Criterion = dcLeastSquares;
  bool FitBackground = true;
  bool UserWeights = true;
  bool LegacyCriterion = false;  // compare flux-normalised shapes
};

struct TPlaneFit {
  double Alpha = 0.0;
  double Background = 0.0;
  bool Clamped = false;
  double Chi2 = 0.0;  // before the plane weight
  std::int32_t ValidCount = 0;
  double ReducedChi2 = 0.0;
  double Term = 0.0;  // Weight x Chi2
};

using TPlaneFitArray = std::vector<TPlaneFit>;

TObjectiveSettings DefaultObjectiveSettings();
std::string CriterionText(TDiffractionCriterion criterion);
std::string VarianceModelText(TDiffractionVarianceModel model);

// Radius around the star inside which no pixel counts as background: the
// geometric disc plus a diffraction margin of 30 lambda f / D (at least
// 8 px). PitchUm is the smaller pitch of the plane.
double BackgroundExclusionRadiusPx(double apertureMm, double focalLengthMm, double wavelengthNm, double zMm,
                                   double pitchUm);

// Fills Prepared from the plane; raises EOrvoError with the reason. Variance
// is only read by the given-variance model (empty otherwise).
void PreparePlane(TPreparedPlane& prepared, const TMeasurementPlane& plane, const TPlaneGeometry& geometry,
                  const TObjectiveSettings& settings, const TDoubleImage& variance, double exclusionRadiusPx);

// Weighted least squares data ~ Scale x model + Background over the valid
// pixels (weights 1 / variance); a negative scale is clamped at 0. Without
// FitBackground the background is GivenBackground. A fitted background stays
// at or above LowestBackground. Never raises.
void FitPhotometry(const TDoubleImage& model, const TDoubleImage& data, const TDoubleImage& variance,
                   const TByteMask& valid, bool fitBackground, double givenBackground, double& scale,
                   double& background, bool& clamped,
                   double lowestBackground = -std::numeric_limits<double>::infinity());


// Poisson-Gauss deviance of one plane: the counts g (d - b) + s^2 against
// the expectation g a m + s^2, continued quadratically below min(s^2 / 2, 1).
double PoissonDeviance(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                       double readVariance, double scale, double background);

// Newton iteration on the deviance from the Scale and Background passed in;
// a fitted background stays at or above LowestBackground.
void FitPhotometryPoisson(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                          double readVariance, bool fitBackground, double givenBackground, double& scale,
                          double& background, bool& clamped,
                          double lowestBackground = -std::numeric_limits<double>::infinity());

// One pixel of the deviance with its derivatives in mu and y.
struct TDevianceTerms {
  double D = 0.0;
  double DMu = 0.0;
  double DY = 0.0;
  double DYY = 0.0;
  double DMuY = 0.0;
  double DMuMu = 0.0;
};

// Mu is raised to 1e-6 first; Switch = min(s^2 / 2, 1).
TDevianceTerms PoissonDevianceTerms(double y, double mu, double switchLevel);

// The criterion J of the multi-plane fit over the Zernike coefficients (nm)
// of the modes ModeN / ModeM: OPD synthesis on the pupil samples, per-plane
// terms (a Z(2,0) position correction, a coma growing with the plane
// position), the propagator's model of every plane, an optional blur, the
// photometric fit to the prepared plane and the plane terms summed. The
// gradient runs back through the blur and the propagator's adjoint and is
// projected onto the modes. The propagator is not owned; it must outlive
// the objective.
class TMultiPlaneObjective {
 public:
  // Raises "Objective: plane count differs from the propagator", "Objective:
  // mode lists differ in length" and, with the legacy criterion,
  // "Objective: no flux after background subtraction (legacy criterion)".
  TMultiPlaneObjective(TMultiPlanePropagator* propagator, const TPupilModel& pupil, const TPreparedPlaneArray& prepared,
                       const TIntArray& modeN, const TIntArray& modeM, const TObjectiveSettings& settings);
  ~TMultiPlaneObjective();
  TMultiPlaneObjective(const TMultiPlaneObjective&) = delete;
  TMultiPlaneObjective& operator=(const TMultiPlaneObjective&) = delete;

  std::int32_t ModeCount() const { return static_cast<std::int32_t>(modeN_.size()); }
  std::int32_t PlaneCount() const { return static_cast<std::int32_t>(prepared_.size()); }
  const TPreparedPlaneArray& Prepared() const { return prepared_; }
  const TObjectiveSettings& Settings() const { return settings_; }

  // Raises "Objective: coefficient count differs from the mode count".
  TOpdImageRef OpdFromCoefficients(const TDoubleVector& coefs) const;
  // The OPD itself when the plane adds nothing to it.
  TOpdImageRef PlaneOpd(std::int32_t plane, const TOpdImageRef& opd) const;
  void ApplyAmplitude();
  TDoubleImage BlurModel(std::int32_t plane, const TDoubleImage& image);
  void PlaneModel(std::int32_t plane, const TDoubleVector& coefs, TDoubleImage& model, double& scale,
                  double& background);
  double PlaneTerm(std::int32_t plane, const TDoubleImage& model, TPlaneFit& fit, bool wantGradient,
                   TDoubleImage& dJdImage);

  double Evaluate(const TDoubleVector& coefs, TPlaneFitArray& fits);
  // Neighbouring residual differences of the model at Coefs, one sample per
  // valid pixel pair to the right and below: the level is the mean scaled
  // model of the two pixels. For FitNoiseLevels with factor 2.
  void NoiseResidualSamples(const TDoubleVector& coefs, TDoubleVector& levels, TDoubleVector& differences);
  // AxisGrad holds dJ/dAxisX, dJ/dAxisY per plane.
  double EvaluateGradient(const TDoubleVector& coefs, TDoubleVector& grad, TDoubleVector& axisGrad,
                          TPlaneFitArray& fits);
  // The modal GPU road; false = evaluate on the CPU.
  bool EvaluateGpu(const TDoubleVector& coefs, bool wantGradient, TDoubleVector& grad, TDoubleVector& axisGrad,
                   TPlaneFitArray& fits, double& j);
  bool UseGpuModes();

  void SetPlaneZ20(const TDoubleVector& values);
  // Sxx, Syy, Sxy (px^2) per plane; fewer than three per plane switch it off.
  void SetPlaneBlur(const TDoubleVector& values);
  void SetPupilAmplitude(const TIntArray& n, const TIntArray& m, const TDoubleVector& coefs);
  // nm of Z(3,-1) and Z(3,1) per mm of plane position.
  void SetComaSlope(const TDoubleVector& values);
  TDoubleVector LastPlaneZ20Grad() const { return planeZ20Grad_; }
  TDoubleVector LastBlurGrad() const { return blurGrad_; }
  TDoubleVector LastAmpGrad() const { return amplitudeGrad_; }
  TDoubleVector LastComaGrad() const { return {comaGrad_[0], comaGrad_[1]}; }
  std::int32_t GpuModesState() const { return gpuModesState_; }

 private:
  TDoubleVector BasisOf(std::int32_t n, std::int32_t m, bool withAngle) const;
  TDoubleImage Synthesise(const std::vector<TDoubleVector>& basis, const TDoubleVector& coefs) const;
  TDoubleVector Project(const std::vector<TDoubleVector>& basis, const TDoubleImage& image) const;
  double SampleDot(const TDoubleImage& image, const TDoubleVector& basis) const;
  void CheckCoefficients(const TDoubleVector& coefs) const;
  void BlurAdjoint(std::int32_t plane, TDoubleImage& dJdImage);
  // Proc(plane) for every plane, at once on the pool when the propagator
  // allows it; each plane writes only its own entries.
  void ForEachPlane(const TDiffractionIndexProc& proc);

  TMultiPlanePropagator* propagator_ = nullptr;
  TPreparedPlaneArray prepared_;
  TObjectiveSettings settings_;
  TIntArray modeN_;
  TIntArray modeM_;
  std::int32_t pupilSamples_ = 0;
  double gridScale_ = 1.0;
  TIntArray sampleCol_;
  TIntArray sampleRow_;
  std::vector<TDoubleVector> basis_;
  std::vector<TDoubleImage> legacyData_;
  TDoubleVector planeZ20_;
  TDoubleVector z20Basis_;
  TDoubleVector planeZ20Grad_;
  TDoubleVector warmAlpha_;
  TDoubleVector warmBackground_;
  std::vector<char> warmValid_;  // not vector<bool>: planes set their own entry at once
  bool blurEnabled_ = false;
  TDoubleVector blur_;
  std::vector<std::unique_ptr<TPlaneBlur>> blurs_;
  TDoubleVector blurGrad_;
  bool amplitudeEnabled_ = false;
  TIntArray amplitudeN_;
  TIntArray amplitudeM_;
  std::vector<TDoubleVector> amplitudeBasis_;
  TDoubleVector amplitudeCoefficients_;
  TDoubleVector amplitudeGrad_;
  bool comaEnabled_ = false;
  double comaSlope_[2] = {0.0, 0.0};
  std::vector<TDoubleVector> comaBasis_;  // Z(3,-1), Z(3,1)
  double comaGrad_[2] = {0.0, 0.0};
  std::int32_t gpuModesState_ = 0;  // 0 undecided, 1 modes on the GPU, 2 CPU for good
};

// Fits the variance law a + b L (+ c L^2) to (level, difference) samples
// over robust bin variances, by three reweighted least squares fits. Factor
// is the variance of one difference sample over the pixel variance (2 for
// two pixels, 1.25 for a pixel minus its four neighbours' mean). Never
// raises: a failure is FailReason with Valid false.
void FitNoiseLevels(TNoiseFit& fit, const TDoubleVector& levels, const TDoubleVector& differences,
                    std::int32_t sampleCount, bool quadratic, double factor);

// Pixel minus the mean of its four neighbours inside the discs of the planes
// whose disc radius is at least 10 px (away from the disc edges), fitted
// linearly with factor 1.25.
void EstimateNoiseFromImages(TNoiseFit& fit, const TPreparedPlaneArray& prepared, const TPlaneGeometryArray& geometry,
                             const TDoubleVector& discRadiusPx, double obstruction);
