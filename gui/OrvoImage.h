#pragma once
// The picture control of the windows: shows one picture (a QImage, possibly
// with transparent parts) in its destination rectangle, and hands its mouse
// events to whoever set the On... callbacks. Pictures are assigned whole;
// every assignment calls OnPictureChange.
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>

class TPopupMenu;

class TImage : public QWidget {
  Q_OBJECT
 public:
  explicit TImage(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  // Null or empty pictures clear the control.
  void SetPicture(const QImage& picture);
  void ClearPicture() { SetPicture(QImage()); }
  bool HasPicture() const { return !picture_.isNull() && picture_.width() > 0 && picture_.height() > 0; }

  // Stretch: fill the control; Proportional: keep the aspect ratio (and
  // shrink a picture larger than the control); Center: centre it.
  bool Stretch = false;
  bool Proportional = false;
  bool Center = false;
  void SetStretch(bool on);
  void SetProportional(bool on);
  void SetCenter(bool on);
  // Where the picture is drawn, in control pixels; empty without a picture.
  QRect DestRect() const;

  // Right click opens the menu with this control as its PopupComponent.
  void SetPopupMenu(TPopupMenu* menu) { popup_ = menu; }
  TPopupMenu* PopupMenu() const { return popup_; }

  std::function<void()> OnPictureChange;
  std::function<void(Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)> OnMouseDown;
  std::function<void(Qt::KeyboardModifiers, int x, int y)> OnMouseMove;
  std::function<void(Qt::MouseButton, Qt::KeyboardModifiers, int x, int y)> OnMouseUp;
  // Wheel delta in eighths of a degree (120 a notch); returns "handled".
  std::function<bool(Qt::KeyboardModifiers, int delta, QPoint pos)> OnMouseWheel;
  std::function<void()> OnDblClick;
  // After every change of the control's size.
  std::function<void()> OnResize;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void contextMenuEvent(QContextMenuEvent*) override;

 private:
  QImage picture_;
  QPointer<TPopupMenu> popup_;
};

// A popup menu that knows the control it was opened on; OnPopup runs before
// it shows (to enable its items).
class TPopupMenu : public QMenu {
  Q_OBJECT
 public:
  explicit TPopupMenu(QWidget* parent = nullptr) : QMenu(parent) {}
  QWidget* PopupComponent() const { return component_; }
  std::function<void()> OnPopup;
  // Sets the component and runs OnPopup, then shows the menu at GlobalPos.
  void PopupFor(QWidget* component, const QPoint& globalPos);
  // The same without showing the menu (tests, keyboard handling).
  void PreparePopup(QWidget* component);

 private:
  QPointer<QWidget> component_;
};
