/*
 * Checks that ForEachRowBand cuts a row range into adjoining bands, runs a small loop on the
 * calling thread, and passes a band's exception to the caller once the other bands have ended.
 * Bands may run at the same time, so a helper records their limits under a mutex and sorts them by
 * first row before the tests compare neighbours.
 */
#include "RowBands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The bands of one loop, in the order they were run.
std::vector<std::pair<int, int>> BandsOf(int rows, int minRowsPerThread) {
  std::mutex lock;
  std::vector<std::pair<int, int>> bands;
  ForEachRowBand(rows, minRowsPerThread, [&](int begin, int end) {
    std::lock_guard<std::mutex> hold(lock);
    bands.emplace_back(begin, end);
  });
  std::sort(bands.begin(), bands.end());
  return bands;
}

TEST(RowBands, BandsCoverEveryRowOnceInOrder) {
  const int threads = RowBandThreadCount();
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 8);
  struct TCase {
    int Rows, MinRows;
  };
  // With 100 rows and a minimum of 64, two bands would be too short, so one band is expected. A
  // minimum of 0 counts as 1.
  for (const TCase c : {TCase{1, 1}, TCase{7, 1}, TCase{100, 64}, TCase{1000, 16}, TCase{1337, 64}, TCase{5, 0}}) {
    const auto bands = BandsOf(c.Rows, c.MinRows);
    ASSERT_FALSE(bands.empty()) << c.Rows;
    EXPECT_EQ(bands.front().first, 0);
    EXPECT_EQ(bands.back().second, c.Rows);
    for (std::size_t k = 0; k < bands.size(); ++k) {
      EXPECT_LT(bands[k].first, bands[k].second) << c.Rows << " band " << k;
      if (k > 0) {
        EXPECT_EQ(bands[k].first, bands[k - 1].second) << c.Rows << " band " << k;
      }
      // No band shorter than asked for, unless the loop itself is.
      if (bands.size() > 1) {
        EXPECT_GE(bands[k].second - bands[k].first, std::max(c.MinRows, 1));
      }
    }
    EXPECT_LE(static_cast<int>(bands.size()), threads);
  }
  EXPECT_TRUE(BandsOf(0, 1).empty());
  EXPECT_TRUE(BandsOf(-3, 1).empty());
}

TEST(RowBands, SmallLoopRunsOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  std::set<std::thread::id> seen;
  // The set has no lock, which is fine only because 63 rows make a single band on this thread.
  ForEachRowBand(63, 64, [&](int, int) { seen.insert(std::this_thread::get_id()); });
  EXPECT_EQ(seen, std::set<std::thread::id>{caller});
}

TEST(RowBands, ErrorOfABandReachesTheCallerAfterAllBands) {
  std::atomic<int> done{0};
  const int rows = 8 * 64;
  EXPECT_THROW(ForEachRowBand(rows, 1,
                              [&](int begin, int end) {
                                // Only the band holding row 511 throws; the others add their
                                // length to the counter.
                                if (begin <= rows - 1 && rows - 1 < end) throw std::runtime_error("last band");
                                done += end - begin;
                              }),
               std::runtime_error);
  // Every other band ran to its end before the error came back.
  const auto bands = BandsOf(rows, 1);
  // A second run finds the length of the band that threw. With eight equal bands of 64 rows the
  // counter would stand at 448.
  EXPECT_EQ(done.load(), rows - (bands.back().second - bands.back().first));
}

}  // namespace
