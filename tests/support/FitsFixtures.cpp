/*
 * Supplies FITS test data from two sources: a Python script run through the shell, and files
 * assembled here byte by byte. FitsCard formats one card, FitsCards packs cards into header
 * blocks, and WriteFitsCube joins header and samples. For the script's files, FitsAstropyTest
 * keeps one shared folder; Fits and Expect dereference it, so they need a successful SetUp.
 * ReadFitsExpect loads the reference planes that ExpectSamePlane compares.
 */
#include "FitsFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>

#include "OrvoError.h"
#include "OrvoText.h"
#include "TestSupport.h"

void WriteAstropyFitsFixtures(const std::string& dir) {
  const char* python = std::getenv("ORVO_TEST_PYTHON");
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  ASSERT_TRUE(python && *python) << "ORVO_TEST_PYTHON is not set";
  ASSERT_TRUE(source && *source) << "ORVO_SOURCE_DIR is not set";
  // The quotes keep paths with spaces together as single arguments.
  const std::string command = std::string("'") + python + "' '" + source + "/tests/support/fits_fixtures.py' '" + dir +
                              "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TFitsExpect ReadFitsExpect(const std::string& path) {
  const std::string bytes = ReadWholeFile(path);
  TFitsExpect e;
  if (bytes.size() < 12) {
    ADD_FAILURE() << "missing or short " << path;
    return e;
  }
  // Width, height and plane count, followed by the planes as doubles, all in host byte order. One
  // 2 x 2 plane makes 12 + 32 = 44 bytes.
  std::int32_t head[3];
  std::memcpy(head, bytes.data(), 12);
  e.Width = head[0];
  e.Height = head[1];
  const size_t n = static_cast<size_t>(e.Width) * e.Height;
  if (bytes.size() != 12 + 8 * n * head[2]) {
    // Planes stays empty, so a later ExpectSamePlane stops at its plane check.
    ADD_FAILURE() << "bad size of " << path;
    return e;
  }
  for (int p = 0; p < head[2]; ++p) {
    std::vector<double> plane(n);
    std::memcpy(plane.data(), bytes.data() + 12 + 8 * n * p, 8 * n);
    e.Planes.push_back(std::move(plane));
  }
  return e;
}

std::string FitsCards(const std::vector<std::string>& cards, bool padBlock) {
  std::string out;
  for (const std::string& c : cards) {
    std::string card = c.substr(0, 80);
    card.resize(80, ' ');
    out += card;
  }
  // Five cards (400 bytes) grow to 2880; an exact multiple gets no extra block.
  if (padBlock && out.size() % 2880 != 0) out.resize(out.size() + 2880 - out.size() % 2880, ' ');
  return out;
}

std::string FitsCard(const std::string& key, const std::string& value) {
  std::string card = key;
  card.resize(8, ' ');
  card += "= ";
  // Quoted strings start right after "= ", in column 11, and are not right-justified.
  if (!value.empty() && value[0] == '\'') return card + value;
  std::string v = value;
  if (v.size() < 20) v = std::string(20 - v.size(), ' ') + v;
  return card + v;
}

bool WriteFitsImage(const std::string& path, const TDoubleImage& image, const std::vector<std::string>& cards) {
  return WriteFitsCube(path, {image}, cards);
}

bool WriteFitsCube(const std::string& path, const std::vector<TDoubleImage>& planes,
                   const std::vector<std::string>& cards) {
  if (planes.empty()) return false;
  const TDoubleImage& first = planes.front();
  // FITS requires these cards first and in this order, with END closing the header.
  std::vector<std::string> all = {FitsCard("SIMPLE", "T"), FitsCard("BITPIX", "-64"),
                                  FitsCard("NAXIS", planes.size() > 1 ? "3" : "2"),
                                  FitsCard("NAXIS1", IntToStr(first.Width())),
                                  FitsCard("NAXIS2", IntToStr(first.Height()))};
  if (planes.size() > 1) all.push_back(FitsCard("NAXIS3", IntToStr(static_cast<int>(planes.size()))));
  all.insert(all.end(), cards.begin(), cards.end());
  all.push_back("END");
  std::string bytes = FitsCards(all);
  bytes.reserve(bytes.size() + planes.size() * first.Size() * 8 + 2880);
  for (const TDoubleImage& plane : planes) {
    // Returns before the file is opened, so planes of unequal size leave nothing on disk.
    if (!plane.SameSize(first)) return false;
    for (double v : plane) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, 8);
      // FITS stores numbers big-endian, so the top byte goes first: 1.0 begins with 3F F0.
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
  }
  // Data is padded with zero bytes, the header with blanks.
  if (bytes.size() % 2880 != 0) bytes.resize(bytes.size() + 2880 - bytes.size() % 2880, '\0');
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose comes first so that the file is closed even after a short write; its own result catches
  // a failed flush.
  return std::fclose(f) == 0 && ok;
}

void ExpectSamePlane(const TDoubleImage& image, const TFitsExpect& e, size_t plane, const std::string& what) {
  ASSERT_EQ(image.Width(), e.Width) << what;
  ASSERT_EQ(image.Height(), e.Height) << what;
  ASSERT_LT(plane, e.Planes.size()) << what;
  const std::vector<double>& p = e.Planes[plane];
  int wrong = 0;
  for (int y = 0; y < e.Height; ++y)
    for (int x = 0; x < e.Width; ++x) {
      const double want = p[static_cast<size_t>(y) * e.Width + x];
      const double got = image[y][x];
      // Comparing bytes tells 0.0 from -0.0, which == would not.
      const bool same = std::isnan(want) ? std::isnan(got) : std::memcmp(&want, &got, sizeof(double)) == 0;
      // Reports the first five differences but counts them all.
      if (!same && ++wrong <= 5)
        ADD_FAILURE() << what << " plane " << plane << " at " << x << "," << y << ": " << got << " instead of "
                      << want;
    }
  EXPECT_EQ(wrong, 0) << what << " plane " << plane;
}

TTempDir* FitsAstropyTest::dir_ = nullptr;

void FitsAstropyTest::SetUp() {
  if (dir_) return;
  dir_ = new TTempDir();
  WriteAstropyFitsFixtures(dir_->Path());
  // A fatal failure in the helper only returns from the helper, so it is checked here. Clearing
  // dir_ lets the next test try again.
  if (HasFatalFailure()) {
    delete dir_;
    dir_ = nullptr;
  }
}

void FitsAstropyTest::TearDownTestSuite() {
  delete dir_;
  dir_ = nullptr;
}

std::string FitsAstropyTest::Fits(const std::string& name) { return dir_->File(name + ".fits"); }

TFitsExpect FitsAstropyTest::Expect(const std::string& name) { return ReadFitsExpect(dir_->File(name + ".expect")); }
