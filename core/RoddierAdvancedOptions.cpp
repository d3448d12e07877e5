/*
 * Prepares the numbers a diffraction fit needs before it can start: default options, checks of
 * options and images, background-free observed images, and the FFT grid with its pupil step. The
 * functions share no state and hand results back by value or through reference arguments. Bad
 * input raises EOrvoError, while an unusable grid comes back as text, so a caller can ask about it
 * without catching anything. ResolveAdvancedGrid expects positive aperture, focal length,
 * wavelength and pixel size, because it divides by lengths derived from them. RecordAdvancedScale
 * then turns the chosen grid and step into report figures.
 */
#include "RoddierAdvancedOptions.h"

#include <algorithm>
#include <cmath>

#include "ComplexMathUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierCore.h"
#include "RoddierRoad.h"
#include "RoddierZernike.h"

namespace {

constexpr std::int64_t kGridCeiling = std::int64_t{1} << 30;  // NextPowerOfTwo's range

// A sampling scale of 0 or below counts as 1.
double EffectiveScale(double scale) { return scale > 0.0 ? scale : 1.0; }

// NextPowerOfTwo of a count that may lie outside its range.
std::int32_t SaturatedPowerOfTwo(std::int64_t value) {
  // The clamp runs in 64 bits before the narrowing cast: four times a saturated sample count is
  // above 2^32 and would not survive the cast on its own.
  return NextPowerOfTwo(static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 1, kGridCeiling)));
}

}  // namespace

// The order of the tests matters: NaN fails each comparison below and must leave first, and the
// upper bound must be applied before a cast to 32 bits.
std::int32_t AdvancedCeil(double value) {
  if (std::isnan(value)) return static_cast<std::int32_t>(kGridCeiling);
  if (value <= 0.0) return 0;
  if (value >= static_cast<double>(kGridCeiling)) return static_cast<std::int32_t>(kGridCeiling);
  const double nearest = std::round(value);
  // The tolerance is relative above 1 and absolute below it. At 683 it is about 6.8e-7, so
  // 683.0000000001 gives 683 while 683.01 goes on to the ceiling and gives 684. A positive value
  // up to 1e-9 gives 0.
  if (std::fabs(value - nearest) <= 1e-9 * std::max(1.0, value)) return static_cast<std::int32_t>(nearest);
  return static_cast<std::int32_t>(std::ceil(value));
}

TModeRemovals ModeRemovals(const TAdvancedOptions& options) {
  return ModeRemovalsOf(options);
}

// These values pass the option checks of ValidateAdvancedInput as long as the calibration supplies
// a positive defocus, which both plane magnitudes of 0 fall back to. A changed default has to keep
// InitialStepNm at or above MinStepNm.
TAdvancedOptions DefaultAdvancedOptions() {
  TAdvancedOptions o{};
  o.SORIterations = 2500;
  o.SOROmega = kSORRelaxation;
  o.ZernikeOrder = 4;
  o.DMPasses = 3;
  o.InitialStepNm = 10.0;
  o.MinStepNm = 1.0;
  o.GridSize = 0;
  o.OptimizeDefocus = false;
  o.Autocollimation = false;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
  o.RemoveComa = true;
  o.RemoveAstigmatism = false;
  o.RemoveSpherical = false;
  o.DefocusSign = 1;
  o.IntraDefocusMm = 0.0;
  o.ExtraDefocusMm = 0.0;
  o.IntraSamplingScale = 1.0;
  o.ExtraSamplingScale = 1.0;
  o.GridProfile = agpPrecise;
  o.Optimizer = aoFixedStep;
  o.PairKernel = apkDM;
  o.SearchToConvergence = true;
  return o;
}

double ResolvePlaneDefocus(double requestedMm, double calibrationDefocusMm) {
  double v = requestedMm;
  // The request is tested before the fallback, so a negative or NaN request raises instead of
  // quietly becoming the calibration's value. With a calibration of 5 mm, a request of 0 gives 5,
  // 3 gives 3 and -3 raises.
  if (!std::isfinite(v) || v < 0.0)
    throw EOrvoError("Plane defocus must be a finite non-negative magnitude; use zero for calibration fallback.");
  if (v == 0.0) v = calibrationDefocusMm;
  // Repeats the test because the value may now be the calibration's, which has not been looked at
  // yet.
  if (!std::isfinite(v) || v <= 0.0) throw EOrvoError("Resolved plane defocus must be finite and greater than zero.");
  return v;
}

// The checks build on each other: sizes are compared before the mask area is taken, and the
// Zernike order is bounded before it is turned into a mode count.
void ValidateAdvancedInput(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                           const TAdvancedOptions& options) {
  std::string message;
  if (!ValidateInstrument(instrument, message)) throw EOrvoError(message);

  const int w = ImageWidth(intra);
  const int h = ImageHeight(intra);
  if (w < 16 || h < 16 || ImageWidth(extra) != w || ImageHeight(extra) != h)
    throw EOrvoError("Invalid advanced input dimensions.");
  if (mask.Height() != h) throw EOrvoError("Invalid advanced input dimensions.");
  // The images are rectangular by construction; only the mask's rows can be
  // of another length.
  if (mask.Width() != w) throw EOrvoError("Nonrectangular image or mask.");

  const double dIntra = ResolvePlaneDefocus(options.IntraDefocusMm, calibration.DefocusMm);
  const double dExtra = ResolvePlaneDefocus(options.ExtraDefocusMm, calibration.DefocusMm);
  // Written as "not above" so that a NaN disc radius is refused as well.
  if (!(dIntra > 0.0) || !(dExtra > 0.0) || !(calibration.DiscRadiusPx > 2.0) || MaskPixelArea(mask) < 20.0)
    throw EOrvoError("Resolved nonzero defocus and pupil mask required.");

  // A scale of 0 is accepted because EffectiveScale reads it as 1; a negative one is refused here,
  // although EffectiveScale would also turn it into 1.
  for (double s : {options.IntraSamplingScale, options.ExtraSamplingScale})
    if (!std::isfinite(s) || s < 0.0) throw EOrvoError("Invalid normalized image sampling scale.");

  if (options.ZernikeOrder < 2 || options.ZernikeOrder > kAdvancedMaxZernikeOrder)
    throw EOrvoError(Format("Zernike order must be 2 through %d.", kAdvancedMaxZernikeOrder));

  // Written as "not above" so that NaN steps fail; an infinite step would
  // only give rejected trials.
  if (options.DMPasses <= 0 || !(options.InitialStepNm > 0.0) || !(options.MinStepNm > 0.0) ||
      !std::isfinite(options.InitialStepNm) || options.InitialStepNm < options.MinStepNm)
    throw EOrvoError("Invalid advanced optimization options.");

  // The pixel count is widened before the multiplication so that a large map cannot overflow 32
  // bits on its way into the size check.
  const std::string size = ZernikeBasisSizeProblem(ZernikeModeCount(options.ZernikeOrder),
                                                   static_cast<std::int64_t>(w) * h, "DM optimization modes");
  if (!size.empty()) throw EOrvoError(size);
}

double BackgroundOutsideMask(const TDoubleImage& image, const TByteMask& mask) {
  double sum = 0.0;
  std::int64_t count = 0;
  // Only the area common to image and mask is read, so a size mismatch cannot index past either of
  // them.
  const int w = std::min(image.Width(), mask.Width());
  const int h = std::min(image.Height(), mask.Height());
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    const std::uint8_t* m = mask[y];
    for (int x = 0; x < w; ++x)
      if (m[x] == 0) {
        sum += row[x];
        ++count;
      }
  }
  if (count == 0) throw EOrvoError("Background pixels required outside mask.");
  return sum / static_cast<double>(count);
}

void NormalizeObservedImage(TDoubleImage& normalized, const TDoubleImage& image, const TByteMask& mask) {
  // The background is the mean outside the mask, but it is subtracted from the whole image, so
  // pixels outside the mask that lie above it still count towards the total.
  const double b = BackgroundOutsideMask(image, mask);
  // The output is replaced before the input is read, so the two arguments must be different
  // images.
  normalized = CreateImage(image.Width(), image.Height(), 0.0);
  double sum = 0.0;
  const double* in = image.Data();
  double* out = normalized.Data();
  const std::size_t n = image.Size();
  for (std::size_t i = 0; i < n; ++i) {
    // With a background of 10, pixels 8, 12 and 16 become 0, 2 and 6; their sum of 8 then scales
    // them to 0, 0.25 and 0.75. A NaN difference fails the comparison and becomes 0.
    const double v = in[i] - b;
    out[i] = v > 0.0 ? v : 0.0;
    sum += out[i];
  }
  if (!(sum > 0.0)) throw EOrvoError("No flux after background subtraction.");
  // A common total of 1 makes the two planes comparable whatever their exposure was.
  const double inv = 1.0 / sum;
  for (std::size_t i = 0; i < n; ++i) out[i] *= inv;
}

// Example: aperture 200 mm, focal length 2000 mm, 550 nm, 5 um pixels, disc radius 100 px, a 256 x
// 256 map and scales of 1. The first step of 1 mm gives a period of 1100 um, short of 2.4 x 640
// um, so the step shrinks to 0.6875 mm and the period grows to 1600 um. That makes 291 + 8 = 299
// guarded samples, a precise grid of 2048 (from 1280) and a fast one of 1024 (from 640).
void ResolveAdvancedGrid(std::string& problem, std::int32_t width, std::int32_t height,
                         const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                         const TAdvancedOptions& options, std::int32_t& grid, std::int32_t& preciseGrid,
                         double& pupilStepMm, std::string& profileText, bool& fastFallback) {
  problem.clear();
  fastFallback = false;
  const double a = instrument.ApertureMm;
  const double f = instrument.FocalLengthMm;
  const double lambdaMm = instrument.WavelengthNm * 1e-6;
  const double p = calibration.EffectivePixelUm;
  const double r = calibration.DiscRadiusPx;
  const double sIntra = EffectiveScale(options.IntraSamplingScale);
  const double sExtra = EffectiveScale(options.ExtraSamplingScale);

  // Pupil sampling: at least 128 samples across, and at least one per map
  // pixel of the disc.
  const std::int32_t n0 = std::max<std::int32_t>(128, AdvancedCeil(2.0 * r));
  double dx = a / n0;
  // Period of the FFT grid in the detector plane against the half field of
  // the map: a finer pupil step widens the period until the field cannot
  // alias.
  double period = lambdaMm * f / dx * 1000.0;
  const double halfField = std::max(width, height) * p * std::max(sIntra, sExtra) * 0.5;
  // Aiming at 2.5 half fields rather than 2.4 leaves the new period clear of the limit just
  // tested.
  if (!(period > 2.4 * halfField)) dx = lambdaMm * f * 1000.0 / (2.5 * halfField);
  period = lambdaMm * f / dx * 1000.0;

  // The sum is held in 64 bits because AdvancedCeil may return 2^30 and is multiplied by 4 below.
  const std::int64_t guarded = static_cast<std::int64_t>(AdvancedCeil(a / dx)) + 8;
  // The field above took the larger scale and the pitch takes the smaller, so one grid serves the
  // worse plane in both respects.
  const double finestPitch = p * std::min(sIntra, sExtra);
  // The first term pads the pupil to four times its guarded width. The second keeps the detector
  // step, which is period / N, at a quarter of the finest map pixel or less.
  const std::int32_t precise =
      SaturatedPowerOfTwo(std::max<std::int64_t>(4 * guarded, AdvancedCeil(4.0 * period / finestPitch)));
  const std::int32_t fast =
      SaturatedPowerOfTwo(std::max<std::int64_t>(2 * guarded, AdvancedCeil(2.0 * period / finestPitch)));
  const std::int64_t smallest = guarded + 8;

  grid = precise;
  preciseGrid = precise;
  profileText = "precise";
  const bool manual = options.GridSize != 0;
  if (!manual) {
    if (options.GridProfile == agpFast) {
      if (fast < smallest) {
        profileText = "fast (fallback to precise)";
      } else {
        grid = fast;
        profileText = "fast";
      }
    } else if (precise > kAdvancedAutoGridLimit && fast >= smallest && fast <= kAdvancedAutoGridLimit) {
      // The precise profile gives way to the fast one here only when the precise grid is too large
      // and the fast one fits; fastFallback lets the report say so.
      grid = fast;
      profileText = Format("fast (precise grid %d > %d)", precise, kAdvancedAutoGridLimit);
      fastFallback = true;
    }
  }
  std::int32_t limit = kAdvancedAutoGridLimit;
  if (manual) {
    grid = options.GridSize;
    profileText = "manual";
    limit = kAdvancedManualGridLimit;
  }
  // The outputs are filled before the grid is judged, so they hold the attempted values even when
  // a problem text is returned.
  pupilStepMm = dx;

  if (IsPowerOfTwo(grid) && grid >= smallest && grid <= limit) return;
  if (manual) {
    problem = Format(
        "FFT grid %d: must be a power of two from %d to %d; crop images, reduce binning or adjust geometry.", grid,
        SaturatedPowerOfTwo(smallest), limit);
    return;
  }
  // Getting here with a precise grid above the limit means the fast fallback was refused as well,
  // and the text says that.
  const std::string also =
      (options.GridProfile == agpPrecise && precise > kAdvancedAutoGridLimit) ? " (also with the fast profile)" : "";
  const std::int32_t suggestion = std::min(grid, fast);
  const std::string manualHint = (grid > limit && fast >= smallest && suggestion <= kAdvancedManualGridLimit)
                                     ? Format(" or set the manual grid %d", suggestion)
                                     : "";
  problem = Format("FFT grid %d too small or >%d%s; crop images, reduce binning, adjust geometry%s.", grid, limit,
                   also, manualHint);
}

std::string AdvancedGridProblem(std::int32_t width, std::int32_t height, const TRoddierInstrument& instrument,
                                const TRoddierCalibration& calibration, const TAdvancedOptions& options) {
  std::string problem, profile;
  std::int32_t grid = 0, precise = 0;
  double step = 0.0;
  bool fallback = false;
  ResolveAdvancedGrid(problem, width, height, instrument, calibration, options, grid, precise, step, profile,
                      fallback);
  return problem;
}

void RecordAdvancedScale(TAdvancedDiagnostics& d, std::int32_t width, std::int32_t height, std::int32_t maskPixels,
                         std::int32_t pupilSamples, std::int32_t grid, double pupilStepMm,
                         const TRoddierInstrument& instrument, const TRoddierCalibration& calibration,
                         const TAdvancedOptions& options) {
  d.ScaleValid = true;
  d.MapWidth = width;
  d.MapHeight = height;
  d.PixelSizeUm = instrument.PixelSizeUm;
  d.Binning = instrument.Binning;
  d.EffectivePixelUm = calibration.EffectivePixelUm;
  d.IntraSamplingScale = EffectiveScale(options.IntraSamplingScale);
  d.ExtraSamplingScale = EffectiveScale(options.ExtraSamplingScale);
  d.DiscRadiusPx = calibration.DiscRadiusPx;
  d.MaskPixels = maskPixels;
  d.ApertureMm = instrument.ApertureMm;
  d.PupilStepMm = pupilStepMm;
  d.PupilSamples = pupilSamples;
  // The ratios below are guarded so that a missing step or grid gives 0 in the report instead of a
  // division by zero.
  d.PupilSamplesAcross = pupilStepMm > 0.0 ? d.ApertureMm / pupilStepMm : 0.0;
  d.MapPxPerPupilSample =
      (pupilStepMm > 0.0 && d.ApertureMm > 0.0) ? pupilStepMm * 2.0 * d.DiscRadiusPx / d.ApertureMm : 0.0;
  // Wavelength times focal length over the grid's full width in the pupil, in um. The 2048 grid
  // with a 0.6875 mm step, 2000 mm and 550 nm gives 0.78125 um, hence 6.4 FFT samples per 5 um
  // pixel.
  d.DetectorStepUm = (grid > 0 && pupilStepMm > 0.0)
                         ? instrument.WavelengthNm * 1e-6 * instrument.FocalLengthMm / (grid * pupilStepMm) * 1000.0
                         : 0.0;
  if (d.DetectorStepUm > 0.0) {
    d.IntraFFTSamplesPerPx = d.EffectivePixelUm * d.IntraSamplingScale / d.DetectorStepUm;
    d.ExtraFFTSamplesPerPx = d.EffectivePixelUm * d.ExtraSamplingScale / d.DetectorStepUm;
  }
  if (options.GridSize != 0)
    d.GridRequestText = Format("manual %d", options.GridSize);
  else
    d.GridRequestText = options.GridProfile == agpFast ? "auto fast" : "auto precise";
  d.ZernikeOrder = options.ZernikeOrder;
  d.DefocusModeIncluded = options.OptimizeDefocus;
}
