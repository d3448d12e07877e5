#pragma once
// The GUI tour: with ORVO_GUI_TOUR set, a window walks itself through every
// visible tab page (and then through the registered dialogs) on a timer,
// logging each step and, with ORVO_LAYOUT_AUDIT set, writing each layout
// finding once, labelled with the first state that showed it. The end
// closes the window and quits the event loop.
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QTimer;

// Label of an extra step after the pages; empty when there is none left.
using TGuiTourExtraPage = std::function<QString(int index)>;
// Makes a tour dialog; the owner is null (the application's), the tour
// deletes the dialog after its pages.
using TGuiTourMakeDialog = QWidget* (*)(QWidget* owner);
using TGuiTourMakeDialogM = std::function<QWidget*(QWidget* owner)>;

struct TGuiTourDialogEntry {
  QString Name;
  std::function<QWidget*()> FormClass;  // creates the registered class
  TGuiTourMakeDialog Make = nullptr;
  TGuiTourMakeDialogM MakeM;
};

// Appends the entry unless its name is registered already.
void RegisterTourDialog(const TGuiTourDialogEntry& entry);
const std::vector<TGuiTourDialogEntry>& TourDialogs();
void ClearTourDialogs();

// Registers the class under its class name.
template <class TForm>
void OrvoGuiTourDialogClass() {
  TGuiTourDialogEntry e;
  e.Name = QString::fromLatin1(TForm::staticMetaObject.className());
  e.FormClass = [] { return static_cast<QWidget*>(new TForm(nullptr)); };
  RegisterTourDialog(e);
}
// Register when the making function is given.
void OrvoGuiTourDialog(const QString& name, TGuiTourMakeDialog make);
void OrvoGuiTourDialogM(const QString& name, const TGuiTourMakeDialogM& make);

class TGuiTour : public QObject {
  Q_OBJECT
 public:
  // Owned by Form; the timer is started by OrvoStartGuiTour.
  TGuiTour(QWidget* form, const QString& logFile, const QString& auditFile, TGuiTourExtraPage extra, int intervalMs);
  ~TGuiTour() override;

  void WriteLog(const QString& line);
  void Finding(const QString& line);
  void Tick();

  // Tab-page paths below Parent ("/tabs:Caption/inner:Caption"), each with
  // its page, visible tabs only.
  using TPageList = std::vector<std::pair<QString, QPointer<QWidget>>>;
  static void Collect(QWidget* parent, const QString& prefix, TPageList& list);

  QTimer* Timer() const { return timer_; }
  int FindingCount() const { return findingCount_; }

 private:
  void Audit(const QString& label, QWidget* form);
  QString DialogTick();
  void ActivatePage(const QPointer<QWidget>& page);
  void FreeDialog();
  void LogError(const QString& message);

  QPointer<QWidget> form_;
  QTimer* timer_ = nullptr;
  QString logFile_;
  TPageList pages_;
  bool started_ = false;
  int pageIndex_ = -1;
  TGuiTourExtraPage extraPage_;
  QString current_;
  QString auditFile_;
  QSet<QString> seen_;
  int findingCount_ = 0;
  bool inDialogs_ = false;
  int stepCount_ = 0;
  int dialogIndex_ = 0;
  QPointer<QWidget> dialog_;
  TPageList dialogPages_;
  int dialogPage_ = -1;
};

// ORVO_GUI_TOUR_MS as an integer; 2500 when unset or not an integer, 0 for
// a negative value.
int GuiTourIntervalMs();
// Starts a tour of the form when ORVO_GUI_TOUR is not empty; the tour, or
// null.
TGuiTour* OrvoStartGuiTour(QWidget* form, const TGuiTourExtraPage& extra);
