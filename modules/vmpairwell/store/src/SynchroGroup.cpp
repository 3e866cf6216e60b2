/*
 * Models a partnership as a group with an id, a name, two profiles and its folder pair trees, and
 * keeps groups in two holders: a map by name and a list with the most recent first. CSettings
 * gives both holders its own mutex, while a group itself has none. Groups are passed by shared
 * pointer, so a holder and its callers can refer to the same object. Groups and holders write
 * themselves to an archive and read back in the same order.
 */
#include "SynchroGroup.h"

#include <utility>

#include "VmGuid.h"

namespace {
typedef std::lock_guard<std::recursive_mutex> Guard;
}

std::string NewGuidString() { return VmGuid().ToString(); }

void SwapStrings(std::string& a, std::string& b) { a.swap(b); }

// ---------------------------------------------------------------- group

CSynchroGroup::CSynchroGroup() : m_id(NewGuidString()), m_trees(new CFolderAssocDescTreeVector()) {}

CSynchroGroup::CSynchroGroup(const std::string& name)
    : m_id(NewGuidString()), m_name(name), m_trees(new CFolderAssocDescTreeVector()) {}

// The copy keeps the id and the pending choice time, so it still stands for the same partnership.
// The trees are cloned, so selecting pairs in the copy leaves this group alone.
CSynchroGroupPtr CSynchroGroup::Clone() const {
  CSynchroGroupPtr copy(new CSynchroGroup(m_name));
  copy->m_id = m_id;
  copy->m_partnerComputerName = m_partnerComputerName;
  copy->m_remoteProfile = m_remoteProfile;
  copy->m_localProfile = m_localProfile;
  copy->m_trees = m_trees->Clone();
  copy->m_choiceTime = m_choiceTime;
  return copy;
}

// Takes over the folder pairs of current only if it has a pending choice and the same id, ignoring
// case. Names and profiles stay as they are, and the clone keeps the two groups from sharing
// trees.
void CSynchroGroup::KeepLocalChoice(const CSynchroGroup& current) {
  if (current.m_choiceTime == 0 || !StoreText::EqualNoCase(current.m_id, m_id)) return;
  m_trees = current.m_trees->Clone();
  m_choiceTime = current.m_choiceTime;
}

// Null becomes an empty vector, because Clone, SwapSides and Serialize use m_trees without testing
// it. Other vectors are shared with the caller, not copied.
void CSynchroGroup::SetFolderAssocTrees(const CFolderAssocDescTreeVectorPtr& trees) {
  m_trees = trees ? trees : CFolderAssocDescTreeVectorPtr(new CFolderAssocDescTreeVector());
}

// Exchanges the view of the two sides; the partner's name and the choice time are not touched.
void CSynchroGroup::SwapSides() {
  SwapStrings(m_remoteProfile, m_localProfile);
  m_trees->SwapSides();
}

void CSynchroGroup::Serialize(VmMemoryArchive& ar) const {
  ar.WriteInt(2);
  ar.WriteStringA(m_id);
  ar.WriteStringA(m_name);
  ar.WriteStringA(m_remoteProfile);
  ar.WriteStringA(m_localProfile);
  m_trees->Serialize(ar);
  // Comes last because only version 2 has it; the items before it are read alike for both
  // versions.
  ar.WriteStringA(m_partnerComputerName);
}

void CSynchroGroup::Deserialize(VmMemoryArchive& ar) {
  int32_t version = 0;
  ar.ReadInt(version);
  ar.ReadStringA(m_id);
  ar.ReadStringA(m_name);
  ar.ReadStringA(m_remoteProfile);
  ar.ReadStringA(m_localProfile);
  m_trees->Deserialize(ar);
  if (version >= 2) ar.ReadStringA(m_partnerComputerName);
}

// ---------------------------------------------------------------- container

CSynchroGroupsContainer::CSynchroGroupsContainer(CSettingsLockPtr lock)
    : m_lock(lock ? lock : std::make_shared<std::recursive_mutex>()) {}

CSynchroGroupPtr CSynchroGroupsContainer::Find(const std::string& name) const {
  Guard g(*m_lock);
  auto it = m_groups.find(name);
  return it == m_groups.end() ? CSynchroGroupPtr() : it->second;
}

// The entry is filed under the name the group has now. Renaming the group later does not move it.
void CSynchroGroupsContainer::Put(const CSynchroGroupPtr& group) {
  if (!group) return;
  Guard g(*m_lock);
  Insert(group->GetName()) = group;
}

// A new name creates a null slot, which is why other methods test for null. The lock ends with
// this call, so callers hold it themselves while they assign through the reference.
CSynchroGroupPtr& CSynchroGroupsContainer::Insert(const std::string& name) {
  Guard g(*m_lock);
  return m_groups[name];
}

bool CSynchroGroupsContainer::Remove(const std::string& name) {
  Guard g(*m_lock);
  return m_groups.erase(name) != 0;
}

// The trees are emptied before the map is cleared, so a group also held elsewhere, as in the
// recent list, loses its folder pairs too.
void CSynchroGroupsContainer::ReleaseAll() {
  Guard g(*m_lock);
  for (auto& kv : m_groups)
    if (kv.second) kv.second->GetFolderAssocTrees()->ReleaseTrees();
  m_groups.clear();
}

size_t CSynchroGroupsContainer::GetCount() const {
  Guard g(*m_lock);
  return m_groups.size();
}

std::vector<CSynchroGroupPtr> CSynchroGroupsContainer::GetGroups() const {
  Guard g(*m_lock);
  std::vector<CSynchroGroupPtr> groups;
  for (const auto& kv : m_groups) groups.push_back(kv.second);
  return groups;
}

void CSynchroGroupsContainer::Serialize(VmMemoryArchive& ar) const {
  Guard g(*m_lock);
  ar.WriteInt(1);
  int32_t count = 0;
  // The count precedes the groups and must match what follows: three slots with one null give a
  // count of 2 and two groups.
  for (const auto& kv : m_groups)
    if (kv.second) ++count;
  ar.WriteInt(count);
  for (const auto& kv : m_groups)
    if (kv.second) kv.second->Serialize(ar);
}

void CSynchroGroupsContainer::Deserialize(VmMemoryArchive& ar) {
  Guard g(*m_lock);
  m_groups.clear();
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, CSynchroGroup::kMinArchiveSize);
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, CSynchroGroup::kMinArchiveSize); ++i) {
    CSynchroGroupPtr group(new CSynchroGroup());
    group->Deserialize(ar);
    // If two groups in the archive share a name, the later one replaces the earlier.
    Insert(group->GetName()) = group;
  }
}

// ---------------------------------------------------------------- recent list

CMRUSynchroGroupsList::CMRUSynchroGroupsList(CSettingsLockPtr lock)
    : m_lock(lock ? lock : std::make_shared<std::recursive_mutex>()) {}

// Moves a group to the front, first removing an entry whose trimmed name matches, ignoring case:
// adding "home" drops " Home ". A null group or a blank name is ignored.
void CMRUSynchroGroupsList::Add(const CSynchroGroupPtr& group) {
  if (!group) return;
  std::string name = StoreText::Trim(group->GetName());
  if (name.empty()) return;
  Guard g(*m_lock);
  for (auto it = m_groups.begin(); it != m_groups.end(); ++it) {
    if (!*it) continue;
    std::string entry = StoreText::Trim((*it)->GetName());
    if (!entry.empty() && StoreText::EqualNoCase(entry, name)) {
      m_groups.erase(it);
      // The erase has invalidated the iterator, so the loop must end here.
      break;
    }
  }
  while (m_groups.size() > kMaxEntries - 1) m_groups.pop_back();
  // Room was made beforehand, so the list never exceeds kMaxEntries after this. Trimming is a loop
  // because a list read from an archive is not capped.
  m_groups.push_front(group);
}

size_t CMRUSynchroGroupsList::GetCount() const {
  Guard g(*m_lock);
  return m_groups.size();
}

std::vector<CSynchroGroupPtr> CMRUSynchroGroupsList::GetGroups() const {
  Guard g(*m_lock);
  return std::vector<CSynchroGroupPtr>(m_groups.begin(), m_groups.end());
}

void CMRUSynchroGroupsList::Serialize(VmMemoryArchive& ar) const {
  Guard g(*m_lock);
  ar.WriteInt(1);
  int32_t count = 0;
  for (const CSynchroGroupPtr& group : m_groups)
    if (group) ++count;
  ar.WriteInt(count);
  for (const CSynchroGroupPtr& group : m_groups)
    if (group) group->Serialize(ar);
}

void CMRUSynchroGroupsList::Deserialize(VmMemoryArchive& ar) {
  Guard g(*m_lock);
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, CSynchroGroup::kMinArchiveSize);
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, CSynchroGroup::kMinArchiveSize); ++i) {
    CSynchroGroupPtr group(new CSynchroGroup());
    group->Deserialize(ar);
    // Serialize writes from the front, so appending keeps the most recent group first.
    m_groups.push_back(group);
  }
}
