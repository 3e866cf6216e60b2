#include "ItemDesc.h"

#include "StoreText.h"
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_set>

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
constexpr int64_t kFileTimeTicksPerSecond = 10000000LL;
// 1900-01-01 00:00:00 UTC in seconds since 1970.
constexpr int64_t kYear1900 = -2208988800LL;

typedef std::lock_guard<std::mutex> Guard;

// The shared locks of records and of activity lists: two sets, since a
// record holds its own lock while it writes its list.
constexpr size_t kLockStripes = 64;
std::mutex& StripeOf(std::mutex (&stripes)[kLockStripes], const void* object) {
  uintptr_t p = reinterpret_cast<uintptr_t>(object);
  return stripes[(p >> 4 ^ p >> 10) % kLockStripes];
}
std::mutex g_recordLocks[kLockStripes];
std::mutex g_listLocks[kLockStripes];

// Every change of any record or list (see CItemDesc::GetChangeEpoch).
std::atomic<uint64_t> g_recordChanges{0};

void Changed(std::atomic<uint64_t>& own) {
  // The record's own count first: whoever sees the shared count move finds
  // the change in the record.
  ++own;
  ++g_recordChanges;
}
}  // namespace

uint64_t CItemDesc::GetChangeEpoch() { return g_recordChanges.load(); }

std::mutex& CItemActivitiesList::Lock() const { return StripeOf(g_listLocks, this); }
std::mutex& CItemDesc::Lock() const { return StripeOf(g_recordLocks, this); }

int64_t ItemTimeFromFileTime(const FILETIME& ft) {
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks > static_cast<uint64_t>(INT64_MAX)) return 0;
  int64_t t = static_cast<int64_t>(ticks) - kFileTimeUnixEpoch;
  int64_t seconds = t / kFileTimeTicksPerSecond;
  if (t % kFileTimeTicksPerSecond < 0) --seconds;  // whole seconds, towards the past
  return seconds < kYear1900 ? 0 : seconds;
}

// ---------------------------------------------------------------- activity

namespace {
// The names held for the whole process, never freed, so a held name needs
// no lock to read. Bounded: a computer has a few partners, while a
// partner's listing may name anything.
constexpr size_t kMaxHeldNames = 256;
constexpr size_t kMaxHeldNameLength = 64;
std::mutex g_namesLock;
// Made at first use and kept past the end of main: records may be let go
// by threads that outlive the statics.
std::unordered_set<std::string>& HeldNames() {
  static auto* names = new std::unordered_set<std::string>();
  return *names;
}
const std::string& NoName() {
  static const auto* empty = new std::string();
  return *empty;
}
}  // namespace

uintptr_t CItemActivity::HoldName(const std::string& name) {
  if (name.empty()) return reinterpret_cast<uintptr_t>(&NoName());
  if (name.size() <= kMaxHeldNameLength) {
    Guard g(g_namesLock);
    std::unordered_set<std::string>& names = HeldNames();
    auto it = names.find(name);
    if (it == names.end() && names.size() < kMaxHeldNames) it = names.insert(name).first;
    if (it != names.end()) return reinterpret_cast<uintptr_t>(&*it);
  }
  return reinterpret_cast<uintptr_t>(new std::string(name)) | kOwnName;
}

uintptr_t CItemActivity::CopyName(uintptr_t name) {
  if ((name & kOwnName) == 0) return name;
  return reinterpret_cast<uintptr_t>(new std::string(*reinterpret_cast<const std::string*>(name & ~kOwnName))) |
         kOwnName;
}

void CItemActivity::DropName(uintptr_t name) {
  if ((name & kOwnName) != 0) delete reinterpret_cast<std::string*>(name & ~kOwnName);
}

CItemActivity::CItemActivity() : m_partner(reinterpret_cast<uintptr_t>(&NoName())) {}
CItemActivity::CItemActivity(const std::string& partner, int32_t kind) : m_partner(HoldName(partner)), m_kind(kind) {}
CItemActivity::CItemActivity(const CItemActivity& other)
    : m_partner(CopyName(other.m_partner)), m_kind(other.m_kind) {}
CItemActivity::CItemActivity(CItemActivity&& other) noexcept : m_partner(other.m_partner), m_kind(other.m_kind) {
  other.m_partner = reinterpret_cast<uintptr_t>(&NoName());
}
CItemActivity& CItemActivity::operator=(const CItemActivity& other) {
  if (this != &other) {
    uintptr_t name = CopyName(other.m_partner);
    DropName(m_partner);
    m_partner = name;
    m_kind = other.m_kind;
  }
  return *this;
}
CItemActivity& CItemActivity::operator=(CItemActivity&& other) noexcept {
  if (this != &other) {
    DropName(m_partner);
    m_partner = other.m_partner;
    m_kind = other.m_kind;
    other.m_partner = reinterpret_cast<uintptr_t>(&NoName());
  }
  return *this;
}
CItemActivity::~CItemActivity() { DropName(m_partner); }

DWORD CItemActivity::GetArchiveSize() const {
  return 2 * VmMemoryArchive::kIntSize + VmMemoryArchive::StringASize(GetPartner().size());
}

BYTE* CItemActivity::Put(BYTE* at) const {
  at = VmMemoryArchive::PutInt(at, 1);
  at = VmMemoryArchive::PutStringA(at, GetPartner());
  return VmMemoryArchive::PutInt(at, m_kind);
}

void CItemActivity::Serialize(VmMemoryArchive& ar) const {
  const DWORD size = GetArchiveSize();
  Put(ar.MakeRoom(size));
  ar.Advance(size);
}

void CItemActivity::Deserialize(VmMemoryArchive& ar) {
  ar.SkipItem();
  std::string partner;
  ar.ReadStringA(partner);
  uintptr_t name = HoldName(partner);
  DropName(m_partner);
  m_partner = name;
  ar.ReadInt(m_kind);
}

namespace {
const int32_t kExchangeKinds = activityUploaded | activityDownloaded;

// VmMemoryArchive::PutStringA of text held elsewhere than in a string.
BYTE* PutText(BYTE* at, std::string_view s) {
  const int32_t count = static_cast<int32_t>(s.size());
  *at = 1;
  std::memcpy(at + 1, &count, 4);
  if (count > 0) std::memcpy(at + 5, s.data(), s.size());
  return at + 5 + s.size();
}

bool SameActivity(const CItemActivity& a, const CItemActivity& b) {
  return a.GetKind() == b.GetKind() && StoreText::EqualNoCase(a.GetPartner(), b.GetPartner());
}
}  // namespace

// The list's layout is what a cache of tens of thousands of records pays for
// each one, inside each record.
static_assert(sizeof(CItemActivitiesList) <= 48, "an activity list outgrew its room in the record");

CItemActivitiesList::~CItemActivitiesList() { Reset(); }

LONG CItemActivitiesList::AddRef() {
  if (__atomic_load_n(&m_refCount, __ATOMIC_RELAXED) == kInRecord) return CItemDesc::OwnerOf(*this).AddRef();
  return FreeThreadedModel::Increment(&m_refCount);
}

LONG CItemActivitiesList::Release() {
  if (__atomic_load_n(&m_refCount, __ATOMIC_RELAXED) == kInRecord) return CItemDesc::OwnerOf(*this).Release();
  // Only the decrement that reaches 0 sees 0, so exactly one thread deletes.
  LONG n = FreeThreadedModel::Decrement(&m_refCount);
  if (n == 0) delete this;
  return n;
}

void CItemActivitiesList::CopyFrom(const CItemActivitiesList& other) {
  // Two lists' locks are never held at once: the other's activities are
  // copied out first.
  std::vector<CItemActivity> activities;
  uint64_t changes = 0;
  {
    Guard g(other.Lock());
    activities.assign(other.Begin(), other.End());
    changes = other.m_changes.load();
  }
  Guard g(Lock());
  Replace(activities);
  m_changes = changes;
}

CItemActivitiesList::SMore* CItemActivitiesList::NewMore(uint32_t capacity) {
  auto* more = static_cast<SMore*>(::operator new(sizeof(SMore) + capacity * sizeof(CItemActivity)));
  more->capacity = capacity;
  return more;
}

void CItemActivitiesList::Append(const CItemActivity& activity) {
  if (m_count < kInline) {
    new (&m_storage.inline_[m_count]) CItemActivity(activity);
  } else {
    SMore* more = m_count > kInline ? m_storage.more : nullptr;
    if (!more || m_count == more->capacity) {
      // Lists grow by a step or two in their life: room for two more.
      SMore* grown = NewMore(m_count + 2);
      CItemActivity* from = more ? more->Items() : m_storage.inline_;
      for (uint32_t i = 0; i < m_count; ++i) {
        new (&grown->Items()[i]) CItemActivity(std::move(from[i]));
        from[i].~CItemActivity();
      }
      if (more) ::operator delete(more);
      m_storage.more = more = grown;
    }
    new (&more->Items()[m_count]) CItemActivity(activity);
  }
  ++m_count;
}

void CItemActivitiesList::Reset() {
  if (m_count > kInline) {
    SMore* more = m_storage.more;
    for (uint32_t i = 0; i < m_count; ++i) more->Items()[i].~CItemActivity();
    ::operator delete(more);
  } else {
    for (uint32_t i = 0; i < m_count; ++i) m_storage.inline_[i].~CItemActivity();
  }
  m_count = 0;
}

void CItemActivitiesList::Replace(std::vector<CItemActivity>& activities) {
  Reset();
  if (activities.size() > kInline) {
    // Put straight into a block of the list's size.
    const auto n = static_cast<uint32_t>(activities.size());
    SMore* more = NewMore(n);
    for (uint32_t i = 0; i < n; ++i) new (&more->Items()[i]) CItemActivity(std::move(activities[i]));
    m_storage.more = more;
    m_count = n;
    return;
  }
  for (const CItemActivity& a : activities) Append(a);
}

void CItemActivitiesList::Add(const CItemActivity& activity) {
  Guard g(Lock());
  // The same transfer again (an item sent or received once more) says
  // nothing new: the list stays as it is, and so does its record.
  for (const CItemActivity* a = Begin(); a != End(); ++a)
    if (SameActivity(*a, activity)) return;
  Append(activity);
  Changed(m_changes);
}

std::vector<CItemActivity> CItemActivitiesList::GetActivities() const {
  Guard g(Lock());
  return std::vector<CItemActivity>(Begin(), End());
}

size_t CItemActivitiesList::GetCount() const {
  Guard g(Lock());
  return m_count;
}

void CItemActivitiesList::Clear() {
  Guard g(Lock());
  Reset();
  Changed(m_changes);
}

bool CItemActivitiesList::HasExchangedWith(const std::string& partner) const {
  Guard g(Lock());
  for (const CItemActivity* a = Begin(); a != End(); ++a)
    if ((a->GetKind() & kExchangeKinds) != 0 && StoreText::EqualNoCase(a->GetPartner(), partner)) return true;
  return false;
}

bool CItemActivitiesList::HasOfferedTo(const std::string& partner) const {
  Guard g(Lock());
  for (const CItemActivity* a = Begin(); a != End(); ++a)
    if (a->GetKind() == activityOffered && StoreText::EqualNoCase(a->GetPartner(), partner)) return true;
  return false;
}

bool CItemActivitiesList::ConfirmOffers(const std::string& partner) {
  Guard g(Lock());
  bool changed = false;
  std::vector<CItemActivity> kept;
  for (const CItemActivity* a = Begin(); a != End(); ++a) {
    CItemActivity b = *a;
    if (a->GetKind() == activityOffered && StoreText::EqualNoCase(a->GetPartner(), partner)) {
      b = CItemActivity(a->GetPartner(), activityDownloaded);
      changed = true;
    }
    // A download already recorded is not recorded twice.
    bool twice = false;
    for (const CItemActivity& k : kept) twice = twice || SameActivity(k, b);
    if (!twice) kept.push_back(b);
  }
  if (!changed) return false;
  Replace(kept);
  Changed(m_changes);
  return true;
}

bool CItemActivitiesList::RemovePartner(const std::string& partner) {
  Guard g(Lock());
  std::vector<CItemActivity> kept;
  for (const CItemActivity* a = Begin(); a != End(); ++a)
    if (!StoreText::EqualNoCase(a->GetPartner(), partner)) kept.push_back(*a);
  if (kept.size() == m_count) return false;
  Replace(kept);
  Changed(m_changes);
  return true;
}

bool CItemActivitiesList::HasAnyExchange() const {
  Guard g(Lock());
  for (const CItemActivity* a = Begin(); a != End(); ++a)
    if ((a->GetKind() & kExchangeKinds) != 0 || a->GetKind() == activityOffered) return true;
  return false;
}

bool CItemActivitiesList::SetChangedOn(const std::string& computer) {
  Guard g(Lock());
  size_t marks = 0;
  bool same = false;
  for (const CItemActivity* a = Begin(); a != End(); ++a)
    if (a->GetKind() == activityChanged) {
      ++marks;
      same = a->GetPartner() == computer;
    }
  if (marks == 1 && same) return false;
  std::vector<CItemActivity> kept;
  for (const CItemActivity* a = Begin(); a != End(); ++a)
    if (a->GetKind() != activityChanged) kept.push_back(*a);
  kept.push_back(CItemActivity(computer, activityChanged));
  Replace(kept);
  Changed(m_changes);
  return true;
}

std::string CItemActivitiesList::GetChangedOn() const {
  Guard g(Lock());
  for (const CItemActivity* a = End(); a != Begin();) {
    --a;
    if (a->GetKind() == activityChanged) return a->GetPartner();
  }
  return std::string();
}

bool CItemActivitiesList::HasOfferedTo(const std::string& partner, std::string& changedOn) const {
  Guard g(Lock());
  bool offered = false;
  const CItemActivity* maker = nullptr;
  for (const CItemActivity* a = Begin(); a != End(); ++a) {
    if (a->GetKind() == activityChanged)
      maker = a;
    else if (!offered && a->GetKind() == activityOffered)
      offered = StoreText::EqualNoCase(a->GetPartner(), partner);
  }
  if (maker)
    changedOn = maker->GetPartner();
  else
    changedOn.clear();
  return offered;
}

DWORD CItemActivitiesList::GetArchiveSizeLocked() const {
  DWORD size = 2 * VmMemoryArchive::kIntSize;
  for (const CItemActivity* a = Begin(); a != End(); ++a) size += a->GetArchiveSize();
  return size;
}

BYTE* CItemActivitiesList::PutLocked(BYTE* at) const {
  at = VmMemoryArchive::PutInt(at, 1);
  at = VmMemoryArchive::PutInt(at, static_cast<int32_t>(m_count));
  for (const CItemActivity* a = Begin(); a != End(); ++a) at = a->Put(at);
  return at;
}

void CItemActivitiesList::Serialize(VmMemoryArchive& ar) const {
  Guard g(Lock());
  const DWORD size = GetArchiveSizeLocked();
  PutLocked(ar.MakeRoom(size));
  ar.Advance(size);
}

void CItemActivitiesList::Deserialize(VmMemoryArchive& ar) {
  Guard g(Lock());
  Reset();
  m_changes += 1;  // a list being read is new, not changed: no epoch step
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, CItemActivity::kMinArchiveSize);
  // Read first and put in at once: a longer list gets a block of its size.
  std::vector<CItemActivity> read;
  read.reserve(static_cast<size_t>(std::min(count, 8)));
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, CItemActivity::kMinArchiveSize); ++i) {
    read.emplace_back();
    read.back().Deserialize(ar);
  }
  Replace(read);
}

// ---------------------------------------------------------------- item

CItemDesc& CItemDesc::OwnerOf(CItemActivitiesList& list) {
  // A record with its list and a store's entry id fills one heap block of
  // 192 bytes (the block holds 8 bytes of the allocator's own).
  static_assert(sizeof(CItemDesc) <= 184, "a record outgrew its heap block");
  static_assert(sizeof(CShortText) == 16, "a short text is 16 bytes");
  // The list is a member of the record: the record lies that many bytes
  // before it. (offsetof on a class with a virtual table is supported by the
  // compiler as long as no base is virtual.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  constexpr size_t offset = offsetof(CItemDesc, m_activities);
#pragma GCC diagnostic pop
  return *reinterpret_cast<CItemDesc*>(reinterpret_cast<char*>(&list) - offset);
}

void CItemDesc::CShortText::Free() {
  if (m_inPlace.size == kOnHeap) delete[] m_onHeap.data;
  m_inPlace.size = 0;
}

void CItemDesc::CShortText::Assign(std::string_view text) {
  if (text.size() <= kInPlace) {
    char copy[kInPlace];
    std::memcpy(copy, text.data(), text.size());  // the text may be this one's
    Free();
    std::memcpy(m_inPlace.data, copy, text.size());
    m_inPlace.size = static_cast<uint8_t>(text.size());
    return;
  }
  char* data = new char[text.size()];
  std::memcpy(data, text.data(), text.size());
  Free();
  m_onHeap.data = data;
  m_onHeap.size = static_cast<uint32_t>(text.size());
  m_inPlace.size = kOnHeap;
}

void CItemDesc::FreeEntryId() {
  if (m_entryIdSize == kOnHeap) delete[] m_entryId.onHeap.data;
  m_entryIdSize = 0;
}

void CItemDesc::SetEntryIdOnce(std::string_view entryId) {
  if (entryId.size() <= kEntryIdInPlace) {
    char copy[kEntryIdInPlace];
    std::memcpy(copy, entryId.data(), entryId.size());
    FreeEntryId();
    std::memcpy(m_entryId.inPlace, copy, entryId.size());
    m_entryIdSize = static_cast<uint8_t>(entryId.size());
    return;
  }
  char* data = new char[entryId.size()];
  std::memcpy(data, entryId.data(), entryId.size());
  FreeEntryId();
  m_entryId.onHeap.data = data;
  m_entryId.onHeap.size = entryId.size();
  m_entryIdSize = kOnHeap;
}

CItemDesc::CItemDesc() : m_id(VmGuid(VmGuid::Null).Get()) {}

CItemDesc::CItemDesc(const std::string& subject, const VmGuid& id, const std::string& entryId,
                     int64_t modificationTime, int64_t sourceModificationTime, int64_t clockOffset, bool readFlag,
                     const CItemActivitiesListPtr& activities)
    : m_readFlag(readFlag),
      m_id(id.Get()),
      m_modificationTime(modificationTime),
      m_sourceModificationTime(sourceModificationTime),
      m_clockOffset(clockOffset) {
  SetEntryIdOnce(entryId);
  m_subject.Assign(subject);
  if (activities) m_activities.CopyFrom(*activities);
}

CItemDesc::~CItemDesc() { FreeEntryId(); }

VmGuid CItemDesc::GetId() const {
  Guard g(Lock());
  return VmGuid(m_id);
}
void CItemDesc::SetId(const VmGuid& id) {
  Guard g(Lock());
  if (m_id == id.Get()) return;
  m_id = id.Get();
  Changed(m_changes);
}
std::string CItemDesc::GetEntryId() const { return std::string(GetEntryIdView()); }
std::string CItemDesc::GetSubject() const {
  Guard g(Lock());
  return std::string(m_subject.View());
}
void CItemDesc::SetSubject(const std::string& subject) {
  Guard g(Lock());
  if (m_subject.View() == subject) return;
  m_subject.Assign(subject);
  Changed(m_changes);
}
int64_t CItemDesc::GetModificationTime() const { Guard g(Lock()); return m_modificationTime; }
void CItemDesc::SetModificationTime(int64_t t) {
  Guard g(Lock());
  if (m_modificationTime == t) return;
  m_modificationTime = t;
  Changed(m_changes);
}
int64_t CItemDesc::GetSourceModificationTime() const { Guard g(Lock()); return m_sourceModificationTime; }
void CItemDesc::SetSourceModificationTime(int64_t t) {
  Guard g(Lock());
  if (m_sourceModificationTime == t) return;
  m_sourceModificationTime = t;
  Changed(m_changes);
}
int64_t CItemDesc::GetClockOffset() const { Guard g(Lock()); return m_clockOffset; }
void CItemDesc::SetClockOffset(int64_t offset) {
  Guard g(Lock());
  if (m_clockOffset == offset) return;
  m_clockOffset = offset;
  Changed(m_changes);
}
bool CItemDesc::GetReadFlag() const { Guard g(Lock()); return m_readFlag; }
void CItemDesc::SetReadFlag(bool read) {
  Guard g(Lock());
  if (m_readFlag == read) return;
  m_readFlag = read;
  Changed(m_changes);
}
bool CItemDesc::GetReadFlagChanged() const { Guard g(Lock()); return m_readFlagChanged; }
void CItemDesc::SetReadFlagChanged(bool changed) {
  Guard g(Lock());
  if (m_readFlagChanged == changed) return;
  m_readFlagChanged = changed;
  Changed(m_changes);
}
CItemActivitiesListPtr CItemDesc::GetActivities() const { return PeekActivities(); }

CItemDesc::SVersionFacts CItemDesc::GetVersionFacts() const {
  Guard g(Lock());
  return SVersionFacts{m_sourceModificationTime, m_clockOffset, m_readFlagChanged};
}

// Both counts are atomic: no lock. A cache adds up tens of thousands of these
// to learn whether anything changed.
uint64_t CItemDesc::GetChangeCount() const { return m_changes.load() + m_activities.GetChangeCount(); }

void CItemDesc::Serialize(VmMemoryArchive& ar) const { Write(ar); }

void CItemDesc::PrefetchParts() const {
  // The entry id does not change after the record is made: read without the
  // lock.
  if (m_entryIdSize == kOnHeap) __builtin_prefetch(m_entryId.onHeap.data);
}

VmGuid CItemDesc::Write(VmMemoryArchive& ar) const {
  // A listing or a cache file is tens of thousands of these: each is sized
  // and put in one piece, under one hold of its lock and its list's.
  Guard g(Lock());
  const CItemActivitiesList& list = m_activities;
  Guard gl(list.Lock());
  const std::string_view subject = m_subject.View(), entryId = GetEntryIdView();
  const DWORD size = VmMemoryArchive::kIntSize + VmMemoryArchive::StringASize(subject.size()) +
                     VmMemoryArchive::StringASize(entryId.size()) + VmMemoryArchive::kGuidSize +
                     list.GetArchiveSizeLocked() + 3 * VmMemoryArchive::kInt64Size + 2 * VmMemoryArchive::kBoolSize;
  BYTE* at = ar.MakeRoom(size);
  at = VmMemoryArchive::PutInt(at, 2);
  at = PutText(at, subject);
  at = PutText(at, entryId);
  at = VmMemoryArchive::PutGuid(at, VmGuid(m_id));
  at = list.PutLocked(at);
  at = VmMemoryArchive::PutInt64(at, m_modificationTime);
  at = VmMemoryArchive::PutInt64(at, m_sourceModificationTime);
  at = VmMemoryArchive::PutInt64(at, m_clockOffset);
  at = VmMemoryArchive::PutBool(at, m_readFlag);
  VmMemoryArchive::PutBool(at, m_readFlagChanged);
  ar.Advance(size);
  return VmGuid(m_id);
}

void CItemDesc::Deserialize(VmMemoryArchive& ar) {
  Guard g(Lock());
  int32_t version = 0;
  ar.ReadInt(version);
  // Read as the archive reads into a string that holds the current value.
  std::string text(m_subject.View());
  ar.ReadStringA(text);
  m_subject.Assign(text);
  text.assign(GetEntryIdView());
  ar.ReadStringA(text);
  SetEntryIdOnce(text);
  VmGuid id(m_id);
  ar.ReadGuid(id);
  m_id = id.Get();
  m_activities.Deserialize(ar);
  m_modificationTime = 0;
  ar.ReadInt64(m_modificationTime);
  m_sourceModificationTime = 0;
  ar.ReadInt64(m_sourceModificationTime);
  m_clockOffset = 0;
  ar.ReadInt64(m_clockOffset);
  if (version >= 2) {
    ar.ReadBool(m_readFlag);
    ar.ReadBool(m_readFlagChanged);
  }
}

// ---------------------------------------------------------------- container

CItemsContainer::CItemsContainer(const std::vector<CItemDescPtr>& items) {
  m_items.reserve(items.size());
  for (const CItemDescPtr& item : items)
    if (item) m_items.push_back(SEntry{item->GetId(), item});
  SortUniqueById(m_items);
}

void CItemsContainer::Put(const CItemDescPtr& item) {
  if (!item) return;
  VmGuid id = item->GetId();
  Guard g(m_lock);
  if (m_items.empty() || m_items.back().id < id) {
    m_items.push_back(SEntry{id, item});
    return;
  }
  auto it = std::lower_bound(m_items.begin(), m_items.end(), id,
                             [](const SEntry& e, const VmGuid& key) { return e.id < key; });
  if (it != m_items.end() && it->id == id)
    it->item = item;
  else
    m_items.insert(it, SEntry{id, item});
}

CItemDescPtr CItemsContainer::Find(const VmGuid& id) const {
  Guard g(m_lock);
  auto it = std::lower_bound(m_items.begin(), m_items.end(), id,
                             [](const SEntry& e, const VmGuid& key) { return e.id < key; });
  return it == m_items.end() || !(it->id == id) ? CItemDescPtr() : it->item;
}

size_t CItemsContainer::GetCount() const {
  Guard g(m_lock);
  return m_items.size();
}

void CItemsContainer::CollectIds(std::set<VmGuid>& ids) const {
  Guard g(m_lock);
  for (const SEntry& e : m_items) ids.insert(ids.end(), e.id);
}

std::vector<CItemDescPtr> CItemsContainer::GetItems() const {
  Guard g(m_lock);
  std::vector<CItemDescPtr> items;
  items.reserve(m_items.size());
  for (const SEntry& e : m_items) items.push_back(e.item);
  return items;
}

std::vector<CItemsContainer::SEntry> CItemsContainer::GetEntries() const {
  Guard g(m_lock);
  return m_items;
}

void CItemsContainer::Serialize(VmMemoryArchive& ar) const {
  // Written under the container's lock from its own array: no snapshot of
  // tens of thousands of records (each record takes its own lock as it is
  // written; no record lock is held while the container's is taken).
  Guard g(m_lock);
  std::vector<const CItemDesc*> items;
  items.reserve(m_items.size());
  for (const SEntry& e : m_items) items.push_back(e.item.Get());
  CItemsContainerWriter writer(ar, items.size());
  writer.AddAll(items);
  writer.Finish();
}

// ---------------------------------------------------------------- writer

CItemsContainerWriter::CItemsContainerWriter(VmMemoryArchive& ar, size_t expected)
    : m_ar(ar), m_expected(expected), m_last(VmGuid::Null) {
  m_ar.WriteInt(1);
  m_countAt = m_ar.GetPosition();
  m_ar.WriteInt(static_cast<int32_t>(std::min<size_t>(expected, INT32_MAX)));
}

bool CItemsContainerWriter::Add(const CItemDesc& item) {
  const DWORD before = m_ar.GetPosition();
  const VmGuid id = item.Write(m_ar);
  const bool inOrder = m_count == 0 || m_last < id;
  m_inOrder = m_inOrder && inOrder;
  m_last = id;
  ++m_count;
  // The whole listing's room at once, sized by its first record with a
  // quarter to spare: a listing of tens of thousands of records is not
  // copied again and again as its buffer grows. Past the estimate the
  // buffer grows as usual.
  if (m_count == 1 && m_expected > 1 && !m_ar.PassesBytesOn()) {
    const uint64_t record = m_ar.GetPosition() - before;
    const uint64_t room = m_ar.GetPosition() + record * (m_expected - 1) * 5 / 4 + 1;
    if (room <= 0xFFFFFFFFull) m_ar.Reserve(static_cast<DWORD>(room));
  }
  return inOrder;
}

bool CItemsContainerWriter::AddAll(const std::vector<const CItemDesc*>& items) {
  // The record's own lines are asked for eight records ahead, the parts it
  // points to four ahead (by then its own bytes are in).
  constexpr size_t kRecordsAhead = 8, kPartsAhead = 4;
  const size_t n = items.size();
  for (size_t i = 0; i < n && i < kRecordsAhead; ++i) items[i]->Prefetch();
  for (size_t i = 0; i < n && i < kPartsAhead; ++i) items[i]->PrefetchParts();
  bool inOrder = true;
  for (size_t i = 0; i < n; ++i) {
    if (i + kRecordsAhead < n) items[i + kRecordsAhead]->Prefetch();
    if (i + kPartsAhead < n) items[i + kPartsAhead]->PrefetchParts();
    inOrder = Add(*items[i]) && inOrder;
  }
  return inOrder;
}

void CItemsContainerWriter::Finish() {
  if (static_cast<size_t>(m_count) == m_expected) return;
  // The count lies in the piece already passed on: the listing would be
  // wrong, and no partner may get it.
  if (m_ar.PassesBytesOn())
    throw std::logic_error("a listing passed on as it is written needs its count ahead");
  const DWORD end = m_ar.GetPosition();
  m_ar.SetPosition(m_countAt);
  m_ar.WriteInt(m_count);
  m_ar.SetPosition(end);
}

void CItemsContainer::Deserialize(VmMemoryArchive& ar) {
  std::vector<SEntry> read;
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, CItemDesc::kMinArchiveSize);
  read.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, CItemDesc::kMinArchiveSize); ++i) {
    CItemDescPtr item(new CItemDesc());
    item->Deserialize(ar);
    read.push_back(SEntry{item->GetId(), item});
  }
  // A listing comes in id order; one that does not is sorted once, not
  // record by record.
  SortUniqueById(read);
  Guard g(m_lock);
  m_items.swap(read);
}

int64_t CItemDesc::GetVersionTime() const {
  return SaturatingAdd(GetSourceModificationTime(), GetClockOffset());
}

std::string CItemDesc::GetChangedOn() const { return m_activities.GetChangedOn(); }

bool CItemDesc::AreTiedVersions(const CItemDesc& a, const CItemDesc& b) {
  return a.GetVersionTime() == b.GetVersionTime() && !StoreText::EqualNoCase(a.GetChangedOn(), b.GetChangedOn());
}

bool CItemDesc::WinsTie(const CItemDesc& a, const CItemDesc& b) { return WinsTie(a.GetChangedOn(), b.GetChangedOn()); }

bool CItemDesc::WinsTie(const std::string& ma, const std::string& mb) {
  if (ma.empty() != mb.empty()) return !ma.empty();
  return StoreText::CompareNoCase(ma, mb) < 0;
}
