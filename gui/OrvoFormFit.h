#pragma once
// Text measurement, control paths and the per-form layout scale that the
// layout helpers, the result display and the layout audit share.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

class QLabel;
class QWidget;

// Pixel size of Text in Control's font: on one line when MaxWidth <= 0,
// else word-wrapped to MaxWidth. "&" is not treated as an accelerator mark;
// callers strip marks first (StripAccelerators) where a caption may hold
// them. Words longer than MaxWidth overhang it, as the widgets draw them.
QSize TextSize(const QWidget* control, const QString& text, int maxWidth);

// Every single "&" removed, every "&&" turned into one "&".
QString StripAccelerators(const QString& text);

// "Parent.Child.Control" up to but not including the window; a control
// without an object name shows as "<" + its class name + ">".
QString ControlPath(const QWidget* control);

// Marks a window that the font fitting has enlarged, with the scale used.
// Owned by the window (a direct child object named "OrvoFontFitDone").
class TFontFitMarker : public QObject {
  Q_OBJECT
 public:
  explicit TFontFitMarker(QWidget* form);
  int DesignWidth = 0;
  int DesignHeight = 0;
  double Scale = 1.0;
  bool Done = false;
};

// The window's marker; a new one (design size = the current size) when
// there is none and Create is set; else null.
TFontFitMarker* FindFontFitMarker(QWidget* form, bool create);

// The scale the font fitting applied to the window: the marker's Scale when
// it is Done and a number above 0, else 1.0.
double FormLayoutScale(const QWidget* form);

// ---- Font fitting ------------------------------------------------------------
//
// With ORVO_FONT_FIT set to a ratio of at least 1.03, every window of the
// program is enlarged by it once, on its first showing: client area, the
// geometry and size limits of the controls placed by the program, table
// column widths; then kept on the work area, and rows that the larger text
// made overlap are spread apart.
//
// Mapping onto Qt:
// - the handler is an event filter of the application that sees a window's
//   first Show event;
// - Qt's standard dialogs (message boxes, file, colour, font, input and
//   progress dialogs), tooltips and popups are never fitted;
// - a widget in a QLayout, or a child of a widget that places its children
//   itself (radio groups, tab widgets, stacks, splitters, tool bars, scroll
//   areas, compound controls), is laid out by its parent and not scaled;
//   the program's own windows place every other control by geometry,
//   top-left anchored, and lay out again from their resize handlers, which
//   FireResizeHandlers runs by sending resize events;
// - dialogs are centred on the work area, other windows only moved inside.

// Scales above this are taken as this: positions and sizes of a window
// multiplied by more would leave the integer range.
constexpr double kMaxFontFitScale = 8.0;

// ORVO_FONT_FIT read with "." as decimal separator; 1.0 when it is unset,
// empty or not a number.
double FontFitRatio();

// Once per process: reads the ratio and, when it is at least 1.03, installs
// the handler. UninstallFontFit removes it again (tests).
void InstallFontFit();
void UninstallFontFit();

class TFontFitHandler : public QObject {
  Q_OBJECT
 public:
  explicit TFontFitHandler(double ratio, QObject* parent = nullptr);
  // Fits the window the first time it becomes visible.
  void FormVisibleChanged(QWidget* form);
  // Second spreading pass, when the window still exists.
  void SpreadLater(const QPointer<QWidget>& form);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  double ratio_;
};
TFontFitHandler* FontFitHandler();

// The work area windows are kept on: the override when it is not empty,
// else the available geometry of the window's screen.
QRect FontFitWorkArea(const QWidget* form);
void SetFontFitWorkArea(const QRect& area);

// Enlarges the window and its placed controls by Scale (at most
// kMaxFontFitScale); the scale used, or 1.0 when nothing was done (no
// window, zero size, Scale below 1.03 or not a number).
double ScaleFormLayout(QWidget* form, double scale);
// Moves overlapping rows of placed controls below Control apart and grows
// their containers (the window too, up to the work area); true when
// anything changed.
bool SpreadRows(QWidget* control);
// Sends a resize event to the control and to every widget below it, depth
// first in child order.
void FireResizeHandlers(QWidget* control);

// Design pixels (ScalePx), resp. 96-dpi pixels, of the window times its
// FormLayoutScale, rounded.
int FormDesignPx(const QWidget* form, int designPx);
int FormPx96(const QWidget* form, int px96);
// Gives the window its marker (design size = the current size) when it has
// none.
void KeepFormDesignSize(QWidget* form);
// Grows a visible word-wrapped label (or, when it fills its parent through
// a layout, that parent) to its text, moving the placed controls below it
// down; the growth in pixels, 0 when none.
int GrowLabelToText(QLabel* label);
// Lays the panel's visible children out in rows centred vertically, Margin
// from the edges and Gap apart.
void FlowPanelRow(QWidget* panel, int margin, int gap);

// Appends the layout findings of the window (OUTSIDE, OVERLAP, TEXT CUT,
// combo items wider), each line beginning with Prefix.
void AuditFormLayout(QWidget* form, const QString& prefix, QStringList& lines);
