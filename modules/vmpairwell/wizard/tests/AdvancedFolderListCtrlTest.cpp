// The per-pair first-sync grid: which pairs get rows, the path texts, the
// values shown, a pick in the drop-down and how choices outlive refills.
#include <gtest/gtest.h>

#include <QTest>

#include "AdvancedFolderListComboGridItem.h"
#include "AdvancedFolderListCtrl.h"
#include "FolderAssocSyncTypeHelpers.h"
#include "TestTrees.h"

using namespace UI;
using namespace WizardTest;

namespace {
const char* kThis = "Keep folder from this PC";
const char* kOther = "Keep folder from other PC";
const char* kBoth = "Keep folder from both this and other PC";

void Select(const CFolderAssocDescNodePtr& tree, std::initializer_list<const char*> names) {
  for (const char* n : names) FindPair(tree, n)->GetValue().SetState(AssocSelected);
  CFolderAssocDescTreeColorizer(tree).Colorize();
}

std::set<std::string> LocalIds(const CFolderAssocDescNodePtr& tree) {
  std::set<std::string> ids;
  std::vector<CFolderAssocDescNodePtr> stack{tree};
  while (!stack.empty()) {
    CFolderAssocDescNodePtr n = stack.back();
    stack.pop_back();
    std::string id = n->GetValue().GetLocalFolder()->GetEntryId();
    if (!id.empty()) ids.insert(id);
    for (auto& c : n->Children()) stack.push_back(c);
  }
  return ids;
}

std::vector<std::string> Rows(const CAdvancedFolderListCtrl& grid) {
  std::vector<std::string> rows;
  for (int r = 0; r < grid.rowCount(); ++r)
    rows.push_back(grid.item(r, 0)->text().toStdString() + "=" + grid.item(r, 1)->text().toStdString());
  return rows;
}

// Opens the row's drop-down as a user does and picks an option.
void Pick(CAdvancedFolderListCtrl& grid, int row, int option) {
  // Moving to the cell opens its drop-down; a click on it does too.
  grid.setCurrentCell(row, 1);
  CAdvancedFolderListComboGridItem* cell = grid.GetComboItem(row);
  if (!cell->IsInPlaceEdit()) grid.editItem(cell);
  ASSERT_TRUE(cell->IsInPlaceEdit());
  ASSERT_TRUE(cell->GetCombo());
  cell->GetCombo()->setCurrentIndex(option);
  emit cell->GetCombo()->activated(option);
  QApplication::processEvents();
}
}  // namespace

TEST(AdvancedFolderListCtrl, ColumnsAndHeaders) {
  CAdvancedFolderListCtrl grid;
  ASSERT_EQ(grid.columnCount(), 2);
  EXPECT_EQ(grid.horizontalHeaderItem(0)->text(), "Folder Name");
  EXPECT_EQ(grid.horizontalHeaderItem(1)->text(), "First Sync Action");
  EXPECT_EQ(grid.columnWidth(1), 150);
}

TEST(AdvancedFolderListCtrl, RowsOfSelectedPairsThatMayStillChoose) {
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  CAdvancedFolderListCtrl grid;
  grid.Fill(tree, LocalIds(tree), 0);
  EXPECT_EQ(grid.rowCount(), 0) << "nothing selected";

  // Selected: a pair on both computers, one below it, a remote placeholder
  // (Suppliers), a local placeholder (Invoices), a pair below a pair that is
  // not in the set (Harbour under Projects) and a pair whose parent is only
  // partly selected (Team).
  Select(tree, {"Inbox", "Customers", "Suppliers", "Invoices", "Projects", "Harbour", "Team"});
  std::set<std::string> ids = LocalIds(tree);
  ids.erase("L10");  // Projects
  grid.Fill(tree, ids, 0);
  EXPECT_EQ(Rows(grid), (std::vector<std::string>{"Inbox=" + std::string(kBoth), "Inbox\\Customers=" + std::string(kBoth),
                                                  "Inbox\\Suppliers=" + std::string(kBoth),
                                                  "Calendar\\Team=" + std::string(kBoth)}));
  // The folder cell is read only; the first-sync cell is edited.
  EXPECT_FALSE(grid.item(0, 0)->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(grid.item(0, 0)->icon().isNull());

  // The partner online: folders still to be created there are left out,
  // with everything below them.
  grid.Fill(tree, ids, 1);
  EXPECT_EQ(grid.rowCount(), 3);
  EXPECT_EQ(grid.item(2, 0)->text(), "Calendar\\Team");
}

TEST(AdvancedFolderListCtrl, NothingBelowAFolderMissingOnThisComputer) {
  // A selected pair with a real id below a local placeholder is not visited.
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  CFolderAssocDescNodePtr journal = FindPair(tree, "Journal");
  CFolderAssocDesc child(VmGuid(), new CFolderDesc("LX", "Inner", false, 1), new CFolderDesc("RX", "Inner", false, 1),
                         new CFolderAssocSyncTypeVector(), false);
  journal->AddChild(new CFolderAssocDescNode(child));
  Select(tree, {"Journal", "Inner"});
  CAdvancedFolderListCtrl grid;
  grid.Fill(tree, {"LX", ""}, 0);
  EXPECT_EQ(grid.rowCount(), 0);
}

TEST(AdvancedFolderListCtrl, ValuesShownAndPicked) {
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  Select(tree, {"Contacts", "Tasks", "Notes", "Sent Items"});
  Helpers::SetFolderAssocSyncTypeValue(FindPair(tree, "Contacts"), 3);
  Helpers::SetFolderAssocSyncTypeValue(FindPair(tree, "Tasks"), -4);
  Helpers::SetFolderAssocSyncTypeValue(FindPair(tree, "Notes"), FirstSyncKeepThis);
  CAdvancedFolderListCtrl grid;
  grid.resize(500, 300);
  grid.show();
  grid.Fill(tree, LocalIds(tree), 0);
  ASSERT_EQ(Rows(grid), (std::vector<std::string>{"Sent Items=" + std::string(kBoth), "Contacts=" + std::string(kBoth),
                                                  "Tasks=" + std::string(kBoth), "Notes=" + std::string(kThis)}));
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(grid.GetRowData(1)), 3) << "an odd value is kept, shown as both";
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(grid.GetRowData(2)), 0) << "a negative value is read as 0";
  EXPECT_TRUE(grid.HasKeepBothChoice());

  // Picks: option 1 is "other PC" (2), option 0 "this PC" (1).
  Pick(grid, 0, 1);
  Pick(grid, 1, 0);
  Pick(grid, 2, 0);
  EXPECT_EQ(grid.item(0, 1)->text(), kOther);
  EXPECT_EQ(grid.item(1, 1)->text(), kThis);
  EXPECT_FALSE(grid.GetComboItem(0)->IsInPlaceEdit()) << "a pick ends the edit";
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(grid.GetRowData(0)), FirstSyncKeepOther);
  EXPECT_FALSE(grid.HasKeepBothChoice());
  // The tree itself is untouched until the choices are applied.
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(FindPair(tree, "Sent Items")), 0);

  // A refill from the unchanged tree shows the choices made.
  grid.Fill(tree, LocalIds(tree), 0);
  EXPECT_EQ(grid.item(0, 1)->text(), kOther);
  EXPECT_EQ(grid.item(1, 1)->text(), kThis);

  grid.Apply(tree);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(FindPair(tree, "Sent Items")), FirstSyncKeepOther);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(FindPair(tree, "Contacts")), FirstSyncKeepThis);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(FindPair(tree, "Notes")), FirstSyncKeepThis);
}

TEST(AdvancedFolderListCtrl, SelectionWithoutAnOpenDropDownChangesNothing) {
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  Select(tree, {"Contacts"});
  CAdvancedFolderListCtrl grid;
  grid.Fill(tree, LocalIds(tree), 0);
  grid.GetComboItem(0)->OnSelectCombo();
  EXPECT_EQ(grid.item(0, 1)->text(), kBoth);
  EXPECT_EQ(CAdvancedFolderListComboGridItem::OptionToValue(0), 1);
  EXPECT_EQ(CAdvancedFolderListComboGridItem::OptionToValue(1), 2);
  EXPECT_EQ(CAdvancedFolderListComboGridItem::OptionToValue(2), 0);
}

TEST(AdvancedFolderListCtrl, TwoRowsOfOneFolderEachKeepTheirPair) {
  // Two selected pairs naming one local folder: the later copy takes the
  // choice map's place, the earlier row still holds a live pair.
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  Select(tree, {"Contacts", "Tasks"});
  FindPair(tree, "Tasks")->GetValue().GetLocalFolder()->SetEntryId("L07");
  CAdvancedFolderListCtrl grid;
  grid.resize(500, 300);
  grid.show();
  grid.Fill(tree, LocalIds(tree), 0);
  ASSERT_EQ(grid.rowCount(), 2);
  Pick(grid, 0, 1);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(grid.GetRowData(0)), FirstSyncKeepOther);
  EXPECT_EQ(grid.GetChoices().size(), 1u);
}
