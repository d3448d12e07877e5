/*
 * Checks a parallel index loop and its worker pool from outside, by counting the indices run, the
 * threads the kernel lists for the process and the errors that come back. Cases that depend on
 * RODDIER_MP_THREADS run in child processes, which set the variable before their first loop, print
 * what they measured to stderr and exit for the parent to match. The other cases share the pool of
 * the test process. Each thread difference needs its baseline taken before the first loop with
 * work, since that loop starts the workers.
 */
#include "DiffractionThreads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "OrvoError.h"

namespace {

// Derives from the common error class, so a handler can tell whether the thrown class survived
// (serial loop) or only its message did (pool).
class ETestError : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

// Linux lists one entry per thread, the main one included, so the tests work with differences
// between two counts.
int ThreadsInProcess() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A joined thread can stay listed in /proc for a moment after pthread_join
// returns (the kernel reaps it a little later), so wait, at most a second,
// for the count to fall to the target.
int ThreadsInProcessSettlingAt(int target) {
  int count = ThreadsInProcess();
  for (int i = 0; i < 200 && count > target; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = ThreadsInProcess();
  }
  return count;
}

// The thread count and the pool are process-wide and made once, so each
// environment case runs in a child that starts the program anew.
class DiffractionThreadsChild : public ::testing::Test {
 protected:
  // The threadsafe style executes the test program again. A mere fork copies only the calling
  // thread, so the child could inherit a started pool without its workers.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(DiffractionThreadsChild, OneThreadRunsSeriallyAndKeepsTheClass) {
  EXPECT_EXIT(
      {
        setenv("RODDIER_MP_THREADS", "1", 1);
        const int before = ThreadsInProcess();
        int ran = 0;
        bool kept = false;
        try {
          // With one thread the loop stops at the throw: indices 0 to 3 run, so ran is 4. A plain
          // int is enough because no other thread touches it.
          DiffractionParallelFor(10, [&](std::int32_t i) {
            ++ran;
            if (i == 3) throw ETestError("index 3");
          });
        } catch (const ETestError& e) {
          kept = std::string(e.what()) == "index 3";
        }
        std::fprintf(stderr, "threads %d, ran %d, kept %d, new threads %d\n", DiffractionThreadCount(), ran, kept,
                     ThreadsInProcess() - before);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "threads 1, ran 4, kept 1, new threads 0");
}

TEST_F(DiffractionThreadsChild, EnvironmentCases) {
  // hardware_concurrency may return 0 when the count is unknown, and the clamp makes that 1; 16
  // processors give 6.
  const int automatic = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 6);
  const struct {
    const char* value;
    int threads;
  } cases[] = {{"100", 64}, {"abc", automatic}, {"0", automatic}, {"-3", automatic}, {" 7 ", 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The caller works too, so 7 threads mean 6 workers. The text is searched for within the
    // output, and its closing newline keeps an expected 6 from matching 63.
    EXPECT_EXIT(
        {
          setenv("RODDIER_MP_THREADS", c.value, 1);
          const int before = ThreadsInProcess();
          std::atomic<int> ran{0};
          DiffractionParallelFor(1000, [&](std::int32_t) { ++ran; });
          std::fprintf(stderr, "threads %d, ran %d, workers %d\n", DiffractionThreadCount(), ran.load(),
                       ThreadsInProcess() - before);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        "threads " + std::to_string(c.threads) + ", ran 1000, workers " + std::to_string(c.threads - 1) + "\n");
  }
}

TEST_F(DiffractionThreadsChild, OneIndexNeverStartsThePool) {
  // Index 0 adds 1 and the empty loop must not add its 100. Two indices already start all three
  // workers, so the pool is sized by the thread count and not by the loop.
  EXPECT_EXIT(
      {
        setenv("RODDIER_MP_THREADS", "4", 1);
        const int before = ThreadsInProcess();
        int ran = 0;
        DiffractionParallelFor(1, [&](std::int32_t i) { ran += i + 1; });
        DiffractionParallelFor(0, [&](std::int32_t) { ran += 100; });
        const int afterOne = ThreadsInProcess() - before;
        DiffractionParallelFor(2, [&](std::int32_t) {});
        std::fprintf(stderr, "ran %d, after one %d, after two %d\n", ran, afterOne, ThreadsInProcess() - before);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "ran 1, after one 0, after two 3");
}

TEST_F(DiffractionThreadsChild, FinalizeJoinsTheWorkers) {
  EXPECT_EXIT(
      {
        setenv("RODDIER_MP_THREADS", "4", 1);
        const int before = ThreadsInProcess();
        DiffractionParallelFor(8, [](std::int32_t) {});
        const int running = ThreadsInProcess() - before;
        DiffractionThreadsFinalize();
        const int stopped = ThreadsInProcessSettlingAt(before) - before;
        // Afterwards loops still complete, serially.
        int ran = 0;
        bool kept = false;
        try {
          // The throw on the second call leaves ran at 2 and keeps its class, as only the serial
          // path does. A pool would have run all eight indices.
          DiffractionParallelFor(8, [&](std::int32_t) {
            if (++ran == 2) throw ETestError("late");
          });
        } catch (const ETestError&) {
          kept = true;
        }
        DiffractionThreadsFinalize();
        std::fprintf(stderr, "running %d, stopped %d, ran %d, kept %d\n", running, stopped, ran, kept);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "running 3, stopped 0, ran 2, kept 1");
}

// The cases below use the pool of this process (no RODDIER_MP_THREADS in the
// test environment: the processor count capped at 6).
class DiffractionThreadsPool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DiffractionThreadCount() < 2) GTEST_SKIP() << "one processor: no pool";
  }
};

TEST_F(DiffractionThreadsPool, EveryIndexRunsExactlyOnce) {
  const int count = 100000;
  std::unique_ptr<std::atomic<int>[]> hits(new std::atomic<int>[count]);
  // Before C++20 a default-constructed atomic holds no defined value, so each counter is set
  // explicitly.
  for (int i = 0; i < count; ++i) hits[i] = 0;
  for (int round = 0; round < 3; ++round) DiffractionParallelFor(count, [&](std::int32_t i) { ++hits[i]; });
  // Mismatches are summed so that a broken loop gives one failure and not up to 100000.
  int wrong = 0;
  for (int i = 0; i < count; ++i) wrong += hits[i].load() != 3;
  EXPECT_EQ(wrong, 0);
}

TEST_F(DiffractionThreadsPool, WorkersWriteDistinctDataSeenByTheCaller) {
  std::vector<double> out(5000, 0.0);
  // Each index writes its own element, so no lock is needed; the return of the loop must make the
  // writes visible here. Halves of small integers are exact, which allows comparison by equality.
  DiffractionParallelFor(static_cast<std::int32_t>(out.size()), [&](std::int32_t i) { out[i] = i * 0.5; });
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i * 0.5);
}

TEST_F(DiffractionThreadsPool, NestedLoopsCompleteAndShareThePool) {
  std::vector<int> sums(16, 0);
  std::atomic<int> outer{0};
  DiffractionParallelFor(16, [&](std::int32_t i) {
    ++outer;
    std::vector<int> hits(50, 0);
    // The inner threads write distinct elements of a vector owned by one outer index. It is summed
    // only after the inner loop has returned, giving 0 + ... + 49 = 1225.
    DiffractionParallelFor(50, [&](std::int32_t k) { hits[k] += k; });
    for (const int h : hits) sums[i] += h;
  });
  EXPECT_EQ(outer.load(), 16);
  for (const int s : sums) EXPECT_EQ(s, 50 * 49 / 2);

  // An outer loop of two indices leaves workers idle: they help with the
  // inner loops.
  std::mutex lock;
  std::set<std::thread::id> inner;
  DiffractionParallelFor(2, [&](std::int32_t) {
    DiffractionParallelFor(40, [&](std::int32_t) {
      // The sleep leaves idle workers time to join in; without it the two outer threads could
      // finish the short loops alone.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard<std::mutex> hold(lock);
      inner.insert(std::this_thread::get_id());
    });
  });
  EXPECT_GT(inner.size(), 2u);
}

TEST_F(DiffractionThreadsPool, ErrorsComeBackPlainAfterEveryIndex) {
  std::atomic<int> ran{0};
  try {
    // Unlike the serial loop, the pool runs the remaining indices after a failure. Which of the
    // two messages comes back depends on timing, so either is accepted.
    DiffractionParallelFor(200, [&](std::int32_t i) {
      ++ran;
      if (i == 10) throw ETestError("first failure");
      if (i == 150) throw std::runtime_error("second failure");
    });
    FAIL() << "nothing raised";
  } catch (const ETestError&) {
    // This handler must precede the one for the base class, which would also catch an ETestError.
    FAIL() << "the class was kept";
  } catch (const EOrvoError& e) {
    const std::string message = e.what();
    EXPECT_TRUE(message == "first failure" || message == "second failure") << message;
  }
  EXPECT_EQ(ran.load(), 200);

  // Something that is not a std::exception does not end the process.
  try {
    DiffractionParallelFor(20, [](std::int32_t i) {
      if (i == 7) throw 42;
    });
    FAIL() << "nothing raised";
  } catch (const EOrvoError& e) {
    EXPECT_STREQ(e.what(), "unknown error in a parallel loop");
  }

  // The pool is free again, and a clean loop raises nothing.
  std::atomic<int> again{0};
  EXPECT_NO_THROW(DiffractionParallelFor(20, [&](std::int32_t) { ++again; }));
  EXPECT_EQ(again.load(), 20);
}

TEST_F(DiffractionThreadsPool, LoopsFromTwoThreadsBothComplete) {
  std::atomic<long long> a{0}, b{0};
  // Two callers enter the pool at once. Each round adds 0 + ... + 99 = 4950, so a loop that lost
  // or repeated an index would change its total.
  std::thread other([&] {
    for (int r = 0; r < 50; ++r) DiffractionParallelFor(100, [&](std::int32_t i) { a += i; });
  });
  for (int r = 0; r < 50; ++r) DiffractionParallelFor(100, [&](std::int32_t i) { b += i; });
  other.join();
  EXPECT_EQ(a.load(), 50LL * 4950);
  EXPECT_EQ(b.load(), 50LL * 4950);
}

TEST_F(DiffractionThreadsPool, WorkersHaveFourMiBStacks) {
  const pthread_t caller = pthread_self();
  std::vector<std::size_t> stacks(64, 0);
  DiffractionParallelFor(64, [&](std::int32_t i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let the workers take some
    // The caller takes indices as well, but its stack was not made by the pool. Its entries stay 0
    // and are passed over below.
    if (pthread_equal(pthread_self(), caller)) return;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &stacks[i]);
    pthread_attr_destroy(&attr);
  });
  int seen = 0;
  for (const std::size_t s : stacks) {
    if (s == 0) continue;
    ++seen;
    EXPECT_EQ(s, 4u << 20);
  }
  // Without this check the test would pass even if no worker had taken an index.
  EXPECT_GT(seen, 0);
}

}  // namespace
