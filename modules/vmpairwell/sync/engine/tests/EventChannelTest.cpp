#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "EngineTestSupport.h"
#include "EventChannel.h"
#include "NotificationSenders.h"
#include "Notifs.h"
#include "SocketConnector.h"
#include "SocketWriter.h"
#include "SynchronizerContext.h"

namespace {

// One computer's engine host; only the parts a test starts run.
struct Computer {
  // port: where the computer listens; 0 any free port.
  explicit Computer(const std::string& name, int port = 0)
      : settings(NewSettings(name, port)), engine(settings, IMessageStorePtr(), &log), context(engine.Context()) {}
  static CSettingsPtr NewSettings(const std::string& name, int port) {
    CSettingsPtr settings(new CSettings(TempHomeEnvironment::Home() + "/ev-" + name + ".dat"));
    settings->SetListeningPort(port);
    return settings;
  }
  int Listen() {
    CListeningThreadPtr listener = engine.host.GetListeningThread();
    listener->StartThread();
    EXPECT_TRUE(WaitFor([&] { return listener->GetBoundPort() != 0; }, 5000));
    return listener->GetBoundPort();
  }
  CServiceHeartbeatSendersPtr Heartbeats() { return GetHeartbeatSendersService(context->GetServices()); }
  bool Online() { return engine.host.IsOnline(); }
  // Nothing reached the view: the channel told the engine nothing.
  bool Untold() { return engine.view.Calls().empty(); }

  CTestLog log;
  CSettingsPtr settings;
  CTestEngine engine;
  Sync::CSynchronizerContextPtr context;
};

// A free port below the range the system hands out by itself: a port picked
// by binding to 0 and let go can be taken by any outgoing connection on the
// machine before the test binds it again.
int QuietPort() {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low <= 2048) return 0;
  std::mt19937 pick(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = 1024 + static_cast<int>(pick() % static_cast<unsigned>(low - 1024));
    Net::CSocketScope probe(WSASocketA(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(probe.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return port;
  }
  return 0;
}

}  // namespace

TEST(EventChannel, RegistersReceivesHeartbeatsAndEndsTheSenderOnClose) {
  Computer server("server"), client("client");
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "B", "A", {}, 0);
  server.settings->SetActiveSynchroGroup(group);
  client.settings->SetActiveSynchroGroup(group->Clone());
  server.Heartbeats()->SetPeriodMs(100);
  int port = server.Listen();

  CThreadEventsReceiverPtr receiver(new CThreadEventsReceiver(ISynchronizerContextPtr(client.context.Get()), "127.0.0.1", port));
  // A long pause: once its connection is closed below, the receiver must not
  // register again (and so replace the second sender) before the test is done.
  receiver->SetPauseMs(600000);
  ASSERT_TRUE(receiver->Start());
  ASSERT_TRUE(WaitFor([&] { return client.Online(); }, 5000));
  // The registration answer and the heartbeats carry the partnership id,
  // which confirms the partnership; each check reaches the view.
  ASSERT_TRUE(WaitFor([&] { return client.engine.view.Count("OnStateChanged") >= 4; }, 5000));
  EXPECT_TRUE(client.engine.host.IsPartnershipEstablished());
  EXPECT_EQ(1u, server.Heartbeats()->GetCount());

  // A second registration from the same computer replaces the first sender.
  CThreadHeartbeatSenderPtr first = server.Heartbeats()->Find(Notifs::CNotifEcho().GetComputerName());
  ASSERT_TRUE(first);
  Net::CSocketScope second(Net::CSocketConnector(5000).Proceed("127.0.0.1", port));
  Net::CSocketWriter(second.Get()).WriteNotif(Notifs::CNotifRegisterEventReceiver());
  // The new sender is in place once the lookup finds one that is not the first.
  ASSERT_TRUE(WaitFor(
      [&] {
        CThreadHeartbeatSenderPtr current = server.Heartbeats()->Find(first->GetClientName());
        return current && current.Get() != first.Get();
      },
      5000));
  EXPECT_EQ(1u, server.Heartbeats()->GetCount());
  EXPECT_FALSE(first->IsRunning());
  // The replaced sender closed the first connection: the receiver notices.
  ASSERT_TRUE(WaitFor([&] { return !client.Online(); }, 5000));

  // The client going away ends its sender with the closing-signal line.
  second.Close();
  EXPECT_TRUE(WaitFor([&] { return server.log.Has("Received closing socket signal for client"); }, 5000));
  EXPECT_TRUE(receiver->Stop(5000));
  EXPECT_FALSE(receiver->IsRunning());
}

TEST(EventChannel, SilentPartnerIsDeclaredOfflineAfterEighteenSeconds) {
  Computer server("silent"), client("waiting");
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "B", "A", {}, 0);
  server.settings->SetActiveSynchroGroup(group);
  client.settings->SetActiveSynchroGroup(group->Clone());
  server.Heartbeats()->SetPeriodMs(600000);
  // The clock stands still, so the registration's stamp and the jump below
  // are exactly 30 seconds apart whatever the load.
  Platform::SetClock(Platform::Now());
  struct ClockReset {
    ~ClockReset() { Platform::ResetClock(); }
  } clockReset;
  int port = server.Listen();
  CThreadEventsReceiverPtr receiver(new CThreadEventsReceiver(ISynchronizerContextPtr(client.context.Get()), "127.0.0.1", port));
  receiver->SetPauseMs(100);
  receiver->Start();
  ASSERT_TRUE(WaitFor([&] { return client.Online(); }, 5000));
  // Only the registration's answer came, and it confirmed the partnership.
  ASSERT_TRUE(WaitFor([&] { return client.engine.host.IsPartnershipEstablished(); }, 5000));
  Platform::AdvanceClock(std::chrono::seconds(30));
  EXPECT_TRUE(WaitFor([&] { return client.log.Has("Heartbit timeout detected 30"); }, 5000));
  EXPECT_TRUE(WaitFor([&] { return !client.Online(); }, 5000));
  EXPECT_FALSE(client.engine.host.IsPartnershipEstablished());
  EXPECT_TRUE(receiver->Stop(5000));
}

TEST(EventChannel, StopDuringReconnectPauseEndsTheThread) {
  Computer client("lonely");
  // Nobody listens on this port.
  CThreadEventsReceiverPtr receiver(new CThreadEventsReceiver(ISynchronizerContextPtr(client.context.Get()), "127.0.0.1", 1));
  receiver->Start();
  ASSERT_TRUE(WaitFor([&] { return client.log.HasError("CThreadEventsReceiver::ConnectToServer"); }, 5000));
  EXPECT_TRUE(receiver->Stop(5000));
  EXPECT_TRUE(client.Untold());
}

// A partner that stays away is tried at every pause; the log tells that it
// is away once, and how often it was tried when it is back.
TEST(EventChannel, APartnerThatStaysAwayIsLoggedOnceAndCountedWhenItIsBack) {
  Computer client("patient");
  // A port that nobody listens on until the partner starts below.
  int port = QuietPort();
  ASSERT_NE(0, port);
  CThreadEventsReceiverPtr receiver(new CThreadEventsReceiver(ISynchronizerContextPtr(client.context.Get()), "127.0.0.1", port));
  receiver->SetPauseMs(10);
  ASSERT_TRUE(receiver->Start());
  auto count = [](const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  // Many attempts, one try and one failure in the log.
  Sleep(500);
  EXPECT_EQ(1, count(client.log.Infos(), "CThreadEventsReceiver::ConnectToServer"));
  EXPECT_EQ(1, count(client.log.Errors(), "CThreadEventsReceiver::ConnectToServer"));

  // The partner starts on that port.
  Computer server("returning", port);
  server.settings->SetActiveSynchroGroup(MakeGroup("127.0.0.1", "B", "A", {}, 0));
  ASSERT_EQ(port, server.Listen());
  ASSERT_TRUE(WaitFor([&] { return client.Online(); }, 5000));
  std::vector<std::string> errors = client.log.Errors();
  ASSERT_EQ(2u, errors.size());
  EXPECT_EQ(0u, errors[1].find(errors[0] + " (repeated ")) << errors[1];
  EXPECT_EQ(1, count(client.log.Infos(), "CThreadEventsReceiver::ConnectToServer"));
  EXPECT_TRUE(receiver->Stop(5000));
}

// A channel replaced by another is asked to stop without being waited for;
// an answer that reaches it afterwards must not tell the engine anything.
TEST(EventChannel, AChannelAskedToStopWhileRegisteringTellsTheEngineNothing) {
  Computer client("retired");
  // A partner that takes the connection and answers only when the test says.
  Net::CSocketScope listener(WSASocketA(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  ASSERT_EQ(0, listen(listener.Get(), 4));
  socklen_t len = sizeof(a);
  getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len);

  CThreadEventsReceiverPtr receiver(
      new CThreadEventsReceiver(ISynchronizerContextPtr(client.context.Get()), "127.0.0.1", ntohs(a.sin_port)));
  receiver->SetPauseMs(100);
  ASSERT_TRUE(receiver->Start());
  Net::CSocketScope partner(WSAAccept(listener.Get(), nullptr, nullptr));
  receiver->RequestStop();  // returns at once: the receiver still waits for its answer
  EXPECT_TRUE(receiver->IsRunning());
  Net::CSocketWriter(partner.Get()).WriteNotif(Notifs::CNotifHandshake());
  EXPECT_TRUE(receiver->Stop(5000));
  EXPECT_TRUE(client.Untold());
  EXPECT_FALSE(client.Online());
}

// A partner that takes another computer refuses this one's channel at every
// try: the engine hears it each time, both logs say it once, and nothing is
// read as an unknown message. Once it takes this computer again the channel
// comes up and both logs sum the refusals up.
TEST(EventChannel, ARefusingPartnerIsToldAtEveryTryAndLoggedOnce) {
  Computer server("taken"), client("left");
  server.settings->SetActiveSynchroGroup(MakeGroup("127.0.0.9", "B", "C", {}, 0));
  client.settings->SetActiveSynchroGroup(MakeGroup("127.0.0.1", "A", "B", {}, 0));
  // Synchronised before: the partner has moved on, nothing is proposed.
  client.settings->SetLastSyncTime(1765000000);
  int port = server.Listen();
  CThreadEventsReceiverPtr receiver(new CThreadEventsReceiver(ISynchronizerContextPtr(client.context.Get()), "127.0.0.1", port));
  receiver->SetPauseMs(20);
  ASSERT_TRUE(receiver->Start());
  using Standing = Sync::CSyncEngineHost::PartnerStanding;
  ASSERT_TRUE(WaitFor([&] { return client.engine.host.GetPartnerStanding() == Standing::NotPartner; }, 5000));
  Sleep(400);  // many more tries
  auto count = [](const std::vector<std::string>& lines, const std::string& part) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(1, count(client.log.Errors(), "127.0.0.1 refused this computer as its partner: Request "
                                          "CNotifRegisterEventReceiver refused: address 127.0.0.1"));
  EXPECT_EQ(1, count(server.log.Errors(), "CNotifRegisterEventReceiver refused: address 127.0.0.1"));
  EXPECT_EQ(0, count(client.log.Lines(), "Failed to instantiate"));
  EXPECT_FALSE(client.Online());
  EXPECT_EQ(0u, server.Heartbeats()->GetCount());

  server.settings->SetActiveSynchroGroup(MakeGroup("127.0.0.1", "B", "A", {}, 0));
  ASSERT_TRUE(WaitFor([&] { return client.Online(); }, 15000));
  EXPECT_EQ(Standing::Partner, client.engine.host.GetPartnerStanding());
  EXPECT_EQ(1, count(client.log.Errors(), "refused this computer as its partner: Request CNotifRegisterEventReceiver "
                                          "refused: address 127.0.0.1 is not an address of the partner of the active "
                                          "partnership. (repeated "));
  EXPECT_EQ(1, count(server.log.Errors(), "(repeated "));
  EXPECT_TRUE(receiver->Stop(5000));
}
