/*
 * Forwards the solver's loops, thread count and shut-down to the shared ParallelWork pool.
 */
#include "DiffractionThreads.h"

std::int32_t DiffractionThreadCount() { return ParallelThreadCount(); }

void DiffractionParallelFor(std::int32_t count, const TDiffractionIndexProc& proc) { ParallelFor(count, proc); }

void DiffractionThreadsFinalize() { ParallelWorkFinalize(); }
