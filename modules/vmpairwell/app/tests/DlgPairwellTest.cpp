// The main window offscreen: the engine host's reports from worker threads, the
// status it shows, a partnership proposed by the partner, and the commands.
// The modal windows are replaced by scripted answers; message boxes go
// through the system layer's seam.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QContextMenuEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "BCGPStaticEx.h"
#include "DetailedFolderListCtrl.h"
#include "WindowShots.h"
#include "BCGPURLLinkButtonNoFocus.h"
#include "DlgOfflineModeWarning.h"
#include "DlgPairwell.h"
#include "Hints.h"
#include "MainToolbar.h"
#include "MapiNotificationPump.h"
#include "MapiTesting.h"
#include "VmExceptionStoreUnavailable.h"
#include "NotificationFieldCtrl.h"
#include "Notifs.h"
#include "SocketWriter.h"
#include "VmHyperLink.h"
#include "winsys.h"

namespace {

void Pump(int ms = 50) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Shown within the window (the window itself may be hidden in the tray).
bool Shown(QWidget* w) { return w && w->isVisibleTo(w->window()); }

// Runs fn on a worker thread while the UI thread keeps handling events.
void OnWorker(const std::function<void()>& fn) {
  bool done = false;
  std::thread worker([&] {
    fn();
    done = true;
  });
  while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
  Pump(20);
}

class CRecordingSender : public CNotificationSender {
 public:
  void Send(Notifs::CNotif& message, const std::string& host, int port) override {
    aborts += dynamic_cast<Notifs::CNotifSyncAbort*>(&message) ? 1 : 0;
    this->host = host;
    this->port = port;
  }
  int aborts = 0;
  std::string host;
  int port = 0;
};

class CTestDlgPairwell : public CDlgPairwell {
 public:
  using CDlgPairwell::CDlgPairwell;
  int RunNewSyncConfigWizard(bool showWelcome, CSynchroGroupPtr& group) override {
    ++wizardRuns;
    lastShowWelcome = showWelcome;
    EXPECT_TRUE(IsWizardOpen());
    group = wizardGroup;
    return wizardResult;
  }
  int RunPartnershipEditorWizard(const CSynchroGroupPtr& copy, bool online, CSynchroGroupPtr& edited) override {
    ++editorRuns;
    editorOnline = online;
    if (copy) copy->SetRemoteProfile("Edited");
    edited = editorReturnsNull ? CSynchroGroupPtr() : copy;
    return editorResult;
  }
  int RunOfflineModeWarning() override {
    ++offlineWarnings;
    return realOfflineWarning ? CDlgPairwell::RunOfflineModeWarning() : IDOK;
  }
  bool realOfflineWarning = false;
  int RunProgramSettings() override {
    ++settingsRuns;
    if (settingsChange) settingsChange();
    return settingsResult;
  }
  int RunAbout() override { return ++aboutRuns, IDOK; }
  CNotificationSenderPtr CreateNotificationSender() override { return CNotificationSenderPtr(sender.Get()); }
  void PostQuitMessage(int) override { ++quits; }
  void ShowSystemMenu(const QPoint& at) override { systemMenuPoints.push_back(at); }
  std::vector<QPoint> systemMenuPoints;

  int wizardRuns = 0, editorRuns = 0, offlineWarnings = 0, settingsRuns = 0, aboutRuns = 0, quits = 0;
  bool lastShowWelcome = false, editorOnline = false, editorReturnsNull = false;
  int wizardResult = IDCANCEL, editorResult = IDCANCEL, settingsResult = QDialog::Rejected;
  CSynchroGroupPtr wizardGroup;
  std::function<void()> settingsChange;
  CRefCountPtr<CRecordingSender> sender{new CRecordingSender};
};

class DlgPairwellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    m_dir = std::string(getenv("HOME")) + "/dlg" + std::to_string(++n);
    QDir().mkpath(QString::fromStdString(m_dir));
    // Each test starts as a first run.
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, CRegOptionsManager::kKeyPath, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueA(key, CRegOptionsManager::kAlreadyConfigured);
      RegCloseKey(key);
    }
    m_boxes.clear();
    m_oldBox = Platform::SetMessageBoxHandler([this](HWND, const std::string& text, const std::string&, UINT type) {
      m_boxes.push_back({text, type});
      return m_answer;
    });
  }
  void TearDown() override {
    m_dlg.reset();
    Platform::SetMessageBoxHandler(m_oldBox);
  }

  CSettingsPtr MakeSettings() {
    CSettingsPtr settings(new CSettings(m_dir + "/Settings.dat"));
    settings->SetListeningPort(0);  // any free port: tests run side by side
    return settings;
  }
  // A partnership of five default folders, all selected.
  static CSynchroGroupPtr MakeGroupWithPairs(const std::string& name, const std::string& id) {
    CSynchroGroupPtr group = MakeGroup(name, id);
    CFolderAssocDescTreePtr tree = group->GetFolderAssocTrees()->GetActive();
    struct Folder {
      const char* id;
      const char* name;
      int32_t kind;
    } const folders[] = {{"L01", "Inbox", 0x10101},
                         {"L05", "Calendar", 0x10010},
                         {"L07", "Contacts", 0x10008},
                         {"L08", "Tasks", 0x10002},
                         {"L13", "Notes", 0x10020}};
    for (const Folder& f : folders) {
      CFolderAssocDesc pair(VmGuid(), CFolderDescPtr(new CFolderDesc(f.id, f.name, false, f.kind)),
                            CFolderDescPtr(new CFolderDesc(std::string("R") + f.id, f.name, false, f.kind)),
                            CFolderAssocSyncTypeVectorPtr(new CFolderAssocSyncTypeVector()), false);
      pair.SetState(AssocSelected);
      tree->AddChild(CFolderAssocDescNodePtr(new CFolderAssocDescNode(pair)));
    }
    return group;
  }
  // The status column of a folder's row.
  static std::string RowStatus(CDlgPairwell& dlg, const std::string& folder) {
    UI::CDetailedFolderListCtrl* list = dlg.FolderList();
    for (int row = 0; row < list->GetItemCount(); ++row)
      if (list->GetItemText(row, 0) == folder) return list->GetItemText(row, 1);
    return "(no row " + folder + ")";
  }
  static CSynchroGroupPtr MakeGroup(const std::string& name, const std::string& id) {
    CSynchroGroupPtr group(new CSynchroGroup(name));
    group->SetId(id);
    group->SetLocalProfile("Local");
    group->SetRemoteProfile("Remote");
    group->GetFolderAssocTrees()->SetActiveIndex(0);
    group->GetFolderAssocTrees()->GetActive();
    return group;
  }
  CTestDlgPairwell& Open(const CSettingsPtr& settings, bool configured) {
    if (configured) CRegOptionsManager().SetAlreadyConfigured(1);
    m_dlg = std::make_unique<CTestDlgPairwell>(std::make_shared<Sync::CSyncEngineHost>(settings, IMessageStorePtr()));
    m_dlg->OnInitDialog();
    m_dlg->show();  // as the application does unless started silent
    Pump();
    return *m_dlg;
  }

  // A configured window with its details shown, the partner online and the
  // partnership confirmed.
  CTestDlgPairwell& OpenConnected(const CSettingsPtr& settings) {
    CTestDlgPairwell& dlg = Open(settings, true);
    dlg.OnShowDetails();
    OnWorker([&] {
      dlg.Host().SetOnlineState(true);
      dlg.Host().SetPartnershipState(true);
    });
    return dlg;
  }

  struct Box {
    std::string text;
    UINT type;
  };
  std::string m_dir;
  std::vector<Box> m_boxes;
  int m_answer = IDOK;
  Platform::MessageBoxHandler m_oldBox;
  std::unique_ptr<CTestDlgPairwell> m_dlg;
};

TEST_F(DlgPairwellTest, FirstRunOpensWizardCancelledLeavesWindowFoldedAndNotConnected) {
  CTestDlgPairwell& dlg = Open(MakeSettings(), false);
  EXPECT_EQ(1, dlg.wizardRuns);
  EXPECT_TRUE(dlg.lastShowWelcome);
  EXPECT_FALSE(dlg.IsWizardOpen());
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(CDlgPairwell::kInstanceMarker, dlg.GetUserData());
  EXPECT_EQ("Velmora Pairwell", dlg.windowTitle().toStdString());
  EXPECT_FALSE(dlg.AreDetailsShown());
  EXPECT_EQ(CDlgPairwell::kFullHeight - CDlgPairwell::kDetailsHeight, dlg.height());
  EXPECT_EQ("Not connected.", dlg.ConnectionText()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.HelpLink()));
  // Never synchronised: the time, its label and the separator are hidden and
  // the switch would take their place; without a partnership it is hidden.
  EXPECT_FALSE(Shown(dlg.LastSyncLabel()));
  EXPECT_FALSE(Shown(dlg.LastSyncTime()));
  EXPECT_FALSE(Shown(dlg.Separator()));
  EXPECT_FALSE(Shown(dlg.AutoSyncButton()));
  EXPECT_FALSE(dlg.Host().GetEventsReceiver());
  EXPECT_EQ(QPoint(dlg.LastSyncLabel()->x(), dlg.LastSyncLabel()->y() - 2), dlg.AutoSyncButton()->pos());
}

TEST_F(DlgPairwellTest, ConfiguredWithoutPartnershipSkipsWizard) {
  CTestDlgPairwell& dlg = Open(MakeSettings(), true);
  EXPECT_EQ(0, dlg.wizardRuns);
  EXPECT_TRUE(dlg.PartnerName()->text().isEmpty());
  EXPECT_EQ("Not connected.", dlg.ConnectionText()->text().toStdString());
}

TEST_F(DlgPairwellTest, WindowInterfaceFromWorkerThreadsReachesStatus) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("BETA", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  EXPECT_TRUE(dlg.Host().GetEventsReceiver());
  EXPECT_EQ("BETA", dlg.PartnerName()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.AutoSyncButton()));
  EXPECT_EQ("Autosync is OFF", dlg.AutoSyncButton()->text().toStdString());

  OnWorker([&] {
    dlg.Host().SetOnlineState(true);
    dlg.Host().SetPartnershipState(true);
  });
  EXPECT_EQ(CDlgPairwell::StateConnected, dlg.GetConnectionState());
  EXPECT_EQ("Connected", dlg.ConnectionText()->text().toStdString());
  EXPECT_FALSE(Shown(dlg.HelpLink()));

  // A synchronisation starts: the first toolbar button turns into Stop.
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(true, 1700000000);
  OnWorker([&] {
    dlg.Host().OnSynchroStateChanged();
    dlg.Host().SetProgressRange(40);
    dlg.Host().SetProgressPos(12);
    dlg.Host().SetProgressFolder("Inbox", "00AA");
  });
  EXPECT_EQ("Stop Syncing", dlg.Toolbar()->GetButton(0)->text().toStdString());
  EXPECT_EQ("Synchronizing...", dlg.ConnectionText()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.ProgressBar()));
  EXPECT_EQ(40, dlg.ProgressBar()->maximum());
  EXPECT_EQ(12, dlg.ProgressBar()->value());
  EXPECT_EQ("Synchronizing: Inbox", dlg.FolderLabel()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.Animation()));

  // An incompatible partner: the notice hides the progress bar until cleared.
  OnWorker([&] { dlg.Host().ShowErrorNotification(1); });
  EXPECT_TRUE(dlg.IsErrorNoticeShown());
  EXPECT_FALSE(dlg.NotificationField()->m_text.empty());
  EXPECT_FALSE(Shown(dlg.ProgressBar()));
  OnWorker([&] { dlg.Host().ClearErrorNotification(); });
  EXPECT_FALSE(dlg.IsErrorNoticeShown());
  EXPECT_TRUE(Shown(dlg.ProgressBar()));

  // The partner goes offline mid-synchronisation: running and partnership
  // are cleared; the run did not finish, so no last sync time appears and
  // the notice says why.
  OnWorker([&] { dlg.Host().SetOnlineState(false); });
  EXPECT_FALSE(dlg.Host().GetContext()->GetSynchroIndicator()->IsRunning());
  EXPECT_FALSE(dlg.Host().GetContext()->GetPartnershipIndicator()->IsEstablished());
  EXPECT_FALSE(Shown(dlg.ProgressBar()));
  EXPECT_EQ("Sync", dlg.Toolbar()->GetButton(0)->text().toStdString());
  EXPECT_FALSE(Shown(dlg.LastSyncTime()));
  EXPECT_EQ(0, settings->GetLastSyncTime());
  EXPECT_EQ("The synchronization with BETA failed: The partner stopped answering before the synchronization "
            "finished. Correct the cause, then click Sync.",
            dlg.NotificationField()->m_text);
}

TEST_F(DlgPairwellTest, HintsValidatePartnershipByIdIgnoringCase) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("BETA", "{ABCDEF}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  struct Case {
    std::string id;
    bool established;
  } cases[] = {{"{abcdef}", true}, {"{OTHER}", false}, {"", false}};
  for (const Case& c : cases) {
    CRefCountedVector<Hints::CHintBase> hints;
    hints.push_back(CRefCountPtr<Hints::CHintBase>(new Hints::CHintValidatePartnership(c.id)));
    hints.push_back(CRefCountPtr<Hints::CHintBase>(new Hints::CHintSetProgressPos(7)));
    OnWorker([&] { dlg.Host().ShowHints(hints); });
    EXPECT_EQ(c.established, dlg.Host().GetContext()->GetPartnershipIndicator()->IsEstablished()) << c.id;
    EXPECT_EQ(7, dlg.ProgressBar()->value());
  }
}

// A new partnership is the user's to allow, in a question that names the
// computer and its address, No being the default; a hidden window (silent
// start) has nobody to ask and refuses.
TEST_F(DlgPairwellTest, AcceptSynchroGroupWithoutActivePartnership) {
  CTestDlgPairwell& dlg = Open(MakeSettings(), true);
  bool accepted = true;
  dlg.hide();
  Pump();
  OnWorker([&] { accepted = dlg.Host().AcceptSynchroGroup(MakeGroup("GAMMA", "{1111}"), "10.0.0.7", true); });
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(m_boxes.empty());
  EXPECT_FALSE(dlg.Host().GetSettings()->GetActiveSynchroGroup());

  dlg.show();
  Pump();
  m_answer = IDNO;
  OnWorker([&] { accepted = dlg.Host().AcceptSynchroGroup(MakeGroup("GAMMA", "{1111}"), "10.0.0.7", true); });
  EXPECT_FALSE(accepted);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ(std::string("Computer 'GAMMA' (address 10.0.0.7) requested to become the sync partner of this computer "
                        "and to synchronize Outlook data with it.\r\nDo you want to allow it?"),
            m_boxes[0].text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND),
            m_boxes[0].type);
  EXPECT_FALSE(dlg.Host().GetSettings()->GetActiveSynchroGroup());

  m_answer = IDYES;
  OnWorker([&] { accepted = dlg.Host().AcceptSynchroGroup(MakeGroup("GAMMA", "{1111}"), "10.0.0.7", true); });
  EXPECT_TRUE(accepted);
  CSynchroGroupPtr active = dlg.Host().GetSettings()->GetActiveSynchroGroup();
  ASSERT_TRUE(active);
  EXPECT_EQ("GAMMA", active->GetName());
  // Mirrored: the partner's local profile is this computer's remote one.
  EXPECT_EQ("Local", active->GetRemoteProfile());
  EXPECT_EQ("Remote", active->GetLocalProfile());
  EXPECT_EQ(1u, CRegOptionsManager().GetOption(CRegOptionsManager::kAlreadyConfigured));
  EXPECT_TRUE(dlg.Host().GetEventsReceiver());
  // Saved at once.
  CSettingsPtr reread(new CSettings(dlg.Host().GetSettings()->GetFilePath()));
  reread->Load();
  EXPECT_EQ("GAMMA", reread->GetActiveGroupName());
}

TEST_F(DlgPairwellTest, AcceptSynchroGroupSameOrOtherPartnership) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("beta.local", "{ABCD}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  CThreadEventsReceiverPtr receiver = dlg.Host().GetEventsReceiver();

  // The partner renews its partnership (id in other letter case): no
  // question, the name this computer knows the partner by stays, the
  // receiver stays.
  bool accepted = false;
  OnWorker([&] { accepted = dlg.Host().AcceptSynchroGroup(MakeGroup("BETA", "{abcd}"), "10.0.0.2", false); });
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(m_boxes.empty());
  EXPECT_EQ("beta.local", settings->GetActiveSynchroGroup()->GetName());
  EXPECT_EQ(receiver.Get(), dlg.Host().GetEventsReceiver().Get());

  // The same id from elsewhere, or another partnership: the user is asked;
  // No changes nothing.
  m_answer = IDNO;
  struct {
    const char* name;
    const char* id;
  } proposals[] = {{"BETA", "{ABCD}"}, {"DELTA", "{9999}"}};
  for (const auto& p : proposals) {
    m_boxes.clear();
    OnWorker([&] { accepted = dlg.Host().AcceptSynchroGroup(MakeGroup(p.name, p.id), "10.0.0.9", true); });
    EXPECT_FALSE(accepted);
    ASSERT_EQ(1u, m_boxes.size());
    EXPECT_EQ(FormatStr("Computer '%s' (address 10.0.0.9) requested to connect and sync Outlook data with this "
                        "computer. Your computer is currently connected to 'beta.local'.\r\nDo you want to "
                        "terminate the connection with 'beta.local' and synchronize Outlook data with '%s'?",
                        p.name, p.name),
              m_boxes[0].text);
    EXPECT_EQ(static_cast<UINT>(MB_ICONQUESTION | MB_YESNO | MB_DEFBUTTON2 | MB_TOPMOST | MB_SETFOREGROUND),
              m_boxes[0].type);
    EXPECT_EQ("beta.local", settings->GetActiveGroupName());
  }

  m_answer = IDYES;
  OnWorker([&] { accepted = dlg.Host().AcceptSynchroGroup(MakeGroup("DELTA", "{9999}"), "10.0.0.9", true); });
  EXPECT_TRUE(accepted);
  EXPECT_EQ("DELTA", settings->GetActiveGroupName());
  EXPECT_NE(receiver.Get(), dlg.Host().GetEventsReceiver().Get());
}

TEST_F(DlgPairwellTest, SynchronizeCommand) {
  CSettingsPtr settings = MakeSettings();
  CTestDlgPairwell& dlg = Open(settings, true);

  // No partnership, wizard cancelled: nothing else happens.
  dlg.OnSynchronize();
  EXPECT_EQ(1, dlg.wizardRuns);
  EXPECT_TRUE(dlg.isVisible());

  // A finished wizard without a partnership is an error shown to the user.
  dlg.wizardResult = CDlgPairwell::kWizardFinished;
  dlg.OnSynchronize();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("Failed to get valid sync group.", m_boxes[0].text);
  EXPECT_FALSE(dlg.IsWizardOpen());
  EXPECT_FALSE(settings->GetActiveSynchroGroup());

  settings->SetActiveSynchroGroup(MakeGroup("BETA", "{AAAA}"));
  // Partner offline: the offline notice instead of a request.
  dlg.OnSynchronize();
  EXPECT_EQ(1, dlg.offlineWarnings);

  // Running: the local abort event is set and the partner told to abort.
  dlg.Host().GetContext()->GetOnlineIndicator()->SetOnline(true);
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(true, 1);
  dlg.OnSynchronize();
  EXPECT_TRUE(dlg.Host().GetContext()->GetProgress()->GetAbortEvent().Consume());
  EXPECT_EQ(1, dlg.sender->aborts);
  EXPECT_EQ("BETA", dlg.sender->host);
  EXPECT_EQ(settings->GetListeningPort(), dlg.sender->port);
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(false, 1);
}

TEST_F(DlgPairwellTest, EditFoldersAndRecentPartnerCommands) {
  CSettingsPtr settings = MakeSettings();
  CTestDlgPairwell& dlg = Open(settings, true);
  dlg.OnBnClickedToolbarEditFolders();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("You need to establish new synchronization partnership first.", m_boxes[0].text);

  settings->SetActiveSynchroGroup(MakeGroup("ONE", "{0001}"));
  settings->SetActiveSynchroGroup(MakeGroup("TWO", "{0002}"));
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(true, 1);
  dlg.OnBnClickedToolbarEditFolders();
  dlg.OnCmdMsg(2001, 0);
  ASSERT_EQ(3u, m_boxes.size());
  EXPECT_EQ("Synchronization process is running. Please try again when it is finished.", m_boxes[1].text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONWARNING | MB_OK), m_boxes[2].type);
  EXPECT_EQ("TWO", settings->GetActiveGroupName());
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(false, 1);

  // Offline: even a finished edit is not applied.
  dlg.editorResult = CDlgPairwell::kWizardFinished;
  dlg.OnBnClickedToolbarEditFolders();
  EXPECT_FALSE(dlg.editorOnline);
  EXPECT_EQ("Remote", settings->GetActiveSynchroGroup()->GetRemoteProfile());
  // Online: the edited copy becomes the partnership.
  dlg.Host().GetContext()->GetOnlineIndicator()->SetOnline(true);
  dlg.OnBnClickedToolbarEditFolders();
  EXPECT_EQ("Edited", settings->GetActiveSynchroGroup()->GetRemoteProfile());
  // The finished edit asks for a synchronisation at once, so that the
  // partner gets the new choice; it runs (and fails: nobody answers) before
  // anything else is chosen. The indicator's time was 1 until then.
  Sync::CSynchroIndicatorPtr indicator = dlg.Host().GetContext()->GetSynchroIndicator();
  QElapsedTimer waited;
  waited.start();
  while ((indicator->GetTime() == 1 || indicator->IsRunning()) && waited.elapsed() < 30000) Pump(20);
  ASSERT_NE(1, indicator->GetTime()) << "the finished edit asked for no synchronisation";
  ASSERT_FALSE(indicator->IsRunning());
  Pump();
  dlg.editorReturnsNull = true;
  dlg.OnBnClickedToolbarEditFolders();
  EXPECT_EQ("Failed to save synchronization group settings", m_boxes.back().text);

  // Recent partner 2 (index 1): the other partnership, connecting, with no
  // last sync time until a run with it finishes.
  settings->SetLastSyncTime(1765000000);
  dlg.OnCmdMsg(2001, 0);
  Pump();
  EXPECT_EQ(0, dlg.Host().GetLastSyncTime());
  EXPECT_FALSE(Shown(dlg.LastSyncTime()));
  EXPECT_EQ("ONE", settings->GetActiveGroupName());
  EXPECT_EQ(CDlgPairwell::StateConnecting, dlg.GetConnectionState());
  EXPECT_EQ("Connecting...", dlg.ConnectionText()->text().toStdString());
  EXPECT_FALSE(dlg.Host().GetContext()->GetOnlineIndicator()->IsOnline());
  // Past the list's end: nothing.
  dlg.OnCmdMsg(2004, 0);
  EXPECT_EQ("ONE", settings->GetActiveGroupName());
}

// The partner does not answer a click on Sync: the notice names the active
// partner and sits on the main window.
TEST_F(DlgPairwellTest, TheNotRespondingNoticeNamesThePartnerOnTheWindow) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("OFFICE-PC", "{0001}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  dlg.realOfflineWarning = true;
  std::string text;
  QWidget* parent = nullptr;
  bool seen = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* notice = qobject_cast<CDlgOfflineModeWarning*>(w);
      if (!notice || !notice->isVisible()) continue;
      text = notice->Text()->text().toStdString();
      parent = notice->parentWidget();
      seen = true;
      notice->accept();
    }
  });
  poll.start(10);
  dlg.OnSynchronize();
  poll.stop();
  ASSERT_TRUE(seen);
  EXPECT_EQ(1, dlg.offlineWarnings);
  EXPECT_EQ(CDlgOfflineModeWarning::TextFor("OFFICE-PC"), text);
  EXPECT_EQ(&dlg, parent);
}

// The threads of this process, from the kernel's list.
size_t ThreadCount() {
  QDir tasks("/proc/self/task");
  return tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

TEST_F(DlgPairwellTest, ClosingTheWindowEndsEveryThreadItStarted) {
  // Once first, so that the toolkit's own threads are there before counting.
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("127.0.0.1", "{0001}"));
  Open(settings, true);
  m_dlg.reset();
  size_t before = ThreadCount();
  // With a partnership: the event channel, the trigger, the synchroniser
  // and the listener all run.
  Open(settings, true);
  EXPECT_GT(ThreadCount(), before);
  m_dlg.reset();
  EXPECT_EQ(before, ThreadCount());
}

TEST_F(DlgPairwellTest, SettingsAboutAutoSyncDetailsAndClosing) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("BETA", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  using Item = CDlgPairwell::SystemMenuItem;
  auto menu = [&] {
    std::vector<std::pair<UINT, std::string>> out;
    for (const Item& i : dlg.GetSystemMenu()) out.push_back({i.id, i.text});
    return out;
  };
  std::vector<std::pair<UINT, std::string>> toTray = {
      {CDlgPairwell::SC_CLOSE, "Hide to tray\tAlt+F4"}, {0, ""}, {3000, "Close the program"}};
  EXPECT_EQ(toTray, menu());

  dlg.settingsResult = QDialog::Accepted;
  dlg.settingsChange = [&] { settings->SetMinimizeToTray(false); };
  dlg.OnCmdMsg(UI::ID_ADVANCED, 0);
  EXPECT_EQ(1, dlg.settingsRuns);
  std::vector<std::pair<UINT, std::string>> plain = {{CDlgPairwell::SC_CLOSE, "Close the program"}};
  EXPECT_EQ(plain, menu());
  dlg.settingsChange = [&] { settings->SetMinimizeToTray(true); };
  dlg.OnCmdMsg(UI::ID_ADVANCED, 0);
  EXPECT_EQ(toTray, menu());

  dlg.OnCmdMsg(UI::ID_APP_ABOUT, 0);
  EXPECT_EQ(1, dlg.aboutRuns);

  // Auto-sync reaches the button at once and the file only at the next save.
  dlg.OnCmdMsg(CDlgPairwell::IDC_AUTOSYNC, 0);
  EXPECT_EQ("Autosync is ON", dlg.AutoSyncButton()->text().toStdString());
  CSettingsPtr reread(new CSettings(settings->GetFilePath()));
  reread->Load();
  EXPECT_FALSE(reread->GetAutoSync());

  dlg.OnCmdMsg(CDlgPairwell::IDC_SHOW_DETAILS, 0);
  EXPECT_TRUE(dlg.AreDetailsShown());
  EXPECT_EQ(CDlgPairwell::kFullHeight, dlg.height());
  EXPECT_EQ("Hide Details", dlg.DetailsButton()->text().toStdString());

  // Enter and Escape do not end the window; closing hides it into the tray.
  ASSERT_TRUE(dlg.isVisible());
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(&dlg, &esc);
  EXPECT_TRUE(dlg.isVisible());
  dlg.close();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(0, dlg.quits);
  EXPECT_EQ("Velmora Pairwell is still working in the system tray", dlg.GetTrayIcon().GetBalloonText());
  dlg.OnCmdMsg(CDlgPairwell::ID_TRAY_RESTORE, 0);
  EXPECT_TRUE(dlg.isVisible());
  dlg.OnSysCommand(3000);
  EXPECT_EQ(1, dlg.quits);
  settings->SetMinimizeToTray(false);
  dlg.close();
  EXPECT_EQ(2, dlg.quits);
  dlg.OnCmdMsg(CDlgPairwell::ID_TRAY_EXIT, 0);
  EXPECT_EQ(3, dlg.quits);

  // The destroy handler saves the settings.
  dlg.DestroyWindow();
  reread->Load();
  EXPECT_TRUE(reread->GetAutoSync());
}

// Runs fn on a worker thread while the UI thread handles no events; false
// when fn was still waiting (for the window) after a generous while. The
// worker is let go on either way.
bool RunsWithoutTheWindow(const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    fn();
    done = true;
  });
  QElapsedTimer waited;
  waited.start();
  while (!done && waited.elapsed() < 20000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool alone = done;
  while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
  worker.join();
  return alone;
}

// The serving and synchronising threads report progress for every item: they
// never wait for the window, and the window shows what piled up in one go,
// each folder's row with its own last action and the bar and label as last
// reported. Reports of a run's end, the next run's start and its first
// reports, all made before the window looks, are shown in that order: the
// start does not wipe the new run's reports.
TEST_F(DlgPairwellTest, ProgressReportsPileUpWithoutTheReporterWaitingAndShowTheLatest) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroupWithPairs("BETA", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  dlg.OnShowDetails();
  Pump();
  auto indicator = dlg.Host().GetContext()->GetSynchroIndicator();
  indicator->Set(true, 1765000000);
  OnWorker([&] { dlg.Host().OnSynchroStateChanged(); });
  const int events = dlg.GetProgressEventCount();
  ASSERT_TRUE(RunsWithoutTheWindow([&] {
    dlg.Host().SetProgressRange(2000);
    dlg.Host().SetProgressFolder("Inbox", "L01");
    for (int i = 0; i < 1000; ++i) {
      dlg.Host().SetProgressAction("Inbox", i % 2 ? 3 : 4);
      dlg.Host().SetProgressPos(i);
    }
    dlg.Host().SetProgressAction("Inbox", 5);
    dlg.Host().SetProgressFolder("Tasks", "L08");  // left before it had an action
    dlg.Host().SetProgressFolder("Calendar", "L05");
    for (int i = 1000; i < 1500; ++i) {
      dlg.Host().SetProgressAction("Calendar", 3);
      dlg.Host().SetProgressPos(i);
    }
  })) << "a progress report waited for the window";
  Pump();
  EXPECT_EQ(events + 1, dlg.GetProgressEventCount());
  EXPECT_EQ("Finished", RowStatus(dlg, "Inbox"));
  EXPECT_EQ("", RowStatus(dlg, "Tasks"));
  EXPECT_EQ("Downloading items", RowStatus(dlg, "Calendar"));
  EXPECT_EQ("Synchronizing: Calendar", dlg.FolderLabel()->text().toStdString());
  EXPECT_EQ(2000, dlg.ProgressBar()->maximum());
  EXPECT_EQ(1499, dlg.ProgressBar()->value());

  // The run ends full; the next starts and reports before the window looks.
  ASSERT_TRUE(RunsWithoutTheWindow([&] {
    dlg.Host().SetProgressPos(2000);
    dlg.Host().SetProgressAction("Calendar", 5);
    indicator->Set(false, 1765000100);
    dlg.Host().OnSynchroStateChanged();
    indicator->Set(true, 1765000200);
    dlg.Host().OnSynchroStateChanged();
    dlg.Host().SetProgressRange(6);
    dlg.Host().SetProgressFolder("Notes", "L13");
    dlg.Host().SetProgressAction("Notes", 3);
    dlg.Host().SetProgressPos(2);
  }));
  Pump();
  EXPECT_EQ(6, dlg.ProgressBar()->maximum());
  EXPECT_EQ(2, dlg.ProgressBar()->value());
  EXPECT_EQ("Downloading items", RowStatus(dlg, "Notes"));
  EXPECT_EQ("", RowStatus(dlg, "Calendar"));
  EXPECT_EQ("Synchronizing: Notes", dlg.FolderLabel()->text().toStdString());

  // A report made on the window's own thread is shown at once, after those
  // still waiting from a worker, never before them.
  ASSERT_TRUE(RunsWithoutTheWindow([&] {
    dlg.Host().SetProgressAction("Notes", 4);
    dlg.Host().SetProgressPos(3);
  }));
  dlg.Host().SetProgressAction("Notes", 5);
  dlg.Host().SetProgressPos(6);
  Pump();
  EXPECT_EQ("Finished", RowStatus(dlg, "Notes"));
  EXPECT_EQ(6, dlg.ProgressBar()->value());
  indicator->Set(false, 1765000300);
}

// A receiving thread reports its position with every item while the window
// keeps up: the window is woken about once per look, not once per item, and
// ends showing the last report; a run's start posts what waited for the look
// ahead of itself.
TEST_F(DlgPairwellTest, ReportsOfEveryItemWakeTheWindowOncePerLook) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroupWithPairs("BETA", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  dlg.OnShowDetails();
  Pump();
  dlg.Host().SetProgressRange(1000);
  const int events = dlg.GetProgressEventCount();
  const int reports = 400;
  std::atomic<bool> done{false};
  std::thread reporter([&] {
    for (int i = 1; i <= reports; ++i) {
      dlg.Host().SetProgressPos(i);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
  });
  while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
  reporter.join();
  Pump(3 * CDlgPairwell::kProgressLookMs);
  EXPECT_EQ(reports, dlg.ProgressBar()->value());
  EXPECT_LT(dlg.GetProgressEventCount() - events, reports / 4);

  // Shown, so the window looks again by its timer: a report meanwhile posts
  // nothing, and the run's end that closes its batch posts it ahead of itself.
  std::thread([&] { dlg.Host().SetProgressPos(1); }).join();
  QCoreApplication::sendPostedEvents(&dlg, 0);  // timers do not run here
  EXPECT_EQ(1, dlg.ProgressBar()->value());
  const int shown = dlg.GetProgressEventCount();
  auto indicator = dlg.Host().GetContext()->GetSynchroIndicator();
  ASSERT_TRUE(RunsWithoutTheWindow([&] {
    dlg.Host().SetProgressPos(500);
    indicator->Set(false, 1765000100);
    dlg.Host().OnSynchroStateChanged();
  }));
  EXPECT_EQ(shown + 1, dlg.GetProgressEventCount());
  Pump(3 * CDlgPairwell::kProgressLookMs);
  EXPECT_EQ(500, dlg.ProgressBar()->value());
}

// The serving threads clear the engine's notice with every request; the
// clearings pile up unhandled while the window is busy. Whatever piled up,
// the window ends with the last word: a notice or none. A clearing wakes the
// window only when a notice went there since the last one (the cases run in
// order, each starting where the one before ended).
TEST_F(DlgPairwellTest, TheLastOfPiledUpNoticesAndClearingsStands) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("BETA", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  struct Case {
    std::vector<int> codes;  // 0 clears
    bool shown;
    int posted;
  } const cases[] = {{{0, 0, 0}, false, 0},       {{1, 0, 0, 0}, false, 2},    {{0, 0, 1}, true, 1},
                     {{1, 0, 1, 0, 0}, false, 4}, {{0, 0, 1, 0, 1}, true, 3}, {{0, 0}, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.codes));
    const int before = dlg.GetNoticeEventCount();
    ASSERT_TRUE(RunsWithoutTheWindow([&] {
      for (int code : c.codes) {
        if (code) dlg.Host().ShowErrorNotification(code);
        else dlg.Host().ClearErrorNotification();
      }
    }));
    Pump();
    EXPECT_EQ(c.shown, dlg.IsErrorNoticeShown());
    EXPECT_EQ(c.shown, !dlg.NotificationField()->m_text.empty());
    EXPECT_EQ(c.posted, dlg.GetNoticeEventCount() - before);
  }
}

// Change notices are dispatched at once after a quiet while; wakes that
// follow within the interval are gathered into one dispatch at its end.
TEST(MapiNotificationPump, WakesWithinTheIntervalGatherIntoOneDispatch) {
  struct Case {
    int intervalMs;
    int wakes;
    int dispatchedAtOnce;  // after the wakes, before the interval ends
  } const cases[] = {{0, 3, 3}, {600000, 500, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intervalMs);
    CMapiNotificationPump pump(nullptr, c.intervalMs);
    for (int i = 0; i < c.wakes; ++i) {
      std::thread([&] { CMapiNotificationPump::Wake(&pump); }).join();
      QApplication::processEvents();
    }
    EXPECT_EQ(c.dispatchedAtOnce, pump.GetDispatchCount());
  }
  // A short interval: the gathered wakes are dispatched when it ends.
  CMapiNotificationPump pump(nullptr, 20);
  CMapiNotificationPump::Wake(&pump);
  QApplication::processEvents();
  ASSERT_EQ(1, pump.GetDispatchCount());
  for (int i = 0; i < 50; ++i) CMapiNotificationPump::Wake(&pump);
  QElapsedTimer waited;
  waited.start();
  while (pump.GetDispatchCount() < 2 && waited.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(2, pump.GetDispatchCount());
}

TEST_F(DlgPairwellTest, ARunStartsWithAnEmptyBarAndWithoutTheLastRunsStatuses) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroupWithPairs("BETA", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  dlg.OnShowDetails();
  // The last run ended full, with a status on its last folder.
  dlg.Host().SetProgressRange(10);
  dlg.Host().SetProgressPos(10);
  dlg.Host().SetProgressAction("Inbox", 5);
  dlg.Host().SetProgressFolder("Inbox", "L01");
  dlg.Host().SetProgressAction("Inbox", 5);
  Pump();
  ASSERT_EQ("Finished", RowStatus(dlg, "Inbox"));

  // The next run: the engine first says it has no items counted yet.
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(true, 1765000000);
  OnWorker([&] {
    dlg.Host().OnSynchroStateChanged();
    dlg.Host().SetProgressPos(0);
    dlg.Host().SetProgressRange(0);
  });
  EXPECT_TRUE(Shown(dlg.ProgressBar()));
  EXPECT_GT(dlg.ProgressBar()->maximum(), 0) << "a range of 0 must not draw a busy (full) bar";
  EXPECT_EQ(0, dlg.ProgressBar()->value());
  EXPECT_EQ("", RowStatus(dlg, "Inbox"));
  // A position past the range stays at its end.
  OnWorker([&] {
    dlg.Host().SetProgressRange(8);
    dlg.Host().SetProgressPos(12);
  });
  EXPECT_EQ(8, dlg.ProgressBar()->value());
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(false, 1765000000);
}

TEST_F(DlgPairwellTest, ANewPartnershipSaysConnectingUntilThePartnerConfirmsIt) {
  CSettingsPtr settings = MakeSettings();
  CTestDlgPairwell& dlg = Open(settings, true);
  EXPECT_EQ("Not connected.", dlg.ConnectionText()->text().toStdString());
  dlg.wizardResult = CDlgPairwell::kWizardFinished;
  dlg.wizardGroup = MakeGroup("BETA", "{AAAA}");
  dlg.OnSyncWithOtherMachine();
  Pump();
  EXPECT_EQ(CDlgPairwell::StateConnecting, dlg.GetConnectionState());
  EXPECT_EQ("Waiting for BETA to accept the partnership...", dlg.ConnectionText()->text().toStdString());
  EXPECT_FALSE(Shown(dlg.HelpLink()));
  // Channel up, partnership not confirmed yet: still waiting, no run.
  Sync::CSynchroIndicatorPtr indicator = dlg.Host().GetContext()->GetSynchroIndicator();
  OnWorker([&] { dlg.Host().SetOnlineState(true); });
  EXPECT_EQ("Waiting for BETA to accept the partnership...", dlg.ConnectionText()->text().toStdString());
  Pump(300);
  EXPECT_EQ(0, indicator->GetTime()) << "a run started before the partner accepted";
  // The partner accepted: connected, and the first synchronisation starts
  // (here it fails, as nobody serves it).
  OnWorker([&] { dlg.Host().SetPartnershipState(true); });
  const std::string text = dlg.ConnectionText()->text().toStdString();
  EXPECT_TRUE(text == "Connected" || text == "Synchronizing...") << text;
  QElapsedTimer waited;
  waited.start();
  while ((indicator->GetTime() == 0 || indicator->IsRunning()) && waited.elapsed() < 30000) Pump(20);
  EXPECT_NE(0, indicator->GetTime()) << "no first synchronisation";
  Pump();

  // Another partnership whose partner never answers: connecting, then, once
  // the time is up, not connected.
  OnWorker([&] { dlg.Host().SetOnlineState(false); });
  dlg.OnSyncWithOtherMachine();
  Pump();
  EXPECT_EQ("Waiting for BETA to accept the partnership...", dlg.ConnectionText()->text().toStdString());
  dlg.OnConnectingTimeOut();
  EXPECT_EQ("Not connected.", dlg.ConnectionText()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.HelpLink()));
}

TEST_F(DlgPairwellTest, SystemMenuFromTheTitleAreaTheKeyboardAndTheTray) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("BETA", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  // A right click on the toolbar band (the top of the window) opens it.
  QWidget* band = dlg.Toolbar()->GetButton(2);
  QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5), band->mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(band, &click);
  ASSERT_EQ(1u, dlg.systemMenuPoints.size());
  EXPECT_EQ(band->mapToGlobal(QPoint(5, 5)), dlg.systemMenuPoints[0]);
  // So does Alt+Space, at the window's corner.
  QTest::keyClick(&dlg, Qt::Key_Space, Qt::AltModifier);
  ASSERT_EQ(2u, dlg.systemMenuPoints.size());
  EXPECT_EQ(dlg.mapToGlobal(QPoint(0, 0)), dlg.systemMenuPoints[1]);

  QMenu menu;
  dlg.FillSystemMenu(menu);
  ASSERT_EQ(3, menu.actions().size());
  EXPECT_EQ("Hide to tray", menu.actions()[0]->text().toStdString());
  EXPECT_EQ(QKeySequence("Alt+F4"), menu.actions()[0]->shortcut());
  EXPECT_EQ("Close the program", menu.actions()[2]->text().toStdString());

  // The tray's menu, as the desktop opens it: Restore, Hide to tray, Exit.
  QMenu* tray = dlg.GetTrayMenu();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray, dlg.GetTrayIcon().GetSystemTrayIcon()->contextMenu());
  QMetaObject::invokeMethod(tray, "aboutToShow");
  std::vector<std::string> texts;
  for (QAction* a : tray->actions()) texts.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ((std::vector<std::string>{"Restore", "Hide to tray", "-", "Exit"}), texts);
  // Its entries keep their commands: hiding closes into the tray.
  tray->actions()[1]->trigger();
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(0, dlg.quits);
  // With the window hidden there is nothing to hide.
  QMetaObject::invokeMethod(tray, "aboutToShow");
  EXPECT_EQ(3, tray->actions().size());
  tray->actions()[0]->trigger();
  EXPECT_TRUE(dlg.isVisible());
  tray->actions().back()->trigger();
  EXPECT_EQ(1, dlg.quits);
}

// Pictures of the main window in its three states, and what each shows.
TEST_F(DlgPairwellTest, ScreenshotsIdleSyncingAndOffline) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroupWithPairs("OFFICE-PC", "{AAAA}"));
  settings->SetAutoSync(true);
  settings->SetLastSyncTime(1765000000);
  CTestDlgPairwell& dlg = Open(settings, true);
  OnWorker([&] {
    dlg.Host().SetOnlineState(true);
    dlg.Host().SetPartnershipState(true);
  });
  dlg.OnShowDetails();
  Pump(100);
  QImage idle = WindowShots::Save(dlg, "app_main_window", VMAPP_SCREENSHOT_DIR);
  for (const char* text : {"Connected", "OFFICE-PC", "Autosync is ON", "Hide Details", "Last sync time: "})
    EXPECT_TRUE(WindowShots::ShowsText(dlg, text)) << text;
  EXPECT_TRUE(WindowShots::ShowsText(dlg, Platform::ComputerName()));
  EXPECT_EQ(5, dlg.FolderList()->GetItemCount());
  EXPECT_EQ("Calendar", dlg.FolderList()->GetItemText(0, 0));
  EXPECT_FALSE(Shown(dlg.ProgressBar()));
  EXPECT_TRUE(WindowShots::OverlappingTexts(dlg).empty()) << WindowShots::OverlappingTexts(dlg)[0];
  // The toolbar band reaches the window's right edge: beside the buttons it
  // has the buttons' own background, not the window's.
  const int y = 50;
  EXPECT_EQ(idle.pixelColor(2, y), idle.pixelColor(idle.width() - 3, y));
  EXPECT_NE(idle.pixelColor(idle.width() - 3, y), idle.pixelColor(idle.width() - 3, 140));
  EXPECT_EQ(QColor::fromRgb(UI::CMainToolbar::kBorderColour), idle.pixelColor(idle.width() / 2, dlg.Toolbar()->height() - 1));

  // During a run: the bar, the folder worked on and its action.
  dlg.Host().GetContext()->GetSynchroIndicator()->Set(true, 1765000000);
  OnWorker([&] {
    dlg.Host().OnSynchroStateChanged();
    dlg.Host().SetProgressRange(10);
    dlg.Host().SetProgressFolder("Calendar", "L05");
    dlg.Host().SetProgressAction("Calendar", 3);
    dlg.Host().SetProgressPos(4);
  });
  Pump(100);
  WindowShots::Save(dlg, "app_main_window_syncing", VMAPP_SCREENSHOT_DIR);
  for (const char* text : {"Synchronizing...", "Synchronizing: Calendar", "Stop Syncing"})
    EXPECT_TRUE(WindowShots::ShowsText(dlg, text) || dlg.Toolbar()->GetButton(0)->text() == text) << text;
  EXPECT_TRUE(Shown(dlg.ProgressBar()));
  EXPECT_EQ(4, dlg.ProgressBar()->value());
  EXPECT_EQ(10, dlg.ProgressBar()->maximum());
  EXPECT_EQ("Downloading items", RowStatus(dlg, "Calendar"));
  EXPECT_EQ("", RowStatus(dlg, "Inbox"));
  EXPECT_TRUE(Shown(dlg.Animation()));

  // The partner goes away: not connected, with the help link.
  OnWorker([&] { dlg.Host().SetOnlineState(false); });
  Pump(100);
  WindowShots::Save(dlg, "app_main_window_offline", VMAPP_SCREENSHOT_DIR);
  EXPECT_TRUE(WindowShots::ShowsText(dlg, "Not connected."));
  EXPECT_TRUE(WindowShots::ShowsText(dlg, "Help."));
  EXPECT_FALSE(Shown(dlg.ProgressBar()));
  EXPECT_EQ("Sync", dlg.Toolbar()->GetButton(0)->text().toStdString());
  EXPECT_TRUE(WindowShots::OverlappingTexts(dlg).empty()) << WindowShots::OverlappingTexts(dlg)[0];
}

// A damaged settings file: the start says what happened and what to do (in a
// box and in the window's notice) and offers the wizard, which the program
// would otherwise skip as it was set up before.
TEST_F(DlgPairwellTest, ScreenshotsDamagedSettingsAreToldAtStartWithTheWizardOffered) {
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer);
    m_boxes.clear();
    m_answer = answer;
    CSettingsPtr settings = MakeSettings();
    {
      std::string junk(400, '\x5a');
      FILE* f = fopen((m_dir + "/Settings.dat").c_str(), "wb");
      ASSERT_TRUE(f);
      fwrite(junk.data(), 1, junk.size(), f);
      fclose(f);
    }
    settings->Load();
    ASSERT_EQ(CSettings::ELoadResult::Damaged, settings->GetLoadOutcome().result);
    CTestDlgPairwell& dlg = Open(settings, true);
    ASSERT_EQ(1u, m_boxes.size());
    const std::string told = settings->DescribeLoadOutcome();
    EXPECT_EQ(0u, m_boxes[0].text.find(told));
    EXPECT_NE(std::string::npos, m_boxes[0].text.find("configuration wizard now?"));
    EXPECT_EQ(UINT(MB_ICONWARNING | MB_YESNO), m_boxes[0].type);
    EXPECT_EQ(answer == IDYES ? 1 : 0, dlg.wizardRuns);
    EXPECT_TRUE(dlg.IsErrorNoticeShown());
    EXPECT_EQ(told, dlg.NotificationField()->m_text);
    EXPECT_NE(std::string::npos, told.find("Settings.dat.damaged-"));
    if (answer == IDNO) WindowShots::Save(dlg, "app_main_window_settings_damaged", VMAPP_SCREENSHOT_DIR);
    m_dlg.reset();
  }
  // A file that cannot be read at all (here a folder in its place): told,
  // with nothing to offer but making it readable.
  m_boxes.clear();
  m_answer = IDYES;
  QFile::remove(QString::fromStdString(m_dir + "/Settings.dat"));  // the last window saved one
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(m_dir + "/Settings.dat")));
  CSettingsPtr settings = MakeSettings();
  settings->Load();
  ASSERT_EQ(CSettings::ELoadResult::Unreadable, settings->GetLoadOutcome().result);
  CTestDlgPairwell& dlg = Open(settings, true);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ(settings->DescribeLoadOutcome(), m_boxes[0].text);
  EXPECT_EQ(UINT(MB_ICONWARNING | MB_OK), m_boxes[0].type);
  EXPECT_EQ(0, dlg.wizardRuns);
  EXPECT_EQ(settings->DescribeLoadOutcome(), dlg.NotificationField()->m_text);
}

// A run that fails shows as failed: the notice names the computer where it
// failed, the cause and the next step, the folder worked on says "Failed" and
// those not reached "Not synchronized", and "Last sync time" keeps the last
// run that finished. The same on the side that served the partner's run. A
// run that finishes takes the notice away and moves the time.
TEST_F(DlgPairwellTest, ScreenshotsFailedSync) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroupWithPairs("OFFICE-PC", "{AAAA}"));
  settings->SetLastSyncTime(1765000000);
  CTestDlgPairwell& dlg = OpenConnected(settings);
  auto indicator = dlg.Host().GetContext()->GetSynchroIndicator();
  auto run = [&](const std::string& failure, bool servingSide) {
    indicator->Set(true, 1766000000);
    OnWorker([&] {
      dlg.Host().OnSynchroStateChanged();
      dlg.Host().SetProgressFolder("Calendar", "L05");
      dlg.Host().SetProgressAction("Calendar", 3);
    });
    if (!failure.empty()) indicator->RecordFailure(failure, servingSide);
    indicator->Set(false, 1766000100);
    OnWorker([&] { dlg.Host().OnSynchroStateChanged(); });
    Pump(100);
  };

  // The partner's store is missing: its answer names the file.
  run("Server error: " + Error::VmExceptionStoreUnavailable::Describe(
                             Error::VmExceptionStoreUnavailable::Reason::Missing, "Outlook",
                             "/home/ann/.local/share/pairwell-mapi/stores/5be0c1d2.db"),
      false);
  WindowShots::Save(dlg, "app_main_window_sync_failed", VMAPP_SCREENSHOT_DIR);
  EXPECT_TRUE(dlg.IsErrorNoticeShown());
  EXPECT_EQ("The synchronization with OFFICE-PC failed on that computer: The mail store file "
            "/home/ann/.local/share/pairwell-mapi/stores/5be0c1d2.db of the mail profile 'Outlook' is missing. Put "
            "the file back (from a backup, for example), or give the profile a working default store in the mail "
            "program. Correct this on OFFICE-PC, then click Sync.",
            dlg.NotificationField()->m_text);
  EXPECT_GE(dlg.NotificationField()->height(), dlg.NotificationField()->NeededHeight(dlg.NotificationField()->width()));
  EXPECT_EQ("Failed", RowStatus(dlg, "Calendar"));
  EXPECT_EQ("Not synchronized", RowStatus(dlg, "Inbox"));
  EXPECT_EQ(1765000000, dlg.Host().GetLastSyncTime());
  EXPECT_TRUE(Shown(dlg.LastSyncTime()));
  EXPECT_FALSE(WindowShots::ShowsText(dlg, "Synchronizing..."));
  // The engine clearing its own notice leaves the failure's.
  OnWorker([&] { dlg.Host().ClearErrorNotification(); });
  EXPECT_TRUE(dlg.IsErrorNoticeShown());

  run("Failed to save the item: no space left on device.", true);
  EXPECT_EQ("The synchronization started by OFFICE-PC failed on this computer: Failed to save the item: no space left "
            "on device. Correct this on this computer; the next synchronization tries again.",
            dlg.NotificationField()->m_text);
  EXPECT_EQ(1765000000, dlg.Host().GetLastSyncTime());

  run("", false);
  EXPECT_FALSE(dlg.IsErrorNoticeShown());
  EXPECT_EQ(1766000100, dlg.Host().GetLastSyncTime());
  EXPECT_EQ("", RowStatus(dlg, "Inbox"));
}

// Another program holds the listening port: from the start the window says
// which port and what to do, besides "Not connected.".
TEST_F(DlgPairwellTest, ScreenshotsPortTaken) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(blocker, 1));
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length));
  const int port = ntohs(address.sin_port);

  CSettingsPtr settings = MakeSettings();
  settings->SetListeningPort(port);
  settings->SetActiveSynchroGroup(MakeGroupWithPairs("OFFICE-PC", "{AAAA}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  QElapsedTimer waited;
  waited.start();
  while (!dlg.IsErrorNoticeShown() && waited.elapsed() < 5000) Pump(20);
  dlg.OnConnectingTimeOut();
  Pump(100);
  WindowShots::Save(dlg, "app_main_window_port_taken", VMAPP_SCREENSHOT_DIR);
  EXPECT_TRUE(dlg.IsErrorNoticeShown());
  EXPECT_EQ("The partner cannot reach this computer: port " + std::to_string(port) +
                ", which this program listens on, is in use by another program. Choose another listening port in the "
                "program settings (the same on both computers), then start the program again.",
            dlg.NotificationField()->m_text);
  EXPECT_TRUE(Shown(dlg.NotificationField()));
  m_dlg.reset();
  close(blocker);
}

// This computer's store file is gone: the start says which file and what to
// do, and the window shows the store as its state instead of "Connected" and
// "Autosync is ON", also after a run that failed for it. With the file put
// back the next run finds the store and the window is as before.
TEST_F(DlgPairwellTest, ScreenshotsStoreMissing) {
  ASSERT_EQ(S_OK, VmMAPIModule::Instance().MAPIInitialize(nullptr));
  struct MapiEnd {
    ~MapiEnd() { VmMAPIModule::Instance().MAPIUninitialize(); }
  } mapiEnd;
  const std::string path = m_dir + "/personal.db";
  Testing::AddProfileWithStores("Mail", {{path, "Personal Folders"}});
  ASSERT_EQ(0, std::rename(path.c_str(), (path + ".kept").c_str()));
  for (const char* side : {"-wal", "-shm"}) std::remove((path + side).c_str());

  CSettingsPtr settings = MakeSettings();
  CSynchroGroupPtr group = MakeGroupWithPairs("OFFICE-PC", "{AAAA}");
  group->SetLocalProfile("Mail");
  settings->SetActiveSynchroGroup(group);
  settings->SetAutoSync(true);
  settings->SetLastSyncTime(1765000000);
  CTestDlgPairwell& dlg = OpenConnected(settings);
  Pump(100);
  const std::string told = "The mail store file " + path +
                           " of the mail profile 'Mail' is missing. Put the file back (from a backup, for example), or "
                           "give the profile a working default store in the mail program. Then click Sync.";
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ(told, m_boxes[0].text);
  EXPECT_EQ(UINT(MB_ICONWARNING | MB_OK), m_boxes[0].type);
  auto showsTheStore = [&] {
    EXPECT_EQ(told, dlg.NotificationField()->m_text);
    EXPECT_TRUE(Shown(dlg.NotificationField()));
    EXPECT_EQ("Mail store unavailable.", dlg.ConnectionText()->text().toStdString());
    EXPECT_EQ("Autosync is paused", dlg.AutoSyncButton()->text().toStdString());
    EXPECT_FALSE(Shown(dlg.HelpLink()));
    EXPECT_FALSE(WindowShots::ShowsText(dlg, "Connected"));
  };
  showsTheStore();
  WindowShots::Save(dlg, "app_main_window_store_missing", VMAPP_SCREENSHOT_DIR);
  EXPECT_TRUE(WindowShots::OverlappingTexts(dlg).empty()) << WindowShots::OverlappingTexts(dlg)[0];
  EXPECT_GE(dlg.NotificationField()->height(), dlg.NotificationField()->NeededHeight(dlg.NotificationField()->width()));

  auto indicator = dlg.Host().GetContext()->GetSynchroIndicator();
  auto run = [&](const std::string& failure) {
    indicator->Set(true, 1766000000);
    OnWorker([&] { dlg.Host().OnSynchroStateChanged(); });
    if (!failure.empty()) indicator->RecordFailure(failure, false);
    indicator->Set(false, 1766000100);
    OnWorker([&] { dlg.Host().OnSynchroStateChanged(); });
    Pump(100);
  };
  run(told);
  showsTheStore();
  EXPECT_EQ(1765000000, dlg.Host().GetLastSyncTime());

  ASSERT_EQ(0, std::rename((path + ".kept").c_str(), path.c_str()));
  run("");
  EXPECT_EQ("", dlg.Host().GetStoreFault());
  EXPECT_FALSE(dlg.IsErrorNoticeShown());
  EXPECT_EQ("Connected", dlg.ConnectionText()->text().toStdString());
  EXPECT_EQ("Autosync is ON", dlg.AutoSyncButton()->text().toStdString());
  EXPECT_EQ(1766000100, dlg.Host().GetLastSyncTime());
  m_dlg.reset();
}

// What the partner sent could not be kept here (a full disk): the notice says
// from which computer, what happened and what to do in the user's words (the
// log line with its details stays in the log); it goes when the engine
// clears it.
TEST_F(DlgPairwellTest, ScreenshotsReceivingFailedNotice) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroupWithPairs("OFFICE-PC", "{AAAA}"));
  settings->SetLastSyncTime(1765000000);
  CTestDlgPairwell& dlg = Open(settings, true);
  OnWorker([&] {
    dlg.Host().SetOnlineState(true);
    dlg.Host().SetPartnershipState(true);
  });
  const std::string logLine = "Error while handling incoming notification UploadItem from '10.0.0.2': No space left on device.";
  dlg.Host().GetContext()->GetServingFaults()->Report("10.0.0.2", logLine, SServingFault::Kind::DiskFull);
  OnWorker([&] { dlg.Host().ShowErrorNotification(ISynchronizerUI::ErrorReceivingFailed); });
  Pump(100);
  WindowShots::Save(dlg, "app_main_window_receiving_failed", VMAPP_SCREENSHOT_DIR);
  EXPECT_TRUE(dlg.IsErrorNoticeShown());
  EXPECT_TRUE(Shown(dlg.NotificationField()));
  EXPECT_EQ(
      "Items from the partner (10.0.0.2) could not be saved on this computer: its disk is full. Free space on this "
      "computer's disk; they are sent again at the next synchronization.",
      dlg.NotificationField()->m_text);
  // The whole text fits in the box.
  EXPECT_GE(dlg.NotificationField()->height(), dlg.NotificationField()->NeededHeight(dlg.NotificationField()->width()));

  // A refusal of no known kind: no log line either, the log is named.
  dlg.Host().GetContext()->GetServingFaults()->Report("10.0.0.2", logLine + " (0x80004005)");
  OnWorker([&] { dlg.Host().ShowErrorNotification(ISynchronizerUI::ErrorReceivingFailed); });
  EXPECT_EQ(
      "Items from the partner (10.0.0.2) could not be saved on this computer: saving them failed (the program's log "
      "has the details). Check this computer's disk and mail store; they are sent again at the next synchronization.",
      dlg.NotificationField()->m_text);

  OnWorker([&] { dlg.Host().ClearErrorNotification(); });
  EXPECT_FALSE(dlg.IsErrorNoticeShown());
  EXPECT_FALSE(Shown(dlg.NotificationField()));
}

// A partner that takes a connection on a port of its own and answers the
// proposal it reads only when the test says so (the user there thinking).
class CHoldingPartner {
 public:
  CHoldingPartner() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(m_listener, 4);
    socklen_t length = sizeof(address);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
  }
  ~CHoldingPartner() {
    if (m_connection >= 0) close(m_connection);
    close(m_listener);
  }
  int Port() const { return m_port; }
  // Takes the proposal's connection; false when none came within 10 s.
  bool Accept() {
    pollfd waiting{m_listener, POLLIN, 0};
    if (poll(&waiting, 1, 10000) != 1) return false;
    m_connection = accept(m_listener, nullptr, nullptr);
    return m_connection >= 0;
  }
  void Answer(bool yes) { Net::CSocketWriter(m_connection).WriteNotif(Notifs::CNotifSyncSetupResponse(yes)); }

 private:
  int m_listener = -1;
  int m_connection = -1;
  int m_port = 0;
};

// What the partner makes of this computer: while its user has not answered a
// new partnership the window says it waits for that answer (past the usual
// connecting time too); a no, and a partner that has taken another computer,
// are notices that name the computer and what to do.
TEST_F(DlgPairwellTest, ScreenshotsThePartnersAnswer) {
  const std::string waiting = "Waiting for localhost to accept the partnership...";
  const std::string declined =
      "localhost did not accept the partnership. Ask the user of localhost to accept it, then click the arrow of the "
      "Sync button, choose \"Sync with other machine\" and choose localhost again.";
  const std::string moved =
      "OFFICE-PC does not take this computer as its partner any more: it has probably been paired with another "
      "computer. To choose a new partner for this computer, click the arrow of the Sync button and choose \"Sync "
      "with other machine\". If OFFICE-PC should still be the partner, choose this computer as its partner on "
      "OFFICE-PC.";
  struct Case {
    const char* name;
    const char* partner;
    int64_t lastSync;  // a partnership synchronised before has moved on
    int answer;        // -1: never answered, 0: no, 1: yes
    std::string connection;
    std::string notice;
    const char* shot;
  } const cases[] = {
      {"asked, no answer yet", "localhost", 0, -1, waiting, "", "app_main_window_waiting_for_partner"},
      {"asked, the user said no", "localhost", 0, 0, "Not connected.", declined, nullptr},
      {"asked, the user said yes", "localhost", 0, 1, "Not connected.", "", nullptr},
      {"synchronised before", "OFFICE-PC", 1765000000, -1, "Not connected.", moved, "app_main_window_partner_moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHoldingPartner partner;
    CSettingsPtr settings = MakeSettings();
    settings->SetActiveSynchroGroup(MakeGroupWithPairs(c.partner, "{AAAA}"));
    settings->SetLastSyncTime(c.lastSync);
    CTestDlgPairwell& dlg = Open(settings, true);
    // The partner listens on its own port (the same on both computers in
    // use; here this computer's listener took another).
    settings->SetListeningPort(partner.Port());
    // The event channel heard the refusal, at every try.
    OnWorker([&] { dlg.Host().OnPartnerRefusal("Request CNotifRegisterEventReceiver refused"); });
    if (c.lastSync == 0) {
      ASSERT_TRUE(partner.Accept()) << "no proposal reached the partner";
      EXPECT_EQ(Sync::CSyncEngineHost::PartnerStanding::Asking, dlg.Host().GetPartnerStanding());
      OnWorker([&] { dlg.Host().OnPartnerRefusal("Request CNotifRegisterEventReceiver refused"); });
      if (c.answer >= 0) {
        partner.Answer(c.answer == 1);
        QElapsedTimer waited;
        waited.start();
        while (dlg.Host().GetPartnerStanding() == Sync::CSyncEngineHost::PartnerStanding::Asking &&
               waited.elapsed() < 5000)
          Pump(20);
      }
    }
    // Past the usual connecting time.
    dlg.OnConnectingTimeOut();
    Pump(100);
    EXPECT_EQ(c.connection, dlg.ConnectionText()->text().toStdString());
    EXPECT_EQ(c.connection != waiting, Shown(dlg.HelpLink()));
    // The text stays between the two computers.
    EXPECT_LE(dlg.ConnectionText()->geometry().right(), dlg.PartnerName()->geometry().center().x() - 40);
    EXPECT_EQ(!c.notice.empty(), dlg.IsErrorNoticeShown());
    EXPECT_EQ(c.notice, c.notice.empty() ? std::string() : dlg.NotificationField()->m_text);
    if (c.shot) WindowShots::Save(dlg, c.shot, VMAPP_SCREENSHOT_DIR);
    m_dlg.reset();
  }
}

// Where the desktop has no tray, closing the window ends the program even
// with minimise-to-tray switched on: a hidden window could not be brought back.
TEST_F(DlgPairwellTest, ClosingWhereNoTrayExistsEndsTheProgram) {
  CSettingsPtr settings = MakeSettings();
  settings->SetMinimizeToTray(true);
  settings->SetActiveSynchroGroup(MakeGroup("BETA", "{AAAA}"));
  struct TrayReset {
    ~TrayReset() { CTrayIcon::SetAvailableForTests(1); }
  } reset;
  CTrayIcon::SetAvailableForTests(0);
  CTestDlgPairwell& dlg = Open(settings, true);
  // No "Hide to tray" in the window's menu either.
  ASSERT_EQ(1u, dlg.GetSystemMenu().size());
  EXPECT_EQ("Close the program", dlg.GetSystemMenu()[0].text);
  ASSERT_TRUE(dlg.isVisible());
  dlg.close();
  EXPECT_EQ(1, dlg.quits);
  EXPECT_TRUE(dlg.GetTrayIcon().GetBalloonText().empty());
}

}  // namespace
