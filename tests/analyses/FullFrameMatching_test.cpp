// Star matching on detection lists built here: a shifted (and slightly
// rotated) field with missing and extra stars, the radius ratio, ties,
// competing INTRA discs, the tolerance bound and the flux order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "FullFrameUnit.h"

namespace {

TFullFrameDetection Det(double x, double y, double r = 10.0, double flux = 1000.0, bool valid = true) {
  TFullFrameDetection d;
  d.X = x;
  d.Y = y;
  d.Radius = r;
  d.Diameter = 2 * r;
  d.Flux = flux;
  d.Area = 300;
  d.Valid = valid;
  if (!valid) d.Reason = "too small";
  return d;
}

// Five stars at the same place in both images hold the common shift at 0.
void AddAnchors(TFullFrameDetectionArray& intra, TFullFrameDetectionArray& extra) {
  for (int k = 0; k < 5; ++k) {
    intra.push_back(Det(100.0 + 300.0 * k, 1500.0));
    extra.push_back(Det(100.0 + 300.0 * k, 1500.0));
  }
}

struct TMatch {
  TFullFrameStarArray Stars;
  double ShiftX = 0, ShiftY = 0;
};

TMatch Match(const TFullFrameDetectionArray& intra, const TFullFrameDetectionArray& extra, int w = 2000,
             int h = 1600, TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions()) {
  TMatch m;
  m.Stars.resize(2);  // cleared by the call
  m.ShiftX = m.ShiftY = 99;
  MatchFullFrameStars(intra, extra, w, h, o, m.Stars, m.ShiftX, m.ShiftY);
  return m;
}

const TFullFrameStar* StarOfIntra(const TFullFrameStarArray& stars, int intra) {
  for (const auto& s : stars)
    if (s.IntraIndex == intra) return &s;
  return nullptr;
}

TEST(FullFrameMatching, NoValidDetection) {
  const TFullFrameDetectionArray invalid = {Det(10, 10, 10, 1, false), Det(50, 50, 10, 1, false)};
  for (const auto& pair : {std::make_pair(invalid, invalid), std::make_pair(TFullFrameDetectionArray{}, invalid),
                           std::make_pair(invalid, TFullFrameDetectionArray{})}) {
    const TMatch m = Match(pair.first, pair.second);
    EXPECT_EQ(m.ShiftX, 0.0);
    EXPECT_EQ(m.ShiftY, 0.0);
    EXPECT_TRUE(m.Stars.empty());
  }
}

TEST(FullFrameMatching, ShiftedFieldWithMissingAndExtraStars) {
  // 40 stars in a 2001 x 1601 field; EXTRA = INTRA moved by (+120, -80),
  // with a rotation about the field centre in the second case, 0.3 px
  // jitter and radii 10 % larger; 5 INTRA stars have no EXTRA disc and 6
  // EXTRA discs have no INTRA star. EXTRA comes in another order.
  for (double degrees : {0.0, 0.4}) {
    std::mt19937 gen(21);
    std::uniform_real_distribution<double> ux(150.0, 1850.0), uy(150.0, 1450.0), ur(6.0, 16.0), uf(1e3, 1e5),
        jitter(-0.3, 0.3);
    TFullFrameDetectionArray intra, extra;
    while (intra.size() < 40) {
      const TFullFrameDetection d = Det(ux(gen), uy(gen), ur(gen), uf(gen));
      bool free = true;
      for (const auto& o : intra) free = free && std::hypot(o.X - d.X, o.Y - d.Y) > 120.0;
      if (free) intra.push_back(d);
    }
    intra.push_back(Det(40, 40, 10, 1, false));  // invalid, never matched
    const double a = degrees * M_PI / 180.0, cx = 1000.0, cy = 800.0;
    std::vector<int> partner(intra.size(), -1);
    for (int i = 0; i < 40; ++i) {
      if (i % 8 == 3) continue;  // missing in EXTRA
      const double x = intra[i].X - cx, y = intra[i].Y - cy;
      const double ex = cx + std::cos(a) * x - std::sin(a) * y + 120.0 + jitter(gen);
      const double ey = cy + std::sin(a) * x + std::cos(a) * y - 80.0 + jitter(gen);
      partner[i] = static_cast<int>(extra.size());
      extra.push_back(Det(ex, ey, intra[i].Radius * 1.1, intra[i].Flux));
    }
    for (int k = 0; k < 6; ++k) extra.push_back(Det(30.0 + 5.0 * k, 1580.0, 10.0));  // no INTRA partner
    // Reverse the EXTRA order, and the partner indices with it.
    std::reverse(extra.begin(), extra.end());
    for (int& p : partner)
      if (p >= 0) p = static_cast<int>(extra.size()) - 1 - p;

    const TMatch m = Match(intra, extra, 2001, 1601);
    const double tolerance = degrees == 0.0 ? 0.3 : 2.0;
    EXPECT_NEAR(m.ShiftX, 120.0, tolerance) << degrees;
    EXPECT_NEAR(m.ShiftY, -80.0, tolerance) << degrees;
    ASSERT_EQ(m.Stars.size(), 35u) << degrees;
    for (int i = 0; i < 40; ++i) {
      const TFullFrameStar* s = StarOfIntra(m.Stars, i);
      if (partner[i] < 0) {
        EXPECT_EQ(s, nullptr) << i;
        continue;
      }
      ASSERT_NE(s, nullptr) << i;
      EXPECT_EQ(s->ExtraIndex, partner[i]) << i;
    }
    // The records of one star, and the flux order.
    for (std::size_t k = 0; k < m.Stars.size(); ++k) {
      const TFullFrameStar& s = m.Stars[k];
      const TFullFrameDetection& i = intra[s.IntraIndex];
      const TFullFrameDetection& e = extra[s.ExtraIndex];
      EXPECT_EQ(s.IntraX, i.X);
      EXPECT_EQ(s.IntraY, i.Y);
      EXPECT_EQ(s.ExtraX, e.X);
      EXPECT_EQ(s.ExtraY, e.Y);
      EXPECT_EQ(s.IntraRadius, i.Radius);
      EXPECT_EQ(s.ExtraRadius, e.Radius);
      EXPECT_DOUBLE_EQ(s.FieldX, (i.X - 1000.0) / 1000.0);
      EXPECT_DOUBLE_EQ(s.FieldY, (i.Y - 800.0) / 800.0);
      EXPECT_DOUBLE_EQ(s.FieldRadius, std::hypot(s.FieldX, s.FieldY));
      EXPECT_FALSE(s.Selected);
      EXPECT_EQ(s.Status, ffsCandidate);
      EXPECT_EQ(s.StatusText, "candidate");
      if (k > 0) {
        EXPECT_GE(intra[m.Stars[k - 1].IntraIndex].Flux, i.Flux);
      }
    }
  }
}

TEST(FullFrameMatching, RadiusRatioLimit) {
  struct Case {
    double extraRadius, limit;
    bool matched;
  } cases[] = {
      {19.0, 1.8, false},  // 1.9
      {18.0, 1.8, true},   // exactly 1.8
      {10.0, 0.5, true},   // a limit below 1.01 counts as 1.01
      {10.2, 0.5, false},
      {10.1, 0.5, true},
  };
  for (const Case& c : cases) {
    TFullFrameDetectionArray intra = {Det(500, 500, 10.0)}, extra = {Det(503, 498, c.extraRadius)};
    TFullFrameDetectionOptions o = DefaultFullFrameDetectionOptions();
    o.MaxRadiusRatio = c.limit;
    const TMatch m = Match(intra, extra, 1000, 1000, o);
    EXPECT_EQ(m.Stars.size(), c.matched ? 1u : 0u) << c.extraRadius << " " << c.limit;
    EXPECT_DOUBLE_EQ(m.ShiftX, 3.0);  // the vote allows up to 2.5
    EXPECT_DOUBLE_EQ(m.ShiftY, -2.0);
  }
  EXPECT_FALSE(FullFrameRadiusRatioPasses(0.0, 5.0, 2.0));
  EXPECT_FALSE(FullFrameRadiusRatioPasses(5.0, -1.0, 2.0));
  EXPECT_TRUE(FullFrameRadiusRatioPasses(10.0, 25.0, 2.5));
}

TEST(FullFrameMatching, EqualDistancesTakeTheLowerExtraIndex) {
  for (double lowerAt : {+10.0, -10.0}) {
    TFullFrameDetectionArray intra, extra;
    AddAnchors(intra, extra);
    intra.push_back(Det(700, 700));
    extra.push_back(Det(700 + lowerAt, 700));  // index 5
    extra.push_back(Det(700 - lowerAt, 700));  // index 6
    const TMatch m = Match(intra, extra);
    EXPECT_EQ(m.ShiftX, 0.0);
    EXPECT_EQ(m.ShiftY, 0.0);
    const TFullFrameStar* s = StarOfIntra(m.Stars, 5);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ExtraIndex, 5) << lowerAt;
  }
}

TEST(FullFrameMatching, TheFirstIntraDiscClaimsASharedExtraDisc) {
  // INTRA 5 (detected first) and 6 both predict EXTRA 5, which is nearer to
  // INTRA 6; INTRA 6 then takes EXTRA 6 when that lies within the tolerance.
  struct Case {
    double secondExtraX;
    bool secondMatched;
  } cases[] = {{530.0, true}, {545.0, false}};
  for (const Case& c : cases) {
    TFullFrameDetectionArray intra, extra;
    AddAnchors(intra, extra);
    intra.push_back(Det(500, 700));
    intra.push_back(Det(505, 700));
    extra.push_back(Det(504, 700));
    extra.push_back(Det(c.secondExtraX, 700));
    const TMatch m = Match(intra, extra);
    const TFullFrameStar* first = StarOfIntra(m.Stars, 5);
    const TFullFrameStar* second = StarOfIntra(m.Stars, 6);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ExtraIndex, 5);
    if (c.secondMatched) {
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(second->ExtraIndex, 6);
    } else {
      EXPECT_EQ(second, nullptr);
    }
  }
}

TEST(FullFrameMatching, ToleranceIsInclusive) {
  struct Case {
    double dx, dy;
    bool matched;
  } cases[] = {
      {35.0, 0.0, true}, {21.0, 28.0, true},  // exactly 35 px
      {35.001, 0.0, false}, {21.0, 28.001, false},
  };
  for (const Case& c : cases) {
    TFullFrameDetectionArray intra, extra;
    AddAnchors(intra, extra);
    intra.push_back(Det(700, 700));
    extra.push_back(Det(700 + c.dx, 700 + c.dy));
    const TMatch m = Match(intra, extra);
    ASSERT_EQ(m.ShiftX, 0.0);
    ASSERT_EQ(m.ShiftY, 0.0);
    EXPECT_EQ(StarOfIntra(m.Stars, 5) != nullptr, c.matched) << c.dx << " " << c.dy;
  }
}

TEST(FullFrameMatching, EqualFluxesKeepTheMatchingOrder) {
  const double fluxes[] = {5, 7, 5, 7, 6, 7};
  TFullFrameDetectionArray intra, extra;
  for (int k = 0; k < 6; ++k) {
    intra.push_back(Det(200.0 + 200.0 * k, 300.0, 10.0, fluxes[k]));
    extra.push_back(Det(200.0 + 200.0 * k, 300.0, 10.0, 1.0));
  }
  const TMatch m = Match(intra, extra);
  std::vector<int> order;
  for (const auto& s : m.Stars) order.push_back(s.IntraIndex);
  EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 4, 0, 2}));
}

TEST(FullFrameMatching, VoteTakesTheCommonOffsetOverChancePairings) {
  // A dense field: chance offsets between neighbours outnumber no single
  // cluster; the vote still settles on the common one.
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> u(50.0, 450.0);
  TFullFrameDetectionArray intra, extra;
  for (int k = 0; k < 60; ++k) {
    const double x = u(gen), y = u(gen);
    intra.push_back(Det(x, y, 8.0));
    extra.push_back(Det(x - 17.0, y + 9.5, 8.0));
  }
  double sx = 0, sy = 0;
  EstimateCommonShift(intra, extra, 35.0, sx, sy);
  EXPECT_DOUBLE_EQ(sx, -17.0);
  EXPECT_DOUBLE_EQ(sy, 9.5);
}

}  // namespace
