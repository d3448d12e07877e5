#pragma once
// Annular Zernike fit: the circle polynomials (ANSI/OSA order and
// normalisation) sampled on the mask pixels and orthonormalised over the mask
// by modified Gram-Schmidt, which gives the annular modes of exactly this
// mask (cf. Mahajan (1981) annular Zernikes). Coefficients are projections,
// so each is the RMS its mode contributes over the mask.
#include <cstdint>
#include <memory>
#include <string>

#include "ImageTypes.h"
#include "RoddierCore.h"

enum TZernikeBasisStatus { zbsOk, zbsTooFewSamples, zbsSingular };

struct TZernikeBasisContext {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t SampleCount = 0;
  std::int32_t ModeCount = 0;
  double CenterX = 0.0;  // (Width - 1) / 2: the origin of the polynomials
  double CenterY = 0.0;
  double RadiusPx = 0.0;  // largest distance of a mask pixel: rho = 1 there
  TIntArray XIndex;       // column and row of each sample, row-major
  TIntArray YIndex;
  TIntArray ModeN;
  TIntArray ModeM;
  TDoubleMatrix Basis;  // Basis[mode][sample], orthonormal: mean of Basis[j] Basis[k] = delta
};

// A basis handed out by the cache; the cache and every caller share it, and
// an eviction never frees it under a caller.
using TZernikeBasisRef = std::shared_ptr<const TZernikeBasisContext>;

std::int32_t ZernikeModeCount(std::int32_t order);
// Modes in the order (0,0), (1,-1), (1,1), (2,-2), (2,0), (2,2), ...
void BuildZernikeModeList(std::int32_t order, TIntArray& modeN, TIntArray& modeM, std::int32_t& count);

double Factorial(std::int32_t k);
// R(n, m)(rho) by the Jacobi recurrence: R = (-1)^k rho^m P_k^(m,0)(1 - 2 rho^2).
double RadialZernikeJacobi(std::int32_t n, std::int32_t m, double rho);
// R(n, m)(rho): the explicit sum up to n = 12, the recurrence above.
double RadialZernike(std::int32_t n, std::int32_t m, double rho);
double CircleZernike(std::int32_t n, std::int32_t m, double rho, double theta);
std::string ZernikeName(std::int32_t n, std::int32_t m);

// The mode groups left out of the map of included modes: tilt (n = 1),
// defocus Z(2,0), coma Z(3,+-1), astigmatism Z(2,+-2), spherical Z(4,0).
struct TModeRemovals {
  bool Tilt = false;
  bool Defocus = false;
  bool Coma = false;
  bool Astigmatism = false;
  bool Spherical = false;
};

// The removal choices of an options record with the five Remove... flags,
// and the flags of such a record set from them.
template <class TOptions>
TModeRemovals ModeRemovalsOf(const TOptions& o) {
  return {o.RemoveTilt, o.RemoveDefocus, o.RemoveComa, o.RemoveAstigmatism, o.RemoveSpherical};
}
template <class TOptions>
void SetModeRemovals(TOptions& o, const TModeRemovals& r) {
  o.RemoveTilt = r.Tilt;
  o.RemoveDefocus = r.Defocus;
  o.RemoveComa = r.Coma;
  o.RemoveAstigmatism = r.Astigmatism;
  o.RemoveSpherical = r.Spherical;
}

// Whether a mode enters the map of included modes under the removal choices
// (piston never does).
bool ZernikeModeIncluded(std::int32_t n, std::int32_t m, const TModeRemovals& removals);

// Empty when the basis fits in 1 GiB, else the message to show.
std::string ZernikeBasisSizeProblem(std::int32_t modeCount, std::int64_t sampleCount, const std::string& caption);

std::uint64_t HashMask(const TByteMask& mask);  // FNV-1a over the zero / non-zero pattern
bool MasksEqual(const TByteMask& a, const TByteMask& b);

// Builds the basis (raises the size message); status and failing mode (-1
// when none) tell why a basis could not be built.
TZernikeBasisStatus BuildZernikeBasis(std::int32_t width, std::int32_t height, const TByteMask& mask,
                                      const TIntArray& modeN, const TIntArray& modeM, TZernikeBasisContext& context,
                                      std::int32_t& failingMode);

// The basis from the two-slot cache (the least recently used slot gives way),
// or built. Safe to call from several threads.
TZernikeBasisStatus AcquireZernikeBasis(std::int32_t width, std::int32_t height, const TByteMask& mask,
                                        const TIntArray& modeN, const TIntArray& modeM, TZernikeBasisRef& context,
                                        std::int32_t& failingMode);
void ClearZernikeBasisCache();

// Columns and rows of the mask pixels in row-major order, from the cache when
// it holds this mask.
void GetMaskPixelList(const TByteMask& mask, TIntArray& columns, TIntArray& rows);

// Fits the map up to radial order Order: the coefficients with their
// Included flags, the map of all modes but piston, the map of the included
// modes, and RMS / PV of both over the mask. Raises "The pupil mask does not
// contain enough samples for the Zernike fit.", "Singular annular Zernike
// mode." or the size message.
void FitAnnularZernikes(const TDoubleImage& map, const TByteMask& mask, std::int32_t order,
                        const TModeRemovals& removals, TZernikeCoefficientArray& coefficients,
                        TDoubleImage& allModesMap, TDoubleImage& includedMap, double& rms, double& pv,
                        double& rmsIncluded, double& pvIncluded);

// sqrt of the summed squares of the (2, +-2) coefficients; NaN without them.
double AstigmatismAmplitudeNm(const TZernikeCoefficientArray& coefficients);
// Edge ellipticity of the defocused disc in px that this astigmatism causes.
double AstigmatismEdgeEllipticityPx(double astigmatismNm, double fRatio, double pixelUm);
