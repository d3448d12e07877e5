/*
 * Writes small XISF files with WriteXisf and checks them down to the byte. A test usually passes
 * the path to ReadWritten, which splits the file into XML header and data block and checks the
 * framing on the way; RawOf then undoes the compression named in the header, and Samples turns the
 * raw bytes into doubles to compare with the source planes. Ramp and Options supply the input.
 * Each test works in a TTempDir of its own, and the last two check what is on disk after a failed
 * write.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <regex>

#include "OrvoXisf.h"
#include "TestSupport.h"

namespace {

// What a written file holds, taken apart by hand.
struct TWritten {
  std::string Header;
  // Byte offset from the start of the file and byte count, both parsed from the location
  // attribute.
  std::int64_t Position = -1, Length = -1;
  std::string Compression;  // empty when absent
  // Still compressed and shuffled as stored; RawOf undoes that.
  TByteArray Block;
  std::size_t FileSize = 0;
};

// Returns the first match in the whole header, with XML entities left escaped. The leading space
// in the pattern keeps a name from matching the tail of a longer one, and "(none)" tells a missing
// attribute from an empty one.
std::string Attribute(const std::string& header, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(header, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "(none)";
  return m[1];
}

TWritten ReadWritten(const std::string& path) {
  const std::string file = ReadWholeFile(path);
  TWritten w;
  w.FileSize = file.size();
  EXPECT_EQ(file.substr(0, 8), "XISF0100");
  std::uint32_t length = 0;
  // The length is copied in host byte order, which fits the little-endian field on a little-endian
  // machine.
  std::memcpy(&length, file.data() + 8, 4);
  EXPECT_EQ(file.substr(12, 4), std::string(4, '\0'));
  w.Header = file.substr(16, length);
  const std::string location = Attribute(w.Header, "location");
  std::smatch m;
  // EXPECT is used because ASSERT cannot return from a function with a result. If the match fails,
  // m[1] is empty and std::stoll throws, which ends the test.
  EXPECT_TRUE(std::regex_match(location, m, std::regex("attachment:(\\d+):(\\d+)"))) << location;
  w.Position = std::stoll(m[1]);
  w.Length = std::stoll(m[2]);
  EXPECT_EQ(w.Position % 4096, 0);
  // Also a condition for the next check, whose padding count would be negative if the block began
  // inside the header.
  EXPECT_GE(w.Position, 16 + static_cast<std::int64_t>(length));
  EXPECT_EQ(file.substr(16 + length, static_cast<std::size_t>(w.Position) - 16 - length),
            std::string(static_cast<std::size_t>(w.Position) - 16 - length, '\0'));
  // The block is the last thing in the file, so ReadWritten can take everything from Position to
  // the end.
  EXPECT_EQ(static_cast<std::int64_t>(file.size()), w.Position + w.Length);
  w.Block.assign(file.begin() + w.Position, file.end());
  // Without the attribute this becomes "(none)", the text RawOf tests for.
  w.Compression = Attribute(w.Header, "compression");
  return w;
}

// The raw samples of a block, undoing its compression with our codecs.
TByteArray RawOf(const TWritten& w) {
  if (w.Compression == "(none)") return w.Block;
  std::smatch m;
  // For "lz4+sh:8:2" the groups are m[1] = lz4, m[2] = +sh, m[3] = 8 (size in bytes after
  // decompression) and m[5] = 2 (bytes per sample).
  EXPECT_TRUE(std::regex_match(w.Compression, m, std::regex("(zlib|lz4|lz4hc)(\\+sh)?:(\\d+)(:(\\d+))?")));
  const std::int64_t size = std::stoll(m[3]);
  TByteArray raw;
  if (m[1] == "zlib")
    EXPECT_TRUE(ZlibDecompressBytes(w.Block, size, raw));
  else
    EXPECT_TRUE(LZ4DecompressBlock(w.Block, 0, static_cast<std::int64_t>(w.Block.size()), raw, size));
  // Shuffling comes before compression when writing, so it is undone last here.
  return m[2].matched ? ByteUnshuffle(raw, std::stoi(m[5])) : raw;
}

// Decodes little-endian samples, UInt16 or else Float32. The raw size must be a multiple of the
// sample size, since the loop reads whole samples.
std::vector<double> Samples(const TByteArray& raw, bool uint16) {
  std::vector<double> v;
  for (std::size_t i = 0; i < raw.size(); i += uint16 ? 2 : 4) {
    if (uint16) {
      // Low byte first: bytes 2, 1 give 2 + 256 = 258.
      v.push_back(raw[i] | raw[i + 1] << 8);
    } else {
      std::uint32_t bits = 0;
      for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(raw[i + b]) << (8 * b);
      v.push_back(std::bit_cast<float>(bits));
    }
  }
  return v;
}

// The offset 0.125 is exact in binary, so ramps with scales such as 0.5, 1 or 2 survive Float32
// unchanged and can be compared without a tolerance.
TDoubleImage Ramp(int w, int h, double scale) {
  TDoubleImage img(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img[y][x] = scale * (x + 3 * y) + 0.125;
  return img;
}

TXisfWriteOptions Options(TXisfSample sample, TXisfCodec codec = xcNone, bool shuffle = false) {
  TXisfWriteOptions o = DefaultXisfWriteOptions();
  o.SampleFormat = sample;
  o.Codec = codec;
  o.Shuffle = shuffle;
  return o;
}

TEST(OrvoXisfWriter, DefaultsWriteOneGrayFloatPlane) {
  const TXisfWriteOptions d = DefaultXisfWriteOptions();
  EXPECT_EQ(d.SampleFormat, xsFloat32);
  EXPECT_EQ(d.Codec, xcNone);
  EXPECT_FALSE(d.Shuffle);
  EXPECT_EQ(d.BayerPattern, "");

  TTempDir dir;
  const TDoubleImage plane = Ramp(100, 100, 0.001);
  WriteXisf(dir.File("a.xisf"), {plane}, d, {});
  const TWritten w = ReadWritten(dir.File("a.xisf"));
  // 4096 bytes up to the data plus 100 * 100 samples of 4 bytes.
  EXPECT_EQ(w.FileSize, 44096u);
  EXPECT_EQ(w.Position, 4096);
  EXPECT_EQ(w.Header,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">\n"
            "<Image geometry=\"100:100:1\" sampleFormat=\"Float32\" colorSpace=\"Gray\" "
            "location=\"attachment:4096:40000\" bounds=\"0:1\">\n"
            "</Image>\n</xisf>\n");
  const std::vector<double> v = Samples(RawOf(w), false);
  ASSERT_EQ(v.size(), 10000u);
  EXPECT_EQ(v[0], static_cast<float>(plane[0][0]));
  // Row-major: row 37, column 52. The cast is needed because multiples of 0.001 are not exact in
  // Float32.
  EXPECT_EQ(v[100 * 37 + 52], static_cast<float>(plane[37][52]));
  EXPECT_FALSE(std::filesystem::exists(dir.File("a.xisf.tmp")));
}

TEST(OrvoXisfWriter, LongHeaderMovesTheData) {
  TTempDir dir;
  std::vector<std::string> keywords;
  for (int i = 0; i < 80; ++i) keywords.push_back("KEY" + std::to_string(i) + " = some value of keyword " + std::to_string(i));
  WriteXisf(dir.File("k.xisf"), {Ramp(8, 4, 1.0)}, Options(xsFloat32), keywords);
  const TWritten w = ReadWritten(dir.File("k.xisf"));
  // Guards the premise: with a shorter header the block would stay at 4096 and the test would
  // prove nothing.
  ASSERT_GT(w.Header.size() + 16, 4096u);
  // Rounds up to the next multiple of 4096: 5000 gives 9095 / 4096 = 2, so 8192, while an exact
  // multiple stays as it is.
  EXPECT_EQ(w.Position, static_cast<std::int64_t>((w.Header.size() + 16 + 4095) / 4096 * 4096));
  EXPECT_NE(w.Header.find("<FITSKeyword name=\"KEY79\" value=\"some value of keyword 79\" comment=\"\"/>\n</Image>"),
            std::string::npos);
  EXPECT_EQ(Samples(RawOf(w), false)[5], 5.125);
}

TEST(OrvoXisfWriter, UInt16RoundsHalvesToEvenAndClamps) {
  TTempDir dir;
  TDoubleImage plane(5, 1, 0.0);
  // In order: clamped to 0, halves going down to 2 and up to 4, clamped to 65535, and NaN stored
  // as 0.
  const double values[] = {-3.0, 2.5, 3.5, 70000.0, std::nan("")};
  for (int x = 0; x < 5; ++x) plane[0][x] = values[x];
  WriteXisf(dir.File("u.xisf"), {plane}, Options(xsUInt16), {});
  const TWritten w = ReadWritten(dir.File("u.xisf"));
  EXPECT_EQ(Attribute(w.Header, "sampleFormat"), "UInt16");
  EXPECT_EQ(Attribute(w.Header, "bounds"), "(none)");
  EXPECT_EQ(Samples(w.Block, true), (std::vector<double>{0, 2, 4, 65535, 0}));
}

TEST(OrvoXisfWriter, KeywordsAreEscaped) {
  TTempDir dir;
  // An entry without "=" is dropped, blanks around name and value are trimmed, and an empty value
  // still gives a keyword.
  WriteXisf(dir.File("e.xisf"), {Ramp(2, 2, 1.0)}, Options(xsFloat32),
            {"NOEQUALS", " OBJECT = M 31 & \"core\" ", "CMP=a<b>c", "EMPTY="});
  const TWritten w = ReadWritten(dir.File("e.xisf"));
  EXPECT_EQ(w.Header.find("NOEQUALS"), std::string::npos);
  // One search text for all three elements also proves their order and that nothing stands between
  // them.
  EXPECT_NE(w.Header.find("<FITSKeyword name=\"OBJECT\" value=\"M 31 &amp; &quot;core&quot;\" comment=\"\"/>\n"
                          "<FITSKeyword name=\"CMP\" value=\"a&lt;b&gt;c\" comment=\"\"/>\n"
                          "<FITSKeyword name=\"EMPTY\" value=\"\" comment=\"\"/>\n</Image>"),
            std::string::npos)
      << w.Header;
}

TEST(OrvoXisfWriter, CompressionTextsAndBlocks) {
  struct Case {
    TXisfSample sample;
    TXisfCodec codec;
    bool shuffle;
    const char* compression;
  };
  // The first number is the uncompressed size: 4 samples of 2 or 4 bytes make 8 or 16. The sample
  // size follows only when shuffled. Without a codec the shuffle option has no effect.
  const Case cases[] = {
      {xsUInt16, xcZlib, true, "zlib+sh:8:2"}, {xsUInt16, xcLz4Hc, false, "lz4hc:8"},
      {xsUInt16, xcLz4, true, "lz4+sh:8:2"},   {xsUInt16, xcNone, true, "(none)"},
      {xsFloat32, xcZlib, false, "zlib:16"},   {xsFloat32, xcLz4, true, "lz4+sh:16:4"},
  };
  TTempDir dir;
  // All four values are exact in both UInt16 and Float32, so one expected list serves every case.
  TDoubleImage plane(2, 2, 0.0);
  plane[0][0] = 258;  // bytes 02 01: a shuffle would change them
  plane[0][1] = 1;
  plane[1][0] = 65535;
  plane[1][1] = 770;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compression);
    WriteXisf(dir.File("c.xisf"), {plane}, Options(c.sample, c.codec, c.shuffle), {});
    const TWritten w = ReadWritten(dir.File("c.xisf"));
    EXPECT_EQ(w.Compression, c.compression);
    const bool uint16 = c.sample == xsUInt16;
    if (c.codec == xcNone) {
      // The unshuffled little-endian bytes: 258 is 2, 1 and 770 is 2, 3.
      EXPECT_EQ(w.Block, (TByteArray{2, 1, 1, 0, 255, 255, 2, 3}));
    }
    EXPECT_EQ(Samples(RawOf(w), uint16), (std::vector<double>{258, 1, 65535, 770}));
  }
  // A larger block really is compressed, and decodes back to the planes.
  const TDoubleImage big = Ramp(300, 200, 1.0);
  for (TXisfCodec codec : {xcZlib, xcLz4, xcLz4Hc}) {
    WriteXisf(dir.File("b.xisf"), {big, big}, Options(xsUInt16, codec, true), {});
    const TWritten w = ReadWritten(dir.File("b.xisf"));
    // Two planes of 300 x 200 samples at 2 bytes are 240000 bytes uncompressed.
    EXPECT_LT(w.Block.size(), 300u * 200 * 2 * 2);
    const std::vector<double> v = Samples(RawOf(w), true);
    ASSERT_EQ(v.size(), 300u * 200 * 2);
    // Skips the 60000 samples of the first plane, then takes row 150, column 299 of the second:
    // 299 + 450 + 0.125 is stored as 749.
    EXPECT_EQ(v[300 * 200 + 299 * 1 + 300 * 150], std::nearbyint(big[150][299]));
  }
}

TEST(OrvoXisfWriter, FormatsColourSpacesAndPattern) {
  TTempDir dir;
  const TDoubleImage p = Ramp(4, 3, 0.5);
  // Float64 is written as Float32, and two planes remain Gray with a channel count of 2. The
  // samples reach 0.5 * (3 + 6) + 0.125 = 4.625.
  WriteXisf(dir.File("f.xisf"), {p, p}, Options(xsFloat64), {});
  TWritten w = ReadWritten(dir.File("f.xisf"));
  EXPECT_EQ(Attribute(w.Header, "sampleFormat"), "Float32");
  EXPECT_EQ(Attribute(w.Header, "bounds"), "(none)");
  EXPECT_EQ(Attribute(w.Header, "colorSpace"), "Gray");
  EXPECT_EQ(Attribute(w.Header, "geometry"), "4:3:2");
  for (TXisfSample s : {xsUInt8, xsUInt32}) {
    WriteXisf(dir.File("f.xisf"), {p}, Options(s), {});
    EXPECT_EQ(Attribute(ReadWritten(dir.File("f.xisf")).Header, "sampleFormat"), "Float32");
  }

  // Larger further planes are cut to the first plane's size.
  TXisfWriteOptions o = Options(xsFloat32);
  o.BayerPattern = "RGGB";
  // Three planes make the image RGB; the 5 x 4 plane is the one that gets cut to 4 x 3.
  WriteXisf(dir.File("rgb.xisf"), {p, Ramp(5, 4, 2.0), p}, o, {"A=1"});
  w = ReadWritten(dir.File("rgb.xisf"));
  EXPECT_EQ(Attribute(w.Header, "colorSpace"), "RGB");
  EXPECT_EQ(Attribute(w.Header, "geometry"), "4:3:3");
  EXPECT_NE(w.Header.find("comment=\"\"/>\n<ColorFilterArray pattern=\"RGGB\" width=\"2\" height=\"2\"/>\n</Image>"),
            std::string::npos);
  const std::vector<double> v = Samples(w.Block, false);
  ASSERT_EQ(v.size(), 36u);
  // Second plane, column 3, row 2: 18.125. Cropping with the wrong row stride would put another
  // sample here.
  EXPECT_EQ(v[12 + 4 * 2 + 3], 2.0 * (3 + 3 * 2) + 0.125);
  EXPECT_EQ(v[24 + 5], p[1][1]);
}

TEST(OrvoXisfWriter, RefusalsWriteNothing) {
  TTempDir dir;
  const std::string path = dir.File("r.xisf");
  ExpectOrvoError([&] { WriteXisf(path, {}, DefaultXisfWriteOptions(), {}); }, "no image planes");
  // One dimension too small is enough for a refusal, and the message counts planes from 1.
  ExpectOrvoError([&] { WriteXisf(path, {Ramp(4, 4, 1.0), Ramp(4, 3, 1.0)}, DefaultXisfWriteOptions(), {}); },
                  "image plane 2 (4 x 3) is smaller than the first plane (4 x 4)");
  ExpectOrvoError([&] { WriteXisf(path, {TDoubleImage()}, DefaultXisfWriteOptions(), {}); },
                  "the first image plane is empty");
  // Not even a ".tmp" file may be left by the refused calls.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(OrvoXisfWriter, FailedWriteKeepsTheOlderFile) {
  TTempDir dir;
  const std::string path = dir.File("old.xisf");
  WriteXisf(path, {Ramp(10, 10, 1.0)}, DefaultXisfWriteOptions(), {});
  const std::string before = ReadWholeFile(path);
  // A directory of that name makes opening the temporary file fail, before the old file is
  // touched.
  std::filesystem::create_directory(path + ".tmp");
  ExpectOrvoError([&] { WriteXisf(path, {Ramp(20, 20, 2.0)}, DefaultXisfWriteOptions(), {}); },
                  "cannot write " + path + ".tmp");
  EXPECT_EQ(ReadWholeFile(path), before);
  // The failed write must not remove what it did not create.
  EXPECT_TRUE(std::filesystem::is_directory(path + ".tmp"));
  // An existing file is replaced as a whole.
  std::filesystem::remove(path + ".tmp");
  WriteXisf(path, {Ramp(20, 20, 2.0)}, DefaultXisfWriteOptions(), {});
  // 20 * 20 samples of 4 bytes are 1600; leftovers of the older file would change the size.
  EXPECT_EQ(ReadWritten(path).FileSize, 4096u + 1600u);
}

}  // namespace
