#include "OrvoFormFit.h"

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <limits>

#include "GuiTestSupport.h"

namespace {

class OrvoFormFitTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
};

TEST_F(OrvoFormFitTest, StripAccelerators) {
  struct {
    const char *in, *out;
  } cases[] = {
      {"&File", "File"}, {"Save &as...", "Save as..."}, {"a&&b", "a&b"}, {"&&&x", "&x"},
      {"x&", "x"},       {"&&", "&"},                   {"", ""},        {"no marks", "no marks"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripAccelerators(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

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
  for (double bad : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN()}) {
    marker->Scale = bad;
    EXPECT_EQ(FormLayoutScale(&form), 1.0) << bad;
  }
  // A marker of a child widget is not the window's.
  auto* child = new QWidget(&form);
  delete marker;
  auto* childMarker = FindFontFitMarker(child, true);
  childMarker->Done = true;
  childMarker->Scale = 2;
  EXPECT_EQ(FormLayoutScale(&form), 1.0);
}

}  // namespace
