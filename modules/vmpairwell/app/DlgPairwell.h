// The program's main window: a view of the engine host. It shows the state
// of the partnership and the progress of a run, turns the toolbar, the
// switches and the tray menu into the host's commands, and runs the modal
// windows (wizards, warnings, settings). It is an observer of the host:
// worker threads reach it through the observer calls, which post messages;
// they never touch a widget themselves and never wait for the window. The
// progress reports are gathered and shown together when the window's thread
// comes round to them, the latest of each kind winning.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QTimer>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CRefCountPtr.h"
#include "DialogCmdFrame.h"
#include "Dictionaries.h"
#include "ImageEx.h"
#include "NotificationSenders.h"
#include "Settings.h"
#include "SyncEngineHost.h"
#include "TrayIcon.h"
#include "VmFreedMemory.h"
#include "wintypes.h"

class QLabel;
class QMenu;
class QProgressBar;
class QFrame;
class CBCGPURLLinkButtonNoFocus;
class CSyncStartNotifier;
class VmHyperLink;
namespace UI {
class CMainToolbar;
class CBCGPStaticEx;
class CNotificationFieldCtrl;
class CDetailedFolderListCtrl;
}  // namespace UI

class CDlgPairwell : public QDialog, public Sync::ISyncEngineObserver, public UI::ICommandTarget {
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
    WM_SYNCHRO_STATE_CHANGED = 1027,
    WM_PARTNER_CONNECTING = 1028,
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
  // How long after a run its freed memory is looked at: the run's last
  // saves are done, and a run that follows at once is not slowed.
  static constexpr int kFreedMemoryDelayMs = 2000;
  // While a run goes on, the free pages go back this often.
  static constexpr int kRunHandBackMs = 2000;
  // The wizard's result when the user pressed Finish.
  static constexpr int kWizardFinished = 12325;
  // Connection display state.
  enum { StateNotConnected = 0, StateConnecting = 1, StateConnected = 2 };

  // One entry of the window's system menu (id 0: a separator).
  struct SystemMenuItem {
    UINT id;
    std::string text;
  };

  // The window of the given engine host, which it shares with whoever made
  // it (the application, a test).
  explicit CDlgPairwell(std::shared_ptr<Sync::CSyncEngineHost> host);
  ~CDlgPairwell() override;

  // What the window does when it is created: starts the host and, on a
  // first run, opens the wizard; always true. A failure is shown in a
  // message box and hides the window.
  bool OnInitDialog();
  // The destroy handler: stops the host (which saves the settings) and takes
  // the tray icon away. Runs once.
  void DestroyWindow();
  bool IsDestroyed() const { return m_destroyed; }

  Sync::CSyncEngineHost& Host() const { return *m_host; }

  // Sync::ISyncEngineObserver (any thread).
  void OnStateChanged() override;
  void OnSynchroStateChanged() override;
  void OnConnecting() override;
  void OnFolderListChanged() override;
  void OnProgressFolder(const std::string& name, const std::string& entryId) override;
  void OnProgressAction(const std::string& name, int action) override;
  void OnProgressRange(int range) override;
  void OnProgressPos(int pos) override;
  void OnErrorNotification(int code) override;
  Answer ConfirmPartnership(const Sync::SPartnershipProposal& proposal) override;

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
  void OnSynchroStateChangedMsg();
  void OnFolderListRefresh();
  void OnErrorNotificationMsg(int code);
  void OnTrayNotify(UINT mouseMessage);
  // "Connecting..." has lasted kConnectingMs without a confirmed partner.
  void OnConnectingTimeOut();

  void HideDetails();
  void ShowDetails();
  void ShowSyncAnimation(bool on);

  // State and parts, for the application and for tests.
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

  void ForgetShownAction();

  // The progress reports not yet shown. A report from a worker thread goes
  // into the open batch; the first report of a batch posts one event, which
  // shows the whole batch. Reports that replace one another (positions, the
  // action of one folder) are kept as the latest only, so a batch stays
  // small however many reports arrive before the window shows it.
  struct SProgressStep {
    bool hasFolder = false;
    std::string folderName, folderId;
    bool hasAction = false;
    std::string actionName, actionText;
  };
  struct SProgressBatch {
    std::vector<SProgressStep> steps;  // folder switches in order, each with its latest action
    std::optional<int> range;
    std::optional<int> pos;
    bool posted = false;  // an event carries it to the window
  };
  // Progress events posted and shown so far (tests).
  int GetProgressEventCount() const { return m_progressEvents.load(); }
  static constexpr int kProgressLookMs = 40;
  // Engine notices and clearings posted so far (tests).
  int GetNoticeEventCount() const { return m_noticeEvents.load(); }

 protected:
  // The modal windows the commands open, and how the partner hears of an
  // aborted run; tests replace them.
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
  CSettingsPtr Settings() const { return m_host->GetSettings(); }
  // The wait cursor while it lives (the host's channel restarts may take a
  // moment).
  struct CWaitCursor {
    CWaitCursor();
    ~CWaitCursor();
  };
  void InitControls();
  // Layout (DlgPairwellLayout.cpp).
  void ArrangeStatusArea();
  void PlaceStatusTexts();
  void CenterWindow();
  void ShowAndActivate();
  void ReloadFolderList(const CSynchroGroupPtr& group);
  void BeginConnecting();
  // The notice for the partner's standing (empty for none). waiting turns
  // true while the partner is asked for its yes, false once it said no or
  // took another computer, and is kept otherwise.
  std::string PartnerStatusText(bool& waiting);
  // Logs the status the window shows (with the auto-sync switch's text when
  // it shows) when it changed.
  void LogShownStatus(const std::string& autoSync);
  // The engine's error notice: shown until the engine clears it.
  void ShowErrorNotice(const std::string& text);
  // A notice that the engine's clearing leaves (a failed run, unreadable
  // settings); empty takes it away. The engine's notice goes first.
  void ShowLastingNotice(const std::string& text);
  // This computer's store cannot be opened (empty: it can). Shown after the
  // engine's notice, before a failed run's.
  void ShowStoreNotice(const std::string& text);
  void UpdateNotice();
  // A run has ended: a failure is told in the notice and the folder list.
  void ShowRunOutcome();
  void SetProgressBarRange(int range);
  void SetProgressBarPos(int pos);
  // Adds a report to the open batch (posting its event when it opens one);
  // on the UI thread the batch is shown at once.
  void AddProgress(const std::function<void(SProgressBatch&)>& add);
  // Closes the open batch: reports after this go into a new one, shown after
  // whatever is posted now (a run's start, a reloaded folder list).
  void CloseProgressBatch();
  void ShowProgress(const std::shared_ptr<SProgressBatch>& batch);
  // After a batch is shown the window looks again every kProgressLookMs
  // while reports keep coming, so that a busy run posts an event a look, not
  // one per item.
  void ArmProgressLook();
  void OnProgressLook();
  void HandleCommandException(const std::function<void()>& body, UINT unhandledFlags);
  void SetFolderLabel(const std::string& name);
  void NextAnimationFrame();
  bool IsRunning() const { return m_host->IsRunning(); }

  // The engine this window shows.
  std::shared_ptr<Sync::CSyncEngineHost> m_host;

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
  // A while after a run has ended, what it left free goes back to the system
  // when that is much (the initial run's item images and buffers).
  QTimer m_freedMemoryTimer;
  QTimer m_runHandBackTimer;
  VmFreedMemory m_freedMemory;
  int m_progressRange = 100;  // the bar's own range until the engine sets one
  bool m_wizardOpen = false;
  bool m_errorNotice = false;
  std::string m_engineNotice;
  std::string m_lastingNotice;
  std::string m_storeNotice;
  int64_t m_shownRun = 0;  // the last run outcome shown
  // A partnership made in the wizard waits for the partner's yes (the host
  // starts its first synchronisation then).
  bool m_firstSyncPending = false;
  // What the partner makes of this computer, when it is not its partner:
  // the notice with the next step.
  std::string m_partnerNotice;
  // The status last written to the log (connection text, auto-sync switch,
  // last sync time and notice).
  std::string m_loggedStatus;
  bool m_detailsShown = true;
  CTrayIcon m_trayIcon;
  // The pop-up at the start of a run.
  std::unique_ptr<CSyncStartNotifier> m_startNotifier;
  QMenu* m_trayMenu = nullptr;
  Dictionaries::CSyncActionDictionary m_syncActions;
  // The folder and action the window shows (SetProgressAction), forgotten
  // when anything else may have changed them.
  std::mutex m_shownActionLock;
  std::string m_shownAction;
  std::mutex m_progressLock;
  std::shared_ptr<SProgressBatch> m_openProgress;  // reports not yet taken by the window
  bool m_progressLookArmed = false;  // the window looks at m_openProgress by its timer
  std::atomic<int> m_progressEvents{0};
  // A status refresh is posted and not yet handled: another is not posted.
  std::atomic<bool> m_statusRefreshPending{false};
  // A notice of the engine was posted after the last clearing: only then has
  // a clearing anything to take away. Held with the post, so that the window
  // gets notices and clearings in the order they were decided.
  std::mutex m_noticeLock;
  bool m_noticeMayShow = false;
  std::atomic<int> m_noticeEvents{0};
  Dictionaries::CErrorNotificationDictionary m_errorNotices;
  QWidget* m_openWizard = nullptr;
  QIcon m_icon;              // 234
  QIcon m_iconNotConnected;  // 318
  QIcon m_iconConnected;     // 269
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
