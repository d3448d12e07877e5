/*
 * Checks numeric helpers for text conversion, linear algebra, random numbers, the error function
 * and sorting against values worked out by hand or taken from the standard library. Where a helper
 * can refuse its input, the output variable is first given a known value, so the test also shows
 * what a failure leaves behind: the parser keeps the old value, while the matrix routines clear
 * theirs. Exact equality is used where the arithmetic is expected to be exact, and a tolerance
 * elsewhere.
 */
#include "OrvoTypes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "TestSupport.h"

namespace {

// Fills row by row, so {4, 7, 2, 6} as 2 x 2 puts 7 at [0][1] and 2 at [1][0]. The list must hold
// at least rows * cols values, because the iterator is not checked against its end.
TDoubleMatrix MatrixOf(int rows, int cols, std::initializer_list<double> values) {
  TDoubleMatrix m = CreateMatrix(rows, cols);
  auto it = values.begin();
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) m[i][j] = *it++;
  return m;
}

TEST(OrvoTypes, StrehlFromRMS) {
  struct Case {
    double rms, lambda, expected;
  };
  const double lambda = 550.0;
  // With rms = lambda / (2 pi) the phase error is exactly one radian, which leaves exp(-1). A zero
  // or negative wavelength must give 0 instead of a division result.
  for (const Case& c : {Case{0.0, lambda, 1.0}, Case{10.0, 0.0, 0.0}, Case{10.0, -1.0, 0.0},
                        Case{lambda / (2.0 * std::numbers::pi), lambda, std::exp(-1.0)}})
    EXPECT_NEAR(StrehlFromRMS(c.rms, c.lambda), c.expected, 1e-15) << c.rms << " " << c.lambda;
}

TEST(OrvoTypes, FloatStrWritesAPointWithExactDecimals) {
  // Under a comma locale a point in the result proves that the locale is ignored. The checks are
  // EXPECT, not ASSERT, so a failure still reaches the reset at the end.
  UseCommaLocale();
  EXPECT_EQ(FloatStr(2.5, 3), "2.500");
  EXPECT_EQ(FloatStr(-1234567.126, 2), "-1234567.13");
  EXPECT_EQ(FloatStr(3.7, 0), "4");
  UseClassicLocale();
}

TEST(OrvoTypes, TryParseFloat) {
  for (bool comma : {false, true}) {
    if (comma) UseCommaLocale();
    double v = 0.0;
    EXPECT_TRUE(TryParseFloat(" 2,5 ", v));
    EXPECT_EQ(v, 2.5);
    EXPECT_TRUE(TryParseFloat("-1.5e3", v));
    EXPECT_EQ(v, -1500.0);
    // 1e999 overflows a double, and "1.234,5" mixes both separators, so neither may be taken for a
    // number. Infinity and NaN are refused even when spelled correctly.
    for (const char* bad : {"", "   ", "NaN", "Inf", "-inf", "1e999", "1.234,5", "1,234,5x", "abc"}) {
      v = 7.0;
      EXPECT_FALSE(TryParseFloat(bad, v)) << bad;
      EXPECT_EQ(v, 7.0) << bad;
      EXPECT_EQ(ParseFloatDef(bad, -3.25), -3.25) << bad;
    }
    EXPECT_EQ(ParseFloatDef("0,125", -3.25), 0.125);
    UseClassicLocale();
  }
}

TEST(OrvoTypes, SolveLinearSolvesAndRefusesDegenerateSystems) {
  TDoubleVector x;
  // Needs a row exchange at the first column.
  ASSERT_TRUE(SolveLinear(MatrixOf(3, 3, {0, 2, 1, 1, 1, 1, 2, 1, 3}), {7, 6, 13}, x));
  // The solution 1, 2, 3 checks by hand: 2*2 + 3 = 7, 1 + 2 + 3 = 6 and 2 + 2 + 9 = 13. The size
  // is asserted first because the next lines index x.
  ASSERT_EQ(x.size(), 3u);
  EXPECT_NEAR(x[0], 1.0, 1e-14);
  EXPECT_NEAR(x[1], 2.0, 1e-14);
  EXPECT_NEAR(x[2], 3.0, 1e-14);
  // Only the first n columns count.
  ASSERT_TRUE(SolveLinear(MatrixOf(2, 3, {2, 0, 99, 0, 4, 99}), {2, 8}, x));
  EXPECT_EQ(x, (TDoubleVector{1.0, 2.0}));

  struct Case {
    const char* what;
    TDoubleMatrix a;
    TDoubleVector b;
  };
  const Case cases[] = {
      {"all zero", CreateMatrix(2, 2), {1, 2}},
      {"empty right-hand side", MatrixOf(1, 1, {1}), {}},
      {"3 rows for 2 unknowns", MatrixOf(3, 2, {1, 0, 0, 1, 1, 1}), {1, 2}},
      {"narrower than n", MatrixOf(2, 1, {1, 1}), {1, 2}},
      // After elimination the second pivot is 1e-15 of the largest entry.
      {"second pivot 1e-15", MatrixOf(2, 2, {1, 1, 1, 1 + 1e-15}), {1, 2}},
  };
  for (const Case& c : cases) {
    // A stale value goes in so that the empty result shows the failed solve cleared it.
    x = {42.0};
    EXPECT_FALSE(SolveLinear(c.a, c.b, x)) << c.what;
    EXPECT_TRUE(x.empty()) << c.what;
  }
}

TEST(OrvoTypes, InvertMatrix) {
  // A permutation needs row exchanges; its inverse is its transpose.
  const TDoubleMatrix p = MatrixOf(4, 4, {0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0});
  TDoubleMatrix inv;
  ASSERT_TRUE(InvertMatrix(p, inv));
  ASSERT_EQ(inv.Width(), 4);
  ASSERT_EQ(inv.Height(), 4);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(inv[i][j], p[j][i]) << i << "," << j;

  // The determinant is 4*6 - 7*2 = 10, so the inverse is {6, -7, -2, 4} / 10.
  ASSERT_TRUE(InvertMatrix(MatrixOf(2, 2, {4, 7, 2, 6}), inv));
  EXPECT_NEAR(inv[0][0], 0.6, 1e-15);
  EXPECT_NEAR(inv[0][1], -0.7, 1e-15);
  EXPECT_NEAR(inv[1][0], -0.2, 1e-15);
  EXPECT_NEAR(inv[1][1], 0.4, 1e-15);

  // In order: empty, all zero, rank one (the second row is twice the first), and not square.
  for (const TDoubleMatrix& bad : {TDoubleMatrix(), CreateMatrix(3, 3), MatrixOf(2, 2, {1, 2, 2, 4}),
                                   MatrixOf(2, 1, {1, 2})}) {
    inv = CreateMatrix(1, 1);
    EXPECT_FALSE(InvertMatrix(bad, inv));
    EXPECT_TRUE(inv.Empty());
  }
}

TEST(OrvoTypes, RandomGenerator) {
  TOrvoRandom a, b;
  RandomInit(a, 0x9E3779B97F4A7C15ull);
  EXPECT_EQ(a.State, 88172645463325252ull);
  RandomInit(a, 12345);
  // Equal seeds must keep both generators in step even when uniform and Gaussian draws alternate.
  RandomInit(b, 12345);
  double lowest = 1.0, highest = 0.0, sum = 0.0, sum2 = 0.0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double u = RandomUniform(a);
    ASSERT_EQ(u, RandomUniform(b));
    lowest = std::min(lowest, u);
    highest = std::max(highest, u);
    const double g = RandomGauss(a);
    ASSERT_EQ(g, RandomGauss(b));
    sum += g;
    sum2 += g * g;
  }
  EXPECT_GE(lowest, 0.0);
  EXPECT_LT(highest, 1.0);
  // For 20000 draws the standard error is about 0.007 for the mean and 0.01 for the mean square,
  // so 0.05 is a wide margin. The seed is fixed, so the outcome does not vary between runs.
  EXPECT_NEAR(sum / n, 0.0, 0.05);
  EXPECT_NEAR(sum2 / n, 1.0, 0.05);

  // 53 bits scaled by 2^-53: even the largest draw stays below 1.
  EXPECT_LT(static_cast<double>(~0ull >> 11) * 0x1.0p-53, 1.0);
}

TEST(OrvoTypes, ErrorFunction) {
  EXPECT_EQ(ErrorFunction(0.0), 0.0);
  // 1.9999 and 2.0 straddle the change of method, hence the looser tolerance from 2 on.
  for (double x : {0.1, 0.5, 1.0, 1.9999, 2.0, 2.5, 4.0}) {
    EXPECT_EQ(ErrorFunction(-x), -ErrorFunction(x)) << x;
    EXPECT_NEAR(ErrorFunction(x), std::erf(x), x < 2.0 ? 1e-15 : 3e-7) << x;
  }
  // At 2 the approximation, not the series, answers.
  const double t = 1.0 / (1.0 + 0.3275911 * 2.0);
  const double as =
      1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                std::exp(-4.0);
  EXPECT_EQ(ErrorFunction(2.0), as);
  EXPECT_NEAR(ErrorFunction(2.0), 0.99532, 1e-5);
  EXPECT_TRUE(std::isnan(ErrorFunction(std::nan(""))));
}

TEST(OrvoTypes, SortAndMedian) {
  const TDoubleVector odd{3, 1, 2}, even{4, 1, 3, 2};
  EXPECT_EQ(MedianOf(odd), 2.0);
  EXPECT_EQ(MedianOf(even), 2.5);
  EXPECT_TRUE(std::isnan(MedianOf({})));
  EXPECT_EQ(odd, (TDoubleVector{3, 1, 2}));
  EXPECT_EQ(even, (TDoubleVector{4, 1, 3, 2}));

  TOrvoRandom r;
  RandomInit(r, 7);
  TDoubleVector v(5000);
  for (double& x : v) x = std::floor(RandomUniform(r) * 50.0);  // many ties
  TDoubleVector expected = v;
  // SortDoubles takes an inclusive last index, so 4000 matches the end iterator at 4001. Comparing
  // the whole vector also shows that elements outside the range stay put.
  std::sort(expected.begin() + 100, expected.begin() + 4001);
  SortDoubles(v, 100, 4000);
  EXPECT_EQ(v, expected);
  // Indices past the ends are limited; NaN neither loops nor runs off.
  TDoubleVector small{3, std::nan(""), 1, 2};
  SortDoubles(small, -5, 99);
  EXPECT_EQ(small.size(), 4u);
  TDoubleVector all{5, 4, 3};
  SortDoubles(all, -1, 10);
  EXPECT_EQ(all, (TDoubleVector{3, 4, 5}));
}

}  // namespace
