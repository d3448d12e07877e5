/*
 * Builds and runs the dialog that takes one INTRA and one EXTRA picture of a star field, holds
 * their detected stars and results, and shows them on three tab pages. The constructor first
 * creates the widgets, then FormCreate fills, connects and lays them out, an order later steps
 * rely on because they use those widgets. A picture passes from file through an optional
 * calibration into IntraImage or ExtraImage, after which the field view and the star map are
 * redrawn. HasResult, ShowExtra and CurrentStar are the shared state that drawing and timers
 * consult. Panels without a Qt layout are placed by hand whenever the event filter reports a
 * resize, and costly redraws wait for timers that each further resize restarts.
 */
#include "FullFrameFormUnit.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "OrvoCocoaFix.h"
#include "OrvoError.h"
#include "OrvoFormFit.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "OrvoZoom.h"
#include "RasterImage16.h"
#include "ResultsUnitDraw.h"

namespace {

// Scales a design length to the screen. Lengths and gaps pass through here before they meet a
// widget, while values read back with width() or height() are already scaled and must not be
// scaled again.
int S(int n) { return ScalePx(n); }

// QString::fromStdString and toStdString both work in UTF-8, so a path or message with accented
// letters survives the trip in either direction.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U8(const QString& text) { return text.toStdString(); }
QString FileNameOnly(const QString& path) { return Q(ExtractFileName(U8(path))); }

// Design lengths (96-dpi pixels).
constexpr int kPanelTopHeight = 115;
constexpr int kPanelBottomHeight = 44;
constexpr int kButtonWidth = 130;
constexpr int kEditWidth = 64;
constexpr int kComboWidth = 130;
constexpr int kModelWidth = 120;
constexpr int kImageMapWidth = 160;
constexpr int kImageMapHeight = 112;
constexpr int kStarGridWidth = 520;
constexpr int kStarResultsLeftWidth = 620;
constexpr int kDefaultColumnWidth = 64;

const char* const kCaption = "FullFrame - field star analysis";
const char* const kStartStatus = "Load a full-frame INTRA and EXTRA image.";
const char* const kClearedStatus = "Cleared. Load a full-frame INTRA and EXTRA image.";
const char* const kRunDetectAgain = ". Run \"Detect and match\" again.";
const char* const kImageFilter =
    "Supported images|*.fit;*.fits;*.fts;*.bmp;*.png;*.jpg;*.jpeg;*.tif;*.tiff|All files|*.*";
const char* const kExportFilter =
    "CSV files|*.csv|PNG image|*.png|Bitmap image|*.bmp|JPEG image|*.jpg;*.jpeg|TIFF image|*.tif;*.tiff|All "
    "files|*.*";
const char* const kCsvHint = "Right click to save table as CSV";

// The label is sized at once because most labels here belong to panels without a Qt layout, where
// the placing code reads width() and height() directly.
QLabel* NewLabel(QWidget* parent, const char* name, const QString& caption) {
  auto* label = Named(new QLabel(caption, parent), name);
  label->adjustSize();
  return label;
}

QLineEdit* NewEdit(QWidget* parent, const char* name, const QString& text) {
  auto* edit = Named(new QLineEdit(text, parent), name);
  edit->resize(S(kEditWidth), edit->sizeHint().height());
  return edit;
}

// The design width is a minimum: a caption that needs more, for instance under a larger font,
// widens the button. Auto-default is switched off because a QDialog would otherwise let Enter,
// typed in one of the edit fields, press a button.
QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption) {
  auto* button = Named(new QPushButton(caption, parent), name);
  button->setAutoDefault(false);
  button->resize(std::max(S(kButtonWidth), button->sizeHint().width()), button->sizeHint().height());
  return button;
}

// Read-only table in which a click selects one whole row. The row header is hidden and the last
// column is not stretched, so column widths stay under the control of the user and of code such as
// ResultsGridResize.
QTableWidget* NewGrid(QWidget* parent, const char* name) {
  auto* grid = Named(new QTableWidget(parent), name);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid->verticalHeader()->hide();  // no fixed column
  grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid->horizontalHeader()->setStretchLastSection(false);
  grid->horizontalHeader()->setDefaultSectionSize(S(kDefaultColumnWidth));
  grid->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  return grid;
}

TImage* NewImage(QWidget* parent, const char* name) { return Named(new TImage(parent), name); }

// Fixes the height by setting minimum and maximum together. Each part is skipped when it already
// holds, so a repeated call with the same height causes no new layout pass or resize event.
void SetControlHeight(QWidget* control, int height) {
  if (control->minimumHeight() != height || control->maximumHeight() != height) control->setFixedHeight(height);
  if (control->height() != height) control->resize(control->width(), height);
}

// A grid of Rows rows counting the header row, the data rows emptied.
void SetGridRows(QTableWidget* grid, int columns, int rows) {
  // The header is not a data row in a QTableWidget, so it is subtracted: rows = 2 leaves one data
  // row, and 1 or 0 leaves none.
  grid->setColumnCount(columns);
  grid->setRowCount(std::max(rows - 1, 0));
}

// takeItem removes the cell's item from the table and hands its ownership to the caller, hence the
// delete; a cell without an item yields null, which delete accepts. The row itself stays, and a
// row outside the table is ignored.
void EmptyGridRow(QTableWidget* grid, int row) {
  if (row < 0 || row >= grid->rowCount()) return;
  for (int c = 0; c < grid->columnCount(); ++c) delete grid->takeItem(row, c);
}

// Uses the application's override cursor as the sign that a long run is in progress.
// ViewRedrawTimerTimer relies on this, so such a run has to show the wait cursor for as long as
// redraws must be held back.
bool WaitCursorShown() {
  const QCursor* cursor = QApplication::overrideCursor();
  return cursor && cursor->shape() == Qt::WaitCursor;
}

QString ExceptionText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TFullFrameForm::TFullFrameForm(QWidget* owner, const TRoddierInstrument& instrument, std::int32_t defocusSign,
                               const TMultiFrameOptions& options, double obstruction)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint),
      FitsReader(LoadFitsImage) {
  // The widgets must exist before anything else here: the next lines set rbModel, and FormCreate
  // works on nearly every control. FormCreate comes last so that it finds the instrument and
  // options already stored.
  BuildForm();
  Instrument = instrument;
  Obstruction = obstruction;
  DefocusSign = defocusSign;
  Options = options;
  // The index follows the order of the captions given in BuildTopPanel: 0 is SOR and 1 is DM. A
  // model other than mfmDiffraction selects SOR.
  rbModel->SetItemIndex(Options.Model == mfmDiffraction ? 1 : 0);
  FormCreate();
}

std::unique_ptr<TFullFrameForm> TFullFrameForm::CreateConfigured(QWidget* owner, const TRoddierInstrument& instrument,
                                                                 std::int32_t defocusSign,
                                                                 const TMultiFrameOptions& options,
                                                                 double obstruction) {
  return std::make_unique<TFullFrameForm>(owner, instrument, defocusSign, options, obstruction);
}

// FormDestroy runs while the child widgets are still alive, since QWidget deletes its children
// only after this class's own members are gone. The zoom set therefore goes before the images it
// was given.
TFullFrameForm::~TFullFrameForm() { FormDestroy(); }

// Creates the three horizontal bands of the window. Only the pages get a stretch factor, so
// additional window height goes to them while the top and bottom panels keep the heights set by
// their own code.
void TFullFrameForm::BuildForm() {
  TBusyFlag loading(loading_);
  setObjectName(QStringLiteral("FullFrameForm"));
  setWindowTitle(QLatin1String(kCaption));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  BuildTopPanel();
  BuildPages();
  BuildBottomPanel();
  column->addWidget(PanelTop);
  column->addWidget(pgResults, 1);
  column->addWidget(PanelBottom);
  BuildDialogs();
  setMinimumSize(kFullFrameFormMinWidth, kFullFrameFormMinHeight);
  resize(S(kFullFrameFormDesignWidth), S(kFullFrameFormDesignHeight));
}

// Creates the controls of the top panel without positions. They have no Qt layout; LayoutTopPanel
// places them from the sizes given here, so a control added here also needs a place there.
void TFullFrameForm::BuildTopPanel() {
  PanelTop = Named(new QWidget(this), "PanelTop");
  SetControlHeight(PanelTop, S(kPanelTopHeight));
  QWidget* p = PanelTop;

  btnClear = NewButton(p, "btnClear", QStringLiteral("CLEAR IMG ..."));
  btnLoadIntra = NewButton(p, "btnLoadIntra", QStringLiteral("Load INTRA..."));
  btnLoadExtra = NewButton(p, "btnLoadExtra", QStringLiteral("Load EXTRA..."));
  btnDetect = NewButton(p, "btnDetect", QStringLiteral("Detect and match"));
  btnAnalyze = NewButton(p, "btnAnalyze", QStringLiteral("Analyze selected"));
  cbPhotometricCalibration = Named(new QCheckBox(QStringLiteral("Photometric calibration"), p),
                                   "cbPhotometricCalibration");
  cbPhotometricCalibration->adjustSize();

  rbModel = Named(new TRadioGroup(QStringLiteral("Model"), {QStringLiteral("SOR"), QStringLiteral("DM")}, p),
                  "rbModel");
  rbModel->SetColumns(2);
  rbModel->SetItemIndex(0);
  rbModel->resize(std::max(S(kModelWidth), rbModel->sizeHint().width()), rbModel->sizeHint().height());

  LabelInfo = NewLabel(p, "LabelInfo", QStringLiteral("Number of stars: "));
  edMaxStars = NewEdit(p, "edMaxStars", QStringLiteral("10"));
  LabelInfo1 = NewLabel(p, "LabelInfo1", QStringLiteral("Threshold sigma:  "));
  edThreshold = NewEdit(p, "edThreshold", QStringLiteral("5.0"));
  LabelInfo3 = NewLabel(p, "LabelInfo3", QStringLiteral("Match tol. px:"));
  edMatchTolerance = NewEdit(p, "edMatchTolerance", QStringLiteral("35"));
  LabelInfo2 = NewLabel(p, "LabelInfo2", QStringLiteral("Min star separation:"));
  edSeparation = NewEdit(p, "edSeparation", QStringLiteral("1.35"));
  // A buddy ties the label to its field, so a shortcut in the label text would move the focus
  // there and accessibility tools can name the field.
  LabelInfo->setBuddy(edMaxStars);
  LabelInfo1->setBuddy(edThreshold);
  LabelInfo3->setBuddy(edMatchTolerance);
  LabelInfo2->setBuddy(edSeparation);

  lblPreselectDirection = NewLabel(p, "lblPreselectDirection", QStringLiteral("Preselect direction:"));
  cbPreselectDirection = Named(new QComboBox(p), "cbPreselectDirection");
  cbPreselectDirection->addItems({QStringLiteral("Horizontal"), QStringLiteral("Vertical"),
                                  QStringLiteral("Diagonal (\\)"), QStringLiteral("Diagonal (/)")});
  cbPreselectDirection->setCurrentIndex(0);
  // The combo box is made wide enough for its longest entry plus 40 design pixels beside the text.
  // If the widest entry measures 100 pixels at scale 1, the box gets max(130, 140) = 140.
  int widest = 0;
  for (int i = 0; i < cbPreselectDirection->count(); ++i)
    widest = std::max(widest, TextSize(cbPreselectDirection, cbPreselectDirection->itemText(i), 0).width());
  cbPreselectDirection->resize(std::max(S(kComboWidth), widest + S(40)), cbPreselectDirection->sizeHint().height());
  lblPreselectDirection->setBuddy(cbPreselectDirection);

  ImageMap = NewImage(p, "ImageMap");
  ImageMap->resize(S(kImageMapWidth), S(kImageMapHeight));
  ImageMap->SetProportional(true);
  ImageMap->SetCenter(true);
  ImageMap->SetStretch(true);
}

// Creates the pages and their contents. Widgets made without a parent are adopted by the tab
// widget or splitter they are added to, which then also deletes them.
void TFullFrameForm::BuildPages() {
  pgResults = Named(new QTabWidget(this), "pgResults");

  // Selection: the field view and the star table at its right.
  TabSelection = Named(new QWidget, "TabSelection");
  pgResults->addTab(TabSelection, QStringLiteral("Selection"));
  auto* selection = new QHBoxLayout(TabSelection);
  selection->setContentsMargins(0, 0, 0, 0);
  selection->setSpacing(0);
  ImageField = NewImage(TabSelection, "ImageField");
  StarGrid = NewGrid(TabSelection, "StarGrid");
  // With the table's width fixed, the field view, the one item with a stretch factor, takes up the
  // rest of the page.
  StarGrid->setFixedWidth(S(kStarGridWidth));
  selection->addWidget(ImageField, 1);
  selection->addWidget(StarGrid);

  // Field results: the MTF profile above the result table.
  TabResults = Named(new QWidget, "TabResults");
  pgResults->addTab(TabResults, QStringLiteral("Field results"));
  auto* results = new QVBoxLayout(TabResults);
  results->setContentsMargins(0, 0, 0, 0);
  results->setSpacing(0);
  ImageProfile = NewImage(TabResults, "ImageProfile");
  ResultsGrid = NewGrid(TabResults, "ResultsGrid");
  // The profile has no stretch factor; LayoutResultsPages fixes its height from the page height,
  // and the table below receives what remains.
  results->addWidget(ImageProfile);
  results->addWidget(ResultsGrid, 1);

  // Stars results: the table, a splitter, the star's figures over its two
  // pictures.
  TabStarResults = Named(new QWidget, "TabStarResults");
  pgResults->addTab(TabStarResults, QStringLiteral("Stars results"));
  auto* stars = new QHBoxLayout(TabStarResults);
  stars->setContentsMargins(0, 0, 0, 0);
  stars->setSpacing(0);
  SplitterStarResultsMain = Named(new QSplitter(Qt::Horizontal, TabStarResults), "SplitterStarResultsMain");
  // Neither side can be dragged shut, so the table and the star's figures both stay reachable.
  SplitterStarResultsMain->setChildrenCollapsible(false);
  stars->addWidget(SplitterStarResultsMain);
  PanelStarResultsLeft = Named(new QWidget, "PanelStarResultsLeft");
  auto* left = new QVBoxLayout(PanelStarResultsLeft);
  left->setContentsMargins(0, 0, 0, 0);
  StarResultsGrid = NewGrid(PanelStarResultsLeft, "StarResultsGrid");
  left->addWidget(StarResultsGrid);
  PanelStarResultsRight = Named(new QWidget, "PanelStarResultsRight");
  SplitterStarResultsMain->addWidget(PanelStarResultsLeft);
  SplitterStarResultsMain->addWidget(PanelStarResultsRight);
  SplitterStarResultsMain->setStretchFactor(1, 1);
  // This width matters before the window is shown: FormCreate reads it to work out the first value
  // of StarResultsLeftRatio.
  PanelStarResultsLeft->resize(S(kStarResultsLeftWidth), PanelStarResultsLeft->height());

  auto* right = new QVBoxLayout(PanelStarResultsRight);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(0);
  SplitterStarResultsStats = Named(new QSplitter(Qt::Vertical, PanelStarResultsRight), "SplitterStarResultsStats");
  SplitterStarResultsStats->setChildrenCollapsible(false);
  right->addWidget(SplitterStarResultsStats);
  SplitterStarResultsImages = Named(new QSplitter(Qt::Vertical, PanelStarResultsRight), "SplitterStarResultsImages");

  PanelStarStats = Named(new QWidget, "PanelStarStats");
  QWidget* s = PanelStarStats;
  LabelStarTitle = NewLabel(s, "LabelStarTitle", QStringLiteral("Selected field star: none"));
  QFont bold = LabelStarTitle->font();
  // Bold text is wider, so the label needs a second adjustSize after the font change; the first
  // one in NewLabel measured the normal font.
  bold.setBold(true);
  LabelStarTitle->setFont(bold);
  LabelStarTitle->adjustSize();
  LabelStarRMS = NewLabel(s, "LabelStarRMS", QStringLiteral("RMS of displayed modes:"));
  LabelStarPV = NewLabel(s, "LabelStarPV", QStringLiteral("PV of displayed modes:"));
  LabelStarStrehl = NewLabel(s, "LabelStarStrehl", QStringLiteral("Strehl ratio (SR):"));
  LabelStarField = NewLabel(s, "LabelStarField", QStringLiteral("Field position:"));
  LabelStarMTF = NewLabel(s, "LabelStarMTF", QStringLiteral("MTF:"));

  PanelStarImagesTop = Named(new QWidget, "PanelStarImagesTop");
  QWidget* i = PanelStarImagesTop;
  LabelStarWavefront = NewLabel(i, "LabelStarWavefront", QStringLiteral("Wavefront"));
  ImageStarWavefront = NewImage(i, "ImageStarWavefront");
  LabelStarInterferogram = NewLabel(i, "LabelStarInterferogram", QStringLiteral("Interferogram"));
  ImageStarInterferogram = NewImage(i, "ImageStarInterferogram");
  SplitterStarResultsStats->addWidget(PanelStarStats);
  SplitterStarResultsStats->addWidget(PanelStarImagesTop);
  SplitterStarResultsStats->setStretchFactor(1, 1);
}

void TFullFrameForm::BuildBottomPanel() {
  PanelBottom = Named(new QWidget(this), "PanelBottom");
  SetControlHeight(PanelBottom, S(kPanelBottomHeight));
  LabelStatus = Named(new QLabel(PanelBottom), "LabelStatus");
  btnClose = Named(new QPushButton(QStringLiteral("Close"), PanelBottom), "btnClose");
  btnClose->setAutoDefault(false);
  btnClose->resize(std::max(S(90), btnClose->sizeHint().width()), btnClose->sizeHint().height());
}

// Prepares the file dialogs and the picture menu once, so they are reused each time. The menu's
// actions have no handlers here: FormCreate passes them, together with SaveImageDialog, to the
// zoom set.
void TFullFrameForm::BuildDialogs() {
  OpenDialogImage = std::make_unique<TFileDialog>(TFileDialogKind::fdOpen);
  OpenDialogImage->Filter = QLatin1String(kImageFilter);
  SaveDialogExport = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  SaveDialogExport->Filter = QLatin1String(kExportFilter);
  SaveDialogExport->DefaultExt = QStringLiteral(".csv");
  SaveDialogExport->OverwritePrompt = true;
  SaveDialogExport->PathMustExist = true;
  SaveImageDialog = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  SaveImageDialog->Title = QStringLiteral("Save picture");
  SaveImageDialog->Filter = QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg");
  SaveImageDialog->DefaultExt = QStringLiteral(".png");
  SaveImageDialog->OverwritePrompt = true;
  pmImage = Named(new TPopupMenu(this), "pmImage");
  miImageFit = Named(pmImage->addAction(QStringLiteral("Whole picture")), "miImageFit");
  miImageSave = Named(pmImage->addAction(QStringLiteral("Save picture as shown...")), "miImageSave");
  miImageSaveFull = Named(pmImage->addAction(QStringLiteral("Save the whole picture...")), "miImageSaveFull");
}

// Brings the finished widgets to their starting state. The order counts: values are set before
// signals are connected, so the first fill sets off no handlers, and hand layouts run last, when
// the labels have their starting texts.
void TFullFrameForm::FormCreate() {
  // 1. The calibration box.
  InitCalibrationCheckBox(cbPhotometricCalibration);
  cbPhotometricCalibration->adjustSize();
  // Connected after the box has received its initial state, so that setting it does not count as a
  // user's click and start a reload.
  connect(cbPhotometricCalibration, &QCheckBox::toggled, this, [this] { cbPhotometricCalibrationClick(); });

  // 2. The zoom set; the field view does not zoom, its clicks pick stars.
  ZoomSet = std::make_unique<TImageZoomSet>();
  // One menu and one save dialog serve all four zoomable pictures. SaveImageDialog remains owned
  // by the form, and the zoom set merely receives its address.
  ZoomSet->SetMenu(pmImage, miImageFit, miImageSave, miImageSaveFull, SaveImageDialog.get());
  for (TImage* image : {ImageMap, ImageProfile, ImageStarWavefront, ImageStarInterferogram})
    ZoomSet->AddAuto(image, 8, true);
  // The zoom set asks the form for a base name and reports back a text, which ZoomSaved puts on
  // the status line. Both lambdas hold this, which is valid because FormDestroy drops the zoom set
  // before the form is gone.
  ZoomSet->OnBaseName = [this] { return ZoomBaseName(); };
  ZoomSet->OnSaved = [this](const QString& text) { ZoomSaved(text); };
  // These two pictures are not stretched to their controls, so a change of control size calls for
  // a new drawing. LayoutStarImages starts the timer for that.
  for (TImage* image : {ImageStarWavefront, ImageStarInterferogram}) image->SetStretch(false);

  // 3. The result grids save themselves on a right click.
  for (QTableWidget* grid : {ResultsGrid, StarResultsGrid}) SetControlHint(grid, QLatin1String(kCsvHint));
  SetControlHint(StarGrid, QStringLiteral("Enter or double click: select / deselect the star for the analysis"));

  // 4.
  HasResult = false;
  // ShowExtra tells which of the two images the field view presents; false stands for INTRA.
  ShowExtra = false;
  // -1 means that no star is chosen. The redraw timer and LayoutStarImages test for it before they
  // ask for any star picture.
  CurrentStar = -1;

  // 5. Dialogs.
  OpenDialogImage->Filter = Q(CaseInsensitiveFilter(U8(OpenDialogImage->Filter)));

  // 6. Grids, each with its header and one data row.
  SetGridRows(StarGrid, 12, 2);
  SetGridRows(ResultsGrid, 12, 2);
  SetGridRows(StarResultsGrid, 10, 2);

  // 7.
  RefreshGrid();
  // With no star chosen and no images loaded, these calls give the views their empty look.
  ClearStarDetail();
  DrawStarMap();
  SetStatus(QLatin1String(kStartStatus));
  ApplyHints();

  // 8. The star images fill the right panel below the figures.
  StarRedrawTimer = Named(new QTimer(this), "StarRedrawTimer");
  // The timer is not single-shot, so its handler stops it first; otherwise the drawing would
  // repeat at every interval.
  StarRedrawTimer->setInterval(kFullFrameRedrawMs);
  connect(StarRedrawTimer, &QTimer::timeout, this, [this] { StarRedrawTimerTimer(); });
  SplitterStarResultsImages->hide();

  // 9. The page has no geometry before the window is first shown; the
  // window's design width stands for it.
  HookEvents();
  // The ratio is the left panel's share of the width without the splitter handle: 620 of 1240
  // available pixels give 0.5. Later layouts multiply it by the current width, so the split keeps
  // its proportion as the window grows or shrinks.
  const int available = width() - SplitterStarResultsMain->handleWidth();
  StarResultsLeftRatio = available > 0 ? static_cast<double>(PanelStarResultsLeft->width()) / available
                                       : static_cast<double>(PanelStarResultsLeft->width());

  // 10.
  ViewRedrawTimer = Named(new QTimer(this), "ViewRedrawTimer");
  ViewRedrawTimer->setInterval(kFullFrameRedrawMs);
  connect(ViewRedrawTimer, &QTimer::timeout, this, [this] { ViewRedrawTimerTimer(); });

  // 11.
  LayoutTopPanel();
  // Resize events arrive only once the geometry changes, so each hand-placed panel is laid out
  // once here to start from.
  LayoutBottomPanel();
  LayoutStarStats();
  LayoutStarImages();
  OrvoSplittersToBack(this);
}

// Connects the controls to their handlers and installs the event filter. It runs after the grids
// have been filled, so their first changes of current cell reach no handler, and after the star
// redraw timer exists.
void TFullFrameForm::HookEvents() {
  connect(btnClear, &QPushButton::clicked, this, [this] { btnClearClick(); });
  connect(btnLoadIntra, &QPushButton::clicked, this, [this] { btnLoadIntraClick(); });
  connect(btnLoadExtra, &QPushButton::clicked, this, [this] { btnLoadExtraClick(); });
  connect(btnDetect, &QPushButton::clicked, this, [this] { btnDetectClick(); });
  connect(btnAnalyze, &QPushButton::clicked, this, [this] { btnAnalyzeClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
  // This signal also fires when code changes the index, not just when the user does.
  connect(cbPreselectDirection, &QComboBox::currentIndexChanged, this, [this] { cbPreselectDirectionChange(); });
  connect(SplitterStarResultsMain, &QSplitter::splitterMoved, this, [this] { SplitterStarResultsMoved(); });
  connect(StarGrid, &QTableWidget::cellDoubleClicked, this, [this] { StarGridDblClick(); });
  // Qt reports the new and the previous cell; the lambda takes the new one. Row and column are -1
  // when the table loses its current cell, for example when its rows are removed, so the handlers
  // have to expect that.
  connect(StarGrid, &QTableWidget::currentCellChanged, this,
          [this](int row, int column) { StarGridSelectCell(row, column); });
  connect(ResultsGrid, &QTableWidget::currentCellChanged, this,
          [this](int row, int column) { ResultsGridSelectCell(row, column); });
  connect(StarResultsGrid, &QTableWidget::currentCellChanged, this,
          [this](int row, int column) { StarResultsGridSelectCell(row, column); });
  ImageField->OnMouseDown = [this](Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
    ImageFieldMouseDown(button, shift, x, y);
  };
  ImageField->OnResize = [this] { ViewImageResize(); };
  ImageProfile->OnResize = [this] { ViewImageResize(); };
  for (QWidget* control : {PanelTop, PanelBottom, PanelStarStats, PanelStarImagesTop, TabResults, TabStarResults})
    control->installEventFilter(this);
  // In a Qt table mouse presses go to the viewport, a child widget, and not to the table. A filter
  // on the table alone would miss them, and the positions received this way are relative to the
  // cell area.
  for (QTableWidget* grid : {StarGrid, ResultsGrid, StarResultsGrid}) grid->viewport()->installEventFilter(this);
  // Key presses, unlike mouse presses, go to the table itself, so the star table carries a second
  // filter.
  StarGrid->installEventFilter(this);
}

// Releases the zoom set, the batch settings and the cached previews. Calling it twice does no
// harm, since each step merely empties what may already be empty.
void TFullFrameForm::FormDestroy() {
  ZoomSet.reset();
  BatchSettings.reset();
  for (QImage& preview : Previews) preview = QImage();
}

void TFullFrameForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnFirstShow(this, centred_);
}

// Central dispatch for the watched widgets: resizes go to the matching layout method, presses and
// keys to the matching table handler. Except for a star table key that was handled, the event
// continues on its normal way, so a press still selects its row after the handler has run.
bool TFullFrameForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == PanelTop)
      LayoutTopPanel();
    else if (watched == PanelBottom)
      LayoutBottomPanel();
    else if (watched == PanelStarStats)
      LayoutStarStats();
    else if (watched == PanelStarImagesTop)
      LayoutStarImages();
    else if (watched == TabResults || watched == TabStarResults)
      LayoutResultsPages();
    else if (watched == ResultsGrid->viewport())
      ResultsGridResize();
  } else if (event->type() == QEvent::MouseButtonPress) {
    // The cast relies on the type test above: Qt delivers MouseButtonPress as a QMouseEvent. The
    // position has fractions and is rounded to whole pixels.
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint at = mouse->position().toPoint();
    if (watched == StarGrid->viewport())
      StarGridMouseDown(mouse->button(), mouse->modifiers(), at.x(), at.y());
    else if (watched == ResultsGrid->viewport())
      ResultsGridMouseDown(mouse->button(), mouse->modifiers(), at.x(), at.y());
    else if (watched == StarResultsGrid->viewport())
      StarResultsGridMouseDown(mouse->button(), mouse->modifiers(), at.x(), at.y());
  } else if (event->type() == QEvent::KeyPress && watched == StarGrid) {
    // Returning true ends the event here, so the table does not act on a key that StarGridKeyDown
    // has already used. Other keys keep their usual effect, such as moving the current row.
    if (StarGridKeyDown(static_cast<QKeyEvent*>(event)->key())) return true;
  }
  return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Status, hints, problems

void TFullFrameForm::SetStatus(const QString& text) { LabelStatus->setText(text); }

QString TFullFrameForm::StatusText() const { return LabelStatus->text(); }

void TFullFrameForm::ZoomSaved(const QString& text) { SetStatus(text); }

// Reports a problem in the way the mode allows. Interactively it opens a message box and waits; in
// batch mode nothing may block, so the text goes to BatchError and the message type is dropped.
void TFullFrameForm::Problem(const QString& caption, const QString& text, TMsgDlgType type) {
  if (!BatchMode) {
    OrvoMessageDlg(caption, text, type, mbOK, this);
    return;
  }
  // The first problem is kept and later ones are ignored, since they are often consequences of it.
  // Caption "Load error" and text "no data" are stored as "Load error: no data".
  if (BatchError.isEmpty()) BatchError = caption + QStringLiteral(": ") + text;
}

// Sets texts only. Limits and defaults quoted in them are not enforced here, so a change of a
// limit elsewhere must be repeated in the wording.
void TFullFrameForm::ApplyHints() {
  SetControlHint(edMaxStars,
                 QStringLiteral("Number of field stars selected automatically for the analysis along the "
                                "preselection direction (stars can be added or removed by hand in the table or in "
                                "the image)."));
  SetControlHint(edThreshold,
                 QStringLiteral("Detection threshold of the defocused star discs: background + this number of noise "
                                "sigmas (at least 2; default 5). A lower value finds fainter stars, but also noise."));
  SetControlHint(edMatchTolerance,
                 QStringLiteral("Largest distance [px] between a star in the INTRA image and its partner in the "
                                "EXTRA image after the common shift is removed (default 35)."));
  SetControlHint(edSeparation, QStringLiteral("Stars closer than this factor x (sum of both disc radii) are rejected "
                                              "as overlapping (at least 1; default 1.35)."));
  SetControlHint(cbPreselectDirection,
                 QStringLiteral("Line across the field along which the stars are preselected (horizontal, vertical "
                                "or diagonal). Changing it replaces the current star selection."));
  SetControlHint(rbModel,
                 QStringLiteral("Reconstruction model of each star pair: SOR (fast) or DM (diffraction model, "
                                "slower)."));
  SetControlHint(btnClear, QStringLiteral("Clear the images, stars and results and prepare a new analysis."));
  SetControlHint(ImageField, QStringLiteral("Right click: switch between INTRA and EXTRA.\n"
                                            "Shift + right click: save the image."));
  SetControlHint(ImageMap, QStringLiteral("Map of the detected stars. Right click to save the image."));
}

// Reads an edit field without ever raising an error: spaces around the number are removed, and a
// text that is no number, or one that gives infinity or NaN, yields defaultValue. The range is
// left to the caller.
double TFullFrameForm::ReadFloat(const QString& text, double defaultValue) {
  double value = 0.0;
  // An overflowing text (1e999) is no usable value either.
  if (!TryStrToFloat(Trim(U8(text)), value, true) || !std::isfinite(value)) return defaultValue;
  return value;
}

// Integer counterpart of ReadFloat: a text that cannot be converted yields defaultValue, and no
// range is checked.
int TFullFrameForm::ReadInt(const QString& text, int defaultValue) {
  int value = 0;
  return TryStrToInt(Trim(U8(text)), value) ? value : defaultValue;
}

// ---------------------------------------------------------------------------
// Images

void TFullFrameForm::InvalidatePreviews() {
  // Previews and intensity ranges belong to the loaded images, so every path that replaces an
  // image calls this; otherwise the field view could go on using the old picture's data.
  for (QImage& preview : Previews) preview = QImage();
  for (TFullFrameIntensityRange& range : Ranges) range = TFullFrameIntensityRange{};
}

// Picks the reader by file type: FITS files go to FitsReader, others first to the 16-bit raster
// reader and, if that declines, to the general picture loader. A FITS file that cannot be read
// throws and is not tried as another format.
void TFullFrameForm::LoadRawImage(const QString& fileName, TDoubleImage& image, TFitsHeader& header) {
  // Only the FITS branch fills the header. For other formats it stays at its defaults, and
  // LoadImage then passes the default exposure to the calibration.
  header = TFitsHeader{};
  const std::string path = U8(fileName);
  if (IsFitsFile(path)) {
    // Reading goes into a local image that is moved out on success, so a failed attempt leaves the
    // caller's image as it was.
    TDoubleImage loaded;
    if (!FitsReader || !FitsReader(path, loaded, header)) throw EOrvoError("FITS load failed.");
    image = std::move(loaded);
    return;
  }
  std::string info;
  TDoubleImage loaded;
  if (TryLoadRasterImage16(path, loaded, info)) {
    image = std::move(loaded);
    return;
  }
  image = LoadPictureLuminance(fileName);
}

// Loads and calibrates in a local image and hands over the result at the end. If reading or
// calibration throws, both the target and CalibrationNote keep their old values. The note covers
// the latest load only, so a caller that loads two files must copy it in between.
void TFullFrameForm::LoadImage(const QString& fileName, TDoubleImage& image) {
  TFitsHeader header;
  TDoubleImage loaded;
  LoadRawImage(fileName, loaded, header);
  const std::string note = CalibrateMonoImage(loaded, header.Exposure, cbPhotometricCalibration->isChecked());
  image = std::move(loaded);
  CalibrationNote = Q(note);
}

// Loads a pair without dialogs. An exception from either load passes to the caller and the steps
// after it do not run. Each file name is stored after its own load, and the field view returns to
// INTRA with the old stars dropped.
void TFullFrameForm::LoadFiles(const QString& intraPath, const QString& extraPath) {
  InvalidatePreviews();
  LoadImage(intraPath, IntraImage);
  IntraFileName = intraPath;
  LoadImage(extraPath, ExtraImage);
  ExtraFileName = extraPath;
  HasResult = false;
  Stars.clear();
  ShowExtra = false;
  DrawField();
  DrawStarMap();
  SetStatus(QStringLiteral("Loaded from the set: ") + FileNameOnly(intraPath) + QStringLiteral(", ") +
            FileNameOnly(extraPath));
}

void TFullFrameForm::btnLoadIntraClick() { LoadFromButton(false); }

void TFullFrameForm::btnLoadExtraClick() { LoadFromButton(true); }

// Shared path of both load buttons; extra selects the title, the slot and the file name to set.
// Cancelling the dialog returns before anything has changed.
void TFullFrameForm::LoadFromButton(bool extra) {
  const QString side = extra ? QStringLiteral("EXTRA") : QStringLiteral("INTRA");
  OpenDialogImage->Title = QStringLiteral("Load full-frame ") + side + QStringLiteral(" image");
  if (!OpenDialogImage->Execute(this)) return;
  const QString fileName = OpenDialogImage->FileName;
  SetStatus(QStringLiteral("Loading ") + side + QStringLiteral(" file..."));
  // Lets Qt paint the "Loading" text now, because the load that follows blocks the event loop
  // until it is done.
  QCoreApplication::processEvents();
  InvalidatePreviews();
  // A reference, so that emptying and loading act directly on the member chosen by extra.
  TDoubleImage& image = extra ? ExtraImage : IntraImage;
  image = TDoubleImage();  // a failed load leaves the slot empty
  try {
    LoadImage(fileName, image);
  } catch (const std::exception& e) {
    // The emptied slot must not stay on screen as if it were loaded.
    DrawField();
    DrawStarMap();
    OrvoMessageDlg(QStringLiteral("Load error"), ExceptionText(e), TMsgDlgType::mtError, mbOK, this);
    return;
  }
  (extra ? ExtraFileName : IntraFileName) = fileName;
  // The view switches to the side just loaded, so the user sees the new picture.
  ShowExtra = extra;
  DrawField();
  DrawStarMap();
  // Gives, for instance, "INTRA loaded: field.fit", followed by a comma and the calibration note
  // when there is one.
  QString status = side + QStringLiteral(" loaded: ") + FileNameOnly(fileName);
  if (!CalibrationNote.isEmpty()) status += QStringLiteral(", ") + CalibrationNote;
  SetStatus(status);
}

void TFullFrameForm::btnClearClick() {
  // A disabled button sends no click, so this test concerns direct calls, such as the one in
  // ReloadImagesForCalibration.
  if (!btnClear->isEnabled()) return;
  HasResult = false;
  ShowExtra = false;
  // Resetting this also disarms a star redraw that is still waiting: the timer handler finds -1
  // and draws nothing.
  CurrentStar = -1;
  AverageResult = TWavefrontResult{};
  AverageCalibration = TRoddierCalibration{};
  Statistics = TFullFrameStatistics{};
  Stars.clear();
  IntraDetections.clear();
  ExtraDetections.clear();
  IntraImage = TDoubleImage();
  ExtraImage = TDoubleImage();
  IntraFileName.clear();
  ExtraFileName.clear();
  InvalidatePreviews();
  for (QTableWidget* grid : {StarGrid, ResultsGrid, StarResultsGrid}) {
    // Each table shrinks to its header and one data row, which is then emptied, the same shape
    // FormCreate gives it. The column count is passed back unchanged.
    SetGridRows(grid, grid->columnCount(), 2);
    EmptyGridRow(grid, 0);
  }
  ClearStarDetail();
  for (TImage* image : {ImageField, ImageProfile, ImageMap}) image->ClearPicture();
  pgResults->setCurrentWidget(TabSelection);
  SetStatus(QLatin1String(kClearedStatus));
}

// CalibrationCheckBoxClicked decides whether the change counts. If it does, files already loaded
// are read again, since calibration is applied during loading and cannot be switched on or off in
// the stored pixels.
void TFullFrameForm::cbPhotometricCalibrationClick() {
  if (!CalibrationCheckBoxClicked(cbPhotometricCalibration)) return;
  if (!IntraFileName.isEmpty() || !ExtraFileName.isEmpty()) ReloadImagesForCalibration();
}

// Reloads whichever files are loaded under the current calibration setting. Both go into local
// images first, so a final failure leaves the form's images, stars and results untouched. A
// failure with calibration on switches it off and starts over; a failure with it off reports the
// error and gives up.
void TFullFrameForm::ReloadImagesForCalibration() {
  if (IntraFileName.isEmpty() && ExtraFileName.isEmpty()) return;
  TDoubleImage intra, extra;
  QString intraNote, extraNote;
  for (;;) {
    // Remembers which file is being read, so that the message can name the one that failed.
    QString current;
    try {
      // Declared inside the try block so that it is destroyed before the catch block opens its
      // message box.
      TScopedWaitCursor wait;
      // Each round starts empty. Otherwise an INTRA image calibrated in the first round could stay
      // beside an EXTRA image that was reloaded uncalibrated.
      intra = TDoubleImage();
      extra = TDoubleImage();
      intraNote.clear();
      extraNote.clear();
      if (!IntraFileName.isEmpty()) {
        current = IntraFileName;
        LoadImage(IntraFileName, intra);
        intraNote = CalibrationNote;
      }
      if (!ExtraFileName.isEmpty()) {
        current = ExtraFileName;
        LoadImage(ExtraFileName, extra);
        extraNote = CalibrationNote;
      }
      break;
    } catch (const std::exception& e) {
      const QString text = FileNameOnly(current) + QStringLiteral(": ") + ExceptionText(e);
      if (!cbPhotometricCalibration->isChecked()) {
        OrvoMessageDlg(QStringLiteral("Load error"), text, TMsgDlgType::mtError, mbOK, this);
        return;
      }
      OrvoMessageDlg(QStringLiteral("Photometric calibration"),
                     text + QStringLiteral("\nThe calibration is switched off and the images are reloaded "
                                           "uncalibrated."),
                     TMsgDlgType::mtError, mbOK, this);
      // The loop now runs again with the box off, so both images end up treated alike even if just
      // one of them caused the failure.
      SetCalibrationCheckBox(cbPhotometricCalibration, false);
    }
  }

  // Everything of an earlier run goes with the old images.
  const QString intraName = IntraFileName, extraName = ExtraFileName;
  // Clearing also wipes the two file names, which is why they were copied beforehand; names and
  // new images are put in place afterwards.
  btnClearClick();
  IntraImage = std::move(intra);
  ExtraImage = std::move(extra);
  IntraFileName = intraName;
  ExtraFileName = extraName;
  InvalidatePreviews();
  // INTRA is preferred; EXTRA is shown when no INTRA image is there.
  ShowExtra = IntraImage.Empty();
  DrawField();
  DrawStarMap();
  QString status;
  // One note is enough for the status line: INTRA's is used if it has text, otherwise EXTRA's.
  if (cbPhotometricCalibration->isChecked()) {
    status = QStringLiteral("Images reloaded with the photometric calibration");
    if (!intraNote.isEmpty())
      status += QStringLiteral(" (INTRA ") + intraNote + QStringLiteral(")");
    else if (!extraNote.isEmpty())
      status += QStringLiteral(" (EXTRA ") + extraNote + QStringLiteral(")");
  } else {
    status = QStringLiteral("Images reloaded uncalibrated");
  }
  SetStatus(status + QLatin1String(kRunDetectAgain));
}

// ---------------------------------------------------------------------------
// Layouts

void TFullFrameForm::LayoutTopPanel() {
  // The last step may change the panel's height, which sends a resize event back to this method
  // through the event filter. The flag stops that inner call from laying out a half-finished
  // panel.
  if (topLayoutBusy_) return;
  TBusyFlag busy(topLayoutBusy_);
  const int m = S(8), groupGap = S(16), rowGap = S(8);
  const int clientWidth = PanelTop->width();

  // The two button columns.
  const int rowStep = btnClear->height() + S(6);
  // All three buttons take the width of the widest, so the column has straight edges and the
  // second column can start at one fixed distance from it.
  const int column1 = std::max({btnClear->width(), btnLoadIntra->width(), btnLoadExtra->width()});
  for (QPushButton* b : {btnClear, btnLoadIntra, btnLoadExtra}) b->resize(column1, b->height());
  btnClear->move(m, m);
  btnLoadIntra->move(m, m + rowStep);
  btnLoadExtra->move(m, m + 2 * rowStep);
  cbPhotometricCalibration->adjustSize();
  // The calibration box counts towards this width because it stands below the two buttons in the
  // same column; the groups to the right then start clear of it.
  const int column2 = std::max({btnDetect->width(), btnAnalyze->width(), cbPhotometricCalibration->width()});
  for (QPushButton* b : {btnDetect, btnAnalyze}) b->resize(column2, b->height());
  const int x2 = m + column1 + S(8);
  btnDetect->move(x2, m);
  btnAnalyze->move(x2, m + rowStep);
  // Centres the box vertically on the third button row, as its height differs from that of the
  // buttons.
  cbPhotometricCalibration->move(
      x2, btnLoadExtra->y() + (btnLoadExtra->height() - cbPhotometricCalibration->height()) / 2);

  // The map stays at the right edge, so its left side, less a margin, is the limit up to which the
  // groups may extend.
  ImageMap->move(clientWidth - m - ImageMap->width(), 0);
  const int x0 = btnDetect->x() + btnDetect->width() + S(12);
  const int limit = ImageMap->x() - m;
  const int blockBottom = btnLoadExtra->y() + btnLoadExtra->height();

  // The parameter groups, each kept whole.
  struct TGroup {
    // A group is measured first and placed later: Width and Height decide where it fits, then
    // Place moves its controls so that their top left corner lies at the given x and y.
    int Width = 0;
    int Height = 0;
    std::function<void(int, int)> Place;
  };
  // Builds a group of two label and field rows, labels flush left and fields flush right. Labels
  // of 110 and 105 pixels with 64-pixel fields give, at scale 1, a width of 110 + 8 + 64 = 182;
  // rows of 24 pixels give a height of 24 + 10 + 24 = 58.
  auto pair = [](QLabel* label1, QLineEdit* edit1, QLabel* label2, QLineEdit* edit2) {
    label1->adjustSize();
    label2->adjustSize();
    const int labels = std::max(label1->width(), label2->width());
    const int edits = std::max(edit1->width(), edit2->width());
    const int row1 = std::max(label1->height(), edit1->height());
    const int row2 = std::max(label2->height(), edit2->height());
    TGroup g;
    g.Width = labels + S(8) + edits;
    g.Height = row1 + S(10) + row2;
    // Captures by value, because the function is called after pair has returned and its local
    // measurements are gone.
    g.Place = [=, width = g.Width](int x, int y) {
      label1->move(x, y + (row1 - label1->height()) / 2);
      edit1->move(x + width - edit1->width(), y + (row1 - edit1->height()) / 2);
      const int y2 = y + row1 + S(10);
      label2->move(x, y2 + (row2 - label2->height()) / 2);
      edit2->move(x + width - edit2->width(), y2 + (row2 - edit2->height()) / 2);
    };
    return g;
  };
  std::vector<TGroup> groups;
  groups.push_back({rbModel->width(), rbModel->height(), [this](int x, int y) { rbModel->move(x, y); }});
  groups.push_back(pair(LabelInfo, edMaxStars, LabelInfo1, edThreshold));
  groups.push_back(pair(LabelInfo3, edMatchTolerance, LabelInfo2, edSeparation));
  lblPreselectDirection->adjustSize();
  {
    const int height = std::max(lblPreselectDirection->height(), cbPreselectDirection->height());
    const int labelWidth = lblPreselectDirection->width();
    groups.push_back({labelWidth + S(8) + cbPreselectDirection->width(), height, [=, this](int x, int y) {
                        lblPreselectDirection->move(x, y + (height - lblPreselectDirection->height()) / 2);
                        cbPreselectDirection->move(x + labelWidth + S(8),
                                                   y + (height - cbPreselectDirection->height()) / 2);
                      }});
  }

  // Groups flow from left to right and wrap like words. With x0 = 300, limit = 800, a 16-pixel gap
  // and widths 120, 182, 190 and 260, the first two start at 300 and 436. The third would begin at
  // 634 and end at 824, so it opens a new row, where the fourth also fits, from 506 to 766.
  int rowTop = btnDetect->y(), x = x0, tallest = 0, bottom = 0;
  bool beside = true, first = true;
  for (const TGroup& g : groups) {
    // A new row begins below the tallest group of the last one. While its top is still above the
    // lower edge of the buttons it must start to their right, at x0; further down it can use the
    // full width from the margin.
    if (!first && x + g.Width > limit) {
      rowTop += tallest + rowGap;
      beside = rowTop < blockBottom;
      x = beside ? x0 : m;
      tallest = 0;
      first = true;
    }
    // A group too wide even at the start of a row beside the buttons goes below them, where more
    // width is free. Since beside is then false, this cannot repeat, and a group that is still too
    // wide is placed there anyway.
    if (first && beside && x + g.Width > limit) {
      rowTop = blockBottom + rowGap;
      beside = false;
      x = m;
    }
    g.Place(x, rowTop);
    tallest = std::max(tallest, g.Height);
    bottom = std::max(bottom, rowTop + g.Height);
    x += g.Width + groupGap;
    first = false;
  }

  // The margin is taken off the map's height and added back, so the map, which starts at 0, needs
  // just its own height. With the buttons ending at 92, the groups at 132 and a map of 112, the
  // panel becomes max(104, 92, 132) + 8 = 140 pixels high.
  const int height = std::max({ImageMap->height() - m, blockBottom, bottom}) + m;
  if (PanelTop->height() != height || PanelTop->minimumHeight() != height) SetControlHeight(PanelTop, height);
}

// The Close button stays at the right, and the status text gets the space left of it. In a panel
// 900 wide a 90-pixel button starts at 802 and the label is 786 wide, ending 8 pixels before it.
// The lower bounds keep the label's size positive in a very small panel.
void TFullFrameForm::LayoutBottomPanel() {
  const int m = S(8);
  const int clientWidth = PanelBottom->width(), clientHeight = PanelBottom->height();
  btnClose->move(clientWidth - m - btnClose->width(), (clientHeight - btnClose->height()) / 2);
  // Long messages wrap to further lines instead of being cut off at the button.
  LabelStatus->setWordWrap(true);
  LabelStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  LabelStatus->setGeometry(m, 1, std::max(S(20), btnClose->x() - m - m), std::max(clientHeight - 2, 1));
}

void TFullFrameForm::LayoutStarStats() {
  // Setting the splitter sizes below resizes this same panel and would enter the method again.
  if (starStatsBusy_) return;
  TBusyFlag busy(starStatsBusy_);
  const int left = S(12), top = S(8), gap = S(4);
  for (QLabel* label : {LabelStarTitle, LabelStarRMS, LabelStarPV, LabelStarStrehl, LabelStarField, LabelStarMTF})
    label->adjustSize();
  LabelStarTitle->move(left, top);
  LabelStarRMS->move(left, LabelStarTitle->y() + LabelStarTitle->height() + gap);
  LabelStarPV->move(left, LabelStarRMS->y() + LabelStarRMS->height() + gap);
  LabelStarStrehl->move(left, LabelStarPV->y() + LabelStarPV->height() + gap);
  // The second column starts 32 design pixels beyond the widest of the three labels it stands
  // beside. The title is left out because nothing is placed to its right.
  const int column2 =
      LabelStarTitle->x() + std::max({LabelStarStrehl->width(), LabelStarPV->width(), LabelStarRMS->width()}) + S(32);
  const int need = column2 + std::max(LabelStarMTF->width(), LabelStarField->width());
  // Too narrow for two columns: the field position and MTF lines move below the Strehl line. This
  // makes the block taller, which is why the height is measured only after placing.
  if (PanelStarStats->width() < need) {
    LabelStarField->move(left, LabelStarStrehl->y() + LabelStarStrehl->height() + gap);
    LabelStarMTF->move(left, LabelStarField->y() + LabelStarField->height() + gap);
  } else {
    LabelStarField->move(column2, LabelStarRMS->y());
    LabelStarMTF->move(column2, LabelStarPV->y());
  }
  int lowest = 0;
  for (QLabel* label : {LabelStarTitle, LabelStarRMS, LabelStarPV, LabelStarStrehl, LabelStarField, LabelStarMTF})
    lowest = std::max(lowest, label->y() + label->height());
  const int height = lowest + S(10);
  // The splitter gives the figures their height; the user may drag it larger.
  PanelStarStats->setMinimumHeight(height);
  if (PanelStarStats->height() < height || PanelStarStats->height() > height) {
    const QList<int> sizes = SplitterStarResultsStats->sizes();
    if (sizes.size() == 2 && sizes[0] + sizes[1] > 0) {
      // The sum of both parts is kept, so the pictures below receive exactly what the figures do
      // not need, but never a negative size.
      const int total = sizes[0] + sizes[1];
      SplitterStarResultsStats->setSizes({height, std::max(total - height, 0)});
    } else {
      PanelStarStats->resize(PanelStarStats->width(), height);
    }
  }
}

// Gives both star pictures the same square size, limited by half the width or by the height under
// the captions, whichever is smaller.
void TFullFrameForm::LayoutStarImages() {
  const int clientWidth = PanelStarImagesTop->width(), clientHeight = PanelStarImagesTop->height();
  LabelStarWavefront->adjustSize();
  LabelStarInterferogram->adjustSize();
  const int labelHeight = LabelStarWavefront->height();
  // In a panel of 636 by 400 with a 16-pixel caption, the width allows (636 - 36) / 2 = 300 and
  // the height 400 - 24 - 12 = 364, so the side is 300. The second picture then spans 324 to 624,
  // leaving the same 12-pixel margin. The side does not fall below 60 design pixels.
  const int side = std::max(S(60), std::min((clientWidth - 3 * S(12)) / 2, clientHeight - (labelHeight + S(8)) - S(12)));
  LabelStarWavefront->move(S(12), 0);
  ImageStarWavefront->setGeometry(S(12), labelHeight + S(8), side, side);
  LabelStarInterferogram->move(side + S(24), 0);
  ImageStarInterferogram->setGeometry(side + S(24), labelHeight + S(8), side, side);
  // Redraws only when a star is shown and the side really changed. Restarting the timer at each
  // resize delays the drawing until dragging pauses. StarImageSide is updated afterwards, as this
  // test needs the previous value.
  if (CurrentStar != -1 && side != StarImageSide && StarRedrawTimer) {
    StarRedrawTimer->stop();
    StarRedrawTimer->start();
  }
  StarImageSide = side;
}

void TFullFrameForm::ResultsGridResize() {
  // Only the last column is fitted to the new width. A table without columns gives -1 and is left
  // alone.
  const int last = ResultsGrid->columnCount() - 1;
  if (last >= 0) FitGridColumn(ResultsGrid, last, ResultsGrid->horizontalHeader()->defaultSectionSize());
}

// Splits the height of the results page and the width of the stars page. The event filter calls it
// when either page is resized, and each half skips its work when the sizes are already right.
void TFullFrameForm::LayoutResultsPages() {
  const int pageHeight = TabResults->height();
  const int profile = std::max(std::min(static_cast<int>(std::lround(pageHeight * 278.0 / 556.0)), pageHeight - S(100)),
                               std::min(S(120), pageHeight / 2));
  // The target is half the page, less if the table would get under 100 pixels, but at least 120 or
  // half the page, whichever is smaller. At scale 1 a page of 556 gives 278, and one of 180 gives
  // 90. A page without height gives 0 and changes nothing.
  if (profile > 0 && profile != ImageProfile->height()) ImageProfile->setFixedHeight(profile);

  const int available = TabStarResults->width() - SplitterStarResultsMain->handleWidth();
  if (available > 0) {
    // The stored ratio sets the left width, then two limits apply. With 1000 pixels and a ratio of
    // 0.8 the 800 is cut to 700, leaving 300 on the right; with 380 pixels and 0.2 the 76 is
    // raised to 190. The ratio itself is not changed, so the user's split returns when the window
    // widens.
    int left = static_cast<int>(std::lround(available * StarResultsLeftRatio));
    left = std::max(left, std::min(S(200), available / 2));
    left = std::min(left, std::max(available - S(300), available / 2));
    const QList<int> sizes = SplitterStarResultsMain->sizes();
    if (sizes.size() != 2 || sizes[0] != left || sizes[1] != available - left)
      SplitterStarResultsMain->setSizes({left, available - left});
  }
}

// Stores the share the user has dragged to. LayoutResultsPages sets sizes by code, which does not
// emit splitterMoved, so its limits do not overwrite this choice.
void TFullFrameForm::SplitterStarResultsMoved() {
  int available = TabStarResults->width() - SplitterStarResultsMain->handleWidth();
  // Avoids a division by zero or a negative ratio while the page has no usable width.
  if (available <= 0) available = 1;
  StarResultsLeftRatio = static_cast<double>(PanelStarResultsLeft->width()) / available;
}

// Called for the field view and the profile. Every resize restarts the wait, so a drag ends in one
// redraw instead of many. The timer is created late in FormCreate, hence the test for resizes that
// come earlier.
void TFullFrameForm::ViewImageResize() {
  if (!ViewRedrawTimer) return;
  ViewRedrawTimer->stop();
  ViewRedrawTimer->start();
}

void TFullFrameForm::ViewRedrawTimerTimer() {
  ViewRedrawTimer->stop();
  // A run in progress draws when it ends; wait for it.
  if (WaitCursorShown()) {
    // Checks again after another interval, so the redraw is postponed and not lost.
    ViewRedrawTimer->start();
    return;
  }
  // Counts redraws that are carried out; ticks put off by the wait cursor are not included.
  ++ViewRedraws;
  DrawField();
  if (HasResult) DrawProfile();
}

// The star may have been cleared between the resize and this tick, so CurrentStar is tested again
// here.
void TFullFrameForm::StarRedrawTimerTimer() {
  StarRedrawTimer->stop();
  if (CurrentStar != -1) ShowStarDetail(CurrentStar);
}

// Closes the dialog with mrNone as its result; a caller waiting in exec() continues with that
// value.
void TFullFrameForm::btnCloseClick() { done(mrNone); }
