// The per-star solves of a full-frame analysis: each selected star is cut
// out of both field images, registered and solved as a small pair of its own;
// a star that fails keeps its message and the rest go on.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "FullFrameUnit.h"
#include "OrvoError.h"
#include "RoddierRoad.h"
#include "RoddierZernike.h"

std::int32_t FullFrameCropSize(const TFullFrameStar& star, const TFullFrameAnalysisOptions& options,
                               std::int32_t fieldWidth, std::int32_t fieldHeight) {
  const double r = std::max({star.IntraRadius, star.ExtraRadius, 4.0});
  const double wanted = std::ceil(std::max(32.0, 2.0 * options.CropScale * r));
  const std::int32_t limit = std::min(fieldWidth, fieldHeight) / 2;
  // Compared as doubles: a NaN or huge radius must not reach the conversion.
  if (!(wanted <= static_cast<double>(limit))) return limit;
  return static_cast<std::int32_t>(wanted);
}

TDoubleImage CropFullFrameStar(const TDoubleImage& field, double px, double py, std::int32_t n) {
  if (n % 2 != 0) ++n;
  n = std::max<std::int32_t>(n, 16);
  // Whole pixels: an interpolated crop would blur the disc edge and its
  // curvature, and the star would no longer be the pair it is alone.
  const double c = (n - 1) / 2.0;
  const double left = std::nearbyint(px - c), top = std::nearbyint(py - c);
  TDoubleImage crop = CreateImage(n, n, 0.0);
  const double w = ImageWidth(field), h = ImageHeight(field);
  // Compared as doubles: a far-away (or NaN) position must not reach a conversion.
  if (!(left > -n && top > -n && left < w && top < h)) return crop;
  const std::int32_t ox = static_cast<std::int32_t>(left), oy = static_cast<std::int32_t>(top);
  for (std::int32_t i = 0; i < n; ++i) {
    const std::int32_t y = oy + i;
    if (y < 0 || y >= h) continue;
    for (std::int32_t j = 0; j < n; ++j) {
      const std::int32_t x = ox + j;
      if (x >= 0 && x < w) crop[i][j] = field[y][x];
    }
  }
  return crop;
}

double InterpolateMTF(const TOpticalAnalysisData& data, double frequencyLpMm, double apertureMm,
                      double focalLengthMm, double wavelengthNm) {
  if (!data.Valid || !(apertureMm > 0) || !(focalLengthMm > 0) || !(wavelengthNm > 0)) return 0.0;
  const TDoubleVector& f = data.Frequencies;
  const TDoubleVector& m = data.MeasuredMTF;
  // Curves that do not pair up have nothing to read.
  const std::size_t count = std::min(f.size(), m.size());
  if (count == 0) return 0.0;
  const double cutOff = apertureMm / (focalLengthMm * wavelengthNm * 1e-6);
  const double u = std::clamp(frequencyLpMm / cutOff, 0.0, 1.0);
  if (f[0] >= u) return m[0];
  for (std::size_t k = 1; k < count; ++k)
    if (f[k] >= u) {
      const double d = std::max(f[k] - f[k - 1], 1e-30);
      return m[k - 1] + (m[k] - m[k - 1]) * (u - f[k - 1]) / d;
    }
  return m[count - 1];
}

namespace {

// The options of a star's pair: the star is solved as the multi-frame
// analysis solves a pair of frames, so that it gives the figures of the
// same pair solved alone.
TMultiFrameOptions StarPairOptions(const TFullFrameAnalysisOptions& o) {
  TMultiFrameOptions m = DefaultMultiFrameOptions();
  m.Model = o.Model;
  m.DM = o.DM;
  m.Iterations = o.Iterations;
  m.ZernikeOrder = o.ZernikeOrder;
  m.MaxShiftPx = o.MaxShiftPx;
  m.SubPixelStep = o.SubPixelStep;
  m.RotateExtra180 = o.RotateExtra180;
  m.AutoCollimation = o.AutoCollimation;
  SetModeRemovals(m, ModeRemovalsOf(o));
  m.MinCorrelation = -1.0;
  return m;
}

// Steps 3 to 14 of one star; anything raised here fails this star only.
void SolveStar(TFullFrameStar& star, const TDoubleImage& intraImage, const TDoubleImage& extraImage,
               const TRoddierInstrument& instrument, std::int32_t sign, const TFullFrameAnalysisOptions& options,
               double obstruction) {
  const std::int32_t n = FullFrameCropSize(star, options, ImageWidth(intraImage), ImageHeight(intraImage));
  TRoddierFrameArray frames(2);
  for (TRoddierFrame& f : frames) ClearFrame(f);
  frames[0].Kind = rfkIntra;
  frames[0].Image = CropFullFrameStar(intraImage, star.IntraX, star.IntraY, n);
  frames[1].Kind = rfkExtra;
  frames[1].Image = CropFullFrameStar(extraImage, star.ExtraX, star.ExtraY, n);

  TPairSolveState state;
  std::string warnings;
  TRoddierPairResult pair = SolveFramePair(frames, TFramePairIndex{0, 1, pkSymmetric}, 0, instrument, sign,
                                           StarPairOptions(options), obstruction, "", state, warnings);
  if (!pair.Accepted) throw EOrvoError(pair.RejectionReason);

  star.Registration = std::move(pair.Registration);
  // The star detail draws the pupil the solve used.
  star.Registration.IntraRadius = pair.Calibration.DiscRadiusPx;
  star.Calibration = pair.Calibration;
  star.Wavefront = std::move(pair.Wavefront);
  star.RMSNm = pair.RMSNm;
  star.PVNm = pair.PVNm;
  star.Strehl = pair.Strehl;

  ClearOpticalAnalysis(star.Optical);
  star.Optical = CalculatePSFAndMTF(star.Wavefront, true, instrument.WavelengthNm, instrument.ApertureMm,
                                    instrument.FocalLengthMm);
  star.MTF10 = InterpolateMTF(star.Optical, 10, instrument.ApertureMm, instrument.FocalLengthMm,
                              instrument.WavelengthNm);
  star.MTF20 = InterpolateMTF(star.Optical, 20, instrument.ApertureMm, instrument.FocalLengthMm,
                              instrument.WavelengthNm);
  star.MTF40 = InterpolateMTF(star.Optical, 40, instrument.ApertureMm, instrument.FocalLengthMm,
                              instrument.WavelengthNm);

  const TAdvancedDiagnostics& diagnostics = pair.DMDiagnostics;
  star.Status = ffsSolved;
  star.StatusText = "solved";
  if (diagnostics.FastFallback) star.StatusText = "solved, DM grid " + diagnostics.GridProfileText;
  // Only the multi-plane kernel leaves its summary in the report's message.
  const bool multiPlane = RoadOf({options.Model == mfmDiffraction, options.DM.PairKernel}) == rdMultiPlane;
  if (multiPlane && !diagnostics.Message.empty()) star.StatusText += "; multi-plane kernel: " + diagnostics.Message;
}

void AddToMeanCalibration(TRoddierCalibration& mean, const TRoddierCalibration& c, std::int32_t solved) {
  if (solved == 1) {
    mean = c;
    return;
  }
  auto update = [solved](double& m, double v) { m += (v - m) / solved; };
  update(mean.DiscRadiusPx, c.DiscRadiusPx);
  update(mean.DiscDiameterPx, c.DiscDiameterPx);
  update(mean.MaskPx, c.MaskPx);
  update(mean.DefocusMm, c.DefocusMm);
  update(mean.DefocusNm, c.DefocusNm);
  update(mean.DefocusWaves, c.DefocusWaves);
  update(mean.ScaleNm, c.ScaleNm);
  mean.DefocusSpecified = mean.DefocusSpecified && c.DefocusSpecified;
}

}  // namespace

void AnalyzeFullFrameStars(const TDoubleImage& intraImage, const TDoubleImage& extraImage,
                           TFullFrameStarArray& stars, const TRoddierInstrument& instrument,
                           std::int32_t defocusSign, const TFullFrameAnalysisOptions& options, double obstruction,
                           TWavefrontResult& averaged, TRoddierCalibration& meanCalibration,
                           TFullFrameStatistics& statistics) {
  statistics = TFullFrameStatistics();
  meanCalibration = TRoddierCalibration();
  statistics.StarCount = static_cast<std::int32_t>(stars.size());
  const std::int32_t sign = defocusSign < 0 ? -1 : 1;

  for (TFullFrameStar& star : stars) {
    if (!star.Selected) continue;
    ++statistics.SelectedCount;
    try {
      SolveStar(star, intraImage, extraImage, instrument, sign, options, obstruction);
      ++statistics.SolvedCount;
      AddToMeanCalibration(meanCalibration, star.Calibration, statistics.SolvedCount);
    } catch (const std::exception& e) {
      star.Status = ffsError;
      star.StatusText = e.what();
      ++statistics.FailedCount;
    }
  }

  AverageSolvedStars(stars, averaged, statistics, obstruction);
}
