/*
 * Exports small wavefront maps to a text file and compares the result line by line or byte by
 * byte. Default options are derived from the result, the instrument and the calibration, then
 * handed with the map to the exporter, which the tests read back from a temporary folder. The
 * expected files show the conversion from nanometres to waves, the reversed row order and the
 * ellipse lines. Other cases break one input at a time to pin its message, or make the target
 * impossible to write.
 */
#include "DftFringeExport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "SyntheticResults.h"
#include "TestSupport.h"

namespace {

TWavefrontResult TwoByTwo() {
  TWavefrontResult r;
  r.SORMap = CreateImage(2, 2, 0.0);
  r.SORMap[0][0] = 100;
  r.SORMap[0][1] = 200;
  r.SORMap[1][0] = 300;
  r.SORMap[1][1] = 400;
  r.ModalMap = r.SORMap;
  r.Mask = TByteMask(2, 2, 1);
  return r;
}

TRoddierInstrument Instrument() {
  TRoddierInstrument i;
  i.ApertureMm = 200;
  i.FocalLengthMm = 1000;
  i.WavelengthNm = 500;
  return i;
}

TEST(DftFringeExportTest, SmallExampleByteForByte) {
  // The numbers in the file must keep a decimal point even when the locale writes a comma.
  UseCommaLocale();
  TRoddierCalibration cal;
  cal.DiscRadiusPx = 40;
  const TWavefrontResult r = TwoByTwo();
  const TDftFringeExportOptions o = DefaultDftFringeOptions(r, Instrument(), cal);
  EXPECT_EQ(o.DiameterMm, 200);
  // The radius of curvature is twice the focal length: 2 x 1000 mm.
  EXPECT_EQ(o.RocMm, 2000);
  EXPECT_EQ(o.OuterRadiusPx, 40);  // the mask radius sqrt(0.5) is not above 1
  EXPECT_EQ(o.ObstructionRadiusPx, 0);
  EXPECT_TRUE(o.UseSelectedMap && o.Autocollimation && o.WriteClosingLine);
  TTempDir dir;
  ExportWavefrontToDftFringeWft(dir.File("a.wft"), r, o);
  // The outside ellipse is written half a pixel smaller than the option, 40 - 0.5 = 39.5.
  EXPECT_EQ(ReadWholeFile(dir.File("a.wft")),
            "2\n2\n0.6000000000\n0.8000000000\n0.2000000000\n0.4000000000\n"
            "outside ellipse 0.5000000000 0.5000000000 39.5000000000 39.5000000000\n"
            "DIAM 200.0000000000\nROC 2000.0000000000\nLambda 500.0000000000\nDo Not use null1\n");
  EXPECT_FALSE(OrvoFileExists(dir.File("a.wft.tmp")));
  UseClassicLocale();
}

TEST(DftFringeExportTest, ObstructionLineNaNAndClosingLine) {
  TWavefrontResult r = SyntheticResult(201, 100, 0.3, [](double, double) { return 250.0; });
  // Column 150 lies 50 pixels from the centre, between the obstruction radius 30 and the outer
  // radius 100, so the mask does not blank it. The NaN itself must be what turns into zero.
  r.ModalMap[100][150] = std::nan("");  // inside the pupil
  TRoddierCalibration cal;
  cal.Obstruction = 0.3;
  TDftFringeExportOptions o = DefaultDftFringeOptions(r, Instrument(), cal);
  EXPECT_EQ(o.CenterX, 100);
  EXPECT_EQ(o.OuterRadiusPx, 100);
  EXPECT_DOUBLE_EQ(o.ObstructionRadiusPx, 30);
  o.WriteClosingLine = false;
  TTempDir dir;
  ExportWavefrontToDftFringeWft(dir.File("b.wft"), r, o);
  const auto lines = SplitLines(ReadWholeFile(dir.File("b.wft")));
  // Two size lines, 201 x 201 samples, then the two ellipses, diameter, radius of curvature and
  // wavelength. This must stop the test on failure, because the fixed indexes below would
  // otherwise run past the end.
  ASSERT_EQ(lines.size(), 2u + 201 * 201 + 5);
  // Row 100 is written as the 101st row from the end; column 150 inside it.
  EXPECT_EQ(lines[2 + 100 * 201 + 150], "0.0000000000");
  EXPECT_EQ(lines[2 + 100 * 201 + 149], "0.5000000000");
  EXPECT_EQ(lines[2], "0.0000000000");  // a corner, outside the pupil
  const std::size_t tail = 2 + 201 * 201;
  EXPECT_EQ(lines[tail], "outside ellipse 100.0000000000 100.0000000000 99.5000000000 99.5000000000");
  // The obstruction shrinks in proportion to the outer radius: 30 x 99.5 / 100 = 29.85.
  EXPECT_EQ(lines[tail + 1], "obstruction ellipse 100.0000000000 100.0000000000 29.8500000000 29.8500000000");
  EXPECT_EQ(lines[tail + 4], "Lambda 500.0000000000");
  // The SOR map when the selected map is not wanted.
  o.UseSelectedMap = false;
  // Writes to the name used before, so this also shows that an existing file is replaced. The SOR
  // map has no NaN at this sample: 250 / 500 = 0.5.
  ExportWavefrontToDftFringeWft(dir.File("b.wft"), r, o);
  EXPECT_EQ(SplitLines(ReadWholeFile(dir.File("b.wft")))[2 + 100 * 201 + 150], "0.5000000000");
}

TEST(DftFringeExportTest, ChecksInOrder) {
  const TWavefrontResult r = TwoByTwo();
  TDftFringeExportOptions base;
  base.DiameterMm = 200;
  base.WavelengthNm = 500;
  base.OuterRadiusPx = 10;
  base.UseSelectedMap = true;
  TTempDir dir;
  const std::string file = dir.File("c.wft");
  // Returns the text of the error raised, or "(no exception)" when the export succeeds, so both
  // outcomes can be compared as strings.
  auto check = [&](const TDftFringeExportOptions& o, const TWavefrontResult& res) {
    return OrvoErrorMessage([&] { ExportWavefrontToDftFringeWft(file, res, o); });
  };
  TDftFringeExportOptions o = base;
  o.WavelengthNm = 0;
  EXPECT_EQ(check(o, r), "Wavelength must be greater than zero for DFTFringe export.");
  // Comparisons with NaN are false, so a plain test for "zero or less" would let it through; it
  // must be refused like zero.
  o.WavelengthNm = std::nan("");
  EXPECT_EQ(check(o, r), "Wavelength must be greater than zero for DFTFringe export.");
  o = base;
  o.OuterRadiusPx = 0;
  EXPECT_EQ(check(o, r), "The outer pupil radius must be greater than zero.");
  o.OuterRadiusPx = 1.5;
  EXPECT_EQ(check(o, r), "The outer pupil radius is too small for DFTFringe export.");
  // The written radius must exceed 1: 1.5 - 0.5 is exactly 1 and was refused, while 1.6 - 0.5 =
  // 1.1 passes.
  o.OuterRadiusPx = 1.6;
  EXPECT_EQ(check(o, r), "(no exception)");
  EXPECT_NE(ReadWholeFile(file).find("outside ellipse 0.0000000000 0.0000000000 1.1000000000 1.1000000000\n"),
            std::string::npos);
  o = base;
  o.DiameterMm = -1;
  EXPECT_EQ(check(o, r), "The mirror/aperture diameter must be greater than zero.");
  TWavefrontResult thin = r;
  // The options select the modal map, so the bad size has to be put there; the SOR map stays
  // valid.
  thin.ModalMap = CreateImage(2, 1, 0.0);
  EXPECT_EQ(check(base, thin), "The wavefront map is unavailable or has invalid dimensions.");
  TWavefrontResult badMask = r;
  badMask.Mask = TByteMask(3, 2, 1);
  EXPECT_EQ(check(base, badMask), "The mask dimensions do not match the exported map.");

  // A target that cannot be replaced: an error, and no temporary file left.
  const std::string folder = dir.File("d.wft");
  // A folder holding the target's name cannot be replaced by a file, which makes the last step of
  // the export fail after the data has been prepared.
  ASSERT_EQ(std::system(("mkdir " + folder).c_str()), 0);
  EXPECT_EQ(OrvoErrorMessage([&] { ExportWavefrontToDftFringeWft(folder, r, base); }), "cannot replace " + folder);
  EXPECT_FALSE(OrvoFileExists(folder + ".tmp"));
  EXPECT_NE(OrvoErrorMessage([&] { ExportWavefrontToDftFringeWft(dir.File("no/such/x.wft"), r, base); }), "(no exception)");
}

TEST(DftFringeExportTest, WftNumber) {
  // Ten fixed decimals at every size, with no exponent and no thousands separator.
  EXPECT_EQ(WftNumber(0.5), "0.5000000000");
  EXPECT_EQ(WftNumber(632.8), "632.8000000000");
  EXPECT_EQ(WftNumber(-1.25), "-1.2500000000");
  EXPECT_EQ(WftNumber(1234567.0), "1234567.0000000000");
}

}  // namespace
