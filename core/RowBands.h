#pragma once
// Splits the rows of a picture-sized loop into bands run on a few threads
// at once. Each row must be computed on its own (no state carried from row
// to row, distinct rows write distinct data), so the result is the same bit
// for bit whatever the number of threads.
#include <cstdint>
#include <functional>

// Threads a banded loop may use, the caller included: the processor count,
// at most 8 (1 when it cannot be told).
std::int32_t RowBandThreadCount();

// Runs Proc(Begin, End) over consecutive bands that together cover rows
// 0 .. Rows - 1 and returns when all are done. Loops of fewer than
// MinRowsPerThread rows per thread use fewer threads (one for a small
// loop: no thread is started). The first exception of a band is raised
// again on the caller once every band has ended.
void ForEachRowBand(std::int32_t rows, std::int32_t minRowsPerThread,
                    const std::function<void(std::int32_t, std::int32_t)>& proc);
