// The one entry point of the multi-frame engine: validation, pairing, the
// per-pair solves, the group tests, the combination and the figures that
// need the combined result. Runs to its end on the calling thread.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierReconstruction.h"
#include "RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

TFrameSummary FrameSummaryOf(const TRoddierFrame& f) {
  TFrameSummary s;
  s.FileName = f.FileName;
  s.Kind = f.Kind;
  s.Enabled = f.Enabled;
  s.SignedDefocusMm = f.SignedDefocusMm;
  s.DefocusMm = f.DefocusMm;
  s.DiscDiameterPx = f.DiscDiameterPx;
  s.MeasuredDiscPx = f.MeasuredDiscPx;
  s.PairNumber = f.PairNumber;
  s.CalibrationNote = f.CalibrationNote;
  return s;
}

TPairSummary PairSummaryOf(const TRoddierFrameArray& frames, const TRoddierPairResult& p) {
  TPairSummary s;
  s.Label = FrameLabel(frames, p.IntraIndex) + " + " + FrameLabel(frames, p.ExtraIndex);
  s.Group = p.DefocusGroup;
  s.Accepted = p.Accepted;
  s.Weight = p.Weight;
  s.RMSNm = p.RMSNm;
  s.LeaveOneOutDeviationNm = p.LeaveOneOutDeviationNm;
  s.DeviationFromCombinedNm = p.DeviationFromCombinedNm;
  s.RejectionReason = p.RejectionReason;
  s.PairKind = p.PairKind;
  s.ModelUsed = p.ModelUsed;
  s.ModelChoice = p.ModelChoice;
  s.IntraDefocusMm = p.IntraDefocusMm;
  s.ExtraDefocusMm = p.ExtraDefocusMm;
  s.IntraDefocusSource = p.IntraDefocusSource;
  s.ExtraDefocusSource = p.ExtraDefocusSource;
  s.IntraDiscPx = p.IntraDiscPx;
  s.ExtraDiscPx = p.ExtraDiscPx;
  s.IntraDiameterSource = p.IntraDiameterSource;
  s.ExtraDiameterSource = p.ExtraDiameterSource;
  s.IntraScale = p.IntraScale;
  s.ExtraScale = p.ExtraScale;
  s.ScaleSource = p.ScaleSource;
  s.Asymmetry = p.Asymmetry;
  s.Backend = p.Backend;
  s.SORIterations = p.SORIterations;
  s.SORResidual = p.SORResidual;
  s.ContextReused = p.DMDiagnostics.ContextReused;
  s.ScaleReport = AdvancedScaleReportText(p.DMDiagnostics, "    ");
  return s;
}

// Astigmatism of the combined coefficients, its uncertainty, the disc-edge
// ellipticity it amounts to and the advice that follows from them.
void AstigmatismFigures(const TRoddierPairResultArray& pairs, const TRoddierInstrument& instrument,
                        const TMultiFrameOptions& options, TMultiFrameStatistics& s) {
  s.AstigmatismNm = kNaN;
  s.AstigmatismUncertaintyNm = kNaN;
  s.EdgeEllipticityPx = kNaN;
  s.MeasurementAdvice.clear();
  const TRoddierPairResult* first = nullptr;
  for (const TRoddierPairResult& p : pairs)
    if (p.Accepted) {
      first = &p;
      break;
    }
  if (!first) return;
  double sum2 = 0.0, v = 0.0;
  for (const TCoefficientStatistics& row : s.Coefficients)
    if (row.N == 2 && std::abs(row.M) == 2) {
      sum2 += row.Combined * row.Combined;
      v += (row.Combined * row.StdError) * (row.Combined * row.StdError);
    }
  s.AstigmatismNm = std::sqrt(sum2);
  if (options.UseMedian) v *= kPi / 2;
  if (s.PairsAccepted > 1 && s.AstigmatismNm > 1e-12) s.AstigmatismUncertaintyNm = std::sqrt(v) / s.AstigmatismNm;
  if (instrument.ApertureMm > 0)
    s.EdgeEllipticityPx =
        AstigmatismEdgeEllipticityPx(options.AutoCollimation ? 2 * s.AstigmatismNm : s.AstigmatismNm,
                                     instrument.FocalLengthMm / instrument.ApertureMm,
                                     first->Calibration.EffectivePixelUm);
  s.MeasurementAdvice = MeasurementAdviceText(s.EdgeEllipticityPx, s.MeanDiscPx, s.PairsAccepted, "    ");
}

// The fallback reason of the pairs that have one, when they all give the
// same; empty otherwise.
std::string SharedFallbackReason(const TRoddierPairResultArray& pairs) {
  std::string shared;
  for (const TRoddierPairResult& p : pairs) {
    if (p.FallbackReason.empty()) continue;
    if (shared.empty())
      shared = p.FallbackReason;
    else if (p.FallbackReason != shared)
      return std::string();
  }
  return shared;
}

}  // namespace

void AnalyzeMultipleFrames(const TRoddierFrameArray& frames, const TRoddierInstrument& instrument,
                           std::int32_t defocusSign, const TMultiFrameOptions& options,
                           TRoddierPairResultArray& pairs, TWavefrontResult& combined, double defaultDiscPx,
                           double obstruction, TMultiFrameStatistics& statistics) {
  // 1 to 3. A fresh record of what this run was asked.
  pairs.clear();
  combined = TWavefrontResult();
  statistics = TMultiFrameStatistics();
  TMultiFrameStatistics& s = statistics;
  s.Model = options.Model;
  s.Options = options;
  s.Instrument = instrument;
  s.DefaultDiscPx = defaultDiscPx;
  s.Obstruction = obstruction;
  s.DefocusSign = defocusSign;
  s.ProgramVersion = StoredMultiFrameProgramVersion();
  s.AnalysisTime = FormatNowLocal("yyyy-mm-dd hh:nn:ss");
  for (const TRoddierFrame& f : frames) s.FrameSummaries.push_back(FrameSummaryOf(f));

  // 4. GPU DM contexts so far: the run reports its own.
  std::int32_t created0 = 0, reused0 = 0;
  AdvancedCudaContextCounters(created0, reused0);

  // 5. Validation (a NaN is refused like a value out of range).
  if (!(defaultDiscPx >= 0)) throw EOrvoError("The default disc diameter must not be negative.");
  if (!(options.SORRelaxation > 0 && options.SORRelaxation < 2))
    throw EOrvoError("SOR relaxation must be in the open interval (0, 2).");
  if (!(options.PairingToleranceMm >= 0)) throw EOrvoError("Pairing tolerance must not be negative.");

  // 6 to 9. Signs and pairs.
  const std::string signCheck = CheckDefocusSigns(frames);
  AddWarningText(s.Warnings, signCheck);
  TFramePairIndexArray formed;
  PairFrames(frames, instrument, options, formed, s.UnpairedFrames, s.Warnings, obstruction);
  if (!s.UnpairedFrames.empty())
    AddWarningText(s.Warnings, Format("%d frame(s) not paired: %s", static_cast<int>(s.UnpairedFrames.size()),
                                      UnpairedFramesText(frames, s.UnpairedFrames)));
  if (formed.empty())
    throw EOrvoError("No INTRA/EXTRA pair could be formed. " + UnpairedFramesText(frames, s.UnpairedFrames));

  // 10. Every pair on its own; a failing pair is rejected and the run goes on.
  pairs = SolveFramePairs(frames, formed, instrument, defocusSign, options, obstruction, signCheck, s.Warnings);

  // A reason to stay off the GPU that every pair gives is the machine's:
  // the provenance says it once, and the pairs' notes keep what is theirs.
  s.GpuFallbackReason = SharedFallbackReason(pairs);
  if (!s.GpuFallbackReason.empty())
    for (TRoddierPairResult& p : pairs) RemoveWarningText(p.Warnings, "SOR on CPU: " + s.GpuFallbackReason);

  // 11. Groups, outliers, drift.
  AssignDefocusGroups(pairs, s.DefocusGroupCount, options.PairingToleranceMm);
  RejectGroupOutliers(pairs, options, s.Warnings);
  TestGroupDrift(pairs, options, s, instrument.WavelengthNm);

  // 12, 13. Counts and the model of the result.
  s.PairsFormed = static_cast<std::int32_t>(pairs.size());
  for (const TRoddierPairResult& p : pairs) {
    if (!p.Accepted) {
      ++s.PairsRejected;
      continue;
    }
    ++s.PairsAccepted;
    if (p.PairKind == pkAsymmetric) ++s.AsymmetricPairs;
    if (p.ModelUsed == mfmDiffraction)
      ++s.DMPairs;
    else
      ++s.SORPairs;
  }
  if (s.SORPairs >= 1 && s.DMPairs >= 1)
    AddWarningText(s.Warnings, Format("models mixed: %d SOR and %d DM pair(s)", s.SORPairs, s.DMPairs));
  else if (s.DMPairs > 0)
    s.Model = mfmDiffraction;
  else if (s.SORPairs > 0)
    s.Model = mfmSOR;

  // 14. The combination (raises when nothing is accepted).
  CombinePairs(pairs, options, combined, s, obstruction, instrument.WavelengthNm);

  // 15 to 17.
  AstigmatismFigures(pairs, instrument, options, s);
  for (const TRoddierPairResult& p : pairs) s.PairSummaries.push_back(PairSummaryOf(frames, p));
  std::int32_t created1 = 0, reused1 = 0;
  AdvancedCudaContextCounters(created1, reused1);
  s.GpuContextsCreated = created1 - created0;
  s.GpuContextsReused = reused1 - reused0;
}
