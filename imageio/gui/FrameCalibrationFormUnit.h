#pragma once
// The dialog in which the user picks the dark, flat, flat-dark and bias
// files of the photometric calibration, the function that runs it and
// stores the result, and the functions that give the "Photometric
// calibration" check box of every window one behaviour.
//
// A window connects its check box's toggled signal (which, like the widget
// set's OnClick, fires for programmatic changes too) to its own handler and
// asks CalibrationCheckBoxClicked first; SetCalibrationCheckBox changes the
// box without that answer ever being true. GUI thread only.
#include <QDialog>

#include <array>
#include <memory>

#include "FrameCalibration.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class TFileDialog;

class TFrameCalibrationForm : public QDialog {
  Q_OBJECT
 public:
  explicit TFrameCalibrationForm(QWidget* owner = nullptr);
  ~TFrameCalibrationForm() override;

  // Shows the settings' lists; their Enabled comes back unchanged.
  void ShowSettings(const TFrameCalibrationSettings& settings);
  TFrameCalibrationSettings CurrentSettings() const;
  // The kind a button serves (its "Tag" property).
  TCalibrationFrameKind KindOf(const QObject* sender) const;

  void AddClick(QObject* sender);
  void RemoveClick(QObject* sender);
  void ClearClick(QObject* sender);
  void CheckClick(QObject* sender);
  void FormResize(QObject* sender);

  // The controls, per kind in the order of TCalibrationFrameKind.
  std::array<QLabel*, kCalibrationFrameKindCount> Titles{};
  std::array<QListWidget*, kCalibrationFrameKindCount> Lists{};
  std::array<QPushButton*, kCalibrationFrameKindCount> AddButtons{};
  std::array<QPushButton*, kCalibrationFrameKindCount> RemoveButtons{};
  std::array<QPushButton*, kCalibrationFrameKindCount> ClearButtons{};
  QLabel* lbIntro = nullptr;
  QPushButton* btCheck = nullptr;
  QPushButton* btOK = nullptr;
  QPushButton* btCancel = nullptr;
  QPlainTextEdit* mmSummary = nullptr;
  std::unique_ptr<TFileDialog> dlgOpen;
  bool KeptEnabled = false;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// Runs the dialog on the settings in effect. True when it was closed with
// OK; Changed tells whether the lists differ (then they are in effect and
// saved; a failure to save is shown in a warning box). Owner (default: the
// active window) only places the dialog.
bool ShowFrameCalibrationDialog(bool& changed, QWidget* owner = nullptr);

// Caption, hint and state (calibration on and files available) of a
// window's "Photometric calibration" check box.
void InitCalibrationCheckBox(QCheckBox* box);
// Sets the box without its handler's logic running (the answer of
// CalibrationCheckBoxClicked is false meanwhile); nothing when it already
// shows Value.
void SetCalibrationCheckBox(QCheckBox* box, bool value);
// Whether the window shall switch calibration to the box's state and reload
// its images. Ticking opens the dialog; without any dark, flat or bias file
// afterwards the box is unticked again.
bool CalibrationCheckBoxClicked(QCheckBox* box);
