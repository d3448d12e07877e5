// Defocus resolution, disc diameters and the pairing of INTRA with EXTRA
// frames.
#include <gtest/gtest.h>

#include <cmath>

#include "MultiFrameUnit.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

// F/5 and 5 um pixels: a disc of D px means D x 0.025 mm of defocus.
TRoddierInstrument Instrument(double defocusMm = 0.0) {
  // The focal ratio is 1000 / 200 = 5 and a pixel is 0.005 mm, which gives 0.005 x 5 = 0.025 mm
  // per pixel of disc diameter. The defocus defaults to 0, which counts as not given, so
  // resolution falls through to the disc unless a test passes a value.
  TRoddierInstrument in;
  in.ApertureMm = 200.0;
  in.FocalLengthMm = 1000.0;
  in.PixelSizeUm = 5.0;
  in.Binning = 1.0;
  in.WavelengthNm = 550.0;
  in.DefocusMm = defocusMm;
  return in;
}

// Splits one signed number into the two fields the code under test reads: the magnitude used for
// resolving and pairing, and the signed value used by the sign check. Passing 0 makes a frame
// without a stated defocus. The directory in front of the name lets the label tests show that only
// the base name is printed.
TRoddierFrame Frame(TRoddierFrameKind kind, double defocusMm, const std::string& name = "frame.fits") {
  TRoddierFrame f;
  f.Kind = kind;
  f.FileName = "/data/night/" + name;
  f.DefocusMm = std::fabs(defocusMm);
  f.SignedDefocusMm = defocusMm;
  return f;
}

// The label and the sign are independent here: Intra(1.0) is an INTRA frame with a positive
// defocus. The pairing tests can therefore ignore signs, and the sign tests can build
// contradicting frames on purpose.
TRoddierFrame Intra(double defocusMm, const std::string& name = "i.fits") { return Frame(rfkIntra, defocusMm, name); }
TRoddierFrame Extra(double defocusMm, const std::string& name = "e.fits") { return Frame(rfkExtra, defocusMm, name); }

struct TPairing {
  TFramePairIndexArray Pairs;
  TUnpairedFrameArray Unpaired;
  std::string Warnings;
};

// Runs PairFrames with default options apart from the mode. Both output arrays start with a bogus
// entry, so an implementation that appended to them would fail the size checks of the tests that
// call this.
TPairing Pair(const TRoddierFrameArray& frames, TPairingMode mode = pmSymmetric,
              const TRoddierInstrument& instrument = Instrument()) {
  TMultiFrameOptions options = DefaultMultiFrameOptions();
  options.PairingMode = mode;
  TPairing p;
  p.Pairs.push_back({7, 7, pkManual});  // outputs are emptied first
  p.Unpaired.push_back({7, "old"});
  PairFrames(frames, instrument, options, p.Pairs, p.Unpaired, p.Warnings, 0.0);
  return p;
}

// The centre lies at (size - 1) / 2, midway between the outer pixel centres: 63.5 for the default
// 128 px, the centroid the measuring test expects.
TDoubleImage Disc(double radius, int size = 128) {
  TSyntheticDisc d;
  d.Width = d.Height = size;
  d.CenterX = d.CenterY = (size - 1) / 2.0;
  d.Radius = radius;
  return MakeSyntheticDisc(d);
}

// Disc-derived defocus is diameter x pixel x binning x focal ratio: 80 x 0.005 x 1 x 5 = 2.0 mm.
// An unusable diameter or instrument value gives 0, the same value that stands for an unknown
// defocus elsewhere, and not an error.
TEST(MultiFrameDefocus, DiscDerivedAndEffectiveDefocus) {
  const TRoddierInstrument in = Instrument();
  EXPECT_DOUBLE_EQ(DiscDerivedDefocusMm(in, 80.0), 2.0);
  EXPECT_DOUBLE_EQ(DiscDerivedDefocusMm(in, 90.0), 2.25);
  EXPECT_EQ(DiscDerivedDefocusMm(in, 0.0), 0.0);
  EXPECT_EQ(DiscDerivedDefocusMm(in, NAN), 0.0);
  // Zeroes one instrument field at a time through a pointer to member, leaving the others valid,
  // so each field is shown to be enough by itself to make the result 0.
  for (double TRoddierInstrument::*field : {&TRoddierInstrument::ApertureMm, &TRoddierInstrument::FocalLengthMm,
                                            &TRoddierInstrument::PixelSizeUm, &TRoddierInstrument::Binning}) {
    TRoddierInstrument bad = in;
    bad.*field = 0.0;
    EXPECT_EQ(DiscDerivedDefocusMm(bad, 80.0), 0.0);
  }
  TRoddierInstrument binned = in;
  // Binning widens the effective pixel to 0.010 mm, so half the diameter gives the same defocus:
  // 40 x 0.010 x 5 = 2.0 mm.
  binned.Binning = 2.0;
  EXPECT_DOUBLE_EQ(DiscDerivedDefocusMm(binned, 40.0), 2.0);

  // The effective defocus is the harmonic mean 2ab / (a + b): 2 x 1 x 3 / 4 = 1.5 and 2 x 1 x 1.5
  // / 2.5 = 1.2. With one side 0 that formula would give 0, so the known side is returned instead.
  EXPECT_DOUBLE_EQ(EffectivePairDefocusMm(1.0, 3.0), 1.5);
  EXPECT_DOUBLE_EQ(EffectivePairDefocusMm(0.0, 2.0), 2.0);
  EXPECT_DOUBLE_EQ(EffectivePairDefocusMm(2.0, 0.0), 2.0);
  EXPECT_DOUBLE_EQ(EffectivePairDefocusMm(1.0, 1.5), 1.2);
}

// Takes the sources away one by one, so each call has to fall to the next in rank: the frame's own
// value, the instrument's, the disc, and finally 0 with dsUnknown. The instrument value is also
// taken by its size, -0.9 counting as 0.9.
TEST(MultiFrameDefocus, ResolveTakesFrameThenInstrumentThenDisc) {
  TDefocusSource source = dsFrame;
  TRoddierFrame f = Intra(-1.3);
  f.DefocusMm = -1.3;  // a negative magnitude still counts by its size
  EXPECT_DOUBLE_EQ(ResolveFrameDefocus(f, Instrument(0.9), source, 80.0), 1.3);
  EXPECT_EQ(source, dsFrame);
  f.DefocusMm = 0.0;
  EXPECT_DOUBLE_EQ(ResolveFrameDefocus(f, Instrument(-0.9), source, 80.0), 0.9);
  EXPECT_EQ(source, dsInstrument);
  EXPECT_DOUBLE_EQ(ResolveFrameDefocus(f, Instrument(), source, 80.0), 2.0);
  EXPECT_EQ(source, dsDiscDerived);
  EXPECT_EQ(ResolveFrameDefocus(f, Instrument(), source, 0.0), 0.0);
  EXPECT_EQ(source, dsUnknown);

  // The entered diameter wins over the measured one.
  TRoddierFrameArray frames = {Intra(0.0), Extra(0.0), Extra(1.1)};
  // Had the measured 120 px been used, the result would be 3.0 mm; the entered 80 px give the
  // expected 2.0 mm. The second frame has only a measured diameter: 90 x 0.025 = 2.25 mm.
  frames[0].DiscDiameterPx = 80.0;
  frames[0].MeasuredDiscPx = 120.0;
  frames[1].MeasuredDiscPx = 90.0;
  ResolveFrames(frames, Instrument());
  EXPECT_DOUBLE_EQ(frames[0].ResolvedDefocusMm, 2.0);
  EXPECT_EQ(frames[0].DefocusSource, dsDiscDerived);
  EXPECT_DOUBLE_EQ(frames[1].ResolvedDefocusMm, 2.25);
  EXPECT_DOUBLE_EQ(frames[2].ResolvedDefocusMm, 1.1);
  EXPECT_EQ(frames[2].DefocusSource, dsFrame);
}

// Stale values are planted in the frames that cannot be measured, because a diameter left from an
// earlier run would later be turned into a defocus. A featureless image gives 0 here and raises no
// error, unlike FrameDiscDiameterPx.
TEST(MultiFrameDiscs, MeasureFrameDiscsFillsOrClears) {
  TRoddierFrameArray frames = {Intra(1.0), Extra(1.0), Extra(1.0)};
  frames[0].Image = Disc(40.0);
  frames[1].MeasuredDiscPx = 55.0;  // no image: reset to 0
  frames[1].MeasuredCentroidX = 3.0;
  frames[2].Image = CreateImage(64, 64, 100.0);  // nothing to measure
  frames[2].MeasuredDiscSigmaPx = 1.0;
  MeasureFrameDiscs(frames, 0.0);
  EXPECT_NEAR(frames[0].MeasuredDiscPx, 80.0, 0.5);
  EXPECT_GT(frames[0].MeasuredDiscSigmaPx, 0.0);
  EXPECT_NEAR(frames[0].MeasuredCentroidX, 63.5, 0.1);
  EXPECT_NEAR(frames[0].MeasuredCentroidY, 63.5, 0.1);
  EXPECT_EQ(frames[1].MeasuredDiscPx, 0.0);
  EXPECT_EQ(frames[1].MeasuredCentroidX, 0.0);
  EXPECT_EQ(frames[2].MeasuredDiscPx, 0.0);
  EXPECT_EQ(frames[2].MeasuredDiscSigmaPx, 0.0);
}

TEST(MultiFramePairing, DistanceRules) {
  TMultiFrameOptions o = DefaultMultiFrameOptions();
  const auto key = [](double defocus, TDefocusSource source) {
    TPairingKey k;
    k.DefocusMm = defocus;
    k.Source = source;
    return k;
  };
  // A distance of -1 means the two frames may not pair. In the case at the tolerance, 1.05 - 1.00
  // comes out slightly above 0.05 in double arithmetic, so the comparison needs a little slack for
  // the pair to be accepted. Frame or instrument values are held to the fixed tolerance, while two
  // disc-derived ones get 15 % of their mean.
  struct Case {
    double intra, extra;
    TDefocusSource intraSource, extraSource;
    TPairingMode mode;
    double distance;
    bool asymmetric;
  } cases[] = {
      {1.00, 1.04, dsFrame, dsFrame, pmSymmetric, 0.04, false},
      {1.00, 1.05, dsFrame, dsInstrument, pmSymmetric, 0.05, false},  // at the tolerance
      {1.00, 1.40, dsFrame, dsFrame, pmSymmetric, -1, false},
      {1.00, 1.40, dsFrame, dsFrame, pmAllowAsymmetric, 0.40, true},  // 0.4 / 1.2 = 0.333
      {1.00, 1.70, dsFrame, dsFrame, pmAllowAsymmetric, -1, false},   // 0.7 / 1.35 > 0.5
      {1.00, 1.40, dsFrame, dsFrame, pmManual, -1, false},
      {2.00, 2.25, dsDiscDerived, dsDiscDerived, pmSymmetric, 0.25, false},  // 0.15 x 2.125 = 0.319
      {2.00, 2.50, dsDiscDerived, dsFrame, pmAllowAsymmetric, -1, false},    // no asymmetric rule
      {0.00, 0.00, dsUnknown, dsUnknown, pmSymmetric, 0.0, false},
      {2.00, 0.00, dsDiscDerived, dsUnknown, pmSymmetric, -1, false},
      {0.00, 1.00, dsUnknown, dsFrame, pmAllowAsymmetric, -1, false},
  };
  for (const Case& c : cases) {
    o.PairingMode = c.mode;
    // Starts the flag at the opposite of the expected value, so the test fails unless the function
    // writes it on every path, including the refusals.
    bool asymmetric = !c.asymmetric;
    const double d = PairDistanceMm(key(c.intra, c.intraSource), key(c.extra, c.extraSource), o, asymmetric);
    SCOPED_TRACE(testing::Message() << c.intra << " / " << c.extra << " mode " << c.mode);
    EXPECT_NEAR(d, c.distance, 1e-12);
    EXPECT_EQ(asymmetric, c.asymmetric);
  }
}

TEST(MultiFramePairing, SymmetricAndAsymmetricPairsAndTheirReasons) {
  // The distance is taken between magnitudes: |1.00 - 1.04| = 0.04 mm. With the signs kept it
  // would be 2.04 mm and the planes of a normal pair would never match.
  const TRoddierFrameArray close = {Intra(-1.00), Extra(1.04)};
  TPairing p = Pair(close);
  ASSERT_EQ(p.Pairs.size(), 1u);
  EXPECT_EQ(p.Pairs[0].IntraIndex, 0);
  EXPECT_EQ(p.Pairs[0].ExtraIndex, 1);
  EXPECT_EQ(p.Pairs[0].Kind, pkSymmetric);
  EXPECT_TRUE(p.Unpaired.empty());
  EXPECT_EQ(p.Warnings, "");

  const TRoddierFrameArray far = {Intra(-1.00), Extra(1.40)};
  p = Pair(far);
  EXPECT_TRUE(p.Pairs.empty());
  ASSERT_EQ(p.Unpaired.size(), 2u);
  EXPECT_EQ(p.Unpaired[0].FrameIndex, 0);
  EXPECT_EQ(p.Unpaired[0].Reason, "nearest free EXTRA differs by 0.4000 mm (tolerance 0.0500 mm, mode symmetric)");
  EXPECT_EQ(p.Unpaired[1].FrameIndex, 1);
  EXPECT_EQ(p.Unpaired[1].Reason, "nearest free INTRA differs by 0.4000 mm (tolerance 0.0500 mm, mode symmetric)");
  EXPECT_EQ(UnpairedFramesText(far, p.Unpaired),
            "#1 INTRA i.fits: nearest free EXTRA differs by 0.4000 mm (tolerance 0.0500 mm, mode symmetric); "
            "#2 EXTRA e.fits: nearest free INTRA differs by 0.4000 mm (tolerance 0.0500 mm, mode symmetric)");

  // The same frames pair once asymmetry is allowed, since 0.40 mm over the mean of 1.20 mm is
  // 0.333, below the limit of 0.5. The pair is marked pkAsymmetric.
  p = Pair(far, pmAllowAsymmetric);
  ASSERT_EQ(p.Pairs.size(), 1u);
  EXPECT_EQ(p.Pairs[0].Kind, pkAsymmetric);
}

TEST(MultiFramePairing, DiscDerivedFramesPairAsSymmetricButNeverWithUnknownOnes) {
  // Entered diameters 80 and 90 px: 2.0 and 2.25 mm.
  TRoddierFrameArray frames = {Intra(0.0), Extra(0.0)};
  // The defocus values differ by 0.25 mm, five times the fixed tolerance, yet pair as symmetric
  // because both come from discs: the limit is 0.15 x 2.125 = 0.319 mm.
  frames[0].DiscDiameterPx = 80.0;
  frames[1].DiscDiameterPx = 90.0;
  TPairing p = Pair(frames);
  ASSERT_EQ(p.Pairs.size(), 1u);
  EXPECT_EQ(p.Pairs[0].Kind, pkSymmetric);
  EXPECT_EQ(p.Warnings, "2 frame(s) without defocus: paired by the disc-derived defocus as symmetric pairs");

  // The EXTRA disc measured from its image: 2 x 45 px, 2.25 mm.
  frames[1].DiscDiameterPx = 0.0;
  // No diameter is entered or stored now, so PairFrames has to measure the image itself before it
  // can resolve this frame.
  frames[1].Image = Disc(45.0);
  p = Pair(frames);
  ASSERT_EQ(p.Pairs.size(), 1u);

  // Without an image or a diameter the EXTRA frame has no defocus at all.
  frames[1].Image = TDoubleImage();
  // One frame is disc-derived and the other unknown, a combination PairDistanceMm refuses, so both
  // stay unpaired. The warnings still count each frame under its own kind of missing defocus.
  p = Pair(frames);
  EXPECT_TRUE(p.Pairs.empty());
  ASSERT_EQ(p.Unpaired.size(), 2u);
  EXPECT_EQ(p.Warnings,
            "1 frame(s) without defocus: paired by the disc-derived defocus as symmetric pairs; "
            "1 frame(s) without defocus and without disc geometry: paired in load order");
}

TEST(MultiFramePairing, FramesWithoutDefocusPairInLoadOrder) {
  // All distances are 0 when every defocus is unknown, so the order difference decides. It
  // compares positions within each kind, not array indices: i2 and e2 are both second of their
  // kind, though they sit at indices 2 and 3.
  TRoddierInstrument noGeometry;  // nothing to derive a defocus from
  const TRoddierFrameArray frames = {Intra(0.0, "i1"), Extra(0.0, "e1"), Intra(0.0, "i2"), Extra(0.0, "e2")};
  const TPairing p = Pair(frames, pmSymmetric, noGeometry);
  ASSERT_EQ(p.Pairs.size(), 2u);
  EXPECT_EQ(p.Pairs[0].IntraIndex, 0);
  EXPECT_EQ(p.Pairs[0].ExtraIndex, 1);
  EXPECT_EQ(p.Pairs[1].IntraIndex, 2);
  EXPECT_EQ(p.Pairs[1].ExtraIndex, 3);
  EXPECT_EQ(p.Warnings, "4 frame(s) without defocus and without disc geometry: paired in load order");
}

TEST(MultiFramePairing, OrderDifferenceDecidesTiesAndSurplusFramesAreListed) {
  // Equal defocus everywhere: ordinals line up, the third INTRA is left over.
  TRoddierFrameArray frames = {Intra(1.0), Intra(1.0), Intra(1.0), Extra(1.0), Extra(1.0)};
  // The first and second of each kind have order difference 0, while crossing them would give 1.
  // The third INTRA finds both EXTRA frames taken, and its reason names the surplus instead of a
  // distance.
  TPairing p = Pair(frames);
  ASSERT_EQ(p.Pairs.size(), 2u);
  EXPECT_EQ(p.Pairs[0].IntraIndex, 0);
  EXPECT_EQ(p.Pairs[0].ExtraIndex, 3);
  EXPECT_EQ(p.Pairs[1].IntraIndex, 1);
  EXPECT_EQ(p.Pairs[1].ExtraIndex, 4);
  ASSERT_EQ(p.Unpaired.size(), 1u);
  EXPECT_EQ(p.Unpaired[0].FrameIndex, 2);
  EXPECT_EQ(p.Unpaired[0].Reason, "no free EXTRA frame left (surplus INTRA)");

  frames = {Extra(1.0), Extra(1.0), Intra(1.0)};
  p = Pair(frames);
  ASSERT_EQ(p.Unpaired.size(), 1u);
  EXPECT_EQ(p.Unpaired[0].FrameIndex, 1);
  EXPECT_EQ(p.Unpaired[0].Reason, "no free INTRA frame left (surplus EXTRA)");

  // Distances 4e-10 and 0 mm count as equal: the order difference (0
  // against 1) picks the first EXTRA, not the closer second one.
  frames = {Intra(1.0), Extra(1.0 + 4e-10), Extra(1.0)};
  p = Pair(frames);
  ASSERT_EQ(p.Pairs.size(), 1u);
  EXPECT_EQ(p.Pairs[0].ExtraIndex, 1);
  // Candidates a and b tie on distance, so the order difference 0 against 1 puts a first. Between
  // b and c the gap of 2e-9 mm is too large for a tie, so distance wins although c has the smaller
  // order difference. The INTRA index settles what is still equal, and no candidate comes before
  // itself, as a sort comparison requires.
  TPairCandidate a{0, 0, 4e-10, 0, 0}, b{0, 1, 0.0, 1, 0}, c{0, 1, 2e-9, 0, 0};
  EXPECT_TRUE(PairCandidateBefore(a, b));
  EXPECT_FALSE(PairCandidateBefore(b, a));
  EXPECT_TRUE(PairCandidateBefore(b, c));
  TPairCandidate sameButLaterIntra{1, 0, 4e-10, 0, 0};
  EXPECT_TRUE(PairCandidateBefore(a, sameButLaterIntra));
  EXPECT_FALSE(PairCandidateBefore(a, a));
}

TEST(MultiFramePairing, PairsComeOutByIntraIndexAndDisabledFramesStayOut) {
  // INTRA 1 matches its EXTRA at distance 0 and INTRA 0 only at 0.04 mm, so a result left in order
  // of distance would be reversed. The disabled EXTRA would have been the exact match for INTRA 0;
  // it is neither paired nor listed as unpaired.
  TRoddierFrameArray frames = {Intra(1.0), Intra(2.0), Extra(2.0), Extra(1.04), Extra(1.0)};
  frames[4].Enabled = false;
  const TPairing p = Pair(frames);
  ASSERT_EQ(p.Pairs.size(), 2u);
  EXPECT_EQ(p.Pairs[0].IntraIndex, 0);
  EXPECT_EQ(p.Pairs[0].ExtraIndex, 3);
  EXPECT_EQ(p.Pairs[1].IntraIndex, 1);
  EXPECT_EQ(p.Pairs[1].ExtraIndex, 2);
  EXPECT_TRUE(p.Unpaired.empty());
}

TEST(MultiFramePairing, ManualPairingByPairNumber) {
  TRoddierFrameArray frames = {Intra(1.0, "a"), Extra(1.0, "b"), Intra(1.0, "c"), Intra(1.0, "d"),
                               Extra(3.0, "e"), Extra(1.0, "f"), Intra(1.0, "g"), Extra(1.0, "h")};
  // Pair 1 holds frames 2 and 4 once frame 6 is disabled, and pairs despite 1.0 against 3.0 mm
  // because manual mode ignores defocus. Pair 2 has two INTRA frames, so all three members are
  // refused instead of one being picked. Frame 5 has number 0, meaning none assigned, and pair 3
  // has only an EXTRA.
  const std::int32_t numbers[] = {2, 2, 1, 2, 1, 0, 1, 3};
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i].PairNumber = numbers[i];
  frames[6].Enabled = false;  // the second INTRA of pair 1 does not count
  const TPairing p = Pair(frames, pmManual);
  ASSERT_EQ(p.Pairs.size(), 1u);
  EXPECT_EQ(p.Pairs[0].IntraIndex, 2);
  EXPECT_EQ(p.Pairs[0].ExtraIndex, 4);
  EXPECT_EQ(p.Pairs[0].Kind, pkManual);
  ASSERT_EQ(p.Unpaired.size(), 5u);
  const std::string reason = "manual pair 2 has 2 INTRA and 1 EXTRA frame(s), exactly one of each is required";
  EXPECT_EQ(p.Unpaired[0].FrameIndex, 0);
  EXPECT_EQ(p.Unpaired[0].Reason, reason);
  EXPECT_EQ(p.Unpaired[1].FrameIndex, 1);
  EXPECT_EQ(p.Unpaired[1].Reason, reason);
  EXPECT_EQ(p.Unpaired[2].FrameIndex, 3);
  EXPECT_EQ(p.Unpaired[2].Reason, reason);
  EXPECT_EQ(p.Unpaired[3].FrameIndex, 5);
  EXPECT_EQ(p.Unpaired[3].Reason, "manual pairing: no pair number assigned");
  EXPECT_EQ(p.Unpaired[4].FrameIndex, 7);
  EXPECT_EQ(p.Unpaired[4].Reason, "manual pair 3 has 0 INTRA and 1 EXTRA frame(s), exactly one of each is required");
  EXPECT_EQ(p.Warnings, "");
}

TEST(MultiFrameSigns, MajoritiesPerKind) {
  // The counter runs on from INTRA to EXTRA, so each file name carries the same one-based number
  // as the frame's label: e4.fits is reported as #4.
  const auto signs = [](std::initializer_list<double> intra, std::initializer_list<double> extra) {
    TRoddierFrameArray frames;
    int n = 0;
    for (double d : intra) frames.push_back(Intra(d, "i" + std::to_string(++n) + ".fits"));
    for (double d : extra) frames.push_back(Extra(d, "e" + std::to_string(++n) + ".fits"));
    return CheckDefocusSigns(frames);
  };
  // A zero defocus has no sign and takes no part in the vote. Equal signs throughout both groups
  // are read as magnitudes without sign information and give no warning either. If both majorities
  // agree but a frame deviates, the text is general, because the signs cannot tell which label is
  // wrong.
  EXPECT_EQ(signs({0.0, 0.0}, {0.0}), "");
  EXPECT_EQ(signs({-1.0, -1.1}, {1.0, 1.2}), "");
  EXPECT_EQ(signs({1.0, 1.1}, {1.0, 1.2}), "");  // magnitudes only
  EXPECT_EQ(signs({1.0, 1.1}, {1.0, 1.2, -1.3}),
            "defocus signs are mixed within INTRA or EXTRA frames although both groups have the same majority sign; "
            "check the labels");
  EXPECT_EQ(signs({-1.0, -1.0, 1.25}, {1.0, 1.0}),
            "#3 INTRA i3.fits: defocus sign +1.2500 mm contradicts the INTRA label (swapped planes?)");
  // A tied kind takes the opposite of the other kind's majority.
  EXPECT_EQ(signs({-1.0, 1.0}, {1.0}),
            "#2 INTRA i2.fits: defocus sign +1.0000 mm contradicts the INTRA label (swapped planes?)");
  // Both tied: every signed frame is reported.
  EXPECT_EQ(signs({-1.0, 1.0}, {0.0, 1.0, -2.0}),
            "#1 INTRA i1.fits: defocus sign -1.0000 mm contradicts the INTRA label (swapped planes?); "
            "#2 INTRA i2.fits: defocus sign +1.0000 mm contradicts the INTRA label (swapped planes?); "
            "#4 EXTRA e4.fits: defocus sign +1.0000 mm contradicts the EXTRA label (swapped planes?); "
            "#5 EXTRA e5.fits: defocus sign -2.0000 mm contradicts the EXTRA label (swapped planes?)");

  // If the disabled frame counted, EXTRA would be tied and take the sign opposite to INTRA's,
  // plus, and the -1.0 mm frame would be reported.
  TRoddierFrameArray disabled = {Intra(-1.0), Extra(1.0), Extra(-1.0)};
  disabled[2].Enabled = false;
  EXPECT_EQ(CheckDefocusSigns(disabled), "");
}

TEST(MultiFrameTexts, LabelsAndWarnings) {
  const TRoddierFrameArray frames = {Intra(1.0, "a.fits"), Extra(1.0, "b.png")};
  EXPECT_EQ(FrameLabel(frames, 1), "#2 EXTRA b.png");
  // An index beyond the array gives just the one-based number. UnpairedFramesText instead drops
  // such entries, 9 and -1 below, and keeps the rest in the order given.
  EXPECT_EQ(FrameLabel(frames, 5), "#6");
  EXPECT_EQ(UnpairedFramesText(frames, {{1, "x"}, {9, "y"}, {-1, "z"}, {0, "w"}}), "#2 EXTRA b.png: x; #1 INTRA a.fits: w");
  EXPECT_EQ(UnpairedFramesText(frames, {}), "");
  std::string text;
  // Empty text adds neither words nor a separator, so callers can pass on an empty result without
  // checking it first.
  AddWarningText(text, "");
  EXPECT_EQ(text, "");
  AddWarningText(text, "one");
  AddWarningText(text, "");
  AddWarningText(text, "two");
  EXPECT_EQ(text, "one; two");
}

TEST(MultiFrameDiscs, EnteredDiametersAreCheckedAndScaled) {
  const TDoubleImage disc = Disc(40.0);
  TRoddierFrame f = Intra(1.0);
  // Source and sigma start with false values to show that both are reset before the diameter is
  // checked, and so hold no old result even when the call throws.
  TDiameterSource source = dmsDiscFit;
  double sigma = 7.0;
  // The limit is exclusive: exactly 4 px is refused and 4.01 px accepted. A negative entry has its
  // own message and does not fall back to measuring.
  f.DiscDiameterPx = 4.0;
  ExpectOrvoError([&] { FrameDiscDiameterPx(f, disc, source, sigma, 0.0, 1.0); },
                  "Entered disc diameter must be greater than 4 px.");
  EXPECT_EQ(source, dmsUnknown);
  EXPECT_EQ(sigma, 0.0);
  f.DiscDiameterPx = -1.0;
  ExpectOrvoError([&] { FrameDiscDiameterPx(f, disc, source, sigma, 0.0, 1.0); }, "Disc diameter must not be negative.");
  f.DiscDiameterPx = 4.01;
  EXPECT_DOUBLE_EQ(FrameDiscDiameterPx(f, disc, source, sigma, 0.0, 1.0), 4.01);
  EXPECT_EQ(source, dmsFrame);
  f.DiscDiameterPx = 100.0;
  // An entered diameter is multiplied by the scale, 100 x 1.25 = 125 px. Its sigma stays 0 because
  // no fit was made.
  EXPECT_DOUBLE_EQ(FrameDiscDiameterPx(f, disc, source, sigma, 0.0, 1.25), 125.0);
  EXPECT_EQ(sigma, 0.0);
}

TEST(MultiFrameDiscs, MeasuredDiametersAndTheirFailure) {
  TRoddierFrame f = Intra(1.0);
  TDiameterSource source = dmsUnknown;
  double sigma = 0.0;
  // The scale applies to entered diameters only: a measured one is measured
  // on the image at hand.
  EXPECT_NEAR(FrameDiscDiameterPx(f, Disc(40.0), source, sigma, 0.0, 2.0), 80.0, 0.5);
  EXPECT_EQ(source, dmsDiscFit);
  EXPECT_GT(sigma, 0.0);
  // A uniform image defeats both the disc fit and the threshold estimate. Only then does the call
  // throw, as there is no diameter left to build a pupil from.
  ExpectOrvoError([&] { FrameDiscDiameterPx(f, CreateImage(64, 64, 10.0), source, sigma, 0.0, 1.0); },
                  "Automatic disc-diameter detection failed (disc fit and threshold estimate). Enter a diameter "
                  "greater than 4 px.");
}

TEST(MultiFrameDiscs, ThresholdEstimate) {
  // The estimate comes from lit pixels, hence the wide 2 px margin. A radius of 2 px lights only
  // about 13 pixels, under the 30 required. Failure is reported as 0, never by an exception.
  EXPECT_NEAR(EstimateDiscDiameterByThreshold(Disc(20.0, 64)), 40.0, 2.0);
  EXPECT_EQ(EstimateDiscDiameterByThreshold(Disc(5.0, 15)), 0.0);   // too small an image
  EXPECT_EQ(EstimateDiscDiameterByThreshold(Disc(2.0, 64)), 0.0);   // fewer than 30 pixels lit
  EXPECT_EQ(EstimateDiscDiameterByThreshold(CreateImage(64, 64, 5.0)), 0.0);  // no peak
  EXPECT_EQ(EstimateDiscDiameterByThreshold(TDoubleImage()), 0.0);
  TDoubleImage marked = Disc(20.0, 64);
  marked[0][0] = NAN;  // a dead pixel in the border band spoils nothing
  EXPECT_NEAR(EstimateDiscDiameterByThreshold(marked), 40.0, 2.0);
}

TEST(MultiFrameDiscs, PairMask) {
  TByteMask mask;
  double radius = 0.0, area = 0.0;
  // One short side is enough for refusal: 4 px high fails although the width is 40.
  ExpectOrvoError([&] { BuildPairMask(mask, CreateImage(4, 40, 0.0), radius, area, 2.0, 0.0); },
                  "Empty or too-small image.");
  ExpectOrvoError([&] { BuildPairMask(mask, TDoubleImage(), radius, area, 2.0, 0.0); }, "Empty or too-small image.");
  // 101 px: centre 50, so a radius of 49 fits and 49.5 does not.
  const TDoubleImage image = CreateImage(101, 101, 0.0);
  ExpectOrvoError([&] { BuildPairMask(mask, image, radius, area, 99.0, 0.0); },
                  "The pupil mask does not fit inside the image.");
  // NaN makes every ordered comparison false, so a plain test for a radius above the limit would
  // let it through. The check has to reject it explicitly or be phrased so that NaN fails.
  ExpectOrvoError([&] { BuildPairMask(mask, image, radius, area, NAN, 0.0); },
                  "The pupil mask does not fit inside the image.");
  BuildPairMask(mask, image, radius, area, 98.0, 0.0);
  EXPECT_EQ(radius, 49.0);
  // The second factor is the obstruction as a fraction of the pupil radius: 0.25 x 40 = 10 px are
  // cut from the centre. Column offset 30 lies inside the ring from 10 to 40 px, offset 41 outside
  // it.
  BuildPairMask(mask, image, radius, area, 80.0, 0.25);
  EXPECT_EQ(radius, 40.0);
  ASSERT_TRUE(mask.SameSize(image));
  EXPECT_EQ(mask[50][50], 0);  // obstructed centre
  EXPECT_NE(mask[50][50 + 30], 0);
  EXPECT_EQ(mask[50][50 + 41], 0);
  // The ring covers pi x (1600 - 100), about 4712 px. The 2 % margin, some 94 px, allows for the
  // stepped edge of a mask made of whole pixels.
  EXPECT_NEAR(area, M_PI * (40.0 * 40.0 - 10.0 * 10.0), 0.02 * area);
}

}  // namespace
