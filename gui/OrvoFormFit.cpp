#include "OrvoFormFit.h"

#include <QFontMetrics>
#include <QWidget>

QSize TextSize(const QWidget* control, const QString& text, int maxWidth) {
  const QFontMetrics fm(control->font());
  int flags = Qt::AlignLeft | Qt::AlignTop;
  const int w = maxWidth > 0 ? maxWidth : 10000;
  if (maxWidth > 0) flags |= Qt::TextWordWrap;
  const QRect r = fm.boundingRect(QRect(0, 0, w, 10000), flags, text);
  return QSize(r.width(), r.height());
}

QString StripAccelerators(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&')) {
      if (i + 1 < text.size() && text[i + 1] == QLatin1Char('&')) {
        out += QLatin1Char('&');
        ++i;
      }
      continue;
    }
    out += text[i];
  }
  return out;
}

QString ControlPath(const QWidget* control) {
  if (!control) return QString();
  QString own = control->objectName();
  if (own.isEmpty()) own = QLatin1Char('<') + QLatin1String(control->metaObject()->className()) + QLatin1Char('>');
  if (control->isWindow()) return own;
  const QWidget* parent = control->parentWidget();
  if (!parent || parent->isWindow()) return own;
  return ControlPath(parent) + QLatin1Char('.') + own;
}

TFontFitMarker::TFontFitMarker(QWidget* form) : QObject(form) {
  setObjectName(QStringLiteral("OrvoFontFitDone"));
  if (form) {
    DesignWidth = form->width();
    DesignHeight = form->height();
  }
}

TFontFitMarker* FindFontFitMarker(QWidget* form, bool create) {
  if (!form) return nullptr;
  auto* marker = form->findChild<TFontFitMarker*>(QStringLiteral("OrvoFontFitDone"), Qt::FindDirectChildrenOnly);
  if (!marker && create) marker = new TFontFitMarker(form);
  return marker;
}

double FormLayoutScale(const QWidget* form) {
  if (!form) return 1.0;
  const auto* marker =
      form->findChild<const TFontFitMarker*>(QStringLiteral("OrvoFontFitDone"), Qt::FindDirectChildrenOnly);
  if (marker && marker->Done && marker->Scale > 0) return marker->Scale;
  return 1.0;
}
