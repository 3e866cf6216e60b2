/*
 * Drives a periodic worker thread through start, resume, pause, stop, a natural end and
 * self-deletion. The hooks of Worker run on its thread and record their progress in atomics, which
 * the tests poll through WaitUntil. Start leaves the thread waiting and Resume lets the first
 * cycle run; an event inside the cycle lets a test hold it open and act on the thread in the
 * middle of its work. g_deleted counts destroyed workers and so shows when the last owner, which
 * may be the thread itself, has let go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "RecordingLog.h"
#include "VmWorkerThreadBaseT.h"

using namespace std::chrono;

namespace {

std::atomic<int> g_deleted{0};

// Counts its cycles; a cycle can be held open by the test through an event.
class Worker : public VmWorkerThreadBaseT<Worker>, public CRefCountedT<FreeThreadedModel> {
 public:
  explicit Worker(bool autoDelete = false) : VmWorkerThreadBaseT<Worker>(autoDelete) {
    CreateEventHandle(m_release, true);
    // Starts signalled, so cycles pass straight through until HoldCycles resets the event.
    SetEvent(m_release);
  }
  ~Worker() override {
    // Comes before the handle is closed, because a running cycle waits on m_release and uses the
    // members of this class.
    Stop(15000);
    CloseHandle(m_release);
    ++g_deleted;
  }
  virtual bool OnThreadStart() {
    started = true;
    // False ends the thread before its first cycle, yet OnThreadEnd still runs.
    return startResult;
  }
  virtual bool OnRun() {
    inCycle = true;
    ++cycles;
    WaitForSingleObject(m_release, INFINITE);
    inCycle = false;
    // False ends the thread. The count is raised first, so with maxCycles 3 the cycles return
    // true, true, false and exactly three run.
    return cycles < maxCycles;
  }
  virtual void OnThreadEnd() { ended = true; }

  void HoldCycles() { ResetEvent(m_release); }
  void ReleaseCycles() { SetEvent(m_release); }

  std::atomic<bool> started{false}, ended{false}, inCycle{false};
  std::atomic<int> cycles{0};
  int maxCycles = 1 << 30;
  bool startResult = true;

 private:
  HANDLE m_release = nullptr;
};

// Tests the condition before the deadline, so one that already holds returns at once. A timeout
// only returns false, which is why callers wrap it in ASSERT_TRUE.
template <class F>
bool WaitUntil(F f, milliseconds limit = milliseconds(5000)) {
  auto end = steady_clock::now() + limit;
  while (!f()) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return true;
}

class WorkerThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { g_deleted = 0; }
};

}  // namespace

TEST_F(WorkerThreadTest, StopWithoutResumeEndsTheThread) {
  Worker w;
  EXPECT_TRUE(w.Stop(100));  // never started
  ASSERT_TRUE(w.Start(10));
  EXPECT_TRUE(w.IsRunning());
  EXPECT_FALSE(w.Start(20));  // already running; the period still changes
  EXPECT_EQ(w.GetPeriod(), 20);
  EXPECT_TRUE(w.Stop(2000));
  EXPECT_TRUE(w.ended);
  EXPECT_EQ(w.cycles, 0);
  EXPECT_FALSE(w.IsRunning());
}

TEST_F(WorkerThreadTest, FirstCycleAtResumePauseAndResume) {
  Worker w;
  ASSERT_TRUE(w.Start(60000));  // a long period: only the first cycle is immediate
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(w.cycles, 0);  // waits for Resume
  w.Resume();
  ASSERT_TRUE(WaitUntil([&] { return w.cycles == 1; }, milliseconds(2000)));

  Worker busy;
  ASSERT_TRUE(busy.Start(1));
  // Must precede Resume, or short cycles could slip through before the event is reset.
  busy.HoldCycles();
  busy.Resume();
  ASSERT_TRUE(WaitUntil([&] { return busy.inCycle.load(); }));
  busy.Pause();
  // The held cycle is already in this number, because OnRun counts before it waits; any later rise
  // means a new cycle.
  int during = busy.cycles;
  busy.ReleaseCycles();
  ASSERT_TRUE(WaitUntil([&] { return !busy.inCycle.load(); }));
  // Many periods of 1 ms fit in here, so a pause that failed would show.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(busy.cycles, during);  // the cycle completed, no new one
  EXPECT_TRUE(busy.IsRunning());
  busy.Resume();
  ASSERT_TRUE(WaitUntil([&] { return busy.cycles > during + 2; }));
  EXPECT_TRUE(busy.Stop(2000));
  EXPECT_TRUE(w.Stop(2000));
}

TEST_F(WorkerThreadTest, ThreadEndsByItselfOrWhenStartFails) {
  Worker w;
  w.maxCycles = 3;
  ASSERT_TRUE(w.Start(1));
  w.Resume();
  ASSERT_TRUE(WaitUntil([&] { return !w.IsRunning(); }));
  EXPECT_EQ(w.cycles, 3);
  EXPECT_TRUE(w.ended);
  EXPECT_TRUE(w.Stop(100));
  // A finished thread can be started again.
  w.maxCycles = 4;
  ASSERT_TRUE(w.Start(1));
  w.Resume();
  ASSERT_TRUE(WaitUntil([&] { return !w.IsRunning(); }));
  // The count carries over from the first run: it stands at 3, and one more cycle reaches the new
  // limit of 4.
  EXPECT_EQ(w.cycles, 4);

  Worker refusing;
  refusing.startResult = false;
  // Start still succeeds, since the refusal happens later on the new thread.
  ASSERT_TRUE(refusing.Start(1));
  ASSERT_TRUE(WaitUntil([&] { return !refusing.IsRunning(); }));
  EXPECT_TRUE(refusing.ended);
  EXPECT_EQ(refusing.cycles, 0);
}

TEST_F(WorkerThreadTest, StopThatTimesOutKeepsTheObjectAliveUntilTheThreadEnds) {
  Testing::CRecordingLog log;
  CRefCountPtr<Worker> w = new Worker;
  // Lets the test reach the worker after w is cleared; valid only while the thread keeps its own
  // reference.
  Worker* raw = w.Get();
  w->SetLog(&log);
  ASSERT_TRUE(w->Start(1));
  w->HoldCycles();
  w->Resume();
  ASSERT_TRUE(WaitUntil([&] { return raw->inCycle.load(); }));

  EXPECT_FALSE(w->Stop(100));  // the hook does not return in time
  EXPECT_EQ(std::vector<std::string>{"VmWorkerThreadBaseT::Stop - the thread did not end within 100 ms; it is "
                                     "left to run out"},
            log.Errors());
  EXPECT_TRUE(w->IsRunning());
  EXPECT_FALSE(w->Start(1));   // no second thread while the first runs out
  w = nullptr;                 // the owner lets go; the thread still holds it
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(g_deleted, 0);
  EXPECT_TRUE(raw->inCycle);

  raw->ReleaseCycles();  // the hook returns; the thread sees stop and ends
  // Also keeps log, a local of this test, alive until the worker that was given its address is
  // gone.
  ASSERT_TRUE(WaitUntil([&] { return g_deleted == 1; }));
}

TEST_F(WorkerThreadTest, AutoDeleteObjectIsFreedByItsThread) {
  // No counted pointer holds this object: its thread frees it after the second cycle, so the wait
  // below reads g_deleted and not w.
  Worker* w = new Worker(true);
  w->maxCycles = 2;
  ASSERT_TRUE(w->Start(1));
  w->Resume();
  ASSERT_TRUE(WaitUntil([&] { return g_deleted == 1; }));
}
