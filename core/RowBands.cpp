/*
 * Cuts a range of rows into near-equal bands, hands them to ParallelFor, and lets each band write
 * only its own exception slot, so no lock is needed.
 */
#include "RowBands.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "ParallelWork.h"

std::int32_t RowBandThreadCount() { return std::clamp(ParallelThreadCount(), 1, 8); }

void ForEachRowBand(std::int32_t rows, std::int32_t minRowsPerThread,
                    const std::function<void(std::int32_t, std::int32_t)>& proc) {
  if (rows <= 0) return;
  const std::int32_t perThread = std::max(minRowsPerThread, 1);
  const std::int32_t bands = std::clamp(rows / perThread, 1, RowBandThreadCount());
  if (bands == 1) {
    proc(0, rows);
    return;
  }
  // The errors stay with their bands, so their class survives the pool.
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(bands));
  ParallelFor(bands, [&](std::int32_t k) {
    // The 64-bit product keeps rows * k from overflowing. Each band ends where the next begins: 10
    // rows in 3 bands give 0 to 3, 3 to 6 and 6 to 10, end excluded.
    const std::int32_t begin = static_cast<std::int32_t>(static_cast<std::int64_t>(rows) * k / bands);
    const std::int32_t end = static_cast<std::int32_t>(static_cast<std::int64_t>(rows) * (k + 1) / bands);
    try {
      proc(begin, end);
    } catch (...) {
      errors[static_cast<std::size_t>(k)] = std::current_exception();
    }
  });
  for (const std::exception_ptr& error : errors)
    if (error) std::rethrow_exception(error);
}
