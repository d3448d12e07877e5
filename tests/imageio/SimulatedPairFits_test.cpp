// The test bench's pair written as FITS files, as the end-to-end tests use
// them: read back by the program's reader and by astropy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "FitsFixtures.h"
#include "FitsSimple.h"
#include "PairSimulator.h"
#include "TestSupport.h"

namespace {

// Simulates a pair, writes both images as FITS and requires the same doubles back from
// LoadFitsImage and, for the intra image, from astropy as well.
TEST(SimulatedPairFits, ReadBackBitForBit) {
  TPairSimulation sim;
  // Width and height differ, so swapped axes would fail the shape check in Python.
  sim.Width = 96;
  sim.Height = 80;
  sim.Instrument.DefocusMm = 1.0;
  sim.Terms = {{3, 1, 40.0}, {4, 0, -25.0}};
  sim.Background = 300.0;
  sim.NoiseSigma = 5.0;
  sim.ExtraRotated180 = true;
  const TSimulatedPair pair = SimulatePair(sim);

  TTempDir dir;
  const std::string intra = dir.File("intra.fits"), extra = dir.File("extra.fits");
  ASSERT_TRUE(WriteFitsImage(intra, pair.Intra, {FitsCard("EXPTIME", "2.5"), FitsCard("OBJECT", "'test star'")}));
  ASSERT_TRUE(WriteFitsImage(extra, pair.Extra));
  // FITS files consist of whole 2880-byte blocks. As doubles the pixels take 96 * 80 * 8 = 61440
  // bytes, no multiple of 2880, so the writer has to pad.
  EXPECT_EQ(ReadWholeFile(intra).size() % 2880, 0u);

  for (auto [path, image] : {std::pair{intra, &pair.Intra}, std::pair{extra, &pair.Extra}}) {
    TDoubleImage loaded;
    TFitsHeader header;
    ASSERT_TRUE(LoadFitsImage(path, loaded, header)) << path;
    ASSERT_TRUE(loaded.SameSize(*image));
    // Comparing bytes rather than values catches even a last-bit rounding. The size check above
    // must pass first, as memcmp reads image->Size() doubles from both buffers.
    EXPECT_EQ(std::memcmp(loaded.Data(), image->Data(), image->Size() * sizeof(double)), 0) << path;
  }

  // astropy: shape (rows, columns), the first stored row is image row 0.
  const char* python = std::getenv("ORVO_TEST_PYTHON");
  // A missing or empty variable fails the test instead of skipping it.
  ASSERT_TRUE(python && *python);
  const std::string out = dir.File("astropy.raw");
  // A failed Python assert gives a non-zero exit status. The '<f8' conversion writes little-endian
  // doubles, matching the host's memory layout for the memcmp below.
  const std::string command = std::string("'") + python +
                              "' -c \"import sys, numpy as np; from astropy.io import fits; "
                              "h = fits.open(sys.argv[1]); assert h[0].data.shape == (80, 96); "
                              "assert h[0].header['EXPTIME'] == 2.5; assert h[0].header['OBJECT'] == 'test star'; "
                              "h[0].data.astype('<f8').tofile(sys.argv[2])\" '" +
                              intra + "' '" + out + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string raw = ReadWholeFile(out);
  ASSERT_EQ(raw.size(), pair.Intra.Size() * sizeof(double));
  EXPECT_EQ(std::memcmp(raw.data(), pair.Intra.Data(), raw.size()), 0);
}

}  // namespace
