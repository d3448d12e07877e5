/*
 * Provides the default settings, the spatial hash and the medians that detection and matching
 * build on. The hash stores array indices in bucket chains: a grid is built once from a detection
 * array and then queried by position, so that array must keep its order and its validity flags
 * while the grid is in use. Medians rest on an in-place heap sort, which reorders the caller's
 * values unless the copying variant is used.
 */
#include "FullFrameUnit.h"

#include <cmath>
#include <limits>
#include <utility>

TFullFrameDetectionOptions DefaultFullFrameDetectionOptions() {
  TFullFrameDetectionOptions o;
  o.ThresholdSigma = 5.0;
  o.MinArea = 30;
  // A filled disc of the largest radius, 250, covers about 196350 px and so stays just below this
  // limit.
  o.MaxArea = 200000;
  o.MinRadius = 4.0;
  o.MaxRadius = 250.0;
  o.EdgeMargin = 4;
  o.SeparationFactor = 1.35;
  o.MaxStars = 30;
  // Sets the vote cell (a third of it), the grid cell and the largest accepted pairing distance
  // alike.
  o.MatchTolerancePx = 35.0;
  o.MaxRadiusRatio = 1.8;
  return o;
}

TFullFrameAnalysisOptions DefaultFullFrameAnalysisOptions() {
  TFullFrameAnalysisOptions o;
  o.Model = mfmSOR;
  o.DM = DefaultAdvancedOptions();
  o.Iterations = 2500;
  o.ZernikeOrder = 8;
  o.MaxShiftPx = 12;
  o.SubPixelStep = 0.1;
  o.CropScale = 1.55;
  o.RotateExtra180 = true;
  o.AutoCollimation = false;
  o.RemoveTilt = true;
  o.RemoveDefocus = true;
  o.RemoveComa = true;
  o.RemoveAstigmatism = false;
  o.RemoveSpherical = false;
  return o;
}

std::int32_t DetectionGridKey(std::int32_t cx, std::int32_t cy) {
  // Unsigned arithmetic: the products wrap around as the hash intends,
  // where signed overflow would be undefined.
  const std::uint32_t a = static_cast<std::uint32_t>(cx) * 73856093u;
  const std::uint32_t b = static_cast<std::uint32_t>(cy) * 19349663u;
  // The mask keeps the key within 0 to 65535, a valid index into the 65536 heads; the two
  // constants must change together. Cell (1, 0) gives 62557.
  return static_cast<std::int32_t>((a ^ b) & 0xFFFFu);
}

std::int32_t DetectionGridCell(double value, double cellSize) {
  // Floor, not truncation, so that cell 0 does not also take in the values just below zero: -5 at
  // cell size 35 falls in cell -1.
  const double q = std::floor(value / cellSize);
  // Converting NaN or an out-of-range double to an integer is undefined, so these cases are
  // settled before the cast.
  if (std::isnan(q)) return 0;
  if (q <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (q >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(q);
}

void BuildDetectionGrid(TDetectionGrid& grid, const TFullFrameDetectionArray& detections, double cellSize) {
  grid.CellSize = cellSize >= 1.0 ? cellSize : 1.0;  // NaN counts as 1 too
  grid.Heads.assign(kDetectionGridBuckets, -1);
  grid.Next.assign(detections.size(), -1);
  grid.CellX.assign(detections.size(), 0);
  grid.CellY.assign(detections.size(), 0);
  for (std::size_t i = 0; i < detections.size(); ++i) {
    // Rejected detections keep their slot in the arrays but join no chain, so a query cannot
    // return them.
    if (!detections[i].Valid) continue;
    const std::int32_t cx = DetectionGridCell(detections[i].X, grid.CellSize);
    const std::int32_t cy = DetectionGridCell(detections[i].Y, grid.CellSize);
    grid.CellX[i] = cx;
    grid.CellY[i] = cy;
    const std::int32_t key = DetectionGridKey(cx, cy);
    // Detections 2 and 7 in one bucket give head 7, then 2, then -1.
    grid.Next[i] = grid.Heads[key];
    grid.Heads[key] = static_cast<std::int32_t>(i);
  }
}

void QueryDetectionGrid(const TDetectionGrid& grid, double x, double y, TIntVector& found) {
  found.clear();
  // A grid that was never built has no heads; it yields nothing instead of an access out of
  // bounds.
  if (grid.Heads.size() != static_cast<std::size_t>(kDetectionGridBuckets)) return;
  // 64-bit neighbours, so that a cell at the end of the range has no
  // overflowing neighbour.
  const std::int64_t cx = DetectionGridCell(x, grid.CellSize);
  const std::int64_t cy = DetectionGridCell(y, grid.CellSize);
  for (std::int64_t vy = cy - 1; vy <= cy + 1; ++vy) {
    for (std::int64_t vx = cx - 1; vx <= cx + 1; ++vx) {
      if (vx < std::numeric_limits<std::int32_t>::min() || vx > std::numeric_limits<std::int32_t>::max() ||
          vy < std::numeric_limits<std::int32_t>::min() || vy > std::numeric_limits<std::int32_t>::max())
        continue;
      const auto ix = static_cast<std::int32_t>(vx);
      const auto iy = static_cast<std::int32_t>(vy);
      // Different cells can share a bucket: only the visited cell's entries count.
      for (std::int32_t e = grid.Heads[DetectionGridKey(ix, iy)]; e >= 0; e = grid.Next[e])
        if (grid.CellX[e] == ix && grid.CellY[e] == iy) found.push_back(e);
    }
  }
}

namespace {

// Restores the max-heap below root within [0, end), given that both subtrees are heaps already. A
// comparison with NaN is false and ends the descent, so the loop stays bounded and within range
// whatever the values.
void SiftDown(TDoubleValues& v, std::size_t root, std::size_t end) {
  for (;;) {
    std::size_t child = 2 * root + 1;
    if (child >= end) return;
    if (child + 1 < end && v[child] < v[child + 1]) ++child;
    if (!(v[root] < v[child])) return;
    std::swap(v[root], v[child]);
    root = child;
  }
}

}  // namespace

void HeapSortValues(TDoubleValues& values) {
  const std::size_t n = values.size();
  if (n < 2) return;
  // Starts at the last parent, n / 2 - 1, and works back to 0; testing before the decrement avoids
  // unsigned wrap-around.
  for (std::size_t i = n / 2; i-- > 0;) SiftDown(values, i, n);
  // The largest value moves behind the shrinking heap, giving ascending order: 3, 1, 2 becomes 2,
  // 1, 3 and then 1, 2, 3.
  for (std::size_t end = n - 1; end > 0; --end) {
    std::swap(values[0], values[end]);
    SiftDown(values, 0, end);
  }
}

double FullFrameMedianInPlace(TDoubleValues& values) {
  const std::size_t n = values.size();
  if (n == 0) return 0.0;
  HeapSortValues(values);
  if (n % 2 == 1) return values[n / 2];
  // For 1, 2, 10, 20 this averages indices 1 and 2 and gives 6.
  return 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double FullFrameMedian(const TDoubleValues& values) {
  TDoubleValues copy = values;
  return FullFrameMedianInPlace(copy);
}
