#pragma once
// Block codecs of XISF data blocks: an LZ4 block encoder and decoder of our
// own (the encoder's output is fixed byte for byte), zlib (RFC 1950 format)
// and the XISF byte shuffle. Pure functions; any thread.
#include <cstdint>
#include <vector>

using TByteArray = std::vector<std::uint8_t>;

// One LZ4 block (greedy, one hash probe per position, 16384 entries); the
// last 5 bytes are always literals. An empty source gives the byte 00.
TByteArray LZ4CompressBlock(const TByteArray& source);

// Decodes Source[Start .. Start + BlockLength - 1] into Destination[0 ..]
// (lengthened to DecodedLength when shorter; a longer one keeps its length).
// True exactly when the block decodes to DecodedLength bytes. Every length is
// checked before anything is copied, so damaged data never writes past
// DecodedLength or reads past the block.
bool LZ4DecompressBlock(const TByteArray& source, std::int64_t start, std::int64_t blockLength,
                        TByteArray& destination, std::int64_t decodedLength);

// zlib stream (header and trailer) at the default level.
TByteArray ZlibCompressBytes(const TByteArray& source);
// Output becomes ExpectedSize bytes (also on failure); true when exactly that
// many were inflated (bytes beyond are not read); false on damaged data.
bool ZlibDecompressBytes(const TByteArray& source, std::int64_t expectedSize, TByteArray& output);

// Byte 0 of every ItemSize-byte item, then byte 1, ...; the bytes that do not
// fill a whole item stay at the end. Item sizes below 2 copy.
TByteArray ByteShuffle(const TByteArray& source, int itemSize);
TByteArray ByteUnshuffle(const TByteArray& source, int itemSize);
