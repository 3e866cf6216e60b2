// Internal property values of the MAPI layer: a property bag keyed by
// property id, conversion to and from SPropValue, the stored form, and the
// evaluation of restrictions and sort orders.
#pragma once

#include "mapidefs.h"
#include "mapitags.h"
#include "textconv.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace pwmapi {

using Platform::Utf16ToUtf8;
using Platform::Utf8ToUtf16;
size_t WcsLen(const WCHAR* s);

// One stored value. Strings are kept as UTF-16 (type PT_UNICODE /
// PT_MV_UNICODE) whatever type they were written with.
struct Value {
  ULONG type = PT_NULL;
  int64_t i = 0;             // PT_I2, PT_LONG, PT_BOOLEAN, PT_ERROR, PT_I8, PT_SYSTIME, PT_CURRENCY
  double d = 0;              // PT_R4, PT_DOUBLE, PT_APPTIME
  std::u16string s;          // PT_UNICODE
  std::string b;             // PT_BINARY, PT_CLSID (16 bytes)
  std::vector<int64_t> mi;   // multi-valued integers and times
  std::vector<double> md;
  std::vector<std::u16string> ms;
  std::vector<std::string> mb;  // PT_MV_BINARY, PT_MV_CLSID

  static Value Long(LONG v) { Value x; x.type = PT_LONG; x.i = v; return x; }
  static Value Bool(bool v) { Value x; x.type = PT_BOOLEAN; x.i = v ? 1 : 0; return x; }
  static Value Bin(std::string v) { Value x; x.type = PT_BINARY; x.b = std::move(v); return x; }
  static Value Str(const std::u16string& v) { Value x; x.type = PT_UNICODE; x.s = v; return x; }
  static Value Str8(const std::string& v) { return Str(Utf8ToUtf16(v)); }
  static Value Time(int64_t ft) { Value x; x.type = PT_SYSTIME; x.i = ft; return x; }
  static Value I8(int64_t v) { Value x; x.type = PT_I8; x.i = v; return x; }
  bool operator==(const Value& o) const;
};

// The canonical stored type for a written type.
ULONG CanonicalType(ULONG type);

// Properties keyed by id; each id has one type.
using PropBag = std::map<ULONG, Value>;  // id -> value

// Converts one SPropValue into a stored value. Checks what it reads (null
// pointers with counts, string lengths). False for unsupported types.
bool FromSPropValue(const SPropValue& in, Value& out);

// Writes a value as an SPropValue of the requested tag into out, allocating
// with MAPIAllocateMore on parent. A requested PT_STRING8 serves UTF-8,
// PT_UNSPECIFIED serves the stored type (strings as PT_UNICODE when unicode
// is true, else PT_STRING8). A value that cannot be served as the requested
// type becomes PT_ERROR / MAPI_E_NOT_FOUND.
void ToSPropValue(const Value& v, ULONG requestedTag, bool unicode, void* parent, SPropValue& out);
void ErrorProp(ULONG tag, SCODE sc, SPropValue& out);
// The tag a stored value answers with when no type was asked for.
ULONG ServedTag(ULONG id, const Value& v, bool unicode);

// Deep copy of SPropValue arrays into one MAPI allocation.
HRESULT CopyPropArray(ULONG count, const SPropValue* in, SPropValue** out);
// Deep copy of one SPropValue into dst, allocating on parent.
HRESULT CopyPropValue(const SPropValue& in, SPropValue& dst, void* parent);
HRESULT CopyRowSet(const SRowSet* in, SRowSet** out);

// Stored form of a bag. SerializeInto appends it; SerializedSize is its
// length, so that a large value is written once into a block of its size.
std::string Serialize(const PropBag& bag);
size_t SerializedSize(const PropBag& bag);
void SerializeInto(std::string& out, const PropBag& bag);

// The same into any byte sink that has push_back(char) and
// append(const char*, size_t): a string, or a sink that writes in pieces.
template <class Out>
void PutU32To(Out& out, uint32_t v) { for (int k = 0; k < 4; ++k) out.push_back((char)(v >> (8 * k))); }
template <class Out>
void PutU64To(Out& out, uint64_t v) { for (int k = 0; k < 8; ++k) out.push_back((char)(v >> (8 * k))); }
template <class Out>
void PutBytesTo(Out& out, const std::string& b) {
  PutU32To(out, (uint32_t)b.size());
  out.append(b.data(), b.size());
}
template <class Out>
void PutStrTo(Out& out, const std::u16string& s) {
  PutU32To(out, (uint32_t)s.size());
  for (char16_t c : s) { out.push_back((char)(c & 0xFF)); out.push_back((char)(c >> 8)); }
}
template <class Out>
void SerializeTo(Out& out, const PropBag& bag) {
  PutU32To(out, (uint32_t)bag.size());
  for (const auto& [id, v] : bag) {
    PutU32To(out, PROP_TAG(v.type, id));
    PutU64To(out, (uint64_t)v.i);
    uint64_t dbits;
    std::memcpy(&dbits, &v.d, 8);
    PutU64To(out, dbits);
    PutStrTo(out, v.s);
    PutBytesTo(out, v.b);
    PutU32To(out, (uint32_t)v.mi.size());
    for (auto x : v.mi) PutU64To(out, (uint64_t)x);
    PutU32To(out, (uint32_t)v.md.size());
    for (auto x : v.md) { std::memcpy(&dbits, &x, 8); PutU64To(out, dbits); }
    PutU32To(out, (uint32_t)v.ms.size());
    for (auto& x : v.ms) PutStrTo(out, x);
    PutU32To(out, (uint32_t)v.mb.size());
    for (auto& x : v.mb) PutBytesTo(out, x);
  }
}
bool Deserialize(const std::string& data, PropBag& bag);
// The same for the bytes [from, to) of data, read where they are.
bool Deserialize(const std::string& data, size_t from, size_t to, PropBag& bag);
// Property ids in ascending order, each once: the properties a table keeps
// of its rows.
using PropIdList = std::vector<ULONG>;
bool HasPropId(const PropIdList& ids, ULONG id);
// The same for a table row: the message text (PR_BODY, PR_RTF_COMPRESSED,
// PR_HTML) is read only up to maxLength characters or bytes, as tables show
// it; every other value whole. With `keep`, only the properties it names
// are read.
bool DeserializeRow(const std::string& data, PropBag& bag, size_t maxLength, const PropIdList* keep = nullptr);
// A row's summary: what a table reads of an object, kept beside its stored
// form so that reading a folder's rows does not read every message whole.
// It holds every value up to kSummaryValue bytes stored, the message text
// cut to maxText, and only the ids of the larger values.
static const size_t kSummaryValue = 512;
std::string SerializeSummary(const PropBag& bag, size_t maxText);
// Reads a summary as DeserializeRow reads a stored form. False when it is
// damaged or when a value asked for (every value without `keep`) is one of
// those it holds no more than the id of: the stored form must be read.
bool DeserializeSummary(const std::string& data, PropBag& bag, size_t maxLength, const PropIdList* keep = nullptr);
void PutU32(std::string& out, uint32_t v);
void PutU64(std::string& out, uint64_t v);
void PutBytes(std::string& out, const std::string& b);
// Reads the stored forms from a string, where they are. The decoders below
// take any byte source with the same members (pos, end, ok, U32, U64, Str,
// Bytes, Range): this one, or one that reads a row's column in pieces.
struct Reader {
  const std::string& d;
  size_t pos = 0;
  bool ok = true;
  size_t end = SIZE_MAX;  // reads stop here (or at the end of d)
  size_t Limit() const { return end < d.size() ? end : d.size(); }
  uint32_t U32();
  uint64_t U64();
  // A text or byte item; only its first `keep` units are copied out, the
  // cursor moves past all of it.
  std::u16string Str(size_t keep = SIZE_MAX);
  std::string Bytes(size_t keep = SIZE_MAX);
  // A byte item's place [*from, *to) without copying it; false when it does
  // not fit.
  bool Range(size_t* from, size_t* to);
};

// Reads the bytes [from, to) of a source with read(): reads stop at `to`
// meanwhile, and the source goes on after them.
template <class Src, class Read>
bool ReadWithin(Src& r, size_t from, size_t to, Read read) {
  size_t outer = r.end;
  r.pos = from;
  r.end = to;
  bool ok = read() && r.ok;
  r.pos = to;
  r.end = outer;
  return ok;
}

bool IsMessageText(ULONG id);

// The stored form of a bag from the source's cursor. The message text is
// read only up to maxLength characters or bytes; with `keep`, only the
// properties it names are read (the others are stepped over, not copied).
template <class Src>
bool DeserializeBagOver(Src& r, PropBag& bag, size_t maxLength = SIZE_MAX, const PropIdList* keep = nullptr) {
  bag.clear();
  uint32_t n = r.U32();
  for (uint32_t k = 0; k < n && r.ok; ++k) {
    uint32_t tag = r.U32();
    bool wanted = !keep || HasPropId(*keep, PROP_ID(tag));
    Value v;
    v.type = PROP_TYPE(tag);
    v.i = (int64_t)r.U64();
    uint64_t dbits = r.U64();
    std::memcpy(&v.d, &dbits, 8);
    size_t cut = !wanted ? 0 : IsMessageText(PROP_ID(tag)) ? maxLength : SIZE_MAX;
    v.s = r.Str(cut);
    v.b = r.Bytes(cut);
    uint32_t c = r.U32();
    for (uint32_t j = 0; j < c && r.ok; ++j) v.mi.push_back((int64_t)r.U64());
    c = r.U32();
    for (uint32_t j = 0; j < c && r.ok; ++j) { dbits = r.U64(); double x; std::memcpy(&x, &dbits, 8); v.md.push_back(x); }
    c = r.U32();
    for (uint32_t j = 0; j < c && r.ok; ++j) v.ms.push_back(r.Str());
    c = r.U32();
    for (uint32_t j = 0; j < c && r.ok; ++j) v.mb.push_back(r.Bytes());
    if (r.ok && wanted) bag[PROP_ID(tag)] = std::move(v);
  }
  return r.ok;
}

int CompareValues(const Value* a, const Value* b);  // missing sorts first

}  // namespace pwmapi
