/*
 * Checks how the main form behaves as a job: where its problem messages go, which output files it
 * writes and when, what it asks on closing and how it reacts when the parent process has gone. The
 * tests set the form's fields directly, call one job method and then read back the error text, the
 * status line or the files in a temporary folder. InteractiveJobWithResult builds the common
 * starting state and replaces the stored result, so SpoilPupil and changes to that result have to
 * come after it. DiffractionCancelRequested lies outside the form, so the test that uses it clears
 * it before and after.
 */
#include "MainFormTest.h"
#include "MainUnit.h"

#include <QLineEdit>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "DiffractionSolver.h"
#include "GuiTestSupport.h"
#include "OrvoContract.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "RoddierReliability.h"
#include "RoddierSOR.h"
#include "SyntheticResults.h"
#include "TestSupport.h"

namespace {

using ::testing::HasSubstr;

class MainJob : public TMainFormTest {
 protected:
  // An interactive job with an output folder, and a stored pair result of
  // about 20 nm RMS.
  void InteractiveJobWithResult() {
    // Batch is not touched here, so the job is interactive only as long as the test has not set
    // that flag itself.
    form_->Contract.Active = true;
    form_->Contract.OutDir = out_.Path();
    form_->Contract.JobPath = "/jobs/night.roddierset";
    form_->edDefocusMm->setText("1.5");
    form_->StoredResult = ZernikeResult(65, 30, 0, 4, 0, 20.0);
    form_->StoredResult.RMSIncluded = 20.0;
    form_->StoredResult.PVIncluded = 60.0;
    form_->ResultCalibration.DiscRadiusPx = 30;
    form_->ResultCalibration.DiscDiameterPx = 60;
    form_->HasResult = true;
    form_->ResultKind = rkPair;
    form_->ResultReliabilityLevel = rrHigh;
  }

  // Makes a share of the pupil pixels NaN in both maps.
  void SpoilPupil(double share) {
    TWavefrontResult& r = form_->StoredResult;
    const int total = static_cast<int>(MaskPixelArea(r.Mask));
    int spoiled = 0;
    // The bound is compared as a double, so a fractional share is rounded up: 0.04 of 1010 pupil
    // pixels is 40.4, and 41 pixels are spoiled. Both loops test it, so the scan ends at once, and
    // the spoiled pixels are the first ones in row order. A share of 1.0 reaches every pupil
    // pixel.
    for (int y = 0; y < r.Mask.Height() && spoiled < share * total; ++y)
      for (int x = 0; x < r.Mask.Width() && spoiled < share * total; ++x)
        if (r.Mask[y][x]) {
          // The mask keeps these pixels, so they still count as pupil and turn up as non-finite
          // instead of dropping out of the total.
          r.SORMap[y][x] = r.ModalMap[y][x] = std::numeric_limits<double>::quiet_NaN();
          ++spoiled;
        }
  }

  TTempDir out_;
};

TEST_F(MainJob, ProblemsOfABatchJobBecomeItsErrorTextOnceAndShowNoBox) {
  TDialogAnswers answers;
  form_->BatchJobRunning = true;
  // The answer is mrOK although the box offered only Yes and No, so a caller that tests for mrYes
  // does not go on. Title and text are joined with a colon, and "\n" and "\r\n" each become one
  // space.
  EXPECT_EQ(form_->ShowProblem(QStringLiteral("Registration error"), QStringLiteral("first line\nsecond line\r\nthird"),
                               TMsgDlgType::mtError, mbYes | mbNo),
            mrOK);
  EXPECT_EQ(form_->JobErrorText, "Registration error: first line second line third");
  // The second problem must not replace the first, which is the one that names the cause.
  form_->ShowProblem(QStringLiteral("Data missing"), QStringLiteral("later"), TMsgDlgType::mtInformation, mbOK);
  EXPECT_EQ(form_->JobErrorText, "Registration error: first line second line third");
  EXPECT_TRUE(answers.Messages.empty());
}

TEST_F(MainJob, ProblemsOutsideABatchJobAreShownInABox) {
  TDialogAnswers answers;
  answers.AnswerMessage(mrNo);
  EXPECT_EQ(form_->ShowProblem(QStringLiteral("Disc diameter"), QStringLiteral("two\nlines"), TMsgDlgType::mtWarning,
                               mbYes | mbNo),
            mrNo);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Disc diameter");
  EXPECT_EQ(answers.Messages[0].Text, "two\nlines");
  EXPECT_EQ(answers.Messages[0].Type, TMsgDlgType::mtWarning);
  EXPECT_EQ(answers.Messages[0].Buttons, unsigned(mbYes | mbNo));
  EXPECT_TRUE(form_->JobErrorText.isEmpty());
}

TEST_F(MainJob, OutputsOfAResult) {
  InteractiveJobWithResult();
  form_->CausticWarning = QStringLiteral("caustic\nin the disc");
  QString error;
  ASSERT_TRUE(form_->WriteContractOutputs(error)) << error.toStdString();
  EXPECT_TRUE(OrvoFileExists(out_.File("wavefront.wft")));
  EXPECT_FALSE(OrvoFileExists(out_.File("protocol.pdf")));
  TOrvoContractResult result;
  ASSERT_TRUE(OrvoReadContractResult(out_.Path(), result));
  EXPECT_EQ(result.Module, "OrvoRoddier");
  EXPECT_EQ(result.Version, form_->ProgramVersion.toStdString());
  EXPECT_EQ(result.Status, "ok");
  EXPECT_EQ(result.Reliability, "HIGH");
  EXPECT_EQ(result.Warnings, "caustic in the disc");
  EXPECT_NEAR(result.RmsNm, 20.0, 0.5);
  EXPECT_GT(result.PvNm, result.RmsNm);
  EXPECT_DOUBLE_EQ(result.WavelengthNm, 555);
  EXPECT_DOUBLE_EQ(result.DiameterMm, 200);
  // The expected value is worked out from the RMS just read back, not from 20 nm, so the tolerance
  // can be tiny.
  EXPECT_NEAR(result.Strehl, StrehlFromRMS(result.RmsNm, 555), 1e-9);
  EXPECT_TRUE(std::isnan(result.RmsUncNm));
  EXPECT_FALSE(result.Surface);
  EXPECT_EQ(result.SetPath, "/jobs/night.roddierset");
  EXPECT_EQ(result.WftFile, "wavefront.wft");
  EXPECT_EQ(result.ProtocolFile, "protocol.txt");
  const TOrvoIniFile status(out_.File("status.ini"));
  EXPECT_EQ(status.ReadString("Status", "Phase", ""), "done");
  EXPECT_EQ(status.ReadString("Status", "Percent", ""), "100");
}

TEST_F(MainJob, NonFinitePupilPixelsAreCountedAndLowerAGoodRatingAboveFivePercent) {
  struct TCase {
    double Share;
    TRoddierReliability Level;
    const char* Reliability;
  };
  // The shares lie on both sides of 5 percent. High and normal ratings both drop to LIMITED, while
  // LOW stays LOW: the rule may lower a rating but never raise it.
  const TCase cases[] = {{0.04, rrHigh, "HIGH"}, {0.08, rrHigh, "LIMITED"}, {0.08, rrNormal, "LIMITED"},
                         {0.08, rrLow, "LOW"}};
  for (const TCase& c : cases) {
    // The fresh result removes the NaNs of the previous case and sets the rating back to high,
    // which is why c.Level is assigned after it.
    InteractiveJobWithResult();
    SpoilPupil(c.Share);
    form_->ResultReliabilityLevel = c.Level;
    QString error;
    ASSERT_TRUE(form_->WriteContractOutputs(error)) << error.toStdString();
    TOrvoContractResult result;
    ASSERT_TRUE(OrvoReadContractResult(out_.Path(), result));
    EXPECT_EQ(result.Reliability, c.Reliability) << c.Share;
    EXPECT_THAT(result.Warnings, HasSubstr("pixels of the pupil ("));
    EXPECT_THAT(result.Warnings, HasSubstr("%) are not finite and were left out of RMS / PV"));
    EXPECT_TRUE(std::isfinite(result.RmsNm));
    EXPECT_EQ(form_->ResultReliabilityLevel, c.Level);  // the stored rating stays
  }
}

TEST_F(MainJob, OutputsFailWithTheirReason) {
  QString error;
  form_->Contract.OutDir = out_.Path();
  // Even without a result the failure is recorded in status.ini, so whoever waits for the job sees
  // the phase "failed".
  EXPECT_FALSE(form_->WriteContractOutputs(error));
  EXPECT_EQ(error, "no wavefront result");
  EXPECT_EQ(TOrvoIniFile(out_.File("status.ini")).ReadString("Status", "Phase", ""), "failed");

  InteractiveJobWithResult();
  form_->edApertureMm->setText("0");
  EXPECT_FALSE(form_->WriteContractOutputs(error));
  EXPECT_THAT(error.toStdString(), ::testing::StartsWith("instrument parameters: "));
  EXPECT_FALSE(form_->JobMetricsNotFinite);

  form_->edApertureMm->setText("200");
  InteractiveJobWithResult();
  // With every pupil pixel NaN and the stored RMS infinite, neither the maps nor the stored figure
  // can supply a finite RMS. JobMetricsNotFinite tells this failure from the instrument failure
  // above.
  SpoilPupil(1.0);
  form_->StoredResult.RMSIncluded = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(form_->WriteContractOutputs(error));
  EXPECT_EQ(error, "the wavefront RMS / PV is not a finite number");
  EXPECT_TRUE(form_->JobMetricsNotFinite);
  EXPECT_FALSE(OrvoFileExists(out_.File("result.ini")));
}

TEST_F(MainJob, AnInteractiveJobWritesItsOutputsOncePerNewResult) {
  InteractiveJobWithResult();
  form_->DisplayedResultChanged();
  ASSERT_TRUE(OrvoFileExists(out_.File("result.ini")));
  // Deleting the file makes a second write visible: if result.ini is back after the next call, the
  // same result was written twice.
  std::remove(out_.File("result.ini").c_str());
  form_->ContractResultChanged();  // the same result: nothing new
  EXPECT_FALSE(OrvoFileExists(out_.File("result.ini")));
  form_->edApertureMm->setText("-1");
  // An interactive job reports a failed write in the status line.
  form_->DisplayedResultChanged();
  EXPECT_THAT(form_->StatusText().toStdString(),
              ::testing::StartsWith("Outputs for OrvoAnalyser not written: instrument parameters: "));

  // A batch job writes its outputs at its end only.
  form_->edApertureMm->setText("200");
  form_->Contract.Batch = true;
  form_->DisplayedResultChanged();
  EXPECT_FALSE(OrvoFileExists(out_.File("result.ini")));
}

TEST_F(MainJob, WarningsOfAPairResultJoined) {
  InteractiveJobWithResult();
  EXPECT_TRUE(form_->ContractWarnings().isEmpty());
  form_->CausticWarning = QStringLiteral("caustic");
  form_->ResultModeIndex = 0;
  form_->ResultSORResidual = 0.02;
  EXPECT_EQ(form_->ContractWarnings().toStdString(), "caustic | SOR " + SORConvergenceText(0.02));
  form_->ResultModeIndex = 1;  // a DM result has no SOR residual
  EXPECT_EQ(form_->ContractWarnings(), "caustic");
  // The caustic text is still set, but it belongs to a pair evaluation and must not appear with a
  // full-frame result.
  form_->ResultKind = rkFullFrame;
  EXPECT_TRUE(form_->ContractWarnings().isEmpty());
}

TEST_F(MainJob, ASetupJobAsksBeforeClosingWhenItsSetCannotBeSaved) {
  form_->Contract.Active = true;
  form_->Contract.Setup = true;
  form_->Contract.JobPath = out_.File("job.roddierset");
  form_->JobSetOpened = true;  // but no images: the save fails
  TDialogAnswers answers;
  answers.AnswerMessage(mrNo);
  bool canClose = true;
  form_->ContractCloseQuery(form_.get(), canClose);
  EXPECT_FALSE(canClose);
  ASSERT_EQ(answers.Messages.size(), 1u);
  EXPECT_EQ(answers.Messages[0].Title, "Save set");
  EXPECT_EQ(answers.Messages[0].Text,
            "The set was not saved into the OrvoAnalyser job: load the INTRA and EXTRA images first\nClose anyway?");
  EXPECT_EQ(answers.Messages[0].Buttons, unsigned(mbYes | mbNo));
  answers.AnswerMessage(mrYes);
  form_->ContractCloseQuery(form_.get(), canClose);
  EXPECT_TRUE(canClose);

  // The set was never opened: nothing to save, nothing asked.
  form_->JobSetOpened = false;
  form_->ContractCloseQuery(form_.get(), canClose);
  EXPECT_TRUE(canClose);
  EXPECT_EQ(answers.Messages.size(), 2u);
}

TEST_F(MainJob, ANewDisplayedResultIsCounted) {
  // Only the difference is tested, so the test does not depend on what the fixture has already
  // displayed.
  const int before = form_->ResultCounter;
  form_->DisplayedResultChanged();
  form_->DisplayedResultChanged();
  EXPECT_EQ(form_->ResultCounter, before + 2);
}

TEST_F(MainJob, AJobWhoseParentHasGoneStopsTheMultiPlaneSolverAtTheNextWatchTick) {
  // A child that ends at once supplies a process id that was valid and is now gone. _exit leaves
  // without running the exit handlers and destructors the child copied from the test program.
  const pid_t parent = fork();
  if (parent == 0) _exit(0);
  // A failed fork gives -1, and waitpid(-1) would wait for any child, so the test stops here in
  // that case.
  ASSERT_GT(parent, 0);
  waitpid(parent, nullptr, 0);  // reaped: its id no longer answers
  form_->Contract.Active = true;
  form_->Contract.Batch = true;  // an interactive job would close the window as well
  form_->Contract.ParentPid = parent;
  form_->JobStarted = true;  // the job's first tick has run
  // Cleared first so that a true value below can only come from the timer call, and cleared again
  // at the end so that later solver runs are not cancelled.
  DiffractionCancelRequested = false;
  form_->ContractTimerTimer();
  EXPECT_TRUE(form_->JobParentGone);
  EXPECT_TRUE(DiffractionCancelRequested);
  DiffractionCancelRequested = false;
}

}  // namespace
