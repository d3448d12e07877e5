/*
 * Turns two planes of a fit into start coefficients for its modes. The planes are searched for the
 * most symmetric INTRA/EXTRA pair, the pair is copied into two engine frames sharing one
 * instrument record, and the engine's Zernike terms are sorted into the caller's mode order. Each
 * step that can fail leaves the coefficients at 0 and puts its reason in the text.
 * InstallMultiPlaneSorStart must have run before a fit can reach this through StartFromSorPair.
 */
#include "MultiPlaneSorStart.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "DiffractionSolver.h"
#include "MultiFrameUnit.h"
#include "OrvoText.h"

// Tries every ordered combination of fit planes, so the list may come in any order. When nothing
// qualifies, both indices stay -1 and the asymmetry comes back as 1e9.
bool ChooseSorStartPair(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes, const TPupilModel& pupil,
                        std::int32_t& intraPlane, std::int32_t& extraPlane, double& asymmetry) {
  intraPlane = -1;
  extraPlane = -1;
  double best = 1e9;
  const auto valid = [&](std::int32_t k) { return k >= 0 && static_cast<std::size_t>(k) < planes.size(); };
  for (const std::int32_t i : fitPlanes) {
    if (!valid(i)) continue;
    for (const std::int32_t j : fitPlanes) {
      if (!valid(j)) continue;
      const TMeasurementPlane& a = planes[i];
      const TMeasurementPlane& b = planes[j];
      const double zI = a.PositionMm, zE = b.PositionMm;
      // Written as refusals so that an unknown (NaN) value is not a reason to
      // refuse; a NaN position then never wins on its NaN asymmetry.
      if (zI >= 0.0 || zE <= 0.0) continue;
      // Pitch and wavelength must match because the caller describes both images with a single
      // instrument record, filled from the INTRA plane.
      if (std::fabs(a.PitchXUm - b.PitchXUm) > 1e-9) continue;
      if (std::fabs(PlaneWavelength(a, pupil) - PlaneWavelength(b, pupil)) > 1e-6) continue;
      // Difference of the two distances from focus over their mean: planes at -2.0 and +2.5 mm
      // give 0.5 / 2.25 = 0.22, and equal distances give 0.
      const double value = std::fabs(zE - std::fabs(zI)) / ((zE + std::fabs(zI)) * 0.5);
      // The small margin keeps the first pair on a tie, so rounding noise cannot change the
      // choice.
      if (value < best - 1e-12) {
        best = value;
        intraPlane = i;
        extraPlane = j;
      }
    }
  }
  asymmetry = best;
  return intraPlane >= 0;
}

namespace {

// Why each pair was refused, to follow a failure: " (pair intra / extra:
// reason)"; empty when no pair was refused with a reason.
std::string RefusalReasons(const TRoddierPairResultArray& pairs, const TRoddierFrameArray& frames) {
  std::string reasons;
  for (const TRoddierPairResult& p : pairs) {
    if (p.Accepted || p.RejectionReason.empty()) continue;
    const auto name = [&frames](std::int32_t index) {
      return index >= 0 && index < static_cast<std::int32_t>(frames.size())
                 ? frames[static_cast<std::size_t>(index)].FileName
                 : std::string("?");
    };
    AddWarningText(reasons, "pair " + name(p.IntraIndex) + " / " + name(p.ExtraIndex) + ": " + p.RejectionReason);
  }
  // The leading space lets callers append the result directly to their message.
  return reasons.empty() ? reasons : " (" + reasons + ")";
}

}  // namespace

bool MultiFrameSorStart(const TMeasurementPlaneArray& planes, const TIntArray& fitPlanes, const TPupilModel& pupil,
                        std::int32_t order, const TIntArray& modeN, const TIntArray& modeM, TDoubleVector& coefs,
                        std::string& text) {
  text.clear();
  // Set before the first return, so each failure path hands back zeros of the right length.
  coefs.assign(modeN.size(), 0.0);

  std::int32_t intra = -1, extra = -1;
  double asymmetry = 0.0;
  if (!ChooseSorStartPair(planes, fitPlanes, pupil, intra, extra, asymmetry)) {
    text = "no INTRA/EXTRA pair for the SOR start";
    return false;
  }
  TMultiFrameOptions options = DefaultMultiFrameOptions();
  if (asymmetry > options.MaxAsymmetry) {
    text = Format("SOR start: best INTRA/EXTRA pair too asymmetric (%s > %s)", FormatFloat("0.00", asymmetry),
                  FormatFloat("0.00", options.MaxAsymmetry));
    return false;
  }
  const TMeasurementPlane& intraPlane = planes[intra];
  const TMeasurementPlane& extraPlane = planes[extra];
  const double zI = intraPlane.PositionMm, zE = extraPlane.PositionMm;

  TRoddierInstrument instrument;
  instrument.ApertureMm = pupil.DiameterMm;
  instrument.FocalLengthMm = pupil.FocalLengthMm;
  instrument.PixelSizeUm = intraPlane.PitchXUm;
  instrument.Binning = 1.0;
  instrument.WavelengthNm = PlaneWavelength(intraPlane, pupil);
  instrument.DefocusMm = 0.0;  // each frame carries its own

  TRoddierFrameArray frames;
  const auto addFrame = [&frames](const TMeasurementPlane& plane, TRoddierFrameKind kind, double z) {
    TRoddierFrame frame;
    ClearFrame(frame);
    frame.Kind = kind;
    frame.FileName = plane.Name;
    frame.Image = plane.Image;
    // The engine frame gets the distance without its sign; the side of focus is carried by Kind
    // alone.
    frame.DefocusMm = std::fabs(z);
    AddFrame(frames, frame);
  };
  addFrame(intraPlane, rfkIntra, zI);
  addFrame(extraPlane, rfkExtra, zE);

  // The planes are the recorded images, so EXTRA is turned back; every term
  // is kept, since the start needs the whole wavefront.
  const std::int32_t usedOrder = std::clamp(order, 2, 8);
  options.Model = mfmSOR;
  options.ZernikeOrder = usedOrder;
  options.RotateExtra180 = true;
  options.PairingMode = pmAllowAsymmetric;
  options.AutoCollimation = false;
  options.RemoveTilt = false;
  options.RemoveDefocus = false;
  options.RemoveComa = false;
  options.RemoveAstigmatism = false;
  options.RemoveSpherical = false;

  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  try {
    AnalyzeMultipleFrames(frames, instrument, 1, options, pairs, combined, 0.0, pupil.Obstruction, statistics);
  } catch (const std::exception& e) {
    text = std::string("SOR start failed: ") + e.what() + RefusalReasons(pairs, frames);
    return false;
  }
  // Only one INTRA and one EXTRA frame went in, so the first result is the one that counts.
  if (pairs.empty() || !pairs.front().Accepted) {
    text = "SOR start: pair rejected" + RefusalReasons(pairs, frames);
    return false;
  }

  // Terms are matched by their N and M, not by position, because the engine's list and the fit's
  // mode list need not share order or length.
  for (const TZernikeCoefficient& term : combined.Zernikes)
    for (std::size_t j = 0; j < coefs.size() && j < modeM.size(); ++j)
      if (term.N == modeN[j] && term.M == modeM[j]) coefs[j] = term.Coefficient;

  text = Format("SOR start from the pair %s / %s (z %s / %s mm, asymmetry %s, order %d)", intraPlane.Name,
                extraPlane.Name, FormatFloat("+0.000;-0.000", zI), FormatFloat("+0.000;-0.000", zE),
                FormatFloat("0.00", asymmetry), usedOrder);
  return true;
}

void InstallMultiPlaneSorStart() { StartFromSorPair = MultiFrameSorStart; }
