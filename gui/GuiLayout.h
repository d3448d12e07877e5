#pragma once
// Layout helpers every window uses to stay readable at any screen resolution
// and font size. Window layouts are written in design pixels at 96 dots per
// inch and converted with ScalePx.
//
// Mapping of the widget-set notions onto Qt, used throughout the program:
// - a control's hint is its tool tip; whether it shows is the dynamic
//   property "orvoShowHint" (absent: shown whenever the tool tip is not
//   empty), set by SetControlHint;
// - a control's own visibility flag is isVisibleTo(parent) (ControlVisible);
// - controls placed with explicit geometry keep their top-left corner when
//   the parent resizes, which is the top-left anchoring; windows that grow
//   lay out again from their resize handler;
// - string grids are QTableWidget; the horizontal header stands for the
//   fixed first row.
// Everything here runs on the GUI thread.
#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <vector>
#include <QLatin1String>

// Gives a control its object name (the name tests and the layout audit use).
template <class T>
T* Named(T* control, const char* name) {
  control->setObjectName(QLatin1String(name));
  return control;
}

// Sets a flag for the life of a handler and clears it when the handler
// ends, also by an exception.
class TBusyFlag {
 public:
  explicit TBusyFlag(bool& flag) : flag_(flag) { flag_ = true; }
  ~TBusyFlag() { flag_ = false; }
  TBusyFlag(const TBusyFlag&) = delete;
  TBusyFlag& operator=(const TBusyFlag&) = delete;

 private:
  bool& flag_;
};

class QFont;
class QLabel;
class QTableView;
class QTableWidget;
class QWidget;

// Moves a window to the middle of its screen's work area, if it is on a
// screen.
void CentreOnScreen(QWidget* window);
// The same on the window's first show only (Centred remembers it).
void CentreOnFirstShow(QWidget* window, bool& centred);

// The screen's logical pixels per inch (the primary screen, rounded); a
// value set with SetScreenPixelsPerInch wins (0 goes back to the screen).
int ScreenPixelsPerInch();
void SetScreenPixelsPerInch(int pixelsPerInch);

// The layouts were designed for Qt's default 9-point font.
constexpr double kDesignFontPoints = 9.0;
// The application font's size against that font: a user's larger font
// enlarges every layout with it, so texts keep the room they were given. At
// least 1 (a smaller font leaves the layouts at their design size).
double TextScale();

// N design pixels on this screen and font: N x pixels per inch / 96 x
// TextScale, halves away from zero; N itself at 96 pixels per inch and the
// design font.
int ScalePx(int n);

// Width at which hints wrap: ScalePx(440).
int WrappedHintWidth();

// What a hint handler may adjust before a hint is shown.
struct THintInfo {
  QWidget* HintControl = nullptr;
  QPoint CursorPos;      // global position
  int HintMaxWidth = 0;  // pixels; the text is wrapped to it
  int HideTimeout = 0;   // milliseconds the hint stays up
};

// Wraps long hints at WrappedHintWidth and keeps them up long enough to be
// read; widens combo-box drop-downs of each window that becomes active.
// One instance per process (InstallWrappedHints), an event filter of the
// application.
class THintWrapper : public QObject {
  Q_OBJECT
 public:
  explicit THintWrapper(QObject* parent = nullptr);
  void ShowHint(QString& hintText, bool& canShow, THintInfo& info);
  void FormActivated(QWidget* form);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// Display time of a hint: 8000 ms + 60 ms per byte of its UTF-8 text, at
// most 60000 ms.
int HintDisplayTime(const QString& hintText);

// The margin of a hint window around its text on each side; the text is
// wrapped to the hint's maximum width less twice this, so that the window
// stays within it.
int HintWindowMargin();

// Hint text broken into lines of at most MaxWidth pixels in Font (at word
// boundaries; a longer word stays whole); line breaks of the text are kept.
QString WrapHintText(const QString& text, const QFont& font, int maxWidth);

// Creates the single hint wrapper unless it exists; a second call does
// nothing. UninstallWrappedHints removes it again (at shut-down, in tests).
void InstallWrappedHints();
void UninstallWrappedHints();
THintWrapper* WrappedHints();

// Sets the control's hint; it shows exactly when Text is not empty. Null
// controls are ignored.
void SetControlHint(QWidget* control, const QString& text);
// True when the control's hint is not empty and allowed to show.
bool ControlShowsHint(const QWidget* control);

// The control's own visibility flag (shown once its parent is shown).
bool ControlVisible(const QWidget* control);

// Makes the column fill the grid's viewport: its width minus the other
// columns minus 2, at least MinWidth; written only when it differs.
void FitGridColumn(QTableView* grid, int column, int minWidth);
// Widest text of the column (the header, then rows, the first 200 in all)
// plus ScalePx(12); 0 for a null grid, a column out of range or no text.
int GridTextWidth(QTableWidget* grid, int column);
// Widens every column to its text (at most MaxWidth when that is > 0);
// never narrows.
void WidenGridColumnsToText(QTableWidget* grid, int maxWidth);

// Placed in the list of FlowControls, forces the next group onto a new row.
// Never dereferenced.
QWidget* FlowBreak();
// Lays the controls out in rows: a run of controls between nulls (or
// FlowBreaks) is one group that never splits across rows; returns the bottom
// of the last row (Top when nothing was placed).
int FlowControls(const std::vector<QWidget*>& controls, int left, int top, int right, int groupGap, int rowGap,
                 int gap);

// Height of Text wrapped to max(Width, 10) in the control's font.
int WrappedTextHeight(const QWidget* control, const QString& text, int width);
// Word-wraps the label and places it at (Left, Top), max(Width, 10) wide and
// as high as its text + 2, at least MinHeight and, when MaxHeight > 0, at
// most MaxHeight (a cut text goes into the hint). Returns Top + height.
int FitWrappedLabel(QLabel* label, int left, int top, int width, int minHeight, int maxHeight);

// Gives the drop-down list of every combo box below Parent the width of its
// widest item + ScalePx(24) as minimum width.
void WidenComboDropDowns(QWidget* parent);

// Appends the hint report of the window: "Name (caption)", then one line per
// input control.
void ListInputHints(QWidget* form, QStringList& lines);
// Line edits, combo boxes and spin boxes (memos are no input controls).
bool IsInputControl(const QWidget* control);
