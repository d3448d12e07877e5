/*
 * Writes a set of image planes as a single-file XISF image with one attached data block. The
 * samples are first flattened to bytes, then optionally shuffled and compressed, because the XML
 * header has to state the stored size and the compression. The header also states where the block
 * starts, so its own length and that position are settled together before anything reaches the
 * disk. Header, padding and block go to a temporary file, which is then committed under the
 * requested name. Every failure detected here is thrown as EOrvoError.
 */
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "OrvoXisf.h"

namespace {

// Exclusive limit, applied to the raw size and again to the stored size: the largest block
// accepted is 2^31 - 1 bytes.
constexpr std::int64_t kBlockLimit = std::int64_t{1} << 31;
constexpr std::int64_t kAlignment = 4096;

// The namespace of the XISF 1.0 standard.
constexpr const char* kXisfNamespace = "http://www.pixinsight.com/xisf";

// The ampersand must be replaced first; otherwise the "&lt;" made from "<" would itself become
// "&amp;lt;".
std::string XmlEscape(const std::string& text) {
  std::string s = StringReplaceAll(text, "&", "&amp;");
  s = StringReplaceAll(s, "<", "&lt;");
  s = StringReplaceAll(s, ">", "&gt;");
  return StringReplaceAll(s, "\"", "&quot;");
}

// NaN and negative samples become 0 and large ones saturate at 65535, so the value is in range
// before it is converted to an integer.
std::uint16_t ToUInt16(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(RoundHalfEvenInt(v));
}

// Planar little-endian samples: channel by channel, rows from the top.
TByteArray RawBlock(const std::vector<TDoubleImage>& planes, int w, int h, bool uint16, std::size_t bytes) {
  // The size must equal planes x w x h x sample size, since the loops write through a bare pointer
  // with no bounds check.
  TByteArray raw(bytes);
  std::uint8_t* out = raw.data();
  for (const TDoubleImage& plane : planes)
    for (int y = 0; y < h; ++y) {
      const double* row = plane[y];
      for (int x = 0; x < w; ++x) {
        if (uint16) {
          const std::uint16_t v = ToUInt16(row[x]);
          *out++ = static_cast<std::uint8_t>(v);
          *out++ = static_cast<std::uint8_t>(v >> 8);
        } else {
          // Shifting the bit pattern puts the low byte first whatever the byte order of the host.
          const std::uint32_t v = std::bit_cast<std::uint32_t>(static_cast<float>(row[x]));
          for (int b = 0; b < 32; b += 8) *out++ = static_cast<std::uint8_t>(v >> b);
        }
      }
    }
  return raw;
}

void WriteWhole(const std::string& temp, const std::string& head, const TByteArray& block) {
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) throw EOrvoError("cannot write " + temp);
  bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size();
  if (ok && !block.empty()) ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
  // Buffered data may only reach the disk on closing, so a full disk can first show up here.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) {
    std::remove(temp.c_str());
    throw EOrvoError("cannot write " + temp);
  }
}

}  // namespace

TXisfWriteOptions DefaultXisfWriteOptions() { return TXisfWriteOptions{}; }

void WriteXisf(const std::string& fileName, const std::vector<TDoubleImage>& planes, const TXisfWriteOptions& options,
               const std::vector<std::string>& keywords) {
  if (planes.empty()) throw EOrvoError("no image planes");
  const int w = ImageWidth(planes[0]), h = ImageHeight(planes[0]);
  const int channels = static_cast<int>(planes.size());
  if (w <= 0 || h <= 0) throw EOrvoError("the first image plane is empty");
  // Only the first plane's area of each further plane is written; a smaller
  // one would be read outside its rows.
  for (int c = 1; c < channels; ++c)
    if (planes[c].Width() < w || planes[c].Height() < h)
      throw EOrvoError(Format("image plane %d (%d x %d) is smaller than the first plane (%d x %d)", c + 1,
                              planes[c].Width(), planes[c].Height(), w, h));

  const bool uint16 = options.SampleFormat == xsUInt16;
  const int sampleSize = uint16 ? 2 : 4;
  // The 64-bit first factor keeps the product from overflowing int. Three planes of 20000 x 10000
  // give 2.4e9 bytes as Float32, which is refused, but 1.2e9 as UInt16, which passes.
  const std::int64_t rawBytes = std::int64_t{channels} * w * h * sampleSize;
  if (rawBytes >= kBlockLimit)
    throw EOrvoError(Format("image too large for one XISF data block (%d x %d x %d samples of %d bytes)", w, h,
                            channels, sampleSize));

  TByteArray block = RawBlock(planes, w, h, uint16, static_cast<std::size_t>(rawBytes));
  std::string compression;
  if (options.Codec != xcNone) {
    if (options.Shuffle) block = ByteShuffle(block, sampleSize);
    block = options.Codec == xcZlib ? ZlibCompressBytes(block) : LZ4CompressBlock(block);
    const char* codec = options.Codec == xcZlib ? "zlib" : options.Codec == xcLz4 ? "lz4" : "lz4hc";
    // Records the uncompressed size, while the location attribute carries the stored one. A 100 x
    // 50 UInt16 plane with shuffled zlib gives "zlib+sh:10000:2".
    compression = options.Shuffle ? Format("%s+sh:%d:%d", codec, rawBytes, sampleSize) : Format("%s:%d", codec, rawBytes);
  }
  // Incompressible data grows a little; positions in the file stay 32-bit.
  if (static_cast<std::int64_t>(block.size()) >= kBlockLimit)
    throw EOrvoError("the compressed XISF data block reaches 2^31 bytes");
  const std::int64_t blockBytes = static_cast<std::int64_t>(block.size());

  std::string keywordLines;
  for (const std::string& k : keywords) {
    // Only the first '=' separates, so "A=B=C" gives name A and value B=C. Entries without one are
    // skipped.
    const std::size_t eq = k.find('=');
    if (eq == std::string::npos) continue;
    keywordLines += "<FITSKeyword name=\"" + XmlEscape(Trim(k.substr(0, eq))) + "\" value=\"" +
                    XmlEscape(Trim(k.substr(eq + 1))) + "\" comment=\"\"/>\n";
  }
  if (!options.BayerPattern.empty())
    keywordLines += "<ColorFilterArray pattern=\"" + XmlEscape(options.BayerPattern) + "\" width=\"2\" height=\"2\"/>\n";

  auto header = [&](std::int64_t position) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += std::string("<xisf version=\"1.0\" xmlns=\"") + kXisfNamespace + "\">\n";
    s += Format("<Image geometry=\"%d:%d:%d\" sampleFormat=\"%s\" colorSpace=\"%s\" location=\"attachment:%d:%d\"", w,
                h, channels, uint16 ? "UInt16" : "Float32", channels >= 3 ? "RGB" : "Gray", position, blockBytes);
    if (options.SampleFormat == xsFloat32) s += " bounds=\"0:1\"";
    if (!compression.empty()) s += " compression=\"" + compression + "\"";
    s += ">\n";
    s += keywordLines;
    s += "</Image>\n</xisf>\n";
    return s;
  };
  // The attachment position is written into the header, so a header that
  // outgrows it is built again with the next multiple of 4096.
  std::int64_t position = kAlignment;
  std::string xml = header(position);
  // The 16 bytes are the signature, the length field and four zero bytes. An XML of 5000 bytes
  // needs 5016, so the position moves from 4096 to 8192. A longer position number can lengthen the
  // XML, hence the repeated test.
  for (int build = 1; build < 4 && static_cast<std::int64_t>(xml.size()) + 16 > position; ++build) {
    position = (static_cast<std::int64_t>(xml.size()) + 16 + kAlignment - 1) / kAlignment * kAlignment;
    xml = header(position);
  }
  const std::int64_t length = static_cast<std::int64_t>(xml.size());
  if (length + 16 > position || length > 0xFFFFFFFFll) throw EOrvoError("the XISF header does not fit");

  std::string head = "XISF0100";
  for (int b = 0; b < 32; b += 8) head += static_cast<char>(static_cast<std::uint32_t>(length) >> b);
  head.append(4, '\0');
  head += xml;
  // Zero padding makes the block start exactly at the stated position: 8192 - 5000 - 16 = 3176
  // bytes in that example.
  head.append(static_cast<std::size_t>(position - length - 16), '\0');

  const std::string temp = fileName + ".tmp";
  // A failed write throws here, before the commit step is given the final name.
  WriteWhole(temp, head, block);
  std::string error;
  if (!OrvoCommitFile(temp, fileName, error)) throw EOrvoError(error);
}
