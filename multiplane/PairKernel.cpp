// The pair kernel: the DM road of a single INTRA/EXTRA pair.
#include "PairKernel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "DiffractionDiscs.h"
#include "DiffractionObjective.h"
#include "DiffractionPropagator.h"
#include "DiffractionSolver.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierAdvancedForward.h"
#include "RoddierAdvancedReconstruction.h"
#include "RoddierCurvature.h"
#include "RoddierPupilGeometry.h"
#include "RoddierPupilScale.h"
#include "RoddierReconstruction.h"
#include "RoddierRoad.h"
#include "RoddierZernike.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TDoubleImage CropImage(const TDoubleImage& image, int x0, int y0, int width, int height) {
  TDoubleImage crop(width, height);
  for (int i = 0; i < height; ++i) {
    const double* source = image[y0 + i] + x0;
    std::copy(source, source + width, crop[i]);
  }
  return crop;
}

// Start of a crop of Size samples around Centre within Length samples:
// the centre rounded (halves to even) minus Half, kept inside the image.
int CropStart(double centre, double half, int size, int length) {
  double start = std::nearbyint(centre) - half;
  if (!(start > 0)) start = 0;  // NaN too
  start = std::min(start, static_cast<double>(length - size));
  return static_cast<int>(start);
}

// The crop of one plane: about 1.25 disc radii and a margin for the
// diffraction rings, so the fit does not spend its time on empty sky.
void CropPlane(TMeasurementPlane& plane, const TDoubleImage& image, double centreX, double centreY, double pitchUm,
               double defocusMm, const TRoddierInstrument& instrument, double obstruction) {
  const int width = image.Width(), height = image.Height();
  double radius = instrument.ApertureMm * std::fabs(defocusMm) / (2.0 * instrument.FocalLengthMm) * 1000.0 / pitchUm;
  TDiscMeasurement disc;
  // A measured disc of twice the expected size or more is something else
  // (a neighbour, a gradient): the geometry wins then.
  if (MeasureDiscRobust(image, obstruction, disc) && disc.Valid && disc.Radius < 2.0 * radius)
    radius = std::max(radius, disc.Radius);
  const double half = std::ceil(1.25 * radius) + 12.0;
  const double side = 2.0 * half + 1.0;
  const int cropWidth = side < width ? static_cast<int>(side) : width;  // NaN: the whole image
  const int cropHeight = side < height ? static_cast<int>(side) : height;
  const int x0 = CropStart(centreX, half, cropWidth, width);
  const int y0 = CropStart(centreY, half, cropHeight, height);
  plane.Image = CropImage(image, x0, y0, cropWidth, cropHeight);
  plane.AxisX = centreX - x0;
  plane.AxisY = centreY - y0;
  plane.PitchXUm = pitchUm;
  plane.PitchYUm = pitchUm;
}

double SamplingScale(double scale) { return scale > 0 ? scale : 1.0; }

// The W x H crop of Image (turned by 180 degrees when Turned, the centre
// given in the turned frame) whose centre is the pixel nearest (CentreX,
// CentreY), and the sub-pixel rest of the centre from the crop's centre;
// false when the crop leaves the image. Only the crop is turned: a recorded
// frame may be a whole sensor.
bool WholePixelCrop(const TDoubleImage& image, bool turned, double centreX, double centreY, int width, int height,
                    TDoubleImage& crop, double& axisX, double& axisY) {
  if (!std::isfinite(centreX) || !std::isfinite(centreY)) return false;
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  const double x0 = std::nearbyint(centreX - cx), y0 = std::nearbyint(centreY - cy);
  if (!(x0 >= 0 && y0 >= 0 && x0 + width <= image.Width() && y0 + height <= image.Height())) return false;
  if (turned)
    crop = RotateImage180(CropImage(image, image.Width() - static_cast<int>(x0) - width,
                                    image.Height() - static_cast<int>(y0) - height, width, height));
  else
    crop = CropImage(image, static_cast<int>(x0), static_cast<int>(y0), width, height);
  axisX = centreX - x0 - cx;
  axisY = centreY - y0 - cy;
  return true;
}

// The crop's disc centroid lies at its axis as the registered image's at its
// centre: the centres are the ones the pair was registered about.
bool SameCentring(const TDoubleImage& crop, const TDoubleImage& registered, double axisX, double axisY) {
  double cx = 0, cy = 0, rx = 0, ry = 0;
  RawDiscCentre(crop, cx, cy);
  RawDiscCentre(registered, rx, ry);
  return std::hypot(cx - axisX - rx, cy - axisY - ry) <= 0.3;
}

std::string FirstLine(const std::string& text) {
  const std::size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

std::string NoiseDescription(const TDiffractionDiagnostics& d, TDiffractionVarianceModel model) {
  if (d.GainEstimated) return "photon + read noise, gain estimated " + FormatFloat("0.000", d.EstimatedGain) + " e/ADU";
  if (!d.NoiseText.empty()) return "background noise (gain not estimable)";
  return VarianceModelText(model);
}

std::string DetailText(const TDiffractionDiagnostics& d) {
  std::string text;
  if (!std::isnan(d.EvenEnergyFraction))
    text += Format(", residual even / odd %s / %s %% (even fraction %s, edge %s)",
                   FormatFloat("0.00", d.EvenResidualPercent), FormatFloat("0.00", d.OddResidualPercent),
                   FormatFloat("0.00", d.EvenEnergyFraction), FormatFloat("0.00", d.EvenEdgeFraction));
  if (d.Planes.size() == 2 && (d.Planes[0].DiscScale != 1.0 || d.Planes[1].DiscScale != 1.0))
    text += Format(", |z| scaled to the discs x %s / %s", FormatFloat("0.0000", d.Planes[0].DiscScale),
                   FormatFloat("0.0000", d.Planes[1].DiscScale));
  if (!std::isnan(d.CommonElongation)) {
    double astigmatism = 0.0;
    for (std::size_t k = 0; k < d.Coefficients.size() && k < d.ModeN.size() && k < d.ModeM.size(); ++k)
      if (d.ModeN[k] == 2 && std::abs(d.ModeM[k]) == 2) astigmatism += d.Coefficients[k] * d.Coefficients[k];
    text += Format("; discs: common elongation %s %%, astigmatism edges %s / fitted %s / SOR start %s nm",
                   FormatFloat("0.00", 100.0 * d.CommonElongation), FormatFloat("0.0", d.EdgeAstigmatismNm),
                   FormatFloat("0.0", std::sqrt(astigmatism)),
                   std::isnan(d.StartAstigmatismNm) ? std::string("n/a") : FormatFloat("0.0", d.StartAstigmatismNm));
  }
  if (!d.ReliabilityText.empty()) text += "; reliability: " + d.ReliabilityText;
  if (d.EdgeDefectText.find("masked") != std::string::npos) text += "; edge defects: " + d.EdgeDefectText;
  if (d.ObstructionOffsetText.find(", used") != std::string::npos) text += ", " + d.ObstructionOffsetText;
  if (d.AmplitudeText.find("pass(es)") != std::string::npos)
    text += ", pupil " + d.AmplitudeText.substr(0, d.AmplitudeText.find(':'));
  return text;
}

// Model discs of the given positions against the pair's discs before the
// fit, with the common shift of both planes left to the focus term (the
// check's factors). Aberrations move the INTRA and EXTRA discs apart; a model
// of another scale (defocus, focal length, pixel size), or images whose
// edges are not diffracted as the model's, move both alike, which the joint
// fit would turn into aberrations. Empty when the discs agree within 2 % or
// cannot be compared.
std::string DiscScaleProblem(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                             const TDiffractionOptions& options) {
  TMeasurementPlaneArray working;
  TDoubleVector data, model, factors;
  std::string text, warning;
  try {
    if (!CheckPositionsAgainstDiscs(planes, pupil, options, working, data, model, factors, text, warning)) return {};
  } catch (const EDiffractionCancelled&) {
    throw;
  } catch (const std::exception&) {
    return {};  // no model: the fit reports its own error
  }
  double largest = 0.0;
  for (std::size_t j = 0; j < data.size() && j < model.size(); ++j)
    if (model[j] > 0.0 && std::isfinite(data[j])) largest = std::max(largest, std::fabs(data[j] / model[j] - 1.0));
  if (!(largest > 0.02) || data.size() < 2 || model.size() < 2) return {};
  return Format(
      "the model discs of the given defocus differ from the images by %s %% (INTRA %s / model %s px, EXTRA %s / %s "
      "px, a common shift of the planes left to the focus term; tolerance 2 %%): the defocus, the focal length or the "
      "pixel size do not fit the images, or their edges are not diffracted as the model's",
      FormatFloat("0.0", 100.0 * largest), FormatFloat("0.00", data[0]), FormatFloat("0.00", model[0]),
      FormatFloat("0.00", data[1]), FormatFloat("0.00", model[1]));
}

}  // namespace

std::string PairKernelText(TAdvancedPairKernel kernel) {
  return RoadOf({true, kernel}) == rdMultiPlane ? "multi-plane joint fit" : "DM (pair)";
}

TPairRawImages NoPairRawImages() {
  TPairRawImages raw;
  raw.Valid = false;
  raw.IntraCentreX = raw.IntraCentreY = raw.ExtraCentreX = raw.ExtraCentreY = kNaN;
  raw.RawPixelUm = 0.0;
  return raw;
}

TPairRawImages PairRawImages(const TDoubleImage& intra, const TDoubleImage& extra, double intraCentreX,
                             double intraCentreY, double extraCentreX, double extraCentreY, double pixelUm) {
  TPairRawImages raw;
  raw.IntraRaw = intra;
  raw.ExtraRaw = extra;
  raw.IntraCentreX = intraCentreX;
  raw.IntraCentreY = intraCentreY;
  raw.ExtraCentreX = extraCentreX;
  raw.ExtraCentreY = extraCentreY;
  raw.RawPixelUm = pixelUm;
  raw.Valid = intra.Width() > 0 && extra.Width() > 0 && pixelUm > 0;
  return raw;
}

bool WholePixelFitPair(const TDoubleImage& intra, const TDoubleImage& extra, const TRoddierCalibration& calibration,
                       const TAdvancedOptions& options, const TPairRawImages& raw, TAdvancedFitPair& fit) {
  if (!raw.Valid || !raw.RegisteredAboutCentres) return false;
  // Images of another scale were resampled onto the map: no pixel of theirs
  // is a map pixel.
  if (SamplingScale(options.IntraSamplingScale) != 1.0 || SamplingScale(options.ExtraSamplingScale) != 1.0 ||
      !(std::fabs(raw.RawPixelUm / calibration.EffectivePixelUm - 1.0) < 1e-9))
    return false;
  const int width = intra.Width(), height = intra.Height();
  if (width < 1 || height < 1 || !extra.SameSize(width, height)) return false;
  const double extraX = raw.ExtraTurned ? raw.ExtraRaw.Width() - 1 - raw.ExtraCentreX : raw.ExtraCentreX;
  const double extraY = raw.ExtraTurned ? raw.ExtraRaw.Height() - 1 - raw.ExtraCentreY : raw.ExtraCentreY;
  TAdvancedFitPair f;
  if (!WholePixelCrop(raw.IntraRaw, false, raw.IntraCentreX, raw.IntraCentreY, width, height, f.Intra, f.Axes.X[0],
                      f.Axes.Y[0]) ||
      !WholePixelCrop(raw.ExtraRaw, raw.ExtraTurned, extraX, extraY, width, height, f.Extra, f.Axes.X[1],
                      f.Axes.Y[1]))
    return false;
  if (!SameCentring(f.Intra, intra, f.Axes.X[0], f.Axes.Y[0]) || !SameCentring(f.Extra, extra, f.Axes.X[1], f.Axes.Y[1]))
    return false;
  fit = std::move(f);
  return true;
}

void ReconstructPairDiffraction(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                const TByteMask& mask, const TRoddierInstrument& instrument,
                                const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                const TPairRawImages& raw, TAdvancedDiagnostics& report) {
  TAdvancedFitPair fit;
  if (RoadOf({true, options.PairKernel}) == rdMultiPlane)
    ReconstructPairMultiPlane(result, intra, extra, mask, instrument, calibration, options, raw, report);
  else if (WholePixelFitPair(intra, extra, calibration, options, raw, fit))
    ReconstructRoddier_Advanced(result, intra, extra, mask, instrument, calibration, options, fit, report);
  else
    ReconstructRoddier_Advanced(result, intra, extra, mask, instrument, calibration, options, report);
}

void ReconstructPairDiffraction(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                                const TByteMask& mask, const TRoddierInstrument& instrument,
                                const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                                TAdvancedDiagnostics& report) {
  ReconstructPairDiffraction(result, intra, extra, mask, instrument, calibration, options, NoPairRawImages(), report);
}

void RawDiscCentre(const TDoubleImage& image, double& x, double& y) {
  const int width = image.Width(), height = image.Height();
  x = (width - 1) / 2.0;
  y = (height - 1) / 2.0;
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) {
      const double v = image[i][j];
      if (!std::isfinite(v)) continue;
      low = std::min(low, v);
      high = std::max(high, v);
    }
  if (!(low < high)) return;
  const double mid = (low + high) / 2.0;
  double weight = 0.0, sx = 0.0, sy = 0.0;
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) {
      const double v = image[i][j];
      if (!(v > mid) || !std::isfinite(v)) continue;
      weight += v - mid;
      sx += (v - mid) * j;
      sy += (v - mid) * i;
    }
  if (!(weight > 0)) return;
  x = sx / weight;
  y = sy / weight;
}

TDiffractionOptions PairKernelDiffractionOptions(const TAdvancedOptions& options, bool defocusKnown) {
  TDiffractionOptions o = DefaultDiffractionOptions();
  o.Order = std::clamp(options.ZernikeOrder, 2, 20);
  o.VarianceModel = dvmGainReadNoise;
  o.EstimateGain = true;
  // A known defocus fixes both positions: the discs only check them. A
  // defocus derived from the discs is scaled to them.
  o.DiscScale = defocusKnown ? dsmCheck : dsmScale;
  o.ObstructionFromDiscs = dsmScale;
  o.PupilShapeFromDiscs = dsmScale;
  o.ObstructionOffsetFromDiscs = dsmScale;
  o.FitBlur = false;
  o.AmplitudeFromResiduals = true;
  o.RemeasureWithFit = true;
  o.MaskEdgeDefects = true;
  o.WeightCheck = true;
  o.MaxIterations = 300;
  o.RemoveTilt = options.RemoveTilt;
  o.RemoveDefocus = options.RemoveDefocus;
  o.RemoveComa = options.RemoveComa;
  o.RemoveAstigmatism = options.RemoveAstigmatism;
  o.RemoveSpherical = options.RemoveSpherical;
  o.Autocollimation = false;
  o.OutputRadiusPx = -1;  // the kernel draws its own map on the INTRA grid
  // Switches for trying the passes one by one; read at every call.
  const TDiffractionEnvironment environment = ReadDiffractionEnvironment();
  if (environment.KernelDiscScaleOff) o.DiscScale = dsmCheck;
  if (environment.KernelObstructionOff) o.ObstructionFromDiscs = dsmCheck;
  if (environment.KernelShapeOff) o.PupilShapeFromDiscs = dsmCheck;
  if (environment.KernelOffsetOff) o.ObstructionOffsetFromDiscs = dsmCheck;
  if (environment.KernelBlurOn) o.FitBlur = true;
  if (environment.KernelAmplitudeOff) o.AmplitudeFromResiduals = false;
  if (environment.KernelDefectsOff) {
    o.RemeasureWithFit = false;
    o.MaskEdgeDefects = false;
  }
  if (environment.KernelCheckOff) o.WeightCheck = false;
  return o;
}

bool PairDefocusKnown(const TRoddierCalibration& calibration, const TAdvancedOptions& options) {
  return (options.IntraDefocusMm > 0 || calibration.DefocusSpecified) &&
         (options.ExtraDefocusMm > 0 || calibration.DefocusSpecified);
}

TMeasurementPlaneArray PairKernelPlanes(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                                        const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                                        const TAdvancedOptions& options, const TPairRawImages& raw) {
  const int width = intra.Width(), height = intra.Height();
  if (extra.Width() != width || extra.Height() != height || mask.Height() != height ||
      (width > 0 && mask.Width() != width))
    throw EOrvoError("Multi-plane kernel: INTRA, EXTRA and mask differ in size");
  if (calibration.DiscRadiusPx <= 2.0) throw EOrvoError("Multi-plane kernel: disc radius must be > 2 px");
  const double sign = options.DefocusSign < 0 ? -1.0 : 1.0;
  const double intraMm = options.IntraDefocusMm > 0 ? options.IntraDefocusMm : calibration.DefocusMm;
  const double extraMm = options.ExtraDefocusMm > 0 ? options.ExtraDefocusMm : calibration.DefocusMm;
  // A NaN or infinite defocus is no more known than 0.
  if (!(intraMm > 0) || !(extraMm > 0) || !std::isfinite(intraMm) || !std::isfinite(extraMm))
    throw EOrvoError("Multi-plane kernel: the defocus of the pair is unknown");

  TMeasurementPlaneArray planes;
  for (int k = 0; k < 2; ++k) {
    const bool isIntra = k == 0;
    TMeasurementPlane plane = DefaultMeasurementPlane(isIntra ? "INTRA" : "EXTRA");
    const double defocusMm = isIntra ? intraMm : extraMm;
    const double position = isIntra ? -sign * intraMm : sign * extraMm;
    SetPlanePosition(plane, position, ppsLegacy, 0.0);
    double centreX, centreY, pitchUm;
    TDoubleImage image;
    if (raw.Valid) {
      image = isIntra ? raw.IntraRaw : raw.ExtraRaw;
      centreX = isIntra ? raw.IntraCentreX : raw.ExtraCentreX;
      centreY = isIntra ? raw.IntraCentreY : raw.ExtraCentreY;
      if (!std::isfinite(centreX) || !std::isfinite(centreY)) RawDiscCentre(image, centreX, centreY);
      pitchUm = raw.RawPixelUm;
    } else {
      image = isIntra ? intra : extra;
      const double scale = SamplingScale(isIntra ? options.IntraSamplingScale : options.ExtraSamplingScale);
      // The registered pair shows both discs the INTRA way round; the plane
      // beyond focus is seen turned in the detector.
      if (position > 0) image = RotateImage180(image);
      centreX = (image.Width() - 1) / 2.0;
      centreY = (image.Height() - 1) / 2.0;
      pitchUm = calibration.EffectivePixelUm * scale;
    }
    CropPlane(plane, image, centreX, centreY, pitchUm, defocusMm, instrument, calibration.Obstruction);
    planes.push_back(std::move(plane));
  }
  return planes;
}

void ReconstructPairMultiPlane(TWavefrontResult& result, const TDoubleImage& intra, const TDoubleImage& extra,
                               const TByteMask& mask, const TRoddierInstrument& instrument,
                               const TRoddierCalibration& calibration, const TAdvancedOptions& options,
                               const TPairRawImages& raw, TAdvancedDiagnostics& report) {
  report = TAdvancedDiagnostics{};
  report.SORResidual = kNaN;
  const double startMs = OrvoTimeMs();
  DiffractionProfileMark("pair kernel: start");

  const TMeasurementPlaneArray planes =
      PairKernelPlanes(intra, extra, mask, instrument, calibration, options, raw);
  const double intraZ = planes[0].PositionMm, extraZ = planes[1].PositionMm;
  report.IntraDefocusMm = std::fabs(intraZ);
  report.ExtraDefocusMm = std::fabs(extraZ);
  report.IntraPlaneDefocusMm = intraZ;
  report.ExtraPlaneDefocusMm = extraZ;
  DiffractionProfileMark("pair kernel: planes cropped");

  TDiffractionOptions fitOptions = PairKernelDiffractionOptions(options, PairDefocusKnown(calibration, options));
  const std::int32_t order = fitOptions.Order;
  const TPupilModel pupil = CreatePupilModel(instrument.ApertureMm, calibration.Obstruction, instrument.FocalLengthMm,
                                             instrument.WavelengthNm, 16, 1);

  // As on the DM road: a model whose discs do not match the images' is not
  // fitted, the SOR result stays and the report says why.
  if (fitOptions.DiscScale == dsmCheck) {
    report.GeometryProblem = DiscScaleProblem(planes, pupil, fitOptions);
    if (!report.GeometryProblem.empty()) {
      result = ReconstructRoddier(intra, extra, mask, calibration.ScaleNm, options.SORIterations, options.SOROmega,
                                  options.ZernikeOrder, ModeRemovals(options), false);
      if (SORForwardIterations.load() >= 1) {  // as requested for the SOR road
        TSORForwardDiagnostics forward;
        RefineSORForward(intra, extra, mask, instrument, calibration, options, SORForwardIterations.load(), result,
                         forward);
        report.SORForwardText = forward.Summary;
        report.SORForwardMs = forward.TimeMs;
        report.SORForwardOutcome = forward.Outcome;
      }
      if (options.Autocollimation) ApplyAutocollimationCorrection(result);
      report.BackendText = "multi-plane kernel";
      report.OptimizerText = "L-BFGS (joint fit of the pair)";
      report.SearchStopText = "not run: " + report.GeometryProblem;
      report.Message = "multi-plane kernel not run: SOR result retained (" + report.GeometryProblem + ")";
      report.TotalMs = OrvoTimeMs() - startMs;
      DiffractionProfileMark("pair kernel: done");
      return;
    }
  }

  TDiffractionDiagnostics d;
  try {
    ReconstructDiffraction(planes, pupil, fitOptions, d);
  } catch (const EDiffractionCancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Noise-free images have no background noise to weight by.
    if (std::string(e.what()).find("background sigma is zero") == std::string::npos) throw;
    fitOptions.VarianceModel = dvmUniform;
    d = TDiffractionDiagnostics{};
    ReconstructDiffraction(planes, pupil, fitOptions, d);
  }
  if (PlaneDominates(d)) {
    // One plane far worse than the other would carry the whole fit.
    fitOptions.VarianceModel = dvmBalanced;
    fitOptions.EstimateGain = false;
    d = TDiffractionDiagnostics{};
    ReconstructDiffraction(planes, pupil, fitOptions, d);
    d.NoiseText.clear();
  }

  // The fitted modes drawn on the INTRA grid on the pupil they refer to: the
  // geometric disc of the INTRA plane's position in the fit (its given one,
  // or as scaled to the discs).
  const int width = intra.Width(), height = intra.Height();
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  const double intraFactor = !d.Planes.empty() && d.Planes[0].PlaneIndex == 0 ? d.Planes[0].DiscScale : 1.0;
  double radius = GeometricDiscRadiusPx(instrument.ApertureMm, instrument.FocalLengthMm,
                                        std::fabs(intraZ) * intraFactor,
                                        calibration.EffectivePixelUm * SamplingScale(options.IntraSamplingScale));
  if (!std::isfinite(radius)) radius = calibration.DiscRadiusPx;
  // The pupil mask of the pair unless it has another radius.
  const TByteMask pupilMask = std::fabs(radius - calibration.DiscRadiusPx) < 0.01
                                  ? mask
                                  : MakeAnnularMask(width, height, cx, cy, radius, radius * calibration.Obstruction);
  TDoubleImage map(width, height, 0.0);
  for (int i = 0; i < height; ++i)
    for (int j = 0; j < width; ++j) {
      if (pupilMask[i][j] == 0) continue;
      const double x = (j - cx) / radius, y = (i - cy) / radius;
      const double rho = std::hypot(x, y), theta = std::atan2(y, x);
      double sum = 0.0;
      for (std::size_t k = 0; k < d.Coefficients.size() && k < d.ModeN.size() && k < d.ModeM.size(); ++k)
        sum += d.Coefficients[k] * PupilZernike(d.ModeN[k], d.ModeM[k], rho, theta);
      map[i][j] = sum;
    }

  result = TWavefrontResult{};
  result.Mask = pupilMask;
  result.SORMap = map;
  TDoubleImage allModes;
  FitAnnularZernikes(map, pupilMask, order, ModeRemovals(options), result.Zernikes, allModes, result.ModalMap,
                     result.RMS, result.PV, result.RMSIncluded, result.PVIncluded);
  result.CurvatureSignal = CurvatureSignal(intra, extra, mask);
  if (options.Autocollimation) ApplyAutocollimationCorrection(result);

  const std::string noise = NoiseDescription(d, fitOptions.VarianceModel) + DetailText(d);
  std::vector<std::string> chi;
  for (const TPlaneDiagnostics& row : d.Planes) chi.push_back(FormatFloat("0.000", row.ChiSquarePerDof));

  report.InitialObjective = d.StartCriterion;
  report.FinalObjective = d.FinalCriterion;
  report.Improved = !(d.FinalCriterion > d.StartCriterion);
  report.Evaluations = d.Evaluations;
  report.BackendText = "multi-plane kernel, " + d.ComputeBackend;
  report.GridProfileText = "multi-plane plan: " + FirstLine(d.GridText);
  report.OptimizerText = "L-BFGS (joint fit of the pair)";
  report.Message = Format(
      "multi-plane kernel (%s images): z %s / %s mm, start %s, J %s -> %s, %d evaluations, stop: %s, chi^2/nu %s, "
      "noise %s%s",
      std::string(raw.Valid ? "recorded" : "prepared pair"), FormatFloat("+0.000;-0.000", intraZ),
      FormatFloat("+0.000;-0.000", extraZ), d.StartText, FormatFloat("0.000E+00", d.StartCriterion),
      FormatFloat("0.000E+00", d.FinalCriterion), d.Evaluations, d.StopReason, JoinStrings(chi, " / "), noise,
      d.Warnings.empty() ? std::string() : "; warnings: " + d.Warnings);
  report.Warnings = d.Warnings;
  report.TotalMs = OrvoTimeMs() - startMs;
  DiffractionProfileMark("pair kernel: done");
}
