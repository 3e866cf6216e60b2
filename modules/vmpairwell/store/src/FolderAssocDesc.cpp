/*
 * Implements a folder pair, meaning a local and a remote folder with selection state, pending
 * tasks and first-sync settings, along with its copying, side swapping and archive form. The
 * first-sync settings sit in a sparse vector indexed by view, where a null entry means none was
 * set. Each Serialize and its Deserialize must handle the fields in the same order, as the archive
 * holds no field names; the leading integer is skipped on reading.
 */
#include "FolderAssocDesc.h"

#include <utility>

// ---------------------------------------------------------------- sync types

CFolderAssocSyncTypePtr CFolderAssocSyncTypeVector::GetAt(int32_t index) {
  // Reading can grow the vector: a valid index i past the end gives i + 1 slots, of which only
  // slot i gets an object, set to keep both. The caller shares that object, so setting its value
  // changes the vector. An invalid index gives null.
  if (!IsFolderAssocView(index)) return CFolderAssocSyncTypePtr();
  size_t i = static_cast<size_t>(index);
  if (m_entries.size() <= i) m_entries.resize(i + 1);
  if (!m_entries[i]) m_entries[i] = new CFolderAssocSyncType(FirstSyncKeepBoth);
  return m_entries[i];
}

// Entries become new objects and null slots stay null, so each index keeps its meaning and changes
// to the copy do not reach the source.
CRefCountPtr<CFolderAssocSyncTypeVector> CFolderAssocSyncTypeVector::Clone() const {
  CRefCountPtr<CFolderAssocSyncTypeVector> copy(new CFolderAssocSyncTypeVector());
  copy->m_entries.resize(m_entries.size());
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (m_entries[i]) copy->m_entries[i] = new CFolderAssocSyncType(m_entries[i]->GetValue());
  copy->m_active = m_active;
  return copy;
}

void CFolderAssocSyncTypeVector::Reverse() {
  for (CFolderAssocSyncTypePtr& entry : m_entries) {
    if (!entry) continue;
    int32_t v = entry->GetValue();
    // Keeping both sides means the same from either side, so only the one-sided values are
    // exchanged.
    if (v == FirstSyncKeepBoth) continue;
    entry->SetValue(v == FirstSyncKeepThis ? FirstSyncKeepOther : FirstSyncKeepThis);
  }
}

// Each slot is a presence flag, followed by a value only if present: an empty slot and then a set
// one are written as false, true, value. The flags preserve the positions.
void CFolderAssocSyncTypeVector::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  ar.WriteInt(m_active);
  ar.WriteInt(static_cast<int32_t>(m_entries.size()));
  for (const CFolderAssocSyncTypePtr& entry : m_entries) {
    ar.WriteBool(!entry.IsNull());
    if (entry) ar.WriteInt(entry->GetValue());
  }
}

void CFolderAssocSyncTypeVector::Deserialize(VmMemoryArchive& ar) {
  ar.SkipItem();
  ar.ReadInt(m_active);
  // An empty slot is a single bool, the least an entry can take, hence the item size given with
  // the count.
  int32_t count = StoreArchive::ReadCount(ar, StoreArchive::kBoolItem);
  m_entries.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    bool present = false;
    ar.ReadBool(present);
    if (!present) continue;
    int32_t value = FirstSyncKeepBoth;
    ar.ReadInt(value);
    m_entries[static_cast<size_t>(i)] = new CFolderAssocSyncType(value);
  }
}

// ---------------------------------------------------------------- pair

CFolderAssocDesc::CFolderAssocDesc()
    : m_id(VmGuid::Null),
      m_local(new CFolderDesc()),
      m_remote(new CFolderDesc()),
      m_syncTypes(new CFolderAssocSyncTypeVector()) {}

// Null folders or sync types are replaced by empty objects, as Serialize uses both folders
// unchecked. Objects passed in are held by reference, not cloned.
CFolderAssocDesc::CFolderAssocDesc(const VmGuid& id, const CFolderDescPtr& local, const CFolderDescPtr& remote,
                                   const CFolderAssocSyncTypeVectorPtr& syncTypes, bool includeSubfolders)
    : m_id(id),
      m_local(local ? local : CFolderDescPtr(new CFolderDesc())),
      m_remote(remote ? remote : CFolderDescPtr(new CFolderDesc())),
      m_includeSubfolders(includeSubfolders),
      m_syncTypes(syncTypes ? syncTypes : CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector())) {}

// The null id is a placeholder until the assignment copies the other pair's id.
CFolderAssocDesc::CFolderAssocDesc(const CFolderAssocDesc& other) : m_id(VmGuid::Null) { *this = other; }

CFolderAssocDesc& CFolderAssocDesc::operator=(const CFolderAssocDesc& other) {
  if (this == &other) return *this;
  m_id = other.m_id;
  m_local = other.m_local ? other.m_local->Clone() : CFolderDescPtr(new CFolderDesc());
  m_remote = other.m_remote ? other.m_remote->Clone() : CFolderDescPtr(new CFolderDesc());
  m_includeSubfolders = other.m_includeSubfolders;
  m_state = other.m_state;
  m_syncTypes = other.m_syncTypes ? other.m_syncTypes->Clone()
                                  : CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector());
  // Unlike the folders and sync types, tasks are shared with the source, so a change made to a
  // task through one pair shows in the other.
  m_localTask = other.m_localTask;
  m_remoteTask = other.m_remoteTask;
  return *this;
}

namespace {
// Gives null both when there is no task and when it is of another type, so the getters below also
// tell which kind is pending.
template <class T>
CRefCountPtr<T> TaskAs(const Tasks::ITaskPtr& task) {
  return CRefCountPtr<T>(dynamic_cast<T*>(task.Get()));
}

void WriteTask(VmMemoryArchive& ar, const Tasks::ITaskPtr& task) {
  ar.WriteBool(!task.IsNull());
  if (!task) return;
  // The type goes ahead of the task's own data because ReadTask needs it to create the right
  // object.
  ar.WriteInt(task->GetType());
  task->Serialize(ar);
}

Tasks::ITaskPtr ReadTask(VmMemoryArchive& ar, const Tasks::ITaskPtr& current) {
  bool present = false;
  ar.ReadBool(present);
  // With no task in the archive, the pair keeps the one it had.
  if (!present) return current;
  int32_t type = 0;
  ar.ReadInt(type);
  Tasks::ITaskPtr task = Tasks::CreateTask(type);
  if (task) task->Deserialize(ar);
  return task;
}
}  // namespace

CRefCountPtr<Tasks::CTaskCreateFolder> CFolderAssocDesc::GetLocalCreateFolderTask() const {
  return TaskAs<Tasks::CTaskCreateFolder>(m_localTask);
}
CRefCountPtr<Tasks::CTaskCreateFolder> CFolderAssocDesc::GetRemoteCreateFolderTask() const {
  return TaskAs<Tasks::CTaskCreateFolder>(m_remoteTask);
}
CRefCountPtr<Tasks::CTaskRenameFolder> CFolderAssocDesc::GetLocalRenameFolderTask() const {
  return TaskAs<Tasks::CTaskRenameFolder>(m_localTask);
}
CRefCountPtr<Tasks::CTaskDeleteFolder> CFolderAssocDesc::GetLocalDeleteFolderTask() const {
  return TaskAs<Tasks::CTaskDeleteFolder>(m_localTask);
}
CRefCountPtr<Tasks::CTaskDeleteFolder> CFolderAssocDesc::GetRemoteDeleteFolderTask() const {
  return TaskAs<Tasks::CTaskDeleteFolder>(m_remoteTask);
}

// Id, state and the subfolder flag mean the same from both sides and stay. The sync types must be
// reversed along with the folders, since their values name "this" and "other".
void CFolderAssocDesc::SwapSides() {
  std::swap(m_local, m_remote);
  std::swap(m_localTask, m_remoteTask);
  if (m_syncTypes) m_syncTypes->Reverse();
}

void CFolderAssocDesc::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(1);
  ar.WriteGuid(m_id);
  m_local->Serialize(ar);
  m_remote->Serialize(ar);
  ar.WriteBool(m_includeSubfolders);
  ar.WriteInt(m_state);
  WriteTask(ar, m_localTask);
  WriteTask(ar, m_remoteTask);
  if (m_syncTypes) {
    m_syncTypes->Serialize(ar);
  } else {
    // An empty vector is written in place of null, because Deserialize reads one unconditionally.
    CFolderAssocSyncTypeVector().Serialize(ar);
  }
}

void CFolderAssocDesc::Deserialize(VmMemoryArchive& ar) {
  ar.SkipItem();
  ar.ReadGuid(m_id);
  m_local->Deserialize(ar);
  m_remote->Deserialize(ar);
  ar.ReadBool(m_includeSubfolders);
  ar.ReadInt(m_state);
  m_localTask = ReadTask(ar, m_localTask);
  m_remoteTask = ReadTask(ar, m_remoteTask);
  if (!m_syncTypes) m_syncTypes = new CFolderAssocSyncTypeVector();
  m_syncTypes->Deserialize(ar);
}
