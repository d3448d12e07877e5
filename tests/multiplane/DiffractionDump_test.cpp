/*
 * Tests the files of the diffraction dump: FITS images of data, model and residual, and a text
 * file with geometry and coefficients. DumpPixel decodes the raw bytes without a FITS library, and
 * the tests hold its values against a Ramp image or the solver's own arrays. The last test dumps a
 * small plane set and then lets astropy read the same images, so two independent readers have to
 * agree on byte order and row order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

// Pixel (Row, Column) of a dump file written by WriteDumpFits.
double DumpPixel(const std::string& bytes, int width, int row, int column) {
  // One 2880-byte header block comes first, then 8 bytes per pixel, row by row: with width 10,
  // pixel (0, 1) starts at 2888 and (9, 0) at 3600.
  const std::size_t at = 2880 + 8 * (static_cast<std::size_t>(row) * width + column);
  std::uint64_t bits = 0;
  // The most significant byte comes first. Without the unsigned cast, a byte of 0x80 or more could
  // be sign-extended and overwrite the bits already gathered.
  for (int k = 0; k < 8; ++k) bits = (bits << 8) | static_cast<unsigned char>(bytes[at + k]);
  double v = 0.0;
  std::memcpy(&v, &bits, 8);
  return v;
}

// Values tell rows from columns, (0, 1) is 1.25 and (1, 0) is 100.25, and are exact in binary, so
// tests may compare with EXPECT_EQ.
TDoubleImage Ramp(int width, int height) {
  TDoubleImage image(width, height, 0.0);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) image[r][c] = r * 100.0 + c + 0.25;
  return image;
}

TEST(DiffractionDump, FitsLayout) {
  TTempDir dir;
  WriteDumpFits(dir.File("small.fits"), Ramp(10, 10));
  const std::string small = ReadWholeFile(dir.File("small.fits"));
  // 10 x 10 doubles take 800 bytes, padded to a full block: 2880 + 2880. The padding therefore
  // starts at 3680 and is 2080 bytes long.
  ASSERT_EQ(small.size(), 5760u);
  EXPECT_EQ(small.substr(0, 80), std::string("SIMPLE  =                    T").append(50, ' '));
  EXPECT_EQ(small.substr(240, 80), std::string("NAXIS1  =                   10").append(50, ' '));
  EXPECT_EQ(small.substr(400, 61), "ROWORDER= 'TOP-DOWN'           / first row = top of the image");
  EXPECT_EQ(small.substr(480, 3), "END");
  EXPECT_EQ(small.substr(483, 2880 - 483), std::string(2880 - 483, ' '));
  EXPECT_EQ(small.substr(3680), std::string(2080, '\0'));
  EXPECT_EQ(DumpPixel(small, 10, 0, 1), 1.25);  // first image row first, big-endian
  EXPECT_EQ(DumpPixel(small, 10, 9, 0), 900.25);

  // 36 x 10 doubles are exactly 2880 bytes, the edge case in which no padding block may follow.
  WriteDumpFits(dir.File("small.fits"), Ramp(36, 10));  // replaces the file
  EXPECT_EQ(ReadWholeFile(dir.File("small.fits")).size(), 2880u + 2880u);
  EXPECT_THROW(WriteDumpFits(dir.File("no/such/folder/x.fits"), Ramp(2, 2)), EOrvoError);
}

TEST(DiffractionDump, EnvironmentReadAtEveryCall) {
  unsetenv("RODDIER_MP_DUMP");
  EXPECT_EQ(ReadDiffractionEnvironment().DumpFolder, "");
  // The variable changes after a first call, so a value cached by that call would fail here.
  setenv("RODDIER_MP_DUMP", "/tmp/x", 1);
  EXPECT_EQ(ReadDiffractionEnvironment().DumpFolder, "/tmp/x");
  unsetenv("RODDIER_MP_DUMP");
}

TEST(DiffractionDump, PlanesOfASolver) {
  auto set = MakeSmallPlaneSet(DefaultObjectiveSettings(), true);
  TSolver solver;
  solver.Pupil = set->Pupil;
  solver.Prepared = set->Prepared;
  // One invalid pixel: the residual must show NaN there, while data and model keep their numbers.
  solver.Prepared[0].Valid[2][3] = 0;
  solver.Settings = DefaultObjectiveSettings();
  solver.Propagator = std::move(set->Propagator);
  solver.ModeN = SmallSetModeN;
  solver.ModeM = SmallSetModeM;
  solver.Coefficients = SmallSetCoefficients;
  solver.SetOrder(4);

  TTempDir dir;
  const std::string folder = dir.Path() + "a/b/c";  // created with its parents
  // Plane indices count from 0, file names from 1: index 0 becomes plane1.
  DumpPlanes(folder, solver, set->Planes, {0, 1});
  const std::string data = ReadWholeFile(folder + "/plane1_data.fits");
  const std::string model = ReadWholeFile(folder + "/plane1_model.fits");
  const std::string residual = ReadWholeFile(folder + "/plane1_residual.fits");
  // 32 x 32 doubles are 8192 bytes, 2432 past a block boundary, so 448 bytes of padding follow.
  ASSERT_EQ(data.size(), 2880u + 8192u + (2880u - 8192u % 2880u));
  EXPECT_EQ(DumpPixel(data, 32, 2, 3), solver.Prepared[0].Data[2][3]);
  EXPECT_TRUE(std::isfinite(DumpPixel(model, 32, 2, 3)));
  EXPECT_TRUE(std::isnan(DumpPixel(residual, 32, 2, 3)));
  EXPECT_DOUBLE_EQ(DumpPixel(residual, 32, 16, 15), DumpPixel(data, 32, 16, 15) - DumpPixel(model, 32, 16, 15));
  EXPECT_TRUE(OrvoFileExists(folder + "/plane2_residual.fits"));

  const std::vector<std::string> lines = SplitLines(ReadWholeFile(folder + "/geometry.txt"));
  ASSERT_GE(lines.size(), 15u);
  EXPECT_THAT(lines[0], testing::MatchesRegex("plane1 intra z=-0\\.3 axis=15\\.3,16\\.1 pitch=3\\.8 alpha=[0-9.E+-]+ "
                                              "b=[0-9.E+-]+ lambda=0"));
  EXPECT_THAT(lines[1], testing::StartsWith("plane2 extra z=0.3 "));
  EXPECT_EQ(lines[2], "coefficients:");
  EXPECT_EQ(lines[3], "Z(2,-2) 30");
  EXPECT_EQ(lines[14], "Z(4,4) 0");

  // astropy reads the three files back: array row 0 is the image's first row.
  const char* python = std::getenv("ORVO_TEST_PYTHON");
  ASSERT_TRUE(python && *python);
  const std::string script = dir.File("read.py");
  WriteWholeFile(script,
                 "import sys, numpy\nfrom astropy.io import fits\n"
                 "for name in ('data', 'model', 'residual'):\n"
                 "    a = fits.getdata(sys.argv[1] + '/plane1_' + name + '.fits')\n"
                 "    assert a.shape == (32, 32), a.shape\n"
                 "    numpy.asarray(a, dtype='<f8').tofile(sys.argv[1] + '/' + name + '.raw')\n");
  const std::string command = std::string("'") + python + "' '" + script + "' '" + folder + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  for (const std::string& name : {std::string("data"), std::string("model"), std::string("residual")}) {
    const std::string raw = ReadWholeFile(folder + "/" + name + ".raw");
    const std::string& fits = name == "data" ? data : name == "model" ? model : residual;
    ASSERT_EQ(raw.size(), 8192u) << name;
    for (int i = 0; i < 1024; ++i) {
      double v = 0.0;
      std::memcpy(&v, raw.data() + 8 * i, 8);
      // Index 67 is row 2, column 3, the invalid pixel. NaN never equals itself, hence the
      // separate branch.
      const double expected = DumpPixel(fits, 32, i / 32, i % 32);
      if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(v)) << name << " " << i;
      else
        EXPECT_EQ(v, expected) << name << " " << i;
    }
  }
  EXPECT_EQ(DumpPixel(data, 32, 0, 0), solver.Prepared[0].Data[0][0]);
}

}  // namespace
