/*
 * Checks how the form turns a stored result into the input of the reliability rating, and what the
 * rating leaves behind. The tests write the result fields directly, so no solver runs.
 * ReliabilityInput gathers those fields, and UpdateReliability rates them and stores a level and a
 * text. The expected values come from calling the rating functions on the same input.
 */
#include "MainFormTest.h"
#include "MainUnit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "GuiTestSupport.h"
#include "RoddierReliability.h"
#include "TestSupport.h"

namespace {

class MainReliability : public TMainFormTest {
 protected:
  // A stored pair result as the evaluation leaves it.
  void StorePair(int modeIndex, double sorResidual) {
    form_->HasResult = true;
    form_->ResultKind = rkPair;
    form_->ResultModeIndex = modeIndex;
    form_->ResultSORResidual = sorResidual;
  }

};

TEST_F(MainReliability, APairFromTheSorModeCarriesItsResidualAndOneFromTheDmModeNone) {
  StorePair(0, 0.02);
  form_->CausticWarning = QStringLiteral("caustic in the INTRA disc");
  TRoddierReliabilityInput input = form_->ReliabilityInput();
  EXPECT_EQ(input.Kind, rkPair);
  EXPECT_EQ(input.AcceptedCount, 1);
  EXPECT_DOUBLE_EQ(input.SORResidual, 0.02);
  EXPECT_DOUBLE_EQ(input.SORResidualLimit, 0.001);
  EXPECT_EQ(input.CausticWarning, "caustic in the INTRA disc");

  // Mode 1 has no SOR solve, so the stored 0.02 must not reach the rating; NaN marks it as absent.
  StorePair(1, 0.02);
  input = form_->ReliabilityInput();
  EXPECT_TRUE(std::isnan(input.SORResidual));
  EXPECT_TRUE(std::isnan(input.MeanRmsNm));
}

TEST_F(MainReliability, RatingStoresLevelAndTextAndShowsTheNoteAgain) {
  // The residual is 500 times the limit of 0.001, which has to keep the level below rrHigh.
  StorePair(0, 0.5);  // an SOR solve that did not converge
  form_->ResultsNoteText = QStringLiteral("note of the evaluation");
  form_->UpdateReliability();
  const TRoddierReliabilityInput input = form_->ReliabilityInput();
  EXPECT_EQ(form_->ResultReliabilityLevel, RoddierEvaluateReliability(input));
  EXPECT_LT(form_->ResultReliabilityLevel, rrHigh);
  EXPECT_EQ(form_->ResultReliabilityText.toStdString(), RoddierReliabilityText(input));
  EXPECT_EQ(form_->ResultsNoteText, "note of the evaluation");

  // Without a result the text goes and the level stays.
  const TRoddierReliability level = form_->ResultReliabilityLevel;
  // Both fields are reset, as there is then neither a result nor a kind to rate.
  form_->ResultKind = rkNone;
  form_->HasResult = false;
  form_->UpdateReliability();
  EXPECT_TRUE(form_->ResultReliabilityText.isEmpty());
  EXPECT_EQ(form_->ResultReliabilityLevel, level);
}

}  // namespace
