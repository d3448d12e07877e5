/*
 * Computes the PSF and MTF of one wavefront result and draws them, with a Ronchi picture, into
 * three images. Update stores the inputs, runs the analysis and draws at once, while slider moves
 * and resizes only add to PendingRedraws and restart a timer whose handler draws the collected
 * views. OpticalValid gates the drawing, so events before the first Update or after Clear leave
 * the pictures alone. Images, sliders and labels may be missing and are tested before use.
 */
#include "AdvancedResultsUnit.h"

#include <QLabel>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "OpticalAnalysisUnitDraw.h"
#include "OrvoImage.h"
#include "OrvoText.h"
#include "RoddierProfiler.h"

TAdvancedResultsController::TAdvancedResultsController(QObject* owner, TImage* psfImage, TImage* ronchiImage,
                                                       TImage* mtfImage, QSlider* densityTrackBar,
                                                       QSlider* defocusTrackBar, QLabel* densityLabel,
                                                       QLabel* defocusLabel)
    : QObject(owner),
      PsfImage(psfImage),
      RonchiImage(ronchiImage),
      MtfImage(mtfImage),
      DensityTrackBar(densityTrackBar),
      DefocusTrackBar(defocusTrackBar),
      DensityLabel(densityLabel),
      DefocusLabel(defocusLabel) {
  PsfZoom = 1;
  RedrawTimer = new QTimer(this);
  RedrawTimer->setInterval(60);
  // Single shot with restarts turns a burst of slider or resize events into one drawing after the
  // last of them.
  RedrawTimer->setSingleShot(true);
  connect(RedrawTimer, &QTimer::timeout, this, &TAdvancedResultsController::RedrawTimerTimer);
  PendingRedraws.Clear();
  for (QSlider* bar : {densityTrackBar, defocusTrackBar}) {
    if (!bar) continue;
    // Drops every receiver of this signal, not just an earlier controller's, so any other handler
    // for these sliders has to be connected afterwards.
    disconnect(bar, &QSlider::valueChanged, nullptr, nullptr);
    connect(bar, &QSlider::valueChanged, this, [this, bar] { RonchiTrackChange(bar); });
  }
  // The handlers outlive nothing: an image resized after the controller is
  // gone finds the guard empty.
  const QPointer<TAdvancedResultsController> self(this);
  for (TImage* image : {psfImage, ronchiImage, mtfImage})
    if (image)
      image->OnResize = [self, image] {
        if (self) self->ResizeImage(image);
      };
  Clear();
}

void TAdvancedResultsController::Update(const TWavefrontResult& result, bool useSelectedMap, double wavelengthNm,
                                        double apertureMm, double focalLengthMm, double oneSidedDefocusMm) {
  // Kept beyond this call because later Ronchi redraws read the result again.
  Result = result;
  UseSelectedMap = useSelectedMap;
  WavelengthNm = wavelengthNm;
  ApertureMm = apertureMm;
  FocalLengthMm = focalLengthMm;
  // The sign is dropped and the range is three times the one-sided defocus: -2 mm gives 6 mm to
  // either side.
  MaxDefocusMm = std::fabs(3 * oneSidedDefocusMm);
  ClearOpticalAnalysis(Optical);
  Optical = CalculatePSFAndMTF(Result, UseSelectedMap, WavelengthNm, ApertureMm, FocalLengthMm);
  OpticalValid = Optical.Valid;
  Redraw();
}

void TAdvancedResultsController::Clear() {
  CancelPendingRedraws();
  // Must come before the slider is set: setValue calls RonchiTrackChange at once, which would
  // otherwise schedule a redraw.
  OpticalValid = false;
  MaxDefocusMm = 0;
  ClearOpticalAnalysis(Optical);
  for (TImage* image : {PsfImage.data(), RonchiImage.data(), MtfImage.data()})
    if (image) image->ClearPicture();
  if (DefocusTrackBar) DefocusTrackBar->setValue(333);
  // Needed even after setValue, which sends no signal when the slider already stands at 333.
  UpdateRonchiLabels();
}

void TAdvancedResultsController::Redraw() {
  // Everything is drawn right here, so queued requests would only repeat the work.
  CancelPendingRedraws();
  UpdateRonchiLabels();
  if (!OpticalValid) return;
  TProfileScope phase(ppDrawOptical);
  if (PsfImage) DrawPSF(Optical.PSF, PsfImage, PsfZoom);
  RedrawRonchi();
  if (MtfImage) DrawMTFGraph(Optical, MtfImage);
}

void TAdvancedResultsController::RedrawRonchi() {
  UpdateRonchiLabels();
  if (!OpticalValid || !RonchiImage) return;
  const int density = DensityTrackBar ? DensityTrackBar->value() : 1;
  DrawRonchigram(Result, UseSelectedMap, ApertureMm, FocalLengthMm, CurrentRonchiDefocus(), density, RonchiImage);
}

// Scales by the end of the slider farther from zero, which keeps the result within plus or minus
// MaxDefocusMm. With a range of -1000 to 1000 and 6 mm, position 333 gives 1.998 mm. A range of 0
// to 0 falls back to the maximum instead of dividing by zero.
double TAdvancedResultsController::CurrentRonchiDefocus() const {
  if (!DefocusTrackBar) return MaxDefocusMm;
  const int a = std::max(std::abs(DefocusTrackBar->maximum()), std::abs(DefocusTrackBar->minimum()));
  if (a > 0) return DefocusTrackBar->value() * MaxDefocusMm / a;
  return MaxDefocusMm;
}

void TAdvancedResultsController::UpdateRonchiLabels() {
  if (DensityLabel)
    DensityLabel->setText(DensityTrackBar
                              ? QString::fromStdString(Format("Grid: %d lines/mm", DensityTrackBar->value()))
                              : QStringLiteral("Grid density"));
  if (DefocusLabel)
    DefocusLabel->setText(QString::fromStdString(
        "Defocus: " + FormatFloat("+0.000;-0.000;0.000", CurrentRonchiDefocus()) + " mm"));
}

void TAdvancedResultsController::ScheduleRedraw(TAdvancedPendingRedraw view) {
  PendingRedraws.Include(view);
  // Restarting pushes the drawing back to 60 ms after the latest request.
  RedrawTimer->stop();
  RedrawTimer->start();
}

void TAdvancedResultsController::CancelPendingRedraws() {
  PendingRedraws.Clear();
  if (RedrawTimer) RedrawTimer->stop();
}

void TAdvancedResultsController::RedrawTimerTimer() {
  RedrawTimer->stop();
  // Copied and cleared before drawing, so a request raised while drawing enters a fresh set and is
  // not wiped afterwards.
  const TAdvancedPendingRedraws pending = PendingRedraws;
  PendingRedraws.Clear();
  if (!OpticalValid) return;
  TProfileScope phase(ppDrawOptical);
  if (pending.Contains(aprPSF) && PsfImage) DrawPSF(Optical.PSF, PsfImage, PsfZoom);
  if (pending.Contains(aprRonchi)) RedrawRonchi();
  if (pending.Contains(aprMTF) && MtfImage) DrawMTFGraph(Optical, MtfImage);
}

// The label follows the slider immediately; only the costlier picture waits for the timer.
void TAdvancedResultsController::RonchiTrackChange(QObject*) {
  UpdateRonchiLabels();
  if (OpticalValid) ScheduleRedraw(aprRonchi);
}

// Only the resized view is queued, and PSF and MTF are redrawn from the stored analysis without
// computing it again.
void TAdvancedResultsController::ResizeImage(QObject* sender) {
  if (!OpticalValid || !sender) return;
  if (sender == PsfImage.data())
    ScheduleRedraw(aprPSF);
  else if (sender == RonchiImage.data())
    ScheduleRedraw(aprRonchi);
  else if (sender == MtfImage.data())
    ScheduleRedraw(aprMTF);
}
