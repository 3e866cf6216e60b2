// Two computers in one process over a real loopback connection: the
// initiator runs the synchroniser, the partner serves it with its listening
// and reading threads; both stores are in-memory fakes.
#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "NotificationSenders.h"
#include "Notifs.h"
#include "SocketConnector.h"
#include "SocketWriter.h"
#include "Synchronizer.h"
#include "SynchronizerContext.h"

namespace {

class Side {
 public:
  explicit Side(const std::string& name)
      : settings(new CSettings(TempHomeEnvironment::Home() + "/" + name + "-" + std::to_string(++s_count) + ".dat")),
        window(settings),
        store(new CFakeStore()) {
    context = new Sync::CSynchronizerContext(&window, settings, IMessageStorePtr(store.Get()));
    context->SetLog(&log);
  }
  ~Side() {
    if (listener) listener->StopThread(5000);
  }
  int Listen() {
    listener = new CListeningThread(0, ISynchronizerContextPtr(context.Get()));
    listener->StartThread();
    EXPECT_TRUE(WaitFor([&] { return listener->GetBoundPort() != 0; }, 5000));
    return listener->GetBoundPort();
  }

  static int s_count;
  CTestLog log;
  CSettingsPtr settings;
  CTestWindow window;
  CFakeStorePtr store;
  Sync::CSynchronizerContextPtr context;
  CListeningThreadPtr listener;
};
int Side::s_count = 0;

struct Pair {
  Side a{"a"}, b{"b"};
  CFakeFolderPtr fa, fb;
  CSynchroGroupPtr group;
  int port = 0;

  explicit Pair(int syncType) {
    fa = a.store->AddFolder("Contacts A", "", 8);
    fb = b.store->AddFolder("Contacts B", "", 8);
    port = b.Listen();
    group = MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {{fa->m_id, fb->m_id}}, syncType);
    a.settings->SetActiveSynchroGroup(group);
  }
  void Run() { CSynchronizer(ISynchronizerContextPtr(a.context.Get()), group, port).Proceed(); }
};

}  // namespace

TEST(SyncLoopback, MixedFirstSyncThenDeletionsBothWays) {
  Pair p(FirstSyncKeepBoth);
  CItemDescPtr a1 = p.fa->AddItem("a1", 100);
  p.fa->AddItem("a2", 100);
  CItemDescPtr b1 = p.fb->AddItem("b1", 100);
  p.Run();
  EXPECT_TRUE(p.a.log.Errors().empty()) << p.a.log.Errors()[0];
  std::vector<std::string> all{"a1", "a2", "b1"};
  EXPECT_EQ(all, p.fa->Subjects());
  EXPECT_EQ(all, p.fb->Subjects());
  EXPECT_EQ("body of b1", p.fa->Body(b1->GetId()));
  EXPECT_EQ("body of a1", p.fb->Body(a1->GetId()));
  // The partner took the partnership and the initiator learnt its name.
  ASSERT_TRUE(p.b.settings->GetActiveSynchroGroup());
  EXPECT_EQ(p.group->GetId(), p.b.settings->GetActiveSynchroGroup()->GetId());
  EXPECT_FALSE(p.group->GetPartnerComputerName().empty());
  EXPECT_EQ(std::set<std::string>{p.group->GetId()}, p.fa->m_partners);
  EXPECT_EQ(std::set<std::string>{p.group->GetId()}, p.fb->m_partners);
  // Progress: prepare, compare, remove, upload, download, finished; the
  // position never passes the range.
  std::vector<int> actions;
  for (auto& a : p.a.window.m_actions) actions.push_back(a.second);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 3, 5}), actions);
  ASSERT_FALSE(p.a.window.m_ranges.empty());
  for (int pos : p.a.window.m_positions) EXPECT_LE(pos, p.a.window.m_ranges.back());
  EXPECT_FALSE(p.a.context->GetSynchroIndicator()->IsRunning());
  EXPECT_FALSE(p.b.context->GetSynchroIndicator()->IsRunning());

  // Nothing changed: no item moves.
  p.a.log.Lines();
  p.Run();
  EXPECT_TRUE(p.a.log.Has("Uploading 0 items"));
  EXPECT_TRUE(p.a.log.Has("Downloading 0 items"));

  // Deleted on the partner: deleted here; deleted here: deleted there.
  p.fb->DeleteItemById(b1->GetId());
  p.fa->DeleteItemById(a1->GetId());
  p.Run();
  EXPECT_EQ((std::vector<std::string>{"a2"}), p.fa->Subjects());
  EXPECT_EQ((std::vector<std::string>{"a2"}), p.fb->Subjects());

  // A newer version here replaces the partner's.
  CItemDescPtr a2 = p.fa->GetItems()->GetItems()[0];
  p.fa->Touch(a2->GetId(), 500);
  p.Run();
  EXPECT_EQ(500, p.fb->GetItemDesc(a2->GetId())->GetSourceModificationTime());
}

TEST(SyncLoopback, FirstSyncKeepsOneSide) {
  for (int type : {FirstSyncKeepThis, FirstSyncKeepOther}) {
    Pair p(type);
    p.fa->AddItem("mine", 100);
    p.fb->AddItem("theirs", 100);
    p.Run();
    std::vector<std::string> expected{type == FirstSyncKeepThis ? "mine" : "theirs"};
    EXPECT_EQ(expected, p.fa->Subjects()) << type;
    EXPECT_EQ(expected, p.fb->Subjects()) << type;
    // Only the first synchronisation of the pair empties a folder.
    p.fa->AddItem("later here", 100);
    p.fb->AddItem("later there", 100);
    p.Run();
    EXPECT_EQ(3u, p.fa->Count()) << type;
    EXPECT_EQ(3u, p.fb->Count()) << type;
    EXPECT_EQ(1u, (type == FirstSyncKeepThis ? p.b : p.a).store->m_erased.size());
  }
}

TEST(SyncLoopback, RefusedPartnershipEndsQuietly) {
  Pair p(FirstSyncKeepBoth);
  p.b.window.m_accept = false;
  p.fa->AddItem("a1", 100);
  p.Run();
  EXPECT_TRUE(p.a.log.HasError("Remote peer refused to establish connection."));
  EXPECT_FALSE(p.b.log.Has("Received notification (CNotifSyncClose)"));
  EXPECT_EQ(0u, p.fb->Count());
  EXPECT_FALSE(p.a.context->GetSynchroIndicator()->IsRunning());
}

TEST(SyncLoopback, AbortSendsOneClosingMessageWithActionSix) {
  Pair p(FirstSyncKeepBoth);
  for (int i = 0; i < 3; ++i) p.fa->AddItem("a" + std::to_string(i), 100);
  Sync::CSynchronizerContext* context = p.a.context.Get();
  p.a.window.m_onAction = [context](int action) {
    if (action == ActionComparing) context->GetProgress()->GetAbortEvent().Set();
  };
  p.Run();
  EXPECT_TRUE(p.a.log.HasError("Catched Error::VmTerminateException!"));
  EXPECT_EQ(0u, p.fb->Count());
  ASSERT_TRUE(WaitFor([&] { return p.b.log.Has("Received notification (CNotifSyncClose)"); }, 3000));
  int closes = 0;
  for (const std::string& line : p.b.log.Lines()) closes += line == "Received notification (CNotifSyncClose)";
  EXPECT_EQ(1, closes);
  EXPECT_EQ(ActionAborted, p.b.window.m_hintActions.back());
  EXPECT_EQ(std::make_pair(std::string(), static_cast<int>(ActionAborted)), p.a.window.m_actions.back());
}

TEST(SyncLoopback, UnknownTreeModeStillCloses) {
  Pair p(FirstSyncKeepBoth);
  p.group->GetFolderAssocTrees()->GetActive()->SetWorkingMode(2);
  p.Run();
  EXPECT_TRUE(p.a.log.HasError("Failed to create tree validator - unknown tree working mode"));
  EXPECT_TRUE(WaitFor([&] { return p.b.log.Has("Received notification (CNotifSyncClose)"); }, 3000));
}

// The serving side on its own: requests that are not the partner's, a
// missing folder, an old protocol version, the echo and the close sequence.
TEST(PeerServer, ChecksSenderVersionAndReportsHandlerErrors) {
  Side b("server");
  int port = b.Listen();
  // No partnership yet: data requests are refused, configuration is served.
  CNotificationSender oneShot;
  Notifs::CNotifGetFolderContent content("ProfileB", "NOSUCHFOLDER");
  oneShot.Send(content, "127.0.0.1", port);
  auto* refused = dynamic_cast<Notifs::CNotifExceptionResponse*>(oneShot.GetResponse().Get());
  ASSERT_TRUE(refused);
  EXPECT_NE(std::string::npos, refused->GetText().find("is not the partner"));

  Notifs::CNotifEcho echo;
  oneShot.Send(echo, "127.0.0.1", port);
  auto* handshake = dynamic_cast<Notifs::CNotifHandshake*>(oneShot.GetResponse().Get());
  ASSERT_TRUE(handshake);
  EXPECT_EQ(Notifs::CNotifEcho().GetComputerName(), handshake->GetComputerName());

  Notifs::CNotifEnumProfiles profiles;
  oneShot.Send(profiles, "127.0.0.1", port);
  auto* list = dynamic_cast<Notifs::CNotifEnumProfilesResponse*>(oneShot.GetResponse().Get());
  ASSERT_TRUE(list);
  EXPECT_EQ("Work", list->GetDefaultProfile());

  // As the partner: a missing folder comes back as a server error.
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileB", "ProfileA", {}, 0);
  group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
  b.settings->SetActiveSynchroGroup(group);
  {
    CNotificationSenderSerial serial;
    Notifs::CNotifGetFolderContent missing("ProfileB", "NOSUCHFOLDER");
    try {
      serial.Proceed(missing, "127.0.0.1", port);
      FAIL() << "no error";
    } catch (Error::VmException& e) {
      EXPECT_EQ("Server error: Failed to find folder 'NOSUCHFOLDER'", e.GetText());
    }
    // The same connection serves the next request, whatever host it names.
    Notifs::CNotifEcho again;
    serial.Proceed(again, "unused.invalid", 1);
    EXPECT_TRUE(dynamic_cast<Notifs::CNotifHandshake*>(serial.GetReply().Get()));
  }
  EXPECT_TRUE(WaitFor([&] { return b.log.Has("Received notification (CNotifCloseSequence)"); }, 3000));

  // An old protocol version: no answer, the notice on the serving side.
  class COldVersion : public Net::INotif {
   public:
    long GetType() const override { return Notifs::CNotifSynchronizeTime::TypeId; }
    int GetConnectionMode() const override { return 0; }
    void Serialize(VmMemoryArchive& ar) const override {
      VmMemoryArchive body;
      Notifs::CNotifSynchronizeTime().Serialize(body);
      int32_t old = 0x107;
      memcpy(body.GetData() + 12, &old, 4);  // the version item's value
      ar.WriteRaw(body.GetData(), body.GetSize());
    }
    void Deserialize(VmMemoryArchive&) override {}
  };
  CNotificationSenderSerial serial;
  Net::CSocketScope connection(Net::CSocketConnector(5000).Proceed("127.0.0.1", port));
  Net::CSocketWriter(connection.Get()).WriteNotif(COldVersion());
  EXPECT_TRUE(WaitFor([&] { return b.window.Count("ShowErrorNotification 1") == 1; }, 3000));
  EXPECT_TRUE(b.log.HasError("Ignored notification 10 from 127.0.0.1 because of wrong protocol version 0x107. "
                             "Current protocol version: 0x108"));
}
