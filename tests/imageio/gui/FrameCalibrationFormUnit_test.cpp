/*
 * Drives the frame calibration dialog and the check box that opens it, using real widgets and no
 * user. Some tests build a TFrameCalibrationForm and feed it through ShowSettings; others let
 * ShowFrameCalibrationDialog or a click on the box open it modally, and then a timer armed
 * beforehand with WhenDialogOpens presses the buttons. TDialogAnswers supplies the replies to file
 * dialogs and records those dialogs and the messages shown. The calibration settings are global
 * state shared by the tests, so the fixture initialises them again before and after each one.
 */
#include "FrameCalibrationFormUnit.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "FitsSimple.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoDialogs.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "TestSupport.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QStringList Items(const QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

// Fills only the dark and flat lists, in the given order. Flat dark and bias stay empty unless a
// test sets them itself.
TFrameCalibrationSettings Settings(bool enabled, std::vector<std::string> darks, std::vector<std::string> flats = {}) {
  TFrameCalibrationSettings s;
  s.Enabled = enabled;
  s.Files[cfkDark] = std::move(darks);
  s.Files[cfkFlat] = std::move(flats);
  return s;
}

// Every test has its own configuration folder and fresh calibration state.
class FrameCalibrationFormTest : public ::testing::Test {
 protected:
  // The application must exist before any widget or timer is made. The folder override precedes
  // FrameCalibrationInit, so initialisation already runs against the test's own folder. The fixed
  // 96 pixels per inch keeps the geometry independent of the machine's screen.
  void SetUp() override {
    TestApplication();
    ASSERT_FALSE(CalibrationTestEnvironment()) << "a RODDIER_TEST_ variable keeps the settings file unwritten";
    OrvoSetConfigDirOverride(config.Path());
    FrameCalibrationInit();
    SetScreenPixelsPerInch(96);
  }
  // The watches go first, so one that never fired cannot act on a later test's dialog. The folder
  // override is lifted last, which keeps FrameCalibrationInit away from the user's own
  // configuration.
  void TearDown() override {
    watchers_.clear();
    SetScreenPixelsPerInch(0);
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  // Runs Act on the dialog once it is up modally (then Act closes it). The
  // watch ends with the test.
  void WhenDialogOpens(std::function<void(TFrameCalibrationForm*)> act, int* opened = nullptr) {
    // Arm the watch before the call that opens the dialog: that call returns only after the dialog
    // has closed, and the timer fires from the event loop running in between.
    watchers_.push_back(std::make_unique<QTimer>());
    QTimer* timer = watchers_.back().get();
    timer->setInterval(5);
    // Everything is captured by value because this function has returned by the time the timer
    // fires. The counter behind opened must therefore outlive the watch.
    QObject::connect(timer, &QTimer::timeout, [timer, act, opened] {
      auto* form = qobject_cast<TFrameCalibrationForm*>(QApplication::activeModalWidget());
      // No modal window, or one of another type, gives null here, and the timer simply tries again
      // 5 ms later.
      if (!form) return;
      // Stopped before act runs, as act may open a file dialog or otherwise process events, and
      // another tick would then run it a second time on the same form.
      timer->stop();
      if (opened) ++*opened;
      act(form);
    });
    timer->start();
  }

  // For tests that arm a second watch while the first has not fired; with both alive, either could
  // grab the next dialog.
  void StopWatching() { watchers_.clear(); }

  // The timers have no Qt parent, so this list owns them. A fired one stays here, stopped, until
  // the list is cleared.
  std::vector<std::unique_ptr<QTimer>> watchers_;
  TTempDir config;
};

TEST_F(FrameCalibrationFormTest, CaptionsHintsAndFilter) {
  TFrameCalibrationForm form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Calibration frames (dark / flat)"));
  EXPECT_EQ(form.Titles[cfkDark]->text(), QStringLiteral("Dark files:"));
  EXPECT_EQ(form.Titles[cfkFlatDark]->text(), QStringLiteral("Flat dark files:"));
  EXPECT_EQ(form.Titles[cfkBias]->text(), QStringLiteral("Bias (offset) files:"));
  EXPECT_TRUE(form.Titles[cfkFlat]->font().bold());
  EXPECT_TRUE(form.lbIntro->text().startsWith(QStringLiteral("Each image loaded in a window with \"Photometric calibration\" ticked")));
  EXPECT_TRUE(form.Lists[cfkFlat]->toolTip().startsWith(QStringLiteral("Flat fields: evenly lit aperture")));
  EXPECT_TRUE(form.Lists[cfkBias]->toolTip().endsWith(QStringLiteral("Without a dark the bias removes the offset.")));
  EXPECT_TRUE(ControlShowsHint(form.AddButtons[cfkDark]));
  EXPECT_FALSE(ControlShowsHint(form.RemoveButtons[cfkDark]));
  EXPECT_FALSE(ControlShowsHint(form.ClearButtons[cfkDark]));
  EXPECT_TRUE(form.btCheck->toolTip().startsWith(QStringLiteral("Reads and combines")));
  // The expected text goes through the same helper as the dialog's filter, so this line alone
  // would not notice a helper that adds no upper-case patterns. The literal check that follows
  // does.
  EXPECT_EQ(form.dlgOpen->Filter,
            Q(CaseInsensitiveFilter("Calibration frames|*.fit;*.fits;*.fts;*.png;*.tif;*.tiff|FITS|*.fit;*.fits;*.fts|"
                                    "PNG|*.png|TIFF|*.tif;*.tiff|All files|*.*")));
  EXPECT_TRUE(form.dlgOpen->Filter.contains(QStringLiteral("*.fits;*.FITS")));
  EXPECT_TRUE(form.btOK->isDefault());
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds) {
    EXPECT_EQ(form.KindOf(form.AddButtons[kind]), kind);
    EXPECT_EQ(form.KindOf(form.RemoveButtons[kind]), kind);
    EXPECT_EQ(form.KindOf(form.ClearButtons[kind]), kind);
  }
  // A button outside the four rows, or null, has to throw rather than fall back to some kind,
  // which would change the wrong list.
  EXPECT_THROW(form.KindOf(form.btOK), EOrvoError);
  EXPECT_THROW(form.KindOf(nullptr), EOrvoError);
}

TEST_F(FrameCalibrationFormTest, AddKeepsDialogOrderWithoutDuplicates) {
  TTempDir dir;  // the dialogs open only in folders that exist
  const std::string root = dir.Path();
  // Both x and X are created because a later step expects paths differing only in case to be two
  // files. The names are appended directly to root, so dir.Path() has to end in a separator.
  for (const char* folder : {"frames/night2", "x", "X"}) std::filesystem::create_directories(root + folder);
  auto At = [&](const char* path) { return Q(root + path); };
  TDialogAnswers answers;
  TFrameCalibrationForm form;
  form.ShowSettings(Settings(true, {root + "frames/d1.fits", root + "frames/night2/d2.fits"}));
  form.mmSummary->setPlainText(QStringLiteral("old summary"));
  // Of the three picks d2 is already listed and is skipped. The other two are appended as picked,
  // d4 before d3, which shows that nothing is sorted: 2 + 2 = 4 entries.
  answers.AnswerFiles({At("x/d4.fits"), At("frames/night2/d2.fits"), At("x/d3.fits")});
  form.AddButtons[cfkDark]->click();
  EXPECT_EQ(Items(form.Lists[cfkDark]), (QStringList{At("frames/d1.fits"), At("frames/night2/d2.fits"),
                                                    At("x/d4.fits"), At("x/d3.fits")}));
  // The summary described the old list, so a change to the list clears it.
  EXPECT_TRUE(form.mmSummary->toPlainText().isEmpty());
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Add dark files"));
  // The start folder comes from the last entry listed before the click, d2.fits in frames/night2;
  // the first entry would have given frames.
  EXPECT_EQ(answers.FileDialogs[0].InitialDir, At("frames/night2/"));
  EXPECT_EQ(answers.FileDialogs[0].Kind, TFileDialogKind::fdOpen);
  EXPECT_TRUE(form.dlgOpen->AllowMultiSelect);
  EXPECT_TRUE(form.dlgOpen->FileMustExist);

  // The same path once more changes nothing; letter case makes another file.
  answers.AnswerFiles({At("x/d3.fits"), At("X/d3.fits")});
  form.AddButtons[cfkDark]->click();
  // Four entries plus X/d3.fits make five; x/d3.fits was already there.
  EXPECT_EQ(form.Lists[cfkDark]->count(), 5);
  EXPECT_EQ(answers.FileDialogs[1].InitialDir, At("x/"));

  // A cancelled dialog changes nothing; an empty list keeps the last folder.
  form.mmSummary->setPlainText(QStringLiteral("kept"));
  answers.CancelFileDialog();
  form.AddButtons[cfkFlatDark]->click();
  EXPECT_EQ(form.Lists[cfkFlatDark]->count(), 0);
  EXPECT_EQ(form.mmSummary->toPlainText(), QStringLiteral("kept"));
  EXPECT_EQ(answers.FileDialogs[2].Title, QStringLiteral("Add flat dark files"));
  EXPECT_EQ(answers.FileDialogs[2].InitialDir, At("x/"));  // as the dark list left it
  // The answer has no folder part, which sets up the next bias dialog: its list then has an entry
  // but no folder to start from.
  answers.AnswerFiles({QStringLiteral("b.fits")});
  form.AddButtons[cfkBias]->click();
  EXPECT_EQ(answers.FileDialogs[3].Title, QStringLiteral("Add bias (offset) files"));
  answers.AnswerFiles({QStringLiteral("b2.fits")});
  form.AddButtons[cfkBias]->click();
  // A bare name has no folder: the dialog opens where calibration frames were
  // last chosen.
  EXPECT_EQ(answers.FileDialogs[4].InitialDir, At("x"));

  const TFrameCalibrationSettings s = form.CurrentSettings();
  EXPECT_TRUE(s.Enabled);  // handed back as shown
  EXPECT_EQ(s.Files[cfkDark].size(), 5u);
  // Index 2 is the first file added after the two that ShowSettings put in.
  EXPECT_EQ(s.Files[cfkDark][2], root + "x/d4.fits");
  EXPECT_EQ(s.Files[cfkBias], (std::vector<std::string>{"b.fits", "b2.fits"}));
  EXPECT_TRUE(s.Files[cfkFlat].empty());
}

TEST_F(FrameCalibrationFormTest, RemoveDeletesEverySelectedEntryAndClearEmpties) {
  TFrameCalibrationForm form;
  form.ShowSettings(Settings(false, {"a", "b", "c", "d", "e"}, {"f1", "f2"}));
  QListWidget* list = form.Lists[cfkDark];
  // Rows 0, 2 and 3 are a, c and d. The gap and the neighbouring pair matter: deleting by
  // ascending row without allowing for the shift would hit the wrong entries, while the right
  // result is b and e.
  for (int i : {0, 2, 3}) list->item(i)->setSelected(true);
  form.mmSummary->setPlainText(QStringLiteral("x"));
  form.RemoveButtons[cfkDark]->click();
  EXPECT_EQ(Items(list), (QStringList{QStringLiteral("b"), QStringLiteral("e")}));
  EXPECT_TRUE(form.mmSummary->toPlainText().isEmpty());
  // Remove without a selection must leave the list alone, not fall back to the current row.
  form.RemoveButtons[cfkDark]->click();  // nothing selected
  EXPECT_EQ(list->count(), 2);
  form.mmSummary->setPlainText(QStringLiteral("x"));
  // Clear empties its own list only; the two remaining darks are checked below.
  form.ClearButtons[cfkFlat]->click();
  EXPECT_EQ(form.Lists[cfkFlat]->count(), 0);
  EXPECT_EQ(list->count(), 2);
  EXPECT_TRUE(form.mmSummary->toPlainText().isEmpty());
  EXPECT_FALSE(form.CurrentSettings().Enabled);

  form.ShowSettings(Settings(true, {"z"}));  // replaces, does not append
  EXPECT_EQ(Items(list), QStringList{QStringLiteral("z")});
}

TEST_F(FrameCalibrationFormTest, CheckFramesShowsTheDescriptionOrTheError) {
  TFrameCalibrationForm form;
  form.ShowSettings(Settings(false, {}));
  // Calls the handler directly with the button as sender; the second case goes through a real
  // click and so covers the connection too.
  form.CheckClick(form.btCheck);
  EXPECT_EQ(form.mmSummary->toPlainText(),
            QStringLiteral("No dark, flat or bias file selected - the images are loaded unchanged."));
  // Enabled is false, yet the missing file is still reported: the check works from the lists,
  // whether or not calibration is switched on.
  form.ShowSettings(Settings(false, {config.File("missing.fits")}));
  form.btCheck->click();
  EXPECT_TRUE(form.mmSummary->toPlainText().startsWith(QStringLiteral("ERROR: "))) << form.mmSummary->toPlainText().toStdString();
  // Checked after the failing run, since an error path that skipped restoring the cursor would
  // leave the whole application looking busy.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);  // the busy cursor is gone again
}

// Geometry of every control, for the layout checks.
void ExpectNoOverlapAndInside(const TFrameCalibrationForm& form) {
  std::vector<QWidget*> children;
  // Looks at direct children only and leaves out those that are windows of their own, as their
  // geometry is not relative to the form.
  for (QObject* o : form.children())
    if (o->isWidgetType() && !static_cast<QWidget*>(o)->isWindow()) children.push_back(static_cast<QWidget*>(o));
  // One intro label, five controls for each of four kinds (title, list, three buttons), then the
  // check button, the summary, OK and Cancel: 1 + 20 + 4 = 25. A control added to the form needs
  // this count changed; on a mismatch the function returns before any geometry is compared.
  ASSERT_EQ(children.size(), 1u + 4 * 5 + 4);
  for (size_t i = 0; i < children.size(); ++i) {
    const QRect a = children[i]->geometry();
    EXPECT_TRUE(form.rect().contains(a)) << children[i]->objectName().toStdString();
    // Starting at i + 1 visits each pair once and never compares a control with itself.
    for (size_t j = i + 1; j < children.size(); ++j)
      EXPECT_FALSE(a.intersects(children[j]->geometry()))
          << children[i]->objectName().toStdString() << " x " << children[j]->objectName().toStdString();
  }
  // The intro label holds its whole text.
  EXPECT_GE(form.lbIntro->height(), WrappedTextHeight(form.lbIntro, form.lbIntro->text(), form.lbIntro->width()));
  // Buttons hold their captions.
  for (QPushButton* b : form.findChildren<QPushButton*>())
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->objectName().toStdString();
}

TEST_F(FrameCalibrationFormTest, ListsGrowWithTheWindowUpToTheirMaximum) {
  for (int ppi : {96, 144}) {
    // The scale is set before the form is built, so the form takes its sizes from it. The second
    // pass catches lengths that were not passed through ScalePx.
    SetScreenPixelsPerInch(ppi);
    TFrameCalibrationForm form;
    form.show();  // a hidden window gets its resize events only when shown
    // L0 is the smallest list height, at scale one 3 * 26 + 2 * 4 = 86.
    const int BH = ScalePx(26), L0 = 3 * BH + 2 * ScalePx(4);
    EXPECT_EQ(form.size(), QSize(ScalePx(700), ScalePx(760)));
    EXPECT_EQ(form.minimumWidth(), ScalePx(560));
    const int minHeight = form.minimumHeight();
    EXPECT_GE(minHeight, ScalePx(400));

    // At the minimum height everything elastic is at its lower limit together: the lists at L0 and
    // the summary at 60 scaled pixels.
    form.resize(ScalePx(700), minHeight);
    for (TCalibrationFrameKind kind : kCalibrationFrameKinds) EXPECT_EQ(form.Lists[kind]->height(), L0) << ppi;
    EXPECT_EQ(form.mmSummary->height(), ScalePx(60));
    // QRect::bottom() is y + height - 1, hence the + 1 before the gap of 6 is added.
    EXPECT_EQ(form.mmSummary->geometry().bottom() + 1 + ScalePx(6), form.btOK->y());
    ExpectNoOverlapAndInside(form);

    // A little more height must put the lists strictly between their limits, at scale one above 86
    // and below 120, which shows that they grow gradually instead of jumping to the maximum.
    form.resize(ScalePx(900), minHeight + ScalePx(40));
    const int taller = form.Lists[cfkDark]->height();
    EXPECT_GT(taller, L0);
    EXPECT_LT(taller, ScalePx(120));
    ExpectNoOverlapAndInside(form);

    form.resize(ScalePx(700), ScalePx(1400));
    for (TCalibrationFrameKind kind : kCalibrationFrameKinds) EXPECT_EQ(form.Lists[kind]->height(), ScalePx(120));
    EXPECT_EQ(form.mmSummary->geometry().bottom() + 1 + ScalePx(6), form.btOK->y());  // the memo takes the rest
    EXPECT_GT(form.mmSummary->height(), ScalePx(200));
    // QRect::right() is also one less than the true edge, so the + 1 gives the button's right
    // border, 12 scaled pixels from the form's.
    EXPECT_EQ(form.btCancel->geometry().right() + 1, form.width() - ScalePx(12));
    EXPECT_EQ(form.btCheck->y(), form.mmSummary->y());
    ExpectNoOverlapAndInside(form);
  }
}

TEST_F(FrameCalibrationFormTest, Screenshot) {
  TFrameCalibrationForm form;
  // These paths serve as list text only; no step here checks or reads the frames.
  form.ShowSettings(Settings(true, {"/data/2024-05-01/dark_300s_001.fits", "/data/2024-05-01/dark_300s_002.fits",
                                    "/data/2024-05-01/dark_300s_003.fits"},
                             {"/data/2024-05-01/flat_R_001.fits", "/data/2024-05-01/flat_R_002.fits"}));
  // Added straight to the widget, because Settings takes only darks and flats.
  form.Lists[cfkBias]->addItem(QStringLiteral("/data/bias/bias_0001.fits"));
  form.mmSummary->setPlainText(QStringLiteral("Master frames 2072 x 1411 px.\nDark: 3 files, median, EXPTIME 300 s\n"
                                              "Flat: 2 files, mean, each flat normalised by its median\n"));
  form.show();
  // The tightest layout is checked and captured first, then the normal size; the overlap check
  // runs after each resize.
  form.resize(form.width(), form.minimumHeight());
  ExpectNoOverlapAndInside(form);
  EXPECT_FALSE(SaveScreenshot(&form, QStringLiteral("FrameCalibrationForm_min")).isEmpty());
  form.resize(ScalePx(700), ScalePx(760));
  ExpectNoOverlapAndInside(form);
  const QString path = SaveScreenshot(&form, QStringLiteral("FrameCalibrationForm"));
  EXPECT_FALSE(path.isEmpty());
  std::printf("screenshot: %s\n", path.toStdString().c_str());
}

TEST_F(FrameCalibrationFormTest, OkSavesOnlyAChangedList) {
  TDialogAnswers answers;
  const std::string file = FrameCalibrationSettingsFile();
  SetFrameCalibration(Settings(true, {"/d/a.fits", "/d/b.fits"}));
  // Removes any file left from setting up the state, so that its existence later can only come
  // from the dialog.
  std::remove(file.c_str());

  // Starts as true so that the false expected below must have been written by the dialog call.
  bool changed = true;
  WhenDialogOpens([](TFrameCalibrationForm* f) {
    EXPECT_EQ(f->Lists[cfkDark]->count(), 2);
    f->btOK->click();
  });
  EXPECT_TRUE(ShowFrameCalibrationDialog(changed));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(QFileInfo::exists(Q(file)));  // nothing written

  // The same paths in another order are a change.
  WhenDialogOpens([](TFrameCalibrationForm* f) {
    // Taking out a and adding it at the end turns a, b into b, a: same files and same count, so
    // only a comparison that respects order sees the change.
    f->Lists[cfkDark]->item(0)->setSelected(true);
    f->RemoveButtons[cfkDark]->click();
    f->Lists[cfkDark]->addItem(QStringLiteral("/d/a.fits"));
    f->btOK->click();
  });
  EXPECT_TRUE(ShowFrameCalibrationDialog(changed));
  EXPECT_TRUE(changed);
  const TFrameCalibrationSettings now = GetFrameCalibration();
  EXPECT_TRUE(now.Enabled);
  EXPECT_EQ(now.Files[cfkDark], (std::vector<std::string>{"/d/b.fits", "/d/a.fits"}));
  const std::string ini = ReadWholeFile(file);
  // The keys are numbered from 1 in list order, which is how the new order reaches the file.
  EXPECT_NE(ini.find("Dark1=/d/b.fits"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Dark2=/d/a.fits"), std::string::npos) << ini;

  // Cancel changes nothing.
  WhenDialogOpens([](TFrameCalibrationForm* f) {
    f->ClearButtons[cfkDark]->click();
    f->btCancel->click();
  });
  // Preset to true again, to show that a cancelled dialog also writes the flag. The cleared list
  // is dropped with the form, so the stored settings keep both darks.
  changed = true;
  EXPECT_FALSE(ShowFrameCalibrationDialog(changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(GetFrameCalibration().Files[cfkDark].size(), 2u);
  EXPECT_TRUE(answers.Messages.empty());
}

TEST_F(FrameCalibrationFormTest, FailedSaveIsShownAndTheSettingsStay) {
  TDialogAnswers answers;
  // The line break in the name is what makes the save fail. The answer is queued now because the
  // file dialog opens later, from inside the watch.
  answers.AnswerFiles({QStringLiteral("/d/with\nbreak.fits")});
  WhenDialogOpens([](TFrameCalibrationForm* f) {
    f->AddButtons[cfkFlat]->click();
    f->btOK->click();
  });
  bool changed = false;
  // A failed save still counts as accepted and changed: the user gets one warning, and the new
  // list stays in force in memory.
  EXPECT_TRUE(ShowFrameCalibrationDialog(changed));
  EXPECT_TRUE(changed);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Frame calibration"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(answers.Messages[0].Buttons, static_cast<TMsgDlgButtons>(mbOK));
  EXPECT_TRUE(answers.Messages[0].Text.startsWith(QStringLiteral("The settings could not be saved: ")));
  EXPECT_EQ(GetFrameCalibration().Files[cfkFlat], std::vector<std::string>{"/d/with\nbreak.fits"});
}

// Wires a check box to CalibrationCheckBoxClicked the way a window would and records what each
// toggle answers. As the tests show, true means the user's change took effect; false means the
// program made the change or the tick was refused.
class CalibrationCheckBoxTest : public FrameCalibrationFormTest {
 protected:
  void SetUp() override {
    FrameCalibrationFormTest::SetUp();
    window = std::make_unique<QWidget>();
    box = new QCheckBox(window.get());
    // Runs for changes by the program as well as by the user. If the handler itself unticks the
    // box, this lambda is entered again, and the inner answer is recorded before the outer one.
    QObject::connect(box, &QCheckBox::toggled, [this] { clicks.push_back(CalibrationCheckBoxClicked(box)); });
  }
  void TearDown() override {
    // Deletes the box along with its parent window while the base fixture's state is still up; the
    // box pointer must not be used after this.
    window.reset();
    FrameCalibrationFormTest::TearDown();
  }
  std::unique_ptr<QWidget> window;
  // Owned by window through Qt's parent link, so never deleted directly.
  QCheckBox* box = nullptr;
  std::vector<bool> clicks;
};

TEST_F(CalibrationCheckBoxTest, InitSetsCaptionHintAndState) {
  InitCalibrationCheckBox(box);
  EXPECT_EQ(box->text(), QStringLiteral("Photometric calibration"));
  EXPECT_TRUE(box->toolTip().startsWith(QStringLiteral("Dark / flat calibration of the loaded images.")));
  EXPECT_TRUE(box->toolTip().endsWith(QStringLiteral("(never calibrated twice).")));
  EXPECT_FALSE(box->isChecked());
  // The box was already unticked, so setting its state toggled nothing.
  EXPECT_TRUE(clicks.empty());

  TFrameCalibrationSettings s = Settings(true, {});
  s.Files[cfkFlatDark] = {"fd.fits"};  // flat darks alone make nothing available
  SetFrameCalibration(s);
  InitCalibrationCheckBox(box);
  EXPECT_FALSE(box->isChecked());
  // A usable file with the switch off leaves the box unticked, just as the switch without a usable
  // file did above. Only both together tick it.
  SetFrameCalibration(Settings(false, {"d.fits"}));
  InitCalibrationCheckBox(box);
  EXPECT_FALSE(box->isChecked());
  SetFrameCalibration(Settings(true, {"d.fits"}));
  InitCalibrationCheckBox(box);
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(clicks, std::vector<bool>{false});  // the change came from the program
}

TEST_F(CalibrationCheckBoxTest, SetNeverOpensTheDialog) {
  int opened = 0;
  // If the dialog did open, this watch would cancel it, so the test would fail on the count
  // instead of hanging.
  WhenDialogOpens([](TFrameCalibrationForm* f) { f->btCancel->click(); }, &opened);
  SetCalibrationCheckBox(box, true);
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(clicks, std::vector<bool>{false});
  SetCalibrationCheckBox(box, true);  // already so: fires nothing
  EXPECT_EQ(clicks.size(), 1u);
  SetCalibrationCheckBox(box, false);
  EXPECT_EQ(clicks, (std::vector<bool>{false, false}));
  // A null box is accepted and ignored.
  SetCalibrationCheckBox(nullptr, true);
  // Lets queued events run first, so a dialog opened with a delay would be counted too.
  QCoreApplication::processEvents();
  EXPECT_EQ(opened, 0);
}

TEST_F(CalibrationCheckBoxTest, TickingWithEmptyListsUnticksWithAMessage) {
  TDialogAnswers answers;
  WhenDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  // Returns only when the dialog is closed. The tick opens it, OK finds all lists empty, and the
  // box is unticked before click() comes back, so the state can be checked at once.
  box->click();
  EXPECT_FALSE(box->isChecked());
  // The user's tick answers false; the untick made by the dialog's outcome too.
  EXPECT_EQ(clicks, (std::vector<bool>{false, false}));
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Photometric calibration"));
  EXPECT_EQ(answers.Messages[0].Text,
            QStringLiteral("No dark, flat or bias file is selected - the images stay uncalibrated."));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtInformation);

  // Cancelling unticks silently.
  clicks.clear();
  WhenDialogOpens([](TFrameCalibrationForm* f) { f->btCancel->click(); });
  box->click();
  EXPECT_FALSE(box->isChecked());
  EXPECT_EQ(clicks, (std::vector<bool>{false, false}));
  // Still the one message from the first half, so cancelling added none.
  EXPECT_EQ(answers.Messages.size(), 1u);
}

TEST_F(CalibrationCheckBoxTest, TickingWithAFileChosenSwitchesOn) {
  TDialogAnswers answers;
  // The file is never created: choosing it and pressing OK need only its name, and a bias alone is
  // enough to make calibration available.
  answers.AnswerFiles({Q(config.File("bias.fits"))});
  WhenDialogOpens([](TFrameCalibrationForm* f) {
    f->AddButtons[cfkBias]->click();
    f->btOK->click();
  });
  box->click();
  EXPECT_TRUE(box->isChecked());
  EXPECT_EQ(clicks, std::vector<bool>{true});
  EXPECT_TRUE(FrameCalibrationAvailable());
  EXPECT_TRUE(answers.Messages.empty());
  // Unticking answers true at once, without the dialog.
  int opened = 0;
  // Armed only to detect a dialog that should not appear.
  WhenDialogOpens([](TFrameCalibrationForm* f) { f->btCancel->click(); }, &opened);
  box->click();
  EXPECT_EQ(clicks, (std::vector<bool>{true, true}));
  QCoreApplication::processEvents();
  EXPECT_EQ(opened, 0);
  // The cancelling watch never fired and is still running. Left alive, it could cancel the dialog
  // that the next watch is meant to accept.
  StopWatching();
  // A later tick with the file still chosen and OK: true without a message.
  WhenDialogOpens([](TFrameCalibrationForm* f) { f->btOK->click(); });
  // No file answer is queued this time; the bias entry comes from the settings stored by the first
  // OK.
  box->click();
  EXPECT_EQ(clicks.back(), true);
  EXPECT_TRUE(box->isChecked());
}

}  // namespace
