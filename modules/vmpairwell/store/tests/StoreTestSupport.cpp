/*
 * Gives the store tests a private home folder, file and archive helpers, and a record of the
 * largest heap request. The replaced operator new forms pass each size to a shared atomic maximum,
 * which a test resets before the code it measures and reads afterwards. The environment sets HOME
 * before the tests run, and the scratch folders are made beneath it.
 */
#include "StoreTestSupport.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {
std::atomic<size_t> g_largest{0};

void Note(size_t n) {
  size_t cur = g_largest.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so a larger value from another thread is kept: with n 300
  // against 100, if 500 gets in first, the loop ends at 500.
  while (n > cur && !g_largest.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

// Every test runs as a user of its own: HOME and the XDG folders point into
// one temporary folder, so settings, caches, the registry hive and the log
// never touch the real user's files.
class TempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vmstore-test-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    ASSERT_NE(dir, nullptr);
    std::string home = dir;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    setenv("COMPUTERNAME", "STORETEST", 1);
  }
};

const ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment());
}  // namespace

// The size is noted before malloc, so even a request that then fails is counted.
void* operator new(size_t n) {
  Note(n);
  // malloc(0) may return null, which would look like exhaustion here, so zero becomes one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void* operator new[](size_t n) {
  Note(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace StoreTest {

std::string MakeTempDir(const std::string& name) {
  static int counter = 0;
  // The counter is shared by all names: "a" then "b" give a-1 and b-2. HOME must already be set.
  std::string dir = std::string(getenv("HOME")) + "/" + name + "-" + std::to_string(++counter);
  mkdir(dir.c_str(), 0700);
  return dir;
}

// A file that cannot be opened reads as empty, so use FileExists to tell the two apart.
Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Bytes BytesOf(const VmMemoryArchive& ar) { return Bytes(ar.GetData(), ar.GetData() + ar.GetSize()); }

CRefCountPtr<VmMemoryArchive> ArchiveOf(const Bytes& bytes) {
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  if (!bytes.empty()) ar->WriteRaw(bytes.data(), static_cast<DWORD>(bytes.size()));
  // Writing leaves the position at the end; readers must start at the first byte.
  ar->Rewind();
  return ar;
}

void ResetLargestAllocation() { g_largest.store(0); }
size_t LargestAllocation() { return g_largest.load(); }

}  // namespace StoreTest
