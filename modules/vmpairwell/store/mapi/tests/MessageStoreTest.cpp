// The message store and its sessions per profile over the MAPI layer.
#include <fstream>

#include "FolderKind.h"
#include "StoreMapiFixture.h"
#include "ProfMan.h"
#include "VmException.h"
#include "VmExceptionStoreUnavailable.h"

namespace {

CMessageStore& Store() { return StoreMapiEnvironment::MessageStore(); }

std::string ReadLog() {
  // The process log lives below the user's data folders.
  std::string cmd = "cat $(find '" + StoreMapiEnvironment::Home() + "' -path '*Logs*' -name '*.txt' 2>/dev/null) 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

}  // namespace

TEST(SessionCache, OneLogonPerProfileWhateverTheCaseAndBlanks) {
  CMapiSessionCachePtr sessions = Store().GetSessionCache();
  CMapiSession a = sessions->GetSession("Work");
  size_t count = sessions->GetCount();
  CMapiSession b = sessions->GetSession("  wORK\t");
  EXPECT_EQ(count, sessions->GetCount());
  EXPECT_EQ(a.GetSession().p, b.GetSession().p);
  EXPECT_EQ(a.GetStore().p, b.GetStore().p);
  EXPECT_EQ(a.GetBackupFolder().Get(), b.GetBackupFolder().Get());
  EXPECT_TRUE(a.GetStoreEntryId().IsValid());
  EXPECT_NE(a.GetStore().p, sessions->GetSession("Home").GetStore().p);

  // A failed logon is not kept: the next request tries again.
  size_t before = sessions->GetCount();
  EXPECT_THROW(sessions->GetSession("No such profile"), Error::VmException);
  EXPECT_EQ(before, sessions->GetCount());
  SetFault("MAPILogonEx", MAPI_E_USER_CANCEL, 1);
  CMessageStore fresh(StoreMapiEnvironment::Home() + "/fresh-data");
  try {
    fresh.GetRootFolder("Work");
    ADD_FAILURE() << "no exception";
  } catch (const Error::VmException& e) {
    EXPECT_EQ(0u, e.GetText().find("Failed to logon to MAPI session."));
  }
  ClearFaults();
  EXPECT_EQ(0u, fresh.GetSessionCache()->GetCount());
  EXPECT_TRUE(fresh.GetRootFolder("Work"));
  EXPECT_EQ(1u, fresh.GetSessionCache()->GetCount());

  // A profile without a store: the user hears which profile and what to do.
  ProfMan::CProfManProfilesArray().CreateNewProfile("Empty");
  try {
    sessions->GetSession("Empty");
    ADD_FAILURE() << "no exception";
  } catch (const Error::VmExceptionStoreUnavailable& e) {
    EXPECT_EQ(Error::VmExceptionStoreUnavailable::Reason::NoDefaultStore, e.GetReason());
    EXPECT_EQ("The mail profile 'Empty' has no default mail store. Choose its default store in the mail program.",
              e.GetText());
  }
  EXPECT_EQ(before, sessions->GetCount());
  ProfMan::CProfManProfilesArray().DeleteExistingProfile("Empty");
}

TEST(MessageStore, FoldersAndTheirCaches) {
  VmIMAPIFolder mapi = NewRootFolder("Cached", "IPF.Note");
  std::string id = EntryIdOf(mapi);
  // No cache until the folder is opened through the store.
  EXPECT_FALSE(Store().GetFolderCache(id));
  IFolderPtr folder = Store().FindFolder("Work", id);
  ASSERT_TRUE(folder);
  CFolderCachePtr cache = Store().GetFolderCache(id);
  ASSERT_TRUE(cache);
  // Two folder objects share the folder's one cache.
  IFolderPtr again = Store().FindFolder("work", id);
  NewItem(mapi, "Shared");
  folder->RefreshMetadata(0);
  EXPECT_EQ(1u, again->GetItems()->GetCount());
  // The cache file is written with the index that names it.
  {
    CFolderCacheContainer reread(Store().GetFolderCacheContainer()->GetDataFolder());
    reread.Open();
    ASSERT_TRUE(reread.FindCache(id));
    EXPECT_EQ(1u, reread.FindCache(id)->GetItems().size());
  }

  // An empty id names no folder (a pair whose folder is still to be made is
  // never taken for the top of the store); the raw holder opens the root; a
  // deleted folder is null.
  IFolderPtr root = Store().GetRootFolder("Work");
  EXPECT_FALSE(Store().FindFolder("Work", ""));
  EXPECT_EQ(root->GetEntryId(), EntryIdOf(Store().OpenMapiFolder("Work", "")));
  VmIMAPIFolder top(StoreMapiEnvironment::Session().GetStore().OpenRootFolder());
  VmSBinary bytes;
  mapi.GetProp(PR_ENTRYID, bytes);
  ASSERT_EQ(S_OK, top.p->DeleteFolder(bytes.cb, bytes.AsEntryID(), 0, nullptr, DEL_FOLDERS | DEL_MESSAGES));
  EXPECT_FALSE(Store().FindFolder("Work", id));
  EXPECT_TRUE(Store().OpenMapiFolder("Work", id).IsEmpty());
  EXPECT_FALSE(Store().FindFolder("Work", "NOTHEX"));
}

TEST(MessageStore, DefaultFolderIdsByKind) {
  VmIMAPIFolder top(StoreMapiEnvironment::Session().GetStore().OpenRootFolder());
  const struct {
    uint32_t kind;
    const char* folder;
  } cases[] = {{FolderKindMail, "Inbox"},        {FolderKindTasks, "Tasks"},
               {FolderKindJournal, "Journal"},   {FolderKindContacts, "Contacts"},
               {FolderKindCalendar, "Calendar"}, {FolderKindNotes, "Notes"},
               {FolderKindInbox, "Inbox"},       {FolderKindOutbox, "Outbox"},
               {FolderKindSentItems, "Sent Items"}, {FolderKindDeletedItems, "Deleted Items"},
               {FolderKindDrafts, "Drafts"},     {FolderKindCalendar | FolderKindDefault, "Calendar"},
               {FolderKindTasks | FolderKindCalendar, "Tasks"}};
  for (const auto& c : cases)
    EXPECT_EQ(EntryIdOf(ChildNamed(top, c.folder)), Store().GetDefaultFolderEntryId("Work", c.kind)) << c.folder;
  EXPECT_EQ("", Store().GetDefaultFolderEntryId("Work", 0));
  EXPECT_EQ("", Store().GetDefaultFolderEntryId("Work", 0x40 | 0x80 | FolderKindDefault));
}

TEST(MessageStore, EraseFolderContentsBacksUpFirst) {
  VmIMAPIFolder mapi = NewRootFolder("Erase me", "IPF.Note");
  std::string name = NameOf(mapi);
  NewItem(mapi, "First");
  NewItem(mapi, "Second");
  VmIMAPIFolder backup = StoreMapiEnvironment::Session().GetBackupFolder()->GetFolder();

  ASSERT_TRUE(Store().EraseFolderContents("Work", EntryIdOf(mapi)));
  EXPECT_EQ(0u, ItemCount(mapi));
  VmIMAPIFolder copy = ChildNamed(backup, name);
  ASSERT_FALSE(copy.IsEmpty());
  EXPECT_EQ(2u, ItemCount(copy));

  // The name is taken now (in another letter case too): the next copy gets
  // the first free number.
  VmIMAPIFolder upper;
  std::string upperName = name + "1";
  for (char& c : upperName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_EQ(S_OK, backup.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(upperName.c_str()),
                                         const_cast<LPTSTR>(""), nullptr, 0, &upper.p));
  NewItem(mapi, "Third");
  ASSERT_TRUE(Store().EraseFolderContents("Work", EntryIdOf(mapi)));
  VmIMAPIFolder numbered = ChildNamed(backup, name + "2");
  ASSERT_FALSE(numbered.IsEmpty());
  EXPECT_EQ(1u, ItemCount(numbered));
  EXPECT_EQ(0u, ItemCount(mapi));

  // A failed backup deletes nothing.
  NewItem(mapi, "Fourth");
  SetFault("IMAPIFolder::CopyFolder", MAPI_E_DISK_ERROR, 1);
  EXPECT_FALSE(Store().EraseFolderContents("Work", EntryIdOf(mapi)));
  ClearFaults();
  EXPECT_EQ(1u, ItemCount(mapi));

  EXPECT_FALSE(Store().EraseFolderContents("Work", ""));
  EXPECT_NE(std::string::npos, ReadLog().find("Failed to eares folder content. Empty EntryID provided"));
  // No session at all is the caller's error, not a logged false.
  EXPECT_THROW(Store().EraseFolderContents("No such profile", EntryIdOf(mapi)), Error::VmException);
}

TEST(MessageStore, ProfilesAndDataFolder) {
  SProfilesList list = Store().GetProfiles();
  EXPECT_EQ((std::list<std::string>{"Home", "Work"}), list.profiles);
  EXPECT_EQ("Work", list.defaultProfile);
  std::string data = CMessageStore::GetDataFolder();
  EXPECT_NE(std::string::npos, data.find("Velmora"));
  EXPECT_EQ("Pairwell", VmFsPath::FileNameOf(data));
  EXPECT_EQ(data, Store().GetFolderCacheContainer()->GetDataFolder());
}
