// Profiles, logon, the default store and its special folders.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "ProfMan.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionStoreUnavailable.h"
#include "VmExceptionText.h"
#include "VmMAPIFixture.h"

namespace {

// Works on mail profiles and their services, then logs on and opens the default store, its special
// folders and its failure cases. The tests share one mail environment with a default profile
// "Work", so they delete the profiles they add; a leftover would upset the counts in the first
// test. That test also pins down how names compare: finding a profile depends on upper and lower
// case, while creating one refuses "WORK" beside "Work" and names the existing spelling. Deleting
// an unknown profile is silently accepted.
TEST(ProfilesTest, ListKeepsNameOrderAndTheDefaultProfile) {
  ProfMan::CProfManProfilesArray profiles;
  profiles.CreateNewProfile("Home");
  profiles.Load();
  ASSERT_EQ(2u, profiles.size());
  EXPECT_EQ("Home", profiles.begin()->first);
  ASSERT_FALSE(profiles.GetDefaultProfile().IsNull());
  EXPECT_EQ("Work", profiles.GetDefaultProfile()->GetName());  // creating Home kept Work the default
  EXPECT_TRUE(profiles.FindProfile("work").IsNull());
  ASSERT_FALSE(profiles.FindProfile("Work").IsNull());
  EXPECT_TRUE(profiles.FindProfile("Work")->GetExchangeService().IsNull());

  try {
    profiles.CreateNewProfile("WORK");
    FAIL() << "a second Work";
  } catch (const Error::VmExceptionText& e) {
    EXPECT_EQ("Profile 'Work' already exists, please provide another profile name.", e.GetText());
  }
  EXPECT_NO_THROW(profiles.DeleteExistingProfile("Nobody"));
  profiles.DeleteExistingProfile("Home");
  profiles.Load();
  EXPECT_EQ(1u, profiles.size());
}

TEST(ProfilesTest, ServicesOfAProfile) {
  ProfMan::CProfManProfilesArray profiles;
  profiles.Load();
  CRefCountPtr<ProfMan::CProfManProfile> work = profiles.FindProfile("Work");
  ASSERT_FALSE(work.IsNull());
  EXPECT_TRUE(work->GetServiceAdmin().HasService("MSUPST MS"));
  // Service names must match in case as well, like the names of profiles when they are looked up.
  EXPECT_FALSE(work->GetServiceAdmin().HasService("msupst ms"));
  MAPIUID uid{};
  EXPECT_TRUE(work->GetServiceAdmin().GetServiceGUID("MSUPST MS", uid));
  EXPECT_FALSE(work->GetServiceAdmin().GetServiceGUID("MSEMS", uid));

  // A new service in a scratch profile: the one answered is the new one,
  // and an empty display name becomes "Personal Folders".
  CRefCountPtr<ProfMan::CProfManProfile> scratch = profiles.CreateNewProfile("Scratch");
  auto first = scratch->GetPSTServices()->AddService((VmMAPIEnvironment::Home() + "/s1.db").c_str(), "", false);
  auto second = scratch->GetPSTServices()->AddService((VmMAPIEnvironment::Home() + "/s2.db").c_str(), "Two", true);
  ASSERT_FALSE(first.IsNull());
  ASSERT_FALSE(second.IsNull());
  // Both services were added the same way, so differing 16-byte ids show that the second call did
  // not hand back the first service.
  EXPECT_NE(0, std::memcmp(first->GetUID().ab, second->GetUID().ab, 16));
  EXPECT_TRUE(scratch->GetServiceAdmin().HasService("MSPST MS"));
  // Without a file path the answer is a null pointer and not an exception.
  EXPECT_TRUE(scratch->GetPSTServices()->AddService(nullptr, "x", true).IsNull());

  VmIMAPISession session;
  // MAPI_NEW_SESSION asks for a session of its own, so a shared one already logged on to another
  // profile is not picked up.
  ASSERT_EQ(S_OK, session.MAPILogonEx("Scratch", "", MAPI_EXTENDED | MAPI_NEW_SESSION));
  VmIMsgStore store(session.OpenDefaultMsgStore(MAPI_BEST_ACCESS));
  std::string name;
  EXPECT_EQ(S_OK, store.GetProp(PR_DISPLAY_NAME_A, name));
  // The empty name given to the first service shows up here as the default text, read from the
  // opened store and not from the profile.
  EXPECT_EQ("Personal Folders", name);

  scratch->GetPSTServices()->DeleteService(first);
  EXPECT_FALSE(scratch->GetServiceAdmin().HasService("MSPST MS"));
  // Removed so that later tests find the list of profiles as it was.
  profiles.DeleteExistingProfile("Scratch");
}

TEST(SessionTest, LogonToAMissingProfileThrows) {
  VmIMAPISession session;
  try {
    // The wrapper throws here and does not return the code, so the line after it is reached only
    // when the logon wrongly succeeds.
    session.MAPILogonEx("Nobody", "", MAPI_EXTENDED | MAPI_NEW_SESSION);
    FAIL() << "logged on to a missing profile";
  } catch (const Error::VmExceptionMAPI& e) {
    EXPECT_NE(std::string::npos, e.GetText().find("Error logging on to MAPI session."));
  }
  // After the failed logon the holder has no half-open session in it.
  EXPECT_TRUE(session.IsEmpty());
}

TEST(SessionTest, DefaultStoreAndItsSpecialFolders) {
  VmIMsgStore& store = VmMAPIEnvironment::Store();
  std::string name;
  EXPECT_EQ(S_OK, store.GetProp(PR_DISPLAY_NAME_A, name));
  EXPECT_EQ("Personal Folders", name);
  bool isDefault = false;
  EXPECT_EQ(S_OK, store.GetProp(PR_DEFAULT_STORE, isDefault));

  EXPECT_FALSE(store.OpenRootFolder() == nullptr);
  EXPECT_FALSE(store.GetInbox() == nullptr);
  EXPECT_FALSE(store.GetOutbox() == nullptr);
  EXPECT_FALSE(store.GetSentItems() == nullptr);
  EXPECT_FALSE(store.GetDeletedItems() == nullptr);
  EXPECT_TRUE(store.GetInboxEntryID().IsValid());
  EXPECT_TRUE(store.GetSentItemsEntryID().IsValid());
  VmSBinary deleted = store.GetDeletedItemsEntryID();
  VmIMAPIFolder deletedFolder(store.GetDeletedItems());
  VmSBinary deletedOwn;
  deletedFolder.GetProp(PR_ENTRYID, deletedOwn);
  // Entry ids of one object may differ in their bytes, so the store is asked to compare them. Its
  // answer is nonzero when both mean the same folder.
  EXPECT_NE(0u, store.CompareEntryIDs(deleted, deletedOwn));

  // Each kind of folder with the value GetFolderType must give for it. The values are separate
  // bits, so a mix-up of two folders cannot pass.
  const std::pair<int, ULONG> kinds[] = {{VmIMsgStore::Calendar, 0x10}, {VmIMsgStore::Contacts, 0x8},
                                         {VmIMsgStore::Journal, 0x4},   {VmIMsgStore::Notes, 0x20},
                                         {VmIMsgStore::Tasks, 0x2},     {VmIMsgStore::Drafts, 0x1}};
  for (const auto& k : kinds) {
    VmSBinary id = store.GetDefaultFolderEntryID(k.first);
    EXPECT_TRUE(id.IsValid()) << k.first;
    VmIMAPIFolder folder(store.OpenDefaultFolder(k.first));
    ASSERT_FALSE(folder.IsEmpty()) << k.first;
    EXPECT_EQ(k.second, folder.GetFolderType()) << k.first;
    VmSBinary own;
    folder.GetProp(PR_ENTRYID, own);
    // The id looked up by kind and the one the opened folder gives for itself must agree.
    EXPECT_TRUE(own.IsEqual(id));
    // The folder is reached again through the session by the two ids.
    VmSBinary storeId;
    store.GetProp(PR_ENTRYID, storeId);
    VmIMAPIFolder again;
    EXPECT_EQ(S_OK, VmMAPIEnvironment::Session().OpenFolder(id, storeId, again, MAPI_BEST_ACCESS));
    EXPECT_FALSE(again.IsEmpty());
  }
}

TEST(SessionTest, StoreReadFailuresThrowTheirTexts) {
  VmIMsgStore& store = VmMAPIEnvironment::Store();
  // GetOutbox reads the folder's id through this call, so the fault makes the id seem absent from
  // the store.
  SetFault("HrGetOneProp", MAPI_E_NOT_FOUND, 1);
  try {
    store.GetOutbox();
    FAIL() << "no outbox id";
  } catch (const Error::VmExceptionMAPI& e) {
    EXPECT_NE(std::string::npos, e.GetText().find("Failed to find outbox in the message store."));
  }
  SetFault("IMsgStore::GetReceiveFolder", MAPI_E_CALL_FAILED, 1);
  EXPECT_THROW(store.GetInboxEntryID(), Error::VmExceptionMAPI);
  ClearFaults();
  // The same store object works again once the faults are gone, so the failed reads left nothing
  // behind in it.
  EXPECT_NO_THROW(store.GetOutbox());
}

// The default store's file gone, damaged or out of reach: opening it throws
// an error that names the file and the next step in the user's words (the
// code is in the details only); with the file put back it opens again.
TEST(SessionTest, ADefaultStoreThatCannotBeOpenedIsNamedWithItsFile) {
  const std::string path = VmMAPIEnvironment::Home() + "/gone.db";
  Testing::AddProfileWithStores("Gone", {{path, "Personal Folders"}});
  const std::string kept = path + ".kept";
  ASSERT_EQ(0, std::rename(path.c_str(), kept.c_str()));
  // SQLite keeps these two files beside a database. Left here, they would be taken as belonging to
  // whatever the cases put in its place. They may not exist, so the results are ignored.
  for (const char* side : {"-wal", "-shm"}) std::remove((path + side).c_str());

  using Reason = Error::VmExceptionStoreUnavailable::Reason;
  struct Case {
    const char* name;
    // Puts the wrong thing at the path. It runs while nothing is there, since the real file was
    // renamed and each round cleans up after itself.
    std::function<void()> damage;
    Reason reason;
    const char* says;
  } const cases[] = {
      {"missing", [] {}, Reason::Missing, " is missing. Put the file back"},
      {"damaged",
       [&] {
         FILE* f = std::fopen(path.c_str(), "wb");
         // An assertion in a lambda leaves only the lambda, so the round goes on to open the store
         // even if the file could not be written.
         ASSERT_TRUE(f);
         std::fputs("not a store, just some text in its place", f);
         std::fclose(f);
       },
       Reason::Damaged, " is damaged. Put back a good copy"},
      {"a folder in its place", [&] { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); }, Reason::Damaged, " is damaged."},
      // Root reads every file: the case needs an ordinary user.
      {"no access",
       [&] {
         // Uses a good copy of the store, so that the missing permission is the sole cause of the
         // failure. Mode 000 shuts out the owner too.
         ASSERT_EQ(0, std::system(("cp '" + kept + "' '" + path + "' && chmod 000 '" + path + "'").c_str()));
       },
       Reason::NoAccess, " cannot be read or written by this user."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped before the damage is done, so there is nothing to remove.
    if (c.reason == Reason::NoAccess && ::geteuid() == 0) continue;
    c.damage();
    VmIMAPISession session;
    // The logon must succeed even now: the file is first missed when the store is opened.
    ASSERT_EQ(S_OK, session.MAPILogonEx("Gone", "", MAPI_EXTENDED | MAPI_NEW_SESSION));
    try {
      session.OpenDefaultMsgStore(MAPI_BEST_ACCESS);
      // Records the failure without leaving the test, so the removal below still runs and the next
      // case starts clean.
      ADD_FAILURE() << "the store opened";
    } catch (const Error::VmExceptionStoreUnavailable& e) {
      EXPECT_EQ(c.reason, e.GetReason());
      EXPECT_EQ(path, e.GetPath());
      EXPECT_EQ(0u, e.GetText().find("The mail store file " + path + " of the mail profile 'Gone'")) << e.GetText();
      EXPECT_NE(std::string::npos, e.GetText().find(c.says)) << e.GetText();
      EXPECT_NE(std::string::npos, e.GetText().find("default store in the mail program.")) << e.GetText();
      // Error codes start with 0x, so the text for the user must have none; the next check wants
      // the code in the details.
      EXPECT_EQ(std::string::npos, e.GetText().find("0x")) << e.GetText();
      EXPECT_NE(std::string::npos, e.GetDetails().find("0x8004")) << e.GetDetails();
    }
    // The path may hold a file, a folder or, in the missing case, nothing. This handles all three
    // and still returns 0.
    ASSERT_EQ(0, std::system(("rm -rf '" + path + "'").c_str()));
  }

  // Put back, the same profile opens its store.
  ASSERT_EQ(0, std::rename(kept.c_str(), path.c_str()));
  VmIMAPISession session;
  ASSERT_EQ(S_OK, session.MAPILogonEx("Gone", "", MAPI_EXTENDED | MAPI_NEW_SESSION));
  EXPECT_FALSE(session.OpenDefaultMsgStore(MAPI_BEST_ACCESS) == nullptr);
  // Takes the extra profile away again, as the other tests count on the list without it.
  ProfMan::CProfManProfilesArray().DeleteExistingProfile("Gone");
}

}  // namespace
