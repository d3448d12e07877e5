#pragma once
// Manual measurement of the defocused INTRA disc: a modal dialog shows the
// image as grey with a green circle (the disc's outer edge) and a red cross
// (its centre). Left button: centre; right button: edge; wheel: radius
// (Shift: 5 px a notch); buttons and edits do the same. GUI thread only.
#include <QDialog>
#include <QImage>

#include "ImageTypes.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class TImage;

class TManualDiskMeasureForm : public QDialog {
  Q_OBJECT
 public:
  explicit TManualDiskMeasureForm(QWidget* owner = nullptr);
  ~TManualDiskMeasureForm() override;

  // Takes the image (shared, not copied); raises EOrvoError for an image
  // smaller than 8 x 8. An initial diameter above 4 px sets the radius, else
  // 0.4 x the smaller side.
  void SetSourceImage(const TDoubleImage& image, double initialDiameter);
  // Clamp to the image, store, update the edits and the overlay.
  void SetCenter(double x, double y);
  void SetRadius(double r);
  void BuildPreviewBitmap();
  void DrawOverlay();
  void UpdateControls();
  void ReadControls();
  // Display pixels are those of the picture control; the image is drawn
  // into it at one scale for both axes (its true aspect), centred.
  double DisplayToSourceX(int p) const;
  double DisplayToSourceY(int p) const;
  int SourceToDisplayX(double x) const;
  int SourceToDisplayY(double y) const;
  double GetMeasuredDiameterPx() const { return 2 * RadiusPx; }
  double GetCenterX() const { return CenterX; }
  double GetCenterY() const { return CenterY; }

  void ImageDiskMouseDown(Qt::MouseButton button, int x, int y);
  void ImageDiskMouseMove(int x, int y);
  void ImageDiskMouseUp();
  // Returns "handled".
  bool ImageDiskMouseWheel(Qt::KeyboardModifiers modifiers, int delta);
  void btnMinus1Click() { SetRadius(RadiusPx - 1); }
  void btnPlus1Click() { SetRadius(RadiusPx + 1); }
  void btnMinus5Click() { SetRadius(RadiusPx - 5); }
  void btnPlus5Click() { SetRadius(RadiusPx + 5); }
  void btnAutoCenterClick();
  void btnUseClick();
  void btnCancelClick() { reject(); }

  // The caller's image; it must outlive the dialog (or the next
  // SetSourceImage).
  const TDoubleImage* SourceImage = nullptr;
  QImage PreviewBitmap;
  double CenterX = 0, CenterY = 0;
  double RadiusPx = 0;
  bool DraggingCenter = false, DraggingEdge = false;
  double ScaleX = 1, ScaleY = 1;  // display pixels per image pixel; equal
  int OffsetX = 0, OffsetY = 0;    // the drawn image's corner in the control

  QWidget* PanelImage = nullptr;
  QWidget* PanelRight = nullptr;
  QWidget* PanelBottom = nullptr;
  TImage* ImageDisk = nullptr;
  QLabel* LabelInstruction = nullptr;
  QLabel* LabelCenterX = nullptr;
  QLabel* LabelCenterY = nullptr;
  QLabel* LabelRadiusPx = nullptr;
  QLabel* LabelDiameterPx = nullptr;
  QLineEdit* edCenterX = nullptr;
  QLineEdit* edCenterY = nullptr;
  QLineEdit* edRadiusPx = nullptr;
  QLineEdit* edDiameterPx = nullptr;
  QPushButton* btnMinus5 = nullptr;
  QPushButton* btnMinus1 = nullptr;
  QPushButton* btnPlus1 = nullptr;
  QPushButton* btnPlus5 = nullptr;
  QPushButton* btnAutoCenter = nullptr;
  QPushButton* btnUse = nullptr;
  QPushButton* btnCancel = nullptr;
  QLabel* LabelResultHint = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  // The wheel over the picture, and anywhere else in the dialog that does
  // not take it, changes the radius.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void BuildForm();
  void FormCreate();
  bool centred_ = false;
};

namespace ManualDiskMeasureUnit {

// Runs the dialog on Image; true when the user confirmed a diameter, which
// comes back with the centre (image pixels). The outputs are 0 otherwise.
// Raises (after freeing the dialog) for an image smaller than 8 x 8.
bool MeasureDefocusedDisk(QWidget* owner, const TDoubleImage& image, double& diameter, double& centerX,
                          double& centerY, double initialDiameter);

}  // namespace ManualDiskMeasureUnit
