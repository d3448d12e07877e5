/*
 * Takes snapshots of small forms, dialogs and hints built in code and checks the pictures and text
 * lines that result. A test constructs the driver on a folder, shows a window, hands it over and
 * then compares the PNG files on disk with the lines collected in Layout, whose first entry
 * describes the screen. Layout grows while the snapshots are taken, whereas layout.txt and
 * hints.txt are read after Finish. RunModal is tested on its own, because it has to picture and
 * cancel a dialog that is blocking its caller.
 */
#include "GuiSnapshotDriver.h"

#include <QDialog>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

// Pins the pixel density around each test, because the screen line is expected to read "96 PPI"
// whatever display the tests run on.
class GuiSnapshotDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override { SetScreenPixelsPerInch(96); }
  void TearDown() override { SetScreenPixelsPerInch(0); }

  // Two levels below the temporary folder, neither of which exists yet, so the driver has to
  // create the whole path and not just the last part.
  QString Folder() const { return QString::fromStdString(dir_.Path()) + QStringLiteral("/snap/deeper"); }
  bool Exists(const QString& file) const {
    return std::filesystem::exists((Folder() + QLatin1Char('/') + file).toStdString());
  }
  // A missing or unreadable picture gives a null QImage of size 0 x 0, so a comparison with a real
  // size fails instead of crashing.
  QSize PictureSize(const QString& file) const { return QImage(Folder() + QLatin1Char('/') + file).size(); }
  static QStringList StartingWith(const QStringList& lines, const QString& prefix) {
    QStringList out;
    for (const QString& l : lines)
      if (l.startsWith(prefix)) out << l;
    return out;
  }

  // gtest builds a new fixture object for each test, so pictures of one test cannot satisfy the
  // Exists checks of another.
  TTempDir dir_;
};

TEST_F(GuiSnapshotDriverTest, SafeFileNamesKeepOnlyLettersDigitsDashAndUnderscore) {
  EXPECT_EQ(SafeFileName(QStringLiteral("a b/c")), QStringLiteral("a_b_c"));
  // The dot is replaced as well, so an extension has to be added after the name was made safe, not
  // before.
  EXPECT_EQ(SafeFileName(QStringLiteral("Form-1_x.png")), QStringLiteral("Form-1_x_png"));
  // One underscore per character, not per byte: "ä" takes two bytes in UTF-8, and counting bytes
  // would give three underscores here.
  EXPECT_EQ(SafeFileName(QStringLiteral("ä:")), QStringLiteral("__"));
}

TEST_F(GuiSnapshotDriverTest, CreateMakesTheFolderAndFinishWritesBothLists) {
  TGuiSnapshotDriver driver(Folder());
  EXPECT_TRUE(driver.Folder.endsWith(QLatin1Char('/')));
  EXPECT_TRUE(std::filesystem::is_directory(Folder().toStdString()));
  EXPECT_EQ(driver.Timer->interval(), 700);
  EXPECT_FALSE(driver.Timer->isActive());
  const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
  ASSERT_FALSE(driver.Layout.isEmpty());
  EXPECT_EQ(driver.Layout.first(), QString::fromStdString(Format("Screen %dx%d, 96 PPI", screen.width(), screen.height())));

  QWidget form;
  form.setObjectName(QStringLiteral("HintForm"));
  form.setWindowTitle(QStringLiteral("Hints"));
  form.resize(300, 200);
  auto* edit = new QLineEdit(&form);
  edit->setObjectName(QStringLiteral("edValue"));
  SetControlHint(edit, QStringLiteral("first\nsecond"));
  // Has neither a name nor a hint, so the list must report it as missing and fall back to its
  // class, "<QLineEdit>".
  new QLineEdit(&form);
  form.show();
  driver.SnapshotForm(&form, QStringLiteral("HintForm"));
  driver.Finish();
  const QStringList layout = QString::fromStdString(ReadWholeFile(Folder().toStdString() + "/layout.txt")).split('\n');
  EXPECT_EQ(layout.first(), driver.Layout.first());
  const QStringList hints = QString::fromStdString(ReadWholeFile(Folder().toStdString() + "/hints.txt")).split('\n');
  // The lines below index up to hints[3]; the assertion ends the test before a short list is read
  // out of range.
  ASSERT_GE(hints.size(), 4);
  // The form's heading is preceded by an empty line, which is why its title is looked for at index
  // 1.
  EXPECT_EQ(hints[0], QString());
  EXPECT_EQ(hints[1], QStringLiteral("HintForm (Hints)"));
  EXPECT_TRUE(hints[2].startsWith(QStringLiteral("  hint     edValue"))) << hints[2].toStdString();
  // The line break inside the hint becomes " / ", which keeps a control on one line of the list.
  EXPECT_TRUE(hints[2].endsWith(QStringLiteral("first / second")));
  EXPECT_TRUE(hints[3].startsWith(QStringLiteral("  NO HINT  <QLineEdit>")));
}

TEST_F(GuiSnapshotDriverTest, FixedBorderDialogIsTakenInTheDesignSizeOnly) {
  TGuiSnapshotDriver driver(Folder());
  QDialog dialog;
  dialog.setObjectName(QStringLiteral("FixedDialog"));
  // A fixed size makes minimum and maximum equal, which marks the dialog as not sizeable; the
  // small picture is then left out.
  dialog.setFixedSize(300, 200);
  dialog.show();
  driver.SnapshotForm(&dialog, QStringLiteral("Fixed"));
  EXPECT_TRUE(Exists(QStringLiteral("Fixed_design.png")));
  EXPECT_EQ(PictureSize(QStringLiteral("Fixed_design.png")), QSize(300, 200));
  EXPECT_FALSE(Exists(QStringLiteral("Fixed_small.png")));
}

// A sizeable 600 x 400 window with a tab widget of two pages and two
// overlapping labels on a panel.
struct TSizeableForm {
  QWidget Form;
  QTabWidget* Tabs;
  TSizeableForm() {
    Form.setObjectName(QStringLiteral("SizeableForm"));
    Form.resize(600, 400);
    auto* panel = new QWidget(&Form);
    panel->setObjectName(QStringLiteral("Panel"));
    // The panel ends at y = 60, exactly where the tab widget begins (60 + 340 = 400), so these two
    // touch without overlapping.
    panel->setGeometry(0, 0, 600, 60);
    auto* a = new QLabel(QStringLiteral("A"), panel);
    a->setObjectName(QStringLiteral("lblA"));
    a->setGeometry(10, 10, 100, 20);
    auto* b = new QLabel(QStringLiteral("B"), panel);
    b->setObjectName(QStringLiteral("lblB"));
    // lblA covers x 10 to 110 and y 10 to 30, lblB x 50 to 150 and y 15 to 35, so they share an
    // area of 60 x 15.
    b->setGeometry(50, 15, 100, 20);
    Tabs = new QTabWidget(&Form);
    Tabs->setObjectName(QStringLiteral("Pages"));
    Tabs->setGeometry(0, 60, 600, 340);
    Tabs->addTab(new QWidget, QStringLiteral("One"));
    Tabs->addTab(new QWidget, QStringLiteral("Two"));
    Form.show();
  }
};

TEST_F(GuiSnapshotDriverTest, SizeableFormIsTakenPerPageInTheDesignAndTheSmallSize) {
  TGuiSnapshotDriver driver(Folder());
  TSizeableForm f;
  // Starts on the second page, so page 0 can be pictured only if the driver switches pages itself.
  f.Tabs->setCurrentIndex(1);
  driver.SnapshotForm(&f.Form, QStringLiteral("Sizeable"));
  for (const char* size : {"design", "small"})
    for (int k = 0; k < 2; ++k) {
      // The name joins the form's label, the size, the object name of the tab widget and the page
      // index, as in "Sizeable_small_Pages_1.png".
      const QString file = QStringLiteral("Sizeable_%1_Pages_%2.png").arg(QLatin1String(size)).arg(k);
      EXPECT_TRUE(Exists(file)) << file.toStdString();
      EXPECT_EQ(PictureSize(file), QLatin1String(size) == QLatin1String("design") ? QSize(600, 400) : QSize(800, 560));
    }
  // The prefix carries the size really used, and exactly one line may match. The overlap is given
  // with each label's own geometry, relative to the panel.
  const QStringList small = StartingWith(driver.Layout, QStringLiteral("Sizeable_small_Pages_1 [800x560]: "));
  ASSERT_EQ(small.size(), 1) << driver.Layout.join('\n').toStdString();
  EXPECT_TRUE(small[0].contains(QStringLiteral("OVERLAP Panel.lblA (10,10 100x20) x Panel.lblB (50,15 100x20)")));
  EXPECT_EQ(StartingWith(driver.Layout, QStringLiteral("Sizeable_design_Pages_0 [600x400]: OVERLAP")).size(), 1);
  // The size is put back after the small pictures, but the page is not: the form was on page 1 and
  // stays on page 0.
  EXPECT_EQ(f.Form.size(), QSize(600, 400));
  EXPECT_EQ(f.Tabs->currentIndex(), 0);
}

TEST_F(GuiSnapshotDriverTest, SmallSizeBelowTheMinimumLiftsItAndPutsItBack) {
  TGuiSnapshotDriver driver(Folder());
  QWidget form;
  // With this minimum Qt would refuse to shrink the form, so the driver has to lower it for the
  // small picture and restore it afterwards.
  form.setMinimumSize(1128, 700);
  form.resize(1128, 700);
  form.show();
  driver.SnapshotForm(&form, QStringLiteral("Big"));
  // 1128 x 0.72 is 812.16, cut to 812. The 600 x 400 form above came out at 800 x 560, so this
  // width shows the scaling at work.
  EXPECT_EQ(PictureSize(QStringLiteral("Big_small.png")), QSize(812, 560));  // 1128 x 0.72, 700 x 0.8
  EXPECT_EQ(form.minimumSize(), QSize(1128, 700));
  EXPECT_EQ(form.size(), QSize(1128, 700));
}

TEST_F(GuiSnapshotDriverTest, HintWindowRecordsItsSizeWidthLimitAndDisplayTime) {
  // The picture stays for a person to look at.
  const QString folder = QDir(TestOutputDir()).filePath(QStringLiteral("GuiSnapshotDriver"));
  TGuiSnapshotDriver driver(folder);
  QWidget form;
  form.resize(300, 200);
  auto* edit = new QLineEdit(&form);
  // 100 bytes in words, so that it wraps.
  SetControlHint(edit, QStringLiteral("The hint of an entry, long enough to wrap at the width of a hint window. ")
                           .repeated(2).left(100));
  form.show();
  driver.SnapshotHint(edit, QStringLiteral("edit hint"));
  // The screen line and the hint's line; Layout[1] below relies on this count.
  ASSERT_EQ(driver.Layout.size(), 2);
  const int maxWidth = std::min(WrappedHintWidth(), QGuiApplication::primaryScreen()->geometry().width());
  const QString expectedTail = QStringLiteral(" (max width %1, hide after 14000 ms)").arg(maxWidth);
  EXPECT_TRUE(driver.Layout[1].startsWith(QStringLiteral("edit hint: hint window "))) << driver.Layout[1].toStdString();
  EXPECT_TRUE(driver.Layout[1].endsWith(expectedTail)) << driver.Layout[1].toStdString();
  // The blank in "edit hint" became an underscore in the file name, while the Layout line keeps
  // the label as it was given.
  const QSize picture = QImage(folder + QStringLiteral("/edit_hint.png")).size();
  EXPECT_GT(picture.width(), 0);
  EXPECT_LE(picture.width(), maxWidth);  // the wrapped text and the window's margins
  EXPECT_TRUE(driver.Layout[1].contains(QStringLiteral("%1x%2").arg(picture.width()).arg(picture.height())));
  EXPECT_FALSE(WrappedHints() == nullptr);
}

TEST_F(GuiSnapshotDriverTest, RunModalCapturesAndCancelsTheDialogAndRecordsExceptions) {
  TGuiSnapshotDriver driver(Folder());
  // Neither Rejected (0) nor Accepted (1), so the check below also proves that exec came back.
  int result = -1;
  driver.RunModal(
      [&] {
        QDialog dialog;
        dialog.setObjectName(QStringLiteral("dlg Test"));
        dialog.resize(320, 240);
        // Blocks in an event loop of its own. Capture and cancel must come from the driver while
        // this call is still running, or the test would hang here.
        result = dialog.exec();
      },
      QStringLiteral("test dialog"));
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_FALSE(driver.Timer->isActive());
  EXPECT_FALSE(driver.Busy);
  EXPECT_TRUE(driver.Layout.contains(QStringLiteral("--- test dialog")));
  // The pictures are named after the dialog's object name, "dlg Test", and not after the label
  // passed to RunModal, which appears in the heading line.
  EXPECT_TRUE(Exists(QStringLiteral("dlg_Test_design.png")));
  EXPECT_TRUE(Exists(QStringLiteral("dlg_Test_small.png")));

  EXPECT_NO_THROW(driver.RunModal([] { throw std::runtime_error("no dialog today"); }, QStringLiteral("broken")));
  // An exception from the callback ends as a line under the heading. It does not reach the caller,
  // so a tour of several dialogs can go on.
  EXPECT_EQ(driver.Layout.mid(driver.Layout.size() - 2),
            (QStringList{QStringLiteral("--- broken"), QStringLiteral("broken: EXCEPTION no dialog today")}));
  // The timer has to be stopped on the exception path too, not just after a dialog was cancelled.
  EXPECT_FALSE(driver.Timer->isActive());
}

}  // namespace
