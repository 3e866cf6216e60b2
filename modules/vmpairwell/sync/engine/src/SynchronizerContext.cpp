/*
 * Supplies the shared objects a synchronization run works with and carries its events to the
 * engine's host. The context builds the indicators, store, configuration manager and two bridges,
 * one for progress and one for the user interface. Both bridges hold the same host link, pass it a
 * lambda for each event, and send nothing when the link is null. Beside them, the last serving
 * fault is kept under a mutex, and storage exceptions are sorted into fault kinds by their code.
 */
#include "SynchronizerContext.h"

#include <cerrno>

#include "VmExceptionCommon.h"

#include "CLogFile.h"
#include "Notifs.h"
#include "SyncEngineHost.h"

int64_t SyncNow() {
  int64_t t = 0;
  GetTime64(t);
  return t;
}

// The action number is the index into the table: 0 gives "Preparing to synchronize", 6 gives
// "Synchronization aborted", and -1 or 7 gives an empty string. The upper bound is written by
// hand, so it must change together with the table.
std::string GetProgressActionText(int action) {
  static const char* const kTexts[] = {"Preparing to synchronize", "Comparing folders",   "Removing deleted items",
                                       "Downloading items",        "Uploading items",     "Finished",
                                       "Synchronization aborted"};
  if (action < 0 || action > 6) return std::string();
  return kTexts[action];
}

// A null log is an expected argument, since GetLog returns null when logging is off or the log
// file object cannot be had.
void SyncLogInfo(Error::IVmLogFile* log, const std::string& text) {
  if (log) log->LogInfo(text);
}

void SyncLogError(Error::IVmLogFile* log, const std::string& text) {
  if (log) log->LogError(text);
}

// ---------------------------------------------------------------- serving faults
void CServingFaults::Report(const std::string& peerAddress, const std::string& text, SServingFault::Kind kind) {
  // One lock covers all four fields, so GetLast cannot return the text of one fault with the
  // address of another.
  std::lock_guard<std::mutex> lock(m_lock);
  m_last.kind = kind;
  m_last.time = SyncNow();
  // Clear reads time 0 as "no fault", so a clock value of 0 is stored as 1.
  if (m_last.time == 0) m_last.time = 1;
  m_last.peerAddress = peerAddress;
  m_last.text = text;
}

SServingFault CServingFaults::GetLast() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_last;
}

// Tells whether there was a fault to clear. Test and reset share one lock, so a fault reported
// meanwhile is either counted here or left whole.
bool CServingFaults::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  const bool had = m_last.time != 0;
  m_last = SServingFault();
  return had;
}

SServingFault::Kind ClassifyLocalStorageFailure(const Error::VmException& e) {
  using Kind = SServingFault::Kind;
  const auto* common = dynamic_cast<const Error::VmExceptionCommon*>(&e);
  if (!common) return Kind::Other;
  // The cast lets a code held as a negative int match the hexadecimal labels: -2147024784 becomes
  // 0x80070070. Exceptions of other classes carry no code to test and have already left as Other.
  switch (static_cast<uint32_t>(common->GetCode())) {
    case ENOSPC:
    case 39:           // the disk is full (Windows code)
    case 112:          // not enough space on the disk (Windows code)
    case 0x80030070u:  // the storage medium is full
    case 0x80070070u:  // 112 as an HRESULT
      return Kind::DiskFull;
    case EDQUOT:
      return Kind::QuotaFull;
    case 0x80040116u:  // the message store could not write (MAPI_E_DISK_ERROR)
      return Kind::StoreCannotWrite;
    default:
      return Kind::Other;
  }
}

bool IsLocalStorageFailure(const Error::VmException& e) {
  return ClassifyLocalStorageFailure(e) != SServingFault::Kind::Other;
}

namespace Sync {

// ---------------------------------------------------------------- progress bridge
void CSynchronizerProgress::SetSynchroState(bool running) {
  // The indicator changes first because the host's callback carries no state: a host that reads
  // the indicator from it finds the new value.
  if (m_indicator) m_indicator->Set(running, SyncNow());
  if (m_host) m_host->Call([](CSyncEngineHost& h) { h.OnSynchroStateChanged(); });
}

void CSynchronizerProgress::FolderSwitched(std::string name, std::string entryId) {
  if (m_host) m_host->Call([&](CSyncEngineHost& h) { h.SetProgressFolder(name, entryId); });
}

void CSynchronizerProgress::ActionSwitched(std::string name, int action) {
  if (m_host) m_host->Call([&](CSyncEngineHost& h) { h.SetProgressAction(name, action); });
}

void CSynchronizerProgress::SetRange(int n) {
  if (m_host) m_host->Call([n](CSyncEngineHost& h) { h.SetProgressRange(n); });
}

void CSynchronizerProgress::SetPos(int n) {
  if (m_host) m_host->Call([n](CSyncEngineHost& h) { h.SetProgressPos(n); });
}

// ---------------------------------------------------------------- UI bridge
bool CSynchronizerUI::ConfirmPartnership(CRefCountPtr<Notifs::CNotifSyncSetup> request, const std::string& address,
                                         bool confirm) {
  if (!m_host || !request) return false;
  bool accepted = false;
  // The answer is read right after Call, so the lambda has to run before Call returns. If it is
  // not run, the partnership counts as refused.
  m_host->Call([&](CSyncEngineHost& h) { accepted = h.AcceptSynchroGroup(request->GetGroup(), address, confirm); });
  return accepted;
}

void CSynchronizerUI::SetOnline(bool online) {
  if (m_host) m_host->Call([online](CSyncEngineHost& h) { h.SetOnlineState(online); });
}

void CSynchronizerUI::SetPartnership(bool established) {
  if (m_host) m_host->Call([established](CSyncEngineHost& h) { h.SetPartnershipState(established); });
}

void CSynchronizerUI::ProcessHints(CRefCountedVector<Hints::CHintBase> hints) {
  if (m_host) m_host->Call([&](CSyncEngineHost& h) { h.ShowHints(hints); });
}

void CSynchronizerUI::ReportError(int code) {
  if (m_host) m_host->Call([code](CSyncEngineHost& h) { h.ShowErrorNotification(code); });
}

void CSynchronizerUI::ClearError() {
  if (m_host) m_host->Call([](CSyncEngineHost& h) { h.ClearErrorNotification(); });
}

void CSynchronizerUI::PartnerRefused(const std::string& text) {
  if (m_host) m_host->Call([&](CSyncEngineHost& h) { h.OnPartnerRefusal(text); });
}

// ---------------------------------------------------------------- context
CSynchronizerContext::CSynchronizerContext(const CSyncEngineLinkPtr& host, CSettingsPtr settings) {
  Build(host, settings, IMessageStorePtr(new CMessageStore()));
}

CSynchronizerContext::CSynchronizerContext(const CSyncEngineLinkPtr& host, CSettingsPtr settings,
                                           const IMessageStorePtr& store) {
  Build(host, settings, store);
}

void CSynchronizerContext::Build(const CSyncEngineLinkPtr& host, const CSettingsPtr& settings,
                                 const IMessageStorePtr& store) {
  m_timeStandard = new CTimeStandard();
  m_onlineIndicator = new COnlineIndicator();
  m_synchroIndicator = new CSynchroIndicator();
  m_partnershipIndicator = new CPartnershipIndicator();
  // Needs the synchro indicator created above; SetSynchroState writes to that same object.
  m_progress = new CSynchronizerProgress(host, m_synchroIndicator);
  m_store = store;
  m_ui = new CSynchronizerUI(host);
  m_services = new CSyncServicesContainer();
  std::function<void()> changed;
  // The link is captured by copy because the manager keeps the callback after Build's reference
  // parameter is gone. Without a host the callback stays empty.
  if (host) changed = [host] { host->Call([](CSyncEngineHost& h) { h.OnConfigurationChanged(); }); };
  m_configurationManager = new CConfigurationManager(changed, settings);
  m_settings = settings;
}

CSynchronizerContext::~CSynchronizerContext() {
  // Reverse order of declaration.
  m_settings = nullptr;
  // Progress is let go before the indicator it was built with, and the store goes last.
  m_progress = nullptr;
  m_partnershipIndicator = nullptr;
  m_synchroIndicator = nullptr;
  m_onlineIndicator = nullptr;
  m_configurationManager = nullptr;
  m_services = nullptr;
  m_ui = nullptr;
  m_timeStandard = nullptr;
  m_store = nullptr;
}

// The no-log flag wins over a log set on the context, and that log wins over the process-wide log
// file.
Error::IVmLogFile* CSynchronizerContext::GetLog() {
  if (m_noLog) return nullptr;
  if (m_log) return m_log;
  try {
    return &Patterns::CMeyersSingletonT<CLogFile>::Instance();
  } catch (...) {
    return nullptr;
  }
}

// Gives null when the context was built with a store of another class.
CMessageStorePtr CSynchronizerContext::GetMapiMessageStore() const {
  return CMessageStorePtr(dynamic_cast<CMessageStore*>(m_store.Get()));
}

void CSynchronizerContext::StopServices() {
  if (!m_services) return;
  for (ISyncLibServicePtr& service : m_services->GetAll())
    if (service) service->StopAll();
}

}  // namespace Sync
