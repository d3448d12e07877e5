/*
 * Simulates interference fringes from a wavefront map and draws them as a grey picture. The mask's
 * centroid and radius give normalized pupil coordinates, from which the tilt phase is computed and
 * added to the phase of the map. The resulting levels are stored as floating-point values;
 * composing the picture is a separate step that scales them to the client size and converts them
 * to bytes.
 */
#include "InterferogramUnit.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

#include "OrvoError.h"
#include "OrvoRound.h"
#include "RowBands.h"

namespace {

// The noise generator; per thread, so no two callers share its state.
std::mt19937& NoiseGenerator() {
  // Seeded once per thread from the random device, so noisy pictures are not repeatable from run
  // to run.
  thread_local std::mt19937 generator{std::random_device{}()};
  return generator;
}

// Source index of picture index I inside a square of side S at Offset over
// N samples: the sample whose cell holds the picture pixel's centre.
int SourceIndex(int i, int offset, int side, int n) {
  // With 4 samples on a side of 2, the positions are 0.5 and 2.5, which round to samples 0 and 2
  // under the default half-to-even mode. The clamp keeps rounding at the borders inside the map.
  const float pos = static_cast<float>(n) * (static_cast<float>(i - offset) + 0.5f) / static_cast<float>(side) - 0.5f;
  return std::clamp(static_cast<int>(std::nearbyint(pos)), 0, n - 1);
}

}  // namespace

TInterferogramOptions DefaultInterferogramOptions() {
  TInterferogramOptions o;
  o.WavelengthNm = 632.8;
  o.TiltFringes = 5;
  o.TiltAngleDeg = 0;
  o.PhaseDeg = 0;
  o.Contrast = 0.95;
  // With a contrast of 0.95 this mean gives levels from 6.375 to 248.625, inside the grey range.
  o.MeanLevel = 127.5;
  o.NoiseLevel = 0;
  o.BlackOutside = true;
  o.DoublePass = false;
  return o;
}

void CheckInterferogramInput(const TDoubleImage& map, const TByteMask& mask) {
  const int w = map.Width(), h = map.Height();
  if (w < 2 || h < 2) throw EOrvoError("The wavefront must be at least 2 × 2 pixels.");
  if (mask.Height() != h) throw EOrvoError("The mask height does not match the wavefront.");
  if (mask.Width() != w) throw EOrvoError("The mask width does not match the wavefront.");
  for (double v : map)
    if (!std::isfinite(v)) throw EOrvoError("The wavefront contains an invalid NaN or Inf value.");
}

void MaskCentroidRadius(const TByteMask& mask, double& cx, double& cy, double& radius) {
  // In bands of rows on a few threads. The coordinate sums are whole numbers
  // far below 2^53, exact in any order; the largest distance is a maximum.
  const int w = mask.Width(), h = mask.Height();
  std::mutex lock;
  std::int64_t sx = 0, sy = 0, n = 0;
  // Each band sums into its own locals and takes the lock once at the end, so the threads do not
  // contend for every pixel.
  ForEachRowBand(h, 64, [&](std::int32_t first, std::int32_t last) {
    std::int64_t bx = 0, by = 0, bn = 0;
    for (int y = first; y < last; ++y)
      for (int x = 0; x < w; ++x)
        if (mask[y][x] != 0) {
          bx += x;
          by += y;
          ++bn;
        }
    std::lock_guard<std::mutex> hold(lock);
    sx += bx;
    sy += by;
    n += bn;
  });
  if (n == 0) throw EOrvoError("The pupil mask is empty.");
  cx = static_cast<double>(sx) / static_cast<double>(n);
  cy = static_cast<double>(sy) / static_cast<double>(n);
  const double mx = cx, my = cy;
  radius = 0;
  // Distances need the finished centre, hence a second pass over the mask.
  ForEachRowBand(h, 64, [&](std::int32_t first, std::int32_t last) {
    double band = 0;
    for (int y = first; y < last; ++y)
      for (int x = 0; x < w; ++x)
        if (mask[y][x] != 0) band = std::max(band, std::hypot(x - mx, y - my));
    std::lock_guard<std::mutex> hold(lock);
    radius = std::max(radius, band);
  });
  // A single mask pixel has radius 0, which could not serve as the divisor for the pupil
  // coordinates.
  if (!(radius > 0)) throw EOrvoError("The pupil-mask radius cannot be determined.");
}

void GenerateInterferogram(const TDoubleImage& map, const TByteMask& mask, const TInterferogramOptions& options,
                           TDoubleImage& intensity) {
  // Cleared before the checks, so an exception leaves no old picture behind; map and intensity
  // must therefore be different images.
  intensity.Clear();
  CheckInterferogramInput(map, mask);
  if (options.WavelengthNm <= 0)
    throw EOrvoError("The wavelength for interferogram simulation must be greater than zero.");
  double cx = 0, cy = 0, radius = 0;
  MaskCentroidRadius(mask, cx, cy, radius);

  const double contrast = std::clamp(options.Contrast, 0.0, 1.0);
  const double mean = std::clamp(options.MeanLevel, 0.0, 255.0);
  // A noise level of 0.1 moves a pixel by up to 25.5 grey levels either way; the sign of the
  // option does not matter.
  const double amplitude = std::fabs(options.NoiseLevel) * 255;
  const long double theta = static_cast<long double>(options.TiltAngleDeg) * M_PIl / 180;
  const long double phase0 = static_cast<long double>(options.PhaseDeg) * M_PIl / 180;
  const double cosT = static_cast<double>(std::cos(theta)), sinT = static_cast<double>(std::sin(theta));
  const double k = options.DoublePass ? 2 : 1;
  // Shared by all calls of the row function below, which is a further reason to keep noisy rows on
  // one thread.
  std::uniform_real_distribution<double> uniform(0.0, 1.0);

  const int w = map.Width(), h = map.Height();
  TDoubleImage out = CreateImage(w, h, 0.0);
  // Each call writes just the rows it was given, so bands can run at once without a lock.
  auto rows = [&](std::int32_t first, std::int32_t last) {
    for (int y = first; y < last; ++y)
      for (int x = 0; x < w; ++x) {
        if (mask[y][x] == 0) {
          out[y][x] = options.BlackOutside ? 0.0 : mean;
          continue;
        }
        const double u = (x - cx) / radius, v = (y - cy) / radius;
        // The projection runs from -1 to 1 across a round pupil, so 5 fringes give a phase from -5
        // pi to 5 pi, five full periods.
        const double tilt = (u * cosT + v * sinT) * M_PI * options.TiltFringes;
        // A height of half a wavelength shifts the phase by pi, or by 2 pi in double pass.
        const double wave = 2 * M_PI * k * map[y][x] / options.WavelengthNm;
        const double phase = tilt + wave + static_cast<double>(phase0);
        // The level may leave 0 to 255: a mean of 200 at full contrast peaks at 400.
        double level = (1 + contrast * std::cos(phase)) * mean;
        if (amplitude > 0) level += (uniform(NoiseGenerator()) * 2 - 1) * amplitude;
        out[y][x] = level;
      }
  };
  // Without noise every pixel stands alone and the rows go in bands to a few
  // threads; the noise draws stay in pixel order on this thread.
  if (amplitude > 0)
    rows(0, h);
  else
    ForEachRowBand(h, 64, rows);
  intensity = std::move(out);
}

TRGB24Image ComposeInterferogramImage(const TDoubleImage& intensity, const TByteMask& mask, std::int32_t clientWidth,
                                      std::int32_t clientHeight, bool blackOutside) {
  CheckInterferogramInput(intensity, mask);
  const int w = intensity.Width(), h = intensity.Height();
  const int cw = clientWidth > 0 ? clientWidth : w, ch = clientHeight > 0 ? clientHeight : h;
  // A client area of 800 x 600 gets a square of 600 starting at column 100. Columns and rows are
  // scaled separately, so a map that is not square is stretched to fill it.
  const int side = std::min(cw, ch);
  const int ox = (cw - side) / 2, oy = (ch - side) / 2;
  std::vector<int> columns(static_cast<std::size_t>(cw), -1);
  for (int i = ox; i < ox + side; ++i) columns[i] = SourceIndex(i, ox, side, w);
  TRGB24Image image = CreateRGB24Image(cw, ch);  // black
  for (int j = oy; j < oy + side; ++j) {
    const int sy = SourceIndex(j, oy, side, h);
    std::uint8_t* line = RGB24Line(image, j);
    for (int i = ox; i < ox + side; ++i) {
      const int sx = columns[i];
      // Skipped pixels keep the black the picture was created with.
      if (blackOutside && mask[sy][sx] == 0) continue;
      PutGray24(line, i, GrayByte(intensity[sy][sx]));
    }
  }
  return image;
}
