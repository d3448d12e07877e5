#include "OpticalAnalysisUnit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ComplexMathUnit.h"
#include "OrvoError.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "RoddierProfiler.h"
#include "RonchiForward.h"
#include "SmoothWavefrontDisplayUnit.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

bool InPupil(const TByteMask& mask, int row, int col) {
  return row < mask.Height() && col < mask.Width() && mask[row][col] != 0;
}

double EffectiveWavelength(double wavelengthNm) { return wavelengthNm <= 0 ? 555.0 : wavelengthNm; }

// Radius of the hole in the middle of a pupil of the given outer radius
// about (CX, CY), from the samples outside it (Inside(x, y) false) well
// inside the outer edge; 0 for a full disc.
template <class TInside>
double CentralHoleRadius(int width, int height, double cx, double cy, double outer, const TInside& inside) {
  const double limit = outer - 1.5;
  if (limit <= 0) return 0;
  std::int64_t hole = 0;
  const int y0 = std::max(0, static_cast<int>(std::floor(cy - limit))),
            y1 = std::min(height - 1, static_cast<int>(std::ceil(cy + limit)));
  const int x0 = std::max(0, static_cast<int>(std::floor(cx - limit))),
            x1 = std::min(width - 1, static_cast<int>(std::ceil(cx + limit)));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (!inside(x, y) && std::hypot(x - cx, y - cy) < limit) ++hole;
  return std::sqrt(static_cast<double>(hole) / M_PI);
}

}  // namespace

void ClearOpticalAnalysis(TOpticalAnalysisData& data) {
  data.PSF.Clear();
  data.Frequencies.clear();
  data.TheoreticalMTF.clear();
  data.MeasuredMTF.clear();
  data.GridSize = data.PupilWidth = data.PupilHeight = 0;
  data.Valid = false;
  data.CutOffCyclesPerMm = 0;
}

const TDoubleImage& OpticalAnalysisMap(const TWavefrontResult& result, bool useSelectedMap) {
  return DisplayedWavefrontMap(result, useSelectedMap);
}

std::int32_t PsfGridSize(std::int32_t largerSide) {
  const std::int32_t wanted = 8 * static_cast<std::int64_t>(largerSide) >= 512
                                  ? static_cast<std::int32_t>(std::min<std::int64_t>(8LL * largerSide, 1 << 30))
                                  : 512;
  return std::min(NextPowerOfTwo(wanted), kPsfMaxGrid);
}

namespace {

// The pupil function P = exp(i 2 pi map / lambda) inside the mask, 0 outside,
// on the map's W x H samples, with the pupil's sample count and bounds. The
// PSF and the MTF of one result share it.
struct TPupilFunction {
  int Width = 0, Height = 0;
  std::vector<std::uint8_t> In;
  std::vector<double> Re, Im;
  std::int64_t Count = 0;
  int X0 = 0, X1 = -1, Y0 = 0, Y1 = -1;
};

TPupilFunction BuildPupilFunction(const TDoubleImage& map, const TByteMask& mask, double lambda) {
  TPupilFunction p;
  const int w = map.Width(), h = map.Height();
  p.Width = w;
  p.Height = h;
  p.X0 = w;
  p.Y0 = h;
  const std::size_t size = static_cast<std::size_t>(w) * h;
  p.In.assign(size, 0);
  p.Re.assign(size, 0.0);
  p.Im.assign(size, 0.0);
  // A smaller mask ends the pupil.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!InPupil(mask, y, x)) continue;
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      p.In[i] = 1;
      ++p.Count;
      p.X0 = std::min(p.X0, x);
      p.X1 = std::max(p.X1, x);
      p.Y0 = std::min(p.Y0, y);
      p.Y1 = std::max(p.Y1, y);
      const double phi = 2 * M_PI * map[y][x] / lambda;
      p.Re[i] = std::cos(phi);
      p.Im[i] = std::sin(phi);
    }
  return p;
}

void MtfCurvesOfPupil(const TPupilFunction& pupil, TDoubleVector& frequencies, TDoubleVector& theoreticalMTF,
                      TDoubleVector& measuredMTF) {
  const int w = pupil.Width, h = pupil.Height;
  const std::int64_t p = pupil.Count;
  if (p == 0) throw EOrvoError("The pupil mask is empty.");
  const int d = std::max(pupil.Y1 - pupil.Y0, pupil.X1 - pupil.X0);
  if (d < 1) throw EOrvoError("The pupil mask is too small for MTF calculation.");

  frequencies.assign(101, 0.0);
  theoreticalMTF.assign(101, 0.0);
  measuredMTF.assign(101, 0.0);
  const std::vector<std::uint8_t>& in = pupil.In;
  const std::vector<double>& re = pupil.Re;
  const std::vector<double>& im = pupil.Im;

  // The obstruction from the hole in the middle of the pupil.
  const double outer = (d + 1) * 0.5;
  const double epsilon =
      std::min(CentralHoleRadius(w, h, (pupil.X0 + pupil.X1) * 0.5, (pupil.Y0 + pupil.Y1) * 0.5, outer,
                                 [&](int x, int y) { return in[static_cast<std::size_t>(y) * w + x] != 0; }) /
                   outer,
               0.95);

  // The aberration's share at a whole-pixel shift: |sum of P conj P| over
  // the pair count, mean of the x and y cuts; NaN without a pair. Whole-pixel
  // shifts alone would make both curves steps and kinks of the pixel grid.
  std::vector<double> share(static_cast<std::size_t>(d) + 2, -1.0);
  auto shareAt = [&](int s) {
    double& cached = share[static_cast<std::size_t>(s)];
    if (cached >= 0 || std::isnan(cached)) return cached;
    double cx = 0, cy = 0, axRe = 0, axIm = 0, ayRe = 0, ayIm = 0;
    if (s < w)
      for (int y = 0; y < h; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * w;
        for (int x = 0; x + s < w; ++x) {
          const std::size_t a = row + x, b = a + s;
          if (!in[a] || !in[b]) continue;
          cx += 1;
          axRe += re[a] * re[b] + im[a] * im[b];
          axIm += im[a] * re[b] - re[a] * im[b];
        }
      }
    if (s < h)
      for (int y = 0; y + s < h; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * w, next = row + static_cast<std::size_t>(s) * w;
        for (int x = 0; x < w; ++x) {
          const std::size_t a = row + x, b = next + x;
          if (!in[a] || !in[b]) continue;
          cy += 1;
          ayRe += re[a] * re[b] + im[a] * im[b];
          ayIm += im[a] * re[b] - re[a] * im[b];
        }
      }
    const double pairs = cx + cy;
    cached = pairs > 0 ? std::clamp((std::hypot(axRe, axIm) + std::hypot(ayRe, ayIm)) / pairs, 0.0, 1.0)
                       : std::numeric_limits<double>::quiet_NaN();
    return cached;
  };
  for (int k = 0; k <= 100; ++k) {
    const float f = static_cast<float>(k) / 100.0f;
    frequencies[k] = f;
    const double theory = AnnularPupilMtf(f, epsilon);
    const double shift = d * static_cast<double>(f);
    const int s0 = static_cast<int>(std::floor(shift));
    const double t = shift - s0;
    double r0 = shareAt(s0);
    double r1 = t > 0 && s0 + 1 <= d ? shareAt(s0 + 1) : r0;
    if (std::isnan(r1)) r1 = r0;
    if (std::isnan(r0)) r0 = r1;
    const double ratio = (1 - t) * r0 + t * r1;
    theoreticalMTF[k] = theory;
    measuredMTF[k] = std::isnan(ratio) ? 0.0 : std::clamp(theory * ratio, 0.0, 1.0);
  }
  theoreticalMTF[0] = measuredMTF[0] = 1;
}

}  // namespace

TOpticalAnalysisData CalculatePSFAndMTF(const TWavefrontResult& result, bool useSelectedMap, double wavelengthNm,
                                        double apertureMm, double focalLengthMm) {
  TOpticalAnalysisData data;
  TPupilFunction pupil;
  {
    TProfileScope psfPhase(ppPSF);
    const TDoubleImage& map = OpticalAnalysisMap(result, useSelectedMap);
    const int w = map.Width(), h = map.Height();
    if (w < 2 || h < 2) throw EOrvoError("The wavefront for PSF is unavailable.");
    // A larger map would not fit the capped grid (negative offsets).
    if (w > kPsfMaxGrid || h > kPsfMaxGrid)
      throw EOrvoError("The wavefront for PSF is larger than 2048 × 2048 samples.");
    const double lambda = EffectiveWavelength(wavelengthNm);
    const int n = PsfGridSize(std::max(w, h));
    pupil = BuildPupilFunction(map, result.Mask, lambda);

    // The zero-padded pupil is the band of rows oy .. oy + H - 1 of the
    // N x N grid; the FFT service transforms it without a grid of N x N and
    // hands the result over by blocks of columns, each moved into the PSF
    // with the zero frequency at (N/2, N/2).
    TDoubleImage psf = CreateImage(n, n, 0.0);
    {
      const int ox = (n - w) / 2, oy = (n - h) / 2;
      TComplexImage band = CreateComplexImage(n, h);
      for (int y = 0; y < h; ++y) {
        TComplexSample* row = band[y] + ox;
        const std::size_t at = static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x)
          if (pupil.In[at + x]) row[x] = {pupil.Re[at + x], pupil.Im[at + x]};
      }
      const int half = n / 2;
      TProfileScope fftPhase(ppFFT);
      // Blocks may come from a few threads at once: each call its own columns.
      FFT2DForwardRowBand(band, n, oy, [&](int firstColumn, int columns, const TComplexSample* block) {
        std::vector<int> columnOf(static_cast<std::size_t>(columns));
        for (int k = 0; k < columns; ++k) columnOf[k] = (firstColumn + k + half) % n;
        for (int r = 0; r < n; ++r) {
          const TComplexSample* src = block + static_cast<std::size_t>(r) * columns;
          double* dst = psf[(r + half) % n];
          for (int k = 0; k < columns; ++k) dst[columnOf[k]] = src[k].Re * src[k].Re + src[k].Im * src[k].Im;
        }
      });
      ProfileNoteFFT(n);
    }
    double peak = 0;
    for (const double v : psf)
      if (v > peak) peak = v;
    if (peak > 0)
      for (double& v : psf) v /= peak;
    data.PSF = std::move(psf);
    data.GridSize = n;
    data.PupilWidth = w;
    data.PupilHeight = h;
  }
  {
    TProfileScope mtfPhase(ppMTF);
    data.Frequencies.clear();
    data.TheoreticalMTF.clear();
    data.MeasuredMTF.clear();
    MtfCurvesOfPupil(pupil, data.Frequencies, data.TheoreticalMTF, data.MeasuredMTF);
  }
  data.CutOffCyclesPerMm = MtfCutOffCyclesPerMm(apertureMm, focalLengthMm, EffectiveWavelength(wavelengthNm));
  data.Valid = true;
  return data;
}

double AnnularPupilMtf(double nu, double epsilon) {
  if (!(nu < 1)) return nu >= 1 ? 0.0 : nu;  // NaN passes
  if (nu <= 0) return 1;
  // Overlap of two discs of diameter 1 at the distance X, over the disc's area.
  auto discs = [](double x) { return x >= 1 ? 0.0 : (2 / M_PI) * (std::acos(x) - x * std::sqrt(1 - x * x)); };
  const double e = std::clamp(epsilon, 0.0, 0.99);
  if (e < 1e-9) return discs(nu);
  const double e2 = e * e;
  const double a = discs(nu);
  const double b = nu < e ? e2 * discs(nu / e) : 0.0;
  double c = 0;
  if (nu <= (1 - e) / 2) {
    c = -2 * e2;
  } else if (nu < (1 + e) / 2) {
    const double phi = std::acos(std::clamp((1 + e2 - 4 * nu * nu) / (2 * e), -1.0, 1.0));
    c = -2 * e2 + (2 / M_PI) * e * std::sin(phi) + ((1 + e2) / M_PI) * phi -
        (2 * (1 - e2) / M_PI) * std::atan((1 + e) / (1 - e) * std::tan(phi / 2));
  }
  return std::clamp((a + b + c) / (1 - e2), 0.0, 1.0);
}

double MtfCutOffCyclesPerMm(double apertureMm, double focalLengthMm, double wavelengthNm) {
  if (!(apertureMm > 0) || !(focalLengthMm > 0) || !(wavelengthNm > 0) || !std::isfinite(apertureMm) ||
      !std::isfinite(focalLengthMm) || !std::isfinite(wavelengthNm))
    return std::numeric_limits<double>::quiet_NaN();
  return apertureMm / (wavelengthNm * 1e-6 * focalLengthMm);
}

std::string MtfFrequencyAxisTitle(double cutOffCyclesPerMm) {
  if (!std::isfinite(cutOffCyclesPerMm)) return "Spatial frequency, normalized to the cut-off frequency D/(lambda f)";
  return Format("Spatial frequency, normalized to the cut-off frequency D/(lambda f) = %.0f cycles/mm",
                cutOffCyclesPerMm);
}

void ComputeMtfCurves(const TWavefrontResult& result, bool useSelectedMap, double wavelengthNm,
                      TDoubleVector& frequencies, TDoubleVector& theoreticalMTF, TDoubleVector& measuredMTF) {
  const TDoubleImage& map = OpticalAnalysisMap(result, useSelectedMap);
  if (map.Width() < 1 || map.Height() < 1) throw EOrvoError("The wavefront for MTF is unavailable.");
  MtfCurvesOfPupil(BuildPupilFunction(map, result.Mask, EffectiveWavelength(wavelengthNm)), frequencies,
                   theoreticalMTF, measuredMTF);
}

bool PsfCropWindow(const TDoubleImage& psf, std::int32_t zoom, std::int32_t& x0, std::int32_t& y0,
                   std::int32_t& side) {
  x0 = y0 = side = 0;
  const int w = psf.Width();
  if (w <= 0 || psf.Height() != w) return false;
  zoom = std::clamp(zoom, 1, 16);
  side = RoundHalfEvenInt(384.0 / zoom);
  side = std::max(side, 48);
  side = std::min(side, w);
  if (side % 2 != 0) --side;
  side = std::max(side, 2);
  x0 = y0 = (w - side) / 2;
  return true;
}

bool ComposeGrayImageWindow(const TDoubleImage& data, std::int32_t x0, std::int32_t y0, std::int32_t w,
                            std::int32_t h, std::int32_t clientWidth, std::int32_t clientHeight, bool logScale,
                            TRGB24Image& image) {
  if (w <= 0 || h <= 0 || data.Empty()) return false;
  // Keep the window inside the data.
  x0 = std::clamp(x0, 0, data.Width() - 1);
  y0 = std::clamp(y0, 0, data.Height() - 1);
  w = std::min(w, data.Width() - x0);
  h = std::min(h, data.Height() - y0);
  auto value = [&](int row, int col) {
    const double v = data[row][col];
    return logScale ? std::log1p(v < 0 ? 0.0 : v) : v;
  };
  double lo = kInf, hi = -kInf;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const double v = value(y, x);
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;
  const int cw = std::max(clientWidth, 1), ch = std::max(clientHeight, 1);
  std::vector<int> columns(static_cast<std::size_t>(cw));
  for (int j = 0; j < cw; ++j) columns[j] = x0 + RoundHalfEvenInt((w - 1) * static_cast<double>(j) / std::max(1, cw - 1));
  image = CreateRGB24Image(cw, ch);
  const double span = hi - lo;
  for (int i = 0; i < ch; ++i) {
    const int row = y0 + RoundHalfEvenInt((h - 1) * static_cast<double>(i) / std::max(1, ch - 1));
    std::uint8_t* line = RGB24Line(image, i);
    for (int j = 0; j < cw; ++j) {
      // NaN samples (or a range without a finite end) are black.
      const double t = (value(row, columns[j]) - lo) / span;
      PutGray24(line, j, std::isfinite(t) ? GrayByte(255 * std::clamp(t, 0.0, 1.0)) : 0);
    }
  }
  return true;
}

bool ComposeRonchigramImage(const TWavefrontResult& result, bool useSelectedMap, double apertureMm,
                            double focalLengthMm, double defocusMm, std::int32_t linesPerMm, std::int32_t clientWidth,
                            std::int32_t clientHeight, TRGB24Image& image) {
  const TDoubleImage& map = OpticalAnalysisMap(result, useSelectedMap);
  if (map.Width() == 0 || map.Height() == 0) return false;
  const std::int32_t density = std::max(linesPerMm, 1);
  if (focalLengthMm <= 0) throw EOrvoError("Focal length must be greater than zero for the Ronchigram.");
  TRonchiOptics optics = DefaultRonchiOptics();
  optics.ApertureMm = apertureMm < 1 ? 1 : apertureMm;
  optics.FocalLengthMm = focalLengthMm;
  optics.Obstruction = 0;
  optics.PassMode = rpmSinglePass;
  TRonchiGrating grating = DefaultRonchiGrating();
  grating.LinesPerMm = density;
  grating.RotationDeg = 0;
  // Written out so that a NaN focal length gives NaN, not an undefined clamp.
  const double limit = 0.99 * focalLengthMm;
  grating.DistanceMm = defocusMm > limit ? limit : defocusMm < -limit ? -limit : defocusMm;
  grating.OffsetMm = 0;
  grating.Profile = rpSquare;
  grating.Softness = 0.06;
  TDoubleImage intensity;
  std::string problem;
  if (!RonchigramFromWavefrontMap(optics, grating, map, result.Mask, intensity, problem)) return false;

  const int cw = std::max(clientWidth, 1), ch = std::max(clientHeight, 1);
  const int iw = intensity.Width(), ih = intensity.Height();
  // The picture is many times finer than the map: the bands are sampled
  // bilinearly and the pupil's edges are drawn as the circles the mask
  // stands for, each pixel by the share of it that lies inside, so the edge
  // shows neither the map's pixels nor a jagged polygon.
  double cx = 0, cy = 0, outer = 0;
  RonchiMaskPupil(result.Mask, cx, cy, outer);
  const double inner = CentralHoleRadius(result.Mask.Width(), result.Mask.Height(), cx, cy, outer,
                                         [&](int x, int y) { return result.Mask[y][x] != 0; });
  const double sx = (iw - 1) / static_cast<double>(std::max(1, cw - 1));
  const double sy = (ih - 1) / static_cast<double>(std::max(1, ch - 1));
  const double pixel = std::max({sx, sy, 1e-9});
  image = CreateRGB24Image(cw, ch);
  for (int j = 0; j < ch; ++j) {
    const double y = j * sy;
    std::uint8_t* line = RGB24Line(image, j);
    for (int i = 0; i < cw; ++i) {
      const double x = i * sx;
      const double r = std::hypot(x - cx, y - cy);
      double cover = std::clamp((outer - r) / pixel + 0.5, 0.0, 1.0);
      if (inner > 0) cover *= std::clamp((r - inner) / pixel + 0.5, 0.0, 1.0);
      if (cover <= 0) continue;  // black
      const double v = MaskedSample(intensity, result.Mask, x, y);
      PutGray24(line, i, std::isnan(v) ? 0 : GrayByte(255 * std::clamp(v, 0.0, 1.0) * cover));
    }
  }
  return true;
}
