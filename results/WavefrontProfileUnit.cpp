/*
 * Cuts one pixel row out of a wavefront map and scales its columns by the pupil's centre and
 * radius, both measured from the mask. The centroid comes first, as the radius and the default row
 * depend on it. Errors are thrown, some after the profile is partly filled, so its contents count
 * only after a normal return.
 */
#include "WavefrontProfileUnit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "OrvoError.h"
#include "OrvoRound.h"

void BuildHorizontalWavefrontProfile(const TDoubleImage& map, const TByteMask& mask, TWavefrontProfile& profile,
                                     std::int32_t row) {
  profile = TWavefrontProfile{};
  const int w = map.Width(), h = map.Height();
  if (w < 2 || h < 2) throw EOrvoError("The wavefront map must be at least 2 × 2 pixels.");
  if (mask.Height() != h) throw EOrvoError("The mask height does not match the wavefront map.");
  if (mask.Width() != w) throw EOrvoError("The mask width does not match the wavefront map.");
  for (double v : map)
    if (!std::isfinite(v)) throw EOrvoError("The wavefront map contains NaN or Inf.");

  double sx = 0, sy = 0;
  std::int64_t count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask[y][x] != 0) {
        sx += x;
        sy += y;
        ++count;
      }
  if (count == 0) throw EOrvoError("The pupil mask is empty.");
  profile.CenterX = sx / static_cast<double>(count);
  profile.CenterY = sy / static_cast<double>(count);
  double radius = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask[y][x] != 0) radius = std::max(radius, std::hypot(x - profile.CenterX, y - profile.CenterY));
  profile.RadiusPx = radius;
  // The radius divides every position below, so zero must stop here.
  if (!(radius > 0)) throw EOrvoError("A valid radius cannot be determined from the pupil mask.");

  const long long chosen = row < 0 ? RoundHalfEven(profile.CenterY) : row;
  // Clamped while still wide, then narrowed: row 900 on a map 512 high becomes 511.
  profile.Row = static_cast<std::int32_t>(std::clamp<long long>(chosen, 0, h - 1));

  profile.Positions.assign(static_cast<std::size_t>(w), 0.0);
  profile.Values.assign(static_cast<std::size_t>(w), 0.0);
  profile.Valid.assign(static_cast<std::size_t>(w), false);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  int valid = 0;
  for (int j = 0; j < w; ++j) {
    // With centre 50 and radius 40, column 90 lies at 1 and column 0 at -1.25; columns beyond the
    // pupil get a position too.
    profile.Positions[j] = (j - profile.CenterX) / radius;
    if (mask[profile.Row][j] == 0) continue;
    const double v = map[profile.Row][j];
    profile.Valid[j] = true;
    profile.Values[j] = v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    ++valid;
  }
  profile.MinValue = lo;
  profile.MaxValue = hi;
  // Without a valid column the limits are still infinite, so this precedes the flat test.
  if (valid < 2) throw EOrvoError("The selected horizontal section does not contain enough pupil-mask points.");
  // A constant section of 3 gets the limits 2.5 and 3.5, which leaves a non-zero span to scale by.
  if (std::fabs(hi - lo) <= 1e-30) {
    profile.MinValue = lo - 0.5;
    profile.MaxValue = hi + 0.5;
  }
}
