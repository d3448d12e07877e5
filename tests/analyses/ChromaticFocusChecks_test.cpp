// Focus bracketing and disc-centre shift checks of the chromatic analysis,
// on hand-filled disc records.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ChromaticCore.h"
#include "TestSupport.h"

namespace {

// Closes the notes of each bracket check here that does not throw, whether the channels agree or
// only a warning was given.
const std::string kLimitation =
    "Limitation: diameters alone cannot prove bracketing if the B/G/R focus spread is below this tolerance; INTRA "
    "must physically be inside focus and EXTRA outside focus.";

// Disc diameters of one channel in pixels, Din for the INTRA image and Dex for the EXTRA image.
struct TDiscs {
  double Din, Dex;
};

// f = N p / 1000 = 8 x 4 / 1000 = 0.032 mm per px of diameter.
TChromaticResult Bracket(TDiscs blue, TDiscs green, TDiscs red, double sigma) {
  // Only the optics, the diameters and their sigmas are filled in; the rest keeps the record's own
  // initial values. All six discs share one sigma, which keeps the tolerances easy to work out by
  // hand.
  TChromaticResult r;
  r.FRatio = 8.0;
  r.EffectivePixelUm = 4.0;
  const TDiscs discs[3] = {blue, green, red};
  for (int c = 0; c < 3; ++c) {
    r.Channels[c].Intra.Diameter = discs[c].Din;
    r.Channels[c].Extra.Diameter = discs[c].Dex;
    r.Channels[c].Intra.DiameterSigma = sigma;
    r.Channels[c].Extra.DiameterSigma = sigma;
  }
  // A leftover that none of the expected note lists contains: CheckFocusBracket has to replace the
  // notes, not append to them.
  r.Notes = {"an old note"};
  return r;
}

// Three equal channels, so every excess and the spread are exactly 0 and the remaining values
// follow from one pair of diameters.
TEST(ChromaticFocusBracket, ConsistentDiscsGiveBothNotesInOrder) {
  TChromaticResult r = Bracket({100, 60}, {100, 60}, {100, 60}, 0.3);
  CheckFocusBracket(r);
  for (const auto& ch : r.Channels) {
    // (100 - 60) / (100 + 60) = 0.25.
    EXPECT_DOUBLE_EQ(ch.AsymmetryRatio, 0.25);
    // The half-sum (Din + Dex) / 2 carries half the quadrature sum of both diameter sigmas: 0.5 x
    // 0.424 = 0.212 px, or about 0.0068 mm.
    EXPECT_NEAR(ch.HalfSumSigmaMm, 0.5 * std::hypot(0.3, 0.3) * 0.032, 1e-15);
    EXPECT_EQ(ch.HalfSumExcessMm, 0.0);
  }
  EXPECT_TRUE(r.HalfSeparationConsistent);
  // Half-sum (100 + 60) / 2 = 80 px, times 0.032 mm per px = 2.56 mm.
  EXPECT_NEAR(r.ReferenceHalfSeparationMm, 2.56, 1e-12);
  EXPECT_EQ(r.HalfSeparationSpreadMm, 0.0);
  EXPECT_NEAR(r.HalfSeparationToleranceMm, 1.4 * 0.032, 1e-12);  // 3 x 0.3 + 0.5 px
  const std::vector<std::string> notes = {
      "Half INTRA-EXTRA separation is consistent in B/G/R: reference 2.5600 mm, spread 0.0000 mm, tolerance "
      "0.0448 mm.",
      kLimitation};
  EXPECT_EQ(r.Notes, notes);
}

// Disagreements that stop the analysis with an exception. With sigma 0.3 the tolerance is 1.4 px
// and the hard limit 2 px above it, 3.4 px. Red's excess of 20 px and of 10 px in the third and
// fourth cases is beyond that limit too, so these cases also prove that the specific diagnoses are
// tried before the general one.
TEST(ChromaticFocusBracket, HardViolations) {
  struct TCase {
    const char* What;
    TDiscs B, G, R;
    double Sigma;
    std::string Message;
  } const cases[] = {
      {"EXTRA nearly in focus", {100, 60}, {100, 4}, {100, 60}, 0.3,
       "Green channel: the focus is not safely bracketed by the INTRA and EXTRA planes (|Din-Dex|/(Din+Dex) = "
       "0.923; required below 0.90 including a 3-sigma margin). One plane is nearly in focus or both planes lie on "
       "the same side of focus. Acquire INTRA and EXTRA clearly on opposite sides of focus with comparable "
       "defocus."},
      {"no disc at all", {0, 0}, {100, 60}, {100, 60}, 0.3,
       "Blue channel: the focus is not safely bracketed by the INTRA and EXTRA planes (|Din-Dex|/(Din+Dex) = "
       "1.000; required below 0.90 including a 3-sigma margin). One plane is nearly in focus or both planes lie on "
       "the same side of focus. Acquire INTRA and EXTRA clearly on opposite sides of focus with comparable "
       "defocus."},
      {"red's half-difference equals green's half-sum", {100, 60}, {100, 60}, {180, 20}, 0.3,
       "Red channel: its focus lies OUTSIDE the INTRA-EXTRA bracket. Its half-sum of diameters exceeds that of the "
       "Green channel by 20.000 px (tolerance 1.400 px) while |Din-Dex|/2 equals the Green half-separation. Focus "
       "shifts derived from the diameter asymmetry would be wrong; increase the INTRA-EXTRA separation."},
      {"equal half-differences, larger half-sum", {100, 60}, {100, 60}, {110, 70}, 0.3,
       "INTRA and EXTRA planes appear to lie on the SAME side of focus: Red and Green have equal (Din-Dex)/2 within "
       "1.400 px but half-sums differing by 10.000 px. Check that the INTRA image is inside focus and the EXTRA "
       "image outside focus."},
      {"half-sum beyond the limit", {100, 60}, {100, 60}, {100, 70}, 0.3,
       "Red channel: its half-sum of diameters exceeds that of the Green channel by 5.000 px (limit 3.400 px). For "
       "planes that bracket every channel focus the half-sums must agree, so the Red focus probably lies OUTSIDE "
       "the INTRA-EXTRA bracket or its disc was mis-measured (saturation, vignetting, clipped disc). Increase the "
       "INTRA-EXTRA separation and check the images."},
  };
  for (const TCase& c : cases) {
    TChromaticResult r = Bracket(c.B, c.G, c.R, c.Sigma);
    EXPECT_EQ(OrvoErrorMessage([&] { CheckFocusBracket(r); }), c.Message) << c.What;
  }
}

// Excesses below the hard limit do not throw: they leave the result usable and show up in the
// consistency flag and the notes. The reference is the channel with the smallest half-sum.
TEST(ChromaticFocusBracket, SoftDisagreementsAndTheReference) {
  // Red's excess 0.4 px stays within the 0.5 px floor.
  TChromaticResult small = Bracket({100, 60}, {100, 60}, {100.4, 60.4}, 0.3);
  CheckFocusBracket(small);
  EXPECT_TRUE(small.HalfSeparationConsistent);
  // ASSERT rather than EXPECT, because the next line indexes the notes.
  ASSERT_EQ(small.Notes.size(), 2u);
  EXPECT_EQ(small.Notes[1], kLimitation);
  EXPECT_NEAR(small.HalfSeparationSpreadMm, 0.4 * 0.032, 1e-12);
  EXPECT_NEAR(small.Channels[ccRed].HalfSumExcessMm, 0.4 * 0.032, 1e-12);

  // B and G 80, R 81.5: 1.5 px over the 0.8 px tolerance but within 0.8 + 2;
  // equal blue and green half-sums keep green the reference.
  TChromaticResult soft = Bracket({100, 60}, {100, 60}, {93, 70}, 0.1);
  CheckFocusBracket(soft);
  EXPECT_FALSE(soft.HalfSeparationConsistent);
  const std::vector<std::string> notes = {
      "WARNING: Red half INTRA-EXTRA separation exceeds Green by 0.0480 mm (tolerance 0.0256 mm). Check disc "
      "segmentation, saturation, vignetting and that all channels come from the same exposure pair.",
      kLimitation};
  EXPECT_EQ(soft.Notes, notes);

  // A smaller blue half-sum makes blue the reference.
  TChromaticResult blueRef = Bracket({100, 58}, {100, 60}, {100, 60}, 0.1);
  CheckFocusBracket(blueRef);
  ASSERT_EQ(blueRef.Notes.size(), 3u);
  // rfind with start position 0 can only match at the beginning, so this tests for a prefix. The
  // warnings come in channel order, green before red.
  EXPECT_EQ(blueRef.Notes[0].rfind("WARNING: Green half INTRA-EXTRA separation exceeds Blue by 0.0320 mm", 0), 0u);
  EXPECT_EQ(blueRef.Notes[1].rfind("WARNING: Red half INTRA-EXTRA separation exceeds Blue by 0.0320 mm", 0), 0u);
  EXPECT_NEAR(blueRef.ReferenceHalfSeparationMm, 79 * 0.032, 1e-12);
  EXPECT_EQ(blueRef.Channels[ccBlue].HalfSumExcessMm, 0.0);
}

// Every disc moves by (0, 3) px from INTRA to EXTRA; the arguments then alter the EXTRA x of blue
// and red alone. Green stays as it is because the other two are measured against it.
TChromaticResult Shifts(double blueExtraX, double redExtraX, double sigma) {
  TChromaticResult r;
  for (auto& ch : r.Channels) {
    ch.Intra.Diameter = 100;
    ch.Extra.Diameter = 60;
    ch.Intra.CenterX = 50;
    ch.Intra.CenterY = 40;
    ch.Extra.CenterX = 50;
    ch.Extra.CenterY = 43;
    ch.Intra.CenterSigma = sigma;
    ch.Extra.CenterSigma = sigma;
    // Nonzero on purpose: a check that skipped green would leave 99 in place.
    ch.CenterShiftDeviation = 99;  // overwritten, 0 for green
    ch.CenterShiftTolerance = 99;
  }
  r.Channels[ccBlue].Extra.CenterX = blueExtraX;
  r.Channels[ccRed].Extra.CenterX = redExtraX;
  return r;
}

TEST(ChromaticCentreShift, ConsistencyWarningsAndStarMovement) {
  // Shifts relative to green are +0.3 px for blue and -0.4 px for red, both within 1.1 px. Green's
  // own 3 px are 7.5% of its 40 px mean disc radius and bring no note about star movement.
  TChromaticResult ok = Shifts(50.3, 49.6, 0.1);
  CheckDiscCentreShift(ok);
  EXPECT_TRUE(ok.CenterShiftConsistent);
  EXPECT_EQ(ok.Channels[ccGreen].CenterShiftDeviation, 0.0);
  EXPECT_EQ(ok.Channels[ccGreen].CenterShiftTolerance, 0.0);
  // The shift is EXTRA minus INTRA, so its sign matters: 49.6 - 50 = -0.4. The deviation below is
  // a length and therefore positive.
  EXPECT_NEAR(ok.Channels[ccRed].CenterShiftX, -0.4, 1e-12);
  EXPECT_NEAR(ok.Channels[ccRed].CenterShiftY, 3.0, 1e-12);
  EXPECT_NEAR(ok.Channels[ccRed].CenterShiftDeviation, 0.4, 1e-12);
  EXPECT_NEAR(ok.Channels[ccBlue].CenterShiftTolerance, 3 * 0.2 + 0.5, 1e-12);
  EXPECT_EQ(ok.Notes, std::vector<std::string>{"INTRA->EXTRA disc-centre shift is consistent in B/G/R (largest "
                                               "deviation from green 0.400 px)."});

  // Blue off by 2 px against a tolerance of 3 x 0.2 + 0.5 = 1.1 px.
  TChromaticResult bad = Shifts(52, 50, 0.1);
  CheckDiscCentreShift(bad);
  EXPECT_FALSE(bad.CenterShiftConsistent);
  // The warning takes the place of the consistency line; the two do not appear together.
  EXPECT_EQ(bad.Notes, std::vector<std::string>{
                           "WARNING: Blue INTRA->EXTRA disc-centre shift (2.00, 3.00) px differs from green (0.00, "
                           "3.00) px by 2.000 px (tolerance 1.100 px). Check disc segmentation (saturation, "
                           "vignetting, clipped disc) and that all channels come from the same exposure pair."});

  // Green moves 12 px; mean green disc radius (100 + 60) / 4 = 40 px.
  TChromaticResult moved = Shifts(62, 62, 0.1);
  // Shifts cannot move green, so all three EXTRA centres are set here. Each channel then shifts by
  // (12, 0) and the deviations are 0: a common movement, 12 / 40 = 30% of the radius, is no
  // inconsistency.
  for (auto& ch : moved.Channels) {
    ch.Extra.CenterX = 62;
    ch.Extra.CenterY = 40;
  }
  // This check appends to the existing notes, while CheckFocusBracket replaces them. Run in the
  // opposite order, the notes on the centre shift would be lost.
  moved.Notes = {"kept"};
  CheckDiscCentreShift(moved);
  const std::vector<std::string> notes = {
      "kept", "INTRA->EXTRA disc-centre shift is consistent in B/G/R (largest deviation from green 0.000 px).",
      "Note: the star moved 12.0 px (30% of the disc radius) between INTRA and EXTRA. This does not affect the "
      "analysis (each disc is centred separately), but check for field-dependent aberrations."};
  EXPECT_EQ(moved.Notes, notes);
}

}  // namespace
