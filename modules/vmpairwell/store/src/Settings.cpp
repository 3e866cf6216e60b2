/*
 * Holds the program's options and partnerships in memory behind one recursive mutex, stores them
 * as a single archive file, and reads and writes a few values in the registry. Load sorts the file
 * into first start, loaded, damaged or unreadable, and has ReadItems fill the members from its
 * bytes. That outcome governs Save, which refuses to write after an unreadable file. Serialize and
 * ReadItems must keep the same item order, and Save appends a checksum that Load verifies before
 * reading the items. The group containers share the settings' mutex, so their methods can be
 * called with the lock held.
 */
#include "Settings.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "StoreArchive.h"
#include "StoreLog.h"
#include "StoreText.h"
#include "VmHelpers.h"
#include "winsys.h"

namespace {
// The mutex has to be recursive because locked methods nest: ApplyEditedGroup calls
// SetActiveSynchroGroup and Save, and these enter the containers, which lock the same mutex again.
typedef std::lock_guard<std::recursive_mutex> Guard;
}

// ---------------------------------------------------------------- settings

CSettings::CSettings() : CSettings(GetDefaultFilePath()) {}

// Nothing is read here; the file is touched only by Load. Members are initialised in the order of
// their declaration, so m_lock must be declared before the two containers that are given it.
CSettings::CSettings(const std::string& filePath)
    : m_lock(std::make_shared<std::recursive_mutex>()),
      m_filePath(filePath),
      m_groups(new CSynchroGroupsContainer(m_lock)),
      m_recentGroups(new CMRUSynchroGroupsList(m_lock)) {}

std::string CSettings::GetDefaultFilePath() {
  return VmFsPath::GetAppDataFolder("Velmora").Combine("Pairwell").Combine("Settings.dat");
}

namespace {

// The check at the end of the file: int item "PWCK", int item CRC-32 of
// every byte before it.
constexpr int32_t kCheckMagic = 0x4B435750;
// An int item is a four-byte length, 4, followed by its four-byte value, so the two items take 2 *
// (4 + 4) = 16 bytes.
constexpr DWORD kCheckSize = 16;

// The inner call, with no buffer, yields zlib's starting value, and the outer one runs it over the
// data.
uint32_t Crc(const BYTE* data, DWORD size) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, size));
}

// Copied rather than read through a cast pointer, because the trailer can begin at an address not
// aligned for an int.
int32_t IntAt(const BYTE* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Tests only the shape of the trailer: length 4 at offset 0, the magic at 4 and length 4 at 8. The
// checksum at offset 12 is left for Load to compare.
bool HasCheck(const BYTE* data, DWORD size) {
  if (size < kCheckSize) return false;
  const BYTE* t = data + size - kCheckSize;
  return IntAt(t) == 4 && IntAt(t + 4) == kCheckMagic && IntAt(t + 8) == 4;
}

// "Settings.dat.damaged-20261217-184512" beside the file; a later one of
// the same second gets a number.
std::string DamagedName(const std::string& path) {
  const std::time_t t = std::chrono::system_clock::to_time_t(Platform::Now());
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
  std::string name = path + ".damaged-" + stamp;
  struct stat st;
  // lstat does not follow links, so a dangling link also counts as a name in use. The first free
  // name is taken: no suffix, then "-2", "-3" and so on.
  for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = path + ".damaged-" + stamp + "-" + std::to_string(n);
  return name;
}

}  // namespace

// Save depends on the outcome set here. Damaged means the bad file has been renamed away, so a new
// one may be written; Unreadable means it still stands at its path and must not be replaced.
void CSettings::Load() {
  Guard g(*m_lock);
  // Clears the result of an earlier call, so that a past Unreadable does not go on blocking Save.
  m_loadOutcome = SLoadOutcome();
  const char* const where = "CSettings::Load";
  struct stat st;
  int error = 0;
  if (::stat(m_filePath.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      m_loadOutcome.result = ELoadResult::FirstStart;
      return;
    }
    // Only a missing file is a first start. Another failure, such as a denied permission, may hide
    // a good file that a later Save would overwrite.
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EISDIR;
  } else if (st.st_size == 0) {
    // What a first start that was stopped before its first save leaves.
    m_loadOutcome.result = ELoadResult::FirstStart;
    return;
  }
  CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
  // The fallback to EIO keeps error nonzero when the read fails with errno at 0; otherwise the
  // code below would go on to parse an archive that was not read.
  if (!error && !ar->ReadFile(m_filePath)) error = errno ? errno : EIO;
  if (error) {
    m_loadOutcome.result = ELoadResult::Unreadable;
    m_loadOutcome.reason = std::strerror(error);
    StoreLog::LogError(where, FormatStr("The settings file '%s' could not be read (%s). It is left as it is and "
                                        "nothing is saved over it; the program runs without its partnership "
                                        "until it can be read.",
                                        m_filePath.c_str(), m_loadOutcome.reason.c_str()));
    return;
  }
  std::string damage;
  const BYTE* data = ar->GetData();
  const DWORD size = ar->GetSize();
  if (HasCheck(data, size)) {
    const uint32_t stored = static_cast<uint32_t>(IntAt(data + size - 4));
    if (Crc(data, size - kCheckSize) != stored) {
      damage = "its contents do not match their check: bytes of it were changed";
    } else {
      CRefCountPtr<VmMemoryArchive> body(new VmMemoryArchive());
      // ReadItems demands that the archive end right after its last item. With the 16 bytes of the
      // check left in, it would find them there and reject a good file.
      body->WriteRaw(data, size - kCheckSize);
      body->Rewind();
      if (!ReadItems(*body)) damage = "its items do not match their form";
    }
    // Nothing of a file whose bytes were changed is trusted.
    if (!damage.empty()) {
      // ReadItems may already have replaced these values when a file with a matching checksum
      // turns out to have the wrong form, so they are put back explicitly.
      m_port = kDefaultPort;
      m_autoSync = false;
      m_showNotificationWindow = false;
      m_minimizeToTray = true;
      m_lastSyncTime = 0;
    }
  } else {
    // A file without a check (an earlier version's, or one cut short): its
    // plain items as far as they go, the way the reader always took it.
    ar->Rewind();
    if (!ReadItems(*ar)) damage = "it ends before its last item, or holds bytes after it: it was cut short or changed";
  }
  // A partnership is never taken from a damaged file: a folder pair or a
  // first-synchronisation choice read in part could delete items.
  if (!damage.empty()) {
    m_activeGroupName.clear();
    // The new containers get the same lock as the old ones. Code that still holds a pointer to an
    // old container keeps that object and does not see the replacement.
    m_groups = CSynchroGroupsContainerPtr(new CSynchroGroupsContainer(m_lock));
    m_recentGroups = CMRUSynchroGroupsListPtr(new CMRUSynchroGroupsList(m_lock));
  }
  if (damage.empty()) {
    m_loadOutcome.result = ELoadResult::Loaded;
    return;
  }
  m_loadOutcome.reason = damage;
  const std::string kept = DamagedName(m_filePath);
  // The damaged file must leave its path before a Save can run, since a Save would destroy the
  // only copy. If the rename fails, the outcome becomes Unreadable, which makes Save refuse.
  if (::rename(m_filePath.c_str(), kept.c_str()) != 0) {
    m_loadOutcome.result = ELoadResult::Unreadable;
    m_loadOutcome.reason += FormatStr("; it could not be kept aside (%s)", std::strerror(errno));
    StoreLog::LogError(where, FormatStr("The settings file '%s' is damaged: %s. It is left as it is and nothing is "
                                        "saved over it.",
                                        m_filePath.c_str(), m_loadOutcome.reason.c_str()));
    return;
  }
  m_loadOutcome.result = ELoadResult::Damaged;
  m_loadOutcome.keptAs = kept;
  StoreLog::LogError(where, FormatStr("The settings file '%s' is damaged: %s. It was kept as '%s'. %s", m_filePath.c_str(),
                                      damage.c_str(), kept.c_str(),
                                      "The program starts without a partnership: set up the partnership again with "
                                      "the configuration wizard, or quit it and put a backup of the file in its "
                                      "place."));
}

CSettings::SLoadOutcome CSettings::GetLoadOutcome() const {
  Guard g(*m_lock);
  return m_loadOutcome;
}

// Gives a text for the user only when the file was damaged or unreadable; a first start and a
// normal load give an empty string.
std::string CSettings::DescribeLoadOutcome() const {
  Guard g(*m_lock);
  switch (m_loadOutcome.result) {
    case ELoadResult::Damaged:
      return FormatStr("The settings could not be read: %s. The damaged file was kept as \"%s\". Set up the "
                       "partnership again with the configuration wizard and check the options, or quit the program "
                       "and put a backup of \"%s\" in its place.",
                       m_loadOutcome.reason.c_str(), m_loadOutcome.keptAs.c_str(), m_filePath.c_str());
    case ELoadResult::Unreadable:
      return FormatStr("The settings file \"%s\" could not be read (%s). It was left as it is and nothing is saved "
                       "over it. Make it readable (its permissions, the disk), then start the program again.",
                       m_filePath.c_str(), m_loadOutcome.reason.c_str());
    default:
      return std::string();
  }
}

// Returns false, after logging, when saving is refused, the write fails or a standard exception is
// thrown; such exceptions do not reach the caller.
bool CSettings::Save() {
  try {
    Guard g(*m_lock);
    if (m_loadOutcome.result == ELoadResult::Unreadable) {
      StoreLog::LogError("CSettings::Save",
                         FormatStr("The settings are not saved: '%s' could not be read and is not overwritten.",
                                   m_filePath.c_str()));
      return false;
    }
    CRefCountPtr<VmMemoryArchive> ar(new VmMemoryArchive());
    Serialize(*ar);
    // Taken before the two check items are added, so it covers exactly the bytes Load hashes:
    // everything but the last 16.
    const uint32_t check = Crc(ar->GetData(), ar->GetSize());
    ar->WriteInt(kCheckMagic);
    ar->WriteInt(static_cast<int32_t>(check));
    if (ar->WriteFile(m_filePath)) return true;
    StoreLog::LogError("CSettings::Save", FormatStr("Failed to save settings to '%s'", m_filePath.c_str()));
  } catch (const std::exception& e) {
    StoreLog::LogError("CSettings::Save", e.what());
  }
  return false;
}

// ReadItems takes the items back in this order, so a change here needs the same change there. The
// leading 1 is skipped on reading, not compared.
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
  // A choice time of 0 means that no choice is pending. The time is kept in this table because
  // CSynchroGroup::Serialize does not write it.
  for (const CSynchroGroupPtr& group : m_groups->GetGroups())
    if (group && group->GetChoiceTime() != 0) pending.push_back(group);
  if (pending.empty()) return;
  // The table's version; ReadItems rejects a file with another number here.
  ar.WriteInt(1);
  ar.WriteInt(static_cast<int32_t>(pending.size()));
  for (const CSynchroGroupPtr& group : pending) {
    ar.WriteStringA(group->GetId());
    ar.WriteInt64(group->GetChoiceTime());
  }
}

void CSettings::Deserialize(VmMemoryArchive& ar) { ReadItems(ar); }

// Returns true only if the archive ends exactly where its items end. Values are stored as they are
// read, so after false the members may hold part of the file, and Load does the clearing up.
bool CSettings::ReadItems(VmMemoryArchive& ar) {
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
  // Reset first, so that the time from before the load cannot pass for one read from this archive.
  m_lastSyncTime = 0;
  ar.ReadInt64(m_lastSyncTime);
  m_groups->Deserialize(ar);
  // The recent list is the last item: a file that holds it and nothing
  // after it is whole.
  const DWORD beforeRecent = ar.GetPosition();
  m_recentGroups->Deserialize(ar);
  // Files written before the pending choices were kept end here.
  if (ar.GetPosition() <= beforeRecent) return false;
  // Too few bytes remain for a version and a count. That is fine if nothing remains, but three
  // stray bytes, for instance, make the result false.
  if (!StoreArchive::HasRoom(ar, 2 * StoreArchive::kIntItem)) return ar.GetPosition() == ar.GetSize();
  // Whatever follows must be the pending table of its one version; a damaged
  // check read as items is not one.
  int32_t version = 0;
  ar.ReadInt(version);
  if (version != 1) return false;
  int32_t count = StoreArchive::ReadCount(ar, StoreArchive::kStringItem + StoreArchive::kInt64Item);
  for (int32_t i = 0; i < count && StoreArchive::HasRoom(ar, StoreArchive::kStringItem + StoreArchive::kInt64Item);
       ++i) {
    std::string id;
    int64_t t = 0;
    ar.ReadStringA(id);
    ar.ReadInt64(t);
    // The container and the recent list each built their own group objects from the archive, so
    // one partnership can exist twice and both copies need the time.
    for (const CSynchroGroupPtr& group : m_groups->GetGroups())
      if (group && StoreText::EqualNoCase(group->GetId(), id)) group->SetChoiceTime(t);
    for (const CSynchroGroupPtr& group : m_recentGroups->GetGroups())
      if (group && StoreText::EqualNoCase(group->GetId(), id)) group->SetChoiceTime(t);
  }
  return ar.GetPosition() == ar.GetSize();
}

// The same object goes into the recent list and the container, so later changes to the group show
// in both. A group already stored under that name is replaced; null changes nothing.
void CSettings::SetActiveSynchroGroup(const CSynchroGroupPtr& group) {
  if (!group) return;
  Guard g(*m_lock);
  m_recentGroups->Add(group);
  m_groups->Put(group);
  m_activeGroupName = group->GetName();
}

// The result is that of Save: after false for a failed write, the edited group is nevertheless
// active in memory.
bool CSettings::ApplyEditedGroup(const CSynchroGroupPtr& group, int64_t now) {
  if (!group) return false;
  Guard g(*m_lock);
  // Since 0 stands for no pending choice, a clock value of 0 or less is stored as 1 to keep the
  // choice marked.
  group->SetChoiceTime(now > 0 ? now : 1);
  SetActiveSynchroGroup(group);
  return Save();
}

// Returns null when the name is blank or no group has it. The trimmed name is written back, which
// is why the method is not const.
CSynchroGroupPtr CSettings::GetActiveSynchroGroup() {
  Guard g(*m_lock);
  m_activeGroupName = StoreText::Trim(m_activeGroupName);
  if (m_activeGroupName.empty()) return CSynchroGroupPtr();
  return m_groups->Find(m_activeGroupName);
}

// These accessors lock for one value at a time, so two calls in a row may straddle a change by
// another thread. The setters change memory only; Save brings the values to disk.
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
// Hands out the live container, not a copy; its methods lock the same mutex as the settings.
CSynchroGroupsContainerPtr CSettings::GetSynchroGroups() const { Guard g(*m_lock); return m_groups; }
CMRUSynchroGroupsListPtr CSettings::GetMRUSynchroGroupsList() const { Guard g(*m_lock); return m_recentGroups; }

// Null installs an empty container, so m_groups can be used without a test. The container is then
// given the settings' lock, because with a mutex of its own it would not exclude the methods here.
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

// Returns 0 for a missing key or value as well as for a stored 0, so callers cannot tell these
// apart.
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
  // On return size holds the length of the stored data, so a value marked REG_DWORD but shorter
  // than four bytes is refused too.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(value)) return 0;
  return value;
}

// Creates the key if it does not exist, unlike GetOption, which only opens it. Failures are not
// reported to the caller.
void CRegOptionsManager::SetAlreadyConfigured(DWORD value) const {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(key, kAlreadyConfigured, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  RegCloseKey(key);
}
