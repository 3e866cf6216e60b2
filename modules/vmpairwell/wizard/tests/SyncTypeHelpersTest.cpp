// The advanced-view first-sync helpers and the applier that writes the
// grid's choices into a tree.
#include <gtest/gtest.h>

#include "FolderAssocAdvancedSyncTypeApplier.h"
#include "FolderAssocSyncTypeHelpers.h"

namespace {
// Builds a single pair whose remote side is the same folder "R" for each call, so tests tell pairs
// apart by localId alone: "A" gives a local folder with id "A" and name "FA". An empty localId
// gives a pair with no local folder id, which the applier test uses as a placeholder.
CFolderAssocDescNodePtr Pair(const std::string& localId, int32_t state, bool withVector = true) {
  CFolderAssocSyncTypeVectorPtr types = withVector ? new CFolderAssocSyncTypeVector() : nullptr;
  CFolderAssocDesc value(VmGuid(), new CFolderDesc(localId, "F" + localId, false, 1), new CFolderDesc("R", "R", false, 1),
                         types, false);
  value.SetState(state);
  CFolderAssocDescNodePtr node(new CFolderAssocDescNode(value));
  // The pair's constructor gives every pair a vector: take it away here.
  if (!withVector) node->GetValue().SetSyncTypes(nullptr);
  return node;
}
}  // namespace

// A missing vector and a null node both read as 0, so a caller can't tell "no vector" from "choice
// 0" by the value alone.
TEST(SyncTypeHelpers, PairWithoutVectorReadsZeroAndIgnoresWrites) {
  CFolderAssocDescNodePtr pair = Pair("A", AssocSelected, false);
  EXPECT_FALSE(Helpers::GetFolderAssocSyncType(pair));
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(pair), 0);
  // The write of 2 is dropped: the setter does not create a vector for a pair that has none.
  Helpers::SetFolderAssocSyncTypeValue(pair, 2);
  EXPECT_FALSE(pair->GetValue().GetSyncTypes());
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(CFolderAssocDescNodePtr()), 0);
}

TEST(SyncTypeHelpers, EmptyVectorGrowsToTheAdvancedView) {
  CFolderAssocDescNodePtr pair = Pair("A", AssocSelected);
  // This read has a side effect the next checks rely on: the empty vector comes out of it with two
  // entries, the one at index 1 filled in.
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(pair), 0);
  CFolderAssocSyncTypeVectorPtr types = pair->GetValue().GetSyncTypes();
  ASSERT_EQ(types->GetCount(), 2u);
  ASSERT_TRUE(types->Peek(1));
  EXPECT_EQ(types->GetActiveIndex(), -1) << "reading chooses no view";

  Helpers::SetFolderAssocSyncTypeValue(pair, FirstSyncKeepOther);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(pair), FirstSyncKeepOther);
  EXPECT_EQ(types->Peek(1)->GetValue(), FirstSyncKeepOther);
  EXPECT_TRUE(!types->Peek(0) || types->Peek(0)->GetValue() == 0) << "the simple view's entry is not touched";
}

// Choices are looked up by the pair's local entry id. A and D take theirs, while B is unselected,
// the placeholder has no id and C has no entry in the map.
TEST(SyncTypeApplier, WritesChoicesOfSelectedPairsOnly) {
  // root > selected A, unselected B, selected placeholder, selected C (no choice), selected N (negative)
  CFolderAssocDescNodePtr root(new CFolderAssocDescNode());
  CFolderAssocDescNodePtr a = Pair("A", AssocSelected), b = Pair("B", AssocNotSelected), empty = Pair("", AssocSelected),
                          c = Pair("C", AssocSelected), n = Pair("N", AssocSelected), deep = Pair("D", AssocSelected);
  for (auto& p : {a, b, empty, c, n}) root->AddChild(p);
  b->AddChild(deep);  // below an unselected pair: still visited
  // C holds a value but gets no entry in the map, so finding FirstSyncKeepThis after the walk
  // shows that a missing choice leaves a pair alone.
  Helpers::SetFolderAssocSyncTypeValue(c, FirstSyncKeepThis);

  UI::CFolderAssocChoiceMap choices;
  // The map holds whole pairs, not numbers, so each value is wrapped in a new pair. That pair
  // needs its vector, or the setter would drop the value.
  auto choice = [&](const std::string& id, int32_t v) {
    CFolderAssocDescNodePtr copy = Pair(id, AssocSelected);
    Helpers::SetFolderAssocSyncTypeValue(copy, v);
    choices[id] = copy;
  };
  choice("A", FirstSyncKeepOther);
  choice("B", FirstSyncKeepOther);
  choice("", FirstSyncKeepOther);
  choice("N", -5);
  choice("D", FirstSyncKeepThis);
  // N starts with a non-zero value on purpose: the 0 read at the end must then have been written
  // by the applier and can't be the value of an untouched pair.
  Helpers::SetFolderAssocSyncTypeValue(n, FirstSyncKeepOther);

  UI::CFolderAssocAdvancedSyncTypeApplier(&choices).Walk(root);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(a), FirstSyncKeepOther);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(b), 0);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(empty), 0);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(c), FirstSyncKeepThis);
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(n), 0) << "a negative choice is written as 0";
  EXPECT_EQ(Helpers::GetFolderAssocSyncTypeValue(deep), FirstSyncKeepThis);
}
