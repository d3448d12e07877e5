// The embedded SPIR-V modules (compiled from kernels/*.comp at build
// time) in the order of rv::Kernel. Kernels of modules that are not built
// yet have empty rows.
#include <cstdint>

#include "vk_runtime.h"

#include "make_trial.h"
#include "make_trial_fp32.h"
#include "apply_mode.h"
#include "apply_mode_fp32.h"
#include "fill_pupil.h"
#include "fill_pupil_fp32.h"
#include "resample.h"
#include "resample_fp32.h"
#include "sse_partial.h"
#include "sse_partial_fp32.h"
#include "reduce.h"
#include "reduce_fp32.h"
#include "fft_rows_shared.h"
#include "fft_rows_shared_fp32.h"
#include "fft_stockham.h"
#include "fft_stockham_fp32.h"
#include "sor_sweep.h"
#include "sor_sweep_fp32.h"
#include "sor_stats.h"
#include "sor_stats_fp32.h"
#include "sor_center.h"
#include "sor_center_fp32.h"
#include "mp_fill.h"
#include "mp_fill_fp32.h"
#include "mp_sample.h"
#include "mp_sample_fp32.h"
#include "mp_axis.h"
#include "mp_axis_fp32.h"
#include "mp_gather.h"
#include "mp_gather_fp32.h"
#include "mp_grad.h"
#include "mp_grad_fp32.h"
#include "mp_modes.h"
#include "mp_modes_fp32.h"
#include "transpose.h"
#include "transpose_fp32.h"

namespace rv {

// Gives two initialisers, the pointer and the size in bytes, not in 32-bit words. The argument
// must be the array itself with its bound visible here: sizeof on a pointer would give the
// pointer's size and cut the module short.
#define RV_MODULE(words) words, sizeof(words)
#define RV_ABSENT nullptr, 0

// Rows are matched to rv::Kernel by position alone, so a kernel added to or moved in the enum
// needs the same change here and in kShaders32. For example fft_rows_shared is the fourth row and
// must have the value 3. One row too many does not compile, but a missing row does: it shifts
// those after it and leaves the last entry zeroed.
const ShaderModule kShaders[kKernelCount] = {
    {RV_MODULE(kSpv_make_trial), "make_trial"},
    {RV_MODULE(kSpv_apply_mode), "apply_mode"},
    {RV_MODULE(kSpv_fill_pupil), "fill_pupil"},
    {RV_MODULE(kSpv_fft_rows_shared), "fft_rows_shared"},
    {RV_MODULE(kSpv_fft_stockham), "fft_stockham"},
    {RV_MODULE(kSpv_transpose), "transpose"},
    {RV_MODULE(kSpv_resample), "resample"},
    {RV_MODULE(kSpv_sse_partial), "sse_partial"},
    {RV_MODULE(kSpv_reduce), "reduce"},
    {RV_MODULE(kSpv_sor_sweep), "sor_sweep"},
    {RV_MODULE(kSpv_sor_stats), "sor_stats"},
    {RV_MODULE(kSpv_sor_center), "sor_center"},
    {RV_MODULE(kSpv_mp_fill), "mp_fill"},
    {RV_MODULE(kSpv_mp_sample), "mp_sample"},
    {RV_MODULE(kSpv_mp_axis), "mp_axis"},
    {RV_MODULE(kSpv_mp_gather), "mp_gather"},
    {RV_MODULE(kSpv_mp_grad), "mp_grad"},
    {RV_MODULE(kSpv_mp_modes), "mp_modes"},
};

// The single-precision twins, row for row in the order of kShaders, so one Kernel value names the
// same operation in both tables. The two are not interchangeable at run time: the multi-plane code
// sends push data of another layout in FP32, with float pairs where FP64 has doubles, and buffers
// of 4-byte reals.
const ShaderModule kShaders32[kKernelCount] = {
    {RV_MODULE(kSpv_make_trial_fp32), "make_trial_fp32"},
    {RV_MODULE(kSpv_apply_mode_fp32), "apply_mode_fp32"},
    {RV_MODULE(kSpv_fill_pupil_fp32), "fill_pupil_fp32"},
    {RV_MODULE(kSpv_fft_rows_shared_fp32), "fft_rows_shared_fp32"},
    {RV_MODULE(kSpv_fft_stockham_fp32), "fft_stockham_fp32"},
    {RV_MODULE(kSpv_transpose_fp32), "transpose_fp32"},
    {RV_MODULE(kSpv_resample_fp32), "resample_fp32"},
    {RV_MODULE(kSpv_sse_partial_fp32), "sse_partial_fp32"},
    {RV_MODULE(kSpv_reduce_fp32), "reduce_fp32"},
    {RV_MODULE(kSpv_sor_sweep_fp32), "sor_sweep_fp32"},
    {RV_MODULE(kSpv_sor_stats_fp32), "sor_stats_fp32"},
    {RV_MODULE(kSpv_sor_center_fp32), "sor_center_fp32"},
    {RV_MODULE(kSpv_mp_fill_fp32), "mp_fill_fp32"},
    {RV_MODULE(kSpv_mp_sample_fp32), "mp_sample_fp32"},
    {RV_MODULE(kSpv_mp_axis_fp32), "mp_axis_fp32"},
    {RV_MODULE(kSpv_mp_gather_fp32), "mp_gather_fp32"},
    {RV_MODULE(kSpv_mp_grad_fp32), "mp_grad_fp32"},
    {RV_MODULE(kSpv_mp_modes_fp32), "mp_modes_fp32"},
};

#undef RV_MODULE
#undef RV_ABSENT

}  // namespace rv
