// Readers given truncated, damaged or hostile bytes: they keep what they
// could read, never crash, never allocate by a count they were told, and
// never nest without end.
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "FolderAssocDescTree.h"
#include "FolderCache.h"
#include "FolderDesc.h"
#include "ItemDesc.h"
#include "Settings.h"
#include "StoreTestSupport.h"
#include "SynchroGroup.h"

using namespace StoreTest;

namespace {

constexpr size_t kAllocationLimit = 64 * 1024;
constexpr int32_t kHuge = 0x7FFFFFFF;

// One reader per record kind, each into a fresh record; returns how many
// things the record ended up holding, so tests can check the bound.
struct Reader {
  const char* name;
  std::function<size_t(VmMemoryArchive&)> read;
};

std::string g_cacheDir;

std::vector<Reader> Readers() {
  if (g_cacheDir.empty()) g_cacheDir = MakeTempDir("hostile");
  return {
      {"folder tree", [](VmMemoryArchive& ar) {
         CRefCountPtr<CFolderDescTree> t(new CFolderDescTree());
         t->Deserialize(ar);
         return t->GetChildCount();
       }},
      {"pair tree", [](VmMemoryArchive& ar) {
         CFolderAssocDescTreePtr t(new CFolderAssocDescTree());
         t->Deserialize(ar);
         return t->GetChildCount();
       }},
      {"tree vector", [](VmMemoryArchive& ar) {
         CFolderAssocDescTreeVectorPtr v(new CFolderAssocDescTreeVector());
         v->Deserialize(ar);
         return v->GetCount();
       }},
      {"sync types", [](VmMemoryArchive& ar) {
         CFolderAssocSyncTypeVectorPtr v(new CFolderAssocSyncTypeVector());
         v->Deserialize(ar);
         return v->GetCount();
       }},
      {"item", [](VmMemoryArchive& ar) {
         CItemDescPtr i(new CItemDesc());
         i->Deserialize(ar);
         return i->GetActivities()->GetCount();
       }},
      {"items", [](VmMemoryArchive& ar) {
         CItemsContainerPtr c(new CItemsContainer());
         c->Deserialize(ar);
         return c->GetCount();
       }},
      {"groups", [](VmMemoryArchive& ar) {
         CSynchroGroupsContainerPtr c(new CSynchroGroupsContainer());
         c->Deserialize(ar);
         return c->GetCount();
       }},
      {"recent", [](VmMemoryArchive& ar) {
         CMRUSynchroGroupsListPtr l(new CMRUSynchroGroupsList());
         l->Deserialize(ar);
         return l->GetCount();
       }},
      {"settings", [](VmMemoryArchive& ar) {
         CSettingsPtr s(new CSettings(std::string("unused")));
         s->Deserialize(ar);
         return s->GetSynchroGroups()->GetCount() + s->GetMRUSynchroGroupsList()->GetCount();
       }},
      {"cache", [](VmMemoryArchive& ar) {
         CFolderCachePtr c(new CFolderCache(g_cacheDir + "/never-written.cache"));
         c->Deserialize(ar);
         return c->GetCount() + c->GetSyncPartners().size();
       }},
      {"index", [](VmMemoryArchive& ar) {
         CFolderCacheContainerPtr c(new CFolderCacheContainer(g_cacheDir));
         c->DeserializeIndex(ar);
         return c->GetCount();
       }},
  };
}

// The int item 1, then a count: the head of every list form.
Bytes ListHead(int32_t count) {
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  ar->WriteInt(1).WriteInt(count);
  return BytesOf(*ar);
}

// A folder-tree node whose descriptor is empty, with the given count.
void NodeHead(VmMemoryArchive& ar, int32_t children) {
  ar.WriteInt(1);
  CFolderDesc().Serialize(ar);
  ar.WriteInt(children);
}

CSynchroGroupPtr SampleGroup() {
  CSynchroGroupPtr g(new CSynchroGroup("PC2"));
  CFolderAssocDescTreeVectorPtr v = g->GetFolderAssocTrees();
  v->SetActiveIndex(0);
  CFolderAssocDescTreePtr t = v->GetActive();
  CFolderAssocDesc pair;
  pair.SetLocalTask(Tasks::ITaskPtr(new Tasks::CTaskRenameFolder("x")));
  pair.GetSyncTypes()->GetAt(1)->SetValue(1);
  CFolderAssocDescNodePtr n(new CFolderAssocDescNode(pair));
  n->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(pair)));
  t->AddChild(n);
  return g;
}

Bytes SampleSettings() {
  CSettingsPtr s(new CSettings(std::string("unused")));
  // A pending choice of pairs too, written after the recent list.
  CSynchroGroupPtr g = SampleGroup();
  g->SetChoiceTime(1700000000);
  s->SetActiveSynchroGroup(g);
  return Serialized(*s);
}

}  // namespace

TEST(HostileInput, EveryTruncationOfAValidFileReadsSafely) {
  // A settings file holds every tree and group form; a cache file every
  // item form. Each prefix goes to each reader.
  CFolderCachePtr cache(new CFolderCache(MakeTempDir("trunc") + "/x.cache"));
  CItemActivitiesListPtr acts(new CItemActivitiesList());
  acts->Add(CItemActivity("PC2", activityUploaded));
  cache->Add(CItemDescPtr(new CItemDesc("s", VmGuid(), "E1", 5, 6, 7, true, acts)));
  cache->AddSyncPartner("{KEY}");
  std::vector<Bytes> files = {SampleSettings(), Serialized(*cache)};
  for (const Bytes& file : files) {
    for (size_t len = 0; len <= file.size(); ++len) {
      Bytes cut(file.begin(), file.begin() + static_cast<long>(len));
      for (const Reader& r : Readers()) {
        // The index has its own cases below; its container writes the
        // index file whenever it goes.
        if (std::string(r.name) == "index") continue;
        SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(len));
        ResetLargestAllocation();
        CRefCountPtr<VmMemoryArchive> ar = ArchiveOf(cut);
        r.read(*ar);
        EXPECT_LT(LargestAllocation(), kAllocationLimit);
      }
    }
  }
}

TEST(HostileInput, CountsAreBoundedByTheBytesLeft) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  for (int32_t count : {kHuge, 0x10000000, -1, static_cast<int32_t>(0x80000000)}) {
    std::string n = std::to_string(count);
    cases.push_back({("list head " + n), ListHead(count)});
    CRefCountPtr<VmMemoryArchive> node(new VmMemoryArchive());
    NodeHead(*node, count);
    cases.push_back({("tree node " + n), BytesOf(*node)});
    // A tree vector / sync-type vector head: version, active index, count.
    CRefCountPtr<VmMemoryArchive> vec(new VmMemoryArchive());
    vec->WriteInt(1).WriteInt(count).WriteInt(count).WriteBool(true).WriteInt(1);
    cases.push_back({("vector head " + n), BytesOf(*vec)});
    // An item whose activity list claims the count.
    CRefCountPtr<VmMemoryArchive> item(new VmMemoryArchive());
    item->WriteInt(2).WriteStringA("s").WriteStringA("e").WriteGuid(VmGuid()).WriteInt(1).WriteInt(count);
    cases.push_back({("item " + n), BytesOf(*item)});
  }
  // A string and a value item that claim more bytes than there are.
  cases.push_back({"long string", Bytes{4, 0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}});
  cases.push_back({"long value", Bytes{0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}});
  // Random bytes, the same every run.
  std::mt19937 rng(1234);
  for (int i = 0; i < 50; ++i) {
    Bytes noise(static_cast<size_t>(rng() % 400));
    for (unsigned char& b : noise) b = static_cast<unsigned char>(rng());
    // Many small ints make plausible item headers.
    for (size_t k = 0; k + 8 <= noise.size(); k += 8 * (1 + rng() % 4)) {
      noise[k] = 4; noise[k + 1] = noise[k + 2] = noise[k + 3] = 0;
    }
    cases.push_back({"noise", noise});
  }

  for (const Case& c : cases) {
    for (const Reader& r : Readers()) {
      SCOPED_TRACE(std::string(r.name) + " / " + c.name);
      ResetLargestAllocation();
      CRefCountPtr<VmMemoryArchive> ar = ArchiveOf(c.bytes);
      size_t held = r.read(*ar);
      EXPECT_LT(LargestAllocation(), kAllocationLimit);
      EXPECT_LE(held, c.bytes.size());
    }
  }
}

TEST(HostileInput, NegativeOrZeroCountReadsNoneAndConsumesNothingAfterIt) {
  for (int32_t count : {0, -3}) {
    CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
    ar->WriteInt(1).WriteInt(count).WriteInt(77);
    ar->Rewind();
    CItemsContainerPtr c(new CItemsContainer());
    c->Deserialize(*ar);
    EXPECT_EQ(c->GetCount(), 0u);
    EXPECT_EQ(ar->GetLeft(), 8u);
  }
}

TEST(HostileInput, TreeNestingStopsAtTheDepthCap) {
  // Thousands of levels, each node claiming one child.
  const int levels = 5000;
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  for (int i = 0; i < levels; ++i) NodeHead(*ar, 1);
  NodeHead(*ar, 0);
  ar->WriteInt(1).WriteInt(1);  // what a pair-tree root would add
  ar->Rewind();
  CRefCountPtr<CFolderDescTree> tree(new CFolderDescTree());
  tree->Deserialize(*ar);
  int depth = 0;
  for (CFolderDescNode* n = tree.Get(); n->GetChildCount() > 0; n = n->Children()[0].Get()) ++depth;
  EXPECT_EQ(depth, 128);
  // The rest of the damaged archive is given up, not misread.
  EXPECT_EQ(ar->GetLeft(), 0u);

  // A chain that stays within the cap reads whole.
  CRefCountPtr<VmMemoryArchive> ok(new VmMemoryArchive());
  for (int i = 0; i < 100; ++i) NodeHead(*ok, 1);
  NodeHead(*ok, 0);
  ok->Rewind();
  tree->Deserialize(*ok);
  depth = 0;
  for (CFolderDescNode* n = tree.Get(); n->GetChildCount() > 0; n = n->Children()[0].Get()) ++depth;
  EXPECT_EQ(depth, 100);
  EXPECT_EQ(ok->GetLeft(), 0u);
}

TEST(HostileInput, ViewIndexOtherThanZeroOrOneNamesNothing) {
  for (int32_t index : {-1, 2, 3, kHuge, static_cast<int32_t>(0x80000000)}) {
    SCOPED_TRACE(index);
    ResetLargestAllocation();
    CFolderAssocDescTreeVectorPtr trees(new CFolderAssocDescTreeVector());
    trees->SetActiveIndex(index);
    EXPECT_FALSE(trees->GetActive());
    EXPECT_FALSE(trees->GetAt(index));
    EXPECT_FALSE(trees->SetActive(CFolderAssocDescTreePtr(new CFolderAssocDescTree())));
    EXPECT_EQ(trees->GetCount(), 0u);
    CFolderAssocSyncTypeVectorPtr types(new CFolderAssocSyncTypeVector());
    types->SetActiveIndex(index);
    EXPECT_FALSE(types->GetActive());
    EXPECT_EQ(types->GetCount(), 0u);
    EXPECT_LT(LargestAllocation(), kAllocationLimit);
  }
  // A stored active index that names no view reads back as it was but
  // still names nothing.
  CFolderAssocDescTreeVectorPtr stored(new CFolderAssocDescTreeVector());
  stored->SetActiveIndex(kHuge);
  CFolderAssocDescTreeVectorPtr back(new CFolderAssocDescTreeVector());
  back->Deserialize(*ArchiveOf(Serialized(*stored)));
  EXPECT_EQ(back->GetActiveIndex(), kHuge);
  EXPECT_FALSE(back->GetActive());
}

TEST(HostileInput, DamagedIndexNeverNamesAFileOutsideTheDataFolder) {
  std::string dir = MakeTempDir("index-paths");
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  ar->WriteInt(1).WriteInt(3);
  ar->WriteStringA("F1").WriteStringA("../Settings.dat");
  ar->WriteStringA("F2").WriteStringA("sub/x.cache");
  ar->WriteStringA("F3").WriteStringA("{GOOD}.cache");
  ar->Rewind();
  CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
  EXPECT_FALSE(c->DeserializeIndex(*ar));
  EXPECT_EQ(c->GetCount(), 1u);
  EXPECT_FALSE(c->FindCache("F1"));
  ASSERT_TRUE(c->FindCache("F3"));
  EXPECT_EQ(c->FindCache("F3")->GetPath(), dir + "/{GOOD}.cache");
}
