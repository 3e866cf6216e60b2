// Directory objects over an LDAP server (OpenLDAP's client library).
#define LDAP_DEPRECATED 0
#include <ldap.h>
#include <ldap_schema.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdsiPath.h"
#include "textconv.h"
#include "adshlp.h"
#include "comimpl.h"
#include "objbase.h"
#include "oleauto.h"

using namespace Platform::Adsi;
using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;

namespace {

// Upper bounds on what one search hands back, so a hostile or careless
// server cannot make us allocate without limit.
const int kMaxEntries = 10000;
// Reading stops quietly at this count, so a longer attribute comes back cut to its first 100000
// values.
const DWORD kMaxValuesPerColumn = 100000;

// The attribute names a caller asks for, as LDAP wants them: a null-ended
// list, or null for every attribute (no names, or the count -1).
class AskedAttributes {
 public:
  // False for more names than a request may carry.
  bool Read(LPWSTR* names, DWORD count) {
    // The count is ignored when names is null, and -1 means every attribute even with a list. Null
    // entries are skipped, so a list of nothing but nulls also ends up asking for every attribute.
    if (names && count != static_cast<DWORD>(-1)) {
      if (count > 1024) return false;
      for (DWORD i = 0; i < count; ++i)
        if (names[i]) m_names.push_back(Utf16ToUtf8(names[i]));
    }
    // The pointers are taken only after all names are stored. Taken earlier, they could dangle
    // when m_names grows and moves its strings. For the same reason the object must not be copied
    // once Read has run.
    for (auto& n : m_names) m_list.push_back(n.data());
    m_list.push_back(nullptr);
    return true;
  }
  // LDAP treats a null list as a request for all user attributes. The pointers stay valid as long
  // as this object, so it must outlive the search call.
  char** List() { return m_names.empty() ? nullptr : m_list.data(); }

 private:
  std::vector<std::string> m_names;
  std::vector<char*> m_list;
};

// Maps LDAP result codes to the HRESULTs that callers test. Several codes share one HRESULT, for
// example the three that mean the server cannot be reached, and a code without a case becomes
// HRESULT_DS_OPERATIONS_ERROR.
HRESULT FromLdap(int rc) {
  switch (rc) {
    case LDAP_SUCCESS: return S_OK;
    case LDAP_NO_SUCH_OBJECT: return HRESULT_DS_NO_SUCH_OBJECT;
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
    case LDAP_UNAVAILABLE: return HRESULT_DS_SERVER_DOWN;
    case LDAP_INVALID_CREDENTIALS: return HRESULT_DS_INVALID_CREDENTIALS;
    case LDAP_INSUFFICIENT_ACCESS: return HRESULT_DS_INSUFF_ACCESS_RIGHTS;
    case LDAP_FILTER_ERROR: return E_ADS_INVALID_FILTER;
    case LDAP_TIMELIMIT_EXCEEDED:
    case LDAP_TIMEOUT: return HRESULT_DS_TIMELIMIT_EXCEEDED;
    case LDAP_SIZELIMIT_EXCEEDED: return HRESULT_DS_SIZELIMIT_EXCEEDED;
    case LDAP_NO_MEMORY: return E_OUTOFMEMORY;
    case LDAP_PARAM_ERROR:
    case LDAP_INVALID_DN_SYNTAX: return E_ADS_BAD_PATHNAME;
    default: return HRESULT_DS_OPERATIONS_ERROR;
  }
}

// Used for case-blind comparison of attribute names and of TRUE/FALSE texts. The cast to unsigned
// char is needed because std::tolower is undefined for the negative values that non-ASCII bytes
// can have as char.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---------------------------------------------------------------- connection
class Connection {
 public:
  // Runs when the last DirObject or caller sharing the connection lets go. It also cleans up the
  // early returns in Open that follow ldap_initialize.
  ~Connection() {
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  }

  // Finds the server, creates the handle, sets its options and binds, in that order, so that the
  // timeouts already cover the bind. out is assigned only after a successful bind and stays
  // untouched on failure.
  static HRESULT Open(const AdsPath& path, LPCWSTR user, LPCWSTR password, std::shared_ptr<Connection>& out) {
    std::string uri;
    if (!ServerUriFor(path, uri)) return HRESULT_DS_SERVER_DOWN;
    auto c = std::make_shared<Connection>();
    // A null URI makes the library use the server from its own configuration.
    int rc = ldap_initialize(&c->ld_, uri.empty() ? nullptr : uri.c_str());
    if (rc != LDAP_SUCCESS || !c->ld_) return E_ADS_BAD_PATHNAME;
    int version = LDAP_VERSION3;
    ldap_set_option(c->ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // With referrals off the library does not contact other servers on its own while answering a
    // search.
    ldap_set_option(c->ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // Ten seconds to connect and sixty for an operation, so that an unresponsive server cannot
    // block a caller for good while it holds the lock.
    struct timeval net = {10, 0}, op = {60, 0};
    ldap_set_option(c->ld_, LDAP_OPT_NETWORK_TIMEOUT, &net);
    ldap_set_option(c->ld_, LDAP_OPT_TIMEOUT, &op);
    std::string who = user ? Utf16ToUtf8(user) : std::string();
    std::string secret = password ? Utf16ToUtf8(password) : std::string();
    struct berval cred;
    cred.bv_val = secret.empty() ? nullptr : secret.data();
    cred.bv_len = secret.size();
    // A null name with empty credentials is an anonymous bind, which is what ADsGetObject and
    // SystemInfo::Forest ask for.
    rc = ldap_sasl_bind_s(c->ld_, who.empty() ? nullptr : who.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                          nullptr);
    // The password lives no longer than the bind.
    std::fill(secret.begin(), secret.end(), '\0');
    if (rc != LDAP_SUCCESS) return FromLdap(rc);
    out = c;
    return S_OK;
  }

  LDAP* Handle() { return ld_; }
  // Callers that use Handle() directly must hold this mutex. It is not recursive, so
  // ReadAttribute, Exists, TypeOf and DefaultNamingContext must not be called while it is held.
  std::mutex& Lock() { return lock_; }

  // Reads the values of one attribute of one entry (base scope).
  HRESULT ReadAttribute(const std::string& dn, const std::string& name, std::vector<std::string>& values) {
    std::lock_guard<std::mutex> g(lock_);
    return ReadAttributeLocked(dn, name, values);
  }

  // Whether the entry exists.
  HRESULT Exists(const std::string& dn) {
    std::lock_guard<std::mutex> g(lock_);
    // "1.1" is LDAP's way to ask for no attributes, so the answer carries just the entry and the
    // check stays cheap.
    char noAttrs[] = "1.1";
    char* attrs[] = {noAttrs, nullptr};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                               nullptr, 1, &res);
    if (res) ldap_msgfree(res);
    return FromLdap(rc);
  }

  // The type of an attribute, from the server's schema.
  ADSTYPE TypeOf(const std::string& attribute) {
    std::lock_guard<std::mutex> g(lock_);
    if (!schemaLoaded_) LoadSchemaLocked();
    std::string name = Lower(attribute);
    // Options after a semicolon are not part of the schema name: "cn;lang-en" is looked up as
    // "cn". The binary option overrides the schema and yields bytes.
    size_t semi = name.find(';');
    if (semi != std::string::npos) {
      if (name.find(";binary") != std::string::npos) return ADSTYPE_OCTET_STRING;
      name.erase(semi);
    }
    // An attribute type may leave out its syntax and inherit it from its parent type, so the loop
    // climbs through sup until it finds one. The limit of 16 steps ends the climb if the schema
    // names parents in a circle.
    for (int depth = 0; depth < 16; ++depth) {
      auto it = schema_.find(name);
      if (it == schema_.end()) break;
      if (!it->second.syntax.empty()) return TypeOfSyntax(it->second.syntax);
      if (it->second.sup.empty()) break;
      name = Lower(it->second.sup);
    }
    return ADSTYPE_CASE_IGNORE_STRING;
  }

  // The naming context that a namespace enumerates.
  std::string DefaultNamingContext() {
    std::vector<std::string> v;
    if (SUCCEEDED(ReadAttribute("", "defaultNamingContext", v)) && !v.empty()) return v[0];
    {
      // The lock is taken just for this block, because the ReadAttribute calls before and after it
      // lock the same mutex themselves.
      std::lock_guard<std::mutex> g(lock_);
      char* base = nullptr;
      if (ldap_get_option(ld_, LDAP_OPT_DEFBASE, &base) == LDAP_OPT_SUCCESS && base) {
        std::string b = base;
        // The library returns its own copy of the base, which has to be freed with ldap_memfree
        // whether or not it is empty.
        ldap_memfree(base);
        if (!b.empty()) return b;
      }
    }
    v.clear();
    if (SUCCEEDED(ReadAttribute("", "namingContexts", v)) && !v.empty()) return v[0];
    return std::string();
  }

 private:
  // What TypeOf needs from a schema definition: the syntax OID if the type states one, else the
  // name or OID of the parent to ask.
  struct AttrType {
    std::string syntax;
    std::string sup;
  };

  // Several syntaxes share one type: certificates and JPEG photos, for instance, are both handed
  // over as bytes. A syntax missing from the table is treated as case-ignoring text.
  static ADSTYPE TypeOfSyntax(const std::string& oid) {
    static const std::map<std::string, ADSTYPE> kSyntaxes = {
        {"1.3.6.1.4.1.1466.115.121.1.12", ADSTYPE_DN_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.15", ADSTYPE_CASE_IGNORE_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.26", ADSTYPE_CASE_IGNORE_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.38", ADSTYPE_CASE_IGNORE_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.44", ADSTYPE_PRINTABLE_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.36", ADSTYPE_NUMERIC_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.7", ADSTYPE_BOOLEAN},
        {"1.3.6.1.4.1.1466.115.121.1.27", ADSTYPE_INTEGER},
        {"1.3.6.1.4.1.1466.115.121.1.40", ADSTYPE_OCTET_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.5", ADSTYPE_OCTET_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.28", ADSTYPE_OCTET_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.8", ADSTYPE_OCTET_STRING},
        {"1.3.6.1.4.1.1466.115.121.1.24", ADSTYPE_UTC_TIME},
        {"1.3.6.1.4.1.1466.115.121.1.53", ADSTYPE_UTC_TIME},
        {"1.2.840.113556.1.4.906", ADSTYPE_LARGE_INTEGER},
        {"1.2.840.113556.1.4.907", ADSTYPE_NT_SECURITY_DESCRIPTOR},
        {"1.2.840.113556.1.4.903", ADSTYPE_DN_WITH_BINARY},
        {"1.2.840.113556.1.4.904", ADSTYPE_DN_WITH_STRING},
    };
    // "1.3.6.1.4.1.1466.115.121.1.15{64}" is cut at the brace to "1.3.6.1.4.1.1466.115.121.1.15";
    // without a brace, find gives npos and substr keeps the whole text.
    std::string base = oid.substr(0, oid.find('{'));  // a length bound may follow
    auto it = kSyntaxes.find(base);
    return it == kSyntaxes.end() ? ADSTYPE_CASE_IGNORE_STRING : it->second;
  }

  // The caller must hold lock_. An empty dn reads the server's root entry. values is cleared
  // first, so nothing from an earlier read survives a failure, and an entry without the attribute
  // gives E_ADS_PROPERTY_NOT_FOUND.
  HRESULT ReadAttributeLocked(const std::string& dn, const std::string& name, std::vector<std::string>& values) {
    values.clear();
    // The library wants a writable char*, so the name is copied rather than cast from const.
    std::string n = name;
    char* attrs[] = {n.data(), nullptr};
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr, nullptr,
                               nullptr, 1, &res);
    if (rc != LDAP_SUCCESS) {
      if (res) ldap_msgfree(res);
      return FromLdap(rc);
    }
    LDAPMessage* e = ldap_first_entry(ld_, res);
    if (e) {
      // The length-carrying form keeps zero bytes inside binary values, which plain C strings
      // would cut short.
      struct berval** vals = ldap_get_values_len(ld_, e, name.c_str());
      for (int i = 0; vals && vals[i] && values.size() < kMaxValuesPerColumn; ++i)
        values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
      if (vals) ldap_value_free_len(vals);
    }
    ldap_msgfree(res);
    return values.empty() ? E_ADS_PROPERTY_NOT_FOUND : S_OK;
  }

  // Fills schema_ from the server's published attribute definitions. Must be called with lock_
  // held, hence the Locked reads.
  void LoadSchemaLocked() {
    // Set before reading, so a server that publishes no readable schema is asked just once per
    // connection; from then on TypeOf falls back to text.
    schemaLoaded_ = true;
    std::vector<std::string> sub;
    if (FAILED(ReadAttributeLocked("", "subschemaSubentry", sub)) || sub.empty()) return;
    std::vector<std::string> defs;
    // The definitions are asked for by name because servers leave operational attributes out of a
    // normal read.
    if (FAILED(ReadAttributeLocked(sub[0], "attributeTypes", defs))) return;
    for (const auto& d : defs) {
      int code = 0;
      const char* err = nullptr;
      // The lenient flag accepts definitions that break the strict grammar. One that still cannot
      // be parsed is skipped without losing the others.
      LDAPAttributeType* at = ldap_str2attributetype(d.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
      if (!at) continue;
      AttrType t;
      if (at->at_syntax_oid) t.syntax = at->at_syntax_oid;
      if (at->at_sup_oid) t.sup = at->at_sup_oid;
      // Each definition is stored under its lowered names and its OID, since both a caller's
      // attribute name and a sup reference may use any of them.
      for (char** nm = at->at_names; nm && *nm; ++nm) schema_[Lower(*nm)] = t;
      if (at->at_oid) schema_[at->at_oid] = t;
      ldap_attributetype_free(at);
    }
  }

  LDAP* ld_ = nullptr;
  std::mutex lock_;
  bool schemaLoaded_ = false;
  std::map<std::string, AttrType> schema_;
};

// ---------------------------------------------------------------- value blocks
// Turns LDAP texts into directory values in one block that FreeADsMem frees.
// The block holds the value array, then the strings and bytes it points to.
class BlockBuilder {
 public:
  // Converts the values; an attribute of a type the layer cannot express
  // keeps its text as a provider-specific value.
  static bool ParseTime(const std::string& text, SYSTEMTIME& st) {
    // Generalized time: YYYYMMDDHH[MM[SS]][.fraction](Z|+hhmm|-hhmm).
    std::memset(&st, 0, sizeof(st));
    // Reads exactly n digits and writes out only on success, so an optional field that is absent
    // keeps its zero.
    auto digits = [&](size_t at, size_t n, WORD& out) {
      if (at + n > text.size()) return false;
      int v = 0;
      for (size_t i = 0; i < n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[at + i]))) return false;
        v = v * 10 + (text[at + i] - '0');
      }
      out = static_cast<WORD>(v);
      return true;
    };
    // Year, month, day and hour are required; the rest of the text may be missing. For
    // "20240131120000.0Z" this reads 2024, 01, 31 and 12, and at then moves from 10 to 14 over
    // minutes and seconds.
    if (!digits(0, 4, st.wYear) || !digits(4, 2, st.wMonth) || !digits(6, 2, st.wDay) || !digits(8, 2, st.wHour))
      return false;
    size_t at = 10;
    if (digits(at, 2, st.wMinute)) at += 2;
    if (digits(at, 2, st.wSecond)) at += 2;
    if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
      // The fraction is stepped over to reach the zone, and wMilliseconds stays zero.
      ++at;
      while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    }
    // The day is checked against 31 for any month, and second 60 is let through for leap seconds.
    if (st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 || st.wDay > 31 || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 60)
      return false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      WORD oh = 0, om = 0;
      if (!digits(at + 1, 2, oh)) return false;
      digits(at + 3, 2, om);
      // A zone ahead of UTC has to be subtracted, so '+' gives -1. "20240101003000+0100" is 00:30
      // local time and becomes 23:30 on 31 December 2023.
      int sign = text[at] == '+' ? -1 : 1;
      struct tm t {};
      t.tm_year = st.wYear - 1900;
      t.tm_mon = st.wMonth - 1;
      t.tm_mday = st.wDay;
      t.tm_hour = st.wHour;
      t.tm_min = st.wMinute;
      t.tm_sec = st.wSecond;
      // Going through seconds since the epoch lets the library carry the shift over hours, days,
      // months and years.
      time_t s = timegm(&t) + sign * (oh * 3600 + om * 60);
      struct tm u {};
      gmtime_r(&s, &u);
      st.wYear = static_cast<WORD>(u.tm_year + 1900);
      st.wMonth = static_cast<WORD>(u.tm_mon + 1);
      st.wDay = static_cast<WORD>(u.tm_mday);
      st.wHour = static_cast<WORD>(u.tm_hour);
      st.wMinute = static_cast<WORD>(u.tm_min);
      st.wSecond = static_cast<WORD>(u.tm_sec);
    }
    return true;
  }

  // Size of the extra data one value needs behind the array.
  static size_t ExtraSize(ADSTYPE type, const std::string& v) {
    switch (type) {
      case ADSTYPE_BOOLEAN:
      case ADSTYPE_INTEGER:
      case ADSTYPE_UTC_TIME:
      case ADSTYPE_LARGE_INTEGER: return 0;
      case ADSTYPE_OCTET_STRING:
      case ADSTYPE_NT_SECURITY_DESCRIPTOR:
      case ADSTYPE_PROV_SPECIFIC: return (v.size() + 7) & ~size_t(7);
      default: return ((Utf8ToUtf16(v).size() + 1) * 2 + 7) & ~size_t(7);
    }
  }

  // Fills one value; `extra` points at its share of the block.
  static void Fill(ADSTYPE type, const std::string& v, ADSVALUE& out, BYTE*& extra) {
    std::memset(&out, 0, sizeof(out));
    out.dwType = type;
    switch (type) {
      case ADSTYPE_BOOLEAN: out.Boolean = Lower(v) == "true" ? 1 : 0; break;
      // Parsed as 64 bits and cut to 32, so a negative number keeps its bit pattern: "-2147483646"
      // becomes 0x80000002. Text that is not a number gives 0.
      case ADSTYPE_INTEGER: out.Integer = static_cast<ADS_INTEGER>(std::strtoll(v.c_str(), nullptr, 10)); break;
      case ADSTYPE_LARGE_INTEGER: out.LargeInteger.QuadPart = std::strtoll(v.c_str(), nullptr, 10); break;
      case ADSTYPE_UTC_TIME: ParseTime(v, out.UTCTime); break;
      case ADSTYPE_OCTET_STRING:
      case ADSTYPE_NT_SECURITY_DESCRIPTOR:
      case ADSTYPE_PROV_SPECIFIC:
        // dwLength is the true size without padding. For an empty value lpValue is still non-null
        // but must not be read.
        out.OctetString.dwLength = static_cast<DWORD>(v.size());
        out.OctetString.lpValue = extra;
        if (!v.empty()) std::memcpy(extra, v.data(), v.size());
        extra += ExtraSize(type, v);
        break;
      default: {
        std::u16string w = Utf8ToUtf16(v);
        std::memcpy(extra, w.c_str(), (w.size() + 1) * 2);
        // Any string member would do here, since they share the same place in the union.
        out.CaseIgnoreString = reinterpret_cast<LPWSTR>(extra);
        extra += ExtraSize(type, v);
        break;
      }
    }
  }
};

// An attribute as read from LDAP, before conversion. The values are raw bytes; type is filled in
// later by TypeOf, once the connection lock has been released.
struct Attribute {
  std::string name;
  ADSTYPE type;
  std::vector<std::string> values;
};

// The same rounding as in ExtraSize: 6 becomes 8, and 8 stays 8.
size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// ---------------------------------------------------------------- objects
class DirObject;

// What a search handle points to. result owns all rows and row merely points into it, so row is
// never freed on its own. started tells "before the first row" from "past the last row", as row is
// null in both cases.
struct SearchState {
  LDAPMessage* result = nullptr;
  LDAPMessage* row = nullptr;
  bool started = false;
  std::vector<std::string> columns;
  size_t nextColumn = 0;
};

class DirObject : public IADs, public IADsContainer, public IDirectorySearch, public IDirectoryObject {
 public:
  // Shares the connection with whoever else holds it, so objects derived from one another use the
  // same login and the same lock. The new object starts with one reference, owned by the creator.
  DirObject(std::shared_ptr<Connection> c, AdsPath path) : conn_(std::move(c)), path_(std::move(path)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // IUnknown is reached through IADs each time, which gives the object one identity pointer as
    // COM requires. The casts matter because each base has its own vtable pointer inside the
    // object.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IADs)
      *ppv = static_cast<IADs*>(this);
    else if (riid == IID_IADsContainer)
      *ppv = static_cast<IADsContainer*>(this);
    else if (riid == IID_IDirectorySearch && !path_.isNamespace)
      *ppv = static_cast<IDirectorySearch*>(this);
    else if (riid == IID_IDirectoryObject && !path_.isNamespace)
      *ppv = static_cast<IDirectoryObject*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because refs_ no longer exists after delete.
    ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

  // IDispatch: these objects are reached early-bound only.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // ---- IADs
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* out) override { return Text(path_.dn.substr(0, path_.dn.find(',')), out); }
  HRESULT STDMETHODCALLTYPE get_Class(BSTR* out) override {
    std::vector<std::string> v;
    if (!path_.isNamespace && SUCCEEDED(conn_->ReadAttribute(path_.dn, "objectClass", v)) && !v.empty())
      return Text(v.back(), out);
    return Text(path_.isNamespace ? "Namespace" : "", out);
  }
  HRESULT STDMETHODCALLTYPE get_GUID(BSTR* out) override { return Text("", out); }
  HRESULT STDMETHODCALLTYPE get_ADsPath(BSTR* out) override {
    std::string p = path_.globalCatalog ? "GC:" : "LDAP:";
    if (!path_.isNamespace) p += "//" + (path_.server.empty() ? "" : path_.server + "/") + (path_.rootDse ? "RootDSE" : path_.dn);
    return Text(p, out);
  }
  HRESULT STDMETHODCALLTYPE get_Parent(BSTR* out) override { return Text("", out); }
  HRESULT STDMETHODCALLTYPE get_Schema(BSTR* out) override { return Text("", out); }
  // Get reads from the server at each call and nothing is cached here, so there is nothing to
  // load.
  HRESULT STDMETHODCALLTYPE GetInfo() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetInfo() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Get(BSTR name, VARIANT* out) override {
    if (!name || !out) return E_ADS_BAD_PARAMETER;
    VariantInit(out);
    if (path_.isNamespace) return E_ADS_PROPERTY_NOT_FOUND;
    std::string attr = Utf16ToUtf8(name);
    std::vector<std::string> values;
    HRESULT hr = conn_->ReadAttribute(path_.dn, attr, values);
    if (FAILED(hr)) return hr;
    // Must come after ReadAttribute has returned, since both take the connection lock.
    ADSTYPE type = conn_->TypeOf(attr);
    if (values.size() == 1) return ToVariant(type, values[0], out);
    // Several values become a zero-based array of variants, each converted like a single value
    // would be.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    if (!array) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
      VARIANT v;
      VariantInit(&v);
      ToVariant(type, values[i], &v);
      // SafeArrayPutElement stores a copy, so v has to be cleared on each pass or its string or
      // array would leak.
      SafeArrayPutElement(array, &i, &v);
      VariantClear(&v);
    }
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Put(BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetEx(BSTR name, VARIANT* out) override { return Get(name, out); }
  HRESULT STDMETHODCALLTYPE PutEx(LONG, BSTR, VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInfoEx(VARIANT, LONG) override { return S_OK; }

  // ---- IADsContainer: a namespace holds the server's naming context.
  HRESULT STDMETHODCALLTYPE get_Count(LONG* n) override {
    if (!n) return E_POINTER;
    *n = path_.isNamespace ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** out) override;
  HRESULT STDMETHODCALLTYPE get_Filter(VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Filter(VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Hints(VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Hints(VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObject(BSTR, BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Create(BSTR, BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(BSTR, BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyHere(BSTR, BSTR, IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveHere(BSTR, BSTR, IDispatch**) override { return E_NOTIMPL; }

  // ---- IDirectorySearch
  HRESULT STDMETHODCALLTYPE SetSearchPreference(PADS_SEARCHPREF_INFO prefs, DWORD n) override {
    if (n && !prefs) return E_ADS_BAD_PARAMETER;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < n; ++i) {
      prefs[i].dwStatus = ADS_STATUS_S_OK;
      switch (prefs[i].dwSearchPref) {
        case ADS_SEARCHPREF_SEARCH_SCOPE:
          // Integer is unsigned, so this one comparison also refuses negative numbers.
          if (prefs[i].vValue.dwType != ADSTYPE_INTEGER || prefs[i].vValue.Integer > ADS_SCOPE_SUBTREE) {
            prefs[i].dwStatus = ADS_STATUS_INVALID_SEARCHPREFVALUE;
            hr = S_ADS_ERRORSOCCURRED;
          } else {
            scope_ = static_cast<int>(prefs[i].vValue.Integer);
          }
          break;
        case ADS_SEARCHPREF_SIZE_LIMIT:
          if (prefs[i].vValue.dwType == ADSTYPE_INTEGER) sizeLimit_ = static_cast<int>(prefs[i].vValue.Integer);
          break;
        case ADS_SEARCHPREF_TIME_LIMIT:
          if (prefs[i].vValue.dwType == ADSTYPE_INTEGER) timeLimit_ = static_cast<int>(prefs[i].vValue.Integer);
          break;
        case ADS_SEARCHPREF_PAGESIZE:
        case ADS_SEARCHPREF_CACHE_RESULTS:
        case ADS_SEARCHPREF_CHASE_REFERRALS:
          break;  // one synchronous search answers all rows here
        default:
          prefs[i].dwStatus = ADS_STATUS_INVALID_SEARCHPREF;
          hr = S_ADS_ERRORSOCCURRED;
      }
    }
    return hr;
  }

  // Runs the whole search at once and keeps all rows in a new SearchState that the caller owns
  // through the handle. No row is current yet; GetFirstRow or GetNextRow enters the first one. A
  // null or empty filter matches every entry.
  HRESULT STDMETHODCALLTYPE ExecuteSearch(LPWSTR filter, LPWSTR* names, DWORD count, PADS_SEARCH_HANDLE out) override {
    if (!out) return E_ADS_BAD_PARAMETER;
    *out = nullptr;
    std::string f = filter ? Utf16ToUtf8(filter) : "(objectClass=*)";
    if (f.empty()) f = "(objectClass=*)";
    AskedAttributes asked;
    if (!asked.Read(names, count)) return E_ADS_BAD_PARAMETER;
    auto state = std::make_unique<SearchState>();
    // Without a positive time limit the search may take 60 seconds.
    struct timeval limit = {timeLimit_ > 0 ? timeLimit_ : 60, 0};
    int rc;
    {
      std::lock_guard<std::mutex> g(conn_->Lock());
      // The size limit is capped by kMaxEntries: a preference of 500 is sent as 500, while 0 or
      // 20000 is sent as 10000. The lock is held until the server has answered, so other work on
      // this connection waits.
      rc = ldap_search_ext_s(conn_->Handle(), path_.dn.c_str(), scope_, f.c_str(), asked.List(),
                             0, nullptr, nullptr, &limit, sizeLimit_ > 0 && sizeLimit_ < kMaxEntries ? sizeLimit_ : kMaxEntries,
                             &state->result);
    }
    // A size limit still hands back the rows up to the limit.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      // SearchState has no destructor that frees its message, so it must be released by hand
      // before state goes away.
      if (state->result) ldap_msgfree(state->result);
      return FromLdap(rc);
    }
    *out = state.release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AbandonSearch(ADS_SEARCH_HANDLE) override { return S_OK; }
  // May be called again to rewind to the first row. The lock must be held across EnterRow, which
  // uses the LDAP handle as well.
  HRESULT STDMETHODCALLTYPE GetFirstRow(ADS_SEARCH_HANDLE h) override {
    auto* s = static_cast<SearchState*>(h);
    if (!s) return E_ADS_BAD_PARAMETER;
    std::lock_guard<std::mutex> g(conn_->Lock());
    s->row = s->result ? ldap_first_entry(conn_->Handle(), s->result) : nullptr;
    s->started = true;
    return EnterRow(s);
  }
  HRESULT STDMETHODCALLTYPE GetNextRow(ADS_SEARCH_HANDLE h) override {
    auto* s = static_cast<SearchState*>(h);
    if (!s) return E_ADS_BAD_PARAMETER;
    std::lock_guard<std::mutex> g(conn_->Lock());
    // The first call enters the first row if GetFirstRow was not used. Past the end row stays
    // null, so further calls keep returning S_ADS_NOMORE_ROWS instead of starting over.
    if (!s->started) {
      s->row = s->result ? ldap_first_entry(conn_->Handle(), s->result) : nullptr;
      s->started = true;
    } else if (s->row) {
      s->row = ldap_next_entry(conn_->Handle(), s->row);
    }
    return EnterRow(s);
  }
  HRESULT STDMETHODCALLTYPE GetPreviousRow(ADS_SEARCH_HANDLE) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNextColumnName(ADS_SEARCH_HANDLE h, LPWSTR* name) override {
    auto* s = static_cast<SearchState*>(h);
    if (!s || !name) return E_ADS_BAD_PARAMETER;
    *name = nullptr;
    // Moving to another row resets nextColumn, so the names start afresh there.
    // S_ADS_NOMORE_COLUMNS is also the answer when no row is current.
    if (!s->row || s->nextColumn >= s->columns.size()) return S_ADS_NOMORE_COLUMNS;
    *name = AllocADsStr(Utf8ToUtf16(s->columns[s->nextColumn++]).c_str());
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  // Copies one attribute of the current row into a block of its own, so the column stays usable
  // after the cursor moves or the search is closed. The column is zeroed first, which makes
  // FreeColumn harmless after a failure.
  HRESULT STDMETHODCALLTYPE GetColumn(ADS_SEARCH_HANDLE h, LPWSTR name, PADS_SEARCH_COLUMN column) override {
    auto* s = static_cast<SearchState*>(h);
    if (!s || !name || !column) return E_ADS_BAD_PARAMETER;
    std::memset(column, 0, sizeof(*column));
    if (!s->row) return E_ADS_COLUMN_NOT_SET;
    Attribute a;
    a.name = Utf16ToUtf8(name);
    {
      std::lock_guard<std::mutex> g(conn_->Lock());
      struct berval** vals = ldap_get_values_len(conn_->Handle(), s->row, a.name.c_str());
      for (int i = 0; vals && vals[i] && a.values.size() < kMaxValuesPerColumn; ++i)
        a.values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
      if (vals) ldap_value_free_len(vals);
    }
    if (a.values.empty()) return E_ADS_COLUMN_NOT_SET;
    // Called after the block above has released the lock; inside it, TypeOf would wait forever on
    // the same mutex.
    a.type = conn_->TypeOf(a.name);
    void* block = nullptr;
    if (!BuildBlock(&a, 1, false, &block)) return E_OUTOFMEMORY;
    // The block begins with one attribute record. Its fields are copied to the column, and the
    // block itself is remembered in hReserved for FreeColumn.
    auto* info = static_cast<ADS_ATTR_INFO*>(block);
    column->pszAttrName = info->pszAttrName;
    column->dwADsType = info->dwADsType;
    column->pADsValues = info->pADsValues;
    column->dwNumValues = info->dwNumValues;
    column->hReserved = block;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE FreeColumn(PADS_SEARCH_COLUMN column) override {
    if (!column) return E_ADS_BAD_PARAMETER;
    if (column->hReserved) FreeADsMem(column->hReserved);
    // Clearing the fields makes a second FreeColumn on the same column do nothing.
    std::memset(column, 0, sizeof(*column));
    return S_OK;
  }
  // Frees the rows and then the state; the handle must not be used again. Columns and names
  // fetched earlier have their own memory and stay valid.
  HRESULT STDMETHODCALLTYPE CloseSearchHandle(ADS_SEARCH_HANDLE h) override {
    auto* s = static_cast<SearchState*>(h);
    if (!s) return E_ADS_BAD_PARAMETER;
    if (s->result) ldap_msgfree(s->result);
    delete s;
    return S_OK;
  }

  // ---- IDirectoryObject
  HRESULT STDMETHODCALLTYPE GetObjectInformation(PADS_OBJECT_INFO*) override { return E_NOTIMPL; }
  // Reads the object's own entry and returns the attributes the server sent, which may be fewer
  // than were asked for. With none at all the call still succeeds, with a null array and a count
  // of 0.
  HRESULT STDMETHODCALLTYPE GetObjectAttributes(LPWSTR* names, DWORD count, PADS_ATTR_INFO* out,
                                                DWORD* returned) override {
    if (!out || !returned) return E_ADS_BAD_PARAMETER;
    *out = nullptr;
    *returned = 0;
    AskedAttributes asked;
    if (!asked.Read(names, count)) return E_ADS_BAD_PARAMETER;
    std::vector<Attribute> attrs;
    {
      std::lock_guard<std::mutex> g(conn_->Lock());
      LDAPMessage* res = nullptr;
      int rc = ldap_search_ext_s(conn_->Handle(), path_.dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                                 asked.List(), 0, nullptr, nullptr, nullptr, 1, &res);
      if (rc != LDAP_SUCCESS) {
        if (res) ldap_msgfree(res);
        return FromLdap(rc);
      }
      LDAPMessage* e = ldap_first_entry(conn_->Handle(), res);
      BerElement* ber = nullptr;
      // ldap_next_attribute continues from ber, not from the name, so each name can be freed at
      // the end of its pass.
      for (char* a = e ? ldap_first_attribute(conn_->Handle(), e, &ber) : nullptr; a;
           a = ldap_next_attribute(conn_->Handle(), e, ber)) {
        Attribute at;
        at.name = a;
        struct berval** vals = ldap_get_values_len(conn_->Handle(), e, a);
        for (int i = 0; vals && vals[i] && at.values.size() < kMaxValuesPerColumn; ++i)
          at.values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
        if (vals) ldap_value_free_len(vals);
        ldap_memfree(a);
        attrs.push_back(std::move(at));
      }
      // The 0 keeps ber_free from freeing the data buffer, which belongs to the message released
      // next.
      if (ber) ber_free(ber, 0);
      ldap_msgfree(res);
    }
    // Types are resolved after the lock is released, because TypeOf takes it again and may have to
    // load the schema.
    for (auto& a : attrs) a.type = conn_->TypeOf(a.name);
    if (attrs.empty()) return S_OK;
    void* block = nullptr;
    if (!BuildBlock(attrs.data(), attrs.size(), true, &block)) return E_OUTOFMEMORY;
    *out = static_cast<PADS_ATTR_INFO>(block);
    *returned = static_cast<DWORD>(attrs.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetObjectAttributes(PADS_ATTR_INFO, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateDSObject(LPWSTR, PADS_ATTR_INFO, DWORD, IDispatch**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DeleteDSObject(LPWSTR) override { return E_NOTIMPL; }

  std::shared_ptr<Connection> conn_;
  AdsPath path_;

 private:
  // Private, so an object cannot be put on the stack or deleted from outside; its life ends
  // through Release.
  virtual ~DirObject() = default;

  // Makes a BSTR that the caller owns. The length is passed along, so empty text gives an empty
  // BSTR and a null result can only mean that memory ran out.
  static HRESULT Text(const std::string& s, BSTR* out) {
    if (!out) return E_POINTER;
    std::u16string w = Utf8ToUtf16(s);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  // Converts one LDAP value for automation callers. Types without a case, 64-bit integers among
  // them, are returned as text.
  static HRESULT ToVariant(ADSTYPE type, const std::string& v, VARIANT* out) {
    VariantInit(out);
    switch (type) {
      case ADSTYPE_INTEGER:
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(std::strtoll(v.c_str(), nullptr, 10));
        return S_OK;
      case ADSTYPE_BOOLEAN:
        out->vt = VT_BOOL;
        out->boolVal = Lower(v) == "true" ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
      case ADSTYPE_OCTET_STRING:
      case ADSTYPE_NT_SECURITY_DESCRIPTOR: {
        // Bytes become a byte array of their exact length, which keeps embedded zeros that a
        // string conversion could lose.
        SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(v.size()));
        if (!a) return E_OUTOFMEMORY;
        void* data = nullptr;
        if (SUCCEEDED(SafeArrayAccessData(a, &data)) && data) {
          if (!v.empty()) std::memcpy(data, v.data(), v.size());
          SafeArrayUnaccessData(a);
        }
        out->vt = VT_ARRAY | VT_UI1;
        out->parray = a;
        return S_OK;
      }
      case ADSTYPE_UTC_TIME: {
        SYSTEMTIME st;
        double date = 0;
        // A time that cannot be parsed or expressed as a variant date leaves the switch and is
        // returned as its original text.
        if (BlockBuilder::ParseTime(v, st) && SystemTimeToVariantTime(&st, &date)) {
          out->vt = VT_DATE;
          out->date = date;
          return S_OK;
        }
        break;
      }
      default: break;
    }
    // vt is set only after the string exists, so a failed allocation leaves the variant empty and
    // fit for VariantClear.
    return Text(v, &out->bstrVal) == S_OK ? (out->vt = VT_BSTR, S_OK) : E_OUTOFMEMORY;
  }

  // One block: the attribute records, the value arrays, then names, texts
  // and bytes. `many` lays out an array of records (GetObjectAttributes);
  // otherwise one record.
  static bool BuildBlock(const Attribute* attrs, size_t n, bool, void** out) {
    // This pass must add up the very amounts that the second pass consumes. With 8-byte pointers,
    // an attribute "cn" with the single text "abc" takes 32 for the record, 24 for the value, 8
    // for the name and 8 for the text: 72 bytes.
    size_t size = Align8(n * sizeof(ADS_ATTR_INFO));
    for (size_t i = 0; i < n; ++i) {
      size += Align8(attrs[i].values.size() * sizeof(ADSVALUE));
      size += Align8((Utf8ToUtf16(attrs[i].name).size() + 1) * 2);
      for (const auto& v : attrs[i].values) size += BlockBuilder::ExtraSize(attrs[i].type, v);
    }
    BYTE* block = static_cast<BYTE*>(AllocADsMem(static_cast<DWORD>(size)));
    if (!block) return false;
    auto* infos = reinterpret_cast<ADS_ATTR_INFO*>(block);
    // From here cursor runs through the block: for each attribute first its value array, then its
    // name, then the data of its values. dwControlCode is not set and stays zero because
    // AllocADsMem clears the memory.
    BYTE* cursor = block + Align8(n * sizeof(ADS_ATTR_INFO));
    for (size_t i = 0; i < n; ++i) {
      ADS_ATTR_INFO& info = infos[i];
      info.dwADsType = attrs[i].type;
      info.dwNumValues = static_cast<DWORD>(attrs[i].values.size());
      info.pADsValues = reinterpret_cast<ADSVALUE*>(cursor);
      cursor += Align8(attrs[i].values.size() * sizeof(ADSVALUE));
      std::u16string w = Utf8ToUtf16(attrs[i].name);
      std::memcpy(cursor, w.c_str(), (w.size() + 1) * 2);
      info.pszAttrName = reinterpret_cast<LPWSTR>(cursor);
      cursor += Align8((w.size() + 1) * 2);
      // Fill takes cursor by reference and moves it, so the next attribute starts right behind the
      // last value's data.
      for (size_t k = 0; k < attrs[i].values.size(); ++k)
        BlockBuilder::Fill(attrs[i].type, attrs[i].values[k], info.pADsValues[k], cursor);
    }
    *out = block;
    return true;
  }

  // Collects the column names of the row just entered and restarts the name walk. The caller must
  // hold the connection lock. With no row the old names are dropped, so none from the previous row
  // can be handed out.
  HRESULT EnterRow(SearchState* s) {
    s->columns.clear();
    s->nextColumn = 0;
    if (!s->row) return S_ADS_NOMORE_ROWS;
    BerElement* ber = nullptr;
    for (char* a = ldap_first_attribute(conn_->Handle(), s->row, &ber); a;
         a = ldap_next_attribute(conn_->Handle(), s->row, ber)) {
      s->columns.emplace_back(a);
      ldap_memfree(a);
    }
    if (ber) ber_free(ber, 0);
    return S_OK;
  }

  // Starts at 1 for the creator, who must call Release after handing the object on.
  std::atomic<ULONG> refs_{1};
  int scope_ = LDAP_SCOPE_SUBTREE;
  // Zero means no preference was set; ExecuteSearch then uses kMaxEntries, and 60 seconds for the
  // time limit.
  int sizeLimit_ = 0;
  int timeLimit_ = 0;
};

// Enumerates the one object a namespace holds.
class NamespaceEnum : public ComObject<IEnumVARIANT, IID_IEnumVARIANT> {
 public:
  // Takes over the caller's reference without AddRef; the destructor releases it.
  explicit NamespaceEnum(IDispatch* only) : only_(only) {}
  // Delivers the object once until Reset. Next(2) on a fresh enumerator fills one variant, sets
  // fetched to 1 and returns S_FALSE; the call after that delivers none.
  HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* vars, ULONG* fetched) override {
    if (celt && !vars) return E_POINTER;
    ULONG got = 0;
    if (celt && !done_ && only_) {
      VariantInit(&vars[0]);
      vars[0].vt = VT_DISPATCH;
      vars[0].pdispVal = only_;
      // The variant gets a reference of its own, which the caller drops with VariantClear.
      only_->AddRef();
      done_ = true;
      got = 1;
    }
    if (fetched) *fetched = got;
    return got == celt ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG celt) override {
    if (celt) done_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    done_ = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

 private:
  virtual ~NamespaceEnum() {
    if (only_) only_->Release();
  }
  IDispatch* only_;
  bool done_ = false;
};

// Builds the single child of a namespace: the entry at the server's naming context, on the same
// connection. DefaultNamingContext may query the server, so this call can take time.
HRESULT STDMETHODCALLTYPE DirObject::get__NewEnum(IUnknown** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!path_.isNamespace) return E_NOTIMPL;
  // Copying the path keeps the server and the LDAP or GC choice for the child; only the namespace
  // flag and the dn are replaced.
  AdsPath child = path_;
  child.isNamespace = false;
  child.dn = conn_->DefaultNamingContext();
  // The first reference of obj passes to the enumerator, so it is not released here.
  auto* obj = new DirObject(conn_, child);
  *out = static_cast<IEnumVARIANT*>(new NamespaceEnum(static_cast<IADs*>(obj)));
  return S_OK;
}

// ---------------------------------------------------------------- system information
class SystemInfo : public ComObject<IADsADSystemInfo, IID_IDispatch, IID_IADsADSystemInfo> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_UserName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ComputerName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SiteName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DomainShortName(BSTR*) override { return E_NOTIMPL; }
  // Shares Forest with get_ForestDNSName, so the same environment variable overrides this name
  // too.
  HRESULT STDMETHODCALLTYPE get_DomainDNSName(BSTR* out) override { return Forest(out, "defaultNamingContext"); }
  // PAIRWELL_AD_FOREST when set; else the DNS form of the LDAP server's
  // root domain naming context (or its first naming context).
  HRESULT STDMETHODCALLTYPE get_ForestDNSName(BSTR* out) override { return Forest(out, "rootDomainNamingContext"); }
  HRESULT STDMETHODCALLTYPE get_PDCRoleOwner(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SchemaRoleOwner(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsNativeMode(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAnyDCName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDCSiteName(BSTR, BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RefreshSchemaCache() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetTrees(VARIANT*) override { return E_NOTIMPL; }

 private:
  virtual ~SystemInfo() = default;
  // Each call without the environment variable opens a new anonymous connection, which closes when
  // c goes out of scope. An empty name at the end is reported as E_FAIL instead of being returned
  // as an empty string.
  HRESULT Forest(BSTR* out, const char* attribute) {
    if (!out) return E_POINTER;
    *out = nullptr;
    std::string name;
    const char* env = std::getenv("PAIRWELL_AD_FOREST");
    if (env && *env) {
      name = env;
    } else {
      AdsPath root;
      root.rootDse = true;
      std::shared_ptr<Connection> c;
      HRESULT hr = Connection::Open(root, nullptr, nullptr, c);
      if (FAILED(hr)) return hr;
      std::vector<std::string> v;
      // The second read runs only if the first gave nothing, for servers that do not publish the
      // requested attribute. If it fails too, v is empty and name stays empty.
      if (FAILED(c->ReadAttribute("", attribute, v)) || v.empty()) c->ReadAttribute("", "namingContexts", v);
      if (!v.empty()) name = DnsNameOfDN(v[0]);
    }
    if (name.empty()) return E_FAIL;
    std::u16string w = Utf8ToUtf16(name);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
};

// Creates SystemInfo objects for CoCreateInstance-style callers. Its one instance is static, so
// the reference counts are fixed numbers and QueryInterface has no need to call AddRef.
class SystemInfoFactory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // static lifetime
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    auto* info = new SystemInfo;
    // QueryInterface adds the caller's reference and Release drops the one from creation. If the
    // interface is not supported, that Release destroys the object.
    HRESULT hr = info->QueryInterface(riid, ppv);
    info->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// The system-information class is known to every process that uses this
// layer, as its registration would make it on the original system.
struct RegisterSystemInfo {
  // Runs during static initialization, before main when linked into the program. The factory is a
  // static local so that it outlives this constructor, and the cookie is dropped because the class
  // is never revoked.
  RegisterSystemInfo() {
    static SystemInfoFactory factory;
    DWORD cookie = 0;
    CoRegisterClassObject(CLSID_ADSystemInfo, &factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  }
} gRegisterSystemInfo;

}  // namespace

// ---------------------------------------------------------------- functions
HRESULT ADsOpenObject(LPCWSTR pathName, LPCWSTR user, LPCWSTR password, DWORD, REFIID riid, void** ppObject) {
  if (!ppObject) return E_POINTER;
  *ppObject = nullptr;
  if (!pathName) return E_ADS_BAD_PATHNAME;
  AdsPath path;
  if (!ParseAdsPath(pathName, path)) return E_ADS_BAD_PATHNAME;
  std::shared_ptr<Connection> conn;
  HRESULT hr = Connection::Open(path, user, password, conn);
  if (FAILED(hr)) return hr;
  // A namespace and the root entry name no entry by dn, so there is nothing to look up. For other
  // paths the check makes a wrong dn fail here rather than at the first read.
  if (!path.isNamespace && !path.rootDse) {
    hr = conn->Exists(path.dn);
    if (FAILED(hr)) return hr;
  }
  auto* obj = new DirObject(conn, path);
  hr = static_cast<IADs*>(obj)->QueryInterface(riid, ppObject);
  // Drops the creation reference, leaving the caller with the one from QueryInterface, or deleting
  // the object if riid was refused.
  static_cast<IADs*>(obj)->Release();
  return hr;
}

HRESULT ADsGetObject(LPCWSTR pathName, REFIID riid, void** ppObject) {
  return ADsOpenObject(pathName, nullptr, nullptr, ADS_SECURE_AUTHENTICATION, riid, ppObject);
}

// Needs a namespace object when the container comes from this layer; for other objects
// get__NewEnum returns E_NOTIMPL, which is passed on. The caller ends with one reference, to be
// given back through ADsFreeEnumerator.
HRESULT ADsBuildEnumerator(IADsContainer* container, IEnumVARIANT** out) {
  if (!container || !out) return E_ADS_BAD_PARAMETER;
  *out = nullptr;
  IUnknown* unk = nullptr;
  HRESULT hr = container->get__NewEnum(&unk);
  if (FAILED(hr)) return hr;
  if (!unk) return E_FAIL;
  hr = unk->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(out));
  unk->Release();
  return hr;
}

HRESULT ADsFreeEnumerator(IEnumVARIANT* e) {
  if (!e) return E_ADS_BAD_PARAMETER;
  e->Release();
  return S_OK;
}

HRESULT ADsEnumerateNext(IEnumVARIANT* e, ULONG n, VARIANT* vars, ULONG* fetched) {
  if (!e) return E_ADS_BAD_PARAMETER;
  return e->Next(n, vars, fetched);
}

// Memory comes zeroed, which BuildBlock relies on for fields it does not set. A request for 0
// bytes still allocates one, so null means only that memory ran out.
LPVOID AllocADsMem(DWORD cb) { return std::calloc(1, cb ? cb : 1); }

// Each block is a single allocation, so one call frees an attribute array with all its names and
// values. Null is accepted.
BOOL FreeADsMem(LPVOID p) {
  std::free(p);
  return TRUE;
}

LPWSTR AllocADsStr(LPCWSTR s) {
  if (!s) return nullptr;
  size_t n = std::char_traits<char16_t>::length(s);
  // Room for the terminator is included: "abc" takes (3+1)*2 = 8 bytes.
  auto* out = static_cast<LPWSTR>(AllocADsMem(static_cast<DWORD>((n + 1) * 2)));
  if (out) std::memcpy(out, s, (n + 1) * 2);
  return out;
}

// Strings and blocks come from the same heap, so either free function works for both.
BOOL FreeADsStr(LPWSTR s) { return FreeADsMem(s); }
