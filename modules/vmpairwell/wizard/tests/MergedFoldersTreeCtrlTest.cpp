// The merged folders tree: restoring stored choices onto a fresh merge,
// check boxes with the mouse and the space key, read-only behaviour and the
// colours of the pairs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>

#include "FolderAssocSyncTypeHelpers.h"
#include "FolderTreesMergeProcessor.h"
#include "MergedFoldersTreeCtrl.h"
#include "TestTrees.h"

using namespace UI;
using namespace WizardTest;

namespace {
QTreeWidgetItem* FindItem(QTreeWidget& tree, const QString& text) {
  QList<QTreeWidgetItem*> hits = tree.findItems(text, Qt::MatchExactly | Qt::MatchRecursive);
  return hits.isEmpty() ? nullptr : hits.first();
}

// Centre of the item's check box, in viewport coordinates.
QPoint CheckBoxCentre(CMergedFoldersTreeCtrl& tree, QTreeWidgetItem* item) {
  tree.scrollToItem(item);
  QModelIndex index = tree.indexFromItem(item);
  QStyleOptionViewItem opt;
  opt.initFrom(&tree);
  opt.rect = tree.visualRect(index);
  opt.features |= QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay |
                  QStyleOptionViewItem::HasDecoration;
  opt.decorationSize = tree.iconSize();
  opt.text = item->text(0);
  opt.icon = item->icon(0);
  opt.checkState = item->checkState(0);
  return tree.style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, &tree).center();
}

struct Shown {
  explicit Shown(bool readOnly) {
    tree.Create(nullptr, readOnly);
    tree.resize(320, 600);
    tree.show();
  }
  CMergedFoldersTreeCtrl tree;
};

// A stored tree: the merge of the same stores, with choices on some pairs.
CRefCountPtr<CFolderAssocDescTree> StoredWith(const std::vector<std::string>& selected, int32_t value) {
  CRefCountPtr<CFolderAssocDescTree> stored = SampleMerge();
  for (const std::string& name : selected) {
    CFolderAssocDescNodePtr p = FindPair(stored, name);
    p->GetValue().SetState(AssocSelected);
    p->GetValue().GetSyncTypes()->SetActiveIndex(FolderAssocViewAdvanced);
    Helpers::SetFolderAssocSyncTypeValue(p, value);
  }
  CFolderAssocDescTreeColorizer(stored).Colorize();
  return stored;
}
}  // namespace

TEST(MergedFoldersTreeCtrl, FillWithoutStoredTreeShowsEveryPairUnchecked) {
  Shown s(false);
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  s.tree.Fill(tree, nullptr);
  EXPECT_EQ(s.tree.topLevelItemCount(), static_cast<int>(tree->GetChildCount()));
  int items = 0;
  for (QTreeWidgetItemIterator it(&s.tree); *it; ++it, ++items) {
    EXPECT_EQ((*it)->checkState(0), Qt::Unchecked);
    CFolderAssocDescNode* node = CMergedFoldersTreeCtrl::GetPairNode(*it);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ((*it)->text(0).toStdString(), node->GetValue().GetLocalFolder()->GetName());
  }
  EXPECT_EQ(items, 17);
  EXPECT_EQ(s.tree.GetTree().Get(), static_cast<CFolderAssocDescNode*>(tree.Get()));
  // The folder images come from the resource module.
  EXPECT_GE(s.tree.GetFolderImageIndex(0x10101), 0);
  EXPECT_FALSE(FindItem(s.tree, "Inbox")->icon(0).isNull());
}

TEST(MergedFoldersTreeCtrl, StoredChoicesFollowTheFoldersByEntryId) {
  // The stored tree knew the folders under other names.
  CRefCountPtr<CFolderAssocDescTree> stored = StoredWith({"Customers", "Team", "Holidays", "Harbour"}, FirstSyncKeepOther);
  CFolderAssocDescNodePtr customers = FindPair(stored, "Customers");
  customers->GetValue().GetLocalFolder()->SetName("Clients");
  customers->GetValue().GetRemoteFolder()->SetName("Kunden");
  // Matched through the remote side alone: the stored local id is another.
  FindPair(stored, "Team")->GetValue().GetLocalFolder()->SetEntryId("L99");
  // Harbour is stored as unselected with no selected descendants: nothing
  // of it is restored, not even its first-sync value.
  FindPair(stored, "Harbour")->GetValue().SetState(AssocNotSelected);
  // A stored pair of a folder since gone whose local side has no id and no
  // task: an empty id names no folder, so the fresh placeholder of Holidays
  // must not take its choice.
  CFolderAssocDescNodePtr holidays = FindPair(stored, "Holidays");
  holidays->GetValue().SetLocalTask(nullptr);
  holidays->GetValue().GetRemoteFolder()->SetEntryId("R99");
  CFolderAssocDescTreeColorizer(stored).Colorize();

  Shown s(false);
  CRefCountPtr<CFolderAssocDescTree> fresh = SampleMerge();
  s.tree.Fill(fresh, stored);

  for (const char* name : {"Customers", "Team"}) {
    SCOPED_TRACE(name);
    CFolderAssocDescNodePtr p = FindPair(fresh, name);
    EXPECT_EQ(p->GetValue().GetState(), AssocSelected);
    EXPECT_EQ(p->GetValue().GetSyncTypes()->GetActiveIndex(), FolderAssocViewAdvanced);
    EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(p), FirstSyncKeepOther);
    QTreeWidgetItem* item = FindItem(s.tree, name);
    EXPECT_EQ(item->checkState(0), Qt::Checked);
    EXPECT_TRUE(item->parent()->isExpanded());
  }
  // Ancestors take the stored state too (partly selected), not a check.
  EXPECT_EQ(FindPair(fresh, "Inbox")->GetValue().GetState(), AssocPartlySelected);
  EXPECT_EQ(FindItem(s.tree, "Inbox")->checkState(0), Qt::Unchecked);
  for (const char* name : {"Harbour", "Holidays"}) {
    SCOPED_TRACE(name);
    CFolderAssocDescNodePtr p = FindPair(fresh, name);
    EXPECT_EQ(p->GetValue().GetState(), AssocNotSelected);
    EXPECT_EQ(p->GetValue().GetSyncTypes()->GetCount(), 0u);
    EXPECT_EQ(FindItem(s.tree, name)->checkState(0), Qt::Unchecked);
  }
}

TEST(MergedFoldersTreeCtrl, ClickingACheckBoxWritesThePairState) {
  Shown s(false);
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  s.tree.Fill(tree, nullptr);
  QTreeWidgetItem* calendar = FindItem(s.tree, "Calendar");
  CFolderAssocDescNodePtr pair = FindPair(tree, "Calendar");

  QTest::mouseClick(s.tree.viewport(), Qt::LeftButton, {}, CheckBoxCentre(s.tree, calendar));
  EXPECT_EQ(calendar->checkState(0), Qt::Checked);
  EXPECT_EQ(pair->GetValue().GetState(), AssocSelected);
  EXPECT_EQ(s.tree.currentItem(), calendar);

  // The space key flips the caret item's box.
  s.tree.setFocus();
  QTest::keyClick(&s.tree, Qt::Key_Space);
  EXPECT_EQ(calendar->checkState(0), Qt::Unchecked);
  EXPECT_EQ(pair->GetValue().GetState(), AssocNotSelected);
  QTest::keyClick(&s.tree, Qt::Key_Space);
  EXPECT_EQ(pair->GetValue().GetState(), AssocSelected);

  // Cleared again; the copies carry the user's states.
  QTest::mouseClick(s.tree.viewport(), Qt::LeftButton, {}, CheckBoxCentre(s.tree, calendar));
  EXPECT_EQ(pair->GetValue().GetState(), AssocNotSelected);
  QTest::mouseClick(s.tree.viewport(), Qt::LeftButton, {}, CheckBoxCentre(s.tree, FindItem(s.tree, "Notes")));
  CFolderAssocDescNodePtr target(new CFolderAssocDescTree());
  s.tree.CopyTo(*target);
  ASSERT_EQ(target->GetChildCount(), tree->GetChildCount());
  EXPECT_EQ(FindPair(target, "Calendar")->GetValue().GetState(), AssocNotSelected);
  EXPECT_EQ(FindPair(target, "Notes")->GetValue().GetState(), AssocSelected);
  EXPECT_NE(FindPair(target, "Notes").Get(), FindPair(tree, "Notes").Get());
  EXPECT_EQ(FindPair(target, "Notes")->GetParentNode(), target.Get());
}

TEST(MergedFoldersTreeCtrl, ReadOnlyTreeKeepsBoxesAndSelection) {
  Shown s(true);
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  s.tree.Fill(tree, StoredWith({"Contacts"}, 0));
  QTreeWidgetItem* contacts = FindItem(s.tree, "Contacts");
  QTreeWidgetItem* tasks = FindItem(s.tree, "Tasks");
  ASSERT_EQ(contacts->checkState(0), Qt::Checked);
  QTreeWidgetItem* before = s.tree.currentItem();

  QTest::mouseClick(s.tree.viewport(), Qt::LeftButton, {}, CheckBoxCentre(s.tree, contacts));
  QTest::mouseClick(s.tree.viewport(), Qt::LeftButton, {}, CheckBoxCentre(s.tree, tasks));
  QTest::mouseClick(s.tree.viewport(), Qt::LeftButton, {}, s.tree.visualItemRect(tasks).center());
  s.tree.setFocus();
  QTest::keyClick(&s.tree, Qt::Key_Space);
  QTest::keyClick(&s.tree, Qt::Key_Down);

  EXPECT_EQ(contacts->checkState(0), Qt::Checked);
  EXPECT_EQ(tasks->checkState(0), Qt::Unchecked);
  EXPECT_EQ(FindPair(tree, "Contacts")->GetValue().GetState(), AssocSelected);
  EXPECT_EQ(FindPair(tree, "Tasks")->GetValue().GetState(), AssocNotSelected);
  EXPECT_EQ(s.tree.currentItem(), before);
  EXPECT_TRUE(s.tree.selectedItems().isEmpty());

  // Branches still open and close.
  QTreeWidgetItem* projects = FindItem(s.tree, "Projects");
  ASSERT_FALSE(projects->isExpanded());
  QRect r = s.tree.visualItemRect(projects);
  QTest::mouseClick(s.tree.viewport(), Qt::LeftButton, {}, QPoint(r.left() - s.tree.indentation() / 2, r.center().y()));
  EXPECT_TRUE(projects->isExpanded());
  EXPECT_EQ(s.tree.currentItem(), before);
}

TEST(MergedFoldersTreeCtrl, PairsAreColouredByWhereTheirFoldersExist) {
  CRefCountPtr<CFolderAssocDescTree> tree = SampleMerge();
  struct {
    const char* name;
    COLORREF colour;
  } rows[] = {
      {"Invoices", RGB(237, 28, 36)},  // on the other computer only
      {"Journal", RGB(237, 28, 36)},
      {"Suppliers", RGB(34, 177, 76)},  // on this computer only
      {"Deleted Items", RGB(34, 177, 76)},
      {"Inbox", CMergedFoldersTreeCtrl::kDefaultColour},
      {"Harbour", CMergedFoldersTreeCtrl::kDefaultColour},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CFolderAssocDescNodePtr p = FindPair(tree, row.name);
    ASSERT_TRUE(p);
    EXPECT_EQ(CMergedFoldersTreeCtrl::GetPairTextColour(p->GetValue()), row.colour);
  }
  // A placeholder side without its task is not a folder to create.
  CFolderAssocDescNodePtr invoices = FindPair(tree, "Invoices");
  invoices->GetValue().SetLocalTask(nullptr);
  EXPECT_EQ(CMergedFoldersTreeCtrl::GetPairTextColour(invoices->GetValue()), CMergedFoldersTreeCtrl::kDefaultColour);
}
