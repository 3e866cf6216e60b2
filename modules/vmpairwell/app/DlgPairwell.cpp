// The main window's logic: the engine objects it owns, the window interface
// worker threads call, the status it shows and its commands. Where the
// controls sit and what the window paints is DlgPairwellLayout.cpp.
#include "DlgPairwell.h"

#include "MainWindowLink.h"

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QShortcut>
#include <QProgressBar>
#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "AboutDlg.h"
#include "BCGPStaticEx.h"
#include "BCGPURLLinkButtonNoFocus.h"
#include "CLogFile.h"
#include "DetailedFolderListCtrl.h"
#include "DlgOfflineModeWarning.h"
#include "DlgProgramSettings.h"
#include "GlobalObjects.h"
#include "Hints.h"
#include "MainToolbar.h"
#include "NotificationFieldCtrl.h"
#include "NotificationWindow.h"
#include "NewSyncConfigWizard.h"
#include "Notifs.h"
#include "PartnershipEditorWizard.h"
#include "UiResources.h"
#include "UiTypes.h"
#include "VmExceptionText.h"
#include "VmFsPathT.h"
#include "VmHelpers.h"
#include "VmHyperLink.h"
#include "WindowMessage.h"
#include "winsys.h"


namespace {

std::string Str(UINT id) { return Platform::LoadResString(id); }
QString QStr(UINT id) { return QString::fromStdString(Platform::LoadResString(id)); }

// Fills the "%s" places of a table text in order; the values go in as text,
// never as a format.
std::string FillText(std::string format, const std::vector<std::string>& values) {
  std::string out;
  size_t v = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      if (v < values.size()) out += values[v++];
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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

// A call that a worker thread hands to the UI thread and waits for.
struct CWindowCall {
  std::function<void()> fn;
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
};

QEvent::Type WindowCallEventType() {
  static const QEvent::Type type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

class CWindowCallEvent : public QEvent {
 public:
  explicit CWindowCallEvent(std::shared_ptr<CWindowCall> call) : QEvent(WindowCallEventType()), m_call(std::move(call)) {}
  ~CWindowCallEvent() override {
    // Run or dropped: the waiting thread goes on either way.
    std::lock_guard<std::mutex> g(m_call->lock);
    m_call->finished = true;
    m_call->done.notify_all();
  }
  void Run() { m_call->fn(); }

 private:
  std::shared_ptr<CWindowCall> m_call;
};

}  // namespace

// ---------------------------------------------------------------- construction

CDlgPairwell::CDlgPairwell() : QDialog(nullptr) {
  CSettingsPtr settings(new CSettings);
  settings->Load();
  Construct(settings, IMessageStorePtr());
}

CDlgPairwell::CDlgPairwell(const CSettingsPtr& settings, const IMessageStorePtr& store) : QDialog(nullptr) {
  Construct(settings, store);
}

void CDlgPairwell::Construct(const CSettingsPtr& settings, const IMessageStorePtr& store) {
  setObjectName("DlgPairwell");
  m_icon = UI::LoadProgramIcon(234);
  m_iconNotConnected = UI::LoadProgramIcon(318);
  m_iconConnected = UI::LoadProgramIcon(269);

  m_settings = settings ? settings : CSettingsPtr(new CSettings);
  m_connectingTimer.setSingleShot(true);
  connect(&m_connectingTimer, &QTimer::timeout, this, &CDlgPairwell::OnConnectingTimeOut);
  // The engine holds the link, never the dialog itself: threads left to run
  // out may call it after the dialog is gone.
  m_windowLink = CMainWindowLink::Create(this);
  IMainWindow* window = m_windowLink;
  m_context = store ? new Sync::CSynchronizerContext(window, m_settings, store)
                    : new Sync::CSynchronizerContext(window, m_settings);
  m_triggerThread = new Sync::CAutoSyncTriggerThread(m_context, window, Sync::CAutoSyncTriggerThread::ThresholdFromRegistry());
  m_eventSinks = new EventSinks::CMapiEventSinksContainer(m_context, m_triggerThread, m_settings);
  m_synchronizerThread = new Sync::CSynchronizerThread(m_settings, m_context, window);
  m_listeningThread = new CListeningThread(m_settings->GetListeningPort(), ISynchronizerContextPtr(m_context.Get()));
}

CDlgPairwell::~CDlgPairwell() {
  DestroyWindow();
  if (m_windowLink) m_windowLink->Detach();
  m_animationTimer.stop();
  m_trayTimer.stop();
  m_connectingTimer.stop();
  // The event receiver first: its destructor stops it.
  m_eventsReceiver = CThreadEventsReceiverPtr();
  m_triggerThread = Sync::CAutoSyncTriggerThreadPtr();
  m_synchronizerThread = Sync::CSynchronizerThreadPtr();
  m_eventSinks = EventSinks::CMapiEventSinksContainerPtr();
  m_context = Sync::CSynchronizerContextPtr();
  m_listeningThread = CListeningThreadPtr();
  m_settings = CSettingsPtr();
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

    m_listeningThread->StartThread();
    m_synchronizerThread->Start();
    m_synchronizerThread->Resume();
    m_triggerThread->Start();
    m_triggerThread->Resume();

    // Subclassed as a dialog's link is: only then does it take its text.
    m_helpLink->SubclassWindow();
    m_helpLink->SetURL(Str(187), std::string());
    m_helpLink->SetColours(RGB(0, 0, 0), RGB(0, 0, 0), RGB(96, 96, 96));

    CSynchroGroupPtr group;
    {
      std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
      group = m_settings->GetActiveSynchroGroup();
    }
    DWORD configured = CRegOptionsManager().GetOption(CRegOptionsManager::kAlreadyConfigured);
    if (!group) {
      if (!configured) {
        if (DisplayConfigurationWizard() && m_settings->GetAutoSync() && !IsRunning())
          SetEvent(m_synchronizerThread->GetSyncNowEvent());
      }
    } else {
      m_partnerName->setText(QString::fromStdString(group->GetName()));
      RestartEventsReceiver();
      ReloadEventSinks();
      BeginConnecting();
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
  m_closing = true;
  m_trayTimer.stop();
  const char* const function = "CDlgPairwell::OnDestroy";
  try {
    if (m_context) {
      if (IsRunning()) m_context->GetProgress()->GetAbortEvent().Set();
    }
    if (m_synchronizerThread) m_synchronizerThread->Stop(15000);
    // The event channel and the trigger hold references of their own while
    // they run: dropping ours would leave them running into the program's
    // exit, so they are ended here.
    if (m_eventsReceiver) m_eventsReceiver->RequestStop();
    for (const CThreadEventsReceiverPtr& r : m_retiredReceivers) r->RequestStop();
    if (m_eventsReceiver) m_eventsReceiver->Stop(CThreadEventsReceiver::kStopWaitMs);
    for (const CThreadEventsReceiverPtr& r : m_retiredReceivers) r->Stop(CThreadEventsReceiver::kStopWaitMs);
    m_retiredReceivers.clear();
    if (m_triggerThread) m_triggerThread->Stop(5000);
    if (m_context) {
      CSyncServicesContainerPtr services = m_context->GetServices();
      if (services) {
        for (const ISyncLibServicePtr& service : services->GetAll()) {
          try {
            service->StopAll();
          } catch (...) {
          }
        }
      }
    }
    // The listener is asked to end too, so that no partner request reaches
    // a window that is going away.
    if (m_listeningThread) m_listeningThread->StopThread(5000);
    if (m_settings) {
      m_settings->Save();
      m_settings->GetSynchroGroups()->ReleaseAll();
    }
  } catch (const Error::VmException& e) {
    LogError(FormatStr("%s - %s", function, e.GetText().c_str()));
  } catch (...) {
    LogError(FormatStr("%s - %s", function, Str(129).c_str()));
  }
  m_trayIcon.Remove();
  hide();
}

// ---------------------------------------------------------------- window plumbing

bool CDlgPairwell::IsRunning() const {
  return m_context && m_context->GetSynchroIndicator() && m_context->GetSynchroIndicator()->IsRunning();
}

void CDlgPairwell::SendToWindow(const std::function<void()>& fn) {
  if (QThread::currentThread() == thread()) {
    fn();
    return;
  }
  if (m_closing) return;
  auto call = std::make_shared<CWindowCall>();
  call->fn = fn;
  QCoreApplication::postEvent(this, new CWindowCallEvent(call));
  std::unique_lock<std::mutex> lock(call->lock);
  // The wait ends when the call has run or was dropped, or when the window
  // is closing (the UI thread may then be waiting for this very thread).
  while (!call->finished && !m_closing) call->done.wait_for(lock, std::chrono::milliseconds(100));
}

bool CDlgPairwell::event(QEvent* event) {
  if (event->type() == QEvent::Show || event->type() == QEvent::Hide) m_shownToUser = isVisible();
  if (event->type() == WindowCallEventType()) {
    if (!m_destroyed) static_cast<CWindowCallEvent*>(event)->Run();
    return true;
  }
  if (event->type() != CWindowMessageEvent::EventType()) return QDialog::event(event);
  auto* msg = static_cast<CWindowMessageEvent*>(event);
  if (m_destroyed) return true;
  switch (msg->GetMessage()) {
    case WM_STATUS_REFRESH:
      OnStatusRefresh();
      break;
    case WM_SYNCHRO_REQUEST:
      OnSynchroRequest();
      break;
    case WM_SYNCHRO_STATE_CHANGED:
      OnSynchroStateChangedMsg();
      break;
    case WM_FOLDER_LIST_REFRESH:
      OnFolderListRefresh();
      break;
    case WM_ERROR_NOTIFICATION:
      OnErrorNotification(static_cast<int>(msg->GetWParam()));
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

void CDlgPairwell::keyPressEvent(QKeyEvent* event) {
  // Neither Enter nor Escape ends the window.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

void CDlgPairwell::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (!m_destroyed) OnClose();
}

void CDlgPairwell::contextMenuEvent(QContextMenuEvent* event) {
  // A right click anywhere on the window that no control takes, the
  // toolbar band across its top included, opens the window's system menu.
  ShowSystemMenu(event->globalPos());
}

void CDlgPairwell::FillSystemMenu(QMenu& menu) const {
  menu.clear();
  for (const SystemMenuItem& item : m_systemMenu) {
    if (item.id == 0) {
      menu.addSeparator();
      continue;
    }
    QString text = QString::fromStdString(item.text);
    QString shortcut;
    int tab = text.indexOf('\t');
    if (tab >= 0) {
      shortcut = text.mid(tab + 1);
      text = text.left(tab);
    }
    QAction* a = menu.addAction(text);
    if (!shortcut.isEmpty()) a->setShortcut(QKeySequence(shortcut));
    a->setData(item.id);
  }
}

void CDlgPairwell::ShowSystemMenu(const QPoint& globalPos) {
  QMenu menu(this);
  FillSystemMenu(menu);
  QAction* chosen = menu.exec(globalPos);
  if (chosen) OnSysCommand(chosen->data().toUInt());
}

std::vector<CTrayIcon::MenuEntry> CDlgPairwell::GetTrayWindowEntries() const {
  // The system menu's hide entry, while there is a window to hide; closing
  // the program is the tray's own Exit.
  std::vector<CTrayIcon::MenuEntry> entries;
  if (!isVisible() || !m_settings->GetMinimizeToTray()) return entries;
  for (const SystemMenuItem& item : m_systemMenu)
    if (item.id == SC_CLOSE) entries.push_back({SC_CLOSE, QString::fromStdString(item.text).section('\t', 0, 0)});
  return entries;
}

void CDlgPairwell::OnTrayMenuCommand(UINT id) {
  if (id == SC_CLOSE || id == ID_CLOSE_PROGRAM)
    OnSysCommand(id);
  else if (id)
    OnCmdMsg(id, 0);
}

void CDlgPairwell::PostQuitMessage(int code) {
  QCoreApplication::exit(code);
}

// ---------------------------------------------------------------- IMainWindow

bool CDlgPairwell::AcceptSynchroGroup(CSynchroGroupPtr group, BYTE /*flag*/, const std::string& address, bool confirm) {
  const char* const function = "CDlgPairwell::AcceptSynchroGroup";
  try {
    if (!group) return false;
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
    if (confirm || (!currentId.empty() && !EqualNoCase(currentId, group->GetId()))) {
      // Granting a computer the Outlook data is the user's decision; with
      // nobody looking at this computer, the answer is no.
      if (!m_shownToUser) {
        LogError(FormatStr("%s - partnership proposed by '%s' at %s refused: nobody is there to confirm it", function,
                           group->GetName().c_str(), address.c_str()));
        return false;
      }
      // No lock is held while the user thinks: the UI thread reads the
      // settings meanwhile. No is the default button.
      std::string text = current ? FillText(Str(174), {group->GetName(), address, currentName, currentName, group->GetName()})
                                 : FillText(Str(330), {group->GetName(), address});
      int answer = MessageBoxA(nullptr, text.c_str(), kTitle,
                               MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND);
      if (answer != IDYES) return false;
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
      m_settings->SetActiveSynchroGroup(group);
      m_settings->Save();
    }
    CRegOptionsManager().SetAlreadyConfigured(1);

    if (switched || !current) {
      // The receiver is replaced on the UI thread, which owns it.
      SendToWindow([this] {
        RestartEventsReceiver();
        BeginConnecting();
      });
    }
    if (oldIds != newIds) {
      PostWindowMessage(this, WM_FOLDER_LIST_REFRESH);
      m_eventSinks->Reload();
    }
    PostWindowMessage(this, WM_STATUS_REFRESH);
    return true;
  } catch (const Error::VmException& e) {
    LogError(FormatStr("%s - %s", function, e.GetText().c_str()));
  } catch (const std::exception& e) {
    LogError(FormatStr("%s - %s", function, e.what()));
  } catch (...) {
    LogError(FormatStr("%s - %s", function, Str(129).c_str()));
  }
  return false;
}

void CDlgPairwell::SetOnlineState(bool online) {
  m_context->GetOnlineIndicator()->SetOnline(online);
  if (!online) {
    m_context->GetSynchroIndicator()->Set(false, SyncNow());
    m_context->GetPartnershipIndicator()->SetEstablished(false);
  }
  PostWindowMessage(this, WM_STATUS_REFRESH);
}

void CDlgPairwell::SetPartnershipState(bool established) {
  m_context->GetPartnershipIndicator()->SetEstablished(established);
  PostWindowMessage(this, WM_STATUS_REFRESH);
}

void CDlgPairwell::OnSynchroStateChanged() {
  ForgetShownAction();
  PostWindowMessage(this, WM_SYNCHRO_STATE_CHANGED);
}

void CDlgPairwell::ForgetShownAction() {
  std::lock_guard<std::mutex> lock(m_shownActionLock);
  m_shownAction.clear();
}

void CDlgPairwell::TriggerSynchro() { PostWindowMessage(this, WM_SYNCHRO_REQUEST); }

void CDlgPairwell::SetFolderLabel(const std::string& name) {
  m_folderLabel->setText(QString::fromStdString(FillText(Str(186), {name})));
}

void CDlgPairwell::SetProgressFolder(std::string name, std::string entryId) {
  ForgetShownAction();
  SendToWindow([this, name, entryId] {
    SetFolderLabel(name);
    m_folderList->SendMessage(UI::CDetailedFolderListCtrl::kMsgProgressFolder, 0,
                              reinterpret_cast<LPARAM>(entryId.c_str()));
  });
}

void CDlgPairwell::SetProgressAction(std::string name, int action) {
  std::string text = m_syncActions.Lookup(action);
  // The partner repeats the action with every item it sends: the window,
  // which the caller waits for, is asked only when what it shows changes.
  {
    std::lock_guard<std::mutex> lock(m_shownActionLock);
    std::string shown = name + '\n' + text;
    if (shown == m_shownAction) return;
    m_shownAction = std::move(shown);
  }
  SendToWindow([this, name, text] {
    m_folderList->SendMessage(UI::CDetailedFolderListCtrl::kMsgProgressAction, 0,
                              reinterpret_cast<LPARAM>(text.c_str()));
    SetFolderLabel(name);
  });
}

void CDlgPairwell::SetProgressRange(int range) { PostWindowMessage(m_progress, PBM_SETRANGE32, 0, range); }

void CDlgPairwell::SetProgressPos(int pos) { PostWindowMessage(m_progress, PBM_SETPOS, pos, 0); }

void CDlgPairwell::ShowHints(const CRefCountedVector<Hints::CHintBase>& hints) {
  for (const CRefCountPtr<Hints::CHintBase>& hint : hints) OnHint(hint.Get());
}

void CDlgPairwell::OnHint(Hints::CHintBase* hint) {
  if (!hint) return;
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
      if (IConfigurationManagerPtr manager = m_context->GetConfigurationManager()) active = manager->GetActiveGroupName();
      SetPartnershipState(!active.empty() && EqualNoCase(active, h->GetPartnership()));
      break;
    }
    default:
      break;
  }
}

void CDlgPairwell::OnConfigurationChanged() {
  m_settings->Save();
  m_eventSinks->Reload();
  PostWindowMessage(this, WM_FOLDER_LIST_REFRESH);
}

void CDlgPairwell::ShowErrorNotification(int code) { PostWindowMessage(this, WM_ERROR_NOTIFICATION, code); }

void CDlgPairwell::ClearErrorNotification() { PostWindowMessage(this, WM_ERROR_NOTIFICATION, 0); }

// ---------------------------------------------------------------- message handlers

void CDlgPairwell::OnStatusRefresh() {
  if (!m_initialised || m_destroyed) return;
  const bool running = IsRunning();
  m_toolbar->SetButtonText(0, running ? QStr(142) : QStr(106));
  m_toolbar->RecalcLayout();
  m_detailsButton->setText(m_detailsShown ? QStr(112) : QStr(111));

  CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
  m_partnerName->setText(QString::fromStdString(m_settings->GetActiveGroupName()));
  m_folderLabel->setVisible(running);

  int64_t last = m_context->GetSynchroIndicator()->GetTime();
  if (last == 0) last = m_settings->GetLastSyncTime();
  m_settings->SetLastSyncTime(last);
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

  QString autoText = m_settings->GetAutoSync() ? QStr(109) : QStr(110);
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
    bool online = m_context->GetOnlineIndicator()->IsOnline();
    bool confirmed = m_context->GetPartnershipIndicator()->IsEstablished();
    if (online && confirmed)
      m_connectionState = StateConnected;
    else if (m_connectionState != StateConnecting)
      m_connectionState = StateNotConnected;
    if (m_connectionState == StateConnecting)
      m_connectionText->setText(QStr(189));
    else if (m_connectionState == StateConnected)
      m_connectionText->setText(QStr(188));
    else
      m_connectionText->setText(QStr(175));
    showLink = m_connectionState == StateNotConnected;
  }
  m_helpLink->setVisible(showLink);
  PlaceStatusTexts();
  update();
}

void CDlgPairwell::OnSynchroRequest() {
  if (IsRunning())
    SetEvent(m_synchronizerThread->GetAnotherSyncEvent());
  else
    SetEvent(m_synchronizerThread->GetSyncNowEvent());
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
      // The folder list starts the run without the last run's statuses.
      OnFolderListRefresh();
      if (m_settings->GetShowNotificationWindow()) {
        auto* popup = new CNotificationWindow;
        popup->Show(this, "Pairwell", FillText(Str(169), {m_settings->GetActiveGroupName()}));
      }
      ShowSyncAnimation(true);
      update(m_statusPictureArea);
    } else if (m_context->GetOnlineIndicator()->IsOnline() &&
               !m_context->GetPartnershipIndicator()->IsEstablished()) {
      // The partner has just taken this partnership over in the run; its
      // next heartbeat confirms it.
      BeginConnecting();
    }
    OnStatusRefresh();
  } catch (...) {
  }
}

void CDlgPairwell::OnFolderListRefresh() {
  try {
    if (CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup()) ReloadFolderList(group);
  } catch (...) {
  }
}

void CDlgPairwell::OnErrorNotification(int code) {
  if (code == 0) {
    m_errorNotice = false;
  } else if (code == ISynchronizerUI::ErrorPartnerNotResponding) {
    m_connectionState = StateNotConnected;
    m_connectingTimer.stop();
    RunOfflineModeWarning();
  } else {
    m_notificationField->m_text = m_errorNotices.Lookup(code);
    m_errorNotice = true;
  }
  OnStatusRefresh();
}

void CDlgPairwell::OnTrayNotify(UINT mouseMessage) {
  try {
    if (mouseMessage == WM_RBUTTONDOWN) {
      QMenu menu(this);
      CTrayIcon::FillMenu(menu, GetTrayWindowEntries());
      QAction* chosen = menu.exec(QCursor::pos());
      OnTrayMenuCommand(chosen ? chosen->data().toUInt() : 0);
    } else if (mouseMessage == WM_LBUTTONUP) {
      OnTrayRestore();
    }
  } catch (...) {
  }
}

void CDlgPairwell::OnTimer() {
  if (!m_context) return;
  m_trayIcon.OnTimer(IsRunning(), m_context->GetOnlineIndicator()->IsOnline(),
                     m_context->GetPartnershipIndicator()->IsEstablished());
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

void CDlgPairwell::RestartEventsReceiver() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (m_eventsReceiver) {
    // Not waited for here: the old channel may spend seconds resolving or
    // reaching the old partner, and the window would freeze meanwhile. Once
    // asked to stop it tells the window nothing; closing the window waits
    // for it.
    m_eventsReceiver->RequestStop();
    m_retiredReceivers.push_back(m_eventsReceiver);
    m_eventsReceiver = CThreadEventsReceiverPtr();
  }
  m_retiredReceivers.erase(std::remove_if(m_retiredReceivers.begin(), m_retiredReceivers.end(),
                                          [](const CThreadEventsReceiverPtr& r) { return !r->IsRunning(); }),
                           m_retiredReceivers.end());
  try {
    CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
    if (group && !group->GetName().empty()) {
      m_eventsReceiver = new CThreadEventsReceiver(ISynchronizerContextPtr(m_context.Get()), group->GetName(),
                                                   m_settings->GetListeningPort());
      m_eventsReceiver->Start();
    }
  } catch (...) {
    QApplication::restoreOverrideCursor();
    throw;
  }
  QApplication::restoreOverrideCursor();
}

void CDlgPairwell::ReloadEventSinks() { m_eventSinks->Reload(); }

void CDlgPairwell::BeginConnecting() {
  // Until the partner's channel is up and its heartbeat has confirmed the
  // partnership the window says "Connecting...", not "Not connected.";
  // once the time is up without both, it says so.
  if (m_context->GetOnlineIndicator()->IsOnline() && m_context->GetPartnershipIndicator()->IsEstablished()) return;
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

// ---------------------------------------------------------------- commands

bool CDlgPairwell::OnCmdMsg(UINT id, int /*code*/) {
  switch (id) {
    case IDC_AUTOSYNC: OnToggleAutoSync(); return true;
    case IDC_SHOW_DETAILS: OnShowDetails(); return true;
    case UI::ID_SYNC: OnSynchronize(); return true;
    case UI::ID_SYNC_OPTIONS: OnBnClickedToolbarEditFolders(); return true;
    case UI::ID_ADVANCED: OnProgramSettings(); return true;
    case UI::ID_SYNC_WITH_OTHER: OnSyncWithOtherMachine(); return true;
    case UI::ID_SHOW_LOG_FILES: OnShowLogFiles(); return true;
    case UI::ID_USERS_MANUAL: OnUsersManual(); return true;
    case UI::ID_MORE_APPS: OnMoreApps(); return true;
    case UI::ID_APP_ABOUT: OnAbout(); return true;
    case ID_TRAY_RESTORE: OnTrayRestore(); return true;
    case ID_TRAY_EXIT: OnExit(); return true;
    case ID_RECENT_FIRST: OnSynchronize(); return true;
    default:
      if (id > ID_RECENT_FIRST && id <= ID_RECENT_LAST) {
        SwitchToRecentGroup(static_cast<int>(id - ID_RECENT_FIRST));
        return true;
      }
      return false;
  }
}

bool CDlgPairwell::DisplayConfigurationWizard() {
  m_wizardOpen = true;
  struct ClearFlag {
    CDlgPairwell* self;
    ~ClearFlag() {
      self->m_wizardOpen = false;
      self->m_openWizard = nullptr;
    }
  } clear{this};

  DWORD configured = CRegOptionsManager().GetOption(CRegOptionsManager::kAlreadyConfigured);
  CSynchroGroupPtr group;
  LogInfo("CDlgPairwell::DisplayConfigurationWizard - the configuration wizard opens");
  int result = RunNewSyncConfigWizard(configured == 0, group);
  if (m_exitRequested) return false;
  if (result == kWizardFinished) {
    if (!group)
      throw Error::VmExceptionText(Str(287), "DlgPairwell", "CDlgPairwell::DisplayConfigurationWizard", __LINE__);
    {
      std::lock_guard<std::recursive_mutex> lock(m_settings->GetLock());
      m_settings->SetActiveSynchroGroup(group);
      m_settings->Save();
    }
    CRegOptionsManager().SetAlreadyConfigured(1);
    m_partnerName->setText(QString::fromStdString(group->GetName()));
    RestartEventsReceiver();
    ReloadEventSinks();
    BeginConnecting();
    OnStatusRefresh();
    ShowAndActivate();
    return true;
  }
  ShowAndActivate();
  CenterWindow();
  return false;
}

void CDlgPairwell::OnSynchronize() {
  HandleCommandException(
      [this] {
        CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
        if (group && !m_context->GetOnlineIndicator()->IsOnline()) {
          RunOfflineModeWarning();
          return;
        }
        if (!group) {
          if (!DisplayConfigurationWizard()) return;
          group = m_settings->GetActiveSynchroGroup();
        }
        if (IsRunning()) {
          m_context->GetProgress()->GetAbortEvent().Set();
          Notifs::CNotifSyncAbort abort;
          CNotificationSenderPtr sender = CreateNotificationSender();
          sender->Send(abort, group ? group->GetName() : std::string(), m_settings->GetListeningPort());
        } else {
          m_synchronizerThread->RequestSynchro();
          ReloadFolderList(group);
        }
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnSyncWithOtherMachine() {
  if (IsRunning()) {
    MessageBoxA(nullptr, Str(171).c_str(), kTitle, MB_ICONWARNING | MB_OK);
    return;
  }
  HandleCommandException(
      [this] {
        if (!DisplayConfigurationWizard()) return;
        m_synchronizerThread->RequestSynchro();
        ReloadFolderList(m_settings->GetActiveSynchroGroup());
        m_toolbar->SetRecentPartners(m_settings->GetMRUSynchroGroupsList());
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnBnClickedToolbarEditFolders() {
  HandleCommandException(
      [this] {
        CSynchroGroupPtr group = m_settings->GetActiveSynchroGroup();
        if (!group) {
          MessageBoxA(nullptr, Str(170).c_str(), kTitle, MB_OK);
          return;
        }
        if (IsRunning()) {
          MessageBoxA(nullptr, Str(171).c_str(), kTitle, MB_OK);
          return;
        }
        bool online = m_context->GetOnlineIndicator()->IsOnline();
        CSynchroGroupPtr edited;
        int result = RunPartnershipEditorWizard(group->Clone(), online, edited);
        if (result == kWizardFinished && online) {
          if (!edited)
            throw Error::VmExceptionText(Str(172), "DlgPairwell", "CDlgPairwell::OnBnClickedToolbarEditFolders",
                                         __LINE__);
          ReloadFolderList(edited);
          m_settings->ApplyEditedGroup(edited, SyncNow());
          ReloadEventSinks();
          // The partner gets the new choice of pairs at once (or as soon as it is online).
          m_synchronizerThread->RequestSynchro();
        }
      },
      MB_ICONERROR | MB_OK);
}

void CDlgPairwell::SwitchToRecentGroup(int index) {
  if (IsRunning()) {
    MessageBoxA(nullptr, Str(171).c_str(), kTitle, MB_ICONWARNING | MB_OK);
    return;
  }
  HandleCommandException(
      [this, index] {
        std::vector<CSynchroGroupPtr> recent = m_settings->GetMRUSynchroGroupsList()->GetGroups();
        if (index < 0 || static_cast<size_t>(index) >= recent.size() || !recent[index]) return;
        CSynchroGroupPtr group = recent[index];
        if (ISynchronizerUIPtr ui = m_context->GetUI()) ui->SetOnline(false);
        m_settings->SetActiveSynchroGroup(group);
        m_toolbar->SetRecentPartners(m_settings->GetMRUSynchroGroupsList());
        ReloadFolderList(group);
        BeginConnecting();
        OnStatusRefresh();
        RestartEventsReceiver();
        m_synchronizerThread->RequestSynchro();
      },
      MB_OK);
}

void CDlgPairwell::OnProgramSettings() {
  HandleCommandException(
      [this] {
        if (RunProgramSettings() != QDialog::Accepted) return;
        m_settings->Save();
        ReloadEventSinks();
        UpdateSystemMenu();
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnToggleAutoSync() {
  HandleCommandException(
      [this] {
        m_settings->SetAutoSync(!m_settings->GetAutoSync());
        ReloadEventSinks();
        OnStatusRefresh();
      },
      MB_OK);
}

void CDlgPairwell::OnShowDetails() {
  if (m_detailsShown)
    HideDetails();
  else
    ShowDetails();
  update();
  OnStatusRefresh();
}

void CDlgPairwell::OnShowLogFiles() {
  std::string path;
  try {
    path = Patterns::CMeyersSingletonT<CLogFile>::Instance().GetFilePath();
  } catch (...) {
  }
  std::string folder = VmFsPathT<Traits::VmFsPathStrTraitA>(path).GetFolder();
  ShellExecuteA(nullptr, "open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CDlgPairwell::OnUsersManual() { ShellExecuteA(nullptr, "open", Str(294).c_str(), nullptr, nullptr, 3); }

void CDlgPairwell::OnMoreApps() { ShellExecuteA(nullptr, "open", Str(166).c_str(), nullptr, nullptr, 3); }

void CDlgPairwell::OnAbout() {
  HandleCommandException([this] { RunAbout(); }, MB_OK);
}

void CDlgPairwell::OnTrayRestore() {
  if (m_wizardOpen && m_openWizard) {
    m_openWizard->show();
    m_openWizard->raise();
    m_openWizard->activateWindow();
    return;
  }
  ShowAndActivate();
}

void CDlgPairwell::OnExit() {
  m_exitRequested = true;
  // An open wizard ends as if cancelled; the code that opened it sees the
  // request and goes no further.
  if (m_openWizard) m_openWizard->close();
  done(0);
  PostQuitMessage(0);
}

void CDlgPairwell::OnClose() {
  // Without a tray on the desktop, hiding would leave no way back.
  if (!m_settings->GetMinimizeToTray() || !CTrayIcon::IsAvailable()) {
    done(0);
    PostQuitMessage(0);
    return;
  }
  hide();
  m_trayIcon.ShowBalloon(Str(132));
}

void CDlgPairwell::OnSysCommand(UINT id) {
  if (id == ID_CLOSE_PROGRAM) {
    PostQuitMessage(0);
    return;
  }
  if (id == SC_CLOSE) OnClose();
}

void CDlgPairwell::UpdateSystemMenu() {
  if (m_systemMenu.empty()) m_systemMenu.push_back({SC_CLOSE, Str(168)});
  if (!m_systemMenu.empty() && m_systemMenu.back().id == ID_CLOSE_PROGRAM) {
    m_systemMenu.pop_back();
    if (!m_systemMenu.empty() && m_systemMenu.back().id == 0) m_systemMenu.pop_back();
    for (SystemMenuItem& item : m_systemMenu)
      if (item.id == SC_CLOSE) item.text = Str(168);
  }
  if (!m_settings->GetMinimizeToTray() || !CTrayIcon::IsAvailable()) return;
  m_systemMenu.push_back({0, std::string()});
  m_systemMenu.push_back({ID_CLOSE_PROGRAM, Str(168)});
  for (SystemMenuItem& item : m_systemMenu)
    if (item.id == SC_CLOSE) item.text = Str(167);
}

// ---------------------------------------------------------------- modal windows

int CDlgPairwell::RunNewSyncConfigWizard(bool showWelcome, CSynchroGroupPtr& group) {
  CNewSyncConfigWizard wizard(m_context, m_settings, showWelcome ? TRUE : FALSE);
  wizard.SetNetworkEnumThread(CGlobalObjects::Instance().GetNetworkEnumThread());
  m_openWizard = &wizard;
  int result = wizard.exec();
  if (result == kWizardFinished) group = wizard.GetSynchroGroup();
  return result;
}

int CDlgPairwell::RunPartnershipEditorWizard(const CSynchroGroupPtr& copy, bool online, CSynchroGroupPtr& edited) {
  CPartnershipEditorWizard wizard(m_context, copy, m_settings, online ? 1 : 0);
  m_openWizard = &wizard;
  int result = wizard.exec();
  m_openWizard = nullptr;
  if (result == kWizardFinished) edited = wizard.GetSynchroGroup();
  return result;
}

int CDlgPairwell::RunOfflineModeWarning() {
  CDlgOfflineModeWarning dlg;
  return dlg.exec();
}

int CDlgPairwell::RunProgramSettings() {
  CDlgProgramSettings dlg(m_settings, this);
  return dlg.exec();
}

int CDlgPairwell::RunAbout() {
  CAboutDlg dlg(this);
  return dlg.exec();
}

CNotificationSenderPtr CDlgPairwell::CreateNotificationSender() { return CNotificationSenderPtr(new CNotificationSender); }
