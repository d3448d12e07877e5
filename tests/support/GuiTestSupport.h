#pragma once
// Helpers of the Qt test programs (header only: orvo_test_support itself has
// no Qt). Tests run offscreen.
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <ostream>
#include <string>
#include <vector>

#include "OrvoDialogs.h"

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QSize& size, std::ostream* os) { *os << size.width() << " x " << size.height(); }

// The process's application object, created on first use.
inline QApplication& TestApplication() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "orvo-test";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);  // lives until the process ends
  }();
  return *app;
}

// Folder for pictures the tests leave for a person to look at:
// $ORVO_TEST_OUTPUT_DIR, else "test-output" in the working folder.
inline QString TestOutputDir() {
  QString dir = qEnvironmentVariable("ORVO_TEST_OUTPUT_DIR");
  if (dir.isEmpty()) dir = QDir::current().filePath(QStringLiteral("test-output"));
  QDir().mkpath(dir);
  return dir;
}

// Grabs the widget into TestOutputDir()/Name.png; returns the path (empty on
// failure).
inline QString SaveScreenshot(QWidget* widget, const QString& name) {
  const QString path = QDir(TestOutputDir()).filePath(name + QStringLiteral(".png"));
  return widget->grab().save(path, "PNG") ? path : QString();
}

// Answers message boxes and file dialogs in place of the user for its
// lifetime, and records what was asked.
class TDialogAnswers : public TDialogHandler {
 public:
  struct TFileAnswer {
    bool Confirm = false;
    QStringList Files;
    int FilterIndex = 0;  // 0: keep the dialog's
  };
  struct TFileQuestion {
    TFileDialogKind Kind;
    QString Title, InitialDir, FileName, Filter, DefaultExt;
    int FilterIndex;
  };

  TDialogAnswers() { previous_ = SetDialogHandler(this); }
  ~TDialogAnswers() override { SetDialogHandler(previous_); }
  TDialogAnswers(const TDialogAnswers&) = delete;
  TDialogAnswers& operator=(const TDialogAnswers&) = delete;

  // Queued answers; when none is left a box gets its batch answer and a
  // file dialog is cancelled.
  void AnswerMessage(TModalResult result) { messageAnswers_.push_back(result); }
  void AnswerFiles(QStringList files, int filterIndex = 0) {
    fileAnswers_.push_back({true, std::move(files), filterIndex});
  }
  void CancelFileDialog() { fileAnswers_.push_back({}); }

  std::vector<TMessageRequest> Messages;
  std::vector<TFileQuestion> FileDialogs;

  TModalResult MessageDlg(const TMessageRequest& request) override {
    Messages.push_back(request);
    if (messageAnswers_.empty()) return BatchAnswer(request);
    const TModalResult r = messageAnswers_.front();
    messageAnswers_.pop_front();
    return r;
  }

  bool ExecuteFileDialog(TFileDialog& dialog, QWidget*) override {
    FileDialogs.push_back(
        {dialog.Kind, dialog.Title, dialog.InitialDir, dialog.FileName, dialog.Filter, dialog.DefaultExt, dialog.FilterIndex});
    if (fileAnswers_.empty()) return false;
    TFileAnswer a = fileAnswers_.front();
    fileAnswers_.pop_front();
    if (!a.Confirm) return false;
    dialog.Files = a.Files;
    if (a.FilterIndex > 0) dialog.FilterIndex = a.FilterIndex;
    return true;
  }

 private:
  TDialogHandler* previous_ = nullptr;
  std::deque<TModalResult> messageAnswers_;
  std::deque<TFileAnswer> fileAnswers_;
};
