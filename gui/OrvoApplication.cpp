/*
 * Wraps Qt's event delivery, offers a caught exception to the batch guard first and shows an error
 * box only when the guard declines it.
 */
#include "OrvoApplication.h"

#include <exception>

#include "OrvoBatchGuard.h"
#include "OrvoDialogs.h"

TOrvoApplication::TOrvoApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TOrvoApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    if (!OrvoBatchGuardHandle(e)) ShowException(QString::fromStdString(e.what()));
  } catch (...) {
    if (!OrvoBatchGuardHandleUnknown()) ShowException(QStringLiteral("unknown exception"));
  }
  // The handler gave no answer of its own, so the event counts as not handled.
  return false;
}

void TOrvoApplication::ShowException(const QString& message) {
  QString title = QGuiApplication::applicationDisplayName();
  if (title.isEmpty()) title = QCoreApplication::applicationName();
  OrvoMessageDlg(title, message, TMsgDlgType::mtError, mbOK);
}
