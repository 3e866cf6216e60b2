// Test doubles for the engine: an in-memory message store and folders, a
// view of the engine host that records what the host reports and answers a
// partner's proposal as a user would, one computer's engine (the host the
// program runs, with that view), a log that keeps its lines, and a
// temporary user.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MessageStore.h"
#include "RecordingLog.h"
#include "Settings.h"
#include "SyncEngineHost.h"

// A temporary HOME and XDG folders for the whole test program.
class TempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  static std::string Home();
};

typedef Testing::CRecordingLog CTestLog;

class CFakeStore;

class CFakeFolder : public IFolder {
 public:
  CFakeFolder(CFakeStore* store, const std::string& id, const std::string& name, int kind)
      : m_id(id), m_name(name), m_kind(kind), m_store(store) {}

  // Test side: a new item with a new id, modified at t.
  CItemDescPtr AddItem(const std::string& subject, int64_t t, const std::string& body = "");
  void Touch(const VmGuid& id, int64_t t);
  std::string Body(const VmGuid& id);
  std::vector<std::string> Subjects();
  size_t Count();

  std::string GetName() override { return "Store\\" + m_name; }
  std::string GetEntryId() override { return m_id; }
  CFolderDescPtr GetFolderDesc() override;
  void RefreshMetadata(int64_t clockOffset) override;
  CItemsContainerPtr GetItems() override;
  CRefCountPtr<VmMemoryBuffer> GetItemData(const VmGuid& itemId) override;
  bool DeleteItemById(const VmGuid& itemId) override;
  CItemDescPtr GetItemDesc(const VmGuid& itemId) override;
  void SaveItem(const CItemDescPtr& received, const CRefCountPtr<VmMemoryBuffer>& image) override;
  void SaveCache() override { ++m_saves; }
  bool RegisterSyncPartner(const std::string& partnerKey) override;
  std::vector<std::string> EnumChildFoldersEntryIds() override;
  std::string CreateSubfolder(const CFolderDescPtr& desc) override;
  bool DeleteFolder(const std::string& subfolderEntryId) override;
  void Rename(const std::string& newName) override;
  bool DeleteItem(const CItemDescPtr& item) override;
  std::set<VmGuid> GetRemovedItemIds() override;
  bool WasItemRemoved(const VmGuid& itemId) override;
  void ForgetRemovedItems(const std::string& partner, const std::set<VmGuid>& partnerIds) override;

  std::string m_id;
  std::string m_name;
  int m_kind;
  std::string m_parent;
  std::vector<std::string> m_children;
  std::set<std::string> m_partners;
  int m_saves = 0;
  int64_t m_lastRefreshOffset = 0;
  // Received items that SaveItem refuses (a full disk, a kill) before
  // storing anything.
  int m_failingSaves = 0;
  // Received items that SaveItem stores and then fails for (the answer
  // never reaches the sender, as when the program is killed after the write).
  int m_savesFailingAfterWrite = 0;
  // Received items that SaveItem refuses as a store on a full disk does.
  int m_diskFullSaves = 0;

 private:
  CFakeStore* m_store;
  std::recursive_mutex m_lock;
  std::map<VmGuid, CItemDescPtr> m_items;
  std::map<VmGuid, std::string> m_bodies;
  std::map<VmGuid, CItemDescPtr> m_removed;
};

typedef CRefCountPtr<CFakeFolder> CFakeFolderPtr;

class CFakeStore : public IMessageStore {
 public:
  CFakeStore();
  ~CFakeStore() override;

  CFakeFolderPtr Root() { return m_folders[""]; }
  CFakeFolderPtr AddFolder(const std::string& name, const std::string& parentId = "", int kind = 1);
  CFakeFolderPtr Folder(const std::string& id);
  CFakeFolderPtr FolderNamed(const std::string& name);
  // Removes a folder as a user would (no backup).
  void RemoveFolder(const std::string& id);

  CRefCountPtr<CFolderDescTree> GetFoldersTree(const std::string& profile) override;
  IFolderPtr FindFolder(const std::string& profile, const std::string& entryId) override;
  IFolderPtr GetRootFolder(const std::string& profile) override;
  bool EraseFolderContents(const std::string& profile, const std::string& entryId) override;
  SProfilesList GetProfiles() override;
  CFolderCachePtr GetFolderCache(const std::string& entryId) override;

  std::recursive_mutex m_lock;
  std::map<std::string, CFakeFolderPtr> m_folders;
  std::map<std::string, CFolderCachePtr> m_caches;
  std::vector<std::string> m_erased;
  std::vector<std::string> m_deletedFolders;
  bool m_failFolderDeletes = false;
  int m_counter = 0;
};

typedef CRefCountPtr<CFakeStore> CFakeStorePtr;

// A view of the engine host, as the main window is one: it records what the
// host reports ("OnProgressAction 3", "OnErrorNotification 2",
// "ConfirmPartnership 127.0.0.1", ...) and answers a proposal as m_accept
// says.
class CTestView : public Sync::ISyncEngineObserver {
 public:
  void OnStateChanged() override { Add("OnStateChanged"); }
  void OnSynchroStateChanged() override { Add("OnSynchroStateChanged"); }
  void OnConnecting() override { Add("OnConnecting"); }
  void OnFolderListChanged() override {
    Add("OnFolderListChanged");
    if (m_onFolderListChanged) m_onFolderListChanged();
  }
  void OnProgressFolder(const std::string& name, const std::string& entryId) override;
  void OnProgressAction(const std::string& name, int action) override;
  void OnProgressRange(int range) override;
  void OnProgressPos(int pos) override;
  void OnErrorNotification(int code) override { Add("OnErrorNotification " + std::to_string(code)); }
  Answer ConfirmPartnership(const Sync::SPartnershipProposal& proposal) override;

  std::vector<std::string> Calls();
  int Count(const std::string& prefix);
  bool m_accept = true;
  std::vector<int> m_positions;
  std::vector<int> m_ranges;
  std::vector<std::pair<std::string, int>> m_actions;
  std::function<void(int)> m_onAction;
  // Called after the view was told that the folders changed (the stored
  // tree included).
  std::function<void()> m_onFolderListChanged;

 private:
  void Add(const std::string& call);
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// One computer's engine as the program runs it: the engine host over the
// settings and the store, logging to log (when given), watched by a
// CTestView. Nothing runs until the test starts it (host.Start(), or the
// parts it needs).
class CTestEngine {
 public:
  CTestEngine(const CSettingsPtr& settings, const IMessageStorePtr& store, Error::IVmLogFile* log = nullptr,
              int triggerThreshold = 5);
  ~CTestEngine();
  Sync::CSynchronizerContextPtr Context() { return host.GetContext(); }

  CTestView view;
  Sync::CSyncEngineHost host;
};

// A partnership of this computer with the given host: one top-level pair
// (local folder, remote folder) with the given first-sync type, selected.
CSynchroGroupPtr MakeGroup(const std::string& host, const std::string& localProfile, const std::string& remoteProfile,
                           const std::vector<std::pair<std::string, std::string>>& pairs, int syncType,
                           int workingMode = 0);

// Waits up to ms for the condition, polling.
bool WaitFor(const std::function<bool()>& condition, int ms);
