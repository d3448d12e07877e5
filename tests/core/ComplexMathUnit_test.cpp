#include "ComplexMathUnit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <numbers>
#include <sstream>
#include <vector>

#include "ComplexFixtures.h"
#include "ParallelWork.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

template <class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const EOrvoError& e) {
    return e.what();
  }
  return "(no exception)";
}

// Textbook DFT with exact twiddle angles (index products reduced modulo the
// length before scaling).
TComplexImage NaiveDFT2D(const TComplexImage& in, bool inverse) {
  const int w = in.Width(), h = in.Height();
  const double sign = inverse ? 1.0 : -1.0;
  TComplexImage out = CreateComplexImage(w, h);
  for (int ky = 0; ky < h; ++ky)
    for (int kx = 0; kx < w; ++kx) {
      long double re = 0, im = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const long double a =
              sign * 2.0L * std::numbers::pi_v<long double> *
              (static_cast<long double>((ky * y) % h) / h + static_cast<long double>((kx * x) % w) / w);
          const TComplexSample& v = in[y][x];
          re += v.Re * std::cos(a) - v.Im * std::sin(a);
          im += v.Re * std::sin(a) + v.Im * std::cos(a);
        }
      out[ky][kx] = {static_cast<double>(re), static_cast<double>(im)};
    }
  return out;
}

double MaxDeviation(const TComplexImage& a, const TComplexImage& b) {
  EXPECT_TRUE(a.SameSize(b));
  double worst = 0;
  for (std::size_t i = 0; i < a.Size(); ++i)
    worst = std::max(worst, std::abs(a.Data()[i].Re - b.Data()[i].Re) + std::abs(a.Data()[i].Im - b.Data()[i].Im));
  return worst;
}

TEST(ComplexMath, PowersOfTwo) {
  struct Case {
    std::int32_t n, next;
  } cases[] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {1024, 1024}, {1025, 2048}, {1 << 30, 1 << 30}};
  for (const Case& c : cases) EXPECT_EQ(NextPowerOfTwo(c.n), c.next) << c.n;
  EXPECT_EQ(MessageOf([] { NextPowerOfTwo(0); }), "FFT dimension must be positive.");
  EXPECT_EQ(MessageOf([] { NextPowerOfTwo(-3); }), "FFT dimension must be positive.");
  EXPECT_EQ(MessageOf([] { NextPowerOfTwo((1 << 30) + 1); }), "FFT dimension overflow.");
  EXPECT_EQ(MessageOf([] { NextPowerOfTwo(INT32_MAX); }), "FFT dimension overflow.");

  EXPECT_FALSE(IsPowerOfTwo(0));
  EXPECT_FALSE(IsPowerOfTwo(-4));
  EXPECT_FALSE(IsPowerOfTwo(INT32_MIN));
  EXPECT_FALSE(IsPowerOfTwo(12));
  EXPECT_TRUE(IsPowerOfTwo(1));
  EXPECT_TRUE(IsPowerOfTwo(1 << 30));
}

TEST(ComplexMath, ScalarHelpersAndImages) {
  const TComplexSample p = ComplexMultiply({1, 2}, {3, -4});
  EXPECT_EQ(p, (TComplexSample{11, 2}));
  EXPECT_EQ(ComplexMagnitudeSquared({3, -4}), 25);
  const TComplexSample z = ComplexFromPolar(2, std::numbers::pi / 2);
  EXPECT_NEAR(z.Re, 0, 1e-15);
  EXPECT_DOUBLE_EQ(z.Im, 2);

  TComplexImage img = CreateComplexImage(4, 3);
  EXPECT_EQ(img.Width(), 4);
  EXPECT_EQ(img.Height(), 3);
  for (const auto& s : img) EXPECT_EQ(s, (TComplexSample{0, 0}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(img.Data()) % 64, 0u);
  EXPECT_EQ(MessageOf([] { CreateComplexImage(-1, 2); }), "Negative complex image dimension.");
  EXPECT_EQ(MessageOf([] { CreateComplexImage(2, -1); }), "Negative complex image dimension.");
}

TEST(ComplexMath, FFT2DMatchesNaiveDFT) {
  for (int n : {8, 16, 12}) {  // 12: not a power of two
    const TComplexImage input = RandomComplexImage(n, n, 17u + n);
    for (bool inverse : {false, true}) {
      TComplexImage got = input;
      FFT2D(got, inverse);
      TComplexImage want = NaiveDFT2D(input, inverse);
      if (inverse)
        for (auto& s : want) s = {s.Re / (n * n), s.Im / (n * n)};
      EXPECT_LT(MaxDeviation(got, want), 1e-12) << n << (inverse ? " inverse" : " forward");
    }
  }
}

TEST(ComplexMath, FFT2DImpulseGivesForwardSign) {
  const int n = 8;
  TComplexImage img = CreateComplexImage(n, n);
  img[0][1] = {1, 0};  // column 1
  img[2][0] = {0, 1};  // row 2, times i
  FFT2D(img, false);
  for (int k = 0; k < n; ++k)
    for (int l = 0; l < n; ++l) {
      const double a = -2 * std::numbers::pi * l / n, b = -2 * std::numbers::pi * 2 * k / n;
      EXPECT_NEAR(img[k][l].Re, std::cos(a) - std::sin(b), 1e-14) << k << "," << l;
      EXPECT_NEAR(img[k][l].Im, std::sin(a) + std::cos(b), 1e-14) << k << "," << l;
    }
}

TEST(ComplexMath, FFT2DRoundTripAndShapes) {
  for (int n : {2, 32, 64}) {
    const TComplexImage input = RandomComplexImage(n, n, 5u);
    TComplexImage img = input;
    FFT2D(img, false);
    FFT2D(img, true);
    EXPECT_LT(MaxDeviation(img, input), 1e-13) << n;
  }

  TComplexImage rect = RandomComplexImage(4, 3, 1u);  // 3 rows of 4
  const TComplexImage before = rect;
  EXPECT_EQ(MessageOf([&] { FFT2D(rect, false); }), "FFT2D requires a square grid for compatibility.");
  EXPECT_EQ(rect, before);

  TComplexImage one = CreateComplexImage(1, 1);
  one[0][0] = {3, -2};
  FFT2D(one, true);
  EXPECT_EQ(one[0][0], (TComplexSample{3, -2}));

  TComplexImage empty;
  FFT2D(empty, false);
  EXPECT_TRUE(empty.Empty());
}

TEST(ComplexMath, FFT1DMatchesNaiveDFT) {
  for (int n : {12, 16}) {
    const TComplexImage input = RandomComplexImage(n, 1, 3u);
    TComplexRow row(input.begin(), input.end());
    FFT1D(row, false);
    const TComplexImage want = NaiveDFT2D(input, false);
    double worst = 0;
    for (int i = 0; i < n; ++i)
      worst = std::max(worst, std::abs(row[i].Re - want[0][i].Re) + std::abs(row[i].Im - want[0][i].Im));
    EXPECT_LT(worst, 1e-12) << n;
    FFT1D(row, true);
    worst = 0;
    for (int i = 0; i < n; ++i)
      worst = std::max(worst, std::abs(row[i].Re - input[0][i].Re) + std::abs(row[i].Im - input[0][i].Im));
    EXPECT_LT(worst, 1e-14) << n;
  }
  TComplexRow single = {{2, 1}};
  FFT1D(single, true);
  EXPECT_EQ(single[0], (TComplexSample{2, 1}));
}

TEST(ComplexMath, SharedBuffer) {
  ComplexMathFinalize();
  EXPECT_EQ(MessageOf([] { FFT2DExecuteBuffer(false); }), "FFT2D buffer not acquired.");
  EXPECT_EQ(MessageOf([] { TFFT2DSharedBuffer b(1); }), "FFT2D buffer requires N >= 2.");
  {
    // The failed construction above must have left the lock: another thread
    // can transform.
    auto other = std::async(std::launch::async, [] {
      TComplexImage img = RandomComplexImage(4, 4, 2u);
      FFT2D(img, false);
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }

  const int n = 16;
  const TComplexImage input = RandomComplexImage(n, n, 9u);
  TFFT2DSharedBuffer buffer(n);
  ASSERT_EQ(buffer.Side(), n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) buffer[r][c] = input[r][c];
  buffer.Execute(false);
  TComplexImage got = CreateComplexImage(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) got[r][c] = buffer[r][c];
  EXPECT_LT(MaxDeviation(got, NaiveDFT2D(input, false)), 1e-12);
  const TComplexImage viaBuffer = got;
  buffer.Execute(true);  // scaled back
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) got[r][c] = buffer[r][c];
  EXPECT_LT(MaxDeviation(got, input), 1e-14);
  // The same thread may take the lock again (recursive): FFT2D of the same N
  // runs while the buffer is held, and the plan run on the image's own
  // storage gives the very same numbers as on the shared buffer.
  TComplexImage again = input;
  FFT2D(again, false);
  EXPECT_EQ(again, viaBuffer);
}

// A zero-padded band of rows transformed without the zero rows' x pass is
// the full forward transform within rounding: bands inside, at either edge
// and across the chunks, on a side the chunks divide (32) and one they do not
// (24, one block of the whole grid); every column handed over exactly once.
TEST(ComplexMath, RowBandTransformEqualsTheFullOne) {
  struct TCase {
    int N, First, Count;
  } cases[] = {{32, 0, 5}, {32, 13, 7}, {32, 20, 12}, {32, 0, 32}, {32, 16, 16}, {32, 9, 0}, {24, 3, 9},
               {256, 100, 37}};  // the last in column blocks on a few threads
  for (const TCase& t : cases) {
    const TComplexImage random = RandomComplexImage(t.N, t.Count, 40u + t.First);
    TComplexImage want = CreateComplexImage(t.N, t.N);
    for (int r = 0; r < t.Count; ++r)
      for (int c = 0; c < t.N; ++c) want[t.First + r][c] = random[r][c];
    FFT2D(want, false);
    TComplexImage got = CreateComplexImage(t.N, t.N);
    std::vector<int> seen(t.N, 0);
    FFT2DForwardRowBand(random, t.N, t.First, [&](int first, int columns, const TComplexSample* block) {
      for (int k = 0; k < columns; ++k) {
        ++seen[first + k];
        for (int r = 0; r < t.N; ++r) got[r][first + k] = block[static_cast<std::size_t>(r) * columns + k];
      }
    });
    EXPECT_EQ(seen, std::vector<int>(t.N, 1)) << t.N << " " << t.First << "+" << t.Count;
    EXPECT_LT(MaxDeviation(got, want), 1e-12) << t.N << " " << t.First << "+" << t.Count;
    // The same band in place on the shared buffer.
    {
      TFFT2DSharedBuffer buffer(t.N);
      for (int r = 0; r < t.N; ++r)
        for (int c = 0; c < t.N; ++c) buffer[r][c] = r >= t.First && r < t.First + t.Count ? random[r - t.First][c] : TComplexSample{};
      buffer.ExecuteForwardRowBand(t.First, t.Count);
      for (int r = 0; r < t.N; ++r)
        for (int c = 0; c < t.N; ++c) got[r][c] = buffer[r][c];
    }
    EXPECT_LT(MaxDeviation(got, want), 1e-12) << "shared buffer " << t.N << " " << t.First << "+" << t.Count;
  }
  auto none = [](int, int, const TComplexSample*) {};
  EXPECT_EQ(MessageOf([&] { FFT2DForwardRowBand(CreateComplexImage(32, 8), 32, 25, none); }),
            "FFT2D row band does not fit the grid.");
  EXPECT_EQ(MessageOf([&] { FFT2DForwardRowBand(CreateComplexImage(16, 8), 32, 0, none); }),
            "FFT2D row band does not fit the grid.");
}

// The pruned transforms against the full one: blocks anywhere in the grid,
// wanted rows and columns that wrap around it, on a side the chunks divide
// (32), one they do not (24) and one of several chunks each way (256); the
// same numbers bit for bit on one thread and on several.
TEST(ComplexMath, PrunedTransformsEqualTheFullOnes) {
  struct TCase {
    int N, FirstRow, Rows, FirstColumn, Columns, FirstWanted, Wanted, FirstWantedRow, WantedRows;
  } cases[] = {{32, 5, 7, 3, 17, 28, 10, 30, 6},   {32, 0, 32, 0, 32, 0, 32, 0, 32}, {24, 2, 9, 0, 24, 20, 7, 0, 24},
               {256, 0, 70, 0, 70, 230, 60, 240, 40}, {256, 100, 37, 90, 41, 0, 17, 128, 3}};
  const std::int32_t before = ParallelThreadCount();
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.N);
    const TComplexImage block = RandomComplexImage(t.Columns, t.Rows, 70u + t.FirstRow);
    TComplexImage full = CreateComplexImage(t.N, t.N);
    for (int r = 0; r < t.Rows; ++r)
      for (int c = 0; c < t.Columns; ++c) full[t.FirstRow + r][t.FirstColumn + c] = block[r][c];
    TComplexImage forward = full;
    FFT2D(forward, false);
    std::vector<std::int32_t> columns, rows;
    for (int j = 0; j < t.Wanted; ++j) columns.push_back((t.FirstWanted + j) % t.N);
    for (int k = 0; k < t.WantedRows; ++k) rows.push_back((t.FirstWantedRow + k) % t.N);

    TPrunedFFT2D pruned(t.N);
    TComplexImage got, again;
    SetParallelThreadCount(1);
    pruned.Forward(block, t.FirstRow, t.FirstColumn, columns, rows, got);
    SetParallelThreadCount(4);
    pruned.Forward(block, t.FirstRow, t.FirstColumn, columns, rows, again);
    EXPECT_EQ(got, again);
    double worst = 0.0;
    for (std::size_t k = 0; k < rows.size(); ++k)
      for (std::size_t j = 0; j < columns.size(); ++j) {
        const TComplexSample a = got[static_cast<int>(k)][j], b = forward[rows[k]][columns[j]];
        worst = std::max(worst, std::hypot(a.Re - b.Re, a.Im - b.Im));
      }
    EXPECT_LT(worst, 1e-12 * t.N);

    // Backward from the wanted samples into the block: FFT2D's inverse of
    // the grid that holds them, times N^2.
    const TComplexImage values = RandomComplexImage(t.Wanted, t.WantedRows, 90u + t.N);
    TComplexImage sparse = CreateComplexImage(t.N, t.N);
    for (std::size_t k = 0; k < rows.size(); ++k)
      for (std::size_t j = 0; j < columns.size(); ++j) sparse[rows[k]][columns[j]] = values[static_cast<int>(k)][j];
    FFT2D(sparse, true);
    TComplexImage back = CreateComplexImage(t.Columns, t.Rows), backAgain = back;
    SetParallelThreadCount(1);
    pruned.Backward(values, rows, columns, t.FirstRow, t.FirstColumn, back);
    SetParallelThreadCount(4);
    pruned.Backward(values, rows, columns, t.FirstRow, t.FirstColumn, backAgain);
    EXPECT_EQ(back, backAgain);
    worst = 0.0;
    const double n2 = static_cast<double>(t.N) * t.N;
    for (int r = 0; r < t.Rows; ++r)
      for (int c = 0; c < t.Columns; ++c) {
        const TComplexSample a = back[r][c], b = sparse[t.FirstRow + r][t.FirstColumn + c];
        worst = std::max(worst, std::hypot(a.Re - b.Re * n2, a.Im - b.Im * n2));
      }
    EXPECT_LT(worst, 1e-12 * n2);

    // The adjoint of an intensity: weights times the last forward transform,
    // backwards, as Backward of that product.
    const TComplexImage weightsSource = RandomComplexImage(t.Wanted, t.WantedRows, 120u + t.N);
    TComplexImage product = got;
    for (int k = 0; k < product.Height(); ++k)
      for (int j = 0; j < product.Width(); ++j) {
        const double w = weightsSource[k][j].Re;
        product[k][j] = {w * got[k][j].Re, w * got[k][j].Im};
      }
    TComplexImage want = CreateComplexImage(t.Columns, t.Rows);
    pruned.Backward(product, rows, columns, t.FirstRow, t.FirstColumn, want);
    pruned.Forward(block, t.FirstRow, t.FirstColumn, columns, rows, got);
    const auto weight = [&](std::int32_t first, std::int32_t count, double* w) {
      for (std::int32_t k = 0; k < t.WantedRows; ++k)
        for (std::int32_t j = 0; j < count; ++j) w[k * TPrunedFFT2D::kLanes + j] = weightsSource[k][first + j].Re;
    };
    TComplexImage weighted = CreateComplexImage(t.Columns, t.Rows), weightedAgain = weighted;
    SetParallelThreadCount(1);
    pruned.BackwardOfWeightedForward(weight, t.FirstRow, t.FirstColumn, weighted);
    SetParallelThreadCount(4);
    pruned.BackwardOfWeightedForward(weight, t.FirstRow, t.FirstColumn, weightedAgain);
    EXPECT_EQ(weighted, weightedAgain);
    EXPECT_LT(MaxDeviation(weighted, want), 1e-12 * n2);
  }
  SetParallelThreadCount(before);
  {
    TPrunedFFT2D fresh(16);
    TComplexImage out = CreateComplexImage(2, 2);
    EXPECT_EQ(MessageOf([&] { fresh.BackwardOfWeightedForward([](std::int32_t, std::int32_t, double*) {}, 0, 0, out); }),
              "FFT2D: no forward transform to weight.");
  }

  // Equal wanted rows add; a block or an index outside the grid is refused.
  TPrunedFFT2D small(16);
  TComplexImage twice = RandomComplexImage(3, 2, 5u), out = CreateComplexImage(4, 4), sum = out;
  for (int j = 0; j < 3; ++j) twice[1][j] = twice[0][j];
  small.Backward(twice, {6, 6}, {1, 2, 9}, 0, 0, out);
  TComplexImage doubled = CreateComplexImage(3, 1);
  for (int j = 0; j < 3; ++j) doubled[0][j] = {2 * twice[0][j].Re, 2 * twice[0][j].Im};
  small.Backward(doubled, {6}, {1, 2, 9}, 0, 0, sum);
  EXPECT_LT(MaxDeviation(out, sum), 1e-13);
  const std::string outside = "FFT2D block does not fit the grid.";
  EXPECT_EQ(MessageOf([&] { small.Forward(CreateComplexImage(4, 4), 13, 0, {0}, {0}, out); }), outside);
  EXPECT_EQ(MessageOf([&] { small.Forward(CreateComplexImage(4, 4), 0, 0, {16}, {0}, out); }), outside);
  EXPECT_EQ(MessageOf([&] { small.Backward(CreateComplexImage(1, 1), {-1}, {0}, 0, 0, out); }), outside);
  EXPECT_EQ(MessageOf([&] { small.Backward(CreateComplexImage(2, 1), {0}, {0}, 0, 0, out); }), outside);
}

TEST(ComplexMath, RectangularPlans) {
  EXPECT_EQ(MessageOf([] { FFTRectCreate(1, 8); }), "FFTRectCreate: size must be >= 2");
  EXPECT_EQ(MessageOf([] { FFTRectCreate(8, 1); }), "FFTRectCreate: size must be >= 2");
  TFFTRectPlan none{};
  EXPECT_EQ(MessageOf([&] { FFTRectExecute(none, false); }), "FFTRectExecute: plan not created");

  const int w = 6, h = 4;
  TFFTRectPlan plan = FFTRectCreate(w, h);
  ASSERT_EQ(plan.Width, w);
  ASSERT_EQ(plan.Height, h);
  const TComplexImage input = RandomComplexImage(w, h, 4u);
  std::copy(input.begin(), input.end(), plan.Buffer);
  FFTRectExecute(plan, false);
  TComplexImage got = CreateComplexImage(w, h);
  std::copy(plan.Buffer, plan.Buffer + w * h, got.begin());
  EXPECT_LT(MaxDeviation(got, NaiveDFT2D(input, false)), 1e-12);
  FFTRectExecute(plan, true);  // unscaled: w*h times the input
  std::copy(plan.Buffer, plan.Buffer + w * h, got.begin());
  for (auto& s : got) s = {s.Re / (w * h), s.Im / (w * h)};
  EXPECT_LT(MaxDeviation(got, input), 1e-14);

  FFTRectFree(plan);
  EXPECT_EQ(plan.Buffer, nullptr);
  EXPECT_EQ(plan.ForwardPlan, nullptr);
  EXPECT_EQ(plan.Width, 0);
  EXPECT_EQ(MessageOf([&] { FFTRectExecute(plan, false); }), "FFTRectExecute: plan not created");
}

class FFTWThreads : public ::testing::Test {
 protected:
  void SetUp() override { FFTWSetLibrariesForTesting({}, {}); }
  void TearDown() override { FFTWSetLibrariesForTesting({}, {}); }
};

TEST_F(FFTWThreads, CountIsClampedAndChangeDropsPlans) {
  ASSERT_TRUE(FFTWThreadsAvailable()) << "libfftw3_threads.so.3 is part of the build dependencies";
  EXPECT_EQ(FFTWSetThreadCount(0), 1);
  EXPECT_EQ(FFTWThreadCount(), 1);
  FFT2DAcquireBuffer(8);
  EXPECT_EQ(FFTWSetThreadCount(1), 1);
  EXPECT_NO_THROW(FFT2DExecuteBuffer(false));  // same count: cache kept
  EXPECT_EQ(FFTWSetThreadCount(100), 64);
  EXPECT_EQ(MessageOf([] { FFT2DExecuteBuffer(false); }), "FFT2D buffer not acquired.");

  // Results with several threads agree with the single-threaded ones.
  EXPECT_EQ(FFTWSetThreadCount(4), 4);
  const TComplexImage input = RandomComplexImage(64, 64, 8u);
  TComplexImage threaded = input;
  FFT2D(threaded, false);
  EXPECT_EQ(FFTWSetThreadCount(1), 1);
  TComplexImage single = input;
  FFT2D(single, false);
  EXPECT_LT(MaxDeviation(threaded, single), 1e-12);
}

TEST_F(FFTWThreads, WithoutThreadsLibraryCountStaysOne) {
  FFTWSetLibrariesForTesting({"/nonexistent/libfftw3_threads.so.3"}, {});
  EXPECT_FALSE(FFTWThreadsAvailable());
  EXPECT_EQ(FFTWSetThreadCount(8), 1);
  EXPECT_EQ(FFTWSetThreadCount(100), 1);
  EXPECT_EQ(FFTWThreadCount(), 1);
  TComplexImage img = RandomComplexImage(16, 16, 6u);
  const TComplexImage input = img;
  FFT2D(img, false);
  EXPECT_LT(MaxDeviation(img, NaiveDFT2D(input, false)), 1e-12);
  // A library without the threads entry points counts as missing too.
  FFTWSetLibrariesForTesting({"libm.so.6"}, {});
  EXPECT_FALSE(FFTWThreadsAvailable());
  EXPECT_EQ(FFTWSetThreadCount(8), 1);
}

TEST_F(FFTWThreads, WisdomRoundTrip) {
  TTempDir dir;
  const std::string file = dir.File("RoddierFFTW.wisdom");
  EXPECT_FALSE(FFTWImportWisdom(file));  // missing
  WriteWholeFile(file, "");
  EXPECT_FALSE(FFTWImportWisdom(file));  // empty
  WriteWholeFile(file, "not wisdom at all");
  EXPECT_FALSE(FFTWImportWisdom(file));

  TComplexImage img = RandomComplexImage(32, 32, 1u);
  FFT2D(img, false);  // something to remember
  ASSERT_TRUE(FFTWExportWisdom(file));
  const std::string text = ReadWholeFile(file);
  EXPECT_THAT(text, StartsWith("(fftw-3"));
  EXPECT_TRUE(FFTWImportWisdom(file));
  EXPECT_FALSE(FFTWExportWisdom(dir.File("missing-folder/RoddierFFTW.wisdom")));
  EXPECT_FALSE(FFTWImportWisdom(dir.Path()));  // a folder

  // A library without the wisdom functions: nothing read, nothing written,
  // the existing file untouched.
  FFTWSetLibrariesForTesting({}, {"libm.so.6"});
  EXPECT_FALSE(FFTWImportWisdom(file));
  EXPECT_FALSE(FFTWExportWisdom(file));
  EXPECT_EQ(ReadWholeFile(file), text);
  const std::string fresh = dir.File("fresh.wisdom");
  EXPECT_FALSE(FFTWExportWisdom(fresh));
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

// One start of the program as far as FFTW is concerned, run in a child
// process of this test program (FFTW's wisdom and threads cannot be undone
// in a process): import the wisdom file of ORVO_WISDOM_SESSION's folder,
// note whether FFTW took it, transform with 8 threads as the main window's
// setting would, and export the wisdom again.
TEST(WisdomSession, Run) {
  const char* folder = std::getenv("ORVO_WISDOM_SESSION");
  if (!folder || !*folder) GTEST_SKIP() << "runs only as the child of WisdomOfEightThreadsIsReusedByTheNextStart";
  const std::string dir = folder;
  const bool imported = FFTWImportWisdom(dir + "RoddierFFTW.wisdom");
  WriteWholeFile(dir + "imported", imported ? "1" : "0");
  ASSERT_EQ(FFTWSetThreadCount(8), 8);
  TComplexImage image = RandomComplexImage(64, 64, 3u);
  FFT2D(image, false);
  FFT2D(image, true);
  FFT2DForwardRowBand(RandomComplexImage(64, 20, 4u), 64, 8, [](int, int, const TComplexSample*) {});
  {
    TFFT2DSharedBuffer buffer(64);
    buffer.ExecuteForwardRowBand(8, 20);
  }
  ASSERT_TRUE(FFTWExportWisdom(dir + "RoddierFFTW.wisdom"));
}

// Wisdom saved by a start with 8 FFT threads is taken by the next start,
// which then plans nothing new: its wisdom text comes out unchanged.
TEST(ComplexMath, WisdomOfEightThreadsIsReusedByTheNextStart) {
  ASSERT_TRUE(FFTWThreadsAvailable()) << "libfftw3_threads.so.3 is part of the build dependencies";
  TTempDir dir;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto start = [&] {
    const std::string command = "ORVO_WISDOM_SESSION='" + dir.Path() + "' '" + self +
                                "' --gtest_filter=WisdomSession.Run > '" + dir.File("log") + "' 2>&1";
    return std::system(command.c_str());
  };
  ASSERT_EQ(start(), 0) << ReadWholeFile(dir.File("log"));
  EXPECT_EQ(ReadWholeFile(dir.File("imported")), "0");  // the first start has none
  const std::string first = ReadWholeFile(dir.File("RoddierFFTW.wisdom"));
  ASSERT_THAT(first, StartsWith("(fftw-3"));
  ASSERT_EQ(start(), 0) << ReadWholeFile(dir.File("log"));
  EXPECT_EQ(ReadWholeFile(dir.File("imported")), "1");
  // FFTW writes its entries in the order of its hash table: the same lines.
  auto entries = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_EQ(entries(ReadWholeFile(dir.File("RoddierFFTW.wisdom"))), entries(first));
}

}  // namespace
