// The main window offscreen: its window interface from worker threads, the
// status it shows, a partnership proposed by the partner, and the commands.
// The modal windows are replaced by scripted answers; message boxes go
// through the system layer's seam.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QThread>
#include <thread>

#include "BCGPStaticEx.h"
#include "BCGPURLLinkButtonNoFocus.h"
#include "DlgPairwell.h"
#include "Hints.h"
#include "MainToolbar.h"
#include "NotificationFieldCtrl.h"
#include "Notifs.h"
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
  int RunOfflineModeWarning() override { return ++offlineWarnings, IDOK; }
  int RunProgramSettings() override {
    ++settingsRuns;
    if (settingsChange) settingsChange();
    return settingsResult;
  }
  int RunAbout() override { return ++aboutRuns, IDOK; }
  CNotificationSenderPtr CreateNotificationSender() override { return CNotificationSenderPtr(sender.Get()); }
  void PostQuitMessage(int) override { ++quits; }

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
    m_dlg = std::make_unique<CTestDlgPairwell>(settings, IMessageStorePtr());
    m_dlg->OnInitDialog();
    m_dlg->show();  // as the application does unless started silent
    Pump();
    return *m_dlg;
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
  EXPECT_FALSE(dlg.GetEventsReceiver());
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
  EXPECT_TRUE(dlg.GetEventsReceiver());
  EXPECT_EQ("BETA", dlg.PartnerName()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.AutoSyncButton()));
  EXPECT_EQ("Autosync is OFF", dlg.AutoSyncButton()->text().toStdString());

  OnWorker([&] {
    dlg.SetOnlineState(true);
    dlg.SetPartnershipState(true);
  });
  EXPECT_EQ(CDlgPairwell::StateConnected, dlg.GetConnectionState());
  EXPECT_EQ("Connected", dlg.ConnectionText()->text().toStdString());
  EXPECT_FALSE(Shown(dlg.HelpLink()));

  // A synchronisation starts: the first toolbar button turns into Stop.
  dlg.GetContext()->GetSynchroIndicator()->Set(true, 1700000000);
  OnWorker([&] {
    dlg.OnSynchroStateChanged();
    dlg.SetProgressRange(40);
    dlg.SetProgressPos(12);
    dlg.SetProgressFolder("Inbox", "00AA");
  });
  EXPECT_EQ("Stop Syncing", dlg.Toolbar()->GetButton(0)->text().toStdString());
  EXPECT_EQ("Synchronizing...", dlg.ConnectionText()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.ProgressBar()));
  EXPECT_EQ(40, dlg.ProgressBar()->maximum());
  EXPECT_EQ(12, dlg.ProgressBar()->value());
  EXPECT_EQ("Synchronizing: Inbox", dlg.FolderLabel()->text().toStdString());
  EXPECT_TRUE(Shown(dlg.Animation()));

  // An incompatible partner: the notice hides the progress bar until cleared.
  OnWorker([&] { dlg.ShowErrorNotification(1); });
  EXPECT_TRUE(dlg.IsErrorNoticeShown());
  EXPECT_FALSE(dlg.NotificationField()->m_text.empty());
  EXPECT_FALSE(Shown(dlg.ProgressBar()));
  OnWorker([&] { dlg.ClearErrorNotification(); });
  EXPECT_FALSE(dlg.IsErrorNoticeShown());
  EXPECT_TRUE(Shown(dlg.ProgressBar()));

  // The partner goes offline mid-synchronisation: running and partnership
  // are cleared and the end time becomes the last sync time shown.
  OnWorker([&] { dlg.SetOnlineState(false); });
  EXPECT_FALSE(dlg.GetContext()->GetSynchroIndicator()->IsRunning());
  EXPECT_FALSE(dlg.GetContext()->GetPartnershipIndicator()->IsEstablished());
  EXPECT_FALSE(Shown(dlg.ProgressBar()));
  EXPECT_EQ("Sync", dlg.Toolbar()->GetButton(0)->text().toStdString());
  EXPECT_TRUE(Shown(dlg.LastSyncTime()));
  EXPECT_GT(settings->GetLastSyncTime(), 1700000000);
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
    OnWorker([&] { dlg.ShowHints(hints); });
    EXPECT_EQ(c.established, dlg.GetContext()->GetPartnershipIndicator()->IsEstablished()) << c.id;
    EXPECT_EQ(7, dlg.ProgressBar()->value());
  }
}

TEST_F(DlgPairwellTest, AcceptSynchroGroupWithoutActivePartnership) {
  CTestDlgPairwell& dlg = Open(MakeSettings(), true);
  CSynchroGroupPtr proposed = MakeGroup("GAMMA", "{1111}");
  bool accepted = false;
  OnWorker([&] { accepted = dlg.AcceptSynchroGroup(proposed, 0); });
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(m_boxes.empty());
  CSynchroGroupPtr active = dlg.GetSettings()->GetActiveSynchroGroup();
  ASSERT_TRUE(active);
  EXPECT_EQ("GAMMA", active->GetName());
  // Mirrored: the partner's local profile is this computer's remote one.
  EXPECT_EQ("Local", active->GetRemoteProfile());
  EXPECT_EQ("Remote", active->GetLocalProfile());
  EXPECT_EQ(1u, CRegOptionsManager().GetOption(CRegOptionsManager::kAlreadyConfigured));
  EXPECT_TRUE(dlg.GetEventsReceiver());
  // Saved at once.
  CSettingsPtr reread(new CSettings(dlg.GetSettings()->GetFilePath()));
  reread->Load();
  EXPECT_EQ("GAMMA", reread->GetActiveGroupName());
}

TEST_F(DlgPairwellTest, AcceptSynchroGroupSameOrOtherPartnership) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("beta.local", "{ABCD}"));
  CTestDlgPairwell& dlg = Open(settings, true);
  CThreadEventsReceiverPtr receiver = dlg.GetEventsReceiver();

  // The same partnership again (id in other letter case): no question, the
  // name this computer knows the partner by stays, the receiver stays.
  bool accepted = false;
  OnWorker([&] { accepted = dlg.AcceptSynchroGroup(MakeGroup("BETA", "{abcd}"), 0); });
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(m_boxes.empty());
  EXPECT_EQ("beta.local", settings->GetActiveSynchroGroup()->GetName());
  EXPECT_EQ(receiver.Get(), dlg.GetEventsReceiver().Get());

  // Another partnership: the user is asked; No changes nothing.
  m_answer = IDNO;
  OnWorker([&] { accepted = dlg.AcceptSynchroGroup(MakeGroup("DELTA", "{9999}"), 0); });
  EXPECT_FALSE(accepted);
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ(std::string("Computer 'DELTA' requested to connect and sync Outlook data with this computer. Your computer "
                        "is currently connected to 'beta.local'.\r\nDo you want to terminate the connection with "
                        "'beta.local' and synchronize Outlook data with 'DELTA'?"),
            m_boxes[0].text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONQUESTION | MB_YESNO | MB_TOPMOST | MB_SETFOREGROUND), m_boxes[0].type);
  EXPECT_EQ("beta.local", settings->GetActiveGroupName());

  m_answer = IDYES;
  OnWorker([&] { accepted = dlg.AcceptSynchroGroup(MakeGroup("DELTA", "{9999}"), 0); });
  EXPECT_TRUE(accepted);
  EXPECT_EQ("DELTA", settings->GetActiveGroupName());
  EXPECT_NE(receiver.Get(), dlg.GetEventsReceiver().Get());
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
  dlg.GetContext()->GetOnlineIndicator()->SetOnline(true);
  dlg.GetContext()->GetSynchroIndicator()->Set(true, 1);
  dlg.OnSynchronize();
  EXPECT_TRUE(dlg.GetContext()->GetProgress()->GetAbortEvent().Consume());
  EXPECT_EQ(1, dlg.sender->aborts);
  EXPECT_EQ("BETA", dlg.sender->host);
  EXPECT_EQ(settings->GetListeningPort(), dlg.sender->port);
  dlg.GetContext()->GetSynchroIndicator()->Set(false, 1);
}

TEST_F(DlgPairwellTest, EditFoldersAndRecentPartnerCommands) {
  CSettingsPtr settings = MakeSettings();
  CTestDlgPairwell& dlg = Open(settings, true);
  dlg.OnBnClickedToolbarEditFolders();
  ASSERT_EQ(1u, m_boxes.size());
  EXPECT_EQ("You need to establish new synchronization partnership first.", m_boxes[0].text);

  settings->SetActiveSynchroGroup(MakeGroup("ONE", "{0001}"));
  settings->SetActiveSynchroGroup(MakeGroup("TWO", "{0002}"));
  dlg.GetContext()->GetSynchroIndicator()->Set(true, 1);
  dlg.OnBnClickedToolbarEditFolders();
  dlg.OnCmdMsg(2001, 0);
  ASSERT_EQ(3u, m_boxes.size());
  EXPECT_EQ("Synchronization process is running. Please try again when it is finished.", m_boxes[1].text);
  EXPECT_EQ(static_cast<UINT>(MB_ICONWARNING | MB_OK), m_boxes[2].type);
  EXPECT_EQ("TWO", settings->GetActiveGroupName());
  dlg.GetContext()->GetSynchroIndicator()->Set(false, 1);

  // Offline: even a finished edit is not applied.
  dlg.editorResult = CDlgPairwell::kWizardFinished;
  dlg.OnBnClickedToolbarEditFolders();
  EXPECT_FALSE(dlg.editorOnline);
  EXPECT_EQ("Remote", settings->GetActiveSynchroGroup()->GetRemoteProfile());
  // Online: the edited copy becomes the partnership.
  dlg.GetContext()->GetOnlineIndicator()->SetOnline(true);
  dlg.OnBnClickedToolbarEditFolders();
  EXPECT_EQ("Edited", settings->GetActiveSynchroGroup()->GetRemoteProfile());
  dlg.editorReturnsNull = true;
  dlg.OnBnClickedToolbarEditFolders();
  EXPECT_EQ("Failed to save synchronization group settings", m_boxes.back().text);

  // Recent partner 2 (index 1): the other partnership, connecting.
  dlg.OnCmdMsg(2001, 0);
  EXPECT_EQ("ONE", settings->GetActiveGroupName());
  EXPECT_EQ(CDlgPairwell::StateConnecting, dlg.GetConnectionState());
  EXPECT_EQ("Connecting...", dlg.ConnectionText()->text().toStdString());
  EXPECT_FALSE(dlg.GetContext()->GetOnlineIndicator()->IsOnline());
  // Past the list's end: nothing.
  dlg.OnCmdMsg(2004, 0);
  EXPECT_EQ("ONE", settings->GetActiveGroupName());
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

TEST_F(DlgPairwellTest, Screenshot) {
  CSettingsPtr settings = MakeSettings();
  settings->SetActiveSynchroGroup(MakeGroup("OFFICE-PC", "{AAAA}"));
  settings->SetAutoSync(true);
  settings->SetLastSyncTime(1765000000);
  CTestDlgPairwell& dlg = Open(settings, true);
  dlg.SetOnlineState(true);
  dlg.SetPartnershipState(true);
  dlg.OnShowDetails();
  Pump(100);
  QDir().mkpath(VMAPP_SCREENSHOT_DIR);
  ASSERT_TRUE(dlg.grab().save(QString(VMAPP_SCREENSHOT_DIR) + "/app_main_window.png"));

  dlg.GetContext()->GetSynchroIndicator()->Set(true, 1765000000);
  dlg.OnSynchroStateChanged();
  dlg.SetProgressRange(10);
  dlg.SetProgressPos(4);
  dlg.SetProgressFolder("Calendar", "");
  dlg.OnShowDetails();
  Pump(100);
  ASSERT_TRUE(dlg.grab().save(QString(VMAPP_SCREENSHOT_DIR) + "/app_main_window_syncing.png"));
  dlg.GetContext()->GetSynchroIndicator()->Set(false, 1765000000);
}

}  // namespace
