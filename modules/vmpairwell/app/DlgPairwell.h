// The program's main window. It owns the long-lived engine objects (settings,
// synchroniser context, auto-sync trigger, change sinks, synchroniser thread,
// listening thread, event receiver), the tray icon and the toolbar, shows the
// state of the partnership, and is the IMainWindow through which worker
// threads reach the user interface: they post messages (or, for the progress
// texts, wait until the UI thread has copied them); they never touch a
// widget themselves.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QTimer>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "DialogCmdFrame.h"
#include "Dictionaries.h"
#include "EventChannel.h"
#include "IMainWindow.h"

class CMainWindowLink;
#include "ImageEx.h"
#include "MapiEventSinks.h"
#include "NotificationSenders.h"
#include "Settings.h"
#include "SynchronizerContext.h"
#include "SynchronizerThreads.h"
#include "TrayIcon.h"
#include "wintypes.h"

class QLabel;
class QMenu;
class QProgressBar;
class QFrame;
class CBCGPURLLinkButtonNoFocus;
class VmHyperLink;
namespace Hints {
class CHintBase;
}
namespace UI {
class CMainToolbar;
class CBCGPStaticEx;
class CNotificationFieldCtrl;
class CDetailedFolderListCtrl;
}  // namespace UI

class CDlgPairwell : public QDialog, public IMainWindow, public UI::ICommandTarget {
  Q_OBJECT
 public:
  enum { IDD = 102 };
  // Stored as the window's user data: marks the program's main window.
  static constexpr DWORD kInstanceMarker = 3478786;
  static constexpr char kTitle[] = "Velmora Pairwell";

  // Size of the window with the folder list shown; folding it takes 190
  // pixels off the height.
  static constexpr int kWidth = 580;
  static constexpr int kFullHeight = 590;
  static constexpr int kDetailsHeight = 190;

  // Messages to the window.
  enum : UINT {
    WM_STATUS_REFRESH = 1025,
    WM_SYNCHRO_REQUEST = 1026,
    WM_SYNCHRO_STATE_CHANGED = 1027,
    WM_FOLDER_LIST_REFRESH = 2027,
    WM_ERROR_NOTIFICATION = 2028,
  };
  // Messages to the progress bar.
  enum : UINT { PBM_SETPOS = 1026, PBM_SETRANGE32 = 1030 };
  // Commands handled here besides the toolbar's.
  enum : UINT {
    IDC_AUTOSYNC = 1003,
    IDC_SHOW_DETAILS = 1020,
    ID_TRAY_RESTORE = 32813,
    ID_TRAY_EXIT = 32814,
    ID_CLOSE_PROGRAM = 3000,  // system menu, while minimise-to-tray is on
    SC_CLOSE = 0xF060,
    ID_RECENT_FIRST = 2000,
    ID_RECENT_LAST = 2004,
  };
  // How long the window says "Connecting..." after a partnership's channel
  // (re)starts: the channel's connect budget and two heartbeats.
  static constexpr int kConnectingMs = 20000;
  // The wizard's result when the user pressed Finish.
  static constexpr int kWizardFinished = 12325;
  // Connection display state.
  enum { StateNotConnected = 0, StateConnecting = 1, StateConnected = 2 };

  // One entry of the window's system menu (id 0: a separator).
  struct SystemMenuItem {
    UINT id;
    std::string text;
  };

  // The program's window: settings from the settings file, the engine over
  // this computer's MAPI store.
  CDlgPairwell();
  // Settings and store given by the caller (tests, tools); a null store
  // means this computer's MAPI store.
  CDlgPairwell(const CSettingsPtr& settings, const IMessageStorePtr& store);
  ~CDlgPairwell() override;

  // What the window does when it is created; always true. A failure is
  // shown in a message box and hides the window.
  bool OnInitDialog();
  // The destroy handler: aborts a running synchronisation, stops the
  // synchroniser thread, the services and the listener, saves the settings,
  // takes the tray icon away. Runs once.
  void DestroyWindow();
  bool IsDestroyed() const { return m_destroyed; }

  // IMainWindow (any thread).
  bool AcceptSynchroGroup(CSynchroGroupPtr group, BYTE flag, const std::string& address, bool confirm) override;
  void SetOnlineState(bool online) override;
  void SetPartnershipState(bool established) override;
  void OnSynchroStateChanged() override;
  void TriggerSynchro() override;
  void SetProgressFolder(std::string name, std::string entryId) override;
  void SetProgressAction(std::string name, int action) override;
  void SetProgressRange(int range) override;
  void SetProgressPos(int pos) override;
  void ShowHints(const CRefCountedVector<Hints::CHintBase>& hints) override;
  void OnConfigurationChanged() override;
  void ShowErrorNotification(int code) override;
  void ClearErrorNotification() override;

  // Commands (UI thread). OnCmdMsg routes a command id; true when handled.
  bool OnCmdMsg(UINT id, int code) override;
  bool DisplayConfigurationWizard();
  void OnSynchronize();
  void OnSyncWithOtherMachine();
  void OnBnClickedToolbarEditFolders();
  void SwitchToRecentGroup(int index);
  void OnProgramSettings();
  void OnToggleAutoSync();
  void OnShowDetails();
  void OnShowLogFiles();
  void OnUsersManual();
  void OnMoreApps();
  void OnAbout();
  void OnTrayRestore();
  void OnExit();
  void OnClose();
  void OnSysCommand(UINT id);
  void UpdateSystemMenu();
  // The system menu's entries as menu actions (command ids in their data).
  void FillSystemMenu(QMenu& menu) const;
  // What the tray menu adds for this window after Restore.
  std::vector<CTrayIcon::MenuEntry> GetTrayWindowEntries() const;
  // A command of the tray menu: a system-menu entry or a window command.
  void OnTrayMenuCommand(UINT id);
  QMenu* GetTrayMenu() const { return m_trayMenu; }

  // Handlers of the window's own messages (UI thread).
  void OnStatusRefresh();
  void OnSynchroRequest();
  void OnSynchroStateChangedMsg();
  void OnFolderListRefresh();
  void OnErrorNotification(int code);
  void OnHint(Hints::CHintBase* hint);
  void OnTrayNotify(UINT mouseMessage);
  void OnTimer();
  // "Connecting..." has lasted kConnectingMs without a confirmed partner.
  void OnConnectingTimeOut();

  void RestartEventsReceiver();
  void HideDetails();
  void ShowDetails();
  void ShowSyncAnimation(bool on);

  // State and parts, for the application and for tests.
  CSettingsPtr GetSettings() const { return m_settings; }
  Sync::CSynchronizerContextPtr GetContext() const { return m_context; }
  Sync::CSynchronizerThreadPtr GetSynchronizerThread() const { return m_synchronizerThread; }
  Sync::CAutoSyncTriggerThreadPtr GetTriggerThread() const { return m_triggerThread; }
  EventSinks::CMapiEventSinksContainerPtr GetEventSinks() const { return m_eventSinks; }
  CThreadEventsReceiverPtr GetEventsReceiver() const { return m_eventsReceiver; }
  CListeningThreadPtr GetListeningThread() const { return m_listeningThread; }
  int GetConnectionState() const { return m_connectionState; }
  bool IsErrorNoticeShown() const { return m_errorNotice; }
  bool AreDetailsShown() const { return m_detailsShown; }
  bool IsWizardOpen() const { return m_wizardOpen; }
  // True once Exit (or a quit signal) asked the program to end.
  bool IsExitRequested() const { return m_exitRequested; }
  DWORD GetUserData() const { return m_userData; }
  const std::vector<SystemMenuItem>& GetSystemMenu() const { return m_systemMenu; }
  CTrayIcon& GetTrayIcon() { return m_trayIcon; }
  UI::CMainToolbar* Toolbar() const { return m_toolbar; }
  CBCGPURLLinkButtonNoFocus* AutoSyncButton() const { return m_autoSyncButton; }
  CBCGPURLLinkButtonNoFocus* DetailsButton() const { return m_detailsButton; }
  UI::CBCGPStaticEx* ConnectionText() const { return m_connectionText; }
  VmHyperLink* HelpLink() const { return m_helpLink; }
  QLabel* FolderLabel() const { return m_folderLabel; }
  QLabel* LastSyncTime() const { return m_lastSyncTime; }
  QLabel* LastSyncLabel() const { return m_lastSyncLabel; }
  QFrame* Separator() const { return m_separator; }
  QLabel* ThisComputer() const { return m_thisComputer; }
  QLabel* PartnerName() const { return m_partnerName; }
  QProgressBar* ProgressBar() const { return m_progress; }
  QLabel* Animation() const { return m_animation; }
  UI::CDetailedFolderListCtrl* FolderList() const { return m_folderList; }
  UI::CNotificationFieldCtrl* NotificationField() const { return m_notificationField; }
  QRect GetStatusPictureArea() const { return m_statusPictureArea; }

  // Runs fn on the UI thread and waits until it has run; fn is dropped (and
  // the caller released) once the window is being destroyed. On the UI
  // thread fn runs at once.
  void SendToWindow(const std::function<void()>& fn);
  void ForgetShownAction();

 protected:
  // The modal windows the commands open; tests replace them.
  virtual int RunNewSyncConfigWizard(bool showWelcome, CSynchroGroupPtr& group);
  virtual int RunPartnershipEditorWizard(const CSynchroGroupPtr& copy, bool online, CSynchroGroupPtr& edited);
  virtual int RunOfflineModeWarning();
  virtual int RunProgramSettings();
  virtual int RunAbout();
  virtual CNotificationSenderPtr CreateNotificationSender();
  // Ends the message loop.
  virtual void PostQuitMessage(int code);
  // Opens the system menu at a screen point and runs the chosen entry.
  virtual void ShowSystemMenu(const QPoint& globalPos);

  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void Construct(const CSettingsPtr& settings, const IMessageStorePtr& store);
  void InitControls();
  // Layout (DlgPairwellLayout.cpp).
  void ArrangeStatusArea();
  void PlaceStatusTexts();
  void CenterWindow();
  void ShowAndActivate();
  void ReloadFolderList(const CSynchroGroupPtr& group);
  void ReloadEventSinks();
  void BeginConnecting();
  void SetProgressBarRange(int range);
  void SetProgressBarPos(int pos);
  void HandleCommandException(const std::function<void()>& body, UINT unhandledFlags);
  void SetFolderLabel(const std::string& name);
  void NextAnimationFrame();
  bool IsRunning() const;

  // Engine objects, in the order they are built.
  CSettingsPtr m_settings;
  CMainWindowLink* m_windowLink = nullptr;
  CListeningThreadPtr m_listeningThread;
  Sync::CSynchronizerContextPtr m_context;
  EventSinks::CMapiEventSinksContainerPtr m_eventSinks;
  Sync::CSynchronizerThreadPtr m_synchronizerThread;
  Sync::CAutoSyncTriggerThreadPtr m_triggerThread;

  // Controls.
  CBCGPURLLinkButtonNoFocus* m_autoSyncButton = nullptr;  // 1003
  CBCGPURLLinkButtonNoFocus* m_detailsButton = nullptr;   // 1020
  QRect m_toolbarBand;                                     // 1055
  UI::CMainToolbar* m_toolbar = nullptr;
  UI::CDialogCmdFrame* m_cmdFrame = nullptr;
  UI::CBCGPStaticEx* m_connectionText = nullptr;  // 1124
  VmHyperLink* m_helpLink = nullptr;              // 1128
  QRect m_statusPictureArea;
  QLabel* m_animation = nullptr;  // 1058
  QTimer m_animationTimer;
  std::vector<QPixmap> m_animationFrames;
  int m_animationFrame = 0;
  QRect m_leftPicture;             // 1056
  QRect m_rightPicture;            // 1057
  QLabel* m_folderLabel = nullptr;     // 1062
  QLabel* m_lastSyncTime = nullptr;    // 1088
  QLabel* m_lastSyncLabel = nullptr;   // 1089
  QFrame* m_separator = nullptr;       // 1091
  QLabel* m_thisComputer = nullptr;    // 1078
  QLabel* m_partnerName = nullptr;     // 1079
  QRect m_detailsArrow;                // 1059
  CImageEx m_imgPartnership;      // 316
  CImageEx m_imgNoPartnership;    // 317
  CImageEx m_imgThisComputer;     // 223
  CImageEx m_imgPartnerOnline;    // 224
  CImageEx m_imgPartnerOffline;   // 229
  CImageEx m_imgDetailsShown;     // 256
  CImageEx m_imgDetailsHidden;    // 255
  QProgressBar* m_progress = nullptr;                    // 1054
  UI::CDetailedFolderListCtrl* m_folderList = nullptr;   // 1045
  UI::CNotificationFieldCtrl* m_notificationField = nullptr;
  QRect m_noticePlace;  // 1060

  int m_connectionState = StateNotConnected;
  QTimer m_connectingTimer;
  int m_progressRange = 100;  // the bar's own range until the engine sets one
  bool m_wizardOpen = false;
  bool m_errorNotice = false;
  bool m_detailsShown = true;
  CThreadEventsReceiverPtr m_eventsReceiver;
  // Channels of earlier partners asked to stop and still running out.
  std::vector<CThreadEventsReceiverPtr> m_retiredReceivers;
  CTrayIcon m_trayIcon;
  QMenu* m_trayMenu = nullptr;
  Dictionaries::CSyncActionDictionary m_syncActions;
  // The folder and action the window shows (SetProgressAction), forgotten
  // when anything else may have changed them.
  std::mutex m_shownActionLock;
  std::string m_shownAction;
  Dictionaries::CErrorNotificationDictionary m_errorNotices;
  QWidget* m_openWizard = nullptr;
  QIcon m_icon;              // 234
  QIcon m_iconNotConnected;  // 318
  QIcon m_iconConnected;     // 269
  QTimer m_trayTimer;
  DWORD m_userData = 0;
  std::vector<SystemMenuItem> m_systemMenu;
  bool m_destroyed = false;
  std::atomic<bool> m_closing{false};
  // The window is on the screen: someone may answer a question about a
  // partner (a silent start keeps it hidden).
  std::atomic<bool> m_shownToUser{false};
  bool m_initialised = false;
  bool m_exitRequested = false;
};
