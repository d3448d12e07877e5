/*
 * Checks a radio group whose selection can be changed by code or by a click, and how its buttons
 * are arranged in columns. Code goes through SetItemIndex and stays silent; a click that changes
 * the selection also runs OnClick. Positions are compared only after the window is shown and
 * events have run.
 */
#include "OrvoRadioGroup.h"

#include <QCoreApplication>
#include <QRadioButton>

#include <gtest/gtest.h>

#include "GuiTestSupport.h"

namespace {

TEST(RadioGroup, IndexFollowsTheUserAndOnlyTheUserRunsOnClick) {
  TestApplication();
  TRadioGroup group("Mode", {"SOR", "DM", "Other"});
  EXPECT_EQ(group.title(), "Mode");
  EXPECT_EQ(group.Count(), 3);
  EXPECT_EQ(group.Item(1), "DM");
  // An index past the end yields an empty text instead of an error.
  EXPECT_EQ(group.Item(3), "");
  EXPECT_EQ(group.ItemIndex(), -1);
  int clicks = 0;
  group.OnClick = [&] { ++clicks; };
  group.SetItemIndex(1);
  EXPECT_EQ(group.ItemIndex(), 1);
  EXPECT_TRUE(group.Button(1)->isChecked());
  EXPECT_EQ(clicks, 0);
  group.Button(2)->click();
  EXPECT_EQ(group.ItemIndex(), 2);
  EXPECT_EQ(clicks, 1);
  group.Button(2)->click();  // no change
  EXPECT_EQ(clicks, 1);
  // An index out of range clears the selection, so -1 comes back and no button stays checked.
  group.SetItemIndex(7);
  EXPECT_EQ(group.ItemIndex(), -1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(group.Button(i)->isChecked());
  group.Button(0)->click();
  EXPECT_EQ(group.ItemIndex(), 0);
  EXPECT_EQ(clicks, 2);
}

TEST(RadioGroup, ColumnsAreFilledRowByRow) {
  TestApplication();
  TRadioGroup group("Model", {"A", "B", "C"});
  EXPECT_EQ(group.Columns(), 1);
  group.SetColumns(2);
  EXPECT_EQ(group.Columns(), 2);
  group.resize(group.sizeHint());
  group.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(group.Button(0)->y(), group.Button(1)->y());
  EXPECT_LT(group.Button(0)->x() + group.Button(0)->width(), group.Button(1)->x() + 1);
  EXPECT_GT(group.Button(2)->y(), group.Button(0)->y());
  EXPECT_EQ(group.Button(2)->x(), group.Button(0)->x());
  // Zero columns would leave no place for a button.
  group.SetColumns(0);  // taken as one column
  EXPECT_EQ(group.Columns(), 1);
  QCoreApplication::processEvents();
  EXPECT_GT(group.Button(1)->y(), group.Button(0)->y());
}

}  // namespace
