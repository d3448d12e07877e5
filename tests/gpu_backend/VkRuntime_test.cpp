// Buffers, transfers and the pipeline cache on lavapipe.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "GpuTestSupport.h"
#include "vk_device.h"
#include "vk_runtime.h"

namespace {

class DeviceRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_LAVAPIPE();
    UseLavapipe();
    device_ = &rv::device();
  }
  rv::Device* device_ = nullptr;
};

TEST_F(DeviceRuntime, BufferSizesAreRoundedToSixteenBytes) {
  // Pairs of requested and resulting size: up to the next multiple of 16, and 16 at least, so 0
  // gives 16 and 33 gives 48.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 16}, {1, 16}, {16, 16}, {20, 32}, {33, 48}};
  for (auto [asked, made] : cases) {
    for (rv::MemKind kind : {rv::MemKind::device, rv::MemKind::upload, rv::MemKind::readback}) {
      rv::Buffer b = rv::create_buffer(*device_, asked, kind, "sizes");
      EXPECT_EQ(b.size, made) << asked;
      EXPECT_NE(b.address, 0u);
      // Only upload and readback memory has a host pointer; contents of device memory go through
      // the stream's upload and download.
      EXPECT_EQ(b.mapped != nullptr, kind != rv::MemKind::device);
      rv::destroy_buffer(*device_, b);
      // destroy_buffer takes the record by reference and clears it, so no stale handle or size is
      // left behind.
      EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
      EXPECT_EQ(b.size, 0u);
    }
  }
  rv::Buffer none;
  rv::destroy_buffer(*device_, none);  // a zero record is accepted
}

TEST_F(DeviceRuntime, LargeTransfersRunInSixteenMebibyteChunks) {
  const std::size_t bytes = 40u << 20;
  std::vector<std::uint32_t> data(bytes / 4);
  // Every word gets a different value, so a chunk copied to the wrong offset shows in the
  // comparison.
  std::iota(data.begin(), data.end(), 7u);
  rv::Stream stream(*device_, false);
  rv::Buffer b = rv::create_buffer(*device_, bytes, rv::MemKind::device, "large");
  stream.upload(b, data.data(), bytes, "Upload large");
  EXPECT_EQ(stream.submissions(), 3u);  // 16, 16 and 8 MiB
  std::vector<std::uint32_t> back(data.size());
  stream.download(back.data(), b, bytes, "Download large");
  EXPECT_EQ(stream.submissions(), 6u);
  EXPECT_TRUE(back == data);
  // An empty transfer is accepted and submits nothing, so the count stays at 6.
  stream.upload(b, data.data(), 0, "Nothing");
  EXPECT_EQ(stream.submissions(), 6u);
  rv::destroy_buffer(*device_, b);
}

TEST_F(DeviceRuntime, RecordedCopiesAndFills) {
  rv::Stream stream(*device_, false);
  rv::Buffer a = rv::create_buffer(*device_, 64, rv::MemKind::device, "a");
  rv::Buffer b = rv::create_buffer(*device_, 64, rv::MemKind::device, "b");
  std::vector<unsigned char> bytes(64);
  // The bytes run from 1 to 64 and contain no zero, so a zero read back can only come from the
  // fill.
  std::iota(bytes.begin(), bytes.end(), 1);
  stream.upload(a, bytes.data(), 64, "a");
  stream.upload(b, bytes.data(), 64, "b");
  stream.begin();
  stream.fill_zero(a);
  // The copy reads what the fill writes. Without the barrier the two are unordered on the device,
  // and the copy could pick up the old bytes 1 to 16.
  stream.barrier();
  // Source and offset, destination and offset, then the byte count: the first 16 zeroed bytes of a
  // land in bytes 16 to 31 of b.
  stream.copy(a, 0, b, 16, 16);
  // A copy of zero bytes must leave b alone; Vulkan itself demands a region size above zero.
  stream.copy(a, 0, b, 0, 0);
  stream.submit_and_wait("copy");
  std::vector<unsigned char> back(64);
  stream.download(back.data(), b, 64, "b");
  for (int i = 0; i < 64; ++i) EXPECT_EQ(back[i], i >= 16 && i < 32 ? 0 : i + 1) << i;
  rv::destroy_buffer(*device_, a);
  rv::destroy_buffer(*device_, b);
}

// Checks the code and the complete message, and fails when f returns normally. Exceptions of other
// types are not caught here and reach GoogleTest.
void ExpectError(const std::function<void()>& f, int code, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const rv::Error& e) {
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string(e.what()), text);
  }
}

TEST_F(DeviceRuntime, OversizedTransfersAreRefused) {
  rv::Stream stream(*device_, false);
  // 16 is already a multiple of the rounding step, so the buffer has no spare room and the 17th
  // byte is really too many.
  rv::Buffer b = rv::create_buffer(*device_, 16, rv::MemKind::device, "small");
  unsigned char data[17] = {};
  ExpectError([&] { stream.upload(b, data, 17, "Upload pupil geometry"); }, -1,
              "Upload pupil geometry: upload exceeds buffer size");
  ExpectError([&] { stream.download(data, b, 17, "Download wavefront"); }, -1,
              "Download wavefront: download exceeds buffer size");
  // The size is checked before anything is submitted, so a refused transfer does not leave a part
  // of the data in the buffer.
  EXPECT_EQ(stream.submissions(), 0u);
  stream.upload(b, data, 16, "fits");  // the stream is still usable
  EXPECT_EQ(stream.submissions(), 1u);
  rv::destroy_buffer(*device_, b);
}

TEST_F(DeviceRuntime, PipelinesAreCachedByKernelPrecisionAndSpecialisation) {
  using rv::Kernel;
  const VkPipeline transpose64 = device_->pipeline(Kernel::transpose, false, 0, 0);
  const VkPipeline transpose32 = device_->pipeline(Kernel::transpose, true, 0, 0);
  EXPECT_NE(transpose64, transpose32);
  EXPECT_EQ(device_->pipeline(Kernel::transpose, false, 0, 0), transpose64);
  // The two numbers match the threads per row and the row length that a plan of size 8 or 16 gets,
  // so each row length has its own pipeline.
  const VkPipeline rows8 = device_->pipeline(Kernel::fft_rows_shared, false, 4, 8);
  const VkPipeline rows16 = device_->pipeline(Kernel::fft_rows_shared, false, 8, 16);
  EXPECT_NE(rows8, rows16);
  EXPECT_EQ(device_->pipeline(Kernel::fft_rows_shared, false, 4, 8), rows8);
  // The key packs the kernel index into the low bits, 128 for FP32, the first constant from bit 8
  // and the second from bit 32: 3 + 128 + 1024 + 8 * 2^32. The 8 must be 64 bits wide, since a
  // 32-bit value cannot be shifted by 32.
  EXPECT_EQ(rv::pipeline_key(Kernel::fft_rows_shared, true, 4, 8), 3u + 128u + (4u << 8) + (8ull << 32));
  EXPECT_EQ(std::string(rv::kShaders[3].name), "fft_rows_shared");
  EXPECT_EQ(std::string(rv::kShaders32[3].name), "fft_rows_shared_fp32");
  // Every kernel is built in both precisions, and each one's pipeline comes up.
  for (std::size_t k = 0; k < rv::kKernelCount; ++k) {
    EXPECT_GT(rv::kShaders[k].bytes, 0u) << rv::kShaders[k].name;
    EXPECT_EQ(std::string(rv::kShaders32[k].name), std::string(rv::kShaders[k].name) + "_fp32");
    // This kernel depends on its two constants, for which 0, 0 is no usable pair; it was built
    // above with real ones.
    if (static_cast<Kernel>(k) == Kernel::fft_rows_shared) continue;
    for (const bool fp32 : {false, true}) EXPECT_NE(device_->pipeline(static_cast<Kernel>(k), fp32, 0, 0), nullptr);
  }
}

// Stands outside the fixture, so it also runs where lavapipe is missing. The precision check must
// come before the cache lookup and any Vulkan call, as this record has no handles to work with.
TEST(DevicePipeline, Fp64OnADeviceWithoutItIsRefused) {
  rv::Device device;  // no Vulkan objects: refused before any is touched
  device.fp64 = false;
  ExpectError([&] { device.pipeline(rv::Kernel::transpose, false, 0, 0); }, -54,
              "GPU without FP64 shader support (shaderFloat64): use FP32");
}

}  // namespace
