// The detailed folder list: rows of the selected pairs, the progress
// messages and rows that cannot be selected.
#include <gtest/gtest.h>

#include <QTest>

#include "DetailedFolderListCtrl.h"
#include "TestTrees.h"

using namespace UI;
using namespace WizardTest;

namespace {
// Sets the states first and then runs the colorizer once over the whole tree, so it sees the
// complete selection.
void Select(const CFolderAssocDescNodePtr& tree, std::initializer_list<const char*> names) {
  for (const char* n : names) FindPair(tree, n)->GetValue().SetState(AssocSelected);
  CFolderAssocDescTreeColorizer(tree).Colorize();
}

std::vector<std::string> Column(const CDetailedFolderListCtrl& list, int column) {
  std::vector<std::string> texts;
  for (int r = 0; r < list.GetItemCount(); ++r) texts.push_back(list.GetItemText(r, column));
  return texts;
}

// The message parameter carries the bare pointer, so the text must outlive the SendMessage call;
// the string literals used here do.
LPARAM Text(const char* text) { return reinterpret_cast<LPARAM>(text); }
}  // namespace

TEST(DetailedFolderListCtrl, RowsOfTheSelectedPairsInTextOrder) {
  CDetailedFolderListCtrl list;
  ASSERT_EQ(list.columnCount(), 2);
  EXPECT_EQ(list.headerItem()->text(0), "Folder Name");
  EXPECT_EQ(list.headerItem()->text(1), "Status");

  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  list.Reload(tree);
  // A fresh merge has no selected pair, so the list stays empty.
  EXPECT_EQ(list.GetItemCount(), 0);

  // Invoices and Journal have no folder here: both key on the empty id, the
  // first met keeps the row.
  Select(tree, {"Tasks", "Customers", "Harbour", "Invoices", "Journal"});
  list.Reload(tree);
  // The rows follow the path text, not the order of selection: Tasks is named first above but
  // comes last. Five pairs are selected and four rows appear, because Journal shares its key with
  // Invoices.
  EXPECT_EQ(Column(list, 0),
            (std::vector<std::string>{"Inbox\\Customers", "Inbox\\Invoices", "Projects\\Harbour", "Tasks"}));
  for (int r = 0; r < list.GetItemCount(); ++r) {
    CDetailedListEntry* entry = list.GetEntry(r);
    ASSERT_NE(entry, nullptr);
    // The index stored in an entry has to agree with its row after sorting, or a status text would
    // land on another folder's row.
    EXPECT_EQ(entry->GetListIndex(), r);
    EXPECT_EQ(entry->GetFolderText(), list.GetItemText(r, 0));
  }
  EXPECT_EQ(list.GetEntry(3)->GetEntryId(), "L08");
  EXPECT_EQ(list.GetItemImage(3), list.GetFolderImageIndex(0x10002));
  EXPECT_GE(list.GetItemImage(3), 0);
}

TEST(DetailedFolderListCtrl, ProgressMessagesFillTheStatusColumn) {
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  Select(tree, {"Tasks", "Contacts"});
  CDetailedFolderListCtrl list;
  list.Reload(tree);
  ASSERT_EQ(Column(list, 0), (std::vector<std::string>{"Contacts", "Tasks"}));

  // An action before any folder, and after a folder that is not listed.
  EXPECT_EQ(list.SendMessage(2030, 0, Text("Reading items")), 0);
  // An id without a row leaves the current folder empty, so the action sent next has nowhere to go
  // and both status cells stay blank.
  EXPECT_EQ(list.SendMessage(2029, 0, Text("L99")), 0);
  EXPECT_EQ(list.GetCurrentFolder(), "");
  list.SendMessage(2030, 0, Text("Reading items"));
  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"", ""}));

  // Message 2029 makes a folder current and 2030 writes a text into that folder's status cell. L08
  // is Tasks in row 1, so row 0 stays blank.
  list.SendMessage(2029, 0, Text("L08"));
  EXPECT_EQ(list.GetCurrentFolder(), "L08");
  list.SendMessage(2030, 0, Text("Reading items"));
  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"", "Reading items"}));
  list.SendMessage(2030, 0, Text("Sending items"));
  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"", "Sending items"}));
  list.SendMessage(2029, 0, Text("L07"));
  list.SendMessage(2030, 0, Text("Done"));
  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"Done", "Sending items"})) << "texts stay until a reload";

  // A null text is an empty one.
  list.SendMessage(2030, 0, 0);
  // The current folder is still L07, so the null text clears row 0, which showed "Done".
  EXPECT_EQ(list.GetItemText(0, 1), "");
  list.SendMessage(2029, 0, 0);
  EXPECT_EQ(list.GetCurrentFolder(), "");

  list.Reload(tree);
  EXPECT_EQ(Column(list, 1), (std::vector<std::string>{"", ""}));
}

TEST(DetailedFolderListCtrl, RowsAreNeverSelectedOrFocused) {
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  Select(tree, {"Tasks", "Contacts"});
  CDetailedFolderListCtrl list;
  list.resize(400, 200);
  list.show();
  list.Reload(tree);
  // The row's rectangle is taken after the list has been sized, shown and filled, so that the
  // clicks land on row 1.
  QRect row = list.visualItemRect(list.topLevelItem(1));
  QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, row.center());
  QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_FALSE(list.IsItemSelected(1));
  EXPECT_TRUE(list.selectedItems().isEmpty());
  EXPECT_NE(list.currentItem(), list.topLevelItem(1));
  // A result of 1 refuses the change and 0 lets it through. A change of state alone is refused,
  // but one that also carries text must pass, or status texts could be blocked.
  EXPECT_EQ(list.OnItemChanging(CDetailedFolderListCtrl::kLvifState), 1);
  EXPECT_EQ(list.OnItemChanging(CDetailedFolderListCtrl::kLvifText), 0);
  EXPECT_EQ(list.OnItemChanging(CDetailedFolderListCtrl::kLvifState | CDetailedFolderListCtrl::kLvifText), 0);
}
