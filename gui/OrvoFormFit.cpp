/*
 * Enlarges a form's hand-placed controls by a font ratio when the form is first shown, pushes
 * apart rows that wrapped text has made collide, and can report what still does not fit. An
 * application-wide event filter catches a window's Show event and runs ScaleFormLayout, then
 * SpreadRows at once and again from the event queue. A marker object, a direct child of the form,
 * records that this happened and with which factor, so a form is not scaled twice and
 * FormLayoutScale can give later placement code the same factor. Scaling and spreading both rely
 * on IsPlaced to leave alone the controls that a layout or a container widget positions. The audit
 * at the end moves nothing; it only appends lines to a list.
 */
#include "OrvoFormFit.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QLayout>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTextDocumentFragment>
#include <QToolBar>
#include <QTreeView>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "GuiLayout.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoRound.h"
#include "OrvoText.h"

// A maxWidth of 0 or less measures without word wrap, though line breaks in the text still count.
// An '&' is measured as a character of its own, so captions with accelerators must go through
// StripAccelerators first.
QSize TextSize(const QWidget* control, const QString& text, int maxWidth) {
  const QFontMetrics fm(control->font());
  int flags = Qt::AlignLeft | Qt::AlignTop;
  const int w = maxWidth > 0 ? maxWidth : 10000;
  if (maxWidth > 0) flags |= Qt::TextWordWrap;
  const QRect r = fm.boundingRect(QRect(0, 0, w, 10000), flags, text);
  return QSize(r.width(), r.height());
}

// A doubled ampersand stands for a real one and a single one is dropped: "Save && &Close" becomes
// "Save & Close".
QString StripAccelerators(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
        out += QLatin1Char('&');
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

// The path stops below the window, so the window's own name appears only when the control is the
// window itself. A control without an object name shows its class in angle brackets, as in
// "page.panel.<QLabel>".
QString ControlPath(const QWidget* control) {
  if (!control) return QString();
  QString own = control->objectName();
  if (own.isEmpty()) own = QLatin1Char('<') + QLatin1String(control->metaObject()->className()) + QLatin1Char('>');
  if (control->isWindow()) return own;
  const QWidget* parent = control->parentWidget();
  if (!parent || parent->isWindow()) return own;
  return ControlPath(parent) + QLatin1Char('.') + own;
}

TFontFitMarker::TFontFitMarker(QWidget* form) : QObject(form) {
  // FindFontFitMarker and FormLayoutScale look the marker up by this exact name, so all three must
  // change together.
  setObjectName(QStringLiteral("OrvoFontFitDone"));
  if (form) {
    // The size is taken at construction and not refreshed here, so the marker has to exist before
    // the form is scaled if these are to be the unscaled dimensions.
    DesignWidth = form->width();
    DesignHeight = form->height();
  }
}

TFontFitMarker* FindFontFitMarker(QWidget* form, bool create) {
  if (!form) return nullptr;
  auto* marker = form->findChild<TFontFitMarker*>(QStringLiteral("OrvoFontFitDone"), Qt::FindDirectChildrenOnly);
  if (!marker && create) marker = new TFontFitMarker(form);
  return marker;
}

double FormLayoutScale(const QWidget* form) {
  if (!form) return 1.0;
  const auto* marker =
      form->findChild<const TFontFitMarker*>(QStringLiteral("OrvoFontFitDone"), Qt::FindDirectChildrenOnly);
  // The presence of a marker is not enough: KeepFormDesignSize may have created one before any
  // scaling. Until Done is set, the factor is 1.
  if (marker && marker->Done && marker->Scale > 0) return marker->Scale;
  return 1.0;
}

// ---------------------------------------------------------------------------
// Font fitting

namespace {

// Pixels of slack, shared by the row spreading and the audit, so that rounding to whole pixels
// does not count as a collision or a cut.
constexpr int kTolerance = 2;

TFontFitHandler* g_handler = nullptr;
bool g_installed = false;
// Takes the place of the real screen area while it is not empty; setting an empty rectangle brings
// the screen back.
QRect g_workAreaOverride;

int Scaled(int value, double s) { return RoundHalfEvenInt(value * s); }

// Qt's standard dialogs keep their size.
bool IsStandardDialog(const QWidget* w) {
  // inherits() looks through the whole class chain by name, so classes derived from these dialogs
  // are left alone too.
  for (const char* name :
       {"QMessageBox", "QFileDialog", "QColorDialog", "QFontDialog", "QInputDialog", "QProgressDialog", "QErrorMessage",
        "QPrintDialog", "QPageSetupDialog", "QPrintPreviewDialog"})
    if (w->inherits(name)) return true;
  return false;
}

// Children whose geometry their parent sets itself: not scaled, not moved.
bool ParentPlacesChildren(const QWidget* parent) {
  if (!parent) return false;
  // One layout on the parent is enough: its children count as placed by it, even a child that was
  // not added to the layout.
  if (parent->layout()) return true;
  if (qobject_cast<const TRadioGroup*>(parent) || qobject_cast<const QTabWidget*>(parent) ||
      qobject_cast<const QTabBar*>(parent) || qobject_cast<const QStackedWidget*>(parent) ||
      qobject_cast<const QSplitter*>(parent) || qobject_cast<const QToolBar*>(parent) ||
      qobject_cast<const QAbstractScrollArea*>(parent) || qobject_cast<const QComboBox*>(parent) ||
      qobject_cast<const QAbstractSpinBox*>(parent) || qobject_cast<const QAbstractButton*>(parent) ||
      qobject_cast<const QLineEdit*>(parent) || qobject_cast<const QStatusBar*>(parent) ||
      qobject_cast<const QMenuBar*>(parent) || qobject_cast<const QDialogButtonBox*>(parent) ||
      qobject_cast<const QMainWindow*>(parent))
    return true;
  // The viewport of a view; a scroll area's viewport holds content.
  if (const auto* area = qobject_cast<const QAbstractScrollArea*>(parent->parentWidget()))
    return area->viewport() == parent && !qobject_cast<const QScrollArea*>(area);
  // What is left is a plain container, such as a window or panel without a layout, whose children
  // sit where the program put them.
  return false;
}

// The widget's geometry is the program's: a non-window child of a parent
// that leaves placement to the program.
bool IsPlaced(const QWidget* w) { return w && !w->isWindow() && !ParentPlacesChildren(w->parentWidget()); }

// Direct children only, in Qt's child order, on which FlowPanelRow depends. Child windows such as
// dialogs are left out because they are scaled by their own Show event.
std::vector<QWidget*> ChildWidgets(const QWidget* parent) {
  std::vector<QWidget*> out;
  for (QObject* o : parent->children())
    if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow()) out.push_back(w);
  return out;
}

// The search also goes down through containers that are not placed themselves; otherwise the
// controls on a tab page would be missed. A container comes before its contents in the list.
void CollectPlaced(QWidget* parent, std::vector<QWidget*>& out) {
  for (QWidget* c : ChildWidgets(parent)) {
    if (IsPlaced(c)) out.push_back(c);
    CollectPlaced(c, out);
  }
}

// A minimum of 0 and a maximum of QWIDGETSIZE_MAX mean "no limit" and stay as they are. A fixed
// height of 20 has both limits at 20, and at 1.5 both become 30. This must run before the new
// geometry is set, because Qt would clamp that to the old limits.
void ScaleConstraints(QWidget* w, double s) {
  QSize mn = w->minimumSize(), mx = w->maximumSize();
  if (mn.width() != 0) mn.setWidth(Scaled(mn.width(), s));
  if (mn.height() != 0) mn.setHeight(Scaled(mn.height(), s));
  if (mx.width() != 0 && mx.width() != QWIDGETSIZE_MAX) mx.setWidth(std::min(Scaled(mx.width(), s), QWIDGETSIZE_MAX));
  if (mx.height() != 0 && mx.height() != QWIDGETSIZE_MAX)
    mx.setHeight(std::min(Scaled(mx.height(), s), QWIDGETSIZE_MAX));
  w->setMinimumSize(mn);
  w->setMaximumSize(mx);
}

void ScaleColumnWidths(QWidget* w, double s) {
  QHeaderView* header = nullptr;
  if (auto* table = qobject_cast<QTableView*>(w))
    header = table->horizontalHeader();
  else if (auto* tree = qobject_cast<QTreeView*>(w))
    header = tree->header();
  if (!header) return;
  for (int i = 0; i < header->count(); ++i) {
    const QHeaderView::ResizeMode mode = header->sectionResizeMode(i);
    if (mode == QHeaderView::Stretch || mode == QHeaderView::ResizeToContents) continue;  // sized by the view
    header->resizeSection(i, Scaled(header->sectionSize(i), s));
  }
}

bool IsWrappedLabel(const QWidget* w) {
  const auto* label = qobject_cast<const QLabel*>(w);
  return label && label->wordWrap() && !label->text().isEmpty();
}

// Rich text is measured by what the reader sees: "<b>Total</b>" counts as "Total", not with its
// tags.
QString ShownText(const QLabel* label) {
  const QString text = label->text();
  const bool rich =
      label->textFormat() == Qt::RichText || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
  return rich ? QTextDocumentFragment::fromHtml(text).toPlainText() : text;
}

// Works from the inside out: children settle first, so a panel that grew for its label then pushes
// down what lies below it in its own parent. Returns true when something moved or grew. The height
// still lacking in containers that may not be resized here is handed up through extra.
bool SpreadRowsIn(QWidget* p, int& extra) {
  if (!p || qobject_cast<TRadioGroup*>(p)) return false;
  bool changed = false;
  const std::vector<QWidget*> children = ChildWidgets(p);
  for (QWidget* c : children)
    if (SpreadRowsIn(c, extra)) changed = true;
  // Comes after the recursion on purpose: the children of a layout are not moved, but placed
  // controls deeper inside them have been spread by now.
  if (ParentPlacesChildren(p)) return changed;

  std::vector<QWidget*> flowing;
  for (QWidget* c : children)
    if (ControlVisible(c)) flowing.push_back(c);
  // The shifting below compares a control only with those before it in this order, so the list
  // must run from top to bottom, then left to right.
  std::stable_sort(flowing.begin(), flowing.end(), [](const QWidget* a, const QWidget* b) {
    return a->y() != b->y() ? a->y() < b->y() : a->x() < b->x();
  });
  for (QWidget* c : flowing)
    if (IsWrappedLabel(c)) {
      const auto* label = static_cast<QLabel*>(c);
      // The height is measured at the label's present width. A label 20 high whose text needs 34
      // gives need 36 and is resized to that; on the next pass 36 + 2 is no longer below 36, so
      // repeated passes do not make it creep.
      const int need = TextSize(label, ShownText(label), label->width()).height() + 2;
      if (label->height() + 2 < need) {
        c->resize(c->width(), need);
        changed = true;
      }
    }

  int total = 0;
  for (std::size_t i = 0; i < flowing.size(); ++i) {
    QWidget* c = flowing[i];
    // The shift is the deepest overlap with any earlier control that shares more than the
    // tolerance in width. A control starting less than half the smaller height below the other's
    // top counts as being in the same row and is not pushed. With e at y 10, height 36, and c at y
    // 30, height 20, c starts past 10 + 10 and above 46, so it moves by 16 to y 46.
    int shift = 0;
    for (std::size_t k = 0; k < i; ++k) {
      const QWidget* e = flowing[k];
      const bool across = c->x() + kTolerance < e->x() + e->width() && e->x() + kTolerance < c->x() + c->width();
      if (!across || c->y() < e->y() + std::min(e->height(), c->height()) / 2) continue;
      if (c->y() < e->y() + e->height() - kTolerance) shift = std::max(shift, e->y() + e->height() - c->y());
    }
    if (shift > 0) {
      // All later controls move along, so the rows below keep their distances to each other, and
      // the next comparisons already see the new positions.
      for (std::size_t k = i; k < flowing.size(); ++k) flowing[k]->move(flowing[k]->x(), flowing[k]->y() + shift);
      total += shift;
    }
  }
  if (total > 0) changed = true;

  if (changed && !p->isWindow()) {
    // With the lowest control ending at 210 in a container 200 high, need is 12, which leaves 2
    // pixels below it. Where the container's size is not the program's to set, the largest such
    // shortfall is kept, not the sum.
    int bottom = 0;
    for (const QWidget* c : flowing) bottom = std::max(bottom, c->y() + c->height());
    const int need = bottom + 2 - p->height();
    if (need > 0) {
      if (IsPlaced(p))
        p->resize(p->width(), p->height() + need);
      else
        extra = std::max(extra, need);  // a page or a layout item: the window grows
    }
  }
  return changed;
}

}  // namespace

// Reads the environment variable ORVO_FONT_FIT. An unset, blank or unreadable value and NaN all
// give 1, which means no fitting.
double FontFitRatio() {
  const QByteArray text = qgetenv("ORVO_FONT_FIT").trimmed();
  double v = 0;
  // An infinite ratio counts as a huge one (ScaleFormLayout bounds it).
  if (text.isEmpty() || !TryStrToFloat(text.toStdString(), v, false) || std::isnan(v)) return 1.0;
  return v;
}

TFontFitHandler::TFontFitHandler(double ratio, QObject* parent) : QObject(parent), ratio_(ratio) {}

// Returns false so that the event still reaches the window. As an application filter it runs
// before the window's own show handler, which therefore already finds the enlarged sizes.
bool TFontFitHandler::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    if (w->isWindow()) FormVisibleChanged(w);
  }
  return false;
}

void TFontFitHandler::FormVisibleChanged(QWidget* form) {
  if (!form || !form->isVisible()) return;
  const Qt::WindowType type = form->windowType();
  if (type == Qt::ToolTip || type == Qt::Popup || type == Qt::Desktop || type == Qt::SplashScreen) return;
  // Showing a form again must not scale it again: 1.25 applied twice would give 1.5625.
  if (TFontFitMarker* marker = FindFontFitMarker(form, false); marker && marker->Done) return;
  if (IsStandardDialog(form)) return;
  TFontFitMarker* marker = FindFontFitMarker(form, true);
  // Set before the scaling, because resizing the form runs its handlers; if one of them leads to
  // another Show of this form, that call ends at the check above.
  marker->Done = true;
  marker->Scale = ScaleFormLayout(form, ratio_);
  // ScaleFormLayout returns 1 when it left the form untouched, and then there are no rows to
  // spread.
  if (!(marker->Scale > 1)) return;
  if (SpreadRows(form)) FireResizeHandlers(form);
  // A second pass runs once control is back in the event loop, to catch texts and layouts that
  // change while the form is being shown. The form may be deleted by then, so it is held by a
  // QPointer, which SpreadLater tests.
  const QPointer<QWidget> later(form);
  QMetaObject::invokeMethod(
      this, [this, later] { SpreadLater(later); }, Qt::QueuedConnection);
}

void TFontFitHandler::SpreadLater(const QPointer<QWidget>& form) {
  if (form && SpreadRows(form)) FireResizeHandlers(form);
}

void InstallFontFit() {
  if (g_installed) return;
  // Set even when no filter gets installed below, so the environment is not read again until
  // UninstallFontFit has run.
  g_installed = true;
  const double ratio = FontFitRatio();
  // ScaleFormLayout uses the same lower bound; below 3 percent the forms keep their size. Without
  // an application object there is nothing to install the filter on.
  if (!(ratio >= 1.03) || !QCoreApplication::instance()) return;
  g_handler = new TFontFitHandler(ratio, QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(g_handler);
}

// Forms already scaled keep their size and marker. A second pass still waiting in the queue is
// dropped, because the handler is its context object.
void UninstallFontFit() {
  if (g_handler) {
    QCoreApplication::instance()->removeEventFilter(g_handler);
    delete g_handler;
  }
  g_handler = nullptr;
  g_installed = false;
}

TFontFitHandler* FontFitHandler() { return g_handler; }

QRect FontFitWorkArea(const QWidget* form) {
  // The form's own screen comes next, then the primary one, and a fixed 800 by 800 area when there
  // is no screen at all.
  if (!g_workAreaOverride.isEmpty()) return g_workAreaOverride;
  const QScreen* screen = form && form->screen() ? form->screen() : QGuiApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 800, 800);
}

void SetFontFitWorkArea(const QRect& area) { g_workAreaOverride = area; }

// Returns the factor applied, or 1 when nothing was changed. The controls get the full factor even
// when the window has to stay smaller to fit the work area.
double ScaleFormLayout(QWidget* form, double s) {
  if (!form || form->width() <= 0 || form->height() <= 0 || !(s >= 1.03)) return 1.0;
  s = std::min(s, kMaxFontFitScale);
  const QRect area = FontFitWorkArea(form);
  const QRect frame = form->frameGeometry();
  const int frameW = frame.width() - form->width(), frameH = frame.height() - form->height();
  // The window frame must fit as well. A client width of 1000 at 1.5 asks for 1500, but with an
  // area of 1366 and 16 pixels of frame it gets 1350.
  const int clientW = std::min(Scaled(form->width(), s), area.width() - frameW);
  const int clientH = std::min(Scaled(form->height(), s), area.height() - frameH);

  // All geometry is recorded before anything changes. Resizing the form can run handlers that move
  // controls, and scaling from those positions would enlarge them twice.
  std::vector<QWidget*> controls;
  CollectPlaced(form, controls);
  std::vector<QRect> before;
  before.reserve(controls.size());
  for (const QWidget* c : controls) before.push_back(c->geometry());

  // The limits must be widened before the resize, or an old maximum would hold the form at its
  // former size.
  ScaleConstraints(form, s);
  form->resize(clientW, clientH);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    QWidget* c = controls[i];
    const QRect& r = before[i];
    ScaleConstraints(c, s);
    ScaleColumnWidths(c, s);
    // Coordinates are relative to the parent, so nested controls do not accumulate the factor: at
    // 1.5 a panel at 100,50 goes to 150,75 and its child at 10,10 to 15,15. The size stays at
    // least 1 pixel.
    c->setGeometry(Scaled(r.x(), s), Scaled(r.y(), s), std::max(Scaled(r.width(), s), 1),
                   std::max(Scaled(r.height(), s), 1));
  }
  // Views inside layouts keep their place but still get wider columns.
  for (QWidget* w : form->findChildren<QWidget*>())
    if (!IsPlaced(w) && !w->isWindow()) ScaleColumnWidths(w, s);

  // Read again because the resize changed it. Dialogs are centred in the work area; other windows
  // move only when they stick out at the right or bottom.
  const QRect outer = form->frameGeometry();
  if (qobject_cast<QDialog*>(form)) {
    form->move(area.left() + std::max(0, (area.width() - outer.width()) / 2) + (form->x() - outer.x()),
               area.top() + std::max(0, (area.height() - outer.height()) / 2) + (form->y() - outer.y()));
  } else if (outer.right() > area.right() || outer.bottom() > area.bottom()) {
    // QRect::bottom() is the last row inside, hence the + 1. In an area from 0 with height 1000, a
    // window at 300 with height 800 moves up to 200. The outer max lets the top edge win when the
    // window is higher than the area.
    const int top = std::max(area.top(), std::min(outer.top(), area.bottom() + 1 - outer.height()));
    const int left = std::max(area.left(), std::min(outer.left(), area.right() + 1 - outer.width()));
    form->move(left + (form->x() - outer.x()), top + (form->y() - outer.y()));
  }
  return s;
}

// Growth that the containers could not take themselves goes to the window, up to the height of the
// work area. A maximized, full-screen or minimized window keeps its size.
bool SpreadRows(QWidget* c) {
  int extra = 0;
  const bool changed = SpreadRowsIn(c, extra);
  if (changed && extra > 0 && c->isWindow() &&
      (c->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) == 0) {
    const int height = std::min(c->height() + extra, FontFitWorkArea(c).height());
    // Only ever enlarges: when the limit is below the present height, the window stays as it is.
    if (height > c->height()) c->resize(c->width(), height);
  }
  return changed;
}

// Sends a resize event with equal old and new sizes, so that code which places controls in its
// resize handler runs again although no size changed. Parents come before their children, whose
// positions may depend on them.
void FireResizeHandlers(QWidget* control) {
  if (!control) return;
  QResizeEvent event(control->size(), control->size());
  QCoreApplication::sendEvent(control, &event);
  for (QWidget* c : ChildWidgets(control)) FireResizeHandlers(c);
}

// The form's factor comes on top of ScalePx: 20 from ScalePx at a factor of 1.25 gives 25. Before
// the form is scaled the factor is 1, so controls placed early are not enlarged twice when the
// scaling follows.
int FormDesignPx(const QWidget* form, int designPx) {
  return RoundHalfEvenInt(ScalePx(designPx) * FormLayoutScale(form));
}

int FormPx96(const QWidget* form, int px96) { return RoundHalfEvenInt(ScalePx(px96) * FormLayoutScale(form)); }

// Call this before the first show to record the present size. A marker that already exists keeps
// the size it has.
void KeepFormDesignSize(QWidget* form) { FindFontFitMarker(form, true); }

// Returns the pixels added, or 0 when the label is hidden, empty or high enough. For a label 20
// high whose text needs 50, the growth is 32: a sibling below at y 60 goes to 92, and a parent 200
// high becomes 232.
int GrowLabelToText(QLabel* label) {
  if (!label || !ControlVisible(label) || label->text().isEmpty()) return 0;
  const int growth = TextSize(label, ShownText(label), label->width()).height() + 2 - label->height();
  if (growth <= 0) return 0;
  // A label inside a layout cannot be resized on its own, so the container around it grows instead
  // and that container's siblings make room.
  QWidget* grown = IsPlaced(label) ? label : label->parentWidget();
  QWidget* parent = grown ? grown->parentWidget() : nullptr;
  if (!parent) return growth;
  // Taken before the resize below. Siblings starting at or under this edge move down, hidden ones
  // included, while those beside the label stay.
  const int oldBottom = grown->y() + grown->height();
  for (QWidget* c : ChildWidgets(parent))
    if (c != grown && IsPlaced(c) && c->y() >= oldBottom) c->move(c->x(), c->y() + growth);
  grown->resize(grown->width(), grown->height() + growth);
  if (parent->isWindow() || IsPlaced(parent)) parent->resize(parent->width(), parent->height() + growth);
  return growth;
}

// Sets the children from left to right in child order and starts a new row when the next one does
// not fit. An empty panel that may be resized ends up two margins high.
void FlowPanelRow(QWidget* panel, int margin, int gap) {
  if (!panel || panel->width() <= 0) return;
  int x = margin, y = margin, rowHeight = 0;
  std::vector<QWidget*> row;
  // Vertical positions wait until the row is complete, since its height is not known earlier.
  // Controls are centred in it: one 20 high in a row of 30 sits 5 pixels down.
  auto close = [&] {
    for (QWidget* c : row) c->move(c->x(), y + (rowHeight - c->height()) / 2);
    row.clear();
  };
  for (QWidget* c : ChildWidgets(panel)) {
    if (!ControlVisible(c)) continue;
    // A row's first control is not wrapped, so one wider than the panel stays in its row instead
    // of leaving an empty one above it. With width 300 and margin 8, a control 100 wide at x 200
    // would end at 300, past 292, and wraps.
    if (x > margin && panel->width() - margin < x + c->width()) {
      close();
      y += rowHeight + gap;
      x = margin;
      rowHeight = 0;
    }
    c->move(x, c->y());
    row.push_back(c);
    x += c->width() + gap;
    rowHeight = std::max(rowHeight, c->height());
  }
  // The loop closes a row only when another one starts, so the last row is closed here.
  close();
  if (IsPlaced(panel)) panel->resize(panel->width(), y + rowHeight + margin);
}

// ---------------------------------------------------------------------------
// Layout audit

namespace {

QString Quoted60(const QString& text) {
  // The limit counts UTF-8 bytes, so 60 bytes hold only 30 two-byte letters and the cut can fall
  // inside one.
  QByteArray bytes = text.toUtf8().left(60);
  // Not into the middle of a character.
  while (!bytes.isEmpty() && (static_cast<unsigned char>(bytes.back()) & 0xC0) == 0x80) bytes.chop(1);
  if (!bytes.isEmpty() && (static_cast<unsigned char>(bytes.back()) & 0xC0) == 0xC0) bytes.chop(1);
  return QLatin1Char('"') + QString::fromUtf8(bytes) + QLatin1Char('"');
}

// The prefix is joined after formatting, so a percent sign in it is not taken for a format code.
// Callers append the control's text in the same way.
QString Line(const QString& prefix, const std::string& format, auto... values) {
  return prefix + QString::fromStdString(Format(format, values...));
}

std::string U8(const QString& text) { return text.toStdString(); }

// The box of a check box or radio button and the spacing to its text, as
// the style draws them (they do not grow with the font).
int IndicatorRoom(const QWidget* c) {
  const bool radio = qobject_cast<const QRadioButton*>(c) || qobject_cast<const TRadioGroup*>(c);
  const QStyle* style = c->style();
  const int box = style->pixelMetric(radio ? QStyle::PM_ExclusiveIndicatorWidth : QStyle::PM_IndicatorWidth, nullptr, c);
  const int gap =
      style->pixelMetric(radio ? QStyle::PM_RadioButtonLabelSpacing : QStyle::PM_CheckBoxLabelSpacing, nullptr, c);
  return box + gap;
}

// A picture shown with another aspect ratio than its own: the mouse and the
// eye then measure a stretched image.
void AuditPicture(QWidget* c, const QString& prefix, QStringList& lines) {
  QSize picture;
  QRect drawn;
  if (auto* image = qobject_cast<TImage*>(c)) {
    if (!image->HasPicture()) return;
    picture = image->Picture().size();
    drawn = image->DestRect();
  } else if (auto* label = qobject_cast<QLabel*>(c); label && label->hasScaledContents()) {
    const QPixmap pixmap = label->pixmap();
    if (pixmap.isNull()) return;
    // Logical pixels, the unit of the drawn rectangle: a 200 by 200 pixmap with a device pixel
    // ratio of 2 counts as 100 by 100.
    picture = pixmap.deviceIndependentSize().toSize();
    drawn = label->contentsRect();
  } else {
    return;
  }
  if (picture.isEmpty() || drawn.isEmpty()) return;
  // The drawn height the picture's own aspect asks for at the drawn width,
  // and the other way round; one pixel of rounding either way is no fault.
  const double wantHeight = static_cast<double>(drawn.width()) * picture.height() / picture.width();
  // Both directions must be off before it counts. A picture of 1000 by 10 drawn as 100 by 2 misses
  // the wanted height by only 1, yet the wanted width by 100; that is rounding, not distortion.
  const double wantWidth = static_cast<double>(drawn.height()) * picture.width() / picture.height();
  if (std::abs(wantHeight - drawn.height()) > kTolerance && std::abs(wantWidth - drawn.width()) > kTolerance)
    lines << Line(prefix, ": DISTORTED %s (picture %dx%d drawn as %dx%d)", U8(ControlPath(c)), picture.width(),
                  picture.height(), drawn.width(), drawn.height());
}

// Text controls of a form page that the page's scroll area cuts at its
// side: the user would have to scroll sideways to read them.
void AuditScrollEdge(QWidget* c, const QString& prefix, QStringList& lines) {
  const bool text = qobject_cast<QLabel*>(c) || qobject_cast<QAbstractButton*>(c) || qobject_cast<QGroupBox*>(c) ||
                    qobject_cast<QTabWidget*>(c);
  if (!text) return;
  // Climbs to the nearest scroll area's viewport and judges the control there only; outer scroll
  // areas are not considered.
  for (QWidget* w = c->parentWidget(); w && !w->isWindow(); w = w->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(w->parentWidget());
    if (!area || area->viewport() != w) continue;
    const QRect shown = QRect(c->mapTo(w, QPoint(0, 0)), c->size());
    // QRect::right() is inclusive, hence the + 1. A label from 250 with width 100 in a viewport
    // 300 wide shows 299 - 250 + 1 = 50 pixels. A control wholly out of view sideways is not
    // reported.
    const int visible = std::min(shown.right(), w->width() - 1) - std::max(shown.left(), 0) + 1;
    if (shown.left() < w->width() && visible > 0 && visible + kTolerance < shown.width())
      lines << Line(prefix, ": TEXT CUT %s by the side of %s (%d of %d px shown)", U8(ControlPath(c)),
                    U8(ControlPath(area)), visible, shown.width());
    return;
  }
}

void AuditControlText(QWidget* c, const QString& prefix, QStringList& lines) {
  const std::string path = U8(ControlPath(c));
  if (auto* label = qobject_cast<QLabel*>(c)) {
    const QString text = ShownText(label);
    if (text.isEmpty()) return;
    if (label->wordWrap()) {
      const int need = TextSize(label, text, label->width()).height();
      if (need > label->height() + kTolerance)
        lines << Line(prefix, ": TEXT CUT %s (wrapped text needs %d px, height %d): ", path, need, label->height()) +
                     Quoted60(text);
    } else {
      // Placed by the program or squeezed by a layout: a line needs its room.
      const int need = TextSize(label, text, 0).width();
      const int room = label->contentsRect().width();
      if (need > room + kTolerance)
        lines << Line(prefix, ": TEXT CUT %s (one line needs %d px, width %d): ", path, need, room) + Quoted60(text);
    }
    return;
  }
  if (qobject_cast<QCheckBox*>(c) || qobject_cast<QRadioButton*>(c)) {
    const QString text = StripAccelerators(static_cast<QAbstractButton*>(c)->text());
    const int need = TextSize(c, text, 0).width() + IndicatorRoom(c);
    if (need > c->width() + kTolerance)
      lines << Line(prefix, ": TEXT CUT %s (needs %d px, width %d): ", path, need, c->width()) + QLatin1Char('"') +
                   text + QLatin1Char('"');
    return;
  }
  if (auto* button = qobject_cast<QPushButton*>(c)) {
    const QString text = StripAccelerators(button->text());
    const int need = TextSize(c, text, 0).width() + 6;
    if (need > c->width())
      lines << Line(prefix, ": TEXT CUT %s (needs %d px, width %d): ", path, need, c->width()) + QLatin1Char('"') +
                   text + QLatin1Char('"');
    return;
  }
  if (auto* combo = qobject_cast<QComboBox*>(c)) {
    // The widest item counts, not the current one, so the result does not depend on what is
    // selected.
    int widest = 0;
    for (int i = 0; i < combo->count(); ++i) widest = std::max(widest, TextSize(c, combo->itemText(i), 0).width());
    const int need = widest + ScalePx(26);
    if (combo->count() > 0 && need > c->width() + kTolerance)
      lines << Line(prefix, ": combo items wider than %s (needs %d px, width %d)", path, need, c->width());
    return;
  }
  if (auto* group = qobject_cast<TRadioGroup*>(c)) {
    const int column = group->contentsRect().width();
    for (int i = 0; i < group->Count(); ++i) {
      // The tolerance is added to the need here, so an item must have 2 pixels to spare, whereas a
      // label may exceed its room by 2.
      const int need = TextSize(c, StripAccelerators(group->Item(i)), 0).width() + IndicatorRoom(c) + kTolerance;
      if (need > column)
        lines << Line(prefix, ": TEXT CUT %s item %d (needs %d px, column %d): ", path, i, need, column) +
                     QLatin1Char('"') + group->Item(i) + QLatin1Char('"');
    }
  }
  // A radio group arrives here too, since its branch does not return, and has its caption checked
  // if it is a QGroupBox.
  if (auto* box = qobject_cast<QGroupBox*>(c); box && !box->title().isEmpty()) {
    const int need = TextSize(c, box->title(), 0).width() + 16;
    if (need > c->width())
      lines << Line(prefix, ": TEXT CUT %s caption (needs %d px, width %d)", path, need, c->width());
  }
}

bool Audited(const QWidget* c, const QWidget* form) {
  // Visibility is asked relative to the form, so a form that is not on screen can be audited too.
  // Controls on hidden tab pages are skipped.
  return c->isVisibleTo(form) && c->width() > 0 && c->height() > 0;
}

void AuditChildren(QWidget* container, QWidget* form, const QString& prefix, QStringList& lines) {
  std::vector<QWidget*> children;
  for (QWidget* c : ChildWidgets(container))
    if (Audited(c, form)) children.push_back(c);
  // Windows, tab widgets and scroll areas (their viewports) show their
  // contents their own way: a scroll area's content may be larger.
  const auto* area = qobject_cast<const QAbstractScrollArea*>(container->parentWidget());
  const bool viewport = area && area->viewport() == container;
  // Bounds and overlaps are checked only in ordinary containers, while the text, picture and
  // scroll checks run for the children of every container visited.
  const bool geometry = !container->isWindow() && !qobject_cast<QTabWidget*>(container) &&
                        !qobject_cast<QStackedWidget*>(container) && !qobject_cast<QAbstractScrollArea*>(container) &&
                        !viewport;
  for (std::size_t i = 0; i < children.size(); ++i) {
    QWidget* c = children[i];
    if (geometry) {
      const QRect r = c->geometry();
      const int cw = container->width(), ch = container->height();
      if (r.x() + r.width() > cw + kTolerance || r.y() + r.height() > ch + kTolerance || r.x() < -kTolerance ||
          r.y() < -kTolerance)
        lines << Line(prefix, ": OUTSIDE %s (%d,%d %dx%d) parent client %dx%d", U8(ControlPath(c)), r.x(), r.y(),
                      r.width(), r.height(), cw, ch);
      // Starting at i + 1 reports each pair once. Siblings must share more than 2 pixels both
      // across and down, so controls that merely touch are not listed.
      for (std::size_t k = i + 1; k < children.size(); ++k) {
        const QWidget* d = children[k];
        if (qobject_cast<const QSplitterHandle*>(c) || qobject_cast<const QSplitterHandle*>(d)) continue;
        const QRect both = r.intersected(d->geometry());
        if (both.width() > kTolerance && both.height() > kTolerance) {
          const QRect q = d->geometry();
          lines << Line(prefix, ": OVERLAP %s (%d,%d %dx%d) x %s (%d,%d %dx%d)", U8(ControlPath(c)), r.x(), r.y(),
                        r.width(), r.height(), U8(ControlPath(d)), q.x(), q.y(), q.width(), q.height());
        }
      }
    }
    AuditControlText(c, prefix, lines);
    AuditPicture(c, prefix, lines);
    AuditScrollEdge(c, prefix, lines);
    AuditChildren(c, form, prefix, lines);
  }
}

}  // namespace

void AuditFormLayout(QWidget* form, const QString& prefix, QStringList& lines) {
  // The form itself is not checked, only what it contains. A null form adds no lines.
  if (form) AuditChildren(form, form, prefix, lines);
}
