// The Outlook folder over the MAPI layer: item descriptors in the cache,
// item images, saving received items, deletions into the backup folder and
// subfolders.
#include "FolderKind.h"
#include "StoreMapiFixture.h"
#include "VmException.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

struct TestFolder {
  VmIMAPIFolder mapi;
  IFolderPtr folder;
};

TestFolder MakeFolder(const std::string& name, const std::string& cls = "IPF.Note") {
  TestFolder f;
  f.mapi = NewRootFolder(name, cls);
  f.folder = StoreMapiEnvironment::MessageStore().FindFolder("Work", EntryIdOf(f.mapi));
  EXPECT_TRUE(f.folder);
  return f;
}

CItemDescPtr DescOf(const IFolderPtr& folder, const VmIMessage& message) {
  std::string id = EntryIdOf(message);
  for (const CItemDescPtr& item : folder->GetItems()->GetItems())
    if (item->GetEntryId() == id) return item;
  return CItemDescPtr();
}

int64_t FileTimeOf(const VmIMessage& message) {
  FILETIME ft{};
  EXPECT_EQ(S_OK, message.GetProp(PR_LAST_MODIFICATION_TIME, ft));
  return ItemTimeFromFileTime(ft);
}

// The image of a new item made in a folder of its own, as a partner sends it.
CRefCountPtr<VmMemoryBuffer> ImageOfNewItem(const std::string& folder, const std::string& subject) {
  TestFolder source = MakeFolder(folder);
  VmIMessage original = NewItem(source.mapi, subject);
  source.folder->RefreshMetadata(0);
  return source.folder->GetItemData(DescOf(source.folder, original)->GetId());
}

VmIMAPIFolder Backup() { return StoreMapiEnvironment::Session().GetBackupFolder()->GetFolder(); }

VmIMessage OpenItem(const VmIMAPIFolder& folder, const std::string& entryId) {
  VmSBinary id;
  id.FromHexString(entryId.c_str());
  VmIMessage m;
  folder.OpenEntry(id, m, MAPI_BEST_ACCESS);
  return m;
}

std::string TextProp(const VmIMessage& m, ULONG tag) {
  std::string text;
  m.GetProp(tag, text);
  return text;
}

// A received descriptor as the partner would send it.
CItemDescPtr Received(const VmGuid& id, bool read, int64_t sourceTime, int64_t offset) {
  CItemActivitiesListPtr activities(new CItemActivitiesList());
  activities->Add(CItemActivity("OTHERPC", activityUploaded));
  return CItemDescPtr(new CItemDesc("received", id, "REMOTEENTRYID", 0, sourceTime, offset, read, activities));
}

}  // namespace

TEST(OutlookFolder, RefreshKeepsDescriptorsInStepWithTheFolder) {
  TestFolder f = MakeFolder("Refresh");
  VmIMessage unread = NewItem(f.mapi, "One");
  VmIMessage read = NewItem(f.mapi, "Two", true);
  VmIMessage noSubject;
  ASSERT_EQ(S_OK, f.mapi.p->CreateMessage(nullptr, 0, &noSubject.p));
  ASSERT_EQ(S_OK, noSubject.p->SaveChanges(KEEP_OPEN_READWRITE));

  f.folder->RefreshMetadata(7);
  EXPECT_EQ(2u, f.folder->GetItems()->GetCount());  // no subject property: not cached
  CItemDescPtr one = DescOf(f.folder, unread);
  ASSERT_TRUE(one);
  EXPECT_EQ("One", one->GetSubject());
  EXPECT_FALSE(one->GetReadFlag());
  EXPECT_TRUE(DescOf(f.folder, read)->GetReadFlag());
  EXPECT_EQ(FileTimeOf(unread), one->GetModificationTime());  // UTC seconds of the file time
  EXPECT_EQ(FileTimeOf(unread), one->GetSourceModificationTime());
  EXPECT_EQ(7, one->GetClockOffset());
  VmGuid oneId = one->GetId();

  // Same time, new read state: only the read flag moves.
  one->SetSourceModificationTime(12345);
  ASSERT_EQ(S_OK, unread.p->SetReadFlag(0));
  ASSERT_EQ(S_OK, unread.p->SaveChanges(KEEP_OPEN_READWRITE));
  one->SetModificationTime(FileTimeOf(unread));
  f.folder->RefreshMetadata(9);
  EXPECT_TRUE(one->GetReadFlag());
  EXPECT_TRUE(one->GetReadFlagChanged());
  EXPECT_EQ(12345, one->GetSourceModificationTime());
  EXPECT_EQ(7, one->GetClockOffset());
  f.folder->RefreshMetadata(9);
  EXPECT_FALSE(one->GetReadFlagChanged());

  // A changed time takes the caller's clock offset. (A refresh reads only a
  // folder that changed since the last one: the item is saved again.)
  one->SetModificationTime(1);
  ASSERT_EQ(S_OK, unread.p->SaveChanges(KEEP_OPEN_READWRITE));
  f.folder->RefreshMetadata(11);
  EXPECT_EQ(FileTimeOf(unread), one->GetSourceModificationTime());
  EXPECT_EQ(11, one->GetClockOffset());

  // Deleted in Outlook: gone from the cache; seen again later: a new id.
  std::string entryId = EntryIdOf(unread);
  VmSBinary bytes;
  bytes.FromHexString(entryId.c_str());
  f.mapi.DeleteMessage(bytes);
  f.folder->RefreshMetadata(0);
  EXPECT_EQ(1u, f.folder->GetItems()->GetCount());
  EXPECT_FALSE(f.folder->GetItemDesc(oneId));
  VmIMessage three = NewItem(f.mapi, "Three");
  f.folder->RefreshMetadata(0);
  EXPECT_FALSE(DescOf(f.folder, three)->GetId() == oneId);

  // The cache file holds the result.
  CFolderCachePtr cache = StoreMapiEnvironment::MessageStore().GetFolderCache(EntryIdOf(f.mapi));
  ASSERT_TRUE(cache);
  EXPECT_FALSE(cache->IsDirty());
}

// The listing a partner gets is written from the cache's records as they
// are: the same bytes as the items' container writes.
TEST(OutlookFolder, ListingIsTheArchiveFormOfItsItems) {
  TestFolder f = MakeFolder("Listing");
  for (const char* subject : {"One", "Two", "Three", ""}) NewItem(f.mapi, subject);
  f.folder->RefreshMetadata(3);
  std::vector<CItemDescPtr> items = f.folder->GetItems()->GetItems();
  ASSERT_EQ(4u, items.size());
  items[0]->GetActivities()->Add(CItemActivity("OTHERPC", activityUploaded));
  items[1]->GetActivities()->SetChangedOn("PC");
  auto bytes = [](const std::function<void(VmMemoryArchive&)>& write) {
    VmMemoryArchive ar;
    write(ar);
    return std::string(reinterpret_cast<const char*>(ar.GetData()), ar.GetSize());
  };
  std::string listing = bytes([&](VmMemoryArchive& ar) { f.folder->WriteListing(ar); });
  EXPECT_EQ(bytes([&](VmMemoryArchive& ar) { f.folder->GetItems()->Serialize(ar); }), listing);
  CItemsContainer back;
  VmMemoryArchive ar;
  ar.WriteRaw(listing.data(), static_cast<DWORD>(listing.size()));
  ar.Rewind();
  back.Deserialize(ar);
  EXPECT_EQ(4u, back.GetCount());
}

TEST(OutlookFolder, ItemImagesAndSavingReceivedItems) {
  TestFolder source = MakeFolder("Source");
  VmIMessage original = NewItem(source.mapi, "Meeting notes");
  source.folder->RefreshMetadata(0);
  CItemDescPtr sourceDesc = DescOf(source.folder, original);
  CRefCountPtr<VmMemoryBuffer> image = source.folder->GetItemData(sourceDesc->GetId());
  ASSERT_TRUE(image);
  ASSERT_GT(image->GetSize(), 0u);
  EXPECT_EQ(0u, source.folder->GetItemData(VmGuid())->GetSize());

  TestFolder target = MakeFolder("Target");
  // A new id makes a new item.
  VmGuid id;
  target.folder->SaveItem(Received(id, true, 1000, 5), image);
  CItemDescPtr saved = target.folder->GetItemDesc(id);
  ASSERT_TRUE(saved);
  EXPECT_EQ("Meeting notes", saved->GetSubject());
  EXPECT_TRUE(saved->GetReadFlag());
  EXPECT_FALSE(saved->GetReadFlagChanged());
  EXPECT_EQ(1000, saved->GetSourceModificationTime());
  EXPECT_EQ(5, saved->GetClockOffset());
  EXPECT_EQ(1u, saved->GetActivities()->GetCount());
  VmIMessage written = OpenItem(target.mapi, saved->GetEntryId());
  ASSERT_FALSE(written.IsEmpty());
  EXPECT_EQ(FileTimeOf(written), saved->GetModificationTime());
  EXPECT_EQ("Body of Meeting notes", TextProp(written, PR_BODY_A));
  LONG flags = 0;
  written.GetProp(PR_MESSAGE_FLAGS, flags);
  EXPECT_EQ(MSGFLAG_READ, static_cast<ULONG>(flags) & MSGFLAG_READ);

  // The same id again rewrites the item in place, emptied first.
  std::string entryId = saved->GetEntryId();
  ASSERT_EQ(S_OK, written.SetProp(PR_BODY_HTML_A, "<p>stale</p>"));
  ASSERT_EQ(S_OK, written.p->SaveChanges(KEEP_OPEN_READWRITE));
  target.folder->SaveItem(Received(id, false, 2000, 6), image);
  saved = target.folder->GetItemDesc(id);
  EXPECT_EQ(entryId, saved->GetEntryId());
  EXPECT_FALSE(saved->GetReadFlag());
  VmIMessage rewritten = OpenItem(target.mapi, entryId);
  EXPECT_EQ("", TextProp(rewritten, PR_BODY_HTML_A));
  EXPECT_EQ("Meeting notes", TextProp(rewritten, PR_SUBJECT_A));
  EXPECT_EQ(1u, ItemCount(target.mapi));

  // Cached, but deleted in Outlook since the last refresh: the deletion
  // wins. Nothing is made, and the cache keeps the removal for the partner.
  VmSBinary bytes;
  bytes.FromHexString(entryId.c_str());
  target.mapi.DeleteMessage(bytes);
  EXPECT_THROW(target.folder->SaveItem(Received(id, false, 3000, 0), image), Error::VmException);
  EXPECT_EQ(0u, ItemCount(target.mapi));
  EXPECT_FALSE(target.folder->GetItemDesc(id));
  EXPECT_TRUE(target.folder->WasItemRemoved(id));
  target.folder->RefreshMetadata(0);
  EXPECT_EQ(0u, target.folder->GetItems()->GetCount());
}

TEST(OutlookFolder, FailedSaveLeavesTheExistingItemAndTheCacheAsTheyWere) {
  TestFolder f = MakeFolder("Failing save");
  VmIMessage item = NewItem(f.mapi, "Keep me");
  f.folder->RefreshMetadata(0);
  CItemDescPtr desc = DescOf(f.folder, item);
  CRefCountPtr<VmMemoryBuffer> image = f.folder->GetItemData(desc->GetId());

  SetFault("IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, 1);
  EXPECT_THROW(f.folder->SaveItem(Received(desc->GetId(), true, 1, 1), image), Error::VmException);
  ClearFaults();
  VmIMessage again = OpenItem(f.mapi, desc->GetEntryId());
  EXPECT_EQ("Keep me", TextProp(again, PR_SUBJECT_A));
  EXPECT_EQ("Body of Keep me", TextProp(again, PR_BODY_A));
  EXPECT_EQ(desc.Get(), f.folder->GetItemDesc(desc->GetId()).Get());

  // No image: refused before anything is touched.
  EXPECT_THROW(f.folder->SaveItem(Received(VmGuid(), true, 1, 1), CRefCountPtr<VmMemoryBuffer>(new VmMemoryBuffer())),
               Error::VmException);
  EXPECT_EQ(1u, ItemCount(f.mapi));
}

// Two connections' threads store received items in one group: an item
// joins the cache only once its commit is done, whichever thread commits,
// and each thread hears that its own items are stored.
TEST(OutlookFolder, ReceivedItemsSavedInAGroupJoinTheCacheOnceCommitted) {
  CRefCountPtr<VmMemoryBuffer> image = ImageOfNewItem("GroupSource", "Grouped");
  TestFolder target = MakeFolder("GroupTarget");
  VmGuid first, second;
  bool firstStored = false, secondStored = false;
  std::mutex lock;
  std::condition_variable turn;
  int step = 0;
  auto waitFor = [&](int s) {
    std::unique_lock<std::mutex> g(lock);
    turn.wait(g, [&] { return step >= s; });
  };
  auto next = [&] {
    std::lock_guard<std::mutex> g(lock);
    ++step;
    turn.notify_all();
  };
  std::thread one([&] {
    CReceivedItemsGroup::CDeferral deferral;
    target.folder->SaveItem(Received(first, false, 1000, 0), image);
    next();
    waitFor(2);
    firstStored = CReceivedItemsGroup::Commit();  // committed by the other thread already
  });
  std::thread two([&] {
    waitFor(1);
    {
      CReceivedItemsGroup::CDeferral deferral;
      target.folder->SaveItem(Received(second, false, 1000, 0), image);
    }
    EXPECT_FALSE(target.folder->GetItemDesc(first));
    EXPECT_FALSE(target.folder->GetItemDesc(second));
    secondStored = CReceivedItemsGroup::Commit();
    next();
  });
  one.join();
  two.join();
  EXPECT_TRUE(firstStored);
  EXPECT_TRUE(secondStored);
  ASSERT_TRUE(target.folder->GetItemDesc(first));
  ASSERT_TRUE(target.folder->GetItemDesc(second));
  EXPECT_EQ(2u, ItemCount(target.mapi));
  EXPECT_FALSE(OpenItem(target.mapi, target.folder->GetItemDesc(first)->GetEntryId()).IsEmpty());
  EXPECT_TRUE(CReceivedItemsGroup::Commit());  // nothing of this thread waits
}

// Whoever looks at the folder while received items wait for their commit
// finds them committed and known: a refresh neither takes them for the
// user's items nor removes their records, and an item received twice in one
// group is stored once.
TEST(OutlookFolder, ItemsWaitingForTheirCommitAreCommittedBeforeAnyoneLooks) {
  CRefCountPtr<VmMemoryBuffer> image = ImageOfNewItem("WaitSource", "Waiting");
  TestFolder target = MakeFolder("WaitTarget");
  VmGuid known, twice;
  target.folder->SaveItem(Received(known, false, 1000, 0), image);
  target.folder->RefreshMetadata(0);

  std::thread([&] {
    CReceivedItemsGroup::CDeferral deferral;
    target.folder->SaveItem(Received(known, false, 2000, 0), image);
    target.folder->SaveItem(Received(twice, false, 1000, 0), image);
    target.folder->SaveItem(Received(twice, true, 3000, 0), image);
  }).join();
  EXPECT_EQ(2u, ItemCount(target.mapi));

  target.folder->RefreshMetadata(0);
  EXPECT_EQ(2u, target.folder->GetItems()->GetCount());
  EXPECT_FALSE(target.folder->WasItemRemoved(known));
  ASSERT_TRUE(target.folder->GetItemDesc(known));
  EXPECT_EQ(2000, target.folder->GetItemDesc(known)->GetSourceModificationTime());
  ASSERT_TRUE(target.folder->GetItemDesc(twice));
  EXPECT_EQ(3000, target.folder->GetItemDesc(twice)->GetSourceModificationTime());
  EXPECT_TRUE(target.folder->GetItemDesc(twice)->GetReadFlag());
}

TEST(OutlookFolder, DeletedItemsGoToTheBackupFolder) {
  TestFolder f = MakeFolder("Deleting");
  VmIMessage item = NewItem(f.mapi, "Old item");
  f.folder->RefreshMetadata(0);
  CItemDescPtr desc = DescOf(f.folder, item);
  size_t inBackup = ItemCount(Backup());

  EXPECT_TRUE(f.folder->DeleteItemById(desc->GetId()));
  EXPECT_EQ(0u, ItemCount(f.mapi));
  EXPECT_EQ(inBackup + 1, ItemCount(Backup()));
  EXPECT_FALSE(f.folder->GetItemDesc(desc->GetId()));

  // Not in the cache: nothing to move.
  EXPECT_FALSE(f.folder->DeleteItemById(VmGuid()));
  EXPECT_TRUE(f.folder->DeleteItem(Received(VmGuid(), true, 0, 0)));
  EXPECT_FALSE(f.folder->DeleteItem(CItemDescPtr()));

  // A move that fails while the item is still there is no deletion.
  VmIMessage stays = NewItem(f.mapi, "Stays");
  f.folder->RefreshMetadata(0);
  CItemDescPtr staysDesc = DescOf(f.folder, stays);
  SetFault("IMAPIFolder::CopyMessages", MAPI_E_DISK_ERROR, 1);
  EXPECT_FALSE(f.folder->DeleteItem(staysDesc));
  ClearFaults();
  EXPECT_EQ(1u, ItemCount(f.mapi));
  EXPECT_TRUE(f.folder->GetItemDesc(staysDesc->GetId()));
}

TEST(OutlookFolder, PartnersDescriptorAndSubfolders) {
  TestFolder f = MakeFolder("Parent folder", "IPF.Appointment");
  EXPECT_TRUE(f.folder->RegisterSyncPartner("{PARTNERSHIP-1}"));
  EXPECT_FALSE(f.folder->RegisterSyncPartner("{PARTNERSHIP-1}"));
  CFolderCachePtr cache = StoreMapiEnvironment::MessageStore().GetFolderCache(EntryIdOf(f.mapi));
  EXPECT_FALSE(cache->IsDirty());
  EXPECT_TRUE(cache->HasSyncPartner("{PARTNERSHIP-1}"));

  CFolderDescPtr desc = f.folder->GetFolderDesc();
  EXPECT_EQ(EntryIdOf(f.mapi), desc->GetEntryId());
  EXPECT_EQ(EntryIdOf(f.mapi), f.folder->GetEntryId());
  EXPECT_EQ(NameOf(f.mapi), desc->GetName());
  EXPECT_EQ(FolderKindCalendar, desc->GetKind());
  EXPECT_NE(std::string::npos, f.folder->GetName().find("\\" + NameOf(f.mapi)));

  // Created, or opened when the name exists; the default mark is no kind.
  std::string made = f.folder->CreateSubfolder(CFolderDescPtr(new CFolderDesc("", "Child", false, FolderKindContacts)));
  ASSERT_FALSE(made.empty());
  std::string again = f.folder->CreateSubfolder(
      CFolderDescPtr(new CFolderDesc("", "Child", false, FolderKindCalendar | FolderKindDefault)));
  EXPECT_EQ(made, again);
  VmIMAPIFolder child = ChildNamed(f.mapi, "Child");
  std::string cls;
  child.GetProp(PR_CONTAINER_CLASS_A, cls);
  EXPECT_EQ("IPF.Appointment", cls);
  std::string second = f.folder->CreateSubfolder(CFolderDescPtr(new CFolderDesc("", "Second", false, FolderKindNotes)));
  EXPECT_EQ((std::vector<std::string>{made, second}), f.folder->EnumChildFoldersEntryIds());

  // Deleting moves into the backup folder; a taken name gets the first free
  // number, names compared without regard to case.
  VmIMAPIFolder backup = Backup();
  VmIMAPIFolder taken1, taken2;
  ASSERT_EQ(S_OK, backup.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("second"), const_cast<LPTSTR>(""), nullptr,
                                         OPEN_IF_EXISTS, &taken1.p));
  ASSERT_EQ(S_OK, backup.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("SECOND1"), const_cast<LPTSTR>(""), nullptr,
                                         OPEN_IF_EXISTS, &taken2.p));
  EXPECT_TRUE(f.folder->DeleteFolder(second));
  VmIMAPIFolder moved = ChildNamed(backup, "Second2");
  ASSERT_FALSE(moved.IsEmpty());
  EXPECT_EQ(second, EntryIdOf(moved));
  // A renamed folder whose move still fails keeps its place and its name.
  std::string third = f.folder->CreateSubfolder(CFolderDescPtr(new CFolderDesc("", "Third", false, FolderKindNotes)));
  SetFault("IMAPIFolder::CopyFolder", MAPI_E_COLLISION, 2);
  EXPECT_FALSE(f.folder->DeleteFolder(third));
  ClearFaults();
  EXPECT_EQ(third, EntryIdOf(ChildNamed(f.mapi, "Third")));
  EXPECT_TRUE(f.folder->DeleteFolder(third));
  EXPECT_TRUE(f.folder->DeleteFolder(made));
  EXPECT_FALSE(ChildNamed(backup, "Child").IsEmpty());
  EXPECT_TRUE(f.folder->EnumChildFoldersEntryIds().empty());
  EXPECT_FALSE(f.folder->DeleteFolder("00"));

  f.folder->Rename("Renamed folder");
  EXPECT_EQ("Renamed folder", NameOf(f.mapi));
}

// The program ended after the received item was committed and before its
// cache record was written: the next refresh knows the item by the record
// committed with it, so it is neither new nor sent back as a duplicate. A
// copy the user makes of it is a new item.
TEST(OutlookFolder, ReceivedItemIsKnownAgainWhenItsCacheRecordWasLost) {
  CRefCountPtr<VmMemoryBuffer> image = ImageOfNewItem("Kill source", "Travel plan");

  TestFolder target = MakeFolder("Kill target");
  VmGuid id;
  target.folder->SaveItem(Received(id, false, 1000, 5), image);
  std::string entryId = target.folder->GetItemDesc(id)->GetEntryId();
  CFolderCachePtr cache = StoreMapiEnvironment::MessageStore().GetFolderCache(target.folder->GetEntryId());
  cache->Clear();  // as the cache file was before the item came

  target.folder->RefreshMetadata(77);
  ASSERT_EQ(1u, target.folder->GetItems()->GetCount());
  CItemDescPtr known = target.folder->GetItemDesc(id);
  ASSERT_TRUE(known);
  EXPECT_EQ(entryId, known->GetEntryId());
  EXPECT_EQ(1000, known->GetSourceModificationTime());
  EXPECT_EQ(5, known->GetClockOffset());
  EXPECT_TRUE(known->GetActivities()->HasExchangedWith("OTHERPC"));

  VmSBinary bytes;
  bytes.FromHexString(entryId.c_str());
  SBinary one{bytes.cb, bytes.lpb};
  ENTRYLIST list{1, &one};
  ASSERT_EQ(S_OK, target.mapi.p->CopyMessages(&list, nullptr, target.mapi.p, 0, nullptr, 0));
  target.folder->RefreshMetadata(77);
  std::vector<CItemDescPtr> items = target.folder->GetItems()->GetItems();
  ASSERT_EQ(2u, items.size());
  EXPECT_NE(items[0]->GetId(), items[1]->GetId());
  EXPECT_EQ(entryId, target.folder->GetItemDesc(id)->GetEntryId());

  // Within one refresh the item is deleted and another copy of it appears:
  // the item counts as removed here, and the copy is a new item.
  ASSERT_EQ(S_OK, target.mapi.p->CopyMessages(&list, nullptr, target.mapi.p, 0, nullptr, 0));
  target.mapi.DeleteMessage(bytes);
  target.folder->RefreshMetadata(77);
  items = target.folder->GetItems()->GetItems();
  ASSERT_EQ(2u, items.size());
  EXPECT_FALSE(target.folder->GetItemDesc(id));
  EXPECT_TRUE(target.folder->WasItemRemoved(id));
}

// A download decided before the user deleted the item here, arriving after a
// refresh has already moved its record to the removals: nothing is stored.
TEST(OutlookFolder, DownloadOfAnItemDeletedHereSinceIsRefused) {
  CRefCountPtr<VmMemoryBuffer> image = ImageOfNewItem("Late source", "Late change");

  TestFolder target = MakeFolder("Late target");
  VmGuid id;
  target.folder->SaveItem(Received(id, false, 1000, 5), image);
  VmSBinary bytes;
  bytes.FromHexString(target.folder->GetItemDesc(id)->GetEntryId().c_str());
  SBinary one{bytes.cb, bytes.lpb};
  ENTRYLIST list{1, &one};
  ASSERT_EQ(S_OK, target.mapi.p->DeleteMessages(&list, 0, nullptr, 0));
  target.folder->RefreshMetadata(0);
  ASSERT_TRUE(target.folder->WasItemRemoved(id));

  EXPECT_THROW(target.folder->SaveItem(Received(id, false, 2000, 5), image), Error::VmException);
  EXPECT_EQ(0u, ItemCount(target.mapi));
  EXPECT_TRUE(target.folder->WasItemRemoved(id));
}

// Deleting a subfolder whose name is taken in the backup folder moves it
// under a new name in one step: a move that fails leaves it untouched.
TEST(OutlookFolder, FolderDeleteRenamesOnlyWithTheMove) {
  TestFolder f = MakeFolder("Delete parent");
  VmIMAPIFolder backup = Backup();
  VmIMAPIFolder taken;
  ASSERT_EQ(S_OK, backup.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>("Shared name"), const_cast<LPTSTR>(""),
                                         nullptr, OPEN_IF_EXISTS, &taken.p));
  std::string child =
      f.folder->CreateSubfolder(CFolderDescPtr(new CFolderDesc("", "Shared name", false, FolderKindNotes)));
  // The renamed move fails too; no property of the folder is ever saved on
  // the way, so failing saves change nothing either.
  SetFault("IMAPIFolder::CopyFolder", MAPI_E_COLLISION, 2);
  SetFault("IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, 100);
  EXPECT_FALSE(f.folder->DeleteFolder(child));
  ClearFaults();
  EXPECT_EQ(child, EntryIdOf(ChildNamed(f.mapi, "Shared name")));
  SetFault("IMAPIProp::SaveChanges", MAPI_E_DISK_ERROR, 100);
  EXPECT_TRUE(f.folder->DeleteFolder(child));
  ClearFaults();
  EXPECT_EQ(child, EntryIdOf(ChildNamed(backup, "Shared name1")));
  // Gone from here already: nothing left to do.
  EXPECT_TRUE(f.folder->DeleteFolder(child));
}

namespace {

// What a refresh leaves in the cache, record by record (the read-change
// marks aside: a second reading of the same state clears them).
std::vector<std::string> Records(const IFolderPtr& folder) {
  std::vector<std::string> out;
  for (const CItemDescPtr& item : folder->GetItems()->GetItems())
    out.push_back(item->GetId().ToString() + " " + item->GetEntryId() + " '" + item->GetSubject() + "' " +
                  std::to_string(item->GetModificationTime()) + " " +
                  std::to_string(item->GetSourceModificationTime()) + " " + std::to_string(item->GetClockOffset()) +
                  (item->GetReadFlag() ? " read" : " unread"));
  for (const VmGuid& id : folder->GetRemovedItemIds()) out.push_back("removed " + id.ToString());
  std::sort(out.begin(), out.end());
  return out;
}

SBinary BytesOf(const std::string& entryId, VmSBinary& holder) {
  holder.FromHexString(entryId.c_str());
  return SBinary{holder.cb, holder.lpb};
}

struct SChangeScene {
  TestFolder folder, other;
  VmIMessage a, b, c, elsewhere;
};

}  // namespace

// After the first refresh, a refresh reads only the items the store names as
// changed since: whatever the change, it leaves the cache as a whole reading
// of the folder would.
TEST(OutlookFolder, RefreshOfTheChangedItemsAgreesWithAWholeReading) {
  auto move = [](const VmIMAPIFolder& from, const VmIMessage& item, const VmIMAPIFolder& to, ULONG flags) {
    VmSBinary holder;
    SBinary one = BytesOf(EntryIdOf(item), holder);
    ENTRYLIST list{1, &one};
    ASSERT_EQ(S_OK, from.p->CopyMessages(&list, nullptr, to.p, 0, nullptr, flags));
  };
  struct SCase {
    const char* name;
    std::function<void(SChangeScene&)> change;
  };
  const SCase cases[] = {
      {"nothing", [](SChangeScene&) {}},
      {"changed", [](SChangeScene& s) {
         s.a.SetProp(PR_SUBJECT_A, std::string("One, again"));
         ASSERT_EQ(S_OK, s.a.p->SaveChanges(KEEP_OPEN_READWRITE));
       }},
      {"read", [](SChangeScene& s) {
         ASSERT_EQ(S_OK, s.b.p->SetReadFlag(0));
         ASSERT_EQ(S_OK, s.b.p->SaveChanges(KEEP_OPEN_READWRITE));
       }},
      {"deleted", [](SChangeScene& s) {
         VmSBinary holder;
         BytesOf(EntryIdOf(s.c), holder);
         s.folder.mapi.DeleteMessage(holder);
       }},
      {"new", [](SChangeScene& s) { NewItem(s.folder.mapi, "Four"); }},
      {"new without subject", [](SChangeScene& s) {
         VmIMessage bare;
         ASSERT_EQ(S_OK, s.folder.mapi.p->CreateMessage(nullptr, 0, &bare.p));
         ASSERT_EQ(S_OK, bare.p->SaveChanges(KEEP_OPEN_READWRITE));
       }},
      {"moved out", [&](SChangeScene& s) { move(s.folder.mapi, s.a, s.other.mapi, MESSAGE_MOVE); }},
      {"moved in", [&](SChangeScene& s) { move(s.other.mapi, s.elsewhere, s.folder.mapi, MESSAGE_MOVE); }},
      {"copied here", [&](SChangeScene& s) { move(s.folder.mapi, s.b, s.folder.mapi, 0); }},
      {"another folder only", [](SChangeScene& s) { NewItem(s.other.mapi, "Not here"); }},
      {"several", [&](SChangeScene& s) {
         VmSBinary holder;
         BytesOf(EntryIdOf(s.a), holder);
         s.folder.mapi.DeleteMessage(holder);
         ASSERT_EQ(S_OK, s.c.p->SetReadFlag(0));
         ASSERT_EQ(S_OK, s.c.p->SaveChanges(KEEP_OPEN_READWRITE));
         NewItem(s.folder.mapi, "Five");
       }},
  };
  int n = 0;
  for (const SCase& test : cases) {
    SCOPED_TRACE(test.name);
    SChangeScene s;
    s.folder = MakeFolder(std::string("Changes ") + std::to_string(++n));
    s.other = MakeFolder(std::string("Changes elsewhere ") + std::to_string(n));
    s.a = NewItem(s.folder.mapi, "One");
    s.b = NewItem(s.folder.mapi, "Two", true);
    s.c = NewItem(s.folder.mapi, "Three");
    s.elsewhere = NewItem(s.other.mapi, "Elsewhere");
    s.folder.folder->RefreshMetadata(3);
    // The item c was exchanged: its removal is remembered.
    s.folder.folder->GetItemDesc(DescOf(s.folder.folder, s.c)->GetId())
        ->GetActivities()
        ->Add(CItemActivity("OTHERPC", activityUploaded));

    test.change(s);
    s.folder.folder->RefreshMetadata(5);
    std::vector<std::string> changesOnly = Records(s.folder.folder);

    CFolderCachePtr cache = StoreMapiEnvironment::MessageStore().GetFolderCache(s.folder.folder->GetEntryId());
    ASSERT_TRUE(cache);
    ASSERT_NE(0, cache->GetChangesMark());
    cache->SetChangesMark(0);
    cache->SetRefreshedAt(0);
    s.folder.folder->RefreshMetadata(5);
    EXPECT_EQ(Records(s.folder.folder), changesOnly);
  }
}

// Only the changed items are read; when the store cannot name them, the
// whole folder is read again. (Records are set apart from what the store
// holds to see which were read.)
TEST(OutlookFolder, RefreshReadsTheWholeFolderWhenTheStoreCannotNameTheChanges) {
  TestFolder f = MakeFolder("Changes named");
  VmIMessage one = NewItem(f.mapi, "One");
  VmIMessage two = NewItem(f.mapi, "Two");
  f.folder->RefreshMetadata(0);
  CItemDescPtr first = DescOf(f.folder, one), second = DescOf(f.folder, two);
  first->SetModificationTime(1);
  second->SetModificationTime(1);
  ASSERT_EQ(S_OK, one.p->SaveChanges(KEEP_OPEN_READWRITE));
  f.folder->RefreshMetadata(0);
  EXPECT_EQ(FileTimeOf(one), first->GetModificationTime());
  EXPECT_EQ(1, second->GetModificationTime());

  SetFault("MAPIGetFolderChanges", MAPI_E_NOT_FOUND, 1);
  f.folder->RefreshMetadata(0);
  ClearFaults();
  EXPECT_EQ(FileTimeOf(two), second->GetModificationTime());
}
