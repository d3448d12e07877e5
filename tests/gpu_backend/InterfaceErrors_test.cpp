// Vulkan error texts and codes, the exception boundary of the exports and
// the last-error storage.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "contexts.h"
#include "interface_errors.h"
#include "vantor_kestrel_abi.h"
#include "vk_runtime.h"

namespace {

// Checks how failures turn into a code and a text, and how callers read them back. Errors are
// raised through throw_vk, the guarded wrappers or the fail functions, land in storage for the
// calling thread and for the context if one is given, and are read with the get_last_error
// exports. A null context reads the thread's storage. The cuda family returns the error code
// itself, while the multi-plane family returns 1 if a text is held and 0 if not.
struct TVkCase {
  int result;
  const char* name;
  int code;
};

// The code is 3000 plus the magnitude of the result: -4 gives 3004 and -1000069000 gives
// 1000072000. The sign is lost there, so the text carries the signed value. Unlisted results still
// get a code and a generic name.
TEST(VkRuntime, ThrowVkFormatsLabelNameAndValue) {
  const TVkCase cases[] = {
      {0, "VK_SUCCESS", 3000},
      {2, "VK_TIMEOUT", 3002},
      {5, "VK_INCOMPLETE", 3005},
      {-4, "VK_ERROR_DEVICE_LOST", 3004},
      {-9, "VK_ERROR_INCOMPATIBLE_DRIVER", 3009},
      {-13, "VK_ERROR_UNKNOWN", 3013},
      {-1000069000, "VK_ERROR_OUT_OF_POOL_MEMORY", 1000072000},
      {-1000257000, "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS", 1000260000},
      {-14, "unknown VkResult", 3014},
      {3, "unknown VkResult", 3003},
  };
  for (const TVkCase& c : cases) {
    try {
      rv::throw_vk(static_cast<VkResult>(c.result), "Submit");
      ADD_FAILURE() << "no exception for " << c.result;
    } catch (const rv::Error& e) {
      EXPECT_EQ(e.code(), c.code) << c.result;
      EXPECT_EQ(std::string(e.what()), "Submit: " + std::string(c.name) + " (" + std::to_string(c.result) + ")");
    }
  }
}

TEST(InterfaceErrors, ExceptionsBecomeCodesAndTexts) {
  struct TCase {
    std::function<void()> raise;
    int code;
    const char* text;
  };
  // A code of 0 would read as no error, so it becomes -1, and an empty text gets a default while
  // its code stays. Standard exceptions keep their own text under -130; bad_alloc and thrown
  // values that are no exception class share -131.
  const TCase cases[] = {
      {[] { throw rv::Error(-42, "Vulkan FFT self-test produced wrong results"); }, -42,
       "Vulkan FFT self-test produced wrong results"},
      {[] { throw rv::Error(0, "zero code"); }, -1, "zero code"},
      {[] { throw rv::Error(-40, ""); }, -40, "Unknown Vulkan error"},
      {[] { throw std::bad_alloc(); }, -131, "Host allocation failed"},
      {[] { throw std::runtime_error("vector too long"); }, -130, "vector too long"},
      {[] { throw 7; }, -131, "Host allocation failed"},
  };
  for (const TCase& c : cases) {
    RoddierVkContext ctx;
    // The body would return 1, so a result of 0 shows that the fallback value was used.
    const int r = rv::guarded<int>(&ctx, 0, [&] {
      c.raise();
      return 1;
    });
    EXPECT_EQ(r, 0);
    char text[512];
    EXPECT_EQ(cuda_get_last_error(nullptr, text, sizeof text), c.code);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(cuda_get_last_error(&ctx, text, sizeof text), c.code);
    EXPECT_STREQ(text, c.text);
  }
}

TEST(InterfaceErrors, MultiPlaneFamilyKeepsTextsOnly) {
  MpContext ctx;
  char text[64] = "untouched";
  // With no error the buffer is still written, as an empty string.
  EXPECT_EQ(mp_get_last_error(&ctx, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  rv::mp_guarded<int>(&ctx, 0, []() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(mp_get_last_error(&ctx, text, sizeof text), 1);
  EXPECT_STREQ(text, "std::bad_alloc");
  rv::mp_guarded<int>(&ctx, 0, []() -> int { throw 1; });
  EXPECT_EQ(mp_get_last_error(nullptr, text, sizeof text), 1);
  EXPECT_STREQ(text, "host allocation failed");
  // Neither a context nor a text: the default text goes to the thread's storage.
  rv::mp_fail(nullptr, nullptr);
  EXPECT_EQ(mp_get_last_error(nullptr, text, sizeof text), 1);
  EXPECT_STREQ(text, "multi-plane Vulkan error");
}

// The size includes the terminating zero: 5 leaves four letters, "Inva", and the sixth byte stays
// as it was. A size of 0 or below, or a null buffer, still returns the code.
TEST(InterfaceErrors, LastErrorTruncatesAndSizeZeroWritesNothing) {
  rv::fail(nullptr, -150, "Invalid memory info pointers");
  char text[8];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(cuda_get_last_error(nullptr, text, 0), -150);
  EXPECT_EQ(text[0], 'x');
  EXPECT_EQ(cuda_get_last_error(nullptr, nullptr, 8), -150);
  EXPECT_EQ(cuda_get_last_error(nullptr, text, 5), -150);
  EXPECT_STREQ(text, "Inva");
  EXPECT_EQ(text[5], 'x');
  EXPECT_EQ(cuda_get_last_error(nullptr, text, 1), -150);
  EXPECT_EQ(text[0], '\0');
  EXPECT_EQ(cuda_get_last_error(nullptr, text, -3), -150);

  // A text longer than the storage is cut to 511 characters.
  rv::fail(nullptr, -130, std::string(700, 'a').c_str());
  // Larger than the 512 bytes of storage, so the cut seen here comes from storing the text and not
  // from reading it.
  char whole[600];
  cuda_get_last_error(nullptr, whole, sizeof whole);
  EXPECT_EQ(std::strlen(whole), 511u);
}

TEST(InterfaceErrors, StorageIsPerThreadAndPerContext) {
  RoddierVkContext ctx;
  rv::fail(&ctx, -61, "Invalid or duplicate FFT grid index");
  // The new thread starts with empty storage although this thread has just failed.
  std::thread([] {
    char text[64];
    EXPECT_EQ(cuda_get_last_error(nullptr, text, sizeof text), 0);
    EXPECT_STREQ(text, "");
  }).join();
  // Clears the thread's error alone; the context keeps its -61 until it is cleared by itself.
  rv::clear_errors(nullptr);
  char text[64];
  EXPECT_EQ(cuda_get_last_error(nullptr, text, sizeof text), 0);
  EXPECT_EQ(cuda_get_last_error(&ctx, text, sizeof text), -61);
  rv::clear_errors(&ctx);
  EXPECT_EQ(cuda_get_last_error(&ctx, text, sizeof text), 0);
}

TEST(InterfaceErrors, MemoryInfoNeedsBothPointers) {
  double freeMiB = 5;
  EXPECT_EQ(cuda_get_memory_info(&freeMiB, nullptr), 0);
  EXPECT_EQ(cuda_get_memory_info(nullptr, &freeMiB), 0);
  char text[64];
  EXPECT_EQ(cuda_get_last_error(nullptr, text, sizeof text), -150);
  EXPECT_STREQ(text, "Invalid memory info pointers");
  // The valid pointer of a refused call is not written to.
  EXPECT_EQ(freeMiB, 5);
}

TEST(InterfaceErrors, VersionsOfTheThreeFamilies) {
  EXPECT_EQ(cuda_get_abi_version(), 2);
  EXPECT_EQ(mp_get_abi_version(), 1);
  EXPECT_EQ(roddier_sor_abi(), 1);
}

}  // namespace
