/*
 * Saves pictures of windows and collects two text reports, one on layout and one on input hints.
 * RunModal starts a timer and runs a procedure that may open a window; while that window's event
 * loop runs, TimerTick captures the active window in its sizes and tab pages and closes it, so
 * that the procedure can go on. Events are pumped during a capture, so Busy bars a nested tick,
 * and Seen keeps one window from being captured twice in a run. The report lines stay in memory
 * until Finish writes them, so it belongs at the end.
 */
#include "GuiSnapshotDriver.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QStackedWidget>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <exception>
#include <vector>

#include "GuiLayout.h"
#include "OrvoFormFit.h"
#include "OrvoRound.h"
#include "OrvoText.h"

namespace {

QSize PrimaryScreenSize() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry().size() : QSize();
}

void TabWidgetsBelow(QWidget* parent, std::vector<QTabWidget*>& list) {
  for (QObject* child : parent->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    if (!w || w->isWindow()) continue;
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) list.push_back(tabs);
    TabWidgetsBelow(w, list);
  }
}

// Makes every page that encloses the widget the current page of its tab
// widget, so that a nested tab widget is showing.
void ShowEnclosingPages(QWidget* widget, QWidget* form) {
  for (QWidget* w = widget; w && w != form; w = w->parentWidget()) {
    // QTabWidget keeps its pages in a stacked widget of its own, so a page is two levels below the
    // tab widget. The index test passes over stacks that are used for something else.
    auto* stack = qobject_cast<QStackedWidget*>(w->parentWidget());
    if (!stack) continue;
    auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
    if (tabs && tabs->indexOf(w) >= 0) tabs->setCurrentWidget(w);
  }
}

bool WriteLines(const QString& path, const QStringList& lines) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const QString& line : lines) file.write(line.toUtf8() + '\n');
  return true;
}

QString Str(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

void PumpMessages() {
  // Several rounds with pauses, at least 90 ms in all, because handling one event can post others
  // that a single round might not reach.
  for (int i = 0; i < 6; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QThread::msleep(15);
  }
}

QString SafeFileName(const QString& name) {
  QString out = name;
  for (QChar& c : out) {
    const char16_t u = c.unicode();
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
    if (!keep) c = QLatin1Char('_');
  }
  return out;
}

bool HasFixedBorder(const QWidget* form) { return form && form->minimumSize() == form->maximumSize(); }

TGuiSnapshotDriver::TGuiSnapshotDriver(const QString& folder, QObject* parent) : QObject(parent) {
  Folder = folder;
  // An empty folder stays empty and means the current directory; a slash added to it would name
  // the root.
  if (!Folder.isEmpty() && !Folder.endsWith(QLatin1Char('/'))) Folder += QLatin1Char('/');
  QDir().mkpath(Folder.isEmpty() ? QStringLiteral(".") : Folder);
  Timer = new QTimer(this);
  Timer->setInterval(700);
  connect(Timer, &QTimer::timeout, this, &TGuiSnapshotDriver::TimerTick);
  const QSize screen = PrimaryScreenSize();
  Layout << Str(Format("Screen %dx%d, %d PPI", screen.width(), screen.height(), ScreenPixelsPerInch()));
}

TGuiSnapshotDriver::~TGuiSnapshotDriver() { Timer->stop(); }

bool TGuiSnapshotDriver::SaveFormSnapshot(QWidget* form, const QString& fileName) {
  if (!form) return false;
  return form->grab().save(fileName, "PNG");
}

void TGuiSnapshotDriver::CaptureState(QWidget* form, const QString& state) {
  // The first pump lets pending resizes and page changes settle, the second handles what the
  // repaint posted; a picture taken earlier could show the old layout.
  PumpMessages();
  form->repaint();
  PumpMessages();
  SaveFormSnapshot(form, Folder + SafeFileName(state) + QStringLiteral(".png"));
  AuditFormLayout(form, state + Str(Format(" [%dx%d]", form->width(), form->height())), Layout);
}

void TGuiSnapshotDriver::SnapshotForm(QWidget* form, const QString& name) {
  Hints << QString();
  ListInputHints(form, Hints);

  const QPoint pos = form->pos();
  const int w = form->width(), h = form->height();
  const QSize minimum = form->minimumSize();
  QStringList sizes{QStringLiteral("design")};
  if (!HasFixedBorder(form)) sizes << QStringLiteral("small");

  std::vector<QTabWidget*> tabs;
  TabWidgetsBelow(form, tabs);

  for (const QString& size : sizes) {
    if (size == QLatin1String("design")) {
      form->move(pos);
      form->resize(w, h);
    } else {
      // At 96 pixels per inch a window of 1000 x 800 gives 720 x 640, and the lower limit raises
      // the width to 800.
      const int sw = std::max(RoundHalfEvenInt(w * 0.72), ScalePx(800));
      const int sh = std::max(RoundHalfEvenInt(h * 0.8), ScalePx(560));
      // The design size is often the window's minimum; the small state is
      // taken below it.
      if (sw < form->minimumWidth() || sh < form->minimumHeight()) form->setMinimumSize(0, 0);
      form->move(pos);
      form->resize(sw, sh);
    }
    PumpMessages();
    if (tabs.empty()) {
      CaptureState(form, name + QLatin1Char('_') + size);
      continue;
    }
    for (QTabWidget* t : tabs) {
      // A nested tab widget must be showing first, or its pages would change while the picture
      // shows another outer page.
      ShowEnclosingPages(t, form);
      for (int k = 0; k < t->count(); ++k) {
        t->setCurrentIndex(k);
        CaptureState(form, Str(Format("%s_%s_%s_%d", name.toStdString(), size.toStdString(),
                                      t->objectName().toStdString(), k)));
      }
      t->setCurrentIndex(0);
    }
  }
  form->setMinimumSize(minimum);
  form->move(pos);
  form->resize(w, h);
  PumpMessages();
}

void TGuiSnapshotDriver::SnapshotHint(QWidget* control, const QString& name) {
  // WrappedHints returns null until the wrapper is installed. ShowHint then applies the same rules
  // for width and time as for a real hint, but canShow and the control's show property are not
  // consulted, so even a hint barred from showing gets its picture.
  InstallWrappedHints();
  THintInfo info;
  info.HintControl = control;
  info.HintMaxWidth = PrimaryScreenSize().width();
  QString text = control->toolTip();
  bool canShow = true;
  WrappedHints()->ShowHint(text, canShow, info);

  // A tool-tip window of our own: Qt's is private and hides on its own.
  QLabel hint(nullptr, Qt::ToolTip);
  hint.setObjectName(QStringLiteral("HintWindow"));
  hint.setForegroundRole(QPalette::ToolTipText);
  hint.setBackgroundRole(QPalette::ToolTipBase);
  hint.setPalette(QToolTip::palette());
  hint.setAutoFillBackground(true);
  hint.setFont(QToolTip::font());
  hint.setMargin(HintWindowMargin());
  hint.setFrameStyle(QFrame::NoFrame);
  hint.setText(WrapHintText(text, hint.font(), info.HintMaxWidth - 2 * HintWindowMargin()));
  hint.adjustSize();
  hint.move(control->mapToGlobal(QPoint(0, control->height() + 4)));
  hint.show();
  PumpMessages();
  SaveFormSnapshot(&hint, Folder + SafeFileName(name) + QStringLiteral(".png"));
  Layout << Str(Format("%s: hint window %dx%d (max width %d, hide after %d ms)", name.toStdString(), hint.width(),
                       hint.height(), info.HintMaxWidth, info.HideTimeout));
  hint.hide();
}

void TGuiSnapshotDriver::RunModal(const std::function<void()>& procedure, const QString& name) {
  Layout << QStringLiteral("--- ") + name;
  // A fresh list lets a later run capture the same window again. The timer fires only while the
  // procedure runs an event loop.
  Seen.clear();
  Timer->start();
  try {
    if (procedure) procedure();
  } catch (const std::exception& e) {
    Layout << name + QStringLiteral(": EXCEPTION ") + QString::fromUtf8(e.what());
  } catch (...) {
    Layout << name + QStringLiteral(": EXCEPTION unknown exception");
  }
  Timer->stop();
}

void TGuiSnapshotDriver::TimerTick() {
  if (Busy) return;
  QWidget* form = QApplication::activeWindow();
  if (!form) form = QApplication::activeModalWidget();
  // The program's main window is the one window that is not captured.
  if (!form || qobject_cast<QMainWindow*>(form) || !form->isVisible()) return;
  // The guarded pointers turn null when a window is destroyed, so a new window at the same address
  // is not taken for a seen one.
  for (const QPointer<QWidget>& seen : Seen)
    if (seen == form) return;
  Busy = true;
  Seen << form;
  // The capture pumps events, during which the window may be deleted; it is closed only if it
  // still exists.
  const QPointer<QWidget> guard(form);
  try {
    SnapshotForm(form, SafeFileName(form->objectName()));
  } catch (const std::exception& e) {
    // A timer event must not let an exception through.
    Layout << form->objectName() + QStringLiteral(": EXCEPTION ") + QString::fromUtf8(e.what());
  }
  if (guard) {
    auto* dialog = qobject_cast<QDialog*>(guard.data());
    // Rejecting a modal dialog ends its exec call, which gives control back to the procedure in
    // RunModal.
    if (dialog && dialog->isModal())
      dialog->done(QDialog::Rejected);
    else
      guard->close();
  }
  Busy = false;
}

void TGuiSnapshotDriver::Finish() {
  WriteLines(Folder + QStringLiteral("layout.txt"), Layout);
  WriteLines(Folder + QStringLiteral("hints.txt"), Hints);
}
