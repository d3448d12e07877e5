#include "SmoothWavefrontDisplayUnit.h"

#include <algorithm>
#include <cmath>

#include "OrvoError.h"
#include "OrvoRound.h"

namespace {

bool SelectedFitsSOR(const TWavefrontResult& result) {
  return result.ModalMap.Width() > 0 && result.ModalMap.SameSize(result.SORMap);
}

// The result's terms and figures; the images are the resampling's to make.
TWavefrontResult WithoutImages(const TWavefrontResult& result) {
  TWavefrontResult out;
  out.Zernikes = result.Zernikes;
  out.RMS = result.RMS;
  out.PV = result.PV;
  out.RMSIncluded = result.RMSIncluded;
  out.PVIncluded = result.PVIncluded;
  return out;
}

}  // namespace

std::int32_t SmoothGridSize(std::int32_t clientWidth, std::int32_t clientHeight) {
  const std::int64_t side = std::min(std::max(clientWidth, 1), std::max(clientHeight, 1));
  return static_cast<std::int32_t>(std::max<std::int64_t>(512, 4 * side));
}

double PupilRadiusFromCentre(const TWavefrontResult& result) {
  const int w = result.SORMap.Width(), h = result.SORMap.Height();
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  double r = 0;
  for (int y = 0; y < result.Mask.Height(); ++y)
    for (int x = 0; x < result.Mask.Width(); ++x)
      if (result.Mask[y][x] != 0) r = std::max(r, std::hypot(x - cx, y - cy));
  return r;
}

double MaskedSample(const TDoubleImage& image, const TByteMask& mask, double x, double y) {
  const int w = image.Width(), h = image.Height();
  if (h == 0 || w == 0) return 0;
  auto inside = [&](int col, int row) {
    return row >= 0 && row < h && col >= 0 && col < w && row < mask.Height() && col < mask.Width() &&
           mask[row][col] != 0;
  };
  // A point far off the map (or NaN) has nothing to sample.
  if (!(std::fabs(x) < 1e9) || !(std::fabs(y) < 1e9)) return 0;
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0, fy = y - y0;
  double sum = 0, weights = 0;
  const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
  for (int k = 0; k < 4; ++k) {
    const int c = x0 + dx[k], r = y0 + dy[k];
    if (!inside(c, r)) continue;
    const double wgt = (dx[k] ? fx : 1 - fx) * (dy[k] ? fy : 1 - fy);
    sum += wgt * image[r][c];
    weights += wgt;
  }
  if (weights > 1e-12) return sum / weights;
  // The nearest pupil pixel on the smallest ring around the rounded point.
  const int cx = RoundHalfEvenInt(x), cy = RoundHalfEvenInt(y);
  const int maxRing = std::max(w, h);
  for (int ring = 1; ring <= maxRing; ++ring) {
    double best = INFINITY, value = 0;
    bool found = false;
    for (int row = std::max(cy - ring, 0); row <= std::min(cy + ring, h - 1); ++row)
      for (int col = std::max(cx - ring, 0); col <= std::min(cx + ring, w - 1); ++col) {
        if (std::abs(col - cx) != ring && std::abs(row - cy) != ring) continue;
        if (!inside(col, row)) continue;
        const double d = (col - x) * (col - x) + (row - y) * (row - y);
        if (d < best) {
          best = d;
          value = image[row][col];
          found = true;
        }
      }
    if (found) return value;
  }
  return 0;
}

TWavefrontResult ResampleResultToDisc(const TWavefrontResult& result, std::int32_t n, double pupilRadius,
                                      double obstruction) {
  const int w = result.SORMap.Width(), h = result.SORMap.Height();
  if (w < 2 || h < 2 || result.Mask.Height() == 0) return ResampleResultPlain(result, n);
  n = std::max(n, 2);
  TWavefrontResult out = WithoutImages(result);
  const bool selected = SelectedFitsSOR(result);
  out.SORMap = CreateImage(n, n, 0.0);
  if (selected) out.ModalMap = CreateImage(n, n, 0.0);
  out.Mask = TByteMask(n, n, 0);

  const double rp = pupilRadius <= 2 ? std::min(w, h) * 0.28 : pupilRadius;
  const double o = std::isnan(obstruction) ? obstruction : std::clamp(obstruction, 0.0, 1.0);
  const double o2 = o * o;  // NaN excludes nothing
  const double c = (n - 1) * 0.5, rd = 0.42 * (n - 1);
  const double mx = (w - 1) / 2.0, my = (h - 1) / 2.0;
  for (int i = 0; i < n; ++i) {
    const double v = (i - c) / rd;
    for (int j = 0; j < n; ++j) {
      const double u = (j - c) / rd;
      const double r2 = u * u + v * v;
      if (r2 > 1 || r2 < o2) continue;
      out.Mask[i][j] = 1;
      const double x = u * rp + mx, y = v * rp + my;
      out.SORMap[i][j] = MaskedSample(result.SORMap, result.Mask, x, y);
      if (selected) out.ModalMap[i][j] = MaskedSample(result.ModalMap, result.Mask, x, y);
    }
  }
  return out;
}

TWavefrontResult ResampleResultPlain(const TWavefrontResult& result, std::int32_t n) {
  TWavefrontResult out = WithoutImages(result);
  if (n <= 1) {
    int width = result.SORMap.Width();
    if (width == 0) width = result.ModalMap.Width();
    if (width == 0) width = result.Mask.Width();
    n = width >= 2 ? width : 256;
  }
  out.SORMap = result.SORMap.Empty() ? FilledImage(n, n, 0.0) : ResampleImageBilinear(result.SORMap, n, 0.0);
  if (SelectedFitsSOR(result)) out.ModalMap = ResampleImageBilinear(result.ModalMap, n, 0.0);
  if (result.Mask.Height() > 0) out.Mask = ResampleMaskNearest(result.Mask, n, 0);
  return out;
}

double InterpolateBilinear(const TDoubleImage& image, double x, double y, double fallback) {
  const int w = image.Width(), h = image.Height();
  if (w == 0 || h == 0) return fallback;
  if (std::isnan(x) || std::isnan(y)) return fallback;
  x = std::clamp(x, 0.0, static_cast<double>(w - 1));
  y = std::clamp(y, 0.0, static_cast<double>(h - 1));
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = x - x0, fy = y - y0;
  return (1 - fx) * (1 - fy) * image[y0][x0] + fx * (1 - fy) * image[y0][x1] + (1 - fx) * fy * image[y1][x0] +
         fx * fy * image[y1][x1];
}

TDoubleImage ResampleImageBilinear(const TDoubleImage& image, std::int32_t n, double fill) {
  n = std::max(n, 2);
  if (image.Empty()) return FilledImage(n, n, fill);
  const int w = image.Width(), h = image.Height();
  TDoubleImage out = CreateImage(n, n, 0.0);
  for (int i = 0; i < n; ++i) {
    const double y = static_cast<double>(static_cast<std::int64_t>(i) * (h - 1)) / (n - 1);
    for (int j = 0; j < n; ++j) {
      const double x = static_cast<double>(static_cast<std::int64_t>(j) * (w - 1)) / (n - 1);
      out[i][j] = InterpolateBilinear(image, x, y, fill);
    }
  }
  return out;
}

TByteMask ResampleMaskNearest(const TByteMask& mask, std::int32_t n, std::uint8_t fill) {
  n = std::max(n, 2);
  if (mask.Empty()) return TByteMask(n, n, fill);
  const int w = mask.Width(), h = mask.Height();
  TByteMask out(n, n, 0);
  for (int i = 0; i < n; ++i) {
    const int row = std::clamp(RoundHalfEvenInt(static_cast<double>(i) * (h - 1) / (n - 1)), 0, h - 1);
    for (int j = 0; j < n; ++j) {
      const int col = std::clamp(RoundHalfEvenInt(static_cast<double>(j) * (w - 1) / (n - 1)), 0, w - 1);
      out[i][j] = mask[row][col];
    }
  }
  return out;
}

TDoubleImage FilledImage(std::int32_t rows, std::int32_t columns, double value) {
  return CreateImage(std::max(columns, 0), std::max(rows, 0), value);
}

TRGB24Image DownsampleRGB24(const TRGB24Image& source, std::int32_t clientWidth, std::int32_t clientHeight) {
  const int cw = std::max(clientWidth, 1), ch = std::max(clientHeight, 1);
  const int bw = source.Width, bh = source.Height;
  if (bw % cw != 0 || bh % ch != 0) throw EOrvoError("Star display: non-integral supersampling ratio.");
  const int fx = bw / cw, fy = bh / ch;
  const std::uint32_t k = static_cast<std::uint32_t>(fx) * static_cast<std::uint32_t>(fy);
  TRGB24Image out = CreateRGB24Image(cw, ch);
  for (int y = 0; y < ch; ++y) {
    std::uint8_t* dst = RGB24Line(out, y);
    for (int x = 0; x < cw; ++x) {
      std::uint32_t sum[3] = {0, 0, 0};
      for (int sy = y * fy; sy < y * fy + fy; ++sy) {
        const std::uint8_t* src = RGB24Line(source, sy) + 3 * static_cast<std::size_t>(x) * fx;
        for (int sx = 0; sx < fx; ++sx)
          for (int b = 0; b < 3; ++b) sum[b] += src[3 * sx + b];
      }
      // The upper byte of the rounded 16-bit average.
      for (int b = 0; b < 3; ++b)
        dst[3 * x + b] = static_cast<std::uint8_t>(((static_cast<std::uint64_t>(sum[b]) * 257 + k / 2) / k) >> 8);
    }
  }
  return out;
}
