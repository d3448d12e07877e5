/*
 * Turns design pixels, hint texts and lists of controls into sizes and positions for the current
 * screen and font. ScalePx is the base for the other measures and combines the screen's resolution
 * with the size of the application font. Tool-tip events of the whole application pass through one
 * event filter, which reads the property written by SetControlHint, has ShowHint set width and
 * time, and shows the wrapped text itself. The same filter widens drop-down lists when a window
 * becomes active. The resolution override and the pointer to the filter are state shared between
 * calls.
 */
#include "GuiLayout.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTextLayout>
#include <QToolTip>

#include <algorithm>

#include "OrvoFormFit.h"
#include "OrvoRound.h"
#include "OrvoText.h"

namespace {

int gPixelsPerInchOverride = 0;
QPointer<THintWrapper> gHintWrapper;
const char* const kShowHintProperty = "orvoShowHint";

int PrimaryScreenWidth() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().width() : 0;
}

}  // namespace

int ScreenPixelsPerInch() {
  if (gPixelsPerInchOverride > 0) return gPixelsPerInchOverride;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 96;
  const int ppi = RoundHalfAwayInt(screen->logicalDotsPerInch());
  return ppi > 0 ? ppi : 96;
}

void SetScreenPixelsPerInch(int pixelsPerInch) { gPixelsPerInchOverride = std::max(pixelsPerInch, 0); }

double TextScale() {
  if (!qApp) return 1.0;
  const QFont font = QApplication::font();
  double points = font.pointSizeF();
  // A font given in pixels: its points at the screen's resolution.
  if (points <= 0 && font.pixelSize() > 0) points = font.pixelSize() * 72.0 / ScreenPixelsPerInch();
  // Written as a negation so that a size that is not a number also gives 1. A 12-point font gives
  // 12 / 9 = 1.33, an 8-point font stays at 1.
  if (!(points > kDesignFontPoints)) return 1.0;
  return points / kDesignFontPoints;
}

int ScalePx(int n) {
  const int ppi = ScreenPixelsPerInch();
  const double scale = TextScale();
  if (ppi == 96 && scale == 1.0) return n;
  // Rounded once, after both factors: 440 at 120 pixels per inch with a 12-point font is 440 x
  // 1.25 x 1.333 = 733.3, so 733.
  return RoundHalfAwayInt(static_cast<double>(n) * ppi / 96.0 * scale);
}

int WrappedHintWidth() { return ScalePx(440); }

// ---------------------------------------------------------------------------
// Hints

int HintDisplayTime(const QString& hintText) {
  const long long bytes = hintText.toUtf8().size();
  // 100 bytes of text give 8000 + 6000 = 14000 ms, and the cap takes over from 867 bytes. The sum
  // is formed in 64 bits, so a huge text cannot overflow before it is capped.
  return static_cast<int>(std::min<long long>(8000 + 60 * bytes, 60000));
}

QString WrapHintText(const QString& text, const QFont& font, int maxWidth) {
  if (maxWidth <= 0) return text;
  QString normalised = text;
  // The pair goes first: with the lone carriage return replaced before it, each Windows line end
  // would become two line breaks.
  normalised.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  normalised.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  QStringList out;
  for (const QString& paragraph : normalised.split(QLatin1Char('\n'))) {
    if (paragraph.isEmpty()) {
      out << QString();
      continue;
    }
    QTextLayout layout(paragraph, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    // The width given to one line decides where the next one starts, so it is set before the loop
    // asks for another; the line comes back invalid once the paragraph is used up.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
      line.setLineWidth(maxWidth);
    layout.endLayout();
    for (int i = 0; i < layout.lineCount(); ++i) {
      const QTextLine line = layout.lineAt(i);
      QString piece = paragraph.mid(line.textStart(), line.textLength());
      while (!piece.isEmpty() && piece.back().isSpace()) piece.chop(1);
      out << piece;
    }
  }
  return out.join(QLatin1Char('\n'));
}

int HintWindowMargin() {
  // As Qt's tool-tip label sets it: one pixel and the style's frame.
  const QStyle* style = QApplication::style();
  return 1 + (style ? style->pixelMetric(QStyle::PM_ToolTipLabelFrameWidth) : 1);
}

THintWrapper::THintWrapper(QObject* parent) : QObject(parent) {}

void THintWrapper::ShowHint(QString& hintText, bool& canShow, THintInfo& info) {
  (void)canShow;
  // With no primary screen the width becomes 0; less the margins it is negative, and WrapHintText
  // then leaves the text unwrapped. The text and canShow stay as the caller set them.
  info.HintMaxWidth = std::min(WrappedHintWidth(), PrimaryScreenWidth());
  info.HideTimeout = std::max(HintDisplayTime(hintText), info.HideTimeout);
}

void THintWrapper::FormActivated(QWidget* form) {
  if (form) WidenComboDropDowns(form);
}

bool THintWrapper::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::ToolTip && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    const QVariant allowed = widget->property(kShowHintProperty);
    // A property that was never set allows the hint. When it is false the event ends here, so no
    // parent gets to show its hint in place of this one.
    if (allowed.isValid() && !allowed.toBool()) {
      QToolTip::hideText();
      event->accept();
      return true;
    }
    QString text = widget->toolTip();
    if (text.isEmpty()) return false;  // the parent may have one
    auto* help = static_cast<QHelpEvent*>(event);
    THintInfo info;
    info.HintControl = widget;
    info.CursorPos = help->globalPos();
    info.HintMaxWidth = PrimaryScreenWidth();
    info.HideTimeout = std::max(widget->toolTipDuration(), 0);
    bool canShow = true;
    ShowHint(text, canShow, info);
    if (canShow && !text.isEmpty())
      QToolTip::showText(info.CursorPos,
                         WrapHintText(text, QToolTip::font(), info.HintMaxWidth - 2 * HintWindowMargin()), widget,
                         QRect(), info.HideTimeout);
    else
      QToolTip::hideText();
    event->accept();
    // Returning true keeps Qt from showing its own, unwrapped tip for the same event.
    return true;
  }
  if (event->type() == QEvent::WindowActivate && watched->isWidgetType()) {
    auto* widget = static_cast<QWidget*>(watched);
    // Child widgets receive this event as well, so only the window itself starts the search for
    // combo boxes.
    if (widget->isWindow()) FormActivated(widget);
  }
  return false;
}

void InstallWrappedHints() {
  if (gHintWrapper || !qApp) return;
  gHintWrapper = new THintWrapper(qApp);
  qApp->installEventFilter(gHintWrapper);
}

void UninstallWrappedHints() {
  if (!gHintWrapper) return;
  if (qApp) qApp->removeEventFilter(gHintWrapper);
  delete gHintWrapper.data();
  gHintWrapper = nullptr;
}

THintWrapper* WrappedHints() { return gHintWrapper.data(); }

void SetControlHint(QWidget* control, const QString& text) {
  if (!control) return;
  control->setToolTip(text);
  // An empty text stores false instead of removing the property, so eventFilter stops at this
  // control and does not go on to a parent's hint.
  control->setProperty(kShowHintProperty, !text.isEmpty());
}

bool ControlShowsHint(const QWidget* control) {
  if (!control || control->toolTip().isEmpty()) return false;
  const QVariant allowed = control->property(kShowHintProperty);
  return !allowed.isValid() || allowed.toBool();
}

bool ControlVisible(const QWidget* control) {
  if (!control) return false;
  const QWidget* parent = control->parentWidget();
  // A child of a window not yet shown counts as visible here unless it was hidden itself, which
  // lets FlowControls lay out before the first show. A widget without a parent reports its real
  // state.
  return parent ? control->isVisibleTo(parent) : control->isVisible();
}

// ---------------------------------------------------------------------------
// Grids

void FitGridColumn(QTableView* grid, int column, int minWidth) {
  if (!grid || !grid->model()) return;
  const int count = grid->model()->columnCount(grid->rootIndex());
  if (column < 0 || column >= count) return;
  int others = 0;
  for (int c = 0; c < count; ++c)
    if (c != column) others += grid->columnWidth(c);
  // A viewport of 500 with 300 taken by the other columns leaves 198. When minWidth is larger it
  // wins, and the columns together may then be wider than the viewport.
  const int width = std::max(grid->viewport()->width() - others - 2, minWidth);
  if (grid->columnWidth(column) != width) grid->setColumnWidth(column, width);
}

int GridTextWidth(QTableWidget* grid, int column) {
  if (!grid || column < 0 || column >= grid->columnCount()) return 0;
  constexpr int kMeasuredRows = 200;
  int widest = 0;
  int measured = 0;
  const QHeaderView* header = grid->horizontalHeader();
  if (header && !header->isHidden()) {
    if (const QTableWidgetItem* item = grid->horizontalHeaderItem(column))
      widest = std::max(widest, QFontMetrics(header->font()).horizontalAdvance(item->text()));
    ++measured;
  }
  const QFontMetrics fm(grid->font());
  for (int r = 0; r < grid->rowCount() && measured < kMeasuredRows; ++r, ++measured)
    if (const QTableWidgetItem* item = grid->item(r, column)) widest = std::max(widest, fm.horizontalAdvance(item->text()));
  return widest > 0 ? widest + ScalePx(12) : 0;
}

void WidenGridColumnsToText(QTableWidget* grid, int maxWidth) {
  if (!grid) return;
  for (int c = 0; c < grid->columnCount(); ++c) {
    int w = GridTextWidth(grid, c);
    if (maxWidth > 0) w = std::min(w, maxWidth);
    if (grid->columnWidth(c) < w) grid->setColumnWidth(c, w);
  }
}

// ---------------------------------------------------------------------------
// Flow layout

QWidget* FlowBreak() {
  // The address of a static byte is neither null nor that of a real widget, so it can mark a
  // break; code that walks the list must compare it before using an entry as a widget.
  static char tag;
  return reinterpret_cast<QWidget*>(&tag);
}

// Works in four passes: form the groups, measure them, assign rows, place the controls. Placing
// has to wait for the rows, because each control is centred on the height of its row, which a
// later group can still raise.
int FlowControls(const std::vector<QWidget*>& controls, int left, int top, int right, int groupGap, int rowGap,
                 int gap) {
  struct TGroup {
    size_t First, Last;
    int Width = -1, Height = 0, Row = 0;
    bool BreakBefore = false;
  };
  QWidget* const breakTag = FlowBreak();
  std::vector<TGroup> groups;
  bool inGroup = false, pendingBreak = false;
  for (size_t i = 0; i < controls.size(); ++i) {
    QWidget* c = controls[i];
    if (!c || c == breakTag) {
      inGroup = false;
      if (c == breakTag) pendingBreak = true;
      continue;
    }
    if (!inGroup) {
      TGroup g{i, i};
      g.BreakBefore = pendingBreak;
      pendingBreak = false;
      groups.push_back(g);
      inGroup = true;
    }
    groups.back().Last = i;
  }

  for (TGroup& g : groups) {
    int width = 0, visible = 0;
    for (size_t i = g.First; i <= g.Last; ++i) {
      if (!ControlVisible(controls[i])) continue;
      width += (visible > 0 ? gap : 0) + controls[i]->width();
      g.Height = std::max(g.Height, controls[i]->height());
      ++visible;
    }
    // Hidden controls add neither width nor gap: 50, hidden and 30 with a gap of 4 give 84. A
    // group with nothing visible gets -1, and the later passes skip it together with its break.
    g.Width = visible > 0 ? width : -1;
  }

  std::vector<int> rowHeights(1, 0);
  int x = left, row = 0;
  for (TGroup& g : groups) {
    if (g.Width < 0) continue;
    // The first group of a row stays there even when it is too wide, so no row is left empty
    // before it. With left 10, right 200 and groupGap 12, a group of 100 moves x to 122; one of 78
    // still fits, one of 80 wraps.
    if (x > left && (g.BreakBefore || x + g.Width > right)) {
      ++row;
      rowHeights.push_back(0);
      x = left;
    }
    g.Row = row;
    rowHeights[row] = std::max(rowHeights[row], g.Height);
    x += g.Width + groupGap;
  }

  int y = top, currentRow = 0;
  bool placed = false;
  x = left;
  for (const TGroup& g : groups) {
    if (g.Width < 0) continue;
    while (currentRow < g.Row) {
      y += rowHeights[currentRow] + rowGap;
      ++currentRow;
      x = left;
    }
    for (size_t i = g.First; i <= g.Last; ++i) {
      QWidget* c = controls[i];
      if (!ControlVisible(c)) continue;
      const int w = c->width(), h = c->height();
      c->setGeometry(x, y + (rowHeights[currentRow] - h) / 2, w, h);
      x += w + gap;
    }
    // The last control added a plain gap after itself; exchanging it for groupGap brings x to
    // where the row pass had it.
    x += groupGap - gap;
    placed = true;
  }
  return placed ? y + rowHeights[currentRow] : top;
}

// ---------------------------------------------------------------------------
// Labels, combo boxes, hint report

int WrappedTextHeight(const QWidget* control, const QString& text, int width) {
  return TextSize(control, text, std::max(width, 10)).height();
}

int FitWrappedLabel(QLabel* label, int left, int top, int width, int minHeight, int maxHeight) {
  label->setWordWrap(true);
  const QString caption = label->text();
  int h = std::max(WrappedTextHeight(label, caption, width) + 2, minHeight);
  // The maximum is applied last and so beats a larger minimum: text 40 high needs 42, and with
  // maxHeight 30 the label gets 30 and its full caption as hint.
  if (maxHeight > 0 && h > maxHeight) {
    h = maxHeight;
    SetControlHint(label, caption);
  }
  label->setGeometry(left, top, std::max(width, 10), h);
  return top + h;
}

void WidenComboDropDowns(QWidget* parent) {
  const QList<QComboBox*> combos = parent->findChildren<QComboBox*>();
  for (QComboBox* combo : combos) {
    int widest = 0;
    for (int i = 0; i < combo->count(); ++i) widest = std::max(widest, TextSize(combo, combo->itemText(i), 0).width());
    const int width = widest + ScalePx(24);
    if (combo->view() && combo->view()->minimumWidth() != width) combo->view()->setMinimumWidth(width);
  }
}

bool IsInputControl(const QWidget* control) {
  return qobject_cast<const QLineEdit*>(control) || qobject_cast<const QComboBox*>(control) ||
         qobject_cast<const QSpinBox*>(control) || qobject_cast<const QDoubleSpinBox*>(control);
}

namespace {

void ListHintsBelow(const QWidget* parent, QStringList& lines) {
  for (const QObject* child : parent->children()) {
    if (!child->isWidgetType()) continue;
    const auto* control = static_cast<const QWidget*>(child);
    if (control->isWindow()) continue;
    if (IsInputControl(control)) {
      QString hint = control->toolTip();
      hint.replace(QLatin1String("\r\n"), QLatin1String(" / "));
      hint.replace(QLatin1Char('\n'), QLatin1String(" / "));
      hint.replace(QLatin1Char('\r'), QLatin1String(" / "));
      const std::string line = Format("  %-8s %-40s %s", ControlShowsHint(control) ? "hint" : "NO HINT",
                                      ControlPath(control).toStdString(), hint.toStdString());
      lines << QString::fromStdString(line);
      continue;  // their inner editors are part of them
    }
    ListHintsBelow(control, lines);
  }
}

}  // namespace

void ListInputHints(QWidget* form, QStringList& lines) {
  lines << form->objectName() + QLatin1String(" (") + form->windowTitle() + QLatin1Char(')');
  ListHintsBelow(form, lines);
}

void CentreOnScreen(QWidget* window) {
  if (const QScreen* screen = window->screen()) {
    const QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(window->width() / 2, window->height() / 2));
  }
}

void CentreOnFirstShow(QWidget* window, bool& centred) {
  if (centred) return;
  // Set before the move, and also when there is no screen, so later shows leave the window where
  // the user put it.
  centred = true;
  CentreOnScreen(window);
}
