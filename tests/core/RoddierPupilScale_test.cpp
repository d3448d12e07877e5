#include "RoddierPupilScale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "GeometricPair.h"
#include "OrvoText.h"
#include "PairSimulator.h"
#include "RoddierPupilGeometry.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// 200 mm f/5, 3.76 um pixels, 550 nm, 1.5 mm defocus: a disc of 79.79 px at
// 13.6 waves.
TRoddierInstrument Newtonian(double defocusMm = 1.5) { return {200.0, 1000.0, 3.76, 1.0, 550.0, defocusMm}; }

TEST(RoddierPupilScale, GeometryAndFresnelOffset) {
  const TRoddierInstrument ins = Newtonian();
  EXPECT_NEAR(GeometricDiscRadiusPx(ins, 1.5), 1.5 * 200 / 2000 / 3.76e-3, 1e-9);
  TRoddierInstrument binned = ins;
  binned.Binning = 2;
  EXPECT_NEAR(GeometricDiscRadiusPx(binned, 1.5, 0.5), GeometricDiscRadiusPx(ins, 1.5), 1e-9);
  EXPECT_NEAR(DefocusForDiscRadiusMm(ins, GeometricDiscRadiusPx(ins, 1.5)), 1.5, 1e-12);
  EXPECT_NEAR(PlaneW020Waves(ins, 1.5), 1.5e6 / 200 / 550, 1e-9);
  // The straight edge's half level: (C(w) + 1/2)^2 + (S(w) + 1/2)^2 = 1 at
  // w = 0.3536; delta = w / (2 sqrt(W020)).
  EXPECT_NEAR(FresnelEdgeOffset(25.0), 0.3536 / 10, 1e-12);
  EXPECT_TRUE(std::isnan(FresnelEdgeOffset(0.0)));
  EXPECT_TRUE(std::isnan(GeometricDiscRadiusPx(ins, 0.0)));
  // Outer edge inside, obstruction edge outside, and back again.
  const double d = FresnelEdgeOffset(25.0);
  EXPECT_NEAR(HalfLevelOuterRadiusPx(100, 25), 100 * (1 - d), 1e-12);
  EXPECT_NEAR(HalfLevelInnerRadiusPx(30, 100, 25), 30 + 100 * d, 1e-12);
  EXPECT_NEAR(GeometricOuterRadiusPx(HalfLevelOuterRadiusPx(100, 25), 25), 100, 1e-12);
  EXPECT_NEAR(GeometricInnerRadiusPx(HalfLevelInnerRadiusPx(30, 100, 25), 100, 25), 30, 1e-12);
  // Without the defocus the corrected disc fixes W020 itself.
  const double R = GeometricDiscRadiusPx(ins, 2.0);
  const double half = HalfLevelOuterRadiusPx(R, PlaneW020Waves(ins, 2.0));
  EXPECT_NEAR(GeometricOuterRadiusUnknownDefocusPx(half, Newtonian(0.0)), R, 1e-9);
}

TEST(RoddierPupilScale, ResolvedRadiusAndWarning) {
  const TRoddierInstrument ins = Newtonian(2.0);
  const double R = GeometricDiscRadiusPx(ins, 2.0), w = PlaneW020Waves(ins, 2.0);
  const double half = HalfLevelOuterRadiusPx(R, w);
  // Known defocus: the geometric disc, whatever was entered.
  TPupilScale s = ResolvePupilScale(ins, true, half, true, half);
  EXPECT_EQ(s.Source, pssDefocus);
  EXPECT_DOUBLE_EQ(s.RadiusPx, R);
  EXPECT_DOUBLE_EQ(s.DefocusMm, 2.0);
  EXPECT_NEAR(s.CorrectedRadiusPx, R, 1e-9);
  EXPECT_EQ(s.Warning, "");
  EXPECT_NE(s.Text.find("from the defocus 2.0000 mm"), std::string::npos) << s.Text;
  // A measured disc 1.5 % larger than the defocus says: a warning naming both.
  s = ResolvePupilScale(ins, true, half, true, 1.015 * half);
  EXPECT_NE(s.Warning.find(Format("differs from the disc of the given defocus (%.2f px) by +1.5 %%", 2 * R)),
            std::string::npos)
      << s.Warning;
  EXPECT_NE(s.Warning.find(Format("measured disc (%.2f px", 2 * 1.015 * R)), std::string::npos) << s.Warning;
  EXPECT_EQ(ResolvePupilScale(ins, true, half, true, 1.009 * half).Warning, "");
  // Unknown defocus: the program's half-level disc is corrected, a typed
  // disc is taken as the outer edge; the defocus follows from the radius.
  const TRoddierInstrument derived = Newtonian(0.0);
  s = ResolvePupilScale(derived, false, half, true, kNaN);
  EXPECT_EQ(s.Source, pssCorrectedEdge);
  EXPECT_NEAR(s.RadiusPx, R, 1e-9);
  EXPECT_NEAR(s.DefocusMm, 2.0, 1e-9);
  EXPECT_EQ(s.Warning, "");
  s = ResolvePupilScale(derived, false, 100.0, false, half);
  EXPECT_EQ(s.Source, pssEntered);
  EXPECT_DOUBLE_EQ(s.RadiusPx, 100.0);
  EXPECT_EQ(s.Warning, "");
}

// The correction against what the robust disc measurement returns on pairs
// of the wave-optics model (diffracted edges) and of the geometric bench
// (sharp edges, no offset).
TEST(RoddierPupilScale, CorrectionMatchesTheRobustMeasurement) {
  struct TCase {
    double ApertureMm, FRatio, DiscPx, W020, Obstruction;
  };
  for (const TCase& c : {TCase{200, 5, 100, 20, 0.0}, TCase{150, 8, 80, 15, 0.3}, TCase{300, 4, 90, 30, 0.2}}) {
    const double dz = 8 * c.FRatio * c.FRatio * 550e-6 * c.W020;
    TPairSimulation sim;
    sim.Instrument = {c.ApertureMm, c.ApertureMm * c.FRatio, dz / (c.FRatio * c.DiscPx) * 1000, 1.0, 550.0, dz};
    sim.Width = sim.Height = 2 * static_cast<int>(0.65 * c.DiscPx + 24);
    sim.Obstruction = c.Obstruction;
    sim.Terms = {{4, 0, 30.0}, {2, 2, 20.0}};
    sim.Background = 20;
    const TSimulatedPair pair = SimulatePair(sim);
    TDiscMeasurement intra, extra;
    ASSERT_TRUE(MeasureDiscRobust(pair.Intra, c.Obstruction, intra)) << intra.Reason;
    ASSERT_TRUE(MeasureDiscRobust(pair.Extra, c.Obstruction, extra)) << extra.Reason;
    const double R = GeometricDiscRadiusPx(sim.Instrument, dz);
    const double measured = (intra.Radius + extra.Radius) / 2;
    EXPECT_LT(measured / R, 0.975) << "the half level lies inside the geometric edge";
    EXPECT_NEAR(GeometricOuterRadiusPx(measured, c.W020) / R, 1.0, 0.005) << c.DiscPx << " px, " << c.W020;
    EXPECT_EQ(ResolvePupilScale(sim.Instrument, true, measured, true, measured).Warning, "");

    if (c.Obstruction > 0) continue;  // the bench's sharp edges once are enough
    TGeometricPairSetup g;
    g.Instrument = sim.Instrument;
    g.Size = sim.Width;
    g.Terms = sim.Terms;
    g.EdgeSubsamples = 8;
    TDiscMeasurement sharpIntra, sharpExtra;
    ASSERT_TRUE(MeasureDiscRobust(GeometricPairPlane(g, -1), 0.0, sharpIntra)) << sharpIntra.Reason;
    ASSERT_TRUE(MeasureDiscRobust(GeometricPairPlane(g, +1), 0.0, sharpExtra)) << sharpExtra.Reason;
    EXPECT_NEAR((sharpIntra.Radius + sharpExtra.Radius) / 2 / R, 1.0, 0.003);
  }
}

// The exact rays of the geometric bench: the paraxial pair again at f/10,
// a disc wider by 1 / cos of the rim angle at f/2.5 (the domain limit).
TEST(RoddierPupilScale, ExactRaysOfTheGeometricBench) {
  for (const double fRatio : {10.0, 2.5}) {
    TGeometricPairSetup g;
    g.Instrument = {100.0, 100.0 * fRatio, 0.0, 1.0, 550.0, 8 * fRatio * fRatio * 550e-6 * 20};
    g.Instrument.PixelSizeUm = g.Instrument.DefocusMm / (fRatio * 64) * 1000;  // a 64 px disc
    g.Size = 96;
    g.Terms = {{4, 0, 25.0}};
    g.InteriorSubsamples = 2;
    g.EdgeSubsamples = 8;
    const TDoubleImage paraxial = GeometricPairPlane(g, +1);
    g.ExactRays = true;
    const TDoubleImage intra = GeometricPairPlane(g, -1), extra = GeometricPairPlane(g, +1);
    TDiscMeasurement mi, me;
    ASSERT_TRUE(MeasureDiscRobust(intra, 0.0, mi)) << mi.Reason;
    ASSERT_TRUE(MeasureDiscRobust(extra, 0.0, me)) << me.Reason;
    const double widen = 1.0 / std::sqrt(1.0 - 1.0 / (4 * fRatio * fRatio));
    EXPECT_NEAR((mi.Radius + me.Radius) / 2 / 32.0, widen, 0.003) << fRatio;
    if (fRatio == 10.0) {
      double worst = 0;
      for (int y = 0; y < g.Size; ++y)
        for (int x = 0; x < g.Size; ++x)
          if (std::hypot(x - 47.5, y - 47.5) < 28) worst = std::max(worst, std::fabs(extra[y][x] / paraxial[y][x] - 1));
      EXPECT_LT(worst, 0.01);
    }
  }
}

// The SOR road's warning from the edge shift of Z(4,0): 12 sqrt(5) nm of
// slope per nm at the edge (unobstructed) against 2 W020 of the radius.
TEST(RoddierPupilScale, StrongSphericalFromItsEdgeShift) {
  const double perNm = 12 * std::sqrt(5.0) / (2 * 20.0 * 550.0);  // W020 20 waves, 550 nm
  EXPECT_NEAR(SphericalEdgeShift(-50.0, 20.0, 550.0), 50 * perNm, 1e-15);
  const struct {
    double Z40Nm, W020, WavelengthNm, Obstruction;
    bool Warned;
  } cases[] = {
      {0.014 / perNm, 20, 550, 0, false},   {0.016 / perNm, 20, 550, 0, true},  {-0.016 / perNm, 20, 550, 0, true},
      {0.014 / perNm, 20, 550, 0.3, true},  // the annular Z(4,0) is steeper at the edge: 1 / (1 - 0.09)
      {80, 0, 550, 0, false},               {80, 20, 0, 0, false},              {80, std::nan(""), 550, 0, false},
      {80, 20, 550, 1.0, false},
  };
  for (const auto& c : cases) {
    const std::string text = StrongSphericalWarning(c.Z40Nm, c.W020, c.WavelengthNm, c.Obstruction);
    EXPECT_EQ(!text.empty(), c.Warned) << c.Z40Nm << " " << c.W020 << " " << c.WavelengthNm << " " << c.Obstruction;
  }
  EXPECT_THAT(StrongSphericalWarning(50, 20, 550), ::testing::HasSubstr("by 6.1 % of the disc radius"));
}

}  // namespace
