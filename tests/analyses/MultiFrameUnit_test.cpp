// Records of the multi-frame analysis: defaults, display texts, the frame
// list and the write-back of an analysis into the frames' status.
#include "MultiFrameUnit.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// ClearFrame empties the name and sets Enabled back to true, so both have to be assigned after it;
// Kind is assigned here because ClearFrame does not touch it.
TRoddierFrame Frame(TRoddierFrameKind kind, const std::string& name, bool enabled = true) {
  TRoddierFrame f;
  ClearFrame(f);
  f.Kind = kind;
  f.FileName = name;
  f.Enabled = enabled;
  return f;
}

// Pins the default of each option listed, so a changed default has to be changed here too. The
// doubles are compared exactly, which holds as long as a default is the same literal and not a
// computed value.
TEST(MultiFrameOptions, DefaultsAreTheTable) {
  const TMultiFrameOptions o = DefaultMultiFrameOptions();
  const TAdvancedOptions dm = DefaultAdvancedOptions();
  EXPECT_EQ(o.Model, mfmSOR);
  // The DM block is compared with DefaultAdvancedOptions instead of literals: a new solver default
  // passes here, but the two tables may not drift apart.
  EXPECT_EQ(o.DM.SORIterations, dm.SORIterations);
  EXPECT_EQ(o.DM.ZernikeOrder, dm.ZernikeOrder);
  EXPECT_EQ(o.DM.DMPasses, dm.DMPasses);
  EXPECT_EQ(o.DM.GridProfile, dm.GridProfile);
  EXPECT_EQ(o.DM.PairKernel, dm.PairKernel);
  EXPECT_EQ(o.MaxShiftPx, 40);
  EXPECT_EQ(o.Iterations, 2500);
  EXPECT_EQ(o.ZernikeOrder, 8);
  EXPECT_EQ(o.SubPixelStep, 0.05);
  EXPECT_TRUE(o.RotateExtra180);
  EXPECT_TRUE(o.UseRegistration);
  EXPECT_FALSE(o.AutoCollimation);
  EXPECT_TRUE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveDefocus);
  EXPECT_TRUE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveAstigmatism);
  EXPECT_FALSE(o.RemoveSpherical);
  EXPECT_EQ(o.RobustSigmaLimit, 3.5);
  EXPECT_EQ(o.MinCorrelation, -1.0);
  EXPECT_TRUE(o.UseMedian);
  EXPECT_EQ(o.SubPixelRadius, 1);
  EXPECT_EQ(o.SORRelaxation, 1.65);
  EXPECT_EQ(o.ArtificialStarDistanceM, 0.0);
  EXPECT_EQ(o.PairingMode, pmSymmetric);
  EXPECT_EQ(o.PairingToleranceMm, 0.05);
  EXPECT_EQ(o.MaxAsymmetry, 0.5);
  EXPECT_EQ(o.RegistrationMethod, rmDiscCentroid);
  EXPECT_TRUE(o.ScaleToCommonPupil);
  EXPECT_EQ(o.DiameterRatioTolerance, 0.1);
  EXPECT_EQ(o.GeometryTolerance, 0.05);
  EXPECT_FALSE(o.RejectInconsistentPairs);
  EXPECT_FALSE(o.AutoModelByAsymmetry);
  EXPECT_EQ(o.AsymmetryThreshold, 0.3);
  EXPECT_EQ(o.CombineWeighting, cwResidual);
  EXPECT_EQ(o.GroupCombination, gcConsistentGroupsOnly);
  EXPECT_EQ(o.GroupDriftToleranceNm, 0.0);
  EXPECT_EQ(o.RobustMinRelativeDeviation, 0.25);
}

// The cast values lie above or below the known ones and must still give a text. The fallback is
// "Unknown" for kind, status and model, but lower-case "unknown" for the source, pairing and pair
// texts.
TEST(MultiFrameTexts, EveryValueAndAnOutOfRangeOne) {
  EXPECT_EQ(FrameKindText(rfkIntra), "INTRA");
  EXPECT_EQ(FrameKindText(rfkExtra), "EXTRA");
  EXPECT_EQ(FrameKindText(static_cast<TRoddierFrameKind>(7)), "Unknown");
  EXPECT_EQ(FrameStatusText(rfsLoaded), "Loaded");
  EXPECT_EQ(FrameStatusText(rfsSolved), "Analyzed");
  EXPECT_EQ(FrameStatusText(rfsRejected), "Rejected");
  EXPECT_EQ(FrameStatusText(rfsError), "Error");
  EXPECT_EQ(FrameStatusText(static_cast<TRoddierFrameStatus>(-1)), "Unknown");
  EXPECT_EQ(MultiFrameModelText(mfmSOR), "SOR Neumann");
  EXPECT_EQ(MultiFrameModelText(mfmDiffraction), "DM (diffraction model)");
  // A new model that takes the value 2 and gets its own text makes this line fail, as does a new
  // diameter source at 5 or a pairing mode at 3 further down.
  EXPECT_EQ(MultiFrameModelText(static_cast<TMultiFrameModel>(2)), "Unknown");
  EXPECT_EQ(DefocusSourceText(dsUnknown), "unknown");
  EXPECT_EQ(DefocusSourceText(dsFrame), "frame");
  EXPECT_EQ(DefocusSourceText(dsInstrument), "instrument");
  EXPECT_EQ(DefocusSourceText(dsDiscDerived), "derived from disc");
  EXPECT_EQ(DefocusSourceText(static_cast<TDefocusSource>(9)), "unknown");
  EXPECT_EQ(DiameterSourceText(dmsUnknown), "unknown");
  EXPECT_EQ(DiameterSourceText(dmsFrame), "entered");
  EXPECT_EQ(DiameterSourceText(dmsDiscFit), "robust disc fit");
  EXPECT_EQ(DiameterSourceText(dmsThresholdEstimate), "threshold estimate");
  EXPECT_EQ(DiameterSourceText(dmsLegacyDiscFit), "disc fit (fallback)");
  EXPECT_EQ(DiameterSourceText(static_cast<TDiameterSource>(5)), "unknown");
  EXPECT_EQ(PairingModeText(pmSymmetric), "symmetric");
  EXPECT_EQ(PairingModeText(pmAllowAsymmetric), "asymmetric allowed");
  EXPECT_EQ(PairingModeText(pmManual), "manual");
  EXPECT_EQ(PairingModeText(static_cast<TPairingMode>(3)), "unknown");
  EXPECT_EQ(PairKindText(pkSymmetric), "symmetric");
  EXPECT_EQ(PairKindText(pkAsymmetric), "asymmetric");
  EXPECT_EQ(PairKindText(pkManual), "manual");
  EXPECT_EQ(PairKindText(static_cast<TPairKind>(-4)), "unknown");
}

// Each field first gets a value that differs from its cleared one, so a field forgotten by
// ClearFrame shows up. A field added to the record needs both a value and a check here.
TEST(MultiFrameFrames, ClearFrameResetsEverythingButTheKind) {
  TRoddierFrame f;
  f.Kind = rfkExtra;
  f.FileName = "/data/e1.fits";
  f.DefocusMm = 1.2;
  f.SignedDefocusMm = -1.2;
  f.PairNumber = 3;
  f.DiscDiameterPx = 100;
  f.MeasuredDiscPx = 101;
  f.MeasuredDiscSigmaPx = 0.3;
  f.MeasuredCentroidX = 50;
  f.MeasuredCentroidY = 51;
  f.ResolvedDefocusMm = 1.2;
  f.DefocusSource = dsFrame;
  // The cleared state is enabled, so the test has to start from false to see the reset.
  f.Enabled = false;
  f.Status = rfsError;
  f.StatusText = "bad";
  f.FitsHeader.Naxis1 = 64;
  f.FitsHeader.ObjectName = "Vega";
  // Pixels are filled in so that the Empty check below proves the image is released and not merely
  // left empty.
  f.Image = CreateImage(4, 4, 1.0);
  f.CalibrationNote = "dark";
  ClearFrame(f);
  EXPECT_EQ(f.Kind, rfkExtra);
  EXPECT_EQ(f.FileName, "");
  EXPECT_EQ(f.DefocusMm, 0.0);
  EXPECT_EQ(f.SignedDefocusMm, 0.0);
  EXPECT_EQ(f.PairNumber, 0);
  EXPECT_EQ(f.DiscDiameterPx, 0.0);
  EXPECT_EQ(f.MeasuredDiscPx, 0.0);
  EXPECT_EQ(f.MeasuredDiscSigmaPx, 0.0);
  EXPECT_EQ(f.MeasuredCentroidX, 0.0);
  EXPECT_EQ(f.MeasuredCentroidY, 0.0);
  EXPECT_EQ(f.ResolvedDefocusMm, 0.0);
  EXPECT_EQ(f.DefocusSource, dsUnknown);
  EXPECT_TRUE(f.Enabled);
  EXPECT_EQ(f.Status, rfsLoaded);
  EXPECT_EQ(f.StatusText, "");
  EXPECT_EQ(f.FitsHeader.Naxis1, 0);
  EXPECT_EQ(f.FitsHeader.ObjectName, "");
  EXPECT_TRUE(f.Image.Empty());
  EXPECT_EQ(f.CalibrationNote, "");
}

// The list is addressed by position, so the order after each deletion matters as much as the size.
TEST(MultiFrameFrames, AddAndDeleteKeepOrderAndIgnoreBadIndices) {
  TRoddierFrameArray frames;
  AddFrame(frames, Frame(rfkIntra, "a"));
  AddFrame(frames, Frame(rfkExtra, "b"));
  AddFrame(frames, Frame(rfkIntra, "c"));
  TRoddierFrame copy = Frame(rfkExtra, "d");
  AddFrame(frames, copy);
  copy.FileName = "changed";  // the list holds its own copy
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[3].FileName, "d");

  // With four frames the valid indices are 0 to 3; -1 and 4 are the nearest ones outside and must
  // change nothing.
  DeleteFrame(frames, -1);
  DeleteFrame(frames, 4);
  EXPECT_EQ(frames.size(), 4u);
  // Deleting from the middle moves the later frames down by one: "c" goes from index 2 to 1 and
  // "d" from 3 to 2. An index kept from before a deletion therefore names another frame.
  DeleteFrame(frames, 1);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].FileName, "a");
  EXPECT_EQ(frames[1].FileName, "c");
  EXPECT_EQ(frames[2].FileName, "d");
  DeleteFrame(frames, 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].FileName, "c");
}

// ResetFrameStatus rewrites disabled frames too, giving them a note in place of their old state;
// MarkFramesError is the one that passes them by.
TEST(MultiFrameStatus, ResetAndMarkErrorLeaveDisabledFramesAlone) {
  TRoddierFrameArray frames = {Frame(rfkIntra, "a"), Frame(rfkExtra, "b", false)};
  frames[0].Status = rfsSolved;
  frames[0].StatusText = "OK";
  // A disabled frame with a stale Rejected status shows that the reset brings it back to Loaded.
  frames[1].Status = rfsRejected;
  ResetFrameStatus(frames);
  EXPECT_EQ(frames[0].Status, rfsLoaded);
  EXPECT_EQ(frames[0].StatusText, "");
  EXPECT_EQ(frames[1].Status, rfsLoaded);
  EXPECT_EQ(frames[1].StatusText, "disabled - not used");

  // The message goes unchanged into the enabled frame, while the disabled one keeps the note the
  // reset has just written.
  MarkFramesError(frames, "Pairing tolerance must not be negative.");
  EXPECT_EQ(frames[0].Status, rfsError);
  EXPECT_EQ(frames[0].StatusText, "Pairing tolerance must not be negative.");
  EXPECT_EQ(frames[1].Status, rfsLoaded);
  EXPECT_EQ(frames[1].StatusText, "disabled - not used");
}

TEST(MultiFrameStatus, ApplyAnalysisStatusWritesUnpairedFramesThenPairs) {
  // 0,1: accepted pair; 2,3: pair failed with an error; 4,5: pair rejected
  // by a test; 6: unpaired; 7: enabled, named by nothing; 8: disabled.
  TRoddierFrameArray frames;
  // Even indices are INTRA and odd ones EXTRA, so the pairs 0/1, 2/3 and 4/5 below each join the
  // right kinds.
  for (int i = 0; i < 8; ++i) frames.push_back(Frame(i % 2 == 0 ? rfkIntra : rfkExtra, "f"));
  frames.push_back(Frame(rfkExtra, "off", false));

  // Flags not set below keep their defaults. The third pair sets neither Accepted nor Error, and
  // that combination is what counts as rejected by a test.
  TRoddierPairResultArray pairs(3);
  pairs[0].IntraIndex = 0;
  pairs[0].ExtraIndex = 1;
  pairs[0].Accepted = true;
  pairs[0].ModelUsed = mfmDiffraction;
  pairs[0].DefocusGroup = 2;
  // The status text shows the weight with three decimals, so 0.33333 must appear as 0.333.
  pairs[0].Weight = 0.33333;
  pairs[1].IntraIndex = 2;
  pairs[1].ExtraIndex = 3;
  pairs[1].Error = true;
  pairs[1].RejectionReason = "Automatic disc-diameter detection failed.";
  pairs[2].IntraIndex = 4;
  pairs[2].ExtraIndex = 5;
  pairs[2].RejectionReason = "Correlation below threshold.";

  TMultiFrameStatistics stats;
  // The list holds nine frames, 0 to 8; the entries for 42 and -1 must be skipped without touching
  // a frame.
  stats.UnpairedFrames = {{6, "no free EXTRA frame left (surplus INTRA)"}, {42, "out of range"}, {-1, "bad"}};

  ApplyAnalysisStatus(frames, pairs, stats);
  EXPECT_EQ(frames[0].Status, rfsSolved);
  // The text joins MultiFrameModelText, the defocus group and the weight, so a reworded model text
  // changes this expectation too.
  EXPECT_EQ(frames[0].StatusText, "OK (DM (diffraction model), group 2, weight 0.333)");
  EXPECT_EQ(FrameStatusText(frames[1].Status), "Analyzed");
  EXPECT_EQ(frames[1].StatusText, frames[0].StatusText);
  EXPECT_EQ(FrameStatusText(frames[2].Status), "Error");
  EXPECT_EQ(FrameStatusText(frames[3].Status), "Error");
  EXPECT_EQ(frames[3].StatusText, "Automatic disc-diameter detection failed.");
  EXPECT_EQ(FrameStatusText(frames[4].Status), "Rejected");
  EXPECT_EQ(FrameStatusText(frames[5].Status), "Rejected");
  EXPECT_EQ(frames[5].StatusText, "Correlation below threshold.");
  EXPECT_EQ(frames[6].Status, rfsRejected);
  // For an unpaired frame the reason from the statistics gets a prefix, whereas a failed or
  // rejected pair passes its reason on as it is.
  EXPECT_EQ(frames[6].StatusText, "not paired: no free EXTRA frame left (surplus INTRA)");
  EXPECT_EQ(frames[7].Status, rfsLoaded);
  EXPECT_EQ(frames[7].StatusText, "not used in this analysis");
  EXPECT_EQ(frames[8].Status, rfsLoaded);
  EXPECT_EQ(frames[8].StatusText, "disabled - not used");
}

// Pairs are applied in list order and each overwrites what an earlier one wrote. Frame 0 is
// accepted with frame 1, then rejected with frame 2, and ends as rejected; frame 1 keeps the first
// outcome.
TEST(MultiFrameStatus, TheLastPairNamingAFrameWinsAndBadPairIndicesAreSkipped) {
  TRoddierFrameArray frames = {Frame(rfkIntra, "i"), Frame(rfkExtra, "e1"), Frame(rfkExtra, "e2", false)};
  TRoddierPairResultArray pairs(3);
  pairs[0].IntraIndex = 0;
  pairs[0].ExtraIndex = 1;
  pairs[0].Accepted = true;
  pairs[1].IntraIndex = 0;
  pairs[1].ExtraIndex = 2;  // a disabled frame named by a pair takes its outcome
  pairs[1].RejectionReason = "Correlation below threshold.";
  // Both indices lie outside the three frames, so this accepted pair must leave no trace.
  pairs[2].IntraIndex = -3;
  pairs[2].ExtraIndex = 99;
  pairs[2].Accepted = true;
  ApplyAnalysisStatus(frames, pairs, TMultiFrameStatistics{});
  EXPECT_EQ(frames[0].Status, rfsRejected);
  EXPECT_EQ(frames[0].StatusText, "Correlation below threshold.");
  EXPECT_EQ(frames[1].Status, rfsSolved);
  // The first pair sets only its indices and Accepted; model, group 0 and weight 0.000 are the
  // defaults of the pair record.
  EXPECT_EQ(frames[1].StatusText, "OK (SOR Neumann, group 0, weight 0.000)");
  EXPECT_EQ(frames[2].Status, rfsRejected);
  EXPECT_EQ(frames[2].StatusText, "Correlation below threshold.");
}

TEST(MultiFrameVersion, StoredVersionIsReadBack) {
  StoreMultiFrameProgramVersion("1.2.3");
  std::string seen;
  // Reading on a second thread shows that the stored version is shared by the threads and not kept
  // per thread. The join comes before seen is checked, so the string is not read while it is being
  // written.
  std::thread reader([&] { seen = StoredMultiFrameProgramVersion(); });
  reader.join();
  EXPECT_EQ(seen, "1.2.3");
  StoreMultiFrameProgramVersion("");
  EXPECT_EQ(StoredMultiFrameProgramVersion(), "");
}

}  // namespace
