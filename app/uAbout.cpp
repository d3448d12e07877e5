/*
 * Builds the dialog by hand at fixed coordinates and fills its two changing texts at different
 * times. The constructor creates the widgets and ends by writing the version, which stays as read,
 * while the backend line is fetched again on every show. The web address is a plain label: an
 * event filter on it turns a left-button release into the call that opens the address. Version and
 * backend texts come from static functions that need no dialog.
 */
#include "uAbout.h"

#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QUrl>

#include "GuiLayout.h"
#include "OrvoPlatform.h"
#include "RoddierCudaBackend.h"

#ifndef ORVO_WEB_ADDRESS
// Has to be a string literal, since WebAddress pastes it into QStringLiteral; a definition made
// earlier in the build takes precedence.
#define ORVO_WEB_ADDRESS ""
#endif

TAbout* About = nullptr;

namespace {

int S(int n) { return ScalePx(n); }

// What the widget set's short strings hold.
QString Short(const QString& text) { return text.left(255); }

// The program's picture: an intra- and an extra-focal star disc, the second
// with the shadow of the secondary mirror, on the night sky.
QPixmap ProgramPicture(int width, int height) {
  QImage picture(width, height, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels; the fill also leaves the corners outside the rounded
  // rectangle transparent.
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(22, 30, 58));
  p.drawRoundedRect(QRectF(0, 0, width, height), height * 0.12, height * 0.12);
  // In a 144 by 113 picture r is 33.9 and the centres lie 57.6 apart, so the discs overlap only in
  // their fading rims: each is opaque out to 0.85 r, about 28.8.
  const double r = height * 0.3;
  const QPointF intra(width * 0.3, height * 0.5), extra(width * 0.7, height * 0.5);
  for (const QPointF& c : {intra, extra}) {
    QRadialGradient glow(c, r);
    glow.setColorAt(0.0, QColor(255, 250, 225));
    glow.setColorAt(0.85, QColor(255, 236, 180));
    // Same colour as the stop before with alpha 0, so the rim fades out without changing hue.
    glow.setColorAt(1.0, QColor(255, 236, 180, 0));
    p.setBrush(glow);
    p.drawEllipse(c, r, r);
  }
  // Drawn after both discs, in the sky's colour, so that it looks like a hole in the second one.
  p.setBrush(QColor(22, 30, 58));
  p.drawEllipse(extra, r * 0.33, r * 0.33);
  return QPixmap::fromImage(picture);
}

}  // namespace

TAbout::TAbout(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("About"));
  setWindowTitle(QStringLiteral("About"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  setModal(true);
  // Already scaled: combine it only with S() values and never pass it through S again.
  const int width = S(480);

  Image1 = new QLabel(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(S(16), S(16), S(144), S(113));
  // The picture is drawn at the label's own size, so the geometry must be set first.
  Image1->setPixmap(ProgramPicture(Image1->width(), Image1->height()));
  Image1->setScaledContents(true);
  Image1->setAttribute(Qt::WA_TranslucentBackground);

  Label1 = new QLabel(QStringLiteral("OrvoRoddier"), this);
  Label1->setObjectName(QStringLiteral("Label1"));
  QFont big = Label1->font();
  big.setBold(true);
  big.setPixelSize(S(27));
  Label1->setFont(big);
  // Must follow the font change, as the size is computed from the current font.
  Label1->adjustSize();
  Label1->move(S(180), S(24));

  LabelVersion = new QLabel(QStringLiteral("version:"), this);
  LabelVersion->setObjectName(QStringLiteral("LabelVersion"));
  // The width leaves a margin of 16 on the right: 480 - 196 = 284, and 180 + 284 = 464.
  LabelVersion->setGeometry(S(180), S(70), width - S(196), S(20));

  Label4 = new QLabel(WebAddress(), this);
  Label4->setObjectName(QStringLiteral("Label4"));
  QFont link = Label4->font();
  link.setUnderline(true);
  Label4->setFont(link);
  QPalette palette = Label4->palette();
  palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
  Label4->setPalette(palette);
  Label4->setCursor(Qt::PointingHandCursor);
  Label4->setGeometry(S(180), S(98), width - S(196), S(20));
  Label4->setVisible(!WebAddress().isEmpty());
  // QLabel has no clicked signal, so its mouse events are watched in eventFilter.
  Label4->installEventFilter(this);

  LabelBackend = new QLabel(QStringLiteral("Compute backend:"), this);
  LabelBackend->setObjectName(QStringLiteral("LabelBackend"));
  LabelBackend->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  LabelBackend->setWordWrap(true);
  LabelBackend->setGeometry(S(8), S(142), width - S(16), S(36));

  BitBtn1 = new QPushButton(QStringLiteral("Close"), this);
  BitBtn1->setObjectName(QStringLiteral("BitBtn1"));
  BitBtn1->setGeometry((width - S(96)) / 2, S(186), S(96), S(28));
  BitBtn1->setDefault(true);
  connect(BitBtn1, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });

  setFixedSize(width, S(228));
  // Comes after the widgets exist, because it writes to LabelVersion.
  FormCreate();
}

QString TAbout::WebAddress() { return QStringLiteral(ORVO_WEB_ADDRESS); }

QString TAbout::VersionOfFile(const std::string& path) {
  QString version;
  try {
    version = QString::fromStdString(OrvoVersionValue(path, "FileVersion")).trimmed();
    // Reached only when "FileVersion" is blank after trimming; if reading that one throws,
    // "ProductVersion" is not tried.
    if (version.isEmpty()) version = QString::fromStdString(OrvoVersionValue(path, "ProductVersion")).trimmed();
  } catch (...) {
    version.clear();  // an unreadable record counts as none
  }
  return version.isEmpty() ? QStringLiteral("not specified") : Short(version);
}

QString TAbout::GetApplicationVersion() { return VersionOfFile(OrvoExeFile()); }

QString TAbout::GetComputeBackendText() {
  QString text = QString::fromStdString(RoddierGpuStatusText());
  if (RoddierGpuFP64Missing()) text += QStringLiteral("  - FP64 not available on the GPU");
  // The cut applies to the whole line, suffix included.
  return Short(text);
}

void TAbout::FormCreate() { LabelVersion->setText(QStringLiteral("Program version: ") + GetApplicationVersion()); }

void TAbout::FormShow() { LabelBackend->setText(QStringLiteral("Compute backend: ") + GetComputeBackendText()); }

void TAbout::Label4Click() {
  const QString address = WebAddress();
  if (!address.isEmpty()) QDesktopServices::openUrl(QUrl(address));  // a failing browser is ignored
}

void TAbout::showEvent(QShowEvent* event) {
  // The text is in place before the dialog appears.
  FormShow();
  QDialog::showEvent(event);
  CentreOnScreen(this);
}

bool TAbout::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label4 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    Label4Click();
    // The release is consumed here and does not reach the label; other events take the base
    // class's path.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}
