#pragma once
// Forward refinement of an SOR map. The SOR road linearises the intensity
// transport, so on strong aberrations at large defocus its map reads low. This
// step simulates both defocused images from the map with the CPU pair model,
// blurs each simulation to match the observed disc edge, and corrects the map
// by Poisson solves of the curvature-signal difference (observed minus
// simulated), keeping a step only when both planes together fit better.
//
// Everything works on the map of the pair (W x H; x = column, y = row).
#include <atomic>
#include <cstdint>
#include <string>

#include "ImageTypes.h"
#include "RoddierAdvancedModel.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"
#include "RoddierEnvironment.h"

// Outer iterations (0 .. 20; 0 = off), the forced acceptance of every
// iteration's first trial, and a fixed blur sigma in map pixels (negative:
// fitted).
extern std::atomic<std::int32_t> SORForwardIterations;
extern std::atomic<bool> SORForwardForce;
extern std::atomic<double> SORForwardBlurSigma;

// Module start: RODDIER_SOR_FORWARD (a whole number, else 0; clamped to
// 0 .. 20), RODDIER_SOR_FORWARD_FORCE ("1" = on) and RODDIER_SOR_FORWARD_BLUR
// (a number, "," read as "."; only a value >= 0 replaces -1) of the
// environment record. Callable again; without a record it reads the
// environment now.
void SORForwardSettingsInit(const TRoddierEnvironment& environment);
void SORForwardSettingsInit();

// The report of one refinement.
struct TSORForwardDiagnostics {
  std::int32_t IterationsRequested = 0;
  std::int32_t IterationsAccepted = 0;
  bool Applied = false;
  double InitialObjective = 0.0;  // NaN until computed
  double FinalObjective = 0.0;
  std::int32_t FFTGrid = 0;
  double ModelRadiusIntraPx = 0.0;  // disc radius the defocus predicts
  double ModelRadiusExtraPx = 0.0;
  double EdgeIntraPx = 0.0;  // half-plateau edge radii, NaN when not measurable
  double EdgeIntraModelPx = 0.0;
  double EdgeExtraPx = 0.0;
  double EdgeExtraModelPx = 0.0;
  double CentreOffsetIntraPx = 0.0;
  double CentreOffsetExtraPx = 0.0;
  double CentreOffsetPx = 0.0;  // of the mean of both centroid differences
  std::string GeometryText;
  double InitialBlurIntraPx = 0.0;
  double InitialBlurExtraPx = 0.0;
  double BlurIntraPx = 0.0;
  double BlurExtraPx = 0.0;
  double SharpObjective = 0.0;  // unblurred simulation at the start
  double TimeMs = 0.0;
  std::string Summary;
  std::string Log;
  TSORForwardOutcome Outcome = sfoNotRun;
};

// The inputs of one solve on the DM road, as the steps of a solve hold them.
struct TAdvancedInputs {
  const TDoubleImage& Intra;
  const TDoubleImage& Extra;
  const TByteMask& Mask;
  const TRoddierInstrument& Instrument;
  const TRoddierCalibration& Calibration;
  const TAdvancedOptions& Options;
};

// Refines Result's SORMap (the pair already mapped onto the common pupil) by
// Iterations outer steps and replaces Result only when a step was kept.
// The automatic grid is the precise one (whatever the DM profile); skips
// (with the reason in Summary) when a manual grid or the memory budget
// leaves it coarser, or when the half-plateau edges or the centres of the
// model's discs do not match the images'. A failure inside ends in Summary
// "SOR forward correction failed: ..."; it is not raised. Outcome tells
// which. The LastSOR* results (LastSOROmega aside) end as they were.
void RefineSORForward(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                      const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                      const TAdvancedOptions& options, std::int32_t iterations, TWavefrontResult& result,
                      TSORForwardDiagnostics& diagnostics);

// Whether a diffraction model's discs match the observed ones before it is
// fitted to them: the half-plateau edges of both planes, observed and
// modelled by the same estimator (DiscEdgeRadius about the map centre with
// the window R + max(10, 0.15 R)). An error of the model's aberrations moves
// the INTRA and EXTRA edges in opposite directions; a model of the wrong
// scale (defocus, focal length, pixel size), or images whose edges are not
// diffracted as the model's, move both the same way: the mean of the two
// differences must stay within max(0.75, 0.02 R) px. An edge that cannot be
// measured (NaN) does not fail it.
struct TModelEdgeCheck {
  double IntraPx = 0.0, IntraModelPx = 0.0, ExtraPx = 0.0, ExtraModelPx = 0.0;
  double OffsetPx = 0.0;  // mean of observed - modelled over both planes
  double TolerancePx = 0.0;
  bool Passed = true;
};
TModelEdgeCheck CheckModelEdges(const TDoubleImage& observedIntra, const TDoubleImage& observedExtra,
                                const TDoubleImage& modelIntra, const TDoubleImage& modelExtra, double radiusPx);

// The steps of the refinement, for tests.

// The simulated plane scaled to unit total flux; raises "Zero simulated flux.".
TDoubleImage SimulatePlaneImage(TSimContext& context, std::int32_t plane, const TDoubleImage& map);
// Sum of (A - B)^2 over the pixels of A.
double SumSquaredDifference(const TDoubleImage& a, const TDoubleImage& b);
// The map with Rings rings of pixels outside the mask filled by the mean of
// their already known 8-neighbours.
TDoubleImage ExtendOutsideMask(const TDoubleImage& map, const TByteMask& mask, std::int32_t rings);
// Centroid and moment radius (the radius of a uniform disc with the same
// second moment) of the light within WindowRadius of (X0, Y0), background
// taken beyond it. Raises "No disc flux for the geometry check.".
void DiscMoments(const TDoubleImage& image, double x0, double y0, double windowRadius, double& centroidX,
                 double& centroidY, double& momentRadius);
// Radius where the radial profile falls to half its plateau (0.6 .. 0.9 R).
// Raises when there is no plateau or no edge inside the window.
double DiscEdgeRadius(const TDoubleImage& image, double x0, double y0, double nominalRadius, double windowRadius);
// The same, NaN for anything it raises.
double SafeDiscEdgeRadius(const TDoubleImage& image, double x0, double y0, double nominalRadius,
                          double windowRadius);
// Separable Gaussian blur that keeps the total flux; sigma below 0.05 copies.
TDoubleImage GaussianBlurImage(const TDoubleImage& image, double sigma);
double BlurMismatch(const TDoubleImage& model, const TDoubleImage& observed, double sigma);
// The blur of the model that best matches the observed image (grid of 13
// sigmas up to MaxSigma, then golden section), or FixedSigma when >= 0.
TDoubleImage FitModelBlur(const TDoubleImage& model, const TDoubleImage& observed, double maxSigma,
                          double fixedSigma, double& sigma);
// Radial profiles (flux-normalised, background removed) of the observed and
// simulated discs as CSV, written through ".tmp".
void WriteForwardProfileCSV(const std::string& path, const TDoubleImage& observedIntra,
                            const TDoubleImage& observedExtra, const TDoubleImage& modelIntra,
                            const TDoubleImage& modelExtra, double windowRadius);
// Exponent form, 4 significant digits ("1.235E-04").
std::string FormatObjective(double value);
