// The averaged result of a full-frame analysis: every solved star's maps
// resampled onto one pupil grid and averaged, with the field spread of the
// figures and the statistics of each coefficient.
#include <algorithm>
#include <cmath>
#include <string>

#include "FullFrameUnit.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "SmoothWavefrontDisplayUnit.h"

namespace {

constexpr std::int32_t kGridSize = 256;
// Midpoint of the pixel indices 0 to 255, the same (size - 1) / 2 convention that MaskPupilRadius
// and the resampling use, so pupil centres line up without a half-pixel offset.
constexpr double kGridCentre = 127.5;
// 107.1 px, so the pupil spans about 20.4 to 234.6 on both axes and keeps a margin inside the
// grid.
constexpr double kGridRadius = 255 * 0.42;

double MeanOf(const TDoubleValues& v) {
  if (v.empty()) return 0.0;
  double s = 0.0;
  for (double x : v) s += x;
  return s / static_cast<double>(v.size());
}

// Sample standard deviation (n - 1); 0 for fewer than two values.
double SampleStdDev(const TDoubleValues& v) {
  // The size is unsigned: for an empty list size() - 1 would wrap to a huge number, and for one
  // value it would divide by zero.
  if (v.size() < 2) return 0.0;
  const double mean = MeanOf(v);
  double s = 0.0;
  for (double x : v) s += (x - mean) * (x - mean);
  return std::sqrt(s / static_cast<double>(v.size() - 1));
}

bool AtLeast2x2(const TDoubleImage& map) { return map.Width() >= 2 && map.Height() >= 2; }

}  // namespace

// Distance in px from the map centre to the farthest set mask pixel, found on squared distances
// with one root at the end. An empty mask gives 0, which AverageSolvedStars rejects.
double MaskPupilRadius(const TByteMask& mask) {
  const double cx = (mask.Width() - 1) / 2.0, cy = (mask.Height() - 1) / 2.0;
  double best = 0.0;
  for (int r = 0; r < mask.Height(); ++r)
    for (int c = 0; c < mask.Width(); ++c)
      if (mask[r][c] != 0) best = std::max(best, (c - cx) * (c - cx) + (r - cy) * (r - cy));
  return std::sqrt(best);
}

void AverageSolvedStars(const TFullFrameStarArray& stars, TWavefrontResult& averaged,
                        TFullFrameStatistics& statistics, double obstruction) {
  struct Solved {
    // Points into the caller's star list, which must stay unchanged while the average is built.
    const TFullFrameStar* Star;
    double PupilRadius;
  };
  std::vector<Solved> solved;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    const TFullFrameStar& s = stars[i];
    if (s.Status != ffsSolved) continue;
    const double radius = MaskPupilRadius(s.Wavefront.Mask);
    // The negated comparison also catches a NaN radius. The star number in the message is its
    // 1-based place in the whole list, unselected stars included.
    if (!(radius > 0) || s.Wavefront.SORMap.Width() < 2 || s.Wavefront.ModalMap.Width() < 2)
      throw EOrvoError(Format("Invalid wavefront for solved star %d.", static_cast<int>(i + 1)));
    solved.push_back({&s, radius});
  }
  if (solved.empty()) throw EOrvoError("No selected star was successfully reconstructed.");
  const TWavefrontResult& reference = solved.front().Star->Wavefront;

  // The first solved star supplies the coefficient list and each field not overwritten below. Its
  // maps are replaced, since they have that star's own size.
  TWavefrontResult out = reference;
  // Stays zero: only the SOR and modal maps are averaged.
  out.CurvatureSignal = CreateImage(kGridSize, kGridSize, 0.0);
  out.SORMap = CreateImage(kGridSize, kGridSize, 0.0);
  out.ModalMap = CreateImage(kGridSize, kGridSize, 0.0);
  const double o = std::isnan(obstruction) ? obstruction : std::clamp(obstruction, 0.0, 1.0);
  out.Mask = MakeAnnularMask(kGridSize, kGridSize, kGridCentre, kGridCentre, kGridRadius, kGridRadius * o);

  TDoubleValues rms, pv, strehl;
  for (const Solved& s : solved) {
    rms.push_back(s.Star->RMSNm);
    pv.push_back(s.Star->PVNm);
    strehl.push_back(s.Star->Strehl);
  }

  // Each grid point maps to the same pupil-normalised place of every star.
  auto average = [&](TDoubleImage TWavefrontResult::*map) {
    TDoubleImage& target = out.*map;
    for (std::int32_t j = 0; j < kGridSize; ++j)
      for (std::int32_t k = 0; k < kGridSize; ++k) {
        // Pixels outside the annulus keep the 0 they were created with.
        if (out.Mask[j][k] == 0) continue;
        double sum = 0.0;
        std::int32_t count = 0;
        for (const Solved& s : solved) {
          const TDoubleImage& m = s.Star->Wavefront.*map;
          if (!AtLeast2x2(m)) continue;
          // Offset from the grid centre as a fraction of the pupil radius, scaled to the star's
          // own pupil. For a 101 px wide map with pupil radius 40, k = 181 gives 53.5 / 107.1 * 40
          // + 50, about 70.
          const double x = (k - kGridCentre) / kGridRadius * s.PupilRadius + (m.Width() - 1) / 2.0;
          const double y = (j - kGridCentre) / kGridRadius * s.PupilRadius + (m.Height() - 1) / 2.0;
          sum += MaskedSample(m, s.Star->Wavefront.Mask, x, y);
          ++count;
        }
        if (count > 0) target[j][k] = sum / count;
      }
  };
  average(&TWavefrontResult::SORMap);
  average(&TWavefrontResult::ModalMap);

  // Rows by list position, as the reference star's terms run.
  statistics.Coefficients.clear();
  TDoubleValues values;
  for (std::size_t i = 0; i < out.Zernikes.size(); ++i) {
    values.clear();
    // A star with a shorter list drops out of this row, so Count can differ between rows.
    for (const Solved& s : solved)
      if (i < s.Star->Wavefront.Zernikes.size()) values.push_back(s.Star->Wavefront.Zernikes[i].Coefficient);
    TZernikeCoefficient& z = out.Zernikes[i];
    TCoefficientStatistics row;
    row.N = z.N;
    row.M = z.M;
    row.Name = z.Name;
    row.Mean = MeanOf(values);
    row.StdDev = SampleStdDev(values);
    row.StdError = row.StdDev / std::sqrt(static_cast<double>(std::max<std::size_t>(values.size(), 1)));
    row.Count = static_cast<std::int32_t>(values.size());
    row.Included = z.Included;
    if (!values.empty()) {
      row.Min = *std::min_element(values.begin(), values.end());
      row.Max = *std::max_element(values.begin(), values.end());
    }
    row.Median = FullFrameMedianInPlace(values);
    // z refers into the output, so the averaged wavefront carries the mean coefficient while its
    // Included flag remains the reference star's.
    z.Coefficient = row.Mean;
    statistics.Coefficients.push_back(row);
  }

  // Figures of the averaged modal map inside the grid pupil (population form).
  double sum = 0.0, sumSq = 0.0, lo = 0.0, hi = 0.0;
  std::int64_t count = 0;
  for (std::int32_t j = 0; j < kGridSize; ++j)
    for (std::int32_t k = 0; k < kGridSize; ++k) {
      if (out.Mask[j][k] == 0) continue;
      const double v = out.ModalMap[j][k];
      // Seeded from the first pupil pixel: starting at 0, values between 5 and 9 would give a
      // peak-to-valley of 9 instead of 4.
      if (count == 0) lo = hi = v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
      ++count;
    }
  if (count > 0) {
    const double mean = sum / static_cast<double>(count);
    // A second pass, because deviations need the finished mean; a constant offset of the map
    // therefore adds nothing to the RMS.
    for (std::int32_t j = 0; j < kGridSize; ++j)
      for (std::int32_t k = 0; k < kGridSize; ++k)
        if (out.Mask[j][k] != 0) sumSq += (out.ModalMap[j][k] - mean) * (out.ModalMap[j][k] - mean);
    out.RMSIncluded = std::sqrt(sumSq / static_cast<double>(count));
    out.PVIncluded = hi - lo;
  } else {
    out.RMSIncluded = out.PVIncluded = 0.0;
  }

  // Means of the stars' own figures, not figures of the averaged map. Two stars with opposite maps
  // of 20 nm RMS give 20 here, while their averaged map is flat.
  statistics.MeanRMSNm = MeanOf(rms);
  statistics.StdDevRMSNm = SampleStdDev(rms);
  statistics.MeanPVNm = MeanOf(pv);
  statistics.MeanStrehl = MeanOf(strehl);
  statistics.StdDevStrehl = SampleStdDev(strehl);
  // Assigned last, so the errors raised above leave the caller's previous wavefront untouched.
  averaged = std::move(out);
}
