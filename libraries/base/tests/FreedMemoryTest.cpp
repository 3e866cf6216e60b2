#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "VmFreedMemory.h"

namespace {

size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Blocks written (so resident), three of every four freed: the free runs
// lie between blocks that stay, where the heap cannot shrink by itself.
struct Fragmented {
  static constexpr size_t kBlock = 16 << 10;
  static constexpr size_t kBlocks = 2048;  // 32 MB
  std::vector<char*> kept;
  Fragmented() {
    std::vector<char*> all(kBlocks);
    for (auto& b : all) {
      b = static_cast<char*>(std::malloc(kBlock));
      std::memset(b, 0x5a, kBlock);
    }
    for (size_t k = 0; k < kBlocks; ++k) {
      if (k % 4 == 3) kept.push_back(all[k]);
      else std::free(all[k]);
    }
  }
  ~Fragmented() {
    for (char* b : kept) std::free(b);
  }
};

TEST(FreedMemoryTest, HandsBackOnlyWhatGrewPastTheStep) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's allocator holds the freed memory, not the C library's";
#endif
  VmFreedMemory large(8u << 20);
  VmFreedMemory never(size_t(1) << 40);
  Fragmented work;
  ASSERT_GE(VmFreedMemory::FreeHeld(), size_t(20) << 20);

  EXPECT_FALSE(never.AfterWork());
  size_t before = ResidentBytes();
  EXPECT_TRUE(large.AfterWork());
  size_t after = ResidentBytes();
  EXPECT_GE(before, after + (size_t(12) << 20)) << "before " << before << ", after " << after;

  // The same free blocks do not count twice.
  EXPECT_FALSE(large.AfterWork());
  // What stays is untouched.
  for (char* b : work.kept) ASSERT_EQ(std::count(b, b + Fragmented::kBlock, 0x5a), long(Fragmented::kBlock));
}

}  // namespace
