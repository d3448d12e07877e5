#pragma once
// FITS primary-image reader: the lenient mono reader and the strict colour
// reader (planar, interleaved and Bayer layouts). Nothing here writes FITS.
#include <cstdint>
#include <istream>
#include <string>

#include "ImageTypes.h"

struct TFitsHeader {
  std::int32_t Bitpix = 0;
  std::int32_t Naxis = 0;
  std::int32_t Naxis1 = 0;  // width (columns)
  std::int32_t Naxis2 = 0;  // height (rows)
  double BScale = 1.0;
  double BZero = 0.0;
  std::string ObjectName;
  std::string DateObs;
  std::string Filter;
  std::int32_t Naxis3 = 0;
  std::string BayerPattern;  // trimmed, upper case
  std::int32_t XBinning = 0;
  std::int32_t YBinning = 0;
  double XPixelSize = 0.0;  // micrometres
  double YPixelSize = 0.0;
  std::string RowOrder;  // trimmed, upper case
  double Exposure = 0.0;  // seconds; 0 = none known
  bool HasBlank = false;
  std::int64_t Blank = 0;
};

// --- mono reader -------------------------------------------------------

// ".fit", ".fits" or ".fts" in any case; only the name is looked at.
bool IsFitsFile(const std::string& path);

// The file-dialog filter with upper-case forms of its patterns added.
std::string CaseInsensitiveFilter(const std::string& filter);

// Reads the first image plane. Returns true or raises EOrvoError with the
// reason; never returns false. On failure Image is left empty.
bool LoadFitsImage(const std::string& path, TDoubleImage& image, TFitsHeader& header);

// Exposure in seconds from the header, 0 when none or on any failure.
double FitsExposures(const std::string& path);

std::string FitsInfoText(const TFitsHeader& header);
std::string FitsInputWarnings(const TFitsHeader& header, double pixelSizeUm, double binning);

std::uint16_t SwapBytes16(std::uint16_t value);
std::uint32_t SwapBytes32(std::uint32_t value);
std::uint64_t SwapBytes64(std::uint64_t value);
bool HostIsLittleEndian();
// Read exactly 2, 4 or 8 bytes, big-endian to host order; false on a short read.
bool ReadBigEndian16(std::istream& stream, std::uint16_t& value);
bool ReadBigEndian32(std::istream& stream, std::uint32_t& value);
bool ReadBigEndian64(std::istream& stream, std::uint64_t& value);
// One pixel by Bitpix, always BScale * value + BZero.
double ReadFitsPixel(std::istream& stream, const TFitsHeader& header);

// --- steps shared by the mono and the colour reader ----------------------

bool ReadExactly(std::istream& stream, void* buffer, std::int64_t count);
std::string FitsCardKeyword(const std::string& card);
std::string FitsCardValue(const std::string& card);
bool TryParseFitsFloat(const std::string& text, double& value);
void ApplyFitsCard(const std::string& card, TFitsHeader& header);
bool ReadFitsHeader(std::istream& stream, TFitsHeader& header);
// Reads Naxis2 rows of Naxis1 pixels into Image (already of that size) and
// applies the blank value.
void ReadFitsRows(std::istream& stream, const TFitsHeader& header, TDoubleImage& image);
void ConvertFitsRow(const std::uint8_t* bytes, std::int32_t bitpix, std::int64_t count, double* row, double bscale,
                    double bzero);
void ApplyFitsBlank(const TFitsHeader& header, TDoubleImage& image);
void ApplyFitsRowOrder(TDoubleImage& image, const std::string& rowOrder);

// --- colour reader -----------------------------------------------------

enum class TFitsColorLayout { fclAuto, fclMono, fclRGBPlanes, fclRGBInterleaved, fclBayer };

struct TFitsColorOptions {
  TFitsColorLayout Layout = TFitsColorLayout::fclAuto;
  std::string BayerPattern;  // replaces the header's pattern when not empty
  std::int32_t XBayerOffset = 0;
  std::int32_t YBayerOffset = 0;
};

struct TFitsColorInfo {
  TFitsColorLayout Layout = TFitsColorLayout::fclAuto;
  std::int32_t Naxis1 = 0;
  std::int32_t Naxis2 = 0;
  std::int32_t Naxis3 = 0;
  std::string BayerPattern;
  std::string CType3;
  std::string RowOrder;
  std::int32_t XBayerOffset = 0;  // effective parity, 0 or 1
  std::int32_t YBayerOffset = 0;
};

struct TFitsRGBImage {
  TDoubleImage R;
  TDoubleImage G;
  TDoubleImage B;
};

TFitsColorOptions DefaultFitsColorOptions();

// Returns true or raises EOrvoError; never returns false. On failure the
// three planes stay empty.
bool LoadFitsColorImage(const std::string& path, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info,
                        const TFitsColorOptions& options);
bool LoadFitsColorImage(const std::string& path, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info);

// Steps of the colour reader.
std::string StrictFitsCardValue(const std::string& card);
void ParseFitsColorHeader(std::istream& stream, TFitsHeader& header, TFitsColorInfo& info);
// 'R', 'G' or 'B' of stored pixel (x, y) for Info's pattern and parities.
char BayerCellColor(const TFitsColorInfo& info, int x, int y);
void DebayerBilinearRows(const TDoubleImage& mosaic, TFitsRGBImage& image, const TFitsHeader& header,
                         const TFitsColorInfo& info);
