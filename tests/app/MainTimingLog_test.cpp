/*
 * Runs profile sessions in a real main window and checks the timing log they leave. Timed work is
 * gathered by the process-wide profiler, and the end of the outermost session writes it as a block
 * when the box is ticked. A window writes the header with its first block and then adds to the
 * file, so a new window begins the log again. Each test gets its own configuration and temporary
 * folders through environment variables, set before its window is made.
 */
#include <QCheckBox>
#include <QLabel>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "GuiTestSupport.h"
#include "MainUnit.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RoddierProfiler.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Hits may overlap, as the search goes on one character after the last hit: "aa" is found twice in
// "aaa". An empty part would be found at each position, giving the length plus one.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class TimingLog : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApplication();
    setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
    setenv("TMPDIR", temp_.Path().c_str(), 1);
    form_ = std::make_unique<TMainForm>();
  }
  // The window goes first, since its destruction can still write files into the folders named
  // above.
  void TearDown() override {
    form_.reset();
    unsetenv("TMPDIR");
  }
  // One evaluation's profile session with some timed work.
  void Session(const QString& label) {
    form_->BeginProfileSession(label);
    ProfileBegin(ppPreparation);
    ProfileEnd(ppPreparation);
    form_->EndProfileSession();
  }
  std::string Log() const { return ReadWholeFile(TMainForm::TimingLogFileName()); }

  TTempDir config_, temp_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(TimingLog, OneHeaderPerRunAndOneBlockPerSession) {
  form_->cbTimingLog->setChecked(true);
  form_->SetStatus("Wavefront calculated.");
  Session("Solve wavefront - SOR");
  EXPECT_THAT(form_->StatusText().toStdString(), StartsWith("Wavefront calculated.  [time "));
  EXPECT_THAT(form_->StatusText().toStdString(), ::testing::EndsWith(" ms, see RoddierTiming.log]"));
  Session("Wavefront calculation - SOR");
  const std::string log = Log();
  const std::vector<std::string> lines = SplitLines(log);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(lines[0], StartsWith("OrvoRoddier timing log, started "));
  // The time itself cannot be foretold, so the length is compared: a date and time of 19
  // characters is expected.
  EXPECT_EQ(lines[0].size(), std::string("OrvoRoddier timing log, started 2024-01-01 00:00:00").size());
  EXPECT_THAT(lines[1], StartsWith("FFTW threads "));
  EXPECT_THAT(lines[1], HasSubstr(" (thread library "));
  EXPECT_THAT(lines[1], ::testing::EndsWith("), SOR stop tolerance 0"));
  EXPECT_EQ(lines[2], "");
  EXPECT_THAT(lines[3], StartsWith("=== Solve wavefront - SOR  ("));
  EXPECT_EQ(Count(log, "OrvoRoddier timing log, started"), 1);
  EXPECT_EQ(Count(log, "=== Solve wavefront - SOR"), 1);
  EXPECT_EQ(Count(log, "=== Wavefront calculation - SOR"), 1);
  EXPECT_EQ(Count(log, "Interactive activity"), 0);
  EXPECT_TRUE(form_->TimingLogStarted);

  // Timed work between two sessions comes first in the next one's write.
  ProfileBegin(ppDrawOther);
  ProfileEnd(ppDrawOther);
  Session("Solve wavefront - SOR");
  EXPECT_EQ(Count(Log(), "=== Interactive activity since the last calculation"), 1);

  // The next run starts the log anew.
  form_ = std::make_unique<TMainForm>();
  form_->cbTimingLog->setChecked(true);
  Session("Solve wavefront - SOR");
  // The log held four blocks before this: three sessions and the interactive one. One header and
  // one block now show that it was overwritten, not added to.
  EXPECT_EQ(Count(Log(), "OrvoRoddier timing log, started"), 1);
  EXPECT_EQ(Count(Log(), "=== "), 1);
}

TEST_F(TimingLog, NestedSessionsWriteOnceWithTheNotesOfANewResult) {
  form_->cbTimingLog->setChecked(true);
  form_->BeginProfileSession("Solve wavefront - SOR Neumann (fast)");
  // The depth is now 2. The inner end brings it to 1 and writes nothing; the outer end brings it
  // to 0 and writes a single block under the outer label.
  form_->BeginProfileSession("Wavefront calculation - SOR Neumann (fast)");
  form_->ResultNotes = "SOR: converged";
  form_->NotesPending = true;
  form_->EndProfileSession();
  EXPECT_FALSE(std::filesystem::exists(TMainForm::TimingLogFileName()));
  EXPECT_EQ(form_->ProfileDepth, 1);
  form_->EndProfileSession();
  EXPECT_EQ(form_->ProfileDepth, 0);
  form_->EndProfileSession();  // unpaired: nothing
  EXPECT_EQ(form_->ProfileDepth, 0);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "=== "), 1);
  EXPECT_THAT(log, HasSubstr("=== Solve wavefront - SOR Neumann (fast)  ("));
  EXPECT_THAT(log, HasSubstr("\nSOR: converged\n"));
  // Writing the notes clears the flag, so a later session does not repeat them.
  EXPECT_FALSE(form_->NotesPending);
  EXPECT_THAT(log, ::testing::Not(HasSubstr("DM: grid")));
}

TEST_F(TimingLog, ADmEvaluationWritesItsThreeLinesOnce) {
  form_->cbTimingLog->setChecked(true);
  form_->BeginProfileSession("Solve wavefront - DM (Diffraction Model)");
  form_->BeginProfileSession("Wavefront calculation - DM (Diffraction Model)");
  TAdvancedDiagnostics& d = form_->DMDiagnostics;
  d.FFTGrid = 1024;
  d.GridProfileText = "precise";
  d.PreciseGrid = 1024;
  d.OptimizerText = "adaptive parabolic";
  d.SORIterations = 400;
  d.Passes = 3;
  d.Evaluations = 8;
  d.FFTCount = 64;
  d.Improved = true;
  d.SORMs = 12.3;
  d.SetupMs = 3;
  d.BasisMs = 4.5;
  d.SearchMs = 80;
  // Divided by the 8 evaluations this gives the 8.75 ms per evaluation in the expected text.
  d.ObjectiveMs = 70;
  d.FinishMs = 2;
  // Times are written with one decimal, so this appears as 101.8.
  d.TotalMs = 101.75;
  form_->HasDMDiagnostics = true;
  form_->EndProfileSession();
  form_->EndProfileSession();
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("\nDM: grid 1024 x 1024 (precise profile, precise grid 1024), search adaptive parabolic, "
                             "start SOR iterations 400\nDM: passes 3, model evaluations 8, FFT 64, improved True\n"
                             "DM times [ms]: start SOR 12.3, setup 3.0, modes 4.5, search 80.0 (objective 70.0 = "
                             "8.75 per evaluation), final 2.0, total 101.8\n"));
  EXPECT_EQ(Count(log, "DM: grid"), 1);
  // A new session forgets the report.
  Session("Solve wavefront - SOR Neumann (fast)");
  EXPECT_FALSE(form_->HasDMDiagnostics);
  EXPECT_EQ(Count(Log(), "DM: grid"), 1);
}

TEST_F(TimingLog, SwitchedOffItTouchesNoFile) {
  form_->SetStatus("Wavefront calculated.");
  Session("Solve wavefront - SOR");
  EXPECT_EQ(form_->StatusText(), "Wavefront calculated.");
  EXPECT_FALSE(std::filesystem::exists(TMainForm::TimingLogFileName()));
  EXPECT_FALSE(std::filesystem::exists(TMainForm::TimingLogFallbackFileName()));
  EXPECT_FALSE(form_->TimingLogStarted);
  // The session did time some work, and the profiler records it even with the box unticked, as the
  // next test shows; ending the session threw it away.
  EXPECT_FALSE(ProfileHasData());
}

TEST_F(TimingLog, TickingTheBoxStartsTheProfileAfresh) {
  ProfileBegin(ppDrawOther);
  ProfileEnd(ppDrawOther);
  ASSERT_TRUE(ProfileHasData());
  form_->cbTimingLog->setChecked(true);
  // Time spent before the box was ticked would otherwise appear as interactive activity ahead of
  // the first session.
  EXPECT_FALSE(ProfileHasData());
  // Not inside a session.
  form_->cbTimingLog->setChecked(false);
  form_->BeginProfileSession("Solve wavefront - SOR");
  ProfileBegin(ppDrawOther);
  ProfileEnd(ppDrawOther);
  form_->cbTimingLog->setChecked(true);
  // With a session open the tick keeps the data, which include the part of this session already
  // timed.
  EXPECT_TRUE(ProfileHasData());
  form_->EndProfileSession();
}

TEST_F(TimingLog, AnUnwritableDataFolderSendsTheLogToThePrivateTemporaryFolder) {
  // Root ignores folder permissions: a regular file where the folder should be.
  WriteWholeFile(config_.File("blocked"), "a file, not a folder");
  // No folder can be made below a regular file, so this path cannot be created by any user.
  setenv("ORVO_CONFIG_DIR", config_.File("blocked/config").c_str(), 1);
  form_ = std::make_unique<TMainForm>();
  form_->cbTimingLog->setChecked(true);
  Session("Solve wavefront - SOR");
  // The second session shows that the fallback file is added to as well: one header, two blocks.
  Session("Solve wavefront - SOR");
  const std::string fallback = TMainForm::TimingLogFallbackFileName();
  EXPECT_THAT(fallback, StartsWith(temp_.Path() + "OrvoRoddier-"));
  const std::string log = ReadWholeFile(fallback);
  EXPECT_THAT(log, StartsWith("OrvoRoddier timing log, started "));
  EXPECT_EQ(Count(log, "OrvoRoddier timing log, started"), 1);
  EXPECT_EQ(Count(log, "=== Solve wavefront - SOR"), 2);
  // The fallback folder belongs to this user alone.
  const auto perms = std::filesystem::status(std::filesystem::path(fallback).parent_path()).permissions();
  // Masks out the owner's bits, so just the rights of the group and of others must be empty.
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
