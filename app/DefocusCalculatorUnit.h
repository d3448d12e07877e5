#pragma once
// The optimal-defocus dialog: the user enters the telescope, the camera, the
// evaluation method and a defocus W020; the dialog runs the defocus planner,
// shows the values and the advice lines, can raise the defocus to the
// recommended one and hands the one-sided defocus and the disc diameter
// back to the main window. GUI thread only.
#include <QDialog>
#include <QString>

#include "DefocusPlanning.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

// The main window's entries the dialog starts from, as typed there; an
// empty text leaves the dialog's own default.
struct TDefocusStartEntries {
  int Method = 0;  // index into DefocusMethodNames
  QString ApertureMm, FocalLengthMm, PixelSizeUm, Binning, WavelengthNm, ZernikeOrder;
  // One-sided defocus of the main window; above 0 it becomes the W020 entry.
  double DefocusMm = 0.0;
};

class TDefocusCalculatorForm : public QDialog {
  Q_OBJECT
 public:
  explicit TDefocusCalculatorForm(QWidget* owner = nullptr);

  // Read by the main window after an OK close.
  double ChosenDefocusMm = 0.0;
  double ChosenDiscPx = 0.0;
  bool Calculated = false;
  TDefocusPlan Plan;

  // The trimmed text with "," or "." as decimal separator; Default when it
  // is not a number.
  static double ReadFloat(const QString& text, double defaultValue);
  // Fills the entries from the main window's (before the dialog is shown)
  // and plans for them when they are valid.
  void StartFrom(const TDefocusStartEntries& entries);
  TDefocusInput ReadInput() const;
  void ClearResults();
  void UpdateMethodControls();
  // Raises EOrvoError with the planner's message on invalid input.
  void UpdateCalculatedValues();
  void cbMethodChange();
  // True when the calculation succeeded (else the error box was shown).
  bool btnCalculateClick();
  void btnSuggestClick();
  void btnUseDefocusClick();
  void btnCloseClick() { reject(); }

  QWidget* PanelInput = nullptr;
  QWidget* PanelResult = nullptr;
  QWidget* PanelButtons = nullptr;
  QLabel* LabelTitle = nullptr;
  QLabel* LabelIntro = nullptr;
  QComboBox* cbMethod = nullptr;
  QLineEdit* edApertureMm = nullptr;
  QLineEdit* edFocalLengthMm = nullptr;
  QLineEdit* edPixelSizeUm = nullptr;
  QLineEdit* edBinning = nullptr;
  QLineEdit* edWavelengthNm = nullptr;
  QLineEdit* edDefocusWaves = nullptr;
  QLineEdit* edZernikeOrder = nullptr;
  QLineEdit* edNearFocusWaves = nullptr;
  QLineEdit* edCropPx = nullptr;
  QLabel* lblNearFocusWaves = nullptr;
  QLabel* lblCropPx = nullptr;
  QLabel* LabelHint = nullptr;
  QLabel* lblFRatio = nullptr;
  QLabel* lblEffectivePixel = nullptr;
  QLabel* lblDefocusMm = nullptr;
  QLabel* lblTotalTravelMm = nullptr;
  QLabel* lblDiskDiameterPx = nullptr;
  QLabel* lblDiskRadiusPx = nullptr;
  QLabel* lblEdgeBlur = nullptr;
  QLabel* lblSampling = nullptr;
  QLabel* lblGrid = nullptr;
  QLabel* lblPlanes = nullptr;
  QPlainTextEdit* memRecommendation = nullptr;
  QPushButton* btnCalculate = nullptr;
  QPushButton* btnSuggest = nullptr;
  QPushButton* btnUseDefocus = nullptr;
  QPushButton* btnClose = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();
  void FormCreate();
  bool centred_ = false;
};
