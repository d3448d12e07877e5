#pragma once
// The About box: the program's name, the version recorded in its
// executable, the compute backend in force and a link to its web page.
// Created once at start-up and shown modally from the Help menu.
#include <QDialog>
#include <QString>

#include <string>

class QLabel;
class QPushButton;

class TAbout : public QDialog {
  Q_OBJECT
 public:
  explicit TAbout(QWidget* owner = nullptr);

  // "FileVersion" of the program's version record, else its
  // "ProductVersion", else "not specified"; at most 255 characters.
  static QString GetApplicationVersion();
  // The same for any executable file.
  static QString VersionOfFile(const std::string& path);
  // The backend status line, with "  - FP64 not available on the GPU" when
  // FP64 is asked for and the GPU lacks it; at most 255 characters.
  static QString GetComputeBackendText();

  void FormCreate();
  void FormShow();
  void Label4Click();

  // The web page's address; also the link's text. Empty: no link shown.
  static QString WebAddress();

  QLabel* Image1 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* LabelVersion = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* LabelBackend = nullptr;
  QPushButton* BitBtn1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
};

// The box the program body creates at start-up (null before and after).
extern TAbout* About;
