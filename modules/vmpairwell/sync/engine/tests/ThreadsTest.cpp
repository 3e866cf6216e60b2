#include <gtest/gtest.h>

#include <thread>

#include "EngineTestSupport.h"
#include "SynchronizerThreads.h"

namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// A request of the trigger reached the host: the synchroniser thread (not
// started here) was told to run now. Consumes the request.
bool Requested(Sync::CSyncEngineHost& host) {
  return WaitForSingleObject(host.GetSynchronizerThread()->GetSyncNowEvent(), 0) == WAIT_OBJECT_0;
}

}  // namespace

TEST(AutoSyncTrigger, WaitsOutTheQuietTimeThenAsksOnce) {
  CTestLog log;
  CSettingsPtr settings(new CSettings(TempHomeEnvironment::Home() + "/trigger.dat"));
  CTestEngine engine(settings, IMessageStorePtr(), &log, 5);
  Sync::CSynchronizerContextPtr context = engine.Context();
  const system_clock::time_point t0(seconds(1700000000));
  Platform::SetClock(t0);
  context->GetSynchroIndicator()->Set(false, 1700000000);  // a run ended at t0

  Sync::CAutoSyncTriggerThreadPtr trigger = engine.host.GetTriggerThread();
  ASSERT_TRUE(trigger->Start());
  trigger->Resume();
  Platform::SetClock(t0 + seconds(2));
  trigger->Schedule();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Platform::SetClock(t0 + seconds(5));  // a span of 5 is not more than 5
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(Requested(engine.host));
  Platform::SetClock(t0 + seconds(6));
  EXPECT_TRUE(WaitFor([&] { return Requested(engine.host); }, 3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(Requested(engine.host));
  // Long after the last run: at once.
  Platform::SetClock(t0 + seconds(16));
  trigger->Schedule();
  EXPECT_TRUE(WaitFor([&] { return Requested(engine.host); }, 3000));
  EXPECT_TRUE(trigger->Stop(5000));
  Platform::ResetClock();
  EXPECT_TRUE(log.Has("Last synchronization time span: 6 seconds."));
}

TEST(AutoSyncTrigger, ThresholdFromRegistryDefaultsToFive) {
  EXPECT_EQ(5, Sync::CAutoSyncTriggerThread::ThresholdFromRegistry());
}

TEST(SynchronizerThread, WaitsForThePartnerThenReportsOrStarts) {
  CTestLog log;
  CSettingsPtr settings(new CSettings(TempHomeEnvironment::Home() + "/thread.dat"));
  CTestEngine engine(settings, IMessageStorePtr(), &log);
  CTestView& view = engine.view;
  Sync::CSynchronizerContextPtr context = engine.Context();
  Sync::CSynchronizerThreadPtr thread = engine.host.GetSynchronizerThread();
  ASSERT_TRUE(thread->Start());
  thread->Resume();

  // Offline throughout: five waits, then the not-responding notice.
  thread->RequestSynchro();
  EXPECT_TRUE(WaitFor([&] { return view.Count("OnErrorNotification 2") == 1; }, 5000));
  auto waits = [&] {
    int n = 0;
    for (const std::string& line : log.Lines()) n += line.find("Waiting for peer to go online") != std::string::npos;
    return n;
  };
  EXPECT_EQ(5, waits());

  // Online during the wait: the run starts (and finds no partnership). The
  // wait is made long enough that no load can end it first.
  thread->SetOfflineWaits(100000);
  thread->RequestSynchro();
  ASSERT_TRUE(WaitFor([&] { return waits() > 5; }, 5000));
  context->GetOnlineIndicator()->SetOnline(true);
  EXPECT_TRUE(WaitFor([&] { return log.HasError("No active syncing group found"); }, 5000));
  EXPECT_EQ(1, view.Count("OnErrorNotification 2"));

  // A stop during the offline wait ends the thread without a run or notice.
  context->GetOnlineIndicator()->SetOnline(false);
  int before = waits();
  thread->RequestSynchro();
  ASSERT_TRUE(WaitFor([&] { return waits() > before; }, 5000));
  EXPECT_TRUE(thread->Stop(5000));
  EXPECT_EQ(1, view.Count("OnErrorNotification 2"));
  EXPECT_TRUE(log.Has("received kill signal. Exitting."));
}

// A request skipped while the partner was offline is not lost: it runs once
// the partner is back, once.
TEST(SynchronizerThread, SkippedRequestRunsWhenThePartnerIsBack) {
  CTestLog log;
  CSettingsPtr settings(new CSettings(TempHomeEnvironment::Home() + "/pending.dat"));
  CTestEngine engine(settings, IMessageStorePtr(), &log);
  Sync::CSynchronizerContextPtr context = engine.Context();
  Sync::CSynchronizerThreadPtr thread = engine.host.GetSynchronizerThread();
  ASSERT_TRUE(thread->Start());
  thread->Resume();
  SetEvent(thread->GetSyncNowEvent());
  SetEvent(thread->GetSyncNowEvent());
  ASSERT_TRUE(WaitFor([&] { return log.Has("Skipping synchronization request."); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(log.Has("Starting synchronization"));
  context->GetOnlineIndicator()->SetOnline(true);
  // The run starts (and finds no partnership).
  EXPECT_TRUE(WaitFor([&] { return log.HasError("No active syncing group found"); }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  int runs = 0;
  for (const std::string& line : log.Errors()) runs += line.find("No active syncing group found") != std::string::npos;
  EXPECT_EQ(1, runs);
  EXPECT_TRUE(log.Has("The peer is online again. Running the skipped synchronization request."));
  EXPECT_TRUE(thread->Stop(5000));
}
