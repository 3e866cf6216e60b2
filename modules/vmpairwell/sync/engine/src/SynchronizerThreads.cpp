/*
 * Two worker loops decide when a synchronisation runs. The first sleeps on a stop event and three
 * request events, checks whether the partner is online, and then runs a CSynchronizer on its own
 * thread; a request that finds the partner offline is remembered in m_pendingWhenOnline and
 * retried by polling. The second waits for a scheduled event and, once enough time has passed
 * since the last synchronisation, asks the engine host to trigger one. Both consult the synchro
 * indicator taken from the context, one for whether a run is in progress, the other for the time
 * of the last one.
 */
#include "SynchronizerThreads.h"

#include "SyncEngineHost.h"
#include "Synchronizer.h"
#include "VmExceptionText.h"

namespace Sync {

namespace {

// The event starts unsignalled. With manualReset false, one satisfied wait clears it, so several
// SetEvent calls made before the thread wakes count as one request. Throws when Windows can't
// create the event, so callers never get a null handle.
HANDLE NewEvent(bool manualReset) {
  HANDLE event = CreateEventA(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
  if (!event) throw VmPlatformError(HRESULT_FROM_WIN32(GetLastError()));
  return event;
}

}  // namespace

// ---------------------------------------------------------------- synchroniser thread
CSynchronizerThread::CSynchronizerThread(CSettingsPtr settings, CSynchronizerContextPtr context, CSyncEngineLinkPtr host)
    : m_settings(settings), m_context(context), m_host(host) {
  // Without a context the indicators stay empty, and OnRun then treats the partner as offline.
  if (m_context) {
    m_synchroIndicator = m_context->GetSynchroIndicator();
    m_onlineIndicator = m_context->GetOnlineIndicator();
    SetLog(m_context->GetLog());
  }
  m_syncNow = NewEvent(false);
  m_syncWhenOnline = NewEvent(false);
  m_anotherSync = NewEvent(false);
}

CSynchronizerThread::~CSynchronizerThread() {
  // Stop comes before the handles are closed, because OnRun waits on them.
  Stop(15000);
  CloseHandleAndClear(m_syncNow);
  CloseHandleAndClear(m_syncWhenOnline);
  CloseHandleAndClear(m_anotherSync);
}

void CSynchronizerThread::RequestSynchro() {
  // A request made during a run is dropped, not queued.
  if (m_synchroIndicator && m_synchroIndicator->IsRunning()) return;
  SetEvent(m_syncWhenOnline);
}

// Returns true only when the stop event was signalled. The lock covers just the copying of the
// handle, so nobody is blocked on m_cs during the wait. Without a stop event it sleeps the full
// time and returns false.
bool CSynchronizerThread::WaitStop(DWORD ms) {
  HANDLE stop;
  {
    VmCritSecLock lock(m_cs);
    stop = m_hStopEvent;
  }
  if (!stop) {
    Sleep(ms);
    return false;
  }
  return WaitForSingleObject(stop, ms) == WAIT_OBJECT_0;
}

// Handles one wake-up per call. False is returned only once the stop event was seen; a failed
// synchronisation is logged and still gives true.
bool CSynchronizerThread::OnRun() {
  const char* const function = "Sync::CSynchronizerThread::OnRun";
  Error::IVmLogFile* log = m_context ? m_context->GetLog() : nullptr;
  auto online = [this] { return m_onlineIndicator && m_onlineIndicator->IsOnline(); };
  try {
    HANDLE stop;
    {
      VmCritSecLock lock(m_cs);
      stop = m_hStopEvent;
    }
    // The order matters: when several events are signalled, the wait reports the lowest index, so
    // stop wins over any request. The case labels below follow these positions.
    HANDLE handles[4] = {stop, m_syncNow, m_syncWhenOnline, m_anotherSync};
    // A request skipped while the partner was offline is kept; the thread
    // then looks for the partner every half second and runs it once the
    // partner is back.
    DWORD wait = WaitForMultipleObjects(4, handles, FALSE, m_pendingWhenOnline ? kOfflineWaitMs : INFINITE);
    switch (wait) {
      case WAIT_TIMEOUT:
        if (m_pendingWhenOnline && online()) {
          SyncLogInfo(log, FormatStr("%s - The peer is online again. Running the skipped synchronization request.",
                                     function));
          StartSynchro();
        }
        return true;
      case WAIT_OBJECT_0:
        SyncLogInfo(log, FormatStr("%s - received kill signal. Exitting.", function));
        return false;
      case WAIT_OBJECT_0 + 1:
        // This request doesn't wait for an offline partner; it is left to the timeout branch at
        // once.
        if (online()) {
          StartSynchro();
        } else {
          SyncLogInfo(log, FormatStr("%s - The peer seems to be offline. Skipping synchronization request.", function));
          m_pendingWhenOnline = true;
        }
        return true;
      case WAIT_OBJECT_0 + 2:
        if (!online()) {
          // Gives the partner a limited time to appear, ending early when it does. If
          // m_offlineWaits were 10, ten half-second waits would allow about five seconds before
          // the error is reported. Waiting through WaitStop keeps the thread responsive to a stop.
          for (int i = 0, waits = m_offlineWaits; i < waits && !online(); ++i) {
            SyncLogInfo(log, FormatStr("%s - The peer seems to be offline. Waiting for peer to go online.", function));
            if (WaitStop(kOfflineWaitMs)) {
              SyncLogInfo(log, FormatStr("%s - received kill signal. Exitting.", function));
              return false;
            }
          }
        }
        if (online()) {
          StartSynchro();
        } else {
          m_pendingWhenOnline = true;
          if (m_context)
            if (ISynchronizerUIPtr ui = m_context->GetUI()) ui->ReportError(ISynchronizerUI::ErrorPartnerNotResponding);
        }
        return true;
      case WAIT_OBJECT_0 + 3:
        SyncLogInfo(log, "Another sync process scheduled!");
        for (;;) {
          if (!m_synchroIndicator || !m_synchroIndicator->IsRunning()) {
            // The follow-up run isn't started here: the next OnRun call picks up m_syncNow and
            // makes the online check. With no indicator this happens immediately.
            SetEvent(m_syncNow);
            return true;
          }
          if (WaitStop(kOfflineWaitMs)) {
            SyncLogInfo(log, FormatStr("%s - received kill signal. Exitting.", function));
            return false;
          }
        }
      default:
        return true;
    }
  } catch (Error::VmException& e) {
    SyncLogError(log, FormatStr("%s - %s", function, e.GetText().c_str()));
  } catch (...) {
    SyncLogError(log, FormatStr("Unhandled Exception - %s", function));
  }
  return true;
}

// Runs one synchronisation to its end on the calling thread. Exceptions pass to OnRun, which logs
// them; as the pending flag is cleared first, a failed attempt isn't repeated by the offline
// polling.
void CSynchronizerThread::StartSynchro() {
  const char* const function = "Sync::CSynchronizerThread::StartSynchro";
  Error::IVmLogFile* log = m_context ? m_context->GetLog() : nullptr;
  // This attempt answers every request skipped before it.
  m_pendingWhenOnline = false;
  CSynchroGroupPtr group;
  int port = CSettings::kDefaultPort;
  if (m_settings) {
    // Group and port are read under one lock so that they belong together. The lock is released
    // before the synchronisation, which may take long.
    std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
    group = m_settings->GetActiveSynchroGroup();
    port = m_settings->GetListeningPort();
  }
  if (!group)
    throw Error::VmExceptionText(
        FormatStr("%s - No active syncing group found. Skipping synchronization request.", function), "", 0);
  SyncLogInfo(log, FormatStr("%s - Starting synchronization.", function));
  // Declared before the synchronizer, so it outlives it and ends on an exception as well.
  CSynchroIndicatorScope running(m_synchroIndicator);
  CSynchronizer synchronizer(ISynchronizerContextPtr(m_context.Get()), group, port);
  synchronizer.Proceed();
}

// ---------------------------------------------------------------- auto-sync trigger
CAutoSyncTriggerThread::CAutoSyncTriggerThread(CSynchronizerContextPtr context, CSyncEngineLinkPtr host, int threshold)
    : m_context(context), m_host(host), m_threshold(threshold) {
  if (m_context) {
    m_synchroIndicator = m_context->GetSynchroIndicator();
    SetLog(m_context->GetLog());
  }
  // Manual reset: a wait doesn't clear this event, so a request stays signalled until OnRun resets
  // it.
  m_scheduled = NewEvent(true);
}

CAutoSyncTriggerThread::~CAutoSyncTriggerThread() {
  Stop(15000);
  CloseHandleAndClear(m_scheduled);
}

int CAutoSyncTriggerThread::ThresholdFromRegistry() {
  DWORD value = CRegOptionsManager().GetOption(CRegOptionsManager::kAutoSyncSleepTime);
  // A stored value of 0 counts as not set and gives the default.
  return value != 0 ? static_cast<int>(value) : kDefaultThreshold;
}

bool CAutoSyncTriggerThread::OnRun() {
  const char* const function = "Sync::CAutoSyncTriggerThread::OnRun";
  Error::IVmLogFile* log = m_context ? m_context->GetLog() : nullptr;
  try {
    HANDLE stop;
    {
      VmCritSecLock lock(m_cs);
      stop = m_hStopEvent;
    }
    HANDLE handles[2] = {stop, m_scheduled};
    DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0) {
      SyncLogInfo(log, FormatStr("%s - received kill signal. Exitting.", function));
      return false;
    }
    if (wait == WAIT_OBJECT_0 + 1) {
      SyncLogInfo(log, FormatStr("%s - received scheduled synchro event.", function));
      // Without an indicator the last time is taken as 0, so the span is the whole of SyncNow().
      int64_t span = SyncNow() - (m_synchroIndicator ? m_synchroIndicator->GetTime() : 0);
      SyncLogInfo(log, FormatStr("%s - Last synchronization time span: %d seconds.", function, static_cast<int>(span)));
      // The span must exceed the threshold: with a threshold of 60, a span of 60 leaves the event
      // set for a later call, while 61 triggers.
      if (span > m_threshold) {
        // Reset before the call, so that a request arriving while the host is triggered stays
        // signalled.
        ResetEvent(m_scheduled);
        if (m_host) m_host->Call([](CSyncEngineHost& h) { h.TriggerSynchro(); });
      }
    }
  } catch (...) {
    SyncLogInfo(log, FormatStr("%s - Unhandled exception", function));
  }
  return true;
}

}  // namespace Sync
