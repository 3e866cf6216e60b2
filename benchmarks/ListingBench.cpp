// Writing a folder's listing for the partner: 30,300 records of a cache
// (made one by one between item-sized blocks, as a run that received them
// leaves them in memory), written as a snapshot container and straight from
// the cache's walk.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FolderCache.h"
#include "ItemDesc.h"
#include "VmMemoryArchive.h"

namespace {

constexpr int kRecords = 30300;

CFolderCachePtr& Cache() {
  static CFolderCachePtr cache = [] {
    char dir[] = "/tmp/listingbenchXXXXXX";
    std::string path = std::string(mkdtemp(dir)) + "/bench.cache";
    CFolderCachePtr c(new CFolderCache(path));
    c->EnsureLoaded();
    std::vector<void*> blocks;
    for (int i = 0; i < kRecords; ++i) {
      CItemActivitiesListPtr acts(new CItemActivitiesList());
      acts->Add(CItemActivity("PC-A", activityUploaded));
      if (i % 3 == 0) acts->Add(CItemActivity("PC-B", activityChanged));
      char entry[64];
      std::snprintf(entry, sizeof entry, "00000000A8A83E653FD424DAF9F48F620F82147D%016X", i * 2654435761u);
      VmGuid id;  // a new random id, as the program gives its items
      c->Add(CItemDescPtr(new CItemDesc("Item " + std::to_string(i), id, entry, 1700000000 + i, 1700000000 + i, 0,
                                        true, acts)));
      blocks.push_back(std::malloc(4096 + i % 512));
    }
    for (void* b : blocks) std::free(b);
    return c;
  }();
  return cache;
}

void BM_ListingFromSnapshot(benchmark::State& state) {
  CFolderCachePtr cache = Cache();
  for (auto _ : state) {
    VmMemoryArchive ar;
    CItemsContainer(cache->GetItems()).Serialize(ar);
    benchmark::DoNotOptimize(ar.GetData());
  }
}

void BM_ListingFromCacheWalk(benchmark::State& state) {
  CFolderCachePtr cache = Cache();
  for (auto _ : state) {
    VmMemoryArchive ar;
    std::vector<const CItemDesc*> items;
    items.reserve(cache->GetCount());
    cache->ForEach([&items](CItemDesc& item) { items.push_back(&item); });
    CItemsContainerWriter writer(ar, items.size());
    writer.AddAll(items);
    writer.Finish();
    benchmark::DoNotOptimize(ar.GetData());
  }
}

// The cache's walk alone, for the share of the listing that is not the
// records' writing.
void BM_CacheWalkOnly(benchmark::State& state) {
  CFolderCachePtr cache = Cache();
  for (auto _ : state) {
    std::vector<const CItemDesc*> items;
    items.reserve(cache->GetCount());
    cache->ForEach([&items](CItemDesc& item) { items.push_back(&item); });
    benchmark::DoNotOptimize(items.data());
  }
}
}  // namespace

BENCHMARK(BM_ListingFromSnapshot)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_ListingFromCacheWalk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK(BM_CacheWalkOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
BENCHMARK_MAIN();
