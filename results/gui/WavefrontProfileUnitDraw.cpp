/*
 * Draws one horizontal section through the wavefront as a graph of OPD over the normalised pupil
 * coordinate. The layout is settled before painting, from the outside in: the caption is wrapped
 * first, its line count fixes the plot's height, the height fixes the number of ticks, and the
 * widest tick label fixes the left margin. Changing one of these steps therefore moves those after
 * it. Only then is the painter opened, and the frame, grid, curve and caption are drawn on a
 * bitmap that replaces the control's picture.
 */
#include "WavefrontProfileUnitDraw.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "ResultsUnitDraw.h"

void DrawHorizontalWavefrontProfile(const TWavefrontProfile& profile, TImage* image, const std::string& title) {
  // Checked before the control, so a profile that is too short raises even when there is nothing
  // to draw on.
  if (profile.Values.size() < 2) throw EOrvoError("The profile does not contain enough points.");
  if (!image) return;
  // The bitmap is at least 200 x 80 even if the control is smaller.
  const int w = std::max(image->width(), 200), h = std::max(image->height(), 80);
  QImage bitmap(w, h, QImage::Format_RGB32);
  bitmap.fill(Qt::white);

  QFont bold(QStringLiteral("Sans"));
  bold.setPointSize(9);
  bold.setBold(true);
  QFont regular(QStringLiteral("Sans"));
  regular.setPointSize(8);
  const QFontMetrics boldMetrics(bold), fm(regular);
  const int ht = boldMetrics.height(), hl = fm.height();

  // The axis, the caption and the section PV rely on these stored limits; they are not recomputed
  // from the values.
  const double lo = profile.MinValue, hi = profile.MaxValue;
  // The caption under the axis, broken at "; " into as many lines as the
  // width needs, so that nothing is cut off at the right.
  const std::vector<std::string> pieces = {
      Format("Normalized pupil coordinate. Section at y = %d px", profile.Row), Format("minimum %.3f nm", lo),
      Format("maximum %.3f nm", hi), Format("section PV %.3f nm", hi - lo)};
  std::vector<QString> caption;
  {
    QString current;
    for (const std::string& piece : pieces) {
      const QString next = current.isEmpty() ? QString::fromStdString(piece)
                                             : current + QStringLiteral("; ") + QString::fromStdString(piece);
      // A piece moves to a new line when it would pass the 8 px margins. The first piece of a line
      // is accepted at any width, so no empty line arises.
      if (!current.isEmpty() && fm.horizontalAdvance(next) > w - 16) {
        caption.push_back(current + QStringLiteral(";"));
        current = QString::fromStdString(piece);
      } else {
        current = next;
      }
    }
    caption.push_back(current);
  }
  const int top = ht + 10;
  // A low picture keeps the plot and shortens the caption instead.
  const int roomForCaption = std::max(1, (h - top - hl - 14 - 10) / std::max(hl, 1));
  // The room counted above leaves 10 px for the plot, the least accepted below. With h = 80, ht =
  // 15 and hl = 13, top is 25 and (80 - 25 - 13 - 14 - 10) / 13 gives one line.
  if (static_cast<int>(caption.size()) > roomForCaption) {
    QString rest;
    // Starts at the last line that still fits and joins it with all that follow, so the lines
    // before it stay whole and only the joined one is elided.
    for (std::size_t i = roomForCaption - 1; i < caption.size(); ++i) rest += (rest.isEmpty() ? "" : " ") + caption[i];
    caption.resize(roomForCaption);
    caption.back() = fm.elidedText(rest, Qt::ElideRight, w - 16);
  }
  const int captionLines = static_cast<int>(caption.size());
  // Below the plot come one row of tick labels, the caption lines and 14 px of spacing.
  const int ph = h - top - ((1 + captionLines) * hl + 14);
  // Round values on the OPD axis, as many as the height leaves room for.
  const TAxisTicks ticks = NiceAxisTicks(lo, hi, std::clamp(ph / std::max(hl + 2, 1) + 1, 2, 5));
  auto label = [](const std::string& v) { return QString::fromStdString(v + " nm"); };
  int lw = 0;
  for (const std::string& v : ticks.Labels) lw = std::max(lw, fm.horizontalAdvance(label(v)));
  // The 16 px hold the 4 px tick mark, a gap between it and the label, which ends 8 px left of the
  // frame, and 8 px at the outer edge.
  const int left = lw + 16;
  const int pw = w - left - 16;
  if (pw < 20 || ph < 10) {
    image->ClearPicture();
    return;
  }

  QPainter p(&bitmap);
  auto text = [&](const QFont& font, int x, int y, const QString& s) {
    p.setFont(font);
    // Callers give the top of the text, while drawText expects the baseline, hence the ascent.
    p.drawText(x, y + QFontMetrics(font).ascent(), s);
  };
  // A line as the widget set draws it: the end point stays out.
  auto line = [&](int x1, int y1, int x2, int y2) {
    if (x1 == x2 && y1 == y2) return;
    p.drawLine(x1, y1, x2 - (x2 > x1) + (x2 < x1), y2 - (y2 > y1) + (y2 < y1));
  };
  p.setPen(Qt::black);
  text(bold, left, 4, QString::fromStdString(title));
  text(regular, 8, ht - hl + 4, QStringLiteral("OPD"));

  p.setPen(QPen(Qt::black, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRect(left, top, pw - 1, ph - 1);

  // A profile from the builder is finite with MinValue < MaxValue; one made
  // by hand may not be, and must still not reach an undefined conversion.
  auto pixel = [](double v) { return std::isfinite(v) ? RoundHalfEvenInt(std::clamp(v, -1e6, 1e6)) : 0; };
  // hi lies on the top edge and lo on the bottom: for lo = -50, hi = 150 and ph = 200, zero falls
  // 200 x 150 / 200 = 150 below top.
  auto yOf = [&](double v) { return top + pixel(ph * (hi - v) / (hi - lo)); };
  // Positions -1, 0 and 1 map to the left edge, the middle and the right edge.
  auto xOf = [&](double pos) { return left + pixel(pw * (pos + 1) * 0.5); };
  for (std::size_t i = 0; i < ticks.Values.size(); ++i) {
    const int y = yOf(ticks.Values[i]);
    p.setPen(QPen(QColor(220, 220, 220), 1));
    line(left, y, left + pw, y);
    p.setPen(QPen(Qt::black, 1));
    line(left - 4, y, left, y);
    const QString s = label(ticks.Labels[i]);
    text(regular, left - fm.horizontalAdvance(s) - 8, y - hl / 2, s);
  }
  // The zero line is drawn only when zero lies within the range; otherwise it would fall outside
  // the frame.
  if (lo <= 0 && 0 <= hi) {
    p.setPen(QPen(QColor(100, 100, 100), 1, Qt::DashLine));
    line(left, yOf(0), left + pw, yOf(0));
  }
  p.setPen(QPen(QColor(160, 160, 160), 1, Qt::DotLine));
  line(xOf(0), top, xOf(0), top + ph);
  p.setPen(QPen(Qt::black, 1));
  const int step = pw / 4;
  for (int j = 0; j <= 4; ++j) {
    const int x = left + j * step;
    line(x, top + ph, x, top + ph + 4);
    const QString s = QString::fromStdString(FormatFloat("0.0", j * 0.5 - 1));
    text(regular, x - fm.horizontalAdvance(s) / 2, top + ph + 6, s);
  }

  p.setPen(QPen(QColor(0, 76, 153), 2));
  bool drawn = false;
  QPoint last;
  for (std::size_t j = 0; j < profile.Values.size(); ++j) {
    // The three arrays may differ in length; a point missing its flag or position counts as
    // invalid.
    const bool valid = j < profile.Valid.size() && profile.Valid[j] && j < profile.Positions.size();
    if (!valid) {
      drawn = false;  // the obstruction leaves a gap
      continue;
    }
    const QPoint pt(xOf(profile.Positions[j]), yOf(profile.Values[j]));
    // The first point after a gap only sets the start, so a lone valid point draws nothing. Each
    // segment leaves out its end point, where the next one begins.
    if (drawn) line(last.x(), last.y(), pt.x(), pt.y());
    last = pt;
    drawn = true;
  }

  // The caption in the text colour: the figures in it are read, not decoration.
  p.setPen(QPen(QColor(40, 40, 40), 1));
  // Placed upwards from the bottom edge: with h = 200, hl = 13 and two lines, they start at 170
  // and 183.
  for (int i = 0; i < captionLines; ++i) text(regular, 8, h - (captionLines - i) * hl - 4, caption[i]);
  p.end();
  image->SetStretch(false);
  image->SetPicture(bitmap);
}

void BuildAndDrawHorizontalWavefrontProfile(const TWavefrontResult& result, TImage* image, std::int32_t row) {
  TWavefrontProfile profile;
  // The section is cut from ModalMap, with no change to SORMap when it is empty.
  BuildHorizontalWavefrontProfile(result.ModalMap, result.Mask, profile, row);
  DrawHorizontalWavefrontProfile(profile, image, "Horizontal wavefront profile");
}
