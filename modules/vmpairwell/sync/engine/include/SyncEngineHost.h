// The engine host: the long-lived engine objects of one computer and the one
// place that starts, changes and stops them. It owns the settings, the
// listening thread, the synchroniser context, the MAPI change sinks, the
// synchroniser and auto-sync trigger threads and the event channel to the
// partner. Commands come from whoever shows the engine (sync now, stop, a new
// or edited partnership, a recent partner, auto-sync on or off); what the
// engine's threads report comes in through the link and goes out to the
// observers.
//
// Threads and locks: commands run on the caller's thread (the UI thread in
// the program, the test's thread in tests); reports run on the engine's
// threads. The settings lock guards the settings; m_receiverLock guards the
// event channel, which both a command and a partner's proposal (a reading
// thread) may replace; the observer list's lock is never held while an
// observer runs. Observers are called on the reporting thread
// and hand the call to their own thread; none may block on the host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "EventChannel.h"
#include "MapiEventSinks.h"
#include "NotificationSenders.h"
#include "PartnershipProposal.h"
#include "Settings.h"
#include "SyncEngineLink.h"
#include "SynchronizerContext.h"
#include "SynchronizerThreads.h"

namespace Sync {

// A partner's proposal that needs the user's yes.
struct SPartnershipProposal {
  std::string computer;        // the proposing computer, as it names itself
  std::string address;         // where the proposal came from
  std::string currentPartner;  // the active partnership's name; empty for none
};

// What a view of the engine hears. Every call may come from any thread: an
// observer that shows something hands the call to its own thread (the main
// window posts itself a message) and never touches a widget on the caller's.
class ISyncEngineObserver {
 public:
  enum class Answer { Nobody, Yes, No };

  // Online, partnership, auto-sync or the active partnership changed: read
  // the state afresh.
  virtual void OnStateChanged() {}
  // A synchronisation started or ended.
  virtual void OnSynchroStateChanged() {}
  // The channel to a (new) partner started; the partnership is not yet
  // confirmed.
  virtual void OnConnecting() {}
  // The folders of the active partnership changed.
  virtual void OnFolderListChanged() {}
  // Progress of the running synchronisation.
  virtual void OnProgressFolder(const std::string& /*name*/, const std::string& /*entryId*/) {}
  virtual void OnProgressAction(const std::string& /*name*/, int /*action*/) {}
  virtual void OnProgressRange(int /*range*/) {}
  virtual void OnProgressPos(int /*pos*/) {}
  // A code of ISynchronizerUI's errors; 0 clears the notice.
  virtual void OnErrorNotification(int /*code*/) {}
  // Asks the user; Nobody when this observer has nobody to ask (a hidden
  // window). Runs on a reading thread and may wait for the user.
  virtual Answer ConfirmPartnership(const SPartnershipProposal& /*proposal*/) { return Answer::Nobody; }

 protected:
  ~ISyncEngineObserver() = default;
};

// How a host is built; the program takes the defaults.
struct SSyncEngineOptions {
  // Quiet time (seconds) of the auto-sync trigger; below 0 the registry's.
  int triggerThreshold = -1;
  // Where the engine logs instead of the process log (tests); not owned.
  Error::IVmLogFile* log = nullptr;
};

class CSyncEngineHost {
 public:
  // How long Stop waits for the threads (milliseconds).
  static constexpr DWORD kSynchronizerStopMs = 15000;
  static constexpr DWORD kThreadStopMs = 5000;

  // Null settings are empty settings; a null store means this computer's
  // MAPI store. Nothing runs until Start.
  CSyncEngineHost(const CSettingsPtr& settings, const IMessageStorePtr& store,
                  const SSyncEngineOptions& options = SSyncEngineOptions());
  ~CSyncEngineHost();
  CSyncEngineHost(const CSyncEngineHost&) = delete;
  CSyncEngineHost& operator=(const CSyncEngineHost&) = delete;

  // Observers are not owned. No call reaches an observer after
  // RemoveObserver returns (it waits for calls under way).
  void AddObserver(ISyncEngineObserver* observer);
  void RemoveObserver(ISyncEngineObserver* observer);
  // How a partner is told that a run was aborted (tests replace it).
  void SetSenderFactory(std::function<CNotificationSenderPtr()> factory);

  // ---- start and stop
  // Starts the listening thread, the synchroniser thread and the trigger;
  // with an active partnership also the event channel and the change sinks.
  // True when a partnership is active. Runs once.
  bool Start();
  // Aborts a running synchronisation, stops the synchroniser thread, the
  // event channels, the trigger, the services and the listener, saves the
  // settings and detaches the link. Runs once; failures are logged.
  void Stop();
  bool IsStopped() const { return m_stopped; }

  // ---- commands (the UI thread)
  // Asks for a synchronisation once the partner is online.
  void RequestSynchro();
  // Aborts the running synchronisation and tells the partner; a failure to
  // reach the partner throws.
  void AbortSynchro();
  // A new partnership from the wizard: active, saved, the program marked as
  // configured, the channel restarted and the sinks rebuilt.
  void SetPartnership(const CSynchroGroupPtr& group);
  // The folders of the active partnership were edited: the edit becomes the
  // user's latest choice (active and saved), the sinks are rebuilt and a
  // synchronisation is asked for, so that the partner gets the choice.
  void EditPartnership(const CSynchroGroupPtr& edited);
  // Makes the recent partner at index the active one and asks for a
  // synchronisation; null (nothing changed) for an index out of range.
  CSynchroGroupPtr SwitchToRecent(int index);
  void SetAutoSync(bool on);
  // The program settings were changed: saved and the sinks rebuilt.
  void ApplySettings();
  // Replaces the event channel for the active partnership (the old one is
  // asked to stop and runs out on its own); nothing before Start or after
  // Stop.
  void RestartEventsReceiver();

  // ---- state (any thread)
  // What the partner makes of this computer as its partner.
  enum class PartnerStanding {
    // Nothing against it heard (online, offline, or not reached yet).
    Partner,
    // This computer proposed the partnership; the partner's user has not
    // answered yet.
    Asking,
    // The partner's user did not accept this computer's proposal.
    Declined,
    // The partner refuses this computer's event channel: it has another
    // partner or none.
    NotPartner,
  };
  PartnerStanding GetPartnerStanding() const;
  bool IsRunning() const;
  bool IsOnline() const;
  bool IsPartnershipEstablished() const;
  // The last synchronisation's time (seconds), also kept in the settings.
  int64_t GetLastSyncTime();
  // Why this computer's mail store cannot be opened, in the user's words;
  // empty while it can (or nothing has found otherwise). Looked at whenever
  // the change sinks are made (Start, a new partnership, settings) and after
  // every run until the store opens: then the sinks are made and auto-sync
  // works again.
  std::string GetStoreFault() const;

  // The parts, for views that read the settings and for tests.
  CSettingsPtr GetSettings() const { return m_settings; }
  CSynchronizerContextPtr GetContext() const { return m_context; }
  CSynchronizerThreadPtr GetSynchronizerThread() const { return m_synchronizerThread; }
  CAutoSyncTriggerThreadPtr GetTriggerThread() const { return m_triggerThread; }
  EventSinks::CMapiEventSinksContainerPtr GetEventSinks() const { return m_eventSinks; }
  CListeningThreadPtr GetListeningThread() const { return m_listeningThread; }
  CThreadEventsReceiverPtr GetEventsReceiver();

  // ---- what the engine reports (any thread, through the link)
  // Offers the partnership the partner proposed (as sent) from address; true
  // when it was accepted and became the current one. With confirm (the
  // proposal creates a partnership or changes the partner), or for another
  // partnership than the current one, an observer asks the user first; with
  // nobody there to answer, the answer is no.
  bool AcceptSynchroGroup(CSynchroGroupPtr group, const std::string& address, bool confirm);
  void SetOnlineState(bool online);
  void SetPartnershipState(bool established);
  void OnSynchroStateChanged();
  // The trigger saw changes: another run after the current one, or one now.
  void TriggerSynchro();
  void SetProgressFolder(const std::string& name, const std::string& entryId);
  void SetProgressAction(const std::string& name, int action);
  void SetProgressRange(int range);
  void SetProgressPos(int pos);
  // The partner's hints during its side of a run, and its heartbeat's check
  // of the partnership.
  void ShowHints(const CRefCountedVector<Hints::CHintBase>& hints);
  // The stored configuration changed: saved, sinks rebuilt, folder list told.
  void OnConfigurationChanged();
  void ShowErrorNotification(int code);
  void ClearErrorNotification();
  // The partner refused this computer's event channel (at every try while
  // it refuses). A partnership that has never finished a run is proposed to
  // it once; otherwise the partner has moved on.
  void OnPartnerRefusal(const std::string& text);

 private:
  void Notify(const std::function<void(ISyncEngineObserver&)>& call);
  // A new partner: no synchronisation with it has finished yet.
  void ForgetLastSync();
  // Makes the change sinks anew once the store opens (CheckStore).
  void ReloadEventSinks();
  // Opens the active partnership's profile and its default store, and keeps
  // the reason when the store cannot be opened. True when it can (or when
  // there is nothing to open); observers hear of a change.
  bool CheckStore();
  // The proposal for partnership groupId got its answer (its own thread).
  void OnProposalAnswered(const std::string& groupId, CPartnershipProposal::Answer answer,
                          const std::string& partnerName, const std::string& text);
  // Sets the standing; true when it changed.
  bool SetStanding(PartnerStanding standing);
  // Runs body; an exception is logged with the function's name.
  void Logged(const char* function, const std::function<void()>& body);
  void LogError(const std::string& text);

  CSettingsPtr m_settings;
  CSyncEngineLinkPtr m_link;
  CListeningThreadPtr m_listeningThread;
  CSynchronizerContextPtr m_context;
  EventSinks::CMapiEventSinksContainerPtr m_eventSinks;
  CSynchronizerThreadPtr m_synchronizerThread;
  CAutoSyncTriggerThreadPtr m_triggerThread;

  std::mutex m_receiverLock;
  CThreadEventsReceiverPtr m_eventsReceiver;
  // Channels of earlier partners asked to stop and still running out.
  std::vector<CThreadEventsReceiverPtr> m_retiredReceivers;

  typedef std::vector<ISyncEngineObserver*> Observers;
  CGuardedTarget<Observers> m_observers{Observers()};

  // Guards the standing, the proposal and the pending first run.
  mutable std::mutex m_standingLock;
  PartnerStanding m_standing = PartnerStanding::Partner;
  // The partnership proposed by this host (proposed once until the user
  // makes a partnership again).
  std::string m_proposedId;
  CPartnershipProposalPtr m_proposal;
  // A partnership made or accepted here whose first run starts once the
  // partner confirms it.
  bool m_firstRunPending = false;

  std::function<CNotificationSenderPtr()> m_senderFactory;
  mutable std::mutex m_storeFaultLock;
  std::string m_storeFault;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopped{false};
};

}  // namespace Sync
