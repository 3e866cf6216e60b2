// Test doubles for the engine: an in-memory message store and folders, a
// window that records what reaches it and accepts partnerships the way the
// main window does, a log that keeps its lines, and a temporary user.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "IMainWindow.h"
#include "MessageStore.h"
#include "RecordingLog.h"
#include "Settings.h"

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

class CTestWindow : public IMainWindow {
 public:
  explicit CTestWindow(CSettingsPtr settings = CSettingsPtr()) : m_settings(settings) {}
  bool AcceptSynchroGroup(CSynchroGroupPtr group, BYTE flag, const std::string& address, bool confirm) override;
  void SetOnlineState(bool online) override;
  void SetPartnershipState(bool established) override;
  void OnSynchroStateChanged() override;
  void TriggerSynchro() override;
  void SetProgressFolder(std::string name, std::string entryId) override;
  void SetProgressAction(std::string name, int action) override;
  void SetProgressRange(int range) override;
  void SetProgressPos(int pos) override;
  void ShowHints(const CRefCountedVector<Hints::CHintBase>& hints) override;
  void OnConfigurationChanged() override;
  void ShowErrorNotification(int code) override;
  void ClearErrorNotification() override;

  std::vector<std::string> Calls();
  int Count(const std::string& prefix);
  // Read under the window's lock, for tests that look while threads write.
  int Online();
  std::string LastPartnershipHint();
  bool m_accept = true;
  std::vector<int> m_positions;
  std::vector<int> m_ranges;
  std::vector<std::pair<std::string, int>> m_actions;
  std::vector<int> m_hintTypes;
  std::vector<int> m_hintActions;
  std::function<void(int)> m_onAction;
  // Called after the window was told that the stored tree changed.
  std::function<void()> m_onConfigurationChanged;
  std::string m_lastPartnershipHint = "<none>";
  int m_online = -1;

 private:
  void Add(const std::string& call);
  CSettingsPtr m_settings;
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// A partnership of this computer with the given host: one top-level pair
// (local folder, remote folder) with the given first-sync type, selected.
CSynchroGroupPtr MakeGroup(const std::string& host, const std::string& localProfile, const std::string& remoteProfile,
                           const std::vector<std::pair<std::string, std::string>>& pairs, int syncType,
                           int workingMode = 0);

// Waits up to ms for the condition, polling.
bool WaitFor(const std::function<bool()>& condition, int ms);
