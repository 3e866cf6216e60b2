// The folder-pair model: mirroring, colouring, the active part of a tree,
// copies, folder kinds and item bookkeeping.
#include <functional>

#include <gtest/gtest.h>

#include "FolderAssocChoice.h"
#include "FolderAssocDescTree.h"
#include "FolderTasks.h"
#include "FolderKind.h"
#include "ItemDesc.h"
#include "StoreTestSupport.h"

using namespace StoreTest;

namespace {

CFolderAssocDescNodePtr Node(const std::string& local, const std::string& remote, int32_t state) {
  CFolderAssocDesc pair(VmGuid(), CFolderDescPtr(new CFolderDesc(local, "L" + local, false, FolderKindMail)),
                        CFolderDescPtr(new CFolderDesc(remote, "R" + remote, false, FolderKindMail)),
                        CFolderAssocSyncTypeVectorPtr(), false);
  pair.SetState(state);
  return CFolderAssocDescNodePtr(new CFolderAssocDescNode(pair));
}

std::vector<std::string> LocalIdsInOrder(const CFolderAssocDescNode& node) {
  std::vector<std::string> ids;
  for (const CFolderAssocDescNodePtr& c : node.Children()) {
    ids.push_back(c->GetValue().GetLocalFolder()->GetEntryId());
    for (const std::string& s : LocalIdsInOrder(*c)) ids.push_back(">" + s);
  }
  return ids;
}

}  // namespace

TEST(AssocModel, MirroringExchangesSidesAndTwiceRestores) {
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
  CFolderAssocDescNodePtr a = Node("L1", "R1", AssocSelected);
  CFolderAssocDesc& pair = a->GetValue();
  Tasks::ITaskPtr create(new Tasks::CTaskCreateFolder());
  pair.SetRemoteTask(create);
  CFolderAssocSyncTypeVectorPtr types = pair.GetSyncTypes();
  types->GetAt(0)->SetValue(FirstSyncKeepThis);
  types->GetAt(1)->SetValue(FirstSyncKeepOther);
  tree->AddChild(a);
  a->AddChild(Node("L2", "R2", AssocNotSelected));
  tree->SetWorkingMode(1);

  tree->SwapSides();
  EXPECT_EQ(pair.GetLocalFolder()->GetEntryId(), "R1");
  EXPECT_EQ(pair.GetRemoteFolder()->GetEntryId(), "L1");
  EXPECT_EQ(pair.GetLocalCreateFolderTask().Get(), create.Get());
  EXPECT_FALSE(pair.GetRemoteTask());
  EXPECT_EQ(types->GetAt(0)->GetValue(), FirstSyncKeepOther);
  EXPECT_EQ(types->GetAt(1)->GetValue(), FirstSyncKeepThis);
  EXPECT_EQ(a->Children()[0]->GetValue().GetLocalFolder()->GetEntryId(), "R2");
  EXPECT_EQ(pair.GetState(), AssocSelected);
  EXPECT_EQ(tree->GetWorkingMode(), 1);

  tree->SwapSides();
  EXPECT_EQ(pair.GetLocalFolder()->GetEntryId(), "L1");
  EXPECT_EQ(pair.GetRemoteCreateFolderTask().Get(), create.Get());
  EXPECT_EQ(types->GetAt(0)->GetValue(), FirstSyncKeepThis);
  EXPECT_EQ(types->GetAt(1)->GetValue(), FirstSyncKeepOther);

  // The vector mirrors each of its trees.
  CFolderAssocDescTreeVectorPtr vec(new CFolderAssocDescTreeVector());
  vec->SetActiveIndex(1);
  vec->SetActive(tree);
  vec->SwapSides();
  EXPECT_EQ(pair.GetLocalFolder()->GetEntryId(), "R1");
}

TEST(AssocModel, ColouringDerivesTheStatesOfUnselectedPairs) {
  struct Case {
    const char* name;
    int32_t rootState, aState, bState, bChildState;
    int32_t wantRoot, wantB;
  };
  const Case cases[] = {
      {"one selected leaf", AssocNotSelected, AssocSelected, AssocNotSelected, AssocNotSelected, AssocPartlySelected,
       AssocNotSelected},
      {"nothing selected", AssocPartlySelected, AssocNotSelected, AssocPartlySelected, AssocNotSelected,
       AssocNotSelected, AssocNotSelected},
      {"selected deep down", AssocNotSelected, AssocNotSelected, AssocNotSelected, AssocSelected,
       AssocPartlySelected, AssocPartlySelected},
      {"selected root stays", AssocSelected, AssocNotSelected, AssocNotSelected, AssocNotSelected, AssocSelected,
       AssocNotSelected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CFolderAssocDescTreePtr root(new CFolderAssocDescTree());
    root->GetValue().SetState(c.rootState);
    CFolderAssocDescNodePtr a = Node("A", "A", c.aState);
    CFolderAssocDescNodePtr b = Node("B", "B", c.bState);
    b->AddChild(Node("C", "C", c.bChildState));
    root->AddChild(a);
    root->AddChild(b);
    CFolderAssocDescTreeColorizer(root).Colorize();
    EXPECT_EQ(root->GetValue().GetState(), c.wantRoot);
    EXPECT_EQ(b->GetValue().GetState(), c.wantB);
    EXPECT_EQ(a->GetValue().GetState(), c.aState == AssocSelected ? AssocSelected : AssocNotSelected);
  }
}

TEST(AssocModel, ActivePartHoldsSelectedPairsAndThePathToThem) {
  // root: A(2) [ A1(2) [ A11(0) [ A111(2) ] ], A2(2) ], B(1) [ B1(2) ], C(0)
  CFolderAssocDescTreePtr root(new CFolderAssocDescTree());
  CFolderAssocDescNodePtr a = Node("A", "a", AssocNotSelected);
  CFolderAssocDescNodePtr a1 = Node("A1", "a1", AssocNotSelected);
  CFolderAssocDescNodePtr a11 = Node("A11", "a11", AssocSelected);
  a11->AddChild(Node("A111", "a111", AssocNotSelected));
  a1->AddChild(a11);
  a->AddChild(a1);
  a->AddChild(Node("A2", "a2", AssocNotSelected));
  CFolderAssocDescNodePtr b = Node("B", "b", AssocPartlySelected);
  b->AddChild(Node("B1", "b1", AssocNotSelected));
  root->AddChild(a);
  root->AddChild(b);
  Tasks::ITaskPtr task(new Tasks::CTaskDeleteFolder());
  CFolderAssocDescNodePtr c = Node("C", "c", AssocSelected);
  c->GetValue().SetLocalTask(task);
  root->AddChild(c);

  CFolderAssocDescTreePtr out(new CFolderAssocDescTree());
  CActiveFoldersTreeBuilder(root).Build(*out);
  EXPECT_EQ(LocalIdsInOrder(*out), (std::vector<std::string>{"A", ">A1", ">>A11", "C"}));
  EXPECT_EQ(out->Children()[0]->GetParentNode(), out.Get());
  EXPECT_EQ(out->Children()[1]->GetValue().GetLocalDeleteFolderTask().Get(), task.Get());
  // The source is unchanged.
  EXPECT_EQ(root->GetChildCount(), 3u);
  EXPECT_EQ(a11->GetChildCount(), 1u);

  CFolderAssocDescTreePtr none(new CFolderAssocDescTree());
  none->AddChild(Node("X", "x", AssocNotSelected));
  CFolderAssocDescTreePtr empty(new CFolderAssocDescTree());
  CActiveFoldersTreeBuilder(none).Build(*empty);
  EXPECT_EQ(empty->GetChildCount(), 0u);
}

TEST(AssocModel, CopiesShareTasksButNothingElse) {
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
  tree->SetWorkingMode(1);
  CFolderAssocDescNodePtr a = Node("L1", "R1", AssocSelected);
  Tasks::ITaskPtr rename(new Tasks::CTaskRenameFolder("New"));
  a->GetValue().SetLocalTask(rename);
  a->GetValue().GetSyncTypes()->GetAt(0)->SetValue(FirstSyncKeepThis);
  tree->AddChild(a);

  CFolderAssocDescTreePtr copy = tree->Clone();
  EXPECT_EQ(copy->GetWorkingMode(), 0);
  EXPECT_FALSE(copy->GetParent());
  CFolderAssocDesc& c = copy->Children()[0]->GetValue();
  EXPECT_EQ(copy->Children()[0]->GetParentNode(), copy.Get());
  c.GetLocalFolder()->SetName("changed");
  c.GetSyncTypes()->GetAt(0)->SetValue(FirstSyncKeepOther);
  c.SetState(AssocNotSelected);
  copy->AddChild(Node("extra", "extra", AssocSelected));
  EXPECT_EQ(a->GetValue().GetLocalFolder()->GetName(), "LL1");
  EXPECT_EQ(a->GetValue().GetSyncTypes()->GetAt(0)->GetValue(), FirstSyncKeepThis);
  EXPECT_EQ(a->GetValue().GetState(), AssocSelected);
  EXPECT_EQ(tree->GetChildCount(), 1u);
  EXPECT_EQ(c.GetLocalTask().Get(), rename.Get());

  // The vector's copy keeps each tree's working mode and the null entries.
  CFolderAssocDescTreeVectorPtr vec(new CFolderAssocDescTreeVector());
  vec->SetActiveIndex(1);
  vec->SetActive(tree);
  CFolderAssocDescTreeVectorPtr vcopy = vec->Clone();
  EXPECT_FALSE(vcopy->Peek(0));
  EXPECT_EQ(vcopy->GetActive()->GetWorkingMode(), 1);
  EXPECT_NE(vcopy->GetActive().Get(), tree.Get());

  // Releasing the trees leaves the roots without children.
  vec->ReleaseTrees();
  EXPECT_EQ(tree->GetChildCount(), 0u);
}

TEST(AssocModel, VectorsGrowOnlyForTheTwoViews) {
  CFolderAssocSyncTypeVector types;
  EXPECT_FALSE(types.GetActive());
  CFolderAssocSyncTypePtr one = types.GetAt(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->GetValue(), FirstSyncKeepBoth);
  EXPECT_EQ(types.GetCount(), 2u);
  EXPECT_FALSE(types.Peek(0));
  EXPECT_EQ(types.GetAt(1).Get(), one.Get());

  CFolderAssocDescTreeVector trees;
  CFolderAssocDescTreePtr t = trees.GetAt(1);
  ASSERT_TRUE(t);
  EXPECT_EQ(trees.GetCount(), 2u);
  EXPECT_FALSE(trees.Peek(0));
  EXPECT_EQ(t->GetWorkingMode(), 0);
  EXPECT_EQ(t->GetValue().GetState(), AssocNotSelected);
}

TEST(AssocModel, LocalFolderIdsIncludeTheRootsEmptyId) {
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
  tree->AddChild(Node("X", "1", AssocSelected));
  tree->Children()[0]->AddChild(Node("Y", "2", AssocSelected));
  tree->AddChild(Node("X", "3", AssocSelected));
  EXPECT_EQ(tree->GetLocalFolderIds(), (std::set<std::string>{"", "X", "Y"}));
}

TEST(AssocModel, GetChildrenAppendsToWhatTheCallerHolds) {
  CFolderAssocDescTreePtr tree(new CFolderAssocDescTree());
  tree->AddChild(Node("A", "a", AssocSelected));
  tree->AddChild(Node("B", "b", AssocSelected));
  CFolderAssocDescNode::NodeVector v;
  tree->GetChildren(v);
  tree->GetChildren(v);
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[2].Get(), v[0].Get());
}

TEST(AssocModel, FolderKindsAndContainerClasses) {
  const std::pair<int32_t, const char*> written[] = {
      {0x1, "IPF.Note"},        {0x2, "IPF.Task"},        {0x4, "IPF.Journal"},
      {0x8, "IPF.Contact"},     {0x10, "IPF.Appointment"}, {0x20, "IPF.StickyNote"},
      {0x400, "IPF.Note"},      {0x1000, "IPF.Note"},     {0x10010, ""},
      {0x11, ""},               {0x10000, ""},            {0, ""},
  };
  for (const auto& w : written) EXPECT_EQ(FolderKindToContainerClass(w.first), w.second) << w.first;
  const std::pair<const char*, int32_t> read[] = {
      {"IPF.Appointment.Birthday", 0x10}, {"ipf.CONTACT", 0x8}, {"IPM.Other", 0x1}, {"", 0x1},
      {"IPF.StickyNote", 0x20},           {"IPF.Notebook", 0x1}, {"IPF.Journal", 0x4}, {"ipf.task", 0x2},
  };
  for (const auto& r : read) EXPECT_EQ(ContainerClassToFolderKind(r.first), r.second) << r.first;
}

TEST(AssocModel, ExchangeRecordsAndItemTimes) {
  CItemActivitiesList list;
  EXPECT_FALSE(list.HasExchangedWith("PC2"));
  list.Add(CItemActivity("pc2", 1));
  list.Add(CItemActivity("PC3", activityUploaded));
  EXPECT_FALSE(list.HasExchangedWith("PC2"));
  list.Add(CItemActivity("pc2", activityDownloaded));
  EXPECT_TRUE(list.HasExchangedWith("PC2"));
  CItemActivitiesList accented;
  accented.Add(CItemActivity("\xC3\xA9TAGE", activityUploaded));  // "ÉTAGE"
  EXPECT_TRUE(accented.HasExchangedWith("\xC3\xA9tage"));        // "étage"

  // Item times are UTC seconds of the stored file time: 2024-03-31 01:30
  // UTC lies in a daylight-saving change for much of the world and must
  // come out the same whatever the local zone.
  const int64_t unixTime = 1711848600;
  uint64_t ticks = static_cast<uint64_t>(unixTime) * 10000000ULL + 116444736000000000ULL;
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York"};
  for (const char* tz : zones) {
    setenv("TZ", tz, 1);
    tzset();
    EXPECT_EQ(ItemTimeFromFileTime(ft), unixTime) << tz;
  }
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(ItemTimeFromFileTime(FILETIME{0, 0}), 0);  // 1601: before 1900
}

// A list keeps its first activities in itself and moves them to a block of
// their own when it grows past them (a larger one when it outgrows that, and
// back into itself when it shrinks); short names
// are shared by every record, long ones held by each activity. Through a
// series of changes that cross those lines both ways, the list keeps its
// activities in order, writes them as a list read back from its bytes
// does, and copies taken before a change stay whole after it.
TEST(AssocModel, ActivityListsKeepTheirActivitiesAcrossEveryLength) {
  const std::string shared(64, 'S');  // the longest name that is shared
  const std::string own(65, 'O');     // the shortest one held by its activity
  const std::string big(3000, 'B');
  auto describe = [](const std::vector<CItemActivity>& activities) {
    std::string out;
    for (const CItemActivity& a : activities)
      out += std::to_string(a.GetKind()) + ":" + a.GetPartner().substr(0, 3) + std::to_string(a.GetPartner().size()) + " ";
    return out;
  };
  CItemActivitiesList list;
  const struct {
    std::function<void()> change;
    const char* expected;
  } steps[] = {
      {[&] { list.Add(CItemActivity("pc-a", activityOffered)); }, "8:pc-4 "},
      {[&] { list.Add(CItemActivity(big, activityUploaded)); }, "8:pc-4 2:BBB3000 "},
      {[&] { list.SetChangedOn(own); }, "8:pc-4 2:BBB3000 16:OOO65 "},
      {[&] { list.Add(CItemActivity(shared, activityDownloaded)); }, "8:pc-4 2:BBB3000 16:OOO65 4:SSS64 "},
      {[&] { list.Add(CItemActivity("PC-A", activityOffered)); }, "8:pc-4 2:BBB3000 16:OOO65 4:SSS64 "},
      {[&] { list.ConfirmOffers("PC-A"); }, "4:pc-4 2:BBB3000 16:OOO65 4:SSS64 "},
      {[&] { list.Add(CItemActivity("pc-c", activityOffered)); }, "4:pc-4 2:BBB3000 16:OOO65 4:SSS64 8:pc-4 "},
      {[&] { list.Add(CItemActivity(own, activityDownloaded)); },
       "4:pc-4 2:BBB3000 16:OOO65 4:SSS64 8:pc-4 4:OOO65 "},
      {[&] { list.Add(CItemActivity("pc-d", activityUploaded)); },
       "4:pc-4 2:BBB3000 16:OOO65 4:SSS64 8:pc-4 4:OOO65 2:pc-4 "},
      {[&] { list.RemovePartner("PC-C"); }, "4:pc-4 2:BBB3000 16:OOO65 4:SSS64 4:OOO65 2:pc-4 "},
      {[&] { list.RemovePartner("pc-d"); }, "4:pc-4 2:BBB3000 16:OOO65 4:SSS64 4:OOO65 "},
      {[&] { list.RemovePartner(big); }, "4:pc-4 16:OOO65 4:SSS64 4:OOO65 "},
      {[&] { list.RemovePartner(own); }, "4:pc-4 4:SSS64 "},
      {[&] { list.SetChangedOn(own); }, "4:pc-4 4:SSS64 16:OOO65 "},
      {[&] { list.RemovePartner(shared); }, "4:pc-4 16:OOO65 "},
      {[&] { list.SetChangedOn("PC-B"); }, "4:pc-4 16:PC-4 "},
      {[&] { list.Add(CItemActivity(own, activityUploaded)); }, "4:pc-4 16:PC-4 2:OOO65 "},
      {[&] { list.RemovePartner("pc-b"); }, "4:pc-4 2:OOO65 "},
      {[&] { list.Clear(); }, ""},
      {[&] { list.Add(CItemActivity(big, activityChanged)); }, "16:BBB3000 "},
  };
  std::vector<CItemActivity> before;
  std::string beforeText;
  for (const auto& step : steps) {
    step.change();
    std::vector<CItemActivity> now = list.GetActivities();
    EXPECT_EQ(describe(now), step.expected);
    EXPECT_EQ(list.GetCount(), now.size());
    EXPECT_EQ(describe(before), beforeText) << "a copy taken before: " << step.expected;
    Bytes bytes = Serialized(list);
    CItemActivitiesList read;
    read.Add(CItemActivity(own, activityOffered));  // replaced by what is read
    read.Deserialize(*ArchiveOf(bytes));
    EXPECT_EQ(describe(read.GetActivities()), step.expected);
    EXPECT_EQ(Serialized(read), bytes) << step.expected;
    before = now;
    // Copies of copies, assigned over each other, keep their own names.
    std::vector<CItemActivity> again = before;
    if (!again.empty()) again.front() = again.back();
    again = std::move(before);
    before = again;
    beforeText = step.expected;
  }
  EXPECT_EQ(list.GetChangedOn(), big);
}

// The choice made here laid over the partner's tree: the shared pairs take
// the choice's selection and flags, pairs taken out of the choice go (or
// stay unselected where a chosen pair lies below them), pairs only the
// choice holds are added, and what the partner found (tasks, its own
// unselected new pairs) stays.
TEST(AssocModel, ChoiceLaidOverThePartnersTree) {
  auto tree = [] {
    CFolderAssocDescTreePtr t(new CFolderAssocDescTree());
    t->GetValue().SetState(AssocPartlySelected);
    return t;
  };
  // The partner's tree: Notes, Inbox > Projects, Inbox > New (found there).
  CFolderAssocDescTreePtr received = tree();
  CFolderAssocDescNodePtr notes = Node("NOTES", "rn", AssocSelected);
  CFolderAssocDescNodePtr inbox = Node("INBOX", "ri", AssocSelected);
  CFolderAssocDescNodePtr projects = Node("PROJ", "rp", AssocSelected);
  CFolderAssocDescNodePtr found = Node("NEW", "rx", AssocNotSelected);
  found->GetValue().SetLocalTask(Tasks::ITaskPtr(new Tasks::CTaskCreateFolder()));
  inbox->AddChild(projects);
  inbox->AddChild(found);
  received->AddChild(notes);
  received->AddChild(inbox);

  // Here: Notes taken out, Inbox with "+" and Projects kept, Calendar added;
  // ids differ where the pair was made again, the folder is the same.
  CFolderAssocDescTreePtr choice = tree();
  CFolderAssocDescNodePtr inbox2 = Node("INBOX", "ri", AssocSelected);
  inbox2->GetValue().SetIncludeSubfolders(true);
  CFolderAssocDescNodePtr projects2(new CFolderAssocDescNode(projects->GetValue()));
  inbox2->AddChild(projects2);
  choice->AddChild(inbox2);
  choice->AddChild(Node("CAL", "rc", AssocSelected));

  EXPECT_FALSE(FolderAssocChoice::SameChoice(*received, *choice));
  CFolderAssocDescTreePtr out = FolderAssocChoice::LayOver(received, choice);
  EXPECT_EQ(LocalIdsInOrder(*out), (std::vector<std::string>{"INBOX", ">PROJ", ">NEW", "CAL"}));
  EXPECT_TRUE(out->Children()[0]->GetValue().GetIncludeSubfolders());
  EXPECT_EQ(out->Children()[0]->Children()[1]->GetValue().GetState(), AssocNotSelected);
  EXPECT_TRUE(out->Children()[0]->Children()[1]->GetValue().GetLocalCreateFolderTask());
  EXPECT_TRUE(FolderAssocChoice::SameChoice(*out, *choice));
  // The partner's tree itself is untouched.
  EXPECT_EQ(received->GetChildCount(), 2u);
  EXPECT_FALSE(received->Children()[1]->GetValue().GetIncludeSubfolders());

  // A pair taken out with a chosen pair below it stays, unselected.
  CFolderAssocDescTreePtr onlyBelow = tree();
  onlyBelow->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(projects->GetValue())));
  CFolderAssocDescTreePtr kept = FolderAssocChoice::LayOver(received, onlyBelow);
  EXPECT_EQ(LocalIdsInOrder(*kept), (std::vector<std::string>{"INBOX", ">PROJ", ">NEW"}));
  EXPECT_EQ(kept->Children()[0]->GetValue().GetState(), AssocPartlySelected);

  // Another view: the choice as it is.
  choice->SetWorkingMode(1);
  CFolderAssocDescTreePtr other = FolderAssocChoice::LayOver(received, choice);
  EXPECT_EQ(other->GetWorkingMode(), 1);
  EXPECT_EQ(LocalIdsInOrder(*other), (std::vector<std::string>{"INBOX", ">PROJ", "CAL"}));
  EXPECT_FALSE(FolderAssocChoice::SameChoice(*received, *choice));
}
