// A folder cache of 30,300 records, as a synchronised Inbox leaves it: what
// it holds in memory for each record (the record, its strings and list, the
// cache's indexes and what its journal remembers of the last save), and what
// the operations that walk or look up every record cost.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FolderCache.h"
#include "ItemDesc.h"
#include "VmMemoryArchive.h"

namespace {

constexpr int kRecords = 30300;

std::string TempDir() {
  char dir[] = "/tmp/recordsbenchXXXXXX";
  return mkdtemp(dir);
}

// Entry ids as the store gives them: 28 bytes as hex, the first 20 shared by
// the folder's items.
std::string EntryId(int i) {
  char entry[64];
  std::snprintf(entry, sizeof entry, "00000000A8A83E653FD424DAF9F48F620F82147D%016llX",
                static_cast<unsigned long long>(i) * 2654435761ull);
  return entry;
}

CItemDescPtr Record(int i) {
  CItemActivitiesListPtr acts(new CItemActivitiesList());
  acts->SetChangedOn("PC-A");
  if (i % 2 == 0) acts->Add(CItemActivity("PC-B", activityUploaded));
  char subject[32];
  std::snprintf(subject, sizeof subject, "Item %05d", i);
  return CItemDescPtr(
      new CItemDesc(subject, VmGuid(), EntryId(i), 1700000000 + i, 1700000000 + i, 0, true, acts));
}

// A loaded, saved cache of kRecords records, its ordered records given out
// once (as a run does), with item-sized blocks made and freed between the
// records as a run that received them leaves them.
CFolderCachePtr Filled(const std::string& path) {
  CFolderCachePtr cache(new CFolderCache(path));
  cache->EnsureLoaded();
  std::vector<void*> blocks;
  for (int i = 0; i < kRecords; ++i) {
    cache->Add(Record(i));
    blocks.push_back(std::malloc(4096 + i % 512));
  }
  for (void* b : blocks) std::free(b);
  cache->Save();
  cache->GetContainer();
  return cache;
}

CFolderCachePtr& Shared() {
  static CFolderCachePtr cache = Filled(TempDir() + "/shared.cache");
  return cache;
}

// Bytes in use by the program for each record of a saved cache.
void BM_MemoryPerRecord(benchmark::State& state) {
  const std::string dir = TempDir();
  double perRecord = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    CFolderCachePtr cache = Filled(dir + "/memory.cache");
    perRecord = static_cast<double>(mallinfo2().uordblks - before) / kRecords;
    state.PauseTiming();
    cache = nullptr;
    std::remove((dir + "/memory.cache").c_str());
    state.ResumeTiming();
  }
  state.counters["bytes_per_record"] = perRecord;
}

// A first run: every record added in no id order, saved now and then.
void BM_AddAll(benchmark::State& state) {
  const std::string dir = TempDir();
  std::vector<CItemDescPtr> records;
  for (int i = 0; i < kRecords; ++i) records.push_back(Record(i));
  for (auto _ : state) {
    CFolderCachePtr cache(new CFolderCache(dir + "/add.cache"));
    cache->EnsureLoaded();
    for (const CItemDescPtr& r : records) cache->Add(r);
    benchmark::DoNotOptimize(cache->GetCount());
    state.PauseTiming();
    cache = nullptr;  // written as it goes: the next round starts without the file
    std::remove((dir + "/add.cache").c_str());
    state.ResumeTiming();
  }
}

// The program's start: the cache file read.
void BM_Load(benchmark::State& state) {
  const std::string path = TempDir() + "/load.cache";
  Filled(path)->SaveWhole();
  for (auto _ : state) {
    CFolderCachePtr cache(new CFolderCache(path));
    cache->EnsureLoaded();
    benchmark::DoNotOptimize(cache->GetCount());
    state.PauseTiming();
    cache = nullptr;
    state.ResumeTiming();
  }
}

// A refresh meets every item by its entry id.
void BM_FindEveryEntryId(benchmark::State& state) {
  CFolderCachePtr cache = Shared();
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) ids.push_back(EntryId((i * 7919) % kRecords));
  ids.push_back("no such entry id");
  for (auto _ : state)
    for (const std::string& id : ids) benchmark::DoNotOptimize(cache->FindByEntryId(id).Get());
}

// A run without changes on this side: the comparison's walk of the ordered
// records, then the question whether the cache has anything to save after
// a record of another cache changed.
void BM_WalkAndAskForChanges(benchmark::State& state) {
  CFolderCachePtr cache = Shared();
  CItemDescPtr elsewhere = Record(-1);
  for (auto _ : state) {
    CItemsContainerPtr ordered = cache->GetContainer();
    int64_t sum = 0;
    std::string maker;
    ordered->VisitEntries([&](const std::vector<CItemsContainer::SEntry>& entries) {
      for (size_t i = 0; i < entries.size(); ++i) {
        PrefetchRecordsAhead(entries, i);
        sum += entries[i].item->GetVersionFacts().sourceModificationTime;
        sum += entries[i].item->PeekActivities()->HasOfferedTo("PC-B", maker);
      }
    });
    elsewhere->SetClockOffset(elsewhere->GetClockOffset() + 1);
    benchmark::DoNotOptimize(cache->IsDirty());
    benchmark::DoNotOptimize(sum);
  }
}

// The whole cache file's bytes, as a save after a load or at the end writes
// them.
void BM_WholeFileBytes(benchmark::State& state) {
  CFolderCachePtr cache = Shared();
  for (auto _ : state) {
    VmMemoryArchive ar;
    cache->Serialize(ar);
    benchmark::DoNotOptimize(ar.GetData());
  }
}

}  // namespace

BENCHMARK(BM_MemoryPerRecord)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddAll)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_FindEveryEntryId)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_WalkAndAskForChanges)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_WholeFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_MAIN();
