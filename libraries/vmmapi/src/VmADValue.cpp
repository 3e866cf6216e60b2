// Directory values and result sets: text and archive forms.
#include <cctype>
#include <cstring>
#include <ctime>

#include "VmADQuery.h"
#include "VmSPropValue.h"

// Orders strings without regard to case: the first differing lowercased byte decides, and when one
// string is a prefix of the other the shorter comes first. "abc" and "ABC" are equivalent, and
// "ABC" sorts before "abcd". The cast to unsigned char matters because tolower is undefined for a
// negative char.
bool STLPred::BinStrNoCaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int x = std::tolower(static_cast<unsigned char>(a[i]));
    int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

namespace AD {

namespace {

const int32_t kVersion = 1;
// Goes between two elements of the text form, space first: "a" and "b" become "a ;b".
const char* const kSeparator = " ;";

// Strict item readers for the value bodies: unlike the archive's tolerant
// readers they tell whether the item was there whole, so a damaged body
// stops the read instead of producing phantom elements.
bool ReadIntItem(VmMemoryArchive& ar, int32_t& v) {
  if (ar.GetLeft() < 8) return false;
  int32_t n;
  std::memcpy(&n, ar.GetCursor(), 4);
  if (n != 4) return false;
  std::memcpy(&v, ar.GetCursor() + 4, 4);
  ar.SetPosition(ar.GetPosition() + 8);
  return true;
}

// A wide item is a byte of 1, a 4-byte count of UTF-16 units, then two bytes per unit. An empty
// string takes 5 bytes and a three-unit string 11.
bool ReadWideItem(VmMemoryArchive& ar, std::u16string& s) {
  if (ar.GetLeft() < 5 || ar.GetCursor()[0] != 1) return false;
  int32_t n;
  std::memcpy(&n, ar.GetCursor() + 1, 4);
  // The product is taken in 64 bits so a huge count cannot wrap around and pass. Subtracting 5
  // cannot wrap either, since at least 5 bytes are known to be left.
  if (n < 0 || static_cast<uint64_t>(n) * 2 > ar.GetLeft() - 5) return false;
  const BYTE* p = ar.GetCursor() + 5;
  s.assign(static_cast<size_t>(n), u'\0');
  // Units are put together low byte first, so the result depends on neither the machine's byte
  // order nor the cursor's alignment.
  for (int32_t i = 0; i < n; ++i) s[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  ar.SetPosition(ar.GetPosition() + 5 + static_cast<DWORD>(n) * 2);
  return true;
}

// Same layout as the wide item, but the count is in bytes: a three-character name takes 8 bytes.
bool ReadNarrowItem(VmMemoryArchive& ar, std::string& s) {
  if (ar.GetLeft() < 5 || ar.GetCursor()[0] != 1) return false;
  int32_t n;
  std::memcpy(&n, ar.GetCursor() + 1, 4);
  if (n < 0 || static_cast<uint64_t>(n) > ar.GetLeft() - 5) return false;
  s.assign(reinterpret_cast<const char*>(ar.GetCursor() + 5), static_cast<size_t>(n));
  ar.SetPosition(ar.GetPosition() + 5 + static_cast<DWORD>(n));
  return true;
}

// Version and element count; the count must fit the bytes left at the
// smallest size one element takes, so a damaged count allocates nothing.
bool ReadHeader(VmMemoryArchive& ar, int32_t& count, DWORD minElementSize) {
  int32_t version = 0;
  if (!ReadIntItem(ar, version) || !ReadIntItem(ar, count)) return false;
  if (count < 0) return false;
  return static_cast<uint64_t>(count) * minElementSize <= ar.GetLeft();
}

// Version and element count, as every value body begins.
void WriteHeader(VmMemoryArchive& ar, size_t count) { ar.WriteInt(kVersion).WriteInt(static_cast<int32_t>(count)); }

// The elements of a body of int items (integers and times).
template <class T>
bool ReadIntValues(VmMemoryArchive& ar, std::vector<T>& values) {
  values.clear();
  int32_t count = 0;
  if (!ReadHeader(ar, count, 8)) return false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t v = 0;
    if (!ReadIntItem(ar, v)) return false;
    // For times the 32-bit item widens with its sign, so stored bits 0xFFFFFFFF come back as -1.
    values.push_back(v);
  }
  return true;
}

// The separator depends on whether the text so far is empty, so an empty first element leaves no
// trace, while a later empty one leaves a bare separator.
void Append(std::string& out, const std::string& element) {
  if (!out.empty()) out += kSeparator;
  out += element;
}

}  // namespace

// Turns a stored type number into an empty value of the matching class, ready for Load. An unknown
// number gives a null pointer, which LoadValue reports as failure.
CRefCountPtr<VmADValue> VmADValue::Create(int32_t type) {
  switch (type) {
    case TypeString: return CRefCountPtr<VmADValue>(new VmADValueString);
    case TypeInteger: return CRefCountPtr<VmADValue>(new VmADValueInteger);
    case TypeTime: return CRefCountPtr<VmADValue>(new VmADValueTime);
    case TypeBinary: return CRefCountPtr<VmADValue>(new VmADValueBinary);
    default: return CRefCountPtr<VmADValue>();
  }
}

// ---------------------------------------------------------------- string
void VmADValueString::Save(VmMemoryArchive& ar) const {
  WriteHeader(ar, m_values.size());
  for (const auto& s : m_values) ar.WriteStringW(s);
}

// The old values go first, and a failure part way keeps the strings read so far, so the contents
// count only when the result is true. Five bytes is the size of an empty string item.
bool VmADValueString::Load(VmMemoryArchive& ar) {
  m_values.clear();
  int32_t count = 0;
  if (!ReadHeader(ar, count, 5)) return false;
  for (int32_t i = 0; i < count; ++i) {
    std::u16string s;
    if (!ReadWideItem(ar, s)) return false;
    m_values.push_back(std::move(s));
  }
  return true;
}

std::string VmADValueString::ToString() const {
  std::string out;
  for (const auto& s : m_values) {
    // Blank strings are left out of the text but stay in m_values, so Save still writes them.
    std::string t = TrimStr(VmWideToNarrow(s.c_str()));
    if (!t.empty()) Append(out, t);
  }
  return out;
}

// ---------------------------------------------------------------- integer
void VmADValueInteger::Save(VmMemoryArchive& ar) const {
  WriteHeader(ar, m_values.size());
  for (int32_t v : m_values) ar.WriteInt(v);
}

bool VmADValueInteger::Load(VmMemoryArchive& ar) { return ReadIntValues(ar, m_values); }

std::string VmADValueInteger::ToString() const {
  std::string out;
  for (int32_t v : m_values) Append(out, std::to_string(v));
  return out;
}

// ---------------------------------------------------------------- time
void VmADValueTime::Save(VmMemoryArchive& ar) const {
  WriteHeader(ar, m_values.size());
  // The archive holds the low 32 bits of a time. Load extends the sign, so values from -2147483648
  // to 2147483647 survive the round trip.
  for (int64_t v : m_values) ar.WriteInt(static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF)));
}

bool VmADValueTime::Load(VmMemoryArchive& ar) { return ReadIntValues(ar, m_values); }

std::string VmADValueTime::ToString() const {
  std::string out;
  for (int64_t v : m_values) {
    time_t t = static_cast<time_t>(v);
    struct tm local {};
    char text[64] = "";
    // The text is in the local time zone, such as "2024.03.05 09:07", so the same value can read
    // differently on another machine. If the conversion fails, text stays empty.
    if (localtime_r(&t, &local)) std::strftime(text, sizeof(text), "%Y.%m.%d %H:%M", &local);
    Append(out, text);
  }
  return out;
}

// ---------------------------------------------------------------- binary
void VmADValueBinary::Save(VmMemoryArchive& ar) const {
  WriteHeader(ar, m_values.size());
  for (const auto& a : m_values) {
    // An empty array is written as a bare zero length, which keeps the number of elements in step
    // with the header count.
    ar.WriteInt(static_cast<int32_t>(a->GetCount()));
    if (a->GetCount()) ar.WriteRaw(a->GetData(), a->GetCount());
  }
}

bool VmADValueBinary::Load(VmMemoryArchive& ar) {
  m_values.clear();
  int32_t count = 0;
  if (!ReadHeader(ar, count, 8)) return false;
  for (int32_t i = 0; i < count; ++i) {
    int32_t length = 0;
    // The order of the tests matters: the length is compared with the bytes left only once it is
    // read and known not to be negative, and before the cursor is used as a source of that many
    // bytes.
    if (!ReadIntItem(ar, length) || length < 0 || static_cast<uint64_t>(length) > ar.GetLeft()) return false;
    // A zero length has no bytes to step over and adds no element, so the loaded list can be
    // shorter than the count.
    if (length == 0) continue;
    m_values.emplace_back(new VmByteArray(ar.GetCursor(), static_cast<DWORD>(length)));
    ar.SetPosition(ar.GetPosition() + static_cast<DWORD>(length));
  }
  return true;
}

std::string VmADValueBinary::ToString() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const auto& a : m_values) {
    if (!a->GetCount()) continue;
    std::string hex;
    for (DWORD i = 0; i < a->GetCount(); ++i) {
      // High half first: byte 0x1F gives "1F".
      hex += kHex[a->GetData()[i] >> 4];
      hex += kHex[a->GetData()[i] & 0x0F];
    }
    Append(out, hex);
  }
  return out;
}

// ---------------------------------------------------------------- with type
void SaveValue(VmMemoryArchive& ar, const VmADValue& value) {
  // The type goes ahead of the body because LoadValue needs it to choose the class that reads the
  // rest.
  ar.WriteInt(value.GetType());
  value.Save(ar);
}

// Null stands for a short type item, an unknown type or a damaged body alike. The archive position
// is not put back after a failure.
CRefCountPtr<VmADValue> LoadValue(VmMemoryArchive& ar) {
  int32_t type = 0;
  if (!ReadIntItem(ar, type)) return nullptr;
  CRefCountPtr<VmADValue> value = VmADValue::Create(type);
  if (!value || !value->Load(ar)) return nullptr;
  return value;
}

// ---------------------------------------------------------------- result set
VmADQueryResultset::VmADQueryResultset() : m_cs(MakeCriticalSection()) {}

VmADQueryResultset::~VmADQueryResultset() { DeleteCriticalSection(&m_cs); }

bool VmADQueryResultset::IsEmpty() {
  VmCritSecLock lock(m_cs);
  return m_map.empty();
}

// The pointer is copied under the lock, so the value outlives a later Set or Load that drops it
// from the map. Callers share the value itself, and the lock does not cover their use of it.
CRefCountPtr<VmADValue> VmADQueryResultset::Get(const std::string& name) {
  VmCritSecLock lock(m_cs);
  auto it = m_map.find(name);
  return it == m_map.end() ? CRefCountPtr<VmADValue>() : it->second;
}

// The type is checked before the static_cast, which checks nothing itself. A missing name, a null
// value and a value of another type all give a null pointer.
CRefCountPtr<VmADValueString> VmADQueryResultset::GetString(const std::string& name) {
  VmCritSecLock lock(m_cs);
  auto it = m_map.find(name);
  if (it == m_map.end() || !it->second || it->second->GetType() != VmADValue::TypeString)
    return CRefCountPtr<VmADValueString>();
  return CRefCountPtr<VmADValueString>(static_cast<VmADValueString*>(it->second.Get()));
}

void VmADQueryResultset::Set(const std::string& name, const CRefCountPtr<VmADValue>& value) {
  VmCritSecLock lock(m_cs);
  // The newest spelling of the name is the one kept.
  m_map.erase(name);
  // emplace leaves an equal key untouched, so without the erase neither the new value nor the new
  // spelling would be stored. A null value is accepted: GetNames lists it, Save skips it.
  m_map.emplace(name, value);
}

std::vector<std::string> VmADQueryResultset::GetNames() {
  VmCritSecLock lock(m_cs);
  std::vector<std::string> names;
  for (const auto& e : m_map) names.push_back(e.first);
  return names;
}

void VmADQueryResultset::Save(VmMemoryArchive& ar) {
  // Held over both loops, so the count written first matches the entries that follow.
  VmCritSecLock lock(m_cs);
  int32_t count = 0;
  for (const auto& e : m_map)
    if (e.second) ++count;
  ar.WriteInt(kVersion).WriteInt(count);
  for (const auto& e : m_map) {
    if (!e.second) continue;
    ar.WriteStringA(e.first);
    SaveValue(ar, *e.second);
  }
}

// Clears the set first and keeps the entries read before a failure, so the contents are complete
// only when the result is true. The smallest entry is 29 bytes: a count of 10 needs 290 bytes
// left.
bool VmADQueryResultset::Load(VmMemoryArchive& ar) {
  VmCritSecLock lock(m_cs);
  m_map.clear();
  int32_t count = 0;
  // An entry is at least a name item, a type item and a value header.
  if (!ReadHeader(ar, count, 5 + 8 + 16)) return false;
  for (int32_t i = 0; i < count; ++i) {
    std::string name;
    if (!ReadNarrowItem(ar, name)) return false;
    CRefCountPtr<VmADValue> value = LoadValue(ar);
    if (!value) return false;
    // When a name occurs twice in the archive, the later entry wins, as with Set.
    m_map.erase(name);
    m_map.emplace(std::move(name), value);
  }
  return true;
}

}  // namespace AD
