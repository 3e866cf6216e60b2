// Archive forms of the store records: the fixed layouts byte for byte, and
// every record kind written, read back and written again unchanged.
#include <functional>

#include <gtest/gtest.h>
#include <zlib.h>

#include "FolderAssocDescTree.h"
#include "FolderCache.h"
#include "FolderDesc.h"
#include "ItemDesc.h"
#include "Settings.h"
#include "StoreTestSupport.h"
#include "SynchroGroup.h"

using namespace StoreTest;

namespace {

Bytes Hex(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<unsigned char>(b));
  return out;
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

VmGuid GuidWith(unsigned char first) {
  VmGuid g(VmGuid::Null);
  reinterpret_cast<unsigned char*>(&g.Get())[0] = first;
  reinterpret_cast<unsigned char*>(&g.Get())[15] = 0x5A;
  return g;
}

CFolderDescPtr Folder(const std::string& id, const std::string& name, int32_t kind = FolderKindMail) {
  return CFolderDescPtr(new CFolderDesc(id, name, true, kind));
}

// A pair with both folders, both task slots filled and sync types
// (null, 2) with active index 1.
CFolderAssocDesc FullPair(const std::string& local, const std::string& remote) {
  CFolderAssocSyncTypeVectorPtr types(new CFolderAssocSyncTypeVector());
  types->GetAt(1)->SetValue(FirstSyncKeepOther);
  types->SetActiveIndex(1);
  CFolderAssocDesc pair(GuidWith(7), Folder(local, "Local " + local), Folder(remote, "Remote " + remote), types, true);
  pair.SetState(AssocSelected);
  pair.SetLocalTask(Tasks::ITaskPtr(new Tasks::CTaskRenameFolder("Renamed")));
  pair.SetRemoteTask(Tasks::ITaskPtr(new Tasks::CTaskCreateFolder()));
  return pair;
}

CFolderAssocDescTreePtr PairTree() {
  CFolderAssocDescTreePtr root(new CFolderAssocDescTree());
  root->SetWorkingMode(1);
  CFolderAssocDescNodePtr a(new CFolderAssocDescNode(FullPair("0A", "1A")));
  CFolderAssocDescNodePtr b(new CFolderAssocDescNode(FullPair("0B", "1B")));
  a->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(FullPair("0C", "1C"))));
  root->AddChild(a);
  root->AddChild(b);
  return root;
}

CSynchroGroupPtr Group(const std::string& name) {
  CSynchroGroupPtr g(new CSynchroGroup(name));
  g->SetLocalProfile("Default profile");
  g->SetRemoteProfile("Other profile");
  g->SetPartnerComputerName("PC-" + name);
  g->GetFolderAssocTrees()->SetActiveIndex(1);
  g->GetFolderAssocTrees()->SetActive(PairTree());
  return g;
}

CItemDescPtr Item(unsigned char id, const std::string& entryId) {
  CItemActivitiesListPtr acts(new CItemActivitiesList());
  acts->Add(CItemActivity("PC2", activityUploaded));
  acts->Add(CItemActivity("PC3", activityDownloaded));
  return CItemDescPtr(new CItemDesc("Subject " + entryId, GuidWith(id), entryId, 1700000000, 1699999000, -42, false, acts));
}

}  // namespace

TEST(RecordFormat, DefaultSettingsAreTheEightyBytesOfTheFormat) {
  Bytes expected = Hex({0x04, 0, 0, 0, 0x01, 0, 0, 0,          // version
                        0x04, 0, 0, 0, 0x6E, 0x17, 0, 0,       // port 5998
                        0x01, 0, 0, 0, 0,                      // active group name
                        0x01, 0, 0, 0, 0,                      // autosync
                        0x01, 0, 0, 0, 0,                      // notification window
                        0x01, 0, 0, 0, 1,                      // minimise to tray
                        0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // last synchronisation
                        0x04, 0, 0, 0, 1, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0,    // groups
                        0x04, 0, 0, 0, 1, 0, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0});  // recent
  ASSERT_EQ(expected.size(), 80u);

  std::string path = MakeTempDir("settings") + "/Settings.dat";
  CSettingsPtr settings(new CSettings(path));
  EXPECT_EQ(Serialized(*settings), expected);
  // The file holds them, then the check that readers of the 80 bytes never
  // reach: int item "PWCK", int item CRC-32 of the 80 bytes.
  ASSERT_TRUE(settings->Save());
  Bytes file = ReadAll(path);
  ASSERT_EQ(96u, file.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 80), expected);
  const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), expected.data(), 80));
  Bytes check = Hex({0x04, 0, 0, 0, 'P', 'W', 'C', 'K', 0x04, 0, 0, 0});
  for (int i = 0; i < 4; ++i) check.push_back(static_cast<unsigned char>(crc >> (8 * i)));
  EXPECT_EQ(Bytes(file.begin() + 80, file.end()), check);
}

TEST(RecordFormat, EmptyCacheIsTwentyFourBytesAndReadsEmpty) {
  Bytes expected = Hex({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0});
  std::string dir = MakeTempDir("cache24");
  {
    CFolderCachePtr cache(new CFolderCache(dir + "/a.cache"));
    cache->EnsureLoaded();
    cache->Clear();  // changed, so it is written
    cache->Save();
  }
  EXPECT_EQ(ReadAll(dir + "/a.cache"), expected);

  CFolderCachePtr back(new CFolderCache(dir + "/a.cache"));
  back->EnsureLoaded();
  EXPECT_EQ(back->GetCount(), 0u);
  EXPECT_TRUE(back->GetSyncPartners().empty());
  EXPECT_FALSE(back->IsDirty());
}

TEST(RecordFormat, SmallFormsHaveTheirFixedLayout) {
  // A create-folder task is the int item 1 alone.
  EXPECT_EQ(Serialized(Tasks::CTaskCreateFolder()), Hex({4, 0, 0, 0, 1, 0, 0, 0}));
  // A folder descriptor: version, entry id, name, has-subfolders, kind.
  Bytes desc = Hex({4, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 0, 0, 'A', 'B', 1, 1, 0, 0, 0, 'x', 1, 0, 0, 0, 1,
                    4, 0, 0, 0, 0x10, 0, 0, 0});
  EXPECT_EQ(Serialized(CFolderDesc("AB", "x", true, FolderKindCalendar)), desc);
  // A leaf node of a folder tree: version, descriptor, no children.
  CFolderDescTree leaf(Folder("AB", "x", FolderKindCalendar));
  Bytes node = Hex({4, 0, 0, 0, 1, 0, 0, 0});
  Append(node, desc);
  Append(node, Hex({4, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Serialized(leaf), node);
  // Tree vector (null, tree) with active index 1: the absent entry is one
  // false flag, the active index comes last.
  CFolderAssocDescTreeVector vec;
  vec.SetActiveIndex(1);
  vec.SetActive(CFolderAssocDescTreePtr(new CFolderAssocDescTree()));
  Bytes v = Serialized(vec);
  Bytes head = Hex({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  ASSERT_GT(v.size(), head.size() + 8);
  EXPECT_EQ(Bytes(v.begin(), v.begin() + head.size()), head);
  EXPECT_EQ(Bytes(v.end() - 8, v.end()), Hex({4, 0, 0, 0, 1, 0, 0, 0}));
}

// A folder's listing as it travels to the partner: the container's version
// and count, then each record in id order with its subject, entry id, id,
// activities, three times and two flags.
TEST(RecordFormat, ItemListingHasItsFixedLayout) {
  CItemActivitiesListPtr acts(new CItemActivitiesList());
  acts->Add(CItemActivity("B", activityUploaded));
  acts->SetChangedOn("C");
  CItemDescPtr second(new CItemDesc("S", GuidWith(2), "E2", 0x0102, -2, 0x7FFFFFFFFFFFFFFFLL, false, acts));
  second->SetReadFlagChanged(true);
  CItemDescPtr first(new CItemDesc("", GuidWith(1), "E", 5, 6, 7, true, CItemActivitiesListPtr()));
  CItemsContainer items({second, first});

  auto guid = [](unsigned char n) {
    return Hex({4, 0, 0, 0, 1, 0, 0, 0, n, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x5A});
  };
  auto int64 = [](std::initializer_list<int> le) {
    Bytes b = Hex({8, 0, 0, 0});
    for (int x : le) b.push_back(static_cast<unsigned char>(x));
    return b;
  };
  Bytes expected = Hex({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0});  // version, count
  // Record 1: version 2, no subject, entry id "E", no activities.
  Append(expected, Hex({4, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 'E'}));
  Append(expected, guid(1));
  Append(expected, Hex({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}));
  Append(expected, int64({5, 0, 0, 0, 0, 0, 0, 0}));
  Append(expected, int64({6, 0, 0, 0, 0, 0, 0, 0}));
  Append(expected, int64({7, 0, 0, 0, 0, 0, 0, 0}));
  Append(expected, Hex({1, 0, 0, 0, 1, 1, 0, 0, 0, 0}));  // read, read state not changed
  // Record 2: two activities, each version 1, partner, kind.
  Append(expected, Hex({4, 0, 0, 0, 2, 0, 0, 0, 1, 1, 0, 0, 0, 'S', 1, 2, 0, 0, 0, 'E', '2'}));
  Append(expected, guid(2));
  Append(expected, Hex({4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0}));
  Append(expected, Hex({4, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 'B', 4, 0, 0, 0, 2, 0, 0, 0}));
  Append(expected, Hex({4, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0, 0, 'C', 4, 0, 0, 0, 16, 0, 0, 0}));
  Append(expected, int64({2, 1, 0, 0, 0, 0, 0, 0}));
  Append(expected, int64({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  Append(expected, int64({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
  Append(expected, Hex({1, 0, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(Serialized(items), expected);
}

// Writes a record, reads it into a fresh one and writes that again: both
// forms must be equal, and the reader must have used every byte.
struct RoundTripCase {
  const char* name;
  std::function<Bytes()> write;
  std::function<Bytes(VmMemoryArchive&)> readAndWrite;
};

template <class T>
RoundTripCase Case(const char* name, std::function<CRefCountPtr<T>()> make) {
  return {name, [make] { return Serialized(*make()); },
          [](VmMemoryArchive& ar) {
            CRefCountPtr<T> fresh(new T());
            fresh->Deserialize(ar);
            return Serialized(*fresh);
          }};
}

TEST(RecordFormat, EveryRecordKindRoundTrips) {
  std::string cacheDir = MakeTempDir("roundtrip");
  std::vector<RoundTripCase> cases = {
      Case<CFolderDesc>("folder", [] { return Folder("00FF", "Inbox", FolderKindInbox | FolderKindDefault); }),
      Case<CFolderDescTree>("folder tree",
                            [] {
                              CRefCountPtr<CFolderDescTree> root(new CFolderDescTree());
                              CFolderDescNodePtr a(new CFolderDescNode(Folder("0A", "a")));
                              a->AddChild(CFolderDescNodePtr(new CFolderDescNode(Folder("0C", "c"))));
                              root->AddChild(a);
                              root->AddChild(CFolderDescNodePtr(new CFolderDescNode(Folder("0B", "b"))));
                              return root;
                            }),
      Case<CFolderAssocSyncTypeVector>("sync types",
                                       [] { return FullPair("1", "2").GetSyncTypes(); }),
      Case<CFolderAssocDescTree>("pair tree", [] { return PairTree(); }),
      Case<CFolderAssocDescTreeVector>("tree vector",
                                       [] { return Group("x")->GetFolderAssocTrees(); }),
      Case<CItemDesc>("item", [] { return Item(3, "E1"); }),
      Case<CItemsContainer>("items",
                            [] { return CItemsContainerPtr(new CItemsContainer({Item(9, "E9"), Item(2, "E2")})); }),
      Case<CSynchroGroup>("group", [] { return Group("PC-ONE"); }),
      Case<CSynchroGroupsContainer>("groups",
                                    [] {
                                      CSynchroGroupsContainerPtr c(new CSynchroGroupsContainer());
                                      c->Put(Group("B"));
                                      c->Put(Group("a"));
                                      return c;
                                    }),
      Case<CMRUSynchroGroupsList>("recent",
                                  [] {
                                    CMRUSynchroGroupsListPtr l(new CMRUSynchroGroupsList());
                                    l->Add(Group("A"));
                                    l->Add(Group("B"));
                                    return l;
                                  }),
      {"settings",
       [] {
         CSettingsPtr s(new CSettings(std::string("unused")));
         s->SetListeningPort(6001);
         s->SetAutoSync(true);
         s->SetLastSyncTime(1700000123);
         s->SetActiveSynchroGroup(Group("PC2"));
         return Serialized(*s);
       },
       [](VmMemoryArchive& ar) {
         CSettingsPtr s(new CSettings(std::string("unused")));
         s->Deserialize(ar);
         return Serialized(*s);
       }},
      {"cache",
       [cacheDir] {
         CFolderCachePtr c(new CFolderCache(cacheDir + "/w.cache"));
         c->Add(Item(5, "B5"));
         c->Add(Item(4, "A4"));
         c->AddSyncPartner("{P2}");
         c->AddSyncPartner("{P1}");
         return Serialized(*c);
       },
       [cacheDir](VmMemoryArchive& ar) {
         CFolderCachePtr c(new CFolderCache(cacheDir + "/r.cache"));
         c->EnsureLoaded();
         c->Deserialize(ar);
         return Serialized(*c);
       }},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes first = c.write();
    CRefCountPtr<VmMemoryArchive> ar = ArchiveOf(first);
    Bytes second = c.readAndWrite(*ar);
    EXPECT_EQ(second, first);
    EXPECT_EQ(ar->GetLeft(), 0u);
  }
}

TEST(RecordFormat, ReadTreesKeepShapeOrderAndParents) {
  CFolderAssocDescTreePtr source = PairTree();
  CRefCountPtr<VmMemoryArchive> ar = ArchiveOf(Serialized(*source));
  CFolderAssocDescTreePtr back(new CFolderAssocDescTree());
  // Reading replaces what the root held.
  back->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode()));
  back->Deserialize(*ar);
  EXPECT_EQ(back->GetWorkingMode(), 1);
  ASSERT_EQ(back->GetChildCount(), 2u);
  CFolderAssocDescNodePtr a = back->Children()[0];
  EXPECT_EQ(a->GetValue().GetLocalFolder()->GetEntryId(), "0A");
  EXPECT_EQ(back->Children()[1]->GetValue().GetLocalFolder()->GetEntryId(), "0B");
  EXPECT_EQ(a->GetParentNode(), back.Get());
  ASSERT_EQ(a->GetChildCount(), 1u);
  EXPECT_EQ(a->Children()[0]->GetParentNode(), a.Get());
  const CFolderAssocDesc& pair = a->GetValue();
  EXPECT_EQ(pair.GetLocalRenameFolderTask()->GetNewName(), "Renamed");
  EXPECT_TRUE(pair.GetRemoteCreateFolderTask());
  EXPECT_FALSE(pair.GetSyncTypes()->Peek(0));
  EXPECT_EQ(pair.GetSyncTypes()->Peek(1)->GetValue(), FirstSyncKeepOther);
}

TEST(RecordFormat, OlderVersionsReadWithDefaults) {
  // An item record of version 1 has no flags: read flag 1, not changed.
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  ar->WriteInt(1).WriteStringA("S").WriteStringA("E").WriteGuid(GuidWith(1));
  CItemActivitiesList().Serialize(*ar);
  ar->WriteInt64(10).WriteInt64(11).WriteInt64(12);
  ar->WriteBool(false).WriteBool(true);  // ignored by a version-1 reader
  ar->Rewind();
  CItemDescPtr item(new CItemDesc());
  item->Deserialize(*ar);
  EXPECT_EQ(item->GetSubject(), "S");
  EXPECT_EQ(item->GetClockOffset(), 12);
  EXPECT_TRUE(item->GetReadFlag());
  EXPECT_FALSE(item->GetReadFlagChanged());

  // A record cut off after its id: no activities, all times 0.
  CItemDescPtr full = Item(3, "E1");
  Bytes bytes = Serialized(*full);
  bytes.resize(8 + (5 + 10) + (5 + 2) + 24);  // version, subject, entry id, id
  CItemDescPtr cut(new CItemDesc());
  cut->Deserialize(*ArchiveOf(bytes));
  EXPECT_EQ(cut->GetId(), GuidWith(3));
  EXPECT_EQ(cut->GetActivities()->GetCount(), 0u);
  EXPECT_EQ(cut->GetModificationTime(), 0);
  EXPECT_EQ(cut->GetSourceModificationTime(), 0);

  // A group of version 1 has no partner computer name.
  CSynchroGroupPtr g1 = Group("A");
  Bytes gb = Serialized(*g1);
  gb[4] = 1;
  CSynchroGroupPtr back(new CSynchroGroup());
  back->Deserialize(*ArchiveOf(gb));
  EXPECT_EQ(back->GetId(), g1->GetId());
  EXPECT_EQ(back->GetName(), "A");
  EXPECT_EQ(back->GetPartnerComputerName(), "");
}

TEST(RecordFormat, ContainersWriteInKeyOrderAndLaterDuplicatesWin) {
  CItemsContainer items({Item(9, "E9"), Item(2, "E2"), Item(5, "E5")});
  Bytes b = Serialized(items);
  CItemsContainerPtr back(new CItemsContainer());
  back->Deserialize(*ArchiveOf(b));
  std::vector<CItemDescPtr> order = back->GetItems();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0]->GetEntryId(), "E2");
  EXPECT_EQ(order[2]->GetEntryId(), "E9");

  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  ar->WriteInt(1).WriteInt(2);
  Item(1, "first")->Serialize(*ar);
  Item(1, "second")->Serialize(*ar);
  ar->Rewind();
  back->Deserialize(*ar);
  ASSERT_EQ(back->GetCount(), 1u);
  EXPECT_EQ(back->Find(GuidWith(1))->GetEntryId(), "second");

  // A listing out of order is read into id order, the later duplicate kept;
  // records put later take their place or replace their id's record.
  ar = new VmMemoryArchive();
  ar->WriteInt(1).WriteInt(4);
  for (auto [n, e] : std::vector<std::pair<int, const char*>>{{5, "5a"}, {1, "1"}, {5, "5b"}, {3, "3"}})
    Item(n, e)->Serialize(*ar);
  ar->Rewind();
  back->Deserialize(*ar);
  back->Put(Item(0, "0"));
  back->Put(Item(3, "3b"));
  back->Put(Item(7, "7"));
  std::vector<std::string> seen;
  for (const CItemDescPtr& item : back->GetItems()) seen.push_back(item->GetEntryId());
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "3b", "5b", "7"}));
  EXPECT_FALSE(back->Find(GuidWith(4)));
  EXPECT_FALSE(back->Find(GuidWith(9)));
  EXPECT_EQ(back->Find(GuidWith(7))->GetEntryId(), "7");
}

namespace {
// The listing written item by item through the archive's own writers, as
// the records were written before they were put in one piece.
void WriteFieldByField(VmMemoryArchive& ar, const std::vector<CItemDescPtr>& records) {
  ar.WriteInt(1).WriteInt(static_cast<int32_t>(records.size()));
  for (const CItemDescPtr& r : records) {
    ar.WriteInt(2).WriteStringA(r->GetSubject()).WriteStringA(r->GetEntryId()).WriteGuid(r->GetId());
    std::vector<CItemActivity> acts = r->GetActivities()->GetActivities();
    ar.WriteInt(1).WriteInt(static_cast<int32_t>(acts.size()));
    for (const CItemActivity& a : acts) ar.WriteInt(1).WriteStringA(a.GetPartner()).WriteInt(a.GetKind());
    ar.WriteInt64(r->GetModificationTime()).WriteInt64(r->GetSourceModificationTime());
    ar.WriteInt64(r->GetClockOffset()).WriteBool(r->GetReadFlag()).WriteBool(r->GetReadFlagChanged());
  }
}
}  // namespace

// Records are sized and put in one piece, and a listing is written from a
// cache's own walk: the bytes stay those of the item-by-item writers, for
// records of every shape, whether the first record under- or overstates the
// listing's size.
TEST(RecordFormat, ListingWrittenInOnePieceMatchesTheItemByItemForm) {
  const std::string longName(100, 'N');  // past the shared names: held by the activity itself
  struct Shape {
    const char* name;
    std::string subject, entryId;
    std::vector<std::pair<std::string, int32_t>> activities;
    int64_t times[3];
    bool read, readChanged;
  };
  const std::vector<Shape> shapes = {
      {"empty strings, no activity", "", "", {}, {0, 0, 0}, true, false},
      {"one activity", "Subject", "00AB", {{"PC2", activityUploaded}}, {1, 2, -3}, false, true},
      {"two, inline", std::string(300, 's'), "E", {{"PC2", activityUploaded}, {"PC3", activityChanged}},
       {INT64_MAX, INT64_MIN, -1}, true, true},
      {"three, in a vector", "x", std::string(88, 'e'),
       {{"PC2", activityUploaded}, {"PC3", activityDownloaded}, {"", activityOffered}}, {5, 6, 7}, false, false},
      {"a long partner name", "\xC3\xA9t\xC3\xA9", "ID", {{longName, activityDownloaded}, {"b", activityChanged},
       {"c", activityOffered}, {"d", activityUploaded}, {"e", activityDownloaded}}, {-5, 0, 9}, false, true},
  };
  // A cache keys its records by entry id too: those of a listing differ.
  auto make = [&](unsigned char id, const Shape& s, const std::string& entrySuffix) {
    CItemActivitiesListPtr acts(new CItemActivitiesList());
    for (const auto& [partner, kind] : s.activities) acts->Add(CItemActivity(partner, kind));
    CItemDescPtr r(new CItemDesc(s.subject, GuidWith(id), s.entryId + entrySuffix, s.times[0], s.times[1],
                                 s.times[2], s.read, acts));
    r->SetReadFlagChanged(s.readChanged);
    return r;
  };
  // Each shape alone, then all in turn with the smallest first and with the
  // largest first.
  std::vector<std::vector<CItemDescPtr>> listings;
  for (const Shape& s : shapes) listings.push_back({make(1, s, "")});
  for (bool largestFirst : {false, true}) {
    std::vector<CItemDescPtr> all;
    for (int i = 0; i < 200; ++i) {
      size_t pick = largestFirst ? (i == 0 ? 2 : i % shapes.size()) : (i == 0 ? 0 : i % shapes.size());
      all.push_back(make(static_cast<unsigned char>(i + 1), shapes[pick], std::to_string(i)));
    }
    listings.push_back(all);
  }
  std::string dir = MakeTempDir("listing");
  for (size_t n = 0; n < listings.size(); ++n) {
    const std::vector<CItemDescPtr>& records = listings[n];
    SCOPED_TRACE(n < shapes.size() ? shapes[n].name : "mixed");
    CRefCountPtr<VmMemoryArchive> expected(new VmMemoryArchive());
    WriteFieldByField(*expected, records);
    EXPECT_EQ(Serialized(CItemsContainer(records)), BytesOf(*expected));

    CFolderCachePtr cache(new CFolderCache(dir + "/" + std::to_string(n) + ".cache"));
    for (auto it = records.rbegin(); it != records.rend(); ++it) cache->Add(*it);
    CRefCountPtr<VmMemoryArchive> walked(new VmMemoryArchive());
    walked->WriteInt(-1);  // a listing written after other bytes
    CItemsContainerWriter writer(*walked, records.size());
    cache->ForEach([&writer](CItemDesc& item) { EXPECT_TRUE(writer.Add(item)); });
    writer.Finish();
    EXPECT_TRUE(writer.IsInOrder());
    EXPECT_EQ(walked->GetPosition(), walked->GetSize());
    Bytes got = BytesOf(*walked);
    Bytes want = Hex({4, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    Append(want, BytesOf(*expected));
    EXPECT_EQ(got, want);
  }
}

// A writer handed records out of id order, or one id twice, says so.
TEST(RecordFormat, ListingWriterTellsRecordsOutOfOrder) {
  for (const std::vector<int>& ids : std::vector<std::vector<int>>{{1, 3, 2}, {1, 1}, {2, 1}}) {
    CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
    CItemsContainerWriter writer(*ar, ids.size());
    bool allInOrder = true;
    for (int id : ids) allInOrder = writer.Add(*Item(static_cast<unsigned char>(id), "E")) && allInOrder;
    EXPECT_FALSE(allInOrder);
    EXPECT_FALSE(writer.IsInOrder());
  }
}

// A record keeps short texts in itself and longer ones apart: texts of every
// length around those bounds read back, and a subject changed from one form
// to the other writes the bytes of a record made with it.
TEST(RecordFormat, RecordTextsOfEveryLengthReadBack) {
  const size_t subjectLengths[] = {0, 1, 15, 16, 17, 300};
  const size_t entryIdLengths[] = {0, 1, 55, 56, 57, 200};
  for (size_t s : subjectLengths)
    for (size_t e : entryIdLengths) {
      SCOPED_TRACE(std::to_string(s) + " " + std::to_string(e));
      const std::string subject(s, 's'), entryId(e, 'e');
      CItemDescPtr r(new CItemDesc(subject, GuidWith(1), entryId, 1, 2, 3, true, nullptr));
      EXPECT_EQ(r->GetSubject(), subject);
      EXPECT_EQ(r->GetEntryId(), entryId);
      EXPECT_EQ(r->GetEntryIdView(), entryId);
      const Bytes bytes = Serialized(*r);
      CItemDescPtr back(new CItemDesc());
      back->Deserialize(*ArchiveOf(bytes));
      EXPECT_EQ(back->GetSubject(), subject);
      EXPECT_EQ(back->GetEntryIdView(), entryId);
      EXPECT_EQ(Serialized(*back), bytes);
    }
  CItemDescPtr r(new CItemDesc("", GuidWith(2), "E", 1, 2, 3, true, nullptr));
  for (size_t s : {300, 15, 16, 0, 17, 1, 300, 300}) {
    SCOPED_TRACE(s);
    const std::string subject(s, static_cast<char>('a' + s % 26));
    r->SetSubject(subject);
    EXPECT_EQ(r->GetSubject(), subject);
    EXPECT_EQ(Serialized(*r), Serialized(*CItemDescPtr(new CItemDesc(subject, GuidWith(2), "E", 1, 2, 3, true,
                                                                      nullptr))));
  }
}

// A record's list lives in the record: holding the list holds the record.
// A list handed to a new record is copied with its change count; later
// changes of either leave the other as it was.
TEST(RecordFormat, RecordListIsTheRecordsOwn) {
  CItemActivitiesListPtr given(new CItemActivitiesList());
  given->Add(CItemActivity("PC2", activityUploaded));
  given->SetChangedOn("PC3");
  CItemDescPtr r(new CItemDesc("x", GuidWith(1), "E", 1, 2, 3, true, given));
  EXPECT_EQ(r->GetChangeCount(), given->GetChangeCount());
  given->Add(CItemActivity("PC4", activityOffered));
  EXPECT_EQ(r->GetActivities()->GetCount(), 2u);
  EXPECT_EQ(r->GetChangedOn(), "PC3");

  CItemActivitiesListPtr list = r->GetActivities();
  EXPECT_EQ(list.Get(), r->PeekActivities());
  EXPECT_EQ(r->GetRefCount(), 2);
  CItemDesc* record = r.Get();
  r = nullptr;
  EXPECT_EQ(record->GetRefCount(), 1);
  EXPECT_TRUE(list->ConfirmOffers("PC9") == false && list->HasExchangedWith("pc2"));
  list->Add(CItemActivity("PC5", activityDownloaded));
  EXPECT_EQ(record->GetActivities()->GetCount(), 3u);
  EXPECT_EQ(given->GetCount(), 3u);
}
