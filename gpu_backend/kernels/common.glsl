// Shared by every kernel: the real and complex types of the two
// precisions (FP32 when compiled with -DFP32) and buffer references with
// scalar layout, reached through device addresses in push constants.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require

#ifdef FP32
#define real float
#define cplx vec2
#else
#define real double
#define cplx dvec2
#endif

layout(buffer_reference, scalar, buffer_reference_align = 4) buffer ComplexBuf {
  cplx v[];
};

cplx cmul(cplx a, cplx b) { return cplx(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }
