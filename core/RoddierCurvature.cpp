/*
 * Turns a registered intra/extra image pair and a pupil mask into a curvature signal image.
 * CurvatureSignal checks the sizes and then, depending on SOREdgeFold, takes the plain normalised
 * difference or the folded one. The folded route runs through a TEdgeFold object whose steps share
 * its fields: the geometry gives radii and margins, these give the pixel zones, the zones give
 * background and flux, and only then can signal values be formed, corrected and folded. Both
 * routes remove the mean last, so the signal sums to zero over the mask. LastSOREdgeText is global
 * and describes the latest completed run.
 */
#include "RoddierCurvature.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "OrvoError.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "RoddierCore.h"
#include "RoddierEdgeSectors.h"
#include "RoddierSettings.h"

// Once this has passed, loops may index all three arrays with the intra image's width and height.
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

// Tests the upper bounds only, so x and y must not be negative.
bool MaskSet(const TByteMask& mask, int x, int y) {
  return y < mask.Height() && x < mask.Width() && mask[y][x] != 0;
}

}  // namespace

// The first pass gives mean and standard deviation, the second averages what lies within 3 sd of
// that mean. With 99 pixels at 10 and one at 1010 the mean is 20, sd about 99.5 and the limit
// about 298, so the bright pixel drops out and the result is 10.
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
  // Rounding can push the variance of a nearly uniform image just below zero; the max keeps the
  // square root from returning NaN.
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

// Pixels darker than the background add nothing instead of cancelling light elsewhere, so the sum
// cannot be negative.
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
  // Each normalised plane sums to 1 over the mask, so with an area of 1000 pixels i + e averages
  // 0.002 and the floor is 0.0002.
  const double area = MaskPixelArea(mask);
  const double floor = 0.1 * 2 / area;  // a tenth of the mean of i + e over the mask

  TDoubleImage signal = CreateImage(intra.Width(), intra.Height(), 0.0);
  double sum = 0, count = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (mask[y][x] == 0) continue;
      // Dividing each plane by its own flux cancels a difference in exposure between the two
      // images.
      const double i = std::max(0.0, intra[y][x] - bgI) / fluxI;
      const double e = std::max(0.0, extra[y][x] - bgE) / fluxE;
      // Without the floor a nearly dark pixel would swing to the full 2 on noise: i = 0 and e =
      // 0.00005 give 0.5 with a floor of 0.0002.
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

namespace {

// One folded signal: the pupil's geometry, its zones and levels, and the
// signal as the steps build it.
class TEdgeFold {
 public:
  // Only references are kept, so the images and the mask must outlive the object. The size comes
  // from intra alone; the caller has to make sure the others match.
  TEdgeFold(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask)
      : intra_(intra), extra_(extra), mask_(mask), w_(intra.Width()), h_(intra.Height()) {}

  // Meant for one call per object: the sums for the summary are not reset and the signal is moved
  // out at the end.
  TDoubleImage Run() {
    MeasureGeometry();
    ClassifyZones();
    MeasureLevels();
    LocalSignal();
    // Has to precede the folding, which skips the outer light of irregular sectors. The band
    // replacement follows the folding, so the means of the regular sectors already contain their
    // folded light.
    FindIrregularSectors();
    FoldOutsideLight();
    if (irregularCount_ >= 1)
      ReplaceEdgeBand(signal_, mask_, sectors_, irregular_, robustText_, cx_, cy_, rOuter_, margin_);
    // Folding and replacement both change the sum, so the mean can only be taken after them.
    RemoveMean();
    LastSOREdgeText = SummaryText();
    return std::move(signal_);
  }

 private:
  // Centre, radii and the widths of the edge bands.
  void MeasureGeometry();
  // Pixel classes: 1 outer fold zone, 2 inner fold zone (the central hole
  // next to the inner edge).
  void ClassifyZones();
  // Background, flux and the reference level of the edge band.
  void MeasureLevels();
  void LocalSignal();
  void FindIrregularSectors();
  void FoldOutsideLight();
  void RemoveMean();
  std::string SummaryText() const;

  // Usable only after MeasureLevels has set background and flux; before that the flux is 0.
  double IntraAt(int x, int y) const { return std::max(0.0, intra_[y][x] - bgI_) / fluxI_; }
  double ExtraAt(int x, int y) const { return std::max(0.0, extra_[y][x] - bgE_) / fluxE_; }

  const TDoubleImage& intra_;
  const TDoubleImage& extra_;
  const TByteMask& mask_;
  const int w_, h_;

  double cx_ = 0, cy_ = 0, area_ = 0;
  TDoubleImage dist_;
  // Both radii lie half a pixel beyond the extreme mask pixel centres. margin_ is the width of the
  // band on either side of the outer edge, innerMargin_ the same for the hole.
  double rOuter_ = 0, margin_ = 0, rInner_ = 0, innerMargin_ = 0;
  bool inner_ = false;

  // exclude_ covers fluxRegion_ and, with inner_ set, the whole hole as well.
  TByteMask pixelClass_, fluxRegion_, exclude_;
  double bgI_ = 0, bgE_ = 0, fluxI_ = 0, fluxE_ = 0, level_ = 0;

  TDoubleImage signal_;
  // Sums of absolute values that feed the summary text and have no effect on the signal.
  double bandSum_ = 0, outerFold_ = 0, innerFold_ = 0;
  std::int32_t sectors_ = 0;
  // Also 0 when detection is off or its result was rejected. Test it before using irregular_,
  // which may be empty or hold rejected flags.
  std::int32_t irregularCount_ = 0;
  TBoolArray irregular_;
  std::string robustText_;
};

void TEdgeFold::MeasureGeometry() {
  double sumX = 0, sumY = 0, area = 0;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x)
      if (mask_[y][x] != 0) sumX += x, sumY += y, area += 1;
  if (area == 0) throw EOrvoError("Empty mask.");
  area_ = area;
  cx_ = sumX / area;
  cy_ = sumY / area;

  // Distance of every pixel from the centre, computed once.
  dist_ = TDoubleImage(w_, h_, 0.0);
  double rMax = 0, rMin = std::numeric_limits<double>::infinity();
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      dist_[y][x] = std::hypot(x - cx_, y - cy_);
      if (mask_[y][x] != 0) {
        rMax = std::max(rMax, dist_[y][x]);
        rMin = std::min(rMin, dist_[y][x]);
      }
    }
  // Distances run to pixel centres; the half pixel reaches the outer side of the last pixel.
  rOuter_ = rMax + 0.5;
  const double marginSetting = SOREdgeMarginPx.load();
  // A setting of 0 or less selects the automatic width: a radius of 100.5 gives 15.075 px, a
  // radius of 40 gives 10 because 6 is below the minimum.
  margin_ = marginSetting > 0 ? marginSetting : std::max(0.15 * rOuter_, 10.0);
  rInner_ = rMin - 0.5;
  // In a full disc some pixel centre lies within about 0.71 px of the centroid, so rInner_ stays
  // near zero and no inner edge is assumed.
  inner_ = SOREdgeInner && rInner_ > 1.5;
  // The 0.6 limit keeps the inner zone away from the centre, where the radial direction is poorly
  // defined.
  innerMargin_ = inner_ ? std::min(margin_, 0.6 * rInner_) : 0.0;
}

void TEdgeFold::ClassifyZones() {
  pixelClass_ = TByteMask(w_, h_, 0);
  fluxRegion_ = TByteMask(w_, h_, 0);
  exclude_ = TByteMask(w_, h_, 0);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      const double r = dist_[y][x];
      const bool in = mask_[y][x] != 0;
      // Starts 1 px inside the outer radius to catch unset pixels between the steps of a jagged
      // rim. With radius 100.5 and margin 15, unset pixels with 99.5 < r <= 115.5 belong to the
      // zone.
      if (!in && r > rOuter_ - 1 && r <= rOuter_ + margin_)
        pixelClass_[y][x] = 1;
      else if (!in && inner_ && r >= rInner_ - innerMargin_ && r < rInner_ + 1)
        pixelClass_[y][x] = 2;
      fluxRegion_[y][x] = (in || pixelClass_[y][x] != 0) ? 1 : 0;
      exclude_[y][x] = (fluxRegion_[y][x] != 0 || (inner_ && r < rInner_ + 1)) ? 1 : 0;
    }
}

// Light blurred across the edges must not raise the background but still belongs to the flux,
// hence the two different regions. IntraAt and ExtraAt work from here on.
void TEdgeFold::MeasureLevels() {
  bgI_ = BackgroundLevel(intra_, exclude_);
  bgE_ = BackgroundLevel(extra_, exclude_);
  fluxI_ = PositiveFlux(intra_, fluxRegion_, bgI_);
  fluxE_ = PositiveFlux(extra_, fluxRegion_, bgE_);
  if (!(fluxI_ > 0) || !(fluxE_ > 0)) throw EOrvoError("Zero flux after background subtraction.");

  // Reference level of the edge band: the ring just inside it.
  double levelSum = 0, levelCount = 0;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      const double r = dist_[y][x];
      // With radius 100.5 and margin 15 the ring covers 70.5 <= r < 85.5.
      if (mask_[y][x] != 0 && r >= rOuter_ - 2 * margin_ && r < rOuter_ - margin_) {
        levelSum += (IntraAt(x, y) + ExtraAt(x, y)) / 2;
        levelCount += 1;
      }
    }
  level_ = levelCount > 0 ? levelSum / levelCount : 0.0;
  // Taken when the ring is empty or dark, for example with a margin larger than the radius. It is
  // the level of unit flux spread evenly over the mask.
  if (!(level_ > 0)) level_ = 1 / area_;
}

void TEdgeFold::LocalSignal() {
  const double floor = 0.1 * 2 / area_;
  signal_ = CreateImage(w_, h_, 0.0);
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      if (mask_[y][x] == 0) continue;
      const double r = dist_[y][x];
      const double i = IntraAt(x, y);
      const double e = ExtraAt(x, y);
      // The two formulas agree where i + e is twice level_: i = 0.0008, e = 0.0012 and a level of
      // 0.001 give 0.4 either way. Band values are not clamped.
      if (r >= rOuter_ - margin_ || (inner_ && r < rInner_ + innerMargin_)) {
        // Near the edge the local level falls with the blur of the edge; the
        // ring's level keeps the signal proportional to the light moved.
        signal_[y][x] = (e - i) / level_;
        bandSum_ += std::fabs(signal_[y][x]);
      } else {
        signal_[y][x] = std::clamp(2 * (e - i) / std::max(i + e, floor), -2.0, 2.0);
      }
    }
}

void TEdgeFold::FindIrregularSectors() {
  if (!SOREdgeRobust) return;
  // About one sector per 6 px of edge.
  const double wanted = RoundHalfEven(2 * M_PI * rOuter_ / 6);
  // Radius 40 gives 42 sectors, radius 20 is raised from 21 to 24, and radius 100.5 is cut from
  // 105 to 90.
  sectors_ = static_cast<std::int32_t>(std::clamp(wanted, 24.0, 90.0));
  DetectIrregularSectors(intra_, extra_, mask_, sectors_, cx_, cy_, rOuter_, margin_, bgI_, bgE_, fluxI_, fluxE_,
                         irregular_, irregularCount_, robustText_);
  // Of 90 sectors, 27 irregular ones are still accepted and 28 are not. Clearing the count
  // switches off both the skipping in FoldOutsideLight and the band replacement; the text is
  // formatted first because it prints the count.
  if (irregularCount_ > 0.3 * sectors_) {
    robustText_ = Format("robust edge: %d of %d sectors irregular (> 30 %%), not applied", irregularCount_, sectors_);
    irregularCount_ = 0;
  }
}

// Fold the light outside the edges back onto the first pupil pixel along
// the radius: inwards from the outer zone, outwards from the hole.
void TEdgeFold::FoldOutsideLight() {
  const double outwardLimit = rInner_ + innerMargin_ + 2;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) {
      const int c = pixelClass_[y][x];
      if (c == 0) continue;
      // The count is tested first because irregular_ can be empty. Light of these sectors is
      // dropped, as their band is due to be replaced by the fit.
      if (c == 1 && irregularCount_ >= 1 && irregular_[SectorIndex(x, y, sectors_, cx_, cy_)]) continue;
      // Uses the same divisor as the edge band, so the folded value can simply be added there.
      const double v = (ExtraAt(x, y) - IntraAt(x, y)) / level_;
      const double r = dist_[y][x];
      if (v == 0 || r <= 0) continue;
      const double ux = (x - cx_) / r;
      const double uy = (y - cy_) / r;
      double t = r;
      int tx = -1, ty = -1;
      bool found = false;
      // Quarter-pixel steps keep the walk from jumping over a pixel. With the centre at x = 50 and
      // the rim at x = 60, an outer pixel at x = 62 in the same row passes 61 and lands on 60.
      while (c == 1 ? t > 0 : t < outwardLimit) {
        t += c == 1 ? -0.25 : 0.25;
        const double fx = RoundHalfEven(cx_ + t * ux);
        const double fy = RoundHalfEven(cy_ + t * uy);
        if (fx < 0 || fy < 0 || fx >= w_ || fy >= h_) continue;
        tx = static_cast<int>(fx);
        ty = static_cast<int>(fy);
        if (mask_[ty][tx] != 0) {
          found = true;
          break;
        }
      }
      if (!found) continue;
      // Several outside pixels can land on the same pupil pixel, so values add up and may exceed
      // 2.
      signal_[ty][tx] += v;
      (c == 1 ? outerFold_ : innerFold_) += std::fabs(v);
    }
}

void TEdgeFold::RemoveMean() {
  double sum = 0;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x)
      if (mask_[y][x] != 0) sum += signal_[y][x];
  // area_ is the mask's pixel count, and MeasureGeometry has already ruled out zero.
  const double mean = sum / area_;
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x)
      if (mask_[y][x] != 0) signal_[y][x] -= mean;
}

std::string TEdgeFold::SummaryText() const {
  std::string text = Format(
      "SOR edge fold: outer radius %.2f px, margin %.2f px, folded |signal| %.3g (edge band inside the mask %.3g)",
      rOuter_, margin_, outerFold_, bandSum_);
  if (inner_)
    text +=
        Format("; inner edge: radius %.2f px, margin %.2f px, folded |signal| %.3g", rInner_, innerMargin_, innerFold_);
  if (!robustText_.empty()) text += "; " + robustText_;
  return text;
}

}  // namespace

TDoubleImage FoldedCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask) {
  // Needed before the construction, since TEdgeFold indexes all three arrays with the size of
  // intra.
  ValidateCurvaturePair(intra, extra, mask);
  return TEdgeFold(intra, extra, mask).Run();
}

TDoubleImage CurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask) {
  ValidateCurvaturePair(intra, extra, mask);
  if (SOREdgeFold) return FoldedCurvatureSignal(intra, extra, mask);
  TDoubleImage signal = LegacyCurvatureSignal(intra, extra, mask);
  // Emptied only after success; if the legacy signal throws, the earlier text remains.
  LastSOREdgeText = "";
  return signal;
}
