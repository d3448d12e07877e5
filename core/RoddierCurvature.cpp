#include "RoddierCurvature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "OrvoError.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "RoddierCore.h"
#include "RoddierEdgeSectors.h"
#include "RoddierSettings.h"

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

// The sensor signal of Roddier (1988) Appl. Opt. 27, 1223, normalised by the
// mean of both planes: 2 (E - I) / (E + I) (its scale: CalculateRoddierCalibration).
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

TDoubleImage FoldedCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask) {
  ValidateCurvaturePair(intra, extra, mask);
  const int w = intra.Width();
  const int h = intra.Height();

  double sumX = 0, sumY = 0, area = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask[y][x] != 0) sumX += x, sumY += y, area += 1;
  if (area == 0) throw EOrvoError("Empty mask.");
  const double cx = sumX / area;
  const double cy = sumY / area;

  // Distance of every pixel from the centre, computed once.
  TDoubleImage dist(w, h, 0.0);
  double rMax = 0, rMin = std::numeric_limits<double>::infinity();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      dist[y][x] = std::hypot(x - cx, y - cy);
      if (mask[y][x] != 0) {
        rMax = std::max(rMax, dist[y][x]);
        rMin = std::min(rMin, dist[y][x]);
      }
    }
  const double rOuter = rMax + 0.5;
  const double marginSetting = SOREdgeMarginPx.load();
  const double margin = marginSetting > 0 ? marginSetting : std::max(0.15 * rOuter, 10.0);
  const double rInner = rMin - 0.5;
  const bool inner = SOREdgeInner && rInner > 1.5;
  const double innerMargin = inner ? std::min(margin, 0.6 * rInner) : 0.0;

  // Pixel classes: 1 outer fold zone, 2 inner fold zone (the central hole
  // next to the inner edge).
  TByteMask pixelClass(w, h, 0);
  TByteMask fluxRegion(w, h, 0);
  TByteMask exclude(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double r = dist[y][x];
      const bool in = mask[y][x] != 0;
      if (!in && r > rOuter - 1 && r <= rOuter + margin)
        pixelClass[y][x] = 1;
      else if (!in && inner && r >= rInner - innerMargin && r < rInner + 1)
        pixelClass[y][x] = 2;
      fluxRegion[y][x] = (in || pixelClass[y][x] != 0) ? 1 : 0;
      exclude[y][x] = (fluxRegion[y][x] != 0 || (inner && r < rInner + 1)) ? 1 : 0;
    }

  const double bgI = BackgroundLevel(intra, exclude);
  const double bgE = BackgroundLevel(extra, exclude);
  const double fluxI = PositiveFlux(intra, fluxRegion, bgI);
  const double fluxE = PositiveFlux(extra, fluxRegion, bgE);
  if (!(fluxI > 0) || !(fluxE > 0)) throw EOrvoError("Zero flux after background subtraction.");
  auto iAt = [&](int x, int y) { return std::max(0.0, intra[y][x] - bgI) / fluxI; };
  auto eAt = [&](int x, int y) { return std::max(0.0, extra[y][x] - bgE) / fluxE; };

  // Reference level of the edge band: the ring just inside it.
  double levelSum = 0, levelCount = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double r = dist[y][x];
      if (mask[y][x] != 0 && r >= rOuter - 2 * margin && r < rOuter - margin) {
        levelSum += (iAt(x, y) + eAt(x, y)) / 2;
        levelCount += 1;
      }
    }
  double level = levelCount > 0 ? levelSum / levelCount : 0.0;
  if (!(level > 0)) level = 1 / area;
  const double floor = 0.1 * 2 / area;

  TDoubleImage signal = CreateImage(w, h, 0.0);
  double bandSum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (mask[y][x] == 0) continue;
      const double r = dist[y][x];
      const double i = iAt(x, y);
      const double e = eAt(x, y);
      if (r >= rOuter - margin || (inner && r < rInner + innerMargin)) {
        // Near the edge the local level falls with the blur of the edge; the
        // ring's level keeps the signal proportional to the light moved.
        signal[y][x] = (e - i) / level;
        bandSum += std::fabs(signal[y][x]);
      } else {
        signal[y][x] = std::clamp(2 * (e - i) / std::max(i + e, floor), -2.0, 2.0);
      }
    }

  std::int32_t sectors = 0;
  std::int32_t irregularCount = 0;
  TBoolArray irregular;
  std::string robustText;
  if (SOREdgeRobust) {
    // About one sector per 6 px of edge.
    const double wanted = RoundHalfEven(2 * M_PI * rOuter / 6);
    sectors = static_cast<std::int32_t>(std::clamp(wanted, 24.0, 90.0));
    DetectIrregularSectors(intra, extra, mask, sectors, cx, cy, rOuter, margin, bgI, bgE, fluxI, fluxE, irregular,
                           irregularCount, robustText);
    if (irregularCount > 0.3 * sectors) {
      robustText = Format("robust edge: %d of %d sectors irregular (> 30 %%), not applied", irregularCount, sectors);
      irregularCount = 0;
    }
  }

  // Fold the light outside the edges back onto the first pupil pixel along
  // the radius: inwards from the outer zone, outwards from the hole.
  double outerFold = 0, innerFold = 0;
  const double outwardLimit = rInner + innerMargin + 2;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int c = pixelClass[y][x];
      if (c == 0) continue;
      if (c == 1 && irregularCount >= 1 && irregular[SectorIndex(x, y, sectors, cx, cy)]) continue;
      const double v = (eAt(x, y) - iAt(x, y)) / level;
      const double r = dist[y][x];
      if (v == 0 || r <= 0) continue;
      const double ux = (x - cx) / r;
      const double uy = (y - cy) / r;
      double t = r;
      int tx = -1, ty = -1;
      bool found = false;
      while (c == 1 ? t > 0 : t < outwardLimit) {
        t += c == 1 ? -0.25 : 0.25;
        const double fx = RoundHalfEven(cx + t * ux);
        const double fy = RoundHalfEven(cy + t * uy);
        if (fx < 0 || fy < 0 || fx >= w || fy >= h) continue;
        tx = static_cast<int>(fx);
        ty = static_cast<int>(fy);
        if (mask[ty][tx] != 0) {
          found = true;
          break;
        }
      }
      if (!found) continue;
      signal[ty][tx] += v;
      (c == 1 ? outerFold : innerFold) += std::fabs(v);
    }

  if (irregularCount >= 1)
    ReplaceEdgeBand(signal, mask, sectors, irregular, robustText, cx, cy, rOuter, margin);

  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask[y][x] != 0) sum += signal[y][x];
  const double mean = sum / area;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask[y][x] != 0) signal[y][x] -= mean;

  std::string text =
      Format("SOR edge fold: outer radius %.2f px, margin %.2f px, folded |signal| %.3g (edge band inside the mask %.3g)",
             rOuter, margin, outerFold, bandSum);
  if (inner)
    text += Format("; inner edge: radius %.2f px, margin %.2f px, folded |signal| %.3g", rInner, innerMargin,
                   innerFold);
  if (!robustText.empty()) text += "; " + robustText;
  LastSOREdgeText = text;
  return signal;
}

TDoubleImage CurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask) {
  ValidateCurvaturePair(intra, extra, mask);
  if (SOREdgeFold) return FoldedCurvatureSignal(intra, extra, mask);
  TDoubleImage signal = LegacyCurvatureSignal(intra, extra, mask);
  LastSOREdgeText = "";
  return signal;
}
