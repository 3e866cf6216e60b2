// One Outlook folder as the synchronisation engine and the peer executor see
// it: its items as descriptors kept in the folder's item cache, item images,
// saving received items, and moving deleted items and folders into the
// store's backup folder.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderCache.h"
#include "FolderDesc.h"
#include "ItemDesc.h"
#include "MapiBackupFolder.h"
#include "VmGuid.h"
#include "VmIMAPIFolder.h"
#include "VmIMessage.h"
#include "VmMemoryBuffer.h"
#include "VmSBinary.h"
#include "winsys.h"

// The item-change mutex "VmPairwellEventSinkMessageChangeMutex": every write
// of the program to a synchronised folder holds it together with the cache
// update, and the change sinks hold it while they compare a changed item
// with the cache, so the program's own writes never look like user changes.
// Holding it is a scope: created (or opened) and waited for without a time
// limit on construction, released and closed on destruction. Named objects
// are shared by every process of the user on this machine, where several
// simulated computers may run; the computer's name joins the mutex's name
// so that they do not wait for one another (one computer's writers and
// sinks still meet under one name).
class CMutexMessageChange {
 public:
  static constexpr const char* kName = "VmPairwellEventSinkMessageChangeMutex";
  // kName, then "." and this computer's name.
  static std::string ScopedName();

  // Received items waiting for their group's commit (see
  // CReceivedItemsGroup) are committed when a thread that does not defer
  // takes the mutex, so that it finds the store and the caches agreeing.
  // The change sinks leave them waiting: they only hear of committed
  // changes, and committing for them would cut every group short.
  enum class EWaiting { Commit, Leave };

  // Throws the system error when the mutex cannot be created or waited for.
  explicit CMutexMessageChange(EWaiting waiting = EWaiting::Commit);
  CMutexMessageChange(const CMutexMessageChange&) = delete;
  CMutexMessageChange& operator=(const CMutexMessageChange&) = delete;
  virtual ~CMutexMessageChange();

 private:
  // The process's one handle to the mutex; null when it cannot be created.
  static HANDLE SharedHandle();

  HANDLE m_handle = nullptr;
  bool m_owned = false;
};

// Received items written in groups: one commit for several items instead
// of one for each. While a CDeferral lives on a thread, SaveItem on that
// thread writes its item into the store's open transaction and leaves the
// item's record for the folder's cache waiting; Commit commits every item
// written so (by any thread) and only then adds their records, so that the
// cache never knows an item the store may still lose. An item is stored only
// once Commit said so: the answer to its sender waits for it.
class CReceivedItemsGroup {
 public:
  class CDeferral {
   public:
    // Defers nothing when the MAPI library cannot group commits.
    CDeferral();
    ~CDeferral();
    CDeferral(const CDeferral&) = delete;
    CDeferral& operator=(const CDeferral&) = delete;
  };
  // Whether this thread's saves wait for Commit.
  static bool IsDeferring();
  // For SaveItem: the item's record joins the cache once its commit is done.
  static void AddWhenCommitted(const CFolderCachePtr& cache, const CItemDescPtr& item);
  // True when every item this thread saved since its last call is stored
  // (also when another thread's call committed them); false when they are
  // lost. True when it saved none.
  static bool Commit();
};

// Counted like every model object, so that a CRefCountPtr<IFolder> owns the
// folder object.
class IFolder : public CRefCountedT<FreeThreadedModel> {
 public:
  ~IFolder() override = default;
  virtual std::string GetName() = 0;
  virtual std::string GetEntryId() = 0;
  virtual CFolderDescPtr GetFolderDesc() = 0;
  virtual void RefreshMetadata(int64_t clockOffset) = 0;
  // The folder's records in id order; may be the cache's own container, to
  // be read, not changed.
  virtual CItemsContainerPtr GetItems() = 0;
  // The listing a partner asks for: the archive form of GetItems(), written
  // into ar.
  virtual void WriteListing(VmMemoryArchive& ar) { GetItems()->Serialize(ar); }
  virtual CRefCountPtr<VmMemoryBuffer> GetItemData(const VmGuid& itemId) = 0;
  virtual bool DeleteItemById(const VmGuid& itemId) = 0;
  virtual CItemDescPtr GetItemDesc(const VmGuid& itemId) = 0;
  virtual void SaveItem(const CItemDescPtr& received, const CRefCountPtr<VmMemoryBuffer>& image) = 0;
  virtual void SaveCache() = 0;
  // After one item of a run: the cache is written once it has held unsaved
  // changes for a while (CFolderCache::SaveIfDue); the run ends with
  // SaveCache.
  virtual void SaveCacheSoon() { SaveCache(); }
  virtual bool RegisterSyncPartner(const std::string& partnerKey) = 0;
  virtual std::vector<std::string> EnumChildFoldersEntryIds() = 0;
  virtual std::string CreateSubfolder(const CFolderDescPtr& desc) = 0;
  virtual bool DeleteFolder(const std::string& subfolderEntryId) = 0;
  virtual void Rename(const std::string& newName) = 0;
  virtual bool DeleteItem(const CItemDescPtr& item) = 0;
  // Items this computer held, exchanged with a partner and then removed
  // (see CFolderCache::Remove): its own knowledge of deletions.
  virtual std::set<VmGuid> GetRemovedItemIds() { return {}; }
  virtual bool WasItemRemoved(const VmGuid& /*itemId*/) { return false; }
  virtual void ForgetRemovedItems(const std::string& /*partner*/, const std::set<VmGuid>& /*partnerIds*/) {}
};

typedef CRefCountPtr<IFolder> IFolderPtr;

class COutlookFolder : public IFolder {
 public:
  // The name (the folder's path) is worked out by `name` when first asked
  // for: a folder found to serve one item never needs it.
  COutlookFolder(const VmIMAPIFolder& folder, const VmSBinary& storeEntryId, std::function<std::string()> name,
                 const CFolderCachePtr& cache, const CMapiBackupFolderPtr& backupFolder);
  ~COutlookFolder() override = default;

  std::string GetName() override;
  std::string GetEntryId() override;
  CFolderDescPtr GetFolderDesc() override;
  void RefreshMetadata(int64_t clockOffset) override;
  CItemsContainerPtr GetItems() override;
  CRefCountPtr<VmMemoryBuffer> GetItemData(const VmGuid& itemId) override;
  bool DeleteItemById(const VmGuid& itemId) override;
  CItemDescPtr GetItemDesc(const VmGuid& itemId) override;
  void SaveItem(const CItemDescPtr& received, const CRefCountPtr<VmMemoryBuffer>& image) override;
  void SaveCache() override;
  void SaveCacheSoon() override;
  bool RegisterSyncPartner(const std::string& partnerKey) override;
  std::vector<std::string> EnumChildFoldersEntryIds() override;
  std::string CreateSubfolder(const CFolderDescPtr& desc) override;
  bool DeleteFolder(const std::string& subfolderEntryId) override;
  void Rename(const std::string& newName) override;
  bool DeleteItem(const CItemDescPtr& item) override;
  std::set<VmGuid> GetRemovedItemIds() override;
  bool WasItemRemoved(const VmGuid& itemId) override;
  void ForgetRemovedItems(const std::string& partner, const std::set<VmGuid>& partnerIds) override;

  CRefCountPtr<VmMemoryBuffer> OpenItemData(const std::string& entryId);
  bool MoveItemToBackup(const CItemDescPtr& item);

  const VmIMAPIFolder& GetMAPIFolder() const { return m_folder; }
  CFolderCachePtr GetCache() const { return m_cache; }

 private:
  // Brings the cache up to date from the items changed since it last was
  // (see CFolderCache::GetChangesMark), reading only their rows from
  // `table`; false when the store cannot name them, or they are too many:
  // the whole folder is read instead.
  bool RefreshChanged(IMAPITable* table, int64_t clockOffset);
  // An empty message of this folder, not stored before its SaveChanges.
  VmIMessage NewMessage(const std::string& subject);
  // The partner's image, read flag and record, written into message.
  static void FillFromPartner(VmIMessage& message, VmMessageImage& parsed, const CItemDescPtr& received);

  VmSBinary m_storeEntryId;
  std::mutex m_nameLock;
  std::function<std::string()> m_nameSource;
  std::string m_name;
  VmIMAPIFolder m_folder;
  CFolderCachePtr m_cache;
  CMapiBackupFolderPtr m_backupFolder;
};
