#include "RoddierCurvature.h"

#include <algorithm>
#include <cmath>

#include "OrvoError.h"
#include "RoddierCore.h"

void ValidateCurvaturePair(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask) {
  const int w = intra.Width();
  const int h = intra.Height();
  if (w < 5 || h < 5) throw EOrvoError("The image is too small.");
  if (extra.Width() != w || extra.Height() != h)
    throw EOrvoError("The intra and extra images must have identical dimensions.");
  if (mask.Height() != h) throw EOrvoError("The mask has an invalid height.");
  // Images are rectangular by construction; a mask of another width is the
  // case left here.
  if (mask.Width() != w) throw EOrvoError("The image or mask is not rectangular.");
}

namespace {

bool MaskSet(const TByteMask& mask, int x, int y) {
  return y < mask.Height() && x < mask.Width() && mask[y][x] != 0;
}

}  // namespace

double BackgroundLevel(const TDoubleImage& image, const TByteMask& exclude) {
  const int w = image.Width();
  const int h = image.Height();
  double n = 0, sum = 0, sumSq = 0;
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x) {
      if (MaskSet(exclude, x, y)) continue;
      n += 1;
      sum += row[x];
      sumSq += row[x] * row[x];
    }
  }
  if (n == 0) return 0.0;
  const double mean = sum / n;
  const double sd = std::sqrt(std::max(0.0, sumSq / n - mean * mean));
  if (sd == 0) return mean;
  const double limit = 3 * sd;
  double kept = 0, keptSum = 0;
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x) {
      if (MaskSet(exclude, x, y)) continue;
      if (std::fabs(row[x] - mean) <= limit) {
        kept += 1;
        keptSum += row[x];
      }
    }
  }
  return kept > 0 ? keptSum / kept : mean;
}

double PositiveFlux(const TDoubleImage& image, const TByteMask& region, double background) {
  const int w = std::min(image.Width(), region.Width());
  const int h = std::min(image.Height(), region.Height());
  double flux = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (region[y][x] != 0) flux += std::max(0.0, image[y][x] - background);
  return flux;
}

TDoubleImage LegacyCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask) {
  const double bgI = BackgroundLevel(intra, mask);
  const double bgE = BackgroundLevel(extra, mask);
  const double fluxI = PositiveFlux(intra, mask, bgI);
  const double fluxE = PositiveFlux(extra, mask, bgE);
  // "!(x > 0)" also catches a NaN flux from a NaN pixel.
  if (!(fluxI > 0) || !(fluxE > 0)) throw EOrvoError("Zero flux after background subtraction.");

  const int w = std::min(intra.Width(), mask.Width());
  const int h = std::min(intra.Height(), mask.Height());
  const double area = MaskPixelArea(mask);
  const double floor = 0.1 * 2 / area;  // a tenth of the mean of i + e over the mask

  TDoubleImage signal = CreateImage(intra.Width(), intra.Height(), 0.0);
  double sum = 0, count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (mask[y][x] == 0) continue;
      const double i = std::max(0.0, intra[y][x] - bgI) / fluxI;
      const double e = std::max(0.0, extra[y][x] - bgE) / fluxE;
      const double s = std::max(i + e, floor);
      const double v = std::clamp(2 * (e - i) / s, -2.0, 2.0);
      signal[y][x] = v;
      sum += v;
      count += 1;
    }
  if (count > 0) {
    const double mean = sum / count;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (mask[y][x] != 0) signal[y][x] -= mean;
  }
  return signal;
}
