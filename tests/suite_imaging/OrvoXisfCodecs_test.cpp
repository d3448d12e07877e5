/*
 * Exercises the LZ4, zlib and byte-shuffle codecs in three ways: fixed byte sequences that pin the
 * format, round trips over generated buffers, and damaged input that must be refused. The LZ4 code
 * is also run against liblz4 in both directions, so an error shared by our compressor and
 * decompressor cannot hide in a round trip. The decompressors are told the decoded size in
 * advance; the tests check that a wrong size is an error and that the output keeps its expected
 * length even then.
 */
#include "OrvoXisfCodecs.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <string>

#include "OrvoTypes.h"

namespace {

TByteArray Bytes(std::initializer_list<int> values) {
  TByteArray b;
  for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
  return b;
}

enum TKind { kRandom, kRepetitive, kZeros, kText };

// The same kind, size and seed give the same bytes, so a failure can be repeated. In the text kind
// the index i * 7 / 5 runs 0, 1, 2, 4, 5, 7, skipping letters, yet the whole still repeats and
// offers matches.
TByteArray Buffer(TKind kind, std::size_t n, std::uint64_t seed) {
  TOrvoRandom r;
  RandomInit(r, seed);
  TByteArray b(n);
  const std::string words = "the quick brown fox jumps over the lazy dog; XISF data block ";
  for (std::size_t i = 0; i < n; ++i) switch (kind) {
      case kRandom:
        b[i] = static_cast<std::uint8_t>(RandomUniform(r) * 256.0);
        break;
      case kRepetitive:  // runs and short periods, with rare noise
        b[i] = RandomUniform(r) < 0.01 ? static_cast<std::uint8_t>(RandomUniform(r) * 256.0)
                                       : static_cast<std::uint8_t>((i / 37) % 5 + (i % 3));
        break;
      case kZeros:
        b[i] = 0;
        break;
      case kText:
        b[i] = static_cast<std::uint8_t>(words[(i * 7 / 5) % words.size()]);
        break;
    }
  return b;
}

TEST(OrvoXisfCodecs, LZ4Vectors) {
  // An empty input still needs one token: no literals and no match.
  EXPECT_EQ(LZ4CompressBlock({}), Bytes({0x00}));
  TByteArray out;
  EXPECT_TRUE(LZ4DecompressBlock(Bytes({0x00}), 0, 1, out, 0));
  EXPECT_TRUE(out.empty());

  const TByteArray eleven = Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  // The high half of the token is the literal count, 11, and the low half is 0. The last sequence
  // of a block ends after its literals, with no offset.
  TByteArray expected = Bytes({0xB0});
  expected.insert(expected.end(), eleven.begin(), eleven.end());
  EXPECT_EQ(LZ4CompressBlock(eleven), expected);

  // Token 0x1A means one literal and a match of 10 + 4 = 14 bytes. Offset 1 makes the match
  // overlap its own output, repeating the zero. Token 0x50 adds the five closing literals that the
  // format demands: 1 + 14 + 5 = 20.
  EXPECT_EQ(LZ4CompressBlock(TByteArray(20, 0)), Bytes({0x1A, 0x00, 0x01, 0x00, 0x50, 0, 0, 0, 0, 0}));
}

TEST(OrvoXisfCodecs, LZ4AgreesWithLiblz4) {
  // 12 and 13 surround the shortest input in which the format allows a match, and 65536 + 7 goes
  // beyond the largest offset that two bytes can hold.
  const std::size_t sizes[] = {0, 1, 5, 11, 12, 13, 17, 100, 4096, 65536 + 7, 300000, 1 << 20};
  for (TKind kind : {kRandom, kRepetitive, kZeros, kText})
    for (std::size_t n : sizes) {
      SCOPED_TRACE("kind " + std::to_string(kind) + ", " + std::to_string(n) + " bytes");
      const TByteArray src = Buffer(kind, n, n + 17 * kind);
      const TByteArray block = LZ4CompressBlock(src);
      TByteArray ours;
      ASSERT_TRUE(LZ4DecompressBlock(block, 0, static_cast<std::int64_t>(block.size()), ours, static_cast<std::int64_t>(n)));
      EXPECT_TRUE(ours == src);

      // The spare byte keeps data() from being null when n is 0; it is dropped before the
      // comparison.
      TByteArray theirs(n + 1);
      EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(theirs.data()),
                                    static_cast<int>(block.size()), static_cast<int>(n)),
                static_cast<int>(n));
      theirs.resize(n);
      EXPECT_TRUE(theirs == src);

      // Blocks made by liblz4, plain and high-compression, decode with ours.
      for (bool hc : {false, true}) {
        TByteArray lz(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n))) + 1);
        const char* s = reinterpret_cast<const char*>(src.data());
        char* d = reinterpret_cast<char*>(lz.data());
        const int len = hc ? LZ4_compress_HC(s, d, static_cast<int>(n), static_cast<int>(lz.size()), 9)
                           : LZ4_compress_default(s, d, static_cast<int>(n), static_cast<int>(lz.size()));
        ASSERT_GT(len, 0);
        TByteArray decoded;
        // lz is larger than the block, so the length that liblz4 returned must be passed, not the
        // vector's size.
        ASSERT_TRUE(LZ4DecompressBlock(lz, 0, len, decoded, static_cast<std::int64_t>(n))) << "hc " << hc;
        EXPECT_TRUE(decoded == src) << "hc " << hc;
      }
    }
  // Repetitive data does compress.
  EXPECT_LT(LZ4CompressBlock(Buffer(kRepetitive, 1 << 20, 3)).size(), std::size_t{1} << 18);
}

TEST(OrvoXisfCodecs, LZ4BlockInsideALargerSourceAndDestination) {
  const TByteArray src = Buffer(kText, 5000, 1);
  const TByteArray block = LZ4CompressBlock(src);
  TByteArray framed = Bytes({9, 9, 9});
  framed.insert(framed.end(), block.begin(), block.end());
  framed.push_back(7);
  // The destination is longer than the decoded data. It must keep its size, and the filler just
  // past byte 5000 must survive.
  TByteArray out(6000, 0xEE);
  ASSERT_TRUE(LZ4DecompressBlock(framed, 3, static_cast<std::int64_t>(block.size()), out, 5000));
  ASSERT_EQ(out.size(), 6000u);
  EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin()));
  EXPECT_EQ(out[5000], 0xEE);
  // A block that would run past the source is refused.
  EXPECT_FALSE(LZ4DecompressBlock(framed, 3, static_cast<std::int64_t>(block.size()) + 2, out, 5000));
}

TEST(OrvoXisfCodecs, LZ4RefusesDamagedBlocks) {
  const TByteArray valid = LZ4CompressBlock(TByteArray(20, 0));
  struct Case {
    const char* what;
    TByteArray block;
    std::int64_t decoded;
  };
  // In the first case one literal has been written when the offset asks to go back two bytes. The
  // last case differs from a valid empty block, which still has its zero token.
  const Case cases[] = {
      {"offset before the output", Bytes({0x10, 'a', 0x02, 0x00}), 5},
      {"offset 0", Bytes({0x10, 'a', 0x00, 0x00}), 5},
      {"cut inside the literal extension", Bytes({0xF0, 255, 255}), 600},
      {"cut inside the match extension", Bytes({0x1F, 'a', 0x01, 0x00, 255}), 600},
      {"cut inside the offset", Bytes({0x10, 'a', 0x01}), 5},
      {"literals past the block", Bytes({0x30, 'a', 'b'}), 3},
      {"decodes to fewer bytes", valid, 21},
      {"decodes to more bytes", valid, 19},
      {"empty block", TByteArray{}, 0},
  };
  for (const Case& c : cases) {
    TByteArray out;
    EXPECT_FALSE(LZ4DecompressBlock(c.block, 0, static_cast<std::int64_t>(c.block.size()), out, c.decoded)) << c.what;
    EXPECT_EQ(static_cast<std::int64_t>(out.size()), c.decoded) << c.what;
  }
  TByteArray out;
  EXPECT_FALSE(LZ4DecompressBlock(valid, -1, 10, out, 20));
}

// About 8 MB of 255 extension bytes: summed in 32 bits the count would wrap
// negative and pass the bounds checks.
TEST(OrvoXisfCodecs, LZ4LongExtensionRunCannotWrap) {
  // The literal count comes to 15 + 8388608 * 255 + 10 = 2139095065. Added to the read position of
  // 8388610 it passes 2^31 - 1.
  const std::size_t run = 8u << 20;
  for (bool match : {false, true}) {
    TByteArray block = match ? Bytes({0x1F, 'a', 0x01, 0x00}) : Bytes({0xF0});
    block.insert(block.end(), run, 255);
    // A byte below 255 ends the run, so the length itself is complete and only its size can be the
    // reason for refusal.
    block.push_back(10);
    block.insert(block.end(), 64, 'z');
    TByteArray out(16, 0);
    EXPECT_FALSE(LZ4DecompressBlock(block, 0, static_cast<std::int64_t>(block.size()), out, 16)) << match;
    EXPECT_EQ(out.size(), 16u);
  }
}

TEST(OrvoXisfCodecs, Zlib) {
  const TByteArray src = Buffer(kText, 100000, 5);
  const TByteArray z = ZlibCompressBytes(src);
  ASSERT_GE(z.size(), 2u);
  EXPECT_EQ(z[0], 0x78);  // zlib header, not raw deflate
  // The two header bytes, read as a big-endian number, must be a multiple of 31.
  EXPECT_EQ((z[0] * 256 + z[1]) % 31, 0);
  TByteArray out;
  EXPECT_TRUE(ZlibDecompressBytes(z, 100000, out));
  EXPECT_TRUE(out == src);
  EXPECT_FALSE(ZlibDecompressBytes(z, 100001, out));
  EXPECT_EQ(out.size(), 100001u);
  EXPECT_TRUE(ZlibDecompressBytes(z, 10, out));  // the bytes beyond are not read
  EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin()));

  // Damage that keeps the length shows in the trailer's checksum.
  TByteArray damaged = z;
  damaged.back() ^= 0x01;
  EXPECT_FALSE(ZlibDecompressBytes(damaged, 100000, out));
  damaged = z;
  // Byte 2 is the first after the header, so this damages the deflate stream itself.
  damaged[2] ^= 0xFF;
  EXPECT_FALSE(ZlibDecompressBytes(damaged, 100000, out));
  EXPECT_FALSE(ZlibDecompressBytes(TByteArray(z.begin(), z.begin() + 100), 100000, out));
  EXPECT_FALSE(ZlibDecompressBytes(Bytes({1, 2, 3}), 3, out));

  const TByteArray empty = ZlibCompressBytes({});
  EXPECT_TRUE(ZlibDecompressBytes(empty, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(OrvoXisfCodecs, ByteShuffle) {
  const TByteArray src = Bytes({1, 2, 3, 4, 5, 6, 7});
  const TByteArray shuffled = ByteShuffle(src, 2);
  // Three whole items give their first bytes 1, 3, 5, then their second bytes 2, 4, 6. The odd
  // byte 7 stays at the end.
  EXPECT_EQ(shuffled, Bytes({1, 3, 5, 2, 4, 6, 7}));
  EXPECT_EQ(ByteUnshuffle(shuffled, 2), src);
  const TByteArray eight = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(ByteShuffle(eight, 4), Bytes({1, 5, 2, 6, 3, 7, 4, 8}));
  EXPECT_EQ(ByteUnshuffle(ByteShuffle(eight, 4), 4), eight);
  EXPECT_EQ(ByteShuffle(src, 4), src);  // one whole item and three left over
  // An item size of 1 or less means no shuffling, so the data comes back unchanged.
  for (int s : {1, 0, -3}) {
    EXPECT_EQ(ByteShuffle(src, s), src);
    EXPECT_EQ(ByteUnshuffle(src, s), src);
  }
  EXPECT_EQ(ByteShuffle(src, 8), src);  // no whole item
  EXPECT_TRUE(ByteShuffle({}, 2).empty());
}

}  // namespace
