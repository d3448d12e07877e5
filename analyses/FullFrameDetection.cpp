// Star detection of the full-frame analysis: background and noise from a
// regular subsample, a fixed threshold in noise units, 8-connected regions
// grown breadth-first, moments and the size, radius, edge and overlap tests.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "FullFrameUnit.h"
#include "OrvoError.h"

namespace {

constexpr double kMinNoise = 1e-12;
constexpr double kPi = 3.14159265358979323846;

// Running sums of one region.
struct TRegionSums {
  std::int32_t Area = 0;
  double W = 0.0;
  double WX = 0.0;
  double WY = 0.0;
  double WDx = 0.0;
  double WDy = 0.0;
  double WR2 = 0.0;
  double Peak = -std::numeric_limits<double>::infinity();
  std::int32_t MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
};

void AddPixel(TRegionSums& s, double value, double background, std::int32_t x, std::int32_t y, std::int32_t seedX,
              std::int32_t seedY) {
  double w = value - background;
  if (w < 0.0) w = 0.0;  // a NaN stays NaN
  const double dx = static_cast<double>(x - seedX);
  const double dy = static_cast<double>(y - seedY);
  ++s.Area;
  s.W += w;
  s.WX += w * x;
  s.WY += w * y;
  s.WDx += w * dx;
  s.WDy += w * dy;
  s.WR2 += w * (dx * dx + dy * dy);
  if (!(value <= s.Peak)) s.Peak = value;  // a NaN pixel leaves a NaN peak
  if (s.Area == 1) {
    s.MinX = s.MaxX = x;
    s.MinY = s.MaxY = y;
  } else {
    if (x < s.MinX) s.MinX = x;
    if (x > s.MaxX) s.MaxX = x;
    if (y < s.MinY) s.MinY = y;
    if (y > s.MaxY) s.MaxY = y;
  }
}

TFullFrameDetection MakeDetection(const TRegionSums& s, double noise, const TFullFrameDetectionOptions& options,
                                  std::int32_t width, std::int32_t height) {
  TFullFrameDetection d;
  const double W = s.W;
  d.X = s.WX / W;
  d.Y = s.WY / W;
  const double mx = s.WDx / W;
  const double my = s.WDy / W;
  double spread = s.WR2 / W - mx * mx - my * my;
  if (spread < 0.0) spread = 0.0;
  const double momentRadius = std::sqrt(2.0 * spread);
  const double areaRadius = std::sqrt(static_cast<double>(s.Area) / kPi);
  d.Radius = momentRadius > areaRadius ? momentRadius : areaRadius;
  if (std::isnan(momentRadius)) d.Radius = momentRadius;
  d.Diameter = 2.0 * d.Radius;
  d.Flux = W;
  d.Peak = s.Peak;
  d.SNR = W / (noise * std::sqrt(static_cast<double>(s.Area < 1 ? 1 : s.Area)));
  d.Area = s.Area;
  d.Valid = true;

  // A centroid that is not a number (a NaN or infinite pixel in the region)
  // can never be matched, so such a record is rejected whatever the limit.
  const std::int32_t m = options.EdgeMargin;
  if (s.Area < options.MinArea || std::isnan(d.X) || std::isnan(d.Y)) {
    d.Reason = "too small";
  } else if (options.MaxArea > 0 && s.Area > options.MaxArea) {
    d.Reason = "too large";
  } else if (d.Radius < options.MinRadius) {
    d.Reason = "radius too small";
  } else if (options.MaxRadius > 0.0 && d.Radius > options.MaxRadius) {
    d.Reason = "radius too large";
  } else if (!(s.MinX > m && s.MinY > m && static_cast<std::int64_t>(s.MaxX) < std::int64_t{width} - 1 - m &&
               static_cast<std::int64_t>(s.MaxY) < std::int64_t{height} - 1 - m)) {
    d.Reason = "touches image edge";
  }
  if (!d.Reason.empty()) d.Valid = false;
  return d;
}

}  // namespace

std::int32_t BackgroundSamplingStep(std::int32_t width, std::int32_t height) {
  const std::int64_t count = static_cast<std::int64_t>(width) * height;
  // Single precision and halves to even, as the step has always been taken.
  const float step = std::nearbyint(std::sqrt(static_cast<float>(count) / 200000.0f));
  return step >= 1.0f ? static_cast<std::int32_t>(step) : 1;
}

void EstimateBackgroundAndNoise(const TDoubleImage& image, double& background, double& noise) {
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  background = 0.0;
  noise = kMinNoise;
  if (width <= 0 || height <= 0) return;
  const std::int32_t s = BackgroundSamplingStep(width, height);
  TDoubleValues samples;
  samples.reserve(static_cast<std::size_t>((width + s - 1) / s) * static_cast<std::size_t>((height + s - 1) / s));
  for (std::int32_t y = 0; y < height; y += s) {
    const double* row = image[y];
    for (std::int32_t x = 0; x < width; x += s) samples.push_back(row[x]);
  }
  // The sorted samples are reused below; the order does not matter there.
  background = FullFrameMedianInPlace(samples);
  TDoubleValues deviations(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) deviations[i] = std::fabs(samples[i] - background);
  noise = 1.4826 * FullFrameMedianInPlace(deviations);
  if (noise <= kMinNoise) {
    double sum = 0.0;
    for (double v : samples) sum += (v - background) * (v - background);
    noise = samples.size() > 1 ? std::sqrt(sum / static_cast<double>(samples.size() - 1)) : sum;
  }
  if (noise <= kMinNoise) noise = kMinNoise;
}

void DetectDefocusedStars(const TDoubleImage& image, const TFullFrameDetectionOptions& options,
                          TFullFrameDetectionArray& detections) {
  detections.clear();
  const std::int32_t width = image.Width();
  const std::int32_t height = image.Height();
  const std::int64_t pixelCount = static_cast<std::int64_t>(width) * height;
  if (pixelCount > 2147483647) throw EOrvoError("Image too large for 32-bit pixel indexing.");
  if (width < 16 || height < 16) return;

  double background = 0.0, noise = kMinNoise;
  EstimateBackgroundAndNoise(image, background, noise);
  double k = options.ThresholdSigma;
  if (!(k >= 1.0)) k = 1.0;
  const double threshold = background + k * noise;

  const auto n = static_cast<std::int32_t>(pixelCount);
  std::vector<std::uint8_t> visited(static_cast<std::size_t>(n), 0);
  // The queue never holds more than every pixel once: each is flagged when queued.
  TIntVector queue(static_cast<std::size_t>(n < 4096 ? n : 4096));
  static constexpr int kOffX[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
  static constexpr int kOffY[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

  const double* pixels = image.Data();
  for (std::int32_t seedY = 0; seedY < height; ++seedY) {
    for (std::int32_t seedX = 0; seedX < width; ++seedX) {
      const std::int32_t seed = seedY * width + seedX;
      if (visited[seed]) continue;
      const double seedValue = pixels[seed];
      // A NaN pixel starts a region of its own but takes in no neighbour:
      // grown, it would swallow the star beside it and spoil its centroid.
      const bool seedIsNaN = std::isnan(seedValue);
      if (!(seedValue > threshold) && !seedIsNaN) continue;

      visited[seed] = 1;
      std::size_t head = 0, tail = 0;
      queue[tail++] = seed;
      TRegionSums sums;
      while (head < tail) {
        const std::int32_t p = queue[head++];
        const std::int32_t px = p % width;
        const std::int32_t py = p / width;
        AddPixel(sums, pixels[p], background, px, py, seedX, seedY);
        if (seedIsNaN) continue;
        for (int k8 = 0; k8 < 8; ++k8) {
          const std::int32_t nx = px + kOffX[k8];
          const std::int32_t ny = py + kOffY[k8];
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const std::int32_t q = ny * width + nx;
          if (visited[q] || !(pixels[q] > threshold)) continue;
          visited[q] = 1;
          if (tail == queue.size()) {
            std::size_t grown = queue.size() * 2;
            if (grown > static_cast<std::size_t>(n)) grown = static_cast<std::size_t>(n);
            queue.resize(grown);
          }
          queue[tail++] = q;
        }
      }
      // Only a region without any weight is dropped; a NaN sum gives a
      // record, which the tests reject.
      if (sums.W <= 0.0) continue;
      detections.push_back(MakeDetection(sums, noise, options, width, height));
    }
  }

  // Overlap: the validity of i is read once, so an i that a later j has just
  // invalidated still marks every further j it overlaps.
  const std::size_t count = detections.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!detections[i].Valid) continue;
    for (std::size_t j = i + 1; j < count; ++j) {
      if (!detections[j].Valid) continue;
      const double dx = detections[j].X - detections[i].X;
      const double dy = detections[j].Y - detections[i].Y;
      const double distance = std::sqrt(dx * dx + dy * dy);
      if ((detections[i].Radius + detections[j].Radius) * options.SeparationFactor > distance) {
        detections[i].Valid = false;
        detections[i].Reason = "overlapping star";
        detections[j].Valid = false;
        detections[j].Reason = "overlapping star";
      }
    }
  }
}
