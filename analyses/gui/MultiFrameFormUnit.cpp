/*
 * Builds the multi-image analysis dialog in code, lays it out by hand, and moves settings between
 * its controls and the Options record. Construction runs in two steps: the widgets are made first,
 * then the passed-in settings are written into them and the grids are filled, with flags holding
 * back change signals until the end. After that, a change to one of the connected options discards
 * the current result. Resize events caught by an event filter drive the layout methods, which
 * compute positions from the current sizes. Some of those methods resize their own panel, so they
 * must tolerate being called again from within themselves.
 */
#include "MultiFrameFormUnit.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "FitsSimple.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "OrvoDialogs.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "OrvoZoom.h"

namespace {

// The k constants hold unscaled design pixels and go through this once, where they are used.
// Scaling an already scaled value would enlarge it twice on a high-dpi screen.
int S(int n) { return ScalePx(n); }

QString Q(const std::string& text) { return QString::fromStdString(text); }
// The picture fixes the digits shown: 0.05 with "0.000" gives 0.050, while "0.0##" shows 3.5 as
// 3.5 and 3.25 as 3.25.
QString Number(const char* picture, double value) { return Q(FormatFloat(picture, value)); }

// Design widths (96-dpi pixels) of the edits and drop-down lists.
constexpr int kDefaultDefocusWidth = 80;
constexpr int kRobustSigmaWidth = 55;
constexpr int kMinCorrelationWidth = 60;
constexpr int kPairTolWidth = 60;
constexpr int kAsymThresholdWidth = 45;
// A lower bound, not a fixed width: FitComboWidth goes beyond it for long items.
constexpr int kComboWidth = 170;
constexpr int kTopButtonWidth = 100;
// Only the height before the first layout; LayoutTopPanel replaces it with what the wrapped rows
// need.
constexpr int kPanelTopHeight = 210;
// The starting width of the right-hand panel. LayoutImagesPanel widens the panel when the two
// check box columns need more room.
constexpr int kPanelImagesRightWidth = 351;
constexpr int kModeWidth = 300;

// The label is sized here because no Qt layout manages it; the hand-written layouts read its width
// and height directly.
QLabel* NewLabel(QWidget* parent, const char* name, const QString& caption) {
  auto* label = Named(new QLabel(caption, parent), name);
  label->adjustSize();
  return label;
}

// Left unsized on purpose: the height of wrapped text depends on the width available, so
// FitWrappedLabel settles both during layout.
QLabel* NewWrappedLabel(QWidget* parent, const char* name, const QString& caption) {
  auto* label = Named(new QLabel(caption, parent), name);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

// Takes the width in design pixels and scales it itself, so callers pass the plain constant.
QLineEdit* NewEdit(QWidget* parent, const char* name, int width) {
  auto* edit = Named(new QLineEdit(parent), name);
  edit->resize(S(width), edit->sizeHint().height());
  return edit;
}

QCheckBox* NewCheck(QWidget* parent, const char* name, const QString& caption) {
  auto* box = Named(new QCheckBox(caption, parent), name);
  box->adjustSize();
  return box;
}

// The width is a minimum in design pixels; a caption that needs more, for instance with a larger
// font, widens the button.
QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption, int width) {
  auto* button = Named(new QPushButton(caption, parent), name);
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
  // whichever one has the focus. Turning this off leaves Enter to the button marked as default,
  // btnAnalyze.
  button->setAutoDefault(false);
  button->resize(std::max(S(width), button->sizeHint().width()), button->sizeHint().height());
  return button;
}

// A drop-down list at least as wide as its widest item needs (the item,
// the frame and the arrow).
void FitComboWidth(QComboBox* combo) {
  // Starting at 0 lets an empty list fall back to the minimum width. At scale 1, a widest item of
  // 150 px gives max(170, 190) = 190, and one of 120 px gives max(170, 160) = 170.
  int widest = 0;
  for (int i = 0; i < combo->count(); ++i)
    widest = std::max(widest, combo->fontMetrics().horizontalAdvance(combo->itemText(i)));
  combo->resize(std::max(S(kComboWidth), widest + S(40)), combo->sizeHint().height());
}

QComboBox* NewCombo(QWidget* parent, const char* name, const QStringList& items) {
  auto* combo = Named(new QComboBox(parent), name);
  combo->addItems(items);
  // Must follow addItems, since the width is measured from the items. A list filled later has to
  // be fitted again by the caller, as FormCreate does.
  FitComboWidth(combo);
  return combo;
}

// Rows are selected whole and one at a time, so a selection stands for a single record. A grid
// that is not editable can still be selected and scrolled.
QTableWidget* NewGrid(QWidget* parent, const char* name, bool editable) {
  auto* grid = Named(new QTableWidget(parent), name);
  grid->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid->setSelectionMode(QAbstractItemView::SingleSelection);
  grid->verticalHeader()->hide();  // no fixed column
  grid->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  grid->horizontalHeader()->setStretchLastSection(false);
  if (!editable) grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
  return grid;
}

// Expects an already scaled height. The limits are set as well as the size because a box layout
// would otherwise override a plain resize; the comparisons avoid needless layout passes and resize
// events when nothing changes.
void SetControlHeight(QWidget* control, int height) {
  if (control->minimumHeight() != height || control->maximumHeight() != height) control->setFixedHeight(height);
  if (control->height() != height) control->resize(control->width(), height);
}

// The counterpart for widths, with the same rules: a scaled value, fixed limits so that the
// enclosing layout respects it, and no action when the width already fits.
void SetControlWidth(QWidget* control, int width) {
  if (control->minimumWidth() != width || control->maximumWidth() != width) control->setFixedWidth(width);
  if (control->width() != width) control->resize(width, control->height());
}

// Bold text is wider, so a label that was sized before this call has to be sized again afterwards.
void SetBold(QWidget* control) {
  QFont font = control->font();
  font.setBold(true);
  control->setFont(font);
}

// A number field not above the floor (NaN included) becomes the floor.
double AtLeast(double value, double floor) { return value >= floor ? value : floor; }

const char* const kInfoText =
    "Add INTRA and EXTRA images. Enter the absolute one-sided defocus and disc diameter for every image. Enabled "
    "images are paired by absolute defocus and analyzed independently before robust aggregation.";
const char* const kPairingText =
    "Pairing: see the Pairing option above (symmetric / asymmetric / manual). Outliers are tested inside each "
    "defocus group; groups are combined only if no drift is found. Defocus and disc diameter can be edited in the "
    "table.";
const char* const kNoResult = "No result yet.";
// Pairs of caption and patterns separated by bars, with semicolons between the patterns.
// FormCreate passes the string through CaseInsensitiveFilter before the dialog is used.
const char* const kImageFilter = "Images|*.fit;*.fits;*.fts;*.bmp;*.png;*.jpg;*.jpeg;*.tif;*.tiff|All files|*.*";

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TMultiFrameForm::TMultiFrameForm(QWidget* owner, const TRoddierInstrument& instrument, std::int32_t defocusSign,
                                 const TMultiFrameOptions& options, double defaultDiscPx, double obstruction)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint) {
  // The order matters: FormCreate writes Instrument and Options into the controls, so the controls
  // must exist and the fields must be set before it runs.
  BuildForm();
  Instrument = instrument;
  DefocusSign = defocusSign;
  Options = options;
  DefaultDiscPx = defaultDiscPx;
  Obstruction = obstruction;
  FormCreate();
}

std::unique_ptr<TMultiFrameForm> TMultiFrameForm::CreateConfigured(QWidget* owner, const TRoddierInstrument& instrument,
                                                                   std::int32_t defocusSign,
                                                                   const TMultiFrameOptions& options,
                                                                   double defaultDiscPx, double obstruction) {
  return std::make_unique<TMultiFrameForm>(owner, instrument, defocusSign, options, defaultDiscPx, obstruction);
}

TMultiFrameForm::~TMultiFrameForm() {
  // ZoomSet refers to the preview, the popup menu and the save dialog. It goes first, while they
  // still exist: child widgets are deleted by the base class destructor and the dialog member is
  // released after this body.
  FormDestroy();
  BatchLines.reset();
  TestLog.reset();
}

void TMultiFrameForm::BuildForm() {
  // Stays set until this method returns, so that signals raised while the controls are being built
  // stop at the first test in P1OptionChanged.
  TBusyFlag loading(loading_);
  setObjectName(QStringLiteral("MultiFrameForm"));
  setWindowTitle(QStringLiteral("OrvoRoddier - Multiple INTRA/EXTRA Images"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  BuildTopPanel();
  BuildPages();
  BuildBottomPanel();
  column->addWidget(PanelTop);
  // The stretch factor gives all spare height to the pages; the panels above and below have fixed
  // heights that their layout methods set.
  column->addWidget(PageControlMain, 1);
  column->addWidget(PanelBottom);
  SetUpFrameAndRunControls();

  // Created here but used by ZoomSet, which FormCreate connects to it together with the popup menu
  // and its three actions.
  SaveImageDialog = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  SaveImageDialog->Title = QStringLiteral("Save picture");
  SaveImageDialog->DefaultExt = QStringLiteral(".png");
  SaveImageDialog->Filter = QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg");
  SaveImageDialog->OverwritePrompt = true;
  pmImage = Named(new TPopupMenu(this), "pmImage");
  miImageFit = Named(pmImage->addAction(QStringLiteral("Whole picture")), "miImageFit");
  miImageSave = Named(pmImage->addAction(QStringLiteral("Save picture as shown...")), "miImageSave");
  miImageSaveFull = Named(pmImage->addAction(QStringLiteral("Save the whole picture...")), "miImageSaveFull");
  OpenDialogImages = std::make_unique<TFileDialog>(TFileDialogKind::fdOpen);
  OpenDialogImages->Filter = QLatin1String(kImageFilter);
  OpenDialogImages->AllowMultiSelect = true;
  OpenDialogImages->FileMustExist = true;
  TestTimer = Named(new QTimer(this), "TestTimer");
  TestTimer->setSingleShot(true);

  // The minimum equals the starting size, so the dialog can be enlarged but not shrunk below its
  // design size.
  setMinimumSize(S(kMultiFrameFormDesignWidth), S(kMultiFrameFormDesignHeight));
  resize(S(kMultiFrameFormDesignWidth), S(kMultiFrameFormDesignHeight));
}

// Only creates the controls and gives them sizes. Apart from the title they get no position here;
// LayoutTopPanel arranges them in rows whenever the panel changes size.
void TMultiFrameForm::BuildTopPanel() {
  PanelTop = Named(new QWidget(this), "PanelTop");
  SetControlHeight(PanelTop, S(kPanelTopHeight));
  QWidget* p = PanelTop;

  LabelTitle = Named(new QLabel(QStringLiteral("Multiple INTRA/EXTRA image analysis"), p), "LabelTitle");
  QFont title = LabelTitle->font();
  title.setBold(true);
  // The design's 24 px character cell.
  title.setPixelSize(S(20));
  LabelTitle->setFont(title);
  LabelTitle->adjustSize();
  // The vertical position set here is kept for good: LayoutTopPanel reads it back and stacks
  // everything else below it.
  LabelTitle->move(S(16), S(10));
  LabelInfo = NewWrappedLabel(p, "LabelInfo", QLatin1String(kInfoText));

  btnAddIntra = NewButton(p, "btnAddIntra", QStringLiteral("Add INTRA..."), kTopButtonWidth);
  btnAddExtra = NewButton(p, "btnAddExtra", QStringLiteral("Add EXTRA..."), kTopButtonWidth);
  btnRemove = NewButton(p, "btnRemove", QStringLiteral("Remove row"), kTopButtonWidth);
  btnClear = NewButton(p, "btnClear", QStringLiteral("Clear list"), kTopButtonWidth);
  cbPhotometricCalibration = NewCheck(p, "cbPhotometricCalibration", QStringLiteral("Photometric calibration"));

  LabelDefaultDefocus = NewLabel(p, "LabelDefaultDefocus", QStringLiteral("Default |dz| [mm]:"));
  edDefaultDefocus = NewEdit(p, "edDefaultDefocus", kDefaultDefocusWidth);
  LabelRobustSigma = NewLabel(p, "LabelRobustSigma", QStringLiteral("Robust limit [sigma]:"));
  edRobustSigma = NewEdit(p, "edRobustSigma", kRobustSigmaWidth);
  LabelMinCorrelation = NewLabel(p, "LabelMinCorrelation", QStringLiteral("Min. correlation:"));
  edMinCorrelation = NewEdit(p, "edMinCorrelation", kMinCorrelationWidth);
  CheckRejectInconsistent =
      NewCheck(p, "CheckRejectInconsistent", QStringLiteral("Reject inconsistent pairs (D vs. dz)"));
  SetControlHint(CheckRejectInconsistent,
                 QStringLiteral("Reject pairs whose measured disc diameters contradict the entered defocus values "
                                "(otherwise only a warning is given)."));
  LabelPairingMode = NewLabel(p, "LabelPairingMode", QStringLiteral("Pairing:"));
  ComboPairing = NewCombo(p, "ComboPairing",
                          {QStringLiteral("symmetric (|dz| within tol.)"), QStringLiteral("asymmetric allowed"),
                           QStringLiteral("manual (Pair # column)")});
  LabelPairTol = NewLabel(p, "LabelPairTol", QStringLiteral("Tol. [mm]:"));
  EditPairTol = NewEdit(p, "EditPairTol", kPairTolWidth);
  LabelRegMethod = NewLabel(p, "LabelRegMethod", QStringLiteral("Registration:"));
  // Created empty, with the minimum width; FormCreate adds the method names and fits the width
  // again.
  ComboRegMethod = NewCombo(p, "ComboRegMethod", {});
  CheckAutoModel = NewCheck(p, "CheckAutoModel", QStringLiteral("Auto model: DM if asym. >"));
  SetControlHint(CheckAutoModel,
                 QStringLiteral("Choose the model for each pair: SOR for (nearly) symmetric pairs, DM with separate "
                                "planes when the defocus asymmetry exceeds the threshold [%]."));
  EditAsymThreshold = NewEdit(p, "EditAsymThreshold", kAsymThresholdWidth);
  LabelAsymPercent = NewLabel(p, "LabelAsymPercent", QStringLiteral("%"));

  // The texts the edits show before the options are written into them.
  edDefaultDefocus->setText(QStringLiteral("0.000000"));
  edRobustSigma->setText(QStringLiteral("3.5"));
  edMinCorrelation->setText(QStringLiteral("-1.000"));
  EditPairTol->setText(QStringLiteral("0.050"));
  EditAsymThreshold->setText(QStringLiteral("30.0"));

  // Connected after the texts above are set, so these do not raise the handler. Both textChanged
  // and currentIndexChanged also fire on changes made by code, which is why the handler checks its
  // flags; for the edits, the first keystroke already discards a result.
  connect(CheckRejectInconsistent, &QCheckBox::toggled, this, [this] { P1OptionChanged(); });
  connect(ComboPairing, &QComboBox::currentIndexChanged, this, [this] { P1OptionChanged(); });
  connect(EditPairTol, &QLineEdit::textChanged, this, [this] { P1OptionChanged(); });
  connect(ComboRegMethod, &QComboBox::currentIndexChanged, this, [this] { P1OptionChanged(); });
  connect(CheckAutoModel, &QCheckBox::toggled, this, [this] { P1OptionChanged(); });
  connect(EditAsymThreshold, &QLineEdit::textChanged, this, [this] { P1OptionChanged(); });
}

void TMultiFrameForm::BuildPages() {
  PageControlMain = Named(new QTabWidget(this), "PageControlMain");

  // Has no parent yet; addTab hands the page over to the tab widget, which deletes it with the
  // dialog.
  TabImages = Named(new QWidget, "TabImages");
  PageControlMain->addTab(TabImages, QStringLiteral("Images and registration"));
  auto* images = new QHBoxLayout(TabImages);
  images->setContentsMargins(0, 0, 0, 0);
  images->setSpacing(0);
  StringGridFrames = NewGrid(TabImages, "StringGridFrames", true);
  auto* right = Named(new QFrame(TabImages), "PanelImagesRight");
  right->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  PanelImagesRight = right;
  // A fixed width leaves the remaining space to the frame grid, which is added with a stretch
  // factor of 1.
  SetControlWidth(PanelImagesRight, S(kPanelImagesRightWidth));
  images->addWidget(StringGridFrames, 1);
  images->addWidget(PanelImagesRight);

  QWidget* p = PanelImagesRight;
  LabelPreview = NewLabel(p, "LabelPreview", QStringLiteral("Selected image preview"));
  SetBold(LabelPreview);
  // NewLabel measured the caption in the normal weight, so without this second call the bold text
  // could be cut off.
  LabelPreview->adjustSize();
  ImagePreview = Named(new TImage(p), "ImagePreview");
  ImagePreview->SetCenter(true);
  ImagePreview->SetProportional(true);
  ImagePreview->SetStretch(true);
  CheckBoxUseRegistration = NewCheck(p, "CheckBoxUseRegistration", QStringLiteral("Register"));
  CheckBoxRotateExtra = NewCheck(p, "CheckBoxRotateExtra", QStringLiteral("Rotate EXTRA by 180 degrees"));
  CheckResidualWeights = NewCheck(p, "CheckResidualWeights", QStringLiteral("Residual weights"));
  SetControlHint(CheckResidualWeights,
                 QStringLiteral("Pairs are weighted by 1/r^2, r = deviation of the pair map from the combination of "
                                "the other pairs (leave-one-out); otherwise equal weights."));
  CheckAllGroups = NewCheck(p, "CheckAllGroups", QStringLiteral("Merge all dz groups"));
  SetControlHint(CheckAllGroups,
                 QStringLiteral("Combine pairs of all defocus groups. If unchecked and the coefficients drift with "
                                "the defocus, only the reference group is combined."));
  CheckBoxRobustMedian =
      NewCheck(p, "CheckBoxRobustMedian", QStringLiteral("Use robust median for maps and coefficients"));
  LabelPairing = NewWrappedLabel(p, "LabelPairing", QLatin1String(kPairingText));
  // Works on a copy of the label's palette and changes the text colour alone, so the other colours
  // still follow the desktop theme.
  QPalette grey = LabelPairing->palette();
  grey.setColor(QPalette::WindowText, QColor(0x70, 0x70, 0x70));
  LabelPairing->setPalette(grey);
  connect(CheckResidualWeights, &QCheckBox::toggled, this, [this] { P1OptionChanged(); });
  connect(CheckAllGroups, &QCheckBox::toggled, this, [this] { P1OptionChanged(); });

  TabResults = Named(new QWidget, "TabResults");
  PageControlMain->addTab(TabResults, QStringLiteral("Result and statistics"));
  // Its three parts are stacked by LayoutResultsPage: the pair grid's
  // height follows the page's, which a layout would turn into a minimum.
  PanelResultsTop = Named(new QWidget(TabResults), "PanelResultsTop");
  LabelResultSummary = NewWrappedLabel(PanelResultsTop, "LabelResultSummary", QLatin1String(kNoResult));
  SetBold(LabelResultSummary);
  GridPairs = NewGrid(TabResults, "GridPairs", false);
  GridStatistics = NewGrid(TabResults, "GridStatistics", false);

  TabProtocol = Named(new QWidget, "TabProtocol");
  PageControlMain->addTab(TabProtocol, QStringLiteral("Protocol"));
  auto* protocol = new QVBoxLayout(TabProtocol);
  protocol->setContentsMargins(0, 0, 0, 0);
  MemoProtocol = Named(new QPlainTextEdit(TabProtocol), "MemoProtocol");
  MemoProtocol->setReadOnly(true);
  // Long lines scroll sideways instead of breaking, which together with the fixed-pitch font keeps
  // columns of figures aligned.
  MemoProtocol->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoProtocol->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MemoProtocol->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  QFont mono(QStringLiteral("Monospace"));
  // The hint lets Qt choose another fixed-pitch font where no family of the requested name is
  // installed.
  mono.setStyleHint(QFont::Monospace);
  MemoProtocol->setFont(mono);
  protocol->addWidget(MemoProtocol);

  PageControlMain->setCurrentIndex(0);
}

void TMultiFrameForm::BuildBottomPanel() {
  PanelBottom = Named(new QWidget(this), "PanelBottom");
  QWidget* p = PanelBottom;
  btnAnalyze = NewButton(p, "btnAnalyze", QStringLiteral("Analyze all"), 150);
  btnAnalyze->setDefault(true);
  btnClose = NewButton(p, "btnClose", QStringLiteral("Close"), 120);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);  // modal result Cancel
  btnPreviewPairs = NewButton(p, "btnPreviewPairs", QStringLiteral("Preview pairs"), 130);
  SetControlHint(btnPreviewPairs, QStringLiteral("Show the pairs, asymmetry, unpaired frames and the planned model "
                                                 "without any calculation."));
  // The order of the two entries is part of the option mapping: index 1 stands for mfmDiffraction
  // and index 0 for mfmSOR, both when the options are shown and when they are read back.
  rbMode = Named(new TRadioGroup(QStringLiteral("Analysis model"),
                                 {QStringLiteral("SOR Neumann"), QStringLiteral("DM (Diffraction Model)")}, p),
                 "rbMode");
  rbMode->SetColumns(2);
  // Selected before OnClick is assigned, so that the initial choice cannot run the click handler.
  rbMode->SetItemIndex(0);
  rbMode->resize(std::max(S(kModeWidth), rbMode->sizeHint().width()), rbMode->sizeHint().height());
  rbMode->OnClick = [this] { rbModeClick(); };
  LabelStatus = NewWrappedLabel(p, "LabelStatus", QLatin1String(kNoResult));
  // A provisional height for one row of buttons and the status text, measured at a width of 1000.
  // LayoutBottomPanel later works out the height from the real width.
  SetControlHeight(PanelBottom, btnAnalyze->height() + S(16) + WrappedTextHeight(LabelStatus, LabelStatus->text(), 1000));
}

void TMultiFrameForm::FormCreate() {
  // Everything the zoom set is given below was made in BuildForm, so this method cannot run before
  // it.
  ZoomSet = std::make_unique<TImageZoomSet>();
  ZoomSet->SetMenu(pmImage, miImageFit, miImageSave, miImageSaveFull, SaveImageDialog.get());
  ZoomSet->AddAuto(ImagePreview, 16, true);
  ZoomSet->BaseName = QStringLiteral("multiframe");
  ZoomSet->OnSaved = [this](const QString& text) { SetStatus(text); };

  OpenDialogImages->Filter = Q(CaseInsensitiveFilter(OpenDialogImages->Filter.toStdString()));

  // From here until it is set to true, option signals are ignored and SetStatus and
  // SetResultSummary skip their layout. This protects the writes in ApplyOptionsToControls,
  // because loading_ is no longer set once BuildForm has returned.
  Ready = false;
  Frames.clear();
  PairResults.clear();
  HasResult = false;
  Updating = false;

  ComboRegMethod->clear();
  // The list order has to match the values of TRegistrationMethod, since the enum is cast to a
  // list index in ApplyOptionsToControls and back again in UpdateOptions.
  for (TRegistrationMethod method : {rmDiscCentroid, rmDiscEdge, rmGradientCorrelation})
    ComboRegMethod->addItem(Q(RegistrationMethodText(method)));
  // NewCombo measured an empty list, so the width is fitted once more now that the names are in.
  FitComboWidth(ComboRegMethod);

  // Sets the column counts and widths, so it comes before the refresh calls below that fill the
  // grids.
  ConfigureGrids();
  ApplyOptionsToControls();
  ApplyHints();
  InitCalibrationCheckBox(cbPhotometricCalibration);
  cbPhotometricCalibration->adjustSize();

  // Installed late because eventFilter dereferences all three grids without testing them; they
  // must exist before the first resize event gets there.
  for (QWidget* control : {PanelTop, PanelBottom, PanelImagesRight, TabResults}) control->installEventFilter(this);
  // The viewport is watched rather than the grid itself, because a scroll bar that appears or
  // vanishes changes the space for columns without changing the grid's outer size.
  for (QTableWidget* grid : {StringGridFrames, GridPairs, GridStatistics}) grid->viewport()->installEventFilter(this);

  RefreshGrid();
  RefreshPairs();
  RefreshStatistics();

  // Set before the status text, so that SetStatus already runs the bottom layout; LayoutControls
  // then brings all four areas into place.
  Ready = true;
  SetStatus(QLatin1String(kNoResult));
  LayoutControls();
}

void TMultiFrameForm::FormDestroy() { ZoomSet.reset(); }

void TMultiFrameForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnFirstShow(this, centred_);
}

bool TMultiFrameForm::eventFilter(QObject* watched, QEvent* event) {
  // A widget already has its new geometry when its resize event arrives, so the layout methods can
  // simply read width() and height(). The event is not consumed: the result of the base class lets
  // it travel on to the widget.
  if (event->type() == QEvent::Resize) {
    if (watched == PanelTop)
      LayoutTopPanel();
    else if (watched == PanelBottom)
      LayoutBottomPanel();
    else if (watched == PanelImagesRight)
      LayoutImagesPanel();
    else if (watched == TabResults)
      LayoutResultsPage();
    else if (watched == StringGridFrames->viewport() || watched == GridPairs->viewport() ||
             watched == GridStatistics->viewport())
      GridsResize();
  }
  return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Options

void TMultiFrameForm::ApplyOptionsToControls() {
  // Shows the size of the defocus without its sign, since the side of the focus comes from the
  // INTRA or EXTRA type of each image: -1.25 appears as 1.250000. The writes in this method can
  // emit change signals, so it relies on Ready being false while it runs from FormCreate.
  edDefaultDefocus->setText(Number("0.000000", std::fabs(Instrument.DefocusMm)));
  edRobustSigma->setText(Number("0.0##", Options.RobustSigmaLimit));
  edMinCorrelation->setText(Number("0.000", Options.MinCorrelation));
  CheckBoxUseRegistration->setChecked(Options.UseRegistration);
  CheckBoxRotateExtra->setChecked(Options.RotateExtra180);
  CheckBoxRobustMedian->setChecked(Options.UseMedian);
  ComboPairing->setCurrentIndex(static_cast<int>(Options.PairingMode));
  EditPairTol->setText(Number("0.000", Options.PairingToleranceMm));
  ComboRegMethod->setCurrentIndex(static_cast<int>(Options.RegistrationMethod));
  CheckAutoModel->setChecked(Options.AutoModelByAsymmetry);
  // Stored as a fraction but shown in percent: 0.3 becomes 30.0. UpdateOptions divides by 100
  // again.
  EditAsymThreshold->setText(Number("0.0", 100.0 * Options.AsymmetryThreshold));
  CheckRejectInconsistent->setChecked(Options.RejectInconsistentPairs);
  CheckResidualWeights->setChecked(Options.CombineWeighting == cwResidual);
  CheckAllGroups->setChecked(Options.GroupCombination == gcAllGroups);
  rbMode->SetItemIndex(Options.Model == mfmDiffraction ? 1 : 0);
}

// Reads the controls back into Options. A number that cannot be read keeps the value already
// stored, and one out of range is limited; the text in the edit is not corrected. The default
// defocus is not part of Options and is not read here.
void TMultiFrameForm::UpdateOptions() {
  Options.RobustSigmaLimit = RobustSigmaLimitSetting(ReadFloat(edRobustSigma->text(), Options.RobustSigmaLimit));
  // Limits the correlation to -1 to 1: an entry of 2 is stored as 1, and -3 as -1.
  Options.MinCorrelation =
      std::min(AtLeast(ReadFloat(edMinCorrelation->text(), Options.MinCorrelation), -1.0), 1.0);
  Options.UseRegistration = CheckBoxUseRegistration->isChecked();
  Options.RotateExtra180 = CheckBoxRotateExtra->isChecked();
  Options.UseMedian = CheckBoxRobustMedian->isChecked();
  // An index of -1 means that nothing is selected. It is no valid enum value, so the earlier
  // choice stays.
  if (ComboPairing->currentIndex() >= 0) Options.PairingMode = static_cast<TPairingMode>(ComboPairing->currentIndex());
  Options.PairingToleranceMm = AtLeast(ReadFloat(EditPairTol->text(), Options.PairingToleranceMm), 0.0);
  if (ComboRegMethod->currentIndex() >= 0)
    Options.RegistrationMethod = static_cast<TRegistrationMethod>(ComboRegMethod->currentIndex());
  Options.AutoModelByAsymmetry = CheckAutoModel->isChecked();
  // The fallback is multiplied by 100 first because the whole expression is divided by 100:
  // unreadable text with 0.3 stored gives 30 / 100 = 0.3 again. An entry of -5 becomes -0.05 and
  // is then raised to 0.
  Options.AsymmetryThreshold =
      AtLeast(ReadFloat(EditAsymThreshold->text(), 100.0 * Options.AsymmetryThreshold) / 100.0, 0.0);
  Options.RejectInconsistentPairs = CheckRejectInconsistent->isChecked();
  Options.CombineWeighting = CheckResidualWeights->isChecked() ? cwResidual : cwEqual;
  Options.GroupCombination = CheckAllGroups->isChecked() ? gcAllGroups : gcConsistentGroupsOnly;
  Options.Model = rbMode->ItemIndex() == 1 ? mfmDiffraction : mfmSOR;
}

double TMultiFrameForm::ReadFloat(const QString& text, double defaultValue) {
  std::string s = Trim(text.toStdString());
  // Accepts a decimal comma whatever the system locale, so 3,5 reads as 3.5. A comma is therefore
  // no thousands separator: 1,500 reads as 1.5.
  std::replace(s.begin(), s.end(), ',', '.');
  double value = 0.0;
  // An overflowing text (1e999) is no usable value either.
  if (!TryStrToFloat(s, value) || !std::isfinite(value)) return defaultValue;
  return value;
}

void TMultiFrameForm::ApplyHints() {
  SetControlHint(edDefaultDefocus,
                 QStringLiteral("One-sided defocus |dz| [mm] given to the images added next (taken from the main "
                                "window). The value of each image can be changed in the table (column |defocus|); the "
                                "side of the focus is given by INTRA / EXTRA."));
  SetControlHint(edRobustSigma,
                 QStringLiteral("Outlier test inside each defocus group of at least 3 pairs: a pair is rejected when "
                                "its RMS differs from the group median by more than this number of robust sigmas "
                                "(1.4826 x MAD, but at least the pairs' own noise and 2 % of the median RMS, so that "
                                "noise alone never rejects a pair).\nTypical 3 to 3.5; 0 = no outlier test."));
  SetControlHint(edMinCorrelation,
                 QStringLiteral("Registered pairs with a lower INTRA / EXTRA correlation (-1 to 1) are rejected.\n"
                                "-1 = no limit."));
  SetControlHint(EditPairTol,
                 QStringLiteral("Pairing tolerance [mm]: with symmetric pairing an INTRA and an EXTRA image are paired "
                                "only when their |dz| differ by at most this value. Images without a partner are "
                                "listed with the reason."));
  SetControlHint(EditAsymThreshold,
                 QStringLiteral("Used with Auto model: a pair whose defocus asymmetry |dz extra - dz intra| / mean |dz| "
                                "exceeds this value [%] is computed with DM (separate planes and scales), the other "
                                "pairs with SOR."));
  SetControlHint(ComboPairing,
                 QStringLiteral("symmetric: INTRA and EXTRA images with the same |dz| within the tolerance.\n"
                                "asymmetric allowed: the nearest INTRA and EXTRA images are paired even with different "
                                "|dz|.\nmanual: pairs are given by the Pair # column of the table."));
  SetControlHint(ComboRegMethod,
                 QStringLiteral("How the INTRA and EXTRA discs are centred on each other.\nDisc centroid is "
                                "recommended; disc edge fit is an alternative; gradient correlation is the former "
                                "method (biased on aberrated discs)."));
  SetControlHint(StringGridFrames,
                 QStringLiteral("Use: YES / NO. The |defocus| [mm] and the disc diameter [px] can be edited; Pair # is "
                                "used with manual pairing. Select a row to see the image."));
}

// ---------------------------------------------------------------------------
// Status, result and option changes

void TMultiFrameForm::SetStatus(const QString& text) {
  LabelStatus->setText(text);
  // The hint may still hold an earlier text that was cut. It is cleared here because the layout,
  // which would set it again, is skipped until the form is ready.
  SetControlHint(LabelStatus, QString());
  if (Ready) LayoutBottomPanel();
}

void TMultiFrameForm::SetResultSummary(const QString& text) {
  LabelResultSummary->setText(text);
  SetControlHint(LabelResultSummary, QString());
  // The summary's height decides where both result grids start, so a new text means placing the
  // whole page again.
  if (Ready) LayoutResultsPage();
}

// Discards the result, because it no longer belongs to the settings on screen. The new settings
// are not copied into Options here; UpdateOptions does that. The three flags hold back signals
// caused by building the form, by the initial fill and by updates made in code.
void TMultiFrameForm::P1OptionChanged() {
  if (loading_ || !Ready || Updating) return;
  ClearAnalysis();
}

// Returns the form to the state without a result while the list of images stays. The data is
// emptied before the grids are refreshed, so that the refreshes start from the cleared state.
void TMultiFrameForm::ClearAnalysis() {
  HasResult = false;
  PairResults.clear();
  CombinedResult = TWavefrontResult{};
  Statistics = TMultiFrameStatistics{};
  SetResultSummary(QLatin1String(kNoResult));
  SetStatus(QLatin1String(kNoResult));
  ResetFrameStatus(Frames);
  // The frame grid is left alone while Updating is set; the pair and statistics grids are
  // refreshed in either case.
  if (!Updating) RefreshGrid();
  RefreshPairs();
  RefreshStatistics();
}

// ---------------------------------------------------------------------------
// Grids

void TMultiFrameForm::ConfigureGrids() {
  // The length of the width list sets the number of columns: 9 for the images, 14 for the pairs
  // and 12 for the statistics. Adding a width in the middle also shifts the column numbers used in
  // FitGridsOnce.
  auto configure = [](QTableWidget* grid, std::initializer_list<int> widths) {
    grid->setColumnCount(static_cast<int>(widths.size()));
    // Keeps at least one row, even before any data is there.
    grid->setRowCount(std::max(grid->rowCount(), 1));
    int column = 0;
    for (int width : widths) grid->setColumnWidth(column++, S(width));
  };
  configure(StringGridFrames, {55, 65, 310, 105, 90, 90, 130, 60, 120});
  configure(GridPairs, {45, 130, 130, 95, 80, 80, 80, 80, 80, 100, 220, 75, 110, 320});
  configure(GridStatistics, {35, 35, 190, 85, 85, 85, 85, 85, 85, 95, 95, 130});
  GridsResize();
}

void TMultiFrameForm::GridsResize() {
  // A resize that the fitting itself causes (a scroll bar coming or going)
  // fits the columns once more afterwards instead of being lost.
  if (gridsBusy_) {
    gridsAgain_ = true;
    return;
  }
  // Normally one or two passes are enough: the first may bring up a scroll bar, whose resize event
  // sets gridsAgain_, and the second fits the columns to the narrower viewport. The limit of three
  // ends the case where a scroll bar comes and goes with each fit.
  for (int pass = 0; pass < 3; ++pass) {
    // Cleared before each pass, so that afterwards it tells only whether this pass caused another
    // resize.
    gridsAgain_ = false;
    {
      TBusyFlag busy(gridsBusy_);
      FitGridsOnce();
    }
    if (!gridsAgain_) break;
  }
}

void TMultiFrameForm::FitGridsOnce() {
  struct TFit {
    QTableWidget* Grid;
    int Column;
    int Minimum;
  };
  // One column per grid is fitted separately: column 6 for the images, and the last column, 13 and
  // 11, for the other two. The minimums repeat the design widths given for these columns in
  // ConfigureGrids, so change both together.
  const TFit fits[] = {{StringGridFrames, 6, 130}, {GridPairs, 13, 320}, {GridStatistics, 11, 130}};
  for (const TFit& fit : fits) {
    WidenGridColumnsToText(fit.Grid, S(360));
    // The minimum is the larger of the text width and the scaled design width. At scale 1, a text
    // of 200 px in column 6 of the image grid gives max(200, 130) = 200, and one of 90 px gives
    // 130.
    FitGridColumn(fit.Grid, fit.Column, std::max(GridTextWidth(fit.Grid, fit.Column), S(fit.Minimum)));
  }
}

// ---------------------------------------------------------------------------
// Layouts

void TMultiFrameForm::LayoutTopPanel() {
  // Setting the panel height at the end sends a resize event that leads back here through
  // eventFilter. The nested call can be dropped, because the rows depend on the panel's width and
  // not on its height.
  if (topLayoutBusy_) return;
  TBusyFlag busy(topLayoutBusy_);
  const int margin = S(16);
  const int clientWidth = PanelTop->width();
  LabelTitle->adjustSize();
  LabelTitle->move(margin, LabelTitle->y());
  const int infoBottom =
      FitWrappedLabel(LabelInfo, margin, LabelTitle->y() + LabelTitle->height() + S(4), clientWidth - 2 * margin, 0, 0);
  // Sizes these again before they are placed, so that the rows use their current text and font.
  // The edits and drop-down lists keep the widths they were created with.
  for (QWidget* control :
       std::initializer_list<QWidget*>{cbPhotometricCalibration, LabelDefaultDefocus, LabelPairingMode, LabelPairTol,
                                       LabelRegMethod, LabelRobustSigma, LabelMinCorrelation, CheckRejectInconsistent,
                                       CheckAutoModel, LabelAsymPercent})
    control->adjustSize();
  // The nullptr entries separate groups: a label and its field have none between them, and the
  // Auto model check box, its threshold and the percent sign form one group. FlowBreak() stands
  // between the buttons and the settings. The returned bottom edge gives the panel its height.
  const int bottom = FlowControls(
      {btnAddIntra, nullptr, btnAddExtra, nullptr, btnRemove, nullptr, btnClear, nullptr, cbPhotometricCalibration,
       FlowBreak(), LabelDefaultDefocus, edDefaultDefocus, nullptr, LabelPairingMode, ComboPairing, nullptr,
       LabelPairTol, EditPairTol, nullptr, LabelRegMethod, ComboRegMethod, nullptr, LabelRobustSigma, edRobustSigma,
       nullptr, LabelMinCorrelation, edMinCorrelation, nullptr, CheckRejectInconsistent, nullptr, CheckAutoModel,
       EditAsymThreshold, LabelAsymPercent},
      margin, infoBottom + S(8), clientWidth - margin, S(18), S(8), S(6));
  const int height = bottom + S(8);
  if (PanelTop->height() != height) SetControlHeight(PanelTop, height);
}

void TMultiFrameForm::LayoutBottomPanel() {
  // Guards against the same loop as in the top panel: the height set at the end would start this
  // layout again.
  if (bottomLayoutBusy_) return;
  TBusyFlag busy(bottomLayoutBusy_);
  const int margin = S(8);
  const int clientWidth = PanelBottom->width();
  btnAnalyze->resize(S(150), btnAnalyze->height());
  btnPreviewPairs->resize(S(130), btnPreviewPairs->height());
  // Close is pinned to the right edge and placed first, because its position limits the row on the
  // left. At scale 1 and a panel width of 1000 it starts at 1000 - 8 - 120 = 872, so the other
  // controls may reach up to 872 - 16 = 856.
  btnClose->setGeometry(clientWidth - margin - S(120), margin, S(120), btnClose->height());
  const int flowBottom = FlowControls({btnAnalyze, nullptr, btnPreviewPairs, nullptr, rbMode}, margin, margin,
                                      btnClose->x() - 2 * margin, S(16), S(8), S(6));
  // The status text starts below whichever is lower, the left-hand controls or Close, so it cannot
  // overlap either when the left side wraps.
  const int top = std::max(flowBottom, btnClose->y() + btnClose->height()) + S(4);
  // Room for three lines of status text plus 2 px, so that a long message cannot push the pages
  // off the dialog.
  const int maxHeight = 3 * WrappedTextHeight(LabelStatus, QStringLiteral("Ag"), 1000) + 2;
  SetControlHint(LabelStatus, QString());  // set again when the text is cut
  const int bottom = FitWrappedLabel(LabelStatus, margin, top, clientWidth - 2 * margin, 0, maxHeight);
  const int height = bottom + S(4);
  if (PanelBottom->height() != height) SetControlHeight(PanelBottom, height);
}

void TMultiFrameForm::LayoutImagesPanel() {
  const int margin = S(12), gap = S(4);
  // The second column starts after the wider check box of the first. At scale 1, widths of 110 and
  // 70 give 12 + 110 + 24 = 146.
  const int column2 =
      margin + std::max(CheckResidualWeights->width(), CheckBoxUseRegistration->width()) + S(24);
  const int need = column2 + std::max(CheckAllGroups->width(), CheckBoxRotateExtra->width()) + margin;
  // Widens the panel but does not narrow it. This can call the method again through the resize
  // event; no guard is needed, because the nested call finds the width sufficient and does not set
  // it again. The sizes are read afterwards so that they include the change.
  if (PanelImagesRight->width() < need) SetControlWidth(PanelImagesRight, need);
  const int clientWidth = PanelImagesRight->width(), clientHeight = PanelImagesRight->height();
  const int innerWidth = clientWidth - 2 * margin;

  LabelPreview->move(margin, margin);
  const int previewTop = LabelPreview->y() + LabelPreview->height() + S(8);
  // The height of three check box rows and the pairing text, with the three gaps between them and
  // 2 px to spare. It must agree with the rows placed further down; a new row has to be added in
  // both places.
  const int block = 3 * gap + CheckBoxUseRegistration->height() + CheckResidualWeights->height() +
                    CheckBoxRobustMedian->height() + WrappedTextHeight(LabelPairing, LabelPairing->text(), innerWidth) +
                    2;
  // The block sits at the bottom of the panel and the preview takes the rest. At scale 1, with a
  // height of 600, a block of 160 and previewTop 40, the checks start at 428 and the preview is
  // 428 - 10 - 40 = 378 high. In a panel that is too low, the checks stop at previewTop instead of
  // covering the caption.
  const int checksTop = std::max(clientHeight - margin - block, previewTop);
  const int previewHeight = std::max(checksTop - S(10) - previewTop, 1);
  ImagePreview->setGeometry(margin, previewTop, innerWidth, previewHeight);
  // A preview lower than this would show nothing useful, so it is hidden; its height is kept at 1
  // or more so that the geometry stays valid.
  ImagePreview->setVisible(previewHeight >= S(30));

  CheckBoxUseRegistration->move(margin, checksTop);
  CheckBoxRotateExtra->move(column2, checksTop);
  const int row2 = checksTop + CheckBoxUseRegistration->height() + gap;
  CheckResidualWeights->move(margin, row2);
  CheckAllGroups->move(column2, row2);
  const int row3 = row2 + CheckResidualWeights->height() + gap;
  CheckBoxRobustMedian->move(margin, row3);
  FitWrappedLabel(LabelPairing, margin, row3 + CheckBoxRobustMedian->height() + gap, innerWidth, 0, 0);
}

void TMultiFrameForm::LayoutResultsPage() {
  const int pageWidth = TabResults->width(), pageHeight = TabResults->height();
  SetControlHint(LabelResultSummary, QString());  // set again when the text is cut
  // The summary may take up to half of the page, which leaves the other half for the grids however
  // long the text is.
  const int bottom = FitWrappedLabel(LabelResultSummary, S(12), S(8), pageWidth - S(24), 0, pageHeight / 2);
  const int panelHeight = bottom + S(8);
  PanelResultsTop->setGeometry(0, 0, pageWidth, panelHeight);
  // The two grids share the remaining height equally, but the pair grid keeps at least 60 design
  // pixels. At scale 1, a page of 600 with a summary panel of 40 gives 280 each; a page of 100
  // gives the pair grid 60 and leaves 0 for the statistics.
  const int pairsHeight = std::max((pageHeight - panelHeight) / 2, S(60));
  GridPairs->setGeometry(0, panelHeight, pageWidth, pairsHeight);
  GridStatistics->setGeometry(0, panelHeight + pairsHeight, pageWidth,
                              std::max(pageHeight - panelHeight - pairsHeight, 0));
}

// Lays out everything at once for the end of FormCreate; later changes reach the single methods
// through resize events or new texts.
void TMultiFrameForm::LayoutControls() {
  LayoutTopPanel();
  LayoutBottomPanel();
  LayoutImagesPanel();
  LayoutResultsPage();
}
