/*
 * Turns one registered pair into a wavefront result by chaining curvature signal, SOR solve and
 * Zernike fit, and later edits such a result in place. The result carries its own mask and
 * coefficients, so halving and rebuilding need neither the images nor a new solve. A rebuild reads
 * the stored coefficients and therefore keeps the scale of a result that was already halved.
 * Halving leaves no mark in the result, so it must run just once for each one. The advice text is
 * independent of all this and works from its arguments alone.
 */
#include "RoddierReconstruction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierCurvature.h"
#include "RoddierProfiler.h"
#include "RoddierSOR.h"
#include "RoddierZernike.h"

TWavefrontResult ReconstructRoddier(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                                    double scale, std::int32_t maxIterations, double omega, std::int32_t zernikeOrder,
                                    const TModeRemovals& removals, bool autocollimation) {
  TWavefrontResult result;
  {
    TProfileScope phase(ppCurvature);
    result.CurvatureSignal = CurvatureSignal(intra, extra, mask);
    // The mask is stored with the result because the halving step and a later rebuild read it from
    // there.
    result.Mask = mask;
  }
  TDoubleImage sorMap;
  {
    TProfileScope phase(ppSOR);
    sorMap = SolvePoissonNeumannSOR(result.CurvatureSignal, mask, scale, maxIterations, omega);
  }
  TDoubleImage allModes;
  FitAnnularZernikes(sorMap, mask, zernikeOrder, removals, result.Zernikes, allModes, result.ModalMap, result.RMS,
                     result.PV, result.RMSIncluded, result.PVIncluded);
  // The move has to wait until the fit has read the local map, and has to come before the halving,
  // which works on result.SORMap.
  result.SORMap = std::move(sorMap);
  if (autocollimation) ApplyAutocollimationCorrection(result);
  return result;
}

void ApplyAutocollimationCorrection(TWavefrontResult& result) {
  auto halve = [&](TDoubleImage& map) {
    // The loop covers only the area that map and mask share, so an empty map is left alone. Pixels
    // outside the mask keep their values.
    const int w = std::min(map.Width(), result.Mask.Width());
    const int h = std::min(map.Height(), result.Mask.Height());
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (result.Mask[y][x] != 0) map[y][x] *= 0.5;
  };
  halve(result.SORMap);
  halve(result.ModalMap);
  for (TZernikeCoefficient& z : result.Zernikes) z.Coefficient *= 0.5;
  // RMS and PV scale linearly with the map, so halving them matches recomputing them from the
  // halved pixels.
  result.RMS *= 0.5;
  result.PV *= 0.5;
  result.RMSIncluded *= 0.5;
  result.PVIncluded *= 0.5;
}

void RebuildFilteredWavefrontFromModes(TWavefrontResult& result, const TModeRemovals& removals) {
  if (result.Zernikes.empty()) return;
  TIntArray modeN, modeM;
  for (TZernikeCoefficient& z : result.Zernikes) {
    // The flags are set before the basis is requested, so they are up to date even when the
    // function returns early and leaves the map and its figures as they were.
    z.Included = ZernikeModeIncluded(z.N, z.M, removals);
    // The orders are listed in the sequence of result.Zernikes, excluded modes too, so index k
    // below means the same mode in the basis and in the coefficients.
    modeN.push_back(z.N);
    modeM.push_back(z.M);
  }
  TZernikeBasisRef basis;
  {
    TProfileScope phase(ppZernikeBasis);
    std::int32_t failing = -1;
    const TZernikeBasisStatus status = AcquireZernikeBasis(result.SORMap.Width(), result.SORMap.Height(),
                                                           result.Mask, modeN, modeM, basis, failing);
    if (status == zbsTooFewSamples) return;  // only the flags changed
    if (status == zbsSingular)
      throw EOrvoError(Format("Singular Zernike mode during filtered-map rebuild: Z(%d,%d).", modeN[failing],
                              modeM[failing]));
  }
  TProfileScope phase(ppZernikeFit);
  const TZernikeBasisContext& b = *basis;
  std::vector<double> included(b.SampleCount, 0.0);
  for (std::int32_t k = 0; k < b.ModeCount; ++k) {
    const TZernikeCoefficient& z = result.Zernikes[k];
    if (!z.Included) continue;
    const double* bk = b.Basis[k];
    for (std::int32_t s = 0; s < b.SampleCount; ++s) included[s] += z.Coefficient * bk[s];
  }
  // Starting from a zero image clears the previous map; pixels that are not samples of the basis
  // stay 0.
  result.ModalMap = CreateImage(result.SORMap.Width(), result.SORMap.Height(), 0.0);
  double sq = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::int32_t s = 0; s < b.SampleCount; ++s) {
    result.ModalMap[b.YIndex[s]][b.XIndex[s]] = included[s];
    sq += included[s] * included[s];
    lo = std::min(lo, included[s]);
    hi = std::max(hi, included[s]);
  }
  // The RMS is taken about zero, without subtracting a mean. Example: two samples of 3 and -1 give
  // sqrt(10 / 2) = 2.24 and a PV of 4.
  result.RMSIncluded = std::sqrt(sq / b.SampleCount);
  result.PVIncluded = b.SampleCount > 0 ? hi - lo : 0.0;
}

std::string MeasurementAdviceText(double ellipticityPx, double discDiameterPx, std::int32_t pairCount,
                                  const std::string& prefix) {
  std::string text;
  auto add = [&](const std::string& line) { text += prefix + line + "\n"; };
  // A count of 0 or below also gets the single-pair advice; five pairs or more get no line on the
  // count. Three pairs are reported with 2 degrees of freedom.
  if (pairCount <= 1)
    add("Single pair: no uncertainty and no noise correction - random errors (seeing, noise) raise the RMS "
        "quadratically; measure several pairs (>= 5) and combine them in MultiFrame.");
  else if (pairCount <= 4)
    add(Format("%d pairs: the uncertainty (Student t, %d degrees of freedom) is wide; >= 5 pairs recommended.",
               pairCount, pairCount - 1));
  // NaN stands for no ellipticity value and adds no line; 0.3 px itself is already enough to stay
  // silent.
  if (!std::isnan(ellipticityPx) && ellipticityPx < 0.3)
    add(Format("Astigmatism = edge ellipticity %.2f px, at the measurability limit (edge systematics ~%.1f px): "
               "confirm it with a series with the camera rotated by 90 deg (astigmatism of the optics does not "
               "rotate), a longer focal length (Barlow) or a smaller pixel (edge shift ~ F / pixel), or an "
               "artificial star without turbulence.",
               ellipticityPx, 0.1));
  // A diameter of 0 or below is passed over as no value, not reported as a small disc.
  if (discDiameterPx > 0 && discDiameterPx < 150)
    add(Format("Disc %.0f px: a larger defocus (disc >= 150 px) samples the pupil with more pixels (the edge shift "
               "by astigmatism does not grow with the defocus).",
               discDiameterPx));
  return text;
}
