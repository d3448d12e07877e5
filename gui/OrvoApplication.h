#pragma once
// The program's application object. Qt does not let an exception pass out of
// an event handler or slot, so every event is delivered inside a try block:
// in a batch job the batch guard reports the exception and ends the process;
// otherwise the message is shown in the application's error box and the
// event loop goes on.
#include <QApplication>
#include <QString>

class TOrvoApplication : public QApplication {
  Q_OBJECT

 public:
  TOrvoApplication(int& argc, char** argv);

  bool notify(QObject* receiver, QEvent* event) override;

  // The box for an exception that no action caught: titled after the
  // application, with the exception's message.
  static void ShowException(const QString& message);
};
