/*
 * Packs and unpacks byte arrays as LZ4 blocks or zlib streams and regroups the bytes of multi-byte
 * samples. The LZ4 encoder finds repeats through a hash table of recent positions and passes each
 * run of literals plus its match to EmitSequence, which reserves room in a growing buffer before
 * writing. The decoder walks the same sequences back, measuring each length against the input and
 * output that remain. Both decoders need the decoded size from the caller and report a mismatch by
 * returning false. No state is kept between calls.
 */
#include "OrvoXisfCodecs.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

// The table has 2^14 = 16384 slots. Another size would change which matches are found, and with
// them the encoded bytes.
constexpr int kHashBits = 14;
// A match offset is stored in two bytes, so 65535 is the farthest a match can reach back.
constexpr std::int64_t kMaxOffset = 65535;

// Built byte by byte, so the value, and the hash made from it, is the same on machines of either
// byte order, and p needs no alignment.
std::uint32_t ReadWord(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Output of the encoder, grown geometrically.
class TBlockWriter {
 public:
  explicit TBlockWriter(std::size_t n) : buffer_(n / 2 + 64) {}
  // Put does not check for room, so a Reserve covering the coming bytes must precede it.
  void Reserve(std::size_t extra) {
    if (size_ + extra > buffer_.size()) buffer_.resize(std::max(2 * buffer_.size() + 16, size_ + extra));
  }
  void Put(std::uint8_t b) { buffer_[size_++] = b; }
  void Put(const std::uint8_t* p, std::size_t n) {
    if (n > 0) std::memcpy(buffer_.data() + size_, p, n);
    size_ += n;
  }
  // Extension of a length: 255 while more than 254 remains, then the rest.
  void PutExtension(std::size_t value) {
    // A value of 300 gives 255, 45. A value of 255 gives 255, 0: the closing byte below 255 is
    // what tells the reader to stop.
    while (value > 254) {
      Put(255);
      value -= 255;
    }
    Put(static_cast<std::uint8_t>(value));
  }
  TByteArray Finish() {
    buffer_.resize(size_);
    return std::move(buffer_);
  }

 private:
  TByteArray buffer_;
  std::size_t size_ = 0;
};

// One sequence: Count literals from Literals, then (MatchLength > 0) a match.
void EmitSequence(TBlockWriter& out, const std::uint8_t* literals, std::size_t count, std::size_t offset,
                  std::size_t matchLength) {
  // Upper bound of one sequence: token, literal extension, literals, two offset bytes, match
  // extension.
  out.Reserve(1 + count / 255 + 1 + count + 2 + matchLength / 255 + 1);
  std::uint8_t token = static_cast<std::uint8_t>((count < 15 ? count : 15) << 4);
  // The low half stores the match length less 4, the shortest match. Length 18 gives 14 and needs
  // no extension; 19 gives 15 followed by an extension of 0.
  if (matchLength > 0) token |= static_cast<std::uint8_t>(matchLength < 19 ? matchLength - 4 : 15);
  out.Put(token);
  if (count >= 15) out.PutExtension(count - 15);
  out.Put(literals, count);
  if (matchLength > 0) {
    out.Put(static_cast<std::uint8_t>(offset & 0xFF));
    out.Put(static_cast<std::uint8_t>(offset >> 8));
    if (matchLength >= 19) out.PutExtension(matchLength - 19);
  }
}

// Adds extension bytes to Length. False when the block ends inside the
// extension or Length passes Limit (checked at every byte, so a long run of
// 255 cannot overflow).
bool ReadExtension(const std::uint8_t* src, std::int64_t& pos, std::int64_t end, std::int64_t& length,
                   std::int64_t limit) {
  for (;;) {
    if (pos >= end) return false;
    // A nibble of 15 followed by the bytes 255 and 20 adds up to 15 + 255 + 20 = 290.
    const std::uint8_t b = src[pos++];
    length += b;
    if (length > limit) return false;
    if (b != 255) return true;
  }
}

}  // namespace

TByteArray LZ4CompressBlock(const TByteArray& source) {
  const std::int64_t n = static_cast<std::int64_t>(source.size());
  const std::uint8_t* src = source.data();
  TBlockWriter out(source.size());
  std::vector<std::int64_t> table(std::size_t{1} << kHashBits, -1);
  std::int64_t anchor = 0, p = 0;
  // A match may start only where at least 12 bytes remain, as the LZ4 block format asks. A shorter
  // source becomes literals alone.
  while (p + 12 <= n) {
    const std::uint32_t v = ReadWord(src + p);
    // The product wraps at 32 bits and its top 14 bits form the index, 0 to 16383.
    const std::uint32_t hash = (v * 2654435761u) >> (32 - kHashBits);
    const std::int64_t c = table[hash];
    // The slot takes the newest position even when the old one is rejected below. Different words
    // can share a slot, hence the comparison of the words themselves.
    table[hash] = p;
    if (c < 0 || p - c > kMaxOffset || ReadWord(src + c) != v) {
      ++p;
      continue;
    }
    // The equal words prove the first 4 bytes. The match may run past p into its own output, which
    // the decoder repeats byte by byte.
    std::int64_t length = 4;
    while (p + length < n - 5 && src[c + length] == src[p + length]) ++length;
    EmitSequence(out, src + anchor, static_cast<std::size_t>(p - anchor), static_cast<std::size_t>(p - c),
                 static_cast<std::size_t>(length));
    p += length;
    anchor = p;
  }
  // The closing sequence carries literals without an offset; matchLength 0 marks that.
  EmitSequence(out, src + anchor, static_cast<std::size_t>(n - anchor), 0, 0);
  return out.Finish();
}

bool LZ4DecompressBlock(const TByteArray& source, std::int64_t start, std::int64_t blockLength,
                        TByteArray& destination, std::int64_t decodedLength) {
  // Lengths are accumulated in 64 bits and bounded at every step.
  if (start < 0 || blockLength <= 0 || decodedLength < 0) return false;
  // Subtracting from the size, rather than adding start and blockLength, cannot overflow.
  if (start > static_cast<std::int64_t>(source.size()) - blockLength) return false;
  if (static_cast<std::int64_t>(destination.size()) < decodedLength)
    destination.resize(static_cast<std::size_t>(decodedLength));
  const std::uint8_t* src = source.data();
  std::uint8_t* dst = destination.data();
  const std::int64_t end = start + blockLength;
  std::int64_t pos = start, out = 0;
  while (pos < end) {
    const std::uint8_t token = src[pos++];
    std::int64_t literals = token >> 4;
    if (literals == 15 && !ReadExtension(src, pos, end, literals, std::min(end - pos, decodedLength - out)))
      return false;
    // Needed after the extension as well: its bytes have moved pos, so less input remains than the
    // limit assumed.
    if (literals > end - pos || literals > decodedLength - out) return false;
    if (literals > 0) std::memcpy(dst + out, src + pos, static_cast<std::size_t>(literals));
    pos += literals;
    out += literals;
    // A block normally ends here, after literals that have no match behind them.
    if (pos >= end) break;

    if (end - pos < 2) return false;
    const std::int64_t offset = src[pos] | src[pos + 1] << 8;
    pos += 2;
    // Offset 0 would copy a byte onto itself, and one beyond out would reach before the start of
    // the output.
    if (offset == 0 || offset > out) return false;
    std::int64_t match = token & 15;
    if (match == 15 && !ReadExtension(src, pos, end, match, decodedLength - out)) return false;
    match += 4;
    if (match > decodedLength - out) return false;
    std::uint8_t* to = dst + out;
    const std::uint8_t* from = to - offset;
    // memcpy needs areas that do not overlap. With offset 1 and match 6, the loop instead writes
    // the last byte six times.
    if (offset >= match) {
      std::memcpy(to, from, static_cast<std::size_t>(match));
    } else {
      // Overlapping: byte by byte repeats the last Offset bytes.
      for (std::int64_t i = 0; i < match; ++i) to[i] = from[i];
    }
    out += match;
  }
  return out == decodedLength;
}

TByteArray ZlibCompressBytes(const TByteArray& source) {
  // compressBound gives the worst case; compress2 then replaces size with the length really
  // written.
  uLongf size = compressBound(static_cast<uLong>(source.size()));
  TByteArray out(size);
  // compress2 writes the zlib format (RFC 1950) in one call.
  if (compress2(out.data(), &size, source.data(), static_cast<uLong>(source.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::bad_alloc();
  out.resize(size);
  return out;
}

bool ZlibDecompressBytes(const TByteArray& source, std::int64_t expectedSize, TByteArray& output) {
  output.assign(static_cast<std::size_t>(std::max<std::int64_t>(expectedSize, 0)), 0);
  // zlib counts available input and output in unsigned int, so larger sizes cannot be passed in
  // one go.
  if (expectedSize < 0 || expectedSize > UINT_MAX || source.size() > UINT_MAX) return false;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<Bytef*>(source.data());
  stream.avail_in = static_cast<uInt>(source.size());
  stream.next_out = output.data();
  stream.avail_out = static_cast<uInt>(expectedSize);
  bool damaged = false;
  while (stream.avail_out > 0) {
    const int rc = inflate(&stream, Z_NO_FLUSH);
    // With output room left, Z_BUF_ERROR means the input ran out. Either break leaves full false
    // unless the output was filled.
    if (rc == Z_STREAM_END || rc == Z_BUF_ERROR) break;  // ended, or no byte came
    if (rc != Z_OK) {
      damaged = true;
      break;
    }
  }
  const bool full = stream.avail_out == 0;
  // A full output does not prove the data sound: let the inflater reach the
  // trailer, whose checksum catches damage that kept the length. Further
  // bytes, if any, are not read.
  if (full && !damaged) {
    std::uint8_t scratch;
    int rc = Z_OK;
    while (rc == Z_OK && stream.avail_in > 0) {
      // Offers one spare byte at a time. If the inflater fills it, the stream holds more than
      // expectedSize bytes, and the loop stops without calling that damage.
      stream.next_out = &scratch;
      stream.avail_out = 1;
      rc = inflate(&stream, Z_NO_FLUSH);
      if (stream.avail_out == 0) break;
    }
    damaged = rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR;
  }
  inflateEnd(&stream);
  return !damaged && full;
}

namespace {

// Shuffle (item-major to byte-major) or its inverse; the bytes that do not
// fill a whole item keep their places.
TByteArray Reorder(const TByteArray& source, int itemSize, bool shuffle) {
  const std::size_t n = source.size();
  if (itemSize <= 1 || n == 0) return source;
  const std::size_t s = static_cast<std::size_t>(itemSize), k = n / s;
  TByteArray out(n);
  std::size_t o = 0;
  // o runs through the byte-major order in both directions. With itemSize 2, the bytes a0 a1 b0 b1
  // c0 c1 t shuffle to a0 b0 c0 a1 b1 c1 t.
  for (std::size_t j = 0; j < s; ++j)
    for (std::size_t i = 0; i < k; ++i, ++o) {
      if (shuffle)
        out[o] = source[i * s + j];
      else
        out[i * s + j] = source[o];
    }
  std::copy(source.begin() + static_cast<std::ptrdiff_t>(k * s), source.end(),
            out.begin() + static_cast<std::ptrdiff_t>(k * s));
  return out;
}

}  // namespace

TByteArray ByteShuffle(const TByteArray& source, int itemSize) { return Reorder(source, itemSize, true); }

TByteArray ByteUnshuffle(const TByteArray& source, int itemSize) { return Reorder(source, itemSize, false); }
