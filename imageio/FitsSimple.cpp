/*
 * Reads the primary image of a FITS file into doubles and supplies the card, byte-order and row
 * steps that the colour reader shares. A load opens the stream, reads cards up to END, checks the
 * claimed size against the limits and the bytes left, then converts rows in chunks, zeroes blank
 * pixels and flips the rows if needed. The stream position is shared state: ReadFitsHeader leaves
 * it on the first data byte and ReadFitsRows goes on from there. TFitsHeader carries the format
 * and scaling from step to step.
 */
#include "FitsSimple.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "FitsSimpleInternal.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierCore.h"

namespace {

// Target size of one read. It is not a hard cap, because a single longer row is still read whole.
constexpr std::int64_t kChunkBytes = 1048576;

const char* const kMsgNoHeader = "The file does not contain a supported FITS header or image data.";
const char* const kMsgNot2D = "The FITS file does not contain a 2D image (NAXIS < 2).";
const char* const kMsgTooLarge = "The FITS image is too large for this application.";

// The LoadBE functions build values by shifting, so they give the same result on either host order
// and need no aligned pointer. Bytes 01 02 give 258.
std::uint16_t LoadBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t LoadBE32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift, so a top byte of 128 or more does not land
  // in the sign bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
std::uint64_t LoadBE64(const std::uint8_t* p) { return (std::uint64_t{LoadBE32(p)} << 32) | LoadBE32(p + 4); }

// The one scaling expression of pixels and blank level alike. This file is
// compiled with -ffp-contract=off, so no fused multiply-add can round one
// of them differently from the other.
double FitsScaledValue(double raw, double bscale, double bzero) { return raw * bscale + bzero; }

// Writes value only on success, so a malformed card leaves the header field at its default or at
// what an earlier card set.
bool TryParseFitsInt(const std::string& text, std::int32_t& value) {
  int v = 0;
  if (!TryStrToInt(text, v)) return false;
  value = v;
  return true;
}

}  // namespace

// --- shared internals --------------------------------------------------

std::ifstream OpenFitsStream(const std::string& path) {
  // Opened for reading only; POSIX takes no locks, so others may read and write.
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) {
    // errno is saved at once, before building the message can run library calls that change it.
    const int err = errno;
    throw EOrvoError("Cannot open file \"" + path + "\": " + (err ? std::strerror(err) : "unknown error"));
  }
  return stream;
}

// Counts the bytes from the read position to the end and puts the position back. A position past
// the end gives a negative count, which fails the callers' size comparisons as it should.
std::int64_t FitsBytesLeft(std::istream& stream) {
  // An earlier short read leaves the fail bit set, and with it tellg would return -1 and seekg
  // would do nothing.
  stream.clear();
  const std::streamoff pos = stream.tellg();
  stream.seekg(0, std::ios::end);
  const std::streamoff end = stream.tellg();
  stream.seekg(pos, std::ios::beg);
  if (pos < 0 || end < 0) return 0;
  return static_cast<std::int64_t>(end) - static_cast<std::int64_t>(pos);
}

// The sign of BITPIX only marks floating point, so -32 and 32 both take 4 bytes.
std::int64_t FitsBytesPerPixel(std::int32_t bitpix) { return std::abs(bitpix) / 8; }

// Must run before pixels are allocated. The chunk buffer holds at least one whole row, so this
// limit also bounds that buffer when a row exceeds kChunkBytes.
void CheckFitsRowBytes(std::int64_t rowBytes) {
  if (rowBytes > kMaxFitsRowBytes) throw EOrvoError("The FITS image row is too long for this application.");
}

// Whole rows that fit one chunk, at least 1 and otherwise no more than the image has. A row of
// 4000 16-bit pixels takes 8000 bytes, so 1048576 / 8000 gives 131 rows; a row of two megabytes
// gives 0, raised to 1.
std::int64_t FitsRowsPerChunk(std::int64_t rowBytes, std::int64_t rows) {
  std::int64_t n = rowBytes > 0 ? kChunkBytes / rowBytes : 1;
  return std::max<std::int64_t>(1, std::min(n, rows));
}

// --- byte order ----------------------------------------------------------

std::uint16_t SwapBytes16(std::uint16_t value) { return static_cast<std::uint16_t>((value >> 8) | (value << 8)); }

// Reverses the four bytes: 0x11223344 becomes 0x44332211. The masks drop the neighbouring bytes
// that the 8-bit shifts carry along.
std::uint32_t SwapBytes32(std::uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

// Swaps each half on its own and exchanges the halves: the low half, reversed, becomes the high
// one.
std::uint64_t SwapBytes64(std::uint64_t value) {
  return (std::uint64_t{SwapBytes32(static_cast<std::uint32_t>(value))} << 32) |
         SwapBytes32(static_cast<std::uint32_t>(value >> 32));
}

bool HostIsLittleEndian() { return std::endian::native == std::endian::little; }

// On a short read value stays untouched, here and in the 32- and 64-bit forms, so callers must
// test the result.
bool ReadBigEndian16(std::istream& stream, std::uint16_t& value) {
  std::uint16_t v;
  if (!ReadExactly(stream, &v, 2)) return false;
  value = HostIsLittleEndian() ? SwapBytes16(v) : v;
  return true;
}

bool ReadBigEndian32(std::istream& stream, std::uint32_t& value) {
  std::uint32_t v;
  if (!ReadExactly(stream, &v, 4)) return false;
  value = HostIsLittleEndian() ? SwapBytes32(v) : v;
  return true;
}

bool ReadBigEndian64(std::istream& stream, std::uint64_t& value) {
  std::uint64_t v;
  if (!ReadExactly(stream, &v, 8)) return false;
  value = HostIsLittleEndian() ? SwapBytes64(v) : v;
  return true;
}

// Reads one pixel and moves the stream past it. An unsupported BITPIX throws before any byte is
// consumed.
double ReadFitsPixel(std::istream& stream, const TFitsHeader& header) {
  double raw = 0.0;
  bool ok = false;
  switch (header.Bitpix) {
    case 8: {
      std::uint8_t b;
      ok = ReadExactly(stream, &b, 1);
      raw = b;
      break;
    }
    case 16: {
      std::uint16_t v = 0;
      ok = ReadBigEndian16(stream, v);
      // FITS stores 16- and 32-bit integers signed, while 8-bit data is unsigned. Without this
      // cast the bytes FF FF would read as 65535 instead of -1; with BZERO = 32768 the scaled
      // pixel is then 32767.
      raw = static_cast<std::int16_t>(v);
      break;
    }
    case 32: {
      std::uint32_t v = 0;
      ok = ReadBigEndian32(stream, v);
      raw = static_cast<std::int32_t>(v);
      break;
    }
    case -32: {
      std::uint32_t v = 0;
      ok = ReadBigEndian32(stream, v);
      // Reinterprets the bits after the byte swap; a numeric conversion would turn the bit pattern
      // itself into a large number.
      raw = std::bit_cast<float>(v);
      break;
    }
    case -64: {
      std::uint64_t v = 0;
      ok = ReadBigEndian64(stream, v);
      raw = std::bit_cast<double>(v);
      break;
    }
    default: throw EOrvoError(kMsgNoHeader);
  }
  if (!ok) throw EOrvoError(kMsgUnexpectedEnd);
  return FitsScaledValue(raw, header.BScale, header.BZero);
}

// --- cards ---------------------------------------------------------------

bool ReadExactly(std::istream& stream, void* buffer, std::int64_t count) {
  // A request for nothing succeeds without touching the stream, and a negative count fails before
  // it can reach read.
  if (count <= 0) return count == 0;
  stream.read(static_cast<char*>(buffer), static_cast<std::streamsize>(count));
  return stream.gcount() == static_cast<std::streamsize>(count);
}

// The keyword fills the first eight columns, padded with blanks, so "NAXIS   " compares equal to
// "NAXIS" after the trim.
std::string FitsCardKeyword(const std::string& card) { return Trim(std::string_view(card).substr(0, 8)); }

// Returns the value text of a card, or an empty string when column nine holds no equals sign, as
// in COMMENT or END cards. The value is taken from the eleventh column on.
std::string FitsCardValue(const std::string& card) {
  if (card.size() <= 9 || card[8] != '=') return {};
  const std::string text = Trim(std::string_view(card).substr(10));
  // In a quoted string a slash is ordinary text, so 'Ha/OIII' / filter yields Ha/OIII. Without a
  // closing quote the rest of the card is taken, where the strict parser throws.
  if (text.size() > 1 && text[0] == '\'') {
    size_t end = 1;
    while (end < text.size()) {
      if (text[end] == '\'') {
        // Two quotes in a row stand for one inside the string and do not end it. Both are stepped
        // over here and collapsed in the return below.
        if (end + 1 < text.size() && text[end + 1] == '\'') {
          end += 2;
          continue;
        }
        break;
      }
      ++end;
    }
    return StringReplaceAll(std::string_view(text).substr(1, end - 1), "''", "'");
  }
  // Outside quotes the slash starts the comment: "16 / bits per pixel" gives "16".
  const size_t slash = text.find('/');
  if (slash != std::string::npos) return Trim(std::string_view(text).substr(0, slash));
  return text;
}

// FITS allows a D exponent, so 1.5D3 is rewritten to 1.5E3 before parsing. Upper-casing first lets
// the one replacement cover a small d too.
bool TryParseFitsFloat(const std::string& text, double& value) {
  std::string s = UpperCase(Trim(text));
  std::replace(s.begin(), s.end(), 'D', 'E');
  return TryStrToFloat(s, value, false);
}

// Stores one card's value in the header. Unknown keywords are ignored and unreadable numbers
// change nothing, apart from BLANK; a repeated keyword overwrites the earlier value, apart from
// EXPOSURE.
void ApplyFitsCard(const std::string& card, TFitsHeader& header) {
  const std::string key = FitsCardKeyword(card);
  const std::string value = FitsCardValue(card);
  double f = 0.0;
  if (key == "BITPIX") TryParseFitsInt(value, header.Bitpix);
  else if (key == "NAXIS") TryParseFitsInt(value, header.Naxis);
  else if (key == "NAXIS1") TryParseFitsInt(value, header.Naxis1);
  else if (key == "NAXIS2") TryParseFitsInt(value, header.Naxis2);
  else if (key == "BSCALE") {
    // Parsed into f first, so a bad number cannot disturb the default scale of 1.
    if (TryParseFitsFloat(value, f)) header.BScale = f;
  } else if (key == "BZERO") {
    if (TryParseFitsFloat(value, f)) header.BZero = f;
  } else if (key == "OBJECT") header.ObjectName = value;
  else if (key == "DATE-OBS") header.DateObs = value;
  else if (key == "FILTER") header.Filter = value;
  else if (key == "NAXIS3") TryParseFitsInt(value, header.Naxis3);
  else if (key == "BLANK") {
    long long b = 0;
    // Presence is kept in its own flag because 0 is a valid blank level. An unreadable BLANK card
    // switches blanking off, even after a good one.
    header.HasBlank = TryStrToInt64(Trim(value), b);
    if (header.HasBlank) header.Blank = b;
  } else if (key == "BAYERPAT") header.BayerPattern = UpperCase(Trim(value));
  else if (key == "ROWORDER") header.RowOrder = UpperCase(Trim(value));
  else if (key == "XBINNING") TryParseFitsInt(value, header.XBinning);
  else if (key == "YBINNING") TryParseFitsInt(value, header.YBinning);
  else if (key == "XPIXSZ") {
    if (TryParseFitsFloat(value, f)) header.XPixelSize = f;
  } else if (key == "YPIXSZ") {
    if (TryParseFitsFloat(value, f)) header.YPixelSize = f;
  } else if (key == "EXPTIME") {
    if (TryParseFitsFloat(value, f) && f > 0.0) header.Exposure = f;
  } else if (key == "EXPOSURE") {
    // EXPTIME wins in either order: EXPOSURE fills the field only while it is empty, whereas
    // EXPTIME overwrites it. With EXPOSURE = 30 and EXPTIME = 60 the result is 60 whichever card
    // comes first.
    if (!(header.Exposure > 0.0) && TryParseFitsFloat(value, f) && f > 0.0) header.Exposure = f;
  }
}

// Returns false when the cards end before END, or when the axes or BITPIX are unusable; header may
// then be partly filled. NAXIS is left for the caller to check.
bool ReadFitsHeader(std::istream& stream, TFitsHeader& header) {
  header = TFitsHeader{};
  std::string card(kCardBytes, ' ');
  std::int64_t bytesRead = 0;
  while (true) {
    if (!ReadExactly(stream, card.data(), kCardBytes)) return false;
    bytesRead += kCardBytes;
    if (FitsCardKeyword(card) == "END") break;
    ApplyFitsCard(card, header);
  }
  // FITS data starts on a 2880-byte boundary. Ten cards of 80 bytes end at 800, so 2080 bytes are
  // skipped; 36 cards end exactly on the boundary and need no skip.
  const std::int64_t skip = FitsHeaderPadding(bytesRead);
  if (skip > 0) stream.seekg(skip, std::ios::cur);
  const int b = header.Bitpix;
  return header.Naxis1 > 0 && header.Naxis2 > 0 && (b == 8 || b == 16 || b == 32 || b == -32 || b == -64);
}

// --- pixels --------------------------------------------------------------

namespace {

// Raw: the value of pixel i of the big-endian row.
template <class TRaw>
void ConvertRow(const std::uint8_t* bytes, std::int64_t count, double* row, double bscale, double bzero, TRaw raw) {
  // Tested once per row, outside the loops; unscaled data skips the multiplication and addition.
  if (bscale == 1.0 && bzero == 0.0) {
    for (std::int64_t i = 0; i < count; ++i) row[i] = raw(bytes, i);
  } else {
    for (std::int64_t i = 0; i < count; ++i) row[i] = FitsScaledValue(raw(bytes, i), bscale, bzero);
  }
}

}  // namespace

// Converts count samples, not bytes, from big-endian storage into row. The caller provides count
// times the sample size in bytes and room for count doubles; the interleaved colour reader passes
// three samples per pixel.
void ConvertFitsRow(const std::uint8_t* bytes, std::int32_t bitpix, std::int64_t count, double* row, double bscale,
                    double bzero) {
  using B = const std::uint8_t*;
  using I = std::int64_t;
  switch (bitpix) {
    case 8: return ConvertRow(bytes, count, row, bscale, bzero, [](B b, I i) -> double { return b[i]; });
    case 16:
      return ConvertRow(bytes, count, row, bscale, bzero,
                        [](B b, I i) -> double { return static_cast<std::int16_t>(LoadBE16(b + 2 * i)); });
    case 32:
      return ConvertRow(bytes, count, row, bscale, bzero,
                        [](B b, I i) -> double { return static_cast<std::int32_t>(LoadBE32(b + 4 * i)); });
    case -32:
      return ConvertRow(bytes, count, row, bscale, bzero,
                        [](B b, I i) -> double { return std::bit_cast<float>(LoadBE32(b + 4 * i)); });
    case -64:
      return ConvertRow(bytes, count, row, bscale, bzero,
                        [](B b, I i) -> double { return std::bit_cast<double>(LoadBE64(b + 8 * i)); });
  }
  throw EOrvoError(kMsgNoHeader);
}

// The stream must stand on the first byte of a plane and is left just behind it, so the colour
// reader can call this three times in a row for R, G and B.
void ReadFitsRows(std::istream& stream, const TFitsHeader& header, TDoubleImage& image) {
  const std::int64_t width = header.Naxis1;
  const std::int64_t height = header.Naxis2;
  const std::int64_t rowBytes = FitsBytesPerPixel(header.Bitpix) * width;
  CheckFitsRowBytes(rowBytes);
  if (rowBytes <= 0 || height <= 0) throw EOrvoError(kMsgNoHeader);
  // ConvertFitsRow writes through a bare row pointer, so a smaller image would be overrun.
  if (image.Width() != width || image.Height() != height)
    throw EOrvoError("FITS image buffer does not match the header.");
  const std::int64_t rowsPerChunk = FitsRowsPerChunk(rowBytes, height);
  std::vector<std::uint8_t> buffer(static_cast<size_t>(rowsPerChunk * rowBytes));
  for (std::int64_t row = 0; row < height;) {
    // The last chunk holds only the rows that remain: 300 rows at 131 per chunk are read as 131,
    // 131 and 38.
    const std::int64_t n = std::min(rowsPerChunk, height - row);
    if (!ReadExactly(stream, buffer.data(), n * rowBytes)) throw EOrvoError(kMsgUnexpectedEnd);
    for (std::int64_t k = 0; k < n; ++k)
      ConvertFitsRow(buffer.data() + k * rowBytes, header.Bitpix, width, image[static_cast<int>(row + k)],
                     header.BScale, header.BZero);
    row += n;
  }
  // Runs once the whole plane is scaled, because the blank level is compared with scaled values.
  ApplyFitsBlank(header, image);
}

// Sets pixels at the BLANK level to 0. BLANK applies to integer data only, so floating-point
// images return unchanged. With BLANK = 32767, BSCALE = 1 and BZERO = 32768 the level is 65535.
void ApplyFitsBlank(const TFitsHeader& header, TDoubleImage& image) {
  if (!header.HasBlank || header.Bitpix < 0) return;
  // The pixels' own expression (raw * 1 + 0 is raw exactly), so the level
  // matches a blank pixel bit for bit.
  const double level = FitsScaledValue(static_cast<double>(header.Blank), header.BScale, header.BZero);
  for (double& v : image)
    if (v == level) v = 0.0;
}

// Swaps rows from the outside in; of five rows, 0 and 4 then 1 and 3 change places and row 2
// stays. A second call would undo the first. The text must already be trimmed and upper case, as
// the header parsers leave it.
void ApplyFitsRowOrder(TDoubleImage& image, const std::string& rowOrder) {
  if (rowOrder != "BOTTOM-UP") return;
  const int h = image.Height();
  const int w = image.Width();
  for (int i = 0; i < h / 2; ++i) std::swap_ranges(image[i], image[i] + w, image[h - 1 - i]);
}

// --- mono reader ---------------------------------------------------------

bool IsFitsFile(const std::string& path) {
  const std::string ext = LowerCase(ExtractFileExt(path));
  return ext == ".fit" || ext == ".fits" || ext == ".fts";
}

std::string CaseInsensitiveFilter(const std::string& filter) { return OrvoCaseInsensitiveFilter(filter); }

bool LoadFitsImage(const std::string& path, TDoubleImage& image, TFitsHeader& header) {
  // The old image is dropped first, so a failed load cannot leave the previous file's pixels
  // behind.
  image.Clear();
  header = TFitsHeader{};
  std::ifstream stream = OpenFitsStream(path);
  if (!ReadFitsHeader(stream, header)) throw EOrvoError(kMsgNoHeader);
  if (header.Naxis < 2) throw EOrvoError(kMsgNot2D);
  // Widened before the multiplication, as the product of two 32-bit axes can exceed 32 bits.
  const std::int64_t pixels = std::int64_t{header.Naxis1} * header.Naxis2;
  if (pixels > kMaxFitsPixels) throw EOrvoError(kMsgTooLarge);
  const std::int64_t bpp = FitsBytesPerPixel(header.Bitpix);
  // The header's claim is checked against the real file: 4000 x 3000 pixels of 16 bits need
  // 24000000 bytes after the header.
  if (FitsBytesLeft(stream) < bpp * pixels) throw EOrvoError(kMsgUnexpectedEnd);
  // Both limits hold before anything is allocated.
  CheckFitsRowBytes(bpp * header.Naxis1);
  TDoubleImage result = CreateImage(header.Naxis1, header.Naxis2, 0.0);
  ReadFitsRows(stream, header, result);
  ApplyFitsRowOrder(result, header.RowOrder);
  // The caller's image is filled only here, after every step that can throw. header, in contrast,
  // may keep parsed values after a failure.
  image = std::move(result);
  return true;
}

// Reads the header alone, never pixels. It must also describe a usable image, since ReadFitsHeader
// returns false otherwise and the result is 0.
double FitsExposures(const std::string& path) {
  if (!IsFitsFile(path)) return 0.0;
  try {
    std::ifstream stream = OpenFitsStream(path);
    TFitsHeader header;
    if (ReadFitsHeader(stream, header)) return header.Exposure;
  } catch (...) {
    // a missing or unreadable file has no known exposure
  }
  return 0.0;
}

std::string FitsInfoText(const TFitsHeader& header) {
  std::string s = Format("FITS: %d x %d px, BITPIX=%d", header.Naxis1, header.Naxis2, header.Bitpix);
  if (!header.ObjectName.empty()) s += ", OBJECT=" + header.ObjectName;
  if (!header.Filter.empty()) s += ", FILTER=" + header.Filter;
  if (!header.DateObs.empty()) s += ", DATE-OBS=" + header.DateObs;
  if (header.RowOrder == "BOTTOM-UP")
    s += ", ROWORDER=BOTTOM-UP (rows flipped)";
  else if (!header.RowOrder.empty())
    s += ", ROWORDER=" + header.RowOrder;
  return s;
}

// Checks the header against the values the user entered and joins the findings. Absent cards leave
// 0 or empty text in the header, and their checks are skipped.
std::string FitsInputWarnings(const TFitsHeader& header, double pixelSizeUm, double binning) {
  std::vector<std::string> w;
  if (header.Naxis3 > 1)
    w.push_back(Format("FITS has %d planes, only the first one is analysed (colour FITS: use the chromatic analysis "
                       "or a mono/luminance file)",
                       header.Naxis3));
  if (!header.BayerPattern.empty())
    w.push_back("raw Bayer mosaic (BAYERPAT=" + header.BayerPattern + ") analysed as mono: " +
                "the colour-filter pattern adds pixel-scale structure to the curvature; " +
                "debayer or bin 2x2 (and enter binning 2) before the analysis");
  if (binning > 0.0 && header.XBinning > 0 && std::fabs(header.XBinning - binning) > 1e-6)
    w.push_back(Format("header XBINNING=%d differs from the entered binning %.3g", header.XBinning, binning));
  if (header.XBinning > 0 && header.YBinning > 0 && header.XBinning != header.YBinning)
    w.push_back(Format("non-square binning %dx%d is not supported", header.XBinning, header.YBinning));
  // Equal within one percent of the larger magnitude, which absorbs rounded pixel sizes.
  auto near = [](double a, double b) { return std::fabs(a - b) <= 0.01 * std::max(std::fabs(a), std::fabs(b)); };
  // XPIXSZ may hold the size with or without binning, so both are accepted. For an entered 3.76 um
  // and binning 2, a header with 7.52 or 3.76 passes and one with 5.0 is reported.
  if (pixelSizeUm > 0.0 && binning > 0.0 && header.XPixelSize > 0.0 &&
      !near(header.XPixelSize, pixelSizeUm * binning) && !near(header.XPixelSize, pixelSizeUm))
    w.push_back(Format("header XPIXSZ=%.3f um matches neither the entered pixel %.3f um nor pixel x binning %.3f um",
                       header.XPixelSize, pixelSizeUm, pixelSizeUm * binning));
  return JoinStrings(w, "; ");
}
