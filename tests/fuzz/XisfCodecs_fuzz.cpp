// The XISF block codecs on any bytes: decoding stays inside its buffers and
// reports damage by its result, and what the encoders and the shuffle write
// comes back as it was.
#include <cstdlib>

#include "OrvoXisfCodecs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  // Four bytes of parameters, then the data.
  const int item = data[0] % 9;
  const std::int64_t decoded = data[1] | (data[2] << 8);
  const std::int64_t start = data[3] % 8;
  const TByteArray bytes(data + 4, data + size);

  TByteArray out;
  const std::int64_t length = static_cast<std::int64_t>(bytes.size()) - start;
  if (LZ4DecompressBlock(bytes, start, length, out, decoded) && out.size() < static_cast<std::size_t>(decoded))
    std::abort();
  ZlibDecompressBytes(bytes, decoded, out);
  if (out.size() != static_cast<std::size_t>(decoded)) std::abort();

  const TByteArray lz4 = LZ4CompressBlock(bytes);
  TByteArray back;
  if (!LZ4DecompressBlock(lz4, 0, static_cast<std::int64_t>(lz4.size()), back, static_cast<std::int64_t>(bytes.size())) ||
      back != bytes)
    std::abort();
  const TByteArray zlib = ZlibCompressBytes(bytes);
  if (!ZlibDecompressBytes(zlib, static_cast<std::int64_t>(bytes.size()), back) || back != bytes) std::abort();
  if (ByteUnshuffle(ByteShuffle(bytes, item), item) != bytes) std::abort();
  return 0;
}
