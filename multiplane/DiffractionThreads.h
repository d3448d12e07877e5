#pragma once
// The solver's parallel loops (pupil rows, blocks of points, modes, planes)
// on the process's pool of worker threads (ParallelWork): the calling thread
// works too, loops may nest and may come from several threads at once.
#include <cstdint>
#include <functional>

#include "ParallelWork.h"

using TDiffractionIndexProc = TParallelIndexProc;

// Threads a loop uses, workers and caller: RODDIER_MP_THREADS (1..64), else
// the processor count capped at 6; read once (ParallelThreadCount).
std::int32_t DiffractionThreadCount();

// Runs Proc(i) once for every i in 0 .. Count - 1, in no fixed order, and
// returns when all are done; distinct indices must write distinct data.
// With more than one thread every index runs even when some raise, and the
// first message caught comes back as a plain EOrvoError; with one thread the
// first error ends the loop and keeps its class (ParallelFor).
void DiffractionParallelFor(std::int32_t count, const TDiffractionIndexProc& proc);

// Wakes, joins and frees the workers; later loops run serially. Called once
// from the program's shut-down; a process may end with the workers parked.
void DiffractionThreadsFinalize();
