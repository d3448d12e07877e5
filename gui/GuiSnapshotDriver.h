#pragma once
// The snapshot driver of the test scripts: visits every tab page of a window
// in its design size and in a small size, takes a picture and a layout
// audit of each state into "layout.txt", lists the hint state of every
// input control into "hints.txt", shows hint windows and records their
// sizes, and opens dialogs one after another, capturing and cancelling each.
//
// A window counts as fixed-border (taken in the design size only) when its
// minimum and maximum sizes are equal. The small size may lie below the
// window's minimum: the minimum is lifted for it and put back afterwards.
// GUI thread only.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QTimer;

// Six rounds of processing the pending GUI events, 15 ms apart.
void PumpMessages();

// Every character other than A-Z, a-z, 0-9, "-" and "_" becomes "_".
QString SafeFileName(const QString& name);

// True when the window cannot be resized (equal minimum and maximum size).
bool HasFixedBorder(const QWidget* form);

class TGuiSnapshotDriver : public QObject {
  Q_OBJECT
 public:
  // Creates Folder with all missing parents; the first layout line is
  // "Screen WxH, N PPI".
  explicit TGuiSnapshotDriver(const QString& folder, QObject* parent = nullptr);
  ~TGuiSnapshotDriver() override;

  // Hint report, then every tab page of every tab widget in the design and,
  // unless the border is fixed, the small size; the window returns to its
  // size afterwards.
  void SnapshotForm(QWidget* form, const QString& name);
  // Settles, takes the picture Folder + SafeFileName(State) + ".png" and
  // appends the layout findings, each beginning with "State [WxH]".
  void CaptureState(QWidget* form, const QString& state);
  // Shows the control's hint in a hint window, takes its picture and records
  // its size, maximum width and display time.
  void SnapshotHint(QWidget* control, const QString& name);
  // Runs a procedure that opens a modal dialog while the timer captures and
  // cancels each new active window; an exception of the procedure is
  // recorded, not passed on.
  void RunModal(const std::function<void()>& procedure, const QString& name);
  // Writes "layout.txt" and "hints.txt" into the folder.
  void Finish();

  // Grabs the widget into a PNG file; true when it was written.
  static bool SaveFormSnapshot(QWidget* form, const QString& fileName);

  QString Folder;  // with a trailing "/"
  QTimer* Timer = nullptr;
  QList<QPointer<QWidget>> Seen;
  QStringList Layout;
  QStringList Hints;
  bool Busy = false;

 private:
  void TimerTick();
};
