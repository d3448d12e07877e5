#include "RowBands.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

std::int32_t RowBandThreadCount() {
  static const std::int32_t count = [] {
    const unsigned n = std::thread::hardware_concurrency();
    return static_cast<std::int32_t>(std::clamp(n == 0 ? 1u : n, 1u, 8u));
  }();
  return count;
}

void ForEachRowBand(std::int32_t rows, std::int32_t minRowsPerThread,
                    const std::function<void(std::int32_t, std::int32_t)>& proc) {
  if (rows <= 0) return;
  const std::int32_t perThread = std::max(minRowsPerThread, 1);
  const std::int32_t threads = std::clamp(rows / perThread, 1, RowBandThreadCount());
  if (threads == 1) {
    proc(0, rows);
    return;
  }
  // Bands in the order of the rows; the caller takes the first.
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
  auto band = [&](std::int32_t k) {
    const std::int32_t begin = static_cast<std::int32_t>(static_cast<std::int64_t>(rows) * k / threads);
    const std::int32_t end = static_cast<std::int32_t>(static_cast<std::int64_t>(rows) * (k + 1) / threads);
    try {
      proc(begin, end);
    } catch (...) {
      errors[static_cast<std::size_t>(k)] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads - 1));
  try {
    for (std::int32_t k = 1; k < threads; ++k) workers.emplace_back(band, k);
  } catch (...) {
    // No thread to be had: the bands left run here.
    for (std::int32_t k = static_cast<std::int32_t>(workers.size()) + 1; k < threads; ++k) band(k);
  }
  band(0);
  for (std::thread& worker : workers) worker.join();
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}
