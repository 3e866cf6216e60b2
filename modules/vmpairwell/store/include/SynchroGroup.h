// Partnerships: one configured pairing of this computer with a partner,
// all of them keyed by the partner's name, and the recently chosen ones.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "FolderAssocDescTree.h"
#include "StoreText.h"
#include "VmMemoryArchive.h"

// A new GUID in registry form with braces and upper-case digits.
std::string NewGuidString();
void SwapStrings(std::string& a, std::string& b);

// The lock that the settings share with their partnership container and
// recent list; a container or list on its own has one of its own.
typedef std::shared_ptr<std::recursive_mutex> CSettingsLockPtr;

class CSynchroGroup : public CRefCountedT<FreeThreadedModel> {
 public:
  // The smallest record: version, four strings, an empty tree vector.
  static constexpr DWORD kMinArchiveSize =
      StoreArchive::kIntItem + 4 * StoreArchive::kStringItem + CFolderAssocDescTreeVector::kMinArchiveSize;

  // A new partnership id, empty texts, an empty tree vector.
  CSynchroGroup();
  explicit CSynchroGroup(const std::string& name);

  // Every text (the id included) and a deep copy of the trees.
  CRefCountPtr<CSynchroGroup> Clone() const;

  // The partnership id, shared by both computers once the group was sent.
  std::string GetId() const { return m_id; }
  void SetId(const std::string& id) { m_id = id; }
  // The partner computer as the user entered it; the container key.
  std::string GetName() const { return m_name; }
  void SetName(const std::string& name) { m_name = name; }
  // The computer name the partner reports for itself.
  std::string GetPartnerComputerName() const { return m_partnerComputerName; }
  void SetPartnerComputerName(const std::string& name) { m_partnerComputerName = name; }
  std::string GetRemoteProfile() const { return m_remoteProfile; }
  void SetRemoteProfile(const std::string& profile) { m_remoteProfile = profile; }
  std::string GetLocalProfile() const { return m_localProfile; }
  void SetLocalProfile(const std::string& profile) { m_localProfile = profile; }
  // The vector itself, not a copy.
  CFolderAssocDescTreeVectorPtr GetFolderAssocTrees() const { return m_trees; }
  void SetFolderAssocTrees(const CFolderAssocDescTreeVectorPtr& trees);

  // Mirrors a group received from the partner: the profiles exchange and
  // every tree is mirrored.
  void SwapSides();

  // When the user last finished an edit of the folder pairs here that the
  // partner has not agreed to yet (seconds since 1970); 0 when both hold
  // the same choice. Kept by the settings file beside the group's own form,
  // which is also sent to the partner and so stays as it is.
  int64_t GetChoiceTime() const { return m_choiceTime; }
  void SetChoiceTime(int64_t t) { m_choiceTime = t; }
  // For a group received from the partner (already in this computer's
  // orientation) that is to replace the current one: while the current
  // group of the same partnership holds a choice the partner has not agreed
  // to, its trees and that choice stay.
  void KeepLocalChoice(const CSynchroGroup& current);

  virtual void Serialize(VmMemoryArchive& ar) const;
  virtual void Deserialize(VmMemoryArchive& ar);

 private:
  std::string m_id;
  std::string m_name;
  std::string m_partnerComputerName;
  std::string m_remoteProfile;
  std::string m_localProfile;
  CFolderAssocDescTreeVectorPtr m_trees;
  int64_t m_choiceTime = 0;
};

typedef CRefCountPtr<CSynchroGroup> CSynchroGroupPtr;

// All configured partnerships by name; names that differ only in letter
// case are one key.
class CSynchroGroupsContainer : public CRefCountedT<FreeThreadedModel> {
 public:
  typedef std::map<std::string, CSynchroGroupPtr, StoreText::NoCaseLess> GroupMap;

  explicit CSynchroGroupsContainer(CSettingsLockPtr lock = CSettingsLockPtr());

  CSynchroGroupPtr Find(const std::string& name) const;
  void Put(const CSynchroGroupPtr& group);
  // The entry for the name, made empty when missing.
  CSynchroGroupPtr& Insert(const std::string& name);
  bool Remove(const std::string& name);
  // Drops every group's tree nodes, then every group.
  void ReleaseAll();
  size_t GetCount() const;
  // A snapshot in the container's order.
  std::vector<CSynchroGroupPtr> GetGroups() const;

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

  std::recursive_mutex& GetLock() const { return *m_lock; }
  void SetLock(const CSettingsLockPtr& lock) { m_lock = lock ? lock : std::make_shared<std::recursive_mutex>(); }

 private:
  CSettingsLockPtr m_lock;
  GroupMap m_groups;
};

typedef CRefCountPtr<CSynchroGroupsContainer> CSynchroGroupsContainerPtr;

// The last five partnerships chosen, most recent first.
class CMRUSynchroGroupsList : public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr size_t kMaxEntries = 5;

  explicit CMRUSynchroGroupsList(CSettingsLockPtr lock = CSettingsLockPtr());

  void Add(const CSynchroGroupPtr& group);
  size_t GetCount() const;
  // A snapshot, most recent first.
  std::vector<CSynchroGroupPtr> GetGroups() const;

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

  std::recursive_mutex& GetLock() const { return *m_lock; }
  void SetLock(const CSettingsLockPtr& lock) { m_lock = lock ? lock : std::make_shared<std::recursive_mutex>(); }

 private:
  CSettingsLockPtr m_lock;
  std::deque<CSynchroGroupPtr> m_groups;
};

typedef CRefCountPtr<CMRUSynchroGroupsList> CMRUSynchroGroupsListPtr;
