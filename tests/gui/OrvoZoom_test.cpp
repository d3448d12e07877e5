/*
 * Drives the picture zoom through real wheel, mouse and menu actions and checks what the image
 * then shows and saves. The zoomer keeps the full picture, while the image control receives a
 * rendered view of the same size cut out around a centre point. Zoom and centre are therefore the
 * state that the tests read or set; after setting them directly, ShowView() has to be called to
 * bring the control up to date. Saved files go to a temporary folder and are read back, with
 * dialog answers queued beforehand.
 */
#include "OrvoZoom.h"

#include <QCursor>
#include <QFileInfo>
#include <QPainter>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "GuiTestSupport.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "TestSupport.h"

namespace {

// A picture in which every pixel tells where it is.
QImage Pattern(int w, int h, int shift = 0) {
  // Red is twice the column, green three times the row and blue the shift: pixel (62, 31) is red
  // 124, green 93, blue 0. At 100 x 80 without a shift neither value reaches 256, so a colour
  // names exactly one pixel. The shift tells a new picture from the old one.
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb((x * 2 + shift) % 256, (y * 3) % 256, shift));
  return img;
}

// A window with one 100 x 80 picture at (10, 10) and a free area below it.
class ZoomFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    form = std::make_unique<QWidget>();
    form->resize(240, 200);
    image = new TImage(form.get());
    image->setObjectName(QStringLiteral("ImageProfile"));
    image->setGeometry(10, 10, 100, 80);
    image->SetPicture(Pattern(100, 80));
    set = std::make_unique<TImageZoomSet>();
    menu = new TPopupMenu(form.get());
    fit = menu->addAction(QStringLiteral("Whole picture"));
    save = menu->addAction(QStringLiteral("Save picture as shown..."));
    saveWhole = menu->addAction(QStringLiteral("Save the whole picture..."));
    dialog = std::make_unique<TFileDialog>(TFileDialogKind::fdSave);
    dialog->Filter = QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg");
    dialog->DefaultExt = QStringLiteral(".png");
    // The set receives plain pointers to the menu, its items and the dialog. The fixture keeps the
    // dialog, so it has to outlive the set.
    set->SetMenu(menu, fit, save, saveWhole, dialog.get());
    zoomer = set->AddAuto(image, 8, true);
    set->AttachForm(form.get());
    form->show();
  }
  void TearDown() override {
    // The set goes first, because its zoomers still refer to the image, which is a child of the
    // form, and hand back its change handler when they are destroyed. Left to the members' own
    // order, the dialog would also be destroyed before the set that points to it.
    set.reset();
    form.reset();
  }

  // One wheel turn with the mouse at P (control pixels of the image).
  bool Wheel(QWidget* target, QPoint p, int delta) {
    // The zoom set looks for the image under the real mouse position, so the cursor has to be
    // moved as well as the event sent.
    QCursor::setPos(target->mapToGlobal(p));
    QWheelEvent e(QPointF(p), QPointF(target->mapToGlobal(p)), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    // Qt creates events as accepted. Clearing the flag first makes the return value tell whether
    // somebody handled the turn.
    e.setAccepted(false);
    QApplication::sendEvent(target, &e);
    return e.isAccepted();
  }
  // The full-picture point under control point P.
  QPointF FullAt(QPoint p) {
    double px, py, fx, fy;
    // Two steps are needed: from control pixels to pixels of the picture on display, then from
    // that view to the full picture, using the present zoom and centre.
    zoomer->ControlToPicture(p.x(), p.y(), px, py);
    zoomer->ViewToFull(px, py, fx, fy);
    return {fx, fy};
  }

  // The image and the menu are created with the form as parent and die with it, so their plain
  // pointers below are not deleted separately.
  std::unique_ptr<QWidget> form;
  TImage* image = nullptr;
  std::unique_ptr<TImageZoomSet> set;
  TPopupMenu* menu = nullptr;
  QAction *fit = nullptr, *save = nullptr, *saveWhole = nullptr;
  std::unique_ptr<TFileDialog> dialog;
  TImageZoomer* zoomer = nullptr;
};

TEST_F(ZoomFixture, WheelZoomsWithinLimits) {
  ASSERT_EQ(QCursor::pos(), QCursor::pos());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Wheel(image, QPoint(50, 40), 120));
  // One notch is 120 units and multiplies the zoom by 1.25; four give 2.4414, shown in the caption
  // as 2.4.
  EXPECT_NEAR(zoomer->Zoom, std::pow(1.25, 4), 1e-12);
  EXPECT_TRUE(zoomer->Zoomed());
  EXPECT_EQ(image->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(image->Picture().size(), QSize(100, 80));  // the view has the full size
  EXPECT_EQ(ZoomCaptionText(zoomer->Zoom), QStringLiteral("zoom 2.4x"));
  // Twenty more notches would go far beyond the limit of 8 given to AddAuto, and thirty back far
  // below 1. Both ends are hit exactly, so the comparisons need no tolerance.
  for (int i = 0; i < 20; ++i) Wheel(image, QPoint(50, 40), 120);
  EXPECT_EQ(zoomer->Zoom, 8.0);
  for (int i = 0; i < 30; ++i) Wheel(image, QPoint(50, 40), -120);
  EXPECT_EQ(zoomer->Zoom, 1.0);
  EXPECT_FALSE(zoomer->Zoomed());
  EXPECT_FALSE(image->testAttribute(Qt::WA_SetCursor));  // the hand is gone
  EXPECT_EQ(image->Picture(), zoomer->GetFull());        // the whole picture again

  // The factor is 1.25 to the power delta / 120, here 1.25 to the power 0.1, about 1.023. Small
  // steps add up to the same zoom as a whole notch.
  Wheel(image, QPoint(50, 40), 12);  // a trackpad's small step
  EXPECT_NEAR(zoomer->Zoom, std::pow(1.25, 0.1), 1e-12);
}

TEST_F(ZoomFixture, WheelZoomKeepsThePointUnderTheMouse) {
  const QPoint at(62, 31);
  Wheel(image, at, 120);
  Wheel(image, at, 240);
  const QPointF f = FullAt(at);
  EXPECT_NEAR(f.x(), 62, 1e-9);
  EXPECT_NEAR(f.y(), 31, 1e-9);
  // The view shows that point under the mouse (within the whole-pixel
  // rounding of the source rectangle).
  EXPECT_NEAR(qRed(image->Picture().pixel(at)), qRed(zoomer->GetFull().pixel(62, 31)), 2);
  // Neighbouring columns differ by 2 in red and neighbouring rows by 3 in green, so the two
  // tolerances allow for an error of one source pixel.
  EXPECT_NEAR(qGreen(image->Picture().pixel(at)), qGreen(zoomer->GetFull().pixel(62, 31)), 3);

  // At the top-left corner the centre is clamped half a view from the edge.
  zoomer->Reset();
  // Two notches give a zoom of 1.5625, so the view covers 64 x 51.2 pixels of the picture. Its
  // centre cannot lie left of 32 or above 25.6 without showing something outside the picture.
  Wheel(image, QPoint(0, 0), 240);
  EXPECT_NEAR(zoomer->CenterX, 50 / zoomer->Zoom, 1e-9);
  EXPECT_NEAR(zoomer->CenterY, 40 / zoomer->Zoom, 1e-9);
  EXPECT_EQ(image->Picture().pixel(0, 0), zoomer->GetFull().pixel(0, 0));
}

TEST_F(ZoomFixture, ZoomedViewCarriesItsCaption) {
  const QImage full = zoomer->GetFull();
  zoomer->Zoom = 2.4414;
  zoomer->CenterX = 50;
  zoomer->CenterY = 40;
  zoomer->ShowView();
  EXPECT_EQ(ZoomCaptionText(zoomer->Zoom), QStringLiteral("zoom 2.4x"));
  const QImage view = image->Picture();
  // Some caption pixels lie in the top-right corner; nothing is drawn at the left.
  int grey = 0;
  // The picture itself cannot pass for grey here: its blue is 0, and the rows on view start at
  // about 24, which makes green roughly 70 or more. Whatever the count finds was drawn by the
  // caption.
  for (int y = 3; y < 20; ++y)
    for (int x = 50; x < 96; ++x) {
      const QRgb c = view.pixel(x, y);
      if (std::abs(qRed(c) - qGreen(c)) < 40 && std::abs(qGreen(c) - qBlue(c)) < 40 && qRed(c) > 60 && qRed(c) < 200)
        ++grey;
    }
  EXPECT_GT(grey, 5);
  // Away from the caption the view is the source rectangle stretched:
  // x from round(50 - 50 / 2.4414) = 30 to round(50 + 50 / 2.4414) = 70.
  for (int vx : {0, 10, 55, 99}) {
    // The middle of the view pixel is mapped back to its source column: 55 gives 30 + 55.5 * 0.4 =
    // 52.2, so column 52. Red does not depend on the row, which is why row 60, well below the
    // caption, may be compared with row 0.
    const int fx = 30 + static_cast<int>((vx + 0.5) * 40 / 100);
    EXPECT_NEAR(qRed(view.pixel(vx, 60)), qRed(full.pixel(fx, 0)), 2) << vx;
  }
  SaveScreenshot(image, QStringLiteral("zoomed_view"));
}

TEST_F(ZoomFixture, AStripTheControlKeepsStaysInViewAndTheImageSaysHowToZoom) {
  EXPECT_EQ(image->toolTip(), QString::fromLatin1(kZoomHint));
  // The right 30 pixels (a colour scale) stay; the zoom works on the left 70.
  image->setProperty(kZoomFixedRightProperty, 30);
  image->SetPicture(Pattern(100, 80, 3));
  const QImage full = zoomer->GetFull();
  zoomer->Zoom = 2;
  zoomer->CenterX = 35;
  zoomer->CenterY = 40;
  zoomer->ShowView();
  const QImage view = image->Picture();
  // Rows above 30 are left out because the caption is drawn near the top right, over the strip.
  for (int x = 70; x < 100; ++x)
    for (int y = 30; y < 80; ++y) ASSERT_EQ(view.pixel(x, y), full.pixel(x, y)) << x << " " << y;
  // The left part is the middle of the left 70 columns at twice the size:
  // columns 17.5 .. 52.5 over 70 view pixels.
  for (int vx : {2, 35, 66}) {
    // Same idea for a strip of 70 view pixels over 35 columns: for 35 it is 17.5 + 17.75 - 0.5 =
    // 34.75, rounded to column 35. The 0.5 taken off turns a position between pixel edges into a
    // pixel index.
    const int fx = static_cast<int>(std::lround(17.5 + (vx + 0.5) * 35 / 70 - 0.5));
    EXPECT_NEAR(qRed(view.pixel(vx, 60)), qRed(full.pixel(fx, 0)), 3) << vx;
  }
  // The pan stays inside the zoomed part.
  zoomer->CenterX = 1000;
  zoomer->ShowView();
  // ShowView() writes the corrected centre back. At zoom 2 the view covers 35 of the 70 columns,
  // so the centre ends at 52.5; measured against the full width of 100 it would reach into the
  // fixed strip.
  EXPECT_DOUBLE_EQ(zoomer->CenterX, 70 - 35 / 2.0);
}

TEST_F(ZoomFixture, DragPansAndDoubleClickResets) {
  Wheel(image, QPoint(50, 40), 120 * 4);
  const double zoom = zoomer->Zoom;
  const double cx = zoomer->CenterX, cy = zoomer->CenterY;
  QTest::mousePress(image, Qt::RightButton, {}, QPoint(50, 40));  // the right button is the menu's
  EXPECT_FALSE(zoomer->Dragging());
  QTest::mouseRelease(image, Qt::RightButton, {}, QPoint(50, 40));

  QTest::mousePress(image, Qt::LeftButton, {}, QPoint(50, 40));
  EXPECT_TRUE(zoomer->Dragging());
  EXPECT_EQ(image->cursor().shape(), Qt::SizeAllCursor);
  QTest::mouseMove(image, QPoint(60, 35));
  // The picture follows the mouse, so the centre moves the opposite way. Ten control pixels to the
  // right are 10 / 2.4414 = 4.1 picture pixels, and five upwards move the centre down by about 2.
  EXPECT_NEAR(zoomer->CenterX, cx - 10 / zoom, 1e-9);
  EXPECT_NEAR(zoomer->CenterY, cy + 5 / zoom, 1e-9);
  QTest::mouseRelease(image, Qt::LeftButton, {}, QPoint(60, 35));
  EXPECT_FALSE(zoomer->Dragging());
  EXPECT_EQ(image->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(image, QPoint(80, 35));  // no longer dragging
  EXPECT_NEAR(zoomer->CenterX, cx - 10 / zoom, 1e-9);

  // A double click also contains ordinary left presses, each of which can begin a drag. The reset
  // must not leave one open.
  QTest::mouseDClick(image, Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_EQ(zoomer->Zoom, 1.0);
  EXPECT_FALSE(zoomer->Dragging());
  EXPECT_EQ(zoomer->CenterX, 50);
  EXPECT_EQ(zoomer->CenterY, 40);
}

TEST_F(ZoomFixture, RedrawOfTheSameSizeKeepsTheZoom) {
  Wheel(image, QPoint(30, 20), 360);
  const double zoom = zoomer->Zoom, cx = zoomer->CenterX, cy = zoomer->CenterY;
  image->SetPicture(Pattern(100, 80, 77));  // the owner redraws after a resize
  EXPECT_EQ(zoomer->Zoom, 1.0);             // whole at first
  // The zoom is restored from the event queue, not within SetPicture(). Until the events run the
  // new picture is shown whole, and the old zoom and centre come back afterwards.
  QCoreApplication::processEvents();
  EXPECT_EQ(zoomer->Zoom, zoom);
  EXPECT_EQ(zoomer->CenterX, cx);
  EXPECT_EQ(zoomer->CenterY, cy);
  EXPECT_EQ(qBlue(image->Picture().pixel(50, 70)), 77);  // the view is of the new picture

  image->SetPicture(Pattern(120, 60, 5));  // another size: shown whole
  QCoreApplication::processEvents();
  EXPECT_EQ(zoomer->Zoom, 1.0);
  EXPECT_EQ(image->Picture().size(), QSize(120, 60));
  EXPECT_EQ(zoomer->GetFull().size(), QSize(120, 60));
  EXPECT_EQ(zoomer->CenterX, 60);

  // A restore that finds the image zoomed again in the meantime does nothing.
  Wheel(image, QPoint(30, 20), 120);
  image->SetPicture(Pattern(120, 60, 9));
  // The restore for the earlier zoom of 1.25 is still waiting when the user zooms again. Once it
  // runs it must give way, or the picture would jump back under the mouse.
  Wheel(image, QPoint(30, 20), 480);
  const double now = zoomer->Zoom;
  QCoreApplication::processEvents();
  EXPECT_EQ(zoomer->Zoom, now);
}

TEST_F(ZoomFixture, WheelOutsideTheImagesStaysUnhandled) {
  // The point lies in the free area, as the image ends at (110, 90). The event has to come back
  // unaccepted so that Qt can offer it to others, for instance a surrounding scroll area.
  EXPECT_FALSE(Wheel(form.get(), QPoint(200, 150), 120));
  EXPECT_EQ(zoomer->Zoom, 1.0);
  // Over the image, a wheel sent to the window zooms the image under the mouse.
  QCursor::setPos(image->mapToGlobal(QPoint(50, 40)));
  EXPECT_TRUE(set->ImageMouseWheel(form.get(), Qt::NoModifier, 120));
  EXPECT_NEAR(zoomer->Zoom, 1.25, 1e-12);
  // The cursor has not moved, so this shows that a hidden image no longer counts as being under
  // the mouse.
  image->hide();
  EXPECT_EQ(set->UnderMouse(), nullptr);
  EXPECT_FALSE(set->ImageMouseWheel(form.get(), Qt::NoModifier, 120));
}

TEST_F(ZoomFixture, PopupItemsFollowThePicture) {
  // PreparePopup() both remembers the image and sets the items for it, so it is called again after
  // each change of zoom. While the whole picture is on view, saving it whole would repeat the
  // plain save, and that item stays off.
  menu->PreparePopup(image);
  EXPECT_TRUE(save->isEnabled());
  EXPECT_FALSE(saveWhole->isEnabled());
  EXPECT_FALSE(fit->isEnabled());
  Wheel(image, QPoint(50, 40), 120);
  menu->PreparePopup(image);
  EXPECT_TRUE(save->isEnabled());
  EXPECT_TRUE(saveWhole->isEnabled());
  EXPECT_TRUE(fit->isEnabled());
  // The item acts on the image passed to the last PreparePopup() call.
  fit->trigger();
  EXPECT_EQ(zoomer->Zoom, 1.0);

  TImage stranger(form.get());
  menu->PreparePopup(&stranger);  // no picture, no zoomer
  EXPECT_FALSE(save->isEnabled());
  EXPECT_FALSE(saveWhole->isEnabled());
  EXPECT_FALSE(fit->isEnabled());
  EXPECT_EQ(set->ZoomerOf(&stranger), nullptr);
  EXPECT_EQ(set->FullPicture(&stranger), QImage());
}

TEST_F(ZoomFixture, DefaultFileNamesAndExtensions) {
  TDialogAnswers answers;
  TTempDir dir;
  std::vector<QString> status;
  set->OnSaved = [&](const QString& s) { status.push_back(s); };
  auto path = [&](const char* name) { return QString::fromStdString(dir.File(name)); };

  // The number is the chosen filter, counted from 1. The extension "tiff" is not among the formats
  // offered, so it is kept as part of the name and the second filter's ".bmp" is added.
  answers.AnswerFiles({path("report.tiff")}, 2);
  EXPECT_EQ(set->SavePicture(image, false), path("report.tiff.bmp"));
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  // The proposal is the object name without its leading "Image", in lower case, plus ".png". The
  // comparison with "imagewavefront" further down shows that the case of that prefix does not
  // matter.
  EXPECT_EQ(answers.FileDialogs[0].FileName, QStringLiteral("profile.png"));
  EXPECT_EQ(answers.FileDialogs[0].FilterIndex, 1);
  // The first bytes are read from disk to show that the content matches the extension, not just
  // the name.
  EXPECT_EQ(ReadWholeFile(dir.File("report.tiff.bmp")).substr(0, 2), "BM");
  EXPECT_EQ(set->LastDir + QLatin1Char('/'), QString::fromStdString(dir.Path()));
  EXPECT_EQ(status.back(), QStringLiteral("Picture saved: ") + path("report.tiff.bmp"));

  set->BaseName = QStringLiteral("star1");
  answers.AnswerFiles({path("shot.JPG")}, 1);  // a known extension is kept, whatever the filter
  EXPECT_EQ(set->SavePicture(image, false), path("shot.JPG"));
  EXPECT_EQ(answers.FileDialogs[1].FileName, QStringLiteral("star1_profile.png"));
  EXPECT_EQ(answers.FileDialogs[1].InitialDir + QLatin1Char('/'), QString::fromStdString(dir.Path()));
  EXPECT_EQ(ReadWholeFile(dir.File("shot.JPG")).substr(0, 2), "\xFF\xD8");

  // The callback takes precedence over the stored name and its result is stored in BaseName,
  // replacing "star1".
  set->OnBaseName = [] { return QStringLiteral("intra"); };
  image->setObjectName(QStringLiteral("imagewavefront"));
  answers.AnswerFiles({path("plain")}, 3);  // the dialog adds its default extension
  EXPECT_EQ(set->SavePicture(image, false), path("plain.png"));
  EXPECT_EQ(answers.FileDialogs[2].FileName, QStringLiteral("intra_wavefront.png"));
  EXPECT_EQ(set->BaseName, QStringLiteral("intra"));
  EXPECT_EQ(ReadWholeFile(dir.File("plain.png")).substr(1, 3), "PNG");

  // Without a default extension the chosen filter decides, and the third one gives ".jpg". An
  // empty base name also drops the underscore from the proposal.
  dialog->DefaultExt.clear();
  set->OnBaseName = [] { return QString(); };
  set->BaseName.clear();
  image->setObjectName(QStringLiteral("MapX"));
  answers.AnswerFiles({path("noext")}, 3);
  EXPECT_EQ(set->SavePicture(image, false), path("noext.jpg"));
  EXPECT_EQ(answers.FileDialogs[3].FileName, QStringLiteral("mapx.png"));
  // There are three filters, so number 7 names none of them and the extension falls back to
  // ".png".
  answers.AnswerFiles({path("x.gif")}, 7);
  EXPECT_EQ(set->SavePicture(image, false), path("x.gif.png"));

  answers.CancelFileDialog();
  EXPECT_EQ(set->SavePicture(image, false), QString());
}

TEST_F(ZoomFixture, SaveAsShownOrWholeAndFailures) {
  TDialogAnswers answers;
  TTempDir dir;
  Wheel(image, QPoint(50, 40), 480);
  const QString shown = QString::fromStdString(dir.File("shown.png"));
  const QString whole = QString::fromStdString(dir.File("whole.png"));
  // The answers are used up in the order queued, one per dialog: the first belongs to the view,
  // the second to the whole picture.
  answers.AnswerFiles({shown});
  answers.AnswerFiles({whole});
  menu->PreparePopup(image);
  save->trigger();
  saveWhole->trigger();
  // Two QImages are equal only if their formats match too, and a loaded PNG may come back in
  // another one, so both sides are brought to RGB32.
  EXPECT_EQ(QImage(shown).convertToFormat(QImage::Format_RGB32), image->Picture());
  EXPECT_EQ(QImage(whole).convertToFormat(QImage::Format_RGB32), zoomer->GetFull());
  EXPECT_NE(QImage(shown).convertToFormat(QImage::Format_RGB32), QImage(whole).convertToFormat(QImage::Format_RGB32));

  // A folder that does not exist: reported, not raised.
  const QString bad = QString::fromStdString(dir.File("missing/sub/x.png"));
  answers.AnswerFiles({bad});
  EXPECT_EQ(set->SavePicture(image, true), QString());
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Save picture"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  EXPECT_TRUE(answers.Messages[0].Text.startsWith(QStringLiteral("Picture not saved:\n"))) << answers.Messages[0].Text.toStdString();
  QString reported;
  // With OnSaved set, the failure goes to that callback and no message box appears, so the message
  // count stays at 1. SavePictureFile itself throws; SavePicture turns that into a report and an
  // empty name.
  set->OnSaved = [&](const QString& s) { reported = s; };
  answers.AnswerFiles({bad});
  EXPECT_EQ(set->SavePicture(image, true), QString());
  EXPECT_TRUE(reported.startsWith(QStringLiteral("Picture not saved: "))) << reported.toStdString();
  EXPECT_EQ(answers.Messages.size(), 1u);
  EXPECT_THROW(SavePictureFile(image->Picture(), bad), EOrvoError);

  // No dialog, no image, no picture: nothing.
  TImageZoomSet bare;
  EXPECT_EQ(bare.SavePicture(image, false), QString());
  EXPECT_EQ(set->SavePicture(nullptr, false), QString());
  image->ClearPicture();
  EXPECT_EQ(set->SavePicture(image, false), QString());
  // Two successful saves and two failed ones make four dialogs. The three calls before this line
  // returned without asking the user for a name.
  EXPECT_EQ(answers.FileDialogs.size(), 4u);
}

TEST_F(ZoomFixture, TransparencyIsSavedAsWhite) {
  TTempDir dir;
  QImage picture(40, 20, QImage::Format_ARGB32);
  picture.fill(Qt::transparent);
  for (int y = 0; y < 20; ++y)
    for (int x = 20; x < 40; ++x) picture.setPixel(x, y, qRgba(200, 0, 0, 255));
  // The list covers upper and lower case and both JPEG spellings. A name without an extension is
  // written as PNG.
  for (const char* name : {"t.png", "t.bmp", "t.jpg", "t.jpeg", "t.PNG", "t"}) {
    const QString file = QString::fromStdString(dir.File(name));
    SavePictureFile(picture, file);
    QImage back(file);
    ASSERT_FALSE(back.isNull()) << name;
    EXPECT_EQ(back.size(), QSize(40, 20));
    EXPECT_FALSE(back.hasAlphaChannel()) << name;
    // Both samples are far from the colour edge at column 20, where JPEG compression mixes
    // neighbouring colours. Lossless formats have to match exactly, JPEG within 6.
    const QRgb left = back.pixel(5, 10), right = back.pixel(35, 10);
    const int tol = QFileInfo(file).suffix().startsWith(QLatin1String("jp")) ? 6 : 0;
    EXPECT_NEAR(qRed(left), 255, tol) << name;
    EXPECT_NEAR(qGreen(left), 255, tol) << name;
    EXPECT_NEAR(qBlue(left), 255, tol) << name;
    EXPECT_NEAR(qRed(right), 200, tol) << name;
    EXPECT_NEAR(qGreen(right), 0, tol) << name;
  }
  const std::string bmp = ReadWholeFile(dir.File("t.bmp"));
  // In a BMP file the bit depth is at byte 28; 24 means that no alpha channel was written.
  EXPECT_EQ(static_cast<unsigned char>(bmp[28]), 24u);  // 24 bits per pixel
  EXPECT_EQ(ReadWholeFile(dir.File("t")).substr(1, 3), "PNG");
  EXPECT_EQ(ReadWholeFile(dir.File("t.jpeg")).substr(0, 2), "\xFF\xD8");

  // The full picture of a transparent image is white there too.
  image->SetPicture(picture);
  // The zoomer flattens the picture when it takes it over, so views and saved files start from the
  // same opaque pixels.
  EXPECT_EQ(zoomer->GetFull().pixel(5, 5), qRgb(255, 255, 255));
}

TEST_F(ZoomFixture, ZoomersGiveBackTheChangeHandler) {
  TImage other(form.get());
  int calls = 0;
  // The zoomer hooks into this same callback. It has to keep the window's handler, call it on each
  // change and put it back when it is destroyed.
  other.OnPictureChange = [&] { ++calls; };
  {
    TImageZoomSet local;
    TImageZoomer* z = local.AddAuto(&other, 4, false);
    other.SetPicture(Pattern(10, 10));
    EXPECT_EQ(calls, 1);  // the window's own handler runs first
    EXPECT_EQ(z->GetFull().size(), QSize(10, 10));
    EXPECT_EQ(local.GetCount(), 1);
    EXPECT_EQ(local.GetItem(0), z);
    EXPECT_EQ(local.ZoomerOf(&other), z);
  }
  // The local set is gone by now. A second call shows that the window's own handler is back in
  // place and that nothing leads to the dead zoomer.
  other.SetPicture(Pattern(12, 10));
  EXPECT_EQ(calls, 2);

  // A zoomer made with a redraw event leaves zoomed views to its owner.
  TImageZoomSet manual;
  int redraws = 0;
  // A largest zoom below 1 would rule out even the whole picture, so 0.5 is raised to 1.
  TImageZoomer* z = manual.Add(&other, 0.5, [&](TImageZoomer*) { ++redraws; });
  EXPECT_EQ(z->MaxZoom, 1.0);
  z->MaxZoom = 4;
  // The full picture is handed over explicitly here. ShowView() then calls the redraw event once
  // and leaves it to the owner to draw the zoomed view.
  z->SetFull(Pattern(12, 10));
  z->Zoom = 2;
  z->ShowView();
  EXPECT_EQ(redraws, 1);
  EXPECT_NEAR(z->DisplayScale(), 2.0, 1e-12);
  double vx, vy;
  // The centre of the zoomed part falls in the middle of the view, and the view is as large as the
  // 12 x 10 picture, hence (6, 5) at any zoom.
  z->FullToView(z->CenterX, z->CenterY, vx, vy);
  EXPECT_EQ(vx, 6);
  EXPECT_EQ(vy, 5);
}

}  // namespace
