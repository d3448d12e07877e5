#include "MultiPlaneFormUnit.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoFormFit.h"

namespace {

class MultiPlaneFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    SetScreenPixelsPerInch(96);
  }
  void TearDown() override { SetScreenPixelsPerInch(0); }
};

TEST_F(MultiPlaneFormTest, Smoke) {
  TMultiPlaneForm form;
  form.show();
  QCoreApplication::processEvents();
  QStringList lines;
  AuditFormLayout(&form, QStringLiteral("design"), lines);
  for (const QString& l : lines) ADD_FAILURE() << l.toStdString();
  SaveScreenshot(&form, QStringLiteral("multiplane-smoke"));
  form.resize(ScalePx(1130), ScalePx(600));
  QCoreApplication::processEvents();
  lines.clear();
  AuditFormLayout(&form, QStringLiteral("min"), lines);
  for (const QString& l : lines) ADD_FAILURE() << l.toStdString();
  SaveScreenshot(&form, QStringLiteral("multiplane-smoke-min"));
}

}  // namespace
