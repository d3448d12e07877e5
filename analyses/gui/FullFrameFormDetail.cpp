// The detail of one solved star (smooth wavefront and interferogram, its
// figures) and the MTF profile across the field.
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <vector>

#include "FullFrameFormUnit.h"
#include "GuiLayout.h"
#include "InterferogramUnit.h"
#include "OrvoImage.h"
#include "OrvoText.h"
#include "ResultsUnit.h"
#include "SmoothWavefrontDisplayUnitDraw.h"

namespace {

// Solved stars are turned into two displays: the pictures and figures of one chosen star, and
// three MTF curves against horizontal field position. For the curves, stars at nearly equal X are
// first merged into points in ascending X, and a monotone cubic is then sampled between the first
// and the last point. That order matters, because the interpolation finds its interval by
// bisection. The star detail takes its data from Stars and keeps the shown index in CurrentStar,
// which is -1 when nothing is shown. Stars with a status other than ffsSolved appear in neither
// display.
constexpr double kTiny = 1e-12;
// Stands in when the instrument's wavelength is zero or negative, since the figures in waves
// divide by it.
constexpr double kFallbackWavelengthNm = 555.0;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Tangents of the monotone piecewise cubic Hermite interpolant, Fritsch &
// Carlson (1980), SIAM J. Numer. Anal. 17, 238: the mean of the neighbouring
// secants, 0 at a local extremum or beside a flat interval, and scaled into
// the circle alpha^2 + beta^2 <= 9 on every interval, so that each piece is
// monotone and never leaves the range of its two end values.
std::vector<double> MonotoneTangents(const std::vector<double>& x, const std::vector<double>& y) {
  // Needs at least two points: with none, n - 1 would wrap round to a huge size, and with one, d[n
  // - 2] would lie outside the array. ProfileValue answers those cases before it calls this.
  const std::size_t n = x.size();
  std::vector<double> d(n - 1), m(n, 0.0);
  for (std::size_t k = 0; k + 1 < n; ++k) {
    const double h = x[k + 1] - x[k];
    // A step no wider than kTiny counts as flat, so nothing is divided by almost zero.
    d[k] = h > kTiny ? (y[k + 1] - y[k]) / h : 0.0;
  }
  // An end point has a single neighbouring secant and takes it unchanged.
  m[0] = d[0];
  m[n - 1] = d[n - 2];
  // The product is positive only when both secants have the same sign, so one test catches peaks,
  // dips and flat neighbours. Secants 1 and 3 give the tangent 2; secants 1 and -3 give 0.
  for (std::size_t k = 1; k + 1 < n; ++k) m[k] = d[k - 1] * d[k] > 0 ? (d[k - 1] + d[k]) / 2 : 0.0;
  for (std::size_t k = 0; k + 1 < n; ++k) {
    // Must come before the divisions by d[k] below. Zero tangents at both ends hold the piece
    // level.
    if (d[k] == 0.0) {
      m[k] = m[k + 1] = 0.0;
      continue;
    }
    const double a = m[k] / d[k], b = m[k + 1] / d[k];
    const double r = a * a + b * b;
    if (r > 9.0) {
      // Secants 7, 1 and 5 give the middle interval a = 4 and b = 3, so r = 25 and t = 0.6; the
      // tangents become 2.4 and 1.8 secants, whose squares add up to 9. Scaling only shrinks a
      // tangent, so the interval before, which shares m[k], stays within its own circle.
      const double t = 3.0 / std::sqrt(r);
      m[k] = t * a * d[k];
      m[k + 1] = t * b * d[k];
    }
  }
  return m;
}

// Interval of x by bisection: x[lo] <= v <= x[lo + 1].
std::size_t Interval(const std::vector<double>& x, double v) {
  // Expects at least two ascending values with v between the first and the last. For x = -0.5, 0,
  // 0.4, 0.9 and v = 0.5, lo moves from 0 to 1 to 2 and the answer is 2. A v equal to an inner
  // point gets the interval that starts there.
  std::size_t lo = 0, hi = x.size() - 1;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (x[mid] > v) hi = mid;
    else lo = mid;
  }
  return lo;
}

}  // namespace

// Sorts indices instead of values, so that each x keeps its y, then walks the sorted stars and
// turns every run of close X into one point with mean X, mean value and the range of the values.
// Entries beyond the shorter of the two lists are ignored; empty input gives no points.
std::vector<TFullFrameProfilePoint> TFullFrameForm::MergeProfilePoints(const std::vector<double>& x,
                                                                       const std::vector<double>& y,
                                                                       double tolerance) {
  const std::size_t n = std::min(x.size(), y.size());
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  std::vector<TFullFrameProfilePoint> points;
  for (std::size_t i = 0; i < n;) {
    const double first = x[order[i]];
    TFullFrameProfilePoint p;
    p.Low = p.High = y[order[i]];
    double sx = 0, sy = 0;
    // Distance is measured from the first star of the run, not from the previous one, so a chain
    // of close stars cannot grow wider than the tolerance. With 0.05, the positions 0.10, 0.13 and
    // 0.16 give a point at 0.115 from two stars and another at 0.16. The tolerance must not be
    // negative: the first star has to pass its own test, or i would stand still and Count would
    // not reach 1.
    for (; i < n && x[order[i]] - first <= tolerance; ++i) {
      const double v = y[order[i]];
      sx += x[order[i]];
      sy += v;
      p.Low = std::min(p.Low, v);
      p.High = std::max(p.High, v);
      ++p.Count;
    }
    p.X = sx / p.Count;
    p.Value = sy / p.Count;
    points.push_back(p);
  }
  return points;
}

// Evaluates the curve at v for x in ascending order. Outside the measured range it holds the end
// value instead of extrapolating; one point gives a constant and no points give 0. Tangents are
// worked out again from the whole list on every call, which suits short lists like those of the
// profile.
double TFullFrameForm::ProfileValue(const std::vector<double>& x, const std::vector<double>& y, double v) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n == 0) return 0.0;
  if (n == 1 || v <= x[0]) return y[0];
  if (v >= x[n - 1]) return y[n - 1];
  const std::vector<double> xs(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<double> ys(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
  const std::vector<double> m = MonotoneTangents(xs, ys);
  const std::size_t k = Interval(xs, v);
  const double h = xs[k + 1] - xs[k];
  // Two points at practically the same x have no usable width to divide by, so the left value
  // stands for both.
  if (h < kTiny) return ys[k];
  // Cubic Hermite basis on the interval.
  const double t = (v - xs[k]) / h, t2 = t * t, t3 = t2 * t;
  // Tangents are slopes per unit of x, hence the factor h on their terms. At t = 0.5 the weights
  // are 1/2 for both values and h/8 and -h/8 for the tangents, so values 0.2 and 0.6 with equal
  // tangents give 0.4.
  const double value = (2 * t3 - 3 * t2 + 1) * ys[k] + (t3 - 2 * t2 + t) * h * m[k] + (-2 * t3 + 3 * t2) * ys[k + 1] +
                       (t3 - t2) * h * m[k + 1];
  // Rounding must not carry it past its ends either.
  return std::clamp(value, std::min(ys[k], ys[k + 1]), std::max(ys[k], ys[k + 1]));
}

// Takes a zero-based index into Stars. An index out of range or a star that is not solved clears
// the panel instead, so callers may pass the -1 of SolvedRowToStarIndex. The star map is redrawn
// at the end, after CurrentStar has changed.
void TFullFrameForm::ShowStarDetail(int starIndex) {
  if (starIndex < 0 || starIndex >= static_cast<int>(Stars.size()) || Stars[starIndex].Status != ffsSolved) {
    ClearStarDetail();
    return;
  }
  CurrentStar = starIndex;
  const TFullFrameStar& star = Stars[starIndex];
  const TWavefrontResult result = star.Wavefront;
  // Four times the longest side of either picture control, but at least 512: a longest side of 200
  // gives 800, one of 100 gives 512. Both views get the same size.
  const int size = std::max({512, 4 * std::max(ImageStarWavefront->width(), ImageStarWavefront->height()),
                             4 * std::max(ImageStarInterferogram->width(), ImageStarInterferogram->height())});
  const double radius = star.Registration.IntraRadius;
  DrawSmoothView(result, ImageStarWavefront, true, false, DefaultInterferogramOptions(), Obstruction, size, radius);
  const double lambda = Instrument.WavelengthNm > 0 ? Instrument.WavelengthNm : kFallbackWavelengthNm;
  // The simulation refuses a wavelength of 0: the figures' fallback serves
  // the fringes too.
  TInterferogramOptions options = DefaultInterferogramOptions();
  options.WavelengthNm = lambda;
  options.DoublePass = Options.AutoCollimation;
  DrawSmoothView(result, ImageStarInterferogram, true, true, options, Obstruction, size, radius);

  double rms = 0, pv = 0;
  CalculateDisplayedWavefrontMetrics(star.Wavefront, true, rms, pv);
  // The same lambda serves the fringes, the Strehl ratio and the figures in waves, so that they
  // agree. At 555 nm an RMS of 27.75 nm reads 0.050 lambda.
  const double strehl = StrehlFromRMS(rms, lambda);
  LabelStarTitle->setText(Q(Format("Selected field star #%d", starIndex + 1)));
  LabelStarRMS->setText(Q(Format("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / lambda)));
  LabelStarPV->setText(Q(Format("PV of displayed modes: %.3f nm (%.3f lambda)", pv, pv / lambda)));
  LabelStarStrehl->setText(Q(Format("Strehl ratio (SR): %.3f", strehl)));
  LabelStarField->setText(Q(Format("Field position: X = %.4f, Y = %.4f, r = %.4f", NormalizedFieldX(star),
                                   NormalizedFieldY(star), star.FieldRadius)));
  LabelStarMTF->setText(
      Q(Format("MTF: 10 lp/mm = %.3f, 20 lp/mm = %.3f, 40 lp/mm = %.3f", star.MTF10, star.MTF20, star.MTF40)));
  LayoutStarStats();
  DrawStarMap();
}

// Leaves the star map as it is. Callers that need the map to follow, such as ToggleStar, call
// DrawStarMap afterwards.
void TFullFrameForm::ClearStarDetail() {
  CurrentStar = -1;
  ImageStarWavefront->ClearPicture();
  ImageStarInterferogram->ClearPicture();
  LabelStarTitle->setText(QStringLiteral("Selected field star: none"));
  LabelStarRMS->setText(QStringLiteral("RMS of displayed modes:"));
  LabelStarPV->setText(QStringLiteral("PV of displayed modes:"));
  LabelStarStrehl->setText(QStringLiteral("Strehl ratio (SR):"));
  LabelStarField->setText(QStringLiteral("Field position:"));
  LabelStarMTF->setText(QStringLiteral("MTF:"));
  LayoutStarStats();
}

// Paints into an image in memory from back to front: grid, frame, labels, curves, points, legend.
// Without solved stars the empty axes still appear.
void TFullFrameForm::DrawProfile() {
  const int left = ScalePx(72), right = ScalePx(24), top = ScalePx(30), bottom = ScalePx(56);
  const int W = std::max(ImageProfile->width(), 1), H = std::max(ImageProfile->height(), 1);
  // The floor keeps the plot area positive when the control is smaller than its margins. At a
  // scale of 1, a width of 600 leaves 600 - 72 - 24 = 504 for pw.
  const int pw = std::max(ScalePx(20), W - left - right), ph = std::max(ScalePx(20), H - top - bottom);
  // Field X from -1 to 1 spans the plot width. With left = 72 and pw = 504, X = 0 falls on pixel
  // 324 and X = 1 on 576.
  const auto mapX = [&](double x) { return left + static_cast<int>(std::lround(pw * (x + 1) / 2)); };
  const auto mapY = [&](double y) {
    // Pixel rows grow downwards, so the height is subtracted from the bottom edge. Values outside
    // 0 to 1 are drawn on the frame.
    return top + ph - static_cast<int>(std::lround(ph * std::clamp(y, 0.0, 1.0)));
  };

  std::vector<double> fieldX, mtf[3];
  for (const TFullFrameStar& star : Stars) {
    if (star.Status != ffsSolved) continue;
    fieldX.push_back(NormalizedFieldX(star));
    mtf[0].push_back(star.MTF10);
    mtf[1].push_back(star.MTF20);
    mtf[2].push_back(star.MTF40);
  }
  std::vector<TFullFrameProfilePoint> series[3];
  std::vector<double> xs[3], ys[3];
  bool merged = false;
  for (int s = 0; s < 3; ++s) {
    // Grouping depends on X alone, so the three series have the same positions and star counts and
    // differ only in their values.
    series[s] = MergeProfilePoints(fieldX, mtf[s], ProfileMergeTolerance);
    for (const TFullFrameProfilePoint& p : series[s]) {
      xs[s].push_back(p.X);
      ys[s].push_back(p.Value);
      merged = merged || p.Count > 1;
    }
  }

  QImage bitmap(W, H, QImage::Format_RGB888);
  bitmap.fill(Qt::white);
  QPainter painter(&bitmap);
  painter.setPen(QColor(192, 192, 192));
  for (int k = 0; k <= 10; ++k) {
    const int gx = left + k * pw / 10, gy = top + k * ph / 10;
    painter.drawLine(gx, top, gx, top + ph);
    painter.drawLine(left, gy, left + pw, gy);
  }
  painter.setPen(Qt::black);
  const int zero = mapX(0.0);
  // Dashes of four pixels with gaps of four mark the middle of the field.
  for (int y = top; y < top + ph; ++y)
    if (((y - top) / 4) % 2 == 0) painter.drawPoint(zero, y);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(left, top, pw, ph);

  QFont font = painter.font();
  font.setPointSize(8);
  painter.setFont(font);
  QFontMetrics metrics(font);
  for (int k = 0; k <= 10; ++k) {
    // The labels run from -1.0 at k = 0 through 0.0 at k = 5 to 1.0 at k = 10. QPainter places
    // text by its baseline, so the ascent is added to the top edge wanted.
    painter.drawText(QPoint(left + k * pw / 10 - ScalePx(14), top + ph + ScalePx(6) + metrics.ascent()),
                     Q(FormatFloat("0.0", k * 0.2 - 1)));
    const QString label = Q(FormatFloat("0.0", k / 10.0));
    const int y = top + ph - metrics.height() / 2 - k * ph / 10;
    painter.drawText(QPoint(left - ScalePx(8) - metrics.horizontalAdvance(label), y + metrics.ascent()), label);
  }
  font.setPointSize(10);
  painter.setFont(font);
  metrics = QFontMetrics(font);
  const QString xTitle = QStringLiteral("Field position X"), yTitle = QStringLiteral("MTF contrast");
  painter.drawText(QPoint(left + (pw - metrics.horizontalAdvance(xTitle)) / 2, H - 4 - metrics.height() + metrics.ascent()),
                   xTitle);
  painter.drawText(QPoint(left, std::max(0, top - 4 - metrics.height()) + metrics.ascent()), yTitle);

  const QColor colours[3] = {QColor(255, 0, 0), QColor(0, 128, 0), QColor(0, 0, 255)};
  painter.setRenderHint(QPainter::Antialiasing, true);
  // The curve runs only between the measured points.
  for (int s = 0; s < 3; ++s) {
    // A single point has no curve; only its marker is drawn further down.
    if (xs[s].size() < 2) continue;
    painter.setPen(QPen(colours[s], 2));
    const double x0 = xs[s].front(), x1 = xs[s].back();
    QPoint last;
    // The 241 samples are joined by 240 short lines; the first sample only sets the start. Should
    // rounding carry the last x past the end, ProfileValue returns the end value.
    for (int i = 0; i <= 240; ++i) {
      const double x = x0 + (x1 - x0) * i / 240.0;
      const QPoint p(mapX(x), mapY(ProfileValue(xs[s], ys[s], x)));
      if (i > 0) painter.drawLine(last, p);
      last = p;
    }
  }
  // Each point at the mean of its stars, with the range of their values.
  for (int s = 0; s < 3; ++s) {
    for (const TFullFrameProfilePoint& p : series[s]) {
      const int px = mapX(p.X), py = mapY(p.Value);
      // A point made from one star has no range, so it gets no bar.
      if (p.Count > 1) {
        painter.setPen(QPen(colours[s], 1));
        const int lo = mapY(p.Low), hi = mapY(p.High);
        painter.drawLine(px, lo, px, hi);
        painter.drawLine(px - 4, lo, px + 4, lo);
        painter.drawLine(px - 4, hi, px + 4, hi);
      }
      painter.setPen(colours[s]);
      painter.setBrush(colours[s]);
      painter.drawEllipse(QRect(px - 3, py - 3, 7, 7));
    }
  }
  painter.setRenderHint(QPainter::Antialiasing, false);

  const char* names[3] = {"10 lp/mm", "20 lp/mm", "40 lp/mm"};
  const int rowHeight = std::max(metrics.height() + 2, ScalePx(18));
  // Places the legend so that its text ends 12 scaled pixels inside the frame: 36 are reserved,
  // and the text starts 24 to the right of the colour box's left edge.
  const int lx = left + pw - ScalePx(36) - metrics.horizontalAdvance(QStringLiteral("40 lp/mm"));
  for (int k = 0; k < 3; ++k) {
    const int ly = top + ScalePx(12) + k * rowHeight;
    painter.setPen(Qt::black);
    painter.setBrush(colours[k]);
    painter.drawRect(lx, ly, ScalePx(18), ScalePx(12));
    painter.setBrush(Qt::NoBrush);
    painter.drawText(QPoint(lx + ScalePx(24), ly + ScalePx(6) - metrics.height() / 2 + metrics.ascent()),
                     QString::fromLatin1(names[k]));
  }
  if (merged) {
    font.setPointSize(8);
    painter.setFont(font);
    const QFontMetrics small(font);
    const QString note = Q(Format("Stars within %.2f in X are one point: mean, bar = range of the stars",
                                  ProfileMergeTolerance));
    painter.setPen(Qt::black);
    // Above the plot on its right, beside the axis title.
    painter.drawText(QPoint(left + pw - small.horizontalAdvance(note), std::max(0, top - 4 - small.height()) + small.ascent()),
                     note);
  }
  // The painter has to let go of the image before the image is handed on.
  painter.end();
  ImageProfile->SetPicture(bitmap);
}
