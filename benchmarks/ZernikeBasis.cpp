// Building the annular Zernike basis (sampling the circle polynomials and
// the Gram-Schmidt pass) on the mask of a pupil of the given diameter, order
// 8 (45 modes) as the SOR road fits it, and order 20.
#include <benchmark/benchmark.h>

#include "RoddierCore.h"
#include "RoddierZernike.h"

namespace {

void BM_BuildZernikeBasis(benchmark::State& state) {
  const int diameter = static_cast<int>(state.range(0));
  const int order = static_cast<int>(state.range(1));
  const int side = diameter + 4;
  const double c = (side - 1) / 2.0;
  const TByteMask mask = MakeCircularMask(side, side, c, c, diameter / 2.0);
  TIntArray n, m;
  int count = 0;
  BuildZernikeModeList(order, n, m, count);
  for (auto _ : state) {
    TZernikeBasisContext context;
    int failing = -1;
    if (BuildZernikeBasis(side, side, mask, n, m, context, failing) != zbsOk) {
      state.SkipWithError("basis not built");
      break;
    }
    benchmark::DoNotOptimize(context.Basis.Data());
  }
}

BENCHMARK(BM_BuildZernikeBasis)->Args({293, 8})->Args({300, 20})->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
