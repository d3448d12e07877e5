#pragma once
// The Poisson solve of the SOR road on the GPU backend library: the
// library's red-black SOR (roddier_sor_abi / roddier_sor_solve), bound by
// name on the loaded backend library and kept for as long as that library
// stays loaded.
#include <cstdint>
#include <string>

// Source, Mask and Output are flat row-major arrays of Width x Height
// elements (mask: non-zero = inside). True when the library solved the
// problem: Output, Iterations and RelativeChange are then the library's and
// Message its solver name. False leaves Output untouched and gives the
// reason in Message; the caller then solves on the CPU.
bool TryCudaSOR(std::int32_t width, std::int32_t height, const double* source, const std::uint8_t* mask,
                std::int32_t maxIterations, std::int32_t checkInterval, double scale, double omega, double tolerance,
                double* output, std::int32_t& iterations, double& relativeChange, std::string& message);

// "CUDA", "Vulkan" or "CPU".
std::string GpuSORBackendName();
// "FP64", "FP32", "FP32ACC" or "FP32NAIVE".
std::string GpuSORPrecisionName();

// Module end: forgets the binding (before the backend library is unloaded).
void RoddierCudaSORFinalize();
