#pragma once
// The suite's image record, the raster reader, and the plane operations the
// suite's programs apply to loaded images: a sampled percentile, dark
// subtraction that spares saturated pixels, binning and the removal of
// isolated hot pixels.
#include <atomic>
#include <span>
#include <string>

#include "OrvoDebayer.h"
#include "OrvoTypes.h"

// One mono plane (R) or three colour planes of the same size; absent planes
// are empty.
struct TOrvoRawImage {
  TDoubleImage R;
  TDoubleImage G;
  TDoubleImage B;
  bool IsColour = false;
  double Saturation = 0.0;  // value of a saturated pixel; 0 when unknown
  std::string Info;         // one line for display
};

// ---- The loader ------------------------------------------------------------

// A fixed type: callers may hand in any number, which names "?".
enum TOrvoChannel : int { ocAuto, ocLuminance, ocRed, ocGreen, ocBlue };

// Aligned to its size, so that its atomic is lock-free with every compiler.
struct alignas(8) TOrvoLoadOptions {
  TOrvoBayerMode BayerMode = obmAuto;
  TOrvoDebayerMethod DebayerMethod = odmBilinear;
};

// Set by the suite's programs, possibly from another thread; every load reads
// it once at its start.
extern std::atomic<TOrvoLoadOptions> OrvoLoadOptions;

// Reads an XISF, camera RAW, FITS (mono, colour or Bayer), PNG, TIFF, JPEG
// or BMP file, demosaicing Bayer data. False with Message: the image is then
// empty, except for an image below 16 pixels a side ("The image is too
// small."), which keeps its planes.
bool LoadOrvoRaw(const std::string& fileName, TOrvoRawImage& image, std::string& message);
// The single raw plane of a mono or Bayer file with its effective 2 x 2
// pattern (empty for plain mono data); false for colour data.
bool LoadOrvoMosaic(const std::string& fileName, TDoubleImage& mosaic, std::string& pattern, double& saturation,
                    std::string& message);
// The plane for a channel choice and the channel used: a mono image gives R
// as ocLuminance; ocAuto picks the colour with the largest 99.5 % - 5 %
// percentile spread. False for an empty image.
bool SelectOrvoChannel(const TOrvoRawImage& image, TOrvoChannel channel, TDoubleImage& plane, TOrvoChannel& used);
std::string OrvoChannelName(TOrvoChannel channel);
// The open-dialog filter of the loadable files.
std::string OrvoImageFileFilter();

// Reads a PNG, TIFF, JPEG or BMP file (Extension: lower case with its point)
// with 16 bits per channel. Mono unless a pixel's green differs from its red
// or blue; PNG and TIFF are 16 bit (values as stored, saturation 65535) when
// a value is not a multiple of 257, else 8 bit (values / 257, saturation
// 255); JPEG and BMP give 0..255. False with Message for an unsupported
// extension, an unreadable file ("Cannot read <name>: <reason>") and an
// image below 16 pixels a side.
bool ReadRasterImage(const std::string& fileName, const std::string& extension, TOrvoRawImage& image,
                     std::string& message);

// The Percent-th percentile (0..100) of the finite values on the sampling
// grid (every Step-th pixel of every Step-th row, Step about
// sqrt(W * H / 200000)); 0 for an empty image or no finite value.
double OrvoImagePercentile(const TDoubleImage& image, double percent);

// 99.5 % of Saturation, or +Inf when Saturation <= 0: pixels at or above it
// (and NaN pixels) are never changed by dark subtraction or calibration.
double OrvoSaturationLimit(double saturation);

// Pixels below 99.5 % of Saturation (every pixel when Saturation <= 0)
// become max(0, v - dark + median of the dark); saturated and NaN pixels
// stay. False with Message filled when the sizes differ.
bool SubtractOrvoDark(TDoubleImage& image, const TDoubleImage& dark, double saturation, std::string& message);

// Smallest factor that brings the larger side to at most Target (1 for a
// target below 16).
int OrvoBinFactor(int width, int height, int target);

// Block mean over Factor x Factor pixels; the remaining right columns and
// bottom rows are dropped. A factor of 1 or less gives the image unchanged.
TDoubleImage BinOrvoImage(const TDoubleImage& image, int factor);

// Replaces single pixels that stand out by more than K times the estimated
// pixel noise against every neighbour by the median of their 8 neighbours;
// returns how many were replaced. All tests read the input; a clean image
// is left as it was (no copy is made).
int RemoveOrvoHotPixels(TDoubleImage& image, double k);

// Sorts Values[Lo..Hi] ascending in place (SortDoubles).
void SortOrvoValues(std::span<double> values, int lo, int hi);

// ---- Header cards and exposure times ----------------------------------------

// Clears Cards, then lists the header keywords of an XISF file (NAXIS1,
// NAXIS2, NAXIS3 when more than one channel, the keywords not yet listed,
// BAYERPAT from the colour filter array when missing) or of a FITS file
// (every card with a value, strings unquoted, comments dropped) as
// "NAME=value" lines. True when a complete header was read; the lines read
// before a failure stay.
bool OrvoReadFitsCards(const std::string& fileName, TStringArray& cards);
// Exposure in seconds: a camera RAW file's shutter time, else EXPTIME, else
// EXPOSURE of the header cards; 0 when the file gives none or on any failure.
double OrvoImageExposures(const std::string& fileName);
// The value of the first line whose name (the text before "=") is Name,
// ignoring case; empty when none.
std::string OrvoCardValue(const TStringArray& cards, const std::string& name);
// A card value as a number ("." as decimal separator); 0 when it is none.
double OrvoCardNumber(const std::string& text);
