/*
 * Checks how an instrument description and a measured disc become a calibration record, and which
 * texts are built from that record. The tests start from one reference telescope, change single
 * fields of a copy, and compare both the numbers and the exact wording of messages. Validation
 * runs first and stops at the first broken rule; the disc radius, mask and obstruction follow,
 * then the defocus, and the scale comes last. The W020 value and the low-defocus warning are
 * computed from the finished record alone, so some tests fill its fields by hand. The caustic
 * warning needs no record, just two intensity ratios.
 */
#include "RoddierCalibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.h"

namespace {

// NaN makes ordered comparisons false, so a value check of the form "x <= 0" lets it through while
// "not x > 0" catches it. The cases below pin which message it ends up with.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Returned by value, so a test can alter one field without affecting the others. DefocusMm = 0 is
// a valid setting meaning that no defocus was given; the calibration then derives it from the disc
// radius.
TRoddierInstrument Newtonian() {  // 200 mm f/5, 3.76 um pixels, green light
  TRoddierInstrument ins;
  ins.ApertureMm = 200.0;
  ins.FocalLengthMm = 1000.0;
  ins.PixelSizeUm = 3.76;
  ins.Binning = 1.0;
  ins.WavelengthNm = 550.0;
  ins.DefocusMm = 0.0;
  return ins;
}

TEST(RoddierCalibration, WorkedExample) {
  TRoddierCalibration cal;
  // Starts non-empty because success must clear the message, not merely leave it alone.
  std::string msg = "stale";
  ASSERT_TRUE(CalculateRoddierCalibration(Newtonian(), 1, 40.0, 5000.0, 0.0, cal, msg)) << msg;
  EXPECT_EQ(msg, "");
  EXPECT_DOUBLE_EQ(cal.FRatio, 5.0);
  EXPECT_DOUBLE_EQ(cal.EffectivePixelUm, 3.76);
  EXPECT_DOUBLE_EQ(cal.DiscRadiusPx, 40.0);
  EXPECT_DOUBLE_EQ(cal.DiscDiameterPx, 80.0);
  EXPECT_DOUBLE_EQ(cal.MaskPx, 5000.0);
  EXPECT_DOUBLE_EQ(cal.Obstruction, 0.0);
  EXPECT_FALSE(cal.DefocusSpecified);
  // The geometric disc of a defocused beam has diameter defocus / f-ratio, so the defocus is 80 px
  // * 3.76 um * 5 = 1504 um.
  EXPECT_DOUBLE_EQ(cal.DefocusMm, 1.504);
  EXPECT_DOUBLE_EQ(cal.DefocusNm, 1504000.0);
  EXPECT_DOUBLE_EQ(cal.DefocusWaves, 1504000.0 / 550.0);
  // Minus the squared pixel over twice the defocus, both in nm: 3760 * 3760 / (2 * 1504000) = 4.7.
  EXPECT_DOUBLE_EQ(cal.ScaleNm, -4.7);
  // Defocus in waves over 8 times the squared f-ratio: 2734.545 / (8 * 25) = 13.6727.
  EXPECT_NEAR(DefocusW020Waves(cal), 13.6727, 1e-4);
  EXPECT_EQ(CalibrationInfoText(cal),
            "f/5.000; pixel 3.760 um; disc 80.00 px; obstruction 0.0%; mask 5000 px; defocus +/-1.50400 mm "
            "(derived from disc, 2734.55 lambda); scale -4.7 nm");
  // The blur as a fraction of the pupil radius is 1 / sqrt(2 * W020): 1 / sqrt(27.35) = 0.19, and
  // 0.19 of the 40 px radius gives about 7.6 px.
  EXPECT_EQ(LowDefocusWarningText(cal),
            "small defocus W020 = 13.7 waves (< 15): diffraction blurs the disc by about 19 % of the pupil radius "
            "(7.6 px) - SOR and DM started from SOR attenuate the aberrations (zones, turned edge and, with a central "
            "obstruction, spherical aberration); use a larger defocus or the multi-plane kernel");
}

// The text is produced while a decimal-comma locale is active and must still contain points,
// "f/5.000" and not "f/5,000". The classic locale is restored before the comparisons.
TEST(RoddierCalibration, TextsDoNotFollowTheProcessLocale) {
  UseCommaLocale();
  TRoddierCalibration cal;
  std::string msg;
  ASSERT_TRUE(CalculateRoddierCalibration(Newtonian(), 1, 40.0, 5000.0, 0.25, cal, msg));
  const std::string info = CalibrationInfoText(cal);
  UseClassicLocale();
  EXPECT_NE(info.find("f/5.000; pixel 3.760 um"), std::string::npos) << info;
  EXPECT_NE(info.find("obstruction 25.0%"), std::string::npos) << info;
}

// A defocus above 0 takes precedence over the disc-derived value, and binning enlarges the pixel
// before the scale is computed: 3.76 * 2 = 7.52 um, which gives 7520 * 7520 / 4000000 = 14.1376 nm
// in magnitude.
TEST(RoddierCalibration, SpecifiedDefocusBinningAndSign) {
  TRoddierInstrument ins = Newtonian();
  ins.DefocusMm = 2.0;
  ins.Binning = 2.0;
  TRoddierCalibration plus, minus;
  std::string msg;
  ASSERT_TRUE(CalculateRoddierCalibration(ins, 1, 30.0, 2000.0, 0.3, plus, msg));
  EXPECT_TRUE(plus.DefocusSpecified);
  EXPECT_DOUBLE_EQ(plus.DefocusMm, 2.0);
  EXPECT_DOUBLE_EQ(plus.EffectivePixelUm, 7.52);
  EXPECT_DOUBLE_EQ(plus.ScaleNm, -(7520.0 * 7520.0) / (2.0 * 2000000.0));
  EXPECT_NE(CalibrationInfoText(plus).find("(specified, 3636.36 lambda)"), std::string::npos);
  // Only the sign of DefocusSign counts, and it flips only ScaleNm.
  ASSERT_TRUE(CalculateRoddierCalibration(ins, -7, 30.0, 2000.0, 0.3, minus, msg));
  EXPECT_DOUBLE_EQ(minus.ScaleNm, -plus.ScaleNm);
  // With the scale made equal, identical info texts show that no other printed quantity depends on
  // the sign.
  minus.ScaleNm = plus.ScaleNm;
  EXPECT_EQ(CalibrationInfoText(minus), CalibrationInfoText(plus));
  // A sign of 0 counts as positive, so the result matches the one for +1.
  ASSERT_TRUE(CalculateRoddierCalibration(ins, 0, 30.0, 2000.0, 0.3, minus, msg));
  EXPECT_DOUBLE_EQ(minus.ScaleNm, plus.ScaleNm);
}

TEST(RoddierCalibration, InstrumentMessagesInRecordOrder) {
  // Every field broken at once: the messages come in the order of the record
  // as the fields are mended one by one.
  TRoddierInstrument ins{0.0, -1.0, 0.0, 0.0, -5.0, -0.001};
  const TRoddierInstrument good = Newtonian();
  const char* expected[] = {"Aperture must be > 0.",   "Focal length must be > 0.", "Pixel size must be > 0.",
                            "Binning must be > 0.",    "Wavelength must be > 0.",   "Defocus must not be negative."};
  // Pointers into ins, index-matched to the expected messages and the good values; the three
  // arrays must keep the same order.
  double* fields[] = {&ins.ApertureMm, &ins.FocalLengthMm, &ins.PixelSizeUm,
                      &ins.Binning,    &ins.WavelengthNm,  &ins.DefocusMm};
  const double goodValues[] = {good.ApertureMm,   good.FocalLengthMm, good.PixelSizeUm,
                               good.Binning,      good.WavelengthNm,  good.DefocusMm};
  // On pass i the fields before i are already mended, so field i is the first one still broken and
  // its message must win over those of the later fields.
  for (int i = 0; i < 6; ++i) {
    std::string msg;
    EXPECT_FALSE(ValidateInstrument(ins, msg));
    EXPECT_EQ(msg, expected[i]);
    TRoddierCalibration cal;
    // A leftover value from an earlier use; the failing calculation has to reset the record, so a
    // caller can't mistake old numbers for new ones.
    cal.FRatio = 9.0;
    EXPECT_FALSE(CalculateRoddierCalibration(ins, 1, 40.0, 5000.0, 0.0, cal, msg));
    EXPECT_EQ(msg, expected[i]);
    EXPECT_EQ(cal.FRatio, 0.0);
    *fields[i] = goodValues[i];
  }
  std::string msg = "x";
  EXPECT_TRUE(ValidateInstrument(ins, msg));
  EXPECT_EQ(msg, "");
}

// NaN is not at or below 0, so it gets the range message instead of the shorter "must be > 0."
// one.
TEST(RoddierCalibration, NaNInstrumentFieldsAreRefused) {
  TRoddierInstrument ins = Newtonian();
  ins.FocalLengthMm = kNaN;
  std::string msg;
  EXPECT_FALSE(ValidateInstrument(ins, msg));
  EXPECT_EQ(msg, "Focal length must be > 0 and at most 100000 mm.");
  // Starts afresh because a focal length that is still NaN would be reported before the defocus.
  ins = Newtonian();
  ins.DefocusMm = kNaN;
  EXPECT_FALSE(ValidateInstrument(ins, msg));
  EXPECT_EQ(msg, "Defocus must be from 0 to 100000 mm.");
}

// Infinite and implausible values fail with their field's range; values at
// or below 0 keep the field's "must be > 0." message; the bounds pass.
TEST(RoddierCalibration, InstrumentFieldsMustBeFiniteAndPlausible) {
  const double inf = std::numeric_limits<double>::infinity();
  // The pointer to member lets one table address different fields, so each case changes exactly
  // one field of a valid instrument.
  struct Case {
    double TRoddierInstrument::*Field;
    double Value;
    const char* Message;  // empty: passes
  };
  const char* const aperture = "Aperture must be > 0 and at most 100000 mm.";
  const char* const focal = "Focal length must be > 0 and at most 100000 mm.";
  const char* const pixel = "Pixel size must be > 0 and at most 1000 um.";
  const char* const binning = "Binning must be > 0 and at most 1000.";
  const char* const wavelength = "Wavelength must be from 200 to 20000 nm.";
  const char* const defocus = "Defocus must be from 0 to 100000 mm.";
  const Case cases[] = {
      {&TRoddierInstrument::ApertureMm, inf, aperture},
      {&TRoddierInstrument::ApertureMm, -inf, "Aperture must be > 0."},
      {&TRoddierInstrument::ApertureMm, 100000.0, ""},
      {&TRoddierInstrument::ApertureMm, 100000.1, aperture},
      {&TRoddierInstrument::FocalLengthMm, inf, focal},
      {&TRoddierInstrument::FocalLengthMm, 1e9, focal},
      {&TRoddierInstrument::FocalLengthMm, 100000.0, ""},
      {&TRoddierInstrument::PixelSizeUm, 1000.0, ""},
      {&TRoddierInstrument::PixelSizeUm, 1001.0, pixel},
      {&TRoddierInstrument::PixelSizeUm, inf, pixel},
      {&TRoddierInstrument::Binning, inf, binning},
      {&TRoddierInstrument::Binning, kNaN, binning},
      {&TRoddierInstrument::Binning, 1e6, binning},
      {&TRoddierInstrument::WavelengthNm, 200.0, ""},
      {&TRoddierInstrument::WavelengthNm, 199.9, wavelength},
      {&TRoddierInstrument::WavelengthNm, 20000.0, ""},
      {&TRoddierInstrument::WavelengthNm, 20001.0, wavelength},
      {&TRoddierInstrument::WavelengthNm, 1e308, wavelength},
      {&TRoddierInstrument::WavelengthNm, inf, wavelength},
      {&TRoddierInstrument::WavelengthNm, kNaN, wavelength},
      {&TRoddierInstrument::WavelengthNm, 0.0, "Wavelength must be > 0."},
      {&TRoddierInstrument::WavelengthNm, -inf, "Wavelength must be > 0."},
      {&TRoddierInstrument::DefocusMm, inf, defocus},
      {&TRoddierInstrument::DefocusMm, -inf, "Defocus must not be negative."},
      {&TRoddierInstrument::DefocusMm, 1e6, defocus},
  };
  for (const Case& c : cases) {
    TRoddierInstrument ins = Newtonian();
    ins.*c.Field = c.Value;
    std::string msg;
    EXPECT_EQ(ValidateInstrument(ins, msg), *c.Message == 0) << c.Value << " " << c.Message;
    EXPECT_EQ(msg, c.Message) << c.Value;
  }
}

// The limits are exclusive: a radius of 2, a mask of 10 and an obstruction of 0.95 fail, while
// 2.0001, 11 and 0.9499 pass. Unlike the instrument fields, NaN here shares the message of an
// ordinary out-of-range value.
TEST(RoddierCalibration, DiscMaskAndObstructionLimits) {
  struct Case {
    double radius, mask, obstruction;
    const char* message;  // empty: passes
  };
  const Case cases[] = {
      {2.0, 5000, 0.0, "Disc radius must be > 2 px."},
      {2.0001, 5000, 0.0, ""},
      {kNaN, 5000, 0.0, "Disc radius must be > 2 px."},
      {40, 10, 0.0, "The pupil mask is too small."},
      {40, 11, 0.0, ""},
      {40, 5000, 0.95, "Obstruction must be from 0 to less than 0.95."},
      {40, 5000, -0.01, "Obstruction must be from 0 to less than 0.95."},
      {40, 5000, kNaN, "Obstruction must be from 0 to less than 0.95."},
      {40, 5000, 0.9499, ""},
      // Radius first, then mask, then obstruction.
      {1.0, 1, 2.0, "Disc radius must be > 2 px."},
      {40, 1, 2.0, "The pupil mask is too small."},
  };
  for (const Case& c : cases) {
    TRoddierCalibration cal;
    std::string msg;
    const bool ok = CalculateRoddierCalibration(Newtonian(), 1, c.radius, c.mask, c.obstruction, cal, msg);
    EXPECT_EQ(ok, c.message[0] == 0) << c.radius << " " << c.mask << " " << c.obstruction;
    EXPECT_EQ(msg, c.message);
    // These checks come after the instrument has passed, yet a refusal must still leave the radius
    // at 0 and not at the rejected input.
    if (!ok) {
      EXPECT_EQ(cal.DiscRadiusPx, 0.0);
    }
  }
}

// This late failure differs from the earlier ones: the record isn't blanked, but keeps what was
// computed before the defocus was rejected, while the waves and the scale stay 0.
TEST(RoddierCalibration, DefocusFailureKeepsTheFieldsUpToDefocusNm) {
  // A disc-derived defocus that underflows to 0 (the smallest pixel size).
  TRoddierInstrument ins = Newtonian();
  // Still greater than 0, so it passes validation. The derived defocus in mm would be 2 * 40 * 5 /
  // 1000 = 0.4 of the smallest representable number, which rounds to 0.
  ins.PixelSizeUm = std::numeric_limits<double>::denorm_min();
  TRoddierCalibration cal;
  std::string msg;
  EXPECT_FALSE(CalculateRoddierCalibration(ins, 1, 40.0, 5000.0, 0.1, cal, msg));
  EXPECT_EQ(msg, "Defocus must be > 0.");
  EXPECT_DOUBLE_EQ(cal.FRatio, 5.0);
  // Compared exactly, since EXPECT_DOUBLE_EQ tolerates 4 units in the last place and would accept
  // 0 for this value.
  EXPECT_EQ(cal.EffectivePixelUm, ins.PixelSizeUm);
  EXPECT_DOUBLE_EQ(cal.DiscRadiusPx, 40.0);
  EXPECT_DOUBLE_EQ(cal.DiscDiameterPx, 80.0);
  EXPECT_DOUBLE_EQ(cal.MaskPx, 5000.0);
  EXPECT_DOUBLE_EQ(cal.Obstruction, 0.1);
  EXPECT_FALSE(cal.DefocusSpecified);
  EXPECT_EQ(cal.DefocusMm, 0.0);
  EXPECT_EQ(cal.DefocusNm, 0.0);
  EXPECT_EQ(cal.DefocusWaves, 0.0);
  EXPECT_EQ(cal.ScaleNm, 0.0);
}

TEST(RoddierCalibration, W020AndTheSmallDefocusThreshold) {
  TRoddierCalibration cal;
  // A fresh record has no usable f-ratio, so W020 is NaN, and the warning must stay silent instead
  // of printing it.
  EXPECT_TRUE(std::isnan(DefocusW020Waves(cal)));
  EXPECT_EQ(LowDefocusWarningText(cal), "");
  cal.FRatio = 5.0;
  cal.DiscRadiusPx = 40.0;
  // The factor 200 is 8 * 5 * 5 for f/5, so the number in front is W020 itself. The threshold is
  // strict: 15 gives no warning, 14.9 does.
  cal.DefocusWaves = 15.0 * 200.0;  // W020 exactly 15
  EXPECT_DOUBLE_EQ(DefocusW020Waves(cal), 15.0);
  EXPECT_EQ(LowDefocusWarningText(cal), "");
  cal.DefocusWaves = 14.9 * 200.0;
  // The blur divisor, about 5.46, shown only when the check fails: 40 / 5.46 = 7.3 px and 1 / 5.46
  // = 18 %.
  const double b = std::sqrt(29.8);
  const std::string text = LowDefocusWarningText(cal);
  EXPECT_EQ(text.rfind("small defocus W020 = 14.9 waves (< 15): diffraction blurs the disc by about 18 % of the "
                       "pupil radius (7.3 px)",
                       0),
            0u)
      << text << " b=" << b;
  // Zero or negative waves describe no usable defocus, so they give no warning although they are
  // below 15.
  cal.DefocusWaves = 0.0;
  EXPECT_EQ(LowDefocusWarningText(cal), "");
  cal.DefocusWaves = -10.0;
  EXPECT_EQ(LowDefocusWarningText(cal), "");
}

// One plane reaching 2.2 is enough, and the bound is inclusive: 2.2 warns, 2.19 doesn't. A NaN
// ratio never triggers the warning itself, but is printed as "Nan" when the other plane does.
TEST(RoddierCalibration, CausticWarning) {
  const std::string tail =
      "): local curvature of the wavefront (narrow zones, corrector ripples, rough surface) exceeds the defocus and "
      "focuses the light - SOR and DM attenuate or distort the result (spherical aberration, astigmatism, trefoil), "
      "the multi-plane kernel may attribute the structure to low-order modes; use a larger defocus";
  EXPECT_EQ(CausticWarningText(kNaN, 2.5),
            "caustics in the disc (peak / median of the intensity INTRA Nan / EXTRA 2.50, >= 2.2" + tail);
  EXPECT_EQ(CausticWarningText(2.2, 1.0),
            "caustics in the disc (peak / median of the intensity INTRA 2.20 / EXTRA 1.00, >= 2.2" + tail);
  EXPECT_EQ(CausticWarningText(1.0, 3.14159),
            "caustics in the disc (peak / median of the intensity INTRA 1.00 / EXTRA 3.14, >= 2.2" + tail);
  EXPECT_EQ(CausticWarningText(2.19, 1.0), "");
  EXPECT_EQ(CausticWarningText(kNaN, kNaN), "");
  EXPECT_EQ(CausticWarningText(kNaN, 1.5), "");
}

}  // namespace
