// Named paging-file mappings shared between processes.
#include "winmap.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// The process id keeps two runs of the tests from meeting in one block: UniqueName("shared") in
// process 1234 gives "Local\PairwellTest.map.shared.1234". Call it in the parent and hand the
// result to the child, whose own id would give another name.
std::string UniqueName(const char* what) {
  return std::string("Local\\PairwellTest.map.") + what + "." + std::to_string(getpid());
}

// Runs body in a child process; its return value is the exit code.
int InChild(const std::function<int()>& body) {
  // The child gets a copy of the parent's memory, so body can read captured locals, but what it
  // changes there is lost. Results come back through the exit code or the shared block.
  pid_t pid = fork();
  // _exit skips exit handlers and stdio flushing, so the child neither repeats output the parent
  // had buffered nor runs the parent's teardown.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives 100, a value the bodies here do not return, so a crash can be
  // told from a failed step.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(FileMapping, NamedBlockIsSharedWithAnotherProcess) {
  std::string name = UniqueName("shared");
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10240, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  auto* view = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // Index 10239 is the last of 10240 bytes, so this read also shows that length 0 maps the block
  // to its end.
  EXPECT_EQ(view[10239], 0);  // a new block is zeroed
  std::strcpy(view, "hello");

  int rc = InChild([&] {
    // Widening char by char is enough because the name is plain ASCII. The wide call must then
    // find the name that the narrow call made.
    std::u16string wide(name.begin(), name.end());
    HANDLE o = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, wide.c_str());
    if (!o) return 1;
    auto* v = static_cast<char*>(MapViewOfFile(o, FILE_MAP_ALL_ACCESS, 0, 0, 10240));
    if (!v) return 2;
    if (std::strcmp(v, "hello") != 0) return 3;
    // Offset 100 leaves "hello" at the start untouched, which is compared again further down.
    std::strcpy(v + 100, "reply");
    UnmapViewOfFile(v);
    CloseHandle(o);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_STREQ(view + 100, "reply");

  // Creating the name again opens the same block with its own size.
  HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, name.c_str());
  ASSERT_NE(again, nullptr);
  // A valid handle does not tell a new block from an existing one; the last error does, so it is
  // read before the next mapping call.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // Mapping all 10240 bytes works although the second create asked for 100.
  auto* second = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 10240));
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "hello");
  UnmapViewOfFile(second);
  CloseHandle(again);

  // A view keeps the block alive after its handle is closed.
  CloseHandle(m);
  HANDLE o = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(o, nullptr);
  CloseHandle(o);
  EXPECT_TRUE(UnmapViewOfFile(view));
  // The last view has gone and each handle is closed, so the name must have gone too.
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(UnmapViewOfFile(view));
}

TEST(FileMapping, AccessAndBoundsAreChecked) {
  std::string name = UniqueName("bounds");
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(m, nullptr);
  HANDLE reader = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(reader, nullptr);
  // The handle was opened for reading, so a writable view asks for more than it grants.
  EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // One byte more than the 4096-byte block holds.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 4097), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Offset 4096 is the very end of the block and 65536 lies beyond it, so length 0 has nothing
  // left to cover.
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 4096, 0), nullptr);
  EXPECT_EQ(MapViewOfFile(m, FILE_MAP_READ, 0, 65536, 0), nullptr);
  EXPECT_EQ(MapViewOfFile(nullptr, FILE_MAP_READ, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // With no file behind the mapping there is nothing to take a size from, so size 0 is refused.
  EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "Local\\zero"), nullptr);
  EXPECT_EQ(CreateFileMappingA(reinterpret_cast<HANDLE>(8), nullptr, PAGE_READWRITE, 0, 16, "Local\\file"), nullptr);
  // A mapping handle is not something to wait on.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_FAILED);
  CloseHandle(reader);
  CloseHandle(m);

  // An unnamed block is private to the handle's holders.
  HANDLE anon = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, nullptr);
  ASSERT_NE(anon, nullptr);
  auto* a = static_cast<char*>(MapViewOfFile(anon, FILE_MAP_WRITE, 0, 0, 0));
  auto* b = static_cast<char*>(MapViewOfFile(anon, FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(a && b);
  a[5] = 'x';
  EXPECT_EQ(b[5], 'x');
  CloseHandle(anon);
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
}

TEST(FileMapping, BlockOfHoldersThatDiedStartsAfresh) {
  std::string name = UniqueName("dead");
  int rc = InChild([&] {
    // The parent holds no handle or view of this block, so the child's exit leaves it without a
    // living holder.
    HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256, name.c_str());
    auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0));
    if (!v) return 1;
    std::strcpy(v, "stale");
    return 0;  // exits without closing anything
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  // The new size, 512 instead of 256, lets the full-length view below prove that the old block was
  // not reused.
  HANDLE m = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 512, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  auto* v = static_cast<char*>(MapViewOfFile(m, FILE_MAP_READ, 0, 0, 512));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v[0], 0);
  UnmapViewOfFile(v);
  CloseHandle(m);
}

}  // namespace
