#include "ReportUnit.h"

#include <gtest/gtest.h>

namespace {

TEST(ReportUnit, ProvenanceWrapping) {
  const std::string l125(125, 'a');
  std::string l126 = std::string(99, 'b') + " " + std::string(26, 'c');  // blank at column 100
  std::string hard(300, 'h');                                              // no blank: cut at 125
  std::string lateBlank = std::string(40, 'd') + " " + std::string(100, 'e');  // blank at 41: too early
  std::vector<std::string> lines = {l125, l126, "", "a\tb", hard, lateBlank, std::string(124, 'f') + "   \x01x"};
  WrapProvenanceLines(lines, 125);
  const std::vector<std::string> expected = {
      l125,
      std::string(99, 'b') + " ",
      "    " + std::string(26, 'c'),
      "",
      "a  b",
      std::string(125, 'h'),
      "    " + std::string(121, 'h'),  // the indent counts towards the limit
      "    " + std::string(54, 'h'),
      lateBlank.substr(0, 125),
      "    " + std::string(16, 'e'),
      std::string(124, 'f') + " ",  // blank at 125 stays; leading blanks and controls of the rest go
      "    x",
  };
  EXPECT_EQ(lines, expected);
  // A tiny limit still ends.
  std::vector<std::string> tiny = {"        x y z"};
  WrapProvenanceLines(tiny, 2);
  EXPECT_FALSE(tiny.empty());
}

TEST(ReportUnit, ModeSelection) {
  TWavefrontResult r;
  auto add = [&](int n, int m, bool inc) {
    TZernikeCoefficient z;
    z.N = n;
    z.M = m;
    z.Included = inc;
    r.Zernikes.push_back(z);
  };
  add(1, 1, false);
  add(1, -1, true);
  add(2, 0, false);
  add(2, 2, true);
  add(2, -2, true);
  EXPECT_TRUE(IsModeIncluded(r, 1, 1));  // one of the two tilts is enough
  EXPECT_FALSE(IsModeIncluded(r, 2, 0));
  EXPECT_TRUE(IsModeIncluded(r, 2, 2));
  EXPECT_FALSE(IsModeIncluded(r, 4, 0));
  EXPECT_EQ(IncludedModeCount(r), 3);
  EXPECT_EQ(IncludedModeCount(TWavefrontResult()), 0);
}

}  // namespace
