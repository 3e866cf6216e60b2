// The hub that every synchronisation object shares: the clock offset agreed
// with the partner, the local message store, the bridges into the main
// window, the long-lived services, the configuration manager, the progress
// bridge of a running synchronisation and three small state indicators.
// Worker threads never touch windows: whatever they report goes through the
// two bridges, which forward to the engine host (through its link), and the
// host tells its observers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "CRefCountPtr.h"
#include "CRefCountedT.h"
#include "CRefCountedVector.h"
#include "ConfigurationManager.h"
#include "Hints.h"
#include "IVmLogFile.h"
#include "VmException.h"
#include "MessageStore.h"
#include "Settings.h"
#include "SyncEngineLink.h"
#include "VmGuid.h"
#include "VmHelpers.h"
#include "winsys.h"

namespace Notifs {
class CNotifSyncSetup;
}

// Seconds since 1970-01-01 UTC by the program's clock.
int64_t SyncNow();

// The offset (seconds) added to this computer's clock to give the time scale
// agreed with the partner in the last clock agreement.
class CTimeStandard : public CRefCountedT<FreeThreadedModel> {
 public:
  CTimeStandard() { InitializeCriticalSection(&m_cs); }
  ~CTimeStandard() override { DeleteCriticalSection(&m_cs); }
  int64_t GetOffset() {
    VmCritSecLock lock(m_cs);
    return m_offset;
  }
  void SetOffset(int64_t offset) {
    VmCritSecLock lock(m_cs);
    m_offset = offset;
  }

 private:
  CRITICAL_SECTION m_cs;
  int64_t m_offset = 0;
};

// The partner answers on the event channel.
class COnlineIndicator : public CRefCountedT<FreeThreadedModel> {
 public:
  COnlineIndicator() { InitializeCriticalSection(&m_cs); }
  ~COnlineIndicator() override { DeleteCriticalSection(&m_cs); }
  bool IsOnline() {
    VmCritSecLock lock(m_cs);
    return m_online;
  }
  void SetOnline(bool online) {
    VmCritSecLock lock(m_cs);
    m_online = online;
  }

 private:
  CRITICAL_SECTION m_cs;
  bool m_online = false;
};

// The partner has confirmed the partnership.
class CPartnershipIndicator : public CRefCountedT<FreeThreadedModel> {
 public:
  CPartnershipIndicator() { InitializeCriticalSection(&m_cs); }
  ~CPartnershipIndicator() override { DeleteCriticalSection(&m_cs); }
  bool IsEstablished() {
    VmCritSecLock lock(m_cs);
    return m_established;
  }
  void SetEstablished(bool established) {
    VmCritSecLock lock(m_cs);
    m_established = established;
  }

 private:
  CRITICAL_SECTION m_cs;
  bool m_established = false;
};

namespace Sync {

// Whether a synchronisation runs, and when that last changed (seconds since
// 1970 UTC; the auto-sync trigger counts its quiet time from it).
class CSynchroIndicator : public CRefCountedT<FreeThreadedModel> {
 public:
  CSynchroIndicator() { InitializeCriticalSection(&m_cs); }
  ~CSynchroIndicator() override { DeleteCriticalSection(&m_cs); }
  bool IsRunning() {
    VmCritSecLock lock(m_cs);
    return m_running;
  }
  int64_t GetTime() {
    VmCritSecLock lock(m_cs);
    return m_time;
  }
  // Both fields at once; the time is stamped even when the flag stays.
  // A run that ends (running turns false) without a failure recorded since
  // it began is a success: its end time becomes the last successful one.
  void Set(bool running, int64_t time) {
    VmCritSecLock lock(m_cs);
    if (running && !m_running) {
      m_failure.clear();
      m_failed = false;
      m_failedHere = false;
    } else if (!running && m_running) {
      m_outcome.sequence += 1;
      m_outcome.time = time;
      m_outcome.ok = !m_failed;
      m_outcome.reason = m_failure;
      m_outcome.servingSide = m_failedHere;
      if (!m_failed) m_lastSuccess = time;
    }
    m_running = running;
    m_time = time;
  }

  // How the last run that ended went.
  struct SRunOutcome {
    int64_t sequence = 0;  // counts the runs that ended; 0: none yet
    int64_t time = 0;
    bool ok = true;
    std::string reason;        // the first failure of the run, as logged
    bool servingSide = false;  // it failed while serving the partner's run
  };
  // Records a failure of the running synchronisation (the first one counts);
  // servingSide: this computer serves the partner's run. Nothing when no
  // run is under way.
  void RecordFailure(const std::string& reason, bool servingSide) {
    VmCritSecLock lock(m_cs);
    if (!m_running || m_failed) return;
    m_failed = true;
    m_failure = reason;
    m_failedHere = servingSide;
  }
  SRunOutcome GetOutcome() {
    VmCritSecLock lock(m_cs);
    return m_outcome;
  }
  void ResetLastSuccess() {
    VmCritSecLock lock(m_cs);
    m_lastSuccess = 0;
  }
  // The end of the last successful run; 0 when none ended in this process.
  int64_t GetLastSuccess() {
    VmCritSecLock lock(m_cs);
    return m_lastSuccess;
  }

 private:
  CRITICAL_SECTION m_cs;
  bool m_running = false;
  int64_t m_time = 0;
  bool m_failed = false;
  bool m_failedHere = false;
  std::string m_failure;
  int64_t m_lastSuccess = 0;
  SRunOutcome m_outcome;
};

typedef CRefCountPtr<CSynchroIndicator> CSynchroIndicatorPtr;

}  // namespace Sync

// Marks a synchronisation as running for the life of the scope.
class CSynchroIndicatorScope {
 public:
  explicit CSynchroIndicatorScope(const Sync::CSynchroIndicatorPtr& indicator) : m_indicator(indicator) {
    if (m_indicator) m_indicator->Set(true, SyncNow());
  }
  ~CSynchroIndicatorScope() {
    if (m_indicator) m_indicator->Set(false, SyncNow());
  }
  CSynchroIndicatorScope(const CSynchroIndicatorScope&) = delete;
  CSynchroIndicatorScope& operator=(const CSynchroIndicatorScope&) = delete;

 private:
  Sync::CSynchroIndicatorPtr m_indicator;
};

// The abort event of the running synchronisation: an unnamed auto-reset
// event that lives as long as the context. The first wait that sees it
// signalled consumes it.
class CEventAbort {
 public:
  CEventAbort() : m_event(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~CEventAbort() {
    if (m_event) CloseHandle(m_event);
  }
  CEventAbort(const CEventAbort&) = delete;
  CEventAbort& operator=(const CEventAbort&) = delete;
  HANDLE Get() const { return m_event; }
  void Set() const {
    if (m_event) SetEvent(m_event);
  }
  void Reset() const {
    if (m_event) ResetEvent(m_event);
  }
  // A zero-time wait; true (and the signal consumed) when it was set.
  bool Consume() const { return m_event && WaitForSingleObject(m_event, 0) == WAIT_OBJECT_0; }

 private:
  HANDLE m_event;
};

// Progress of a running synchronisation, from worker threads to the window.
class ISynchronizerProgress : public CRefCountedT<FreeThreadedModel> {
 public:
  ~ISynchronizerProgress() override = default;
  virtual CEventAbort& GetAbortEvent() = 0;
  virtual void SetSynchroState(bool running) = 0;
  virtual void FolderSwitched(std::string name, std::string entryId) = 0;
  virtual void ActionSwitched(std::string name, int action) = 0;
  virtual void SetRange(int n) = 0;
  virtual void SetPos(int n) = 0;
};

typedef CRefCountPtr<ISynchronizerProgress> ISynchronizerProgressPtr;

// Progress action indices, shared by the tree processor, the action hint and
// the window's action texts.
enum SyncProgressAction : int {
  ActionPreparing = 0,
  ActionComparing = 1,
  ActionRemoving = 2,
  ActionDownloading = 3,
  ActionUploading = 4,
  ActionFinished = 5,
  ActionAborted = 6,
};

// What the window shows for an action index; empty for any other index.
std::string GetProgressActionText(int action);

// A failure of this computer's serving side that its user must act on: what
// the partner sent could not be kept (the disk is full, a received item could
// not be written). The latest one stays until a later received item is kept,
// so the window can show it with its details whenever it looks.
struct SServingFault {
  // What refused the write, for the user's words; the text has the details.
  enum class Kind { DiskFull, QuotaFull, StoreCannotWrite, Other };
  int64_t time = 0;  // SyncNow() when it happened; 0: there is none
  std::string peerAddress;
  std::string text;  // what happened, as the log has it
  Kind kind = Kind::Other;
};

class CServingFaults : public CRefCountedT<FreeThreadedModel> {
 public:
  void Report(const std::string& peerAddress, const std::string& text,
              SServingFault::Kind kind = SServingFault::Kind::Other);
  // The latest fault; time 0 when there is none.
  SServingFault GetLast();
  // True when there was one to clear.
  bool Clear();

 private:
  std::mutex m_lock;
  SServingFault m_last;
};

typedef CRefCountPtr<CServingFaults> CServingFaultsPtr;

// The failure is this computer's storage refusing a write (a full disk or
// quota, a store that cannot write), which no retry of the partner mends.
bool IsLocalStorageFailure(const Error::VmException& e);
// Which of those it is; Other for any other failure.
SServingFault::Kind ClassifyLocalStorageFailure(const Error::VmException& e);

// Peer-side requests that reach the window.
class ISynchronizerUI : public CRefCountedT<FreeThreadedModel> {
 public:
  // Error codes of ReportError. ErrorReceivingFailed: what the partner sent
  // could not be kept on this computer (its disk is full); the details are
  // the context's GetServingFaults()->GetLast().
  // ErrorPortInUse: the listening port could not be bound (another program
  // holds it), so the partner cannot reach this computer.
  enum { ErrorIncompatibleProtocol = 1, ErrorPartnerNotResponding = 2, ErrorReceivingFailed = 3, ErrorPortInUse = 4 };

  ~ISynchronizerUI() override = default;
  // Offers the proposed partnership to the window; address is the sender's,
  // confirm asks the user first (see CSyncEngineHost::AcceptSynchroGroup).
  virtual bool ConfirmPartnership(CRefCountPtr<Notifs::CNotifSyncSetup> request, const std::string& address,
                                  bool confirm) = 0;
  virtual void SetOnline(bool online) = 0;
  virtual void SetPartnership(bool established) = 0;
  virtual void ProcessHints(CRefCountedVector<Hints::CHintBase> hints) = 0;
  virtual void ReportError(int code) = 0;
  virtual void ClearError() = 0;
  // The partner answered the event channel's registration with a refusal:
  // it does not take this computer as its partner (now).
  virtual void PartnerRefused(const std::string& /*text*/) {}
};

typedef CRefCountPtr<ISynchronizerUI> ISynchronizerUIPtr;

// Long-lived services kept in the context (the heartbeat senders).
class ISyncLibService : public CRefCountedT<FreeThreadedModel> {
 public:
  ~ISyncLibService() override = default;
  virtual void StopAll() = 0;
};

typedef CRefCountPtr<ISyncLibService> ISyncLibServicePtr;

// Services by GUID, keys ordered by their 16 bytes.
template <class Service>
class CSimpleServicesContainerT : public CRefCountedT<FreeThreadedModel> {
 public:
  CSimpleServicesContainerT() { InitializeCriticalSection(&m_cs); }
  ~CSimpleServicesContainerT() override {
    m_services.clear();
    DeleteCriticalSection(&m_cs);
  }
  CRITICAL_SECTION& GetLock() { return m_cs; }

  void RegisterService(const VmGuid& id, Service* service) {
    CRefCountPtr<Service> old;
    {
      VmCritSecLock lock(m_cs);
      CRefCountPtr<Service>& slot = m_services[id];
      old = slot;
      slot = service;
    }
    // The previous service is released outside the lock.
  }
  CRefCountPtr<Service> FindService(const VmGuid& id) {
    VmCritSecLock lock(m_cs);
    auto it = m_services.find(id);
    return it == m_services.end() ? CRefCountPtr<Service>() : it->second;
  }
  // Every service, for stopping them all at shutdown.
  std::vector<CRefCountPtr<Service>> GetAll() {
    VmCritSecLock lock(m_cs);
    std::vector<CRefCountPtr<Service>> all;
    for (auto& entry : m_services) all.push_back(entry.second);
    return all;
  }

 private:
  CRITICAL_SECTION m_cs;
  std::map<VmGuid, CRefCountPtr<Service>> m_services;
};

typedef CSimpleServicesContainerT<ISyncLibService> CSyncServicesContainer;
typedef CRefCountPtr<CSyncServicesContainer> CSyncServicesContainerPtr;

class ISynchronizerContext : public CRefCountedT<FreeThreadedModel> {
 public:
  ~ISynchronizerContext() override = default;
  virtual CRefCountPtr<CTimeStandard> GetTimeStandard() = 0;
  virtual IMessageStorePtr GetMessageStore() = 0;
  virtual ISynchronizerUIPtr GetUI() = 0;
  virtual CSyncServicesContainerPtr GetServices() = 0;
  virtual IConfigurationManagerPtr GetConfigurationManager() = 0;
  virtual ISynchronizerProgressPtr GetProgress() = 0;
  // The process log; callers test for null and then skip their logging.
  virtual Error::IVmLogFile* GetLog() = 0;
  // The settings, whose active partnership names the partner that data
  // requests are accepted from.
  virtual CSettingsPtr GetSettings() = 0;
  // The serving side's failures that the user must act on.
  virtual CServingFaultsPtr GetServingFaults() = 0;
};

typedef CRefCountPtr<ISynchronizerContext> ISynchronizerContextPtr;

namespace Sync {

class CSynchronizerProgress : public ISynchronizerProgress {
 public:
  CSynchronizerProgress(const CSyncEngineLinkPtr& host, const CSynchroIndicatorPtr& indicator)
      : m_host(host), m_indicator(indicator) {}
  CEventAbort& GetAbortEvent() override { return m_abort; }
  void SetSynchroState(bool running) override;
  void FolderSwitched(std::string name, std::string entryId) override;
  void ActionSwitched(std::string name, int action) override;
  void SetRange(int n) override;
  void SetPos(int n) override;

 private:
  CEventAbort m_abort;
  CSyncEngineLinkPtr m_host;
  CSynchroIndicatorPtr m_indicator;
};

class CSynchronizerUI : public ISynchronizerUI {
 public:
  explicit CSynchronizerUI(const CSyncEngineLinkPtr& host) : m_host(host) {}
  bool ConfirmPartnership(CRefCountPtr<Notifs::CNotifSyncSetup> request, const std::string& address,
                          bool confirm) override;
  void SetOnline(bool online) override;
  void SetPartnership(bool established) override;
  void ProcessHints(CRefCountedVector<Hints::CHintBase> hints) override;
  void ReportError(int code) override;
  void ClearError() override;
  void PartnerRefused(const std::string& text) override;

 private:
  CSyncEngineLinkPtr m_host;
};

class CSynchronizerContext : public ISynchronizerContext {
 public:
  // The program's context: a new message store over the per-user data
  // folder. The host's link may be null (the bridges then report nothing and
  // a partner's proposal is refused).
  CSynchronizerContext(const CSyncEngineLinkPtr& host, CSettingsPtr settings);
  // The same over a given store (another data folder, or a test's store).
  CSynchronizerContext(const CSyncEngineLinkPtr& host, CSettingsPtr settings, const IMessageStorePtr& store);
  ~CSynchronizerContext() override;

  CRefCountPtr<CTimeStandard> GetTimeStandard() override { return m_timeStandard; }
  IMessageStorePtr GetMessageStore() override { return m_store; }
  ISynchronizerUIPtr GetUI() override { return m_ui; }
  CSyncServicesContainerPtr GetServices() override { return m_services; }
  IConfigurationManagerPtr GetConfigurationManager() override { return m_configurationManager; }
  ISynchronizerProgressPtr GetProgress() override { return m_progress; }
  Error::IVmLogFile* GetLog() override;
  CSettingsPtr GetSettings() override { return m_settings; }
  CServingFaultsPtr GetServingFaults() override { return m_servingFaults; }

  CSynchroIndicatorPtr GetSynchroIndicator() const { return m_synchroIndicator; }
  CRefCountPtr<COnlineIndicator> GetOnlineIndicator() const { return m_onlineIndicator; }
  CRefCountPtr<CPartnershipIndicator> GetPartnershipIndicator() const { return m_partnershipIndicator; }
  // The concrete store for the change sinks; null when the context runs over
  // another IMessageStore.
  CMessageStorePtr GetMapiMessageStore() const;

  // Where the log lines go instead of the process log (tests); null restores
  // the process log.
  void SetLog(Error::IVmLogFile* log) { m_log = log; }
  // No log at all.
  void DisableLog() { m_noLog = true; }
  // Stops every service (the heartbeat senders) at shutdown.
  void StopServices();

 private:
  void Build(const CSyncEngineLinkPtr& host, const CSettingsPtr& settings, const IMessageStorePtr& store);

  IMessageStorePtr m_store;
  CRefCountPtr<CTimeStandard> m_timeStandard;
  CRefCountPtr<CSynchronizerUI> m_ui;
  CSyncServicesContainerPtr m_services;
  IConfigurationManagerPtr m_configurationManager;
  CRefCountPtr<COnlineIndicator> m_onlineIndicator;
  CSynchroIndicatorPtr m_synchroIndicator;
  CRefCountPtr<CPartnershipIndicator> m_partnershipIndicator;
  CRefCountPtr<CSynchronizerProgress> m_progress;
  CSettingsPtr m_settings;
  CServingFaultsPtr m_servingFaults{new CServingFaults()};
  Error::IVmLogFile* m_log = nullptr;
  bool m_noLog = false;
};

typedef CRefCountPtr<CSynchronizerContext> CSynchronizerContextPtr;

}  // namespace Sync

// Log helpers: nothing is written when the log is null.
void SyncLogInfo(Error::IVmLogFile* log, const std::string& text);
void SyncLogError(Error::IVmLogFile* log, const std::string& text);
