#pragma once
// The program's one main window: the single-pair workflow (load, register,
// evaluate, show, export) on four pages, the solver settings, and the state
// the set files and the job exchange need. Everything runs on the GUI thread.
//
// Controls carry the names the rest of the program and the tests use; their
// design bounds are 96-dpi pixels converted with ScalePx. A panel that one of
// the resize handlers sizes sits in a layout that stands for the widget set's
// alignment: its height (or width) set by a handler is its fixed height (or
// width), SetControlHeight / SetControlWidth; the two panes of a splitter are
// sized through the splitter (SetPaneWidth).
#include <QAction>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ChromaticCore.h"
#include "DiffractionData.h"
#include "DiffractionTask.h"
#include "FitsSimple.h"
#include "FullFrameUnit.h"
#include "GuiSnapshotDriver.h"
#include "ImageTypes.h"
#include "MultiFrameUnit.h"
#include "OrvoContract.h"
#include "OrvoDialogs.h"
#include "PairEvaluation.h"
#include "RoddierCalibration.h"
#include "RoddierAdvancedOptions.h"
#include "RoddierCore.h"
#include "RoddierPupilGeometry.h"
#include "RoddierRegistration.h"
#include "RoddierReliability.h"
#include "RoddierRoad.h"
#include "RoddierSetFile.h"
#include "WavefrontMapsUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QSlider;
class QSplitter;
class QStatusBar;
class QTabWidget;
class QTableWidget;
class QTimer;
class QToolBar;
class QToolButton;
class TFileDialog;
class TAdvancedResultsController;
class TImage;
class TImageZoomSet;
class TPopupMenu;
class TRadioGroup;

// What was last drawn into one of the two image previews (by identity).
struct TShownImageKey {
  const double* Image = nullptr;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
};

enum TPendingRedraw { prWavefront, prInterferogram, prProfile };
using TPendingRedraws = unsigned;  // one bit per TPendingRedraw

class TMainForm : public QMainWindow {
  Q_OBJECT
 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // ---- State of the pair ----------------------------------------------------
  bool HasIntra() const;
  bool HasExtra() const;
  bool HasRegisteredPair() const;
  // Why the loaded pair cannot be evaluated; empty when it can.
  QString AnalysisPairProblem() const;
  bool HasUsableAnalysisPair() const { return AnalysisPairProblem().isEmpty(); }
  bool CanRefilterExistingResult() const;
  // "Register INTRA and EXTRA images before calculation" is ticked.
  bool RegistrationEnabled() const;
  void InvalidateRegistration(const QString& statusText);

  // Lenient readers of the edits: blanks ignored, "," and "." both decimal
  // separators; the default when the text is no number.
  static std::int32_t TryReadInteger(const QString& text, std::int32_t defaultValue);
  static double TryReadFloat(const QString& text, double defaultValue);

  void ClearAll();
  void UpdateInterface();
  // Refresh of page 4; raises EOrvoError with the reason when an entry is
  // not usable.
  void UpdateAdvancedResults();

  // ---- Status line ----------------------------------------------------------
  QString StatusText() const;
  void SetStatus(const QString& text);

  // ---- Solver settings and GPU status ---------------------------------------
  void btSettingsClick();
  void tsCommonShow();
  // Sender null: the precision goes to the core without showing the status.
  void rgGpuPrecisionClick(QObject* sender);
  void rgSorEdgeClick();
  void UpdateGpuStatus();
  void rbModeClick();
  void ToolButtonSettingsClick();

  // ---- Layout (page sizes and hints) ----------------------------------------
  void SplitterSharesMoved(QObject* sender);
  void TabImagesResize();
  void TabResultsResize();
  void PanelWavefrontResize();
  void GridCoefficientsResize();
  void FitCoefficientColumnsOnce();
  void FitCoefficientColumns();
  void InstrumentScrollResize();
  void PlaceSettingsColumn();
  void PanelRegistrationResize();
  void LayoutResultsPage4();
  // Lays out every page at the size of the current one, as showing it would
  // (the page control lays out only the page it shows).
  void LayoutAllPages();
  void ApplyHints();
  // The mode boxes and their neighbours keep their distance to the right
  // edge of the results panel.
  void AnchorResultControls();
  void PanelResultsInfoResize();

  // ---- Timing log, profile sessions and wisdom -----------------------------------
  // Program data folder + "RoddierFFTW.wisdom"; for loading, an older copy is
  // taken over first when the file is missing.
  static std::string WisdomFileName(bool forExport);
  // Program data folder + "RoddierTiming.log", and the place it goes when
  // that cannot be written: the program's private temporary folder.
  static std::string TimingLogFileName();
  static std::string TimingLogFallbackFileName();
  bool TimingLogOn() const;
  // Appends one block when the log is switched on; the first block of the
  // run (and one written where no log exists) starts a new log with its
  // header. Never raises, never reports.
  void AppendTimingLog(const QString& text);
  static bool WriteTimingLog(const std::string& fileName, bool recreate, const std::string& text);
  void cbTimingLogChange();
  // Pairs that nest; only the outermost pair acts.
  void BeginProfileSession(const QString& label);
  void EndProfileSession();
  // The DM lines of the timing log for the DM report of this session.
  QString DMTimingText() const;
  QString MapSummaryText() const;
  void ApplyPerformanceSettings();

  // ---- Start-up -------------------------------------------------------------------
  // A job of the control application: shows the window and starts the job.
  // OutputsError: why the files of an earlier job could not all be removed
  // from the output folder at the program's start (a batch job then ends in
  // state 3 at once).
  void StartContract(const TOrvoContract& contract, const std::string& outputsError = {});
  // Shows the window and opens the set; a failure is shown in a box "Open set".
  void OpenStartupSet(const QString& path);

  // ---- Job of the control application ----------------------------------------
  // The job's outputs for the stored result ("protocol.txt" with its
  // pictures, "wavefront.wft", "result.ini", "status.ini"); false with Error.
  bool WriteContractOutputs(QString& error);
  // The warnings of the stored result, joined with " | ".
  QString ContractWarnings();
  // The inputs the stored result leaves out: the multi-frame pairs not
  // combined with each one's reason, the full-frame stars not solved; empty
  // when none.
  QString LeftOutInputText() const;
  // Close query of a setup job: the set is saved back into the job.
  void ContractCloseQuery(QObject* sender, bool& canClose);

  // ---- Measurement set files -------------------------------------------------
  // Opens a set into the controls and images; false with Error when it
  // cannot (the window's set is replaced only once the file was read).
  bool OpenSetFile(const QString& path, QString& error);
  // Saves the window's state as a set; false with Error, the target then
  // unchanged.
  bool SaveSetFile(const QString& path, QString& error);
  // Where the multi-plane task of an opened set is written.
  QString SetTaskFileName() const;
  TRoddierSetMethod SaveSetMethod() const;
  // The frame lines of the multi-frame result, or of the opened set, as
  // image sections.
  void WriteFramesToSet(TOrvoIniFile& ini, const std::string& setFolder);

  // ---- Commands of the window ---------------------------------------------------
  void actLoadIntraExecute();
  void actLoadExtraExecute();
  void actRegisterExecute();
  void actCalculateWavefrontExecute();
  void actSolveResultExecute();
  void actClearExecute();
  void actExitExecute();
  void actReportExecute();
  void actWavefrontExportExecute();
  void actInterferogramExecute();
  void actShowProfileExecute();
  void actMeasureDiskExecute();
  void OpenSetClick();
  void SaveSetClick();
  void FrameCalibrationClick();
  void MenuItem2Click();
  void MultiFrameClick();
  void FullFrameClick();
  void mmChromaticClick();
  void mnMultiPlaneClick();
  // The multi-plane window, and the take-over of its result. TaskFile: a task
  // file run unattended (test hook, batch job); empty from the menu, which
  // loads the opened multi-plane set's task.
  void RunMultiPlane(const QString& taskFile);
  void mnCalcDefocusClick();
  void mnHelpClick();
  void MenuItem1Click();
  // Attached to nothing: "&Clear task" runs "New calculation".
  void MenuItem9Click() {}
  void mnAboutClick();
  void cbPhotometricCalibrationClick();

  // ---- Problems, new results and their rating --------------------------------
  // The window's one way of reporting a problem of an action: a message box,
  // or, while a batch job runs, the job's error text (the first problem
  // wins; no box is shown and the answer is OK).
  TModalResult ShowProblem(const QString& title, const QString& message, TMsgDlgType type, TMsgDlgButtons buttons,
                           int helpContext = 0);
  // The window took a new result to show: counts it, then ContractResultChanged.
  void DisplayedResultChanged();
  // An interactive job's outputs follow every new result.
  void ContractResultChanged();
  // Inputs of the reliability rating for the stored result.
  TRoddierReliabilityInput ReliabilityInput();
  // Rates the stored result and shows the results note again.
  void UpdateReliability();

  // ---- Image loading ----------------------------------------------------------
  // Reads FITS (first plane, with its header), then PNG/TIFF with 16-bit
  // precision, then any picture Qt reads as 8-bit luminance; sets LoadInfo.
  // Raises EOrvoError (or the picture loader's error) on failure.
  void LoadRawImageToArray(const QString& fileName, TDoubleImage& image, TFitsHeader& header);
  // The multi-plane window's loader: the raw image (the solver calibrates
  // its planes itself) and the load text; false with the message, never
  // raises.
  bool LoadImageForDiffraction(const std::string& fileName, TDoubleImage& image, std::string& info);
  // LoadRawImageToArray, then photometric calibration when it is switched on.
  void LoadImageToArray(const QString& fileName, TDoubleImage& image, TFitsHeader& header);
  static QString ImageInfoText(const QString& fileName, const TFitsHeader& header, const TDoubleImage& image);
  QString InputWarningsText();
  // ", " + the text from its first "calibrated:" on; empty without one.
  static QString CalibrationSuffix(const QString& loadText);
  // Load one side (also used by set files); exceptions propagate.
  void LoadIntraFile(const QString& fileName);
  void LoadExtraFile(const QString& fileName);
  // Automatic disc diameter and defocus that the user left alone go back to "0".
  void ResetAutomaticValues();
  bool ReloadImagesForCalibration();

  // ---- Registration and automatic measurement parameters --------------------
  bool BuildInstrument(TRoddierInstrument& instrument, std::int32_t& defocusSign, QString& message);
  // One number entry: an empty entry gives Default; text that is no number
  // gives false, with a Problem that names the field, and remembers the
  // field in EntryProblemField.
  bool ReadNumberEntry(QLineEdit* edit, const QString& fieldName, double defaultValue, double& value,
                       QString& problem);
  // The entries the evaluation and the registration read besides the
  // instrument (disc diameter, obstruction, artificial-star distance when
  // ticked): false with the problem when one cannot be read.
  bool CheckMeasurementEntries(QString& problem);
  // Registers a loaded, unregistered pair when registration is on; false
  // when that was needed and did not succeed.
  bool RegisterBeforeEvaluation();
  // After a refused entry: that field gets the focus with its text selected.
  void FocusEntryProblem();
  QLineEdit* EntryProblemField = nullptr;
  double CalculateDefocusFromDiskDiameter(double diameterPx);
  TRegistrationMethod SelectedRegistrationMethod() const;
  // The pair centred on a common pupil without registration; raises when the
  // centring fails. Changes nothing of the window.
  void PrepareUnregisteredPair(TDoubleImage& solverIntra, TDoubleImage& solverExtra);
  void EnsureAutomaticDiscDiameter();
  void EnsureAutomaticDefocus();
  void EnsureAutomaticMeasurementParameters();
  QString InputScaleText(const TDoubleImage& solverIntra, const TDoubleImage& solverExtra);
  static double EstimateDefocusedDiskDiameter(const TDoubleImage& image);
  void RegMethodChange();

  // ---- Evaluation of a pair ---------------------------------------------------
  // The solver settings of the window, checked (raises EOrvoError with the
  // range message).
  TChromaticSolverOptions BuildSolverSettings();
  // The same, not checked.
  TChromaticSolverOptions ReadSolverSettings() const;
  // The mode boxes: a ticked box includes its mode.
  TModeRemovals ChosenModeRemovals() const;
  // The road and kernel chosen on the solver page (rbMode item 1 is the
  // diffraction road, cbDMKernel item 1 the multi-plane fit).
  TRoadChoice ChosenRoad() const;
  // Grid profile, optimizer and pair kernel from their combo boxes.
  void ApplyAdvancedPerformanceOptions(TAdvancedOptions& options);
  // The menu command inside its own profile session; Sender actSolveResult
  // when "Evaluate" runs it.
  void actCalculateWavefrontExecute(QObject* sender);
  void CalculateWavefrontCore(QObject* sender);
  // The entries of the window for the pair evaluation, the instrument aside.
  void ReadPairEvaluationInput(TPairEvaluationInput& input);
  void ApplyFiniteDistanceCompensation(TWavefrontResult& result, const TRoddierInstrument& instrument,
                                       double distanceM);
  static double EstimateFiniteDistancePrimarySphericalNm(const TRoddierInstrument& instrument, double distanceM);
  // The item of rbMode at its index.
  QString ModeName() const;
  // Disc centres of the raw pair for the DM pair kernel: those of the pupil
  // mapping (EXTRA's mirrored back when it was rotated), else NaN.
  void DMDiscCentres(double& intraX, double& intraY, double& extraX, double& extraY) const;

  // ---- Display hooks of the result pages ------------------------------------
  void SetResultsNote(const QString& note);
  void LayoutResultsNote();
  TWavefrontResult DisplayResult(bool& useModal) const;
  void UpdateInstrumentInfo();
  void ResizeTimerTimer();

  // ---- Result display (MainResultDisplay.cpp) --------------------------------
  // The key of ImageIntra or ImageExtra; null for any other control.
  TShownImageKey* ShownKeyFor(const TImage* control);
  // Grey rank-stretched preview; the cached form skips an image object that
  // is already shown at its size.
  void DrawArrayToImage(const TDoubleImage& image, TImage* control);
  void DrawArrayToImageCached(const TDoubleImage& image, TImage* control);
  TWavefrontMapKind DisplayedMapKind() const;
  // The stored result's map of Kind, as BuildWavefrontMap gives it; the
  // residual of a raw map that is itself modal (a multi-plane fit) is
  // refused with the reason.
  bool BuildResultMap(TWavefrontMapKind kind, TDoubleImage& map, std::string& problem) const;
  QString DisplayedMapText() const;
  // RMS and PV of the displayed map, or the stored ones of the included
  // modes when it has no valid value.
  void DisplayedRmsPv(double& rms, double& pv) const;
  void RefreshWavefrontBitmap();
  void RefreshInterferogramBitmap();
  void RefreshProfileBitmap();
  // The profile of the displayed map drawn into Image at its size.
  void DrawProfileInto(TImage* image);
  void RefreshResultTextAndGrid();
  void RecomputeOpticalOutputs();
  void ShowWavefrontResult();
  void ScheduleRedraw(TPendingRedraw redraw);
  // Every page laid out and the redraws this leaves waiting done at once: the
  // six result pictures then have the sizes of their views on their pages,
  // whether or not these pages were ever shown.
  void UpdatePicturesToLayout();
  // Records the provenance of a new result (before its note and display).
  void NoteResult(const QString& source, const QString& backend);
  // ---- Result exports (MainExports.cpp) -----------------------------------------
  // Text export, its six pictures and the protocol PDF through the save dialog.
  void ExportResultsToTxtAndImages();
  // The text export and the six pictures (PictureBase + "_WAVEFRONT.png", ...);
  // raises "Instrument parameters: " + the reason, or a file failure.
  void WriteResultsFiles(const QString& textFileName, const QString& pictureBase);
  QString ProvenanceText();
  std::string RelaxationText() const;
  std::string ContextReuseText() const;
  QString BuildExportBaseName() const;
  // The full picture behind a (possibly zoomed) view as PNG; nothing for a
  // view without a picture.
  void SaveImageControlToPng(TImage* control, const QString& fileName);

  void cbMapKindChange();
  void cbWavefrontModeChange();
  void cbZarovnatChange();
  void cbRotateExtra180Change();
  void cbCompensateStarChange();
  void edZernikeOrderChange();
  void edZernikeOrder1Change();
  void ImageIntraResize();
  void ImageExtraResize();
  void ImageWavefrontResize(QObject* sender);
  QString ZoomBaseName();
  void ZoomSaved(const QString& fileName);

  // ---- Timers of the job and the test hooks ---------------------------------
  void ContractTimerTimer();
  void TestQuitTimerTimer();
  void TestMultiFrameTimerTimer();
  void TestGuiTimerTimer();
  void TestMultiPlaneTimerTimer();
  // The manual-disc step of the GUI test: the dialog on a bright test disc.
  void GuiStepManualDisc(QObject* sender = nullptr);

  // ---- Helpers of the layout handlers ----------------------------------------
  static void SetControlWidth(QWidget* control, int width);
  static void SetControlHeight(QWidget* control, int height);
  // Width of Pane, one of the two widgets of Splitter, the other taking the rest.
  static void SetPaneWidth(QSplitter* splitter, QWidget* pane, int width);
  static int SplitterWidth(const QSplitter* splitter);

  // ---- Controls ---------------------------------------------------------------
  QToolBar* ToolBar1 = nullptr;
  QToolButton* ToolButtonClear = nullptr;
  QToolButton* ToolButtonSettings = nullptr;
  QToolButton* ToolButtonLoadIntra = nullptr;
  QToolButton* ToolButtonLoadExtra = nullptr;
  QToolButton* ToolButtonRegister = nullptr;
  QToolButton* ToolButtonCalculateWavefront = nullptr;
  QToolButton* ToolButtonReport = nullptr;
  QTabWidget* PageControl1 = nullptr;
  QWidget* PanelBottom = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QLabel* StatusLabel = nullptr;

  QAction* actLoadIntra = nullptr;
  QAction* actLoadExtra = nullptr;
  QAction* actRegister = nullptr;
  QAction* actCalculateWavefront = nullptr;
  QAction* actSolveResult = nullptr;
  QAction* actClear = nullptr;
  QAction* actExit = nullptr;
  QAction* actReport = nullptr;
  QAction* actWavefrontExport = nullptr;
  QAction* actInterferogram = nullptr;
  QAction* actShowProfile = nullptr;
  QAction* actMeasureDisk = nullptr;

  // Menu items that are no action of their own.
  QAction* mnOpenSet = nullptr;
  QAction* mnSaveSet = nullptr;
  QAction* mnFrameCalibration = nullptr;
  QAction* MenuItem2 = nullptr;
  QAction* mnRegisterImages = nullptr;  // "&Register images": runs actRegister
  QAction* MenuItem9 = nullptr;         // "&Clear task": runs actClear
  QAction* mnMultiFrame = nullptr;
  QAction* mnFullFrame = nullptr;
  QAction* mmChromatic = nullptr;
  QAction* mnMultiPlane = nullptr;
  QAction* mnCalcDefocus = nullptr;
  QAction* mnHelp = nullptr;
  QAction* mnAbout = nullptr;

  QTimer* tmResize = nullptr;
  QTimer* tmContract = nullptr;
  QTimer* tmTestQuit = nullptr;
  QTimer* tmTestMultiFrame = nullptr;
  QTimer* tmTestGui = nullptr;
  QTimer* tmTestMultiPlane = nullptr;

  std::unique_ptr<TFileDialog> OpenDialog1;
  std::unique_ptr<TFileDialog> SaveDialog1;
  std::unique_ptr<TFileDialog> SaveImageDialog;
  TPopupMenu* PopupResultsImages = nullptr;
  QAction* miImageFit = nullptr;
  QAction* MenuSaveResultImage = nullptr;
  QAction* miImageSaveFull = nullptr;

  // Page 1: instrument and calibration.
  QWidget* TabInstrument = nullptr;
  QScrollArea* ScrollInstrument = nullptr;
  QWidget* PanelInstrument = nullptr;
  QLabel* LabelApertureMm = nullptr;
  QLineEdit* edApertureMm = nullptr;
  QLabel* LabelFocalLengthMm = nullptr;
  QLineEdit* edFocalLengthMm = nullptr;
  QLabel* LabelPixelSizeUm = nullptr;
  QLineEdit* edPixelSizeUm = nullptr;
  QLabel* LabelBinning = nullptr;
  QLineEdit* edBinning = nullptr;
  QLabel* LabelWavelengthNm = nullptr;
  QLineEdit* edWavelengthNm = nullptr;
  QLabel* LabelDiskDiameterPx = nullptr;
  QLineEdit* edDiskDiameterPx = nullptr;
  QLabel* LabelDiskDiameterPx2 = nullptr;
  QLabel* LabelCentralObstructionPct = nullptr;
  QLineEdit* edCentralObstructionPct = nullptr;
  QLabel* LabelDefocusMm = nullptr;
  QLineEdit* edDefocusMm = nullptr;
  QLabel* LabelDefocusMm2 = nullptr;
  QLabel* LabelDefocusSign = nullptr;
  QComboBox* cbDefocusSign = nullptr;
  QCheckBox* cbRotateExtra180 = nullptr;
  QCheckBox* cbAutocolimation = nullptr;
  QCheckBox* cbTimingLog = nullptr;
  QCheckBox* cbCompensateStar = nullptr;
  QCheckBox* cbZarovnat = nullptr;
  QLabel* LabelArtificialStarDistanceM = nullptr;
  QLineEdit* edArtificialStarDistanceM = nullptr;
  QLabel* LabelInstrumentInfo = nullptr;
  QLabel* LabelCalibrationInfo = nullptr;
  QLabel* LabelFiniteDistanceInfo = nullptr;
  TRadioGroup* rbMode = nullptr;
  QLabel* LabelZernikeOrder1 = nullptr;
  QLineEdit* edZernikeOrder1 = nullptr;
  QPushButton* btSettings = nullptr;
  QLabel* lbSettings = nullptr;
  QTabWidget* pgSettings = nullptr;
  QWidget* TabSheet1 = nullptr;  // "SOR model"
  QLabel* LabelIterations = nullptr;
  QLineEdit* edIterations = nullptr;
  QLabel* LabelSORTolerance = nullptr;
  QLineEdit* edSORTolerance = nullptr;
  QLabel* LabelSORTolerance2 = nullptr;
  QLabel* LabelSORTolerance3 = nullptr;
  QWidget* TabSheet2 = nullptr;  // "DM model"
  QLabel* LabelIterations_Adv = nullptr;
  QLineEdit* edIterations_Adv = nullptr;
  QLabel* LabelIniStep = nullptr;
  QLineEdit* edIniStep = nullptr;
  QLabel* LabelMinStep = nullptr;
  QLineEdit* edMinStep = nullptr;
  QLabel* LabelGridSize = nullptr;
  QLineEdit* edGridSize = nullptr;
  QLabel* LabelGridSize2 = nullptr;
  QLabel* LabelGridProfile = nullptr;
  QComboBox* cbGridProfile = nullptr;
  QLabel* LabelOptimizer = nullptr;
  QComboBox* cbOptimizer = nullptr;
  QLabel* LabelFFTThreads = nullptr;
  QLineEdit* edFFTThreads = nullptr;
  QLabel* LabelDMKernel = nullptr;
  QComboBox* cbDMKernel = nullptr;
  QWidget* tsCommon = nullptr;  // "Common"
  TRadioGroup* rgGpuPrecision = nullptr;
  TRadioGroup* rgSorEdge = nullptr;
  QLabel* lbGpuUsedTitle = nullptr;
  QLabel* lbGpuUsed = nullptr;
  QLabel* lbGpuWarning = nullptr;

  // Page 2: images and registration.
  QWidget* TabImages = nullptr;
  QWidget* PanelRegistration = nullptr;
  QLabel* LabelMaxShift = nullptr;
  QLineEdit* edMaxShift = nullptr;
  QLabel* LabelSubpixel = nullptr;
  QLineEdit* edSubPixel = nullptr;
  QLabel* LabelRegMethod = nullptr;
  QComboBox* ComboRegMethod = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QLabel* lblShift = nullptr;
  QLabel* lblCorrelation = nullptr;
  QSplitter* Splitter1 = nullptr;
  QWidget* PanelIntra = nullptr;
  QLabel* LabelIntraTitle = nullptr;
  QLabel* lblIntraFile = nullptr;
  TImage* ImageIntra = nullptr;
  QWidget* PanelExtra = nullptr;
  QLabel* LabelExtraTitle = nullptr;
  QLabel* lblExtraFile = nullptr;
  TImage* ImageExtra = nullptr;

  // Page 3: wavefront and Zernike.
  QWidget* TabResults = nullptr;
  QWidget* PanelResultsInfo = nullptr;
  QLabel* LabelResultRMS = nullptr;
  QLabel* LabelResultPV = nullptr;
  QLabel* LabelStrehl = nullptr;
  QLabel* LabelResultScale = nullptr;
  QLabel* LabelQualityModes = nullptr;
  QCheckBox* cbRemoveTilt = nullptr;
  QCheckBox* cbRemoveDefocus = nullptr;
  QCheckBox* cbRemoveComa = nullptr;
  QCheckBox* cbRemoveSpherical = nullptr;
  QCheckBox* cbRemoveAstigmatism = nullptr;
  QComboBox* cbMapKind = nullptr;
  QLabel* LabelZernikeOrder = nullptr;
  QLineEdit* edZernikeOrder = nullptr;
  QLabel* LabelMultiStatistics = nullptr;
  QSplitter* SplitterResults = nullptr;
  QWidget* PanelWavefront = nullptr;
  TImage* ImageWavefront = nullptr;
  TImage* ImageInterferogram = nullptr;
  TImage* ImageWavefrontProfile = nullptr;
  QTableWidget* GridCoefficients = nullptr;

  // Page 4: PSF, Ronchigram and MTF.
  QWidget* TabResult2 = nullptr;
  QWidget* PanelResult2Top = nullptr;
  QSplitter* SplitterResult2 = nullptr;
  QWidget* PanelPSF = nullptr;
  QWidget* PanelPSFHeader = nullptr;
  QLabel* LabelPSF = nullptr;
  TImage* ImagePSF = nullptr;
  QWidget* PanelRonchi = nullptr;
  QWidget* PanelRonchiHeader = nullptr;
  QLabel* LabelRonchi = nullptr;
  QLabel* LabelRonchiDensity = nullptr;
  QLabel* LabelRonchiDefocus = nullptr;
  TImage* ImageRonchigram = nullptr;
  QSlider* tbRonchiDensity = nullptr;
  QSlider* tbRonchiDefocus = nullptr;
  QWidget* PanelMTF = nullptr;
  QLabel* LabelMTF = nullptr;
  TImage* ImageMTF = nullptr;

  // ---- Stored state -------------------------------------------------------------
  bool TimingLogStarted = false;
  TDoubleImage IntraImage, ExtraImage;
  TDoubleImage RegisteredIntra, RegisteredExtra;
  QString IntraFileName, ExtraFileName;
  TFitsHeader IntraHeader, ExtraHeader;
  TRegistrationResult PairRegistration;
  QComboBox* RegMethodCombo = nullptr;
  QLabel* RegMethodLabel = nullptr;
  TPupilMappingResult PupilMapping;
  TWavefrontResult StoredResult;
  TRoddierCalibration ResultCalibration;
  QString AutoDefocusText, AutoDiscDiameterText;
  bool HasResult = false;
  bool ShowStarMeans = false;
  double StarMeanRmsNm = 0, StarMeanPvNm = 0, StarMeanStrehl = 0;
  std::int32_t StarSolvedCount = 0;
  TAdvancedResultsController* ResultsController = nullptr;  // owned by the window
  std::unique_ptr<TImageZoomSet> ZoomSet;
  TMultiFrameStatistics MultiFrameStats;  // of a multi-frame result; empty otherwise
  QString MultiFrameWarnings;
  // The results note.
  QLabel* ResultsNoteLabel = nullptr;
  int NoteBaseHeight = 0;
  double NoteLayoutScale = 1.0;
  bool NoteLayoutBusy = false;
  QString ResultsNoteText;
  // Layout.
  double ExtraPanelShare = 0.5, WavefrontPanelShare = 0.5, PSFPanelShare = 0.5;
  std::int32_t MinGridWidth = 0;
  bool FitColumnsBusy = false, Page4LayoutBusy = false, InstrumentLayoutBusy = false;
  bool FitColumnsAgain = false;  // a resize came while the columns were being fitted
  QScrollArea* InstrumentScroll = nullptr;
  std::int32_t InstrumentMinWidth = 0, InstrumentMinHeight = 0;
  QString ProgramVersion;
  // Profile session.
  std::int32_t ProfileDepth = 0;
  double ProfileStartMs = 0;
  QString ProfileLabel;
  TAdvancedDiagnostics DMDiagnostics;
  bool HasDMDiagnostics = false;
  QString ResultNotes, CausticWarning;
  // The pair evaluation's own findings (pupil scale, domain, refinement):
  // warnings of the job and reasons of the rating.
  std::vector<TReliabilityFinding> ResultFindings;
  bool NotesPending = false;
  QString LoadInfo, IntraLoadInfo, ExtraLoadInfo;
  TShownImageKey IntraShownKey, ExtraShownKey;
  QTimer* RedrawTimer = nullptr;
  TPendingRedraws PendingRedraws = 0;
  QTimer* QuitTestTimer = nullptr;
  QTimer* MultiPlaneTestTimer = nullptr;
  QTimer* MultiFrameTestTimer = nullptr;
  QTimer* GuiTestTimer = nullptr;
  // The snapshot driver while the GUI test runs; null otherwise.
  std::unique_ptr<TGuiSnapshotDriver> SnapshotDriver;
  // Job.
  TOrvoContract Contract;
  QTimer* JobTimer = nullptr;       // tmContract once a job started
  bool JobStarted = false;          // the first tick of the job timer has run
  bool JobSetOpened = false;        // the set of an interactive job was opened
  bool JobParentGone = false;       // the control application has gone
  QString JobOutputsStamp;          // result counter whose outputs an interactive job wrote last
  bool JobMetricsNotFinite = false; // the last outputs failed on a non-finite RMS or PV
  std::function<void(bool& canClose)> OnCloseQuery;  // asked before the window closes
  bool BatchJobRunning = false;     // problems are recorded, not shown
  bool SetRotationApplying = false;  // the rotation box is being set from a set file
  QString JobErrorText;
  QString JobSetKeyWarnings;  // set keys of the batch job taken to a limit or default
  bool JobAnalysisRunning = false;
  QString JobOutputsError;            // the output folder could not be cleared at the start
  QTimer* JobStopWatch = nullptr;     // while a batch analysis runs: stop requests and progress
  std::int64_t JobStepsAtStart = 0;   // the solver's step count when the analysis began
  int JobPercent = 0;                 // the percent last written with "analysing"
  // The six string lists of the set and of the stored result.
  // The opened set.
  QString CurrentSetFile;  // absolute path of the set last opened or saved
  TRoddierSetMethod SetMethod = smPair;
  QString SetFullFrameIntra, SetFullFrameExtra;
  QString SetTaskFile;     // the task file made from an opened multi-plane set
  std::unique_ptr<QStringList> SetFrameLines, SetFullFrameSettings, SetMultiFrameOptions;
  std::unique_ptr<QStringList> ResultFrameLines, ResultFullFrameSettings, ResultMultiFrameOptions;
  QString ResultFullFrameIntra, ResultFullFrameExtra;
  // The task and the report of the stored multi-plane result.
  TDiffractionTaskData MultiPlaneTask;
  TDiffractionDiagnostics MultiPlaneDiagnostics;
  TRoddierResultKind ResultKind = rkNone;
  TFullFrameStatistics FullFrameStats;  // of a full-frame result
  // Provenance of the stored result.
  std::int32_t ResultCounter = 0;     // results taken since start
  std::int32_t ResultModeIndex = 0;   // reconstruction mode when it was made: 0 SOR, 1 DM
  double ResultSORResidual = std::numeric_limits<double>::quiet_NaN();  // the core's last SOR residual then
  double ResultSOROmega = 0.0;  // the relaxation of the core's last SOR solve then (0: none)
  TRoddierReliability ResultReliabilityLevel = rrLow;
  QString ResultReliabilityText;
  QString ResultSource, ResultBackend, ResultTime;  // NoteResult

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();
  void BuildActions();
  void BuildMenus();
  void BuildToolBar();
  void BuildInstrumentPage();
  void BuildSettingsPages();
  void BuildImagesPage();
  void BuildResultsPage();
  void BuildResultPage4();
  void FormCreate();
  // The steps of FormCreate, in its order.
  void ShowProgramVersion();
  void SetUpInputControls();
  void PlaceResultsNote();
  void SizeInstrumentPanel();
  void SetUpPanelShares();
  void SetUpResultViews();
  void SetUpRunState();
  void StartTestTimers();
  void FormDestroy();
  void WatchResize(QWidget* control);
  // One side of a load: the automatic values reset, the side emptied, the
  // file read into it and the registration dropped; exceptions propagate.
  void LoadSideFile(const QString& fileName, TDoubleImage& image, TFitsHeader& header, QString& loadInfo,
                    QString& storedName);
  // The job's later timer ticks, the batch run and its analysis.
  void ContractWatchTick();
  // During a batch analysis: a stop request (file or signal) stops a running
  // multi-plane fit, and the fit's progress moves the status percent.
  void JobStopWatchTick();
  bool JobStopRequested() const;
  void RunBatchJob();
  void RunJobAnalysis();
  // The steps of OpenSetFile that may fail or raise, and the controls of a set.
  bool OpenSetFileContent(const QString& path, QString& error);
  // One control of a set file: its section and key, how its value is
  // written and read, and what runs after it was read.
  struct TSetField {
    enum class TKind {
      fkNumber,              // edit: number, else the trimmed text
      fkText,                // edit: trimmed text
      fkAutomaticNumber,     // edit: "0" while it holds AutomaticText, else a number
      fkBool,                // check box: "1" / "0"
      fkRotation,            // check box, set with SetRotationApplying
      fkSign,                // combo box: -1 for its second item, else 1
      fkCombo,               // combo box: item index, read only within its items
      fkRegistrationMethod,  // combo box: the registration method's ordinal
      fkRadio,               // radio group: item index, read limited to its items
      fkCalibrationSwitch,   // check box, read with the calibration frames
      fkCalibrationLists,    // [Calibration]: the calibration-frame lists
    };
    std::string_view Section;
    std::string_view Key;
    TKind Kind;
    QWidget* Control;
    const QString* AutomaticText = nullptr;
    int Default = -1;  // radio group: the index an unreadable value gives (-1: unchanged)
    std::function<void()> Applied = {};
  };
  std::vector<TSetField> SetFields();
  void ApplySetControls(const TOrvoIniFile& ini);
  void WriteSetControls(TOrvoIniFile& ini, const std::string& setFolder);
  void ConnectResultDisplay();
  // Right edge distances of the right-anchored controls of the results panel.
  struct TRightAnchor {
    QPointer<QWidget> Control;
    int RightGap = 0;
  };
  std::vector<TRightAnchor> rightAnchors_;
  bool centred_ = false;
};

// A taken-over result's calibration completed with the pixels of its pupil
// mask and the map scale a pair at its defocus would have (the calibration's
// pixel, defocus and the sign); left as it is when no calibration forms.
void CarryMaskAndScale(TRoddierCalibration& calibration, const TByteMask& mask, const TRoddierInstrument& instrument,
                       std::int32_t defocusSign);

// One line "hh:nn:ss.zzz quit test: " + Message on the standard error
// stream when RODDIER_TEST_AUTOQUIT is not empty; errors are ignored.
void TestQuitTrace(const QString& message);

// The design sizes of the window (its client area, also its minimum).
constexpr int kMainFormDesignWidth = 1200;
constexpr int kMainFormDesignHeight = 721;
