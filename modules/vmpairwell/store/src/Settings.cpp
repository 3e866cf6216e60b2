#include "Settings.h"

#include "StoreArchive.h"
#include "StoreLog.h"
#include "StoreText.h"
#include "VmHelpers.h"
#include "winsys.h"

namespace {
typedef std::lock_guard<std::recursive_mutex> Guard;
}

// ---------------------------------------------------------------- settings

CSettings::CSettings() : CSettings(GetDefaultFilePath()) {}

CSettings::CSettings(const std::string& filePath)
    : m_lock(std::make_shared<std::recursive_mutex>()),
      m_filePath(filePath),
      m_groups(new CSynchroGroupsContainer(m_lock)),
      m_recentGroups(new CMRUSynchroGroupsList(m_lock)) {}

std::string CSettings::GetDefaultFilePath() {
  return VmFsPath::GetAppDataFolder("Velmora").Combine("Pairwell").Combine("Settings.dat");
}

void CSettings::Load() {
  Guard g(*m_lock);
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  if (ar->ReadFile(m_filePath)) Deserialize(*ar);
}

bool CSettings::Save() {
  try {
    Guard g(*m_lock);
    CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
    Serialize(*ar);
    if (ar->WriteFile(m_filePath)) return true;
    StoreLog::LogError("CSettings::Save", FormatStr("Failed to save settings to '%s'", m_filePath.c_str()));
  } catch (const std::exception& e) {
    StoreLog::LogError("CSettings::Save", e.what());
  }
  return false;
}

void CSettings::Serialize(VmMemoryArchive& ar) const {
  Guard g(*m_lock);
  ar.WriteInt(1);
  ar.WriteInt(m_port);
  ar.WriteStringA(m_activeGroupName);
  ar.WriteBool(m_autoSync);
  ar.WriteBool(m_showNotificationWindow);
  ar.WriteBool(m_minimizeToTray);
  ar.WriteInt64(m_lastSyncTime);
  m_groups->Serialize(ar);
  m_recentGroups->Serialize(ar);
  // After the recent list, where older readers stop: the choices of pairs
  // the partner has not agreed to yet, by partnership id. Without one the
  // file is the same as before.
  std::vector<CSynchroGroupPtr> pending;
  for (const CSynchroGroupPtr& group : m_groups->GetGroups())
    if (group && group->GetChoiceTime() != 0) pending.push_back(group);
  if (pending.empty()) return;
  ar.WriteInt(1);
  ar.WriteInt(static_cast<int32_t>(pending.size()));
  for (const CSynchroGroupPtr& group : pending) {
    ar.WriteStringA(group->GetId());
    ar.WriteInt64(group->GetChoiceTime());
  }
}

void CSettings::Deserialize(VmMemoryArchive& ar) {
  Guard g(*m_lock);
  ar.SkipItem();
  ar.ReadInt(m_port);
  if (!IsValidPort(m_port)) {
    StoreLog::LogError("CSettings::Deserialize",
                       FormatStr("The listening port %d in '%s' is not a port (1-65535); port %d is used instead.",
                                 m_port, m_filePath.c_str(), kDefaultPort));
    m_port = kDefaultPort;
  }
  ar.ReadStringA(m_activeGroupName);
  ar.ReadBool(m_autoSync);
  ar.ReadBool(m_showNotificationWindow);
  ar.ReadBool(m_minimizeToTray);
  m_lastSyncTime = 0;
  ar.ReadInt64(m_lastSyncTime);
  m_groups->Deserialize(ar);
  m_recentGroups->Deserialize(ar);
  // Files written before the pending choices were kept end here.
  if (!StoreArchive::HasRoom(ar, 2 * StoreArchive::kIntItem)) return;
  ar.SkipItem();
  int32_t count = StoreArchive::ReadCount(ar, StoreArchive::kStringItem + StoreArchive::kInt64Item);
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, StoreArchive::kStringItem + StoreArchive::kInt64Item);
       ++i) {
    std::string id;
    int64_t t = 0;
    ar.ReadStringA(id);
    ar.ReadInt64(t);
    for (const CSynchroGroupPtr& group : m_groups->GetGroups())
      if (group && StoreText::EqualNoCase(group->GetId(), id)) group->SetChoiceTime(t);
    for (const CSynchroGroupPtr& group : m_recentGroups->GetGroups())
      if (group && StoreText::EqualNoCase(group->GetId(), id)) group->SetChoiceTime(t);
  }
}

void CSettings::SetActiveSynchroGroup(const CSynchroGroupPtr& group) {
  if (!group) return;
  Guard g(*m_lock);
  m_recentGroups->Add(group);
  m_groups->Put(group);
  m_activeGroupName = group->GetName();
}

bool CSettings::ApplyEditedGroup(const CSynchroGroupPtr& group, int64_t now) {
  if (!group) return false;
  Guard g(*m_lock);
  group->SetChoiceTime(now > 0 ? now : 1);
  SetActiveSynchroGroup(group);
  return Save();
}

CSynchroGroupPtr CSettings::GetActiveSynchroGroup() {
  Guard g(*m_lock);
  m_activeGroupName = StoreText::Trim(m_activeGroupName);
  if (m_activeGroupName.empty()) return CSynchroGroupPtr();
  return m_groups->Find(m_activeGroupName);
}

std::string CSettings::GetFilePath() const { Guard g(*m_lock); return m_filePath; }
int32_t CSettings::GetListeningPort() const { Guard g(*m_lock); return m_port; }
void CSettings::SetListeningPort(int32_t port) { Guard g(*m_lock); m_port = port; }
std::string CSettings::GetActiveGroupName() const { Guard g(*m_lock); return m_activeGroupName; }
void CSettings::SetActiveGroupName(const std::string& name) { Guard g(*m_lock); m_activeGroupName = name; }
bool CSettings::GetAutoSync() const { Guard g(*m_lock); return m_autoSync; }
void CSettings::SetAutoSync(bool on) { Guard g(*m_lock); m_autoSync = on; }
bool CSettings::GetShowNotificationWindow() const { Guard g(*m_lock); return m_showNotificationWindow; }
void CSettings::SetShowNotificationWindow(bool on) { Guard g(*m_lock); m_showNotificationWindow = on; }
bool CSettings::GetMinimizeToTray() const { Guard g(*m_lock); return m_minimizeToTray; }
void CSettings::SetMinimizeToTray(bool on) { Guard g(*m_lock); m_minimizeToTray = on; }
int64_t CSettings::GetLastSyncTime() const { Guard g(*m_lock); return m_lastSyncTime; }
void CSettings::SetLastSyncTime(int64_t t) { Guard g(*m_lock); m_lastSyncTime = t; }
CSynchroGroupsContainerPtr CSettings::GetSynchroGroups() const { Guard g(*m_lock); return m_groups; }
CMRUSynchroGroupsListPtr CSettings::GetMRUSynchroGroupsList() const { Guard g(*m_lock); return m_recentGroups; }

void CSettings::SetSynchroGroups(const CSynchroGroupsContainerPtr& groups) {
  Guard g(*m_lock);
  m_groups = groups ? groups : CSynchroGroupsContainerPtr(new CSynchroGroupsContainer());
  m_groups->SetLock(m_lock);
}

// ---------------------------------------------------------------- registry

const char CRegOptionsManager::kKeyPath[] = "Software\\Velmora\\Pairwell";
const char CRegOptionsManager::kAlreadyConfigured[] = "AlreadyConfigured";
const char CRegOptionsManager::kAutoSyncSleepTime[] = "AutoSyncSleepTime";
const char CRegOptionsManager::kMaxFrameSize[] = "MaxFrameSize";
const char CRegOptionsManager::kSpillFolderLimitMB[] = "SpillFolderLimitMB";

DWORD CRegOptionsManager::GetOption(const std::string& valueName) const {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kKeyPath, 0, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, &key) !=
      ERROR_SUCCESS)
    return 0;
  DWORD value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  LONG rc = RegQueryValueExA(key, valueName.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return 0;
  return value;
}

void CRegOptionsManager::SetAlreadyConfigured(DWORD value) const {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key, kAlreadyConfigured, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}
