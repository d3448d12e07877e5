// Star matching of the full-frame analysis: the common shift of the two
// exposures by a vote over all plausible INTRA/EXTRA pairings (a hash of
// offset clusters), refined by the median offset of the nearest partners,
// then a greedy nearest-partner pairing at the shifted positions.
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "FullFrameUnit.h"

namespace {

// Looser than the default 1.8 of the final pairing: radii 10 and 25 may still vote, 10 and 26 may
// not.
constexpr double kVoteRadiusRatio = 2.5;

// A group of similar EXTRA minus INTRA offsets, held as their running mean. The filed cell is
// stored because the mean can move on before the cluster is taken out of its old bucket.
struct TShiftCluster {
  double MeanX = 0.0;
  double MeanY = 0.0;
  std::int32_t Votes = 0;
  std::int32_t CellX = 0;  // where it is filed
  std::int32_t CellY = 0;
  std::int32_t Next = -1;  // in its bucket's chain
};

// Clusters are chained by the grid cell of their current mean, each in exactly one bucket. None is
// ever removed, so an index stays good and also tells the order of creation.
class TClusterHash {
 public:
  // The cell size is both the grid pitch and the largest accepted distance per axis, which is why
  // Find needs no more than the neighbouring cells.
  explicit TClusterHash(double cellSize) : cellSize_(cellSize), heads_(kDetectionGridBuckets, -1) {}

  std::vector<TShiftCluster>& Clusters() { return clusters_; }

  // The first-created cluster whose mean lies within a cell of the offset
  // in both axes; -1 when none.
  std::int32_t Find(double dx, double dy) const {
    // A mean within one cell size of the offset is at most one cell away: with cell size 10,
    // offset 19 lies in cell 1 and a mean of 29 in cell 2, while a mean of 30 in cell 3 is already
    // too far.
    const std::int64_t cx = DetectionGridCell(dx, cellSize_);
    const std::int64_t cy = DetectionGridCell(dy, cellSize_);
    std::int32_t best = -1;
    for (std::int64_t vy = cy - 1; vy <= cy + 1; ++vy) {
      for (std::int64_t vx = cx - 1; vx <= cx + 1; ++vx) {
        const auto ix = static_cast<std::int32_t>(vx);
        const auto iy = static_cast<std::int32_t>(vy);
        // A neighbour beyond the 32-bit range changes in the cast and is skipped, since no cluster
        // can be filed there.
        if (ix != vx || iy != vy) continue;
        for (std::int32_t c = heads_[DetectionGridKey(ix, iy)]; c >= 0; c = clusters_[c].Next) {
          const TShiftCluster& k = clusters_[c];
          if (k.CellX != ix || k.CellY != iy) continue;
          // Chain order changes as clusters are refiled, so the lowest index is picked explicitly
          // to keep the result independent of it.
          if (std::fabs(k.MeanX - dx) <= cellSize_ && std::fabs(k.MeanY - dy) <= cellSize_ && (best < 0 || c < best))
            best = c;
        }
      }
    }
    return best;
  }

  void Add(double dx, double dy) {
    TShiftCluster k;
    k.MeanX = dx;
    k.MeanY = dy;
    k.Votes = 1;
    clusters_.push_back(k);
    File(static_cast<std::int32_t>(clusters_.size() - 1));
  }

  // The count goes up first because it divides the step: mean 10 with one vote, then 13, gives 10
  // + 3 / 2 = 11.5; a further 16 gives 11.5 + 4.5 / 3 = 13, the mean of the three.
  void Vote(std::int32_t c, double dx, double dy) {
    TShiftCluster& k = clusters_[c];
    ++k.Votes;
    k.MeanX += (dx - k.MeanX) / k.Votes;
    k.MeanY += (dy - k.MeanY) / k.Votes;
    // A mean that has crossed a cell border must be refiled, or Find would miss it. Unfile comes
    // first because File overwrites the stored cell and the chain link.
    if (DetectionGridCell(k.MeanX, cellSize_) != k.CellX || DetectionGridCell(k.MeanY, cellSize_) != k.CellY) {
      Unfile(c);
      File(c);
    }
  }

 private:
  void File(std::int32_t c) {
    TShiftCluster& k = clusters_[c];
    k.CellX = DetectionGridCell(k.MeanX, cellSize_);
    k.CellY = DetectionGridCell(k.MeanY, cellSize_);
    const std::int32_t key = DetectionGridKey(k.CellX, k.CellY);
    k.Next = heads_[key];
    heads_[key] = c;
  }

  // Works from the stored cell, not the mean, which has already moved. The link points at the
  // bucket head or at a Next field, so the first entry needs no special case.
  void Unfile(std::int32_t c) {
    const std::int32_t key = DetectionGridKey(clusters_[c].CellX, clusters_[c].CellY);
    std::int32_t* link = &heads_[key];
    while (*link >= 0 && *link != c) link = &clusters_[*link].Next;
    if (*link == c) *link = clusters_[c].Next;
    clusters_[c].Next = -1;
  }

  double cellSize_;
  TIntVector heads_;
  std::vector<TShiftCluster> clusters_;
};

double Distance(double ax, double ay, double bx, double by) {
  const double dx = ax - bx, dy = ay - by;
  return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

// Dividing the larger by the smaller makes the order of the radii irrelevant. The negated tests
// also turn away NaN radii and lift a NaN limit to 1.01.
bool FullFrameRadiusRatioPasses(double radiusA, double radiusB, double limit) {
  if (!(radiusA > 0.0) || !(radiusB > 0.0)) return false;
  if (!(limit >= 1.01)) limit = 1.01;
  const double ratio = radiusA > radiusB ? radiusA / radiusB : radiusB / radiusA;
  return ratio <= limit;
}

// True pairs share nearly the same offset and pile up in one cluster, while chance pairs scatter.
// The work grows with the product of the two detection counts.
void EstimateCommonShift(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra,
                         double matchTolerance, double& shiftX, double& shiftY) {
  shiftX = 0.0;
  shiftY = 0.0;
  // A tolerance of 35 gives cells of about 11.7 px; small or NaN tolerances end at 2 px.
  double cell = matchTolerance / 3.0;
  if (!(cell >= 2.0)) cell = 2.0;

  TClusterHash hash(cell);
  for (const TFullFrameDetection& i : intra) {
    if (!i.Valid) continue;
    for (const TFullFrameDetection& j : extra) {
      if (!j.Valid || !FullFrameRadiusRatioPasses(i.Radius, j.Radius, kVoteRadiusRatio)) continue;
      const double dx = j.X - i.X;
      const double dy = j.Y - i.Y;
      const std::int32_t c = hash.Find(dx, dy);
      if (c < 0)
        hash.Add(dx, dy);
      else
        hash.Vote(c, dx, dy);
    }
  }
  const std::vector<TShiftCluster>& clusters = hash.Clusters();
  if (clusters.empty()) return;
  std::size_t winner = 0;
  // The strict comparison leaves a tie with the cluster created first.
  for (std::size_t c = 1; c < clusters.size(); ++c)
    if (clusters[c].Votes > clusters[winner].Votes) winner = c;
  shiftX = clusters[winner].MeanX;
  shiftY = clusters[winner].MeanY;

  // Refinement: every INTRA disc's nearest EXTRA disc at the predicted place,
  // shared freely and without the radius test.
  TDetectionGrid grid;
  // With the tolerance as cell size, the nine cells of a query cover the whole search radius.
  BuildDetectionGrid(grid, extra, matchTolerance);
  TDoubleValues offsetsX, offsetsY;
  TIntVector found;
  for (const TFullFrameDetection& i : intra) {
    if (!i.Valid) continue;
    const double px = i.X + shiftX, py = i.Y + shiftY;
    QueryDetectionGrid(grid, px, py, found);
    std::int32_t best = -1;
    double bestDistance = 0.0;
    for (std::int32_t j : found) {
      const double d = Distance(extra[j].X, extra[j].Y, px, py);
      // Query results come in no useful order, so equal distances go to the lower index.
      if (best < 0 || d < bestDistance || (d == bestDistance && j < best)) {
        best = j;
        bestDistance = d;
      }
    }
    // The nine cells reach beyond the tolerance, so the distance still has to be checked.
    if (best >= 0 && bestDistance <= matchTolerance) {
      // Measured from the unshifted INTRA position, so the median below replaces the voted shift
      // and is not added to it.
      offsetsX.push_back(extra[best].X - i.X);
      offsetsY.push_back(extra[best].Y - i.Y);
    }
  }
  // Without a partner in reach the voted shift stands. The axes are sorted separately, so the two
  // medians may stem from different stars.
  if (!offsetsX.empty()) {
    shiftX = FullFrameMedianInPlace(offsetsX);
    shiftY = FullFrameMedianInPlace(offsetsY);
  }
}

// The pairing is greedy: an earlier INTRA detection claims its partner first, even if a later one
// lies closer to it. Sorting by flux comes afterwards and has no influence on who is paired.
void MatchFullFrameStars(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra,
                         std::int32_t imageWidth, std::int32_t imageHeight,
                         const TFullFrameDetectionOptions& options, TFullFrameStarArray& stars, double& shiftX,
                         double& shiftY) {
  stars.clear();
  std::vector<std::uint8_t> used(extra.size(), 0);
  const double tolerance = options.MatchTolerancePx;
  EstimateCommonShift(intra, extra, tolerance, shiftX, shiftY);

  TDetectionGrid grid;
  BuildDetectionGrid(grid, extra, tolerance);
  // Field coordinates run from -1 to 1 across the image: at width 1001 the centre is 500, so x =
  // 750 gives 0.5. The floor of 1 below prevents a division by zero for tiny sizes.
  double cx = 0.5 * (static_cast<double>(imageWidth) - 1.0);
  double cy = 0.5 * (static_cast<double>(imageHeight) - 1.0);
  if (cx < 1.0) cx = 1.0;
  if (cy < 1.0) cy = 1.0;

  TIntVector found;
  for (std::size_t ii = 0; ii < intra.size(); ++ii) {
    const TFullFrameDetection& i = intra[ii];
    if (!i.Valid) continue;
    const double px = i.X + shiftX, py = i.Y + shiftY;
    QueryDetectionGrid(grid, px, py, found);
    std::int32_t best = -1;
    double bestDistance = 0.0;
    for (std::int32_t j : found) {
      if (!extra[j].Valid || used[j] || !FullFrameRadiusRatioPasses(i.Radius, extra[j].Radius, options.MaxRadiusRatio))
        continue;
      const double d = Distance(extra[j].X, extra[j].Y, px, py);
      if (best < 0 || d < bestDistance || (d == bestDistance && j < best)) {
        best = j;
        bestDistance = d;
      }
    }
    // The negated test also drops the star when the tolerance is NaN.
    if (best < 0 || !(bestDistance <= tolerance)) continue;
    used[best] = 1;
    const TFullFrameDetection& e = extra[best];
    TFullFrameStar star;
    star.IntraIndex = static_cast<std::int32_t>(ii);
    star.ExtraIndex = best;
    star.IntraX = i.X;
    star.IntraY = i.Y;
    star.ExtraX = e.X;
    star.ExtraY = e.Y;
    star.IntraRadius = i.Radius;
    star.ExtraRadius = e.Radius;
    star.FieldX = (i.X - cx) / cx;
    star.FieldY = (i.Y - cy) / cy;
    star.FieldRadius = std::sqrt(star.FieldX * star.FieldX + star.FieldY * star.FieldY);
    star.Selected = false;
    star.Status = ffsCandidate;
    star.StatusText = "candidate";
    stars.push_back(std::move(star));
  }

  // Stable insertion sort by INTRA flux, largest first, on an index list so
  // that the records move once; an unordered flux cannot upset it.
  const std::size_t n = stars.size();
  TIntVector order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::int32_t>(k);
  // Reads through the star's INTRA index, so the stars must stay in place until the order is
  // complete.
  auto flux = [&](std::int32_t k) { return intra[static_cast<std::size_t>(stars[k].IntraIndex)].Flux; };
  for (std::size_t k = 1; k < n; ++k) {
    const std::int32_t item = order[k];
    const double f = flux(item);
    std::size_t pos = k;
    // Fluxes 5, 9, 7 give the order 1, 2, 0; the strict comparison keeps equal fluxes in detection
    // order.
    while (pos > 0 && flux(order[pos - 1]) < f) {
      order[pos] = order[pos - 1];
      --pos;
    }
    order[pos] = item;
  }
  TFullFrameStarArray sorted;
  sorted.reserve(n);
  for (std::int32_t k : order) sorted.push_back(std::move(stars[static_cast<std::size_t>(k)]));
  stars = std::move(sorted);
}
