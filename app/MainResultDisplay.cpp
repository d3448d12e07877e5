// The display side of the main window: the displayed map kind and the display
// copy of the stored result, the grey image previews, the result pictures,
// labels and grid, page 4, the display options, the coalesced redraws after
// resizes and the results note with the reliability line.
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QScopedValueRollback>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <exception>

#include "AdvancedResultsUnit.h"
#include "InterferogramUnit.h"
#include "MainPreview.h"
#include "MainUnit.h"
#include "OrvoDialogs.h"
#include "OrvoFormFit.h"
#include "OrvoImage.h"
#include "OrvoRadioGroup.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "ResultsUnit.h"
#include "ResultsUnitDraw.h"
#include "RoddierCalibration.h"
#include "RoddierProfiler.h"
#include "RoddierReconstruction.h"
#include "RoddierSettings.h"
#include "SmoothWavefrontDisplayUnitDraw.h"
#include "GuiLayout.h"
#include "WavefrontProfileUnit.h"
#include "WavefrontProfileUnitDraw.h"

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

void SetLabelText(QLabel* label, const QString& text) {
  label->setText(text);
  label->adjustSize();
}

// A long calibration text wraps before the right-hand block of the results
// panel instead of running under its controls.
void FitLabelBefore(QLabel* label, int right) {
  // The label is measured unwrapped first, so that a text which became shorter, or a window which
  // became wider, returns to one line. Wrapping is skipped when fewer than 100 pixels are left,
  // where it would give a tall, narrow column.
  const int room = right - label->x();
  label->setWordWrap(false);
  label->adjustSize();
  if (label->width() <= room || room < 100) return;
  label->setWordWrap(true);
  label->resize(room, label->heightForWidth(room));
}

// Gives each redraw kind its own bit, so several requests fit in one PendingRedraws value: the
// kind with enum value 2 becomes 4.
constexpr unsigned Bit(TPendingRedraw redraw) { return 1u << static_cast<unsigned>(redraw); }

// The note's background for a reliability level.
QColor ReliabilityColor(TRoddierReliability level) {
  switch (level) {
    case rrLimited:
      return QColor(255, 220, 168);
    case rrNormal:
      return QColor(216, 242, 216);
    case rrHigh:
      return QColor(184, 235, 184);
    default:
      return QColor(255, 180, 180);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Handlers of the display controls

void TMainForm::ConnectResultDisplay() {
  connect(cbMapKind, &QComboBox::currentIndexChanged, this, [this] { cbMapKindChange(); });
  for (QCheckBox* box : {cbRemoveTilt, cbRemoveDefocus, cbRemoveComa, cbRemoveAstigmatism, cbRemoveSpherical})
    connect(box, &QCheckBox::toggled, this, [this] { cbWavefrontModeChange(); });
  connect(cbZarovnat, &QCheckBox::toggled, this, [this] { cbZarovnatChange(); });
  // Connected after the controls are built, so building the window (its
  // design state) never asks about the rotation.
  connect(cbRotateExtra180, &QCheckBox::toggled, this, [this] { cbRotateExtra180Change(); });
  connect(cbCompensateStar, &QCheckBox::toggled, this, [this] { cbCompensateStarChange(); });
  // This edit reports only finished input, while edZernikeOrder1 below reports each change of its
  // text. A setText on edZernikeOrder from code therefore does not reach the second edit by
  // itself.
  connect(edZernikeOrder, &QLineEdit::editingFinished, this, [this] { edZernikeOrderChange(); });
  connect(edZernikeOrder1, &QLineEdit::textChanged, this, [this] { edZernikeOrder1Change(); });
  ImageIntra->OnResize = [this] { ImageIntraResize(); };
  ImageExtra->OnResize = [this] { ImageExtraResize(); };
  for (TImage* image : {ImageWavefront, ImageInterferogram, ImageWavefrontProfile})
    image->OnResize = [this, image] { ImageWavefrontResize(image); };
}

// ---------------------------------------------------------------------------
// Grey previews

TShownImageKey* TMainForm::ShownKeyFor(const TImage* control) {
  // The test for null comes first so that a null control never matches an image member that is
  // itself null. Any control other than the two previews has no key and is drawn without caching.
  if (control && control == ImageIntra) return &IntraShownKey;
  if (control && control == ImageExtra) return &ExtraShownKey;
  return nullptr;
}

void TMainForm::DrawArrayToImage(const TDoubleImage& image, TImage* control) {
  TShownImageKey* key = ShownKeyFor(control);
  // The key is cleared before anything is drawn, so an empty image or an exception on the way
  // leaves no key that claims the old picture is still valid.
  if (key) *key = TShownImageKey();
  if (!control) return;
  if (image.Width() == 0 || image.Height() == 0) {
    control->ClearPicture();
    return;
  }
  QImage bitmap;
  AssignRGB24ToBitmap(ComposeGreyPreview(image), bitmap);
  control->SetPicture(bitmap);
  // The key holds the address and size of the pixel data, not its content.
  if (key) *key = TShownImageKey{image.Data(), image.Width(), image.Height()};
}

void TMainForm::DrawArrayToImageCached(const TDoubleImage& image, TImage* control) {
  // Skips the drawing when the control already shows the same buffer at the same size. Pixels
  // changed in place keep their address, so code that alters an image must call DrawArrayToImage
  // directly; this version is meant for resizes, where the data stays the same.
  const TShownImageKey* key = ShownKeyFor(control);
  if (key && key->Image && !image.Empty() && key->Image == image.Data() && key->Width == image.Width() &&
      key->Height == image.Height() && control->HasPicture())
    return;
  DrawArrayToImage(image, control);
}

void TMainForm::ImageIntraResize() {
  // The choice of image must match that of cbZarovnatChange: with registration on and a registered
  // pair present the registered image is shown, otherwise the loaded one. With neither, the
  // control is left alone.
  if (RegistrationEnabled() && HasRegisteredPair())
    DrawArrayToImageCached(RegisteredIntra, ImageIntra);
  else if (HasIntra())
    DrawArrayToImageCached(IntraImage, ImageIntra);
}

void TMainForm::ImageExtraResize() {
  if (RegistrationEnabled() && HasRegisteredPair())
    DrawArrayToImageCached(RegisteredExtra, ImageExtra);
  else if (HasExtra())
    DrawArrayToImageCached(ExtraImage, ImageExtra);
}

// ---------------------------------------------------------------------------
// Displayed map and display copy

TWavefrontMapKind TMainForm::DisplayedMapKind() const {
  // The combo box index is used as the enum value, so its items must keep the order of
  // TWavefrontMapKind. No selection (-1) counts as the raw map, and an index above 3 as the
  // residual.
  const int index = cbMapKind->currentIndex();
  if (index < 0) return wmkRaw;
  if (index > 3) return wmkResidual;
  return static_cast<TWavefrontMapKind>(index);
}

// Builds the map of one kind from StoredResult. On false, problem holds the reason, and callers
// must not use the map.
bool TMainForm::BuildResultMap(TWavefrontMapKind kind, TDoubleImage& map, std::string& problem) const {
  if (!BuildWavefrontMap(StoredResult, kind, map, problem)) return false;
  // A raw map drawn from the fitted modes (a multi-plane fit) leaves a
  // residual of rounding noise, which would be shown as if it were detail.
  double rms = 0, pv = 0;
  // The limit is in nanometres, like the RMS values shown. A residual with an RMS of 0.0000002 nm
  // is refused, one of 0.5 nm is kept.
  if (kind == wmkResidual && WavefrontMapMetrics(map, StoredResult.Mask, rms, pv) && rms < 1e-6) {
    map.Clear();
    problem = "the raw map is itself modal: no detail beyond the fitted modes";
    return false;
  }
  return true;
}

TWavefrontResult TMainForm::DisplayResult(bool& useModal) const {
  // Works on a copy, so that swapping in another map for display never touches the stored result.
  TWavefrontResult shown = StoredResult;
  const TWavefrontMapKind kind = DisplayedMapKind();
  useModal = kind != wmkRaw;
  // The drawing code knows only two maps, SORMap and ModalMap, and picks by useModal. A corrected
  // or residual map is therefore put in the place of ModalMap in the copy. If it cannot be built,
  // ModalMap keeps the Zernike map, useModal stays true and the status line tells the user.
  if (kind == wmkCorrected || kind == wmkResidual) {
    TDoubleImage map;
    std::string problem;
    if (BuildResultMap(kind, map, problem))
      shown.ModalMap = std::move(map);
    else
      StatusLabel->setText(QStringLiteral("Selected map not available (") + Q(problem) +
                           QStringLiteral("); the Zernike map is shown."));
  }
  return shown;
}

void TMainForm::DisplayedRmsPv(double& rms, double& pv) const {
  bool useModal = false;
  const TWavefrontResult shown = DisplayResult(useModal);
  // When no metrics can be calculated for the displayed map, the figures stored with the result
  // are shown instead.
  if (!TryCalculateDisplayedWavefrontMetrics(shown, useModal, rms, pv)) {
    rms = StoredResult.RMSIncluded;
    pv = StoredResult.PVIncluded;
  }
}

QString TMainForm::DisplayedMapText() const {
  const TWavefrontMapKind kind = DisplayedMapKind();
  std::string text = WavefrontMapKindName(kind);
  TDoubleImage map;
  std::string problem;
  double rms = 0, pv = 0;
  // The figures are added only when the map can be built and measured; otherwise the text is just
  // the name of the map kind.
  if (BuildResultMap(kind, map, problem) && WavefrontMapMetrics(map, StoredResult.Mask, rms, pv))
    text += Format(" - RMS %.3f nm, PV %.3f nm", rms, pv);
  return Q(text);
}

QString TMainForm::MapSummaryText() const {
  return Q(WavefrontMapSummaryText(
      StoredResult, DisplayedMapKind(),
      "Displayed map, RMS/PV/Strehl, profile, interferogram, PSF/MTF, PDF report and DFTFringe export use", ""));
}

// ---------------------------------------------------------------------------
// Result pictures, labels and grid

void TMainForm::RefreshWavefrontBitmap() {
  if (!HasResult) return;
  TProfileScope phase(ppDrawWavefront);
  bool useModal = false;
  const TWavefrontResult shown = DisplayResult(useModal);
  // The obstruction comes from the calibration stored with the result, not from the edit, which
  // may have changed since the calculation.
  DrawSmoothWavefront(shown, ImageWavefront, useModal, ResultCalibration.Obstruction);
}

void TMainForm::RefreshInterferogramBitmap() {
  if (!HasResult) return;
  TProfileScope phase(ppDrawOther);
  bool useModal = false;
  const TWavefrontResult shown = DisplayResult(useModal);
  TInterferogramOptions options = DefaultInterferogramOptions();
  // Wavelength and double pass are read from the controls at each drawing, so the fringes follow
  // the present settings while the wavefront stays the stored one.
  options.WavelengthNm = TryReadFloat(edWavelengthNm->text(), 555);
  options.DoublePass = cbAutocolimation->isChecked();
  DrawSmoothInterferogram(shown, ImageInterferogram, options, useModal, ResultCalibration.Obstruction);
}

void TMainForm::RefreshProfileBitmap() {
  if (!HasResult) return;
  TProfileScope phase(ppDrawOther);
  DrawProfileInto(ImageWavefrontProfile);
}

void TMainForm::DrawProfileInto(TImage* image) {
  bool useModal = false;
  const TWavefrontResult shown = DisplayResult(useModal);
  TWavefrontProfile profile;
  // The same choice between the two maps as in the other pictures, so the profile cuts through the
  // map that is on display.
  BuildHorizontalWavefrontProfile(useModal ? shown.ModalMap : shown.SORMap, shown.Mask, profile, -1);
  DrawHorizontalWavefrontProfile(profile, image, "Horizontal wavefront profile");
}

void TMainForm::RefreshResultTextAndGrid() {
  if (!HasResult) return;
  TProfileScope phase(ppDrawResults);
  // The grid is filled first, because the column fitting that follows has to work on the new
  // content.
  FillZernikeGrid(StoredResult, GridCoefficients);
  FitCoefficientColumns();
  TabResultsResize();
  double lambda = TryReadFloat(edWavelengthNm->text(), 555);
  // Lambda is a divisor below, so zero and negative input is replaced as well. An RMS of 27.75 nm
  // at 555 nm reads as 0.050 lambda.
  if (!(lambda > 0)) lambda = 555;  // also NaN
  // With star means on, the three labels show averages over the solved stars and do not follow the
  // displayed map kind.
  if (ShowStarMeans) {
    SetLabelText(LabelResultRMS, Q(Format("Mean star RMS: %.3f nm (%.3f lambda)", StarMeanRmsNm,
                                          StarMeanRmsNm / lambda)));
    SetLabelText(LabelResultPV,
                 Q(Format("Mean star PV: %.3f nm (%.3f lambda)", StarMeanPvNm, StarMeanPvNm / lambda)));
    SetLabelText(LabelStrehl, Q(Format("Mean star SR: %.4f (N=%d)", StarMeanStrehl, StarSolvedCount)));
  } else {
    double rms = 0, pv = 0;
    DisplayedRmsPv(rms, pv);
    SetLabelText(LabelResultRMS, Q(Format("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / lambda)));
    SetLabelText(LabelResultPV, Q(Format("PV of displayed modes: %.3f nm (%.3f lambda)", pv, pv / lambda)));
    // The residual of the fit is no wavefront of the optics: a Strehl ratio
    // of it would read as one.
    bool residual = false;
    if (DisplayedMapKind() == wmkResidual) {
      TDoubleImage map;
      std::string problem;
      // Choosing the residual is not enough: if it cannot be built, DisplayResult falls back to
      // the Zernike map, and for that map the Strehl ratio is shown as usual.
      residual = BuildResultMap(wmkResidual, map, problem);
    }
    SetLabelText(LabelStrehl, residual ? QStringLiteral("Strehl ratio (SR): n/a for the residual map")
                                       : Q(Format("Strehl ratio (SR): %.3f", StrehlFromRMS(rms, lambda))));
  }
  // The screen font has the micro sign; the text export keeps "um".
  LabelResultScale->setText(Q(StringReplaceAll(CalibrationInfoText(ResultCalibration), " um;", " \xC2\xB5m;")));
  // The text may reach up to 8 scaled pixels before whichever of the two right-hand controls
  // starts further left.
  FitLabelBefore(LabelResultScale, std::min(cbMapKind->x(), LabelQualityModes->x()) - ScalePx(8));
}

void TMainForm::RecomputeOpticalOutputs() {
  if (!HasResult) return;
  QString message;
  try {
    UpdateAdvancedResults();
    // Success leaves here; everything after the try block handles a failure. The wavefront itself
    // stays valid then, so the exception is turned into a status message and not passed on to the
    // caller.
    return;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("unknown error");
  }
  // Pictures of an earlier result must not stay beside the new wavefront.
  if (ResultsController) ResultsController->Clear();
  SetStatus(QStringLiteral("Wavefront calculated, but PSF/Ronchigram/MTF could not be generated: ") + message);
}

void TMainForm::ShowWavefrontResult() {
  if (!HasResult) return;
  // Renews the rating and the note before the pictures and labels. The interferogram and the
  // profile are not drawn here; callers that need them refresh them separately, as
  // cbWavefrontModeChange does.
  UpdateReliability();
  RefreshWavefrontBitmap();
  RefreshResultTextAndGrid();
  RecomputeOpticalOutputs();
}

// ---------------------------------------------------------------------------
// Coalesced redraws

void TMainForm::ImageWavefrontResize(QObject* sender) {
  if (!HasResult) return;
  if (sender == ImageInterferogram)
    ScheduleRedraw(prInterferogram);
  else if (sender == ImageWavefrontProfile)
    ScheduleRedraw(prProfile);
  else
    ScheduleRedraw(prWavefront);
}

void TMainForm::ScheduleRedraw(TPendingRedraw redraw) {
  // Requests add up until the timer fires, so one pass can serve several pictures.
  PendingRedraws |= Bit(redraw);
  if (!RedrawTimer) {
    ResizeTimerTimer();
    return;
  }
  // Each request restarts the wait, so a window being dragged is redrawn once after the last
  // resize and not at each step. Without a timer the drawing is done at once.
  RedrawTimer->stop();
  RedrawTimer->start();
}

void TMainForm::UpdatePicturesToLayout() {
  // The layout has to come first, so that the waiting redraws see the final sizes. They are then
  // carried out here instead of waiting for their timers.
  LayoutAllPages();
  if (PendingRedraws) ResizeTimerTimer();
  if (ResultsController && !ResultsController->PendingRedraws.Empty()) ResultsController->RedrawTimerTimer();
}

void TMainForm::ResizeTimerTimer() {
  // Also called directly, so the timer is stopped to avoid a second run for the same requests.
  if (RedrawTimer) RedrawTimer->stop();
  // The requests are copied and cleared before drawing. A redraw scheduled while a picture is
  // being drawn then stays pending, where clearing at the end would lose it. Without a result they
  // are simply dropped.
  const TPendingRedraws pending = PendingRedraws;
  PendingRedraws = 0;
  if (!HasResult) return;
  if (pending & Bit(prWavefront)) RefreshWavefrontBitmap();
  if (pending & Bit(prInterferogram)) RefreshInterferogramBitmap();
  if (pending & Bit(prProfile)) RefreshProfileBitmap();
}

// ---------------------------------------------------------------------------
// Display options

void TMainForm::actInterferogramExecute() {
  if (HasResult)
    RefreshInterferogramBitmap();
  else
    OrvoMessageDlg(QStringLiteral("Interferogram"), QStringLiteral("Calculate the wavefront first."),
                   TMsgDlgType::mtInformation, mbOK, this);
}

void TMainForm::actShowProfileExecute() {
  if (HasResult)
    RefreshProfileBitmap();
  else
    OrvoMessageDlg(QStringLiteral("Wavefront profile"), QStringLiteral("Calculate the wavefront first."),
                   TMsgDlgType::mtInformation, mbOK, this);
}

void TMainForm::cbMapKindChange() {
  const TWavefrontMapKind kind = DisplayedMapKind();
  // The mode boxes change only the corrected and the modal map, so they are disabled for the raw
  // and the residual one.
  const bool modes = kind == wmkCorrected || kind == wmkModal;
  for (QWidget* control : std::initializer_list<QWidget*>{LabelQualityModes, cbRemoveTilt, cbRemoveDefocus,
                                                          cbRemoveComa, cbRemoveAstigmatism, cbRemoveSpherical})
    control->setEnabled(modes);
  // The full refresh is shared with the mode boxes, so a new map kind also updates figures,
  // pictures and dependent outputs.
  cbWavefrontModeChange();
}

void TMainForm::cbWavefrontModeChange() {
  if (!HasResult) return;
  // A ticked box includes its mode in RMS, PV and SR.
  BeginProfileSession(QStringLiteral("Mode filter change"));
  try {
    // StoredResult is rebuilt in place with the chosen modes, and everything after this line reads
    // it, so it must stay the first step.
    RebuildFilteredWavefrontFromModes(StoredResult, ChosenModeRemovals());
    ShowWavefrontResult();
    RefreshInterferogramBitmap();
    RefreshProfileBitmap();
    DisplayedResultChanged();
    PageControl1->setCurrentWidget(TabResults);
  } catch (...) {
    // The profiling session must end on both ways out. The exception is passed on unchanged.
    EndProfileSession();
    throw;
  }
  EndProfileSession();
}

void TMainForm::cbZarovnatChange() {
  // Draws without the cache, so a change of the switch replaces both previews in any case.
  if (cbZarovnat->isChecked() && HasRegisteredPair()) {
    DrawArrayToImage(RegisteredIntra, ImageIntra);
    DrawArrayToImage(RegisteredExtra, ImageExtra);
  } else {
    if (HasIntra()) DrawArrayToImage(IntraImage, ImageIntra);
    if (HasExtra()) DrawArrayToImage(ExtraImage, ImageExtra);
  }
  UpdateInterface();
}

void TMainForm::cbRotateExtra180Change() {
  // The warning is for a user's own click. A batch job must not stop at a dialog, and
  // ApplySetControls sets SetRotationApplying while it applies the value of a set.
  if (!cbRotateExtra180->isChecked() && !BatchJobRunning && !SetRotationApplying)
    OrvoMessageDlg(QStringLiteral("Warning - image rotation disabled"),
                   QStringLiteral("Keeping this option enabled is recommended for correct pupil-function calculation."),
                   TMsgDlgType::mtWarning, mbOK, this);
  // The registered pair was made with the former rotation and no longer fits. After it is
  // discarded the previews return to the loaded images.
  if (HasRegisteredPair()) {
    InvalidateRegistration(
        QStringLiteral("The EXTRA rotation was changed; the registration was discarded. Run registration again."));
    if (HasIntra()) DrawArrayToImage(IntraImage, ImageIntra);
    if (HasExtra()) DrawArrayToImage(ExtraImage, ImageExtra);
  }
  UpdateInterface();
}

void TMainForm::cbCompensateStarChange() {
  const bool on = cbCompensateStar->isChecked();
  LabelArtificialStarDistanceM->setEnabled(on);
  edArtificialStarDistanceM->setEnabled(on);
  LabelFiniteDistanceInfo->setText(on ? QStringLiteral("Artificial-star correction: enabled.")
                                      : QStringLiteral("Artificial-star correction: disabled."));
}

// The two edits mirror each other. This setText triggers textChanged of the second edit, and the
// focus test in its handler keeps that from writing back: only typing in the second edit is copied
// to the first.
void TMainForm::edZernikeOrderChange() { edZernikeOrder1->setText(edZernikeOrder->text()); }

void TMainForm::edZernikeOrder1Change() {
  if (edZernikeOrder1->hasFocus()) edZernikeOrder->setText(edZernikeOrder1->text());
}

// ---------------------------------------------------------------------------
// Results note

void TMainForm::NoteResult(const QString& source, const QString& backend) {
  ResultSource = source;
  ResultBackend = backend;
  // Clears the note of the previous result before the data of the new one is recorded.
  SetResultsNote(QString());
  ResultNotes.clear();
  ResultTime = Q(FormatNowLocal("yyyy-mm-dd hh:nn:ss"));
  ++ResultCounter;
  // Mode, residual and omega are copied at this moment, because the controls and the Last values
  // may change with the next run while this result is still shown. ReliabilityInput works from the
  // copies.
  ResultModeIndex = rbMode->ItemIndex();
  ResultSORResidual = LastSORResidual.load();
  ResultSOROmega = LastSOROmega.load();
}

void TMainForm::SetResultsNote(const QString& note) {
  // Only the bare note is stored; the reliability line is put in front at each call.
  // UpdateReliability can therefore pass the stored note back in without the line piling up.
  ResultsNoteText = note;
  QString shown = note;
  const bool reliability = HasResult && !ResultReliabilityText.isEmpty();
  if (reliability) {
    shown = QStringLiteral("Reliability: ") + ResultReliabilityText;
    if (!note.isEmpty()) shown += QLatin1Char('\n') + note;
  }
  // Before the separate note label exists, LabelMultiStatistics takes the text.
  QLabel* label = ResultsNoteLabel ? ResultsNoteLabel : LabelMultiStatistics;
  label->setText(shown);
  if (reliability) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, ReliabilityColor(ResultReliabilityLevel));
    label->setPalette(palette);
    label->setAutoFillBackground(true);
  } else {
    // A default palette removes the colour left by an earlier rating.
    label->setPalette(QPalette());
    label->setAutoFillBackground(false);
  }
  SetControlHint(label, shown);
  // The label's visibility decides in LayoutResultsNote whether the panel makes room for it, so it
  // is set before the layout call.
  label->setVisible(!shown.trimmed().isEmpty());
  LayoutResultsNote();
}

void TMainForm::LayoutResultsNote() {
  QLabel* label = ResultsNoteLabel;
  // Changing the panel height can lead back into this method. The busy flag ends such a nested
  // call at once and is put back on every way out.
  if (!label || NoteLayoutBusy) return;
  QScopedValueRollback<bool> busy(NoteLayoutBusy, true);
  FitLabelBefore(LabelResultScale, std::min(cbMapKind->x(), LabelQualityModes->x()) - ScalePx(8));

  const double scale = FormLayoutScale(this);
  if (scale != NoteLayoutScale && NoteLayoutScale > 0) {
    // The base height is converted from the scale it was last stored for: 120 at scale 1.0 becomes
    // 180 at 1.5. The new scale is stored with it, so the next change starts from there and the
    // factor is not applied twice.
    NoteBaseHeight = RoundHalfEvenInt(scale * NoteBaseHeight / NoteLayoutScale);
    NoteLayoutScale = scale;
  }
  // A calibration line wrapped in a narrow window pushes the note down.
  const int base = std::max(NoteBaseHeight, LabelResultScale->y() + LabelResultScale->height() + 4);
  // isHidden tells whether the label itself was hidden. isVisible would also be false while
  // another tab is in front, and the panel would then lose the room for its note.
  if (label->isHidden()) {
    if (PanelResultsInfo->height() != base) SetControlHeight(PanelResultsInfo, base);
    return;
  }
  const int margin = LabelResultRMS->x();
  // The minimum of 100 also keeps the divisor in the estimate below above zero when the panel is
  // still very narrow.
  const int width = std::max(100, PanelResultsInfo->contentsRect().width() - 2 * margin);
  int lineHeight = 0, textHeight = 0;
  const QString text = label->text();
  // The font is measured only once the panel has its native window; until then both heights stay 0
  // and the estimates below are used.
  if (PanelResultsInfo->testAttribute(Qt::WA_WState_Created)) {
    const QFontMetrics metrics(label->font());
    // The spacing the label's own word wrap uses for a line.
    lineHeight = metrics.lineSpacing();
    // The height of the rectangle is practically unlimited, so only the width decides where lines
    // break.
    textHeight = metrics.boundingRect(QRect(0, 0, width, INT_MAX / 4), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                                      text)
                     .height();
  }
  if (lineHeight <= 0) lineHeight = 20;
  // Estimates 7 pixels a character: 200 characters in a width of 400 give 1400 / 400 = 3, plus 1
  // makes 4 lines, or 80 pixels at a line height of 20.
  if (textHeight <= 0) textHeight = lineHeight * (static_cast<int>(text.size()) * 7 / width + 1);
  // At most eight lines are shown, so a long note cannot push the rest off the page. The full text
  // is still in the label's hint, set by SetResultsNote.
  textHeight = std::min(textHeight, 8 * lineHeight);
  label->setGeometry(margin, base - 4, width, textHeight + 2);
  // With a base of 120 and a text of 40 the label covers 116 to 158 and the panel becomes 164
  // high, which leaves a margin of 6 below the note.
  const int panelHeight = base + textHeight + 4;
  if (PanelResultsInfo->height() != panelHeight) SetControlHeight(PanelResultsInfo, panelHeight);
}
