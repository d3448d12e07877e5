/*
 * Resamples a wavefront result onto a fine square grid with a smooth round pupil, and makes
 * interferogram intensities and reduced pictures for display. ResampleResultToDiscCached compares
 * the contents of its input and returns a shared result; SmoothInterferogramIntensityCached then
 * recognises that result by its address, so the second cache profits from hits in the first. Both
 * caches live for the whole process, each behind its own mutex, and the costly computing is done
 * with no lock held. ClearSmoothDisplayCache empties both.
 */
#include "SmoothWavefrontDisplayUnit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "OrvoError.h"
#include "OrvoRound.h"
#include "RowBands.h"

namespace {

// MaskedSampleMaps applies one set of indices to both maps, so a selected map of another size must
// be left out.
bool SelectedFitsSOR(const TWavefrontResult& result) {
  return result.ModalMap.Width() > 0 && result.ModalMap.SameSize(result.SORMap);
}

// The result's terms and figures; the images are the resampling's to make.
TWavefrontResult WithoutImages(const TWavefrontResult& result) {
  TWavefrontResult out;
  out.Zernikes = result.Zernikes;
  out.RMS = result.RMS;
  out.PV = result.PV;
  out.RMSIncluded = result.RMSIncluded;
  out.PVIncluded = result.PVIncluded;
  return out;
}

}  // namespace

// Four grid samples per pixel of the shorter side, but at least 512: a 300 x 200 area gives 800, a
// 100 x 100 area 512.
std::int32_t SmoothGridSize(std::int32_t clientWidth, std::int32_t clientHeight) {
  const std::int64_t side = std::min(std::max(clientWidth, 1), std::max(clientHeight, 1));
  return static_cast<std::int32_t>(std::max<std::int64_t>(512, 4 * side));
}

// Measured from the centre of the map, not of the pupil, so a pupil off centre gives a larger
// radius. An empty mask gives 0, which ResampleResultToDisc replaces by its own estimate.
double PupilRadiusFromCentre(const TWavefrontResult& result) {
  const int w = result.SORMap.Width(), h = result.SORMap.Height();
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  double r = 0;
  for (int y = 0; y < result.Mask.Height(); ++y)
    for (int x = 0; x < result.Mask.Width(); ++x)
      if (result.Mask[y][x] != 0) r = std::max(r, std::hypot(x - cx, y - cy));
  return r;
}

namespace {

// MaskedSample of one map or of two maps of the same size at one point: the
// neighbours, weights and fallback pixel depend only on the mask and the
// size, so the second map reuses them (the same arithmetic per map).
void MaskedSampleMaps(const TDoubleImage& image, const TDoubleImage* second, const TByteMask& mask, double x,
                      double y, double& value, double& secondValue) {
  value = secondValue = 0;
  const int w = image.Width(), h = image.Height();
  if (h == 0 || w == 0) return;
  const int mw = std::min(w, mask.Width()), mh = std::min(h, mask.Height());
  auto inside = [&](int col, int row) { return row >= 0 && row < mh && col >= 0 && col < mw && mask[row][col] != 0; };
  // A point far off the map (or NaN) has nothing to sample.
  if (!(std::fabs(x) < 1e9) || !(std::fabs(y) < 1e9)) return;
  // Floor rather than truncation keeps the fractions in [0, 1) left of the map too: -0.3 gives
  // column -1 and fraction 0.7. The range test above keeps the conversion to int defined.
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  // Inside the pupil all four neighbours count: the same sums, term by term
  // in the same order, without the tests.
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < mw && y0 + 1 < mh) {
    const std::uint8_t* m0 = mask[y0] + x0;
    const std::uint8_t* m1 = mask[y0 + 1] + x0;
    if (m0[0] != 0 && m0[1] != 0 && m1[0] != 0 && m1[1] != 0) {
      const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
      // The weights add up to 1 apart from rounding; the division is kept because the general loop
      // below divides as well, and both paths should give the same value.
      const double weightSum = ((w00 + w10) + w01) + w11;
      if (weightSum > 1e-12) {
        auto blend = [&](const TDoubleImage& map) {
          const double* r0 = map[y0] + x0;
          const double* r1 = map[y0 + 1] + x0;
          return (((w00 * r0[0] + w10 * r0[1]) + w01 * r1[0]) + w11 * r1[1]) / weightSum;
        };
        value = blend(image);
        if (second) secondValue = blend(*second);
        return;
      }
    }
  }
  double sum = 0, secondSum = 0, weights = 0;
  const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
  for (int k = 0; k < 4; ++k) {
    const int c = x0 + dx[k], r = y0 + dy[k];
    // Dropping a neighbour and dividing by the remaining weight keeps outside values out of the
    // mean. At x = 10.25 on a whole row, with column 11 outside, the result is 0.75 a / 0.75 = a.
    if (!inside(c, r)) continue;
    const double wgt = (dx[k] ? fx : 1 - fx) * (dy[k] ? fy : 1 - fy);
    sum += wgt * image[r][c];
    if (second) secondSum += wgt * (*second)[r][c];
    weights += wgt;
  }
  // The sum is 0 when no neighbour is in the pupil, or when those that are have weight 0.
  if (weights > 1e-12) {
    value = sum / weights;
    if (second) secondValue = secondSum / weights;
    return;
  }
  // The nearest pupil pixel on the smallest ring around the rounded point.
  // Each ring is walked along its edge only: rows top to bottom, in each row
  // its ring pixels left to right (all of them on the top and bottom rows,
  // the two ends on the others), the order of a scan of the whole square, so
  // ties go to the same pixel.
  const int cx = RoundHalfEvenInt(x), cy = RoundHalfEvenInt(y);
  const int maxRing = std::max(w, h);
  // Ring 0 needs no test: the rounded point is one of the four neighbours with a weight of at
  // least about 0.25, so it would have been used above. If no ring meets the pupil, the values
  // stay 0.
  for (int ring = 1; ring <= maxRing; ++ring) {
    double best = INFINITY;
    int bestRow = -1, bestCol = -1;
    auto consider = [&](int col, int row) {
      if (!inside(col, row)) return;
      // Distance is taken from the exact point, not the rounded one, which decides between pixels
      // of the same ring.
      const double d = (col - x) * (col - x) + (row - y) * (row - y);
      if (d < best) {
        best = d;
        bestRow = row;
        bestCol = col;
      }
    };
    const int left = std::max(cx - ring, 0), right = std::min(cx + ring, w - 1);
    for (int row = std::max(cy - ring, 0); row <= std::min(cy + ring, h - 1); ++row) {
      if (std::abs(row - cy) == ring) {
        for (int col = left; col <= right; ++col) consider(col, row);
      } else {
        if (cx - ring >= 0) consider(cx - ring, row);
        if (cx + ring <= w - 1) consider(cx + ring, row);
      }
    }
    // The search ends at the first ring that has a pupil pixel, even if the next ring holds a
    // closer one. From (10.4, 10.4) the corner (9, 9) at 1.98 wins over (12, 10) at 1.65.
    if (bestRow >= 0) {
      value = image[bestRow][bestCol];
      if (second) secondValue = (*second)[bestRow][bestCol];
      return;
    }
  }
}

}  // namespace

// A return of 0 can be a real sample or mean that nothing could be sampled.
double MaskedSample(const TDoubleImage& image, const TByteMask& mask, double x, double y) {
  double value = 0, unused = 0;
  MaskedSampleMaps(image, nullptr, mask, x, y, value, unused);
  return value;
}

// Draws an ideal disc, or ring, and fills all of it from the source pupil. The jagged source rim
// does not show, because disc points that fall outside the source mask take values from nearby
// pupil pixels.
TWavefrontResult ResampleResultToDisc(const TWavefrontResult& result, std::int32_t n, double pupilRadius,
                                      double obstruction) {
  const int w = result.SORMap.Width(), h = result.SORMap.Height();
  // Without a mask or with fewer than two samples per side there is no pupil to map onto the disc,
  // so the square is resampled as it is.
  if (w < 2 || h < 2 || result.Mask.Height() == 0) return ResampleResultPlain(result, n);
  n = std::max(n, 2);
  TWavefrontResult out = WithoutImages(result);
  const bool selected = SelectedFitsSOR(result);
  out.SORMap = CreateImage(n, n, 0.0);
  if (selected) out.ModalMap = CreateImage(n, n, 0.0);
  out.Mask = TByteMask(n, n, 0);

  // A radius of 2 or less counts as unknown and is estimated as 0.28 of the shorter side, 28
  // pixels for a 100 x 100 map.
  const double rp = pupilRadius <= 2 ? std::min(w, h) * 0.28 : pupilRadius;
  const double o = std::isnan(obstruction) ? obstruction : std::clamp(obstruction, 0.0, 1.0);
  const double o2 = o * o;  // NaN excludes nothing
  // The disc radius is 42 % of the grid span, which leaves a margin around it: n = 512 gives
  // centre 255.5 and radius 214.62.
  const double c = (n - 1) * 0.5, rd = 0.42 * (n - 1);
  const double mx = (w - 1) / 2.0, my = (h - 1) / 2.0;
  const TDoubleImage* second = selected ? &result.ModalMap : nullptr;
  // Every grid point on its own: the rows go in bands to a few threads.
  ForEachRowBand(n, 64, [&](std::int32_t first, std::int32_t last) {
    // A band writes its own rows only and just reads the source, so the bands need no lock.
    for (int i = first; i < last; ++i) {
      const double v = (i - c) / rd;
      for (int j = 0; j < n; ++j) {
        const double u = (j - c) / rd;
        const double r2 = u * u + v * v;
        if (r2 > 1 || r2 < o2) continue;
        out.Mask[i][j] = 1;
        // The unit disc is laid over the source around the map centre: u = 1 with radius 40 on a
        // map 101 wide samples column 90.
        const double x = u * rp + mx, y = v * rp + my;
        double modal = 0;
        MaskedSampleMaps(result.SORMap, second, result.Mask, x, y, out.SORMap[i][j], modal);
        if (selected) out.ModalMap[i][j] = modal;
      }
    }
  });
  return out;
}

namespace {

// Compares bits, so a map with NaN samples still matches itself, which == would deny. The price is
// that 0.0 and -0.0 count as different and cause a new computation. The size test comes first so
// that both buffers have the compared length.
bool SameBits(const TDoubleImage& a, const TDoubleImage& b) {
  return a.SameSize(b) && std::memcmp(a.Data(), b.Data(), a.Size() * sizeof(double)) == 0;
}

// Used for scalars for the same reason: with == a NaN obstruction would miss the cache on every
// call.
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What a resampling depends on: the maps it samples (the selected one only
// when it has the SOR map's size), the mask, the copied terms and figures,
// and the grid.
struct TSmoothKey {
  TDoubleImage SORMap, ModalMap;
  TByteMask Mask;
  TZernikeCoefficientArray Zernikes;
  double RMS = 0, PV = 0, RMSIncluded = 0, PVIncluded = 0;
  std::int32_t N = 0;
  double PupilRadius = 0, Obstruction = 0;

  // The selected map is stored as empty when its size does not fit, the same rule that Matches and
  // ResampleResultToDisc apply. If the three differed, a key could fail to match its own input or
  // ignore a map that was used.
  TSmoothKey(const TWavefrontResult& r, std::int32_t n, double pupilRadius, double obstruction)
      : SORMap(r.SORMap),
        ModalMap(SelectedFitsSOR(r) ? r.ModalMap : TDoubleImage()),
        Mask(r.Mask),
        Zernikes(r.Zernikes),
        RMS(r.RMS),
        PV(r.PV),
        RMSIncluded(r.RMSIncluded),
        PVIncluded(r.PVIncluded),
        N(n),
        PupilRadius(pupilRadius),
        Obstruction(obstruction) {}

  // Cheap scalar tests come first, so most mismatches are found before any pixels are compared. A
  // field that WithoutImages newly copies must be compared here too, or a hit would return its old
  // value.
  bool Matches(const TWavefrontResult& r, std::int32_t n, double pupilRadius, double obstruction) const {
    if (N != n || !SameBits(PupilRadius, pupilRadius) || !SameBits(Obstruction, obstruction)) return false;
    if (!SameBits(RMS, r.RMS) || !SameBits(PV, r.PV) || !SameBits(RMSIncluded, r.RMSIncluded) ||
        !SameBits(PVIncluded, r.PVIncluded))
      return false;
    if (!SameBits(SORMap, r.SORMap) || !(Mask == r.Mask)) return false;
    if (!SameBits(ModalMap, SelectedFitsSOR(r) ? r.ModalMap : TDoubleImage())) return false;
    if (Zernikes.size() != r.Zernikes.size()) return false;
    for (std::size_t k = 0; k < Zernikes.size(); ++k) {
      const TZernikeCoefficient &a = Zernikes[k], &b = r.Zernikes[k];
      if (a.N != b.N || a.M != b.M || a.Name != b.Name || !SameBits(a.Coefficient, b.Coefficient) ||
          a.Included != b.Included)
        return false;
    }
    return true;
  }
};

// A slot without a key is free. A larger stamp means more recent use.
struct TSmoothSlot {
  std::shared_ptr<const TSmoothKey> Key;
  std::shared_ptr<const TWavefrontResult> Resampled;
  std::int64_t Stamp = 0;
};

// Two slots: the wavefront and the interferogram views usually differ in
// size, and each is drawn again for every layout pass and export.
struct TSmoothCache {
  std::mutex Lock;
  std::array<TSmoothSlot, 2> Slots;
  std::int64_t UseCounter = 0;
};

// Built on first use; the language makes that initialisation thread-safe.
TSmoothCache& SmoothCache() {
  static TSmoothCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const TWavefrontResult> ResampleResultToDiscCached(const TWavefrontResult& result, std::int32_t n,
                                                                   double pupilRadius, double obstruction) {
  TSmoothCache& cache = SmoothCache();
  {
    // The lock also covers the pixel comparison, so a slot cannot be replaced while it is being
    // examined.
    std::lock_guard<std::mutex> hold(cache.Lock);
    for (TSmoothSlot& slot : cache.Slots)
      if (slot.Key && slot.Key->Matches(result, n, pupilRadius, obstruction)) {
        slot.Stamp = ++cache.UseCounter;
        return slot.Resampled;
      }
  }
  // Computed with no lock held, so another view can still be served meanwhile. Two threads that
  // miss on the same input may both compute it and both store it.
  auto resampled = std::make_shared<const TWavefrontResult>(ResampleResultToDisc(result, n, pupilRadius, obstruction));
  auto key = std::make_shared<const TSmoothKey>(result, n, pupilRadius, obstruction);
  std::lock_guard<std::mutex> hold(cache.Lock);
  TSmoothSlot* victim = &cache.Slots[0];
  // Takes a free slot if there is one, else the least recently used. Starting empty, A goes to
  // slot 1 and B to slot 0; after another hit on A, a third result C replaces B.
  for (TSmoothSlot& slot : cache.Slots)
    if (!slot.Key || slot.Stamp < victim->Stamp) victim = &slot;
  victim->Key = std::move(key);
  victim->Resampled = resampled;
  victim->Stamp = ++cache.UseCounter;
  // Ownership is shared, so a result evicted later stays valid for whoever still holds it.
  return resampled;
}

namespace {

// Every option that affects the picture has to be listed here; one left out would let the cache
// return an intensity made with a different setting.
bool SameOptions(const TInterferogramOptions& a, const TInterferogramOptions& b) {
  return SameBits(a.WavelengthNm, b.WavelengthNm) && SameBits(a.TiltFringes, b.TiltFringes) &&
         SameBits(a.TiltAngleDeg, b.TiltAngleDeg) && SameBits(a.PhaseDeg, b.PhaseDeg) &&
         SameBits(a.Contrast, b.Contrast) && SameBits(a.MeanLevel, b.MeanLevel) &&
         SameBits(a.NoiseLevel, b.NoiseLevel) && a.BlackOutside == b.BlackOutside && a.DoublePass == b.DoublePass;
}

struct TIntensityCache {
  std::mutex Lock;
  // Held, so that no other result can take its address while it is the key.
  std::shared_ptr<const TWavefrontResult> Source;
  bool UseSelected = false;
  TInterferogramOptions Options;
  std::shared_ptr<const TDoubleImage> Intensity;
};

TIntensityCache& IntensityCache() {
  static TIntensityCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<const TDoubleImage> SmoothInterferogramIntensityCached(
    const std::shared_ptr<const TWavefrontResult>& resampled, bool useSelected, const TInterferogramOptions& options) {
  if (!resampled) throw EOrvoError("Interferogram: no resampled result.");
  const TWavefrontResult& result = *resampled;
  const TDoubleImage& map =
      useSelected && result.ModalMap.Width() > 0 && result.ModalMap.Height() > 0 ? result.ModalMap : result.SORMap;
  // Intensities with noise are neither looked up nor stored, so each such call generates a new one
  // and leaves the cached entry in place.
  const bool noisy = std::fabs(options.NoiseLevel) * 255 > 0;
  TIntensityCache& cache = IntensityCache();
  if (!noisy) {
    std::lock_guard<std::mutex> hold(cache.Lock);
    // The address is enough as a key, because ResampleResultToDiscCached returns the same object
    // for unchanged input. An equal result held in another object is a miss.
    if (cache.Intensity && cache.Source == resampled && cache.UseSelected == useSelected &&
        SameOptions(cache.Options, options))
      return cache.Intensity;
  }
  auto intensity = std::make_shared<TDoubleImage>();
  GenerateInterferogram(map, result.Mask, options, *intensity);
  if (!noisy) {
    std::lock_guard<std::mutex> hold(cache.Lock);
    // The single entry is overwritten, so alternating between two settings recomputes each time.
    cache.Source = resampled;
    cache.UseSelected = useSelected;
    cache.Options = options;
    cache.Intensity = intensity;
  }
  return intensity;
}

// The two locks are taken one after the other, never together, so no lock order has to be kept.
// Results already handed out remain valid for their holders.
void ClearSmoothDisplayCache() {
  {
    TSmoothCache& cache = SmoothCache();
    std::lock_guard<std::mutex> hold(cache.Lock);
    for (TSmoothSlot& slot : cache.Slots) slot = TSmoothSlot{};
  }
  TIntensityCache& cache = IntensityCache();
  std::lock_guard<std::mutex> hold(cache.Lock);
  cache.Source.reset();
  // An empty intensity marks the entry as unused, so the flag and options may keep their old
  // values.
  cache.Intensity.reset();
}

TWavefrontResult ResampleResultPlain(const TWavefrontResult& result, std::int32_t n) {
  TWavefrontResult out = WithoutImages(result);
  // A size of 1 or less asks for the source's own width, taken from the first image that has one;
  // a width below 2 gives 256.
  if (n <= 1) {
    int width = result.SORMap.Width();
    if (width == 0) width = result.ModalMap.Width();
    if (width == 0) width = result.Mask.Width();
    n = width >= 2 ? width : 256;
  }
  out.SORMap = result.SORMap.Empty() ? FilledImage(n, n, 0.0) : ResampleImageBilinear(result.SORMap, n, 0.0);
  // The selected map is dropped when the SOR map is empty, since their sizes then differ.
  if (SelectedFitsSOR(result)) out.ModalMap = ResampleImageBilinear(result.ModalMap, n, 0.0);
  if (result.Mask.Height() > 0) out.Mask = ResampleMaskNearest(result.Mask, n, 0);
  return out;
}

double InterpolateBilinear(const TDoubleImage& image, double x, double y, double fallback) {
  const int w = image.Width(), h = image.Height();
  if (w == 0 || h == 0) return fallback;
  // This has to precede the clamp, which passes NaN through and would leave an undefined
  // conversion to int.
  if (std::isnan(x) || std::isnan(y)) return fallback;
  x = std::clamp(x, 0.0, static_cast<double>(w - 1));
  y = std::clamp(y, 0.0, static_cast<double>(h - 1));
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  // On the last column or row the neighbour index repeats, and the fraction there is 0.
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0, fy = y - y0;
  return (1 - fx) * (1 - fy) * image[y0][x0] + fx * (1 - fy) * image[y0][x1] + (1 - fx) * fy * image[y1][x0] +
         fx * fy * image[y1][x1];
}

TDoubleImage ResampleImageBilinear(const TDoubleImage& image, std::int32_t n, double fill) {
  n = std::max(n, 2);
  if (image.Empty()) return FilledImage(n, n, fill);
  const int w = image.Width(), h = image.Height();
  TDoubleImage out = CreateImage(n, n, 0.0);
  for (int i = 0; i < n; ++i) {
    // First and last samples fall exactly on the source's borders: 5 rows to 9 gives steps of 0.5.
    // The product is formed in 64 bits because it can exceed 32 for large images.
    const double y = static_cast<double>(static_cast<std::int64_t>(i) * (h - 1)) / (n - 1);
    for (int j = 0; j < n; ++j) {
      const double x = static_cast<double>(static_cast<std::int64_t>(j) * (w - 1)) / (n - 1);
      out[i][j] = InterpolateBilinear(image, x, y, fill);
    }
  }
  return out;
}

TByteMask ResampleMaskNearest(const TByteMask& mask, std::int32_t n, std::uint8_t fill) {
  n = std::max(n, 2);
  if (mask.Empty()) return TByteMask(n, n, fill);
  const int w = mask.Width(), h = mask.Height();
  TByteMask out(n, n, 0);
  for (int i = 0; i < n; ++i) {
    // Copying the nearest entry keeps the mask's own values, where blending would invent new ones.
    // With 4 rows to 3, the middle one lies at 1.5 and takes row 2.
    const int row = std::clamp(RoundHalfEvenInt(static_cast<double>(i) * (h - 1) / (n - 1)), 0, h - 1);
    for (int j = 0; j < n; ++j) {
      const int col = std::clamp(RoundHalfEvenInt(static_cast<double>(j) * (w - 1) / (n - 1)), 0, w - 1);
      out[i][j] = mask[row][col];
    }
  }
  return out;
}

// Takes rows first, while CreateImage takes the width first, so the two are swapped here. Negative
// counts become 0.
TDoubleImage FilledImage(std::int32_t rows, std::int32_t columns, double value) {
  return CreateImage(std::max(columns, 0), std::max(rows, 0), value);
}

TRGB24Image DownsampleRGB24(const TRGB24Image& source, std::int32_t clientWidth, std::int32_t clientHeight) {
  const int cw = std::max(clientWidth, 1), ch = std::max(clientHeight, 1);
  const int bw = source.Width, bh = source.Height;
  // Each target pixel averages a whole block of source pixels, so the sides must divide evenly:
  // 1600 x 1200 to 800 x 600 uses 2 x 2 blocks.
  if (bw % cw != 0 || bh % ch != 0) throw EOrvoError("Star display: non-integral supersampling ratio.");
  const int fx = bw / cw, fy = bh / ch;
  const std::uint32_t k = static_cast<std::uint32_t>(fx) * static_cast<std::uint32_t>(fy);
  TRGB24Image out = CreateRGB24Image(cw, ch);
  ForEachRowBand(ch, 16, [&](std::int32_t first, std::int32_t last) {
    for (int y = first; y < last; ++y) {
      std::uint8_t* dst = RGB24Line(out, y);
      for (int x = 0; x < cw; ++x) {
        // Each channel is averaged on a 16-bit scale (255 x 257 = 65535) and then cut to its upper
        // byte, so fractions mostly round down. Bytes 10, 11, 11, 11 sum to 43; (43 x 257 + 2) / 4
        // = 2763, whose upper byte is 10.
        std::uint32_t sum[3] = {0, 0, 0};
        for (int sy = y * fy; sy < y * fy + fy; ++sy) {
          const std::uint8_t* src = RGB24Line(source, sy) + 3 * static_cast<std::size_t>(x) * fx;
          for (int sx = 0; sx < fx; ++sx)
            for (int b = 0; b < 3; ++b) sum[b] += src[3 * sx + b];
        }
        // The upper byte of the rounded 16-bit average.
        for (int b = 0; b < 3; ++b)
          dst[3 * x + b] = static_cast<std::uint8_t>(((static_cast<std::uint64_t>(sum[b]) * 257 + k / 2) / k) >> 8);
      }
    }
  });
  return out;
}
