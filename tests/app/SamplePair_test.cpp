// The sample pair shipped in samples/ (the README's main job): simulated
// once by the pair model with the aberrations samples/README.md states.
// These tests check that the shipped files are still that simulation and
// that the shipped set describes the same instrument. With
// ORVO_WRITE_SAMPLES=<folder> the pair is written there instead (that is
// how samples/ was made).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "FitsFixtures.h"
#include "FitsSimple.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierCore.h"
#include "TestSupport.h"

namespace {

std::vector<std::string> SampleCards(const char* side) {
  return {FitsCard("OBJECT", std::string("'Sample ") + side + "'"), FitsCard("XPIXSZ", "3.76"),
          FitsCard("YPIXSZ", "3.76"), FitsCard("XBINNING", "1"), FitsCard("YBINNING", "1"),
          FitsCard("COMMENT", "simulated by the OrvoRoddier pair model, see samples/README.md")};
}

std::string SamplesDir() {
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  return std::string(source ? source : ".") + "/samples/";
}

TEST(SamplePair, TheShippedFilesAreThePairModelsSimulation) {
  const TSimulatedPair pair = SimulatePair(SampleMeasurementSimulation());
  if (const char* target = std::getenv("ORVO_WRITE_SAMPLES"); target && *target) {
    const std::string dir = OrvoIncludeTrailingSlash(target);
    ASSERT_TRUE(WriteFitsImage(dir + "INTRA_sample.fits", pair.Intra, SampleCards("INTRA")));
    ASSERT_TRUE(WriteFitsImage(dir + "EXTRA_sample.fits", pair.Extra, SampleCards("EXTRA")));
  }
  const struct {
    const char* File;
    const TDoubleImage* Image;
  } sides[] = {{"INTRA_sample.fits", &pair.Intra}, {"EXTRA_sample.fits", &pair.Extra}};
  for (const auto& side : sides) {
    TDoubleImage shipped;
    TFitsHeader header;
    ASSERT_TRUE(LoadFitsImage(SamplesDir() + side.File, shipped, header)) << side.File;
    ASSERT_EQ(shipped.Width(), side.Image->Width());
    ASSERT_EQ(shipped.Height(), side.Image->Height());
    double worst = 0;
    for (int y = 0; y < shipped.Height(); ++y)
      for (int x = 0; x < shipped.Width(); ++x) worst = std::max(worst, std::fabs(shipped[y][x] - (*side.Image)[y][x]));
    // The disc level is 1000: a change of the model shows far above this.
    EXPECT_LT(worst, 1e-6) << side.File;
    EXPECT_DOUBLE_EQ(header.XPixelSize, 3.76);
  }
}

TEST(SamplePair, TheShippedSetDescribesTheSimulatedInstrument) {
  const TPairSimulation s = SampleMeasurementSimulation();
  const TOrvoIniFile set(SamplesDir() + "sample.roddierset");
  auto number = [&](const char* key) { return StrToFloatDef(set.ReadString("Instrument", key, ""), NAN); };
  EXPECT_EQ(set.ReadString("Set", "Method", ""), "pair");
  EXPECT_DOUBLE_EQ(number("ApertureMm"), s.Instrument.ApertureMm);
  EXPECT_DOUBLE_EQ(number("FocalLengthMm"), s.Instrument.FocalLengthMm);
  EXPECT_DOUBLE_EQ(number("PixelSizeUm"), s.Instrument.PixelSizeUm);
  EXPECT_DOUBLE_EQ(number("Binning"), s.Instrument.Binning);
  EXPECT_DOUBLE_EQ(number("WavelengthNm"), s.Instrument.WavelengthNm);
  EXPECT_DOUBLE_EQ(number("DefocusMm"), s.Instrument.DefocusMm);
  EXPECT_DOUBLE_EQ(number("ObstructionPct"), 100 * s.Obstruction);
  EXPECT_EQ(set.ReadString("Instrument", "DefocusSign", ""), "1");
  EXPECT_EQ(set.ReadString("Registration", "RotateExtra180", ""), "1");
  EXPECT_EQ(set.ReadString("Image1", "File", ""), "INTRA_sample.fits");
  EXPECT_EQ(set.ReadString("Image2", "File", ""), "EXTRA_sample.fits");

  // What samples/README.md states: tilt and defocus are left out of the
  // figures, coma, astigmatism and spherical aberration are included.
  const double rms = std::hypot(50.0, 20.0);
  EXPECT_EQ(FormatFixed(rms, 1), "53.9");
  EXPECT_EQ(FormatFixed(StrehlFromRMS(rms, 550.0), 3), "0.685");
}

}  // namespace
