/*
 * Fits Zernike modes to a map over an arbitrary pupil mask. The circle polynomials are sampled at
 * the mask pixels and made orthonormal there by Gram-Schmidt, after which each coefficient is a
 * plain mean of map times mode. FitAnnularZernikes drives this: it lists the modes, acquires a
 * basis, projects the map and rebuilds it with and without the removed modes. Building a basis is
 * the costly part, so the two most recently used ones are kept in a cache behind one lock, which
 * GetMaskPixelList also reads for its pixel lists.
 */
#include "RoddierZernike.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "OrvoError.h"
#include "OrvoText.h"
#include "RoddierProfiler.h"

namespace {

constexpr double kBasisLimitBytes = 1073741824.0;  // refused above 1 GiB
constexpr double kCacheLimitBytes = 201326592.0;   // built but not cached above 192 MiB

// The hash only rules out different masks quickly; the stored copy of the mask decides. Context is
// shared with the callers, so a basis that is evicted or cleared lives on for as long as a caller
// holds it.
struct TZernikeCacheEntry {
  bool Valid = false;
  std::int64_t Stamp = 0;
  std::uint64_t MaskHash = 0;
  TByteMask Mask;
  TZernikeBasisRef Context;
};

// The cache, its use counter and its lock.
struct TZernikeCache {
  std::mutex Lock;
  std::array<TZernikeCacheEntry, 2> Slots;
  std::int64_t UseCounter = 0;
};

TZernikeCache& Cache() {
  static TZernikeCache cache;  // built on first use, not at program start
  return cache;
}

// Dot product with four partial sums: a single running sum would wait on
// the adder's latency for every element.
double Dot(const double* a, const double* b, std::int32_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::int32_t i = 0;
  // Blocks of four go to the four sums and the rest to s0: with n = 10, elements 8 and 9 are added
  // there.
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// The order of the modes counts too, because each basis vector depends on the ones before it.
bool SameModes(const TZernikeBasisContext& c, const TIntArray& modeN, const TIntArray& modeM) {
  return c.ModeCount == static_cast<std::int32_t>(modeN.size()) &&
         c.ModeCount == static_cast<std::int32_t>(modeM.size()) && c.ModeN == modeN && c.ModeM == modeM;
}

}  // namespace

// Degree n has n + 1 modes, so order 4 gives 5 * 6 / 2 = 15.
std::int32_t ZernikeModeCount(std::int32_t order) {
  if (order < 0) return 0;
  return (order + 1) * (order + 2) / 2;
}

// Within a degree m runs from -n to n in steps of 2, so order 2 gives (0,0), (1,-1), (1,1),
// (2,-2), (2,0), (2,2). Piston comes first, which the orthogonalisation and the RMS figures of the
// fit rely on. A negative order gives empty lists and count 0.
void BuildZernikeModeList(std::int32_t order, TIntArray& modeN, TIntArray& modeM, std::int32_t& count) {
  modeN.clear();
  modeM.clear();
  for (std::int32_t n = 0; n <= order; ++n)
    for (std::int32_t m = -n; m <= n; m += 2) {
      modeN.push_back(n);
      modeM.push_back(m);
    }
  count = static_cast<std::int32_t>(modeN.size());
}

double Factorial(std::int32_t k) {
  if (k < 0) return 0.0;
  double f = 1.0;
  for (std::int32_t i = 2; i <= k; ++i) f *= i;
  return f;
}

namespace {

// k! for the explicit radial sum (n <= 12), computed once.
double SmallFactorial(std::int32_t k) {
  static const std::array<double, 13> table = [] {
    std::array<double, 13> t{};
    for (std::int32_t i = 0; i < 13; ++i) t[i] = Factorial(i);
    return t;
  }();
  // There is no range check: k must lie in 0..12. The radial sums keep to this, since with 0 <= m
  // <= n <= 12 and s <= (n - m) / 2 no argument is negative or above n.
  return table[k];
}

// An exponent of 0 gives 1 even for x = 0, so the m = 0 modes have their proper value at the
// centre.
double IntegerPower(double x, std::int32_t e) {
  double p = 1.0;
  for (std::int32_t i = 0; i < e; ++i) p *= x;
  return p;
}

}  // namespace

// R_n^m(rho) = (-1)^k rho^m P_k^(m,0)(1 - 2 rho^2), k = (n - m) / 2, the
// Jacobi polynomial by its three-term recurrence (Abramowitz & Stegun (1964)
// 22.7.1 with alpha = m, beta = 0).
double RadialZernikeJacobi(std::int32_t n, std::int32_t m, double rho) {
  if (m < 0 || n < m || (n - m) % 2 != 0) return 0.0;
  const std::int32_t k = (n - m) / 2;
  const double x = 1 - 2 * rho * rho;
  double p0 = 1.0;
  double pk = p0;
  if (k > 0) {
    // P_1 of the recurrence. For n = 2, m = 0 it is 1 - 2 rho^2, and the sign of k = 1 turns it
    // into the defocus polynomial 2 rho^2 - 1.
    double p1 = (m + 1) + (m + 2) * (x - 1) / 2;
    for (std::int32_t i = 2; i <= k; ++i) {
      // With i >= 2 and m >= 0, f - 2 is at least 2, so the division below cannot be by zero.
      const double f = 2.0 * i + m;
      const double p2 = ((m * m + f * (f - 2) * x) * (f - 1) * p1 - f * (i - 1) * 2 * (m + i - 1) * p0) /
                        ((m + i) * 2.0 * i * (f - 2));
      p0 = p1;
      p1 = p2;
    }
    pk = p1;
  }
  const double sign = (k % 2 == 0) ? 1.0 : -1.0;
  return sign * IntegerPower(rho, m) * pk;
}

double RadialZernike(std::int32_t n, std::int32_t m, double rho) {
  if (m < 0 || n < m || (n - m) % 2 != 0) return 0.0;
  // At high degrees the explicit sum loses digits, as large terms of alternating sign cancel, and
  // the factorial table ends at 12. TRadialPolynomial switches at the same degree and has to
  // follow any change here.
  if (n > 12) return RadialZernikeJacobi(n, m, rho);
  const std::int32_t k = (n - m) / 2;
  // sum over s of (-1)^s (n - s)! / (s! ((n + m) / 2 - s)! (k - s)!) rho^(n - 2s), from the
  // highest s (rho^m) up so that each power is the last one times rho^2.
  const double rho2 = rho * rho;
  double power = IntegerPower(rho, m);
  double sum = 0.0;
  // For n = 4, m = 0 the steps s = 2, 1, 0 give the coefficients 1, -6 and 6, that is 1 - 6 rho^2
  // + 6 rho^4.
  for (std::int32_t s = k; s >= 0; --s) {
    const double c = SmallFactorial(n - s) / (SmallFactorial(s) * SmallFactorial((n + m) / 2 - s) * SmallFactorial(k - s));
    sum += ((s % 2 == 0) ? c : -c) * power;
    power *= rho2;
  }
  return sum;
}

// The radial sum and the unit-RMS normalisation sqrt(n + 1), sqrt(2 (n + 1))
// of Noll (1976) J. Opt. Soc. Am. 66, 207; sine terms for m < 0 (ANSI/OSA).
double CircleZernike(std::int32_t n, std::int32_t m, double rho, double theta) {
  // The factors give unit RMS over a full disc only. On a mask with a hole or a cut edge the modes
  // are no longer orthogonal, which is why BuildZernikeBasis reduces and rescales them.
  if (m == 0) return std::sqrt(n + 1.0) * RadialZernike(n, 0, rho);
  const std::int32_t am = std::abs(m);
  const double radial = std::sqrt(2.0 * (n + 1)) * RadialZernike(n, am, rho);
  return m > 0 ? radial * std::cos(am * theta) : radial * std::sin(am * theta);
}

std::string ZernikeName(std::int32_t n, std::int32_t m) {
  switch (n) {
    case 0:
      if (m == 0) return "Piston";
      break;
    case 1:
      if (m == -1) return "Tilt Y";
      if (m == 1) return "Tilt X";
      break;
    case 2:
      if (m == -2) return "Astigmatism 45 deg";
      if (m == 0) return "Defocus";
      if (m == 2) return "Astigmatism 0 deg";
      break;
    case 3:
      if (m == -3) return "Trefoil Y";
      if (m == -1) return "Coma Y";
      if (m == 1) return "Coma X";
      if (m == 3) return "Trefoil X";
      break;
    case 4:
      if (m == 0) return "Spherical aberration";
      break;
    default:
      break;
  }
  // Modes without a common name end up here, for example "Z(4,2)".
  return Format("Z(%d,%d)", n, m);
}

// Piston is left out whatever the removals say. Each removal covers only the lowest mode or pair
// of its kind: Coma drops (3,-1) and (3,1) but keeps (5,-1) and (5,1).
bool ZernikeModeIncluded(std::int32_t n, std::int32_t m, const TModeRemovals& removals) {
  if (n == 0 && m == 0) return false;
  if (removals.Tilt && n == 1) return false;
  if (removals.Defocus && n == 2 && m == 0) return false;
  if (removals.Coma && n == 3 && std::abs(m) == 1) return false;
  if (removals.Astigmatism && n == 2 && std::abs(m) == 2) return false;
  if (removals.Spherical && n == 4 && m == 0) return false;
  return true;
}

std::string ZernikeBasisSizeProblem(std::int32_t modeCount, std::int64_t sampleCount, const std::string& caption) {
  // Multiplied as doubles, so that a large request cannot overflow an integer before it is
  // compared. 36 modes on 1,000,000 samples take 288,000,000 bytes, about 275 MiB, and pass.
  const double bytes = static_cast<double>(modeCount) * static_cast<double>(sampleCount) * 8.0;
  if (bytes <= kBasisLimitBytes) return "";
  // The last argument is the limit in MiB, written out by hand; it has to change together with
  // kBasisLimitBytes.
  return Format("%s: %d Zernike modes on %d samples need %.0f MiB (limit %.0f MiB); reduce the Zernike order, bin or "
                "crop the images.",
                caption, modeCount, static_cast<long long>(sampleCount), bytes / 1048576.0, 1024.0);
}

// Pixels count only as zero or not zero, as in MasksEqual, so masks that are equal there also hash
// alike. The sizes are mixed in so that the same pixels in another shape give a different
// sequence.
std::uint64_t HashMask(const TByteMask& mask) {
  std::uint64_t h = 14695981039346656037ULL;  // FNV-1a 64-bit offset basis
  const std::uint64_t prime = 1099511628211ULL;
  auto add = [&](std::uint64_t v) { h = (h ^ v) * prime; };
  add(static_cast<std::uint64_t>(mask.Height()));
  for (int y = 0; y < mask.Height(); ++y) {
    add(static_cast<std::uint64_t>(mask.Width()));
    const std::uint8_t* row = mask[y];
    for (int x = 0; x < mask.Width(); ++x) add(row[x] != 0 ? 1 : 0);
  }
  return h;
}

bool MasksEqual(const TByteMask& a, const TByteMask& b) {
  if (a.Height() != b.Height() || a.Width() != b.Width()) return false;
  const std::size_t n = a.Size();
  const std::uint8_t* pa = a.Data();
  const std::uint8_t* pb = b.Data();
  for (std::size_t i = 0; i < n; ++i)
    if ((pa[i] != 0) != (pb[i] != 0)) return false;
  return true;
}

namespace {

// The radial polynomial R(n, m) with its constants worked out once: the
// explicit sum's coefficients (n <= 12) or the Jacobi recurrence's factors
// (n > 12). Each value is computed with the same operations in the same
// order as RadialZernike, so it is the same to the bit.
class TRadialPolynomial {
 public:
  // An invalid pair leaves the lists empty and makes the call operator return 0, as RadialZernike
  // does.
  TRadialPolynomial(std::int32_t n, std::int32_t m) : n_(n), m_(m), k_((n - m) / 2) {
    valid_ = m >= 0 && n >= m && (n - m) % 2 == 0;
    if (!valid_) return;
    if (n <= 12) {
      for (std::int32_t s = k_; s >= 0; --s) {
        const double c =
            SmallFactorial(n - s) / (SmallFactorial(s) * SmallFactorial((n + m) / 2 - s) * SmallFactorial(k_ - s));
        sum_.push_back((s % 2 == 0) ? c : -c);
      }
      return;
    }
    for (std::int32_t i = 2; i <= k_; ++i) {
      const double f = 2.0 * i + m;
      // The entry for i = 2 comes first. For n = 14, m = 0 it is A = 8, B = 3, C = 8, D = 16,
      // which gives P(2) = (24 x^2 - 8) / 16 = (3 x^2 - 1) / 2.
      steps_.push_back({f * (f - 2), f - 1, f * (i - 1) * 2 * (m + i - 1), (m + i) * 2.0 * i * (f - 2)});
    }
  }

  double operator()(double rho) const {
    if (!valid_) return 0.0;
    if (n_ <= 12) {
      const double rho2 = rho * rho;
      double power = IntegerPower(rho, m_);
      double sum = 0.0;
      // The coefficients were stored from s = k down, so the first belongs to rho^m and each next
      // one to a power higher by two.
      for (const double c : sum_) {
        sum += c * power;
        power *= rho2;
      }
      return sum;
    }
    const double x = 1 - 2 * rho * rho;
    double pk = 1.0;
    if (k_ > 0) {
      const double mm = static_cast<double>(m_ * m_);
      double p0 = 1.0;
      double p1 = (m_ + 1) + (m_ + 2) * (x - 1) / 2;
      for (const TStep& t : steps_) {
        const double p2 = ((mm + t.A * x) * t.B * p1 - t.C * p0) / t.D;
        p0 = p1;
        p1 = p2;
      }
      pk = p1;
    }
    const double sign = (k_ % 2 == 0) ? 1.0 : -1.0;
    return sign * IntegerPower(rho, m_) * pk;
  }

 private:
  // P(i) = ((m^2 + A x) B P(i-1) - C P(i-2)) / D.
  struct TStep {
    double A, B, C, D;
  };
  std::int32_t n_, m_, k_;
  bool valid_ = false;
  std::vector<double> sum_;  // from s = k down to 0, signs included
  std::vector<TStep> steps_;
};

// Z(n, m) at every sample into Out: the radial polynomial with its constants
// computed once, and cos(|m| theta) or sin(|m| theta) by the Chebyshev
// recurrence from the sample's cos theta and sin theta, in place of a
// trigonometric call per sample and mode. Within rounding of CircleZernike.
void SampleCircleZernike(std::int32_t n, std::int32_t m, const std::vector<double>& rho,
                         const std::vector<double>& cosTheta, const std::vector<double>& sinTheta, double* out) {
  const std::int32_t am = std::abs(m);
  const TRadialPolynomial radial(n, am);
  const double norm = m == 0 ? std::sqrt(n + 1.0) : std::sqrt(2.0 * (n + 1));
  const std::size_t samples = rho.size();
  for (std::size_t s = 0; s < samples; ++s) {
    double angular = 1.0;
    if (am > 0) {
      // T(j+1) = 2 cos(theta) T(j) - T(j-1), for cos(j theta) and sin(j theta) alike.
      const double c1 = cosTheta[s], twoC = 2 * c1;
      // The start values are the terms for j = 0 and j = 1. For m = 2 one step gives 2 c1^2 - 1 =
      // cos(2 theta); for m = -2 it gives 2 c1 sin(theta) = sin(2 theta).
      double previous = m > 0 ? 1.0 : 0.0;
      double current = m > 0 ? c1 : sinTheta[s];
      for (std::int32_t j = 1; j < am; ++j) {
        const double next = twoC * current - previous;
        previous = current;
        current = next;
      }
      angular = current;
    }
    out[s] = norm * radial(rho[s]) * angular;
  }
}

}  // namespace

// Collects the mask pixels as samples, then fills one row of Basis per mode and orthonormalises it
// against the rows before. Too few samples or a dependent mode come back as a status, while a
// basis above the size limit throws. After zbsSingular the context is only partly filled and must
// not be used for a fit.
TZernikeBasisStatus BuildZernikeBasis(std::int32_t width, std::int32_t height, const TByteMask& mask,
                                      const TIntArray& modeN, const TIntArray& modeM, TZernikeBasisContext& context,
                                      std::int32_t& failingMode) {
  context = TZernikeBasisContext{};
  failingMode = -1;
  context.Width = width;
  context.Height = height;
  context.ModeCount = static_cast<std::int32_t>(modeN.size());
  context.ModeN = modeN;
  context.ModeM = modeM;
  // The origin is the centre of the image, not of the mask: a width of 5 gives column 2, a width
  // of 4 gives 1.5.
  context.CenterX = (width - 1) / 2.0;
  context.CenterY = (height - 1) / 2.0;

  // Only the area shared by image and mask is scanned, so a mask of another size is not read out
  // of bounds.
  const int w = std::min<int>(std::max(width, 0), mask.Width());
  const int h = std::min<int>(std::max(height, 0), mask.Height());
  double radius = 0.0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask[y][x] != 0) {
        context.XIndex.push_back(x);
        context.YIndex.push_back(y);
        // The farthest mask pixel sets the unit radius, so rho stays within 0..1 up to rounding.
        radius = std::max(radius, std::hypot(x - context.CenterX, y - context.CenterY));
      }
  context.SampleCount = static_cast<std::int32_t>(context.XIndex.size());
  context.RadiusPx = radius;
  // Fewer samples than modes cannot carry independent vectors, and a radius of 0, as from a single
  // pixel at the centre, would be divided by below.
  if (context.SampleCount < context.ModeCount || context.RadiusPx <= 0 ||
      modeM.size() != modeN.size())
    return zbsTooFewSamples;

  // Tested before Resize, so that an oversized basis is refused before its memory is requested.
  const std::string problem = ZernikeBasisSizeProblem(context.ModeCount, context.SampleCount, "Zernike fit");
  if (!problem.empty()) throw EOrvoError(problem);

  const std::int32_t samples = context.SampleCount;
  const std::int32_t modes = context.ModeCount;
  if (modes == 0) return zbsOk;
  context.Basis.Resize(samples, modes, 0.0);
  // One angle per sample: cos and sin of theta, from which every m theta
  // follows by the recurrence.
  std::vector<double> rho(samples), cosTheta(samples), sinTheta(samples);
  for (std::int32_t s = 0; s < samples; ++s) {
    const double xn = (context.XIndex[s] - context.CenterX) / radius;
    const double yn = (context.YIndex[s] - context.CenterY) / radius;
    rho[s] = std::sqrt(xn * xn + yn * yn);
    // At the exact centre atan2(0, 0) gives 0, so cosine and sine are defined there as well.
    const double theta = std::atan2(yn, xn);
    cosTheta[s] = std::cos(theta);
    sinTheta[s] = std::sin(theta);
  }
  // Products are averaged over the samples, so a vector of length 1 in this measure has an RMS of
  // 1 over the mask.
  const double inv = 1.0 / samples;
  for (std::int32_t k = 0; k < modes; ++k) {
    double* bk = context.Basis[k];
    SampleCircleZernike(modeN[k], modeM[k], rho, cosTheta, sinTheta, bk);
    // Modified Gram-Schmidt: each projection uses the already reduced vector.
    for (std::int32_t j = 0; j < k; ++j) {
      const double* bj = context.Basis[j];
      const double c = Dot(bk, bj, samples) * inv;
      for (std::int32_t s = 0; s < samples; ++s) bk[s] -= c * bj[s];
    }
    const double norm = std::sqrt(Dot(bk, bk, samples) * inv);
    // Written as a negation so that a NaN norm is caught too. A norm this small means that the
    // mode is, on this mask, a combination of the earlier ones; failingMode is its index in the
    // mode list.
    if (!(norm >= 1e-14)) {
      failingMode = k;
      return zbsSingular;
    }
    for (std::int32_t s = 0; s < samples; ++s) bk[s] /= norm;
  }
  return zbsOk;
}

// Looks for a cached basis with the same size, modes and mask, and builds one if there is none.
// The context is assigned only on success; after another status it is as the caller left it.
TZernikeBasisStatus AcquireZernikeBasis(std::int32_t width, std::int32_t height, const TByteMask& mask,
                                        const TIntArray& modeN, const TIntArray& modeM, TZernikeBasisRef& context,
                                        std::int32_t& failingMode) {
  failingMode = -1;
  const std::uint64_t hash = HashMask(mask);
  TZernikeCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.Lock);
  for (TZernikeCacheEntry& slot : cache.Slots) {
    if (!slot.Valid || slot.MaskHash != hash || !slot.Context) continue;
    const TZernikeBasisContext& c = *slot.Context;
    // The pixel by pixel comparison comes last, since it is the dearest test and is needed only
    // when all the others agree.
    if (c.Width != width || c.Height != height || !SameModes(c, modeN, modeM) || !MasksEqual(slot.Mask, mask))
      continue;
    // A hit renews the stamp, which makes this slot the younger one at the next eviction.
    slot.Stamp = ++cache.UseCounter;
    ProfileNoteZernikeCache(true);
    context = slot.Context;
    return zbsOk;
  }

  // The build runs under the lock: a second caller for the same mask then
  // finds it built instead of building it again.
  ProfileNoteZernikeCache(false);
  auto built = std::make_shared<TZernikeBasisContext>();
  const TZernikeBasisStatus status = BuildZernikeBasis(width, height, mask, modeN, modeM, *built, failingMode);
  if (status != zbsOk) return status;
  context = built;
  // A basis this large is handed to the caller but displaces nothing in the cache, so the next
  // request builds it again. With 36 modes that happens from 699,051 samples on.
  if (static_cast<double>(built->SampleCount) * built->ModeCount * 8.0 > kCacheLimitBytes) return zbsOk;

  TZernikeCacheEntry* victim = nullptr;
  for (TZernikeCacheEntry& slot : cache.Slots)
    if (!slot.Valid) {
      victim = &slot;
      break;
    }
  // With both slots taken, the one with the smaller stamp goes: with stamps 7 and 4 slot 1 is
  // replaced.
  if (!victim) victim = cache.Slots[1].Stamp < cache.Slots[0].Stamp ? &cache.Slots[1] : &cache.Slots[0];
  victim->Valid = true;
  victim->Stamp = ++cache.UseCounter;
  victim->MaskHash = hash;
  victim->Mask = mask;
  victim->Context = context;
  return zbsOk;
}

void ClearZernikeBasisCache() {
  TZernikeCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.Lock);
  // Frees a basis only if no caller still shares it. UseCounter runs on, so later stamps remain
  // larger than earlier ones.
  for (TZernikeCacheEntry& slot : cache.Slots) slot = TZernikeCacheEntry{};
}

void GetMaskPixelList(const TByteMask& mask, TIntArray& columns, TIntArray& rows) {
  // Hashed before the lock is taken, so other threads do not wait for the pass over the mask.
  const std::uint64_t hash = HashMask(mask);
  {
    TZernikeCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.Lock);
    // The modes do not matter here, because the pixel lists of a basis do not depend on them. They
    // are in the same row-major order as the scan below produces.
    for (const TZernikeCacheEntry& slot : cache.Slots)
      if (slot.Valid && slot.MaskHash == hash && slot.Context && MasksEqual(slot.Mask, mask)) {
        columns = slot.Context->XIndex;
        rows = slot.Context->YIndex;
        return;
      }
  }
  columns.clear();
  rows.clear();
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x] != 0) {
        columns.push_back(x);
        rows.push_back(y);
      }
}

// The coefficients come out in the units of the map. Failures throw before an output is written,
// so the caller's earlier results survive them.
void FitAnnularZernikes(const TDoubleImage& map, const TByteMask& mask, std::int32_t order,
                        const TModeRemovals& removals, TZernikeCoefficientArray& coefficients,
                        TDoubleImage& allModesMap, TDoubleImage& includedMap, double& rms, double& pv,
                        double& rmsIncluded, double& pvIncluded) {
  TZernikeBasisRef basis;
  {
    TProfileScope phase(ppZernikeBasis);
    TIntArray modeN, modeM;
    std::int32_t count = 0;
    BuildZernikeModeList(order, modeN, modeM, count);
    std::int32_t failing = -1;
    const TZernikeBasisStatus status =
        AcquireZernikeBasis(map.Width(), map.Height(), mask, modeN, modeM, basis, failing);
    if (status == zbsTooFewSamples)
      throw EOrvoError("The pupil mask does not contain enough samples for the Zernike fit.");
    if (status == zbsSingular) throw EOrvoError("Singular annular Zernike mode.");
  }

  TProfileScope phase(ppZernikeFit);
  const TZernikeBasisContext& b = *basis;
  const std::int32_t samples = b.SampleCount;
  const double inv = 1.0 / samples;
  std::vector<double> values(samples);
  for (std::int32_t s = 0; s < samples; ++s) values[s] = map[b.YIndex[s]][b.XIndex[s]];

  TZernikeCoefficientArray result(b.ModeCount);
  std::vector<double> all(samples, 0.0), included(samples, 0.0);
  for (std::int32_t k = 0; k < b.ModeCount; ++k) {
    TZernikeCoefficient& z = result[k];
    z.N = b.ModeN[k];
    z.M = b.ModeM[k];
    z.Name = ZernikeName(z.N, z.M);
    const double* bk = b.Basis[k];
    // As the modes are orthonormal under the mean, each coefficient stands alone: no system of
    // equations is solved, and leaving a mode out of a map does not change the others.
    z.Coefficient = Dot(values.data(), bk, samples) * inv;
    z.Included = ZernikeModeIncluded(z.N, z.M, removals);
    // Its coefficient is still reported in the result.
    if (z.N == 0 && z.M == 0) continue;  // piston is in neither map
    for (std::int32_t s = 0; s < samples; ++s) all[s] += z.Coefficient * bk[s];
    if (z.Included)
      for (std::int32_t s = 0; s < samples; ++s) included[s] += z.Coefficient * bk[s];
  }

  // Writes the samples back into an image that is 0 outside the mask and measures them. The modes
  // summed are orthogonal to piston, so their mean is 0 up to rounding and the RMS about zero is
  // also the RMS about the mean. Coefficients of 3 and 4 alone give an RMS of 5.
  auto figures = [&](const std::vector<double>& v, TDoubleImage& image, double& r, double& p) {
    image = CreateImage(map.Width(), map.Height(), 0.0);
    double sq = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::int32_t s = 0; s < samples; ++s) {
      image[b.YIndex[s]][b.XIndex[s]] = v[s];
      sq += v[s] * v[s];
      lo = std::min(lo, v[s]);
      hi = std::max(hi, v[s]);
    }
    r = std::sqrt(sq * inv);
    p = samples > 0 ? hi - lo : 0.0;
  };
  figures(all, allModesMap, rms, pv);
  figures(included, includedMap, rmsIncluded, pvIncluded);
  coefficients = std::move(result);
}

// Adds the two second-order astigmatism terms in quadrature, which makes the result independent of
// the axis: 30 and 40 give 50. Modes marked as removed count as well. NaN tells that no such mode
// was fitted, as with an order below 2, which is different from an amplitude of 0.
double AstigmatismAmplitudeNm(const TZernikeCoefficientArray& coefficients) {
  double sq = 0.0;
  bool found = false;
  for (const TZernikeCoefficient& z : coefficients)
    if (z.N == 2 && std::abs(z.M) == 2) {
      sq += z.Coefficient * z.Coefficient;
      found = true;
    }
  return found ? std::sqrt(sq) : std::numeric_limits<double>::quiet_NaN();
}

double AstigmatismEdgeEllipticityPx(double astigmatismNm, double fRatio, double pixelUm) {
  // The negated comparisons also turn away NaN. As an example, 100 nm at F = 5 with 5 um pixels
  // gives 2 * 5 * 2 * 2.449 * 100 * 0.001 / 5, about 0.98 pixels.
  if (!(pixelUm > 0) || !(fRatio > 0) || std::isnan(astigmatismNm)) return std::numeric_limits<double>::quiet_NaN();
  // Transverse edge shift of the defocused disc: 2 F 2 sqrt(6) |a| (nm -> um).
  return 2 * fRatio * 2 * std::sqrt(6.0) * std::fabs(astigmatismNm) * 0.001 / pixelUm;
}
