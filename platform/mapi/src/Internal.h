// Shared internals of the MAPI layer.
#pragma once

#include "ProfileDb.h"
#include "Props.h"
#include "StoreDb.h"
#include "mapitest.h"
#include "mapiutil.h"
#include "winsys.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace pwmapi {

// ---------------------------------------------------------------- faults
// Answers the injected result for a method name, or S_OK.
HRESULT Fault(const char* method);
#define PW_FAULT(name)                       \
  do {                                       \
    HRESULT fault_hr_ = ::pwmapi::Fault(name); \
    if (fault_hr_ != S_OK) return fault_hr_;   \
  } while (0)
void LoadFaultsFromEnvironment();

// ---------------------------------------------------------------- COM base
template <class I>
class ComBase : public I {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || Supports(riid)) {
      *ppv = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  virtual ~ComBase() = default;

 protected:
  virtual bool Supports(REFIID riid) = 0;
  std::atomic<ULONG> refs_{1};
};

// A counted reference for internal use.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p, bool addRef = true) : p_(p) { if (p_ && addRef) p_->AddRef(); }
  Ref(const Ref& o) : p_(o.p_) { if (p_) p_->AddRef(); }
  Ref& operator=(const Ref& o) { Ref t(o); std::swap(p_, t.p_); return *this; }
  ~Ref() { if (p_) p_->Release(); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* detach() { T* p = p_; p_ = nullptr; return p; }
 private:
  T* p_ = nullptr;
};

// ---------------------------------------------------------------- time
int64_t NowFileTime();

// ---------------------------------------------------------------- entry ids
// Objects in a store: 4 flag bytes, the store's 16-byte id, the object id
// (8 bytes, little endian). Stores: 4 flag bytes, the layer's provider id,
// the store's 16-byte id.
extern const BYTE kProviderUid[16];
std::string ObjectEntryId(const std::string& storeUid, int64_t id);
std::string StoreEntryId(const std::string& storeUid);
bool ParseObjectEntryId(ULONG cb, const void* eid, std::string& storeUid, int64_t& id);
bool ParseStoreEntryId(ULONG cb, const void* eid, std::string& storeUid);
std::string RandomBytes(size_t n);
std::string HexOf(const std::string& bytes);

// ---------------------------------------------------------------- data root
std::string DataRoot();  // ends without '/'; created on demand
bool MakeDirs(const std::string& path);

// ---------------------------------------------------------------- notifications
class TableImpl;
// Process-wide: advised tables, the initialising thread, the wake hook.
void RegisterAdvisedTable(TableImpl* t);
void UnregisterAdvisedTable(TableImpl* t);
void WakeNotifications();  // a write happened: tell the host to pump
bool IsInitThread();
bool MapiInitialised();

// ---------------------------------------------------------------- tables
// A row's properties. The rows of a table whose source reads its columns
// on demand mostly keep none (a watched folder's table has one row for each
// of its items): an empty set costs a pointer, not an empty map.
class RowProps {
 public:
  using const_iterator = PropBag::const_iterator;
  RowProps() = default;
  RowProps(const RowProps& other) { *this = other; }
  RowProps(RowProps&&) noexcept = default;
  RowProps& operator=(const RowProps& other) {
    if (this != &other) bag_ = other.empty() ? nullptr : std::make_unique<PropBag>(*other.bag_);
    return *this;
  }
  RowProps& operator=(RowProps&&) noexcept = default;
  RowProps& operator=(PropBag bag) {
    bag_ = bag.empty() ? nullptr : std::make_unique<PropBag>(std::move(bag));
    return *this;
  }
  const PropBag& Bag() const { return bag_ ? *bag_ : Empty(); }
  operator const PropBag&() const { return Bag(); }
  Value& operator[](ULONG id) { return Own()[id]; }
  template <class... A>
  auto emplace(A&&... a) { return Own().emplace(std::forward<A>(a)...); }
  const_iterator begin() const { return Bag().begin(); }
  const_iterator end() const { return Bag().end(); }
  const_iterator find(ULONG id) const { return Bag().find(id); }
  bool empty() const { return !bag_ || bag_->empty(); }
  // Only with an iterator of this set; the set lets its map go once empty
  // (end() is then that of every empty set).
  const_iterator erase(const_iterator it) {
    const_iterator next = bag_->erase(it);
    if (bag_->empty()) {
      bag_.reset();
      return end();
    }
    return next;
  }

 private:
  static const PropBag& Empty() {
    static const PropBag empty;
    return empty;
  }
  PropBag& Own() {
    if (!bag_) bag_ = std::make_unique<PropBag>();
    return *bag_;
  }
  std::unique_ptr<PropBag> bag_;
};

// A row as a source hands it to a table. The table keeps less: its order
// and version, and only where it must, its properties and its key.
struct TRow {
  std::string key;  // PR_INSTANCE_KEY bytes
  int64_t version = 0;
  int64_t order = 0;  // the row's place, ascending; 0: its place in Load
  RowProps props;
};
using RowSink = std::function<void(TRow& row)>;
// Where a table's rows come from. A table keeps of each row only the
// properties it needs (`keep`: its columns, what its restriction and sort
// order look at); a source may leave out the others.
class TableSource {
 public:
  virtual ~TableSource() = default;
  // Changes whenever the rows may have changed.
  virtual int64_t Generation() = 0;
  // Every row, in order, handed over one at a time.
  virtual HRESULT Load(const PropIdList& keep, const RowSink& put) = 0;
  // The rows that changed after generation `since` (rows that are new or
  // changed in `put`, the orders of rows that are gone in `dropped`; each
  // order at most once in the two) and the generation they bring the table
  // to. False when the source cannot tell: the table loads every row again.
  virtual bool LoadChanges(int64_t since, int64_t* upto, const PropIdList& keep, std::vector<TRow>& put,
                           std::vector<int64_t>& dropped) {
    (void)since, (void)upto, (void)keep, (void)put, (void)dropped;
    return false;
  }
  // Rows asked for by entry id alone (a restriction that admits only those
  // entry ids; null: every row): a source that can read just those rows does
  // so, and answers true when the rows it loads change with it (the table
  // then reads them again). Other rows would not pass the restriction anyway.
  virtual bool Narrow(const std::vector<std::string>* entryIds) {
    (void)entryIds;
    return false;
  }
  // Sources that read the values of given rows on demand: a table of such a
  // source keeps with its rows only what its view needs (the restriction,
  // the sort order, the rows sought) and reads its columns for the rows it
  // hands out, so that its memory does not grow with what the rows hold.
  virtual bool FetchesColumns() const { return false; }
  // The values `ids` of the rows of those orders (ascending); a row gone
  // meanwhile is left out.
  virtual HRESULT FetchColumns(const std::vector<int64_t>& orders, const PropIdList& ids,
                               std::map<int64_t, PropBag>& out) {
    (void)orders, (void)ids, (void)out;
    return MAPI_E_NO_SUPPORT;
  }
  // Values a source works out from a row's order when they are shown, so
  // that a table need not keep them for a column; the row handed in carries
  // its order and version, no key and no properties. A source that works out
  // PR_INSTANCE_KEY so spares the table a key for every row (a row whose key
  // differs from the one worked out keeps its own).
  virtual bool Computes(ULONG id) const {
    (void)id;
    return false;
  }
  virtual bool Compute(const TRow& row, ULONG id, Value& out) const {
    (void)row, (void)id, (void)out;
    return false;
  }
};
HRESULT NewTable(std::shared_ptr<TableSource> src, std::vector<ULONG> defaultColumns, ULONG flags,
                 LPMAPITABLE* out);

// Restriction compiled from SRestriction.
struct RNode {
  ULONG rt = 0, op = 0, tag1 = 0, tag2 = 0, mask = 0;
  Value val;
  std::vector<RNode> subs;
};
bool CompileRestriction(const SRestriction* r, RNode& out, int depth = 0);
bool Match(const RNode& r, const PropBag& row);

// ---------------------------------------------------------------- objects
HRESULT OpenStoreObject(const StoreInfo& info, bool isDefault, LPMDB* out);
HRESULT NewAddrBook(LPADRBOOK* out);
HRESULT NewProfSect(const PropBag& props, LPPROFSECT* out);
HRESULT NewProfAdmin(LPPROFADMIN* out);
HRESULT NewServiceAdmin(const std::string& profile, LPSERVICEADMIN* out);
HRESULT NewSession(const std::string& profile, LPMAPISESSION* out);

// Helpers shared by the objects.
HRESULT AllocTagArray(const std::vector<ULONG>& tags, LPSPropTagArray* out);
HRESULT AllocProblems(const std::vector<SPropProblem>& problems, LPSPropProblemArray* out);
bool ValidTagArray(const SPropTagArray* a);
bool ValidEntryList(const ENTRYLIST* l);

}  // namespace pwmapi
