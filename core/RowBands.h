#pragma once
// Splits the rows of a picture-sized loop into bands run on a few threads
// of the process's pool (ParallelWork) at once. Each row must be computed on
// its own (no state carried from row to row, distinct rows write distinct
// data), so the result is the same bit for bit whatever the number of
// threads.
#include <cstdint>
#include <functional>

// Bands a loop may use: the pool's thread count, at most 8.
std::int32_t RowBandThreadCount();

// Runs Proc(Begin, End) over consecutive bands that together cover rows
// 0 .. Rows - 1 and returns when all are done. Loops of fewer than
// MinRowsPerThread rows per thread use fewer bands (one for a small loop:
// it runs on the caller). The first exception of a band, in band order, is
// raised again with its class on the caller once every band has ended.
void ForEachRowBand(std::int32_t rows, std::int32_t minRowsPerThread,
                    const std::function<void(std::int32_t, std::int32_t)>& proc);
