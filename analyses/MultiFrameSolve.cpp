// One INTRA/EXTRA pair of a multi-frame analysis: images, discs, defocus,
// symmetry, the two consistency checks, the road, the pupil mapping, the
// calibration, the solve and the correlation test. Whatever goes wrong
// rejects this pair only.
#include <algorithm>
#include <cmath>
#include <exception>
#include <string>

#include "ChromaticCore.h"
#include "MultiFrameUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "PairKernel.h"
#include "ParallelWork.h"
#include "RoddierCudaBackend.h"
#include "RoddierCorrections.h"
#include "RoddierPupilGeometry.h"
#include "RoddierPupilScale.h"
#include "RoddierReconstruction.h"
#include "RoddierRoad.h"
#include "RoddierSOR.h"
#include "RoddierSettings.h"

namespace {

// Zero and NaN have no sign here and match nothing, not even each other.
bool SameSign(double a, double b) { return (a > 0 && b > 0) || (a < 0 && b < 0); }

// The solver's input of the pair on the DM road: the options of the pair's
// planes, its order and its removals in place of the stored DM settings.
TAdvancedOptions PairDMOptions(const TMultiFrameOptions& o, std::int32_t defocusSign, double dzI, double dzE,
                               double intraScale, double extraScale) {
  // Starts from the stored settings, so whatever is not overwritten below, such as the choice of
  // PairKernel, still comes from them.
  TAdvancedOptions a = o.DM;
  a.SORIterations = o.Iterations;
  a.SOROmega = o.SORRelaxation;
  // Held between 2 and 20: an order of 1 becomes 2, and 25 becomes 20.
  a.ZernikeOrder = std::min(20, std::max(2, o.ZernikeOrder));
  a.Autocollimation = o.AutoCollimation;
  a.RemoveTilt = o.RemoveTilt;
  a.RemoveDefocus = o.RemoveDefocus;
  a.RemoveComa = o.RemoveComa;
  a.RemoveAstigmatism = o.RemoveAstigmatism;
  a.RemoveSpherical = o.RemoveSpherical;
  a.DefocusSign = defocusSign;
  a.IntraDefocusMm = dzI;
  a.ExtraDefocusMm = dzE;
  // The mapping scale enlarges the image, so the sampling scale is its reciprocal: 1.25 becomes
  // 0.8. Neither divisor is 0, because SolvePair starts both at 1 and ChooseKindAndScale replaces
  // them only by ratios of positive defocus values.
  a.IntraSamplingScale = 1.0 / intraScale;
  a.ExtraSamplingScale = 1.0 / extraScale;
  return a;
}

// What a pair adds to the analysis warnings: its low-defocus and caustic
// notes (the analysis keeps only the first pair's) and its multi-plane
// kernel note.
struct TPairNotes {
  std::string LowDefocus;
  std::string Caustic;
  std::string Kernel;
  std::string StrongSpherical;
};

// The solve of one pair, step by step; the steps share the pair's images,
// discs, defocus and mask. The pair's record receives what each step finds.
class TPairSolve {
 public:
  // The at() calls throw on an index outside the frames. SolvePair constructs the object inside
  // its try block, so a bad index becomes a rejected pair like any later error.
  TPairSolve(TRoddierPairResult& p, const TRoddierFrameArray& frames, std::int32_t pairIndex,
             const TRoddierInstrument& instrument, std::int32_t defocusSign, const TMultiFrameOptions& o,
             double obstruction, TPairNotes& notes)
      : p_(p),
        fi_(frames.at(p.IntraIndex)),
        fe_(frames.at(p.ExtraIndex)),
        pairIndex_(pairIndex),
        instrument_(instrument),
        defocusSign_(defocusSign),
        o_(o),
        obstruction_(obstruction),
        notes_(notes),
        intraImage_(fi_.Image),
        extraImage_(o.RotateExtra180 ? RotateImage180(fe_.Image) : fe_.Image) {}

  void Run(const std::string& signCheckText);

 private:
  void WarnSameSign(const std::string& signCheckText);
  void ResolveDefocus();
  void ChooseKindAndScale();
  void CheckDiscsAgainstDefocus();
  void ChooseRoad();
  void MapToCommonPupil();
  void MeasureMappedDiscs();
  void Calibrate();
  void WarnLowDefocusAndCaustics();
  void Solve();
  void SolveOnTheSORRoad();
  void SolveOnTheDMRoad();
  void WarnAboutStrongSpherical();
  void WarnAboutTheSOR();
  void CorrectForTheArtificialStar();
  void TakeFigures();
  void TestCorrelation();

  TRoddierPairResult& p_;
  // Must stay declared before the two images, since members are initialised in declaration order
  // and the images are taken from these frames.
  const TRoddierFrame& fi_;
  const TRoddierFrame& fe_;
  const std::int32_t pairIndex_;
  const TRoddierInstrument& instrument_;
  const std::int32_t defocusSign_;
  const TMultiFrameOptions& o_;
  const double obstruction_;
  TPairNotes& notes_;

  // A reference, so the frames must outlive the solve. The EXTRA image is a copy of its own in
  // either case, turned or not.
  const TDoubleImage& intraImage_;
  const TDoubleImage extraImage_;  // turned as the options say
  // Discs before the mapping and their sources.
  TDiameterSource srcDI_ = dmsUnknown, srcDE_ = dmsUnknown;
  // Set by ResolveDefocus and kept at the scale of the recorded frames. The consistency check
  // compares these, not the discs after the mapping.
  double DI_ = 0.0, DE_ = 0.0;
  double dzI_ = 0.0, dzE_ = 0.0;  // defocus of each plane [mm]
  // The starting value has no meaning of its own; ChooseRoad sets the model before anything reads
  // it.
  TMultiFrameModel model_ = mfmSOR;
  TByteMask mask_;
  // Radius and pixel area belong to mask_ and are set together with it in MeasureMappedDiscs. The
  // calibration and the caustic contrast read them.
  double radius_ = 0.0, area_ = 0.0;
  TRoddierInstrument pairInstrument_;  // on the pair's effective defocus
};

// The order is fixed by the data: the scales need the defocus, the mapping needs the scales, the
// mask needs the mapped discs, and the calibration needs the mask. A step that cannot go on
// throws, which skips the rest; what earlier steps wrote into the record stays there.
void TPairSolve::Run(const std::string& signCheckText) {
  WarnSameSign(signCheckText);
  ResolveDefocus();
  ChooseKindAndScale();
  CheckDiscsAgainstDefocus();
  ChooseRoad();
  MapToCommonPupil();
  MeasureMappedDiscs();
  Calibrate();
  WarnLowDefocusAndCaustics();
  Solve();
  WarnAboutTheSOR();
  CorrectForTheArtificialStar();
  TakeFigures();
  TestCorrelation();
}

// Only when the sign check found something.
void TPairSolve::WarnSameSign(const std::string& signCheckText) {
  // The text of the frame check is only a switch here. Without it, a set that uses positive
  // magnitudes for both kinds would bring this warning on every pair.
  if (!signCheckText.empty() && fi_.SignedDefocusMm != 0 && fe_.SignedDefocusMm != 0 &&
      SameSign(fi_.SignedDefocusMm, fe_.SignedDefocusMm))
    AddWarningText(p_.Warnings, "INTRA and EXTRA have the same defocus sign");
}

// The discs before the mapping, then the defocus of each plane.
void TPairSolve::ResolveDefocus() {
  double uncertainty = 0.0;
  // The scale is 1 because these are the images before the mapping. The uncertainty is not kept;
  // the record gets the one measured on the mapped images.
  DI_ = FrameDiscDiameterPx(fi_, intraImage_, srcDI_, uncertainty, obstruction_, 1.0);
  DE_ = FrameDiscDiameterPx(fe_, extraImage_, srcDE_, uncertainty, obstruction_, 1.0);

  TDefocusSource srcI = dsUnknown, srcE = dsUnknown;
  // The disc is handed over in any case but counts only if neither the frame nor the instrument
  // gives a defocus.
  dzI_ = ResolveFrameDefocus(fi_, instrument_, srcI, DI_);
  dzE_ = ResolveFrameDefocus(fe_, instrument_, srcE, DE_);
  p_.IntraDefocusSource = srcI;
  p_.ExtraDefocusSource = srcE;
  // Written as "not above 0" so that NaN is refused too. From here on both values are positive,
  // which the divisions by them and by their mean rely on.
  if (!(dzI_ > 0) || !(dzE_ > 0))
    throw EOrvoError(
        "Pair defocus could not be determined. Enter a positive defocus, or provide valid aperture, focal length, "
        "pixel size and binning so it can be derived from the disc diameter.");

  // A defocus read off the discs cannot tell the planes apart.
  auto mechanical = [](TDefocusSource s) { return s == dsFrame || s == dsInstrument; };
  p_.MechanicalDefocus = mechanical(srcI) && mechanical(srcE);
  // One derived side is enough to give up the difference. With 9.8 mm and 10.2 mm both planes are
  // set to 10 mm, so the asymmetry is 0 and no rescaling follows.
  if (!p_.MechanicalDefocus) {
    AddWarningText(p_.Warnings, "defocus derived from disc diameter (pair assumed symmetric)");
    dzI_ = dzE_ = (dzI_ + dzE_) / 2;
  }

  p_.IntraDefocusMm = dzI_;
  p_.ExtraDefocusMm = dzE_;
  const double mean = (dzI_ + dzE_) / 2;
  p_.MeanDefocusMm = mean;
  // For 8 mm and 12 mm the mean is 10 mm, the effective defocus 2 * 96 / 20 = 9.6 mm and the
  // asymmetry 4 / 10 = 0.4. The mean serves the scales and the geometric disc, the effective value
  // the calibration.
  p_.EffectiveDefocusMm = EffectivePairDefocusMm(dzI_, dzE_);
  p_.Asymmetry = std::fabs(dzE_ - dzI_) / mean;
}

// The pair's kind and the scales to a common pupil.
void TPairSolve::ChooseKindAndScale() {
  // Decided again from the resolved values, which may differ from those the pairing used, for
  // instance after the averaging of derived ones. A manual pair keeps its kind whatever its
  // asymmetry.
  if (p_.PairKind != pkManual)
    p_.PairKind = std::fabs(dzE_ - dzI_) > o_.PairingToleranceMm + 1e-12 ? pkAsymmetric : pkSymmetric;

  // An asymmetry up to 1e-9 is rounding and not worth a resampling. In this branch both scales
  // keep the 1.0 that SolvePair gave them.
  if (!o_.ScaleToCommonPupil || p_.Asymmetry <= 1e-9) {
    p_.ScaleSource = "none (symmetric)";
    if (p_.Asymmetry > 1e-9) {
      p_.ScaleSource = "none (disabled)";
      AddWarningText(p_.Warnings,
                     Format("asymmetric pair (%.1f %%) not resampled to a common pupil", 100 * p_.Asymmetry));
    }
  } else {
    // Brings both discs to the size they would have at the mean defocus. With 8 mm and 12 mm the
    // scales are 1.25 and 0.8333, so discs of 80 px and 120 px both become 100 px.
    p_.IntraScale = p_.MeanDefocusMm / dzI_;
    p_.ExtraScale = p_.MeanDefocusMm / dzE_;
    p_.ScaleSource = "mechanical defocus";
  }
}

// Diameters against defocus, when both discs were measured.
void TPairSolve::CheckDiscsAgainstDefocus() {
  // The check needs two independent quantities: a mechanical defocus and measured discs. A derived
  // defocus would be compared with the very disc it came from. On this early return both
  // deviations stay NaN, meaning "not checked".
  if (!(p_.MechanicalDefocus && srcDI_ != dmsFrame && srcDE_ != dmsFrame && DE_ > 0)) return;
  // Disc size grows in proportion to defocus, so the two ratios should agree. Discs of 82 px and
  // 120 px at 8 mm and 12 mm give 0.6833 / 0.6667 = 1.025, a deviation of 2.5 %.
  const double ratio = (DI_ / DE_) / (dzI_ / dzE_);
  p_.DiameterRatioDeviation = ratio - 1;
  if (std::fabs(ratio - 1) > o_.DiameterRatioTolerance) {
    p_.Consistent = false;
    AddWarningText(p_.Warnings, Format("D_I/D_E = %.4f does not match l_I/l_E = %.4f (%.1f %%; wrong defocus "
                                       "entry, swapped planes or strong spherical aberration)",
                                       DI_ / DE_, dzI_ / dzE_, 100 * (ratio - 1)));
  }
  // The second check looks at absolute size. An error common to both planes, such as a wrong pixel
  // size, cancels in the ratio above and shows only here. It is left out when the instrument data
  // give no scale.
  const double k = DiscDerivedDefocusMm(instrument_, 1.0);
  if (k > 0) {
    // At 0.1 mm per pixel and a mean defocus of 10 mm, 100 px are expected; a mean disc of 104 px
    // deviates by 4 %.
    const double expected = p_.MeanDefocusMm / k;
    const double deviation = ((DI_ + DE_) / 2) / expected - 1;
    p_.GeometryDeviation = deviation;
    if (std::fabs(deviation) > o_.GeometryTolerance) {
      p_.Consistent = false;
      AddWarningText(p_.Warnings, Format("mean disc %.2f px differs by %.1f %% from l/(F*pixel) = %.2f px (check "
                                         "defocus, F, pixel, binning)",
                                         (DI_ + DE_) / 2, 100 * deviation, expected));
    }
  }
  // Stands after both checks, so the rejection reason can carry both findings. Without the option
  // the pair is solved all the same and only marked as inconsistent.
  if (!p_.Consistent && o_.RejectInconsistentPairs)
    throw EOrvoError("Pair rejected by the diameter/defocus consistency check: " + p_.Warnings);
}

void TPairSolve::ChooseRoad() {
  // With the automatic choice off, the selected model is taken unchecked; Solve refuses an unknown
  // one.
  model_ = o_.Model;
  if (!o_.AutoModelByAsymmetry) {
    p_.ModelChoice = "selected: " + MultiFrameModelText(model_);
  } else if (p_.Asymmetry > o_.AsymmetryThreshold) {
    // Only an asymmetry above the threshold leads here; one equal to it stays with the SOR. The
    // diffraction road receives each plane's own defocus and scale, while the SOR road works with
    // the single effective defocus.
    model_ = mfmDiffraction;
    p_.ModelChoice = Format("auto: asymmetry %.1f %% > %.1f %% -> DM with separate planes and scales",
                            100 * p_.Asymmetry, 100 * o_.AsymmetryThreshold);
  } else {
    model_ = mfmSOR;
    p_.ModelChoice = Format("auto: asymmetry %.1f %% <= %.1f %% -> SOR with effective defocus", 100 * p_.Asymmetry,
                            100 * o_.AsymmetryThreshold);
  }
}

void TPairSolve::MapToCommonPupil() {
  // Begins with the defaults, so options that are not set below keep a defined value.
  TPupilMappingOptions mo = DefaultPupilMappingOptions();
  mo.Method = o_.RegistrationMethod;
  mo.UseRegistration = o_.UseRegistration;
  mo.IntraScale = p_.IntraScale;
  mo.ExtraScale = p_.ExtraScale;
  mo.MaxShiftPx = o_.MaxShiftPx;
  // A negative radius counts as 0.
  mo.SubPixelRadius = std::max<std::int32_t>(0, o_.SubPixelRadius);
  mo.SubPixelStep = o_.SubPixelStep;
  mo.Obstruction = obstruction_;
  MapPairToCommonPupil(p_.PupilMapping, intraImage_, extraImage_, mo);
  p_.Registered = p_.PupilMapping.Registered;
  AddWarningText(p_.Warnings, p_.PupilMapping.Notes);
  // The whole record is copied first and the single fields are set afterwards. The other way
  // round, the copy would overwrite the images, shifts and score of the mapping.
  p_.Registration = p_.PupilMapping.Registration;
  p_.Registration.IntraImage = p_.PupilMapping.IntraImage;
  p_.Registration.ExtraImage = p_.PupilMapping.ExtraImage;
  p_.Registration.ShiftX = p_.PupilMapping.ShiftX;
  p_.Registration.ShiftY = p_.PupilMapping.ShiftY;
  p_.Registration.Score = p_.PupilMapping.Score;
  p_.Registration.CenterMismatch = p_.PupilMapping.CenterMismatch;
}

// The discs after the mapping, and the pair's mask from their mean.
void TPairSolve::MeasureMappedDiscs() {
  const TDoubleImage& intra = p_.PupilMapping.IntraImage;
  const TDoubleImage& extra = p_.PupilMapping.ExtraImage;
  TDiameterSource mapI = dmsUnknown, mapE = dmsUnknown;
  double uncI = 0.0, uncE = 0.0;
  // The scale matters only for an entered diameter, which refers to the recorded frame; a measured
  // one is read from the resampled image. An entry of 80 px with a scale of 1.25 counts as 100 px.
  const double dI = FrameDiscDiameterPx(fi_, intra, mapI, uncI, obstruction_, p_.IntraScale);
  const double dE = FrameDiscDiameterPx(fe_, extra, mapE, uncE, obstruction_, p_.ExtraScale);
  p_.IntraDiameterSource = mapI;
  p_.ExtraDiameterSource = mapE;
  p_.IntraDiameterSigmaPx = uncI;
  p_.ExtraDiameterSigmaPx = uncE;
  p_.MeanDiscPx = (dI + dE) / 2;
  // The record keeps the two single discs as they were before the mapping, whereas MeanDiscPx
  // describes the mapped pair. After a rescaling it need not be the mean of the two.
  p_.IntraDiscPx = DI_;
  p_.ExtraDiscPx = DE_;
  // One measured disc is enough; only two entered diameters make this false.
  p_.DiscMeasured = !(mapI == dmsFrame && mapE == dmsFrame);
  // These two sources mean that the robust fit gave no usable result. An entered diameter is no
  // fallback and brings no warning.
  auto fallback = [](TDiameterSource s) { return s == dmsThresholdEstimate || s == dmsLegacyDiscFit; };
  if (fallback(mapI) || fallback(mapE)) AddWarningText(p_.Warnings, "robust disc fit failed, fallback diameter used");

  // One entered diameter is enough to base the mask on the mean disc instead of the defocus. The
  // mask is built on the INTRA image's size and throws if it does not fit, which rejects the pair.
  BuildPairMask(mask_, intra, radius_, area_,
                PairPupilDiameterPx(p_.MeanDiscPx, instrument_, p_.MeanDefocusMm, p_.MechanicalDefocus,
                                    p_.IntraDiameterSource == dmsFrame || p_.ExtraDiameterSource == dmsFrame),
                obstruction_);
}

// On the pair's effective defocus.
void TPairSolve::Calibrate() {
  // Works on a copy, because the instrument is shared by all pairs while the effective defocus
  // belongs to this one.
  pairInstrument_ = instrument_;
  pairInstrument_.DefocusMm = p_.EffectiveDefocusMm;
  std::string message;
  if (!CalculateRoddierCalibration(pairInstrument_, defocusSign_, radius_, area_, obstruction_, p_.Calibration,
                                   message))
    throw EOrvoError(message);
  // The instrument copy carries a defocus even when it was derived from the discs, so the record
  // has to be told whether it was really specified. This must follow the calculation that fills
  // the calibration.
  p_.Calibration.DefocusSpecified = p_.MechanicalDefocus;
  p_.ModelUsed = model_;
}

// The multi-plane kernel models its planes and is not limited by a low
// defocus.
void TPairSolve::WarnLowDefocusAndCaustics() {
  // The kernel counts only together with the diffraction model: on the SOR road a stored
  // multi-plane setting does not suppress the low-defocus warning.
  const bool multiPlane = RoadOf({model_ == mfmDiffraction, o_.DM.PairKernel}) == rdMultiPlane;
  if (!multiPlane) {
    const std::string low = LowDefocusWarningText(p_.Calibration);
    if (!low.empty()) {
      AddWarningText(p_.Warnings, low);
      // The pair's own warning needs no number, but the note goes into the text of the whole
      // analysis and therefore names the pair, counted from 1.
      notes_.LowDefocus = Format("pair %d: %s", pairIndex_ + 1, low);
    }
  }

  const TDoubleImage& intra = p_.PupilMapping.IntraImage;
  const TDoubleImage& extra = p_.PupilMapping.ExtraImage;
  // The contrast is taken about the middle of each mapped image and with the radius of the pair's
  // mask, so both planes are judged over the same pupil.
  const double extraContrast = DiscCausticContrast(extra, (ImageWidth(extra) - 1) / 2.0,
                                                   (ImageHeight(extra) - 1) / 2.0, radius_, obstruction_);
  const double intraContrast = DiscCausticContrast(intra, (ImageWidth(intra) - 1) / 2.0,
                                                   (ImageHeight(intra) - 1) / 2.0, radius_, obstruction_);
  const std::string caustic = CausticWarningText(intraContrast, extraContrast);
  if (!caustic.empty()) {
    AddWarningText(p_.Warnings, caustic);
    notes_.Caustic = Format("pair %d: %s", pairIndex_ + 1, caustic);
  }
}

void TPairSolve::Solve() {
  // Both roads leave the wavefront, backend, iterations, residual and fallback reason in the
  // record, so the later steps need not know which one ran.
  switch (model_) {
    case mfmSOR:
      SolveOnTheSORRoad();
      break;
    case mfmDiffraction:
      SolveOnTheDMRoad();
      break;
    default:
      throw EOrvoError("Unknown MultiFrame reconstruction model.");
  }
}

void TPairSolve::SolveOnTheSORRoad() {
  p_.Wavefront = ReconstructRoddier(p_.PupilMapping.IntraImage, p_.PupilMapping.ExtraImage, mask_,
                                    p_.Calibration.ScaleNm, o_.Iterations, o_.SORRelaxation, o_.ZernikeOrder,
                                    ModeRemovalsOf(o_), o_.AutoCollimation);
  // The solver leaves its report in these variables, so they are read directly after the call,
  // before another solve can replace them.
  p_.Backend = LastSORBackend.LoadOwn();
  p_.SORIterations = LastSORIterations.LoadOwn();
  p_.SORResidual = LastSORResidual.LoadOwn();
  p_.FallbackReason = LastSORFallbackReason.LoadOwn();
  WarnAboutStrongSpherical();
}

// The SOR road reads strong spherical aberration low; a multi-frame pair has
// no forward refinement to correct it, so the user is told. Judged on the
// wavefront the transport saw (twice the halved one of a double pass).
void TPairSolve::WarnAboutStrongSpherical() {
  const double z40 = SphericalCoefficientNm(p_.Wavefront);
  // A coefficient of -30 nm in an autocollimation map was seen as -60 nm by the transport. The
  // sign is kept.
  const double seen = o_.AutoCollimation ? 2.0 * z40 : z40;
  const std::string text =
      StrongSphericalWarning(seen, PlaneW020Waves(pairInstrument_, p_.EffectiveDefocusMm), pairInstrument_.WavelengthNm,
                             obstruction_, "no forward refinement corrects it here - the diffraction model measures it");
  if (text.empty()) return;
  AddWarningText(p_.Warnings, text);
  notes_.StrongSpherical = Format("pair %d: %s", pairIndex_ + 1, text);
}

void TPairSolve::SolveOnTheDMRoad() {
  // Passes the two planes separately, with their own defocus and scale, in contrast to the SOR
  // road.
  const TAdvancedOptions dm = PairDMOptions(o_, defocusSign_, dzI_, dzE_, p_.IntraScale, p_.ExtraScale);
  // The raw pair as recorded: the EXTRA centre goes back to the unrotated
  // frame.
  double extraX = p_.PupilMapping.ExtraCenterX, extraY = p_.PupilMapping.ExtraCenterY;
  // A turn by 180 degrees maps x to width - 1 - x: in an image 100 px wide, a centre at 60 goes
  // back to 39. The raw images passed below are the unturned ones, so the centre has to match
  // them.
  if (o_.RotateExtra180) {
    extraX = ImageWidth(fe_.Image) - 1 - extraX;
    extraY = ImageHeight(fe_.Image) - 1 - extraY;
  }
  TPairRawImages raw = PairRawImages(fi_.Image, fe_.Image, p_.PupilMapping.IntraCenterX,
                                     p_.PupilMapping.IntraCenterY, extraX, extraY, p_.Calibration.EffectivePixelUm);
  // Gradient correlation is left out, so a pair registered by that method is not passed on as
  // registered about its centres.
  raw.RegisteredAboutCentres = p_.PupilMapping.Registered && p_.PupilMapping.Method != rmGradientCorrelation;
  raw.ExtraTurned = o_.RotateExtra180;
  // Starts from an empty report, so that no field can carry over a value the solve did not set.
  p_.DMDiagnostics = TAdvancedDiagnostics();
  ReconstructPairDiffraction(p_.Wavefront, p_.PupilMapping.IntraImage, p_.PupilMapping.ExtraImage, mask_,
                             pairInstrument_, p_.Calibration, dm, raw, p_.DMDiagnostics);
  const TAdvancedDiagnostics& d = p_.DMDiagnostics;
  p_.Backend = d.BackendText;
  p_.SORIterations = d.SORIterations;
  p_.SORResidual = d.SORResidual;
  p_.FallbackReason = LastSORFallbackReason.LoadOwn();
  // The multi-plane kernel leaves its summary in the report's message.
  const std::string note = RoadOf({true, dm.PairKernel}) == rdMultiPlane ? d.Message : std::string();
  if (!note.empty()) {
    AddWarningText(p_.Warnings, "multi-plane kernel: " + note);
    notes_.Kernel = Format("pair %d, multi-plane kernel: %s", pairIndex_ + 1, note);
  }
  if (d.FastFallback) AddWarningText(p_.Warnings, "DM grid " + d.GridProfileText);
}

void TPairSolve::WarnAboutTheSOR() {
  if (!p_.FallbackReason.empty()) AddWarningText(p_.Warnings, "SOR on CPU: " + p_.FallbackReason);
  // A residual of exactly 0.001 still passes. NaN stands for "no residual" and brings no warning.
  if (!std::isnan(p_.SORResidual) && p_.SORResidual > 0.001)
    AddWarningText(p_.Warnings, "SOR " + SORConvergenceText(p_.SORResidual));
}

// A double pass sees the source at its own focus.
void TPairSolve::CorrectForTheArtificialStar() {
  // Works on the wavefront before TakeFigures reads it, so the figures belong to the corrected
  // map. A distance of 0 or less switches the correction off.
  if (o_.ArtificialStarDistanceM > 0 && !o_.AutoCollimation)
    p_.FiniteDistanceCorrection = ApplyFiniteDistanceCorrection(p_.Wavefront, instrument_,
                                                                o_.ArtificialStarDistanceM, p_.Calibration.DiscRadiusPx);
}

// The figures of the displayed map.
void TPairSolve::TakeFigures() {
  p_.RMSNm = p_.Wavefront.RMSIncluded;
  p_.PVNm = p_.Wavefront.PVIncluded;
  // Takes the RMS stored just above, so the Strehl value belongs to the same map as the RMS shown
  // beside it.
  p_.Strehl = StrehlFromRMS(p_.RMSNm, instrument_.WavelengthNm);
}

// A NaN correlation fails the test.
void TPairSolve::TestCorrelation() {
  // Without registration there is no score to judge, so the pair is accepted with a correlation of
  // 0. That 0 does not mean a failed match.
  if (p_.Registered) {
    p_.Correlation = p_.PupilMapping.Score;
    // A pair refused here has been solved completely: its wavefront stays in the record and Error
    // is not set, unlike a pair that ended in an exception.
    p_.Accepted = o_.MinCorrelation <= p_.Correlation;
    if (!p_.Accepted) p_.RejectionReason = "Correlation below threshold.";
  } else {
    p_.Correlation = 0.0;
    p_.Accepted = true;
  }
}

// Solves one pair; never raises. The notes hold what it found before an
// error too.
TRoddierPairResult SolvePair(const TRoddierFrameArray& frames, const TFramePairIndex& pair, std::int32_t pairIndex,
                             const TRoddierInstrument& instrument, std::int32_t defocusSign,
                             const TMultiFrameOptions& options, double obstruction, const std::string& signCheckText,
                             TPairNotes& notes) {
  TRoddierPairResult p;
  p.IntraIndex = pair.IntraIndex;
  p.ExtraIndex = pair.ExtraIndex;
  p.PairKind = pair.Kind;
  // NaN marks a check that was not made; 0 would read as perfect agreement.
  p.DiameterRatioDeviation = NAN;
  p.GeometryDeviation = NAN;
  p.Consistent = true;
  // Neutral scales that hold unless ChooseKindAndScale replaces them. They are used as factors and
  // as divisors, so they must not start at 0.
  p.IntraScale = 1.0;
  p.ExtraScale = 1.0;
  p.RegistrationMethod = options.RegistrationMethod;
  // An exception ends here and becomes the reason of this pair, so the other pairs go on and
  // nothing is thrown out of the worker that runs the solve.
  try {
    TPairSolve(p, frames, pairIndex, instrument, defocusSign, options, obstruction, notes).Run(signCheckText);
  } catch (const std::exception& e) {
    p.Accepted = false;
    p.RejectionReason = e.what();
    p.Error = true;
  } catch (...) {
    p.Accepted = false;
    p.RejectionReason = "Unknown error.";
    p.Error = true;
  }
  return p;
}

// The pair's notes into the analysis warnings, as if the pairs before it
// had been solved just before.
void AddPairNotes(const TPairNotes& notes, TPairSolveState& state, std::string& analysisWarnings) {
  // The flag is set only by a pair that has such a note. If pair 1 has none and pairs 2 and 3 do,
  // the analysis shows the one of pair 2.
  if (!notes.LowDefocus.empty() && !state.LowDefocusCopied) {
    state.LowDefocusCopied = true;
    AddWarningText(analysisWarnings, notes.LowDefocus);
  }
  if (!notes.Caustic.empty() && !state.CausticCopied) {
    state.CausticCopied = true;
    AddWarningText(analysisWarnings, notes.Caustic);
  }
  if (!notes.StrongSpherical.empty() && !state.StrongSphericalCopied) {
    state.StrongSphericalCopied = true;
    AddWarningText(analysisWarnings, notes.StrongSpherical);
  }
  // Has no flag: the summary differs from pair to pair, so each one is kept.
  if (!notes.Kernel.empty()) AddWarningText(analysisWarnings, notes.Kernel);
}

}  // namespace

TRoddierPairResult SolveFramePair(const TRoddierFrameArray& frames, const TFramePairIndex& pair,
                                  std::int32_t pairIndex, const TRoddierInstrument& instrument,
                                  std::int32_t defocusSign, const TMultiFrameOptions& options, double obstruction,
                                  const std::string& signCheckText, TPairSolveState& state,
                                  std::string& analysisWarnings) {
  // For callers that solve pair by pair. They must pass the same state each time, because it
  // remembers which notes have already been copied.
  TPairNotes notes;
  TRoddierPairResult p =
      SolvePair(frames, pair, pairIndex, instrument, defocusSign, options, obstruction, signCheckText, notes);
  AddPairNotes(notes, state, analysisWarnings);
  return p;
}

TRoddierPairResultArray SolveFramePairs(const TRoddierFrameArray& frames, const TFramePairIndexArray& pairs,
                                        const TRoddierInstrument& instrument, std::int32_t defocusSign,
                                        const TMultiFrameOptions& options, double obstruction,
                                        const std::string& signCheckText, std::string& analysisWarnings) {
  // Sized before the solves start, so each solve writes to its own element and nothing is moved or
  // locked while others run.
  TRoddierPairResultArray results(pairs.size());
  std::vector<TPairNotes> notes(pairs.size());
  // A device solves one pair at a time of its own accord, and its context
  // cache serves one pair after another: the pool only for CPU solves.
  const bool concurrent = RoddierGpuKind() == rgkNone;
  // Touches only results[i] and notes[i]. The analysis warnings are left alone here, because
  // several solves may be running at once.
  auto solve = [&](std::int32_t k) {
    const std::size_t i = static_cast<std::size_t>(k);
    results[i] = SolvePair(frames, pairs[i], k, instrument, defocusSign, options, obstruction, signCheckText, notes[i]);
  };
  if (concurrent)
    ParallelFor(static_cast<std::int32_t>(pairs.size()), solve);
  else
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(pairs.size()); ++k) solve(k);
  // The notes are merged after the last solve and in pair order. The warnings therefore read the
  // same whether the pairs ran side by side or one after another, and whichever finished first.
  TPairSolveState state;
  for (const TPairNotes& n : notes) AddPairNotes(n, state, analysisWarnings);
  return results;
}
