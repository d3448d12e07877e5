/*
 * Builds the multi-plane window, moves data between its task and the controls, and loads the plane
 * images a calculation needs. Task is the state; the grid and the option controls are views of it,
 * written by RefreshGrid and ShowOptions and read back by ReadGrid and ReadOptions. Images,
 * ImageInfo, CalibrationNotes and ImageErrors run parallel to Task.Planes by index. Code that
 * writes cells raises refreshing_ first, or GridItemChanged would take the write for a user's
 * edit. Edits must be read into Task before RefreshGrid runs, since it overwrites the cells.
 */
#include "MultiPlaneFormUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "FitsSimple.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "OrvoDialogs.h"
#include "OrvoFormFit.h"
#include "OrvoText.h"

namespace {

// Marks a position that is not known. ReadGrid stores it in such a plane and also passes it to
// ReadShownNumber as the stored value, where it can match no typed text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kCaption = "Multi-plane diffraction reconstruction (any planes incl. focus)";
const char* const kStartStatus =
    "Add at least two images at two different known positions (z < 0 intra, z = 0 focus, z > 0 extra).";

// Width is in unscaled units; BuildPlaneGrid passes it through ScalePx.
struct TColumnDesign {
  const char* Title;
  int Width;
};
// The place in this table is the column index, so the order must agree with the pgc constants by
// which cells are addressed. An entry left out at the end still compiles and gives a column
// without a title and with width 0.
const TColumnDesign kColumns[kPlaneGridColumnCount] = {
    {"Use", 40},           {"File", 230},           {"Position z [mm]", 105}, {"Kind", 60},
    {"Position source", 140}, {"Sigma z [mm]", 85}, {"Weight", 60},           {"Wavelength [nm]", 100},
    {"Image", 110},        {"chi^2/nu", 70},        {"Flux alpha", 90},       {"Background", 85},
    {"Shift x / y [px]", 110}, {"dz [um]", 70},
};

// The pick list of the source column, in the order of the sources it offers.
const TPlanePositionSource kPickListSources[] = {ppsExplicit, ppsFocuser, ppsLegacy, ppsDiscEstimate};

// The index carries the meaning: ShowOptions and ReadOptions use the numbers 0 to 5 directly, so
// reordering these texts means changing both methods.
const char* const kVarianceItems[] = {
    "auto (gain entered or estimated)", "background noise only", "photon + read noise (gain)",
    "uniform (unweighted)",             "Poisson likelihood (faint)", "balanced planes (as DM, robust)",
};
// Index 1 stands for dinSORPair, 2 for dinMultiStart and 0 for the automatic start, in ShowOptions
// as well as in ReadOptions.
const char* const kStartItems[] = {"auto (SOR pair, else multi-start)", "SOR of an INTRA/EXTRA pair",
                                   "low-order multi-start"};
const char* const kPropagationItems[] = {"focal scale (as DM)", "Fresnel (L = f + z)"};

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U8(const QString& text) { return text.toStdString(); }

// A number as the window shows it.
std::string Shown(const char* picture, double value) {
  // NaN and the infinities are answered here, so FormatFloat gets finite values only.
  if (std::isnan(value)) return "n/a";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return FormatFloat(picture, value);
}

// A typed number: trimmed, "," taken as ".".
bool ReadNumber(const QString& text, double& value) {
  // Since a comma becomes a point, it cannot group thousands: "1,234" is read as 1.234.
  std::string s = Trim(U8(text));
  std::replace(s.begin(), s.end(), ',', '.');
  return TryStrToFloat(s, value);
}

// As ReadNumber, but a text that is exactly what the window shows for
// Stored gives Stored itself: the shown text is rounded, and reading it back
// would cut the digits a task file carries every time another cell changes.
bool ReadShownNumber(const QString& text, const char* picture, double stored, double& value) {
  if (!ReadNumber(text, value)) return false;
  std::string s = Trim(U8(text));
  std::replace(s.begin(), s.end(), ',', '.');
  // With the picture "0.0###" a stored 12.34567 is shown as "12.3457"; that text gives back
  // 12.34567, while a typed "12.346" is taken as it stands. The comparison is of text, so
  // "12.34570" counts as a new entry. A stored value that is not finite is never restored.
  if (std::isfinite(stored) && s == Shown(picture, stored)) value = stored;
  return true;
}

// The sign alone decides, with no tolerance around the focus: 0.0001 mm is already extra, and only
// an exact zero is the focus. A missing or non-finite position is tested first, because NaN fails
// both comparisons and would otherwise end up as focus.
TPlaneKind TaskPlaneKind(const TDiffractionTaskPlane& plane) {
  if (!plane.HasPosition || !std::isfinite(plane.PositionMm)) return plkUnknown;
  if (plane.PositionMm < 0) return plkIntra;
  if (plane.PositionMm > 0) return plkExtra;
  return plkFocus;
}

// The kind is derived from the position, and the columns from pgcImage on are filled by the
// program. SetCell uses this to withhold the editable flag and GridItemChanged to ignore such
// cells, so a new editable column has to come before pgcImage.
bool ReadOnlyColumn(int column) {
  return column == pgcFile || column == pgcKind || column >= pgcImage;
}

// Wide enough for the caption, its box and the spacing, whatever the style.
void FitCheckBox(QCheckBox* box) {
  // The accelerator mark is removed before measuring because it is not drawn. The size is fixed
  // from the caption of the moment, so this must run again after a caption changes.
  const int need = TextSize(box, StripAccelerators(box->text()), 0).width() + ScalePx(24);
  box->resize(std::max(box->sizeHint().width(), need), box->sizeHint().height());
  box->setMinimumWidth(std::max(box->sizeHint().width(), need));
}

// The source column's pick list: a drop-down whose choice goes into the cell
// at once.
class TPickListDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const override {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("PickList"));
    for (TPlanePositionSource source : kPickListSources) combo->addItem(Q(PlanePositionSourceText(source)));
    // activated comes from a choice by the user, even of the entry already shown, and not from
    // setCurrentIndex. Filling the editor in setEditorData therefore does not commit anything.
    connect(combo, &QComboBox::activated, this, [this, combo] {
      // createEditor is const, but the two signals are non-const members, hence the cast.
      auto* self = const_cast<TPickListDelegate*>(this);
      // The commit has to come before the close: it makes the view call setModelData while the
      // combo box still exists.
      emit self->commitData(combo);
      emit self->closeEditor(combo);
    });
    return combo;
  }
  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* combo = static_cast<QComboBox*>(editor);
    // findText gives -1 for a cell text that is not in the list, such as "enter z", and the editor
    // then opens with nothing selected.
    combo->setCurrentIndex(combo->findText(index.data(Qt::DisplayRole).toString()));
  }
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
    const auto* combo = static_cast<QComboBox*>(editor);
    // With nothing selected the cell keeps its text, so opening the list on "enter z" and leaving
    // it again changes nothing.
    if (combo->currentIndex() >= 0) model->setData(index, combo->currentText(), Qt::EditRole);
  }
};

}  // namespace

TMultiPlaneForm::TMultiPlaneForm(QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMaximizeButtonHint |
                         Qt::WindowCloseButtonHint) {
  // The controls must exist before FormCreate, which fills them, measures one of them and installs
  // event filters on two.
  BuildForm();
  FormCreate();
}

void TMultiPlaneForm::BuildForm() {
  setObjectName(QStringLiteral("MultiPlaneForm"));
  setWindowTitle(QLatin1String(kCaption));
  setSizeGripEnabled(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  BuildButtonPanel();
  column->addWidget(pnlButtons);
  BuildPlaneGrid();
  column->addWidget(GridPlanes);
  BuildOptionsPanel();
  column->addWidget(pnlOptions);
  BuildProtocolMemo();
  // The memo is the one row with a stretch factor, so it takes the height left over; the grid, the
  // options panel and, once laid out, the button panel have fixed heights.
  column->addWidget(mmProtocol, 1);
  BuildStatusBar();
  column->addWidget(StatusBar1);

  CreateFileDialogs();
  // From here on changes made by code reach the handlers too, including those FormCreate makes,
  // which is why it raises refreshing_ around its grid call.
  ConnectControls();
  // Form-resource hints.
  SetButtonHints();
  SetFitOptionHints();
  SetDiscOptionHints();
  SetModelOptionHints();

  resize(ScalePx(1180), ScalePx(720));
}

void TMultiPlaneForm::BuildButtonPanel() {
  // The button panel: its controls are flowed by LayoutButtons.
  pnlButtons = Named(new QWidget(this), "pnlButtons");
  auto button = [this](const char* name, const char* caption) {
    auto* b = Named(new QPushButton(QLatin1String(caption), pnlButtons), name);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in an edit field
    // would then press one of them.
    b->setAutoDefault(false);
    // These buttons are in no layout, so nothing else gives them a size; LayoutButtons places them
    // by the size set here.
    b->resize(b->sizeHint());
    return b;
  };
  btnAddImages = button("btnAddImages", "Add images...");
  btnRemove = button("btnRemove", "Remove");
  btnLoadTask = button("btnLoadTask", "Load task...");
  btnSaveTask = button("btnSaveTask", "Save task...");
  btnCalculate = button("btnCalculate", "Calculate");
  QFont bold = btnCalculate->font();
  bold.setBold(true);
  btnCalculate->setFont(bold);
  // Measured again because the bold caption needs more room than the one the lambda measured.
  btnCalculate->resize(btnCalculate->sizeHint());
  btnStop = button("btnStop", "Stop");
  // Stop is the reverse of the other buttons: SetBusy enables it while a calculation runs and
  // disables it afterwards.
  btnStop->setEnabled(false);
  btnSaveProtocol = button("btnSaveProtocol", "Save protocol...");
  btnSaveProtocol->setEnabled(false);
  btnShowResult = button("btnShowResult", "Show result in main window");
  btnShowResult->setEnabled(false);
  btnClose = button("btnClose", "Close");
  // Created without a caption; FormCreate sizes it after InitCalibrationCheckBox has run.
  cbPhotometricCalibration = Named(new QCheckBox(pnlButtons), "cbPhotometricCalibration");
}

void TMultiPlaneForm::BuildPlaneGrid() {
  GridPlanes = Named(new QTableWidget(0, kPlaneGridColumnCount, this), "GridPlanes");
  QStringList titles;
  for (const TColumnDesign& c : kColumns) titles << QLatin1String(c.Title);
  GridPlanes->setHorizontalHeaderLabels(titles);
  for (int c = 0; c < kPlaneGridColumnCount; ++c) GridPlanes->setColumnWidth(c, ScalePx(kColumns[c].Width));
  GridPlanes->verticalHeader()->hide();
  // The row height follows the font of the grid, with 8 scaled units of air, so larger fonts are
  // not cut off.
  GridPlanes->verticalHeader()->setDefaultSectionSize(GridPlanes->fontMetrics().height() + ScalePx(8));
  GridPlanes->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  GridPlanes->horizontalHeader()->setStretchLastSection(false);
  GridPlanes->horizontalHeader()->setHighlightSections(false);
  GridPlanes->setSelectionMode(QAbstractItemView::SingleSelection);
  GridPlanes->setSelectionBehavior(QAbstractItemView::SelectItems);
  GridPlanes->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
  // The view does not take ownership of a column delegate; the grid as its parent is what frees
  // it.
  GridPlanes->setItemDelegateForColumn(pgcSource, new TPickListDelegate(GridPlanes));
  GridPlanes->setFixedHeight(ScalePx(200));
}

void TMultiPlaneForm::BuildProtocolMemo() {
  mmProtocol = Named(new QPlainTextEdit(this), "mmProtocol");
  mmProtocol->setReadOnly(true);
  mmProtocol->setLineWrapMode(QPlainTextEdit::NoWrap);
  mmProtocol->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmProtocol->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // fontconfig has no Courier New; the hint picks a fixed-pitch stand-in.
  QFont mono(QStringLiteral("Courier New"));
  mono.setStyleHint(QFont::TypeWriter);
  mono.setFixedPitch(true);
  mono.setPixelSize(ScalePx(12));
  mmProtocol->setFont(mono);
}

void TMultiPlaneForm::BuildStatusBar() {
  StatusBar1 = Named(new QStatusBar(this), "StatusBar1");
  StatusBar1->setSizeGripEnabled(false);
  lbStatus = Named(new QLabel(StatusBar1), "lbStatus");
  // A label without word wrap asks for the full width of its text as a minimum. The explicit 1
  // overrides that, so a long message is cut off instead of forcing the window wider.
  lbStatus->setMinimumWidth(1);
  StatusBar1->addWidget(lbStatus, 1);
}

void TMultiPlaneForm::CreateFileDialogs() {
  dlgAddImages = std::make_unique<TFileDialog>(TFileDialogKind::fdOpen);
  dlgAddImages->Title = QStringLiteral("Add images");
  dlgAddImages->Filter = QStringLiteral(
      "Images (*.fit;*.fits;*.fts;*.png;*.tif;*.tiff;*.bmp;*.jpg;*.jpeg)|*.fit;*.fits;*.fts;*.png;*.tif;*.tiff;*.bmp;"
      "*.jpg;*.jpeg|All files (*.*)|*.*");
  // btnAddImagesClick walks the whole Files list and adds one plane for each entry.
  dlgAddImages->AllowMultiSelect = true;
  dlgAddImages->FileMustExist = true;
  dlgLoadTask = std::make_unique<TFileDialog>(TFileDialogKind::fdOpen);
  dlgLoadTask->Title = QStringLiteral("Load multi-plane task");
  dlgLoadTask->DefaultExt = QStringLiteral(".mpd");
  dlgLoadTask->Filter = QStringLiteral("Multi-plane task (*.mpd)|*.mpd|All files (*.*)|*.*");
  dlgLoadTask->FileMustExist = true;
  dlgSaveTask = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  dlgSaveTask->Title = QStringLiteral("Save multi-plane task");
  dlgSaveTask->DefaultExt = QStringLiteral(".mpd");
  dlgSaveTask->Filter = QStringLiteral("Multi-plane task (*.mpd)|*.mpd");
  dlgSaveTask->OverwritePrompt = true;
  dlgSaveProtocol = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
  dlgSaveProtocol->Title = QStringLiteral("Save protocol");
  dlgSaveProtocol->DefaultExt = QStringLiteral(".txt");
  dlgSaveProtocol->Filter = QStringLiteral("Text (*.txt)|*.txt");
  dlgSaveProtocol->OverwritePrompt = true;
}

void TMultiPlaneForm::ConnectControls() {
  connect(btnAddImages, &QPushButton::clicked, this, [this] { btnAddImagesClick(); });
  connect(btnRemove, &QPushButton::clicked, this, [this] { btnRemoveClick(); });
  connect(btnLoadTask, &QPushButton::clicked, this, [this] { btnLoadTaskClick(); });
  connect(btnSaveTask, &QPushButton::clicked, this, [this] { btnSaveTaskClick(); });
  connect(btnCalculate, &QPushButton::clicked, this, [this] { btnCalculateClick(); });
  connect(btnStop, &QPushButton::clicked, this, [this] { btnStopClick(); });
  connect(btnSaveProtocol, &QPushButton::clicked, this, [this] { btnSaveProtocolClick(); });
  // accept and reject both end in the virtual done, which this class overrides to refuse closing
  // during a calculation. The dialog result tells the caller whether the result is to be shown.
  connect(btnShowResult, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnClose, &QPushButton::clicked, this, &QDialog::reject);  // Escape does the same
  // Unlike clicked, toggled also fires when code changes the state; the handler first asks
  // CalibrationCheckBoxClicked whether to go on.
  connect(cbPhotometricCalibration, &QCheckBox::toggled, this, [this] { cbPhotometricCalibrationClick(); });
  // itemChanged is raised by writes from code as well as by the user. GridItemChanged tells them
  // apart by refreshing_.
  connect(GridPlanes, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) { GridItemChanged(item); });
}

// The buttons and the camera entries.
void TMultiPlaneForm::SetButtonHints() {
  SetControlHint(btnAddImages,
                 QStringLiteral("Add image files (FITS, PNG, TIFF, ...); enter the signed position z of each"));
  SetControlHint(btnRemove, QStringLiteral("Remove the selected image from the list"));
  SetControlHint(btnLoadTask, QStringLiteral("Load a saved task (*.mpd): images, positions and options"));
  SetControlHint(btnSaveTask, QStringLiteral("Save images, positions and options as a task (*.mpd)"));
  SetControlHint(btnCalculate, QStringLiteral("Joint reconstruction of one wavefront from all used images"));
  SetControlHint(btnStop, QStringLiteral("Stop the running calculation (finishes the current evaluation)"));
  SetControlHint(btnShowResult,
                 QStringLiteral("Close and show the map, PSF, MTF and report in the main window"));
  SetControlHint(edGain, QStringLiteral("Camera gain; needed for the photon-noise model (bright focal images)"));
  SetControlHint(edReadNoise, QStringLiteral("0 = use the noise of the image background"));
  SetControlHint(edSaturation, QStringLiteral("Pixels at or above this value are excluded; 0 = no limit"));
}

// The options of the fit itself and its checks.
void TMultiPlaneForm::SetFitOptionHints() {
  SetControlHint(cbPrecise, QStringLiteral("Finer FFT (padding 8) and 8x8 integration over the pixel;\n"
                                           "useful for sharp images at or near the focus.\n"
                                           "Speed: about 3x slower."));
  SetControlHint(cbLeaveOneOut,
                 QStringLiteral("With 3 or more images: the fit is repeated without each image,\n"
                                "which is then predicted (consistency check; the result does not change).\n"
                                "Speed: one extra fit per image - N images take about N+1 times longer."));
  SetControlHint(cbFitShifts,
                 QStringLiteral("Fit the position of every image on the detector together with\n"
                                "the wavefront. Keep it on; off only when the centres are known exactly.\n"
                                "Speed: negligible."));
  SetControlHint(cbUnknownOffset,
                 QStringLiteral("Positions are known only relative to each other: a common offset of the\n"
                                "focuser zero is fitted (the defocus of the wavefront is then not measured).\n"
                                "Positions from discs are then only checked.\n"
                                "Speed: small."));
  SetControlHint(cbFitPositions,
                 QStringLiteral("Fit a position correction of every image with a position sigma (column\n"
                                "Sigma z); leave at least one reference image without sigma.\n"
                                "Positions from discs are then only checked.\n"
                                "Speed: small."));
  SetControlHint(cbWeightCheck,
                 QStringLiteral("After the fit the weight of each side of the focus is tripled in turn; the change of\n"
                                "the wavefront tells how far the result depends on model errors (5 nm or less reliable,\n"
                                "above 10 nm unreliable - use DM / SOR). The result itself does not change.\n"
                                "Needs known positions on both sides of the focus.\n"
                                "Speed: two more fits, up to 3x slower."));
}

// What is measured from the discs before the fit.
void TMultiPlaneForm::SetDiscOptionHints() {
  SetControlHint(cbDiscScale,
                 QStringLiteral("Scale the distance from focus of every defocused image to its measured disc\n"
                                "(wrong focuser reading, pixel size or focal length).\n"
                                "Off = only checked, warning above 2 %.\n"
                                "Speed: negligible (about 1 s before the fit)."));
  SetControlHint(cbObstructionFromDiscs,
                 QStringLiteral("Central obstruction ratio from the shadows in the defocused discs.\n"
                                "Off = entered value, only checked.\n"
                                "Speed: negligible (about 1 s before the fit)."));
  SetControlHint(cbPupilShape,
                 QStringLiteral("Shape of the pupil edge (harmonics m = 2..4) from the edges of the defocused\n"
                                "discs. Off = circular pupil, a common deformation is only reported.\n"
                                "Speed: negligible (about 1 s before the fit)."));
  SetControlHint(cbObstructionOffset,
                 QStringLiteral("Offset of the central obstruction (secondary of a Newton) from the shadows\n"
                                "in the defocused discs; used when it is at least 2 % of the pupil radius.\n"
                                "A neglected offset appears as coma. Off = only checked.\n"
                                "Needs discs on both sides of the focus.\n"
                                "Speed: negligible (about 1 s before the fit)."));
}

// The optional parts of the image model.
void TMultiPlaneForm::SetModelOptionHints() {
  SetControlHint(cbFitBlur,
                 QStringLiteral("Fit an anisotropic Gaussian blur of every image (seeing, drift, stacking,\n"
                                "debayering). Not for clean data: it can absorb a part of the wavefront.\n"
                                "Only images with a disc radius of at least 10 px.\n"
                                "Speed: 1.2 to 3x slower."));
  SetControlHint(cbFitAmplitude,
                 QStringLiteral("Fit a smooth illumination of the pupil together with the wavefront\n"
                                "(laser / artificial star, strong vignetting).\n"
                                "For a star prefer Amplitude from residual.\n"
                                "Speed: VERY SLOW - computed on the CPU only,\n"
                                "usually 1 to 10 minutes instead of seconds."));
  SetControlHint(cbFitComa,
                 QStringLiteral("Coma changing linearly with the image position (SCT focused by moving\n"
                                "the primary); the result is the coma at z = 0.\n"
                                "Can be degenerate with the wavefront - compare with the result without it.\n"
                                "Speed: about 1.1 to 1.5x slower."));
  SetControlHint(cbResidualAmplitude,
                 QStringLiteral("Smooth illumination of the pupil from the part of the residual common to\n"
                                "both sides of the focus; the fit is repeated with it (GPU can be used).\n"
                                "Needs discs on both sides of the focus; ignored with Fit pupil amplitude.\n"
                                "Speed: 2 to 4x slower (up to 3 more fits)."));
}

void TMultiPlaneForm::BuildOptionsPanel() {
  pnlOptions = Named(new QWidget(this), "pnlOptions");
  auto* row = new QHBoxLayout(pnlOptions);
  row->setContentsMargins(ScalePx(8), ScalePx(4), ScalePx(8), ScalePx(4));
  row->setSpacing(ScalePx(8));

  gbInstrument = Named(new QGroupBox(QStringLiteral("Instrument (taken from the main window)"), pnlOptions),
                       "gbInstrument");
  auto* instrument = new QVBoxLayout(gbInstrument);
  lbInstrument = Named(new QLabel(gbInstrument), "lbInstrument");
  lbInstrument->setWordWrap(true);
  lbInstrument->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  instrument->addWidget(lbInstrument);
  instrument->addStretch(1);
  // The instrument group alone has a stretch factor, so it takes the spare width and its wrapped
  // text gets more room; the other two groups keep the width they need.
  row->addWidget(gbInstrument, 1);

  gbMeasurement = Named(new QGroupBox(QStringLiteral("Measurement (all images; 0 = unknown)"), pnlOptions),
                        "gbMeasurement");
  auto* measurement = new QGridLayout(gbMeasurement);
  measurement->setVerticalSpacing(ScalePx(6));
  // Makes a label and its edit field as one row of the measurement grid. The buddy link lets an
  // accelerator in the caption lead to the field.
  auto edit = [this, measurement](const char* labelName, const char* caption, const char* name, int line) {
    auto* label = Named(new QLabel(QLatin1String(caption), gbMeasurement), labelName);
    auto* e = Named(new QLineEdit(QStringLiteral("0"), gbMeasurement), name);
    e->setFixedWidth(ScalePx(90));
    label->setBuddy(e);
    measurement->addWidget(label, line, 0);
    measurement->addWidget(e, line, 1);
    return e;
  };
  edGain = edit("lbGain", "Gain [e/ADU]", "edGain", 0);
  edReadNoise = edit("lbReadNoise", "Read noise [e]", "edReadNoise", 1);
  edSaturation = edit("lbSaturation", "Saturation [ADU]", "edSaturation", 2);
  // The empty row 3 takes the spare height and keeps rows 0 to 2 together at the top.
  measurement->setRowStretch(3, 1);
  row->addWidget(gbMeasurement, 0);

  gbReconstruction = Named(new QGroupBox(QStringLiteral("Reconstruction"), pnlOptions), "gbReconstruction");
  auto* reconstruction = new QVBoxLayout(gbReconstruction);
  reconstruction->setSpacing(ScalePx(4));
  auto labelled = [this](QHBoxLayout* line, const char* labelName, const char* caption, QWidget* control) {
    auto* label = Named(new QLabel(QLatin1String(caption), gbReconstruction), labelName);
    label->setBuddy(control);
    // The gap goes between pairs, so the first pair of a line starts at the left edge.
    if (line->count() > 0) line->addSpacing(ScalePx(12));
    line->addWidget(label);
    line->addWidget(control);
  };
  auto combo = [this](const char* name, std::initializer_list<const char*> items) {
    auto* c = Named(new QComboBox(gbReconstruction), name);
    int widest = 0;
    for (const char* item : items) {
      c->addItem(QLatin1String(item));
      widest = std::max(widest, TextSize(c, QLatin1String(item), 0).width());
    }
    // The 32 scaled units leave room for the frame and the drop-down arrow beside the widest
    // entry; the size hint wins where it is larger.
    c->setMinimumWidth(std::max(c->sizeHint().width(), widest + ScalePx(32)));
    return c;
  };
  edOrder = Named(new QLineEdit(QStringLiteral("8"), gbReconstruction), "edOrder");
  edOrder->setFixedWidth(ScalePx(44));
  cbVariance = combo("cbVariance", {kVarianceItems[0], kVarianceItems[1], kVarianceItems[2], kVarianceItems[3],
                                    kVarianceItems[4], kVarianceItems[5]});
  cbStart = combo("cbStart", {kStartItems[0], kStartItems[1], kStartItems[2]});
  cbPropagation = combo("cbPropagation", {kPropagationItems[0], kPropagationItems[1]});
  auto* first = new QHBoxLayout;
  labelled(first, "lbOrder", "Zernike order", edOrder);
  labelled(first, "lbVariance", "Noise model", cbVariance);
  first->addStretch(1);
  auto* second = new QHBoxLayout;
  labelled(second, "lbStart", "Start", cbStart);
  labelled(second, "lbPropagation", "Propagation", cbPropagation);
  second->addStretch(1);
  reconstruction->addLayout(first);
  reconstruction->addLayout(second);

  auto check = [this](const char* name, const char* caption) {
    auto* box = Named(new QCheckBox(QLatin1String(caption), gbReconstruction), name);
    FitCheckBox(box);
    return box;
  };
  cbPrecise = check("cbPrecise", "Precise grid");
  cbLeaveOneOut = check("cbLeaveOneOut", "Leave-one-out check");
  cbFitShifts = check("cbFitShifts", "Fit image shifts");
  // A provisional state: ShowOptions, called at the end of the construction, sets the box from
  // Task.Options.FitShifts.
  cbFitShifts->setChecked(true);
  cbUnknownOffset = check("cbUnknownOffset", "Unknown focus offset");
  cbFitPositions = check("cbFitPositions", "Correct plane positions");
  cbDiscScale = check("cbDiscScale", "Positions from discs");
  cbObstructionFromDiscs = check("cbObstructionFromDiscs", "Obstruction from discs");
  cbFitBlur = check("cbFitBlur", "Fit blur per image");
  cbFitAmplitude = check("cbFitAmplitude", "Fit pupil amplitude");
  cbFitComa = check("cbFitComa", "Coma vs position (SCT)");
  cbPupilShape = check("cbPupilShape", "Pupil edge from discs");
  cbObstructionOffset = check("cbObstructionOffset", "Obstruction offset");
  cbResidualAmplitude = check("cbResidualAmplitude", "Amplitude from residual");
  cbWeightCheck = check("cbWeightCheck", "Reliability check");
  // The order of this list is the order on the screen. A new check box has to be entered here as
  // well, or it gets no cell in the grid below.
  const QCheckBox* boxes[] = {cbPrecise,     cbLeaveOneOut, cbFitShifts,  cbUnknownOffset,        cbFitPositions,
                              cbDiscScale,   cbObstructionFromDiscs,      cbFitBlur,              cbFitAmplitude,
                              cbFitComa,     cbPupilShape,  cbObstructionOffset, cbResidualAmplitude, cbWeightCheck};
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(ScalePx(10));
  grid->setVerticalSpacing(ScalePx(1));
  constexpr int kRows = 5;
  int i = 0;
  for (const QCheckBox* box : boxes) {
    // Fills column by column, five rows deep. cbFitBlur has index 7 and goes to row 7 % 5 = 2,
    // column 7 / 5 = 1; the 14 boxes make columns of 5, 5 and 4.
    grid->addWidget(const_cast<QCheckBox*>(box), i % kRows, i / kRows);
    ++i;
  }
  reconstruction->addLayout(grid);
  reconstruction->addStretch(1);
  row->addWidget(gbReconstruction, 0);

  // Fixed so that the panel gives no height to the memo or takes any from it, but not below what
  // its contents need with a large font.
  pnlOptions->setFixedHeight(std::max(ScalePx(224), pnlOptions->minimumSizeHint().height()));
}

void TMultiPlaneForm::FormCreate() {
  // The window's own defaults are laid over those of DefaultDiffractionTask: what is measured from
  // the discs is applied, and the optional parts of the image model are off. They hold until
  // LoadTaskFile replaces the whole task, options included.
  Task = DefaultDiffractionTask();
  TDiffractionOptions& o = Task.Options;
  o.DiscScale = dsmScale;
  o.ObstructionFromDiscs = dsmScale;
  o.PupilShapeFromDiscs = dsmScale;
  o.ObstructionOffsetFromDiscs = dsmScale;
  o.AmplitudeFromResiduals = false;
  o.FitBlur = false;
  o.FitPupilAmplitude = false;
  o.FitComaSlope = false;

  {
    ++refreshing_;
    GridPlanes->setRowCount(0);
    --refreshing_;
  }
  // ShowOptions has to follow the assignments above, since it copies Task.Options into the check
  // boxes and ReadOptions later takes the boxes as the truth.
  ShowOptions();
  ShowInstrument();
  setMinimumSize(ScalePx(1130), ScalePx(600));
  // The button panel and the grid are plain child widgets, so their resize events are seen through
  // eventFilter, which lays them out again.
  pnlButtons->installEventFilter(this);
  GridPlanes->installEventFilter(this);
  ApplyHints();
  InitCalibrationCheckBox(cbPhotometricCalibration);
  // Must come after InitCalibrationCheckBox, because the width is measured from the caption the
  // box has at this point.
  FitCheckBox(cbPhotometricCalibration);
  SetStatus(QLatin1String(kStartStatus));
}

void TMultiPlaneForm::ApplyHints() {
  SetControlHint(edOrder, QStringLiteral("Highest radial order of the fitted Zernike polynomials (2 to 20, default 8)."));
  SetControlHint(
      cbVariance,
      QStringLiteral("Noise model that weights the pixels in the fit:\n"
                     "auto - photon + read noise with the entered gain, otherwise with a gain estimated from the data;\n"
                     "background noise only - the same noise for all pixels, from the image background;\n"
                     "photon + read noise - needs the gain (bright focal images);\n"
                     "uniform - unweighted least squares;\n"
                     "Poisson likelihood (faint) - for faint images, needs the gain (slower);\n"
                     "balanced planes - every image has the same total weight (as DM, robust)."));
  SetControlHint(cbStart, QStringLiteral("Start of the fit: auto = SOR solution of an INTRA / EXTRA pair when there is "
                                         "one, otherwise a multi-start over the low-order modes."));
  SetControlHint(cbPropagation,
                 QStringLiteral("Propagation of the field from the pupil to each image: focal scale = as the DM model "
                                "(default); Fresnel = distance L = f + z (for large defocus relative to the focal "
                                "length)."));
  SetControlHint(GridPlanes,
                 QStringLiteral("Position z [mm]: signed distance of the image from the focus (z < 0 INTRA, 0 focus, "
                                "z > 0 EXTRA; empty = unknown). Sigma z: allowed correction of the position (with "
                                "Correct plane positions). Weight and Wavelength [nm] of each image can be edited."));
}

void TMultiPlaneForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A show event comes again whenever the dialog is reopened. Centring on the first one alone
  // leaves the window where the user has moved it.
  if (!shown_) {
    shown_ = true;
    CentreOnScreen(this);
  }
}

bool TMultiPlaneForm::eventFilter(QObject* watched, QEvent* event) {
  // The resize is acted on but not consumed: the event still goes to the base class, whose answer
  // is returned, so the widget handles it as usual.
  if (event->type() == QEvent::Resize) {
    if (watched == pnlButtons)
      LayoutButtons();
    else if (watched == GridPlanes)
      GridPlanesResize();
  }
  return QDialog::eventFilter(watched, event);
}

void TMultiPlaneForm::LayoutButtons() {
  const int width = pnlButtons->width();
  // setFixedHeight below can resize the panel and so bring eventFilter back here; placing_ ends
  // that inner call at once.
  if (width <= 0 || placing_) return;  // not laid out yet
  placing_ = true;
  // Close is placed first, at the right edge, because its left side limits the flow of the others.
  // At scale 1, with a panel 1180 wide and a button 80 wide, it stands at x = 1092 and the others
  // may reach to 1084.
  btnClose->move(width - ScalePx(8) - btnClose->width(), ScalePx(6));
  const std::vector<QWidget*> controls = {btnAddImages, nullptr, btnRemove,       nullptr, btnLoadTask,   nullptr,
                                          btnSaveTask,  nullptr, btnCalculate,    nullptr, btnStop,       nullptr,
                                          btnSaveProtocol, nullptr, btnShowResult, nullptr, cbPhotometricCalibration};
  const int bottom = FlowControls(controls, ScalePx(8), ScalePx(6), btnClose->x() - ScalePx(8), ScalePx(6), ScalePx(6), 0);
  // The height follows the lower of the flowed controls and the Close button, so the panel grows
  // when a narrow window makes the buttons wrap.
  const int height = std::max(bottom, btnClose->y() + btnClose->height()) + ScalePx(6);
  if (pnlButtons->height() != height) pnlButtons->setFixedHeight(height);
  placing_ = false;
}

void TMultiPlaneForm::GridPlanesResize() {
  WidenGridColumnsToText(GridPlanes, ScalePx(300));
  // The file column's minimum follows its text within 230 to 300 scaled units: a text width of 120
  // gives 230, 260 stays 260 and 500 gives 300. The columns are widened to their text first, so
  // that the file column is fitted against their final widths.
  const int minimum = std::max(ScalePx(230), std::min(GridTextWidth(GridPlanes, pgcFile), ScalePx(300)));
  FitGridColumn(GridPlanes, pgcFile, minimum);
}

QString TMultiPlaneForm::StatusText() const { return lbStatus->text(); }
void TMultiPlaneForm::SetStatus(const QString& text) { lbStatus->setText(text); }

// Takes the instrument, the output options and the loader from the caller. The planes and the fit
// options other than the order are left as they are, and nothing is loaded here: Calculate later
// loads the used planes that still have no image.
void TMultiPlaneForm::Configure(const TMultiPlaneConfiguration& c) {
  Task.ApertureMm = c.Instrument.ApertureMm;
  Task.FocalLengthMm = c.Instrument.FocalLengthMm;
  Task.PixelSizeUm = c.Instrument.PixelSizeUm;
  // The comparison is false for zero, negative values and NaN, and each of them becomes a binning
  // of 1.
  Task.Binning = c.Instrument.Binning > 0 ? c.Instrument.Binning : 1.0;
  Task.WavelengthNm = c.Instrument.WavelengthNm;
  Task.Obstruction = c.Obstruction;
  TDiffractionOptions& o = Task.Options;
  // The same limits as in ReadOptions, so an order set by the caller comes back unchanged from the
  // edit field.
  o.Order = std::clamp(c.Order, 2, 20);
  o.Autocollimation = c.Autocollimation;
  o.RemoveTilt = c.RemoveTilt;
  o.RemoveDefocus = c.RemoveDefocus;
  o.RemoveComa = c.RemoveComa;
  o.RemoveAstigmatism = c.RemoveAstigmatism;
  o.RemoveSpherical = c.RemoveSpherical;
  Loader = c.Loader;
  VersionText = c.VersionText;
  // Rewrites the option controls from Task, so option edits not yet taken over by ReadOptions are
  // replaced.
  ShowOptions();
  ShowInstrument();
}

void TMultiPlaneForm::ShowInstrument() {
  const TDiffractionTaskData& t = Task;
  // The lower bound avoids a division by zero while no aperture is set. An aperture of 200 mm with
  // a focal length of 2000 mm is shown as f/10.0.
  const double fNumber = t.FocalLengthMm / std::max(t.ApertureMm, 1e-9);
  lbInstrument->setText(Q(Format("Aperture %s mm, focal length %s mm (f/%s)\nCentral obstruction %s %%\nPixel %s um "
                                 "x binning %s\nWavelength %s nm (a plane may set its own)\nOutput: order %d, "
                                 "autocollimation %s",
                                 Shown("0.###", t.ApertureMm), Shown("0.###", t.FocalLengthMm), Shown("0.0#", fNumber),
                                 Shown("0.#", 100.0 * t.Obstruction), Shown("0.###", t.PixelSizeUm),
                                 Shown("0.##", t.Binning), Shown("0.#", t.WavelengthNm), t.Options.Order,
                                 t.Options.Autocollimation ? "yes" : "no")));
}

// The counterpart of ReadOptions: the index and check box mappings of the two must agree, or
// showing and reading back would change the task.
void TMultiPlaneForm::ShowOptions() {
  const TDiffractionOptions& o = Task.Options;
  edOrder->setText(Q(IntToStr(o.Order)));
  edGain->setText(Q(Shown("0.###", Task.GainElectronsPerADU)));
  edReadNoise->setText(Q(Shown("0.###", Task.ReadNoiseElectrons)));
  edSaturation->setText(Q(Shown("0.###", Task.SaturationADU)));

  int variance = 1;
  // The order of the tests matters. ReadOptions stores dvmGainReadNoise for the Poisson and the
  // automatic choice too, so testing the variance model first would show both as "photon + read
  // noise". A model matched by none of the tests stays at 1, background noise only.
  if (o.Criterion == dcPoissonGauss)
    variance = 4;
  else if (Task.VarianceAuto)
    variance = 0;
  else if (o.VarianceModel == dvmUniform)
    variance = 3;
  else if (o.VarianceModel == dvmGainReadNoise)
    variance = 2;
  else if (o.VarianceModel == dvmBalanced)
    variance = 5;
  cbVariance->setCurrentIndex(variance);
  cbStart->setCurrentIndex(o.Initialization == dinSORPair ? 1 : o.Initialization == dinMultiStart ? 2 : 0);
  cbPropagation->setCurrentIndex(o.Propagation == dpmFresnel ? 1 : 0);

  // Ticked when both values are at least 8. The box has just two states and ReadOptions writes 8
  // and 8 or 4 and 4, so other pairs in a task do not survive being read back.
  cbPrecise->setChecked(o.MinPad >= 8 && o.PixelSubsamples >= 8);
  cbLeaveOneOut->setChecked(o.LeaveOneOut);
  cbFitShifts->setChecked(o.FitShifts);
  cbUnknownOffset->setChecked(o.PositionMode == dpoUnknownFocusOffset);
  cbFitPositions->setChecked(o.FitPlanePositions);
  // The four disc boxes are ticked for dsmScale alone; another mode shows as unticked and is read
  // back as dsmCheck.
  cbDiscScale->setChecked(o.DiscScale == dsmScale);
  cbObstructionFromDiscs->setChecked(o.ObstructionFromDiscs == dsmScale);
  cbPupilShape->setChecked(o.PupilShapeFromDiscs == dsmScale);
  cbObstructionOffset->setChecked(o.ObstructionOffsetFromDiscs == dsmScale);
  cbFitBlur->setChecked(o.FitBlur);
  cbFitAmplitude->setChecked(o.FitPupilAmplitude);
  cbFitComa->setChecked(o.FitComaSlope);
  cbResidualAmplitude->setChecked(o.AmplitudeFromResiduals);
  cbWeightCheck->setChecked(o.WeightCheck);
}

void TMultiPlaneForm::ReadOptions() {
  TDiffractionOptions& o = Task.Options;
  int order = 8;
  // The default is set again on failure, so the result does not depend on what the failed call
  // left in order. After the clamp "25" gives 20, "1" gives 2 and "abc" gives 8.
  if (!TryStrToInt(Trim(U8(edOrder->text())), order)) order = 8;
  o.Order = std::clamp(order, 2, 20);
  auto measurement = [](const QLineEdit* edit, double& field) {
    double value = 0.0;
    // The old field value goes in as the stored one, so an untouched field keeps its full digits.
    // The negated comparison catches NaN together with negative numbers; both, like unreadable
    // text, become 0, which means unknown.
    if (!ReadShownNumber(edit->text(), "0.###", field, value) || !(value >= 0)) value = 0.0;
    field = value;
  };
  measurement(edGain, Task.GainElectronsPerADU);
  measurement(edReadNoise, Task.ReadNoiseElectrons);
  measurement(edSaturation, Task.SaturationADU);

  const int variance = cbVariance->currentIndex();
  // The automatic choice is index 0, and a combo box with no selection (-1) counts as automatic
  // too.
  Task.VarianceAuto = variance < 1;
  // Poisson is a criterion and not a variance model: index 4 gives dcPoissonGauss here and falls
  // to the default of the switch for its model, dvmGainReadNoise.
  o.Criterion = variance == 4 ? dcPoissonGauss : dcLeastSquares;
  switch (variance) {
    case 1: o.VarianceModel = dvmBackground; break;
    case 3: o.VarianceModel = dvmUniform; break;
    case 5: o.VarianceModel = dvmBalanced; break;
    default: o.VarianceModel = dvmGainReadNoise; break;  // 0, 2, 4 and none
  }
  const int start = cbStart->currentIndex();
  o.Initialization = start == 1 ? dinSORPair : start == 2 ? dinMultiStart : dinAuto;
  o.Propagation = cbPropagation->currentIndex() == 1 ? dpmFresnel : dpmFocalScale;

  // One box drives two settings, the padding of the FFT and the subdivision of a pixel, which are
  // kept equal.
  const int grid = cbPrecise->isChecked() ? 8 : 4;
  o.PixelSubsamples = grid;
  o.MinPad = grid;
  o.LeaveOneOut = cbLeaveOneOut->isChecked();
  o.FitShifts = cbFitShifts->isChecked();
  o.PositionMode = cbUnknownOffset->isChecked() ? dpoUnknownFocusOffset : dpoCalibrated;
  o.FitPlanePositions = cbFitPositions->isChecked();
  // An unticked box does not turn the measurement off: the discs are then still checked against
  // the entered values.
  auto disc = [](const QCheckBox* box) { return box->isChecked() ? dsmScale : dsmCheck; };
  o.DiscScale = disc(cbDiscScale);
  o.ObstructionFromDiscs = disc(cbObstructionFromDiscs);
  o.PupilShapeFromDiscs = disc(cbPupilShape);
  o.ObstructionOffsetFromDiscs = disc(cbObstructionOffset);
  o.FitBlur = cbFitBlur->isChecked();
  o.FitPupilAmplitude = cbFitAmplitude->isChecked();
  o.FitComaSlope = cbFitComa->isChecked();
  o.AmplitudeFromResiduals = cbResidualAmplitude->isChecked();
  o.WeightCheck = cbWeightCheck->isChecked();
  // The instrument text includes the order, so it is renewed to show the clamped value the fit
  // will use.
  ShowInstrument();
}

// ---- Plane grid ----------------------------------------------------------------

void TMultiPlaneForm::SetCell(int row, int column, const QString& text) {
  // Items are made on first use and get their flags at that moment from the column; later calls
  // change the content alone. The write can raise itemChanged, so callers hold refreshing_ above
  // 0.
  QTableWidgetItem* item = GridPlanes->item(row, column);
  if (!item) {
    item = new QTableWidgetItem;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (column == pgcUse)
      flags |= Qt::ItemIsUserCheckable;
    else if (!ReadOnlyColumn(column))
      flags |= Qt::ItemIsEditable;
    item->setFlags(flags);
    GridPlanes->setItem(row, column, item);
  }
  // The Use column carries a check box and no text: "1" ticks it and another string clears it.
  // CellText translates the state back.
  if (column == pgcUse)
    item->setCheckState(text == QLatin1String("1") ? Qt::Checked : Qt::Unchecked);
  else
    item->setText(text);
}

QString TMultiPlaneForm::CellText(int row, int column) const {
  const QTableWidgetItem* item = GridPlanes->item(row, column);
  // A cell that was never filled reads as empty text, which ReadGrid then treats like an
  // unreadable number.
  if (!item) return {};
  if (column == pgcUse) return item->checkState() == Qt::Checked ? QStringLiteral("1") : QStringLiteral("0");
  return item->text();
}

void TMultiPlaneForm::RefreshGrid() {
  // A counter and not a flag, so that blocks of this kind may be nested without an inner one
  // switching the handlers back on too early.
  ++refreshing_;
  const int count = static_cast<int>(Task.Planes.size());
  GridPlanes->setRowCount(count);
  for (int i = 0; i < count; ++i) {
    const TDiffractionTaskPlane& p = Task.Planes[i];
    SetCell(i, pgcUse, p.Use ? QStringLiteral("1") : QStringLiteral("0"));
    SetCell(i, pgcFile, Q(ExtractFileName(p.File)));
    // A plane without a position gets an empty cell and a prompt in the source column. The prompt
    // is not a pick list text, so reading it back sets no source.
    if (p.HasPosition) {
      SetCell(i, pgcPosition, Q(Shown("0.0###", p.PositionMm)));
      SetCell(i, pgcSource, Q(PlanePositionSourceText(p.PositionSource)));
    } else {
      SetCell(i, pgcPosition, QString());
      SetCell(i, pgcSource, QStringLiteral("enter z"));
    }
    SetCell(i, pgcKind, Q(PlaneKindText(TaskPlaneKind(p))));
    SetCell(i, pgcWeight, Q(Shown("0.###", p.Weight)));
    // Sigma and wavelength use 0 for "not set" and show it as an empty cell; ReadGrid turns the
    // empty cell back into 0.
    SetCell(i, pgcSigma, p.PositionSigmaMm > 0 ? Q(Shown("0.0###", p.PositionSigmaMm)) : QString());
    SetCell(i, pgcWavelength, p.WavelengthNm > 0 ? Q(Shown("0.#", p.WavelengthNm)) : QString());
    if (static_cast<std::size_t>(i) < ImageInfo.size()) SetCell(i, pgcImage, Q(ImageInfo[i]));
    // Only missing result cells are created here. Figures already shown stay through a refresh and
    // are removed by ClearResults.
    for (int c = pgcChiSquare; c < kPlaneGridColumnCount; ++c)
      if (!GridPlanes->item(i, c)) SetCell(i, c, QString());
  }
  --refreshing_;
  GridPlanesResize();
}

void TMultiPlaneForm::ReadGrid() {
  // Rows and planes are matched by index, and the smaller count bounds the loop in case the grid
  // has not yet been refreshed after a change of the list.
  const int count = std::min(static_cast<int>(Task.Planes.size()), GridPlanes->rowCount());
  for (int i = 0; i < count; ++i) {
    TDiffractionTaskPlane& p = Task.Planes[i];
    p.Use = CellText(i, pgcUse) == QLatin1String("1");
    double z = 0.0;
    // A plane without a position passes NaN as its stored value, so a number found in the cell is
    // taken as typed.
    if (ReadShownNumber(CellText(i, pgcPosition), "0.0###", p.HasPosition ? p.PositionMm : kNaN, z)) {
      z += 0.0;  // no negative zero
      // A new or changed position is the user's own, whatever the source cell says: 2.5 from the
      // focuser edited to 2.6 becomes ppsExplicit. The exact comparison works because
      // ReadShownNumber returns the stored digits for an untouched cell; the rounded text would
      // look like an edit and lose the source.
      if (!p.HasPosition || z != p.PositionMm || p.PositionSource == ppsUnknown) {
        p.PositionSource = ppsExplicit;
      } else {
        // With the position unchanged, the source cell decides. A text outside the pick list
        // matches nothing, and the plane keeps the source it had.
        const std::string source = Trim(U8(CellText(i, pgcSource)));
        for (TPlanePositionSource s : kPickListSources)
          if (SameText(source, PlanePositionSourceText(s))) p.PositionSource = s;
      }
      p.HasPosition = true;
      p.PositionMm = z;
    } else {
      // The three fields change together, so that no source remains for a position that is gone.
      p.HasPosition = false;
      p.PositionMm = kNaN;
      p.PositionSource = ppsUnknown;
    }
    double value = 0.0;
    // Unreadable, zero and negative entries fall back to neutral values: weight 1, no position
    // correction, and no wavelength of the plane's own. A weight of 0 therefore does not exclude
    // an image; clearing Use does.
    p.Weight = ReadShownNumber(CellText(i, pgcWeight), "0.###", p.Weight, value) && value > 0 ? value : 1.0;
    p.PositionSigmaMm =
        ReadShownNumber(CellText(i, pgcSigma), "0.0###", p.PositionSigmaMm, value) && value > 0 ? value : 0.0;
    p.WavelengthNm = ReadShownNumber(CellText(i, pgcWavelength), "0.#", p.WavelengthNm, value) && value > 0 ? value : 0.0;
  }
}

void TMultiPlaneForm::GridItemChanged(QTableWidgetItem* item) {
  // Lets through user edits only: writes made by RefreshGrid, ClearResults and
  // ShowCalculationResult happen while the counter is raised.
  if (refreshing_ > 0 || !item) return;
  switch (item->column()) {
    case pgcUse: GridPlanesCheckboxToggled(); break;
    case pgcSource:
      // The choice is in the cell: the pick list is done and so is the edit.
      GridPlanesPickListSelect();
      // The call before this one reads and redraws the grid but leaves the results standing; this
      // one also clears them.
      GridPlanesEditingDone();
      break;
    default:
      if (!ReadOnlyColumn(item->column())) GridPlanesEditingDone();
      break;
  }
}

void TMultiPlaneForm::GridPlanesEditingDone() {
  if (Busy) return;
  ReadGrid();
  // Writing back what was read shows the user how the entry was understood: "1,5" as a position
  // turns into "1.5" with the kind brought up to date, and an unreadable weight turns into 1.
  RefreshGrid();
  ClearResults();
}

void TMultiPlaneForm::GridPlanesPickListSelect() {
  // GridItemChanged reacts to a change of a cell, whereas this looks at the current column, so a
  // change made while another column is current is left to GridPlanesEditingDone.
  if (Busy || GridPlanes->currentColumn() != pgcSource) return;
  ReadGrid();
  RefreshGrid();
}

void TMultiPlaneForm::GridPlanesCheckboxToggled() {
  if (Busy) return;
  // No refresh is needed, since no other cell is derived from Use.
  ReadGrid();
  ClearResults();
}

void TMultiPlaneForm::ClearResults() {
  // Withdraws the result once the input no longer matches it. The text in the protocol memo stays;
  // Calculate and LoadTaskFile clear that themselves.
  HasResult = false;
  btnShowResult->setEnabled(false);
  btnSaveProtocol->setEnabled(false);
  ++refreshing_;
  for (int r = 0; r < GridPlanes->rowCount(); ++r)
    for (int c = pgcChiSquare; c < kPlaneGridColumnCount; ++c) SetCell(r, c, QString());
  --refreshing_;
}

// ---- Images --------------------------------------------------------------------

void TMultiPlaneForm::LoadPlaneImage(int index) {
  // The four lists are first brought to at least the number of planes, so the code below and the
  // other methods can address them by plane index. This happens even when the index is then
  // rejected.
  const std::size_t count = Task.Planes.size();
  if (Images.size() < count) Images.resize(count);
  if (ImageInfo.size() < count) ImageInfo.resize(count);
  if (CalibrationNotes.size() < count) CalibrationNotes.resize(count);
  if (ImageErrors.size() < count) ImageErrors.resize(count);
  if (index < 0 || static_cast<std::size_t>(index) >= count) return;
  // The old entry is wiped before anything can fail, so a failed reload cannot leave the previous
  // picture or its calibration note behind.
  Images[index] = TDoubleImage();
  ImageInfo[index] = "not loaded";
  CalibrationNotes[index].clear();
  ImageErrors[index].clear();
  // Without a loader the plane stays "not loaded" and gets no error text, so ImageLoadError does
  // not report it.
  if (!Loader) return;
  const std::string& file = Task.Planes[index].File;
  try {
    TDoubleImage image;
    std::string info;
    // A loader that claims success with no pixels has failed all the same.
    if (Loader(file, image, info) && !image.Empty()) {
      // The size has to be read before the image is moved into Images below.
      ImageInfo[index] = Format("%d x %d px", image.Width(), image.Height());
      // The calibration works on the local image, which is stored afterwards; if it throws, the
      // plane is left without an image instead of with a half-treated one.
      const std::string note = CalibrateMonoImage(image, FitsExposures(file), cbPhotometricCalibration->isChecked());
      Images[index] = std::move(image);
      CalibrationNotes[index] = note;
      if (!note.empty()) ImageInfo[index] += ", calibrated";
    } else {
      // The wording matters: cbPhotometricCalibrationClick looks for texts that start with
      // "error". A refusal by the loader does not match and so does not switch the calibration
      // off, while an exception, recorded below as "error: ...", does.
      ImageInfo[index] = "load error";
      // The substitute text keeps the reason from being empty, which ImageLoadError would take for
      // no error.
      ImageErrors[index] = info.empty() ? "the loader gave no image" : info;
    }
  } catch (const std::exception& e) {
    Images[index] = TDoubleImage();
    CalibrationNotes[index].clear();
    ImageInfo[index] = std::string("error: ") + e.what();
    ImageErrors[index] = e.what();
  }
}

std::string TMultiPlaneForm::ImageLoadError() const {
  // Reports the first used plane that has no image and a recorded reason. Unused planes do not
  // count, and an empty string means that nothing is to be reported.
  for (std::size_t i = 0; i < Task.Planes.size(); ++i) {
    if (!Task.Planes[i].Use || (i < Images.size() && !Images[i].Empty())) continue;
    if (i < ImageErrors.size() && !ImageErrors[i].empty())
      return "Cannot load " + Task.Planes[i].File + ": " + ImageErrors[i];
  }
  return {};
}

std::string TMultiPlaneForm::CalibrationProtocolText() const {
  std::vector<std::pair<std::string, int>> notes;
  for (std::size_t i = 0; i < Task.Planes.size() && i < CalibrationNotes.size(); ++i) {
    if (!Task.Planes[i].Use || CalibrationNotes[i].empty()) continue;
    // Equal notes are merged and counted in the order of their first appearance: planes with the
    // notes A, B, A give one line for A with 2 images and one for B with 1.
    auto it = std::find_if(notes.begin(), notes.end(), [&](const auto& n) { return n.first == CalibrationNotes[i]; });
    if (it == notes.end())
      notes.emplace_back(CalibrationNotes[i], 1);
    else
      ++it->second;
  }
  std::string text;
  for (const auto& [note, planes] : notes) text += Format("Photometric calibration: %s - %d images", note, planes) + "\n";
  return text;
}

void TMultiPlaneForm::btnAddImagesClick() {
  if (!dlgAddImages->Execute(this)) return;
  // Entries not yet in Task are saved first, because RefreshGrid below rewrites the cells from it.
  ReadGrid();
  for (const QString& file : dlgAddImages->Files) {
    AddTaskPlane(Task, U8(file));
    // The plane just added is expected at the end of the list.
    LoadPlaneImage(static_cast<int>(Task.Planes.size()) - 1);
  }
  RefreshGrid();
  ClearResults();
  SetStatus(QStringLiteral("Enter the signed position z [mm] of every image (z < 0 intra, 0 = focus, z > 0 extra)."));
}

void TMultiPlaneForm::btnRemoveClick() {
  const int index = GridPlanes->currentRow();
  if (index < 0 || static_cast<std::size_t>(index) >= Task.Planes.size()) return;
  // Must run before the erase, while row i still belongs to plane i. Read afterwards, the rows
  // below the removed one would go into the wrong planes.
  ReadGrid();
  Task.Planes.erase(Task.Planes.begin() + index);
  // The same index is removed from the parallel lists so that the later planes keep their own
  // images and notes. A list may be shorter than the planes, hence the separate bounds checks.
  if (static_cast<std::size_t>(index) < Images.size()) Images.erase(Images.begin() + index);
  if (static_cast<std::size_t>(index) < ImageInfo.size()) ImageInfo.erase(ImageInfo.begin() + index);
  if (static_cast<std::size_t>(index) < CalibrationNotes.size())
    CalibrationNotes.erase(CalibrationNotes.begin() + index);
  if (static_cast<std::size_t>(index) < ImageErrors.size()) ImageErrors.erase(ImageErrors.begin() + index);
  const std::size_t count = Task.Planes.size();
  if (Images.size() > count) Images.resize(count);
  if (ImageInfo.size() > count) ImageInfo.resize(count);
  if (CalibrationNotes.size() > count) CalibrationNotes.resize(count);
  RefreshGrid();
  ClearResults();
}

void TMultiPlaneForm::cbPhotometricCalibrationClick() {
  if (!CalibrationCheckBoxClicked(cbPhotometricCalibration) || Task.Planes.empty()) return;
  {
    // Always from the files: an image is never calibrated twice.
    TScopedWaitCursor wait;
    // Typed values are taken over before the reload, since the refresh at the end redraws the
    // cells from Task. The enclosing braces end the life of wait before a message box can open.
    ReadGrid();
    for (std::size_t i = 0; i < Task.Planes.size(); ++i) LoadPlaneImage(static_cast<int>(i));
  }
  std::string errors;
  for (std::size_t i = 0; i < Task.Planes.size(); ++i)
    if (StartsText("error", ImageInfo[i])) errors += Task.Planes[i].File + ": " + ImageInfo[i] + "\n";
  // Errors lead to switching off only while the box is ticked. Without the calibration they stay
  // in the image column of the grid.
  if (!errors.empty() && cbPhotometricCalibration->isChecked()) {
    OrvoMessageDlg(QStringLiteral("Photometric calibration"),
                   Q(errors) + QStringLiteral("The calibration is switched off and the images are reloaded uncalibrated."),
                   TMsgDlgType::mtError, mbOK, this);
    SetCalibrationCheckBox(cbPhotometricCalibration, false);
    // Runs the whole reload again without the calibration. The branch needs a ticked box, so the
    // second pass cannot enter it and the recursion ends there; that pass also does the refresh
    // and sets the status.
    cbPhotometricCalibrationClick();
    return;
  }
  RefreshGrid();
  ClearResults();
  SetStatus(cbPhotometricCalibration->isChecked() ? QStringLiteral("Images reloaded with the photometric calibration.")
                                                  : QStringLiteral("Images reloaded uncalibrated."));
}

// ---- Task files ----------------------------------------------------------------

void TMultiPlaneForm::LoadTaskFile(const std::string& fileName) {
  // If reading the file throws, the assignment does not take place, and the old task with its
  // images stays in the window. The caller handles the exception.
  Task = LoadDiffractionTask(fileName);
  Images.clear();
  ImageInfo.clear();
  CalibrationNotes.clear();
  ImageErrors.clear();
  Images.resize(Task.Planes.size());
  ImageInfo.resize(Task.Planes.size());
  // An image that cannot be read does not stop the loading: LoadPlaneImage records the reason for
  // its plane, and Calculate reports it if the plane is used.
  for (std::size_t i = 0; i < Task.Planes.size(); ++i) LoadPlaneImage(static_cast<int>(i));
  ShowOptions();
  ShowInstrument();
  RefreshGrid();
  ClearResults();
  mmProtocol->clear();
  SetStatus(QStringLiteral("Task loaded: ") + Q(fileName) + QStringLiteral(" (instrument of the task is used)."));
}

void TMultiPlaneForm::btnLoadTaskClick() {
  if (!dlgLoadTask->Execute(this)) return;
  try {
    LoadTaskFile(U8(dlgLoadTask->FileName));
  } catch (const std::exception& e) {
    OrvoMessageDlg(QStringLiteral("Load task"), QString::fromUtf8(e.what()), TMsgDlgType::mtError, mbOK, this);
  }
}

void TMultiPlaneForm::btnSaveTaskClick() {
  // Both readers are needed, as the grid and the options may hold entries not yet in Task. They
  // run before the dialog opens, so Task is brought up to date even if the user cancels.
  ReadGrid();
  ReadOptions();
  if (!dlgSaveTask->Execute(this)) return;
  try {
    SaveDiffractionTask(Task, U8(dlgSaveTask->FileName));
    SetStatus(QStringLiteral("Task saved: ") + dlgSaveTask->FileName);
  } catch (const std::exception& e) {
    OrvoMessageDlg(QStringLiteral("Save task"), QString::fromUtf8(e.what()), TMsgDlgType::mtError, mbOK, this);
  }
}

