/*
 * Writes small XISF files to a temporary directory and loads them back, checking samples, metadata
 * and error texts. Many files are assembled as strings: HeaderOf builds the XML, FileOf puts a
 * 16-byte preamble before it and the data block at a fixed offset, and Attached joins both with a
 * matching location attribute. The fixture saves that string under a single path and loads it into
 * one shared image and error text, so repeated loads in a test also show that old results are
 * replaced. Further tests run files from the real writer through the reader, intact or damaged.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>

#include "OrvoText.h"
#include "OrvoXisf.h"
#include "TestSupport.h"

namespace {

// A fixed position lets the location attribute be written before the header's length is known;
// otherwise the digits of the offset would change the offset. Headers must therefore fit below it,
// which FileOf checks.
constexpr std::size_t kBlockAt = 4096;

std::string Bytes(const TByteArray& b) { return std::string(b.begin(), b.end()); }

// Lowest byte first: 258 becomes 02 01 00 00.
std::string Le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A monolithic file: signature, the header, and Block at 4096 (when given).
std::string FileOf(const std::string& header, const std::string& block = "") {
  // The length field counts the XML alone, not the 16 bytes before it: 8 of signature, 4 of length
  // and 4 zeros.
  std::string file = "XISF0100" + Le32(static_cast<std::uint32_t>(header.size())) + std::string(4, '\0') + header;
  if (!block.empty()) {
    // Were the header longer, the resize below would cut it off instead of padding it.
    EXPECT_LE(file.size(), kBlockAt);
    file.resize(kBlockAt, '\0');
    file += block;
  }
  return file;
}

// The header of one image; Attributes go into <Image>, Children inside it.
std::string HeaderOf(const std::string& attributes, const std::string& children = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">"
         "<Image " +
         attributes + ">" + children + "</Image></xisf>";
}

// An image whose data is attached at 4096.
std::string Attached(const std::string& attributes, const std::string& block, const std::string& children = "") {
  return FileOf(HeaderOf(attributes + Format(" location=\"attachment:%d:%d\"", static_cast<int>(kBlockAt),
                                             static_cast<int>(block.size())),
                         children),
                block);
}

class XisfReader : public ::testing::Test {
 protected:
  // Must stay declared before path_, whose initializer calls it; members are initialized in order
  // of declaration.
  TTempDir dir_;
  std::string path_ = dir_.File("image.xisf");
  TXisfImage image_;
  std::string error_;

  bool Load(const std::string& content) {
    WriteWholeFile(path_, content);
    const bool ok = LoadXisf(path_, image_, error_);
    // Holds for each load made through here: the error text is empty exactly when the load
    // succeeds. Since error_ is reused, a successful load after a failed one must clear it.
    EXPECT_EQ(ok, error_.empty()) << error_;
    return ok;
  }
  // The error of a failed load (empty when it loaded).
  std::string ErrorOf(const std::string& content) {
    return Load(content) ? "" : error_;
  }
  std::vector<double> Row(int plane) const {
    // at() throws for a missing plane, which fails the test instead of reading out of range. Only
    // the first row is returned, enough for the images of height 1 used with it.
    const TDoubleImage& p = image_.Planes.at(plane);
    return std::vector<double>(p[0], p[0] + p.Width());
  }
};

TEST_F(XisfReader, RefusesWrongSignatureAndHeaderLength) {
  const std::string good = Attached("geometry=\"1:1:1\" sampleFormat=\"UInt8\"", "x");
  std::string bad = good;
  // Turns the signature into XISF0200, so another version number is refused as well.
  bad[5] = '2';
  EXPECT_EQ(ErrorOf(bad), "not an XISF 1.0 file");
  EXPECT_EQ(ErrorOf("XISF010"), "not an XISF 1.0 file");
  bad = good;
  bad.replace(8, 4, Le32(0));
  EXPECT_EQ(ErrorOf(bad), "damaged XISF header");
  bad = good;
  // One byte more than what follows the 16-byte preamble, the smallest length that leaves the
  // file.
  bad.replace(8, 4, Le32(static_cast<std::uint32_t>(good.size() - 16 + 1)));
  EXPECT_EQ(ErrorOf(bad), "damaged XISF header");
  EXPECT_EQ(ErrorOf("XISF0100"), "damaged XISF header");
  bad = good;
  // The length is now in range, so the padding and the block reach the XML parser, which must
  // reject them. Only the prefix is compared, since the rest is the parser's own wording.
  bad.replace(8, 4, Le32(static_cast<std::uint32_t>(good.size() - 16)));  // the whole rest: still a header
  EXPECT_TRUE(StartsText("XISF header: ", ErrorOf(bad))) << error_;

  EXPECT_EQ(ErrorOf(FileOf("<xisf><Data/></xisf>")), "the XISF file has no image");
  // An Image counts only as a direct child of the root, not when nested inside another element.
  EXPECT_EQ(ErrorOf(FileOf("<xisf><Property><Image/></Property></xisf>")), "the XISF file has no image");
  EXPECT_TRUE(StartsText("XISF header: ", ErrorOf(FileOf("<xisf><Image></xisf>")))) << error_;

  // The file at path_ is the last one written above, with broken XML. It still counts as XISF, so
  // this test does not depend on a header that parses.
  EXPECT_TRUE(IsXisfFile(path_));
  EXPECT_FALSE(IsXisfFile(dir_.File("missing.xisf")));
  EXPECT_FALSE(IsXisfFile(dir_.Path()));
  WriteWholeFile(path_, "XISF0101....");
  EXPECT_FALSE(IsXisfFile(path_));
}

TEST_F(XisfReader, FileErrorsNameTheFileHeaderLoadGivesTheBareMessage) {
  EXPECT_FALSE(LoadXisf(dir_.File("missing.xisf"), image_, error_));
  EXPECT_TRUE(StartsText("missing.xisf: cannot open the file", error_)) << error_;
  EXPECT_FALSE(LoadXisfHeader(dir_.File("missing.xisf"), image_, error_));
  EXPECT_TRUE(StartsText("cannot open the file", error_)) << error_;
  EXPECT_FALSE(LoadXisf(dir_.Path(), image_, error_));
  EXPECT_FALSE(error_.empty());
}

TEST_F(XisfReader, Geometry) {
  // The fields are width, height and channels. 20000 x 20000 x 2 shows that the limit counts
  // channels too. Three times 2000000000 multiplies to 8e27, far beyond 64 bits, so the size check
  // must not rely on a product that can wrap.
  const struct {
    const char* geometry;
    const char* error;
  } cases[] = {
      {"100:50", "image geometry \"100:50\" not supported (2D images only)"},
      {"100:50:1:1", "images with more than 2 dimensions are not supported"},
      {"0:50:1", "bad image geometry"},
      {"10:x:1", "bad image geometry"},
      {"10:10:-1", "bad image geometry"},
      {"30000:20000:1", "image too large (30000 x 20000 x 1)"},
      {"2000000000:2000000000:2000000000", "image too large (2000000000 x 2000000000 x 2000000000)"},
      {"20000:20000:2", "image too large (20000 x 20000 x 2)"},
  };
  for (const auto& c : cases) {
    // The block holds a single byte, yet the geometry error is the one expected, so geometry must
    // be judged before the data length. The header-only load has to give the same text.
    EXPECT_EQ(ErrorOf(Attached(std::string("sampleFormat=\"UInt8\" geometry=\"") + c.geometry + "\"", "x")), c.error);
    EXPECT_FALSE(LoadXisfHeader(path_, image_, error_));
    EXPECT_EQ(error_, c.error);
  }
  EXPECT_EQ(ErrorOf(Attached("geometry=\"1:1:1\" sampleFormat=\"Int8\"", "x")), "unsupported sample format \"Int8\"");
}

TEST_F(XisfReader, SamplesPlanarInterleavedAndByteOrder) {
  // Without pixelStorage the planes follow one another: the first two bytes are plane 0. With
  // "normal" the channels alternate pixel by pixel, so plane 0 gets bytes 0 and 2. The lower-case
  // format name and the blanks around "normal" must be tolerated.
  ASSERT_TRUE(Load(Attached("geometry=\"2:1:2\" sampleFormat=\"uint8\"", "\x0a\x0b\x0c\x0d")));
  EXPECT_EQ(Row(0), (std::vector<double>{10, 11}));
  EXPECT_EQ(Row(1), (std::vector<double>{12, 13}));
  EXPECT_EQ(image_.ColorSpace, "Gray");
  ASSERT_TRUE(Load(Attached("geometry=\"2:1:2\" sampleFormat=\"UInt8\" pixelStorage=\" normal \" colorSpace=\"RGB\"",
                            "\x0a\x0b\x0c\x0d")));
  EXPECT_EQ(Row(0), (std::vector<double>{10, 12}));
  EXPECT_EQ(Row(1), (std::vector<double>{11, 13}));
  EXPECT_EQ(image_.ColorSpace, "RGB");

  // Little-endian is the default: 01 02 reads as 0x0201 = 513, and as 0x0102 = 258 when byteOrder
  // is big.
  ASSERT_TRUE(Load(Attached("geometry=\"1:1:1\" sampleFormat=\"UInt16\"", "\x01\x02")));
  EXPECT_EQ(Row(0), std::vector<double>{513});
  ASSERT_TRUE(Load(Attached("geometry=\"1:1:1\" sampleFormat=\"UInt16\" byteOrder=\"Big\"", "\x01\x02")));
  EXPECT_EQ(Row(0), std::vector<double>{258});
  // The explicit length is needed because the leading zero byte would end a plain C string.
  ASSERT_TRUE(Load(Attached("geometry=\"1:1:1\" sampleFormat=\"UInt32\" byteOrder=\"big\"", std::string("\0\0\1\2", 4))));
  EXPECT_EQ(Row(0), std::vector<double>{258});
  float f = -2.5f;
  std::string fb(4, '\0');
  // Copies the host's own byte order, which matches the default order of the file only on a
  // little-endian machine.
  std::memcpy(fb.data(), &f, 4);
  ASSERT_TRUE(Load(Attached("geometry=\"1:1:1\" sampleFormat=\"Float32\"", fb)));
  EXPECT_EQ(Row(0), std::vector<double>{-2.5});
  double d = 1.0 / 3.0;
  std::string db(8, '\0');
  std::memcpy(db.data(), &d, 8);
  std::string dbBig(db.rbegin(), db.rend());
  // Bytes beyond the last sample are ignored; only a block that is too short is an error.
  ASSERT_TRUE(Load(Attached("geometry=\"1:1:1\" sampleFormat=\"Float64\" byteOrder=\"big\"", dbBig + "extra")));
  EXPECT_EQ(Row(0), std::vector<double>{d});

  EXPECT_EQ(ErrorOf(Attached("geometry=\"2:1:1\" sampleFormat=\"UInt16\"", "abc")), "XISF data block too short");
  EXPECT_EQ(ErrorOf(FileOf(HeaderOf("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"attachment:4096:2\""),
                           "x")),
            "data block outside the file");
  EXPECT_EQ(ErrorOf(FileOf(HeaderOf("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"attachment:-1:1\""),
                           "x")),
            "data block outside the file");
  // Offset plus length would overflow 64 bits, so the bounds check must refuse this without
  // forming a wrapped sum.
  EXPECT_EQ(ErrorOf(FileOf(HeaderOf("geometry=\"1:1:1\" sampleFormat=\"UInt8\" "
                                    "location=\"attachment:9223372036854775807:9223372036854775807\""),
                           "x")),
            "data block outside the file");
}

TEST_F(XisfReader, SaturationLevel) {
  // Integer formats saturate at their type's maximum, whatever bounds says. Float formats take the
  // upper bound, and 0 stands for unknown: no bounds, three fields, an upper bound below the
  // lower, or a comma in the number.
  const struct {
    const char* attributes;
    double level;
  } cases[] = {
      {"sampleFormat=\"UInt8\"", 255},
      {"sampleFormat=\"UInt16\" bounds=\"0:1\"", 65535},
      {"sampleFormat=\"UInt32\"", 4294967295.0},
      {"sampleFormat=\"Float32\" bounds=\"0:1\"", 1},
      {"sampleFormat=\"Float32\"", 0},
      {"sampleFormat=\"Float64\" bounds=\"0:65535.5\"", 65535.5},
      {"sampleFormat=\"Float64\" bounds=\"0:1:2\"", 0},
      {"sampleFormat=\"Float64\" bounds=\"0:-1\"", 0},
      {"sampleFormat=\"Float64\" bounds=\"0:1,5\"", 0},
  };
  for (const auto& c : cases) {
    // Eight bytes cover the widest sample type, so one block serves all the formats.
    WriteWholeFile(path_, Attached(std::string("geometry=\"1:1:1\" ") + c.attributes, std::string(8, '\0')));
    ASSERT_TRUE(LoadXisfHeader(path_, image_, error_)) << error_;
    EXPECT_EQ(image_.SaturationLevel, c.level) << c.attributes;
    EXPECT_TRUE(image_.Planes.empty());
    EXPECT_EQ(image_.Width, 1);
  }
}

TEST_F(XisfReader, Blocks) {
  const std::string geometry = "geometry=\"1000:1:1\" sampleFormat=\"UInt8\"";
  TByteArray raw(1000);
  // The values repeat only every 251 samples, so shifted or swapped data would show up.
  for (int i = 0; i < 1000; ++i) raw[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const TByteArray short999(raw.begin(), raw.begin() + 999);
  // The stream itself is intact but yields 999 bytes where the attribute promises 1000.
  EXPECT_EQ(ErrorOf(Attached(geometry + " compression=\"zlib:1000\"", Bytes(ZlibCompressBytes(short999)))),
            "zlib data damaged");
  ASSERT_TRUE(Load(Attached(geometry + " compression=\"zlib:1000\"", Bytes(ZlibCompressBytes(raw)))));
  EXPECT_EQ(image_.Compression, "zlib:1000");
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(image_.Planes[0][0][i], raw[i]);

  // Shuffled UInt16 samples through LZ4: the reader unshuffles with item size 2.
  const std::string lz4sh = Bytes(LZ4CompressBlock(ByteShuffle(raw, 2)));
  ASSERT_TRUE(Load(Attached("geometry=\"500:1:1\" sampleFormat=\"UInt16\" compression=\"lz4+sh:1000:2\"", lz4sh)));
  // The low byte comes first. The shift binds tighter than the or, so no parentheses are needed.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(image_.Planes[0][0][i], raw[2 * i] | raw[2 * i + 1] << 8);
  // lz4hc differs from lz4 only in how hard the compressor searches. The block format is the same,
  // so the same bytes must decode under either name, in upper case too.
  ASSERT_TRUE(Load(Attached("geometry=\"500:1:1\" sampleFormat=\"UInt16\" compression=\"LZ4HC+SH:1000:2\"", lz4sh)));
  EXPECT_EQ(image_.Planes[0][0][1], raw[2] | raw[3] << 8);
  EXPECT_EQ(ErrorOf(Attached(geometry + " compression=\"lz4:1000\"", lz4sh.substr(0, lz4sh.size() - 1))),
            "LZ4 data damaged");

  // For zstd+sh the message names the codec without its shuffle suffix. 2147483648 is 2^31, one
  // more than a signed 32-bit size can hold.
  const struct {
    const char* compression;
    const char* error;
  } refusals[] = {
      {"zstd:10", "unsupported XISF compression \"zstd\" (zlib, lz4 and lz4hc are read)"},
      {"zstd+sh:10:2", "unsupported XISF compression \"zstd\" (zlib, lz4 and lz4hc are read)"},
      {"zlib", "bad compression \"zlib\""},
      {"zlib:-5", "bad compression size"},
      {"zlib:2147483648", "bad compression size"},
      {"zlib:x", "bad compression size"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(ErrorOf(Attached(geometry + " compression=\"" + r.compression + "\"", "abc")), r.error);

  // Two good sub-blocks of 100 bytes each: 200 of 300 written.
  const TByteArray a(raw.begin(), raw.begin() + 100), b(raw.begin() + 100, raw.begin() + 200);
  const std::string za = Bytes(ZlibCompressBytes(a)), zb = Bytes(ZlibCompressBytes(b));
  // Each pair is compressed size, then decompressed size, with colons between pairs.
  const std::string sub = Format(" subblocks=\"%d,100:%d,100\"", static_cast<int>(za.size()), static_cast<int>(zb.size()));
  EXPECT_EQ(ErrorOf(Attached("geometry=\"300:1:1\" sampleFormat=\"UInt8\" compression=\"zlib:300\"" + sub, za + zb)),
            "decompressed size differs");
  ASSERT_TRUE(Load(Attached("geometry=\"200:1:1\" sampleFormat=\"UInt8\" compression=\"zlib:200\"" + sub, za + zb)));
  // Sample 150 is byte 50 of the second sub-block, so this shows that the output of the second
  // follows that of the first.
  EXPECT_EQ(image_.Planes[0][0][150], raw[150]);
  // One compressed byte too many runs past the attached data, and 100 + 101 = 201 overruns the
  // declared 200. Both must be caught from the sizes, before anything is decompressed into the
  // wrong place.
  const struct {
    std::string subblocks;
    const char* error;
  } subRefusals[] = {
      {"10", "bad subblocks"},
      {Format("%d,100:%d", static_cast<int>(za.size()), static_cast<int>(zb.size())), "bad subblocks"},
      {"-1,100", "bad subblock sizes"},
      {"x,100", "bad subblock sizes"},
      {Format("%d,100:%d,100", static_cast<int>(za.size()), static_cast<int>(zb.size()) + 1), "bad subblock sizes"},
      {Format("%d,100:%d,101", static_cast<int>(za.size()), static_cast<int>(zb.size())), "bad subblock sizes"},
      {"3000000000,100", "XISF sub-blocks of 2^31 bytes or more are not supported"},
  };
  for (const auto& r : subRefusals)
    EXPECT_EQ(ErrorOf(Attached("geometry=\"200:1:1\" sampleFormat=\"UInt8\" compression=\"zlib:200\" subblocks=\"" +
                               r.subblocks + "\"",
                               za + zb)),
              r.error)
        << r.subblocks;
}

TEST_F(XisfReader, InlineAndEmbeddedData) {
  const std::string g = "geometry=\"2:1:1\" sampleFormat=\"UInt8\" ";
  EXPECT_EQ(ErrorOf(FileOf(HeaderOf(g + "location=\"inline\"", "AAA="))), "unsupported data location \"inline\"");
  EXPECT_EQ(ErrorOf(FileOf(HeaderOf(g + "location=\"somewhere:1:2\""))),
            "unsupported data location \"somewhere:1:2\"");
  // Whitespace between hex digits is skipped and both letter cases are read.
  ASSERT_TRUE(Load(FileOf(HeaderOf(g + "location=\"inline:hex\"", " 0a\n0B "))));
  EXPECT_EQ(Row(0), (std::vector<double>{0x0a, 0x0b}));
  ASSERT_TRUE(Load(FileOf(HeaderOf(g + "location=\"inline:hex\"", "0a0Bc"))));  // a lone digit is dropped
  EXPECT_EQ(Row(0), (std::vector<double>{0x0a, 0x0b}));
  // "Man text!" in Base64, broken over lines, around a keyword element.
  ASSERT_TRUE(Load(FileOf(HeaderOf("geometry=\"9:1:1\" sampleFormat=\"UInt8\" location=\"inline:base64\"",
                                   "TWFu\r\n  IHRl<FITSKeyword name=\"A\" value=\"1\"/>\n\teHQh\n"))));
  // The three groups decode to "Man", " te" and "xt!". The text on both sides of the child element
  // is joined, and the keyword inside it is still collected.
  EXPECT_EQ(Row(0), (std::vector<double>{'M', 'a', 'n', ' ', 't', 'e', 'x', 't', '!'}));
  EXPECT_EQ(image_.Keywords, std::vector<std::string>{"A=1"});
  ASSERT_TRUE(Load(FileOf(HeaderOf(g + "location=\"embedded\"", "<data encoding=\"hex\">ff 01</data>"))));
  EXPECT_EQ(Row(0), (std::vector<double>{255, 1}));
  // Without an encoding attribute the data is taken as Base64: /wE= is FF 01.
  ASSERT_TRUE(Load(FileOf(HeaderOf(g + "location=\"embedded\"", "<Data>\n/wE=\n</Data>"))));
  EXPECT_EQ(Row(0), (std::vector<double>{255, 1}));
  EXPECT_EQ(ErrorOf(FileOf(HeaderOf(g + "location=\"embedded\"", "<Date>/wE=</Date>"))),
            "embedded data without <Data>");
}

TEST_F(XisfReader, KeywordsAndBayerPattern) {
  const std::string g = "geometry=\"1:1:1\" sampleFormat=\"UInt8\"";
  ASSERT_TRUE(Load(Attached(g, "x",
                            "<FITSKeyword name=\" object \" value=\" 'O''Neil field ' \" comment=\"c\"/>"
                            "<Property id=\"p\"/><FITSKeyword name=\"BAYERPAT\" value=\"'gbrg'\"/>"
                            "<FITSKeyword name=\"q\" value=\"'\"/><FITSKeyword name=\"e\" value=\"a=b\"/>"
                            "<colorfilterarray pattern=\"bggr\"/><ColorFilterArray pattern=\" rggb \" width=\"2\"/>")));
  // Names are trimmed and put in upper case. Values lose their enclosing quotes, a doubled quote
  // becomes one, and trailing blanks inside the quotes go. A lone quote is no pair and stays.
  EXPECT_EQ(image_.Keywords,
            (std::vector<std::string>{"OBJECT=O'Neil field", "BAYERPAT=gbrg", "Q='", "E=a=b"}));
  EXPECT_EQ(XisfKeyword(image_, "Object"), "O'Neil field");
  // The entry is stored as E=a=b, so the lookup must split at the first equals sign.
  EXPECT_EQ(XisfKeyword(image_, "e"), "a=b");
  EXPECT_EQ(XisfKeyword(image_, "missing"), "");
  // The last filter array element decides, trimmed and in upper case, and it outranks the BAYERPAT
  // keyword. The next load has no such element and falls back to the keyword.
  EXPECT_EQ(image_.BayerPattern, "RGGB");
  ASSERT_TRUE(Load(Attached(g, "x", "<FITSKeyword name=\"BAYERPAT\" value=\"'gbrg'\"/>")));
  EXPECT_EQ(image_.BayerPattern, "GBRG");
  ASSERT_TRUE(Load(Attached(g, "x", "<FITSKeyword name=\"BAYERPAT\" value=\"''\"/>")));
  // The image still held GBRG from the load before, so this also shows that a load resets the
  // pattern.
  EXPECT_EQ(image_.BayerPattern, "");
}

TEST_F(XisfReader, ReadsEveryKindOfFileTheWriterMakes) {
  // Odd and unequal sides expose swapped axes and wrong row lengths.
  const int w = 7, h = 5;
  std::vector<TDoubleImage> planes;
  for (int c = 0; c < 3; ++c) {
    TDoubleImage p(w, h);
    // Column 0 of plane 0 holds -3 and column 1 of plane 1 holds 70000, both outside the UInt16
    // range, to test limiting at each end.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p[y][x] = (c == 0 && x == 0) ? -3.0 : (c == 1 && x == 1) ? 70000.0 : 1000.3 * c + 17.7 * y + 0.1 * x;
    planes.push_back(p);
  }
  const std::vector<std::string> keywords = {"OBJECT=M 42", "EXPTIME=30.5"};
  for (const TXisfSample format : {xsUInt16, xsFloat32})
    for (const TXisfCodec codec : {xcNone, xcZlib, xcLz4, xcLz4Hc})
      for (const bool shuffle : {false, true})
        for (const int channels : {1, 3}) {
          SCOPED_TRACE(Format("format %d codec %d shuffle %d channels %d", static_cast<int>(format),
                              static_cast<int>(codec), static_cast<int>(shuffle), channels));
          TXisfWriteOptions options = DefaultXisfWriteOptions();
          options.SampleFormat = format;
          options.Codec = codec;
          options.Shuffle = shuffle;
          // A Bayer pattern is given only with a single channel, so both a written and an absent
          // pattern are read back.
          options.BayerPattern = channels == 1 ? "GRBG" : "";
          const std::vector<TDoubleImage> written(planes.begin(), planes.begin() + channels);
          WriteXisf(path_, written, options, keywords);
          ASSERT_TRUE(IsXisfFile(path_));
          ASSERT_TRUE(LoadXisf(path_, image_, error_)) << error_;
          EXPECT_EQ(image_.Width, w);
          EXPECT_EQ(image_.Height, h);
          EXPECT_EQ(image_.ChannelCount, channels);
          EXPECT_EQ(image_.SampleFormat, format);
          EXPECT_EQ(image_.BayerPattern, options.BayerPattern);
          EXPECT_EQ(XisfKeyword(image_, "OBJECT"), "M 42");
          EXPECT_EQ(XisfKeyword(image_, "exptime"), "30.5");
          EXPECT_EQ(image_.Compression.empty(), codec == xcNone);
          EXPECT_EQ(image_.SaturationLevel, format == xsUInt16 ? 65535.0 : 1.0);
          ASSERT_EQ(image_.Planes.size(), static_cast<std::size_t>(channels));
          for (int c = 0; c < channels; ++c)
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) {
                const double v = planes[c][y][x];
                // UInt16 values are rounded and limited: 17.7 becomes 18, -3 becomes 0 and 70000
                // becomes 65535. Float32 values only lose precision in the cast. The comparison is
                // exact because none of the codecs is lossy.
                const double expected = format == xsUInt16 ? std::clamp(std::nearbyint(v), 0.0, 65535.0)
                                                           : static_cast<double>(static_cast<float>(v));
                ASSERT_EQ(image_.Planes[c][y][x], expected) << c << " " << x << " " << y;
              }
        }
}

TEST_F(XisfReader, AttachmentsOf2GiBAreRefusedBeforeReading) {
  // A sparse file: the size is there, the bytes are never read.
  const std::string header =
      HeaderOf("geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"attachment:4096:2147483648\"");
  WriteWholeFile(path_, FileOf(header, "x"));
  // Extending the file to cover the whole attachment matters: otherwise the block would lie
  // outside the file and that error would hide the size limit.
  ASSERT_EQ(truncate(path_.c_str(), 4096 + 2147483648LL), 0);
  EXPECT_FALSE(LoadXisf(path_, image_, error_));
  EXPECT_EQ(error_, "XISF data blocks of 2^31 bytes or more are not supported");
}

TEST_F(XisfReader, DamagedFilesFailCleanly) {
  std::vector<TDoubleImage> planes(1, TDoubleImage(16, 8));
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) planes[0][y][x] = x * 100 + y;
  // A fixed seed, and a generator whose sequence the standard defines, make the damage the same on
  // every run.
  std::mt19937 random(5);
  for (const TXisfCodec codec : {xcNone, xcZlib, xcLz4}) {
    TXisfWriteOptions options = DefaultXisfWriteOptions();
    options.SampleFormat = xsUInt16;
    options.Codec = codec;
    options.Shuffle = codec == xcLz4;
    WriteXisf(path_, planes, options, {"OBJECT=x"});
    const std::string good = ReadWholeFile(path_);
    // Cut anywhere in the header and in the block.
    for (std::size_t cut = 0; cut < good.size(); cut += (cut < 1200 || cut >= 4096) ? 29 : 700) {
      WriteWholeFile(path_, good.substr(0, cut));
      EXPECT_FALSE(LoadXisf(path_, image_, error_)) << cut;
      EXPECT_FALSE(error_.empty());
    }
    for (int trial = 0; trial < 100; ++trial) {
      std::string bad = good;
      for (int k = 0; k < 3; ++k) {
        // Odd trials flip bits after the preamble, even ones in the data block. The remainder
        // needs the written file to be longer than 4096 bytes.
        const std::size_t at = trial % 2 ? 16 + random() % 1000 : 4096 + random() % (good.size() - 4096);
        bad[std::min(at, bad.size() - 1)] ^= static_cast<char>(1 << (random() % 8));
      }
      WriteWholeFile(path_, bad);
      // Damage may go unnoticed, for example a changed sample in an uncompressed block, so success
      // is allowed. The image must then agree with its own channel count and width.
      if (LoadXisf(path_, image_, error_)) {
        EXPECT_EQ(image_.Planes.size(), static_cast<std::size_t>(image_.ChannelCount));
        EXPECT_EQ(image_.Planes[0].Width(), image_.Width);
      } else {
        EXPECT_FALSE(error_.empty());
      }
    }
  }
}

TEST_F(XisfReader, EntityExpansionHeaderIsAParseError) {
  std::string dtd = "<!ENTITY e0 \"lollollollol\">";
  // Each entity holds ten references to the one before, so e9 would expand to 10^9 copies of a
  // 12-character string, about 12 GB. The parser has to stop with an error before that.
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  const std::string header = "<?xml version=\"1.0\"?><!DOCTYPE xisf [" + dtd +
                             "]><xisf><Image geometry=\"1:1:1\" sampleFormat=\"UInt8\" location=\"inline:hex\">"
                             "&e9;</Image></xisf>";
  EXPECT_TRUE(StartsText("XISF header: ", ErrorOf(FileOf(header)))) << error_;
}

}  // namespace
