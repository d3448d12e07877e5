/*
 * Checks what leaves and enters the full-frame form besides the screen: the CSV files of its three
 * grids, its detection settings as key=value lines, and the outcome of a batch run. A saved grid
 * is read back by Python's csv module and compared cell by cell with the widget, so the writer is
 * not judged by its own reader. File dialogs are answered by TDialogAnswers, whose answers must be
 * queued before the click that opens the dialog. Batch runs go through StartBatch and then exec(),
 * and report by dialog code and BatchError.
 */
#include <QApplication>
#include <QComboBox>
#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "FullFrameFieldFixture.h"
#include "FullFrameFormUnit.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "OrvoError.h"
#include "OrvoImage.h"
#include "OrvoPlatform.h"
#include "PairSimulator.h"
#include "RoddierAdvancedGpuCache.h"
#include "RoddierCudaBackend.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"
#include <cstdlib>
#include "OrvoText.h"
#include "ResultsUnit.h"
#include "RoddierCore.h"
#include <QDialog>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include "OrvoDialogs.h"
#include "OrvoRadioGroup.h"

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }


using FullFrameExportTest = FullFrameFieldTest;



// The grid as Python's csv module reads the file back.
std::vector<QStringList> ReadBackWithPython(const std::string& csvPath, const std::string& dir) {
  // The interpreter comes from the environment variable ORVO_TEST_PYTHON, which has to be set for
  // the export test to pass.
  const char* python = std::getenv("ORVO_TEST_PYTHON");
  // EXPECT and not ASSERT, because gtest's ASSERT macros need a function that returns void; the
  // next line leaves before a null pointer reaches the string.
  EXPECT_TRUE(python && *python);
  if (!python) return {};
  const std::string script = dir + "/read.py", json = dir + "/rows.json";
  {
    // The inner scope closes the script file, and so flushes it, before the interpreter is
    // started.
    QFile f(Q(script));
    f.open(QIODevice::WriteOnly);
    // newline='' hands line breaks inside quoted cells to the csv module unchanged. Plain utf-8
    // would keep a byte order mark as part of the first cell, so one in the file would show up as
    // a difference.
    f.write("import csv, json, sys\n"
            "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
            "    rows = list(csv.reader(f, delimiter=';'))\n"
            "with open(sys.argv[2], 'w', encoding='utf-8') as f:\n"
            "    json.dump(rows, f)\n");
  }
  // The single quotes make the shell take a path with spaces as one argument.
  const std::string command = std::string("'") + python + "' '" + script + "' '" + csvPath + "' '" + json + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  QFile f(Q(json));
  f.open(QIODevice::ReadOnly);
  std::vector<QStringList> rows;
  // csv.reader yields text cells only, so toString() loses nothing. If the JSON is missing or
  // broken the array is empty, and the caller's compare fails.
  for (const QJsonValue& row : QJsonDocument::fromJson(f.readAll()).array()) {
    QStringList cells;
    for (const QJsonValue& cell : row.toArray()) cells << cell.toString();
    rows.push_back(cells);
  }
  return rows;
}

// Gives the grid in the shape of the CSV file: the header texts as the first row, then the data
// rows. A cell without an item counts as empty text, so it matches an empty CSV field.
std::vector<QStringList> GridCells(QTableWidget* grid) {
  std::vector<QStringList> rows;
  QStringList header;
  for (int c = 0; c < grid->columnCount(); ++c)
    header << (grid->horizontalHeaderItem(c) ? grid->horizontalHeaderItem(c)->text() : QString());
  rows.push_back(header);
  for (int r = 0; r < grid->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < grid->columnCount(); ++c) cells << (grid->item(r, c) ? grid->item(r, c)->text() : QString());
    rows.push_back(cells);
  }
  return rows;
}

TEST(FullFrameCsv, EscapeTable) {
  // A semicolon, quote, line feed or carriage return puts the cell in quotes, and inner quotes are
  // doubled: say "hi" becomes "say ""hi""". Other text, the empty one included, passes unchanged.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a;b", "\"a;b\""},     {"say \"hi\"", "\"say \"\"hi\"\"\""}, {"a\nb", "\"a\nb\""},
               {"a\rb", "\"a\rb\""},   {"0.964", "0.964"},                  {"", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(TFullFrameForm::CsvEscape(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST_F(FullFrameExportTest, EachGridSavesAsCsvAndReadsBackCellForCell) {
  LoadField(50, 20);
  form->btnDetectClick();
  form->btnAnalyzeClick();
  ASSERT_TRUE(form->HasResult);
  // One cell holds the separator, quotes, a line break and a non-ASCII letter, so the round trip
  // covers quoting and encoding together. It is set after the analysis has filled the grids.
  form->StarGrid->item(0, 11)->setText(QString::fromUtf8("odd; \"cell\"\nmu \xc2\xb5"));
  // The three mouse handlers share one signature, so a member pointer lets the loop drive each
  // grid the same way.
  struct {
    QTableWidget* grid;
    void (TFullFrameForm::*click)(Qt::MouseButton, Qt::KeyboardModifiers, int, int);
    const char* name;
  } grids[] = {{form->StarGrid, &TFullFrameForm::StarGridMouseDown, "fullframe_selection.csv"},
               {form->ResultsGrid, &TFullFrameForm::ResultsGridMouseDown, "fullframe_field_results.csv"},
               {form->StarResultsGrid, &TFullFrameForm::StarResultsGridMouseDown, "fullframe_star_results.csv"}};
  for (const auto& g : grids) {
    // A new object for each grid starts with no recorded dialogs, so the counts below belong to
    // this grid alone.
    TDialogAnswers answers;
    (form.get()->*g.click)(Qt::LeftButton, {}, 5, 5);
    EXPECT_TRUE(answers.FileDialogs.empty()) << "only the right button saves";
    // The chosen name differs from the proposed one by "out_", which tells the two apart: the
    // dialog proposes g.name, the status names the file really written, without its folder.
    const std::string path = data.File(std::string("out_") + g.name);
    answers.AnswerFiles({Q(path)});
    (form.get()->*g.click)(Qt::RightButton, {}, 5, 5);
    ASSERT_EQ(answers.FileDialogs.size(), 1u) << g.name;
    EXPECT_EQ(answers.FileDialogs[0].FileName, QLatin1String(g.name));
    EXPECT_EQ(answers.FileDialogs[0].Title, QStringLiteral("Save table to CSV"));
    EXPECT_EQ(answers.FileDialogs[0].Filter, QStringLiteral("CSV files|*.csv"));
    EXPECT_EQ(form->StatusText(), QStringLiteral("CSV saved: out_") + QLatin1String(g.name));
    EXPECT_EQ(ReadBackWithPython(path, data.Path()), GridCells(g.grid)) << g.name;
  }

  // A file that cannot be written raises and leaves the older file and the
  // status as they were.
  const std::string old = data.File("out_fullframe_selection.csv");
  const std::string before = ReadWholeFile(old);
  // The grid now differs from the saved file, so a write to the old file would show in the compare
  // below.
  form->StarGrid->item(0, 0)->setText(QStringLiteral("changed"));
  EXPECT_THROW(TFullFrameForm::WriteGridCsv(form->StarGrid, Q(data.File("missing/dir/x.csv"))), EOrvoError);
  const std::string blocked = data.File("blocked.csv");  // a folder of that name
  // A folder at the target path makes opening the file for writing fail, although its parent
  // folder exists.
  std::filesystem::create_directories(blocked);
  TDialogAnswers answers;
  answers.AnswerFiles({Q(blocked)});
  form->SetStatus(QStringLiteral("kept"));
  EXPECT_THROW(form->StarGridMouseDown(Qt::RightButton, {}, 0, 0), EOrvoError);
  // The status is set only after a successful write; the exception leaves the handler first, so
  // "kept" stays.
  EXPECT_EQ(form->StatusText(), QStringLiteral("kept"));
  EXPECT_EQ(ReadWholeFile(old), before);

  // The dialog refuses a folder that does not exist and asks again; here
  // the second time is cancelled, so nothing is written.
  answers.AnswerFiles({Q(data.File("missing/dir/x.csv"))});
  form->StarGridMouseDown(Qt::RightButton, {}, 0, 0);
  // Three dialogs in all: the blocked path, the missing folder, and the repeated question, for
  // which no answer is queued and which therefore counts as cancelled.
  ASSERT_EQ(answers.FileDialogs.size(), 3u);
  EXPECT_EQ(answers.FileDialogs[2].FileName, QStringLiteral("x.csv"));
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Text, QStringLiteral("The folder does not exist:\n") + Q(data.File("missing/dir")));
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  // The missing folder is not created on the way either.
  EXPECT_FALSE(std::filesystem::exists(data.File("missing")));
  EXPECT_EQ(form->StatusText(), QStringLiteral("kept"));
}

TEST_F(FullFrameExportTest, SetKeysWriteInOrderAndReadWithTheirRules) {
  // The blanks around 6.5 are trimmed in the written line but stay in the control, as the last
  // check shows.
  form->edThreshold->setText(QStringLiteral(" 6.5 "));
  form->edMaxStars->setText(QStringLiteral("12"));
  form->edMatchTolerance->setText(QStringLiteral("9"));
  form->edSeparation->setText(QStringLiteral("30"));
  form->cbPreselectDirection->setCurrentIndex(2);
  form->rbModel->SetItemIndex(0);
  // A key already in the list is found whatever its case and replaced in its place with the proper
  // spelling, so MaxStars stays second here. The other keys are appended in their fixed order, and
  // unknown lines are kept.
  QStringList lines{QStringLiteral("Other=1"), QStringLiteral("maxstars=99")};
  form->GetDetectionSettings(lines);
  EXPECT_EQ(lines, QStringList({"Other=1", "MaxStars=12", "ThresholdSigma=6.5", "MatchTolerancePx=9",
                                "Separation=30", "Preselect=2", "Model=0"}));
  QStringList fresh;
  form->GetDetectionSettings(fresh);
  EXPECT_EQ(fresh, QStringList({"ThresholdSigma=6.5", "MaxStars=12", "MatchTolerancePx=9", "Separation=30",
                                "Preselect=2", "Model=0"}));

  // Past the last entry, no number, and below zero: a bad index leaves the choice as it was.
  for (const char* bad : {"7", "x", "-1"}) {
    form->SetDetectionSettings({QStringLiteral("Preselect=") + QLatin1String(bad)});
    EXPECT_EQ(form->cbPreselectDirection->currentIndex(), 2) << bad;
  }
  form->SetDetectionSettings({QStringLiteral("Model=1"), QStringLiteral("Preselect=3"),
                              QStringLiteral("MaxStars=lots")});
  EXPECT_EQ(form->rbModel->ItemIndex(), 1);
  EXPECT_EQ(form->cbPreselectDirection->currentIndex(), 3);
  // Edit fields take the text as it is, even when it is no number.
  EXPECT_EQ(form->edMaxStars->text(), QStringLiteral("lots"));
  EXPECT_EQ(form->edThreshold->text(), QStringLiteral(" 6.5 ")) << "absent keys leave their controls";
}

// Runs the form with dialogs in batch mode and counts the messages that reach the batch sink. Both
// switches are global to the process, so TearDown resets them before the base fixture goes; the
// sink's lambda holds a pointer to this fixture and must not outlive it.
class FullFrameBatchTest : public FullFrameExportTest {
 protected:
  void SetUp() override {
    FullFrameExportTest::SetUp();
    SetDialogsBatchMode(true);
    SetBatchMessageSink([this](const TMessageRequest&) { ++sunk; });
  }
  void TearDown() override {
    SetBatchMessageSink(nullptr);
    SetDialogsBatchMode(false);
    FullFrameExportTest::TearDown();
  }
  void WriteFields(bool extraEmpty) {
    ASSERT_TRUE(WriteFitsImage(data.File("i.fit"), FullFrameField(0, 0, 1)));
    // The -1000 shift moves the stars out of the EXTRA image, so nothing can be matched; 50, 20 is
    // the shift that the other tests match.
    ASSERT_TRUE(WriteFitsImage(data.File("e.fit"), extraEmpty ? FullFrameField(-1000, 0, 2) : FullFrameField(50, 20, 2)));
  }
  int Run(const QString& intra) {
    form->StartBatch(intra, Q(data.File("e.fit")), nullptr);
    return form->exec();
  }
  int sunk = 0;
};

TEST_F(FullFrameBatchTest, AGoodFieldEndsOkWithAResult) {
  WriteFields(false);
  // The field yields three stars when there is room for them, so two solved stars prove that the
  // setting was applied before the selection.
  const QStringList settings{QStringLiteral("MaxStars=2")};
  // The settings are passed by pointer; the list lives until exec() has returned.
  form->StartBatch(Q(data.File("i.fit")), Q(data.File("e.fit")), &settings);
  EXPECT_EQ(form->exec(), QDialog::Accepted);
  EXPECT_TRUE(form->HasResult);
  EXPECT_TRUE(form->BatchError.isEmpty()) << form->BatchError.toStdString();
  EXPECT_EQ(form->CountSolvedStars(), 2);
  EXPECT_EQ(sunk, 0);
}

TEST_F(FullFrameBatchTest, FailuresEndCancelWithTheirText) {
  WriteFields(true);
  EXPECT_EQ(Run(Q(data.File("i.fit"))), QDialog::Rejected);
  EXPECT_EQ(form->BatchError, QStringLiteral("FullFrame: no star selected for the analysis (0 candidates)"));

  // The loader's own message after the prefix.
  QString loaderMessage;
  // The text is fetched from LoadImage itself, so the test checks the prefix without fixing the
  // loader's wording.
  try {
    TDoubleImage image;
    form->LoadImage(Q(data.File("none.fit")), image);
  } catch (const std::exception& e) {
    loaderMessage = QString::fromUtf8(e.what());
  }
  // Had nothing been thrown, the compare below would have no message to look for.
  ASSERT_FALSE(loaderMessage.isEmpty());
  // A fresh form carries no error text or stars over from the run before. The arguments are read
  // from the old form before the assignment releases it.
  form = TFullFrameForm::CreateConfigured(nullptr, form->Instrument, 1, form->Options, 0.0);
  EXPECT_EQ(Run(Q(data.File("none.fit"))), QDialog::Rejected);
  EXPECT_EQ(form->BatchError, QStringLiteral("FullFrame: ") + loaderMessage);
  EXPECT_FALSE(form->HasResult);

  // Every selected star fails in the engine: its message, not "no result".
  WriteFields(false);
  form = TFullFrameForm::CreateConfigured(nullptr, form->Instrument, 1, form->Options, 0.0);
  // The zero aperture is set on the form after creation, so detection still works and the failure
  // comes from the reconstruction.
  form->Instrument.ApertureMm = 0;
  EXPECT_EQ(Run(Q(data.File("i.fit"))), QDialog::Rejected);
  EXPECT_EQ(form->BatchError, QStringLiteral("FullFrame analysis: No selected star was successfully reconstructed."));
  // Stars in the list show that the run got past detection.
  EXPECT_GT(form->Stars.size(), 0u);
  EXPECT_EQ(sunk, 0);
}

}  // namespace
