// Which row of the stores table makes the default store, over a scripted
// stores table.
#include <cstring>

#include "StubSession.h"
#include "VmMAPIFixture.h"

namespace {

// Expands to a whole function body, which is why the overrides that use it end without a
// semicolon.
#define NO_SUPPORT { return MAPI_E_NO_SUPPORT; }

// A table that answers one fixed batch of rows.
class ScriptedTable : public IMAPITable {
 public:
  // Takes ownership of the row set. It leaves the table again through the first QueryRows, or is
  // freed by the destructor if nobody fetched it. Null stands for a table without rows.
  explicit ScriptedTable(LPSRowSet rows) : rows_(rows) {}
  STDMETHODIMP QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // Unlike the stub session, the table lives on the heap: the last Release deletes it, and the
  // private destructor keeps a test from putting one on the stack.
  STDMETHODIMP_(ULONG) Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR*) override NO_SUPPORT
  STDMETHODIMP Advise(ULONG, LPMAPIADVISESINK, ULONG_PTR*) override NO_SUPPORT
  STDMETHODIMP Unadvise(ULONG_PTR) override NO_SUPPORT
  STDMETHODIMP GetStatus(ULONG*, ULONG*) override NO_SUPPORT
  STDMETHODIMP SetColumns(LPSPropTagArray, ULONG) override { return S_OK; }
  STDMETHODIMP QueryColumns(ULONG, LPSPropTagArray*) override NO_SUPPORT
  STDMETHODIMP GetRowCount(ULONG, ULONG* count) override {
    *count = rows_ ? rows_->cRows : 0;
    return S_OK;
  }
  // Reports that no rows were skipped and rewinds nothing: a batch already handed out does not
  // come back after a seek.
  STDMETHODIMP SeekRow(BOOKMARK, LONG, LONG* sought) override {
    if (sought) *sought = 0;
    return S_OK;
  }
  STDMETHODIMP SeekRowApprox(ULONG, ULONG) override NO_SUPPORT
  STDMETHODIMP QueryPosition(ULONG*, ULONG*, ULONG*) override NO_SUPPORT
  STDMETHODIMP FindRow(LPSRestriction, BOOKMARK, ULONG) override NO_SUPPORT
  STDMETHODIMP Restrict(LPSRestriction, ULONG) override { return S_OK; }
  STDMETHODIMP CreateBookmark(BOOKMARK*) override NO_SUPPORT
  STDMETHODIMP FreeBookmark(BOOKMARK) override NO_SUPPORT
  STDMETHODIMP SortTable(LPSSortOrderSet, ULONG) override { return S_OK; }
  STDMETHODIMP QuerySortOrder(LPSSortOrderSet*) override NO_SUPPORT
  STDMETHODIMP QueryRows(LONG, ULONG, LPSRowSet* out) override {
    // The first call hands over the whole batch, whatever row count was asked for. The caller now
    // owns it, so the pointer is cleared to keep the destructor from freeing it a second time.
    if (rows_) {
      *out = rows_;
      rows_ = nullptr;
      return S_OK;
    }
    // Later calls answer an allocated set of zero rows, not null. A caller that reads until cRows
    // is 0 stops here and can free this set like any other.
    VmMAPIModule::Instance().MAPIAllocateBuffer(CbNewSRowSet(0), reinterpret_cast<LPVOID*>(out));
    (*out)->cRows = 0;
    return S_OK;
  }
  STDMETHODIMP Abort() override NO_SUPPORT
  STDMETHODIMP ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override NO_SUPPORT
  STDMETHODIMP CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override NO_SUPPORT
  STDMETHODIMP WaitForCompletion(ULONG, ULONG, ULONG*) override NO_SUPPORT
  STDMETHODIMP GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override NO_SUPPORT
  STDMETHODIMP SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override NO_SUPPORT

 private:
  virtual ~ScriptedTable() {
    // Reached with rows only when no QueryRows call took them.
    if (rows_) VmMAPIModule::Instance().FreeProws(rows_);
  }
  ULONG refs_ = 1;
  LPSRowSet rows_;
};

// A session whose stores table is scripted; it remembers which store it was
// asked to open.
class ScriptedSession : public Testing::CStubSession {
 public:
  explicit ScriptedSession(LPSRowSet rows) : rows_(rows) {}
  // Ownership of the rows passes to the new table, whose first reference goes to the caller. A
  // second call would get a table without rows, so one session serves one lookup.
  STDMETHODIMP GetMsgStoresTable(ULONG, LPMAPITABLE* out) override {
    *out = new ScriptedTable(rows_);
    rows_ = nullptr;
    return S_OK;
  }
  // Whatever id is asked for, the caller gets the fixture's own store. The extra reference
  // balances the caller's later Release, so the shared store survives for other tests.
  STDMETHODIMP OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID eid, LPCIID, ULONG, LPMDB* out) override {
    // The entry ids in these tests are plain text without a terminating zero, so the length has to
    // come from cb.
    opened.assign(reinterpret_cast<const char*>(eid), cb);
    *out = VmMAPIEnvironment::Store().p;
    (*out)->AddRef();
    return S_OK;
  }

  std::string opened;

 private:
  LPSRowSet rows_;
};

// One row of the stores table. The tag of the default flag can be chosen per row, so that a row
// can carry an error in place of the flag; a null provider selects a filler id.
struct StoreRow {
  const char* id;
  ULONG defaultTag;
  LONG defaultValue;
  const BYTE* provider;
};

// Builds a row set in MAPI memory with four columns per row, in this order: entry id, display
// name, default flag, provider. The order matters, since the tests below reach into the columns by
// index.
LPSRowSet MakeRows(const std::vector<StoreRow>& spec) {
  VmMAPIModule& mapi = VmMAPIModule::Instance();
  LPSRowSet rows = nullptr;
  mapi.MAPIAllocateBuffer(CbNewSRowSet(spec.size()), reinterpret_cast<LPVOID*>(&rows));
  rows->cRows = static_cast<ULONG>(spec.size());
  // Static because the rows keep a pointer to these bytes after the function has returned.
  static const BYTE kOther[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  for (size_t i = 0; i < spec.size(); ++i) {
    LPSPropValue v = nullptr;
    // Each row gets its own allocation, because FreeProws frees the property array of every row
    // and then the set itself.
    mapi.MAPIAllocateBuffer(4 * sizeof(SPropValue), reinterpret_cast<LPVOID*>(&v));
    std::memset(v, 0, 4 * sizeof(SPropValue));
    v[0].ulPropTag = PR_ENTRYID;
    v[0].Value.bin.cb = static_cast<ULONG>(std::strlen(spec[i].id));
    // Chained to the row's array, so freeing the array frees the id too.
    mapi.MAPIAllocateMore(v[0].Value.bin.cb, v, reinterpret_cast<LPVOID*>(&v[0].Value.bin.lpb));
    std::memcpy(v[0].Value.bin.lpb, spec[i].id, v[0].Value.bin.cb);
    v[1].ulPropTag = PR_DISPLAY_NAME_A;
    // Points at the caller's text without copying it. The tests pass string literals, which
    // outlive any row set.
    v[1].Value.lpszA = const_cast<LPSTR>(spec[i].id);
    v[2].ulPropTag = spec[i].defaultTag;
    // The value is a union, so the same bits serve as flag or error code. An error code such as
    // MAPI_E_NOT_FOUND is not zero and would look like "true" to code that skips the tag check.
    v[2].Value.l = spec[i].defaultValue;
    v[3].ulPropTag = PR_MDB_PROVIDER;
    v[3].Value.bin.cb = 16;
    v[3].Value.bin.lpb = const_cast<LPBYTE>(spec[i].provider ? spec[i].provider : kOther);
    rows->aRow[i] = SRow{0, 4, v};
  }
  return rows;
}

// The first three rows each fail for one reason: an error for a flag, a flag of 0, an excluded
// provider. "mailbox" is the first that qualifies and must win over "second", which qualifies as
// well.
TEST(DefaultStoreTest, OnlyAPresentTrueFlagOfAnAllowedProviderCounts) {
  // MAPI tables report a missing column this way: the property id stays and the type becomes
  // PT_ERROR.
  const ULONG kErrorColumn = PROP_TAG(PT_ERROR, PROP_ID(PR_DEFAULT_STORE));
  ScriptedSession session(MakeRows({
      {"error-column", kErrorColumn, MAPI_E_NOT_FOUND, nullptr},  // error bits are no "true"
      {"not-default", PR_DEFAULT_STORE, 0, nullptr},
      {"excluded", PR_DEFAULT_STORE, 1, kVmExcludedStoreProvider},
      {"mailbox", PR_DEFAULT_STORE, 1, nullptr},
      {"second", PR_DEFAULT_STORE, 1, nullptr},
  }));
  VmIMAPISession holder(&session);
  EXPECT_FALSE(holder.OpenDefaultMsgStore(MAPI_BEST_ACCESS) == nullptr);
  EXPECT_EQ("mailbox", session.opened);
  holder.Release();

  // With no qualifying row the lookup returns null, and the recorded id stays empty because no
  // store was opened instead.
  ScriptedSession none(MakeRows({{"error-column", kErrorColumn, MAPI_E_NOT_FOUND, nullptr},
                                 {"excluded", PR_DEFAULT_STORE, 1, kVmExcludedStoreProvider}}));
  VmIMAPISession noneHolder(&none);
  EXPECT_TRUE(noneHolder.OpenDefaultMsgStore(MAPI_BEST_ACCESS) == nullptr);
  EXPECT_EQ("", none.opened);
}

}  // namespace

namespace {

// Rows refer to this array directly, so it has to exist for as long as they do.
const BYTE kPublicFolders[16] = {0x78, 0xb2, 0xfa, 0x70, 0xaf, 0xf7, 0x11, 0xcd,
                                 0x9b, 0xc8, 0x00, 0xaa, 0x00, 0x2f, 0xc4, 0x5a};

// Reads the entry ids only, without opening a store. The scripted rows decide the answer, so each
// case needs its own session.
TEST(DefaultStoreTest, EntryIdsOfTheDefaultAndThePublicFoldersStore) {
  // The only default store has the excluded provider: no entry id.
  ScriptedSession excluded(MakeRows({{"excluded", PR_DEFAULT_STORE, 1, kVmExcludedStoreProvider}}));
  VmIMAPISession excludedHolder(&excluded);
  EXPECT_FALSE(excludedHolder.GetDefaultMsgStoreEntryID().IsValid());
  excludedHolder.Release();

  // The default store is the second row, so taking the first row without looking at its flag would
  // fail here.
  ScriptedSession normal(MakeRows({{"other", PR_DEFAULT_STORE, 0, nullptr}, {"mailbox", PR_DEFAULT_STORE, 1, nullptr}}));
  VmIMAPISession normalHolder(&normal);
  VmSBinary id = normalHolder.GetDefaultMsgStoreEntryID();
  EXPECT_EQ(std::string("mailbox"), std::string(reinterpret_cast<const char*>(id.lpb), id.cb));
  normalHolder.Release();

  // A provider id of the wrong length is no public folders store.
  LPSRowSet rows = MakeRows({{"short", PR_DEFAULT_STORE, 0, kPublicFolders}, {"public", PR_DEFAULT_STORE, 0, kPublicFolders}});
  // The bytes still match and only the stated length is wrong. The lookup must compare the length
  // as well, pass over "short" and return "public".
  rows->aRow[0].lpProps[3].Value.bin.cb = 15;
  // The three-column query: entry id, display name, provider.
  for (ULONG i = 0; i < rows->cRows; ++i) {
    // Moves the provider from index 3 to index 2, over the default flag. Setting cValues to 3 then
    // hides the old copy, and nothing is freed twice because the provider bytes are not separately
    // allocated.
    rows->aRow[i].lpProps[2] = rows->aRow[i].lpProps[3];
    rows->aRow[i].cValues = 3;
  }
  ScriptedSession pub(rows);
  VmIMAPISession pubHolder(&pub);
  VmSBinary pf = pubHolder.GetPublicFoldersStoreEntryID();
  EXPECT_EQ(std::string("public"), std::string(reinterpret_cast<const char*>(pf.lpb), pf.cb));
}

}  // namespace
