// The strict colour reader of FitsSimple: mono, planar RGB, interleaved RGB
// and Bayer mosaics with a bilinear demosaic.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "FitsSimple.h"
#include "FitsSimpleInternal.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierCore.h"

namespace {

// Tells a missing keyword from one written as 0: without NAXIS1 the parser reports a missing
// keyword, with NAXIS1 = 0 invalid dimensions.
struct TSeenKeys {
  bool Bitpix = false, Naxis = false, Naxis1 = false, Naxis2 = false, Naxis3 = false;
};

// A card's value and whether it was written as a quoted string.
struct TStrictValue {
  // Without the enclosing quotes and trailing blanks; empty for a card that has no value.
  std::string Text;
  bool Quoted = false;
};

// The colour reader's counterpart to FitsCardValue. It records quoting, drops trailing blanks
// inside quotes and throws on a string that never closes. As the header parser passes every card
// through it, one such card stops the load even if its keyword is not used.
TStrictValue StrictFitsCardValueOf(const std::string& card) {
  TStrictValue v;
  if (card.size() <= 9 || card[8] != '=') return v;
  const std::string text = Trim(std::string_view(card).substr(10));
  if (!text.empty() && text[0] == '\'') {
    v.Quoted = true;
    size_t i = 1;
    while (true) {
      if (i >= text.size()) throw EOrvoError("Unterminated FITS string.");
      // A doubled quote adds one quote and goes on; a single one ends the string. 'A''B  ' gives
      // A'B once the trailing blanks are removed.
      if (text[i] == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          v.Text += '\'';
          i += 2;
          continue;
        }
        break;
      }
      v.Text += text[i++];
    }
    while (!v.Text.empty() && v.Text.back() == ' ') v.Text.pop_back();
    return v;
  }
  // Without a slash, find returns npos and substr keeps the whole text.
  v.Text = Trim(std::string_view(text).substr(0, text.find('/')));
  return v;
}

// A quoted value is text, never a number, even when it reads like one.
std::int32_t StrictFitsInt(const TStrictValue& value, const std::string& key) {
  int v = 0;
  if (value.Quoted || !TryStrToInt(value.Text, v)) throw EOrvoError("Invalid FITS integer: " + key);
  return v;
}

// Takes D exponents as the lenient reader does, but a bad BSCALE or BZERO ends the load instead of
// leaving the default scaling in place.
double StrictFitsNumber(const TStrictValue& value, const std::string& key) {
  double v = 0.0;
  if (value.Quoted || !TryParseFitsFloat(value.Text, v)) throw EOrvoError("Invalid FITS number: " + key);
  return v;
}

// Also guards BayerCellColor, which indexes four characters without a check. The comparison is
// case-sensitive, so patterns are upper-cased before they get here.
bool ValidBayerPattern(const std::string& p) { return p == "RGGB" || p == "BGGR" || p == "GRBG" || p == "GBRG"; }

// Own colour keeps its value; every other channel is the mean of that
// colour's mosaic values in the 3 x 3 neighbourhood inside the image.
void DebayerBorderPixel(const TDoubleImage& m, TFitsRGBImage& image, const TFitsColorInfo& info, int x, int y) {
  const int w = m.Width(), h = m.Height();
  const char own = BayerCellColor(info, x, y);
  // The order must match colours below, as one index picks both the plane and its letter.
  TDoubleImage* planes[3] = {&image.R, &image.G, &image.B};
  const char colours[3] = {'R', 'G', 'B'};
  for (int c = 0; c < 3; ++c) {
    if (own == colours[c]) {
      (*planes[c])[y][x] = m[y][x];
      continue;
    }
    // The window is clipped at the edges. At corner (0, 0) of an RGGB mosaic it holds the pixel
    // itself, two greens and one blue: G becomes the mean of the two, B the single value.
    double sum = 0.0;
    int n = 0;
    for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
      for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx)
        if (BayerCellColor(info, xx, yy) == colours[c]) {
          sum += m[yy][xx];
          ++n;
        }
    // Happens only when the image is one pixel wide or high. From 2 x 2 up, each clipped window
    // covers a full pattern cell and so has all three colours.
    if (n == 0) throw EOrvoError("Bayer image is too small.");
    (*planes[c])[y][x] = sum / n;
  }
}

}  // namespace

TFitsColorOptions DefaultFitsColorOptions() { return TFitsColorOptions{}; }

std::string StrictFitsCardValue(const std::string& card) { return StrictFitsCardValueOf(card).Text; }

// Reads cards up to END, checks them and leaves the stream on the first data byte. The axes go to
// info as written; header.Naxis1 and Naxis2 stay 0 until LoadFitsColorImage has chosen a layout,
// because interleaved files use the axes differently.
void ParseFitsColorHeader(std::istream& stream, TFitsHeader& header, TFitsColorInfo& info) {
  header = TFitsHeader{};
  info = TFitsColorInfo{};
  TSeenKeys seen;
  std::string card(kCardBytes, ' ');
  std::int64_t position = 0;
  while (true) {
    if (!ReadExactly(stream, card.data(), kCardBytes)) throw EOrvoError("Unexpected end of FITS header.");
    position += kCardBytes;
    const std::string key = FitsCardKeyword(card);
    const TStrictValue strict = StrictFitsCardValueOf(card);
    const std::string& value = strict.Text;
    // True only for the first card, which has to be SIMPLE = T with a bare T. This turns away
    // files that merely contain FITS-like cards further on.
    if (position == kCardBytes && !(key == "SIMPLE" && value == "T" && !strict.Quoted))
      throw EOrvoError("Only an uncompressed primary FITS image is supported.");
    if (key == "END") break;
    if (key == "BITPIX") {
      header.Bitpix = StrictFitsInt(strict, key);
      seen.Bitpix = true;
    } else if (key == "NAXIS") {
      header.Naxis = StrictFitsInt(strict, key);
      seen.Naxis = true;
    } else if (key == "NAXIS1") {
      info.Naxis1 = StrictFitsInt(strict, key);
      seen.Naxis1 = true;
    } else if (key == "NAXIS2") {
      info.Naxis2 = StrictFitsInt(strict, key);
      seen.Naxis2 = true;
    } else if (key == "NAXIS3") {
      info.Naxis3 = StrictFitsInt(strict, key);
      seen.Naxis3 = true;
    } else if (key == "BLANK") {
      // More tolerant than the other numbers here: an unreadable BLANK turns blanking off and
      // raises no error.
      long long b = 0;
      header.HasBlank = TryStrToInt64(Trim(value), b);
      if (header.HasBlank) header.Blank = b;
    } else if (key == "BSCALE") {
      header.BScale = StrictFitsNumber(strict, key);
    } else if (key == "BZERO") {
      header.BZero = StrictFitsNumber(strict, key);
    } else if (key == "OBJECT") {
      header.ObjectName = value;
    } else if (key == "DATE-OBS") {
      header.DateObs = value;
    } else if (key == "FILTER") {
      header.Filter = value;
    } else if (key == "BAYERPAT") {
      info.BayerPattern = UpperCase(Trim(value));
    } else if (key == "XBAYROFF") {
      info.XBayerOffset = StrictFitsInt(strict, key);
    } else if (key == "YBAYROFF") {
      info.YBayerOffset = StrictFitsInt(strict, key);
    } else if (key == "CTYPE3") {
      info.CType3 = UpperCase(Trim(value));
    } else if (key == "ROWORDER") {
      info.RowOrder = UpperCase(Trim(value));
    } else if (key == "EXPTIME") {
      double f = 0.0;
      if (TryParseFitsFloat(value, f) && f > 0.0) header.Exposure = f;
    } else if (key == "EXPOSURE") {
      // Used only while no positive EXPTIME has been stored; a later EXPTIME still replaces it.
      double f = 0.0;
      if (!(header.Exposure > 0.0) && TryParseFitsFloat(value, f) && f > 0.0) header.Exposure = f;
    }
  }
  // ROWORDER is collected in info; the copy lets code that gets only the header, such as
  // FitsInfoText, report it.
  header.RowOrder = info.RowOrder;
  if (!(seen.Bitpix && seen.Naxis && seen.Naxis1 && seen.Naxis2))
    throw EOrvoError("Missing mandatory FITS image keywords.");
  if (header.Naxis != 2 && header.Naxis != 3) throw EOrvoError("Color API supports only NAXIS=2 or NAXIS=3.");
  // The NAXIS3 card is required only for three axes; with NAXIS = 2 a stray one is not checked.
  if (header.Naxis == 3 && !(seen.Naxis3 && info.Naxis3 > 0)) throw EOrvoError("Invalid NAXIS3.");
  if (!(info.Naxis1 > 0 && info.Naxis2 > 0)) throw EOrvoError("Invalid FITS dimensions.");
  const int b = header.Bitpix;
  if (!(b == 8 || b == 16 || b == 32 || b == -32 || b == -64)) throw EOrvoError("Unsupported FITS BITPIX.");
  const std::int64_t skip = FitsHeaderPadding(position);
  // Checked before the seek, because seeking a file stream past its end can succeed without an
  // error.
  if (FitsBytesLeft(stream) < skip) throw EOrvoError("Truncated FITS header padding.");
  if (skip > 0) stream.seekg(skip, std::ios::cur);
}

// Picks a letter from the 2 x 2 pattern by the parity of row and column. For RGGB without offsets,
// (0, 0) is R, (1, 0) index 1 and (0, 1) index 2 are G, and (1, 1) index 3 is B. An odd offset
// flips the parity, so XBayerOffset = 1 makes (0, 0) a G. The pattern must have passed
// ValidBayerPattern.
char BayerCellColor(const TFitsColorInfo& info, int x, int y) {
  const int index = 2 * ((info.YBayerOffset ^ y) & 1) + ((info.XBayerOffset ^ x) & 1);
  return info.BayerPattern[index];
}

// Fills three planes from one mosaic by averaging the nearest cells of each missing colour. The
// planes must already have the mosaic's size. It reads only the mosaic and writes only the planes,
// so results never feed back into later averages.
void DebayerBilinearRows(const TDoubleImage& mosaic, TFitsRGBImage& image, const TFitsHeader& header,
                         const TFitsColorInfo& info) {
  const int w = header.Naxis1, h = header.Naxis2;
  if (!ValidBayerPattern(info.BayerPattern)) throw EOrvoError("Missing or unsupported Bayer pattern.");
  if (mosaic.Width() != w || mosaic.Height() != h || !image.R.SameSize(w, h) || !image.G.SameSize(w, h) ||
      !image.B.SameSize(w, h))
    throw EOrvoError("Bayer planes do not match the header.");
  const TDoubleImage& m = mosaic;
  for (int y = 0; y < h; ++y) {
    const bool borderRow = y == 0 || y == h - 1;
    for (int x = 0; x < w; ++x) {
      // Edge pixels lack some of the eight neighbours read below, so they take the slower clipped
      // path.
      if (borderRow || x == 0 || x == w - 1) {
        DebayerBorderPixel(m, image, info, x, y);
        continue;
      }
      const double centre = m[y][x];
      const char own = BayerCellColor(info, x, y);
      if (own == 'G') {
        const double across = (m[y][x - 1] + m[y][x + 1]) * 0.5;
        const double vertical = (m[y - 1][x] + m[y + 1][x]) * 0.5;
        image.G[y][x] = centre;
        // A green cell has red on one axis and blue on the other, and its right-hand neighbour
        // tells which. In an RGGB row starting R G R, the G has red to its left and right, so red
        // is the horizontal mean and blue the vertical one.
        if (BayerCellColor(info, x + 1, y) == 'R') {
          image.R[y][x] = across;
          image.B[y][x] = vertical;
        } else {
          image.B[y][x] = across;
          image.R[y][x] = vertical;
        }
        continue;
      }
      // Around a red or blue cell the four edge neighbours are green and the four diagonal ones
      // hold the opposite colour. Edges of 90, 110, 95 and 105 give a green of 100.
      const double edges = (m[y - 1][x] + m[y][x - 1] + m[y][x + 1] + m[y + 1][x]) * 0.25;
      const double diagonals = (m[y - 1][x - 1] + m[y - 1][x + 1] + m[y + 1][x - 1] + m[y + 1][x + 1]) * 0.25;
      image.G[y][x] = edges;
      if (own == 'R') {
        image.R[y][x] = centre;
        image.B[y][x] = diagonals;
      } else {
        image.B[y][x] = centre;
        image.R[y][x] = diagonals;
      }
    }
  }
}

// Parses the header, settles the layout, checks all sizes and only then allocates and reads.
// Planes are built in a local result, so the caller's image stays empty when a step throws.
bool LoadFitsColorImage(const std::string& path, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info,
                        const TFitsColorOptions& options) {
  image.R.Clear();
  image.G.Clear();
  image.B.Clear();
  header = TFitsHeader{};
  info = TFitsColorInfo{};
  std::ifstream stream = OpenFitsStream(path);
  ParseFitsColorHeader(stream, header, info);

  info.Layout = options.Layout;
  if (!options.BayerPattern.empty()) info.BayerPattern = UpperCase(Trim(options.BayerPattern));
  // Only parity matters, and the caller's offset is added to the header's: 1 and 1 cancel to 0, 1
  // and 0 give 1.
  info.XBayerOffset = (info.XBayerOffset & 1) ^ (options.XBayerOffset & 1);
  info.YBayerOffset = (info.YBayerOffset & 1) ^ (options.YBayerOffset & 1);
  // Auto takes a pattern into account only with two axes. With three, fewer than 3 planes means
  // mono and 3 or more planar RGB. Interleaved data is never guessed and has to be requested.
  if (info.Layout == TFitsColorLayout::fclAuto) {
    if (header.Naxis == 2)
      info.Layout = info.BayerPattern.empty() ? TFitsColorLayout::fclMono : TFitsColorLayout::fclBayer;
    else
      info.Layout = info.Naxis3 < 3 ? TFitsColorLayout::fclMono : TFitsColorLayout::fclRGBPlanes;
  }

  // From here on header holds the image's width and height, which ReadFitsRows and the demosaic
  // rely on. The interleaved case below overrides them.
  header.Naxis1 = info.Naxis1;
  header.Naxis2 = info.Naxis2;
  std::int64_t planes = 1;
  switch (info.Layout) {
    case TFitsColorLayout::fclMono: break;
    case TFitsColorLayout::fclBayer:
      if (!(header.Naxis == 2 || info.Naxis3 == 1)) throw EOrvoError("Bayer requires a single image plane.");
      break;
    case TFitsColorLayout::fclRGBPlanes:
      if (!(header.Naxis == 3 && info.Naxis3 >= 3)) throw EOrvoError("Planar RGB requires NAXIS3 >= 3.");
      planes = 3;
      break;
    case TFitsColorLayout::fclRGBInterleaved:
      // The colour axis comes first in this layout: NAXIS1 = 3, NAXIS2 = 640 and NAXIS3 = 480
      // describe an image 640 wide and 480 high.
      if (!(header.Naxis == 3 && info.Naxis1 == 3)) throw EOrvoError("Interleaved RGB requires NAXIS1=3.");
      header.Naxis1 = info.Naxis2;
      header.Naxis2 = info.Naxis3;
      planes = 3;
      break;
    default: throw EOrvoError("Invalid FITS color layout.");
  }
  const int width = header.Naxis1, height = header.Naxis2;
  if (info.Layout == TFitsColorLayout::fclBayer) {
    if (!ValidBayerPattern(info.BayerPattern)) throw EOrvoError("Missing or unsupported Bayer pattern.");
    if (width < 2 || height < 2) throw EOrvoError("Bayer image must be at least 2x2 pixels.");
  }
  const std::int64_t pixels = std::int64_t{width} * height;
  // The pixel limit covers all planes together, so each of three gets a third of it. Dividing the
  // limit avoids a larger product on the left.
  if (pixels > kMaxFitsPixels / planes) throw EOrvoError("The FITS color image is too large for this application.");
  const std::int64_t bpp = FitsBytesPerPixel(header.Bitpix);
  // Only the planes that will be read are counted; a file with more than three needs to be
  // complete just up to the third.
  if (FitsBytesLeft(stream) < bpp * planes * pixels) throw EOrvoError(kMsgUnexpectedEnd);
  // Row limit before anything is allocated.
  const bool interleaved = info.Layout == TFitsColorLayout::fclRGBInterleaved;
  // An interleaved row stores three samples per pixel, so it reaches the row limit at a third of
  // the width.
  const std::int64_t rowBytes = (interleaved ? 3 : 1) * std::int64_t{width} * bpp;
  CheckFitsRowBytes(rowBytes);

  TFitsRGBImage result;
  result.R = CreateImage(width, height, 0.0);
  // A mono file's G and B are copies of R, made after it is read.
  if (info.Layout != TFitsColorLayout::fclMono) {
    // ReadFitsRows and the demosaic refuse planes of the wrong size, and the interleaved loop
    // writes through their row pointers.
    result.G = CreateImage(width, height, 0.0);
    result.B = CreateImage(width, height, 0.0);
  }
  switch (info.Layout) {
    case TFitsColorLayout::fclMono:
      ReadFitsRows(stream, header, result.R);
      result.G = result.R;
      result.B = result.R;
      break;
    case TFitsColorLayout::fclRGBPlanes:
      // Planes lie one after another in the file and each call starts where the last one stopped,
      // so the order of these calls decides which colour is which. Further planes stay unread.
      ReadFitsRows(stream, header, result.R);
      ReadFitsRows(stream, header, result.G);
      ReadFitsRows(stream, header, result.B);
      break;
    case TFitsColorLayout::fclRGBInterleaved: {
      const std::int64_t rowsPerChunk = FitsRowsPerChunk(rowBytes, height);
      std::vector<std::uint8_t> buffer(static_cast<size_t>(rowsPerChunk * rowBytes));
      // Holds one converted row of R, G, B triples before they are split; three values for each
      // pixel of the width.
      std::vector<double> scratch(static_cast<size_t>(3) * width);
      // The same chunked loop as in ReadFitsRows, which cannot serve here because it writes a row
      // into a single plane.
      for (std::int64_t row = 0; row < height;) {
        const std::int64_t n = std::min(rowsPerChunk, height - row);
        if (!ReadExactly(stream, buffer.data(), n * rowBytes)) throw EOrvoError(kMsgUnexpectedEnd);
        for (std::int64_t k = 0; k < n; ++k) {
          ConvertFitsRow(buffer.data() + k * rowBytes, header.Bitpix, 3 * std::int64_t{width}, scratch.data(),
                         header.BScale, header.BZero);
          const int y = static_cast<int>(row + k);
          double* r = result.R[y];
          double* g = result.G[y];
          double* b = result.B[y];
          for (int x = 0; x < width; ++x) {
            // Pixel x starts at sample 3 * x, so pixel 2 takes samples 6, 7 and 8.
            r[x] = scratch[3 * x];
            g[x] = scratch[3 * x + 1];
            b[x] = scratch[3 * x + 2];
          }
        }
        row += n;
      }
      // The loop above bypasses ReadFitsRows, which would have applied the blank value itself.
      // Each channel is tested alone, so a pixel can be blank in one and keep the others.
      ApplyFitsBlank(header, result.R);
      ApplyFitsBlank(header, result.G);
      ApplyFitsBlank(header, result.B);
      break;
    }
    case TFitsColorLayout::fclBayer: {
      // A separate image, because the demosaic needs the untouched mosaic while it fills the
      // planes. Blank cells are already 0 when it starts and enter the averages as 0.
      TDoubleImage mosaic = CreateImage(width, height, 0.0);
      ReadFitsRows(stream, header, mosaic);
      DebayerBilinearRows(mosaic, result, header, info);
      break;
    }
    default: throw EOrvoError("Invalid FITS color layout.");
  }
  // After the demosaic: pattern and offsets refer to the stored row order.
  ApplyFitsRowOrder(result.R, info.RowOrder);
  ApplyFitsRowOrder(result.G, info.RowOrder);
  ApplyFitsRowOrder(result.B, info.RowOrder);
  // The last step, reached only when nothing has thrown. header and info were filled earlier and
  // may hold values after a failed load.
  image = std::move(result);
  return true;
}

bool LoadFitsColorImage(const std::string& path, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info) {
  // With default options the file alone decides: automatic layout, the header's pattern and the
  // header's offsets.
  return LoadFitsColorImage(path, image, header, info, DefaultFitsColorOptions());
}
