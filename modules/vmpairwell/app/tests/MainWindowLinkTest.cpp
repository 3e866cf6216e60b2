/*
 * Checks that a link passes calls on to its window until it is detached, and that detaching waits
 * for a call still running on another thread. A counting window takes the calls, so each test can
 * read how many got through.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "MainWindowLink.h"

namespace {

// Counts calls; TriggerSynchro blocks until released.
class CountingWindow : public IMainWindow {
 public:
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> release;
  bool blockTrigger = false;

  bool AcceptSynchroGroup(CSynchroGroupPtr, BYTE, const std::string&, bool) override { return ++calls, true; }
  void SetOnlineState(bool) override { ++calls; }
  void SetPartnershipState(bool) override { ++calls; }
  void OnSynchroStateChanged() override { ++calls; }
  void TriggerSynchro() override {
    ++calls;
    if (blockTrigger) {
      // A promise can be set only once and its future taken only once, so with blockTrigger on, a
      // window supports a single TriggerSynchro call.
      entered.set_value();
      release.get_future().wait();
    }
  }
  void SetProgressFolder(std::string, std::string) override { ++calls; }
  void SetProgressAction(std::string, int) override { ++calls; }
  void SetProgressRange(int) override { ++calls; }
  void SetProgressPos(int) override { ++calls; }
  void ShowHints(const CRefCountedVector<Hints::CHintBase>&) override { ++calls; }
  void OnConfigurationChanged() override { ++calls; }
  void ShowErrorNotification(int) override { ++calls; }
  void ClearErrorNotification() override { ++calls; }
};

TEST(MainWindowLink, ForwardsUntilDetachedThenDoesNothing) {
  CountingWindow window;
  CMainWindowLink* link = CMainWindowLink::Create(&window);
  link->SetOnlineState(true);
  EXPECT_TRUE(link->AcceptSynchroGroup(CSynchroGroupPtr(), 0, "10.0.0.2", false));
  EXPECT_EQ(window.calls, 2);
  link->Detach();
  link->SetOnlineState(false);
  link->SetProgressPos(3);
  // The window would answer true, so false shows that the link itself replied after Detach.
  EXPECT_FALSE(link->AcceptSynchroGroup(CSynchroGroupPtr(), 0, "10.0.0.2", false));
  EXPECT_EQ(window.calls, 2);
}

TEST(MainWindowLink, DetachWaitsForACallUnderWay) {
  CountingWindow window;
  window.blockTrigger = true;
  CMainWindowLink* link = CMainWindowLink::Create(&window);
  std::thread caller([&] { link->TriggerSynchro(); });
  window.entered.get_future().wait();
  // Detach needs its own thread: it blocks until TriggerSynchro returns, and that call waits for
  // release, which this thread sets below.
  auto detached = std::async(std::launch::async, [&] { link->Detach(); });
  EXPECT_EQ(detached.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  window.release.set_value();
  detached.get();
  caller.join();
  EXPECT_EQ(window.calls, 1);
}

}  // namespace
