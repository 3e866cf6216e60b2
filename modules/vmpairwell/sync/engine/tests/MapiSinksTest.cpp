// The change sinks over the real MAPI layer: notifications are pumped on
// this thread (the one that initialised MAPI), and the trigger's scheduled
// event tells whether a sink signalled. The trigger thread itself is not
// started, so nothing consumes the event behind the test's back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ctime>
#include <map>
#include <thread>

#include "EngineTestSupport.h"
#include "MapiEventSinks.h"
#include "StoreMapiFixture.h"
#include "SynchronizerThreads.h"
#include "VmException.h"
#include "VmMAPIModule.h"

namespace {

class MapiSinks : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = new CSettings(StoreMapiEnvironment::Home() + "/sinks-" + std::to_string(++s_count) + ".dat");
    engine = std::make_unique<CTestEngine>(settings, IMessageStorePtr(&StoreMapiEnvironment::MessageStore()), &log);
    context = engine->Context();
    trigger = engine->host.GetTriggerThread();
    sinks = engine->host.GetEventSinks();
  }
  void TearDown() override {
    sinks->Clear();
    sinks = EventSinks::CMapiEventSinksContainerPtr();
    trigger = Sync::CAutoSyncTriggerThreadPtr();
    context = Sync::CSynchronizerContextPtr();
    engine.reset();
  }

  // A watched folder with a cache that knows its current items, selected in
  // the active partnership.
  IFolderPtr Watch(VmIMAPIFolder& mapiFolder, bool includeSubfolders = false) {
    std::string id = EntryIdOf(mapiFolder);
    IFolderPtr folder = StoreMapiEnvironment::MessageStore().FindFolder("Work", id);
    EXPECT_TRUE(folder);
    folder->RefreshMetadata(0);
    CSynchroGroupPtr group = MakeGroup("127.0.0.1", "Work", "Other", {{id, "REMOTE-" + id}}, FirstSyncKeepBoth);
    if (includeSubfolders) {
      CFolderAssocDescTreePtr tree = group->GetFolderAssocTrees()->GetActive();
      tree->Children()[0]->GetValue().SetIncludeSubfolders(true);
    }
    settings->SetActiveSynchroGroup(group);
    settings->SetAutoSync(true);
    sinks->Reload();
    Pump();
    Signalled();
    return folder;
  }

  // Delivers every pending notification on this thread.
  void Pump() { ASSERT_EQ(S_OK, VmMAPIModule::Instance().HrDispatchNotifications(0)); }

  // Whether a sink signalled since the last look; the signal is consumed.
  bool Signalled() {
    bool set = WaitForSingleObject(trigger->GetScheduledEvent(), 0) == WAIT_OBJECT_0;
    ResetEvent(trigger->GetScheduledEvent());
    return set;
  }

  static int s_count;
  CTestLog log;
  CSettingsPtr settings;
  std::unique_ptr<CTestEngine> engine;
  Sync::CSynchronizerContextPtr context;
  Sync::CAutoSyncTriggerThreadPtr trigger;
  EventSinks::CMapiEventSinksContainerPtr sinks;
};
int MapiSinks::s_count = 0;

// Item times are whole seconds: a later edit needs a later second.
void WaitForNextSecond() {
  time_t start = time(nullptr);
  while (time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

TEST_F(MapiSinks, UserChangesSignalAndTheProgramsOwnWritesDoNot) {
  VmIMAPIFolder mapiFolder = NewRootFolder("Watched");
  VmIMessage known = NewItem(mapiFolder, "known");
  VmIMessage doomed = NewItem(mapiFolder, "doomed");
  IFolderPtr folder = Watch(mapiFolder);
  ASSERT_EQ(1u, sinks->GetContentsSinkCount());
  ASSERT_EQ(2u, sinks->GetContentsSinks()[0]->GetContentsTable()->GetCount());
  EXPECT_FALSE(Signalled());

  // A notification for an item whose time and read flag equal the cache's
  // (the cache caught up before the notification came): no signal.
  ASSERT_EQ(S_OK, known.SetProp(PR_BODY_A, std::string("Body of known, longer")));
  ASSERT_EQ(S_OK, known.p->SaveChanges(KEEP_OPEN_READWRITE));
  folder->RefreshMetadata(0);
  Pump();
  EXPECT_FALSE(Signalled());

  // The user edits the subject (a later modification time): signal.
  WaitForNextSecond();
  ASSERT_EQ(S_OK, known.SetProp(PR_SUBJECT_A, std::string("known, edited")));
  ASSERT_EQ(S_OK, known.p->SaveChanges(KEEP_OPEN_READWRITE));
  Pump();
  EXPECT_TRUE(Signalled());
  folder->RefreshMetadata(0);

  // Marked read by the user: signal.
  ASSERT_EQ(S_OK, known.p->SetReadFlag(0));
  Pump();
  EXPECT_TRUE(Signalled());
  folder->RefreshMetadata(0);
  Pump();
  Signalled();

  // A new item by the user: signal.
  NewItem(mapiFolder, "new by the user");
  Pump();
  EXPECT_TRUE(Signalled());

  // Deleted by the user while the cache still knows it: signal.
  VmSBinary doomedId;
  ASSERT_EQ(S_OK, doomed.GetProp(PR_ENTRYID, doomedId));
  doomed.Release();
  ENTRYLIST list{1, &doomedId};
  ASSERT_EQ(S_OK, mapiFolder.p->DeleteMessages(&list, 0, nullptr, 0));
  Pump();
  EXPECT_TRUE(Signalled());
  folder->RefreshMetadata(0);
  Pump();
  Signalled();

  // The program's own writes hold the item-change mutex with their cache
  // update: a new item saved from an image, a rewrite of a known item and a
  // deletion into the backup folder pass without a signal.
  CItemDescPtr source;
  for (const CItemDescPtr& item : folder->GetItems()->GetItems())
    if (item->GetSubject() == "new by the user") source = item;
  ASSERT_TRUE(source);
  CRefCountPtr<VmMemoryBuffer> image = folder->GetItemData(source->GetId());
  ASSERT_TRUE(image);
  WaitForNextSecond();
  CItemDescPtr received(new CItemDesc("from the partner", VmGuid(), "", 100, 100, 0, true,
                                      CItemActivitiesListPtr(new CItemActivitiesList())));
  folder->SaveItem(received, image);
  Pump();
  EXPECT_FALSE(Signalled());
  WaitForNextSecond();
  folder->SaveItem(received, image);  // the same item again: rewritten in place
  Pump();
  EXPECT_FALSE(Signalled());
  EXPECT_TRUE(folder->DeleteItemById(received->GetId()));
  Pump();
  EXPECT_FALSE(Signalled());
  EXPECT_TRUE(log.Errors().empty());
}

// A received version is stored in one commit: a change notice of a state in
// between (the read flag already stored, the modification time still the
// old one) would reach the sink after the cache took the new record and
// look like the user's change, and the partner's change would start a
// synchronisation back. A save that fails stores nothing at all.
TEST_F(MapiSinks, AReceivedChangeIsStoredInOneCommitAndNeverSignals) {
  VmIMAPIFolder mapiFolder = NewRootFolder("Received");
  VmIMessage original = NewItem(mapiFolder, "original", false);
  IFolderPtr folder = Watch(mapiFolder);
  CItemDescPtr source = folder->GetItems()->GetItems().at(0);
  CRefCountPtr<VmMemoryBuffer> image = folder->GetItemData(source->GetId());
  ASSERT_TRUE(image);
  auto received = [&](bool read) {
    return CItemDescPtr(new CItemDesc("from the partner", VmGuid(), "", 100, 100, 0, read,
                                      CItemActivitiesListPtr(new CItemActivitiesList())));
  };
  CItemDescPtr unread = received(false);
  folder->SaveItem(unread, image);
  Pump();
  EXPECT_FALSE(Signalled());
  const std::string entryId = folder->GetItemDesc(unread->GetId())->GetEntryId();
  auto storedReadFlag = [&] {
    VmIMessage stored;
    EXPECT_EQ(S_OK, mapiFolder.OpenEntry(VmSBinary(entryId.c_str()), stored, MAPI_BEST_ACCESS));
    LONG flags = 0;
    EXPECT_EQ(S_OK, stored.GetProp(PR_MESSAGE_FLAGS, flags));
    return (flags & MSGFLAG_READ) != 0;
  };
  ASSERT_FALSE(storedReadFlag());

  // The partner's version, read there, fails to be saved here: the item
  // stays as it was, and nothing reaches the sink.
  WaitForNextSecond();
  CItemDescPtr read = received(true);
  read->SetId(unread->GetId());
  Testing::SetFault("IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, 1);
  EXPECT_THROW(folder->SaveItem(read, image), Error::VmException);
  Testing::ClearFaults();
  EXPECT_FALSE(storedReadFlag());
  Pump();
  EXPECT_FALSE(Signalled());

  // Saved: one notice, of the item as the cache now knows it.
  WaitForNextSecond();
  folder->SaveItem(read, image);
  EXPECT_TRUE(storedReadFlag());
  Pump();
  EXPECT_FALSE(Signalled());
  EXPECT_TRUE(log.Errors().empty());
}

TEST_F(MapiSinks, ReloadFollowsAutosyncAndTheHierarchySinkFollowsRenames) {
  VmIMAPIFolder parent = NewRootFolder("Parent");
  VmIMAPIFolder child = NewSubfolder(parent, "Child", "IPF.Note");
  Watch(parent, true);
  ASSERT_EQ(1u, sinks->GetContentsSinkCount());
  ASSERT_EQ(1u, sinks->GetHierarchySinkCount());

  // A subfolder renamed by the user signals, unless a synchronisation runs.
  ASSERT_EQ(S_OK, child.SetProp(PR_DISPLAY_NAME_A, std::string("Child renamed")));
  ASSERT_EQ(S_OK, child.p->SaveChanges(KEEP_OPEN_READWRITE));
  Pump();
  EXPECT_TRUE(Signalled());
  {
    CSynchroIndicatorScope running(context->GetSynchroIndicator());
    ASSERT_EQ(S_OK, child.SetProp(PR_DISPLAY_NAME_A, std::string("Child renamed again")));
    ASSERT_EQ(S_OK, child.p->SaveChanges(KEEP_OPEN_READWRITE));
    Pump();
    EXPECT_FALSE(Signalled());
  }

  // Autosync off: the next reload leaves no sink, and changes go unseen.
  settings->SetAutoSync(false);
  sinks->Reload();
  EXPECT_EQ(0u, sinks->GetContentsSinkCount());
  EXPECT_EQ(0u, sinks->GetHierarchySinkCount());
  NewItem(parent, "unwatched");
  Pump();
  EXPECT_FALSE(Signalled());
}

// A partnership that has not synchronised yet has no folder caches: the
// folder is watched all the same, every item is new, and once a
// synchronisation has made the cache the sink goes by it.
TEST_F(MapiSinks, FolderWithoutCacheYetIsWatchedUntilItHasOne) {
  VmIMAPIFolder mapiFolder = NewRootFolder("Never synchronised");
  VmIMessage first = NewItem(mapiFolder, "first");
  std::string id = EntryIdOf(mapiFolder);
  ASSERT_FALSE(StoreMapiEnvironment::MessageStore().GetFolderCache(id));
  settings->SetActiveSynchroGroup(MakeGroup("127.0.0.1", "Work", "Other", {{id, "REMOTE-" + id}}, FirstSyncKeepBoth));
  settings->SetAutoSync(true);
  sinks->Reload();
  ASSERT_EQ(1u, sinks->GetContentsSinkCount());
  Pump();
  Signalled();

  NewItem(mapiFolder, "second");
  Pump();
  EXPECT_TRUE(Signalled());

  // The first synchronisation makes the cache; a notification for an item
  // it knows unchanged no longer signals.
  IFolderPtr folder = StoreMapiEnvironment::MessageStore().FindFolder("Work", id);
  ASSERT_TRUE(folder);
  ASSERT_EQ(S_OK, first.SetProp(PR_BODY_A, std::string("a body")));
  ASSERT_EQ(S_OK, first.p->SaveChanges(KEEP_OPEN_READWRITE));
  folder->RefreshMetadata(0);
  ASSERT_TRUE(StoreMapiEnvironment::MessageStore().GetFolderCache(id));
  Pump();
  EXPECT_FALSE(Signalled());
  EXPECT_TRUE(log.Errors().empty());
}

// A sink unadvised on one thread while another delivers a notification to
// it waits for that delivery to end, and no later notification reaches it;
// so a reload on a peer's thread never frees a sink the notification thread
// is using.
// The rows of a contents table: keys that begin alike, or whose bytes run
// on into another row's entry id, stay apart; a row set again takes its new
// entry id of whatever length; an unknown key finds nothing.
TEST(ContentsTable, KeysFindTheirOwnEntryIds) {
  auto bin = [](const std::string& bytes) {
    return VmSBinary(static_cast<ULONG>(bytes.size()), reinterpret_cast<const BYTE*>(bytes.data()));
  };
  auto text = [](const VmSBinary& b) { return std::string(reinterpret_cast<const char*>(b.lpb), b.cb); };
  CContentsTablePtr table(new CContentsTable());
  const std::pair<std::string, std::string> rows[] = {
      {std::string("\0\0\0\x01", 4), "entry one"},
      {std::string("\0\0\0\x01\0", 5), "entry two, longer"},
      {std::string("\0\0\0", 3), std::string("\x01", 1) + "entry"},
      {std::string(255, 'k'), "widest key"},
      {"key", ""},
  };
  for (const auto& row : rows) table->Set(bin(row.first), bin(row.second));
  table->Set(bin(std::string("\0\0\0\x01", 4)), bin("one again, longer than before"));
  table->Set(bin(std::string(256, 'k')), bin("no key this long"));
  EXPECT_EQ(table->GetCount(), 5u);
  const std::pair<std::string, std::string> found[] = {
      {std::string("\0\0\0\x01", 4), "one again, longer than before"},
      {std::string("\0\0\0\x01\0", 5), "entry two, longer"},
      {std::string("\0\0\0", 3), std::string("\x01", 1) + "entry"},
      {std::string(255, 'k'), "widest key"},
      {"key", ""},
      {std::string("\0\0", 2), ""},
      {std::string(256, 'k'), ""},
      {"", ""},
  };
  for (const auto& f : found) EXPECT_EQ(text(table->Find(bin(f.first))), f.second) << f.first.size();
  table->Empty();
  EXPECT_EQ(table->GetCount(), 0u);
  EXPECT_EQ(table->Find(bin("key")).cb, 0u);
}

// Rows of a folder's usual shape (8-byte keys, entry ids that share their
// first 20 bytes) are held compactly, the rest whole: over a long run of
// rows set, set again in another shape and set back, and after the table
// was emptied (when the shared bytes may change), every key finds what a
// plain map of the same rows holds.
TEST(ContentsTable, RowsOfEveryShapeAgreeWithAPlainMap) {
  auto bin = [](const std::string& bytes) {
    return VmSBinary(static_cast<ULONG>(bytes.size()), reinterpret_cast<const BYTE*>(bytes.data()));
  };
  auto text = [](const VmSBinary& b) { return std::string(reinterpret_cast<const char*>(b.lpb), b.cb); };
  auto bytes8 = [](uint64_t n) {
    std::string s;
    for (int k = 0; k < 8; ++k) s += static_cast<char>(n >> (8 * k));
    return s;
  };
  const std::string store = std::string(4, '\0') + std::string("0123456789abcdef");
  const std::string other = std::string(4, '\0') + std::string("fedcba9876543210");
  uint32_t x = 777;
  auto next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  CContentsTablePtr table(new CContentsTable());
  std::map<std::string, std::string> expected;
  auto check = [&](int step) {
    ASSERT_EQ(table->GetCount(), expected.size()) << step;
    for (uint64_t n = 0; n < 1200; ++n) {
      auto it = expected.find(bytes8(n));
      ASSERT_EQ(text(table->Find(bin(bytes8(n)))), it == expected.end() ? "" : it->second) << step << " key " << n;
    }
    for (const auto& [key, entryId] : expected) ASSERT_EQ(text(table->Find(bin(key))), entryId) << step;
  };
  for (int step = 1; step <= 12000; ++step) {
    // Keys mostly of one folder's shape, a few of another length; key 0 is
    // all zero bytes.
    std::string key = next(20) == 0 ? bytes8(next(1200)).substr(0, 4 + next(4)) : bytes8(next(1200));
    std::string entryId;
    switch (next(10)) {
      case 0: entryId = other + bytes8(next(1u << 30)); break;
      case 1: entryId = store + bytes8(next(1u << 30)).substr(0, 7); break;
      case 2: entryId = ""; break;
      default: entryId = store + bytes8((uint64_t)next(1u << 30) << 32 | next(1u << 30)); break;
    }
    table->Set(bin(key), bin(entryId));
    expected[key] = entryId;
    if (step % 3000 == 0) check(step);
    if (step == 6000) {
      table->Empty();
      expected.clear();
      check(step);
      // The first row after it names another store: its bytes are now the
      // shared ones.
      table->Set(bin(bytes8(5)), bin(other + bytes8(5)));
      expected[bytes8(5)] = other + bytes8(5);
    }
  }
}

TEST(SinkDelivery, UnadviseWaitsForADeliveryUnderWay) {
  int sink = 0;
  std::atomic<bool> inside{false}, release{false}, unregistered{false};
  VmAdviseSinkRegistry::Register(&sink);
  std::thread delivering([&] {
    EXPECT_TRUE(VmAdviseSinkRegistry::Deliver(&sink, [&] {
      inside = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
  });
  ASSERT_TRUE(WaitFor([&] { return inside.load(); }, 5000));
  std::thread reloading([&] {
    VmAdviseSinkRegistry::Unregister(&sink);
    unregistered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(unregistered);
  release = true;
  delivering.join();
  reloading.join();
  EXPECT_TRUE(unregistered);
  EXPECT_FALSE(VmAdviseSinkRegistry::Deliver(&sink, [] { ADD_FAILURE() << "delivered to an unadvised sink"; }));
}

// A reload with the same folders keeps the sinks (a synchronisation stores
// the tree after every run, and a change must not slip through a gap); sinks
// made anew on another thread while this thread delivers notifications are
// never freed under a delivery (the sanitizer build watches).
TEST_F(MapiSinks, ReloadOnAnotherThreadWhileNotificationsArrive) {
  VmIMAPIFolder mapiFolder = NewRootFolder("Reloaded");
  Watch(mapiFolder);
  std::vector<EventSinks::CMapiEventSinkPtr> before = sinks->GetContentsSinks();
  sinks->Reload();
  ASSERT_EQ(1u, sinks->GetContentsSinkCount());
  EXPECT_EQ(before[0].Get(), sinks->GetContentsSinks()[0].Get());
  NewItem(mapiFolder, "after the reload");
  Pump();
  EXPECT_TRUE(Signalled());

  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (bool on = false; !done; on = !on) {
      settings->SetAutoSync(on);
      sinks->Reload();
    }
    settings->SetAutoSync(true);
  });
  for (int i = 0; i < 60; ++i) {
    NewItem(mapiFolder, "item " + std::to_string(i));
    Pump();
  }
  done = true;
  reloader.join();
  sinks->Reload();
  EXPECT_EQ(1u, sinks->GetContentsSinkCount());
}
