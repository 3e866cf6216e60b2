// The three folder views filled with the sample stores, saved as pictures
// (scripts/screenshots collects them).
#include <gtest/gtest.h>


#include "AdvancedFolderListCtrl.h"
#include "DetailedFolderListCtrl.h"
#include "FolderAssocSyncTypeHelpers.h"
#include "MergedFoldersTreeCtrl.h"
#include "TestTrees.h"
#include "WindowShots.h"

using namespace UI;
using namespace WizardTest;

namespace {
void Save(QWidget& w, const char* name) { WindowShots::Save(w, name, VMWIZARD_SCREENSHOT_DIR); }

// The font is set in pixels, so the text size does not follow the screen's DPI setting and the
// pictures stay comparable.
void Prepare(QWidget& w, int width, int height) {
  QFont f = w.font();
  f.setPixelSize(12);
  w.setFont(f);
  w.resize(width, height);
  w.show();
}

// Builds a new merge on every call, so a test can change its tree without touching another's. The
// states are set before the colorizer runs, because it works on the finished selection.
CRefCountPtr<CFolderAssocDescTree> SelectedSample() {
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  for (const char* n : {"Inbox", "Customers", "Calendar", "Team", "Contacts", "Harbour", "Suppliers"})
    FindPair(tree, n)->GetValue().SetState(AssocSelected);
  Helpers::SetFolderAssocSyncTypeValue(FindPair(tree, "Contacts"), FirstSyncKeepOther);
  Helpers::SetFolderAssocSyncTypeValue(FindPair(tree, "Harbour"), FirstSyncKeepThis);
  CFolderAssocDescTreeColorizer(tree).Colorize();
  return tree;
}
}  // namespace

TEST(Screenshot, MergedFoldersTree) {
  CMergedFoldersTreeCtrl tree;
  tree.Create(nullptr, FALSE);
  Prepare(tree, 300, 420);
  // The first tree is the one shown and starts with nothing selected; its checks come from the
  // second, whose choices are carried over by entry id.
  tree.Fill(SampleMerge(), SelectedSample());
  // Nested folders such as Team and Suppliers would be hidden in the picture if their branches
  // stayed closed.
  tree.expandAll();
  tree.setCurrentItem(tree.findItems("Team", Qt::MatchExactly | Qt::MatchRecursive).first());
  Save(tree, "merged_folders_tree");
  // Folders of both computers black, of this one green, of the other red;
  // the selected pairs checked.
  auto item = [&](const char* name) { return tree.findItems(name, Qt::MatchExactly | Qt::MatchRecursive).value(0); };
  struct Case {
    const char* name;
    COLORREF colour;
    Qt::CheckState check;
  } const cases[] = {{"Team", CMergedFoldersTreeCtrl::kDefaultColour, Qt::Checked},
                     {"Suppliers", CMergedFoldersTreeCtrl::kLocalOnlyColour, Qt::Checked},
                     {"Invoices", CMergedFoldersTreeCtrl::kRemoteOnlyColour, Qt::Unchecked},
                     {"Sent Items", CMergedFoldersTreeCtrl::kDefaultColour, Qt::Unchecked}};
  for (const Case& c : cases) {
    QTreeWidgetItem* it = item(c.name);
    // The lookup gives null for a name that is not in the tree, so this has to stop the test
    // before the item is used below.
    ASSERT_TRUE(it && CMergedFoldersTreeCtrl::GetPairNode(it)) << c.name;
    EXPECT_EQ(c.colour, CMergedFoldersTreeCtrl::GetPairTextColour(CMergedFoldersTreeCtrl::GetPairNode(it)->GetValue()))
        << c.name;
    EXPECT_EQ(c.check, it->checkState(0)) << c.name;
  }
}

TEST(Screenshot, AdvancedFolderList) {
  CRefCountPtr<CFolderAssocDescTree> tree = SelectedSample();
  std::set<std::string> ids;
  // The grid takes a pair only if its local entry id is in this set, so the ids of all seven
  // selected pairs are gathered.
  for (const char* n : {"Inbox", "Customers", "Calendar", "Team", "Contacts", "Harbour", "Suppliers"})
    ids.insert(FindPair(tree, n)->GetValue().GetLocalFolder()->GetEntryId());
  CAdvancedFolderListCtrl grid;
  Prepare(grid, 560, 200);
  // With 0 as the last argument, Suppliers keeps its row although its remote folder is still to be
  // created; passing 1 would leave it out and give six rows.
  grid.Fill(tree, ids, 0);
  EXPECT_EQ(grid.rowCount(), 7);
  Save(grid, "advanced_folder_list");
}

TEST(Screenshot, DetailedFolderList) {
  CDetailedFolderListCtrl list;
  Prepare(list, 460, 200);
  list.Reload(SelectedSample());
  // Message 2029 picks the folder and 2030 sets its status, so the order matters: L07 is Contacts
  // and gets "Updating items", then L01 is Inbox and gets "Done".
  list.SendMessage(2029, 0, reinterpret_cast<LPARAM>("L07"));
  list.SendMessage(2030, 0, reinterpret_cast<LPARAM>("Updating items"));
  list.SendMessage(2029, 0, reinterpret_cast<LPARAM>("L01"));
  list.SendMessage(2030, 0, reinterpret_cast<LPARAM>("Done"));
  Save(list, "detailed_folder_list");
  std::vector<std::string> rows;
  for (int row = 0; row < list.GetItemCount(); ++row) rows.push_back(list.GetItemText(row, 0) + "=" + list.GetItemText(row, 1));
  // Rows are sorted by path. Projects is not selected, so it has no row of its own and appears
  // just as the start of Harbour's path.
  EXPECT_EQ((std::vector<std::string>{"Calendar=", "Calendar\\Team=", "Contacts=Updating items", "Inbox=Done",
                                      "Inbox\\Customers=", "Inbox\\Suppliers=", "Projects\\Harbour="}),
            rows);
  for (int row = 0; row < list.GetItemCount(); ++row) EXPECT_GE(list.GetItemImage(row), 0) << row;
}
