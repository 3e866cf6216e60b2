/*
 * Converts MAPI property values between SPropValue and the internal Value, stores bags of them as
 * bytes, and evaluates restrictions on them. FromSPropValue turns a caller's value into a Value
 * with text as UTF-16, and ToSPropValue builds the reply in memory owned by a parent block; the
 * Copy functions chain the two to make deep copies. The stored form is written by SerializeTo and
 * read back through a Reader, whose ok flag latches the first failure so that a whole decode can
 * be judged at its end. A summary is a shortened stored form preceded by the ids of the values
 * left out of it. A restriction must first pass CompileRestriction, which checks the caller's tree
 * and copies it into RNodes; Match then relies on that shape when it tests a row.
 */
#include "Internal.h"

#include "mapix.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace pwmapi {

// The pointer must be non-null and the text zero-terminated, as the loop has no other bound.
// Counts 16-bit units without the terminator.
size_t WcsLen(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Compares every field without looking at the type. This works because a Value's unused fields
// keep their defaults, so two equal values also agree in the fields their type does not use.
bool Value::operator==(const Value& o) const {
  return type == o.type && i == o.i && d == o.d && s == o.s && b == o.b && mi == o.mi && md == o.md && ms == o.ms &&
         mb == o.mb;
}

// Both 8-bit text types fold into their UTF-16 counterparts, so code that works on stored values
// needs only the Unicode cases. ServedTag does the reverse when a non-Unicode reply is built.
ULONG CanonicalType(ULONG type) {
  if (type == PT_STRING8) return PT_UNICODE;
  if (type == PT_MV_STRING8) return PT_MV_UNICODE;
  return type;
}

// Upper bound on the element count of a multi-valued property, checked before the caller's array
// is walked.
static const ULONG kMaxMv = 1u << 20;

// On false, out is not left empty: its type is already set and a multi-valued item may have added
// some elements, so callers must discard it.
bool FromSPropValue(const SPropValue& in, Value& out) {
  ULONG t = PROP_TYPE(in.ulPropTag);
  out = Value();
  out.type = CanonicalType(t);
  const auto& v = in.Value;
  // Switches on the type as written, not the canonical one, because that type tells which union
  // member is filled in: lpszA for PT_STRING8, lpszW for PT_UNICODE.
  switch (t) {
    case PT_I2: out.i = v.i; return true;
    case PT_LONG: out.i = v.l; return true;
    // Any non-zero boolean becomes 1, so that two true values compare equal in operator== and
    // CompareValues.
    case PT_BOOLEAN: out.i = v.b ? 1 : 0; return true;
    case PT_ERROR: out.i = v.err; return true;
    case PT_I8: out.i = v.li.QuadPart; return true;
    case PT_CURRENCY: out.i = v.cur.int64; return true;
    // The two halves are joined as unsigned numbers before the cast: high 1 and low 2 give
    // 0x100000002.
    case PT_SYSTIME: out.i = (int64_t)(((uint64_t)v.ft.dwHighDateTime << 32) | v.ft.dwLowDateTime); return true;
    case PT_R4: out.d = v.flt; return true;
    case PT_DOUBLE: out.d = v.dbl; return true;
    case PT_APPTIME: out.d = v.at; return true;
    // 8-bit text is taken as UTF-8. A null string pointer is accepted here and stored as empty
    // text, unlike a null GUID pointer, which fails.
    case PT_STRING8: out.s = v.lpszA ? Utf8ToUtf16(v.lpszA) : u""; return true;
    case PT_UNICODE: out.s = v.lpszW ? std::u16string(v.lpszW) : u""; return true;
    case PT_BINARY:
      if (v.bin.cb && !v.bin.lpb) return false;
      out.b.assign((const char*)v.bin.lpb, v.bin.cb);
      return true;
    case PT_CLSID:
      if (!v.lpguid) return false;
      out.b.assign((const char*)v.lpguid, sizeof(GUID));
      return true;
    default: break;
  }
  // Single-valued types have all returned or are unsupported by now, so only a multi-valued type
  // may go on to read a count.
  if (!(t & MV_FLAG)) return false;
  // The multi-valued members of the union all start with cValues, so the count can be read through
  // MVl whatever the element type is.
  ULONG n = v.MVl.cValues;
  if (n > kMaxMv) return false;
  switch (t) {
    case PT_MV_I2:
      // A null array is accepted only with a count of zero; the same test guards each multi-valued
      // case below.
      if (n && !v.MVi.lpi) return false;
      for (ULONG k = 0; k < n; ++k) out.mi.push_back(v.MVi.lpi[k]);
      return true;
    case PT_MV_LONG:
      if (n && !v.MVl.lpl) return false;
      for (ULONG k = 0; k < n; ++k) out.mi.push_back(v.MVl.lpl[k]);
      return true;
    case PT_MV_I8:
      if (n && !v.MVli.lpli) return false;
      for (ULONG k = 0; k < n; ++k) out.mi.push_back(v.MVli.lpli[k].QuadPart);
      return true;
    case PT_MV_SYSTIME:
      if (n && !v.MVft.lpft) return false;
      for (ULONG k = 0; k < n; ++k)
        out.mi.push_back((int64_t)(((uint64_t)v.MVft.lpft[k].dwHighDateTime << 32) | v.MVft.lpft[k].dwLowDateTime));
      return true;
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      if (n && !v.MVdbl.lpdbl) return false;
      for (ULONG k = 0; k < n; ++k) out.md.push_back(v.MVdbl.lpdbl[k]);
      return true;
    case PT_MV_R4:
      if (n && !v.MVflt.lpflt) return false;
      for (ULONG k = 0; k < n; ++k) out.md.push_back(v.MVflt.lpflt[k]);
      return true;
    case PT_MV_STRING8:
      if (n && !v.MVszA.lppszA) return false;
      for (ULONG k = 0; k < n; ++k) out.ms.push_back(v.MVszA.lppszA[k] ? Utf8ToUtf16(v.MVszA.lppszA[k]) : u"");
      return true;
    case PT_MV_UNICODE:
      if (n && !v.MVszW.lppszW) return false;
      for (ULONG k = 0; k < n; ++k) out.ms.push_back(v.MVszW.lppszW[k] ? std::u16string(v.MVszW.lppszW[k]) : u"");
      return true;
    case PT_MV_BINARY:
      if (n && !v.MVbin.lpbin) return false;
      for (ULONG k = 0; k < n; ++k) {
        // Each element carries its own length and pointer, so the check made on the outer array
        // has to be repeated for every one.
        if (v.MVbin.lpbin[k].cb && !v.MVbin.lpbin[k].lpb) return false;
        out.mb.emplace_back((const char*)v.MVbin.lpbin[k].lpb, v.MVbin.lpbin[k].cb);
      }
      return true;
    case PT_MV_CLSID:
      if (n && !v.MVguid.lpguid) return false;
      for (ULONG k = 0; k < n; ++k) out.mb.emplace_back((const char*)&v.MVguid.lpguid[k], sizeof(GUID));
      return true;
    default: return false;
  }
}

// Keeps the property id and replaces only the type, so the caller can still tell which property
// failed: 0x0037001F becomes 0x0037000A.
void ErrorProp(ULONG tag, SCODE sc, SPropValue& out) {
  out.ulPropTag = PROP_TAG(PT_ERROR, PROP_ID(tag));
  out.dwAlignPad = 0;
  out.Value.err = sc;
}

// Only the text types depend on the unicode flag; every other type is served as it is stored.
ULONG ServedTag(ULONG id, const Value& v, bool unicode) {
  ULONG t = v.type;
  if (!unicode && t == PT_UNICODE) t = PT_STRING8;
  if (!unicode && t == PT_MV_UNICODE) t = PT_MV_STRING8;
  return PROP_TAG(t, id);
}

// Allocates count zeroed elements that belong to parent and are released together with it. Returns
// null only when the allocation fails.
template <class T>
static T* More(size_t count, void* parent) {
  void* p = nullptr;
  // An empty value still gets a real block, so callers can treat null as out of memory and an
  // empty array has a valid pointer.
  if (count == 0) count = 1;
  if (MAPIAllocateMore((ULONG)(count * sizeof(T)), parent, &p) != S_OK) return nullptr;
  // Zeroing means that a pointer array filled only in part holds nulls, and that a short GUID ends
  // in zero bytes.
  std::memset(p, 0, count * sizeof(T));
  return (T*)p;
}

// The copy includes the terminator, hence size + 1. An empty string therefore yields a one-byte
// block and not null.
static LPSTR MoreA(const std::string& s, void* parent) {
  char* p = More<char>(s.size() + 1, parent);
  if (p) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}
static LPWSTR MoreW(const std::u16string& s, void* parent) {
  WCHAR* p = More<WCHAR>(s.size() + 1, parent);
  if (p) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return p;
}

// Reports problems through out and not by a return value: callers have to look for PT_ERROR in the
// resulting tag. Blocks already allocated when a later one fails stay with parent and go when it
// is freed.
void ToSPropValue(const Value& v, ULONG requestedTag, bool unicode, void* parent, SPropValue& out) {
  ULONG id = PROP_ID(requestedTag);
  ULONG want = PROP_TYPE(requestedTag);
  // With no type asked for, the stored type decides, and from here on want is a concrete type.
  if (want == PT_UNSPECIFIED) want = PROP_TYPE(ServedTag(id, v, unicode));
  std::memset(&out, 0, sizeof(out));
  ULONG have = v.type;
  // The requested type is made canonical before comparing, so stored PT_UNICODE satisfies both
  // PT_STRING8 and PT_UNICODE. There is no numeric conversion: a stored PT_LONG asked for as PT_I8
  // gives MAPI_E_NOT_FOUND.
  bool ok = (CanonicalType(want) == have) || (want == PT_BINARY && have == PT_OBJECT);
  if (!ok || have == PT_OBJECT) {
    // Objects cannot be returned inline, whatever type was requested, and get their own error
    // code.
    ErrorProp(requestedTag, have == PT_OBJECT ? MAPI_E_NO_SUPPORT : MAPI_E_NOT_FOUND, out);
    return;
  }
  out.ulPropTag = PROP_TAG(want, id);
  auto& o = out.Value;
  // Overwrites the tag that was already set, so a value whose memory ran out is never taken for a
  // valid one.
  auto nomem = [&] { ErrorProp(requestedTag, MAPI_E_NOT_ENOUGH_MEMORY, out); };
  switch (want) {
    case PT_I2: o.i = (SHORT)v.i; return;
    case PT_LONG: o.l = (LONG)v.i; return;
    case PT_BOOLEAN: o.b = v.i ? 1 : 0; return;
    case PT_ERROR: o.err = (SCODE)v.i; return;
    case PT_I8: o.li.QuadPart = v.i; return;
    case PT_CURRENCY: o.cur.int64 = v.i; return;
    // The reverse of the join in FromSPropValue: 0x100000002 gives low 2 and high 1.
    case PT_SYSTIME: o.ft.dwLowDateTime = (DWORD)(uint64_t)v.i; o.ft.dwHighDateTime = (DWORD)((uint64_t)v.i >> 32); return;
    case PT_R4: o.flt = (float)v.d; return;
    case PT_DOUBLE: o.dbl = v.d; return;
    case PT_APPTIME: o.at = v.d; return;
    case PT_STRING8: if (!(o.lpszA = MoreA(Utf16ToUtf8(v.s), parent))) nomem(); return;
    case PT_UNICODE: if (!(o.lpszW = MoreW(v.s, parent))) nomem(); return;
    case PT_BINARY:
      o.bin.cb = (ULONG)v.b.size();
      // Allocated even when the value is empty, so the result is cb 0 with a non-null lpb.
      if (!(o.bin.lpb = More<BYTE>(v.b.size(), parent))) { nomem(); return; }
      if (!v.b.empty()) std::memcpy(o.bin.lpb, v.b.data(), v.b.size());
      return;
    case PT_CLSID:
      if (!(o.lpguid = More<GUID>(1, parent))) { nomem(); return; }
      // Copies at most one GUID. If fewer bytes are stored, the rest stays zero from More.
      std::memcpy(o.lpguid, v.b.data(), std::min(v.b.size(), sizeof(GUID)));
      return;
    default: break;
  }
  // Each case below fills its array and leaves the element count in n; cValues is written once,
  // after the switch.
  ULONG n = 0;
  switch (want) {
    case PT_MV_I2:
      n = (ULONG)v.mi.size(); if (!(o.MVi.lpi = More<SHORT>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) o.MVi.lpi[k] = (SHORT)v.mi[k];
      break;
    case PT_MV_LONG:
      n = (ULONG)v.mi.size(); if (!(o.MVl.lpl = More<LONG>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) o.MVl.lpl[k] = (LONG)v.mi[k];
      break;
    case PT_MV_I8:
      n = (ULONG)v.mi.size(); if (!(o.MVli.lpli = More<LARGE_INTEGER>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) o.MVli.lpli[k].QuadPart = v.mi[k];
      break;
    case PT_MV_SYSTIME:
      n = (ULONG)v.mi.size(); if (!(o.MVft.lpft = More<FILETIME>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) {
        o.MVft.lpft[k].dwLowDateTime = (DWORD)(uint64_t)v.mi[k];
        o.MVft.lpft[k].dwHighDateTime = (DWORD)((uint64_t)v.mi[k] >> 32);
      }
      break;
    case PT_MV_DOUBLE: case PT_MV_APPTIME:
      n = (ULONG)v.md.size(); if (!(o.MVdbl.lpdbl = More<double>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) o.MVdbl.lpdbl[k] = v.md[k];
      break;
    case PT_MV_R4:
      n = (ULONG)v.md.size(); if (!(o.MVflt.lpflt = More<float>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) o.MVflt.lpflt[k] = (float)v.md[k];
      break;
    case PT_MV_STRING8:
      n = (ULONG)v.ms.size(); if (!(o.MVszA.lppszA = More<LPSTR>(n, parent))) { nomem(); return; }
      // Every string is a separate block on the same parent, so the caller frees the parent and
      // not the strings.
      for (ULONG k = 0; k < n; ++k) if (!(o.MVszA.lppszA[k] = MoreA(Utf16ToUtf8(v.ms[k]), parent))) { nomem(); return; }
      break;
    case PT_MV_UNICODE:
      n = (ULONG)v.ms.size(); if (!(o.MVszW.lppszW = More<LPWSTR>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) if (!(o.MVszW.lppszW[k] = MoreW(v.ms[k], parent))) { nomem(); return; }
      break;
    case PT_MV_BINARY:
      n = (ULONG)v.mb.size(); if (!(o.MVbin.lpbin = More<SBinary>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) {
        o.MVbin.lpbin[k].cb = (ULONG)v.mb[k].size();
        if (!(o.MVbin.lpbin[k].lpb = More<BYTE>(v.mb[k].size(), parent))) { nomem(); return; }
        if (!v.mb[k].empty()) std::memcpy(o.MVbin.lpbin[k].lpb, v.mb[k].data(), v.mb[k].size());
      }
      break;
    case PT_MV_CLSID:
      n = (ULONG)v.mb.size(); if (!(o.MVguid.lpguid = More<GUID>(n, parent))) { nomem(); return; }
      for (ULONG k = 0; k < n; ++k) std::memcpy(&o.MVguid.lpguid[k], v.mb[k].data(), std::min(v.mb[k].size(), sizeof(GUID)));
      break;
    default: ErrorProp(requestedTag, MAPI_E_NOT_FOUND, out); return;
  }
  // Reached only when all elements were written. The count has the same place in every
  // multi-valued member, so MVl serves for all of them.
  o.MVl.cValues = n;
}

HRESULT CopyPropValue(const SPropValue& in, SPropValue& dst, void* parent) {
  ULONG t = PROP_TYPE(in.ulPropTag);
  // These types carry nothing that a Value could hold, so the structure is copied as it is. An
  // incoming PT_ERROR is thus a successful copy, not a failure.
  if (t == PT_ERROR || t == PT_NULL || t == PT_OBJECT || t == PT_UNSPECIFIED) {
    dst = in;
    return S_OK;
  }
  Value v;
  if (!FromSPropValue(in, v)) return MAPI_E_INVALID_PARAMETER;
  // Passing the original tag keeps the written type: PT_STRING8 text goes through UTF-16 and comes
  // back as UTF-8.
  ToSPropValue(v, in.ulPropTag, t == PT_UNICODE || t == PT_MV_UNICODE, parent, dst);
  // The value was just converted from this same type, so a type mismatch cannot occur and PT_ERROR
  // can only mean that memory ran out.
  return PROP_TYPE(dst.ulPropTag) == PT_ERROR ? MAPI_E_NOT_ENOUGH_MEMORY : S_OK;
}

HRESULT CopyPropArray(ULONG count, const SPropValue* in, SPropValue** out) {
  *out = nullptr;
  SPropValue* arr = nullptr;
  // Room for at least one element, so a count of zero still returns a buffer the caller can free.
  if (MAPIAllocateBuffer((ULONG)(std::max<ULONG>(count, 1) * sizeof(SPropValue)), (void**)&arr) != S_OK)
    return MAPI_E_NOT_ENOUGH_MEMORY;
  std::memset(arr, 0, std::max<ULONG>(count, 1) * sizeof(SPropValue));
  for (ULONG k = 0; k < count; ++k) {
    // The array itself is the parent of everything its elements point to, so one MAPIFreeBuffer
    // releases the whole copy, both here on failure and later in the caller.
    HRESULT hr = CopyPropValue(in[k], arr[k], arr);
    if (FAILED(hr)) { MAPIFreeBuffer(arr); return hr; }
  }
  *out = arr;
  return S_OK;
}

HRESULT CopyRowSet(const SRowSet* in, SRowSet** out) {
  *out = nullptr;
  SRowSet* rs = nullptr;
  if (MAPIAllocateBuffer((ULONG)CbNewSRowSet(in->cRows), (void**)&rs) != S_OK) return MAPI_E_NOT_ENOUGH_MEMORY;
  // cRows counts only finished rows. It starts at zero and is raised after a row's fields are set,
  // so that FreeProws on failure never touches an uninitialised row.
  rs->cRows = 0;
  for (ULONG r = 0; r < in->cRows; ++r) {
    SPropValue* p = nullptr;
    // Each row's properties are a separate allocation, as FreeProws frees them row by row.
    HRESULT hr = CopyPropArray(in->aRow[r].cValues, in->aRow[r].lpProps, &p);
    if (FAILED(hr)) { FreeProws(rs); return hr; }
    rs->aRow[r].ulAdrEntryPad = 0;
    rs->aRow[r].cValues = in->aRow[r].cValues;
    rs->aRow[r].lpProps = p;
    rs->cRows = r + 1;
  }
  *out = rs;
  return S_OK;
}

// ---------------------------------------------------------------- stored form
void PutU32(std::string& out, uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back((char)(v >> (8 * k))); }
// Lowest byte first, independent of the machine's byte order; U64 reads it back the same way.
void PutU64(std::string& out, uint64_t v) { for (int k = 0; k < 8; ++k) out.push_back((char)(v >> (8 * k))); }
void PutBytes(std::string& out, const std::string& b) { PutU32(out, (uint32_t)b.size()); out += b; }
// Once ok is false, every further read returns zero and leaves the cursor alone. Decoders can
// therefore read a series of fields and test ok afterwards.
uint32_t Reader::U32() {
  if (!ok || pos + 4 > Limit()) { ok = false; return 0; }
  uint32_t v = 0;
  // The cast to unsigned char stops bytes from 0x80 up from being sign-extended into the higher
  // bits.
  for (int k = 0; k < 4; ++k) v |= (uint32_t)(unsigned char)d[pos + k] << (8 * k);
  pos += 4;
  return v;
}
uint64_t Reader::U64() {
  if (!ok || pos + 8 > Limit()) { ok = false; return 0; }
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k) v |= (uint64_t)(unsigned char)d[pos + k] << (8 * k);
  pos += 8;
  return v;
}
bool Reader::Range(size_t* from, size_t* to) {
  uint32_t n = U32();
  // The successful U32 guarantees that pos is not past Limit, so the subtraction cannot wrap.
  // Comparing against the remainder also avoids overflow in pos + n.
  if (!ok || n > Limit() - pos) { ok = false; return false; }
  *from = pos;
  *to = pos + n;
  pos += n;
  return true;
}
std::u16string Reader::Str(size_t keep) {
  uint32_t n = U32();
  // n counts 16-bit units, so the remaining bytes are halved instead of doubling n, which could
  // overflow. With 7 bytes left, 3 units fit and 4 fail.
  if (!ok || n > (Limit() - pos) / 2) { ok = false; return {}; }
  size_t m = std::min<size_t>(n, keep);
  std::u16string s(m, u'\0');
  for (size_t k = 0; k < m; ++k)
    s[k] = (char16_t)((unsigned char)d[pos + 2 * k] | ((unsigned char)d[pos + 2 * k + 1] << 8));
  // Moves by the stored length, not the copied one: for n 1000 and keep 255, 255 units are copied
  // but 2000 bytes are passed, leaving the cursor on the next field.
  pos += 2 * (size_t)n;
  return s;
}
std::string Reader::Bytes(size_t keep) {
  uint32_t n = U32();
  if (!ok || n > Limit() - pos) { ok = false; return {}; }
  std::string s = d.substr(pos, std::min<size_t>(n, keep));
  pos += n;
  return s;
}

// Must follow SerializeTo field by field. The bag's count takes 4 bytes and each property 44 plus
// its contents, so a bag with one PT_LONG takes 48 bytes and one with a 10-character string 68.
size_t SerializedSize(const PropBag& bag) {
  size_t n = 4;
  for (const auto& [id, v] : bag) {
    n += 4 + 8 + 8 + 4 + 2 * v.s.size() + 4 + v.b.size();
    n += 4 + 8 * v.mi.size() + 4 + 8 * v.md.size() + 4;
    for (auto& x : v.ms) n += 4 + 2 * x.size();
    n += 4;
    for (auto& x : v.mb) n += 4 + x.size();
  }
  return n;
}

void SerializeInto(std::string& out, const PropBag& bag) { SerializeTo(out, bag); }

std::string Serialize(const PropBag& bag) {
  std::string out;
  out.reserve(SerializedSize(bag));
  SerializeInto(out, bag);
  return out;
}

static bool DeserializeCut(const std::string& data, size_t from, size_t to, PropBag& bag, size_t maxLength,
                          const PropIdList* keep);

// A binary search, so ids must be sorted ascending; in an unsorted list, ids that are present
// could be missed.
bool HasPropId(const PropIdList& ids, ULONG id) { return std::binary_search(ids.begin(), ids.end(), id); }

bool Deserialize(const std::string& data, PropBag& bag) {
  // SIZE_MAX as the end makes Reader::Limit fall back to the length of data.
  return DeserializeCut(data, 0, SIZE_MAX, bag, SIZE_MAX, nullptr);
}
bool Deserialize(const std::string& data, size_t from, size_t to, PropBag& bag) {
  return DeserializeCut(data, from, to, bag, SIZE_MAX, nullptr);
}
bool DeserializeRow(const std::string& data, PropBag& bag, size_t maxLength, const PropIdList* keep) {
  return DeserializeCut(data, 0, SIZE_MAX, bag, maxLength, keep);
}

// Tests ids only, not types. SerializeSummary and DeserializeBagOver both use it to decide which
// values may be cut short.
bool IsMessageText(ULONG id) {
  return id == PROP_ID(PR_BODY_W) || id == PROP_ID(PR_RTF_COMPRESSED) || id == PROP_ID(PR_HTML);
}

// The result is the number of left-out ids, the ids themselves, then an ordinary stored bag.
std::string SerializeSummary(const PropBag& bag, size_t maxText) {
  PropBag small;
  std::vector<ULONG> large;
  for (const auto& [id, v] : bag) {
    if (IsMessageText(id)) {
      // Message text is cut and always kept, even when the cut text exceeds kSummaryValue, so it
      // never appears among the left-out ids.
      Value cut = v;
      if (cut.s.size() > maxText) cut.s.resize(maxText);
      if (cut.b.size() > maxText) cut.b.resize(maxText);
      small[id] = std::move(cut);
      continue;
    }
    PropBag one;
    one[id] = v;
    // Subtracts the 4-byte bag count to get the size of the property alone. A string of 234
    // characters takes 44 + 468 = 512 bytes and is kept; one of 235 takes 514 and only its id is
    // stored.
    if (SerializedSize(one) - 4 <= kSummaryValue)
      small[id] = v;
    else
      large.push_back(id);
  }
  std::string out;
  PutU32(out, (uint32_t)large.size());
  for (ULONG id : large) PutU32(out, id);
  SerializeTo(out, small);
  return out;
}

bool DeserializeSummary(const std::string& data, PropBag& bag, size_t maxLength, const PropIdList* keep) {
  Reader r{data, 0, true, SIZE_MAX};
  uint32_t n = r.U32();
  // Every id takes 4 bytes, so a count above a quarter of the data can only come from damage and
  // is refused before the loop.
  if (!r.ok || n > data.size() / 4) return false;
  for (uint32_t k = 0; k < n; ++k) {
    ULONG id = r.U32();
    // Without keep every value is wanted, so a single left-out id is enough to fail. These early
    // returns leave bag as it was; it is cleared only once the bag itself is decoded.
    if (!r.ok || !keep || HasPropId(*keep, id)) return false;
  }
  return DeserializeCut(data, r.pos, SIZE_MAX, bag, maxLength, keep);
}

static bool DeserializeCut(const std::string& data, size_t from, size_t to, PropBag& bag, size_t maxLength,
                          const PropIdList* keep) {
  // A start beyond the data makes the reader begin in the failed state, so decoding returns false
  // with an empty bag.
  Reader r{data, from, from <= data.size(), to};
  return DeserializeBagOver(r, bag, maxLength, keep);
}

// ---------------------------------------------------------------- restrictions
static const int kMaxDepth = 32;

// Folds only A to Z; accented and non-Latin letters keep their case and must match exactly.
static char16_t Lower(char16_t c) { return (c >= 'A' && c <= 'Z') ? (char16_t)(c + 32) : c; }

// The low 16 bits of fuzzy choose the kind of match and the higher bits are flags. FL_LOOSE is
// handled the same as FL_IGNORECASE.
static bool ContentMatch(const std::u16string& hay, const std::u16string& needle, ULONG fuzzy) {
  std::u16string h = hay, n = needle;
  if (fuzzy & (FL_IGNORECASE | FL_LOOSE)) {
    for (auto& c : h) c = Lower(c);
    for (auto& c : n) c = Lower(c);
  }
  switch (fuzzy & 0xFFFF) {
    case FL_SUBSTRING: return h.find(n) != std::u16string::npos;
    // compare clamps the length to the text, so a needle longer than the text does not match,
    // while an empty needle matches everything.
    case FL_PREFIX: return h.compare(0, n.size(), n) == 0;
    default: return h == n;
  }
}

// c is a three-way result of which only the sign counts.
static bool Relop(int c, ULONG relop) {
  switch (relop) {
    case RELOP_LT: return c < 0;
    case RELOP_LE: return c <= 0;
    case RELOP_GT: return c > 0;
    case RELOP_GE: return c >= 0;
    case RELOP_EQ: return c == 0;
    case RELOP_NE: return c != 0;
    default: return false;
  }
}

// A missing value comes before any present one, and two missing values are equal. Values of
// different types are ordered by type number.
int CompareValues(const Value* a, const Value* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  switch (a->type) {
    case PT_UNICODE: {
      // case-insensitive, as tables sort text
      std::u16string x = a->s, y = b->s;
      for (auto& c : x) c = Lower(c);
      for (auto& c : y) c = Lower(c);
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case PT_BINARY: case PT_CLSID:
      // Length decides before content, so a one-byte value sorts before any two-byte value
      // whatever the bytes are.
      if (a->b.size() != b->b.size()) return a->b.size() < b->b.size() ? -1 : 1;
      return std::memcmp(a->b.data(), b->b.data(), a->b.size()) < 0 ? -1 : (a->b == b->b ? 0 : 1);
    case PT_R4: case PT_DOUBLE: case PT_APPTIME: return a->d < b->d ? -1 : (a->d > b->d ? 1 : 0);
    default:
      if (a->type & MV_FLAG) return a->ms < b->ms ? -1 : (a->ms > b->ms ? 1 : (a->mi < b->mi ? -1 : (a->mi > b->mi ? 1 : 0)));
      return a->i < b->i ? -1 : (a->i > b->i ? 1 : 0);
  }
}


// Copies all it needs, so the caller's SRestriction is not referenced afterwards. On false, out
// may be partly built and must not be given to Match.
bool CompileRestriction(const SRestriction* r, RNode& out, int depth) {
  // The depth limit bounds the recursion on a caller's tree, and the null test also covers the
  // children of RES_NOT and RES_COMMENT.
  if (!r || depth > kMaxDepth) return false;
  out = RNode();
  out.rt = r->rt;
  switch (r->rt) {
    case RES_AND: case RES_OR: {
      // The AND and OR structures have the same layout, so resAnd is read for both.
      ULONG n = r->res.resAnd.cRes;
      if (n > 4096 || (n && !r->res.resAnd.lpRes)) return false;
      out.subs.resize(n);
      for (ULONG k = 0; k < n; ++k)
        if (!CompileRestriction(&r->res.resAnd.lpRes[k], out.subs[k], depth + 1)) return false;
      return true;
    }
    case RES_NOT:
      out.subs.resize(1);
      return CompileRestriction(r->res.resNot.lpRes, out.subs[0], depth + 1);
    case RES_CONTENT:
      out.op = r->res.resContent.ulFuzzyLevel;
      out.tag1 = r->res.resContent.ulPropTag;
      // The constant goes through FromSPropValue, so one given as PT_STRING8 becomes UTF-16 and
      // can match stored text.
      return r->res.resContent.lpProp && FromSPropValue(*r->res.resContent.lpProp, out.val);
    case RES_PROPERTY:
      out.op = r->res.resProperty.relop;
      out.tag1 = r->res.resProperty.ulPropTag;
      return out.op <= RELOP_NE && r->res.resProperty.lpProp && FromSPropValue(*r->res.resProperty.lpProp, out.val);
    case RES_COMPAREPROPS:
      out.op = r->res.resCompareProps.relop;
      out.tag1 = r->res.resCompareProps.ulPropTag1;
      out.tag2 = r->res.resCompareProps.ulPropTag2;
      return out.op <= RELOP_NE;
    case RES_BITMASK:
      out.op = r->res.resBitMask.relBMR;
      out.tag1 = r->res.resBitMask.ulPropTag;
      out.mask = r->res.resBitMask.ulMask;
      return true;
    case RES_SIZE:
      out.op = r->res.resSize.relop;
      out.tag1 = r->res.resSize.ulPropTag;
      // For a size node, mask holds the byte count to compare with.
      out.mask = r->res.resSize.cb;
      return out.op <= RELOP_NE;
    case RES_EXIST:
      out.tag1 = r->res.resExist.ulPropTag;
      return true;
    case RES_COMMENT:
      // A comment without a sub-restriction becomes an AND with no children, which Match treats as
      // true for every row.
      if (!r->res.resComment.lpRes) { out.rt = RES_AND; return true; }
      out.rt = RES_NOT;  // NOT(NOT(x)) keeps the sub-restriction
      out.subs.resize(1);
      out.subs[0].rt = RES_NOT;
      out.subs[0].subs.resize(1);
      return CompileRestriction(r->res.resComment.lpRes, out.subs[0].subs[0], depth + 1);
    default:
      return false;
  }
}

// Looks up by id alone; the type in the tag is ignored.
static const Value* Find(const PropBag& row, ULONG tag) {
  auto it = row.find(PROP_ID(tag));
  return it == row.end() ? nullptr : &it->second;
}

bool Match(const RNode& r, const PropBag& row) {
  switch (r.rt) {
    // With no children, AND is true and OR is false.
    case RES_AND: for (auto& s : r.subs) if (!Match(s, row)) return false; return true;
    case RES_OR: for (auto& s : r.subs) if (Match(s, row)) return true; return false;
    // Plain inversion: a test that is false because the property is missing becomes true under
    // NOT. subs[0] exists because CompileRestriction sizes it.
    case RES_NOT: return !Match(r.subs[0], row);
    case RES_CONTENT: {
      const Value* v = Find(row, r.tag1);
      if (!v) return false;
      if (v->type == PT_UNICODE && r.val.type == PT_UNICODE) return ContentMatch(v->s, r.val.s, r.op);
      if (v->type == PT_MV_UNICODE && r.val.type == PT_UNICODE) {
        // A multi-valued string matches as soon as one of its elements does.
        for (auto& s : v->ms) if (ContentMatch(s, r.val.s, r.op)) return true;
        return false;
      }
      if (v->type == PT_BINARY && r.val.type == PT_BINARY) {
        switch (r.op & 0xFFFF) {
          case FL_SUBSTRING: return v->b.find(r.val.b) != std::string::npos;
          case FL_PREFIX: return v->b.compare(0, r.val.b.size(), r.val.b) == 0;
          default: return v->b == r.val.b;
        }
      }
      return false;
    }
    case RES_PROPERTY: {
      const Value* v = Find(row, r.tag1);
      // A missing property or a different type fails for every operator, so even RELOP_NE does not
      // match a row that lacks the property.
      if (!v || v->type != r.val.type) return false;
      return Relop(CompareValues(v, &r.val), r.op);
    }
    case RES_COMPAREPROPS: {
      const Value* a = Find(row, r.tag1);
      const Value* b = Find(row, r.tag2);
      if (!a || !b || a->type != b->type) return false;
      return Relop(CompareValues(a, b), r.op);
    }
    case RES_BITMASK: {
      const Value* v = Find(row, r.tag1);
      if (!v) return false;
      // For a value of 5 and a mask of 4 the result is 4, so zero is false and BMR_EQZ does not
      // match.
      bool zero = ((uint64_t)v->i & r.mask) == 0;
      return r.op == BMR_EQZ ? zero : !zero;
    }
    case RES_SIZE: {
      const Value* v = Find(row, r.tag1);
      if (!v) return false;
      // Text is counted in bytes with its two-byte terminator, so "abc" has size 8; binary counts
      // just its bytes.
      LONG size = v->type == PT_UNICODE ? (LONG)(v->s.size() * 2 + 2) : v->type == PT_BINARY ? (LONG)v->b.size() : 4;
      LONG cb = (LONG)r.mask;
      return Relop(size < cb ? -1 : size > cb ? 1 : 0, r.op);
    }
    case RES_EXIST: return Find(row, r.tag1) != nullptr;
    default: return false;
  }
}

}  // namespace pwmapi
