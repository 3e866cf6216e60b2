// The main window's logic: its creation and destruction (which start and
// stop the engine host), the observer calls that reach it from the host and
// the status it shows. The commands are DlgPairwellCommands.cpp, the system
// and tray menus DlgPairwellMenus.cpp; where the controls sit and what the
// window paints is DlgPairwellLayout.cpp.
#include "DlgPairwell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QProgressBar>
#include <QThread>
#include <algorithm>
#include <ctime>

#include "BCGPStaticEx.h"
#include "BCGPURLLinkButtonNoFocus.h"
#include "CLogFile.h"
#include "DetailedFolderListCtrl.h"
#include "MainToolbar.h"
#include "NotificationFieldCtrl.h"
#include "NotificationWindow.h"
#include "UiResources.h"
#include "UiTypes.h"
#include "VmExceptionText.h"
#include "VmHelpers.h"
#include "VmHyperLink.h"
#include "WindowMessage.h"
#include "winsys.h"

using Dictionaries::FillText;

namespace {

std::string Str(UINT id) { return Platform::LoadResString(id); }
QString QStr(UINT id) { return QString::fromStdString(Platform::LoadResString(id)); }

void LogError(const std::string& text) {
  try {
    Patterns::CMeyersSingletonT<CLogFile>::Instance().LogError(text);
  } catch (...) {
  }
}

void LogInfo(const std::string& text) {
  try {
    Patterns::CMeyersSingletonT<CLogFile>::Instance().LogInfo(text);
  } catch (...) {
  }
}

// Carries a batch of progress reports to the window.
class CProgressEvent : public QEvent {
 public:
  explicit CProgressEvent(std::shared_ptr<CDlgPairwell::SProgressBatch> batch)
      : QEvent(EventType()), m_batch(std::move(batch)) {}
  static QEvent::Type EventType() {
    static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  const std::shared_ptr<CDlgPairwell::SProgressBatch>& Batch() const { return m_batch; }

 private:
  std::shared_ptr<CDlgPairwell::SProgressBatch> m_batch;
};

}  // namespace

// ---------------------------------------------------------------- construction

CDlgPairwell::CDlgPairwell(std::shared_ptr<Sync::CSyncEngineHost> host) : QDialog(nullptr), m_host(std::move(host)) {
  setObjectName("DlgPairwell");
  m_icon = UI::LoadProgramIcon(234);
  m_iconNotConnected = UI::LoadProgramIcon(318);
  m_iconConnected = UI::LoadProgramIcon(269);
  m_connectingTimer.setSingleShot(true);
  connect(&m_connectingTimer, &QTimer::timeout, this, &CDlgPairwell::OnConnectingTimeOut);
  m_freedMemoryTimer.setSingleShot(true);
  connect(&m_freedMemoryTimer, &QTimer::timeout, this, [this] {
    if (IsRunning()) return;
    size_t held = VmFreedMemory::FreeHeld();
    if (m_freedMemory.AfterWork())
      LogInfo(FormatStr("CDlgPairwell - the %zu KB the runs left free in the heap went back to the system", held >> 10));
  });
  m_runHandBackTimer.setInterval(kRunHandBackMs);
  connect(&m_runHandBackTimer, &QTimer::timeout, this, [this] {
    if (IsRunning())
      VmFreedMemory::HandBack();
    else
      m_runHandBackTimer.stop();
  });
  m_host->SetSenderFactory([this] { return CreateNotificationSender(); });
  m_host->AddObserver(this);
}

CDlgPairwell::~CDlgPairwell() {
  DestroyWindow();
  // No observer call reaches this window, its tray icon or its pop-up once
  // they are removed; calls under way have ended.
  m_host->RemoveObserver(this);
  m_trayIcon.Unwatch();
  m_startNotifier.reset();
  m_host->SetSenderFactory([] { return CNotificationSenderPtr(new CNotificationSender); });
  m_animationTimer.stop();
  m_connectingTimer.stop();
  m_freedMemoryTimer.stop();
  m_runHandBackTimer.stop();
}

// ---------------------------------------------------------------- initialisation

bool CDlgPairwell::OnInitDialog() {
  if (m_initialised) return true;
  m_initialised = true;
  try {
    m_userData = kInstanceMarker;
    setWindowIcon(m_icon);
    setWindowTitle(kTitle);

    InitControls();
    m_thisComputer->setText(QString::fromStdString(Platform::ComputerName()));
    m_partnerName->clear();
    m_folderLabel->clear();
    HideDetails();

    m_trayIcon.Add(this);
    m_trayIcon.Watch(m_host.get());
    m_startNotifier = std::make_unique<CSyncStartNotifier>(*m_host);
    // The desktop opens this menu for the icon; it is filled afresh each
    // time, as the window's state decides what it offers.
    m_trayMenu = new QMenu(this);
    CTrayIcon::FillMenu(*m_trayMenu);
    connect(m_trayMenu, &QMenu::aboutToShow, this, [this] { CTrayIcon::FillMenu(*m_trayMenu, GetTrayWindowEntries()); });
    connect(m_trayMenu, &QMenu::triggered, this, [this](QAction* a) { OnTrayMenuCommand(a->data().toUInt()); });
    m_trayIcon.SetMenu(m_trayMenu);
    // Alt+Space opens the system menu at the window's corner, where the
    // window menu opens.
    auto* systemMenuKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
    connect(systemMenuKey, &QShortcut::activated, this, [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
    UpdateSystemMenu();

    // Subclassed as a dialog's link is: only then does it take its text.
    m_helpLink->SubclassWindow();
    m_helpLink->SetURL(Str(187), std::string());
    m_helpLink->SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(96, 96, 96));

    bool partnership = false;
    {
      CWaitCursor wait;
      partnership = m_host->Start();
    }
    // Settings that could not be read: the user hears what happened and
    // what to do before anything else. A damaged file left no partnership,
    // so the wizard is offered even where the program was set up before.
    const CSettings::ELoadResult loaded = Settings()->GetLoadOutcome().result;
    const bool damaged = loaded == CSettings::ELoadResult::Damaged;
    const bool unreadable = loaded == CSettings::ELoadResult::Unreadable;
    std::string settingsWarning = damaged || unreadable ? Settings()->DescribeLoadOutcome() : std::string();
    if (!settingsWarning.empty()) {
      LogError("CDlgPairwell::OnInitDialog - " + settingsWarning);
      ShowLastingNotice(settingsWarning);
    }
    if (!partnership) {
      DWORD configured = CRegOptionsManager().GetOption(CRegOptionsManager::kAlreadyConfigured);
      bool openWizard = !configured;
      if (!settingsWarning.empty()) {
        if (damaged && configured)
          openWizard = MessageBoxA(nullptr, (settingsWarning + "\n\n" + Str(402)).c_str(), kTitle,
                                   MB_ICONWARNING | MB_YESNO) == IDYES;
        else
          MessageBoxA(nullptr, settingsWarning.c_str(), kTitle, MB_ICONWARNING | MB_OK);
      }
      // A finished wizard's first synchronisation starts once the partner
      // has accepted (the engine host starts it).
      if (openWizard) DisplayConfigurationWizard();
    } else {
      if (!settingsWarning.empty()) MessageBoxA(nullptr, settingsWarning.c_str(), kTitle, MB_ICONWARNING | MB_OK);
      m_partnerName->setText(QString::fromStdString(Settings()->GetActiveGroupName()));
      BeginConnecting();
      // This computer's store cannot be opened: said at once, and the window
      // keeps saying it (OnStatusRefresh) until the store opens.
      const std::string storeFault = m_host->GetStoreFault();
      if (!storeFault.empty())
        MessageBoxA(nullptr, FillText(Str(432), {storeFault}).c_str(), kTitle, MB_ICONWARNING | MB_OK);
    }
    PostWindowMessage(this, WM_STATUS_REFRESH);
  } catch (const Error::VmException& e) {
    e.ShowMessageBox(Error::VmException::kDefaultBoxFlags);
    LogError(FormatStr("CDlgPairwell::OnInitDialog - %s", e.GetText().c_str()));
    done(QDialog::Rejected);
  } catch (...) {
    MessageBoxA(nullptr, Str(129).c_str(), kTitle, MB_ICONERROR | MB_OK);
    done(QDialog::Rejected);
  }
  return true;
}

// ---------------------------------------------------------------- shutdown

void CDlgPairwell::DestroyWindow() {
  if (m_destroyed) return;
  m_destroyed = true;
  // Calls that wait for the UI thread give up from here on: the UI thread
  // may be about to wait for them.
  m_closing = true;
  m_trayIcon.Unwatch();
  m_host->Stop();
  m_trayIcon.Remove();
  hide();
}

// ---------------------------------------------------------------- window plumbing

bool CDlgPairwell::event(QEvent* event) {
  if (event->type() == QEvent::Show || event->type() == QEvent::Hide) m_shownToUser = isVisible();
  if (event->type() == CWindowCallEvent::EventType()) {
    if (!m_destroyed) static_cast<CWindowCallEvent*>(event)->Run();
    return true;
  }
  if (event->type() == CProgressEvent::EventType()) {
    if (!m_destroyed) {
      ShowProgress(static_cast<CProgressEvent*>(event)->Batch());
      ArmProgressLook();
    }
    return true;
  }
  if (event->type() != CWindowMessageEvent::EventType()) return QDialog::event(event);
  auto* msg = static_cast<CWindowMessageEvent*>(event);
  if (m_destroyed) return true;
  switch (msg->GetMessage()) {
    case WM_STATUS_REFRESH:
      // Changes from here on post a refresh of their own.
      m_statusRefreshPending = false;
      OnStatusRefresh();
      break;
    case WM_SYNCHRO_STATE_CHANGED:
      OnSynchroStateChangedMsg();
      break;
    case WM_PARTNER_CONNECTING:
      BeginConnecting();
      break;
    case WM_FOLDER_LIST_REFRESH:
      OnFolderListRefresh();
      break;
    case WM_ERROR_NOTIFICATION:
      OnErrorNotificationMsg(static_cast<int>(msg->GetWParam()));
      break;
    case CTrayIcon::kCallbackMessage:
      OnTrayNotify(static_cast<UINT>(msg->GetLParam()));
      break;
    default:
      break;
  }
  return true;
}

bool CDlgPairwell::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_progress && event->type() == CWindowMessageEvent::EventType()) {
    auto* msg = static_cast<CWindowMessageEvent*>(event);
    if (msg->GetMessage() == PBM_SETRANGE32) SetProgressBarRange(static_cast<int>(msg->GetLParam()));
    if (msg->GetMessage() == PBM_SETPOS) SetProgressBarPos(static_cast<int>(msg->GetWParam()));
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void CDlgPairwell::SetProgressBarRange(int range) {
  // A range of 0 (a run that has not counted its items yet) is an empty
  // bar; the widget itself would draw an endless busy bar.
  m_progressRange = std::max(0, range);
  m_progress->setRange(0, std::max(1, m_progressRange));
  m_progress->setValue(std::min(m_progress->value(), m_progressRange));
}

void CDlgPairwell::SetProgressBarPos(int pos) { m_progress->setValue(std::clamp(pos, 0, m_progressRange)); }

// ---------------------------------------------------------------- observer calls (any thread)

void CDlgPairwell::OnStateChanged() {
  // The refresh reads the state afresh when it runs: one pending is enough.
  if (!m_statusRefreshPending.exchange(true)) PostWindowMessage(this, WM_STATUS_REFRESH);
}

void CDlgPairwell::OnSynchroStateChanged() {
  ForgetShownAction();
  // The run's start empties the bar and the statuses: the new run's reports
  // are shown after that, the last run's before.
  CloseProgressBatch();
  PostWindowMessage(this, WM_SYNCHRO_STATE_CHANGED);
}

void CDlgPairwell::ForgetShownAction() {
  std::lock_guard<std::mutex> lock(m_shownActionLock);
  m_shownAction.clear();
}

void CDlgPairwell::OnConnecting() { PostWindowMessage(this, WM_PARTNER_CONNECTING); }

void CDlgPairwell::OnFolderListChanged() {
  CloseProgressBatch();
  PostWindowMessage(this, WM_FOLDER_LIST_REFRESH);
}

void CDlgPairwell::SetFolderLabel(const std::string& name) {
  m_folderLabel->setText(QString::fromStdString(FillText(Str(186), {name})));
}

void CDlgPairwell::OnProgressFolder(const std::string& name, const std::string& entryId) {
  ForgetShownAction();
  AddProgress([&](SProgressBatch& batch) {
    // A folder left before it had an action leaves nothing to show.
    if (batch.steps.empty() || batch.steps.back().hasAction || !batch.steps.back().hasFolder) batch.steps.emplace_back();
    SProgressStep& step = batch.steps.back();
    step.hasFolder = true;
    step.folderName = name;
    step.folderId = entryId;
  });
}

void CDlgPairwell::OnProgressAction(const std::string& name, int action) {
  std::string text = m_syncActions.Lookup(action);
  // The partner repeats the action with every item it sends: only a change
  // of what the window shows is reported.
  {
    std::lock_guard<std::mutex> lock(m_shownActionLock);
    std::string shown = name + '\n' + text;
    if (shown == m_shownAction) return;
    m_shownAction = std::move(shown);
  }
  AddProgress([&](SProgressBatch& batch) {
    // The folder's row shows its latest action only.
    if (batch.steps.empty()) batch.steps.emplace_back();
    SProgressStep& step = batch.steps.back();
    step.hasAction = true;
    step.actionName = name;
    step.actionText = text;
  });
}

void CDlgPairwell::OnProgressRange(int range) {
  AddProgress([range](SProgressBatch& batch) { batch.range = range; });
}

void CDlgPairwell::OnProgressPos(int pos) {
  AddProgress([pos](SProgressBatch& batch) { batch.pos = pos; });
}

void CDlgPairwell::AddProgress(const std::function<void(SProgressBatch&)>& add) {
  if (QThread::currentThread() == thread()) {
    // What is still open was reported first: shown before this report (its
    // event then finds it empty).
    std::shared_ptr<SProgressBatch> open;
    {
      std::lock_guard<std::mutex> lock(m_progressLock);
      open = m_openProgress;
    }
    if (open && !m_destroyed) ShowProgress(open);
    auto batch = std::make_shared<SProgressBatch>();
    add(*batch);
    if (!m_destroyed) ShowProgress(batch);
    return;
  }
  if (m_closing) return;
  std::shared_ptr<SProgressBatch> opened;
  {
    std::lock_guard<std::mutex> lock(m_progressLock);
    if (!m_openProgress) {
      m_openProgress = std::make_shared<SProgressBatch>();
      // While the window looks by its timer, a new batch waits for the look.
      if (!m_progressLookArmed) {
        opened = m_openProgress;
        opened->posted = true;
      }
    }
    add(*m_openProgress);
  }
  if (opened) {
    ++m_progressEvents;
    QCoreApplication::postEvent(this, new CProgressEvent(opened));
  }
}

void CDlgPairwell::CloseProgressBatch() {
  std::shared_ptr<SProgressBatch> closed;
  {
    std::lock_guard<std::mutex> lock(m_progressLock);
    closed.swap(m_openProgress);
    if (closed && closed->posted) closed.reset();
    if (closed) closed->posted = true;
  }
  // A batch left for the window's look goes now, ahead of what closed it.
  if (closed) {
    ++m_progressEvents;
    QCoreApplication::postEvent(this, new CProgressEvent(closed));
  }
}

void CDlgPairwell::ArmProgressLook() {
  {
    std::lock_guard<std::mutex> lock(m_progressLock);
    if (m_progressLookArmed) return;
    m_progressLookArmed = true;
  }
  QTimer::singleShot(kProgressLookMs, this, [this] { OnProgressLook(); });
}

void CDlgPairwell::OnProgressLook() {
  std::shared_ptr<SProgressBatch> open;
  {
    std::lock_guard<std::mutex> lock(m_progressLock);
    open = m_openProgress;
    // Nothing came since the last look: the next report posts again.
    if (!open) m_progressLookArmed = false;
  }
  if (!open) return;
  if (!m_destroyed) ShowProgress(open);
  QTimer::singleShot(kProgressLookMs, this, [this] { OnProgressLook(); });
}

void CDlgPairwell::ShowProgress(const std::shared_ptr<SProgressBatch>& batch) {
  SProgressBatch shown;
  {
    std::lock_guard<std::mutex> lock(m_progressLock);
    if (m_openProgress == batch) m_openProgress.reset();
    shown = std::move(*batch);
    *batch = SProgressBatch();
  }
  if (!m_folderList || !m_progress) return;  // reported before the controls were made
  for (const SProgressStep& step : shown.steps) {
    if (step.hasFolder) {
      SetFolderLabel(step.folderName);
      m_folderList->SendMessage(UI::CDetailedFolderListCtrl::kMsgProgressFolder, 0,
                                reinterpret_cast<LPARAM>(step.folderId.c_str()));
    }
    if (step.hasAction) {
      m_folderList->SendMessage(UI::CDetailedFolderListCtrl::kMsgProgressAction, 0,
                                reinterpret_cast<LPARAM>(step.actionText.c_str()));
      SetFolderLabel(step.actionName);
    }
  }
  if (shown.range) SetProgressBarRange(*shown.range);
  if (shown.pos) SetProgressBarPos(*shown.pos);
}

void CDlgPairwell::OnErrorNotification(int code) {
  // The serving threads clear the notice with every request they read: a
  // clearing goes to the window only when a notice went there since the last
  // one, so the window ends with whichever came last and is not woken for
  // every item received.
  std::lock_guard<std::mutex> lock(m_noticeLock);
  if (code == 0 && !m_noticeMayShow) return;
  m_noticeMayShow = code != 0;
  ++m_noticeEvents;
  PostWindowMessage(this, WM_ERROR_NOTIFICATION, code);
}

Sync::ISyncEngineObserver::Answer CDlgPairwell::ConfirmPartnership(const Sync::SPartnershipProposal& proposal) {
  // Nobody looks at a hidden window (a silent start): it cannot answer.
  if (!m_shownToUser || m_closing) return Answer::Nobody;
  const std::string& current = proposal.currentPartner;
  std::string text = !current.empty()
                         ? FillText(Str(174), {proposal.computer, proposal.address, current, current, proposal.computer})
                         : FillText(Str(330), {proposal.computer, proposal.address});
  // No is the default button.
  int answer = MessageBoxA(nullptr, text.c_str(), kTitle,
                           MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND);
  return answer == IDYES ? Answer::Yes : Answer::No;
}

// ---------------------------------------------------------------- message handlers

void CDlgPairwell::OnStatusRefresh() {
  if (!m_initialised || m_destroyed) return;
  const bool running = IsRunning();
  const std::string storeFault = m_host->GetStoreFault();
  ShowStoreNotice(storeFault.empty() ? std::string() : FillText(Str(432), {storeFault}));
  m_toolbar->SetButtonText(0, running ? QStr(142) : QStr(106));
  m_toolbar->RecalcLayout();
  m_detailsButton->setText(m_detailsShown ? QStr(112) : QStr(111));

  CSynchroGroupPtr group = Settings()->GetActiveSynchroGroup();
  m_partnerName->setText(QString::fromStdString(Settings()->GetActiveGroupName()));
  m_folderLabel->setVisible(running);

  int64_t last = m_host->GetLastSyncTime();
  const bool synchronisedBefore = last >= 1;
  if (synchronisedBefore) {
    std::time_t t = static_cast<std::time_t>(last);
    std::tm tm{};
    char buf[64] = {};
    std::string text;
    if (localtime_r(&t, &tm) && std::strftime(buf, sizeof(buf), "%d.%m.%Y %H:%M", &tm) > 0) text = buf;
    m_lastSyncTime->setText(QString::fromStdString(text));
  }
  m_lastSyncLabel->setVisible(synchronisedBefore);
  m_lastSyncTime->setVisible(synchronisedBefore);
  m_separator->setVisible(synchronisedBefore);
  m_autoSyncButton->setVisible(group);
  m_detailsButton->setVisible(group);
  m_notificationField->setVisible(m_errorNotice);

  // On, but with no store to watch it waits.
  QString autoText = !Settings()->GetAutoSync() ? QStr(110) : storeFault.empty() ? QStr(109) : QStr(431);
  m_autoSyncButton->setText(autoText);
  m_autoSyncButton->setToolTip(autoText);

  m_progress->setVisible(running && !m_errorNotice);
  update(m_rightPicture);
  ShowSyncAnimation(running);
  m_notificationField->update();

  bool showLink = false;
  if (running) {
    m_connectionText->setText(QStr(173));
  } else {
    bool online = m_host->IsOnline();
    bool confirmed = m_host->IsPartnershipEstablished();
    if (online && confirmed)
      m_connectionState = StateConnected;
    else if (m_connectionState != StateConnecting)
      m_connectionState = StateNotConnected;
    // The partner accepted the new partnership (the host starts the first
    // synchronisation).
    if (online && confirmed) m_firstSyncPending = false;
    bool waiting = m_connectionState == StateConnecting && m_firstSyncPending;
    std::string partnerNotice = group ? PartnerStatusText(waiting) : std::string();
    if (partnerNotice != m_partnerNotice) {
      m_partnerNotice = partnerNotice;
      UpdateNotice();
    }
    if (waiting)
      m_connectionText->setText(QString::fromStdString(FillText(Str(412), {Settings()->GetActiveGroupName()})));
    else if (m_connectionState == StateConnecting)
      m_connectionText->setText(QStr(189));
    else if (m_connectionState == StateConnected)
      m_connectionText->setText(QStr(188));
    else
      m_connectionText->setText(QStr(175));
    showLink = m_connectionState == StateNotConnected && !waiting;
    if (!storeFault.empty()) {
      // Connected or not, nothing is synchronised until the store opens.
      m_connectionText->setText(QStr(430));
      showLink = false;
    }
  }
  m_helpLink->setVisible(showLink);
  PlaceStatusTexts();
  update();
  LogShownStatus(group ? autoText.toStdString() : std::string());
}

std::string CDlgPairwell::PartnerStatusText(bool& waiting) {
  using Standing = Sync::CSyncEngineHost::PartnerStanding;
  const std::string partner = Settings()->GetActiveGroupName();
  switch (m_host->GetPartnerStanding()) {
    case Standing::Asking:
      waiting = true;
      return std::string();
    case Standing::Declined:
      waiting = false;
      return FillText(Str(442), {partner, partner, partner});
    case Standing::NotPartner:
      waiting = false;
      return FillText(Str(441), {partner, partner, partner});
    default:
      return std::string();
  }
}

void CDlgPairwell::LogShownStatus(const std::string& autoSync) {
  // The log says what the window says, when that changes.
  std::string status = m_connectionText->text().toStdString();
  if (!autoSync.empty()) status += "; " + autoSync;
  if (m_lastSyncTime->isVisibleTo(this)) status += " | last sync time " + m_lastSyncTime->text().toStdString();
  if (m_errorNotice) status += " | " + m_notificationField->m_text;
  if (status == m_loggedStatus) return;
  m_loggedStatus = status;
  LogInfo("CDlgPairwell - the window shows: " + status);
}

void CDlgPairwell::OnSynchroStateChangedMsg() {
  try {
    if (IsRunning()) {
      m_toolbar->SetButtonText(0, QStr(142));
      m_toolbar->RecalcLayout();
      m_folderLabel->setText(QString());
      m_folderLabel->show();
      m_progress->show();
      SetProgressBarRange(0);
      SetProgressBarPos(0);
      // The folder list starts the run without the last run's statuses, and
      // the last run's failure goes with them.
      OnFolderListRefresh();
      ShowLastingNotice(std::string());
      ShowSyncAnimation(true);
      update(m_statusPictureArea);
      m_runHandBackTimer.start();
    } else {
      ShowRunOutcome();
      m_runHandBackTimer.stop();
      m_freedMemoryTimer.start(kFreedMemoryDelayMs);
      if (m_host->IsOnline() && !m_host->IsPartnershipEstablished()) {
        // The partner has just taken this partnership over in the run; its
        // next heartbeat confirms it.
        BeginConnecting();
      }
    }
    OnStatusRefresh();
  } catch (...) {
    LogError("CDlgPairwell::OnSynchroStateChangedMsg - " + Str(129));
  }
}

void CDlgPairwell::OnFolderListRefresh() {
  try {
    if (CSynchroGroupPtr group = Settings()->GetActiveSynchroGroup()) ReloadFolderList(group);
  } catch (...) {
    LogError("CDlgPairwell::OnFolderListRefresh - " + Str(129));
  }
}

void CDlgPairwell::OnErrorNotificationMsg(int code) {
  // Nothing to take away: the notice and the status stand as they are.
  if (code == 0 && m_engineNotice.empty()) return;
  if (code == 0) {
    // The engine's notice goes; a failed run's or the settings' stays.
    m_engineNotice.clear();
    UpdateNotice();
  } else if (code == ISynchronizerUI::ErrorPartnerNotResponding) {
    m_connectionState = StateNotConnected;
    m_connectingTimer.stop();
    RunOfflineModeWarning();
  } else if (code == ISynchronizerUI::ErrorReceivingFailed) {
    // What the partner sent could not be kept here: the notice says from
    // where, what happened and what the user can do; the log has the
    // details.
    SServingFault fault;
    if (auto context = m_host->GetContext()) fault = context->GetServingFaults()->GetLast();
    UINT reason = 439, step = 440;
    switch (fault.kind) {
      case SServingFault::Kind::DiskFull: reason = 433, step = 434; break;
      case SServingFault::Kind::QuotaFull: reason = 435, step = 436; break;
      case SServingFault::Kind::StoreCannotWrite: reason = 437, step = 438; break;
      case SServingFault::Kind::Other: break;
    }
    ShowErrorNotice(
        FillText(Str(400), {fault.peerAddress.empty() ? Str(401) : fault.peerAddress, Str(reason), Str(step)}));
  } else if (code == ISynchronizerUI::ErrorPortInUse) {
    ShowErrorNotice(FillText(Str(410), {std::to_string(Settings()->GetListeningPort())}));
  } else {
    ShowErrorNotice(m_errorNotices.Lookup(code));
  }
  OnStatusRefresh();
}

void CDlgPairwell::ShowErrorNotice(const std::string& text) {
  m_engineNotice = text;
  UpdateNotice();
}

void CDlgPairwell::ShowLastingNotice(const std::string& text) {
  m_lastingNotice = text;
  UpdateNotice();
}

void CDlgPairwell::ShowStoreNotice(const std::string& text) {
  if (text == m_storeNotice) return;
  m_storeNotice = text;
  UpdateNotice();
}

void CDlgPairwell::UpdateNotice() {
  // The store's notice names the cause of the failed runs, so it goes before
  // theirs.
  const std::string& text = !m_engineNotice.empty()    ? m_engineNotice
                            : !m_storeNotice.empty()   ? m_storeNotice
                            : !m_partnerNotice.empty() ? m_partnerNotice
                                                       : m_lastingNotice;
  // What the window tells the user is in the log too (a failed run's notice
  // and the settings' warning are logged where they are made).
  if (text != m_notificationField->m_text && !text.empty() && text != m_lastingNotice)
    LogInfo("CDlgPairwell - notice: " + text);
  m_errorNotice = !text.empty();
  m_notificationField->m_text = text;
  // The box grows downwards to hold a longer text, the computers with it.
  ArrangeStatusArea();
  PlaceStatusTexts();
  if (!text.empty()) m_notificationField->raise();
  update();
}

void CDlgPairwell::ShowRunOutcome() {
  auto indicator = m_host->GetContext()->GetSynchroIndicator();
  const Sync::CSynchroIndicator::SRunOutcome outcome = indicator->GetOutcome();
  if (outcome.sequence == 0 || outcome.sequence == m_shownRun) return;
  m_shownRun = outcome.sequence;
  if (outcome.ok) {
    ShowLastingNotice(std::string());
    return;
  }
  // One line, without the partner's prefix; a failure the partner sent
  // back happened on that computer.
  std::string reason;
  for (char c : outcome.reason) {
    if (c == '\r') continue;
    if (c != '\n')
      reason += c;
    else if (!reason.empty() && reason.back() != ' ')
      reason += ' ';
  }
  static const std::string kPartnerPrefix = "Server error: ";
  const bool onPartner = !outcome.servingSide && reason.compare(0, kPartnerPrefix.size(), kPartnerPrefix) == 0;
  if (onPartner) reason.erase(0, kPartnerPrefix.size());
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  if (reason.empty()) reason = Str(409);
  std::string partner = Settings()->GetActiveGroupName();
  if (partner.empty()) partner = Str(401);
  std::string text;
  if (outcome.servingSide)
    text = FillText(Str(405), {partner, reason});
  else if (onPartner)
    text = FillText(Str(406), {partner, reason, partner});
  else
    text = FillText(Str(407), {partner, reason});
  LogError("CDlgPairwell - " + text);
  ShowLastingNotice(text);
  // The folder worked on failed; those not reached were not synchronised.
  const std::string current = m_folderList->GetCurrentFolder();
  for (int row = 0; row < m_folderList->GetItemCount(); ++row) {
    if (!m_folderList->GetItemText(row, 1).empty()) continue;
    m_folderList->SetItemText(row, 1, Str(408));
  }
  if (!current.empty()) m_folderList->SendMessage(UI::CDetailedFolderListCtrl::kMsgProgressAction, 0,
                                                  reinterpret_cast<LPARAM>(Str(403).c_str()));
}

void CDlgPairwell::NextAnimationFrame() {
  if (m_animationFrames.empty()) return;
  m_animationFrame = (m_animationFrame + 1) % static_cast<int>(m_animationFrames.size());
  m_animation->setPixmap(m_animationFrames[m_animationFrame]);
}

void CDlgPairwell::ShowSyncAnimation(bool on) {
  if (on) {
    m_animation->show();
    if (!m_animationTimer.isActive()) {
      if (!m_animationFrames.empty()) m_animation->setPixmap(m_animationFrames[m_animationFrame]);
      m_animationTimer.start(80);
    }
  } else {
    m_animationTimer.stop();
    m_animation->hide();
  }
  update(m_statusPictureArea);
}

// ---------------------------------------------------------------- helpers

CDlgPairwell::CWaitCursor::CWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }

CDlgPairwell::CWaitCursor::~CWaitCursor() { QApplication::restoreOverrideCursor(); }

void CDlgPairwell::BeginConnecting() {
  // Until the partner's channel is up and its heartbeat has confirmed the
  // partnership the window says "Connecting...", not "Not connected.";
  // once the time is up without both, it says so.
  if (m_host->IsOnline() && m_host->IsPartnershipEstablished()) return;
  m_connectionState = StateConnecting;
  m_connectingTimer.start(kConnectingMs);
}

void CDlgPairwell::OnConnectingTimeOut() {
  if (m_connectionState == StateConnecting) m_connectionState = StateNotConnected;
  OnStatusRefresh();
}

void CDlgPairwell::ReloadFolderList(const CSynchroGroupPtr& group) {
  if (!group || !m_folderList) return;
  CFolderAssocDescTreeVectorPtr trees = group->GetFolderAssocTrees();
  CFolderAssocDescTreePtr tree = trees ? trees->GetActive() : CFolderAssocDescTreePtr();
  m_folderList->Reload(CFolderAssocDescNodePtr(tree.Get()));
}

void CDlgPairwell::ShowAndActivate() {
  showNormal();
  raise();
  activateWindow();
}

void CDlgPairwell::HandleCommandException(const std::function<void()>& body, UINT unhandledFlags) {
  try {
    body();
  } catch (const Error::VmException& e) {
    e.ShowMessageBox(Error::VmException::kDefaultBoxFlags);
  } catch (...) {
    MessageBoxA(nullptr, Str(129).c_str(), kTitle, unhandledFlags);
  }
}
