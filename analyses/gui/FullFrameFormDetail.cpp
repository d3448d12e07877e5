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

constexpr double kTiny = 1e-12;
constexpr double kFallbackWavelengthNm = 555.0;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Second derivatives of the natural spline; false when the points are too
// close or the sweep meets a vanishing pivot.
bool NaturalSpline(const std::vector<double>& x, const std::vector<double>& y, std::vector<double>& m) {
  const std::size_t n = x.size();
  m.assign(n, 0.0);
  if (n < 3) return false;
  for (std::size_t i = 1; i < n; ++i)
    if (std::fabs(x[i] - x[i - 1]) < kTiny) return false;
  for (std::size_t i = 2; i < n; ++i)
    if (std::fabs(x[i] - x[i - 2]) < kTiny) return false;
  // Tridiagonal system for m[1..n-2], m[0] = m[n-1] = 0.
  std::vector<double> c(n, 0.0), d(n, 0.0);
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
    const double a = h0 / 6.0, b = (x[i + 1] - x[i - 1]) / 3.0, cc = h1 / 6.0;
    const double r = (y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0;
    const double pivot = b - a * c[i - 1];
    if (std::fabs(pivot) < kTiny) return false;
    c[i] = cc / pivot;
    d[i] = (r - a * d[i - 1]) / pivot;
  }
  for (std::size_t i = n - 2; i >= 1; --i) {
    m[i] = d[i] - c[i] * m[i + 1];
    if (i == 1) break;
  }
  return true;
}

// Interval of x by bisection: x[lo] <= v <= x[lo + 1].
std::size_t Interval(const std::vector<double>& x, double v) {
  std::size_t lo = 0, hi = x.size() - 1;
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    if (x[mid] > v) hi = mid;
    else lo = mid;
  }
  return lo;
}

}  // namespace

double TFullFrameForm::ProfileValue(const std::vector<double>& x, const std::vector<double>& y, double v) {
  const std::size_t n = std::min(x.size(), y.size());
  if (n == 0) return 0.0;
  if (n == 1 || v <= x[0]) return y[0];
  if (v >= x[n - 1]) return y[n - 1];
  std::vector<double> m;
  const bool spline = NaturalSpline(x, y, m);
  const std::size_t k = Interval(x, v);
  const double h = x[k + 1] - x[k];
  if (h < kTiny) return y[k];
  if (!spline) return y[k] + (y[k + 1] - y[k]) * (v - x[k]) / h;
  const double a = (x[k + 1] - v) / h, b = (v - x[k]) / h;
  return a * y[k] + b * y[k + 1] + ((a * a * a - a) * m[k] + (b * b * b - b) * m[k + 1]) * h * h / 6.0;
}

void TFullFrameForm::ShowStarDetail(int starIndex) {
  if (starIndex < 0 || starIndex >= static_cast<int>(Stars.size()) || Stars[starIndex].Status != ffsSolved) {
    ClearStarDetail();
    return;
  }
  CurrentStar = starIndex;
  const TFullFrameStar& star = Stars[starIndex];
  const TWavefrontResult result = star.Wavefront;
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

void TFullFrameForm::DrawProfile() {
  const int left = ScalePx(72), right = ScalePx(24), top = ScalePx(30), bottom = ScalePx(56);
  const int W = std::max(ImageProfile->width(), 1), H = std::max(ImageProfile->height(), 1);
  const int pw = std::max(ScalePx(20), W - left - right), ph = std::max(ScalePx(20), H - top - bottom);
  const auto mapX = [&](double x) { return left + static_cast<int>(std::lround(pw * (x + 1) / 2)); };
  const auto mapY = [&](double y) {
    return top + ph - static_cast<int>(std::lround(ph * std::clamp(y, 0.0, 1.0)));
  };

  std::vector<double> xs[3], ys[3];
  for (const TFullFrameStar& star : Stars) {
    if (star.Status != ffsSolved) continue;
    const double x = NormalizedFieldX(star);
    const double values[3] = {star.MTF10, star.MTF20, star.MTF40};
    for (int s = 0; s < 3; ++s) {
      // Insertion keeps the order of equal X.
      std::size_t at = xs[s].size();
      while (at > 0 && xs[s][at - 1] > x) --at;
      xs[s].insert(xs[s].begin() + static_cast<std::ptrdiff_t>(at), x);
      ys[s].insert(ys[s].begin() + static_cast<std::ptrdiff_t>(at), values[s]);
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
  for (int y = top; y < top + ph; ++y)
    if (((y - top) / 4) % 2 == 0) painter.drawPoint(zero, y);
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(left, top, pw, ph);

  QFont font = painter.font();
  font.setPointSize(8);
  painter.setFont(font);
  QFontMetrics metrics(font);
  for (int k = 0; k <= 10; ++k) {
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
  for (int s = 0; s < 3; ++s) {
    if (xs[s].size() < 2) continue;
    painter.setPen(QPen(colours[s], 2));
    const double x0 = xs[s].front(), x1 = xs[s].back();
    QPoint last;
    for (int i = 0; i <= 240; ++i) {
      const double x = x0 + (x1 - x0) * i / 240.0;
      const QPoint p(mapX(x), mapY(ProfileValue(xs[s], ys[s], x)));
      if (i > 0) painter.drawLine(last, p);
      last = p;
    }
  }
  for (int s = 0; s < 3; ++s) {
    painter.setPen(colours[s]);
    painter.setBrush(colours[s]);
    for (std::size_t i = 0; i < xs[s].size(); ++i) {
      const int px = mapX(xs[s][i]), py = mapY(ys[s][i]);
      painter.drawEllipse(QRect(px - 3, py - 3, 7, 7));
    }
  }
  painter.setRenderHint(QPainter::Antialiasing, false);

  const char* names[3] = {"10 lp/mm", "20 lp/mm", "40 lp/mm"};
  const int rowHeight = std::max(metrics.height() + 2, ScalePx(18));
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
  painter.end();
  ImageProfile->SetPicture(bitmap);
}
