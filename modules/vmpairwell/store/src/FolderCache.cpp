#include "FolderCache.h"

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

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
}  // namespace

// ---------------------------------------------------------------- cache

CFolderCache::CFolderCache(const VmFsPath& path) : m_path(path) {}

CFolderCache::~CFolderCache() {
  try {
    Save();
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
  m_savedChanges = SumOfChanges();
  m_savedEpoch = epoch;
}

uint64_t CFolderCache::SumOfChanges() const {
  Guard g(m_lock);
  uint64_t sum = 0;
  for (const auto& kv : m_byId) sum += kv.second->GetChangeCount();
  for (const auto& kv : m_removed) sum += kv.second->GetChangeCount();
  return sum;
}

void CFolderCache::Load() {
  Guard g(m_lock);
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  if (ar->ReadFile(m_path)) Deserialize(*ar);
}

void CFolderCache::Save() {
  Guard g(m_lock);
  if (!m_loaded || m_path.empty()) return;
  if (!m_dirty && CItemDesc::GetChangeEpoch() == m_savedEpoch) return;
  // Taken before the records are written: a change made while they are
  // written shows at the next save.
  const uint64_t epoch = CItemDesc::GetChangeEpoch();
  const uint64_t changes = SumOfChanges();
  if (!m_dirty && changes == m_savedChanges) {
    m_savedEpoch = epoch;
    return;
  }
  if (m_beforeFirstWrite) {
    m_beforeFirstWrite();  // throws when the index cannot be written
    m_beforeFirstWrite = nullptr;
  }
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  // A cache is written again and again at about the same size: its room is
  // taken at once instead of growing (and copying) step by step.
  if (m_savedSize) ar->Reserve(m_savedSize + m_savedSize / 8 + 4096);
  Serialize(*ar);
  errno = 0;
  if (!ar->WriteFile(m_path)) {
    int32_t code = LastErrno();
    throw Error::VmExceptionCommon(code, FormatStr("Failed to save cache data to '%s'", m_path.c_str()), __FILE__,
                                   "CFolderCache::Save", __LINE__);
  }
  m_dirty = false;
  m_savedChanges = changes;
  m_savedEpoch = epoch;
  m_savedSize = ar->GetSize();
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
  auto it = m_byEntryId.find(entryId);
  return it == m_byEntryId.end() ? CItemDescPtr() : CItemDescPtr(it->second);
}

CItemDescPtr CFolderCache::FindById(const VmGuid& id) {
  Guard g(m_lock);
  EnsureLoaded();
  auto it = m_byId.find(id);
  return it == m_byId.end() ? CItemDescPtr() : it->second;
}

void CFolderCache::Add(const CItemDescPtr& item) {
  if (!item) return;
  Guard g(m_lock);
  m_refreshedAt = 0;
  EnsureLoaded();
  // The new record takes the place of the record with its id and of the
  // record with its entry id; neither may stay reachable through the other
  // map, or a later removal would take out the new record. The records it
  // replaces are held until neither map keys anything by their entry ids.
  VmGuid id = item->GetId();
  std::string_view entryId = item->GetEntryIdView();
  CItemDescPtr oldById, oldByEntry;
  auto byId = m_byId.find(id);
  if (byId != m_byId.end()) {
    oldById = byId->second;
    auto old = m_byEntryId.find(oldById->GetEntryIdView());
    if (old != m_byEntryId.end() && old->second == oldById.Get()) m_byEntryId.erase(old);
  }
  auto byEntry = m_byEntryId.find(entryId);
  if (byEntry != m_byEntryId.end()) {
    oldByEntry = byEntry->second;
    m_byEntryId.erase(byEntry);
    auto old = m_byId.find(oldByEntry->GetId());
    if (old != m_byId.end() && old->second.Get() == oldByEntry.Get()) m_byId.erase(old);
  }
  m_byId[id] = item;
  m_byEntryId[entryId] = item.Get();
  m_removed.erase(id);
  m_dirty = true;
  m_readMarks = true;
}

void CFolderCache::ForEach(const std::function<void(CItemDesc&)>& fn) {
  Guard g(m_lock);
  EnsureLoaded();
  for (const auto& kv : m_byId) fn(*kv.second);
}

std::vector<CItemDescPtr> CFolderCache::GetItems() {
  Guard g(m_lock);
  EnsureLoaded();
  std::vector<CItemDescPtr> items;
  items.reserve(m_byId.size());
  for (const auto& kv : m_byId) items.push_back(kv.second);
  return items;
}

void CFolderCache::Remove(const VmGuid& id) {
  Guard g(m_lock);
  m_refreshedAt = 0;
  EnsureLoaded();
  auto it = m_byId.find(id);
  if (it != m_byId.end()) {
    CItemActivitiesListPtr activities = it->second->GetActivities();
    if (activities && activities->HasAnyExchange()) m_removed[id] = it->second;
    m_byEntryId.erase(it->second->GetEntryIdView());
    m_byId.erase(it);
  }
  m_dirty = true;
}

std::set<VmGuid> CFolderCache::GetRemovedIds() {
  Guard g(m_lock);
  EnsureLoaded();
  std::set<VmGuid> ids;
  for (const auto& kv : m_removed) ids.insert(kv.first);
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
    CItemActivitiesListPtr activities = it->second->GetActivities();
    if (partnerIds.count(it->first) == 0 && activities) activities->RemovePartner(partner);
    if (!activities || !activities->HasAnyExchange()) {
      it = m_removed.erase(it);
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
  m_byEntryId.clear();
  m_byId.clear();
  m_removed.clear();
  m_syncPartners.clear();
  m_dirty = true;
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
  return m_byEntryId.size();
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
  for (const auto& kv : m_byId) kv.second->SetReadFlagChanged(false);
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
  ar.WriteInt(static_cast<int32_t>(m_byEntryId.size()));
  for (const auto& kv : m_byEntryId) kv.second->Serialize(ar);
  ar.WriteInt(static_cast<int32_t>(m_syncPartners.size()));
  for (const std::string& key : m_syncPartners) ar.WriteStringA(key);
  // Removed items follow as a list of records, only when there are any, so a
  // cache without them keeps the earlier form to the byte; a reader that
  // stops after the partner keys (an earlier version) simply has none.
  if (m_removed.empty()) return;
  ar.WriteInt(static_cast<int32_t>(m_removed.size()));
  for (const auto& kv : m_removed) kv.second->Serialize(ar);
}

void CFolderCache::Deserialize(VmMemoryArchive& ar) {
  Guard g(m_lock);
  m_refreshedAt = 0;
  m_changesMark = 0;
  m_readMarks = true;
  m_byEntryId.clear();
  m_byId.clear();
  m_removed.clear();
  m_syncPartners.clear();
  ar.SkipItem();
  int32_t n = StoreArchive::ReadCount(ar, CItemDesc::kMinArchiveSize);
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
    if (m_byId.count(item->GetId()) == 0) m_removed[item->GetId()] = item;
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
