/*
 * A timer shows one page or dialog per tick, so the event loop can lay out and paint each state
 * before the next tick audits it. Tick walks the tab pages collected from the form, then the extra
 * steps, and then hands over to DialogTick, which walks a process-wide registry of dialogs. The
 * label in current_ links the ticks: it names the state just shown, and an empty one moves the
 * tour on to the dialogs or ends it. Findings pass through Audit, which drops repeats. Errors in a
 * step are logged and the tour continues.
 */
#include "GuiTour.h"

#include <QApplication>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>
#include <exception>

#include "OrvoError.h"
#include "OrvoFormFit.h"
#include "OrvoText.h"

namespace {

// A static inside the function is built on first use, so registering from another file's static
// initialiser works whatever the initialisation order.
std::vector<TGuiTourDialogEntry>& Registry() {
  static std::vector<TGuiTourDialogEntry> registry;
  return registry;
}

// One line per open: a log survives the program being killed. I/O errors
// are ignored.
void AppendLine(const QString& file, const QString& line) {
  if (file.isEmpty()) return;
  FILE* f = std::fopen(file.toLocal8Bit().constData(), "ab");
  if (!f) return;
  const QByteArray bytes = line.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), f);
  std::fclose(f);
}

QString Now() { return QString::fromStdString(FormatNowLocal("hh:nn:ss.zzz")); }

QString ErrorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// The tab widget whose page Widget is, or null.
QTabWidget* OwningTabs(QWidget* widget) {
  // QTabWidget keeps its pages in an inner QStackedWidget, so the tab widget is the page's
  // grandparent. The casts also turn a missing parent into null.
  QWidget* stack = widget->parentWidget();
  if (!qobject_cast<QStackedWidget*>(stack)) return nullptr;
  auto* tabs = qobject_cast<QTabWidget*>(stack->parentWidget());
  return tabs && tabs->indexOf(widget) >= 0 ? tabs : nullptr;
}

}  // namespace

void RegisterTourDialog(const TGuiTourDialogEntry& entry) {
  // The first entry of a name wins; a later one is dropped without notice.
  for (const TGuiTourDialogEntry& e : Registry())
    if (e.Name == entry.Name) return;
  Registry().push_back(entry);
}

const std::vector<TGuiTourDialogEntry>& TourDialogs() { return Registry(); }

void ClearTourDialogs() { Registry().clear(); }

void OrvoGuiTourDialog(const QString& name, TGuiTourMakeDialog make) {
  if (!make) return;
  TGuiTourDialogEntry e;
  e.Name = name;
  e.Make = make;
  RegisterTourDialog(e);
}

void OrvoGuiTourDialogM(const QString& name, const TGuiTourMakeDialogM& make) {
  if (!make) return;
  TGuiTourDialogEntry e;
  e.Name = name;
  e.MakeM = make;
  RegisterTourDialog(e);
}

TGuiTour::TGuiTour(QWidget* form, const QString& logFile, const QString& auditFile, TGuiTourExtraPage extra,
                   int intervalMs)
    : QObject(form), form_(form), logFile_(logFile), extraPage_(std::move(extra)), auditFile_(auditFile) {
  timer_ = new QTimer(this);
  timer_->setInterval(intervalMs);
  connect(timer_, &QTimer::timeout, this, &TGuiTour::Tick);
}

TGuiTour::~TGuiTour() {
  // Tour dialogs are made without an owner, so no parent deletes them if the form goes away while
  // one is open.
  if (dialog_) {
    dialog_->hide();
    delete dialog_.data();
  }
}

void TGuiTour::WriteLog(const QString& line) { AppendLine(logFile_, line); }

void TGuiTour::Finding(const QString& line) {
  if (auditFile_.isEmpty()) return;
  ++findingCount_;
  AppendLine(auditFile_, line);
}

void TGuiTour::LogError(const QString& message) { WriteLog(QStringLiteral("  ") + message); }

void TGuiTour::Collect(QWidget* parent, const QString& prefix, TPageList& list) {
  for (QObject* child : parent->children()) {
    auto* w = qobject_cast<QWidget*>(child);
    // Child windows such as dialogs are no part of the page that owns them.
    if (!w || w->isWindow()) continue;
    if (auto* tabs = qobject_cast<QTabWidget*>(w)) {
      for (int i = 0; i < tabs->count(); ++i) {
        if (!tabs->isTabVisible(i)) continue;
        QWidget* sheet = tabs->widget(i);
        const QString path = prefix + QLatin1Char('/') + tabs->objectName() + QLatin1Char(':') + tabs->tabText(i);
        // A page comes before the pages nested in it: "/tabs:A", "/tabs:A/inner:X", "/tabs:B". A
        // hidden tab is skipped together with everything inside it.
        list.emplace_back(path, sheet);
        Collect(sheet, path, list);
      }
      // Without this, the walk would go on into the inner stack and list nested pages a second
      // time under a shorter path.
      continue;
    }
    Collect(w, prefix, list);
  }
}

void TGuiTour::ActivatePage(const QPointer<QWidget>& page) {
  try {
    if (!page) throw EOrvoError("the page no longer exists");
    // Climbs from the page to the window and selects every enclosing page on the way. For
    // "/tabs:A/inner:X" this selects X in inner and then A in tabs; X alone would stay hidden
    // behind another outer page.
    for (QWidget* w = page; w && !w->isWindow(); w = w->parentWidget())
      if (QTabWidget* tabs = OwningTabs(w)) tabs->setCurrentWidget(w);
  } catch (const std::exception& e) {
    LogError(ErrorText(e));
  }
}

void TGuiTour::Audit(const QString& label, QWidget* form) {
  if (auditFile_.isEmpty() || !form) return;
  QStringList lines;
  try {
    AuditFormLayout(form, form->objectName(), lines);
  } catch (const std::exception& e) {
    // Replaces whatever the audit had gathered before it failed.
    lines = QStringList{form->objectName() + QStringLiteral(": audit failed: ") + ErrorText(e)};
  }
  for (const QString& line : lines) {
    // Compared without the label, so a finding that shows on several pages is written for the
    // first one only.
    if (seen_.contains(line)) continue;
    seen_.insert(line);
    Finding(line + QStringLiteral("   [") + label + QLatin1Char(']'));
  }
}

void TGuiTour::FreeDialog() {
  try {
    if (dialog_) {
      dialog_->hide();
      delete dialog_.data();
    }
  } catch (const std::exception& e) {
    LogError(ErrorText(e));
  }
  dialog_ = nullptr;
  dialogPages_.clear();
}

// Audits the state of the previous tick, shows the next one and returns its label; empty means
// that no dialog is left. A dialog with two pages is shown for three ticks: as opened, page 0,
// page 1. The fourth call frees it and opens the next dialog at once.
QString TGuiTour::DialogTick() {
  const std::vector<TGuiTourDialogEntry>& registry = Registry();
  if (dialog_) {
    // Tick assigns current_ only after this call returns, so it still holds the label of the state
    // on screen.
    Audit(current_, dialog_);
    ++dialogPage_;
    if (dialogPage_ < static_cast<int>(dialogPages_.size()) && dialogIndex_ < static_cast<int>(registry.size())) {
      ActivatePage(dialogPages_[dialogPage_].second);
      return registry[dialogIndex_].Name + dialogPages_[dialogPage_].first;
    }
    FreeDialog();
    ++dialogIndex_;
  }
  while (dialogIndex_ < static_cast<int>(registry.size())) {
    const TGuiTourDialogEntry& entry = registry[dialogIndex_];
    try {
      // MakeM goes before Make, and Make before FormClass. An entry with none of them ends up as
      // "not created".
      QWidget* made = entry.MakeM ? entry.MakeM(nullptr)
                      : entry.Make ? entry.Make(nullptr)
                      : entry.FormClass ? entry.FormClass()
                                        : nullptr;
      if (!made) throw EOrvoError("not created");
      // Stored before the pages are collected, so that FreeDialog can delete the dialog if a later
      // step throws.
      dialog_ = made;
      dialogPages_.clear();
      Collect(made, QString(), dialogPages_);
      dialogPage_ = -1;
      made->show();  // no modal loop: the tour's timer goes on
      return QStringLiteral("dialog ") + entry.Name;
    } catch (const std::exception& e) {
      Finding(entry.Name + QStringLiteral(": cannot show: ") + ErrorText(e));
      WriteLog(QStringLiteral("  ") + entry.Name + QStringLiteral(": ") + ErrorText(e));
      FreeDialog();
      // The loop goes on to the next entry within the same tick, so a dialog that fails takes no
      // step of its own.
      ++dialogIndex_;
    }
  }
  return QString();
}

void TGuiTour::Tick() {
  if (!form_) {
    timer_->stop();
    return;
  }
  if (inDialogs_) {
    current_ = DialogTick();
  } else {
    if (!started_) {
      started_ = true;
      WriteLog(QString::fromStdString(Format("0 %s %s (start, %dx%d)", Now().toStdString(),
                                             form_->windowTitle().toStdString(), form_->width(), form_->height())));
      pages_.clear();
      Collect(form_, QString(), pages_);
      pageIndex_ = -1;
      // Audits the window as it came up, before the first page is activated below.
      Audit(QStringLiteral("start"), form_);
    } else if (!current_.isEmpty()) {
      // The state shown by the previous step, one interval after it was shown.
      Audit(current_, form_);
    }
    ++pageIndex_;
    current_.clear();
    const int pageCount = static_cast<int>(pages_.size());
    if (pageIndex_ < pageCount) {
      ActivatePage(pages_[pageIndex_].second);
      current_ = pages_[pageIndex_].first;
    } else if (extraPage_) {
      try {
        // The extra steps count from 0 again: with 3 pages, pageIndex_ 3 asks for step 0 and 4 for
        // step 1. An exception leaves current_ empty and so ends the extra steps.
        current_ = extraPage_(pageIndex_ - pageCount);
      } catch (const std::exception& e) {
        LogError(ErrorText(e));
      }
    }
    if (current_.isEmpty()) {
      inDialogs_ = true;
      dialogIndex_ = 0;
      current_ = DialogTick();
    }
  }
  if (!current_.isEmpty()) {
    ++stepCount_;
    WriteLog(QString::fromStdString(Format("%d %s %s", stepCount_, Now().toStdString(), current_.toStdString())));
    return;
  }
  // Stopped first, so that no further tick can arrive should closing the window process events.
  timer_->stop();
  if (!auditFile_.isEmpty()) AppendLine(auditFile_, QString::fromStdString(Format("%d finding(s)", findingCount_)));
  WriteLog(QString::fromStdString(Format("%d %s end", stepCount_ + 1, Now().toStdString())));
  form_->close();
  QCoreApplication::quit();
}

int GuiTourIntervalMs() {
  const QString text = qEnvironmentVariable("ORVO_GUI_TOUR_MS");
  const int ms = StrToIntDef(text.toStdString(), 2500);
  return ms < 0 ? 0 : ms;  // a negative interval would never fire
}

TGuiTour* OrvoStartGuiTour(QWidget* form, const TGuiTourExtraPage& extra) {
  const QString log = qEnvironmentVariable("ORVO_GUI_TOUR");
  if (log.isEmpty() || !form) return nullptr;
  // An unset ORVO_LAYOUT_AUDIT gives an empty file name, which turns Audit and Finding off.
  auto* tour = new TGuiTour(form, log, qEnvironmentVariable("ORVO_LAYOUT_AUDIT"), extra, GuiTourIntervalMs());
  tour->Timer()->start();
  return tour;
}
