// The two worker threads of the initiating side: the synchroniser thread
// runs one synchronisation at a time on request, once the partner is online;
// the auto-sync trigger turns a change in a watched folder into a request
// once a quiet time has passed since the last synchronisation started or
// ended.
#pragma once

#include <atomic>

#include "CRefCountedT.h"
#include "Settings.h"
#include "SyncEngineLink.h"
#include "SynchronizerContext.h"
#include "VmWorkerThreadBaseT.h"

namespace Sync {

class CSynchronizerThread : public VmWorkerThreadBaseT<CSynchronizerThread>, public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr int kPeriodMs = 100;
  static constexpr DWORD kOfflineWaitMs = 500;
  static constexpr int kOfflineWaits = 5;

  CSynchronizerThread(CSettingsPtr settings, CSynchronizerContextPtr context, CSyncEngineLinkPtr host);
  ~CSynchronizerThread() override;

  virtual bool Start() { return VmWorkerThreadBaseT::Start(kPeriodMs); }
  bool OnThreadStart() { return true; }
  bool OnRun();
  void OnThreadEnd() {}

  // Asks for a synchronisation once the partner is online; nothing while
  // one runs.
  void RequestSynchro();
  void StartSynchro();

  // How many offline waits a request makes before it gives up (tests).
  void SetOfflineWaits(int waits) { m_offlineWaits = waits; }

  HANDLE GetSyncNowEvent() const { return m_syncNow; }
  HANDLE GetAnotherSyncEvent() const { return m_anotherSync; }

 private:
  // Waits on the stop event; true when it was set.
  bool WaitStop(DWORD ms);

  CSettingsPtr m_settings;
  CSynchroIndicatorPtr m_synchroIndicator;
  CRefCountPtr<COnlineIndicator> m_onlineIndicator;
  CSynchronizerContextPtr m_context;
  CSyncEngineLinkPtr m_host;
  HANDLE m_syncNow = nullptr;
  HANDLE m_syncWhenOnline = nullptr;
  HANDLE m_anotherSync = nullptr;
  std::atomic<int> m_offlineWaits{kOfflineWaits};
  // A request was skipped because the partner was offline.
  std::atomic<bool> m_pendingWhenOnline{false};
};

typedef CRefCountPtr<CSynchronizerThread> CSynchronizerThreadPtr;

class CAutoSyncTriggerThread : public VmWorkerThreadBaseT<CAutoSyncTriggerThread>,
                               public CRefCountedT<FreeThreadedModel> {
 public:
  static constexpr int kPeriodMs = 100;
  static constexpr int kDefaultThreshold = 5;

  CAutoSyncTriggerThread(CSynchronizerContextPtr context, CSyncEngineLinkPtr host, int threshold);
  ~CAutoSyncTriggerThread() override;

  // The registry's "AutoSyncSleepTime" when not 0, else 5 seconds.
  static int ThresholdFromRegistry();

  virtual bool Start() { return VmWorkerThreadBaseT::Start(kPeriodMs); }
  bool OnThreadStart() { return true; }
  bool OnRun();
  void OnThreadEnd() {}

  // Set by the change sinks when a watched item is new or changed.
  HANDLE GetScheduledEvent() const { return m_scheduled; }
  void Schedule() { SetEvent(m_scheduled); }
  int GetThreshold() const { return m_threshold; }

 private:
  CSynchroIndicatorPtr m_synchroIndicator;
  CSynchronizerContextPtr m_context;
  CSyncEngineLinkPtr m_host;
  HANDLE m_scheduled = nullptr;
  int m_threshold;
};

typedef CRefCountPtr<CAutoSyncTriggerThread> CAutoSyncTriggerThreadPtr;

}  // namespace Sync
