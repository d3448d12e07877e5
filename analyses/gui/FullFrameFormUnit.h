#pragma once
// The modal window of the full-frame analysis: one INTRA and one EXTRA field
// image, many defocused stars in each. The user loads the two images (with
// optional photometric calibration), detects and matches the stars, selects
// some and solves each as its own pair; the window shows the field, a star
// map, the star tables, the MTF across the field and the detail of one star.
// The main window creates it with CreateConfigured, may fill it from a set
// (LoadFiles) or start a batch run, shows it with exec(), reads the result
// fields and frees it; closing only hides it.
//
// Layout: the top and bottom panels and the pages are aligned by layouts;
// inside the panels the controls are placed by their resize handlers in
// 96-dpi design pixels through ScalePx. Two 250 ms timers coalesce the
// redraws that resizes ask for. GUI thread only.
#include <QDialog>
#include <QImage>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FitsSimple.h"
#include "FullFrameUnit.h"
#include "ImageTypes.h"
#include "MultiFrameUnit.h"
#include "OrvoDialogs.h"
#include "RoddierCalibration.h"
#include "RoddierCore.h"

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QTabWidget;
class QTableWidget;
class QTimer;
class TFileDialog;
class TImage;
class TImageZoomSet;
class TPopupMenu;
class TRadioGroup;

// One point of the MTF field profile: the stars whose field X lie within the
// merge tolerance of the first of them, at their mean X with their mean
// value and the range of their values.
struct TFullFrameProfilePoint {
  double X = 0.0;
  double Value = 0.0;
  double Low = 0.0;
  double High = 0.0;
  int Count = 0;
};

// Size of the window as designed, and its minimum.
constexpr int kFullFrameFormDesignWidth = 1461;
constexpr int kFullFrameFormDesignHeight = 745;
constexpr int kFullFrameFormMinWidth = 1200;
constexpr int kFullFrameFormMinHeight = 745;
// Interval of the star-redraw and view-redraw timers.
constexpr int kFullFrameRedrawMs = 250;

// Preview kinds of the field view and the star map.
enum TFullFramePreviewKind : int { fpkIntra = 0, fpkExtra = 1, fpkDimmedIntra = 2 };

// Intensity range of a loaded image, computed once per load.
struct TFullFrameIntensityRange {
  double Minimum = 0.0;
  double Maximum = 0.0;
  bool Valid = false;
};

// One candidate of the automatic star selection: u along the preselection
// line, v across it; the lower the priority, the better.
struct TStarPriority {
  std::int32_t Index = 0;
  double U = 0.0;
  double V = 0.0;
  double Priority = 0.0;
};

using TFullFrameFitsReader = std::function<bool(const std::string&, TDoubleImage&, TFitsHeader&)>;

class TFullFrameForm : public QDialog {
  Q_OBJECT
 public:
  // Builds the controls, copies the arguments, chooses the model item by the
  // options' Model, then runs FormCreate. An exception on the way destroys
  // the half-built window and passes on.
  TFullFrameForm(QWidget* owner, const TRoddierInstrument& instrument, std::int32_t defocusSign,
                 const TMultiFrameOptions& options, double obstruction);
  static std::unique_ptr<TFullFrameForm> CreateConfigured(QWidget* owner, const TRoddierInstrument& instrument,
                                                          std::int32_t defocusSign, const TMultiFrameOptions& options,
                                                          double obstruction);
  ~TFullFrameForm() override;

  void FormCreate();
  void FormDestroy();

  // ---- Images ------------------------------------------------------------
  // Both images of a set; the loaders' exceptions reach the caller.
  void LoadFiles(const QString& intraPath, const QString& extraPath);
  void btnLoadIntraClick();
  void btnLoadExtraClick();
  void btnClearClick();
  void cbPhotometricCalibrationClick();
  // The raw image, then the photometric calibration when the box is ticked;
  // the calibration's note becomes CalibrationNote.
  void LoadImage(const QString& fileName, TDoubleImage& image);
  // FITS (header filled), else PNG / TIFF with 16-bit channels, else any
  // picture Qt reads as 8-bit luminance. Raises "FITS load failed." when the
  // FITS reader returns false, the readers' own messages otherwise.
  void LoadRawImage(const QString& fileName, TDoubleImage& image, TFitsHeader& header);
  void ReloadImagesForCalibration();
  void InvalidatePreviews();

  // Trimmed text with "," or "." as decimal separator, in any locale;
  // Default when it is no finite number.
  static double ReadFloat(const QString& text, double defaultValue);
  // Trimmed text as a 32-bit integer; Default when it is none.
  static int ReadInt(const QString& text, int defaultValue);

  // A message box outside a batch run; in a batch run the first problem
  // becomes BatchError as caption + ": " + text and nothing is shown.
  void Problem(const QString& caption, const QString& text, TMsgDlgType type);

  QString ZoomBaseName() const { return QStringLiteral("fullframe"); }
  void ZoomSaved(const QString& text);
  void ApplyHints();
  void SetStatus(const QString& text);
  QString StatusText() const;

  // ---- Layout handlers -----------------------------------------------------
  void LayoutTopPanel();
  void LayoutBottomPanel();
  void LayoutStarStats();
  void LayoutStarImages();
  void ResultsGridResize();
  void LayoutResultsPages();
  void ViewImageResize();
  void SplitterStarResultsMoved();
  void ViewRedrawTimerTimer();
  void StarRedrawTimerTimer();
  void btnCloseClick();

  // ---- Detection, selection, analysis, drawing, tables, detail ------------
  // (the runs, the field view, the star map, the tables and the star detail)
  void btnDetectClick();
  void btnAnalyzeClick();
  void cbPreselectDirectionChange();
  void RefreshGrid();
  void DrawField();
  void DrawStarMap();
  void DrawProfile();
  // Stars whose normalised field X differ by at most this are one point of
  // the profile (1 % of the field's width).
  static constexpr double ProfileMergeTolerance = 0.02;
  // The points (x, y) sorted by x (equal x keep their order) and merged:
  // each group starts at the first point not yet taken and holds the
  // points up to Tolerance beyond it.
  static std::vector<TFullFrameProfilePoint> MergeProfilePoints(const std::vector<double>& x,
                                                                const std::vector<double>& y, double tolerance);
  // Value at v of the monotone piecewise cubic through the points (x
  // strictly ascending): on every interval it stays within the values of
  // its two ends; the end values outside the points.
  static double ProfileValue(const std::vector<double>& x, const std::vector<double>& y, double v);
  void ShowStarDetail(int starIndex);
  void ClearStarDetail();
  void ImageFieldMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void StarGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void ResultsGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void StarResultsGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void StarGridDblClick();
  // True when the key was consumed.
  bool StarGridKeyDown(int key);
  void StarGridSelectCell(int row, int column);
  void ResultsGridSelectCell(int row, int column);
  void StarResultsGridSelectCell(int row, int column);

  // Item of cbPreselectDirection, 0 outside 0..3, and its name.
  int PreselectDirectionIndex() const;
  static QString PreselectDirectionName(int direction);
  // u along the line of the direction, v across it, from normalised X, Y.
  static void SelectionCoordinates(int direction, double x, double y, double& u, double& v);
  // The star's INTRA position on the field, -1..1 (the EXTRA image gives the
  // size when the INTRA one is missing).
  double NormalizedFieldX(const TFullFrameStar& star) const;
  double NormalizedFieldY(const TFullFrameStar& star) const;
  // Replaces the selection by stars spread along the preselection line.
  void AutoSelectStarsForAnalysis();
  void ToggleStar(int starIndex);
  void ToggleCurrentStarFromGrid();
  // Index of the row-th solved star (from 1), -1 when there is none.
  int SolvedRowToStarIndex(int row) const;
  int CountSolvedStars() const;
  // The grey preview of a kind at that size, built once and cached.
  const QImage& CachedPreview(int kind, int width, int height);
  // True when the point of ImageField lies on the displayed image.
  bool DisplayToImage(int x, int y, double& imageX, double& imageY) const;

  // ---- CSV export, set keys, batch run ------------------------------------
  // Doubled double quotes; the cell quoted when it holds ';', '"', LF or CR.
  static QString CsvEscape(const QString& text);
  // The header and every row, ';' between cells, LF after each line, UTF-8.
  // Raises EOrvoError when the file cannot be written (an older file stays).
  static void WriteGridCsv(const QTableWidget* grid, const QString& fileName);
  void SaveGridToCsv(QTableWidget* grid, const QString& defaultName);
  // The six detection keys of a set file.
  void SetDetectionSettings(const QStringList& lines);
  void GetDetectionSettings(QStringList& lines) const;
  // Arms the one-shot batch run; the caller then runs exec().
  void StartBatch(const QString& intraPath, const QString& extraPath, const QStringList* settings);
  void BatchTimerTimer();

  // ---- Controls ----------------------------------------------------------
  QWidget* PanelTop = nullptr;
  QPushButton* btnClear = nullptr;
  QCheckBox* cbPhotometricCalibration = nullptr;
  QPushButton* btnLoadIntra = nullptr;
  QPushButton* btnLoadExtra = nullptr;
  QPushButton* btnDetect = nullptr;
  QPushButton* btnAnalyze = nullptr;
  TRadioGroup* rbModel = nullptr;
  QLabel* LabelInfo = nullptr;
  QLineEdit* edMaxStars = nullptr;
  QLabel* LabelInfo1 = nullptr;
  QLineEdit* edThreshold = nullptr;
  QLabel* LabelInfo3 = nullptr;
  QLineEdit* edMatchTolerance = nullptr;
  QLabel* LabelInfo2 = nullptr;
  QLineEdit* edSeparation = nullptr;
  QLabel* lblPreselectDirection = nullptr;
  QComboBox* cbPreselectDirection = nullptr;
  TImage* ImageMap = nullptr;

  QWidget* PanelBottom = nullptr;
  QLabel* LabelStatus = nullptr;
  QPushButton* btnClose = nullptr;

  QTabWidget* pgResults = nullptr;
  QWidget* TabSelection = nullptr;
  TImage* ImageField = nullptr;
  QTableWidget* StarGrid = nullptr;
  QWidget* TabResults = nullptr;
  TImage* ImageProfile = nullptr;
  QTableWidget* ResultsGrid = nullptr;
  QWidget* TabStarResults = nullptr;
  QSplitter* SplitterStarResultsMain = nullptr;
  QWidget* PanelStarResultsLeft = nullptr;
  QTableWidget* StarResultsGrid = nullptr;
  QWidget* PanelStarResultsRight = nullptr;
  QSplitter* SplitterStarResultsStats = nullptr;
  QWidget* PanelStarStats = nullptr;
  QLabel* LabelStarTitle = nullptr;
  QLabel* LabelStarRMS = nullptr;
  QLabel* LabelStarPV = nullptr;
  QLabel* LabelStarStrehl = nullptr;
  QLabel* LabelStarField = nullptr;
  QLabel* LabelStarMTF = nullptr;
  QSplitter* SplitterStarResultsImages = nullptr;
  QWidget* PanelStarImagesTop = nullptr;
  QLabel* LabelStarWavefront = nullptr;
  TImage* ImageStarWavefront = nullptr;
  QLabel* LabelStarInterferogram = nullptr;
  TImage* ImageStarInterferogram = nullptr;

  std::unique_ptr<TFileDialog> OpenDialogImage;
  std::unique_ptr<TFileDialog> SaveDialogExport;
  std::unique_ptr<TFileDialog> SaveImageDialog;
  TPopupMenu* pmImage = nullptr;
  QAction* miImageFit = nullptr;
  QAction* miImageSave = nullptr;
  QAction* miImageSaveFull = nullptr;

  // ---- State -------------------------------------------------------------
  std::unique_ptr<TImageZoomSet> ZoomSet;
  std::array<QImage, 3> Previews;                   // by TFullFramePreviewKind
  std::array<TFullFrameIntensityRange, 2> Ranges;  // INTRA, EXTRA
  TRoddierInstrument Instrument;
  double Obstruction = 0.0;  // fraction of the aperture
  std::int32_t DefocusSign = 1;
  TMultiFrameOptions Options;
  TDoubleImage IntraImage;
  TDoubleImage ExtraImage;
  QString IntraFileName;
  QString ExtraFileName;
  QString CalibrationNote;
  TFullFrameDetectionArray IntraDetections;
  TFullFrameDetectionArray ExtraDetections;
  TFullFrameStarArray Stars;
  TWavefrontResult AverageResult;
  TRoddierCalibration AverageCalibration;
  TFullFrameStatistics Statistics;
  bool HasResult = false;
  bool ShowExtra = false;
  std::int32_t CurrentStar = -1;
  std::int32_t StarImageSide = 0;  // side of the star images at the last layout
  QTimer* StarRedrawTimer = nullptr;  // owned as children of the window
  QTimer* ViewRedrawTimer = nullptr;
  double StarResultsLeftRatio = 0.5;  // left panel of the page Stars results / its available width
  int ViewRedraws = 0;                // redraws the view timer has done
  bool BatchMode = false;
  QString BatchError;
  QTimer* BatchTimer = nullptr;
  QString BatchIntraFileName;
  QString BatchExtraFileName;
  std::unique_ptr<QStringList> BatchSettings;
  // The FITS reader of LoadRawImage (the project's reader raises rather than
  // return false; tests hand in one that does).
  TFullFrameFitsReader FitsReader;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void BuildForm();
  void BuildTopPanel();
  void BuildPages();
  void BuildBottomPanel();
  void BuildDialogs();
  void HookEvents();
  // Status, event loop once, load, redraw and report of one button load.
  void LoadFromButton(bool extra);

  bool loading_ = false;  // the controls are being built
  bool topLayoutBusy_ = false;
  bool starStatsBusy_ = false;
  bool centred_ = false;
};
