// Texts of the multi-frame analysis: the protocol, the option list, the
// summary line and the pairing preview, from hand-filled records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>

#include "GeometricPair.h"
#include "MultiFrameTexts.h"
#include "OrvoText.h"
#include "PairKernel.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

// Marks a figure that one pair cannot supply, such as a confidence half-width. The expected texts
// show "n/a" in its place, so a record has to set it explicitly: a spread left at its default
// prints as 0.000 instead.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Counts occurrences that do not overlap, because the search resumes behind the whole match: "aa"
// is found twice in "aaaa". The part must not be empty, since the position would then never
// advance. An empty text gives 0.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Gives each test the forced CPU setting and puts the process-wide state back afterwards, so tests
// that switch to the comma locale need no cleanup of their own.
class MultiFrameTexts : public ::testing::Test {
 protected:
  // The GPU lines of the option list must not depend on a library on the
  // test machine.
  void SetUp() override { setenv("RODDIER_FORCE_CPU", "1", 1); }
  // Runs after a failed assertion too, so neither the locale nor the variable reaches the next
  // test. The variable is removed, not set back to a value it may have had before.
  void TearDown() override {
    UseClassicLocale();
    unsetenv("RODDIER_FORCE_CPU");
  }
};

// The option lines that come from the process's settings.
std::string SettingLines() {
  // Asks the same settings functions at the moment of the call, so the expectation follows the
  // machine and its environment. Build it under the same settings as the text it is compared with.
  // The last line has no line break; whoever appends more must add one.
  return std::string("  CUDA context reuse (P3.1) = ") + BoolToStr(AdvancedCudaContextReuseEnabled()) +
         "\n  GPU precision (setting) = " + (RoddierGpuRequestedPrecision() == rgpFP64 ? "FP64" : "FP32") +
         "\n  Compute mode used = " + RoddierGpuStatusText();
}

// The default list is kept in two pieces because the omega and disc edge lines, which stand
// between them, come from settings and cannot be written as constants.
const char* const kDefaultOptionLines =
    "  Model = mfmSOR\n"
    "  Iterations = 2500\n"
    "  SORRelaxation = 1.65\n";
// Ends with a line break because the setting lines follow directly, or the DM lines when the
// diffraction model is chosen. A new option belongs here at the position where the option list
// writes it, since the comparison covers the complete text.
const char* const kDefaultOptionLinesAfterSOR =
    "  ZernikeOrder = 8\n"
    "  RotateExtra180 = True\n"
    "  UseRegistration = True\n"
    "  RegistrationMethod = rmDiscCentroid\n"
    "  MaxShiftPx = 40\n"
    "  SubPixelStep = 0.05\n"
    "  SubPixelRadius = 1\n"
    "  AutoCollimation = False\n"
    "  ArtificialStarDistanceM = 0\n"
    "  RemoveTilt / Defocus / Coma / Astigmatism / Spherical = True / True / True / False / False\n"
    "  PairingMode = pmSymmetric\n"
    "  PairingToleranceMm = 0.05\n"
    "  MaxAsymmetry = 0.5\n"
    "  ScaleToCommonPupil = True\n"
    "  DiameterRatioTolerance = 0.1\n"
    "  GeometryTolerance = 0.05\n"
    "  RejectInconsistentPairs = False\n"
    "  AutoModelByAsymmetry = False\n"
    "  AsymmetryThreshold = 0.3\n"
    "  MinCorrelation = -1\n"
    "  RobustSigmaLimit = 3.5\n"
    "  RobustMinRelativeDeviation = 0.25\n"
    "  UseMedian = True\n"
    "  CombineWeighting = cwResidual\n"
    "  GroupCombination = gcConsistentGroupsOnly\n"
    "  GroupDriftToleranceNm = 0 (0 = lambda/100)\n";

std::string DefaultOptionsText() {
  // Joins the pieces in the order of the option list: model lines, the two SOR settings, the
  // remaining defaults, then the process settings. The result ends without a line break, so the
  // protocol test adds its own before the frame table.
  return std::string(kDefaultOptionLines) + "  SOROmega = " + SOROmegaSettingText() +
         "\n  SORDiscEdge = " + SOREdgeSettingText() + "\n" + kDefaultOptionLinesAfterSOR + SettingLines();
}

TEST_F(MultiFrameTexts, OptionListOfTheDefaultsAndOfTheDMRoad) {
  // With a decimal comma active, the expected 1.65 and 0.05 still carry a point. The number
  // formatting must therefore not depend on the global locale.
  UseCommaLocale();
  TMultiFrameOptions options = DefaultMultiFrameOptions();
  EXPECT_EQ(MultiFrameOptionsText(options), DefaultOptionsText());

  // Choosing the diffraction model is what brings in the DM lines. They go between the group drift
  // line and the process settings, which the long search text below checks as one continuous
  // block.
  options.Model = mfmDiffraction;
  options.DM.GridSize = 256;
  options.DM.GridProfile = agpFast;
  options.DM.Optimizer = aoAdaptiveParabolic;
  options.DM.PairKernel = apkMultiPlane;
  options.DM.DMPasses = 3;
  options.DM.InitialStepNm = 12.5;
  // Has to appear as 0.0001 and not in exponent form, in contrast to the 1e20 set below, which
  // prints as 1E20 without a plus sign or padding zeros.
  options.DM.MinStepNm = 0.0001;
  options.DM.OptimizeDefocus = true;
  options.SORRelaxation = 1e20;  // the general format switches to an exponent
  const std::string text = MultiFrameOptionsText(options);
  // The iteration count is still 2500 although the model has changed: the SOR lines stay in the
  // list on the diffraction road as well.
  EXPECT_NE(text.find("  Model = mfmDiffraction\n  Iterations = 2500\n  SORRelaxation = 1E20\n"), std::string::npos);
  EXPECT_NE(text.find("  GroupDriftToleranceNm = 0 (0 = lambda/100)\n"
                      "  DM.GridSize = 256 (0 = automatic)\n"
                      "  DM.GridProfile = agpFast\n"
                      "  DM.Optimizer = aoAdaptiveParabolic\n"
                      "  DM.PairKernel = " +
                      PairKernelText(apkMultiPlane) +
                      "\n"
                      "  DM.MaxPasses = 3\n"
                      "  DM.InitialStepNm / MinStepNm = 12.5 / 0.0001\n"
                      "  DM.IncludeDefocus = True\n" +
                      SettingLines()),
            std::string::npos)
      << text;
  // The option list leaves the final line break to its caller. A break added inside it would put
  // an extra blank line ahead of the frame table in the protocol.
  EXPECT_NE(text.back(), '\n');

  options.Model = static_cast<TMultiFrameModel>(7);  // not a road: its number, no DM lines
  EXPECT_NE(MultiFrameOptionsText(options).find("  Model = 7\n"), std::string::npos);
  // The DM fields still hold the values set above, such as the grid size of 256. Their absence
  // here shows that the model decides about these lines, not whether the fields were filled.
  EXPECT_EQ(Count(MultiFrameOptionsText(options), "DM."), 0u);
}

// Fixed decimals for finite values and "n/a" for NaN and both infinities. This test does not use
// the fixture, so it has to restore the locale itself.
TEST(MultiFrameTextsFixed, FixedOrNA) {
  UseCommaLocale();
  // The fourth decimal is rounded, not cut off: 1.23456 with three decimals becomes 1.235. With
  // zero decimals, as in the next check, no decimal point is left behind.
  EXPECT_EQ(FixedOrNA(1.23456, 3), "1.235");
  EXPECT_EQ(FixedOrNA(-2.0, 0), "-2");
  EXPECT_EQ(FixedOrNA(kNaN, 3), "n/a");
  EXPECT_EQ(FixedOrNA(INFINITY, 2), "n/a");
  EXPECT_EQ(FixedOrNA(-INFINITY, 2), "n/a");
  // Reached even when a check above fails, because EXPECT lets the test continue. An ASSERT above
  // this line could return early and leave the comma locale active for later tests.
  UseClassicLocale();
}

// Builds one row of the frame table. The magnitude is derived from the signed defocus, so the two
// columns agree: -1.2 gives -1.200000 and 1.200000. An empty note stands for a frame without
// calibration.
TFrameSummary FrameRow(TRoddierFrameKind kind, double signedDefocus, const std::string& file,
                       const std::string& note = "") {
  TFrameSummary f;
  f.FileName = file;
  f.Kind = kind;
  f.Enabled = true;
  f.SignedDefocusMm = signedDefocus;
  f.DefocusMm = std::fabs(signedDefocus);
  f.MeasuredDiscPx = 80.5;
  f.CalibrationNote = note;
  return f;
}

// Describes a coefficient known from a single pair: mean, median, extremes and combined value
// coincide. The spreads keep their defaults and print as 0.000, while the half-width is NaN and
// prints as "n/a" in the 95% CI column.
TCoefficientStatistics Coefficient(std::int32_t n, std::int32_t m, const std::string& name, double value) {
  TCoefficientStatistics c;
  c.N = n;
  c.M = m;
  c.Name = name;
  c.Mean = c.Median = c.Min = c.Max = c.Combined = value;
  c.Count = 1;
  c.Included = true;
  c.HalfWidth95 = kNaN;
  return c;
}

// What an analysis of one accepted symmetric SOR pair reports.
TMultiFrameStatistics OnePairStatistics() {
  // The figures are entered by hand and chosen so that each can be recognised in the text. The
  // drift record and several tests start from this one and alter single fields, so a new value
  // here also changes their expected texts.
  TMultiFrameStatistics s;
  s.Model = mfmSOR;
  s.PairsFormed = 1;
  s.PairsAccepted = 1;
  s.MeanRMSNm = 25.5;
  // One pair has no scatter to estimate an interval from. This NaN gives "95 % CI +/- n/a nm", and
  // the NaN in StudentT gives "t(0.975, 0) = n/a", where 0 is the one pair minus one.
  s.HalfWidth95RMSNm = kNaN;
  s.MeanPVNm = 120.25;
  s.MeanStrehl = 0.9;
  s.MeanCorrelation = s.MinCorrelation = 0.987654;
  s.RegisteredPairs = 1;
  s.Backends = "CPU";
  s.RepeatabilityNm = kNaN;
  s.MeanDefocusMm = 1.2;
  s.MeanDiscPx = 80.5;
  // The two astigmatism components fit the amplitude set further down: sqrt(6^2 + 8^2) = 10 nm.
  // The negative coma value checks that the sign survives in the table.
  s.Coefficients = {Coefficient(2, -2, "Astigmatism 45", 6.0), Coefficient(2, 2, "Astigmatism 0", 8.0),
                    Coefficient(3, 1, "Coma X", -4.25)};
  s.SORPairs = 1;
  s.DefocusGroupCount = 1;
  s.CombinedRMSNm = 25.5;
  s.CombinedPVNm = 120.25;
  s.FullFitRMSNm = 30.125;
  s.FullFitPVNm = 140.5;
  s.ResidualQuadraticMeanNm = 3.0;
  s.MeanResidualMapRMSNm = 3.0;
  s.UncorrelatedResidualRMSNm = 3.0;
  s.MeanResidualCorrelation = kNaN;
  s.BasisConsistencyNm = 0.5;
  s.BasisConsistencyMode = "Coma X";
  s.CombinedStrehl = 0.9;
  s.LowOrderRemovedRMSNm = 28.0;
  s.LowOrderRemovedStrehl = 0.88;
  // With these noise figures at NaN the protocol replaces the uncertainty and noise lines by the
  // single line "not available (needs at least 2 pairs)".
  s.NoiseBiasNm2 = s.NoiseCorrectedRMSNm = s.RMSUncertaintyNm = s.RMSHalfWidth95Nm = kNaN;
  s.PairNoiseBiasNm2 = s.PairNoiseCorrectedRMSNm = kNaN;
  s.AstigmatismNm = 10.0;
  s.AstigmatismUncertaintyNm = kNaN;
  s.EdgeEllipticityPx = 0.05;
  // The second line ends with two blanks and a line break on purpose. The protocol must show it as
  // "second advice" followed directly by the next line, so trailing white space may not get
  // through.
  s.MeasurementAdvice = "    first advice\n    second advice  \n";
  s.RemovedModes = "piston, tilt, defocus, coma";
  s.AutocollimationNote = "single-pass wavefront (direct, no autocollimation correction)";
  s.ReferenceRadiusPx = 40.25;
  s.ReferenceWidth = 96;
  s.ReferenceHeight = 94;
  // Held as a fraction and printed in percent: 0.0123 appears as 1.23 %.
  s.UncoveredFraction = 0.0123;
  s.CombinationMethod = "weighted median; equal weights";
  s.EffectivePairs = 1.0;
  s.StudentT = kNaN;
  s.CombinedMapUncertaintyNm = kNaN;
  // The only defocus group. With a single group the protocol writes the group line but no drift
  // test, because there is no second distance to compare with.
  TDefocusGroupStatistics g;
  g.Group = 1;
  g.MeanDefocusMm = 1.2;
  g.PairCount = g.AcceptedCount = 1;
  g.MeanRMSNm = g.MedianRMSNm = 25.5;
  g.Combined = true;
  s.DefocusGroups = {g};
  s.DriftToleranceNm = 5.5;
  TPairSummary p;
  p.Label = "#1 INTRA i1.fits + #2 EXTRA e1.fits";
  p.Group = 1;
  p.Accepted = true;
  p.Weight = 1.0;
  p.RMSNm = 25.5;
  p.LeaveOneOutDeviationNm = kNaN;
  p.ModelChoice = "selected: SOR Neumann";
  p.IntraDefocusMm = p.ExtraDefocusMm = 1.2;
  p.IntraDefocusSource = p.ExtraDefocusSource = dsFrame;
  p.IntraDiscPx = 80.4;
  p.ExtraDiscPx = 80.6;
  p.IntraDiameterSource = p.ExtraDiameterSource = dmsDiscFit;
  p.IntraScale = p.ExtraScale = 1.0;
  p.ScaleSource = "none (symmetric)";
  p.Backend = "CPU";
  p.SORIterations = 2500;
  // Printed with two decimals and a two-digit exponent, 1.23E-05, unlike the general format of the
  // option list, which writes 1E20.
  p.SORResidual = 1.234e-5;
  s.PairSummaries = {p};
  s.Options = DefaultMultiFrameOptions();
  // In this order: aperture, focal length, pixel size, binning, wavelength and instrument defocus.
  // The focal ratio of the instrument line follows from the first two, 1000 / 200 = 5.0000.
  s.Instrument = {200.0, 1000.0, 3.76, 1.0, 550.0, 0.0};
  s.Obstruction = 0.25;
  s.DefocusSign = 1;
  s.AnalysisTime = "2026-12-27 23:30:00";
  s.FrameSummaries = {FrameRow(rfkIntra, -1.2, "/data/i1.fits"), FrameRow(rfkExtra, 1.2, "/data/e1.fits")};
  return s;
}

TEST_F(MultiFrameTexts, ProtocolOfOneAcceptedPair) {
  UseCommaLocale();
  const TMultiFrameStatistics s = OnePairStatistics();
  // The complete text is compared, so a changed word, tab, blank line or order of blocks fails
  // here. Only the option block is built by a helper, because part of it depends on process
  // settings. The other tests search for fragments and rely on this one for the rest.
  const std::string expected =
      "MULTIFRAME PROTOCOL\n"
      "Program version: (not set)\n"
      "Analysis time: 2026-12-27 23:30:00\n"
      "Backend(s): CPU\n"
      "Instrument: aperture 200.0000 mm, focal length 1000.0000 mm (f/5.0000), pixel 3.7600 um, binning 1.000, "
      "wavelength 550.000 nm, instrument defocus 0.000000 mm\n"
      "Default disc diameter 0.000 px (0 = measured), obstruction 0.2500, defocus sign 1\n"
      "Options:\n" +
      DefaultOptionsText() +
      "\n"
      "Frames (as entered):\n"
      "  #\tkind\tused\tsigned dz [mm]\t|dz| [mm]\tdisc [px]\tmeasured disc [px]\tpair id\tfile\n"
      "  1\tINTRA\tyes\t-1.200000\t1.200000\t0.000\t80.500\t0\t/data/i1.fits\n"
      "  2\tEXTRA\tyes\t1.200000\t1.200000\t0.000\t80.500\t0\t/data/e1.fits\n"
      "Pairs - geometry and source (P3.4):\n"
      "  pair\tkind\tmodel\tdz_I [mm] (source)\tdz_E [mm] (source)\tasym.\tD_I [px] (source)\tD_E [px] "
      "(source)\ts_I\ts_E\tscale source\tSOR it.\tSOR residual\tbackend\n"
      "  #1 INTRA i1.fits + #2 EXTRA e1.fits\tsymmetric\tSOR Neumann\t1.200000 (frame)\t1.200000 (frame)\t0.0000\t"
      "80.400 (robust disc fit)\t80.600 (robust disc fit)\t1.000000\t1.000000\tnone (symmetric)\t2500\t1.23E-05\t"
      "CPU\n"
      "\n"
      "Model: SOR Neumann; pairs used 1 of 1; defocus groups 1\n"
      "\n"
      "Main result (P2.5, P2.8) - combined map\n"
      "  Definition: Zernike coefficients of the accepted pairs combined (weighted median; equal weights); maps "
      "synthesised from them on the reference grid.\n"
      "  Reference grid 96 x 94 px, pupil radius 40.250 px (median of the pairs); mask pixels not covered by all "
      "pairs (raw map): 1.23 %\n"
      "  Wavefront: single-pass wavefront (direct, no autocollimation correction)\n"
      "  Removed modes: piston, tilt, defocus, coma\n"
      "  RMS 25.500 nm, PV 120.250 nm, Strehl (exp(-(2 pi RMS/lambda)^2)) 0.90000\n"
      "  Uncertainty of the RMS and noise correction: not available (needs at least 2 pairs)\n"
      "  Astigmatism 10.00 nm = differential edge ellipticity 0.050 px between INTRA and EXTRA (edge systematics "
      "~0.1 px)\n"
      "  Measurement advice:\n"
      "    first advice\n"
      "    second advice\n"
      "  Same map with only piston, tilt and defocus removed: RMS 28.000 nm, Strehl 0.88000\n"
      "  Raw modal map (all modes except piston): RMS 30.125 nm, PV 140.500 nm\n"
      "\n"
      "Pairs (descriptive, P2.5/P2.6)\n"
      "  Mean of the pair RMS values 25.500 nm, SD 0.000 nm, SEM 0.000 nm, 95 % CI +/- n/a nm (Student t(0.975, 0) "
      "= n/a)\n"
      "  Note: the mean of the pair RMS values is not the RMS of the combined map.\n"
      "  Mean pair Strehl 0.90000 +/- 0.00000; mean pair PV 120.250 nm\n"
      "  Effective number of pairs (weights) 1.00\n"
      "\n"
      "Repeatability (P2.7)\n"
      "  Single-pair map repeatability (leave-one-out) n/a nm RMS; uncertainty of the combined map n/a nm RMS\n"
      "  Pair\tgroup\tused\tweight\tRMS [nm]\tLOO [nm]\tdev. from combined [nm]\treason\n"
      "  #1 INTRA i1.fits + #2 EXTRA e1.fits\t1\tyes\t1.0000\t25.500\tn/a\t0.000\t\n"
      "\n"
      "Detail beyond the fitted order and basis consistency (HiResolution stage 9)\n"
      "  Combination: Zernike coefficients = weighted combination of the pair coefficients; raw dense map = "
      "weighted mean of the pair raw maps\n"
      "  sampled on the reference grid (one bilinear interpolation per pair after the bicubic registration "
      "resampling).\n"
      "  Residual (raw - fitted modes): pair RMS 3.000 nm (quadratic mean), weighted mean residual map RMS 3.000 nm, "
      "expected for uncorrelated residuals 3.000 nm\n"
      "  Mean pairwise correlation of the residual maps n/a (0 = not repeatable noise, 1 = the same detail in every "
      "pair)\n"
      "  Accept detail beyond the Zernike order only if it repeats (correlation well above 0, combined residual "
      "clearly above the uncorrelated value).\n"
      "  Repeatability excludes noise, not systematic errors of the method (TIE/SOR, edge, registration): those "
      "repeat as well,\n"
      "  so a repeatable residual is a candidate optical detail, not a proof - compare with other defocus distances "
      "/ rotations of the optics.\n"
      "  Basis consistency: fit of the combined raw map on the reference mask vs combined coefficients (modes in "
      "RMS): max |dZ| 0.500 nm (Coma X)\n"
      "  (each pair coefficient comes from the orthonormal basis of its own mask; a single defocus model of several "
      "planes is not used)\n"
      "\n"
      "Defocus groups (P2.1, P2.2)\n"
      "  group 1: |dz| 1.2000 mm, pairs 1, used 1, RMS mean 25.500 nm, median 25.500 nm, SD 0.000 nm, combined: yes\n"
      "\n"
      "Coefficients [nm] (P2.4, P2.6)\n"
      "  n\tm\tname\tcombined\tmean (w)\tSD\tSEM\t95% CI\tmedian\tpairs\n"
      "  2\t-2\tAstigmatism 45\t6.000\t6.000\t0.000\t0.000\tn/a\t6.000\t1\n"
      "  2\t2\tAstigmatism 0\t8.000\t8.000\t0.000\t0.000\tn/a\t8.000\t1\n"
      "  3\t1\tComa X\t-4.250\t-4.250\t0.000\t0.000\tn/a\t-4.250\t1\n";
  const std::string text = MultiFrameProtocolText(s);
  EXPECT_EQ(text, expected);
  EXPECT_EQ(MultiFrameProtocolText(s), text);  // a function of the record alone
}

// Two defocus groups of three pairs with drift in one mode, GPU contexts, a
// DM scale report and the noise figures of several pairs.
TMultiFrameStatistics DriftStatistics() {
  // Starts from the record of one pair and overrides only what several pairs change. The pair list
  // still has one entry although three pairs are formed, so the expected "pairs used 2 of 3" comes
  // from the counters, not from the length of the list.
  TMultiFrameStatistics s = OnePairStatistics();
  s.ProgramVersion = "1.4.2";
  s.GpuContextsCreated = 1;
  s.GpuContextsReused = 2;
  s.PairsFormed = 3;
  s.PairsAccepted = 2;
  s.PairsRejected = 1;
  // Consistent with the corrected value on the next line: sqrt(25.5^2 - 2.25) = sqrt(648) =
  // 25.4558 nm, printed as 25.456.
  s.NoiseBiasNm2 = 2.25;
  s.NoiseCorrectedRMSNm = 25.4558;
  s.RMSUncertaintyNm = 0.8;
  // The interval of two accepted pairs: Student's t for one degree of freedom is 12.706, and
  // 12.706 x 0.8 = 10.165 nm.
  s.RMSHalfWidth95Nm = 10.165;
  // Twice the bias of the combined map, as it must be for two pairs: SEM^2 is SD^2 divided by 2,
  // so the sum of SD^2 is 2 x 2.25 = 4.5 nm^2.
  s.PairNoiseBiasNm2 = 4.5;
  s.PairNoiseCorrectedRMSNm = 25.1;
  s.AstigmatismUncertaintyNm = 1.234;
  s.Warnings = "coefficients depend on defocus: Z(2,2) spread 12.00 nm - model error warning";
  TDefocusGroupStatistics g2 = s.DefocusGroups[0];
  g2.Group = 2;
  g2.MeanDefocusMm = 2.0;
  g2.PairCount = 2;
  g2.AcceptedCount = 1;
  g2.Combined = false;
  // DefocusGroupCount stays 1 here, yet the protocol must say "defocus groups 2": it goes by the
  // list. The summary line goes by the counter, as its own test shows, so code that fills a record
  // has to keep both in step.
  s.DefocusGroups.push_back(g2);
  s.DriftText = "coefficients depend on defocus: Z(2,2) spread 12.00 nm - model error warning";
  s.DriftToleranceNm = 5.5;
  // Marks the two modes with N = 2 as tested. Coma X has N = 3 and stays untested, so the drift
  // block has no row for it.
  for (TCoefficientStatistics& c : s.Coefficients) c.DriftTested = c.N == 2;
  s.Coefficients[0].GroupSpread = 1.5;
  // A NaN chi-square must give "n/a (no within-group scatter)" in this mode's row, while its group
  // spread of 1.500 nm is still printed.
  s.Coefficients[0].DriftChiSquare = kNaN;
  s.Coefficients[0].DriftChiSquareLimit = kNaN;
  s.Coefficients[1].GroupSpread = 12.0;
  s.Coefficients[1].DriftChiSquare = 25.126;
  // The 95 % limit of chi-square for one degree of freedom, two groups minus one. The value 25.126
  // lies far above it and the spread of 12 nm exceeds the tolerance of 5.5 nm, so this mode is the
  // one that drifts.
  s.Coefficients[1].DriftChiSquareLimit = 3.841;
  s.Coefficients[1].DriftFound = true;
  s.PairSummaries[0].ContextReused = true;
  s.PairSummaries[0].ScaleReport = "    scale line 1\n    scale line 2\n\n";
  return s;
}

TEST_F(MultiFrameTexts, ProtocolOfTwoDefocusGroupsWithDrift) {
  UseCommaLocale();
  TMultiFrameStatistics s = DriftStatistics();
  const std::string text = MultiFrameProtocolText(s);
  // Each fragment has to occur exactly once, so a block written twice fails as well as a lost one.
  // Most fragments run over several lines, which also fixes what stands directly before and after
  // a line.
  for (const char* part : {
           "MULTIFRAME PROTOCOL\nProgram version: 1.4.2\n",
           "Backend(s): CPU\nCUDA DM contexts: 1 created, 2 reused (P3.1; disable with "
           "RODDIER_CUDA_NO_CONTEXT_REUSE=1)\nInstrument: ",
           "\t2500\t1.23E-05\tCPU (context reused)\n"
           "Pairs - scales of the DM reconstruction (HiResolution stage 1):\n"
           "  #1 INTRA i1.fits + #2 EXTRA e1.fits:\n"
           "    scale line 1\n"
           "    scale line 2\n"
           "\n"
           "Model: SOR Neumann; pairs used 2 of 3; defocus groups 2\n",
           "  Uncertainty of the RMS (from the scatter of the pairs): +/- 0.800 nm (1 sigma), 95 % CI +/- 10.165 nm\n"
           "  Noise bias: random coefficient errors raise the RMS quadratically (sum SEM^2 = 2.250 nm^2); RMS "
           "corrected for noise 25.456 nm\n"
           "    (estimate: uncorrelated random errors between the pairs; weighted median: SEM^2 x pi/2; systematic "
           "errors of the method repeat and are not removed)\n"
           "  Astigmatism 10.00 nm +/- 1.23 (1 sigma) = differential edge ellipticity 0.050 px",
           "(Student t(0.975, 1) = n/a)\n"
           "  Note: the mean of the pair RMS values is not the RMS of the combined map.\n"
           "  Single-pair noise bias sum SD^2 = 4.500 nm^2; pair RMS corrected for noise sqrt(mean RMS^2 - sum SD^2) "
           "= 25.100 nm\n"
           "  Mean pair Strehl",
           "  group 1: |dz| 1.2000 mm, pairs 1, used 1, RMS mean 25.500 nm, median 25.500 nm, SD 0.000 nm, combined: "
           "yes\n"
           "  group 2: |dz| 2.0000 mm, pairs 2, used 1, RMS mean 25.500 nm, median 25.500 nm, SD 0.000 nm, combined: "
           "no\n"
           "  Drift test (tolerance 5.50 nm, chi^2 95 %): coefficients depend on defocus: Z(2,2) spread 12.00 nm - "
           "model error warning\n"
           "    Z(2,-2) Astigmatism 45: group spread 1.500 nm, chi^2 n/a (no within-group scatter)\n"
           "    Z(2,2) Astigmatism 0: group spread 12.000 nm, chi^2 25.13 / 3.84  DRIFT\n"
           "\n"
           "Coefficients [nm]",
           "\t-4.250\t1\n\nWarnings: coefficients depend on defocus: Z(2,2) spread 12.00 nm - model error warning\n",
       })
    EXPECT_EQ(Count(text, part), 1u) << part << "\n---\n" << text;
  // The warnings close the protocol: the "g" of "warning" is followed by one line break and no
  // blank line.
  EXPECT_EQ(text.substr(text.size() - 2), "g\n");

  // Two groups without a tested mode keep only the block's first line.
  for (TCoefficientStatistics& c : s.Coefficients) c.DriftTested = false;
  // The drift text is taken over from the record as it stands. With no mode marked as tested, the
  // blank line before the coefficients must follow at once.
  s.DriftText = "no systematic dependence on defocus (2 groups, tolerance 5.50 nm)";
  EXPECT_EQ(Count(MultiFrameProtocolText(s),
                  "  Drift test (tolerance 5.50 nm, chi^2 95 %): no systematic dependence on defocus (2 groups, "
                  "tolerance 5.50 nm)\n\nCoefficients [nm]"),
            1u);
  // One group: no drift block at all.
  s.DefocusGroups.resize(1);
  // The drift text is still set in the record, so it is the number of groups in the list that
  // suppresses the block.
  EXPECT_EQ(Count(MultiFrameProtocolText(s), "Drift test"), 0u);
}

TEST_F(MultiFrameTexts, WeightedMedianNoteFollowsTheCombinationMethod) {
  TMultiFrameStatistics s = DriftStatistics();
  // The note belongs to methods that begin with "weighted median". The fourth case has the same
  // words later in the text and must not trigger it; an empty method has no note either.
  const struct {
    const char* method;
    bool note;
  } cases[] = {
      {"weighted median; equal weights", true},
      {"weighted median", true},
      {"weighted mean; weights 1/r^2", false},
      {"equal weights (weighted median)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    s.CombinationMethod = c.method;
    // The leading "; " and the colon keep the search from matching the method name itself, which
    // the protocol prints in its definition line. The factor pi/2 is the larger variance of a
    // median compared with a mean for normally distributed values.
    EXPECT_EQ(Count(MultiFrameProtocolText(s), "; weighted median: SEM^2 x pi/2"), c.note ? 1u : 0u) << c.method;
  }
  // Without the noise figures the estimate line is not written at all.
  s.NoiseBiasNm2 = kNaN;
  s.CombinationMethod = "weighted median; equal weights";
  EXPECT_EQ(Count(MultiFrameProtocolText(s), "(estimate:"), 0u);
}

// Frames with the same calibration note share one line. Upper and lower case do not matter, the
// spelling of the first frame is kept, lines follow the first appearance and frame numbers start
// at 1. An empty note reads "not calibrated" only if another frame has a note; if all are empty,
// no line is written.
TEST_F(MultiFrameTexts, FrameCalibrationLines) {
  const struct {
    std::vector<std::string> notes;
    std::string lines;
  } cases[] = {
      {{"dark, flat", "dark, flat", "dark, flat", "dark, flat"}, "Frame calibration: dark, flat - frames 1,2,3,4\n"},
      {{"Dark subtracted", "dark SUBTRACTED", "DARK subtracted"}, "Frame calibration: Dark subtracted - frames 1,2,3\n"},
      {{"", "", ""}, ""},
      {{}, ""},
      {{"flat", "dark", "flat", "dark", "Flat"},
       "Frame calibration: flat - frames 1,3,5\nFrame calibration: dark - frames 2,4\n"},
      {{"", "dark"}, "Frame calibration: not calibrated - frames 1\nFrame calibration: dark - frames 2\n"},
  };
  for (const auto& c : cases) {
    TMultiFrameStatistics s = OnePairStatistics();
    // The two default frames have to go first, otherwise they would take numbers 1 and 2 and shift
    // the expected frame lists.
    s.FrameSummaries.clear();
    for (const std::string& note : c.notes) s.FrameSummaries.push_back(FrameRow(rfkIntra, 1.0, "/f.fits", note));
    const std::string text = MultiFrameProtocolText(s);
    // Cuts out the stretch between the header of the frame table and the pair table, so the checks
    // also fix where the calibration lines belong.
    const std::size_t from = text.find("\tpair id\tfile\n");
    const std::size_t to = text.find("Pairs - geometry and source (P3.4):");
    // Both positions must exist before the cut, because substr throws for npos. ASSERT leaves the
    // test here instead.
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    std::string block = text.substr(from, to - from);
    // The cut begins in the middle of the header line, at the tab before "pair id"; everything up
    // to its line break is dropped.
    block = block.substr(block.find('\n') + 1);  // drop the header
    std::string calibration;
    // Collects the lines that begin with the prefix and leaves out the frame rows, so the
    // comparison covers both the wording and the order of the calibration lines.
    for (const std::string& l : SplitLines(block))
      if (l.rfind("Frame calibration: ", 0) == 0) calibration += l + "\n";
    EXPECT_EQ(calibration, c.lines);
    // Counts the prefix anywhere in the block. A calibration text attached to the end of a frame
    // row would escape the line check above but is found here.
    EXPECT_EQ(Count(block, "Frame calibration: "), Count(c.lines, "Frame calibration: "));
  }
}

TEST_F(MultiFrameTexts, SummaryLine) {
  UseCommaLocale();
  TMultiFrameStatistics s = OnePairStatistics();
  // The part up to the correlation, which does not vary in this test. What follows depends on
  // registration, backend and the optional tails, and each check appends its own ending.
  const std::string fixed =
      "Model: SOR Neumann; pairs: 1 used / 1 total; combined map: RMS 25.500 nm, PV 120.250 nm, Strehl 0.90000 "
      "(removed: piston, tilt, defocus, coma; single-pass wavefront (direct, no autocollimation correction)); pair "
      "RMS mean 25.500 +/- 0.000 nm (SEM 0.000 nm, 95% CI +/- n/a nm, t = n/a); pair PV mean 120.250 +/- 0.000 nm; "
      "map repeatability (leave-one-out) n/a nm RMS; |defocus| 1.200000 +/- 0.000000 mm; disc 80.50 +/- 0.00 px; "
      "reference radius 40.25 px; ";
  EXPECT_EQ(MultiFrameStatisticsText(s), fixed + "correlation mean 0.9877, min 0.9877 (1 registered); backend: CPU");

  // The correlations remain 0.987654 in the record, yet the line must say "n/a": the number of
  // registered pairs decides. An empty backend list removes its part together with the separator.
  s.RegisteredPairs = 0;
  s.Backends.clear();
  EXPECT_EQ(MultiFrameStatisticsText(s), fixed + "correlation n/a (no registered pair)");

  // Each tail appears exactly under its condition, in a fixed order.
  const struct {
    const char* tail;
    // Changes just the field that calls up the tail. The lambdas capture nothing, which is what
    // lets them convert to plain function pointers.
    void (*set)(TMultiFrameStatistics&);
  } tails[] = {
      {"; combined RMS 95% CI +/- 10.165 nm, corrected for noise n/a nm",
       [](TMultiFrameStatistics& r) { r.RMSHalfWidth95Nm = 10.165; }},
      {"; defocus derived from disc in 2 pair(s)", [](TMultiFrameStatistics& r) { r.NonMechanicalPairs = 2; }},
      {"; asymmetric pairs: 1", [](TMultiFrameStatistics& r) { r.AsymmetricPairs = 1; }},
      {"; defocus groups: 2", [](TMultiFrameStatistics& r) { r.DefocusGroupCount = 2; }},
      {"; unpaired frames: 3", [](TMultiFrameStatistics& r) { r.UnpairedFrames.resize(3); }},
      {"; backend: CPU; GPU (Vulkan), FP64", [](TMultiFrameStatistics& r) { r.Backends = "CPU; GPU (Vulkan), FP64"; }},
      {"; warnings: a; b", [](TMultiFrameStatistics& r) { r.Warnings = "a; b"; }},
  };
  std::string all = fixed + "correlation n/a (no registered pair)";
  TMultiFrameStatistics every = s;
  // Tries each tail alone on a fresh copy and adds it to a second record that collects them all.
  // The table must therefore list the tails in the order in which the summary line writes them.
  for (const auto& t : tails) {
    TMultiFrameStatistics one = s;
    t.set(one);
    EXPECT_EQ(MultiFrameStatisticsText(one), fixed + "correlation n/a (no registered pair)" + t.tail);
    t.set(every);
    all += t.tail;
  }
  // All conditions hold at once here, so this check fixes the order of the tails and shows that
  // none suppresses another.
  EXPECT_EQ(MultiFrameStatisticsText(every), all);
  // At the edges of their conditions the tails stay away.
  s.DefocusGroupCount = 1;
  s.AsymmetricPairs = 0;
  s.NonMechanicalPairs = 0;
  EXPECT_EQ(MultiFrameStatisticsText(s), fixed + "correlation n/a (no registered pair)");
}

// Builds a frame without an image, which is enough because the preview pairs by label and defocus
// and reconstructs nothing. A defocus of 0 stands for a value that was not entered.
TRoddierFrame PreviewFrame(TRoddierFrameKind kind, double signedDefocus, const std::string& name) {
  TRoddierFrame f;
  f.Kind = kind;
  // The directory is there to be dropped: the preview shows "e1.fits" alone, whereas the frame
  // table of the protocol prints the full path.
  f.FileName = "/data/night/" + name;
  f.DefocusMm = std::fabs(signedDefocus);
  f.SignedDefocusMm = signedDefocus;
  return f;
}

TRoddierInstrument PreviewInstrument(double defocusMm) {
  // Only the defocus varies between the checks. It serves as the fallback for frames without their
  // own value, and 0 means that there is no fallback either.
  return {200.0, 1000.0, 5.0, 1.0, 550.0, defocusMm};
}

TEST_F(MultiFrameTexts, PairingPreview) {
  UseCommaLocale();
  TMultiFrameOptions options = DefaultMultiFrameOptions();
  // The first line under the default options, shared by the checks below. A check that changes the
  // pairing mode or the automatic model has to spell out its own first line.
  const std::string head =
      "Pairing preview (no reconstruction): mode symmetric, tolerance 0.0500 mm, max asymmetry 50.0 %, model SOR "
      "Neumann\n";

  // No INTRA frame: no pair, every EXTRA frame unpaired.
  const TRoddierFrameArray extras = {PreviewFrame(rfkExtra, 1.0, "e1.fits"), PreviewFrame(rfkExtra, 1.0, "e2.fits")};
  EXPECT_EQ(PairingPreviewText(extras, PreviewInstrument(0.0), options, 0.0),
            head +
                "  no pair can be formed\n"
                "Unpaired (2): #1 EXTRA e1.fits: no free INTRA frame left (surplus EXTRA); #2 EXTRA e2.fits: no free "
                "INTRA frame left (surplus EXTRA)");

  // 1.0 and 1.2 mm pair only as an asymmetric pair; the first line names the
  // automatic road when it is on.
  options.PairingMode = pmAllowAsymmetric;
  options.AutoModelByAsymmetry = true;
  // The difference of 0.2 mm exceeds the symmetric tolerance of 0.05 mm. Relative to the mean of
  // 1.1 mm it is 0.2 / 1.1 = 18.18 %, below the limit of 50 %, so the frames pair once asymmetric
  // pairs are allowed.
  const TRoddierFrameArray asym = {PreviewFrame(rfkIntra, -1.0, "i1.fits"), PreviewFrame(rfkExtra, 1.2, "e1.fits")};
  EXPECT_EQ(PairingPreviewText(asym, PreviewInstrument(0.0), options, 0.0),
            "Pairing preview (no reconstruction): mode asymmetric allowed, tolerance 0.0500 mm, max asymmetry 50.0 %, "
            "model SOR Neumann (DM above 30.0 % asymmetry)\n"
            "  pair 1: #1 INTRA i1.fits + #2 EXTRA e1.fits; |dz| 1.0000 / 1.2000 mm, asymmetry 18.18 %, asymmetric");

  // Without entered defocus the instrument's value pairs the frames, but the
  // preview leaves the defocus to the analysis.
  options = DefaultMultiFrameOptions();
  // Alternating kinds, so pairing in load order gives #1 with #2 and #3 with #4. The numbers are
  // positions in the whole list, not counts within a kind.
  const TRoddierFrameArray open = {PreviewFrame(rfkIntra, 0.0, "i1.fits"), PreviewFrame(rfkExtra, 0.0, "e1.fits"),
                                   PreviewFrame(rfkIntra, 0.0, "i2.fits"), PreviewFrame(rfkExtra, 0.0, "e2.fits")};
  EXPECT_EQ(PairingPreviewText(open, PreviewInstrument(1.5), options, 0.0),
            head +
                "  pair 1: #1 INTRA i1.fits + #2 EXTRA e1.fits; defocus resolved during the analysis, symmetric\n"
                "  pair 2: #3 INTRA i2.fits + #4 EXTRA e2.fits; defocus resolved during the analysis, symmetric");
  // Without any defocus they pair in load order with the pairing's warning.
  EXPECT_EQ(PairingPreviewText(open, PreviewInstrument(0.0), options, 0.0),
            head +
                "  pair 1: #1 INTRA i1.fits + #2 EXTRA e1.fits; defocus resolved during the analysis, symmetric\n"
                "  pair 2: #3 INTRA i2.fits + #4 EXTRA e2.fits; defocus resolved during the analysis, symmetric\n"
                "Warnings: 4 frame(s) without defocus and without disc geometry: paired in load order");

  // A contradicting sign is reported before the pairs; a surplus frame after.
  const TRoddierFrameArray signs = {PreviewFrame(rfkIntra, -1.0, "i1.fits"), PreviewFrame(rfkExtra, 1.0, "e1.fits"),
                                    PreviewFrame(rfkIntra, -1.0, "i2.fits"), PreviewFrame(rfkExtra, -1.0, "e2.fits"),
                                    PreviewFrame(rfkExtra, 1.0, "e3.fits")};
  // Frame #4 is labelled EXTRA but has a negative defocus. It is reported and still paired,
  // because the label gives the kind and the magnitude of 1.0 mm matches. Frame #5 fits equally
  // well but comes later in the list and finds no INTRA frame left.
  EXPECT_EQ(PairingPreviewText(signs, PreviewInstrument(0.0), options, 0.0),
            head +
                "Sign check: #4 EXTRA e2.fits: defocus sign -1.0000 mm contradicts the EXTRA label (swapped "
                "planes?)\n"
                "  pair 1: #1 INTRA i1.fits + #2 EXTRA e1.fits; |dz| 1.0000 / 1.0000 mm, asymmetry 0.00 %, symmetric\n"
                "  pair 2: #3 INTRA i2.fits + #4 EXTRA e2.fits; |dz| 1.0000 / 1.0000 mm, asymmetry 0.00 %, symmetric\n"
                "Unpaired (1): #5 EXTRA e3.fits: no free INTRA frame left (surplus EXTRA)");
}

// The record of a real analysis: two pairs of the geometric bench, solved on
// the SOR road under a comma locale.
TEST_F(MultiFrameTexts, ProtocolOfAnAnalysis) {
  // Starts from known settings, whatever earlier tests changed, and then keeps the SOR solver on
  // the CPU so the run does not depend on a graphics card.
  ResetRoddierSettings();
  SORUseGPU = false;
  TGeometricPairSetup setup;
  setup.Terms = {{4, 0, 20.0}, {2, 2, 10.0}};
  setup.Background = 10.0;
  setup.InteriorSubsamples = 2;
  setup.EdgeSubsamples = 8;
  const TDoubleImage intra = GeometricPairPlane(setup, -1), extra = GeometricPairPlane(setup, +1);
  // Taken from the setup before the instrument's copy is set to zero further down. The frames
  // carry this value themselves, positive as magnitude and with the sign of their plane.
  const double dz = setup.Instrument.DefocusMm;
  TRoddierFrameArray frames(4);
  const char* names[] = {"i1.fits", "e1.fits", "i2.fits", "e2.fits"};
  for (int i = 0; i < 4; ++i) {
    frames[i].Kind = i % 2 == 0 ? rfkIntra : rfkExtra;
    frames[i].FileName = std::string("/data/") + names[i];
    frames[i].DefocusMm = dz;
    frames[i].SignedDefocusMm = i % 2 == 0 ? -dz : dz;
    // The second pair repeats the planes of the first, moved by whole pixels: INTRA by (2, -1) and
    // EXTRA by (-1, 2). Nothing is interpolated, so both pairs describe the same wavefront and
    // differ mainly in position. The last argument equals the background of the bench.
    frames[i].Image = i < 2 ? (i == 0 ? intra : extra)
                            : ShiftImageWhole(i == 2 ? intra : extra, i == 2 ? 2 : -1, i == 2 ? -1 : 2, 10.0);
  }
  TRoddierInstrument instrument = setup.Instrument;
  // Clears the fallback in the copy, so the pairing has to use the defocus entered for each frame.
  instrument.DefocusMm = 0.0;
  TMultiFrameOptions options = DefaultMultiFrameOptions();
  options.RotateExtra180 = false;  // the bench draws both pupils the same way round
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  UseCommaLocale();
  AnalyzeMultipleFrames(frames, instrument, 1, options, pairs, combined, 0.0, 0.0, statistics);
  // Restored before the first assertion, because a failing ASSERT leaves the test and would
  // otherwise pass the changed solver setting on to later tests.
  ResetRoddierSettings();
  ClearZernikeBasisCache();
  // The checks below expect the figures of two pairs, including their scatter. With fewer accepted
  // pairs they would fail for a reason that is hard to read from the text.
  ASSERT_EQ(statistics.PairsAccepted, 2);

  const std::string text = MultiFrameProtocolText(statistics);
  EXPECT_EQ(MultiFrameProtocolText(statistics), text);
  // The search stops after "Analysis time: " because the time of a real run cannot be predicted.
  EXPECT_EQ(text.rfind("MULTIFRAME PROTOCOL\nProgram version: (not set)\nAnalysis time: ", 0), 0u);
  EXPECT_EQ(Count(text, "\nModel: SOR Neumann; pairs used 2 of 2; defocus groups 1\n"), 1u);
  EXPECT_EQ(Count(text, "  Uncertainty of the RMS (from the scatter of the pairs): +/- "), 1u);
  EXPECT_EQ(Count(text, "; weighted median: SEM^2 x pi/2"), 1u);
  // Two pairs of equal weight, normalised to a sum of 1, give 0.5000 each. The weight column is
  // the last one checked, since the figures after it depend on the solution.
  EXPECT_EQ(Count(text, "  #3 INTRA i2.fits + #4 EXTRA e2.fits\t1\tyes\t0.5000\t"), 1u);
  EXPECT_EQ(Count(text, "Drift test"), 0u);
  EXPECT_EQ(Count(text, "Frame calibration"), 0u);
  EXPECT_EQ(Count(text, "\n  4\t0\t"), 1u);  // the spherical row of the coefficient table
  // Every figure of two agreeing pairs is available, and no number uses ",".
  for (const char* bad : {"Nan", "Inf", "n/a"}) EXPECT_EQ(Count(text, bad), 0u) << bad << "\n" << text;
  // Looks for a digit, a comma and two more digits, as in "25,50". Lists and indices with single
  // digits such as "1,2" or "Z(2,2)" do not match, and neither does a comma followed by a blank.
  EXPECT_FALSE(std::regex_search(text, std::regex("[0-9],[0-9][0-9]"))) << text;
  EXPECT_EQ(Count(MultiFrameStatisticsText(statistics), "; correlation mean "), 1u);
}

// Tables in columns for a fixed-width display: each column as wide as its
// widest cell plus two blanks, whatever a tab stop would do.
TEST(MultiFrameTabTables, AlignedHeadersLineUpWithTheirRows) {
  // Two tables with a plain line before each and one after. The accented name takes more bytes
  // than visible characters, and the first data row ends in an empty cell.
  const std::string text =
      "Repeatability (P2.7)\n"
      "  Pair\tgroup\tused\treason\n"
      "  #1 INTRA p1_intra.fits + #6 EXTRA p1_extra.fits\t1\tyes\t\n"
      "  #2 INTRA \xC3\xA9t\xC3\xA9.fits + #3 EXTRA e.fits\t12\tno\tRMS outside\n"
      "\n"
      "  n\tm\tname\n"
      "  2\t-2\tAstigmatism 45 deg\n"
      "last line";
  // Each run of lines with tabs gets its own widths. The widest first cell has 49 characters, so
  // the second column starts after 51. The accented letters count as one character each, although
  // they take two bytes. The empty last cell leaves no trailing blanks behind "yes".
  const std::string aligned = TabTablesAligned(text);
  EXPECT_EQ(aligned,
            "Repeatability (P2.7)\n"
            "  Pair                                             group  used  reason\n"
            "  #1 INTRA p1_intra.fits + #6 EXTRA p1_extra.fits  1      yes\n"
            "  #2 INTRA \xC3\xA9t\xC3\xA9.fits + #3 EXTRA e.fits              12     no    RMS outside\n"
            "\n"
            "  n  m   name\n"
            "  2  -2  Astigmatism 45 deg\n"
            "last line");
  // A final line break is kept and none is invented: the long text above ends without one and must
  // stay that way. Text without tabs passes unchanged, as does an empty text.
  EXPECT_EQ(TabTablesAligned("a\tb\n"), "a  b\n");
  EXPECT_EQ(TabTablesAligned("no table\n"), "no table\n");
  EXPECT_EQ(TabTablesAligned(""), "");
}

}  // namespace
