/*
 * Turns the options, statistics and frames of a multi-frame analysis into plain text for display
 * or storage. The figures arrive finished in their structures, apart from small conversions such
 * as a fraction to per cent or a focal ratio. Each section of the protocol is written by its own
 * helper into one shared buffer, and the order of the calls in MultiFrameProtocolText is the order
 * on paper. NaN in a statistics field serves as the mark for "not available": it prints as "n/a"
 * or drops the clause or line that needs it. Tables are written with raw tabs, which
 * TabTablesAligned can afterwards turn into columns of blanks.
 */
#include "MultiFrameTexts.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "OrvoText.h"
#include "PairKernel.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"

namespace {

// Removes trailing characters up to the blank (line breaks, tabs, blanks).
std::string TrimRightText(std::string text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.pop_back();
  // The unsigned cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as
  // negative and be cut from the end of a text.
  return text;
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

// Identifiers of the enumerations as the option list prints them; a value
// outside the enumeration prints as its number.
std::string ModelIdent(TMultiFrameModel v) {
  switch (v) {
    case mfmSOR: return "mfmSOR";
    case mfmDiffraction: return "mfmDiffraction";
  }
  return IntToStr(static_cast<long long>(v));
}

std::string RegistrationIdent(TRegistrationMethod v) {
  switch (v) {
    case rmDiscCentroid: return "rmDiscCentroid";
    case rmDiscEdge: return "rmDiscEdge";
    case rmGradientCorrelation: return "rmGradientCorrelation";
  }
  return IntToStr(static_cast<long long>(v));
}

std::string PairingModeIdent(TPairingMode v) {
  switch (v) {
    case pmSymmetric: return "pmSymmetric";
    case pmAllowAsymmetric: return "pmAllowAsymmetric";
    case pmManual: return "pmManual";
  }
  return IntToStr(static_cast<long long>(v));
}

std::string WeightingIdent(TCombineWeighting v) {
  switch (v) {
    case cwEqual: return "cwEqual";
    case cwResidual: return "cwResidual";
  }
  return IntToStr(static_cast<long long>(v));
}

std::string GroupCombinationIdent(TGroupCombination v) {
  switch (v) {
    case gcAllGroups: return "gcAllGroups";
    case gcConsistentGroupsOnly: return "gcConsistentGroupsOnly";
  }
  return IntToStr(static_cast<long long>(v));
}

std::string GridProfileIdent(TAdvancedGridProfile v) {
  switch (v) {
    case agpPrecise: return "agpPrecise";
    case agpFast: return "agpFast";
  }
  return IntToStr(static_cast<long long>(v));
}

std::string OptimizerIdent(TAdvancedOptimizer v) {
  switch (v) {
    case aoFixedStep: return "aoFixedStep";
    case aoAdaptiveParabolic: return "aoAdaptiveParabolic";
  }
  return IntToStr(static_cast<long long>(v));
}

// "Frame calibration: <note> - frames 1,2,..." per note, in the order in
// which the notes first occur; nothing when no frame was calibrated.
void AddFrameCalibrationLines(std::string& out, const TFrameSummaryArray& frames) {
  struct Group {
    std::string Note;  // as the group's first frame writes it
    std::vector<std::string> Numbers;
  };
  // A vector with a linear search, not a map, because the lines have to keep the order in which
  // the notes first occur.
  std::vector<Group> groups;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Frames without a note form a group of their own, so in a mixed set the reader also sees
    // which frames were left uncalibrated.
    const std::string note = frames[i].CalibrationNote.empty() ? "not calibrated" : frames[i].CalibrationNote;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return SameText(g.Note, note); });
    if (it == groups.end()) {
      groups.push_back({note, {}});
      // push_back may move the storage and invalidate the iterator, so it is taken again from the
      // new end.
      it = groups.end() - 1;
    }
    // Numbered from 1, to agree with the "#" column of the frame table.
    it->Numbers.push_back(IntToStr(static_cast<long long>(i) + 1));
  }
  // A lone "not calibrated" group counts as nothing to report. With a note A on frames 1 and 3 and
  // none on frame 2, two lines result: A with "1,3" and "not calibrated" with "2".
  if (groups.empty() || (groups.size() == 1 && SameText(groups[0].Note, "not calibrated"))) return;
  for (const Group& g : groups) out += "Frame calibration: " + g.Note + " - frames " + JoinStrings(g.Numbers, ",") + "\n";
}

}  // namespace

// The test covers NaN and both infinities. Callers may scale a value before passing it, since NaN
// survives the arithmetic: 100.0 * NaN still prints as "n/a". The result is a string, so it needs
// %s in a format where a plain double would take %.3f.
std::string FixedOrNA(double value, std::int32_t decimals) {
  if (!std::isfinite(value)) return "n/a";
  return FormatFixed(value, decimals);
}

std::string MultiFrameOptionsText(const TMultiFrameOptions& o) {
  std::vector<std::string> lines;
  // Captures the list by reference, so the order of the calls below is the order of the printed
  // lines.
  auto add = [&](const char* key, const std::string& value) { lines.push_back(std::string("  ") + key + " = " + value); };
  auto num = [](double v) { return FloatToStr(v); };
  auto integer = [](std::int32_t v) { return IntToStr(v); };

  add("Model", ModelIdent(o.Model));
  add("Iterations", integer(o.Iterations));
  add("SORRelaxation", num(o.SORRelaxation));
  // This value and the next come from process settings, not from o. They describe the moment the
  // text is built, so the same options can print differently after a setting has changed.
  add("SOROmega", SOROmegaSettingText());
  add("SORDiscEdge", SOREdgeSettingText());
  add("ZernikeOrder", integer(o.ZernikeOrder));
  add("RotateExtra180", BoolToStr(o.RotateExtra180));
  add("UseRegistration", BoolToStr(o.UseRegistration));
  add("RegistrationMethod", RegistrationIdent(o.RegistrationMethod));
  add("MaxShiftPx", integer(o.MaxShiftPx));
  add("SubPixelStep", num(o.SubPixelStep));
  add("SubPixelRadius", integer(o.SubPixelRadius));
  add("AutoCollimation", BoolToStr(o.AutoCollimation));
  add("ArtificialStarDistanceM", num(o.ArtificialStarDistanceM));
  // Five flags share one line, and their order has to follow the order of the names in the key.
  // DefaultMultiFrameOptions gives true, true, true, false, false.
  add("RemoveTilt / Defocus / Coma / Astigmatism / Spherical",
      JoinStrings({BoolToStr(o.RemoveTilt), BoolToStr(o.RemoveDefocus), BoolToStr(o.RemoveComa),
                   BoolToStr(o.RemoveAstigmatism), BoolToStr(o.RemoveSpherical)},
                  " / "));
  add("PairingMode", PairingModeIdent(o.PairingMode));
  add("PairingToleranceMm", num(o.PairingToleranceMm));
  add("MaxAsymmetry", num(o.MaxAsymmetry));
  add("ScaleToCommonPupil", BoolToStr(o.ScaleToCommonPupil));
  add("DiameterRatioTolerance", num(o.DiameterRatioTolerance));
  add("GeometryTolerance", num(o.GeometryTolerance));
  add("RejectInconsistentPairs", BoolToStr(o.RejectInconsistentPairs));
  add("AutoModelByAsymmetry", BoolToStr(o.AutoModelByAsymmetry));
  add("AsymmetryThreshold", num(o.AsymmetryThreshold));
  add("MinCorrelation", num(o.MinCorrelation));
  add("RobustSigmaLimit", num(o.RobustSigmaLimit));
  add("RobustMinRelativeDeviation", num(o.RobustMinRelativeDeviation));
  add("UseMedian", BoolToStr(o.UseMedian));
  add("CombineWeighting", WeightingIdent(o.CombineWeighting));
  add("GroupCombination", GroupCombinationIdent(o.GroupCombination));
  add("GroupDriftToleranceNm", num(o.GroupDriftToleranceNm) + " (0 = lambda/100)");
  // Decided by the model chosen in the options alone. With mfmSOR these lines stay out even when
  // AutoModelByAsymmetry is set.
  if (o.Model == mfmDiffraction) {
    add("DM.GridSize", integer(o.DM.GridSize) + " (0 = automatic)");
    add("DM.GridProfile", GridProfileIdent(o.DM.GridProfile));
    add("DM.Optimizer", OptimizerIdent(o.DM.Optimizer));
    add("DM.PairKernel", PairKernelText(o.DM.PairKernel));
    // The printed key differs from the field name here and for DM.IncludeDefocus, which prints
    // OptimizeDefocus; a search for the key will not find the field.
    add("DM.MaxPasses", integer(o.DM.DMPasses));
    add("DM.InitialStepNm / MinStepNm", num(o.DM.InitialStepNm) + " / " + num(o.DM.MinStepNm));
    add("DM.IncludeDefocus", BoolToStr(o.DM.OptimizeDefocus));
  }
  add("CUDA context reuse (P3.1)", BoolToStr(AdvancedCudaContextReuseEnabled()));
  // A two-way choice: a requested precision other than rgpFP64 is printed as FP32.
  add("GPU precision (setting)", RoddierGpuRequestedPrecision() == rgpFP64 ? "FP64" : "FP32");
  add("Compute mode used", RoddierGpuStatusText());
  return TrimRightText(JoinStrings(lines, "\n"));
}

// Builds a fixed core with the figures that are printed for every analysis, then appends clauses
// that start with "; " where their condition holds. A new optional clause should bring its own
// separator in the same way.
std::string MultiFrameStatisticsText(const TMultiFrameStatistics& s) {
  // Mean and minimum say nothing without a registered pair, so the whole clause is prepared
  // beforehand and enters the main format as a single %s.
  const std::string correlation =
      s.RegisteredPairs < 1 ? std::string("correlation n/a (no registered pair)")
                            : Format("correlation mean %.4f, min %.4f (%d registered)", s.MeanCorrelation,
                                     s.MinCorrelation, s.RegisteredPairs);
  // The arguments are matched to the placeholders by position, so a figure added to the text needs
  // its argument at the same place in the list. Figures passed through FixedOrNA use %s, and a
  // literal per cent sign is written as %%.
  std::string text = Format(
      "Model: %s; pairs: %d used / %d total; combined map: RMS %.3f nm, PV %.3f nm, Strehl %.5f (removed: %s; %s); "
      "pair RMS mean %.3f +/- %.3f nm (SEM %.3f nm, 95%% CI +/- %s nm, t = %s); pair PV mean %.3f +/- %.3f nm; "
      "map repeatability (leave-one-out) %s nm RMS; |defocus| %.6f +/- %.6f mm; disc %.2f +/- %.2f px; "
      "reference radius %.2f px; %s",
      MultiFrameModelText(s.Model), s.PairsAccepted, s.PairsFormed, s.CombinedRMSNm, s.CombinedPVNm,
      s.CombinedStrehl, s.RemovedModes, s.AutocollimationNote, s.MeanRMSNm, s.StdDevRMSNm, s.StdErrRMSNm,
      FixedOrNA(s.HalfWidth95RMSNm, 3), FixedOrNA(s.StudentT, 3), s.MeanPVNm, s.StdDevPVNm,
      FixedOrNA(s.RepeatabilityNm, 3), s.MeanDefocusMm, s.StdDevDefocusMm, s.MeanDiscPx, s.StdDevDiscPx,
      s.ReferenceRadiusPx, correlation);
  // NaN in the half width means that no interval exists, and then the noise-corrected value is
  // left out with it.
  if (!std::isnan(s.RMSHalfWidth95Nm))
    text += Format("; combined RMS 95%% CI +/- %s nm, corrected for noise %s nm", FixedOrNA(s.RMSHalfWidth95Nm, 3),
                   FixedOrNA(s.NoiseCorrectedRMSNm, 3));
  if (s.NonMechanicalPairs > 0) text += Format("; defocus derived from disc in %d pair(s)", s.NonMechanicalPairs);
  if (s.AsymmetricPairs > 0) text += Format("; asymmetric pairs: %d", s.AsymmetricPairs);
  if (s.DefocusGroupCount > 1) text += Format("; defocus groups: %d", s.DefocusGroupCount);
  if (!s.UnpairedFrames.empty()) text += Format("; unpaired frames: %d", s.UnpairedFrames.size());
  if (!s.Backends.empty()) text += "; backend: " + s.Backends;
  if (!s.Warnings.empty()) text += "; warnings: " + s.Warnings;
  return TrimRightText(std::move(text));
}

std::string PairingPreviewText(const TRoddierFrameArray& frames, const TRoddierInstrument& instrument,
                               const TMultiFrameOptions& options, double obstruction) {
  std::vector<std::string> lines;
  // Asymmetries are stored as fractions and printed in per cent: a limit of 0.5 appears as 50.0 %,
  // a threshold of 0.3 as 30.0 %. The threshold is mentioned only when the automatic choice of the
  // model is on.
  lines.push_back(Format(
      "Pairing preview (no reconstruction): mode %s, tolerance %.4f mm, max asymmetry %.1f %%, model %s%s",
      PairingModeText(options.PairingMode), options.PairingToleranceMm, 100.0 * options.MaxAsymmetry,
      MultiFrameModelText(options.Model),
      options.AutoModelByAsymmetry ? Format(" (DM above %.1f %% asymmetry)", 100.0 * options.AsymmetryThreshold)
                                   : std::string()));
  const std::string signs = CheckDefocusSigns(frames);
  if (!signs.empty()) lines.push_back("Sign check: " + signs);

  TFramePairIndexArray pairs;
  TUnpairedFrameArray unpaired;
  std::string warnings;
  // Fills pairs, unpaired and warnings, which the rest of the function prints. The indices in them
  // refer to positions in frames, so the same array has to be used for the lookups below.
  PairFrames(frames, instrument, options, pairs, unpaired, warnings, obstruction);
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    const TFramePairIndex& pair = pairs[p];
    // The entered magnitudes only: what the instrument or a disc would give
    // is decided by the analysis itself.
    const double a = frames[pair.IntraIndex].DefocusMm;
    const double b = frames[pair.ExtraIndex].DefocusMm;
    const std::string intra = FrameLabel(frames, pair.IntraIndex);
    const std::string extra = FrameLabel(frames, pair.ExtraIndex);
    // Written as a negated comparison so that NaN also takes this branch; a <= 0.0 would let it
    // through. It also keeps the division below away from zero. The asymmetry is the difference
    // relative to the mean: 10 mm and 12 mm give 2 * 100 / 11 = 18.18 %.
    if (!(a > 0.0) || !(b > 0.0))
      lines.push_back(Format("  pair %d: %s + %s; defocus resolved during the analysis, %s", p + 1, intra, extra,
                             PairKindText(pair.Kind)));
    else
      lines.push_back(Format("  pair %d: %s + %s; |dz| %.4f / %.4f mm, asymmetry %.2f %%, %s", p + 1, intra, extra, a,
                             b, std::fabs(b - a) * 100.0 / ((a + b) / 2.0), PairKindText(pair.Kind)));
  }
  if (pairs.empty()) lines.push_back("  no pair can be formed");
  if (!unpaired.empty())
    lines.push_back(Format("Unpaired (%d): %s", unpaired.size(), UnpairedFramesText(frames, unpaired)));
  if (!warnings.empty()) lines.push_back("Warnings: " + warnings);
  return TrimRightText(JoinStrings(lines, "\n"));
}

namespace {

// The protocol as it is written, a line at a time.
struct TProtocolText {
  std::string Text;
  // Adds the line feed itself, so a block of several lines should come in without one at its end,
  // or an empty line appears. Line("") writes the blank line between sections.
  void Line(const std::string& text) { Text += text + "\n"; }
};

void AddHeader(TProtocolText& out, const TMultiFrameStatistics& s) {
  const TRoddierInstrument& ins = s.Instrument;
  out.Line("MULTIFRAME PROTOCOL");
  out.Line(s.ProgramVersion.empty() ? std::string("Program version: (not set)")
                                    : "Program version: " + s.ProgramVersion);
  out.Line("Analysis time: " + s.AnalysisTime);
  out.Line("Backend(s): " + s.Backends);
  if (!s.GpuFallbackReason.empty()) out.Line("GPU not used (every pair): " + s.GpuFallbackReason);
  // Widening the first operand makes the sum 64 bits wide before it is compared. Without any
  // context created or reused the line is left out.
  if (static_cast<long long>(s.GpuContextsCreated) + s.GpuContextsReused > 0)
    out.Line(Format("CUDA DM contexts: %d created, %d reused (P3.1; disable with RODDIER_CUDA_NO_CONTEXT_REUSE=1)",
                    s.GpuContextsCreated, s.GpuContextsReused));
  // Used as divisor only; the aperture itself is printed as entered. An aperture of 200 mm with a
  // focal length of 1000 mm gives f/5.0000, while an aperture of 0 gives a huge ratio instead of a
  // division by zero.
  const double aperture = ins.ApertureMm < 1e-12 ? 1e-12 : ins.ApertureMm;
  out.Line(
      Format("Instrument: aperture %.4f mm, focal length %.4f mm (f/%.4f), pixel %.4f um, binning %.3f, "
             "wavelength %.3f nm, instrument defocus %.6f mm",
             ins.ApertureMm, ins.FocalLengthMm, ins.FocalLengthMm / aperture, ins.PixelSizeUm, ins.Binning,
             ins.WavelengthNm, ins.DefocusMm));
  out.Line(Format("Default disc diameter %.3f px (0 = measured), obstruction %.4f, defocus sign %d", s.DefaultDiscPx,
                  s.Obstruction, s.DefocusSign));
  out.Line("Options:");
  // The option text has no line feed at its end, so Line closes its last row.
  out.Line(MultiFrameOptionsText(s.Options));
}

void AddFrames(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Frames (as entered):");
  // Nine headings for the nine tab-separated cells of the row format below. A column has to be
  // added in both places, otherwise the headings shift against the values.
  out.Line("  #\tkind\tused\tsigned dz [mm]\t|dz| [mm]\tdisc [px]\tmeasured disc [px]\tpair id\tfile");
  for (std::size_t i = 0; i < s.FrameSummaries.size(); ++i) {
    const TFrameSummary& f = s.FrameSummaries[i];
    out.Line(Format("  %d\t%s\t%s\t%.6f\t%.6f\t%.3f\t%.3f\t%d\t%s", i + 1, FrameKindText(f.Kind), YesNo(f.Enabled),
                    f.SignedDefocusMm, f.DefocusMm, f.DiscDiameterPx, f.MeasuredDiscPx, f.PairNumber, f.FileName));
  }
  // Goes straight to the buffer because the helper ends its lines itself and may write none at
  // all.
  AddFrameCalibrationLines(out.Text, s.FrameSummaries);
}

void AddPairGeometry(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Pairs - geometry and source (P3.4):");
  // Fourteen headings for fourteen cells. A value and its source share a cell, as in "10.000000
  // (frame)", and so do the backend and the remark about a reused context, which is why the row
  // holds more placeholders than cells.
  out.Line(
      "  pair\tkind\tmodel\tdz_I [mm] (source)\tdz_E [mm] (source)\tasym.\tD_I [px] (source)\tD_E [px] "
      "(source)\ts_I\ts_E\tscale source\tSOR it.\tSOR residual\tbackend");
  // Every pair gets a row, rejected ones included. The SOR residual is written with an exponent,
  // since a small value would show as zeros with fixed decimals.
  for (const TPairSummary& p : s.PairSummaries)
    out.Line(Format("  %s\t%s\t%s\t%.6f (%s)\t%.6f (%s)\t%.4f\t%.3f (%s)\t%.3f (%s)\t%.6f\t%.6f\t%s\t%d\t%s\t%s%s",
                    p.Label, PairKindText(p.PairKind), MultiFrameModelText(p.ModelUsed), p.IntraDefocusMm,
                    DefocusSourceText(p.IntraDefocusSource), p.ExtraDefocusMm, DefocusSourceText(p.ExtraDefocusSource),
                    p.Asymmetry, p.IntraDiscPx, DiameterSourceText(p.IntraDiameterSource), p.ExtraDiscPx,
                    DiameterSourceText(p.ExtraDiameterSource), p.IntraScale, p.ExtraScale, p.ScaleSource,
                    p.SORIterations, FloatToStrF(p.SORResidual, TFloatFormat::ffExponent, 3, 2), p.Backend,
                    p.ContextReused ? " (context reused)" : ""));
  // Holds back the heading until the first pair with a scale report turns up, so no heading stands
  // alone when none of the pairs has one.
  bool scaleHeading = false;
  for (const TPairSummary& p : s.PairSummaries) {
    if (p.ScaleReport.empty()) continue;
    if (!scaleHeading) out.Line("Pairs - scales of the DM reconstruction (HiResolution stage 1):");
    scaleHeading = true;
    out.Line("  " + p.Label + ":");
    // The report may end in line breaks of its own; trimming them leaves exactly the one that Line
    // adds.
    out.Line(TrimRightText(p.ScaleReport));
  }
  out.Line("");
}

void AddModelSummary(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line(Format("Model: %s; pairs used %d of %d; defocus groups %d", MultiFrameModelText(s.Model), s.PairsAccepted,
                  s.PairsFormed, s.DefocusGroups.size()));
  out.Line("");
}

// Reports the map built from the combined coefficients, first the figures that are printed for
// every analysis, then those that depend on enough pairs or on a measured edge ellipticity. The
// values are printed as stored in s; none of the uncertainties is calculated here.
void AddMainResult(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Main result (P2.5, P2.8) - combined map");
  out.Line("  Definition: Zernike coefficients of the accepted pairs combined (" + s.CombinationMethod +
           "); maps synthesised from them on the reference grid.");
  // UncoveredFraction is a fraction of 1: 0.0125 prints as 1.25 %, and NaN as "n/a %".
  out.Line(
      Format("  Reference grid %d x %d px, pupil radius %.3f px (median of the pairs); mask pixels not covered by all "
             "pairs (raw map): %s %%",
             s.ReferenceWidth, s.ReferenceHeight, s.ReferenceRadiusPx, FixedOrNA(100.0 * s.UncoveredFraction, 2)));
  out.Line("  Wavefront: " + s.AutocollimationNote);
  out.Line("  Removed modes: " + s.RemovedModes);
  // The Strehl value is taken from s; the formula in the label only tells the reader its
  // definition. By that formula an RMS of 20 nm at 550 nm corresponds to 0.94914.
  out.Line(Format("  RMS %.3f nm, PV %.3f nm, Strehl (exp(-(2 pi RMS/lambda)^2)) %.5f", s.CombinedRMSNm, s.CombinedPVNm,
                  s.CombinedStrehl));
  // One NaN test decides for the whole group of uncertainty lines. Single figures in the other
  // branch still go through FixedOrNA, so each of them can be missing on its own.
  if (std::isnan(s.NoiseBiasNm2)) {
    out.Line("  Uncertainty of the RMS and noise correction: not available (needs at least 2 pairs)");
  } else {
    out.Line(Format("  Uncertainty of the RMS (from the scatter of the pairs): +/- %s nm (1 sigma), 95 %% CI +/- %s nm",
                    FixedOrNA(s.RMSUncertaintyNm, 3), FixedOrNA(s.RMSHalfWidth95Nm, 3)));
    out.Line(
        Format("  Noise bias: random coefficient errors raise the RMS quadratically (sum SEM^2 = %s nm^2); RMS "
               "corrected for noise %s nm",
               FixedOrNA(s.NoiseBiasNm2, 3), FixedOrNA(s.NoiseCorrectedRMSNm, 3)));
    // rfind with position 0 is a prefix test: it matches a method text that begins with "weighted
    // median", not one that holds the words further on. The factor pi/2 is the known loss of
    // efficiency of the median against the mean for normally distributed errors.
    out.Line(std::string("    (estimate: uncorrelated random errors between the pairs") +
             (s.CombinationMethod.rfind("weighted median", 0) == 0 ? "; weighted median: SEM^2 x pi/2" : "") +
             "; systematic errors of the method repeat and are not removed)");
  }
  // The uncertainty clause disappears when its value is NaN, while the astigmatism itself stays.
  // The last argument is a constant 0.1, the same for every analysis, and not a figure from s.
  if (!std::isnan(s.EdgeEllipticityPx))
    out.Line(Format(
        "  Astigmatism %s nm%s = differential edge ellipticity %s px between INTRA and EXTRA (edge "
        "systematics ~%.1f px)",
        FixedOrNA(s.AstigmatismNm, 2),
        std::isnan(s.AstigmatismUncertaintyNm) ? std::string()
                                               : " +/- " + FixedOrNA(s.AstigmatismUncertaintyNm, 2) + " (1 sigma)",
        FixedOrNA(s.EdgeEllipticityPx, 3), 0.1));
  if (!s.MeasurementAdvice.empty()) {
    out.Line("  Measurement advice:");
    out.Line(TrimRightText(s.MeasurementAdvice));
  }
  out.Line(Format("  Same map with only piston, tilt and defocus removed: RMS %.3f nm, Strehl %.5f",
                  s.LowOrderRemovedRMSNm, s.LowOrderRemovedStrehl));
  out.Line(Format("  Raw modal map (all modes except piston): RMS %.3f nm, PV %.3f nm", s.FullFitRMSNm, s.FullFitPVNm));
  out.Line("");
}

void AddPairFigures(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Pairs (descriptive, P2.5/P2.6)");
  // The degrees of freedom are the accepted pairs less one, held at 0 when no pair was accepted.
  // Five pairs give t(0.975, 4), which is about 2.776.
  out.Line(Format(
      "  Mean of the pair RMS values %.3f nm, SD %.3f nm, SEM %.3f nm, 95 %% CI +/- %s nm (Student t(0.975, "
      "%d) = %s)",
      s.MeanRMSNm, s.StdDevRMSNm, s.StdErrRMSNm, FixedOrNA(s.HalfWidth95RMSNm, 3),
      s.PairsAccepted > 0 ? s.PairsAccepted - 1 : 0, FixedOrNA(s.StudentT, 3)));
  // Combining the coefficients lets opposite errors cancel, averaging the RMS values does not. Two
  // equally weighted pairs that differ only in the sign of one 10 nm term have a mean RMS of 10
  // nm, but a combined map of 0 nm.
  out.Line("  Note: the mean of the pair RMS values is not the RMS of the combined map.");
  // The correction is a difference of squares: a mean RMS^2 of 625 nm^2 with a bias of 225 nm^2
  // leaves sqrt(400) = 20 nm.
  if (!std::isnan(s.PairNoiseBiasNm2))
    out.Line(
        Format("  Single-pair noise bias sum SD^2 = %s nm^2; pair RMS corrected for noise sqrt(mean RMS^2 - sum "
               "SD^2) = %s nm",
               FixedOrNA(s.PairNoiseBiasNm2, 3), FixedOrNA(s.PairNoiseCorrectedRMSNm, 3)));
  out.Line(Format("  Mean pair Strehl %.5f +/- %.5f; mean pair PV %.3f nm", s.MeanStrehl, s.StdDevStrehl, s.MeanPVNm));
  out.Line("  Effective number of pairs (weights) " + FixedOrNA(s.EffectivePairs, 2));
  out.Line("");
}

void AddRepeatability(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Repeatability (P2.7)");
  out.Line(
      Format("  Single-pair map repeatability (leave-one-out) %s nm RMS; uncertainty of the combined map %s nm RMS",
             FixedOrNA(s.RepeatabilityNm, 3), FixedOrNA(s.CombinedMapUncertaintyNm, 3)));
  out.Line("  Pair\tgroup\tused\tweight\tRMS [nm]\tLOO [nm]\tdev. from combined [nm]\treason");
  // Rejected pairs stay in the table with their reason. Weight and deviations may be undefined for
  // a pair and then read "n/a", whereas the RMS is printed as a plain number.
  for (const TPairSummary& p : s.PairSummaries)
    out.Line(Format("  %s\t%d\t%s\t%s\t%.3f\t%s\t%s\t%s", p.Label, p.Group, YesNo(p.Accepted), FixedOrNA(p.Weight, 4),
                    p.RMSNm, FixedOrNA(p.LeaveOneOutDeviationNm, 3), FixedOrNA(p.DeviationFromCombinedNm, 3),
                    p.RejectionReason));
  out.Line("");
}

void AddResidualDetail(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Detail beyond the fitted order and basis consistency (HiResolution stage 9)");
  out.Line(
      "  Combination: Zernike coefficients = weighted combination of the pair coefficients; raw dense map = weighted "
      "mean of the pair raw maps");
  out.Line(
      "  sampled on the reference grid (one bilinear interpolation per pair after the bicubic registration "
      "resampling).");
  // The three figures are meant to be compared. Uncorrelated residuals shrink with the square root
  // of the number of equally weighted pairs: four pairs of 8 nm let 4 nm be expected. A mean map
  // that stays near 8 nm therefore points to detail that repeats.
  out.Line(
      Format("  Residual (raw - fitted modes): pair RMS %s nm (quadratic mean), weighted mean residual map RMS %s nm, "
             "expected for uncorrelated residuals %s nm",
             FixedOrNA(s.ResidualQuadraticMeanNm, 3), FixedOrNA(s.MeanResidualMapRMSNm, 3),
             FixedOrNA(s.UncorrelatedResidualRMSNm, 3)));
  out.Line(
      Format("  Mean pairwise correlation of the residual maps %s (0 = not repeatable noise, 1 = the same detail in "
             "every pair)",
             FixedOrNA(s.MeanResidualCorrelation, 3)));
  out.Line(
      "  Accept detail beyond the Zernike order only if it repeats (correlation well above 0, combined residual "
      "clearly above the uncorrelated value).");
  out.Line(
      "  Repeatability excludes noise, not systematic errors of the method (TIE/SOR, edge, registration): those "
      "repeat as well,");
  out.Line(
      "  so a repeatable residual is a candidate optical detail, not a proof - compare with other defocus distances "
      "/ rotations of the optics.");
  out.Line(
      Format("  Basis consistency: fit of the combined raw map on the reference mask vs combined coefficients (modes "
             "in RMS): max |dZ| %s nm (%s)",
             FixedOrNA(s.BasisConsistencyNm, 3), s.BasisConsistencyMode));
  out.Line(
      "  (each pair coefficient comes from the orthonormal basis of its own mask; a single defocus model of several "
      "planes is not used)");
  out.Line("");
}

void AddDefocusGroups(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Defocus groups (P2.1, P2.2)");
  for (const TDefocusGroupStatistics& g : s.DefocusGroups)
    out.Line(
        Format("  group %d: |dz| %.4f mm, pairs %d, used %d, RMS mean %.3f nm, median %.3f nm, SD %.3f nm, "
               "combined: %s",
               g.Group, g.MeanDefocusMm, g.PairCount, g.AcceptedCount, g.MeanRMSNm, g.MedianRMSNm, g.StdDevRMSNm,
               YesNo(g.Combined)));
  // Drift compares groups with each other, so with a single group the test and its rows are left
  // out.
  if (s.DefocusGroups.size() > 1) {
    out.Line(Format("  Drift test (tolerance %.2f nm, chi^2 95 %%): %s", s.DriftToleranceNm, s.DriftText));
    for (const TCoefficientStatistics& c : s.Coefficients) {
      // Coefficients outside the drift test get no row here; they still appear in the coefficient
      // table.
      if (!c.DriftTested) continue;
      std::string row = Format("    Z(%d,%d) %s: group spread %.3f nm", c.N, c.M, c.Name, c.GroupSpread);
      // Without scatter inside the groups there is no scale for chi^2, so the row gives the spread
      // alone.
      row += std::isnan(c.DriftChiSquare) ? std::string(", chi^2 n/a (no within-group scatter)")
                                          : Format(", chi^2 %.2f / %.2f", c.DriftChiSquare, c.DriftChiSquareLimit);
      // Taken from the stored decision, not derived again from the rounded numbers in the row.
      if (c.DriftFound) row += "  DRIFT";
      out.Line(row);
    }
  }
  out.Line("");
}

void AddCoefficients(TProtocolText& out, const TMultiFrameStatistics& s) {
  out.Line("Coefficients [nm] (P2.4, P2.6)");
  out.Line("  n\tm\tname\tcombined\tmean (w)\tSD\tSEM\t95% CI\tmedian\tpairs");
  for (const TCoefficientStatistics& c : s.Coefficients)
    out.Line(Format("  %d\t%d\t%s\t%.3f\t%.3f\t%.3f\t%.3f\t%s\t%.3f\t%d", c.N, c.M, c.Name, c.Combined, c.Mean,
                    c.StdDev, c.StdError, FixedOrNA(c.HalfWidth95, 3), c.Median, c.Count));
  // The warnings close the protocol. The blank line is written only together with them, so a
  // protocol without warnings ends directly after the table.
  if (!s.Warnings.empty()) {
    out.Line("");
    out.Line("Warnings: " + s.Warnings);
  }
}

}  // namespace

// The helpers share nothing but the buffer and s, so a section can be moved by moving its call.
// Those from AddPairGeometry to AddDefocusGroups end with a blank line; the header and the frame
// table do not, and the text after them follows directly. The tabs stay in the result.
std::string MultiFrameProtocolText(const TMultiFrameStatistics& s) {
  TProtocolText out;
  AddHeader(out, s);
  AddFrames(out, s);
  AddPairGeometry(out, s);
  AddModelSummary(out, s);
  AddMainResult(out, s);
  AddPairFigures(out, s);
  AddRepeatability(out, s);
  AddResidualDetail(out, s);
  AddDefocusGroups(out, s);
  AddCoefficients(out, s);
  return out.Text;
}

namespace {

// Characters of a UTF-8 text (a file name may hold more than ASCII).
std::size_t DisplayLength(const std::string& text) {
  // Bytes of the form 10xxxxxx continue a character and are skipped, so the two bytes 0xC3 0xA9
  // count as one. Each code point counts as one column, whatever width a font gives it.
  std::size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Keeps empty parts: n separators give n + 1 parts, "a,,b" split at the comma gives "a", "" and
// "b", and an empty text gives one empty part. TabTablesAligned relies on this to keep blank lines
// and empty cells.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, from)) {
    parts.push_back(text.substr(from, at - from));
    from = at + 1;
  }
  parts.push_back(text.substr(from));
  return parts;
}

// Two passes are needed, because the width of a column is known only after every row has been
// measured.
void AppendAlignedBlock(std::vector<std::string>& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& cells : rows)
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // Rows may have different numbers of cells. As c rises by one at a time, adding a single
      // entry is enough to make widths[c] valid.
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], DisplayLength(cells[c]));
    }
  for (const auto& cells : rows) {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      line += cells[c];
      // The width is at least the length of every cell in its column, so the unsigned subtraction
      // cannot wrap. A cell of 4 characters in a column of width 10 gets 10 - 4 + 2 = 8 blanks.
      // The last cell of a row needs no padding.
      if (c + 1 < cells.size()) line += std::string(widths[c] - DisplayLength(cells[c]) + 2, ' ');
    }
    // Empty cells at the end of a row leave the padding of the cells before them, which is removed
    // here. Blanks at the start, the indent of the tables, are kept.
    out.push_back(TrimRightText(line));
  }
}

}  // namespace

std::string TabTablesAligned(const std::string& text) {
  std::vector<std::string> out;
  std::vector<std::vector<std::string>> block;
  // Does nothing for an empty block, so it may be called before every line without a tab.
  const auto flush = [&] {
    if (!block.empty()) AppendAlignedBlock(out, block);
    block.clear();
  };
  for (const std::string& line : SplitAt(text, '\n')) {
    if (line.find('\t') != std::string::npos) {
      block.push_back(SplitAt(line, '\t'));
      continue;
    }
    // The collected table has to go out before the current line, or the two would change places.
    flush();
    out.push_back(line);
  }
  // Writes a table that reaches to the end of the text, with no untabbed line after it to trigger
  // the output.
  flush();
  // A line feed at the end of the input survives: the split yields a last empty line, and joining
  // puts the line feed back before it.
  return JoinStrings(out, "\n");
}
