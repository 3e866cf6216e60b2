// Two computers in one process over a real loopback connection: the
// initiator runs the synchroniser, the partner serves it with its listening
// and reading threads; both stores are in-memory fakes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <iterator>
#include <memory>
#include <thread>

#include "EngineTestSupport.h"
#include "EventChannel.h"
#include "NotificationSenders.h"
#include "FrameLimits.h"
#include "ReadingThreadT.h"
#include "SocketReader.h"
#include "Notifs.h"
#include "SocketConnector.h"
#include "SocketWriter.h"
#include "Synchronizer.h"
#include "SynchronizerContext.h"

namespace {

// One computer: the engine host the program runs, over an in-memory store,
// with its own listener so that a test can put another in its place.
class Side {
 public:
  explicit Side(const std::string& name)
      : settings(new CSettings(TempHomeEnvironment::Home() + "/" + name + "-" + std::to_string(++s_count) + ".dat")),
        store(new CFakeStore()),
        engine(settings, IMessageStorePtr(store.Get()), &log),
        view(engine.view),
        context(engine.Context()) {}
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
  CFakeStorePtr store;
  CTestEngine engine;
  CTestView& view;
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
  for (auto& a : p.a.view.m_actions) actions.push_back(a.second);
  EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 3, 5}), actions);
  ASSERT_FALSE(p.a.view.m_ranges.empty());
  for (int pos : p.a.view.m_positions) EXPECT_LE(pos, p.a.view.m_ranges.back());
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

// Uploads travel on several connections at once; every item arrives, and
// each answer reaches the item it belongs to. A partner that takes only one
// connection of this address refuses the extra ones: the run goes on over
// its own connection, with nothing reported as failed.
TEST(SyncLoopback, UploadsInFlightOnSeveralConnectionsAllArrive) {
  class COneConnectionListener : public CListeningThread {
   public:
    using CListeningThread::CListeningThread;

   protected:
    int GetMaxConnectionsPerAddress() override { return 1; }
    bool IsPreferredPeer(const std::string&) override { return false; }
  };
  for (bool oneConnection : {false, true}) {
    Pair p(FirstSyncKeepBoth);
    if (oneConnection) {
      p.b.listener->StopThread(5000);
      p.b.listener = new COneConnectionListener(0, ISynchronizerContextPtr(p.b.context.Get()));
      p.b.listener->StartThread();
      ASSERT_TRUE(WaitFor([&] { return p.b.listener->GetBoundPort() != 0; }, 5000));
      p.port = p.b.listener->GetBoundPort();
    }
    std::vector<std::string> subjects;
    for (int i = 0; i < 9; ++i) {
      subjects.push_back("item " + std::to_string(i));
      p.fa->AddItem(subjects.back(), 100 + i);
    }
    p.Run();
    EXPECT_TRUE(p.a.log.Errors().empty()) << oneConnection << " " << p.a.log.Errors()[0];
    EXPECT_EQ(subjects, p.fb->Subjects()) << oneConnection;
    EXPECT_EQ(oneConnection, p.b.log.HasError("Refused connection"));
    for (const CItemDescPtr& item : p.fa->GetItems()->GetItems()) {
      EXPECT_EQ("body of " + item->GetSubject(), p.fb->Body(item->GetId()));
      // Stored there and heard of here: no longer a mere offer.
      EXPECT_FALSE(item->GetActivities()->HasOfferedTo(p.group->GetPartnerComputerName())) << item->GetSubject();
      EXPECT_TRUE(item->GetActivities()->HasExchangedWith(p.group->GetPartnerComputerName())) << item->GetSubject();
    }
  }
}

// Downloads are asked for several ahead on the run's connection: each
// answer is stored as the item it belongs to, a failed save skips only its
// own item, and the next run fetches that one.
TEST(SyncLoopback, DownloadsAskedAheadEachStoreTheirOwnItem) {
  Pair p(FirstSyncKeepBoth);
  std::vector<std::string> subjects;
  for (int i = 0; i < 11; ++i) {
    subjects.push_back("item " + std::to_string(i));
    p.fb->AddItem(subjects.back(), 100 + i);
  }
  p.fa->m_failingSaves = 1;
  p.Run();
  EXPECT_EQ(1u, p.a.log.Errors().size());
  EXPECT_EQ(10u, p.fa->Count());
  for (const CItemDescPtr& item : p.fa->GetItems()->GetItems())
    EXPECT_EQ("body of " + item->GetSubject(), p.fa->Body(item->GetId()));
  p.Run();
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, p.fa->Subjects());
  EXPECT_EQ(subjects, p.fb->Subjects());
}

// A download whose save fails is fetched again at the next run, whichever
// computer starts it; it is never taken for a deletion on this computer.
TEST(SyncLoopback, FailedDownloadIsRetriedNeverDeletedAtTheSource) {
  Pair p(FirstSyncKeepBoth);
  CItemDescPtr x = p.fb->AddItem("only on B", 100);
  p.fa->m_failingSaves = 1;
  p.Run();
  EXPECT_TRUE(p.a.log.HasError("Failed to save changes on MAPI item (injected)"));
  EXPECT_EQ(0u, p.fa->Count());
  EXPECT_EQ(1u, p.fb->Count());

  // The partner starts the next run: its item was only offered, so it is
  // sent, not deleted there.
  CSynchroGroupPtr fromB = MakeGroup("127.0.0.1", "ProfileB", "ProfileA", {{p.fb->m_id, p.fa->m_id}}, FirstSyncKeepBoth);
  fromB->SetId(p.group->GetId());  // the same partnership, seen from B
  fromB->SetPartnerComputerName(p.group->GetPartnerComputerName());
  p.b.settings->SetActiveSynchroGroup(fromB);
  int portA = p.a.Listen();
  CSynchronizer(ISynchronizerContextPtr(p.b.context.Get()), fromB, portA).Proceed();
  EXPECT_EQ((std::vector<std::string>{"only on B"}), p.fb->Subjects());
  EXPECT_EQ((std::vector<std::string>{"only on B"}), p.fa->Subjects());
  EXPECT_EQ("body of only on B", p.fa->Body(x->GetId()));
}

TEST(SyncLoopback, FailedDownloadIsFetchedAgainByTheSameInitiator) {
  Pair p(FirstSyncKeepBoth);
  CItemDescPtr x = p.fb->AddItem("only on B", 100);
  p.fa->m_failingSaves = 1;
  p.Run();
  p.Run();
  EXPECT_EQ((std::vector<std::string>{"only on B"}), p.fb->Subjects());
  EXPECT_EQ((std::vector<std::string>{"only on B"}), p.fa->Subjects());
  // And a real deletion here still reaches the partner.
  p.fa->DeleteItemById(x->GetId());
  p.Run();
  EXPECT_EQ(0u, p.fb->Count());
  EXPECT_EQ(0u, p.fa->Count());
}

// The partner stored an upload but its answer never came (the sender was
// killed before it recorded the transfer): the item was recorded as offered
// before it was sent, so deleting it here still removes the partner's copy
// instead of fetching it back.
TEST(SyncLoopback, UploadWhoseAnswerWasLostStillCarriesADeletion) {
  Pair p(FirstSyncKeepBoth);
  CItemDescPtr x = p.fa->AddItem("made on A", 100);
  p.fb->m_savesFailingAfterWrite = 1;
  p.Run();
  EXPECT_EQ(1u, p.fb->Count());
  EXPECT_TRUE(x->GetActivities()->HasOfferedTo(p.group->GetPartnerComputerName()));
  p.fa->DeleteItemById(x->GetId());
  p.Run();
  EXPECT_EQ(0u, p.fa->Count());
  EXPECT_EQ(0u, p.fb->Count());
}

// A pair whose folder here has no entry id yet is skipped with an error;
// the top folder is never synchronised in its place.
TEST(SyncLoopback, PairWithoutLocalFolderIsSkipped) {
  Pair p(FirstSyncKeepBoth);
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {{"", p.fb->m_id}}, FirstSyncKeepBoth);
  p.group = group;
  p.a.settings->SetActiveSynchroGroup(group);
  p.a.store->Root()->AddItem("in the top folder", 100);
  p.fb->AddItem("in B's folder", 100);
  p.Run();
  EXPECT_TRUE(p.a.log.HasError("has no folder on this computer yet. Pair skipped."));
  EXPECT_EQ((std::vector<std::string>{"in the top folder"}), p.a.store->Root()->Subjects());
  EXPECT_EQ((std::vector<std::string>{"in B's folder"}), p.fb->Subjects());
}

namespace {

// The active tree's selected pairs, by this computer's folder.
std::set<std::string> SelectedFolders(const CSynchroGroupPtr& group) {
  std::set<std::string> ids;
  std::function<void(const CFolderAssocDescNode&)> walk = [&](const CFolderAssocDescNode& node) {
    for (const CFolderAssocDescNodePtr& c : node.Children()) {
      if (c->GetValue().GetState() == AssocSelected) ids.insert(c->GetValue().GetLocalFolder()->GetEntryId());
      walk(*c);
    }
  };
  if (group) walk(*group->GetFolderAssocTrees()->GetActive());
  return ids;
}

}  // namespace

// The user takes a pair out on A; B starts the next synchronisation with its
// older tree. A's choice stays on both computers and nothing moves in the
// removed pair; ticked again on A, the pair comes back with its items.
TEST(SyncLoopback, FolderPairRemovedOnOneSideStaysRemovedWhenThePartnerStartsTheNextRun) {
  Pair p(FirstSyncKeepBoth);
  CFakeFolderPtr notesA = p.a.store->AddFolder("Notes A", "", 0x20);
  CFakeFolderPtr notesB = p.b.store->AddFolder("Notes B", "", 0x20);
  p.group = MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {{p.fa->m_id, p.fb->m_id}, {notesA->m_id, notesB->m_id}},
                      FirstSyncKeepBoth);
  p.a.settings->SetActiveSynchroGroup(p.group);
  p.Run();
  CSynchroGroupPtr groupB = p.b.settings->GetActiveSynchroGroup();
  ASSERT_TRUE(groupB);
  EXPECT_EQ((std::set<std::string>{p.fb->m_id, notesB->m_id}), SelectedFolders(groupB));
  // B reaches A under the address A listens on.
  groupB->SetName("127.0.0.1");
  const int portA = p.a.Listen();
  auto runFromB = [&] {
    CSynchronizer(ISynchronizerContextPtr(p.b.context.Get()), p.b.settings->GetActiveSynchroGroup(), portA).Proceed();
  };

  // The finished edit on A: Notes taken out. This computer is not asked to
  // synchronise (as when the partner was offline at that moment).
  CSynchroGroupPtr edited = p.a.settings->GetActiveSynchroGroup()->Clone();
  CFolderAssocDescTreePtr tree = edited->GetFolderAssocTrees()->GetActive();
  CFolderAssocDescNodePtr notesPair = tree->Children()[1];
  ASSERT_EQ(notesA->m_id, notesPair->GetValue().GetLocalFolder()->GetEntryId());
  CFolderAssocDescNodePtr contactsPair = tree->Children()[0];
  tree->RemoveChildren();
  tree->AddChild(contactsPair);
  ASSERT_TRUE(p.a.settings->ApplyEditedGroup(edited, 1700000000));

  notesB->AddItem("note made on B", 100);
  runFromB();
  EXPECT_TRUE(p.b.log.Errors().empty()) << p.b.log.Errors()[0];
  EXPECT_EQ(std::set<std::string>{p.fa->m_id}, SelectedFolders(p.a.settings->GetActiveSynchroGroup()));
  EXPECT_EQ(std::set<std::string>{p.fb->m_id}, SelectedFolders(p.b.settings->GetActiveSynchroGroup()));
  EXPECT_EQ(0u, notesA->Count());
  // B holds the choice now: A no longer keeps it pending, in memory and on disk.
  EXPECT_EQ(0, p.a.settings->GetActiveSynchroGroup()->GetChoiceTime());
  CSettingsPtr savedA(new CSettings(p.a.settings->GetFilePath()));
  savedA->Load();
  ASSERT_TRUE(savedA->GetActiveSynchroGroup());
  EXPECT_EQ(0, savedA->GetActiveSynchroGroup()->GetChoiceTime());
  EXPECT_EQ(std::set<std::string>{p.fa->m_id}, SelectedFolders(savedA->GetActiveSynchroGroup()));
  // A later run from either side keeps it so.
  runFromB();
  p.group = p.a.settings->GetActiveSynchroGroup();
  p.Run();
  EXPECT_EQ(std::set<std::string>{p.fb->m_id}, SelectedFolders(p.b.settings->GetActiveSynchroGroup()));
  EXPECT_EQ(0u, notesA->Count());

  // Ticked again on A: the pair comes back, with B's note.
  CSynchroGroupPtr again = p.a.settings->GetActiveSynchroGroup()->Clone();
  again->GetFolderAssocTrees()->GetActive()->AddChild(
      CFolderAssocDescNodePtr(new CFolderAssocDescNode(notesPair->GetValue())));
  ASSERT_TRUE(p.a.settings->ApplyEditedGroup(again, 1700000100));
  runFromB();
  EXPECT_EQ((std::set<std::string>{p.fa->m_id, notesA->m_id}), SelectedFolders(p.a.settings->GetActiveSynchroGroup()));
  EXPECT_EQ((std::set<std::string>{p.fb->m_id, notesB->m_id}), SelectedFolders(p.b.settings->GetActiveSynchroGroup()));
  EXPECT_EQ(std::vector<std::string>{"note made on B"}, notesA->Subjects());
}

// The user finishes an edit on A while A's run is exchanging trees: the run
// does not store its tree over the new choice, which stays pending for the
// next run.
TEST(SyncLoopback, EditFinishedDuringARunIsNotOverwrittenByThatRun) {
  Pair p(FirstSyncKeepBoth);
  CFakeFolderPtr notesA = p.a.store->AddFolder("Notes A", "", 0x20);
  CFakeFolderPtr notesB = p.b.store->AddFolder("Notes B", "", 0x20);
  p.group = MakeGroup("127.0.0.1", "ProfileA", "ProfileB", {{p.fa->m_id, p.fb->m_id}, {notesA->m_id, notesB->m_id}},
                      FirstSyncKeepBoth);
  p.a.settings->SetActiveSynchroGroup(p.group);
  // B stores the tree A sent while A waits for B's answer: the moment the
  // user presses Finish on A.
  CSynchroGroupPtr edited = p.group->Clone();
  CFolderAssocDescTreePtr tree = edited->GetFolderAssocTrees()->GetActive();
  CFolderAssocDescNodePtr contacts = tree->Children()[0];
  tree->RemoveChildren();
  tree->AddChild(contacts);
  bool applied = false;
  p.b.view.m_onFolderListChanged = [&] {
    if (applied) return;
    applied = true;
    p.a.settings->ApplyEditedGroup(edited, 1700000200);
  };
  p.Run();
  ASSERT_TRUE(applied);
  EXPECT_EQ(p.a.settings->GetActiveSynchroGroup().Get(), edited.Get());
  EXPECT_EQ(std::set<std::string>{p.fa->m_id}, SelectedFolders(edited));
  EXPECT_EQ(1700000200, edited->GetChoiceTime());
  EXPECT_TRUE(p.a.log.Has("The folder pairs were changed during this run"));

  // The next run takes the choice to B.
  p.group = edited;
  p.Run();
  EXPECT_EQ(std::set<std::string>{p.fb->m_id}, SelectedFolders(p.b.settings->GetActiveSynchroGroup()));
  EXPECT_EQ(0, edited->GetChoiceTime());
}

// A paired subfolder set up without "include subfolders", below a pair
// without it either, is deleted on A: B deletes its folder too, and no
// later run looks for the folder on either side.
TEST(SyncLoopback, VanishedPairedSubfolderWithoutPlusIsDeletedOnThePartner) {
  Pair p(FirstSyncKeepBoth);
  CFakeFolderPtr subA = p.a.store->AddFolder("Projects", p.fa->m_id);
  CFakeFolderPtr subB = p.b.store->AddFolder("Projects", p.fb->m_id);
  CFolderAssocDescNodePtr top = p.group->GetFolderAssocTrees()->GetActive()->Children()[0];
  ASSERT_FALSE(top->GetValue().GetIncludeSubfolders());
  CFolderAssocDesc sub(VmGuid(), CFolderDescPtr(new CFolderDesc(subA->m_id, "Projects", false, 1)),
                       CFolderDescPtr(new CFolderDesc(subB->m_id, "Projects", false, 1)),
                       top->GetValue().GetSyncTypes()->Clone(), false);
  sub.SetState(AssocSelected);
  top->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(sub)));
  subB->AddItem("on B", 100);
  p.Run();
  ASSERT_EQ(1u, subA->Count());

  p.a.store->RemoveFolder(subA->m_id);
  p.Run();
  EXPECT_FALSE(p.b.store->Folder(subB->m_id));
  p.Run();
  for (Side* side : {&p.a, &p.b})
    for (const std::string& e : side->log.Errors()) EXPECT_EQ(std::string::npos, e.find("Failed to find folder")) << e;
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
  p.b.view.m_accept = false;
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
  p.a.view.m_onAction = [context](int action) {
    if (action == ActionComparing) context->GetProgress()->GetAbortEvent().Set();
  };
  p.Run();
  EXPECT_TRUE(p.a.log.HasError("Catched Error::VmTerminateException!"));
  EXPECT_EQ(0u, p.fb->Count());
  ASSERT_TRUE(WaitFor([&] { return p.b.log.Has("Received notification (CNotifSyncClose)"); }, 3000));
  int closes = 0;
  for (const std::string& line : p.b.log.Lines()) closes += line == "Received notification (CNotifSyncClose)";
  EXPECT_EQ(1, closes);
  EXPECT_EQ(ActionAborted, p.b.view.m_actions.back().second);
  EXPECT_EQ(std::make_pair(std::string(), static_cast<int>(ActionAborted)), p.a.view.m_actions.back());
}

TEST(SyncLoopback, UnknownTreeModeStillCloses) {
  Pair p(FirstSyncKeepBoth);
  p.group->GetFolderAssocTrees()->GetActive()->SetWorkingMode(2);
  p.Run();
  EXPECT_TRUE(p.a.log.HasError("Failed to create tree validator - unknown tree working mode"));
  EXPECT_TRUE(WaitFor([&] { return p.b.log.Has("Received notification (CNotifSyncClose)"); }, 3000));
}

// Requests wait two deep on each connection. When a connection fails with
// requests on it, each of those is reported failed, and the lane connects
// again only once they are: no answer is ever taken for another request's.
TEST(RequestLanes, AnswersStayWithTheirRequestsWhenAConnectionFails) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(listener, 8));
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int port = ntohs(address.sin_port);

  // Each request is answered with its own folder id. The extra lane's
  // connection (the one probed with hints) answers one request, then goes
  // away with the next one unanswered.
  std::atomic<int> accepted{0};
  std::vector<std::thread> connections;
  std::thread acceptor([&] {
    for (;;) {
      int s = accept(listener, nullptr, nullptr);
      if (s < 0) return;
      ++accepted;
      connections.emplace_back([s] {
        bool probed = false;
        int answered = 0;
        for (;;) {
          Notifs::CNotifPtr request;
          try {
            Net::CSocketReader(s, true, nullptr, 10).ReadNotif<Notifs::CNotifFactory>(request);
          } catch (...) {
            break;
          }
          if (!request) break;
          Net::CSocketWriter writer(s);
          if (auto* content = dynamic_cast<Notifs::CNotifGetFolderContent*>(request.Get())) {
            if (probed && answered == 1) break;
            ++answered;
            writer.WriteNotif(Notifs::CNotifExceptionResponse(content->GetFolderId()));
          } else {
            probed = probed || dynamic_cast<Notifs::CNotifHintsTransporter*>(request.Get()) != nullptr;
            writer.WriteNotif(Notifs::CNotifHandshake());
          }
        }
        shutdown(s, SHUT_RDWR);
        close(s);
      });
    }
  });

  const int kRequests = 12;
  std::vector<std::string> results(kRequests);
  {
    CNotificationSenderSerialPtr run(new CNotificationSenderSerial());
    CRequestLanes lanes(run, 2, "127.0.0.1", port, 2);
    ASSERT_EQ(2u, lanes.GetLaneCount());
    for (int i = 0; i < kRequests; ++i) {
      Notifs::CNotifGetFolderContent request("P", "request " + std::to_string(i));
      try {
        lanes.Post(request, [&results, i](CNotificationSenderSerial& lane) {
          // The answer (a server error naming the request) or the failure.
          try {
            lane.Collect();
            results[i] = "no error";
          } catch (Error::VmException& e) {
            results[i] = e.GetText();
          }
        });
      } catch (Error::VmException& e) {
        results[i] = e.GetText();
      }
    }
    lanes.Drain();
  }
  shutdown(listener, SHUT_RDWR);
  close(listener);
  acceptor.join();
  for (std::thread& t : connections) t.join();

  int failed = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (results[i].rfind("Server error: ", 0) != 0) {
      ++failed;
      continue;
    }
    EXPECT_EQ("Server error: request " + std::to_string(i), results[i]);
  }
  // The lost connection's unanswered requests, and nothing after it came back.
  EXPECT_GE(failed, 1);
  EXPECT_LE(failed, 3);
  EXPECT_EQ("Server error: request " + std::to_string(kRequests - 1), results[kRequests - 1]);
  EXPECT_EQ(3, accepted.load());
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
  EXPECT_NE(std::string::npos, refused->GetText().find("refused"));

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
  EXPECT_TRUE(WaitFor([&] { return b.view.Count("OnErrorNotification 1") == 1; }, 3000));
  EXPECT_TRUE(b.log.HasError("Ignored notification 10 from 127.0.0.1 because of wrong protocol version 0x107. "
                             "Current protocol version: 0x108"));
}

namespace {

// Every request that reads or changes the serving computer's data or state,
// aimed at its real folder, item and partnership id.
std::vector<Notifs::CNotifPtr> DataAndStateRequests(const CFakeFolderPtr& folder, const VmGuid& item,
                                                    const std::string& groupId) {
  using namespace Notifs;
  CItemDescPtr planted(new CItemDesc("planted", VmGuid(), "E-PLANTED", 5, 5, 0, true,
                                     CItemActivitiesListPtr(new CItemActivitiesList())));
  CRefCountPtr<VmMemoryBuffer> data(new VmMemoryBuffer());
  data->Write("x", 1);
  VmGuidVector ids;
  ids.push_back(item);
  // A clock 1000 s ahead would move the serving computer's offset.
  Platform::SetClock(Platform::Now() + std::chrono::seconds(1000));
  CNotifPtr clock(new CNotifSynchronizeTime());
  Platform::ResetClock();
  return {new CNotifDownloadItem("ProfileB", folder->m_id, item),
          new CNotifUploadItem("ProfileB", folder->m_id, planted, data),
          new CNotifGetFolderContent("ProfileB", folder->m_id),
          new CNotifDeleteItems("ProfileB", folder->m_id, ids),
          clock,
          new CNotifEnumProfiles(),
          new CNotifPreSyncSteps("ProfileB", FirstSyncKeepThis, folder->m_id, groupId),
          new CNotifRegisterEventReceiver(),
          new CNotifGetFoldersTree("ProfileB"),
          new CNotifSyncClose(),
          new CNotifHintsTransporter(),
          new CNotifSyncTree("ProfileA", "ProfileB", new CFolderAssocDescTree()),
          new CNotifEcho(),
          new CNotifSyncAbort()};
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// A computer that claims the partner's name in every request but connects
// from an address the partner's name does not resolve to is refused each
// request, with the address in the refusal and the log, and nothing changes;
// from the partner's address the same requests are served.
TEST(PeerAccess, OnlyThePartnersAddressIsServed) {
  Side b("owner");
  CFakeFolderPtr folder = b.store->AddFolder("Calendar", "", 1);
  CItemDescPtr item = folder->AddItem("Dentist", 1000);
  int port = b.Listen();
  // The partner is at 127.0.0.2; the requests come from 127.0.0.1 under the
  // partner's own name.
  CSynchroGroupPtr group = MakeGroup("127.0.0.2", "ProfileB", "ProfileA", {{folder->m_id, "REMOTE"}}, 0);
  group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
  b.settings->SetActiveSynchroGroup(group);
  ASSERT_TRUE(b.settings->Save());
  const std::string settingsBefore = FileBytes(b.settings->GetFilePath());
  CServiceHeartbeatSendersPtr heartbeats = GetHeartbeatSendersService(b.context->GetServices());

  for (const Notifs::CNotifPtr& request : DataAndStateRequests(folder, item->GetId(), group->GetId())) {
    SCOPED_TRACE(request->GetType());
    CNotificationSender sender;
    sender.Send(*request, "127.0.0.1", port);
    auto* refused = dynamic_cast<Notifs::CNotifExceptionResponse*>(sender.GetResponse().Get());
    ASSERT_TRUE(refused);
    EXPECT_NE(std::string::npos, refused->GetText().find("refused: address 127.0.0.1 is not an address of the partner"));
  }
  EXPECT_TRUE(b.log.HasError("Request CNotifDeleteItems refused: address 127.0.0.1"));
  EXPECT_EQ(std::vector<std::string>{"Dentist"}, folder->Subjects());
  EXPECT_EQ(0, folder->m_saves);
  EXPECT_TRUE(folder->m_partners.empty());
  EXPECT_TRUE(b.store->m_erased.empty());
  EXPECT_EQ(0, b.context->GetTimeStandard()->GetOffset());
  EXPECT_EQ(0u, heartbeats->GetCount());
  EXPECT_FALSE(b.context->GetProgress()->GetAbortEvent().Consume());
  // Nothing reached the view but the clearing of an old protocol notice,
  // which every well-formed message does.
  for (const std::string& call : b.view.Calls()) EXPECT_EQ("OnErrorNotification 0", call);
  EXPECT_EQ(settingsBefore, FileBytes(b.settings->GetFilePath()));

  // The partner's name now resolves to the requests' address: served.
  group->SetName("localhost");
  b.settings->SetActiveSynchroGroup(group);
  CNotificationSender sender;
  Notifs::CNotifGetFolderContent content("ProfileB", folder->m_id);
  sender.Send(content, "127.0.0.1", port);
  auto* items = dynamic_cast<Notifs::CNotifGetFolderContentResponse*>(sender.GetResponse().Get());
  ASSERT_TRUE(items);
  EXPECT_EQ(1u, items->GetItems()->GetCount());
  Notifs::CNotifSyncAbort abort;
  sender.Send(abort, "127.0.0.1", port);
  EXPECT_TRUE(dynamic_cast<Notifs::CNotifHandshake*>(sender.GetResponse().Get()));
  EXPECT_TRUE(b.context->GetProgress()->GetAbortEvent().Consume());

  // A connection keeps its check only while the partner stays the same:
  // the next request on it after a change of partner is refused.
  CNotificationSenderSerial serial;
  serial.Proceed(content, "127.0.0.1", port);
  EXPECT_TRUE(dynamic_cast<Notifs::CNotifGetFolderContentResponse*>(serial.GetReply().Get()));
  group->SetName("127.0.0.2");
  b.settings->SetActiveSynchroGroup(group);
  EXPECT_THROW(serial.Proceed(content, "127.0.0.1", port), Error::VmException);
}

// Only the partner, from its address and under its name, renews the active
// partnership unasked; every other set-up reaches the user as a question
// with the sender's address. The configuration reads are open while there is
// no partnership, so a new partner's wizard can look.
TEST(PeerAccess, SetUpsThatCreateOrChangeAPartnershipAskTheUser) {
  const std::string self = Notifs::CNotifEcho().GetComputerName();
  struct {
    const char* host;       // the active partnership's partner, "" for none
    bool sameId;
    const char* proposer;   // the partner name the proposal carries
    bool confirm;
  } cases[] = {
      {"127.0.0.1", true, "", false},  // the partner itself
      {"127.0.0.2", true, "", true},   // the id, from another address
      {"127.0.0.1", true, "PC-C", true},
      {"127.0.0.1", false, "", true},
      {"", false, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.sameId ? " same id " : " other id ") + c.proposer);
    Side b("setup");
    b.view.m_accept = false;  // the user says no
    int port = b.Listen();
    CSynchroGroupPtr current = MakeGroup(*c.host ? c.host : "unused", "ProfileB", "ProfileA", {}, 0);
    current->SetPartnerComputerName(self);
    if (*c.host) b.settings->SetActiveSynchroGroup(current);
    CSynchroGroupPtr proposal = current->Clone();
    if (!c.sameId) proposal->SetId(NewGuidString());
    proposal->SetPartnerComputerName(*c.proposer ? c.proposer : self);
    Notifs::CNotifSyncSetup setup(proposal);
    CNotificationSender sender;
    sender.Send(setup, "127.0.0.1", port);
    auto* reply = dynamic_cast<Notifs::CNotifSyncSetupResponse*>(sender.GetResponse().Get());
    ASSERT_TRUE(reply);
    // The partner's own renewal needs no answer; the user refuses the rest.
    EXPECT_EQ(!c.confirm, reply->GetAccepted());
    EXPECT_EQ(c.confirm ? 1 : 0, b.view.Count("ConfirmPartnership 127.0.0.1"));

    Notifs::CNotifGetFoldersTree tree("ProfileB");
    sender.Send(tree, "127.0.0.1", port);
    const bool open = !*c.host || std::string(c.host) == "127.0.0.1";
    EXPECT_EQ(open, dynamic_cast<Notifs::CNotifGetFoldersTreeResponse*>(sender.GetResponse().Get()) != nullptr);
  }
}

// Once the user has allowed another partner, the former partner's event
// channel ends: its heartbeats would carry the new partnership id.
TEST(PeerAccess, AnAllowedNewPartnerEndsTheFormerPartnersChannel) {
  Side b("switched");
  int port = b.Listen();
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileB", "ProfileA", {}, 0);
  group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
  b.settings->SetActiveSynchroGroup(group);
  CServiceHeartbeatSendersPtr heartbeats = GetHeartbeatSendersService(b.context->GetServices());
  heartbeats->SetPeriodMs(600000);
  Net::CSocketScope channel(Net::CSocketConnector(5000).Proceed("127.0.0.1", port));
  Net::CSocketWriter(channel.Get()).WriteNotif(Notifs::CNotifRegisterEventReceiver());
  ASSERT_TRUE(WaitFor([&] { return heartbeats->GetCount() == 1; }, 5000));

  CSynchroGroupPtr proposal = group->Clone();
  proposal->SetId(NewGuidString());
  Notifs::CNotifSyncSetup setup(proposal);
  CNotificationSender sender;
  sender.Send(setup, "127.0.0.1", port);
  auto* reply = dynamic_cast<Notifs::CNotifSyncSetupResponse*>(sender.GetResponse().Get());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->GetAccepted());
  EXPECT_EQ(0u, heartbeats->GetCount());
}

// A computer that is not the partner may not send a frame of spill size: it
// is refused on its header, nothing is spilled; the partner's is read.
TEST(PeerAccess, OnlyThePartnerSendsFramesOfSpillSize) {
  Side b("spill");
  CFakeFolderPtr folder = b.store->AddFolder("Calendar", "", 1);
  int port = b.Listen();
  CSynchroGroupPtr group = MakeGroup("127.0.0.2", "ProfileB", "ProfileA", {{folder->m_id, "REMOTE"}}, 0);
  group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
  b.settings->SetActiveSynchroGroup(group);

  // An upload whose item image makes the frame larger than the spill limit.
  CRefCountPtr<VmMemoryBuffer> image(new VmMemoryBuffer());
  std::string big(Net::CSocketReader::kSpillLimit + 1, 'x');
  image->Write(big.data(), static_cast<DWORD>(big.size()));
  CItemDescPtr desc(new CItemDesc("Big", VmGuid(), "E-BIG", 5, 5, 0, true,
                                  CItemActivitiesListPtr(new CItemActivitiesList())));
  Notifs::CNotifUploadItem upload("ProfileB", folder->m_id, desc, image);
  for (const char* partner : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(partner);
    group->SetName(partner);
    b.settings->SetActiveSynchroGroup(group);
    CNotificationSender sender;
    std::string error;
    try {
      sender.Send(upload, "127.0.0.1", port);
    } catch (const Error::VmException& e) {
      error = e.GetText();
    }
    const bool fromPartner = std::string(partner) == "127.0.0.1";
    // The stranger's connection is closed without an answer.
    EXPECT_EQ(fromPartner, error.empty()) << error;
    EXPECT_EQ(fromPartner ? 1u : 0u, folder->Count());
    EXPECT_EQ(0u, Net::GetReservedSpillBytes());
  }
}

// The program's listener keeps room for its partner: 70 slow connections
// from another address (one header byte each, then nothing) take four
// reading threads, and the partner is served meanwhile.
TEST(PeerAccess, FloodFromAnotherAddressLeavesThePartnerServed) {
  Side b("flooded");
  CFakeFolderPtr folder = b.store->AddFolder("Calendar", "", 1);
  int port = b.Listen();
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileB", "ProfileA", {{folder->m_id, "REMOTE"}}, 0);
  group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
  b.settings->SetActiveSynchroGroup(group);

  std::vector<std::unique_ptr<Net::CSocketScope>> flood;
  for (int i = 0; i < 70; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    send(s, "\x04", 1, MSG_NOSIGNAL);
    flood.push_back(std::make_unique<Net::CSocketScope>(s));
  }
  EXPECT_TRUE(WaitFor([&] { return b.log.HasError("Refused connection from '127.0.0.2': it holds 4 connections"); }, 5000));
  EXPECT_EQ(4, Net::ReadingThreadCountFrom("127.0.0.2"));
  for (int i = 0; i < 3; ++i) {
    CNotificationSender sender;
    Notifs::CNotifGetFolderContent content("ProfileB", folder->m_id);
    sender.Send(content, "127.0.0.1", port);
    EXPECT_TRUE(dynamic_cast<Notifs::CNotifGetFolderContentResponse*>(sender.GetResponse().Get()));
  }
  flood.clear();
  EXPECT_TRUE(WaitFor([&] { return Net::ReadingThreadCountFrom("127.0.0.2") == 0; }, 5000));
}

// A clock value from the partner that lies years away is not agreed on: the
// request is refused with a log line and the offset stays; a clock a few
// years off is still a drift to agree on.
TEST(ClockAgreement, ClockValuesFromTheWireAreBounded) {
  const int64_t now = SyncNow();
  const int64_t year = 36525LL * 24 * 36;  // 365.25 days
  struct {
    int64_t t;
    bool agreed;
  } cases[] = {
      {0, false},                      // the epoch: 1970
      {now - 11 * year, false},
      {now + 11 * year, false},
      {now - 9 * year, true},
      {now + 3 * 3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    Side b("clock");
    int port = b.Listen();
    CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileB", "ProfileA", {}, 0);
    group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
    b.settings->SetActiveSynchroGroup(group);
    // The request's time is taken from the clock when it is built.
    Platform::SetClock(std::chrono::system_clock::time_point(std::chrono::seconds(c.t)));
    Notifs::CNotifSynchronizeTime clock;
    Platform::ResetClock();
    CNotificationSender sender;
    sender.Send(clock, "127.0.0.1", port);
    auto* offsets = dynamic_cast<Notifs::CNotifSynchronizeTimeResponse*>(sender.GetResponse().Get());
    EXPECT_EQ(c.agreed, offsets != nullptr);
    if (c.agreed) {
      EXPECT_NE(0, b.context->GetTimeStandard()->GetOffset());
      continue;
    }
    EXPECT_EQ(0, b.context->GetTimeStandard()->GetOffset());
    EXPECT_TRUE(b.log.HasError("Clock of 127.0.0.1 refused"));
  }
}

// A full disk on the serving side: the read of the partner's large upload
// fails there, and its log says what happened (no space, the spill file,
// the frame) and the window is told; once an item is kept again the notice
// goes.
TEST(PeerServer, AFullDiskIsLoggedAndShownOnTheServingSide) {
  Side b("full");
  CFakeFolderPtr folder = b.store->AddFolder("Calendar", "", 1);
  int port = b.Listen();
  CSynchroGroupPtr group = MakeGroup("127.0.0.1", "ProfileB", "ProfileA", {{folder->m_id, "REMOTE"}}, 0);
  group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
  b.settings->SetActiveSynchroGroup(group);

  CRefCountPtr<VmMemoryBuffer> image(new VmMemoryBuffer());
  std::string big(Net::CSocketReader::kSpillLimit + 0x40000, 'x');
  image->Write(big.data(), static_cast<DWORD>(big.size()));
  CItemDescPtr desc(new CItemDesc("Big", VmGuid(), "E-BIG", 5, 5, 0, true,
                                  CItemActivitiesListPtr(new CItemActivitiesList())));
  Notifs::CNotifUploadItem upload("ProfileB", folder->m_id, desc, image);
  Net::SetSpillWriteFault(ENOSPC, Net::CSocketReader::kSpillLimit);
  {
    CNotificationSender sender;
    EXPECT_THROW(sender.Send(upload, "127.0.0.1", port), Error::VmException);
  }
  Net::SetSpillWriteFault(0);
  ASSERT_TRUE(WaitFor([&] { return b.view.Count("OnErrorNotification 3") == 1; }, 5000));
  EXPECT_TRUE(b.log.HasError("Error in reading socket for connection from '127.0.0.1'"));
  EXPECT_TRUE(b.log.HasError("No space left on device"));
  EXPECT_TRUE(b.log.HasError("Failed to write socket data file"));
  SServingFault fault = b.context->GetServingFaults()->GetLast();
  EXPECT_NE(0, fault.time);
  EXPECT_EQ("127.0.0.1", fault.peerAddress);
  EXPECT_NE(std::string::npos, fault.text.find("No space left on device"));
  EXPECT_EQ(SServingFault::Kind::DiskFull, fault.kind);
  EXPECT_EQ(0u, folder->Count());

  // Other requests leave the notice; a kept item ends it.
  const int clears = b.view.Count("OnErrorNotification 0");
  CNotificationSender sender;
  Notifs::CNotifGetFolderContent content("ProfileB", folder->m_id);
  sender.Send(content, "127.0.0.1", port);
  EXPECT_EQ(clears, b.view.Count("OnErrorNotification 0"));
  sender.Send(upload, "127.0.0.1", port);
  EXPECT_EQ(1u, folder->Count());
  EXPECT_EQ(0, b.context->GetServingFaults()->GetLast().time);
  EXPECT_EQ(clears + 1, b.view.Count("OnErrorNotification 0"));

  // A store that cannot write the item (its disk is full): the partner
  // hears of it, the log and the window here too.
  folder->m_diskFullSaves = 1;
  CItemDescPtr second(new CItemDesc("Small", VmGuid(), "E-SMALL", 5, 5, 0, true,
                                    CItemActivitiesListPtr(new CItemActivitiesList())));
  CRefCountPtr<VmMemoryBuffer> small(new VmMemoryBuffer());
  small->Write("x", 1);
  Notifs::CNotifUploadItem refused("ProfileB", folder->m_id, second, small);
  sender.Send(refused, "127.0.0.1", port);
  EXPECT_TRUE(dynamic_cast<Notifs::CNotifExceptionResponse*>(sender.GetResponse().Get()));
  EXPECT_EQ(2, b.view.Count("OnErrorNotification 3"));
  EXPECT_NE(std::string::npos, b.context->GetServingFaults()->GetLast().text.find("CNotifUploadItem"));
  EXPECT_EQ(SServingFault::Kind::StoreCannotWrite, b.context->GetServingFaults()->GetLast().kind);
}

// A stranger holding many addresses fills every connection with senders
// that trickle or stay silent; with no partnership yet a computer that
// comes to set one up is still served: the connection that waited longest
// for its message makes room for it.
TEST(PeerAccess, ASetUpIsServedUnderAFloodFromManyAddresses) {
  Side b("manyflood");
  int port = b.Listen();
  std::vector<std::unique_ptr<Net::CSocketScope>> flood;
  for (int i = 0; i < 60; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    const std::string from = "127.0.0." + std::to_string(10 + i / 4);
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    send(s, "\x04", 1, MSG_NOSIGNAL);
    flood.push_back(std::make_unique<Net::CSocketScope>(s));
  }
  ASSERT_TRUE(WaitFor([&] { return Net::ReadingThreadCount() >= 56; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (int i = 0; i < 3; ++i) {
    CNotificationSender sender;
    Notifs::CNotifEcho echo;
    ASSERT_NO_THROW(sender.Send(echo, "127.0.0.1", port));
    EXPECT_TRUE(dynamic_cast<Notifs::CNotifHandshake*>(sender.GetResponse().Get()));
  }
  EXPECT_TRUE(b.log.HasError("Dropped the connection from '127.0.0.")) ;
  flood.clear();
  EXPECT_TRUE(WaitFor([&] { return Net::ReadingThreadCount() == 0; }, 5000));
}
