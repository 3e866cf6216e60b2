// The engine host without a window: the object the main window watches,
// driven the way the window drives it. A click's request runs a
// synchronisation through the host's own synchroniser thread to a partner
// host and back; start, commands and stop keep the settings and the event
// channel in step; a partner's proposal needs someone to say yes; and no
// report reaches a host or a view that has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "EngineTestSupport.h"
#include "Notifs.h"

namespace {

CSettingsPtr NewSettings(const std::string& name, int port) {
  static int count = 0;
  CSettingsPtr settings(
      new CSettings(TempHomeEnvironment::Home() + "/host-" + name + "-" + std::to_string(++count) + ".dat"));
  settings->SetListeningPort(port);
  return settings;
}

int LinesWith(const CTestLog& log, const std::string& part) {
  int n = 0;
  for (const std::string& line : log.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

// Stands for a window that is hidden, or for no window at all.
class CSilentView : public Sync::ISyncEngineObserver {};

}  // namespace

// This computer (A) asks for a run as the Sync button does; the partner (B)
// is another host whose listener serves it. B's user allows the new
// partnership; both stores end equal; A's view hears the run start, its
// progress and its end.
TEST(SyncEngineHost, ARequestedRunReachesThePartnersStoreAndReportsBack) {
  CTestLog logB;
  CFakeStorePtr storeB(new CFakeStore());
  CTestEngine b(NewSettings("b", 0), IMessageStorePtr(storeB.Get()), &logB);
  CListeningThreadPtr listener = b.host.GetListeningThread();
  ASSERT_TRUE(listener->StartThread());
  ASSERT_TRUE(WaitFor([&] { return listener->GetBoundPort() != 0; }, 5000));

  CTestLog logA;
  CFakeStorePtr storeA(new CFakeStore());
  CTestEngine a(NewSettings("a", listener->GetBoundPort()), IMessageStorePtr(storeA.Get()), &logA);
  CFakeFolderPtr fa = storeA->AddFolder("Contacts A", "", 8);
  CFakeFolderPtr fb = storeB->AddFolder("Contacts B", "", 8);
  fa->AddItem("Ann", 100);
  fb->AddItem("Bob", 100);
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {{fa->m_id, fb->m_id}}, FirstSyncKeepBoth);
  a.host.GetSettings()->SetActiveSynchroGroup(group);

  // Only the synchroniser thread runs on A; the partner's heartbeat would
  // have said it is online.
  Sync::CSynchronizerThreadPtr thread = a.host.GetSynchronizerThread();
  ASSERT_TRUE(thread->Start());
  thread->Resume();
  a.host.SetOnlineState(true);
  a.host.RequestSynchro();

  ASSERT_TRUE(WaitFor([&] { return a.view.Count("OnSynchroStateChanged") == 2 && !a.host.IsRunning(); }, 10000));
  EXPECT_TRUE(logA.Errors().empty()) << logA.Errors()[0];
  EXPECT_EQ((std::vector<std::string>{"Ann", "Bob"}), fa->Subjects());
  EXPECT_EQ((std::vector<std::string>{"Ann", "Bob"}), fb->Subjects());
  // B's user was asked about the new partnership, which B now keeps.
  EXPECT_EQ(1, b.view.Count("ConfirmPartnership 127.0.0.1"));
  ASSERT_TRUE(b.host.GetSettings()->GetActiveSynchroGroup());
  EXPECT_EQ(group->GetId(), b.host.GetSettings()->GetActiveSynchroGroup()->GetId());
  // A's view saw the actions in order, ending with Finished, and the time of
  // the run is the last synchronisation's.
  ASSERT_FALSE(a.view.m_actions.empty());
  EXPECT_EQ(ActionPreparing, a.view.m_actions.front().second);
  EXPECT_EQ(ActionFinished, a.view.m_actions.back().second);
  EXPECT_GT(a.host.GetLastSyncTime(), 0);
  EXPECT_TRUE(thread->Stop(5000));
}

// A run that fails on the partner's side (its store refuses an item) ends as
// a failure on both computers, each with its reason, and moves neither
// computer's last synchronisation time.
TEST(SyncEngineHost, ARunThatFailsIsAFailureOnBothSides) {
  CTestLog logB;
  CFakeStorePtr storeB(new CFakeStore());
  CTestEngine b(NewSettings("b", 0), IMessageStorePtr(storeB.Get()), &logB);
  CListeningThreadPtr listener = b.host.GetListeningThread();
  ASSERT_TRUE(listener->StartThread());
  ASSERT_TRUE(WaitFor([&] { return listener->GetBoundPort() != 0; }, 5000));

  CTestLog logA;
  CFakeStorePtr storeA(new CFakeStore());
  CTestEngine a(NewSettings("a", listener->GetBoundPort()), IMessageStorePtr(storeA.Get()), &logA);
  CFakeFolderPtr fa = storeA->AddFolder("Contacts A", "", 8);
  CFakeFolderPtr fb = storeB->AddFolder("Contacts B", "", 8);
  fa->AddItem("Ann", 100);
  fb->m_failingSaves = 5;
  a.host.GetSettings()->SetActiveSynchroGroup(
      MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {{fa->m_id, fb->m_id}}, FirstSyncKeepBoth));

  Sync::CSynchronizerThreadPtr thread = a.host.GetSynchronizerThread();
  ASSERT_TRUE(thread->Start());
  thread->Resume();
  a.host.SetOnlineState(true);
  a.host.RequestSynchro();
  auto outcomeA = [&] { return a.host.GetContext()->GetSynchroIndicator()->GetOutcome(); };
  auto outcomeB = [&] { return b.host.GetContext()->GetSynchroIndicator()->GetOutcome(); };
  ASSERT_TRUE(WaitFor([&] { return outcomeA().sequence > 0 && outcomeB().sequence > 0; }, 10000));
  EXPECT_FALSE(outcomeB().ok);
  EXPECT_TRUE(outcomeB().servingSide);
  EXPECT_NE(std::string::npos, outcomeB().reason.find("Failed to save changes")) << outcomeB().reason;
  EXPECT_EQ(0, b.host.GetLastSyncTime());
  EXPECT_FALSE(outcomeA().ok);
  EXPECT_FALSE(outcomeA().servingSide);
  EXPECT_NE(std::string::npos, outcomeA().reason.find("Failed to save changes")) << outcomeA().reason;
  EXPECT_EQ(0, a.host.GetLastSyncTime());
  EXPECT_TRUE(thread->Stop(5000));
}

// Start and stop as the window's creation and destruction run them, and the
// commands in between: the event channel follows the active partnership,
// the settings are saved, nothing restarts once stopped.
TEST(SyncEngineHost, StartCommandsAndStopKeepSettingsAndChannelInStep) {
  CTestLog log;
  CSettingsPtr settings = NewSettings("life", 0);
  CTestEngine engine(settings, IMessageStorePtr(), &log);
  Sync::CSyncEngineHost& host = engine.host;

  EXPECT_FALSE(host.Start());  // no partnership yet
  EXPECT_FALSE(host.Start());  // once only
  EXPECT_FALSE(host.GetEventsReceiver());

  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {}, 0);
  host.SetPartnership(group);
  CThreadEventsReceiverPtr first = host.GetEventsReceiver();
  ASSERT_TRUE(first);
  EXPECT_EQ(1u, CRegOptionsManager().GetOption(CRegOptionsManager::kAlreadyConfigured));
  CSettingsPtr saved(new CSettings(settings->GetFilePath()));
  saved->Load();
  ASSERT_TRUE(saved->GetActiveSynchroGroup());
  EXPECT_EQ(group->GetId(), saved->GetActiveSynchroGroup()->GetId());

  // A recent partner out of range changes nothing; a channel restart
  // replaces the channel and the old one is asked to stop.
  EXPECT_FALSE(host.SwitchToRecent(7));
  host.RestartEventsReceiver();
  EXPECT_NE(first.Get(), host.GetEventsReceiver().Get());
  EXPECT_TRUE(WaitFor([&] { return !first->IsRunning(); }, 10000));

  host.SetAutoSync(true);
  EXPECT_TRUE(settings->GetAutoSync());

  host.Stop();
  EXPECT_TRUE(host.IsStopped());
  EXPECT_FALSE(host.GetEventsReceiver()->IsRunning());
  host.RestartEventsReceiver();
  EXPECT_FALSE(host.GetEventsReceiver()->IsRunning());
  EXPECT_FALSE(host.Start());
  CSettingsPtr reread(new CSettings(settings->GetFilePath()));
  reread->Load();
  EXPECT_TRUE(reread->GetAutoSync());
}

// A finished edit of the pairs is the user's latest choice, saved with its
// time, and goes to the partner at once: a run is asked for, which waits
// for the partner (offline here) and tells the view that it does not answer.
TEST(SyncEngineHost, AFinishedEditIsSavedAsTheLatestChoiceAndAsksForARun) {
  CTestLog log;
  CSettingsPtr settings = NewSettings("edit", 0);
  CTestEngine engine(settings, IMessageStorePtr(), &log);
  Sync::CSyncEngineHost& host = engine.host;
  host.SetPartnership(MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {}, 0));
  ASSERT_EQ(0, settings->GetActiveSynchroGroup()->GetChoiceTime());
  Sync::CSynchronizerThreadPtr thread = host.GetSynchronizerThread();
  thread->SetOfflineWaits(0);
  ASSERT_TRUE(thread->Start());
  thread->Resume();

  CSynchroGroupPtr edited = settings->GetActiveSynchroGroup()->Clone();
  host.EditPartnership(edited);
  EXPECT_EQ(edited.Get(), settings->GetActiveSynchroGroup().Get());
  EXPECT_NE(0, edited->GetChoiceTime());
  CSettingsPtr saved(new CSettings(settings->GetFilePath()));
  saved->Load();
  ASSERT_TRUE(saved->GetActiveSynchroGroup());
  EXPECT_EQ(edited->GetChoiceTime(), saved->GetActiveSynchroGroup()->GetChoiceTime());
  EXPECT_TRUE(WaitFor([&] { return engine.view.Count("OnErrorNotification 2") == 1; }, 5000));
  EXPECT_TRUE(thread->Stop(5000));
}

// A proposal that creates a partnership is the user's to allow: with nobody
// to ask (a hidden window) it is refused and the log says why; a No keeps
// the settings as they were; a Yes makes it the active one and the view
// hears of the new partner.
TEST(SyncEngineHost, AProposalNeedsSomeoneToSayYes) {
  CTestLog log;
  CSettingsPtr settings = NewSettings("ask", 0);
  Sync::SSyncEngineOptions options;
  options.log = &log;
  Sync::CSyncEngineHost host(settings, IMessageStorePtr(new CFakeStore()), options);
  CSilentView hidden;
  host.AddObserver(&hidden);

  auto proposal = [] { return MakeGroup("PC-C", "ProfileB", "ProfileA", {}, 0); };
  EXPECT_FALSE(host.AcceptSynchroGroup(proposal(), "10.0.0.7", true));
  EXPECT_TRUE(log.HasError("refused: nobody is there to confirm it"));
  EXPECT_FALSE(settings->GetActiveSynchroGroup());

  CTestView user;
  host.AddObserver(&user);
  user.m_accept = false;
  EXPECT_FALSE(host.AcceptSynchroGroup(proposal(), "10.0.0.7", true));
  EXPECT_FALSE(settings->GetActiveSynchroGroup());
  user.m_accept = true;
  EXPECT_TRUE(host.AcceptSynchroGroup(proposal(), "10.0.0.7", true));
  EXPECT_EQ(2, user.Count("ConfirmPartnership 10.0.0.7"));
  ASSERT_TRUE(settings->GetActiveSynchroGroup());
  EXPECT_EQ(1, user.Count("OnConnecting"));
  EXPECT_EQ(1, user.Count("OnStateChanged"));
  host.RemoveObserver(&user);
  host.RemoveObserver(&hidden);
}

// A partnership made here that the partner refuses (its event channel is
// refused at every try) is proposed to the partner once; the partner's user
// answers. A yes makes the next confirmation start exactly one first run; a
// no is shown and not asked again.
TEST(SyncEngineHost, ANewPartnershipIsProposedOnceAndTheYesStartsTheFirstRun) {
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    CTestLog logB;
    CFakeStorePtr storeB(new CFakeStore());
    CTestEngine b(NewSettings("asked", 0), IMessageStorePtr(storeB.Get()), &logB);
    b.view.m_accept = yes;
    CListeningThreadPtr listener = b.host.GetListeningThread();
    ASSERT_TRUE(listener->StartThread());
    ASSERT_TRUE(WaitFor([&] { return listener->GetBoundPort() != 0; }, 5000));

    CTestLog logA;
    CFakeStorePtr storeA(new CFakeStore());
    CTestEngine a(NewSettings("asking", listener->GetBoundPort()), IMessageStorePtr(storeA.Get()), &logA);
    CFakeFolderPtr fa = storeA->AddFolder("Notes A", "", 0x20);
    CFakeFolderPtr fb = storeB->AddFolder("Notes B", "", 0x20);
    fa->AddItem("Milk", 100);
    CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {{fa->m_id, fb->m_id}}, FirstSyncKeepBoth);
    a.host.GetSettings()->SetActiveSynchroGroup(group);
    Sync::CSynchronizerThreadPtr thread = a.host.GetSynchronizerThread();
    ASSERT_TRUE(thread->Start());
    thread->Resume();

    using Standing = Sync::CSyncEngineHost::PartnerStanding;
    for (int i = 0; i < 3; ++i) a.host.OnPartnerRefusal("Request CNotifRegisterEventReceiver refused");
    ASSERT_TRUE(WaitFor([&] { return a.host.GetPartnerStanding() != Standing::Asking; }, 10000));
    EXPECT_EQ(yes ? Standing::Partner : Standing::Declined, a.host.GetPartnerStanding());
    a.host.OnPartnerRefusal("Request CNotifRegisterEventReceiver refused");
    EXPECT_EQ(1, b.view.Count("ConfirmPartnership 127.0.0.1")) << "asked more than once";
    EXPECT_EQ(yes, b.host.GetSettings()->GetActiveSynchroGroup().Get() != nullptr);

    // The channel comes up and the heartbeats confirm the partnership.
    a.host.SetOnlineState(true);
    for (int i = 0; i < 3; ++i) a.host.SetPartnershipState(true);
    Sleep(300);
    ASSERT_TRUE(WaitFor([&] { return !a.host.IsRunning(); }, 10000));
    EXPECT_EQ(yes ? 1 : 0, LinesWith(logA, "Initiating synchronization"));
    if (yes) {
      EXPECT_EQ((std::vector<std::string>{"Milk"}), fb->Subjects());
    }
    EXPECT_TRUE(thread->Stop(5000));
  }
}

// Threads left to run out after a stop may still report: once the host is
// gone their reports go nowhere. A view that is being removed is not left
// with a call under way.
TEST(SyncEngineHost, NoReportReachesAHostOrAViewThatHasGone) {
  Sync::CSynchronizerContextPtr orphan;
  {
    CTestEngine engine(NewSettings("gone", 0), IMessageStorePtr());
    orphan = engine.Context();
  }
  orphan->GetUI()->SetOnline(true);
  orphan->GetUI()->ReportError(ISynchronizerUI::ErrorIncompatibleProtocol);
  orphan->GetProgress()->SetPos(3);
  EXPECT_FALSE(orphan->GetUI()->ConfirmPartnership(new Notifs::CNotifSyncSetup(), "10.0.0.2", true));
  EXPECT_FALSE(orphan->GetOnlineIndicator()->IsOnline());

  class CBlockingView : public Sync::ISyncEngineObserver {
   public:
    void OnStateChanged() override {
      entered.set_value();
      release.get_future().wait();
    }
    std::promise<void> entered, release;
  } view;
  Sync::CSyncEngineHost host(NewSettings("blocked", 0), IMessageStorePtr(new CFakeStore()));
  host.AddObserver(&view);
  std::thread reporter([&] { host.SetPartnershipState(true); });
  view.entered.get_future().wait();
  auto removed = std::async(std::launch::async, [&] { host.RemoveObserver(&view); });
  EXPECT_EQ(std::future_status::timeout, removed.wait_for(std::chrono::milliseconds(100)));
  view.release.set_value();
  removed.get();
  reporter.join();
  host.SetPartnershipState(false);  // reaches nobody
}
