/*
 * Lets the user fit a circle to a defocused disc in an image, with mouse, wheel, buttons or typed
 * numbers, and hands back its diameter and centre. CenterX, CenterY and RadiusPx hold the state in
 * source pixels; SetCenter and SetRadius limit new values, refresh the edits and redraw.
 * BuildPreviewBitmap makes a grey copy of the image once, and DrawOverlay scales that copy, paints
 * the circle on it and stores the scale and offsets that later turn mouse positions back into
 * source pixels. An image must be set before the dialog is run, since the drawing and the setters
 * do nothing without one.
 */
#include "ManualDiskMeasureUnit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "GuiLayout.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoRound.h"
#include "OrvoText.h"
#include "ResultsUnitDraw.h"

namespace {

int S(int n) { return ScalePx(n); }

// Design sizes (96-dpi pixels) of the form resource.
constexpr int kClientWidth = 960;
constexpr int kClientHeight = 620;
constexpr int kRightPanelWidth = 300;
constexpr int kBottomPanelHeight = 48;

QLabel* NewLabel(QWidget* parent, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->adjustSize();
  label->move(S(x), S(y));
  return label;
}

// The height h is only a starting value for text that wraps; FormCreate enlarges LabelResultHint
// when its text needs more room.
QLabel* NewWrappedLabel(QWidget* parent, const char* name, const QString& text, int x, int y, int w, int h) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setGeometry(S(x), S(y), S(w), S(h));
  return label;
}

QLineEdit* NewEdit(QWidget* parent, const char* name, int x, int y, int w) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(QLatin1String(name));
  // The height comes from the widget's own size hint, so the edit fits its font and style instead
  // of a scaled constant.
  edit->setGeometry(S(x), S(y), S(w), edit->sizeHint().height());
  return edit;
}

QPushButton* NewButton(QWidget* parent, const char* name, const QString& caption, int x, int y, int w) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QLatin1String(name));
  // An auto-default button would become the dialog's default on getting the focus, and Enter would
  // then press it in place of btnUse.
  button->setAutoDefault(false);
  button->setGeometry(S(x), S(y), S(w), S(28));
  return button;
}

// The edit's number ("," as decimal separator too), else Current.
double ReadEdit(const QLineEdit* edit, double current) {
  // A decimal comma is turned into a point before parsing, so "12,5" reads as 12.5. Text that
  // doesn't parse yields the current value, and the next UpdateControls writes that value back
  // over it.
  std::string text = Trim(edit->text().toStdString());
  std::replace(text.begin(), text.end(), ',', '.');
  double value = 0;
  return TryStrToFloat(text, value, false) ? value : current;
}

}  // namespace

// BuildForm must come first: FormCreate measures and sets up the widgets it creates.
TManualDiskMeasureForm::TManualDiskMeasureForm(QWidget* owner) : QDialog(owner) {
  BuildForm();
  FormCreate();
}

TManualDiskMeasureForm::~TManualDiskMeasureForm() {
  // Hiding the dialog on its way out takes the focus from an edit, whose
  // "left" handler must not run on a half-destroyed dialog.
  for (QLineEdit* edit : {edCenterX, edCenterY, edRadiusPx}) disconnect(edit, nullptr, this, nullptr);
  // The image belongs to the caller; the dialog only drops its pointer and frees nothing.
  SourceImage = nullptr;
}

void TManualDiskMeasureForm::BuildForm() {
  setObjectName(QStringLiteral("ManualDiskMeasureForm"));
  setWindowTitle(QStringLiteral("Manual measurement of defocused intra disc"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  // The upper row takes all spare height, while the button panel below keeps a fixed one. Within
  // the row the image panel likewise takes the spare width beside the fixed right panel.
  column->addLayout(top, 1);

  PanelImage = new QWidget(this);
  PanelImage->setObjectName(QStringLiteral("PanelImage"));
  auto* imageColumn = new QVBoxLayout(PanelImage);
  imageColumn->setContentsMargins(S(8), S(8), S(8), S(8));
  ImageDisk = new TImage(PanelImage);
  ImageDisk->setObjectName(QStringLiteral("ImageDisk"));
  ImageDisk->setMinimumSize(S(100), S(100));
  imageColumn->addWidget(ImageDisk);
  top->addWidget(PanelImage, 1);

  PanelRight = new QWidget(this);
  PanelRight->setObjectName(QStringLiteral("PanelRight"));
  PanelRight->setFixedWidth(S(kRightPanelWidth));
  top->addWidget(PanelRight);
  // The widgets in this panel stand at fixed scaled positions without a layout, so they don't move
  // by themselves when a label grows or the window is resized.
  QWidget* p = PanelRight;
  LabelInstruction = NewWrappedLabel(
      p, "LabelInstruction",
      QStringLiteral(
          "Left click or drag: set center. Right click or drag: set circle edge. Mouse wheel: change radius."),
      12, 12, 276, 60);
  LabelCenterX = NewLabel(p, QStringLiteral("Centre x [px]"), 12, 88);
  edCenterX = NewEdit(p, "edCenterX", 150, 84, 130);
  LabelCenterY = NewLabel(p, QStringLiteral("Centre y [px]"), 12, 118);
  edCenterY = NewEdit(p, "edCenterY", 150, 114, 130);
  LabelRadiusPx = NewLabel(p, QStringLiteral("Radius [px]"), 12, 148);
  edRadiusPx = NewEdit(p, "edRadiusPx", 150, 144, 130);
  LabelDiameterPx = NewLabel(p, QStringLiteral("Diameter [px]"), 12, 178);
  edDiameterPx = NewEdit(p, "edDiameterPx", 150, 174, 130);
  edDiameterPx->setReadOnly(true);
  btnMinus5 = NewButton(p, "btnMinus5", QStringLiteral("- 5 px"), 12, 214, 62);
  btnMinus1 = NewButton(p, "btnMinus1", QStringLiteral("- 1 px"), 80, 214, 62);
  btnPlus1 = NewButton(p, "btnPlus1", QStringLiteral("+ 1 px"), 148, 214, 62);
  btnPlus5 = NewButton(p, "btnPlus5", QStringLiteral("+ 5 px"), 216, 214, 62);
  btnAutoCenter = NewButton(p, "btnAutoCenter", QStringLiteral("Set image center"), 12, 252, 140);
  LabelResultHint = NewWrappedLabel(
      p, "LabelResultHint",
      QStringLiteral("The green circle marks the outer edge of the defocused disc. The red cross marks the center. "
                     "After confirmation, the measured diameter is passed to the main form as an integer number of "
                     "pixels."),
      12, 296, 276, 40);

  PanelBottom = new QWidget(this);
  PanelBottom->setObjectName(QStringLiteral("PanelBottom"));
  PanelBottom->setFixedHeight(S(kBottomPanelHeight));
  auto* buttons = new QHBoxLayout(PanelBottom);
  buttons->setContentsMargins(S(12), S(10), S(12), S(10));
  buttons->setSpacing(0);
  buttons->addStretch(1);
  btnUse = new QPushButton(QStringLiteral("&Use diameter"), PanelBottom);
  btnUse->setObjectName(QStringLiteral("btnUse"));
  btnUse->setDefault(true);
  btnUse->setMinimumWidth(S(110));
  btnCancel = new QPushButton(QStringLiteral("&Cancel"), PanelBottom);
  btnCancel->setObjectName(QStringLiteral("btnCancel"));
  btnCancel->setAutoDefault(false);
  btnCancel->setMinimumWidth(S(90));
  buttons->addWidget(btnUse);
  buttons->addSpacing(S(12));
  buttons->addWidget(btnCancel);
  column->addWidget(PanelBottom);

  connect(btnMinus5, &QPushButton::clicked, this, [this] { btnMinus5Click(); });
  connect(btnMinus1, &QPushButton::clicked, this, [this] { btnMinus1Click(); });
  connect(btnPlus1, &QPushButton::clicked, this, [this] { btnPlus1Click(); });
  connect(btnPlus5, &QPushButton::clicked, this, [this] { btnPlus5Click(); });
  connect(btnAutoCenter, &QPushButton::clicked, this, [this] { btnAutoCenterClick(); });
  connect(btnUse, &QPushButton::clicked, this, [this] { btnUseClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  // The diameter edit is left out, as it is read-only and always derived from the radius. The
  // signal comes on Enter or when the field loses the focus, not on each keystroke, so half-typed
  // numbers aren't applied.
  for (QLineEdit* edit : {edCenterX, edCenterY, edRadiusPx})
    connect(edit, &QLineEdit::editingFinished, this, [this] { ReadControls(); });

  ImageDisk->OnMouseDown = [this](Qt::MouseButton button, Qt::KeyboardModifiers, int x, int y) {
    ImageDiskMouseDown(button, x, y);
  };
  ImageDisk->OnMouseMove = [this](Qt::KeyboardModifiers, int x, int y) { ImageDiskMouseMove(x, y); };
  ImageDisk->OnMouseUp = [this](Qt::MouseButton, Qt::KeyboardModifiers, int, int) { ImageDiskMouseUp(); };
  // The overlay is drawn at the size the image takes in the control, so
  // that it is shown one to one: it follows every size change.
  ImageDisk->OnResize = [this] { DrawOverlay(); };
  // Wheel events over the image are caught by eventFilter, as the mouse callbacks above don't
  // cover them.
  ImageDisk->installEventFilter(this);

  resize(S(kClientWidth), S(kClientHeight));
}

void TManualDiskMeasureForm::FormCreate() {
  PreviewBitmap = QImage();
  // The hint's height depends on the font, so it is measured and the label only ever grows. If it
  // then reaches below the panel, the window grows by the excess. Unscaled, the panel is 620 - 48
  // = 572 high and the label starts at 296, so with the margin of 6 a label of up to 270 fits
  // without a change.
  const int needed = WrappedTextHeight(LabelResultHint, LabelResultHint->text(), LabelResultHint->width()) + S(4);
  if (LabelResultHint->height() < needed) LabelResultHint->resize(LabelResultHint->width(), needed);
  const int panelHeight = height() - S(kBottomPanelHeight);
  const int over = LabelResultHint->y() + LabelResultHint->height() + S(6) - panelHeight;
  if (over > 0) resize(width(), height() + over);
  ImageDisk->SetCenter(true);
  ImageDisk->SetProportional(true);
  ImageDisk->SetStretch(true);
  SetControlHint(edCenterX, QStringLiteral("Centre of the disc, x [px] in the image. Left click or drag in the image "
                                           "sets it; a typed value is used when the field is left."));
  SetControlHint(edCenterY, QStringLiteral("Centre of the disc, y [px] in the image. Left click or drag in the image "
                                           "sets it; a typed value is used when the field is left."));
  SetControlHint(edRadiusPx,
                 QStringLiteral("Radius of the outer edge of the defocused disc [px]. Right click or drag in the "
                                "image, the mouse wheel or the buttons below change it; a typed value is used when "
                                "the field is left."));
  SetControlHint(edDiameterPx,
                 QStringLiteral("Diameter = 2 x radius [px]; this value is passed to the main window by Use diameter."));
}

void TManualDiskMeasureForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  CentreOnFirstShow(this, centred_);
}

// Keeps a pointer to the image, not a copy, so the image must outlive its use by the dialog. The
// order at the end matters: DrawOverlay returns at once while there is no preview.
void TManualDiskMeasureForm::SetSourceImage(const TDoubleImage& image, double initialDiameter) {
  if (image.Width() < 8 || image.Height() < 8)
    throw EOrvoError("The intra-focal image is too small for manual measurement.");
  SourceImage = &image;
  // Pixel positions run from 0 to width - 1, so the middle of a 1000 x 800 image is (499.5,
  // 399.5).
  CenterX = (image.Width() - 1) * 0.5;
  CenterY = (image.Height() - 1) * 0.5;
  // A start diameter of 4 or less, or NaN, counts as not given; the radius then becomes 0.4 of the
  // shorter side, 320 for 1000 x 800.
  RadiusPx = initialDiameter > 4 ? initialDiameter / 2 : 0.4 * std::min(image.Width(), image.Height());
  BuildPreviewBitmap();
  UpdateControls();
  DrawOverlay();
}

// Moves the centre and leaves RadiusPx alone. The largest radius depends on the centre, so a
// caller changing both must call this before SetRadius.
void TManualDiskMeasureForm::SetCenter(double x, double y) {
  if (!SourceImage || SourceImage->Empty()) return;
  // NaN (not reachable through the edits) counts as the low end.
  CenterX = std::clamp(std::isnan(x) ? 0.0 : x, 0.0, SourceImage->Width() - 1.0);
  CenterY = std::clamp(std::isnan(y) ? 0.0 : y, 0.0, SourceImage->Height() - 1.0);
  UpdateControls();
  DrawOverlay();
}

void TManualDiskMeasureForm::SetRadius(double r) {
  if (!SourceImage || SourceImage->Empty()) return;
  // The circle must stay inside the image, so the nearest border sets the limit: 399.5 from the
  // middle of a 1000 x 800 image, but 10 with the centre at x = 10 and the other borders farther
  // away.
  const double largest = std::min({CenterX, CenterY, SourceImage->Width() - 1 - CenterX,
                                   SourceImage->Height() - 1 - CenterY});
  // The negated test also catches NaN. The upper limit is applied afterwards and wins, so close to
  // a border the radius can end up below 2.
  if (!(r >= 2)) r = 2;
  if (r > largest) r = largest;
  RadiusPx = r;
  UpdateControls();
  DrawOverlay();
}

// Stretches the image's range of values linearly to 0..255. It depends on the image alone, so
// moving the circle doesn't repeat this pass over all pixels.
void TManualDiskMeasureForm::BuildPreviewBitmap() {
  if (!SourceImage || SourceImage->Empty()) return;
  const TDoubleImage& image = *SourceImage;
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  // Comparisons with NaN are false, so NaN pixels don't affect the range.
  for (double v : image) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (!(hi >= lo)) {  // no number at all
    lo = 0;
    hi = 1;
  }
  // A flat image would give a division by zero; with a range of 1 every pixel equal to lo comes
  // out black.
  if (std::fabs(hi - lo) <= 1e-30) hi = lo + 1;
  TRGB24Image grey = CreateRGB24Image(image.Width(), image.Height());
  for (int y = 0; y < image.Height(); ++y) {
    std::uint8_t* line = RGB24Line(grey, y);
    const double* row = image[y];
    for (int x = 0; x < image.Width(); ++x) {
      double t = (row[x] - lo) / (hi - lo);
      if (t < 0) t = 0;
      if (t > 1) t = 1;
      // NaN passes both limits above unchanged and must become 0 before the conversion to an
      // integer. For ordinary values, with lo = 100 and hi = 300, a pixel of 200 gives t = 0.5 and
      // 127.5, which rounds to the even 128.
      if (std::isnan(t)) t = 0;
      PutGray24(line, x, static_cast<std::uint8_t>(RoundHalfEven(255 * t)));
    }
  }
  AssignRGB24ToBitmap(grey, PreviewBitmap);
}

void TManualDiskMeasureForm::DrawOverlay() {
  if (!SourceImage || SourceImage->Empty() || PreviewBitmap.isNull()) return;
  int w = ImageDisk->width(), h = ImageDisk->height();
  // A control without a usable size yet is replaced by the image's own size, which gives a scale
  // of 1.
  if (w < 2 || h < 2) {
    w = SourceImage->Width();
    h = SourceImage->Height();
  }
  // One scale for both axes: a round disc stays round on the screen, where
  // its edge is judged by eye. The picture fills the control one way and is
  // centred the other, as the control shows it.
  const double scale =
      std::min(static_cast<double>(w) / SourceImage->Width(), static_cast<double>(h) / SourceImage->Height());
  // The mouse handlers convert with these members, so they must match the picture on show. A 1000
  // x 800 image in a 600 x 600 control gets scale 0.6, a picture of 600 x 480, OffsetX 0 and
  // OffsetY 60.
  ScaleX = ScaleY = scale;
  // The lower limit keeps a very narrow image at least one pixel wide; the upper one stops
  // rounding from exceeding the control.
  const int bw = std::clamp(static_cast<int>(RoundHalfEven(SourceImage->Width() * scale)), 1, w);
  const int bh = std::clamp(static_cast<int>(RoundHalfEven(SourceImage->Height() * scale)), 1, h);
  OffsetX = (w - bw) / 2;
  OffsetY = (h - bh) / 2;
  QImage bitmap(bw, bh, QImage::Format_RGB32);
  bitmap.fill(Qt::black);
  {
    QPainter painter(&bitmap);
    painter.drawImage(QRect(0, 0, bw, bh), PreviewBitmap);
    // The bitmap holds only the picture without the margins around it, so the offsets that the
    // conversion adds are taken off again.
    const int cx = SourceToDisplayX(CenterX) - OffsetX, cy = SourceToDisplayY(CenterY) - OffsetY;
    const int rx = static_cast<int>(RoundHalfEven(RadiusPx * ScaleX));
    const int ry = static_cast<int>(RoundHalfEven(RadiusPx * ScaleY));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0, 255, 0), 2));
    painter.drawEllipse(QRect(cx - rx, cy - ry, 2 * rx, 2 * ry));
    painter.setPen(QPen(QColor(255, 0, 0), 1));
    painter.drawLine(cx - 8, cy, cx + 8, cy);
    painter.drawLine(cx, cy - 8, cx, cy + 8);
  }
  // The inner block has ended the painter by now, so the bitmap is complete before it is handed
  // over.
  ImageDisk->SetPicture(bitmap);
}

// setText doesn't emit editingFinished, so refreshing the edits can't lead back into ReadControls.
void TManualDiskMeasureForm::UpdateControls() {
  edCenterX->setText(QString::fromStdString(FormatFloat("0.00", CenterX)));
  edCenterY->setText(QString::fromStdString(FormatFloat("0.00", CenterY)));
  edRadiusPx->setText(QString::fromStdString(FormatFloat("0.00", RadiusPx)));
  edDiameterPx->setText(QString::fromStdString(FormatFloat("0.00", 2 * RadiusPx)));
}

// All three edits are read before anything is set, because SetCenter rewrites them through
// UpdateControls and would replace a newly typed radius with the old one. The radius follows the
// centre so that it is limited against the new position.
void TManualDiskMeasureForm::ReadControls() {
  const double x = ReadEdit(edCenterX, CenterX);
  const double y = ReadEdit(edCenterY, CenterY);
  const double r = ReadEdit(edRadiusPx, RadiusPx);
  SetCenter(x, y);
  SetRadius(r);
}

// Inverse of SourceToDisplayX up to rounding. With scale 0.6 and offset 0, display x = 360 gives
// 600. A point in the margin gives a position outside the image, which SetCenter limits; a scale
// that isn't positive gives 0.
double TManualDiskMeasureForm::DisplayToSourceX(int p) const { return ScaleX > 0 ? (p - OffsetX) / ScaleX : 0; }
double TManualDiskMeasureForm::DisplayToSourceY(int p) const { return ScaleY > 0 ? (p - OffsetY) / ScaleY : 0; }
int TManualDiskMeasureForm::SourceToDisplayX(double x) const {
  return static_cast<int>(RoundHalfEven(x * ScaleX)) + OffsetX;
}
int TManualDiskMeasureForm::SourceToDisplayY(double y) const {
  return static_cast<int>(RoundHalfEven(y * ScaleY)) + OffsetY;
}

void TManualDiskMeasureForm::ImageDiskMouseDown(Qt::MouseButton button, int x, int y) {
  if (button == Qt::LeftButton) {
    DraggingCenter = true;
    SetCenter(DisplayToSourceX(x), DisplayToSourceY(y));
  } else if (button == Qt::RightButton) {
    DraggingEdge = true;
    // The radius is the distance from the centre to the pointer in source pixels, so an offset of
    // 30 across and 40 down gives 50.
    SetRadius(std::hypot(DisplayToSourceX(x) - CenterX, DisplayToSourceY(y) - CenterY));
  }
}

// Moves without a drag under way change nothing. If both buttons are down, moving the centre takes
// precedence.
void TManualDiskMeasureForm::ImageDiskMouseMove(int x, int y) {
  if (DraggingCenter)
    SetCenter(DisplayToSourceX(x), DisplayToSourceY(y));
  else if (DraggingEdge)
    SetRadius(std::hypot(DisplayToSourceX(x) - CenterX, DisplayToSourceY(y) - CenterY));
}

// Releasing any button ends both kinds of drag.
void TManualDiskMeasureForm::ImageDiskMouseUp() {
  DraggingCenter = false;
  DraggingEdge = false;
}

// Only the sign of delta counts: each event changes the radius by one step, 1 px or 5 px with
// Shift, however far the wheel turned. A delta of 0 changes nothing.
bool TManualDiskMeasureForm::ImageDiskMouseWheel(Qt::KeyboardModifiers modifiers, int delta) {
  const double step = (modifiers & Qt::ShiftModifier) ? 5 : 1;
  if (delta > 0)
    SetRadius(RadiusPx + step);
  else if (delta < 0)
    SetRadius(RadiusPx - step);
  return true;
}

namespace {

// Some systems turn a Shift+wheel into a horizontal wheel.
int WheelDelta(const QWheelEvent* event) {
  const QPoint delta = event->angleDelta();
  return delta.y() != 0 ? delta.y() : delta.x();
}

}  // namespace

bool TManualDiskMeasureForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ImageDisk && event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    ImageDiskMouseWheel(wheel->modifiers(), WheelDelta(wheel));
    wheel->accept();
    // Returning true stops the event here; passed on, the same turn could reach wheelEvent and
    // change the radius a second time.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// Serves wheel turns that reach the dialog itself, for instance over a panel, so the radius can be
// changed without pointing at the image.
void TManualDiskMeasureForm::wheelEvent(QWheelEvent* event) {
  ImageDiskMouseWheel(event->modifiers(), WheelDelta(event));
  event->accept();
}

void TManualDiskMeasureForm::btnAutoCenterClick() {
  if (!SourceImage) return;
  SetCenter((SourceImage->Width() - 1) * 0.5, (SourceImage->Height() - 1) * 0.5);
}

void TManualDiskMeasureForm::btnUseClick() {
  // Applies what the edits show before the check. As they show two decimals, the accepted values
  // are those rounded ones: a dragged radius of 123.4567 becomes 123.46.
  ReadControls();
  // SetRadius allows a radius of 2, a diameter of 4, so the minimum needs its own test here; the
  // smallest accepted radius is 2.5. On refusal the dialog stays open after the warning.
  if (2 * RadiusPx >= 5) {
    accept();
    return;
  }
  OrvoMessageDlg(QStringLiteral("Disc diameter"), QStringLiteral("The selected diameter must be at least 5 px."),
                 TMsgDlgType::mtWarning, mbOK, this);
}

namespace ManualDiskMeasureUnit {

// Runs the dialog modally and returns true only when it was accepted. The outputs are cleared
// first, so they are 0 after a cancel and also when SetSourceImage throws for an image with a side
// below 8 pixels.
bool MeasureDefocusedDisk(QWidget* owner, const TDoubleImage& image, double& diameter, double& centerX,
                          double& centerY, double initialDiameter) {
  diameter = 0;
  centerX = 0;
  centerY = 0;
  const auto dialog = std::make_unique<TManualDiskMeasureForm>(owner);
  dialog->SetSourceImage(image, initialDiameter);
  if (dialog->exec() != QDialog::Accepted) return false;
  // The results are read while the dialog still exists; it is destroyed on return.
  diameter = dialog->GetMeasuredDiameterPx();
  centerX = dialog->GetCenterX();
  centerY = dialog->GetCenterY();
  return true;
}

}  // namespace ManualDiskMeasureUnit
