// Application, NameSpace, MAPIFolder and Items, and the class registration.
#include "Objects.h"
#include "outlook.h"

#include "objbase.h"
#include "textconv.h"

#include <cstring>

namespace Platform::Outlook {

// ---------------------------------------------------------------- Application
ApplicationObj::ApplicationObj() : ns_(new NameSpaceObj()) {}
// Drops only the application's own reference. Folders and items hold theirs, so the namespace and
// its session can outlive this object.
ApplicationObj::~ApplicationObj() { ns_->Release(); }

// A member needs an entry in this table and a branch in Call. A name that matches no branch falls
// through to S_OK with the result untouched, so the two must be kept in step.
const std::vector<Member>& ApplicationObj::Members() const {
  static const std::vector<Member> m = {
      {u"GetNamespace", kMethod}, {u"CreateItem", kMethod}, {u"Name", kGet},
      {u"Version", kGet},         {u"Session", kGet},
  };
  return m;
}

HRESULT ApplicationObj::Call(const std::u16string& name, unsigned, const Args& args, VARIANT* result) {
  if (name == u"Name") {
    SetText(result, u"Outlook");
  } else if (name == u"Version") {
    SetText(result, u"16.0.0.0");
  } else if (name == u"GetNamespace") {
    std::u16string type;
    if (!args.Text(0, type)) return DISP_E_PARAMNOTOPTIONAL;
    if (FoldCase(type) != u"mapi") return Raise(E_INVALIDARG, u"Only the MAPI namespace is available.");
    // SetObject takes over a reference, hence the AddRef for an object that is kept here as well.
    // GetNamespace and Session hand out the same namespace, so a logon through one is seen through
    // the other.
    ns_->AddRef();
    SetObject(result, ns_);
  } else if (name == u"Session") {
    ns_->AddRef();
    SetObject(result, ns_);
  } else if (name == u"CreateItem") {
    LONG kind = 0;
    if (!args.Long(0, kind)) return DISP_E_PARAMNOTOPTIONAL;
    if (kind != 1) return Raise(E_INVALIDARG, u"Only appointment items can be created here.");
    // OpenDefaultFolder would log on by itself; doing it first gives a failed logon its own
    // message.
    HRESULT hr = ns_->EnsureLogon();
    if (FAILED(hr)) return Raise(hr, u"Could not log on to the default profile.");
    IMAPIFolder* folder = nullptr;
    hr = ns_->OpenDefaultFolder(9, &folder);
    if (FAILED(hr)) return Raise(hr, u"The Calendar folder could not be opened.");
    IMessage* msg = nullptr;
    hr = folder->CreateMessage(nullptr, 0, &msg);
    // Released before the result is checked, so both outcomes give the folder back.
    folder->Release();
    if (FAILED(hr)) return Raise(hr, u"The item could not be created.");
    // The item takes over the message's reference, so from here on releasing the item is enough to
    // clean up. The last argument is true for a newly created message and false where an existing
    // one is opened. Nothing here saves the message.
    auto* item = new AppointmentObj(ns_, msg, true);
    // An item without its class would not be an appointment at all.
    hr = WriteText(msg, PR_MESSAGE_CLASS_W, u"IPM.Appointment");
    // Each write runs only if the one before it succeeded, so hr keeps the first failure for the
    // common exit below.
    if (SUCCEEDED(hr)) hr = WriteLong(msg, item->Tag(Lid::kBusyStatus, PT_LONG), 2);
    if (SUCCEEDED(hr)) hr = WriteBool(msg, item->Tag(Lid::kReminderSet, PT_BOOLEAN, true), true);
    if (SUCCEEDED(hr)) hr = WriteLong(msg, item->Tag(Lid::kReminderDelta, PT_LONG, true), 15);
    if (FAILED(hr)) {
      item->Release();
      return Raise(hr, u"The item could not be created.");
    }
    SetObject(result, item);
  }
  return S_OK;
}

// ---------------------------------------------------------------- NameSpace
NameSpaceObj::~NameSpaceObj() { Logoff(); }

const std::vector<Member>& NameSpaceObj::Members() const {
  static const std::vector<Member> m = {
      {u"Logon", kMethod},           {u"Logoff", kMethod},      {u"GetDefaultFolder", kMethod},
      {u"GetItemFromID", kMethod},   {u"GetFolderFromID", kMethod}, {u"CurrentProfileName", kGet},
      {u"MAPIOBJECT", kGet | kPut},  {u"Type", kGet},
  };
  return m;
}

// Works in four steps: start MAPI, open a session, find the default store's entry id in the stores
// table, open that store. An empty profile means the default one. While a session is open the
// argument is not looked at, so changing profile takes a Logoff first.
HRESULT NameSpaceObj::Logon(const std::u16string& profile) {
  if (session_) return S_OK;  // Outlook keeps its one session
  // MAPIInitialize must be matched by one MAPIUninitialize. The flag stays set when a later step
  // fails, so a retry does not initialize twice and Logoff still does its part.
  if (!initialized_) {
    HRESULT hr = MAPIInitialize(nullptr);
    if (FAILED(hr)) return hr;
    initialized_ = true;
  }
  // MAPILogonEx is called without the Unicode flag and so takes 8-bit text, through a pointer that
  // is not const; hence this local copy.
  std::string narrow = Platform::Utf16ToUtf8(profile);
  ULONG flags = MAPI_EXTENDED | MAPI_NEW_SESSION | (profile.empty() ? MAPI_USE_DEFAULT : MAPI_EXPLICIT_PROFILE);
  HRESULT hr = MAPILogonEx(0, profile.empty() ? nullptr : narrow.data(), nullptr, flags, &session_);
  if (FAILED(hr)) {
    session_ = nullptr;
    return hr;
  }
  // The default store.
  LPMAPITABLE table = nullptr;
  hr = session_->GetMsgStoresTable(0, &table);
  if (FAILED(hr)) return hr;
  // The order of the tags fixes the order in each row: p[0] is the entry id, p[1] the default
  // flag. A property a store lacks comes back with an error type in its place, which is why the
  // types are tested below before the values are read.
  SizedSPropTagArray(2, cols) = {2, {PR_ENTRYID, PR_DEFAULT_STORE}};
  LPSRowSet rows = nullptr;
  hr = HrQueryAllRows(table, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
  table->Release();
  if (FAILED(hr)) return hr;
  std::string eid;
  for (ULONG r = 0; rows && r < rows->cRows; ++r) {
    const SPropValue* p = rows->aRow[r].lpProps;
    if (rows->aRow[r].cValues < 2 || PROP_TYPE(p[0].ulPropTag) != PT_BINARY) continue;
    bool isDefault = PROP_TYPE(p[1].ulPropTag) == PT_BOOLEAN && p[1].Value.b;
    // The first usable row is a fallback, replaced once the default is met. With stores A, B and
    // C, where C is the default, eid holds A, keeps it past B, then becomes C and the loop ends.
    // The bytes are copied because the rows are freed before the store is opened.
    if (eid.empty() || isDefault) eid.assign((const char*)p[0].Value.bin.lpb, p[0].Value.bin.cb);
    if (isDefault) break;
  }
  if (rows) FreeProws(rows);
  if (eid.empty()) return MAPI_E_NOT_FOUND;
  hr = session_->OpenMsgStore(0, ULONG(eid.size()), (LPENTRYID)eid.data(), nullptr, MAPI_BEST_ACCESS | MDB_WRITE,
                              &store_);
  if (FAILED(hr)) store_ = nullptr;
  profile_ = profile;
  return hr;
}

// Undoes Logon in reverse: the store before its session, the session before MAPI itself. Each step
// is skipped if there is nothing to undo, so it can follow a half-finished logon or run a second
// time, as it does when the destructor follows an explicit Logoff.
void NameSpaceObj::Logoff() {
  if (store_) store_->Release();
  store_ = nullptr;
  if (session_) {
    session_->Logoff(0, 0, 0);
    session_->Release();
  }
  session_ = nullptr;
  if (initialized_) MAPIUninitialize();
  initialized_ = false;
}

// Lets members that need a session be called without a Logon first; the empty name selects the
// default profile.
HRESULT NameSpaceObj::EnsureLogon() { return session_ && store_ ? S_OK : Logon(u""); }

// Finds the folder in two steps: read its entry id from the property that belongs to kind, then
// open that id through the session. Kind 9, for example, is the calendar that CreateItem uses. An
// unknown kind gives E_INVALIDARG, an id that is not recorded MAPI_E_NOT_FOUND.
HRESULT NameSpaceObj::OpenDefaultFolder(LONG kind, IMAPIFolder** folder) {
  *folder = nullptr;
  HRESULT hr = EnsureLogon();
  if (FAILED(hr)) return hr;
  ULONG tag = 0;
  bool onStore = false;
  switch (kind) {
    // Kinds marked onStore have their entry id on the message store object; the others have it on
    // the store's root folder.
    case 3: tag = PR_IPM_WASTEBASKET_ENTRYID; onStore = true; break;
    case 4: tag = PR_IPM_OUTBOX_ENTRYID; onStore = true; break;
    case 5: tag = PR_IPM_SENTMAIL_ENTRYID; onStore = true; break;
    case 9: tag = PR_IPM_APPOINTMENT_ENTRYID; break;
    case 10: tag = PR_IPM_CONTACT_ENTRYID; break;
    case 11: tag = PR_IPM_JOURNAL_ENTRYID; break;
    case 12: tag = PR_IPM_NOTE_ENTRYID; break;
    case 13: tag = PR_IPM_TASK_ENTRYID; break;
    case 16: tag = PR_IPM_DRAFTS_ENTRYID; break;
    default: return E_INVALIDARG;
  }
  std::optional<std::string> eid;
  if (onStore) {
    eid = ReadBinary(store_, tag);
  } else {
    ULONG type = 0;
    IUnknown* root = nullptr;
    // An entry id of length zero opens the root folder of the store.
    hr = store_->OpenEntry(0, nullptr, nullptr, 0, &type, &root);
    if (FAILED(hr)) return hr;
    eid = ReadBinary((IMAPIFolder*)root, tag);
    root->Release();
  }
  if (!eid) return MAPI_E_NOT_FOUND;
  return OpenFolderById(*eid, folder);
}

namespace {

// Opens an entry of the session that must be of the given object type, as
// the interface asked for; an entry of another type is an invalid id.
HRESULT OpenEntryOfType(IMAPISession* session, const std::string& eid, ULONG objectType, REFIID iid, void** out) {
  ULONG type = 0;
  IUnknown* unk = nullptr;
  // Asks for write access, since callers go on to change what they open.
  HRESULT hr = session->OpenEntry(ULONG(eid.size()), (LPENTRYID)eid.data(), nullptr, MAPI_MODIFY, &type, &unk);
  if (FAILED(hr)) return hr;
  // Checked before the interface is requested, so a folder id given to GetItemFromID is refused as
  // an invalid id.
  if (type != objectType) {
    unk->Release();
    return MAPI_E_INVALID_ENTRYID;
  }
  // The queried interface carries its own reference, so unk is released whether or not the query
  // succeeded.
  hr = unk->QueryInterface(iid, out);
  unk->Release();
  return hr;
}

}  // namespace

HRESULT NameSpaceObj::OpenFolderById(const std::string& eid, IMAPIFolder** folder) {
  *folder = nullptr;
  HRESULT hr = EnsureLogon();
  if (FAILED(hr)) return hr;
  return OpenEntryOfType(session_, eid, MAPI_FOLDER, IID_IMAPIFolder, (void**)folder);
}

HRESULT NameSpaceObj::OpenMessageById(const std::string& eid, IMessage** message) {
  *message = nullptr;
  HRESULT hr = EnsureLogon();
  if (FAILED(hr)) return hr;
  return OpenEntryOfType(session_, eid, MAPI_MESSAGE, IID_IMessage, (void**)message);
}

HRESULT NameSpaceObj::Call(const std::u16string& name, unsigned kind, const Args& args, VARIANT* result) {
  if (name == u"Type") {
    SetText(result, u"MAPI");
  } else if (name == u"Logon") {
    std::u16string profile;
    // A missing argument leaves the profile empty and so selects the default. One that is present
    // but is not text is refused.
    if (!args.Missing(0) && !args.Text(0, profile)) return DISP_E_TYPEMISMATCH;
    HRESULT hr = Logon(profile);
    if (FAILED(hr)) {
      // Clears a session that was opened before a later step failed, so the next Logon starts from
      // nothing. A session that was already open is not affected, because Logon returns S_OK for
      // it.
      Logoff();
      return Raise(hr, u"The profile could not be logged on.");
    }
  } else if (name == u"Logoff") {
    Logoff();
  } else if (name == u"CurrentProfileName") {
    SetText(result, profile_);
  } else if (name == u"MAPIOBJECT") {
    // Writing is listed as possible in Members, so a put arrives here and gets this refusal.
    if (kind == kPut) return E_ACCESSDENIED;
    HRESULT hr = EnsureLogon();
    if (FAILED(hr)) return Raise(hr, u"Not logged on.");
    session_->AddRef();
    SetUnknown(result, session_);
  } else if (name == u"GetDefaultFolder") {
    LONG which = 0;
    if (!args.Long(0, which)) return DISP_E_PARAMNOTOPTIONAL;
    IMAPIFolder* folder = nullptr;
    HRESULT hr = OpenDefaultFolder(which, &folder);
    if (FAILED(hr)) return Raise(hr, u"The default folder could not be opened.");
    // The folder object takes over the reference from OpenDefaultFolder; it is not released here.
    SetObject(result, new FolderObj(this, folder));
  } else if (name == u"GetItemFromID" || name == u"GetFolderFromID") {
    std::u16string hex;
    std::string eid;
    if (!args.Text(0, hex)) return DISP_E_PARAMNOTOPTIONAL;
    // Entry ids arrive as hexadecimal text, the form in which the EntryID member gives them out.
    // Empty text is refused too, since an id of length zero would name no particular entry.
    if (!BytesOfHex(hex, eid) || eid.empty()) return Raise(E_INVALIDARG, u"The entry id is not valid.");
    if (name == u"GetFolderFromID") {
      IMAPIFolder* folder = nullptr;
      HRESULT hr = OpenFolderById(eid, &folder);
      if (FAILED(hr)) return Raise(hr, u"The folder could not be found.");
      SetObject(result, new FolderObj(this, folder));
    } else {
      IMessage* msg = nullptr;
      HRESULT hr = OpenMessageById(eid, &msg);
      if (FAILED(hr)) return Raise(hr, u"The item could not be found.");
      SetObject(result, new AppointmentObj(this, msg, false));
    }
  }
  return S_OK;
}

// ---------------------------------------------------------------- Items
namespace {
// A view of a folder's contents that holds no list of its own: each Count or Item reads the
// contents table again. A position is therefore good only while the folder stays unchanged, and a
// loop over n items reads the table n times.
class ItemsObj : public DispatchObject {
 public:
  ItemsObj(NameSpaceObj* ns, IMAPIFolder* folder) : ns_(ns), folder_(folder) {
    ns_->AddRef();
    // Unlike FolderObj, which takes over the reference it is given, this adds its own. The folder
    // object that created it may go away first.
    folder_->AddRef();
  }
  ~ItemsObj() override {
    folder_->Release();
    ns_->Release();
  }

 protected:
  const std::vector<Member>& Members() const override {
    static const std::vector<Member> m = {{u"Count", kGet}, {u"Item", kMethod | kGet}};
    return m;
  }
  HRESULT Call(const std::u16string& name, unsigned, const Args& args, VARIANT* result) override {
    LPMAPITABLE table = nullptr;
    HRESULT hr = folder_->GetContentsTable(MAPI_UNICODE, &table);
    if (FAILED(hr)) return Raise(hr, u"The folder's contents could not be read.");
    SizedSPropTagArray(1, cols) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    hr = HrQueryAllRows(table, (LPSPropTagArray)&cols, nullptr, nullptr, 0, &rows);
    table->Release();
    if (FAILED(hr)) return Raise(hr, u"The folder's contents could not be read.");
    ULONG n = rows ? rows->cRows : 0;
    if (name == u"Count") {
      SetLong(result, LONG(n));
    } else {
      LONG index = 0;
      // From here errors are kept in hr and not returned at once, so that the rows are freed at
      // the end on every path.
      if (!args.Long(0, index)) hr = DISP_E_PARAMNOTOPTIONAL;
      else if (index < 1 || ULONG(index) > n) hr = Raise(DISP_E_BADINDEX, u"Array index out of bounds.");
      else {
        // Positions count from 1: with three rows, 1 to 3 are valid and 3 reads aRow[2], while 0
        // and 4 raise the bad index error.
        const SPropValue& p = rows->aRow[index - 1].lpProps[0];
        std::string eid((const char*)p.Value.bin.lpb, p.Value.bin.cb);
        IMessage* msg = nullptr;
        hr = ns_->OpenMessageById(eid, &msg);
        if (FAILED(hr)) hr = Raise(hr, u"The item could not be opened.");
        else SetObject(result, new AppointmentObj(ns_, msg, false));
      }
    }
    if (rows) FreeProws(rows);
    return hr;
  }

 private:
  NameSpaceObj* ns_;
  IMAPIFolder* folder_;
};
}  // namespace

// ---------------------------------------------------------------- MAPIFolder
FolderObj::FolderObj(NameSpaceObj* ns, IMAPIFolder* folder) : ns_(ns), folder_(folder) { ns_->AddRef(); }
FolderObj::~FolderObj() {
  // The folder goes before the namespace, because dropping the last reference to the namespace
  // logs the session off.
  folder_->Release();
  ns_->Release();
}

const std::vector<Member>& FolderObj::Members() const {
  static const std::vector<Member> m = {
      {u"EntryID", kGet}, {u"Name", kGet}, {u"Items", kGet}, {u"MAPIOBJECT", kGet | kPut}, {u"DefaultMessageClass", kGet},
  };
  return m;
}

HRESULT FolderObj::Call(const std::u16string& name, unsigned kind, const Args&, VARIANT* result) {
  if (name == u"EntryID") {
    auto eid = ReadBinary(folder_, PR_ENTRYID);
    if (!eid) return Raise(MAPI_E_NOT_FOUND, u"The folder has no entry id.");
    std::string hex = HexOf(*eid);
    // Hexadecimal digits are plain ASCII, so widening character by character gives the right
    // UTF-16 text.
    SetText(result, std::u16string(hex.begin(), hex.end()));
  } else if (name == u"Name") {
    // A folder without a display name answers with empty text, not an error.
    SetText(result, ReadText(folder_, PR_DISPLAY_NAME_W).value_or(u""));
  } else if (name == u"DefaultMessageClass") {
    SetText(result, u"IPM.Appointment");
  } else if (name == u"Items") {
    SetObject(result, new ItemsObj(ns_, folder_));
  } else if (name == u"MAPIOBJECT") {
    if (kind == kPut) return E_ACCESSDENIED;
    folder_->AddRef();
    SetUnknown(result, folder_);
  }
  return S_OK;
}

// ---------------------------------------------------------------- class object
namespace {
// Makes application objects for COM. The one instance is a static object, so the reference counts
// are fixed numbers and Release deletes nothing; LockServer has nothing to keep alive either.
class ApplicationFactory : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Aggregation is not supported, so an outer object is refused, with the result already
    // cleared.
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* app = new ApplicationObj();
    HRESULT hr = app->QueryInterface(riid, ppv);
    // Gives up the reference the object was created with. After a successful query the caller's
    // remains; after a failed one this destroys the object.
    app->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};
ApplicationFactory g_factory;
// Nonzero while the class is registered; both functions below use it to make a repeated call do
// nothing.
DWORD g_cookie = 0;
}  // namespace

HRESULT CreateApplication(IDispatch** application) {
  if (!application) return E_POINTER;
  *application = new ApplicationObj();
  return S_OK;
}

HRESULT RegisterApplicationClass() {
  if (g_cookie) return S_OK;
  // REGCLS_MULTIPLEUSE lets this one registration serve any number of creations. The ProgID is
  // added only after it succeeds, so the name does not lead to a class that could not be
  // registered.
  HRESULT hr = CoRegisterClassObject(CLSID_OutlookApplication, &g_factory, CLSCTX_LOCAL_SERVER | CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE, &g_cookie);
  if (FAILED(hr)) return hr;
  Platform::Com::RegisterProgID(kOutlookApplicationProgId, CLSID_OutlookApplication);
  return S_OK;
}

void RevokeApplicationClass() {
  if (!g_cookie) return;
  CoRevokeClassObject(g_cookie);
  Platform::Com::UnregisterProgID(kOutlookApplicationProgId);
  // Cleared so that the class can be registered again later.
  g_cookie = 0;
}

}  // namespace Platform::Outlook
