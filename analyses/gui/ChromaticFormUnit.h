#pragma once
// The modal window of the chromatic analysis: a colour INTRA and a colour
// EXTRA image are split into their blue, green and red planes, each channel
// is solved on its own and the channels are compared. The main window
// creates it, hands over its settings (ApplyMainSettings) and its source
// files (ImportSourceFiles), shows it with exec() and frees it afterwards;
// closing only hides it. The window keeps its result to itself.
//
// The analysis runs on the GUI thread; every progress step lets the event
// loop run, so clicks and edits arrive meanwhile: a second Analyze is
// ignored and an input that changes during a run makes its result stale.
//
// Layout: the pages and the bottom panel are aligned by layouts; the input
// page is a panel in a scroll area whose groups are placed by
// LayoutInputPage in 96-dpi design pixels through ScalePx, in a wide (three
// groups side by side) or a narrow arrangement. GUI thread only.
#include <QDialog>
#include <QString>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "ChromaticCore.h"
#include "FitsSimple.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class TFileDialog;
class TRadioGroup;

// Size of the window as designed, and its minimum.
constexpr int kChromaticFormDesignWidth = 1370;
constexpr int kChromaticFormDesignHeight = 820;
constexpr int kChromaticFormMinWidth = 1330;
constexpr int kChromaticFormMinHeight = 820;

class TChromaticForm : public QDialog {
  Q_OBJECT
 public:
  // Builds the controls, then runs FormCreate.
  explicit TChromaticForm(QWidget* owner = nullptr);
  ~TChromaticForm() override;

  void FormCreate();

  // ---- What the main window hands over -------------------------------------
  // Obstruction in percent of the aperture diameter.
  void ApplyMainSettings(const TChromaticSolverOptions& options, double apertureMm, double focalLengthMm,
                         double pixelSizeUm, double binning, double obstructionPercent);
  // Writes each positive value (the obstruction when not negative) as
  // "0.###"; the other fields keep their text.
  void ApplyInstrumentDefaults(double apertureMm, double focalLengthMm, double pixelSizeUm, double binning,
                               double obstructionPercent);
  // Loads, calibrates and validates each named file (an empty name is
  // skipped); the images are stored only when all of it succeeded, else the
  // exception passes on and the stored images stay.
  void ImportSourceFiles(const QString& intraFileName, const QString& extraFileName);

  // ---- Handlers ------------------------------------------------------------
  void btLoadIntraClick();
  void btLoadExtraClick();
  void cbPhotometricCalibrationClick();
  void btAnalyzeClick();
  void btSaveClick();
  void btCloseClick();
  void rbModeClick();
  // The change event of every input control.
  void edIterationsChange();
  void InvalidateFromInput();
  void UpdateSolverControls();
  void WireInvalidationHandlers();
  void ApplyHints();
  void SetupLayout();
  void LayoutInputPage();

  // ---- Reading the controls ------------------------------------------------
  // Trimmed text with "," or "." as decimal separator, in any locale;
  // Default when it is no finite number.
  static double ReadFloat(const QString& text, double defaultValue);
  // Trimmed text as a 32-bit integer; Default when it is none.
  static int ReadInt(const QString& text, int defaultValue);
  // The stored options with the window's mode, iterations, order, rotation
  // and autocollimation; raises when they fail validation.
  TChromaticSolverOptions ReadSolverControls();
  TFitsColorOptions BuildColorOptions() const;
  // DefaultChromaticInput with the instrument, threshold and spectral fields
  // (obstruction and threshold from percent to fractions); the solver
  // options stay the defaults.
  TChromaticInput ReadInputControls() const;

  // ---- Images and the run ----------------------------------------------------
  // FITS through the colour reader, any other picture through Qt's reader at
  // 8 bits per channel.
  void LoadRawColorFile(const QString& fileName, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info);
  // The raw image, then the photometric calibration when the box is ticked;
  // sets CalibrationNote.
  void LoadColorFile(const QString& fileName, TFitsRGBImage& image, TFitsHeader& header, TFitsColorInfo& info);
  void CalculateChromatic();
  // Shows the text and lets the event loop run.
  void ReportProgress(const std::string& text);

  // ---- Results page ----------------------------------------------------------
  void InitializeGrid();
  void GridChannelsResize();
  void LayoutSummary();
  void ClearResult();
  void ShowResults();
  void UpdateSummaryLabels();
  // The closing verdict of the memo from RCMaxGreen and the best
  // polychromatic Strehl ratio.
  static std::string QualityText(double rcMaxGreen, double bestStrehl);
  // The memo's lines for a result, in their order.
  static std::vector<std::string> ResultMemoLines(const TChromaticResult& result);
  // The text report: header, the memo's lines, the summary texts and the
  // grid's rows, one line each.
  std::vector<std::string> ReportLines() const;

  void SetStatus(const QString& text);
  QString StatusText() const;

  // ---- Controls ----------------------------------------------------------
  QTabWidget* PageControl = nullptr;
  QWidget* TabInput = nullptr;
  QScrollArea* InputScroll = nullptr;
  QWidget* InputPanel = nullptr;

  QGroupBox* GroupImages = nullptr;
  QPushButton* btLoadIntra = nullptr;
  QLabel* lblIntraFile = nullptr;
  QPushButton* btLoadExtra = nullptr;
  QLabel* lblExtraFile = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;

  QGroupBox* GroupInstrument = nullptr;
  QLineEdit* edAperture = nullptr;
  QLineEdit* edFocalLength = nullptr;
  QLineEdit* edPixelSize = nullptr;
  QLineEdit* edBinning = nullptr;
  QLineEdit* edObstruction = nullptr;

  QGroupBox* GroupSpectral = nullptr;
  QLineEdit* edLambdaB = nullptr;
  QLineEdit* edLambdaG = nullptr;
  QLineEdit* edLambdaR = nullptr;
  QLineEdit* edWeightB = nullptr;
  QLineEdit* edWeightG = nullptr;
  QLineEdit* edWeightR = nullptr;
  QLabel* lblWeightsNote = nullptr;

  QGroupBox* GroupSettings = nullptr;
  QLabel* lblFitsLayout = nullptr;
  QComboBox* cbFitsLayout = nullptr;
  QLabel* lblBayerPattern = nullptr;
  QLineEdit* edBayerPattern = nullptr;
  QLabel* lblThreshold = nullptr;
  QLineEdit* edThreshold = nullptr;
  QLabel* lblIterations = nullptr;
  QLineEdit* edIterations = nullptr;
  QLabel* lblZernikeOrder = nullptr;
  QLineEdit* edZernikeOrder = nullptr;
  TRadioGroup* rbMode = nullptr;
  QCheckBox* cbRotateExtra = nullptr;
  QCheckBox* cbAutoCollimation = nullptr;
  QLabel* lblSettingsNote = nullptr;

  QPushButton* btAnalyze = nullptr;
  QLabel* Label18 = nullptr;
  QLabel* Label19 = nullptr;
  QLabel* Label20 = nullptr;

  QWidget* TabResults = nullptr;
  QGroupBox* GroupSummary = nullptr;
  QLabel* Label21 = nullptr;  // RC
  QLabel* Label22 = nullptr;  // polychromatic Strehl, green plane
  QLabel* Label25 = nullptr;  // weighted RMS, best plane
  QLabel* Label23 = nullptr;  // polychromatic Strehl, best plane
  QLabel* Label26 = nullptr;  // weighted RMS, green plane
  QLabel* Label24 = nullptr;  // relative secondary spectrum
  QTableWidget* GridChannels = nullptr;
  QPlainTextEdit* MemoResults = nullptr;

  QWidget* PanelButtons = nullptr;
  QStatusBar* StatusBar = nullptr;
  QLabel* StatusLabel = nullptr;
  QPushButton* btSave = nullptr;
  QPushButton* btClose = nullptr;

  std::unique_ptr<TFileDialog> OpenDialog;
  std::unique_ptr<TFileDialog> SaveDialog;

  // ---- State -------------------------------------------------------------
  TFitsRGBImage IntraImage;
  TFitsRGBImage ExtraImage;
  TFitsHeader IntraHeader;
  TFitsHeader ExtraHeader;
  TFitsColorInfo IntraInfo;
  TFitsColorInfo ExtraInfo;
  QString IntraFileName;  // full paths; empty = not loaded
  QString ExtraFileName;
  QString CalibrationNote;  // ", " + the last load's calibration note, or empty
  TChromaticResult Result;  // zero-filled = no result
  TChromaticSolverOptions SolverOptions;
  bool Updating = false;       // controls are being set by code
  bool Running = false;        // an analysis is in progress
  bool InputsChanged = false;  // an input changed while running

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();
  void BuildInputPage();
  void BuildResultsPage();
  void BuildBottomPanel();
  void LoadFromButton(bool extra);
  void LayoutImagesGroup(int width);

  bool layoutBusy_ = false;
  bool centred_ = false;
};
