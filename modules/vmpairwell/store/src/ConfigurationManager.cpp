/*
 * Stores and reads the folder choice of the active synchro group, and reconciles it with trees
 * received from the partner. A non-zero choice time marks a local choice that is still pending:
 * KeepLocalChoice lays it over received trees until one matches, and ChoiceAgreed ends it once
 * that same time is confirmed. The group is reached only under the settings' recursive lock.
 */
#include "ConfigurationManager.h"

#include <mutex>

#include "FolderAssocChoice.h"
#include "StoreLog.h"

void CConfigurationManager::NotifyConfigurationChanged() {
  if (m_changed) m_changed();
}

void CConfigurationManager::SetFolderAssocTrees(const CFolderAssocDescTreePtr& tree) {
  if (!m_settings) return;
  {
    std::lock_guard<std::recursive_mutex> guard(m_settings->GetLock());
    CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
    // Leaving here or below skips the notification too, so listeners hear only of a tree that was
    // put in place.
    if (!group) return;
    if (!group->GetFolderAssocTrees()->SetActive(tree)) {
      StoreLog::LogError("CConfigurationManager::SetFolderAssocTrees",
                         "The active partnership has no active view; the tree is not stored");
      return;
    }
    m_settings->Save();
  }
  // The change is told outside the settings lock: the engine host saves and
  // rebuilds on this thread and must not wait for a lock that another thread holds.
  NotifyConfigurationChanged();
}

std::string CConfigurationManager::GetActiveGroupName() {
  if (!m_settings) return std::string();
  std::lock_guard<std::recursive_mutex> guard(m_settings->GetLock());
  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  return group ? group->GetId() : std::string();
}

// Hands back the received tree itself when no choice is pending or both agree; otherwise the
// result is a new tree and the received one stays unchanged.
CFolderAssocDescTreePtr CConfigurationManager::KeepLocalChoice(const CFolderAssocDescTreePtr& received) {
  if (!m_settings || !received) return received;
  std::lock_guard<std::recursive_mutex> guard(m_settings->GetLock());
  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  if (!group || group->GetChoiceTime() == 0) return received;
  CFolderAssocDescTreePtr choice = group->GetFolderAssocTrees()->GetActive();
  if (!choice) return received;
  if (FolderAssocChoice::SameChoice(*received, *choice)) {
    // The partner holds the choice now.
    group->SetChoiceTime(0);
    m_settings->Save();
    return received;
  }
  return FolderAssocChoice::LayOver(received, choice);
}

void CConfigurationManager::ChoiceAgreed(int64_t choiceTime) {
  if (!m_settings || choiceTime == 0) return;
  std::lock_guard<std::recursive_mutex> guard(m_settings->GetLock());
  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  // The time works as a version: if a choice made at 100 was replaced by one at 200, agreement on
  // 100 leaves 200 pending.
  if (!group || group->GetChoiceTime() != choiceTime) return;
  group->SetChoiceTime(0);
  m_settings->Save();
}

int64_t CConfigurationManager::GetChoiceTime() {
  if (!m_settings) return 0;
  std::lock_guard<std::recursive_mutex> guard(m_settings->GetLock());
  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  return group ? group->GetChoiceTime() : 0;
}
