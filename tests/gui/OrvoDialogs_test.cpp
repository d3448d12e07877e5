/*
 * Tests the message and file dialogs along three ways to an answer: a scripted handler, batch mode
 * and real Qt dialogs. TDialogAnswers becomes the current handler while it exists; it hands out
 * answers queued beforehand and records each request for the checks. Batch mode answers without
 * asking the handler, and with neither in place a Qt dialog opens, which a timer has to operate.
 * The later tests follow the start folder of a file dialog, which rests on state shared by the
 * process, so they reset it before and after.
 */
#include "OrvoDialogs.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include "GuiTestSupport.h"
#include "TestSupport.h"

namespace {

class OrvoDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { TestApplication(); }
  // Batch mode and the sink are global. Left on, batch mode would keep the Qt dialogs of later
  // tests from opening, and the sink would still refer to a local variable of a finished test.
  void TearDown() override {
    SetDialogsBatchMode(false);
    SetBatchMessageSink({});
  }
};

TEST_F(OrvoDialogsTest, HandlerAnswersMessageBoxes) {
  TDialogAnswers answers;
  // Answers are queued before the call, because OrvoMessageDlg returns only once it has one.
  answers.AnswerMessage(mrYes);
  EXPECT_EQ(OrvoMessageDlg(QStringLiteral("Open set"), QStringLiteral("Replace?"), TMsgDlgType::mtConfirmation,
                           mbYes | mbNo),
            mrYes);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Open set"));
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("Replace?"));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(answers.Messages[0].Buttons, static_cast<TMsgDlgButtons>(mbYes | mbNo));
  {
    // Handlers nest: the newest one is current, and its destructor brings back the one before.
    // They must therefore go in reverse order, as scoped locals do.
    TDialogAnswers inner;
    EXPECT_EQ(CurrentDialogHandler(), &inner);
  }
  EXPECT_EQ(CurrentDialogHandler(), &answers);
}

TEST_F(OrvoDialogsTest, BatchModeShowsNothingAndAnswersSafely) {
  TDialogAnswers answers;  // must not be asked
  std::vector<QString> seen;
  SetBatchMessageSink([&](const TMessageRequest& r) { seen.push_back(r.Title + QStringLiteral(": ") + r.Text); });
  SetDialogsBatchMode(true);
  EXPECT_TRUE(DialogsBatchMode());
  // A given default wins, even over the cautious choice (Yes in the fifth row). Without one,
  // Cancel goes before No, No before Yes, and Abort before Retry; an empty button set still yields
  // OK, so the caller gets an answer in each case.
  struct {
    TMsgDlgButtons buttons;
    TModalResult defaultResult, want;
  } cases[] = {
      {mbOK, mrNone, mrOK},
      {mbYes | mbNo, mrNone, mrNo},
      {mbOK | mbCancel, mrNone, mrCancel},
      {mbYes | mbNo | mbCancel, mrNone, mrCancel},
      {mbYes | mbNo, mrYes, mrYes},
      {mbRetry | mbAbort, mrNone, mrAbort},
      {0, mrNone, mrOK},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OrvoMessageDlg(QStringLiteral("T"), QStringLiteral("x"), TMsgDlgType::mtError, c.buttons, nullptr,
                             c.defaultResult),
              c.want)
        << c.buttons;
  // Each silent answer still passes its text to the sink, so nothing is lost from a batch run.
  EXPECT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0], QStringLiteral("T: x"));

  // This queued answer must stay unused. In batch mode Execute reports a cancelled dialog and
  // leaves FileName as the caller set it.
  answers.AnswerFiles({QStringLiteral("/tmp/a.fits")});
  TFileDialog open;
  open.FileName = QStringLiteral("kept");
  EXPECT_FALSE(open.Execute());
  EXPECT_EQ(open.FileName, QStringLiteral("kept"));
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_TRUE(answers.FileDialogs.empty());
}

TEST_F(OrvoDialogsTest, FileDialogAnswersAndDefaultExtension) {
  TDialogAnswers answers;
  TFileDialog save(TFileDialogKind::fdSave);
  save.Title = QStringLiteral("Save picture");
  save.Filter = QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp");
  save.DefaultExt = QStringLiteral(".png");
  save.FileName = QStringLiteral("wavefront.png");
  save.InitialDir = QStringLiteral("/tmp");

  // Cancelling changes nothing in the dialog object, but the request is recorded all the same,
  // with the values that were about to be shown.
  answers.CancelFileDialog();
  EXPECT_FALSE(save.Execute());
  EXPECT_EQ(save.FileName, QStringLiteral("wavefront.png"));
  ASSERT_EQ(answers.FileDialogs.size(), 1u);
  EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Save picture"));
  EXPECT_EQ(answers.FileDialogs[0].InitialDir, QStringLiteral("/tmp"));
  EXPECT_EQ(answers.FileDialogs[0].FileName, QStringLiteral("wavefront.png"));
  // Filter indexes count from 1, so an untouched dialog starts on the first filter.
  EXPECT_EQ(answers.FileDialogs[0].FilterIndex, 1);

  // The name has no extension, so DefaultExt is added. It is ".png" even though filter 2 is the
  // BMP one: the chosen filter does not decide the extension.
  answers.AnswerFiles({QStringLiteral("/tmp/report")}, 2);
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName, QStringLiteral("/tmp/report.png"));
  EXPECT_EQ(save.FilterIndex, 2);
  // An extension that is already there stays, even one that no filter names. This answer gives no
  // filter index, so the 2 from the previous call remains.
  answers.AnswerFiles({QStringLiteral("/tmp/report.tiff")});
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName, QStringLiteral("/tmp/report.tiff"));
  EXPECT_EQ(save.FilterIndex, 2);  // kept

  TFileDialog open;
  open.AllowMultiSelect = true;
  answers.AnswerFiles({QStringLiteral("/b"), QStringLiteral("/a"), QStringLiteral("/c")});
  ASSERT_TRUE(open.Execute());
  // The files keep the order of the answer and are not sorted; FileName is the first of them.
  EXPECT_EQ(open.Files, (QStringList{QStringLiteral("/b"), QStringLiteral("/a"), QStringLiteral("/c")}));
  EXPECT_EQ(open.FileName, QStringLiteral("/b"));
  answers.AnswerFiles({});  // confirming nothing is no choice
  EXPECT_FALSE(open.Execute());
  // The failed call left the three files of the previous choice in place.
  EXPECT_EQ(open.Files.size(), 3);
}

TEST_F(OrvoDialogsTest, QtNameFilters) {
  // The text alternates between labels and masks. A label that already shows its mask in brackets
  // is taken over as it is.
  EXPECT_EQ(QtNameFilters(QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp|JPEG (*.jpg)|*.jpg")),
            (QStringList{QStringLiteral("PNG (*.png)"), QStringLiteral("BMP (*.bmp)"), QStringLiteral("JPEG (*.jpg)")}));
  // Here the label names no mask, so it is added: semicolons become blanks, and "*.*" becomes "*",
  // since in Qt "*.*" would demand a dot in the name.
  EXPECT_EQ(QtNameFilters(QStringLiteral("Calibration frames|*.fit;*.FIT;*.png|All files|*.*")),
            (QStringList{QStringLiteral("Calibration frames (*.fit *.FIT *.png)"), QStringLiteral("All files (*)")}));
  // A label without a mask accepts all files, and an empty filter gives an empty list instead of
  // one blank entry.
  EXPECT_EQ(QtNameFilters(QStringLiteral("Odd")), (QStringList{QStringLiteral("Odd (*)")}));
  EXPECT_TRUE(QtNameFilters(QString()).isEmpty());
}

// The Qt side is driven by a timer that answers the box once it is open.
TEST_F(OrvoDialogsTest, QtMessageBoxMapsButtons) {
  // With a handler in place no Qt box would open and the timer would find nothing to click.
  ASSERT_EQ(CurrentDialogHandler(), nullptr);
  QString title;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    // Ticks that come before the box is open find no such modal widget and do nothing; the first
    // one after that clicks No, which ends the call below.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      box->button(QMessageBox::No)->click();
    }
  });
  timer.start();
  EXPECT_EQ(OrvoMessageDlg(QStringLiteral("Question"), QStringLiteral("Go?"), TMsgDlgType::mtConfirmation,
                           mbYes | mbNo | mbCancel),
            mrNo);
  EXPECT_EQ(title, QStringLiteral("Question"));
}

TEST_F(OrvoDialogsTest, QtFileDialogReturnsFileAndFilter) {
  TTempDir dir;
  WriteWholeFile(dir.File("b.bmp"), "x");
  TFileDialog save(TFileDialogKind::fdSave);
  save.Filter = QStringLiteral("PNG (*.png)|*.png|BMP (*.bmp)|*.bmp");
  save.InitialDir = QString::fromStdString(dir.Path());
  QString shownFilter;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (auto* dlg = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      // Read before the filter is changed, so it shows what the dialog opened with: the first
      // filter, from the initial index 1.
      shownFilter = dlg->selectedNameFilter();
      dlg->selectNameFilter(QStringLiteral("BMP (*.bmp)"));
      dlg->selectFile(QString::fromStdString(dir.File("picture.bmp")));
      // accept is protected in QFileDialog, so it is called by name through the meta-object.
      QMetaObject::invokeMethod(dlg, "accept");
    }
  });
  timer.start();
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(shownFilter, QStringLiteral("PNG (*.png)"));
  EXPECT_EQ(save.FileName, QString::fromStdString(dir.File("picture.bmp")));
  // The selected Qt filter is turned back into its 1-based position, and BMP is the second.
  EXPECT_EQ(save.FilterIndex, 2);
}

// ---- Start folders

TFileDialog Dialog(const char* filter, TFileDialogKind kind = TFileDialogKind::fdSave) {
  TFileDialog d(kind);
  d.Filter = QLatin1String(filter);
  return d;
}

TEST_F(OrvoDialogsTest, TheKindOfFileComesFromTheFilterOrTheDefaultExtension) {
  // FolderKind overrides the filter and is lowered ("Protocol" gives "protocol"). Of several masks
  // the first counts, so "*.fit;*.fits" gives "fit". "*.*" names no kind, so the default extension
  // is used without its dot, and with nothing at all the kind is "files".
  struct {
    const char* Filter;
    const char* DefaultExt;
    const char* FolderKind;
    const char* Kind;
  } const cases[] = {{"PDF files (*.pdf)|*.pdf|All files (*.*)|*.*", "", "", "pdf"},
                     {"Supported files|*.fit;*.fits;*.FIT|FITS|*.fit", "", "", "fit"},
                     {"All files|*.*", ".txt", "", "txt"},
                     {"Text (*.txt)|*.txt", "", "Protocol", "protocol"},
                     {"", "", "", "files"}};
  for (const auto& c : cases) {
    TFileDialog d = Dialog(c.Filter);
    d.DefaultExt = QLatin1String(c.DefaultExt);
    d.FolderKind = QLatin1String(c.FolderKind);
    EXPECT_EQ(FileDialogFolderKind(d), QLatin1String(c.Kind)) << c.Filter;
  }
}

TEST_F(OrvoDialogsTest, ADialogStartsWhereTheImagesAreOrWhereItsKindOfFileWentLast) {
  // Remembered folders are shared by the process, and without a file name none are read from an
  // earlier session. Both are needed for the "nothing known yet" case below.
  ResetFileDialogFolders();
  SetFileDialogFoldersFile(QString());
  TTempDir dir;
  const QString root = QString::fromStdString(dir.Path());
  for (const char* folder : {"n1", "n2", "out", "set"}) QDir().mkpath(root + QLatin1String(folder));
  TFileDialog pdf = Dialog("PDF (*.pdf)|*.pdf"), txt = Dialog("Text (*.txt)|*.txt");

  // Nothing known yet: the home folder, never the folder the program was
  // started from.
  EXPECT_EQ(FileDialogStartFolder(pdf), QDir::homePath());
  // Given the path of an image, the setting keeps its folder; the file itself does not exist and
  // need not.
  SetFileDialogImagesFolder(root + QStringLiteral("n1/intra.fits"));
  EXPECT_EQ(FileDialogImagesFolder(), root + QStringLiteral("n1"));
  EXPECT_EQ(FileDialogStartFolder(pdf), root + QStringLiteral("n1"));

  TDialogAnswers answers;
  answers.AnswerFiles({root + QStringLiteral("out/report.pdf")});
  ASSERT_TRUE(pdf.Execute());
  EXPECT_EQ(answers.FileDialogs[0].InitialDir, root + QStringLiteral("n1"));  // what the dialog showed
  // A confirmed choice is remembered for the kind "pdf" and from then on goes before the images
  // folder.
  EXPECT_EQ(FileDialogStartFolder(pdf), root + QStringLiteral("out"));
  EXPECT_EQ(FileDialogStartFolder(txt), root + QStringLiteral("n1"));  // another kind: the images
  // The name the dialog returned proposes itself again, without its folder.
  SetFileDialogImagesFolder(root + QStringLiteral("set/a.fits"));
  answers.CancelFileDialog();
  EXPECT_FALSE(pdf.Execute());
  EXPECT_EQ(answers.FileDialogs.back().FileName, QStringLiteral("report.pdf"));
  // FileName still holds the full path in "out", yet the dialog starts in "set". A name that came
  // from the dialog itself does not bind the next one to its folder, unlike a name set by the
  // caller further down.
  EXPECT_EQ(answers.FileDialogs.back().InitialDir, root + QStringLiteral("set"));
  // Changing the images folder set the remembered one aside, so "out" has to be chosen once more
  // before the next checks.
  SetFileDialogImagesFolder(root + QStringLiteral("n1/intra.fits"));
  answers.AnswerFiles({root + QStringLiteral("out/report.pdf")});
  ASSERT_TRUE(pdf.Execute());
  // A name without a folder says nothing; a cancelled dialog neither.
  answers.AnswerFiles({QStringLiteral("bare.pdf")});
  // Succeeds, but "bare.pdf" carries no folder to remember, so "out" is still expected below.
  ASSERT_TRUE(pdf.Execute());
  answers.CancelFileDialog();
  EXPECT_FALSE(pdf.Execute());
  EXPECT_EQ(FileDialogStartFolder(pdf), root + QStringLiteral("out"));

  // Images of another folder: the dialogs follow them.
  SetFileDialogImagesFolder(root + QStringLiteral("n2/extra.fits"));
  EXPECT_EQ(FileDialogStartFolder(pdf), root + QStringLiteral("n2"));
  // A folder the window names wins when it exists; a proposed name with its
  // folder too; missing folders are passed over.
  pdf.InitialDir = root + QStringLiteral("set");
  EXPECT_EQ(FileDialogStartFolder(pdf), root + QStringLiteral("set"));
  pdf.InitialDir = root + QStringLiteral("gone");
  // InitialDir names a folder that does not exist, so the search moves on to the images folder.
  EXPECT_EQ(FileDialogStartFolder(pdf), root + QStringLiteral("n2"));
  // Set by the caller and with an existing folder, so "out" now goes before the images in "n2".
  pdf.FileName = root + QStringLiteral("out/old.pdf");
  EXPECT_EQ(FileDialogStartFolder(pdf), root + QStringLiteral("out"));
  SetFileDialogImagesFolder(root + QStringLiteral("gone/intra.fits"));
  // The txt dialog has no folder of its own and the images folder is missing, which leaves the
  // home folder as the last resort.
  EXPECT_EQ(FileDialogStartFolder(txt), QDir::homePath());
  ResetFileDialogFolders();
}

TEST_F(OrvoDialogsTest, TheLastFolderOfEachKindIsKeptForTheNextSession) {
  ResetFileDialogFolders();
  TTempDir dir;
  const QString root = QString::fromStdString(dir.Path());
  QDir().mkpath(root + QStringLiteral("wft"));
  QDir().mkpath(root + QStringLiteral("images"));
  // Set before the dialog runs, so that the choice made below is written to this file.
  SetFileDialogFoldersFile(root + QStringLiteral("FileDialogFolders.ini"));
  TFileDialog wft = Dialog("DFTFringe wavefront (*.wft)|*.wft");
  {
    TDialogAnswers answers;
    answers.AnswerFiles({root + QStringLiteral("wft/star.wft")});
    ASSERT_TRUE(wft.Execute());
  }
  // Clears what is held in memory but not the file name, so the folder expected below can come
  // only from the file.
  ResetFileDialogFolders();  // a new session
  // A new object, because the old one still has the chosen path in FileName.
  wft = Dialog("DFTFringe wavefront (*.wft)|*.wft");
  EXPECT_EQ(FileDialogStartFolder(wft), root + QStringLiteral("wft"));
  SetFileDialogImagesFolder(root + QStringLiteral("images"));
  EXPECT_EQ(FileDialogStartFolder(wft), root + QStringLiteral("images"));  // the session's images come first
  // The key in the file is the kind of file, so each kind keeps an entry of its own.
  EXPECT_NE(ReadWholeFile(dir.File("FileDialogFolders.ini")).find("[FileDialogFolders]\nwft=" + dir.Path() + "wft"),
            std::string::npos);
  // The file lies in a temporary folder, so it is let go before the reset and later tests do not
  // use it.
  SetFileDialogFoldersFile(QString());
  ResetFileDialogFolders();
}

TEST_F(OrvoDialogsTest, ASaveDialogThatMustHaveAnExistingFolderAsksAgain) {
  ResetFileDialogFolders();
  TTempDir dir;
  TFileDialog save = Dialog("CSV files|*.csv");
  save.Title = QStringLiteral("Save table to CSV");
  save.DefaultExt = QStringLiteral(".csv");
  save.PathMustExist = true;
  TDialogAnswers answers;
  // The answers are used in order: the first names a missing folder and is turned down, the second
  // ends the call. Execute asks again by itself, and the caller sees one successful result.
  answers.AnswerFiles({QString::fromStdString(dir.File("missing/stars"))});
  answers.AnswerFiles({QString::fromStdString(dir.File("stars"))});
  ASSERT_TRUE(save.Execute());
  EXPECT_EQ(save.FileName, QString::fromStdString(dir.File("stars.csv")));
  ASSERT_EQ(answers.FileDialogs.size(), 2u);
  // The second dialog proposes the rejected name, already with its extension but without the
  // missing folder.
  EXPECT_EQ(answers.FileDialogs[1].FileName, QStringLiteral("stars.csv"));
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, QStringLiteral("Save table to CSV"));
  // The message uses the dialog's own title and names the folder, not the file.
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("The folder does not exist:\n") +
                                          QString::fromStdString(dir.File("missing")));
  ResetFileDialogFolders();
}

}  // namespace
