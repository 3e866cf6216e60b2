// The program's persistent settings ("Settings.dat" in the data folder) and
// its two registry options.
//
// The settings, their partnership container and their recent list are used
// from the user-interface thread, the synchroniser thread and the partner's
// reading threads; all three share one re-entrant lock. A caller that needs
// several steps to see one state (read the active group, then change it)
// holds GetLock() across them.
#pragma once

#include <mutex>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "SynchroGroup.h"
#include "VmFsPathT.h"
#include "VmMemoryArchive.h"

class CSettings : public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr int32_t kDefaultPort = 5998;
  // A TCP port the program can listen on and connect to.
  static bool IsValidPort(int64_t port) { return port >= 1 && port <= 65535; }

  // The settings file in the per-user data folder.
  CSettings();
  // The settings file at the given path (tests, tools).
  explicit CSettings(const std::string& filePath);

  // The default path: application data, "Velmora", "Pairwell", "Settings.dat".
  static std::string GetDefaultFilePath();

  // How the last Load went.
  enum class ELoadResult {
    NotLoaded,   // Load has not run
    Loaded,      // the file was read whole
    FirstStart,  // no file, or an empty one: the defaults
    Damaged,     // the file could not be read whole; it was kept aside
    Unreadable,  // the file is there but could not be read, nor kept aside
  };
  struct SLoadOutcome {
    ELoadResult result = ELoadResult::NotLoaded;
    std::string reason;  // what was wrong with the file (Damaged, Unreadable)
    std::string keptAs;  // where the damaged file was kept (Damaged)
  };

  // A missing or empty file leaves the defaults (the first start). A file
  // that cannot be read whole (cut short, bytes changed) is kept beside it
  // as "Settings.dat.damaged-YYYYMMDD-HHMMSS" and logged with what to do;
  // no partnership is taken from it, and of a file without a check (an
  // earlier version's) the plain items that could be read (port, options)
  // are used. A file that can neither be
  // read nor kept aside is never overwritten: Save refuses until a Load
  // has read or kept it.
  void Load();
  SLoadOutcome GetLoadOutcome() const;
  // What the user should read about the last Load, in their words with the
  // next step; empty when there is nothing to tell (Loaded, FirstStart).
  std::string DescribeLoadOutcome() const;
  // Replaces the file atomically; a failure is logged and gives false, and
  // the settings in memory stay as they are. The file ends with a check of
  // its bytes that Load verifies (readers that do not know it stop before).
  bool Save();

  void Serialize(VmMemoryArchive& ar) const;
  void Deserialize(VmMemoryArchive& ar);

  // Puts the group first in the recent list, stores it in the container
  // and makes it the active one. Does not save.
  void SetActiveSynchroGroup(const CSynchroGroupPtr& group);
  // A finished edit of the partnership by the user: the group becomes the
  // active one holding a choice of pairs the partner has yet to agree to
  // (made at the given time), and the file is saved.
  bool ApplyEditedGroup(const CSynchroGroupPtr& group, int64_t now);
  // The group named by the active name (trimmed in place first); null when
  // the name is empty or names no group.
  CSynchroGroupPtr GetActiveSynchroGroup();

  std::string GetFilePath() const;
  int32_t GetListeningPort() const;
  void SetListeningPort(int32_t port);
  std::string GetActiveGroupName() const;
  void SetActiveGroupName(const std::string& name);
  bool GetAutoSync() const;
  void SetAutoSync(bool on);
  bool GetShowNotificationWindow() const;
  void SetShowNotificationWindow(bool on);
  bool GetMinimizeToTray() const;
  void SetMinimizeToTray(bool on);
  int64_t GetLastSyncTime() const;
  void SetLastSyncTime(int64_t t);
  CSynchroGroupsContainerPtr GetSynchroGroups() const;
  void SetSynchroGroups(const CSynchroGroupsContainerPtr& groups);
  CMRUSynchroGroupsListPtr GetMRUSynchroGroupsList() const;

  std::recursive_mutex& GetLock() const { return *m_lock; }

 private:
  // Deserialize; true when every item was there and nothing came after.
  bool ReadItems(VmMemoryArchive& ar);

  CSettingsLockPtr m_lock;
  std::string m_filePath;
  int32_t m_port = kDefaultPort;
  std::string m_activeGroupName;
  CSynchroGroupsContainerPtr m_groups;
  bool m_autoSync = false;
  bool m_showNotificationWindow = false;
  bool m_minimizeToTray = true;
  CMRUSynchroGroupsListPtr m_recentGroups;
  int64_t m_lastSyncTime = 0;
  SLoadOutcome m_loadOutcome;
};

typedef CRefCountPtr<CSettings> CSettingsPtr;

// DWORD values under HKEY_CURRENT_USER\Software\Velmora\Pairwell.
class CRegOptionsManager {
 public:
  static const char kKeyPath[];
  static const char kAlreadyConfigured[];
  static const char kAutoSyncSleepTime[];
  static const char kMaxFrameSize[];
  static const char kSpillFolderLimitMB[];

  virtual ~CRegOptionsManager() = default;
  // 0 when the key or value is missing or the value is not a DWORD.
  DWORD GetOption(const std::string& valueName) const;
  // Creates the key when needed; a failure is skipped.
  void SetAlreadyConfigured(DWORD value) const;
};
