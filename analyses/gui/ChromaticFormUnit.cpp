/*
 * Builds and drives a dialog that compares a colour INTRA frame with an EXTRA frame and reports
 * the chromatic aberration between blue, green and red. The constructor first creates the widgets
 * and then FormCreate connects them, so handlers can rely on every control being there. Image
 * files are read into planes, calibrated and validated before they replace the stored pair, and an
 * analysis reads the controls, reloads both files and works on local copies. Progress reports run
 * the event loop in the middle of an analysis, so the flags Running and InputsChanged decide
 * whether the finished result is shown or dropped. Changing an input outside a run clears the
 * stored result at once, which keeps the Results page from describing other settings.
 */
#include "ChromaticFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>

#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "ResultsUnit.h"
#include "ResultsUnitDraw.h"

namespace {

int S(int n) { return ScalePx(n); }

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U8(const QString& text) { return text.toStdString(); }
QString FileNameOnly(const QString& path) { return Q(ExtractFileName(U8(path))); }
QString ExceptionText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// Restores a flag when the scope ends, also by an exception.
class TFlagScope {
 public:
  // The old value is copied in the initializer list, before the body overwrites the flag. Nested
  // scopes on one flag therefore hand back the value they found, not simply false.
  TFlagScope(bool& flag, bool value) : flag_(flag), old_(flag) { flag_ = value; }
  ~TFlagScope() { flag_ = old_; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

 private:
  // Held by reference, so the flag must outlive the scope; the uses here pass members of the form.
  bool& flag_;
  bool old_;
};

// Design lengths (96-dpi pixels).
constexpr int kMargin = 12;
constexpr int kGap = 12;
constexpr int kEditWidth = 80;
constexpr int kLayoutComboWidth = 175;
constexpr int kLoadButtonWidth = 170;
// Upper limit for the Analyze button, applied in LayoutInputPage even when its caption or the text
// column would allow more.
constexpr int kAnalyzeMaxWidth = 440;

const char* const kCaption = "Chromatic aberration analysis - INTRA/EXTRA pair";
// Captions and pattern lists alternate, separated by bars, and patterns within a list are
// separated by semicolons. FormCreate passes the string through CaseInsensitiveFilter before the
// open dialog gets it.
const char* const kImageFilter =
    "Supported images|*.fit;*.fits;*.fts;*.bmp;*.png;*.jpg;*.jpeg;*.tif;*.tiff|FITS|*.fit;*.fits;*.fts|Raster "
    "images|*.bmp;*.png;*.jpg;*.jpeg;*.tif;*.tiff|All files|*.*";

// The width is fixed, so a grid column holding such an edit does not stretch it. Code that needs a
// growing edit must reopen the maximum width, as the spectral rows do.
QLineEdit* NewEdit(QWidget* parent, const char* name, const QString& text) {
  auto* edit = Named(new QLineEdit(text, parent), name);
  edit->setFixedWidth(S(kEditWidth));
  return edit;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption) {
  auto* button = Named(new QPushButton(caption, parent), name);
  // In a QDialog push buttons are auto-default, so Enter pressed in an edit would trigger one of
  // them. Switching this off keeps Enter from opening a file dialog.
  button->setAutoDefault(false);
  // No layout manages these buttons, so the size is set by hand: the design width, or more if the
  // caption needs it. LayoutImagesGroup later reads this size back.
  button->resize(std::max(S(kLoadButtonWidth), button->sizeHint().width()), button->sizeHint().height());
  return button;
}

// A label with its edit in the next column of a grid layout.
QLineEdit* EditRow(QGroupBox* group, QGridLayout* grid, int row, const char* labelName, const QString& caption,
                   const char* name, const QString& text, QLabel** label = nullptr) {
  auto* l = Named(new QLabel(caption, group), labelName);
  QLineEdit* edit = NewEdit(group, name, text);
  l->setBuddy(edit);
  grid->addWidget(l, row, 0);
  grid->addWidget(edit, row, 1);
  // The label is handed out for callers that keep it in a member, for example to hide it together
  // with its edit.
  if (label) *label = l;
  return edit;
}

// A group laid out by its own layout gets the size that layout asks for.
void FitGroup(QGroupBox* group, int minWidth) {
  QLayout* layout = group->layout();
  // Brings the layout up to date first, so that the hints read below reflect the current fonts,
  // texts and hidden widgets. The group must already have a layout.
  layout->activate();
  const int width = std::max(minWidth, layout->sizeHint().width());
  // A word-wrapped label makes the height depend on the width, as the note in GroupSettings does.
  // The width is therefore settled first and the height is asked for that width.
  const int height = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->sizeHint().height();
  group->resize(width, std::max(height, layout->minimumSize().height()));
}

// The first y coordinate below the widget: y 12 and height 100 give 112. QRect::bottom() would
// give 111, so the two must not be mixed in the layout sums.
int Bottom(const QWidget* w) { return w->y() + w->height(); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction

TChromaticForm::TChromaticForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint) {
  // BuildForm must run first, because FormCreate connects, fills and measures the widgets it
  // creates.
  BuildForm();
  FormCreate();
}

TChromaticForm::~TChromaticForm() = default;

void TChromaticForm::BuildForm() {
  setObjectName(QStringLiteral("ChromaticForm"));
  setWindowTitle(QLatin1String(kCaption));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Created before the two page builders, since both add their tab to it. The order of those calls
  // is the order of the tabs.
  PageControl = Named(new QTabWidget(this), "PageControl");
  BuildInputPage();
  BuildResultsPage();
  BuildBottomPanel();
  // With stretch 1 the tabs take the spare height, while the bottom panel keeps the height it asks
  // for.
  column->addWidget(PageControl, 1);
  column->addWidget(PanelButtons);
  OpenDialog = std::make_unique<TFileDialog>(TFileDialogKind::fdOpen);
  OpenDialog->FileMustExist = true;
  SaveDialog = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  SaveDialog->DefaultExt = QStringLiteral(".txt");
  SaveDialog->Filter = QStringLiteral("Text files (*.txt)|*.txt|All files (*.*)|*.*");
  SaveDialog->OverwritePrompt = true;
  setMinimumSize(kChromaticFormMinWidth, kChromaticFormMinHeight);
  resize(S(kChromaticFormDesignWidth), S(kChromaticFormDesignHeight));
}

void TChromaticForm::BuildInputPage() {
  TabInput = Named(new QWidget, "TabInput");
  PageControl->addTab(TabInput, QStringLiteral("Input and parameters"));
  auto* page = new QVBoxLayout(TabInput);
  page->setContentsMargins(0, 0, 0, 0);
  InputScroll = Named(new QScrollArea(TabInput), "InputScroll");
  InputScroll->setFrameShape(QFrame::NoFrame);
  // LayoutInputPage computes the size of the panel itself. A resizable scroll area would overwrite
  // that size and defeat the scrolling of content larger than the viewport.
  InputScroll->setWidgetResizable(false);
  page->addWidget(InputScroll);
  // The panel has no layout of its own; its groups, button and labels get their positions from
  // LayoutInputPage. A widget added here must be placed there too.
  InputPanel = Named(new QWidget, "InputPanel");
  QWidget* p = InputPanel;

  // Images: placed by LayoutInputPage.
  GroupImages = Named(new QGroupBox(QStringLiteral("Colour INTRA / EXTRA images"), p), "GroupImages");
  btLoadIntra = NewButton(GroupImages, "btLoadIntra", QStringLiteral("Load colour INTRA..."));
  btLoadExtra = NewButton(GroupImages, "btLoadExtra", QStringLiteral("Load colour EXTRA..."));
  lblIntraFile = Named(new QLabel(QStringLiteral("not loaded"), GroupImages), "lblIntraFile");
  lblExtraFile = Named(new QLabel(QStringLiteral("not loaded"), GroupImages), "lblExtraFile");
  cbPhotometricCalibration =
      Named(new QCheckBox(QStringLiteral("Photometric calibration"), GroupImages), "cbPhotometricCalibration");
  cbPhotometricCalibration->adjustSize();

  // Instrument.
  GroupInstrument = Named(new QGroupBox(QStringLiteral("Instrument"), p), "GroupInstrument");
  {
    auto* grid = new QGridLayout(GroupInstrument);
    grid->setHorizontalSpacing(S(12));
    grid->setVerticalSpacing(S(8));
    edAperture = EditRow(GroupInstrument, grid, 0, "lblAperture", QStringLiteral("Aperture [mm]:"), "edAperture",
                         QStringLiteral("200"));
    edFocalLength = EditRow(GroupInstrument, grid, 1, "lblFocalLength", QStringLiteral("Focal length [mm]:"),
                            "edFocalLength", QStringLiteral("1000"));
    edPixelSize = EditRow(GroupInstrument, grid, 2, "lblPixelSize", QStringLiteral("Pixel size [um]:"), "edPixelSize",
                          QStringLiteral("2.9"));
    edBinning =
        EditRow(GroupInstrument, grid, 3, "lblBinning", QStringLiteral("Binning:"), "edBinning", QStringLiteral("1"));
    edObstruction = EditRow(GroupInstrument, grid, 4, "lblObstruction", QStringLiteral("Central obstruction [%]:"),
                            "edObstruction", QStringLiteral("0"));
    // The empty row below the last edit takes the spare height, so the rows stay together at the
    // top when the group is taller than they need.
    grid->setRowStretch(5, 1);
  }

  // Spectral channels: a wavelength and a weight per row.
  GroupSpectral = Named(new QGroupBox(QStringLiteral("Spectral channels"), p), "GroupSpectral");
  {
    auto* grid = new QGridLayout(GroupSpectral);
    grid->setHorizontalSpacing(S(12));
    grid->setVerticalSpacing(S(8));
    grid->addWidget(Named(new QLabel(QStringLiteral("Wavelength [nm]"), GroupSpectral), "lblLambdaHeader"), 0, 1);
    grid->addWidget(Named(new QLabel(QStringLiteral("Weight"), GroupSpectral), "lblWeightHeader"), 0, 2);
    // The last two fields point at the members that hold the edits, so the loop can create a row
    // and store its widgets without a separate block per channel.
    struct TRow {
      const char *Label, *Caption, *Lambda, *LambdaText, *Weight, *WeightText;
      QLineEdit **LambdaEdit, **WeightEdit;
    };
    const TRow rows[] = {
        {"lblBlue", "Blue", "edLambdaB", "486.1", "edWeightB", "0.25", &edLambdaB, &edWeightB},
        {"lblGreen", "Green", "edLambdaG", "546.1", "edWeightG", "0.50", &edLambdaG, &edWeightG},
        {"lblRed", "Red", "edLambdaR", "656.3", "edWeightR", "0.25", &edLambdaR, &edWeightR},
    };
    // Row 0 holds the headers. The three channels take rows 1 to 3, which leaves r at 4 for the
    // note and r + 1 = 5 for the stretching row.
    int r = 1;
    for (const TRow& row : rows) {
      grid->addWidget(Named(new QLabel(QLatin1String(row.Caption), GroupSpectral), row.Label), r, 0);
      *row.LambdaEdit = NewEdit(GroupSpectral, row.Lambda, QLatin1String(row.LambdaText));
      *row.WeightEdit = NewEdit(GroupSpectral, row.Weight, QLatin1String(row.WeightText));
      // Fixed widths would cap the columns below their headers and the note.
      for (QLineEdit* edit : {*row.LambdaEdit, *row.WeightEdit}) {
        edit->setMinimumWidth(S(kEditWidth));
        edit->setMaximumWidth(QWIDGETSIZE_MAX);
      }
      grid->addWidget(*row.LambdaEdit, r, 1);
      grid->addWidget(*row.WeightEdit, r, 2);
      ++r;
    }
    lblWeightsNote = Named(new QLabel(QStringLiteral("Weights are normalized automatically before use."), GroupSpectral),
                           "lblWeightsNote");
    grid->addWidget(lblWeightsNote, r, 0, 1, 3);
    grid->setRowStretch(r + 1, 1);
  }

  // Image and solver settings.
  GroupSettings = Named(new QGroupBox(QStringLiteral("Image and solver settings"), p), "GroupSettings");
  {
    auto* grid = new QGridLayout(GroupSettings);
    grid->setHorizontalSpacing(S(12));
    grid->setVerticalSpacing(S(8));
    lblFitsLayout = Named(new QLabel(QStringLiteral("FITS colour layout:"), GroupSettings), "lblFitsLayout");
    cbFitsLayout = Named(new QComboBox(GroupSettings), "cbFitsLayout");
    // BuildColorOptions decodes the choice by its index, so an entry inserted or moved here needs
    // the same change in that switch.
    cbFitsLayout->addItems({QStringLiteral("Automatic"), QStringLiteral("RGB planes (NAXIS3)"),
                            QStringLiteral("RGB interleaved"), QStringLiteral("Bayer CFA"),
                            QStringLiteral("Monochrome copy")});
    cbFitsLayout->setCurrentIndex(0);
    cbFitsLayout->setFixedWidth(S(kLayoutComboWidth));
    lblFitsLayout->setBuddy(cbFitsLayout);
    grid->addWidget(lblFitsLayout, 0, 0);
    grid->addWidget(cbFitsLayout, 0, 1, Qt::AlignLeft);
    edBayerPattern = EditRow(GroupSettings, grid, 1, "lblBayerPattern", QStringLiteral("Bayer override:"),
                             "edBayerPattern", QString(), &lblBayerPattern);
    edThreshold = EditRow(GroupSettings, grid, 2, "lblThreshold", QStringLiteral("Disc threshold [%]:"), "edThreshold",
                          QStringLiteral("15"), &lblThreshold);
    edIterations = EditRow(GroupSettings, grid, 3, "lblIterations", QStringLiteral("Iterations:"), "edIterations",
                           QStringLiteral("2500"), &lblIterations);
    edZernikeOrder = EditRow(GroupSettings, grid, 4, "lblZernikeOrder", QStringLiteral("Max Zernike order:"),
                             "edZernikeOrder", QStringLiteral("6"), &lblZernikeOrder);
    // The hidden edits still carry values: ApplyMainSettings writes the iterations and the Zernike
    // order into them, and ReadSolverControls reads them back for the run. The casts give the
    // braced list one common element type.
    for (QWidget* hidden : {static_cast<QWidget*>(lblIterations), static_cast<QWidget*>(edIterations),
                            static_cast<QWidget*>(lblZernikeOrder), static_cast<QWidget*>(edZernikeOrder)})
      hidden->hide();
    rbMode = Named(new TRadioGroup(QStringLiteral("Mode"),
                                   {QStringLiteral("SOR Neumann (fast)"), QStringLiteral("DM (Diffraction Model)")},
                                   GroupSettings),
                   "rbMode");
    // Index 0 stands for SolverOptions.Advanced = false and index 1 for true, in both directions.
    // Swapping the captions would swap the solvers.
    rbMode->SetItemIndex(0);
    grid->addWidget(rbMode, 5, 0, 1, 2);
    cbRotateExtra = Named(new QCheckBox(QStringLiteral("Rotate EXTRA 180 degrees for pupil mapping"), GroupSettings),
                          "cbRotateExtra");
    cbRotateExtra->setChecked(true);
    grid->addWidget(cbRotateExtra, 6, 0, 1, 2);
    cbAutoCollimation =
        Named(new QCheckBox(QStringLiteral("Autocollimation (double-pass)"), GroupSettings), "cbAutoCollimation");
    grid->addWidget(cbAutoCollimation, 7, 0, 1, 2);
    lblSettingsNote = Named(new QLabel(QStringLiteral("Use linear RGB data. Avoid clipped channels and camera gamma or "
                                                      "white-balance processing."),
                                       GroupSettings),
                            "lblSettingsNote");
    // Wrapping makes the height of this group depend on its width, which FitGroup takes into
    // account.
    lblSettingsNote->setWordWrap(true);
    grid->addWidget(lblSettingsNote, 8, 0, 1, 2);
    grid->setRowStretch(9, 1);
    grid->setColumnStretch(1, 1);
  }

  btAnalyze = Named(new QPushButton(QStringLiteral("Analyze chromatic aberration"), p), "btAnalyze");
  btAnalyze->setAutoDefault(false);
  QFont bold = btAnalyze->font();
  bold.setBold(true);
  btAnalyze->setFont(bold);
  // The button sits outside a layout, so it needs an explicit size. The bold font is set first
  // because the size hint depends on it. LayoutInputPage keeps this height but recomputes the
  // width.
  btAnalyze->resize(std::max(S(300), btAnalyze->sizeHint().width()), std::max(S(32), btAnalyze->sizeHint().height()));
  Label18 = Named(new QLabel(QStringLiteral("The same two colour frames are split into B/G/R; each channel gets its "
                                            "own disc measurement and wavefront reconstruction."),
                             p),
                  "Label18");
  // The texts of this label and the next are set in FormCreate, before SetupLayout measures how
  // many lines they need.
  Label19 = Named(new QLabel(p), "Label19");
  Label20 = Named(new QLabel(p), "Label20");
  // The scroll area takes ownership of the panel, which was created without a parent.
  InputScroll->setWidget(InputPanel);
}

void TChromaticForm::BuildResultsPage() {
  TabResults = Named(new QWidget, "TabResults");
  PageControl->addTab(TabResults, QStringLiteral("Results"));
  auto* page = new QVBoxLayout(TabResults);
  page->setContentsMargins(S(8), S(8), S(8), S(8));
  page->setSpacing(S(8));

  GroupSummary = Named(new QGroupBox(QStringLiteral("Summary metrics"), TabResults), "GroupSummary");
  // The order is the order on screen from top to bottom, not the order of the numbers. The names
  // below must stay in step with it.
  QLabel** labels[] = {&Label21, &Label22, &Label25, &Label23, &Label26, &Label24};
  const char* names[] = {"Label21", "Label22", "Label25", "Label23", "Label26", "Label24"};
  int top = S(24);
  for (int i = 0; i < 6; ++i) {
    QLabel* label = Named(new QLabel(GroupSummary), names[i]);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->move(S(12), top);
    // The height is taken after the bold font is set, as the hint depends on it. The width is a
    // start value that LayoutSummary replaces when the group is resized.
    label->resize(S(600), label->sizeHint().height());
    top += label->height() + S(4);
    *labels[i] = label;
  }
  // Red only over a result (UpdateSummaryLabels); ClearResult makes it neutral.
  GroupSummary->setFixedHeight(top + S(8));
  page->addWidget(GroupSummary);

  GridChannels = Named(new QTableWidget(TabResults), "GridChannels");
  GridChannels->setSelectionBehavior(QAbstractItemView::SelectRows);
  GridChannels->setEditTriggers(QAbstractItemView::NoEditTriggers);
  GridChannels->setFixedHeight(S(4 * 38 + 8));
  page->addWidget(GridChannels);

  MemoResults = Named(new QPlainTextEdit(TabResults), "MemoResults");
  MemoResults->setReadOnly(true);
  // A fixed-pitch font lets text padded with spaces line up in columns.
  MemoResults->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  // The report takes the height that the summary and the table, both of fixed height, leave over.
  page->addWidget(MemoResults, 1);
}

void TChromaticForm::BuildBottomPanel() {
  PanelButtons = Named(new QWidget(this), "PanelButtons");
  auto* row = new QHBoxLayout(PanelButtons);
  row->setContentsMargins(S(8), S(4), S(8), S(4));
  row->setSpacing(S(8));
  // A QDialog has no status bar of its own, so one is placed in the button row.
  StatusBar = Named(new QStatusBar(PanelButtons), "StatusBar");
  // The bar stands left of the buttons, not in the corner of the window, so a size grip would
  // appear in the wrong place.
  StatusBar->setSizeGripEnabled(false);
  StatusLabel = Named(new QLabel(StatusBar), "StatusLabel");
  StatusBar->addWidget(StatusLabel, 1);
  btSave = Named(new QPushButton(QStringLiteral("Save results..."), PanelButtons), "btSave");
  btClose = Named(new QPushButton(QStringLiteral("Close"), PanelButtons), "btClose");
  for (QPushButton* b : {btSave, btClose}) {
    b->setAutoDefault(false);
    b->setMinimumWidth(std::max(S(110), b->sizeHint().width()));
  }
  // There is no result to save when the dialog opens.
  btSave->setEnabled(false);
  row->addWidget(StatusBar, 1);
  row->addWidget(btSave);
  row->addWidget(btClose);
}

void TChromaticForm::FormCreate() {
  // Called before toggled is connected below, so a state set here does not start
  // cbPhotometricCalibrationClick and a reload.
  InitCalibrationCheckBox(cbPhotometricCalibration);
  cbPhotometricCalibration->adjustSize();
  connect(cbPhotometricCalibration, &QCheckBox::toggled, this, [this] { cbPhotometricCalibrationClick(); });
  connect(btLoadIntra, &QPushButton::clicked, this, [this] { btLoadIntraClick(); });
  connect(btLoadExtra, &QPushButton::clicked, this, [this] { btLoadExtraClick(); });
  connect(btAnalyze, &QPushButton::clicked, this, [this] { btAnalyzeClick(); });
  connect(btSave, &QPushButton::clicked, this, [this] { btSaveClick(); });
  connect(btClose, &QPushButton::clicked, this, [this] { btCloseClick(); });
  WireInvalidationHandlers();
  // The defaults must be in place before UpdateSolverControls, which shows SolverOptions in the
  // mode buttons.
  SolverOptions = DefaultChromaticSolverOptions();
  UpdateSolverControls();
  edBayerPattern->clear();
  cbFitsLayout->setCurrentIndex(0);
  InitializeGrid();
  ClearResult();

  // With the starting values of 200 mm aperture and 1000 mm focal length, N is 5 and T = 2 *
  // 0.5461 um * 25 = 27.3 um. Outer channels 30 um and 20 um from green then give RC = 50 / 54.6 =
  // 0.92 and RCMaxGreen = 30 / 27.3 = 1.10.
  SetControlHint(Label21, QStringLiteral("RC = (|B-G| + |R-G|) / (2T): sum of both outer-channel focus deviations from "
                                         "green.\nRCMaxGreen = max(|B-G|, |R-G|) / T: worst outer channel relative to "
                                         "green.\nT = 2*lambdaG*N^2. +/- values are statistical 1-sigma; threshold "
                                         "sensitivity is listed separately in the results."));
  Label19->setText(QStringLiteral("RC = (|B-G|+|R-G|)/(2T) and RCMaxGreen = max|C-G|/T use the B and R longitudinal "
                                  "focus relative to the green focus, T = 2*lambdaG*N^2. Polychromatic Strehl uses the "
                                  "spectral weights in one common image plane."));
  Label20->setText(QStringLiteral("Outputs: RC, RCMaxGreen, focus relative to green, per-channel RMS/PV, SR at own "
                                  "focus and at the best common focus, polychromatic Strehl at green and best common "
                                  "focus, relative secondary spectrum |B-R|/(2f), Z4,0 spherical term span and lateral "
                                  "colour shift indicator."));
  SetControlHint(Label22, QStringLiteral("Green focus: one image plane for all channels, placed at the G focus."));
  SetControlHint(Label23, QStringLiteral("Best common focus: one image plane for all channels where the weighted "
                                         "polychromatic Strehl is maximal."));
  SetControlHint(Label24, QStringLiteral("Half of the B-R longitudinal focus difference divided by the focal length."));
  OpenDialog->Filter = Q(CaseInsensitiveFilter(kImageFilter));
  SetStatus(QStringLiteral("Load a colour INTRA/EXTRA pair."));
  ApplyHints();
  // Comes last because it measures the labels: the heights of Label19 and Label20 follow from the
  // texts set above.
  SetupLayout();
}

// Routes changes of the numeric, layout and solver inputs to the code that drops the result.
// cbPhotometricCalibration is not in the list because its own handler reloads the images, and
// ImportSourceFiles clears the result on that path. A new input that affects the analysis has to
// be added here, or an outdated result stays visible.
void TChromaticForm::WireInvalidationHandlers() {
  for (QLineEdit* edit : {edAperture, edFocalLength, edPixelSize, edBinning, edObstruction, edLambdaB, edLambdaG,
                          edLambdaR, edWeightB, edWeightG, edWeightR, edBayerPattern, edThreshold, edIterations,
                          edZernikeOrder})
    connect(edit, &QLineEdit::textChanged, this, [this] { edIterationsChange(); });
  connect(cbFitsLayout, &QComboBox::currentIndexChanged, this, [this] { edIterationsChange(); });
  connect(cbRotateExtra, &QCheckBox::toggled, this, [this] { edIterationsChange(); });
  connect(cbAutoCollimation, &QCheckBox::toggled, this, [this] { edIterationsChange(); });
  // The radio group reports through a callback, not a connected signal, and the mode has its own
  // handler because it is also stored in SolverOptions.
  rbMode->OnClick = [this] { rbModeClick(); };
}

// The defaults quoted in these hints, such as 15 for the threshold and 2500 iterations, repeat the
// starting texts of BuildInputPage, so both places have to change together.
void TChromaticForm::ApplyHints() {
  SetControlHint(edAperture, QStringLiteral("Clear aperture of the telescope [mm]."));
  SetControlHint(edFocalLength,
                 QStringLiteral("Effective focal length at the camera [mm] (including a Barlow lens or reducer)."));
  SetControlHint(edPixelSize, QStringLiteral("Physical pixel size of the colour camera [um] (without binning)."));
  SetControlHint(edBinning, QStringLiteral("Binning used for the images (1 = none)."));
  SetControlHint(edObstruction, QStringLiteral("Diameter of the central obstruction in % of the aperture diameter; 0 "
                                               "for a refractor."));
  SetControlHint(edLambdaB, QStringLiteral("Effective wavelength of the blue channel [nm] (camera filter and spectrum "
                                           "of the source)."));
  SetControlHint(edLambdaG, QStringLiteral("Effective wavelength of the green channel [nm]; the focus shifts and RC "
                                           "are relative to it."));
  SetControlHint(edLambdaR, QStringLiteral("Effective wavelength of the red channel [nm]."));
  SetControlHint(edWeightB, QStringLiteral("Spectral weight of the blue channel in the polychromatic Strehl and the "
                                           "weighted RMS (the weights are normalized automatically)."));
  SetControlHint(edWeightG, QStringLiteral("Spectral weight of the green channel (normalized automatically)."));
  SetControlHint(edWeightR, QStringLiteral("Spectral weight of the red channel (normalized automatically)."));
  SetControlHint(cbFitsLayout,
                 QStringLiteral("How the colour data are stored in a FITS file: Automatic (from the header), three RGB "
                                "planes (NAXIS3), interleaved RGB, a raw Bayer mosaic (debayered here) or a "
                                "monochrome copy."));
  SetControlHint(edBayerPattern,
                 QStringLiteral("Bayer pattern of a raw colour image (RGGB, BGGR, GRBG or GBRG), relative to the first "
                                "stored row. Leave blank to use the BAYERPAT keyword of the FITS header."));
  SetControlHint(edThreshold, QStringLiteral("Auxiliary threshold of the disc measurement in each channel [% of the "
                                             "disc brightness] (3 to 80; default 15)."));
  SetControlHint(edIterations, QStringLiteral("Number of SOR iterations of each channel (default 2500)."));
  SetControlHint(edZernikeOrder, QStringLiteral("Highest radial order of the fitted Zernike polynomials."));
}

void TChromaticForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // The flag is a member, so it keeps its value when the same dialog is hidden and shown again.
  CentreOnFirstShow(this, centred_);
}

// Reacts to the size changes of widgets whose contents are placed by hand. The event is not
// consumed: it goes on to the base class, so the watched widget still handles its own resize.
bool TChromaticForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    // The viewport is watched as well because it changes size when a scroll bar appears or goes,
    // while the scroll area itself stays the same.
    if (watched == InputScroll || watched == InputScroll->viewport())
      LayoutInputPage();
    else if (watched == GroupSummary)
      LayoutSummary();
    else if (watched == GridChannels)
      GridChannelsResize();
  }
  return QDialog::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Layout

void TChromaticForm::SetupLayout() {
  for (QLabel* label : {lblIntraFile, lblExtraFile}) label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  cbFitsLayout->setFixedWidth(S(kLayoutComboWidth));
  // The filters are installed once the form is complete, since eventFilter compares against these
  // widgets. The direct call at the end gives the first arrangement without waiting for a resize.
  InputScroll->installEventFilter(this);
  InputScroll->viewport()->installEventFilter(this);
  GroupSummary->installEventFilter(this);
  GridChannels->installEventFilter(this);
  LayoutInputPage();
}

// Places the contents of the images group for the given width and then sets the height of the
// group from its last button. LayoutInputPage relies on that height to position the groups below.
void TChromaticForm::LayoutImagesGroup(int width) {
  const int m = S(kMargin), gap = S(kGap);
  const int top = S(26);
  const int rowStep = btLoadIntra->height() + S(8);
  // Both buttons get the width of the wider one, so the two file names start at the same x.
  const int buttons = std::max(btLoadIntra->width(), btLoadExtra->width());
  btLoadIntra->setGeometry(m, top, buttons, btLoadIntra->height());
  btLoadExtra->setGeometry(m, top + rowStep, buttons, btLoadExtra->height());
  cbPhotometricCalibration->adjustSize();
  // The check box is aligned to the right margin and centred on the height of the INTRA button. It
  // must be placed before the INTRA label, whose width ends at its left edge.
  cbPhotometricCalibration->move(width - m - cbPhotometricCalibration->width(),
                                 top + (btLoadIntra->height() - cbPhotometricCalibration->height()) / 2);
  const int x = m + buttons + gap;
  // The INTRA name stops a gap before the check box, while the EXTRA name may run to the margin.
  // Unscaled, with a group 900 wide and buttons 170 wide, x is 12 + 170 + 12 = 194 and the EXTRA
  // label gets 900 - 12 - 194 = 694. The lower limit of 50 prevents a negative width in a narrow
  // window.
  lblIntraFile->setGeometry(x, top, std::max(S(50), cbPhotometricCalibration->x() - gap - x), btLoadIntra->height());
  lblExtraFile->setGeometry(x, top + rowStep, std::max(S(50), width - m - x), btLoadExtra->height());
  GroupImages->resize(width, Bottom(btLoadExtra) + m);
}

// Arranges the input page in one of two ways: three groups side by side if they fit, otherwise
// instrument above spectral on the left with the settings on the right. It then stacks the button
// and the notes and sizes the panel to the outcome.
void TChromaticForm::LayoutInputPage() {
  // Resizing the panel can show or hide a scroll bar, which resizes the viewport and brings
  // eventFilter back here while the first pass is still running. The flag ends that inner call.
  if (layoutBusy_) return;
  TFlagScope busy(layoutBusy_, true);
  const int m = S(kMargin), gap = S(kGap);
  const QWidget* client = InputScroll->viewport();
  const int clientWidth = client->width(), clientHeight = client->height();
  const QScrollBar* bar = InputScroll->verticalScrollBar();
  // The width of a visible scroll bar is added back, so the choice of arrangement does not depend
  // on the bar. Otherwise the bar could force the narrow form, and its disappearance the wide one,
  // again and again.
  const int available = clientWidth + (bar && bar->isVisible() ? bar->width() : 0);
  // The groups follow their contents (fonts are final only once shown).
  FitGroup(GroupInstrument, S(280));
  FitGroup(GroupSpectral, S(280));
  FitGroup(GroupSettings, S(400));
  const int wi = GroupInstrument->width(), ws = GroupSpectral->width(), wt = GroupSettings->width();
  // Two margins, three groups and two gaps. Unscaled and at the minimum group widths that is 24 +
  // 280 + 280 + 400 + 24 = 1008, so a viewport of 1000 with a visible bar of 17 still counts as
  // wide.
  const bool wide = available >= 2 * m + wi + ws + wt + 2 * gap;
  // The content is at least as wide as its groups, in which case the page scrolls sideways, and
  // otherwise fills the viewport. The narrow form needs 24 + 400 + 12 + 280 = 716 at the minimum
  // widths.
  const int contentWidth =
      wide ? std::max(2 * m + wi + ws + wt + 2 * gap, clientWidth) : std::max(2 * m + wt + gap + std::max(wi, ws), clientWidth);

  GroupImages->move(m, m);
  LayoutImagesGroup(contentWidth - 2 * m);
  const int y0 = Bottom(GroupImages) + gap;
  // The settings keep to the right margin, so extra width opens up between them and the groups on
  // the left.
  GroupSettings->move(contentWidth - m - wt, y0);
  GroupInstrument->move(m, y0);
  int below = 0, textWidth = 0;
  if (wide) {
    GroupSpectral->move(m + wi + gap, y0);
    // The settings group is left out here, because in the wide form the button and the notes fill
    // the column to its left. Its height is counted once the column is complete.
    below = std::max(Bottom(GroupInstrument), Bottom(GroupSpectral));
    textWidth = GroupSettings->x() - gap - m;
  } else {
    GroupSpectral->move(m, Bottom(GroupInstrument) + gap);
    below = std::max(Bottom(GroupSpectral), Bottom(GroupSettings));
    textWidth = contentWidth - 2 * m;
  }
  // The smallest of three limits wins: the cap, the width the caption needs (at least 300) and the
  // text column (at least 50). Unscaled, a hint of 220 and a column of 584 give min(440, 300, 584)
  // = 300.
  const int analyzeWidth = std::min({S(kAnalyzeMaxWidth), std::max(btAnalyze->sizeHint().width(), S(300)),
                                     std::max(textWidth, S(50))});
  btAnalyze->setGeometry(m, below + gap, analyzeWidth, btAnalyze->height());
  int bottom = Bottom(btAnalyze);
  // The returned bottom edge is the start for the next label, so the order in this list is the
  // order down the page.
  for (QLabel* label : {Label18, Label19, Label20}) bottom = FitWrappedLabel(label, m, bottom + gap, textWidth, 0, 0);
  // In the wide form the settings may reach lower than the notes beside them, and the panel has to
  // cover both.
  if (wide) bottom = std::max(bottom, Bottom(GroupSettings));
  const int height = std::max(clientHeight, bottom + m);
  // Resizing just on a real change avoids needless resize events and scroll bar updates while the
  // window is dragged.
  if (InputPanel->width() != contentWidth || InputPanel->height() != height) InputPanel->resize(contentWidth, height);
}

// Adjusts the widths alone; positions and heights stay as BuildResultsPage set them. Unscaled, a
// content width of 900 and a label at x = 12 give 900 - 12 - 12 = 876.
void TChromaticForm::LayoutSummary() {
  const int client = GroupSummary->contentsRect().width();
  for (QLabel* label : {Label21, Label22, Label25, Label23, Label26, Label24})
    label->resize(std::max(S(50), client - label->x() - S(12)), label->height());
}

// ---------------------------------------------------------------------------
// Settings from the main window and the controls

void TChromaticForm::ApplyInstrumentDefaults(double apertureMm, double focalLengthMm, double pixelSizeUm,
                                             double binning, double obstructionPercent) {
  ClearResult();
  // Skips a value that its condition rejects, leaving the present text of the edit. A NaN is
  // skipped too, as its comparisons are false.
  auto put = [](QLineEdit* edit, double value, bool use) {
    // The text keeps up to three decimals, so 3.7612 becomes 3.761. The analysis reads the edit,
    // not the number passed in, and therefore works with the rounded value.
    if (use) edit->setText(Q(FormatFloat("0.###", value)));
  };
  put(edAperture, apertureMm, apertureMm > 0);
  put(edFocalLength, focalLengthMm, focalLengthMm > 0);
  put(edPixelSize, pixelSizeUm, pixelSizeUm > 0);
  put(edBinning, binning, binning > 0);
  // Unlike the other values, 0 is valid here and means no obstruction, so just a negative number
  // counts as not given.
  put(edObstruction, obstructionPercent, obstructionPercent >= 0);
}

void TChromaticForm::ApplyMainSettings(const TChromaticSolverOptions& options, double apertureMm,
                                       double focalLengthMm, double pixelSizeUm, double binning,
                                       double obstructionPercent) {
  ApplyInstrumentDefaults(apertureMm, focalLengthMm, pixelSizeUm, binning, obstructionPercent);
  // The whole record is kept, since it holds settings without a control in this dialog, such as
  // DefocusSign. ReadSolverControls later starts from this copy.
  SolverOptions = options;
  rbMode->SetItemIndex(SolverOptions.Advanced ? 1 : 0);
  // Reduces the sign to -1 or 1: a 0 or another unexpected number becomes 1.
  if (SolverOptions.DefocusSign != -1) SolverOptions.DefocusSign = 1;
  ClearResult();
  // A count that is zero or negative leaves the text of the edit as it is; the same holds for the
  // Zernike order.
  if (options.SORIterations > 0) edIterations->setText(Q(IntToStr(options.SORIterations)));
  if (options.ZernikeOrder > 0) edZernikeOrder->setText(Q(IntToStr(options.ZernikeOrder)));
  cbRotateExtra->setChecked(options.RotateExtra180);
  cbAutoCollimation->setChecked(options.Autocollimation);
  UpdateSolverControls();
}

void TChromaticForm::UpdateSolverControls() {
  // While Updating is set, rbModeClick and InvalidateFromInput return at once, so showing the
  // stored mode is not mistaken for a change by the user.
  TFlagScope updating(Updating, true);
  rbMode->SetItemIndex(SolverOptions.Advanced ? 1 : 0);
}

// Unreadable text silently yields the default, and so does a parsed infinity or NaN, which would
// otherwise spread through the calculation. Callers get no sign that the default was used.
double TChromaticForm::ReadFloat(const QString& text, double defaultValue) {
  double value = 0.0;
  if (!TryStrToFloat(Trim(U8(text)), value, true) || !std::isfinite(value)) return defaultValue;
  return value;
}

int TChromaticForm::ReadInt(const QString& text, int defaultValue) {
  int value = 0;
  return TryStrToInt(Trim(U8(text)), value) ? value : defaultValue;
}

TChromaticSolverOptions TChromaticForm::ReadSolverControls() {
  // Starting from the stored options carries over the fields that have no control here; the five
  // below are then overwritten.
  TChromaticSolverOptions options = SolverOptions;
  options.Advanced = rbMode->ItemIndex() == 1;
  // Text that is not a whole number becomes -1 instead of a usable default, so the bad entry
  // reaches ValidateChromaticSolverOptions and is not quietly replaced by a normal count.
  options.SORIterations = ReadInt(edIterations->text(), -1);
  options.ZernikeOrder = ReadInt(edZernikeOrder->text(), -1);
  options.RotateExtra180 = cbRotateExtra->isChecked();
  options.Autocollimation = cbAutoCollimation->isChecked();
  ValidateChromaticSolverOptions(options);
  return options;
}

// Translates the layout index and the Bayer text into options for the loader and the calibration.
// Both calls in LoadColorFile's path build them afresh from the controls.
TFitsColorOptions TChromaticForm::BuildColorOptions() const {
  TFitsColorOptions options = DefaultFitsColorOptions();
  switch (cbFitsLayout->currentIndex()) {
    case 1: options.Layout = TFitsColorLayout::fclRGBPlanes; break;
    case 2: options.Layout = TFitsColorLayout::fclRGBInterleaved; break;
    case 3: options.Layout = TFitsColorLayout::fclBayer; break;
    case 4: options.Layout = TFitsColorLayout::fclMono; break;
    // Covers index 0 as well as -1, which a combo box reports when nothing is selected.
    default: options.Layout = TFitsColorLayout::fclAuto; break;
  }
  // Case and outer spaces do not matter: " rggb " becomes "RGGB". A blank edit gives an empty
  // pattern, which stands for no override.
  options.BayerPattern = UpperCase(Trim(U8(edBayerPattern->text())));
  return options;
}

// Despite its name this is the shared handler of the connected edits, the layout list and the two
// solver check boxes.
void TChromaticForm::edIterationsChange() { InvalidateFromInput(); }

void TChromaticForm::InvalidateFromInput() {
  if (Updating) return;
  // During a run the change is merely noted. btAnalyzeClick looks at InputsChanged afterwards and
  // discards the result, since the analysis is still using the earlier values.
  if (Running) {
    InputsChanged = true;
    return;
  }
  ClearResult();
}

void TChromaticForm::rbModeClick() {
  if (Updating) return;
  if (Running) {
    InputsChanged = true;
    return;
  }
  // The choice is stored at once, so a later UpdateSolverControls shows the mode the user picked
  // and not the previous one.
  SolverOptions.Advanced = rbMode->ItemIndex() == 1;
  ClearResult();
}

// ---------------------------------------------------------------------------
// Images

void TChromaticForm::LoadRawColorFile(const QString& fileName, TFitsRGBImage& image, TFitsHeader& header,
                                      TFitsColorInfo& info) {
  // Both records are reset first, because the raster branch fills just a few fields and the rest
  // would keep data from another file.
  header = TFitsHeader{};
  info = TFitsColorInfo{};
  const std::string path = U8(fileName);
  if (IsFitsFile(path)) {
    // The loader reports failure by its return value; it is turned into an exception so that
    // callers have a single error path.
    if (!LoadFitsColorImage(path, image, header, info, BuildColorOptions()))
      throw EOrvoError("The FITS colour image could not be loaded.");
    return;
  }
  QImageReader reader(fileName);
  QImage picture;
  if (!reader.read(&picture)) throw EOrvoError(U8(reader.errorString()));
  // Both sides must reach 16 pixels, so a picture of 200 x 15 is refused.
  if (picture.width() < 16 || picture.height() < 16) throw EOrvoError("The image is too small.");
  const TRGB24Image rgb = GraphicToRGB24Image(QPixmap::fromImage(picture));
  TFitsRGBImage planes;
  planes.R = CreateImage(rgb.Width, rgb.Height, 0.0);
  planes.G = CreateImage(rgb.Width, rgb.Height, 0.0);
  planes.B = CreateImage(rgb.Width, rgb.Height, 0.0);
  for (int y = 0; y < rgb.Height; ++y) {
    // Rows are fetched one at a time through RGB24Line, so the loop does not depend on how rows
    // are stored or padded.
    const std::uint8_t* line = RGB24Line(rgb, y);
    for (int x = 0; x < rgb.Width; ++x) {
      // Three bytes per pixel: x = 5 starts at byte 15, with blue at 15, green at 16 and red at
      // 17. The values stay in the range 0 to 255 without scaling.
      const std::uint8_t* p = line + 3 * x;  // blue, green, red
      planes.B[y][x] = p[0];
      planes.G[y][x] = p[1];
      planes.R[y][x] = p[2];
    }
  }
  // The raster branch hands over the planes once they are complete, so an exception above leaves
  // the caller's image untouched.
  image = std::move(planes);
  // Just the size is known for a raster file. The exposure keeps the default of TFitsHeader, and
  // LoadColorFile passes that on to the calibration.
  header.Naxis1 = rgb.Width;
  header.Naxis2 = rgb.Height;
  info.Layout = TFitsColorLayout::fclRGBInterleaved;
  info.Naxis1 = rgb.Width;
  info.Naxis2 = rgb.Height;
  info.Naxis3 = 3;
}

void TChromaticForm::LoadColorFile(const QString& fileName, TFitsRGBImage& image, TFitsHeader& header,
                                   TFitsColorInfo& info) {
  // Calibration follows loading because it works on the planes in place and needs the exposure
  // from the header.
  LoadRawColorFile(fileName, image, header, info);
  const std::string note =
      CalibrateColorImage(image, BuildColorOptions(), header.Exposure, cbPhotometricCalibration->isChecked());
  // The leading comma lets status messages append the note directly after their own text. When two
  // files are loaded in a row, the note of the second replaces that of the first.
  CalibrationNote = note.empty() ? QString() : QStringLiteral(", ") + Q(note);
}

// Loads and validates into local variables and touches the stored images only when both files have
// passed. If EXTRA fails, the earlier pair and its labels stay as they were, though the result is
// already cleared. An empty name skips that side, so one image can be replaced alone.
void TChromaticForm::ImportSourceFiles(const QString& intraFileName, const QString& extraFileName) {
  ClearResult();
  TFitsRGBImage intra, extra;
  TFitsHeader intraHeader, extraHeader;
  TFitsColorInfo intraInfo, extraInfo;
  if (!intraFileName.isEmpty()) {
    LoadColorFile(intraFileName, intra, intraHeader, intraInfo);
    ValidateColorInput(intra, U8(intraFileName), intraInfo);
  }
  if (!extraFileName.isEmpty()) {
    LoadColorFile(extraFileName, extra, extraHeader, extraInfo);
    ValidateColorInput(extra, U8(extraFileName), extraInfo);
  }
  if (!intraFileName.isEmpty()) {
    IntraImage = std::move(intra);
    IntraHeader = intraHeader;
    IntraInfo = intraInfo;
    // The argument may be this very member, as when CalculateChromatic reloads the pair; the
    // assignment then leaves the string unchanged.
    IntraFileName = intraFileName;
    lblIntraFile->setText(FileNameOnly(intraFileName));
    SetControlHint(lblIntraFile, intraFileName);
  }
  if (!extraFileName.isEmpty()) {
    ExtraImage = std::move(extra);
    ExtraHeader = extraHeader;
    ExtraInfo = extraInfo;
    ExtraFileName = extraFileName;
    lblExtraFile->setText(FileNameOnly(extraFileName));
    SetControlHint(lblExtraFile, extraFileName);
  }
}

void TChromaticForm::btLoadIntraClick() { LoadFromButton(false); }

void TChromaticForm::btLoadExtraClick() { LoadFromButton(true); }

// Shared by both load buttons; the flag selects the side, and the other side is passed as an empty
// name and stays as it is.
void TChromaticForm::LoadFromButton(bool extra) {
  OpenDialog->Title = extra ? QStringLiteral("Load colour EXTRA-focal image")
                            : QStringLiteral("Load colour INTRA-focal image");
  // Cancelling leaves the images, the result and the status text unchanged.
  if (!OpenDialog->Execute(this)) return;
  const QString fileName = OpenDialog->FileName;
  try {
    if (extra)
      ImportSourceFiles(QString(), fileName);
    else
      ImportSourceFiles(fileName, QString());
    // Bound after the import, so the reported size is that of the new image. The red plane stands
    // for the three planes.
    const TFitsRGBImage& image = extra ? ExtraImage : IntraImage;
    SetStatus(Q(Format(extra ? "EXTRA loaded: %d x %d px%s." : "INTRA loaded: %d x %d px%s.", image.R.Width(),
                       image.R.Height(), U8(CalibrationNote))));
  } catch (const std::exception& e) {
    OrvoMessageDlg(extra ? QStringLiteral("EXTRA image") : QStringLiteral("INTRA image"), ExceptionText(e),
                   TMsgDlgType::mtError, mbOK, this);
  }
}

void TChromaticForm::cbPhotometricCalibrationClick() {
  if (!CalibrationCheckBoxClicked(cbPhotometricCalibration)) return;
  // With nothing loaded there is nothing to redo; the check box is read again by LoadColorFile at
  // the next load.
  if (IntraFileName.isEmpty() && ExtraFileName.isEmpty()) return;
  try {
    // The cursor object lives inside the try block, so the normal cursor is back before the
    // handler below opens a message.
    TScopedWaitCursor wait;
    ImportSourceFiles(IntraFileName, ExtraFileName);
    SetStatus((cbPhotometricCalibration->isChecked()
                   ? QStringLiteral("Images reloaded with the photometric calibration") + CalibrationNote
                   : QStringLiteral("Images reloaded uncalibrated")) +
              QStringLiteral("."));
  } catch (const std::exception& e) {
    if (cbPhotometricCalibration->isChecked()) {
      OrvoMessageDlg(QStringLiteral("Photometric calibration"),
                     ExceptionText(e) + QStringLiteral("\nThe calibration is switched off and the images are reloaded "
                                                       "uncalibrated."),
                     TMsgDlgType::mtError, mbOK, this);
      SetCalibrationCheckBox(cbPhotometricCalibration, false);
      // Repeats the reload with the box now off. If that fails too, the else branch just reports
      // it, so the retry does not go on.
      cbPhotometricCalibrationClick();
    } else {
      OrvoMessageDlg(QStringLiteral("Reloading images"), ExceptionText(e), TMsgDlgType::mtError, mbOK, this);
    }
  }
}

// ---------------------------------------------------------------------------
// The run

void TChromaticForm::ReportProgress(const std::string& text) {
  SetStatus(Q(text));
  // Lets the window repaint during the calculation, but also delivers input and other events, so
  // handlers of this form can run before the analysis returns. Running, InputsChanged and the
  // copies in CalculateChromatic exist for this case.
  QCoreApplication::processEvents();
}

TChromaticInput TChromaticForm::ReadInputControls() const {
  TChromaticInput input = DefaultChromaticInput();
  // An instrument value that cannot be read becomes 0 here, not the starting text of the edit. The
  // wavelengths, weights, binning and threshold fall back to their starting values instead.
  input.ApertureMm = ReadFloat(edAperture->text(), 0);
  input.FocalLengthMm = ReadFloat(edFocalLength->text(), 0);
  input.PixelSizeUm = ReadFloat(edPixelSize->text(), 0);
  input.Binning = ReadFloat(edBinning->text(), 1);
  // Percent become fractions: an obstruction of 33 is passed as 0.33 and a threshold of 15 as
  // 0.15.
  input.Obstruction = ReadFloat(edObstruction->text(), 0) / 100.0;
  input.DiscThreshold = ReadFloat(edThreshold->text(), 15) / 100.0;
  // The order is blue, green, red, and the weights below must follow it. The weights are passed as
  // typed; the defaults already add up to 0.25 + 0.5 + 0.25 = 1.
  input.WavelengthNm = {ReadFloat(edLambdaB->text(), 486.1), ReadFloat(edLambdaG->text(), 546.1),
                        ReadFloat(edLambdaR->text(), 656.3)};
  input.SpectralWeight = {ReadFloat(edWeightB->text(), 0.25), ReadFloat(edWeightG->text(), 0.5),
                          ReadFloat(edWeightR->text(), 0.25)};
  return input;
}

void TChromaticForm::CalculateChromatic() {
  ClearResult();
  TChromaticInput input = ReadInputControls();
  // Bad solver settings are rejected before the files are read again. The accepted options are
  // stored, so they are the starting point for the next run too.
  SolverOptions = ReadSolverControls();
  input.Solver = SolverOptions;
  if (IntraFileName.isEmpty() || ExtraFileName.isEmpty())
    throw EOrvoError("Load both INTRA and EXTRA colour images first.");
  // The files are read again because the layout, the Bayer pattern or the calibration may have
  // changed since they were loaded, and changing the first two just clears the result. The files
  // must therefore still exist at this point.
  ImportSourceFiles(IntraFileName, ExtraFileName);
  Result = TChromaticResult{};
  // The progress steps run the event loop, where code may load other
  // images or clear the result: the analysis works on its own copies.
  const TFitsRGBImage intra = IntraImage, extra = ExtraImage;
  // Filled locally and moved to the member after AnalyzeChromatic returns, so an exception leaves
  // no half-finished result behind.
  TChromaticResult result;
  AnalyzeChromatic(intra, extra, input, result, [this](const std::string& text) { ReportProgress(text); });
  Result = std::move(result);
}

void TChromaticForm::btAnalyzeClick() {
  // Events are handled during the run, so this handler could be entered again before the first
  // analysis ends.
  if (Running) return;
  TScopedWaitCursor wait;
  btAnalyze->setEnabled(false);
  // Disabling the page blocks input by the user, but code such as ApplyMainSettings can still
  // change the controls. InputsChanged catches those changes.
  TabInput->setEnabled(false);
  // Reset before Running is set, so a change noted in an earlier run does not discard this result.
  InputsChanged = false;
  Running = true;
  try {
    CalculateChromatic();
    Running = false;
    if (InputsChanged) {
      ClearResult();
      SetStatus(QStringLiteral("Inputs changed during the analysis; the result was discarded. Run Analyze again."));
    } else {
      ShowResults();
      SetStatus(QStringLiteral("Chromatic analysis completed."));
    }
  } catch (const std::exception& e) {
    // An exception skips the reset in the try block, so it is repeated here before the message
    // opens. With Running still set, later input changes would just be noted and not clear the
    // result.
    Running = false;
    ClearResult();
    SetStatus(QStringLiteral("Analysis failed."));
    OrvoMessageDlg(QStringLiteral("Chromatic analysis"), ExceptionText(e), TMsgDlgType::mtError, mbOK, this);
  }
  Running = false;
  // Input is enabled again on both paths, and after a failure once the message has been closed.
  TabInput->setEnabled(true);
  btAnalyze->setEnabled(true);
}

void TChromaticForm::btCloseClick() { close(); }

// Writes to a permanent label instead of calling QStatusBar::showMessage, whose temporary text
// would cover that label. StatusText can therefore return the latest message.
void TChromaticForm::SetStatus(const QString& text) { StatusLabel->setText(text); }

QString TChromaticForm::StatusText() const { return StatusLabel->text(); }
