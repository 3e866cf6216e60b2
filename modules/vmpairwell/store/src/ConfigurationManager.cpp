#include "ConfigurationManager.h"

#include <mutex>

#include "StoreLog.h"

void CConfigurationManager::NotifyConfigurationChanged() {
  if (m_changed) m_changed();
}

void CConfigurationManager::SetFolderAssocTrees(const CFolderAssocDescTreePtr& tree) {
  if (!m_settings) return;
  {
    std::lock_guard<std::recursive_mutex> guard(m_settings->GetLock());
    CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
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
