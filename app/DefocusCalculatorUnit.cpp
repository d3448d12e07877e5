/*
 * Collects telescope, camera and method entries in a modal dialog, has PlanDefocus turn them into
 * a defocus plan and shows that plan as text. The constructor builds and connects the controls,
 * then fills the method list and fixes the size; StartFrom may afterwards preset the fields and
 * calculate without a message box. Calculations run through UpdateCalculatedValues, which reads
 * the fields, stores the plan and sets Calculated, or throws. The button path reports that
 * exception to the user, while the preset path just clears the results. The chosen defocus and
 * disc size are not reset by a failure, so they count only while Calculated is true.
 */
#include "DefocusCalculatorUnit.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

#include "GuiLayout.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

// Sizes in this code are written in 96-dpi design pixels and pass through here before they reach a
// widget.
int S(int n) { return ScalePx(n); }

// Design widths (96-dpi pixels) of the form resource.
constexpr int kInputPanelWidth = 330;
// Together with the input panel and the gap of 8 between them this gives the width of the intro
// text: 330 + 500 + 8 = 838 design pixels.
constexpr int kResultPanelWidth = 500;
constexpr int kEditWidth = 90;

// Indexed by the position in cbMethod, so the order must match DefocusMethodNames and
// TDefocusMethod. The order 12 figure follows from the formula: 144 / (32 * 22.5) = 0.2.
const char* const kMethodHints[3] = {
    "SOR (TIE): geometric curvature signal of the INTRA / EXTRA pair. Physical model: disc 150 - 400 px (best 200 - "
    "300 px), W020 at least 15 waves, for order n F_n = n^2 / (32 W020) <= 0.2 (22.5 waves for order 12).",
    "DM: diffraction model of the pair, started from SOR - the same defocus rules as SOR; the image size must also "
    "fit the FFT grid (automatic limit 2048).",
    "Multi-plane: planes -dz, -z1, 0, +z1, +dz. The outer planes define the pupil edge (W020 >= 15 waves), "
    "near-focus planes 1 - 3 waves give the strongest phase diversity; one FFT grid for all planes (limit 4096).",
};

// Decodes the text as UTF-8, which the result lines need for characters such as µ, λ and ∓.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// The parent owns the panel, so the returned pointer must not be deleted by the caller.
QFrame* NewPanel(QWidget* parent, const char* name) {
  auto* panel = new QFrame(parent);
  panel->setObjectName(QLatin1String(name));
  panel->setFrameShape(QFrame::StyledPanel);
  return panel;
}

// Wrapping lets a long result grow downwards inside the fixed panel width, and the text can be
// selected with the mouse for copying.
QLabel* NewResultLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// An empty combo box reports -1, which becomes 0 here. The result can therefore index the three
// hints without a further check.
int MethodIndex(const QComboBox* box) { return std::clamp(box->currentIndex(), 0, 2); }

// A typed whole number (rounded, halves to even) within the 32-bit range.
std::int32_t ReadWhole(const QLineEdit* edit, double defaultValue) {
  // Text that is no number gives the default, which takes the same rounding path. With the usual
  // rounding mode "2.5" becomes 2 and "3.5" becomes 4.
  return SaturatedInt32(std::nearbyint(TDefocusCalculatorForm::ReadFloat(edit->text(), defaultValue)));
}

}  // namespace

// The order matters: FormCreate fills and measures widgets that BuildForm has to create first.
TDefocusCalculatorForm::TDefocusCalculatorForm(QWidget* owner) : QDialog(owner) {
  BuildForm();
  FormCreate();
}

// Creates the widgets from top to bottom: title, intro, the two panels side by side, then the
// buttons. Qt parents own them, so the members are plain pointers. Signals are connected last,
// when the controls their handlers touch exist.
void TDefocusCalculatorForm::BuildForm() {
  setObjectName(QStringLiteral("DefocusCalculatorForm"));
  // The flags are listed in full to leave out minimise and maximise buttons; the size itself is
  // fixed at the end of FormCreate.
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(S(12), S(10), S(12), S(10));
  column->setSpacing(S(8));

  LabelTitle = new QLabel(QStringLiteral("Optimal defocus calculator"), this);
  LabelTitle->setObjectName(QStringLiteral("LabelTitle"));
  QFont titleFont = LabelTitle->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  LabelTitle->setFont(titleFont);
  column->addWidget(LabelTitle);
  LabelIntro = new QLabel(
      QStringLiteral("Enter the telescope and camera parameters and the evaluation method. The calculator determines "
                     "the one-sided focus offset, the defocused-disc size and checks them against the physical model "
                     "of the method."),
      this);
  LabelIntro->setObjectName(QStringLiteral("LabelIntro"));
  LabelIntro->setWordWrap(true);
  // Spans both panels and the spacing between them. The fixed width also settles where the text
  // wraps, and with it the height that the size calculation needs.
  LabelIntro->setFixedWidth(S(kInputPanelWidth + kResultPanelWidth) + S(8));
  column->addWidget(LabelIntro);

  auto* panels = new QHBoxLayout;
  panels->setSpacing(S(8));
  column->addLayout(panels);

  // Inputs.
  PanelInput = NewPanel(this, "PanelInput");
  PanelInput->setFixedWidth(S(kInputPanelWidth));
  auto* grid = new QGridLayout(PanelInput);
  grid->setContentsMargins(S(10), S(10), S(10), S(10));
  grid->setHorizontalSpacing(S(8));
  grid->setVerticalSpacing(S(6));
  int row = 0;
  // Puts a caption and its control into the next grid row and advances the shared row counter. The
  // label is handed back through labelOut for the two rows whose caption is greyed out together
  // with the field.
  auto addRow = [&](const QString& caption, QWidget* control, QLabel** labelOut = nullptr) {
    auto* label = new QLabel(caption, PanelInput);
    label->setBuddy(control);
    grid->addWidget(label, row, 0);
    grid->addWidget(control, row, 1);
    ++row;
    if (labelOut) *labelOut = label;
  };
  // The text given here is the start value that stays in the field until StartFrom or the user
  // replaces it.
  auto newEdit = [&](const char* name, const char* text) {
    auto* edit = new QLineEdit(QLatin1String(text), PanelInput);
    edit->setObjectName(QLatin1String(name));
    edit->setFixedWidth(S(kEditWidth));
    return edit;
  };
  cbMethod = new QComboBox(PanelInput);
  cbMethod->setObjectName(QStringLiteral("cbMethod"));
  // Caption and combo box take a row each across both columns, because the method names need more
  // room than the narrow edit column.
  grid->addWidget(new QLabel(QStringLiteral("Evaluation method:"), PanelInput), row++, 0, 1, 2);
  grid->addWidget(cbMethod, row++, 0, 1, 2);
  edApertureMm = newEdit("edApertureMm", "200");
  addRow(QStringLiteral("Aperture D [mm]:"), edApertureMm);
  edFocalLengthMm = newEdit("edFocalLengthMm", "1000");
  addRow(QStringLiteral("Focal length [mm]:"), edFocalLengthMm);
  edPixelSizeUm = newEdit("edPixelSizeUm", "2.9");
  addRow(QStringLiteral("Pixel size [µm]:"), edPixelSizeUm);
  edBinning = newEdit("edBinning", "1");
  addRow(QStringLiteral("Binning:"), edBinning);
  edWavelengthNm = newEdit("edWavelengthNm", "555");
  addRow(QStringLiteral("Wavelength λ [nm]:"), edWavelengthNm);
  edDefocusWaves = newEdit("edDefocusWaves", "30");
  addRow(QStringLiteral("Defocus W020 [waves]:"), edDefocusWaves);
  edZernikeOrder = newEdit("edZernikeOrder", "8");
  addRow(QStringLiteral("Zernike order:"), edZernikeOrder);
  edNearFocusWaves = newEdit("edNearFocusWaves", "2");
  addRow(QStringLiteral("Near-focus W020 [waves]:"), edNearFocusWaves, &lblNearFocusWaves);
  edCropPx = newEdit("edCropPx", "0");
  addRow(QStringLiteral("Image size [px]:"), edCropPx, &lblCropPx);
  LabelHint = new QLabel(PanelInput);
  LabelHint->setObjectName(QStringLiteral("LabelHint"));
  LabelHint->setWordWrap(true);
  LabelHint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Panel width less the left and right margins of 10: 330 - 20 = 310 design pixels. The loop
  // below measures the three hints at this width and keeps the tallest, so a change of method
  // never needs more height than was reserved.
  const int hintWidth = S(kInputPanelWidth) - S(20);
  int hintHeight = 0;
  for (const char* hint : kMethodHints)
    hintHeight = std::max(hintHeight, WrappedTextHeight(LabelHint, QString::fromUtf8(hint), hintWidth));
  LabelHint->setFixedSize(hintWidth, hintHeight + S(4));
  grid->addWidget(LabelHint, row++, 0, 1, 2);
  // The counter now points past the last used row. Giving that empty row the stretch collects
  // spare height at the bottom and keeps the input rows together.
  grid->setRowStretch(row, 1);
  panels->addWidget(PanelInput);

  // Results.
  PanelResult = NewPanel(this, "PanelResult");
  PanelResult->setFixedWidth(S(kResultPanelWidth));
  auto* results = new QVBoxLayout(PanelResult);
  results->setContentsMargins(S(10), S(10), S(10), S(10));
  results->setSpacing(S(4));
  lblFRatio = NewResultLabel(PanelResult, "lblFRatio");
  lblEffectivePixel = NewResultLabel(PanelResult, "lblEffectivePixel");
  lblDefocusMm = NewResultLabel(PanelResult, "lblDefocusMm");
  lblTotalTravelMm = NewResultLabel(PanelResult, "lblTotalTravelMm");
  lblDiskDiameterPx = NewResultLabel(PanelResult, "lblDiskDiameterPx");
  lblDiskRadiusPx = NewResultLabel(PanelResult, "lblDiskRadiusPx");
  lblEdgeBlur = NewResultLabel(PanelResult, "lblEdgeBlur");
  lblSampling = NewResultLabel(PanelResult, "lblSampling");
  lblGrid = NewResultLabel(PanelResult, "lblGrid");
  lblPlanes = NewResultLabel(PanelResult, "lblPlanes");
  // The grid and planes lines may take two lines; their room is kept so
  // that the dialog does not change its size.
  const int twoLines = 2 * lblGrid->fontMetrics().lineSpacing() + S(2);
  // Top alignment keeps a one-line text at the upper edge of the space reserved for two, instead
  // of centring it vertically.
  for (QLabel* label : {lblGrid, lblPlanes}) {
    label->setMinimumHeight(twoLines);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  }
  for (QLabel* label : {lblFRatio, lblEffectivePixel, lblDefocusMm, lblTotalTravelMm, lblDiskDiameterPx,
                        lblDiskRadiusPx, lblEdgeBlur, lblSampling, lblGrid, lblPlanes})
    results->addWidget(label);
  memRecommendation = new QPlainTextEdit(PanelResult);
  memRecommendation->setObjectName(QStringLiteral("memRecommendation"));
  memRecommendation->setReadOnly(true);
  memRecommendation->setMinimumHeight(S(170));
  // The stretch factor gives the memo the height the labels above leave over.
  results->addWidget(memRecommendation, 1);
  panels->addWidget(PanelResult);

  // Buttons.
  PanelButtons = new QWidget(this);
  PanelButtons->setObjectName(QStringLiteral("PanelButtons"));
  auto* buttons = new QHBoxLayout(PanelButtons);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(S(8));
  auto newButton = [&](const char* name, const QString& caption) {
    auto* button = new QPushButton(caption, PanelButtons);
    button->setObjectName(QLatin1String(name));
    // In a dialog, push buttons are auto-default unless told otherwise, and the focused one would
    // then answer the Enter key. Switching this off leaves Enter to the default button, Calculate.
    button->setAutoDefault(false);
    button->setMinimumWidth(S(100));
    return button;
  };
  btnCalculate = newButton("btnCalculate", QStringLiteral("&Calculate"));
  btnCalculate->setDefault(true);
  btnSuggest = newButton("btnSuggest", QStringLiteral("&Suggest defocus"));
  btnUseDefocus = newButton("btnUseDefocus", QStringLiteral("&Apply to main form"));
  btnClose = newButton("btnClose", QStringLiteral("&Close"));
  buttons->addWidget(btnCalculate);
  buttons->addWidget(btnSuggest);
  buttons->addStretch(1);
  buttons->addWidget(btnUseDefocus);
  buttons->addWidget(btnClose);
  column->addWidget(PanelButtons);

  // This signal also fires when code changes the index, not just on a user's pick. That is why
  // FormCreate and StartFrom block it while they set the method.
  connect(cbMethod, &QComboBox::currentIndexChanged, this, [this] { cbMethodChange(); });
  connect(btnCalculate, &QPushButton::clicked, this, [this] { btnCalculateClick(); });
  connect(btnSuggest, &QPushButton::clicked, this, [this] { btnSuggestClick(); });
  connect(btnUseDefocus, &QPushButton::clicked, this, [this] { btnUseDefocusClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { btnCloseClick(); });
}

// Puts the dialog into its start state: no plan, first method selected, empty results. The size is
// frozen last, once the texts that determine it are in place.
void TDefocusCalculatorForm::FormCreate() {
  setWindowTitle(QStringLiteral("Optimal defocus calculation for the Roddier method"));
  ChosenDefocusMm = 0.0;
  ChosenDiscPx = 0.0;
  Calculated = false;
  {
    // Clearing and filling the list moves the current index and would run cbMethodChange on a
    // half-filled list. UpdateMethodControls is called once further down instead.
    const QSignalBlocker block(cbMethod);
    cbMethod->clear();
    for (const char* name : DefocusMethodNames) cbMethod->addItem(QString::fromUtf8(name));
    cbMethod->setCurrentIndex(0);
  }
  ClearResults();
  SetControlHint(cbMethod,
                 QStringLiteral("Evaluation method the images are taken for: SOR (TIE), DM (diffraction model of a "
                                "pair) or the Multi-plane diffraction reconstruction. The recommendations follow the "
                                "physical model of the method (docs, chapters 2.9, 6.10 and 7)."));
  SetControlHint(edApertureMm, QStringLiteral("Clear aperture of the telescope [mm]."));
  SetControlHint(edFocalLengthMm,
                 QStringLiteral("Effective focal length at the camera [mm] (including a Barlow lens or reducer)."));
  SetControlHint(edPixelSizeUm, QStringLiteral("Physical pixel size of the camera sensor [um] (without binning)."));
  SetControlHint(edBinning, QStringLiteral("Binning used for the images (1 = none, 2 = 2x2, ...)."));
  SetControlHint(edWavelengthNm, QStringLiteral("Wavelength of the test light [nm] (e.g. 550 for a green filter)."));
  SetControlHint(edDefocusWaves,
                 QStringLiteral("Defocus of the INTRA / EXTRA images (Multi-plane: of the outer planes) as the "
                                "peak-to-valley defocus wavefront W020 = dz / (8 N^2 lambda) [waves]. Below 15 waves "
                                "the SOR / DM results are attenuated by diffraction at the disc edge (blur about R / "
                                "sqrt(2 W020))."));
  SetControlHint(edZernikeOrder,
                 QStringLiteral("Highest radial Zernike order of the evaluation (main window, default 8). Order n is "
                                "attenuated in SOR / DM when F_n = n^2 / (32 W020) exceeds about 0.2."));
  SetControlHint(edNearFocusWaves,
                 QStringLiteral("Multi-plane only: W020 of the planes near focus (-z1, +z1) [waves], recommended 1 - "
                                "3; 0 = only the outer pair and the focus plane."));
  SetControlHint(edCropPx,
                 QStringLiteral("DM and Multi-plane: side of the analysed images [px] for the FFT grid estimate. 0 = "
                                "the disc + 25 % + 12 px (crop of the diffraction kernel); with registration in the "
                                "main window the common crop of both images is used."));
  SetControlHint(btnSuggest,
                 QStringLiteral("Sets the defocus to the larger of: the minimum for the Zernike order (F_n <= 0.2, at "
                                "least 15 waves) and the defocus giving a disc of 200 px."));
  // Needed explicitly because the blocked signal did not adapt the fields and the hint to the
  // first method.
  UpdateMethodControls();
  // From here on the dialog cannot grow, so texts that change later must fit into the room
  // reserved for them in BuildForm.
  adjustSize();
  setFixedSize(sizeHint());
}

void TDefocusCalculatorForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnFirstShow(this, centred_);
}

// The default replaces only text that cannot be read as a number. A typed zero or negative value
// is returned as it stands, so callers have to check ranges themselves.
double TDefocusCalculatorForm::ReadFloat(const QString& text, double defaultValue) {
  double value = 0.0;
  return TryStrToFloat(Trim(text.toStdString()), value, true) ? value : defaultValue;
}

// Presets the dialog from the caller's entries: method first, then the texts, then the defocus
// derived from them, and finally a calculation. The conversion of the defocus reads the edit
// fields, so it must follow the loop that fills them.
void TDefocusCalculatorForm::StartFrom(const TDefocusStartEntries& entries) {
  {
    // Without the block, a call made while a plan is shown would run cbMethodChange, recalculate
    // with the old field texts and possibly open the error dialog. The clamp turns an index
    // outside the list into its nearest entry.
    const QSignalBlocker block(cbMethod);
    cbMethod->setCurrentIndex(std::clamp(entries.Method, 0, cbMethod->count() - 1));
  }
  UpdateMethodControls();
  const std::pair<QLineEdit*, const QString*> texts[] = {
      {edApertureMm, &entries.ApertureMm},     {edFocalLengthMm, &entries.FocalLengthMm},
      {edPixelSizeUm, &entries.PixelSizeUm},   {edBinning, &entries.Binning},
      {edWavelengthNm, &entries.WavelengthNm}, {edZernikeOrder, &entries.ZernikeOrder}};
  // A blank entry leaves the field's present text alone, so the start values serve as fallback.
  for (const auto& [edit, text] : texts)
    if (!text->trimmed().isEmpty()) edit->setText(text->trimmed());
  // The focuser travel of one side as the defocus wavefront W020 = dz / (8 N^2 lambda).
  const double aperture = ReadFloat(edApertureMm->text(), 0), focal = ReadFloat(edFocalLengthMm->text(), 0);
  const double lambdaNm = ReadFloat(edWavelengthNm->text(), 0);
  // The wavefront is computed only from positive values, which also rules out division by zero;
  // otherwise the defocus field keeps its text.
  if (entries.DefocusMm > 0 && aperture > 0 && focal > 0 && lambdaNm > 0) {
    const double n = focal / aperture;
    // The factor 1e-6 converts nm to mm, the unit of the travel. For D = 200 mm, f = 1000 mm and
    // 555 nm, N is 5 and one wave is 8 * 25 * 0.000555 = 0.111 mm, so a travel of 3.33 mm gives 30
    // waves.
    const double waves = entries.DefocusMm / (8.0 * n * n * lambdaNm * 1e-6);
    // The field receives one decimal, and the plan is calculated from that text: 3.30 mm is 29.73
    // waves and enters the plan as 29.7. A quotient that overflowed is not written.
    if (std::isfinite(waves)) edDefocusWaves->setText(Q(FormatFloat("0.0", waves)));
  }
  // The plan for these entries at once; entries it cannot use wait for the
  // user (Calculate then names the problem).
  try {
    UpdateCalculatedValues();
  } catch (const std::exception&) {
    // UpdateCalculatedValues sets the flag before it fills the labels, so an exception thrown
    // after that point would otherwise leave it true.
    Calculated = false;
    ClearResults();
  }
}

// Gathers the fields without judging them; PlanDefocus decides whether they can be used.
// Unreadable text becomes 0, except for binning (1) and the Zernike order (8), which have usable
// defaults. Fields greyed out for the current method are read as well.
TDefocusInput TDefocusCalculatorForm::ReadInput() const {
  TDefocusInput in;
  // The list position is used directly as the enum value, so a new or moved method has to change
  // in both places.
  in.Method = static_cast<TDefocusMethod>(MethodIndex(cbMethod));
  in.ApertureMm = ReadFloat(edApertureMm->text(), 0);
  in.FocalLengthMm = ReadFloat(edFocalLengthMm->text(), 0);
  in.PixelSizeUm = ReadFloat(edPixelSizeUm->text(), 0);
  in.Binning = ReadFloat(edBinning->text(), 1);
  in.WavelengthNm = ReadFloat(edWavelengthNm->text(), 0);
  in.DefocusWaves = ReadFloat(edDefocusWaves->text(), 0);
  in.ZernikeOrder = ReadWhole(edZernikeOrder, 8);
  in.NearFocusWaves = ReadFloat(edNearFocusWaves->text(), 0);
  in.ImageSizePx = ReadWhole(edCropPx, 0);
  return in;
}

// Resets the displayed texts only. Calculated, Plan and the chosen values are left to the caller.
void TDefocusCalculatorForm::ClearResults() {
  lblFRatio->setText(QStringLiteral("Focal ratio: "));
  lblEffectivePixel->setText(QStringLiteral("Effective pixel size: "));
  lblDefocusMm->setText(QStringLiteral("One-sided defocus: "));
  lblTotalTravelMm->setText(QStringLiteral("Total intra/extra travel: "));
  lblDiskDiameterPx->setText(QStringLiteral("Target disc diameter: "));
  lblDiskRadiusPx->setText(QStringLiteral("Target disc radius: "));
  lblEdgeBlur->setText(QStringLiteral("Edge blur: "));
  lblSampling->setText(QStringLiteral("Sampling: "));
  lblGrid->setText(QStringLiteral("FFT grid: "));
  lblPlanes->setText(QStringLiteral("Suggested W020: "));
  memRecommendation->setPlainText(QStringLiteral("Recommendation: enter the parameters and run the calculation."));
  QPalette palette = memRecommendation->palette();
  // A previous plan may have coloured the memo green, blue or red; the neutral prompt takes the
  // dialog's own text colour again.
  palette.setColor(QPalette::Text, this->palette().color(QPalette::Text));
  memRecommendation->setPalette(palette);
}

// The near-focus field applies to Multi-plane, the image size to DM and Multi-plane, and SOR uses
// neither. Disabling keeps the typed text, so it is back when the user returns to the method.
void TDefocusCalculatorForm::UpdateMethodControls() {
  const int method = MethodIndex(cbMethod);
  const bool multiPlane = method == dfmMultiPlane;
  const bool grid = method == dfmDM || multiPlane;
  edNearFocusWaves->setEnabled(multiPlane);
  lblNearFocusWaves->setEnabled(multiPlane);
  edCropPx->setEnabled(grid);
  lblCropPx->setEnabled(grid);
  LabelHint->setText(QString::fromUtf8(kMethodHints[method]));
}

// The single place where a plan is made and shown. It throws when PlanDefocus rejects the input
// and leaves the labels untouched in that case, so callers must catch the exception and clear the
// old results.
void TDefocusCalculatorForm::UpdateCalculatedValues() {
  // Cleared before anything can fail, so a rejected input cannot leave an earlier plan marked as
  // current.
  Calculated = false;
  const TDefocusInput in = ReadInput();
  std::string message;
  if (!PlanDefocus(in, Plan, message)) throw EOrvoError(message);
  // These two values are kept apart from the display texts and at full precision; the labels below
  // show rounded figures.
  ChosenDefocusMm = Plan.DefocusMm;
  ChosenDiscPx = Plan.DiscDiameterPx;
  Calculated = true;

  lblFRatio->setText(Q(Format("Focal ratio: f/%.3f", Plan.FRatio)));
  lblEffectivePixel->setText(Q(Format("Effective pixel size: %.3f µm", Plan.EffectivePixelUm)));
  lblDefocusMm->setText(Q(Format("One-sided defocus: ± %.5f mm", Plan.DefocusMm)));
  lblTotalTravelMm->setText(Q(Format("Total intra/extra travel: %.5f mm", Plan.TravelMm)));
  lblDiskDiameterPx->setText(Q(Format("Target disc diameter: %.1f px", Plan.DiscDiameterPx)));
  lblDiskRadiusPx->setText(Q(Format("Target disc radius: %.1f px", Plan.DiscDiameterPx * 0.5)));
  // The index of F is the order typed by the user. By the formula in the hints, order 8 at 30
  // waves gives 64 / (32 * 30) = 0.07.
  lblEdgeBlur->setText(Q(Format("Edge blur: %.0f %% R (%.1f px), F_%d = %.2f", 100.0 * Plan.EdgeBlurFraction,
                                Plan.EdgeBlurPx, in.ZernikeOrder, Plan.HighOrderFactor)));
  lblSampling->setText(Q(Format("Sampling: λN %.2f µm, pixel %.2f λN", Plan.LambdaNUm, Plan.PixelPerLambdaN)));
  lblGrid->setText(Q(Plan.FFTGridText));
  // Three layouts of this line: Multi-plane with near-focus planes lists both distances,
  // Multi-plane without them lists the outer pair and the focus plane, and the pair methods show
  // how the suggestion compares with the minimum for the order.
  if (in.Method == dfmMultiPlane && Plan.NearDefocusMm > 0.0)
    lblPlanes->setText(Q(Format("Planes: ∓%.4f, ∓%.4f, 0 mm (near-focus disc %.1f px); suggested outer W020 %.1f waves",
                                Plan.DefocusMm, Plan.NearDefocusMm, Plan.NearDiscPx, Plan.RecommendedW020)));
  else if (in.Method == dfmMultiPlane)
    lblPlanes->setText(
        Q(Format("Planes: ∓%.4f, 0 mm; suggested outer W020 %.1f waves", Plan.DefocusMm, Plan.RecommendedW020)));
  else
    lblPlanes->setText(Q(Format("Suggested W020: %.1f waves (order %d: %.1f waves, disc 200 px)",
                                Plan.RecommendedW020, in.ZernikeOrder, Plan.OrderW020)));

  memRecommendation->setPlainText(Q(JoinStrings(Plan.Notes, "\n")));
  // Green is the colour when neither test below applies; a note turns it blue and a warning dark
  // red.
  QColor colour(0, 128, 0);
  if (Plan.Level == dflNote) colour = QColor(0, 0, 128);
  if (Plan.Level == dflWarning) colour = QColor(128, 0, 0);
  QPalette palette = memRecommendation->palette();
  palette.setColor(QPalette::Text, colour);
  memRecommendation->setPalette(palette);
}

// A plan on display belongs to the previous method, so it is recalculated at once. With no valid
// plan nothing is calculated, which spares the user an error message for merely choosing a method
// with incomplete entries.
void TDefocusCalculatorForm::cbMethodChange() {
  UpdateMethodControls();
  if (Calculated) btnCalculateClick();
}

// Calculates and reports a failure in a message box. The return value lets the Suggest and Apply
// handlers stop after a failure without showing a second message.
bool TDefocusCalculatorForm::btnCalculateClick() {
  try {
    UpdateCalculatedValues();
    return true;
  } catch (const std::exception& e) {
    Calculated = false;
    ClearResults();
    OrvoMessageDlg(QStringLiteral("Invalid input values"), QString::fromStdString(e.what()), TMsgDlgType::mtError,
                   mbOK, this);
    return false;
  }
}

// Runs two calculations: the first obtains the recommendation for the current entries, the second
// updates the plan after the defocus field has changed.
void TDefocusCalculatorForm::btnSuggestClick() {
  if (!btnCalculateClick()) return;
  // Rounds up to the one decimal the field shows, so the entry does not fall below the
  // recommendation: 17.32 becomes 17.4, where ordinary rounding would give 17.3.
  const double suggested = std::ceil(Plan.RecommendedW020 * 10.0) / 10.0;
  edDefocusWaves->setText(Q(FormatFloat("0.0", suggested)));
  btnCalculateClick();
}

// Recalculates first, because the fields may have been edited since the last plan; the accepted
// values then match what is on screen. If that fails, the dialog stays open for correction.
void TDefocusCalculatorForm::btnUseDefocusClick() {
  if (btnCalculateClick()) accept();
}
