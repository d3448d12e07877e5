#pragma once
// The process's one pool of worker threads for independent loops: the
// planes, points and modes of the multi-plane solver, the stages of the
// pruned FFTs, the pairs of a multi-frame analysis and picture-sized row
// bands. One thread setting sizes it; the FFT service plans the transforms
// that run inside it single-threaded, so the pool and FFTW's own threads
// never multiply.
//
// Loops may nest and may come from several threads at once: the indices of
// every running loop go to whichever thread of the pool is free, and a caller
// works on its own loop until every index is taken, then waits for the ones
// still running. As long as distinct indices write distinct data, a loop
// gives the same result whatever the thread count.
#include <cstdint>
#include <functional>

using TParallelIndexProc = std::function<void(std::int32_t)>;

// Threads a loop may use, workers and caller: the set count, else
// RODDIER_MP_THREADS (1..64), else the processor count capped at 6. The
// variable is read once.
std::int32_t ParallelThreadCount();
// 1..64 from now on (more workers are started when needed; workers beyond
// the count stay parked); 0 or less goes back to the variable.
void SetParallelThreadCount(std::int32_t count);

// The calling thread runs an index of a loop on the pool.
bool InParallelLoop();

// Runs Proc(i) once for every i in 0 .. Count - 1, in no fixed order, and
// returns when all are done. With more than one thread every index runs even
// when some raise, and the first message caught comes back as a plain
// EOrvoError ("unknown error in a parallel loop" for an exception without
// one); with one thread, or after ParallelWorkFinalize, the loop runs in
// order on the caller and the first error ends it with its own class.
// Count 1 runs on the caller and starts no thread.
void ParallelFor(std::int32_t count, const TParallelIndexProc& proc);

// Wakes, joins and frees the workers; later loops run serially. Called once
// from the program's shut-down; a process may end with the workers parked.
void ParallelWorkFinalize();
