/*
 * Turns wheel, drag and double-click input on picture controls into a zoomed, panned view, and
 * writes pictures to files. TImageZoomSet finds the zoomer of an image and passes it the event;
 * the zoomer changes Zoom and its centre, and ShowView clamps them and has the matching view put
 * into the image. That assignment fires the same OnPictureChange as a new picture from the
 * program, so internal_ tells the two apart. In automatic mode a new picture only marks the full
 * copy as stale, and EnsureFull rebuilds it before the next use.
 */
#include "OrvoZoom.h"

#include <QCursor>
#include <QEvent>
#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QImageWriter>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoText.h"

namespace {

// A 24-bit copy of the picture on white.
QImage OnWhite(const QImage& picture, int width, int height) {
  QImage out(width, height, QImage::Format_RGB32);
  out.fill(Qt::white);
  if (!picture.isNull()) {
    QPainter p(&out);
    p.drawImage(0, 0, picture);
  }
  return out;
}

// In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

}  // namespace

// ---------------------------------------------------------------------------
// TImageZoomer

TImageZoomer::TImageZoomer(TImage* image, double maxZoom, TZoomRedrawEvent redraw)
    : MaxZoom(std::isnan(maxZoom) ? 1.0 : std::max(maxZoom, 1.0)), OnRedraw(std::move(redraw)), image_(image) {}

TImageZoomer* TImageZoomer::CreateAuto(TImage* image, double maxZoom) {
  auto* z = new TImageZoomer(image, maxZoom, {});
  z->autoFull_ = true;
  z->fullStale_ = true;
  if (image) {
    // The image's own handler is kept and called from PictureChange, so it has to be set before
    // this call; one assigned later would cut the zoomer off from new pictures.
    z->savedOnChange_ = image->OnPictureChange;
    image->OnPictureChange = [z] { z->PictureChange(); };
  }
  return z;
}

// Puts the saved handler back, because the installed lambda holds a plain pointer to this object.
// An image destroyed earlier has already cleared image_ and is skipped.
TImageZoomer::~TImageZoomer() {
  // Queued restores die with this object.
  if (autoFull_ && image_) image_->OnPictureChange = savedOnChange_;
}

// The stale flag is raised at creation and by pictures from outside, not by the zoomer's own
// views, so a zoomed view is not mistaken for the full picture.
void TImageZoomer::EnsureFull() {
  if (!autoFull_ || !fullStale_) return;
  fullStale_ = false;
  if (!image_ || !image_->HasPicture())
    full_ = QImage();
  else
    full_ = OnWhite(image_->Picture(), image_->Picture().width(), image_->Picture().height());
  Zoom = 1;
  // Has to follow the change of full_, whose size ViewW and FullH read.
  CenterX = ViewW() * 0.5;
  CenterY = FullH() * 0.5;
}

const QImage& TImageZoomer::GetFull() {
  EnsureFull();
  return full_;
}

// Without a full picture the control's own size stands in; without an image as well, the result is
// 0.
int TImageZoomer::FullW() const {
  if (full_.width() > 0) return full_.width();
  return image_ ? image_->width() : 0;
}

int TImageZoomer::FixedRight() const {
  if (!image_) return 0;
  const int keep = image_->property(kZoomFixedRightProperty).toInt();
  // The strip is honoured only when at least 32 pixels remain beside it: in a picture 100 wide a
  // strip of 68 is kept, while 69 counts as 0.
  return keep > 0 && FullW() - keep >= 32 ? keep : 0;
}

int TImageZoomer::ViewW() const { return FullW() - FixedRight(); }

int TImageZoomer::FullH() const {
  if (full_.height() > 0) return full_.height();
  return image_ ? image_->height() : 0;
}

void TImageZoomer::Reset() {
  EnsureFull();
  Zoom = 1;
  CenterX = ViewW() * 0.5;
  CenterY = FullH() * 0.5;
  dragging_ = false;
  ShowView();
}

// Undoes the placement by DestRect: a picture 800 wide drawn 400 wide from left 10 maps control x
// 110 to 800 * 100 / 400 = 200. Without a picture or a destination the position comes back
// unchanged, and positions outside the destination are not clamped.
void TImageZoomer::ControlToPicture(double x, double y, double& px, double& py) const {
  px = x;
  py = y;
  if (!image_ || !image_->HasPicture()) return;
  const QRect dest = image_->DestRect();
  if (dest.width() <= 0 || dest.height() <= 0) return;
  const QImage& pic = image_->Picture();
  // QRect's right() is inclusive; the widget set's right edge is not.
  px = pic.width() * (x - dest.left()) / dest.width();
  py = pic.height() * (y - dest.top()) / dest.height();
}

// The centre point sits in the middle of the view: 800 wide at zoom 2 with CenterX 300, view x 600
// is full x (600 - 400) / 2 + 300 = 400. FullToView is the inverse, so the two must change
// together.
void TImageZoomer::ViewToFull(double vx, double vy, double& fx, double& fy) const {
  fx = (vx - ViewW() * 0.5) / Zoom + CenterX;
  fy = (vy - FullH() * 0.5) / Zoom + CenterY;
}

void TImageZoomer::FullToView(double fx, double fy, double& vx, double& vy) const {
  vx = ViewW() * 0.5 + (fx - CenterX) * Zoom;
  vy = FullH() * 0.5 + (fy - CenterY) * Zoom;
}

void TImageZoomer::ControlToFull(double x, double y, double& fx, double& fy) {
  EnsureFull();
  double px, py;
  ControlToPicture(x, y, px, py);
  ViewToFull(px, py, fx, fy);
}

// Control pixels per full pixel: zoom 2 on a picture 1000 wide that is drawn 500 wide gives 1.
double TImageZoomer::DisplayScale() const {
  if (!image_ || !image_->HasPicture()) return Zoom;
  const QRect dest = image_->DestRect();
  if (dest.width() <= 0) return Zoom;
  return Zoom * dest.width() / image_->Picture().width();
}

void TImageZoomer::ZoomAt(int x, int y, double steps) {
  EnsureFull();
  if (full_.isNull()) return;
  double px, py, fx, fy;
  ControlToPicture(x, y, px, py);
  ViewToFull(px, py, fx, fy);
  // Each step multiplies the zoom by 1.25, so two steps from 1 give 1.5625. At either limit the
  // result equals Zoom and the next line skips the redraw.
  const double next = std::clamp(std::pow(1.25, steps) * Zoom, 1.0, MaxZoom);
  if (!(std::fabs(next - Zoom) >= 1e-9)) return;  // also for a NaN step
  Zoom = next;
  // ViewToFull solved for the centre, so that the full point found with the old zoom stays under
  // the pointer. Near the picture's edges the clamping in ShowView may still shift it.
  CenterX = fx - (px - ViewW() * 0.5) / Zoom;
  CenterY = fy - (py - FullH() * 0.5) / Zoom;
  ShowView();
}

void TImageZoomer::MouseDown(Qt::MouseButton button, int x, int y) {
  EnsureFull();
  if ((button == Qt::LeftButton || button == Qt::MiddleButton) && Zoomed()) {
    dragging_ = true;
    // The start point and the centre stay fixed for the whole drag. MouseMove measures from them
    // and not from the last move, so errors do not add up.
    ControlToPicture(x, y, dragStartX_, dragStartY_);
    dragCenterX_ = CenterX;
    dragCenterY_ = CenterY;
    UpdateCursor();
  }
}

void TImageZoomer::MouseMove(int x, int y) {
  if (!dragging_) return;
  double px, py;
  ControlToPicture(x, y, px, py);
  // Dividing by Zoom turns view pixels into full pixels: a pull of 100 to the right at zoom 4
  // moves the centre 25 to the left.
  CenterX = dragCenterX_ - (px - dragStartX_) / Zoom;
  CenterY = dragCenterY_ - (py - dragStartY_) / Zoom;
  ShowView();
}

void TImageZoomer::MouseUp() {
  dragging_ = false;
  UpdateCursor();
}

void TImageZoomer::Clamp() {
  // Written as a negation so that a NaN zoom also becomes 1.
  if (!(Zoom >= 1)) Zoom = 1;
  Zoom = std::min(Zoom, MaxZoom);
  // Half the visible width in full pixels: 800 wide at zoom 4 gives 100, so the centre stays
  // within 100 to 700. At zoom 1 both limits meet in the middle.
  const double hw = ViewW() * 0.5 / Zoom;
  const double hh = FullH() * 0.5 / Zoom;
  CenterX = std::min(std::max(CenterX, hw), ViewW() - hw);
  CenterY = std::min(std::max(CenterY, hh), FullH() - hh);
}

void TImageZoomer::UpdateCursor() {
  if (!image_) return;
  if (Zoomed()) {
    cursorSet_ = true;
    image_->setCursor(dragging_ ? Qt::SizeAllCursor : Qt::PointingHandCursor);
  } else {
    // Only a cursor set here is removed; an image that was never zoomed keeps its own.
    if (cursorSet_) image_->unsetCursor();
    cursorSet_ = false;
  }
}

void TImageZoomer::ShowView() {
  Clamp();
  UpdateCursor();
  if (!Zoomed()) {
    ShowPicture(full_);
    return;
  }
  if (OnRedraw) {
    // While the owner renders, SetFull just stores and shows its bitmap. Without the flag it would
    // call ShowView, which would call OnRedraw again. The guard below clears the flag even when
    // the handler throws.
    inRedraw_ = true;
    struct TClear {
      bool& flag;
      ~TClear() { flag = false; }
    } clear{inRedraw_};
    OnRedraw(this);
    return;
  }
  if (full_.width() <= 0 || full_.height() <= 0) return;
  // A strip at the right (the colour scale of a map) stays as it is; the
  // zoom and the pan work on the rest.
  const int w = FullW(), h = FullH(), zw = ViewW();
  const double vw = zw / Zoom, vh = h / Zoom;
  // Source edges in full pixels, each rounded by itself: 800 wide at zoom 3 around 400 spans
  // 266.67 to 533.33, which becomes 267 to 533.
  const int left = RoundEven(CenterX - 0.5 * vw), top = RoundEven(CenterY - 0.5 * vh);
  const int right = RoundEven(CenterX + 0.5 * vw), bottom = RoundEven(CenterY + 0.5 * vh);
  QImage view(w, h, QImage::Format_RGB32);
  view.fill(Qt::white);
  {
    QPainter p(&view);
    p.drawImage(QRect(0, 0, zw, h), full_, QRect(left, top, right - left, bottom - top));
    if (zw < w) p.drawImage(QRect(zw, 0, w - zw, h), full_, QRect(zw, 0, w - zw, h));
    // A caption that reads on any picture: dark text on a light plate.
    QFont font(QStringLiteral("Arial"));
    font.setPointSize(9);
    font.setBold(true);
    p.setFont(font);
    const QString caption = ZoomCaptionText(Zoom);
    const QFontMetrics fm(font, &view);
    const int tw = fm.horizontalAdvance(caption);
    // Measured back from the end of the zoomed part, which keeps the plate off the fixed strip:
    // with zw 800 and text 60 wide it starts at 730 and is 66 wide.
    const QRect box(zw - 4 - tw - 6, 3, tw + 6, fm.height() + 2);
    p.fillRect(box, QColor(255, 255, 255, 200));
    p.setPen(QColor(20, 20, 20));
    p.drawText(box, Qt::AlignCenter | Qt::TextDontClip, caption);
  }
  ShowPicture(view);
}

void TImageZoomer::ShowPicture(const QImage& source) {
  if (!image_) return;
  // SetPicture runs OnPictureChange before it returns. Without the flag PictureChange would take
  // the view for a new picture, reset the zoom and mark the full copy stale.
  internal_ = true;
  struct TClear {
    bool& flag;
    ~TClear() { flag = false; }
  } clear{internal_};
  image_->SetPicture(source);
}

void TImageZoomer::SetFull(const QImage& bitmap) {
  const QSize before = full_.size();
  full_ = bitmap;
  if (inRedraw_) {
    ShowPicture(bitmap);
    return;
  }
  // A picture of the same size keeps zoom and centre; any other size starts again from the whole
  // picture.
  if (full_.size() != before) {
    Zoom = 1;
    CenterX = ViewW() * 0.5;
    CenterY = FullH() * 0.5;
  }
  ShowView();
}

void TImageZoomer::PictureChange() {
  // The chained handler hears of the zoomer's own views too, since it runs before internal_ is
  // tested.
  if (savedOnChange_) savedOnChange_();
  if (internal_) return;
  // Saved before the zoom is reset below. The restore is queued, so clearing the image and then
  // assigning a picture leads to one restore, checked against the last picture.
  if (Zoomed() && !restorePending_) {
    savedFullWidth_ = full_.width();
    savedFullHeight_ = full_.height();
    savedZoom_ = Zoom;
    savedCenterX_ = CenterX;
    savedCenterY_ = CenterY;
    restorePending_ = true;
    QMetaObject::invokeMethod(this, [this] { RestoreView(); }, Qt::QueuedConnection);
  }
  fullStale_ = true;
  Zoom = 1;
  // Ends a running drag, so MouseMove cannot draw from the stale full copy.
  dragging_ = false;
  UpdateCursor();
}

void TImageZoomer::RestoreView() {
  restorePending_ = false;
  // A zoom made before the queued call arrives wins over the saved one.
  if (dragging_ || Zoomed() || !image_ || !image_->HasPicture()) return;
  if (image_->Picture().width() != savedFullWidth_ || image_->Picture().height() != savedFullHeight_) return;
  EnsureFull();
  Zoom = savedZoom_;
  CenterX = savedCenterX_;
  CenterY = savedCenterY_;
  ShowView();
}

// ---------------------------------------------------------------------------
// TImageZoomSet

TImageZoomSet::TImageZoomSet(QObject* parent) : QObject(parent) {}

TImageZoomSet::~TImageZoomSet() {
  // Images and menu may outlive the set: no callback may reach it then.
  for (const QPointer<TImage>& image : hooked_)
    if (image) {
      image->OnMouseDown = nullptr;
      image->OnMouseMove = nullptr;
      image->OnMouseUp = nullptr;
      image->OnMouseWheel = nullptr;
      image->OnDblClick = nullptr;
    }
  if (menu_) menu_->OnPopup = nullptr;
  // The zoomers have no parent object, so the set deletes them. Going from the back unwinds the
  // saved OnPictureChange handlers in reverse order, as needed when two zoomers share an image.
  while (!zoomers_.empty()) {
    delete zoomers_.back();
    zoomers_.pop_back();
  }
}

// Call it once and before AddAuto: images hooked while menu_ is null get no menu, and a second
// call with the same actions would connect them twice.
void TImageZoomSet::SetMenu(TPopupMenu* menu, QAction* wholePicture, QAction* saveShown, QAction* saveWhole,
                            TFileDialog* dialog) {
  menu_ = menu;
  fitItem_ = wholePicture;
  saveItem_ = saveShown;
  saveFullItem_ = saveWhole;
  dialog_ = dialog;
  if (menu) menu->OnPopup = [this] { PopupPopup(); };
  if (wholePicture) connect(wholePicture, &QAction::triggered, this, [this] { FitClick(); });
  if (saveShown) connect(saveShown, &QAction::triggered, this, [this] { SaveClick(); });
  if (saveWhole) connect(saveWhole, &QAction::triggered, this, [this] { SaveFullClick(); });
}

TImageZoomer* TImageZoomSet::AddAuto(TImage* image, double maxZoom, bool hookMouse) {
  TImageZoomer* z = TImageZoomer::CreateAuto(image, maxZoom);
  zoomers_.push_back(z);
  if (hookMouse && image) {
    // These assignments replace mouse handlers set on the image earlier. An owner with its own
    // handlers passes hookMouse as false and calls the Image... methods from them.
    image->OnMouseDown = [this, image](Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
      ImageMouseDown(image, b, s, x, y);
    };
    image->OnMouseMove = [this, image](Qt::KeyboardModifiers s, int x, int y) { ImageMouseMove(image, s, x, y); };
    image->OnMouseUp = [this, image](Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
      ImageMouseUp(image, b, s, x, y);
    };
    image->OnMouseWheel = [this, image](Qt::KeyboardModifiers s, int delta, QPoint) {
      return ImageMouseWheel(image, s, delta);
    };
    image->OnDblClick = [this, image] { ImageDblClick(image); };
    // Say how: nothing on the picture shows that it zooms.
    if (image->toolTip().isEmpty()) image->setToolTip(QString::fromLatin1(kZoomHint));
    hooked_.push_back(image);
    if (menu_) image->SetPopupMenu(menu_);
  }
  return z;
}

TImageZoomer* TImageZoomSet::Add(TImage* image, double maxZoom, TZoomRedrawEvent redraw) {
  auto* z = new TImageZoomer(image, maxZoom, std::move(redraw));
  zoomers_.push_back(z);
  return z;
}

void TImageZoomSet::AttachForm(QWidget* form) {
  // The mark is kept on the window, so a repeated call does nothing, even from another set.
  if (!form || form->property("orvoZoomWheel").toBool()) return;
  form->setProperty("orvoZoomWheel", true);
  form->installEventFilter(this);
}

bool TImageZoomSet::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    // The watched object is the window and has no zoomer, so the lookup falls back to the image
    // under the mouse. Returning true keeps the event from the window's own handling.
    if (ImageMouseWheel(watched, wheel->modifiers(), wheel->angleDelta().y())) {
      wheel->accept();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

TImageZoomer* TImageZoomSet::ZoomerOf(const QObject* control) const {
  if (!control) return nullptr;
  for (TImageZoomer* z : zoomers_)
    if (z->Image() == control) return z;
  return nullptr;
}

TImageZoomer* TImageZoomSet::UnderMouse() const {
  const QPoint cursor = QCursor::pos();
  for (TImageZoomer* z : zoomers_) {
    TImage* image = z->Image();
    // Hidden images keep their geometry and could otherwise catch the wheel. Where visible ones
    // overlap, the zoomer added first wins.
    if (!image || !image->isVisible()) continue;
    const QPoint p = image->mapFromGlobal(cursor);
    if (p.x() >= 0 && p.x() < image->width() && p.y() >= 0 && p.y() < image->height()) return z;
  }
  return nullptr;
}

QImage TImageZoomSet::FullPicture(TImage* image) const {
  if (!image) return QImage();
  TImageZoomer* z = ZoomerOf(image);
  // While zoomed, the image holds only the rendered view, so the whole picture has to come from
  // the zoomer.
  if (z && z->Zoomed()) return z->GetFull();
  return image->Picture();
}

void TImageZoomSet::ResetAll() {
  for (TImageZoomer* z : zoomers_)
    if (z->Zoomed()) z->Reset();
}

QString TImageZoomSet::SavePicture(TImage* image, bool whole) {
  if (!image || !dialog_) return QString();
  // Taken before the dialog opens, so a change of the image in the meantime does not reach the
  // file.
  const QImage picture = whole ? FullPicture(image) : image->Picture();
  if (picture.isNull() || picture.width() <= 0 || picture.height() <= 0) return QString();

  QString name = image->objectName();
  // An image named ImageMap with the base name run1 is offered as run1_map.png.
  if (name.left(5).compare(QLatin1String("Image"), Qt::CaseInsensitive) == 0) name.remove(0, 5);
  name = name.toLower();
  if (OnBaseName) BaseName = OnBaseName();
  if (!BaseName.isEmpty()) name = BaseName + QLatin1Char('_') + name;

  dialog_->FileName = name + QStringLiteral(".png");
  dialog_->FilterIndex = 1;
  if (!LastDir.isEmpty()) dialog_->InitialDir = LastDir;
  if (!dialog_->Execute(image->window())) return QString();

  QString file = dialog_->FileName;
  const QString ext = QLatin1Char('.') + QFileInfo(file).suffix().toLower();
  // Any other ending counts as part of the name: plot.v2 saved with the second filter becomes
  // plot.v2.bmp.
  const bool known = !QFileInfo(file).suffix().isEmpty() &&
                     (ext == QLatin1String(".png") || ext == QLatin1String(".bmp") || ext == QLatin1String(".jpg") ||
                      ext == QLatin1String(".jpeg"));
  if (!known) {
    switch (dialog_->FilterIndex) {
      case 2: file += QStringLiteral(".bmp"); break;
      case 3: file += QStringLiteral(".jpg"); break;
      default: file += QStringLiteral(".png"); break;
    }
  }
  try {
    SavePictureFile(picture, file);
  } catch (const std::exception& e) {
    const QString message = QString::fromUtf8(e.what());
    // With OnSaved set, failures are reported through it as well, and no message box appears.
    if (OnSaved)
      OnSaved(QStringLiteral("Picture not saved: ") + message);
    else
      OrvoMessageDlg(QStringLiteral("Save picture"), QStringLiteral("Picture not saved:\n") + message,
                     TMsgDlgType::mtError, mbOK, image->window());
    return QString();
  }
  // Reached only after a successful write, so a cancelled or failed save leaves the remembered
  // folder as it was.
  LastDir = QFileInfo(file).absolutePath();
  if (OnSaved) OnSaved(QStringLiteral("Picture saved: ") + file);
  return file;
}

void TImageZoomSet::ImageMouseDown(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x,
                                   int y) {
  TImageZoomer* z = ZoomerOf(sender);
  if (!z) return;
  // The edit handler is asked first and keeps the press by returning true, in which case no drag
  // begins.
  if (z->OnEditMouse && z->OnEditMouse(z, TZoomMouseKind::zmDown, button, shift, x, y)) return;
  z->MouseDown(button, x, y);
}

void TImageZoomSet::ImageMouseMove(QObject* sender, Qt::KeyboardModifiers shift, int x, int y) {
  TImageZoomer* z = ZoomerOf(sender);
  if (!z) return;
  // During a drag the edit handler is passed over, here and on release, so a pan once begun runs
  // through to MouseUp. A move carries no button of its own; LeftButton is passed whichever one is
  // held.
  if (!z->Dragging() && z->OnEditMouse && z->OnEditMouse(z, TZoomMouseKind::zmMove, Qt::LeftButton, shift, x, y))
    return;
  z->MouseMove(x, y);
}

void TImageZoomSet::ImageMouseUp(QObject* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y) {
  TImageZoomer* z = ZoomerOf(sender);
  if (!z) return;
  if (!z->Dragging() && z->OnEditMouse && z->OnEditMouse(z, TZoomMouseKind::zmUp, button, shift, x, y)) return;
  z->MouseUp();
}

bool TImageZoomSet::ImageMouseWheel(QObject* sender, Qt::KeyboardModifiers, int delta) {
  TImageZoomer* z = ZoomerOf(sender);
  if (!z) z = UnderMouse();
  if (!z || !z->Image()) return false;
  // Taken from the cursor, because the event may come from the window and its position would not
  // be relative to the image.
  const QPoint p = z->Image()->mapFromGlobal(QCursor::pos());
  // A notch of 120 is one step; a finer device sending 30 makes a quarter step, a factor of about
  // 1.057.
  z->ZoomAt(p.x(), p.y(), delta / 120.0);
  // Also true when the zoom is at its limit, so the turn goes no further than the picture.
  return true;
}

void TImageZoomSet::ImageDblClick(QObject* sender) {
  TImageZoomer* z = ZoomerOf(sender);
  if (z && z->Zoomed()) z->Reset();
}

TImage* TImageZoomSet::PopupImage() const {
  // Null when the menu was opened on something other than a TImage; the click handlers then do
  // nothing.
  return menu_ ? qobject_cast<TImage*>(menu_->PopupComponent()) : nullptr;
}

void TImageZoomSet::PopupPopup() {
  TImage* image = PopupImage();
  TImageZoomer* z = image ? ZoomerOf(image) : nullptr;
  const bool hasPicture = image && image->Picture().width() > 0;
  const bool zoomed = z && z->Zoomed();
  if (saveItem_) saveItem_->setEnabled(hasPicture);
  // Offered only while zoomed, as otherwise the shown picture already is the whole one.
  if (saveFullItem_) saveFullItem_->setEnabled(hasPicture && zoomed);
  if (fitItem_) fitItem_->setEnabled(zoomed);
}

void TImageZoomSet::FitClick() {
  if (TImageZoomer* z = ZoomerOf(PopupImage())) z->Reset();
}

void TImageZoomSet::SaveClick() {
  if (TImage* image = PopupImage()) SavePicture(image, false);
}

void TImageZoomSet::SaveFullClick() {
  if (TImage* image = PopupImage()) SavePicture(image, true);
}

// ---------------------------------------------------------------------------

QString ZoomCaptionText(double zoom) { return QString::fromStdString(Format("zoom %.1fx", zoom)); }

void SavePictureFile(const QImage& picture, const QString& fileName) {
  const QImage bitmap = OnWhite(picture, picture.width(), picture.height());
  // The format is set from the extension and not left to the writer, so a name with an unknown
  // ending still gets PNG content.
  const QString ext = QFileInfo(fileName).suffix().toLower();
  QImageWriter writer(fileName);
  if (ext == QLatin1String("bmp")) {
    writer.setFormat("bmp");
  } else if (ext == QLatin1String("jpg") || ext == QLatin1String("jpeg")) {
    writer.setFormat("jpeg");
    writer.setQuality(95);
  } else {
    writer.setFormat("png");
  }
  if (!writer.write(bitmap))
    throw EOrvoError("Cannot write " + fileName.toStdString() + ": " + writer.errorString().toStdString());
}
