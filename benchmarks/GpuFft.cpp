// The backend's device FFT (both precisions, the method the device gets)
// against a bare FFTW plan of the same size, one forward 2-D transform per
// iteration. "Resident" keeps the grid on the device; "Transfers" adds the
// upload and the download of the grid. Without a GPU this runs on
// lavapipe, so the figures show overhead, not GPU speed.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <glob.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ComplexMathUnit.h"
#include "vk_device.h"
#include "vk_fft.h"

namespace {

// Lavapipe scores 0: take it by index unless a device is named.
void ChooseDevice() {
  // A device named by the caller wins and nothing is changed. The value set at the end also makes
  // later calls return here.
  if (std::getenv("RODDIER_VULKAN_DEVICE")) return;
  glob_t found{};
  // The Vulkan loader is pointed at the first lavapipe manifest found. The final 0 of setenv keeps
  // a VK_DRIVER_FILES the caller has already set.
  if (glob("/usr/share/vulkan/icd.d/lvp_icd*.json", 0, nullptr, &found) == 0 && found.gl_pathc > 0)
    setenv("VK_DRIVER_FILES", found.gl_pathv[0], 0);
  globfree(&found);
  setenv("RODDIER_VULKAN_DEVICE", "0", 1);
}

// Owns the three device buffers of one n x n grid and frees them in its destructor. It only refers
// to the device, which must outlive it.
struct TDeviceGrid {
  rv::Device& device;
  rv::FftPlan plan;
  rv::Stream stream;
  std::vector<char> host;
  TDeviceGrid(rv::Device& d, int n, bool fp32) : device(d), stream(d, fp32) {
    plan.n = n;
    plan.fp32 = fp32;
    // Size and precision are filled in first, because the method is chosen from the plan as it
    // stands here.
    rv::choose_fft_method(device, plan);
    // A complex value takes 8 bytes in single and 16 in double precision, so n = 2048 needs 32 or
    // 64 MiB per buffer. The cast comes first so that the product is formed in 64 bits.
    const std::uint64_t bytes = static_cast<std::uint64_t>(n) * n * (fp32 ? 8 : 16);
    plan.fft = rv::create_buffer(device, bytes, rv::MemKind::device, "bench fft");
    plan.work = rv::create_buffer(device, bytes, rv::MemKind::device, "bench work");
    plan.twiddle = rv::create_buffer(device, static_cast<std::uint64_t>(n) * 8, rv::MemKind::device, "bench twiddle");
    const std::vector<double> t = rv::make_twiddles(n);
    // Single precision narrows the table computed in double, and uploads 4 bytes per value instead
    // of 8.
    if (fp32) {
      const std::vector<float> f(t.begin(), t.end());
      stream.upload(plan.twiddle, f.data(), f.size() * 4, "bench twiddle");
    } else {
      stream.upload(plan.twiddle, t.data(), t.size() * 8, "bench twiddle");
    }
    host.assign(bytes, 0);
    // No output is checked, so a sparse byte pattern is enough as input.
    for (std::size_t i = 0; i < host.size(); i += 64) host[i] = static_cast<char>(i * 7);
    stream.upload(plan.fft, host.data(), bytes, "bench input");
  }
  ~TDeviceGrid() {
    for (rv::Buffer* b : {&plan.fft, &plan.work, &plan.twiddle}) rv::destroy_buffer(device, *b);
  }
  // Records, submits and waits, so the device work is finished on return. The returned index tells
  // fft_result which buffer holds the output.
  int Transform() {
    stream.begin();
    const int which = rv::record_fft(stream, plan);
    stream.submit_and_wait("bench fft");
    return which;
  }
};

void BM_DeviceFft(benchmark::State& state, bool fp32, bool transfers) {
  // Must come before rv::device(), since the environment has to be set when the device is picked.
  ChooseDevice();
  // An exception from set-up or from a transform marks this run as skipped, and the remaining
  // benchmarks still run.
  try {
    rv::Device& device = rv::device();
    TDeviceGrid grid(device, static_cast<int>(state.range(0)), fp32);
    state.SetLabel(std::string(grid.plan.shared_rows ? "shared rows" : "Stockham") + " on " + device.name);
    grid.Transform();  // pipelines outside the timing
    for (auto _ : state) {
      if (transfers) grid.stream.upload(grid.plan.fft, grid.host.data(), grid.host.size(), "bench input");
      const int which = grid.Transform();
      if (transfers) grid.stream.download(grid.host.data(), rv::fft_result(grid.plan, which), grid.host.size(), "bench output");
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_FFTW(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  FFTWSetThreadCount(1);
  const std::size_t count = static_cast<std::size_t>(n) * n;
  fftw_complex* in = fftw_alloc_complex(count);
  fftw_complex* out = fftw_alloc_complex(count);
  fftw_plan plan;
  {
    // FFTW's planner is not thread-safe, so planning holds the lock; fftw_execute needs none.
    TFFTWLockGuard hold;
    plan = fftw_plan_dft_2d(n, n, in, out, FFTW_FORWARD, FFTW_MEASURE);
  }
  // Filled after planning, because FFTW_MEASURE overwrites the arrays.
  for (std::size_t i = 0; i < count; ++i) {
    in[i][0] = static_cast<double>(i % 17);
    in[i][1] = 0.0;
  }
  for (auto _ : state) {
    fftw_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  // Destroying a plan touches the planner's shared state as well, hence the lock until the end of
  // the function.
  TFFTWLockGuard hold;
  fftw_destroy_plan(plan);
  fftw_free(in);
  fftw_free(out);
}

}  // namespace

// The two flags are fp32 and transfers, in that order; the sizes double from 256 to 2048, four in
// all.
BENCHMARK_CAPTURE(BM_DeviceFft, FP64Resident, false, false)->RangeMultiplier(2)->Range(256, 2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeviceFft, FP32Resident, true, false)->RangeMultiplier(2)->Range(256, 2048)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeviceFft, FP64Transfers, false, true)->RangeMultiplier(2)->Range(256, 2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FFTW)->RangeMultiplier(2)->Range(256, 2048)->Unit(benchmark::kMillisecond);
