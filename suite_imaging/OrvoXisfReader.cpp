/*
 * Reads the first image of an XISF file into planes of doubles, or its description alone. LoadInto
 * sets the path: open the file, parse the XML header, describe the image, fetch its data block,
 * decompress it and convert the samples. The description must come first, because the later steps
 * take the expected byte count and sample format from it. Sizes from the file are checked before
 * the buffers they govern are allocated. Failures travel as exceptions, and the two public loaders
 * turn them into false and an error text.
 */
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "DecodeBudget.h"
#include "OrvoBase64.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "OrvoXisf.h"
#include "OrvoXml.h"

namespace {

constexpr const char* kSignature = "XISF0100";
// Bounds width x height x channels. At 8 bytes a sample this still allows 4e9 bytes, more than an
// int can hold.
constexpr std::int64_t kMaxSamples = 500000000;
constexpr std::int64_t kBlockLimit = std::int64_t{1} << 31;

// A refusal of the format's checks: its message stands alone, without the
// file name that other failures get.
class EXisfRefusal : public EOrvoError {
 public:
  using EOrvoError::EOrvoError;
};

// Use this for faults in the file's content and a plain EOrvoError for failed reads: LoadXisf puts
// the file name before the latter. Control does not come back, so callers can rely on the checked
// condition afterwards.
[[noreturn]] void Refuse(const std::string& message) { throw EXisfRefusal(message); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

class TXisfFile {
 public:
  explicit TXisfFile(const std::string& name) {
    file_ = std::fopen(name.c_str(), "rb");
    if (!file_) throw EOrvoError(std::string("cannot open the file (") + std::strerror(errno) + ")");
    // Asks the open handle, not the name, so the answer concerns the very file being read. Later
    // range checks rely on this size.
    struct stat st {};
    if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) {
      // The destructor does not run when a constructor throws, so the handle is closed here.
      std::fclose(file_);
      throw EOrvoError("not a regular file");
    }
    size_ = st.st_size;
  }
  ~TXisfFile() { std::fclose(file_); }
  // Each object owns its FILE handle; a copy would close it twice.
  TXisfFile(const TXisfFile&) = delete;
  TXisfFile& operator=(const TXisfFile&) = delete;

  std::int64_t Size() const { return size_; }
  // Up to Count bytes from Position; the number read.
  std::size_t ReadAt(std::int64_t position, void* data, std::size_t count) {
    if (fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) throw EOrvoError("cannot read the file");
    const std::size_t got = std::fread(data, 1, count, file_);
    if (got < count && std::ferror(file_)) throw EOrvoError("cannot read the file");
    return got;
  }

 private:
  std::FILE* file_ = nullptr;
  std::int64_t size_ = 0;
};

std::uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

long long Int64Def(const std::string& text, long long fallback) {
  long long v = 0;
  return TryStrToInt64(text, v) ? v : fallback;
}

std::string Attr(const TXmlElement& e, const char* name) { return Trim(e.Attribute(name)); }

int SampleSize(TXisfSample s) {
  switch (s) {
    case xsUInt8: return 1;
    case xsUInt16: return 2;
    case xsUInt32:
    case xsFloat32: return 4;
    case xsFloat64: return 8;
  }
  return 1;
}

struct THeader {
  // Held on the heap so that Image, which points into the tree, stays valid when the header is
  // moved. The header must outlive each use of Image.
  std::unique_ptr<TXmlElement> Root;  // owns the element tree
  const TXmlElement* Image = nullptr;
};

// Signature, header length and XML document of an open file.
THeader ReadHeader(TXisfFile& file) {
  unsigned char head[16] = {};
  const std::size_t got = file.ReadAt(0, head, sizeof head);
  if (got < 8 || std::memcmp(head, kSignature, 8) != 0) Refuse("not an XISF 1.0 file");
  // The length sits in bytes 8 to 11, and the XML starts at byte 16. A file of 12 bytes with a
  // good signature gets length 0 and is refused as damaged.
  const std::int64_t length = got < 16 ? 0 : LittleEndian32(head + 8);
  // Compared with the file size before the string is allocated, as the field could claim up to 4
  // GB.
  if (length == 0 || length > file.Size() - 16) Refuse("damaged XISF header");
  std::string xml(static_cast<std::size_t>(length), '\0');
  if (file.ReadAt(16, xml.data(), xml.size()) != xml.size()) throw EOrvoError("cannot read the XISF header");
  THeader h;
  h.Root = std::make_unique<TXmlElement>();
  std::string parseError;
  if (!OrvoParseXml(xml, *h.Root, parseError)) Refuse("XISF header: " + parseError);
  h.Image = h.Root->FirstChild("Image");
  if (!h.Image) Refuse("the XISF file has no image");
  return h;
}

void DescribeImage(const TXmlElement& e, TXisfImage& image) {
  const std::string geometry = Attr(e, "geometry");
  const std::vector<std::string> parts = SplitString(geometry, ':');
  if (parts.size() < 3) Refuse("image geometry " + Quoted(geometry) + " not supported (2D images only)");
  if (parts.size() > 3) Refuse("images with more than 2 dimensions are not supported");
  // Geometry "6000:4000:3" means 6000 wide, 4000 high and 3 channels. A part that is not a number
  // becomes 0 and fails the test below.
  image.Width = StrToIntDef(parts[0], 0);
  image.Height = StrToIntDef(parts[1], 0);
  image.ChannelCount = StrToIntDef(parts[2], 0);
  if (image.Width < 1 || image.Height < 1 || image.ChannelCount < 1) Refuse("bad image geometry");
  const std::int64_t area = std::int64_t{image.Width} * image.Height;
  // The area is tested first so that the second product cannot overflow: at most 5e8 times 2^31 -
  // 1, about 1.07e18, fits in 64 bits.
  if (area > kMaxSamples || area * image.ChannelCount > kMaxSamples)
    Refuse(Format("image too large (%d x %d x %d)", image.Width, image.Height, image.ChannelCount));

  // The order must match TXisfSample, because the index found is cast to it.
  static const char* const kFormats[] = {"UInt8", "UInt16", "UInt32", "Float32", "Float64"};
  const std::string format = Attr(e, "sampleFormat");
  int found = -1;
  for (int i = 0; i < 5; ++i)
    if (SameText(format, kFormats[i])) found = i;
  if (found < 0) Refuse("unsupported sample format " + Quoted(format));
  image.SampleFormat = static_cast<TXisfSample>(found);

  image.ColorSpace = Attr(e, "colorSpace");
  if (image.ColorSpace.empty()) image.ColorSpace = "Gray";
  image.Compression = Attr(e, "compression");
  switch (image.SampleFormat) {
    case xsUInt8: image.SaturationLevel = 255.0; break;
    case xsUInt16: image.SaturationLevel = 65535.0; break;
    case xsUInt32: image.SaturationLevel = 4294967295.0; break;
    default: {
      // Bounds "0:1" give a saturation level of 1. A missing, malformed or non-positive upper
      // bound leaves 0.
      const std::vector<std::string> bounds = SplitString(Attr(e, "bounds"), ':');
      double high = 0.0;
      if (bounds.size() == 2) high = StrToFloatDef(bounds[1], 0.0);
      image.SaturationLevel = high > 0.0 ? high : 0.0;
    }
  }

  image.Keywords.clear();
  image.BayerPattern.clear();
  for (const TXmlElement& child : e.Children) {
    if (SameText(child.Name, "FITSKeyword")) {
      std::string value = Attr(child, "value");
      // FITS strings stand in single quotes with inner quotes doubled, so 'It''s ' becomes It's.
      // Values that do not start with a quote are kept as they are.
      if (value.size() >= 2 && value[0] == '\'')
        value = Trim(StringReplaceAll(value.substr(1, value.size() - 2), "''", "'"));
      image.Keywords.push_back(UpperCase(Attr(child, "name")) + "=" + value);
    } else if (SameText(child.Name, "ColorFilterArray")) {
      image.BayerPattern = UpperCase(Attr(child, "pattern"));
    }
  }
  // The keyword is a fallback: a pattern from ColorFilterArray wins. This must follow the loop,
  // which fills the keywords it searches.
  if (image.BayerPattern.empty()) image.BayerPattern = UpperCase(XisfKeyword(image, "BAYERPAT"));
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
// Valid for hex digits alone. Setting bit 0x20 turns a capital into a small letter, so 'B' becomes
// 'b' and gives 11.
int HexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

TByteArray DecodeText(const std::string& text, const std::string& encoding) {
  TByteArray out;
  if (SameText(encoding, "hex")) {
    // Holds the first digit of a pair, or -1 when none is waiting. "4F 0a" gives the bytes 4F and
    // 0A; a single digit left at the end is dropped.
    int high = -1;
    for (const char c : text) {
      if (!IsHexDigit(c)) continue;
      if (high < 0) {
        high = HexValue(c);
      } else {
        out.push_back(static_cast<std::uint8_t>(high << 4 | HexValue(c)));
        high = -1;
      }
    }
    return out;
  }
  // Base64 (also without an encoding); the decoder skips line breaks and
  // blanks with every other character outside its alphabet.
  const std::string bytes = OrvoDecodeBase64(text);
  return TByteArray(bytes.begin(), bytes.end());
}

TByteArray FetchBlock(TXisfFile& file, const TXmlElement& e) {
  const std::string location = Attr(e, "location");
  const std::vector<std::string> parts = SplitString(location, ':');
  TByteArray block;
  if (parts.size() >= 3 && SameText(parts[0], "attachment")) {
    // "attachment:4096:1000" means 1000 bytes from file position 4096. Parts that are not numbers
    // become -1 and are refused.
    const long long position = Int64Def(parts[1], -1), size = Int64Def(parts[2], -1);
    // The position is checked before it is subtracted, so the remainder is not negative and no sum
    // can overflow.
    if (position < 0 || size < 0 || position > file.Size() || size > file.Size() - position)
      Refuse("data block outside the file");
    if (size >= kBlockLimit) Refuse("XISF data blocks of 2^31 bytes or more are not supported");
    block.resize(static_cast<std::size_t>(size));
    if (file.ReadAt(position, block.data(), block.size()) != block.size())
      throw EOrvoError("cannot read the XISF data block");
  } else if (parts.size() >= 2 && SameText(parts[0], "inline")) {
    block = DecodeText(e.TextContent(), parts[1]);
  } else if (!parts.empty() && SameText(parts[0], "embedded")) {
    const TXmlElement* data = e.FirstChild("Data");
    if (!data) Refuse("embedded data without <Data>");
    // Embedded data names its encoding on the Data element, whereas inline data names it in the
    // location itself.
    block = DecodeText(data->TextContent(), Attr(*data, "encoding"));
  } else {
    Refuse("unsupported data location " + Quoted(location));
  }
  // Repeats the limit for blocks decoded from text, whose size is known only now.
  if (static_cast<std::int64_t>(block.size()) >= kBlockLimit)
    Refuse("XISF data blocks of 2^31 bytes or more are not supported");
  return block;
}

// The bytes the image's samples take: geometry x channels x sample size.
std::int64_t ImageBytes(const TXisfImage& image) {
  // The first factor is 64 bits wide, which carries the whole product in 64 bits. DescribeImage
  // has already bounded the sample count.
  return std::int64_t{image.Width} * image.Height * image.ChannelCount * SampleSize(image.SampleFormat);
}

std::string CodecName(const std::string& codec) { return codec == "zlib" ? "zlib" : "LZ4"; }

// Every size is checked before the output is allocated: the uncompressed
// size must be the image's, and no sub-block may claim more than its codec
// can expand its bytes to.
TByteArray Decompress(TByteArray block, const TXisfImage& image, const std::string& subblocks) {
  const std::string& compression = image.Compression;
  // The block was passed by value, so uncompressed data is handed on without a copy.
  if (compression.empty()) return block;
  const std::vector<std::string> parts = SplitString(compression, ':');
  if (parts.size() < 2) Refuse("bad compression " + Quoted(compression));
  std::string codec = LowerCase(parts[0]);
  // "zlib+sh:24000000:2" gives the codec zlib with shuffling, 24000000 bytes in total and items of
  // 2 bytes.
  const bool shuffle = EndsText("+sh", codec);
  if (shuffle) codec.resize(codec.size() - 3);
  const long long total = Int64Def(parts[1], -1);
  long long itemSize = parts.size() >= 3 ? Int64Def(parts[2], 1) : 1;
  if (total < 0 || total > 0x7FFFFFFF) Refuse("bad compression size");
  if (codec != "zlib" && codec != "lz4" && codec != "lz4hc")
    Refuse("unsupported XISF compression " + Quoted(codec) + " (zlib, lz4 and lz4hc are read)");
  const std::int64_t imageBytes = ImageBytes(image);
  // This ties the allocation below to the geometry. An image of 100 x 50 x 1 samples of 2 bytes
  // must state 10000.
  if (total != imageBytes)
    Refuse(Format("compression size %d differs from the %d bytes of the image (%d x %d x %d samples of %d bytes)",
                  total, imageBytes, image.Width, image.Height, image.ChannelCount, SampleSize(image.SampleFormat)));

  const std::int64_t blockLength = static_cast<std::int64_t>(block.size());
  std::vector<std::pair<long long, long long>> sizes;
  if (subblocks.empty()) {
    // Without a subblocks attribute the whole block counts as one sub-block.
    sizes.emplace_back(blockLength, total);
  } else {
    // "600,4000:500,6000" describes two sub-blocks: 600 bytes that decode to 4000, then 500 bytes
    // that decode to 6000.
    for (const std::string& sub : SplitString(subblocks, ':')) {
      const std::vector<std::string> pair = SplitString(sub, ',');
      if (pair.size() < 2) Refuse("bad subblocks");
      sizes.emplace_back(Int64Def(pair[0], -1), Int64Def(pair[1], -1));
    }
  }
  const std::uint64_t ratio = codec == "zlib" ? kDeflateMaxRatio : kLz4MaxRatio;
  // The first pass checks the entries and adds them up; decoding waits for the second pass, so a
  // bad last entry is found before any output exists.
  std::int64_t read = 0, written = 0;
  for (const auto& [packed, unpacked] : sizes) {
    if (packed < 0 || unpacked < 0) Refuse("bad subblock sizes");
    if (packed >= kBlockLimit || unpacked >= kBlockLimit)
      Refuse("XISF sub-blocks of 2^31 bytes or more are not supported");
    // read and written stay within blockLength and total, so neither difference is negative. For a
    // total of 10000 with 4000 written, the next entry may claim up to 6000.
    if (packed > blockLength - read || unpacked > total - written) Refuse("bad subblock sizes");
    if (!WithinDecodeBudget(static_cast<std::uint64_t>(unpacked), static_cast<std::uint64_t>(packed), ratio))
      Refuse(Format("%s data of %d bytes cannot decode to %d bytes", CodecName(codec), packed, unpacked));
    read += packed;
    written += unpacked;
  }
  // The unpacked sizes must cover the output completely. Packed bytes left over at the end of the
  // block are ignored.
  if (written != total) Refuse("decompressed size differs");

  TByteArray output(static_cast<std::size_t>(total));
  // The second pass starts again at the front and walks both buffers by the sizes just checked.
  read = written = 0;
  TByteArray part;
  for (const auto& [packed, unpacked] : sizes) {
    if (codec == "zlib") {
      // ZlibDecompressBytes takes a whole array, so the sub-block is copied out first. The LZ4
      // decoder works on a range and needs no copy.
      const TByteArray source(block.begin() + read, block.begin() + read + packed);
      if (!ZlibDecompressBytes(source, unpacked, part)) Refuse("zlib data damaged");
    } else {
      // The LZ4 decoder lengthens its destination but does not shorten it, so clearing gives part
      // exactly the size of this sub-block.
      part.clear();
      if (!LZ4DecompressBlock(block, read, packed, part, unpacked)) Refuse("LZ4 data damaged");
    }
    std::memcpy(output.data() + written, part.data(), static_cast<std::size_t>(unpacked));
    read += packed;
    written += unpacked;
  }
  // Runs once over the joined output, so an item's bytes may come from different sub-blocks.
  if (shuffle) {
    // An item size outside 1 to 2^31 - 1 becomes 1, for which ByteUnshuffle returns the bytes
    // unchanged.
    const int item = itemSize < 1 || itemSize > 0x7FFFFFFF ? 1 : static_cast<int>(itemSize);
    output = ByteUnshuffle(output, item);
  }
  return output;
}

template <class U>
U Load(const std::uint8_t* p, bool bigEndian) {
  U v;
  // Copied rather than read through a cast pointer, since an address inside the byte array need
  // not be aligned for U.
  std::memcpy(&v, p, sizeof v);
  // Swaps when the data's byte order differs from the machine's, whichever of the two is
  // big-endian.
  if (bigEndian != (std::endian::native == std::endian::big)) {
    if constexpr (sizeof(U) == 2) v = __builtin_bswap16(v);
    if constexpr (sizeof(U) == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof(U) == 8) v = __builtin_bswap64(v);
  }
  return v;
}

double SampleAt(const std::uint8_t* p, TXisfSample format, bool bigEndian) {
  switch (format) {
    case xsUInt8: return *p;
    case xsUInt16: return Load<std::uint16_t>(p, bigEndian);
    case xsUInt32: return Load<std::uint32_t>(p, bigEndian);
    // The bytes are put in order as an integer first and then reinterpreted; a numeric conversion
    // would change the value.
    case xsFloat32: return std::bit_cast<float>(Load<std::uint32_t>(p, bigEndian));
    case xsFloat64: return std::bit_cast<double>(Load<std::uint64_t>(p, bigEndian));
  }
  return 0.0;
}

void ConvertSamples(const TByteArray& data, const TXmlElement& e, TXisfImage& image) {
  const int w = image.Width, h = image.Height, channels = image.ChannelCount;
  const std::int64_t s = SampleSize(image.SampleFormat);
  const std::int64_t area = std::int64_t{w} * h;
  // Checked once here, so the loops below need no bounds test. A longer block is accepted and its
  // surplus ignored.
  if (static_cast<std::int64_t>(data.size()) < area * channels * s) Refuse("XISF data block too short");
  // "Normal" stores the channels of a pixel side by side; any other value is read as one plane
  // after another.
  const bool interleaved = SameText(Attr(e, "pixelStorage"), "Normal");
  const bool bigEndian = SameText(Attr(e, "byteOrder"), "big");
  image.Planes.assign(static_cast<std::size_t>(channels), TDoubleImage());
  for (int c = 0; c < channels; ++c) {
    TDoubleImage& plane = image.Planes[static_cast<std::size_t>(c)];
    plane = TDoubleImage(w, h, 0.0);
    // Sample offsets in bytes and in 64 bits: the largest image holds 4e9.
    const std::int64_t step = interleaved ? channels * s : s;
    for (int y = 0; y < h; ++y) {
      // With w = 2, h = 2, 3 channels and s = 2, row 1 of channel 1 starts at (6 + 1) * 2 = 14
      // interleaved, with step 6, or at (4 + 2) * 2 = 12 planar, with step 2.
      const std::int64_t first = interleaved ? (std::int64_t{y} * w * channels + c) * s : (c * area + std::int64_t{y} * w) * s;
      const std::uint8_t* p = data.data() + first;
      double* row = plane[y];
      for (int x = 0; x < w; ++x, p += step) row[x] = SampleAt(p, image.SampleFormat, bigEndian);
    }
  }
}

void LoadInto(const std::string& fileName, TXisfImage& image, bool withPlanes) {
  TXisfFile file(fileName);
  THeader header = ReadHeader(file);
  DescribeImage(*header.Image, image);
  // The header alone is wanted, so the data block is neither located nor read, and faults in it go
  // unnoticed.
  if (!withPlanes) return;
  TByteArray block = FetchBlock(file, *header.Image);
  const TByteArray data = Decompress(std::move(block), image, Attr(*header.Image, "subblocks"));
  ConvertSamples(data, *header.Image, image);
}

}  // namespace

// False also for a file that cannot be opened or has fewer than 8 bytes. The XML behind the
// signature is not examined.
bool IsXisfFile(const std::string& fileName) {
  std::FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) return false;
  char head[8] = {};
  const bool ok = std::fread(head, 1, 8, f) == 8 && std::memcmp(head, kSignature, 8) == 0;
  std::fclose(f);
  return ok;
}

bool LoadXisfHeader(const std::string& fileName, TXisfImage& image, std::string& error) {
  // Clears results of an earlier call. After a failure the image may still hold the fields filled
  // before the fault, so callers should go by the return value.
  image = TXisfImage{};
  error.clear();
  try {
    LoadInto(fileName, image, false);
    return true;
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    // Unlike in LoadXisf, the message stands without the file name for each kind of failure.
    error = e.what();
  }
  return false;
}

bool LoadXisf(const std::string& fileName, TXisfImage& image, std::string& error) {
  image = TXisfImage{};
  error.clear();
  try {
    LoadInto(fileName, image, true);
    return true;
  } catch (const EXisfRefusal& e) {
    // This handler must precede the one for std::exception, which would otherwise catch refusals
    // too and prefix the file name.
    error = e.what();
  } catch (const std::bad_alloc&) {
    error = ExtractFileName(fileName) + ": out of memory";
  } catch (const std::exception& e) {
    error = ExtractFileName(fileName) + ": " + e.what();
  }
  return false;
}

std::string XisfKeyword(const TXisfImage& image, const std::string& name) {
  for (const std::string& k : image.Keywords) {
    const std::size_t eq = k.find('=');
    // Splits at the first "=", so a value may contain more of them: "OBJECT=a=b" gives "a=b" for
    // the name object.
    if (eq != std::string::npos && SameText(std::string_view(k).substr(0, eq), name)) return k.substr(eq + 1);
  }
  return {};
}
