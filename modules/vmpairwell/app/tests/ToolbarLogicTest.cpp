/*
 * Tests the toolbar's calculations without creating a window: button widths from the total width,
 * the background state from three flags, and the sync menu's entries from a list of partners.
 */
#include <gtest/gtest.h>

#include "MainToolbar.h"

using namespace UI;

TEST(ToolbarLogic, ButtonWidthsFromThePlaceholder) {
  // Scaling the 68 to a width of 634 gives 68 * 634 / 400 = 107.78, so the 107 expected below
  // shows that widths are cut, not rounded.
  EXPECT_EQ((std::vector<int>{98, 98, 68, 68}), ComputeToolbarButtonWidths(400));
  EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), ComputeToolbarButtonWidths(0));
  // Truncated toward zero from single-precision products.
  EXPECT_EQ((std::vector<int>{155, 155, 107, 107}), ComputeToolbarButtonWidths(634));
}

TEST(ToolbarLogic, BackgroundStateByPriority) {
  EXPECT_EQ(0, ToolbarButtonState(false, false, false));
  EXPECT_EQ(1, ToolbarButtonState(false, true, false));
  EXPECT_EQ(1, ToolbarButtonState(false, false, true));
  // The first flag outranks the others, either of which gives 1.
  EXPECT_EQ(2, ToolbarButtonState(true, true, true));
}

TEST(ToolbarLogic, SyncMenuWithAndWithoutRecentPartners) {
  auto none = BuildSyncMenuItems({});
  ASSERT_EQ(1u, none.size());
  EXPECT_EQ(static_cast<UINT>(ID_SYNC_WITH_OTHER), none[0].command);
  EXPECT_EQ("Sync with other machine", none[0].text);
  EXPECT_TRUE(none[0].isDefault);

  std::vector<CSynchroGroupPtr> recent;
  for (const char* n : {"OFFICE", "LAPTOP", "100%s%n"}) recent.push_back(new CSynchroGroup(n));
  auto items = BuildSyncMenuItems(recent);
  // Three partners, the separator and the entry for another machine.
  ASSERT_EQ(5u, items.size());
  // Commands count up from 2000 by position in the list, so LAPTOP at index 1 gets 2001.
  EXPECT_EQ(2000u, items[0].command);
  EXPECT_EQ("Sync with OFFICE", items[0].text);
  // The first partner takes over the default from the other-machine entry, which holds it only
  // when the list is empty.
  EXPECT_TRUE(items[0].isDefault);
  EXPECT_EQ(2001u, items[1].command);
  EXPECT_FALSE(items[1].isDefault);
  EXPECT_EQ("Sync with 100%s%n", items[2].text);  // a name is text, never a format
  EXPECT_EQ(0u, items[3].command);                // separator
  EXPECT_EQ(static_cast<UINT>(ID_SYNC_WITH_OTHER), items[4].command);
  EXPECT_FALSE(items[4].isDefault);
}
