#pragma once
// Steps shared by the mono and the colour FITS reader (not for other callers).
#include <cstdint>
#include <fstream>
#include <string>

inline constexpr int kCardBytes = 80;
inline constexpr std::int64_t kBlockBytes = 2880;
inline constexpr std::int64_t kMaxFitsPixels = 500000000;
inline constexpr std::int64_t kMaxFitsRowBytes = 268435456;  // 256 MiB
inline constexpr const char* kMsgUnexpectedEnd = "Unexpected end of FITS data.";

// Opens for reading; a failure raises EOrvoError with the system's reason.
std::ifstream OpenFitsStream(const std::string& path);
// Bytes from the current position to the end of the file (negative when the
// position lies beyond it).
std::int64_t FitsBytesLeft(std::istream& stream);
std::int64_t FitsBytesPerPixel(std::int32_t bitpix);
// Padding after HeaderBytes of cards up to the end of their 2880-byte block.
inline std::int64_t FitsHeaderPadding(std::int64_t headerBytes) {
  return (kBlockBytes - headerBytes % kBlockBytes) % kBlockBytes;
}
// Raises "The FITS image row is too long for this application." above 256 MiB.
void CheckFitsRowBytes(std::int64_t rowBytes);
// Whole rows in about 1 MiB, at least 1, at most Rows.
std::int64_t FitsRowsPerChunk(std::int64_t rowBytes, std::int64_t rows);
