#pragma once
// FITS fixtures: astropy files from tests/support/fits_fixtures.py and small
// hand-made headers for the malformed cases no FITS writer produces.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ImageTypes.h"
#include "TestSupport.h"  // OrvoErrorMessage

class TTempDir;

// Runs the generator with ORVO_TEST_PYTHON into Dir; fails the current test
// when the script fails.
void WriteAstropyFitsFixtures(const std::string& dir);

// Planes of a ".expect" file written by the generator.
struct TFitsExpect {
  int Width = 0;
  int Height = 0;
  std::vector<std::vector<double>> Planes;  // row-major each
};
TFitsExpect ReadFitsExpect(const std::string& path);

// Cards padded to 80 bytes each and the whole to a multiple of 2880 when
// PadBlock is set (no "END" is added).
std::string FitsCards(const std::vector<std::string>& cards, bool padBlock = true);
// A value card "KEY     = value" with the value right-justified to column 30
// as FITS writers do (strings are passed with their quotes).
std::string FitsCard(const std::string& key, const std::string& value);

// A mono FITS file of 64-bit floats (BITPIX -64), image row 0 stored
// first, with the given cards (already formatted, e.g. by FitsCard) after
// the mandatory ones. False when the file cannot be written.
bool WriteFitsImage(const std::string& path, const TDoubleImage& image, const std::vector<std::string>& cards = {});
// The same with NAXIS = 3 and the planes (all of one size) one after the
// other; a single plane is written as WriteFitsImage writes it.
bool WriteFitsCube(const std::string& path, const std::vector<TDoubleImage>& planes,
                   const std::vector<std::string>& cards = {});

// Expects Image to hold plane Plane of E bit for bit (NaN matching NaN).
void ExpectSamePlane(const TDoubleImage& image, const TFitsExpect& e, size_t plane, const std::string& what);

// Test fixture whose tests share one folder of astropy fixtures, written by
// the first test that runs (in SetUp, so that a failing generator fails the
// test instead of skipping it).
class FitsAstropyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  static void TearDownTestSuite();
  static std::string Fits(const std::string& name);
  static TFitsExpect Expect(const std::string& name);

 private:
  static TTempDir* dir_;
};
