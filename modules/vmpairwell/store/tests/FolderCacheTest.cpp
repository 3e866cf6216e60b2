// Folder caches and their index across a save and a reload: orphan
// clean-up, an index that is there but unreadable, partner keys, failed
// writes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
