// The per-folder item caches and their index. Each synchronised folder has
// one cache file "{GUID}.cache" in the data folder; "index.dat" maps folder
// entry ids to those files. Every file is replaced atomically.
//
// A save that finds only a few records changed does not rewrite the cache
// file: it appends the changes to a journal beside it ("{GUID}.cache.journal")
// and syncs that. Loading reads the cache file, then replays the journal. The
// journal names the cache file it follows (inode, size, modification time),
// so a journal left beside a newer whole file (a run that ended
// between the whole write and the journal's removal) is ignored; each entry
// carries its length and checksum, so an entry cut short is dropped. Once the
// journal grows past a quarter of the cache file, and at a clean shutdown,
// the whole file is written again and the journal removed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "ItemDesc.h"
#include "VmFsPathT.h"
#include "VmGuid.h"
#include "VmMemoryArchive.h"

class CFolderCache : public CRefCountedT<FreeThreadedModel> {
 public:
  explicit CFolderCache(const VmFsPath& path);
  // Saves a changed cache, the whole file when it has a journal; a failure
  // is logged, never thrown.
  ~CFolderCache() override;

  // The cache's lock: callers that change the store and the cache together
  // hold it across both (after the item-change mutex).
  std::recursive_mutex& GetLock() const { return m_lock; }

  VmFsPath GetPath() const;
  void EnsureLoaded();
  // Reads the file and replays its journal; a missing, empty or unreadable
  // file changes nothing.
  virtual void Load();
  // Writes the changes when the cache is loaded and changed: appended to the
  // journal when they are few, else the whole file. Throws
  // Error::VmExceptionCommon when they cannot be written; the cache then
  // stays changed, so the next save tries again.
  virtual void Save();
  // Writes the whole file when the cache is changed or has a journal, and
  // removes the journal; throws as Save.
  void SaveWhole();
  VmFsPath GetJournalPath() const;
  // Run once, before the cache file is first written (under the cache's
  // lock): the container writes the index that names the file first, so a
  // cache file is never on disk without its index entry.
  void SetBeforeFirstWrite(std::function<void()> hook);
  // For writes made one item at a time: saves only once the cache has held
  // unsaved changes for `delay`, so a run of items costs one file write per
  // delay instead of one per item. What is still unsaved is written by the
  // next Save (the end of the folder's run or of the connection) or by the
  // destructor; a received item that never reached the file is known again
  // by the next refresh.
  void SaveIfDue(std::chrono::milliseconds delay);
  static constexpr std::chrono::milliseconds kItemSaveDelay{1000};

  CItemDescPtr FindByEntryId(const std::string& entryId);
  CItemDescPtr FindById(const VmGuid& id);
  void Add(const CItemDescPtr& item);
  // A snapshot of the records, taken under the lock, in item-id order.
  std::vector<CItemDescPtr> GetItems();
  // The records in item-id order as a container. The cache keeps it from
  // one call to the next, so a run in which no record came or went gathers
  // nothing; while no one else holds it, a record added is put into it in
  // place. A caller's container is never changed by the cache: the next
  // change of the records while it is held leaves it to the caller.
  CItemsContainerPtr GetContainer();
  // Each record in item-id order, under the cache's lock (no snapshot).
  void ForEach(const std::function<void(CItemDesc&)>& fn);
  // Forgets the item. An item that had been exchanged with (or offered to)
  // a partner leaves its record behind as a removal, so that this computer
  // knows, on its own, that it once held the item and deleted it.
  void Remove(const VmGuid& id);
  // Ids of items removed here whose removal some partner may not know yet.
  std::set<VmGuid> GetRemovedIds();
  bool WasRemoved(const VmGuid& id);
  // The partner no longer holds these removed items (they are not among
  // its ids): it no longer needs to hear of them. A removal that no partner
  // needs to hear of is forgotten.
  void ForgetRemoved(const std::string& partner, const std::set<VmGuid>& partnerIds);
  // Forgets every item and every partner key: the next synchronisation of
  // the folder counts as a first one.
  void Clear();
  // True when the key is new: the folder is synchronised within that
  // partnership for the first time.
  bool AddSyncPartner(const std::string& partnershipId);
  bool HasSyncPartner(const std::string& partnershipId) const;
  std::set<std::string> GetSyncPartners() const;
  size_t GetCount() const;
  // The folder's last commit time when a refresh last read the whole folder
  // into the records; 0 when unknown. Adding, removing, clearing or loading
  // records forgets it, so only a refresh sets it.
  int64_t GetRefreshedAt() const;
  void SetRefreshedAt(int64_t committed);
  // The position in the store's change log up to which every change of the
  // folder is in the records (see MAPIGetFolderChanges), so that a refresh
  // reads only the items changed after it; 0 when unknown. Loading or
  // clearing the records forgets it. The program's own writes leave it: they
  // lie after it, and the refresh finds them as recorded.
  int64_t GetChangesMark() const;
  void SetChangesMark(int64_t position);
  // Clears the read-change marks of the records, as a refresh does for the
  // records whose read state it did not find changed; costs nothing while no
  // record can carry one (none set by a refresh since, none added or loaded).
  void ClearReadMarks();
  // A refresh marked a record's read state as changed.
  void NoteReadMark();
  // Changed since the last save: by the cache's own operations or by a change
  // of a record it holds (times, flags, activities).
  bool IsDirty() const;
  bool IsLoaded() const;

  virtual void Serialize(VmMemoryArchive& ar) const;
  virtual void Deserialize(VmMemoryArchive& ar);

 private:
  mutable std::recursive_mutex m_lock;
  const VmFsPath m_path;
  bool m_loaded = false;
  bool m_dirty = false;
  int64_t m_refreshedAt = 0;
  int64_t m_changesMark = 0;
  // Some record may carry a read-change mark.
  bool m_readMarks = true;
  // When SaveIfDue first found changes not yet saved; reset by every save.
  std::chrono::steady_clock::time_point m_unsavedSince{};
  std::function<void()> m_beforeFirstWrite;
  std::set<std::string> m_syncPartners;

  // What the last save wrote of a record: its change count then; kUnsaved
  // when the record, or whether it is a removal, is not what was saved under
  // its id.
  static constexpr uint64_t kUnsaved = UINT64_MAX;

  // The records by item id: the container GetContainer gives out, in id
  // order, and beside each entry what the last save wrote of its record.
  // Records that come out of id order wait in a short sorted list of their
  // own, and a record taken out leaves a hole (a null record), until the
  // container is given out or the waiting records or the holes are many (a
  // first run adds tens of thousands in no order, a folder emptied removes
  // as many). A container a caller holds is never changed: the cache then
  // changes a copy.
  class CRecordsById {
   public:
    CRecordsById();
    struct SFound {
      CItemDescPtr* item = nullptr;  // null when the id has no record
      uint64_t* saved = nullptr;
    };
    // Valid until the next change.
    SFound Find(const VmGuid& id);
    CItemDesc* Get(const VmGuid& id) const;
    void Put(const VmGuid& id, const CItemDescPtr& item, uint64_t saved);
    void Erase(const VmGuid& id);
    void Clear();
    size_t GetCount() const { return m_count; }
    // In id order, without waiting records or holes; the saved counts lie
    // beside the entries.
    const CItemsContainerPtr& Settled();
    std::vector<uint64_t>& SavedOfSettled() { return m_saved; }
    // Every record, in no particular order.
    template <class Fn>
    void ForEachRecord(Fn fn) const {
      const std::vector<CItemsContainer::SEntry>& items = m_all->m_items;
      for (size_t i = 0; i < items.size(); ++i) {
        PrefetchRecordsAhead(items, i);
        if (items[i].item) fn(*items[i].item);
      }
      for (const CItemsContainer::SEntry& e : m_waiting) fn(*e.item);
    }

   private:
    static constexpr size_t kMaxWaiting = 256, kMaxHoles = 256;
    std::vector<CItemsContainer::SEntry>& Items() { return m_all->m_items; }
    // Before any change: a container a caller holds is left to the caller.
    void Unshare();
    void Settle();

    CItemsContainerPtr m_all;
    std::vector<uint64_t> m_saved;
    std::vector<CItemsContainer::SEntry> m_waiting;
    std::vector<uint64_t> m_waitingSaved;
    size_t m_holes = 0;
    size_t m_count = 0;
  };

  // The records by entry id: open addressing over the records themselves
  // (the key is read from the record, whose entry id never changes), each
  // slot a record's address with four bits of its entry id's hash in the
  // low bits (a record is a heap block, aligned to 16 bytes), so that a
  // lookup seldom reads a record that is not the one looked for.
  class CEntryIdIndex {
   public:
    CItemDesc* Find(std::string_view entryId) const;
    // The record's entry id is not in the index.
    void Insert(CItemDesc* record);
    // False when the record is not in the index.
    bool Erase(const CItemDesc* record);
    void Clear();
    void Reserve(size_t count);
    size_t GetCount() const { return m_count; }

   private:
    static size_t Hash(std::string_view entryId);
    void Rehash(size_t slots);
    std::vector<uintptr_t> m_slots;  // 0: free
    size_t m_count = 0;
  };

  // A removed item's record.
  struct SRemoved {
    CItemDescPtr item;
    uint64_t saved = kUnsaved;
  };
  // What the last save wrote under an id whose record came, went or was
  // replaced since (as it was before the first such change). The record is
  // held: a record replaced by a new one of the same id is told apart by its
  // address, which then cannot be reused.
  struct SLeft {
    CItemDescPtr item;
    uint64_t changes = 0;
    bool removed = false;
  };

  // Live records; the entry-id index holds the same ones.
  CRecordsById m_byId;
  CEntryIdIndex m_byEntryId;
  std::map<VmGuid, SRemoved> m_removed;
  std::map<VmGuid, SLeft> m_left;
  // The records' change counts added up when the file was last written.
  uint64_t m_savedChanges = 0;
  // CItemDesc::GetChangeEpoch when the records were last found as saved.
  uint64_t m_savedEpoch = 0;
  // Bytes of the file last written.
  DWORD m_savedSize = 0;

  // The identity of a cache file as a journal names it.
  struct SFileStamp {
    uint64_t inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;
    bool operator==(const SFileStamp&) const = default;
  };
  // Has the whole file to be written at the next save: it was just read (its
  // form may be an older one, and its journal is folded in), or cleared.
  bool m_wholeDue = false;
  // The cache file on disk, when known (read or written by this cache).
  bool m_stampKnown = false;
  SFileStamp m_stamp;
  // Bytes of the journal that follow the current file; 0 when none.
  uint64_t m_journalSize = 0;
  std::set<std::string> m_savedPartners;

  // The change counts of the records and removals added up.
  uint64_t SumOfChanges() const;
  void SaveChanges(bool whole);
  // Appends the changes since the last save to the journal; false when they
  // would make it too long (nothing is written then).
  bool AppendToJournal(uint64_t epoch);
  // Frames the entry (its first bytes left free for the head) and appends
  // it; throws as Save.
  void AppendEntry(VmMemoryArchive& ar);
  void WriteWholeFile(uint64_t epoch);
  // The records as they are now, as the saved state; returns their changes
  // added up.
  uint64_t TakeSavedState();
  // Calls fn(id, record, saved count, removed) for the records and the
  // removals in item-id order.
  template <class Fn>
  void ForEachInIdOrder(Fn fn);
  // Before the record under the id changes (comes, goes, is replaced or
  // becomes a removal): keeps what the last save wrote of it.
  void NoteLeaving(const VmGuid& id, const CItemDescPtr& item, uint64_t saved, bool removed);
  // The saved count of a record put under the id: kUnsaved unless the last
  // save wrote that very record there.
  uint64_t SavedAs(const VmGuid& id, const CItemDesc* item, bool removed) const;
  void PutRemoved(const VmGuid& id, const CItemDescPtr& item);
  void EraseRemoved(std::map<VmGuid, SRemoved>::iterator it);
  void EraseLive(const VmGuid& id);
  void ReplayJournal();
  bool ApplyJournalEntry(VmMemoryArchive& ar);
  void EraseRecord(const VmGuid& id);
  bool StatFile(SFileStamp& stamp) const;
};

typedef CRefCountPtr<CFolderCache> CFolderCachePtr;

// Saves a cache when the scope ends (deferred: only when due, see
// CFolderCache::SaveIfDue); a failed save is logged.
class CCacheScopeSaver {
 public:
  explicit CCacheScopeSaver(const CFolderCachePtr& cache, bool deferred = false)
      : m_cache(cache), m_deferred(deferred) {}
  CCacheScopeSaver(const CCacheScopeSaver&) = delete;
  CCacheScopeSaver& operator=(const CCacheScopeSaver&) = delete;
  virtual ~CCacheScopeSaver();

 private:
  CFolderCachePtr m_cache;
  bool m_deferred;
};

class CFolderCacheContainer : public CRefCountedT<FreeThreadedModel> {
 public:
  // Creates the data folder when it is missing.
  explicit CFolderCacheContainer(const VmFsPath& dataFolder);
  // Writes the index; a failure is logged, never thrown.
  ~CFolderCacheContainer() override;

  // Reads the index, then deletes the cache files it does not name. When
  // "index.dat" exists but cannot be read whole, no file is deleted.
  void Open();
  // Throws Error::VmExceptionCommon when the index cannot be written.
  void SaveIndex();
  // The folder's cache, made (with a new file name) when missing. The index
  // naming it is written before the cache file is first written (or when
  // the index is saved), not at once: a wide folder tree opens thousands of
  // folders that never get a cache file, and each write of the index costs
  // all of it.
  CFolderCachePtr GetOrCreateCache(const std::string& folderEntryId);
  // The folder's cache, loaded; null when the index names none.
  CFolderCachePtr FindCache(const std::string& folderEntryId);
  // Deletes the cache files of the data folder that no cache names.
  void Flush();
  // Writes every cache with unsaved changes, and the index when it lacks a
  // cache made since; failures are logged.
  void SaveAll();

  VmFsPath GetDataFolder() const { return m_dataFolder; }
  VmFsPath GetIndexPath() const { return m_indexPath; }
  size_t GetCount() const;

  void SerializeIndex(VmMemoryArchive& ar) const;
  // False when the index was damaged or cut short (what could be read is
  // kept).
  bool DeserializeIndex(VmMemoryArchive& ar);

 private:
  // The index file's content, folder entry id to cache file name, with its
  // own lock, which is taken last: a cache's first write (under the cache's
  // lock) may write the index without taking the container's lock. Shared
  // with the caches, which may outlive the container.
  struct SIndexFile {
    std::mutex lock;
    VmFsPath path;
    std::map<std::string, std::string> names;
    bool pending = false;  // a cache made since the last write
    void Serialize(VmMemoryArchive& ar);
    // Throws Error::VmExceptionCommon when the file cannot be written.
    void Write();
    void WriteIfPending();
  };

  mutable std::recursive_mutex m_lock;
  std::map<std::string, CFolderCachePtr> m_caches;
  VmFsPath m_dataFolder;
  VmFsPath m_indexPath;
  std::shared_ptr<SIndexFile> m_index;
};

typedef CRefCountPtr<CFolderCacheContainer> CFolderCacheContainerPtr;
