#pragma once
// The controller of the result page with the PSF, the Ronchigram (with its
// grating density and distance track bars and their labels) and the MTF:
// PSF and MTF are computed once per result, the views drawn, and redraws
// after a resize or a track-bar move coalesced by a 60 ms one-shot timer.
// GUI thread only.
#include <QObject>
#include <QPointer>

#include <cstdint>

#include "OpticalAnalysisUnit.h"
#include "RoddierCore.h"

class QLabel;
class QSlider;
class QTimer;
class TImage;

enum TAdvancedPendingRedraw { aprPSF, aprRonchi, aprMTF };

// A set of TAdvancedPendingRedraw.
class TAdvancedPendingRedraws {
 public:
  void Include(TAdvancedPendingRedraw v) { bits_ |= 1u << v; }
  bool Contains(TAdvancedPendingRedraw v) const { return (bits_ & (1u << v)) != 0; }
  bool Empty() const { return bits_ == 0; }
  void Clear() { bits_ = 0; }

 private:
  unsigned bits_ = 0;
};

class TAdvancedResultsController : public QObject {
  Q_OBJECT
 public:
  // Any control may be null. Sets the track bars' change handler and the
  // images' resize handler (replacing what was set), then Clear.
  TAdvancedResultsController(QObject* owner, TImage* psfImage, TImage* ronchiImage, TImage* mtfImage,
                             QSlider* densityTrackBar, QSlider* defocusTrackBar, QLabel* densityLabel,
                             QLabel* defocusLabel);

  // Computes PSF and MTF of the result (exceptions pass to the caller) and
  // redraws; the ends of the defocus bar are +-3 x the one-sided defocus.
  void Update(const TWavefrontResult& result, bool useSelectedMap, double wavelengthNm, double apertureMm,
              double focalLengthMm, double oneSidedDefocusMm);
  void Clear();
  void Redraw();
  void RedrawRonchi();
  double CurrentRonchiDefocus() const;
  void UpdateRonchiLabels();
  void ScheduleRedraw(TAdvancedPendingRedraw view);
  void CancelPendingRedraws();
  void RedrawTimerTimer();
  void RonchiTrackChange(QObject* sender);
  void ResizeImage(QObject* sender);

  QPointer<TImage> PsfImage, RonchiImage, MtfImage;
  QPointer<QSlider> DensityTrackBar, DefocusTrackBar;
  QPointer<QLabel> DensityLabel, DefocusLabel;
  TOpticalAnalysisData Optical;
  TWavefrontResult Result;
  bool UseSelectedMap = false;
  bool OpticalValid = false;
  double WavelengthNm = 0.0, ApertureMm = 0.0, FocalLengthMm = 0.0;
  double MaxDefocusMm = 0.0;
  std::int32_t PsfZoom = 1;
  QTimer* RedrawTimer = nullptr;
  TAdvancedPendingRedraws PendingRedraws;
};
