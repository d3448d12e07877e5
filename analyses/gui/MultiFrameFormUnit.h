#pragma once
// The modal window of the multi-frame analysis: the user collects INTRA and
// EXTRA frames of one star, edits each frame's defocus, disc, pair number
// and use, sets the options, previews the pairing, runs the analysis and
// inspects the pairs, the coefficient statistics and the protocol. The main
// window creates it with CreateConfigured, shows it with exec(), reads the
// result fields and frees it; closing only hides it.
//
// Layout: the top and bottom panels and the pages are aligned by layouts;
// inside the panels the controls are placed by their resize handlers
// (LayoutTopPanel, LayoutBottomPanel, LayoutImagesPanel, LayoutResultsPage)
// in 96-dpi design pixels through ScalePx. GUI thread only.
#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

#include "MultiFrameUnit.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTableWidget;
class QTimer;
class QAction;
class TFileDialog;
class TImage;
class TImageZoomSet;
class TPopupMenu;
class TRadioGroup;

// Client size of the window as designed, also its minimum.
constexpr int kMultiFrameFormDesignWidth = 1128;
constexpr int kMultiFrameFormDesignHeight = 700;

class TMultiFrameForm : public QDialog {
  Q_OBJECT
 public:
  // Builds the controls, copies the arguments, then runs FormCreate. An
  // exception on the way destroys the half-built window and passes on.
  TMultiFrameForm(QWidget* owner, const TRoddierInstrument& instrument, std::int32_t defocusSign,
                  const TMultiFrameOptions& options, double defaultDiscPx, double obstruction);
  static std::unique_ptr<TMultiFrameForm> CreateConfigured(QWidget* owner, const TRoddierInstrument& instrument,
                                                           std::int32_t defocusSign, const TMultiFrameOptions& options,
                                                           double defaultDiscPx, double obstruction);
  ~TMultiFrameForm() override;

  void FormCreate();
  void FormDestroy();

  // Options <-> controls.
  void ApplyOptionsToControls();
  void UpdateOptions();
  // The trimmed text with "," or "." as decimal point; Default when it is no
  // finite number.
  static double ReadFloat(const QString& text, double defaultValue);
  void ApplyHints();

  // ---- Set-file keys, frame lines, batch and test runs
  // (MultiFrameFormBatch.cpp) --------------------------------------------
  // Reads the option lines (key=value) into Options and the controls; a
  // missing key or an unreadable value keeps the current option. Neither
  // clears a result nor asks the DM question.
  void ApplySetOptions(const QStringList& lines);
  // The fourteen option lines of the controls' current state.
  void GetSetOptions(QStringList& lines);
  // INTRA / EXTRA path, then DEFOCUS, PAIR, DISC and DISABLED for the frame
  // that line loaded.
  void AddFrameLines(const QStringList& lines);
  // Arm the one-shot timer (300 ms, 500 ms) that runs the frame lines or the
  // script once the modal display runs, then ends it (OK with a result,
  // else Cancel).
  void StartBatch(const QStringList& lines);
  void StartTest(const QString& scriptPath);
  void TestTimerTimer();
  // For the summary of a batch run without a result: when the analysis kept
  // no pair, "no valid pair:" and each pair's reason, in place of the
  // exception's log line; otherwise that line.
  QString NoValidPairText(const QString& exceptionLine) const;

  // Status line and result summary; both lay their panel out again once the
  // window is ready.
  void SetStatus(const QString& text);
  void SetResultSummary(const QString& text);

  // Change handler of the options that invalidate a result.
  void P1OptionChanged();
  void ClearAnalysis();

  void ConfigureGrids();
  void GridsResize();
  void LayoutTopPanel();
  void LayoutBottomPanel();
  void LayoutImagesPanel();
  void LayoutResultsPage();
  void LayoutControls();

  // ---- Frame list and image loading (MultiFrameFormFrames.cpp) ----------
  // Any image file as a luminance image, calibrated when the box is ticked;
  // sets LastCalibrationNote. Raises with the reader's or the calibration's
  // message.
  void LoadImage(const QString& fileName, TDoubleImage& image, TFitsHeader& header);
  // Appends one frame per file that loads (failures are reported and
  // skipped), then measures the discs of all frames.
  void AddFileList(TRoddierFrameKind kind, const QStringList& fileNames);
  void AddFiles(TRoddierFrameKind kind);
  void btnAddIntraClick();
  void btnAddExtraClick();
  // The frame of the frame grid's current row, -1 when none.
  int SelectedFrameIndex() const;
  void btnRemoveClick();
  void btnClearClick();
  void cbPhotometricCalibrationClick();
  // Reloads every frame with the box's calibration state, all or nothing.
  void ReloadFramesForCalibration();
  void RefreshPreview();
  // Row and column of the grid's data cells (from 0).
  void StringGridFramesSelectCell(int column, int row, bool& canSelect);
  // The image as grey levels between its smallest and largest value.
  static void DrawArray(const TDoubleImage& image, TImage* target);
  // The FITS reader of LoadImage (tests replace it).
  using TFitsReader = bool (*)(const std::string& path, TDoubleImage& image, TFitsHeader& header);
  static TFitsReader FitsReader;

  // ---- Grids, editing and the analysis run (MultiFrameFormRun.cpp) -------
  void RefreshGrid();
  void RefreshPairs();
  void RefreshStatistics();
  // End of an in-place edit of the frame grid.
  void StringGridFramesEditingDone();
  // Change of the model choice (a user pick of rbMode).
  void rbModeClick();
  void btnPreviewPairsClick();
  void btnAnalyzeClick();

  // ---- Controls ----------------------------------------------------------
  QWidget* PanelTop = nullptr;
  QLabel* LabelTitle = nullptr;
  QLabel* LabelInfo = nullptr;
  QPushButton* btnAddIntra = nullptr;
  QPushButton* btnAddExtra = nullptr;
  QPushButton* btnRemove = nullptr;
  QPushButton* btnClear = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QLabel* LabelDefaultDefocus = nullptr;
  QLineEdit* edDefaultDefocus = nullptr;
  QLabel* LabelRobustSigma = nullptr;
  QLineEdit* edRobustSigma = nullptr;
  QLabel* LabelMinCorrelation = nullptr;
  QLineEdit* edMinCorrelation = nullptr;
  QCheckBox* CheckRejectInconsistent = nullptr;
  QLabel* LabelPairingMode = nullptr;
  QComboBox* ComboPairing = nullptr;
  QLabel* LabelPairTol = nullptr;
  QLineEdit* EditPairTol = nullptr;
  QLabel* LabelRegMethod = nullptr;
  QComboBox* ComboRegMethod = nullptr;
  QCheckBox* CheckAutoModel = nullptr;
  QLineEdit* EditAsymThreshold = nullptr;
  QLabel* LabelAsymPercent = nullptr;

  QTabWidget* PageControlMain = nullptr;
  QWidget* TabImages = nullptr;
  QTableWidget* StringGridFrames = nullptr;
  QWidget* PanelImagesRight = nullptr;
  QLabel* LabelPreview = nullptr;
  TImage* ImagePreview = nullptr;
  QCheckBox* CheckBoxUseRegistration = nullptr;
  QCheckBox* CheckBoxRotateExtra = nullptr;
  QCheckBox* CheckResidualWeights = nullptr;
  QCheckBox* CheckAllGroups = nullptr;
  QCheckBox* CheckBoxRobustMedian = nullptr;
  QLabel* LabelPairing = nullptr;
  QWidget* TabResults = nullptr;
  QWidget* PanelResultsTop = nullptr;
  QLabel* LabelResultSummary = nullptr;
  QTableWidget* GridPairs = nullptr;
  QTableWidget* GridStatistics = nullptr;
  QWidget* TabProtocol = nullptr;
  QPlainTextEdit* MemoProtocol = nullptr;

  QWidget* PanelBottom = nullptr;
  QPushButton* btnAnalyze = nullptr;
  QPushButton* btnClose = nullptr;
  QPushButton* btnPreviewPairs = nullptr;
  TRadioGroup* rbMode = nullptr;
  QLabel* LabelStatus = nullptr;

  std::unique_ptr<TFileDialog> SaveImageDialog;
  TPopupMenu* pmImage = nullptr;
  QAction* miImageFit = nullptr;
  QAction* miImageSave = nullptr;
  QAction* miImageSaveFull = nullptr;
  std::unique_ptr<TFileDialog> OpenDialogImages;

  // ---- State -------------------------------------------------------------
  std::unique_ptr<TImageZoomSet> ZoomSet;
  std::string LastCalibrationNote;
  TRoddierFrameArray Frames;  // grid row r (from 1) shows frame r - 1
  TRoddierPairResultArray PairResults;
  TWavefrontResult CombinedResult;
  TMultiFrameStatistics Statistics;
  TRoddierInstrument Instrument;
  double DefaultDiscPx = 0.0;  // 0 = measure
  double Obstruction = 0.0;    // fraction of the aperture
  std::int32_t DefocusSign = 1;
  TMultiFrameOptions Options;
  bool HasResult = false;
  bool Updating = false;  // the frame grid is being filled
  bool Ready = false;     // construction has finished
  QString TestScriptPath;
  QTimer* TestTimer = nullptr;  // owned as a child of the window
  std::unique_ptr<QStringList> TestLog;
  std::unique_ptr<QStringList> BatchLines;  // present only in a batch run
  QString BatchSummary;
  QString LoadErrorSummary;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();
  void BuildTopPanel();
  void BuildPages();
  void BuildBottomPanel();
  void SetUpFrameAndRunControls();  // handlers of the frame list and the run
  void FitGridsOnce();

  bool loading_ = false;  // the controls are being built
  bool topLayoutBusy_ = false;
  bool bottomLayoutBusy_ = false;
  bool gridsBusy_ = false;
  bool gridsAgain_ = false;
  bool centred_ = false;
};
