// The kernels' shared numeric routines run on lavapipe through a test
// kernel: the phasor, correctly rounded division and reciprocal, the group
// sum with float-pair accumulators, pair products, the spectrum index
// maps and the finiteness test, in both precisions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "GpuTestSupport.h"
#include "common_check.h"
#include "common_check_fp32.h"
#include "vk_device.h"
#include "vk_runtime.h"

namespace {

// Runs one test kernel whose operation number picks the routine under test, and compares its
// output with values computed on the CPU. Run uploads the input in the chosen precision, clears
// the output, dispatches and waits, then widens the results to double. Buffers reach the kernel as
// addresses in the push constants, so this struct has to match the kernel's own layout. The device
// is shared by the process, while the two pipelines, one for each precision, belong to the fixture
// and are destroyed after each test.
struct TCheckPush {
  std::uint64_t in, out;
  std::int32_t count, op;
};

class KernelCommon : public ::testing::Test {
 protected:
  // On a skip, this returns early with device_ still null, which TearDown checks because it runs
  // even then.
  void SetUp() override {
    SKIP_WITHOUT_LAVAPIPE();
    UseLavapipe();
    // Fetched after UseLavapipe, since the environment set there decides which device is made.
    device_ = &rv::device();
  }
  void TearDown() override {
    if (!device_) return;
    for (VkPipeline p : {pipelines_[0], pipelines_[1]})
      if (p) device_->vkd.vkDestroyPipeline(device_->device, p, nullptr);
  }

  // Built on first use and kept in slot 1 for FP32 or slot 0 for FP64, so a test with several runs
  // builds each pipeline once.
  VkPipeline Pipeline(bool fp32) {
    VkPipeline& p = pipelines_[fp32 ? 1 : 0];
    if (p) return p;
    const rv::ShaderModule shader = fp32 ? rv::ShaderModule{kSpv_common_check_fp32, sizeof kSpv_common_check_fp32,
                                                             "common_check_fp32"}
                                         : rv::ShaderModule{kSpv_common_check, sizeof kSpv_common_check, "common_check"};
    p = rv::build_pipeline(*device_, shader, nullptr);
    return p;
  }

  // Runs operation op over count items; outputs come back widened to double.
  std::vector<double> Run(bool fp32, int op, const std::vector<double>& input, int count, std::size_t outputs) {
    const std::size_t e = fp32 ? 4 : 8;
    rv::Stream stream(*device_, fp32);
    rv::Buffer in = rv::create_buffer(*device_, input.size() * e, rv::MemKind::device, "check input");
    rv::Buffer out = rv::create_buffer(*device_, outputs * e, rv::MemKind::device, "check output");
    if (fp32) {
      // Narrowing rounds the inputs, so expected values for FP32 must be computed from the same
      // floats and not from the doubles.
      const std::vector<float> narrow(input.begin(), input.end());
      stream.upload(in, narrow.data(), narrow.size() * e, "check input");
    } else {
      stream.upload(in, input.data(), input.size() * e, "check input");
    }
    TCheckPush push{in.address, out.address, count, op};
    stream.begin();
    stream.fill_zero(out);
    // The clear has to finish before the kernel writes; without the barrier it could wipe results.
    stream.barrier();
    // One group for each 256 items, at most 4: 64 items give 1, while 2013 give 8, cut to 4, so a
    // group must then cover more than 256 items. Operation 3 sums within a group and gets exactly
    // one.
    const std::uint32_t groups = op == 3 ? 1 : std::min<std::uint32_t>((count + 255) / 256, 4);
    stream.dispatch_pipeline(Pipeline(fp32), &push, sizeof push, std::max(groups, 1u), 1);
    stream.submit_and_wait("check");
    std::vector<double> result(outputs);
    if (fp32) {
      std::vector<float> narrow(outputs);
      stream.download(narrow.data(), out, outputs * e, "check output");
      std::copy(narrow.begin(), narrow.end(), result.begin());
    } else {
      stream.download(result.data(), out, outputs * e, "check output");
    }
    // The work has been waited for and the results copied out, so nothing on the device still uses
    // the buffers.
    rv::destroy_buffer(*device_, in);
    rv::destroy_buffer(*device_, out);
    return result;
  }

  rv::Device* device_ = nullptr;
  VkPipeline pipelines_[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
};

TEST_F(KernelCommon, PhasorOfTurns) {
  // Multiples of a quarter and an eighth, values beyond one turn, and a large one. 1e6 + 0.375 is
  // exact even in float, where the spacing at that size is 0.0625, so it tests the reduction and
  // not the input rounding.
  std::vector<double> t = {0.0, 0.25, -0.5, 0.5, 0.125, -0.125, 0.75, 1.0, -0.25, 0.3, 12.625, -7.1, 1e6 + 0.375};
  std::mt19937 random(5);
  std::uniform_real_distribution<double> turns(-40.0, 40.0);
  for (int i = 0; i < 2000; ++i) t.push_back(turns(random));
  for (bool fp32 : {false, true}) {
    // Two outputs for each input, cosine then sine. The first three inputs, 0, 0.25 and -0.5
    // turns, must give exactly (1, 0), (0, 1) and (-1, 0).
    const std::vector<double> cs = Run(fp32, 0, t, static_cast<int>(t.size()), 2 * t.size());
    // Exact through the quadrants.
    EXPECT_EQ(cs[0], 1.0);
    EXPECT_EQ(cs[1], 0.0);
    EXPECT_EQ(cs[2], 0.0);
    EXPECT_EQ(cs[3], 1.0);
    EXPECT_EQ(cs[4], -1.0);
    EXPECT_EQ(cs[5], 0.0);
    double worst = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // The argument as the kernel saw it (a float in FP32).
      const long double turn = fp32 ? static_cast<long double>(static_cast<float>(t[i])) : t[i];
      // Taking off the nearest whole turn first keeps the angle within half a turn, where the
      // reference loses little accuracy: 12.625 becomes -0.375.
      const long double frac = turn - std::nearbyint(turn);
      const long double angle = 2.0L * std::numbers::pi_v<long double> * frac;
      worst = std::max({worst, std::abs(cs[2 * i] - static_cast<double>(std::cos(angle))),
                        std::abs(cs[2 * i + 1] - static_cast<double>(std::sin(angle)))});
    }
    EXPECT_LT(worst, fp32 ? 2.5e-7 : 4e-16) << (fp32 ? "FP32" : "FP64");
  }
}

TEST_F(KernelCommon, DivisionAndReciprocalAreWithinOneRounding) {
  std::mt19937 random(9);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  std::vector<double> pairs, divisors;
  for (int i = 0; i < 1000; ++i) {
    const double a = value(random), b = value(random);
    pairs.insert(pairs.end(), {a, b});
    divisors.push_back(b);
  }
  // Fixed cases after the 1000 random ones: 1/3 lands at index 1000 of 1002, which is the
  // quotients - 2 checked below.
  pairs.insert(pairs.end(), {1.0, 3.0, -2.0, 7.0});
  divisors.insert(divisors.end(), {3.0, 7.0});
  const int quotients = static_cast<int>(pairs.size() / 2);
  for (bool fp32 : {false, true}) {
    const std::vector<double> q = Run(fp32, 1, pairs, quotients, quotients);
    const std::vector<double> r = Run(fp32, 2, divisors, static_cast<int>(divisors.size()), divisors.size());
    int wrongQ = 0, wrongR = 0;
    double worstQ = 0, worstR = 0;
    for (int i = 0; i < quotients; ++i) {
      // For FP32 the division itself is done in float; dividing as doubles and narrowing later
      // would not be the same check.
      const double expected = fp32 ? static_cast<float>(pairs[2 * i]) / static_cast<float>(pairs[2 * i + 1])
                                   : pairs[2 * i] / pairs[2 * i + 1];
      wrongQ += q[i] != expected;
      worstQ = std::max(worstQ, std::abs(q[i] - expected) / std::abs(expected));
    }
    for (std::size_t i = 0; i < divisors.size(); ++i) {
      const double expected = fp32 ? 1.0f / static_cast<float>(divisors[i]) : 1.0 / divisors[i];
      wrongR += r[i] != expected;
      worstR = std::max(worstR, std::abs(r[i] - expected) / std::abs(expected));
    }
    // Correctly rounded only where fma is fused, which Vulkan does not
    // promise (lavapipe's is not): one rounding off at most.
    const double ulp = fp32 ? 1.2e-7 : 2.3e-16;
    EXPECT_LE(worstQ, ulp) << wrongQ << (fp32 ? " FP32" : " FP64");
    EXPECT_LE(worstR, ulp) << wrongR << (fp32 ? " FP32" : " FP64");
    EXPECT_EQ(q[quotients - 2], fp32 ? 1.0f / 3.0f : 1.0 / 3.0);
  }
}

// The sum is near 25000, where one float can resolve just 2^-9, about 0.002. The tolerance of
// 1e-11 relative is about 2.5e-7, so a single float accumulator could not pass. The values are
// drawn as floats, so the FP32 upload loses nothing.
TEST_F(KernelCommon, GroupSumsKeepDoubleFloatAccuracyInFp32) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<double> values;
  for (int i = 0; i < 30000; ++i) values.push_back(value(random));
  values.push_back(1e4);  // a large term among small ones
  long double sum = 0, squares = 0;
  for (double v : values) {
    sum += v;
    squares += static_cast<long double>(v) * v;
  }
  for (bool fp32 : {false, true}) {
    // Four outputs: the sum in outputs 0 and 1, the sum of squares in 2 and 3, each to be added in
    // double.
    const std::vector<double> out = Run(fp32, 3, values, static_cast<int>(values.size()), 4);
    EXPECT_NEAR(out[0] + out[1], static_cast<double>(sum), 1e-11 * static_cast<double>(sum)) << fp32;
    EXPECT_NEAR(out[2] + out[3], static_cast<double>(squares), 1e-11 * static_cast<double>(squares)) << fp32;
  }
  // No values: zero.
  const std::vector<double> none = Run(true, 3, {0.0}, 0, 4);
  EXPECT_EQ(none, (std::vector<double>{0, 0, 0, 0}));
}

TEST_F(KernelCommon, PairProductsCarryTheLowParts) {
  // (3 + 2^-30) * 0.5: the low part survives in the pair. The error of the
  // high product needs a fused fma, which Vulkan does not promise: within
  // one float rounding there.
  const float a = 1.0f + std::ldexp(1.0f, -20), b = 1.0f - std::ldexp(1.0f, -20);
  // Each product takes four inputs, high and low of one factor and then of the other. In the
  // first, 3 * 0.5 gives the high part 1.5 and 2^-30 * 0.5 gives 2^-31, too small to show in a
  // float at 1.5. In the second the exact product is 1 - 2^-40, which a lone float rounds to 1.
  const std::vector<double> in = {3.0, std::ldexp(1.0, -30), 0.5, 0.0, a, 0.0, b, 0.0};
  const std::vector<double> p = Run(true, 6, in, 2, 4);
  EXPECT_EQ(p[0], 1.5);
  EXPECT_EQ(p[1], std::ldexp(1.0, -31));
  EXPECT_NEAR(p[2] + p[3], 1.0 - std::ldexp(1.0, -40), 6e-8);
}

TEST_F(KernelCommon, SpectrumIndexMapsAndFiniteness) {
  for (bool fp32 : {false, true}) {
    // The input is a dummy, as the result depends on the output index alone. On the 8 x 8 grid
    // rows and columns swap: output 10 must be 2 * 8 + 1 = 17.
    const std::vector<double> dm = Run(fp32, 4, {0.0}, 64, 64);
    for (int o = 0; o < 64; ++o) EXPECT_EQ(dm[o], (o % 8) * 8 + o / 8) << o;
    // Pairs of row and column, wrapped into 0 to 7 on both sides: (9, -9) becomes (1, 7) and so
    // index 15. The C++ remainder of -9 by 8 would be -1, so negatives need the extra step.
    const std::vector<double> xy = {0, 0, 1, 2, -1, 0, 9, -9, -17, 15};
    const std::vector<double> wrapped = Run(fp32, 5, xy, 5, 5);
    EXPECT_EQ(wrapped, (std::vector<double>{0, 1 * 8 + 2, 7 * 8 + 0, 1 * 8 + 7, 7 * 8 + 7}));
    const double inf = std::numeric_limits<double>::infinity();
    // 1e30 is below the float limit of about 3.4e38 and counts as finite in both precisions, as
    // does negative zero.
    const std::vector<double> finite =
        Run(fp32, 7, {1.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(), 1e30}, 6, 6);
    EXPECT_EQ(finite, (std::vector<double>{1, 1, 0, 0, 0, 1}));
  }
}

}  // namespace
