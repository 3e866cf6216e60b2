/*
 * Builds one MAPI environment shared by the whole test program and offers helpers that create and
 * read folders and messages in it. Adding the environment during static initialisation makes
 * GoogleTest run SetUp before the first test and TearDown after the last, so tests see whatever
 * earlier ones left in the store. NewRootFolder starts from the "Work" session, while the other
 * helpers act on the folder or message handed to them. The creating helpers use non-fatal
 * expectations, so a caller can still get back an empty holder after a failure.
 */
#include "StoreMapiFixture.h"

#include <cstdlib>

#include "FolderWalkers.h"
#include "MapiTesting.h"
#include "TestHome.h"
#include "winsys.h"

namespace {

std::string g_home;
CMessageStore* g_store = nullptr;

// Never reset between tests, so two requests for "Inbox" give, say, "Inbox 1" and "Inbox 2".
int g_folderCounter = 0;

}  // namespace

void StoreMapiEnvironment::SetUp() {
  g_home = Testing::MakeTestHome("vmstore-mapi-test");
  ASSERT_FALSE(g_home.empty());
  Testing::RegisterMapiLibrary(PWMAPI_LIBRARY);
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().MAPIInitialize(nullptr));
  Testing::AddProfileWithStores("Work", {{g_home + "/work.db", "Personal Folders"}});
  Testing::AddProfileWithStores("Home", {{g_home + "/home.db", "Personal Folders"}});
  Testing::SetDefaultProfile("Work");
  g_store = new CMessageStore();
  g_store->AddRef();
}

void StoreMapiEnvironment::TearDown() {
  // A failed ASSERT leaves SetUp at once, possibly before the store is created, so null is
  // possible here.
  if (g_store) g_store->Release();
  g_store = nullptr;
  Testing::RemoveTestHome(g_home);
}

std::string StoreMapiEnvironment::Home() { return g_home; }
// Valid only between SetUp and TearDown, since the pointer is dereferenced unchecked.
CMessageStore& StoreMapiEnvironment::MessageStore() { return *g_store; }
CMapiSession StoreMapiEnvironment::Session() { return g_store->GetSessionCache()->GetSession("Work"); }

VmIMAPIFolder NewRootFolder(const std::string& name, const std::string& containerClass) {
  VmIMsgStore store = StoreMapiEnvironment::Session().GetStore();
  VmIMAPIFolder root(store.OpenRootFolder());
  return NewSubfolder(root, name, containerClass);
}

// The folder's real name carries the counter, so a later ChildNamed needs the name from NameOf,
// not the one passed in here.
VmIMAPIFolder NewSubfolder(VmIMAPIFolder& parent, const std::string& name, const std::string& containerClass) {
  std::string unique = name + " " + std::to_string(++g_folderCounter);
  VmIMAPIFolder folder;
  EXPECT_EQ(S_OK, parent.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(unique.c_str()), const_cast<LPTSTR>(""),
                                         nullptr, 0, &folder.p));
  if (!folder.IsEmpty() && !containerClass.empty()) {
    EXPECT_EQ(S_OK, folder.SetProp(PR_CONTAINER_CLASS_A, containerClass));
    EXPECT_EQ(S_OK, folder.p->SaveChanges(KEEP_OPEN_READWRITE));
  }
  return folder;
}

VmIMessage NewItem(VmIMAPIFolder& folder, const std::string& subject, bool read) {
  VmIMessage m;
  EXPECT_EQ(S_OK, folder.p->CreateMessage(nullptr, 0, &m.p));
  EXPECT_EQ(S_OK, m.SetProp(PR_SUBJECT_A, subject));
  EXPECT_EQ(S_OK, m.SetProp(PR_BODY_A, "Body of " + subject));
  // Zero flags mark the message as read; CLEAR_READ_FLAG marks it unread.
  EXPECT_EQ(S_OK, m.p->SetReadFlag(read ? 0 : CLEAR_READ_FLAG));
  EXPECT_EQ(S_OK, m.p->SaveChanges(KEEP_OPEN_READWRITE));
  return m;
}

std::string EntryIdOf(const VmIMAPIFolder& folder) {
  VmSBinary id;
  folder.GetProp(PR_ENTRYID, id);
  return id.ToHexString();
}

std::string EntryIdOf(const VmIMessage& message) {
  VmSBinary id;
  message.GetProp(PR_ENTRYID, id);
  return id.ToHexString();
}

std::string NameOf(const VmIMAPIFolder& folder) {
  std::string name;
  folder.GetProp(PR_DISPLAY_NAME_A, name);
  return name;
}

VmIMAPIFolder ChildNamed(const VmIMAPIFolder& parent, const std::string& name) {
  for (const VmIMAPIFolder& child : EnumerateSubfolders(parent))
    if (NameOf(child) == name) return child;
  return VmIMAPIFolder();
}

// Zero stands both for an empty folder and for a contents table that could not be opened.
size_t ItemCount(const VmIMAPIFolder& folder) {
  CComPtr<IMAPITable> table;
  if (FAILED(folder.p->GetContentsTable(0, &table)) || !table) return 0;
  ULONG count = 0;
  table->GetRowCount(0, &count);
  return count;
}


namespace {
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new StoreMapiEnvironment());
}
