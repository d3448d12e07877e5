#pragma once
// The criterion of the multi-plane fit: plane preparation (valid pixels,
// background, per-pixel variance), the photometric fit of a flux scale and
// a background between a simulated and a measured plane (weighted least
// squares or a Poisson-Gauss deviance), and the objective over all planes.
#include <cstdint>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "DiffractionPlan.h"
#include "ImageTypes.h"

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
// FitBackground the background is GivenBackground. Never raises.
void FitPhotometry(const TDoubleImage& model, const TDoubleImage& data, const TDoubleImage& variance,
                   const TByteMask& valid, bool fitBackground, double givenBackground, double& scale,
                   double& background, bool& clamped);

// Poisson-Gauss deviance of one plane: the counts g (d - b) + s^2 against
// the expectation g a m + s^2, continued quadratically below min(s^2 / 2, 1).
double PoissonDeviance(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                       double readVariance, double scale, double background);

// Newton iteration on the deviance from the Scale and Background passed in.
void FitPhotometryPoisson(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                          double readVariance, bool fitBackground, double givenBackground, double& scale,
                          double& background, bool& clamped);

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
