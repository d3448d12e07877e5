#include "RoddierCorrections.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "OrvoError.h"
#include "RoddierPupilGeometry.h"
#include "RoddierRegistration.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "SyntheticWavefront.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TRoddierInstrument Newtonian() {  // 200 mm f/5: W040 = 125 nm for a star at 100 m
  TRoddierInstrument ins;
  ins.ApertureMm = 200.0;
  ins.FocalLengthMm = 1000.0;
  ins.PixelSizeUm = 3.76;
  ins.Binning = 1.0;
  ins.WavelengthNm = 550.0;
  return ins;
}

// A 33 x 33 solved result: a disc of radius R about the image centre (16, 16),
// the map Coma x Z(3,1) inside and 7 outside, fitted to Order with the given
// removals.
TWavefrontResult Solved(double radius, double coma, int order, bool tilt, bool defocus, bool spherical) {
  TWavefrontResult r;
  r.Mask = MakeCircularMask(33, 33, 16.0, 16.0, radius);
  r.SORMap = HandZernikeMap(r.Mask, 3, 1, coma, 16.0, 16.0, radius);
  for (int y = 0; y < 33; ++y)
    for (int x = 0; x < 33; ++x)
      if (r.Mask[y][x] == 0) r.SORMap[y][x] = 7.0;
  r.CurvatureSignal = CreateImage(33, 33, 0.25);
  TDoubleImage all;
  FitAnnularZernikes(r.SORMap, r.Mask, order, {tilt, defocus, false, false, spherical}, r.Zernikes, all, r.ModalMap,
                     r.RMS, r.PV, r.RMSIncluded, r.PVIncluded);
  return r;
}

const TZernikeCoefficient* Find(const TZernikeCoefficientArray& z, int n, int m) {
  for (const TZernikeCoefficient& c : z)
    if (c.N == n && c.M == m) return &c;
  return nullptr;
}

bool SameResult(const TWavefrontResult& a, const TWavefrontResult& b) {
  if (a.Zernikes.size() != b.Zernikes.size()) return false;
  for (size_t k = 0; k < a.Zernikes.size(); ++k)
    if (a.Zernikes[k].Coefficient != b.Zernikes[k].Coefficient || a.Zernikes[k].Included != b.Zernikes[k].Included)
      return false;
  return a.SORMap == b.SORMap && a.ModalMap == b.ModalMap && a.CurvatureSignal == b.CurvatureSignal &&
         a.Mask == b.Mask && a.RMS == b.RMS && a.PV == b.PV && a.RMSIncluded == b.RMSIncluded &&
         a.PVIncluded == b.PVIncluded;
}

std::string CorrectionError(TWavefrontResult& r, double distanceM) {
  try {
    ApplyFiniteDistanceCorrection(r, Newtonian(), distanceM, 0.0);
  } catch (const EOrvoError& e) {
    return e.what();
  }
  return "";
}

TEST(FiniteDistance, PrimarySpherical) {
  EXPECT_DOUBLE_EQ(EstimateFiniteDistancePrimarySphericalNm(Newtonian(), 100.0), 125.0);
  EXPECT_DOUBLE_EQ(EstimateFiniteDistancePrimarySphericalNm(Newtonian(), 50.0), 250.0);  // 1 / L
  TRoddierInstrument half = Newtonian();
  half.ApertureMm = 100.0;
  EXPECT_DOUBLE_EQ(EstimateFiniteDistancePrimarySphericalNm(half, 100.0), 125.0 / 16.0);  // D^4
  EXPECT_EQ(EstimateFiniteDistancePrimarySphericalNm(Newtonian(), INFINITY), 0.0);        // a real star

  TRoddierInstrument noAperture = Newtonian(), noFocal = Newtonian(), nanAperture = Newtonian();
  noAperture.ApertureMm = 0.0;
  noFocal.FocalLengthMm = -1000.0;
  nanAperture.ApertureMm = kNaN;
  for (double distance : {0.0, -100.0, kNaN})
    EXPECT_EQ(EstimateFiniteDistancePrimarySphericalNm(Newtonian(), distance), 0.0) << distance;
  EXPECT_EQ(EstimateFiniteDistancePrimarySphericalNm(noAperture, 100.0), 0.0);
  EXPECT_EQ(EstimateFiniteDistancePrimarySphericalNm(noFocal, 100.0), 0.0);
  EXPECT_EQ(EstimateFiniteDistancePrimarySphericalNm(nanAperture, 100.0), 0.0);
}

TEST(FiniteDistance, RemovesW040RhoToTheFourthInsideTheMask) {
  TWavefrontResult r = Solved(16.0, 0.0, 4, true, true, false);
  const TWavefrontResult before = r;
  EXPECT_DOUBLE_EQ(ApplyFiniteDistanceCorrection(r, Newtonian(), 100.0, 16.0), 125.0);
  EXPECT_DOUBLE_EQ(r.SORMap[16][16], before.SORMap[16][16]);           // centre: rho = 0
  EXPECT_DOUBLE_EQ(r.SORMap[16][24], before.SORMap[16][24] - 7.8125);  // rho = 0.5
  EXPECT_DOUBLE_EQ(r.SORMap[16][32], before.SORMap[16][32] - 125.0);   // pupil edge
  EXPECT_DOUBLE_EQ(r.SORMap[0][16], before.SORMap[0][16] - 125.0);
  EXPECT_DOUBLE_EQ(r.SORMap[0][0], 7.0);  // outside the mask
  EXPECT_DOUBLE_EQ(r.SORMap[28][28], 7.0);
  EXPECT_EQ(r.CurvatureSignal, before.CurvatureSignal);
  EXPECT_EQ(r.Mask, before.Mask);
}

TEST(FiniteDistance, RefitKeepsTheRemovalsAndFindsTheSpherical) {
  // 20 nm of coma fitted with tilt and defocus removed.
  TWavefrontResult r = Solved(16.0, 20.0, 4, true, true, false);
  ASSERT_DOUBLE_EQ(ApplyFiniteDistanceCorrection(r, Newtonian(), 100.0, 16.0), 125.0);
  ASSERT_EQ(r.Zernikes.size(), 15u);
  for (const TZernikeCoefficient& z : r.Zernikes) {
    const bool removed = (z.N == 0) || (z.N == 1) || (z.N == 2 && z.M == 0);
    EXPECT_EQ(z.Included, !removed) << z.Name;
  }
  // -W040 rho^4 = -W040 (Z40 / (6 sqrt 5) + defocus + piston) on the unit
  // disc; the pixel disc is close to it.
  EXPECT_NEAR(Find(r.Zernikes, 4, 0)->Coefficient, -125.0 / (6.0 * std::sqrt(5.0)), 0.3);
  EXPECT_NEAR(Find(r.Zernikes, 3, 1)->Coefficient, 20.0, 0.5);
  EXPECT_NEAR(Find(r.Zernikes, 2, 2)->Coefficient, 0.0, 1e-6);
  // The included map holds coma and spherical only.
  const double rmsIncluded = std::hypot(Find(r.Zernikes, 3, 1)->Coefficient, Find(r.Zernikes, 4, 0)->Coefficient);
  EXPECT_NEAR(r.RMSIncluded, rmsIncluded, 1e-6);
  // The all-mode RMS adds the defocus part of rho^4 (sd of rho^4 on the unit
  // disc: sqrt(4 / 45)),
  EXPECT_NEAR(r.RMS, std::hypot(125.0 * std::sqrt(4.0 / 45.0), Find(r.Zernikes, 3, 1)->Coefficient), 1.0);
  ASSERT_EQ(r.ModalMap.Width(), 33);
  EXPECT_DOUBLE_EQ(r.ModalMap[0][0], 0.0);
  EXPECT_GT(r.PV, r.PVIncluded);

  // The same refit by hand gives the same record.
  TWavefrontResult byHand = Solved(16.0, 20.0, 4, true, true, false);
  for (int y = 0; y < 33; ++y)
    for (int x = 0; x < 33; ++x)
      if (byHand.Mask[y][x] != 0) {
        const double rho2 = ((x - 16.0) * (x - 16.0) + (y - 16.0) * (y - 16.0)) / 256.0;
        byHand.SORMap[y][x] -= 125.0 * rho2 * rho2;
      }
  TDoubleImage all;
  FitAnnularZernikes(byHand.SORMap, byHand.Mask, 4, {true, true, false, false, false}, byHand.Zernikes, all,
                     byHand.ModalMap, byHand.RMS, byHand.PV, byHand.RMSIncluded, byHand.PVIncluded);
  EXPECT_TRUE(SameResult(r, byHand));
}

TEST(FiniteDistance, RemovalsComeFromTheExcludedEntries) {
  // Spherical removed as well: what is left of rho^4 is piston and defocus,
  // so the included map is the coma alone.
  TWavefrontResult r = Solved(16.0, 20.0, 4, true, true, true);
  ApplyFiniteDistanceCorrection(r, Newtonian(), 100.0, 16.0);
  EXPECT_FALSE(Find(r.Zernikes, 4, 0)->Included);
  EXPECT_NEAR(r.RMSIncluded, std::fabs(Find(r.Zernikes, 3, 1)->Coefficient), 1e-6);

  // A mode missing from the list counts as not removed; the order is the
  // largest radial order in the list.
  r = Solved(16.0, 20.0, 6, false, false, false);
  TZernikeCoefficientArray sparse;
  for (const TZernikeCoefficient& z : r.Zernikes) {
    if (z.N == 3 && std::abs(z.M) == 1) continue;  // no coma entries
    TZernikeCoefficient c = z;
    c.Included = !(z.N == 0 || (z.N == 1 && z.M == 1) || (z.N == 2 && z.M == -2));  // one tilt, one astigmatism
    sparse.push_back(c);
  }
  r.Zernikes = sparse;
  ApplyFiniteDistanceCorrection(r, Newtonian(), 100.0, 16.0);
  ASSERT_EQ(r.Zernikes.size(), 28u);
  for (const TZernikeCoefficient& z : r.Zernikes) {
    const bool removed = z.N == 0 || z.N == 1 || (z.N == 2 && std::abs(z.M) == 2);
    EXPECT_EQ(z.Included, !removed) << z.Name;
  }
}

TEST(FiniteDistance, ZeroPupilRadiusTakesTheFarthestMaskPixel) {
  for (double radius : {0.0, -3.0, kNaN}) {
    SCOPED_TRACE(radius);
    TWavefrontResult r = Solved(12.0, 0.0, 4, false, false, false);
    const TWavefrontResult before = r;
    EXPECT_DOUBLE_EQ(ApplyFiniteDistanceCorrection(r, Newtonian(), 100.0, radius), 125.0);
    EXPECT_DOUBLE_EQ(r.SORMap[16][28], before.SORMap[16][28] - 125.0);  // 12 px from the centre
    EXPECT_DOUBLE_EQ(r.SORMap[16][22], before.SORMap[16][22] - 125.0 / 16.0);
    EXPECT_DOUBLE_EQ(r.SORMap[16][29], 7.0);
  }
}

TEST(FiniteDistance, NothingChangesWithoutACorrection) {
  const TWavefrontResult solved = Solved(16.0, 20.0, 4, true, true, false);
  TWavefrontResult r = solved;
  for (double distance : {0.0, -5.0}) {
    EXPECT_EQ(ApplyFiniteDistanceCorrection(r, Newtonian(), distance, 16.0), 0.0);
    EXPECT_TRUE(SameResult(r, solved));
  }
  TRoddierInstrument noFocal = Newtonian();
  noFocal.FocalLengthMm = 0.0;
  EXPECT_EQ(ApplyFiniteDistanceCorrection(r, noFocal, 100.0, 16.0), 0.0);
  EXPECT_TRUE(SameResult(r, solved));

  // No map to correct (an empty result, or a single row).
  TWavefrontResult empty;
  EXPECT_EQ(ApplyFiniteDistanceCorrection(empty, Newtonian(), 100.0, 16.0), 0.0);
  TWavefrontResult row = solved;
  row.SORMap = CreateImage(33, 1, 0.0);
  EXPECT_EQ(ApplyFiniteDistanceCorrection(row, Newtonian(), 100.0, 16.0), 0.0);
  EXPECT_DOUBLE_EQ(row.SORMap[0][5], 0.0);

  // An empty mask has no pupil edge.
  TWavefrontResult dark = solved;
  dark.Mask = TByteMask(33, 33);
  const TWavefrontResult darkBefore = dark;
  EXPECT_EQ(ApplyFiniteDistanceCorrection(dark, Newtonian(), 100.0, 0.0), 0.0);
  EXPECT_TRUE(SameResult(dark, darkBefore));
}

TEST(FiniteDistance, FailuresLeaveTheResultUnchanged) {
  const TWavefrontResult solved = Solved(16.0, 20.0, 4, true, true, false);

  TWavefrontResult r = solved;
  r.Mask = MakeCircularMask(33, 32, 16.0, 16.0, 16.0);
  TWavefrontResult before = r;
  EXPECT_EQ(CorrectionError(r, 100.0), "Artificial-star correction: wavefront and mask sizes differ.");
  EXPECT_TRUE(SameResult(r, before));
  r.Mask = MakeCircularMask(32, 33, 16.0, 16.0, 16.0);
  EXPECT_EQ(CorrectionError(r, 100.0), "Artificial-star correction: wavefront and mask sizes differ.");

  r = solved;
  r.Zernikes.clear();
  before = r;
  EXPECT_EQ(CorrectionError(r, 100.0), "Artificial-star correction: no Zernike fit to update.");
  EXPECT_TRUE(SameResult(r, before));

  // A refit that cannot be done (a mask of 5 pixels for 15 modes) raises the
  // fit's message before anything is written.
  r = solved;
  r.Mask = MakeCircularMask(33, 33, 16.0, 16.0, 1.0);
  before = r;
  EXPECT_EQ(CorrectionError(r, 100.0), "The pupil mask does not contain enough samples for the Zernike fit.");
  EXPECT_TRUE(SameResult(r, before));
}

TDoubleImage Disc(double radius, double obstruction = 0.0, int size = 128) {
  TSyntheticDisc d;
  d.Width = d.Height = size;
  d.CenterX = d.CenterY = (size - 1) / 2.0 + 0.3;
  d.Radius = radius;
  d.Obstruction = obstruction;
  return MakeSyntheticDisc(d);
}

TEST(DiscDiameter, RobustMeasurementFirst) {
  const TDoubleImage image = Disc(40.0, 0.3);
  TDiscMeasurement expected;
  ASSERT_TRUE(MeasureDiscRobust(image, 0.3, expected));
  double sigma = -1.0;
  bool robust = false;
  EXPECT_DOUBLE_EQ(MeasureDiscDiameterAuto(image, 0.3, sigma, robust), expected.Diameter);
  EXPECT_TRUE(robust);
  EXPECT_DOUBLE_EQ(sigma, expected.DiameterSigma);
  EXPECT_NEAR(expected.Diameter, 80.0, 0.5);
}

TEST(DiscDiameter, FallsBackToTheFixedThresholdMeasurement) {
  // A disc of radius 6 on 512 x 512 covers less than the 0.2 % of the pixels
  // above the robust peak quantile: only the older measurement sees it.
  const TDoubleImage small = Disc(6.0, 0.0, 512);
  TDiscMeasurement robustDisc;
  ASSERT_FALSE(MeasureDiscRobust(small, 0.0, robustDisc));
  TDefocusedDiskMeasurement expected;
  ASSERT_TRUE(MeasureDefocusedDisk(small, expected));
  double sigma = -1.0;
  bool robust = true;
  EXPECT_DOUBLE_EQ(MeasureDiscDiameterAuto(small, 0.0, sigma, robust), expected.Diameter);
  EXPECT_FALSE(robust);
  EXPECT_DOUBLE_EQ(sigma, expected.DiameterSigma);
  EXPECT_NEAR(expected.Diameter, 12.0, 1.0);

  // Nothing to measure: 0, sigma 0, not robust.
  const TDoubleImage flat = CreateImage(64, 64, 100.0);
  sigma = -1.0;
  robust = true;
  EXPECT_EQ(MeasureDiscDiameterAuto(flat, 0.0, sigma, robust), 0.0);
  EXPECT_EQ(sigma, 0.0);
  EXPECT_FALSE(robust);
  EXPECT_EQ(MeasureDiscDiameterAuto(TDoubleImage(), 0.0, sigma, robust), 0.0);
}

TEST(DiscDiameter, PairDiameter) {
  const TDoubleImage intra = Disc(40.0), extra = Disc(44.0), flat = CreateImage(128, 128, 100.0);
  double sigma = 0.0;
  bool robust = false;
  const double dIntra = MeasureDiscDiameterAuto(intra, 0.0, sigma, robust);
  const double dExtra = MeasureDiscDiameterAuto(extra, 0.0, sigma, robust);
  double outIntra = -1.0, outExtra = -1.0;
  EXPECT_DOUBLE_EQ(MeasurePairDiscDiameter(intra, extra, outIntra, outExtra, 0.0), (dIntra + dExtra) / 2.0);
  EXPECT_DOUBLE_EQ(outIntra, dIntra);
  EXPECT_DOUBLE_EQ(outExtra, dExtra);
  // One image without a disc: the other's diameter.
  EXPECT_DOUBLE_EQ(MeasurePairDiscDiameter(flat, extra, outIntra, outExtra, 0.0), dExtra);
  EXPECT_EQ(outIntra, 0.0);
  EXPECT_DOUBLE_EQ(MeasurePairDiscDiameter(intra, flat, outIntra, outExtra, 0.0), dIntra);
  EXPECT_EQ(outExtra, 0.0);
  EXPECT_EQ(MeasurePairDiscDiameter(flat, flat, outIntra, outExtra, 0.0), 0.0);
}

}  // namespace
