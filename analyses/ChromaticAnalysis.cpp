// The chromatic analysis of a colour pair: every channel measured and
// solved on one common pupil, then the focus positions, RC figures and the
// polychromatic Strehl ratio through focus.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "ChromaticCore.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "PairKernel.h"
#include "RoddierReconstruction.h"
#include "RoddierRoad.h"
#include "RoddierSettings.h"

namespace {

// Blue has to stay first: the minimum and maximum loops in this file take their starting value
// when c is ccBlue, so another order would mix the initial zero into the result.
constexpr TChromaticChannel kChannels[3] = {ccBlue, ccGreen, ccRed};

// A callback that tests false is skipped, so a caller may pass none.
void Report(const TChromaticProgress& progress, const std::string& text) {
  if (progress) progress(text);
}

// NaN fails the comparison and infinity fails isfinite, so callers need no separate test for
// either.
bool PositiveFinite(double v) { return v > 0 && std::isfinite(v); }

// Zero and NaN both give 0. ChannelFocusStatistics adds two of these signs to see whether blue and
// red lie on the same side of green.
double Sign(double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); }

// A disc of D pixels in an f/N beam lies N * pixel * D from focus, and half the difference of the
// two distances is the shift of the focus from the middle of the planes. At f/10 with 5 um pixels,
// discs of 102 and 98 px give 0.5 * 10 * 5 * 4 = 100 um, positive when the INTRA disc is the
// larger.
double FocusFromDiameters(double intraPx, double extraPx, double fRatio, double pixelUm) {
  return 0.5 * fRatio * pixelUm * (intraPx - extraPx);
}

// RC and RCMaxGreen of foci relative to green.
void RCFigures(double blue, double red, double t, double& rc, double& rcMaxGreen) {
  // The caller must ensure t > 0. With blue +60, red -40 and t = 50 um, RC is 100 / 100 = 1.0 and
  // the green-based maximum is 60 / 50 = 1.2.
  rc = (std::fabs(blue) + std::fabs(red)) / (2.0 * t);
  rcMaxGreen = std::max(std::fabs(blue), std::fabs(red)) / t;
}

// Steps 1 to 6 of the analysis: everything that can be refused before a
// disc is measured.
void CheckChromaticInput(const TFitsRGBImage& intra, const TFitsRGBImage& extra, const TChromaticInput& in,
                         TChromaticResult& r) {
  const TChromaticSolverOptions options = in.Solver;
  ValidateChromaticSolverOptions(options);
  // Infinite values would make N, p or T meaningless further on.
  if (!PositiveFinite(in.ApertureMm) || !PositiveFinite(in.FocalLengthMm) || !PositiveFinite(in.PixelSizeUm) ||
      !PositiveFinite(in.Binning))
    throw EOrvoError("Aperture, focal length, pixel size and binning must be positive.");
  // Written as a negated range so that NaN is refused as well.
  if (!(in.Obstruction >= 0 && in.Obstruction < 0.95))
    throw EOrvoError("Central obstruction must be from 0 to less than 95%.");
  // The red planes stand for the whole image, which presumes that R, G and B share one size;
  // ValidateColorInput enforces that.
  if (intra.R.Width() != extra.R.Width() || intra.R.Height() != extra.R.Height())
    throw EOrvoError("INTRA and EXTRA images must have identical dimensions.");
  r.Options = options;
  r.SOREdgeText = SOREdgeSettingText();
  // The f-ratio and the binned pixel size set here convert disc diameters to distances in all
  // later steps, so this function has to run before MeasureChannelDiscs.
  r.FRatio = in.FocalLengthMm / in.ApertureMm;
  r.EffectivePixelUm = in.PixelSizeUm * in.Binning;
  double sum = 0;
  for (const TChromaticChannel c : kChannels) {
    TChromaticChannelResult& ch = r.Channels[c];
    ch.WavelengthNm = in.WavelengthNm[c];
    ch.Weight = in.SpectralWeight[c];
    if (!PositiveFinite(ch.WavelengthNm)) throw EOrvoError("All wavelengths must be positive.");
    // A NaN weight counts as negative, an infinite one could not be
    // normalised.
    if (!(ch.Weight >= 0) || !std::isfinite(ch.Weight)) throw EOrvoError("Spectral weights must not be negative.");
    sum += ch.Weight;
  }
  if (!(sum > 0)) throw EOrvoError("At least one spectral weight must be positive.");
  // Weights 1, 2, 1 become 0.25, 0.5, 0.25. A single channel may have weight zero: it is still
  // measured and solved, but PolychromaticStrehlAt leaves it out.
  for (TChromaticChannelResult& ch : r.Channels) ch.Weight /= sum;
}

// Fills the disc statistics and the distances derived from them for each channel, and throws at
// the first channel that cannot be measured. The solver, the focus checks and the statistics all
// read these fields.
void MeasureChannelDiscs(const TFitsRGBImage& intra, const TFitsRGBImage& extra, const TChromaticInput& in,
                         TChromaticResult& r) {
  const double n = r.FRatio, p = r.EffectivePixelUm;
  for (const TChromaticChannel c : kChannels) {
    TChromaticChannelResult& ch = r.Channels[c];
    const std::string name = ChromaticChannelName(c);
    ch.Intra = AnalyzeChromaticDisc(ChromaticChannelImage(intra, c), in.DiscThreshold);
    ch.Extra = AnalyzeChromaticDisc(ChromaticChannelImage(extra, c), in.DiscThreshold);
    if (!ch.Intra.Valid || !ch.Extra.Valid)
      throw EOrvoError(Format("%s channel: the defocused disc could not be measured.", name));
    const double din = ch.Intra.Diameter, dex = ch.Extra.Diameter;
    ch.FocusUm = FocusFromDiameters(din, dex, n, p);
    // The errors of the two diameters are taken as independent and add in quadrature. Sigmas of
    // 0.3 and 0.4 px combine to 0.5 px, which is 12.5 um at f/10 with 5 um pixels.
    ch.FocusSigmaUm = 0.5 * n * p * std::hypot(ch.Intra.DiameterSigma, ch.Extra.DiameterSigma);
    // Pixels times micrometres over 1000 gives millimetres: 200 px at f/10 with 5 um pixels is 10
    // mm.
    ch.IntraDefocusMm = n * p * din / 1000.0;
    ch.ExtraDefocusMm = n * p * dex / 1000.0;
    if (!PositiveFinite(ch.IntraDefocusMm) || !PositiveFinite(ch.ExtraDefocusMm))
      throw EOrvoError(Format("%s channel: invalid measured defocus distances.", name));
    // A shift of the channel focus lengthens one distance by what it takes from the other, so it
    // cancels in this mean. With both planes on opposite sides of focus, the channels should
    // therefore agree here, which CheckFocusBracket tests.
    ch.HalfSeparationMm = 0.5 * (ch.IntraDefocusMm + ch.ExtraDefocusMm);
  }
}

// One channel resampled onto the common pupil and solved on the chosen road.
void SolveChannel(const TFitsRGBImage& intra, const TFitsRGBImage& extra, const TChromaticInput& in,
                  TChromaticChannel c, const TByteMask& mask, double maskArea, TChromaticResult& r) {
  TChromaticChannelResult& ch = r.Channels[c];
  const std::string name = ChromaticChannelName(c);
  const TChromaticSolverOptions& o = r.Options;
  const double radius = r.CommonRadiusPx;
  const double din = ch.Intra.Diameter, dex = ch.Extra.Diameter;
  ch.CommonRadiusPx = radius;
  // Recorded pixels per common-grid pixel: a 220 px disc on a radius of 100 gives 1.1.
  ch.IntraSamplingScale = din / (2.0 * radius);
  ch.ExtraSamplingScale = dex / (2.0 * radius);
  const double meanRadius = (din + dex) / 4.0;
  // The pixel size that belongs to the common grid for a disc of this channel's mean radius. With
  // 5 um pixels, discs of 210 and 190 px and a common radius of 95, it is 5 * 100 / 95 = 5.26 um.
  ch.ReferencePixelUm = r.EffectivePixelUm * meanRadius / radius;

  const TDoubleImage& intraPlane = ChromaticChannelImage(intra, c);
  const TDoubleImage& extraPlane = ChromaticChannelImage(extra, c);
  const TDoubleImage intraGrid = CommonPupilGeometry(intraPlane, ch.Intra, r.CommonGridSize, radius);
  TDoubleImage extraGrid = CommonPupilGeometry(extraPlane, ch.Extra, r.CommonGridSize, radius);
  // The grid side is odd, so a half turn keeps the disc centre on the middle pixel.
  if (o.RotateExtra180) extraGrid = RotateImage180(extraGrid);

  TRoddierInstrument instrument;
  instrument.ApertureMm = in.ApertureMm;
  instrument.FocalLengthMm = in.FocalLengthMm;
  // Binning is handed over separately on the next line, so it is divided out here; otherwise it
  // would count twice. A reference pixel of 9.6 um at binning 2 is passed as 4.8 um.
  instrument.PixelSizeUm = ch.ReferencePixelUm / in.Binning;
  instrument.Binning = in.Binning;
  instrument.WavelengthNm = ch.WavelengthNm;
  // One distance serves both planes in the calibration. The unequal distances of the two planes
  // reach only the diffraction road, through dm.
  instrument.DefocusMm = ch.HalfSeparationMm;
  std::string message;
  if (!CalculateRoddierCalibration(instrument, o.DefocusSign, radius, maskArea, in.Obstruction, ch.Calibration,
                                   message))
    throw EOrvoError(Format("%s channel calibration: %s", name, message));

  const TRoddierRoad road = RoadOf({o.Advanced, o.PairKernel});
  if (road != rdSOR) {
    TAdvancedOptions dm = ChromaticAdvancedOptions(o);
    dm.IntraDefocusMm = ch.IntraDefocusMm;
    dm.ExtraDefocusMm = ch.ExtraDefocusMm;
    // These scales refer to the channel's own mean radius, not to the common one, because the
    // reference pixel already carries the step between those two. Discs of 210 and 190 px give
    // 1.05 and 0.95.
    dm.IntraSamplingScale = din / (2.0 * meanRadius);
    dm.ExtraSamplingScale = dex / (2.0 * meanRadius);
    // The configured passes only: a channel's plane geometry (discs of the
    // threshold measurement on a common radius) is not yet exact enough for
    // a search to its convergence, which then trades astigmatism for it.
    dm.SearchToConvergence = false;
    // The kernel sees the recorded planes as they are, never turned.
    const TPairRawImages raw = PairRawImages(intraPlane, extraPlane, ch.Intra.CenterX, ch.Intra.CenterY,
                                             ch.Extra.CenterX, ch.Extra.CenterY, r.EffectivePixelUm);
    TAdvancedDiagnostics report;
    ReconstructPairDiffraction(ch.Wavefront, intraGrid, extraGrid, mask, instrument, ch.Calibration, dm, raw, report);
    // The multi-plane kernel leaves its summary in the report's message.
    const std::string note = road == rdMultiPlane ? report.Message : std::string();
    if (!note.empty()) AddChromaticWarning(r, name + " multi-plane kernel: " + note);
    // Collects the names of the channels that fell back as one comma-separated list, for example
    // "Blue, Red".
    if (report.FastFallback) {
      if (!r.DMFastFallbackChannels.empty()) r.DMFastFallbackChannels += ", ";
      r.DMFastFallbackChannels += name;
    }
  } else {
    ch.Wavefront = ReconstructRoddier(intraGrid, extraGrid, mask, ch.Calibration.ScaleNm, o.SORIterations, kSORRelaxation,
                                      o.ZernikeOrder, ModeRemovals(o), o.Autocollimation);
  }
  ch.RMSNm = ch.Wavefront.RMSIncluded;
  ch.PVNm = ch.Wavefront.PVIncluded;
  ch.Z40Nm = SphericalCoefficientNm(ch.Wavefront);
  // Uses the wavefront RMS alone, with no added defocus: the channel is judged at its own focus.
  // StrehlCommonFocus later adds the defocus to the shared plane.
  ch.StrehlOwnFocus = StrehlFromRMS(ch.RMSNm, ch.WavelengthNm);
  // PolychromaticStrehlAt skips channels without this flag, so it has to be set before the focus
  // search runs.
  ch.Solved = true;
}

}  // namespace

// The side is at least 65 and odd, so that the centre falls on a pixel, as CommonPupilGeometry
// demands. A radius of 100 gives 310, raised to 311, which leaves 155 pixels each side of the
// centre; a radius of 10 would give 31 and is raised to 65.
std::int32_t ChromaticCommonGridSize(double radiusPx) {
  std::int32_t n = std::max(65, static_cast<std::int32_t>(std::ceil(3.1 * radiusPx)));
  if (n % 2 == 0) ++n;
  return n;
}

void AnalyzeChromatic(const TFitsRGBImage& intra, const TFitsRGBImage& extra, const TChromaticInput& input,
                      TChromaticResult& result, const TChromaticProgress& progress) {
  // Clears whatever an earlier run left. An exception further on leaves the fields filled so far
  // in the caller's object.
  result = TChromaticResult();
  TChromaticResult& r = result;
  CheckChromaticInput(intra, extra, input, r);

  Report(progress, "Measuring colour-channel discs...");
  MeasureChannelDiscs(intra, extra, input, r);

  Report(progress, "Validating INTRA/EXTRA focus geometry...");
  // Has to come before any step that adds a note, because it empties the list of notes when it
  // starts.
  CheckFocusBracket(r);
  CheckDiscCentreShift(r);
  const TChromaticChannelResult& green = r.Channels[ccGreen];
  for (const TChromaticChannel c : kChannels) {
    TChromaticChannelResult& ch = r.Channels[c];
    // Green is the zero of the focus scale, so its own value is exactly 0 and blue and red are
    // signed distances from it.
    ch.FocusRelGreenUm = ch.FocusUm - green.FocusUm;
    // Both foci contribute their error to a difference. Green against itself has none, so it is
    // set to 0 instead of being combined with itself.
    ch.FocusRelGreenSigmaUm = c == ccGreen ? 0.0 : std::hypot(ch.FocusSigmaUm, green.FocusSigmaUm);
  }

  // Every channel on the grid of the smallest disc, so that none is
  // upsampled beyond what it recorded.
  double radius = 0;
  for (const TChromaticChannel c : kChannels) {
    const double smaller = 0.5 * std::min(r.Channels[c].Intra.Diameter, r.Channels[c].Extra.Diameter);
    radius = c == ccBlue ? smaller : std::min(radius, smaller);
  }
  r.CommonRadiusPx = radius;
  r.CommonGridSize = ChromaticCommonGridSize(radius);
  const std::int32_t n = r.CommonGridSize;
  const double centre = (n - 1) / 2.0;
  // One mask serves the three channels, so their RMS and Z40 values describe the same pupil and
  // can be compared. The obstruction is a fraction of the diameter, hence also of the radius.
  const TByteMask mask = MakeAnnularMask(n, n, centre, centre, radius, radius * input.Obstruction);
  const double area = MaskPixelArea(mask);

  Report(progress, "Reconstructing wavefront separately in B, G and R...");
  for (const TChromaticChannel c : kChannels) SolveChannel(intra, extra, input, c, mask, area, r);

  const double fRatio = r.FRatio, e = input.Obstruction;
  // Twice the green wavelength in um times the squared f-ratio: 546.1 nm at f/10 gives 109.22 um.
  // ChannelFocusStatistics and FindBestCommonFocus both read it, so it must be set before them.
  r.ReferenceToleranceUm = 2.0 * (green.WavelengthNm / 1000.0) * fRatio * fRatio;
  ChannelFocusStatistics(r);

  double lowest = 0, highest = 0;
  for (const TChromaticChannel c : kChannels) {
    const double z = r.Channels[c].FocusRelGreenUm;
    lowest = c == ccBlue ? z : std::min(lowest, z);
    highest = c == ccBlue ? z : std::max(highest, z);
  }
  // Signed, blue minus red, while the span also takes in green at zero. Blue +60 and red +40 give
  // a difference of 20 but a span of 60.
  r.BRFocusDifferenceUm = r.Channels[ccBlue].FocusRelGreenUm - r.Channels[ccRed].FocusRelGreenUm;
  r.TotalFocalSpanUm = highest - lowest;
  // Half the blue-red distance over the focal length, both in um: 100 um at 1000 mm gives 0.00005.
  r.RelativeSecondarySpectrum = std::fabs(0.5 * r.BRFocusDifferenceUm) / (input.FocalLengthMm * 1000.0);

  FindBestCommonFocus(r, fRatio, e);
  // Has to follow the search, which sets BestCommonFocusUm.
  for (TChromaticChannelResult& ch : r.Channels)
    ch.StrehlCommonFocus = ChannelStrehlAt(ch, r.BestCommonFocusUm, fRatio, e);

  double z40Low = 0, z40High = 0;
  for (const TChromaticChannel c : kChannels) {
    const double z40 = r.Channels[c].Z40Nm;
    z40Low = c == ccBlue ? z40 : std::min(z40Low, z40);
    z40High = c == ccBlue ? z40 : std::max(z40High, z40);
  }
  // The spread of the spherical term over the channels: -5, 2 and 10 nm give 15 nm.
  r.SpherochromatismNm = z40High - z40Low;

  double lateral = 0;
  for (const TChromaticChannelResult& ch : r.Channels) {
    const TDiscStats &gi = green.Intra, &ge = green.Extra;
    const double intraOffset = std::hypot(ch.Intra.CenterX - gi.CenterX, ch.Intra.CenterY - gi.CenterY);
    const double extraOffset = std::hypot(ch.Extra.CenterX - ge.CenterX, ch.Extra.CenterY - ge.CenterY);
    // Each plane is compared with green in the same plane, so a star that moved between the
    // exposures adds nothing as long as the colours moved together. The largest single offset is
    // kept, not a mean.
    lateral = std::max({lateral, intraOffset, extraOffset});
  }
  r.LateralColourPx = lateral;
  // Set last, so an exception in any step above leaves this line unreached.
  r.Valid = true;
}

double DefocusRMSnm(double dzUm, double fRatio, double obstruction) {
  if (!std::isfinite(dzUm) || !std::isfinite(fRatio) || !std::isfinite(obstruction) || fRatio <= 0 ||
      obstruction < 0 || obstruction >= 1)
    throw EOrvoError("Invalid defocus RMS geometry.");
  // Piston-removed defocus W020 (rho^2 - mean) over a uniformly lit annulus:
  // RMS = W020 (1 - e^2) / sqrt(12), with W020 = dz / (8 N^2).
  return std::fabs(dzUm) * 1000.0 * (1.0 - obstruction * obstruction) / (16.0 * std::sqrt(3.0) * fRatio * fRatio);
}

// The residual and the defocus add in quadrature, which holds when the residual RMS contains no
// defocus term of its own: 30 nm and 40 nm give 50 nm.
double ChannelStrehlAt(const TChromaticChannelResult& channel, double zUm, double fRatio, double obstruction) {
  const double defocus = DefocusRMSnm(zUm - channel.FocusRelGreenUm, fRatio, obstruction);
  return StrehlFromRMS(std::hypot(channel.RMSNm, defocus), channel.WavelengthNm);
}

// Mean Strehl of the solved channels at a focus zUm from green, weighted by the spectral weights.
// Dividing by the weights actually used renormalises when a channel is skipped. Strehls of 0.8,
// 0.9 and 0.7 with weights 0.25, 0.5 and 0.25 give 0.825.
double PolychromaticStrehlAt(const TChromaticResult& result, double zUm, double fRatio, double obstruction,
                             double& weightedRMS) {
  double weights = 0, strehl = 0, squares = 0;
  for (const TChromaticChannelResult& ch : result.Channels) {
    if (!ch.Solved || !(ch.Weight > 0)) continue;
    const double total = std::hypot(ch.RMSNm, DefocusRMSnm(zUm - ch.FocusRelGreenUm, fRatio, obstruction));
    weights += ch.Weight;
    strehl += ch.Weight * StrehlFromRMS(total, ch.WavelengthNm);
    squares += ch.Weight * total * total;
  }
  if (!(weights > 0)) {
    // With no usable channel both figures are defined as 0, which avoids a division by zero.
    weightedRMS = 0;
    return 0;
  }
  weightedRMS = std::sqrt(std::max(0.0, squares / weights));
  return strehl / weights;
}

// Narrows a bracket around one maximum and returns the Strehl there, with its position and RMS in
// the reference arguments. The points keep the order a < c < d < b, and the golden ratio lets one
// of the two inner values be reused, so a step costs one evaluation. If the bracket held several
// maxima, it would settle on one of them.
double RefineFocusGoldenSection(const TChromaticResult& result, double a, double b, double fRatio,
                                double obstruction, double& zUm, double& weightedRMS) {
  if (a > b) std::swap(a, b);
  const double phi = 0.6180339887498949;  // (sqrt(5) - 1) / 2
  double c = b - phi * (b - a), d = a + phi * (b - a);
  double rmsC = 0, rmsD = 0;
  double sc = PolychromaticStrehlAt(result, c, fRatio, obstruction, rmsC);
  double sd = PolychromaticStrehlAt(result, d, fRatio, obstruction, rmsD);
  // Each step keeps 0.618 of the interval, so 20 um shrinks below 0.0001 um in 26 steps. The step
  // limit ends the loop if rounding should stop the interval from shrinking.
  for (int step = 0; b - a > 1e-4 && step < 200; ++step) {
    // The maximum lies between a and d, so b moves in and the old c becomes the new d. d and its
    // values must be taken over before c is recomputed.
    if (sc >= sd) {
      b = d;
      d = c;
      sd = sc;
      rmsD = rmsC;
      c = b - phi * (b - a);
      sc = PolychromaticStrehlAt(result, c, fRatio, obstruction, rmsC);
    } else {
      a = c;
      c = d;
      sc = sd;
      rmsC = rmsD;
      d = a + phi * (b - a);
      sd = PolychromaticStrehlAt(result, d, fRatio, obstruction, rmsD);
    }
  }
  // Returns the better of the two points already evaluated, so position, Strehl and RMS belong
  // together; a midpoint would need a further evaluation.
  if (sc >= sd) {
    zUm = c;
    weightedRMS = rmsC;
    return sc;
  }
  zUm = d;
  weightedRMS = rmsD;
  return sd;
}

// Samples the polychromatic Strehl over the range of the channel foci plus a margin, then refines
// around each local maximum, since well separated colours can produce several. The channels must
// be solved and their foci relative to green known before the call.
void FindBestCommonFocus(TChromaticResult& r, double fRatio, double obstruction) {
  const double t = r.ReferenceToleranceUm;
  double lowest = 0, highest = 0;
  for (const TChromaticChannel c : kChannels) {
    const double z = r.Channels[c].FocusRelGreenUm;
    lowest = c == ccBlue ? z : std::min(lowest, z);
    highest = c == ccBlue ? z : std::max(highest, z);
  }
  // Keeps the range above zero even when the three foci coincide; a NaN tolerance also ends up at
  // 0.001 um.
  const double margin = t > 0.001 ? t : 0.001;
  r.FocusSearchLowUm = lowest - margin;
  r.FocusSearchHighUm = highest + margin;
  const double range = r.FocusSearchHighUm - r.FocusSearchLowUm;
  // Eight samples per reference tolerance; a NaN count falls to the least.
  double count = t > 0 ? std::ceil(range / (t / 8.0)) : 64.0;
  // With t = 100 um and foci from -40 to 60 um the range is 300 um, which asks for 24 samples and
  // is raised to 64. The upper limit bounds the work when the tolerance is tiny against the
  // spread.
  if (!(count >= 64)) count = 64;
  if (count > 20000) count = 20000;
  const int samples = static_cast<int>(count);
  const double step = range / samples;

  // Green focus is the starting candidate. If no refined maximum beats it, it stays the answer
  // with the position exactly 0.
  r.PolyStrehlGreenFocus = PolychromaticStrehlAt(r, 0.0, fRatio, obstruction, r.WeightedRMSGreenFocusNm);
  r.BestPolyStrehl = r.PolyStrehlGreenFocus;
  r.BestCommonFocusUm = 0;
  r.WeightedRMSBestFocusNm = r.WeightedRMSGreenFocusNm;
  r.RefinedMaxima = 0;

  std::vector<double> strehl(static_cast<std::size_t>(samples) + 1);
  double unused = 0;
  for (int k = 0; k <= samples; ++k)
    strehl[k] = PolychromaticStrehlAt(r, r.FocusSearchLowUm + k * step, fRatio, obstruction, unused);
  for (int k = 0; k <= samples; ++k) {
    // Strict on the left and not on the right, so a flat top counts once, at its left end: in
    // 0.80, 0.90, 0.90, 0.85 only the first 0.90 passes. An end sample needs to beat just its one
    // neighbour.
    const bool rising = k == 0 || strehl[k - 1] < strehl[k];
    const bool falling = k == samples || strehl[k + 1] <= strehl[k];
    if (!rising || !falling) continue;
    ++r.RefinedMaxima;
    // The bracket reaches one sample to each side and is cut off at the ends of the search range.
    const double a = r.FocusSearchLowUm + std::max(k - 1, 0) * step;
    const double b = r.FocusSearchLowUm + std::min(k + 1, samples) * step;
    double z = 0, rms = 0;
    const double s = RefineFocusGoldenSection(r, a, b, fRatio, obstruction, z, rms);
    // The small threshold keeps rounding noise from moving the answer away from green when the
    // gain is nil.
    if (s > r.BestPolyStrehl + 1e-12) {
      r.BestPolyStrehl = s;
      r.BestCommonFocusUm = z;
      r.WeightedRMSBestFocusNm = rms;
    }
  }
  // An exact comparison works here because the zero was assigned, not computed.
  r.BestFocusIsGreen = r.BestCommonFocusUm == 0;
  r.StrehlGain = r.BestPolyStrehl - r.PolyStrehlGreenFocus;
}

// Computes the RC figures, their random errors and their sensitivity to the disc threshold. It
// needs the relative foci and the reference tolerance; without a positive tolerance it returns and
// leaves its fields as they were.
void ChannelFocusStatistics(TChromaticResult& r) {
  const double t = r.ReferenceToleranceUm;
  if (!(t > 0)) return;
  TChromaticChannelResult& blue = r.Channels[ccBlue];
  TChromaticChannelResult& green = r.Channels[ccGreen];
  TChromaticChannelResult& red = r.Channels[ccRed];
  const double b = blue.FocusRelGreenUm, rd = red.FocusRelGreenUm;
  const double sB = blue.FocusSigmaUm, sG = green.FocusSigmaUm, sR = red.FocusSigmaUm;
  const double sBG = std::hypot(sB, sG), sRG = std::hypot(sR, sG);
  RCFigures(b, rd, t, r.RC, r.RCMaxGreen);
  // Green's focus enters both differences: once, with the weight its sign
  // gives (the signs of B and R cancel or add), when both are resolved.
  const double k = std::fabs(b) > sBG && std::fabs(rd) > sRG ? std::fabs(Sign(b) + Sign(rd)) : 2.0;
  // With sigmas of 3 for blue, 4 for red, 6 for green and t = 50, resolved foci on opposite sides
  // give k = 0 and sqrt(9 + 16) / 100 = 0.05. On the same side k is 2 and the result is sqrt(144 +
  // 25) / 100 = 0.13.
  r.RCSigma = std::sqrt((k * sG) * (k * sG) + sB * sB + sR * sR) / (2.0 * t);
  r.DominantOuter = std::fabs(rd) > std::fabs(b) ? ccRed : ccBlue;
  // Compares the two distances with the error of their difference, counting green at its worst
  // case of twice. With the sigmas 3, 4 and 6 that error is 13, so 60 against 50 is not resolved.
  r.BRNotResolved = std::fabs(std::fabs(b) - std::fabs(rd)) <= std::sqrt(4.0 * sG * sG + sB * sB + sR * sR);
  // When either colour could be the outer one, the larger of the two errors is used.
  if (r.BRNotResolved)
    r.RCMaxGreenSigma = std::max(sBG, sRG) / t;
  else
    r.RCMaxGreenSigma = (r.DominantOuter == ccBlue ? sBG : sRG) / t;

  r.ThresholdSensitivitiesAvailable = true;
  for (const TChromaticChannelResult& ch : r.Channels)
    if (!ch.Intra.ThresholdDiametersValid || !ch.Extra.ThresholdDiametersValid)
      r.ThresholdSensitivitiesAvailable = false;
  // One channel without both threshold diameters is enough to skip this part, because the RC
  // figures need all three foci.
  if (!r.ThresholdSensitivitiesAvailable) return;
  double relative[2][3];  // low, high threshold
  double rc[2], rcMaxGreen[2];
  for (int level = 0; level < 2; ++level) {
    double focus[3];
    for (const TChromaticChannel c : kChannels) {
      const TChromaticChannelResult& ch = r.Channels[c];
      focus[c] = level == 0 ? FocusFromDiameters(ch.Intra.LowThresholdDiameter, ch.Extra.LowThresholdDiameter,
                                                 r.FRatio, r.EffectivePixelUm)
                            : FocusFromDiameters(ch.Intra.HighThresholdDiameter, ch.Extra.HighThresholdDiameter,
                                                 r.FRatio, r.EffectivePixelUm);
    }
    // A loop of its own, because green's focus at this threshold must be known before blue, which
    // comes first, can be referred to it.
    for (const TChromaticChannel c : kChannels) relative[level][c] = focus[c] - focus[ccGreen];
    RCFigures(relative[level][ccBlue], relative[level][ccRed], t, rc[level], rcMaxGreen[level]);
  }
  for (const TChromaticChannel c : kChannels)
    r.Channels[c].ThresholdSensitivityUm =
        c == ccGreen ? 0.0 : 0.5 * std::fabs(relative[1][c] - relative[0][c]);
  // Half the change between the two thresholds, as a plus-or-minus figure: RC values of 1.0 and
  // 1.2 give 0.1.
  r.RCThresholdSensitivity = 0.5 * std::fabs(rc[1] - rc[0]);
  r.RCMaxGreenThresholdSensitivity = 0.5 * std::fabs(rcMaxGreen[1] - rcMaxGreen[0]);
}

// Returns 0 when the fit holds no term with N = 4 and M = 0, so a zero can also mean that the term
// was not fitted.
double SphericalCoefficientNm(const TWavefrontResult& wavefront) {
  for (const TZernikeCoefficient& z : wavefront.Zernikes)
    if (z.N == 4 && z.M == 0) return z.Coefficient;
  return 0.0;
}
