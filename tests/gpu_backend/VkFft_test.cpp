// The device FFT against FFTW on lavapipe, both methods and precisions,
// the twiddle table, the choice of method and the library's self test.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "ComplexFixtures.h"
#include "ComplexMathUnit.h"
#include "GpuTestSupport.h"
#include "vantor_kestrel_abi.h"
#include "vk_device.h"
#include "vk_fft.h"

namespace {

// The table for size n holds n/2 complex factors as interleaved cos and -sin pairs, factor k at
// the angle 2 pi k / n, so its length is n doubles. For n = 8, factor 1 sits at 45 degrees and
// reads h, -h. The small tables are compared exactly, so factors on the axes must be true zeros
// and ones; a plain cos(pi / 2) in double gives about 6e-17 and would fail.
TEST(VkFft, TwiddlesHoldForSmallAndLargeSizes) {
  EXPECT_EQ(rv::make_twiddles(2), (std::vector<double>{1, 0}));
  EXPECT_EQ(rv::make_twiddles(4), (std::vector<double>{1, 0, 0, -1}));
  const double h = 0.7071067811865476;
  EXPECT_EQ(rv::make_twiddles(8), (std::vector<double>{1, 0, h, -h, 0, -1, -h, -h}));
  for (int n = 2; n <= 4096; n *= 2) {
    const std::vector<double> t = rv::make_twiddles(n);
    ASSERT_EQ(t.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(t[0], 1.0) << n;
    // 0.0 and -0.0 compare equal, so either sign of zero passes here.
    EXPECT_EQ(t[1], -0.0) << n;
    for (int k = 0; k < n / 2; ++k) {
      // Within a few roundings of the exact value (long double reference).
      const long double angle = 2.0L * std::numbers::pi_v<long double> * k / n;
      EXPECT_NEAR(t[2 * k], static_cast<double>(std::cos(angle)), 4e-16) << n << " " << k;
      EXPECT_NEAR(t[2 * k + 1], static_cast<double>(-std::sin(angle)), 4e-16) << n << " " << k;
    }
  }
}

class DeviceFft : public ::testing::Test {
 protected:
  void SetUp() override {
    // The driver is selected before rv::device() is asked for the device; the fixture keeps only
    // its address and does not own it.
    SKIP_WITHOUT_LAVAPIPE();
    UseLavapipe();
    device_ = &rv::device();
  }
  rv::Device* device_ = nullptr;

  // The GPU transform of input, read back in the stored (transposed) layout.
  std::vector<std::complex<double>> Transform(const TComplexImage& input, bool fp32, bool shared, int& which) {
    rv::FftPlan plan;
    plan.n = input.Width();
    plan.fp32 = fp32;
    rv::choose_fft_method(*device_, plan);
    // Overrides the choice just made, so that one size can be run with both methods; whatever else
    // choose_fft_method put into the plan stays.
    plan.shared_rows = shared;
    if (shared) {
      // A whole row must fit in shared memory: at n = 512 in FP64 that is 512 * 16 = 8192 bytes.
      EXPECT_LE(static_cast<std::uint64_t>(plan.n) * (fp32 ? 8 : 16), device_->shared_memory_limit);
    }
    const std::size_t count = static_cast<std::size_t>(plan.n) * plan.n;
    const std::uint64_t bytes = count * (fp32 ? 8 : 16);
    rv::Stream stream(*device_, fp32);
    plan.fft = rv::create_buffer(*device_, bytes, rv::MemKind::device, "fft");
    plan.work = rv::create_buffer(*device_, bytes, rv::MemKind::device, "work");
    // n reals, that is n/2 complex factors, hence half the bytes per n of a complex element.
    plan.twiddle = rv::create_buffer(*device_, plan.n * (fp32 ? 4 : 8), rv::MemKind::device, "twiddle");
    std::vector<double> values(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
      values[2 * i] = input.Data()[i].Re;
      values[2 * i + 1] = input.Data()[i].Im;
    }
    const std::vector<double> twiddles = rv::make_twiddles(plan.n);
    std::vector<double> out(2 * count);
    if (fp32) {
      const std::vector<float> v(values.begin(), values.end()), t(twiddles.begin(), twiddles.end());
      stream.upload(plan.fft, v.data(), v.size() * 4, "input");
      stream.upload(plan.twiddle, t.data(), t.size() * 4, "twiddles");
    } else {
      stream.upload(plan.fft, values.data(), values.size() * 8, "input");
      stream.upload(plan.twiddle, twiddles.data(), twiddles.size() * 8, "twiddles");
    }
    stream.begin();
    // This only records commands; nothing has run until submit_and_wait returns. The returned
    // index tells which of the two buffers holds the result, and fft_result needs that same index
    // for the download.
    which = rv::record_fft(stream, plan);
    stream.submit_and_wait("fft");
    if (fp32) {
      std::vector<float> o(out.size());
      stream.download(o.data(), rv::fft_result(plan, which), o.size() * 4, "output");
      std::copy(o.begin(), o.end(), out.begin());
    } else {
      stream.download(out.data(), rv::fft_result(plan, which), out.size() * 8, "output");
    }
    for (rv::Buffer* b : {&plan.fft, &plan.work, &plan.twiddle}) rv::destroy_buffer(*device_, *b);
    std::vector<std::complex<double>> result(count);
    for (std::size_t i = 0; i < count; ++i) result[i] = {out[2 * i], out[2 * i + 1]};
    return result;
  }
};

TEST_F(DeviceFft, EqualsFftwForEverySizeMethodAndPrecision) {
  for (int n = 2; n <= 512; n *= 2) {
    const TComplexImage input = RandomComplexImage(n, n, 1000u + n);
    // FFT2D overwrites its argument, so it works on a copy and the input stays intact for the four
    // device runs.
    TComplexImage reference = input;
    FFT2D(reference, false);
    // Errors are measured against the largest magnitude of the reference, not element by element,
    // so bins close to zero do not inflate the relative error.
    double scale = 0;
    for (std::size_t i = 0; i < reference.Size(); ++i)
      scale = std::max(scale, std::hypot(reference.Data()[i].Re, reference.Data()[i].Im));
    for (bool fp32 : {false, true}) {
      for (bool shared : {true, false}) {
        int which = -1;
        const auto got = Transform(input, fp32, shared, which);
        double error = 0;
        for (int ky = 0; ky < n; ++ky)
          for (int kx = 0; kx < n; ++kx) {
            const TComplexSample& r = reference[ky][kx];
            // The device result is transposed: kx picks the stored row. With n = 4, kx = 1 and ky
            // = 2 it is element 6, while the reference has it at [2][1].
            error = std::max(error, std::abs(got[static_cast<std::size_t>(kx) * n + ky] - std::complex<double>(r.Re, r.Im)));
          }
        EXPECT_LT(error / scale, fp32 ? 1e-5 : 1e-12)
            << "n " << n << (fp32 ? " FP32" : " FP64") << (shared ? " shared rows" : " Stockham");
        // Rows in shared memory end in the work buffer; so does Stockham's
        // odd number of buffer swaps (2 log2 n passes and the transpose).
        EXPECT_EQ(which, 1);
      }
    }
  }
}

TEST_F(DeviceFft, MethodByRowSizeAndVariable) {
  struct TCase {
    int n;
    bool fp32;
    bool shared;
  };
  // The cases below are worked out for this limit, so another value ends the test here. A row
  // takes n * 16 bytes in FP64 and n * 8 in FP32: 2048 in FP64 and 4096 in FP32 are exactly 32768
  // and still fit, twice those sizes do not.
  ASSERT_EQ(device_->shared_memory_limit, 32768u) << "lavapipe's shared memory";
  const TCase cases[] = {{4096, false, false}, {2048, false, true}, {4096, true, true}, {8192, true, false},
                         {8, false, true}};
  for (const TCase& c : cases) {
    rv::FftPlan plan;
    plan.n = c.n;
    plan.fp32 = c.fp32;
    rv::choose_fft_method(*device_, plan);
    EXPECT_EQ(plan.shared_rows, c.shared) << c.n << " " << c.fp32;
    // Half the row length, capped at 256: 8 gives 4, 2048 gives 256. It is set for both methods.
    EXPECT_EQ(plan.threads_per_row, std::min(c.n / 2, 256)) << c.n;
    EXPECT_EQ(plan.log2n, static_cast<int>(std::log2(c.n)));
  }
  // The variable takes effect although the method was already chosen several times in this
  // process. Size 8 got shared rows in the last case above, so only the variable can turn them
  // off. It is removed afterwards because later tests in this process choose methods too.
  setenv("RODDIER_VULKAN_FFT", "global", 1);
  rv::FftPlan plan;
  plan.n = 8;
  rv::choose_fft_method(*device_, plan);
  EXPECT_FALSE(plan.shared_rows);
  unsetenv("RODDIER_VULKAN_FFT");
}

TEST(SelfTest, ErrorOfTheStoredImpulseTransform) {
  std::vector<double> stored(128);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      // Each stored row r is constant at exp(-2 pi i r / 8), the transform of a unit impulse one
      // sample from the origin along the axis that the transposed layout stores as rows.
      stored[2 * (r * 8 + c)] = std::cos(std::numbers::pi * r / 4);
      stored[2 * (r * 8 + c) + 1] = -std::sin(std::numbers::pi * r / 4);
    }
  EXPECT_LT(rv::self_test_error(stored), 1e-15);
  std::vector<double> off = stored;
  off[2 * (5 * 8 + 3) + 1] += 1.001e-5;  // one element off by the FP32 bound: a failure
  EXPECT_GE(rv::self_test_error(off), 1e-5);
  off = stored;
  off[2 * 9] -= 4e-6;
  off[2 * 9 + 1] += 4e-6;  // the two parts add up
  // The error of an element is the sum of its absolute real and imaginary differences: 4e-6 + 4e-6
  // = 8e-6, where a modulus would give about 5.7e-6.
  EXPECT_NEAR(rv::self_test_error(off), 8e-6, 1e-12);
  off = stored;
  off[0] = std::nan("");
  // Comparisons with NaN are false, so a plain running maximum could skip it; reporting infinity
  // makes a check against any finite bound fail.
  EXPECT_EQ(rv::self_test_error(off), INFINITY);
  off[127] = 0.5;  // a later finite error does not hide the NaN
  EXPECT_EQ(rv::self_test_error(off), INFINITY);
}

// On success the device name must carry the [Vulkan] tag; otherwise the library's last error text
// is returned, which the no-driver test compares word for word.
std::string SelfTest() {
  char name[256] = {};
  double gib = 0;
  if (cuda_self_test(name, sizeof name, &gib) == 1) return Expect(std::string(name).find("[Vulkan]") != std::string::npos, name);
  char text[512];
  cuda_get_last_error(nullptr, text, sizeof text);
  return text;
}

TEST(SelfTest, PassesInBothPrecisionsAndWithBothMethods) {
  SKIP_WITHOUT_LAVAPIPE();
  // Each combination gets its own process, so the variables set inside need no cleanup and a
  // device brought up by one run is not reused by the next.
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    return SelfTest();
  });
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    setenv("RODDIER_VULKAN_NO_FP64", "1", 1);
    return SelfTest();
  });
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    setenv("RODDIER_VULKAN_FFT", "global", 1);
    return SelfTest();
  });
  EXPECT_IN_FRESH_PROCESS([] {
    UseLavapipe();
    setenv("RODDIER_VULKAN_NO_FP64", "1", 1);
    setenv("RODDIER_VULKAN_FFT", "global", 1);
    return SelfTest();
  });
}

TEST(SelfTest, WithoutADriverFailsWithTheBringUpError) {
  // Needs no lavapipe and therefore has no skip. The fresh process keeps a device already brought
  // up by other tests from hiding the missing driver.
  EXPECT_IN_FRESH_PROCESS([] {
    UseNoDriver();
    const std::string why = SelfTest();
    return Expect(why == "No Vulkan driver (VK_ERROR_INCOMPATIBLE_DRIVER)", why);
  });
}

}  // namespace
