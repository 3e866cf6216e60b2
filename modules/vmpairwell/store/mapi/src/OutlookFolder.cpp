#include "OutlookFolder.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "CMAPIMessageCleaner.h"
#include "FolderKind.h"
#include "FolderWalkers.h"
#include "StoreLog.h"
#include "VmExceptionCommon.h"
#include "VmExceptionMAPI.h"
#include "VmExceptionText.h"
#include "VmIMessage.h"
#include "VmMAPIDllProxy.h"
#include "mapitest.h"

#define VM_FOLDER_SOURCE(method) "OutlookFolder", "COutlookFolder::" method, __LINE__

namespace {

std::string Format(const char* format, const std::string& text) {
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer), format, text.c_str());
  return buffer;
}

typedef std::lock_guard<std::recursive_mutex> CacheGuard;

// Whoever takes the item-change mutex without deferring sees the store and
// the folder caches agree: received items still waiting for their commit are
// committed first (and their records added). Otherwise a refresh would read
// items the cache has no record of yet (and save records of items a kill may
// still take back), and a second copy of an item could be stored.
void CommitReceivedItemsWaiting();

// The store's change log for a folder (MAPIGetFolderChanges); null when the
// MAPI library does not offer it, and every refresh reads the whole folder.
decltype(&::MAPIGetFolderChanges) FolderChangesCall() {
  static const auto call = MAPIExtension<decltype(&::MAPIGetFolderChanges)>("MAPIGetFolderChanges");
  return call;
}

// A restriction names at most this many items.
constexpr size_t kMaxChangedRows = 4096;

}  // namespace

// ---------------------------------------------------------------- item-change mutex

std::string CMutexMessageChange::ScopedName() {
  static const std::string name = [] {
    char computer[256] = {};
    DWORD size = sizeof(computer) - 1;
    if (!GetComputerNameA(computer, &size)) computer[0] = '\0';
    return std::string(kName) + "." + std::string(computer).substr(0, 64);
  }();
  return name;
}

HANDLE CMutexMessageChange::SharedHandle() {
  // Opened once and kept for the life of the process: opening a named
  // object maps its shared memory and closing it unmaps it again, which
  // cost more than the wait itself when done for every item. The handle is
  // the process's own, like the name's object, so every thread may wait on it.
  static std::atomic<HANDLE> shared{nullptr};
  HANDLE handle = shared.load();
  if (handle) return handle;
  handle = CreateMutexA(nullptr, FALSE, ScopedName().c_str());
  if (!handle) return nullptr;  // tried again next time
  HANDLE expected = nullptr;
  if (shared.compare_exchange_strong(expected, handle)) return handle;
  CloseHandle(handle);  // another thread opened it first
  return expected;
}

CMutexMessageChange::CMutexMessageChange(EWaiting waiting) {
  m_handle = SharedHandle();
  if (!m_handle) {
    DWORD error = GetLastError();
    throw Error::VmExceptionCommon(static_cast<int32_t>(error ? error : ERROR_INVALID_HANDLE),
                                   "Failed to create the item-change mutex.", "OutlookFolder",
                                   "CMutexMessageChange::CMutexMessageChange", __LINE__);
  }
  DWORD wait = WaitForSingleObject(m_handle, INFINITE);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) {
    DWORD error = GetLastError();
    throw Error::VmExceptionCommon(static_cast<int32_t>(error ? error : ERROR_INVALID_HANDLE),
                                   "Failed to wait for the item-change mutex.", "OutlookFolder",
                                   "CMutexMessageChange::CMutexMessageChange", __LINE__);
  }
  m_owned = true;
  if (waiting == EWaiting::Commit) CommitReceivedItemsWaiting();
}

CMutexMessageChange::~CMutexMessageChange() {
  if (m_owned) ReleaseMutex(m_handle);
}

// ---------------------------------------------------------------- folder

COutlookFolder::COutlookFolder(const VmIMAPIFolder& folder, const VmSBinary& storeEntryId,
                               std::function<std::string()> name, const CFolderCachePtr& cache,
                               const CMapiBackupFolderPtr& backupFolder)
    : m_storeEntryId(storeEntryId),
      m_nameSource(std::move(name)),
      m_folder(folder),
      m_cache(cache),
      m_backupFolder(backupFolder) {}

std::string COutlookFolder::GetName() {
  std::lock_guard<std::mutex> lock(m_nameLock);
  if (m_nameSource) {
    m_name = m_nameSource();
    m_nameSource = nullptr;
  }
  return m_name;
}

std::string COutlookFolder::GetEntryId() { return EntryIdText(m_folder); }

CFolderDescPtr COutlookFolder::GetFolderDesc() {
  std::string name, containerClass;
  m_folder.GetProp(PR_DISPLAY_NAME_A, name);
  bool hasSubfolders = false;
  if (FAILED(m_folder.GetProp(PR_SUBFOLDERS, hasSubfolders))) hasSubfolders = false;
  int32_t kind = FolderKindMail;
  if (SUCCEEDED(m_folder.GetProp(PR_CONTAINER_CLASS_A, containerClass))) kind = ContainerClassToFolderKind(containerClass);
  return CFolderDescPtr(new CFolderDesc(EntryIdText(m_folder), name, hasSubfolders, kind));
}

void COutlookFolder::RefreshMetadata(int64_t clockOffset) {
  CMutexMessageChange guard;
  CCacheScopeSaver saver(m_cache);

  CComPtr<IMAPITable> table;
  HRESULT hr = m_folder.IsEmpty() ? E_FAIL : m_folder.p->GetContentsTable(0, &table);
  if (FAILED(hr) || !table)
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL,
                                 Format("Failed to get contents table of folder - '%s'", GetName()),
                                 VM_FOLDER_SOURCE("RefreshMetadata"));
  if (!m_cache)
    throw Error::VmExceptionText(Format("No items cache for folder - '%s'", GetName()),
                                 VM_FOLDER_SOURCE("RefreshMetadata"));

  if (RefreshChanged(table, clockOffset)) return;
  // Where the store's change log stands before the whole folder is read:
  // the changes after it are what the next refresh reads.
  ULONGLONG position = 0;
  if (!FolderChangesCall() || FAILED(FolderChangesCall()(m_folder.p, 0, &position, nullptr))) position = 0;

  // A folder that has not changed since the last refresh read it whole needs
  // no reading: its records stand, and no read state changed since.
  FILETIME committedTime{};
  int64_t committed = 0;
  if (SUCCEEDED(m_folder.GetProp(PR_LOCAL_COMMIT_TIME_MAX, committedTime)))
    committed = static_cast<int64_t>((static_cast<uint64_t>(committedTime.dwHighDateTime) << 32) |
                                     committedTime.dwLowDateTime);
  if (committed != 0 && m_cache->GetRefreshedAt() == committed) {
    m_cache->ClearReadMarks();
    m_cache->SetChangesMark(static_cast<int64_t>(position));
    return;
  }

  CWalkerFolderCacheUpdater updater(table, m_cache, clockOffset, ReceivedItemTag(m_folder.p, false));
  updater.Proceed();
  m_cache->SetRefreshedAt(committed);
  m_cache->SetChangesMark(static_cast<int64_t>(position));
}

bool COutlookFolder::RefreshChanged(IMAPITable* table, int64_t clockOffset) {
  const int64_t mark = m_cache->GetChangesMark();
  if (mark <= 0 || !FolderChangesCall()) return false;
  LPENTRYLIST changed = nullptr;
  ULONGLONG upto = 0;
  HRESULT hr = FolderChangesCall()(m_folder.p, static_cast<ULONGLONG>(mark), &upto, &changed);
  struct SFree {
    LPENTRYLIST list;
    ~SFree() {
      if (list) VmMAPIModule::Instance().MAPIFreeBuffer(list);
    }
  } freeList{changed};
  if (FAILED(hr) || !changed) return false;
  // Many changes read faster in one walk than one row at a time.
  const size_t limit = std::min<size_t>(kMaxChangedRows, 256 + m_cache->GetCount() / 32);
  if (changed->cValues > limit) return false;
  std::vector<std::string> ids;
  ids.reserve(changed->cValues);
  for (ULONG i = 0; i < changed->cValues; ++i) ids.push_back(VmSBinary(changed->lpbin[i]).ToHexString());
  if (!ids.empty()) {
    // The table shows only the changed items' rows.
    std::vector<SPropValue> values(ids.size());
    std::vector<SRestriction> each(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
      std::memset(&values[i], 0, sizeof(SPropValue));
      values[i].ulPropTag = PR_ENTRYID;
      values[i].Value.bin = changed->lpbin[i];
      std::memset(&each[i], 0, sizeof(SRestriction));
      each[i].rt = RES_PROPERTY;
      each[i].res.resProperty.relop = RELOP_EQ;
      each[i].res.resProperty.ulPropTag = PR_ENTRYID;
      each[i].res.resProperty.lpProp = &values[i];
    }
    SRestriction any;
    std::memset(&any, 0, sizeof(any));
    any.rt = RES_OR;
    any.res.resOr.cRes = static_cast<ULONG>(each.size());
    any.res.resOr.lpRes = each.data();
    if (FAILED(table->Restrict(&any, 0))) return false;
  }
  CWalkerFolderCacheUpdater updater(ids.empty() ? nullptr : table, m_cache, clockOffset,
                                    ReceivedItemTag(m_folder.p, false), &ids);
  if (ids.empty())
    updater.OnEnd();
  else
    updater.Proceed();
  m_cache->SetChangesMark(static_cast<int64_t>(upto));
  return true;
}

CItemsContainerPtr COutlookFolder::GetItems() {
  if (!m_cache) return CItemsContainerPtr(new CItemsContainer());
  return m_cache->GetContainer();
}

CRefCountPtr<VmMemoryBuffer> COutlookFolder::GetItemData(const VmGuid& itemId) {
  CItemDescPtr item = GetItemDesc(itemId);
  if (!item) return CRefCountPtr<VmMemoryBuffer>(new VmMemoryBuffer());
  return OpenItemData(item->GetEntryId());
}

CRefCountPtr<VmMemoryBuffer> COutlookFolder::OpenItemData(const std::string& entryId) {
  VmIMessage message;
  HRESULT hr = m_folder.OpenEntry(VmSBinary(entryId.c_str()), message, MAPI_BEST_ACCESS);
  if (FAILED(hr) || message.IsEmpty())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : MAPI_E_NOT_FOUND, "Failed to open Outlook item.", "", 0);
  CRefCountPtr<VmMemoryBuffer> image = message.StoreInMemory();
  if (!image) throw Error::VmExceptionMAPI(E_FAIL, "Failed to open Outlook item.", "", 0);
  return image;
}

bool COutlookFolder::DeleteItemById(const VmGuid& itemId) {
  CItemDescPtr item = GetItemDesc(itemId);
  if (!item) return false;
  return DeleteItem(item);
}

CItemDescPtr COutlookFolder::GetItemDesc(const VmGuid& itemId) {
  return m_cache ? m_cache->FindById(itemId) : CItemDescPtr();
}

VmIMessage COutlookFolder::NewMessage(const std::string& subject) {
  VmIMessage message;
  HRESULT hr = m_folder.p->CreateMessage(nullptr, 0, &message.p);
  if (FAILED(hr) || message.IsEmpty())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, Format("Failed to create new MAPI item - '%s'", subject),
                                 VM_FOLDER_SOURCE("SaveItem"));
  return message;
}

// ---------------------------------------------------------------- received items in groups

namespace {

struct SGroupCalls {
  decltype(&::MAPIDeferCommits) defer = nullptr;
  decltype(&::MAPICommitDeferred) commit = nullptr;
};

const SGroupCalls& GroupCalls() {
  static const SGroupCalls calls = [] {
    SGroupCalls c;
    c.defer = MAPIExtension<decltype(&::MAPIDeferCommits)>("MAPIDeferCommits");
    c.commit = MAPIExtension<decltype(&::MAPICommitDeferred)>("MAPICommitDeferred");
    if (!c.defer || !c.commit) c = SGroupCalls();
    return c;
  }();
  return calls;
}

thread_local bool t_deferring = false;
// The group this thread's last deferred item joined; 0 when none waits.
thread_local uint64_t t_group = 0;

struct SPendingRecord {
  CFolderCachePtr cache;
  CItemDescPtr item;
};

std::mutex g_groupLock;
uint64_t g_openGroup = 1;
std::set<uint64_t> g_lostGroups;  // groups whose items were not kept
std::vector<SPendingRecord> g_pending;
std::atomic<bool> g_waiting{false};  // g_pending is not empty
thread_local bool t_committing = false;

// Commits the open group when records wait for it, and adds them to their
// caches. Called with the item-change mutex held.
void CommitOpenGroup() {
  std::vector<SPendingRecord> added;
  bool kept = true;
  {
    std::lock_guard<std::mutex> g(g_groupLock);
    if (g_pending.empty()) return;
    kept = GroupCalls().commit && SUCCEEDED(GroupCalls().commit());
    if (!kept) {
      g_lostGroups.insert(g_openGroup);
      // Only the latest few are ever asked for: a thread asks for its own
      // group right after it.
      while (g_lostGroups.size() > 64) g_lostGroups.erase(g_lostGroups.begin());
    }
    added.swap(g_pending);
    g_waiting = false;
    ++g_openGroup;
  }
  if (!kept) return;
  std::set<CFolderCache*> caches;
  for (SPendingRecord& record : added) {
    CacheGuard g(record.cache->GetLock());
    record.cache->Add(record.item);
    caches.insert(record.cache.Get());
  }
  for (CFolderCache* cache : caches) {
    try {
      CacheGuard g(cache->GetLock());
      cache->SaveIfDue(CFolderCache::kItemSaveDelay);
    } catch (...) {
      // Saved again by the next save; a received item that never reached the
      // file is known again by the next refresh.
    }
  }
}

void CommitReceivedItemsWaiting() {
  if (t_deferring || t_committing || !g_waiting.load()) return;
  t_committing = true;
  try {
    CommitOpenGroup();
  } catch (...) {
    // The senders hear of it through their own commit.
  }
  t_committing = false;
}

// Whether a record for this item waits for the open group's commit.
bool RecordWaits(const CFolderCachePtr& cache, const VmGuid& id) {
  if (!g_waiting.load()) return false;
  std::lock_guard<std::mutex> g(g_groupLock);
  for (const SPendingRecord& record : g_pending)
    if (record.cache.Get() == cache.Get() && record.item->GetId() == id) return true;
  return false;
}

}  // namespace

CReceivedItemsGroup::CDeferral::CDeferral() {
  if (!GroupCalls().defer) return;
  GroupCalls().defer(TRUE);
  t_deferring = true;
}

CReceivedItemsGroup::CDeferral::~CDeferral() {
  if (!t_deferring) return;
  GroupCalls().defer(FALSE);
  t_deferring = false;
}

bool CReceivedItemsGroup::IsDeferring() { return t_deferring; }

void CReceivedItemsGroup::AddWhenCommitted(const CFolderCachePtr& cache, const CItemDescPtr& item) {
  std::lock_guard<std::mutex> g(g_groupLock);
  g_pending.push_back(SPendingRecord{cache, item});
  g_waiting = true;
  t_group = g_openGroup;
}

bool CReceivedItemsGroup::Commit() {
  if (t_group == 0) return true;
  const uint64_t mine = t_group;
  t_group = 0;
  // The change sinks look an item up in its cache: they wait until the
  // committed items are there, or the program's own items would look like
  // the user's.
  CMutexMessageChange guard;
  CommitOpenGroup();
  std::lock_guard<std::mutex> g(g_groupLock);
  return g_lostGroups.count(mine) == 0;
}

void COutlookFolder::FillFromPartner(VmIMessage& message, VmMessageImage& parsed, const CItemDescPtr& received) {
  parsed.CopyInto(message);
  // The read state goes in with the item's one commit. SetReadFlag stores a
  // known item's flag at once: the change notice of that half-written item
  // (its old modification time) would reach the change sinks as the user's
  // own change, and a save that fails after it would leave the flag changed.
  LONG flags = 0;
  if (FAILED(message.GetProp(PR_MESSAGE_FLAGS, flags))) flags = 0;
  flags = received->GetReadFlag() ? (flags | MSGFLAG_READ) : (flags & ~static_cast<LONG>(MSGFLAG_READ));
  SPropValue flagValue;
  std::memset(&flagValue, 0, sizeof(flagValue));
  flagValue.ulPropTag = PR_MESSAGE_FLAGS;
  flagValue.Value.l = flags;
  message.p->SetProps(1, &flagValue, nullptr);
  // Committed with the item, so that a refresh knows it again should the
  // cache never hear of it.
  if (ULONG tag = ReceivedItemTag(message.p, true)) {
    VmMemoryArchive record;
    received->Serialize(record);
    SPropValue value;
    std::memset(&value, 0, sizeof(value));
    value.ulPropTag = tag;
    value.Value.bin.cb = record.GetSize();
    value.Value.bin.lpb = record.GetData();
    message.p->SetProps(1, &value, nullptr);
  }
}

void COutlookFolder::SaveItem(const CItemDescPtr& received, const CRefCountPtr<VmMemoryBuffer>& image) {
  // The image is read (an empty one refused) before anything is touched and
  // before the item-change lock is taken: items arriving side by side are
  // parsed side by side, and only written one at a time.
  VmMessageImage parsed(image);
  if (!m_storeEntryId.IsValid() || m_folder.IsEmpty())
    throw Error::VmExceptionText("Failed to save item either message store or folder is invalid", "", 0);
  if (!received || !m_cache)
    throw Error::VmExceptionText("Failed to save item: no item descriptor or no items cache", "", 0);

  // An item new here is made and filled before the lock too: a new message
  // is stored only by SaveChanges, so nobody sees it before then.
  VmIMessage fresh;
  if (!m_cache->FindById(received->GetId())) {
    fresh = NewMessage(received->GetSubject());
    FillFromPartner(fresh, parsed, received);
  }

  CMutexMessageChange guard;
  // Items arrive one by one: the cache is written when due and at the end of
  // the run, not after every item.
  CCacheScopeSaver saver(m_cache, true);

  // The same item received again before its first version is committed: that
  // one goes first, so that it is known below and not stored twice.
  if (CReceivedItemsGroup::IsDeferring() && RecordWaits(m_cache, received->GetId())) CommitOpenGroup();

  // Deleted here after the comparison, and its record already moved to the
  // removals (by a refresh or the partner's run): the deletion wins too.
  if (m_cache->WasRemoved(received->GetId()))
    throw Error::VmExceptionText(
        Format("Item deleted on this computer meanwhile; not stored again - '%s'", received->GetSubject()), "", 0);
  VmIMessage message;
  if (CItemDescPtr known = m_cache->FindById(received->GetId())) {
    // Known here (also when stored by another connection since the look
    // above: the prepared message is dropped unsaved).
    HRESULT hr = m_folder.OpenEntry(VmSBinary(known->GetEntryId().c_str()), message, MAPI_BEST_ACCESS);
    if (FAILED(hr) || message.IsEmpty()) {
      // The item was here and is gone since the last refresh: deleted here
      // while the partner's version travelled. The deletion wins; making a
      // new item would bring it back (and a failed open, a second copy).
      message.Release();
      if (hr == MAPI_E_NOT_FOUND) m_cache->Remove(received->GetId());
      throw Error::VmExceptionMAPI(FAILED(hr) ? hr : MAPI_E_NOT_FOUND,
                                   Format("Item deleted on this computer meanwhile; not stored again - '%s'",
                                          received->GetSubject()),
                                   VM_FOLDER_SOURCE("SaveItem"));
    }
    // The partner's version and this one have the same change time and were
    // made on different computers: the partner's won by the rule both
    // computers apply, and this one is kept in the backup folder, as an
    // item deleted by the synchronisation is. Without that copy it is not
    // overwritten.
    if (CItemDesc::AreTiedVersions(*known, *received)) {
      VmIMAPIFolder backup = m_backupFolder ? m_backupFolder->GetFolder() : VmIMAPIFolder();
      VmSBinary id(known->GetEntryId().c_str());
      SBinary entry = id;
      ENTRYLIST list{1, &entry};
      hr = backup.IsEmpty() || !id.IsValid() ? MAPI_E_NOT_FOUND
                                             : m_folder.p->CopyMessages(&list, nullptr, backup.p, 0, nullptr, 0);
      if (FAILED(hr))
        throw Error::VmExceptionMAPI(hr,
                                     Format("Failed to keep this computer's version in the backup folder; not "
                                            "replaced - '%s'",
                                            received->GetSubject()),
                                     VM_FOLDER_SOURCE("SaveItem"));
    }
    // The item is rewritten in place and keeps its entry id. Nothing is
    // committed before SaveChanges, so a failure below leaves it as it was.
    CMAPIMessageCleaner().Proceed(message);
    FillFromPartner(message, parsed, received);
  } else if (!fresh.IsEmpty()) {
    message = fresh;
  } else {
    message = NewMessage(received->GetSubject());
    FillFromPartner(message, parsed, received);
  }
  std::string subject;
  if (FAILED(message.GetProp(PR_SUBJECT_A, subject))) subject.clear();
  HRESULT hr = message.p->SaveChanges(KEEP_OPEN_READWRITE);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, Format("Failed to save changes on MAPI item - '%s'", subject),
                                 VM_FOLDER_SOURCE("SaveItem"));

  VmSBinary entryId;
  hr = message.GetProp(PR_ENTRYID, entryId);
  if (FAILED(hr) || !entryId.IsValid())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL,
                                 Format("Failed to get new MAPI item's EntryID - '%s'", subject),
                                 VM_FOLDER_SOURCE("SaveItem"));
  FILETIME modified{};
  hr = message.GetProp(PR_LAST_MODIFICATION_TIME, modified);
  if (FAILED(hr))
    throw Error::VmExceptionMAPI(hr, Format("Failed to get MAPI item's file time - '%s'", subject),
                                 VM_FOLDER_SOURCE("SaveItem"));

  CItemDescPtr record(new CItemDesc(subject, received->GetId(), entryId.ToHexString(), ItemTimeFromFileTime(modified),
                                    received->GetSourceModificationTime(), received->GetClockOffset(),
                                    received->GetReadFlag(), received->GetActivities()));
  // Not committed yet: the cache hears of it once it is.
  if (CReceivedItemsGroup::IsDeferring())
    CReceivedItemsGroup::AddWhenCommitted(m_cache, record);
  else
    m_cache->Add(record);
}

void COutlookFolder::SaveCache() {
  if (!m_cache) return;
  CacheGuard g(m_cache->GetLock());
  m_cache->Save();
}

void COutlookFolder::SaveCacheSoon() {
  if (!m_cache) return;
  CacheGuard g(m_cache->GetLock());
  m_cache->SaveIfDue(CFolderCache::kItemSaveDelay);
}

bool COutlookFolder::RegisterSyncPartner(const std::string& partnerKey) {
  if (!m_cache) return false;
  CacheGuard g(m_cache->GetLock());
  if (!m_cache->AddSyncPartner(partnerKey)) return false;
  m_cache->Save();
  return true;
}

std::vector<std::string> COutlookFolder::EnumChildFoldersEntryIds() {
  std::vector<std::string> ids;
  for (const VmIMAPIFolder& child : EnumerateSubfolders(m_folder)) {
    std::string id = EntryIdText(child);
    if (id.empty())
      throw Error::VmExceptionMAPI(E_FAIL, Format("Failed to enumerate child folders - '%s'", GetName()),
                                   VM_FOLDER_SOURCE("EnumChildFoldersEntryIds"));
    ids.push_back(id);
  }
  return ids;
}

std::string COutlookFolder::CreateSubfolder(const CFolderDescPtr& desc) {
  if (m_folder.IsEmpty() || !desc) return std::string();
  std::string name = desc->GetName();
  VmIMAPIFolder created;
  m_folder.p->CreateFolder(FOLDER_GENERIC, const_cast<LPTSTR>(name.c_str()), const_cast<LPTSTR>(""), nullptr,
                           OPEN_IF_EXISTS, &created.p);
  if (created.IsEmpty()) return std::string();
  // The default-folder mark is no kind of its own: a copy of the partner's
  // default calendar is a calendar.
  std::string containerClass = FolderKindToContainerClass(desc->GetKind() & ~FolderKindDefault);
  if (!containerClass.empty()) {
    created.SetProp(PR_CONTAINER_CLASS_A, containerClass);
    created.p->SaveChanges(KEEP_OPEN_READWRITE);
  }
  return EntryIdText(created);
}

bool COutlookFolder::DeleteFolder(const std::string& subfolderEntryId) {
  if (m_folder.IsEmpty() || !m_backupFolder) return false;
  VmIMAPIFolder backup = m_backupFolder->GetFolder();
  if (backup.IsEmpty()) return false;
  VmSBinary id(subfolderEntryId.c_str());
  if (!id.IsValid()) return false;
  // The new name, when there is one, is given to the move itself: the
  // folder is never renamed where it stands.
  auto move = [&](const std::string* newName) {
    return m_folder.p->CopyFolder(id.cb, id.AsEntryID(), &IID_IMAPIFolder, backup.p,
                                  newName ? const_cast<LPTSTR>(newName->c_str()) : nullptr, 0, nullptr, FOLDER_MOVE);
  };
  HRESULT hr = move(nullptr);
  if (SUCCEEDED(hr)) return true;
  // No longer a subfolder here: there is nothing left to move away.
  if (hr == MAPI_E_NOT_FOUND) return true;
  if (hr != MAPI_E_COLLISION) return false;

  // A folder of that name is already in the backup folder: move this one
  // under the first free numbered name.
  VmIMAPIFolder subfolder;
  hr = m_folder.OpenEntry(id, subfolder, MAPI_BEST_ACCESS);
  if (FAILED(hr) || subfolder.IsEmpty())
    throw Error::VmExceptionMAPI(FAILED(hr) ? hr : E_FAIL, "Failed to open folder to be moved.",
                                 VM_FOLDER_SOURCE("DeleteFolder"));
  std::string name;
  if (FAILED(subfolder.GetProp(PR_DISPLAY_NAME_A, name))) name.clear();
  subfolder.Release();
  std::string candidate = m_backupFolder->FreeNumberedName(name, false);
  if (candidate.empty()) return false;
  return SUCCEEDED(move(&candidate));
}

void COutlookFolder::Rename(const std::string& newName) {
  CMutexMessageChange guard;
  if (m_folder.IsEmpty()) return;
  if (SUCCEEDED(m_folder.SetProp(PR_DISPLAY_NAME_A, newName))) m_folder.p->SaveChanges(KEEP_OPEN_READWRITE);
}

std::set<VmGuid> COutlookFolder::GetRemovedItemIds() {
  return m_cache ? m_cache->GetRemovedIds() : std::set<VmGuid>();
}

bool COutlookFolder::WasItemRemoved(const VmGuid& itemId) { return m_cache && m_cache->WasRemoved(itemId); }

void COutlookFolder::ForgetRemovedItems(const std::string& partner, const std::set<VmGuid>& partnerIds) {
  if (m_cache) m_cache->ForgetRemoved(partner, partnerIds);
}

bool COutlookFolder::DeleteItem(const CItemDescPtr& item) {
  if (!item) return false;
  return MoveItemToBackup(item);
}

bool COutlookFolder::MoveItemToBackup(const CItemDescPtr& item) {
  if (!item) return false;
  CMutexMessageChange guard;
  if (m_folder.IsEmpty() || !m_cache) return false;
  CItemDescPtr known = m_cache->FindById(item->GetId());
  if (!known) return true;  // nothing of ours to move

  VmIMAPIFolder backup = m_backupFolder ? m_backupFolder->GetFolder() : VmIMAPIFolder();
  VmSBinary id(item->GetEntryId().c_str());
  if (!backup.IsEmpty() && id.IsValid() && m_folder.MoveMessage(id, backup)) {
    m_cache->Remove(item->GetId());
    return true;
  }
  // Not moved. An item that is already gone from the folder is deleted all
  // the same; one that is still there stays in the cache, so the failure is
  // seen and the item is not lost from the synchronisation.
  VmIMessage message;
  HRESULT hr = id.IsValid() ? m_folder.OpenEntry(id, message, MAPI_BEST_ACCESS) : MAPI_E_INVALID_ENTRYID;
  if (hr == MAPI_E_NOT_FOUND) {
    m_cache->Remove(item->GetId());
    return true;
  }
  StoreLog::LogError("COutlookFolder::MoveItemToBackup",
                     Format("Failed to move an item into the backup folder - '%s'", GetName()));
  return false;
}
