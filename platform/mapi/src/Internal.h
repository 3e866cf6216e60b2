// Shared internals of the MAPI layer.
#pragma once

#include "Props.h"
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

struct sqlite3;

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

// ---------------------------------------------------------------- store database
struct MsgData;
struct AttachData {
  PropBag props;
  std::shared_ptr<MsgData> embedded;
};
struct MsgData {
  PropBag props;
  std::map<ULONG, PropBag> recips;  // by row id
  ULONG nextRowId = 0;
  // By attachment number. Records are shared by a message and the
  // attachments opened from it and never changed in place: an attachment
  // that changes works on its own record and hands it over when saved.
  std::map<ULONG, std::shared_ptr<const AttachData>> attachs;
  ULONG nextAttachNum = 0;
};
std::string SerializeExtra(const MsgData& m);
bool DeserializeExtra(const std::string& data, MsgData& m, int depth = 0);

struct DbObject {
  int64_t id = 0;
  ULONG kind = 0;  // MAPI_STORE, MAPI_FOLDER, MAPI_MESSAGE
  int64_t parent = 0;
  int64_t version = 0;
  PropBag props;
};

class StoreDb {
 public:
  // One connection per store file per process.
  static std::shared_ptr<StoreDb> Open(const std::string& path, HRESULT* hr);
  // Creates a new store file with its folders.
  static HRESULT Create(const std::string& path, const std::string& displayName, const std::string& providerUid,
                        std::string* uidOut);
  ~StoreDb();

  const std::string& Uid() const { return uid_; }
  const std::string& Signature() const { return signature_; }
  const std::string& Path() const { return path_; }
  std::recursive_mutex& Mutex() { return mu_; }

  static const int64_t kStoreObject = 1;
  static const int64_t kRootFolder = 2;

  bool Load(int64_t id, DbObject& out, std::string* extra = nullptr);
  // A message's parts (recipients, attachments) read from its row; large
  // parts are read in pieces, each value once into its own place.
  bool LoadParts(int64_t id, MsgData& parts);
  std::vector<DbObject> Children(int64_t parent, ULONG kind);
  // The children of a folder as table rows, one at a time in id order: the
  // message text read only in part, as a table shows it (kRowText characters
  // or bytes), and with `keep` only the properties it names.
  void EachRow(int64_t parent, ULONG kind, const PropIdList* keep, const std::function<void(DbObject&)>& fn);
  // The same for the children whose ids lie in [from, to].
  void EachRowIn(int64_t parent, ULONG kind, int64_t from, int64_t to, const PropIdList* keep,
                 const std::function<void(DbObject&)>& fn);
  static const size_t kRowText = 255;
  bool HasChildren(int64_t parent, ULONG kind);
  int64_t Count(int64_t parent, ULONG kind, bool unreadOnly = false);
  // Writes; each logs a change for the folders named.
  HRESULT Insert(ULONG kind, int64_t parent, const PropBag& props, const std::string* extra, int64_t* idOut,
                 const std::vector<int64_t>& touched);
  HRESULT Update(int64_t id, const PropBag& props, const std::string* extra, const std::vector<int64_t>& touched);
  // A message with its parts: large parts are written into the row in
  // pieces, never whole in memory beside the message. MAPI_E_OBJECT_DELETED
  // when the parent is no folder (any more).
  HRESULT InsertMessage(int64_t parent, const PropBag& props, const MsgData& parts, int64_t* idOut,
                        const std::vector<int64_t>& touched);
  HRESULT UpdateMessage(int64_t id, const PropBag& props, const MsgData& parts, const std::vector<int64_t>& touched);
  HRESULT Delete(int64_t id, const std::vector<int64_t>& touched);
  HRESULT Move(int64_t id, int64_t newParent, const PropBag& props, const std::vector<int64_t>& touched);  // folders: with everything below
  int64_t LastSeq();
  std::set<int64_t> ChangedFolders(int64_t since, int64_t* last);
  // The objects written under a folder after the change `since`, up to
  // *last; false when a change of that folder does not name its object.
  bool ChangedObjects(int64_t folder, int64_t since, int64_t* last, std::set<int64_t>* objects);
  // One child of a folder; false when it is gone or elsewhere.
  bool LoadChild(int64_t id, int64_t parent, ULONG kind, DbObject& out, bool asRow = false,
                 const PropIdList* keep = nullptr);
  bool Exists(int64_t id);
  bool IsFolder(int64_t id);
  // When the folder's contents or properties last changed (FILETIME); never
  // the same for two changes of one store. 0 when the log has no time.
  int64_t LastCommitTime(int64_t folder);
  std::string Meta(const std::string& key);
  void SetMeta(const std::string& key, const std::string& value);
  // Named properties.
  HRESULT IdFromName(const MAPINAMEID& name, bool create, ULONG* id);
  bool NameFromId(ULONG id, GUID& guid, ULONG& kind, LONG& lid, std::u16string& name);
  std::vector<ULONG> AllNamedIds();
  bool Begin();
  bool Commit();
  void Rollback();

 private:
  StoreDb() = default;
  HRESULT LogChanges(const std::vector<int64_t>& folders, int64_t object);
  HRESULT InsertRow(ULONG kind, int64_t parent, const PropBag& props, const std::string* extra, const MsgData* parts,
                    int64_t* idOut, const std::vector<int64_t>& touched);
  HRESULT UpdateRow(int64_t id, const PropBag& props, const std::string* extra, const MsgData* parts,
                    const std::vector<int64_t>& touched);
  bool Migrate();
  bool FillSummaries();
  bool WriteSummary(int64_t id, const PropBag& props);
  // A row's properties from its summary when that holds them, else from
  // its stored form.
  bool RowProps(int64_t id, const std::string* summary, const PropIdList* keep, PropBag& props);
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::mutex namesMu_;
  std::map<std::string, ULONG> nameIds_;  // named-property ids found so far
  std::string uid_, signature_, path_;
};

// ---------------------------------------------------------------- profiles
struct StoreInfo {
  std::string uid;       // 16 bytes
  std::string service;   // service uid, 16 bytes
  std::string path;
  std::string display;
  std::string provider;  // PR_MDB_PROVIDER
  bool isDefault = false;
};
struct ServiceInfo {
  std::string uid;
  std::string profile;
  std::string name;
  std::string display;
};
class ProfileDb {
 public:
  static std::shared_ptr<ProfileDb> Get(HRESULT* hr);
  ~ProfileDb();
  std::recursive_mutex& Mutex() { return mu_; }
  std::vector<std::pair<std::string, bool>> Profiles();
  HRESULT CreateProfile(const std::string& name);
  HRESULT DeleteProfile(const std::string& name);
  HRESULT SetDefaultProfile(const std::string& name);
  bool FindProfile(const std::string& name, std::string* exact);  // case-insensitive
  std::string DefaultProfile();
  std::vector<ServiceInfo> Services(const std::string& profile);
  HRESULT CreateService(const std::string& profile, const std::string& name, const std::string& display,
                        std::string* uid);
  HRESULT DeleteService(const std::string& uid);
  bool FindService(const std::string& uid, ServiceInfo& out);
  std::vector<StoreInfo> Stores(const std::string& profile);
  HRESULT AddStore(const StoreInfo& s);
  HRESULT SetDefaultStore(const std::string& profile, const std::string& uid);
  bool FindStore(const std::string& uid, StoreInfo& out);
  int64_t Version();
  const std::string& Root() const { return root_; }

 private:
  ProfileDb() = default;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  std::string root_;
  int64_t version_ = 0;
};

// ---------------------------------------------------------------- notifications
class TableImpl;
// Process-wide: advised tables, the initialising thread, the wake hook.
void RegisterAdvisedTable(TableImpl* t);
void UnregisterAdvisedTable(TableImpl* t);
void WakeNotifications();  // a write happened: tell the host to pump
bool IsInitThread();
bool MapiInitialised();

// ---------------------------------------------------------------- tables
struct TRow {
  std::string key;  // PR_INSTANCE_KEY bytes
  int64_t version = 0;
  int64_t order = 0;  // the row's place, ascending; 0: its place in Load
  PropBag props;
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
  // changed in `put`, the orders of rows that are gone in `dropped`) and the
  // generation they bring the table to. False when the source cannot tell:
  // the table loads every row again.
  virtual bool LoadChanges(int64_t since, int64_t* upto, const PropIdList& keep, std::vector<TRow>& put,
                           std::vector<int64_t>& dropped) {
    (void)since, (void)upto, (void)keep, (void)put, (void)dropped;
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
  // Values a source works out from a row's key and order when they are
  // shown, so that a table need not keep them for a column.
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
