/*
 * Checks that named events and mutexes are one object for this process and for a helper program
 * started through testutil::Spawn. Where timing matters, the helper prints a line once it has
 * reached the needed state, and the test reads that line before going on. The helper's exit code
 * then tells whether its side worked. Waits on the helper's actions have a limit of five seconds,
 * so a lost signal fails the test instead of hanging it.
 */
#include "TestUtil.h"
#include "winsys.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The full name is passed to the helper, since one built from the helper's own process id would
// differ.
std::string UniqueName(const char* what) {
  return std::string("Local\\PairwellTest.") + what + "." + std::to_string(getpid());
}

TEST(NamedEvent, SameNameIsOneObjectAcrossProcesses) {
  std::string name = UniqueName("event");
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE again = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

  pid_t pid = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "set-event", name});
  // The event starts unsignalled, so success here must come from the helper's SetEvent.
  EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(testutil::Wait(pid), 0);
  // Auto-reset: consumed by that wait, seen through either handle.
  EXPECT_EQ(WaitForSingleObject(again, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // The other way round: this process sets, the helper waits.
  int out = -1;
  pid = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "wait-event", name, "5000"}, &out);
  EXPECT_EQ(testutil::ReadLine(out), "ready");
  // The helper prints before it starts to wait, but an auto-reset event stays set until a wait
  // takes it, so a signal sent early is not lost.
  SetEvent(again);
  EXPECT_EQ(testutil::Wait(pid), 0);
  close(out);
  CloseHandle(again);
  CloseHandle(e);
}

TEST(NamedEvent, OpenOfAMissingNameFailsAndTheNameGoesWithTheLastHandle) {
  std::string name = UniqueName("gone");
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // Manual reset and set from the start, so the wait through the second handle succeeds at once.
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, name.c_str());
  HANDLE o = OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(WaitForSingleObject(o, 0), WAIT_OBJECT_0);
  CloseHandle(o);
  CloseHandle(e);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()), nullptr);
  // A mutex cannot take an event's name.
  e = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  EXPECT_EQ(CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
  CloseHandle(e);
}

TEST(NamedEvent, MixedWaitWithUnnamedEventsKeepsIndexOrder) {
  std::string name = UniqueName("mixed");
  HANDLE named = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  HANDLE local = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The order matters: the result is WAIT_OBJECT_0 plus the index, so local answers as 0 and named
  // as 1.
  HANDLE set[] = {local, named};
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  pid_t pid = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "set-event", name});
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 5000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(testutil::Wait(pid), 0);
  SetEvent(local);
  // The manual-reset named event is still set, so both are ready and the lower index must win.
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_OBJECT_0);
  CloseHandle(local);
  CloseHandle(named);
}

TEST(NamedMutex, ExcludesAnotherProcessAndIsAbandonedWhenItsOwnerDies) {
  std::string name = UniqueName("mutex");
  HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(m, nullptr);

  int out = -1;
  pid_t pid = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "hold-mutex", name, "300"}, &out);
  ASSERT_EQ(testutil::ReadLine(out), "held");
  // 20 ms is well inside the 300 ms for which the helper holds the mutex; the longer wait below
  // outlasts it.
  EXPECT_EQ(WaitForSingleObject(m, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(testutil::Wait(pid), 0);
  close(out);
  // Re-entrant for this thread, and not releasable by another.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  BOOL released = TRUE;
  // The join makes the result ready to read; it starts as TRUE so that a refusal is visible.
  std::thread([&] { released = ReleaseMutex(m); }).join();
  EXPECT_FALSE(released);
  // This thread has acquired the mutex twice, so it takes two releases to free it.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_TRUE(ReleaseMutex(m));

  pid = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "hold-mutex-and-die", name}, &out);
  ASSERT_EQ(testutil::ReadLine(out), "held");
  EXPECT_EQ(testutil::Wait(pid), 0);
  close(out);
  // An abandoned mutex still passes to the waiter, so it must be released. The next wait then
  // reports plain success, as the abandonment is told once.
  EXPECT_EQ(WaitForSingleObject(m, 5000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(NamedMutex, AbandonedInAMultipleWait) {
  std::string name = UniqueName("mutex2");
  HANDLE m = CreateMutexA(nullptr, FALSE, name.c_str());
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  int out = -1;
  pid_t pid = testutil::Spawn({PLATFORM_SYSTEM_HELPER, "hold-mutex-and-die", name}, &out);
  ASSERT_EQ(testutil::ReadLine(out), "held");
  EXPECT_EQ(testutil::Wait(pid), 0);
  close(out);
  HANDLE set[] = {e, m};
  // The event is not set by anyone, so the wait ends through the mutex at index 1, and the code
  // carries that index.
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 5000), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(e);
  CloseHandle(m);
}

}  // namespace
