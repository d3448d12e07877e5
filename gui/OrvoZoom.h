#pragma once
// Zooming and panning of picture views with the mouse, and saving pictures
// as PNG, BMP or JPEG. A TImageZoomer holds the zoom state of one TImage; a
// TImageZoomSet owns the zoomers of one window, routes the images' mouse
// events to them and serves the window's picture menu ("Whole picture",
// "Save picture as shown...", "Save the whole picture...").
//
// Coordinates: control pixels are positions in the TImage; picture pixels
// positions in the picture it shows (it may stretch it: DestRect); full
// pixels positions in the zoomer's full-resolution copy. A zoomed view is
// rendered at the full picture's size, so its picture pixels are view
// pixels. GUI thread only.
#include <QAction>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

#include "OrvoImage.h"

// Property of a picture control: the width in pixels of a strip at the
// right of its picture (a colour scale) that stays in view while it is zoomed.
inline constexpr char kZoomFixedRightProperty[] = "orvoZoomFixedRight";

// What a zoomable picture's tooltip says.
inline constexpr char kZoomHint[] = "Mouse wheel: zoom in and out; drag: move the zoomed view; double-click: whole "
                                    "picture; right-click: save the picture.";

class TFileDialog;
class TImageZoomer;

enum class TZoomMouseKind { zmDown, zmMove, zmUp };
using TZoomRedrawEvent = std::function<void(TImageZoomer*)>;
using TZoomEditMouseEvent =
    std::function<bool(TImageZoomer*, TZoomMouseKind, Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)>;
using TZoomNameFunc = std::function<QString()>;

class TImageZoomer : public QObject {
  Q_OBJECT
 public:
  // Zoom 1, centre (0, 0), an empty full picture; the owner renders zoomed
  // views when Redraw is set.
  TImageZoomer(TImage* image, double maxZoom, TZoomRedrawEvent redraw);
  // Builds the full picture from the image's own pictures and keeps the
  // zoom when a picture of the same size replaces the shown one.
  static TImageZoomer* CreateAuto(TImage* image, double maxZoom);
  ~TImageZoomer() override;

  bool Zoomed() const { return Zoom > 1.0001; }
  const QImage& GetFull();
  int FullW() const;
  int FullH() const;
  // The width the zoom works on: the full picture less a strip at its right
  // that the picture's control asks to keep (kZoomFixedRightProperty).
  int ViewW() const;
  int FixedRight() const;
  void Reset();
  void ZoomAt(int x, int y, double steps);
  void MouseDown(Qt::MouseButton button, int x, int y);
  void MouseMove(int x, int y);
  void MouseUp();
  bool Dragging() const { return dragging_; }
  void ShowView();
  void ShowPicture(const QImage& source);
  void ControlToPicture(double x, double y, double& px, double& py) const;
  void ViewToFull(double vx, double vy, double& fx, double& fy) const;
  void FullToView(double fx, double fy, double& vx, double& vy) const;
  void ControlToFull(double x, double y, double& fx, double& fy);
  double DisplayScale() const;
  void SetFull(const QImage& bitmap);
  void ShowOverlay(const QImage& bitmap) { ShowPicture(bitmap); }

  TImage* Image() const { return image_; }
  double Zoom = 1.0;
  double CenterX = 0, CenterY = 0;
  double MaxZoom = 1.0;
  TZoomRedrawEvent OnRedraw;
  TZoomEditMouseEvent OnEditMouse;

 private:
  void EnsureFull();
  void Clamp();
  void UpdateCursor();
  void PictureChange();
  void RestoreView();

  QPointer<TImage> image_;
  QImage full_;
  bool inRedraw_ = false;
  bool dragging_ = false;
  double dragStartX_ = 0, dragStartY_ = 0, dragCenterX_ = 0, dragCenterY_ = 0;
  bool autoFull_ = false, fullStale_ = false, internal_ = false, cursorSet_ = false;
  std::function<void()> savedOnChange_;
  bool restorePending_ = false;
  int savedFullWidth_ = 0, savedFullHeight_ = 0;
  double savedZoom_ = 1, savedCenterX_ = 0, savedCenterY_ = 0;
};

class TImageZoomSet : public QObject {
  Q_OBJECT
 public:
  explicit TImageZoomSet(QObject* parent = nullptr);
  ~TImageZoomSet() override;

  // The picture menu, its items (null ones are skipped) and the save dialog,
  // whose filters are PNG, BMP, JPEG in this order. None is owned.
  void SetMenu(TPopupMenu* menu, QAction* wholePicture, QAction* saveShown, QAction* saveWhole, TFileDialog* dialog);
  TImageZoomer* AddAuto(TImage* image, double maxZoom, bool hookMouse);
  TImageZoomer* Add(TImage* image, double maxZoom, TZoomRedrawEvent redraw);
  // Wheel turns over the window outside the images zoom the image under the
  // mouse.
  void AttachForm(QWidget* form);
  TImageZoomer* ZoomerOf(const QObject* control) const;
  TImageZoomer* UnderMouse() const;
  QImage FullPicture(TImage* image) const;
  void ResetAll();
  int GetCount() const { return static_cast<int>(zoomers_.size()); }
  TImageZoomer* GetItem(int index) const { return zoomers_.at(static_cast<size_t>(index)); }
  // Asks for a file and saves the picture; the file written or empty.
  QString SavePicture(TImage* image, bool whole);

  // Routing of the images' events (public for the owner's own handlers).
  void ImageMouseDown(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void ImageMouseMove(QObject* sender, Qt::KeyboardModifiers shift, int x, int y);
  void ImageMouseUp(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  bool ImageMouseWheel(QObject* sender, Qt::KeyboardModifiers shift, int delta);
  void ImageDblClick(QObject* sender);
  void PopupPopup();
  void FitClick();
  void SaveClick();
  void SaveFullClick();

  QString LastDir;
  QString BaseName;
  std::function<void(const QString&)> OnSaved;
  TZoomNameFunc OnBaseName;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  TImage* PopupImage() const;

  std::vector<TImageZoomer*> zoomers_;
  std::vector<QPointer<TImage>> hooked_;
  QPointer<TPopupMenu> menu_;
  QPointer<QAction> fitItem_, saveItem_, saveFullItem_;
  TFileDialog* dialog_ = nullptr;
};

// The caption of a zoomed view: "zoom 2.4x".
QString ZoomCaptionText(double zoom);

// Writes the picture on a white background (transparent parts become
// white): ".bmp" as BMP, ".jpg" / ".jpeg" as JPEG of quality 95, any other
// extension as PNG. Raises EOrvoError when the file cannot be written.
void SavePictureFile(const QImage& picture, const QString& fileName);
