#pragma once
// While a long command of the main window runs, the window's caption
// carries a request to wait; the caption comes back whatever happens.
#include <QString>
#include <QWidget>

class TWaitCaption {
 public:
  TWaitCaption(QWidget* window, const QString& note) : window_(window), caption_(window->windowTitle()) {
    window_->setWindowTitle(caption_ + note);
  }
  ~TWaitCaption() { window_->setWindowTitle(caption_); }
  TWaitCaption(const TWaitCaption&) = delete;
  TWaitCaption& operator=(const TWaitCaption&) = delete;

 private:
  QWidget* window_;
  QString caption_;
};
