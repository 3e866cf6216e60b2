// The sync driver: one synchronisation of the hosted calendar (left) with
// the Outlook calendar (right), and the progress monitor that shows it in
// the tray program.
#include "KvSyncer.h"

#include "Environment.h"
#include "KelvoConnection.h"
#include "Logger.h"
#include "StringUtils.h"
#include "winsys.h"

#include <cmath>

namespace calendar_tidelink_addin {

// Runs one calendar synchronisation from settings to logoff and reports its progress to the tray
// program. Sync merges the account record with its overrides, creates both calendars, logs on to
// Outlook and derives the pairing file's name from the resulting entry id. It then loads both
// sides, makes a trial run that only counts changes, asks about large deletions and makes the real
// run. The backends come from a replaceable process-wide pointer, and cancellation is polled from
// the stop event.
const char16_t kDefaultMailDomain[] = u"kelvane.test";

namespace {

// Null means the built-in backends. The pointer is not owned, so a replacement must stay alive
// until it is replaced in turn.
SyncBackends* gBackends = nullptr;

SyncBackends* Backends() { return gBackends ? gBackends : GetDefaultSyncBackends(); }

std::u16string Setting(const char16_t* key, const std::u16string& defaultValue) {
  std::u16string value;
  Exports::GetSetting(key, value, defaultValue);
  return value;
}

// Replaces the first "%s" or "%d" (whichever comes first) with text.
void FormatNext(std::u16string& format, const std::u16string& text) {
  // npos is the largest size_t, so min picks the placeholder that exists, or the earlier of two.
  // With "12", "%d of %s" becomes "12 of %s"; a text without placeholders stays unchanged.
  size_t s = format.find(u"%s"), d = format.find(u"%d");
  size_t at = std::min(s, d);
  if (at != std::u16string::npos) format.replace(at, 2, text);
}

}  // namespace

// Passing the returned pointer back restores the earlier state, even when it is null.
SyncBackends* SetSyncBackends(SyncBackends* backends) {
  SyncBackends* previous = gBackends;
  gBackends = backends;
  return previous;
}

// ---------------------------------------------------------------- ProgressImpl

void ProgressImpl::BeginTask(const std::u16string& name, int) { taskName_ = name; }

// The zero timeout makes this a poll that never blocks.
bool ProgressImpl::IsCanceled() {
  // A failed wait counts as cancelled: better stop than run unwatched.
  return WaitForSingleObject(GetStopSyncEvent(), 0) != WAIT_TIMEOUT;
}

void ProgressImpl::SetTaskName(const std::u16string& name) {
  SetTaskbarStatus(name);
  LogMessage(Logger::PROGRESS, name);
  taskName_ = name;
}

// The percentage is cut, not rounded: 42.9 shows as 42%. An empty name leaves out the item line.
void ProgressImpl::SubTask(const std::u16string& name) {
  std::u16string text = u"Progress: " + IntToString(static_cast<int>(std::trunc(worked_))) + u"%" +
                        u"\nAction: " + taskName_;
  if (!name.empty()) text += u"\nItem " + name;
  SetTaskbarStatus(text);
  LogMessage(Logger::PROGRESS, text);
}

// ---------------------------------------------------------------- driver

namespace KvSyncer {

int ChooseSyncMode(int userSyncMode, const std::u16string& syncModeSetting) {
  int mode = CalendarSynchronizer::kBothWays;
  if (userSyncMode == 2) mode = CalendarSynchronizer::kLeftMaster;
  if (userSyncMode == 3) mode = CalendarSynchronizer::kRightMaster;
  // A non-empty setting overrides the record completely. With record mode 3, "KELVO" gives
  // kLeftMaster, and any unknown or differently cased text gives kBothWays rather than the
  // record's choice.
  if (!syncModeSetting.empty()) {
    if (syncModeSetting == u"KELVO")
      mode = CalendarSynchronizer::kLeftMaster;
    else if (syncModeSetting == u"OUTLOOK")
      mode = CalendarSynchronizer::kRightMaster;
    else
      mode = CalendarSynchronizer::kBothWays;
  }
  return mode;
}

std::u16string CompleteEmail(const std::u16string& email) {
  if (email.find(u'@') != std::u16string::npos) return email;
  return email + u"@" + kDefaultMailDomain;
}

// All three parts enter the hash, so another account, calendar or Outlook folder gets a pairing
// file of its own.
std::string PairingFileName(const std::u16string& email, const std::u16string& calendarId,
                            const std::u16string& entryId) {
  // The thread's code page is UTF-8 here.
  return Md5HexOfText(email + u":" + calendarId + u":" + entryId);
}

std::u16string FormatMassDeleteText(int count, const std::u16string& from, const std::u16string& to) {
  std::u16string text = LoadResString(IDS_MASS_DELETE);
  // Each call uses up the next placeholder, so the order here must follow the order in the
  // resource text: count, from, count, to.
  FormatNext(text, IntToString(count));
  FormatNext(text, from);
  FormatNext(text, IntToString(count));
  FormatNext(text, to);
  return text;
}

bool ConfirmMassDelete(const int counts[6]) {
  const std::string caption = ToUtf8(LoadResString(IDS_WARNING_CAPTION));
  const std::u16string outlookName = LoadResString(IDS_OUTLOOK_CALENDAR);
  const std::u16string hostedName = LoadResString(IDS_HOSTED_CALENDAR);
  bool answer = true;
  // Exactly 10 deletions pass without a question; 11 ask. The left side is the hosted calendar, so
  // its name goes last here and first in the question for the right side.
  if (counts[CalendarSynchronizer::kLeftDeletes] > 10) {
    std::u16string text = FormatMassDeleteText(counts[CalendarSynchronizer::kLeftDeletes], outlookName, hostedName);
    if (MessageBoxA(nullptr, ToUtf8(text).c_str(), caption.c_str(), MB_YESNO | MB_DEFBUTTON2) != IDYES) answer = false;
  }
  // A No to the first question already rules out the real run, so the second is not asked.
  if (answer && counts[CalendarSynchronizer::kRightDeletes] > 10) {
    std::u16string text = FormatMassDeleteText(counts[CalendarSynchronizer::kRightDeletes], hostedName, outlookName);
    if (MessageBoxA(nullptr, ToUtf8(text).c_str(), caption.c_str(), MB_YESNO | MB_DEFBUTTON2) != IDYES) answer = false;
  }
  return answer;
}

namespace {

std::unique_ptr<Calendar> GetKelvo(SyncBackends& backends, const std::u16string& calendarId,
                                   const std::u16string& email, const std::u16string& password) {
  Logger::Block block(u"GetKelvo");
  std::u16string calendarServer = Setting(u"KELVO_SERVER", kKelvoDefaultServer);
  std::u16string accountServer = Setting(u"VESSA_SERVER", kKelvoDefaultServer);
  LogMessage(Logger::INFO, u"kelvo_server = " + calendarServer);
  LogMessage(Logger::INFO, u"vessa_server = " + accountServer);
  LogMessage(Logger::INFO, u"user = " + email);
  LogMessage(Logger::INFO, u"user agent = " + GetUserAgentText());
  return backends.CreateKelvo(GetInternetRoot(), calendarId, email, password, calendarServer, accountServer,
                              GetUserAgentText());
}

}  // namespace

void Sync(IDispatch* application, bool manual) {
  if (Logger* logger = GetLogger()) logger->LoadLevel();
  Logger::Block block(u"KvSyncer::Sync");

  SyncBackends* backends = Backends();
  if (!backends) {
    LogMessage(Logger::SEVERE, "KvSyncer::Sync FAILED: no calendar backends");
    return;
  }

  UserInfo user;
  Exports::LoadUserInfo(user);
  // The stored record serves as the default, so a setting of the same name takes precedence over
  // it.
  user.email = Setting(u"EMAIL", user.email);
  user.password = Setting(u"PASSWORD", user.password);
  const std::u16string syncMode = Setting(u"SYNC_MODE", u"");
  const std::u16string calendarId = Setting(u"KELVO_ID", u"default");
  const std::u16string profile = Setting(u"PROFILE", u"");

  if (user.email.empty()) {
    LogMessage(Logger::SEVERE, "Empty email address");
    std::u16string text = LoadResString(IDS_ACCOUNT_MISMATCH);
    FormatNext(text, user.email);
    MessageBoxA(nullptr, ToUtf8(text).c_str(), ToUtf8(LoadResString(IDS_ERROR_CAPTION)).c_str(),
                MB_OK | MB_TASKMODAL);
    // The run goes on: the service answers the login attempt, and its
    // answer reaches the tray program as usual.
  }
  user.email = CompleteEmail(user.email);

  const int mode = ChooseSyncMode(user.sync_mode, syncMode);

  ProgressImpl progress;
  progress.SetTaskName(LoadResString(IDS_LOGGING_IN));

  std::unique_ptr<Calendar> kelvo = GetKelvo(*backends, calendarId, user.email, user.password);
  if (!kelvo) {
    LogMessage(Logger::SEVERE, "Unable to login into Kelvo.");
    return;
  }

  std::unique_ptr<Calendar> outlook = backends->CreateOutlook(application, user);
  if (!outlook) {
    LogMessage(Logger::SEVERE, "Unable to logon into Outlook.");
    ReportError(ERROR_CODE_OUTLOOK_LOGON);
    return;
  }
  std::u16string entryId;
  // Logon also delivers the entry id that the pairing name needs, so it has to precede the hash. A
  // failed logon returns without a Logoff.
  if (backends->Logon(*outlook, profile, entryId) != 0) {
    LogMessage(Logger::SEVERE, "Unable to logon into Outlook.");
    ReportError(ERROR_CODE_OUTLOOK_LOGON);
    return;
  }

  const std::string name = PairingFileName(user.email, calendarId, entryId);
  LogMessage(Logger::INFO, "Sync data file to use: " + name);

  progress.BeginTask(u"Synchronizing Calendars", 100);
  // The two shares add up to the 100 of BeginTask: loading takes 30, the real run 70.
  SubProgressMonitor loadMonitor(&progress, 30);
  SubProgressMonitor syncMonitor(&progress, 70);

  const std::string path = ToUtf8(GetDataFilesDir()) + name;
  // Declared after both calendars, so it is destroyed before the objects it works on.
  CalendarSynchronizer synchronizer(*kelvo, *outlook, mode, path);

  // Preset with the general load error, so there is a text to post if loading fails without a more
  // specific one.
  std::u16string message = FormatErrorMessage(ERROR_CODE_LOAD_CALENDARS);
  const bool ok = synchronizer.LoadCalendars(&loadMonitor, message);
  if (ok) {
    if (!progress.IsCanceled()) {
      int counts[6] = {0, 0, 0, 0, 0, 0};
      // The trial run reports to the null monitor so that it does not use up the real run's share
      // of the progress.
      synchronizer.SyncCalendars(true, GetNullProgressMonitor(), counts);
      if (ConfirmMassDelete(counts)) {
        synchronizer.SyncCalendars(false, &syncMonitor, counts);
        // Events left unsynchronised are never a silent success.
        const std::u16string skipped = synchronizer.SkippedMessage();
        if (!skipped.empty()) {
          LogMessage(Logger::SEVERE, skipped);
          PostTrayMessage(skipped);
        }
      }
    }
  } else if (!progress.IsCanceled()) {
    // A missing Internet connection is reported only for a manual run, so automatic runs do not
    // repeat it while offline. Other load errors are posted either way, and a cancelled run posts
    // none.
    if (manual || message != LoadResString(IDS_CONNECT_TO_INTERNET)) PostTrayMessage(message);
  }

  progress.Done();
  // Reached after a finished, declined, cancelled or failed load or run alike, as those branches
  // do not return early.
  backends->Logoff(*outlook);
}

}  // namespace KvSyncer
}  // namespace calendar_tidelink_addin
