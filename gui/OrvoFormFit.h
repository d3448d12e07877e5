#pragma once
// Text measurement, control paths and the per-form layout scale that the
// layout helpers, the result display and the layout audit share.
#include <QObject>
#include <QSize>
#include <QString>

class QWidget;

// Pixel size of Text in Control's font: on one line when MaxWidth <= 0,
// else word-wrapped to MaxWidth. "&" is not treated as an accelerator mark;
// callers strip marks first (StripAccelerators) where a caption may hold
// them. Words longer than MaxWidth overhang it, as the widgets draw them.
QSize TextSize(const QWidget* control, const QString& text, int maxWidth);

// Every single "&" removed, every "&&" turned into one "&".
QString StripAccelerators(const QString& text);

// "Parent.Child.Control" up to but not including the window; a control
// without an object name shows as "<" + its class name + ">".
QString ControlPath(const QWidget* control);

// Marks a window that the font fitting has enlarged, with the scale used.
// Owned by the window (a direct child object named "OrvoFontFitDone").
class TFontFitMarker : public QObject {
  Q_OBJECT
 public:
  explicit TFontFitMarker(QWidget* form);
  int DesignWidth = 0;
  int DesignHeight = 0;
  double Scale = 1.0;
  bool Done = false;
};

// The window's marker; a new one (design size = the current size) when
// there is none and Create is set; else null.
TFontFitMarker* FindFontFitMarker(QWidget* form, bool create);

// The scale the font fitting applied to the window: the marker's Scale when
// it is Done and a number above 0, else 1.0.
double FormLayoutScale(const QWidget* form);
