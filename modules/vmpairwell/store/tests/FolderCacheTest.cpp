// Folder caches and their index across a save and a reload: orphan
// clean-up, an index that is there but unreadable, partner keys, failed
// writes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include <cstring>

#include "FolderCache.h"
#include "StoreTestSupport.h"
#include "VmExceptionCommon.h"

using namespace StoreTest;

namespace {

CItemDescPtr Item(const std::string& entryId) {
  return CItemDescPtr(new CItemDesc("Subject", VmGuid(), entryId, 100, 90, 3, true, CItemActivitiesListPtr()));
}

class FolderCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = MakeTempDir("caches"); }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

}  // namespace

TEST_F(FolderCacheTest, CachesAndIndexSurviveASaveAndAReload) {
  std::string fileA, fileB;
  VmGuid idA;
  {
    CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
    c->Open();
    CFolderCachePtr b = c->GetOrCreateCache("BB");
    CFolderCachePtr a = c->GetOrCreateCache("AA");
    EXPECT_EQ(c->GetOrCreateCache("AA").Get(), a.Get());
    fileA = a->GetPath();
    fileB = b->GetPath();
    EXPECT_NE(fileA, fileB);
    CItemDescPtr item = Item("E1");
    idA = item->GetId();
    a->Add(item);
    EXPECT_TRUE(a->AddSyncPartner("{PARTNERSHIP}"));
    a->Save();
    // The index written at the second creation names both, in entry-id order.
    CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
    ASSERT_TRUE(ar->ReadFile(Path("index.dat")));
    std::string first, second, name;
    int32_t version = 0, count = 0;
    ar->ReadInt(version).ReadInt(count).ReadStringA(first).ReadStringA(name).ReadStringA(second);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(first, "AA");
    EXPECT_EQ(second, "BB");
    EXPECT_EQ(Path(name), fileA);
  }

  CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
  c->Open();
  EXPECT_FALSE(c->FindCache("CC"));
  CFolderCachePtr a = c->FindCache("AA");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetPath(), fileA);
  ASSERT_TRUE(a->FindByEntryId("E1"));
  EXPECT_EQ(a->FindById(idA)->GetEntryId(), "E1");
  EXPECT_EQ(a->FindByEntryId("E1")->GetSourceModificationTime(), 90);
  // The partner key marks that the first synchronisation happened.
  EXPECT_FALSE(a->AddSyncPartner("{PARTNERSHIP}"));
  EXPECT_TRUE(a->AddSyncPartner("{OTHER}"));
  // After the cache is erased the next synchronisation is a first one again.
  a->Clear();
  EXPECT_TRUE(a->AddSyncPartner("{PARTNERSHIP}"));
  // An unchanged cache was never written, but the index still knows it.
  EXPECT_FALSE(FileExists(fileB));
  ASSERT_TRUE(c->FindCache("BB"));
  EXPECT_EQ(c->FindCache("BB")->GetPath(), fileB);
}

TEST_F(FolderCacheTest, OpenDeletesOnlyOrphanedCacheFiles) {
  std::string kept;
  {
    CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
    c->Open();
    kept = c->GetOrCreateCache("AA")->GetPath();
  }
  WriteAll(kept, Bytes(24, 0));
  WriteAll(Path("orphan.cache"), Bytes{1});
  WriteAll(kept + ".journal", Bytes{1});
  WriteAll(Path("orphan.cache.journal"), Bytes{1});
  WriteAll(Path("notes.txt"), Bytes{1});
  mkdir(Path("folder.cache").c_str(), 0700);
  // A name that differs from an indexed one only in letter case is kept.
  std::string name = kept.substr(dir.size() + 1);
  std::string otherCase = name;
  for (char& ch : otherCase) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_NE(otherCase, name);
  WriteAll(Path(otherCase), Bytes{1});

  CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
  c->Open();
  EXPECT_TRUE(FileExists(kept));
  EXPECT_TRUE(FileExists(Path(otherCase)));
  EXPECT_FALSE(FileExists(Path("orphan.cache")));
  EXPECT_TRUE(FileExists(kept + ".journal"));
  EXPECT_FALSE(FileExists(Path("orphan.cache.journal")));
  EXPECT_TRUE(FileExists(Path("notes.txt")));
  EXPECT_TRUE(FileExists(Path("folder.cache")));
}

TEST_F(FolderCacheTest, MissingIndexMakesEveryCacheFileAnOrphan) {
  WriteAll(Path("{A}.cache"), Bytes{1});
  WriteAll(Path("{B}.cache"), Bytes{1});
  CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
  c->Open();
  EXPECT_FALSE(FileExists(Path("{A}.cache")));
  EXPECT_FALSE(FileExists(Path("{B}.cache")));
  EXPECT_FALSE(c->FindCache("AA"));
  EXPECT_NE(c->GetOrCreateCache("AA")->GetPath(), Path("{A}.cache"));
}

TEST_F(FolderCacheTest, IndexThatExistsButCannotBeReadKeepsTheCacheFiles) {
  struct Case {
    const char* name;
    Bytes index;
  };
  std::vector<Case> cases = {
      {"empty", Bytes{}},
      {"cut short", Bytes{4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0, 1, 2, 0, 0, 0, 'A'}},
      {"garbage", Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string d = MakeTempDir("unreadable-index");
    WriteAll(d + "/{A}.cache", Bytes{1});
    WriteAll(d + "/index.dat", k.index);
    CFolderCacheContainerPtr c(new CFolderCacheContainer(d));
    c->Open();
    EXPECT_TRUE(FileExists(d + "/{A}.cache"));
  }
  if (geteuid() != 0) {  // root reads a file whatever its mode
    std::string d = MakeTempDir("unreadable-index");
    WriteAll(d + "/{A}.cache", Bytes{1});
    WriteAll(d + "/index.dat", Bytes{4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0});
    chmod((d + "/index.dat").c_str(), 0);
    {
      CFolderCacheContainerPtr c(new CFolderCacheContainer(d));
      c->Open();
      EXPECT_TRUE(FileExists(d + "/{A}.cache"));
    }
    chmod((d + "/index.dat").c_str(), 0600);
  }
}

TEST_F(FolderCacheTest, SaveWritesOnlyLoadedChangedCaches) {
  // Never loaded: nothing is written, even after Clear.
  {
    CFolderCachePtr c(new CFolderCache(Path("never.cache")));
    c->Clear();
    c->Save();
  }
  EXPECT_FALSE(FileExists(Path("never.cache")));

  // Reading a file with one record leaves the cache changed, so the next
  // save rewrites it.
  {
    CFolderCachePtr c(new CFolderCache(Path("one.cache")));
    c->EnsureLoaded();
    c->Add(Item("E1"));
    c->Save();
    EXPECT_FALSE(c->IsDirty());
  }
  CFolderCachePtr back(new CFolderCache(Path("one.cache")));
  back->EnsureLoaded();
  EXPECT_EQ(back->GetCount(), 1u);
  EXPECT_TRUE(back->IsDirty());

  // A scope saver writes at the end of its scope.
  unlink(Path("one.cache").c_str());
  { CCacheScopeSaver saver(back); }
  EXPECT_TRUE(FileExists(Path("one.cache")));
  EXPECT_FALSE(back->IsDirty());
}

TEST_F(FolderCacheTest, FailedWritesThrowFromSaveButNeverFromDestructors) {
  std::string gone = MakeTempDir("gone");
  CFolderCachePtr cache(new CFolderCache(gone + "/x.cache"));
  cache->EnsureLoaded();
  cache->Add(Item("E1"));
  CFolderCacheContainerPtr container(new CFolderCacheContainer(gone));
  rmdir(gone.c_str());

  try {
    cache->Save();
    FAIL() << "Save succeeded without a folder";
  } catch (const Error::VmExceptionCommon& e) {
    EXPECT_NE(e.GetText().find("Failed to save cache data to '" + gone + "/x.cache'"), std::string::npos);
    EXPECT_NE(e.GetCode(), 0);
  }
  EXPECT_TRUE(cache->IsDirty());
  EXPECT_THROW(container->SaveIndex(), Error::VmExceptionCommon);
  { CCacheScopeSaver saver(cache); }
  // The last holders go: both destructors fail to write and only log.
  EXPECT_NO_THROW(cache = nullptr);
  EXPECT_NO_THROW(container = nullptr);
}

TEST_F(FolderCacheTest, RemoveDropsBothKeys) {
  CFolderCachePtr c(new CFolderCache(Path("r.cache")));
  CItemDescPtr item = Item("E1");
  c->Add(item);
  c->Add(Item("E2"));
  c->Remove(item->GetId());
  EXPECT_FALSE(c->FindByEntryId("E1"));
  EXPECT_FALSE(c->FindById(item->GetId()));
  EXPECT_EQ(c->GetCount(), 1u);
}

// The records in id order that the cache keeps between calls (and changes
// in place while no one else holds them) say what its lookups say after any
// sequence of changes; a container a caller holds stays as it was given.
TEST_F(FolderCacheTest, OrderedRecordsAgreeWithTheLookups) {
  const std::string path = Path("ordered.cache");
  CFolderCachePtr cache(new CFolderCache(path));
  cache->EnsureLoaded();
  std::vector<CItemDescPtr> added;
  auto add = [&](const std::string& entryId) {
    added.push_back(Item(entryId));
    cache->Add(added.back());
  };
  CFolderCachePtr writer;
  CItemsContainerPtr held;
  std::vector<CItemDescPtr> heldItems;
  typedef std::function<void()> Step;
  const struct {
    const char* name;
    Step step;
  } steps[] = {
      {"first records, in no id order", [&] { for (int i = 0; i < 40; ++i) add("A" + std::to_string(i)); }},
      {"one more", [&] { add("B0"); }},
      {"a few more", [&] { for (int i = 1; i < 4; ++i) add("B" + std::to_string(i)); }},
      {"more than are put in place", [&] { for (int i = 0; i < 30; ++i) add("C" + std::to_string(i)); }},
      {"a record replaced by a new one of its id and entry id", [&] {
         CItemDescPtr old = added[3];
         cache->Add(CItemDescPtr(new CItemDesc("New", old->GetId(), old->GetEntryId(), 1, 1, 0, true,
                                               CItemActivitiesListPtr())));
       }},
      {"a record under an entry id another record held", [&] { add("A5"); }},
      {"a record removed, and an id never held", [&] {
         cache->Remove(added[7]->GetId());
         cache->Remove(VmGuid());
       }},
      {"a record added and one replaced while a caller holds the records", [&] {
         held = cache->GetContainer();
         heldItems = held->GetItems();
         add("D0");
         CItemDescPtr old = added[9];
         cache->Add(CItemDescPtr(new CItemDesc("New", old->GetId(), old->GetEntryId(), 1, 1, 0, true,
                                               CItemActivitiesListPtr())));
       }},
      {"saved, changed, saved to the journal, read again", [&] {
         cache->Save();
         add("E0");
         cache->Remove(added[11]->GetId());
         cache->Save();
         ASSERT_TRUE(FileExists(cache->GetJournalPath()));
         // The cache that wrote them is kept: it would fold the journal in
         // as it goes.
         writer = cache;
         cache = new CFolderCache(path);
         cache->EnsureLoaded();
       }},
      {"a record added to the records read", [&] { add("F0"); }},
      {"cleared", [&] { cache->Clear(); }},
      {"added after the clear", [&] { add("G0"); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.step();
    if (held) {
      EXPECT_EQ(held->GetItems(), heldItems);
      held = nullptr;
    }
    const std::vector<CItemDescPtr> expected = cache->GetItems();
    ASSERT_EQ(expected.size(), cache->GetCount());
    // Asked twice: made once, then kept (or changed in place) and given again.
    for (int ask = 0; ask < 2; ++ask) {
      const std::vector<CItemsContainer::SEntry> entries = cache->GetContainer()->GetEntries();
      ASSERT_EQ(entries.size(), expected.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].item, expected[i]);
        EXPECT_EQ(entries[i].id, expected[i]->GetId());
        EXPECT_EQ(cache->FindById(entries[i].id), entries[i].item);
        EXPECT_EQ(cache->FindByEntryId(entries[i].item->GetEntryId()), entries[i].item);
      }
    }
  }
}

// A change of a record the cache holds (an activity added after a transfer,
// a refreshed time) is a change of the cache: the next save writes it.
TEST_F(FolderCacheTest, ChangedRecordsAreSavedWithoutAnExplicitMark) {
  CItemDescPtr item = Item("E1");
  VmGuid id = item->GetId();
  {
    CFolderCachePtr cache(new CFolderCache(Path("records.cache")));
    CFolderCachePtr other(new CFolderCache(Path("other.cache")));
    cache->EnsureLoaded();
    other->EnsureLoaded();
    cache->Add(item);
    other->Add(Item("E2"));
    cache->Save();
    other->Save();
    EXPECT_FALSE(cache->IsDirty());
    item->GetActivities()->Add(CItemActivity("PARTNER", activityDownloaded));
    EXPECT_TRUE(cache->IsDirty());
    EXPECT_FALSE(other->IsDirty());  // a record of another cache changed
    cache->Save();
    EXPECT_FALSE(cache->IsDirty());
    item->SetSourceModificationTime(555);
    cache->Save();
    item->SetSourceModificationTime(555);  // the same value is no change
    EXPECT_FALSE(cache->IsDirty());
    // The same transfer again (any letter case) is no change either, and a
    // confirmed offer does not record a download twice.
    item->GetActivities()->Add(CItemActivity("partner", activityDownloaded));
    EXPECT_FALSE(cache->IsDirty());
    item->GetActivities()->Add(CItemActivity("PARTNER", activityOffered));
    EXPECT_TRUE(item->GetActivities()->ConfirmOffers("Partner"));
    EXPECT_EQ(1u, item->GetActivities()->GetCount());
    cache->Save();
  }
  CFolderCachePtr reread(new CFolderCache(Path("records.cache")));
  CItemDescPtr back = reread->FindById(id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->GetActivities()->HasExchangedWith("partner"));
  EXPECT_EQ(555, back->GetSourceModificationTime());
}

// An item that went to or came from a partner leaves a record of its
// removal, kept across a reload, until no partner needs to hear of it; a
// cache file without that list (an earlier version) reads as none.
TEST_F(FolderCacheTest, RemovalsOfExchangedItemsAreRemembered) {
  CItemDescPtr exchanged = Item("E1");
  exchanged->GetActivities()->Add(CItemActivity("PC-B", activityOffered));
  exchanged->GetActivities()->Add(CItemActivity("PC-C", activityUploaded));
  CItemDescPtr local = Item("E2");
  Bytes oldFormat;
  {
    CFolderCachePtr cache(new CFolderCache(Path("removed.cache")));
    cache->EnsureLoaded();
    cache->Add(exchanged);
    cache->Add(local);
    oldFormat = Serialized(*cache);
    cache->Remove(exchanged->GetId());
    cache->Remove(local->GetId());
    EXPECT_TRUE(cache->WasRemoved(exchanged->GetId()));
    EXPECT_FALSE(cache->WasRemoved(local->GetId()));
    cache->Save();
  }
  CFolderCachePtr cache(new CFolderCache(Path("removed.cache")));
  EXPECT_EQ(std::set<VmGuid>{exchanged->GetId()}, cache->GetRemovedIds());
  EXPECT_EQ(0u, cache->GetCount());
  // PC-B still holds it: still needed. PC-B no longer does: only PC-C is
  // left to hear of it; then PC-C neither.
  cache->ForgetRemoved("pc-b", {exchanged->GetId()});
  EXPECT_TRUE(cache->WasRemoved(exchanged->GetId()));
  cache->ForgetRemoved("pc-b", {});
  EXPECT_TRUE(cache->WasRemoved(exchanged->GetId()));
  cache->ForgetRemoved("PC-C", {});
  EXPECT_FALSE(cache->WasRemoved(exchanged->GetId()));
  // The same item received again is no removal any more.
  cache->Add(exchanged);
  cache->Remove(exchanged->GetId());
  cache->Add(exchanged);
  EXPECT_FALSE(cache->WasRemoved(exchanged->GetId()));

  // Without removals the file keeps the earlier form, which ends after the
  // partner keys.
  WriteAll(Path("old.cache"), oldFormat);
  CFolderCachePtr old(new CFolderCache(Path("old.cache")));
  old->EnsureLoaded();
  EXPECT_EQ(2u, old->GetCount());
  EXPECT_TRUE(old->GetRemovedIds().empty());
}

// Temporary files of writes that a killed run left behind go at start-up;
// those of a writer that still runs stay.
TEST_F(FolderCacheTest, OpenRemovesTemporaryFilesOfEndedWriters) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string dead = Path(".{0A}.cache.tmp" + std::to_string(child) + "_3");
  const std::string deadSettings = Path(".Settings.dat.tmp" + std::to_string(child) + "_0");
  const std::string alive = Path(".{0B}.cache.tmp" + std::to_string(getppid()) + "_1");
  const std::string other = Path(".notes.tmp");
  for (const std::string& path : {dead, deadSettings, alive, other}) WriteAll(path, Bytes{1, 2, 3});
  CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
  c->Open();
  EXPECT_FALSE(FileExists(dead));
  EXPECT_FALSE(FileExists(deadSettings));
  EXPECT_TRUE(FileExists(alive));
  EXPECT_TRUE(FileExists(other));
}

// A wide folder tree opens thousands of folders, each given a cache that may
// never be written: the index is written once before the first cache file
// (never once per folder, each time all of it), and a cache file is never
// on disk without the index entry that names it.
TEST_F(FolderCacheTest, ManyNewCachesWriteTheIndexOnceBeforeTheFirstCacheFile) {
  struct stat st;
  CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
  c->Open();
  std::vector<CFolderCachePtr> caches;
  for (int i = 0; i < 2000; ++i) caches.push_back(c->GetOrCreateCache("F" + std::to_string(i)));
  EXPECT_NE(0, stat(Path("index.dat").c_str(), &st)) << "the index was written for caches without files";

  caches[1234]->Add(Item("E1"));
  caches[1234]->Save();
  ASSERT_EQ(0, stat(Path("index.dat").c_str(), &st));
  const struct timespec written = st.st_mtim;
  CFolderCacheContainerPtr reread(new CFolderCacheContainer(dir));
  reread->Open();
  EXPECT_EQ(2000u, reread->GetCount());
  ASSERT_TRUE(reread->FindCache("F1234"));
  EXPECT_TRUE(reread->FindCache("F1234")->FindById(caches[1234]->GetItems().at(0)->GetId()));

  // Later cache files need no new index; a new cache is written with the index again.
  usleep(20000);
  caches[7]->Add(Item("E2"));
  caches[7]->Save();
  ASSERT_EQ(0, stat(Path("index.dat").c_str(), &st));
  EXPECT_EQ(written.tv_nsec, st.st_mtim.tv_nsec);
  CFolderCachePtr late = c->GetOrCreateCache("LATE");
  late->Add(Item("E3"));
  late->Save();
  CFolderCacheContainerPtr again(new CFolderCacheContainer(dir));
  again->Open();
  EXPECT_TRUE(again->FindCache("LATE"));
}

// ---------------------------------------------------------------- journal

namespace {

// A cache file large enough that a few changed records go to the journal:
// plain records, records exchanged with a partner, a removal still to be
// told to PC-B, one partner key.
struct SJournalFixture {
  CFolderCachePtr cache;
  std::vector<CItemDescPtr> plain, exchanged;
  CItemDescPtr removed;

  explicit SJournalFixture(const std::string& path) : cache(new CFolderCache(path)) {
    cache->EnsureLoaded();
    for (int i = 0; i < 200; ++i) {
      CItemDescPtr item = Item("P" + std::to_string(i));
      plain.push_back(item);
      cache->Add(item);
    }
    for (int i = 0; i < 4; ++i) {
      CItemDescPtr item = Item("X" + std::to_string(i));
      item->GetActivities()->Add(CItemActivity("PC-B", activityUploaded));
      exchanged.push_back(item);
      cache->Add(item);
    }
    removed = Item("GONE");
    removed->GetActivities()->Add(CItemActivity("PC-B", activityDownloaded));
    cache->Add(removed);
    cache->Remove(removed->GetId());
    cache->AddSyncPartner("{PARTNERSHIP}");
    cache->Save();
  }
};

// The state a fresh cache reads from the files. It reads them through a
// second name of the cache file (the same file to the journal) and a copy
// of the journal, so that its own writes leave the files under test alone.
Bytes Reloaded(const std::string& path) {
  const std::string view = path + ".view.cache";
  unlink(view.c_str());
  unlink((view + ".journal").c_str());
  EXPECT_EQ(0, link(path.c_str(), view.c_str()));
  if (FileExists(path + ".journal")) WriteAll(view + ".journal", ReadAll(path + ".journal"));
  CFolderCachePtr back(new CFolderCache(view));
  back->EnsureLoaded();
  return Serialized(*back);
}

}  // namespace

// Every kind of change a whole write would keep reaches the journal: a save
// that appends it and a reload give the same state as a whole write and a
// reload, over several saves in a row.
TEST_F(FolderCacheTest, JournalledSavesReadBackAsWholeSaves) {
  typedef std::function<void(SJournalFixture&)> Change;
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"add", [](SJournalFixture& f) { f.cache->Add(Item("NEW")); }},
      {"times", [](SJournalFixture& f) { f.plain[3]->SetSourceModificationTime(555); }},
      {"activity", [](SJournalFixture& f) { f.plain[4]->GetActivities()->Add(CItemActivity("PC-C", activityOffered)); }},
      {"remove", [](SJournalFixture& f) { f.cache->Remove(f.plain[5]->GetId()); }},
      {"remove exchanged", [](SJournalFixture& f) { f.cache->Remove(f.exchanged[0]->GetId()); }},
      {"forget removal", [](SJournalFixture& f) { f.cache->ForgetRemoved("PC-B", {}); }},
      {"removal received again", [](SJournalFixture& f) { f.cache->Add(f.removed); }},
      {"removal changed in place",
       [](SJournalFixture& f) { f.removed->GetActivities()->Add(CItemActivity("PC-C", activityUploaded)); }},
      {"partner key", [](SJournalFixture& f) { f.cache->AddSyncPartner("{OTHER}"); }},
      {"read flag", [](SJournalFixture& f) { f.plain[6]->SetReadFlag(false); }},
      {"read mark", [](SJournalFixture& f) {
         f.plain[7]->SetReadFlagChanged(true);
         f.cache->NoteReadMark();
       }},
      // A new record in place of one with the same id and entry id, its
      // change count the same: only the record itself differs.
      {"replaced record", [](SJournalFixture& f) {
         CItemDescPtr old = f.plain[8];
         f.cache->Add(CItemDescPtr(new CItemDesc("Other subject", old->GetId(), old->GetEntryId(), 100, 90, 3,
                                                 true, CItemActivitiesListPtr())));
       }},
      {"many added and removed", [](SJournalFixture& f) {
         for (int i = 0; i < 20; ++i) {
           f.cache->Add(Item("MANY" + std::to_string(i)));
           f.cache->Remove(f.plain[20 + i]->GetId());
         }
       }},
      // A new record under an entry id that another record held.
      {"entry id taken over", [](SJournalFixture& f) { f.cache->Add(Item("P9")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("j-") + std::to_string(&c - cases) + ".cache");
    SJournalFixture f(path);
    const Bytes whole = ReadAll(path);
    // Two saves of the change in a row (the second with one more change),
    // each appended.
    c.change(f);
    f.cache->Save();
    EXPECT_FALSE(f.cache->IsDirty());
    EXPECT_EQ(Reloaded(path), Serialized(*f.cache));
    f.plain[0]->SetModificationTime(f.plain[0]->GetModificationTime() + 1);
    f.cache->Save();
    EXPECT_TRUE(FileExists(f.cache->GetJournalPath()));
    EXPECT_EQ(ReadAll(path), whole);  // the cache file itself untouched
    EXPECT_EQ(Reloaded(path), Serialized(*f.cache));

    // A save that changes nothing writes nothing.
    const Bytes journal = ReadAll(f.cache->GetJournalPath());
    f.cache->Save();
    EXPECT_EQ(ReadAll(f.cache->GetJournalPath()), journal);

    f.cache->SaveWhole();
    EXPECT_FALSE(FileExists(f.cache->GetJournalPath()));
    EXPECT_EQ(Reloaded(path), Serialized(*f.cache));
  }
}

// A journal that grows past its share of the cache file is folded into it.
TEST_F(FolderCacheTest, LongJournalIsFoldedIntoTheCacheFile) {
  SJournalFixture f(Path("long.cache"));
  const Bytes whole = ReadAll(Path("long.cache"));
  for (int round = 0; round < 100 && ReadAll(Path("long.cache")) == whole; ++round) {
    for (int i = 0; i < 5; ++i) f.plain[(round * 5 + i) % f.plain.size()]->SetClockOffset(round + 10);
    f.cache->Save();
    EXPECT_LE(ReadAll(f.cache->GetJournalPath()).size(), whole.size() / 4);
  }
  EXPECT_NE(ReadAll(Path("long.cache")), whole);
  EXPECT_FALSE(FileExists(f.cache->GetJournalPath()));
  EXPECT_EQ(Reloaded(Path("long.cache")), Serialized(*f.cache));
}

// A run that ends while appending leaves the last entry short or damaged:
// it is dropped, the entries before it are read.
TEST_F(FolderCacheTest, JournalEntryCutShortIsDropped) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"last byte missing", [](Bytes& b) { b.pop_back(); }},
      {"only part of the entry head", [](Bytes& b) { b.resize(b.size() - 5); }},
      {"a payload byte changed", [](Bytes& b) { b[b.size() - 10] ^= 0x40; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(std::string("torn-") + std::to_string(&c - cases) + ".cache");
    SJournalFixture f(path);
    f.plain[1]->SetSourceModificationTime(111);
    f.cache->Remove(f.exchanged[1]->GetId());
    f.cache->Save();
    const Bytes first = Serialized(*f.cache);
    const size_t firstSize = ReadAll(f.cache->GetJournalPath()).size();
    f.plain[2]->SetSourceModificationTime(222);
    f.cache->Save();
    Bytes journal = ReadAll(f.cache->GetJournalPath());
    ASSERT_GT(journal.size(), firstSize + 10);
    c.damage(journal);
    WriteAll(f.cache->GetJournalPath(), journal);
    EXPECT_EQ(Reloaded(path), first);
  }
}

// A run that ends between writing the whole file and removing the journal
// leaves a journal of the replaced file: it is not replayed over the new
// one, and goes at the next save.
TEST_F(FolderCacheTest, JournalOfAReplacedCacheFileIsIgnored) {
  SJournalFixture f(Path("stale.cache"));
  f.plain[1]->SetSourceModificationTime(555);
  f.cache->Remove(f.plain[2]->GetId());
  f.cache->Save();
  const Bytes stale = ReadAll(f.cache->GetJournalPath());
  f.plain[1]->SetSourceModificationTime(777);
  f.cache->SaveWhole();
  WriteAll(f.cache->GetJournalPath(), stale);

  CFolderCachePtr back(new CFolderCache(Path("stale.cache")));
  back->EnsureLoaded();
  EXPECT_EQ(Serialized(*back), Serialized(*f.cache));
  EXPECT_EQ(777, back->FindById(f.plain[1]->GetId())->GetSourceModificationTime());
  back->Add(Item("NEW"));
  back->Save();
  EXPECT_FALSE(FileExists(f.cache->GetJournalPath()));
  EXPECT_EQ(Reloaded(Path("stale.cache")), Serialized(*back));
}

// Random changes of a few thousand records (more at once than wait out of id
// order or leave holes before the cache settles its order), against a plain
// model of what the cache holds: after each step the lookups, the ordered
// records and the removals agree with the model, a container a caller held
// stayed as it was given, and journalled saves read back as the cache is.
TEST_F(FolderCacheTest, RandomChangesAgreeWithAModelAndReadBack) {
  std::mt19937 random(20261218);
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  // Entry ids of every kind a record holds: short, a store's 56 hex digits,
  // longer than that.
  auto entryIdOf = [](size_t n) {
    if (n % 5 == 0) return std::string(70, 'L') + std::to_string(n);
    if (n % 5 == 1) {
      char hex[57];
      std::snprintf(hex, sizeof hex, "00000000A8A83E653FD424DAF9F48F620F82147D%016zX", n * 2654435761u);
      return std::string(hex);
    }
    return "E" + std::to_string(n);
  };
  auto makeRecord = [&](const VmGuid& id, size_t entry) {
    CItemActivitiesListPtr acts(new CItemActivitiesList());
    if (pick(2) == 0) acts->Add(CItemActivity("PC-B", activityUploaded));
    return CItemDescPtr(new CItemDesc("Subject " + std::to_string(pick(100000)), id, entryIdOf(entry), 100, 90,
                                      3, true, acts));
  };
  const std::string path = Path("random.cache");
  CFolderCachePtr cache(new CFolderCache(path));
  cache->EnsureLoaded();
  std::map<VmGuid, CItemDescPtr> live, removed;
  std::map<std::string, VmGuid> byEntry;
  // What Add does in the model: the record takes the place of the record of
  // its id and of the record of its entry id.
  auto add = [&](const CItemDescPtr& r) {
    const VmGuid id = r->GetId();
    if (live.count(id)) byEntry.erase(live[id]->GetEntryId());
    auto other = byEntry.find(r->GetEntryId());
    if (other != byEntry.end()) {
      live.erase(other->second);
      byEntry.erase(other);
    }
    live[id] = r;
    byEntry[r->GetEntryId()] = id;
    removed.erase(id);
    cache->Add(r);
  };
  auto anyOf = [&](const std::map<VmGuid, CItemDescPtr>& m) {
    auto it = m.begin();
    std::advance(it, pick(m.size()));
    return it->second;
  };
  CItemsContainerPtr held;
  std::vector<CItemDescPtr> heldItems;
  int saves = 0;
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const size_t op = pick(100);
    if (op < 2) {
      // Bursts: more records come or go at once than the cache lets wait
      // or leave as holes.
      for (int i = 0; i < 300; ++i) add(makeRecord(VmGuid(), pick(3000)));
      for (int i = 0; i < 300 && pick(2) && !live.empty(); ++i) {
        CItemDescPtr r = anyOf(live);
        live.erase(r->GetId());
        byEntry.erase(r->GetEntryId());
        if (r->GetActivities()->HasAnyExchange()) removed[r->GetId()] = r;
        cache->Remove(r->GetId());
        ASSERT_FALSE(cache->FindById(r->GetId()));
      }
    } else if (op < 45 || live.empty()) {
      add(makeRecord(VmGuid(), pick(3000)));
    } else if (op < 52) {
      // A new record of an id held, with its entry id or another one.
      CItemDescPtr old = anyOf(live);
      CItemDescPtr r = makeRecord(old->GetId(), pick(3000));
      if (pick(2)) r = CItemDescPtr(new CItemDesc("New", old->GetId(), old->GetEntryId(), 1, 1, 0, true, nullptr));
      add(r);
    } else if (op < 72) {
      CItemDescPtr r = anyOf(live);
      live.erase(r->GetId());
      byEntry.erase(r->GetEntryId());
      if (r->GetActivities()->HasAnyExchange()) removed[r->GetId()] = r;
      cache->Remove(r->GetId());
    } else if (op < 76 && !removed.empty()) {
      add(anyOf(removed));  // a removed item received again
    } else if (op < 86) {
      std::map<VmGuid, CItemDescPtr>& from = removed.empty() || pick(4) ? live : removed;
      CItemDescPtr r = anyOf(from);
      if (pick(2))
        r->SetSourceModificationTime(static_cast<int64_t>(step));
      else
        r->GetActivities()->Add(CItemActivity("PC-C" + std::to_string(pick(3)), activityDownloaded));
    } else if (op < 88) {
      cache->ForgetRemoved("PC-B", {});
      for (auto it = removed.begin(); it != removed.end();)
        it = it->second->GetActivities()->HasAnyExchange() ? std::next(it) : removed.erase(it);
    } else if (op < 91) {
      held = cache->GetContainer();
      heldItems = held->GetItems();
    } else {
      cache->Save();
      // Reading back costs the whole file: now and then.
      if (++saves % 12 == 0) {
        ASSERT_FALSE(cache->IsDirty());
        ASSERT_EQ(Reloaded(path), Serialized(*cache));
      }
    }
    if (held && pick(3) == 0) {
      ASSERT_EQ(held->GetItems(), heldItems);
      held = nullptr;
    }
    ASSERT_EQ(cache->GetCount(), live.size());
    if (!live.empty()) {
      CItemDescPtr r = anyOf(live);
      ASSERT_EQ(cache->FindById(r->GetId()), r);
      ASSERT_EQ(cache->FindByEntryId(r->GetEntryId()), r);
    }
    if (step % 50 != 0) continue;
    std::vector<CItemDescPtr> expected;
    for (const auto& kv : live) expected.push_back(kv.second);
    ASSERT_EQ(cache->GetItems(), expected);
    for (const auto& kv : live) {
      ASSERT_EQ(cache->FindById(kv.first), kv.second);
      ASSERT_EQ(cache->FindByEntryId(kv.second->GetEntryId()), kv.second);
    }
    ASSERT_FALSE(cache->FindByEntryId(entryIdOf(3001)));
    std::set<VmGuid> removedIds;
    for (const auto& kv : removed) removedIds.insert(kv.first);
    ASSERT_EQ(cache->GetRemovedIds(), removedIds);
  }
  cache->Save();
  EXPECT_EQ(Reloaded(path), Serialized(*cache));
}

// A cache many times larger than the pieces its file is written in: the
// file holds exactly the cache's serial form, and a reload finds every record.
TEST_F(FolderCacheTest, LargeCacheFileHoldsTheWholeSerialForm) {
  constexpr int kRecords = 12000;  // several pieces of the file's writer
  std::string file;
  CRefCountPtr<VmMemoryArchive> expected(new VmMemoryArchive());
  {
    CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
    c->Open();
    CFolderCachePtr a = c->GetOrCreateCache("AA");
    for (int i = 0; i < kRecords; ++i) a->Add(Item("ENTRY-" + std::to_string(i)));
    EXPECT_TRUE(a->AddSyncPartner("{PARTNERSHIP}"));
    a->Save();
    file = a->GetPath();
    a->Serialize(*expected);
  }
  ASSERT_GT(expected->GetSize(), 3 * VmFileArchive::kPiece);
  CRefCountPtr<VmMemoryArchive> written(new VmMemoryArchive());
  ASSERT_TRUE(written->ReadFile(file));
  ASSERT_EQ(written->GetSize(), expected->GetSize());
  EXPECT_EQ(0, std::memcmp(written->GetData(), expected->GetData(), expected->GetSize()));

  CFolderCacheContainerPtr c(new CFolderCacheContainer(dir));
  c->Open();
  CFolderCachePtr a = c->FindCache("AA");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetCount(), size_t(kRecords));
  for (int i = 0; i < kRecords; i += 997) EXPECT_TRUE(a->FindByEntryId("ENTRY-" + std::to_string(i))) << i;
  EXPECT_FALSE(a->AddSyncPartner("{PARTNERSHIP}"));
}
