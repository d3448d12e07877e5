#pragma once
// The multi-plane window: the user assembles a task of image files with
// their signed positions, the camera's noise data and the reconstruction
// options, saves and loads it as a task file and hands the result back to
// the main window. The main window creates it, configures it (Configure),
// may load a task (LoadTaskFile) and shows it modally; after an OK close
// with HasResult it takes Task, Result and Diagnostics.
//
// Numbers in the controls are shown with "." (NaN "n/a", infinities "inf");
// typed numbers are trimmed and read with "," or "." as decimal separator.
// GUI thread only.
#include <QDialog>
#include <QString>

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "DiffractionData.h"
#include "DiffractionTask.h"
#include "ImageTypes.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTableWidget;
class QTableWidgetItem;
class QTimer;
class TFileDialog;
class TMultiPlaneWorker;

// What the main window hands over before the window is shown.
struct TMultiPlaneConfiguration {
  TRoddierInstrument Instrument;
  double Obstruction = 0.0;  // fraction of the aperture
  int Order = 8;             // clamped to 2 .. 20
  bool Autocollimation = false;
  bool RemoveTilt = true;
  bool RemoveDefocus = true;
  bool RemoveComa = false;
  bool RemoveAstigmatism = false;
  bool RemoveSpherical = false;
  TDiffractionImageLoader Loader;  // raw images, no photometric calibration
  std::string VersionText;         // for the protocol title
};

// Columns of the plane grid.
enum TPlaneGridColumn : int {
  pgcUse,
  pgcFile,
  pgcPosition,
  pgcKind,
  pgcSource,
  pgcSigma,
  pgcWeight,
  pgcWavelength,
  pgcImage,
  pgcChiSquare,
  pgcAlpha,
  pgcBackground,
  pgcShift,
  pgcPositionCorrection,
  kPlaneGridColumnCount
};

class TMultiPlaneForm : public QDialog {
  Q_OBJECT
 public:
  explicit TMultiPlaneForm(QWidget* owner = nullptr);
  ~TMultiPlaneForm() override;

  void Configure(const TMultiPlaneConfiguration& configuration);
  // Raises what LoadDiffractionTask raises; the task's instrument replaces
  // the configured one.
  void LoadTaskFile(const std::string& fileName);

  // Task to controls and back (ReadOptions ends with ShowInstrument).
  void ShowOptions();
  void ReadOptions();
  void ShowInstrument();
  // Task planes to the grid and back.
  void RefreshGrid();
  void ReadGrid();
  void ClearResults();
  // Loads (and calibrates when the box is ticked) the plane's image; never
  // raises: failures show in the "Image" column.
  void LoadPlaneImage(int index);
  // "Cannot load " + file + ": " + the loader's reason for the first used
  // plane whose image the loader refused; empty when there is none.
  std::string ImageLoadError() const;
  // One line per distinct calibration note of the used planes.
  std::string CalibrationProtocolText() const;
  // Starts the reconstruction of the task on a worker thread; nothing while
  // busy. The outcome arrives in WorkerDone; a used plane whose image the
  // loader refused fails at once with "Cannot load <file>: <reason>".
  void Calculate();
  // An unattended run: 300 ms after the window is shown modally it loads
  // the task file, calculates, writes "<task>.protocol.txt" and closes
  // itself (OK with a result, else Cancel).
  void StartTest(const std::string& taskFile);
  // Closing is refused while a calculation runs.
  bool FormCloseQuery();

  // Handlers.
  void FormCreate();
  void btnAddImagesClick();
  void btnRemoveClick();
  void btnLoadTaskClick();
  void btnSaveTaskClick();
  void btnCalculateClick() { Calculate(); }
  void btnStopClick();
  void btnSaveProtocolClick();
  void cbPhotometricCalibrationClick();
  void GridPlanesEditingDone();
  void GridPlanesPickListSelect();
  void GridPlanesCheckboxToggled();
  void LayoutButtons();
  void GridPlanesResize();
  void ApplyHints();
  void CalcTimerTimer() { ShowProgress(); }
  void TestTimerTimer();
  void TestStopTimer();
  void BatchStopTimer();

  // The calculation's display (GUI thread).
  void SetBusy(bool busy);
  void ShowProgress();
  void SetProgressText(const std::string& text);
  // One step of the optimiser into the log area (the protocol memo, which
  // fills as the fit goes on).
  void AddStepLine(const std::string& text);
  void WorkerDone(TMultiPlaneWorker* worker);
  // A calculation that failed: the status, and the error in the protocol of
  // an unattended run or in a message box.
  void ReportCalculationFailure(const std::string& error);
  void ShowCalculationResult();
  void FinishTest();

  QString StatusText() const;
  void SetStatus(const QString& text);

  // State.
  TDiffractionTaskData Task;
  std::vector<TDoubleImage> Images;
  std::vector<std::string> ImageInfo;
  std::vector<std::string> CalibrationNotes;
  std::vector<std::string> ImageErrors;  // why the loader gave a plane no image; empty when it did
  TDiffractionImageLoader Loader;
  std::string VersionText;
  bool Busy = false;
  bool HasResult = false;
  TWavefrontResult Result;
  TDiffractionDiagnostics Diagnostics;
  std::string ProtocolText;
  std::string TestTaskFile;
  QTimer* TestTimer = nullptr;
  TMultiPlaneWorker* Worker = nullptr;
  QTimer* CalcTimer = nullptr;  // created on first use
  std::chrono::steady_clock::time_point StartTime;
  std::string ProgressText;
  std::string JobStopFile;

  // Controls.
  QWidget* pnlButtons = nullptr;
  QPushButton* btnAddImages = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* btnLoadTask = nullptr;
  QPushButton* btnSaveTask = nullptr;
  QPushButton* btnCalculate = nullptr;
  QPushButton* btnStop = nullptr;
  QPushButton* btnSaveProtocol = nullptr;
  QPushButton* btnShowResult = nullptr;
  QPushButton* btnClose = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QTableWidget* GridPlanes = nullptr;
  QWidget* pnlOptions = nullptr;
  QGroupBox* gbInstrument = nullptr;
  QLabel* lbInstrument = nullptr;
  QGroupBox* gbMeasurement = nullptr;
  QLineEdit* edGain = nullptr;
  QLineEdit* edReadNoise = nullptr;
  QLineEdit* edSaturation = nullptr;
  QGroupBox* gbReconstruction = nullptr;
  QLineEdit* edOrder = nullptr;
  QComboBox* cbVariance = nullptr;
  QComboBox* cbStart = nullptr;
  QComboBox* cbPropagation = nullptr;
  QCheckBox* cbPrecise = nullptr;
  QCheckBox* cbLeaveOneOut = nullptr;
  QCheckBox* cbFitShifts = nullptr;
  QCheckBox* cbUnknownOffset = nullptr;
  QCheckBox* cbFitPositions = nullptr;
  QCheckBox* cbDiscScale = nullptr;
  QCheckBox* cbObstructionFromDiscs = nullptr;
  QCheckBox* cbFitBlur = nullptr;
  QCheckBox* cbFitAmplitude = nullptr;
  QCheckBox* cbFitComa = nullptr;
  QCheckBox* cbPupilShape = nullptr;
  QCheckBox* cbObstructionOffset = nullptr;
  QCheckBox* cbResidualAmplitude = nullptr;
  QCheckBox* cbWeightCheck = nullptr;
  QPlainTextEdit* mmProtocol = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QLabel* lbStatus = nullptr;

  std::unique_ptr<TFileDialog> dlgAddImages;
  std::unique_ptr<TFileDialog> dlgLoadTask;
  std::unique_ptr<TFileDialog> dlgSaveTask;
  std::unique_ptr<TFileDialog> dlgSaveProtocol;

 signals:
  // Every progress text of the solver as it is shown, while the worker
  // waits for the window to take it.
  void ProgressShown(const QString& text);

 public:
  // Refused while busy (FormCloseQuery), whoever asks.
  void done(int result) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // The window's controls, built in this order.
  void BuildForm();
  void BuildButtonPanel();
  void BuildPlaneGrid();
  void BuildOptionsPanel();
  void BuildProtocolMemo();
  void BuildStatusBar();
  void CreateFileDialogs();
  void ConnectControls();
  void SetButtonHints();
  void SetFitOptionHints();
  void SetDiscOptionHints();
  void SetModelOptionHints();
  void SetCell(int row, int column, const QString& text);
  QString CellText(int row, int column) const;
  void GridItemChanged(QTableWidgetItem* item);

  int refreshing_ = 0;  // grid changes made by the program
  bool placing_ = false;
  bool shown_ = false;
  bool busyCursor_ = false;
};
