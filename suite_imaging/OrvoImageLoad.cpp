/*
 * Turns PNG, TIFF, JPEG and BMP files into planes of doubles and offers the arithmetic done on
 * such planes: percentiles, dark subtraction, binning and hot pixel removal. ReadRasterImage
 * decodes into a capture image, resolves its palette, then decides from the samples whether the
 * data are colour and whether they are really 16 bits deep, which sets the scale of the planes.
 * Percentiles and the noise estimate look at a coarse grid of pixels to stay fast on large images.
 * NaN marks a missing value throughout the plane arithmetic.
 */
#include "OrvoImageLoad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "OrvoCaptureImage.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "RasterImage16.h"

namespace {

// Step of the sampling grid that visits at most about 200,000 pixels.
int SampleStep(int width, int height) {
  // The product is formed in double because width times height may overflow an int. For 6000 x
  // 4000 the ratio is 120 and its root 10.95, so the step is 11 and the grid has 546 x 364 =
  // 198,744 pixels. Small images round to 0 and are raised to 1.
  const float ratio = static_cast<float>(static_cast<double>(width) * height) / 200000.0f;
  return std::max(1, static_cast<int>(RoundHalfEven(std::sqrt(ratio))));
}

// The larger and the smaller of two values where a NaN counts as missing.
double MaxIgnoringNaN(double a, double b) { return std::isnan(a) || b > a ? b : a; }
double MinIgnoringNaN(double a, double b) { return std::isnan(a) || b < a ? b : a; }

// A comparison of a difference that passes when the difference is NaN.
bool AboveOrNaN(double difference, double limit) { return std::isnan(difference) || difference > limit; }

}  // namespace

double OrvoImagePercentile(const TDoubleImage& image, double percent) {
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return 0.0;
  const int step = SampleStep(w, h);
  TDoubleVector sample;
  sample.reserve(static_cast<std::size_t>((h + step - 1) / step) * ((w + step - 1) / step));
  for (int y = 0; y < h; y += step) {
    const double* row = image[y];
    for (int x = 0; x < w; x += step)
      if (std::isfinite(row[x])) sample.push_back(row[x]);
  }
  // An image without a single finite sample gives 0, the same as an empty image.
  if (sample.empty()) return 0.0;
  return QuantileOf(std::move(sample), percent / 100.0);
}

double OrvoSaturationLimit(double saturation) {
  // A saturation of 0 or less means unknown; the infinite limit then lets every finite value pass.
  return saturation > 0.0 ? 0.995 * saturation : std::numeric_limits<double>::infinity();
}

bool SubtractOrvoDark(TDoubleImage& image, const TDoubleImage& dark, double saturation, std::string& message) {
  message.clear();
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || !dark.SameSize(image)) {
    message = Format("the dark frame has a different size (%d x %d, image %d x %d)", dark.Width(), dark.Height(), w, h);
    return false;
  }
  // The dark's median is added back so that only its deviations from that level are removed and
  // the image keeps its background. With a median of 300, a pixel of 1200 over a dark value of 310
  // becomes 1190.
  const double level = OrvoImagePercentile(dark, 50.0);
  const double limit = OrvoSaturationLimit(saturation);
  for (int y = 0; y < h; ++y) {
    double* row = image[y];
    const double* darkRow = dark[y];
    for (int x = 0; x < w; ++x) {
      const double v = row[x];
      // Written as a negation so that NaN is skipped along with saturated pixels; both keep their
      // value, so saturated pixels can still be recognised afterwards.
      if (!(v < limit)) continue;
      const double r = v - darkRow[x] + level;
      row[x] = r < 0.0 ? 0.0 : r;
    }
  }
  return true;
}

int OrvoBinFactor(int width, int height, int target) {
  if (target < 16) return 1;
  const long long side = std::max(width, height);
  // Finds the smallest factor whose rounded-up quotient fits the target: a side of 6000 with
  // target 2048 gives 3000 at 2, then 2000 at 3, so 3 is returned.
  long long f = 1;
  while ((side + f - 1) / f > target) ++f;
  return static_cast<int>(f);
}

TDoubleImage BinOrvoImage(const TDoubleImage& image, int factor) {
  if (factor <= 1) return image;
  // Only whole blocks are averaged: at factor 3 a width of 10 gives 3 columns and the last pixel
  // column is dropped.
  const int w = image.Width() / factor, h = image.Height() / factor;
  TDoubleImage out(w, h, 0.0);
  const float fac = static_cast<float>(factor);
  // The reciprocal is rounded to single precision before it is widened, so means for factors such
  // as 3 differ slightly from a division in double.
  const double reciprocal = 1.0f / (fac * fac);
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) {
      double sum = 0.0;
      for (int y = factor * i; y < factor * (i + 1); ++y) {
        const double* row = image[y];
        for (int x = factor * j; x < factor * (j + 1); ++x) sum += row[x];
      }
      out[i][j] = sum * reciprocal;
    }
  return out;
}

int RemoveOrvoHotPixels(TDoubleImage& image, double k) {
  const int w = image.Width(), h = image.Height();
  if (h <= 2 || w <= 2) return 0;

  // Noise of one pixel from the median absolute difference of neighbours.
  const int step = SampleStep(w, h);
  TDoubleVector diffs;
  for (int y = 0; y < h; y += step) {
    const double* row = image[y];
    for (int x = 0; x <= w - 2; x += step) diffs.push_back(std::fabs(row[x + 1] - row[x]));
  }
  if (diffs.size() <= 15) return 0;
  const auto mid = diffs.begin() + static_cast<std::ptrdiff_t>(diffs.size() / 2);
  std::nth_element(diffs.begin(), mid, diffs.end(), LessNaNLast);
  // 1.4826 turns a median absolute deviation into a standard deviation for normal noise, and the
  // root of 2 is removed because a difference carries the noise of two pixels. A median of 10
  // gives a sigma of about 10.5.
  double sigma = *mid * 1.4826 / std::sqrt(2.0);
  // In an image where at least half of the differences are 0, the tiny floor keeps the threshold
  // above zero for a positive k, so equal pixels never pass.
  if (sigma <= 0.0) sigma = 1e-9;
  const double t = k * sigma;

  // Tests read the unchanged image while replacements go to the copy, so a repaired pixel cannot
  // influence the verdict on the next one.
  const TDoubleImage& in = image;
  TDoubleImage copy;  // made at the first hot pixel
  int count = 0;
  std::array<double, 8> neighbours;
  for (int y = 0; y < h; ++y) {
    const double* row = in[y];
    for (int x = 0; x < w; ++x) {
      const double v = row[x];
      // The two cheap tests first: almost every pixel fails one of them.
      if (x > 0 && !AboveOrNaN(v - row[x - 1], t)) continue;
      if (x < w - 1 && !AboveOrNaN(v - row[x + 1], t)) continue;
      // Coordinates are limited to the image, so a border pixel counts
      // itself among its neighbours.
      int n = 0;
      // NaN stands for "no neighbour yet"; the first real value replaces it and later NaN
      // neighbours are ignored.
      double maxN = std::numeric_limits<double>::quiet_NaN(), minN = maxN;
      for (int dy = -1; dy <= 1; ++dy) {
        const double* nrow = in[std::clamp(y + dy, 0, h - 1)];
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const double value = nrow[std::clamp(x + dx, 0, w - 1)];
          neighbours[n++] = value;
          maxN = MaxIgnoringNaN(maxN, value);
          minN = MinIgnoringNaN(minN, value);
        }
      }
      if (!AboveOrNaN(v - maxN, t)) continue;
      // The pixel must rise above its brightest neighbour by more than 80% of its height above the
      // darkest. With v = 1000 and a minimum of 100 the bar is 720: a maximum of 150 leaves 850
      // and is hot, while 400 leaves 600, a peak that spreads into its neighbours, and stays. A
      // NaN pixel passes every test and is replaced too.
      const double aboveMax = v - maxN, aboveMin = 0.8 * (v - minN);
      if (!(std::isnan(aboveMax) || std::isnan(aboveMin) || aboveMax > aboveMin)) continue;
      std::sort(neighbours.begin(), neighbours.end(), LessNaNLast);
      if (copy.Empty()) copy = in;
      // The mean of the fourth and fifth of eight sorted values is their median.
      copy[y][x] = 0.5 * (neighbours[3] + neighbours[4]);
      ++count;
    }
  }
  if (count > 0) image = std::move(copy);
  return count;
}

void SortOrvoValues(std::span<double> values, int lo, int hi) { SortDoubles(values, lo, hi); }

namespace {

// Single-precision value nearest to 1/257: 8-bit data widened by 257 maps
// back to just below its 8-bit value.
constexpr double kEightBitFactor = 0.0038910505827516317;

// Fills Capture with the file's pixels; raises EOrvoError with the reason.
void LoadCapture(const std::string& fileName, const std::string& extension, TOrvoCaptureImage& capture) {
  if (extension == ".jpg" || extension == ".jpeg") return DecodeJpegCapture(fileName, capture);
  if (extension == ".bmp") return DecodeBmpCapture(fileName, capture);
  TRaster16 raster;
  std::string reason;
  if (DecodeRaster16(fileName, raster, reason) != rdDecoded) throw EOrvoError(reason + ".");
  capture.SetSize(raster.Width, raster.Height);
  const std::uint16_t* s = raster.Samples.data();
  const int ch = raster.Channels;
  // Samples are interleaved, so the pointer advances by the channel count per pixel. With fewer
  // than three channels the first one serves as grey; a fourth is ignored.
  for (int y = 0; y < raster.Height; ++y)
    for (int x = 0; x < raster.Width; ++x, s += ch)
      capture.SetInternalColor(x, y, ch >= 3 ? TOrvoColor{s[0], s[1], s[2], 0xFFFF} : TOrvoColor{s[0], s[0], s[0], 0xFFFF});
}

}  // namespace

bool ReadRasterImage(const std::string& fileName, const std::string& extension, TOrvoRawImage& image,
                     std::string& message) {
  image = TOrvoRawImage{};
  message.clear();
  const bool png = extension == ".png", tiff = extension == ".tif" || extension == ".tiff";
  // The comparison is exact, so the extension must come in lower case with its dot.
  if (!png && !tiff && extension != ".jpg" && extension != ".jpeg" && extension != ".bmp") {
    message = "Unsupported image format " + extension + ".";
    return false;
  }
  TOrvoCaptureImage capture(0, 0);
  try {
    LoadCapture(fileName, extension, capture);
  } catch (const EOrvoError& e) {
    message = "Cannot read " + ExtractFileName(fileName) + ": " + e.what();
    return false;
  }
  // Must come before the channels are read, since indexed pixels have no colours in them until
  // then.
  capture.ResolvePalette();
  const int w = capture.Width(), h = capture.Height();
  if (w < 16 || h < 16) {
    message = "The image is too small.";
    return false;
  }

  const bool eightBitFormat = !png && !tiff;
  const std::vector<std::uint16_t>& red = capture.RedChannel();
  const std::vector<std::uint16_t>& green = capture.GreenChannel();
  const std::vector<std::uint16_t>& blue = capture.BlueChannel();
  bool colour = false, deep = false;
  for (std::size_t i = 0; i < red.size(); ++i) {
    if (!colour && (green[i] != red[i] || green[i] != blue[i])) colour = true;
    // Widening 8-bit data by 257 leaves only multiples of 257, such as 200 * 257 = 51400, so a
    // single other value proves real 16-bit depth.
    if (!eightBitFormat && !deep && (red[i] % 257 != 0 || green[i] % 257 != 0 || blue[i] % 257 != 0)) deep = true;
    if (colour && (deep || eightBitFormat)) break;
  }
  const double factor = deep ? 1.0 : kEightBitFactor;
  image.Saturation = deep ? 65535.0 : 255.0;

  auto plane = [&](const std::vector<std::uint16_t>& channel) {
    TDoubleImage p = CreateImage(w, h, 0.0);
    double* out = p.Data();
    for (std::size_t i = 0; i < channel.size(); ++i)
      out[i] = eightBitFormat ? static_cast<double>(channel[i] >> 8) : channel[i] * factor;
    return p;
  };
  image.R = plane(red);
  if (colour) {
    image.G = plane(green);
    image.B = plane(blue);
  }
  image.IsColour = colour;
  image.Info = Format("%s %dx%d, %s, %d bit", UpperCase(extension.substr(1, 4)), w, h, colour ? "colour" : "mono",
                      deep ? 16 : 8);
  return true;
}
