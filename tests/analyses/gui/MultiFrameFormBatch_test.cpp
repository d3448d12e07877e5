// The option lines, frame lines, batch runs and test scripts of the
// multi-frame window, on frame files of the geometric bench.
#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "FitsFixtures.h"
#include "FrameCalibration.h"
#include "GeometricPair.h"
#include "GuiLayout.h"
#include "GuiTestSupport.h"
#include "MultiFrameFormUnit.h"
#include "OrvoDialogs.h"
#include "OrvoPlatform.h"
#include "OrvoRadioGroup.h"
#include "RoddierSettings.h"
#include "RoddierZernike.h"
#include "TestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a TMultiFrameForm through its text interfaces and compares what comes out. Option lines
// go into and out of Options and the controls, frame lines fill Frames, and batches and scripts
// are armed with StartBatch or StartTest and then run inside exec(), whose return value, summaries
// and log lines are checked. The fixture takes the form's instrument and the image files from one
// synthetic setup, so the frames match the instrument. Dialog mode, message sink, screen density
// and configuration directory are global to the process, which is why TearDown resets them after
// each test.
QString Q(const std::string& text) { return QString::fromStdString(text); }

// With these figures the defocus works out as 64 * 3.76 * 5 / 1000 = 1.2032 mm. The drawn planes
// and the forms both read their instrument from here, so a change reaches both sides together.
TGeometricPairSetup BenchSetup() {
  TGeometricPairSetup setup;
  setup.Instrument.DefocusMm = 64 * 3.76 * 5 / 1000.0;
  setup.Size = 96;
  setup.Terms = {{4, 0, 20.0}, {2, 2, 10.0}};
  setup.Background = 10.0;
  setup.InteriorSubsamples = 2;
  setup.EdgeSubsamples = 8;
  return setup;
}

// A text ending in a newline leaves an empty last piece after the split: "a\nb\n" gives three
// pieces, of which two are kept. Only one such piece is dropped, so further blank lines at the end
// still count in the size checks, and an empty file gives an empty list.
QStringList FileLines(const QString& path) {
  QStringList lines = Q(ReadWholeFile(path.toStdString())).split(QLatin1Char('\n'));
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

class MultiFrameBatch : public ::testing::Test {
 protected:
  // The configuration directory is redirected first and the form is created last, so the form is
  // built when all the global state is already in place.
  void SetUp() override {
    TestApplication();
    OrvoSetConfigDirOverride(config_.Path());
    FrameCalibrationInit();
    ResetRoddierSettings();
    SORUseGPU = false;
    ClearZernikeBasisCache();
    SetScreenPixelsPerInch(96);
    TMultiFrameOptions options = DefaultMultiFrameOptions();
    options.RotateExtra180 = false;  // the bench draws both pupils the same way round
    form_ = TMultiFrameForm::CreateConfigured(nullptr, BenchSetup().Instrument, 1, options, 0.0, 0.0);
  }
  void TearDown() override {
    // The form goes first, while the settings, the screen density and the configuration directory
    // it was created under are still in force.
    form_.reset();
    SetDialogsBatchMode(false);
    SetBatchMessageSink(nullptr);
    SetScreenPixelsPerInch(0);
    ResetRoddierSettings();
    ClearZernikeBasisCache();
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
  }

  // INTRA (-1) or EXTRA (+1) plane of the bench as a FITS file.
  QString Plane(const std::string& name, int side) {
    // Function-local statics are built once per process, on the first call, and then shared by all
    // tests using this fixture. The first call draws both planes, whichever side it asks for. They
    // are const because a change made by one test would reach the others.
    static const TDoubleImage intra = GeometricPairPlane(BenchSetup(), -1);
    static const TDoubleImage extra = GeometricPairPlane(BenchSetup(), +1);
    const std::string path = files_.File(name);
    EXPECT_TRUE(WriteFitsImage(path, side < 0 ? intra : extra)) << name;
    return Q(path);
  }
  // Gives a path inside the test's own directory without writing anything there, so a load from it
  // has to fail.
  QString Missing(const std::string& name) { return Q(files_.File(name)); }

  TTempDir config_;
  TTempDir files_;
  std::unique_ptr<TMultiFrameForm> form_;
};

TEST_F(MultiFrameBatch, OptionLinesOfTheDefaults) {
  // The fixture's form has RotateExtra180 switched off, so a form with the untouched defaults
  // replaces it here; otherwise the third line would not read RotateExtra180=1.
  form_ = TMultiFrameForm::CreateConfigured(nullptr, BenchSetup().Instrument, 1, DefaultMultiFrameOptions(), 0.0, 0.0);
  // The leftover entry shows that GetSetOptions replaces the list: were it to append, "stale"
  // would stay in front of the Model line.
  QStringList lines{QStringLiteral("stale")};
  form_->GetSetOptions(lines);
  EXPECT_THAT(lines, ElementsAre("Model=SOR", "UseRegistration=1", "RotateExtra180=1", "UseMedian=1",
                                 "RobustSigma=3.5", "MinCorrelation=-1", "Pairing=0", "PairToleranceMm=0.05",
                                 "Registration=0", "AutoModel=0", "AsymmetryThresholdPct=30", "RejectInconsistent=0",
                                 "ResidualWeights=1", "AllGroups=0"));
  // The controls' state counts.
  form_->EditAsymThreshold->setText(QStringLiteral("12.5"));
  form_->CheckAllGroups->setChecked(true);
  // The same list is passed again while it still holds the old lines. Entry 10 can change from 30
  // to 12.5 only if the list is rebuilt from the controls.
  form_->GetSetOptions(lines);
  EXPECT_EQ(lines[10], "AsymmetryThresholdPct=12.5");
  EXPECT_EQ(lines[13], "AllGroups=1");
}

TEST_F(MultiFrameBatch, OptionLinesAreReadWithTheirLimits) {
  // Each case pairs one line with a condition on the resulting options. Conditions that capture d
  // expect the earlier value to be kept; the others expect a definite new value.
  struct TCase {
    const char* Line;
    std::function<bool(const TMultiFrameOptions&)> Holds;
  };
  // This has to be a copy: form_->Options is overwritten in the loop below, and the lambdas hold a
  // reference to d.
  const TMultiFrameOptions d = form_->Options;
  // A line can be taken, adjusted or refused. RobustSigma=0 is taken as it is, but 0.05 is raised
  // to 0.1 and -1 is refused. Keys and model names ignore case, and blanks around the model are
  // dropped. A decimal comma, a word in place of a number and an overflowing 1e999 all keep the
  // old value. UseMedian=true ends up off, so the word does not count as 1. Percentages are stored
  // as fractions, 35 becoming 0.35, hence the small tolerance there.
  const TCase cases[] = {
      {"RobustSigma=0", [](const TMultiFrameOptions& o) { return o.RobustSigmaLimit == 0.0; }},
      {"RobustSigma=0.05", [](const TMultiFrameOptions& o) { return o.RobustSigmaLimit == 0.1; }},
      {"RobustSigma=-1", [&](const TMultiFrameOptions& o) { return o.RobustSigmaLimit == d.RobustSigmaLimit; }},
      {"MinCorrelation=5", [&](const TMultiFrameOptions& o) { return o.MinCorrelation == d.MinCorrelation; }},
      {"MinCorrelation=-5", [](const TMultiFrameOptions& o) { return o.MinCorrelation == -1.0; }},
      {"Pairing=7", [&](const TMultiFrameOptions& o) { return o.PairingMode == d.PairingMode; }},
      {"Pairing=x", [&](const TMultiFrameOptions& o) { return o.PairingMode == d.PairingMode; }},
      {"UseMedian=true", [](const TMultiFrameOptions& o) { return !o.UseMedian; }},
      {"Model= dm ", [](const TMultiFrameOptions& o) { return o.Model == mfmDiffraction; }},
      {"PairToleranceMm=0,2", [&](const TMultiFrameOptions& o) { return o.PairingToleranceMm == d.PairingToleranceMm; }},
      {"PairToleranceMm=-1", [&](const TMultiFrameOptions& o) { return o.PairingToleranceMm == d.PairingToleranceMm; }},
      {"Registration=-3", [&](const TMultiFrameOptions& o) { return o.RegistrationMethod == d.RegistrationMethod; }},
      {"AsymmetryThresholdPct=35", [](const TMultiFrameOptions& o) { return std::fabs(o.AsymmetryThreshold - 0.35) < 1e-15; }},
      {"AsymmetryThresholdPct=-5", [&](const TMultiFrameOptions& o) { return o.AsymmetryThreshold == d.AsymmetryThreshold; }},
      {"AsymmetryThresholdPct=1e999", [&](const TMultiFrameOptions& o) { return o.AsymmetryThreshold == d.AsymmetryThreshold; }},
      {"ResidualWeights=0", [](const TMultiFrameOptions& o) { return o.CombineWeighting == cwEqual; }},
      {"allgroups=1", [](const TMultiFrameOptions& o) { return o.GroupCombination == gcAllGroups; }},
      {"Unknown=1", [&](const TMultiFrameOptions& o) { return o.UseMedian == d.UseMedian; }},
  };
  for (const TCase& c : cases) {
    // Going back to d before each line keeps a value set by one case from making a later "kept"
    // case pass or fail.
    form_->Options = d;
    form_->ApplySetOptions({QString::fromLatin1(c.Line)});
    EXPECT_TRUE(c.Holds(form_->Options)) << c.Line;
  }
  // A refused key keeps its option, and the window says which and why.
  form_->ApplySetOptions({QStringLiteral("Pairing=99")});
  EXPECT_EQ(form_->LabelStatus->text(), QStringLiteral("Set options: [MultiFrame] Pairing=99: allowed is an integer "
                                                       "from 0 to 2"));

  // The limits belong to values read: a missing key keeps even a value below them.
  form_->Options = d;
  form_->Options.RobustSigmaLimit = 0.0;
  form_->ApplySetOptions({QStringLiteral("UseMedian=0")});
  EXPECT_EQ(form_->Options.RobustSigmaLimit, 0.0);

  // Written into the controls without clearing a result or asking.
  TDialogAnswers answers;
  form_->Options = d;
  // A result and a status text are planted so that losing either would show. Filling the controls
  // from code must not be handled like an edit by the user, which could discard the result or
  // raise a question.
  form_->HasResult = true;
  form_->SetStatus(QStringLiteral("Finished"));
  form_->ApplySetOptions({QStringLiteral("Model=DM"), QStringLiteral("AllGroups=1"), QStringLiteral("Pairing=1"),
                          QStringLiteral("MinCorrelation=0.25")});
  EXPECT_TRUE(answers.Messages.empty());
  EXPECT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->LabelStatus->text(), "Finished");
  EXPECT_TRUE(form_->Ready);
  // Index 1 of the mode group belongs to the DM model set by the first line.
  EXPECT_EQ(form_->rbMode->ItemIndex(), 1);
  EXPECT_TRUE(form_->CheckAllGroups->isChecked());
  EXPECT_EQ(form_->edMinCorrelation->text(), "0.250");
  // An empty list must not fall back to defaults: the model stays the one set by the call before.
  form_->ApplySetOptions({});  // nothing to read
  EXPECT_EQ(form_->Options.Model, mfmDiffraction);
}

TEST_F(MultiFrameBatch, FrameLinesSetTheFrameTheirFileLoaded) {
  TDialogAnswers answers;
  // The defocus a frame gets when its lines give no usable one, here 1.2032 mm.
  const double defaultDz = std::fabs(BenchSetup().Instrument.DefocusMm);
  // A property line acts on the frame loaded by the last INTRA or EXTRA line. PAIR 4 comes before
  // any frame and is dropped. After gone.fit fails there is no current frame, so PAIR 9 and
  // DISABLED are dropped too and do not fall back on a.fit. The keyword may be in lower case, but
  // with a blank in front it is not recognised: c.fit is not loaded, which is why two frames are
  // expected. The unknown FOCUS line has no effect either.
  form_->AddFrameLines({QStringLiteral("PAIR 4"),  // no frame yet
                        QStringLiteral("EXTRA ") + Plane("b.fit", +1), QStringLiteral("DEFOCUS -1.5"),
                        QStringLiteral("PAIR 2"), QStringLiteral("DISC 180"), QStringLiteral("DISABLED"),
                        QStringLiteral("intra ") + Plane("a.fit", -1), QStringLiteral("DEFOCUS 0"),
                        QStringLiteral("PAIR -3"), QStringLiteral("DISC -5"),
                        QStringLiteral("EXTRA ") + Missing("gone.fit"), QStringLiteral("PAIR 9"),
                        QStringLiteral("DISABLED"), QStringLiteral(" INTRA ") + Plane("c.fit", -1),
                        QStringLiteral("FOCUS 3")});
  ASSERT_EQ(form_->Frames.size(), 2u);
  const TRoddierFrame& b = form_->Frames[0];
  EXPECT_EQ(b.Kind, rfkExtra);
  // A given defocus is held twice, as -1.5 with its sign and as the magnitude 1.5.
  EXPECT_EQ(b.SignedDefocusMm, -1.5);
  EXPECT_EQ(b.DefocusMm, 1.5);
  EXPECT_EQ(b.PairNumber, 2);
  EXPECT_EQ(b.DiscDiameterPx, 180.0);
  EXPECT_FALSE(b.Enabled);
  const TRoddierFrame& a = form_->Frames[1];
  EXPECT_EQ(a.Kind, rfkIntra);
  EXPECT_EQ(a.FileName, files_.File("a.fit"));
  // DEFOCUS 0 counts as not given: the signed value stays 0 and the magnitude is the default.
  // Negative pair numbers and disc diameters likewise end up as 0.
  EXPECT_EQ(a.SignedDefocusMm, 0.0);
  EXPECT_DOUBLE_EQ(a.DefocusMm, defaultDz);
  EXPECT_EQ(a.PairNumber, 0);
  EXPECT_EQ(a.DiscDiameterPx, 0.0);
  EXPECT_TRUE(a.Enabled);  // the lines after the failed file left it alone
  ASSERT_EQ(answers.Messages.size(), 1u);  // the missing file, interactively
  EXPECT_EQ(answers.Messages[0].Title, "Image loading error");
  // Column 3 shows the signed defocus when the frame has one of its own, and column 7 the pair
  // number.
  EXPECT_EQ(form_->StringGridFrames->item(0, 3)->text(), "-1.500000");
  EXPECT_EQ(form_->StringGridFrames->item(0, 7)->text(), "2");
}

TEST_F(MultiFrameBatch, BatchOfGoodFilesEndsOKWithAResultAndNoBox) {
  SetDialogsBatchMode(true);
  std::vector<QString> boxes;
  // The sink refers to a local vector, so boxes has to outlive exec(). TearDown takes the sink out
  // again.
  SetBatchMessageSink([&](const TMessageRequest& r) { boxes.push_back(r.Title + QStringLiteral(": ") + r.Text); });
  form_->StartBatch({QStringLiteral("INTRA ") + Plane("i.fit", -1), QStringLiteral("EXTRA ") + Plane("e.fit", +1)});
  // StartBatch only arms a timer. The work is done once exec() runs the event loop, and the form
  // then has to close itself, as nobody presses a button here.
  EXPECT_TRUE(form_->TestTimer->isActive());
  EXPECT_EQ(form_->TestTimer->interval(), 300);
  EXPECT_EQ(form_->exec(), QDialog::Accepted);
  EXPECT_TRUE(form_->HasResult);
  EXPECT_EQ(form_->Frames.size(), 2u);
  EXPECT_TRUE(std::isfinite(form_->Statistics.CombinedRMSNm));
  // The text after << is evaluated only if the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(boxes.empty()) << boxes.front().toStdString();
  EXPECT_TRUE(form_->LoadErrorSummary.isEmpty());
  EXPECT_TRUE(form_->BatchSummary.isEmpty());
}

TEST_F(MultiFrameBatch, BatchWhoseFilesAllFailEndsCancelWithTheSummaries) {
  SetDialogsBatchMode(true);
  std::vector<QString> boxes;
  SetBatchMessageSink([&](const TMessageRequest& r) { boxes.push_back(r.Text); });
  const QString p1 = Missing("x1.fit"), p2 = Missing("x2.png");
  form_->StartBatch({QStringLiteral("INTRA ") + p1, QStringLiteral("DEFOCUS 1"), QStringLiteral("EXTRA ") + p2});
  EXPECT_EQ(form_->exec(), QDialog::Rejected);
  EXPECT_FALSE(form_->HasResult);
  EXPECT_TRUE(boxes.empty());
  ASSERT_TRUE(form_->TestLog);
  // Two failed files give two log lines; the DEFOCUS line between them has no frame to set and
  // adds nothing.
  ASSERT_EQ(form_->TestLog->size(), 2);
  // The reason depends on the loader, so it is cut out of the log line instead of being written
  // down here. "LOAD ERROR " has 11 characters, then come the path and the 2 characters of ": ",
  // and the rest is the reason.
  const QString m1 = (*form_->TestLog)[0].mid(QStringLiteral("LOAD ERROR ").size() + p1.size() + 2);
  const QString m2 = (*form_->TestLog)[1].mid(QStringLiteral("LOAD ERROR ").size() + p2.size() + 2);
  EXPECT_FALSE(m1.isEmpty());
  // One arg() call with four strings fills all the places in one pass, so a percent sign inside a
  // path or a reason is not taken for another place marker.
  EXPECT_EQ(form_->LoadErrorSummary, QStringLiteral("image not loaded: %1: %2 | image not loaded: %3: %4")
                                         .arg(p1, m1, p2, m2));
  EXPECT_EQ(form_->BatchSummary, QStringLiteral("LOAD ERROR %1: %2 | LOAD ERROR %3: %4").arg(p1, m1, p2, m2));

  // Nothing logged at all: the summary says so.
  form_ = TMultiFrameForm::CreateConfigured(nullptr, BenchSetup().Instrument, 1, DefaultMultiFrameOptions(), 0.0, 0.0);
  // A new form starts without the log of the run before. The comment line loads nothing and logs
  // nothing, so the summary falls back to its fixed text.
  form_->StartBatch({QStringLiteral("# no frames")});
  EXPECT_EQ(form_->exec(), QDialog::Rejected);
  EXPECT_EQ(form_->BatchSummary, "MultiFrame: no result");
  EXPECT_TRUE(form_->LoadErrorSummary.isEmpty());
}

TEST_F(MultiFrameBatch, TestScriptLogsRemovalsAndTheResultAndTakesSnapshots) {
  const QString snapshots = QDir(TestOutputDir()).filePath(QStringLiteral("MultiFrameSnapshot"));
  // Pictures left by an earlier run would satisfy the size checks below even if this run wrote
  // none.
  QDir(snapshots).removeRecursively();
  const QString script = Q(files_.File("run.txt"));
  WriteWholeFile(script.toStdString(),
                 ("INTRA " + Plane("a.fit", -1) + "\nEXTRA " + Plane("b.fit", +1) + "\nINTRA " + Plane("c.fit", -1) +
                  "\nMODEL dm\nREMOVE 3\nREMOVE 5\nSNAPSHOT " + snapshots + "\n")
                     .toStdString());
  TDialogAnswers answers;
  // MODEL dm raises a question while the script is running, so the answer has to be queued before
  // exec().
  answers.AnswerMessage(mrNo);  // keep SOR
  form_->StartTest(script);
  EXPECT_EQ(form_->TestTimer->interval(), 500);
  EXPECT_EQ(form_->exec(), QDialog::Accepted);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Warning");
  EXPECT_EQ(form_->Options.Model, mfmSOR);

  const QStringList log = FileLines(script + QStringLiteral(".result.txt"));
  // The four lines are one for each REMOVE, the number of frames and the result. The loads, MODEL
  // and SNAPSHOT add none.
  ASSERT_EQ(log.size(), 4) << log.join('\n').toStdString();
  EXPECT_EQ(log[0], "after REMOVE 3: 2 frames, grid rows 3, row 1 file \"a.fit\"");
  // REMOVE 3 leaves two of the three frames. There is no frame 5, so the second removal changes
  // nothing but is still logged. The row count in the log is one more than the number of frames.
  EXPECT_EQ(log[1], "after REMOVE 5: 2 frames, grid rows 3, row 1 file \"a.fit\"");
  EXPECT_EQ(log[2], "2 frames");
  EXPECT_THAT(log[3].toStdString(), StartsWith("RESULT "));

  const QStringList layout = FileLines(snapshots + QStringLiteral("/layout.txt"));
  ASSERT_FALSE(layout.isEmpty());
  EXPECT_THAT(layout[0].toStdString(), StartsWith("Screen "));
  EXPECT_THAT(layout[0].toStdString(), HasSubstr(", 96 PPI"));
  const QStringList hints = FileLines(snapshots + QStringLiteral("/hints.txt"));
  ASSERT_GE(hints.size(), 2);
  EXPECT_EQ(hints[1], "MultiFrameForm (OrvoRoddier - Multiple INTRA/EXTRA Images)");
  // Each of the three pages is expected at two sizes. A picture that is missing or unreadable
  // loads as a null QImage of size 0 x 0 and fails the comparison.
  for (int k = 0; k < 3; ++k) {
    const QImage design(snapshots + QStringLiteral("/MultiFrameResult_design_PageControlMain_%1.png").arg(k));
    EXPECT_EQ(design.size(), QSize(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight)) << k;
    const QImage small(snapshots + QStringLiteral("/MultiFrameResult_small_PageControlMain_%1.png").arg(k));
    EXPECT_EQ(small.size(), QSize(812, 560)) << k;
  }
  // Taking the small pictures must not leave a different minimum size behind on the form.
  EXPECT_EQ(form_->minimumSize(), QSize(kMultiFrameFormDesignWidth, kMultiFrameFormDesignHeight));
}

TEST_F(MultiFrameBatch, UnreadableScriptIsLoggedAndTheLogStillSaved) {
  const QString script = Q(files_.File("missing-script.txt"));
  form_->StartTest(script);
  // The failure is caught inside the run: exec() still returns, and the log is written beside the
  // path the script would have had.
  EXPECT_EQ(form_->exec(), QDialog::Rejected);
  const QStringList log = FileLines(script + QStringLiteral(".result.txt"));
  ASSERT_EQ(log.size(), 2) << log.join('\n').toStdString();
  EXPECT_THAT(log[0].toStdString(), StartsWith("TEST ERROR "));
  EXPECT_THAT(log[0].toStdString(), HasSubstr(": Unable to open file \"" + script.toStdString() + "\""));
  EXPECT_THAT(log[1].toStdString(), StartsWith("  at "));
}

}  // namespace
