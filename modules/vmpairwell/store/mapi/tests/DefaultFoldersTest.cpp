// Default-folder ids and the backup folder over a store made by the MAPI
// layer.
#include "FolderKind.h"
#include "FolderWalkers.h"
#include "MapiBackupFolder.h"
#include "MapiDefaultFoldersEntryIds.h"
#include "StoreMapiFixture.h"
#include "VmException.h"

namespace {

// The entry id kept in the store's named property, as hex text.
std::string RememberedBackupId(VmIMsgStore& store) {
  ULONG tag = PublicStringsBinaryTag(store.p, u"VmBackupFolder", false);
  // A zero tag becomes an empty string, which cannot equal the hex id of a real folder, so the
  // comparisons in the tests fail instead of reading some other property.
  if (!tag) return std::string();
  VmSBinary id;
  store.GetProp(tag, id);
  return id.ToHexString();
}

// The journal test deletes a property in this store and leaves it deleted, so a test that needs
// all eight default folders should not take its store from here.
VmIMsgStore HomeStore() { return StoreMapiEnvironment::MessageStore().GetSessionCache()->GetSession("Home").GetStore(); }

}  // namespace

TEST(DefaultFolders, CollectsTheEightDefaultFoldersWithTheirKinds) {
  VmIMsgStore store = StoreMapiEnvironment::Session().GetStore();
  CMapiDefaultFoldersEntryIds ids(store);
  // The eight rows below have eight different kinds, so once each is found, this exact size leaves
  // no room for an extra entry.
  ASSERT_EQ(8u, ids.size());
  const struct {
    const char* name;
    uint32_t kind;
  } expected[] = {{"Calendar", FolderKindCalendar}, {"Contacts", FolderKindContacts}, {"Journal", FolderKindJournal},
                  {"Notes", FolderKindNotes},       {"Tasks", FolderKindTasks},       {"Drafts", FolderKindDrafts},
                  {"Inbox", FolderKindInbox},       {"Sent Items", FolderKindSentItems}};
  VmIMAPIFolder root(store.OpenRootFolder());
  for (const auto& e : expected) {
    VmIMAPIFolder folder = ChildNamed(root, e.name);
    ASSERT_FALSE(folder.IsEmpty()) << e.name;
    std::string id = EntryIdOf(folder);
    EXPECT_TRUE(ids.IsDefaultFolder(id)) << e.name;
    // GetKind gives the bare kind without the FolderKindDefault bit; the folder tree adds that bit
    // itself.
    EXPECT_EQ(e.kind, ids.GetKind(id)) << e.name;
    // Entry ids are compared as exact text.
    std::string lower = id;
    // Hex ids carry upper-case digits, so "0A1F" turns into "0a1f" and must no longer match. The
    // cast to unsigned char keeps std::tolower defined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(ids.IsDefaultFolder(lower)) << e.name;
  }
  EXPECT_FALSE(ids.IsDefaultFolder(EntryIdOf(ChildNamed(root, "Outbox"))));
  EXPECT_FALSE(ids.IsDefaultFolder(EntryIdOf(ChildNamed(root, "Deleted Items"))));
}

TEST(DefaultFolders, StoreWithoutJournalStopsAfterContactsAndEmptyStoreGivesNone) {
  VmIMsgStore store = HomeStore();
  VmIMAPIFolder inbox(store.GetInbox());
  SizedSPropTagArray(1, journal) = {1, {PR_IPM_JOURNAL_ENTRYID}};
  ASSERT_EQ(S_OK, inbox.p->DeleteProps(reinterpret_cast<LPSPropTagArray>(&journal), nullptr));
  // The collection is built afterwards from the store, so the deletion has to be saved first.
  // KEEP_OPEN_READWRITE leaves inbox usable for the id check further down.
  ASSERT_EQ(S_OK, inbox.p->SaveChanges(KEEP_OPEN_READWRITE));

  CMapiDefaultFoldersEntryIds ids(store);
  // Collecting ends at the first missing id instead of skipping it: Calendar and Contacts come
  // before Journal, so the size is 2 and not 7, and even the inbox is left out.
  EXPECT_EQ(2u, ids.size());
  VmIMAPIFolder root(store.OpenRootFolder());
  EXPECT_EQ(static_cast<uint32_t>(FolderKindCalendar), ids.GetKind(EntryIdOf(ChildNamed(root, "Calendar"))));
  EXPECT_EQ(static_cast<uint32_t>(FolderKindContacts), ids.GetKind(EntryIdOf(ChildNamed(root, "Contacts"))));
  EXPECT_FALSE(ids.IsDefaultFolder(EntryIdOf(inbox)));

  // The braces matter: with parentheses, VmIMsgStore() would be parsed as a parameter and the line
  // would declare a function. An empty store gives an empty collection here, while
  // CMapiBackupFolder throws for it.
  CMapiDefaultFoldersEntryIds none{VmIMsgStore()};
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.IsDefaultFolder(""));
}

// The steps build on one another: the folder from logon is renamed, then the renamed one is
// deleted, so their order cannot change.
TEST(BackupFolder, IsMadeOnceRememberedFoundAfterRenameAndRemadeAfterDelete) {
  VmIMsgStore store = HomeStore();
  VmIMAPIFolder root(store.OpenRootFolder());
  // The session made it at logon.
  VmIMAPIFolder made = ChildNamed(root, "VmBackupFolder");
  ASSERT_FALSE(made.IsEmpty());
  EXPECT_EQ(EntryIdOf(made), RememberedBackupId(store));
  EXPECT_EQ(EntryIdOf(made), EntryIdOf(CMapiBackupFolder(store).GetFolder()));

  // Renamed by the user: found again through the named property.
  ASSERT_EQ(S_OK, made.SetProp(PR_DISPLAY_NAME_A, "Old things"));
  ASSERT_EQ(S_OK, made.p->SaveChanges(KEEP_OPEN_READWRITE));
  {
    CMapiBackupFolder again(store);
    EXPECT_EQ(EntryIdOf(made), EntryIdOf(again.GetFolder()));
    EXPECT_EQ("Old things", NameOf(again.GetFolder()));
    // A lookup by name would have missed the renamed folder and made a second one; its absence
    // shows that the remembered id was used.
    EXPECT_TRUE(ChildNamed(root, "VmBackupFolder").IsEmpty());
  }

  // Deleted: a new one is made and remembered.
  VmSBinary oldId;
  // The id is read while the folder still exists, because both the deletion and the later
  // comparison with the new id need it.
  made.GetProp(PR_ENTRYID, oldId);
  ASSERT_EQ(S_OK, root.p->DeleteFolder(oldId.cb, oldId.AsEntryID(), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES));
  CMapiBackupFolder remade(store);
  std::string newId = EntryIdOf(remade.GetFolder());
  EXPECT_NE(oldId.ToHexString(), newId);
  EXPECT_EQ("VmBackupFolder", NameOf(remade.GetFolder()));
  EXPECT_EQ(newId, RememberedBackupId(store));
}

TEST(BackupFolder, EmptyStoreIsRefused) {
  try {
    CMapiBackupFolder backup{VmIMsgStore()};
    FAIL() << "no exception";
  } catch (const Error::VmException& e) {
    EXPECT_EQ("Invalid MAPI message store pointer!", e.GetText());
  }
}

TEST(BackupFolder, FreeNumberedNameSkipsNamesTakenInAnyCase) {
  CMapiBackupFolder backup(HomeStore());
  VmIMAPIFolder folder = backup.GetFolder();
  // With false, "Trips" and "TRIPS1" block their names but the padded " trips2 " does not, giving
  // Trips2. With true the padding is ignored as well, giving Trips3.
  for (const char* taken : {"Trips", "TRIPS1", " trips2 "}) {
    VmIMAPIFolder made;
    ASSERT_EQ(S_OK, folder.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(taken), const_cast<LPTSTR>(""), nullptr,
                                           0, &made.p))
        << taken;
  }
  EXPECT_EQ("Trips2", backup.FreeNumberedName("Trips", false));
  EXPECT_EQ("Trips3", backup.FreeNumberedName("Trips", true));
  // Numbering starts at 1 even when the bare name is free.
  EXPECT_EQ("Walks1", backup.FreeNumberedName("Walks", true));
}
