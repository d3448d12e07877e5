/*
 * Checks the GUI layout helpers on real Qt widgets: pixel scaling, wrapped hints, the flow layout,
 * label and grid fitting, the report of input hints, and the stacking of splitters. Most tests
 * build a small widget tree, call a helper and compare the resulting geometry or text with numbers
 * worked out by hand or measured with the same font. Three pieces of state are shared by the whole
 * process: the pixels per inch, the application font and the installed hint wrapper. Tests that
 * need exact pixels fix the resolution first, and whoever changes the font or installs the wrapper
 * undoes it at the end.
 */
#include "GuiLayout.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QRegularExpression>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <tuple>

#include "GuiTestSupport.h"
#include "OrvoCocoaFix.h"
#include "OrvoFormFit.h"

namespace {

class GuiLayoutTest : public ::testing::Test {
 protected:
  // Qt needs the application object before the first widget or font is created.
  void SetUp() override { TestApplication(); }
  // Zero drops the fixed resolution, so a value set by one test does not leak into the next, even
  // when an assertion ended the test early.
  void TearDown() override { SetScreenPixelsPerInch(0); }
};

TEST_F(GuiLayoutTest, ScalePxRoundsHalvesAwayFromZero) {
  struct {
    int ppi, n, want;
  } cases[] = {
      {96, 10, 10}, {96, -7, -7}, {144, 10, 15}, {72, 1, 1},   // 0.75 rounds up
      {72, -1, -1}, {120, 2, 3},                               // 2.5 goes away from zero, not to even
      {120, -2, -3}, {144, 0, 0}, {192, 440, 880},
  };
  for (const auto& c : cases) {
    SetScreenPixelsPerInch(c.ppi);
    EXPECT_EQ(ScreenPixelsPerInch(), c.ppi);
    // The scale is ppi / 96: at 120 ppi, 2 becomes 2.5 and then 3, and -2 becomes -3.
    EXPECT_EQ(ScalePx(c.n), c.want) << c.ppi << " ppi, " << c.n;
  }
  SetScreenPixelsPerInch(144);
  // The hint width is 440 design pixels, scaled like the rest: 440 * 1.5 = 660.
  EXPECT_EQ(WrappedHintWidth(), 660);
  SetScreenPixelsPerInch(0);
  // With the override gone the resolution is again a positive number, not the 0 that was passed
  // in.
  EXPECT_GT(ScreenPixelsPerInch(), 0);
}

TEST_F(GuiLayoutTest, HintDisplayTimeAndWidth) {
  SetScreenPixelsPerInch(96);
  THintWrapper wrapper;
  struct {
    QString text;
    int before, want;
  } cases[] = {
      {QString(100, QLatin1Char('x')), 0, 14000},
      {QString(50, QChar(0xE9)), 0, 14000},  // 50 characters, 100 bytes of UTF-8
      {QString(866, QLatin1Char('x')), 0, 59960},
      {QString(867, QLatin1Char('x')), 0, 60000},
      {QString(5000, QLatin1Char('x')), 0, 60000},
      {QString(10, QLatin1Char('x')), 70000, 70000},
      {QString(), 0, 8000},
  };
  // The time is 8000 ms plus 60 ms per character, at most 60000: 866 characters give 59960, and
  // 867 would give 60020 and are capped. It counts characters, not encoded bytes. A longer time
  // that is already set, such as 70000, is kept.
  for (const auto& c : cases) {
    QString text = c.text;
    bool canShow = true;
    THintInfo info;
    info.HideTimeout = c.before;
    wrapper.ShowHint(text, canShow, info);
    EXPECT_EQ(info.HideTimeout, c.want) << c.text.size();
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(canShow);
    // A screen narrower than the hint width limits the hint to the screen.
    EXPECT_EQ(info.HintMaxWidth, std::min(440, QGuiApplication::primaryScreen()->geometry().width()));
  }
}

TEST_F(GuiLayoutTest, WrapHintTextKeepsWordsAndWidth) {
  const QFont font = QToolTip::font();
  const QFontMetrics fm(font);
  const QString text =
      QStringLiteral("Flat fields: evenly lit aperture (flat panel, sky), the same focus position, camera "
                     "orientation and filter as the images.\nSecond paragraph stays on its own line.");
  const QString wrapped = WrapHintText(text, font, 200);
  const QStringList lines = wrapped.split(QLatin1Char('\n'));
  EXPECT_GT(lines.size(), 3);
  for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), 200) << line.toStdString();
  // The text's own line break stays one.
  const qsizetype second = lines.indexOf(QRegularExpression(QStringLiteral("Second.*")));
  ASSERT_GT(second, 0);
  EXPECT_TRUE(lines[second - 1].endsWith(QStringLiteral("images.")));
  QString rejoined = wrapped;
  rejoined.replace(QLatin1Char('\n'), QLatin1Char(' '));
  QString flat = text;
  flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // simplified() folds runs of white space into one space, so this compares the words and their
  // order, wherever the lines were broken.
  EXPECT_EQ(rejoined.simplified(), flat.simplified());
  EXPECT_EQ(WrapHintText(QStringLiteral("short"), font, 200), QStringLiteral("short"));
}

TEST_F(GuiLayoutTest, ToolTipEventsShowWrappedHintsAndRespectTheSwitch) {
  SetScreenPixelsPerInch(96);
  InstallWrappedHints();
  THintWrapper* first = WrappedHints();
  ASSERT_NE(first, nullptr);
  // Installing twice keeps the first wrapper, so callers need not check whether one exists.
  InstallWrappedHints();
  EXPECT_EQ(WrappedHints(), first);

  QWidget form;
  form.resize(300, 200);
  auto* edit = new QLineEdit(&form);
  edit->setGeometry(10, 10, 100, 24);
  const QString longHint = QString(QStringLiteral("word ")).repeated(120).trimmed();
  SetControlHint(edit, longHint);
  EXPECT_TRUE(ControlShowsHint(edit));
  form.show();

  QHelpEvent help(QEvent::ToolTip, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
  // sendEvent delivers at once, without an event loop or a real mouse, so the tip can be checked
  // right after it.
  QApplication::sendEvent(edit, &help);
  ASSERT_TRUE(QToolTip::isVisible());
  const QStringList lines = QToolTip::text().split(QLatin1Char('\n'));
  EXPECT_GT(lines.size(), 1);
  const QFontMetrics fm(QToolTip::font());
  for (const QString& line : lines) EXPECT_LE(fm.horizontalAdvance(line), 440);
  QToolTip::hideText();
  // QToolTip hides with a short delay. Without this wait the old tip could still be on screen and
  // spoil the last visibility check.
  ASSERT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));

  SetControlHint(edit, QString());
  EXPECT_FALSE(ControlShowsHint(edit));
  // The tool tip text is now non-empty, yet the switch that the empty hint turned off stays off;
  // the wrapper has to go by the switch and not by the text.
  edit->setToolTip(QStringLiteral("set behind the helper's back"));
  EXPECT_FALSE(ControlShowsHint(edit));  // the switch says no hint
  QHelpEvent again(QEvent::ToolTip, QPoint(5, 5), edit->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(edit, &again);
  EXPECT_FALSE(QToolTip::isVisible());

  SetControlHint(nullptr, QStringLiteral("ignored"));
  UninstallWrappedHints();
  EXPECT_EQ(WrappedHints(), nullptr);
}

// Widgets of a fixed size under one parent, for the flow layout.
struct TFlowFixture {
  QWidget parent;
  QWidget* Make(int w, int h) {
    auto* c = new QWidget(&parent);
    // Starts far from any expected place, so a control that the flow left alone can be told by its
    // 999. The parent is never shown, which makes isVisible() false for every child; the flow
    // still places them and leaves out only those hidden explicitly.
    c->setGeometry(999, 999, w, h);
    return c;
  }
};

TEST_F(GuiLayoutTest, FlowKeepsGroupsTogetherAcrossRows) {
  TFlowFixture f;
  // In the calls below nullptr separates groups. The numbers after the list are left, top, row
  // width, group gap, row gap and the gap between controls; the result is the bottom of the last
  // row.
  QWidget *a = f.Make(50, 20), *b = f.Make(50, 20), *c = f.Make(50, 20), *d = f.Make(50, 20);
  // Group A B is 110 wide; with group gap 32 the second group would end at 252.
  const int bottom = FlowControls({a, b, nullptr, c, d}, 5, 7, 200, 32, 8, 10);
  EXPECT_EQ(a->geometry(), QRect(5, 7, 50, 20));
  EXPECT_EQ(b->geometry(), QRect(65, 7, 50, 20));
  // The second group does not fit in 200, so both its controls move down together: 7 + 20 + 8 =
  // 35.
  EXPECT_EQ(c->geometry(), QRect(5, 35, 50, 20));
  EXPECT_EQ(d->geometry(), QRect(65, 35, 50, 20));
  EXPECT_EQ(bottom, 55);

  // Wide enough: one row, the group gap between the groups.
  FlowControls({a, b, nullptr, c, d}, 0, 0, 1000, 32, 8, 10);
  // 110 for the first group plus the group gap of 32.
  EXPECT_EQ(c->geometry().topLeft(), QPoint(142, 0));
  EXPECT_EQ(d->geometry().topLeft(), QPoint(202, 0));

  // A group wider than the row stays whole on a row of its own.
  QWidget* wide = f.Make(300, 20);
  EXPECT_EQ(FlowControls({wide}, 0, 0, 200, 32, 8, 10), 20);
  EXPECT_EQ(wide->geometry(), QRect(0, 0, 300, 20));
  FlowControls({a, nullptr, wide, nullptr, b}, 0, 0, 200, 32, 8, 10);
  EXPECT_EQ(a->geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(wide->geometry().topLeft(), QPoint(0, 28));
  EXPECT_EQ(b->geometry().topLeft(), QPoint(0, 56));
}

TEST_F(GuiLayoutTest, FlowBreaks) {
  TFlowFixture f;
  QWidget *a = f.Make(40, 20), *b = f.Make(40, 20), *c = f.Make(40, 20);
  // One marker can stand in a list several times; it is recognised as a break and not placed as a
  // control.
  QWidget* br = FlowBreak();
  ASSERT_NE(br, nullptr);
  // A leading break has no effect; two breaks act as one; a trailing break nothing.
  EXPECT_EQ(FlowControls({br, a, nullptr, b, br, br, c, br}, 0, 0, 1000, 10, 5, 0), 45);
  EXPECT_EQ(a->geometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(b->geometry().topLeft(), QPoint(50, 0));
  // One row of 20 and one gap of 5, although two breaks stand before c. The bottom of 45 shows
  // that the trailing break opened no further row.
  EXPECT_EQ(c->geometry().topLeft(), QPoint(0, 25));
  // A break inside a run ends the group too.
  FlowControls({a, b, br, c}, 0, 0, 1000, 10, 5, 2);
  // 40 plus the control gap of 2: a and b are still one group, and the break sends only c to the
  // next row.
  EXPECT_EQ(b->geometry().topLeft(), QPoint(42, 0));
  EXPECT_EQ(c->geometry().topLeft(), QPoint(0, 25));
  // A break before the first visible group, after an invisible one, has no effect either.
  QWidget* hidden = f.Make(40, 20);
  hidden->hide();
  FlowControls({hidden, br, a}, 0, 0, 1000, 10, 5, 2);
  EXPECT_EQ(a->geometry().topLeft(), QPoint(0, 0));
}

TEST_F(GuiLayoutTest, FlowSkipsInvisibleControlsAndCentresRows) {
  TFlowFixture f;
  QWidget *label = f.Make(60, 17), *edit = f.Make(80, 24), *gone = f.Make(70, 30), *b = f.Make(30, 17);
  QWidget *g1 = f.Make(10, 90), *g2 = f.Make(10, 90);
  gone->hide();
  g1->hide();
  g2->hide();
  const int bottom = FlowControls({label, gone, edit, nullptr, g1, g2, nullptr, b}, 0, 0, 1000, 20, 5, 4);
  EXPECT_EQ(label->geometry(), QRect(0, 3, 60, 17));  // (24 - 17) / 2
  EXPECT_EQ(edit->geometry(), QRect(64, 0, 80, 24));  // the hidden control takes no space
  EXPECT_EQ(gone->geometry(), QRect(999, 999, 70, 30));
  EXPECT_EQ(g1->geometry().topLeft(), QPoint(999, 999));
  EXPECT_EQ(b->geometry(), QRect(164, 3, 30, 17));  // the invisible group takes no gap
  // The row height comes from the visible controls alone; the hidden heights of 30 and 90 do not
  // count.
  EXPECT_EQ(bottom, 24);
  // With nothing to place, the result is the top that was passed in, so a caller can stack the
  // next block there.
  EXPECT_EQ(FlowControls({}, 3, 11, 100, 1, 1, 1), 11);
  EXPECT_EQ(FlowControls({g1, nullptr, g2}, 3, 11, 100, 1, 1, 1), 11);
}

TEST_F(GuiLayoutTest, FitWrappedLabelCapsHeightAndMovesTextToHint) {
  QWidget form;
  auto* label = new QLabel(&form);
  label->setText(QString(QStringLiteral("This caption needs several lines at this width. ")).repeated(8));
  const int natural = WrappedTextHeight(label, label->text(), 150);
  ASSERT_GT(natural, 60);

  // The last two arguments are the minimum and maximum height, with 0 for no limit. The result is
  // the label's bottom edge: top, text height and 2 pixels of slack.
  EXPECT_EQ(FitWrappedLabel(label, 4, 10, 150, 0, 0), 10 + natural + 2);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_EQ(label->geometry(), QRect(4, 10, 150, natural + 2));
  EXPECT_TRUE(label->toolTip().isEmpty());

  // The text needs more than 60 pixels but gets 40, so the full caption also becomes the hint and
  // stays readable.
  EXPECT_EQ(FitWrappedLabel(label, 4, 10, 150, 0, 40), 50);
  EXPECT_EQ(label->height(), 40);
  EXPECT_EQ(label->toolTip(), label->text());
  EXPECT_TRUE(ControlShowsHint(label));

  // Clears the hint of the capped case, so the check at the end shows that a text that fits sets
  // none.
  label->setToolTip(QString());
  label->setText(QStringLiteral("x"));
  EXPECT_EQ(FitWrappedLabel(label, 0, 0, 3, 30, 0), 30);  // raised to the minimum
  EXPECT_EQ(label->width(), 10);                            // never below 10 px
  EXPECT_TRUE(label->toolTip().isEmpty());
}

TEST_F(GuiLayoutTest, GridColumnsFitAndWidenToText) {
  QTableWidget grid(3, 3);
  grid.resize(400, 200);
  grid.show();
  // Read after show(), when headers and scroll bars have taken their share of the grid's width.
  const int client = grid.viewport()->width();
  grid.setColumnWidth(0, 100);
  grid.setColumnWidth(2, 80);
  FitGridColumn(&grid, 1, 20);
  // The column gets what the others leave, 100 + 80 here, less 2 pixels.
  EXPECT_EQ(grid.columnWidth(1), client - 180 - 2);
  grid.setColumnWidth(0, client);
  // Columns 0 and 2 now need more than the whole width, so nothing is left and the minimum of 33
  // applies.
  FitGridColumn(&grid, 1, 33);  // the others fill the grid already
  EXPECT_EQ(grid.columnWidth(1), 33);
  FitGridColumn(&grid, 3, 10);  // out of range: unchanged
  FitGridColumn(&grid, -1, 10);
  EXPECT_EQ(grid.columnWidth(1), 33);
  FitGridColumn(nullptr, 0, 10);

  SetScreenPixelsPerInch(96);
  const QFontMetrics fm(grid.font());
  // A visible header counts as text, and QTableWidget labels columns with their numbers by
  // default, so it is hidden to get a truly empty column.
  grid.horizontalHeader()->hide();
  EXPECT_EQ(GridTextWidth(&grid, 0), 0);  // no text at all
  grid.setItem(1, 0, new QTableWidgetItem(QStringLiteral("a longer cell text")));
  grid.setItem(2, 0, new QTableWidgetItem(QStringLiteral("short")));
  // The widest cell decides, plus a margin of 12 at 96 ppi.
  EXPECT_EQ(GridTextWidth(&grid, 0), fm.horizontalAdvance(QStringLiteral("a longer cell text")) + 12);
  EXPECT_EQ(GridTextWidth(&grid, 5), 0);
  EXPECT_EQ(GridTextWidth(nullptr, 0), 0);

  grid.setColumnWidth(0, 5);
  grid.setColumnWidth(2, 500);
  grid.setItem(0, 2, new QTableWidgetItem(QStringLiteral("x")));
  WidenGridColumnsToText(&grid, 30);
  EXPECT_EQ(grid.columnWidth(0), 30);   // limited to the maximum
  EXPECT_EQ(grid.columnWidth(2), 500);  // never narrowed
  // Zero means no maximum, so the column grows from 30 to its full text width.
  WidenGridColumnsToText(&grid, 0);
  EXPECT_EQ(grid.columnWidth(0), fm.horizontalAdvance(QStringLiteral("a longer cell text")) + 12);
}

TEST_F(GuiLayoutTest, GridTextWidthMeasuresTheFirst200Rows) {
  SetScreenPixelsPerInch(96);
  QTableWidget grid(500, 1);
  const QFontMetrics fm(grid.font());
  const QString wide = QString(40, QLatin1Char('W'));
  grid.horizontalHeader()->hide();
  grid.setItem(0, 0, new QTableWidgetItem(QStringLiteral("ab")));
  grid.setItem(300, 0, new QTableWidgetItem(wide));
  // Rows 0 to 199 are measured; the wide text in row 300 lies beyond them, the one put into row
  // 199 below is the last that counts.
  EXPECT_EQ(GridTextWidth(&grid, 0), fm.horizontalAdvance(QStringLiteral("ab")) + 12);
  grid.setItem(199, 0, new QTableWidgetItem(wide));
  EXPECT_EQ(GridTextWidth(&grid, 0), fm.horizontalAdvance(wide) + 12);
  // A visible header is the fixed first row: its caption counts, row 199 no longer does.
  grid.horizontalHeader()->show();
  grid.setHorizontalHeaderItem(0, new QTableWidgetItem(QStringLiteral("Caption")));
  // The caption is measured in the header's own font, which can differ from that of the cells; the
  // wider of the two wins before the margin is added.
  EXPECT_EQ(GridTextWidth(&grid, 0),
            std::max(fm.horizontalAdvance(QStringLiteral("ab")),
                     QFontMetrics(grid.horizontalHeader()->font()).horizontalAdvance(QStringLiteral("Caption"))) +
                12);
}

TEST_F(GuiLayoutTest, InputControlsAndHintReport) {
  QWidget form;
  form.setObjectName(QStringLiteral("FormTest"));
  form.setWindowTitle(QStringLiteral("Test window"));
  auto* panel = new QWidget(&form);
  panel->setObjectName(QStringLiteral("pnlInput"));
  auto* edit = new QLineEdit(panel);
  edit->setObjectName(QStringLiteral("edFocal"));
  SetControlHint(edit, QStringLiteral("Focal length\nin mm"));
  auto* combo = new QComboBox(&form);
  combo->setEditable(true);  // its inner line edit is no control of its own
  auto* spin = new QDoubleSpinBox(panel);
  spin->setObjectName(QStringLiteral("seStep"));
  spin->setToolTip(QStringLiteral("set directly"));
  auto* memo = new QPlainTextEdit(&form);
  memo->setObjectName(QStringLiteral("mmLog"));
  SetControlHint(memo, QStringLiteral("not an input"));

  QSpinBox intSpin;
  QLabel label;
  EXPECT_TRUE(IsInputControl(edit));
  EXPECT_TRUE(IsInputControl(combo));
  EXPECT_TRUE(IsInputControl(spin));
  EXPECT_TRUE(IsInputControl(&intSpin));
  EXPECT_FALSE(IsInputControl(memo));
  EXPECT_FALSE(IsInputControl(&label));

  QStringList lines;
  lines << QStringLiteral("before");
  ListInputHints(&form, lines);
  // The existing line is kept and four are added: the form and its three inputs. The memo has a
  // hint but is no input, so it is missing.
  ASSERT_EQ(lines.size(), 5);
  EXPECT_EQ(lines[1], QStringLiteral("FormTest (Test window)"));
  // Status padded to 8 characters, path to 40, then the hint. The blank before the hint is there
  // even when the hint is empty.
  auto line = [](const char* status, const char* path, const char* hint) {
    return QStringLiteral("  ") + QString::fromLatin1(status).leftJustified(8) + QLatin1Char(' ') +
           QString::fromLatin1(path).leftJustified(40) + QLatin1Char(' ') + QString::fromLatin1(hint);
  };
  // The path names the parents below the form, and a line break in the hint turns into " / " so
  // that each control keeps to one line.
  EXPECT_EQ(lines[2], line("hint", "pnlInput.edFocal", "Focal length / in mm"));
  EXPECT_EQ(lines[3], line("hint", "pnlInput.seStep", "set directly"));
  // A control without a name is listed by its class. It comes last because the panel was created
  // before it and is walked with all its children first.
  EXPECT_EQ(lines[4], line("NO HINT", "<QComboBox>", ""));
}

TEST_F(GuiLayoutTest, ComboDropDownsWidenOnActivation) {
  SetScreenPixelsPerInch(96);
  InstallWrappedHints();
  QWidget form;
  auto* panel = new QWidget(&form);
  auto* combo = new QComboBox(panel);
  combo->addItems({QStringLiteral("a"), QStringLiteral("a rather long drop-down entry"), QStringLiteral("mid")});
  combo->resize(60, 24);
  // The widest entry decides, not the current one, plus 24 pixels for the rest of the list.
  const int want = TextSize(combo, QStringLiteral("a rather long drop-down entry"), 0).width() + 24;
  QEvent activate(QEvent::WindowActivate);
  // The event goes to the window while the combo sits inside a panel, so the wrapper has to search
  // the whole tree below the activated window.
  QApplication::sendEvent(&form, &activate);
  EXPECT_EQ(combo->view()->minimumWidth(), want);
  UninstallWrappedHints();
}

TEST_F(GuiLayoutTest, SplittersGoToTheBackInTheirOrder) {
  QWidget form;
  auto* a = new QWidget(&form);
  auto* s1 = new QSplitter(&form);
  auto* b = new QWidget(&form);
  auto* s2 = new QSplitter(&form);
  auto* inner = new QWidget(b);
  auto* s3 = new QSplitter(b);
  // children() runs from the back of the stack to the front, so the order of this list is the
  // stacking order.
  auto widgetsOf = [](QWidget* w) {
    std::vector<QWidget*> out;
    for (QObject* o : w->children())
      if (o->isWidgetType()) out.push_back(static_cast<QWidget*>(o));
    return out;
  };
  OrvoSplittersToBack(&form);
  // Both groups keep their own order. Since lower() puts a widget at the very back, lowering s1
  // and then s2 would end as s2, s1.
  EXPECT_EQ(widgetsOf(&form), (std::vector<QWidget*>{s1, s2, a, b}));
  EXPECT_EQ(widgetsOf(b), (std::vector<QWidget*>{s3, inner}));
  OrvoSplittersToBack(nullptr);
  OrvoMinimizeForm(nullptr);
}

TEST_F(GuiLayoutTest, TheDesignPixelsGrowWithTheApplicationFont) {
  SetScreenPixelsPerInch(96);
  const QFont design = QApplication::font();
  // The scales below are relative to this size, so the test stops here, before changing anything,
  // if the application starts with another font.
  ASSERT_DOUBLE_EQ(design.pointSizeF(), kDesignFontPoints);
  EXPECT_EQ(TextScale(), 1.0);
  EXPECT_EQ(ScalePx(100), 100);
  QFont font = design;
  // 11.25 / 9 = 1.25 and 13.5 / 9 = 1.5, while 8 / 9 would shrink the layout and is held at 1.
  for (const auto& [points, scale, px] : {std::tuple{11.25, 1.25, 125}, {13.5, 1.5, 150}, {8.0, 1.0, 100}}) {
    font.setPointSizeF(points);
    QApplication::setFont(font);
    EXPECT_DOUBLE_EQ(TextScale(), scale) << points;
    EXPECT_EQ(ScalePx(100), px) << points;  // a smaller font keeps the design
  }
  SetScreenPixelsPerInch(144);
  font.setPointSizeF(11.25);
  QApplication::setFont(font);
  EXPECT_EQ(ScalePx(100), 188);  // 100 x 1.5 x 1.25 = 187.5, halves away from zero
  // The font belongs to the whole application and TearDown resets only the resolution, so it has
  // to be put back here.
  QApplication::setFont(design);
  SetScreenPixelsPerInch(0);
}

}  // namespace
