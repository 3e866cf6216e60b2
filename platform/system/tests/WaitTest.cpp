/*
 * Checks the Windows-style waiting calls on events, threads, mutexes and bound file descriptors,
 * together with critical sections. Most checks poll with a timeout of 0, and helper threads supply
 * a late signal or act as a second owner. Tests with helper threads join them, or wait on the
 * thread handle, before they look at the results.
 */
#include "winsys.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Closes the collected handles when the test's scope ends, also after a failed ASSERT.
struct Handles {
  std::vector<HANDLE> h;
  ~Handles() {
    for (HANDLE x : h) CloseHandle(x);
  }
  // The handle returned stays owned by this object, so a test must not close it as well.
  HANDLE Event(bool manual, bool initial) {
    h.push_back(CreateEventA(nullptr, manual, initial, nullptr));
    return h.back();
  }
};

TEST(Wait, AutoResetIsConsumedByOneWaitManualResetStays) {
  Handles hs;
  HANDLE autoEv = hs.Event(false, true);
  HANDLE manualEv = hs.Event(true, true);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  // The first wait has reset the event, so the second finds nothing; a timeout of 0 polls without
  // blocking.
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), WAIT_OBJECT_0);
  ResetEvent(manualEv);
  EXPECT_EQ(WaitForSingleObject(manualEv, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Setting twice still releases one wait of an auto-reset event.
  SetEvent(autoEv);
  // An event is a flag and not a counter, so the second set adds nothing.
  SetEvent(autoEv);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Wait, WaitAnyReturnsLowestSignalledAndConsumesOnlyIt) {
  Handles hs;
  HANDLE a = hs.Event(false, false), b = hs.Event(false, true), c = hs.Event(false, true);
  HANDLE set[] = {a, b, c};
  // The result carries the index: b at index 1 is the first signalled entry, and being auto-reset
  // it is used up by this wait.
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 1);
  // c was not consumed by the first wait.
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, set, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Wait, WaitAllNeedsEveryObjectAndTakesThemTogether) {
  Handles hs;
  HANDLE a = hs.Event(false, true), b = hs.Event(false, false);
  HANDLE set[] = {a, b};
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  // A failed wait-all leaves a signalled.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  // The check above consumed a, so it has to be set again before the wait for both.
  SetEvent(a);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    SetEvent(b);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, set, TRUE, 2000), WAIT_OBJECT_0);
  t.join();
  // Both auto-reset events were consumed by the successful wait, so neither is left signalled.
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(Wait, TimeOutIsHonouredAndSetFromAnotherThreadWakes) {
  Handles hs;
  HANDLE e = hs.Event(false, false);
  auto start = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e, 80), static_cast<DWORD>(WAIT_TIMEOUT));
  auto waited = Clock::now() - start;
  // A return up to 5 ms early is accepted. The wide upper bound leaves room for a busy machine.
  EXPECT_GE(waited, std::chrono::milliseconds(75));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));

  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e);
  });
  // With no time limit, a lost wake-up would show as a hanging test and not as a failed check.
  EXPECT_EQ(WaitForSingleObject(e, INFINITE), WAIT_OBJECT_0);
  t.join();
}

TEST(Wait, BadHandlesFail) {
  // No create call returned this value, so the calls must recognise it as unknown without reading
  // through it.
  HANDLE bogus = reinterpret_cast<HANDLE>(0x12345);
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(bogus));
  EXPECT_FALSE(SetEvent(nullptr));
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  // Closing makes the handle value invalid at once, so a second close is refused.
  EXPECT_FALSE(CloseHandle(e));
}

// Polls the flag at p once a millisecond until it becomes true, then ends with 7 as its exit code.
// The caller decides in this way when the thread may finish.
DWORD WINAPI_Sleepy(LPVOID p) {
  auto* gate = static_cast<std::atomic<bool>*>(p);
  while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 7;
}

TEST(Threads, HandleSignalledAtEndWithExitCode) {
  std::atomic<bool> gate{false};
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, WINAPI_Sleepy, &gate, 0, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  // While the thread runs, the exit code reads as STILL_ACTIVE, so a wait is what tells that it
  // has ended.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(t, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  gate = true;
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  // Signalled for good, not consumed.
  EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
}

DWORD Count(LPVOID p) {
  ++*static_cast<std::atomic<int>*>(p);
  return 0;
}

TEST(Threads, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<int> n{0};
  HANDLE t = CreateThread(nullptr, 0, Count, &n, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(t, nullptr);
  // Gives a thread that started too early the time to raise the count and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(n.load(), 0);
  // The return value is the suspend count before the call: 1 means that the thread now runs.
  EXPECT_EQ(ResumeThread(t), 1u);
  EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(n.load(), 1);
  CloseHandle(t);
}

TEST(Threads, ClosingTheHandleEarlyLetsTheThreadRunOut) {
  std::atomic<bool> gate{false};
  HANDLE t = CreateThread(nullptr, 0, WINAPI_Sleepy, &gate, 0, nullptr);
  // This gives up the handle and not the thread, which runs on until its function returns.
  CloseHandle(t);
  gate = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(CriticalSection, ReentrantForOwnerExclusiveForOthers) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  BOOL other = TRUE;
  // The attempt is made on another thread because the owner would simply enter once more.
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  // Two enters need two leaves, so after this one the section is still held.
  LeaveCriticalSection(&cs);
  std::thread([&] { other = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    other = TryEnterCriticalSection(&cs);
    if (other) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(other);
  DeleteCriticalSection(&cs);
}

TEST(Mutex, ReentrantOwnerOthersWaitReleaseByNonOwnerFails) {
  // TRUE makes the creating thread the owner at once, so the wait below raises its count to 2.
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // count 2
  DWORD r = 0;
  BOOL rel = TRUE;
  std::thread([&] {
    r = WaitForSingleObject(m, 20);
    // This thread's wait timed out, so it owns nothing and its release must fail.
    rel = ReleaseMutex(m);
  }).join();
  EXPECT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_FALSE(rel);
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { r = WaitForSingleObject(m, 20); }).join();
  EXPECT_EQ(r, static_cast<DWORD>(WAIT_TIMEOUT));  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_FALSE(ReleaseMutex(m));
  // A thread that ends owning it abandons it.
  std::thread([&] { r = WaitForSingleObject(m, 1000); }).join();
  EXPECT_EQ(r, WAIT_OBJECT_0);
  // The abandoned result still hands over ownership, which is why the release after it succeeds.
  EXPECT_EQ(WaitForSingleObject(m, 2000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(m);
}

TEST(Mutex, WaitAnyTakesAFreeMutexAfterSignalledEventsOfLowerIndex) {
  Handles hs;
  HANDLE e = hs.Event(false, false);
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  hs.h.push_back(m);
  HANDLE set[] = {e, m};
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_OBJECT_0 + 1);
  SetEvent(e);
  // The owner could take m again, but e has the lower index and wins. The mutex is therefore held
  // once and needs one release.
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));
}

TEST(SocketBinding, ReadinessOfABoundDescriptorSignalsTheEvent) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Handles hs;
  HANDLE stop = hs.Event(true, false);
  HANDLE sockEv = hs.Event(false, false);
  ASSERT_TRUE(Platform::BindEventToFd(sockEv, sv[0], POLLIN));
  HANDLE set[] = {stop, sockEv};
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 30), static_cast<DWORD>(WAIT_TIMEOUT));
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    close(sv[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, 5000), WAIT_OBJECT_0 + 1);
  t.join();
  // Gives the poll flags that made the event fire.
  EXPECT_TRUE(Platform::TakeEventFdReadiness(sockEv) & POLLIN);
  char c;
  EXPECT_EQ(read(sv[0], &c, 1), 1);
  // The peer closed: still readable (end of stream), so the event fires again.
  EXPECT_EQ(WaitForSingleObject(sockEv, 1000), WAIT_OBJECT_0);
  // A descriptor of -1 ends the binding. The socket is still readable at its end of stream, so a
  // bound event would fire again in the wait below.
  Platform::BindEventToFd(sockEv, -1, 0);
  EXPECT_EQ(WaitForSingleObject(sockEv, 20), static_cast<DWORD>(WAIT_TIMEOUT));
  close(sv[0]);
}

}  // namespace
