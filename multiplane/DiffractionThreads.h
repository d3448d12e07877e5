#pragma once
// Process-wide pool of worker threads for the solver's independent loops
// (pupil rows, blocks of points, modes). The calling thread works too. One
// loop owns the pool at a time; a loop started meanwhile (nested, or from
// another thread) runs serially on its caller instead of waiting.
#include <cstdint>
#include <functional>

using TDiffractionIndexProc = std::function<void(std::int32_t)>;

// Threads a loop uses, workers and caller: RODDIER_MP_THREADS (1..64), else
// the processor count capped at 6. Read once.
std::int32_t DiffractionThreadCount();

// Runs Proc(i) once for every i in 0 .. Count - 1, in no fixed order, and
// returns when all are done; distinct indices must write distinct data.
// On the pool every index runs even when some raise, and the first message
// caught comes back as a plain EOrvoError; run serially (one thread, or the
// pool busy) the first error ends the loop and keeps its class.
void DiffractionParallelFor(std::int32_t count, const TDiffractionIndexProc& proc);

// Wakes, joins and frees the workers; later loops run serially. Called once
// from the program's shut-down; a process may end with the workers parked.
void DiffractionThreadsFinalize();
