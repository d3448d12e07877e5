/*
 * Checks the form-fitting helpers on real widgets: text measuring, control paths, growing a window
 * by a ratio, spreading rows that collide, and an audit that lists layout faults as text lines. A
 * marker object attached to a window records its design size, its scale and whether fitting is
 * done, and the other calls take the scale from there. The installed handler, the environment
 * variable, the work area and the pixels per inch outlive a single test, so a test that sets one
 * puts it back at its end or in TearDown. Expected sizes are mostly exact pixels, and exact halves
 * round to the even neighbour.
 */
#include "OrvoFormFit.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollArea>
#include <QSplitter>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoImage.h"

namespace {

// Qt refuses to build a QWidget before an application object exists, so SetUp calls
// TestApplication() ahead of the test body. FontFit derives from this class and inherits that
// step.
class OrvoFormFitTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
};

// A single mark is dropped and a doubled one leaves one literal "&". Reading goes from left to
// right: in "&&&x" the first two give "&", the third marks the x and disappears, which leaves
// "&x". A mark at the very end has nothing to underline and is dropped too.
TEST_F(OrvoFormFitTest, StripAccelerators) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"&File", "File"}, {"Save &as...", "Save as..."}, {"a&&b", "a&b"}, {"&&&x", "&x"},
      {"x&", "x"},       {"&&", "&"},                   {"", ""},        {"no marks", "no marks"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripAccelerators(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

// The path is built from the control up through its parents and leaves the window out, so that it
// reads the same whatever the window is called. A widget without an object name appears as its
// class in angle brackets. Asked about the window itself, ControlPath falls back to the window's
// own name or class, so the result is not empty.
TEST_F(OrvoFormFitTest, ControlPathStopsBelowTheWindow) {
  QWidget form;
  form.setObjectName(QStringLiteral("FormMain"));
  auto* panel = new QWidget(&form);
  panel->setObjectName(QStringLiteral("pnlTop"));
  auto* anonymous = new QWidget(panel);
  auto* edit = new QLineEdit(anonymous);
  edit->setObjectName(QStringLiteral("edFocal"));
  EXPECT_EQ(ControlPath(edit), QStringLiteral("pnlTop.<QWidget>.edFocal"));
  EXPECT_EQ(ControlPath(panel), QStringLiteral("pnlTop"));
  EXPECT_EQ(ControlPath(&form), QStringLiteral("FormMain"));
  QLabel lone;
  EXPECT_EQ(ControlPath(&lone), QStringLiteral("<QLabel>"));
}

// The third argument is the width to wrap at; zero or a negative number means one unwrapped line.
// The text is measured as it stands, so callers that want the caption without its mark pass it
// through StripAccelerators first.
TEST_F(OrvoFormFitTest, TextSizeOnOneLineAndWrapped) {
  QLabel label;
  const QFontMetrics fm(label.font());
  const QString text = QStringLiteral("R&D text measured without accelerator processing");
  const QSize one = TextSize(&label, text, 0);
  EXPECT_NEAR(one.width(), fm.horizontalAdvance(text), 1);
  EXPECT_GT(one.width(), TextSize(&label, StripAccelerators(text), 0).width());  // "&" is a character here
  EXPECT_EQ(one.height(), fm.height());
  const QSize wrapped = TextSize(&label, text, 120);
  EXPECT_LE(wrapped.width(), 120);
  // Three lines of text take three line spacings less the leading, since nothing follows the last
  // line. The text therefore has to break into at least three lines at 120 px.
  EXPECT_GE(wrapped.height(), 3 * fm.lineSpacing() - fm.leading());
  EXPECT_EQ(TextSize(&label, text, -5), one);
  // The control's own font counts.
  QFont big = label.font();
  big.setPixelSize(40);
  label.setFont(big);
  EXPECT_GT(TextSize(&label, text, 0).height(), one.height());
}

TEST_F(OrvoFormFitTest, FormLayoutScaleReadsOnlyAFinishedMarker) {
  QWidget form;
  form.resize(400, 300);
  EXPECT_EQ(FormLayoutScale(&form), 1.0);
  EXPECT_EQ(FormLayoutScale(nullptr), 1.0);
  // With false the lookup only searches; with true it creates the marker on first use and
  // afterwards returns the same object. Creation records the widget's current size as the design
  // size, so it has to happen before any scaling.
  EXPECT_EQ(FindFontFitMarker(&form, false), nullptr);
  TFontFitMarker* marker = FindFontFitMarker(&form, true);
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(FindFontFitMarker(&form, true), marker);
  EXPECT_EQ(marker->objectName(), QStringLiteral("OrvoFontFitDone"));
  EXPECT_EQ(marker->DesignWidth, 400);
  EXPECT_EQ(marker->DesignHeight, 300);
  EXPECT_EQ(marker->Scale, 1.0);
  EXPECT_FALSE(marker->Done);
  marker->Scale = 1.25;
  EXPECT_EQ(FormLayoutScale(&form), 1.0);  // not done yet
  marker->Done = true;
  EXPECT_EQ(FormLayoutScale(&form), 1.25);
  // A zero, negative or NaN scale would collapse or corrupt every size multiplied by it, so
  // FormLayoutScale answers 1.0 even though the marker is flagged as done.
  for (double bad : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) {
    marker->Scale = bad;
    EXPECT_EQ(FormLayoutScale(&form), 1.0) << bad;
  }
  // A marker of a child widget is not the window's.
  auto* child = new QWidget(&form);
  // The window's own marker has to go first. What is left is a finished marker with scale 2 one
  // level down, which a search through all descendants would wrongly pick up.
  delete marker;
  auto* childMarker = FindFontFitMarker(child, true);
  childMarker->Done = true;
  childMarker->Scale = 2;
  EXPECT_EQ(FormLayoutScale(&form), 1.0);
}

// ---- Font fitting

// The handler installed from the environment; everything back afterwards.
class FontFit : public OrvoFormFitTest {
 protected:
  // All three settings are process-wide. Left in place, the handler would go on resizing windows
  // that later tests show, and their exact pixel checks would fail.
  void TearDown() override {
    UninstallFontFit();
    unsetenv("ORVO_FONT_FIT");
    SetFontFitWorkArea(QRect());
  }
  // InstallFontFit does not read the variable again while a handler is installed, so the old one
  // is removed first; otherwise a second call with another ratio would change nothing. A null
  // ratio unsets the variable, which is a different case from an empty string.
  void Install(const char* ratio) {
    UninstallFontFit();
    if (ratio)
      setenv("ORVO_FONT_FIT", ratio, 1);
    else
      unsetenv("ORVO_FONT_FIT");
    InstallFontFit();
  }
  // Fitting does not finish inside show(): part of it runs later from the event queue. An event
  // handled in one round may post another, so the queue is emptied three times before a test looks
  // at sizes.
  static void Settle() {
    for (int i = 0; i < 3; ++i) {
      QCoreApplication::sendPostedEvents();
      QCoreApplication::processEvents();
    }
  }
};

// The ratio and the handler are separate results: "1.02" is read as 1.02 but installs nothing,
// because fitting starts at 1.03. Surrounding blanks are accepted, while a word or a decimal comma
// gives 1.0.
TEST_F(FontFit, TheRatioComesFromTheEnvironmentWithAPoint) {
  const struct {
    const char* Text;  // null: unset
    double Ratio;
    bool Installed;
  } cases[] = {
      {nullptr, 1.0, false}, {"", 1.0, false},    {"1", 1.0, false},    {"1.02", 1.02, false},
      {"word", 1.0, false},  {"1,2", 1.0, false}, {"1.03", 1.03, true}, {" 1.25 ", 1.25, true},
  };
  for (const auto& c : cases) {
    Install(c.Text);
    EXPECT_EQ(FontFitRatio(), c.Ratio) << (c.Text ? c.Text : "unset");
    EXPECT_EQ(FontFitHandler() != nullptr, c.Installed) << (c.Text ? c.Text : "unset");
  }
  // Read once: a later change of the environment has no effect.
  Install("1.25");
  // No uninstall comes between the two calls here, unlike in Install(). The handler made for 1.25
  // must survive although the variable now holds a ratio that would install none.
  setenv("ORVO_FONT_FIT", "1", 1);
  InstallFontFit();
  EXPECT_NE(FontFitHandler(), nullptr);
}

TEST_F(FontFit, AWindowGrowsByTheRatioWithinTheWorkArea) {
  SetFontFitWorkArea(QRect(0, 0, 2000, 1500));
  QWidget form;
  form.resize(400, 280);
  auto* panel = new QWidget(&form);
  panel->setGeometry(0, 0, 400, 30);  // a top bar: 37.5 rounds to the even 38
  auto* edit = new QLineEdit(panel);
  edit->setGeometry(10, 5, 101, 21);
  // Covers the limits as well as the geometry: a width of 1 becomes 1.25 and stays 1, the minimum
  // height 10 becomes 12.5 and then 12, the maximum width 30 becomes 37.5 and then 38. If the
  // limits were not scaled, Qt would clamp the enlarged control to its old maximum.
  auto* thin = new QWidget(&form);
  thin->setGeometry(10, 40, 1, 50);
  thin->setMinimumSize(1, 10);
  thin->setMaximumWidth(30);
  auto* boxed = new QWidget(&form);
  boxed->setGeometry(200, 100, 100, 100);
  auto* inLayout = new QLabel(QStringLiteral("laid out"), boxed);
  (new QVBoxLayout(boxed))->addWidget(inLayout);
  // Qt would otherwise postpone the layout until the window is shown, and the geometry recorded on
  // the next line would not yet be the one the layout chooses.
  boxed->layout()->activate();
  const QRect laidOut = inLayout->geometry();

  EXPECT_EQ(ScaleFormLayout(&form, 1.25), 1.25);
  EXPECT_EQ(form.size(), QSize(500, 350));
  EXPECT_EQ(panel->geometry(), QRect(0, 0, 500, 38));
  EXPECT_EQ(edit->geometry(), QRect(12, 6, 126, 26));  // 12.5, 6.25, 126.25, 26.25
  EXPECT_EQ(thin->width(), 1);
  EXPECT_EQ(thin->minimumSize(), QSize(1, 12));  // 12.5 rounds to the even 12
  EXPECT_EQ(thin->maximumWidth(), 38);
  EXPECT_EQ(inLayout->geometry(), laidOut);  // its layout places it

  // On a work area 340 high the client height stops there (the offscreen
  // window has no frame).
  SetFontFitWorkArea(QRect(0, 0, 2000, 340));
  QWidget low;
  low.resize(400, 280);
  // The height would be 280 * 1.25 = 350 and is cut to 340, yet the returned scale remains 1.25:
  // the limit applies to the window and not to the ratio used for its contents.
  EXPECT_EQ(ScaleFormLayout(&low, 1.25), 1.25);
  EXPECT_EQ(low.size(), QSize(500, 340));

  // Nothing below 1.03, for a window of zero size, or without a number.
  QWidget same;
  same.resize(400, 280);
  for (double s : {1.0, 1.02, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(ScaleFormLayout(&same, s), 1.0) << s;
    EXPECT_EQ(same.size(), QSize(400, 280)) << s;
  }
  EXPECT_EQ(ScaleFormLayout(nullptr, 1.25), 1.0);
  // A huge ratio is bounded, an infinite one too.
  SetFontFitWorkArea(QRect(0, 0, 100000, 100000));
  // The child shows what the bound amounts to: 5 becomes 40 and 10 becomes 80, a factor of 8.
  // Without a bound these ratios would overflow the integer coordinates. The large work area keeps
  // the window limit out of the result.
  for (double s : {1e300, std::numeric_limits<double>::infinity()}) {
    QWidget huge;
    huge.resize(40, 30);
    auto* child = new QWidget(&huge);
    child->setGeometry(5, 5, 10, 10);
    EXPECT_EQ(ScaleFormLayout(&huge, s), kMaxFontFitScale) << s;
    EXPECT_EQ(child->geometry(), QRect(40, 40, 80, 80)) << s;
  }
}

TEST_F(FontFit, OverlappingRowsAreSpreadAndTheirContainerGrows) {
  QWidget form;
  form.resize(300, 300);
  auto* panel = new QWidget(&form);
  panel->setGeometry(0, 0, 300, 80);
  auto* first = new QLabel(QStringLiteral("first"), panel);
  first->setGeometry(10, 10, 100, 24);
  auto* second = new QLabel(QStringLiteral("second"), panel);
  second->setGeometry(20, 30, 100, 24);  // 4 px into the first
  auto* later = new QWidget(panel);
  later->setGeometry(10, 60, 50, 10);
  auto* sameRow = new QWidget(panel);
  sameRow->setGeometry(150, 15, 50, 24);  // no horizontal overlap
  // The first label ends at 10 + 24 = 34, so the second moves from 30 to 34, a shift of 4. The
  // return value tells whether anything was changed, and a second run has to find nothing to do.
  EXPECT_TRUE(SpreadRows(&form));
  EXPECT_EQ(first->y(), 10);
  EXPECT_EQ(second->y(), 34);
  // The second label now ends at 58 and would already clear this one at 60. It still moves by the
  // same 4 px, because what lies below a shifted row goes down with it and the spacing is kept.
  EXPECT_EQ(later->y(), 64);
  EXPECT_EQ(sameRow->y(), 15);
  EXPECT_EQ(panel->height(), 80);   // 74 + 2 still fits
  EXPECT_FALSE(SpreadRows(&form));  // nothing left to spread

  // A control whose top lies in the upper half of the one before it is on
  // the same row and stays.
  QWidget row;
  row.resize(300, 100);
  auto* a = new QWidget(&row);
  a->setGeometry(10, 10, 100, 30);
  auto* b = new QWidget(&row);
  b->setGeometry(50, 20, 100, 30);  // 20 < 10 + 30 / 2
  EXPECT_FALSE(SpreadRows(&row));
  EXPECT_EQ(b->y(), 20);

  // A word-wrapped label grows to its text; its panel grows with it.
  QWidget host;
  host.resize(300, 300);
  auto* box = new QWidget(&host);
  box->setGeometry(0, 0, 120, 30);
  auto* wrapped = new QLabel(QStringLiteral("a long text that needs several lines at this width"), box);
  wrapped->setWordWrap(true);
  wrapped->setGeometry(0, 0, 120, 20);
  EXPECT_TRUE(SpreadRows(&host));
  // The label gets the height of its wrapped text plus 2 px, and the panel ends another 2 px below
  // its lowest child. The text is measured here with the same font and width, so the check holds
  // for whatever font the machine supplies.
  const int need = TextSize(wrapped, wrapped->text(), 120).height() + 2;
  EXPECT_EQ(wrapped->height(), need);
  EXPECT_EQ(box->height(), need + 2);
}

// Fitting is started by showing the window, not by a call in the test. The marker keeps the width
// from before the scaling, 400, next to the scale that was applied.
TEST_F(FontFit, AProgramWindowIsFittedOnceAndAMessageBoxNever) {
  Install("1.25");
  SetFontFitWorkArea(QRect(0, 0, 2000, 1500));
  QWidget form;
  form.resize(400, 280);
  form.show();
  Settle();
  EXPECT_EQ(form.size(), QSize(500, 350));
  EXPECT_EQ(FormLayoutScale(&form), 1.25);
  ASSERT_NE(FindFontFitMarker(&form, false), nullptr);
  EXPECT_EQ(FindFontFitMarker(&form, false)->DesignWidth, 400);
  // Showing a window again must not scale it again. Without the finished marker the second show
  // would take 500 x 350 to 625 x 438.
  form.hide();
  form.show();
  Settle();
  EXPECT_EQ(form.size(), QSize(500, 350));

  QMessageBox box(QMessageBox::Information, QStringLiteral("Title"), QStringLiteral("Text"));
  box.show();
  Settle();
  EXPECT_EQ(FindFontFitMarker(&box, false), nullptr);
  EXPECT_EQ(FormLayoutScale(&box), 1.0);
  // The second pass finds no window once it is gone.
  auto* gone = new QWidget;
  gone->resize(100, 100);
  gone->show();
  delete gone;
  Settle();
}

TEST_F(FontFit, FlowPanelRowAndGrowLabelToText) {
  QWidget form;
  form.resize(400, 400);
  auto* panel = new QWidget(&form);
  panel->setGeometry(0, 0, 100, 10);
  auto* a = new QWidget(panel);
  a->resize(40, 20);
  auto* b = new QWidget(panel);
  b->resize(40, 10);
  auto* c = new QWidget(panel);
  c->resize(40, 30);
  // Margin 5 and gap 4: a starts at 5, b at 5 + 40 + 4 = 49 and ends at 89, within the limit of
  // 95. The third would start at 93 and end at 133, so it opens a new row at 5 + 20 + 4 = 29. The
  // panel height follows from the last row plus the margin.
  FlowPanelRow(panel, 5, 4);  // a b fit in 100 - 5; c wraps
  EXPECT_EQ(a->pos(), QPoint(5, 5));
  EXPECT_EQ(b->pos(), QPoint(49, 10));  // centred in the row of 20
  EXPECT_EQ(c->pos(), QPoint(5, 29));
  EXPECT_EQ(panel->height(), 29 + 30 + 5);

  auto* label = new QLabel(QStringLiteral("a long text that needs several lines at this width"), &form);
  label->setWordWrap(true);
  label->setGeometry(0, 100, 120, 20);
  auto* below = new QWidget(&form);
  below->setGeometry(0, 130, 50, 20);
  auto* above = new QWidget(&form);
  above->setGeometry(200, 90, 50, 20);
  // The result is the number of pixels gained, and the same amount moves what lies below the label
  // and enlarges the window. The widget at 130 starts under the old bottom edge of 120 and moves;
  // the one at 90 starts higher and stays. A second call gains 0, so repeated calls do not push
  // the controls further down.
  const int growth = TextSize(label, label->text(), 120).height() + 2 - 20;
  ASSERT_GT(growth, 0);
  EXPECT_EQ(GrowLabelToText(label), growth);
  EXPECT_EQ(label->height(), 20 + growth);
  EXPECT_EQ(below->y(), 130 + growth);
  EXPECT_EQ(above->y(), 90);
  EXPECT_EQ(form.height(), 400 + growth);
  EXPECT_EQ(GrowLabelToText(label), 0);
}

TEST_F(FontFit, FormPixelsCarryTheLayoutScale) {
  // Fixing the resolution takes the machine's screen out of the numbers, so the marker's scale is
  // the one factor left. The 0 at the end of the test withdraws the setting.
  SetScreenPixelsPerInch(96);
  QWidget form;
  EXPECT_EQ(FormDesignPx(&form, 10), 10);
  // Leaves a marker on the window without scaling anything, which the lookup below relies on since
  // it does not create one. Scale and flag are then set by hand.
  KeepFormDesignSize(&form);
  TFontFitMarker* marker = FindFontFitMarker(&form, false);
  ASSERT_NE(marker, nullptr);
  marker->Done = true;
  marker->Scale = 1.25;
  EXPECT_EQ(FormDesignPx(&form, 10), 12);  // 12.5 rounds to the even 12
  EXPECT_EQ(FormPx96(&form, 30), 38);
  SetScreenPixelsPerInch(0);
}

// ---- Layout audit

TEST_F(OrvoFormFitTest, TheAuditReportsWhatOverhangsOverlapsOrIsCut) {
  SetScreenPixelsPerInch(96);
  QWidget form;
  form.setObjectName(QStringLiteral("Form"));
  form.resize(400, 300);
  // Direct children of the window are not tested against each other.
  auto* p1 = new QWidget(&form);
  p1->setObjectName(QStringLiteral("p1"));
  p1->setGeometry(0, 0, 200, 150);
  auto* p2 = new QWidget(&form);
  p2->setObjectName(QStringLiteral("p2"));
  p2->setGeometry(100, 100, 200, 150);
  // The children are created before the window is shown, so that show() makes them visible along
  // with it; a child added to a visible window stays hidden until it is shown itself.
  auto child = [&](const char* name, QRect r) {
    auto* w = new QWidget(p1);
    w->setObjectName(QLatin1String(name));
    w->setGeometry(r);
    return w;
  };
  child("ok2", QRect(150, 10, 52, 10));   // 2 px over the right edge: tolerated
  child("out3", QRect(150, 30, 53, 10));  // 3 px: reported
  child("a", QRect(0, 60, 20, 20));
  child("b", QRect(18, 60, 20, 20));  // 2 px wide intersection: tolerated
  child("c", QRect(0, 100, 20, 20));
  child("d", QRect(17, 117, 20, 20));  // 3 x 3: reported
  // A splitter places its panes and handle itself. Nothing from inside it may turn up in the
  // report, though none of these widgets has been given a position here.
  auto* splitter = new QSplitter(p2);
  splitter->setGeometry(0, 0, 100, 100);
  splitter->addWidget(new QWidget);
  splitter->addWidget(new QWidget);
  form.show();
  QStringList lines;
  AuditFormLayout(&form, QStringLiteral("T"), lines);
  // The entire report is compared as one string, so an extra finding, a missing one or a changed
  // order fails as well. The overlap of p1 and p2, 100 x 50 px, is absent from it.
  EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(),
            "T: OUTSIDE p1.out3 (150,30 53x10) parent client 200x150\n"
            "T: OVERLAP p1.c (0,100 20x20) x p1.d (17,117 20x20)");

  // Check boxes need their caption without its mark + the style's box and
  // spacing (20 px here); one 3 px short is reported (quoting the caption
  // without the mark), 2 px short is tolerated.
  QWidget other;
  other.resize(300, 100);
  auto* panel = new QWidget(&other);
  panel->setGeometry(0, 0, 300, 100);
  auto* tight = new QCheckBox(QStringLiteral("&Tilt"), panel);
  tight->setObjectName(QStringLiteral("cbTilt"));
  const int need = TextSize(tight, QStringLiteral("Tilt"), 0).width() + 20;
  tight->setGeometry(0, 0, need - 3, 20);
  auto* fits = new QCheckBox(QStringLiteral("&Coma"), panel);
  // The 18 px stand against the 20 that box and spacing need, which puts this caption exactly at
  // the tolerated 2 px.
  fits->setGeometry(0, 20, TextSize(fits, QStringLiteral("Coma"), 0).width() + 18, 20);
  auto* label = new QLabel(QStringLiteral("a label whose text is far wider than its room"), panel);
  label->setObjectName(QStringLiteral("lbl"));
  label->setGeometry(0, 40, 50, 20);
  other.show();
  lines.clear();
  AuditFormLayout(&other, QStringLiteral("T"), lines);
  // A label has no box beside its text, so the bare text width is what it needs, with no allowance
  // added.
  const int labelNeed = TextSize(label, label->text(), 0).width();
  EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(),
            "T: TEXT CUT <QWidget>.cbTilt (needs " + std::to_string(need) + " px, width " + std::to_string(need - 3) +
                "): \"Tilt\"\n" + "T: TEXT CUT <QWidget>.lbl (one line needs " + std::to_string(labelNeed) +
                " px, width 50): \"a label whose text is far wider than its room\"");
  SetScreenPixelsPerInch(0);
}

TEST_F(OrvoFormFitTest, TheAuditFindsStretchedPicturesAndTextsCutByALayoutOrAScrollAreasSide) {
  SetScreenPixelsPerInch(96);
  QWidget form;
  form.setObjectName(QStringLiteral("Form"));
  form.resize(600, 400);
  auto* panel = new QWidget(&form);
  panel->setObjectName(QStringLiteral("panel"));
  panel->setGeometry(0, 0, 600, 200);
  // A 300 x 200 picture: stretched into 150 x 150 it is distorted; kept in
  // proportion, or filling a box of its own aspect, it is not.
  QImage picture(300, 200, QImage::Format_RGB32);
  picture.fill(Qt::gray);
  // Builds one case per call, with stretching on each time, so that the shape of the box and the
  // proportional flag alone decide whether the picture is distorted.
  auto image = [&](const char* name, QRect r, bool proportional) {
    auto* i = new TImage(panel);
    i->setObjectName(QLatin1String(name));
    i->setGeometry(r);
    i->SetStretch(true);
    i->SetProportional(proportional);
    i->SetPicture(picture);
  };
  image("stretched", QRect(0, 0, 150, 150), false);
  image("kept", QRect(160, 0, 150, 150), true);
  // 151 / 100 is 1.51 against the picture's 1.5. A difference of one rounded pixel must not count
  // as distortion.
  image("ownAspect", QRect(320, 0, 151, 100), false);
  // A label that a layout squeezes below its text.
  auto* row = new QWidget(panel);
  row->setGeometry(0, 160, 120, 30);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* squeezed = new QLabel(QStringLiteral("a caption the layout cannot fit"), row);
  squeezed->setObjectName(QStringLiteral("squeezed"));
  // The explicit minimum lets the layout press the label below the width its text asks for, into
  // the 120 px of the row.
  squeezed->setMinimumWidth(1);
  layout->addWidget(squeezed);
  // A form page in a scroll area narrower than the page: the label at its
  // side shows only in part.
  auto* area = new QScrollArea(&form);
  area->setObjectName(QStringLiteral("area"));
  area->setGeometry(0, 200, 300, 150);
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("page"));
  page->resize(500, 100);
  auto* side = new QLabel(QStringLiteral("at the side"), page);
  side->setObjectName(QStringLiteral("side"));
  side->adjustSize();
  area->setWidget(page);
  form.show();
  // The viewport receives its final width only when the pending layout events have run. The label
  // is placed relative to that width, so the events come first.
  QCoreApplication::processEvents();
  // Half of the label lies beyond the right edge of the viewport. It is still inside its 500 px
  // page, so comparing it with its parent alone would find nothing.
  side->move(area->viewport()->width() - side->width() / 2, 10);

  QStringList lines;
  AuditFormLayout(&form, QStringLiteral("T"), lines);
  const int need = TextSize(squeezed, squeezed->text(), 0).width();
  const int shown = area->viewport()->width() - side->x();
  EXPECT_EQ(lines.join(QLatin1Char('\n')).toStdString(),
            "T: DISTORTED panel.stretched (picture 300x200 drawn as 150x150)\n"
            "T: TEXT CUT panel.<QWidget>.squeezed (one line needs " + std::to_string(need) + " px, width " +
                std::to_string(squeezed->contentsRect().width()) + "): \"a caption the layout cannot fit\"\n"
            "T: TEXT CUT area.qt_scrollarea_viewport.page.side by the side of area (" + std::to_string(shown) +
                " of " + std::to_string(side->width()) + " px shown)");
  SetScreenPixelsPerInch(0);
}

}  // namespace
