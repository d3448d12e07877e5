/*
 * Checks the annular Zernike code from the bottom up: mode lists, names and radial polynomials
 * first, then orthonormal bases built over a pixel mask, the cache that shares those bases, and
 * finally fits of maps whose coefficients are known. Expected values come from a separate route,
 * such as hand-written polynomials, a Gram-Schmidt pass repeated in the test, or cache counts
 * worked out from the sequence of calls. The basis cache and the profile counters outlive a single
 * test, so tests that build, fit or count run in a fixture that resets both. Small helpers turn
 * the fit's many output arguments and its exceptions into plain values to compare.
 */
#include "RoddierZernike.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "OrvoError.h"
#include "RoddierProfiler.h"
#include "SyntheticWavefront.h"

namespace {

// The counts expected in the cache tests are absolute, so they hold only if each test starts with
// an empty cache and zeroed counters.
class Zernike : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearZernikeBasisCache();
    ProfileReset();
  }
  void TearDown() override { ClearZernikeBasisCache(); }
};

// The outputs of one fit. The maps and figures for all modes leave out piston; the included ones
// also leave out the modes chosen for removal.
struct TFit {
  TZernikeCoefficientArray z;
  TDoubleImage all, included;
  double rms = 0, pv = 0, rmsIncluded = 0, pvIncluded = 0;
};

// The five flags name modes to remove, so the defaults remove nothing but piston. They are passed
// on by position and are all bool, so two swapped flags would still compile.
TFit Fit(const TDoubleImage& map, const TByteMask& mask, int order, bool tilt = false, bool defocus = false,
         bool coma = false, bool astig = false, bool spherical = false) {
  TFit f;
  FitAnnularZernikes(map, mask, order, {tilt, defocus, coma, astig, spherical}, f.z, f.all, f.included, f.rms, f.pv,
                     f.rmsIncluded, f.pvIncluded);
  return f;
}

// An empty result means the fit succeeded. An exception of another type is not caught and fails
// the test.
std::string FitError(const TDoubleImage& map, const TByteMask& mask, int order) {
  try {
    Fit(map, mask, order);
  } catch (const EOrvoError& e) {
    return e.what();
  }
  return "";
}

TEST(ZernikeModes, CountListAndNames) {
  // Order n has (n + 1)(n + 2) / 2 modes: 21 * 22 / 2 = 231 for order 20, and 0 * 1 / 2 = 0 for
  // order -1.
  EXPECT_EQ(ZernikeModeCount(-1), 0);
  EXPECT_EQ(ZernikeModeCount(0), 1);
  EXPECT_EQ(ZernikeModeCount(20), 231);
  TIntArray n, m;
  int count = 0;
  BuildZernikeModeList(4, n, m, count);
  EXPECT_EQ(count, 15);
  // Modes run by rising n, and within one n from m = -n to n in steps of 2. Defocus (2, 0)
  // therefore sits at index 4, which the fit test below relies on.
  EXPECT_EQ(n, (TIntArray{0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4}));
  EXPECT_EQ(m, (TIntArray{0, -1, 1, -2, 0, 2, -3, -1, 1, 3, -4, -2, 0, 2, 4}));
  const std::pair<int, int> modes[] = {{0, 0}, {1, -1}, {1, 1}, {2, -2}, {2, 0}, {2, 2}, {3, -3},
                                       {3, -1}, {3, 1},  {3, 3},  {4, 0},  {5, 1}, {4, 2}};
  const char* names[] = {"Piston",    "Tilt Y", "Tilt X",    "Astigmatism 45 deg",   "Defocus", "Astigmatism 0 deg",
                         "Trefoil Y", "Coma Y", "Coma X",    "Trefoil X", "Spherical aberration", "Z(5,1)", "Z(4,2)"};
  // Pairs and names match by position, so a new pair needs its name at the same index and a larger
  // bound here.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(ZernikeName(modes[i].first, modes[i].second), names[i]);
  EXPECT_EQ(ZernikeName(4, -4), "Z(4,-4)");
}

TEST(ZernikeModes, FactorialAndRadialPolynomials) {
  // A negative argument gives 0 and not an error.
  EXPECT_EQ(Factorial(-1), 0.0);
  EXPECT_EQ(Factorial(0), 1.0);
  EXPECT_EQ(Factorial(1), 1.0);
  EXPECT_EQ(Factorial(10), 3628800.0);
  // The explicit sum and the Jacobi recurrence agree wherever both apply.
  for (int n = 0; n <= 12; ++n)
    for (int m = n % 2; m <= n; m += 2)
      for (double rho : {0.0, 0.1, 0.37, 0.5, 0.81, 0.99, 1.0})
        EXPECT_NEAR(RadialZernike(n, m, rho), RadialZernikeJacobi(n, m, rho), 1e-12) << n << " " << m << " " << rho;
  // Every valid radial polynomial equals 1 at the rim. At order 40 an explicit factorial sum has
  // alternating terms above 1e12 that must cancel to 1, which doubles cannot do to 1e-9, so this
  // range needs a stable method.
  for (int n = 0; n <= 40; ++n)
    for (int m = n % 2; m <= n; m += 2) EXPECT_NEAR(RadialZernike(n, m, 1.0), 1.0, 1e-9) << n << " " << m;
  // Invalid pairs.
  EXPECT_EQ(RadialZernike(3, 2, 0.5), 0.0);
  // Here m exceeds n; in the pair before, n - m is odd. Both give 0.
  EXPECT_EQ(RadialZernike(2, 4, 0.5), 0.0);
  // The radial part takes m without its sign, so a negative m counts as invalid.
  EXPECT_EQ(RadialZernikeJacobi(4, -2, 0.5), 0.0);
  EXPECT_EQ(RadialZernikeJacobi(5, 2, 0.5), 0.0);
  // Against the closed forms written out by hand (ANSI/OSA normalisation).
  for (int n = 0; n <= 6; ++n)
    for (int m = -n; m <= n; m += 2)
      for (double x : {3.0, -7.5, 0.0, 12.25})
        for (double y : {1.0, -4.0, 9.5}) {
          // The point (12.25, 9.5) lies about 15.5 from the centre, so with radius 13 rho reaches
          // 1.19: the polynomials must also agree beyond the unit circle, without clamping.
          const double want = HandZernike(n, m, x, y, 0, 0, 13);
          const double rho = std::hypot(x, y) / 13, theta = std::atan2(y, x);
          EXPECT_NEAR(CircleZernike(n, m, rho, theta), want, 1e-12) << n << " " << m;
        }
}

TEST(ZernikeModes, SizeProblemAndMaskHash) {
  // 45 modes * 3000000 samples * 8 bytes = 1.08e9 bytes, or 1029.97 MiB, which the message rounds
  // to 1030.
  EXPECT_EQ(ZernikeBasisSizeProblem(45, 3000000, "Zernike fit"),
            "Zernike fit: 45 Zernike modes on 3000000 samples need 1030 MiB (limit 1024 MiB); reduce the Zernike "
            "order, bin or crop the images.");
  // The same 45 modes on 2000000 samples take about 687 MiB. An empty string means there is no
  // problem.
  EXPECT_EQ(ZernikeBasisSizeProblem(45, 2000000, "Zernike fit"), "");
  // The limit itself is still accepted; only a larger basis is refused.
  EXPECT_EQ(ZernikeBasisSizeProblem(1, 134217728, "x"), "");  // exactly 1 GiB

  // The constructor takes width then height, while indexing takes row then column.
  TByteMask a(5, 4, 0), b(5, 4, 0);
  a[1][2] = 1;
  b[1][2] = 7;  // the pattern counts, not the value
  EXPECT_EQ(HashMask(a), HashMask(b));
  EXPECT_TRUE(MasksEqual(a, b));
  b[1][3] = 1;
  EXPECT_NE(HashMask(a), HashMask(b));
  EXPECT_FALSE(MasksEqual(a, b));
  // Both masks hold 20 zero pixels, so only the dimensions can tell them apart, and the hash has
  // to include them.
  EXPECT_NE(HashMask(TByteMask(4, 5, 0)), HashMask(TByteMask(5, 4, 0)));
  EXPECT_FALSE(MasksEqual(TByteMask(4, 5, 0), TByteMask(5, 4, 0)));
}

// The order-20 basis on an annulus of obstruction 0.3 (83 x 81 pixels).
struct TAnnulusBasis {
  // Size 83 x 81, centre (41, 40), outer radius 40 and hole radius 12, hence 12 / 40 = 0.3. Width
  // and height differ, as do the centre coordinates, so swapped axes would show. The constructor
  // body reads this mask, which is initialised before it runs.
  TByteMask Mask = MakeAnnularMask(83, 81, 41, 40, 40, 12);
  TIntArray N, M;
  TZernikeBasisContext Context;
  int Failing = 0;
  TZernikeBasisStatus Status;
  // A constructor cannot use the ASSERT macros, which return from a void function. The status is
  // kept instead, and a test must check it before reading the context.
  TAnnulusBasis() {
    int count = 0;
    BuildZernikeModeList(20, N, M, count);
    Status = BuildZernikeBasis(83, 81, Mask, N, M, Context, Failing);
  }
};

TEST_F(Zernike, BasisIsOrthonormalUpToOrder20OnAnAnnulus) {
  const TAnnulusBasis annulus;
  const TByteMask& mask = annulus.Mask;
  const TZernikeBasisContext& c = annulus.Context;
  ASSERT_EQ(annulus.Status, zbsOk);
  // Failing starts at 0, so -1 shows that the build itself wrote "no failing mode".
  EXPECT_EQ(annulus.Failing, -1);
  EXPECT_EQ(c.ModeCount, 231);
  EXPECT_EQ(c.SampleCount, static_cast<int>(MaskPixelArea(mask)));
  // The builder is given only the mask, so centre and radius have to be recovered from its pixels.
  EXPECT_EQ(c.CenterX, 41.0);
  EXPECT_EQ(c.CenterY, 40.0);
  EXPECT_EQ(c.RadiusPx, 40.0);
  double worst = 0;
  // The dot product is symmetric, so pairs with k <= j are enough: 231 * 232 / 2 = 26796 of them.
  for (int j = 0; j < c.ModeCount; ++j)
    for (int k = 0; k <= j; ++k) {
      double dot = 0;
      for (int s = 0; s < c.SampleCount; ++s) dot += c.Basis[j][s] * c.Basis[k][s];
      // The norm is the mean of the squares, not their sum. A coefficient is therefore the RMS its
      // mode adds, in the units of the map.
      worst = std::max(worst, std::fabs(dot / c.SampleCount - (j == k ? 1.0 : 0.0)));
    }
  EXPECT_LT(worst, 1e-10);
  // Samples in row-major order.
  EXPECT_TRUE(c.YIndex.front() == 0 && c.YIndex.back() == 80);
  // The order is strict, so this also rules out a pixel listed twice.
  for (int s = 1; s < c.SampleCount; ++s)
    ASSERT_TRUE(c.YIndex[s] > c.YIndex[s - 1] || (c.YIndex[s] == c.YIndex[s - 1] && c.XIndex[s] > c.XIndex[s - 1]));
}

// The dot product of the basis construction (four partial sums).
double Dot4(const double* a, const double* b, int n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  // What is left after the groups of four goes to the first sum: with n = 10 the loop above takes
  // 0 to 7 and this one 8 and 9.
  for (; i < n; ++i) s0 += a[i] * b[i];
  // Floating-point addition is not associative, so the grouping matters: another order changes the
  // last digits and uses up part of the 1e-13 tolerance.
  return (s0 + s1) + (s2 + s3);
}

// The basis as it was built with a trigonometric call per sample and mode
// (CircleZernike) and the same modified Gram-Schmidt pass: the basis from
// the recurrences agrees within 1e-13 of each mode's largest value, at order
// 20 on an annulus, before and after the orthonormalisation.
TEST_F(Zernike, BasisAgreesWithTheSampledCirclePolynomials) {
  const TAnnulusBasis annulus;
  const TByteMask& mask = annulus.Mask;
  const TIntArray &n = annulus.N, &m = annulus.M;
  const TZernikeBasisContext& c = annulus.Context;
  ASSERT_EQ(annulus.Status, zbsOk);
  const int samples = c.SampleCount;
  // One row per mode and one column per sample, so reference[k] is a contiguous vector that Dot4
  // can walk.
  TDoubleMatrix reference(samples, c.ModeCount, 0.0);
  double worstSampled = 0, worstBasis = 0;
  for (int k = 0; k < c.ModeCount; ++k) {
    // The row first holds the raw polynomial and is then reduced in place, so anything that needs
    // the raw values has to come before the subtraction loop.
    double* rk = reference[k];
    double largest = 0;
    for (int s = 0; s < samples; ++s) {
      const double xn = (c.XIndex[s] - c.CenterX) / c.RadiusPx, yn = (c.YIndex[s] - c.CenterY) / c.RadiusPx;
      rk[s] = CircleZernike(n[k], m[k], std::sqrt(xn * xn + yn * yn), std::atan2(yn, xn));
      largest = std::max(largest, std::fabs(rk[s]));
    }
    // The raw polynomial: SampleCircleZernike's values before the reduction
    // are not kept, so compare one mode built alone.
    if (k % 17 == 0) {
      // Only every 17th mode is built alone, 14 of the 231.
      TZernikeBasisContext single;
      int f = 0;
      ASSERT_EQ(BuildZernikeBasis(83, 81, mask, {n[k]}, {m[k]}, single, f), zbsOk);
      // A mode built alone has no earlier mode to be reduced against, so it is just the raw
      // polynomial divided by its RMS. Multiplying by that RMS gives the raw values back.
      double norm = 0;
      for (int s = 0; s < samples; ++s) norm += rk[s] * rk[s];
      norm = std::sqrt(norm / samples);
      for (int s = 0; s < samples; ++s)
        worstSampled = std::max(worstSampled, std::fabs(single.Basis[0][s] * norm - rk[s]) / largest);
    }
    const double inv = 1.0 / samples;
    for (int j = 0; j < k; ++j) {
      // The dot product uses the row after the earlier subtractions, which is what makes the pass
      // "modified". Taking all the dot products from the raw row would lose orthogonality sooner
      // at high orders.
      const double dot = Dot4(rk, reference[j], samples) * inv;
      for (int s = 0; s < samples; ++s) rk[s] -= dot * reference[j][s];
    }
    // The norm is taken after the reduction, as that shortens the vector. Later modes rely on this
    // row having unit mean square, since their projections are not divided by its norm.
    const double norm = std::sqrt(Dot4(rk, rk, samples) * inv);
    double peak = 0;
    for (int s = 0; s < samples; ++s) {
      rk[s] /= norm;
      peak = std::max(peak, std::fabs(rk[s]));
    }
    for (int s = 0; s < samples; ++s) worstBasis = std::max(worstBasis, std::fabs(c.Basis[k][s] - rk[s]) / peak);
  }
  EXPECT_LT(worstSampled, 1e-13);
  EXPECT_LT(worstBasis, 1e-13);
}

TEST_F(Zernike, TooFewSamplesAndSingularModes) {
  TByteMask ten(9, 9, 0);
  // Ten pixels in rows 3 and 4, columns 2 to 6, against the 15 modes of order 4.
  for (int i = 0; i < 10; ++i) ten[i / 5 + 3][i % 5 + 2] = 1;
  EXPECT_EQ(FitError(TDoubleImage(9, 9, 1.0), ten, 4),
            "The pupil mask does not contain enough samples for the Zernike fit.");
  TByteMask centre(9, 9, 0);
  // Order 0 has one mode and this mask one sample, so the count alone would do; it is the zero
  // radius that has to be refused.
  centre[4][4] = 1;  // the only sample sits at the centre: no radius
  EXPECT_EQ(FitError(TDoubleImage(9, 9, 1.0), centre, 0),
            "The pupil mask does not contain enough samples for the Zernike fit.");

  // A line through the centre row: tilt Y vanishes on it.
  TByteMask line(21, 5, 0);
  // Row 2 is the middle of 5, so the normalised y is 0 at each sample. With 21 samples for 3
  // modes, the sample count is not what fails.
  for (int x = 0; x < 21; ++x) line[2][x] = 1;
  TIntArray n, m;
  int count = 0, failing = 0;
  BuildZernikeModeList(1, n, m, count);
  TZernikeBasisRef ref;
  EXPECT_EQ(AcquireZernikeBasis(21, 5, line, n, m, ref, failing), zbsSingular);
  // The index points into the mode list, where entry 1 is (1, -1), tilt Y.
  EXPECT_EQ(failing, 1);
  // The status returned for the same mask and modes above reaches the caller of a fit as an
  // exception.
  EXPECT_EQ(FitError(TDoubleImage(21, 5, 1.0), line, 1), "Singular annular Zernike mode.");
  EXPECT_EQ(ProfileZernikeCacheHits(), 0);  // nothing failed was cached
}

TEST_F(Zernike, CacheHitsRebuildsAndEvicts) {
  const TByteMask a = MakeAnnularMask(41, 41, 20, 20, 18, 5);
  const TByteMask b = MakeAnnularMask(41, 41, 20, 20, 17, 5);
  const TByteMask c = MakeCircularMask(41, 41, 20, 20, 16);
  TIntArray n, m;
  int count = 0, failing = 0;
  BuildZernikeModeList(6, n, m, count);
  // These references are held to the end of the test, so a freed basis cannot lend its address to
  // a new one and the pointer comparisons stay meaningful.
  TZernikeBasisRef ra1, ra2, rb, rc, ra3;
  ASSERT_EQ(AcquireZernikeBasis(41, 41, a, n, m, ra1, failing), zbsOk);
  ASSERT_EQ(AcquireZernikeBasis(41, 41, a, n, m, ra2, failing), zbsOk);
  EXPECT_EQ(ProfileZernikeCacheRebuilds(), 1);
  EXPECT_EQ(ProfileZernikeCacheHits(), 1);
  EXPECT_EQ(ra1.get(), ra2.get());  // a hit shares the basis, no copy

  ASSERT_EQ(AcquireZernikeBasis(41, 41, b, n, m, rb, failing), zbsOk);  // second slot
  // Without this call a would be the older of the two entries, and c would push out a in place of
  // b.
  ASSERT_EQ(AcquireZernikeBasis(41, 41, a, n, m, ra2, failing), zbsOk);  // a is now the more recent
  EXPECT_EQ(ProfileZernikeCacheHits(), 2);
  ASSERT_EQ(AcquireZernikeBasis(41, 41, c, n, m, rc, failing), zbsOk);  // evicts b
  EXPECT_EQ(ProfileZernikeCacheRebuilds(), 3);
  ASSERT_EQ(AcquireZernikeBasis(41, 41, a, n, m, ra3, failing), zbsOk);
  EXPECT_EQ(ra3.get(), ra1.get());
  TZernikeBasisRef rb2;
  // The entries now are a, just used, and c, so rebuilding b pushes out c.
  ASSERT_EQ(AcquireZernikeBasis(41, 41, b, n, m, rb2, failing), zbsOk);
  EXPECT_EQ(ProfileZernikeCacheRebuilds(), 4);
  // rb still owns the old basis, so a different address proves a new build and not a late hit.
  EXPECT_NE(rb2.get(), rb.get());
  // The evicted basis is still whole for whoever holds it.
  EXPECT_EQ(rb->SampleCount, rb2->SampleCount);
  EXPECT_EQ(rb->Basis, rb2->Basis);

  // Another order or image size is another entry.
  TIntArray n4, m4;
  BuildZernikeModeList(4, n4, m4, count);
  TZernikeBasisRef other;
  // The same mask with fewer modes must not hit the order-6 entry, which is also the least
  // recently used one and gives up its slot.
  AcquireZernikeBasis(41, 41, a, n4, m4, other, failing);
  EXPECT_EQ(ProfileZernikeCacheRebuilds(), 5);

  // The pixel list comes from a slot holding the mask, or is computed alike.
  TIntArray cols, rows;
  // The pixel list depends on the mask alone, so an entry of another order serves equally well.
  GetMaskPixelList(a, cols, rows);
  EXPECT_EQ(cols, ra1->XIndex);
  EXPECT_EQ(rows, ra1->YIndex);
  ClearZernikeBasisCache();
  GetMaskPixelList(a, cols, rows);
  EXPECT_EQ(cols, ra1->XIndex);
  EXPECT_EQ(rows, ra1->YIndex);
  // The count rises to 6, which shows that computing the pixel list after the clear stored no
  // basis.
  AcquireZernikeBasis(41, 41, a, n, m, ra2, failing);
  EXPECT_EQ(ProfileZernikeCacheRebuilds(), 6);
}

TEST_F(Zernike, CacheUnderConcurrentCallers) {
  std::vector<TByteMask> masks;
  // Outer radii 15, 14, 13 and 12 give four different masks for two cache slots, which keeps
  // entries being replaced while the threads run.
  for (int i = 0; i < 4; ++i) masks.push_back(MakeAnnularMask(33, 33, 16, 16, 15 - i, 3));
  TIntArray n, m;
  int count = 0;
  BuildZernikeModeList(5, n, m, count);
  std::vector<TZernikeBasisRef> reference(4);
  for (int i = 0; i < 4; ++i) {
    int failing = 0;
    TZernikeBasisContext c;
    // The references are built directly and not through the cache, so they add nothing to the
    // request total checked at the end.
    BuildZernikeBasis(33, 33, masks[i], n, m, c, failing);
    reference[i] = std::make_shared<TZernikeBasisContext>(std::move(c));
  }
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed, and the result is read only after
  // the joins.
  std::vector<int> bad(4, 0);
  // t is captured by value, as the loop changes it while earlier threads are already running.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 30; ++r) {
        // In the same round the four threads ask for four different masks: in round 1 they take 1,
        // 2, 3 and 0.
        const int i = (t + r) % 4;
        TZernikeBasisRef got;
        int failing = 0;
        // The comparison is exact: building the same basis twice must give identical bits,
        // whichever thread does it.
        if (AcquireZernikeBasis(33, 33, masks[i], n, m, got, failing) != zbsOk || got->Basis != reference[i]->Basis)
          ++bad[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0);
  // 4 threads * 30 rounds = 120 requests, each counted once as a hit or a rebuild. The split
  // between the two depends on timing, so only the sum is fixed.
  EXPECT_EQ(ProfileZernikeCacheHits() + ProfileZernikeCacheRebuilds(), 120);
}

TEST_F(Zernike, FitOfKnownMaps) {
  // Order 0: only piston, never included; the maps are 0.
  const TByteMask disc = MakeCircularMask(61, 61, 30, 30, 30);
  TFit f = Fit(TDoubleImage(61, 61, 3.0), disc, 0);
  ASSERT_EQ(f.z.size(), 1u);
  EXPECT_FALSE(f.z[0].Included);
  // The piston coefficient is still reported, although it enters neither the maps nor the RMS.
  EXPECT_NEAR(f.z[0].Coefficient, 3.0, 1e-12);
  EXPECT_EQ(f.rms, 0.0);
  EXPECT_EQ(f.pv, 0.0);
  EXPECT_EQ(f.all, TDoubleImage(61, 61, 0.0));

  // 5 nm of circle defocus on a full disc: defocus near 5, the rest near 0.
  f = Fit(HandZernikeMap(disc, 2, 0, 5.0, 30, 30, 30), disc, 4);
  ASSERT_EQ(f.z.size(), 15u);
  for (const TZernikeCoefficient& z : f.z) {
    // The tolerances are wide because a disc of pixels is not an exact circle: the circle
    // polynomials are slightly correlated on it, and a little of the defocus moves to other modes.
    if (z.N == 2 && z.M == 0)
      EXPECT_NEAR(z.Coefficient, 5.0, 0.05);
    else
      EXPECT_NEAR(z.Coefficient, 0.0, 0.1) << z.Name;
  }
  // On an annulus piston is removed from the mode first: the coefficient
  // is the RMS of the defocus map about its mean.
  const TByteMask ring = MakeAnnularMask(61, 61, 30, 30, 30, 12);
  const TDoubleImage ringMap = HandZernikeMap(ring, 2, 0, 5.0, 30, 30, 30);
  f = Fit(ringMap, ring, 4);
  const TDoubleImage centred = MaskRemoveMean(ringMap, ring);
  // The sum runs over the whole image, so it relies on the pixels outside the ring being 0 after
  // the mean is removed.
  double sq = 0;
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 61; ++x) sq += centred[y][x] * centred[y][x];
  EXPECT_NEAR(f.z[4].Coefficient, std::sqrt(sq / MaskPixelArea(ring)), 1e-9);
  // The hole is 12 / 30 = 0.4 of the radius. On an ideal annulus the RMS of defocus about its mean
  // shrinks by 1 - 0.4 * 0.4 = 0.84, so 5 becomes about 4.2.
  EXPECT_LT(f.z[4].Coefficient, 4.9);
  EXPECT_LT(MaskMaxAbsDiff(f.all, centred, ring), 1e-9);  // the map is reproduced without its mean
  // The centre pixel lies in the hole, where the fitted map stays 0.
  EXPECT_EQ(f.all[30][30], 0.0);

  // RMS of all modes from the coefficients; PV from the map.
  double sum = 0;
  // In an orthonormal basis the mean square of a sum of modes is the sum of the squared
  // coefficients.
  for (const auto& z : f.z)
    if (z.N > 0) sum += z.Coefficient * z.Coefficient;
  EXPECT_NEAR(f.rms, std::sqrt(sum), 1e-9);
  double lo = 1e300, hi = -1e300;
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 61; ++x)
      if (ring[y][x]) lo = std::min(lo, centred[y][x]), hi = std::max(hi, centred[y][x]);
  EXPECT_NEAR(f.pv, hi - lo, 1e-9);
}

TEST_F(Zernike, RemovalChoices) {
  const TByteMask ring = MakeAnnularMask(41, 41, 20, 20, 20, 6);
  TDoubleImage map(41, 41, 0.0);
  // The map is a cubic in x and y, so modes up to order 3 describe it fully. Coefficients of order
  // 4 and 5 are near 0, and for spherical the Included flag tells more than the RMS does.
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x < 41; ++x)
      if (ring[y][x]) map[y][x] = 0.3 * x - 0.2 * y + 0.01 * x * y + 0.001 * x * x * y;
  struct Case {
    bool tilt, defocus, coma, astig, spherical;
  } cases[] = {{false, false, false, false, false}, {true, false, false, false, false},
               {false, true, false, false, false},  {false, false, true, false, false},
               {false, false, false, true, false},  {false, false, false, false, true},
               {true, true, true, true, true}};
  for (const Case& c : cases) {
    const TFit f = Fit(map, ring, 5, c.tilt, c.defocus, c.coma, c.astig, c.spherical);
    double sq = 0;
    for (const TZernikeCoefficient& z : f.z) {
      bool want = !(z.N == 0);
      if (c.tilt && z.N == 1) want = false;
      if (c.defocus && z.N == 2 && z.M == 0) want = false;
      // Only |m| = 1 is coma; trefoil shares n = 3 with |m| = 3 and has to stay included.
      if (c.coma && z.N == 3 && std::abs(z.M) == 1) want = false;
      if (c.astig && z.N == 2 && std::abs(z.M) == 2) want = false;
      if (c.spherical && z.N == 4 && z.M == 0) want = false;
      EXPECT_EQ(z.Included, want) << z.Name;
      if (z.Included) sq += z.Coefficient * z.Coefficient;
    }
    EXPECT_NEAR(f.rmsIncluded, std::sqrt(sq), 1e-9);
    // The choices affect only the included figures. A fit without any removal must give the same
    // total RMS.
    EXPECT_NEAR(f.rms, Fit(map, ring, 5).rms, 1e-12);
  }
}

TEST(ZernikeAstigmatism, AmplitudeAndEllipticity) {
  TZernikeCoefficientArray z(3);
  z[0].N = 2, z[0].M = -2, z[0].Coefficient = 3;
  // Defocus shares n = 2 with astigmatism; its large value would show at once if it leaked into
  // the amplitude.
  z[1].N = 2, z[1].M = 0, z[1].Coefficient = 100;
  z[2].N = 2, z[2].M = 2, z[2].Coefficient = -4;
  // The two components add in quadrature: sqrt(3 * 3 + 4 * 4) = 5.
  EXPECT_DOUBLE_EQ(AstigmatismAmplitudeNm(z), 5.0);
  EXPECT_TRUE(std::isnan(AstigmatismAmplitudeNm({})));
  // The 10 enters as 0.01, which gives 32 * 2.4495 * 0.01 / 4 = 0.196.
  EXPECT_NEAR(AstigmatismEdgeEllipticityPx(10, 8, 4), 2 * 8 * 2 * std::sqrt(6.0) * 0.01 / 4, 1e-15);
  // The sign of the first argument is dropped, so -10 gives the same 0.196.
  EXPECT_NEAR(AstigmatismEdgeEllipticityPx(-10, 8, 4), 0.196, 0.0005);
  EXPECT_TRUE(std::isnan(AstigmatismEdgeEllipticityPx(10, 8, 0)));
  // A zero second argument gives NaN, although the formula alone would yield 0.
  EXPECT_TRUE(std::isnan(AstigmatismEdgeEllipticityPx(10, 0, 4)));
  EXPECT_TRUE(std::isnan(AstigmatismEdgeEllipticityPx(NAN, 8, 4)));
}

}  // namespace
