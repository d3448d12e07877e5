// The field view, the star map, the three star tables and the mouse and key
// handling of the full-frame window.
#include <QColor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QSignalBlocker>
#include <QStringList>
#include <QTableWidget>

#include <algorithm>
#include <cmath>
#include <limits>

#include "FullFrameFormUnit.h"
#include "GuiLayout.h"
#include "OrvoImage.h"

namespace {

// An image of w x h fitted into W x H, kept in proportion and centred.
struct TFit {
  // Display pixels per image pixel; Left and Top are the display position of the image's upper
  // left corner.
  double Scale = 1.0;
  int Left = 0;
  int Top = 0;
};

// The smaller of the two ratios lets the whole image fit, and the other axis gets equal borders. w
// and h must be positive because they are divisors; only the target size is clamped here. An image
// of 3000 x 2000 in 600 x 500 gives min(0.2, 0.25) = 0.2, Left 0 and Top (500 - 400) / 2 = 50.
TFit FitImage(int w, int h, int clientW, int clientH) {
  TFit fit;
  clientW = std::max(clientW, 1);
  clientH = std::max(clientH, 1);
  fit.Scale = std::min(static_cast<double>(clientW) / w, static_cast<double>(clientH) / h);
  fit.Left = static_cast<int>(std::lround((clientW - w * fit.Scale) / 2.0));
  fit.Top = static_cast<int>(std::lround((clientH - h * fit.Scale) / 2.0));
  return fit;
}

// From image coordinates to display pixels. With Scale 0.2 and Top 50, image row 1000 lands on
// display row 250.
QPoint MapPoint(const TFit& fit, double x, double y) {
  // A position that is no number lands off the picture rather than in an
  // integer conversion.
  if (!std::isfinite(x) || !std::isfinite(y)) return QPoint(-100000, -100000);
  return QPoint(static_cast<int>(std::lround(x * fit.Scale)) + fit.Left,
                static_cast<int>(std::lround(y * fit.Scale)) + fit.Top);
}

// Infinities and NaN are left out, so that one bad pixel cannot stretch or spoil the grey scale of
// the whole picture.
TFullFrameIntensityRange ScanRange(const TDoubleImage& image) {
  TFullFrameIntensityRange range;
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int r = 0; r < image.Height(); ++r)
    for (int c = 0; c < image.Width(); ++c) {
      const double v = image[r][c];
      if (!std::isfinite(v)) continue;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  // Without a finite pixel, lo is still +infinity and hi -infinity; the range then becomes 0..1.
  if (!(lo <= hi)) lo = hi = 0.0;
  range.Minimum = lo;
  // A flat image gets an upper end one above its value, 500 giving 500..501, because CachedPreview
  // divides by the difference.
  range.Maximum = hi > lo ? hi : lo + 1.0;
  range.Valid = true;
  return range;
}

// Rows counts the header row, as the tables are described; the widget keeps
// the header apart.
void SetRows(QTableWidget* grid, int columns, int rows) {
  // A count of 2 leaves one row in the widget. Rows that remain keep their old items, so the
  // caller has to overwrite or empty them.
  grid->setColumnCount(columns);
  grid->setRowCount(std::max(rows - 1, 0));
}

// takeItem gives up the grid's ownership, hence the delete; a cell without an item yields null,
// which delete accepts.
void EmptyRow(QTableWidget* grid, int row) {
  if (row < 0 || row >= grid->rowCount()) return;
  for (int c = 0; c < grid->columnCount(); ++c) delete grid->takeItem(row, c);
}

// The item is created on first use and reused by later refills; the grid owns it. The row and
// column must already exist, so SetRows comes first.
void SetCell(QTableWidget* grid, int row, int column, const QString& text) {
  QTableWidgetItem* item = grid->item(row, column);
  if (!item) {
    item = new QTableWidgetItem;
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    grid->setItem(row, column, item);
  }
  item->setText(text);
}

QString Num(const char* picture, double value) { return QString::fromStdString(SafeFormatFloat(picture, value)); }

}  // namespace

// ---------------------------------------------------------------------------
// Previews and drawings

const QImage& TFullFrameForm::CachedPreview(int kind, int width, int height) {
  // Each kind has one slot, and a hit is decided by size alone: after a change of image the slot
  // has to be emptied, or the old picture is returned. The reference points into the slot, so a
  // later call for the same kind at another size replaces what it shows.
  kind = std::clamp(kind, 0, 2);
  width = std::max(width, 1);
  height = std::max(height, 1);
  QImage& cached = Previews[static_cast<std::size_t>(kind)];
  if (!cached.isNull() && cached.width() == width && cached.height() == height) return cached;

  const bool extra = kind == fpkExtra;
  const TDoubleImage& source = extra ? ExtraImage : IntraImage;
  // Grey level of the brightest pixel; the dimmed variant stops at 160.
  const double gain = kind == fpkDimmedIntra ? 160.0 : 255.0;
  QImage bitmap(width, height, QImage::Format_RGB888);
  bitmap.fill(Qt::black);
  if (!source.Empty() && source.Height() > 0) {
    // The normal and the dimmed INTRA preview share one range, so the full scan of the pixels is
    // done once for both. Like the slot, a range marked valid is trusted until it is reset.
    TFullFrameIntensityRange& range = Ranges[extra ? 1 : 0];
    if (!range.Valid) range = ScanRange(source);
    const int w = source.Width(), h = source.Height();
    const TFit fit = FitImage(w, h, width, height);
    const int shownW = static_cast<int>(std::lround(w * fit.Scale));
    const int shownH = static_cast<int>(std::lround(h * fit.Scale));
    const double span = range.Maximum - range.Minimum;
    for (int j = 0; j < shownH; ++j) {
      const int y = fit.Top + j;
      if (y < 0 || y >= height) continue;
      // Nearest-pixel sampling without averaging: at scale 0.25, display row 3 reads source row
      // 12. The minimum keeps a rounded-up last row inside the image.
      const int sr = std::min(static_cast<int>(std::floor(j / fit.Scale)), h - 1);
      uchar* line = bitmap.scanLine(y);
      for (int i = 0; i < shownW; ++i) {
        const int x = fit.Left + i;
        if (x < 0 || x >= width) continue;
        const int sc = std::min(static_cast<int>(std::floor(i / fit.Scale)), w - 1);
        const double t = (source[sr][sc] - range.Minimum) / span;
        // NaN fails both tests and stays black.
        int grey = 0;
        // The square root lifts faint parts: a quarter of the range gives 0.5 * 255, rounded to
        // 128, or 80 in the dimmed preview. Values above the maximum, +infinity included, are held
        // at full brightness.
        if (t > 0.0) grey = static_cast<int>(std::lround(std::sqrt(std::min(t, 1.0)) * gain));
        line[3 * x] = line[3 * x + 1] = line[3 * x + 2] = static_cast<uchar>(grey);
      }
    }
  }
  cached = bitmap;
  return cached;
}

void TFullFrameForm::DrawField() {
  const TDoubleImage& image = ShowExtra ? ExtraImage : IntraImage;
  if (image.Empty() || image.Height() < 1) {
    ImageField->ClearPicture();
    return;
  }
  const int W = std::max(ImageField->width(), 1), H = std::max(ImageField->height(), 1);
  // The marks go onto a copy, so the cached preview stays unmarked and the next redraw can start
  // from it.
  QImage bitmap = CachedPreview(ShowExtra ? fpkExtra : fpkIntra, W, H).copy();
  // Must use the same size as the preview, or the circles would slip off their stars.
  const TFit fit = FitImage(image.Width(), image.Height(), W, H);
  QPainter painter(&bitmap);
  painter.setBrush(Qt::NoBrush);
  const QFontMetrics metrics(painter.font());
  for (std::size_t i = 0; i < Stars.size(); ++i) {
    const TFullFrameStar& star = Stars[i];
    const QPoint c = ShowExtra ? MapPoint(fit, star.ExtraX, star.ExtraY) : MapPoint(fit, star.IntraX, star.IntraY);
    // The INTRA radius sizes the circle in both views. A radius of 20 image pixels at scale 0.2
    // gives 5 display pixels.
    const double radius = 1.25 * star.IntraRadius * fit.Scale;
    // The limit is tested before the conversion to int, which is undefined for a NaN or a value
    // out of range. Such radii, and small ones, fall back to 5 so that the circle stays visible.
    int r = std::isfinite(radius) && radius < 1e6 ? static_cast<int>(std::lround(radius)) : 5;
    if (r <= 4) r = 5;
    painter.setPen(QPen(star.Selected ? QColor(0, 255, 0) : QColor(255, 0, 0), 2));
    painter.drawEllipse(QRect(c.x() - r, c.y() - r, 2 * r, 2 * r));
    painter.setPen(QColor(255, 255, 0));
    // Numbered from 1, matching the # column of the tables.
    painter.drawText(QPoint(c.x() + r + 2, c.y() + metrics.ascent()), QString::number(i + 1));
  }
  painter.end();
  ImageField->SetPicture(bitmap);
}

void TFullFrameForm::DrawStarMap() {
  // The map is based on the INTRA image and INTRA positions, whichever image the field view shows.
  const int W = std::max(ImageMap->width(), 1), H = std::max(ImageMap->height(), 1);
  QImage bitmap;
  if (IntraImage.Empty() || IntraImage.Height() < 1) {
    bitmap = QImage(W, H, QImage::Format_RGB888);
    bitmap.fill(Qt::black);
  } else {
    bitmap = CachedPreview(fpkDimmedIntra, W, H).copy();
    const TFit fit = FitImage(IntraImage.Width(), IntraImage.Height(), W, H);
    QPainter painter(&bitmap);
    painter.setBrush(QColor(255, 0, 0));
    painter.setPen(QColor(255, 0, 0));
    for (const TFullFrameStar& star : Stars) {
      if (star.Status != ffsSolved) continue;
      const QPoint p = MapPoint(fit, star.IntraX, star.IntraY);
      painter.drawEllipse(QRect(p.x() - 3, p.y() - 3, 7, 7));
    }
    // Drawn after the loop so that the green cross lies on top of the red dots. The index is
    // checked against the present list, and an unsolved star gets no cross.
    if (CurrentStar >= 0 && CurrentStar < static_cast<int>(Stars.size()) &&
        Stars[CurrentStar].Status == ffsSolved) {
      const QPoint p = MapPoint(fit, Stars[CurrentStar].IntraX, Stars[CurrentStar].IntraY);
      const QColor green(0, 255, 0);
      painter.setPen(QPen(green, 2));
      painter.drawLine(p.x() - 6, p.y(), p.x() + 6, p.y());
      painter.drawLine(p.x(), p.y() - 6, p.x(), p.y() + 6);
      painter.setBrush(green);
      painter.drawEllipse(QRect(p.x() - 2, p.y() - 2, 5, 5));
      painter.setPen(QPen(green, 1));
    }
  }
  ImageMap->SetPicture(bitmap);
}

// The way back from display to image, for mouse clicks. With 3000 x 2000 shown in 600 x 500, s is
// 0.2 and top 50, so the point (300, 250) gives (1500, 1000). Points on the borders return false
// and leave imageX and imageY untouched.
bool TFullFrameForm::DisplayToImage(int x, int y, double& imageX, double& imageY) const {
  const TDoubleImage& image = ShowExtra ? ExtraImage : IntraImage;
  const int w = image.Width(), h = image.Height();
  if (w <= 0 || h <= 0) return false;
  const int W = std::max(ImageField->width(), 1), H = std::max(ImageField->height(), 1);
  const double s = std::min(static_cast<double>(W) / w, static_cast<double>(H) / h);
  const int shownW = static_cast<int>(std::lround(w * s)), shownH = static_cast<int>(std::lround(h * s));
  const int left = (W - shownW) / 2, top = (H - shownH) / 2;
  if (x < left || x >= left + shownW || y < top || y >= top + shownH) return false;
  imageX = (x - left) / s;
  imageY = (y - top) / s;
  return true;
}

// ---------------------------------------------------------------------------
// Mouse and keys

void TFullFrameForm::ImageFieldMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
  // The right button swaps the INTRA and EXTRA view anywhere on the control, even on the borders,
  // and leaves the selection alone.
  if (button == Qt::RightButton) {
    ShowExtra = !ShowExtra;
    DrawField();
    return;
  }
  if (button != Qt::LeftButton) return;
  double ix = 0.0, iy = 0.0;
  if (!DisplayToImage(x, y, ix, iy)) return;
  int nearest = -1;
  double nearestDistance = 0.0;
  for (std::size_t i = 0; i < Stars.size(); ++i) {
    const TFullFrameStar& star = Stars[i];
    const double sx = ShowExtra ? star.ExtraX : star.IntraX, sy = ShowExtra ? star.ExtraY : star.IntraY;
    const double distance = std::hypot(sx - ix, sy - iy);
    // The strict comparison lets the star with the lower index win a tie.
    if (nearest < 0 || distance < nearestDistance) {
      nearest = static_cast<int>(i);
      nearestDistance = distance;
    }
  }
  if (nearest < 0) return;
  // The reach is measured in image pixels, not display pixels: a radius of 20 accepts clicks up to
  // 30 away, a radius of 4 still up to 8. A click farther from the nearest star changes nothing.
  if (nearestDistance <= std::max(8.0, 1.5 * Stars[nearest].IntraRadius)) ToggleStar(nearest);
}

void TFullFrameForm::StarGridDblClick() { ToggleCurrentStarFromGrid(); }

// Return and keypad Enter act like a double click; other keys are reported as not consumed.
bool TFullFrameForm::StarGridKeyDown(int key) {
  if (key != Qt::Key_Return && key != Qt::Key_Enter) return false;
  ToggleCurrentStarFromGrid();
  return true;
}

// Moving through this table has no effect; a star is toggled by double click or Enter.
void TFullFrameForm::StarGridSelectCell(int, int) {}

// The star is found through the number printed in column 0, which is its index plus 1. The
// placeholder row of an empty table has no item there and is ignored.
void TFullFrameForm::ResultsGridSelectCell(int row, int) {
  const QTableWidgetItem* item = ResultsGrid->item(row, 0);
  if (row < 0 || !item) return;
  bool ok = false;
  const int index = item->text().toInt(&ok) - 1;
  if (ok && index >= 0 && index < static_cast<int>(Stars.size())) ShowStarDetail(index);
}

void TFullFrameForm::StarResultsGridSelectCell(int row, int) {
  if (row < 0) return;
  // Rows hold the solved stars in index order, and the lookup counts them from 1. If stars 1 and 3
  // are solved, the second row (row 1) asks for solved star 2 and gets index 2.
  const int index = SolvedRowToStarIndex(row + 1);
  if (index != -1) ShowStarDetail(index);
}

// ---------------------------------------------------------------------------
// Tables

void TFullFrameForm::RefreshGrid() {
  // Refilling moves the current cells; that is no choice of the user.
  const QSignalBlocker b1(StarGrid), b2(ResultsGrid), b3(StarResultsGrid);
  // The row counts below include the header, so the minimum of 2 keeps one blank row when there is
  // nothing to list.
  const int count = static_cast<int>(Stars.size());
  SetRows(StarGrid, 12, std::max(count + 1, 2));
  StarGrid->setHorizontalHeaderLabels({QStringLiteral("Use"), QStringLiteral("#"), QStringLiteral("X"),
                                       QStringLiteral("Y"), QStringLiteral("Field X"), QStringLiteral("Field r"),
                                       QStringLiteral("RMS nm"), QStringLiteral("PV nm"), QStringLiteral("SR"),
                                       QStringLiteral("MTF10"), QStringLiteral("MTF20"),
                                       QStringLiteral("MTF40 / status")});
  const QStringList resultHeaders{QStringLiteral("#"),       QStringLiteral("X"),      QStringLiteral("Y"),
                                  QStringLiteral("Field X"), QStringLiteral("Field Y"), QStringLiteral("Field r"),
                                  QStringLiteral("RMS nm"),  QStringLiteral("PV nm"),  QStringLiteral("SR"),
                                  QStringLiteral("MTF10"),   QStringLiteral("MTF20"),  QStringLiteral("MTF40")};
  QStringList starResultHeaders = resultHeaders;
  // MTF20 goes before MTF10, because removing the lower position first would shift the other.
  // MTF40 thereby moves to column 9.
  starResultHeaders.removeAt(10);
  starResultHeaders.removeAt(9);
  if (count == 0) {
    EmptyRow(StarGrid, 0);
    SetRows(ResultsGrid, 12, 2);
    SetRows(StarResultsGrid, 10, 2);
    ResultsGrid->setHorizontalHeaderLabels(resultHeaders);
    StarResultsGrid->setHorizontalHeaderLabels(starResultHeaders);
    EmptyRow(ResultsGrid, 0);
    EmptyRow(StarResultsGrid, 0);
    return;
  }

  for (int i = 0; i < count; ++i) {
    const TFullFrameStar& s = Stars[i];
    SetCell(StarGrid, i, 0, s.Selected ? QStringLiteral("YES") : QStringLiteral("NO"));
    SetCell(StarGrid, i, 1, QString::number(i + 1));
    SetCell(StarGrid, i, 2, Num("0.0", s.IntraX));
    SetCell(StarGrid, i, 3, Num("0.0", s.IntraY));
    SetCell(StarGrid, i, 4, Num("0.000", NormalizedFieldX(s)));
    SetCell(StarGrid, i, 5, Num("0.000", s.FieldRadius));
    // Items are reused, so a star that is no longer solved needs its old figures blanked; the last
    // column then carries its status text.
    if (s.Status == ffsSolved) {
      SetCell(StarGrid, i, 6, Num("0.000", s.RMSNm));
      SetCell(StarGrid, i, 7, Num("0.000", s.PVNm));
      SetCell(StarGrid, i, 8, Num("0.0000", s.Strehl));
      SetCell(StarGrid, i, 9, Num("0.000", s.MTF10));
      SetCell(StarGrid, i, 10, Num("0.000", s.MTF20));
      SetCell(StarGrid, i, 11, Num("0.000", s.MTF40));
    } else {
      for (int c = 6; c <= 10; ++c) SetCell(StarGrid, i, c, QString());
      SetCell(StarGrid, i, 11, QString::fromStdString(s.StatusText));
    }
  }

  // This count sets the number of rows, so it must agree with the status test in the loop below,
  // which fills one row per solved star.
  const int solved = CountSolvedStars();
  SetRows(ResultsGrid, 12, std::max(solved + 1, 2));
  SetRows(StarResultsGrid, 10, std::max(solved + 1, 2));
  ResultsGrid->setHorizontalHeaderLabels(resultHeaders);
  StarResultsGrid->setHorizontalHeaderLabels(starResultHeaders);
  int row = 0;
  // i runs over the stars and row over the table lines; row advances at solved stars only, which
  // closes the gaps.
  for (int i = 0; i < count; ++i) {
    const TFullFrameStar& s = Stars[i];
    if (s.Status != ffsSolved) continue;
    const QString common[] = {QString::number(i + 1),           Num("0.0", s.IntraX),
                              Num("0.0", s.IntraY),             Num("0.000", NormalizedFieldX(s)),
                              Num("0.000", NormalizedFieldY(s)), Num("0.000", s.FieldRadius),
                              Num("0.000", s.RMSNm),            Num("0.000", s.PVNm),
                              Num("0.0000", s.Strehl)};
    for (int c = 0; c < 9; ++c) {
      SetCell(ResultsGrid, row, c, common[c]);
      SetCell(StarResultsGrid, row, c, common[c]);
    }
    // From column 9 on the two tables differ: here it is MTF10, in StarResultsGrid it is MTF40.
    SetCell(ResultsGrid, row, 9, Num("0.000", s.MTF10));
    SetCell(ResultsGrid, row, 10, Num("0.000", s.MTF20));
    SetCell(ResultsGrid, row, 11, Num("0.000", s.MTF40));
    SetCell(StarResultsGrid, row, 9, Num("0.000", s.MTF40));
    ++row;
  }
  // Matters when no star is solved: the one remaining row may still hold figures from an earlier
  // run.
  for (int r = row; r < ResultsGrid->rowCount(); ++r) EmptyRow(ResultsGrid, r);
  for (int r = row; r < StarResultsGrid->rowCount(); ++r) EmptyRow(StarResultsGrid, r);
  WidenGridColumnsToText(StarGrid, 0);
  WidenGridColumnsToText(StarResultsGrid, 0);
  ResultsGridResize();
}
