/* C interface of the GPU compute backend library (libvantor_kestrel, and
 * the CUDA sibling libvantor_cuda with the same exports).
 *
 * Three families, each with its own interface version:
 *   cuda_        DM pair context                    cuda_get_abi_version() == 2
 *   mp_          multi-plane context                mp_get_abi_version()   == 1
 *   roddier_sor_ red-black SOR solve (no context)   roddier_sor_abi()      == 1
 *
 * Status convention: 1 = success, 0 = failure (or a null handle); nothing
 * raises across the boundary. The cuda_ and mp_ families keep a last error
 * per thread and per context; roddier_sor_solve writes its message into the
 * caller's buffer. Arrays are the caller's, read or written during the call
 * only. Integers are 32-bit signed, reals 64-bit IEEE doubles.
 *
 * The program never links the library: it loads it at run time and binds
 * these names (the *_fn typedefs below). Only the library itself defines
 * the functions declared here. */
#ifndef VANTOR_KESTREL_ABI_H
#define VANTOR_KESTREL_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VK_ABI_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define VK_ABI_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#if defined(_WIN32)
#define VANTOR_KESTREL_API __declspec(dllexport)
#else
#define VANTOR_KESTREL_API __attribute__((visibility("default")))
#endif

#define VANTOR_CUDA_ABI_VERSION 2
#define VANTOR_MP_ABI_VERSION 1
#define VANTOR_SOR_ABI_VERSION 1

/* Precision values of cuda_set_precision / cuda_get_precision. */
#define VANTOR_PRECISION_FP64 0
#define VANTOR_PRECISION_FP32 1
/* Bits of cuda_get_precision_support. */
#define VANTOR_PRECISION_SUPPORT_FP64 1
#define VANTOR_PRECISION_SUPPORT_FP32 2

/* Opaque contexts, owned by the caller until the family's destroy call. */
typedef struct RoddierVkContext RoddierVkContext;
typedef struct MpContext MpContext;

/* Options of cuda_optimize: 80 bytes, little-endian, fixed offsets. */
typedef struct TRoddierCudaOptimizeOptions {
  int32_t Size;               /*  0: record size, 80 */
  int32_t Mode;               /*  4: 0 fixed step, 1 adaptive parabolic steps per mode */
  int32_t MaxPasses;          /*  8: > 0 */
  int32_t Reserved0;          /* 12: not read */
  double InitialStep;         /* 16: finite, > 0, >= MinStep */
  double MinStep;             /* 24: finite, > 0 */
  double PlaneRiseTolerance;  /* 32: finite, >= 0 */
  double ImproveTolerance;    /* 40: finite, >= 0 (fixed-step mode) */
  int32_t StagnationLimit;    /* 48: > 0 (fixed-step mode) */
  int32_t Reserved[7];        /* 52: 0 */
} TRoddierCudaOptimizeOptions;

/* Result of cuda_optimize: 144 bytes; the library keeps Size. */
typedef struct TRoddierCudaOptimizeResult {
  int32_t Size;             /*  0: record size, 144 */
  int32_t Completed;        /*  4: 1 when the search ran to its end */
  int32_t Passes;           /*  8 */
  int32_t Evaluations;      /* 12: the first evaluation included */
  int32_t Improved;         /* 16: FinalObjective < InitialObjective * 0.999999999 */
  int32_t Reserved0[3];     /* 20 */
  double InitialObjective;  /* 32: sum of both planes' squared errors */
  double FinalObjective;    /* 40 */
  double InitialSSEIntra;   /* 48 */
  double InitialSSEExtra;   /* 56 */
  double FinalSSEIntra;     /* 64 */
  double FinalSSEExtra;     /* 72 */
  double Reserved[8];       /* 80 */
} TRoddierCudaOptimizeResult;

VK_ABI_STATIC_ASSERT(sizeof(TRoddierCudaOptimizeOptions) == 80, "optimize options must be 80 bytes");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, Mode) == 4, "Mode offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, MaxPasses) == 8, "MaxPasses offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, Reserved0) == 12, "Reserved0 offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, InitialStep) == 16, "InitialStep offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, MinStep) == 24, "MinStep offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, PlaneRiseTolerance) == 32, "PlaneRiseTolerance offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, ImproveTolerance) == 40, "ImproveTolerance offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, StagnationLimit) == 48, "StagnationLimit offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeOptions, Reserved) == 52, "Reserved offset");

VK_ABI_STATIC_ASSERT(sizeof(TRoddierCudaOptimizeResult) == 144, "optimize result must be 144 bytes");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, Completed) == 4, "Completed offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, Passes) == 8, "Passes offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, Evaluations) == 12, "Evaluations offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, Improved) == 16, "Improved offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, Reserved0) == 20, "Reserved0 offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, InitialObjective) == 32, "InitialObjective offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, FinalObjective) == 40, "FinalObjective offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, InitialSSEIntra) == 48, "InitialSSEIntra offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, InitialSSEExtra) == 56, "InitialSSEExtra offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, FinalSSEIntra) == 64, "FinalSSEIntra offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, FinalSSEExtra) == 72, "FinalSSEExtra offset");
VK_ABI_STATIC_ASSERT(offsetof(TRoddierCudaOptimizeResult, Reserved) == 80, "Reserved offset");

/* Plane geometry of mp_set_plane: 15 doubles. */
#define VANTOR_MP_GEOMETRY_COUNT 15

/* ---- cuda_: errors, precision, availability, memory ---------------------- */

/* Code of the context (of the calling thread for null); copies the text,
 * cut to size - 1 characters and terminated; nothing for a null buffer or a
 * size <= 0. */
VANTOR_KESTREL_API int32_t cuda_get_last_error(RoddierVkContext* ctx, char* buffer, int32_t size);
VANTOR_KESTREL_API int32_t cuda_get_abi_version(void);
/* Bit set: 2 (FP32) always, plus 1 with FP64 shaders; 0 without a device. */
VANTOR_KESTREL_API int32_t cuda_get_precision_support(void);
VANTOR_KESTREL_API int32_t cuda_set_precision(int32_t precision);
VANTOR_KESTREL_API int32_t cuda_get_precision(void);
/* Device name + " [Vulkan]" in the buffer, device-local memory in GiB. */
VANTOR_KESTREL_API int32_t cuda_is_available(char* buffer, int32_t size, double* memoryGiB);
/* cuda_is_available, then an 8 x 8 FFT of a unit impulse on the device. */
VANTOR_KESTREL_API int32_t cuda_self_test(char* buffer, int32_t size, double* memoryGiB);
VANTOR_KESTREL_API int32_t cuda_get_memory_info(double* freeMiB, double* totalMiB);

/* ---- cuda_: DM pair context --------------------------------------------- */

VANTOR_KESTREL_API RoddierVkContext* cuda_create_context(int32_t fftSize, int32_t width, int32_t height,
                                                         int32_t pupilCount, double wavelengthNm);
VANTOR_KESTREL_API void cuda_destroy_context(RoddierVkContext* ctx);
VANTOR_KESTREL_API int32_t cuda_set_pixel_subsamples(RoddierVkContext* ctx, int32_t subsamples);
VANTOR_KESTREL_API int32_t cuda_set_pupil_geometry(RoddierVkContext* ctx, const int32_t* gridIndex, const int32_t* bx,
                                                   const int32_t* by, const double* bu, const double* bv);
VANTOR_KESTREL_API int32_t cuda_set_plane_params(RoddierVkContext* ctx, int32_t plane, const double* defocus,
                                                 const int32_t* off00, const int32_t* off10, const int32_t* off01,
                                                 const int32_t* off11, const double* fracX, const double* fracY);
VANTOR_KESTREL_API int32_t cuda_set_observed_images(RoddierVkContext* ctx, const double* intra, const double* extra);
VANTOR_KESTREL_API int32_t cuda_set_active_pixels(RoddierVkContext* ctx, int32_t count, const int32_t* x,
                                                  const int32_t* y);
VANTOR_KESTREL_API int32_t cuda_upload_modes(RoddierVkContext* ctx, int32_t modeCount, const double* values);
VANTOR_KESTREL_API int32_t cuda_set_wavefront(RoddierVkContext* ctx, const double* values);
VANTOR_KESTREL_API int32_t cuda_get_wavefront(RoddierVkContext* ctx, double* output);
VANTOR_KESTREL_API int32_t cuda_evaluate_plane_error(RoddierVkContext* ctx, int32_t plane, double* sse);
VANTOR_KESTREL_API int32_t cuda_evaluate_current(RoddierVkContext* ctx, double* sseIntra, double* sseExtra);
VANTOR_KESTREL_API int32_t cuda_evaluate_trial_offset(RoddierVkContext* ctx, int32_t mode, double* sseIntra,
                                                      double* sseExtra, double offset);
VANTOR_KESTREL_API int32_t cuda_apply_mode_offset(RoddierVkContext* ctx, int32_t mode, double offset);
VANTOR_KESTREL_API int32_t cuda_optimize(RoddierVkContext* ctx, const TRoddierCudaOptimizeOptions* options,
                                         TRoddierCudaOptimizeResult* result);
VANTOR_KESTREL_API int32_t cuda_get_context_memory(RoddierVkContext* ctx, double* contextMiB, double* fftMiB);

/* ---- mp_: multi-plane context ------------------------------------------- */

VANTOR_KESTREL_API int32_t mp_get_abi_version(void);
/* Copies the context's (null: the thread's) text; 1 when there is one. */
VANTOR_KESTREL_API int32_t mp_get_last_error(MpContext* ctx, char* buffer, int32_t size);
VANTOR_KESTREL_API MpContext* mp_create(int32_t n, int32_t points, const int32_t* index, const double* amplitude,
                                        int32_t planes, double wavelengthNm);
VANTOR_KESTREL_API void mp_destroy(MpContext* ctx);
/* geometry: VANTOR_MP_GEOMETRY_COUNT doubles; defocus null keeps the
 * plane's uploaded defocus. */
VANTOR_KESTREL_API int32_t mp_set_plane(MpContext* ctx, int32_t plane, int32_t width, int32_t height,
                                        int32_t subsamples, const double* geometry, const double* defocus);
VANTOR_KESTREL_API int32_t mp_set_opd(MpContext* ctx, const double* opd);
VANTOR_KESTREL_API int32_t mp_forward(MpContext* ctx, int32_t plane, double* image);
VANTOR_KESTREL_API int32_t mp_adjoint(MpContext* ctx, int32_t plane, const double* weights, double* gradient,
                                      double* axisSums);
VANTOR_KESTREL_API int32_t mp_set_modes(MpContext* ctx, int32_t modes, const double* basis);
VANTOR_KESTREL_API int32_t mp_set_coefficients(MpContext* ctx, const double* coefficients, double scale);
VANTOR_KESTREL_API int32_t mp_adjoint_acc(MpContext* ctx, int32_t plane, const double* weights, double* axisSums,
                                          double scale);
VANTOR_KESTREL_API int32_t mp_project(MpContext* ctx, double* values);
/* 0 FP64, 1 FP32, -1 for a null context. */
VANTOR_KESTREL_API int32_t mp_get_precision(MpContext* ctx);

/* ---- roddier_sor_: red-black SOR ---------------------------------------- */

VANTOR_KESTREL_API int32_t roddier_sor_abi(void);
/* Poisson solve with Neumann boundary on the mask (non-zero = inside); the
 * output, sweeps and relative change are written on success only; message:
 * the solver's name on success, the reason on failure. */
VANTOR_KESTREL_API int32_t roddier_sor_solve(int32_t width, int32_t height, const double* source,
                                             const uint8_t* mask, int32_t maxIterations, int32_t checkInterval,
                                             double scale, double omega, double tolerance, double* output,
                                             int32_t* iterations, double* relativeChange, char* message,
                                             int32_t messageSize);

/* ---- Function types for binding by name ---------------------------------- */

typedef int32_t (*cuda_get_last_error_fn)(RoddierVkContext*, char*, int32_t);
typedef int32_t (*cuda_get_abi_version_fn)(void);
typedef int32_t (*cuda_get_precision_support_fn)(void);
typedef int32_t (*cuda_set_precision_fn)(int32_t);
typedef int32_t (*cuda_get_precision_fn)(void);
typedef int32_t (*cuda_is_available_fn)(char*, int32_t, double*);
typedef int32_t (*cuda_self_test_fn)(char*, int32_t, double*);
typedef int32_t (*cuda_get_memory_info_fn)(double*, double*);
typedef RoddierVkContext* (*cuda_create_context_fn)(int32_t, int32_t, int32_t, int32_t, double);
typedef void (*cuda_destroy_context_fn)(RoddierVkContext*);
typedef int32_t (*cuda_set_pixel_subsamples_fn)(RoddierVkContext*, int32_t);
typedef int32_t (*cuda_set_pupil_geometry_fn)(RoddierVkContext*, const int32_t*, const int32_t*, const int32_t*,
                                              const double*, const double*);
typedef int32_t (*cuda_set_plane_params_fn)(RoddierVkContext*, int32_t, const double*, const int32_t*,
                                            const int32_t*, const int32_t*, const int32_t*, const double*,
                                            const double*);
typedef int32_t (*cuda_set_observed_images_fn)(RoddierVkContext*, const double*, const double*);
typedef int32_t (*cuda_set_active_pixels_fn)(RoddierVkContext*, int32_t, const int32_t*, const int32_t*);
typedef int32_t (*cuda_upload_modes_fn)(RoddierVkContext*, int32_t, const double*);
typedef int32_t (*cuda_set_wavefront_fn)(RoddierVkContext*, const double*);
typedef int32_t (*cuda_get_wavefront_fn)(RoddierVkContext*, double*);
typedef int32_t (*cuda_evaluate_plane_error_fn)(RoddierVkContext*, int32_t, double*);
typedef int32_t (*cuda_evaluate_current_fn)(RoddierVkContext*, double*, double*);
typedef int32_t (*cuda_evaluate_trial_offset_fn)(RoddierVkContext*, int32_t, double*, double*, double);
typedef int32_t (*cuda_apply_mode_offset_fn)(RoddierVkContext*, int32_t, double);
typedef int32_t (*cuda_optimize_fn)(RoddierVkContext*, const TRoddierCudaOptimizeOptions*, TRoddierCudaOptimizeResult*);
typedef int32_t (*cuda_get_context_memory_fn)(RoddierVkContext*, double*, double*);

typedef int32_t (*mp_get_abi_version_fn)(void);
typedef int32_t (*mp_get_last_error_fn)(MpContext*, char*, int32_t);
typedef MpContext* (*mp_create_fn)(int32_t, int32_t, const int32_t*, const double*, int32_t, double);
typedef void (*mp_destroy_fn)(MpContext*);
typedef int32_t (*mp_set_plane_fn)(MpContext*, int32_t, int32_t, int32_t, int32_t, const double*, const double*);
typedef int32_t (*mp_set_opd_fn)(MpContext*, const double*);
typedef int32_t (*mp_forward_fn)(MpContext*, int32_t, double*);
typedef int32_t (*mp_adjoint_fn)(MpContext*, int32_t, const double*, double*, double*);
typedef int32_t (*mp_set_modes_fn)(MpContext*, int32_t, const double*);
typedef int32_t (*mp_set_coefficients_fn)(MpContext*, const double*, double);
typedef int32_t (*mp_adjoint_acc_fn)(MpContext*, int32_t, const double*, double*, double);
typedef int32_t (*mp_project_fn)(MpContext*, double*);
typedef int32_t (*mp_get_precision_fn)(MpContext*);

typedef int32_t (*roddier_sor_abi_fn)(void);
typedef int32_t (*roddier_sor_solve_fn)(int32_t, int32_t, const double*, const uint8_t*, int32_t, int32_t, double,
                                        double, double, double*, int32_t*, double*, char*, int32_t);

#ifdef __cplusplus
}
#endif

#endif /* VANTOR_KESTREL_ABI_H */
