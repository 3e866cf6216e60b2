#include "VmMAPIFixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "MapiTesting.h"
#include "ProfMan.h"
#include "TestHome.h"
#include "winsys.h"

namespace {

std::string g_home;
VmIMAPISession* g_session = nullptr;
VmIMsgStore* g_store = nullptr;
VmIMsgStore* g_archive = nullptr;

CComPtr<IMsgStore> OpenStoreByName(VmIMAPISession& session, const std::string& name) {
  CComPtr<IMAPITable> table;
  EXPECT_EQ(S_OK, session.p->GetMsgStoresTable(0, &table));
  SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
  VmSRowSet rows;
  EXPECT_EQ(S_OK, VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                                          nullptr, 0, &rows));
  CComPtr<IMsgStore> store;
  for (ULONG i = 0; rows.IsValid() && i < rows->cRows; ++i) {
    const SRow& r = rows->aRow[i];
    if (r.lpProps[1].ulPropTag == PR_DISPLAY_NAME_A && name == r.lpProps[1].Value.lpszA)
      session.p->OpenMsgStore(0, r.lpProps[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(r.lpProps[0].Value.bin.lpb),
                              nullptr, MAPI_BEST_ACCESS, &store);
  }
  return store;
}

}  // namespace

void VmMAPIEnvironment::SetUp() {
  g_home = Testing::MakeTestHome("vmmapi-test");
  ASSERT_FALSE(g_home.empty());
  Testing::RegisterMapiLibrary(PWMAPI_LIBRARY);
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().MAPIInitialize(nullptr));
  ASSERT_TRUE(VmMAPIModule::Instance().IsInitialised());
  Testing::AddProfileWithStores(
      "Work", {{g_home + "/personal.db", "Personal Folders"}, {g_home + "/archive.db", "Archive Store"}});

  g_session = new VmIMAPISession();
  ASSERT_EQ(S_OK, g_session->MAPILogonEx("Work", "", MAPI_EXTENDED | MAPI_NO_MAIL | MAPI_NEW_SESSION));
  g_store = new VmIMsgStore(g_session->OpenDefaultMsgStore(MAPI_BEST_ACCESS));
  ASSERT_FALSE(g_store->IsEmpty());
  g_archive = new VmIMsgStore(OpenStoreByName(*g_session, "Archive Store"));
  ASSERT_FALSE(g_archive->IsEmpty());
}

void VmMAPIEnvironment::TearDown() {
  delete g_archive;
  delete g_store;
  delete g_session;
  g_archive = nullptr;
  g_store = nullptr;
  g_session = nullptr;
  Testing::RemoveTestHome(g_home);
}

std::string VmMAPIEnvironment::Home() { return g_home; }
VmIMAPISession& VmMAPIEnvironment::Session() { return *g_session; }
VmIMsgStore& VmMAPIEnvironment::Store() { return *g_store; }
VmIMsgStore& VmMAPIEnvironment::ArchiveStore() { return *g_archive; }

VmIMAPIFolder NewTestFolder(VmIMsgStore& store, const std::string& name) {
  VmIMAPIFolder root(store.OpenRootFolder());
  return root.CreateSubfolderWithUniqueName(name);
}

VmIMessage NewMessage(VmIMAPIFolder& folder, const std::string& subject, bool save) {
  VmIMessage m;
  EXPECT_EQ(S_OK, folder.p->CreateMessage(nullptr, 0, &m.p));
  EXPECT_EQ(S_OK, m.SetProp(PR_SUBJECT_A, subject));
  if (save) {
    EXPECT_EQ(S_OK, m.p->SaveChanges(KEEP_OPEN_READWRITE));
  }
  return m;
}

void Pump() { VmMAPIModule::Instance().HrDispatchNotifications(0); }

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new VmMAPIEnvironment());
}
