/*
 * Draws one picture in a widget and turns the widget's mouse, wheel and resize events into calls
 * of the callbacks that are set. Painting and the zoomer's coordinate mapping both rely on
 * DestRect, so a pointer position and the drawn pixels agree. A context-menu request goes to the
 * attached popup menu, which records the control before it shows.
 */
#include "OrvoImage.h"

#include <QContextMenuEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

TImage::TImage(QWidget* parent) : QWidget(parent) {}

void TImage::SetPicture(const QImage& picture) {
  picture_ = picture;
  update();
  // Runs after the new picture is stored, so a handler that calls Picture() sees it.
  if (OnPictureChange) OnPictureChange();
}

void TImage::SetStretch(bool on) {
  Stretch = on;
  update();
}

void TImage::SetProportional(bool on) {
  Proportional = on;
  update();
}

void TImage::SetCenter(bool on) {
  Center = on;
  update();
}

QRect TImage::DestRect() const {
  if (!HasPicture()) return QRect();
  int pw = picture_.width(), ph = picture_.height();
  const int cw = width(), ch = height();
  if (Stretch || (Proportional && (pw > cw || ph > ch))) {
    if (Proportional) {
      int w = cw;
      // Width is tried first, and height takes over when the result is too tall: 400x300 in a
      // 200x100 control gives 200x150, then 133x100.
      int h = static_cast<int>(static_cast<long long>(ph) * w / pw);
      if (h > ch) {
        h = ch;
        w = static_cast<int>(static_cast<long long>(pw) * h / ph);
      }
      pw = w;
      ph = h;
    } else {
      pw = cw;
      ph = ch;
    }
  }
  QRect r(0, 0, pw, ph);
  // A picture larger than the control gets a negative offset, so its middle stays in view.
  if (Center) r.translate((cw - pw) / 2, (ch - ph) / 2);
  return r;
}

void TImage::paintEvent(QPaintEvent*) {
  if (!HasPicture()) return;
  QPainter p(this);
  const QRect dest = DestRect();
  if (dest.size() != picture_.size()) p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(dest, picture_);
}

void TImage::resizeEvent(QResizeEvent*) {
  if (OnResize) OnResize();
}

void TImage::mousePressEvent(QMouseEvent* e) {
  if (OnMouseDown) OnMouseDown(e->button(), e->modifiers(), e->position().toPoint().x(), e->position().toPoint().y());
}

void TImage::mouseMoveEvent(QMouseEvent* e) {
  if (OnMouseMove) OnMouseMove(e->modifiers(), e->position().toPoint().x(), e->position().toPoint().y());
}

void TImage::mouseReleaseEvent(QMouseEvent* e) {
  if (OnMouseUp) OnMouseUp(e->button(), e->modifiers(), e->position().toPoint().x(), e->position().toPoint().y());
}

void TImage::mouseDoubleClickEvent(QMouseEvent* e) {
  // The second press of a double click, then the double click itself.
  mousePressEvent(e);
  if (OnDblClick) OnDblClick();
}

void TImage::wheelEvent(QWheelEvent* e) {
  if (OnMouseWheel && OnMouseWheel(e->modifiers(), e->angleDelta().y(), e->position().toPoint()))
    e->accept();
  else
    e->ignore();
}

void TImage::contextMenuEvent(QContextMenuEvent* e) {
  if (!popup_) {
    e->ignore();
    return;
  }
  popup_->PopupFor(this, e->globalPos());
  e->accept();
}

void TPopupMenu::PreparePopup(QWidget* component) {
  // Stored before OnPopup runs, because the handler reads PopupComponent to decide which items to
  // enable.
  component_ = component;
  if (OnPopup) OnPopup();
}

void TPopupMenu::PopupFor(QWidget* component, const QPoint& globalPos) {
  PreparePopup(component);
  popup(globalPos);
}
