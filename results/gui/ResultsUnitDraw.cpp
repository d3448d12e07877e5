/*
 * Connects the shared 24-bit pixel buffers with Qt's images and widgets. Pixels travel in both
 * directions: composed pictures become QImages for the controls, and loaded pictures become
 * buffers and then luminance values. The wavefront map is composed as a buffer first, and its
 * frame, ticks and labels are painted over the converted bitmap, so both steps must use the same
 * layout. The Zernike table is updated in place, with a property on the widget remembering that
 * its columns were sized.
 */
#include "ResultsUnitDraw.h"

#include <QApplication>
#include <QFontMetrics>
#include <QHeaderView>
#include <QImageReader>
#include <QPainter>
#include <QPalette>
#include <QTableWidget>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoZoom.h"
#include "OrvoRound.h"

namespace {

// The grid's Tag once its column widths were set.
constexpr int kZernikeGridTag = 23111;
// A dynamic property on the widget, so the mark lives exactly as long as its grid.
const char* const kTagProperty = "orvoTag";

}  // namespace

TColor ColorToRGB(TColor color) {
  if ((color & clSystemColorBase) == 0) return color & 0xFFFFFF;
  // Read at each call, so a changed application palette takes effect at the next drawing.
  const QPalette palette = QApplication::palette();
  QColor c;
  switch (color) {
    case clBtnFace:
      c = palette.color(QPalette::Active, QPalette::Button);
      break;
    case clGrayText:
      c = palette.color(QPalette::Disabled, QPalette::WindowText);
      break;
    // Other system colours get the window background.
    default:
      c = palette.color(QPalette::Active, QPalette::Window);
      break;
  }
  return RGBToColor(static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                    static_cast<std::uint8_t>(c.blue()));
}

QColor ToQColor(TColor color) {
  const TColor rgb = ColorToRGB(color);
  return QColor(ColorRed(rgb), ColorGreen(rgb), ColorBlue(rgb));
}

void AssignRGB24ToBitmap(const TRGB24Image& image, QImage& bitmap) {
  // The buffer's layout is Qt's BGR888 (lines on 4-byte boundaries too):
  // one conversion to the painting format copies it.
  const QImage view(image.Bytes.data(), image.Width, image.Height, image.Stride, QImage::Format_BGR888);
  // The view only borrows the buffer's bytes. Converting to a different format allocates new
  // storage, so the bitmap stays valid after the buffer is gone.
  bitmap = view.convertToFormat(QImage::Format_RGB32);
}

QImage RGB24ToQImage(const TRGB24Image& image) {
  QImage bitmap;
  AssignRGB24ToBitmap(image, bitmap);
  return bitmap;
}

TRGB24Image IntfImageToRGB24(const QImage& image) {
  TRGB24Image out = CreateRGB24Image(image.width(), image.height());
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return out;
  const QImage bgr = image.convertToFormat(QImage::Format_BGR888);
  // Only the pixel bytes are copied, line by line, because lines may end in padding: 5 pixels take
  // 15 bytes of a 16-byte line.
  const std::size_t lineBytes = static_cast<std::size_t>(out.Width) * 3;
  for (int y = 0; y < out.Height; ++y) std::memcpy(RGB24Line(out, y), bgr.constScanLine(y), lineBytes);
  return out;
}

TRGB24Image GraphicToRGB24Image(const QPixmap& graphic) {
  // At least 1 x 1, so a null pixmap yields a single black pixel instead of a null canvas that
  // cannot be painted on.
  QImage canvas(std::max(graphic.width(), 1), std::max(graphic.height(), 1), QImage::Format_RGB32);
  canvas.fill(Qt::black);
  {
    QPainter p(&canvas);
    // The inner block destroys the painter, which ends painting, before the canvas is read.
    p.drawPixmap(0, 0, graphic);
  }
  return IntfImageToRGB24(canvas);
}

TDoubleImage LoadPictureLuminance(const QString& fileName) {
  QImageReader reader(fileName);
  QImage picture;
  if (!reader.read(&picture)) throw EOrvoError(reader.errorString().toStdString());
  const TRGB24Image rgb = GraphicToRGB24Image(QPixmap::fromImage(picture));
  TDoubleImage image = CreateImage(rgb.Width, rgb.Height, 0.0);
  for (int y = 0; y < rgb.Height; ++y) {
    const std::uint8_t* line = RGB24Line(rgb, y);
    double* row = image[y];
    for (int x = 0; x < rgb.Width; ++x) {
      const std::uint8_t* p = line + 3 * x;  // blue, green, red
      // The weights add up to 1, so white stays at 255, while pure green gives 0.7152 x 255 =
      // 182.376.
      row[x] = static_cast<double>(0.2126L * p[2] + 0.7152L * p[1] + 0.0722L * p[0]);
    }
  }
  return image;
}

void DrawWavefrontMap(const TWavefrontResult& result, TImage* image, bool useSelected, int scale) {
  if (!image) return;
  double minimum = 0, maximum = 0;
  // Takes the colour range from this very map and hands it to the overload below, which does the
  // drawing.
  if (!WavefrontMapRange(result, useSelected, minimum, maximum)) {
    image->ClearPicture();
    return;
  }
  DrawWavefrontMap(result, image, useSelected, scale, minimum, maximum);
}

void DrawWavefrontMap(const TWavefrontResult& result, TImage* image, bool useSelected, int scale, double minimum,
                      double maximum) {
  if (!image) return;
  double ownMinimum = 0, ownMaximum = 0;
  // The map's own range only tells whether there is something to draw; colours and ticks use the
  // range passed in. An empty range is refused because the tick positions divide by maximum -
  // minimum.
  if (!WavefrontMapRange(result, useSelected, ownMinimum, ownMaximum) || !std::isfinite(minimum) ||
      !std::isfinite(maximum) || !(maximum > minimum)) {
    image->ClearPicture();
    return;
  }
  const int s = std::max(scale, 1);
  QFont font = image->font();
  font.setPixelSize(13 * s);
  const QFontMetrics metrics(font);
  const int textHeight = metrics.height();
  // Round values, as many as the bar's height leaves room for (at most six).
  const TWavefrontMapLayout probe = WavefrontMapLayout(image->width(), image->height(), s, 62 * s);
  // Label count and layout depend on each other, so a first layout with a provisional label width
  // supplies the bar height. With s = 1 and a text height of 16, a bar of 60 px gives 60 / 18 = 3
  // labels, and one of 200 px gives 11, cut to 6.
  const int room = probe.HasBar ? std::max(probe.BarHeight / std::max(textHeight + 2 * s, 1), 2) : 2;
  const TAxisTicks ticks = NiceAxisTicks(minimum, maximum, std::min(room, 6));
  std::vector<QString> labels;
  int widest = 0;
  for (const std::string& label : ticks.Labels) {
    labels.push_back(QString::fromStdString(label + " nm"));
    widest = std::max(widest, metrics.horizontalAdvance(labels.back()));
  }
  // The second layout uses the measured labels: at s = 1 a widest label of 70 px asks for 78,
  // while one of 40 px keeps the 62 of the first pass.
  const TWavefrontMapLayout layout =
      WavefrontMapLayout(image->width(), image->height(), s, std::max(62 * s, widest + 8 * s));
  const TColor face = ColorToRGB(clBtnFace);
  QImage bitmap;
  AssignRGB24ToBitmap(ComposeWavefrontMapImage(result, useSelected, minimum, maximum, layout, face), bitmap);

  if (layout.HasBar) {
    QPainter p(&bitmap);
    p.setFont(font);
    const int left = layout.BarLeft, top = layout.BarTop, w = layout.BarWidth, h = layout.BarHeight;
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);
    // The frame covers (left, top) .. (left + w, top + h) without the far edges.
    if (w > 0 && h > 0) p.drawRect(left, top, w - 1, h - 1);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // The maximum sits on the bar's first pixel row and the minimum on its last, h - 1 further
      // down. For h = 201 and a range of -100 to 100, the tick at 50 falls at 200 x 50 / 200 = 50
      // below top.
      const int y = top + RoundHalfEvenInt((h - 1) * (maximum - ticks.Values[i]) / (maximum - minimum));
      p.setPen(QPen(Qt::black, s));
      p.drawLine(left + w, y, left + w + 4 * s - 1, y);
      const int x = left + w + 5 * s;
      // Centred on its tick, but moved inwards at the ends of the bar so that the text is not cut
      // off by the picture's edge.
      const int ty = std::min(std::max(y - textHeight / 2, 0), std::max(layout.ClientHeight - textHeight, 0));
      p.fillRect(x, ty, metrics.horizontalAdvance(labels[i]), textHeight, ToQColor(face));
      p.drawText(x, ty + metrics.ascent(), labels[i]);
    }
  }
  // The scale bar and its labels stay in view when the picture is zoomed.
  image->setProperty(kZoomFixedRightProperty,
                     layout.HasBar ? layout.ClientWidth - (layout.MapX + layout.MapSide) : 0);
  image->SetPicture(bitmap);
}

void FillZernikeGrid(const TWavefrontResult& result, QTableWidget* grid) {
  if (!grid) return;
  // The loops below index without checks: they need the header row and five texts in each row.
  const std::vector<std::vector<std::string>> texts = ZernikeGridTexts(result);
  const int rows = static_cast<int>(texts.size()) - 1;  // row 0 is the header
  // Only changed cells are written, so a refresh with the same result
  // repaints nothing (Qt repaints the cells it is told about).
  if (grid->columnCount() != 5) grid->setColumnCount(5);
  if (grid->rowCount() != rows) grid->setRowCount(rows);
  auto setText = [](QTableWidgetItem* item, const QString& text) {
    if (item->text() != text) item->setText(text);
  };
  for (int c = 0; c < 5; ++c) {
    const QString text = QString::fromStdString(texts[0][c]);
    QTableWidgetItem* item = grid->horizontalHeaderItem(c);
    // A cell has no item until one is set, as in a new grid or after rows were added. The grid
    // takes ownership of the new item.
    if (!item)
      grid->setHorizontalHeaderItem(c, new QTableWidgetItem(text));
    else
      setText(item, text);
  }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < 5; ++c) {
      const QString text = QString::fromStdString(texts[r + 1][c]);
      QTableWidgetItem* item = grid->item(r, c);
      if (!item)
        grid->setItem(r, c, new QTableWidgetItem(text));
      else
        setText(item, text);
    }
  // An unset property reads as 0, so the widths are applied on the first fill only, and columns
  // the user has resized keep their width on later refreshes.
  if (grid->property(kTagProperty).toInt() != kZernikeGridTag) {
    const int widths[5] = {60, 35, 35, 210, 120};
    for (int c = 0; c < 5; ++c) grid->setColumnWidth(c, widths[c]);
    grid->setProperty(kTagProperty, kZernikeGridTag);
  }
}
