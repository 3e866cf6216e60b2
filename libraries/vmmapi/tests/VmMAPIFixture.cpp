/*
 * Builds one MAPI session for the whole test program and supplies helpers that create and inspect
 * folders, messages and tables in it. The static initialiser at the end hands the environment to
 * GoogleTest, which owns it and runs SetUp before the first test and TearDown after the last.
 * SetUp fills the file-level globals, and the static accessors give tests references to what they
 * hold, so all tests share the same session and stores.
 */
#include "VmMAPIFixture.h"

#include <cstdlib>
#include <cstring>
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

// Finds a store by an exact, case-sensitive match on its display name. With no match the result is
// a null pointer, which SetUp catches through IsEmpty.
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
    // Row values come back in the order of cols: 0 is the entry id, 1 the name. The tag check
    // matters because a row without the property carries an error tag there, and its value is no
    // string.
    if (r.lpProps[1].ulPropTag == PR_DISPLAY_NAME_A && name == r.lpProps[1].Value.lpszA)
      session.p->OpenMsgStore(0, r.lpProps[0].Value.bin.cb, reinterpret_cast<LPENTRYID>(r.lpProps[0].Value.bin.lpb),
                              nullptr, MAPI_BEST_ACCESS, &store);
  }
  return store;
}

}  // namespace

// Each step needs the one before it, and a failed ASSERT returns at once, leaving the later
// globals null.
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
  // Stores go before the session they were opened from, and the folder holding their database
  // files goes last. Deleting a null pointer does nothing, so this also works after a SetUp that
  // stopped halfway.
  delete g_archive;
  delete g_store;
  delete g_session;
  g_archive = nullptr;
  g_store = nullptr;
  g_session = nullptr;
  Testing::RemoveTestHome(g_home);
}

// The three reference accessors below dereference their globals unchecked, so call them only
// between a successful SetUp and TearDown.
std::string VmMAPIEnvironment::Home() { return g_home; }
VmIMAPISession& VmMAPIEnvironment::Session() { return *g_session; }
VmIMsgStore& VmMAPIEnvironment::Store() { return *g_store; }
VmIMsgStore& VmMAPIEnvironment::ArchiveStore() { return *g_archive; }

VmIMAPIFolder NewTestFolder(VmIMsgStore& store, const std::string& name) {
  VmIMAPIFolder root(store.OpenRootFolder());
  return root.CreateSubfolderWithUniqueName(name);
}

void AddRecipient(VmIMessage& m, const char* name, const char* address) {
  LPADRLIST list = nullptr;
  VmMAPIModule& mapi = VmMAPIModule::Instance();
  ASSERT_EQ(S_OK, mapi.MAPIAllocateBuffer(CbNewADRLIST(1), reinterpret_cast<LPVOID*>(&list)));
  LPSPropValue v = nullptr;
  // The property array needs an allocation of its own, because FreePadrlist frees each entry's
  // rgPropVals and then the list.
  ASSERT_EQ(S_OK, mapi.MAPIAllocateBuffer(4 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&v)));
  std::memset(v, 0, 4 * sizeof(SPropValue));
  v[0].ulPropTag = PR_DISPLAY_NAME_A;
  // The strings are borrowed, not copied here, so they must stay valid until ModifyRecipients
  // returns.
  v[0].Value.lpszA = const_cast<LPSTR>(name);
  v[1].ulPropTag = PROP_TAG(PT_STRING8, 0x3003);  // e-mail address
  v[1].Value.lpszA = const_cast<LPSTR>(address);
  v[2].ulPropTag = PROP_TAG(PT_STRING8, 0x3002);  // address type
  v[2].Value.lpszA = const_cast<LPSTR>("SMTP");
  v[3].ulPropTag = PROP_TAG(PT_LONG, 0x0C15);  // recipient type
  v[3].Value.l = MAPI_TO;
  list->cEntries = 1;
  list->aEntries[0].ulReserved1 = 0;
  list->aEntries[0].cValues = 4;
  list->aEntries[0].rgPropVals = v;
  EXPECT_EQ(S_OK, m.p->ModifyRecipients(MODRECIP_ADD, list));
  mapi.FreePadrlist(list);
}

void AddAttachment(VmIMessage& m, const std::string& fileName, const std::string& data) {
  CComPtr<IAttach> att;
  ULONG num = 0;
  ASSERT_EQ(S_OK, m.p->CreateAttach(nullptr, 0, &num, &att));
  SPropValue v[3] = {};
  v[0].ulPropTag = PROP_TAG(PT_LONG, 0x3705);  // attach method
  v[0].Value.l = ATTACH_BY_VALUE;
  v[1].ulPropTag = PROP_TAG(PT_STRING8, 0x3707);  // long file name
  v[1].Value.lpszA = const_cast<LPSTR>(fileName.c_str());
  v[2].ulPropTag = PROP_TAG(PT_BINARY, 0x3701);  // data
  // Taking the length from size() keeps zero bytes inside the data.
  v[2].Value.bin.cb = static_cast<ULONG>(data.size());
  v[2].Value.bin.lpb = reinterpret_cast<LPBYTE>(const_cast<char*>(data.data()));
  ASSERT_EQ(S_OK, att->SetProps(3, v, nullptr));
  // This commits the attachment to its message only; the message needs its own SaveChanges to
  // store it.
  ASSERT_EQ(S_OK, att->SaveChanges(0));
}

// A failed query gives an empty vector, just like an empty table. A row lacking the property gives
// "?", so positions still match rows.
std::vector<std::string> TableColumn(IMAPITable* table, ULONG tag) {
  std::vector<std::string> out;
  SizedSPropTagArray(1, cols) = {1, {tag}};
  VmSRowSet rows;
  VmMAPIModule::Instance().HrQueryAllRows(table, reinterpret_cast<LPSPropTagArray>(&cols), nullptr, nullptr, 0, &rows);
  for (ULONG i = 0; rows.IsValid() && i < rows->cRows; ++i) {
    const SPropValue& v = rows->aRow[i].lpProps[0];
    if (PROP_TYPE(v.ulPropTag) == PT_STRING8) out.push_back(v.Value.lpszA);
    else if (PROP_TYPE(v.ulPropTag) == PT_LONG) out.push_back(std::to_string(v.Value.l));
    else if (PROP_TYPE(v.ulPropTag) == PT_BINARY)
      out.emplace_back(reinterpret_cast<char*>(v.Value.bin.lpb), v.Value.bin.cb);
    else out.push_back("?");
  }
  return out;
}

VmIMessage NewMessage(VmIMAPIFolder& folder, const std::string& subject, bool save) {
  VmIMessage m;
  // EXPECT is used because ASSERT needs a function returning void.
  EXPECT_EQ(S_OK, folder.p->CreateMessage(nullptr, 0, &m.p));
  EXPECT_EQ(S_OK, m.SetProp(PR_SUBJECT_A, subject));
  if (save) {
    // Keeps the message writable, so a test can go on changing it and save again.
    EXPECT_EQ(S_OK, m.p->SaveChanges(KEEP_OPEN_READWRITE));
  }
  return m;
}

void Pump() { VmMAPIModule::Instance().HrDispatchNotifications(0); }

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new VmMAPIEnvironment());
}
