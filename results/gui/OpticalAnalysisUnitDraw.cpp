/*
 * Paints the PSF, the Ronchigram and the MTF graph at the control's current pixel size, so they
 * need drawing again after a resize. The grey views and the Ronchigram get finished pixels from a
 * Compose function and only convert and show them, while the MTF graph is painted here with
 * QPainter on its own bitmap. Without a control nothing happens; input that cannot be shown clears
 * the picture, so that an earlier result does not stay on screen.
 */
#include "OpticalAnalysisUnitDraw.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "OrvoImage.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "ResultsUnitDraw.h"

void DrawGrayImageWindow(const TDoubleImage& data, std::int32_t x0, std::int32_t y0, std::int32_t w,
                         std::int32_t h, TImage* image, bool logScale) {
  if (!image) return;
  TRGB24Image pixels;
  if (!ComposeGrayImageWindow(data, x0, y0, w, h, image->width(), image->height(), logScale, pixels)) {
    image->ClearPicture();
    return;
  }
  image->SetPicture(RGB24ToQImage(pixels));
}

void DrawPSF(const TDoubleImage& psf, TImage* image, std::int32_t zoom) {
  if (!image) return;
  // PsfCropWindow fills these in; the crop is square, so side serves as both width and height
  // below.
  std::int32_t x0 = 0, y0 = 0, side = 0;
  if (!PsfCropWindow(psf, zoom, x0, y0, side)) {
    image->ClearPicture();
    return;
  }
  DrawGrayImageWindow(psf, x0, y0, side, side, image, true);
}

void DrawMTFGraph(const TOpticalAnalysisData& data, TImage* image) {
  if (!image) return;
  if (!data.Valid || data.Frequencies.size() < 2) {
    image->ClearPicture();
    return;
  }
  const int cw = std::max(image->width(), 1), ch = std::max(image->height(), 1);
  const int left = 48, top = 24;
  // 64 is the left margin of 48 plus 16 at the right: a control 400 wide gives a plot 336 wide,
  // from x = 48 to 384. The lower limit of 20 keeps the scaling usable in a tiny control, where
  // the plot then runs past the edge.
  const int pw = std::max(cw - 64, 20);
  QImage bitmap(cw, ch, QImage::Format_RGB32);
  // A new QImage holds undefined pixels until it is filled.
  bitmap.fill(Qt::white);
  QPainter p(&bitmap);
  QFont font = image->font();
  font.setPointSize(8);
  p.setFont(font);
  const QFontMetrics fm(font);
  const int lh = std::max(fm.height(), 1);
  // The space below the plot takes the tick labels and the axis title, so it grows with the font:
  // lh = 13 gives max(34, 35) = 35, and a control 300 high keeps 300 - 24 - 35 = 241 for the plot.
  const int ph = std::max(ch - 24 - std::max(34, 2 * lh + 9), 20);

  auto plotX = [&](double f) { return left + RoundHalfEvenInt(pw * f); };
  // The pixel axis runs downwards: 1 lands on top and 0 on top + ph. Values outside 0 to 1 are
  // held at the frame.
  auto plotY = [&](double v) { return top + ph - RoundHalfEvenInt(ph * std::clamp(v, 0.0, 1.0)); };
  // A line as the widget set draws it: the end point itself stays out.
  auto line = [&](int x1, int y1, int x2, int y2) {
    if (x1 == x2 && y1 == y2) return;
    p.drawLine(x1, y1, x2 - (x2 > x1) + (x2 < x1), y2 - (y2 > y1) + (y2 < y1));
  };

  p.setPen(QPen(QColor(0xD8, 0xD8, 0xD8), 1));
  for (int i = 0; i <= 10; ++i) {
    const double t = static_cast<float>(i) / 10.0f;
    line(plotX(t), top, plotX(t), top + ph);
    line(left, plotY(t), left + pw, plotY(t));
  }
  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(left, top, pw - 1, ph - 1);

  // The smallest step whose spacing holds a label wins, 10 if none does. With ph = 100 and lh =
  // 14, step 1 gives 10 px, less than 16, and step 2 gives 20 px, so every second value is
  // labelled. All steps divide 10, so 0.0 and 1.0 keep their labels.
  const float steps[] = {1, 2, 5, 10};
  int yStep = 10, xStep = 10;
  for (float s : steps)
    if (static_cast<float>(ph) * s / 10.0f >= static_cast<float>(lh + 2)) {
      yStep = static_cast<int>(s);
      break;
    }
  const int zeroWidth = fm.horizontalAdvance(QStringLiteral("0.0"));
  for (float s : steps)
    if (static_cast<float>(pw) * s / 10.0f >= static_cast<float>(zeroWidth + 4)) {
      xStep = static_cast<int>(s);
      break;
    }
  auto text = [&](int x, int y, const QString& s) { p.drawText(x, y + fm.ascent(), s); };
  for (int i = 0; i <= 10; ++i) {
    const QString s = QString::fromStdString(FormatFloat("0.0", i / 10.0));
    const int tw = fm.horizontalAdvance(s);
    if (i % xStep == 0) text(plotX(i / 10.0) - tw / 2, top + ph + 5, s);
    if (i % yStep == 0) text(left - tw - 6, plotY(i / 10.0) - lh / 2, s);
  }
  QString xTitle = QString::fromStdString(MtfFrequencyAxisTitle(data.CutOffCyclesPerMm));
  // Shorter titles replace one that is wider than the plot; the last is used whatever its width.
  if (fm.horizontalAdvance(xTitle) > pw) xTitle = QStringLiteral("Normalized frequency (1 = cut-off D/(lambda f))");
  if (fm.horizontalAdvance(xTitle) > pw) xTitle = QStringLiteral("Normalized frequency");
  text(left + (pw - fm.horizontalAdvance(xTitle)) / 2, top + ph + lh + 7, xTitle);
  text(5, 4, QStringLiteral("MTF"));

  const QColor blue(0, 0, 255), red(255, 0, 0);
  auto curve = [&](const TDoubleVector& values) {
    const std::size_t n = std::min(data.Frequencies.size(), values.size());
    for (std::size_t i = 1; i < n; ++i) {
      const double f0 = data.Frequencies[i - 1], f1 = data.Frequencies[i];
      const double v0 = values[i - 1], v1 = values[i];
      // A NaN point (a NaN wavelength or map) leaves a gap, not an undefined pixel.
      if (!std::isfinite(f0) || !std::isfinite(f1) || std::isnan(v0) || std::isnan(v1)) continue;
      // Infinite values may come this far because plotY clamps them; frequencies had to be finite
      // because plotX does not clamp.
      line(plotX(f0), plotY(v0), plotX(f1), plotY(v1));
    }
  };
  p.setPen(QPen(blue, 2, Qt::DashLine));
  curve(data.TheoreticalMTF);
  p.setPen(QPen(red, 2, Qt::SolidLine));
  curve(data.MeasuredMTF);

  const QString theo = QStringLiteral("theoretical"), meas = QStringLiteral("measured");
  const int tw1 = fm.horizontalAdvance(theo), tw2 = fm.horizontalAdvance(meas);
  // The one-row legend needs 90 px besides its texts: two samples of 32 with gaps of 5, and 16
  // between the entries. If that does not fit between the margins, the entries are stacked with 16
  // px samples.
  int lx = left + pw - 8 - (tw1 + tw2 + 90);
  int ly = top + 4;
  const QPen black(Qt::black, 1);
  if (lx >= left + 6) {
    p.setPen(QPen(blue, 1, Qt::DashLine));
    line(lx, ly + lh / 2, lx + 32, ly + lh / 2);
    p.setPen(black);
    text(lx + 37, ly, theo);
    lx += 37 + tw1 + 16;
    p.setPen(QPen(red, 1));
    line(lx, ly + lh / 2, lx + 32, ly + lh / 2);
    p.setPen(black);
    text(lx + 37, ly, meas);
  } else {
    lx = std::max(left + 4, left + pw - 6 - (std::max(tw1, tw2) + 20));
    p.setPen(QPen(blue, 1, Qt::DashLine));
    line(lx, ly + lh / 2, lx + 16, ly + lh / 2);
    p.setPen(black);
    text(lx + 20, ly, theo);
    ly += lh + 2;
    p.setPen(QPen(red, 1));
    line(lx, ly + lh / 2, lx + 16, ly + lh / 2);
    p.setPen(black);
    text(lx + 20, ly, meas);
  }
  // Painting ends before the bitmap is handed on.
  p.end();
  image->SetPicture(bitmap);
}

void DrawRonchigram(const TWavefrontResult& result, bool useSelectedMap, double apertureMm, double focalLengthMm,
                    double defocusMm, std::int32_t linesPerMm, TImage* image) {
  if (!image) return;
  TRGB24Image pixels;
  if (!ComposeRonchigramImage(result, useSelectedMap, apertureMm, focalLengthMm, defocusMm, linesPerMm,
                              image->width(), image->height(), pixels)) {
    image->ClearPicture();
    return;
  }
  image->SetPicture(RGB24ToQImage(pixels));
}
