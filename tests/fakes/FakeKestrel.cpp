// A stand-in for the GPU backend library: the C interface with simple,
// predictable answers, so the run-time binding can be tested without a GPU.
// Variants (compile definitions) leave exports out or fail on purpose.
// A few fake_* exports let the tests see what arrived.
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vantor_kestrel_abi.h"

#ifndef FAKE_ABI_VERSION
// This default and the two below apply only if the build sets no value, so a variant can report
// another version.
#define FAKE_ABI_VERSION 2
#endif
#ifndef FAKE_SOR_ABI
#define FAKE_SOR_ABI 1
#endif
#ifndef FAKE_MP_ABI
#define FAKE_MP_ABI VANTOR_MP_ABI_VERSION
#endif

// Holds its own last error beside the per-thread one. An empty wavefront means that none has been
// set yet.
struct RoddierVkContext {
  int32_t code = 0;
  char text[512] = {};
  int32_t pixels = 0;
  std::vector<double> wavefront;
};

namespace {

// Errors that occur without a context, such as a failed creation, are kept per thread and must be
// read on the thread that made the call.
thread_local int32_t t_code = 0;
thread_local char t_text[512];
// -1 means that no precision has been requested, since 0 and 1 are both valid requests.
int32_t g_requested = -1;
int32_t g_fpuEnabledAtCall = -2;
int32_t g_destroyed = 0;
TRoddierCudaOptimizeOptions g_lastOptions{};
int32_t g_sorInts[4] = {};
std::string g_calls;  // "name;" per context call, in order

// The evaluate and apply calls leave no entry in the log.
void Note(const char* name) {
  g_calls += name;
  g_calls += ";";
}
double g_sorReals[3] = {};

// strncpy writes no terminator when the text fills the space, so the last byte is set by hand.
// size must be at least 1, because size - 1 would wrap around at 0.
void Copy(char* to, const char* from, size_t size) {
  std::strncpy(to, from, size - 1);
  to[size - 1] = '\0';
}

// Runs on success, so an error from an earlier call does not linger in either place.
void Clear(RoddierVkContext* ctx) {
  t_code = 0;
  t_text[0] = '\0';
  if (ctx) {
    ctx->code = 0;
    ctx->text[0] = '\0';
  }
}

// Stores the error for the thread and, if there is one, for the context, so it can be read with or
// without a context. It returns 0, the failure value, so callers can return it directly.
int32_t Fail(RoddierVkContext* ctx, int32_t code, const char* text) {
  t_code = code;
  Copy(t_text, text, sizeof t_text);
  if (ctx) {
    ctx->code = code;
    Copy(ctx->text, text, sizeof ctx->text);
  }
  return 0;
}

bool HasFP64() {
#ifdef FAKE_NO_FP64
  return false;
#else
  return true;
#endif
}

// The environment variable wins over a request, and a request over the default; an unknown
// spelling is ignored. With "fp32acc" set, the answer is 1 even after a request for 0.
int32_t PrecisionInForce() {
  const char* env = std::getenv("RODDIER_GPU_PRECISION");
  const std::string v = env ? env : "";
  if (v == "fp64" || v == "FP64") return 0;
  if (v == "fp32" || v == "FP32" || v == "fp32acc" || v == "FP32ACC" || v == "fp32naive" || v == "FP32NAIVE") return 1;
  if (g_requested >= 0) return g_requested;
  return HasFP64() ? 0 : 1;
}

// fegetexcept returns the floating-point exceptions that are enabled to trap, which shows the
// state the caller left in force at this call.
void NoteFpu() { g_fpuEnabledAtCall = fegetexcept(); }

// Leaves a pending division-by-zero flag behind, as GPU drivers do.
void RaiseFlag() {
  // volatile stops the compiler from working out the division itself, so the flag is really raised
  // at run time. If division by zero were enabled to trap, this would end in a signal.
  volatile double zero = 0.0;
  volatile double r = 1.0 / zero;
  (void)r;
}

}  // namespace

extern "C" {

// Without a context this reads the calling thread's error. Reading does not clear it, and the code
// is returned even when no buffer is given.
int32_t cuda_get_last_error(RoddierVkContext* ctx, char* buffer, int32_t size) {
  const int32_t code = ctx ? ctx->code : t_code;
  if (buffer && size > 0) Copy(buffer, ctx ? ctx->text : t_text, static_cast<size_t>(size));
  return code;
}

int32_t cuda_get_abi_version(void) { return FAKE_ABI_VERSION; }

int32_t cuda_get_precision_support(void) {
  return VANTOR_PRECISION_SUPPORT_FP32 | (HasFP64() ? VANTOR_PRECISION_SUPPORT_FP64 : 0);
}

// A refused value leaves the earlier request as it was. An accepted one can still be overruled by
// the environment variable.
int32_t cuda_set_precision(int32_t precision) {
  if (precision != 0 && precision != 1) return 0;
  if (precision == 0 && !HasFP64()) return 0;
  g_requested = precision;
  return 1;
}

#ifndef FAKE_OMIT_GET_PRECISION
int32_t cuda_get_precision(void) { return PrecisionInForce(); }
#endif

int32_t cuda_is_available(char* buffer, int32_t size, double* memoryGiB) {
  NoteFpu();
  Clear(nullptr);
  if (buffer && size > 0) Copy(buffer, "Fake GPU [Vulkan]", static_cast<size_t>(size));
  if (memoryGiB) *memoryGiB = 8.0;
  return 1;
}

int32_t cuda_self_test(char* buffer, int32_t size, double* memoryGiB) {
  // Name and memory are filled in before the outcome is decided, so a failing self-test still
  // reports its device.
  cuda_is_available(buffer, size, memoryGiB);
  RaiseFlag();
#ifdef FAKE_SELF_TEST_FAILS
  return Fail(nullptr, -42, "Vulkan FFT self-test produced wrong results");
#else
  return 1;
#endif
}

#ifndef FAKE_OMIT_MEMORY
int32_t cuda_get_memory_info(double* freeMiB, double* totalMiB) {
  // Both pointers are required here, unlike the optional outputs of the availability call.
  if (!freeMiB || !totalMiB) return Fail(nullptr, -150, "Invalid memory info pointers");
  *freeMiB = 3000;
  *totalMiB = 8192;
  return 1;
}
#endif

RoddierVkContext* cuda_create_context(int32_t fftSize, int32_t width, int32_t height, int32_t pupilCount,
                                      double wavelengthNm) {
  // Logged before the checks, so a refused creation leaves an entry too.
  Note("create_context");
  Clear(nullptr);
  // Writing the test as !(x > 0) also refuses NaN, which x <= 0 would let through.
  if (fftSize < 2 || width <= 0 || height <= 0 || pupilCount <= 0 || !(wavelengthNm > 0)) {
    Fail(nullptr, -50, "Invalid context dimensions or wavelength");
    return nullptr;
  }
  auto* ctx = new RoddierVkContext;
  ctx->pixels = width * height;
  return ctx;
}

void cuda_destroy_context(RoddierVkContext* ctx) {
  // Null is ignored and is neither logged nor counted.
  if (!ctx) return;
  Note("destroy_context");
  delete ctx;
  ++g_destroyed;
}

#ifndef FAKE_OMIT_SUBSAMPLES
int32_t cuda_set_pixel_subsamples(RoddierVkContext* ctx, int32_t subsamples) {
  Note("set_pixel_subsamples");
  if (subsamples < 1 || subsamples > 8) return Fail(ctx, -140, "Invalid pixel subsample count");
  Clear(ctx);
  return 1;
}
#endif

int32_t cuda_set_pupil_geometry(RoddierVkContext* ctx, const int32_t* gridIndex, const int32_t* bx, const int32_t* by,
                                const double* bu, const double* bv) {
  Note("set_pupil_geometry");
  if (!gridIndex || !bx || !by || !bu || !bv) return Fail(ctx, -60, "Invalid pupil geometry pointers");
  Clear(ctx);
  return 1;
}

int32_t cuda_set_plane_params(RoddierVkContext* ctx, int32_t plane, const double* defocus, const int32_t* off00,
                              const int32_t* off10, const int32_t* off01, const int32_t* off11, const double* fracX,
                              const double* fracY) {
  // The plane becomes part of the log entry, so the log shows in which order the two planes were
  // set.
  Note(plane == 0 ? "set_plane_params 0" : "set_plane_params 1");
  if (!defocus || !off00 || !off10 || !off01 || !off11 || !fracX || !fracY || (plane != 0 && plane != 1))
    return Fail(ctx, -70, "Invalid plane parameters");
  Clear(ctx);
  return 1;
}

int32_t cuda_set_observed_images(RoddierVkContext* ctx, const double* intra, const double* extra) {
  Note("set_observed_images");
  if (!ctx || !intra || !extra) return Fail(ctx, -80, "Invalid observed images");
  Clear(ctx);
  return 1;
}

int32_t cuda_set_active_pixels(RoddierVkContext* ctx, int32_t count, const int32_t* x, const int32_t* y) {
  Note("set_active_pixels");
  if (count <= 0 || !x || !y) return Fail(ctx, -90, "Invalid active pixels");
  Clear(ctx);
  return 1;
}

int32_t cuda_upload_modes(RoddierVkContext* ctx, int32_t modeCount, const double* values) {
  Note("upload_modes");
  if (modeCount <= 0 || !values) return Fail(ctx, -100, "Invalid mode data");
  Clear(ctx);
  return 1;
}

int32_t cuda_set_wavefront(RoddierVkContext* ctx, const double* values) {
  Note("set_wavefront");
  if (!ctx || !values) return Fail(ctx, -110, "Invalid wavefront");
  // Reads width * height values, as fixed at creation, so the caller's array must be at least that
  // long. The values are copied, so the array is free to change afterwards.
  ctx->wavefront.assign(values, values + ctx->pixels);
  Clear(ctx);
  return 1;
}

int32_t cuda_get_wavefront(RoddierVkContext* ctx, double* output) {
  Note("get_wavefront");
  if (!ctx || !output || ctx->wavefront.empty()) return Fail(ctx, -111, "Invalid wavefront output");
  // The added 0.5 marks values that came back through the library: 2.0 set is 2.5 read, so a
  // caller cannot mistake its own input for the result.
  for (size_t i = 0; i < ctx->wavefront.size(); ++i) output[i] = ctx->wavefront[i] + 0.5;
  Clear(ctx);
  return 1;
}

int32_t cuda_evaluate_plane_error(RoddierVkContext* ctx, int32_t plane, double* sse) {
  if (!ctx) return Fail(ctx, -1, "Null CUDA context");
  if (!sse) return Fail(ctx, -12, "Null objective output");
  *sse = plane;
  Clear(ctx);
  return 1;
}

int32_t cuda_evaluate_current(RoddierVkContext* ctx, double* sseIntra, double* sseExtra) {
  if (!ctx) return Fail(ctx, -1, "Null CUDA context");
  if (!sseIntra || !sseExtra) return Fail(ctx, -12, "Null objective output");
  *sseIntra = 1.5;
  *sseExtra = 2.5;
  Clear(ctx);
  return 1;
}

// Echoes its arguments, so the tests see their order.
int32_t cuda_evaluate_trial_offset(RoddierVkContext* ctx, int32_t mode, double* sseIntra, double* sseExtra,
                                   double offset) {
  // Mode 7 with offset 0.25 comes back as 0.25 in sseIntra and 7 in sseExtra. The offset stands
  // last in the signature, after the output pointers.
  if (!ctx) return Fail(ctx, -1, "Null CUDA context");
  if (!sseIntra || !sseExtra || !std::isfinite(offset)) return Fail(ctx, -21, "Invalid trial arguments");
  *sseIntra = offset;
  *sseExtra = mode;
  Clear(ctx);
  return 1;
}

int32_t cuda_apply_mode_offset(RoddierVkContext* ctx, int32_t mode, double offset) {
  if (!ctx) return Fail(ctx, -30, "Context is not ready to apply a mode");
  // Only a negative mode is refused; the number of uploaded modes is not stored, so there is no
  // upper check.
  if (mode < 0 || !std::isfinite(offset)) return Fail(ctx, -31, "Invalid mode offset");
  Clear(ctx);
  return 1;
}

#ifndef FAKE_OMIT_OPTIMIZE
int32_t cuda_optimize(RoddierVkContext* ctx, const TRoddierCudaOptimizeOptions* options,
                      TRoddierCudaOptimizeResult* result) {
  Note("optimize");
  // Both structures state their own size, so a layout that is too short is refused before its
  // fields are used. The sizes are minimums, so longer structures pass.
  if (!ctx || !options || !result || options->Size < 80 || result->Size < 144)
    return Fail(ctx, -120, "Invalid optimizer structures or ABI mismatch");
  // Copied before the option check, so a test can also look at options that were refused for
  // MaxPasses.
  g_lastOptions = *options;
  if (options->MaxPasses <= 0) return Fail(ctx, -122, "Invalid optimizer options");
#ifdef FAKE_OPTIMIZE_FAILS
  // Returns before the result is written, so the caller's structure keeps what it held.
  return Fail(ctx, -124, "Objective increased during optimization");
#endif
  result->Completed = 1;
  result->Passes = 3;
  result->Evaluations = 17;
  result->Improved = 1;
  // Each objective is the sum of its two parts: 3.0 + 1.0 = 4.0 at the start and 0.25 + 0.75 = 1.0
  // at the end.
  result->InitialObjective = 4.0;
  result->FinalObjective = 1.0;
  result->InitialSSEIntra = 3.0;
  result->InitialSSEExtra = 1.0;
  result->FinalSSEIntra = 0.25;
  result->FinalSSEExtra = 0.75;
  Clear(ctx);
  return 1;
}
#endif

int32_t cuda_get_context_memory(RoddierVkContext* ctx, double* contextMiB, double* fftMiB) {
  Note("get_context_memory");
  if (!ctx || !contextMiB || !fftMiB) return Fail(ctx, -151, "Invalid context memory pointers");
  *contextMiB = 12.5;
  *fftMiB = 2.0;
  Clear(ctx);
  return 1;
}

// The multi-plane family answers but builds nothing.
#ifndef FAKE_OMIT_MP_ABI
int32_t mp_get_abi_version(void) { return FAKE_MP_ABI; }
#endif
int32_t mp_get_last_error(MpContext*, char* buffer, int32_t size) {
  if (buffer && size > 0) Copy(buffer, "fake backend: no multi-plane contexts", static_cast<size_t>(size));
  return 1;
}
// No context is ever handed out, so callers see creation fail. Most calls below exist just so that
// their names can be found, and answer 0.
MpContext* mp_create(int32_t, int32_t, const int32_t*, const double*, int32_t, double) { return nullptr; }
void mp_destroy(MpContext*) {}
int32_t mp_set_plane(MpContext*, int32_t, int32_t, int32_t, int32_t, const double*, const double*) { return 0; }
int32_t mp_set_opd(MpContext*, const double*) { return 0; }
#ifndef FAKE_OMIT_MP_FORWARD
int32_t mp_forward(MpContext*, int32_t, double*) { return 0; }
#endif
int32_t mp_adjoint(MpContext*, int32_t, const double*, double*, double*) { return 0; }
int32_t mp_set_modes(MpContext*, int32_t, const double*) { return 0; }
int32_t mp_set_coefficients(MpContext*, const double*, double) { return 0; }
int32_t mp_adjoint_acc(MpContext*, int32_t, const double*, double*, double) { return 0; }
int32_t mp_project(MpContext*, double*) { return 0; }
// A null context gives -1, which is distinct from the precision values 0 and 1.
int32_t mp_get_precision(MpContext* ctx) { return ctx ? 0 : -1; }

int32_t roddier_sor_abi(void) { return FAKE_SOR_ABI; }

#ifndef FAKE_OMIT_SOR_SOLVE
// Success: Output = Source x Scale on the mask, mean over the mask removed.
int32_t roddier_sor_solve(int32_t width, int32_t height, const double* source, const uint8_t* mask,
                          int32_t maxIterations, int32_t checkInterval, double scale, double omega, double tolerance,
                          double* output, int32_t* iterations, double* relativeChange, char* message,
                          int32_t messageSize) {
  // The trap state is noted first, as the division that follows would trap if the caller had left
  // that exception enabled.
  NoteFpu();
  RaiseFlag();
  // The arguments are stored before any variant returns, so they can be read back after a failed
  // call as well.
  g_sorInts[0] = width;
  g_sorInts[1] = height;
  g_sorInts[2] = maxIterations;
  g_sorInts[3] = checkInterval;
  g_sorReals[0] = scale;
  g_sorReals[1] = omega;
  g_sorReals[2] = tolerance;
  if (iterations) *iterations = 0;
  if (relativeChange) *relativeChange = 0;
  if (message && messageSize > 0) message[0] = '\0';
#if defined(FAKE_SOR_FAIL) || defined(FAKE_SOR_FILL_BUFFER)
  (void)source;
  (void)mask;
  (void)output;
#endif
#if defined(FAKE_SOR_FAIL)
  // The reason travels only in the message buffer; the error slots of the context calls are not
  // touched.
  Copy(message, "Disconnected mask: use CPU SOR", static_cast<size_t>(messageSize));
  return 0;
#elif defined(FAKE_SOR_FILL_BUFFER)
  // A reader has to stop at the buffer size, since looking for a terminator would run past the
  // end.
  std::memset(message, 'x', static_cast<size_t>(messageSize));  // no terminator at all
  return 0;
#else
  // Widening before the multiplication keeps a large image from overflowing 32 bits.
  const int64_t n = static_cast<int64_t>(width) * height;
  double sum = 0;
  int64_t inside = 0;
  for (int64_t i = 0; i < n; ++i)
    if (mask[i]) {
      sum += source[i] * scale;
      ++inside;
    }
  // An empty mask gives a mean of 0 and avoids dividing by zero. For values 1 and 3 inside the
  // mask with scale 2, the products are 2 and 6, the mean is 4 and the output is -2 and 2.
  const double mean = inside ? sum / inside : 0;
  // Pixels outside the mask become 0. The iteration count reported next is the given maximum held
  // between 1 and 40: 100 gives 40 and 0 gives 1.
  for (int64_t i = 0; i < n; ++i) output[i] = mask[i] ? source[i] * scale - mean : 0;
  *iterations = maxIterations < 40 ? (maxIterations < 1 ? 1 : maxIterations) : 40;
  *relativeChange = 1.25e-7;
  // The text names FP32 when that precision is in force, so a test can tell from the message which
  // one applied.
  Copy(message, PrecisionInForce() == 1 ? "Vulkan Red-Black SOR FP32" : "Vulkan Red-Black SOR",
       static_cast<size_t>(messageSize));
  return 1;
#endif
}
#endif

// ---- What the tests read back ----------------------------------------------

VANTOR_KESTREL_API int32_t fake_fpu_enabled_at_last_call(void) { return g_fpuEnabledAtCall; }
// The count is never reset, so a test has to compare it before and after.
VANTOR_KESTREL_API int32_t fake_destroyed_contexts(void) { return g_destroyed; }
// Returns the full length of the log without the terminator, even with no buffer or one that is
// too small. A caller can ask for the length first and then pass one byte more.
VANTOR_KESTREL_API int32_t fake_call_log(char* buffer, int32_t size) {
  if (buffer && size > 0) Copy(buffer, g_calls.c_str(), static_cast<size_t>(size));
  return static_cast<int32_t>(g_calls.size());
}
VANTOR_KESTREL_API void fake_clear_call_log(void) { g_calls.clear(); }
// All fields are zero until an optimize call has got past its structure check.
VANTOR_KESTREL_API void fake_last_options(TRoddierCudaOptimizeOptions* out) { *out = g_lastOptions; }
// ints needs room for 4 values (width, height, maximum iterations, check interval) and reals for 3
// (scale, omega, tolerance).
VANTOR_KESTREL_API void fake_last_sor_call(int32_t* ints, double* reals) {
  std::memcpy(ints, g_sorInts, sizeof g_sorInts);
  std::memcpy(reals, g_sorReals, sizeof g_sorReals);
}

}  // extern "C"
