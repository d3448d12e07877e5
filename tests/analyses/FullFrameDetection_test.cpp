// Star detection on small synthetic star fields: flat defocused discs of
// known centre and radius on a noisy background.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "FullFrameUnit.h"
#include "OrvoError.h"
#include "SyntheticDiscs.h"

namespace {

constexpr double kBackground = 100.0;
constexpr double kNoise = 2.0;

struct TDisc {
  double X, Y, R;
  double Obstruction = 0.0;
  double Level = 1000.0;  // above the background
};

TDoubleImage Field(int w, int h, const std::vector<TDisc>& discs, double noise = kNoise, std::uint64_t seed = 5) {
  TDoubleImage img(w, h, kBackground);
  for (const TDisc& d : discs) {
    TSyntheticDisc s;
    s.CenterX = d.X;
    s.CenterY = d.Y;
    s.Radius = d.R;
    s.Obstruction = d.Obstruction;
    s.Background = 0.0;
    s.Plateau = d.Level;
    AddSyntheticDisc(img, s);
  }
  if (noise > 0.0) AddGaussianNoise(img, noise, seed);
  return img;
}

// Loose limits, so that only the test in question rejects.
TFullFrameDetectionOptions Loose() {
  TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
  o.MinArea = 1;
  o.MinRadius = 0.0;
  o.EdgeMargin = 0;
  return o;
}

std::vector<const TFullFrameDetection*> ValidOnes(const TFullFrameDetectionArray& dets) {
  std::vector<const TFullFrameDetection*> v;
  for (const auto& d : dets)
    if (d.Valid) v.push_back(&d);
  return v;
}

TEST(FullFrameDetection, SmallImagesAndTheFlatImage) {
  TFullFrameDetectionArray dets(3);
  TDoubleImage narrow(15, 100, 0.0);
  narrow[50][7] = 1000.0;
  DetectDefocusedStars(narrow, Loose(), dets);
  EXPECT_TRUE(dets.empty());
  DetectDefocusedStars(TDoubleImage(100, 15, 0.0), Loose(), dets);
  EXPECT_TRUE(dets.empty());
  DetectDefocusedStars(TDoubleImage(), Loose(), dets);
  EXPECT_TRUE(dets.empty());

  // 16 x 16 is processed.
  TDoubleImage small(16, 16, 10.0);
  AddGaussianNoise(small, 0.5, 2);
  for (int y = 6; y <= 9; ++y)
    for (int x = 6; x <= 9; ++x) small[y][x] = 50.0;
  small[8][8] = 60.0;
  DetectDefocusedStars(small, Loose(), dets);
  ASSERT_EQ(dets.size(), 1u);
  EXPECT_EQ(dets[0].Area, 16);
  EXPECT_NEAR(dets[0].X, 7.5 + 10.0 / 650.0 * 0.5, 0.01);
  EXPECT_NEAR(dets[0].Flux, 15 * 40.0 + 50.0, 10.0);
  EXPECT_EQ(dets[0].Peak, 60.0);
  EXPECT_TRUE(dets[0].Valid);

  // Flat: MAD and standard deviation are 0, the noise is 1e-12 and a pixel
  // equal to the background starts nothing.
  const TDoubleImage flat(40, 30, 7.0);
  double background = 0, noise = 0;
  EstimateBackgroundAndNoise(flat, background, noise);
  EXPECT_EQ(background, 7.0);
  EXPECT_EQ(noise, 1e-12);
  DetectDefocusedStars(flat, Loose(), dets);
  EXPECT_TRUE(dets.empty());
}

TEST(FullFrameDetection, BackgroundFallsBackToTheStandardDeviation) {
  // Over half the samples equal: the MAD is 0, the standard deviation is not.
  TDoubleImage img(20, 20, 5.0);
  for (int x = 0; x < 20; ++x) img[0][x] = 9.0;  // 20 of 400 samples
  double background = 0, noise = 0;
  EstimateBackgroundAndNoise(img, background, noise);
  EXPECT_EQ(background, 5.0);
  EXPECT_NEAR(noise, std::sqrt(20 * 16.0 / 399.0), 1e-12);
}

TEST(FullFrameDetection, StarFieldWithBorderDiscTouchingPairAndHotPixel) {
  // Three free discs, one cut by the right border, two touching discs
  // (one region) and a hot pixel.
  const std::vector<TDisc> discs = {
      {30.3, 25.6, 9.0}, {90.0, 30.2, 12.5}, {50.7, 80.4, 7.0}, {156.0, 60.0, 10.0},
      {100.0, 95.0, 8.0}, {116.0, 95.0, 8.0},
  };
  TDoubleImage img = Field(160, 120, discs);
  img[60][20] += 5000.0;  // hot pixel
  TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
  o.SeparationFactor = 1.0;
  TFullFrameDetectionArray dets;
  DetectDefocusedStars(img, o, dets);

  auto near = [&](double x, double y) -> const TFullFrameDetection* {
    for (const auto& d : dets)
      if (std::hypot(d.X - x, d.Y - y) < 1.0) return &d;
    return nullptr;
  };
  for (int k = 0; k < 3; ++k) {
    const TFullFrameDetection* d = near(discs[k].X, discs[k].Y);
    ASSERT_NE(d, nullptr) << k;
    EXPECT_TRUE(d->Valid) << k << " " << d->Reason;
    EXPECT_NEAR(d->X, discs[k].X, 0.05) << k;
    EXPECT_NEAR(d->Y, discs[k].Y, 0.05) << k;
    EXPECT_NEAR(d->Radius, discs[k].R + 0.5, 0.2) << k;  // the grazed edge pixels count
    EXPECT_DOUBLE_EQ(d->Diameter, 2.0 * d->Radius);
    EXPECT_NEAR(d->Flux, M_PI * discs[k].R * discs[k].R * 1000.0, 0.02 * d->Flux) << k;
    EXPECT_GT(d->SNR, 100.0);
  }
  // Raster order of the first pixel: the disc at (30.3, 25.6) reaches up to
  // row 17, the one at (90, 30.2) to row 18.
  ASSERT_GE(dets.size(), 2u);
  EXPECT_NEAR(dets[0].X, 30.3, 0.05);
  EXPECT_NEAR(dets[1].X, 90.0, 0.05);

  int edge = 0, merged = 0, hot = 0;
  for (const auto& d : dets) {
    if (d.Reason == "touches image edge") {
      ++edge;
      EXPECT_GT(d.X, 150.0);
    }
    if (d.Area == 1 && d.Reason == "too small") {
      ++hot;
      EXPECT_DOUBLE_EQ(d.X, 20.0);
      EXPECT_DOUBLE_EQ(d.Y, 60.0);
    }
    if (std::fabs(d.X - 108.0) < 0.1 && std::fabs(d.Y - 95.0) < 0.1) {
      ++merged;  // the touching pair is one elongated region
      // Every pixel the discs touch lies above the threshold.
      EXPECT_GT(d.Area, 2 * M_PI * 8 * 8);
      EXPECT_LT(d.Area, 2 * M_PI * 9 * 9);
      EXPECT_NEAR(d.Radius, std::sqrt(3.0) * 8.0, 0.6);  // moment term of two discs 2R apart
    }
  }
  EXPECT_EQ(edge, 1);
  EXPECT_EQ(hot, 1);
  EXPECT_EQ(merged, 1);
}

TEST(FullFrameDetection, RejectionTestsAndTheirOrder) {
  // One disc of radius 12 (area about 452) at (40, 40), or touching column 0.
  struct Case {
    const char* name;
    double x;
    void (*set)(TFullFrameDetectionOptions&);
    const char* reason;
  } cases[] = {
      {"loose", 40, [](TFullFrameDetectionOptions&) {}, ""},
      {"min area", 40, [](TFullFrameDetectionOptions& o) { o.MinArea = 1000; }, "too small"},
      {"max area", 40, [](TFullFrameDetectionOptions& o) { o.MaxArea = 100; }, "too large"},
      {"max area 0 = none", 40, [](TFullFrameDetectionOptions& o) { o.MaxArea = 0; }, ""},
      {"min radius", 40, [](TFullFrameDetectionOptions& o) { o.MinRadius = 20; }, "radius too small"},
      {"max radius", 40, [](TFullFrameDetectionOptions& o) { o.MaxRadius = 5; }, "radius too large"},
      {"max radius 0 = none", 40, [](TFullFrameDetectionOptions& o) { o.MaxRadius = 0; }, ""},
      {"size before radius", 40,
       [](TFullFrameDetectionOptions& o) {
         o.MaxArea = 100;
         o.MaxRadius = 5;
       },
       "too large"},
      {"edge margin", 40, [](TFullFrameDetectionOptions& o) { o.EdgeMargin = 27; }, "touches image edge"},
      {"margin just clear", 40, [](TFullFrameDetectionOptions& o) { o.EdgeMargin = 26; }, ""},
      {"touches column 0", 11.6, [](TFullFrameDetectionOptions& o) { o.EdgeMargin = 0; }, "touches image edge"},
  };
  for (const Case& c : cases) {
    const TDoubleImage img = Field(80, 80, {{c.x, 40.0, 12.0}});
    TFullFrameDetectionOptions o = Loose();
    c.set(o);
    TFullFrameDetectionArray dets;
    DetectDefocusedStars(img, o, dets);
    ASSERT_EQ(dets.size(), 1u) << c.name;
    EXPECT_EQ(dets[0].Reason, c.reason) << c.name;
    EXPECT_EQ(dets[0].Valid, std::string(c.reason).empty()) << c.name;
  }
}

TEST(FullFrameDetection, OverlapTest) {
  struct Case {
    const char* name;
    std::vector<TDisc> discs;
    double separation;
    std::vector<bool> valid;  // in detection order
  } cases[] = {
      // 40 px radii sum: 54 > 50 rejects both, 48 < 50 keeps both.
      {"pair at 1.35", {{35, 40, 20}, {85, 40, 20}}, 1.35, {false, false}},
      {"pair at 1.2", {{35, 40, 20}, {85, 40, 20}}, 1.2, {true, true}},
      // A-B and B-C overlap (27 > 25), A-C does not (27 < 50): C stays.
      {"chain", {{20, 40, 10}, {45, 40, 10}, {70, 40, 10}}, 1.35, {false, false, true}},
  };
  for (const Case& c : cases) {
    const TDoubleImage img = Field(120, 80, c.discs);
    TFullFrameDetectionOptions o = Loose();
    o.SeparationFactor = c.separation;
    TFullFrameDetectionArray dets;
    DetectDefocusedStars(img, o, dets);
    ASSERT_EQ(dets.size(), c.valid.size()) << c.name;
    for (std::size_t k = 0; k < dets.size(); ++k) {
      EXPECT_NEAR(dets[k].X, c.discs[k].X, 0.05) << c.name << " " << k;
      EXPECT_EQ(dets[k].Valid, c.valid[k]) << c.name << " " << k;
      EXPECT_EQ(dets[k].Reason, c.valid[k] ? "" : "overlapping star") << c.name << " " << k;
    }
  }
}

TEST(FullFrameDetection, ThresholdBelowOneActsAsOne) {
  const TDoubleImage img = Field(64, 64, {{32, 32, 8}}, kNoise, 11);
  auto detect = [&](double k) {
    TFullFrameDetectionOptions o = Loose();
    o.ThresholdSigma = k;
    TFullFrameDetectionArray dets;
    DetectDefocusedStars(img, o, dets);
    return dets;
  };
  const auto at1 = detect(1.0), atHalf = detect(0.5), at0 = detect(0.0), at2 = detect(2.0);
  ASSERT_GT(at1.size(), 10u);  // noise regions above one noise unit
  EXPECT_LT(at2.size(), at1.size());
  for (const auto* other : {&atHalf, &at0}) {
    ASSERT_EQ(other->size(), at1.size());
    for (std::size_t k = 0; k < at1.size(); ++k) {
      EXPECT_EQ((*other)[k].Area, at1[k].Area);
      EXPECT_EQ((*other)[k].X, at1[k].X);
    }
  }
}

// The threshold at half the disc level, so that the region is the disc and
// not also every pixel that its edge just grazes.
TFullFrameDetectionOptions HalfLevel(const TDoubleImage& img) {
  double background = 0, noise = 0;
  EstimateBackgroundAndNoise(img, background, noise);
  TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
  o.ThresholdSigma = 500.0 / noise;
  return o;
}

TEST(FullFrameDetection, RadiusOfADiscAndOfARing) {
  for (double r : {6.0, 15.0, 25.0}) {
    const TDoubleImage img = Field(80, 80, {{40.2, 39.7, r}});
    TFullFrameDetectionArray dets;
    DetectDefocusedStars(img, HalfLevel(img), dets);
    const auto valid = ValidOnes(dets);
    ASSERT_EQ(valid.size(), 1u) << r;
    EXPECT_NEAR(valid[0]->Radius, r, 0.5) << r;
  }
  // A ring of obstruction 0.6: its area alone says 0.8 R; the second moment
  // (R^2 + r^2) / 2 gives sqrt(1.36) R, which decides.
  const double R = 25.0;
  const TDoubleImage img = Field(80, 80, {{40.0, 40.0, R, 0.6}});
  TFullFrameDetectionArray dets;
  DetectDefocusedStars(img, HalfLevel(img), dets);
  const auto valid = ValidOnes(dets);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_NEAR(std::sqrt(valid[0]->Area / M_PI), 0.8 * R, 0.5);
  EXPECT_NEAR(valid[0]->Radius, std::sqrt(1.36) * R, 0.5);
}

TEST(FullFrameDetection, NaNPixelIsARegionOfItsOwn) {
  const TDisc disc{40.3, 38.8, 12.0};
  TDoubleImage img = Field(80, 80, {disc});
  TFullFrameDetectionArray clean;
  DetectDefocusedStars(img, DefaultFullFrameDetectionOptions(), clean);
  auto cleanValid = ValidOnes(clean);
  ASSERT_EQ(cleanValid.size(), 1u);

  // The disc's first pixel in raster order becomes NaN.
  double background = 0, noise = 0;
  EstimateBackgroundAndNoise(img, background, noise);
  const double threshold = background + 5.0 * noise;
  int fx = -1, fy = -1;
  for (int y = 0; y < 80 && fx < 0; ++y)
    for (int x = 0; x < 80; ++x)
      if (img[y][x] > threshold && std::hypot(x - disc.X, y - disc.Y) < disc.R + 1) {
        fx = x;
        fy = y;
        break;
      }
  ASSERT_GE(fx, 0);
  img[fy][fx] = std::nan("");

  for (std::int32_t minArea : {30, 1, 0}) {
    TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
    o.MinArea = minArea;
    TFullFrameDetectionArray dets;
    DetectDefocusedStars(img, o, dets);
    const TFullFrameDetection* nanRecord = nullptr;
    for (const auto& d : dets)
      if (std::isnan(d.X)) nanRecord = &d;
    ASSERT_NE(nanRecord, nullptr) << minArea;
    EXPECT_EQ(nanRecord->Area, 1);
    EXPECT_FALSE(nanRecord->Valid);
    EXPECT_EQ(nanRecord->Reason, "too small");
    const auto valid = ValidOnes(dets);
    ASSERT_EQ(valid.size(), 1u) << minArea;
    EXPECT_NEAR(valid[0]->X, cleanValid[0]->X, 0.1);
    EXPECT_NEAR(valid[0]->Y, cleanValid[0]->Y, 0.1);
    EXPECT_EQ(valid[0]->Area, cleanValid[0]->Area - 1);
  }
}

TEST(FullFrameDetection, InfinitePixelNeverGivesAValidStar) {
  TDoubleImage img = Field(80, 80, {{40, 40, 12}});
  img[40][40] = std::numeric_limits<double>::infinity();
  TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
  o.MinArea = 1;
  TFullFrameDetectionArray dets;
  DetectDefocusedStars(img, o, dets);
  EXPECT_TRUE(ValidOnes(dets).empty());
}

}  // namespace
