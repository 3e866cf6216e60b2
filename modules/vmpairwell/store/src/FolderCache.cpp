#include "FolderCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "StoreArchive.h"
#include "StoreLog.h"
#include "StoreText.h"
#include "VmExceptionCommon.h"
#include "VmFileFind.h"
#include "VmHelpers.h"

namespace {
typedef std::lock_guard<std::recursive_mutex> Guard;

const char kIndexFileName[] = "index.dat";
const char kCacheExtension[] = ".cache";

// A file name that the index may name: a plain name in the data folder
// ending in ".cache", never a path that leads elsewhere.
bool IsCacheFileName(const std::string& name) {
  const size_t ext = sizeof(kCacheExtension) - 1;
  if (name.size() <= ext) return false;
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  if (name.find('\0') != std::string::npos) return false;
  return StoreText::EqualNoCase(name.substr(name.size() - ext), kCacheExtension);
}

int32_t LastErrno() { return errno ? errno : EIO; }

// ---- the journal's byte form (little-endian)
//   header  "PWCJ", uint32 version, the cache file's inode, size,
//           modification seconds and nanoseconds (uint64 each), uint32 CRC-32
//           of the bytes before it (the journal lies beside the file, on its
//           file system; a device number may change at the next start)
//   entry   uint32 length, uint32 CRC-32 of the payload, the payload: the
//           changes of one save as archive items, each an int operation
//           followed by its data
// An entry is replayed whole or not at all.
const char kJournalSuffix[] = ".journal";
const char kJournalMagic[4] = {'P', 'W', 'C', 'J'};
constexpr uint32_t kJournalVersion = 1;
constexpr size_t kJournalHeaderSize = 4 + 4 + 4 * 8 + 4;
constexpr size_t kEntryHeadSize = 8;
// The journal is folded into the cache file once it would pass this share of
// the file's size.
constexpr uint64_t kJournalShare = 4;
// Up to this many saved records are updated in place after an entry.
constexpr size_t kInPlaceChanges = 16;

enum EJournalOp : int32_t {
  kJournalPut = 1,         // a record (as the cache file holds it)
  kJournalPutRemoved = 2,  // a record of a removed item
  kJournalDrop = 3,        // item id: neither record nor removal is kept
  kJournalPartners = 4,    // the whole set of partner keys
};

void PutU32(BYTE* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
void PutU64(BYTE* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
uint32_t GetU32(const BYTE* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t GetU64(const BYTE* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint32_t Crc(const BYTE* p, size_t n) {
  return static_cast<uint32_t>(::crc32_z(::crc32(0L, Z_NULL, 0), p, n));
}

bool WriteAllAt(int fd, const BYTE* p, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

// ---------------------------------------------------------------- cache

CFolderCache::CFolderCache(const VmFsPath& path) : m_path(path) {}

CFolderCache::~CFolderCache() {
  try {
    SaveWhole();
  } catch (const Error::VmException& e) {
    StoreLog::LogException("CFolderCache::~CFolderCache", e);
  } catch (const std::exception& e) {
    StoreLog::LogError("CFolderCache::~CFolderCache", e.what());
  } catch (...) {
    StoreLog::LogError("CFolderCache::~CFolderCache", "Unknown error while saving a folder cache");
  }
}

VmFsPath CFolderCache::GetPath() const {
  Guard g(m_lock);
  return m_path;
}

void CFolderCache::EnsureLoaded() {
  Guard g(m_lock);
  if (m_loaded) return;
  m_loaded = true;
  m_dirty = false;
  const uint64_t epoch = CItemDesc::GetChangeEpoch();
  Load();
  m_savedChanges = TakeSavedState();
  m_savedPartners = m_syncPartners;
  m_savedEpoch = epoch;
}

VmFsPath CFolderCache::GetJournalPath() const {
  Guard g(m_lock);
  return m_path + kJournalSuffix;
}

bool CFolderCache::StatFile(SFileStamp& stamp) const {
  struct stat st;
  if (::stat(m_path.c_str(), &st) != 0) return false;
  stamp.inode = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  stamp.nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return true;
}

// ---------------------------------------------------------------- records by id

CFolderCache::CRecordsById::CRecordsById() : m_all(new CItemsContainer()) {}

void CFolderCache::CRecordsById::Unshare() {
  if (m_all->GetRefCount() == 1) return;
  // A container given out is settled (see Settled): the copy is too.
  m_all = new CItemsContainer(std::vector<CItemsContainer::SEntry>(Items()));
}

namespace {
// VmGuid's order (its 16 bytes compared as they lie in memory), without a
// call per comparison: a search in tens of thousands of ids makes many.
struct SIdKey {
  uint64_t high, low;
  explicit SIdKey(const VmGuid& id) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&id.Get());
    std::memcpy(&high, p, 8);
    std::memcpy(&low, p + 8, 8);
    high = __builtin_bswap64(high);
    low = __builtin_bswap64(low);
  }
  bool operator<(const SIdKey& o) const { return high < o.high || (high == o.high && low < o.low); }
};
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the key's bytes are swapped into their order");

template <class Entries>
auto LowerBound(Entries& entries, const VmGuid& id) {
  const SIdKey key(id);
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const CItemsContainer::SEntry& e, const SIdKey& k) { return SIdKey(e.id) < k; });
}
}  // namespace

CFolderCache::CRecordsById::SFound CFolderCache::CRecordsById::Find(const VmGuid& id) {
  std::vector<CItemsContainer::SEntry>& items = Items();
  auto it = LowerBound(items, id);
  if (it != items.end() && it->id == id)
    return it->item ? SFound{&it->item, &m_saved[it - items.begin()]} : SFound{};
  auto w = LowerBound(m_waiting, id);
  if (w != m_waiting.end() && w->id == id) return SFound{&w->item, &m_waitingSaved[w - m_waiting.begin()]};
  return SFound{};
}

CItemDesc* CFolderCache::CRecordsById::Get(const VmGuid& id) const {
  const std::vector<CItemsContainer::SEntry>& items = m_all->m_items;
  auto it = LowerBound(items, id);
  if (it != items.end() && it->id == id) return it->item.Get();
  auto w = LowerBound(m_waiting, id);
  return w != m_waiting.end() && w->id == id ? w->item.Get() : nullptr;
}

void CFolderCache::CRecordsById::Put(const VmGuid& id, const CItemDescPtr& item, uint64_t saved) {
  Unshare();
  std::vector<CItemsContainer::SEntry>& items = Items();
  auto it = LowerBound(items, id);
  if (it != items.end() && it->id == id) {
    if (!it->item) {
      --m_holes;
      ++m_count;
    }
    it->item = item;
    m_saved[it - items.begin()] = saved;
    return;
  }
  auto w = LowerBound(m_waiting, id);
  if (w != m_waiting.end() && w->id == id) {
    w->item = item;
    m_waitingSaved[w - m_waiting.begin()] = saved;
    return;
  }
  ++m_count;
  if (it == items.end()) {
    items.push_back(CItemsContainer::SEntry{id, item});
    m_saved.push_back(saved);
    return;
  }
  m_waitingSaved.insert(m_waitingSaved.begin() + (w - m_waiting.begin()), saved);
  m_waiting.insert(w, CItemsContainer::SEntry{id, item});
  if (m_waiting.size() > kMaxWaiting) Settle();
}

void CFolderCache::CRecordsById::Erase(const VmGuid& id) {
  std::vector<CItemsContainer::SEntry>& items = Items();
  auto it = LowerBound(items, id);
  if (it != items.end() && it->id == id) {
    if (!it->item) return;
    const size_t at = it - items.begin();
    Unshare();  // the copy has the same entries in the same places
    Items()[at].item = nullptr;
    m_saved[at] = kUnsaved;
    --m_count;
    if (++m_holes > kMaxHoles) Settle();
    return;
  }
  auto w = LowerBound(m_waiting, id);
  if (w != m_waiting.end() && w->id == id) {
    m_waitingSaved.erase(m_waitingSaved.begin() + (w - m_waiting.begin()));
    m_waiting.erase(w);
    --m_count;
  }
}

void CFolderCache::CRecordsById::Clear() {
  if (m_all->GetRefCount() == 1)
    Items().clear();
  else
    m_all = new CItemsContainer();
  Items().shrink_to_fit();
  m_saved.clear();
  m_saved.shrink_to_fit();
  m_waiting.clear();
  m_waitingSaved.clear();
  m_holes = 0;
  m_count = 0;
}

void CFolderCache::CRecordsById::Settle() {
  if (m_waiting.empty() && m_holes == 0) return;
  Unshare();
  std::vector<CItemsContainer::SEntry>& items = Items();
  std::vector<CItemsContainer::SEntry> merged;
  std::vector<uint64_t> saved;
  merged.reserve(m_count);
  saved.reserve(m_count);
  size_t w = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    while (w < m_waiting.size() && m_waiting[w].id < items[i].id) {
      merged.push_back(std::move(m_waiting[w]));
      saved.push_back(m_waitingSaved[w++]);
    }
    if (!items[i].item) continue;
    merged.push_back(std::move(items[i]));
    saved.push_back(m_saved[i]);
  }
  for (; w < m_waiting.size(); ++w) {
    merged.push_back(std::move(m_waiting[w]));
    saved.push_back(m_waitingSaved[w]);
  }
  items.swap(merged);
  m_saved.swap(saved);
  m_waiting.clear();
  m_waitingSaved.clear();
  m_holes = 0;
}

const CItemsContainerPtr& CFolderCache::CRecordsById::Settled() {
  Settle();
  return m_all;
}

// ---------------------------------------------------------------- records by entry id

namespace {
constexpr uintptr_t kTagBits = 15;
static_assert(__STDCPP_DEFAULT_NEW_ALIGNMENT__ > kTagBits, "records are aligned past the tag bits");

inline CItemDesc* RecordOf(uintptr_t slot) { return reinterpret_cast<CItemDesc*>(slot & ~kTagBits); }
inline uintptr_t TagOf(size_t hash) { return (hash >> 60) & kTagBits; }
}  // namespace

size_t CFolderCache::CEntryIdIndex::Hash(std::string_view entryId) { return std::hash<std::string_view>()(entryId); }

CItemDesc* CFolderCache::CEntryIdIndex::Find(std::string_view entryId) const {
  if (m_count == 0) return nullptr;
  const size_t mask = m_slots.size() - 1;
  const size_t hash = Hash(entryId);
  const uintptr_t tag = TagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uintptr_t slot = m_slots[i];
    if (slot == 0) return nullptr;
    if ((slot & kTagBits) == tag && RecordOf(slot)->GetEntryIdView() == entryId) return RecordOf(slot);
  }
}

void CFolderCache::CEntryIdIndex::Insert(CItemDesc* record) {
  // At most three quarters full.
  if ((m_count + 1) * 4 > m_slots.size() * 3) Rehash(m_slots.empty() ? 16 : m_slots.size() * 2);
  const size_t mask = m_slots.size() - 1;
  const size_t hash = Hash(record->GetEntryIdView());
  size_t i = hash & mask;
  while (m_slots[i] != 0) i = (i + 1) & mask;
  m_slots[i] = reinterpret_cast<uintptr_t>(record) | TagOf(hash);
  ++m_count;
}

bool CFolderCache::CEntryIdIndex::Erase(const CItemDesc* record) {
  if (m_count == 0) return false;
  const size_t mask = m_slots.size() - 1;
  size_t i = Hash(record->GetEntryIdView()) & mask;
  for (;; i = (i + 1) & mask) {
    if (m_slots[i] == 0) return false;
    if (RecordOf(m_slots[i]) == record) break;
  }
  // The records after it in its run move back where their probe from their
  // own slot would pass the freed one.
  for (size_t j = (i + 1) & mask; m_slots[j] != 0; j = (j + 1) & mask) {
    const size_t home = Hash(RecordOf(m_slots[j])->GetEntryIdView()) & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      m_slots[i] = m_slots[j];
      i = j;
    }
  }
  m_slots[i] = 0;
  --m_count;
  return true;
}

void CFolderCache::CEntryIdIndex::Clear() {
  m_slots.clear();
  m_slots.shrink_to_fit();
  m_count = 0;
}

void CFolderCache::CEntryIdIndex::Reserve(size_t count) {
  size_t slots = 16;
  while (count * 4 > slots * 3) slots *= 2;
  if (slots > m_slots.size()) Rehash(slots);
}

void CFolderCache::CEntryIdIndex::Rehash(size_t slots) {
  std::vector<uintptr_t> old(slots, 0);
  old.swap(m_slots);
  const size_t mask = m_slots.size() - 1;
  for (uintptr_t slot : old) {
    if (slot == 0) continue;
    size_t i = Hash(RecordOf(slot)->GetEntryIdView()) & mask;
    while (m_slots[i] != 0) i = (i + 1) & mask;
    m_slots[i] = slot;
  }
}

// ---------------------------------------------------------------- saved state

template <class Fn>
void CFolderCache::ForEachInIdOrder(Fn fn) {
  const std::vector<CItemsContainer::SEntry>& live = m_byId.Settled()->m_items;
  std::vector<uint64_t>& saved = m_byId.SavedOfSettled();
  auto b = m_removed.begin();
  for (size_t a = 0; a < live.size(); ++a) {
    PrefetchRecordsAhead(live, a);
    for (; b != m_removed.end() && b->first < live[a].id; ++b) fn(b->first, b->second.item, b->second.saved, true);
    // Never both; a reader keeps the record then.
    if (b != m_removed.end() && b->first == live[a].id) ++b;
    fn(live[a].id, live[a].item, saved[a], false);
  }
  for (; b != m_removed.end(); ++b) fn(b->first, b->second.item, b->second.saved, true);
}

uint64_t CFolderCache::TakeSavedState() {
  uint64_t sum = 0;
  ForEachInIdOrder([&](const VmGuid&, const CItemDescPtr& item, uint64_t& saved, bool) {
    saved = item->GetChangeCount();
    sum += saved;
  });
  m_left.clear();
  return sum;
}

uint64_t CFolderCache::SumOfChanges() const {
  Guard g(m_lock);
  uint64_t sum = 0;
  m_byId.ForEachRecord([&sum](const CItemDesc& item) { sum += item.GetChangeCount(); });
  for (const auto& kv : m_removed) sum += kv.second.item->GetChangeCount();
  return sum;
}

void CFolderCache::NoteLeaving(const VmGuid& id, const CItemDescPtr& item, uint64_t saved, bool removed) {
  if (saved == kUnsaved) return;
  m_left.emplace(id, SLeft{item, saved, removed});  // the first change keeps it
}

uint64_t CFolderCache::SavedAs(const VmGuid& id, const CItemDesc* item, bool removed) const {
  auto it = m_left.find(id);
  if (it == m_left.end() || it->second.item.Get() != item || it->second.removed != removed) return kUnsaved;
  return it->second.changes;
}

void CFolderCache::PutRemoved(const VmGuid& id, const CItemDescPtr& item) {
  auto it = m_removed.find(id);
  if (it != m_removed.end()) {
    NoteLeaving(id, it->second.item, it->second.saved, true);
    it->second = SRemoved{item, SavedAs(id, item.Get(), true)};
  } else {
    m_removed.emplace(id, SRemoved{item, SavedAs(id, item.Get(), true)});
  }
}

void CFolderCache::EraseRemoved(std::map<VmGuid, SRemoved>::iterator it) {
  NoteLeaving(it->first, it->second.item, it->second.saved, true);
  m_removed.erase(it);
}

void CFolderCache::EraseLive(const VmGuid& id) {
  CRecordsById::SFound found = m_byId.Find(id);
  if (!found.item) return;
  CItemDescPtr item = *found.item;
  NoteLeaving(id, item, *found.saved, false);
  if (m_byEntryId.Find(item->GetEntryIdView()) == item.Get()) m_byEntryId.Erase(item.Get());
  m_byId.Erase(id);
}

void CFolderCache::Load() {
  Guard g(m_lock);
  // Whatever was read is written whole at the next save: the file may be in
  // an earlier form, and its journal is folded in.
  m_wholeDue = true;
  m_stampKnown = false;
  m_journalSize = 0;
  {
    CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
    if (!ar->ReadFile(m_path)) return;
    m_stampKnown = StatFile(m_stamp);
    m_savedSize = ar->GetSize();
    Deserialize(*ar);
  }
  if (m_stampKnown) ReplayJournal();
}

void CFolderCache::ReplayJournal() {
  CRefCountPtr<VmMemoryBuffer> journal(new VmMemoryBuffer());
  if (!journal->ReadFile(GetJournalPath())) return;
  const BYTE* p = journal->GetData();
  const size_t n = journal->GetSize();
  // A journal of another cache file (one written whole since) is left for
  // the next whole write to remove.
  if (n < kJournalHeaderSize || std::memcmp(p, kJournalMagic, 4) != 0 || GetU32(p + 4) != kJournalVersion ||
      GetU32(p + kJournalHeaderSize - 4) != Crc(p, kJournalHeaderSize - 4))
    return;
  SFileStamp stamp;
  stamp.inode = GetU64(p + 8);
  stamp.size = GetU64(p + 16);
  stamp.seconds = static_cast<int64_t>(GetU64(p + 24));
  stamp.nanoseconds = static_cast<int64_t>(GetU64(p + 32));
  if (!(stamp == m_stamp)) return;
  size_t at = kJournalHeaderSize;
  // Stops at the first entry cut short or damaged (a run that ended while
  // appending it): nothing after it was ever reported as saved.
  while (n - at >= kEntryHeadSize) {
    const uint32_t length = GetU32(p + at);
    if (length > n - at - kEntryHeadSize) break;
    const BYTE* payload = p + at + kEntryHeadSize;
    if (GetU32(p + at + 4) != Crc(payload, length)) break;
    CRefCountPtr<VmMemoryArchive> entry(new VmMemoryArchive());
    if (length) entry->Write(payload, length);
    entry->Rewind();
    if (!ApplyJournalEntry(*entry)) break;
    at += kEntryHeadSize + length;
  }
  m_journalSize = at;
}

void CFolderCache::EraseRecord(const VmGuid& id) { EraseLive(id); }

bool CFolderCache::ApplyJournalEntry(VmMemoryArchive& ar) {
  while (ar.GetLeft() != 0) {
    if (!StoreArchive::HasRoom(ar, StoreArchive::kIntItem)) return false;
    int32_t op = 0;
    ar.ReadInt(op);
    switch (op) {
      case kJournalPut:
      case kJournalPutRemoved: {
        if (!StoreArchive::HasRoom(ar, CItemDesc::kMinArchiveSize)) return false;
        CItemDescPtr item(new CItemDesc());
        item->Deserialize(ar);
        if (op == kJournalPut) {
          Add(item);
        } else {
          EraseRecord(item->GetId());
          PutRemoved(item->GetId(), item);
        }
        break;
      }
      case kJournalDrop: {
        if (!StoreArchive::HasRoom(ar, StoreArchive::kGuidItem)) return false;
        VmGuid id(VmGuid::Null);
        ar.ReadGuid(id);
        EraseRecord(id);
        auto removed = m_removed.find(id);
        if (removed != m_removed.end()) EraseRemoved(removed);
        break;
      }
      case kJournalPartners: {
        std::set<std::string> partners;
        int32_t m = StoreArchive::ReadCount(ar, StoreArchive::kStringItem);
        for (int32_t i = 0; i < m && StoreArchive::HasRoom(ar, StoreArchive::kStringItem); ++i) {
          std::string key;
          ar.ReadStringA(key);
          partners.insert(key);
        }
        m_syncPartners = std::move(partners);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

void CFolderCache::Save() { SaveChanges(false); }

void CFolderCache::SaveWhole() { SaveChanges(true); }

void CFolderCache::SaveChanges(bool whole) {
  Guard g(m_lock);
  if (!m_loaded || m_path.empty()) return;
  // A journal is folded in even when nothing changed since.
  const bool fold = whole && m_journalSize != 0;
  if (!fold && !m_dirty && CItemDesc::GetChangeEpoch() == m_savedEpoch) return;
  // Taken before the records are written: a change made while they are
  // written shows at the next save.
  const uint64_t epoch = CItemDesc::GetChangeEpoch();
  // The journal's own comparison finds whether anything changed.
  const bool journal = !whole && !m_wholeDue && m_stampKnown;
  if (!fold && !m_dirty && !journal && SumOfChanges() == m_savedChanges) {
    m_savedEpoch = epoch;
    return;
  }
  if (m_beforeFirstWrite) {
    m_beforeFirstWrite();  // throws when the index cannot be written
    m_beforeFirstWrite = nullptr;
  }
  if (journal && AppendToJournal(epoch)) return;
  WriteWholeFile(epoch);
}

bool CFolderCache::AppendToJournal(uint64_t epoch) {
  const uint64_t room = m_savedSize / kJournalShare;
  const uint64_t used = m_journalSize ? m_journalSize : kJournalHeaderSize;
  if (used + kEntryHeadSize >= room) return false;
  const uint64_t budget = room - used;
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  const BYTE head[kEntryHeadSize] = {};
  ar->Write(head, kEntryHeadSize);

  // The records and removals in id order, each compared with what the last
  // save wrote of it, and the ids of saved records that are gone.
  std::vector<std::pair<uint64_t*, uint64_t>> written;
  uint64_t sum = 0;
  bool tooLong = false;
  auto left = m_left.begin();
  auto drop = [&](const VmGuid& id) {
    ar->WriteInt(kJournalDrop);
    ar->WriteGuid(id);
  };
  ForEachInIdOrder([&](const VmGuid& id, const CItemDescPtr& item, uint64_t& saved, bool removed) {
    if (tooLong) return;
    const uint64_t changes = item->GetChangeCount();
    sum += changes;
    for (; left != m_left.end() && left->first < id; ++left) drop(left->first);
    if (left != m_left.end() && left->first == id) ++left;
    if (changes == saved) return;
    ar->WriteInt(removed ? kJournalPutRemoved : kJournalPut);
    item->Serialize(*ar);
    written.emplace_back(&saved, changes);
    if (ar->GetSize() > budget) tooLong = true;
  });
  if (tooLong) return false;
  for (; left != m_left.end(); ++left) drop(left->first);
  const bool partnersChanged = m_syncPartners != m_savedPartners;
  if (partnersChanged) {
    ar->WriteInt(kJournalPartners);
    ar->WriteInt(static_cast<int32_t>(m_syncPartners.size()));
    for (const std::string& key : m_syncPartners) ar->WriteStringA(key);
  }
  if (ar->GetSize() > budget) return false;

  if (ar->GetSize() > kEntryHeadSize) {
    AppendEntry(*ar);
    for (const auto& [saved, changes] : written) *saved = changes;
    if (partnersChanged) m_savedPartners = m_syncPartners;
  }
  m_left.clear();
  m_dirty = false;
  m_savedChanges = sum;
  m_savedEpoch = epoch;
  m_unsavedSince = {};
  return true;
}

void CFolderCache::AppendEntry(VmMemoryArchive& ar) {
  BYTE* frame = ar.GetData();
  const uint32_t length = ar.GetSize() - static_cast<uint32_t>(kEntryHeadSize);
  PutU32(frame, length);
  PutU32(frame + 4, Crc(frame + kEntryHeadSize, length));
  const VmFsPath journalPath = GetJournalPath();
  const bool create = m_journalSize == 0;
  errno = 0;
  int fd = ::open(journalPath.c_str(), O_WRONLY | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0666);
  bool ok = fd >= 0;
  uint64_t at = m_journalSize;
  if (ok && create) {
    BYTE header[kJournalHeaderSize];
    std::memcpy(header, kJournalMagic, 4);
    PutU32(header + 4, kJournalVersion);
    PutU64(header + 8, m_stamp.inode);
    PutU64(header + 16, m_stamp.size);
    PutU64(header + 24, static_cast<uint64_t>(m_stamp.seconds));
    PutU64(header + 32, static_cast<uint64_t>(m_stamp.nanoseconds));
    PutU32(header + kJournalHeaderSize - 4, Crc(header, kJournalHeaderSize - 4));
    ok = WriteAllAt(fd, header, kJournalHeaderSize, 0);
    at = kJournalHeaderSize;
  } else if (ok) {
    // What lies beyond the last whole entry (a write cut short) goes.
    struct stat st;
    ok = ::fstat(fd, &st) == 0 &&
         (static_cast<uint64_t>(st.st_size) == at || ::ftruncate(fd, static_cast<off_t>(at)) == 0);
  }
  ok = ok && WriteAllAt(fd, frame, ar.GetSize(), at) && ::fdatasync(fd) == 0;
  int32_t code = ok ? 0 : LastErrno();
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    ok = false;
    code = LastErrno();
  }
  if (!ok)
    throw Error::VmExceptionCommon(code, FormatStr("Failed to save cache data to '%s'", journalPath.c_str()),
                                   __FILE__, "CFolderCache::Save", __LINE__);
  // The new file's name is made durable once.
  if (create) VmMemoryBuffer::SyncFolderOf(journalPath);
  m_journalSize = at + ar.GetSize();
}

void CFolderCache::WriteWholeFile(uint64_t epoch) {
  // The change counts before the records are written: a record changed while
  // it is written is written again at the next save. They become the saved
  // state once the file is written.
  std::vector<uint64_t> counts;
  counts.reserve(m_byId.GetCount() + m_removed.size());
  uint64_t changes = 0;
  ForEachInIdOrder([&](const VmGuid&, const CItemDescPtr& item, uint64_t&, bool) {
    counts.push_back(item->GetChangeCount());
    changes += counts.back();
  });
  // Written into the file a piece at a time: a cache of tens of thousands
  // of records is not held whole in memory beside the records themselves.
  errno = 0;
  VmFileArchive file(m_path);
  Serialize(file);
  if (!file.Commit()) {
    int32_t code = LastErrno();
    throw Error::VmExceptionCommon(code, FormatStr("Failed to save cache data to '%s'", m_path.c_str()), __FILE__,
                                   "CFolderCache::Save", __LINE__);
  }
  m_savedSize = static_cast<DWORD>(std::min<uint64_t>(file.GetTotalSize(), 0xFFFFFFFFu));
  // The cache's lock is held: the same records in the same order.
  size_t k = 0;
  ForEachInIdOrder([&](const VmGuid&, const CItemDescPtr&, uint64_t& saved, bool) { saved = counts[k++]; });
  m_left.clear();
  m_stampKnown = StatFile(m_stamp);
  // A journal of the file replaced no longer applies; one left behind (the
  // run ends first) names the replaced file and is ignored.
  ::unlink(GetJournalPath().c_str());
  m_journalSize = 0;
  m_savedPartners = m_syncPartners;
  m_wholeDue = false;
  m_dirty = false;
  m_savedChanges = changes;
  m_savedEpoch = epoch;
  m_unsavedSince = {};
}

void CFolderCache::SetBeforeFirstWrite(std::function<void()> hook) {
  Guard g(m_lock);
  m_beforeFirstWrite = std::move(hook);
}

void CFolderCache::SaveIfDue(std::chrono::milliseconds delay) {
  Guard g(m_lock);
  auto now = std::chrono::steady_clock::now();
  // Looking for changes reads every record: done once per save, not per item.
  if (m_unsavedSince == std::chrono::steady_clock::time_point{}) {
    if (!IsDirty()) return;
    m_unsavedSince = now;
  }
  if (now - m_unsavedSince >= delay) Save();
}

CItemDescPtr CFolderCache::FindByEntryId(const std::string& entryId) {
  Guard g(m_lock);
  EnsureLoaded();
  return CItemDescPtr(m_byEntryId.Find(entryId));
}

CItemDescPtr CFolderCache::FindById(const VmGuid& id) {
  Guard g(m_lock);
  EnsureLoaded();
  return CItemDescPtr(m_byId.Get(id));
}

void CFolderCache::Add(const CItemDescPtr& item) {
  if (!item) return;
  Guard g(m_lock);
  m_refreshedAt = 0;
  EnsureLoaded();
  // The new record takes the place of the record with its id and of the
  // record with its entry id; neither may stay reachable through the other
  // index, or a later removal would take out the new record.
  VmGuid id = item->GetId();
  CRecordsById::SFound byId = m_byId.Find(id);
  if (byId.item) {
    CItemDescPtr oldById = *byId.item;
    if (m_byEntryId.Find(oldById->GetEntryIdView()) == oldById.Get()) m_byEntryId.Erase(oldById.Get());
    NoteLeaving(id, oldById, *byId.saved, false);
  }
  if (CItemDesc* oldByEntry = m_byEntryId.Find(item->GetEntryIdView())) {
    m_byEntryId.Erase(oldByEntry);
    const VmGuid oldId = oldByEntry->GetId();
    if (m_byId.Get(oldId) == oldByEntry) EraseLive(oldId);
  }
  m_byId.Put(id, item, SavedAs(id, item.Get(), false));
  m_byEntryId.Insert(item.Get());
  auto removed = m_removed.find(id);
  if (removed != m_removed.end()) EraseRemoved(removed);
  m_dirty = true;
  m_readMarks = true;
}

void CFolderCache::ForEach(const std::function<void(CItemDesc&)>& fn) {
  Guard g(m_lock);
  EnsureLoaded();
  // A snapshot of the entries: fn may change the cache.
  CItemsContainerPtr records = m_byId.Settled();
  for (const CItemsContainer::SEntry& e : records->m_items) fn(*e.item);
}

CItemsContainerPtr CFolderCache::GetContainer() {
  Guard g(m_lock);
  EnsureLoaded();
  return m_byId.Settled();
}

std::vector<CItemDescPtr> CFolderCache::GetItems() {
  Guard g(m_lock);
  EnsureLoaded();
  return m_byId.Settled()->GetItems();
}

void CFolderCache::Remove(const VmGuid& id) {
  Guard g(m_lock);
  m_refreshedAt = 0;
  EnsureLoaded();
  if (CItemDesc* item = m_byId.Get(id)) {
    CItemDescPtr held(item);
    EraseLive(id);
    if (held->PeekActivities()->HasAnyExchange()) PutRemoved(id, held);
  }
  m_dirty = true;
}

std::set<VmGuid> CFolderCache::GetRemovedIds() {
  Guard g(m_lock);
  EnsureLoaded();
  std::set<VmGuid> ids;
  for (const auto& kv : m_removed) ids.insert(ids.end(), kv.first);
  return ids;
}

bool CFolderCache::WasRemoved(const VmGuid& id) {
  Guard g(m_lock);
  EnsureLoaded();
  return m_removed.count(id) != 0;
}

void CFolderCache::ForgetRemoved(const std::string& partner, const std::set<VmGuid>& partnerIds) {
  Guard g(m_lock);
  EnsureLoaded();
  for (auto it = m_removed.begin(); it != m_removed.end();) {
    CItemActivitiesList* activities = it->second.item->PeekActivities();
    if (partnerIds.count(it->first) == 0) activities->RemovePartner(partner);
    if (!activities->HasAnyExchange()) {
      EraseRemoved(it++);
      m_dirty = true;
    } else {
      ++it;
    }
  }
}

void CFolderCache::Clear() {
  Guard g(m_lock);
  m_refreshedAt = 0;
  m_changesMark = 0;
  m_byEntryId.Clear();
  m_byId.Clear();
  m_removed.clear();
  m_left.clear();
  m_syncPartners.clear();
  m_dirty = true;
  m_wholeDue = true;
}

bool CFolderCache::AddSyncPartner(const std::string& partnershipId) {
  Guard g(m_lock);
  if (!m_syncPartners.insert(partnershipId).second) return false;
  m_dirty = true;
  return true;
}

bool CFolderCache::HasSyncPartner(const std::string& partnershipId) const {
  Guard g(m_lock);
  return m_syncPartners.count(partnershipId) != 0;
}

std::set<std::string> CFolderCache::GetSyncPartners() const {
  Guard g(m_lock);
  return m_syncPartners;
}

size_t CFolderCache::GetCount() const {
  Guard g(m_lock);
  return m_byEntryId.GetCount();
}

int64_t CFolderCache::GetRefreshedAt() const {
  Guard g(m_lock);
  return m_refreshedAt;
}

void CFolderCache::SetRefreshedAt(int64_t committed) {
  Guard g(m_lock);
  m_refreshedAt = committed;
}

int64_t CFolderCache::GetChangesMark() const {
  Guard g(m_lock);
  return m_changesMark;
}

void CFolderCache::SetChangesMark(int64_t position) {
  Guard g(m_lock);
  m_changesMark = position;
}

void CFolderCache::ClearReadMarks() {
  Guard g(m_lock);
  EnsureLoaded();
  if (!m_readMarks) return;
  // Walked in id order as the container holds them: the refresh that clears
  // the marks is followed by the run's gathering of that container.
  GetContainer()->VisitEntries([](const std::vector<CItemsContainer::SEntry>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      PrefetchRecordsAhead(entries, i);
      entries[i].item->SetReadFlagChanged(false);
    }
  });
  m_readMarks = false;
}

void CFolderCache::NoteReadMark() {
  Guard g(m_lock);
  m_readMarks = true;
}

bool CFolderCache::IsDirty() const {
  Guard g(m_lock);
  if (m_dirty) return true;
  if (!m_loaded || CItemDesc::GetChangeEpoch() == m_savedEpoch) return false;
  return SumOfChanges() != m_savedChanges;
}

bool CFolderCache::IsLoaded() const {
  Guard g(m_lock);
  return m_loaded;
}

void CFolderCache::Serialize(VmMemoryArchive& ar) const {
  Guard g(m_lock);
  ar.WriteInt(1);
  // In entry-id order, as the file has always been written.
  std::vector<const CItemDesc*> records;
  records.reserve(m_byId.GetCount());
  m_byId.ForEachRecord([&records](const CItemDesc& item) { records.push_back(&item); });
  std::sort(records.begin(), records.end(),
            [](const CItemDesc* a, const CItemDesc* b) { return a->GetEntryIdView() < b->GetEntryIdView(); });
  ar.WriteInt(static_cast<int32_t>(records.size()));
  for (const CItemDesc* item : records) item->Serialize(ar);
  ar.WriteInt(static_cast<int32_t>(m_syncPartners.size()));
  for (const std::string& key : m_syncPartners) ar.WriteStringA(key);
  // Removed items follow as a list of records, only when there are any, so a
  // cache without them keeps the earlier form to the byte; a reader that
  // stops after the partner keys (an earlier version) simply has none.
  if (m_removed.empty()) return;
  ar.WriteInt(static_cast<int32_t>(m_removed.size()));
  for (const auto& kv : m_removed) kv.second.item->Serialize(ar);
}

void CFolderCache::Deserialize(VmMemoryArchive& ar) {
  Guard g(m_lock);
  m_refreshedAt = 0;
  m_changesMark = 0;
  m_readMarks = true;
  m_byEntryId.Clear();
  m_byId.Clear();
  m_removed.clear();
  m_left.clear();
  m_syncPartners.clear();
  ar.SkipItem();
  int32_t n = StoreArchive::ReadCount(ar, CItemDesc::kMinArchiveSize);
  m_byEntryId.Reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n && StoreArchive::HasRoom(ar, CItemDesc::kMinArchiveSize); ++i) {
    CItemDescPtr item(new CItemDesc());
    item->Deserialize(ar);
    Add(item);
  }
  int32_t m = StoreArchive::ReadCount(ar, StoreArchive::kStringItem);
  for (int32_t i = 0; i < m && StoreArchive::HasRoom(ar, StoreArchive::kStringItem); ++i) {
    std::string key;
    ar.ReadStringA(key);
    m_syncPartners.insert(key);
  }
  if (!StoreArchive::HasRoom(ar, StoreArchive::kIntItem)) return;
  int32_t r = StoreArchive::ReadCount(ar, CItemDesc::kMinArchiveSize);
  for (int32_t i = 0; i < r && StoreArchive::HasRoom(ar, CItemDesc::kMinArchiveSize); ++i) {
    CItemDescPtr item(new CItemDesc());
    item->Deserialize(ar);
    if (!m_byId.Get(item->GetId())) PutRemoved(item->GetId(), item);
  }
}

// ---------------------------------------------------------------- scope saver

CCacheScopeSaver::~CCacheScopeSaver() {
  if (!m_cache) return;
  try {
    Guard g(m_cache->GetLock());
    if (m_deferred)
      m_cache->SaveIfDue(CFolderCache::kItemSaveDelay);
    else
      m_cache->Save();
  } catch (const Error::VmException& e) {
    StoreLog::LogException("CCacheScopeSaver::~CCacheScopeSaver", e);
  } catch (const std::exception& e) {
    StoreLog::LogError("CCacheScopeSaver::~CCacheScopeSaver", e.what());
  } catch (...) {
    StoreLog::LogError("CCacheScopeSaver::~CCacheScopeSaver", "Unknown error while saving a folder cache");
  }
}

// ---------------------------------------------------------------- container

CFolderCacheContainer::CFolderCacheContainer(const VmFsPath& dataFolder)
    : m_dataFolder(dataFolder), m_indexPath(dataFolder.Combine(kIndexFileName)), m_index(new SIndexFile()) {
  m_index->path = m_indexPath;
  m_dataFolder.CreateDirectories();
}

void CFolderCacheContainer::SIndexFile::Serialize(VmMemoryArchive& ar) {
  ar.WriteInt(1);
  ar.WriteInt(static_cast<int32_t>(names.size()));
  for (const auto& kv : names) {
    ar.WriteStringA(kv.first);
    ar.WriteStringA(kv.second);
  }
}

void CFolderCacheContainer::SIndexFile::Write() {
  std::lock_guard<std::mutex> g(lock);
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  Serialize(*ar);
  errno = 0;
  if (!ar->WriteFile(path)) {
    int32_t code = LastErrno();
    throw Error::VmExceptionCommon(code, FormatStr("Failed to save change index file to '%s'", path.c_str()),
                                   __FILE__, "CFolderCacheContainer::SaveIndex", __LINE__);
  }
  pending = false;
}

void CFolderCacheContainer::SIndexFile::WriteIfPending() {
  {
    std::lock_guard<std::mutex> g(lock);
    if (!pending) return;
  }
  Write();
}

CFolderCacheContainer::~CFolderCacheContainer() {
  try {
    SaveIndex();
  } catch (const Error::VmException& e) {
    StoreLog::LogException("CFolderCacheContainer::~CFolderCacheContainer", e);
  } catch (const std::exception& e) {
    StoreLog::LogError("CFolderCacheContainer::~CFolderCacheContainer", e.what());
  } catch (...) {
    StoreLog::LogError("CFolderCacheContainer::~CFolderCacheContainer", "Unknown error while saving the index");
  }
}

void CFolderCacheContainer::Open() {
  Guard g(m_lock);
  // Files a killed run was writing when it ended; the files they were to
  // replace are whole.
  VmMemoryBuffer::RemoveStaleTempFiles(m_dataFolder);
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  bool indexWhole = false;
  if (ar->ReadFile(m_indexPath)) indexWhole = DeserializeIndex(*ar);
  if (indexWhole) {
    Flush();
    return;
  }
  // Without an index every cache file is an orphan, but an index that is
  // there and cannot be read whole says nothing of the files: keep them.
  struct stat st;
  if (::stat(m_indexPath.c_str(), &st) != 0 && errno == ENOENT) {
    Flush();
    return;
  }
  StoreLog::LogError("CFolderCacheContainer::Open",
                     FormatStr("The change index '%s' cannot be read; cache files are kept", m_indexPath.c_str()));
}

void CFolderCacheContainer::SaveIndex() { m_index->Write(); }

CFolderCachePtr CFolderCacheContainer::GetOrCreateCache(const std::string& folderEntryId) {
  Guard g(m_lock);
  CFolderCachePtr cache = FindCache(folderEntryId);
  if (cache) return cache;
  std::string name = VmGuid().ToString() + kCacheExtension;
  cache = new CFolderCache(m_dataFolder.Combine(name));
  cache->EnsureLoaded();
  m_caches[folderEntryId] = cache;
  {
    std::lock_guard<std::mutex> index(m_index->lock);
    m_index->names[folderEntryId] = name;
    m_index->pending = true;
  }
  std::shared_ptr<SIndexFile> index = m_index;
  cache->SetBeforeFirstWrite([index] { index->WriteIfPending(); });
  return cache;
}

CFolderCachePtr CFolderCacheContainer::FindCache(const std::string& folderEntryId) {
  Guard g(m_lock);
  auto it = m_caches.find(folderEntryId);
  if (it == m_caches.end()) return CFolderCachePtr();
  it->second->EnsureLoaded();
  return it->second;
}

void CFolderCacheContainer::SaveAll() {
  std::vector<CFolderCachePtr> caches;
  {
    Guard g(m_lock);
    for (const auto& kv : m_caches) caches.push_back(kv.second);
  }
  for (const CFolderCachePtr& cache : caches) {
    try {
      Guard g(cache->GetLock());
      cache->Save();
    } catch (const Error::VmException& e) {
      StoreLog::LogException("CFolderCacheContainer::SaveAll", e);
    } catch (const std::exception& e) {
      StoreLog::LogError("CFolderCacheContainer::SaveAll", e.what());
    }
  }
  try {
    m_index->WriteIfPending();
  } catch (const Error::VmException& e) {
    StoreLog::LogException("CFolderCacheContainer::SaveAll", e);
  }
}

void CFolderCacheContainer::Flush() {
  Guard g(m_lock);
  std::set<std::string, StoreText::NoCaseLess> known;
  for (const auto& kv : m_caches) known.insert(kv.second->GetPath());
  VmFsPath folder = m_indexPath.GetFolder();
  VmFileFind find(folder + "*" + kCacheExtension);
  while (find.FindNext()) {
    if (find.IsDirectory()) continue;
    VmFsPath path = folder + find.GetFileName();
    if (known.count(path) == 0) std::remove(path.c_str());
  }
  // Journals of those files, or left beside no file.
  const size_t suffix = sizeof(kJournalSuffix) - 1;
  VmFileFind journals(folder + "*" + kCacheExtension + kJournalSuffix);
  while (journals.FindNext()) {
    if (journals.IsDirectory()) continue;
    VmFsPath path = folder + journals.GetFileName();
    if (known.count(path.substr(0, path.size() - suffix)) == 0) std::remove(path.c_str());
  }
}

size_t CFolderCacheContainer::GetCount() const {
  Guard g(m_lock);
  return m_caches.size();
}

void CFolderCacheContainer::SerializeIndex(VmMemoryArchive& ar) const {
  std::lock_guard<std::mutex> g(m_index->lock);
  m_index->Serialize(ar);
}

bool CFolderCacheContainer::DeserializeIndex(VmMemoryArchive& ar) {
  Guard g(m_lock);
  bool whole = true;
  int32_t version = 0;
  ar.ReadInt(version);
  if (version != 1) whole = false;
  int32_t stored = 0;
  ar.ReadInt(stored);
  int32_t k = StoreArchive::BoundCount(ar, stored, 2 * StoreArchive::kStringItem);
  if (stored < 0 || k != stored) whole = false;
  int32_t read = 0;
  for (; read < k && StoreArchive::HasRoom(ar, 2 * StoreArchive::kStringItem); ++read) {
    std::string entryId, fileName;
    ar.ReadStringA(entryId);
    ar.ReadStringA(fileName);
    if (!IsCacheFileName(fileName)) {
      whole = false;
      continue;
    }
    m_caches[entryId] = new CFolderCache(m_dataFolder.Combine(fileName));
    std::lock_guard<std::mutex> index(m_index->lock);
    m_index->names[entryId] = fileName;
  }
  if (read != stored && !(stored < 0 && read == 0)) whole = false;
  if (ar.GetLeft() != 0) whole = false;
  return whole;
}
