#include "SyncEngineHost.h"

#include <algorithm>
#include <set>

#include "Hints.h"
#include "Notifs.h"
#include "StoreText.h"
#include "VmException.h"
#include "VmExceptionStoreUnavailable.h"
#include "VmHelpers.h"
#include "winsys.h"

namespace Sync {

// ---------------------------------------------------------------- construction

CSyncEngineHost::CSyncEngineHost(const CSettingsPtr& settings, const IMessageStorePtr& store,
                                 const SSyncEngineOptions& options) {
  m_settings = settings ? settings : CSettingsPtr(new CSettings);
  m_senderFactory = [] { return CNotificationSenderPtr(new CNotificationSender); };
  m_link = new CSyncEngineLink(this);
  m_context = store ? new CSynchronizerContext(m_link, m_settings, store) : new CSynchronizerContext(m_link, m_settings);
  // Before the threads are built: they take the context's log.
  if (options.log) m_context->SetLog(options.log);
  int triggerThreshold = options.triggerThreshold;
  if (triggerThreshold < 0) triggerThreshold = CAutoSyncTriggerThread::ThresholdFromRegistry();
  m_triggerThread = new CAutoSyncTriggerThread(m_context, m_link, triggerThreshold);
  m_eventSinks = new EventSinks::CMapiEventSinksContainer(m_context, m_triggerThread, m_settings);
  m_synchronizerThread = new CSynchronizerThread(m_settings, m_context, m_link);
  m_listeningThread = new CListeningThread(m_settings->GetListeningPort(), ISynchronizerContextPtr(m_context.Get()));
}

CSyncEngineHost::~CSyncEngineHost() {
  Stop();
  m_link->Detach();
  // The event channel first: its destructor stops it.
  {
    std::lock_guard<std::mutex> lock(m_receiverLock);
    m_eventsReceiver = CThreadEventsReceiverPtr();
  }
  m_triggerThread = CAutoSyncTriggerThreadPtr();
  m_synchronizerThread = CSynchronizerThreadPtr();
  m_eventSinks = EventSinks::CMapiEventSinksContainerPtr();
  m_context = CSynchronizerContextPtr();
  m_listeningThread = CListeningThreadPtr();
  m_settings = CSettingsPtr();
}

void CSyncEngineHost::AddObserver(ISyncEngineObserver* observer) {
  if (!observer) return;
  m_observers.Modify([observer](Observers& list) {
    if (std::find(list.begin(), list.end(), observer) == list.end()) list.push_back(observer);
  });
}

void CSyncEngineHost::RemoveObserver(ISyncEngineObserver* observer) {
  m_observers.ModifyAndWait(
      [observer](Observers& list) { list.erase(std::remove(list.begin(), list.end(), observer), list.end()); });
}

void CSyncEngineHost::SetSenderFactory(std::function<CNotificationSenderPtr()> factory) {
  m_senderFactory = std::move(factory);
}

void CSyncEngineHost::Notify(const std::function<void(ISyncEngineObserver&)>& call) {
  m_observers.Use([&](const Observers& list) {
    for (ISyncEngineObserver* observer : list) call(*observer);
  });
}

void CSyncEngineHost::Logged(const char* function, const std::function<void()>& body) {
  try {
    body();
  } catch (const Error::VmException& e) {
    LogError(FormatStr("%s - %s", function, e.GetText().c_str()));
  } catch (const std::exception& e) {
    LogError(FormatStr("%s - %s", function, e.what()));
  } catch (...) {
    LogError(FormatStr("%s - %s", function, Platform::LoadResString(129).c_str()));
  }
}

void CSyncEngineHost::LogError(const std::string& text) {
  try {
    SyncLogError(m_context ? m_context->GetLog() : nullptr, text);
  } catch (...) {
  }
}

// ---------------------------------------------------------------- start and stop

bool CSyncEngineHost::Start() {
  if (m_started || m_stopped) return false;
  m_started = true;
  m_listeningThread->StartThread();
  m_synchronizerThread->Start();
  m_synchronizerThread->Resume();
  m_triggerThread->Start();
  m_triggerThread->Resume();

  CSynchroGroupPtr group;
  {
    std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
    group = m_settings->GetActiveSynchroGroup();
  }
  if (!group) return false;
  // The channel starts even when the store cannot be opened, so the partner
  // hears why its runs fail.
  RestartEventsReceiver();
  ReloadEventSinks();
  return true;
}

void CSyncEngineHost::Stop() {
  {
    // Under the channel's lock: a partner's proposal that arrives now starts
    // no new channel.
    std::lock_guard<std::mutex> lock(m_receiverLock);
    if (m_stopped) return;
    m_stopped = true;
  }
  Logged("CSyncEngineHost::Stop", [this] {
    if (IsRunning()) m_context->GetProgress()->GetAbortEvent().Set();
    m_synchronizerThread->Stop(kSynchronizerStopMs);
    // The event channel and the trigger hold references of their own while
    // they run: dropping ours would leave them running into the program's
    // exit, so they are ended here.
    std::vector<CThreadEventsReceiverPtr> receivers;
    {
      std::lock_guard<std::mutex> lock(m_receiverLock);
      if (m_eventsReceiver) receivers.push_back(m_eventsReceiver);
      receivers.insert(receivers.end(), m_retiredReceivers.begin(), m_retiredReceivers.end());
      m_retiredReceivers.clear();
    }
    for (const CThreadEventsReceiverPtr& r : receivers) r->RequestStop();
    for (const CThreadEventsReceiverPtr& r : receivers) r->Stop(CThreadEventsReceiver::kStopWaitMs);
    m_triggerThread->Stop(kThreadStopMs);
    CPartnershipProposalPtr proposal;
    {
      std::lock_guard<std::mutex> lock(m_standingLock);
      proposal = m_proposal;
      m_proposal = CPartnershipProposalPtr();
    }
    if (proposal) proposal->Stop();
    if (CSyncServicesContainerPtr services = m_context->GetServices()) {
      // One service that fails to stop does not keep the others running.
      for (const ISyncLibServicePtr& service : services->GetAll())
        Logged("CSyncEngineHost::Stop - stopping a service", [&] { service->StopAll(); });
    }
    // The listener is asked to end too, so that no partner request reaches
    // an engine that is going away.
    m_listeningThread->StopThread(kThreadStopMs);
    m_settings->Save();
    m_settings->GetSynchroGroups()->ReleaseAll();
  });
}

// ---------------------------------------------------------------- commands

void CSyncEngineHost::RequestSynchro() { m_synchronizerThread->RequestSynchro(); }

void CSyncEngineHost::AbortSynchro() {
  m_context->GetProgress()->GetAbortEvent().Set();
  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  Notifs::CNotifSyncAbort abort;
  CNotificationSenderPtr sender = m_senderFactory();
  sender->Send(abort, group ? group->GetName() : std::string(), m_settings->GetListeningPort());
}

void CSyncEngineHost::ForgetLastSync() {
  m_context->GetSynchroIndicator()->ResetLastSuccess();
  m_settings->SetLastSyncTime(0);
}

void CSyncEngineHost::SetPartnership(const CSynchroGroupPtr& group) {
  {
    std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
    // Another partner has not been synchronised with yet.
    CSynchroGroupPtr old = m_settings->GetActiveSynchroGroup();
    if (!old || !group || !StoreText::EqualNoCase(old->GetId(), group->GetId())) ForgetLastSync();
    m_settings->SetActiveSynchroGroup(group);
    m_settings->Save();
  }
  CRegOptionsManager().SetAlreadyConfigured(1);
  {
    // The user chose the partner (again): it is asked anew, and the first
    // run starts once it takes this computer as its partner. A question
    // still open is of no use any more.
    std::lock_guard<std::mutex> lock(m_standingLock);
    m_proposedId.clear();
    m_firstRunPending = true;
    if (m_proposal) m_proposal->RequestStop();
    m_proposal = CPartnershipProposalPtr();
  }
  RestartEventsReceiver();
  ReloadEventSinks();
}

void CSyncEngineHost::EditPartnership(const CSynchroGroupPtr& edited) {
  m_settings->ApplyEditedGroup(edited, SyncNow());
  ReloadEventSinks();
  // The partner gets the new choice of pairs at once (or as soon as it is
  // online).
  m_synchronizerThread->RequestSynchro();
}

CSynchroGroupPtr CSyncEngineHost::SwitchToRecent(int index) {
  std::vector<CSynchroGroupPtr> recent = m_settings->GetMRUSynchroGroupsList()->GetGroups();
  if (index < 0 || static_cast<size_t>(index) >= recent.size() || !recent[index]) return CSynchroGroupPtr();
  CSynchroGroupPtr group = recent[index];
  // The old partner's state does not carry over to the new one.
  if (ISynchronizerUIPtr ui = m_context->GetUI()) ui->SetOnline(false);
  ForgetLastSync();
  m_settings->SetActiveSynchroGroup(group);
  RestartEventsReceiver();
  m_synchronizerThread->RequestSynchro();
  return group;
}

void CSyncEngineHost::SetAutoSync(bool on) {
  m_settings->SetAutoSync(on);
  ReloadEventSinks();
}

void CSyncEngineHost::ApplySettings() {
  m_settings->Save();
  ReloadEventSinks();
}

void CSyncEngineHost::RestartEventsReceiver() {
  std::lock_guard<std::mutex> lock(m_receiverLock);
  // The channel runs between Start and Stop only.
  if (!m_started || m_stopped) return;
  if (m_eventsReceiver) {
    // Not waited for here: the old channel may spend seconds resolving or
    // reaching the old partner, and the caller (the window) would freeze
    // meanwhile. Once asked to stop it reports nothing; Stop waits for it.
    m_eventsReceiver->RequestStop();
    m_retiredReceivers.push_back(m_eventsReceiver);
    m_eventsReceiver = CThreadEventsReceiverPtr();
  }
  // A new channel: what the partner said of the last one is not known of it.
  SetStanding(PartnerStanding::Partner);
  m_retiredReceivers.erase(std::remove_if(m_retiredReceivers.begin(), m_retiredReceivers.end(),
                                          [](const CThreadEventsReceiverPtr& r) { return !r->IsRunning(); }),
                           m_retiredReceivers.end());
  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  if (group && !group->GetName().empty()) {
    m_eventsReceiver = new CThreadEventsReceiver(ISynchronizerContextPtr(m_context.Get()), group->GetName(),
                                                 m_settings->GetListeningPort());
    m_eventsReceiver->Start();
  }
}

void CSyncEngineHost::ReloadEventSinks() {
  // A store that cannot be opened has nothing to watch; CheckStore keeps why.
  if (CheckStore()) m_eventSinks->Reload();
}

// ---------------------------------------------------------------- state

CSyncEngineHost::PartnerStanding CSyncEngineHost::GetPartnerStanding() const {
  std::lock_guard<std::mutex> lock(m_standingLock);
  return m_standing;
}

bool CSyncEngineHost::SetStanding(PartnerStanding standing) {
  std::lock_guard<std::mutex> lock(m_standingLock);
  if (m_standing == standing) return false;
  m_standing = standing;
  return true;
}

bool CSyncEngineHost::IsRunning() const {
  return m_context && m_context->GetSynchroIndicator() && m_context->GetSynchroIndicator()->IsRunning();
}

bool CSyncEngineHost::IsOnline() const { return m_context && m_context->GetOnlineIndicator()->IsOnline(); }

bool CSyncEngineHost::IsPartnershipEstablished() const {
  return m_context && m_context->GetPartnershipIndicator()->IsEstablished();
}

int64_t CSyncEngineHost::GetLastSyncTime() {
  // Only a run that ended without a failure counts.
  int64_t last = m_context->GetSynchroIndicator()->GetLastSuccess();
  if (last == 0) last = m_settings->GetLastSyncTime();
  m_settings->SetLastSyncTime(last);
  return last;
}

std::string CSyncEngineHost::GetStoreFault() const {
  std::lock_guard<std::mutex> lock(m_storeFaultLock);
  return m_storeFault;
}

bool CSyncEngineHost::CheckStore() {
  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  CMessageStorePtr store = m_context->GetMapiMessageStore();
  std::string fault, details;
  if (group && store) {
    try {
      store->GetSessionCache()->GetSession(group->GetLocalProfile());
    } catch (const Error::VmExceptionStoreUnavailable& e) {
      fault = e.GetText();
      details = e.GetDetails();
    } catch (...) {
      // Not the store: the run that meets this failure reports it.
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_storeFaultLock);
    if (fault == m_storeFault) return fault.empty();
    m_storeFault = fault;
  }
  if (!fault.empty())
    LogError(FormatStr("CSyncEngineHost - the mail store cannot be opened: %s (%s)", fault.c_str(), details.c_str()));
  else
    SyncLogInfo(m_context->GetLog(), "CSyncEngineHost - the mail store opens again");
  Notify([](ISyncEngineObserver& o) { o.OnStateChanged(); });
  return fault.empty();
}

CThreadEventsReceiverPtr CSyncEngineHost::GetEventsReceiver() {
  std::lock_guard<std::mutex> lock(m_receiverLock);
  return m_eventsReceiver;
}

// ---------------------------------------------------------------- engine reports

bool CSyncEngineHost::AcceptSynchroGroup(CSynchroGroupPtr group, const std::string& address, bool confirm) {
  const char* const function = "CSyncEngineHost::AcceptSynchroGroup";
  bool accepted = false;
  Logged(function, [&] {
    if (!group) return;
    // The group was described from the partner's side.
    group->SwapSides();

    CSynchroGroupPtr current;
    std::string currentId, currentName;
    {
      std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
      current = m_settings->GetActiveSynchroGroup();
      if (current) {
        currentId = current->GetId();
        currentName = current->GetName();
      }
    }
    bool switched = false;
    if (confirm || (!currentId.empty() && !StoreText::EqualNoCase(currentId, group->GetId()))) {
      // Granting a computer the Outlook data is the user's decision; with
      // nobody there to answer, the answer is no. No lock is held while the
      // user thinks: the UI thread reads the settings meanwhile.
      SPartnershipProposal proposal{group->GetName(), address, current ? currentName : std::string()};
      ISyncEngineObserver::Answer answer = ISyncEngineObserver::Answer::Nobody;
      Notify([&](ISyncEngineObserver& observer) {
        if (answer == ISyncEngineObserver::Answer::Nobody) answer = observer.ConfirmPartnership(proposal);
      });
      if (answer == ISyncEngineObserver::Answer::Nobody) {
        LogError(FormatStr("%s - partnership proposed by '%s' at %s refused: nobody is there to confirm it", function,
                           group->GetName().c_str(), address.c_str()));
        return;
      }
      if (answer != ISyncEngineObserver::Answer::Yes) return;
      switched = current.Get() != nullptr;
    } else if (!currentName.empty()) {
      group->SetName(currentName);
    }

    std::set<std::string> oldIds, newIds;
    if (current && current->GetFolderAssocTrees()) {
      if (CFolderAssocDescTreePtr tree = current->GetFolderAssocTrees()->GetActive()) oldIds = tree->GetLocalFolderIds();
    }
    if (group->GetFolderAssocTrees()) {
      if (CFolderAssocDescTreePtr tree = group->GetFolderAssocTrees()->GetActive()) newIds = tree->GetLocalFolderIds();
    }
    {
      std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
      // A choice of pairs made here that the partner has not seen yet stays.
      if (current) group->KeepLocalChoice(*current);
      if (!current || !StoreText::EqualNoCase(currentId, group->GetId())) ForgetLastSync();
      m_settings->SetActiveSynchroGroup(group);
      m_settings->Save();
    }
    CRegOptionsManager().SetAlreadyConfigured(1);

    if (switched || !current) {
      RestartEventsReceiver();
      Notify([](ISyncEngineObserver& o) { o.OnConnecting(); });
    }
    if (oldIds != newIds) {
      Notify([](ISyncEngineObserver& o) { o.OnFolderListChanged(); });
      ReloadEventSinks();
    }
    Notify([](ISyncEngineObserver& o) { o.OnStateChanged(); });
    accepted = true;
  });
  return accepted;
}

void CSyncEngineHost::SetOnlineState(bool online) {
  m_context->GetOnlineIndicator()->SetOnline(online);
  // The partner took the channel: it takes this computer as its partner.
  if (online) SetStanding(PartnerStanding::Partner);
  bool runEnded = false;
  if (!online) {
    // A run the partner left does not count as a synchronisation.
    CSynchroIndicatorPtr indicator = m_context->GetSynchroIndicator();
    runEnded = indicator->IsRunning();
    indicator->RecordFailure("The partner stopped answering before the synchronization finished.", false);
    indicator->Set(false, SyncNow());
    m_context->GetPartnershipIndicator()->SetEstablished(false);
  }
  Notify([](ISyncEngineObserver& o) { o.OnStateChanged(); });
  if (runEnded) Notify([](ISyncEngineObserver& o) { o.OnSynchroStateChanged(); });
}

void CSyncEngineHost::SetPartnershipState(bool established) {
  m_context->GetPartnershipIndicator()->SetEstablished(established);
  bool firstRun = false;
  if (established) {
    std::lock_guard<std::mutex> lock(m_standingLock);
    firstRun = m_firstRunPending;
    m_firstRunPending = false;
  }
  // The partner confirmed a partnership made here: its first run.
  if (firstRun) {
    SyncLogInfo(m_context->GetLog(), "CSyncEngineHost - the partner confirmed the new partnership; the first "
                                     "synchronization starts.");
    m_synchronizerThread->RequestSynchro();
  }
  Notify([](ISyncEngineObserver& o) { o.OnStateChanged(); });
}

void CSyncEngineHost::OnPartnerRefusal(const std::string&) {
  CSynchroGroupPtr group;
  {
    std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
    group = m_settings->GetActiveSynchroGroup();
    if (group) group = group->Clone();
  }
  if (!group) return;
  // No run with this partner has finished: the partnership is new and the
  // partner has not said yes to it yet.
  const bool neverSynchronised = GetLastSyncTime() == 0;
  CPartnershipProposalPtr proposal;
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(m_standingLock);
    if (m_stopped || m_standing == PartnerStanding::Asking || m_standing == PartnerStanding::Declined) return;
    if (neverSynchronised && !StoreText::EqualNoCase(m_proposedId, group->GetId())) {
      const std::string id = group->GetId();
      m_proposedId = id;
      CSyncEngineLinkPtr link = m_link;
      proposal = new CPartnershipProposal(
          ISynchronizerContextPtr(m_context.Get()), group, m_settings->GetListeningPort(),
          [link, id](CPartnershipProposal::Answer answer, const std::string& partner, const std::string& text) {
            link->Call([&](CSyncEngineHost& h) { h.OnProposalAnswered(id, answer, partner, text); });
          });
      if (m_proposal) m_proposal->RequestStop();
      m_proposal = proposal;
      m_standing = PartnerStanding::Asking;
      changed = true;
    } else if (m_standing != PartnerStanding::NotPartner) {
      m_standing = PartnerStanding::NotPartner;
      changed = true;
    }
  }
  if (proposal) {
    SyncLogInfo(m_context->GetLog(), FormatStr("CSyncEngineHost - proposing the partnership to %s; its user is asked",
                                               group->GetName().c_str()));
    if (!proposal->Start()) OnProposalAnswered(group->GetId(), CPartnershipProposal::Answer::NotAsked, "", "");
  }
  if (changed) Notify([](ISyncEngineObserver& o) { o.OnStateChanged(); });
}

void CSyncEngineHost::OnProposalAnswered(const std::string& groupId, CPartnershipProposal::Answer answer,
                                         const std::string& partnerName, const std::string& text) {
  using Answer = CPartnershipProposal::Answer;
  if (!text.empty()) {
    if (answer == Answer::Accepted || answer == Answer::Declined)
      SyncLogInfo(m_context->GetLog(), "CSyncEngineHost - " + text);
    else
      LogError("CSyncEngineHost - " + text);
  }
  {
    std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
    CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
    // Another partnership meanwhile: this answer is of no use any more.
    if (!group || !StoreText::EqualNoCase(group->GetId(), groupId)) return;
    if (answer == Answer::Accepted && !partnerName.empty() &&
        !StoreText::EqualNoCase(group->GetPartnerComputerName(), partnerName)) {
      group->SetPartnerComputerName(partnerName);
      m_settings->Save();
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_standingLock);
    m_proposal = CPartnershipProposalPtr();
    switch (answer) {
      case Answer::Accepted:
        // Its channel comes up at the next try; the first run follows.
        m_firstRunPending = true;
        m_standing = PartnerStanding::Partner;
        break;
      case Answer::Declined:
        m_standing = PartnerStanding::Declined;
        break;
      case Answer::NotAsked:
        // Nobody was asked: the next refusal proposes again.
        m_proposedId.clear();
        m_standing = PartnerStanding::Partner;
        break;
      case Answer::NoAnswer:
        // The question may still be open there: not asked twice.
        break;
    }
  }
  // A yes: the channel comes up at its next try.
  if (answer == Answer::Accepted) Notify([](ISyncEngineObserver& o) { o.OnConnecting(); });
  Notify([](ISyncEngineObserver& o) { o.OnStateChanged(); });
}

void CSyncEngineHost::OnSynchroStateChanged() {
  // After a run, a store that could not be opened is tried again: once it
  // opens (the user put the file back), auto-sync watches it again.
  if (!IsRunning() && !GetStoreFault().empty())
    Logged("CSyncEngineHost::OnSynchroStateChanged", [this] { ReloadEventSinks(); });
  Notify([](ISyncEngineObserver& o) { o.OnSynchroStateChanged(); });
}

void CSyncEngineHost::TriggerSynchro() {
  if (IsRunning())
    SetEvent(m_synchronizerThread->GetAnotherSyncEvent());
  else
    SetEvent(m_synchronizerThread->GetSyncNowEvent());
}

void CSyncEngineHost::SetProgressFolder(const std::string& name, const std::string& entryId) {
  Notify([&](ISyncEngineObserver& o) { o.OnProgressFolder(name, entryId); });
}

void CSyncEngineHost::SetProgressAction(const std::string& name, int action) {
  Notify([&](ISyncEngineObserver& o) { o.OnProgressAction(name, action); });
}

void CSyncEngineHost::SetProgressRange(int range) {
  Notify([&](ISyncEngineObserver& o) { o.OnProgressRange(range); });
}

void CSyncEngineHost::SetProgressPos(int pos) {
  Notify([&](ISyncEngineObserver& o) { o.OnProgressPos(pos); });
}

void CSyncEngineHost::ShowHints(const CRefCountedVector<Hints::CHintBase>& hints) {
  for (const CRefCountPtr<Hints::CHintBase>& ptr : hints) {
    Hints::CHintBase* hint = ptr.Get();
    if (!hint) continue;
    switch (hint->GetType()) {
      case Hints::CHintSetProgressRange::TypeId:
        SetProgressRange(static_cast<Hints::CHintSetProgressRange*>(hint)->GetValue());
        break;
      case Hints::CHintSetProgressPos::TypeId:
        SetProgressPos(static_cast<Hints::CHintSetProgressPos*>(hint)->GetValue());
        break;
      case Hints::CHintProgressActionSwitched::TypeId: {
        auto* h = static_cast<Hints::CHintProgressActionSwitched*>(hint);
        SetProgressAction(h->GetName(), h->GetAction());
        break;
      }
      case Hints::CHintProgressFolderSwitched::TypeId: {
        auto* h = static_cast<Hints::CHintProgressFolderSwitched*>(hint);
        SetProgressFolder(h->GetFolderName(), h->GetFolderId());
        break;
      }
      case Hints::CHintValidatePartnership::TypeId: {
        auto* h = static_cast<Hints::CHintValidatePartnership*>(hint);
        std::string active;
        if (IConfigurationManagerPtr manager = m_context->GetConfigurationManager())
          active = manager->GetActiveGroupName();
        SetPartnershipState(!active.empty() && StoreText::EqualNoCase(active, h->GetPartnership()));
        break;
      }
      default:
        break;
    }
  }
}

void CSyncEngineHost::OnConfigurationChanged() {
  m_settings->Save();
  ReloadEventSinks();
  Notify([](ISyncEngineObserver& o) { o.OnFolderListChanged(); });
}

void CSyncEngineHost::ShowErrorNotification(int code) {
  Notify([code](ISyncEngineObserver& o) { o.OnErrorNotification(code); });
}

void CSyncEngineHost::ClearErrorNotification() {
  Notify([](ISyncEngineObserver& o) { o.OnErrorNotification(0); });
}

}  // namespace Sync
