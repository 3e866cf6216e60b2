// Tests of the MAPI layer through its public interface.
#include "mapicopy.h"
#include "mapitest.h"
#include "mapiutil.h"
#include "olestorage.h"
#include "winsys.h"

#include <glob.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Holds one COM reference and releases it at the end of the scope. operator& gives the address of
// the bare pointer for out parameters and releases nothing, so use it, or assign p, only while p
// is null. A copy would not add a reference and the two would release twice, so pass the raw
// pointer and not a P.
template <class T>
struct P {
  T* p = nullptr;
  ~P() { if (p) p->Release(); }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  operator T*() const { return p; }
};

// Takes the length from cb, so zero bytes inside an id are kept and ids compare as strings. The
// value must be of binary type: the union is read without a look at the tag.
std::string Bin(const SPropValue& v) { return std::string((const char*)v.Value.bin.lpb, v.Value.bin.cb); }

// The first column of every row of a row set (binary values), and the row set freed.
std::vector<std::string> FirstColumnOf(LPSRowSet rows) {
  // A null row set gives an empty list, so a failed query shows as a mismatch in the caller and
  // not as a crash. The caller's row set is gone afterwards.
  std::vector<std::string> values;
  for (ULONG r = 0; rows && r < rows->cRows; ++r) values.push_back(Bin(rows->aRow[r].lpProps[0]));
  FreeProws(rows);
  return values;
}

// The same of a table's rows, read from its start.
std::vector<std::string> FirstColumnOf(IMAPITable* table) {
  // Moves the table's own cursor: it goes to the start and is left behind the last row read. At
  // most 1000 rows are returned, more than these tests put into a folder.
  LPSRowSet rows = nullptr;
  EXPECT_EQ(S_OK, table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  EXPECT_EQ(S_OK, table->QueryRows(1000, 0, &rows));
  return FirstColumnOf(rows);
}

// Gives each test a home directory of its own with one profile, "Work", holding one store,
// "Personal Folders", and leaves the session, the store and its Inbox open. The static helpers
// return raw pointers that carry a reference, so their results belong in a P or need a Release.
class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be an array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/pwmapi-test-XXXXXX";
    home_ = mkdtemp(tmpl);
    // Both variables are set before MAPIInitialize, so that profiles and stores land below home_.
    // Child processes inherit them, which the test with another process uses.
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
    ASSERT_EQ(S_OK, MAPIInitialize(nullptr));
    MakeProfile("Work", "Personal Folders");
    // Names go in as 8-bit text behind an LPTSTR cast; without MAPI_UNICODE in the flags they are
    // read that way.
    ASSERT_EQ(S_OK, MAPILogonEx(0, (LPTSTR) "Work", nullptr, MAPI_EXTENDED, &session_));
    store_.p = OpenStore(session_, "Personal Folders");
    ASSERT_NE(nullptr, store_.p);
    inbox_.p = OpenInbox(store_);
  }
  void TearDown() override {
    // Faults are cleared first so that none set by the test hits the releases below, and the clock
    // is reset because it would otherwise carry over into the next test of this process.
    MAPITestClearFaults();
    Platform::ResetClock();
    // The destructor is called by hand to release before MAPIUninitialize. p must then be set to
    // null, since the member's destructor runs again when the fixture object goes. The order is
    // from the inside out: folder, store, session.
    inbox_.~P();
    inbox_.p = nullptr;
    store_.~P();
    store_.p = nullptr;
    session_.~P();
    session_.p = nullptr;
    MAPIUninitialize();
    std::string cmd = "rm -rf '" + home_ + "'";
    (void)std::system(cmd.c_str());
  }

  // Adds a store service to a profile, finds the uid it was given and names the store through it.
  // An ASSERT that fails here leaves only this helper; the trouble then shows in the caller when
  // the store is not found.
  static void AddStore(const char* profile, const char* display) {
    P<IProfAdmin> admin;
    ASSERT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
    P<IMsgServiceAdmin> svc;
    ASSERT_EQ(S_OK, admin->AdminServices((LPTSTR)profile, nullptr, 0, 0, &svc));
    ASSERT_EQ(S_OK, svc->CreateMsgService((LPTSTR) "MSUPST MS", (LPTSTR)display, 0, 0));
    P<IMAPITable> t;
    ASSERT_EQ(S_OK, svc->GetMsgServiceTable(0, &t));
    SizedSPropTagArray(1, cols) = {1, {PR_SERVICE_UID}};
    LPSRowSet rows = nullptr;
    ASSERT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows));
    MAPIUID uid;
    // The service just created is taken to be the last row of the table, so this relies on rows in
    // the order of creation. The 16 bytes are copied out before the rows are freed.
    std::memcpy(uid.ab, rows->aRow[rows->cRows - 1].lpProps[0].Value.bin.lpb, 16);
    FreeProws(rows);
    SPropValue v{};
    v.ulPropTag = PR_DISPLAY_NAME_A;
    v.Value.lpszA = (LPSTR)display;
    ASSERT_EQ(S_OK, svc->ConfigureMsgService(&uid, 0, 0, 1, &v));
  }
  static void MakeProfile(const char* name, const char* store) {
    P<IProfAdmin> admin;
    ASSERT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
    ASSERT_EQ(S_OK, admin->CreateProfile((LPTSTR)name, nullptr, 0, 0));
    AddStore(name, store);
  }
  // Looks the store up by its display name and returns null when no row has it, so callers check
  // the result. The names are compared exactly, with case.
  static IMsgStore* OpenStore(IMAPISession* s, const char* display) {
    P<IMAPITable> t;
    EXPECT_EQ(S_OK, s->GetMsgStoresTable(0, &t));
    SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows));
    IMsgStore* store = nullptr;
    for (ULONG r = 0; r < rows->cRows; ++r) {
      if (std::string(rows->aRow[r].lpProps[1].Value.lpszA) == display) {
        EXPECT_EQ(S_OK, s->OpenMsgStore(0, rows->aRow[r].lpProps[0].Value.bin.cb,
                                        (LPENTRYID)rows->aRow[r].lpProps[0].Value.bin.lpb, nullptr, MAPI_BEST_ACCESS,
                                        &store));
      }
    }
    FreeProws(rows);
    return store;
  }
  static IMAPIFolder* OpenInbox(IMsgStore* store) {
    ULONG cb = 0;
    LPENTRYID eid = nullptr;
    // A null message class asks for the default receive folder, which is the Inbox here. The entry
    // id is allocated for the caller and can be freed once the folder is open.
    EXPECT_EQ(S_OK, store->GetReceiveFolder(nullptr, 0, &cb, &eid, nullptr));
    ULONG type = 0;
    IMAPIFolder* f = nullptr;
    EXPECT_EQ(S_OK, store->OpenEntry(cb, eid, &IID_IMAPIFolder, MAPI_BEST_ACCESS, &type, (LPUNKNOWN*)&f));
    EXPECT_EQ(MAPI_FOLDER, type);
    MAPIFreeBuffer(eid);
    return f;
  }
  // With save left true the item is stored and stays open for more changes. With false nothing is
  // in the store yet: the caller goes on to fill it and saves, or releases it and no item comes
  // about.
  static IMessage* NewItem(IMAPIFolder* f, const char* subject, bool save = true) {
    IMessage* m = nullptr;
    EXPECT_EQ(S_OK, f->CreateMessage(nullptr, 0, &m));
    SPropValue v{};
    v.ulPropTag = PR_SUBJECT_A;
    v.Value.lpszA = (LPSTR)subject;
    EXPECT_EQ(S_OK, HrSetOneProp(m, &v));
    if (save) {
      EXPECT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
    }
    return m;
  }
  // Opens a new table on each call, so the result is what the store holds now and owes nothing to
  // a table under test. The order is the table's own, that of creation. Every item must have a
  // subject, as the value is read as a string without a look at its tag.
  static std::vector<std::string> Subjects(IMAPIFolder* f) {
    P<IMAPITable> t;
    EXPECT_EQ(S_OK, f->GetContentsTable(0, &t));
    SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT_A}};
    LPSRowSet rows = nullptr;
    EXPECT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows));
    std::vector<std::string> out;
    for (ULONG r = 0; r < rows->cRows; ++r) out.push_back(rows->aRow[r].lpProps[0].Value.lpszA);
    FreeProws(rows);
    return out;
  }
  // Returns the id as a byte string that outlives the property buffer, or an empty string when
  // there is none. A move gives an item a new id, so tests take the id before they move it.
  static std::string EntryId(IMAPIProp* p) {
    LPSPropValue v = nullptr;
    EXPECT_EQ(S_OK, HrGetOneProp(p, PR_ENTRYID, &v));
    std::string s = v ? Bin(*v) : std::string();
    MAPIFreeBuffer(v);
    return s;
  }

  std::string home_;
  P<IMAPISession> session_;
  P<IMsgStore> store_;
  P<IMAPIFolder> inbox_;
};

// Blocks from MAPIAllocateMore belong to the block they were chained to and are never freed on
// their own; one free of the root takes all three.
TEST(Allocator, MoreBlocksGoWithTheirParent) {
  void* root = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer(16, &root));
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateMore(32, root, &a));
  ASSERT_EQ(S_OK, MAPIAllocateMore(8, a, &b));  // chained on a chained block: still the root's
  std::memset(a, 1, 32);
  EXPECT_EQ((ULONG)S_OK, MAPIFreeBuffer(root));  // LeakSanitizer runs prove a and b went too
  EXPECT_EQ((ULONG)S_OK, MAPIFreeBuffer(nullptr));
}

TEST_F(MapiTest, StoreHasItsFoldersAndProperties) {
  SizedSPropTagArray(6, tags) = {6, {PR_DISPLAY_NAME_A, PR_MDB_PROVIDER, PR_DEFAULT_STORE, PR_IPM_SUBTREE_ENTRYID,
                                     PR_IPM_WASTEBASKET_ENTRYID, PR_MAPPING_SIGNATURE}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  ASSERT_EQ(S_OK, store_->GetProps((LPSPropTagArray)&tags, 0, &n, &v));
  EXPECT_STREQ("Personal Folders", v[0].Value.lpszA);
  // The provider id and the mapping signature are both 16-byte identifiers.
  EXPECT_EQ(16u, v[1].Value.bin.cb);
  EXPECT_TRUE(v[2].Value.b);
  EXPECT_EQ(16u, v[5].Value.bin.cb);
  // The top of the store: empty name, its own parent.
  P<IMAPIFolder> top;
  ULONG type = 0;
  // An entry id of length zero with a null pointer stands for the top of the store.
  ASSERT_EQ(S_OK, store_->OpenEntry(0, nullptr, nullptr, MAPI_BEST_ACCESS, &type, (LPUNKNOWN*)&top));
  SizedSPropTagArray(3, ft) = {3, {PR_DISPLAY_NAME_A, PR_ENTRYID, PR_PARENT_ENTRYID}};
  ULONG fn = 0;
  LPSPropValue fv = nullptr;
  ASSERT_EQ(S_OK, top->GetProps((LPSPropTagArray)&ft, 0, &fn, &fv));
  EXPECT_STREQ("", fv[0].Value.lpszA);
  // The top names itself as its parent, so a walk upwards has to stop when the two ids are equal;
  // it will not meet a missing parent.
  EXPECT_EQ(Bin(fv[1]), Bin(fv[2]));
  MAPIFreeBuffer(fv);
  // The default folders hang on the Inbox with their classes.
  struct { ULONG tag; const char* cls; } defaults[] = {
      {PR_IPM_APPOINTMENT_ENTRYID, "IPF.Appointment"}, {PR_IPM_CONTACT_ENTRYID, "IPF.Contact"},
      {PR_IPM_TASK_ENTRYID, "IPF.Task"}, {PR_IPM_JOURNAL_ENTRYID, "IPF.Journal"},
      {PR_IPM_NOTE_ENTRYID, "IPF.StickyNote"}, {PR_IPM_DRAFTS_ENTRYID, "IPF.Note"}};
  // Each folder is found by an entry id kept as a property of the Inbox but opened through the
  // store, so the ids must be good on either object.
  for (auto& d : defaults) {
    LPSPropValue eid = nullptr;
    ASSERT_EQ(S_OK, HrGetOneProp(inbox_, d.tag, &eid));
    P<IMAPIFolder> f;
    ASSERT_EQ(S_OK, store_->OpenEntry(eid->Value.bin.cb, (LPENTRYID)eid->Value.bin.lpb, nullptr, 0, &type, (LPUNKNOWN*)&f));
    MAPIFreeBuffer(eid);
    LPSPropValue cls = nullptr;
    ASSERT_EQ(S_OK, HrGetOneProp(f, PR_CONTAINER_CLASS_A, &cls));
    EXPECT_STREQ(d.cls, cls->Value.lpszA);
    MAPIFreeBuffer(cls);
  }
  MAPIFreeBuffer(v);
}

TEST_F(MapiTest, MissingAndComputedProperties) {
  P<IMessage> m;
  m.p = NewItem(inbox_, "Hello");
  SizedSPropTagArray(3, tags) = {3, {PR_SUBJECT_W, PR_BODY_A, PR_SUBJECT_A}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  // The warning does not spoil the call: all three slots are filled in the order asked, and the
  // missing one carries PT_ERROR with the reason in Value.err. HrGetOneProp, below, turns the same
  // case into a failure.
  ASSERT_EQ(MAPI_W_ERRORS_RETURNED, m->GetProps((LPSPropTagArray)&tags, 0, &n, &v));
  ASSERT_EQ(3u, n);
  EXPECT_EQ(std::u16string(u"Hello"), std::u16string(v[0].Value.lpszW));  // kept as UTF-16
  EXPECT_EQ(PROP_TAG(PT_ERROR, PROP_ID(PR_BODY)), v[1].ulPropTag);
  EXPECT_EQ(MAPI_E_NOT_FOUND, v[1].Value.err);
  EXPECT_STREQ("Hello", v[2].Value.lpszA);
  MAPIFreeBuffer(v);
  LPSPropValue miss = nullptr;
  EXPECT_EQ(MAPI_E_NOT_FOUND, HrGetOneProp(m, PR_BODY_A, &miss));

  // Computed properties cannot be set or deleted.
  SPropValue set[2]{};
  set[0].ulPropTag = PR_ENTRYID;
  set[0].Value.bin = {1, (LPBYTE) "x"};
  set[1].ulPropTag = PR_BODY_A;
  set[1].Value.lpszA = (LPSTR) "body";
  LPSPropProblemArray probs = nullptr;
  ASSERT_EQ(S_OK, m->SetProps(2, set, &probs));
  ASSERT_NE(nullptr, probs);
  ASSERT_EQ(1u, probs->cProblem);
  EXPECT_EQ(0u, probs->aProblem[0].ulIndex);
  EXPECT_EQ(MAPI_E_COMPUTED, probs->aProblem[0].scode);
  MAPIFreeBuffer(probs);
  // The same mix for deletion. The last check of this test shows that the body went although its
  // neighbour in the list was refused.
  SizedSPropTagArray(2, del) = {2, {PR_INSTANCE_KEY, PR_BODY_A}};
  ASSERT_EQ(S_OK, m->DeleteProps((LPSPropTagArray)&del, &probs));
  ASSERT_NE(nullptr, probs);
  EXPECT_EQ(MAPI_E_COMPUTED, probs->aProblem[0].scode);
  MAPIFreeBuffer(probs);
  EXPECT_EQ(MAPI_E_NOT_FOUND, HrGetOneProp(m, PR_BODY_A, &miss));
}

TEST_F(MapiTest, MessagesAreTransactional) {
  // A fixed clock makes the stored times exact, so the test can compute them and need not allow a
  // margin.
  Platform::SetClock(std::chrono::system_clock::from_time_t(1700000000));
  {
    P<IMessage> unsaved;
    unsaved.p = NewItem(inbox_, "Never saved", false);
  }
  EXPECT_TRUE(Subjects(inbox_).empty());  // released unsaved: nothing

  P<IMessage> m;
  m.p = NewItem(inbox_, "First");
  std::string eid = EntryId(m);
  EXPECT_EQ(28u, eid.size());
  P<IMessage> other;
  ULONG type;
  // Opens the same item a second time. The change made through other stays with that object until
  // it saves, which is why the folder still lists "First" after the property was set.
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)eid.size(), (LPENTRYID)eid.data(), nullptr, MAPI_BEST_ACCESS, &type,
                                    (LPUNKNOWN*)&other));
  SPropValue v{};
  v.ulPropTag = PR_SUBJECT_A;
  v.Value.lpszA = (LPSTR) "Changed";
  ASSERT_EQ(S_OK, HrSetOneProp(other, &v));
  EXPECT_EQ(std::vector<std::string>{"First"}, Subjects(inbox_));  // invisible before saving
  Platform::AdvanceClock(std::chrono::seconds(60));
  ASSERT_EQ(S_OK, other->SaveChanges(0));
  EXPECT_EQ(std::vector<std::string>{"Changed"}, Subjects(inbox_));
  LPSPropValue mt = nullptr;
  ASSERT_EQ(S_OK, HrGetOneProp(other, PR_LAST_MODIFICATION_TIME, &mt));
  uint64_t ft = ((uint64_t)mt->Value.ft.dwHighDateTime << 32) | mt->Value.ft.dwLowDateTime;
  // Converts Unix seconds to 100-nanosecond steps since 1601. The clock stood at 1700000000 and
  // moved on 60 seconds before the save, which gives 133444736600000000.
  EXPECT_EQ((1700000060ull * 10000000ull) + 116444736000000000ull, ft);
  MAPIFreeBuffer(mt);

  // The read flag changes at once and leaves the modification time alone.
  Platform::AdvanceClock(std::chrono::seconds(60));
  ASSERT_EQ(S_OK, other->SetReadFlag(CLEAR_READ_FLAG));
  P<IMessage> again;
  // Opened afresh without a save of other in between, so the flag seen here was stored by
  // SetReadFlag itself.
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)eid.size(), (LPENTRYID)eid.data(), nullptr, 0, &type, (LPUNKNOWN*)&again));
  LPSPropValue fl = nullptr;
  ASSERT_EQ(S_OK, HrGetOneProp(again, PR_MESSAGE_FLAGS, &fl));
  EXPECT_EQ(0, fl->Value.l & MSGFLAG_READ);
  MAPIFreeBuffer(fl);
  ASSERT_EQ(S_OK, HrGetOneProp(again, PR_LAST_MODIFICATION_TIME, &mt));
  EXPECT_EQ(ft, ((uint64_t)mt->Value.ft.dwHighDateTime << 32) | mt->Value.ft.dwLowDateTime);
  MAPIFreeBuffer(mt);

  // A folder deleted while a new message of it is open takes nothing: the
  // save fails, and so does a new message of it.
  P<IMAPIFolder> gone;
  // The message is created while the folder exists and the folder is deleted before the save, so
  // the check has to be made at the save and not only at the creation.
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Gone", nullptr, nullptr, 0, &gone));
  P<IMessage> orphan;
  orphan.p = NewItem(gone, "Orphan", false);
  std::string goneId = EntryId(gone);
  ASSERT_EQ(S_OK, inbox_->DeleteFolder((ULONG)goneId.size(), (LPENTRYID)goneId.data(), 0, nullptr, 0));
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, orphan->SaveChanges(0));
  P<IMessage> late;
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, gone->CreateMessage(nullptr, 0, &late.p));
  EXPECT_EQ(std::vector<std::string>{"Changed"}, Subjects(inbox_));
}

TEST_F(MapiTest, EntryIdsFromOutsideAreChecked) {
  // In turn: empty, one byte short of the 28 that a valid id has, the right length with the wrong
  // content, and far too long.
  std::string junk[] = {"", std::string(27, 'a'), std::string(28, '\0'), std::string(200, 'x')};
  for (auto& j : junk) {
    ULONG type = 0;
    LPUNKNOWN unk = nullptr;
    HRESULT hr = inbox_->OpenEntry((ULONG)j.size(), j.empty() ? nullptr : (LPENTRYID)j.data(), nullptr, 0, &type, &unk);
    if (j.empty()) { EXPECT_EQ(S_OK, hr); if (unk) unk->Release(); continue; }  // empty: the top of the store
    // Either code will do, as a bad id may fail on its form or on the lookup. What matters is that
    // the out pointer stays null.
    EXPECT_TRUE(hr == MAPI_E_INVALID_ENTRYID || hr == MAPI_E_NOT_FOUND) << std::hex << hr;
    EXPECT_EQ(nullptr, unk);
  }
  P<IMessage> m;
  m.p = NewItem(inbox_, "Gone");
  std::string eid = EntryId(m);
  SBinary b{(ULONG)eid.size(), (LPBYTE)eid.data()};
  ENTRYLIST l{1, &b};
  ASSERT_EQ(S_OK, inbox_->DeleteMessages(&l, 0, nullptr, 0));
  // The id is well formed but the item is gone, so the second deletion is a partial completion, a
  // warning and not an error.
  EXPECT_EQ(MAPI_W_PARTIAL_COMPLETION, inbox_->DeleteMessages(&l, 0, nullptr, 0));
  ULONG type;
  LPUNKNOWN unk = nullptr;
  EXPECT_EQ(MAPI_E_NOT_FOUND, inbox_->OpenEntry((ULONG)eid.size(), (LPENTRYID)eid.data(), nullptr, 0, &type, &unk));
}

TEST_F(MapiTest, RecipientsAttachmentsAndEmbeddedMessages) {
  P<IMessage> m;
  m.p = NewItem(inbox_, "With parts", false);
  LPADRLIST list = nullptr;
  ASSERT_EQ(S_OK, MAPIAllocateBuffer((ULONG)CbNewADRLIST(2), (void**)&list));
  list->cEntries = 2;
  for (int k = 0; k < 2; ++k) {
    // Each entry's property array is a block of its own and not chained to the list, because
    // FreePadrlist frees the entries one by one and then the list. The names are literals, and no
    // block owns them.
    MAPIAllocateBuffer(2 * sizeof(SPropValue), (void**)&list->aEntries[k].rgPropVals);
    list->aEntries[k].cValues = 2;
    list->aEntries[k].rgPropVals[0].ulPropTag = PR_DISPLAY_NAME_A;
    list->aEntries[k].rgPropVals[0].Value.lpszA = (LPSTR)(k ? "Bob" : "Ann");
    list->aEntries[k].rgPropVals[1].ulPropTag = PR_RECIPIENT_TYPE;
    list->aEntries[k].rgPropVals[1].Value.l = MAPI_TO;
  }
  ASSERT_EQ(S_OK, m->ModifyRecipients(MODRECIP_ADD, list));
  FreePadrlist(list);
  // Remove Ann by her row id.
  SPropValue rowid{};
  rowid.ulPropTag = PR_ROWID;
  // Row ids count from 0 in the order of adding, so Ann is 0 and Bob 1. A removal needs nothing
  // but the row id. Bob keeps his 1 when Ann has gone, as the read back below shows.
  rowid.Value.l = 0;
  ADRLIST rm{1, {{0, 1, &rowid}}};
  ASSERT_EQ(S_OK, m->ModifyRecipients(MODRECIP_REMOVE, &rm));

  P<IAttach> a;
  // Starts at 99 so that the 0 expected afterwards must have been written by CreateAttach.
  ULONG num = 99;
  ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
  EXPECT_EQ(0u, num);
  SPropValue av{};
  av.ulPropTag = PR_ATTACH_METHOD;
  av.Value.l = ATTACH_EMBEDDED_MSG;
  ASSERT_EQ(S_OK, HrSetOneProp(a, &av));
  {
    P<IMessage> inner;
    // MAPI_CREATE makes the embedded message. Three saves follow, from the inside out: the inner
    // message into the attachment, the attachment into the outer message, and the outer message
    // into the store. Leave one out and the parts below it do not arrive.
    ASSERT_EQ(S_OK, a->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, (LPUNKNOWN*)&inner));
    SPropValue s{};
    s.ulPropTag = PR_SUBJECT_A;
    s.Value.lpszA = (LPSTR) "Inner";
    ASSERT_EQ(S_OK, HrSetOneProp(inner, &s));
    ASSERT_EQ(S_OK, inner->SaveChanges(0));
  }
  ASSERT_EQ(S_OK, a->SaveChanges(0));
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));

  // Read back through a fresh open.
  std::string eid = EntryId(m);
  P<IMessage> r;
  ULONG type;
  // A second object on the item, so recipients and attachments come from the store and not from
  // the state that m still holds.
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)eid.size(), (LPENTRYID)eid.data(), nullptr, 0, &type, (LPUNKNOWN*)&r));
  P<IMAPITable> rt;
  ASSERT_EQ(S_OK, r->GetRecipientTable(0, &rt));
  SizedSPropTagArray(2, rcols) = {2, {PR_ROWID, PR_DISPLAY_NAME_A}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(rt, (LPSPropTagArray)&rcols, nullptr, nullptr, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  EXPECT_EQ(1, rows->aRow[0].lpProps[0].Value.l);
  EXPECT_STREQ("Bob", rows->aRow[0].lpProps[1].Value.lpszA);
  FreeProws(rows);
  P<IAttach> ra;
  ASSERT_EQ(S_OK, r->OpenAttach(0, nullptr, 0, &ra));
  P<IMessage> ri;
  ASSERT_EQ(S_OK, ra->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, (LPUNKNOWN*)&ri));
  LPSPropValue s = nullptr;
  ASSERT_EQ(S_OK, HrGetOneProp(ri, PR_SUBJECT_A, &s));
  EXPECT_STREQ("Inner", s->Value.lpszA);
  MAPIFreeBuffer(s);
  P<IAttach> none;
  // An attachment number that was never given is an error, and no object is made for it.
  EXPECT_EQ(MAPI_E_NOT_FOUND, r->OpenAttach(7, nullptr, 0, &none));
}

// An attachment's data as a stream, written and read in pieces; a large
// attachment is stored in pieces too (insert and update) and reads back whole
// beside an embedded message; a reading stream keeps the bytes it was opened
// on while the attachment is changed and saved; attachment rows leave the
// data out.
TEST_F(MapiTest, LargeAttachmentsGoThroughStreamsAndBackWhole) {
  // Makes n bytes that depend on position and seed, so the two versions differ in content as well
  // as in length: 3145728 bytes and 3145745.
  auto pattern = [](size_t n, int seed) {
    std::string b(n, '\0');
    for (size_t k = 0; k < n; ++k) b[k] = (char)((k * 31 + seed) >> 3);
    return b;
  };
  // Opens a new stream on each call, so reading begins at the first byte whatever was read before.
  // When the open fails it returns an empty string and the caller's comparison fails.
  auto readAll = [](IAttach* a) {
    P<IStream> in;
    EXPECT_EQ(S_OK, a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, (LPUNKNOWN*)&in));
    std::string got;
    if (!in.p) return got;
    char buf[65536];
    ULONG n = 0;
    while (SUCCEEDED(in->Read(buf, sizeof(buf), &n)) && n > 0) got.append(buf, n);
    return got;
  };
  const std::string first = pattern(3 << 20, 1), second = pattern((3 << 20) + 17, 2);
  P<IMessage> m;
  m.p = NewItem(inbox_, "Large", false);
  {
    P<IAttach> a;
    ULONG num = 0;
    ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &a));
    P<IStream> out;
    ASSERT_EQ(S_OK, a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, (LPUNKNOWN*)&out));
    // Three writes of 1 MB each; the min is there for a length that is no multiple of that.
    for (size_t done = 0; done < first.size(); done += 1 << 20) {
      ULONG put = 0;
      ULONG n = (ULONG)std::min<size_t>(1 << 20, first.size() - done);
      ASSERT_EQ(S_OK, out->Write(first.data() + done, n, &put));
    }
    // The stream is closed before the attachment is saved. p is set to null afterwards, or the P
    // would release it a second time at the end of the block.
    out->Release();
    out.p = nullptr;
    ASSERT_EQ(S_OK, a->SaveChanges(0));
    P<IAttach> e;
    ASSERT_EQ(S_OK, m->CreateAttach(nullptr, 0, &num, &e));
    P<IMessage> inner;
    ASSERT_EQ(S_OK, e->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, MAPI_CREATE | MAPI_MODIFY, (LPUNKNOWN*)&inner));
    SPropValue sv{};
    sv.ulPropTag = PR_SUBJECT_A;
    sv.Value.lpszA = (LPSTR) "Inner";
    ASSERT_EQ(S_OK, HrSetOneProp(inner, &sv));
    ASSERT_EQ(S_OK, inner->SaveChanges(0));
    ASSERT_EQ(S_OK, e->SaveChanges(0));
  }
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));  // a new row
  P<IAttach> reader;
  ASSERT_EQ(S_OK, m->OpenAttach(0, nullptr, 0, &reader));
  P<IStream> early;
  // Both the attachment object and a stream on it are opened before the data changes. After the
  // save, early must still report the old length and reader must still give the old bytes, also
  // through a stream opened later.
  ASSERT_EQ(S_OK, reader->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, 0, (LPUNKNOWN*)&early));
  {
    P<IAttach> a;
    ASSERT_EQ(S_OK, m->OpenAttach(0, nullptr, MAPI_MODIFY, &a));
    SPropValue v{};
    v.ulPropTag = PR_ATTACH_DATA_BIN;
    v.Value.bin = {(ULONG)second.size(), (LPBYTE)second.data()};
    ASSERT_EQ(S_OK, HrSetOneProp(a, &v));
    ASSERT_EQ(S_OK, a->SaveChanges(KEEP_OPEN_READWRITE));
  }
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));  // the row rewritten
  STATSTG st{};
  // STATFLAG_NONAME leaves the name out, so there is no string to free.
  ASSERT_EQ(S_OK, early->Stat(&st, STATFLAG_NONAME));
  EXPECT_EQ(first.size(), st.cbSize.QuadPart);
  EXPECT_TRUE(readAll(reader) == first);

  std::string eid = EntryId(m);
  P<IMessage> r;
  ULONG type;
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)eid.size(), (LPENTRYID)eid.data(), nullptr, 0, &type, (LPUNKNOWN*)&r));
  P<IAttach> ra;
  ASSERT_EQ(S_OK, r->OpenAttach(0, nullptr, 0, &ra));
  EXPECT_TRUE(readAll(ra) == second);
  LPSPropValue bin = nullptr;
  // The same bytes must come when asked for as one value as when read through a stream.
  ASSERT_EQ(S_OK, HrGetOneProp(ra, PR_ATTACH_DATA_BIN, &bin));
  EXPECT_TRUE(Bin(*bin) == second);
  MAPIFreeBuffer(bin);
  P<IAttach> re;
  // Attachment 1 is the embedded message. It was saved in the same item and must come through the
  // rewrite of attachment 0 unharmed.
  ASSERT_EQ(S_OK, r->OpenAttach(1, nullptr, 0, &re));
  P<IMessage> ri;
  ASSERT_EQ(S_OK, re->OpenProperty(PR_ATTACH_DATA_OBJ, &IID_IMessage, 0, 0, (LPUNKNOWN*)&ri));
  LPSPropValue subject = nullptr;
  ASSERT_EQ(S_OK, HrGetOneProp(ri, PR_SUBJECT_A, &subject));
  EXPECT_STREQ("Inner", subject->Value.lpszA);
  MAPIFreeBuffer(subject);
  P<IMAPITable> at;
  ASSERT_EQ(S_OK, r->GetAttachmentTable(0, &at));
  SizedSPropTagArray(2, acols) = {2, {PR_ATTACH_NUM, PR_ATTACH_DATA_BIN}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(at, (LPSPropTagArray)&acols, nullptr, nullptr, 0, &rows));
  ASSERT_EQ(2u, rows->cRows);
  // The table does not hand out the data: its column comes back as an error value, and a reader
  // has to open the attachment.
  EXPECT_EQ((ULONG)PT_ERROR, PROP_TYPE(rows->aRow[0].lpProps[1].ulPropTag));
  FreeProws(rows);
}

TEST_F(MapiTest, NamedPropertiesMapPerStoreAndCopyByName) {
  AddStore("Work", "Second");
  P<IMsgStore> second;
  second.p = OpenStore(session_, "Second");
  ASSERT_NE(nullptr, second.p);
  P<IMAPIFolder> inbox2;
  inbox2.p = OpenInbox(second);

  GUID set = PSETID_Appointment;
  WCHAR name[] = u"Marker";
  // One name is a number in the property set, the other a string in the same set. The union holds
  // one or the other, as the MNID constant says.
  MAPINAMEID n1{&set, MNID_ID, {0x8205}};
  MAPINAMEID n2{&set, MNID_STRING, {0}};
  n2.Kind.lpwstrName = name;
  LPMAPINAMEID names[] = {&n1, &n2};
  LPSPropTagArray t1 = nullptr;
  // Without MAPI_CREATE an unknown name is not entered. The call gives a warning, and the tag at
  // that place has the type PT_ERROR.
  EXPECT_EQ(MAPI_W_ERRORS_RETURNED, store_->GetIDsFromNames(2, names, 0, &t1));  // not there, not created
  EXPECT_EQ(PT_ERROR, PROP_TYPE(t1->aulPropTag[0]));
  MAPIFreeBuffer(t1);
  ASSERT_EQ(S_OK, store_->GetIDsFromNames(2, names, MAPI_CREATE, &t1));
  // Ids are given out from 0x8000 in the order in which names are first asked for.
  EXPECT_EQ(0x8000u, PROP_ID(t1->aulPropTag[0]));
  EXPECT_EQ(0x8001u, PROP_ID(t1->aulPropTag[1]));
  // The second store maps in its own order.
  LPMAPINAMEID rev[] = {&n2, &n1};
  LPSPropTagArray t2 = nullptr;
  // Asked through a folder and in reverse order, so here "Marker" gets 0x8000 and the numbered
  // name 0x8001. The same id now means different names in the two stores.
  ASSERT_EQ(S_OK, inbox2->GetIDsFromNames(2, rev, MAPI_CREATE, &t2));
  EXPECT_EQ(0x8000u, PROP_ID(t2->aulPropTag[0]));  // "Marker" is 0x8000 there
  LPSPropValue s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(S_OK, HrGetOneProp(store_, PR_MAPPING_SIGNATURE, &s1));
  ASSERT_EQ(S_OK, HrGetOneProp(second, PR_MAPPING_SIGNATURE, &s2));
  // The signature says which mapping an object's ids belong to. It has to differ between stores,
  // as otherwise a program that compares signatures would carry ids over unchanged.
  EXPECT_NE(Bin(*s1), Bin(*s2));
  MAPIFreeBuffer(s1);
  MAPIFreeBuffer(s2);

  // An item with the named property, copied into the other store.
  P<IMessage> src;
  src.p = NewItem(inbox_, "Named", false);
  SPropValue nv{};
  // The tags from GetIDsFromNames are used for their id alone; the type is put in here.
  nv.ulPropTag = PROP_TAG(PT_LONG, PROP_ID(t1->aulPropTag[0]));
  nv.Value.l = 42;
  ASSERT_EQ(S_OK, HrSetOneProp(src, &nv));
  ASSERT_EQ(S_OK, src->SaveChanges(KEEP_OPEN_READWRITE));
  // The names come back from the ids.
  LPSPropTagArray ask = t1;
  ULONG cnt = 0;
  LPMAPINAMEID* got = nullptr;
  ASSERT_EQ(S_OK, src->GetNamesFromIDs(&ask, nullptr, 0, &cnt, &got));
  ASSERT_EQ(2u, cnt);
  EXPECT_EQ(0x8205, got[0]->Kind.lID);
  EXPECT_EQ(std::u16string(u"Marker"), std::u16string(got[1]->Kind.lpwstrName));
  MAPIFreeBuffer(got);

  P<IMessage> dst;
  ASSERT_EQ(S_OK, inbox2->CreateMessage(nullptr, 0, &dst));
  // The value sits under 0x8000 in the source and has to arrive under 0x8001. Copying the bare id
  // would store 42 under "Marker" in the second store.
  ASSERT_EQ(S_OK, src->CopyTo(0, nullptr, nullptr, 0, nullptr, &IID_IMessage, dst, 0, nullptr));
  ASSERT_EQ(S_OK, dst->SaveChanges(0));
  LPSPropValue out = nullptr;
  ASSERT_EQ(S_OK, HrGetOneProp(dst, PROP_TAG(PT_LONG, PROP_ID(t2->aulPropTag[1])), &out));  // 0x8001 there
  EXPECT_EQ(42, out->Value.l);
  MAPIFreeBuffer(out);
  EXPECT_EQ(std::vector<std::string>{"Named"}, Subjects(inbox2));
  MAPIFreeBuffer(t1);
  MAPIFreeBuffer(t2);
}

TEST_F(MapiTest, TablesRestrictSortAndKeepACursor) {
  // The braces release each message before the next is made. The mixed case is on purpose: by
  // plain byte order "alpha" would come last.
  for (const char* s : {"Charlie", "alpha", "Bravo"}) { P<IMessage> m; m.p = NewItem(inbox_, s); }
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  SizedSPropTagArray(3, cols) = {3, {PR_SUBJECT_A, PR_INSTANCE_KEY, PR_BODY_A}};
  ASSERT_EQ(S_OK, t->SetColumns((LPSPropTagArray)&cols, 0));
  LPSRowSet rows = nullptr;
  // QueryRows moves the cursor on by the rows it returns: two now, and the next call, though it
  // asks for ten, gets the one that is left.
  ASSERT_EQ(S_OK, t->QueryRows(2, 0, &rows));
  ASSERT_EQ(2u, rows->cRows);
  EXPECT_STREQ("Charlie", rows->aRow[0].lpProps[0].Value.lpszA);  // creation order
  EXPECT_EQ(PROP_TAG(PT_ERROR, PROP_ID(PR_BODY)), rows->aRow[0].lpProps[2].ulPropTag);
  FreeProws(rows);
  ASSERT_EQ(S_OK, t->QueryRows(10, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  EXPECT_STREQ("Bravo", rows->aRow[0].lpProps[0].Value.lpszA);
  FreeProws(rows);

  SSortOrderSet sort{1, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_ASCEND}}};
  // Sorting puts the cursor back at the start, so all three rows come without a SeekRow. "alpha"
  // first and "Charlie" last shows that case is ignored.
  ASSERT_EQ(S_OK, t->SortTable(&sort, 0));
  ASSERT_EQ(S_OK, t->QueryRows(10, 0, &rows));
  ASSERT_EQ(3u, rows->cRows);
  EXPECT_STREQ("alpha", rows->aRow[0].lpProps[0].Value.lpszA);
  EXPECT_STREQ("Charlie", rows->aRow[2].lpProps[0].Value.lpszA);
  FreeProws(rows);

  SPropValue v{};
  v.ulPropTag = PR_SUBJECT_A;
  v.Value.lpszA = (LPSTR) "ALPHA";
  SRestriction r{};
  r.rt = RES_CONTENT;
  // The whole subject has to match, without regard to case, so "ALPHA" finds "alpha" and nothing
  // else.
  r.res.resContent = {FL_FULLSTRING | FL_IGNORECASE, PR_SUBJECT_A, &v};
  ASSERT_EQ(S_OK, t->Restrict(&r, 0));
  ULONG count = 0;
  ASSERT_EQ(S_OK, t->GetRowCount(0, &count));
  EXPECT_EQ(1u, count);
  SRestriction bad{};
  bad.rt = RES_AND;
  // Claims three conditions but gives no array. The table must refuse it and not follow the
  // pointer.
  bad.res.resAnd = {3, nullptr};
  EXPECT_NE(S_OK, t->Restrict(&bad, 0));
}

// A host that keeps its own copy of a folder reads on from a position of
// the store's change log: every item written into the folder, moved out or
// deleted since is named (those of other folders are not), and a position
// the log cannot read on from is refused.
TEST_F(MapiTest, FolderChangesNameWhatWasWrittenSinceAPosition) {
  P<IMessage> a, b, c;
  a.p = NewItem(inbox_, "a");
  b.p = NewItem(inbox_, "b");
  c.p = NewItem(inbox_, "c");
  P<IMAPIFolder> other;
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Other", nullptr, nullptr, 0, &other));
  // Returns the changed ids as a set, because neither their order nor a repeat matters here. A
  // null list counts as no changes.
  auto changes = [&](IMAPIFolder* folder, ULONGLONG since, ULONGLONG* upto) {
    LPENTRYLIST list = nullptr;
    EXPECT_EQ(S_OK, MAPIGetFolderChanges(folder, since, upto, &list));
    std::set<std::string> out;
    for (ULONG k = 0; list && k < list->cValues; ++k)
      out.insert(std::string((const char*)list->lpbin[k].lpb, list->lpbin[k].cb));
    MAPIFreeBuffer(list);
    return out;
  };
  ULONGLONG start = 0, upto = 0;
  // With a null list pointer the call only reports the current position, which is the way to get a
  // starting point for a copy just made.
  ASSERT_EQ(S_OK, MAPIGetFolderChanges(inbox_, 0, &start, nullptr));
  EXPECT_TRUE(changes(inbox_, start, &upto).empty());
  EXPECT_EQ(start, upto);

  SPropValue v{};
  v.ulPropTag = PR_SUBJECT_A;
  v.Value.lpszA = (LPSTR) "b2";
  ASSERT_EQ(S_OK, HrSetOneProp(b, &v));
  ASSERT_EQ(S_OK, b->SaveChanges(KEEP_OPEN_READWRITE));
  // Taken before the move, since the Inbox's changes name the item by the id it had there.
  std::string idA = EntryId(a), idC = EntryId(c);
  SBinary moved{(ULONG)idA.size(), (LPBYTE)idA.data()};
  ENTRYLIST one{1, &moved};
  ASSERT_EQ(S_OK, inbox_->CopyMessages(&one, nullptr, other, 0, nullptr, MESSAGE_MOVE));
  SBinary gone{(ULONG)idC.size(), (LPBYTE)idC.data()};
  ENTRYLIST two{1, &gone};
  ASSERT_EQ(S_OK, inbox_->DeleteMessages(&two, 0, nullptr, 0));
  P<IMessage> d, elsewhere;
  d.p = NewItem(inbox_, "d");
  elsewhere.p = NewItem(other, "e");
  // The four are a, moved out; b, changed; c, deleted; and d, new. The item "e" was written after
  // start as well but into the other folder, so it must not be named.
  EXPECT_EQ((std::set<std::string>{idA, EntryId(b), idC, EntryId(d)}), changes(inbox_, start, &upto));
  EXPECT_GT(upto, start);
  ULONGLONG later = 0;
  // Reading on from the position just returned gives nothing, so no change is told twice.
  EXPECT_TRUE(changes(inbox_, upto, &later).empty());
  EXPECT_EQ(2u, changes(other, start, &later).size());  // a moved in, e new

  LPENTRYLIST list = nullptr;
  // A position 1000 past the newest one was never given out by this store. The host gets an error,
  // has to read the folder again, and receives no list.
  EXPECT_EQ(MAPI_E_NOT_FOUND, MAPIGetFolderChanges(inbox_, later + 1000, &upto, &list));
  EXPECT_EQ(nullptr, list);
  std::string otherId = EntryId(other);
  // DEL_MESSAGES is needed because the folder still holds items.
  ASSERT_EQ(S_OK, inbox_->DeleteFolder((ULONG)otherId.size(), (LPENTRYID)otherId.data(), 0, nullptr, DEL_MESSAGES));
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, MAPIGetFolderChanges(other, later, &upto, &list));
}

// A contents table restricted to entry ids shows just those rows (read one
// by one, not the whole folder), follows their changes, and shows every row
// again when the restriction goes.
TEST_F(MapiTest, TableRestrictedToEntryIdsShowsJustThoseRows) {
  std::vector<std::string> ids;
  for (const char* s : {"one", "two", "three", "four"}) {
    P<IMessage> m;
    m.p = NewItem(inbox_, s);
    ids.push_back(EntryId(m));
  }
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  SizedSPropTagArray(2, cols) = {2, {PR_SUBJECT_A, PR_ENTRYID}};
  ASSERT_EQ(S_OK, t->SetColumns((LPSPropTagArray)&cols, 0));
  std::string foreign = ids[0];
  // One changed bit in the last byte keeps the length and the rest of the id, so it passes for an
  // id of this store that names no object.
  foreign[foreign.size() - 1] ^= 0x40;  // no such object
  // The fourth item is asked for before the second, to show that the order of the conditions does
  // not become the order of the rows.
  std::vector<std::string> asked = {ids[3], ids[1], foreign};
  // Both vectors get their full size at once, because the conditions point into values and the
  // outer one points into each. Growing either would leave those pointers behind.
  std::vector<SPropValue> values(asked.size());
  std::vector<SRestriction> each(asked.size());
  for (size_t k = 0; k < asked.size(); ++k) {
    values[k].ulPropTag = PR_ENTRYID;
    values[k].Value.bin = {(ULONG)asked[k].size(), (LPBYTE)asked[k].data()};
    each[k].rt = RES_PROPERTY;
    each[k].res.resProperty = {RELOP_EQ, PR_ENTRYID, &values[k]};
  }
  SRestriction any{};
  any.rt = RES_OR;
  any.res.resOr = {(ULONG)each.size(), each.data()};
  // Goes back to the first row each time, as the previous read left the cursor at the end.
  auto subjects = [&] {
    std::vector<std::string> out;
    EXPECT_EQ(S_OK, t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
    LPSRowSet rows = nullptr;
    EXPECT_EQ(S_OK, t->QueryRows(100, 0, &rows));
    for (ULONG r = 0; rows && r < rows->cRows; ++r) out.push_back(rows->aRow[r].lpProps[0].Value.lpszA);
    FreeProws(rows);
    return out;
  };
  ASSERT_EQ(S_OK, t->Restrict(&any, 0));
  // The rows stand in the folder's order, and the id without an object adds no row and no error.
  EXPECT_EQ((std::vector<std::string>{"two", "four"}), subjects());

  P<IMessage> five, two;
  five.p = NewItem(inbox_, "five");
  ULONG type = 0;
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)ids[1].size(), (LPENTRYID)ids[1].data(), nullptr, MAPI_MODIFY, &type,
                                    (LPUNKNOWN*)&two));
  SPropValue v{};
  v.ulPropTag = PR_SUBJECT_A;
  v.Value.lpszA = (LPSTR) "two, again";
  ASSERT_EQ(S_OK, HrSetOneProp(two, &v));
  ASSERT_EQ(S_OK, two->SaveChanges(0));
  // The changed subject shows up without a new Restrict, while "five", added in the meantime,
  // stays hidden because its id was not asked for.
  EXPECT_EQ((std::vector<std::string>{"two, again", "four"}), subjects());

  ASSERT_EQ(S_OK, t->Restrict(nullptr, 0));
  EXPECT_EQ((std::vector<std::string>{"one", "two, again", "three", "four", "five"}), subjects());
}

// Collects the kind of each table event and the thread it was delivered on. The sink holds this
// object's address, so a Recorder must stay where it is, and alive, until its connection is
// unadvised.
struct Recorder {
  std::vector<ULONG> events;
  DWORD thread = 0;
  P<IMAPIAdviseSink> sink;
  ULONG_PTR conn = 0;
  // Records the table's notifications from now on.
  HRESULT Watch(IMAPITable* t) {
    HRESULT hr = HrAllocAdviseSink(&Callback, this, &sink);
    return FAILED(hr) ? hr : t->Advise(fnevTableModified, sink, &conn);
  }
  static LONG Callback(LPVOID ctx, ULONG n, LPNOTIFICATION notif) {
    auto* self = static_cast<Recorder*>(ctx);
    self->thread = GetCurrentThreadId();
    // info.tab may be read without looking at the event type, because Watch asks for table events
    // only.
    for (ULONG k = 0; k < n; ++k) self->events.push_back(notif[k].info.tab.ulTableEvent);
    return 0;
  }
};

TEST_F(MapiTest, TableNotificationsArriveOnlyWhenTheInitThreadPumps) {
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  Recorder rec;
  ASSERT_EQ(S_OK, rec.Watch(t));

  std::string eid;
  // The worker writes through the folder object of the main thread. After join the change is
  // stored, yet the list must still be empty: neither the write nor a pump on the wrong thread
  // delivers.
  std::thread writer([&] {
    P<IMessage> m;
    m.p = NewItem(inbox_, "From a worker");
    eid = EntryId(m);
    HrDispatchNotifications(0);  // not the initialising thread: delivers nothing
  });
  writer.join();
  EXPECT_TRUE(rec.events.empty());
  ASSERT_EQ(S_OK, HrDispatchNotifications(0));
  ASSERT_EQ(std::vector<ULONG>{TABLE_ROW_ADDED}, rec.events);
  EXPECT_EQ(GetCurrentThreadId(), rec.thread);

  rec.events.clear();
  P<IMessage> m;
  ULONG type;
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)eid.size(), (LPENTRYID)eid.data(), nullptr, MAPI_BEST_ACCESS, &type,
                                    (LPUNKNOWN*)&m));
  // The read flag counts as a change of the row, although the item itself is not saved again.
  ASSERT_EQ(S_OK, m->SetReadFlag(0));
  HrDispatchNotifications(0);
  EXPECT_EQ(std::vector<ULONG>{TABLE_ROW_MODIFIED}, rec.events);

  // A move gives the item a new entry id: deleted here, added there.
  rec.events.clear();
  P<IMAPIFolder> sub;
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Sub", nullptr, nullptr, 0, &sub));
  SBinary b{(ULONG)eid.size(), (LPBYTE)eid.data()};
  ENTRYLIST l{1, &b};
  ASSERT_EQ(S_OK, inbox_->CopyMessages(&l, nullptr, sub, 0, nullptr, MESSAGE_MOVE));
  HrDispatchNotifications(0);
  EXPECT_EQ(std::vector<ULONG>{TABLE_ROW_DELETED}, rec.events);
  P<IMAPITable> st;
  ASSERT_EQ(S_OK, sub->GetContentsTable(0, &st));
  SizedSPropTagArray(1, c) = {1, {PR_ENTRYID}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(st, (LPSPropTagArray)&c, nullptr, nullptr, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  // The destination holds the item under a new id, so the old one can no longer be used to open or
  // delete it.
  EXPECT_NE(eid, Bin(rows->aRow[0].lpProps[0]));
  FreeProws(rows);
  EXPECT_EQ(S_OK, t->Unadvise(rec.conn));
}

// The advised table is brought up to date row by row from the change log:
// what a reader sees between two pumps and what the sinks are told must agree
// with a table read afresh.
TEST_F(MapiTest, AdvisedTableFollowsChangesRowByRow) {
  std::vector<std::string> eids;
  for (const char* s : {"A", "B", "C"}) {
    P<IMessage> m;
    m.p = NewItem(inbox_, s);
    eids.push_back(EntryId(m));
  }
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  Recorder rec;
  ASSERT_EQ(S_OK, rec.Watch(t));

  ULONG type = 0;
  P<IMessage> b;
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)eids[1].size(), (LPENTRYID)eids[1].data(), nullptr, MAPI_BEST_ACCESS,
                                    &type, (LPUNKNOWN*)&b));
  SPropValue v{};
  v.ulPropTag = PR_SUBJECT_A;
  v.Value.lpszA = (LPSTR) "B2";
  ASSERT_EQ(S_OK, HrSetOneProp(b, &v));
  ASSERT_EQ(S_OK, b->SaveChanges(KEEP_OPEN_READWRITE));
  // The row deleted is the first one, so every place after it shifts. A table that patched its
  // rows by position would go wrong here.
  SBinary first{(ULONG)eids[0].size(), (LPBYTE)eids[0].data()};
  ENTRYLIST gone{1, &first};
  ASSERT_EQ(S_OK, inbox_->DeleteMessages(&gone, 0, nullptr, 0));
  { P<IMessage> d; d.p = NewItem(inbox_, "D"); }

  // A reader of the advised table sees the new rows before any pump.
  SizedSPropTagArray(1, cols) = {1, {PR_SUBJECT_A}};
  ASSERT_EQ(S_OK, t->SetColumns((LPSPropTagArray)&cols, 0));
  ASSERT_EQ(S_OK, t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, t->QueryRows(10, 0, &rows));
  std::vector<std::string> seen;
  for (ULONG r = 0; r < rows->cRows; ++r) seen.push_back(rows->aRow[r].lpProps[0].Value.lpszA);
  FreeProws(rows);
  EXPECT_EQ((std::vector<std::string>{"B2", "C", "D"}), seen);
  // The advised table, brought up to date in steps, has to equal a table read from nothing, rows
  // and order alike.
  EXPECT_EQ(Subjects(inbox_), seen);

  // The sinks still hear of every change: the deletion first, then the rows
  // in table order; a second pump has nothing more to say.
  ASSERT_EQ(S_OK, HrDispatchNotifications(0));
  EXPECT_EQ((std::vector<ULONG>{TABLE_ROW_DELETED, TABLE_ROW_MODIFIED, TABLE_ROW_ADDED}), rec.events);
  rec.events.clear();
  ASSERT_EQ(S_OK, HrDispatchNotifications(0));
  EXPECT_TRUE(rec.events.empty());

  // An item added and deleted between two pumps was never seen: no event.
  P<IMessage> brief;
  brief.p = NewItem(inbox_, "Brief");
  std::string briefId = EntryId(brief);
  SBinary bb{(ULONG)briefId.size(), (LPBYTE)briefId.data()};
  ENTRYLIST bl{1, &bb};
  ASSERT_EQ(S_OK, inbox_->DeleteMessages(&bl, 0, nullptr, 0));
  ASSERT_EQ(S_OK, HrDispatchNotifications(0));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(S_OK, t->Unadvise(rec.conn));
}

// Applies table notifications to a list of instance keys, as a viewer of
// the table would: a row goes after the row named as its prior.
struct Mirror {
  // The list as rebuilt from notifications alone. If it ever differs from a table read afresh,
  // then an event was missing, superfluous or named the wrong place.
  std::vector<std::string> keys;
  bool lost = false;  // a prior that the list does not hold
  bool wrong = false;  // a row added that the list holds, or changed or deleted that it does not
  P<IMAPIAdviseSink> sink;
  ULONG_PTR connection = 0;
  // Follows the table from now on: its rows as they are (their first
  // column), then what its notifications say.
  void Watch(IMAPITable* table) {
    // Advised before the rows are read, so a change between the two steps would be told and not
    // lost. Returning early through ASSERT only leaves this method, hence the
    // ASSERT_NO_FATAL_FAILURE around the calls.
    ASSERT_EQ(S_OK, HrAllocAdviseSink(&Mirror::Callback, this, &sink));
    ASSERT_EQ(S_OK, table->Advise(fnevTableModified, sink, &connection));
    keys = FirstColumnOf(table);
  }
  static LONG Callback(LPVOID ctx, ULONG n, LPNOTIFICATION notif) {
    auto* self = static_cast<Mirror*>(ctx);
    for (ULONG k = 0; k < n; ++k) {
      const TABLE_NOTIFICATION& tab = notif[k].info.tab;
      auto& keys = self->keys;
      std::string key = Bin(tab.propIndex);
      bool held = std::find(keys.begin(), keys.end(), key) != keys.end();
      // One comparison for both mistakes: an added row must not be held yet, and a changed or
      // deleted one must be.
      if (held == (tab.ulTableEvent == TABLE_ROW_ADDED)) self->wrong = true;
      // A changed row is taken out first as well, since the change may have moved it; it goes in
      // again at the place the event names.
      keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
      if (tab.ulTableEvent == TABLE_ROW_DELETED) continue;
      auto at = keys.begin();
      // Without a prior the row goes first. With A, B, C held and C changed with prior A, C is
      // taken out, A is found and C goes in after it: A, C, B.
      if (tab.propPrior.ulPropTag == PR_INSTANCE_KEY) {
        at = std::find(keys.begin(), keys.end(), Bin(tab.propPrior));
        // With an unknown prior the row is put at the end and the fault is remembered, so the test
        // can tell a wrong prior from a wrong order.
        if (at == keys.end()) self->lost = true;
        else ++at;
      }
      keys.insert(at, key);
    }
    return 0;
  }
};

// An advised table with a restriction and a sort order on a property that
// is not among its columns follows changes row by row: after every pump it
// shows what a table read afresh shows, and its notifications rebuild the
// same list. A property asked for later is there too. A table advised
// without either (its view is its rows) agrees the same way, also through
// many items added or deleted at once and rows read anew.
TEST_F(MapiTest, AdvisedSortedTableAgreesWithAFreshOne) {
  std::vector<std::string> eids;
  // A fixed seed, so a failing round comes again when the test is repeated. next takes the upper
  // bits, which vary better than the low ones in this kind of generator.
  uint32_t x = 12345;
  auto next = [&x](uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 16) % n;
  };
  // Subjects repeat (ties keep the creation order); an "x" hides the row.
  auto subject = [&]() { return std::string(1, (char)('a' + next(6))) + (next(4) == 0 ? "x" : "") + "-" + std::to_string(next(3)); };
  auto add = [&]() {
    P<IMessage> m;
    m.p = NewItem(inbox_, subject().c_str());
    eids.push_back(EntryId(m));
  };
  for (int k = 0; k < 12; ++k) add();

  // The table shows the items whose subject does not contain "x": "b-1" is a row and "bx-1" is
  // not. A change of subject can therefore add or remove a row as well as move it.
  SPropValue hide{};
  hide.ulPropTag = PR_SUBJECT_A;
  hide.Value.lpszA = (LPSTR) "x";
  SRestriction shown{}, hidden{};
  hidden.rt = RES_CONTENT;
  hidden.res.resContent = {FL_SUBSTRING, PR_SUBJECT_A, &hide};
  shown.rt = RES_NOT;
  shown.res.resNot = {0, &hidden};
  // The same rows, by a property no item has: the rows do not keep it, so
  // the table reads them anew when it is given.
  SRestriction unused{}, notUnused{}, shownToo{};
  unused.rt = RES_EXIST;
  unused.res.resExist.ulPropTag = PROP_TAG(PT_LONG, 0x6FF0);
  notUnused.rt = RES_NOT;
  notUnused.res.resNot = {0, &unused};
  // The array copies the two conditions, but the copies still point at hidden and unused, so those
  // have to live as long as the table calls that use them.
  SRestriction both[2] = {shown, notUnused};
  shownToo.rt = RES_AND;
  shownToo.res.resAnd = {2, both};
  int rereads = 0;
  SSortOrderSet order{1, 0, 0, {{PR_SUBJECT_A, TABLE_SORT_DESCEND}}};
  // The instance key stands first because FirstColumnOf and Mirror work with the first column. The
  // subject is left out on purpose: the table has to filter and sort by something it does not
  // show.
  SizedSPropTagArray(2, cols) = {2, {PR_INSTANCE_KEY, PR_ENTRYID}};
  // The yardstick for the advised table: a new table with the same columns, restriction and order,
  // read whole.
  auto freshKeys = [&]() {
    P<IMAPITable> t;
    EXPECT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
    LPSRowSet rows = nullptr;
    EXPECT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&cols, &shown, &order, 0, &rows));
    return FirstColumnOf(rows);
  };

  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  ASSERT_EQ(S_OK, t->SetColumns((LPSPropTagArray)&cols, 0));
  ASSERT_EQ(S_OK, t->Restrict(&shown, 0));
  ASSERT_EQ(S_OK, t->SortTable(&order, 0));
  Mirror mirror;
  ASSERT_NO_FATAL_FAILURE(mirror.Watch(t));
  ASSERT_EQ(freshKeys(), mirror.keys);

  // The same for the table without restriction or order.
  auto freshPlainKeys = [&]() {
    P<IMAPITable> fresh;
    EXPECT_EQ(S_OK, inbox_->GetContentsTable(0, &fresh));
    EXPECT_EQ(S_OK, fresh->SetColumns((LPSPropTagArray)&cols, 0));
    return FirstColumnOf(fresh);
  };
  P<IMAPITable> plain;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &plain));
  ASSERT_EQ(S_OK, plain->SetColumns((LPSPropTagArray)&cols, 0));
  Mirror plainMirror;
  ASSERT_NO_FATAL_FAILURE(plainMirror.Watch(plain));
  ASSERT_EQ(freshPlainKeys(), plainMirror.keys);

  for (int round = 0; round < 25; ++round) {
    // One to three operations a round. 0 adds an item, 1 deletes one, and 2 or 3 write a new
    // subject, so changes are the most frequent.
    for (uint32_t ops = 1 + next(3); ops > 0; --ops) {
      uint32_t what = next(4);
      // With fewer than four items it always adds, so the deletions never run the folder empty and
      // eids[0] exists further down.
      if (what == 0 || eids.size() < 4) {
        add();
        continue;
      }
      size_t pick = next((uint32_t)eids.size());
      SBinary b{(ULONG)eids[pick].size(), (LPBYTE)eids[pick].data()};
      if (what == 1) {
        ENTRYLIST gone{1, &b};
        ASSERT_EQ(S_OK, inbox_->DeleteMessages(&gone, 0, nullptr, 0));
        // Erased only after the call, because b points into this string.
        eids.erase(eids.begin() + (long)pick);
        continue;
      }
      P<IMessage> m;
      ULONG type = 0;
      ASSERT_EQ(S_OK, inbox_->OpenEntry(b.cb, (LPENTRYID)b.lpb, nullptr, MAPI_BEST_ACCESS, &type, (LPUNKNOWN*)&m));
      std::string s = subject();
      SPropValue v{};
      v.ulPropTag = PR_SUBJECT_A;
      v.Value.lpszA = (LPSTR)s.c_str();
      ASSERT_EQ(S_OK, HrSetOneProp(m, &v));
      ASSERT_EQ(S_OK, m->SaveChanges(0));
    }
    // Many items at once: added in one round, every other one of them (and
    // of the rest) deleted in one call in the next.
    if (round % 8 == 4) {
      for (int k = 0; k < 24; ++k) add();
    } else if (round % 8 == 5) {
      std::vector<std::string> keep, gone;
      for (size_t k = 0; k < eids.size(); ++k) (k % 2 ? gone : keep).push_back(eids[k]);
      std::vector<SBinary> list;
      // The list points into the strings of gone, which must not change before the call is over.
      for (const std::string& e : gone) list.push_back({(ULONG)e.size(), (LPBYTE)e.data()});
      ENTRYLIST many{(ULONG)list.size(), list.data()};
      ASSERT_EQ(S_OK, inbox_->DeleteMessages(&many, 0, nullptr, 0));
      eids = keep;
    }
    // Now and then the rows are read anew between two pumps: the sinks
    // hear of what changed all the same.
    if (round % 3 == 2) {
      // Takes shownToo and shown in turn. Both let through the same rows, so the expected list
      // stays the same while the table has to deal with a new restriction.
      ASSERT_EQ(S_OK, t->Restrict(++rereads % 2 ? &shownToo : &shown, 0));
    }
    if (round % 4 == 3) {
      // Narrowed to one entry id and widened again before anyone reads:
      // the plain table reads all its rows anew.
      SPropValue one{};
      one.ulPropTag = PR_ENTRYID;
      one.Value.bin = {(ULONG)eids[0].size(), (LPBYTE)eids[0].data()};
      SRestriction byId{};
      byId.rt = RES_PROPERTY;
      byId.res.resProperty = {RELOP_EQ, PR_ENTRYID, &one};
      ASSERT_EQ(S_OK, plain->Restrict(&byId, 0));
      ASSERT_EQ(S_OK, plain->Restrict(nullptr, 0));
    }
    // Taken before the advised tables are read or pumped, so the expectation comes from the store
    // alone.
    std::vector<std::string> expected = freshKeys();
    std::vector<std::string> expectedPlain = freshPlainKeys();
    // In odd rounds a reader comes before the pump and in even rounds the pump comes first. The
    // sinks must be told the same in both cases, also when the reader has already brought the rows
    // up to date.
    if (round % 2) {
      // A reader first: the rows are current before any pump.
      EXPECT_EQ(expected, FirstColumnOf(t)) << "round " << round;
      EXPECT_EQ(expectedPlain, FirstColumnOf(plain)) << "round " << round;
    }
    ASSERT_EQ(S_OK, HrDispatchNotifications(0));
    EXPECT_EQ(expected, FirstColumnOf(t)) << "round " << round;
    EXPECT_EQ(expected, mirror.keys) << "round " << round;
    EXPECT_FALSE(mirror.lost) << "round " << round;
    EXPECT_FALSE(mirror.wrong) << "round " << round;
    EXPECT_EQ(expectedPlain, FirstColumnOf(plain)) << "round " << round;
    EXPECT_EQ(expectedPlain, plainMirror.keys) << "round " << round;
    EXPECT_FALSE(plainMirror.lost) << "round " << round;
    EXPECT_FALSE(plainMirror.wrong) << "round " << round;
  }
  EXPECT_EQ(S_OK, plain->Unadvise(plainMirror.connection));

  // Text the rows did not keep, asked for now: the rows are read again,
  // which tells the sinks nothing new.
  std::vector<std::string> before = mirror.keys;
  ASSERT_FALSE(before.empty());
  SizedSPropTagArray(2, more) = {2, {PR_INSTANCE_KEY, PR_SUBJECT_A}};
  ASSERT_EQ(S_OK, t->SetColumns((LPSPropTagArray)&more, 0));
  ASSERT_EQ(S_OK, t->SeekRow(BOOKMARK_BEGINNING, 0, nullptr));
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, t->QueryRows(1, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  EXPECT_EQ(PR_SUBJECT_A, rows->aRow[0].lpProps[1].ulPropTag);
  // Copied before the rows are freed; the search below needs the text.
  std::string top = rows->aRow[0].lpProps[1].Value.lpszA;
  FreeProws(rows);
  ASSERT_EQ(S_OK, HrDispatchNotifications(0));
  EXPECT_EQ(before, mirror.keys);
  EXPECT_FALSE(mirror.wrong);
  SPropValue same{};
  same.ulPropTag = PR_SUBJECT_A;
  same.Value.lpszA = (LPSTR)top.c_str();
  SRestriction find{};
  find.rt = RES_PROPERTY;
  find.res.resProperty = {RELOP_EQ, PR_SUBJECT_A, &same};
  ASSERT_EQ(S_OK, t->SeekRow(BOOKMARK_END, 0, nullptr));
  // From the end backwards, the search has to find a row with the subject just read, by a property
  // that became a column only after the table was advised.
  EXPECT_EQ(S_OK, t->FindRow(&find, BOOKMARK_CURRENT, DIR_BACKWARD));
  EXPECT_EQ(S_OK, t->Unadvise(mirror.connection));
}

// The folder's item counts are kept by the store, not worked out by reading
// the items; they follow additions, read-state changes, moves and deletions.
TEST_F(MapiTest, FolderCountsFollowItsItems) {
  P<IMAPIFolder> sub;
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Sub", nullptr, nullptr, 0, &sub));
  std::vector<std::string> eids;
  for (const char* s : {"one", "two", "three", "four"}) {
    P<IMessage> m;
    m.p = NewItem(inbox_, s);
    // The first three items are marked unread. The fourth stays as it was created, and the 4 and 3
    // expected below show that a new item counts as read.
    if (eids.size() < 3) {
      ASSERT_EQ(S_OK, m->SetReadFlag(CLEAR_READ_FLAG));
    }
    eids.push_back(EntryId(m));
  }
  auto counts = [](IMAPIFolder* f) {
    SizedSPropTagArray(2, tags) = {2, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
    ULONG n = 0;
    LPSPropValue v = nullptr;
    EXPECT_EQ(S_OK, f->GetProps((LPSPropTagArray)&tags, 0, &n, &v));
    std::pair<LONG, LONG> out{v[0].Value.l, v[1].Value.l};
    MAPIFreeBuffer(v);
    return out;
  };
  EXPECT_EQ((std::pair<LONG, LONG>(4, 3)), counts(inbox_));

  ULONG type = 0;
  P<IMessage> m;
  ASSERT_EQ(S_OK, inbox_->OpenEntry((ULONG)eids[0].size(), (LPENTRYID)eids[0].data(), nullptr, MAPI_BEST_ACCESS,
                                    &type, (LPUNKNOWN*)&m));
  ASSERT_EQ(S_OK, m->SetReadFlag(0));
  EXPECT_EQ((std::pair<LONG, LONG>(4, 2)), counts(inbox_));

  SBinary moved{(ULONG)eids[1].size(), (LPBYTE)eids[1].data()};
  ENTRYLIST ml{1, &moved};
  ASSERT_EQ(S_OK, inbox_->CopyMessages(&ml, nullptr, sub, 0, nullptr, MESSAGE_MOVE));
  SBinary deleted{(ULONG)eids[2].size(), (LPBYTE)eids[2].data()};
  ENTRYLIST dl{1, &deleted};
  ASSERT_EQ(S_OK, inbox_->DeleteMessages(&dl, 0, nullptr, 0));
  // "two" was moved and "three" deleted, both unread. That leaves "one", read since, and "four",
  // so two items and none unread, while the other folder has taken over the one item and its
  // unread mark.
  EXPECT_EQ((std::pair<LONG, LONG>(2, 0)), counts(inbox_));
  EXPECT_EQ((std::pair<LONG, LONG>(1, 1)), counts(sub));

  // The folder's last commit time moves with every change of its items and
  // only then.
  auto committed = [](IMAPIFolder* f) {
    LPSPropValue v = nullptr;
    EXPECT_EQ(S_OK, HrGetOneProp(f, PR_LOCAL_COMMIT_TIME_MAX, &v));
    int64_t t = v ? ((int64_t)v->Value.ft.dwHighDateTime << 32 | v->Value.ft.dwLowDateTime) : 0;
    MAPIFreeBuffer(v);
    return t;
  };
  int64_t before = committed(inbox_);
  // Asking for the time must not move it, and neither must the item saved into the other folder
  // below.
  EXPECT_EQ(before, committed(inbox_));
  { P<IMessage> other; other.p = NewItem(sub, "elsewhere"); }
  EXPECT_EQ(before, committed(inbox_));
  ASSERT_EQ(S_OK, m->SetReadFlag(CLEAR_READ_FLAG));
  EXPECT_LT(before, committed(inbox_));

  // Asked for every property, the folder names its counts too.
  ULONG n = 0;
  LPSPropValue all = nullptr;
  // A null tag list asks for everything the object has. Counts the store keeps apart from ordinary
  // properties have to be in that answer too.
  ASSERT_EQ(S_OK, sub->GetProps(nullptr, 0, &n, &all));
  LPSPropValue unread = PpropFindProp(all, n, PR_CONTENT_UNREAD);
  ASSERT_NE(nullptr, unread);
  EXPECT_EQ(1, unread->Value.l);
  MAPIFreeBuffer(all);
}

// A table row shows the message text cut (as tables do); the item keeps it
// whole, and other long text stays whole in the row too.
TEST_F(MapiTest, TableRowsCutLongText) {
  // 3000 characters, of which the row shows the first 255. The subject of 300 is longer than that
  // as well but must come whole, so the cut belongs to the message text and not to long strings in
  // general.
  std::string body(3000, 'b');
  P<IMessage> m;
  m.p = NewItem(inbox_, "long", false);
  SPropValue v{};
  v.ulPropTag = PR_BODY_A;
  v.Value.lpszA = (LPSTR)body.c_str();
  ASSERT_EQ(S_OK, HrSetOneProp(m, &v));
  std::string subject(300, 's');
  v.ulPropTag = PR_SUBJECT_A;
  v.Value.lpszA = (LPSTR)subject.c_str();
  ASSERT_EQ(S_OK, HrSetOneProp(m, &v));
  // A value too large for the row's summary is read from the item itself.
  std::string large(2000, 'x');
  const ULONG kLarge = PROP_TAG(PT_BINARY, 0x6701);
  v.ulPropTag = kLarge;
  v.Value.bin.cb = (ULONG)large.size();
  v.Value.bin.lpb = (LPBYTE)large.data();
  ASSERT_EQ(S_OK, HrSetOneProp(m, &v));
  ASSERT_EQ(S_OK, m->SaveChanges(KEEP_OPEN_READWRITE));
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  SizedSPropTagArray(2, cols) = {2, {PR_BODY_A, PR_SUBJECT_A}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  EXPECT_EQ(body.substr(0, 255), rows->aRow[0].lpProps[0].Value.lpszA);
  EXPECT_EQ(subject, rows->aRow[0].lpProps[1].Value.lpszA);
  FreeProws(rows);
  SizedSPropTagArray(2, withLarge) = {2, {PR_SUBJECT_A, kLarge}};
  ASSERT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&withLarge, nullptr, nullptr, 0, &rows));
  ASSERT_EQ(1u, rows->cRows);
  EXPECT_EQ(subject, rows->aRow[0].lpProps[0].Value.lpszA);
  // All 2000 bytes are expected: a value that the row does not carry itself is fetched and not
  // shortened or reported as an error.
  EXPECT_EQ(large, Bin(rows->aRow[0].lpProps[1]));
  FreeProws(rows);
  LPSPropValue whole = nullptr;
  // Asked of the item and not of the table, the text still has all its 3000 characters.
  ASSERT_EQ(S_OK, HrGetOneProp(m, PR_BODY_A, &whole));
  EXPECT_EQ(body, whole->Value.lpszA);
  MAPIFreeBuffer(whole);
}

// Items written one after another: the store's log is copied into its file
// while the store stays open (by its own thread, not the commits), and the
// log stays bounded; every item is there.
TEST_F(MapiTest, TheStoreLogIsCopiedIntoItsFileWhileItemsArrive) {
  const std::string text(256 * 1024, 'x');
  const int items = 40;  // about 10 MB: several times the log's mark
  for (int k = 0; k < items; ++k) {
    P<IMessage> m;
    m.p = NewItem(inbox_, ("Item " + std::to_string(k)).c_str(), false);
    SPropValue v{};
    v.ulPropTag = PR_BODY_A;
    v.Value.lpszA = (LPSTR)text.c_str();
    ASSERT_EQ(S_OK, HrSetOneProp(m, &v));
    ASSERT_EQ(S_OK, m->SaveChanges(0));
  }
  glob_t found{};
  // The new home directory holds a single store, so the pattern must match exactly one file; this
  // also saves the test from knowing the file's name.
  ASSERT_EQ(0, glob((home_ + "/data/pairwell-mapi/stores/*.db").c_str(), 0, nullptr, &found));
  ASSERT_EQ(1u, found.gl_pathc);
  std::string path = found.gl_pathv[0];
  globfree(&found);
  // Gives 0 for a file that is not there. A log that has been removed altogether therefore passes
  // the upper limit below.
  auto sizeOf = [](const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? (long long)st.st_size : 0LL;
  };
  long long stored = 0;
  // The copying runs on another thread, so the test polls: up to 500 times with 20 milliseconds
  // between, about ten seconds, and goes on as soon as the file has reached 8 MB.
  for (int wait = 0; wait < 500 && (stored = sizeOf(path)) < 8LL * 1024 * 1024; ++wait) usleep(20000);
  EXPECT_GE(stored, 8LL * 1024 * 1024) << "the log was not copied into the store file";
  EXPECT_LE(sizeOf(path + "-wal"), 70LL * 1024 * 1024);
  EXPECT_EQ((size_t)items, Subjects(inbox_).size());
}

// A store file from before the unread marks, the changed objects and times
// of the change log and the folder-name index gains them when it is opened,
// with the marks of its items and the names of its folders.
TEST_F(MapiTest, OlderStoreFilesAreBroughtUpToDate) {
  {
    P<IMAPIFolder> f;
    ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Projects", nullptr, nullptr, 0, &f));
  }
  for (int k = 0; k < 3; ++k) {
    P<IMessage> m;
    m.p = NewItem(inbox_, "old");
    // Two of the three old items are unread, which is the number the upgraded store has to arrive
    // at by itself.
    if (k < 2) {
      ASSERT_EQ(S_OK, m->SetReadFlag(CLEAR_READ_FLAG));
    }
  }
  // Folder, store and session are let go before the file is edited behind the layer's back. p is
  // set to null each time because SetUp's members are filled again below and released once more in
  // TearDown.
  inbox_.~P();
  inbox_.p = nullptr;
  store_.~P();
  store_.p = nullptr;
  session_.~P();
  session_.p = nullptr;
  glob_t found{};
  ASSERT_EQ(0, glob((home_ + "/data/pairwell-mapi/stores/*.db").c_str(), 0, nullptr, &found));
  ASSERT_EQ(1u, found.gl_pathc);
  sqlite3* db = nullptr;
  std::string path = found.gl_pathv[0];
  globfree(&found);
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  // Takes the file back to the older form. Each index is dropped before its column, as SQLite
  // refuses to drop a column that an index uses.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db,
                                    "DROP INDEX objects_unread; ALTER TABLE objects DROP COLUMN unread;"
                                    " DROP INDEX changes_folder; ALTER TABLE changes DROP COLUMN object;"
                                    " ALTER TABLE changes DROP COLUMN at; DROP TABLE summaries;"
                                    " DELETE FROM meta WHERE key = 'summaries';"
                                    " DROP INDEX objects_fname; ALTER TABLE objects DROP COLUMN fname;",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);

  ASSERT_EQ(S_OK, MAPILogonEx(0, (LPTSTR) "Work", nullptr, MAPI_EXTENDED, &session_));
  store_.p = OpenStore(session_, "Personal Folders");
  ASSERT_NE(nullptr, store_.p);
  inbox_.p = OpenInbox(store_);
  SizedSPropTagArray(2, tags) = {2, {PR_CONTENT_COUNT, PR_CONTENT_UNREAD}};
  ULONG n = 0;
  LPSPropValue v = nullptr;
  ASSERT_EQ(S_OK, inbox_->GetProps((LPSPropTagArray)&tags, 0, &n, &v));
  // Three items and two unread: the marks were worked out from the stored items when the file was
  // opened.
  EXPECT_EQ(3, v[0].Value.l);
  EXPECT_EQ(2, v[1].Value.l);
  MAPIFreeBuffer(v);
  P<IMessage> m;
  m.p = NewItem(inbox_, "new");
  EXPECT_EQ((std::vector<std::string>{"old", "old", "old", "new"}), Subjects(inbox_));
  // The old folder's name is known to the index.
  P<IMAPIFolder> dup;
  // Differs from the old folder's name in case only, so the name must have been entered in the
  // form that comparisons use. The next call, with OPEN_IF_EXISTS, then opens that folder and
  // makes none.
  EXPECT_EQ(MAPI_E_COLLISION, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "PROJECTS", nullptr, nullptr, 0, &dup));
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Projects", nullptr, nullptr, OPEN_IF_EXISTS, &dup));
  // The old items got the summaries that tables read.
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  sqlite3_stmt* q = nullptr;
  // The join on the version leaves out summaries that are older than their item. Three old items
  // and the new one make four.
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db,
                                          "SELECT count(*) FROM objects o JOIN summaries s ON s.id = o.id AND"
                                          " s.version = o.version WHERE o.kind = 5",
                                          -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_EQ(4, sqlite3_column_int(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(MapiTest, HierarchyNotificationsForFolderChanges) {
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetHierarchyTable(0, &t));
  Recorder rec;
  ASSERT_EQ(S_OK, rec.Watch(t));
  P<IMAPIFolder> f;
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Projects", nullptr, nullptr, 0, &f));
  P<IMAPIFolder> dup;
  // The collision is found without regard to case, and the failed call must leave no event behind:
  // the list below has one entry for each change that succeeded.
  EXPECT_EQ(MAPI_E_COLLISION, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "projects", nullptr, nullptr, 0, &dup));
  HrDispatchNotifications(0);
  SPropValue n{};
  n.ulPropTag = PR_DISPLAY_NAME_A;
  n.Value.lpszA = (LPSTR) "Renamed";
  ASSERT_EQ(S_OK, HrSetOneProp(f, &n));
  // Pumped after each step. Creation, renaming and deletion between two pumps would fall together,
  // and the folder would not be mentioned at all.
  HrDispatchNotifications(0);
  std::string eid = EntryId(f);
  ASSERT_EQ(S_OK, inbox_->DeleteFolder((ULONG)eid.size(), (LPENTRYID)eid.data(), 0, nullptr, 0));
  HrDispatchNotifications(0);
  EXPECT_EQ((std::vector<ULONG>{TABLE_ROW_ADDED, TABLE_ROW_MODIFIED, TABLE_ROW_DELETED}), rec.events);
  t->Unadvise(rec.conn);
  // After a rename the new name is taken and the old one free; a sibling
  // cannot take the new name by a rename either.
  P<IMAPIFolder> a, b;
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Alpha", nullptr, nullptr, 0, &a));
  n.Value.lpszA = (LPSTR) "Beta";
  ASSERT_EQ(S_OK, HrSetOneProp(a, &n));
  EXPECT_EQ(MAPI_E_COLLISION, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "BETA", nullptr, nullptr, 0, &dup));
  // "alpha" is free again since the first folder was renamed, so a renamed folder has to give up
  // its old name in the index.
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "alpha", nullptr, nullptr, 0, &b));
  n.Value.lpszA = (LPSTR) "beta";
  // A rename goes through the same check as a creation; "beta" and "Beta" count as one name.
  EXPECT_EQ(MAPI_E_COLLISION, HrSetOneProp(b, &n));
}

// A hierarchy table's rows are placed by their place in the folder tree, so
// a folder deleted in the middle moves the places of those after it: what
// the sinks hear still rebuilds the table as read afresh, step by step.
TEST_F(MapiTest, AdvisedHierarchyTableAgreesWithAFreshOne) {
  // The folders are kept open by name. Map nodes do not move, so each P stays in place and is
  // never copied.
  std::map<std::string, P<IMAPIFolder>> folders;
  auto create = [&](const std::string& name) {
    ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR)name.c_str(), nullptr, nullptr, 0, &folders[name]));
  };
  auto remove = [&](const std::string& name) {
    // The id is read from the open folder before the deletion, and the object is released only
    // after it.
    std::string eid = EntryId(folders[name]);
    ASSERT_EQ(S_OK, inbox_->DeleteFolder((ULONG)eid.size(), (LPENTRYID)eid.data(), 0, nullptr, 0));
    folders.erase(name);
  };
  // The key in the map stays the old name, so the later steps still find "c" and "h" after they
  // have been renamed.
  auto rename = [&](const std::string& name) {
    SPropValue n{};
    std::string to = name + " renamed";
    n.ulPropTag = PR_DISPLAY_NAME_A;
    n.Value.lpszA = (LPSTR)to.c_str();
    ASSERT_EQ(S_OK, HrSetOneProp(folders[name], &n));
  };
  SizedSPropTagArray(1, cols) = {1, {PR_INSTANCE_KEY}};
  auto freshKeys = [&]() {
    P<IMAPITable> fresh;
    EXPECT_EQ(S_OK, inbox_->GetHierarchyTable(0, &fresh));
    EXPECT_EQ(S_OK, fresh->SetColumns((LPSPropTagArray)&cols, 0));
    return FirstColumnOf(fresh);
  };
  for (const char* name : {"a", "b", "c", "d", "e"}) create(name);
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetHierarchyTable(0, &t));
  ASSERT_EQ(S_OK, t->SetColumns((LPSPropTagArray)&cols, 0));
  Mirror mirror;
  ASSERT_NO_FATAL_FAILURE(mirror.Watch(t));
  // The Inbox starts without subfolders, so the five made here are the whole table.
  ASSERT_EQ(5u, mirror.keys.size());
  // Each step puts one more kind of change between two pumps, from a single deletion in the middle
  // to deletions and a rename together. The last one leaves f, g and h.
  const std::vector<std::function<void()>> steps = {
      [&] { remove("b"); },
      [&] { create("f"); },
      [&] { rename("c"); remove("a"); },
      [&] { remove("d"); create("g"); create("h"); },
      [&] { remove("c"); remove("e"); rename("h"); },
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    steps[k]();
    ASSERT_EQ(S_OK, HrDispatchNotifications(0));
    std::vector<std::string> expected = freshKeys();
    EXPECT_EQ(expected, mirror.keys) << "step " << k;
    EXPECT_EQ(expected, FirstColumnOf(t)) << "step " << k;
    EXPECT_FALSE(mirror.lost) << "step " << k;
    EXPECT_FALSE(mirror.wrong) << "step " << k;
  }
  EXPECT_EQ(S_OK, t->Unadvise(mirror.connection));
}

// The other program finds the same profile because it inherits the home directories set in SetUp.
// std::system returns after it has ended, so its change is stored before the pump and one call has
// to be enough.
TEST_F(MapiTest, ChangesFromAnotherProcessReachTheAdvise) {
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  Recorder rec;
  ASSERT_EQ(S_OK, rec.Watch(t));
  std::string cmd = std::string(STOREEDITOR) + " add-item Work Inbox --subject 'From outside' > /dev/null";
  ASSERT_EQ(0, std::system(cmd.c_str()));
  HrDispatchNotifications(0);
  EXPECT_EQ(std::vector<ULONG>{TABLE_ROW_ADDED}, rec.events);
  EXPECT_EQ(std::vector<std::string>{"From outside"}, Subjects(inbox_));
  t->Unadvise(rec.conn);
}

// Items saved while commits are deferred are one transaction: another
// connection (another process, or this one after a kill) sees none of them
// and no notice tells of them until the group is committed; a save that
// fails inside the group takes back only itself; a save that does not defer
// commits the waiting ones with it.
TEST_F(MapiTest, DeferredSavesAreCommittedTogether) {
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, inbox_->GetContentsTable(0, &t));
  Recorder rec;
  ASSERT_EQ(S_OK, rec.Watch(t));
  // Stays open while its item is deleted further down, to give a save that is bound to fail inside
  // a group.
  P<IMessage> stale;
  stale.p = NewItem(inbox_, "Deleted meanwhile");
  std::string staleId = EntryId(stale);
  HrDispatchNotifications(0);
  rec.events.clear();

  glob_t found{};
  ASSERT_EQ(0, glob((home_ + "/data/pairwell-mapi/stores/*.db").c_str(), 0, nullptr, &found));
  ASSERT_EQ(1u, found.gl_pathc);
  sqlite3* outside = nullptr;
  // A connection of its own, for reading only. It sees what has been committed and nothing of a
  // transaction still open, as another process would.
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(found.gl_pathv[0], &outside, SQLITE_OPEN_READONLY, nullptr));
  globfree(&found);
  auto storedOutside = [&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(outside, "SELECT count(*) FROM objects WHERE kind = 5 AND id != parent", -1, &s, nullptr);
    // Gives -1 when the query yields no row, which no expected count equals.
    int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    return n;
  };
  ASSERT_EQ(1, storedOutside());

  // Saves one item with commits deferred on a thread of its own. Switching the deferral off again
  // does not commit: the item keeps waiting until something else commits the group.
  auto saveDeferred = [&](const char* subject) {
    std::thread worker([&] {
      MAPIDeferCommits(TRUE);
      P<IMessage> m;
      m.p = NewItem(inbox_, subject);
      MAPIDeferCommits(FALSE);
    });
    worker.join();
  };
  saveDeferred("One");
  SBinary b{(ULONG)staleId.size(), (LPBYTE)staleId.data()};
  ENTRYLIST gone{1, &b};
  ASSERT_EQ(S_OK, inbox_->DeleteMessages(&gone, 0, nullptr, 0));  // not deferred: commits "One" with it
  // "One" came in and the old item went out in the same commit, so the count is 1 as before. A
  // count of 2 or 0 would mean that only half of it had been stored.
  EXPECT_EQ(1, storedOutside());
  HrDispatchNotifications(0);
  // Both lists are sorted, so the test depends neither on the order of the two events nor on the
  // numbers behind their names.
  std::sort(rec.events.begin(), rec.events.end());
  std::vector<ULONG> both{TABLE_ROW_ADDED, TABLE_ROW_DELETED};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, rec.events);
  rec.events.clear();

  saveDeferred("Two");
  MAPIDeferCommits(TRUE);
  SPropValue v{};
  v.ulPropTag = PR_SUBJECT_A;
  v.Value.lpszA = (LPSTR) "Changed";
  ASSERT_EQ(S_OK, HrSetOneProp(stale, &v));
  // "Two" is waiting already and "Three" follows. The failure between them must undo its own work
  // alone, which the final list of three subjects proves.
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, stale->SaveChanges(0));  // fails inside the group
  P<IMessage> three;
  three.p = NewItem(inbox_, "Three");
  MAPIDeferCommits(FALSE);
  // Still 1, though two items wait and deferral is off on both threads. The pump below must be
  // silent too, as nothing may be told before it is stored.
  EXPECT_EQ(1, storedOutside());
  HrDispatchNotifications(0);
  EXPECT_TRUE(rec.events.empty());

  EXPECT_EQ(S_OK, MAPICommitDeferred());
  // "One" from the first commit, and now "Two" and "Three" together.
  EXPECT_EQ(3, storedOutside());
  HrDispatchNotifications(0);
  EXPECT_EQ((std::vector<ULONG>{TABLE_ROW_ADDED, TABLE_ROW_ADDED}), rec.events);
  std::vector<std::string> subjects = Subjects(inbox_);
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ((std::vector<std::string>{"One", "Three", "Two"}), subjects);
  EXPECT_EQ(S_OK, MAPICommitDeferred());  // nothing waits: nothing to report
  sqlite3_close(outside);
  t->Unadvise(rec.conn);
}

// Items of a group that go into one folder are written without looking the
// folder up again; a deletion in between still refuses the next one.
TEST_F(MapiTest, AFolderDeletedWithinAGroupTakesNoMoreItems) {
  P<IMAPIFolder> gone;
  ASSERT_EQ(S_OK, inbox_->CreateFolder(FOLDER_GENERIC, (LPTSTR) "Gone", nullptr, nullptr, 0, &gone));
  std::string goneId = EntryId(gone);
  MAPIDeferCommits(TRUE);
  P<IMessage> first, second, orphan;
  // Two saves into the folder come first, so that by the time it is deleted the group already
  // knows it as an existing folder.
  first.p = NewItem(gone, "First");
  second.p = NewItem(gone, "Second");
  orphan.p = NewItem(gone, "Orphan", false);
  // The deletion belongs to the same uncommitted group, and the folder is not empty, hence
  // DEL_MESSAGES.
  ASSERT_EQ(S_OK, inbox_->DeleteFolder((ULONG)goneId.size(), (LPENTRYID)goneId.data(), 0, nullptr, DEL_MESSAGES));
  EXPECT_EQ(MAPI_E_OBJECT_DELETED, orphan->SaveChanges(0));
  P<IMessage> kept;
  // A save into another folder after the refused one shows that the group can still be used and
  // committed.
  kept.p = NewItem(inbox_, "Kept");
  MAPIDeferCommits(FALSE);
  EXPECT_EQ(S_OK, MAPICommitDeferred());
  EXPECT_EQ(std::vector<std::string>{"Kept"}, Subjects(inbox_));
}

TEST_F(MapiTest, FaultInjectionFailsTheChosenMethod) {
  // The last argument is the number of calls that fail: 1 fails a single call, and 0, further
  // down, fails every call until the faults are cleared.
  MAPITestSetFault("IMAPIFolder::CreateMessage", MAPI_E_NOT_ENOUGH_DISK, 1);
  P<IMessage> m;
  EXPECT_EQ(MAPI_E_NOT_ENOUGH_DISK, inbox_->CreateMessage(nullptr, 0, &m));
  EXPECT_EQ(S_OK, inbox_->CreateMessage(nullptr, 0, &m));  // only once
  MAPITestSetFault("IMAPIProp::SaveChanges", MAPI_E_BUSY, 0);
  EXPECT_EQ(MAPI_E_BUSY, m->SaveChanges(0));
  EXPECT_EQ(MAPI_E_BUSY, m->SaveChanges(0));
  MAPITestClearFaults();
  // The message can still be saved after the two failures, so an injected error leaves its object
  // as it was.
  EXPECT_EQ(S_OK, m->SaveChanges(0));
}

TEST_F(MapiTest, ProfilesAndLogon) {
  P<IProfAdmin> admin;
  ASSERT_EQ(S_OK, MAPIAdminProfiles(0, &admin));
  // Profile names are compared without case, so "WORK" collides with the "Work" made in SetUp.
  EXPECT_EQ(MAPI_E_NO_ACCESS, admin->CreateProfile((LPTSTR) "WORK", nullptr, 0, 0));
  ASSERT_EQ(S_OK, admin->CreateProfile((LPTSTR) "Home", nullptr, 0, 0));
  P<IMAPITable> t;
  ASSERT_EQ(S_OK, admin->GetProfileTable(0, &t));
  SizedSPropTagArray(2, cols) = {2, {PR_DISPLAY_NAME_A, PR_DEFAULT_PROFILE}};
  LPSRowSet rows = nullptr;
  ASSERT_EQ(S_OK, HrQueryAllRows(t, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows));
  ASSERT_EQ(2u, rows->cRows);
  EXPECT_TRUE(rows->aRow[0].lpProps[1].Value.b);   // Work, the first, is the default
  EXPECT_FALSE(rows->aRow[1].lpProps[1].Value.b);
  FreeProws(rows);
  P<IMAPISession> s;
  EXPECT_EQ(MAPI_E_LOGON_FAILED, MAPILogonEx(0, (LPTSTR) "Nobody", nullptr, 0, &s));
  EXPECT_EQ(S_OK, admin->DeleteProfile((LPTSTR) "Home", 0));
  // A second deletion finds nothing and says so; deleting a profile that does not exist is an
  // error and not a quiet success.
  EXPECT_EQ(MAPI_E_NOT_FOUND, admin->DeleteProfile((LPTSTR) "Home", 0));
}

}  // namespace
