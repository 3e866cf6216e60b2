// Sessions, profiles, message services, the address book and the entry
// points of the library.
#include "PropBase.h"
#include "mapicopy.h"

#include <cstring>

namespace pwmapi {

// Implements the MAPI objects a client holds and the C functions that hand them out. A client
// calls MAPIInitialize first; MAPILogonEx then turns a profile name into a session, which opens
// stores, the address book and service administration for that profile. MAPIAdminProfiles leads to
// the same service administration without a logon. Profiles, services and the list of stores live
// in ProfileDb, fetched by ProfileDb::Get in the calls that need it, while the session and admin
// objects carry just a profile name or nothing. Listings go out as tables whose sources reread
// that database on load.
void InitNotifications();
void UninitNotifications();

// PR_MDB_PROVIDER of personal-folder stores and of mailboxes.
static const BYTE kPstProvider[16] = {0x4e, 0x49, 0x54, 0x41, 0xf9, 0xbf, 0xb8, 0x01,
                                      0x00, 0xaa, 0x00, 0x37, 0xd9, 0x6e, 0x00, 0x00};
static const BYTE kMailboxProvider[16] = {0x50, 0x57, 0x4D, 0x42, 0x4F, 0x58, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};

namespace {

// Turns a caller's string into the UTF-8 form that ProfileDb is given. With MAPI_UNICODE set the
// pointer is read as UTF-16 and converted; without it the bytes pass through unchanged. A null
// pointer gives an empty string, so callers that must tell null from empty test the pointer first.
std::string Narrow(LPTSTR s, ULONG flags) {
  if (!s) return {};
  if (flags & MAPI_UNICODE) return Utf16ToUtf8((const WCHAR*)s);
  return s;
}

// ---------------------------------------------------------------- table sources
// Tables over the profiles database change when the database does.
class ProfileDbSource : public TableSource {
 public:
  // Returns the database's version number, so a write through any object that raises it marks
  // these tables as stale. A database that can't be opened counts as generation 0 instead of
  // raising an error; Load is where the failure code comes out.
  int64_t Generation() override {
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    return p ? p->Version() : 0;
  }
};

// Lists the stores of one profile. It keeps its own copy of the profile name, so a table built on
// it doesn't depend on the session that asked for it.
class StoresSource : public ProfileDbSource {
 public:
  explicit StoresSource(std::string profile) : profile_(std::move(profile)) {}
  HRESULT Load(const PropIdList&, const RowSink& put) override {
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    for (auto& s : p->Stores(profile_)) {
      TRow r;
      r.key = s.uid;
      // The row version is a hash of the display name with "1" or "0" appended for the default
      // flag. Renaming a store or moving the default therefore changes it: "Mail" hashes "Mail0"
      // before it becomes the default and "Mail1" after. A further column whose changes should be
      // noticed has to go into this string too.
      r.version = (int64_t)std::hash<std::string>()(s.display + (s.isDefault ? "1" : "0"));
      auto& b = r.props;
      // Built from the uid with StoreEntryId, the form that OpenMsgStore and SetDefaultStore take
      // apart again with ParseStoreEntryId. A client can pass this column straight back to the
      // session.
      b[PROP_ID(PR_ENTRYID)] = Value::Bin(StoreEntryId(s.uid));
      b[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str8(s.display);
      b[PROP_ID(PR_DEFAULT_STORE)] = Value::Bool(s.isDefault);
      b[PROP_ID(PR_MDB_PROVIDER)] = Value::Bin(s.provider);
      // Instance key, record key and row key are all the store uid, so a row keeps its identity
      // when its name, path or default flag changes.
      b[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(s.uid);
      b[PROP_ID(PR_RECORD_KEY)] = Value::Bin(s.uid);
      b[PROP_ID(PR_SERVICE_UID)] = Value::Bin(s.service);
      b[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(MAPI_STORE);
      b[PROP_ID(PR_RESOURCE_FLAGS)] = Value::Long(s.isDefault ? STATUS_DEFAULT_STORE : 0);
      b[PROP_ID(PR_PROVIDER_DISPLAY_W)] = Value::Str8("Personal Folders");
      b[PROP_ID(PR_PST_PATH_W)] = Value::Str8(s.path);
      put(r);
    }
    return S_OK;
  }
 private:
  std::string profile_;
};

// Lists the profiles of the whole database. The profile name serves as row key and instance key,
// so a profile under another name is another row.
class ProfilesSource : public ProfileDbSource {
 public:
  HRESULT Load(const PropIdList&, const RowSink& put) override {
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    for (auto& [name, def] : p->Profiles()) {
      TRow r;
      r.key = name;
      // The default flag is the one column that can change while the key stays the same, so it
      // alone makes up the version. Moving the default from one profile to another changes two
      // rows: 1 becomes 0 in the old one and 0 becomes 1 in the new one.
      r.version = def ? 1 : 0;
      r.props[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str8(name);
      r.props[PROP_ID(PR_DEFAULT_PROFILE)] = Value::Bool(def);
      r.props[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(name);
      put(r);
    }
    return S_OK;
  }
};

// Lists the message services of one profile. PR_SERVICE_UID is the value clients hand back to
// DeleteMsgService and ConfigureMsgService, so it has to stay the raw uid.
class ServicesSource : public ProfileDbSource {
 public:
  explicit ServicesSource(std::string profile) : profile_(std::move(profile)) {}
  HRESULT Load(const PropIdList&, const RowSink& put) override {
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    for (auto& s : p->Services(profile_)) {
      TRow r;
      r.key = s.uid;
      r.props[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str8(s.display);
      r.props[PROP_ID(PR_SERVICE_NAME_W)] = Value::Str8(s.name);
      r.props[PROP_ID(PR_SERVICE_UID)] = Value::Bin(s.uid);
      r.props[PROP_ID(PR_INSTANCE_KEY)] = Value::Bin(s.uid);
      put(r);
    }
    return S_OK;
  }
 private:
  std::string profile_;
};

// ---------------------------------------------------------------- profile section
class ProfSectImpl : public PropBase<IProfSect> {
 public:
  explicit ProfSectImpl(PropBag b) : bag_(std::move(b)) {}
  bool Supports(REFIID r) override { return r == IID_IProfSect || r == IID_IMAPIProp; }
  const char* Iface() override { return "IProfSect"; }
  PropBag& Props() override { return bag_; }
 private:
  PropBag bag_;
};

// ---------------------------------------------------------------- address book
class AddrBookImpl : public PropBase<IAddrBook> {
 public:
  bool Supports(REFIID r) override { return r == IID_IAddrBook || r == IID_IMAPIProp; }
  const char* Iface() override { return "IAddrBook"; }
  PropBag& Props() override { return bag_; }
  bool ReadOnly() override { return true; }

  STDMETHODIMP OpenEntry(ULONG, LPENTRYID, LPCIID, ULONG, ULONG*, LPUNKNOWN* out) override {
    if (out) *out = nullptr;
    return MAPI_E_NO_SUPPORT;
  }
  // Compares byte by byte. A null id is accepted when its length is 0. The lengths are compared
  // before memcmp runs, so it never reads past the shorter id.
  STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* res) override {
    if (!res || (cb1 && !e1) || (cb2 && !e2)) return MAPI_E_INVALID_PARAMETER;
    *res = cb1 == cb2 && std::memcmp(e1, e2, cb1) == 0;
    return S_OK;
  }
  STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }

  // The one-off entry id layout of the published format: flags, the
  // one-off provider id, version, flags, then name, type and address.
  static std::string OneOff(const std::u16string& name, const std::u16string& type, const std::u16string& addr,
                            ULONG flags) {
    static const BYTE kOneOff[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                     0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
    // Every id starts with 24 fixed bytes: 4 of flags, 16 of provider id, 2 of version and 2 of
    // format flags. The strings follow, so name "a@b", type "SMTP" and address "a@b" give 24 + 8 +
    // 10 + 8 = 50 bytes.
    std::string e(4, '\0');
    e.append((const char*)kOneOff, 16);
    // The value is written low byte first. Plain ids carry 0x8000 as 00 80; with
    // MAPI_SEND_NO_RICH_INFO it is 0x8001, stored as 01 80. The high bit has to stay set because
    // the strings below are written as two-byte characters.
    uint16_t f = 0x8000 /* unicode */ | ((flags & MAPI_SEND_NO_RICH_INFO) ? 0x0001 : 0);
    e.push_back(0); e.push_back(0);  // version
    e.push_back((char)(f & 0xFF)); e.push_back((char)(f >> 8));
    // Writes the three strings as UTF-16, low byte first, each closed by a two-byte zero. A reader
    // finds the next string by that terminator, so it is written even for an empty string and the
    // order of the three is fixed.
    for (const auto* s : {&name, &type, &addr}) {
      for (char16_t c : *s) { e.push_back((char)(c & 0xFF)); e.push_back((char)(c >> 8)); }
      e.push_back(0); e.push_back(0);
    }
    return e;
  }

  // The display name may be null and is then stored as an empty string, while type and address are
  // required. The buffer comes from MAPIAllocateBuffer and belongs to the caller, who releases it
  // with MAPIFreeBuffer.
  STDMETHODIMP CreateOneOff(LPTSTR name, LPTSTR type, LPTSTR addr, ULONG flags, ULONG* cb, LPENTRYID* out) override {
    PW_FAULT("IAddrBook::CreateOneOff");
    if (!type || !addr || !cb || !out) return MAPI_E_INVALID_PARAMETER;
    // Brings either kind of input string to UTF-16, since OneOff takes nothing else. Without
    // MAPI_UNICODE the input is read as UTF-8.
    auto w = [&](LPTSTR s) { return s ? ((flags & MAPI_UNICODE) ? std::u16string((const WCHAR*)s) : Utf8ToUtf16(s)) : u""; };
    std::string e = OneOff(w(name), w(type), w(addr), flags);
    if (MAPIAllocateBuffer((ULONG)e.size(), (void**)out) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(*out, e.data(), e.size());
    *cb = (ULONG)e.size();
    return S_OK;
  }
  STDMETHODIMP NewEntry(ULONG_PTR, ULONG, ULONG, LPENTRYID, ULONG, LPENTRYID, ULONG*, LPENTRYID*) override {
    return MAPI_E_NO_SUPPORT;
  }

  // There is no directory here: an entry resolves when its name is an SMTP
  // address (or it already carries one).
  STDMETHODIMP ResolveName(ULONG_PTR, ULONG flags, LPTSTR, LPADRLIST list) override {
    PW_FAULT("IAddrBook::ResolveName");
    if (!list || list->cEntries > 100000) return MAPI_E_INVALID_PARAMETER;
    bool unresolved = false;
    for (ULONG k = 0; k < list->cEntries; ++k) {
      ADRENTRY& e = list->aEntries[k];
      if (e.cValues && !e.rgPropVals) return MAPI_E_INVALID_PARAMETER;
      std::u16string name, addr;
      // The first pass just collects the name and address. Values that don't come out as
      // PT_UNICODE are passed over, and when both address properties are present the one later in
      // the array wins.
      for (ULONG j = 0; j < e.cValues; ++j) {
        Value v;
        ULONG id = PROP_ID(e.rgPropVals[j].ulPropTag);
        if (!FromSPropValue(e.rgPropVals[j], v) || v.type != PT_UNICODE) continue;
        if (id == PROP_ID(PR_DISPLAY_NAME)) name = v.s;
        if (id == PROP_ID(PR_EMAIL_ADDRESS) || id == PROP_ID(PR_SMTP_ADDRESS)) addr = v.s;
      }
      // The name stands in for the address when no address was given. A name "a@b" on its own
      // resolves to address "a@b", but an address without "@" leaves the entry unresolved even if
      // the name has one. The "@" is the whole test; no other syntax is checked.
      if (addr.empty() && name.find(u'@') != std::u16string::npos) addr = name;
      if (addr.empty() || addr.find(u'@') == std::u16string::npos) {
        unresolved = true;
        continue;
      }
      if (name.empty()) name = addr;
      bool uni = (flags & MAPI_UNICODE) != 0;
      // The new properties are gathered in a bag keyed by property id, so one id can't appear
      // twice in the array built from it.
      PropBag b;
      b[PROP_ID(PR_DISPLAY_NAME)] = Value::Str(name);
      b[PROP_ID(PR_ADDRTYPE)] = Value::Str(u"SMTP");
      b[PROP_ID(PR_EMAIL_ADDRESS)] = Value::Str(addr);
      b[PROP_ID(PR_SMTP_ADDRESS)] = Value::Str(addr);
      b[PROP_ID(PR_ENTRYID)] = Value::Bin(OneOff(name, u"SMTP", addr, 0));
      b[PROP_ID(PR_DISPLAY_TYPE)] = Value::Long(DT_MAILUSER);
      b[PROP_ID(PR_OBJECT_TYPE)] = Value::Long(MAPI_MAILUSER);
      // Keep what the caller gave that we do not set (the recipient type, for one).
      for (ULONG j = 0; j < e.cValues; ++j) {
        Value v;
        ULONG id = PROP_ID(e.rgPropVals[j].ulPropTag);
        // Ids set above win over the caller's values, so an old entry id or address type is
        // dropped. Among duplicate ids from the caller the first one is kept, because the count
        // check then finds it in the bag. Error values are left out.
        if (!b.count(id) && FromSPropValue(e.rgPropVals[j], v) && PROP_TYPE(e.rgPropVals[j].ulPropTag) != PT_ERROR)
          b[id] = std::move(v);
      }
      // The bag holds at least the seven properties set above, so the size is never zero. There is
      // one slot for each bag item, which the loop below fills in bag order.
      SPropValue* vals = nullptr;
      if (MAPIAllocateBuffer((ULONG)(b.size() * sizeof(SPropValue)), (void**)&vals) != S_OK)
        return MAPI_E_NOT_ENOUGH_MEMORY;
      ULONG n = 0;
      for (auto& [id, v] : b) {
        ToSPropValue(v, ServedTag(id, v, uni), uni, vals, vals[n]);
        ++n;
      }
      // The old array is released after the new one is complete. If the allocation above fails,
      // the entry still owns its old array and the caller can free the list as usual. This also
      // means that incoming arrays must come from MAPIAllocateBuffer.
      MAPIFreeBuffer(e.rgPropVals);
      e.rgPropVals = vals;
      e.cValues = n;
    }
    // Tells the caller that at least one entry was left as it came; which ones has to be seen from
    // the entries themselves.
    return unresolved ? MAPI_E_NOT_FOUND : S_OK;
  }
  STDMETHODIMP Address(ULONG_PTR*, LPADRPARM, LPADRLIST*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP Details(ULONG_PTR*, LPFNDISMISS, LPVOID, ULONG, LPENTRYID, LPFNBUTTON, LPVOID, LPTSTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP RecipOptions(ULONG_PTR, ULONG, LPADRENTRY) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP QueryDefaultRecipOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetPAB(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetPAB(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetDefaultDir(ULONG*, LPENTRYID*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetDefaultDir(ULONG, LPENTRYID) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetSearchPath(ULONG, LPSRowSet*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetSearchPath(ULONG, LPSRowSet) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP PrepareRecips(ULONG, LPSPropTagArray, LPADRLIST) override { return MAPI_E_NO_SUPPORT; }

 private:
  PropBag bag_;
};

// ---------------------------------------------------------------- service admin
class ServiceAdminImpl : public ComBase<IMsgServiceAdmin> {
 public:
  explicit ServiceAdminImpl(std::string profile) : profile_(std::move(profile)) {}
  bool Supports(REFIID r) override { return r == IID_IMsgServiceAdmin; }
  // No extended error information is kept, so the answer is a null pointer with success. The other
  // GetLastError methods here do the same.
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override {
    if (e) *e = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetMsgServiceTable(ULONG flags, LPMAPITABLE* out) override {
    PW_FAULT("IMsgServiceAdmin::GetMsgServiceTable");
    return NewTable(std::make_shared<ServicesSource>(profile_),
                    {PR_SERVICE_UID, PR_SERVICE_NAME, PR_DISPLAY_NAME, PR_INSTANCE_KEY}, flags, out);
  }
  STDMETHODIMP CreateMsgService(LPTSTR service, LPTSTR display, ULONG_PTR, ULONG flags) override {
    PW_FAULT("IMsgServiceAdmin::CreateMsgService");
    std::string name = Narrow(service, flags);
    // Accepts three service names, compared with case. The first two lead to personal-folder
    // stores and "MSEMS" to a mailbox store; ConfigureMsgService makes that choice from the name
    // recorded here.
    if (name != "MSPST MS" && name != "MSUPST MS" && name != "MSEMS") return MAPI_E_NOT_FOUND;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    std::string disp = Narrow(display, flags);
    // A null or empty display name is replaced now, because ConfigureMsgService falls back on the
    // service's display name when it gets none for the store.
    if (disp.empty()) disp = name == "MSEMS" ? "Microsoft Exchange" : "Personal Folders";
    return p->CreateService(profile_, name, disp, nullptr);
  }
  STDMETHODIMP DeleteMsgService(LPMAPIUID uid) override {
    PW_FAULT("IMsgServiceAdmin::DeleteMsgService");
    if (!uid) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    ServiceInfo s;
    std::string u((const char*)uid->ab, 16);
    // A uid that belongs to a service of another profile is reported as not found, so this object
    // can't delete outside its own profile.
    if (!p->FindService(u, s) || s.profile != profile_) return MAPI_E_NOT_FOUND;
    return p->DeleteService(u);  // the store files stay on disk
  }
  STDMETHODIMP CopyMsgService(LPMAPIUID, LPTSTR, LPCIID, LPCIID, LPVOID, ULONG_PTR, ULONG) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP RenameMsgService(LPMAPIUID, ULONG, LPTSTR) override { return MAPI_E_NO_SUPPORT; }

  // A store service gets its store here: PR_PST_PATH names the file (a new
  // one under the data root when not given), PR_DISPLAY_NAME the store.
  STDMETHODIMP ConfigureMsgService(LPMAPIUID uid, ULONG_PTR, ULONG flags, ULONG n, LPSPropValue vals) override {
    PW_FAULT("IMsgServiceAdmin::ConfigureMsgService");
    if (!uid || (n && !vals)) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    ServiceInfo svc;
    // The length is given explicitly because a uid is 16 raw bytes and may contain zeros, at which
    // a plain C string would end.
    std::string u((const char*)uid->ab, 16);
    if (!p->FindService(u, svc) || svc.profile != profile_) return MAPI_E_NOT_FOUND;
    std::string path, display;
    for (ULONG k = 0; k < n; ++k) {
      Value v;
      if (!FromSPropValue(vals[k], v) || v.type != PT_UNICODE) continue;
      ULONG id = PROP_ID(vals[k].ulPropTag);
      if (id == PROP_ID(PR_PST_PATH)) path = Utf16ToUtf8(v.s);
      if (id == PROP_ID(PR_DISPLAY_NAME)) display = Utf16ToUtf8(v.s);
      // A mailbox name is only a fallback for the display name. If it comes first, a later
      // PR_DISPLAY_NAME overwrites it; if it comes second, the name is already filled and this
      // line does nothing. Either order therefore gives the explicit name.
      if (id == PROP_ID(PR_PROFILE_UNRESOLVED_NAME) && display.empty()) display = "Mailbox - " + Utf16ToUtf8(v.s);
    }
    if (n == 0 && (flags & SERVICE_UI_ALWAYS)) return MAPI_E_USER_CANCEL;  // no dialogs here
    // A service has at most one store through this path. Configuring it again succeeds without
    // changing anything, and the values passed in are ignored.
    for (auto& s : p->Stores(profile_))
      if (s.service == u) return S_OK;  // already configured
    if (display.empty()) display = svc.display;
    // Picks the provider id by service name. The length of 16 is needed because both arrays
    // contain zero bytes.
    std::string provider((const char*)(svc.name == "MSEMS" ? kMailboxProvider : kPstProvider), 16);
    std::string storeUid;
    // Without a path the file is named from 8 random bytes in hex, which keeps services with equal
    // display names from sharing a file.
    if (path.empty()) path = p->Root() + "/stores/" + HexOf(RandomBytes(8)) + ".db";
    StoreInfo existing;
    // Create is tried first and its collision result decides whether the file is new, so there is
    // no separate check for existence that could be outdated by the time the file is made.
    hr = StoreDb::Create(path, display, provider, &storeUid);
    if (hr == MAPI_E_COLLISION) {
      // An existing store file joins the profile.
      auto db = StoreDb::Open(path, &hr);
      if (!db) return MAPI_E_CORRUPT_STORE;
      // The uid must be the one inside the file, as entry ids name a store by its uid.
      storeUid = db->Uid();
    } else if (FAILED(hr)) {
      return hr;
    }
    StoreInfo st{storeUid, u, path, display, provider, false};
    return p->AddStore(st);
  }
  // The requested section uid isn't looked at: any request gets a new section holding the profile
  // name. NewProfSect checks the out pointer.
  STDMETHODIMP OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT* out) override {
    PropBag b;
    b[PROP_ID(PR_PROFILE_NAME_W)] = Value::Str8(profile_);
    return NewProfSect(b, out);
  }
  STDMETHODIMP MsgServiceTransportOrder(ULONG, LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP AdminProviders(LPMAPIUID, ULONG, LPPROVIDERADMIN*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetPrimaryIdentity(LPMAPIUID, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP GetProviderTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }

 private:
  std::string profile_;
};

// ---------------------------------------------------------------- profile admin
class ProfAdminImpl : public ComBase<IProfAdmin> {
 public:
  bool Supports(REFIID r) override { return r == IID_IProfAdmin; }
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override {
    if (e) *e = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetProfileTable(ULONG flags, LPMAPITABLE* out) override {
    PW_FAULT("IProfAdmin::GetProfileTable");
    return NewTable(std::make_shared<ProfilesSource>(), {PR_DISPLAY_NAME, PR_DEFAULT_PROFILE}, flags, out);
  }
  STDMETHODIMP CreateProfile(LPTSTR name, LPTSTR, ULONG_PTR, ULONG flags) override {
    PW_FAULT("IProfAdmin::CreateProfile");
    if (!name) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    return p ? p->CreateProfile(Narrow(name, flags)) : hr;
  }
  STDMETHODIMP DeleteProfile(LPTSTR name, ULONG flags) override {
    PW_FAULT("IProfAdmin::DeleteProfile");
    if (!name) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    return p ? p->DeleteProfile(Narrow(name, flags)) : hr;
  }
  STDMETHODIMP ChangeProfilePassword(LPTSTR, LPTSTR, LPTSTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP CopyProfile(LPTSTR, LPTSTR, LPTSTR, ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP RenameProfile(LPTSTR, LPTSTR, LPTSTR, ULONG_PTR, ULONG) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP SetDefaultProfile(LPTSTR name, ULONG flags) override {
    PW_FAULT("IProfAdmin::SetDefaultProfile");
    if (!name) return MAPI_E_INVALID_PARAMETER;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    return p ? p->SetDefaultProfile(Narrow(name, flags)) : hr;
  }
  STDMETHODIMP AdminServices(LPTSTR name, LPTSTR, ULONG_PTR, ULONG flags, LPSERVICEADMIN* out) override {
    PW_FAULT("IProfAdmin::AdminServices");
    if (!name || !out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    std::string exact;
    // The service admin is built with the name that FindProfile hands back, not with the caller's
    // text, because the admin later compares profile names exactly.
    if (!p->FindProfile(Narrow(name, flags), &exact)) return MAPI_E_NOT_FOUND;
    return NewServiceAdmin(exact, out);
  }
};

// ---------------------------------------------------------------- session
class SessionImpl : public ComBase<IMAPISession> {
 public:
  explicit SessionImpl(std::string profile) : profile_(std::move(profile)) {}
  bool Supports(REFIID r) override { return r == IID_IMAPISession; }
  STDMETHODIMP GetLastError(HRESULT, ULONG, LPMAPIERROR* e) override {
    if (e) *e = nullptr;
    return S_OK;
  }
  STDMETHODIMP GetMsgStoresTable(ULONG flags, LPMAPITABLE* out) override {
    PW_FAULT("IMAPISession::GetMsgStoresTable");
    return NewTable(std::make_shared<StoresSource>(profile_),
                    {PR_ENTRYID, PR_DISPLAY_NAME, PR_DEFAULT_STORE, PR_MDB_PROVIDER, PR_INSTANCE_KEY,
                     PR_RECORD_KEY, PR_RESOURCE_FLAGS, PR_SERVICE_UID},
                    flags, out);
  }
  STDMETHODIMP OpenMsgStore(ULONG_PTR, ULONG cb, LPENTRYID eid, LPCIID, ULONG, LPMDB* out) override {
    PW_FAULT("IMAPISession::OpenMsgStore");
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::string uid;
    if (!ParseStoreEntryId(cb, eid, uid)) return MAPI_E_INVALID_ENTRYID;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    if (!p) return hr;
    // The uid is searched among the stores of this profile, so a well-formed entry id for a store
    // that isn't in it gives MAPI_E_NOT_FOUND. The default flag comes from the same lookup and is
    // passed to the store object.
    for (auto& s : p->Stores(profile_))
      if (s.uid == uid) return OpenStoreObject(s, s.isDefault, out);
    return MAPI_E_NOT_FOUND;
  }
  STDMETHODIMP OpenAddressBook(ULONG_PTR, LPCIID, ULONG, LPADRBOOK* out) override {
    PW_FAULT("IMAPISession::OpenAddressBook");
    return NewAddrBook(out);
  }
  STDMETHODIMP OpenProfileSection(LPMAPIUID, LPCIID, ULONG, LPPROFSECT* out) override {
    PW_FAULT("IMAPISession::OpenProfileSection");
    PropBag b;
    b[PROP_ID(PR_PROFILE_NAME_W)] = Value::Str8(profile_);
    b[PROP_ID(PR_DISPLAY_NAME_W)] = Value::Str8(profile_);
    return NewProfSect(b, out);
  }
  STDMETHODIMP GetStatusTable(ULONG, LPMAPITABLE*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP OpenEntry(ULONG cb, LPENTRYID eid, LPCIID iid, ULONG flags, ULONG* type, LPUNKNOWN* out) override {
    PW_FAULT("IMAPISession::OpenEntry");
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = nullptr;
    std::string uid;
    int64_t id;
    // Two kinds of id are accepted. A store id is tried first and yields the store itself;
    // anything else must parse as an object id, which carries the uid of its store and a number
    // within it.
    if (ParseStoreEntryId(cb, eid, uid)) {
      LPMDB store = nullptr;
      HRESULT hr = OpenMsgStore(0, cb, eid, iid, flags, &store);
      if (FAILED(hr)) return hr;
      *out = store;
      if (type) *type = MAPI_STORE;
      return S_OK;
    }
    if (!ParseObjectEntryId(cb, eid, uid, id)) return MAPI_E_INVALID_ENTRYID;
    LPMDB store = nullptr;
    // Rebuilds the store's entry id from the object's uid so that OpenMsgStore does the lookup. An
    // object is therefore reachable only if its store is in this profile.
    std::string seid = StoreEntryId(uid);
    HRESULT hr = OpenMsgStore(0, (ULONG)seid.size(), (LPENTRYID)seid.data(), nullptr, flags, &store);
    if (FAILED(hr)) return hr == MAPI_E_NOT_FOUND ? MAPI_E_NOT_FOUND : hr;
    hr = store->OpenEntry(cb, eid, iid, flags, type, out);
    // The store was opened just to reach the object, so this reference is dropped whether or not
    // the open succeeded.
    store->Release();
    return hr;
  }
  STDMETHODIMP CompareEntryIDs(ULONG cb1, LPENTRYID e1, ULONG cb2, LPENTRYID e2, ULONG, ULONG* res) override {
    PW_FAULT("IMAPISession::CompareEntryIDs");
    if (!res) return MAPI_E_INVALID_PARAMETER;
    *res = 0;
    std::string u1, u2;
    int64_t i1, i2;
    // Object ids are equal when both store uid and number match, so the parsed parts are compared
    // and not the bytes. Store ids come next, then a plain byte comparison for ids of equal
    // length. What is left, such as a store id against an object id of another length, gives
    // MAPI_E_UNKNOWN_ENTRYID with the result at 0.
    if (ParseObjectEntryId(cb1, e1, u1, i1) && ParseObjectEntryId(cb2, e2, u2, i2)) {
      *res = u1 == u2 && i1 == i2;
      return S_OK;
    }
    if (ParseStoreEntryId(cb1, e1, u1) && ParseStoreEntryId(cb2, e2, u2)) {
      *res = u1 == u2;
      return S_OK;
    }
    if (cb1 && e1 && cb2 && e2 && cb1 == cb2) {
      *res = std::memcmp(e1, e2, cb1) == 0;
      return S_OK;
    }
    return MAPI_E_UNKNOWN_ENTRYID;
  }
  STDMETHODIMP Advise(ULONG, LPENTRYID, ULONG, LPMAPIADVISESINK, ULONG_PTR*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP Unadvise(ULONG_PTR) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP MessageOptions(ULONG_PTR, ULONG, LPTSTR, LPMESSAGE) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP QueryDefaultMessageOpt(LPTSTR, ULONG, ULONG*, LPSPropValue*) override { return MAPI_E_NO_SUPPORT; }
  STDMETHODIMP EnumAdrTypes(ULONG, ULONG*, LPTSTR**) override { return MAPI_E_NO_SUPPORT; }
  // Makes up an identity from the system's user name as a one-off SMTP id at localhost. If the
  // name can't be read, "user" is used, giving the address "user@localhost" and an id of 24 + 10 +
  // 10 + 30 = 74 bytes. The caller frees the buffer with MAPIFreeBuffer.
  STDMETHODIMP QueryIdentity(ULONG* cb, LPENTRYID* out) override {
    PW_FAULT("IMAPISession::QueryIdentity");
    if (!cb || !out) return MAPI_E_INVALID_PARAMETER;
    char user[256] = {0};
    DWORD n = sizeof(user);
    if (!GetUserNameA(user, &n)) std::strcpy(user, "user");
    std::u16string name = Utf8ToUtf16(user);
    std::string e = AddrBookImpl::OneOff(name, u"SMTP", name + u"@localhost", 0);
    if (MAPIAllocateBuffer((ULONG)e.size(), (void**)out) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
    std::memcpy(*out, e.data(), e.size());
    *cb = (ULONG)e.size();
    return S_OK;
  }
  // There is nothing to end: the session holds no open stores, and the object itself lives until
  // its last reference is released.
  STDMETHODIMP Logoff(ULONG_PTR, ULONG, ULONG) override { return S_OK; }
  STDMETHODIMP SetDefaultStore(ULONG, ULONG cb, LPENTRYID eid) override {
    std::string uid;
    if (!ParseStoreEntryId(cb, eid, uid)) return MAPI_E_INVALID_ENTRYID;
    HRESULT hr;
    auto p = ProfileDb::Get(&hr);
    return p ? p->SetDefaultStore(profile_, uid) : hr;
  }
  // No profile lookup is needed here, as MAPILogonEx already resolved the name to its stored
  // spelling.
  STDMETHODIMP AdminServices(ULONG, LPSERVICEADMIN* out) override { return NewServiceAdmin(profile_, out); }
  STDMETHODIMP ShowForm(ULONG_PTR, LPMDB, LPMAPIFOLDER, LPCIID, ULONG, LPMESSAGE, ULONG, ULONG, ULONG, ULONG,
                        LPSTR) override {
    return MAPI_E_NO_SUPPORT;
  }
  STDMETHODIMP PrepareForm(LPCIID, LPMESSAGE, ULONG*) override { return MAPI_E_NO_SUPPORT; }

 private:
  std::string profile_;
};

// ---------------------------------------------------------------- advise sink over a callback
class CallbackSink : public ComBase<IMAPIAdviseSink> {
 public:
  CallbackSink(LPNOTIFCALLBACK fn, void* ctx) : fn_(fn), ctx_(ctx) {}
  bool Supports(REFIID r) override { return r == IID_IMAPIAdviseSink; }
  STDMETHODIMP_(ULONG) OnNotify(ULONG n, LPNOTIFICATION notifs) override { return (ULONG)fn_(ctx_, n, notifs); }
 private:
  LPNOTIFCALLBACK fn_;
  void* ctx_;
};

}  // namespace

// The factories in this group allocate without throwing, so running out of memory becomes a MAPI
// error code at the library's C boundary. The caller owns the returned object and releases it.
HRESULT NewAddrBook(LPADRBOOK* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = new (std::nothrow) AddrBookImpl();
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}
HRESULT NewProfSect(const PropBag& props, LPPROFSECT* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = new (std::nothrow) ProfSectImpl(props);
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}
HRESULT NewProfAdmin(LPPROFADMIN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = new (std::nothrow) ProfAdminImpl();
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}
HRESULT NewServiceAdmin(const std::string& profile, LPSERVICEADMIN* out) {
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = new (std::nothrow) ServiceAdminImpl(profile);
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}
// The out pointer isn't checked here, unlike in the other factories, so callers must pass a valid
// one; MAPILogonEx does.
HRESULT NewSession(const std::string& profile, LPMAPISESSION* out) {
  *out = new (std::nothrow) SessionImpl(profile);
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

void StopWatcher();

}  // namespace pwmapi

using namespace pwmapi;

extern "C" HRESULT MAPIInitialize(LPVOID lpMapiInit) {
  PW_FAULT("MAPIInitialize");
  if (lpMapiInit) {
    auto* init = static_cast<MAPIINIT_0*>(lpMapiInit);
    // A caller built for a newer interface version is turned away before anything has been
    // started, so a failed call needs no matching MAPIUninitialize. A null argument skips the
    // check.
    if (init->ulVersion > MAPI_INIT_VERSION) return MAPI_E_VERSION;
  }
  LoadFaultsFromEnvironment();
  InitNotifications();
  return S_OK;
}

extern "C" void MAPIUninitialize(void) {
  UninitNotifications();
  // UninitNotifications has to run first, since the test asks whether the library is still
  // initialised after it. While it is, the wake callback stays in place for the remaining users.
  if (!MapiInitialised()) {
    MAPISetNotifyWake(nullptr, nullptr);
  }
}

extern "C" HRESULT MAPILogonEx(ULONG_PTR, LPTSTR profile, LPTSTR, ULONG flags, LPMAPISESSION* out) {
  PW_FAULT("MAPILogonEx");
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  if (!MapiInitialised()) return MAPI_E_NOT_INITIALIZED;
  HRESULT hr;
  auto p = ProfileDb::Get(&hr);
  if (!p) return hr;
  std::string name = profile ? Narrow(profile, flags) : std::string();
  std::string exact;
  // A null and an empty profile name both mean the default profile. If there is none, a caller
  // that allowed a dialog gets MAPI_E_USER_CANCEL, as if the user had closed it, and others get
  // MAPI_E_LOGON_FAILED.
  if (name.empty()) {
    exact = p->DefaultProfile();
    if (exact.empty()) return (flags & MAPI_LOGON_UI) ? MAPI_E_USER_CANCEL : MAPI_E_LOGON_FAILED;
  } else if (!p->FindProfile(name, &exact)) {
    return MAPI_E_LOGON_FAILED;
  }
  return NewSession(exact, out);
}

extern "C" HRESULT MAPIAdminProfiles(ULONG, LPPROFADMIN* out) {
  PW_FAULT("MAPIAdminProfiles");
  if (!out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  return NewProfAdmin(out);
}

extern "C" HRESULT HrQueryAllRows(LPMAPITABLE table, LPSPropTagArray tags, LPSRestriction res, LPSSortOrderSet sort,
                                  LONG maxRows, LPSRowSet* out) {
  PW_FAULT("HrQueryAllRows");
  if (!table || !out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  HRESULT hr;
  // Columns, restriction and sort order are set with TBL_BATCH, which lets the table put off the
  // work until rows are needed. They have to come before the seek and the count, because the count
  // must be that of the restricted table. These settings stay on the caller's table afterwards.
  if (tags && FAILED(hr = table->SetColumns(tags, TBL_BATCH))) return hr;
  if (res && FAILED(hr = table->Restrict(res, TBL_BATCH))) return hr;
  if (sort && FAILED(hr = table->SortTable(sort, TBL_BATCH))) return hr;
  if (FAILED(hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr))) return hr;
  ULONG count = 0;
  if (FAILED(hr = table->GetRowCount(0, &count))) return hr;
  // A limit of zero or less means no limit. With maxRows 100, a table of 120 rows fails before any
  // row is fetched; the result is never cut short to fit.
  if (maxRows > 0 && count > (ULONG)maxRows) return MAPI_E_TABLE_TOO_BIG;
  // Asks for 16 rows more than were counted, so a few rows added since the count still fit. A
  // count of 40 asks for 56, and an empty table asks for 17.
  return table->QueryRows((LONG)std::max<ULONG>(count, 1) + 16, 0, out);
}

// Reads one property through GetProps and turns its ways of reporting a missing value into a plain
// error code. On success the caller owns the value and frees it with MAPIFreeBuffer; on failure
// the out pointer is null.
extern "C" HRESULT HrGetOneProp(LPMAPIPROP prop, ULONG tag, LPSPropValue* out) {
  PW_FAULT("HrGetOneProp");
  if (!prop || !out) return MAPI_E_INVALID_PARAMETER;
  *out = nullptr;
  SizedSPropTagArray(1, one) = {1, {tag}};
  ULONG n = 0;
  LPSPropValue vals = nullptr;
  HRESULT hr = prop->GetProps((LPSPropTagArray)&one, PROP_TYPE(tag) == PT_UNICODE ? MAPI_UNICODE : 0, &n, &vals);
  if (FAILED(hr)) return hr;
  if (!vals || n != 1) {
    MAPIFreeBuffer(vals);
    return MAPI_E_NOT_FOUND;
  }
  // GetProps can succeed overall and still put an error in the slot of a single property. That
  // code becomes the result, and it is read before the buffer holding it is freed.
  if (PROP_TYPE(vals->ulPropTag) == PT_ERROR) {
    hr = vals->Value.err;
    MAPIFreeBuffer(vals);
    return hr;
  }
  *out = vals;
  return S_OK;
}

extern "C" HRESULT HrSetOneProp(LPMAPIPROP prop, LPSPropValue value) {
  PW_FAULT("HrSetOneProp");
  if (!prop || !value) return MAPI_E_INVALID_PARAMETER;
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = prop->SetProps(1, value, &problems);
  // SetProps may succeed while reporting that a property was refused. With one property sent, the
  // first problem is the one that matters, and its code replaces the success. The problem list
  // belongs to this function and is freed in either case.
  if (SUCCEEDED(hr) && problems) {
    hr = problems->cProblem ? problems->aProblem[0].scode : hr;
  }
  MAPIFreeBuffer(problems);
  return hr;
}

extern "C" HRESULT HrAllocAdviseSink(LPNOTIFCALLBACK fn, LPVOID ctx, LPMAPIADVISESINK* out) {
  PW_FAULT("HrAllocAdviseSink");
  if (!fn || !out) return MAPI_E_INVALID_PARAMETER;
  *out = new (std::nothrow) CallbackSink(fn, ctx);
  return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
}

// Store entry ids of this layer need no wrapping: they already name the
// provider. The id is handed back as a copy.
extern "C" HRESULT WrapStoreEntryID(ULONG, LPTSTR, ULONG cb, LPENTRYID eid, ULONG* cbOut, LPENTRYID* out) {
  // Empty ids and those above 0x10000, or 65536 bytes, are rejected before anything is allocated.
  if (!eid || !cbOut || !out || cb == 0 || cb > 0x10000) return MAPI_E_INVALID_PARAMETER;
  // The caller gets a buffer of its own to free with MAPIFreeBuffer, independent of the id passed
  // in.
  if (MAPIAllocateBuffer(cb, (void**)out) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memcpy(*out, eid, cb);
  *cbOut = cb;
  return S_OK;
}

// ---------------------------------------------------------------- IMessage on IStorage
extern "C" SCODE OpenIMsgSession(LPMALLOC lpMalloc, ULONG ulFlags, LPMSGSESS* lppMsgSess) {
  // Message files on structured storage are a build option. With PWMAPI_HAVE_IMSG the three
  // functions below pass their arguments on; without it the two that open something clear the out
  // pointer and report no support, so programs still link.
  PW_FAULT("OpenIMsgSession");
#ifdef PWMAPI_HAVE_IMSG
  return ImsgOpenIMsgSession(lpMalloc, ulFlags, lppMsgSess);
#else
  (void)lpMalloc;
  (void)ulFlags;
  if (lppMsgSess) *lppMsgSess = nullptr;
  return MAPI_E_NO_SUPPORT;
#endif
}

// Does nothing in a build without the option, where no session can have been handed out.
extern "C" void CloseIMsgSession(LPMSGSESS lpMsgSess) {
#ifdef PWMAPI_HAVE_IMSG
  ImsgCloseIMsgSession(lpMsgSess);
#else
  (void)lpMsgSess;
#endif
}

extern "C" SCODE OpenIMsgOnIStg(LPMSGSESS sess, LPALLOCATEBUFFER ab, LPALLOCATEMORE am, LPFREEBUFFER fb,
                                LPMALLOC malloc, LPVOID sup, LPSTORAGE stg, MSGCALLRELEASE* rel, ULONG data,
                                ULONG flags, LPMESSAGE* out) {
  PW_FAULT("OpenIMsgOnIStg");
#ifdef PWMAPI_HAVE_IMSG
  return ImsgOpenIMsgOnIStg(sess, ab, am, fb, malloc, sup, stg, rel, data, flags, out);
#else
  (void)sess; (void)ab; (void)am; (void)fb; (void)malloc; (void)sup; (void)stg; (void)rel; (void)data; (void)flags;
  if (out) *out = nullptr;
  return MAPI_E_NO_SUPPORT;
#endif
}
