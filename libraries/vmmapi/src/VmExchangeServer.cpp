// The session's Exchange side: home server, its directory object, and the
// stores of the stores table.
#include <strings.h>

#include "MsgStoresTable.h"
#include "VmADQuery.h"
#include "VmExceptionCommon.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmIMAPIProp.h"
#include "VmIMAPISession.h"
#include "VmSPropValue.h"
#include "objbase.h"
#include "oleauto.h"
#include "textconv.h"

#define VM_SESSION_FILE "VmMAPISession"
// op must be a string literal, because it is joined to the class name at compile time. __LINE__
// gives the line where the macro is used.
#define VM_THROW_MAPI(hr, text, op) \
  throw Error::VmExceptionMAPI((hr), (text), VM_SESSION_FILE, "VmIMAPISession::" op, __LINE__)
// Takes the failures of the directory and COM calls, whose codes are not MAPI's.
#define VM_THROW_COMMON(hr, text, op) \
  throw Error::VmExceptionCommon((hr), (text), VM_SESSION_FILE, "VmIMAPISession::" op, __LINE__)

namespace {

// PROP_TAG puts the id in the upper 16 bits and the type in the lower: 0x8007 with PT_STRING8
// (0x001E) gives 0x8007001E. The type has to suit the variable the property is read into, here a
// std::string.
const ULONG kPrIdentityAddress = PROP_TAG(PT_STRING8, 0x8007);
const ULONG kPrProfileHomeServerA = PROP_TAG(PT_STRING8, 0x6602);
const ULONG kPrProfileConnectFlags = PROP_TAG(PT_LONG, 0x6604);
const ULONG kPrProfileNameA = PROP_TAG(PT_STRING8, 0x3D12);

// The profile sections the session reads.
const MAPIUID kGlobalProfileSection = {{0x13, 0xDB, 0xB0, 0xC8, 0xAA, 0x05, 0x10, 0x1A,
                                        0x9B, 0xB0, 0x00, 0xAA, 0x00, 0x2F, 0xC4, 0x5A}};
const MAPIUID kProfileNameSection = {{0x85, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Holds a COM interface pointer of the directory layer.
template <class T>
struct ComHeld {
  // Starts null so that the destructor is harmless when the call meant to fill it fails. One
  // holder takes one pointer: filling it twice would lose the first, and copying it would release
  // the same pointer twice.
  T* p = nullptr;
  ~ComHeld() {
    if (p) p->Release();
  }
};

struct HeldBstr {
  BSTR b = nullptr;
  // SysFreeString accepts null, so a holder that was not filled needs no test.
  ~HeldBstr() { SysFreeString(b); }
};

struct HeldVariant {
  VARIANT v;
  // VariantClear looks at the type field, so the field must be set even if nothing is ever stored.
  HeldVariant() { VariantInit(&v); }
  ~HeldVariant() { VariantClear(&v); }
};

// Binds by path; a success without an object is a failure.
HRESULT Bind(const std::string& path, IADs** out) {
  HRESULT hr = ADsGetObject(Platform::Utf8ToUtf16(path).c_str(), IID_IADs, reinterpret_cast<void**>(out));
  // Callers test the pointer and put this code in their exception, so it must not say success when
  // there is no object.
  if (SUCCEEDED(hr) && !*out) hr = E_FAIL;
  return hr;
}

}  // namespace

// ---------------------------------------------------------------- server props
CExchangeServerProps::CExchangeServerProps(IADs* object) {
  // Nothing here throws. Without an object, or when a property cannot be read, the member
  // concerned keeps its default.
  if (!object) return;
  HeldBstr name;
  name.b = SysAllocString(u"serialNumber");
  HeldVariant serial;
  if (SUCCEEDED(object->Get(name.b, &serial.v)) && serial.v.vt == VT_BSTR)
    m_serialNumber = VmWideToNarrow(serial.v.bstrVal);
  // The holder frees only the string it has at the end, so the first name is freed by hand before
  // the second takes its place.
  SysFreeString(name.b);
  name.b = SysAllocString(u"versionNumber");
  HeldVariant version;
  if (SUCCEEDED(object->Get(name.b, &version.v)) && version.v.vt != VT_EMPTY && version.v.vt != VT_NULL) {
    VARIANT i4;
    VariantInit(&i4);
    // The number may arrive in another type, so it is converted: the string "15" becomes 15. If
    // the conversion fails the member is left alone.
    if (SUCCEEDED(VariantChangeType(&i4, &version.v, 0, VT_I4))) m_versionNumber = i4.lVal;
    VariantClear(&i4);
  }
}

// ---------------------------------------------------------------- session
std::string VmIMAPISession::HomeServerOfAddress(const std::string& address) {
  // Cuts the last part off an address if that part is a cn: "/o=Org/cn=EX1/cn=MTA" gives
  // "/o=Org/cn=EX1". An address without a slash, or ending in another kind of part, gives an empty
  // string.
  size_t slash = address.rfind('/');
  if (slash == std::string::npos) return std::string();
  // At least four characters must remain from the slash on to hold "/cn=". The comparison ignores
  // case, so "/CN=" is accepted too.
  if (address.size() - slash < 4 || strncasecmp(address.c_str() + slash, "/cn=", 4) != 0) return std::string();
  return address.substr(0, slash);
}

// Goes from the identity's entry ID to its directory object, from there to its address, and has
// HomeServerOfAddress shorten that. The failures tested here give an empty string, not an
// exception.
std::string VmIMAPISession::GetHomeServerDN() {
  if (!this->p) return std::string();
  ULONG cb = 0;
  LPENTRYID eid = nullptr;
  if (FAILED(this->p->QueryIdentity(&cb, &eid)) || !eid) return std::string();
  ULONG type = 0;
  LPUNKNOWN unk = nullptr;
  // With MAPI_DEFERRED_ERRORS the open may succeed although the object is out of reach. The error
  // then appears at GetProp below, whose result is checked for that reason.
  HRESULT hr = this->p->OpenEntry(cb, eid, &IID_IMAPIProp, MAPI_BEST_ACCESS | MAPI_DEFERRED_ERRORS, &type, &unk);
  // Freed before the result is looked at, so the early returns below need not do it.
  VmMAPIModule::Instance().MAPIFreeBuffer(eid);
  if (FAILED(hr) || !unk) {
    if (unk) unk->Release();
    return std::string();
  }
  VmIMAPIProp identity(static_cast<IMAPIProp*>(static_cast<IUnknown*>(unk)));
  // Drops the reference OpenEntry gave. identity is used afterwards and depends on the reference
  // it holds itself.
  unk->Release();
  std::string address;
  if (FAILED(identity.GetProp(kPrIdentityAddress, address))) return std::string();
  return HomeServerOfAddress(address);
}

// Each step feeds the next: the profile names the home server, the forest name leads to RootDSE,
// RootDSE gives the configuration context, and a search under the Exchange container there finds
// the server object. A step that yields nothing throws, so no later step runs on an empty result.
CExchangeServerProps VmIMAPISession::GetExchangeServerProps() {
  // Without a session there is no home server to look up.
  if (!this->p) VM_THROW_MAPI(E_FAIL, "Failed to open global profile section.", "GetExchangeServerProps");
  // A copy, because OpenProfileSection takes a pointer to a non-const MAPIUID.
  MAPIUID global = kGlobalProfileSection;
  LPPROFSECT section = nullptr;
  HRESULT hr = this->p->OpenProfileSection(&global, nullptr, 0, &section);
  // A success code without a section is replaced by E_FAIL, so the exception carries a failure
  // code.
  if (FAILED(hr) || !section) VM_THROW_MAPI(FAILED(hr) ? hr : E_FAIL, "Failed to open global profile section.", "GetExchangeServerProps");
  VmIMAPIProp sectionHolder(static_cast<IMAPIProp*>(section));
  section->Release();
  std::string homeServer;
  hr = sectionHolder.GetProp(kPrProfileHomeServerA, homeServer);
  if (FAILED(hr) || homeServer.empty())
    VM_THROW_MAPI(FAILED(hr) ? hr : MAPI_E_NOT_FOUND, "Failed to obtain home server name.", "GetExchangeServerProps");

  ComHeld<IADsADSystemInfo> sysInfo;
  hr = CoCreateInstance(CLSID_ADSystemInfo, nullptr, CLSCTX_ALL, IID_IADsADSystemInfo,
                        reinterpret_cast<void**>(&sysInfo.p));
  if (!sysInfo.p) VM_THROW_COMMON(hr, "Failed to create sysinfo object.", "GetExchangeServerProps");
  HeldBstr forest;
  hr = sysInfo.p->get_ForestDNSName(&forest.b);
  // A null BSTR and one of length zero both mean an empty string, so both are tested.
  if (!forest.b || !*forest.b)
    VM_THROW_COMMON(hr, "Failed to obtain forest name from SysInfo", "GetExchangeServerProps");

  ComHeld<IADs> rootDse;
  hr = Bind("LDAP://" + VmWideToNarrow(forest.b) + "/RootDSE", &rootDse.p);
  if (!rootDse.p) VM_THROW_COMMON(hr, "Failed to open RootDSE object.", "GetExchangeServerProps");
  HeldBstr contextName;
  contextName.b = SysAllocString(u"configurationNamingContext");
  HeldVariant context;
  hr = rootDse.p->Get(contextName.b, &context.v);
  // bstrVal may be read only when the type is VT_BSTR. A failed Get is caught here as well, since
  // the variant then still has the empty type it started with.
  if (context.v.vt != VT_BSTR)
    VM_THROW_COMMON(hr, "Failed to obtain configurationNamingContext from SysInfo", "GetExchangeServerProps");

  ComHeld<IADs> services;
  // With the context "CN=Configuration,DC=example,DC=com" the path ends in
  // "CN=Services,CN=Configuration,DC=example,DC=com".
  hr = Bind(FormatStr("LDAP://CN=Microsoft Exchange,CN=Services,%s", VmWideToNarrow(context.v.bstrVal).c_str()),
            &services.p);
  if (!services.p) VM_THROW_COMMON(hr, "Failed to open exchange services object.", "GetExchangeServerProps");
  ComHeld<IDirectorySearch> search;
  hr = services.p->QueryInterface(IID_IDirectorySearch, reinterpret_cast<void**>(&search.p));
  if (!search.p)
    VM_THROW_COMMON(hr, "Failed to query exchange services object for IDirectorySearch iface.",
                    "GetExchangeServerProps");

  // The home server's name comes from the profile: it is escaped before it
  // becomes part of the filter.
  std::u16string filter = u"(&(objectClass=msExchExchangeServer)(name=" +
                          AD::VmADQuery::EscapeFilterValue(Platform::Utf8ToUtf16(homeServer)) + u"))";
  // A named, writable string because names needs an LPWSTR. The array points into its buffer, so
  // it must outlive the search.
  std::u16string attribute = u"distinguishedName";
  LPWSTR names[] = {attribute.data()};
  AD::VmADQuery query;
  std::vector<AD::VmADQueryResultsetPtr> rows =
      query.Search(names, 1, filter.c_str(), search.p, ADS_SCOPE_SUBTREE, nullptr);
  if (rows.empty()) throw Error::VmExceptionText(FormatStr("Failed to find server '%s'", homeServer.c_str()), "", 0);
  // The first row is used even if several match. The result is null when the attribute is missing
  // or is not a string value.
  CRefCountPtr<AD::VmADValueString> dn = rows[0]->GetString("distinguishedName");
  if (!dn) throw Error::VmExceptionText("Failed to obtain distinguishedName property from server object.", "", 0);
  // distinguishedName has a single value in the directory, so ToString puts no separator into the
  // path built below.
  std::string serverDn = dn->ToString();

  ComHeld<IADs> server;
  hr = Bind("LDAP://" + serverDn, &server.p);
  if (!server.p)
    VM_THROW_COMMON(hr, FormatStr("Failed to open exchange object '%s'", serverDn.c_str()), "GetExchangeServerProps");
  return CExchangeServerProps(server.p);
}

// An empty result means there is no session or no default store in the table.
VmSBinary VmIMAPISession::GetDefaultMsgStoreEntryID() {
  if (!this->p) return VmSBinary();
  std::optional<VmSBinary> id = MsgStoresTable::DefaultStoreEntryId(
      this->p, {"GetDefaultMsgStoreEntryID: GetMsgStoresTable failed.",
                "GetDefaultMsgStoreEntryID: HrQueryAllRows on message stores table failed.",
                "VmIMAPISession::GetDefaultMsgStoreEntryID"});
  return id ? *id : VmSBinary();
}

VmSBinary VmIMAPISession::GetPublicFoldersStoreEntryID() {
  if (!this->p) return VmSBinary();
  std::optional<VmSBinary> id = MsgStoresTable::PublicFoldersEntryId(
      this->p, {"GetMsgStoresTable failed.", "HrQueryAllRows on message stores table failed.",
                "VmIMAPISession::GetPublicFoldersStoreEntryID"});
  return id ? *id : VmSBinary();
}

// A null result means there is no session or no public folders store is listed. A store that is
// listed but does not open raises an exception, so callers can tell the two apart.
CComPtr<IMsgStore> VmIMAPISession::OpenPublicFoldersMsgStore() {
  CComPtr<IMsgStore> store;
  if (!this->p) return store;
  std::optional<VmSBinary> id = MsgStoresTable::PublicFoldersEntryId(
      this->p, {"GetMsgStoresTable failed.", "HrQueryAllRows on message stores table failed.",
                "VmIMAPISession::OpenPublicFoldersMsgStore"});
  if (!id) return store;
  // AsEntryID is given no buffer of its own to fill, so id is kept until the call is over.
  HRESULT hr = this->p->OpenMsgStore(0, id->cb, id->AsEntryID(), &IID_IMsgStore, MAPI_BEST_ACCESS, &store);
  if (FAILED(hr) || !store)
    VM_THROW_MAPI(FAILED(hr) ? hr : E_FAIL, "Error opening public folders message store.", "OpenPublicFoldersMsgStore");
  return store;
}

// Looks for the row that MAPI considers the same store and opens it with the row's own entry ID,
// not the caller's. No match gives a null pointer, while a match that fails to open throws.
CComPtr<IMsgStore> VmIMAPISession::OpenMsgStoreFromTable(const SBinary& entryId, ULONG flags) {
  CComPtr<IMsgStore> store;
  if (!this->p) return store;
  // The column order fixes the places in each row: the entry ID is read from lpProps[0] below.
  SizedSPropTagArray(2, columns) = {2, {PR_ENTRYID, PR_DISPLAY_NAME_A}};
  VmSRowSet rows;
  MsgStoresTable::Query(this->p, reinterpret_cast<LPSPropTagArray>(&columns), true,
                        {"GetMsgStoresTable failed.", "HrQueryAllRows failed on message stores table.",
                         "VmIMAPISession::OpenMsgStoreFromTable"},
                        rows);
  for (ULONG i = 0; i < rows->cRows; ++i) {
    const SRow& row = rows->aRow[i];
    // MAPI marks a column it could not supply with an error type in the tag, so comparing the
    // whole tag also rejects rows without an entry ID.
    if (row.cValues < 1 || !row.lpProps || row.lpProps[0].ulPropTag != PR_ENTRYID) continue;
    const SBinary& id = row.lpProps[0].Value.bin;
    if (!CompareEntryIDs(entryId, id)) continue;
    // id points into rows, which must stay alive until the store is open.
    HRESULT hr = this->p->OpenMsgStore(0, id.cb, reinterpret_cast<LPENTRYID>(id.lpb), nullptr, flags, &store);
    if (FAILED(hr) || !store)
      VM_THROW_MAPI(FAILED(hr) ? hr : E_FAIL, "Failed to open message store after locating it in table.",
                    "OpenMsgStoreFromTable");
    return store;
  }
  return store;
}

// Hands the code back and throws nothing, unlike OpenMsgStoreFromTable. On success the caller owns
// the reference in out.
HRESULT VmIMAPISession::OpenMsgStore(const SBinary& entryId, ULONG flags, IMsgStore** out) {
  if (!this->p) return E_FAIL;
  return this->p->OpenMsgStore(0, entryId.cb, reinterpret_cast<LPENTRYID>(entryId.lpb), nullptr, flags, out);
}

// MAPI does the comparison because two entry IDs can differ in their bytes and still name one
// object. Zero means either different or not comparable.
ULONG VmIMAPISession::CompareEntryIDs(const SBinary& first, const SBinary& second) {
  ULONG result = 0;
  if (!this->p) return 0;
  if (FAILED(this->p->CompareEntryIDs(first.cb, reinterpret_cast<LPENTRYID>(first.lpb), second.cb,
                                      reinterpret_cast<LPENTRYID>(second.lpb), 0, &result)))
    return 0;
  return result;
}

// Gives an empty string when the session, the section or the property is not available.
// OpenDefaultMsgStore relies on this when it calls here while building its own exception.
std::string VmIMAPISession::GetProfileName() {
  if (!this->p) return std::string();
  MAPIUID uid = kProfileNameSection;
  LPPROFSECT section = nullptr;
  if (FAILED(this->p->OpenProfileSection(&uid, nullptr, 0, &section)) || !section) {
    if (section) section->Release();
    return std::string();
  }
  VmIMAPIProp holder(static_cast<IMAPIProp*>(section));
  // holder keeps its own reference and is read after this, so only the one from OpenProfileSection
  // is dropped.
  section->Release();
  std::string name;
  if (FAILED(holder.GetProp(kPrProfileNameA, name))) return std::string();
  return name;
}

bool VmIMAPISession::SupportsPublicFolders() {
  // Without a session nothing says otherwise, as when the section cannot be read.
  if (!this->p) return true;
  MAPIUID global = kGlobalProfileSection;
  LPPROFSECT section = nullptr;
  // A section that does not open counts as support, the same answer as having no session.
  if (FAILED(this->p->OpenProfileSection(&global, nullptr, MAPI_MODIFY, &section)) || !section) {
    if (section) section->Release();
    return true;
  }
  VmIMAPIProp holder(static_cast<IMAPIProp*>(section));
  section->Release();
  LONG flags = 0;
  // Set back to 0 so that a failed read cannot leave a partial value for the check below.
  if (FAILED(holder.GetProp(kPrProfileConnectFlags, flags))) flags = 0;
  return ConnectFlagsAllowPublicFolders(flags);
}
