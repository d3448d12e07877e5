#include "RoddierRegistration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "OrvoError.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

TSyntheticDisc PairDisc() {
  TSyntheticDisc d;
  d.Width = 128;
  d.Height = 120;
  d.CenterX = 63.3;
  d.CenterY = 58.6;
  d.Radius = 36.4;
  d.Obstruction = 0.3;
  d.Background = 100.0;
  d.Plateau = 1100.0;
  d.NoiseSigma = 5.0;
  return d;
}

TEST(MeasureDefocusedDisk, CentreAndRadiusHalfAPixelOutside) {
  // The 18 % threshold crosses the area-sampled edge about half a pixel
  // outside the true radius.
  for (double r : {20.3, 36.4, 50.3}) {
    TSyntheticDisc d = PairDisc();
    d.Radius = r;
    d.Width = d.Height = static_cast<int>(2 * r + 40);
    d.CenterX = d.Width / 2.0 + 0.27;
    d.CenterY = d.Height / 2.0 - 0.38;
    TDefocusedDiskMeasurement m;
    ASSERT_TRUE(MeasureDefocusedDisk(MakeSyntheticDisc(d), m)) << r;
    EXPECT_NEAR(m.CenterX, d.CenterX, 0.05) << r;
    EXPECT_NEAR(m.CenterY, d.CenterY, 0.05) << r;
    EXPECT_NEAR(m.Radius, r + 0.5, 0.2) << r;
    EXPECT_EQ(m.Diameter, 2.0 * m.Radius);
    EXPECT_EQ(m.SampleCount, 96);
    EXPECT_GT(m.EdgeScatter, 0.0);
    EXPECT_LT(m.EdgeScatter, 0.2);
    EXPECT_DOUBLE_EQ(m.DiameterSigma, 2.0 * m.EdgeScatter / std::sqrt(96.0));
  }
}

TEST(MeasureDefocusedDisk, RefusedImages) {
  TDefocusedDiskMeasurement m;
  EXPECT_FALSE(MeasureDefocusedDisk(TDoubleImage(), m));
  EXPECT_FALSE(MeasureDefocusedDisk(TDoubleImage(15, 100, 1.0), m));
  EXPECT_FALSE(MeasureDefocusedDisk(TDoubleImage(64, 64, 7.0), m));  // nothing above the border mean
  TDoubleImage img = MakeSyntheticDisc(PairDisc());
  img[3][100] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(MeasureDefocusedDisk(img, m));
  img[3][100] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(MeasureDefocusedDisk(img, m));
}

// Discs that come close to a border: refused within 2 px of the left or top
// border and within 3 px of the right or bottom border.
TEST(MeasureDefocusedDisk, DiscNearTheBorder) {
  struct Case {
    double cx, cy;
    bool ok;
  };
  TSyntheticDisc d = PairDisc();
  d.NoiseSigma = 0.0;
  d.Radius = 20.0;
  d.Width = d.Height = 80;
  const double r = d.Radius + 0.5;  // where the 18 % threshold lies
  const double far = d.Width - 3.0;   // centre + radius must stay below W - 3
  const Case cases[] = {
      {2.0 + r + 0.6, 40.0, true}, {2.0 + r - 0.6, 40.0, false}, {40.0, 2.0 + r + 0.6, true},
      {40.0, 2.0 + r - 0.6, false}, {far - r - 0.6, 40.0, true}, {far - r + 0.6, 40.0, false},
      {40.0, far - r - 0.6, true}, {40.0, far - r + 0.6, false},
  };
  for (const Case& c : cases) {
    d.CenterX = c.cx;
    d.CenterY = c.cy;
    TDefocusedDiskMeasurement m;
    EXPECT_EQ(MeasureDefocusedDisk(MakeSyntheticDisc(d), m), c.ok) << c.cx << " " << c.cy << " r " << m.Radius;
  }
}

TEST(MeasureDefocusedDisk, OutermostCrossingWins) {
  // A bright hole in a dark ring inside the disc: rays cross the threshold
  // twice, the outer crossing is the edge.
  TSyntheticDisc d = PairDisc();
  d.NoiseSigma = 0.0;
  d.Obstruction = 0.0;
  TDoubleImage img = MakeSyntheticDisc(d);
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      const double rr = std::hypot(x - d.CenterX, y - d.CenterY);
      if (rr > 20.0 && rr < 26.0) img[y][x] = d.Background;
    }
  TDefocusedDiskMeasurement m;
  ASSERT_TRUE(MeasureDefocusedDisk(img, m));
  EXPECT_NEAR(m.Radius, d.Radius + 0.5, 0.2);
  EXPECT_EQ(m.SampleCount, 96);
}

TEST(RegisterAndCrop, IdenticalImages) {
  const TDoubleImage img = MakeSyntheticDisc(PairDisc());
  const TRegistrationResult r = RegisterAndCrop(img, img, 6, 1, -1, 0.05);
  EXPECT_EQ(r.ShiftX, 0.0);
  EXPECT_EQ(r.ShiftY, 0.0);
  EXPECT_NEAR(r.Score, 1.0, 1e-12);
  EXPECT_EQ(r.CenterMismatch, 0.0);
  EXPECT_EQ(r.IntraImage, r.ExtraImage);
  EXPECT_EQ(r.IntraCenterX, r.ExtraCenterX);
  EXPECT_EQ(r.IntraImage.Width() % 2, 1);
  EXPECT_EQ(r.IntraImage.Width(), r.IntraImage.Height());
}

// EXTRA disc 3 px left of and 2 px below the INTRA disc: the shift that
// brings EXTRA onto INTRA is (+3, -2), INTRA centre minus EXTRA centre.
struct TShiftedPair {
  TSyntheticDisc Intra, Extra;
  TDoubleImage IntraImage, ExtraImage;
};

TShiftedPair ShiftedPair(double noise) {
  TShiftedPair p;
  p.Intra = PairDisc();
  p.Intra.NoiseSigma = noise;
  p.Extra = p.Intra;
  p.Extra.CenterX -= 3.0;
  p.Extra.CenterY += 2.0;
  p.Extra.Seed = 11;
  p.IntraImage = MakeSyntheticDisc(p.Intra);
  p.ExtraImage = MakeSyntheticDisc(p.Extra);
  return p;
}

TEST(RegisterAndCrop, RecoversAWholePixelShift) {
  const TShiftedPair p = ShiftedPair(10.0);  // noise 1 % of the plateau
  const TRegistrationResult r = RegisterAndCrop(p.IntraImage, p.ExtraImage, 40, 1, -1, 0.05);
  EXPECT_NEAR(r.ShiftX, 3.0, 0.05);
  EXPECT_NEAR(r.ShiftY, -2.0, 0.05);
  EXPECT_GT(r.Score, 0.9);
  EXPECT_LE(r.Score, 1.0);
  // Centres in the common 120 x 120 square, cut 4 columns in.
  EXPECT_NEAR(r.IntraCenterX, p.Intra.CenterX - 4.0, 0.05);
  EXPECT_NEAR(r.IntraCenterY, p.Intra.CenterY, 0.05);
  EXPECT_NEAR(r.ExtraCenterX, p.Extra.CenterX - 4.0, 0.05);
  EXPECT_NEAR(r.ExtraCenterY, p.Extra.CenterY, 0.05);
  EXPECT_NEAR(r.IntraRadius, p.Intra.Radius + 0.5, 0.2);
  EXPECT_DOUBLE_EQ(r.CenterMismatch, std::hypot(r.IntraCenterX - (r.ExtraCenterX + r.ShiftX),
                                                r.IntraCenterY - (r.ExtraCenterY + r.ShiftY)));
  EXPECT_LT(r.CenterMismatch, 0.1);
  // The centre pixel of the crop lies on the INTRA disc centre.
  const int k = (r.IntraImage.Width() - 1) / 2;
  EXPECT_EQ(r.IntraImage.Width(), 2 * k + 1);
  EXPECT_LE(k, static_cast<int>(std::floor(r.IntraCenterX - 2)));
}

TEST(RegisterAndCrop, NoiseFreeCropsMatchPixelForPixel) {
  const TShiftedPair p = ShiftedPair(0.0);
  const TRegistrationResult r = RegisterAndCrop(p.IntraImage, p.ExtraImage, 40, 1, -1, 0.05);
  ASSERT_EQ(r.ShiftX, 3.0);
  ASSERT_EQ(r.ShiftY, -2.0);
  const double c = (r.IntraImage.Width() - 1) / 2.0;
  int compared = 0;
  for (int y = 0; y < r.IntraImage.Height(); ++y)
    for (int x = 0; x < r.IntraImage.Width(); ++x)
      if (std::hypot(x - c, y - c) < p.Intra.Radius + 2.0) {
        EXPECT_NEAR(r.IntraImage[y][x], r.ExtraImage[y][x], 1e-9) << x << "," << y;
        ++compared;
      }
  EXPECT_GT(compared, 4000);
}

// The correlation as written out pixel by pixel (bilinear sample with fill 0,
// two-pass Pearson), to check the fast search against.
double Bilinear0(const TDoubleImage& g, double x, double y) {
  const double fx = std::floor(x), fy = std::floor(y);
  if (fx < 0 || fy < 0 || fx + 1 >= g.Width() || fy + 1 >= g.Height()) return 0.0;
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const double u = x - fx, v = y - fy;
  return (1 - v) * ((1 - u) * g[iy][ix] + u * g[iy][ix + 1]) + v * ((1 - u) * g[iy + 1][ix] + u * g[iy + 1][ix + 1]);
}

TDoubleImage Gradient(const TDoubleImage& img) {
  TDoubleImage g(img.Width(), img.Height(), 0.0);
  for (int y = 1; y + 1 < img.Height(); ++y)
    for (int x = 1; x + 1 < img.Width(); ++x)
      g[y][x] = std::hypot((img[y + 1][x] - img[y - 1][x]) / 2, (img[y][x + 1] - img[y][x - 1]) / 2);
  return g;
}

double ReferenceCorrelation(const TDoubleImage& ga, const TDoubleImage& gb, int m, double dx, double dy) {
  if (m < 3) m = 2;
  const int side = ga.Width();
  std::vector<double> as, bs;
  for (int y = m; y <= side - m - 1; ++y)
    for (int x = m; x <= side - m - 1; ++x) {
      as.push_back(ga[y][x]);
      bs.push_back(Bilinear0(gb, x - dx, y - dy));
    }
  if (as.empty()) return -1;
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < as.size(); ++i) {
    ma += as[i];
    mb += bs[i];
  }
  ma /= as.size();
  mb /= as.size();
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < as.size(); ++i) {
    sab += (as[i] - ma) * (bs[i] - mb);
    saa += (as[i] - ma) * (as[i] - ma);
    sbb += (bs[i] - mb) * (bs[i] - mb);
  }
  if (saa <= 1e-30 || sbb <= 1e-30) return -1;
  return sab / std::sqrt(saa * sbb);
}

TEST(RegisterAndCrop, SearchFindsTheGridMaximumOfTheCorrelation) {
  struct Case {
    double dx, dy;
    int maxShift, subRadius;
    double step;
  };
  const Case cases[] = {{-1.3, 0.8, 4, 1, 0.25}, {2.6, 1.45, 3, 2, 0.3}, {0.2, -3.7, 5, 1, 0.6}, {4.4, 4.4, 5, 0, 0.1}};
  for (const Case& c : cases) {
    TSyntheticDisc a;
    a.Width = 60;
    a.Height = 56;  // cut to the common 56 px square
    a.CenterX = 29.6;
    a.CenterY = 27.2;
    a.Radius = 17.0;
    a.Obstruction = 0.35;
    a.Background = 10.0;
    a.Plateau = 500.0;
    a.NoiseSigma = 8.0;
    a.EdgeBlurSigma = 0.6;
    TSyntheticDisc b = a;
    b.Width = 58;
    b.Height = 62;
    b.CenterX = a.CenterX - 1.0 - c.dx;  // both crops start 1 px and 3 px in
    b.CenterY = a.CenterY + 3.0 - c.dy;
    b.Seed = 3;
    const TDoubleImage ia = MakeSyntheticDisc(a), ib = MakeSyntheticDisc(b);
    const TRegistrationResult r = RegisterAndCrop(ia, ib, c.maxShift, c.subRadius, -1, c.step);

    TDoubleImage ca(56, 56, 0.0), cb(56, 56, 0.0);
    for (int y = 0; y < 56; ++y)
      for (int x = 0; x < 56; ++x) {
        ca[y][x] = ia[y][x + 2];
        cb[y][x] = ib[y + 3][x + 1];
      }
    const TDoubleImage ga = Gradient(ca), gb = Gradient(cb);
    const int rr = std::min(c.maxShift, 56 / 4);
    double best = -INFINITY, bx = 0, by = 0;
    for (int dy = -rr; dy <= rr; ++dy)
      for (int dx = -rr; dx <= rr; ++dx) {
        const double v = ReferenceCorrelation(ga, gb, rr + 3, dx, dy);
        if (v > best) {
          best = v;
          bx = dx;
          by = dy;
        }
      }
    const int n = static_cast<int>(std::nearbyint(c.subRadius / c.step));
    const int m = static_cast<int>(std::ceil(c.subRadius + std::max(std::fabs(bx), std::fabs(by)) + 3));
    double fbest = -INFINITY, fx = bx, fy = by;
    for (int i = -n; i <= n; ++i)
      for (int j = -n; j <= n; ++j) {
        const double v = ReferenceCorrelation(ga, gb, m, bx + j * c.step, by + i * c.step);
        if (v > fbest) {
          fbest = v;
          fx = bx + j * c.step;
          fy = by + i * c.step;
        }
      }
    EXPECT_DOUBLE_EQ(r.ShiftX, fx) << c.dx << " " << c.dy;
    EXPECT_DOUBLE_EQ(r.ShiftY, fy) << c.dx << " " << c.dy;
    EXPECT_NEAR(r.Score, fbest, 1e-12);
    EXPECT_NEAR(r.ShiftX, c.dx, c.subRadius > 0 ? c.step : 0.5);
    EXPECT_NEAR(r.ShiftY, c.dy, c.subRadius > 0 ? c.step : 0.5);
  }
}

TEST(RegisterAndCrop, SearchLimits) {
  const TShiftedPair p = ShiftedPair(0.0);
  // No shift and no sub-pixel grid: only (0, 0) is evaluated.
  TRegistrationResult r = RegisterAndCrop(p.IntraImage, p.ExtraImage, 0, 0, -1, 0.05);
  EXPECT_EQ(r.ShiftX, 0.0);
  EXPECT_EQ(r.ShiftY, 0.0);
  // The sub-pixel grid alone reaches at most its radius, on its 0.05 grid.
  r = RegisterAndCrop(p.IntraImage, p.ExtraImage, 0, 1, -1, 0.05);
  EXPECT_NEAR(r.ShiftX, 1.0, 1e-9);  // the true shift is far beyond
  EXPECT_LT(r.ShiftY, -0.5);
  EXPECT_GE(r.ShiftY, -1.0 - 1e-9);
  EXPECT_NEAR(r.ShiftY * 20.0, std::round(r.ShiftY * 20.0), 1e-6);
  // A whole-pixel search that stops short of the true shift, without a grid.
  r = RegisterAndCrop(p.IntraImage, p.ExtraImage, 2, 0, -1, 0.05);
  EXPECT_EQ(r.ShiftX, 2.0);
  EXPECT_EQ(r.ShiftY, -2.0);
  // A coarse grid: step 0.4 around the winner.
  r = RegisterAndCrop(p.IntraImage, p.ExtraImage, 40, 1, -1, 0.4);
  EXPECT_EQ(r.ShiftX, 3.0);
  EXPECT_EQ(r.ShiftY, -2.0);
}

TEST(RegisterAndCrop, CropMarginNarrowsTheCrop) {
  const TShiftedPair p = ShiftedPair(0.0);
  const TRegistrationResult a = RegisterAndCrop(p.IntraImage, p.ExtraImage, 40, 0, -1, 0.05);
  const TRegistrationResult b = RegisterAndCrop(p.IntraImage, p.ExtraImage, 40, 0, 2, 0.05);
  const TRegistrationResult c = RegisterAndCrop(p.IntraImage, p.ExtraImage, 40, 0, 7, 0.05);
  EXPECT_EQ(a.IntraImage.Width(), b.IntraImage.Width());  // below 2 counts as 2
  EXPECT_EQ(a.IntraImage.Width() - c.IntraImage.Width(), 10);
}

TEST(RegisterAndCrop, Messages) {
  const TDoubleImage good = MakeSyntheticDisc(PairDisc());
  TDoubleImage bad = good;
  bad[10][10] = std::numeric_limits<double>::quiet_NaN();
  const std::string finite = "Images must be rectangular and must not contain NaN/Inf.";
  ExpectOrvoError([&] { RegisterAndCrop(bad, good, 4, 1, -1, 0.05); }, finite);
  ExpectOrvoError([&] { RegisterAndCrop(good, bad, 4, 1, -1, 0.05); }, finite);
  ExpectOrvoError([&] { RegisterAndCrop(TDoubleImage(), good, 4, 1, -1, 0.05); }, finite);
  ExpectOrvoError([&] { RegisterAndCrop(good, good, -1, 1, -1, 0.05); }, "MaxShiftPx must be non-negative.");
  ExpectOrvoError([&] { RegisterAndCrop(good, good, 4, 1, -1, 0.0); }, "SubPixelStep must be positive.");
  ExpectOrvoError([&] { RegisterAndCrop(good, good, 4, 1, -1, std::nan("")); }, "SubPixelStep must be positive.");
  ExpectOrvoError([&] { RegisterAndCrop(TDoubleImage(15, 40, 1.0), good, 4, 1, -1, 0.05); },
               "The images are too small for registration.");

  // A disc refused for its border distance, on either side of the pair.
  TSyntheticDisc edge = PairDisc();
  edge.Width = edge.Height = 100;
  edge.Radius = 30.0;
  edge.CenterX = 32.0;  // 18 % edge at 30.5 px, 1.5 px from the left border
  edge.CenterY = 50.0;
  TSyntheticDisc inside = edge;
  inside.CenterX = 50.0;
  const TDoubleImage edgeImage = MakeSyntheticDisc(edge), insideImage = MakeSyntheticDisc(inside);
  ExpectOrvoError([&] { RegisterAndCrop(edgeImage, insideImage, 4, 0, -1, 0.05); },
               "Cannot determine the INTRA disk center.");
  ExpectOrvoError([&] { RegisterAndCrop(insideImage, edgeImage, 4, 0, -1, 0.05); },
               "Cannot determine the EXTRA disk center.");

  // A small disc close to the border: measured, but the centred crop stays
  // below 16 px (k = floor(9 - 2) = 7).
  TSyntheticDisc small = PairDisc();
  small.Width = small.Height = 64;
  small.Radius = 6.0;
  small.Obstruction = 0.0;
  small.CenterX = 9.0;
  small.CenterY = 32.0;
  small.NoiseSigma = 0.0;
  const TDoubleImage smallImage = MakeSyntheticDisc(small);
  TDefocusedDiskMeasurement m;
  ASSERT_TRUE(MeasureDefocusedDisk(smallImage, m));
  ExpectOrvoError([&] { RegisterAndCrop(smallImage, smallImage, 0, 0, -1, 0.05); },
               "No sufficiently large common centered crop remains.");
}

TEST(RegisterAndCrop, PairsOfDifferentSizeUseTheCommonCentredSquare) {
  TSyntheticDisc a = PairDisc();
  a.NoiseSigma = 0.0;
  TSyntheticDisc b = a;
  b.Width += 10;  // 5 px more on each side
  b.Height += 6;
  b.CenterX += 5.0;
  b.CenterY += 3.0;
  const TRegistrationResult r = RegisterAndCrop(MakeSyntheticDisc(a), MakeSyntheticDisc(b), 10, 1, -1, 0.05);
  EXPECT_NEAR(r.ShiftX, 0.0, 1e-9);
  EXPECT_NEAR(r.ShiftY, 0.0, 1e-9);
  // Both centres in crops of side 120 cut at column (W - 120) div 2.
  EXPECT_NEAR(r.IntraCenterX, a.CenterX - 4.0, 0.05);
  EXPECT_NEAR(r.ExtraCenterX, b.CenterX - 9.0, 0.05);
  EXPECT_NEAR(r.ExtraCenterY, b.CenterY - 3.0, 0.05);
}

TEST(CenterCropSquare, SideOffsetsAndMessages) {
  TDoubleImage img(20, 14, 0.0);
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < 20; ++x) img[y][x] = 100 * y + x;
  TDoubleImage c = CenterCropSquare(img, 1);
  ASSERT_EQ(c.Width(), 12);
  ASSERT_EQ(c.Height(), 12);
  EXPECT_EQ(c[0][0], img[1][4]);
  c = CenterCropSquare(img, -5);  // a negative margin counts as 0
  EXPECT_EQ(c.Width(), 14);
  EXPECT_EQ(c[0][0], img[0][3]);
  EXPECT_EQ(CenterCropSquare(img, 3).Width(), 8);
  ExpectOrvoError([&] { CenterCropSquare(img, 4); }, "The image is too small after cropping.");
  ExpectOrvoError([&] { CenterCropSquare(TDoubleImage(), 0); }, "Invalid image for cropping.");
  img[5][5] = std::numeric_limits<double>::infinity();
  ExpectOrvoError([&] { CenterCropSquare(img, 0); }, "Invalid image for cropping.");
}

TEST(ShiftImageBilinear, ValuesAndFill) {
  TDoubleImage img(6, 5, 0.0);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) img[y][x] = 10.0 * y + x;  // a plane: bilinear is exact
  const TDoubleImage s = ShiftImageBilinear(img, 1.5, -0.25, -7.0);
  EXPECT_DOUBLE_EQ(s[1][3], 10.0 * 1.25 + 1.5);
  EXPECT_EQ(s[1][0], -7.0);  // x - dx < 0
  EXPECT_EQ(s[4][3], -7.0);  // y - dy beyond the last interpolable row
  EXPECT_EQ(ShiftImageBilinear(img, 0, 0, -7.0)[0][0], 0.0);
  EXPECT_EQ(ShiftImageBilinear(img, 0, 0, -7.0)[4][5], -7.0);  // last row and column need a neighbour
  ExpectOrvoError([&] { ShiftImageBilinear(TDoubleImage(), 0, 0, 0); }, "Invalid image for shifting.");
}

TEST(CropCommonAreaAfterShift, KeepsTheValidSquare) {
  TDoubleImage img(40, 30, 0.0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) img[y][x] = 100 * y + x;
  // Columns 3..37 (ceil 2.5 = 3; W - 1 - margin = 37), rows 2..26 (margin 2;
  // floor(28 - 1.5) = 26): 35 x 25, centred square of side 25 from column 8.
  const TDoubleImage c = CropCommonAreaAfterShift(img, 2, 2.5, -1.5);
  ASSERT_EQ(c.Width(), 25);
  ASSERT_EQ(c.Height(), 25);
  EXPECT_EQ(c[0][0], img[2][8]);
  ExpectOrvoError([&] { CropCommonAreaAfterShift(img, 8, 0, 0); },
               "No sufficiently large common area remains after registration.");
}

}  // namespace
