#include "OrvoRadioGroup.h"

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
  group.SetItemIndex(7);
  EXPECT_EQ(group.ItemIndex(), -1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(group.Button(i)->isChecked());
  group.Button(0)->click();
  EXPECT_EQ(group.ItemIndex(), 0);
  EXPECT_EQ(clicks, 2);
}

}  // namespace
