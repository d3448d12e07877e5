#pragma once
// What a file of N bytes can decode to. Every decoder compares the size a
// header claims with its file before it allocates pixels: a stream never
// expands past its codec's largest ratio, so a file of a few hundred bytes
// cannot make a reader allocate gigabytes.
#include <cstdint>
#include <limits>

// Deflate (zlib, PNG, TIFF): a 258-byte match costs at least two bits, so
// one byte of a stream gives at most 1032 bytes.
inline constexpr std::uint64_t kDeflateMaxRatio = 1032;
// LZ4 blocks: a match grows by at most 255 bytes per extension byte.
inline constexpr std::uint64_t kLz4MaxRatio = 256;
// TIFF LZW: one code of at least 9 bits stands for at most 4096 bytes.
inline constexpr std::uint64_t kLzwMaxRatio = 4096;
// TIFF PackBits: a run of two bytes repeats one byte 128 times.
inline constexpr std::uint64_t kPackBitsMaxRatio = 64;
// BMP run-length data: a code of two bytes paints at most 255 pixels.
inline constexpr std::uint64_t kBmpRlePixelsPerByte = 128;
// Huffman-coded JPEG: every 8 x 8 block of every component costs at least
// one bit, so a byte holds at most 512 pixels.
inline constexpr std::uint64_t kJpegHuffmanPixelsPerByte = 512;
// Arithmetic-coded JPEG can code a flat block in a fraction of a bit; the
// bound stays far below what would exhaust memory.
inline constexpr std::uint64_t kJpegArithmeticPixelsPerByte = 4096;

// Camera RAW sensor data is stored uncompressed or losslessly compressed
// (Huffman codes of at least one bit a pixel); lossy DNG reaches a few bits
// a pixel. 64 pixels a byte leaves room for every camera.
inline constexpr std::uint64_t kCameraRawPixelsPerByte = 64;

// True when Claimed (bytes or pixels) fits into Bytes x Ratio.
inline bool WithinDecodeBudget(std::uint64_t claimed, std::uint64_t bytes, std::uint64_t ratio) {
  if (ratio != 0 && bytes > std::numeric_limits<std::uint64_t>::max() / ratio) return true;
  return claimed <= bytes * ratio;
}
