// Directory searches through the directory service interfaces.
#include "VmADQuery.h"

#include <cstdint>
#include <ctime>

#include "VmExceptionCommon.h"
#include "VmExceptionText.h"
#include "VmSPropValue.h"
#include "oleauto.h"

namespace AD {

namespace {

// A failed directory call inside a search; turned into the search's text
// exception at its end.
struct DirectoryError {
  HRESULT hr;
};

std::string ErrorDescription(HRESULT hr) {
  switch (hr) {
    case E_ADS_BAD_PATHNAME: return "An invalid directory pathname was passed";
    case E_ADS_INVALID_FILTER: return "The search filter is invalid";
    case E_ADS_BAD_PARAMETER: return "One or more input parameters are invalid";
    case E_ADS_PROPERTY_NOT_FOUND: return "The directory property cannot be found in the cache";
    case E_ADS_COLUMN_NOT_SET: return "The specified column in the directory was not set";
    case HRESULT_DS_NO_SUCH_OBJECT: return "There is no such object on the server";
    case HRESULT_DS_SERVER_DOWN: return "The server is not operational";
    case HRESULT_DS_INVALID_CREDENTIALS: return "The user name or password is incorrect";
    case HRESULT_DS_INSUFF_ACCESS_RIGHTS: return "Insufficient access rights to perform the operation";
    case HRESULT_DS_TIMELIMIT_EXCEEDED: return "The time limit for this request was exceeded";
    case HRESULT_DS_SIZELIMIT_EXCEEDED: return "The size limit for this request was exceeded";
    case HRESULT_DS_OPERATIONS_ERROR: return "An operations error occurred";
    case E_OUTOFMEMORY: return "Not enough memory";
    default: return "Directory call failed";
  }
}

// The code is printed as unsigned because an HRESULT is signed: E_OUTOFMEMORY gives 'Not enough
// memory - Error 0x8007000E'.
Error::VmExceptionText ToTextException(const DirectoryError& e, int line) {
  return Error::VmExceptionText(FormatStr("%s - %s", ErrorDescription(e.hr).c_str(),
                                          FormatStr("Error 0x%08X", static_cast<unsigned>(e.hr)).c_str()),
                                "VmADQuery", line);
}

void Info(Error::IVmLogFile* log, const char* text) {
  if (log) log->LogInfo(std::string(text));
}

void Info(Error::IVmLogFile* log, const std::string& text) {
  if (log) log->LogInfo(text);
}

std::string Narrow(LPCWSTR text) { return VmWideToNarrow(text); }

// A SYSTEMTIME of the directory is a UTC clock reading.
int64_t UtcToSeconds(const SYSTEMTIME& st) {
  // A tm counts years from 1900 and months from 0, so March 2024 becomes tm_year 124 and tm_mon 2.
  struct tm t {};
  t.tm_year = st.wYear - 1900;
  t.tm_mon = st.wMonth - 1;
  t.tm_mday = st.wDay;
  t.tm_hour = st.wHour;
  t.tm_min = st.wMinute;
  t.tm_sec = st.wSecond;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<int64_t>(timegm(&t));
}

// Releases an interface pointer on every way out.
template <class T>
struct Held {
  // Owns one reference, written through the address of p by the opening call. A copy of the holder
  // would release that reference twice, so pass it by reference.
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
};

struct HeldEnumerator {
  IEnumVARIANT* p = nullptr;
  // Frees the enumerator once, logging a failure with the given ending.
  void Free(Error::IVmLogFile* log, const char* failure) {
    if (!p) return;
    Info(log, "Attempting to frees an enumerator...");
    if (FAILED(ADsFreeEnumerator(p))) Info(log, failure);
    // Cleared even after a failed free, so that neither a second Free nor the destructor tries
    // again.
    p = nullptr;
  }
  ~HeldEnumerator() {
    if (p) ADsFreeEnumerator(p);
  }
};

// Closes the search handle on every way out.
struct HeldSearch {
  // Borrowed and not released here; it must outlive this holder, which needs it to close the
  // handle.
  IDirectorySearch* search;
  ADS_SEARCH_HANDLE handle = nullptr;
  void Close(Error::IVmLogFile* log) {
    if (!handle) return;
    Info(log, "Attempting to close handle to search result...");
    if (FAILED(search->CloseSearchHandle(handle))) Info(log, "...failure.");
    handle = nullptr;
  }
  ~HeldSearch() {
    if (handle) search->CloseSearchHandle(handle);
  }
};

// Success codes other than S_OK pass, S_ADS_NOMORE_ROWS among them. DirectoryError is private to
// this source file, so a caller must stand inside a try block that turns it into a text exception.
void Check(HRESULT hr, Error::IVmLogFile* log) {
  if (FAILED(hr)) {
    Info(log, "...failure.");
    throw DirectoryError{hr};
  }
}

// Sets the search scope, which must precede ExecuteSearch to take effect, then runs the search.
// The handle goes straight into held, so it is closed even if a later step throws.
ADS_SEARCH_HANDLE StartSearch(HeldSearch& held, LPWSTR* names, DWORD count, LPCWSTR filter, ADS_SCOPEENUM scope,
                              Error::IVmLogFile* log) {
  Info(log, "Attempting to set search preferences...");
  ADS_SEARCHPREF_INFO pref{};
  pref.dwSearchPref = ADS_SEARCHPREF_SEARCH_SCOPE;
  pref.vValue.dwType = ADSTYPE_INTEGER;
  pref.vValue.Integer = static_cast<ADS_INTEGER>(scope);
  Check(held.search->SetSearchPreference(&pref, 1), log);
  Info(log, "Attempting to execute search...");
  std::u16string f(filter);
  Check(held.search->ExecuteSearch(f.data(), names, count, &held.handle), log);
  return held.handle;
}

// Converts every column of the current row.
void ReadColumns(IDirectorySearch* search, ADS_SEARCH_HANDLE handle, VmADQueryResultset& set) {
  LPWSTR name = nullptr;
  // Each pass receives a newly allocated name, which has to go back through FreeADsMem whether or
  // not its column could be read.
  for (;;) {
    HRESULT hr = search->GetNextColumnName(handle, &name);
    if (hr == S_ADS_NOMORE_COLUMNS || FAILED(hr)) {
      if (name) FreeADsMem(name);
      break;
    }
    ADS_SEARCH_COLUMN column{};
    if (SUCCEEDED(search->GetColumn(handle, name, &column))) {
      VmADQuery::AddAttribute(set, column.pszAttrName ? column.pszAttrName : name, column.dwADsType,
                              column.pADsValues, column.dwNumValues);
      // The values belong to the column, so it is freed only after AddAttribute has converted
      // them.
      search->FreeColumn(&column);
    }
    FreeADsMem(name);
    name = nullptr;
  }
}

// Runs a search and converts its rows, at most limit of them; the row after
// the last one wanted is never asked for.
std::vector<CRefCountPtr<VmADQueryResultset>> ReadRows(LPWSTR* names, DWORD count, LPCWSTR filter,
                                                       IDirectorySearch* search, ADS_SCOPEENUM scope,
                                                       Error::IVmLogFile* log, size_t limit) {
  std::vector<CRefCountPtr<VmADQueryResultset>> rows;
  try {
    HeldSearch held{search};
    StartSearch(held, names, count, filter, scope, log);
    Info(log, "Attempting to get the first row of search result...");
    HRESULT hr = search->GetFirstRow(held.handle);
    // A search without matches returns S_ADS_NOMORE_ROWS, a success code, so it passes the check,
    // skips the loop and yields no rows.
    Check(hr, log);
    while (hr != S_ADS_NOMORE_ROWS && SUCCEEDED(hr) && rows.size() < limit) {
      rows.emplace_back(new VmADQueryResultset);
      ReadColumns(search, held.handle, *rows.back());
      // With limit 1 the first row makes the size 1, this test fails and GetNextRow is not called;
      // the loop condition then ends the loop on the size.
      if (rows.size() < limit) hr = search->GetNextRow(held.handle);
    }
    held.Close(log);
  } catch (const DirectoryError& e) {
    throw ToTextException(e, __LINE__);
  }
  return rows;
}

}  // namespace

// Converts a directory value list into one of four value types and stores it under the attribute's
// narrow name. Types not listed leave the set unchanged, while a listed type with no values is
// stored as an empty value.
void VmADQuery::AddAttribute(VmADQueryResultset& set, LPCWSTR name, ADSTYPE type, const ADSVALUE* values,
                             DWORD count) {
  if (!name) return;
  if (!values) count = 0;
  CRefCountPtr<VmADValue> value;
  switch (type) {
    case ADSTYPE_DN_STRING:
    case ADSTYPE_CASE_EXACT_STRING:
    case ADSTYPE_CASE_IGNORE_STRING:
    case ADSTYPE_PRINTABLE_STRING:
    case ADSTYPE_NUMERIC_STRING:
    case ADSTYPE_PATH:
    case ADSTYPE_TYPEDNAME:
    case ADSTYPE_FAXNUMBER: {
      // The typed pointer is for filling; value takes ownership at once, so the object is freed if
      // adding an element throws.
      auto* v = new VmADValueString;
      value = v;
      // The string members share one place in the value record.
      for (DWORD i = 0; i < count; ++i) v->m_values.emplace_back(values[i].CaseIgnoreString ? values[i].CaseIgnoreString : u"");
      break;
    }
    case ADSTYPE_BOOLEAN:
    case ADSTYPE_INTEGER: {
      auto* v = new VmADValueInteger;
      value = v;
      for (DWORD i = 0; i < count; ++i)
        v->m_values.push_back(static_cast<int32_t>(type == ADSTYPE_BOOLEAN ? values[i].Boolean : values[i].Integer));
      break;
    }
    case ADSTYPE_OCTET_STRING: {
      auto* v = new VmADValueBinary;
      value = v;
      for (DWORD i = 0; i < count; ++i) {
        const ADS_OCTET_STRING& o = values[i].OctetString;
        // Empty octet strings are left out, so m_values can hold fewer entries than count.
        if (o.dwLength && o.lpValue) v->m_values.emplace_back(new VmByteArray(o.lpValue, o.dwLength));
      }
      break;
    }
    case ADSTYPE_UTC_TIME: {
      auto* v = new VmADValueTime;
      value = v;
      for (DWORD i = 0; i < count; ++i) v->m_values.push_back(UtcToSeconds(values[i].UTCTime));
      break;
    }
    default:
      return;
  }
  set.Set(Narrow(name), value);
}

std::u16string VmADQuery::NormaliseDN(std::u16string dn) {
  for (const std::u16string prefix : {u"GC://", u"LDAP://"}) {
    for (size_t at; (at = dn.find(prefix)) != std::u16string::npos;) dn.erase(at, prefix.size());
  }
  // An unescaped slash would be read as a path separator. A name that already holds an escaped
  // slash is taken as escaped throughout and left alone, since another pass would double the
  // backslashes.
  if (dn.find(u"\\/") == std::u16string::npos) {
    std::u16string out;
    for (char16_t c : dn) {
      if (c == u'/') out += u'\\';
      out += c;
    }
    dn = out;
  }
  return dn;
}

// For a value placed inside a filter, not for a whole filter, whose own brackets would be escaped
// too. Working character by character keeps the added backslashes from being escaped again:
// 'a*(b)' becomes 'a\2a\28b\29'.
std::u16string VmADQuery::EscapeFilterValue(const std::u16string& value) {
  std::u16string out;
  for (char16_t c : value) {
    switch (c) {
      case u'*': out += u"\\2a"; break;
      case u'(': out += u"\\28"; break;
      case u')': out += u"\\29"; break;
      case u'\\': out += u"\\5c"; break;
      case u'\0': out += u"\\00"; break;
      default: out += c;
    }
  }
  return out;
}

// Binds to the global catalog or the default LDAP server, takes the first object below it as the
// search root and returns the first matching row, or an empty set.
CRefCountPtr<VmADQueryResultset> VmADQuery::SearchAll(LPWSTR* names, DWORD count, LPCWSTR filter,
                                                      ADS_SCOPEENUM scope, bool useGlobalCatalog,
                                                      Error::IVmLogFile* log) {
  static const char* kMethod = "AD::VmADQuery::SearchAll";
  // Ends up true only if the global catalog was used; falling back to LDAP, or asking for LDAP at
  // once, clears it below.
  m_globalCatalog = true;
  Held<IADsContainer> container;
  HRESULT hr = E_FAIL;
  if (useGlobalCatalog) {
    Info(log, "Search in GlobalCatalog. Attempting to bind to an ADSI object...");
    hr = ADsOpenObject(u"GC:", nullptr, nullptr, ADS_SECURE_AUTHENTICATION, IID_IADsContainer,
                       reinterpret_cast<void**>(&container.p));
    if (FAILED(hr)) Info(log, "...failure.");
  }
  // The pointer decides and not hr: it is null when the catalog was not asked for and when binding
  // to it failed.
  if (!container.p) {
    m_globalCatalog = false;
    Info(log, "Search in LDAP server. Attempting to bind to an ADSI object...");
    hr = ADsOpenObject(u"LDAP:", nullptr, nullptr, ADS_SECURE_AUTHENTICATION, IID_IADsContainer,
                       reinterpret_cast<void**>(&container.p));
    if (FAILED(hr)) Info(log, "...failure.");
    if (!container.p)
      throw Error::VmExceptionCommon(hr, "Failed to contact default LDAP server.", "VmADQuery", kMethod, __LINE__);
  }
  Info(log, "Attempting to create enumerator for ADSI object...");
  HeldEnumerator enumerator;
  hr = ADsBuildEnumerator(container.p, &enumerator.p);
  if (FAILED(hr)) Info(log, "...failure.");
  if (!enumerator.p)
    throw Error::VmExceptionCommon(hr, "Failed to create enumerator.", "VmADQuery", kMethod, __LINE__);

  VARIANT element;
  VariantInit(&element);
  ULONG fetched = 0;
  hr = ADsEnumerateNext(enumerator.p, 1, &element, &fetched);
  std::string filterText = Narrow(filter);
  if (FAILED(hr)) {
    enumerator.Free(log, "...failure.");
    throw Error::VmExceptionCommon(
        hr, FormatStr("Failed to fetch elements from AD query resultset. AD query: '%s'", filterText.c_str()),
        "VmADQuery", kMethod, __LINE__);
  }
  // Enumerating past the end is no failure, so the count and the type are tested as well; an empty
  // container ends in the exception at the bottom.
  if (fetched == 1 && element.vt == VT_DISPATCH) {
    Held<IDirectorySearch> search;
    if (element.pdispVal)
      element.pdispVal->QueryInterface(IID_IDirectorySearch, reinterpret_cast<void**>(&search.p));
    // QueryInterface has taken its own reference, so the element can be let go before the search
    // runs.
    VariantClear(&element);
    enumerator.Free(log, "...failed.");
    if (!search.p) throw Error::VmExceptionText("Failed to obtain directory search interface.", "", 0);
    return SearchFirstRow(names, count, filter, search.p, scope, log);
  }
  VariantClear(&element);
  enumerator.Free(log, "...failure.");
  throw Error::VmExceptionText(
      FormatStr("Failed to get elements from AD query resultset. AD query: '%s'", filterText.c_str()), "VmADQuery",
      __LINE__);
}

// Never yields a null pointer: missing arguments and an empty result both give an empty set.
CRefCountPtr<VmADQueryResultset> VmADQuery::SearchFirstRow(LPWSTR* names, DWORD count, LPCWSTR filter,
                                                           IDirectorySearch* search, ADS_SCOPEENUM scope,
                                                           Error::IVmLogFile* log) {
  if (!search || !filter) return CRefCountPtr<VmADQueryResultset>(new VmADQueryResultset);
  std::vector<CRefCountPtr<VmADQueryResultset>> rows = ReadRows(names, count, filter, search, scope, log, 1);
  return rows.empty() ? CRefCountPtr<VmADQueryResultset>(new VmADQueryResultset) : rows[0];
}

// Missing arguments give an empty list, the same as a search without matches.
std::vector<CRefCountPtr<VmADQueryResultset>> VmADQuery::Search(LPWSTR* names, DWORD count, LPCWSTR filter,
                                                                IDirectorySearch* search, ADS_SCOPEENUM scope,
                                                                Error::IVmLogFile* log) {
  if (!search || !filter) return {};
  return ReadRows(names, count, filter, search, scope, log, SIZE_MAX);
}

// Reads the named attributes of one object directly, without a search or filter, trying the global
// catalog first if asked.
CRefCountPtr<VmADQueryResultset> VmADQuery::SearchDistingushedName(std::u16string dn, LPWSTR* names, DWORD count,
                                                                   bool useGlobalCatalog, Error::IVmLogFile* log) {
  static const char* kMethod = "AD::VmADQuery::SearchDistingushedName";
  m_globalCatalog = true;
  CRefCountPtr<VmADQueryResultset> set(new VmADQueryResultset);
  // Has to come before the prefixes are added, because it would strip those as well.
  dn = NormaliseDN(std::move(dn));
  std::string dnText = Narrow(dn.c_str());
  Held<IDirectoryObject> object;
  HRESULT hr = E_FAIL;
  if (useGlobalCatalog) {
    Info(log, FormatStr("Search in GlobalCatalog. Trying to open object '%s'...", dnText.c_str()));
    hr = ADsGetObject((u"GC://" + dn).c_str(), IID_IDirectoryObject, reinterpret_cast<void**>(&object.p));
    if (FAILED(hr)) Info(log, "...failure.");
  }
  if (!object.p) {
    m_globalCatalog = false;
    Info(log, FormatStr("Search in LDAP server. Trying to open object '%s'...", dnText.c_str()));
    hr = ADsGetObject((u"LDAP://" + dn).c_str(), IID_IDirectoryObject, reinterpret_cast<void**>(&object.p));
    if (FAILED(hr)) Info(log, "...failure.");
    if (!object.p) throw Error::VmExceptionCommon(hr, "Failed open the object.", "VmADQuery", kMethod, __LINE__);
  }
  PADS_ATTR_INFO attrs = nullptr;
  DWORD returned = 0;
  try {
    Info(log, "Attempting to get object attributes...");
    hr = object.p->GetObjectAttributes(names, count, &attrs, &returned);
    Check(hr, log);
  } catch (const DirectoryError& e) {
    throw ToTextException(e, __LINE__);
  }
  if (!attrs) throw Error::VmExceptionCommon(hr, "Failed to obtain object attributes.", "VmADQuery", kMethod, __LINE__);
  for (DWORD i = 0; i < returned; ++i)
    AddAttribute(*set, attrs[i].pszAttrName, attrs[i].dwADsType, attrs[i].pADsValues, attrs[i].dwNumValues);
  // The array and what it points to come as one allocation, so a single free suffices, and only
  // after the attributes are converted.
  FreeADsMem(attrs);
  return set;
}

}  // namespace AD
