#include "ItemsListing.h"

#include <cstring>
#include <string_view>

#include "StoreArchive.h"

CItemsListing::CItemsListing() : m_makers(1) {}

CItemsListing::CItemsListing(const CItemsContainer& items) : m_makers(1) {
  const std::vector<CItemsContainer::SEntry> entries = items.GetEntries();
  m_entries.reserve(entries.size());
  for (const CItemsContainer::SEntry& e : entries) {
    if (!e.item) continue;
    SEntry s;
    s.id = e.id;
    s.sourceModificationTime = e.item->GetSourceModificationTime();
    s.clockOffset = e.item->GetClockOffset();
    s.readFlagChanged = e.item->GetReadFlagChanged();
    s.maker = Intern(e.item->GetChangedOn());
    m_entries.push_back(s);
  }
}

int64_t CItemsListing::GetVersionTime(const SEntry& e) {
  return SaturatingAdd(e.sourceModificationTime, e.clockOffset);
}

uint32_t CItemsListing::Intern(const std::string& maker) {
  if (maker.empty()) return 0;
  // Nearly every record names one of a few computers: the last one first.
  if (m_makers.size() > 1 && m_makers.back() == maker) return static_cast<uint32_t>(m_makers.size() - 1);
  auto it = m_makerIndex.find(maker);
  if (it != m_makerIndex.end()) return it->second;
  uint32_t index = static_cast<uint32_t>(m_makers.size());
  m_makers.push_back(maker);
  m_makerIndex.emplace(maker, index);
  return index;
}

namespace {
// Moves over a string item as VmMemoryArchive::ReadStringA does, without
// copying it: its bytes as they lie in the archive, up to a NUL (as
// ReadStringA cuts them), or empty where ReadStringA leaves an empty string
// empty.
std::string_view ReadStringView(VmMemoryArchive& ar) {
  if (ar.GetLeft() < 1) return {};
  const BYTE* p = ar.GetCursor();
  const DWORD at = ar.GetPosition();
  if (p[0] != 1 || ar.GetLeft() < 5) {
    ar.SetPosition(at + 1);
    return {};
  }
  int32_t count = 0;
  std::memcpy(&count, p + 1, 4);
  ar.SetPosition(at + 5);
  if (count <= 0 || static_cast<uint64_t>(count) > ar.GetLeft()) return {};
  ar.SetPosition(at + 5 + static_cast<DWORD>(count));
  std::string_view bytes(reinterpret_cast<const char*>(p + 5), static_cast<size_t>(count));
  const size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}
}  // namespace

// The reads below follow CItemsContainer::Deserialize, CItemDesc::Deserialize
// and CItemActivitiesList::Deserialize item for item, so that a damaged
// archive leaves every value where the full records would leave it; the
// strings the comparison does not look at are passed over, not copied.
void CItemsListing::Deserialize(VmMemoryArchive& ar) {
  m_entries.clear();
  m_makers.assign(1, std::string());
  m_makerIndex.clear();
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, CItemDesc::kMinArchiveSize);
  m_entries.reserve(static_cast<size_t>(count));
  std::string maker;
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, CItemDesc::kMinArchiveSize); ++i) {
    SEntry e;
    int32_t version = 0;
    ar.ReadInt(version);
    ReadStringView(ar);  // subject
    ReadStringView(ar);  // entry id
    ar.ReadGuid(e.id);
    // The activities: only the last "made on" mark is kept.
    maker.clear();
    ar.SkipItem();
    int32_t activities = StoreArchive::ReadCount(ar, CItemActivity::kMinArchiveSize);
    for (int32_t k = 0; k < activities && StoreArchive::HasRoom(ar, CItemActivity::kMinArchiveSize); ++k) {
      int32_t kind = 0;
      ar.SkipItem();
      const std::string_view partner = ReadStringView(ar);
      ar.ReadInt(kind);
      if (kind == activityChanged) maker.assign(partner);
    }
    int64_t modificationTime = 0;
    ar.ReadInt64(modificationTime);
    ar.ReadInt64(e.sourceModificationTime);
    ar.ReadInt64(e.clockOffset);
    if (version >= 2) {
      bool readFlag = true;
      ar.ReadBool(readFlag);
      ar.ReadBool(e.readFlagChanged);
    }
    e.maker = Intern(maker);
    m_entries.push_back(e);
  }
  SortUniqueById(m_entries);
}
