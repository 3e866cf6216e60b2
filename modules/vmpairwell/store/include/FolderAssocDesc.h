// A folder pair: one folder of this computer, one of the partner, and how
// the pair is synchronised. Every record is kept from the point of view of
// the computer that holds it; the partner gets it mirrored (SwapSides).
#pragma once

#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderDesc.h"
#include "FolderTasks.h"
#include "StoreArchive.h"
#include "VmGuid.h"
#include "VmMemoryArchive.h"

// Selection state of a pair in its tree.
enum AssocState : int32_t {
  AssocSelected = 0,
  AssocPartlySelected = 1,
  AssocNotSelected = 2,
};

// What the first synchronisation of a pair does with existing content.
enum FirstSyncAction : int32_t {
  FirstSyncKeepBoth = 0,
  FirstSyncKeepThis = 1,
  FirstSyncKeepOther = 2,
};

// Index into the tree vector and the sync-type vector. Only these two
// values name an entry; any other index names none.
enum FolderAssocView : int32_t {
  FolderAssocViewSimple = 0,
  FolderAssocViewAdvanced = 1,
};

inline bool IsFolderAssocView(int64_t index) {
  return index == FolderAssocViewSimple || index == FolderAssocViewAdvanced;
}

class CFolderAssocSyncType : public CRefCountedT<FreeThreadedModel> {
 public:
  CFolderAssocSyncType() = default;
  explicit CFolderAssocSyncType(int32_t value) : m_value(value) {}
  int32_t GetValue() const { return m_value; }
  void SetValue(int32_t value) { m_value = value; }

 private:
  int32_t m_value = FirstSyncKeepBoth;
};

typedef CRefCountPtr<CFolderAssocSyncType> CFolderAssocSyncTypePtr;

// The first-sync choice per view, and which view is in force.
class CFolderAssocSyncTypeVector : public CRefCountedT<FreeThreadedModel> {
 public:
  // Version, active index, entry count.
  static constexpr DWORD kMinArchiveSize = 3 * StoreArchive::kIntItem;

  CFolderAssocSyncTypeVector() = default;

  // The entry of a view, made (holding 0) when missing; null for an index
  // that names no view.
  CFolderAssocSyncTypePtr GetAt(int32_t index);
  // The entry of the active view; null while no view is active.
  CFolderAssocSyncTypePtr GetActive() { return GetAt(m_active); }
  int32_t GetActiveIndex() const { return m_active; }
  void SetActiveIndex(int32_t index) { m_active = index; }
  size_t GetCount() const { return m_entries.size(); }
  // The stored entry, without making one; null when there is none.
  CFolderAssocSyncTypePtr Peek(size_t index) const {
    return index < m_entries.size() ? m_entries[index] : CFolderAssocSyncTypePtr();
  }

  CRefCountPtr<CFolderAssocSyncTypeVector> Clone() const;
  // Mirrors the choices for the partner: 1 and 2 exchange, 0 stays.
  void Reverse();

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

 private:
  std::vector<CFolderAssocSyncTypePtr> m_entries;
  int32_t m_active = -1;
};

typedef CRefCountPtr<CFolderAssocSyncTypeVector> CFolderAssocSyncTypeVectorPtr;

class CFolderAssocDesc {
 public:
  // Version, id, two descriptors, include subfolders, state, two task
  // flags, the sync types.
  static constexpr DWORD kMinArchiveSize = StoreArchive::kIntItem + StoreArchive::kGuidItem +
                                           2 * CFolderDesc::kMinArchiveSize + StoreArchive::kBoolItem +
                                           StoreArchive::kIntItem + 2 * StoreArchive::kBoolItem +
                                           CFolderAssocSyncTypeVector::kMinArchiveSize;

  // Zero id, two empty descriptors, not selected, no tasks.
  CFolderAssocDesc();
  // Holds the given descriptors and vector (no copies); not selected.
  CFolderAssocDesc(const VmGuid& id, const CFolderDescPtr& local, const CFolderDescPtr& remote,
                   const CFolderAssocSyncTypeVectorPtr& syncTypes, bool includeSubfolders);
  // Deep copies of the descriptors and sync types; the tasks are shared.
  CFolderAssocDesc(const CFolderAssocDesc& other);
  CFolderAssocDesc& operator=(const CFolderAssocDesc& other);
  virtual ~CFolderAssocDesc() = default;

  const VmGuid& GetId() const { return m_id; }
  void SetId(const VmGuid& id) { m_id = id; }
  bool GetIncludeSubfolders() const { return m_includeSubfolders; }
  void SetIncludeSubfolders(bool include) { m_includeSubfolders = include; }
  int32_t GetState() const { return m_state; }
  void SetState(int32_t state) { m_state = state; }

  CFolderDescPtr GetLocalFolder() const { return m_local; }
  CFolderDescPtr GetRemoteFolder() const { return m_remote; }
  void SetLocalFolder(const CFolderDescPtr& folder) { m_local = folder; }
  void SetRemoteFolder(const CFolderDescPtr& folder) { m_remote = folder; }
  CFolderAssocSyncTypeVectorPtr GetSyncTypes() const { return m_syncTypes; }
  void SetSyncTypes(const CFolderAssocSyncTypeVectorPtr& syncTypes) { m_syncTypes = syncTypes; }

  Tasks::ITaskPtr GetLocalTask() const { return m_localTask; }
  Tasks::ITaskPtr GetRemoteTask() const { return m_remoteTask; }
  void SetLocalTask(const Tasks::ITaskPtr& task) { m_localTask = task; }
  void SetRemoteTask(const Tasks::ITaskPtr& task) { m_remoteTask = task; }
  void SetTask(const Tasks::ITaskPtr& task) { SetRemoteTask(task); }

  // Typed views of the slots: null when empty or of another kind.
  CRefCountPtr<Tasks::CTaskCreateFolder> GetLocalCreateFolderTask() const;
  CRefCountPtr<Tasks::CTaskCreateFolder> GetRemoteCreateFolderTask() const;
  CRefCountPtr<Tasks::CTaskRenameFolder> GetLocalRenameFolderTask() const;
  CRefCountPtr<Tasks::CTaskDeleteFolder> GetLocalDeleteFolderTask() const;
  CRefCountPtr<Tasks::CTaskDeleteFolder> GetRemoteDeleteFolderTask() const;

  // Mirrors the record for the partner: folders and tasks exchange sides,
  // the first-sync choices are reversed.
  void SwapSides();

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

 private:
  VmGuid m_id;
  CFolderDescPtr m_local;
  CFolderDescPtr m_remote;
  bool m_includeSubfolders = false;
  int32_t m_state = AssocNotSelected;
  CFolderAssocSyncTypeVectorPtr m_syncTypes;
  Tasks::ITaskPtr m_localTask;
  Tasks::ITaskPtr m_remoteTask;
};
