// The merge of two folder trees, as a table of local and remote trees and
// the pair tree they give.
#include <gtest/gtest.h>

#include <set>

#include "FolderTreesMergeProcessor.h"
#include "TestTrees.h"

using namespace WizardTest;

namespace {
// Folders are written as id:name:kind with the kind in hexadecimal, and each ">" puts a folder one
// level deeper. The expected text lists pairs as name(local|remote), where "-*" stands for a side
// that has no folder yet.
struct MergeCase {
  const char* name;
  std::vector<std::string> local;
  std::vector<std::string> remote;
  const char* expected;
};

// In TopLevelRunsInTheirOrder, Calendar and Kalender pair through kind 10010 and Zeta pairs with
// zeta by name. The default folders come first, then the plain local ones by name (Beta, Zeta),
// then the remote ones left over (alpha, Gamma). Below the top the remote order leads: in the last
// case z and c come first, and the unmatched a and b follow, sorted by name.
const MergeCase kCases[] = {
    {"EmptyRoots", {}, {}, ""},
    {"EmptyRemoteGivesRemotePlaceholdersDownToTheLeaves",
     {"L1:Inbox:10101", ">L2:Sub:1", ">>L3:Deeper:1", "L4:Work:1"},
     {},
     "Inbox(L1|-*);>Sub(L2|-*);>>Deeper(L3|-*);Work(L4|-*)"},
    {"EmptyLocalGivesLocalPlaceholders",
     {},
     {"R1:Proj:1", ">R2:A:1", ">>R3:B:1"},
     "Proj(-*|R1);>A(-*|R2);>>B(-*|R3)"},
    {"DefaultFoldersPairByKindAtTheTopOnly",
     {"L1:Inbox:10101", "L2:Mail:1", ">L3:Inbox:10101"},
     {"R1:Posteingang:10101", "R2:Mail:1", ">R3:Posteingang:10101"},
     "Inbox(L1|R1);Mail(L2|R2);>Posteingang(-*|R3);>Inbox(L3|-*)"},
    {"NamesMatchWithoutRegardToCase",
     {"L1:Projects:1", ">L2:harbour:1"},
     {"R1:PROJECTS:1", ">R2:Harbour:1"},
     "Projects(L1|R1);>harbour(L2|R2)"},
    {"SameNameOtherKindNeverPairs",
     {"L1:Work:1", "L2:Box:1", ">L3:Plan:1"},
     {"R1:Work:2", "R2:Box:1", ">R3:Plan:10002"},
     "Box(L2|R2);>Plan(-*|R3);>Plan(L3|-*);Work(L1|-*);Work(-*|R1)"},
    {"TopLevelRunsInTheirOrder",
     {"L1:Calendar:10010", "L2:Tasks:10002", "L3:Notes:10020", "L4:Zeta:1", "L5:Beta:1"},
     {"R1:Contacts:10008", "R2:Kalender:10010", "R3:zeta:1", "R4:alpha:1", "R5:Gamma:1"},
     "Contacts(-*|R1);Calendar(L1|R2);Tasks(L2|-*);Notes(L3|-*);Beta(L5|-*);Zeta(L4|R3);alpha(-*|R4);"
     "Gamma(-*|R5)"},
    {"BelowTheTopRemoteOrderThenUnmatchedLocalByName",
     {"L1:Box:1", ">L2:b:1", ">L3:C:1", ">L4:a:1"},
     {"R1:Box:1", ">R2:z:1", ">R3:c:1"},
     "Box(L1|R1);>z(-*|R2);>C(L3|R3);>a(L4|-*);>b(L2|-*)"},
};

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits or underscores.
class MergeTable : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeTable, GivesThePairTree) {
  const MergeCase& c = GetParam();
  CRefCountPtr<CFolderAssocDescTree> tree =
      CFolderTreesMergeProcessor().Merge(FolderTree(c.local), FolderTree(c.remote));
  // Stops the case here, since rendering needs a tree.
  ASSERT_TRUE(tree);
  EXPECT_EQ(Render(tree), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, MergeTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

// Walks depth first and adds a parent before its children. The node passed in is not added itself,
// which keeps the root out of the list.
void CollectPairs(const CFolderAssocDescNodePtr& node, std::vector<CFolderAssocDescNodePtr>& out) {
  for (const CFolderAssocDescNodePtr& child : node->Children()) {
    out.push_back(child);
    CollectPairs(child, out);
  }
}
}  // namespace

TEST(FolderTreesMerge, PairsStartFreshAndHoldCopies) {
  CFolderDescNodePtr local = FolderTree({"L1:Inbox:10101", ">L2:Customers:1", "L3:Work:1"});
  CFolderDescNodePtr remote = FolderTree({"R1:Posteingang:10101", "R2:Recipes:1"});
  // Keeps hold of the source descriptor so that it can be compared with the pair's descriptor and
  // renamed after the merge.
  CFolderDescPtr localInbox = local->Children()[0]->GetValue();
  CRefCountPtr<CFolderAssocDescTree> tree = CFolderTreesMergeProcessor().Merge(local, remote);

  // The root pairs nothing.
  EXPECT_EQ(tree->GetValue().GetState(), AssocNotSelected);
  EXPECT_FALSE(tree->GetValue().GetLocalTask());
  EXPECT_FALSE(tree->GetValue().GetRemoteTask());
  EXPECT_EQ(tree->GetWorkingMode(), 0);
  EXPECT_EQ(tree->GetParentNode(), nullptr);

  std::vector<CFolderAssocDescNodePtr> pairs;
  CollectPairs(tree, pairs);
  // Inbox and Posteingang share kind 10101 and become one pair; Customers, Work and Recipes have
  // no partner and give one pair each, which makes four.
  ASSERT_EQ(pairs.size(), 4u);
  std::set<std::string> ids;
  for (const CFolderAssocDescNodePtr& p : pairs) {
    const CFolderAssocDesc& v = p->GetValue();
    EXPECT_EQ(v.GetState(), AssocNotSelected);
    EXPECT_FALSE(v.GetIncludeSubfolders());
    ASSERT_TRUE(v.GetSyncTypes());
    EXPECT_EQ(v.GetSyncTypes()->GetCount(), 0u);
    // With no sync types stored, -1 means that none is active.
    EXPECT_EQ(v.GetSyncTypes()->GetActiveIndex(), -1);
    EXPECT_FALSE(v.GetId().IsNull());
    ids.insert(v.GetId().ToString());
    EXPECT_TRUE(p->GetParentNode() != nullptr);
  }
  // The set drops duplicates, so equal sizes prove that no id was given out twice.
  EXPECT_EQ(ids.size(), pairs.size()) << "every pair has its own id";

  // The pair's descriptors are copies, not the folder tree's objects.
  CFolderAssocDescNodePtr inbox = FindPair(tree, "Inbox");
  ASSERT_TRUE(inbox);
  EXPECT_NE(inbox->GetValue().GetLocalFolder().Get(), localInbox.Get());
  // Renaming the source after the merge would show through in the pair if both used the same
  // object.
  localInbox->SetName("Changed");
  EXPECT_EQ(inbox->GetValue().GetLocalFolder()->GetName(), "Inbox");

  // A placeholder: the partner folder's name and flags, no entry id, no
  // subfolders, and a creation task on its side only.
  CFolderAssocDescNodePtr customers = FindPair(tree, "Customers");
  ASSERT_TRUE(customers);
  CFolderDescPtr placeholder = customers->GetValue().GetRemoteFolder();
  EXPECT_EQ(placeholder->GetEntryId(), "");
  EXPECT_EQ(placeholder->GetName(), "Customers");
  EXPECT_EQ(placeholder->GetKind(), 0x1);
  EXPECT_FALSE(placeholder->GetHasSubfolders());
  EXPECT_TRUE(customers->GetValue().GetRemoteCreateFolderTask());
  EXPECT_FALSE(customers->GetValue().GetLocalTask());

  CFolderAssocDescNodePtr recipes = FindPair(tree, "Recipes");
  ASSERT_TRUE(recipes);
  // Recipes exists on the remote side alone, so here the local side is the placeholder and carries
  // the creation task, the mirror image of Customers.
  EXPECT_EQ(recipes->GetValue().GetLocalFolder()->GetKind(), 0x1);
  EXPECT_TRUE(recipes->GetValue().GetLocalCreateFolderTask());
  EXPECT_FALSE(recipes->GetValue().GetRemoteTask());
  // Each pair has a task object of its own.
  EXPECT_NE(recipes->GetValue().GetLocalTask().Get(), customers->GetValue().GetRemoteTask().Get());
}

TEST(FolderTreesMerge, DefaultPlaceholderKeepsTheDefaultBit) {
  CRefCountPtr<CFolderAssocDescTree> tree =
      CFolderTreesMergeProcessor().Merge(FolderTree({"L1:Journal:10004"}), FolderTree({}));
  ASSERT_EQ(tree->GetChildCount(), 1u);
  // The whole kind 0x10004 is carried over, not just its low part, so the folder to be created is
  // still marked as a default one.
  EXPECT_EQ(tree->Children()[0]->GetValue().GetRemoteFolder()->GetKind(), 0x10004);
}

TEST(FolderTreesMerge, NullRootsMergeAsEmpty) {
  // The null local root behaves like a tree without folders, so A gets a local placeholder just as
  // it would from an empty list.
  CRefCountPtr<CFolderAssocDescTree> tree = CFolderTreesMergeProcessor().Merge(nullptr, FolderTree({"R1:A:1"}));
  EXPECT_EQ(Render(tree), "A(-*|R1)");
}
