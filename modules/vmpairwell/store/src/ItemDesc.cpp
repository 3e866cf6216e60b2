#include "ItemDesc.h"

#include "StoreText.h"
#include <climits>

namespace {
// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
constexpr int64_t kFileTimeTicksPerSecond = 10000000LL;
// 1900-01-01 00:00:00 UTC in seconds since 1970.
constexpr int64_t kYear1900 = -2208988800LL;

typedef std::lock_guard<std::mutex> Guard;
}  // namespace

int64_t ItemTimeFromFileTime(const FILETIME& ft) {
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  if (ticks > static_cast<uint64_t>(INT64_MAX)) return 0;
  int64_t t = static_cast<int64_t>(ticks) - kFileTimeUnixEpoch;
  int64_t seconds = t / kFileTimeTicksPerSecond;
  if (t % kFileTimeTicksPerSecond < 0) --seconds;  // whole seconds, towards the past
  return seconds < kYear1900 ? 0 : seconds;
}

// ---------------------------------------------------------------- activity

void CItemActivity::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  ar.WriteStringA(m_partner);
  ar.WriteInt(m_kind);
}

void CItemActivity::Deserialize(VmMemoryArchive& ar) {
  ar.SkipItem();
  ar.ReadStringA(m_partner);
  ar.ReadInt(m_kind);
}

namespace {
const int32_t kExchangeKinds = activityUploaded | activityDownloaded;
}  // namespace

void CItemActivitiesList::Add(const CItemActivity& activity) {
  Guard g(m_lock);
  m_activities.push_back(activity);
  ++m_changes;
}

std::vector<CItemActivity> CItemActivitiesList::GetActivities() const {
  Guard g(m_lock);
  return m_activities;
}

size_t CItemActivitiesList::GetCount() const {
  Guard g(m_lock);
  return m_activities.size();
}

void CItemActivitiesList::Clear() {
  Guard g(m_lock);
  m_activities.clear();
  ++m_changes;
}

bool CItemActivitiesList::HasExchangedWith(const std::string& partner) const {
  Guard g(m_lock);
  for (const CItemActivity& a : m_activities)
    if ((a.GetKind() & kExchangeKinds) != 0 && StoreText::EqualNoCase(a.GetPartner(), partner)) return true;
  return false;
}

bool CItemActivitiesList::HasOfferedTo(const std::string& partner) const {
  Guard g(m_lock);
  for (const CItemActivity& a : m_activities)
    if (a.GetKind() == activityOffered && StoreText::EqualNoCase(a.GetPartner(), partner)) return true;
  return false;
}

bool CItemActivitiesList::ConfirmOffers(const std::string& partner) {
  Guard g(m_lock);
  bool changed = false;
  for (CItemActivity& a : m_activities)
    if (a.GetKind() == activityOffered && StoreText::EqualNoCase(a.GetPartner(), partner)) {
      a = CItemActivity(a.GetPartner(), activityDownloaded);
      changed = true;
    }
  if (changed) ++m_changes;
  return changed;
}

bool CItemActivitiesList::RemovePartner(const std::string& partner) {
  Guard g(m_lock);
  size_t before = m_activities.size();
  std::vector<CItemActivity> kept;
  for (const CItemActivity& a : m_activities)
    if (!StoreText::EqualNoCase(a.GetPartner(), partner)) kept.push_back(a);
  if (kept.size() == before) return false;
  m_activities.swap(kept);
  ++m_changes;
  return true;
}

bool CItemActivitiesList::HasAnyExchange() const {
  Guard g(m_lock);
  for (const CItemActivity& a : m_activities)
    if ((a.GetKind() & kExchangeKinds) != 0 || a.GetKind() == activityOffered) return true;
  return false;
}

bool CItemActivitiesList::SetChangedOn(const std::string& computer) {
  Guard g(m_lock);
  size_t marks = 0;
  bool same = false;
  for (const CItemActivity& a : m_activities)
    if (a.GetKind() == activityChanged) {
      ++marks;
      same = a.GetPartner() == computer;
    }
  if (marks == 1 && same) return false;
  std::vector<CItemActivity> kept;
  for (const CItemActivity& a : m_activities)
    if (a.GetKind() != activityChanged) kept.push_back(a);
  kept.push_back(CItemActivity(computer, activityChanged));
  m_activities.swap(kept);
  ++m_changes;
  return true;
}

std::string CItemActivitiesList::GetChangedOn() const {
  Guard g(m_lock);
  for (auto it = m_activities.rbegin(); it != m_activities.rend(); ++it)
    if (it->GetKind() == activityChanged) return it->GetPartner();
  return std::string();
}

void CItemActivitiesList::Serialize(VmMemoryArchive& ar) const {
  Guard g(m_lock);
  ar.WriteInt(1);
  ar.WriteInt(static_cast<int32_t>(m_activities.size()));
  for (const CItemActivity& a : m_activities) a.Serialize(ar);
}

void CItemActivitiesList::Deserialize(VmMemoryArchive& ar) {
  Guard g(m_lock);
  m_activities.clear();
  ++m_changes;
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, CItemActivity::kMinArchiveSize);
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, CItemActivity::kMinArchiveSize); ++i) {
    CItemActivity a;
    a.Deserialize(ar);
    m_activities.push_back(a);
  }
}

// ---------------------------------------------------------------- item

CItemDesc::CItemDesc() : m_id(VmGuid::Null), m_activities(new CItemActivitiesList()) {}

CItemDesc::CItemDesc(const std::string& subject, const VmGuid& id, const std::string& entryId,
                     int64_t modificationTime, int64_t sourceModificationTime, int64_t clockOffset, bool readFlag,
                     const CItemActivitiesListPtr& activities)
    : m_id(id),
      m_modificationTime(modificationTime),
      m_sourceModificationTime(sourceModificationTime),
      m_clockOffset(clockOffset),
      m_entryId(entryId),
      m_subject(subject),
      m_activities(activities ? activities : CItemActivitiesListPtr(new CItemActivitiesList())),
      m_readFlag(readFlag) {}

VmGuid CItemDesc::GetId() const { Guard g(m_lock); return m_id; }
void CItemDesc::SetId(const VmGuid& id) {
  Guard g(m_lock);
  if (m_id == id) return;
  m_id = id;
  ++m_changes;
}
std::string CItemDesc::GetEntryId() const { Guard g(m_lock); return m_entryId; }
void CItemDesc::SetEntryId(const std::string& entryId) {
  Guard g(m_lock);
  if (m_entryId == entryId) return;
  m_entryId = entryId;
  ++m_changes;
}
std::string CItemDesc::GetSubject() const { Guard g(m_lock); return m_subject; }
void CItemDesc::SetSubject(const std::string& subject) {
  Guard g(m_lock);
  if (m_subject == subject) return;
  m_subject = subject;
  ++m_changes;
}
int64_t CItemDesc::GetModificationTime() const { Guard g(m_lock); return m_modificationTime; }
void CItemDesc::SetModificationTime(int64_t t) {
  Guard g(m_lock);
  if (m_modificationTime == t) return;
  m_modificationTime = t;
  ++m_changes;
}
int64_t CItemDesc::GetSourceModificationTime() const { Guard g(m_lock); return m_sourceModificationTime; }
void CItemDesc::SetSourceModificationTime(int64_t t) {
  Guard g(m_lock);
  if (m_sourceModificationTime == t) return;
  m_sourceModificationTime = t;
  ++m_changes;
}
int64_t CItemDesc::GetClockOffset() const { Guard g(m_lock); return m_clockOffset; }
void CItemDesc::SetClockOffset(int64_t offset) {
  Guard g(m_lock);
  if (m_clockOffset == offset) return;
  m_clockOffset = offset;
  ++m_changes;
}
bool CItemDesc::GetReadFlag() const { Guard g(m_lock); return m_readFlag; }
void CItemDesc::SetReadFlag(bool read) {
  Guard g(m_lock);
  if (m_readFlag == read) return;
  m_readFlag = read;
  ++m_changes;
}
bool CItemDesc::GetReadFlagChanged() const { Guard g(m_lock); return m_readFlagChanged; }
void CItemDesc::SetReadFlagChanged(bool changed) {
  Guard g(m_lock);
  if (m_readFlagChanged == changed) return;
  m_readFlagChanged = changed;
  ++m_changes;
}
CItemActivitiesListPtr CItemDesc::GetActivities() const { Guard g(m_lock); return m_activities; }

uint64_t CItemDesc::GetChangeCount() const {
  Guard g(m_lock);
  return m_changes.load() + m_activities->GetChangeCount();
}

void CItemDesc::Serialize(VmMemoryArchive& ar) const {
  Guard g(m_lock);
  ar.WriteInt(2);
  ar.WriteStringA(m_subject);
  ar.WriteStringA(m_entryId);
  ar.WriteGuid(m_id);
  m_activities->Serialize(ar);
  ar.WriteInt64(m_modificationTime);
  ar.WriteInt64(m_sourceModificationTime);
  ar.WriteInt64(m_clockOffset);
  ar.WriteBool(m_readFlag);
  ar.WriteBool(m_readFlagChanged);
}

void CItemDesc::Deserialize(VmMemoryArchive& ar) {
  Guard g(m_lock);
  int32_t version = 0;
  ar.ReadInt(version);
  ar.ReadStringA(m_subject);
  ar.ReadStringA(m_entryId);
  ar.ReadGuid(m_id);
  m_activities->Deserialize(ar);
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
  for (const CItemDescPtr& item : items) Put(item);
}

void CItemsContainer::Put(const CItemDescPtr& item) {
  if (!item) return;
  VmGuid id = item->GetId();
  Guard g(m_lock);
  m_items[id] = item;
}

CItemDescPtr CItemsContainer::Find(const VmGuid& id) const {
  Guard g(m_lock);
  auto it = m_items.find(id);
  return it == m_items.end() ? CItemDescPtr() : it->second;
}

size_t CItemsContainer::GetCount() const {
  Guard g(m_lock);
  return m_items.size();
}

void CItemsContainer::CollectIds(std::set<VmGuid>& ids) const {
  Guard g(m_lock);
  for (const auto& kv : m_items) ids.insert(kv.first);
}

std::vector<CItemDescPtr> CItemsContainer::GetItems() const {
  Guard g(m_lock);
  std::vector<CItemDescPtr> items;
  items.reserve(m_items.size());
  for (const auto& kv : m_items) items.push_back(kv.second);
  return items;
}

void CItemsContainer::Serialize(VmMemoryArchive& ar) const {
  std::vector<CItemDescPtr> items = GetItems();
  ar.WriteInt(1);
  ar.WriteInt(static_cast<int32_t>(items.size()));
  for (const CItemDescPtr& item : items) item->Serialize(ar);
}

void CItemsContainer::Deserialize(VmMemoryArchive& ar) {
  {
    Guard g(m_lock);
    m_items.clear();
  }
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, CItemDesc::kMinArchiveSize);
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, CItemDesc::kMinArchiveSize); ++i) {
    CItemDescPtr item(new CItemDesc());
    item->Deserialize(ar);
    Put(item);
  }
}

int64_t CItemDesc::GetVersionTime() const {
  int64_t sum = 0;
  int64_t offset = GetClockOffset();
  if (!__builtin_add_overflow(GetSourceModificationTime(), offset, &sum)) return sum;
  return offset > 0 ? INT64_MAX : INT64_MIN;
}

std::string CItemDesc::GetChangedOn() const {
  CItemActivitiesListPtr activities = GetActivities();
  return activities ? activities->GetChangedOn() : std::string();
}

bool CItemDesc::AreTiedVersions(const CItemDesc& a, const CItemDesc& b) {
  return a.GetVersionTime() == b.GetVersionTime() && !StoreText::EqualNoCase(a.GetChangedOn(), b.GetChangedOn());
}

bool CItemDesc::WinsTie(const CItemDesc& a, const CItemDesc& b) {
  std::string ma = a.GetChangedOn(), mb = b.GetChangedOn();
  if (ma.empty() != mb.empty()) return !ma.empty();
  return StoreText::CompareNoCase(ma, mb) < 0;
}
