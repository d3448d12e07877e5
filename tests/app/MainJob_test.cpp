#include "MainUnit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "GuiTestSupport.h"
#include "TestSupport.h"

namespace {

class MainJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApplication(); }
  void SetUp() override {
    setenv("ORVO_CONFIG_DIR", config_.Path().c_str(), 1);
    form_ = std::make_unique<TMainForm>();
  }
  void TearDown() override { form_.reset(); }

  TTempDir config_;
  std::unique_ptr<TMainForm> form_;
};

TEST_F(MainJob, ProblemsOfABatchJobBecomeItsErrorTextOnceAndShowNoBox) {
  TDialogAnswers answers;
  form_->BatchJobRunning = true;
  EXPECT_EQ(form_->ShowProblem(QStringLiteral("Registration error"), QStringLiteral("first line\nsecond line\r\nthird"),
                               TMsgDlgType::mtError, mbYes | mbNo),
            mrOK);
  EXPECT_EQ(form_->JobErrorText, "Registration error: first line second line third");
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

TEST_F(MainJob, ANewDisplayedResultIsCounted) {
  const int before = form_->ResultCounter;
  form_->DisplayedResultChanged();
  form_->DisplayedResultChanged();
  EXPECT_EQ(form_->ResultCounter, before + 2);
}

}  // namespace
