#include <dirent.h>

#include <gtest/gtest.h>

#include <climits>

#include "EngineTestSupport.h"
#include "EventChannel.h"
#include "NotificationsExecutor.h"
#include "Notifs.h"
#include "SynchronizerContext.h"

namespace {

class CCountedService : public ISyncLibService {
 public:
  explicit CCountedService(int* destroyed) : m_destroyed(destroyed) {}
  ~CCountedService() override { ++*m_destroyed; }
  void StopAll() override {}

 private:
  int* m_destroyed;
};

CSettingsPtr NewSettings() { return CSettingsPtr(new CSettings(TempHomeEnvironment::Home() + "/ctx.dat")); }

// A context on its own, reporting to nobody.
Sync::CSynchronizerContextPtr NewContext() {
  return new Sync::CSynchronizerContext(Sync::CSyncEngineLinkPtr(), NewSettings(), IMessageStorePtr(new CFakeStore()));
}

}  // namespace

TEST(SynchronizerContext, FreshContextIsOfflineIdleWithoutOffset) {
  Sync::CSynchronizerContextPtr context = NewContext();
  EXPECT_EQ(0, context->GetTimeStandard()->GetOffset());
  EXPECT_FALSE(context->GetOnlineIndicator()->IsOnline());
  EXPECT_FALSE(context->GetSynchroIndicator()->IsRunning());
  EXPECT_EQ(0, context->GetSynchroIndicator()->GetTime());
  EXPECT_FALSE(context->GetPartnershipIndicator()->IsEstablished());
  EXPECT_TRUE(context->GetMapiMessageStore().IsNull());  // a fake store is no MAPI store
  EXPECT_FALSE(context->GetMessageStore().IsNull());
}

// A context gives back what it holds of the system: many built and freed in
// turn (the executor fuzzing does) leave the open descriptors as they were.
TEST(SynchronizerContext, FreedContextsLeaveNoOpenDescriptors) {
  auto openDescriptors = [] {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d)) ++n;
      closedir(d);
    }
    return n;
  };
  NewContext();  // first-use singletons
  const int before = openDescriptors();
  for (int i = 0; i < 50; ++i) NewContext();
  EXPECT_EQ(before, openDescriptors());
}

TEST(SynchronizerContext, WithoutAHostRefusesPartnershipAndIgnoresTheRest) {
  Sync::CSynchronizerContextPtr context = NewContext();
  ISynchronizerUIPtr ui = context->GetUI();
  EXPECT_FALSE(ui->ConfirmPartnership(new Notifs::CNotifSyncSetup(), "10.0.0.2", true));
  ui->SetOnline(true);
  ui->ReportError(1);
  ui->ProcessHints(Hints::CHintsVector());
}

TEST(SynchronizerContext, ServicesKeepOnlyTheLastRegistration) {
  Sync::CSynchronizerContextPtr context = NewContext();
  CSyncServicesContainerPtr services = context->GetServices();
  VmGuid id;
  EXPECT_TRUE(services->FindService(id).IsNull());
  int destroyed = 0;
  services->RegisterService(id, new CCountedService(&destroyed));
  ISyncLibServicePtr second(new CCountedService(&destroyed));
  services->RegisterService(id, second.Get());
  EXPECT_EQ(1, destroyed);
  EXPECT_EQ(second.Get(), services->FindService(id).Get());
  // The heartbeat service is made once and found again.
  CServiceHeartbeatSendersPtr heartbeats = GetHeartbeatSendersService(services);
  EXPECT_EQ(heartbeats.Get(), GetHeartbeatSendersService(services).Get());
}

TEST(SynchronizerContext, ProgressStampsTheIndicatorAndForwards) {
  CTestEngine engine(NewSettings(), IMessageStorePtr());
  CTestView& view = engine.view;
  Sync::CSynchronizerContextPtr context = engine.Context();
  Platform::SetClock(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  context->GetProgress()->SetSynchroState(false);
  EXPECT_EQ(1700000000, context->GetSynchroIndicator()->GetTime());  // stamped though unchanged
  {
    CSynchroIndicatorScope scope(context->GetSynchroIndicator());
    EXPECT_TRUE(context->GetSynchroIndicator()->IsRunning());
  }
  EXPECT_FALSE(context->GetSynchroIndicator()->IsRunning());
  Platform::ResetClock();
  context->GetProgress()->ActionSwitched("Inbox", ActionComparing);
  context->GetProgress()->SetRange(7);
  EXPECT_EQ(1, view.Count("OnSynchroStateChanged"));
  EXPECT_EQ(1, view.Count("OnProgressAction 1"));
  EXPECT_EQ(std::vector<int>{7}, view.m_ranges);
  EXPECT_EQ("Comparing folders", GetProgressActionText(ActionComparing));
  EXPECT_EQ("Synchronization aborted", GetProgressActionText(ActionAborted));
  EXPECT_EQ("", GetProgressActionText(7));
  // The abort event is auto-reset: the first check consumes it.
  context->GetProgress()->GetAbortEvent().Set();
  EXPECT_TRUE(context->GetProgress()->GetAbortEvent().Consume());
  EXPECT_FALSE(context->GetProgress()->GetAbortEvent().Consume());
}

TEST(ClockAgreement, HalvesTheDifferenceWithOppositeSigns) {
  struct Case {
    int64_t t, now, own, sender;
  } cases[] = {
      {1000 - 7, 1000, -3, 3},  // the sender is behind
      {1000 + 7, 1000, 3, -3},  // the sender is ahead
      {1000, 1000, 0, 0},
      {1000 - 8, 1000, -4, 4},
  };
  for (const Case& c : cases) {
    int64_t own = 99, sender = 99;
    CNotificationsExecutor::SplitClockDifference(c.t, c.now, own, sender);
    EXPECT_EQ(c.own, own) << c.t;
    EXPECT_EQ(c.sender, sender) << c.t;
    // Both clocks meet within the rounding second.
    EXPECT_LE(std::llabs((c.now + own) - (c.t + sender)), 1);
  }
  // A sender's time at either end of the range: no overflow, and the two
  // offsets still mirror each other.
  for (int64_t t : {INT64_MIN, INT64_MAX}) {
    for (int64_t now : {INT64_MIN, int64_t(0), INT64_MAX}) {
      int64_t own = 0, sender = 0;
      CNotificationsExecutor::SplitClockDifference(t, now, own, sender);
      EXPECT_EQ(-own, sender) << t << " " << now;
      EXPECT_TRUE((static_cast<__int128>(t) - now) / 2 == own) << t << " " << now;
    }
  }
}
