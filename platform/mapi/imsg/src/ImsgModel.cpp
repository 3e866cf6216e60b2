// Property values and the saved-message layout on a structured storage.
#include "ImsgModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <zlib.h>

#include "mapitags.h"

namespace Imsg {

namespace {

const char* const kPropStream = "__properties_version1.0";
const char* const kNameIdStorage = "__nameid_version1.0";
const char* const kRecipPrefix = "__recip_version1.0_#";
const char* const kAttachPrefix = "__attach_version1.0_#";
const char* const kEmbeddedStorage = "__substg1.0_3701000D";

// Tags of the three main streams in the name storage. Their low half is PT_BINARY (0x0102), and
// SubstgName turns the first into "__substg1.0_00020102".
constexpr ULONG kGuidStream = 0x00020102;
constexpr ULONG kEntryStream = 0x00030102;
constexpr ULONG kStringStream = 0x00040102;
constexpr ULONG kBucketCount = 0x1F;

constexpr DWORD kPropFlags = 0x00000006;  // readable and writable
constexpr ULONG kObjectSize = 0xFFFFFFFF;

// Tells which kind of object a property stream belongs to, because the size of its header and the
// place of object properties depend on it. Part covers both recipients and attachments.
enum class Level { Top, Embedded, Part };

// Bytes before the first 16-byte entry of a property stream. WriteMessageAt builds headers of
// these same sizes, so the two must change together.
size_t HeaderSize(Level l) { return l == Level::Top ? 32 : l == Level::Embedded ? 24 : 8; }

// Widens byte by byte, which is right only for ASCII; the names used here are all ASCII.
std::u16string W(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string SubstgName(ULONG tag) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "__substg1.0_%08X", static_cast<unsigned>(tag));
  return buf;
}

// Name of one element of a multi-valued string or binary property. Element 2 of tag 0x1234101F is
// "__substg1.0_1234101F-00000002".
std::string SubstgName(ULONG tag, ULONG index) {
  char buf[48];
  std::snprintf(buf, sizeof(buf), "__substg1.0_%08X-%08X", static_cast<unsigned>(tag), static_cast<unsigned>(index));
  return buf;
}

std::string PartName(const char* prefix, ULONG index) {
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%s%08X", prefix, static_cast<unsigned>(index));
  return buf;
}

// Low byte first whatever the machine, and Get32 reads the same order.
void Put32(Bytes& b, ULONG v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// The top byte is made unsigned before the shift; as an int, a byte of 0x80 or more would run into
// the sign bit.
ULONG Get32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<ULONG>(p[3]) << 24); }

// The first three fields go out low byte first and the last eight bytes as they are, for the
// 16-byte form that GuidFromBytes reads back.
void GuidToBytes(const GUID& g, BYTE out[16]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(g.Data1 >> (8 * i));
  out[4] = static_cast<BYTE>(g.Data2);
  out[5] = static_cast<BYTE>(g.Data2 >> 8);
  out[6] = static_cast<BYTE>(g.Data3);
  out[7] = static_cast<BYTE>(g.Data3 >> 8);
  std::memcpy(out + 8, g.Data4, 8);
}

GUID GuidFromBytes(const BYTE* in) {
  GUID g{};
  g.Data1 = Get32(in);
  g.Data2 = static_cast<uint16_t>(in[4] | (in[5] << 8));
  g.Data3 = static_cast<uint16_t>(in[6] | (in[7] << 8));
  std::memcpy(g.Data4, in + 8, 8);
  return g;
}

// ---- streams on a storage ----

HRESULT ReadStream(IStorage* stg, const std::string& name, Bytes& out, bool& missing) {
  // Failing to open the stream is reported through missing, so that a caller can treat an absent
  // stream as empty and still see errors from reading one that exists.
  missing = false;
  std::u16string n = W(name);
  IStream* s = nullptr;
  HRESULT hr = stg->OpenStream(n.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s);
  if (FAILED(hr)) {
    missing = true;
    return MAPI_E_NOT_FOUND;
  }
  STATSTG st{};
  hr = s->Stat(&st, STATFLAG_NONAME);
  // The size is checked before memory is reserved, so a huge size claimed by a damaged file does
  // not lead to a huge allocation.
  if (SUCCEEDED(hr) && st.cbSize.QuadPart > OleStorage::kMaxFileBytes) hr = MAPI_E_CORRUPT_DATA;
  if (SUCCEEDED(hr)) {
    try {
      out.resize(static_cast<size_t>(st.cbSize.QuadPart));
    } catch (const std::bad_alloc&) {
      hr = MAPI_E_NOT_ENOUGH_MEMORY;
    }
  }
  size_t done = 0;
  while (SUCCEEDED(hr) && done < out.size()) {
    ULONG got = 0;
    // Reads at most 1 MiB at a time, because a read takes a 32-bit count.
    ULONG want = static_cast<ULONG>(std::min<size_t>(out.size() - done, 1 << 20));
    hr = s->Read(out.data() + done, want, &got);
    // A read that succeeds with no bytes means the stream is shorter than its stated size; without
    // this check the loop would not end.
    if (SUCCEEDED(hr) && got == 0) hr = MAPI_E_CORRUPT_DATA;
    done += got;
  }
  s->Release();
  return FAILED(hr) ? MAPI_E_CORRUPT_DATA : S_OK;
}

// For streams that have to exist: here an absent one counts as damage.
HRESULT ReadStream(IStorage* stg, const std::string& name, Bytes& out) {
  bool missing = false;
  HRESULT hr = ReadStream(stg, name, out, missing);
  return missing ? MAPI_E_CORRUPT_DATA : hr;
}

HRESULT WriteStream(IStorage* stg, const std::string& name, const Bytes& data) {
  std::u16string n = W(name);
  IStream* s = nullptr;
  HRESULT hr = stg->CreateStream(n.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s);
  if (FAILED(hr)) return hr;
  // A large value is sized at once, so that it is not grown (and moved)
  // piece by piece; a small one is written as it is, never cleared first.
  ULARGE_INTEGER size;
  size.QuadPart = data.size();
  if (data.size() > kSizedWriteBytes) hr = s->SetSize(size);
  size_t done = 0;
  while (SUCCEEDED(hr) && done < data.size()) {
    ULONG want = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1 << 20));
    ULONG put = 0;
    hr = s->Write(data.data() + done, want, &put);
    // A write may succeed and still take fewer bytes than asked, so a short count is turned into
    // an error.
    if (SUCCEEDED(hr) && put != want) hr = STG_E_MEDIUMFULL;
    done += want;
  }
  s->Release();
  return hr;
}

// A value left in another image's stream, copied in pieces.
HRESULT WriteStreamFrom(IStorage* stg, const std::string& name, const Prop& p) {
  // Works on a clone of the kept stream, so the position of the original does not move.
  IStream* in = OpenValueStream(p);
  if (!in) return MAPI_E_CORRUPT_DATA;
  std::u16string n = W(name);
  IStream* s = nullptr;
  HRESULT hr = stg->CreateStream(n.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, &s);
  if (SUCCEEDED(hr)) {
    ULARGE_INTEGER all;
    all.QuadPart = p.streamSize;
    s->SetSize(all);
    ULARGE_INTEGER read{}, written{};
    hr = in->CopyTo(s, all, &read, &written);
    // CopyTo can succeed after copying less than asked, so both counts are compared with the size
    // recorded when the value was kept.
    if (SUCCEEDED(hr) && (read.QuadPart != p.streamSize || written.QuadPart != p.streamSize)) hr = STG_E_MEDIUMFULL;
    s->Release();
  }
  in->Release();
  return hr;
}

HRESULT CreateSub(IStorage* stg, const std::string& name, IStorage** out) {
  std::u16string n = W(name);
  return stg->CreateStorage(n.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, out);
}

HRESULT OpenSub(IStorage* stg, const std::string& name, IStorage** out) {
  std::u16string n = W(name);
  return stg->OpenStorage(n.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, out);
}

// Names of the storage's elements that are storages (true) or streams (false).
HRESULT ListElements(IStorage* stg, std::vector<std::pair<std::u16string, bool>>& out) {
  IEnumSTATSTG* e = nullptr;
  HRESULT hr = stg->EnumElements(0, nullptr, 0, &e);
  if (FAILED(hr)) return hr;
  STATSTG st{};
  ULONG n = 0;
  // The enumerator hands over a newly allocated name with each element. It is copied and then
  // freed here, and the loop ends at the first call that does not return one element.
  while (e->Next(1, &st, &n) == S_OK && n == 1) {
    std::u16string name;
    for (LPOLESTR p = st.pwcsName; p && *p; ++p) name.push_back(*p);
    std::free(st.pwcsName);
    out.emplace_back(std::move(name), st.type == STGTY_STORAGE);
  }
  e->Release();
  return S_OK;
}

// Parses the hexadecimal suffix of a part storage's name.
bool PartIndex(const std::u16string& name, const char* prefix, ULONG& index) {
  // Accepts the prefix followed by exactly eight hexadecimal digits in either case:
  // "__recip_version1.0_#0000001A" gives 26. The index is set only on success, so a failed match
  // leaves the caller's value alone.
  size_t plen = std::strlen(prefix);
  if (name.size() != plen + 8) return false;
  for (size_t i = 0; i < plen; ++i)
    if (name[i] != static_cast<char16_t>(prefix[i])) return false;
  ULONG v = 0;
  for (size_t i = plen; i < name.size(); ++i) {
    char16_t c = name[i];
    int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'A' && c <= u'F') ? c - u'A' + 10 : (c >= u'a' && c <= u'f') ? c - u'a' + 10 : -1;
    if (d < 0) return false;
    v = (v << 4) | static_cast<ULONG>(d);
  }
  index = v;
  return true;
}

// ---- properties of one object ----

bool IsMultiVariable(ULONG type) { return type == PT_MV_STRING8 || type == PT_MV_UNICODE || type == PT_MV_BINARY; }

// The properties of one object in id order, by pointer.
using PropList = std::vector<const Prop*>;

// The list points into the bag, so the bag must outlive it and stay unchanged while it is used. In
// return, large values are not copied.
PropList ListOf(const PropBag& bag) {
  PropList list;
  for (const auto& [id, p] : bag) list.push_back(&p);
  return list;
}

// The header arrives by value and grows into the whole property stream. Each property adds 16
// bytes: tag, flags, then either its value padded to 8 bytes or a size and a zero. A PT_LONG of 5
// ends in 05 and seven zero bytes. Values of variable size go to streams of their own, and the
// property stream is written last, once the sizes are known.
HRESULT WriteProps(IStorage* stg, const PropList& bag, Bytes header) {
  Bytes& ps = header;
  for (const Prop* pp : bag) {
    const Prop& p = *pp;
    ULONG type = PROP_TYPE(p.tag);
    if (type == PT_OBJECT) continue;  // written by the caller (embedded message)
    Put32(ps, p.tag);
    Put32(ps, kPropFlags);
    size_t fixed = FixedSize(type);
    HRESULT hr = S_OK;
    if (fixed) {
      BYTE v[8] = {};
      std::memcpy(v, p.value.data(), std::min<size_t>(fixed, p.value.size()));
      ps.insert(ps.end(), v, v + 8);
      continue;
    }
    ULONG size = 0;
    // Asked first, because a value kept in a stream leaves p.value empty and the branches below
    // would write nothing for it.
    if (p.stream) {
      hr = WriteStreamFrom(stg, SubstgName(p.tag), p);
      size = static_cast<ULONG>(p.streamSize);
    } else if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY || type == PT_CLSID) {
      hr = WriteStream(stg, SubstgName(p.tag), p.value);
      // The recorded size counts a terminator that is not in the stream: "abc" as PT_UNICODE
      // writes 6 bytes and records 8.
      size = static_cast<ULONG>(p.value.size()) + (type == PT_STRING8 ? 1 : type == PT_UNICODE ? 2 : 0);
    } else if (type & MV_FLAG) {
      ULONG base = type & ~MV_FLAG;
      if (IsMultiVariable(type)) {
        // The stream under the plain tag holds the lengths, and each element has its own numbered
        // stream. Unlike single strings, the elements carry their terminator: "a" and "bc" as
        // PT_MV_STRING8 give lengths 2 and 3, and a recorded size of 8. Binary elements use 8
        // bytes per length, the second half zero.
        Bytes lengths;
        for (size_t i = 0; SUCCEEDED(hr) && i < p.values.size(); ++i) {
          Bytes elem = p.values[i];
          if (base == PT_STRING8) elem.push_back(0);
          if (base == PT_UNICODE) elem.insert(elem.end(), {0, 0});
          Put32(lengths, static_cast<ULONG>(elem.size()));
          if (base == PT_BINARY) Put32(lengths, 0);
          hr = WriteStream(stg, SubstgName(p.tag, static_cast<ULONG>(i)), elem);
        }
        if (SUCCEEDED(hr)) hr = WriteStream(stg, SubstgName(p.tag), lengths);
        size = static_cast<ULONG>(lengths.size());
      } else {
        // Elements of fixed size lie end to end in one stream without lengths; three PT_LONG
        // values make 12 bytes. The reader finds their number by dividing.
        Bytes all;
        for (const auto& e : p.values) all.insert(all.end(), e.begin(), e.end());
        hr = WriteStream(stg, SubstgName(p.tag), all);
        size = static_cast<ULONG>(all.size());
      }
    }
    if (FAILED(hr)) return hr;
    Put32(ps, size);
    Put32(ps, 0);
  }
  return WriteStream(stg, kPropStream, ps);
}

// A large binary value stays in its stream; false when it is small (or the
// stream cannot be kept), so that it is read whole.
bool KeepInStream(IStorage* stg, const std::string& name, Prop& p) {
  std::u16string n = W(name);
  IStream* s = nullptr;
  if (FAILED(stg->OpenStream(n.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, &s)) || !s) return false;
  STATSTG st{};
  IStream* probe = nullptr;
  // Keeping the value requires a stream that can be cloned, since later reads go through clones.
  // The probe tests this now, while the value can still be read whole instead.
  bool keep = SUCCEEDED(s->Stat(&st, STATFLAG_NONAME)) && st.cbSize.QuadPart > kLazyValueBytes &&
              st.cbSize.QuadPart <= OleStorage::kMaxFileBytes && SUCCEEDED(s->Clone(&probe)) && probe;
  if (probe) probe->Release();
  if (!keep) {
    // Released before returning, because the caller then opens the same stream again and it is
    // opened for exclusive use.
    s->Release();
    return false;
  }
  // The shared pointer takes over the reference from OpenStream. Copies of the Prop share the
  // stream, and it is released with the last of them.
  p.stream = std::shared_ptr<IStream>(s, [](IStream* x) { x->Release(); });
  p.streamSize = st.cbSize.QuadPart;
  return true;
}

struct ReadContext {
  NameMap* names = nullptr;
};

HRESULT ReadMessageAt(IStorage* stg, MsgModel& msg, Level level, unsigned depth);

// Reads the property stream and the value streams of one object.
HRESULT ReadProps(IStorage* stg, Level level, PropBag& bag, bool& hasEmbedded) {
  // Set when an attachment names an embedded message; this function does not open it, so the
  // caller has to act on the flag.
  hasEmbedded = false;
  Bytes ps;
  HRESULT hr = ReadStream(stg, kPropStream, ps);
  if (FAILED(hr)) return hr;
  size_t hs = HeaderSize(level);
  // What follows the header must be whole 16-byte entries: a top-level stream with three
  // properties has 32 + 48 = 80 bytes.
  if (ps.size() < hs || (ps.size() - hs) % 16 != 0) return MAPI_E_CORRUPT_DATA;
  for (size_t off = hs; off < ps.size(); off += 16) {
    const BYTE* e = ps.data() + off;
    ULONG tag = Get32(e);
    ULONG type = PROP_TYPE(tag);
    ULONG id = PROP_ID(tag);
    if (id == PROP_ID_NULL || id == PROP_ID_INVALID) return MAPI_E_CORRUPT_DATA;
    // The bag is keyed by id without the type, so a second entry with the same id would overwrite
    // the first. It is refused, even when the types differ.
    if (bag.count(id)) return MAPI_E_CORRUPT_DATA;
    Prop p;
    p.tag = tag;
    // Entries without a real type are dropped and do not reach the bag.
    if (type == PT_NULL || type == PT_UNSPECIFIED) continue;
    if (type == PT_OBJECT) {
      // Only an attachment's data object is an object here; what it holds is
      // read by the caller.
      if (level != Level::Part || tag != PR_ATTACH_DATA_OBJ) return MAPI_E_CORRUPT_DATA;
      hasEmbedded = true;
      continue;
    }
    if (!IsKnownType(type)) return MAPI_E_CORRUPT_DATA;
    size_t fixed = FixedSize(type);
    if (fixed) {
      // A fixed value lies in the entry itself, after the 4-byte tag and 4-byte flags.
      p.value.assign(e + 8, e + 8 + fixed);
    } else if (type == PT_BINARY && KeepInStream(stg, SubstgName(tag), p)) {
      // left where it is
    } else if (type == PT_STRING8 || type == PT_UNICODE || type == PT_BINARY || type == PT_CLSID) {
      hr = ReadStream(stg, SubstgName(tag), p.value);
      if (FAILED(hr)) return hr;
      // Later code reads 16 bytes from a stored GUID without asking for its size, so the size is
      // settled here.
      if (type == PT_CLSID && p.value.size() != 16) return MAPI_E_CORRUPT_DATA;
      if (type == PT_UNICODE && p.value.size() % 2 != 0) return MAPI_E_CORRUPT_DATA;
      // Some writers keep the terminator in the stream.
      if (type == PT_STRING8) p.value.resize(std::find(p.value.begin(), p.value.end(), 0) - p.value.begin());
      // Passing through text cuts the value at its first zero unit, which drops a stored
      // terminator.
      if (type == PT_UNICODE) p.value = U16ToBytes(BytesToU16(p.value));
    } else {
      ULONG base = type & ~MV_FLAG;
      Bytes s;
      hr = ReadStream(stg, SubstgName(tag), s);
      if (FAILED(hr)) return hr;
      if (IsMultiVariable(type)) {
        size_t step = base == PT_BINARY ? 8 : 4;
        // The count is limited before the loop, since each element costs the opening of another
        // stream.
        if (s.size() % step != 0 || s.size() / step > kMaxMultiValues) return MAPI_E_CORRUPT_DATA;
        size_t count = s.size() / step;
        for (size_t i = 0; i < count; ++i) {
          Bytes elem;
          hr = ReadStream(stg, SubstgName(tag, static_cast<ULONG>(i)), elem);
          if (FAILED(hr)) return hr;
          // The recorded length includes any terminator, so it is compared before the terminator
          // is cut off below.
          if (Get32(s.data() + i * step) != elem.size()) return MAPI_E_CORRUPT_DATA;
          if (base == PT_STRING8) elem.resize(std::find(elem.begin(), elem.end(), 0) - elem.begin());
          if (base == PT_UNICODE) {
            if (elem.size() % 2) return MAPI_E_CORRUPT_DATA;
            elem = U16ToBytes(BytesToU16(elem));
          }
          p.values.push_back(std::move(elem));
        }
      } else {
        // FixedSize answers 0 for a GUID, so its 16 bytes are named here. A remaining 0 means a
        // type without a known element size, and it has to be tested before the divisions that
        // follow.
        size_t es = base == PT_CLSID ? 16 : FixedSize(base);
        if (es == 0 || s.size() % es != 0 || s.size() / es > kMaxMultiValues) return MAPI_E_CORRUPT_DATA;
        for (size_t i = 0; i < s.size(); i += es) p.values.emplace_back(s.begin() + i, s.begin() + i + es);
      }
    }
    bag[id] = std::move(p);
  }
  return S_OK;
}

// Writes one message and calls itself for embedded ones: first the message's properties, then a
// numbered storage per recipient and per attachment. The limits on depth, recipients and
// attachments are the ones ReadMessageAt applies, so a message beyond them is refused here instead
// of becoming unreadable.
HRESULT WriteMessageAt(IStorage* stg, const MsgModel& msg, Level level, unsigned depth) {
  if (depth > kMaxEmbedDepth) return MAPI_E_NOT_ENOUGH_RESOURCES;
  if (msg.recips.size() > kMaxRecipients || msg.attachs.size() > kMaxAttachments) return MAPI_E_TOO_BIG;
  // Eight zero bytes and four counts make the 24-byte header of an embedded message; the top level
  // is padded to 32. The next ids equal the counts because the storages are numbered from 0
  // without gaps.
  Bytes header(8, 0);
  Put32(header, static_cast<ULONG>(msg.recips.size()));   // next recipient id
  Put32(header, static_cast<ULONG>(msg.attachs.size()));  // next attachment id
  Put32(header, static_cast<ULONG>(msg.recips.size()));
  Put32(header, static_cast<ULONG>(msg.attachs.size()));
  if (level == Level::Top) header.resize(32, 0);
  HRESULT hr = WriteProps(stg, ListOf(msg.props), header);
  for (size_t i = 0; SUCCEEDED(hr) && i < msg.recips.size(); ++i) {
    IStorage* sub = nullptr;
    hr = CreateSub(stg, PartName(kRecipPrefix, static_cast<ULONG>(i)), &sub);
    if (FAILED(hr)) break;
    hr = WriteProps(sub, ListOf(msg.recips[i]), Bytes(8, 0));
    sub->Release();
  }
  for (size_t i = 0; SUCCEEDED(hr) && i < msg.attachs.size(); ++i) {
    const AttachModel& a = *msg.attachs[i];
    IStorage* sub = nullptr;
    hr = CreateSub(stg, PartName(kAttachPrefix, static_cast<ULONG>(i)), &sub);
    if (FAILED(hr)) break;
    // The attachment's properties with its number, without copying them
    // (an attachment's data can be large).
    Prop num;
    num.tag = PR_ATTACH_NUM;
    num.value.resize(4);
    std::memcpy(num.value.data(), &a.num, 4);
    PropList props;
    // Puts the number in its place among the sorted ids: with 0x0E20 and 0x3705 in the bag, the
    // number's id 0x0E21 goes between them. If no higher id follows, it is added after the loop.
    bool numDone = false;
    for (const auto& [id, p] : a.props) {
      // A stored number is skipped because a.num is the one that counts. With an embedded message,
      // a property under the data object's id is skipped too, since the header already holds that
      // entry and ReadProps refuses a repeated id.
      if (id == PROP_ID(PR_ATTACH_NUM) || (a.embedded && id == PROP_ID(PR_ATTACH_DATA_OBJ))) continue;
      if (!numDone && id > PROP_ID(PR_ATTACH_NUM)) {
        props.push_back(&num);
        numDone = true;
      }
      props.push_back(&p);
    }
    if (!numDone) props.push_back(&num);
    // The object's entry is placed directly behind the 8-byte header, where a reader sees it as
    // the first property. WriteProps itself leaves PT_OBJECT out.
    Bytes ah(8, 0);
    if (a.embedded) {
      // The embedded message's entry: its size field marks an object.
      Put32(ah, PR_ATTACH_DATA_OBJ);
      Put32(ah, kPropFlags);
      Put32(ah, kObjectSize);
      Put32(ah, 0);
    }
    hr = WriteProps(sub, props, ah);
    if (SUCCEEDED(hr) && a.embedded) {
      IStorage* emb = nullptr;
      hr = CreateSub(sub, kEmbeddedStorage, &emb);
      if (SUCCEEDED(hr)) {
        hr = WriteMessageAt(emb, *a.embedded, Level::Embedded, depth + 1);
        emb->Release();
      }
    }
    sub->Release();
  }
  return hr;
}

// Reads one message: its properties, then recipients, then attachments, calling itself for each
// embedded message. Most failures return at once, so after an error msg may be partly filled and
// should not be used.
HRESULT ReadMessageAt(IStorage* stg, MsgModel& msg, Level level, unsigned depth) {
  if (depth > kMaxEmbedDepth) return MAPI_E_CORRUPT_DATA;
  bool hasEmbedded = false;
  HRESULT hr = ReadProps(stg, level, msg.props, hasEmbedded);
  if (FAILED(hr)) return hr;
  // An embedded message can hang only on an attachment, so the flag is an error on a message and,
  // further down, on a recipient.
  if (hasEmbedded) return MAPI_E_CORRUPT_DATA;
  std::vector<std::pair<std::u16string, bool>> elements;
  hr = ListElements(stg, elements);
  if (FAILED(hr)) return MAPI_E_CORRUPT_DATA;
  // The maps sort the parts by the number in their names, so the order of recipients and
  // attachments does not depend on how the storage lists its elements. Gaps in the numbers are
  // accepted.
  std::map<ULONG, std::u16string> recipNames, attachNames;
  for (const auto& [name, isStorage] : elements) {
    ULONG idx = 0;
    if (isStorage && PartIndex(name, kRecipPrefix, idx)) recipNames[idx] = name;
    if (isStorage && PartIndex(name, kAttachPrefix, idx)) attachNames[idx] = name;
  }
  if (recipNames.size() > kMaxRecipients || attachNames.size() > kMaxAttachments) return MAPI_E_CORRUPT_DATA;

  std::set<ULONG> rowIds;
  for (const auto& [idx, name] : recipNames) {
    IStorage* sub = nullptr;
    if (FAILED(stg->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub)))
      return MAPI_E_CORRUPT_DATA;
    PropBag bag;
    hr = ReadProps(sub, Level::Part, bag, hasEmbedded);
    sub->Release();
    if (FAILED(hr)) return hr;
    if (hasEmbedded) return MAPI_E_CORRUPT_DATA;
    auto it = bag.find(PROP_ID(PR_ROWID));
    // The tests depend on their order: the full tag is compared first, which ensures a 4-byte
    // value for Get32, and only then is the id claimed in the set. A failed insert means an
    // earlier recipient already has it.
    if (it == bag.end() || it->second.tag != PR_ROWID || !rowIds.insert(Get32(it->second.value.data())).second) {
      bag.erase(PROP_ID(PR_ROWID));  // missing or clashing row ids are given anew below
    }
    msg.recips.push_back(std::move(bag));
  }
  // New ids are given in a second pass, when all the kept ones are known, so they cannot clash.
  // Recipients with 5, 5 and no id end up with 5, 6 and 7.
  for (auto& r : msg.recips) {
    if (r.count(PROP_ID(PR_ROWID))) continue;
    ULONG id = rowIds.empty() ? 0 : *rowIds.rbegin() + 1;
    rowIds.insert(id);
    Prop p;
    p.tag = PR_ROWID;
    p.value.resize(4);
    std::memcpy(p.value.data(), &id, 4);
    r[PROP_ID(PR_ROWID)] = p;
  }
  // One above the highest id in use, so the next recipient added gets a free one.
  msg.nextRowId = rowIds.empty() ? 0 : *rowIds.rbegin() + 1;

  std::set<ULONG> nums;
  for (const auto& [idx, name] : attachNames) {
    IStorage* sub = nullptr;
    if (FAILED(stg->OpenStorage(name.c_str(), nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, nullptr, 0, &sub)))
      return MAPI_E_CORRUPT_DATA;
    auto a = std::make_shared<AttachModel>();
    hr = ReadProps(sub, Level::Part, a->props, hasEmbedded);
    if (SUCCEEDED(hr) && hasEmbedded) {
      IStorage* emb = nullptr;
      if (FAILED(OpenSub(sub, kEmbeddedStorage, &emb))) {
        hr = MAPI_E_CORRUPT_DATA;
      } else {
        a->embedded = std::make_shared<MsgModel>();
        hr = ReadMessageAt(emb, *a->embedded, Level::Embedded, depth + 1);
        emb->Release();
      }
    }
    sub->Release();
    if (FAILED(hr)) return hr;
    auto it = a->props.find(PROP_ID(PR_ATTACH_NUM));
    // The number in the storage's name serves when the attachment has no PR_ATTACH_NUM of its own.
    ULONG num = idx;
    if (it != a->props.end() && it->second.tag == PR_ATTACH_NUM) num = Get32(it->second.value.data());
    // The number lives in a->num from here on; WriteMessageAt puts the property back when it
    // saves.
    a->props.erase(PROP_ID(PR_ATTACH_NUM));
    // A repeated number moves to one above the highest so far: two attachments both numbered 0
    // become 0 and 1.
    if (!nums.insert(num).second) {
      num = *nums.rbegin() + 1;
      nums.insert(num);
    }
    a->num = num;
    msg.attachs.push_back(std::move(a));
  }
  msg.nextAttachNum = nums.empty() ? 0 : *nums.rbegin() + 1;
  return S_OK;
}

// ---- named properties ----

ULONG GuidIndex(const GUID& g, std::vector<GUID>& guids) {
  // Indexes 1 and 2 stand for the two well-known sets, which are not stored. Others start at 3, in
  // the order they are first met: the first GUID added makes the size 1 and gives 1 + 2 = 3.
  if (g == PS_MAPI) return 1;
  if (g == PS_PUBLIC_STRINGS) return 2;
  for (size_t i = 0; i < guids.size(); ++i)
    if (guids[i] == g) return static_cast<ULONG>(i + 3);
  guids.push_back(g);
  return static_cast<ULONG>(guids.size() + 2);
}

// Writes the table that ties property ids from 0x8000 up to their names: a GUID list, 8-byte
// entries, the strings, and hash buckets for finding a name quickly. The GUID list fills up while
// the entries are built, so the streams are written after the loop.
HRESULT WriteNames(IStorage* stg, const NameMap& names) {
  IStorage* sub = nullptr;
  HRESULT hr = CreateSub(stg, kNameIdStorage, &sub);
  if (FAILED(hr)) return hr;
  std::vector<GUID> guids;
  Bytes entries, strings;
  std::map<ULONG, Bytes> buckets;
  for (const auto& [id, n] : names.names) {
    ULONG gi = GuidIndex(n.guid, guids);
    // Packs three things into 32 bits: the id's distance from 0x8000 in the high half, the GUID
    // index above the lowest bit, and in the lowest bit whether the name is a string. Id 0x8002
    // with GUID index 3 and a string name gives 0x00020007.
    ULONG ik = ((id - 0x8000) << 16) | (gi << 1) | (n.kind == MNID_STRING ? 1 : 0);
    ULONG key = 0, hash = 0;
    if (n.kind == MNID_STRING) {
      Bytes s = U16ToBytes(n.name);
      // The key of a string name is the offset of its length field. Strings are padded to a
      // multiple of four: "abc" takes 4 + 6 bytes and two of padding, so the next key is 12.
      key = static_cast<ULONG>(strings.size());
      // The checksum covers the UTF-16 bytes without length, terminator or padding.
      hash = static_cast<ULONG>(crc32(0, s.data(), static_cast<uInt>(s.size())));
      Put32(strings, static_cast<ULONG>(s.size()));
      strings.insert(strings.end(), s.begin(), s.end());
      while (strings.size() % 4) strings.push_back(0);
    } else {
      key = hash = static_cast<ULONG>(n.id);
    }
    Put32(entries, key);
    Put32(entries, ik);
    // Numeric id 0x8005 with GUID index 3 gives 0x8005 ^ 6 = 0x8003, which leaves 4 when divided
    // by 31, so the entry goes to bucket 0x1004.
    ULONG bucket = 0x1000 + ((hash ^ ((gi << 1) | (n.kind == MNID_STRING ? 1 : 0))) % kBucketCount);
    Bytes& b = buckets[bucket];
    Put32(b, hash);
    Put32(b, ik);
  }
  Bytes g;
  for (const auto& x : guids) {
    BYTE raw[16];
    GuidToBytes(x, raw);
    g.insert(g.end(), raw, raw + 16);
  }
  hr = WriteStream(sub, SubstgName(kGuidStream), g);
  if (SUCCEEDED(hr)) hr = WriteStream(sub, SubstgName(kEntryStream), entries);
  if (SUCCEEDED(hr)) hr = WriteStream(sub, SubstgName(kStringStream), strings);
  for (const auto& [bucket, data] : buckets) {
    if (FAILED(hr)) break;
    hr = WriteStream(sub, SubstgName((bucket << 16) | PT_BINARY), data);
  }
  sub->Release();
  return hr;
}

HRESULT ReadNames(IStorage* stg, NameMap& names) {
  IStorage* sub = nullptr;
  // A message without this storage is valid and leaves the map as it was.
  if (FAILED(OpenSub(stg, kNameIdStorage, &sub))) return S_OK;  // no named properties
  Bytes g, entries, strings;
  bool missing = false;
  HRESULT hr = ReadStream(sub, SubstgName(kGuidStream), g, missing);
  // An absent stream is taken as empty. Each call sets missing anew and a later one runs only
  // after success, so a real read error is not cleared by the lines that follow.
  if (missing) { g.clear(); hr = S_OK; }
  if (SUCCEEDED(hr)) hr = ReadStream(sub, SubstgName(kEntryStream), entries, missing);
  if (missing) { entries.clear(); hr = S_OK; }
  if (SUCCEEDED(hr)) hr = ReadStream(sub, SubstgName(kStringStream), strings, missing);
  if (missing) { strings.clear(); hr = S_OK; }
  sub->Release();
  if (FAILED(hr)) return hr;
  // Whole GUIDs and whole entries are required, and the limit on entries holds before any of them
  // is used. The hash buckets are not read; the entries alone are enough to rebuild both maps.
  if (g.size() % 16 || entries.size() % 8 || entries.size() / 8 > kMaxNamedProps) return MAPI_E_CORRUPT_DATA;
  size_t guidCount = g.size() / 16;
  for (size_t off = 0; off < entries.size(); off += 8) {
    ULONG key = Get32(entries.data() + off);
    ULONG ik = Get32(entries.data() + off + 4);
    // Undoes the packing of WriteNames: 0x00020007 gives GUID index 3, id 0x8002 and a string
    // name.
    ULONG gi = (ik >> 1) & 0x7FFF;
    ULONG id = 0x8000 + (ik >> 16);
    NamedProp n;
    n.kind = (ik & 1) ? MNID_STRING : MNID_ID;
    // 0xFFFF is not a usable property id, so the range ends one below it.
    if (id > 0xFFFE) return MAPI_E_CORRUPT_DATA;
    if (gi == 1) {
      n.guid = PS_MAPI;
    } else if (gi == 2) {
      n.guid = PS_PUBLIC_STRINGS;
    } else if (gi >= 3 && gi - 3 < guidCount) {
      n.guid = GuidFromBytes(g.data() + (gi - 3) * 16);
    } else {
      return MAPI_E_CORRUPT_DATA;
    }
    if (n.kind == MNID_STRING) {
      // The key is compared with the size first, because the subtraction after it is unsigned and
      // would wrap around for a key past the end. Then the four bytes of the length must fit, and
      // after them the text itself.
      if (key > strings.size() || strings.size() - key < 4) return MAPI_E_CORRUPT_DATA;
      ULONG len = Get32(strings.data() + key);
      if (len % 2 || len > strings.size() - key - 4) return MAPI_E_CORRUPT_DATA;
      n.name = BytesToU16(Bytes(strings.begin() + key + 4, strings.begin() + key + 4 + len));
    } else {
      n.id = static_cast<LONG>(key);
    }
    // Ids and names must pair off one to one. A repeat on either side would leave the two maps
    // disagreeing.
    if (names.names.count(id) || names.ids.count(n)) return MAPI_E_CORRUPT_DATA;
    names.names[id] = n;
    names.ids[n] = id;
  }
  return S_OK;
}

}  // namespace

// ---- values ----

size_t FixedSize(ULONG type) {
  // Size in bytes of a value that fits into a property entry. The answer 0 covers variable,
  // multi-valued and unknown types alike, and callers use it as a test; PT_CLSID is among them, as
  // its 16 bytes do not fit.
  switch (type) {
    case PT_I2:
    case PT_BOOLEAN: return 2;
    case PT_LONG:
    case PT_R4:
    case PT_ERROR: return 4;
    case PT_DOUBLE:
    case PT_CURRENCY:
    case PT_APPTIME:
    case PT_I8:
    case PT_SYSTIME: return 8;
    default: return 0;
  }
}

// Types that ReadProps accepts. One added here also needs its branches in ReadProps, WriteProps,
// FromSProp and ToSProp.
bool IsKnownType(ULONG type) {
  if (FixedSize(type)) return true;
  switch (type) {
    case PT_STRING8:
    case PT_UNICODE:
    case PT_BINARY:
    case PT_CLSID:
    case PT_OBJECT:
    case PT_MV_I2:
    case PT_MV_LONG:
    case PT_MV_R4:
    case PT_MV_DOUBLE:
    case PT_MV_CURRENCY:
    case PT_MV_APPTIME:
    case PT_MV_SYSTIME:
    case PT_MV_I8:
    case PT_MV_CLSID:
    case PT_MV_STRING8:
    case PT_MV_UNICODE:
    case PT_MV_BINARY: return true;
    default: return false;
  }
}

// UTF-16LE bytes to text, up to the first terminator. The units are copied
// whole: this build runs little-endian only (checked below).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "UTF-16LE is copied as it lies in memory");

std::u16string BytesToU16(const Bytes& b) {
  // An odd last byte is ignored. The bytes are copied instead of read through a cast pointer,
  // because a byte buffer need not be aligned for 16-bit units.
  size_t units = b.size() / 2;
  std::u16string s(units, u'\0');
  if (units) std::memcpy(s.data(), b.data(), units * 2);
  size_t end = s.find(u'\0');
  if (end != std::u16string::npos) s.resize(end);
  return s;
}

// Adds no terminator; those who need one on disk or in memory append it themselves.
Bytes U16ToBytes(const std::u16string& s) {
  const BYTE* p = reinterpret_cast<const BYTE*>(s.data());
  return Bytes(p, p + s.size() * 2);
}

// Gives the order by which the ids map finds a name. After GUID and kind, only the field that
// belongs to the kind is compared, so a leftover value in the other field does not make two names
// differ.
bool operator<(const NamedProp& a, const NamedProp& b) {
  int c = std::memcmp(&a.guid, &b.guid, sizeof(GUID));
  if (c != 0) return c < 0;
  if (a.kind != b.kind) return a.kind < b.kind;
  if (a.kind == MNID_ID) return a.id < b.id;
  return a.name < b.name;
}

// Answers the existing id of a known name, otherwise the one after the highest in use: 0x8000 for
// the first name, then 0x8001. The answer 0 means the table is full. Both maps are updated
// together, as ReadNames does.
ULONG NameMap::Add(const NamedProp& n) {
  auto it = ids.find(n);
  if (it != ids.end()) return it->second;
  ULONG id = names.empty() ? 0x8000 : names.rbegin()->first + 1;
  if (id > 0x8000 + kMaxNamedProps - 1) return 0;
  ids[n] = id;
  names[id] = n;
  return id;
}

// Copying the model copies only the pointers to its attachments, so each is then replaced by a
// copy of its own, down through embedded messages. Values kept in a stream still share that
// stream, which works because readers use clones.
std::shared_ptr<MsgModel> DeepCopy(const MsgModel& m) {
  auto c = std::make_shared<MsgModel>(m);
  for (auto& a : c->attachs) a = DeepCopy(*a);
  return c;
}

std::shared_ptr<AttachModel> DeepCopy(const AttachModel& a) {
  auto c = std::make_shared<AttachModel>(a);
  if (c->embedded) c->embedded = DeepCopy(*c->embedded);
  return c;
}

namespace {

// Adds each element as its own block of bytes. The size passed as elem must not exceed sizeof(T),
// or the copy would run past the last element.
template <typename T>
HRESULT TakeArray(ULONG count, const T* src, std::vector<Bytes>& out, size_t elem) {
  if (count > kMaxMultiValues) return MAPI_E_TOO_BIG;
  if (count && !src) return MAPI_E_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) {
    const BYTE* p = reinterpret_cast<const BYTE*>(src + i);
    out.emplace_back(p, p + elem);
  }
  return S_OK;
}

}  // namespace

// Copies a caller's value into the stored form: strings without terminator, GUIDs as 16 bytes,
// multiple values one per element. Nothing in out points to the caller's memory. The tag is set
// before the value is checked, so after a failure out must be thrown away.
HRESULT FromSProp(const SPropValue& v, Prop& out) {
  out = Prop();
  out.tag = v.ulPropTag;
  ULONG type = PROP_TYPE(v.ulPropTag);
  const _PV& pv = v.Value;
  switch (type) {
    case PT_I2: out.value.resize(2); std::memcpy(out.value.data(), &pv.i, 2); return S_OK;
    // Any non-zero flag is stored as 1, in two bytes.
    case PT_BOOLEAN: { unsigned short b = pv.b ? 1 : 0; out.value.resize(2); std::memcpy(out.value.data(), &b, 2); return S_OK; }
    case PT_LONG: out.value.resize(4); std::memcpy(out.value.data(), &pv.l, 4); return S_OK;
    case PT_ERROR: out.value.resize(4); std::memcpy(out.value.data(), &pv.err, 4); return S_OK;
    case PT_R4: out.value.resize(4); std::memcpy(out.value.data(), &pv.flt, 4); return S_OK;
    case PT_DOUBLE:
    case PT_APPTIME: out.value.resize(8); std::memcpy(out.value.data(), &pv.dbl, 8); return S_OK;
    case PT_CURRENCY: out.value.resize(8); std::memcpy(out.value.data(), &pv.cur, 8); return S_OK;
    case PT_I8: out.value.resize(8); std::memcpy(out.value.data(), &pv.li, 8); return S_OK;
    case PT_SYSTIME: out.value.resize(8); std::memcpy(out.value.data(), &pv.ft, 8); return S_OK;
    case PT_STRING8:
      if (!pv.lpszA) return MAPI_E_INVALID_PARAMETER;
      out.value.assign(pv.lpszA, pv.lpszA + std::strlen(pv.lpszA));
      return S_OK;
    case PT_UNICODE: {
      if (!pv.lpszW) return MAPI_E_INVALID_PARAMETER;
      std::u16string s(pv.lpszW);
      out.value = U16ToBytes(s);
      return S_OK;
    }
    case PT_BINARY:
      // A null pointer is accepted when the count is 0, which stores an empty value.
      if (pv.bin.cb && !pv.bin.lpb) return MAPI_E_INVALID_PARAMETER;
      out.value.assign(pv.bin.lpb, pv.bin.lpb + pv.bin.cb);
      return S_OK;
    case PT_CLSID:
      if (!pv.lpguid) return MAPI_E_INVALID_PARAMETER;
      out.value.resize(16);
      GuidToBytes(*pv.lpguid, out.value.data());
      return S_OK;
    case PT_MV_I2: return TakeArray(pv.MVi.cValues, pv.MVi.lpi, out.values, 2);
    case PT_MV_LONG: return TakeArray(pv.MVl.cValues, pv.MVl.lpl, out.values, 4);
    case PT_MV_R4: return TakeArray(pv.MVflt.cValues, pv.MVflt.lpflt, out.values, 4);
    case PT_MV_DOUBLE: return TakeArray(pv.MVdbl.cValues, pv.MVdbl.lpdbl, out.values, 8);
    case PT_MV_APPTIME: return TakeArray(pv.MVat.cValues, pv.MVat.lpat, out.values, 8);
    case PT_MV_CURRENCY: return TakeArray(pv.MVcur.cValues, pv.MVcur.lpcur, out.values, 8);
    case PT_MV_SYSTIME: return TakeArray(pv.MVft.cValues, pv.MVft.lpft, out.values, 8);
    case PT_MV_I8: return TakeArray(pv.MVli.cValues, pv.MVli.lpli, out.values, 8);
    case PT_MV_CLSID: {
      if (pv.MVguid.cValues > kMaxMultiValues || (pv.MVguid.cValues && !pv.MVguid.lpguid)) return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < pv.MVguid.cValues; ++i) {
        Bytes b(16);
        GuidToBytes(pv.MVguid.lpguid[i], b.data());
        out.values.push_back(std::move(b));
      }
      return S_OK;
    }
    case PT_MV_STRING8:
      if (pv.MVszA.cValues > kMaxMultiValues || (pv.MVszA.cValues && !pv.MVszA.lppszA)) return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < pv.MVszA.cValues; ++i) {
        const char* s = pv.MVszA.lppszA[i];
        if (!s) return MAPI_E_INVALID_PARAMETER;
        out.values.emplace_back(s, s + std::strlen(s));
      }
      return S_OK;
    case PT_MV_UNICODE:
      if (pv.MVszW.cValues > kMaxMultiValues || (pv.MVszW.cValues && !pv.MVszW.lppszW)) return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < pv.MVszW.cValues; ++i) {
        if (!pv.MVszW.lppszW[i]) return MAPI_E_INVALID_PARAMETER;
        out.values.push_back(U16ToBytes(std::u16string(pv.MVszW.lppszW[i])));
      }
      return S_OK;
    case PT_MV_BINARY:
      if (pv.MVbin.cValues > kMaxMultiValues || (pv.MVbin.cValues && !pv.MVbin.lpbin)) return MAPI_E_INVALID_PARAMETER;
      for (ULONG i = 0; i < pv.MVbin.cValues; ++i) {
        const SBinary& b = pv.MVbin.lpbin[i];
        if (b.cb && !b.lpb) return MAPI_E_INVALID_PARAMETER;
        out.values.emplace_back(b.lpb, b.lpb + b.cb);
      }
      return S_OK;
    default: return MAPI_E_INVALID_TYPE;
  }
}

namespace {

// Asks the caller's allocator for memory tied to parent. A request for 0 bytes becomes 1, so that
// an empty value still gets a valid pointer. The code using it frees nothing after an error,
// because the parent's release covers the blocks.
HRESULT More(LPALLOCATEMORE allocMore, void* parent, size_t size, void** out) {
  if (size > 0xFFFFFFF0u) return MAPI_E_NOT_ENOUGH_MEMORY;
  SCODE sc = allocMore(static_cast<ULONG>(size ? size : 1), parent, out);
  if (FAILED(sc) || !*out) return MAPI_E_NOT_ENOUGH_MEMORY;
  return S_OK;
}

// Text of a string property in the wanted width (both widths are interchangeable).
HRESULT StringOut(const Bytes& stored, ULONG storedType, ULONG wantType, LPALLOCATEMORE allocMore, void* parent,
                  void** out) {
  // Text already in the wanted width is copied, otherwise it is converted between UTF-8 and
  // UTF-16. The terminator is added here: one accented letter stored as two UTF-8 bytes becomes
  // one unit and takes (1 + 1) * 2 = 4 bytes.
  if (wantType == PT_STRING8) {
    std::string s = storedType == PT_STRING8 ? std::string(stored.begin(), stored.end())
                                             : Utf16ToUtf8(BytesToU16(stored));
    HRESULT hr = More(allocMore, parent, s.size() + 1, out);
    if (FAILED(hr)) return hr;
    std::memcpy(*out, s.c_str(), s.size() + 1);
    return S_OK;
  }
  std::u16string w = storedType == PT_UNICODE ? BytesToU16(stored)
                                              : Utf8ToUtf16(std::string(stored.begin(), stored.end()));
  HRESULT hr = More(allocMore, parent, (w.size() + 1) * 2, out);
  if (FAILED(hr)) return hr;
  std::memcpy(*out, w.c_str(), (w.size() + 1) * 2);
  return S_OK;
}

template <typename T>
HRESULT GiveArray(const std::vector<Bytes>& values, LPALLOCATEMORE allocMore, void* parent, ULONG& count, T*& arr) {
  void* p = nullptr;
  HRESULT hr = More(allocMore, parent, values.size() * sizeof(T), &p);
  if (FAILED(hr)) return hr;
  arr = static_cast<T*>(p);
  for (size_t i = 0; i < values.size(); ++i) {
    // Starts at zero, so an element shorter than T gets zero bytes in its upper part.
    T v{};
    std::memcpy(&v, values[i].data(), std::min(sizeof(T), values[i].size()));
    arr[i] = v;
  }
  count = static_cast<ULONG>(values.size());
  return S_OK;
}

}  // namespace

// Turns a stored property into the caller's structure, with everything that does not fit into it
// allocated under parent. PT_UNSPECIFIED means the stored type; apart from that only the two
// string widths convert into each other, and another type is answered as not found. The tag
// returned names the type actually delivered.
HRESULT ToSProp(const Prop& p, ULONG wantedTag, SPropValue& out, LPALLOCATEMORE allocMore, void* parent) {
  ULONG stored = PROP_TYPE(p.tag);
  ULONG want = PROP_TYPE(wantedTag);
  if (want == PT_UNSPECIFIED) want = stored;
  bool strings = (stored == PT_STRING8 || stored == PT_UNICODE) && (want == PT_STRING8 || want == PT_UNICODE);
  bool mvStrings = (stored == PT_MV_STRING8 || stored == PT_MV_UNICODE) && (want == PT_MV_STRING8 || want == PT_MV_UNICODE);
  if (want != stored && !strings && !mvStrings) return MAPI_E_NOT_FOUND;
  std::memset(&out, 0, sizeof(out));
  out.ulPropTag = CHANGE_PROP_TYPE(p.tag, want);
  _PV& pv = out.Value;
  size_t fixed = FixedSize(want);
  if (fixed) {
    // The members of the union share one starting address, so the stored bytes can be copied there
    // without knowing which member is meant.
    std::memcpy(&pv, p.value.data(), std::min(fixed, p.value.size()));
    return S_OK;
  }
  void* mem = nullptr;
  HRESULT hr = S_OK;
  switch (want) {
    case PT_STRING8:
    case PT_UNICODE:
      hr = StringOut(p.value, stored, want, allocMore, parent, &mem);
      if (SUCCEEDED(hr) && want == PT_STRING8) pv.lpszA = static_cast<LPSTR>(mem);
      if (SUCCEEDED(hr) && want == PT_UNICODE) pv.lpszW = static_cast<LPWSTR>(mem);
      return hr;
    case PT_BINARY: {
      ULONGLONG size = ValueSize(p);
      // The count in the result has 32 bits, so a larger value cannot be handed out this way and
      // has to be read through its stream.
      if (size > 0xFFFFFFF0ull) return MAPI_E_NOT_ENOUGH_MEMORY;
      hr = More(allocMore, parent, static_cast<size_t>(size), &mem);
      if (FAILED(hr)) return hr;
      hr = CopyValue(p, mem, static_cast<size_t>(size));
      if (FAILED(hr)) return hr;
      pv.bin.cb = static_cast<ULONG>(size);
      pv.bin.lpb = static_cast<LPBYTE>(mem);
      return S_OK;
    }
    case PT_CLSID:
      hr = More(allocMore, parent, sizeof(GUID), &mem);
      if (FAILED(hr)) return hr;
      *static_cast<GUID*>(mem) = GuidFromBytes(p.value.data());
      pv.lpguid = static_cast<LPGUID>(mem);
      return S_OK;
    case PT_MV_I2: return GiveArray(p.values, allocMore, parent, pv.MVi.cValues, pv.MVi.lpi);
    case PT_MV_LONG: return GiveArray(p.values, allocMore, parent, pv.MVl.cValues, pv.MVl.lpl);
    case PT_MV_R4: return GiveArray(p.values, allocMore, parent, pv.MVflt.cValues, pv.MVflt.lpflt);
    case PT_MV_DOUBLE: return GiveArray(p.values, allocMore, parent, pv.MVdbl.cValues, pv.MVdbl.lpdbl);
    case PT_MV_APPTIME: return GiveArray(p.values, allocMore, parent, pv.MVat.cValues, pv.MVat.lpat);
    case PT_MV_CURRENCY: return GiveArray(p.values, allocMore, parent, pv.MVcur.cValues, pv.MVcur.lpcur);
    case PT_MV_SYSTIME: return GiveArray(p.values, allocMore, parent, pv.MVft.cValues, pv.MVft.lpft);
    case PT_MV_I8: return GiveArray(p.values, allocMore, parent, pv.MVli.cValues, pv.MVli.lpli);
    case PT_MV_CLSID: {
      hr = More(allocMore, parent, p.values.size() * sizeof(GUID), &mem);
      if (FAILED(hr)) return hr;
      auto* g = static_cast<GUID*>(mem);
      for (size_t i = 0; i < p.values.size(); ++i) g[i] = GuidFromBytes(p.values[i].data());
      pv.MVguid.cValues = static_cast<ULONG>(p.values.size());
      pv.MVguid.lpguid = g;
      return S_OK;
    }
    case PT_MV_BINARY: {
      hr = More(allocMore, parent, p.values.size() * sizeof(SBinary), &mem);
      if (FAILED(hr)) return hr;
      auto* b = static_cast<SBinary*>(mem);
      for (size_t i = 0; i < p.values.size(); ++i) {
        void* d = nullptr;
        hr = More(allocMore, parent, p.values[i].size(), &d);
        if (FAILED(hr)) return hr;
        // An empty element still gets a block of its own, so its pointer is not null even though
        // its count is 0.
        if (!p.values[i].empty()) std::memcpy(d, p.values[i].data(), p.values[i].size());
        b[i].cb = static_cast<ULONG>(p.values[i].size());
        b[i].lpb = static_cast<LPBYTE>(d);
      }
      pv.MVbin.cValues = static_cast<ULONG>(p.values.size());
      pv.MVbin.lpbin = b;
      return S_OK;
    }
    case PT_MV_STRING8:
    case PT_MV_UNICODE: {
      hr = More(allocMore, parent, p.values.size() * sizeof(void*), &mem);
      if (FAILED(hr)) return hr;
      auto** arr = static_cast<void**>(mem);
      for (size_t i = 0; i < p.values.size(); ++i) {
        // Without the multi-value flag, the types are the single string types that StringOut
        // expects: 0x101E becomes 0x001E.
        hr = StringOut(p.values[i], stored & ~MV_FLAG, want & ~MV_FLAG, allocMore, parent, &arr[i]);
        if (FAILED(hr)) return hr;
      }
      if (want == PT_MV_STRING8) {
        pv.MVszA.cValues = static_cast<ULONG>(p.values.size());
        pv.MVszA.lppszA = reinterpret_cast<LPSTR*>(arr);
      } else {
        pv.MVszW.cValues = static_cast<ULONG>(p.values.size());
        pv.MVszW.lppszW = reinterpret_cast<LPWSTR*>(arr);
      }
      return S_OK;
    }
    default: return MAPI_E_NOT_FOUND;
  }
}

ULONGLONG ValueSize(const Prop& p) { return p.stream ? p.streamSize : p.value.size(); }

// Answers a clone with its own position, so several readers do not disturb each other. A clone
// starts where the original stands, hence the seek to the beginning. The caller must release it;
// null means the value is held in memory or the stream failed.
IStream* OpenValueStream(const Prop& p) {
  if (!p.stream) return nullptr;
  IStream* c = nullptr;
  if (FAILED(p.stream->Clone(&c)) || !c) return nullptr;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  if (FAILED(c->Seek(zero, STREAM_SEEK_SET, nullptr))) {
    c->Release();
    return nullptr;
  }
  return c;
}

// Copies the first n bytes of a value. A value in memory that is shorter than n is copied as far
// as it goes, while a stream that ends early is an error, so callers pass the result of ValueSize
// or less.
HRESULT CopyValue(const Prop& p, void* out, size_t n) {
  if (!p.stream) {
    if (n) std::memcpy(out, p.value.data(), std::min(n, p.value.size()));
    return S_OK;
  }
  IStream* in = OpenValueStream(p);
  if (!in) return MAPI_E_CORRUPT_DATA;
  size_t done = 0;
  HRESULT hr = S_OK;
  while (SUCCEEDED(hr) && done < n) {
    ULONG got = 0;
    hr = in->Read(static_cast<BYTE*>(out) + done, static_cast<ULONG>(std::min<size_t>(n - done, 1 << 20)), &got);
    if (SUCCEEDED(hr) && got == 0) hr = MAPI_E_CORRUPT_DATA;
    done += got;
  }
  in->Release();
  return hr;
}

// ---- whole messages ----

HRESULT ReadMessage(IStorage* stg, MsgModel& msg, NameMap& names) {
  if (!stg) return MAPI_E_INVALID_PARAMETER;
  // Names are read once, from the top storage, and serve embedded messages as well. After a
  // failure msg may hold part of the message.
  HRESULT hr = ReadMessageAt(stg, msg, Level::Top, 0);
  if (SUCCEEDED(hr)) hr = ReadNames(stg, names);
  return hr;
}

HRESULT WriteMessage(IStorage* stg, const MsgModel& msg, const NameMap& names) {
  if (!stg) return MAPI_E_INVALID_PARAMETER;
  // The storage is written afresh: what an earlier save left goes first.
  std::vector<std::pair<std::u16string, bool>> elements;
  HRESULT hr = ListElements(stg, elements);
  if (FAILED(hr)) return hr;
  // The names were collected beforehand, so elements are not removed while an enumeration is still
  // running. Stale parts have to go: if a message shrank from three recipients to one, the
  // storages of the other two would be read back as recipients.
  for (const auto& e : elements) {
    std::u16string n = e.first;
    hr = stg->DestroyElement(n.c_str());
    if (FAILED(hr)) return hr;
  }
  hr = WriteMessageAt(stg, msg, Level::Top, 0);
  if (SUCCEEDED(hr)) hr = WriteNames(stg, names);
  return hr;
}

}  // namespace Imsg
