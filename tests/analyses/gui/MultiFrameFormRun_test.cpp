// The grids, edits, model choice, pairing preview and analysis run of the
// multi-frame window, on frame files of the geometric bench.
#include <QAbstractItemDelegate>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "GeometricPair.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "MultiFrameFormUnit.h"
#include "MultiFrameTexts.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "OrvoText.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "SyntheticDiscs.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Q and U convert between the engine's std::string texts and Qt's QString, so one expectation can
// compare a label with a message from the engine.
QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string U(const QString& text) { return text.toStdString(); }

// The bench: 64 px discs in 96 x 96 frames with 20 nm of Z(4,0) and 10 nm of
// Z(2,2); the defocus of the instrument gives that disc.
TGeometricPairSetup BenchSetup() {
  TGeometricPairSetup setup;
  // The product is 64 * 3.76 * 5 / 1000 = 1.2032 mm. The grid test below relies on it twice: as
  // the frame's initial magnitude dz and as the cell text "1.203200".
  setup.Instrument.DefocusMm = 64 * 3.76 * 5 / 1000.0;
  setup.Size = 96;
  // Two terms of 20 nm and 10 nm add in quadrature to about 22.36 nm, the RMS that the analysis
  // test expects from the combined map.
  setup.Terms = {{4, 0, 20.0}, {2, 2, 10.0}};
  setup.Background = 10.0;
  setup.InteriorSubsamples = 2;
  setup.EdgeSubsamples = 8;
  return setup;
}

// Gives each test a fresh window on an empty configuration directory. The settings, the Zernike
// basis cache, the frame calibration, the screen density and the directory override are global to
// the process, so TearDown resets them; a test that skipped this could change the outcome of the
// next one.
class MultiFrameRun : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    // The override is in place before the calibration and the settings are initialized, so
    // anything they look up in the configuration directory is looked up in the temporary one.
    OrvoSetConfigDirOverride(config_.Path());
    FrameCalibrationInit();
    ResetRoddierSettings();
    // Set before any analysis runs, so that the numbers do not depend on the graphics hardware of
    // the machine running the tests.
    SORUseGPU = false;
    ClearZernikeBasisCache();
    SetScreenPixelsPerInch(96);
    TMultiFrameOptions options = DefaultMultiFrameOptions();
    options.RotateExtra180 = false;  // the bench draws both pupils the same way round
    // The arguments after the options are the default disc diameter and the obstruction, both 0
    // here. The failure test calls the engine directly with the same sign 1 and the same two
    // zeros, so a change here must be made there as well.
    form_ = TMultiFrameForm::CreateConfigured(nullptr, BenchSetup().Instrument, 1, options, 0.0, 0.0);
  }
  // Undoes SetUp with the window destroyed first, while the settings it was built under still
  // hold. The directory override is lifted last, after the calibration has been initialized again.
  void TearDown() override {
    form_.reset();
    SetScreenPixelsPerInch(0);
    ResetRoddierSettings();
    ClearZernikeBasisCache();
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  // Writes the image into the test's own temporary directory and returns its full path. A failed
  // write is reported with the file name but does not stop the test, so later expectations may
  // fail as a consequence.
  QString Fits(const std::string& name, const TDoubleImage& image) {
    const std::string path = files_.File(name);
    EXPECT_TRUE(WriteFitsImage(path, image)) << name;
    return Q(path);
  }
  // Two INTRA and two EXTRA frame files, the second of each kind shifted.
  void AddBenchFrames() {
    // The planes are computed once per process and shared by later calls; only the files are
    // written anew for each test. Their order is intra, extra, shifted intra, shifted extra, which
    // the indices below depend on.
    static const std::vector<TDoubleImage> planes = [] {
      const TGeometricPairSetup setup = BenchSetup();
      const TDoubleImage intra = GeometricPairPlane(setup, -1), extra = GeometricPairPlane(setup, +1);
      // The last argument repeats the Background of 10 in BenchSetup; change the two together, or
      // the strip uncovered by the shift would stand out from the rest of the frame.
      return std::vector<TDoubleImage>{intra, extra, ShiftImageWhole(intra, 2, -1, 10.0),
                                       ShiftImageWhole(extra, -1, 2, 10.0)};
    }();
    // Adding the INTRA files first puts i1 and i2 in rows 0 and 1 and e1 and e2 in rows 2 and 3.
    // The analysis test later expects i2 to be paired with e2.
    form_->AddFileList(rfkIntra, {Fits("i1.fits", planes[0]), Fits("i2.fits", planes[2])});
    form_->AddFileList(rfkExtra, {Fits("e1.fits", planes[1]), Fits("e2.fits", planes[3])});
  }
  // A cell without an item gives an empty text instead of a null dereference, so a missing cell
  // shows up as a failed comparison. It cannot be told apart from an item with an empty text.
  static QString Cell(const QTableWidget* grid, int row, int column) {
    const QTableWidgetItem* item = grid->item(row, column);
    return item ? item->text() : QString();
  }
  // Types Text into the frame grid's cell as the user does: the in-place
  // editor, then Return.
  void EditCell(int row, int column, const QString& text) {
    QTableWidget* grid = form_->StringGridFrames;
    grid->setCurrentCell(row, column);
    // The cell must already have an item, because the editor is opened on the item and not on the
    // position.
    grid->editItem(grid->item(row, column));
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    // The focus widget is null when the application has no active window, which can happen
    // offscreen. The editor is then looked up as a child of the viewport, where the view places
    // it.
    if (!editor) editor = grid->viewport()->findChild<QLineEdit*>();
    // A fatal assertion in a helper leaves only the helper; the calling test goes on with its next
    // line.
    ASSERT_NE(editor, nullptr);
    editor->setText(text);
    // Return makes the item delegate commit the text and close the editor, which is what triggers
    // the window's handling of the edit.
    QTest::keyClick(editor, Qt::Key_Return);
    // The closed editor is only scheduled for deletion, and processEvents alone may leave it
    // alive. Deleting it explicitly keeps the viewport search of the next EditCell from finding
    // the old editor.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the closed editor
  }

  // The directories are declared before form_ and so are destroyed after it: the window cannot
  // outlive the files it was given.
  TTempDir config_;
  TTempDir files_;
  std::unique_ptr<TMultiFrameForm> form_;
};

// Drives one frame through a sequence of edits and checks both the frame's fields and the text the
// cell shows afterwards. The rows build on each other: a value set by one row is still expected in
// the rows after it.
TEST_F(MultiFrameRun, GridEditsChangeTheFrameAsTheColumnSays) {
  TSyntheticDisc disc;
  disc.Width = disc.Height = 48;
  // 23.5 is the middle of pixels 0 to 47, so the disc of radius 15 keeps 8.5 px of background to
  // the outermost pixel on every side.
  disc.CenterX = disc.CenterY = 23.5;
  disc.Radius = 15;
  form_->AddFileList(rfkIntra, {Fits("a.fits", MakeSyntheticDisc(disc))});
  ASSERT_EQ(form_->Frames.size(), 1u);
  form_->show();
  // The reference stays valid only while the Frames vector is not reallocated, so this test adds
  // no further file after this point.
  const TRoddierFrame& f = form_->Frames[0];
  // Text is typed into Column; the other values are the complete expected state afterwards, so an
  // edit that also changed a neighbouring field is caught. Shown is the cell's text after the
  // window has rewritten it.
  struct TCase {
    int Column;
    const char* Text;
    bool Enabled;
    double Signed, Magnitude, Diameter;
    int Pair;
    const char* Shown;
  };
  // Until a defocus is typed in, the frame has the signed value 0 and the instrument's magnitude
  // of 1.2032 mm.
  const double dz = BenchSetup().Instrument.DefocusMm;
  // In column 0 only NO disables the frame, whatever its case and surrounding blanks; "0" and an
  // empty text enable it. In column 3 "-1.2" sets the signed value -1.2 and the magnitude 1.2, and
  // a comma counts as the decimal point. In column 4 a negative diameter is refused, so 12.5
  // stays, while 0 is accepted. In column 7 text that is no number keeps pair 3, but -4 becomes 0.
  const TCase cases[] = {
      {0, "no", false, 0, dz, 0, 0, "NO"},
      {0, "yes", true, 0, dz, 0, 0, "YES"},
      {0, " NO ", false, 0, dz, 0, 0, "NO"},
      {0, "0", true, 0, dz, 0, 0, "YES"},
      {0, "NO", false, 0, dz, 0, 0, "NO"},
      {0, "", true, 0, dz, 0, 0, "YES"},
      {3, "abc", true, 0, dz, 0, 0, "1.203200"},  // no number: as it was
      {3, "-1.2", true, -1.2, 1.2, 0, 0, "-1.200000"},
      {3, "0", true, 0, 0, 0, 0, "0.000000"},
      {3, "0,5", true, 0.5, 0.5, 0, 0, "+0.500000"},
      {4, "12.5", true, 0.5, 0.5, 12.5, 0, "12.50"},
      {4, "-3", true, 0.5, 0.5, 12.5, 0, "12.50"},
      {4, "0", true, 0.5, 0.5, 0, 0, "0.00"},
      {7, "3", true, 0.5, 0.5, 0, 3, "3"},
      {7, "x", true, 0.5, 0.5, 0, 3, "3"},
      {7, "-4", true, 0.5, 0.5, 0, 0, "0"},
  };
  for (const TCase& c : cases) {
    EditCell(0, c.Column, QString::fromUtf8(c.Text));
    EXPECT_EQ(f.Enabled, c.Enabled) << c.Text;
    EXPECT_EQ(f.SignedDefocusMm, c.Signed) << c.Text;
    EXPECT_NEAR(f.DefocusMm, c.Magnitude, 1e-12) << c.Text;
    EXPECT_EQ(f.DiscDiameterPx, c.Diameter) << c.Text;
    EXPECT_EQ(f.PairNumber, c.Pair) << c.Text;
    // The cell is read back because the window normalizes what was typed: "0,5" returns as
    // "+0.500000" and "12.5" as "12.50".
    EXPECT_EQ(Cell(form_->StringGridFrames, 0, c.Column), c.Shown) << c.Text;
  }
  EXPECT_EQ(Cell(form_->StringGridFrames, 0, 6), "Loaded");  // enabled again: no "disabled" text
  // Editing the file name changes nothing but clears a result and shows the name again.
  form_->HasResult = true;
  // A status other than the cleared one is set first, so that the final "No result yet." can only
  // come from the edit.
  form_->SetStatus(QStringLiteral("Finished"));
  EditCell(0, 2, QStringLiteral("other.fits"));
  EXPECT_EQ(Cell(form_->StringGridFrames, 0, 2), "a.fits");
  // The frame keeps the full path although the cell shows only the file name, so the typed name
  // must not reach the frame.
  EXPECT_EQ(f.FileName, files_.File("a.fits"));
  EXPECT_FALSE(form_->HasResult);
  EXPECT_EQ(form_->LabelStatus->text(), "No result yet.");
}

// Selecting the diffraction model needs a confirmation. The answer has to be queued before the
// click, because the click opens the message and returns only after it has been answered.
TEST_F(MultiFrameRun, ChoosingDMAsksAndNoKeepsSOR) {
  TDialogAnswers answers;
  answers.AnswerMessage(mrNo);
  // click() acts like the user and so raises the question; setting the index from code would not
  // show that the button is connected.
  form_->rbMode->Button(1)->click();
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Warning");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtConfirmation);
  EXPECT_EQ(answers.Messages[0].Buttons, static_cast<TMsgDlgButtons>(mbYes | mbNo));
  EXPECT_THAT(U(answers.Messages[0].Text), StartsWith(" Warning!"));
  EXPECT_THAT(U(answers.Messages[0].Text), HasSubstr("Do you want to keep DM mode?"));
  // After No the group has gone back to button 0 and the status names the model that is really
  // selected.
  EXPECT_EQ(form_->rbMode->ItemIndex(), 0);
  EXPECT_EQ(form_->LabelStatus->text(), "Selected model: SOR Neumann.");
  answers.AnswerMessage(mrYes);
  form_->rbMode->Button(1)->click();
  EXPECT_EQ(form_->rbMode->ItemIndex(), 1);
  EXPECT_EQ(form_->LabelStatus->text(), "Selected model: DM (diffraction model).");
  // The model reaches Options when the controls are read, so the field is checked after
  // UpdateOptions.
  form_->UpdateOptions();
  EXPECT_EQ(form_->Options.Model, mfmDiffraction);
}

// Runs the window from empty to analyzed to previewed. With no frames the preview stays silent and
// the analysis shows one message; with the bench frames the results must reach the frame grid, the
// pair and statistics grids, the summary and the protocol.
TEST_F(MultiFrameRun, AnalyzeFillsTheResultPagesAndPreviewKeepsTheResult) {
  // Nothing to analyze or preview yet.
  TDialogAnswers answers;
  form_->btnPreviewPairs->click();
  EXPECT_TRUE(form_->MemoProtocol->toPlainText().isEmpty());
  EXPECT_EQ(form_->LabelStatus->text(), "No result yet.");
  form_->btnAnalyze->click();
  // One message after both clicks also proves that the preview button raised none.
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Multi-image analysis");
  EXPECT_EQ(answers.Messages[0].Text, "Add at least one INTRA and one EXTRA image first.");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtInformation);

  AddBenchFrames();
  ASSERT_EQ(form_->Frames.size(), 4u);
  form_->resize(1400, 860);
  form_->show();
  QCoreApplication::processEvents();
  form_->btnAnalyze->click();
  // The count is still 1, so a successful analysis shows no dialog. The results are read straight
  // after the click: the analysis has to be complete when the click returns.
  EXPECT_EQ(answers.Messages.size(), 1u);
  ASSERT_TRUE(form_->HasResult) << U(form_->LabelStatus->text());
  EXPECT_TRUE(form_->btnAnalyze->isEnabled());
  // A null override cursor means that a wait cursor set for the calculation has been taken back.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  const TMultiFrameStatistics& s = form_->Statistics;
  EXPECT_EQ(s.PairsFormed, 2);
  EXPECT_EQ(s.PairsAccepted, 2);
  // The expected text is built from the window's own statistics, so this checks the wording and
  // the rounding; the physical value is checked separately below.
  EXPECT_EQ(U(form_->LabelStatus->text()),
            Format("Finished (SOR Neumann): 2 of 2 pairs used; combined map RMS %.3f nm, PV %.3f nm, Strehl %.4f. "
                   "Details on the \"Result and statistics\" page.",
                   s.CombinedRMSNm, s.CombinedPVNm, s.CombinedStrehl));
  // The square root of 20² + 10² is about 22.36 nm, so an RMS from about 19.4 to 25.4 nm passes.
  EXPECT_NEAR(s.CombinedRMSNm, std::hypot(20.0, 10.0), 3.0);
  EXPECT_EQ(form_->PageControlMain->currentWidget(), form_->TabResults);
  for (int r = 0; r < 4; ++r)
    EXPECT_THAT(U(Cell(form_->StringGridFrames, r, 6)), StartsWith("Analyzed: OK (SOR Neumann, group 1, weight "))
        << r;
  // The pair grid: files, quality control and the model column.
  ASSERT_EQ(form_->GridPairs->rowCount(), 2);
  EXPECT_EQ(Cell(form_->GridPairs, 0, 0), "1");
  EXPECT_EQ(Cell(form_->GridPairs, 1, 1), "i2.fits");
  EXPECT_EQ(Cell(form_->GridPairs, 1, 2), "e2.fits");
  EXPECT_EQ(Cell(form_->GridPairs, 0, 3), Q(FormatFloat("0.000000", form_->PairResults[0].EffectiveDefocusMm)));
  EXPECT_THAT(U(Cell(form_->GridPairs, 0, 10)), StartsWith("ACCEPTED; "));
  EXPECT_THAT(U(Cell(form_->GridPairs, 0, 10)), HasSubstr(" SOR it.; dz I "));
  EXPECT_THAT(U(Cell(form_->GridPairs, 0, 13)), StartsWith("symmetric; SOR Neumann ("));
  EXPECT_THAT(U(Cell(form_->GridPairs, 0, 13)), HasSubstr("; disc centroid; shift "));
  EXPECT_THAT(U(Cell(form_->GridPairs, 0, 13)), HasSubstr("; group 1"));
  // The second pair shows the same discs moved by whole pixels, so the two pairs share the weight
  // evenly: 1 / 2 = 0.5000.
  EXPECT_THAT(U(Cell(form_->GridPairs, 0, 13)), HasSubstr("; weight 0.5000"));
  EXPECT_NE(Cell(form_->GridPairs, 0, 6), "n/a");  // registered
  // The statistics grid: one row per coefficient.
  ASSERT_EQ(form_->GridStatistics->rowCount(), static_cast<int>(s.Coefficients.size()));
  for (int r = 0; r < form_->GridStatistics->rowCount(); ++r) {
    const TCoefficientStatistics& c = s.Coefficients[static_cast<std::size_t>(r)];
    EXPECT_EQ(Cell(form_->GridStatistics, r, 2), Q(c.Name));
    EXPECT_EQ(Cell(form_->GridStatistics, r, 9), Q(SafeFormatFloat("0.000", c.Combined)));
    EXPECT_EQ(Cell(form_->GridStatistics, r, 11), "-");  // one defocus group
  }
  // The protocol, its tables in columns: the repeatability table's header
  // lines up with its rows.
  const std::string memo = U(form_->MemoProtocol->toPlainText());
  // The memo shows the protocol with its tabs replaced by blanks, which makes columns comparable
  // by character offset in the lines below.
  EXPECT_EQ(memo, TabTablesAligned(MultiFrameProtocolText(s)));
  EXPECT_EQ(memo.find('\t'), std::string::npos);
  const std::size_t header = memo.find("  Pair  ");
  ASSERT_NE(header, std::string::npos);
  // The header line runs from the match to the next line break, and the first row starts one
  // character after that break. Offsets in the two lines agree only if the match is at the start
  // of its line.
  const std::string headerLine = memo.substr(header, memo.find('\n', header) - header);
  const std::size_t rowStart = header + headerLine.size() + 1;
  const std::string row = memo.substr(rowStart, memo.find('\n', rowStart) - rowStart);
  const std::size_t rms = headerLine.find("RMS [nm]");
  ASSERT_NE(rms, std::string::npos);
  // Guards the accesses below: substr throws when its start lies beyond the end of the row.
  ASSERT_GT(row.size(), rms);
  // Six characters hold an RMS with two digits before the point and three after it, such as
  // 22.361. Together with the blank checked next, this pins the number to the exact column where
  // its caption begins.
  EXPECT_EQ(row.substr(rms, 6), Format("%.3f", form_->PairResults[0].RMSNm).substr(0, 6)) << headerLine << "\n" << row;
  EXPECT_EQ(row[rms - 1], ' ');
  EXPECT_EQ(U(form_->LabelResultSummary->text()), MultiFrameStatisticsText(s));

  // Pictures of the three pages for a person to look at.
  form_->StringGridFrames->setCurrentCell(0, 0);  // previewed
  for (QWidget* page : {form_->TabImages, form_->TabResults, form_->TabProtocol}) {
    form_->PageControlMain->setCurrentWidget(page);
    QCoreApplication::processEvents();
    EXPECT_FALSE(SaveScreenshot(form_.get(), QStringLiteral("MultiFrameForm_") + page->objectName()).isEmpty());
  }
  // The frame grid's last columns, scrolled into view.
  form_->PageControlMain->setCurrentWidget(form_->TabImages);
  form_->StringGridFrames->scrollToItem(form_->StringGridFrames->item(0, 8));
  QCoreApplication::processEvents();
  EXPECT_FALSE(SaveScreenshot(form_.get(), QStringLiteral("MultiFrameForm_TabImagesScrolled")).isEmpty());

  // The preview replaces the protocol text and keeps the result.
  form_->btnPreviewPairs->click();
  EXPECT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->PageControlMain->currentWidget(), form_->TabProtocol);
  EXPECT_EQ(U(form_->MemoProtocol->toPlainText()),
            PairingPreviewText(form_->Frames, form_->Instrument, form_->Options, form_->Obstruction));
  EXPECT_EQ(form_->LabelStatus->text(), "Pairing preview shown in the Protocol tab (nothing was calculated).");
  // The preview calculates nothing, so the pair grid still holds the two rows of the analysis.
  EXPECT_EQ(form_->GridPairs->rowCount(), 2);
}

// An analysis that cannot form a pair must clear the old result, mark the enabled frames and
// restore the button and the cursor. The error is shown in a dialog, or goes into TestLog when the
// window has one.
TEST_F(MultiFrameRun, AFailedAnalysisMarksTheFramesAndGoesToTheLogWhenThereIsOne) {
  TSyntheticDisc disc;
  disc.Width = disc.Height = 48;
  disc.CenterX = disc.CenterY = 23.5;
  disc.Radius = 15;
  const TDoubleImage image = MakeSyntheticDisc(disc);
  form_->show();
  form_->AddFileList(rfkIntra, {Fits("a.fits", image), Fits("b.fits", image), Fits("c.fits", image)});
  // Disabling the third frame leaves two enabled INTRA frames and no EXTRA, and shows that a frame
  // not in use keeps its own status text.
  EditCell(2, 0, QStringLiteral("NO"));
  // Three INTRA frames form no pair: the engine's own message.
  form_->UpdateOptions();
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics statistics;
  // The engine is called directly with the window's frames and options to obtain its message. The
  // window must repeat it word for word, while only its beginning is fixed in this test.
  const std::string message = OrvoErrorMessage([&] {
    AnalyzeMultipleFrames(form_->Frames, form_->Instrument, 1, form_->Options, pairs, combined, 0.0, 0.0,
                          statistics);
  });
  ASSERT_THAT(message, StartsWith("No INTRA/EXTRA pair could be formed."));

  TDialogAnswers answers;
  // Pretends that an earlier result exists, so that the check after the click shows the failed run
  // removed it.
  form_->HasResult = true;
  form_->btnAnalyze->click();
  EXPECT_FALSE(form_->HasResult);
  EXPECT_EQ(U(form_->LabelStatus->text()), "Analysis failed: " + message);
  EXPECT_EQ(U(Cell(form_->StringGridFrames, 0, 6)), "Error: analysis failed: " + message);
  EXPECT_EQ(U(Cell(form_->StringGridFrames, 1, 6)), "Error: analysis failed: " + message);
  EXPECT_EQ(Cell(form_->StringGridFrames, 2, 6), "Loaded: disabled - not used");
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Multi-image analysis error");
  EXPECT_EQ(U(answers.Messages[0].Text), message);
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtError);
  // The button and the cursor must be restored on the error path too, or the window would be left
  // unusable after a failure.
  EXPECT_TRUE(form_->btnAnalyze->isEnabled());
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);

  // With a log: the exception, where it was raised and its call stack.
  form_->TestLog = std::make_unique<QStringList>();
  form_->btnAnalyze->click();
  // Still the one message of the first run: with a log the second failure opens no dialog.
  EXPECT_EQ(answers.Messages.size(), 1u);
  const QStringList& log = *form_->TestLog;
  // The least the log can hold is the exception line, the place where it was raised and one line
  // of call stack; the fixed indices below rely on this.
  ASSERT_GE(log.size(), 3);
  EXPECT_EQ(U(log[0]), "EXCEPTION EOrvoError: " + message);
  EXPECT_THAT(U(log[1]), StartsWith("  at $"));
  for (int i = 2; i < log.size(); ++i) {
    EXPECT_THAT(U(log[i]), StartsWith("  $")) << i;
  }
  // The status line reports the failure in the same words with or without a log.
  EXPECT_EQ(U(form_->LabelStatus->text()), "Analysis failed: " + message);
}

}  // namespace
