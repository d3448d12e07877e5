/*
 * Sets up, clears and shuts down the main window and decides which of its commands are available.
 * Creation runs a fixed chain of set-up steps, brings the window to its empty state through
 * ClearAll and then starts the test timers asked for. The loaded images, their registered crops
 * and the stored result are the shared state: the small pair queries read it, and UpdateInterface
 * and AnalysisPairProblem build on them. Watched controls report their size changes through one
 * event filter, which passes them to the layout handlers. Destruction releases the zoom set and
 * exports the FFTW wisdom that creation imported.
 */
#include "MainUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSlider>
#include <QSplitter>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QToolButton>

#include <cmath>

#include "AdvancedResultsUnit.h"
#include "ComplexMathUnit.h"
#include "FrameCalibration.h"
#include "FrameCalibrationFormUnit.h"
#include "GuiLayout.h"
#include "GuiTour.h"
#include "MultiFrameUnit.h"
#include "OrvoCocoaFix.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "OrvoZoom.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "uAbout.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

// The label takes its text's size (the widget set's auto-sized label).
void SetAutoLabel(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();
}

}  // namespace

TMainForm::TMainForm(QWidget* parent) : QMainWindow(parent) {
  // FormCreate comes last because it reads, fills and measures the controls, which have to be in
  // place by then.
  BuildForm();
  ConnectResultDisplay();
  FormCreate();
}

TMainForm::~TMainForm() { FormDestroy(); }

// ---------------------------------------------------------------------------
// Creation and destruction

void TMainForm::FormCreate() {
  InstallWrappedHints();
  ShowProgramVersion();
  SetUpInputControls();
  PlaceResultsNote();
  SizeInstrumentPanel();
  SetUpPanelShares();
  SetUpResultViews();
  SetUpRunState();

  // Comes after the set-up steps, so that ResultsController and RedrawTimer exist and are reset
  // too; ClearAll skips either one while it is null.
  ClearAll();
  ToolButtonSettingsClick();
  UpdateInstrumentInfo();

  // Started once the window is set up and cleared. The timers fire from the event loop, so no hook
  // runs in the middle of FormCreate.
  StartTestTimers();

  OrvoSplittersToBack(this);
  OrvoStartGuiTour(this, {});
}

void TMainForm::ShowProgramVersion() {
  ProgramVersion = TAbout::GetApplicationVersion();
  StoreMultiFrameProgramVersion(U(ProgramVersion));
  setWindowTitle(QStringLiteral("OrvoRoddier     v ") + ProgramVersion);
}

void TMainForm::SetUpInputControls() {
  // The null sender applies the precision shown by the radio group without asking for the GPU
  // status during creation.
  rgGpuPrecisionClick(nullptr);
  edZernikeOrder1->setText(edZernikeOrder->text());
  // Reads the two solver flags back into an item: no folding is 0, folding 1, folding with the
  // robust flag 2. rgSorEdgeClick is the inverse, so the two must change together.
  rgSorEdge->SetItemIndex(!SOREdgeFold.load() ? 0 : (SOREdgeRobust.load() ? 2 : 1));

  OpenDialog1->Filter = Q(CaseInsensitiveFilter(
      "Supported files|*.fit;*.fits;*.fts;*.bmp;*.png;*.jpg;*.jpeg;*.tif;*.tiff|FITS|*.fit;*.fits;*.fts|"
      "Bitmaps|*.bmp|PNG|*.png|JPEG|*.jpg;*.jpeg|TIFF|*.tif;*.tiff|All files|*.*"));
  OpenDialog1->FileMustExist = true;
  OpenDialog1->ViewDetail = true;

  RegMethodLabel = LabelRegMethod;
  RegMethodCombo = ComboRegMethod;
  RegMethodCombo->clear();
  // The order of this list fixes the combo indexes; rmDiscCentroid becomes index 0 and is
  // preselected below.
  for (TRegistrationMethod method : {rmDiscCentroid, rmDiscEdge, rmGradientCorrelation})
    RegMethodCombo->addItem(Q(RegistrationMethodText(method)));
  RegMethodCombo->setCurrentIndex(0);
  // The activated signal comes from a choice by the user and not from setCurrentIndex, so
  // selecting an entry in code does not run RegMethodChange.
  connect(RegMethodCombo, &QComboBox::activated, this, [this] { RegMethodChange(); });

  cbDefocusSign->setCurrentIndex(0);
  cbCompensateStar->setChecked(false);
  edArtificialStarDistanceM->setText(QStringLiteral("0"));

  // The label gets the room up to the settings pages on its right and down to LabelDefocusMm2,
  // less a scaled gap of 12 and 4.
  LabelFiniteDistanceInfo->resize(pgSettings->x() - LabelFiniteDistanceInfo->x() - ScalePx(12),
                                  LabelDefocusMm2->y() - LabelFiniteDistanceInfo->y() - ScalePx(4));
}

void TMainForm::PlaceResultsNote() {
  // The results note sits below the panel's design height.
  ResultsNoteLabel = LabelMultiStatistics;
  // The height before any note is added is kept as the base, and the note starts exactly there.
  NoteBaseHeight = PanelResultsInfo->height();
  NoteLayoutScale = 1.0;
  const int left = LabelResultRMS->x();
  // The left margin is repeated on the right: a panel 400 wide with left = 10 gives 380. The floor
  // of 100 keeps a usable width in a very narrow panel.
  ResultsNoteLabel->setGeometry(left, NoteBaseHeight, std::max(100, PanelResultsInfo->width() - 2 * left), 20);
  WatchResize(PanelResultsInfo);
}

void TMainForm::SizeInstrumentPanel() {
  InstrumentScroll = ScrollInstrument;
  // Finds the far edges of the child controls; children that are not widgets have no geometry and
  // are skipped. A control at x = 300 and 120 wide makes right at least 420, and the scaled margin
  // of 8 is added to the largest edge.
  int right = 0, bottom = 0;
  for (QObject* child : PanelInstrument->children()) {
    auto* control = qobject_cast<QWidget*>(child);
    if (!control) continue;
    right = std::max(right, control->x() + control->width());
    bottom = std::max(bottom, control->y() + control->height());
  }
  InstrumentMinWidth = right + ScalePx(8);
  InstrumentMinHeight = bottom + ScalePx(8);
  PanelInstrument->setGeometry(0, 0, InstrumentMinWidth, InstrumentMinHeight);
  WatchResize(ScrollInstrument);
  // The viewport is watched as well as the scroll area, since a scroll bar that appears changes
  // the viewport while the outer size stays the same.
  WatchResize(ScrollInstrument->viewport());
  WatchResize(PanelRegistration);
  WatchResize(TabResults);
}

void TMainForm::SetUpPanelShares() {
  // A share is the panel's part of the width left beside the splitter: 497 in a client width of
  // 1000 with a splitter of 6 gives 497 / 994 = 0.5.
  auto share = [](int panelWidth, int clientWidth, int splitterWidth) {
    // A client area no wider than the splitter would make the divisor zero or negative, so 1 is
    // used instead.
    const int divisor = splitterWidth >= clientWidth ? 1 : clientWidth - splitterWidth;
    return static_cast<double>(panelWidth) / divisor;
  };
  ExtraPanelShare = share(PanelExtra->width(), TabImages->width(), SplitterWidth(Splitter1));
  WavefrontPanelShare = share(PanelWavefront->width(), TabResults->width(), SplitterWidth(SplitterResults));
  PSFPanelShare = share(PanelPSF->width(), PanelResult2Top->width(), SplitterWidth(SplitterResult2));
  WatchResize(TabImages);
  WatchResize(PanelWavefront);
  WatchResize(GridCoefficients);
  // The scroll bars change the visible width without resizing the grid.
  WatchResize(GridCoefficients->viewport());
  // The derived-values line follows every edit of the instrument.
  for (QLineEdit* edit : {edApertureMm, edFocalLengthMm, edPixelSizeUm, edBinning, edWavelengthNm, edDefocusMm})
    connect(edit, &QLineEdit::textChanged, this, [this] { UpdateInstrumentInfo(); });
  // The splitter is captured by value, because the loop variable is gone when the signal arrives.
  for (QSplitter* splitter : {Splitter1, SplitterResults, SplitterResult2})
    connect(splitter, &QSplitter::splitterMoved, this, [this, splitter] { SplitterSharesMoved(splitter); });
}

void TMainForm::SetUpResultViews() {
  ApplyHints();

  AnchorResultControls();
  WatchResize(TabResult2);
  WatchResize(PanelPSF);
  WatchResize(PanelRonchi);

  ResultsController = new TAdvancedResultsController(this, ImagePSF, ImageRonchigram, ImageMTF,
                                                                   tbRonchiDensity, tbRonchiDefocus, LabelRonchiDensity,
                                                                   LabelRonchiDefocus);

  ZoomSet = std::make_unique<TImageZoomSet>();
  ZoomSet->SetMenu(PopupResultsImages, miImageFit, MenuSaveResultImage, miImageSaveFull, SaveImageDialog.get());
  ZoomSet->AddAuto(ImageIntra, 16, true);
  ZoomSet->AddAuto(ImageExtra, 16, true);
  ZoomSet->AddAuto(ImageWavefront, 8, true);
  ZoomSet->AddAuto(ImageInterferogram, 8, true);
  ZoomSet->AddAuto(ImageWavefrontProfile, 8, true);
  ZoomSet->AddAuto(ImagePSF, 16, true);
  ZoomSet->AddAuto(ImageRonchigram, 8, true);
  ZoomSet->AddAuto(ImageMTF, 8, true);
  ZoomSet->AttachForm(this);
  // Both callbacks hold the window's pointer, so the zoom set must not outlive the window.
  ZoomSet->OnBaseName = [this] { return ZoomBaseName(); };
  ZoomSet->OnSaved = [this](const QString& fileName) { ZoomSaved(fileName); };
}

void TMainForm::SetUpRunState() {
  RedrawTimer = tmResize;
  // Interval in milliseconds. The timer is not started here; ClearAll stops it and zeroes
  // PendingRedraws with it.
  RedrawTimer->setInterval(75);
  PendingRedraws = 0;

  // FFTW uses wisdom when it makes a plan, so the import belongs before the first transform; plans
  // made earlier would not gain from it.
  FFTWImportWisdom(WisdomFileName(false));

  cbTimingLog->setChecked(false);
  // False makes the first AppendTimingLog of this run replace the log of an earlier one.
  TimingLogStarted = false;

  LoadFrameCalibrationSettings();
  InitCalibrationCheckBox(cbPhotometricCalibration);

  // These six lists belong to the window and exist from here until FormDestroy, so code that runs
  // before this step must not use them.
  SetFrameLines = std::make_unique<QStringList>();
  SetFullFrameSettings = std::make_unique<QStringList>();
  SetMultiFrameOptions = std::make_unique<QStringList>();
  ResultFrameLines = std::make_unique<QStringList>();
  ResultFullFrameSettings = std::make_unique<QStringList>();
  ResultMultiFrameOptions = std::make_unique<QStringList>();
}

// Timers that the test runs ask for through the environment.
void TMainForm::StartTestTimers() {
  int seconds = 0;
  // Text that is not a number counts as 0 and starts no timer; "5" gives an interval of 5000 ms.
  if (!TryStrToInt(U(qEnvironmentVariable("RODDIER_TEST_AUTOQUIT")), seconds)) seconds = 0;
  if (seconds > 0) {
    QuitTestTimer = tmTestQuit;
    QuitTestTimer->setInterval(seconds * 1000);
    QuitTestTimer->start();
  }
  // For this hook and the two below any non-empty value is enough. The tests are independent, so
  // several timers can be started in one run.
  if (!qEnvironmentVariable("RODDIER_TEST_MULTIFRAME").isEmpty()) {
    MultiFrameTestTimer = tmTestMultiFrame;
    MultiFrameTestTimer->start();
  }
  if (!qEnvironmentVariable("DOVUVIR_EROV_IDA").isEmpty()) {
    GuiTestTimer = tmTestGui;
    GuiTestTimer->start();
  }
  if (!qEnvironmentVariable("RODDIER_TEST_MULTIPLANE").isEmpty()) {
    MultiPlaneTestTimer = tmTestMultiPlane;
    MultiPlaneTestTimer->start();
  }
}

void TMainForm::FormDestroy() {
  // Released first, while the images, menus and save dialog it was given still exist.
  ZoomSet.reset();
  TestQuitTrace("FormDestroy");
  // This runs from the destructor, where an exception that got out would terminate the program.
  try {
    FFTWExportWisdom(WisdomFileName(true));
  } catch (...) {
    // The shut-down goes on without the wisdom file.
  }
  SetFrameLines.reset();
  SetFullFrameSettings.reset();
  SetMultiFrameOptions.reset();
  ResultFrameLines.reset();
  ResultFullFrameSettings.reset();
  ResultMultiFrameOptions.reset();
  TestQuitTrace("FormDestroy done");
}

void TMainForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // The centred_ flag is kept in the window because showEvent comes again after each hide and
  // show.
  CentreOnFirstShow(this, centred_);
}

// A control watched here also needs its branch in eventFilter; without one its size changes have
// no effect.
void TMainForm::WatchResize(QWidget* control) { control->installEventFilter(this); }

// Qt sends the resize event after the geometry has changed, so the handlers can read the new size.
// The event is then passed to the base class and not swallowed, and the control still handles it
// itself.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Resize) {
    if (watched == ScrollInstrument || watched == ScrollInstrument->viewport())
      InstrumentScrollResize();
    else if (watched == PanelRegistration)
      PanelRegistrationResize();
    else if (watched == TabResults)
      TabResultsResize();
    else if (watched == TabImages)
      TabImagesResize();
    else if (watched == PanelWavefront)
      PanelWavefrontResize();
    else if (watched == GridCoefficients || watched == GridCoefficients->viewport())
      GridCoefficientsResize();
    else if (watched == PanelResultsInfo)
      PanelResultsInfoResize();
    else if (watched == TabResult2 || watched == PanelPSF || watched == PanelRonchi)
      LayoutResultsPage4();
  }
  return QMainWindow::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------
// Status line

QString TMainForm::StatusText() const { return StatusLabel->text(); }
void TMainForm::SetStatus(const QString& text) { StatusLabel->setText(text); }

// ---------------------------------------------------------------------------
// Pair state

bool TMainForm::HasIntra() const { return ImageWidth(IntraImage) > 0 && ImageHeight(IntraImage) > 0; }
bool TMainForm::HasExtra() const { return ImageWidth(ExtraImage) > 0 && ImageHeight(ExtraImage) > 0; }

// Testing the intra crop for content and both crops for equal size also proves that the extra crop
// is not empty.
bool TMainForm::HasRegisteredPair() const {
  return ImageWidth(RegisteredIntra) > 0 && ImageHeight(RegisteredIntra) > 0 &&
         ImageWidth(RegisteredExtra) == ImageWidth(RegisteredIntra) &&
         ImageHeight(RegisteredExtra) == ImageHeight(RegisteredIntra);
}

bool TMainForm::RegistrationEnabled() const { return cbZarovnat->isChecked(); }

// Both images must be absent. As soon as one is loaded, the result no longer counts as
// re-filterable and a complete pair is needed.
bool TMainForm::CanRefilterExistingResult() const { return HasResult && !HasIntra() && !HasExtra(); }

// Returns the first obstacle as text for the user, or an empty string when the pair can be
// analysed. The checks go from missing images to missing crops to sizes, so a later message can
// rely on the earlier conditions.
QString TMainForm::AnalysisPairProblem() const {
  const bool intra = HasIntra(), extra = HasExtra();
  if (!intra && !extra)
    return QStringLiteral(
        "No INTRA/EXTRA image pair is loaded. Load the intra-focal image first, then the extra-focal image.");
  if (!intra)
    return QStringLiteral("The INTRA (intra-focal) image is missing. Load it first, then load the EXTRA image again.");
  if (!extra) return QStringLiteral("The EXTRA (extra-focal) image is missing. Load the extra-focal image.");
  // With registration on, the crops are judged and the sizes of the original images do not matter;
  // with it off, the originals must match.
  if (RegistrationEnabled()) {
    // Empty crops are caught here first, so a failing HasRegisteredPair below can mean nothing but
    // different sizes, as its message says.
    if (ImageWidth(RegisteredIntra) == 0 || ImageHeight(RegisteredIntra) == 0 || ImageWidth(RegisteredExtra) == 0 ||
        ImageHeight(RegisteredExtra) == 0)
      return QStringLiteral(
          "Registration is enabled, but the current INTRA/EXTRA pair has not been registered (the registration is "
          "discarded whenever an image is loaded or the 180 deg EXTRA rotation is changed).\n"
          "Run Registration, or disable registration to analyse the original images directly.");
    if (!HasRegisteredPair())
      return Q(Format(
          "The registered crops have incompatible dimensions: INTRA %d x %d px, EXTRA %d x %d px. Repeat the "
          "registration.",
          ImageWidth(RegisteredIntra), ImageHeight(RegisteredIntra), ImageWidth(RegisteredExtra),
          ImageHeight(RegisteredExtra)));
    // A NaN correlation passes.
    const double correlation = PairRegistration.Score;
    // The score is judged for gradient correlation alone; the disc methods are not rejected by it.
    // A score of 0 or -0.2 is refused, 0.01 is accepted.
    if (PupilMapping.Method == rmGradientCorrelation && correlation <= 0)
      return Q(Format(
          "The registration did not produce a valid correlation (%.3f). Check the images and repeat the registration.",
          correlation));
    return QString();
  }
  if (ImageWidth(IntraImage) == ImageWidth(ExtraImage) && ImageHeight(IntraImage) == ImageHeight(ExtraImage))
    return QString();
  return Q(Format(
      "Registration is disabled, therefore the original INTRA and EXTRA images are analysed directly and must have "
      "identical dimensions.\nINTRA: %d x %d px, EXTRA: %d x %d px.\n"
      "Enable registration (it crops both images to a common size) or use images of equal size.",
      ImageWidth(IntraImage), ImageHeight(IntraImage), ImageWidth(ExtraImage), ImageHeight(ExtraImage)));
}

// Crops, shift and pupil mapping are dropped together, so no part of an old registration can be
// combined with a new image. With registration on, AnalysisPairProblem then asks for a new one. An
// empty statusText leaves the status line as it is.
void TMainForm::InvalidateRegistration(const QString& statusText) {
  RegisteredIntra = TDoubleImage();
  RegisteredExtra = TDoubleImage();
  PairRegistration = TRegistrationResult();
  PupilMapping = TPupilMappingResult();
  SetAutoLabel(lblShift, QStringLiteral("Extra-image shift:  -"));
  SetAutoLabel(lblCorrelation, QStringLiteral("Correlation:  -"));
  if (!statusText.isEmpty()) SetStatus(statusText);
}

// ---------------------------------------------------------------------------
// Number readers

std::int32_t TMainForm::TryReadInteger(const QString& text, std::int32_t defaultValue) {
  // Surrounding blanks are ignored; text that does not parse gives the default and no error.
  int value = 0;
  return TryStrToInt(Trim(U(text)), value) ? value : defaultValue;
}

double TMainForm::TryReadFloat(const QString& text, double defaultValue) {
  // The program's number format has "." as its decimal separator.
  std::string s = Trim(U(text));
  // A decimal comma is accepted, so "3,76" reads as 3.76. There are no thousands separators:
  // "1,000" becomes "1.000", which is one.
  for (char& c : s)
    if (c == ',') c = '.';
  double value = 0;
  return TryStrToFloat(s, value, false) ? value : defaultValue;
}

// ---------------------------------------------------------------------------
// Reset and enabling

void TMainForm::ClearAll() {
  ClearZernikeBasisCache();
  ShowStarMeans = false;
  StarMeanRmsNm = StarMeanPvNm = StarMeanStrehl = 0;
  StarSolvedCount = 0;
  IntraImage = TDoubleImage();
  ExtraImage = TDoubleImage();
  RegisteredIntra = TDoubleImage();
  RegisteredExtra = TDoubleImage();
  PairRegistration = TRegistrationResult();
  PupilMapping = TPupilMappingResult();
  IntraHeader = TFitsHeader();
  ExtraHeader = TFitsHeader();
  StoredResult = TWavefrontResult();
  ResultCalibration = TRoddierCalibration();
  MultiFrameStats = TMultiFrameStatistics();
  MultiFrameWarnings.clear();
  HasResult = false;
  ResultKind = rkNone;
  ResultReliabilityText.clear();
  ResultNotes.clear();
  CausticWarning.clear();
  ResultFindings.clear();
  IntraLoadInfo.clear();
  ExtraLoadInfo.clear();
  // The test matters because this method also runs during creation, where the controller may not
  // have been made.
  if (ResultsController) ResultsController->Clear();
  IntraFileName.clear();
  ExtraFileName.clear();
  ImageIntra->ClearPicture();
  ImageExtra->ClearPicture();
  IntraShownKey = TShownImageKey();
  ExtraShownKey = TShownImageKey();
  // Counter and timer are reset together; otherwise a redraw requested for the old images could
  // still fire after the clearing.
  PendingRedraws = 0;
  if (RedrawTimer) RedrawTimer->stop();
  ImageWavefront->ClearPicture();
  ImageInterferogram->ClearPicture();
  ImageWavefrontProfile->ClearPicture();

  // QTableWidget::clear also removes the header texts, which is why they are set again below; it
  // keeps the row and column counts.
  GridCoefficients->clear();
  GridCoefficients->setColumnCount(5);
  GridCoefficients->setRowCount(1);
  GridCoefficients->setHorizontalHeaderLabels({QStringLiteral("Use"), QStringLiteral("n"), QStringLiteral("m"),
                                              QStringLiteral("Aberration / annular Zernike mode"),
                                              QStringLiteral("Coefficient [nm]")});
  // The grid takes ownership of the items. They give its one row real, empty cells, so item(0, c)
  // is not null.
  for (int c = 0; c < 5; ++c) GridCoefficients->setItem(0, c, new QTableWidgetItem(QString()));

  SetAutoLabel(lblShift, QStringLiteral("Extra-image shift: -"));
  SetAutoLabel(lblCorrelation, QStringLiteral("Correlation: -"));
  SetAutoLabel(LabelResultRMS, QStringLiteral("RMS of selected modes: -"));
  SetAutoLabel(LabelResultPV, QStringLiteral("PV of selected modes: -"));
  SetAutoLabel(LabelStrehl, QStringLiteral("Strehl ratio (SR): -"));
  SetAutoLabel(LabelResultScale, QStringLiteral("Black: outside mask; blue: negative OPD; red: positive OPD"));
  LabelFiniteDistanceInfo->setText(QStringLiteral("Artificial-star correction: disabled."));
  SetResultsNote(QString());

  SetStatus(QStringLiteral("Load the intra-focal image first, then load the extra-focal image."));
  ToolButtonReport->setEnabled(false);
  // Must follow the emptying of the images and HasResult, since it works out the enabled commands
  // from them.
  UpdateInterface();
}

void TMainForm::UpdateInterface() {
  const bool intra = HasIntra(), extra = HasExtra();
  // The extra image can be loaded just after the intra image, which enforces the order the status
  // text asks for.
  actLoadExtra->setEnabled(intra);
  actRegister->setEnabled(intra && extra);
  // The menu's command and the tool bar's are one evaluation and are enabled
  // together: with a pair that can be evaluated (registered first when
  // registration is on) or a result that can be re-filtered.
  const bool evaluable =
      CanRefilterExistingResult() ||
      (intra && extra &&
       (RegistrationEnabled() || (ImageWidth(IntraImage) == ImageWidth(ExtraImage) &&
                                  ImageHeight(IntraImage) == ImageHeight(ExtraImage))));
  // Enabled does not mean ready: with registration on, two loaded images are enough here, although
  // AnalysisPairProblem still reports a pair that has not been registered.
  actCalculateWavefront->setEnabled(evaluable);
  actSolveResult->setEnabled(evaluable);
  SetAutoLabel(lblIntraFile, intra ? QFileInfo(IntraFileName).fileName() : QStringLiteral("not loaded"));
  SetAutoLabel(lblExtraFile, extra ? QFileInfo(ExtraFileName).fileName() : QStringLiteral("not loaded"));
  ToolButtonRegister->setEnabled(RegistrationEnabled() && intra && extra);
}

// ---------------------------------------------------------------------------
// Page 4

void TMainForm::UpdateAdvancedResults() {
  if (!HasResult || !ResultsController) return;
  // An unreadable wavelength falls back to 555, while an unreadable aperture or focal length
  // becomes 0 and is refused below.
  const double wavelength = TryReadFloat(edWavelengthNm->text(), 555);
  const double aperture = TryReadFloat(edApertureMm->text(), 0);
  const double focalLength = TryReadFloat(edFocalLengthMm->text(), 0);
  double defocus = TryReadFloat(edDefocusMm->text(), 0);
  // Without a positive value in the field, the size of the result's own defocus is taken, then the
  // multi-frame mean. A field of 0 and a calibration of -3 give 3. The negated test also catches
  // NaN, which a plain "<= 0" would let through.
  if (!(defocus > 0)) defocus = std::fabs(ResultCalibration.DefocusMm);
  if (!(defocus > 0)) defocus = std::fabs(MultiFrameStats.MeanDefocusMm);
  // NaN passes these tests, as a comparison with NaN is false.
  if (wavelength <= 0) throw EOrvoError("Test wavelength must be greater than zero.");
  if (aperture <= 0) throw EOrvoError("Aperture must be greater than zero.");
  if (focalLength <= 0) throw EOrvoError("Focal length must be greater than zero.");
  if (defocus <= 0) throw EOrvoError("One-sided defocus must be greater than zero before calculating the Ronchigram.");
  bool useModal = false;
  const TWavefrontResult shown = DisplayResult(useModal);
  ResultsController->Update(shown, useModal, wavelength, aperture, focalLength, defocus);
}

// ---------------------------------------------------------------------------
// Solver settings and GPU status

void TMainForm::btSettingsClick() {
  // One flag drives the pages, their label and the arrow on the button, so the three cannot
  // disagree after a click.
  const bool show = !ControlVisible(pgSettings);
  pgSettings->setVisible(show);
  lbSettings->setVisible(show);
  btSettings->setText(show ? QStringLiteral("<") : QStringLiteral(">"));
  // The GPU is queried just when its page comes into view, as the status is of no use while
  // hidden.
  if (show && pgSettings->currentWidget() == tsCommon) UpdateGpuStatus();
}

void TMainForm::tsCommonShow() { UpdateGpuStatus(); }

void TMainForm::rgGpuPrecisionClick(QObject* sender) {
  // Item 1 selects double precision; any other index, including no selection, gives single.
  RoddierGpuSetPrecision(rgGpuPrecision->ItemIndex() == 1 ? rgpFP64 : rgpFP32);
  if (sender && isVisible() && pgSettings->isVisible()) UpdateGpuStatus();
}

void TMainForm::rgSorEdgeClick() {
  // Item 0 clears both flags, item 1 sets folding alone and item 2 sets both, so the robust flag
  // is not left on without folding.
  SOREdgeFold = rgSorEdge->ItemIndex() != 0;
  SOREdgeRobust = rgSorEdge->ItemIndex() == 2;
}

void TMainForm::UpdateGpuStatus() {
  // Shows the wait cursor until the method returns, as the status query may take a while.
  TScopedWaitCursor wait;
  QString text = Q(RoddierGpuStatusText());
  // The suffixes name the environment variables that are set, so that a status differing from the
  // choice in the window can be explained.
  if (!qEnvironmentVariable("RODDIER_GPU_PRECISION").isEmpty()) text += QStringLiteral(" (RODDIER_GPU_PRECISION)");
  if (qEnvironmentVariable("RODDIER_FORCE_CPU") == QStringLiteral("1")) text += QStringLiteral(" (RODDIER_FORCE_CPU)");
  lbGpuUsed->setText(text);
  lbGpuWarning->setVisible(RoddierGpuFP64Missing());
}

void TMainForm::rbModeClick() {
  const int index = rbMode->ItemIndex();
  // The item index doubles as the page index. The range test drops -1, which stands for no
  // selection.
  if (index >= 0 && index < 2) pgSettings->setCurrentIndex(index);
}

void TMainForm::ToolButtonSettingsClick() { PageControl1->setCurrentWidget(TabInstrument); }

void TMainForm::actClearExecute() {
  // ClearAll writes to none of the instrument's edit fields, so the user goes back to the
  // instrument page with the values still there.
  ClearAll();
  PageControl1->setCurrentWidget(TabInstrument);
}

// close() goes through the window's close event, like the button in the title bar, and does not
// end the process directly.
void TMainForm::actExitExecute() { close(); }
