// The worker thread of one add-in connection and the sync driver it runs:
// account data and overrides, the direction, the two calendars, the pairing
// file's name, a trial run, the mass-deletion question and the real run.
#pragma once

#include "Calendar.h"
#include "CalendarSynchronizer.h"
#include "Exports.h"
#include "ProgressMonitor.h"
#include "oaidl.h"
#include "wininet.h"

#include <memory>
#include <string>

namespace calendar_tidelink_addin {

// The tray-facing progress monitor of a run: texts go to the status block,
// cancellation comes from the tray program's stop event.
class ProgressImpl : public IProgressMonitor {
 public:
  ~ProgressImpl() override = default;
  void BeginTask(const std::u16string& name, int total) override;
  void Done() override {}
  void InternalWorked(double amount) override { worked_ += amount; }
  bool IsCanceled() override;
  void SetCanceled(bool) override {}
  void SetTaskName(const std::u16string& name) override;
  void SubTask(const std::u16string& name) override;
  void Worked(int ticks) override { InternalWorked(static_cast<double>(ticks)); }

  double worked() const { return worked_; }
  const std::u16string& taskName() const { return taskName_; }

 private:
  double worked_ = 0.0;
  std::u16string taskName_;
};

// What the driver needs of the two backends. The add-in's own backends are
// the default; tests hand in calendars of their own.
class SyncBackends {
 public:
  virtual ~SyncBackends() = default;
  // No request is made here: the connection logs in at its first request.
  virtual std::unique_ptr<Calendar> CreateKelvo(HINTERNET session, const std::u16string& calendarId,
                                                const std::u16string& email, const std::u16string& password,
                                                const std::u16string& calendarServer,
                                                const std::u16string& accountServer,
                                                const std::u16string& userAgent) = 0;
  virtual std::unique_ptr<Calendar> CreateOutlook(IDispatch* application, const UserInfo& user) = 0;
  // 0 when logged on; entryId receives the default calendar folder's EntryID.
  virtual HRESULT Logon(Calendar& outlook, const std::u16string& profile, std::u16string& entryId) = 0;
  virtual void Logoff(Calendar& outlook) = 0;
};

// The backends built into the library; null when the library was built
// without them.
SyncBackends* GetDefaultSyncBackends();
// Replaces the backends the driver uses (null: the default); returns the previous.
SyncBackends* SetSyncBackends(SyncBackends* backends);

// The mail domain that completes an address given without one.
extern const char16_t kDefaultMailDomain[];

namespace KvSyncer {

// One synchronisation; manual when the tray program's manual event started it.
void Sync(IDispatch* application, bool manual);

// The synchroniser's mode from the record's sync mode and the "SYNC_MODE" override.
int ChooseSyncMode(int userSyncMode, const std::u16string& syncModeSetting);
// The address with the default mail domain when it has no at sign.
std::u16string CompleteEmail(const std::u16string& email);
// 32 upper-case hex digits of the MD5 of "email:calendarId:entryId".
std::string PairingFileName(const std::u16string& email, const std::u16string& calendarId,
                            const std::u16string& entryId);
// Asks before more than 10 deletions on either side; false: no real run.
bool ConfirmMassDelete(const int counts[6]);
// String 141 with its numbers and calendar names.
std::u16string FormatMassDeleteText(int count, const std::u16string& from, const std::u16string& to);

}  // namespace KvSyncer

// The thread a connection starts; the parameter is the global interface
// table's cookie of the Application object. Always ends with 0.
DWORD SyncThreadProc(LPVOID cookie);

// Reads the Application's Name and Version and the account's sync mode into
// the process-wide user-agent text.
HRESULT InitUserAgent(IDispatch* application);
std::u16string GetUserAgentText();
// The process-wide Internet session of the running synchronisation.
HINTERNET GetInternetRoot();

}  // namespace calendar_tidelink_addin
