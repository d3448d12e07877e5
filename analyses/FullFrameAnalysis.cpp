// The per-star solves of a full-frame analysis: each selected star is cut
// out of both field images, registered and solved as a small pair of its own;
// a star that fails keeps its message and the rest go on.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "FullFrameUnit.h"
#include "OrvoError.h"
#include "PairKernel.h"
#include "RoddierReconstruction.h"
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
  const double c = (n - 1) / 2.0;
  TDoubleImage crop = CreateImage(n, n, 0.0);
  for (std::int32_t i = 0; i < n; ++i)
    for (std::int32_t j = 0; j < n; ++j) {
      double v = 0.0;
      if (SampleBilinear(field, j + px - c, i + py - c, v)) crop[i][j] = v;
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

// Steps 3 to 14 of one star; anything raised here fails this star only.
void SolveStar(TFullFrameStar& star, const TDoubleImage& intraImage, const TDoubleImage& extraImage,
               const TRoddierInstrument& instrument, std::int32_t sign, const TFullFrameAnalysisOptions& options,
               double obstruction, TAdvancedDiagnostics& diagnostics) {
  const std::int32_t n = FullFrameCropSize(star, options, ImageWidth(intraImage), ImageHeight(intraImage));
  const TDoubleImage intraCrop = CropFullFrameStar(intraImage, star.IntraX, star.IntraY, n);
  TDoubleImage extraCrop = CropFullFrameStar(extraImage, star.ExtraX, star.ExtraY, n);
  if (options.RotateExtra180) extraCrop = RotateImage180(extraCrop);

  star.Registration = RegisterAndCrop(intraCrop, extraCrop, options.MaxShiftPx, 2, -1, options.SubPixelStep);
  const TDoubleImage& intra = star.Registration.IntraImage;
  const TDoubleImage& extra = star.Registration.ExtraImage;
  const std::int32_t w = ImageWidth(intra), h = ImageHeight(intra);

  double radius = star.Registration.IntraRadius;
  if (radius <= 2) radius = 0.28 * std::min(w, h);

  const TByteMask mask = MakeAnnularMask(w, h, (w - 1) / 2.0, (h - 1) / 2.0, radius, radius * obstruction);
  const double maskArea = MaskPixelArea(mask);

  TRoddierInstrument starInstrument = instrument;
  if (starInstrument.DefocusMm <= 0)
    starInstrument.DefocusMm = instrument.FocalLengthMm / instrument.ApertureMm *
                               (2 * radius * instrument.PixelSizeUm * instrument.Binning) / 1000.0;

  std::string message;
  if (!CalculateRoddierCalibration(starInstrument, sign, radius, maskArea, obstruction, star.Calibration, message))
    throw EOrvoError(message);
  star.Calibration.DefocusSpecified = instrument.DefocusMm > 0;

  switch (options.Model) {
    case mfmSOR:
      star.Wavefront = ReconstructRoddier(intra, extra, mask, star.Calibration.ScaleNm, options.Iterations, 1.65,
                                          options.ZernikeOrder, ModeRemovalsOf(options), options.AutoCollimation);
      break;
    case mfmDiffraction: {
      TAdvancedOptions dm = options.DM;
      dm.DefocusSign = sign;
      dm.Autocollimation = options.AutoCollimation;
      dm.RemoveTilt = options.RemoveTilt;
      dm.RemoveDefocus = options.RemoveDefocus;
      dm.RemoveComa = options.RemoveComa;
      dm.RemoveAstigmatism = options.RemoveAstigmatism;
      dm.RemoveSpherical = options.RemoveSpherical;
      // The field images are as recorded, so the EXTRA position needs no turning back.
      const TPairRawImages raw = PairRawImages(intraImage, extraImage, star.IntraX, star.IntraY, star.ExtraX,
                                               star.ExtraY, star.Calibration.EffectivePixelUm);
      ReconstructPairDiffraction(star.Wavefront, intra, extra, mask, starInstrument, star.Calibration, dm, raw,
                                 diagnostics);
      break;
    }
    default:
      throw EOrvoError("Unknown reconstruction model.");
  }

  star.RMSNm = star.Wavefront.RMSIncluded;
  star.PVNm = star.Wavefront.PVIncluded;
  star.Strehl = StrehlFromRMS(star.RMSNm, instrument.WavelengthNm);

  ClearOpticalAnalysis(star.Optical);
  star.Optical = CalculatePSFAndMTF(star.Wavefront, true, instrument.WavelengthNm, instrument.ApertureMm,
                                    instrument.FocalLengthMm);
  star.MTF10 = InterpolateMTF(star.Optical, 10, instrument.ApertureMm, instrument.FocalLengthMm,
                              instrument.WavelengthNm);
  star.MTF20 = InterpolateMTF(star.Optical, 20, instrument.ApertureMm, instrument.FocalLengthMm,
                              instrument.WavelengthNm);
  star.MTF40 = InterpolateMTF(star.Optical, 40, instrument.ApertureMm, instrument.FocalLengthMm,
                              instrument.WavelengthNm);

  star.Status = ffsSolved;
  star.StatusText = "solved";
  if (diagnostics.FastFallback) star.StatusText = "solved, DM grid " + diagnostics.GridProfileText;
  // Only the multi-plane kernel leaves its summary in the report's message.
  const bool multiPlane = options.Model == mfmDiffraction && options.DM.PairKernel == apkMultiPlane;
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
    TAdvancedDiagnostics diagnostics;
    try {
      SolveStar(star, intraImage, extraImage, instrument, sign, options, obstruction, diagnostics);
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
