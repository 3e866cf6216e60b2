/*
 * Reads and writes single properties of MAPI objects and converts between automation dates, UTC
 * file times, day numbers and hex text. Readers and writers force the tag to their own type, then
 * go through one shared helper for fetching or setting; readers copy the value out and free the
 * MAPI buffer before returning. Named properties are first mapped to a tag, where 0 stands for a
 * failed mapping. The day and minute helpers share one rounding rule, so that a DATE split into
 * day and minute can be put together again.
 */
#include "MapiProps.h"

#include "winsys.h"

#include <cmath>
#include <cstring>

namespace Platform::Outlook {

namespace {
// Reads one property; the caller frees the value.
LPSPropValue GetOne(IMAPIProp* obj, ULONG tag) {
  if (!obj || !tag) return nullptr;
  SizedSPropTagArray(1, tags) = {1, {tag}};
  ULONG count = 0;
  LPSPropValue vals = nullptr;
  HRESULT hr = obj->GetProps((LPSPropTagArray)&tags, MAPI_UNICODE, &count, &vals);
  if (FAILED(hr) || !vals) return nullptr;
  // GetProps can succeed as a whole and still report a missing property as a PT_ERROR entry, so
  // the returned type is checked as well as the HRESULT.
  if (count != 1 || PROP_TYPE(vals[0].ulPropTag) == PT_ERROR) {
    MAPIFreeBuffer(vals);
    return nullptr;
  }
  return vals;
}
HRESULT SetOne(IMAPIProp* obj, SPropValue& v) {
  // Tests the id and not the whole tag, because the writers have already put a type in: a failed
  // mapping of 0 arrives as 0x00000003 from WriteLong.
  if (!obj || !PROP_ID(v.ulPropTag)) return E_INVALIDARG;
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = obj->SetProps(1, &v, &problems);
  if (problems) {
    // SetProps may succeed while refusing the property, so the first problem's code becomes the
    // result.
    if (SUCCEEDED(hr) && problems->cProblem) hr = problems->aProblem[0].scode;
    MAPIFreeBuffer(problems);
  }
  return hr;
}
ULONG MapName(IMAPIProp* obj, MAPINAMEID& name, ULONG type) {
  if (!obj) return 0;
  LPMAPINAMEID names[1] = {&name};
  LPSPropTagArray tags = nullptr;
  HRESULT hr = obj->GetIDsFromNames(1, names, MAPI_CREATE, &tags);
  ULONG tag = 0;
  // The mapping yields an id without a usable type; the caller's type is put in here.
  if (SUCCEEDED(hr) && tags && tags->cValues == 1 && PROP_TYPE(tags->aulPropTag[0]) != PT_ERROR)
    tag = CHANGE_PROP_TYPE(tags->aulPropTag[0], type);
  if (tags) MAPIFreeBuffer(tags);
  return tag;
}
}  // namespace

ULONG NamedTag(IMAPIProp* obj, const GUID& set, LONG id, ULONG type) {
  // The name structure takes a non-const GUID pointer, so it gets a local copy that lives until
  // MapName returns.
  GUID g = set;
  MAPINAMEID name{};
  name.lpguid = &g;
  name.ulKind = MNID_ID;
  name.Kind.lID = id;
  return MapName(obj, name, type);
}

ULONG NamedStringTag(IMAPIProp* obj, const GUID& set, const std::u16string& text, ULONG type) {
  GUID g = set;
  std::u16string copy = text;
  MAPINAMEID name{};
  name.lpguid = &g;
  name.ulKind = MNID_STRING;
  name.Kind.lpwstrName = (LPWSTR)copy.c_str();
  return MapName(obj, name, type);
}

std::optional<LONG> ReadLong(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = GetOne(obj, CHANGE_PROP_TYPE(tag, PT_LONG));
  if (!v) return std::nullopt;
  LONG r = v->Value.l;
  MAPIFreeBuffer(v);
  return r;
}
std::optional<bool> ReadBool(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = GetOne(obj, CHANGE_PROP_TYPE(tag, PT_BOOLEAN));
  if (!v) return std::nullopt;
  bool r = v->Value.b != 0;
  MAPIFreeBuffer(v);
  return r;
}
std::optional<std::u16string> ReadText(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = GetOne(obj, CHANGE_PROP_TYPE(tag, PT_UNICODE));
  if (!v) return std::nullopt;
  // A null string pointer gives empty text, which callers can tell from a missing property.
  std::u16string r = v->Value.lpszW ? std::u16string((const char16_t*)v->Value.lpszW) : std::u16string();
  MAPIFreeBuffer(v);
  return r;
}
std::optional<FILETIME> ReadTime(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = GetOne(obj, CHANGE_PROP_TYPE(tag, PT_SYSTIME));
  if (!v) return std::nullopt;
  FILETIME r = v->Value.ft;
  MAPIFreeBuffer(v);
  return r;
}
std::optional<std::string> ReadBinary(IMAPIProp* obj, ULONG tag) {
  LPSPropValue v = GetOne(obj, CHANGE_PROP_TYPE(tag, PT_BINARY));
  if (!v) return std::nullopt;
  // Built from pointer and length, so zero bytes inside the value survive.
  std::string r((const char*)v->Value.bin.lpb, v->Value.bin.cb);
  MAPIFreeBuffer(v);
  return r;
}

HRESULT WriteLong(IMAPIProp* obj, ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_LONG);
  v.Value.l = value;
  return SetOne(obj, v);
}
HRESULT WriteBool(IMAPIProp* obj, ULONG tag, bool value) {
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_BOOLEAN);
  v.Value.b = value ? 1 : 0;
  return SetOne(obj, v);
}
HRESULT WriteText(IMAPIProp* obj, ULONG tag, const std::u16string& value) {
  std::u16string copy = value;
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_UNICODE);
  v.Value.lpszW = (LPWSTR)copy.c_str();
  return SetOne(obj, v);
}
HRESULT WriteTime(IMAPIProp* obj, ULONG tag, const FILETIME& value) {
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_SYSTIME);
  v.Value.ft = value;
  return SetOne(obj, v);
}
HRESULT WriteBinary(IMAPIProp* obj, ULONG tag, const std::string& value) {
  std::string copy = value;
  SPropValue v{};
  v.ulPropTag = CHANGE_PROP_TYPE(tag, PT_BINARY);
  v.Value.bin.cb = ULONG(copy.size());
  v.Value.bin.lpb = (LPBYTE)copy.data();
  return SetOne(obj, v);
}
HRESULT DeleteProp(IMAPIProp* obj, ULONG tag) {
  if (!obj || !tag) return E_INVALIDARG;
  SizedSPropTagArray(1, tags) = {1, {tag}};
  LPSPropProblemArray problems = nullptr;
  HRESULT hr = obj->DeleteProps((LPSPropTagArray)&tags, &problems);
  if (problems) MAPIFreeBuffer(problems);
  return hr;
}

bool LocalDateToUtc(DATE local, FILETIME& utc) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(local, &st)) return false;
  FILETIME lf{};
  if (!SystemTimeToFileTime(&st, &lf)) return false;
  return LocalFileTimeToFileTime(&lf, &utc) != 0;
}

DATE UtcToLocalDate(const FILETIME& utc) {
  FILETIME lf{};
  SYSTEMTIME st{};
  DATE d = kNoDate;
  if (FileTimeToLocalFileTime(&utc, &lf) && FileTimeToSystemTime(&lf, &st)) {
    // Milliseconds are dropped, not rounded.
    st.wMilliseconds = 0;
    if (!SystemTimeToVariantTime(&st, &d)) d = kNoDate;
  }
  return d;
}

// The small addition keeps a date a hair below midnight, left so by floating-point arithmetic, on
// the day it means: 44999.9999999999 gives 45000.
LONG DayOf(DATE d) { return LONG(std::floor(d + 1e-9)); }
LONG MinuteOf(DATE d) {
  // Uses the same floor as DayOf, so the fraction can come out slightly negative and then rounds
  // to minute 0.
  double frac = d - std::floor(d + 1e-9);
  LONG m = LONG(std::lround(frac * 1440.0));
  // 23:59:40 rounds to minute 1440, which belongs to the next day; it is held at 1439 because
  // DayOf still gives the old day.
  return m >= 1440 ? 1439 : m;
}
// Minutes past 1440 carry over: day 45000 with minute 1470 is 00:30 on day 45001.
DATE MakeDate(LONG day, LONG minute) { return double(day) + double(minute) / 1440.0; }

void DayParts(LONG day, int& year, int& month, int& dayOfMonth, int& weekday) {
  SYSTEMTIME st{};
  VariantTimeToSystemTime(double(day), &st);
  year = st.wYear;
  month = st.wMonth;
  dayOfMonth = st.wDay;
  // Adding 7 keeps the remainder of a negative day from going below zero. Day 2, 1900-01-01, gives
  // 15 % 7 = 1, a Monday.
  weekday = int(((day % 7) + 7 + 6) % 7);  // 1899-12-30 was a Saturday
}

LONG DayNumber(int year, int month, int dayOfMonth) {
  SYSTEMTIME st{};
  st.wYear = WORD(year);
  st.wMonth = WORD(month);
  st.wDay = WORD(dayOfMonth);
  DATE d = 0;
  SystemTimeToVariantTime(&st, &d);
  return DayOf(d);
}

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 30;
  // 2000 is a leap year, 1900 is not.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string HexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

bool BytesOfHex(const std::u16string& hex, std::string& bytes) {
  // Refused here, bytes keeps its old content; a bad digit further on leaves it partly filled, so
  // use it only after true. Empty text gives true and no bytes.
  if (hex.size() % 2 || hex.size() > 4096) return false;
  bytes.clear();
  auto nib = [](char16_t c) -> int {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = nib(hex[i]), b = nib(hex[i + 1]);
    if (a < 0 || b < 0) return false;
    // "7F" gives 7 * 16 + 15 = 127.
    bytes.push_back(char(a * 16 + b));
  }
  return true;
}

}  // namespace Platform::Outlook
