/*
 * Derives several maps from one solved SOR map by summing fitted Zernike modes over the pupil
 * samples and then keeping that sum or subtracting it from the SOR map. BuildWavefrontMap makes
 * one kind, WavefrontMapMetrics reduces a map to RMS and PV, and WavefrontMapSummaryText runs both
 * for each kind and lists the figures. The mode values come from a basis requested for the
 * result's own mask and mode list. A kind that cannot be built becomes a line of text with its
 * reason, not an exception.
 */
#include "WavefrontMapsUnit.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "OrvoText.h"
#include "RoddierZernike.h"

std::string WavefrontMapKindName(TWavefrontMapKind kind) {
  switch (kind) {
    case wmkRaw:
      return "raw dense reconstruction (as solved, incl. tilt/defocus)";
    case wmkCorrected:
      return "raw dense minus removed modes (full-resolution quality map)";
    case wmkModal:
      return "modal map (fitted Zernike modes, removed modes excluded)";
    case wmkResidual:
      return "residual (raw dense minus all fitted modes)";
  }
  // Reached only by a value outside the named kinds, which the enum's fixed int type allows.
  return "?";
}

std::int32_t WavefrontFitOrder(const TWavefrontResult& result) {
  // Starting below zero keeps a fit of piston alone (order 0) apart from no fit at all.
  std::int32_t order = -1;
  for (const TZernikeCoefficient& z : result.Zernikes) order = std::max(order, z.N);
  return order;
}

std::string RemovedModesText(const TWavefrontResult& result) {
  std::vector<std::string> names;
  for (const TZernikeCoefficient& z : result.Zernikes)
    if (!z.Included) names.push_back(z.Name);
  std::string text = JoinStrings(names, ", ");
  return text.empty() ? "none" : text;
}

bool BuildWavefrontMap(const TWavefrontResult& result, TWavefrontMapKind kind, TDoubleImage& map,
                       std::string& problem) {
  // Cleared before the first test, so every early return leaves the map empty.
  map.Clear();
  problem.clear();
  const TDoubleImage& sor = result.SORMap;
  const int w = sor.Width(), h = sor.Height();
  // The mask must cover the map: the basis is sampled on it.
  if (w == 0 || h == 0 || !result.Mask.SameSize(sor)) {
    problem = "No wavefront map.";
    return false;
  }
  // The raw kind needs no terms, so it is served before the coefficient check and works for a
  // result without a fit. Pixels outside the mask become 0.
  if (kind == wmkRaw) {
    TDoubleImage raw = CreateImage(w, h, 0.0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (result.Mask[y][x] != 0) raw[y][x] = sor[y][x];
    map = std::move(raw);
    return true;
  }
  if (result.Zernikes.empty()) {
    problem = "No Zernike coefficients.";
    return false;
  }
  // Filled in the order of result.Zernikes, so that basis row i belongs to coefficient i in the
  // summing loop.
  TIntArray modeN, modeM;
  for (const TZernikeCoefficient& z : result.Zernikes) {
    modeN.push_back(z.N);
    modeM.push_back(z.M);
  }
  TZernikeBasisRef basis;
  std::int32_t failing = -1;
  // The mode count is compared as well, because the loop below takes one basis row per coefficient
  // and would index past the end with fewer rows.
  if (AcquireZernikeBasis(w, h, result.Mask, modeN, modeM, basis, failing) != zbsOk || !basis ||
      basis->ModeCount != static_cast<std::int32_t>(result.Zernikes.size())) {
    problem = "Zernike basis not available for this mask.";
    return false;
  }
  const TZernikeBasisContext& b = *basis;
  // One running sum per pupil sample, not per pixel; XIndex and YIndex put the samples back in
  // place at the end.
  std::vector<double> sum(static_cast<std::size_t>(b.SampleCount), 0.0);
  for (std::size_t i = 0; i < result.Zernikes.size(); ++i) {
    const TZernikeCoefficient& z = result.Zernikes[i];
    // The corrected kind sums the removed modes because that sum is subtracted later. Take a
    // sample of 100 nm with 60 nm from removed and 30 nm from included modes: corrected is 100 -
    // 60 = 40, modal is 30, residual is 100 - 90 = 10, so corrected equals modal plus residual.
    const bool takesPart = kind == wmkCorrected ? !z.Included : kind == wmkModal ? z.Included : true;
    if (!takesPart) continue;
    const double* mode = b.Basis[static_cast<int>(i)];
    for (int s = 0; s < b.SampleCount; ++s) sum[s] += z.Coefficient * mode[s];
  }
  TDoubleImage out = CreateImage(w, h, 0.0);
  for (int s = 0; s < b.SampleCount; ++s) {
    const int x = b.XIndex[s], y = b.YIndex[s];
    out[y][x] = kind == wmkModal ? sum[s] : sor[y][x] - sum[s];
  }
  map = std::move(out);
  return true;
}

// The heights must agree, but differing widths are accepted and only the shared columns count.
// Both figures are 0 when it returns false.
bool WavefrontMapMetrics(const TDoubleImage& map, const TByteMask& mask, double& rms, double& pv) {
  rms = pv = 0;
  if (map.Height() == 0 || mask.Height() != map.Height()) return false;
  const int cols = std::min(map.Width(), mask.Width());
  double sum = 0, lo = INFINITY, hi = -INFINITY;
  std::int64_t count = 0;
  for (int y = 0; y < map.Height(); ++y)
    for (int x = 0; x < cols; ++x) {
      const double v = map[y][x];
      if (mask[y][x] == 0 || !std::isfinite(v)) continue;
      ++count;
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  if (count == 0) return false;
  const double mean = sum / static_cast<double>(count);
  // The deviations need the finished mean, hence a second pass; it must skip the same pixels as
  // the first or the count would not fit. Values 1, 2, 3 and 6 have mean 3 and squares summing to
  // 14, giving RMS sqrt(14 / 4) = 1.871 and PV 5.
  double sq = 0;
  for (int y = 0; y < map.Height(); ++y)
    for (int x = 0; x < cols; ++x) {
      const double v = map[y][x];
      if (mask[y][x] != 0 && std::isfinite(v)) sq += (v - mean) * (v - mean);
    }
  rms = std::sqrt(sq / static_cast<double>(count));
  pv = hi - lo;
  return true;
}

std::string WavefrontMapSummaryText(const TWavefrontResult& result, TWavefrontMapKind displayedKind,
                                    const std::string& caption, const std::string& linePrefix) {
  std::vector<std::string> lines;
  lines.push_back(Format("Maps and metrics (HiResolution stage 4); Zernike fit order %d, %d modes; removed modes: %s",
                         WavefrontFitOrder(result), static_cast<int>(result.Zernikes.size()),
                         RemovedModesText(result)));
  double rmsOf[4] = {0, 0, 0, 0};
  bool ok[4] = {false, false, false, false};
  // The enum values index both arrays, so a further kind needs larger arrays as well as a new loop
  // end.
  for (int k = wmkRaw; k <= wmkResidual; ++k) {
    const auto kind = static_cast<TWavefrontMapKind>(k);
    TDoubleImage map;
    std::string problem;
    double rms = 0, pv = 0;
    if (BuildWavefrontMap(result, kind, map, problem) && WavefrontMapMetrics(map, result.Mask, rms, pv)) {
      ok[k] = true;
      rmsOf[k] = rms;
      lines.push_back(Format("  %-62s RMS %9.3f nm  PV %9.3f nm", WavefrontMapKindName(kind), rms, pv));
    } else {
      lines.push_back(Format("  %-62s not available (%s)", WavefrontMapKindName(kind), problem));
    }
  }
  // If the residual is orthogonal to the modes over the pupil, the squares add up. Modal 30 and
  // residual 40 give a split of 50; with corrected also 50, the residual holds 1600 / 2500 = 64 %
  // of the variance. A clear gap between split and corrected shows that the orthogonality does not
  // hold on this mask.
  if (ok[wmkCorrected] && ok[wmkModal] && ok[wmkResidual]) {
    const double modal = rmsOf[wmkModal], residual = rmsOf[wmkResidual], corrected = rmsOf[wmkCorrected];
    const double split = std::sqrt(modal * modal + residual * residual);
    const double share = corrected > 0 ? 100 * residual * residual / (corrected * corrected) : 0.0;
    lines.push_back(Format(
        "  Orthogonal split: sqrt(modal^2 + residual^2) = %.3f nm vs corrected %.3f nm; residual = %.1f %% of the "
        "corrected variance",
        split, corrected, share));
    // A small tolerance in nm, since subtracting the summed modes leaves rounding remainders
    // instead of an exact 0.
    if (residual < 1e-6)
      lines.push_back(
          "  Residual is zero: the raw map is itself modal (e.g. a combined MultiFrame map) - no detail beyond the "
          "fitted order.");
  }
  // These two figures are printed as stored in the result, not recomputed from the maps above.
  lines.push_back(Format(
      "  Formerly reported \"raw RMS/PV\" %.3f / %.3f nm = modal map of ALL fitted modes except piston (not the "
      "dense map)",
      result.RMS, result.PV));
  lines.push_back("  " + caption + ": " + WavefrontMapKindName(displayedKind));
  lines.push_back("  The residual is not by itself an optical defect; accept detail only if it repeats between "
                  "measurements.");
  std::string text;
  for (const std::string& line : lines) text += linePrefix + line + "\n";
  return text;
}
